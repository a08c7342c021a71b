// The rule steps the engine carries out itself, in a real App with recording stand-ins for the event
// manager, the notifier and the device manager, against the fake cameras and the loopback recorder.
#include <condition_variable>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "ai/ai.h"
#include "app_fixture.h"
#include "base/outbound.h"
#include "core/hub.h"
#include "core/settings_values.h"
#include "events/alerttext.h"
#include "events/events.h"
#include "events/notify.h"
#include "events/rules.h"
#include "events/rules_actions.h"
#include "fakes/fake_onvif/control.h"
#include "fakes/fake_reolink/control.h"
#include "fakes/http_recorder/recorder.h"
#include "settings_edit.h"
#include "smarthome/devices.h"
#include "store/db.h"
#include "testkit.h"
#include "recording_notifier.h"
#include "app/wire_events.h"

namespace wv {
namespace {

using namespace std::chrono_literals;
using Line = std::tuple<std::string, std::string, std::string>;

// Turns success into "ok", so that one comparison covers both outcomes and a mismatch prints the
// actual error text.
std::string errOf(const Status& s) { return s ? "ok" : s.error().message(); }

// Takes every report; each camera reported has one open event, numbered in order of first report.
class FakeEvents : public EventManager {
 public:
  // Every report is kept in "got", even when the camera already has an open event. An event is
  // opened just for a camera not seen before, so the first one gets id 100, the number the alert
  // tests look for.
  void Trigger(EventIn in) override {
    std::lock_guard lock(mu);
    got.push_back(in);
    for (const Event& ev : open)
      if (ev.Camera == in.Camera) return;
    Event ev;
    ev.ID = 100 + static_cast<int64_t>(open.size());
    ev.Camera = in.Camera;
    open.push_back(ev);
  }
  // Hands out a copy made under the lock, so the caller can walk the list while another report
  // comes in.
  std::vector<Event> Active() override {
    std::lock_guard lock(mu);
    return open;
  }
  std::mutex mu;
  std::vector<EventIn> got;
  std::vector<Event> open;
};

// Records commands and publications; Home Assistant calls go to the real operation.
class StepDevices : public DeviceManager {
 public:
  using DeviceManager::DeviceManager;
  // The command is logged before it can fail, so a refused "jam" still shows up among the calls.
  Status Command(std::string_view id, std::string_view command) override {
    calls.add(fmt::format("command {} {}", id, command));
    if (command == "jam") return fail("the lock is jammed");
    return {};
  }
  Status Publish(std::string_view topic, std::string_view payload, bool retain) override {
    calls.add(fmt::format("publish {} {} {}", topic, payload, retain));
    return {};
  }
  // Does none of the manager's background work; it just stays until the context ends, as a
  // long-running task would.
  void Run(const Ctx& ctx) override { ctx.wait(); }
  CallLog calls;
};

// Runs single steps or whole rules against a real App. The three raw pointers refer to objects
// that the App owns from SetUp on, so they are valid just as long as the App holds them and must
// not be deleted here.
class Steps : public AppFixture {
 protected:
  void SetUp() override {
    // Set before the App starts, so that nothing it does at start-up can reach beyond this
    // machine.
    setOutboundMode(OutboundMode::loopback);
    AppFixture::SetUp();
    ASSERT_TRUE(editSettings(*app, R"({"timezone":"UTC"})"));
    events = new FakeEvents;
    app->events.reset(events);
    notifier = new RecordingNotifier;
    app->notify.reset(notifier);
    devices = new StepDevices(deviceServices(*app));
    app->devices.reset(devices);
    rule.ID = "r1";
    rule.Name = "Night watch";
    Camera porch;
    porch.ID = "porch";
    porch.Name = "Porch";
    porch.Enabled = true;
    // Names under .invalid are reserved and never resolve, so this camera can be saved but never
    // gives a picture.
    porch.MainURL = "rtsp://fake.invalid/porch";
    ASSERT_TRUE(app->SaveCamera(porch));
  }
  void TearDown() override {
    // The order matters: background tasks, such as a pending switch-off, are stopped while the App
    // and the wait hook still exist. Then the hook is cleared, so it can't leak into the next
    // test, and the fixture is taken down last.
    app->tasks().stop(10s);
    setSwitchOffWait({});
    AppFixture::TearDown();
  }

  // Carries out one step directly, without the run around it. That is why tests using it see no
  // "Ran:" line in the activity, while those calling execute do.
  Status step(const Action& a, const TriggerCtx& t = {}, const Ctx& ctx = Ctx()) {
    return app->automation->doStep(ctx, rule, a, t);
  }
  std::string err(const Action& a, const TriggerCtx& t = {}, const Ctx& ctx = Ctx()) {
    Status st = step(a, t, ctx);
    return st ? "ok" : st.error().message();
  }
  // Lines come back in the order they were written. A failed query gives an empty list, so a check
  // for no activity would not notice it.
  std::vector<Line> activity(const std::string& area = "automation") {
    auto rows = app->db().query<std::string, std::string, std::string>(
        "SELECT level,area,msg FROM activity WHERE area=? ORDER BY id", area);
    return rows ? *rows : std::vector<Line>{};
  }
  static TriggerCtx eventHappening() {
    Event ev;
    ev.ID = 7;
    ev.Camera = "porch";
    ev.Kind = "object";
    ev.Label = "person";
    ev.Score = 0.9;
    ev.Start = 1'781'510'400'000;
    return TriggerCtx{.Type = "event", .Phase = "start", .Event = ev, .Camera = "porch"};
  }
  // A contact sensor tied to two cameras, so steps without a camera of their own have two targets.
  // It carries a webhook token so that the webhook test can check the token is held back. The
  // state is copied into the device before it is moved into the happening.
  static TriggerCtx deviceHappening(std::string state = "open") {
    auto dev = std::make_shared<Device>();
    dev->ID = "gate1";
    dev->Name = "Garden Gate";
    dev->Kind = "contact";
    dev->Source = "webhook";
    dev->Cameras = {"porch", "drive"};
    dev->Webhook = DevWebhook{.Token = "0123456789abcdef0123456789abcdef"};
    dev->State = state;
    return TriggerCtx{.Type = "device", .Device = dev, .State = std::move(state)};
  }

  Automation rule;
  FakeEvents* events = nullptr;
  RecordingNotifier* notifier = nullptr;
  StepDevices* devices = nullptr;
};

// ---- Alerts ----

TEST_F(Steps, NotifyFromAnEventOrADevice) {
  // An event happening and no camera named: the event's own alert; "title" changes only the title.
  const TriggerCtx ev = eventHappening();
  // The expected alert comes from the same function that builds an event's alert elsewhere, so a
  // change of its wording doesn't break this test.
  const Notification own = eventNotification(eventServices(*app), *ev.Event);
  ASSERT_EQ(err({.Type = "notify"}, ev), "ok");
  ASSERT_EQ(err({.Type = "notify", .Title = "{label} at the door", .Priority = "high"}, ev), "ok");

  // A device happening with a camera named and media "gif": a camera event with a 15 s gap, and the
  // device's name and state as the body.
  const TriggerCtx dev = deviceHappening();
  ASSERT_EQ(err({.Type = "notify", .Camera = "porch", .Channels = {"ntfy"}, .Media = "gif"}, dev), "ok");
  // media "none": no camera event and no camera; "message" replaces the body.
  ASSERT_EQ(err({.Type = "notify", .Message = "{device} is {state}", .Media = "none"}, dev), "ok");

  ASSERT_EQ(notifier->sent.size(), 4u);
  const Notification& plain = notifier->sent[0];
  EXPECT_EQ(plain.Title, own.Title);
  EXPECT_EQ(plain.Body, own.Body);
  EXPECT_EQ(plain.EventID, 7);
  EXPECT_EQ(plain.Camera, "porch");
  const Notification& titled = notifier->sent[1];
  EXPECT_EQ(titled.Title, "person at the door");
  EXPECT_EQ(titled.Body, own.Body);
  EXPECT_EQ(titled.Priority, "high");

  // The step has no title, so the rule's name stands in. The event id 100 is the one FakeEvents
  // opened for the report this step made, which means the report has to come before the alert is
  // sent.
  const Notification& gif = notifier->sent[2];
  EXPECT_EQ(gif.Title, "Night watch");
  EXPECT_EQ(gif.Body, "Garden Gate: open");
  EXPECT_EQ(gif.Camera, "porch");
  EXPECT_EQ(gif.EventID, 100);
  EXPECT_EQ(gif.Media, "gif");
  EXPECT_EQ(gif.Channels, std::vector<std::string>{"ntfy"});
  ASSERT_EQ(events->got.size(), 1u);
  const EventIn& in = events->got[0];
  EXPECT_EQ(in.Camera, "porch");
  EXPECT_EQ(in.Kind, "device");
  // The label is the device's name in lower case.
  EXPECT_EQ(in.Label, "garden gate");
  EXPECT_EQ(in.Score, 1.0);
  EXPECT_EQ(in.Source, "automation");
  EXPECT_EQ(in.Gap, Duration(15s));
  // Data values are raw JSON, so the quotes are part of the expected text.
  EXPECT_EQ(in.Data.at("device").text, R"("gate1")");
  EXPECT_EQ(in.Data.at("state").text, R"("open")");

  const Notification& bare = notifier->sent[3];
  EXPECT_EQ(bare.Title, "Night watch");
  EXPECT_EQ(bare.Body, "Garden Gate is open");
  EXPECT_EQ(bare.Camera, "");
  EXPECT_EQ(bare.EventID, 0);
  EXPECT_EQ(events->got.size(), 1u) << "media none starts no camera event";
}

TEST_F(Steps, ScreenTellsTheWallScreens) {
  // The page must be subscribed before the steps run, as the frames are read from its own queue
  // afterwards.
  auto page = app->hub->SubscribeDev(std::nullopt, "");
  // Zero seconds become the default 30, and the command "audio" switches the sound on. The cameras
  // of the list come first and the single camera last, hence "drive" before "porch". The title's
  // {camera} is filled from the happening.
  ASSERT_EQ(err({.Type = "screen", .Camera = "porch", .Cameras = {"drive"}, .Title = "{camera}", .Seconds = 0,
                 .Command = "audio", .Layout = "hall"},
                eventHappening()),
            "ok");
  ASSERT_EQ(err({.Type = "screen", .Seconds = 12}), "ok");  // no target camera: an empty list
  std::vector<std::string> frames;
  while (auto f = page->queue.tryPop()) frames.push_back(*f->bytes);
  EXPECT_EQ(frames, (std::vector<std::string>{
                        "event: screen\ndata: {\"layout\":\"hall\",\"cameras\":[\"drive\",\"porch\"],\"seconds\":30,"
                        "\"audio\":true,\"title\":\"Porch\"}\n\n",
                        "event: screen\ndata: {\"layout\":\"\",\"cameras\":[],\"seconds\":12,\"audio\":false,"
                        "\"title\":\"\"}\n\n"}));
}

// ---- Recording, checks, waits, modes and unknown steps ----

TEST_F(Steps, RecordAndSnapshotOpenCameraEvents) {
  // Cameras named in the step win over those of the happening; without any, the event's camera,
  // all of the device's cameras or the happening's own camera are used. A record step's seconds
  // become the gap, 20 s when not given. A snapshot keeps its 5 s even when 60 are asked for.
  struct Case {
    Action a;
    TriggerCtx t;
    std::vector<std::pair<std::string, Duration>> want;  // camera and gap of each report
  } cases[] = {
      {{.Type = "record"}, eventHappening(), {{"porch", 20s}}},
      {{.Type = "record", .Camera = "c", .Cameras = {"a", "b"}, .Seconds = 7}, eventHappening(),
       {{"a", 7s}, {"b", 7s}, {"c", 7s}}},
      {{.Type = "snapshot", .Seconds = 60}, deviceHappening(), {{"porch", 5s}, {"drive", 5s}}},
      {{.Type = "snapshot"}, TriggerCtx{.Type = "camera_offline", .Camera = "yard"}, {{"yard", 5s}}},
      {{.Type = "record", .Seconds = -3}, TriggerCtx{.Type = "schedule"}, {}},  // no target: nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a.Type + " " + c.t.Type);
    // Just the reports are cleared between cases. The events opened earlier stay open, which does
    // no harm here because every report is recorded anyway.
    events->got.clear();
    ASSERT_EQ(err(c.a, c.t), "ok");
    std::vector<std::pair<std::string, Duration>> got;
    for (const EventIn& in : events->got) {
      got.emplace_back(in.Camera, in.Gap);
      EXPECT_EQ(in.Source, "automation");
    }
    EXPECT_EQ(got, c.want);
  }
}

TEST_F(Steps, ChecksWaitsModesDevicesAndUnknownSteps) {
  ASSERT_EQ(modeSetting(*app->Settings()), "home");
  // A check that stops the run is handed back as an error with this fixed text, so the test tells
  // it from a step that passed. A step without a mode stops nothing.
  EXPECT_EQ(err({.Type = "stop_if_mode", .Mode = "home"}), "stopped by check");
  EXPECT_EQ(err({.Type = "stop_if_mode", .Mode = "Home"}), "ok");  // exactly
  EXPECT_EQ(err({.Type = "stop_if_mode"}), "ok");
  EXPECT_EQ(err({.Type = "stop_if_mode", .Mode = "away"}), "ok");

  // A wait ends with the run's context.
  EXPECT_EQ(err({.Type = "delay", .Seconds = 3600}, {}, withTimeout(Ctx(), 50ms)), "context deadline exceeded");
  // The context has already run out here, yet a wait of zero seconds still succeeds, so the
  // deadline matters only when there is something to wait for.
  EXPECT_EQ(err({.Type = "delay", .Seconds = 0}, {}, withTimeout(Ctx(), -1s)), "ok");

  // Mode names are compared exactly. The refused "Away" also leaves no trace: the activity and the
  // publications checked below hold just the one change to "away".
  EXPECT_EQ(err({.Type = "mode", .Mode = "Away"}), R"(unknown mode "Away")");
  EXPECT_EQ(err({.Type = "mode", .Mode = "away"}), "ok");
  EXPECT_EQ(modeSetting(*app->Settings()), "away");
  // The line names the rule that made the change, so a maintainer of a site can see where a new
  // mode came from.
  EXPECT_EQ(activity("mode"), (std::vector<Line>{{"info", "mode", "Mode set to away (automation: Night watch)"}}));

  EXPECT_EQ(err({.Type = "device", .Device = "lamp", .Command = "on"}), "ok");
  EXPECT_EQ(err({.Type = "device", .Device = "lock", .Command = "jam"}), "the lock is jammed");
  // The mode went out retained on the default prefix's topic.
  EXPECT_EQ(devices->calls.take(),
            (std::vector<std::string>{"publish wardvale/mode away true", "command lamp on", "command lock jam"}));

  EXPECT_EQ(err({.Type = "dance"}), R"(unknown action "dance")");
  EXPECT_EQ(err({.Type = ""}), R"(unknown action "")");
}

// The AI's yes-or-no answers, scripted: a question holding "yes" is answered yes.
class ScriptedAI : public AIManager {
 public:
  Result<AIYesNo> YesNo(const Ctx&, const Camera& cam, std::string_view question) override {
    // Noted before the answer is chosen, so a question that fails is counted as asked as well.
    asked.add(cam.ID + ": " + std::string(question));
    if (question == "fail") return fail("no AI account is connected (Settings › AI)");
    return AIYesNo{.Yes = question.find("yes") != std::string_view::npos, .Reason = "seen at the gate"};
  }
  CallLog asked;
};

TEST_F(Steps, AiCheckLetsTheRunGoOnOrStopsIt) {
  auto ai = std::make_unique<ScriptedAI>();
  // The reference is taken before ownership moves to the App on the next line; it stays good
  // because the App keeps this object for the rest of the test.
  ScriptedAI& asked = *ai;
  app->ai = std::move(ai);
  // The first check is answered yes and lets "porch" be recorded. The second names no camera and
  // so asks about the event's, "porch" again; its answer is no, and the recording of "drive" must
  // never happen.
  rule.Actions = {{.Type = "ai_check", .Camera = "porch", .Prompt = "Say yes?"},
                  {.Type = "record", .Camera = "porch"},
                  {.Type = "ai_check", .Prompt = "Anyone \"there\"?"},
                  {.Type = "record", .Camera = "drive"}};
  app->automation->execute(rule, eventHappening());
  EXPECT_EQ(activity(), (std::vector<Line>{{"info", "automation", "Ran: Night watch"},
                                           {"info", "automation", R"(Night watch › check "Say yes?": true (seen at the gate))"},
                                           {"info", "automation",
                                            R"(Night watch › check "Anyone \"there\"?": false (seen at the gate))"}}));
  ASSERT_EQ(events->got.size(), 1u) << "a no stops the later steps";
  EXPECT_EQ(events->got[0].Camera, "porch");

  // Having no camera at all is an error in the step and reads differently from a check that said
  // no.
  EXPECT_EQ(err({.Type = "ai_check", .Prompt = "yes"}), "no camera to check");
  // The first camera named doesn't exist, and the step stops the run rather than move on to
  // "porch". The list of questions at the end proves it: this one, which would have been answered
  // yes, was never asked.
  EXPECT_EQ(err({.Type = "ai_check", .Cameras = {"gone", "porch"}, .Prompt = "yes"}), "stopped by check");
  // A question the AI can't answer stops the run too, its reason logged as the step's failure.
  EXPECT_EQ(err({.Type = "ai_check", .Camera = "porch", .Prompt = "fail"}), "stopped by check");
  EXPECT_EQ(activity().back(), (Line{"warn", "automation", "Night watch › ai_check: no AI account is connected (Settings › AI)"}));
  EXPECT_EQ(asked.asked.take(), (std::vector<std::string>{"porch: Say yes?", "porch: Anyone \"there\"?", "porch: fail"}));
}

// The mqtt step publishes its filled payload, not retained; a value can't break the JSON it sits in.
TEST_F(Steps, MqttPublishesTheFilledPayload) {
  // The state tries to close both its string and the object and to add a field "x". The topic,
  // unlike the payload, is sent as written, so "{device}" still stands in the recorded call.
  const TriggerCtx hostile = deviceHappening(R"(a "quoted" \ state}, "x": 1)");
  ASSERT_EQ(err({.Type = "mqtt", .Topic = "home/{device}/alarm", .Payload = R"({"state":"{state}","by":"{device}"})"},
                hostile),
            "ok");
  ASSERT_EQ(err({.Type = "mqtt", .Topic = "plain", .Payload = "{device} is {state}"}, deviceHappening()), "ok");
  auto calls = devices->calls.take();
  ASSERT_EQ(calls.size(), 2u);
  const std::string prefix = "publish home/{device}/alarm ";
  ASSERT_TRUE(calls[0].starts_with(prefix)) << calls[0];
  ASSERT_TRUE(calls[0].ends_with(" false")) << calls[0];
  // The recorded line is the prefix, the payload and " false" for not retained. Those last six
  // characters are cut off together with the prefix, leaving just the payload to parse.
  Json sent = Json::parse(calls[0].substr(prefix.size(), calls[0].size() - prefix.size() - 6));
  ASSERT_TRUE(sent.isObject()) << calls[0];
  EXPECT_EQ(sent["state"].str(), R"(a "quoted" \ state}, "x": 1)");
  EXPECT_EQ(sent["by"].str(), "Garden Gate");
  EXPECT_EQ(sent.size(), 2u);
  // This payload is not JSON, so its values go in as plain text without quotes or escapes.
  EXPECT_EQ(calls[1], "publish plain Garden Gate is open false");
}

// ---- Webhooks and Home Assistant ----

TEST_F(Steps, WebhookSendsOneRequestAndAnyAnswerCounts) {
  HttpRecorder hook;
  // A status of 500 still counts as delivered: the steps below expect "ok", since the step fails
  // only when no answer can be had.
  hook.answer({.status = 500, .body = "broken"});
  // Defaults: POST, JSON content type, the body describing the happening (the device without its secrets).
  ASSERT_EQ(err({.Type = "webhook", .URL = hook.url() + "/hook?x={state}"}, deviceHappening()), "ok");
  // A method, headers that replace the content type, and a payload filled with hostile values.
  ASSERT_EQ(err({.Type = "webhook", .Payload = R"({"who":"{device}","state":"{state}"})", .URL = hook.url() + "/p",
                 .Method = "PUT", .Headers = {{"content-type", "application/x-custom"}, {"X-Key", "k1"}}},
                deviceHappening("\"}\n{\"evil\":true")),
            "ok");
  auto got = hook.waitFor(2);
  ASSERT_EQ(got.size(), 2u);

  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/hook");
  EXPECT_EQ(got[0].query, "x={state}") << "links are never filled";
  EXPECT_EQ(got[0].header("Content-Type").value_or(""), "application/json");
  Json body = Json::parse(got[0].body);
  EXPECT_EQ(body["automation"].str(), "Night watch");
  // The event field is there but null when the happening has no event, so receivers can rely on
  // the key.
  EXPECT_TRUE(body["event"].isNull());
  EXPECT_EQ(body["device"]["id"].str(), "gate1");
  EXPECT_EQ(body["device"]["cameras"].strings(), (std::vector<std::string>{"porch", "drive"}));
  // The happening's device does have a webhook token, so this check would fail if the device were
  // written out whole.
  EXPECT_FALSE(body["device"].contains("webhook")) << got[0].body;
  EXPECT_EQ(body["state"].str(), "open");
  // The time is in milliseconds; a value in seconds would be about a thousand times too small and
  // fail here.
  EXPECT_GT(body["ts"].integer(), 1'700'000'000'000);

  EXPECT_EQ(got[1].method, "PUT");
  // Header names are compared without regard to case. Exactly one must remain, because the rule's
  // "content-type" has to replace the default one and not be sent beside it.
  int types = 0;
  for (const auto& [k, v] : got[1].headers) types += equalFoldASCII(k, "content-type");
  EXPECT_EQ(types, 1);
  EXPECT_EQ(got[1].header("Content-Type").value_or(""), "application/x-custom");
  EXPECT_EQ(got[1].header("X-Key").value_or(""), "k1");
  Json filled = Json::parse(got[1].body);
  ASSERT_TRUE(filled.isObject()) << got[1].body;
  EXPECT_EQ(filled.size(), 2u);
  // The line break and the quotes arrive as part of the value, and the count of two fields above
  // shows that "evil" did not become a field of its own.
  EXPECT_EQ(filled["state"].str(), "\"}\n{\"evil\":true");

  // An event happening puts the event record in the default body.
  ASSERT_EQ(err({.Type = "webhook", .URL = hook.url()}, eventHappening()), "ok");
  // The recorder counts from its start, so the third request is waited for together with the two
  // before it.
  got = hook.waitFor(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Json::parse(got[2].body)["event"]["id"].integer(), 7);
}

TEST_F(Steps, WebhookFailuresAreTheStepsErrors) {
  // A link beyond loopback is refused by the policy before anything is sent, and the run writes a warn line.
  rule.Actions = {{.Type = "webhook", .URL = "http://192.0.2.10/hook"}, {.Type = "stop_if_mode", .Mode = "away"}};
  app->automation->execute(rule, {});
  auto lines = activity();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], (Line{"info", "automation", "Ran: Night watch"}));
  EXPECT_EQ(std::get<0>(lines[1]), "warn");
  EXPECT_TRUE(std::get<2>(lines[1]).starts_with("Night watch › webhook: ")) << std::get<2>(lines[1]);
  // The warning has to name the host, so that the reader can tell which link was refused.
  EXPECT_NE(std::get<2>(lines[1]).find("192.0.2.10"), std::string::npos) << std::get<2>(lines[1]);

  // A scheme other than HTTP and a method with a line break in it must both end in an error; the
  // wording is left open.
  EXPECT_NE(err({.Type = "webhook", .URL = "ftp://127.0.0.1/x"}), "ok");
  EXPECT_NE(err({.Type = "webhook", .URL = "http://127.0.0.1:1/x", .Method = "GET\r\nX: y"}), "ok");
  // A hook that never answers ends with the run.
  HttpRecorder slow;
  // The answer takes 1.5 s and the run has 200 ms, so the deadline is what ends the request.
  slow.answer({.delay = 1500ms});
  EXPECT_NE(err({.Type = "webhook", .URL = slow.url()}, {}, withTimeout(Ctx(), 200ms)), "ok");
}

TEST_F(Steps, HomeAssistantServiceCall) {
  HttpRecorder ha;
  EXPECT_EQ(err({.Type = "homeassistant", .Service = "light.turn_on"}),
            "Home Assistant isn't connected (Settings › Smart home)");
  // The address is saved with a slash at its end. The paths checked below start with a single
  // slash, so it must not be doubled when they are joined.
  ASSERT_TRUE(editSettings(*app, R"({"homeAssistant":{"enabled":true,"url":")" + ha.url() + R"(/","token":"t0k"}})"));
  Action a{.Type = "homeassistant", .Service = "light.turn_on"};
  // Data values are raw JSON and go out as they are: the entity keeps its quotes and the
  // brightness stays a number.
  a.Data["entity_id"] = json::Raw{R"("light.porch")"};
  a.Data["brightness"] = json::Raw{"200"};
  ASSERT_EQ(err(a), "ok");
  // A service needs a domain and a name with a dot between them. This one is refused before
  // anything is sent, which is why the recorder sees just two requests in the end.
  EXPECT_EQ(err({.Type = "homeassistant", .Service = "turn_on"}), "service should look like light.turn_on");
  ha.answer({.status = 400, .body = "  bad entity  "});
  const std::string refused = err({.Type = "homeassistant", .Service = "light.turn_off"});
  // The error carries the status and the answer's text with the blanks at its end trimmed off.
  EXPECT_TRUE(refused.starts_with("Home Assistant: 400") && refused.ends_with(" bad entity")) << refused;

  auto got = ha.waitFor(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/api/services/light/turn_on");
  EXPECT_EQ(got[0].header("Authorization").value_or(""), "Bearer t0k");
  // Both sides are parsed first, so differences in spacing don't matter.
  EXPECT_EQ(Json::parse(got[0].body), Json::parse(R"({"brightness":200,"entity_id":"light.porch"})"));
  EXPECT_EQ(got[1].path, "/api/services/light/turn_off");
  // A call without data still sends an empty object rather than an empty body.
  EXPECT_EQ(got[1].body, "{}");
}

// ---- Cameras: moves, presets, sirens and lights ----

class CameraSteps : public Steps {
 protected:
  void SetUp() override {
    Steps::SetUp();
    ASSERT_TRUE(onvif.started());
    Camera o = onvif.camera("dome", "admin", "secret");
    o.Name = "Dome";
    o.MainURL = "rtsp://fake.invalid/dome";
    ASSERT_TRUE(app->SaveCamera(o));
    // Reolink clients are kept per camera id and login for the process: each test's id is its own.
    static int run = 0;
    // The counter is static and so outlives each test's fixture; a plain member would start again
    // at one and hand the next test a client made for a fake that is gone.
    rlID = "rlstep_" + std::to_string(++run);
    Camera r = rl.camera(rl.http, rlID);
    r.MainURL = "rtsp://fake.invalid/rl";
    ASSERT_TRUE(app->SaveCamera(r));
  }
  // Asks the fake camera for its state and not the App, so the tests see what really reached the
  // camera.
  bool siren() { return rl.get("/state")["siren"].boolean(); }
  int sirenCalls() {
    int n = 0;
    for (const Json& r : rl.requests()) n += r["cmd"].str() == "AudioAlarmPlay";
    return n;
  }

  // The fakes are members and not locals of the tests, so they are destroyed after TearDown and
  // still answer while the last tasks switch things off.
  FakeOnvif onvif{"admin", "secret"};
  FakeReolink rl;
  std::string rlID;
};

TEST_F(CameraSteps, MovesPresetsAndRefusals) {
  auto rlCam = app->Camera(rlID);
  auto dome = app->Camera("dome");
  ASSERT_TRUE(rlCam && dome);
  ASSERT_TRUE(PTZMove(eventServices(*app), Ctx(), *rlCam, "zoomin", 0));
  // Speed 0 means the default, which is 32 here and 0.5 for the ONVIF camera in the table below.
  EXPECT_EQ(rl.get("/state")["ptz"], Json::parse(R"({"channel":0,"op":"ZoomInc","speed":32})"));
  EXPECT_EQ(errOf(PTZMove(eventServices(*app), Ctx(), *rlCam, "spin", 1)), "unknown direction");

  // Left and down are negative, right and up positive, and a zoom leaves pan and tilt at zero. An
  // unknown direction is an error for Reolink, but for ONVIF it sends Stop, so the camera can't be
  // left moving.
  struct Case {
    std::string dir;
    double speed;
    std::string op;
    std::vector<std::pair<std::string, std::string>> values;
  } cases[] = {
      {"left", 0, "ContinuousMove", {{"PanTilt.x", "-0.50"}, {"PanTilt.y", "0.00"}, {"Zoom.x", "0.00"}}},
      {"down", 0.25, "ContinuousMove", {{"PanTilt.x", "0.00"}, {"PanTilt.y", "-0.25"}, {"Zoom.x", "0.00"}}},
      {"zoomin", 0.7, "ContinuousMove", {{"PanTilt.x", "0.00"}, {"PanTilt.y", "0.00"}, {"Zoom.x", "0.70"}}},
      {"stop", 1, "Stop", {{"ProfileToken", "Profile_1"}}},
      {"spin", 1, "Stop", {{"ProfileToken", "Profile_1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    // Cleared for each case, so the count of one request belongs to this move alone.
    onvif.clearRequests();
    ASSERT_EQ(errOf(PTZMove(eventServices(*app), Ctx(), *dome, c.dir, c.speed)), "ok");
    auto sent = onvif.requests(c.op);
    ASSERT_EQ(sent.size(), 1u);
    for (const auto& [k, v] : c.values) EXPECT_EQ(sent[0]["values"][k].str(), v) << k;
  }

  // The ptz step: each target camera that exists, ONVIF tokens as written, Reolink numbers.
  onvif.clearRequests();
  // The missing camera is skipped without an error. The preset "2" goes to the ONVIF camera as a
  // text token and to the Reolink one as the number 2.
  ASSERT_EQ(err({.Type = "ptz", .Cameras = {"dome", "gone", rlID}, .Preset = "2"}), "ok");
  auto gone = onvif.requests("GotoPreset");
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["values"]["PresetToken"].str(), "2");
  EXPECT_EQ(rl.get("/state")["ptz"], Json::parse(R"({"channel":0,"id":2,"op":"ToPos","speed":32})"));
  // The first error ends the step.
  onvif.failWith("GotoPreset", 400, "No such preset");
  // Forgets the requests of the moves before. Having none afterwards then proves that the error at
  // the first camera kept the step from reaching the second.
  rl.clear();
  EXPECT_NE(err({.Type = "ptz", .Cameras = {"dome", rlID}, .Preset = "9"}).find("No such preset"), std::string::npos);
  EXPECT_EQ(rl.requests().size(), 0u);

  // Sirens and lights are Reolink's alone.
  EXPECT_EQ(err({.Type = "siren", .Camera = "dome"}),
            "siren control is available for Reolink cameras; for others add the siren/light as a device");
  EXPECT_EQ(errOf(CameraFeature(eventServices(*app), Ctx(), *dome, "spotlight", true)),
            "spotlight control is available for Reolink cameras; for others add the siren/light as a device");
  // Without a command the light goes on; "off" has to be asked for, as in the step after this one.
  ASSERT_EQ(err({.Type = "spotlight", .Cameras = {"gone", rlID}}), "ok");
  EXPECT_TRUE(rl.get("/state")["light"].boolean());
  ASSERT_EQ(err({.Type = "spotlight", .Camera = rlID, .Seconds = 5, .Command = "off"}), "ok");
  EXPECT_FALSE(rl.get("/state")["light"].boolean());
}

// A siren on for ten seconds is switched off when the (driven) wait ends, though a later step failed.
TEST_F(CameraSteps, SirenGoesOffAfterItsSeconds) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<Duration> waits;
  bool release = false;
  // Stands in for the real wait: it notes how long it was asked to wait, wakes the test, and then
  // blocks until the test releases it or the context ends. So ten seconds of waiting cost the test
  // no time.
  setSwitchOffWait([&](const Ctx& ctx, Duration d) {
    std::unique_lock lock(mu);
    waits.push_back(d);
    cv.notify_all();
    return ctx.waitUntil(cv, lock, [&] { return release; });
  });
  // The second step is made to fail on purpose, to show that the switch-off doesn't hang on the
  // rest of the run.
  rule.Actions = {{.Type = "siren", .Camera = rlID, .Seconds = 10}, {.Type = "ptz", .Camera = "dome", .Preset = "9"}};
  onvif.failWith("GotoPreset", 400, "No such preset");
  app->automation->execute(rule, {});
  // execute has returned while the siren still sounds, so the wait for its end runs in the
  // background and doesn't hold up the later steps.
  EXPECT_TRUE(siren());
  auto lines = activity();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::get<2>(lines[1]).starts_with("Night watch › ptz: ")) << std::get<2>(lines[1]);
  {
    std::unique_lock lock(mu);
    // The background task may not have reached the hook yet, so the test waits for it to check in
    // before looking at the length.
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !waits.empty(); }));
    EXPECT_EQ(waits, std::vector<Duration>{10s});
  }
  EXPECT_TRUE(siren()) << "still on while the wait runs";
  {
    std::lock_guard lock(mu);
    // Set under the same lock the waiting task checks it with, so the change can't fall between
    // its check and its going to sleep and be missed.
    release = true;
  }
  cv.notify_all();
  // The switch-off happens on another thread after the release, so its effect can't be expected at
  // once.
  EXPECT_TRUE(eventually([&] { return !siren(); }));
  EXPECT_EQ(activity().size(), 2u) << "a switch-off that worked writes nothing";
}

// A camera that refuses the switch-off gets a few tries, and the last failure is a warn line.
TEST_F(CameraSteps, RefusedSwitchOffIsRetriedAndReported) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<Duration> waits;
  bool refusing = false;
  setSwitchOffWait([&](const Ctx& ctx, Duration d) {
    std::unique_lock lock(mu);
    waits.push_back(d);
    // The flag stays set once it is true, so just the first wait blocks and the pauses between
    // later tries pass at once.
    return ctx.waitUntil(cv, lock, [&] { return refusing; });  // the first wait holds until the camera refuses
  });
  ASSERT_EQ(err({.Type = "siren", .Camera = rlID, .Seconds = 10}), "ok");
  // The order is what makes this work: the siren goes on while the camera still obeys, then the
  // camera is told to refuse, then the record of requests is emptied so that only switch-offs are
  // counted, and the wait is released last.
  rl.post("/fail?n=-1&cmd=AudioAlarmPlay&how=error&detail=busy&rspCode=-12");
  rl.clear();
  {
    std::lock_guard lock(mu);
    refusing = true;
  }
  cv.notify_all();
  // The step was run on its own and wrote no "Ran:" line, so the one line here is the final
  // failure; failed tries before it write nothing.
  EXPECT_TRUE(eventually([&] { return activity().size() == 1; }));
  EXPECT_EQ(sirenCalls(), 3);
  EXPECT_EQ(activity(), (std::vector<Line>{{"warn", "automation", "Night watch › siren of " + rlID +
                                                                       " is still on: switching it off failed: "
                                                                       "camera said: busy"}}));
  std::lock_guard lock(mu);
  // The first wait is the siren's ten seconds. Three tries then have two pauses of 5 s between
  // them, and none after the last.
  EXPECT_EQ(waits, (std::vector<Duration>{10s, 5s, 5s}));
}

// Stopping the application ends the wait and switches off at once.
TEST_F(CameraSteps, StoppingSwitchesOffAtOnce) {
  // No hook is set in this test, so the real wait of one hour is under way when the tasks are
  // stopped.
  ASSERT_EQ(err({.Type = "siren", .Camera = rlID, .Seconds = 3600}), "ok");
  ASSERT_TRUE(siren());
  EXPECT_TRUE(app->tasks().stop(10s));
  // Checked without waiting: by the time stop returns, the siren must already be off, as nothing
  // is left running that could do it later.
  EXPECT_FALSE(siren());
  EXPECT_TRUE(activity().empty());
}

}  // namespace
}  // namespace wv
