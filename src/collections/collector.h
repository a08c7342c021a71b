// The collector: the queue by which a finished event becomes a kept picture in every collection that
// wants it, and the one task that works through it.
//
// Others only hand in event ids (enqueueCollect, or collectEvent in collections.h). One loop task takes
// the jobs one at a time in order of arrival: it waits until the event has ended, finds the collections
// that want it, has one picture made for all of them and stores one item per collection. The loop is
// not started with the server: the first accepted job starts it, and it ends by itself once the queue
// is empty. A job that must wait (the event is still open, its recording isn't indexed yet) goes back
// to the end of the queue, due 30 seconds later, at most 8 times; the 9th try is the last.
//
// The queue lives in memory only: jobs queued before a restart are lost. The collector's mutex guards
// the queue, the started mark and the backfill counters, and is never held while a job runs: the
// picture is cut, the files written and the row inserted without it. storeCollectionItem may be called
// by others at the same time as the loop; the unique index on (collection, event_id) with an insert
// that ignores duplicates keeps one item per collection and event.
#pragma once

#include <cstddef>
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
#include "base/root.h"
#include "base/sync.h"
#include "collections/collection.h"
#include "collections/picture.h"

namespace date {
class time_zone;
}

namespace wv {

class DB;
class TimeSource;
struct Event;

// The counts of one collection's backfill, read and written under the collector's mutex.
struct backfillState {
  int64_t total = 0;  // events queued for it
  int64_t done = 0;   // of those, jobs finished (with or without a picture)
  int64_t added = 0;  // pictures added
  int64_t started = 0;  // Unix ms of the start
  int64_t days = 0;     // days looked back
  bool running = false;    // true while done is below total
  bool cancelled = false;  // the collection went: its remaining jobs are dropped (never sent)

  static constexpr auto jsonFields() {
    using R = backfillState;
    return json::fields(json::field("running", &R::running), json::field("total", &R::total),
                        json::field("done", &R::done), json::field("added", &R::added),
                        json::field("started", &R::started), json::field("days", &R::days));
  }
};

WV_JSON_EXTERN(backfillState);

// One queued picture job.
struct collectJob {
  int64_t event = 0;
  std::string only;     // a collection id: this collection alone; empty: every collection that wants it
  bool manual = false;  // asked for by the owner or a rule: the collection's rules and pause don't apply
  int tries = 0;        // how often it was put back for a retry; a backfill's jobs start at 8 (one try)
  TimePoint at{};       // not run before this (steady time); the clock's zero: at once
  std::shared_ptr<backfillState> bf;  // the backfill the job counts towards, if any
};

// One collection that wants the event, and the label the picture is kept under there.
struct collectTarget {
  Collection col;
  std::string label;
};

// What the collector uses of the rest of the system.
struct CollectorServices {
  DB* db = nullptr;            // none: nothing is collected
  TimeSource* time = nullptr;  // the machine's clocks when null
  std::function<Root()> media;  // the media folder, read at each use
  std::function<const date::time_zone*()> zone;  // the site's time zone (UTC when it gives null)
  // The event with that id, or why it cannot be had.
  std::function<Result<Event>(int64_t id)> getEvent;
  // Publishes a live message that concerns no camera to every open event stream.
  std::function<void(std::string type, json::Raw data)> send;
  // Makes the event's picture; errNoFootage() asks for a later try. With lastTry it stops waiting for
  // footage and falls back to the event's own pictures.
  std::function<Result<keptPicture>(const Ctx&, const Event&, bool fullWanted, bool lastTry)> bestPicture;
  // Starts the loop as a background task whose context ends at shutdown; false when no task can be
  // started now (the server isn't running yet, or is stopping): the jobs then wait for the next one.
  std::function<bool(std::function<void(const Ctx&)>)> start;
  // The loop's wait for a job to fall due: until `d` has passed, the signal wakes it or ctx ends.
  // Default: the signal's own wait.
  std::function<void(const Ctx&, WakeSignal&, Duration d)> wait;
};

class Collector {
 public:
  static constexpr std::size_t kMaxJobs = 5000;
  // A job put back this often has had its last try.
  static constexpr int kMaxRetries = 8;
  static constexpr Duration kRetryAfter = std::chrono::seconds(30);
  // The loop looks at the queue at least this often while jobs wait.
  static constexpr Duration kMaxWait = std::chrono::seconds(60);

  // A queue alone: no loop ever takes its jobs (stand-ins in tests of other areas).
  Collector() : Collector(CollectorServices{}) {}
  explicit Collector(CollectorServices s);
  virtual ~Collector() = default;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Queues a job and wakes the loop, starting it when none runs; false only when kMaxJobs jobs are
  // waiting. A job equal to one waiting (same event, collection and manual mark) counts as queued
  // without a second entry.
  virtual bool enqueueCollect(collectJob job);
  // How many jobs are waiting (a job being run is not among them).
  std::size_t queued();

  // The most events a backfill looks at, and the days it may look back (fewer than 1 mean 7).
  static constexpr int kBackfillMax = 3000;
  static constexpr int kBackfillMaxDays = 365;
  static constexpr int kBackfillDefaultDays = 7;

  // Fills the collection from the closed events of the last `days` days that it doesn't hold yet,
  // newest first: one job each, counted in the collection's backfill state, which replaces the last
  // one. While a backfill of the collection runs, its state is answered and nothing new starts. Errors:
  // "collection not found", or the event query's.
  Result<backfillState> startBackfill(std::string_view collection, int days);
  // A copy of the collection's latest backfill state; none when it has had none since the start.
  std::optional<backfillState> backfill(std::string_view collection);
  // The collection is gone: its backfill stops running and its jobs still waiting are dropped.
  void cancelBackfill(std::string_view collection);

  // Runs one job; true when it should be tried again later (the event is still open, or its footage
  // isn't indexed yet).
  bool runCollectJob(const Ctx& ctx, const collectJob& job);

  // The collections that want the event for this job, in the store's order (oldest save first), each
  // with the label the picture is kept under. A collection that already holds the event is never one.
  std::vector<collectTarget> collectTargets(const Event& ev, const collectJob& job);

  // Stores the picture as the collection's item for the event, with its thumbnail and, when the
  // collection keeps them, the full frame; announces the new item live. False when the collection
  // already holds the event or the files or the row could not be written (logged).
  bool storeCollectionItem(const Collection& c, std::string_view label, const Event& ev, const keptPicture& pic,
                           bool manual);

 protected:
  // The loop task: runs due jobs one at a time until the queue is empty or ctx ends.
  void collectLoop(const Ctx& ctx);
  // Whether the job's backfill was cancelled.
  bool cancelled(const collectJob& job);
  TimeSource& clock() const;

  CollectorServices s_;
  std::mutex mu_;
  std::deque<collectJob> jobs_;
  WakeSignal wake_;  // one pending wake-up for the loop
  bool started_ = false;  // the loop task runs
  std::map<std::string, std::shared_ptr<backfillState>, std::less<>> bf_;  // the latest backfill per collection
};

}  // namespace wv
