// Backfills on a real database with a held collector loop, verdicts on kept pictures, and the clean-up
// pass on a driven clock.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/root.h"
#include "base/tasks.h"
#include "collections/collections.h"
#include "collections/collector.h"
#include "collections/items.h"
#include "core/timeloc.h"
#include "events/event.h"
#include "fake_time.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

// Runs a Collector on a real database with a map of events, a fake picture maker and a driven
// clock, and checks backfills, verdicts and the clean-up pass. Starting a backfill queues jobs,
// but the loop that would work them off is kept in `held`, so a test can look at the queue and the
// state first. run() then hands the loop to the task group and waits for its end. The clean-up
// tests need no loop: they write item rows and files directly and pass the time in.
class BackfillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir("wv-backfill");
    ASSERT_FALSE(dir.empty());
    fs::create_directories(dir + "/data");
    fs::create_directories(dir + "/media");
    auto opened = OpenDB(dir + "/data");
    ASSERT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
    tasks = std::make_unique<TaskGroup>();
    coll = std::make_unique<Collector>(CollectorServices{
        .db = db.get(),
        .time = &clock,
        .media = [this] { return Root(dir + "/media"); },
        .zone = [] { return loadZone("UTC"); },
        .getEvent = [this](int64_t id) -> Result<Event> {
          // The loop calls the services from the task group while the test changes the same
          // members, so each service that touches them takes the lock.
          std::lock_guard lock(mu);
          auto it = events.find(id);
          if (it == events.end()) return fail("sql: no rows in result set");
          return it->second;
        },
        .bestPicture = [this](const Ctx&, const Event&, bool, bool) -> Result<keptPicture> {
          std::lock_guard lock(mu);
          ++pictures;
          // The cut is no picture, yet the backfill tests still count the item as added: storing
          // doesn't depend on the cut being decodable.
          return keptPicture{.cut = "not really a jpeg", .w = 30, .h = 20, .source = "recording"};
        },
        // The loop is held until run(): the queue shows what a start queued.
        .start = [this](std::function<void(const Ctx&)> loop) {
          std::lock_guard lock(mu);
          // There is room for one loop. A second start before run() would replace the first, so
          // the tests rely on the collector asking once while a loop is pending.
          held = std::move(loop);
          return true;
        },
    });
  }
  void TearDown() override {
    // The order matters: the tasks go first because a loop may still use the collector, and the
    // collector goes before the database it points to.
    tasks.reset();
    coll.reset();
    db.reset();
    fs::remove_all(dir);
  }

  // Empty labels or cameras put no limit on that side of the rules, and keepDays 0 keeps pictures
  // without an age limit.
  void putCollection(const std::string& id, std::vector<std::string> labels, std::vector<std::string> cameras = {},
                     bool paused = false, bool onlyReal = false, int keepDays = 0) {
    Collection c{.ID = id, .Name = "Album " + id, .KeepDays = keepDays, .Picture = "best", .Paused = paused,
                 .Created = 1};
    c.Rules.Labels = std::move(labels);
    c.Rules.Cameras = std::move(cameras);
    c.Rules.OnlyReal = onlyReal;
    ASSERT_TRUE(db->PutDoc("collection", id, c));
  }
  // An event that started ageMs before the clock's time, closed unless open, in the database and
  // readable through getEvent.
  void addEvent(int64_t id, int64_t ageMs, std::string label = "person", std::string camera = "front",
                bool open = false) {
    // Ages count back from the driven clock, so a test places an event exactly at a limit's near
    // or far side whatever the real date is.
    const int64_t start = clock.wallMs() - ageMs;
    // An End of 0 marks an open event. A closed one ends 5 seconds after its start, which for an
    // age of 0 lies ahead of the clock; it still counts as closed.
    Event ev{.ID = id, .Camera = camera, .Kind = "object", .Label = label, .Start = start,
             .End = open ? 0 : start + 5000};
    ASSERT_TRUE(db->exec("INSERT INTO events(id,camera,kind,label,start,end) VALUES(?,?,?,?,?,?)", id, camera,
                         std::string("object"), label, start, ev.End));
    std::lock_guard lock(mu);
    events[id] = ev;
  }
  // A kept picture row (no files unless the test writes them); its id.
  int64_t addItem(const std::string& col, int64_t event, int64_t ts, bool starred = false, std::string state = "",
                  int64_t removed = 0, bool manual = false) {
    // The day folder is fixed and doesn't follow ts. Tests that put pictures on disk must build
    // the same path, with the event's id and "person" as the file name.
    const std::string path = "collections/" + col + "/2026-05-28/" + std::to_string(event) + "-person.jpg";
    EXPECT_TRUE(db->exec(
        "INSERT INTO collection_items(collection,event_id,camera,label,ts,path,starred,state,removed,manual,created) "
        "VALUES(?,?,'front','person',?,?,?,?,?,?,1)",
        col, event, ts, path, int64_t{starred ? 1 : 0}, state, removed, int64_t{manual ? 1 : 0}));
    auto id = db->queryOne<int64_t>("SELECT id FROM collection_items WHERE collection=? AND event_id=?", col, event);
    // The query yields a result around an optional, hence the two dereferences. 0 stands for a
    // failed query or no row; the id is looked up by collection and event, so a test uses each
    // such pair once.
    return id && *id ? **id : 0;
  }
  struct Row {
    std::string state;
    int64_t removed = -1;
    // Lets a test compare state and removal time in one go, so a change to either shows.
    bool operator==(const Row&) const = default;
  };
  // The item's state and removal time; state "gone" when the row is no more.
  Row row(int64_t id) {
    auto r = db->queryOne<std::string, int64_t>("SELECT state,removed FROM collection_items WHERE id=?", id);
    // A query that fails reads as "gone" as well. The -1 keeps such an answer apart from a visible
    // item, whose removal time is 0.
    if (!r || !*r) return {"gone", -1};
    return {std::get<0>(**r), std::get<1>(**r)};
  }
  // Lets the held loop run its jobs, and waits until it ended.
  void run() {
    std::function<void(const Ctx&)> loop;
    {
      // The loop is taken out under the lock but spawned after it is released, because the
      // services it calls need the same lock.
      std::lock_guard lock(mu);
      loop = std::move(held);
      // A moved-from std::function may still hold something, so it is cleared by hand; a second
      // run() then finds nothing to spawn.
      held = nullptr;
    }
    if (loop) {
      ASSERT_TRUE(tasks->spawn(std::move(loop)));
    }
    // Once no task is running, the test may read the counters without the lock. With no loop held,
    // this passes at once.
    ASSERT_TRUE(eventually([&] { return tasks->running() == 0; })) << "the loop did not end";
  }
  Root media() const { return Root(dir + "/media"); }

  std::string dir;
  std::unique_ptr<DB> db;
  FakeTime clock;
  std::unique_ptr<TaskGroup> tasks;
  std::unique_ptr<Collector> coll;
  std::mutex mu;
  std::map<int64_t, Event> events;
  int pictures = 0;
  std::function<void(const Ctx&)> held;
};

// ---- Backfill ----

TEST_F(BackfillTest, DaysAreClampedToOneYearAndZeroMeansAWeek) {
  // Events 12 hours, 6.5, 8, 364 and 366 days old.
  const std::vector<int64_t> ages = {kDayMs / 2, 6 * kDayMs + kDayMs / 2, 8 * kDayMs, 364 * kDayMs, 366 * kDayMs};
  for (std::size_t i = 0; i < ages.size(); ++i) addEvent(static_cast<int64_t>(i) + 1, ages[i]);
  struct Case {
    int days;
    int64_t wantDays, wantTotal;
  };
  // Days asked for, days used, events counted. 0 and -5 become 7 and take the events of 12 hours
  // and 6.5 days; 10 adds the one of 8 days; 400 becomes 365, which takes the one of 364 days but
  // not that of 366.
  const Case cases[] = {{0, 7, 2}, {-5, 7, 2}, {1, 1, 1}, {10, 10, 3}, {400, 365, 4}, {365, 365, 4}};
  // Numbers the collections in hex, so the ids run from c0000000001 to c0000000006 and keep the
  // eleven characters used elsewhere.
  int n = 0;
  for (const Case& c : cases) {
    // A collection of its own per case, so no earlier backfill is running there.
    const std::string id = fmt::format("c00000000{:02x}", ++n);
    putCollection(id, {});
    auto st = coll->startBackfill(id, c.days);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(st->days, c.wantDays) << "days " << c.days;
    EXPECT_EQ(st->total, c.wantTotal) << "days " << c.days;
    EXPECT_TRUE(st->running);
    // The start time comes from the driven clock, so it can be compared exactly.
    EXPECT_EQ(st->started, clock.wallMs());
  }
  auto missing = coll->startBackfill("c0000000fff", 7);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "collection not found");
}

TEST_F(BackfillTest, ASecondStartAnswersTheRunningOneAndTheCountsFollowTheJobs) {
  const std::string col = "c0000000001";
  putCollection(col, {"person"});
  addEvent(1, kDayMs);
  addEvent(2, 2 * kDayMs);
  auto first = coll->startBackfill(col, 7);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->total, 2);
  EXPECT_EQ(coll->queued(), 2u);

  // This event lies within the 30 days asked for next, so a second start that searched again would
  // show a larger total.
  addEvent(3, 3 * kDayMs);
  // Without this step a restarted backfill would carry the same start time as the first and the
  // comparison below would prove nothing.
  clock.advance(1000);
  auto second = coll->startBackfill(col, 30);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->total, 2) << "the first one's state";
  EXPECT_EQ(second->started, first->started);
  EXPECT_EQ(second->days, 7);
  EXPECT_EQ(coll->queued(), 2u) << "nothing new queued";

  run();
  auto now = coll->backfill(col);
  ASSERT_TRUE(now);
  EXPECT_FALSE(now->running);
  EXPECT_EQ(now->done, 2);
  EXPECT_EQ(now->added, 2);
  // One picture per job: the second start added no work for either event.
  EXPECT_EQ(pictures, 2);

  // Finished: the next start replaces it and counts only the event not yet held.
  auto third = coll->startBackfill(col, 7);
  ASSERT_TRUE(third);
  // All three events lie within the 7 days, but 1 and 2 have items now, so event 3 alone is left.
  EXPECT_EQ(third->total, 1);
  EXPECT_EQ(third->done, 0);
  EXPECT_TRUE(third->running);
}

TEST_F(BackfillTest, OnlyUnheldClosedEventsTheRulesWantCountEvenWhenPaused) {
  const std::string col = "c0000000001";
  // Event 2 is the one that passes all the conditions; each of the others fails exactly one of
  // them.
  putCollection(col, {"person"}, {"front"}, /*paused=*/true);
  addEvent(1, kDayMs);                             // held, hidden
  addEvent(2, kDayMs);                             // wanted
  addEvent(3, kDayMs, "person", "back");           // another camera
  addEvent(4, kDayMs, "car");                      // another label
  addEvent(5, kDayMs, "person", "front", true);    // still open
  // A hidden item still counts as held. Otherwise a backfill would bring back a picture that had
  // been taken out.
  addItem(col, 1, clock.wallMs() - kDayMs, false, "removed", clock.wallMs());
  auto st = coll->startBackfill(col, 7);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->total, 1);
  run();
  auto now = coll->backfill(col);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->added, 1) << "a paused collection takes part in its backfill";
  EXPECT_FALSE(now->running);
  // The query's optional is tested, not its value: it is set when event 2 has a row.
  EXPECT_TRUE(*db->queryOne<int64_t>("SELECT 1 FROM collection_items WHERE collection=? AND event_id=2", col));
}

TEST_F(BackfillTest, NothingMatchingAndAFullQueueBothEndAtTotalZero) {
  const std::string none = "c0000000001", full = "c0000000002";
  putCollection(none, {"dog"});
  putCollection(full, {});
  addEvent(1, kDayMs);
  addEvent(2, kDayMs);

  auto st = coll->startBackfill(none, 7);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->total, 0);
  EXPECT_FALSE(st->running);
  ASSERT_TRUE(coll->backfill(none)) << "stored all the same";

  // The queue takes these ids although no such events exist, since an event is looked up when its
  // job runs, and the loop is held here.
  for (int64_t id = 100; id < 100 + static_cast<int64_t>(Collector::kMaxJobs); ++id)
    ASSERT_TRUE(coll->enqueueCollect({.event = id}));
  st = coll->startBackfill(full, 7);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->total, 0);
  // With no job queued, nothing would ever count the backfill up to its total. Left running, it
  // would be handed back to later starts in place of a new one.
  EXPECT_FALSE(st->running);
  EXPECT_EQ(coll->backfill(full)->total, 0);
}

TEST_F(BackfillTest, DeletingTheCollectionCancelsItsBackfill) {
  const std::string col = "c0000000001";
  putCollection(col, {});
  addEvent(1, kDayMs);
  addEvent(2, kDayMs);
  ASSERT_TRUE(coll->startBackfill(col, 7));
  // The collector is passed along so that the deletion also ends the backfill; the state reads as
  // not running before the loop has touched the queued jobs.
  ASSERT_TRUE(DeleteCollection(*db, media(), col, coll.get()));
  auto st = coll->backfill(col);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->running);
  run();
  // The two jobs were still in the queue when the loop started. They pass through it without a
  // picture being made, yet move the done count to 2.
  EXPECT_EQ(pictures, 0) << "its jobs are dropped";
  EXPECT_EQ(coll->backfill(col)->done, 2) << "and still count as done";
  EXPECT_EQ(coll->backfill(col)->added, 0);
}

// ---- Verdicts ----

TEST_F(BackfillTest, VerdictsHideAndRestoreOnlyWhatTheRulesAllow) {
  const int64_t now = clock.wallMs();
  const std::string real1 = "c0000000001", real2 = "c0000000002", real3 = "c0000000003", real4 = "c0000000004",
                    any = "c0000000005";
  // The items all belong to event 7, so each case gets a collection of its own: addItem finds its
  // row by collection and event.
  for (const auto& c : {real1, real2, real3, real4}) putCollection(c, {}, {}, false, /*onlyReal=*/true);
  putCollection(any, {});
  struct Case {
    const char* what;
    int64_t item;
    bool hiddenByFalse;   // state "removed" after the false verdict
    std::string afterReal;  // state after the real one
  };
  const Case cases[] = {
      {"visible, only real", addItem(real1, 7, now), true, ""},
      {"starred", addItem(real2, 7, now, /*starred=*/true), false, ""},
      {"added by hand", addItem(real3, 7, now, false, "", 0, /*manual=*/true), false, ""},
      {"taken out by AI", addItem(real4, 7, now, false, "ai", 5), false, "ai"},
      {"collection keeps junk", addItem(any, 7, now), false, ""},
  };
  // Taken before the first verdict, so that rows which must stay as they are can be compared
  // whole. The AI removal, for instance, must keep both its state and its time of 5.
  const std::map<int64_t, Row> before = [&] {
    std::map<int64_t, Row> m;
    for (const Case& c : cases) m[c.item] = row(c.item);
    return m;
  }();
  // A false verdict hides an item just where the collection wants real events only, and even there
  // spares what is starred, added by hand or already taken out by AI.
  collectionsVerdict(*db, coll.get(), 7, false, now);
  for (const Case& c : cases) {
    const Row r = row(c.item);
    if (c.hiddenByFalse) {
      EXPECT_EQ(r.state, "removed") << c.what;
      EXPECT_EQ(r.removed, now) << c.what;
    } else {
      EXPECT_EQ(r, before.at(c.item)) << c.what << ": untouched";
    }
  }
  EXPECT_EQ(coll->queued(), 0u);

  // The event is added this late because the false verdict needs nothing but the items; the real
  // one also queues a job for the event.
  addEvent(7, 0);
  collectionsVerdict(*db, coll.get(), 7, true, now);
  for (const Case& c : cases) EXPECT_EQ(row(c.item).state, c.afterReal) << c.what;
  // Restoring clears the removal time along with the state, so the clean-up no longer sees a
  // hidden item.
  EXPECT_EQ(row(cases[0].item).removed, 0);
  EXPECT_EQ(row(cases[3].item).removed, 5) << "an AI removal keeps its time";
  EXPECT_EQ(coll->queued(), 1u) << "offered to every collection again";
}

// ---- Clean-up ----

TEST_F(BackfillTest, CleanUpDeletesWhatIsDueOnTheGivenClock) {
  const int64_t now = clock.wallMs();
  // The third collection gets no document, which is what makes its items orphans.
  const std::string keep30 = "c0000000001", forever = "c0000000002", gone = "c00000000ff";
  putCollection(keep30, {}, {}, false, false, 30);
  putCollection(forever, {});
  struct Case {
    const char* what;
    int64_t item;
    bool deleted;
  };
  // Two limits are at work: the time since hiding, which lies between 6 and 8 days, and the
  // collection's own KeepDays against the picture's time. A star protects from both. Being added
  // by hand doesn't protect from KeepDays, and an AI removal isn't deleted for its age as a hidden
  // one is.
  const Case cases[] = {
      {"hidden 8 days ago", addItem(forever, 1, now, false, "removed", now - 8 * kDayMs), true},
      {"hidden 8 days ago, starred", addItem(forever, 2, now, true, "removed", now - 8 * kDayMs), false},
      {"hidden 6 days ago", addItem(forever, 3, now, false, "removed", now - 6 * kDayMs), false},
      {"taken out by AI 8 days ago", addItem(forever, 4, now, false, "ai", now - 8 * kDayMs), false},
      {"very old, kept for ever", addItem(forever, 5, now - 900 * kDayMs), false},
      {"31 days old, keep 30", addItem(keep30, 6, now - 31 * kDayMs), true},
      {"31 days old, keep 30, starred", addItem(keep30, 7, now - 31 * kDayMs, true), false},
      {"31 days old, keep 30, manual and hidden", addItem(keep30, 8, now - 31 * kDayMs, false, "removed", now, true),
       true},
      {"29 days old, keep 30", addItem(keep30, 9, now - 29 * kDayMs), false},
      {"of a collection that is gone", addItem(gone, 10, now), true},
  };
  // One deleted item's picture and one kept item's picture on disk.
  const std::string delPic = dir + "/media/collections/" + keep30 + "/2026-05-28/6-person.jpg";
  // The names follow the paths addItem writes: event 6 is the one 31 days old, event 9 the one 29
  // days old.
  const std::string keptPic = dir + "/media/collections/" + keep30 + "/2026-05-28/9-person.jpg";
  fs::create_directories(fs::path(delPic).parent_path());
  std::ofstream(delPic) << "x";
  std::ofstream(keptPic) << "x";

  // Temporary files: one two hours old, one half an hour old, and a folder two hours old.
  const std::string tmp = dir + "/media/collections/.tmp";
  fs::create_directories(tmp + "/sub");
  std::ofstream(tmp + "/old.part") << "x";
  std::ofstream(tmp + "/new.part") << "x";
  // New files carry the machine's real time, which has nothing to do with the driven clock, so
  // their ages are set explicitly. utimensat wants seconds, hence the division; access and
  // modification time get the same value.
  auto setAge = [&](const std::string& path, int64_t ageMs) {
    const int64_t t = now - ageMs;
    const timespec ts[2] = {{static_cast<time_t>(t / 1000), 0}, {static_cast<time_t>(t / 1000), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0) << path;
  };
  setAge(tmp + "/old.part", 2 * kHourMs);
  setAge(tmp + "/new.part", kHourMs / 2);
  setAge(tmp + "/sub", 2 * kHourMs);

  cleanCollections(*db, media(), now);
  for (const Case& c : cases) EXPECT_EQ(row(c.item).state == "gone", c.deleted) << c.what;
  EXPECT_FALSE(fs::exists(delPic));
  EXPECT_TRUE(fs::exists(keptPic));
  EXPECT_FALSE(fs::exists(tmp + "/old.part"));
  EXPECT_TRUE(fs::exists(tmp + "/new.part"));
  // Its age alone would make it due, but the pass removes old files there and leaves folders.
  EXPECT_TRUE(fs::is_directory(tmp + "/sub"));

  // The same pictures a day later: the one hidden 6 days ago is due now; no temporary folder is no fault.
  fs::remove_all(tmp);
  // The item hidden 6 days ago is now 7 days and 1 ms old, just past the limit.
  cleanCollections(*db, media(), now + kDayMs + 1);
  EXPECT_EQ(row(cases[2].item).state, "gone");
  // Hidden for 9 days by now, but its star still protects it.
  EXPECT_EQ(row(cases[1].item).state, "removed");
}

TEST_F(BackfillTest, CleanUpKeepsAPictureShownAgainWhileThePassRuns) {
  const int64_t now = clock.wallMs();
  const std::string col = "c0000000002";
  putCollection(col, {});
  // Both items are due when the pass begins, so a list of due ids made at the start would hold the
  // two of them.
  const int64_t a = addItem(col, 1, now, false, "removed", now - 8 * kDayMs);
  const int64_t b = addItem(col, 2, now, false, "removed", now - 8 * kDayMs);
  for (int e : {1, 2}) {
    const std::string pic = dir + "/media/collections/" + col + "/2026-05-28/" + std::to_string(e) + "-person.jpg";
    fs::create_directories(fs::path(pic).parent_path());
    std::ofstream(pic) << "x";
  }
  // Whichever the pass deletes first, the owner calls the other's event real at that moment.
  // (A trigger's text takes no bound values: the two ids are written into it.)
  ASSERT_TRUE(db->exec("CREATE TRIGGER shown_again AFTER DELETE ON collection_items BEGIN "
                       "UPDATE collection_items SET state='', removed=0 WHERE id=(CASE OLD.id WHEN " +
                       std::to_string(a) + " THEN " + std::to_string(b) + " ELSE " + std::to_string(a) +
                       " END); END"));
  // Say a is deleted first: the trigger sets b to visible with removal time 0 in the same
  // statement. The pass must test b's state again when it comes to delete it; going by what it
  // read earlier, it would drop a picture that was just restored.
  cleanCollections(*db, media(), now);
  const bool aGone = row(a).state == "gone", bGone = row(b).state == "gone";
  ASSERT_NE(aGone, bGone) << "exactly one was deleted";
  const int64_t kept = aGone ? b : a;
  EXPECT_EQ(row(kept), (Row{"", 0}));
  const std::string keptPic =
      dir + "/media/collections/" + col + "/2026-05-28/" + (aGone ? "2" : "1") + "-person.jpg";
  // The row and its file must survive together: a file removed ahead of the row's own check would
  // leave an item without a picture.
  EXPECT_TRUE(fs::exists(keptPic));
}

TEST_F(BackfillTest, CleanUpTakesAtMost2000ItemsAStep) {
  const int64_t now = clock.wallMs();
  // 2001 rows is one more than a step takes. Their collection has no document, so they are all
  // due, and none has a file on disk: a missing picture doesn't keep its row alive.
  ASSERT_TRUE(db->exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<2001) "
      "INSERT INTO collection_items(collection,event_id,camera,ts,path,created) "
      "SELECT 'c00000000ff', i, 'front', ?, 'collections/c00000000ff/2026-05-28/' || i || '-person.jpg', 1 FROM n",
      now));
  // COUNT(*) always yields a row, so the inner optional is set whenever the query succeeds.
  auto count = [&] { return **db->queryOne<int64_t>("SELECT COUNT(*) FROM collection_items"); };
  cleanCollections(*db, media(), now);
  // One call does one step: 2000 of the 2001 rows go and the last waits for the next call.
  EXPECT_EQ(count(), 1);
  cleanCollections(*db, media(), now);
  EXPECT_EQ(count(), 0);
}

}  // namespace
}  // namespace wv
