// Config: what the server learns from its environment at start. Filled once by LoadConfig, copied into the
// application object, never changed afterwards. Configuration never fails: every missing or bad value
// falls back to its default.
#pragma once

#include <functional>
#include <string>

namespace wv {

struct Config {
  int Port = 8600;                      // WV_PORT
  std::string Bind = "0.0.0.0";         // WV_BIND
  std::string DataDir;                  // WV_DATA, else the folder rules
  std::string MediaDir;                 // WV_MEDIA, else the folder rules
  std::string FFmpeg;                   // WV_FFMPEG, else findBinary("ffmpeg")
  std::string Go2RTC;                   // WV_GO2RTC, else findBinary("go2rtc")
  std::string Go2RTCAPI = "127.0.0.1:1984";  // WV_GO2RTC_API
  int RTSPPort = 8654;                  // WV_RTSP_PORT
  int WebRTCPort = 8655;                // WV_WEBRTC_PORT
  std::string PublicHost;               // WV_PUBLIC_HOST
  bool InDocker = false;                // /.dockerenv exists, or WV_DOCKER is "1"
  std::string DevWebDir;                // WV_WEB_DIR
};

// What LoadConfig reads from the process and the file system. Tests give their own.
struct ConfigSource {
  std::function<std::string(const std::string&)> env;  // "" when unset
  std::function<bool(const std::string&)> exists;      // any successful status query
  std::function<bool(const std::string&)> writable;    // isAdminWritable
  std::string home;                                    // "" when it cannot be found
  std::string executable;                              // absolute path; "" when unknown
};

// The running process's environment, file system, home folder and executable.
ConfigSource processConfigSource();

Config LoadConfig();
Config LoadConfig(const ConfigSource& src);

// The path under which an outside program is started: beside the executable, else in "bin" beside it,
// else the bare name for the search path. The WV_ override is applied by LoadConfig, not here.
std::string findBinary(const std::string& name);
std::string findBinary(const ConfigSource& src, const std::string& name);

// Whether this process can create a file in dir (it creates and removes ".wvwrite" + random digits).
bool isAdminWritable(const std::string& dir);

}  // namespace wv
