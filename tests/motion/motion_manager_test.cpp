// The motion manager without pictures: which cameras get detectors, restarts on changed settings,
// the back-off, the janitor and what Level and Live say. Its ffmpeg is a program that does not exist,
// so every pass fails at once, and its clock and waits are the test's.
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <set>
#include <vector>
#include <algorithm>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/camera.h"
#include "events/events.h"
#include "motion/motion.h"
#include "streams/streams.h"
#include "testkit.h"

namespace wv {
namespace {

using namespace std::chrono_literals;

// A clock that moves only when the test says; waits end when it has moved far enough or their
// context ends.
struct FakeClock final : TimeSource {
  mutable std::mutex mu;
  std::condition_variable cv;
  TimePoint t{};
  std::vector<Duration> waits;

  TimePoint now() const {
    std::lock_guard lock(mu);
    return t;
  }
  TimePoint steady() const override { return now(); }
  int64_t wallMs() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now().time_since_epoch()).count();
  }
  bool sleep(const Ctx& ctx, Duration d) {
    std::unique_lock lock(mu);
    waits.push_back(d);
    const TimePoint until = t + d;
    while (t < until) {
      if (ctx.done()) return false;
      cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    return !ctx.done();
  }
  void advance(Duration d) {
    {
      std::lock_guard lock(mu);
      t += d;
    }
    cv.notify_all();
  }
};

Camera camera(std::string id, std::string source, bool enabled = true, std::string main = "rtsp://cam/main") {
  Camera c;
  c.ID = std::move(id);
  c.Enabled = enabled;
  c.MainURL = std::move(main);
  c.Detect.Source = std::move(source);
  c.Detect.Server = ServerMotion{.Mode = "keyframes", .FPS = 2, .Width = 160, .Sensitivity = 60, .MinArea = 0.6, .GapSec = 10};
  return c;
}

// The world the manager sees: cameras, the fallback set, and how often each detector started.
struct World {
  std::mutex mu;
  std::vector<Camera> cams;
  std::set<std::string> fallback;
  std::map<std::string, int> starts;  // camera id -> passes begun (one per detector with a clock that stands)
  FakeClock clock;

  MotionEnv env() {
    MotionEnv e;
    e.cameras = [this] {
      std::lock_guard lock(mu);
      return CameraList(std::make_shared<const std::vector<Camera>>(cams));
    };
    e.camera = [this](std::string_view id) -> std::shared_ptr<const Camera> {
      std::lock_guard lock(mu);
      for (const Camera& c : cams)
        if (c.ID == id) {
          ++starts[c.ID];
          return std::make_shared<const Camera>(c);
        }
      return nullptr;
    };
    e.inFallback = [this](const std::string& id) {
      std::lock_guard lock(mu);
      return fallback.contains(id);
    };
    e.trigger = [](EventIn) { ADD_FAILURE() << "no detector here sees a picture"; };
    e.hwDecodeArgs = [] { return std::vector<std::string>{}; };
    e.subStream = [](const Camera& c) { return StreamName(c, "sub"); };
    e.ffmpeg = "/nonexistent/ffmpeg";
    e.time = &clock;
    e.sleep = [this](const Ctx& ctx, Duration d) { return clock.sleep(ctx, d); };
    return e;
  }
  int startsOf(const std::string& id) {
    std::lock_guard lock(mu);
    return starts[id];
  }
};

std::string kind(MotionManager& m, const Camera& cam) {
  MotionLive l = m.Live(cam);
  if (!l.on) return "none";
  return l.viewOnly ? "view" : "full";
}

TEST(MotionManager, SyncPicksFullViewOnlyOrNone) {
  struct Case {
    const char* name;
    Camera cam;
    bool fallback, watched;
    const char* want;
  };
  const std::vector<Case> cases{
      {"disabled", camera("a", "server", false), false, true, "none"},
      {"no main link", camera("b", "server", true, ""), false, true, "none"},
      {"server", camera("c", "server"), false, false, "full"},
      {"both", camera("d", "both"), false, false, "full"},
      {"camera", camera("e", "camera"), false, false, "none"},
      {"camera watched", camera("f", "camera"), false, true, "view"},
      {"camera in fallback", camera("g", "camera"), true, false, "full"},
      {"camera in fallback watched", camera("h", "camera"), true, true, "full"},
      {"off", camera("i", "off"), false, false, "none"},
      {"off watched", camera("j", "off"), false, true, "view"},
      {"server watched", camera("k", "server"), false, true, "full"},
  };
  World w;
  for (const Case& c : cases) {
    w.cams.push_back(c.cam);
    if (c.fallback) w.fallback.insert(c.cam.ID);
  }
  MotionManager m(w.env());
  for (const Case& c : cases)
    if (c.watched) m.Watch(c.cam.ID);
  m.Sync(w.cams);
  for (const Case& c : cases) EXPECT_EQ(kind(m, c.cam), c.want) << c.name;

  // Leaving fallback ends the full detector at the next Sync.
  w.fallback.erase("g");
  m.Sync(w.cams);
  EXPECT_EQ(kind(m, w.cams[6]), "none");
  // A view-only detector is not active for Level: no level, no heat.
  MotionLevel lv = m.Level("f");
  EXPECT_FALSE(lv.active);
  EXPECT_EQ(lv.level, 0);
  EXPECT_TRUE(lv.heat.empty());
  EXPECT_TRUE(lv.status.empty());
  // A full one is, with its 144 heat counters.
  lv = m.Level("c");
  EXPECT_TRUE(lv.active);
  EXPECT_EQ(lv.heat.size(), 144u);
}

TEST(MotionManager, AChangedSignatureRestartsExactlyThatDetector) {
  World w;
  w.cams = {camera("a", "server"), camera("b", "server"), camera("c", "server")};
  {
    MotionManager m(w.env());
    m.Sync(w.cams);
    ASSERT_TRUE(eventually([&] { return w.startsOf("a") == 1 && w.startsOf("b") == 1 && w.startsOf("c") == 1; }));
    std::vector<Camera> next = w.cams;
    next[1].Detect.Server.Sensitivity = 80;  // b: changed
    next[2].Notify.Cooldown = 99;            // c: nothing the detector reads
    {
      std::lock_guard lock(w.mu);
      w.cams = next;
    }
    m.Sync(next);
    ASSERT_TRUE(eventually([&] { return w.startsOf("b") == 2; }));
  }
  // The manager is gone and its tasks with it: these counts are final.
  EXPECT_EQ(w.startsOf("a"), 1);
  EXPECT_EQ(w.startsOf("b"), 2);
  EXPECT_EQ(w.startsOf("c"), 1);
}

TEST(MotionManager, BackoffDoublesToNinetySixAndResetsAfterALongPass) {
  MotionBackoff b;
  std::vector<int> got;
  for (int i = 0; i < 8; ++i) got.push_back(static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(b.next(1s)).count()));
  EXPECT_EQ(got, (std::vector<int>{3, 6, 12, 24, 48, 96, 96, 96}));
  EXPECT_EQ(b.next(60s), 96s);  // not longer than 60 s
  EXPECT_EQ(b.next(61s), 3s);
  EXPECT_EQ(b.next(0s), 6s);

  // A detector whose ffmpeg cannot start waits exactly so between passes and says why.
  World w;
  w.cams = {camera("a", "server")};
  MotionManager m(w.env());
  m.Sync(w.cams);
  // The detector's waits, without the janitor's 5 s ones.
  auto waits = [&] {
    std::lock_guard lock(w.clock.mu);
    std::vector<Duration> out;
    for (Duration d : w.clock.waits)
      if (d != 5s) out.push_back(d);
    return out;
  };
  const std::vector<Duration> want{3s, 6s, 12s, 24s, 48s, 96s, 96s};
  for (std::size_t i = 0; i < want.size(); ++i) {
    ASSERT_TRUE(eventually([&] { return waits().size() > i; })) << "wait " << i;
    EXPECT_EQ(waits()[i], want[i]) << "wait " << i;
    EXPECT_EQ(m.Level("a").status, "retrying: start /nonexistent/ffmpeg: no such file or directory");
    w.clock.advance(want[i]);
  }
}

// Moves the fake clock in whole seconds. At each five-second mark it waits until the janitor sleeps
// again: a janitor that went back to sleep only after a later move would count its five seconds from
// there and miss the test's last move.
void tick(World& w, Duration by) {
  auto janitorWaits = [&] {
    std::lock_guard lock(w.clock.mu);
    return std::count(w.clock.waits.begin(), w.clock.waits.end(), Duration(5s));
  };
  ASSERT_TRUE(eventually([&] { return janitorWaits() >= 1; }));
  for (Duration moved{}; moved < by; moved += 1s) {
    w.clock.advance(1s);
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(w.clock.now().time_since_epoch()).count();
    if (secs % 5 == 0) {
      ASSERT_TRUE(eventually([&] { return janitorWaits() == secs / 5 + 1; })) << secs << " s";
    }
  }
}

TEST(MotionManager, JanitorEndsAViewOnlyDetectorThirtySecondsAfterTheLastWatch) {
  World w;
  w.cams = {camera("porch", "camera")};
  MotionManager m(w.env());
  m.Watch("porch");
  EXPECT_EQ(kind(m, w.cams[0]), "view");
  tick(w, 29s);  // the janitor woke five times; the watch is 29 s old and stays
  EXPECT_EQ(kind(m, w.cams[0]), "view");
  m.Watch("porch");  // watched again at 29 s: the watch now lasts to 59 s
  tick(w, 26s);      // 55 s
  EXPECT_EQ(kind(m, w.cams[0]), "view");
  tick(w, 5s);  // 60 s: the last watch is 31 s old
  EXPECT_TRUE(eventually([&] { return kind(m, w.cams[0]) == "none"; }));
}

TEST(MotionManager, LiveWithoutADetectorAndWithAViewOnlyOne) {
  World w;
  Camera cam = camera("yard", "camera");
  cam.Detect.Server.Ignore = {0, 5};
  cam.Detect.Server.Learned = {143};
  w.cams = {cam};
  MotionManager m(w.env());
  MotionLive l = m.Live(cam);
  EXPECT_EQ(json::encode(l),
            R"({"on":false,"status":"off","w":16,"h":9,"level":0,"min":0.6,"hit":false,"cells":")" +
                std::string(144, '0') + R"(","box":null,"ignore":"12)" + std::string(34, '0') +
                R"(","learned":")" + std::string(35, '0') + R"(8","off":")" + std::string(36, '0') +
                R"(","junk":"","age":-1})");

  m.Watch("yard");
  l = m.Live(cam);
  EXPECT_TRUE(l.on);
  EXPECT_TRUE(l.viewOnly);
  EXPECT_EQ(l.cells, std::string(144, '0'));
  EXPECT_EQ(l.age, -1);  // nothing measured yet
  EXPECT_NE(json::encode(l).find(R"("viewOnly":true)"), std::string::npos);
  EXPECT_FALSE(m.Level("yard").active);

  // The manager that runs nothing answers too.
  MotionManager inert;
  inert.Sync(w.cams);
  EXPECT_EQ(inert.Live(cam).status, "off");
  EXPECT_FALSE(inert.Level("yard").active);
}

}  // namespace
}  // namespace wv
