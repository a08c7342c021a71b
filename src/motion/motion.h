// MotionManager: server-side motion detection, one detector per camera that needs it.
//
// Each detector runs ffmpeg on the camera's sub stream from the local restream, decoding it into small
// grey frames (analysis.h compares them with a background), and reports motion through the event
// manager's Trigger. A camera whose overlay is being watched (Watch) but that does not use server
// detection gets a view-only detector: it measures for the overlay and never reports.
//
// Locks, in this order: the sync lock (one Sync at a time, so the watch demand it read is the one it
// applies), the manager lock (the demand table), the detector table's (base/runs.h). Each detector's
// lock guards what it measured and is taken alone. A detector's task never holds two at once, and
// Trigger is called with none held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/runs.h"
#include "base/tasks.h"

namespace wv {

struct MotionServices;
struct Camera;
class CameraList;
struct EventIn;

// What a running detector reports of its camera (the route answers gridW 16 and gridH 9 with it).
struct MotionLevel {
  std::string status;          // the detector's status text
  std::vector<uint32_t> heat;  // one counter per cell of the 16 x 9 grid
  double level = 0;            // per cent of the picture that changed in the last frame
  bool active = false;         // a full (not view-only) detector runs for the camera
};

// The live overlay of one camera. Cell sets are 36 hexadecimal digits (analysis.h, cellSet).
struct MotionLive {
  bool on = false;
  std::string status;
  bool viewOnly = false;
  int w = 16;
  int h = 9;
  double level = 0;
  double min = 0;
  bool hit = false;
  std::string cells;  // 144 digits, cell i's live level 0..15
  std::optional<std::vector<double>> box;
  std::string ignore, learned, off, junk;
  int64_t age = -1;  // milliseconds since the overlay was last set, or -1

  static constexpr auto jsonFields() {
    using R = MotionLive;
    return json::fields(json::field("on", &R::on),           json::field("status", &R::status),
                        json::field("viewOnly", &R::viewOnly, json::omitEmpty),
                        json::field("w", &R::w),             json::field("h", &R::h),
                        json::field("level", &R::level),     json::field("min", &R::min),
                        json::field("hit", &R::hit),         json::field("cells", &R::cells),
                        json::field("box", &R::box),         json::field("ignore", &R::ignore),
                        json::field("learned", &R::learned), json::field("off", &R::off),
                        json::field("junk", &R::junk),       json::field("age", &R::age));
  }
};

// What the manager uses of the rest of the system. The clock and the wait are injectable so that
// tests of the back-off and the janitor take milliseconds.
struct MotionEnv {
  std::function<CameraList()> cameras;
  std::function<std::shared_ptr<const Camera>(std::string_view id)> camera;
  std::function<bool(const std::string& id)> inFallback;  // the camera's own detection is not answering
  std::function<void(EventIn)> trigger;
  std::function<std::vector<std::string>()> hwDecodeArgs;
  std::function<std::string(const Camera&)> subStream;  // the engine's name of the camera's sub stream
  std::string ffmpeg = "ffmpeg";
  int rtspPort = 8554;
  const TimeSource* time = &systemTime();  // its steady clock times readings, restarts and the janitor
  std::function<bool(const Ctx&, Duration)> sleep = sleepCtx;  // true when the full time passed
};

// The environment of the application: its cameras, fallback set, event manager and configuration.
MotionEnv motionEnv(const MotionServices& app);

// The wait before the next pass: 3 s at first and after a pass longer than 60 s, doubled after each
// wait while below 60 s (3, 6, 12, 24, 48, 96, 96, ...).
class MotionBackoff {
 public:
  Duration next(Duration passLasted);

 private:
  Duration cur_ = std::chrono::seconds(3);
};

class MotionManager {
 public:
  // A manager that runs nothing (tests that count the calls made to it).
  MotionManager();
  // Starts the five-second janitor.
  explicit MotionManager(const MotionServices& app);
  explicit MotionManager(MotionEnv env);
  // Cancels every detector and the janitor and waits for their tasks.
  virtual ~MotionManager();
  MotionManager(const MotionManager&) = delete;
  MotionManager& operator=(const MotionManager&) = delete;

  // Starts, restarts or stops detectors for this camera list. Safe from any task.
  virtual void Sync(const std::vector<Camera>& cams);
  // Notes that the camera's overlay is watched now; a camera not watched within the last 30 s is
  // brought in line with the current camera list at once.
  void Watch(std::string_view cameraID);
  // Cancels every detector without waiting for them.
  virtual void StopAll();
  // The camera's readings; all empty and not active unless a full detector runs for it.
  virtual MotionLevel Level(std::string_view cameraID);
  // The camera's live overlay record (its "junk" set is left empty for the caller).
  MotionLive Live(const Camera& cam);
  // Frames compared by the camera's detector since it started; 0 without one.
  uint64_t Frames(std::string_view cameraID);

  // The settings signature of a camera's detector (only equality matters).
  static std::string motionSig(const Camera& cam, bool fastView);

 private:
  struct Det;
  struct State;
  void run(const std::shared_ptr<Det>& d);
  Status runOnce(const std::shared_ptr<Det>& d, const Camera& cam);
  bool watched(const std::string& id);
  void janitor(const Ctx& ctx);

  std::shared_ptr<State> s_;  // null for the manager that runs nothing
  TaskGroup tasks_;           // the janitor and the detectors
  RunSet<Det> dets_{tasks_};  // the detectors by camera id
};

}  // namespace wv
