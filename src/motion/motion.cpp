/*
 * Turns the camera list and recent overlay watches into a set of wanted detectors, each with a
 * settings signature, and has the run set bring the running tasks in line with it. Watch and the
 * janitor note when an overlay gains or loses its viewer and call Sync when that happens. A
 * detector's task loops over passes: each starts ffmpeg, cuts its output into whole frames and
 * analyses them, which updates the detector's readings and may trigger an event. Level, Live and
 * Frames copy those readings out under the detector's lock.
 */
#include "motion/motion.h"

#include <atomic>
#include <csignal>
#include <cstring>

#include "base/process.h"
#include "core/camera.h"
#include "core/config.h"
#include "events/event.h"
#include "motion/analysis.h"
#include "motion/services.h"

namespace wv {

namespace {

using std::chrono::seconds;

// An overlay watched this recently keeps its camera's detector in fast view (or view-only).
constexpr Duration kWatchFor = seconds(30);
// A lapsed watch is noticed at the next tick, so a detector kept only by its overlay runs on for
// 30 to about 35 seconds after the last Watch.
constexpr Duration kJanitorEvery = seconds(5);

// Whether a detector runs with faster frames while watched: view-only detectors, key-frame mode and
// rates below 2 per second would make the overlay crawl.
bool fastWhenWatched(const ServerMotion& sm, bool viewOnly) {
  // A full detector in another mode at 2 or more frames per second keeps its own rate: 5 stays 5,
  // while 1 is raised to the 3 that runOnce sets.
  return viewOnly || sm.Mode == "keyframes" || sm.FPS < 2;
}

}  // namespace

Duration MotionBackoff::next(Duration passLasted) {
  // The test for doubling looks at the old value, so 48 still becomes 96, and 96 then stays. After
  // a pass of over 60 s this call returns 3 and leaves 6 for the next one.
  if (passLasted > seconds(60)) cur_ = seconds(3);
  Duration wait = cur_;
  if (cur_ < seconds(60)) cur_ *= 2;
  return wait;
}

// One detector's identity and readings. What stands above mu is const or atomic and is read
// without the lock. The object lasts over many passes, so heat and frames go on counting when
// ffmpeg is started again, while runOnce clears the overlay fields at the start of each pass.
struct MotionManager::Det {
  Det(std::string c, std::string s, bool vo, Ctx cx) : cam(std::move(c)), sig(std::move(s)), ctx(std::move(cx)), viewOnly(vo) {}

  const std::string cam;
  const std::string sig;
  const Ctx ctx;  // cancelled by Sync and StopAll; ends the task and kills its ffmpeg
  // Atomic because Sync changes it while the detector's task is reading it.
  std::atomic<bool> viewOnly;

  std::mutex mu;  // guards what follows
  int W = 0, H = 0;
  double level = 0;
  std::string status = "starting";
  std::vector<uint32_t> heat = std::vector<uint32_t>(kGridCells, 0);
  uint64_t frames = 0;
  std::vector<uint8_t> live;  // 144 levels while the overlay is watched
  std::vector<uint8_t> off;   // 144 flags
  std::optional<MotionBox> box;
  bool hit = false;
  double minArea = 0;
  std::optional<TimePoint> at;
};

struct MotionManager::State {
  explicit State(MotionEnv e) : env(std::move(e)) {}
  const MotionEnv env;
  std::mutex syncMu;  // one Sync at a time; taken before mu
  std::mutex mu;      // guards demand
  std::map<std::string, TimePoint, std::less<>> demand;  // the last Watch of each camera

  // The caller must hold mu. The map's transparent comparator allows the lookup by string_view
  // without building a string.
  bool recentLocked(std::string_view id, TimePoint now) const {
    auto it = demand.find(id);
    return it != demand.end() && now - it->second < kWatchFor;
  }
};

MotionEnv motionEnv(const MotionServices& app) {
  MotionEnv env;
  // The callbacks share this one copy of the services, so they do not depend on the caller's
  // object. The ffmpeg program and RTSP port are read once, here; the clock is only pointed to and
  // must outlive the environment.
  auto sv = std::make_shared<const MotionServices>(app);
  env.cameras = [sv] { return sv->Cameras(); };
  env.camera = [sv](std::string_view id) { return sv->Camera(id); };
  env.inFallback = [sv](const std::string& id) { return sv->inFallback(id); };
  env.trigger = [sv](EventIn in) { sv->triggerEvent(std::move(in)); };
  env.hwDecodeArgs = app.hwDecodeArgs;
  env.subStream = app.subStream;
  env.ffmpeg = app.cfg().FFmpeg;
  env.rtspPort = app.cfg().RTSPPort;
  env.time = &app.time();
  return env;
}

MotionManager::MotionManager() = default;

MotionManager::MotionManager(const MotionServices& app) : MotionManager(motionEnv(app)) {}

MotionManager::MotionManager(MotionEnv env) : s_(std::make_shared<State>(std::move(env))) {
  tasks_.spawn([this](const Ctx& ctx) { janitor(ctx); });
}

MotionManager::~MotionManager() {
  // The tasks reach s_ and dets_ through this, so they must have ended before the members are
  // destroyed. Cancelling the detectors first lets them leave their waits.
  StopAll();
  tasks_.stop();
}

std::string MotionManager::motionSig(const Camera& cam, bool fastView) {
  // Holds the settings that a running pass cannot pick up on its own. The view-only flag is not
  // part of it as such, because Sync can set that flag on a detector without restarting it.
  return json::encode(cam.Detect.Server) + "\n" + json::encode(cam.Zones) + "\n" + cam.SubURL + "\n" + cam.MainURL +
         "\n" + std::to_string(cam.Features.SubWidth) + "x" + std::to_string(cam.Features.SubHeight) + "\n" +
         (fastView ? "true" : "false");
}

void MotionManager::Sync(const std::vector<Camera>& cams) {
  if (!s_) return;
  State& s = *s_;
  std::lock_guard syncing(s.syncMu);
  RunSet<Det>::Wanted want;
  std::map<std::string, bool, std::less<>> viewOnly;
  {
    std::lock_guard lock(s.mu);
    const TimePoint now = s.env.time->steady();
    for (const Camera& cam : cams) {
      if (!cam.Enabled || cam.MainURL.empty()) continue;
      const std::string& src = cam.Detect.Source;
      // A camera set to "camera" gets a full detector only while its own detection is in fallback.
      // When neither this nor a recent watch applies, the camera stays out of the wanted set.
      const bool full = src == "server" || src == "both" || (src == "camera" && s.env.inFallback && s.env.inFallback(cam.ID));
      const bool recent = s.recentLocked(cam.ID, now);
      if (!full && !recent) continue;
      // For example, a watched full detector in key-frame mode is fast, and its signature changes
      // when the watch lapses. At 5 frames per second in "fps" mode the watch changes nothing, so
      // the signature stays the same.
      const bool fast = recent && fastWhenWatched(cam.Detect.Server, !full);
      want[cam.ID] = motionSig(cam, fast);
      viewOnly[cam.ID] = !full;
    }
  }
  // Both maps were filled with the same ids, so the at() lookups in these callbacks succeed for
  // each wanted camera. The last callback updates the view-only flag of a detector that already
  // exists.
  dets_.sync(
      want,
      [&](const std::string& id, const Ctx& ctx) -> std::optional<RunSet<Det>::Start> {
        auto d = std::make_shared<Det>(id, want.at(id), viewOnly.at(id), ctx);
        return RunSet<Det>::Start{d, [this, d] { run(d); }};
      },
      [&](const std::string& id, Det& d) { d.viewOnly.store(viewOnly.at(id)); });
}

void MotionManager::Watch(std::string_view cameraID) {
  if (!s_) return;
  bool was;
  {
    std::lock_guard lock(s_->mu);
    const TimePoint now = s_->env.time->steady();
    // Must be read before the new time is stored, or the camera would always look watched and Sync
    // would not be called.
    was = s_->recentLocked(cameraID, now);
    s_->demand.insert_or_assign(std::string(cameraID), now);
  }
  // Called after mu is released, since Sync locks it again and the mutex is not recursive.
  // Repeated calls within 30 s only renew the time.
  if (!was) Sync(*s_->env.cameras());
}

void MotionManager::StopAll() {
  if (!s_) return;
  (void)dets_.cancelAll();
}

MotionLevel MotionManager::Level(std::string_view cameraID) {
  if (!s_) return {};
  // The shared pointer keeps the readings alive while they are copied, even if the detector is
  // dropped meanwhile.
  auto d = dets_.find(cameraID);
  if (!d || d->viewOnly.load()) return {};
  std::lock_guard lock(d->mu);
  return MotionLevel{.status = d->status, .heat = d->heat, .level = d->level, .active = true};
}

MotionLive MotionManager::Live(const Camera& cam) {
  MotionLive r;
  r.min = cam.Detect.Server.MinArea;
  r.ignore = cellSet(cam.Detect.Server.Ignore);
  r.learned = cellSet(cam.Detect.Server.Learned);
  r.off = cellSet({});
  r.cells.assign(kGridCells, '0');
  auto d = s_ ? dets_.find(cam.ID) : nullptr;
  if (!d) {
    r.status = "off";
    return r;
  }
  r.on = true;
  r.viewOnly = d->viewOnly.load();
  const TimePoint now = s_->env.time->steady();
  std::lock_guard lock(d->mu);
  r.status = d->status;
  r.level = d->level;
  r.hit = d->hit;
  // Until the first reading of a pass, age stays -1 and min comes from the given camera; after
  // that, min is the value the running pass measures against.
  if (d->at) {
    r.age = std::chrono::duration_cast<std::chrono::milliseconds>(now - *d->at).count();
    r.min = d->minArea;
  }
  // Before the first watched frame live is empty and the cells stay "0". The mask keeps the index
  // within the 16 digits.
  if (d->live.size() == kGridCells)
    for (int c = 0; c < kGridCells; ++c) r.cells[c] = "0123456789abcdef"[d->live[c] & 15];
  if (d->off.size() == kGridCells) {
    std::vector<int> off;
    for (int c = 0; c < kGridCells; ++c)
      if (d->off[c]) off.push_back(c);
    r.off = cellSet(off);
  }
  if (d->box) r.box = std::vector<double>(d->box->begin(), d->box->end());
  return r;
}

uint64_t MotionManager::Frames(std::string_view cameraID) {
  auto d = s_ ? dets_.find(cameraID) : nullptr;
  if (!d) return 0;
  std::lock_guard lock(d->mu);
  return d->frames;
}

bool MotionManager::watched(const std::string& id) {
  std::lock_guard lock(s_->mu);
  return s_->recentLocked(id, s_->env.time->steady());
}

void MotionManager::janitor(const Ctx& ctx) {
  while (s_->env.sleep(ctx, kJanitorEvery) && !ctx.done()) {
    bool removed = false;
    {
      std::lock_guard lock(s_->mu);
      const TimePoint now = s_->env.time->steady();
      // The exact opposite of recentLocked's test: what is erased here is what Sync would no
      // longer count as watched.
      removed = std::erase_if(s_->demand, [&](const auto& e) { return now - e.second >= kWatchFor; }) > 0;
    }
    if (removed) Sync(*s_->env.cameras());
  }
}

void MotionManager::run(const std::shared_ptr<Det>& d) {
  const MotionEnv& env = s_->env;
  MotionBackoff backoff;
  while (!d->ctx.done()) {
    // Looked up again for each pass, so a retry uses the current record, and a camera that no
    // longer exists ends the task.
    auto cam = env.camera(d->cam);
    if (!cam) return;
    const TimePoint start = env.time->steady();
    Status pass = runOnce(d, *cam);
    // A cancelled pass also comes back as an error, so this check comes before the status is set
    // to retrying.
    if (d->ctx.done()) return;
    {
      std::lock_guard lock(d->mu);
      d->status = pass ? "retrying" : "retrying: " + pass.error().message();
    }
    if (!env.sleep(d->ctx, backoff.next(env.time->steady() - start))) return;
  }
}

Status MotionManager::runOnce(const std::shared_ptr<Det>& d, const Camera& cam) {
  const MotionEnv& env = s_->env;
  ServerMotion sm = cam.Detect.Server;
  // Read once per pass to choose the rate and decoder options. sm is a copy, so the faster
  // settings do not reach the camera's record.
  const bool watchedNow = watched(d->cam);
  if (watchedNow && fastWhenWatched(sm, d->viewOnly.load())) {
    sm.Mode = "fps";
    sm.FPS = 3;
  }
  const bool keyframes = sm.Mode == "keyframes";
  const auto [W, H] = motionFrameSize(sm.Width, cam.Features.SubWidth, cam.Features.SubHeight);
  {
    std::lock_guard lock(d->mu);
    d->W = W;
    d->H = H;
  }

  std::string filter = fmt::format("scale={}:{}:flags=fast_bilinear,format=gray", W, H);
  // The rate filter goes first, so dropped frames are not scaled: "fps=3.00,scale=...". Key-frame
  // mode has no such filter and takes the frames as they come.
  if (!keyframes) filter = fmt::format("fps={:.2f},", sm.FPS) + filter;
  ChildSpec spec;
  spec.program = env.ffmpeg;
  spec.args = {"-hide_banner", "-loglevel", "error", "-nostdin"};
  if (keyframes) {
    spec.args.insert(spec.args.end(), {"-skip_frame", "nokey"});
  } else if (watchedNow) {
    spec.args.insert(spec.args.end(), {"-fflags", "nobuffer", "-flags", "low_delay"});
  } else if (env.hwDecodeArgs) {
    auto hw = env.hwDecodeArgs();
    spec.args.insert(spec.args.end(), hw.begin(), hw.end());
  }
  spec.args.insert(spec.args.end(),
                   {"-rtsp_transport", "tcp", "-timeout", "10000000", "-i",
                    fmt::format("rtsp://127.0.0.1:{}/{}?video", env.rtspPort, env.subStream(cam)), "-an", "-vf",
                    filter});
  // With key frames only, ffmpeg would repeat each decoded frame up to the stream's rate.
  if (keyframes) spec.args.insert(spec.args.end(), {"-fps_mode", "passthrough"});
  spec.args.insert(spec.args.end(), {"-f", "rawvideo", "-pix_fmt", "gray", "pipe:1"});
  spec.errLimit = 256;  // its error output is not kept
  spec.stopSignal = SIGKILL;
  spec.grace = Duration::zero();

  MotionAnalyzer an(buildMasks(cam, W, H),
                    MotionParams{.threshold = static_cast<double>(motionThreshold(sm.Sensitivity)),
                                 .alpha = keyframes ? 0.35f : 0.08f,
                                 .needed = keyframes ? 1 : 2,
                                 .minArea = sm.MinArea});
  const double minArea = sm.MinArea;
  const Duration gap = seconds(sm.GapSec);
  {
    // Readings of the previous pass are cleared so that the overlay does not show old cells or an
    // old box while the new analyzer has compared nothing.
    std::lock_guard lock(d->mu);
    d->status = "watching";
    d->off.assign(an.masks().off.begin(), an.masks().off.end());
    d->minArea = minArea;
    d->live.clear();
    d->box.reset();
    d->hit = false;
    d->at.reset();
  }

  auto analyse = [&] {
    const MotionAnalyzer::Step st = an.step();
    // A step that compared nothing has no level to give, so it is not counted in frames either.
    if (!st.compared) return;
    const bool w = watched(d->cam);
    {
      std::lock_guard lock(d->mu);
      d->level = st.level;
      ++d->frames;
      if (w) {
        const auto cells = an.liveCells();
        d->live.assign(cells.begin(), cells.end());
        d->box = an.hotBox();
        // A change of more than 65 per cent of the picture is not shown as a hit, however low
        // minArea is.
        d->hit = minArea <= st.level && st.level <= 65;
        d->at = env.time->steady();
      }
    }
    // The overlay readings are already stored by now, so a view-only detector still feeds the
    // overlay but adds no heat and triggers nothing.
    if (st.reset || !st.qualifies || d->viewOnly.load()) return;
    const std::vector<int> hot = an.hotCells();
    {
      std::lock_guard lock(d->mu);
      for (int c : hot) ++d->heat[c];
    }
    EventIn in;
    in.Camera = d->cam;
    in.Kind = "motion";
    in.Label = "motion";
    // The level is a percentage and the score a fraction: 12 becomes 0.12.
    in.Score = st.level / 100;
    in.Source = "server";
    in.Zones = an.movedZones();
    if (auto box = an.hotBox()) in.Box = std::vector<double>(box->begin(), box->end());
    in.Gap = gap;
    if (env.trigger) env.trigger(std::move(in));
  };

  // The frames arrive in pieces of any size; each whole frame is analysed as soon as it is in.
  const std::size_t frameBytes = static_cast<std::size_t>(W) * static_cast<std::size_t>(H);
  // Bytes of the current frame received so far. It outlives the single callbacks, so a frame may
  // span several pieces, and it tells at the end whether the stream stopped inside a frame.
  std::size_t have = 0;
  spec.onOutput = [&](std::string_view bytes) {
    while (!bytes.empty() && !d->ctx.done()) {
      // With 57600-byte frames, a piece of 65536 bytes completes one frame and leaves 7936 bytes
      // at the start of the next.
      const std::size_t take = std::min(frameBytes - have, bytes.size());
      std::memcpy(an.frame() + have, bytes.data(), take);
      have += take;
      bytes.remove_prefix(take);
      if (have == frameBytes) {
        have = 0;
        analyse();
      }
    }
  };

  auto child = Child::start(spec);
  if (!child) return fail(child.error());
  child->wait(d->ctx);
  // Cancellation is checked first, because a killed ffmpeg also ends its output. Without it, the
  // end of the stream is itself the error, so run waits and tries again.
  if (auto e = d->ctx.err()) return fail(*e);
  return fail(have == 0 ? "EOF" : "unexpected EOF");
}

}  // namespace wv
