// The start-up settings of an App that runs the stand-in streaming engine, shared by the suites that
// start the whole application against it.
#pragma once

#include <string>

#include "core/config.h"
#include "loopback.h"

namespace wv {

// Data and media under `dir`, the web port chosen by the system, the engine's API, RTSP and WebRTC on
// free loopback ports, and the stand-in program as the engine.
inline Config fakeEngineConfig(const std::string& dir) {
  Config cfg;
  cfg.DataDir = dir + "/data";
  cfg.MediaDir = dir + "/media";
  cfg.Bind = "127.0.0.1";
  cfg.Port = 0;
  cfg.FFmpeg = "/usr/bin/ffmpeg";
  cfg.Go2RTC = WV_FAKE_GO2RTC;
  cfg.Go2RTCAPI = "127.0.0.1:" + std::to_string(freeLoopbackPort());
  cfg.RTSPPort = freeLoopbackPort();
  cfg.WebRTCPort = freeLoopbackPort();
  cfg.InDocker = true;
  return cfg;
}

}  // namespace wv
