// The camera registry and its reconcile passes, through the real App on a temporary data folder, with
// recording fakes in place of the per-camera managers.
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "core/camera.h"
#include "core/settings.h"
#include "store/db.h"
#include "testkit.h"
#include "motion/motion.h"
#include "ops/problems.h"
#include "recognition/localdet.h"
#include "smarthome/devices.h"
#include "streams/camev.h"
#include "media/eventmedia.h"
#include "media/recviewq.h"
#include "streams/prebuf.h"
#include "streams/recorder.h"
#include "streams/streams.h"
#include "streams/warm.h"
#include "visits/visits.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// Every Sync is logged, in order, as "<manager>:<camera ids>".
std::string ids(const std::vector<Camera>& cams) {
  std::string s;
  for (const auto& c : cams) s += (s.empty() ? "" : ",") + c.ID;
  return s;
}

template <class Base>
struct Recording : Base {
  Recording(CallLog& log, std::string name) : log(log), name(std::move(name)) {}
  void Sync(const std::vector<Camera>& cams) override { log.add(name + ":" + ids(cams)); }
  CallLog& log;
  std::string name;
};

struct FakeStreams : StreamManager {
  explicit FakeStreams(CallLog& log) : log(log) {}
  void Sync(const std::vector<Camera>& cams) override { log.add("streams:" + ids(cams)); }
  std::map<std::string, StreamStat> StreamStats() override {
    if (duringStats) duringStats();
    return stats;
  }
  CallLog& log;
  std::map<std::string, StreamStat> stats;
  std::function<void()> duringStats;
};

class RegistryTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    auto s = std::make_unique<FakeStreams>(log);
    streams = s.get();
    app->streams = std::move(s);
    app->rec = std::make_unique<Recording<RecorderManager>>(log, "rec");
    app->motion = std::make_unique<Recording<MotionManager>>(log, "motion");
    app->camev = std::make_unique<Recording<CameraEventManager>>(log, "camev");
    app->warm = std::make_unique<Recording<WarmManager>>(log, "warm");
    app->prebuf = std::make_unique<Recording<PreBuffer>>(log, "prebuf");
    app->visits = std::make_unique<Recording<VisitWatcher>>(log, "visits");
    // The one-pass tasks end at once: the event-picture backfill's first wait ends as if stopped, and
    // the playback-copy backfill waits for nothing.
    app->eventMedia->sleep = [](const Ctx&, Duration) { return false; };
    app->views = std::make_unique<viewQueue>(*app);
    app->views->env.backfillDelay = Duration::zero();
  }
  void TearDown() override {
    stopRun();
    AppFixture::TearDown();
  }

  // Of the background tasks of a run (the sound listener's classifier among them), twenty-three run until
  // it ends: the one-pass ones and the seams of parts not built yet end at once.
  // The people refinement loop, the people AI check, the backup worker and self-repair among them.
  static constexpr size_t kRunLoops = 23;

  // Returns once every background task has started and the one-pass ones have ended, so that from
  // then on the count of running tasks moves only with what a test starts.
  void startRun() {
    runCtx = withCancel(Ctx());
    runner = std::jthread([this] { (void)app->Run(runCtx); });
    ASSERT_TRUE(waitCalls(7));  // the first pass at start
    // The server is announced before the cameras come up; the tasks start after them.
    ASSERT_TRUE(eventually([&] { return logs.count("web UI on") > 0; }));
    ASSERT_TRUE(waitRunning(kRunLoops));
    log.take();
  }
  void stopRun() {
    runCtx.cancel();
    if (runner.joinable()) runner.join();
  }
  // Waits until exactly n background tasks run.
  bool waitRunning(size_t n) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (app->tasks().running() != n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  bool waitCalls(size_t n) {
    auto until = std::chrono::steady_clock::now() + 10s;
    while (log.size() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }
  Camera cam(std::string id, std::string name, int order) {
    Camera c;
    c.ID = std::move(id);
    c.Name = std::move(name);
    c.Order = order;
    c.MainURL = "rtsp://127.0.0.1:8554/" + c.ID;
    return c;
  }
  int64_t activityCount(const std::string& like) {
    auto n = app->db().queryOne<int64_t>("SELECT COUNT(*) FROM activity WHERE msg LIKE ?", like);
    return n && *n ? **n : -1;
  }

  CallLog log;
  LogCapture logs;
  FakeStreams* streams = nullptr;
  Ctx runCtx;
  std::jthread runner;
};

TEST_F(RegistryTest, CamerasAreSnapshotsInOrderThenName) {
  ASSERT_TRUE(app->SaveCamera(cam("b", "Bravo", 1)));
  ASSERT_TRUE(app->SaveCamera(cam("z", "Zulu", 0)));
  ASSERT_TRUE(app->SaveCamera(cam("a", "Alpha", 1)));
  EXPECT_EQ(ids(*app->Cameras()), "z,a,b");
  // What a reader holds stays as it was through later saves and deletes.
  const CameraList before = app->Cameras();
  auto alpha = app->Camera("a");
  ASSERT_TRUE(alpha);
  ASSERT_TRUE(app->SaveCamera(cam("a", "Changed", 2)));
  ASSERT_TRUE(app->DeleteCamera("z"));
  EXPECT_EQ(alpha->Name, "Alpha");
  EXPECT_EQ(ids(*before), "z,a,b");
  EXPECT_EQ(app->Camera("a")->Name, "Changed");
  EXPECT_EQ(ids(*app->Cameras()), "b,a");
  EXPECT_FALSE(app->Camera("z"));
  EXPECT_FALSE(app->Camera("nope"));
  // Before Run nothing reconciles.
  EXPECT_EQ(log.size(), 0u);
  // The registry is rebuilt from the documents at the next start.
  open();
  EXPECT_EQ(ids(*app->Cameras()), "b,a");
}

TEST_F(RegistryTest, ReconcileHandsTheListToEveryManagerInOrder) {
  ASSERT_TRUE(app->SaveCamera(cam("front", "Front", 0)));
  startRun();
  ASSERT_TRUE(app->SaveCamera(cam("back", "Back", 1)));
  ASSERT_TRUE(waitCalls(7));
  EXPECT_EQ(log.take(), (std::vector<std::string>{"streams:front,back", "rec:front,back", "motion:front,back",
                                                  "camev:front,back", "warm:front,back", "prebuf:front,back",
                                                  "visits:front,back"}));
  // Deleting an id no camera has still succeeds and reconciles.
  ASSERT_TRUE(app->DeleteCamera("ghost"));
  ASSERT_TRUE(waitCalls(7));
  EXPECT_EQ(log.take().front(), "streams:front,back");
}

TEST_F(RegistryTest, RefusedLinkStoresNothing) {
  startRun();
  Camera bad = cam("front", "Front", 0);
  bad.MainURL = "exec:/bin/sh";
  auto st = app->SaveCamera(bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "Main stream link: that kind of link isn't allowed. Use the camera's link that starts with rtsp://, "
            "rtsps://, rtmp://, http://, https:// or onvif://");
  EXPECT_FALSE(app->Camera("front"));
  Camera stored;
  EXPECT_FALSE(*app->db().GetDoc("camera", "front", stored));
  // A good save afterwards reconciles once: nothing was queued by the refused one.
  ASSERT_TRUE(app->SaveCamera(cam("back", "Back", 0)));
  ASSERT_TRUE(waitCalls(7));
  EXPECT_EQ(log.take().size(), 7u);
}

TEST_F(RegistryTest, OnlyValidIdsAreSaved) {
  const std::string chars = "a camera id may only hold the letters a to z, digits and _";
  const std::string suffix = "a camera id can't end in _sub or _h264: those name a camera's other streams";
  struct Case {
    std::string id, err;
  } cases[] = {
      {"", "a camera id can't be empty"},
      {std::string(65, 'a'), "a camera id can't be longer than 64 characters"},
      {"gate_sub", suffix},
      {"gate_h264", suffix},
      {"Front", chars},
      {"front.door", chars},
      {"../x", chars},
      {"a/b", chars},
      {"front door", chars},
      {"cam\n", chars},
  };
  for (const auto& c : cases) {
    auto st = app->SaveCamera(cam(c.id, "X", 0));
    ASSERT_FALSE(st) << c.id;
    EXPECT_EQ(st.error().message(), c.err) << c.id;
  }
  EXPECT_TRUE(app->Cameras().empty());
  EXPECT_TRUE(app->SaveCamera(cam("front_2", "X", 0)));
  EXPECT_TRUE(app->SaveCamera(cam(std::string(64, 'a'), "X", 0)));
}

// Cameras stored with ids the rules refuse (by hand, or by an older version) are left out of the run
// with a log line and a problem each, and stay in the database untouched; the rest load.
TEST_F(RegistryTest, StoredInvalidIdsAreReportedNotLoaded) {
  const std::string huge(100000, '7');
  for (const std::string& id : {std::string("gate"), std::string("gate_sub"), std::string("Front.Door"),
                                std::string("../x"), std::string(""), huge}) {
    ASSERT_TRUE(app->db().PutDoc("camera", id.empty() ? "empty" : id, cam(id, "Name of " + id.substr(0, 8), 0)));
  }
  open();

  EXPECT_EQ(ids(*app->Cameras()), "gate");
  EXPECT_EQ(app->db().ListDocs<Camera>("camera").docs.size(), 6u) << "nothing is dropped from the database";
  struct Want {
    std::string shown, why;
  } wants[] = {
      {"gate_sub", "a camera id can't end in _sub or _h264: those name a camera's other streams"},
      {"Front.Door", "a camera id may only hold the letters a to z, digits and _"},
      {"../x", "a camera id may only hold the letters a to z, digits and _"},
      {"", "a camera id can't be empty"},
      {std::string(64, '7') + "…", "a camera id can't be longer than 64 characters"},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.shown);
    EXPECT_EQ(logs.count("camera " + w.shown + ": not loaded: " + w.why), 1u);
    Problem p;
    ASSERT_TRUE(*app->db().GetDoc("problem", "system|" + w.shown + "|camera-id", p));
    EXPECT_EQ(p.Title, "Camera not loaded");
    EXPECT_NE(p.Detail.find(w.why), std::string::npos) << p.Detail;
    EXPECT_EQ(p.Status, "open");
  }
  // Every start reports them again.
  open();
  Problem p;
  ASSERT_TRUE(*app->db().GetDoc("problem", "system|gate_sub|camera-id", p));
  EXPECT_EQ(p.Count, 2);
}

TEST_F(RegistryTest, SavedSettingsNeverHoldANullChannelList) {
  auto s = *app->Settings();
  s.Notifications.Channels.reset();
  ASSERT_TRUE(app->SaveSettings(s));
  ASSERT_TRUE(app->Settings()->Notifications.Channels);
  EXPECT_EQ(app->Settings()->Notifications.Channels->at(0).ID, "app");
}

TEST_F(RegistryTest, SettingsChangesThatReconcile) {
  ASSERT_TRUE(app->SaveCamera(cam("front", "Front", 0)));
  startRun();
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    bool reconciles;
  } cases[] = {
      {"storage.path", [](Settings& s) { s.Storage.Path = "/mnt/footage"; }, true},
      {"segmentSec", [](Settings& s) { s.Storage.SegmentSec = 30; }, true},
      {"pre-event buffer off (gifPreSec 0 to -1)", [](Settings& s) { s.Performance.GifPreSec = -1; }, true},
      {"gifPreSec 0 to 5", [](Settings& s) { s.Performance.GifPreSec = 5; }, false},
      {"continuousDays", [](Settings& s) { s.Storage.ContinuousDays = 3; }, false},
  };
  const Settings base = *app->Settings();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Settings s = base;
    c.change(s);
    for (const Settings* next : std::array<const Settings*, 2>{&s, &base}) {  // the change, and back again
      ASSERT_TRUE(app->SaveSettings(*next));
      // The restart runs after the save returns: until it has begun, the loops still count as running.
      if (c.reconciles) ASSERT_TRUE(waitCalls(7));
      ASSERT_TRUE(waitRunning(kRunLoops));  // the restarts this save started have ended
      EXPECT_EQ(log.take().size(), c.reconciles ? 7u : 0u);
    }
  }
}

TEST_F(RegistryTest, FallbackChangesAreNotedOnce) {
  app->setFallback("front", false);  // off alone: nothing
  EXPECT_EQ(activityCount("Camera front %"), 0);
  app->setFallback("front", true);
  app->setFallback("front", true);
  EXPECT_TRUE(app->inFallback("front"));
  EXPECT_EQ(activityCount("Camera front isn't answering for its own detection — using server motion detection until it does"), 1);
  app->setFallback("front", false);
  app->setFallback("front", true);
  EXPECT_EQ(activityCount("Camera front isn't answering%"), 2);
  EXPECT_EQ(activityCount("Camera front detection is back — server motion stopped"), 1);
  // Each change asks the motion and keep-warm managers to look again.
  ASSERT_TRUE(waitCalls(6));
  auto calls = log.take();
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("motion:"); }), 3);
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(), [](auto& c) { return c.starts_with("warm:"); }), 3);
}

TEST_F(RegistryTest, LearnFeaturesKeepsAConcurrentEdit) {
  ASSERT_TRUE(app->SaveCamera(cam("front", "Front", 0)));
  Camera known = cam("back", "Back", 1);
  known.Features.Codec = "H264";
  ASSERT_TRUE(app->SaveCamera(known));
  streams->stats["front"].codecs = {"aac"};            // audio only: nothing to learn
  streams->stats["front_sub"].codecs = {"hevc", "aac"};  // the first video codec, upper-cased
  streams->stats["back"].codecs = {"h265"};            // a codec once learned is kept
  streams->duringStats = [&] {
    Camera edited = *app->Camera("front");
    edited.Name = "Front door";  // saved while the pass runs
    ASSERT_TRUE(app->SaveCamera(edited));
  };
  app->learnFeatures();
  Camera front = *app->Camera("front");
  EXPECT_EQ(front.Name, "Front door");
  EXPECT_EQ(front.Features.Codec, "");
  EXPECT_EQ(front.Features.SubCodec, "HEVC");
  EXPECT_EQ(app->Camera("back")->Features.Codec, "H264");
  Camera stored;
  ASSERT_TRUE(*app->db().GetDoc("camera", "front", stored));
  EXPECT_EQ(stored.Name, "Front door");
  EXPECT_EQ(stored.Features.SubCodec, "HEVC");
}

}  // namespace
}  // namespace wv
