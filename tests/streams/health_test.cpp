// Camera health and the offline watch, against stand-ins for the managers they read.

#include "streams/health.h"

#include <gtest/gtest.h>

#include "app/wire_events.h"
#include "app_fixture.h"
#include "core/camera.h"
#include "core/hub.h"
#include "events/automations.h"
#include "fake_time.h"
#include "json_value.h"
#include "motion/motion.h"
#include "ops/problems.h"
#include "settings_edit.h"
#include "store/db.h"
#include "streams/camev.h"
#include "streams/recorder.h"
#include "streams/streams.h"
#include "testkit.h"

namespace wv {
namespace {

struct FakeStreams : StreamManager {
  std::map<std::string, StreamStat> StreamStats() override { return stats; }
  std::map<std::string, StreamStat> stats;
};

struct FakeRecorders : RecorderManager {
  std::map<std::string, recorder> Status() const override {
    std::lock_guard lock(mu);
    return recs;
  }
  void put(const std::string& cam, const std::string& stream, std::string status, int64_t started, int64_t last,
           std::string err = "", int64_t quietMs = 0) {
    std::lock_guard lock(mu);
    recorder& r = recs[cam + "/" + stream];
    r.key = cam + "/" + stream;
    r.cam = cam;
    r.stream = stream;
    r.Status = std::move(status);
    r.Started = started;
    r.LastSegment = last;
    r.Error = std::move(err);
    r.quietMs = quietMs;
  }
  void drop(const std::string& key) {
    std::lock_guard lock(mu);
    recs.erase(key);
  }
  mutable std::mutex mu;
  std::map<std::string, recorder> recs;
};

struct FakeWatchers : CameraEventManager {
  std::map<std::string, camevState> Status() const override { return states; }
  std::map<std::string, camevState> states;
};

struct FakeMotion : MotionManager {
  MotionLevel Level(std::string_view id) override {
    if (id != "front") return {};
    return MotionLevel{.status = "watching", .level = 2.5, .active = true};
  }
};

struct HealthRules : AutomationEngine {
  using AutomationEngine::AutomationEngine;
  void Fire(TriggerCtx t) override { fired.add(t.Type + " " + t.Camera); }
  CallLog fired;
};

class Health : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    for (const char* id : {"front", "back"}) {
      Camera c;
      c.ID = id;
      c.Name = id;
      c.Enabled = std::string_view(id) == "front";
      c.MainURL = "rtsp://127.0.0.1:8554/" + c.ID;
      if (c.ID == "front") c.SubURL = "rtsp://127.0.0.1:8554/front_sub";
      ASSERT_TRUE(app->SaveCamera(c));
    }
    auto s = std::make_unique<FakeStreams>();
    streams = s.get();
    app->streams = std::move(s);
    auto r = std::make_unique<FakeRecorders>();
    recs = r.get();
    app->rec = std::move(r);
    auto rules = std::make_unique<HealthRules>(eventServices(*app));
    fired = &rules->fired;
    app->automation = std::move(rules);
    page = app->hub->SubscribeDev(std::nullopt, "");
  }

  Json health(const std::string& cam) {
    auto all = cameraHealth(*app);
    auto it = all.find(cam);
    return it == all.end() ? Json() : Json::parse(it->second.text);
  }
  std::vector<std::string> activity() {
    std::vector<std::string> out;
    auto rows = app->db().query<std::string, std::string, std::string>(
        "SELECT level, area, msg FROM activity WHERE area='camera' ORDER BY id");
    for (const auto& [level, area, msg] : rows.value_or(decltype(rows)::value_type{})) out.push_back(level + " " + msg);
    return out;
  }
  std::vector<std::string> pages() {
    std::vector<std::string> out;
    while (auto f = page->queue.tryPop()) out.push_back(*f->bytes);
    return out;
  }
  // One tick at `now`, returning what it told the owner, the rules and open pages.
  std::vector<std::string> tick(int64_t now) {
    size_t before = activity().size();
    offlineTick(*app, offline, now);
    std::vector<std::string> out;
    auto lines = activity();
    out.insert(out.end(), lines.begin() + static_cast<long>(before), lines.end());
    for (auto& f : fired->take()) out.push_back("fire " + f);
    for (auto& p : pages()) out.push_back(p);
    return out;
  }

  FakeStreams* streams = nullptr;
  FakeRecorders* recs = nullptr;
  CallLog* fired = nullptr;
  std::shared_ptr<hubSub> page;
  std::set<std::string> offline;
};

TEST_F(Health, ReportsWhatEachManagerKnows) {
  streams->stats["front"] = StreamStat{.online = true, .consumers = 3, .codecs = {"H264", "AAC"}};
  streams->stats["front_sub"] = StreamStat{.online = false};
  streams->stats["back_sub"] = StreamStat{.online = true};  // no sub link: not back's
  recs->put("front", "main", "retrying", 1000, 0, "connection refused");
  auto w = std::make_unique<FakeWatchers>();
  w->states["front"] = camevState{"watching (camera detection)", true, 1234};
  app->camev = std::move(w);
  app->motion = std::make_unique<FakeMotion>();
  // The four newest segments by start end out of order; an older, longer one is not among them.
  for (auto [start, end] : {std::pair{100, 9000}, {200, 300}, {300, 700}, {400, 500}, {500, 600}})
    ASSERT_TRUE(app->db().exec("INSERT INTO recordings(camera,stream,start,end,path) VALUES('front','main',?,?,'x')",
                               start, end));

  EXPECT_EQ(health("front"), Json::parse(R"j({
    "enabled": true, "online": true, "viewers": 3, "codecs": ["H264", "AAC"], "subOnline": false,
    "recording": [{"key": "front/main", "stream": "main", "status": "retrying", "error": "connection refused",
                   "lastSegment": -62135596800000, "restarts": 0}],
    "detection": {"status": "watching (camera detection)", "ok": true, "since": 1234},
    "motion": {"level": 2.5, "status": "watching"},
    "lastFootage": 700})j"));
  // Unknown to the engine, no recorder, no watcher, no detector, no footage.
  EXPECT_EQ(health("back"), Json::parse(R"({"enabled": false, "recording": [], "lastFootage": 0})"));
  EXPECT_EQ(cameraHealth(*app).size(), 2u);
}

TEST_F(Health, OfflineOnceAfterThreeMinutesThenBackOnce) {
  const int64_t t0 = 1'000'000'000'000;
  recs->put("front", "main", "retrying", t0 - 4 * kMin, t0 - 4 * kMin, "no route to host");
  recs->put("front", "sub", "retrying", t0 - 2 * kMin, t0 - kHour);  // made 2 minutes ago: not yet
  recs->put("back", "main", "recording", t0 - kHour, t0 - 10 * kMin);  // not retrying
  const std::vector<std::string> down = {"warn Camera front stopped sending video: no route to host",
                                         "fire camera_offline front",
                                         "event: camera\ndata: {\"id\":\"front\",\"online\":false}\n\n"};
  EXPECT_EQ(tick(t0), down);
  EXPECT_EQ(tick(t0 + kMin), std::vector<std::string>{});  // still failing: said once

  // The sub stream's recorder has now been retrying for over three minutes: reported on its own.
  auto subDown = tick(t0 + 2 * kMin);
  ASSERT_EQ(subDown.size(), 3u);
  EXPECT_EQ(subDown[0], "warn Camera front stopped sending video: ");

  // A fresh segment brings the main stream back; status "recording" the sub stream.
  recs->put("front", "main", "retrying", t0 - 4 * kMin, t0 + 2 * kMin + 30 * kSec);
  recs->put("front", "sub", "recording", t0 - 2 * kMin, t0 - kHour);
  const std::vector<std::string> up = {"info Camera front is back",
                                       "event: camera\ndata: {\"id\":\"front\",\"online\":true}\n\n"};
  auto back = tick(t0 + 3 * kMin);
  EXPECT_EQ(back, (std::vector<std::string>{up[0], up[0], up[1], up[1]}));
  EXPECT_EQ(tick(t0 + 4 * kMin), std::vector<std::string>{});
}

TEST_F(Health, NeverFinishedSegmentCountsAsFailing) {
  const int64_t t0 = 1'000'000'000'000;
  recs->put("front", "main", "retrying", t0 - 3 * kMin - kSec, 0, "401 Unauthorized");
  EXPECT_EQ(tick(t0).size(), 3u);
}

TEST_F(Health, RecorderThatGoesAwayLosesItsMark) {
  const int64_t t0 = 1'000'000'000'000;
  recs->put("front", "main", "retrying", t0 - 4 * kMin, t0 - 4 * kMin, "gone");
  EXPECT_EQ(tick(t0).size(), 3u);
  recs->drop("front/main");  // the camera was switched off: not "back"
  EXPECT_EQ(tick(t0 + kMin), std::vector<std::string>{});
  EXPECT_TRUE(offline.empty());
  // Switched on again, it fails again: that is reported again.
  recs->put("front", "main", "retrying", t0 + kMin, t0 + kMin, "gone");
  EXPECT_EQ(tick(t0 + 5 * kMin).size(), 3u);
}

TEST_F(Health, WatchTicksEveryMinuteUntilItsContextEnds) {
  std::mutex mu;
  std::vector<Duration> waits;
  int ticks = 0;
  Ctx ctx = withCancel(Ctx());
  setOfflineWait([&](const Ctx&, Duration d) {
    std::lock_guard lock(mu);
    waits.push_back(d);
    if (++ticks == 3) ctx.cancel();
    return !ctx.done();
  });
  FakeTime time{1'000'000'000'000};
  recs->time = &time;
  recs->put("front", "main", "retrying", 0, 0, "gone");
  app->automation->Run(ctx);  // the rules engine's task runs the watch
  setOfflineWait({});
  EXPECT_EQ(waits, (std::vector<Duration>(3, std::chrono::seconds(60))));
  EXPECT_EQ(fired->take(), std::vector<std::string>{"camera_offline front"});  // two ticks, said once
}

// A recorder that writes nothing while the engine still lists a live source (a stalled camera) makes
// its camera not online once a segment and the margin have passed, and raises the recording problem
// until segments come again. Segments of 10 s: silent past 40 s.
TEST_F(Health, SilentRecorderIsNotOnlineAndRaisesAProblemUntilItWritesAgain) {
  ASSERT_TRUE(editSettings(*app, R"({"storage":{"segmentSec":10}})"));
  streams->stats["front"] = StreamStat{.online = true};
  const int64_t t0 = 1'000'000'000'000;
  auto problemDoc = [&] {
    Problem p;
    auto found = app->db().GetDoc("problem", "recording|front|recorder-main", p);
    return found && *found ? p : Problem{};
  };

  recs->put("front", "main", "recording", t0 - kHour, t0 - 40 * kSec, "", 40 * kSec);
  EXPECT_EQ(health("front")["online"], true);
  EXPECT_FALSE(health("front")["recording"][0].contains("silent"));
  (void)tick(t0);
  EXPECT_EQ(problemDoc().Status, "");

  recs->put("front", "main", "recording", t0 - kHour, t0 - 6 * kMin, "", 6 * kMin + kSec);
  EXPECT_EQ(health("front")["online"], false);
  EXPECT_EQ(health("front")["recording"][0]["silent"], true);
  // Not the camera's offline report (the recorder is not retrying): the recording problem.
  EXPECT_EQ(tick(t0 + kMin).size(), 1u);  // the problem's own message to open pages
  Problem p = problemDoc();
  EXPECT_EQ(p.Status, "open");
  EXPECT_EQ(p.Title, "Recording keeps failing");
  EXPECT_EQ(p.Detail, "Nothing has been recorded from the main stream for 6 minutes.");
  (void)tick(t0 + 2 * kMin);
  EXPECT_EQ(problemDoc().Count, 2);  // reported again while it lasts, quietly

  recs->put("front", "main", "recording", t0 - kHour, t0 + 2 * kMin, "", 2 * kSec);
  EXPECT_EQ(health("front")["online"], true);
  (void)tick(t0 + 3 * kMin);
  p = problemDoc();
  EXPECT_EQ(p.Status, "fixed");
  ASSERT_EQ(p.Fixes.size(), 1u);
  EXPECT_EQ(p.Fixes[0].Action, "recording again");
}

}  // namespace
}  // namespace wv
