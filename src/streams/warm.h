// WarmManager: keep-warm pulls that keep camera sub streams open in the stream engine.
//
// The engine holds a connection to a camera only while something reads that camera's stream, and the
// live grids show sub streams. So for every camera whose sub stream nothing on the server reads (no
// recorder, no pre-event buffer, no server motion detection), a cheap ffmpeg reads the video of the
// sub stream's local restream and throws it away; a viewer then finds the stream already open. Each
// pull is one ffmpeg at a time, started again 5 seconds after it ends, with no back-off and no report.
//
// Lock order: The registry's lock is never taken while the pull table's (base/runs.h) is held; no pull is
// started or waited for under it.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/runs.h"
#include "base/tasks.h"

namespace wv {

struct StreamsServices;  // streams/services.h
struct Camera;

class WarmManager {
 public:
  WarmManager();  // without services: pulls nothing (tests derive fakes from it)
  explicit WarmManager(StreamsServices& svc);
  virtual ~WarmManager();  // cancels every pull and waits for its task
  WarmManager(const WarmManager&) = delete;
  WarmManager& operator=(const WarmManager&) = delete;

  // Starts and stops pulls to match the cameras.
  virtual void Sync(const std::vector<Camera>& cams);
  // Cancels every pull, without waiting.
  virtual void StopAll();

  // The stream names that want a pull for this camera list.
  std::set<std::string> wanted(const std::vector<Camera>& cams) const;
  // The stream names pulled now.
  std::set<std::string> running() const;
  // ffmpeg's arguments (after the program name) for a pull of a stream name.
  std::vector<std::string> args(std::string_view name) const;

  // Seam, set before the first Sync: the wait between a pull's ffmpeg runs (ends early with its
  // context).
  std::function<bool(const Ctx&, Duration)> sleep;

 private:
  struct Pull {};  // a pull keeps nothing beside its task
  void run(const Ctx& ctx, const std::string& name);

  StreamsServices* svc_ = nullptr;
  std::string ffmpeg_;  // from the configuration, which never changes
  int rtspPort_ = 0;
  TaskGroup tasks_;  // its destructor ends and joins the pulls before the rest goes
  RunSet<Pull> runs_{tasks_};  // by stream name
};

}  // namespace wv
