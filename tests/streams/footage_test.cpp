// The footage log and the footage check on a real App with synthetic recordings rows: merging and
// holes, the reasons of holes, each hole told once, the report and its cache, the task's passes, and
// the texts. Times are built in the server's local time, so the texts hold in any time zone.
#include "core/camera.h"
#include "streams/footage.h"

#include <atomic>
#include <ctime>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "base/clock.h"
#include "fake_time.h"
#include "core/router.h"
#include "ops/problems.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

// Unix ms of a local calendar time.
int64_t localMs(int y, int mon, int d, int h, int mi, int s = 0) {
  std::tm tm = calendarTm(y, mon, d, h, mi, s);
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

// Wednesday 11 June 2025, 2 pm: far from any daylight-saving change.
const int64_t kNow = localMs(2025, 6, 11, 14, 0);

class Footage : public AppFixture {
 protected:
  void addCamera(const std::string& id, const std::string& name, const std::string& mode = "continuous",
                 const std::string& stream = "main", bool enabled = true, int keepDays = 0) {
    Camera cam;
    cam.ID = id;
    cam.Name = name;
    cam.Enabled = enabled;
    cam.MainURL = "rtsp://127.0.0.1:8554/" + id;
    cam.Record.Mode = mode;
    cam.Record.Stream = stream;
    cam.Record.ContinuousDays = keepDays;
    ASSERT_TRUE(app->SaveCamera(cam));
  }
  // Back-to-back segments of `len` covering [from, to).
  void record(const std::string& cam, int64_t from, int64_t to, int64_t len = kMin, std::string stream = "main") {
    for (int64_t t = from; t < to; t += len) {
      ASSERT_TRUE(app->db().exec("INSERT INTO recordings(camera,stream,start,end,path) VALUES(?,?,?,?,?)", cam,
                                 stream, t, std::min(t + len, to), "x.mp4"));
    }
  }
  void logRow(int64_t ts, const std::string& cam, const std::string& kind, const std::string& detail) {
    footageInit(*app);
    ASSERT_TRUE(app->db().exec("INSERT INTO footage_log(ts,camera,kind,detail) VALUES(?,?,?,?)", ts, cam, kind,
                               detail));
  }
  void activityRow(int64_t ts, const std::string& area, const std::string& msg) {
    ASSERT_TRUE(app->db().exec("INSERT INTO activity(ts,level,area,msg) VALUES(?,'info',?,?)", ts, area, msg));
  }
  std::optional<Problem> gapProblem(const std::string& cam) {
    Problem p;
    auto found = app->db().GetDoc("problem", "footage|" + cam + "|gap", p);
    if (!found || !*found) return std::nullopt;
    return p;
  }
  // The info lines of the footage area (a problem writes its own warning line there too).
  std::vector<std::string> footageInfoLines() {
    auto rows =
        app->db().query<std::string>("SELECT msg FROM activity WHERE area='footage' AND level='info' ORDER BY id");
    return rows ? *rows : std::vector<std::string>{};
  }
  footageReported told(const std::string& cam) {
    footageReported r;
    (void)app->db().GetDoc("footagecheck", cam, r);
    return r;
  }
};

// ---- Merging and holes ----

TEST(FootageSpans, MergeAndFindGaps) {
  struct Case {
    const char* name;
    std::vector<footSpan> spans;
    std::vector<footSpan> merged;
    std::vector<footSpan> holes;
  };
  const int64_t f = 100 * kSec;  // window [f, t]
  const int64_t t = 1000 * kSec;
  const Case cases[] = {
      {"2 s apart merge", {{f, 160 * kSec}, {162 * kSec, t}}, {{f, t}}, {}},
      {"6 s apart is a hole", {{f, 160 * kSec}, {166 * kSec, t}}, {{f, 160 * kSec}, {166 * kSec, t}},
       {{160 * kSec, 166 * kSec}}},
      {"exactly 5 s apart is no hole", {{f, 160 * kSec}, {165 * kSec, t}}, {{f, 160 * kSec}, {165 * kSec, t}}, {}},
      {"clipped, outside and empty dropped, contained kept whole",
       {{0, f}, {50 * kSec, 200 * kSec}, {120 * kSec, 150 * kSec}, {300 * kSec, 300 * kSec}, {900 * kSec, 2000 * kSec},
        {t, t + kSec}},
       {{f, 200 * kSec}, {900 * kSec, t}},
       {{200 * kSec, 900 * kSec}}},
  };
  for (const auto& c : cases) {
    auto merged = mergeFootage(c.spans, f, t, kFootageMergeMs);
    EXPECT_EQ(merged, c.merged) << c.name;
    auto g = findGaps(merged, t, kFootageMinGapMs, 90 * kSec);
    EXPECT_EQ(g.holes, c.holes) << c.name;
    EXPECT_FALSE(g.open) << c.name;
  }
}

TEST(FootageSpans, NewestSegmentGrace) {
  const std::vector<footSpan> merged{{0, 1000 * kSec}};
  // 60-second segments give 90 s of grace: ended 80 s ago is still recording, 100 s ago is not.
  EXPECT_TRUE(findGaps(merged, 1080 * kSec, kFootageMinGapMs, 90 * kSec).holes.empty());
  auto g = findGaps(merged, 1100 * kSec, kFootageMinGapMs, 90 * kSec);
  EXPECT_TRUE(g.open);
  EXPECT_EQ(g.holes, (std::vector<footSpan>{{1000 * kSec, 1100 * kSec}}));
  EXPECT_TRUE(findGaps({}, 1100 * kSec, kFootageMinGapMs, 90 * kSec).holes.empty());
}

// ---- Texts ----

TEST(FootageText, DurText) {
  const std::pair<double, const char*> cases[] = {
      {0, "0 seconds"},     {1, "1 second"},       {1.4, "1 second"},     {59, "59 seconds"},
      {59.5, "1 minute"},   {90, "2 minutes"},     {3599, "60 minutes"},  {3600, "1 hour"},
      {3660, "1 hour 1 minute"}, {7500, "2 hours 5 minutes"}, {7259, "2 hours"}, {86400, "24 hours"}};
  for (auto [secs, want] : cases) EXPECT_EQ(durText(secs), want) << secs;
}

TEST(FootageText, ClockAndSecondsText) {
  EXPECT_EQ(clockText(localMs(2025, 6, 11, 9, 5), kNow), "9:05 am");
  EXPECT_EQ(clockText(localMs(2025, 6, 11, 0, 7), kNow), "12:07 am");
  EXPECT_EQ(clockText(localMs(2025, 6, 11, 12, 30), kNow), "12:30 pm");
  EXPECT_EQ(clockText(localMs(2025, 6, 10, 19, 5), kNow), "yesterday 7:05 pm");
  EXPECT_EQ(clockText(localMs(2025, 6, 9, 19, 5), kNow), "Mon 9 Jun 7:05 pm");
  EXPECT_EQ(clockText(localMs(2025, 6, 30, 23, 59), localMs(2025, 7, 1, 0, 1)), "yesterday 11:59 pm");
  EXPECT_EQ(clockText(localMs(2024, 12, 31, 8, 0), localMs(2025, 1, 2, 8, 0)), "Tue 31 Dec 8:00 am");
  EXPECT_EQ(secText(localMs(2025, 6, 11, 19, 5, 9)), "7:05:09 pm");
  EXPECT_EQ(secText(localMs(2025, 6, 11, 0, 0, 0)), "12:00:00 am");
}

TEST(FootageText, PercentText) {
  EXPECT_EQ(percentText(99'996, 100'000), "100%");
  EXPECT_EQ(percentText(99'995, 100'000), "100%");
  EXPECT_EQ(percentText(999'949, 1'000'000), "99.99%");
  EXPECT_EQ(percentText(1234, 10'000), "12.34%");  // no float error truncating to 12.33
  EXPECT_EQ(percentText(0, 0), "0.00%");
}

// ---- The footage log and the reasons ----

TEST_F(Footage, NoteMasksAndCutsTheDetail) {
  std::string detail = "rtsp://admin:hunter2@10.0.0.5/stream failed: ";
  for (int i = 0; i < 200; ++i) detail += "é";
  const int64_t before = nowMs();
  footageNote(*app, "front", "rec-fail", detail);
  footageNote(*app, "", "start", "1.2.3");
  auto rows = app->db().query<int64_t, std::string, std::string, std::string>(
      "SELECT ts, camera, kind, detail FROM footage_log ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  auto [ts, cam, kind, stored] = (*rows)[0];
  EXPECT_GE(ts, before);
  EXPECT_EQ(cam, "front");
  EXPECT_EQ(kind, "rec-fail");
  EXPECT_EQ(stored.find("hunter2"), std::string::npos);
  EXPECT_TRUE(stored.starts_with("rtsp://admin:xxxxx@10.0.0.5/stream failed: é")) << stored;
  ASSERT_TRUE(stored.ends_with("é…")) << stored;  // cut before a character, never inside one
  EXPECT_LE(stored.size(), kFootageDetailMax + std::string("…").size());
  EXPECT_GE(stored.size(), kFootageDetailMax - 1 + std::string("…").size());
  EXPECT_EQ(std::get<3>((*rows)[1]), "1.2.3");
  EXPECT_EQ(std::get<1>((*rows)[1]), "");
}

TEST_F(Footage, ReasonOfAHole) {
  const int64_t s = kNow - kHour;
  const int64_t e = s + kMin;
  struct Row {
    int64_t ts;
    const char* cam;
    const char* kind;
    const char* detail;
  };
  struct Case {
    const char* name;
    std::vector<Row> rows;
    const char* want;
  };
  const Case cases[] = {
      {"update stop 10 s before", {{s - 10 * kSec, "", "stop", "update"}}, "update"},
      {"update beats a start", {{s - 10 * kSec, "", "stop", "update"}, {s + 3 * kSec, "", "start", "v"}}, "update"},
      {"stop 16 s before is too early", {{s - 16 * kSec, "", "stop", "update"}}, "unknown"},
      {"other stop", {{s - 5 * kSec, "", "stop", "signal"}}, "restart"},
      {"start 3 s after the start, no stop", {{s + 3 * kSec, "", "start", "v"}}, "power"},
      {"disk-full 9 minutes before", {{s - 9 * kMin, "", "disk-full", "3 segments"}}, "disk"},
      {"rec-fail no space left", {{s + 10 * kSec, "front", "rec-fail", "write: no space left on device"}}, "disk"},
      {"rec-fail in capitals", {{e + 50 * kSec, "front", "rec-fail", "NO SPACE LEFT ON DEVICE"}}, "disk"},
      {"rec-fail of another kind", {{e + 30 * kSec, "front", "rec-fail", "connection refused"}}, "camera"},
      {"rec-fail too late", {{e + 61 * kSec, "front", "rec-fail", "connection refused"}}, "unknown"},
      {"rec-fail of another camera", {{s + 10 * kSec, "back", "rec-fail", "connection refused"}}, "unknown"},
      {"nothing", {}, "unknown"},
  };
  const std::pair<const char*, const char*> texts[] = {
      {"update", "server updating"}, {"restart", "server restarting"},
      {"power", "server restarted unexpectedly: crash or power cut"}, {"disk", "disk full"},
      {"camera", "camera offline or not sending video"}, {"unknown", "reason unknown"}};
  for (const auto& c : cases) {
    footageInit(*app);
    ASSERT_TRUE(app->db().exec("DELETE FROM footage_log"));
    for (const auto& r : c.rows) logRow(r.ts, r.cam, r.kind, r.detail);
    GapWhy why = gapReason(*app, "front", {s, e});
    EXPECT_EQ(why.kind, c.want) << c.name;
    for (auto [kind, text] : texts) {
      if (why.kind == kind) {
        EXPECT_EQ(why.text, text) << c.name;
      }
    }
  }
}

TEST_F(Footage, ReasonFromTheActivityLogBeforeTheFootageLog) {
  const int64_t s = kNow - kHour;
  const int64_t e = s + kMin;
  activityRow(s + 3 * kSec, "system", "Wardvale 1.2 started");
  EXPECT_EQ(gapReason(*app, "front", {s, e}).kind, "power");

  activityRow(s - 5 * kSec, "update", "Updated to 1.3");
  EXPECT_EQ(gapReason(*app, "front", {s, e}).kind, "update");

  // Once the footage log reaches back past the hole, the activity log is not read.
  logRow(s - 2 * kHour, "", "start", "1.1");
  EXPECT_EQ(gapReason(*app, "front", {s, e}).kind, "unknown");
}

// ---- The check ----

TEST_F(Footage, ShortUpdateHoleIsAnInfoLineLongerOnesAProblemEachToldOnce) {
  addCamera("front", "Front door");
  const int64_t h1 = kNow - 2 * kHour;  // 20 s hole
  const int64_t h2 = kNow - kHour;      // 40 s hole
  record("front", kNow - 25 * kHour, h1);
  record("front", h1 + 20 * kSec, h2);
  record("front", h2 + 40 * kSec, kNow);
  logRow(h1 - 10 * kSec, "", "stop", "update");
  logRow(h2 - 10 * kSec, "", "stop", "update");

  checkFootage(*app, kNow);
  EXPECT_EQ(footageInfoLines(),
            std::vector<std::string>{"Front door missed 20 seconds at " + clockText(h1, kNow) + " (server updating)"});
  auto p = gapProblem("front");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Count, 1);
  EXPECT_EQ(p->Title, "Front door missed 40 seconds at " + clockText(h2, kNow) + " (server updating)");
  // One day less the 60 s of the two holes.
  EXPECT_EQ(p->Detail, "Recording stopped at " + secText(h2) + " and started again at " + secText(h2 + 40 * kSec) +
                           ". Last 24 hours: 99.93% recorded.");
  EXPECT_EQ(told("front").until, h2 + 40 * kSec);

  record("front", kNow, kNow + 10 * kMin);
  checkFootage(*app, kNow + 10 * kMin);
  EXPECT_EQ(gapProblem("front")->Count, 1);
  EXPECT_EQ(footageInfoLines().size(), 1u);
}

TEST_F(Footage, OpenHoleToldOnceThenMissedWhenItCloses) {
  addCamera("front", "Front door");
  const int64_t began = kNow - 2 * kHour;
  const int64_t stopped = kNow - 100 * kSec;
  record("front", began, stopped);

  checkFootage(*app, kNow);  // open, but younger than 3 minutes
  EXPECT_FALSE(gapProblem("front"));

  const int64_t later = stopped + 181 * kSec;
  checkFootage(*app, later);
  auto p = gapProblem("front");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Title, "Front door has not recorded since " + clockText(stopped, later) + " (reason unknown)");
  EXPECT_EQ(p->Detail, "Nothing has been recorded for 3 minutes.");
  EXPECT_EQ(told("front").openFrom, stopped);

  checkFootage(*app, later + 10 * kMin);
  EXPECT_EQ(gapProblem("front")->Count, 1);

  // Recording resumes after 5 minutes: the hole is told again, closed, with its length.
  const int64_t resumed = stopped + 5 * kMin;
  const int64_t end = resumed + 15 * kMin;
  record("front", resumed, end);
  checkFootage(*app, end);
  p = gapProblem("front");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Count, 2);
  EXPECT_EQ(p->Title, "Front door missed 5 minutes at " + clockText(stopped, end) + " (reason unknown)");
  // Recording began within the last day: measured from then, 300 of its 8,300 seconds missing.
  EXPECT_EQ(p->Detail, "Recording stopped at " + secText(stopped) + " and started again at " + secText(resumed) +
                           ". Since recording began at " + clockText(began, end) + ": 96.38% recorded.");
  EXPECT_EQ(told("front").until, resumed);
}

TEST_F(Footage, OnlyWatchedCamerasAreChecked) {
  addCamera("events", "Events only", "events");
  addCamera("off", "Switched off", "continuous", "main", false);
  addCamera("subonly", "No sub link", "continuous", "sub");  // records "main" then
  addCamera("odd", "Unknown stream", "continuous", "hd");    // so does this one
  for (const char* cam : {"events", "off", "subonly", "odd"}) {
    record(cam, kNow - 3 * kHour, kNow - 2 * kHour);
    record(cam, kNow - 2 * kHour + kMin, kNow);
  }
  checkFootage(*app, kNow);
  EXPECT_FALSE(gapProblem("events"));
  EXPECT_FALSE(gapProblem("off"));
  EXPECT_TRUE(gapProblem("subonly"));
  EXPECT_TRUE(gapProblem("odd"));
}

// ---- The report ----

TEST_F(Footage, Report) {
  addCamera("front", "Front door");
  addCamera("back", "Back yard", "continuous", "main", true, 7);
  addCamera("side", "Side", "events");
  record("front", kNow - 3 * kDay, kNow - kHour, 10 * kMin);
  record("front", kNow - 50 * kMin, kNow - 200 * kSec);          // then nothing for 200 s: open
  record("front", kNow - 3 * kDay, kNow, 10 * kMin, "sub");       // another stream does not count
  logRow(kNow - 55 * kMin, "front", "rec-fail", "connection refused");

  FootageReport r = FootageCheck(*app, kNow);
  EXPECT_EQ(r.generated, kNow);
  EXPECT_EQ(r.minGapSeconds, 5);
  ASSERT_EQ(r.cameras.size(), 2u);
  // Camera-list order: by order, then by name.
  const FootageCamera& back = r.cameras[0];
  const FootageCamera& front = r.cameras[1];

  EXPECT_EQ(front.id, "front");
  EXPECT_EQ(front.stream, "main");
  EXPECT_EQ(front.keepDays, 30);
  EXPECT_EQ(front.oldest, kNow - 3 * kDay);
  EXPECT_FALSE(front.recording);
  // 24 h: 23 h + 2,800 s; 7 and 30 days: 71 h + 2,800 s.
  EXPECT_EQ(front.coverage.at("24h").percent, 99.07);
  EXPECT_EQ(front.coverage.at("24h").missedSeconds, 800);
  EXPECT_EQ(front.coverage.at("7d").percent, 42.72);
  EXPECT_EQ(front.coverage.at("7d").missedSeconds, 346'400);
  EXPECT_EQ(front.coverage.at("30d").percent, 9.96);
  EXPECT_EQ(front.coverage.at("30d").missedSeconds, 2'333'600);
  ASSERT_EQ(front.gaps.size(), 2u);
  EXPECT_EQ(front.gaps[0].start, kNow - 200 * kSec);
  EXPECT_EQ(front.gaps[0].end, kNow);
  EXPECT_EQ(front.gaps[0].seconds, 200);
  EXPECT_TRUE(front.gaps[0].open);
  EXPECT_EQ(front.gaps[0].reason, "unknown");
  EXPECT_EQ(front.gaps[1].start, kNow - kHour);
  EXPECT_EQ(front.gaps[1].seconds, 600);
  EXPECT_FALSE(front.gaps[1].open);
  EXPECT_EQ(front.gaps[1].reason, "camera");
  EXPECT_EQ(front.gaps[1].why, "camera offline or not sending video");

  // Without footage: zero everywhere, no holes, and not counted as stopped.
  EXPECT_EQ(back.id, "back");
  EXPECT_EQ(back.keepDays, 7);
  EXPECT_EQ(back.oldest, 0);
  EXPECT_TRUE(back.recording);
  EXPECT_TRUE(back.gaps.empty());
  for (auto [key, secs] : {std::pair{"24h", 86'400}, {"7d", 604'800}, {"30d", 2'592'000}}) {
    EXPECT_EQ(back.coverage.at(key).percent, 0) << key;
    EXPECT_EQ(back.coverage.at(key).missedSeconds, secs) << key;
  }

  std::string text = json::encode(r);
  EXPECT_NE(text.find("{\"id\":\"back\",\"name\":\"Back yard\",\"stream\":\"main\",\"keepDays\":7,\"oldest\":0,"
                      "\"coverage\":{\"24h\":{\"percent\":0,\"missedSeconds\":86400},"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"gaps\":[],\"recording\":true}"), std::string::npos) << text;
  EXPECT_NE(text.find("\"seconds\":600,\"reason\":\"camera\""), std::string::npos) << text;  // "open" left out
  EXPECT_NE(text.find("\"seconds\":200,\"open\":true,\"reason\":\"unknown\""), std::string::npos) << text;
}

TEST_F(Footage, ReportIsCachedForAMinute) {
  addCamera("front", "Front door");
  record("front", kNow - kHour, kNow - 30 * kMin);
  std::string first = json::encode(FootageCheck(*app, kNow));

  record("front", kNow - 30 * kMin, kNow);
  EXPECT_EQ(json::encode(FootageCheck(*app, kNow + 59 * kSec)), first);

  FootageReport fresh = FootageCheck(*app, kNow + 60 * kSec);
  EXPECT_EQ(fresh.generated, kNow + 60 * kSec);
  EXPECT_TRUE(fresh.cameras.at(0).recording);
}

TEST_F(Footage, RouteIsForAdmins) {
  auto get = [&](const std::string& role) {
    GuardHooks hooks;
    hooks.authenticate = [role](CoreHost&, Request&) {
      return std::optional<Auth>(
          Auth{.user = {.ID = "u1", .Username = "ann", .Role = role}, .session = {.kind = "web"}, .via = "bearer"});
    };
    Router r(app->host(), hooks);
    routesFootage(r, *app);
    Request req("GET", "/api/footage-check");
    Response res;
    r.serve(req, res);
    return std::pair{res.status(), res.body()};
  };
  EXPECT_EQ(get("viewer").first, 403);
  auto [status, body] = get("admin");
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(body.starts_with("{\"generated\":")) << body;
  EXPECT_NE(body.find("\"minGapSeconds\":5,\"cameras\":[]"), std::string::npos) << body;
}

// ---- The task ----

TEST_F(Footage, LoopPassesAndPrunesTheLog) {
  addCamera("front", "Front door");
  record("front", kNow - 3 * kHour, kNow - 2 * kHour);
  record("front", kNow - 2 * kHour + kMin, kNow);
  logRow(kNow - 36 * kDay, "", "start", "old");
  logRow(kNow - 34 * kDay, "", "start", "kept");

  Ctx ctx = withCancel(Ctx{});
  std::vector<Duration> sleeps;
  std::vector<Duration> windows;
  FootageLoopHooks hooks;
  FakeTime time{kNow};
  hooks.time = &time;
  hooks.sleep = [&](const Ctx& c, Duration d) {
    sleeps.push_back(d);
    if (sleeps.size() == 3) c.cancel();
    return !c.done();
  };
  hooks.reconcile = [&](StreamsServices&, Duration w) {
    windows.push_back(w);
    return 0;
  };
  footageLoop(*app, ctx, hooks);

  using namespace std::chrono;
  EXPECT_EQ(sleeps, (std::vector<Duration>{minutes(3), minutes(10), minutes(10)}));
  EXPECT_EQ(windows, (std::vector<Duration>{hours(72), hours(3)}));
  ASSERT_TRUE(gapProblem("front"));
  EXPECT_EQ(gapProblem("front")->Count, 1);
  auto left = app->db().query<std::string>("SELECT detail FROM footage_log ORDER BY ts");
  ASSERT_TRUE(left);
  EXPECT_EQ(*left, std::vector<std::string>{"kept"});
}

TEST_F(Footage, LoopEndsAtOnceWhenCancelled) {
  Ctx ctx = withCancel(Ctx{});
  ctx.cancel();
  std::atomic<int> passes = 0;
  FootageLoopHooks hooks;
  hooks.reconcile = [&](StreamsServices&, Duration) { return ++passes, 0; };
  footageLoop(*app, ctx, hooks);  // the real sleep: ends with the context
  EXPECT_EQ(passes, 0);
}

}  // namespace
}  // namespace wv
