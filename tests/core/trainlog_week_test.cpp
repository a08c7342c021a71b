// The training log's weeks: where a week starts in the site's time zone, and the weekly figures.
#include "motion/trainlog.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_events.h"
#include "core/timeloc.h"
#include "store/db.h"
#include "trainlog_fixture.h"

namespace wv {
namespace {

using namespace date::literals;

// ---- Weeks ----

TEST(TrainLogWeeks, WeekStartInTheSiteZone) {
  const date::time_zone* berlin = loadZone("Europe/Berlin");
  const date::time_zone* york = loadZone("America/New_York");
  ASSERT_TRUE(berlin && york);
  struct Case {
    const char* name;
    const date::time_zone* zone;
    int64_t now, want;
  };
  const std::vector<Case> cases = {
      {"utc wednesday", nullptr, utc(2026_y / 4 / 8, 12), utc(2026_y / 4 / 6, 0)},
      {"utc monday midnight", nullptr, utc(2026_y / 4 / 6, 0), utc(2026_y / 4 / 6, 0)},
      {"utc sunday belongs to the week before", nullptr, utc(2026_y / 4 / 5, 23, 59),
       utc(2026_y / 3 / 30, 0)},
      {"berlin monday 00:00 local", berlin, utc(2026_y / 4 / 5, 22), utc(2026_y / 4 / 5, 22)},
      {"berlin sunday 23:59 local", berlin, utc(2026_y / 4 / 5, 21, 59), utc(2026_y / 3 / 29, 22)},
      {"berlin week holding the clock change", berlin, utc(2026_y / 3 / 29, 12), utc(2026_y / 3 / 22, 23)},
      {"new york: monday in utc, sunday locally", york, utc(2026_y / 4 / 6, 2), utc(2026_y / 3 / 30, 4)},
      {"new york: sunday of the change", york, utc(2026_y / 3 / 9, 3, 30), utc(2026_y / 3 / 2, 5)},
  };
  for (const auto& c : cases) EXPECT_EQ(weekStartAt(c.zone, c.now), c.want) << c.name;
}

TEST_F(TrainLogTest, WeeklyFiguresFollowLocalMondays) {
  setZone("Europe/Berlin");
  // Wednesday 8 April 2026; the clocks went forward on Sunday 29 March.
  const int64_t now = utc(2026_y / 4 / 8, 10);
  const int64_t w0 = utc(2026_y / 3 / 22, 23);  // Monday 23 March 00:00 CET
  const int64_t w1 = utc(2026_y / 3 / 29, 22);  // Monday 30 March 00:00 CEST
  const int64_t w2 = utc(2026_y / 4 / 5, 22);   // Monday 6 April 00:00 CEST

  auto event = [&](const char* cam, const char* kind, int64_t start, const char* data,
                   const char* verdict = "") {
    ASSERT_TRUE(app->db().exec("INSERT INTO events(camera,kind,start,data,verdict) VALUES(?,?,?,?,?)", cam,
                               kind, start, data, verdict));
  };
  event("front", "motion", w0 - 30 * 60'000, "{}");  // Sunday 23:30 CET: before the first week
  event("front", "motion", w0 + 30 * 60'000, R"({"owner":"false"})");
  event("front", "object", w1 - 30 * 60'000, R"({"owner":"real"})");  // Sunday 23:30 CEST: still week 0
  event("back", "motion", w1, R"({"judge":{"hidden":1}})", "auto-false");
  event("front", "motion", w1 + 1, R"({"owner":"false"})");
  event("front", "doorbell", w1 + 2, "{}");  // not counted: kind
  event("front", "motion", w1 + 3, "not json");
  event("front", "motion", w2 - 1, R"({"judge":{"hidden":1}})");
  event("front", "motion", w2, "{}");
  event("front", "motion", w2 + kWeekMs, "{}");  // next week: not counted

  auto sample = [&](const char* cam, int64_t ev, const char* source, int64_t created) {
    ASSERT_TRUE(app->db().exec(
        "INSERT INTO samples(camera,event_id,label,features,source,created) VALUES(?,?,'x','[]',?,?)", cam,
        ev, source, created));
  };
  sample("front", 1, "owner", w0 + 1);
  sample("front", 1, "owner", w1 - 1);  // the same event twice in one week counts once
  sample("front", 2, "ai", w1 - 2);
  sample("back", 3, "agent", w1 - 3);
  sample("front", 4, "rules", w1 - 4);  // other sources are not counted
  sample("front", 0, "owner", w1 - 5);  // no event
  sample("front", 1, "owner", w1 + 5);  // the same event again in the next week

  auto decision = [&](const char* action, int undone, int64_t ts) {
    ASSERT_TRUE(app->db().exec("INSERT INTO ai_decisions(ts,step,action,undone) VALUES(?,'dupes',?,?)", ts,
                               action, undone));
  };
  decision("merged", 0, w2 + 1);
  decision("merged", 1, w2 + 2);
  decision("kept", 0, w2 + 3);
  decision("none", 0, w2 + 4);
  decision("removed", 0, w1 - 1);
  auto pair = [&](const char* source, const char* label, int64_t created) {
    ASSERT_TRUE(
        app->db().exec("INSERT INTO match_pairs(kind,a,b,label,source,created) VALUES('person',1,2,?,?,?)",
                       label, source, created));
  };
  pair("merge", "same", w1 + 10);
  pair("yes", "same", w1 + 11);
  pair("yes", "different", w1 + 12);
  pair("auto", "same", w1 + 13);
  sql("INSERT INTO identity_suggestions(a,b,state,created) "
      "VALUES(1,2,'open',1),(1,3,'done',1),(2,3,'open',1)");

  auto weeks = trainStatsAt(motionServices(*app), "", 3, now);
  ASSERT_EQ(weeks.size(), 3u);
  auto row = [](const TrainWeek& w) {
    return std::vector<int64_t>{w.Start,       w.Alerts,   w.NotUseful, w.Answered,    w.Hidden,
                                w.TaughtOwner, w.TaughtAI, w.MergedAI,  w.MergedOwner, w.AIDecisions};
  };
  // Columns: start, alerts, notUseful, answered, hidden, taughtOwner, taughtAI, mergedAI, mergedOwner,
  // aiDecisions.
  EXPECT_EQ(row(weeks[0]), (std::vector<int64_t>{w0, 2, 1, 2, 0, 1, 2, 0, 0, 1}));
  EXPECT_EQ(row(weeks[1]), (std::vector<int64_t>{w1, 2, 1, 1, 2, 1, 0, 0, 2, 0}));
  EXPECT_EQ(row(weeks[2]), (std::vector<int64_t>{w2, 1, 0, 0, 0, 0, 0, 1, 0, 2}));

  // With a camera, only per-camera figures count.
  auto front = trainStatsAt(motionServices(*app), "front", 3, now);
  EXPECT_EQ(row(front[0]), (std::vector<int64_t>{w0, 2, 1, 2, 0, 1, 1, 0, 0, 0}));
  EXPECT_EQ(row(front[1]), (std::vector<int64_t>{w1, 2, 1, 1, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(row(front[2]), (std::vector<int64_t>{w2, 1, 0, 0, 0, 0, 0, 0, 0, 0}));

  // The number of weeks, and the last one is the current week.
  for (auto [asked, want] :
       std::vector<std::pair<int64_t, std::size_t>>{{30, 8}, {26, 26}, {0, 8}, {-1, 8}, {1, 1}}) {
    auto got = trainStatsAt(motionServices(*app), "", asked, now);
    ASSERT_EQ(got.size(), want) << asked;
    EXPECT_EQ(got.back().Start, w2) << asked;
  }
  // 26 weeks reach back across last autumn's change: every start is a local Monday 00:00.
  const date::time_zone* berlin = loadZone("Europe/Berlin");
  for (const auto& w : trainStatsAt(motionServices(*app), "", 26, now)) {
    auto local =
        berlin->to_local(date::sys_time<std::chrono::milliseconds>{std::chrono::milliseconds{w.Start}});
    auto day = date::floor<date::days>(local);
    EXPECT_EQ(date::weekday{day}, date::Monday);
    EXPECT_EQ(local - day, std::chrono::milliseconds{0});
  }

  TrainSnapshot snap = trainSnapshot(motionServices(*app));
  EXPECT_EQ(snap.OpenAsks, 2);
  EXPECT_EQ(snap.Pairs, 4);
  EXPECT_EQ(snap.Accuracy, 0);  // nothing answered
}

}  // namespace
}  // namespace wv
