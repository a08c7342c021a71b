// The open-event table on a temporary database with the clock driven by the test: how reports open,
// grow and close events, what an event hands on, and the operations on open events.
#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "base/clock.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/users.h"
#include "events/events.h"
#include "fake_time.h"
#include "json_value.h"
#include "store/db.h"
#include "streams/segments.h"
#include "testkit.h"
#include "app/wire_events.h"

namespace wv {
namespace {

using std::chrono::seconds;

// Milliseconds since the epoch. The exact start and end times expected below are written as
// offsets from it, so they do not depend on when the tests run.
constexpr int64_t kMgrT0 = 1'800'000'000'000;  // the driven clock's start

// Gives the application an EventManager whose hand-offs are fakes: each call leaves a line in
// calls, and published event messages are noted in hub. Tests move the clock with advance and then
// call tick, which closes the events that are due.
class OpenEvents : public AppFixture {
 protected:
  // The clock must be in place before the base SetUp builds the application, and the application
  // must exist before a camera can be saved or the manager replaced.
  void SetUp() override {
    timeSource = &clock;  // the manager reads the application's clock
    AppFixture::SetUp();
    addCamera("porch");
    EventManager::Options o;
    // The call is noted before the failure switch is looked at, so a failed attempt shows up in
    // calls as well. The deadline is stored for the capture test, which checks how long the
    // capture may take.
    o.handoffs.snapshot = [this](const Ctx& ctx, const Camera& cam, int width) -> Result<std::string> {
      deadline = ctx.deadline();
      calls.add(fmt::format("snapshot {} {}", cam.ID, width));
      if (snapFails) return fail("camera asleep");
      return std::string("JPEG-BYTES");
    };
    // Logs the target path and the event's start time but writes no file, so tests check the path
    // handed over and not an animation on disk.
    o.handoffs.liveGIF = [this](const Ctx&, const Camera& cam, const std::string& path, int64_t at) -> Status {
      calls.add(fmt::format("gif {} {} {}", cam.ID, path, at));
      if (gifFails) return fail("no frames");
      return {};
    };
    o.handoffs.retryPicture = [this](const Ctx&, int64_t id, const std::string& cam, const std::string& rel) {
      calls.add(fmt::format("retry {} {} {}", id, cam, rel));
    };
    o.handoffs.detect = [this](const Ctx&, int64_t id, const std::string& cam, const std::string& jpeg) {
      calls.add(fmt::format("detect {} {} {}", id, cam, jpeg));
    };
    o.handoffs.postProcess = [this](const Ctx&, int64_t id) { calls.add(fmt::format("post {}", id)); };
    o.handoffs.prepareVideo = [this](const Ctx&, int64_t id) { calls.add(fmt::format("video {}", id)); };
    // The application owns the manager; mgr is a plain pointer into it and is valid until
    // app->events is replaced or destroyed. The options are moved in, so o must not be used after
    // this.
    app->events = std::make_unique<EventManager>(eventServices(*app), std::move(o));
    mgr = app->events.get();

    User admin;
    admin.Role = "admin";
    // An admin is subscribed so that events of every camera the tests add are seen. Messages are
    // noted inside the filter itself, as "type json", and the filter returns false, so tests read
    // hub and not this subscription's queue.
    sub = app->hub->SubscribeDev(admin, "", [this](const hubMsg& m) {
      if (m.Type == "event" || m.Type == "event_media") hub.add(m.Type + " " + m.Data.text);
      return false;
    });
  }
  // The stop has to come before the base TearDown: the fakes capture this fixture and write to its
  // members from task threads.
  void TearDown() override {
    app->tasks().stop();  // the capture and hand-off tasks use the fixture's fakes
    AppFixture::TearDown();
  }

  // The edit runs after the defaults are set, so it can override any of them. A failed ASSERT here
  // leaves only this helper; the test itself goes on.
  void addCamera(const std::string& id, const std::function<void(Camera&)>& edit = {}) {
    Camera c;
    c.ID = id;
    c.Name = id;
    c.Enabled = true;
    c.MainURL = "rtsp://cam.invalid/" + id;
    if (edit) edit(c);
    auto st = app->SaveCamera(c);
    ASSERT_TRUE(st) << st.error().message();
  }

  // Calls Trigger on the calling thread. Unless the insert is held up, the event has its id when
  // this returns, so tests can look at open() straight away. A score of 0 stands for a report
  // without a score.
  void report(std::string kind, std::string label, double score = 0, std::vector<std::string> zones = {},
              std::optional<std::vector<double>> box = std::nullopt, std::string camera = "porch") {
    mgr->Trigger(EventIn{.Camera = std::move(camera), .Kind = std::move(kind), .Label = std::move(label),
                         .Score = score, .Source = "test", .Zones = std::move(zones), .Box = std::move(box)});
  }
  void advance(int64_t ms) { clock.advance(ms); }

  // Gives a copy of the open event as it is at this moment, so a value kept by a test does not
  // follow later reports. Without an open event it is empty and must not be dereferenced.
  std::optional<Event> open(const std::string& camera = "porch") {
    for (Event& e : mgr->Active())
      if (e.Camera == camera) return e;
    return std::nullopt;
  }
  // Reads the stored row, where open() reads the copy in memory; many tests compare the two. A
  // failed read is reported and gives a blank Event, so the following comparisons fail without a
  // crash.
  Event row(int64_t id) {
    auto e = GetEvent(eventServices(*app), id);
    EXPECT_TRUE(e) << e.error().message();
    return e ? *e : Event{};
  }
  int64_t rows() { return one("SELECT COUNT(*) FROM events"); }
  // The first column of the first row as a number, -1 when there is none.
  template <class... A>
  int64_t one(const std::string& sql, const A&... args) {
    // The outer check is for a failed query and the inner one for no row; both come out as -1,
    // which no count can be.
    auto v = app->db().queryOne<int64_t>(sql, args...);
    return v && *v ? **v : -1;
  }
  // Runs an INSERT; gives the new row's id.
  template <class... A>
  int64_t insertRow(const std::string& sql, const A&... args) {
    auto r = app->db().execResult(sql, args...);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->lastInsertId : 0;
  }
  // The phases published so far ("start 1 person", ...), taken.
  std::vector<std::string> phases() {
    // Taking empties the log, so each call gives what was published since the last one, and media
    // messages in between are dropped too. A test that wants those must look before calling this.
    std::vector<std::string> out;
    for (const std::string& m : hub.take()) {
      // The brace matters: "event_media {" also begins with "event" but must not pass. The 6
      // characters cut off next are "event" and the space, which leaves the JSON object.
      if (!m.starts_with("event {")) continue;
      Json v = Json::parse(m.substr(6));
      out.push_back(fmt::format("{} {} {}", v["phase"].str(), static_cast<int64_t>(v["event"]["id"].number()),
                                v["event"]["label"].str()));
    }
    return out;
  }
  // Waits until the call was made.
  void waitCall(const std::string& call) {
    // Hand-offs run on tasks, so a call may arrive some time after the report or tick that caused
    // it. The log is taken for the message only when the check fails; on success calls stays as it
    // was.
    EXPECT_TRUE(eventually([&] { return calls.has(call); })) << call << "\n" << fmt::format("{}", fmt::join(calls.take(), "\n"));
  }

  FakeTime clock{kMgrT0};
  CallLog calls, hub;
  // Set these before the report that starts the capture, since the fakes read them on the capture
  // task.
  bool snapFails = false, gifFails = false;
  // Written by the snapshot fake on a task thread. Read it only after waiting for a call that
  // comes later, such as the animation's.
  TimePoint deadline{};
  EventManager* mgr = nullptr;
  // Holds the subscription that fills hub for as long as the fixture lives.
  std::shared_ptr<hubSub> sub;
};

// ---- Reports ----

TEST_F(OpenEvents, LabelsUpgradeOnlyToAHigherRank) {
  // Label is given as a detector would send it, in any letter case; the expected label in Case is
  // the stored form.
  struct Report {
    std::string kind, label;
    double score = 0;
    std::optional<std::vector<double>> box;
  };
  struct Case {
    const char* name;
    std::vector<Report> reports;
    std::string kind, label;
    double score;
    std::string box;  // the data key "box" as JSON, "" when none
    int updates;
  };
  const std::vector<double> b1{0.1, 0.2, 0.3, 0.4}, b2{0.5, 0.5, 0.2, 0.2};
  // The cases run on one camera, one after the other. Case two shows that car is not folded into
  // vehicle: its 0.9 has the same rank but leaves the 0.65 alone. In case three truck does fold
  // into vehicle, so the score rises to 0.8, and the later 0.7 does not lower it.
  for (const Case& c : std::vector<Case>{
           {"person over motion takes kind, score and box, and motion never takes it back",
            {{"motion", "motion", 0, b1}, {"object", "person", 0.8, b2}, {"motion", "motion", 0.9, b1}},
            "object", "person", 0.8, "[0.5,0.5,0.2,0.2]", 1},
           {"the same rank changes nothing",
            {{"object", "vehicle", 0.65}, {"object", "car", 0.9}}, "object", "vehicle", 0.65, "", 0},
           {"a higher score of the same label is kept without an update",
            {{"object", "vehicle", 0.65}, {"object", "truck", 0.8}, {"object", "vehicle", 0.7}},
            "object", "vehicle", 0.8, "", 0},
           {"an unranked label stays until a ranked one comes",
            {{"object", "bird", 0.7}, {"motion", "", 0}, {"object", "Dog", 0.8}}, "object", "dog", 0.8, "", 1},
           {"an empty label is the kind", {{"doorbell", "", 1}}, "doorbell", "doorbell", 1, "", 0},
       }) {
    SCOPED_TRACE(c.name);
    for (const Report& r : c.reports) report(r.kind, r.label, r.score, {}, r.box);
    auto ev = open();
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->Kind, c.kind);
    EXPECT_EQ(ev->Label, c.label);
    EXPECT_DOUBLE_EQ(ev->Score, c.score);
    EXPECT_EQ(ev->Data.count("box") ? ev->Data["box"].text : "", c.box);
    auto ph = phases();
    // Only update messages are counted. The start message is in the log too, which is why a case
    // that changes nothing expects 0 here and not an empty list.
    EXPECT_EQ(std::count_if(ph.begin(), ph.end(), [](auto& p) { return p.starts_with("update"); }), c.updates);
    // 11 s is past the default gap of 10 s, so the tick closes this case's event and the next case
    // opens a fresh one instead of adding to it.
    advance(11'000);
    mgr->tick();
    ASSERT_FALSE(open());
    hub.take();
  }
}

// On yard one event passes through all the filters in turn: person becomes plain motion, car at
// 0.4 is below 0.5 and dropped, and CAR without a score upgrades it. The order matters, because
// after the upgrade the dropped report could no longer be told from an accepted one.
TEST_F(OpenEvents, ObjectListMinimumScoreAndUnknownCamerasFilterReports) {
  addCamera("yard", [](Camera& c) {
    // Written with a capital on purpose of the check: the reports below say "car" and "CAR", and
    // both match the entry.
    c.Detect.Objects = {"Car"};
    c.Detect.MinScore = 0.5;
  });
  addCamera("off", [](Camera& c) { c.Enabled = false; });

  report("object", "person", 0.9, {}, std::nullopt, "yard");  // not in the list: motion
  ASSERT_TRUE(open("yard"));
  EXPECT_EQ(open("yard")->Kind, "motion");
  EXPECT_EQ(open("yard")->Label, "motion");
  report("object", "car", 0.4, {}, std::nullopt, "yard");  // in the list, below the minimum: dropped
  EXPECT_EQ(open("yard")->Label, "motion");
  report("object", "CAR", 0, {}, std::nullopt, "yard");  // no score at all passes the minimum
  EXPECT_EQ(open("yard")->Label, "car");

  report("object", "bird", 0.9);  // an empty list keeps every label
  EXPECT_EQ(open()->Label, "bird");

  report("motion", "motion", 0, {}, std::nullopt, "off");
  report("motion", "motion", 0, {}, std::nullopt, "nowhere");
  // One event for yard and one for porch. The disabled and the unknown camera opened nothing in
  // memory, and the row count shows that nothing was stored for them either.
  EXPECT_EQ(mgr->Active().size(), 2u);
  EXPECT_EQ(rows(), 2);
}

TEST_F(OpenEvents, OnlyAnUpgradeOrANewZoneUpdates) {
  report("motion", "motion", 0, {"yard"});
  int64_t id = open()->ID;
  EXPECT_EQ(phases(), (std::vector<std::string>{fmt::format("start {} motion", id)}));
  report("motion", "motion", 0, {"yard"});                             // nothing new
  mgr->Trigger({.Camera = "porch", .Kind = "motion", .Data = {{"k", json::Raw{"1"}}}});  // data alone
  // The start message was taken above, so an empty list means that neither of the two reports
  // published anything.
  EXPECT_EQ(phases(), std::vector<std::string>{});
  // Drive is new and yard is already there, so the lists are merged without a duplicate, and one
  // new zone is enough for an update.
  report("motion", "motion", 0, {"drive", "yard"});
  EXPECT_EQ(phases(), (std::vector<std::string>{fmt::format("update {} motion", id)}));
  Event stored = row(id);
  EXPECT_EQ(stored.Zones, (std::vector<std::string>{"drive", "yard"}));
  EXPECT_EQ(stored.Data["k"].text, "1");  // saved along with the update
}

// ---- Closing ----

TEST_F(OpenEvents, GapsGrowAndNeverShrink) {
  addCamera("slow", [](Camera& c) { c.Detect.Server.GapSec = 20; });
  report("motion", "motion");  // the default gap, 10 s
  mgr->Trigger({.Camera = "slow", .Kind = "motion"});  // the camera's gap
  // Porch's gap goes from 10 s to 30 s and the 5 s report leaves it at 30 s. All reports come at
  // the same moment, so slow is due just after 20 s and porch just after 30 s.
  mgr->Trigger({.Camera = "porch", .Kind = "motion", .Gap = seconds(30)});
  mgr->Trigger({.Camera = "porch", .Kind = "motion", .Gap = seconds(5)});
  advance(20'000);
  mgr->tick();
  EXPECT_TRUE(open("slow"));  // exactly the gap is not past it
  EXPECT_TRUE(open("porch"));
  // One millisecond more makes 20'001 ms of quiet, which is past slow's 20 s. Porch then needs the
  // further 10 s below to reach 30'001 ms.
  advance(1);
  mgr->tick();
  EXPECT_FALSE(open("slow"));
  advance(10'000);
  mgr->tick();
  EXPECT_FALSE(open("porch"));
}

TEST_F(OpenEvents, ACameraThatKeepsReportingGetsEventsOfItsLongestLength) {
  addCamera("busy", [](Camera& c) { c.Detect.MaxEventSec = 60; });
  report("motion", "motion");
  mgr->Trigger({.Camera = "busy", .Kind = "motion"});
  int64_t first = open()->ID, busyFirst = open("busy")->ID;
  // Each round is 5 s, well inside the 10 s gap, so only the longest length can close an event.
  // The report comes before the tick, so after a close the next event opens one round later:
  // busy's events start at 0, 70, 140, 210 and 280 s, which makes five. The 62nd round is needed
  // to reopen porch, closed at 305 s.
  for (int i = 0; i < 62; ++i) {
    advance(5'000);
    report("motion", "motion");
    mgr->Trigger({.Camera = "busy", .Kind = "motion"});
    mgr->tick();
  }
  // 310 s of reports every 5 s: porch's first event closed on the first tick past 300 s, and busy's
  // events each on the first tick past 60 s, the next report opening the next.
  EXPECT_NE(open()->ID, first);
  EXPECT_EQ(row(first).End, kMgrT0 + 305'000);
  EXPECT_EQ(row(busyFirst).End, kMgrT0 + 65'000);
  EXPECT_EQ(one("SELECT COUNT(*) FROM events WHERE camera='busy'"), 5);
}

TEST_F(OpenEvents, SettingTheWallClockNeitherHoldsAnEventOpenNorEndsItBeforeItBegan) {
  // Back an hour and forward a hundred days. If quiet time were measured by the wall clock, the
  // first step would hold the event open for that hour and the second would close it at once.
  for (int64_t step : {-kHour, 100 * kDay}) {
    SCOPED_TRACE(step);
    report("motion", "motion");
    // Its own start is the base for the checks below, since the second round begins on a clock
    // that the first has already moved.
    const Event first = *open();
    advance(4'000);
    clock.jumpWall(step);
    report("motion", "motion");  // the quiet gap counts from here
    advance(10'000);
    mgr->tick();
    ASSERT_TRUE(open());
    EXPECT_EQ(open()->ID, first.ID);
    // The length is 4'000 ms before the second report, 10'000 ms of quiet and this 1 ms: 14'001 ms
    // in all.
    advance(1);
    mgr->tick();
    ASSERT_FALSE(open());
    const Event closed = row(first.ID);
    EXPECT_EQ(closed.Start, first.Start);
    EXPECT_EQ(closed.End, first.Start + 14'001);  // its length, whatever the clock says

    // The next happening is an event of its own, stamped with the clock as it is now.
    report("motion", "motion");
    ASSERT_TRUE(open());
    EXPECT_NE(open()->ID, first.ID);
    EXPECT_EQ(open()->Start, clock.wallMs());
    advance(11'000);
    mgr->tick();
    ASSERT_FALSE(open());
  }
}

TEST_F(OpenEvents, DeletingTheCameraClosesItsEventAtTheNextTick) {
  report("motion", "motion");
  int64_t id = open()->ID;
  ASSERT_TRUE(app->DeleteCamera("porch"));
  // The clock has not moved, so no gap has run out; the missing camera alone closes the event, and
  // its end equals its start.
  mgr->tick();
  EXPECT_FALSE(open());
  EXPECT_EQ(row(id).End, kMgrT0);
}

TEST_F(OpenEvents, FinishTakesWhatOthersWroteToTheRowKeepsFootageAndHandsOn) {
  report("object", "person", 0.9, {}, std::vector<double>{0.1, 0.1, 0.2, 0.2});
  const int64_t id = open()->ID;
  // Written to the row by others while the event is open, after its capture.
  ASSERT_TRUE(eventually([&] { return !row(id).Gif.empty(); }));
  ASSERT_TRUE(app->db().exec(
      R"(UPDATE events SET snapshot='s.jpg', gif='g.gif', verdict='real', sublabel='Ann', starred=1,
         data='{"box":[9],"judge":{"x":1}}' WHERE id=?)", id));
  // Spans 30 s on both sides of the event's start and begins with no keep time, so the value
  // checked at the end can only come from closing the starred event.
  const int64_t kept = insertRow(
      "INSERT INTO recordings(camera,stream,start,end,path,keep_until) VALUES('porch','main',?,?,'a.mp4',0)",
      kMgrT0 - 30'000, kMgrT0 + 30'000);
  // Drops the start message, so that the phases read after the tick show the end alone.
  hub.take();

  advance(10'001);
  mgr->tick();
  Event e = row(id);
  EXPECT_EQ(e.End, kMgrT0 + 10'001);
  EXPECT_EQ(e.SubLabel, "Ann");
  EXPECT_EQ(e.Verdict, "real");
  EXPECT_EQ(e.Snapshot, "s.jpg");
  EXPECT_EQ(e.Data["box"].text, "[0.1,0.1,0.2,0.2]");  // the open copy's own key wins
  EXPECT_EQ(e.Data["judge"].text, R"({"x":1})");
  EXPECT_EQ(one("SELECT keep_until FROM recordings WHERE id=?", kept),
            kKeepStarred);
  EXPECT_EQ(phases(), (std::vector<std::string>{fmt::format("end {} person", id)}));
  // Both follow-up steps are handed the id of the closed event, on tasks and so possibly after the
  // tick has returned.
  waitCall(fmt::format("post {}", id));
  waitCall(fmt::format("video {}", id));
}

// ---- Insert ----

TEST_F(OpenEvents, ReportsDuringASlowInsertMergeIntoOneEvent) {
  // Another connection holds the write lock: the insert waits on it.
  sqlite3* other = nullptr;
  // Opens the same database file the application uses. BEGIN IMMEDIATE takes SQLite's write lock
  // at once, without waiting for a first write.
  ASSERT_EQ(sqlite3_open((cfg.DataDir + "/wardvale.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // This report needs a thread of its own, because Trigger does not return until its insert is
  // through.
  std::thread first([&] { report("motion", "motion", 0, {"a"}); });
  ASSERT_TRUE(eventually([&] { return open().has_value(); }));
  // These two run on the test's thread while the lock is still held and return all the same: a
  // report that joins an event being inserted does not wait for the database.
  report("object", "person", 0.7, {"b"});
  report("motion", "motion", 0, {"c"});
  EXPECT_EQ(open()->ID, 0);  // still being inserted: nothing saved or published
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
  // After the join the insert is done, the event has its id and the start message is out. The
  // checks below would race with it otherwise.
  first.join();

  Event ev = *open();
  EXPECT_EQ(rows(), 1);
  EXPECT_EQ(ev.Label, "person");
  EXPECT_EQ(ev.Zones, (std::vector<std::string>{"a", "b", "c"}));
  // One start message that already says person: the upgrade made during the insert is part of it
  // and needs no update of its own.
  EXPECT_EQ(phases(), (std::vector<std::string>{fmt::format("start {} person", ev.ID)}));
}

TEST_F(OpenEvents, AFailedInsertDoesNotWedgeTheCamera) {
  LogCapture log;
  // The SQLite trigger makes each insert into events fail while reads and other tables go on
  // working.
  ASSERT_TRUE(app->db().exec(
      "CREATE TRIGGER no_room BEFORE INSERT ON events BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  report("motion", "motion");
  // The event enters the open table before its insert, so a failed insert has to take it out
  // again. If it stayed, later reports would merge into an event that has no row.
  EXPECT_FALSE(open());
  EXPECT_EQ(log.count("event insert: "), 1u);
  ASSERT_TRUE(app->db().exec("DROP TRIGGER no_room"));
  report("motion", "motion");
  ASSERT_TRUE(open());
  EXPECT_GT(open()->ID, 0);
  EXPECT_EQ(rows(), 1);
}

// ---- Capture ----

TEST_F(OpenEvents, CaptureWritesThePictureThenTheAnimationUnderOneLimit) {
  // A viewer of another camera hears nothing of this event's media.
  User stranger;
  stranger.Role = "viewer";
  stranger.Cameras = {"garden"};
  auto away = app->hub->SubscribeDev(stranger, "", [](const hubMsg& m) { return m.Type == "event_media"; });
  // Real time, unlike the driven clock: the capture's limit is a deadline on Clock. Together with
  // the time read at the check it brackets the moment the limit was set.
  const auto before = Clock::now();
  report("motion", "motion");
  const int64_t id = open()->ID;
  const std::string day = dayFolder(localTime(kMgrT0));
  const std::string rel = fmt::format("events/porch/{}/{}", day, id);
  // The fake is called with the absolute path, while the row and the messages hold the path
  // relative to the media folder. Once this call is seen, the snapshot attempt before it is over.
  waitCall(fmt::format("gif porch {}/{}.gif {}", app->mediaPath(), rel, kMgrT0));
  // The entries from the snapshot on are as many as all entries, so nothing was called ahead of
  // it.
  EXPECT_EQ(calls.from("snapshot porch 1280").size(), calls.size());
  EXPECT_TRUE(eventually([&] { return calls.has(fmt::format("detect {} porch JPEG-BYTES", id)); }));
  // The limit is 45 s. The lower bound leaves a second of slack; the upper one is exact, since the
  // limit was set before now.
  EXPECT_GE(deadline, before + seconds(44));
  EXPECT_LE(deadline, Clock::now() + seconds(45));

  const std::string pic = app->mediaPath() + "/" + rel + ".jpg";
  EXPECT_EQ(readFile(pic), "JPEG-BYTES");
  struct stat st {};
  ASSERT_EQ(::stat(pic.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // The fake is called before its file name is saved, so the row needs a wait. The picture's name
  // was saved earlier and can be read directly.
  EXPECT_TRUE(eventually([&] { return row(id).Gif == rel + ".gif"; }));
  EXPECT_EQ(row(id).Snapshot, rel + ".jpg");
  EXPECT_EQ(open()->Snapshot, rel + ".jpg");  // the open copy too: the next save keeps it
  EXPECT_TRUE(hub.has(fmt::format(R"(event_media {{"id":{},"snapshot":"{}.jpg"}})", id, rel)));
  EXPECT_TRUE(hub.has(fmt::format(R"(event_media {{"id":{},"gif":"{}.gif"}})", id, rel)));
  // This subscriber's filter accepts event_media, so the queue is empty because of the camera and
  // not because of the filter.
  EXPECT_EQ(away->queue.size(), 0u);
  app->hub->Unsubscribe(away);
}

TEST_F(OpenEvents, AFailedSnapshotIsRetriedAndTheAnimationStillMade) {
  LogCapture log;
  snapFails = gifFails = true;
  report("motion", "motion");
  const int64_t id = open()->ID;
  const std::string rel = fmt::format("events/porch/{}/{}", dayFolder(localTime(kMgrT0)), id);
  waitCall(fmt::format("retry {} porch {}.jpg", id, rel));
  // The animation's failure is the last step of the capture. Once it is logged, the snapshot's log
  // line and the calls can be checked without waiting.
  EXPECT_TRUE(eventually([&] { return log.has("gif porch: no frames"); }));
  EXPECT_TRUE(log.has("snapshot porch: camera asleep (trying again)"));
  EXPECT_TRUE(calls.has(fmt::format("gif porch {}/{}.gif {}", app->mediaPath(), rel, kMgrT0)));
  EXPECT_EQ(row(id).Snapshot, "");
  EXPECT_EQ(row(id).Gif, "");
  EXPECT_FALSE(hub.has(fmt::format(R"(event_media {{"id":{},"gif":"{}.gif"}})", id, rel)));
}

// ---- A restart ----

TEST_F(OpenEvents, RowsLeftOpenByAStoppedServerAreClosedAtStart) {
  addCamera("short", [](Camera& c) { c.Detect.MaxEventSec = 60; });
  auto add = [&](const std::string& cam, int64_t start) {
    return insertRow("INSERT INTO events(camera,kind,label,start) VALUES(?,'motion','motion',?)", cam,
                                 start);
  };
  const int64_t old = add("short", kMgrT0 - kDay);    // ends at its longest length
  const int64_t recent = add("porch", kMgrT0 - 5'000);  // ends now
  const int64_t gone = add("removed", kMgrT0 - kDay);  // an unknown camera's longest is 300 s
  const int64_t closed = insertRow(
      "INSERT INTO events(camera,kind,label,start,end) VALUES('porch','motion','motion',1,2)");
  // Opened on the same camera as the old row, so the row to close and the one to leave alone
  // cannot be told apart by camera.
  report("motion", "motion", 0, {}, std::nullopt, "short");  // open here: not touched
  const int64_t live = open("short")->ID;
  hub.take();

  mgr->closeLeftOpen();
  // The end is the start plus the camera's longest length, but not later than now. For old that is
  // 60 s after its start; for recent, 300 s would lie in the future, so it ends at the present
  // time.
  EXPECT_EQ(row(old).End, kMgrT0 - kDay + 60'000);
  EXPECT_EQ(row(recent).End, kMgrT0);
  EXPECT_EQ(row(gone).End, kMgrT0 - kDay + 300'000);
  EXPECT_EQ(row(closed).End, 2);
  EXPECT_EQ(row(live).End, 0);
  EXPECT_EQ(phases(), (std::vector<std::string>{fmt::format("end {} motion", old),
                                                fmt::format("end {} motion", recent),
                                                fmt::format("end {} motion", gone)}));
  for (int64_t id : {old, recent, gone}) waitCall(fmt::format("post {}", id));
}

// ---- Operations on open events ----

TEST_F(OpenEvents, OpenEventOperationsChangeTheOpenCopyAndTheRow) {
  report("motion", "motion", 0, {"yard"});
  const int64_t id = open()->ID;
  hub.take();

  mgr->addZones(id, {"drive", "yard"});
  EXPECT_EQ(open()->Zones, (std::vector<std::string>{"drive", "yard"}));
  EXPECT_EQ(row(id).Zones, (std::vector<std::string>{"drive", "yard"}));

  mgr->nameEvent(id, "car", "", false, 0.9);  // no upgrade allowed, other label: nothing
  EXPECT_EQ(phases(), std::vector<std::string>{});
  // With the upgrade allowed, label, kind and sub-label change together and one update is
  // published.
  mgr->nameEvent(id, "vehicle", "AB-123", true, 0.8);
  EXPECT_EQ(open()->Label, "vehicle");
  EXPECT_EQ(open()->Kind, "object");
  EXPECT_EQ(row(id).SubLabel, "AB-123");
  EXPECT_EQ(phases(), (std::vector<std::string>{fmt::format("update {} vehicle", id)}));
  mgr->nameEvent(id, "person", "", true, 0.7);  // a plate survives the upgrade
  EXPECT_EQ(open()->SubLabel, "AB-123");
  mgr->nameEvent(id, "animal", "", true, 0.9);  // never away from person
  EXPECT_EQ(row(id).Label, "person");

  mgr->setSubLabel(id, "Ann");
  EXPECT_EQ(open()->SubLabel, "Ann");
  EXPECT_EQ(row(id).SubLabel, "Ann");

  mgr->patchActive(id, {{"judge", json::Raw{"{}"}}}, "auto-false", false, "");
  // The arguments after the data are the verdict, whether it may replace another one, and the
  // sub-label; an empty one leaves the present value.
  mgr->patchActive(id, {}, "real", false, "");  // not over another verdict without force
  EXPECT_EQ(open()->Verdict, "auto-false");
  mgr->patchActive(id, {}, "real", true, "Bob");
  EXPECT_EQ(open()->Verdict, "real");
  EXPECT_EQ(open()->SubLabel, "Bob");
  EXPECT_EQ(open()->Data["judge"].text, "{}");
  EXPECT_EQ(row(id).Verdict, "");  // memory only

  // A stored, closed event is named through its row.
  advance(11'000);
  mgr->tick();
  ASSERT_FALSE(open());
  hub.take();
  // Taken from the row as it was saved at closing. The check is only that the late name does not
  // replace it.
  const std::string closedWith = row(id).SubLabel;
  mgr->setSubLabel(id, "late");  // a closed event keeps its row and is not announced again
  EXPECT_EQ(row(id).SubLabel, closedWith);
  EXPECT_EQ(phases(), std::vector<std::string>{});
  // This row was inserted directly and was never open, so nameEvent has no copy in memory and must
  // work on the row alone.
  const int64_t shut = insertRow(
      "INSERT INTO events(camera,kind,label,sublabel,start,end) VALUES('porch','motion','motion','x',1,2)");
  mgr->nameEvent(shut, "dog", "Rex", true, 0.6);
  EXPECT_EQ(row(shut).Label, "dog");
  EXPECT_EQ(row(shut).SubLabel, "Rex");  // "x" is no plate, so it went with the upgrade
}

TEST(EventLabels, NormLabelFoldsSynonyms) {
  // Known synonyms fold in any letter case and other labels are just lower-cased. Spaces are not
  // trimmed, so " person" is not taken for person.
  for (auto [in, out] : std::vector<std::pair<std::string, std::string>>{
           {"Truck", "vehicle"}, {"MOTORBIKE", "vehicle"}, {"dog_cat", "animal"}, {"Pedestrian", "person"},
           {" person", " person"}, {"Bird", "bird"}, {"", ""}})
    EXPECT_EQ(normLabel(in), out) << in;
}

// ---- Many at once ----

TEST_F(OpenEvents, ManyReportersTheLoopAndTheOperationsAtOnce) {
  for (int i = 0; i < 8; ++i) addCamera(fmt::format("c{}", i));
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  // One reporter for each camera, so several inserts and merges run at once. Every seventh report
  // is a person, which mixes upgrades in, and the gaps of 1 to 5 ms make events close quickly. The
  // index is captured by value because the loop goes on changing it.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        mgr->Trigger({.Camera = fmt::format("c{}", i), .Kind = n % 7 ? "motion" : "object",
                      .Label = n % 7 ? "motion" : "person", .Zones = {fmt::format("z{}", n % 3)},
                      .Gap = std::chrono::milliseconds(1 + n % 5)});
      }
    });
  threads.emplace_back([&] {
    while (!stop) {
      advance(10);  // past every gap: each tick closes what was not reported since the last
      mgr->tick();
    }
  });
  // Active gives copies, so an event may be closed by the loop before the operations reach it;
  // they have to cope with an id that is no longer open.
  threads.emplace_back([&] {
    for (int n = 0; !stop; ++n)
      for (const Event& e : mgr->Active()) {
        mgr->patchActive(e.ID, {{"n", json::Raw{std::to_string(n)}}}, "", false, "");
        mgr->addZones(e.ID, {"extra"});
        mgr->nameEvent(e.ID, "car", "AB-1", n % 2 == 0, 0.5);
      }
  });
  ASSERT_TRUE(eventually([&] { return rows() > 200; }, seconds(60)));
  stop = true;
  for (auto& t : threads) t.join();
  // The reporters are joined, so no new event can open. 60 s is past each gap, and one tick must
  // close all that is left, in memory and in the table.
  advance(60'000);
  mgr->tick();
  EXPECT_TRUE(mgr->Active().empty());
  EXPECT_EQ(one("SELECT COUNT(*) FROM events WHERE end=0"), 0);
}

}  // namespace
}  // namespace wv
