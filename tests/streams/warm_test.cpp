// Keep-warm pulls: which sub streams want one, and the pulls themselves against a shell script
// standing in for ffmpeg (the wait between its runs injected).
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "core/camera.h"
#include "json_value.h"
#include "settings_edit.h"
#include "streams/warm.h"
#include "testkit.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace wv {
namespace {

// A camera nothing else reads: its own detection, not recorded.
Camera warmCamera(std::string id, std::string sub = "rtsp://fake.invalid/sub") {
  Camera c;
  c.ID = id;
  c.Name = std::move(id);
  c.Enabled = true;
  c.MainURL = "rtsp://fake.invalid/main";
  c.SubURL = std::move(sub);
  c.Record.Mode = "off";
  c.Detect.Source = "camera";
  return c;
}

class Warm : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ffmpeg = dir + "/ffmpeg";
    script("echo $$ > \"$0.pid\"\nexec sleep 1000\n");
    cfg.FFmpeg = ffmpeg;
    cfg.RTSPPort = 18654;
    open();
    auto w = std::make_unique<WarmManager>(*app);
    warm = w.get();
    app->warm = std::move(w);
    setPreSec(-1);  // no pre-event buffer unless a test wants one
  }
  void TearDown() override {
    app->tasks().stop();  // the Syncs that setFallback started, before the manager goes
    app->warm.reset();
    AppFixture::TearDown();
  }
  // The script records its arguments beside itself ("<script>.args", one a line).
  void script(const std::string& body) { writeArgsScript(ffmpeg, body); }
  void setPreSec(int v) {
    ASSERT_TRUE(editSettings(*app, Json::object({{"performance", Json::object({{"gifPreSec", v}})}}).dump()));
  }
  void save(const Camera& c) { ASSERT_TRUE(app->SaveCamera(c)); }

  std::string ffmpeg;
  WarmManager* warm = nullptr;
};

TEST_F(Warm, WhichSubStreamsArePulled) {
  using Set = std::set<std::string>;
  struct Case {
    std::string name;
    std::function<void(Camera&)> change;
    bool pulled;
  };
  const Case cases[] = {
      {"nothing else reads it", [](Camera&) {}, true},
      {"recorded continuously from the sub stream",
       [](Camera& c) {
         c.Record.Mode = "continuous";
         c.Record.Stream = "sub";
         c.Record.EventStream = "main";
       },
       false},
      {"the event stream is the sub stream",
       [](Camera& c) {
         c.Record.Mode = "continuous";
         c.Record.Stream = "main";
         c.Record.EventStream = "sub";
       },
       false},
      {"recording off, the sub stream named",
       [](Camera& c) {
         c.Record.Mode = "off";
         c.Record.Stream = "sub";
         c.Record.EventStream = "sub";
       },
       true},
      {"event recording of the main stream only",
       [](Camera& c) {
         c.Record.Mode = "events";
         c.Record.Stream = "sub";
         c.Record.EventStream = "main";
       },
       true},
      {"event recording of the sub stream",
       [](Camera& c) {
         c.Record.Mode = "events";
         c.Record.EventStream = "sub";
       },
       false},
      {"server motion detection", [](Camera& c) { c.Detect.Source = "server"; }, false},
      {"server and camera detection", [](Camera& c) { c.Detect.Source = "both"; }, false},
      {"detection off", [](Camera& c) { c.Detect.Source = "off"; }, true},
      {"no sub link", [](Camera& c) { c.SubURL.clear(); }, false},
      {"disabled", [](Camera& c) { c.Enabled = false; }, false},
  };
  for (const auto& c : cases) {
    Camera cam = warmCamera("cam");
    c.change(cam);
    EXPECT_EQ(warm->wanted({cam}), c.pulled ? Set{"cam_sub"} : Set{}) << c.name;
  }

  // A camera in detection fallback is read by server motion detection.
  app->setFallback("cam", true);
  EXPECT_EQ(warm->wanted({warmCamera("cam"), warmCamera("other")}), Set{"other_sub"});
  app->setFallback("cam", false);

  // The pre-event buffer reads every sub stream while it is on (0: the default lead-in).
  setPreSec(0);
  EXPECT_EQ(warm->wanted({warmCamera("cam")}), Set{});
  setPreSec(-1);

  // noKeepWarm: nothing at all.
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"noKeepWarm":true}})"));
  EXPECT_EQ(warm->wanted({warmCamera("cam")}), Set{});
}

TEST_F(Warm, PullsFollowTheCamerasAndTheFallback) {
  using Set = std::set<std::string>;
  Camera rec = warmCamera("rec");
  rec.Record.Mode = "continuous";
  rec.Record.Stream = "sub";
  save(warmCamera("cam"));
  save(rec);
  warm->Sync(*app->Cameras());
  EXPECT_EQ(warm->running(), Set{"cam_sub"});
  ASSERT_TRUE(eventually([&] { return fs::exists(ffmpeg + ".pid"); }));
  std::string args = readFile(ffmpeg + ".args");
  EXPECT_EQ(args,
            "-hide_banner\n-loglevel\nquiet\n-nostdin\n-rtsp_transport\ntcp\n-timeout\n10000000\n-i\n"
            "rtsp://127.0.0.1:18654/cam_sub?video\n-map\n0:v:0\n-c\ncopy\n-f\nnull\n-\n");

  // The camera's own detection fails: server motion reads the stream and the pull stops (the App asks
  // for a new Sync itself); when the camera answers again the pull comes back.
  app->setFallback("cam", true);
  ASSERT_TRUE(eventually([&] { return warm->running().empty(); }));
  app->setFallback("cam", false);
  ASSERT_TRUE(eventually([&] { return warm->running() == Set{"cam_sub"}; }));

  // The recorder stops reading "rec": it gets a pull of its own.
  rec.Record.Mode = "off";
  save(rec);
  warm->Sync(*app->Cameras());
  EXPECT_EQ(warm->running(), (Set{"cam_sub", "rec_sub"}));

  ASSERT_TRUE(editSettings(*app, R"({"performance":{"noKeepWarm":true}})"));
  warm->Sync(*app->Cameras());
  EXPECT_EQ(warm->running(), Set{});
}

TEST_F(Warm, AnEndedPullStartsAgainAfterFiveSeconds) {
  script("echo run >> \"$0.runs\"\nexit 1\n");
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<Duration> waits;
  warm->sleep = [&](const Ctx& c, Duration d) {
    std::unique_lock lock(mu);
    waits.push_back(d);
    cv.notify_all();
    if (waits.size() < 3) return true;
    c.waitUntil(cv, lock, [] { return false; });
    return false;
  };
  save(warmCamera("cam"));
  warm->Sync(*app->Cameras());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(Ctx().waitUntil(cv, lock, after(10s), [&] { return waits.size() >= 3; }));
    EXPECT_EQ(waits, (std::vector<Duration>{5s, 5s, 5s}));
  }
  EXPECT_EQ(readFile(ffmpeg + ".runs"), "run\nrun\nrun\n");
  warm->StopAll();
  EXPECT_EQ(warm->running(), std::set<std::string>{});
}

TEST_F(Warm, StopAllEndsEveryPull) {
  save(warmCamera("cam"));
  warm->Sync(*app->Cameras());
  pid_t pid = 0;
  ASSERT_TRUE(eventually([&] {
    std::istringstream in(readFile(ffmpeg + ".pid"));
    return (in >> pid) && pid > 0;
  }));
  ASSERT_EQ(::kill(pid, 0), 0);
  warm->StopAll();
  EXPECT_TRUE(warm->running().empty());
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0 && errno == ESRCH; })) << "the pull's ffmpeg is gone";
}

TEST(WarmDefault, DoesNothing) {
  WarmManager w;
  w.Sync({warmCamera("cam")});
  EXPECT_TRUE(w.running().empty());
  EXPECT_TRUE(w.wanted({warmCamera("cam")}).empty());
  w.StopAll();
}

}  // namespace
}  // namespace wv
