// The collector on a real database and media folder, with a stand-in picture maker and a driven clock:
// the queue and its folding, the tries of an open event or of footage not yet indexed, the loop's
// start, wake-up and end, the targets a job finds, the files and rows of a stored item, and thumbnails.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/root.h"
#include "base/tasks.h"
#include "collections/collections.h"
#include "collections/collector.h"
#include "collections/items.h"
#include "collections/thumb.h"
#include "core/timeloc.h"
#include "events/event.h"
#include "fake_time.h"
#include "media/picture.h"
#include "media/snapshot.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

// Drives the Collector from a queued job to the stored item and checks each stage: folding,
// retries, targets, files, rows and thumbnails. A job enters through enqueueCollect, the `start`
// service runs or holds the loop, and the loop reads the event, asks for a picture and stores it.
// The services record the calls they get, so tests can tell how often and at which clock time
// things happened. Waiting moves the driven clock, which makes minutes of retries pass at once.
// Tests call drain() before reading results, as the loop runs in a task group.
const std::string kColA = "c0000000001", kColB = "c0000000002";

// A JPEG of w × h: the left half red, the right half blue (grey: dark and light).
std::string halvesJPEG(int w, int h, bool grey = false) {
  const int bpp = grey ? 1 : 3;
  std::vector<uint8_t> pix(static_cast<std::size_t>(w) * h * bpp);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      // The cast comes before the multiplication so that the index is worked out in size_t rather
      // than int.
      uint8_t* p = &pix[(static_cast<std::size_t>(y) * w + x) * bpp];
      const bool left = x < w / 2;
      if (grey) {
        p[0] = left ? 40 : 220;
      } else {
        p[0] = left ? 230 : 20, p[1] = 20, p[2] = left ? 20 : 230;
      }
    }
  }
  auto jpeg = encodeJPEG(pix.data(), w, h, w * bpp, grey ? pixelLayout::grey : pixelLayout::rgb, 90);
  // A failed encoding gives an empty string, not an error.
  return jpeg ? *jpeg : std::string();
}

// One record per request to the picture maker, written even when that request is then answered
// with an error.
struct PictureCall {
  int64_t event = 0;
  bool full = false;
  bool last = false;
  int64_t at = 0;  // the clock's wall time at the call
};

// The services look at the fixture's members at the time of each call. A test can therefore change
// the zone, the error or the flags after the collector has been built.
class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir("wv-collector");
    ASSERT_FALSE(dir.empty());
    fs::create_directories(dir + "/data");
    fs::create_directories(dir + "/media");
    auto opened = OpenDB(dir + "/data");
    ASSERT_TRUE(opened) << opened.error().message();
    db = std::move(*opened);
    tasks = std::make_unique<TaskGroup>();
    coll = std::make_unique<Collector>(services());
    // The cut fits within 400 × 400, so its thumbnail is the cut itself; the size checks below
    // count on that.
    cut = halvesJPEG(300, 200);
    full = halvesJPEG(640, 360);
  }
  void TearDown() override {
    tasks.reset();  // the loop ends with its context before what it uses goes
    coll.reset();
    db.reset();
    fs::remove_all(dir);
  }

  CollectorServices services() {
    return {
        .db = db.get(),
        .time = &clock,
        .media = [this] { return Root(dir + "/media"); },
        .zone = [this] { return zone; },
        .getEvent = [this](int64_t id) -> Result<Event> {
          std::lock_guard lock(mu);
          // Counts tries: a job reads its event again on each one, so this also shows how often a
          // job was put back.
          ++eventReads;
          auto it = events.find(id);
          if (it == events.end()) return fail("sql: no rows in result set");
          Event ev = it->second;
          // The end is filled into the copy that is returned and the map keeps End at 0, so the
          // answer depends purely on the clock at this read.
          if (auto c = closesAt.find(id); c != closesAt.end() && clock.wallMs() >= c->second) ev.End = c->second;
          return ev;
        },
        .send = [this](std::string type, json::Raw data) {
          std::lock_guard lock(mu);
          // Type and JSON are joined by a space, so a test can compare a whole message as one
          // string.
          sent.push_back(type + " " + data.text);
        },
        .bestPicture = [this](const Ctx&, const Event& ev, bool fullWanted, bool last) -> Result<keptPicture> {
          std::lock_guard lock(mu);
          pictures.push_back({ev.ID, fullWanted, last, clock.wallMs()});
          if (pictureError) return fail(*pictureError);
          // The full frame is handed over only on request, so a stored full picture proves that
          // the collector asked for it.
          return keptPicture{.cut = cut, .full = fullWanted ? full : "", .w = 300, .h = 200, .source = "recording"};
        },
        .start = [this](std::function<void(const Ctx&)> loop) {
          std::lock_guard lock(mu);
          // Refused and held starts count too, so this number is that of attempts, not of loops
          // that ran.
          ++starts;
          if (!startable) return false;
          if (hold) {
            held = std::move(loop);
            return true;
          }
          // The lock is still held here; a service call from the new loop waits for it until this
          // one returns.
          return tasks->spawn(std::move(loop));
        },
        // Waiting is time passing on the driven clock, unless a wake-up is pending; with wakeOnly the
        // loop waits for a wake-up or its end however long the wait it asks for.
        .wait = [this](const Ctx& ctx, WakeSignal& wake, Duration d) {
          // The clock stands still in this mode, so a job put back for later never falls due and
          // the loop moves on for a wake-up or its end alone.
          if (wakeOnly) {
            (void)wake.wait(ctx);
            return;
          }
          // A zero wait just asks whether a wake-up is pending. If so, the loop goes on at once
          // and no time passes on the clock.
          if (wake.waitFor(ctx, Duration::zero())) return;
          clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
        },
    };
  }

  void putCollection(const std::string& id, std::vector<std::string> labels, bool paused = false,
                     bool saveFull = false) {
    Collection c{.ID = id, .Name = "Album " + id, .Picture = "best", .SaveFull = saveFull, .Paused = paused,
                 .Created = 1};
    c.Rules.Labels = std::move(labels);
    ASSERT_TRUE(db->PutDoc("collection", id, c));
  }
  // A closed event (label "person" unless given) started at the clock's time.
  Event& addEvent(int64_t id, std::string label = "person", std::string kind = "object") {
    // The returned reference stays valid while more events are added, because a std::map doesn't
    // move its elements.
    std::lock_guard lock(mu);
    const int64_t now = clock.wallMs();
    Event& ev = events[id] = Event{.ID = id, .Camera = "front", .Kind = std::move(kind), .Label = std::move(label),
                                   .Start = now, .End = now + 5 * kSec};
    return ev;
  }
  // The event stays open until the clock reaches `at`; never when at is 0.
  void openUntil(int64_t id, int64_t at) {
    std::lock_guard lock(mu);
    events[id].End = 0;
    // With at 0 nothing is entered here, so the event keeps End 0 however far the clock goes.
    if (at > 0) closesAt[id] = at;
  }

  // Runs a loop that was held back, then waits until the loop has ended.
  void drain() {
    std::function<void(const Ctx&)> loop;
    {
      std::lock_guard lock(mu);
      // From here on a start spawns its loop directly. Without this, a job queued after the first
      // drain() would be held again.
      hold = false;
      loop = std::move(held);
      // Cleared by hand, since a moved-from std::function may still hold something, and the next
      // drain() would spawn it again.
      held = nullptr;
    }
    if (loop) {
      ASSERT_TRUE(tasks->spawn(std::move(loop)));
    }
    // The wait is on the tasks, not the queue: the queue may be empty while the last job is still
    // being stored.
    ASSERT_TRUE(eventually([&] { return tasks->running() == 0; })) << "the loop did not end";
  }

  std::vector<CollectionItem> items(const std::string& collection) {
    SqlArgs args;
    args.add(collection);
    // Ordered by id, that is by insertion, so tests can match items to the order of their jobs.
    auto all = allItems(*db, "collection=? ORDER BY id", args);
    EXPECT_TRUE(all);
    return all ? *all : std::vector<CollectionItem>{};
  }
  std::string media(const std::string& rel) const { return dir + "/media/" + rel; }
  std::size_t pictureCalls() {
    std::lock_guard lock(mu);
    return pictures.size();
  }
  std::string today() const { return localTime(zone, clock.wallMs()).date(); }
  // Declared here to reach the fixture's members; the body stands next to the two tests that call
  // it.
  void triedNineTimes(bool open, bool footageMissing, std::size_t pictureTries);

  std::string dir;
  std::unique_ptr<DB> db;
  FakeTime clock;
  const date::time_zone* zone = loadZone("UTC");
  std::unique_ptr<TaskGroup> tasks;
  std::unique_ptr<Collector> coll;
  std::string cut, full;

  // Needed because the loop and the test run at the same time. After drain() the tests read these
  // members without it.
  std::mutex mu;  // guards what the services record and read
  std::map<int64_t, Event> events;
  std::map<int64_t, int64_t> closesAt;
  int eventReads = 0;
  std::vector<PictureCall> pictures;
  std::optional<Error> pictureError;
  std::vector<std::string> sent;
  int starts = 0;
  bool startable = true;
  bool hold = false;  // the loop is kept back until drain()
  bool wakeOnly = false;
  std::function<void(const Ctx&)> held;
};

// ---- The queue ----

TEST_F(CollectorTest, RequestsForOneEventAreFoldedAndAManualOneQueuedBeside) {
  // Held back so that the queue can be counted before the loop empties it.
  hold = true;
  addEvent(7);
  collectEvent(*db, coll.get(), 7);
  EXPECT_EQ(coll->queued(), 0u) << "without any collection nothing is queued";

  putCollection(kColA, {"person"});
  collectEvent(*db, coll.get(), 7);
  collectEvent(*db, coll.get(), 7);
  EXPECT_EQ(coll->queued(), 1u);
  EXPECT_TRUE(coll->enqueueCollect({.event = 7, .only = kColA, .manual = true}));
  EXPECT_TRUE(coll->enqueueCollect({.event = 7, .only = kColA, .manual = true}));
  // The automatic request and the manual one for the same event are kept apart, since they differ
  // in target and in kind; each folds its own repeats.
  EXPECT_EQ(coll->queued(), 2u);
  EXPECT_EQ(starts, 1) << "one loop for all of them";

  drain();
  EXPECT_EQ(coll->queued(), 0u);
  // The automatic job stored the picture; the manual one found the collection holding the event.
  EXPECT_EQ(pictureCalls(), 1u);
  auto kept = items(kColA);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_FALSE(kept[0].Manual);
  // Two jobs ran but one message went out: the job that stored nothing sent nothing.
  EXPECT_EQ(sent, std::vector<std::string>{R"(collection {"collection":"c0000000001","event":7})"});

  // The loop ended with the queue; the next job starts another.
  addEvent(8);
  EXPECT_TRUE(coll->enqueueCollect({.event = 8}));
  drain();
  EXPECT_EQ(starts, 2);
  EXPECT_EQ(items(kColA).size(), 2u);
}

TEST_F(CollectorTest, AFullQueueRefusesJobs) {
  hold = true;
  putCollection(kColA, {});
  // None of these events exists. That doesn't matter, because an event is looked up when its job
  // runs.
  for (int64_t id = 1; id <= 5000; ++id) ASSERT_TRUE(coll->enqueueCollect({.event = id}));
  EXPECT_FALSE(coll->enqueueCollect({.event = 9000, .only = kColA, .manual = true}));
  EXPECT_FALSE(coll->enqueueCollect({.event = 1})) << "a job already queued is refused too";
  collectEvent(*db, coll.get(), 9001);  // dropped without a word
  // Both the refused calls and the dropped event left the queue at its limit.
  EXPECT_EQ(coll->queued(), 5000u);
}

TEST_F(CollectorTest, JobsWaitWhileNoLoopCanStart) {
  putCollection(kColA, {});
  addEvent(1);
  addEvent(2);
  // The job is accepted although no loop starts; it stays queued until a later request tries to
  // start one again.
  startable = false;
  EXPECT_TRUE(coll->enqueueCollect({.event = 1}));
  EXPECT_EQ(coll->queued(), 1u);
  startable = true;
  EXPECT_TRUE(coll->enqueueCollect({.event = 2}));
  drain();
  EXPECT_EQ(items(kColA).size(), 2u);
  // The refused attempt and the one that succeeded. That one loop served both events, including
  // the job left over from before.
  EXPECT_EQ(starts, 2);
}

// ---- Tries ----

TEST_F(CollectorTest, AnEventThatClosesLaterIsCollectedOnTheFirstRetry) {
  putCollection(kColA, {"person"});
  const int64_t t0 = clock.wallMs();
  addEvent(7);
  // The first try at t0 finds the event open and the job is put back for 30 s. It closes at 20 s,
  // so the second try, at 30 s, finds it closed.
  openUntil(7, t0 + 20 * kSec);
  ASSERT_TRUE(coll->enqueueCollect({.event = 7}));
  drain();
  EXPECT_EQ(eventReads, 2);
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].at, t0 + 30 * kSec);
  // The second of nine tries, so the picture maker isn't told that it is the last.
  EXPECT_FALSE(pictures[0].last);
  EXPECT_EQ(items(kColA).size(), 1u);
}

// An event that never closes, or whose footage is never indexed: nine tries 30 s apart, the ninth the
// last, then the job is dropped.
void CollectorTest::triedNineTimes(bool open, bool footageMissing, std::size_t pictureTries) {
  putCollection(kColA, {});
  const int64_t t0 = clock.wallMs();
  addEvent(3);
  // An open event never gets as far as the picture maker, so no picture call is expected; with
  // footage missing, each try makes one.
  if (open) openUntil(3, 0);
  // This particular error puts the job back. Another error ends the job on the first try, as the
  // test of the logged failure shows.
  if (footageMissing) pictureError = errNoFootage();
  ASSERT_TRUE(coll->enqueueCollect({.event = 3}));
  drain();
  EXPECT_EQ(eventReads, 9);
  ASSERT_EQ(pictures.size(), pictureTries);
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    // The index counts from 0, so 8 is the ninth try.
    EXPECT_EQ(pictures[i].last, i == 8) << "try " << i + 1;
    EXPECT_EQ(pictures[i].at, t0 + static_cast<int64_t>(i) * 30 * kSec);
  }
  // Nine tries have eight waits between them: 8 × 30 s = 240 s.
  EXPECT_EQ(clock.wallMs(), t0 + 8 * 30 * kSec);
  EXPECT_EQ(coll->queued(), 0u);
  EXPECT_TRUE(items(kColA).empty());
}

TEST_F(CollectorTest, AnEventThatNeverClosesIsTriedNineTimes) { triedNineTimes(true, false, 0); }

TEST_F(CollectorTest, FootageNeverIndexedIsTriedNineTimesTheLastWithoutWaiting) { triedNineTimes(false, true, 9); }

TEST_F(CollectorTest, NoPictureIsLoggedAndTheJobDropped) {
  putCollection(kColA, {});
  addEvent(9);
  pictureError = Error("no footage or picture for this event");
  // Set up before the first job, because the loop starts with the enqueue and could log before a
  // later capture.
  LogCapture log;
  ASSERT_TRUE(coll->enqueueCollect({.event = 9}));
  ASSERT_TRUE(coll->enqueueCollect({.event = 404}));  // no such event: dropped without a word
  drain();
  // One call: this failure isn't tried again, unlike footage that is not yet indexed.
  EXPECT_EQ(pictures.size(), 1u);
  // The whole log is compared, which also shows that the unknown event 404 left no line.
  EXPECT_EQ(log.lines(), std::vector<std::string>{"collections: event 9: no footage or picture for this event"});
  EXPECT_TRUE(items(kColA).empty());
}

TEST_F(CollectorTest, AJobArrivingWhileTheLoopWaitsWakesIt) {
  wakeOnly = true;  // without a wake-up the loop would wait for ever
  putCollection(kColA, {});
  addEvent(1);
  openUntil(1, 0);
  addEvent(2);
  ASSERT_TRUE(coll->enqueueCollect({.event = 1}));
  // The first try must be over and the job back in the queue before the second one comes.
  // Otherwise the loop might take both in one go and the wake-up would go untested.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return eventReads == 1;
  }));
  ASSERT_TRUE(eventually([&] { return coll->queued() == 1; }));  // put back, due in 30 s
  ASSERT_TRUE(coll->enqueueCollect({.event = 2}));
  ASSERT_TRUE(eventually([&] { return items(kColA).size() == 1; }));
  // Event 1 isn't due, as the clock hasn't moved, so the wake-up serves the new job and leaves the
  // older one waiting.
  EXPECT_EQ(items(kColA)[0].EventID, 2);
  // The waiting loop ends with its context.
  EXPECT_TRUE(tasks->stop(std::chrono::seconds(10)));
  // Ending the loop doesn't drop what was still waiting.
  EXPECT_EQ(coll->queued(), 1u);
}

// ---- Targets ----

TEST_F(CollectorTest, PausedCollectionsTakeOnlyWhatIsAskedFor) {
  putCollection(kColA, {"person"}, /*paused=*/true);
  addEvent(1);
  addEvent(2);
  ASSERT_TRUE(coll->enqueueCollect({.event = 1}));
  drain();
  EXPECT_EQ(pictureCalls(), 0u) << "no target: no picture is made";
  EXPECT_TRUE(items(kColA).empty());

  // The state is shared with the job, so the test sees the counts the loop writes.
  auto bf = std::make_shared<backfillState>(backfillState{.total = 1, .running = true});
  ASSERT_TRUE(coll->enqueueCollect({.event = 1, .only = kColA, .manual = true}));
  // With 8 tries already counted, the next is the ninth and therefore the last: a backfill's job
  // is never put back to wait.
  ASSERT_TRUE(coll->enqueueCollect({.event = 2, .only = kColA, .tries = 8, .bf = bf}));
  drain();
  auto kept = items(kColA);
  ASSERT_EQ(kept.size(), 2u);
  // Queue order shows in the ids: the manual job came first. A job that names its collection gets
  // past both the pause and, when manual, the rules.
  EXPECT_TRUE(kept[0].Manual);
  EXPECT_EQ(kept[0].Label, "person");
  EXPECT_FALSE(kept[1].Manual);
  EXPECT_TRUE(pictures.back().last) << "a backfill's job has its one try only";
  EXPECT_EQ(bf->done, 1);
  EXPECT_EQ(bf->added, 1);
  // One job done reaches the total of 1, and that ends the backfill.
  EXPECT_FALSE(bf->running);
}

TEST_F(CollectorTest, AManualAddOfAnUnlabelledEventIsKeptAsEvent) {
  putCollection(kColA, {"dog"});
  // Neither an empty label nor this kind matches the rule for "dog", so the automatic job finds no
  // target.
  Event& ev = addEvent(11, "", "motion");
  ASSERT_TRUE(coll->enqueueCollect({.event = 11}));
  drain();
  EXPECT_TRUE(items(kColA).empty()) << "the rules don't take it";

  ASSERT_TRUE(coll->enqueueCollect({.event = 11, .only = kColA, .manual = true}));
  drain();
  auto kept = items(kColA);
  ASSERT_EQ(kept.size(), 1u);
  const CollectionItem& it = kept[0];
  const std::string rel = "collections/" + kColA + "/" + today() + "/11-event.jpg";
  // An empty label is stored as "event", and the file name uses the same word.
  EXPECT_EQ(it.Label, "event");
  EXPECT_EQ(it.Path, rel);
  EXPECT_EQ(it.FullPath, "");
  EXPECT_TRUE(it.Manual);
  EXPECT_EQ(it.Camera, "front");
  EXPECT_EQ(it.Ts, ev.Start);
  EXPECT_EQ(it.W, 300);
  EXPECT_EQ(it.H, 200);
  EXPECT_EQ(it.Source, "recording");
  EXPECT_EQ(it.Created, clock.wallMs());
  EXPECT_EQ(readFile(media(rel)), cut);
  // A picture within 400 × 400 is its own thumbnail.
  EXPECT_EQ(readFile(media(thumbRel(rel))), cut);
  // The size covers the picture and its thumbnail, which are the same bytes here, hence twice the
  // cut.
  EXPECT_EQ(it.Size, static_cast<int64_t>(2 * cut.size()));
  // The comparison is exact: the owner reads and writes, and all others just read, with no further
  // bits set.
  EXPECT_EQ(fs::status(media(rel)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}

TEST_F(CollectorTest, AHeldEventGetsNoSecondItem) {
  struct Case {
    const char* name;
    collectJob job;
  };
  auto bf = std::make_shared<backfillState>(backfillState{.total = 1, .running = true});
  const Case cases[] = {
      {"automatic", {.event = 5}},
      {"manual", {.event = 5, .only = kColA, .manual = true}},
      {"backfill", {.event = 5, .only = kColA, .tries = 8, .bf = bf}},
  };
  putCollection(kColA, {"person"});
  const Event& ev = addEvent(5);
  ASSERT_TRUE(coll->storeCollectionItem(Collection{.ID = kColA}, "person", ev, keptPicture{.cut = cut}, false));
  // Another label makes no difference: a collection holds an event once, whatever it is called.
  EXPECT_FALSE(coll->storeCollectionItem(Collection{.ID = kColA}, "visit", ev, keptPicture{.cut = cut}, false));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(coll->enqueueCollect(c.job));
    drain();
    // The check for a held event comes before the picture is made, so no work is spent on it.
    EXPECT_EQ(pictureCalls(), 0u);
    EXPECT_EQ(items(kColA).size(), 1u);
  }
  EXPECT_EQ(bf->done, 1);
  // A backfill job that finds its event already held counts as done but not as added, so the
  // backfill can still reach its total.
  EXPECT_EQ(bf->added, 0);
  EXPECT_FALSE(bf->running);
}

TEST_F(CollectorTest, TaughtLabelsCountButJunkDoesNot) {
  putCollection(kColA, {"fox"});
  addEvent(4, "animal");
  addEvent(6, "animal");
  for (const auto& [event, label] : std::vector<std::pair<int64_t, std::string>>{
           {4, "fox"}, {6, "junk:fox"}, {6, "false alarm"}}) {
    ASSERT_TRUE(db->exec("INSERT INTO samples(camera,event_id,label,features,source,created) VALUES('front',?,?,'',"
                         "'owner',1)",
                         event, label));
  }
  // Asked directly, without the loop. Event 4's own label is "animal", and the taught "fox" is
  // what makes it match; the same name behind "junk:" doesn't count for event 6.
  EXPECT_EQ(coll->collectTargets(events[4], {.event = 4}).size(), 1u);
  EXPECT_TRUE(coll->collectTargets(events[6], {.event = 6}).empty());
}

// ---- Storing ----

TEST_F(CollectorTest, OneCutServesEveryCollectionAndOnlySaveFullKeepsTheFrame) {
  putCollection(kColA, {"person"}, false, /*saveFull=*/true);
  putCollection(kColB, {});
  addEvent(12);
  ASSERT_TRUE(coll->enqueueCollect({.event = 12}));
  drain();
  ASSERT_EQ(pictures.size(), 1u);
  // One collection that keeps the frame is enough to ask for it; the picture is made once and
  // shared.
  EXPECT_TRUE(pictures[0].full);

  auto a = items(kColA), b = items(kColB);
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  const std::string dayA = "collections/" + kColA + "/" + today() + "/";
  const std::string dayB = "collections/" + kColB + "/" + today() + "/";
  EXPECT_EQ(a[0].Path, dayA + "12-person.jpg");
  EXPECT_EQ(a[0].FullPath, dayA + "12-person-full.jpg");
  EXPECT_EQ(readFile(media(a[0].FullPath)), full);
  // Cut, thumbnail and full frame are added up; the other collection's item counts the first two.
  EXPECT_EQ(a[0].Size, static_cast<int64_t>(2 * cut.size() + full.size()));
  EXPECT_EQ(b[0].Path, dayB + "12-person.jpg");
  EXPECT_EQ(b[0].FullPath, "");
  EXPECT_FALSE(fs::exists(media(dayB + "12-person-full.jpg")));
  EXPECT_EQ(b[0].Size, static_cast<int64_t>(2 * cut.size()));
  EXPECT_EQ(readFile(media(a[0].Path)), readFile(media(b[0].Path)));
  // One message for each collection that got an item, though a single job served both.
  EXPECT_EQ(sent.size(), 2u);
}

TEST_F(CollectorTest, TheDayFolderIsTheSiteZones) {
  // Changed after the collector was built, which works because the zone service reads the member
  // on each call.
  zone = loadZone("Pacific/Auckland");
  ASSERT_NE(zone, nullptr);
  std::tm utc = calendarTm(2026, 3, 6, 20, 0, 0);  // 9 in the morning of the 7th in Auckland
  // A copy on purpose: it is passed straight to the store call, so the event in the map needn't
  // change.
  Event ev = addEvent(21);
  // timegm reads the fields as UTC whatever zone the machine is in; the event wants milliseconds.
  ev.Start = static_cast<int64_t>(::timegm(&utc)) * 1000;
  ASSERT_TRUE(coll->storeCollectionItem(Collection{.ID = kColA}, "Person at the gate!", ev, keptPicture{.cut = cut},
                                        false));
  // The label becomes a file name: lower case, underscores for spaces, and the closing exclamation
  // mark dropped.
  EXPECT_EQ(items(kColA).at(0).Path, "collections/" + kColA + "/2026-03-07/21-person_at_the_gate.jpg");
}

TEST_F(CollectorTest, AFailedWriteLeavesNoItemAndTheOtherTargetsAreStillServed) {
  putCollection(kColA, {});
  putCollection(kColB, {});
  fs::create_directories(media("collections"));
  // A plain file sits where the collection's folder should be, so creating the day folder below it
  // fails.
  std::ofstream(media("collections/" + kColA)) << "not a folder";
  addEvent(13);
  LogCapture log;
  ASSERT_TRUE(coll->enqueueCollect({.event = 13}));
  drain();
  // No row is left without its picture, and the failure stays with this collection: the next
  // target still gets its item.
  EXPECT_TRUE(items(kColA).empty());
  EXPECT_EQ(items(kColB).size(), 1u);
  EXPECT_EQ(log.count("collections: "), 1u);
}

TEST_F(CollectorTest, CollectionIdsThatAreNoFolderOfOursAreRefused) {
  const Event& ev = addEvent(14);
  LogCapture log;
  for (const std::string id : {"../escape", ".tmp", "C0000000001", "c000000000g", ""}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(coll->storeCollectionItem(Collection{.ID = id}, "person", ev, keptPicture{.cut = cut}, false));
  }
  EXPECT_EQ(log.count("collections: "), 5u);
  EXPECT_FALSE(fs::exists(dir + "/escape"));
  // Even the parent folder is absent: the id is checked before anything is created on disk.
  EXPECT_FALSE(fs::exists(media("collections")));
  // The -1 keeps a query without a row from passing as a count of 0.
  EXPECT_EQ(db->queryOne<int64_t>("SELECT COUNT(*) FROM collection_items").value().value_or(-1), 0);
}

// ---- Thumbnails ----

TEST(MakeThumb, SizesAndContent) {
  struct Case {
    int w, h;
    bool grey;
    int tw, th;  // the thumbnail's size; 0: the picture itself
  };
  // The longer side becomes 400 and the other is scaled and rounded down: 800 × 400 / 1200 =
  // 266.67 gives 266. It never falls below 1: 8 × 400 / 4000 = 0.8 gives 1. At exactly 400 × 400
  // nothing is scaled; at 401 × 401 it is.
  const Case cases[] = {
      {300, 200, false, 0, 0},       {400, 400, false, 0, 0},         {1200, 800, false, 400, 266},
      {800, 1200, false, 266, 400},  {1920, 1080, false, 400, 225},   {401, 401, false, 400, 400},
      {4000, 8, false, 400, 1},      {1000, 500, true, 400, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.grey ? " grey" : ""));
    const std::string pic = halvesJPEG(c.w, c.h, c.grey);
    const std::string thumb = makeThumb(pic);
    if (c.tw == 0) {
      EXPECT_EQ(thumb, pic);
      continue;
    }
    auto d = decodeJPEG(thumb);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->width, c.tw);
    EXPECT_EQ(d->height, c.th);
    EXPECT_EQ(d->layout, c.grey ? pixelLayout::grey : pixelLayout::rgb);
    // The halves stay where they were.
    const int bpp = c.grey ? 1 : 3;
    // Taken from the middle row at one eighth and seven eighths of the width, far from the border
    // between the halves, where scaling and JPEG blur the colours. At 400 wide these are columns
    // 50 and 350.
    const uint8_t* left = &d->pix[(static_cast<std::size_t>(d->height / 2) * d->width + d->width / 8) * bpp];
    const uint8_t* right = &d->pix[(static_cast<std::size_t>(d->height / 2) * d->width + d->width * 7 / 8) * bpp];
    if (c.grey) {
      // The picture has been through JPEG twice and was scaled between, so values are compared
      // with some room.
      EXPECT_NEAR(left[0], 40, 16);
      EXPECT_NEAR(right[0], 220, 16);
    } else {
      EXPECT_GT(left[0], 180);
      EXPECT_LT(left[2], 70);
      EXPECT_LT(right[0], 70);
      EXPECT_GT(right[2], 180);
    }
  }
  EXPECT_EQ(makeThumb(""), "");
  EXPECT_EQ(makeThumb("not a picture"), "");
  // A header that reads, over data that doesn't.
  std::string broken = halvesJPEG(300, 200);
  // At 300 × 200 an intact picture would be returned unchanged. The empty answer shows that small
  // pictures are decoded too before being taken as their own thumbnail.
  broken.resize(200);
  EXPECT_EQ(makeThumb(broken), "");
}

}  // namespace
}  // namespace wv
