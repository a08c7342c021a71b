// The camera alert rules through a real rules engine in a real App: which events of a camera alert and
// how, with the engine's clock and verification gate driven by the test and a notifier that records
// what it is handed instead of sending it.
#include <atomic>
#include <barrier>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "core/camera.h"
#include "events/devicealerts.h"
#include "events/events.h"
#include "events/notify.h"
#include "events/rules.h"
#include "fake_time.h"
#include "settings_edit.h"
#include "teaching/hush.h"
#include "testkit.h"
#include "recording_notifier.h"
#include "app/wire_events.h"

namespace wv {
namespace {

constexpr int64_t kT0 = 1'781'510'400'000;  // Monday 15 June 2026, 08:00:00 UTC
constexpr int64_t kHour = 3'600'000;

// Devices with their own alert choices stood in for: they want every alert or none.
class StubAlerts : public alertStore {
 public:
  explicit StubAlerts(App& app) : alertStore(eventServices(app)) {}
  std::pair<bool, bool> wants(bool general, const Notification& n) override {
    std::lock_guard lock(mu);
    asked.push_back({general, n});
    return {devTakes.load(), false};
  }
  std::mutex mu;
  std::atomic<bool> devTakes = false;
  std::vector<std::pair<bool, Notification>> asked;
};

class CamAlerts : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ASSERT_TRUE(editSettings(*app, R"({"timezone":"UTC","mode":"home"})"));
    auto n = std::make_unique<RecordingNotifier>();
    notifier = n.get();
    app->notify = std::move(n);
    auto a = std::make_unique<StubAlerts>(*app);
    alerts = a.get();
    app->alerts = std::move(a);
    freshEngine();
  }
  // Puts a new engine (empty tables) with the test's clock and gate in place of the application's.
  void freshEngine() {
    AutomationEngine::Options o;
    o.time = &clock;
    o.verify = [this](const Ctx&, const Camera& cam, const Event& ev) {
      verified.add(cam.ID + " " + std::to_string(ev.ID));
      return gate.load();
    };
    app->automation = std::make_unique<AutomationEngine>(eventServices(*app), std::move(o));
    engine = app->automation.get();
  }
  void TearDown() override {
    app->tasks().stop();  // the senders use the fixture's gate and notifier
    AppFixture::TearDown();
  }

  void camera(NotifyCfg notify, std::string id = "porch") {
    Camera c;
    c.ID = id;
    c.Name = "Porch";
    c.MainURL = "rtsp://127.0.0.1:8554/" + id;
    c.Notify = std::move(notify);
    auto st = app->SaveCamera(c);
    ASSERT_TRUE(st) << st.error().message();
  }
  void mode(const std::string& m) { ASSERT_TRUE(editSettings(*app, R"({"mode":")" + m + R"("})")); }

  // Fires an event happening and waits until every sender task it started has ended.
  void fire(const Event& ev, std::string phase = "start") {
    engine->Fire(TriggerCtx{.Type = "event", .Phase = std::move(phase), .Event = ev, .Camera = ev.Camera});
    settle();
  }
  void settle() { ASSERT_TRUE(eventually([&] { return app->tasks().running() == 0; })); }

  static Event event(int64_t id, std::string kind, std::string label = "", std::vector<std::string> zones = {}) {
    Event ev;
    ev.ID = id;
    ev.Camera = "porch";
    ev.Kind = std::move(kind);
    ev.Label = std::move(label);
    ev.Zones = std::move(zones);
    ev.Start = kT0;
    return ev;
  }
  // The events that had an alert, as "<id>" for a camera alert and "<id> dev" for devices only.
  std::vector<std::string> alerted() {
    std::vector<std::string> out;
    for (const Notification& n : notifier->take()) out.push_back(std::to_string(n.EventID) + (n.DevOnly ? " dev" : ""));
    return out;
  }

  RecordingNotifier* notifier = nullptr;
  StubAlerts* alerts = nullptr;
  AutomationEngine* engine = nullptr;
  FakeTime clock{kT0};
  std::atomic<bool> gate{true};
  CallLog verified;
};

using List = std::vector<std::string>;

TEST_F(CamAlerts, WhichEventsTheCameraWants) {
  const AlertHush night{.From = "22:00", .To = "06:00"};
  const AlertHush nightKeep{.From = "22:00", .To = "06:00", .Keep = {"PERSON"}};
  struct Case {
    std::string name;
    NotifyCfg notify;
    std::string mode;
    Event ev;
    bool alerts;
    std::string phase = "start";
    int64_t at = kT0;  // 08:00 UTC
  } cases[] = {
      {"every event by default", {.Enabled = true}, "home", event(0, "motion"), true},
      {"a camera with alerts off", {.Enabled = false}, "home", event(0, "motion"), false},
      {"the end phase", {.Enabled = true}, "home", event(0, "motion"), false, "end"},
      {"an update", {.Enabled = true}, "home", event(0, "motion"), true, "update"},
      // Modes: empty is every mode but "disarmed", where only doorbell presses come through.
      {"disarmed: motion", {.Enabled = true}, "disarmed", event(0, "motion"), false},
      {"disarmed: a doorbell", {.Enabled = true}, "disarmed", event(0, "doorbell", "doorbell"), true},
      {"mode in the list", {.Enabled = true, .Modes = {"Away"}}, "away", event(0, "motion"), true},
      {"mode not in the list", {.Enabled = true, .Modes = {"away"}}, "home", event(0, "doorbell"), false},
      {"disarmed when listed", {.Enabled = true, .Modes = {"disarmed"}}, "disarmed", event(0, "motion"), true},
      // Kinds: a visit passes as an object.
      {"kind listed", {.Enabled = true, .Kinds = List{"Motion"}}, "home", event(0, "motion"), true},
      {"kind not listed", {.Enabled = true, .Kinds = List{"object"}}, "home", event(0, "motion"), false},
      {"a visit for objects", {.Enabled = true, .Kinds = List{"object"}}, "home", event(0, "visit"), true},
      {"an empty kinds list", {.Enabled = true, .Kinds = List{}}, "home", event(0, "device"), true},
      // Objects limit object events only.
      {"object listed", {.Enabled = true, .Objects = {"person"}}, "home", event(0, "object", "Person"), true},
      {"object not listed", {.Enabled = true, .Objects = {"person"}}, "home", event(0, "object", "vehicle"), false},
      {"objects and motion", {.Enabled = true, .Objects = {"person"}}, "home", event(0, "motion", "vehicle"), true},
      // Zones.
      {"zone touched", {.Enabled = true, .Zones = {"Drive"}}, "home", event(0, "motion", "", {"yard", "drive"}), true},
      {"zone missed", {.Enabled = true, .Zones = {"drive"}}, "home", event(0, "motion", "", {"yard"}), false},
      {"no zones on the event", {.Enabled = true, .Zones = {"drive"}}, "home", event(0, "motion"), false},
      // Verdicts given by the owner or automatically.
      {"judged false", {.Enabled = true}, "home", [] { auto e = event(0, "motion"); e.Verdict = "false"; return e; }(),
       false, "update"},
      {"hidden as false", {.Enabled = true}, "home",
       [] { auto e = event(0, "motion"); e.Verdict = "auto-false"; return e; }(), false},
      {"judged real", {.Enabled = true}, "home", [] { auto e = event(0, "motion"); e.Verdict = "real"; return e; }(),
       true},
      // The hush window (22:00 to 06:00, past midnight) and the labels it keeps.
      {"hushed", {.Enabled = true, .Hush = night}, "home", event(0, "object", "person"), false, "start", kT0 + 15 * kHour},
      {"hushed after midnight", {.Enabled = true, .Hush = night}, "home", event(0, "motion"), false, "start",
       kT0 + 21 * kHour},
      {"hush over", {.Enabled = true, .Hush = night}, "home", event(0, "motion"), true, "start", kT0 + 22 * kHour},
      {"hush keeps the label", {.Enabled = true, .Hush = nightKeep}, "home", event(0, "object", "person"), true,
       "start", kT0 + 15 * kHour},
      {"hush keeps others quiet", {.Enabled = true, .Hush = nightKeep}, "home", event(0, "object", "dog"), false,
       "start", kT0 + 15 * kHour},
      {"hush and a doorbell", {.Enabled = true, .Hush = night}, "home", event(0, "doorbell"), true, "start",
       kT0 + 15 * kHour},
      {"hush and a doorbell label", {.Enabled = true, .Hush = night}, "home", event(0, "object", "doorbell"), true,
       "start", kT0 + 15 * kHour},
      // Sounds are decided by the sound settings, which want none yet, whatever the kinds say.
      {"a sound", {.Enabled = true, .Kinds = List{"sound"}}, "home", event(0, "sound", "glass"), false},
  };
  int64_t id = 0;
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.notify.Channels = {"n1", "n2"};
    camera(c.notify);
    freshEngine();  // no cooldown or mark from the cases before
    mode(c.mode);
    clock.jumpWall(c.at - clock.wallMs());  // the case's time of day
    c.ev.ID = ++id;
    fire(c.ev, c.phase);
    std::vector<Notification> sent = notifier->take();
    if (!c.alerts) {
      EXPECT_TRUE(sent.empty());
      EXPECT_EQ(verified.take(), List{});
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    const Notification& n = sent[0];
    EXPECT_EQ(n.EventID, id);
    EXPECT_EQ(n.Camera, "porch");
    EXPECT_EQ(n.Channels, List({"n1", "n2"}));
    EXPECT_EQ(n.Cat, alertCategory(c.ev.Kind, c.ev.Label));
    EXPECT_FALSE(n.DevOnly);
    EXPECT_FALSE(n.Title.empty());  // the standard alert of the event
    EXPECT_EQ(verified.take(), List{"porch " + std::to_string(id)});
  }
}

TEST_F(CamAlerts, AnUnknownCameraHasNoAlerts) {
  Event ev = event(1, "motion");
  ev.Camera = "gone";
  alerts->devTakes = true;
  fire(ev);
  EXPECT_EQ(alerted(), List{});
  EXPECT_TRUE(alerts->asked.empty());
}

TEST_F(CamAlerts, OneAlertPerEventAndTheCooldownSparesDoorbells) {
  camera({.Enabled = true, .Cooldown = 60});
  fire(event(1, "motion"));
  fire(event(1, "motion"), "update");  // the same event: already alerted
  clock.advance(1000);
  fire(event(2, "motion"));  // within the cooldown
  EXPECT_EQ(alerted(), List{"1"});

  clock.advance(1000);
  fire(event(3, "doorbell", "doorbell"));
  clock.advance(1000);
  fire(event(4, "doorbell", "doorbell"));
  fire(event(4, "doorbell", "doorbell"), "update");
  EXPECT_EQ(alerted(), List({"3", "4"}));

  // A doorbell alert starts the cooldown again for the rest.
  clock.advanceTo(kT0 + 61'000);
  fire(event(5, "motion"));
  clock.advanceTo(kT0 + 64'000);
  fire(event(6, "motion"));
  EXPECT_EQ(alerted(), List{"6"});
}

TEST_F(CamAlerts, ARefusedAlertIsNotTriedAgain) {
  camera({.Enabled = true, .Cooldown = 60});
  gate = false;
  fire(event(1, "motion"));
  EXPECT_EQ(verified.take(), List{"porch 1"});
  gate = true;
  fire(event(1, "motion"), "update");
  clock.advance(1000);
  fire(event(2, "motion"));  // the cooldown runs from the refused decision
  EXPECT_EQ(verified.take(), List{});
  EXPECT_EQ(alerted(), List{});
}

TEST_F(CamAlerts, DevicesWithTheirOwnChoices) {
  camera({.Enabled = true, .Kinds = List{"object"}, .Channels = {"n1"}});
  alerts->devTakes = true;

  // Unwanted by the camera: for the devices only, on every phase (their own record keeps them to one).
  fire(event(1, "motion"));
  fire(event(1, "motion"), "update");
  EXPECT_EQ(alerted(), List({"1 dev", "1 dev"}));
  {
    std::lock_guard lock(alerts->mu);
    ASSERT_FALSE(alerts->asked.empty());
    const auto& [general, probe] = alerts->asked.front();
    EXPECT_FALSE(general);  // custom rules only
    EXPECT_EQ(probe.Camera, "porch");
    EXPECT_EQ(probe.EventID, 1);
    EXPECT_EQ(probe.Cat, "motion");
    EXPECT_EQ(probe.Priority, "");
    alerts->asked.clear();
  }

  // Wanted by the camera: one camera alert, then the devices alone on a later phase.
  fire(event(2, "object", "person"));
  fire(event(2, "object", "person"), "update");
  EXPECT_EQ(alerted(), List({"2", "2 dev"}));
  alerts->asked.clear();

  // The devices' probe of a doorbell press is of high priority; the end phase asks nobody.
  fire(event(3, "doorbell", "doorbell"), "end");
  fire(event(4, "doorbell", "doorbell"));
  {
    std::lock_guard lock(alerts->mu);
    ASSERT_EQ(alerts->asked.size(), 1u);
    EXPECT_EQ(alerts->asked[0].second.Priority, "high");
    EXPECT_EQ(alerts->asked[0].second.Cat, "doorbell");
  }
  EXPECT_EQ(alerted(), List{"4 dev"});

  // A camera with alerts off gives nothing, whatever the devices want.
  camera({.Enabled = false});
  fire(event(5, "object", "person"));
  EXPECT_EQ(alerted(), List{});
}

TEST_F(CamAlerts, MarkNotedAndACameraAlertGiveOneAlert) {
  camera({.Enabled = true});
  constexpr int kEvents = 200;
  std::atomic<int> marked = 0;
  std::barrier meet(2);
  std::jthread people([&] {
    for (int id = 1; id <= kEvents; ++id) {
      meet.arrive_and_wait();
      if (engine->markNoted(id)) ++marked;
    }
  });
  for (int id = 1; id <= kEvents; ++id) {
    meet.arrive_and_wait();
    engine->Fire(TriggerCtx{.Type = "event", .Phase = "start", .Event = event(id, "motion"), .Camera = "porch"});
  }
  people.join();
  settle();
  const std::size_t sent = notifier->take().size();
  EXPECT_EQ(sent + marked.load(), std::size_t{kEvents});
  EXPECT_FALSE(engine->markNoted(1));
}

TEST(Hush, Window) {
  Camera cam;
  cam.Notify.Hush = AlertHush{.From = "22:00", .To = "06:00", .Keep = {"Person"}};
  Event motion{.Kind = "motion"}, person{.Kind = "object", .Label = "person"};
  EXPECT_TRUE(hushNow(cam, motion, "22:00"));
  EXPECT_TRUE(hushNow(cam, motion, "05:59"));
  EXPECT_FALSE(hushNow(cam, motion, "06:00"));
  EXPECT_FALSE(hushNow(cam, person, "23:00"));
  cam.Notify.Hush->From = cam.Notify.Hush->To;  // equal bounds: no window
  EXPECT_FALSE(hushNow(cam, motion, "06:00"));
  cam.Notify.Hush.reset();
  EXPECT_FALSE(hushNow(cam, motion, "23:00"));
}

}  // namespace
}  // namespace wv
