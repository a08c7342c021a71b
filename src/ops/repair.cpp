#include "ops/repair.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/log.h"
#include "core/camera.h"
#include "core/camera_id.h"
#include "core/registry.h"
#include "core/settings.h"
#include "net/url.h"
#include "store/db.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kMinuteMs = 60'000;
// A recorder retrying for this long, without a segment for as long, keeps failing.
constexpr int64_t kRecorderFailingMs = 3 * kMinuteMs;
// Freezes are counted over this window; this many make a reconnect, at most one per spacing.
constexpr int64_t kFreezeWindowMs = 10 * kMinuteMs;
constexpr int kFreezesToReconnect = 3;
constexpr int64_t kFreezeSpacingMs = 5 * kMinuteMs;
// A failing recording is reconnected at most this often.
constexpr int64_t kRecordingSpacingMs = 10 * kMinuteMs;
// A problem this long without a report is taken as fixed.
constexpr int64_t kQuietMs = 30 * kMinuteMs;
// Below this share of free space the disk is almost full.
constexpr double kFullBelow = 0.03;
constexpr Duration kLoopEvery = 60s;
constexpr int kDefaultAIMinutes = 30;

// The quiet close: under the problem lock, read again, and still open and still quiet, marked fixed.
// Nothing is logged or sent.
void closeQuiet(const ProblemServices& ps, const std::string& key, int64_t now) {
  const auto lock = ps.db.lockDocs("problem");
  Problem p;
  auto found = ps.db.GetDoc("problem", key, p);
  if (!found || !*found) return;
  // A report that came in since the listing keeps it open.
  if (p.Status != "open" || now - p.Last <= kQuietMs) return;
  p.Status = "fixed";
  if (auto st = ps.db.PutDoc("problem", key, p); !st) logf("problem {}: {}", key, st.error());
}

}  // namespace

bool restartCameraStreams(const RepairServices& s, std::string_view camera) {
  if (!s.reg) return false;
  const auto cam = s.reg->Camera(camera);
  if (!cam) return false;
  auto id = CameraID::parse(cam->ID);
  if (!id) return false;
  // Both names are dropped, also for a camera without a sub link: one that lost its sub link since
  // the last Sync may still have that stream on the engine.
  const std::vector<std::string> names{engineName(*id, "main"), engineName(*id, "sub")};
  if (s.engineDo)
    for (const auto& name : names) (void)s.engineDo("DELETE", "/api/streams?src=" + escapeQuery(name));
  if (s.forgetApplied) s.forgetApplied(names);
  if (s.sync) s.sync();
  return true;
}

void autoRepair(const RepairServices& s) {
  const ProblemServices& ps = s.problems;
  const int64_t now = ps.time->wallMs();

  if (s.enginePing && !s.enginePing()) {
    problem(ps, "system", "", "go2rtc", "Stream engine not answering", s.engineErr ? s.engineErr() : "");
    if (s.engineRestart) s.engineRestart();
    addFix(ps, "system||go2rtc", "auto", "restarted the stream engine", "");
  }

  if (s.disk) {
    const DiskSpace d = s.disk();
    if (d.total != 0) {
      const double share = static_cast<double>(d.free) / static_cast<double>(d.total);
      if (share < kFullBelow) {
        problem(ps, "storage", "", "full", "Disk almost full", fmt::format("{:.1f}% free", 100 * share));
        if (s.retention) s.retention();
      }
    }
  }

  if (s.recorders) {
    for (const RecorderState& r : s.recorders()) {
      if (r.status != "retrying") continue;
      if (now - r.lastSegment <= kRecorderFailingMs || now - r.started <= kRecorderFailingMs) continue;
      problem(ps, "recording", r.camera, "recorder-" + r.stream, "Recording keeps failing", r.error);
    }
  }

  for (const Problem& p : Problems(ps.db)) {
    if (p.Status != "open") continue;
    int recent = 0;
    for (int64_t t : p.Recent) recent += now - t <= kFreezeWindowMs;
    int64_t lastFix = 0;
    for (const FixRecord& f : p.Fixes) lastFix = std::max(lastFix, f.At);

    if (p.Key.starts_with("live|") && p.Key.ends_with("|freeze") && recent >= kFreezesToReconnect &&
        now - lastFix > kFreezeSpacingMs) {
      if (restartCameraStreams(s, p.Camera))
        addFix(ps, p.Key, "auto", "reconnected the camera's streams",
               fmt::format("{} freezes in 10 minutes", recent));
    } else if (p.Key.starts_with("recording|") && now - lastFix > kRecordingSpacingMs) {
      if (restartCameraStreams(s, p.Camera)) addFix(ps, p.Key, "auto", "reconnected the camera", "");
    }
    if (now - p.Last > kQuietMs) closeQuiet(ps, p.Key, now);
  }
}

void repairLoop(const RepairServices& s, const Ctx& ctx) {
  const auto wait = s.sleep ? s.sleep : [](const Ctx& c, Duration d) { return sleepCtx(c, d); };
  std::optional<int64_t> doctorAt;  // steady ms of the last doctor start
  // A run may wait for the AI longer than aiMinutes; a second one beside it would apply the same
  // actions twice. Cleared by the run itself when it ends.
  const auto doctorRunning = std::make_shared<std::atomic<bool>>(false);
  while (wait(ctx, kLoopEvery) && !ctx.done()) {
    const auto settings = s.reg->Settings();
    const RepairCfg& cfg = settings->Repair;
    if (!cfg.Off) autoRepair(s);
    if (!cfg.AI || !s.aiReady || !s.aiReady() || !s.spawn) continue;
    const int64_t every = (cfg.AIMinutes > 0 ? cfg.AIMinutes : kDefaultAIMinutes) * kMinuteMs;
    const int64_t now = s.problems.time->steadyMs();
    if (doctorAt && now - *doctorAt <= every) continue;
    if (doctorRunning->exchange(true)) continue;
    const bool apply = cfg.AIApply;
    const bool started = s.spawn([s, apply, doctorRunning](const Ctx& c) {
      struct Done {
        std::atomic<bool>& running;
        ~Done() { running = false; }
      } done{*doctorRunning};
      aiDoctor(s, c, apply);
    });
    if (started)
      doctorAt = now;
    else
      *doctorRunning = false;
  }
}

}  // namespace wv
