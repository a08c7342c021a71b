// Camera health and the camera-side watchers in the running application: the stand-in streaming engine,
// real recorders, the fake cameras, recording stand-ins for the event and device managers and the
// rules, and clocks the test drives.

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "core/db.h"
#include "core/hub.h"
#include "core/settings.h"
#include "engine_e2e_fixture.h"
#include "events/automations.h"
#include "events/events.h"
#include "smarthome/devices.h"
#include "streams/camev.h"
#include "streams/health.h"
#include "streams/recorder.h"

namespace wv {
namespace {

// What the stand-ins were told, one line a call.
struct SeenEvents : EventManager {
  explicit SeenEvents(CallLog& log) : log(log) {}
  void Trigger(EventIn in) override {
    log.add(fmt::format("trigger {} {} {} {} {} {}", in.Camera, in.Kind, in.Label, in.Score, in.Source,
                        std::chrono::duration_cast<std::chrono::seconds>(in.Gap).count()));
  }
  CallLog& log;
};

struct SeenDevices : DeviceManager {
  explicit SeenDevices(CallLog& log) : log(log) {}
  void CameraButton(std::string_view cam, std::string_view feature) override {
    log.add(fmt::format("button {} {}", cam, feature));
  }
  CallLog& log;
};

// The rules engine's own task runs as it is (it runs the offline watch); what is fired is logged.
struct SeenRules : AutomationEngine {
  SeenRules(App& app, CallLog& log) : AutomationEngine(app), log(log) {}
  void Fire(TriggerCtx t) override { log.add("fire " + t.Type + " " + t.Camera); }
  CallLog& log;
};

// Waits the test serves one at a time: a waiting loop goes on only when the test lets it.
class Gate {
 public:
  bool wait(const Ctx& ctx) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    if (!ctx.waitUntil(cv_, lock, [&] { return granted_ > 0; })) return false;
    --granted_;
    return true;
  }
  // Lets one wait end and returns once the loop waits again (false when it did not within 20 s).
  bool step() {
    std::unique_lock lock(mu_);
    ++granted_;
    const int want = ++steps_ + 1;
    cv_.notify_all();
    return cv_.wait_for(lock, 20s, [&] { return waiting_ >= want; });
  }
  // Lets every wait end from now on.
  void open() {
    std::lock_guard lock(mu_);
    granted_ = 1 << 20;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  int waiting_ = 0, granted_ = 0, steps_ = 0;
};

class CamWatch : public ::testing::Test {
 protected:
  void SetUp() override {
    setOutboundMode(OutboundMode::loopback);
    dir = makeTempDir("wv-camwatch");
    setLogSink([this](std::string_view line) { logs.add(line); });
    cfg = fakeEngineConfig(dir);
    auto made = App::New(cfg);
    ASSERT_TRUE(made) << made.error().message();
    app = std::move(*made);
    auto s = *app->Settings();
    s.Performance.HWAccel = "none";
    s.Storage.SegmentSec = 1;
    ASSERT_TRUE(app->SaveSettings(s));
    app->events = std::make_unique<SeenEvents>(seen);
    app->devices = std::make_unique<SeenDevices>(seen);
    app->automation = std::make_unique<SeenRules>(*app, seen);
    app->rec->now = [this] { return clock.load(); };
    app->rec->sleep = [this](const Ctx& c, Duration) { return recWaits.wait(c); };
    setOfflineWait([this](const Ctx& c, Duration d) {
      EXPECT_EQ(d, 60s);
      return ticks.wait(c);
    });
  }
  void TearDown() override {
    ctx.cancel();
    recWaits.open();
    if (run.joinable()) run.join();
    app.reset();
    setOfflineWait({});
    setLogSink({});
    std::filesystem::remove_all(dir);
  }

  void save(const Camera& c) {
    auto st = app->SaveCamera(c);
    ASSERT_TRUE(st) << c.ID << ": " << (st ? "" : st.error().message());
  }
  void start() {
    run = std::thread([this] { (void)app->Run(ctx); });
    ASSERT_TRUE(eventually([&] { return logs.webPort != 0; }, 15s)) << "the web server did not start";
    ASSERT_TRUE(eventually([&] { return app->streams->ping(); }, 15s)) << "the engine did not answer";
  }
  int control() {
    int port = 0;
    eventually([&] {
      Json j = Json::parse(readFile(cfg.DataDir + "/fake-go2rtc.json"));
      port = static_cast<int>(j["control"].integer());
      return port != 0;
    }, 15s);
    return port;
  }
  std::string recStatus(const std::string& key) {
    auto all = app->rec->Status();
    auto it = all.find(key);
    return it == all.end() ? "" : it->second.Status;
  }
  std::vector<std::string> activity(const std::string& area) {
    std::vector<std::string> out;
    auto rows = app->db().query<std::string, std::string>("SELECT level, msg FROM activity WHERE area=? ORDER BY id", area);
    for (const auto& [level, msg] : rows.value_or(decltype(rows)::value_type{})) out.push_back(level + " " + msg);
    return out;
  }
  Json state() {
    User admin{.Username = "boss", .Role = "admin"};
    EXPECT_TRUE(SaveUser(*app, admin, "long-enough-password-1"));
    std::string token = NewSessionPerm(*app, admin, "web", "e2e", 0, "").value_or("");
    Answer a = request(logs.webPort, "GET", "/api/state", "Authorization: Bearer " + token + "\r\n");
    EXPECT_EQ(a.status, 200) << a.body;
    return Json::parse(a.body);
  }

  std::string dir;
  Config cfg;
  Logs logs;
  std::unique_ptr<App> app;
  Ctx ctx = withCancel(Ctx());
  std::thread run;
  CallLog seen;
  std::atomic<int64_t> clock{1'800'000'000'000};
  Gate ticks, recWaits;
};

TEST_F(CamWatch, HealthOfCamerasKnownAndUnknownToTheEngine) {
  save(camera("front", "rtsp://fake.invalid/front?size=160x90&fps=10&gop=5&audio=none"));
  Camera off = camera("off", "rtsp://fake.invalid/off?size=160x90&audio=none");
  off.Enabled = false;  // not published to the engine
  save(off);
  start();
  ASSERT_TRUE(eventually([&] { return recStatus("front/main") == "recording"; }));
  ASSERT_TRUE(eventually([&] { return Json::parse(cameraHealth(*app)["front"].text)["online"] == true; }, 20s));

  Json h = state()["health"];
  EXPECT_EQ(h["front"]["enabled"], true);
  EXPECT_EQ(h["front"]["online"], true);
  EXPECT_GE(h["front"]["viewers"].integer(), 1);  // the recorder reads it
  EXPECT_EQ(h["front"]["codecs"][0], "h264");
  EXPECT_EQ(h["front"]["recording"][0]["key"], "front/main");
  EXPECT_EQ(h["front"]["recording"][0]["status"], "recording");
  EXPECT_FALSE(h["front"].contains("subOnline"));
  EXPECT_FALSE(h["front"].contains("detection"));
  EXPECT_EQ(h["off"], Json::parse(R"({"enabled":false,"recording":[],"lastFootage":0})"));
}

TEST_F(CamWatch, StalledStreamIsReportedOfflineOnceThenBackOnce) {
  save(camera("front", "rtsp://fake.invalid/front?size=160x90&fps=10&gop=5&audio=none"));
  app->rec->stallAfter = [](int) { return 8s; };  // room for the first segment of a starting stream
  start();
  auto page = app->hub->SubscribeDev(std::nullopt, "");
  ASSERT_TRUE(eventually([&] {
    auto all = app->rec->Status();
    return all.contains("front/main") && all.at("front/main").LastSegment != 0;
  }, 30s)) << "no segment was recorded: " << recStatus("front/main") << " " << app->rec->Status()["front/main"].Error;

  EXPECT_EQ(request(control(), "POST", "/stall?name=front").status, 200);
  // The recorder gives up on a stream that sends nothing and waits to retry (held by the test).
  ASSERT_TRUE(eventually([&] { return recStatus("front/main") == "retrying"; }, 30s));

  ASSERT_TRUE(ticks.step());  // a minute on, nothing to report yet
  EXPECT_FALSE(seen.has("fire camera_offline front"));
  clock += 4 * kMin;
  ASSERT_TRUE(ticks.step());
  ASSERT_TRUE(ticks.step());
  EXPECT_EQ(seen.take(), std::vector<std::string>{"fire camera_offline front"});
  auto down = activity("camera");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_TRUE(down[0].starts_with("warn Camera front stopped sending video: ")) << down[0];

  EXPECT_EQ(request(control(), "POST", "/resume?name=front").status, 200);
  recWaits.open();
  ASSERT_TRUE(eventually([&] { return recStatus("front/main") == "recording"; }, 30s));
  ASSERT_TRUE(ticks.step());
  ASSERT_TRUE(ticks.step());
  EXPECT_EQ(activity("camera").size(), 2u);
  EXPECT_EQ(activity("camera").back(), "info Camera front is back");
  EXPECT_TRUE(seen.take().empty());

  std::vector<std::string> sent;
  while (auto f = page->queue.tryPop())
    if (f->bytes->starts_with("event: camera\n")) sent.push_back(*f->bytes);
  EXPECT_EQ(sent, (std::vector<std::string>{"event: camera\ndata: {\"id\":\"front\",\"online\":false}\n\n",
                                            "event: camera\ndata: {\"id\":\"front\",\"online\":true}\n\n"}));
}

}  // namespace
}  // namespace wv
