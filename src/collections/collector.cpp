/*
 * Carries an event from the queue to a row and files in each collection that wants it.
 * enqueueCollect adds to jobs_ and starts collectLoop, which hands the first due job to
 * runCollectJob. That asks collectTargets who wants the event, gets one picture and calls
 * storeCollectionItem for each target; a true from it asks the loop for another try. mu_ is not
 * recursive, so cancelled, queued and enqueueCollect must not be called with it held.
 */
#include "collections/collector.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "collections/items.h"
#include "collections/model.h"
#include "collections/thumb.h"
#include "core/camera_id.h"
#include "core/timeloc.h"
#include "events/event.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr mode_t kItemFolderMode = 0755;
constexpr mode_t kItemFileMode = 0644;

// The folder collections/<collection>/<day> of one item's files below the media folder. The parts view
// the caller's strings.
struct ItemFolder {
  Root media;
  PathPart col, day;

  Status write(std::string_view name, std::string_view bytes) const {
    auto file = PathPart::of(name);
    if (!file) return fail(std::move(file.error()));
    return media.writeFile({"collections", col, day, *file}, bytes, true, kItemFileMode);
  }

  // Removes the named files of this folder; a missing one is no failure. The folders stay: another
  // writer may be about to put a file there.
  void remove(const std::vector<std::string>& names) const {
    auto dir = media.openDir({"collections", col, day});
    if (!dir) return;
    for (const std::string& n : names) {
      if (::unlinkat(dir->get(), n.c_str(), 0) != 0 && errno != ENOENT) {
        const std::string shown = fmt::format("{}/collections/{}/{}/{}", media.dir(), col.view(), day.view(), n);
        logf("collections: {}", pathError("remove", shown, errno));
      }
    }
  }
};

// The folder of the collection's items of that day, made when missing.
Result<ItemFolder> itemFolder(const Root& media, std::string_view collection, std::string_view day) {
  // Only "visits" or "c" and 10 hexadecimal digits pass, so no item can land in ".tmp", where
  // cleanCollections deletes files by age.
  if (!collectionIDOK(collection)) return fail("collection \"{}\" has no folder of its own", collection);
  auto col = PathPart::of(collection);
  if (!col) return fail(std::move(col.error()));
  auto d = PathPart::of(day);
  if (!d) return fail(std::move(d.error()));
  if (auto dir = media.makeDirs({"collections", *col, *d}, kItemFolderMode); !dir) return fail(std::move(dir.error()));
  return ItemFolder{media, *col, *d};
}

// The labels teaching gave the event, junk left out; none when the samples can't be read.
std::vector<std::string> taughtLabels(DB& db, int64_t eventID) {
  auto rows = db.query<std::string>(
      "SELECT DISTINCT label FROM samples WHERE event_id=? AND label<>'false alarm' AND substr(label,1,5)<>'junk:'",
      eventID);
  if (!rows) return {};
  return std::move(*rows);
}

}  // namespace

Collector::Collector(CollectorServices s) : s_(std::move(s)) {}

TimeSource& Collector::clock() const { return s_.time ? *s_.time : systemTime(); }

bool Collector::enqueueCollect(collectJob job) {
  bool start = false;
  {
    std::lock_guard lock(mu_);
    if (jobs_.size() >= kMaxJobs) return false;
    // A job being run has left jobs_, so an equal one is taken in meanwhile; collectTargets later
    // skips a collection that already has the item.
    const bool waiting = std::any_of(jobs_.begin(), jobs_.end(), [&](const collectJob& j) {
      return j.event == job.event && j.only == job.only && j.manual == job.manual;
    });
    if (waiting) return true;
    jobs_.push_back(std::move(job));
    // The mark is set under the lock, so two callers can't both start a loop; the task is started
    // after the lock is released, so it can take mu_ at once.
    if (!started_ && s_.start) start = started_ = true;
  }
  if (start && !s_.start([this](const Ctx& ctx) { collectLoop(ctx); })) {
    // No task can run now: the jobs wait, and the next accepted one tries again.
    std::lock_guard lock(mu_);
    started_ = false;
  }
  wake_.notify();
  return true;
}

std::size_t Collector::queued() {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

bool Collector::cancelled(const collectJob& job) {
  if (!job.bf) return false;
  std::lock_guard lock(mu_);
  return job.bf->cancelled;
}

void Collector::collectLoop(const Ctx& ctx) {
  for (;;) {
    std::optional<collectJob> job;
    Duration wait = kMaxWait;
    {
      std::lock_guard lock(mu_);
      // started_ is cleared on every way out, so the next accepted job starts a loop again.
      if (jobs_.empty() || ctx.done()) {
        // The empty test and this mark share one lock: a job added just afterwards finds the mark
        // cleared and starts a new loop instead of relying on one that is ending.
        started_ = false;
        return;
      }
      const TimePoint now = clock().steady();
      // Takes the first job that is due, not simply the front one, so a waiting retry holds up
      // nothing behind it. With none due, wait becomes the shortest: jobs due in 25 and 10 seconds
      // give min(60, 25, 10) = 10.
      for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
        if (it->at <= now) {
          job = std::move(*it);
          jobs_.erase(it);
          break;
        }
        wait = std::min(wait, it->at - now);
      }
    }
    if (!job) {
      if (s_.wait) {
        s_.wait(ctx, wake_, wait);
      } else {
        (void)wake_.waitFor(ctx, wait);
      }
      continue;
    }

    const bool retry = runCollectJob(ctx, *job);
    std::lock_guard lock(mu_);
    // A job queued with tries 0 may go back after the runs with 0 to 7; the run with 8 is its
    // last. The flag is read directly because cancelled() would lock mu_ a second time.
    if (retry && job->tries < kMaxRetries && !(job->bf && job->bf->cancelled)) {
      ++job->tries;
      job->at = clock().steady() + kRetryAfter;
      jobs_.push_back(std::move(*job));
      continue;
    }
    // Reached only by a job that won't come back, so one that was retried still counts once.
    if (job->bf) {
      ++job->bf->done;
      if (job->bf->done >= job->bf->total) job->bf->running = false;
    }
  }
}

bool Collector::runCollectJob(const Ctx& ctx, const collectJob& job) {
  if (!s_.db || !s_.getEvent || !s_.bestPicture) return false;
  if (cancelled(job)) return false;
  auto ev = s_.getEvent(job.event);
  if (!ev) return false;
  if (ev->End <= 0) return true;  // still open: its picture comes once it has closed
  const std::vector<collectTarget> targets = collectTargets(*ev, job);
  if (targets.empty()) return false;
  const bool full = std::any_of(targets.begin(), targets.end(), [](const collectTarget& t) { return t.col.SaveFull; });
  // One picture for every target, cut once.
  auto pic = s_.bestPicture(ctx, *ev, full, job.tries >= kMaxRetries);
  if (!pic) {
    // On the last try this true changes nothing: the loop finds tries at 8 and lets the job go.
    if (pic.error().is(Errc::noFootage)) return true;
    if (!ctx.done()) logf("collections: event {}: {}", ev->ID, pic.error());
    return false;
  }
  for (const collectTarget& t : targets) {
    if (storeCollectionItem(t.col, t.label, *ev, *pic, job.manual) && job.bf) {
      std::lock_guard lock(mu_);
      ++job.bf->added;
    }
  }
  return false;
}

std::vector<collectTarget> Collector::collectTargets(const Event& ev, const collectJob& job) {
  std::vector<collectTarget> out;
  if (!s_.db) return out;
  DB& db = *s_.db;
  const std::vector<std::string> taught = taughtLabels(db, ev.ID);
  for (Collection& c : Collections(db)) {
    if (!job.only.empty() && c.ID != job.only) continue;
    // A pause stops automatic collection; the owner's and a backfill's asking still count.
    if (c.Paused && !job.manual && !job.bf) continue;
    CollectionHit hit = collectionMatch(c, ev, taught);
    std::string label;
    if (job.manual) {
      // A manual job needs no match, only a label: the matched one if there is one, else the
      // event's own, else "event".
      label = hit.matched && !hit.label.empty() ? std::move(hit.label) : !ev.Label.empty() ? ev.Label : "event";
    } else if (hit.matched) {
      label = std::move(hit.label);
    } else {
      continue;
    }
    if (hasCollectionItem(db, c.ID, ev.ID)) continue;
    out.push_back({std::move(c), std::move(label)});
  }
  return out;
}

bool Collector::storeCollectionItem(const Collection& c, std::string_view label, const Event& ev,
                                    const keptPicture& pic, bool manual) {
  if (!s_.db || !s_.media) return false;
  DB& db = *s_.db;
  // Asked again because another writer may have stored the event while the picture was cut; the
  // unique index settles what slips in before the insert.
  if (hasCollectionItem(db, c.ID, ev.ID)) return false;

  // The day is that of the event's start in the site's zone, so a backfilled event goes to its own
  // day's folder.
  const std::string day = localTime(s_.zone ? s_.zone() : nullptr, ev.Start).date();
  // Event 42 with the slug "car" gives 42-car.jpg, 42-car-thumb.jpg and 42-car-full.jpg. The row
  // holds no thumbnail path: thumbRel derives it from the picture's, so both must keep the same
  // form.
  const std::string base = fmt::format("{}-{}", ev.ID, slugify(label.empty() ? std::string_view("event") : label));
  const std::string folderRel = fmt::format("collections/{}/{}/", c.ID, day);
  auto folder = itemFolder(s_.media(), c.ID, day);
  if (!folder) {
    logf("collections: {}", folder.error());
    return false;
  }
  std::vector<std::string> written;
  const std::string picName = base + ".jpg";
  // The picture is written before the row, so a row is never inserted for a cut that failed to
  // write.
  if (auto st = folder->write(picName, pic.cut); !st) {
    logf("collections: {}", st.error());
    return false;
  }
  written.push_back(picName);
  int64_t size = static_cast<int64_t>(pic.cut.size());

  // An item can do without its thumbnail. size grows only by what was written: a cut of 50,000
  // bytes and a thumbnail of 4,000 give 54,000, or 50,000 if the thumbnail fails.
  if (const std::string thumb = makeThumb(pic.cut); !thumb.empty()) {
    const std::string name = base + "-thumb.jpg";
    if (folder->write(name, thumb)) {
      written.push_back(name);
      size += static_cast<int64_t>(thumb.size());
    }
  }
  std::string fullRel;
  // fullRel stays empty when the frame isn't wanted, is empty or can't be written; scanItem
  // derives HasFull from that.
  if (c.SaveFull && !pic.full.empty()) {
    const std::string name = base + "-full.jpg";
    if (folder->write(name, pic.full)) {
      written.push_back(name);
      fullRel = folderRel + name;
      size += static_cast<int64_t>(pic.full.size());
    }
  }

  const std::string rel = folderRel + picName;
  // A duplicate is no error here: the insert succeeds with 0 rows. The empty state is the one
  // ListCollectionItems selects.
  auto inserted = db.execResult(
      "INSERT INTO collection_items(collection,event_id,camera,label,sublabel,ts,path,full_path,w,h,size,note,tags,"
      "starred,state,manual,source,created) VALUES(?,?,?,?,?,?,?,?,?,?,?,'','',0,'',?,?,?) "
      "ON CONFLICT(collection,event_id) DO NOTHING",
      c.ID, ev.ID, ev.Camera, std::string(label), ev.SubLabel, ev.Start, rel, fullRel, int64_t{pic.w}, int64_t{pic.h},
      size, int64_t{manual ? 1 : 0}, pic.source, clock().wallMs());
  if (!inserted || inserted->rowsAffected == 0) {
    if (!inserted) logf("collections: {}", inserted.error());
    // The files just written belong to no item, unless one stored meanwhile for the same event (by
    // another writer) has the same names. When that can't be read, they are left alone.
    auto held = db.queryOne<std::string>("SELECT path FROM collection_items WHERE collection=? AND event_id=?", c.ID,
                                         ev.ID);
    // A query that ran but found no row passes too, so a failed insert takes its files back.
    if (held && !(*held && **held == rel)) folder->remove(written);
    return false;
  }

  std::string data;
  json::Writer w(data);
  w.beginObject();
  w.key("collection");
  w.value(c.ID);
  w.key("event");
  w.value(static_cast<long long>(ev.ID));
  w.endObject();
  if (s_.send) s_.send("collection", json::Raw{std::move(data)});
  return true;
}

}  // namespace wv
