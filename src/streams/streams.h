// StreamManager: the stream engine (go2rtc) as the rest of the server sees it.
//
// Until the stream engine is built, this is its seam: Start says the engine is not available, Sync,
// Restart and Stop do nothing and StreamStats knows no streams. The later engine code replaces it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

struct Camera;

// What the engine reports of one stream.
struct StreamStat {
  bool online = false;
  int consumers = 0;
  std::vector<std::string> codecs;
  double bytes = 0;
};

class StreamManager {
 public:
  virtual ~StreamManager() = default;
  // Starts the engine's supervisor for the run.
  virtual Status Start(const Ctx& ctx) {
    (void)ctx;
    return fail("the stream engine is not available yet");
  }
  // Stops the supervisor, which kills the engine at once; waits at most 5 seconds.
  virtual void Stop() {}
  // Publishes the cameras' streams in the engine.
  virtual void Sync(const std::vector<Camera>& cams) { (void)cams; }
  // Restarts the engine with the current settings.
  virtual void Restart() {}
  // Per stream name, what the engine reports; empty when the engine is down.
  virtual std::map<std::string, StreamStat> StreamStats(const Ctx& ctx) {
    (void)ctx;
    return {};
  }
};

// The machine's outbound LAN address (dotted), empty when it cannot be found. Not available yet: empty.
inline std::string outboundIP() { return {}; }

}  // namespace wv
