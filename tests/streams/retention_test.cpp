// Retention's rules on a real App with synthetic rows and files: each deletion rule, the free-space rule
// with an injected disk, an event in progress, the schedule and the storage report.
#include "streams/retention.h"

#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "base/clock.h"
#include "events/events.h"
#include "json_value.h"
#include "retention_fixture.h"
#include "store/db.h"
#include "streams/segments.h"
#include "testkit.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

// "5 Mar 09:07" in local time, as the storage notes and problems write a moment.
std::string stamp(int64_t ms) {
  std::time_t t = ms / 1000;
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%b %H:%M", &tm);
  return std::to_string(tm.tm_mday) + " " + text;
}

class FakeEvents : public EventManager {
 public:
  std::vector<Event> active;
  std::vector<Event> Active() override { return active; }
};

TEST_F(Retention, AgeRules) {
  addCamera("a");     // the global days
  addCamera("b", 3);  // its own days
  storage(Json::object({{"continuousDays", 14}, {"eventDays", 60}, {"minFreePercent", 0}}));
  struct Case {
    const char* name;
    std::string cam;
    int64_t endAgo;
    int64_t keep;
    bool survives;
  };
  const std::vector<Case> cases = {
      {"serves nothing, ended 9 minutes ago", "a", 9 * kMin, kKeepShort, true},
      {"serves nothing, ended 11 minutes ago", "a", 11 * kMin, kKeepShort, false},
      {"continuous, 13 of the global 14 days", "a", 13 * kDay, kKeepContinuous, true},
      {"continuous, 15 of the global 14 days", "a", 15 * kDay, kKeepContinuous, false},
      {"continuous, 2 of its own 3 days", "b", 2 * kDay, kKeepContinuous, true},
      {"continuous, 4 of its own 3 days", "b", 4 * kDay, kKeepContinuous, false},
      {"event footage kept two more days", "a", 20 * kDay, now + 2 * kDay, true},
      {"event footage whose mark has passed", "a", 20 * kDay, now - 1, false},
      {"event footage younger than the days", "b", 1 * kDay, now - 1, true},
      {"starred, a year old", "a", 400 * kDay, kKeepStarred, true},
      {"camera gone, past the global days", "gone", 15 * kDay, kKeepContinuous, false},
      {"camera gone, within the global days", "gone", 13 * kDay, kKeepContinuous, true},
      {"camera gone, short footage within the days", "gone", 20 * kMin, kKeepShort, true},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) ids.push_back(seg(c.cam, now - c.endAgo, c.keep));

  ASSERT_TRUE(RunRetention(*app, env));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(row(ids[i]), cases[i].survives);
    EXPECT_EQ(file(ids[i]), cases[i].survives);
  }
}

TEST_F(Retention, ShortFootageIsFoundAgainOnLaterPasses) {
  addCamera("a");
  storage(Json::object({{"minFreePercent", 0}}));
  const int64_t young = seg("a", now - 5 * kMin, kKeepShort);
  ASSERT_TRUE(RunRetention(*app, env));
  EXPECT_TRUE(row(young));

  // Five minutes on it is due; meanwhile a late listing added short footage from two days ago.
  advance(6 * kMin);
  const int64_t late = seg("a", now - 2 * kDay, kKeepShort);
  const int64_t fresh = seg("a", now - 1 * kMin, kKeepShort);
  ASSERT_TRUE(RunRetention(*app, env));
  EXPECT_FALSE(row(young));
  EXPECT_FALSE(row(late));
  EXPECT_TRUE(row(fresh));
  EXPECT_FALSE(file(young));
  EXPECT_FALSE(file(late));
}

TEST_F(Retention, EventsPastTheirDays) {
  addCamera("a");
  storage(Json::object({{"eventDays", 10}, {"minFreePercent", 0}}));
  writeBytes(app->mediaPath({"snapshots", "old.jpg"}));
  writeBytes(dir + "/outside.jpg");
  const int64_t old = event("a", now - 11 * kDay, false, "snapshots/old.jpg");
  const int64_t young = event("a", now - 9 * kDay);
  const int64_t starred = event("a", now - 30 * kDay, true);
  const int64_t escape = event("a", now - 11 * kDay, false, "../outside.jpg");
  const int64_t goneOld = event("gone", now - 11 * kDay);
  const int64_t goneStarred = event("gone", now - 11 * kDay, true);
  ASSERT_TRUE(app->db().exec("INSERT INTO samples(camera,event_id,label,features,created) VALUES('a',?,'x','[]',0)",
                             old));

  ASSERT_TRUE(RunRetention(*app, env));
  EXPECT_FALSE(eventRow(old));
  EXPECT_FALSE(fs::exists(app->mediaPath({"snapshots", "old.jpg"})));
  EXPECT_EQ(**app->db().queryOne<int64_t>("SELECT COUNT(*) FROM samples"), 0);
  EXPECT_TRUE(eventRow(young));
  EXPECT_TRUE(eventRow(starred));
  EXPECT_FALSE(eventRow(escape));
  EXPECT_TRUE(fs::exists(dir + "/outside.jpg"));  // a picture path may not lead out of the media folder
  EXPECT_FALSE(eventRow(goneOld));
  EXPECT_TRUE(eventRow(goneStarred));
}

TEST_F(Retention, SizeCapsDeleteTheOldestUnstarred) {
  addCamera("a", 0, 1);  // 1 GB
  addCamera("b");
  storage(Json::object({{"continuousDays", 365}, {"maxGB", 2}, {"minFreePercent", 0}}));
  constexpr int64_t k100MB = 100'000'000;
  const int64_t starred = seg("a", now - 100 * kMin, kKeepStarred, k100MB);
  std::vector<int64_t> a, b;
  for (int i = 0; i < 15; ++i) a.push_back(seg("a", now - (90 - i) * kMin, kKeepContinuous, k100MB, i < 3));
  // Camera "b" holds 1.6 GB; with "a" trimmed to 1.0 GB (plus its starred 0.1) the total is 2.7 GB.
  for (int i = 0; i < 16; ++i) b.push_back(seg("b", now - (95 - 2 * i) * kMin, kKeepContinuous, k100MB, false));

  ASSERT_TRUE(RunRetention(*app, env));
  EXPECT_TRUE(row(starred));
  // "a": 1.5 GB of unstarred plus the starred 0.1 -> 0.6 GB over; its six oldest go.
  for (int i = 0; i < 15; ++i) EXPECT_EQ(row(a[i]), i >= 6) << i;
  EXPECT_FALSE(file(a[0]));
  // Total: 0.1 + 0.9 + 1.6 = 2.6 GB -> 0.6 GB over, oldest first across cameras (six of "b"), the star kept.
  auto total = **app->db().queryOne<int64_t>("SELECT SUM(size) FROM recordings");
  EXPECT_LE(total, 2'000'000'000);
  EXPECT_GT(total, 2'000'000'000 - k100MB);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(row(b[i]), i >= 6) << i;
  EXPECT_TRUE(row(starred));
  // All of it within its 365 days: each camera's owner is told what its cap took.
  auto early = problemDoc("storage|a|early-delete");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->Title, "Size limit: footage deleted early");
  EXPECT_EQ(early->Detail, "To keep Cam a within its limit of 1 GB, 600 MB of Cam a's footage (6 segments, " +
                               stamp(now - 91 * kMin) + " to " + stamp(now - 85 * kMin) +
                               ") was deleted before its 365 days were up. Raise the limit or lower the days kept.");
  early = problemDoc("storage|b|early-delete");
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->Detail.starts_with("To keep all footage within its limit of 2 GB, 600 MB of Cam b's footage "
                                        "(6 segments, "))
      << early->Detail;
}

TEST_F(Retention, FreeSpaceDeletesOldestUntilTheShareIsBack) {
  addCamera("a");
  storage(Json::object({{"continuousDays", 30}, {"minFreePercent", 15}}));
  // A disk of 50,000 bytes that holds only the recordings: free space follows the rows' sizes.
  disk = [this] {
    int64_t used = **app->db().queryOne<int64_t>("SELECT COALESCE(SUM(size),0) FROM recordings");
    return DiskSpace{static_cast<uint64_t>(50'000 - used), 50'000};
  };
  const int64_t starred = seg("a", now - 29 * kDay, kKeepStarred, 100);
  std::vector<int64_t> ids;
  for (int i = 0; i < 450; ++i) ids.push_back(seg("a", now - 20 * kDay + i * kMin, kKeepContinuous, 100));
  // 451 rows of 100 bytes leave 9.8 % free, 2,600 bytes short of 15 %: the 26 oldest unstarred go, no more.
  ASSERT_TRUE(RunRetention(*app, env));
  EXPECT_TRUE(row(starred));
  for (int i = 0; i < 450; ++i) ASSERT_EQ(row(ids[i]), i >= 26) << i;
  EXPECT_FALSE(file(ids[0]));
  ASSERT_EQ(notes.size(), 1u);
  // The oldest footage left is the starred segment.
  EXPECT_EQ(notes[0], "|disk-full|26 segments; oldest footage now from " + stamp(now - 29 * kDay - kMin));
  // All of it younger than the 30 days kept: the owner is told, for the camera.
  auto early = problemDoc("storage|a|early-delete");
  ASSERT_TRUE(early);
  EXPECT_EQ(early->Camera, "a");
  EXPECT_EQ(early->Title, "Disk full: footage deleted early");
  EXPECT_EQ(early->Detail, "To keep recording, 2.6 kB of Cam a's footage (26 segments, " +
                               stamp(now - 20 * kDay - kMin) + " to " + stamp(now - 20 * kDay + 25 * kMin) +
                               ") was deleted before its 30 days were up. Add space or lower the days kept.");
  EXPECT_FALSE(problemDoc("storage||early-delete"));
  EXPECT_FALSE(problemDoc("storage||full-other"));
}

TEST_F(Retention, FootageDeletedBeforeItsDaysIsToldPerCameraEvenWhenNoneIsLeft) {
  addCamera("a", 3);
  storage(Json::object({{"continuousDays", 14}, {"eventDays", 60}, {"minFreePercent", 50}}));
  disk = [] { return DiskSpace{1, 1'000'000'000}; };  // always full: everything that may go, goes
  struct Case {
    const char* name;
    std::string cam;
    int64_t endAgo, keep, size;
  } cases[] = {
      {"a day of its own 3", "a", kDay, kKeepContinuous, 1000},
      {"5 days, past its 3: due anyway", "a", 5 * kDay, kKeepContinuous, 20'000},
      {"event footage kept another day", "a", 10 * kDay, now + kDay, 1500},
      {"serving nothing", "a", 2 * kMin, kKeepShort, 30'000},
      {"a camera gone, within the global 14", "gone", 2 * kDay, kKeepContinuous, 700},
  };
  for (const Case& c : cases) seg(c.cam, now - c.endAgo, c.keep, c.size);
  ASSERT_TRUE(RunRetention(*app, env));
  EXPECT_EQ(rows(), 0);
  auto a = problemDoc("storage|a|early-delete");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Detail, "To keep recording, 2.5 kB of Cam a's footage (2 segments, " + stamp(now - 10 * kDay - kMin) +
                           " to " + stamp(now - kDay) +
                           ") was deleted before its 3 days were up. Add space or lower the days kept.");
  auto gone = problemDoc("storage|gone|early-delete");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(gone->Detail.starts_with("To keep recording, 700 bytes of gone's footage (1 segment, ")) << gone->Detail;
  EXPECT_NE(gone->Detail.find("before its 14 days were up"), std::string::npos) << gone->Detail;
}

TEST_F(Retention, FreeSpaceStopsAfterTwoBatchesWhenOtherFilesFillTheDisk) {
  addCamera("a");
  storage(Json::object({{"continuousDays", 30}, {"minFreePercent", 10}}));
  disk = [] { return DiskSpace{1'000, 100'000}; };  // 1 % free, whatever is deleted
  for (int i = 0; i < 450; ++i) seg("a", now - 20 * kDay + i * kMin, kKeepContinuous, 1000);
  ASSERT_TRUE(RunRetention(*app, env));
  EXPECT_EQ(rows(), 432);  // two batches of the 9,000 bytes it lacks, then it gave up
  auto full = problemDoc("storage||full-other");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->Title, "Disk full, and not by recordings");
  EXPECT_EQ(full->Detail, "Deleting old footage didn't free space on " + app->mediaPath() +
                              ", so clean-up stopped to keep the rest. Free up space on that disk or choose "
                              "another recordings folder.");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_TRUE(notes[0].starts_with("|disk-full|18 segments; ")) << notes[0];

  // A disk that cannot be measured switches the rule off.
  disk = [] { return DiskSpace{}; };
  ASSERT_TRUE(RunRetention(*app, env));
  EXPECT_EQ(rows(), 432);
}

TEST_F(Retention, FootageOfAnEventInProgressIsNeverDeleted) {
  addCamera("a", 1, 0.000001);
  addCamera("b");
  storage(Json::object({{"continuousDays", 1}, {"eventDays", 1}, {"minFreePercent", 10}}));
  disk = [] { return DiskSpace{1, 1'000'000}; };  // always full: the space rule takes all it may
  auto events = std::make_unique<FakeEvents>();
  Event open;
  open.ID = event("a", now - 3 * kDay);
  open.Camera = "a";
  open.Start = now - 3 * kDay;  // running for three days, past the keep days and any short limit
  events->active.push_back(open);
  app->events = std::move(events);

  const int64_t before = seg("a", open.Start - 10 * kMin, kKeepContinuous);  // ends before the event's margin
  const int64_t margin = seg("a", open.Start - 1000, kKeepShort);            // ends inside the 5-second margin
  const int64_t shortOld = seg("a", now - 2 * kDay, kKeepShort);
  const int64_t contOld = seg("a", now - 2 * kDay + kMin, kKeepContinuous);
  const int64_t recent = seg("a", now - 11 * kMin, kKeepShort);
  const int64_t other = seg("b", now - 2 * kDay, kKeepContinuous);

  ASSERT_TRUE(RunRetention(*app, env));
  EXPECT_FALSE(row(before));
  EXPECT_FALSE(row(other));
  for (int64_t id : {margin, shortOld, contOld, recent}) {
    EXPECT_TRUE(row(id)) << id;
    EXPECT_TRUE(file(id)) << id;
  }
  EXPECT_TRUE(eventRow(open.ID));  // the open event itself stays too

  // Once it ends, its footage is ordinary footage again.
  static_cast<FakeEvents&>(*app->events).active.clear();
  ASSERT_TRUE(RunRetention(*app, env));
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(eventRow(open.ID));
}

TEST_F(Retention, TheLastSegmentOfAnHourTakesItsEmptyFoldersAlong) {
  addCamera("a");
  storage(Json::object({{"continuousDays", 1}, {"minFreePercent", 0}}));
  const int64_t old = seg("a", now - 3 * kDay, kKeepContinuous);
  const fs::path hour = fs::path(paths[old]).parent_path();
  ASSERT_TRUE(RunRetention(*app, env));
  EXPECT_FALSE(fs::exists(hour));
  EXPECT_FALSE(fs::exists(hour.parent_path()));
  EXPECT_FALSE(fs::exists(app->mediaPath({"recordings", "a"})));
  EXPECT_TRUE(fs::exists(app->mediaPath({"recordings"})));
}

// ---- Clock jumps ----

TEST_F(Retention, AClockJumpHoldsBackEveryAgeRuleUntilTheClockHolds) {
  addCamera("a");
  storage(Json::object({{"continuousDays", 1}, {"eventDays", 1}, {"minFreePercent", 0}}));
  auto sessions = [&] { return **app->db().queryOne<int64_t>("SELECT COUNT(*) FROM sessions"); };
  struct Case {
    const char* name;
    int64_t step;
    std::string said;
  };
  for (const Case& c : std::vector<Case>{{"forward 100 days", 100 * kDay, "moved forward by about 100 days"},
                                         {"back one hour", -60 * kMin, "moved back by about 1 hour"}}) {
    SCOPED_TRACE(c.name);
    // What the pass deletes by age once the clock holds: footage and an event past their day, footage
    // that serves nothing; and a sign-in valid for another day, which only a jump of days would end.
    const int64_t cont = seg("a", now - 3 * kDay, kKeepContinuous);
    const int64_t unused = seg("a", now - 20 * kMin, kKeepShort);
    const int64_t ev = event("a", now - 3 * kDay);
    ASSERT_TRUE(app->db().exec(
        "INSERT INTO sessions(token,user_id,kind,created,last_used,expires) VALUES(?, 'u', 'web', ?, ?, ?)",
        std::string(c.name), now, now, now + kDay));
    auto kept = [&] {
      EXPECT_TRUE(row(cont));
      EXPECT_TRUE(file(cont));
      EXPECT_TRUE(row(unused));
      EXPECT_TRUE(eventRow(ev));
      EXPECT_EQ(sessions(), 1);
    };

    advance(5 * kMin);
    time.jumpWall(c.step);
    now = time.wallMs();
    ASSERT_TRUE(RunRetention(*app, env));
    kept();
    auto p = problemDoc("system||clock-jump");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->Status, "open");
    EXPECT_EQ(p->Title, "Clock jumped");
    EXPECT_NE(p->Detail.find(c.said), std::string::npos) << p->Detail;

    // Set right again, which is a step as well.
    advance(5 * kMin);
    time.jumpWall(-c.step);
    now = time.wallMs();
    ASSERT_TRUE(RunRetention(*app, env));
    kept();
    EXPECT_EQ(problemDoc("system||clock-jump")->Status, "open");

    // Holding steady: the problem clears and ages count again.
    advance(5 * kMin);
    ASSERT_TRUE(RunRetention(*app, env));
    EXPECT_EQ(problemDoc("system||clock-jump")->Status, "fixed");
    EXPECT_FALSE(row(cont));
    EXPECT_FALSE(file(cont));
    EXPECT_FALSE(row(unused));
    EXPECT_FALSE(eventRow(ev));
    EXPECT_EQ(sessions(), 1);  // still valid
    ASSERT_TRUE(app->db().exec("DELETE FROM sessions"));
  }
}

TEST_F(Retention, FootageStampedAheadOfTheClockHoldsBackTheAgeRules) {
  // The clock was set back while the server was down: no step to see, but the newest recording starts
  // an hour after the time now.
  addCamera("a");
  storage(Json::object({{"continuousDays", 1}, {"minFreePercent", 0}}));
  const int64_t old = seg("a", now - 3 * kDay, kKeepContinuous);
  const int64_t ahead = seg("a", now + 61 * kMin, kKeepContinuous);
  ASSERT_TRUE(RunRetention(*app, env));
  EXPECT_TRUE(row(old));
  auto p = problemDoc("system||clock-jump");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Status, "open");
  EXPECT_NE(p->Detail.find("The newest recording starts about 1 hour after the server's time"), std::string::npos)
      << p->Detail;

  // Recording goes on with the clock as it is now: the newest footage is no longer ahead of it.
  advance(5 * kMin);
  seg("a", now, kKeepContinuous);
  ASSERT_TRUE(RunRetention(*app, env));
  EXPECT_EQ(problemDoc("system||clock-jump")->Status, "fixed");
  EXPECT_FALSE(row(old));
  EXPECT_TRUE(row(ahead));  // its end is still to come
}

TEST_F(Retention, StorageStatsGroupsByCameraAndStream) {
  ASSERT_TRUE(app->db().exec(
      "INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) VALUES"
      "('a','main',0,43200000,'/x',1000,0),('a','main',43200000,86400000,'/y',3000,0),"
      "('a','sub',0,30000,'/z',50,0),('b','main',100,200,'/w',7,0)"));
  StorageUse s = StorageStats(*app);
  EXPECT_EQ(s.Path, app->mediaPath());
  EXPECT_GT(s.Total, 0u);
  EXPECT_EQ(s.Used, 4057);
  ASSERT_EQ(s.Cameras.size(), 2u);
  const StorageGroup& main = s.Cameras["a"]["main"];
  EXPECT_EQ(main.Segments, 2);
  EXPECT_EQ(main.Bytes, 4000);
  EXPECT_EQ(main.Oldest, 0);
  EXPECT_EQ(main.Newest, 86400000);
  EXPECT_DOUBLE_EQ(main.BytesPerDay, 4000);
  EXPECT_EQ(s.Cameras["a"]["sub"].BytesPerDay, 0);  // half a minute recorded: too little to say
  Json j = Json::parse(json::encode(s));
  EXPECT_EQ(j["cameras"]["b"]["main"]["segments"], 1);
  EXPECT_TRUE(j["collections"].contains("items"));
}

// ---- The schedule ----

TEST(RetentionLoop, PassesAt20SecondsThenEveryFiveMinutesFromTheStart) {
  TimePoint t{};
  std::vector<double> passes;  // seconds from the start
  int overrunAt = -1;
  Ctx ctx = withCancel(Ctx());
  auto sleep = [&](const Ctx& c, Duration d) {
    if (c.done()) return false;
    t += d;
    return true;
  };
  auto clock = [&] { return t; };
  auto pass = [&] {
    passes.push_back(std::chrono::duration<double>(t - TimePoint{}).count());
    if (static_cast<int>(passes.size()) == overrunAt) t += std::chrono::minutes(11);  // a long pass
    if (passes.size() == 6) ctx.cancel();
  };
  overrunAt = 3;
  retentionLoop(ctx, sleep, clock, pass);
  // 20 s, 5 min, 10 min (runs 11 minutes, to 21:00: the ticks at 15 and 20 collapse into one, at once),
  // then 25 and 30 minutes.
  EXPECT_EQ(passes, (std::vector<double>{20, 300, 600, 1260, 1500, 1800}));
}

TEST(RetentionLoop, EndsWithItsContextEvenDuringTheFirstWait) {
  Ctx ctx = withCancel(Ctx());
  ctx.cancel();
  int passes = 0;
  retentionLoop(ctx, sleepCtx, Clock::now, [&] { ++passes; });
  EXPECT_EQ(passes, 0);
}

}  // namespace
}  // namespace wv
