// VisitWatcher: the parked-car watch per camera, and the background loop that keeps it and the
// recogniser client current.
//
// Every watched camera has one run: a task that every 3 seconds takes the first picture of the newest
// segment of the camera's pre-event buffer, has the recogniser find vehicles and persons in it, hands
// them to the camera's tracker and acts on its notes (stays and moments stored, pictures cut, people
// handed over, alerts, live messages).
//
// Locks: the watcher's lock (the RunSet's) guards only the table of runs; each run's lock guards its
// scene, ids, ring, pending alerts and figures. A caller takes the first to find a run, lets it go, then
// takes the run's; never both. No lock is held across ffmpeg, recognition, the database, notes, document
// writes or alerts.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/runs.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "media/boxes.h"
#include "net/notbuilt.h"
#include "recognition/detect.h"
#include "visits/services.h"
#include "visits/tracker.h"
#include "visits/visit.h"

namespace wv {

struct Camera;

// A run's figures, as the status route shows them.
struct visitStats {
  int64_t Frames = 0;
  int64_t Errors = 0;
  double DecodeMs = 0;
  double DetectMs = 0;
  double CPUPct = 0;
  int64_t LastFrame = 0;
  std::string LastError;

  static constexpr auto jsonFields() {
    using R = visitStats;
    return json::fields(json::field("frames", &R::Frames), json::field("errors", &R::Errors),
                        json::field("decodeMs", &R::DecodeMs), json::field("detectMs", &R::DetectMs),
                        json::field("cpuPct", &R::CPUPct), json::field("lastFrame", &R::LastFrame),
                        json::field("lastError", &R::LastError, json::omitEmpty));
  }
};

// One remembered frame: its time and the whole frame as a JPEG of quality 80, privacy areas black.
struct ringFrame {
  int64_t T = 0;
  std::string JPG;
};

inline constexpr std::size_t kRingFrames = 50;

// One watched camera.
struct visitRun {
  std::string cam;
  std::string sig;

  std::mutex mu;  // guards everything below
  visitScene scene;
  std::map<int, int64_t> ids;          // scene visit number -> stored stay id
  std::deque<ringFrame> ring;          // oldest first, at most kRingFrames
  std::map<int64_t, int64_t> pending;  // stay id -> wall-clock ms its arrival alert is due
  visitStats stats;

  // The look of the box in the remembered frame nearest t; empty when there is none. Called with mu held.
  visitLook lookPast(const normBox& box, int64_t t) const;
  // The remembered frame nearest t (the oldest of equally near ones), or none. Called with mu held.
  const ringFrame* nearest(int64_t t) const;
};

// A frame of the newest buffered segment, its time and the encoder's processor time.
struct bufFrame {
  bgrImg img;
  int64_t T = 0;
  double cpuMs = 0;
};

// The settings signature of a camera's watch: its visit settings as JSON, "null" without any.
std::string visitSig(const Camera& cam);
// The width frames are taken at for the camera.
int visitFrameWidth(const Camera& cam);
// The box of the car picture: the car box grown by 0.8 of its size on every side, then keepBox.
normBox carPictureBox(const normBox& car);

class VisitWatcher {
 public:
  // Without services: watches nothing (the application before it is wired, and tests of others).
  VisitWatcher();
  explicit VisitWatcher(VisitServices s);
  virtual ~VisitWatcher();

  // Brings the runs in line with the cameras: enabled ones with visits on and a sub stream, while the
  // pre-event buffer is on and the recogniser is there.
  virtual void Sync(const std::vector<Camera>& cams);
  // Cancels every run (without waiting).
  virtual void StopAll();
  // The camera's learned parking spots and parked vehicle tracks; none without a run.
  virtual std::vector<normBox> ParkedBoxes(std::string_view camera);
  // Makes the camera's run let go of the stay; when mine, its place becomes the owner's parking spot.
  void forget(std::string_view camera, int64_t stayID, bool mine);
  // The camera's run, or none.
  std::shared_ptr<visitRun> runOf(std::string_view camera) const;
  // The figures of every run, by camera.
  std::map<std::string, visitStats> Stats() const;

  // ---- One camera's work (public for tests) ----
  // Makes the run's scene for the camera (its spots loaded) and adopts its open stays, as the task starts.
  void prepareRun(visitRun& r, const Camera& cam);
  void visitTick(const Ctx& ctx, const Camera& cam, visitRun& r);
  Result<bufFrame> newestBufFrame(const Ctx& ctx, const Camera& cam);
  void visitNote(const Camera& cam, visitRun& r, const bgrImg& frame, const wv::visitNote& n);
  void visitAlertsDue(const Camera& cam, visitRun& r);
  void adoptVisits(visitRun& r, int64_t now);
  // A close-up of a stay's car (moment 0) or of a moment from the main recording, cut by the watcher's
  // one close-up task: up to 14 looks for the recording segment, closeupWait apart, then given up.
  struct closeupJob {
    int64_t stayID = 0;
    int64_t momentID = 0;
    std::string camera;
    int64_t t = 0;
    std::string name;
    normBox box;
    int looks = 0;
  };
  void startCloseup(int64_t stayID, int64_t momentID, const std::string& camera, int64_t t, std::string name,
                    normBox box);
  // One look: true when the recording segment is not there yet (look again later).
  bool visitCloseup(const Ctx& ctx, const closeupJob& job);
  // Looks for recording segments taken so far (for tests).
  int64_t closeupLooks() const { return cuLooks_.load(); }
  // Close-ups waiting for their next look, and whether the close-up task is running (for tests).
  std::size_t closeupsWaiting() {
    std::lock_guard lock(cuMu_);
    return cuDue_.size();
  }
  // Adds the stay's event to the "Visits" collection with the picture.
  void visitToCollection(const Visit& v, const visitCut& pic);
  // Stores a stay's picture; gives its media path, or "" after logging a failure.
  std::string saveVisitPicture(const Visit& v, std::string_view name, std::string_view jpeg);

  VisitServices* services() { return s_.get(); }

 private:
  void run(const Ctx& ctx, std::shared_ptr<visitRun> r);
  void closeupLoop(const Ctx& ctx);

  std::unique_ptr<VisitServices> s_;
  std::mutex cuMu_;  // guards the two below
  std::multimap<TimePoint, closeupJob> cuDue_;
  bool cuLoop_ = false;
  WakeSignal cuWake_;
  std::atomic<int64_t> cuLooks_{0};
  TaskGroup tasks_;
  Ctx cuCtx_ = withCancel(tasks_.ctx());  // the close-up task's: ends with StopAll
  RunSet<visitRun> runs_{tasks_};
};

// What the refresh task asks of the recogniser client and of the watch.
struct LocalLoopHooks {
  std::function<Status(const Ctx&)> refresh;  // the recogniser client's Refresh
  std::function<bool()> available;            // its Available
  std::function<bool()> off;                  // the `local` setting "off"
  std::function<void()> sync;                 // the watch's Sync with the current cameras
};

// The recogniser and visits refresh task: once at start the client's Refresh (a failure is logged
// unless recognition is switched off), then every 60 s until ctx ends, Available and the watch's Sync.
// (The daily clean-up of old visits joins it when visits are built.)
void localLoop(const LocalLoopHooks& hooks, const Ctx& ctx);

// Registers the visit routes and those of the local object recogniser (served by `localStatus` and
// `localTest`). Until visits are built, theirs answer 501.
template <class Route, class Handler>
void routesVisits(Route&& route, Handler localStatus, Handler localTest) {
  const std::string na = "visits are not available yet";
  route("GET /api/visits", "user", notBuilt(na));
  route("GET /api/visits/{id}", "user", notBuilt(na));
  route("GET /api/visits/{id}/pic/{name}", "user", notBuilt(na));
  route("GET /api/visits/{id}/download.zip", "user", notBuilt(na));
  route("DELETE /api/visits/{id}", "admin", notBuilt(na));
  route("POST /api/visits/{id}/mine", "admin", notBuilt(na));
  route("PUT /api/cameras/{id}/visits", "admin", notBuilt(na));
  route("GET /api/visits-status", "admin", notBuilt(na));
  route("GET /api/detector/local", "admin", std::move(localStatus));
  route("POST /api/detector/local/test", "admin", std::move(localTest));
}

}  // namespace wv
