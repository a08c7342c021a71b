/*
 * Runs the list of waiting playback copies and the single worker that makes them, together with
 * the helpers that list, count and delete finished copies. A request enters through
 * viewQueue::add, which joins it to a job of the same key or inserts a new one and wakes the
 * worker; work takes jobs from the front, makeView encodes, and finish hands the result to whoever
 * waits on the job. The list and the key map share one lock, a job's result has its own, and
 * finish is called with the queue's lock released. Folder creation in makeView and folder removal
 * in dropViewsForSpace exclude each other through folderMu and the marker in making. Lookups on
 * disk trust file names and sizes, so no separate index of copies has to be kept in step.
 */
#include "media/recviewq.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/root.h"
#include "base/tasks.h"
#include "core/camera.h"
#include "core/registry.h"
#include "core/settings.h"
#include "media/media.h"
#include "media/recview.h"
#include "media/services.h"
#include "store/db.h"
#include "streams/segment.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

// Compared with jobs still in the list, so the copy being made does not count towards it.
constexpr std::size_t kMaxUnwatched = 10;  // jobs nobody waits for
// This memory and the two intervals below are measured on steady time, so a change of the wall
// clock neither shortens nor stretches them.
constexpr int64_t kFailMemoryMs = 10 * 60'000;
constexpr int64_t kRateTrustMs = 6 * 3'600'000;
constexpr int64_t kViewPruneEveryMs = 6 * 3'600'000;
// Covers the frame-rate measurement and the encoding together, since makeView passes the same
// limited context to both.
constexpr auto kViewLimit = 120s;
// A copy slower than this is logged even when it was an ordinary background one; urgent copies are
// logged whatever they took.
constexpr int64_t kSlowViewMs = 30'000;
constexpr int kViewPriority = 10;
constexpr int64_t kDefaultViewBytesPerDay = 14'400'000'000;  // 10 MB a minute, all day
constexpr std::string_view kSkipped = "copy skipped: too many waiting";

// A wait as the log writes it: "45s", "1m35s", "2h0m5s".
std::string durationText(int64_t ms) {
  // Rounds to the nearest second before choosing the form, so 59,500 ms becomes 60 s and prints as
  // "1m0s", not "60s".
  const int64_t s = (ms + 500) / 1000;
  if (s < 60) return fmt::format("{}s", s);
  if (s < 3600) return fmt::format("{}m{}s", s / 60, s % 60);
  return fmt::format("{}h{}m{}s", s / 3600, s % 3600 / 60, s % 60);
}

// The codec match is case-sensitive and relies on SourceShape giving capitals. A width of exactly
// 3840 is not huge, and an unknown width of 0 leaves the decision to the codec alone.
bool hevcOrHuge(const SourceShape& s) {
  return s.codec.find("265") != std::string::npos || s.codec.find("HEVC") != std::string::npos || s.width > 3840;
}

}  // namespace

// ---- Jobs ----

viewJob::viewJob(recSeg s, std::string q, bool urgent)
    : seg(std::move(s)), quality(std::move(q)), key(fmt::format("{}-{}", seg.ID, quality)), urgent_(urgent) {}

// The waiter is counted before the job's lock is taken, so trimLocked, which reads the counter
// under the queue's lock, sees an urgent job as watched as early as possible. The result says
// whether the job ended, not whether it succeeded; callers read err for that.
bool viewJob::wait(const Ctx& ctx) {
  waiters_.fetch_add(1);
  std::unique_lock lock(mu_);
  const bool ended = ctx.waitUntil(cv_, lock, [&] { return done_; });
  waiters_.fetch_sub(1);
  return ended;
}

std::string viewJob::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool viewJob::done() const {
  std::lock_guard lock(mu_);
  return done_;
}

// The first result stands: a later call returns without touching the error or waking anyone.
// Waiters are notified after the lock is released, so they can take it at once when they wake.
void viewJob::finish(std::string err) {
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = std::move(err);
  }
  cv_.notify_all();
}

// ---- What the queue reads from outside ----

std::optional<double> ViewEnv::readLoadAvg() {
  // The first field of /proc/loadavg is the one-minute average; a failed open or parse both end in
  // the same failed read and give no value.
  std::ifstream f("/proc/loadavg");
  double load = 0;
  if (!(f >> load)) return std::nullopt;
  return load;
}

// hardware_concurrency may return 0 when the count is unknown; with 0 processors, busy would call
// any load above zero too much.
unsigned ViewEnv::defaultCPUs() { return std::max(1u, std::thread::hardware_concurrency()); }

// ---- The queue ----

viewQueue::viewQueue(MediaServices& svc) : svc_(svc) { env.time = &svc.time; }
viewQueue::~viewQueue() = default;

viewQueue& viewQ(MediaServices& svc) { return svc.peers.views(); }

// Returns a job in every case, possibly one that has already ended, so callers can wait on it
// without a null check. A key already known gives the existing job, whether it is waiting or being
// made, and two viewers of one segment therefore share one encoding.
std::shared_ptr<viewJob> viewQueue::add(const recSeg& seg, std::string_view quality, bool urgent) {
  // Built before the lock is taken; it is simply discarded when a job of the same key turns up.
  auto fresh = std::make_shared<viewJob>(seg, std::string(quality), urgent);
  std::shared_ptr<viewJob> job;
  std::vector<std::shared_ptr<viewJob>> dropped;
  bool start = false, ended = false;
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so of several first callers exactly one gets start and spawns the
    // worker.
    if (!started_) start = started_ = true;
    ended = stopped_;
    if (auto it = jobs_.find(fresh->key); it != jobs_.end()) {
      job = it->second;
      auto pos = std::find(waiting_.begin(), waiting_.end(), job);
      // The latest urgent request goes first, also when the job was urgent already (a look-ahead that a
      // viewer now waits for). A job being made is not in the list.
      if (urgent && pos != waiting_.end()) {
        // Promotion goes one way: an ordinary request for a job that is already urgent changes
        // neither its place nor its number. The new number also makes the job the youngest, hence
        // the last one trimLocked would pick.
        job->urgent_ = true;
        job->seq_ = ++seq_;
        waiting_.splice(waiting_.begin(), waiting_, pos);
      }
    } else if (!ended) {
      job = fresh;
      job->seq_ = ++seq_;
      jobs_.emplace(job->key, job);
      if (urgent) {
        waiting_.push_front(job);  // the latest urgent request is made first
      } else {
        waiting_.push_back(job);
      }
    }
    // Runs after a join as well as after an insertion, because viewers may have left since the
    // last call and turned their urgent jobs into unwatched ones.
    trimLocked(job, dropped);
  }
  // Dropped jobs have left both containers by now, so a waiter woken here that asks again gets a
  // new job, not the ended one.
  for (auto& d : dropped) d->finish(std::string(kSkipped));
  if (!job) {  // the application is shutting down: nothing is made any more
    fresh->finish("context canceled");
    return fresh;
  }
  if (start) {
    // Spawned outside the lock, which work takes itself. When the task is refused, no worker will
    // ever empty the list, so the queue is marked stopped and all that had gathered is ended,
    // including the job returned below.
    const bool spawned = svc_.tasks.spawn([this](const Ctx& ctx) { work(ctx); });
    if (!spawned) {
      std::lock_guard lock(mu_);
      stopped_ = true;
      for (auto& w : waiting_) dropped.push_back(w);
      waiting_.clear();
      jobs_.clear();
    }
    for (auto& d : dropped) d->finish("context canceled");
  }
  // Sent for joins too: a promoted job may have replaced an ordinary one at the front while the
  // worker was holding back.
  wake_.notify();
  return job;
}

// Needs mu_ held by the caller. It takes jobs out of the list and the map and collects them in
// dropped; the caller must finish them after unlocking, or their waiters would hang.
void viewQueue::trimLocked(const std::shared_ptr<viewJob>& keep, std::vector<std::shared_ptr<viewJob>>& dropped) {
  // Jobs that nobody waits for: ordinary ones, and urgent ones whose viewer left (or that no viewer
  // asked for: look-aheads). Beyond the limit the oldest go; they are made when watched. The job just
  // asked for counts but stays: its caller may be about to wait for it.
  auto unwatched = [](const std::shared_ptr<viewJob>& j) { return !j->urgent_ || j->waiters_.load() == 0; };
  std::size_t n = static_cast<std::size_t>(std::count_if(waiting_.begin(), waiting_.end(), unwatched));
  std::size_t before = dropped.size();
  // With 11 unwatched jobs one goes, the one with the lowest seq_. List position would not do,
  // since urgent jobs are pushed to the front and the newest can stand before the oldest.
  while (n > kMaxUnwatched) {
    auto oldest = waiting_.end();
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      if (*it != keep && unwatched(*it) && (oldest == waiting_.end() || (*it)->seq_ < (*oldest)->seq_)) oldest = it;
    }
    // Waiter counts change without the queue's lock, so a job counted above may be watched by now;
    // with no candidate left the loop has to stop although n is still over the limit.
    if (oldest == waiting_.end()) break;
    jobs_.erase((*oldest)->key);
    dropped.push_back(*oldest);
    waiting_.erase(oldest);
    --n;
  }
  // One log line per busy spell: noted_ stays set until work finds the list empty after taking a
  // job.
  if (dropped.size() > before && !noted_) {
    noted_ = true;
    logf("playback copies: more than {} waiting, skipping the oldest (they are made when watched)", kMaxUnwatched);
  }
}

bool viewQueue::idle() {
  std::lock_guard lock(mu_);
  return waiting_.empty();
}

std::vector<std::string> viewQueue::waitingKeys() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& j : waiting_) out.push_back(j->key);
  return out;
}

bool viewQueue::busy() const {
  auto load = env.loadAvg ? env.loadAvg() : std::nullopt;
  return load && *load > 2.0 * env.cpus;
}

// The worker's loop, run by a single task, which is why copies are made one after another. It
// picks a job under the lock, makes it without the lock, and on shutdown ends whatever still
// waits.
void viewQueue::work(const Ctx& ctx) {
  while (!ctx.done()) {
    std::shared_ptr<viewJob> job;
    {
      std::unique_lock lock(mu_);
      if (waiting_.empty()) {
        // The lock must be released before sleeping, or add could not insert the job that is meant
        // to wake the worker.
        lock.unlock();
        wake_.wait(ctx);
        continue;
      }
      job = waiting_.front();
      if (!job->urgent_) {
        // Ordinary copies wait for a quiet machine with room on its disk; the readings are taken
        // without the lock.
        lock.unlock();
        if (busy() || !viewSpaceOK(svc_)) {
          // The job stays at the front of the list while it is held back, so it can still be
          // promoted or trimmed, and the next round decides afresh from whatever is first then.
          wake_.waitFor(ctx, env.recheck);
          continue;
        }
        lock.lock();
        // The list may have changed while the readings were taken: the job looked at may have been
        // dropped, or an urgent one may have come in front of it. The front is therefore read
        // again and not assumed to be the same job.
        if (waiting_.empty()) continue;
        job = waiting_.front();
      }
      waiting_.pop_front();
      if (waiting_.empty()) noted_ = false;  // the list ran empty: the busy spell is over
    }
    Status st = env.make ? env.make(svc_, ctx, *job) : makeView(svc_, ctx, *job);
    {
      std::lock_guard lock(mu_);
      // The key stays in the map during the encoding so that late requests join the running job.
      // It is removed before finish, so a request made after the end starts a fresh job.
      jobs_.erase(job->key);
    }
    job->finish(st ? std::string() : st.error().message());
  }
  // The application ends: nothing waiting will be made.
  std::vector<std::shared_ptr<viewJob>> left;
  {
    std::lock_guard lock(mu_);
    // Set in the same locked step that empties the list, so a later add sees the stop and returns
    // an ended job; nothing can slip in and wait forever.
    stopped_ = true;
    left.assign(waiting_.begin(), waiting_.end());
    waiting_.clear();
    jobs_.clear();
  }
  for (auto& j : left) j->finish("context canceled");
}

// An entry that is exactly 10 minutes old no longer blocks. Expired entries are left in place
// here; noteFailure and forgetFailure remove them.
bool viewQueue::failedRecently(const std::string& key) {
  std::lock_guard lock(failMu_);
  auto it = failed_.find(key);
  return it != failed_.end() && env.time->steadyMs() - it->second < kFailMemoryMs;
}

void viewQueue::noteFailure(const std::string& key) {
  std::lock_guard lock(failMu_);
  const int64_t now = env.time->steadyMs();
  failed_[key] = now;
  // Old entries block nothing any more; drop them as they pile up.
  if (failed_.size() > 1000) std::erase_if(failed_, [&](const auto& kv) { return now - kv.second >= kFailMemoryMs; });
}

void viewQueue::forgetFailure(const std::string& key) {
  std::lock_guard lock(failMu_);
  failed_.erase(key);
}

std::optional<double> viewQueue::cachedRate(const std::string& camera) {
  std::lock_guard lock(rateMu_);
  auto it = rates_.find(camera);
  // The pair holds the rate first and the steady time of its measurement second; an expired entry
  // stays until cacheRate overwrites it.
  if (it == rates_.end() || env.time->steadyMs() - it->second.second >= kRateTrustMs) return std::nullopt;
  return it->second.first;
}

void viewQueue::cacheRate(const std::string& camera, double rate) {
  std::lock_guard lock(rateMu_);
  rates_[camera] = {rate, env.time->steadyMs()};
}

// Asking claims the turn: the time is noted before the caller has pruned anything, so a second
// caller gets false and a prune that fails is not tried again for 6 hours. The first call in a
// process gives true.
bool viewQueue::pruneDue() {
  std::lock_guard lock(pruneMu_);
  const int64_t now = env.time->steadyMs();
  if (lastPrune_ && now - *lastPrune_ < kViewPruneEveryMs) return false;
  lastPrune_ = now;
  return true;
}

std::shared_ptr<viewJob> queueView(MediaServices& svc, const recSeg& seg, std::string_view quality, bool urgent) {
  return svc.peers.views().add(seg, quality, urgent);
}

bool viewQueueIdle(MediaServices& svc) { return svc.peers.views().idle(); }

// ---- Making one copy ----

Status makeView(MediaServices& svc, const Ctx& ctx, viewJob& job) {
  viewQueue& q = svc.peers.views();
  const recSeg& seg = job.seg;
  const std::string out = recViewPath(svc, seg.Camera, seg.Start, seg.ID, job.quality);
  if (out.empty()) return fail("recording deleted");  // no camera id that names a folder
  // Checked before the failure memory, so a copy that exists is accepted even if an earlier
  // attempt at the same key failed.
  if (regularFileSize(out) > 0) return {};
  if (q.failedRecently(job.key)) return fail("conversion failed a moment ago");
  if (struct stat st; ::stat(seg.Path.c_str(), &st) != 0) return fail("recording deleted");
  auto cam = PathPart::of(seg.Camera);
  const std::string day = dayFolder(localTime(seg.Start));
  {
    std::lock_guard lock(q.folderMu);
    // Marked before the folder is made and under the same lock that folder removal takes, so no
    // removal can fall between the two steps. The lock is not held during the encoding; from then
    // on the marker alone protects the folder.
    q.making = "views/" + seg.Camera + "/" + day;
    if (auto dir = svc.reg.media().makeDirs({"views", *cam, *PathPart::of(day)}, 0755); !dir) {
      q.making.clear();
      return fail(dir.error());
    }
  }
  // Clears the marker on every way out below, success or failure; a marker left behind would keep
  // dropViewsForSpace from ever freeing that day.
  struct Made {
    viewQueue& q;
    ~Made() {
      std::lock_guard lock(q.folderMu);
      q.making.clear();
    }
  } made{q};

  const auto began = Clock::now();
  Ctx limited = withTimeout(ctx, kViewLimit);
  const double fps = cameraFrameRate(svc, limited, seg.Camera, seg.Path);
  const ViewBox box = viewBox(job.quality);
  // The false forbids the software attempt: without a working hardware encoder the copy fails here
  // and does not load the processor.
  Status st = encodeSmoothCopy(svc, limited, {"-i", seg.Path}, box.width, box.height, false, fps, out, kViewPriority);
  if (!st) {
    // Tests the application's context, not the limited one, so a copy that ran into the 120
    // seconds does count as failed and is not tried again at once.
    if (!ctx.done()) q.noteFailure(job.key);  // a copy cut short by the shutdown did not fail
    logf("recording {} view: {}", seg.ID, st.error());
    return st;
  }
  q.forgetFailure(job.key);
  const int64_t tookMs = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
  if (job.urgent() || tookMs > kSlowViewMs) {
    logf("recording {} view ({}) ready in {:.1f}s", seg.ID, job.quality, static_cast<double>(tookMs) / 1000);
  }
  return {};
}

// ---- Made ahead of time ----

bool wantsViewAhead(MediaServices& svc, const recSeg& seg) {
  if (svc.reg.Settings()->Storage.ViewDays <= 0 || !hwEncoder(hwKind(svc))) return false;
  return hevcOrHuge(recSourceShape(svc, seg.Camera, seg.Stream));
}

void queueNewView(MediaServices& svc, const recSeg& seg) {
  if (wantsViewAhead(svc, seg)) queueView(svc, seg, "fast", false);
}

bool viewSpaceOK(MediaServices& svc) {
  // The extra point keeps copies from filling the disk right up to the floor: with MinFreePercent
  // at 5, ordinary copies need 6 percent free. A floor of 0 or less, or a disk whose size cannot
  // be read, holds nothing back.
  const double floor = svc.reg.Settings()->Storage.MinFreePercent;
  if (floor <= 0) return true;
  const DiskSpace d = svc.peers.views().env.disk(svc.reg.mediaPath());
  if (d.total == 0) return true;
  return static_cast<double>(d.free) / static_cast<double>(d.total) * 100 >= floor + 1;
}

void backfillViews(MediaServices& svc, const Ctx& ctx) {
  viewQueue& q = svc.peers.views();
  // The exchange lets one run through and sends the others home; the guard below resets the flag
  // on each return path after it.
  if (q.backfilling.exchange(true)) return;
  struct Clear {
    std::atomic<bool>& flag;
    ~Clear() { flag.store(false); }
  } clear{q.backfilling};

  auto copiesOn = [&] { return svc.reg.Settings()->Storage.ViewDays > 0; };
  // Nothing to wait for when no copies are made: a later switch to copies starts a new run.
  if (!copiesOn() || !hwEncoder(hwKind(svc))) return;
  sleepCtx(ctx, q.env.backfillDelay);
  // The settings and the hardware are asked again because both may have changed during the delay.
  if (ctx.done() || !copiesOn() || !hwEncoder(hwKind(svc))) return;

  const int64_t began = q.env.time->wallMs();
  const TimePoint t0 = q.env.time->steady();
  // Newest first, so the footage most likely to be watched gets its copy before older segments,
  // even if the run is cut short.
  auto rows = svc.db.query<int64_t, std::string, std::string, int64_t, int64_t, std::string>(
      "SELECT id,camera,stream,start,end,path FROM recordings WHERE start > ? ORDER BY start DESC", began - kDayMs);
  if (!rows) return;
  std::vector<recSeg> todo;
  for (auto& [id, camera, stream, start, end, path] : *rows) {
    recSeg seg{id, std::move(camera), std::move(stream), start, end, std::move(path)};
    if (wantsViewAhead(svc, seg)) todo.push_back(std::move(seg));
  }

  int made = 0;
  for (const recSeg& seg : todo) {
    // Looked up at its turn and not when the list was built, since a viewer or the queue may have
    // made the copy in the meantime.
    if (regularFileSize(recViewPath(svc, seg.Camera, seg.Start, seg.ID, "fast")) > 0) continue;
    // One job at a time, and only while no viewer's copy waits.
    while (!ctx.done() && !(q.idle() && !q.busy() && viewSpaceOK(svc))) sleepCtx(ctx, q.env.backfillStep);
    if (ctx.done() || !copiesOn()) break;
    auto job = q.add(seg, "fast", false);
    // Waiting for the end keeps at most one backfill job in the list. A failed or skipped copy is
    // left out of the count and the run goes on with the next segment.
    if (!job->wait(ctx)) break;
    if (job->err().empty()) ++made;
  }
  if (made > 0) {
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(q.env.time->steady() - t0).count();
    logf("playback copies: made {} for the last 24 hours in {}", made, durationText(took));
  }
}

// ---- Which copies are ready ----

Result<std::vector<ViewEntry>> listViewDir(MediaServices& svc, std::string_view below) {
  auto dir = svc.reg.media().openDir(below);
  if (!dir) return fail(dir.error());
  auto entries = listDir(dir->get(), below);
  if (!entries) return fail(entries.error());
  std::vector<ViewEntry> out;
  out.reserve(entries->size());
  for (DirEntry& e : *entries) {
    ViewEntry v{std::move(e.name), e.dir, e.file};
    struct stat st;
    // An entry that vanished between the listing and this call is left out and does not fail the
    // whole listing.
    if (::fstatat(dir->get(), v.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    v.size = st.st_size;
    v.mtimeMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    out.push_back(std::move(v));
  }
  return out;
}

viewReadyIn::viewReadyIn(MediaServices& svc, std::string cameraID) : svc_(svc), camera_(std::move(cameraID)) {
  auto cam = PathPart::of(camera_);
  struct stat st;
  // Asked once per object: a camera folder that first appears later is not noticed, which suits a
  // lookup that lives for one request.
  none_ = !cam || ::stat(svc_.reg.mediaPath({"views", *cam}).c_str(), &st) != 0 || !S_ISDIR(st.st_mode);
}

namespace {

// The ids of a copy day folder's fast copies with content (a missing folder has none). Only names of
// fast copies are looked at closer: the timeline reads a day of them per request.
std::unordered_set<int64_t> fastCopies(MediaServices& svc, const std::string& below) {
  std::unordered_set<int64_t> ids;
  auto dir = svc.reg.media().openDir(below);
  if (!dir) return ids;
  const int fd = ::openat(dir->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);  // readable, unlike O_PATH
  if (fd < 0) return ids;
  // On success the stream owns fd and closedir closes it; closing it by hand is right only when
  // fdopendir failed.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return ids;
  }
  constexpr std::string_view kFast = "-fast.mp4";
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.ends_with(kFast)) continue;
    const std::string_view digits = name.substr(0, name.size() - kFast.size());
    int64_t id = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // The whole stem must be a number that fits: "123-fast.mp4" gives 123, while "12a-fast.mp4", a
    // bare "-fast.mp4" and an overflowing number are passed over.
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
      ids.insert(id);
  }
  ::closedir(d);
  return ids;
}

}  // namespace

bool viewReadyIn::ready(int64_t segID, int64_t startMs) {
  if (none_) return false;
  if (!day_ || startMs < from_ || startMs >= to_) {
    std::tm t = localTime(startMs);
    const std::string day = dayFolder(t);
    auto it = days_.find(day);
    if (it == days_.end()) it = days_.emplace(day, fastCopies(svc_, "views/" + camera_ + "/" + day)).first;
    // The pointer stays valid when further days are added, because inserting into a std::map does
    // not move its existing nodes.
    day_ = &it->second;
    // The bounds of that local day, so the next questions about it skip the calendar.
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    // Lets mktime work out daylight saving for midnight itself. The end is the next calendar day's
    // midnight and not 24 hours later, so days of 23 or 25 hours get correct bounds; mktime also
    // carries a day past the month's end over into the next month.
    t.tm_isdst = -1;
    std::tm next = t;
    next.tm_mday += 1;
    from_ = static_cast<int64_t>(std::mktime(&t)) * 1000;
    to_ = static_cast<int64_t>(std::mktime(&next)) * 1000;
    if (startMs < from_ || startMs >= to_) from_ = to_ = startMs;  // a calendar oddity: ask again next time
  }
  return day_->contains(segID);
}

viewReadyIn viewReadyLookup(MediaServices& svc, std::string_view cameraID) {
  return viewReadyIn(svc, std::string(cameraID));
}

// ---- Space ----

std::vector<std::string> viewDayDirs(MediaServices& svc) {
  std::vector<std::pair<std::string, std::string>> days;  // day name, path
  const std::string root = svc.reg.mediaPath({"views"});
  if (auto cams = listViewDir(svc, "views")) {
    for (const ViewEntry& c : *cams) {
      if (!c.dir) continue;
      auto dayEntries = listViewDir(svc, "views/" + c.name);
      if (!dayEntries) continue;
      for (const ViewEntry& d : *dayEntries)
        if (d.dir) days.emplace_back(d.name, root + "/" + c.name + "/" + d.name);
    }
  }
  // Sorts by day name across all cameras, so the oldest day of every camera comes before any newer
  // one; folders of the same day keep the order in which they were listed.
  std::stable_sort(days.begin(), days.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(days.size());
  for (auto& d : days) out.push_back(std::move(d.second));
  return out;
}

int dropViewsForSpace(MediaServices& svc, double freePercent) {
  viewQueue& q = svc.peers.views();
  const std::string media = svc.reg.mediaPath();
  int dropped = 0;
  for (const std::string& dir : viewDayDirs(svc)) {
    // Read again before each folder, so deletion stops as soon as enough is free. An unreadable
    // disk size stops it too, as there would be no way to tell when to end.
    const DiskSpace d = q.env.disk(media);
    if (d.total == 0 || static_cast<double>(d.free) / static_cast<double>(d.total) * 100 >= freePercent) break;
    // Turns the absolute path into the form used by making: "/media/views/a/b" becomes
    // "views/a/b".
    const std::string below = dir.substr(media.size() + 1);
    // As the prune: never the folder a copy is being made in.
    std::lock_guard lock(q.folderMu);
    if (below == q.making) continue;
    bool ok = true;
    if (auto entries = listViewDir(svc, below)) {
      for (const ViewEntry& e : *entries) {
        if (!e.dir && !removeMedia(svc.streams, dir + "/" + e.name)) ok = false;
      }
    }
    // A day counts as dropped once its files and the folder itself are gone; when anything could
    // not be removed, the loop moves on to the next day.
    if (!ok || !removeMedia(svc.streams, dir, true)) continue;
    ++dropped;
    (void)removeMedia(svc.streams, dir.substr(0, dir.rfind('/')), true);  // the camera folder, once empty
  }
  if (dropped > 0) logf("storage: disk nearly full, deleted {} day(s) of playback copies first", dropped);
  return dropped;
}

int64_t viewBytesPerDay(MediaServices& svc, const Camera& cam) {
  // Cameras that do not record continuously report 0, since the estimate below assumes footage
  // around the clock.
  if (!cam.Enabled || cam.Record.Mode != "continuous" || !hwEncoder(hwKind(svc))) return 0;
  if (!hevcOrHuge(recSourceShape(cam, recordedStream(cam, cam.Record.Stream)))) return 0;
  int segSec = svc.reg.Settings()->Storage.SegmentSec;
  if (segSec <= 0) segSec = 60;

  if (PathPart::of(cam.ID)) {
    const std::string below = "views/" + cam.ID;
    if (auto days = listViewDir(svc, below)) {
      for (auto d = days->rbegin(); d != days->rend(); ++d) {  // newest day first
        if (!d->dir) continue;
        auto files = listViewDir(svc, below + "/" + d->name);
        if (!files) continue;
        int64_t bytes = 0, count = 0;
        for (const ViewEntry& f : *files) {
          if (f.file && f.size > 0 && f.name.ends_with("-fast.mp4")) bytes += f.size, ++count;
        }
        // Scales the average copy to a minute and then to 1440 minutes: copies averaging 5,000,000
        // bytes from 30-second segments give 10,000,000 a minute and 14.4 GB a day. A day with
        // fewer than 5 copies is too thin a sample, so an older one is tried.
        if (count >= 5) return static_cast<int64_t>(static_cast<double>(bytes) / static_cast<double>(count) * 60 / segSec * 1440);
      }
    }
  }
  return kDefaultViewBytesPerDay;
}

// An empty path gives 0, so the result of recViewPath can be passed in unchecked. Unlike
// listViewDir, this follows symbolic links.
int64_t regularFileSize(const std::string& path) {
  struct stat st;
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return st.st_size;
}

}  // namespace wv
