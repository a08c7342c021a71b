// Camera health and the camera-side watchers in the running application: the stand-in streaming engine,
// real recorders, the fake cameras, recording stand-ins for the event and device managers and the
// rules, and clocks the test drives.

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "core/hub.h"
#include "engine_e2e_fixture.h"
#include "fake_time.h"
#include "fakes/fake_onvif/control.h"
#include "fakes/fake_reolink/control.h"
#include "settings_edit.h"
#include "events/automations.h"
#include "events/events.h"
#include "smarthome/devices.h"
#include "store/db.h"
#include "streams/camev.h"
#include "streams/health.h"
#include "streams/recorder.h"
#include "app/wire_events.h"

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
  SeenRules(App& app, CallLog& log) : AutomationEngine(eventServices(app)), log(log) {}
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
    ASSERT_TRUE(editSettings(*app, R"({"storage":{"segmentSec":1},"performance":{"hwaccel":"none"}})"));
    app->events = std::make_unique<SeenEvents>(seen);
    app->devices = std::make_unique<SeenDevices>(seen);
    app->automation = std::make_unique<SeenRules>(*app, seen);
    app->rec->time = &clock;
    app->rec->sleep = [this](const Ctx& c, Duration) { return recWaits.wait(c); };
    setOfflineWait([this](const Ctx& c, Duration d) {
      EXPECT_EQ(d, 60s);
      return ticks.wait(c);
    });
    // The watchers' waits are noted as asked and served at most 50 ms long; their clock (pull
    // spacing, renewals) moves only when the test moves it.
    app->camev->sleep = [this](const Ctx& c, Duration d) {
      {
        std::lock_guard lock(waitMu);
        camWaits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      }
      return sleepCtx(c, std::min<Duration>(d, 50ms));
    };
    app->camev->time = &camClock;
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
  // The activity lines of an area (those naming `about` alone when given), oldest first.
  std::vector<std::string> activity(const std::string& area, const std::string& about = "") {
    std::vector<std::string> out;
    auto rows = app->db().query<std::string, std::string>(
        "SELECT level, msg FROM activity WHERE area=? AND instr(msg, ?) > 0 ORDER BY id", area, about);
    for (const auto& [level, msg] : rows.value_or(decltype(rows)::value_type{})) out.push_back(level + " " + msg);
    return out;
  }
  Json state() {
    User admin{.Username = "boss", .Role = "admin"};
    EXPECT_TRUE(SaveUser(app->host(), admin, "long-enough-password-1"));
    std::string token = NewSessionPerm(app->host(), admin, "web", "e2e", 0, "").value_or("");
    Answer a = request(logs.webPort, "GET", "/api/state", "Authorization: Bearer " + token + "\r\n");
    EXPECT_EQ(a.status, 200) << a.body;
    return Json::parse(a.body);
  }

  // A watched camera with its own detection: 2 s event gap, not recorded.
  static Camera watched(std::string id, std::string brand, int port) {
    Camera c = camera(std::move(id), "rtsp://fake.invalid/cam?size=160x90&audio=none");
    c.Brand = std::move(brand);
    c.Host = "127.0.0.1";
    c.HTTPPort = port;
    c.Username = "admin";
    c.Password = "secret";
    c.Detect.Source = "camera";
    c.Detect.Server.GapSec = 2;
    c.Record.Mode = "off";
    return c;
  }
  std::string status(const std::string& id) {
    auto all = app->camev->Status();
    auto it = all.find(id);
    return it == all.end() ? "" : it->second.Status;
  }
  size_t count(const std::vector<std::string>& lines, const std::string& line) {
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), line));
  }
  std::vector<int64_t> waitsMs() {
    std::lock_guard lock(waitMu);
    return camWaits;
  }
  static size_t ops(FakeReolink& cam, const std::string& cmd) {
    size_t n = 0;
    for (const Json& r : cam.requests()) n += r["cmd"] == cmd;
    return n;
  }

  std::string dir;
  Config cfg;
  Logs logs;
  std::unique_ptr<App> app;
  Ctx ctx = withCancel(Ctx());
  std::thread run;
  CallLog seen;
  FakeTime clock{1'800'000'000'000};
  Gate ticks, recWaits;
  std::mutex waitMu;
  std::vector<int64_t> camWaits;  // ms
  FakeTime camClock;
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
  // Without motion detection: what the log must hold is the offline report alone, and the test
  // pattern's small changes can pass for motion on a loaded machine.
  Camera front = camera("front", "rtsp://fake.invalid/front?size=160x90&fps=10&gop=5&audio=none");
  front.Detect.Source = "off";
  save(front);
  app->rec->stallAfter = [](int) { return 8s; };  // room for the first segment of a starting stream
  start();
  auto page = app->hub->SubscribeDev(std::nullopt, "");
  ASSERT_TRUE(eventually([&] {
    auto all = app->rec->Status();
    return all.contains("front/main") && all.at("front/main").LastSegment != 0;
  }, 60s)) << "no segment was recorded: " << recStatus("front/main") << " " << app->rec->Status()["front/main"].Error;

  EXPECT_EQ(request(control(), "POST", "/stall?name=front").status, 200);
  // The recorder gives up on a stream that sends nothing and waits to retry (held by the test).
  ASSERT_TRUE(eventually([&] { return recStatus("front/main") == "retrying"; }, 60s));

  ASSERT_TRUE(ticks.step());  // a minute on, nothing to report yet
  EXPECT_FALSE(seen.has("fire camera_offline front"));
  clock.advance(4 * kMin);
  ASSERT_TRUE(ticks.step());
  ASSERT_TRUE(ticks.step());
  EXPECT_EQ(seen.take(), std::vector<std::string>{"fire camera_offline front"});
  auto down = activity("camera");
  ASSERT_EQ(down.size(), 1u);
  EXPECT_TRUE(down[0].starts_with("warn Camera front stopped sending video: ")) << down[0];

  EXPECT_EQ(request(control(), "POST", "/resume?name=front").status, 200);
  recWaits.open();
  ASSERT_TRUE(eventually([&] { return recStatus("front/main") == "recording"; }, 60s));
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

// ---- ONVIF ---------------------------------------------------------------------------------------

TEST_F(CamWatch, OnvifWatcherStartsRestartsAndStopsBySignature) {
  FakeOnvif cam("admin", "secret");
  ASSERT_TRUE(cam.started());
  cam.config("maxHoldMs", "100");  // pulls come back quickly
  Camera c = watched("front", "onvif", cam.port());
  save(c);
  start();
  ASSERT_TRUE(eventually([&] { return status("front") == "watching (camera detection via ONVIF)"; }));
  EXPECT_TRUE(app->camev->Status().at("front").OK);
  // Pulls start a second apart (as the watcher's clock goes) even though the camera answers at once.
  ASSERT_TRUE(eventually([&] { return cam.requests("PullMessages").size() >= 3; }));
  for (int64_t ms : waitsMs()) EXPECT_EQ(ms, 1000);

  // A new name keeps the watcher.
  c.Name = "Front door";
  save(c);
  app->camev->Sync(*app->Cameras());
  // A new poll interval makes a new one: the old subscription is ended, a new one made.
  c.Detect.CameraPollMs = 2000;
  save(c);
  ASSERT_TRUE(eventually([&] { return cam.requests("CreatePullPointSubscription").size() == 2; }));
  ASSERT_TRUE(eventually([&] { return status("front") == "watching (camera detection via ONVIF)"; }));
  ASSERT_TRUE(eventually([&] { return cam.requests("Unsubscribe").size() == 1; }));

  // Four minutes on, the subscription is renewed.
  camClock.advance(241'000);
  ASSERT_TRUE(eventually([&] { return cam.requests("Renew").size() == 1; }));

  // Server detection only: no watcher, and the subscription is ended.
  c.Detect.Source = "server";
  save(c);
  ASSERT_TRUE(eventually([&] { return app->camev->Status().empty(); }));
  ASSERT_TRUE(eventually([&] { return cam.requests("Unsubscribe").size() == 2; }));
  EXPECT_EQ(cam.requests("CreatePullPointSubscription").size(), 2u);
  for (const Json& r : cam.requests()) {
    if (r["op"] != "GetSystemDateAndTime") {
      EXPECT_EQ(r["auth"], "ok") << r["op"].str();
    }
  }
}

TEST_F(CamWatch, OnvifHeldMotionRepeatsAndEachDoorbellMessagePresses) {
  FakeOnvif cam("admin", "secret");
  ASSERT_TRUE(cam.started());
  save(watched("front", "hikvision", cam.port()));
  start();
  ASSERT_TRUE(eventually([&] { return status("front") == "watching (camera detection via ONVIF)"; }));
  ASSERT_TRUE(eventually([&] { return cam.state()["subscriptions"] == 1; }));

  const std::string motion = "trigger front motion motion 0.85 camera 2";
  cam.notify("tns1:RuleEngine/CellMotionDetector/Motion", {{"IsMotion", "true"}}, {{"VideoSourceToken", "vs1"}});
  ASSERT_TRUE(eventually([&] { return seen.has(motion); }));
  const size_t pulls = cam.requests("PullMessages").size();
  // The camera holds the next pull for ten seconds; the motion is triggered again every second
  // (half the event gap) meanwhile, so the event stays open.
  ASSERT_TRUE(eventually([&] { return count(seen.from(motion), motion) >= 3; }));
  EXPECT_LE(cam.requests("PullMessages").size(), pulls + 1);

  // Motion ends; each doorbell message presses the button once, then triggers.
  cam.notify("tns1:RuleEngine/CellMotionDetector/Motion", {{"IsMotion", "false"}});
  cam.notify("tns1:Device/Trigger/DoorBell", {{"State", "true"}});
  ASSERT_TRUE(eventually([&] { return seen.has("button front doorbell"); }));
  cam.notify("tns1:Device/Trigger/DoorBell", {{"State", "true"}});
  ASSERT_TRUE(eventually([&] { return count(seen.from("button front doorbell"), "button front doorbell") == 2; }));
  // Pulls that now come back at once trigger nothing more: motion is off, a press is not held.
  cam.config("maxHoldMs", "50");
  const size_t now = cam.requests("PullMessages").size();
  ASSERT_TRUE(eventually([&] { return cam.requests("PullMessages").size() >= now + 4; }));
  const std::string door = "trigger front doorbell doorbell 0.85 camera 2";
  EXPECT_EQ(seen.from("button front doorbell"),
            (std::vector<std::string>{"button front doorbell", door, "button front doorbell", door}));
}

TEST_F(CamWatch, OnvifFallbackAfterTwoFailedSubscriptionsUntilOneWorks) {
  FakeOnvif cam("admin", "secret");
  ASSERT_TRUE(cam.started());
  cam.failWith("CreatePullPointSubscription", 500, "busy", 2);
  save(watched("front", "onvif", cam.port()));
  start();
  ASSERT_TRUE(eventually([&] { return status("front") == "watching (camera detection via ONVIF)"; }));
  EXPECT_EQ(activity("detection", "Camera front"),
            (std::vector<std::string>{
                "warn Camera front isn't answering for its own detection — using server motion detection until it does",
                "info Camera front detection is back — server motion stopped"}));
  EXPECT_FALSE(app->inFallback("front"));
  auto waits = waitsMs();
  ASSERT_GE(waits.size(), 2u);
  EXPECT_EQ(std::vector<int64_t>(waits.begin(), waits.begin() + 2), (std::vector<int64_t>{5000, 10000}));
}

// ---- Reolink -------------------------------------------------------------------------------------

TEST_F(CamWatch, ReolinkVisitorEdgeLabelsAndMotion) {
  FakeReolink cam;
  Camera c = watched("door", "reolink", cam.http);
  c.Detect.CameraPollMs = 100;  // used as 300
  save(c);
  start();
  ASSERT_TRUE(eventually([&] { return status("door") == "watching (camera detection)"; }));
  auto polls = [&](size_t more) {
    const size_t want = ops(cam, "GetEvents") + more;
    return eventually([&] { return ops(cam, "GetEvents") >= want; });
  };

  // Held across several polls, the visitor button rings once; released and pressed, again.
  cam.post("/alarm?visitor=1");
  ASSERT_TRUE(eventually([&] { return seen.has("button door doorbell"); }));
  ASSERT_TRUE(polls(3));
  cam.post("/alarm?visitor=0");
  ASSERT_TRUE(polls(2));
  cam.post("/alarm?visitor=1");
  ASSERT_TRUE(eventually([&] { return count(seen.from("button door doorbell"), "button door doorbell") == 2; }));
  const std::string ring = "trigger door doorbell doorbell 1 camera 2";
  EXPECT_EQ(seen.take(), (std::vector<std::string>{ring, "button door doorbell", ring, "button door doorbell"}));

  // Motion with a person: the person alone, on every poll. A key that is no short lower-case word is
  // ignored.
  cam.post("/alarm?visitor=0&md=1&people=1&Bad_Key=1");
  ASSERT_TRUE(polls(3));
  auto got = seen.take();
  EXPECT_GE(count(got, "trigger door object person 0.9 camera 2"), 2u);
  EXPECT_EQ(count(got, "trigger door object person 0.9 camera 2"), got.size());
  // Motion alone (the ignored key still on does not count as a detection).
  cam.post("/alarm?people=0");
  ASSERT_TRUE(eventually([&] { return seen.has("trigger door motion motion 0.5 camera 2"); }));

  // With the server detecting too, the camera's plain motion is left to it.
  c.Detect.Source = "both";
  save(c);
  app->camev->Sync(*app->Cameras());
  ASSERT_TRUE(polls(3));
  seen.take();
  ASSERT_TRUE(polls(3));
  EXPECT_TRUE(seen.take().empty());

  for (int64_t ms : waitsMs()) EXPECT_EQ(ms, 300);
}

TEST_F(CamWatch, ReolinkFallbackAfterThreeFailedPollsUntilOneWorks) {
  FakeReolink cam;
  cam.post("/fail?n=3&how=status&cmd=GetEvents");
  save(watched("door", "reolink", cam.http));
  start();
  ASSERT_TRUE(eventually([&] { return status("door") == "watching (camera detection)"; }));
  EXPECT_EQ(activity("detection", "Camera door"),
            (std::vector<std::string>{
                "warn Camera door isn't answering for its own detection — using server motion detection until it does",
                "info Camera door detection is back — server motion stopped"}));
  auto waits = waitsMs();
  ASSERT_GE(waits.size(), 3u);
  EXPECT_EQ(std::vector<int64_t>(waits.begin(), waits.begin() + 3), (std::vector<int64_t>{2000, 4000, 6000}));
}

// A camera left on server motion by a watcher that failed (its settings since mended) is taken off
// it by the new watcher's first success.
TEST_F(CamWatch, NewWatcherEndsAFallbackLeftFromBefore) {
  FakeReolink cam;
  app->setFallback("door", true);
  save(watched("door", "reolink", cam.http));
  start();
  ASSERT_TRUE(eventually([&] { return status("door") == "watching (camera detection)"; }));
  EXPECT_TRUE(eventually([&] { return !app->inFallback("door"); }));
}

}  // namespace
}  // namespace wv
