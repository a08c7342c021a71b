// The pictures of stays: storing them below the media folder, close-ups cut from the main recording, the
// plate read from the car's close-up, and the "Visits" collection.
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/media_store.h"
#include "collections/collection.h"
#include "core/camera.h"
#include "core/settings.h"
#include "store/db.h"
#include "visits/records.h"
#include "visits/visits.h"
#include "visits/wording.h"

namespace wv {

namespace {
// Cuts close-up pictures of stays out of the recordings in the background and files them with the
// stay. startCloseup queues a job by due time and makes sure one closeupLoop is running; the loop
// hands each due job to visitCloseup, which returns true only when the job should be tried again
// later. The queue and the cuLoop_ flag are shared under cuMu_, while the slow work runs outside
// it. A stay's own picture also goes to the "Visits" collection and may be read for a plate.
constexpr int kCloseupLooks = 14;
constexpr std::size_t kCloseupQueue = 256;
}  // namespace

// Gives the path relative to the media folder, or an empty string after logging the failure, so
// callers must check for empty before storing it.
std::string VisitWatcher::saveVisitPicture(const Visit& v, std::string_view name, std::string_view jpeg) {
  auto rel = visitMediaPath(v.Camera, v.StoppedAt, v.ID, name);
  if (!rel) {
    logf("visits: {}", rel.error().message());
    return {};
  }
  MediaStore* store = s_->media ? s_->media() : nullptr;
  Status st = store ? store->writeFile(*rel, jpeg, 0644) : Status(fail("no media store"));
  if (!st) {
    logf("visits: {}", st.error().message());
    return {};
  }
  return *rel;
}

void VisitWatcher::startCloseup(int64_t stayID, int64_t momentID, const std::string& camera, int64_t t,
                                std::string name, normBox box) {
  if (!s_) return;
  bool startLoop = false;
  {
    std::lock_guard lock(cuMu_);
    if (cuDue_.size() >= kCloseupQueue) {
      logf("visits: too many close-ups waiting; the one of stay {} is dropped", stayID);
      return;
    }
    cuDue_.emplace(Clock::now(), closeupJob{stayID, momentID, camera, t, std::move(name), box, 0});
    // Read and set under the same lock as the queueing, so two callers can't both start a loop.
    startLoop = !cuLoop_;
    cuLoop_ = true;
  }
  if (startLoop && !tasks_.spawn([this](const Ctx&) { closeupLoop(cuCtx_); })) {
    std::lock_guard lock(cuMu_);
    // When no task could be started the flag is cleared, so the next close-up tries again; the job
    // stays queued.
    cuLoop_ = false;
  }
  cuWake_.notify();
}

void VisitWatcher::closeupLoop(const Ctx& ctx) {
  // Clears the flag however the loop ends; otherwise startCloseup would believe a loop is running
  // and never start another.
  struct Ended {
    VisitWatcher& w;
    ~Ended() {
      std::lock_guard lock(w.cuMu_);
      w.cuLoop_ = false;
    }
  } ended{*this};
  while (!ctx.done()) {
    std::optional<closeupJob> job;
    // With an empty queue the wait has no time limit and ends by a notify or the context.
    TimePoint next = TimePoint::max();
    {
      std::lock_guard lock(cuMu_);
      if (!cuDue_.empty()) {
        auto it = cuDue_.begin();
        if (it->first <= Clock::now()) {
          // The job leaves the queue before the lock is released, so new close-ups can be queued
          // while this one is worked on.
          job = std::move(it->second);
          cuDue_.erase(it);
        } else {
          next = it->first;
        }
      }
    }
    if (!job) {
      (void)cuWake_.waitUntil(ctx, next);
      continue;
    }
    job->looks++;
    cuLooks_++;
    if (!visitCloseup(ctx, *job)) continue;
    // The look was counted above, so the 14th one without a recording is the last.
    if (job->looks >= kCloseupLooks) continue;  // given up without a trace
    std::lock_guard lock(cuMu_);
    cuDue_.emplace(Clock::now() + s_->closeupWait, std::move(*job));
  }
}

bool VisitWatcher::visitCloseup(const Ctx& ctx, const closeupJob& job) {
  auto cam = s_->reg.Camera(job.camera);
  if (!cam || job.box.W <= 0 || job.box.H <= 0) return false;
  // Finds a recording with start <= t < end; the main stream sorts first, then the latest start.
  auto found = s_->db.queryOne<std::string, int64_t>(
      "SELECT path,start FROM recordings WHERE camera=? AND start<=? AND end>? ORDER BY stream='main' DESC, "
      "start DESC LIMIT 1",
      job.camera, job.t, job.t);
  // No recording covers the moment yet, or the query failed: the one case that asks for another
  // look.
  if (!found || !*found) return true;
  const auto& [segPath, segStart] = **found;
  if (!s_->pictureFromRecording) return false;

  const normBox crop = keepBox(false, job.box);
  // The offset is in seconds and keeps its fraction: 12500 ms into the recording is 12.5.
  auto pic = s_->pictureFromRecording(ctx, *cam, segPath, static_cast<double>(job.t - segStart) / 1000, crop);
  if (!pic) {
    logf("visits: close-up from recording: {}", pic.error().message());
    return false;
  }
  auto v = GetVisit(*s_, job.stayID, false);
  if (!v) return false;
  const std::string path = saveVisitPicture(*v, job.name, pic->jpeg);
  if (path.empty()) return false;
  if (s_->peopleCloseup) s_->peopleCloseup(job.stayID, job.momentID, pic->jpeg);
  // A moment's close-up ends here; only the stay's own picture goes on to the collection and the
  // plate reader.
  if (job.momentID > 0) {
    (void)s_->db.exec("UPDATE visit_moments SET closeup=? WHERE id=?", path, job.momentID);
    return false;
  }
  (void)s_->db.exec("UPDATE visits SET closeup=? WHERE id=?", path, job.stayID);
  visitToCollection(*v, *pic);

  auto set = s_->reg.Settings();
  if (!cam->Detect.ALPR || set->ALPR.Kind == "none" || !s_->readPlate) return false;
  Ctx plateCtx = withTimeout(ctx, std::chrono::seconds(60));
  auto plate = s_->readPlate(plateCtx, pic->jpeg);
  plateCtx.cancel();
  // A failed or empty reading leaves the stored plate as it is.
  if (!plate || plate->empty()) return false;
  (void)s_->db.exec("UPDATE visits SET plate=? WHERE id=?", *plate, job.stayID);
  if (s_->setVisitPlate) s_->setVisitPlate(job.stayID, *plate);
  return false;
}

void VisitWatcher::visitToCollection(const Visit& v, const visitCut& pic) {
  if (v.EventID <= 0 || !s_->storeCollectionItem) return;
  Collection c;
  {
    // Held from the read to the write, so close-ups of two stays make the collection once.
    auto held = s_->db.lockDocs("collection");
    auto got = s_->db.GetDoc("collection", "visits", c);
    // A failed read must not pass for a missing collection, or the write below could replace an
    // existing one.
    if (!got) return;
    if (!*got) {
      c = Collection{};
      c.ID = "visits";
      c.Name = "Visits";
      c.Icon = "car";
      c.Rules.Labels = {"visit"};
      c.Picture = "best";
      c.Created = s_->clock.wallMs();
      if (!s_->normalizeCollection || !s_->normalizeCollection(c)) return;
      if (!s_->db.PutDoc("collection", "visits", c)) return;
    }
  }
  if (c.Paused || !s_->getEvent) return;
  auto ev = s_->getEvent(v.EventID);
  if (!ev) return;
  // Changes only the event handed to the collection; nothing here writes it back to the event
  // store.
  ev->SubLabel = visitCarName(v);
  s_->storeCollectionItem(c, "visit", *ev, pic);
}

}  // namespace wv
