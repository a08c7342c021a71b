// The speaking, conversation, Home Assistant entity and collection steps, and the guard on risky steps,
// run by a real rules engine in a real App whose speech, AI, devices, notifier and collector are
// stand-ins scripted by the test.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ai/ai.h"
#include "app_fixture.h"
#include "base/clock.h"
#include "base/utf8.h"
#include "collections/collections.h"
#include "core/camera.h"
#include "core/settings.h"
#include "core/settings_values.h"
#include "events/automations.h"
#include "events/events.h"
#include "events/extrasteps.h"
#include "events/notify.h"
#include "events/rules.h"
#include "settings_edit.h"
#include "smarthome/devices.h"
#include "smarthome/hacall.h"
#include "smarthome/voice.h"
#include "store/db.h"
#include "testkit.h"
#include "recording_notifier.h"
#include "app/wire_events.h"

namespace wv {
namespace {

// Speakers, a microphone and a transcriber that do what the test scripted, in order.
class FakeVoice : public VoiceManager {
 public:
  // Text, speakers and volume are noted before any scripted error is looked at, so a call that
  // fails still leaves its line in said. One entry of speakErrors is used up per call: a string
  // fails the whole call, nullopt lets it through, and an empty queue means success.
  Result<Spoken> Speak(const Ctx&, std::string_view text, const std::vector<std::string>& spk, int volume) override {
    std::lock_guard lock(mu);
    said.emplace_back(text);
    speakers = spk;
    this->volume = volume;
    if (!speakErrors.empty()) {
      auto e = std::move(speakErrors.front());
      speakErrors.pop_front();
      if (e) return fail(*e);
    }
    Spoken out{.Clip = "c1"};
    // A speaker listed in failing gets a result of its own with ok false and its error text, while
    // the call as a whole still succeeds. Tests use this to tell one broken speaker from no speech
    // at all.
    for (const std::string& s : spk) {
      auto bad = failing.find(s);
      out.Results.push_back({s, bad == failing.end(), bad == failing.end() ? "" : bad->second});
    }
    return out;
  }
  // Notes the camera id and the seconds asked for as one string, such as "porch 12", so a test can
  // check both the limit on the wait and the number of turns. With nothing scripted it returns a
  // Heard without speech, which ends a conversation.
  Result<Heard> Listen(const Ctx&, const Camera& cam, int secs) override {
    std::lock_guard lock(mu);
    listened.push_back(cam.ID + " " + std::to_string(secs));
    if (heard.empty()) return Heard{};  // silence
    auto h = std::move(heard.front());
    heard.pop_front();
    return h;
  }
  Result<std::string> Transcribe(const Ctx&, std::string_view audio) override {
    std::lock_guard lock(mu);
    transcribed.emplace_back(audio);
    // Unlike Listen, an empty script is an error here: each scripted sound that holds speech needs
    // its own entry in words.
    if (words.empty()) return fail("nothing scripted");
    auto w = std::move(words.front());
    words.pop_front();
    return w;
  }
  // Someone speaks: what the transcriber will make of it.
  void visitor(std::string text) {
    // Sound and words are queued as a pair because Listen and Transcribe each take from their own
    // queue. Pushing just one of them would give later turns the wrong text.
    heard.push_back(Heard{.Audio = "pcm", .Speech = true});
    words.push_back(std::move(text));
  }

  // Held by Speak, Listen and Transcribe while they touch the script and the records. The tests
  // fill and read the fields directly, before and after a run.
  std::mutex mu;
  std::vector<std::string> said, speakers, listened, transcribed;
  int volume = 0;
  std::deque<std::optional<std::string>> speakErrors;  // per Speak call: an error, or none for success
  std::map<std::string, std::string> failing;          // speaker -> its error
  std::deque<Result<Heard>> heard;
  std::deque<Result<std::string>> words;
};

// An AI account that answers from the test's script and keeps what it was asked.
class FakeAI : public AIManager {
 public:
  struct Ask {
    std::string account, system, prompt;
    // Worked out when the question arrives, so it is slightly less than the wait the step set.
    // Tests therefore check a range and not an exact value.
    Duration left;  // until the question's deadline
  };
  // With connected false this fails before a model is asked, so asked doesn't grow. An empty id
  // becomes "default".
  Result<AIProvider> provider(std::string_view id) override {
    if (!connected) return fail("no AI account is connected (Settings › AI)");
    return AIProvider{.ID = std::string(id.empty() ? "default" : id)};
  }
  Result<std::string> AskModel(const Ctx& ctx, std::string_view account, std::string_view, std::string_view system,
                               std::string_view prompt, const std::vector<std::string>&) override {
    std::lock_guard lock(mu);
    // The question is recorded before the answers are looked at, so asked also counts the
    // questions that fail.
    asked.push_back({std::string(account), std::string(system), std::string(prompt), ctx.deadline() - Clock::now()});
    if (answers.empty()) return fail("no answer scripted");
    auto a = std::move(answers.front());
    answers.pop_front();
    return a;
  }
  std::mutex mu;
  bool connected = true;
  std::deque<Result<std::string>> answers;
  std::vector<Ask> asked;
};

// Devices from the test's table, and a Home Assistant that notes the services called.
class FakeDevices : public DeviceManager {
 public:
  std::optional<Device> Get(std::string_view id) override {
    auto it = devices.find(std::string(id));
    return it == devices.end() ? std::nullopt : std::optional<Device>(it->second);
  }
  std::optional<HAState> haStateOf(std::string_view entity) override {
    auto it = states.find(std::string(entity));
    return it == states.end() ? std::nullopt : std::optional<HAState>(it->second);
  }
  // Domain, service and raw JSON are joined into one string, for example light.toggle
  // {"entity_id":"light.porch"}, so one comparison covers the service, its data and the order of
  // calls.
  Status HACallService(std::string_view domain, std::string_view service, const json::Raw& data) override {
    calls.add(fmt::format("{}.{} {}", domain, service, data.text));
    return {};
  }
  std::map<std::string, Device> devices;
  std::map<std::string, HAState> states;
  CallLog calls;
};

// The open events a rule-started camera event shows, as the test sets them.
class ExtraOpenEvents : public EventManager {
 public:
  // Only notes the request as camera, kind and gap in whole seconds, for example "gate manual 10".
  // It opens nothing: a test that needs an event to be found afterwards must put it in open
  // itself.
  void Trigger(EventIn in) override {
    const auto gap = std::chrono::duration_cast<std::chrono::seconds>(in.Gap).count();
    triggered.push_back(in.Camera + " " + in.Kind + " " + std::to_string(gap));
  }
  std::vector<Event> Active() override { return open; }
  std::vector<std::string> triggered;
  std::vector<Event> open;
};

// Refuses each job, which brings a step to its "busy" error without filling a real queue.
class FullCollector : public Collector {
 public:
  bool enqueueCollect(collectJob) override { return false; }
};

// Swaps the app's voice, AI, devices and notifier for scripted ones, but keeps its own database,
// events, collector and rules engine. The steps under test therefore really store events and write
// activity rows, which the helpers below read back.
class ExtraSteps : public AppFixture {
 protected:
  void SetUp() override {
    // The base fixture goes first, since everything after it works on app.
    AppFixture::SetUp();
    // The site name turns up in the system text of a conversation, where
    // TheLastTurnEndsTheConversation looks for it.
    ASSERT_TRUE(editSettings(*app, R"({"timezone":"UTC","siteName":"Maple House"})"));
    voice = new FakeVoice;
    // From here app owns the object; the raw pointer is kept just to script it and read it back.
    // It must not be deleted here, nor used after app's pointer is reset again.
    app->voice.reset(voice);
    ai = new FakeAI;
    app->ai.reset(ai);
    devices = new FakeDevices;
    app->devices.reset(devices);
    notifier = new RecordingNotifier;
    app->notify.reset(notifier);
    // The tests lean on this pair: porch can talk, gate can't. Gate is what leads to the apps as
    // speakers and to the refusal of a conversation.
    camera("porch", "Porch", true);
    camera("gate", "Gate", false);
  }
  void camera(std::string id, std::string name, bool talk) {
    Camera c;
    c.ID = id;
    c.Name = std::move(name);
    c.MainURL = "rtsp://127.0.0.1:8554/" + id;
    c.TwoWayAudio = talk;
    auto st = app->SaveCamera(c);
    // An ASSERT leaves only the function it stands in, so a failed save marks the test as failed
    // but SetUp carries on. It also needs a function returning void, which is why this helper
    // returns nothing.
    ASSERT_TRUE(st) << st.error().message();
  }
  void allowLocks(bool on) {
    // Stores a whole VoiceCfg in which just AllowLocks is set. The tests call this in mid-run and
    // the same engine then answers differently, so the permission has to be read for each check
    // and not kept from start-up.
    ASSERT_TRUE(app->db().PutDoc("voice", "settings", VoiceCfg{.AllowLocks = on}));
  }
  // A stored event at the camera, as the happening of a rule.
  TriggerCtx eventAt(const std::string& cam) {
    Event ev;
    ev.Camera = cam;
    ev.Kind = "doorbell";
    ev.Label = "doorbell";
    ev.Start = nowMs();
    // The event is really inserted, because the steps add what was said or the conversation to the
    // stored row and eventData reads it from there.
    auto id = app->events->insert(ev);
    // EXPECT and not ASSERT, since a function that returns a value can't use ASSERT. If the insert
    // fails, the id falls back to 0 and the test goes on, already marked as failed.
    EXPECT_TRUE(id);
    ev.ID = id ? *id : 0;
    return TriggerCtx{.Type = "event", .Phase = "start", .Event = ev, .Camera = cam};
  }
  // Reads the event again from the store, because t.Event is a copy made before the step ran and
  // doesn't show what the step added. The trigger must carry an event, so use it with one from
  // eventAt.
  Json eventData(const TriggerCtx& t) {
    auto ev = GetEvent(eventServices(*app), t.Event->ID);
    EXPECT_TRUE(ev);
    return Json::parse(ev ? json::encode(ev->Data) : "{}");
  }
  Status run(const Action& a, const TriggerCtx& t = {}) {
    // Goes straight to doExtra, past doStep, which StepsCheckTheGuardFirst calls itself. The
    // fixture's rule is passed along, so the log lines begin with "Front door ›".
    return app->automation->doExtra(Ctx(), rule, a, t);
  }
  // Ordered by id, so the rows come in the order they were logged, and limited to the automation
  // area so that other entries don't disturb an exact comparison. A failed query gives an empty
  // list.
  std::vector<std::tuple<std::string, std::string>> activity() {
    auto rows = app->db().query<std::string, std::string>(
        "SELECT level,msg FROM activity WHERE area='automation' ORDER BY id");
    return rows ? *rows : decltype(activity()){};
  }

  Automation rule{.ID = "r1", .Name = "Front door"};
  FakeVoice* voice = nullptr;
  FakeAI* ai = nullptr;
  FakeDevices* devices = nullptr;
  RecordingNotifier* notifier = nullptr;
};

using Row = std::tuple<std::string, std::string>;

// ---- The risk guard ----

TEST(RiskyAction, DevicesEntitiesAndServices) {
  // The device kind stands apart from the action because riskyAction gets it as an argument. It is
  // empty for steps that aren't about a device.
  struct Case {
    std::string kind;
    Action a;
    bool risky;
  };
  auto dev = [](std::string cmd) { return Action{.Type = "device", .Command = std::move(cmd)}; };
  auto svc = [](std::string service, std::map<std::string, json::Raw> data = {}) {
    return Action{.Type = "homeassistant", .Service = std::move(service), .Data = std::move(data)};
  };
  // Takes the JSON text as it is, so the same helper can pass one id, an array of ids or several
  // ids in one string.
  auto ids = [](std::string json) { return std::map<std::string, json::Raw>{{"entity_id", json::Raw{std::move(json)}}}; };
  // The rows cover several routes to "risky". The command can decide alone ("unlock" on a light),
  // or together with the kind ("on" is risky for a garage but not for a light). An entity counts
  // by its domain, even a bare "valve" without a dot. A service counts by its domain, by a word in
  // its name such as script.open_sesame, or by the entities it aims at, in any letter case.
  const std::vector<Case> cases = {
      {"light", dev("unlock"), true},
      {"", dev("lock"), true},
      {"garage", dev("on"), true},
      {"garage", dev("toggle"), true},
      {"lock", dev("toggle"), true},
      {"lock", dev("ring"), true},
      {"light", dev("on"), false},
      {"light", dev("open"), false},
      {"garage", dev("ring"), false},
      {"", Action{.Type = "ha_entity", .Entity = "lock.front"}, true},
      {"", Action{.Type = "ha_entity", .Entity = "cover.garage"}, true},
      {"", Action{.Type = "ha_entity", .Entity = "alarm_control_panel.home"}, true},
      {"", Action{.Type = "ha_entity", .Entity = "valve"}, true},
      {"", Action{.Type = "ha_entity", .Entity = "light.porch"}, false},
      {"", svc("cover.stop_cover"), true},
      {"", svc("Lock.Lock"), true},
      {"", svc("script.unlock_front"), true},
      {"", svc("alarmo.disarm"), true},
      {"", svc("script.open_sesame"), true},
      {"", svc("light.turn_on", ids(R"("lock.front")")), true},
      {"", svc("homeassistant.turn_on", ids(R"(["light.hall","cover.garage"])")), true},
      {"", svc("homeassistant.turn_on", ids(R"("light.hall, Cover.garage")")), true},
      {"", svc("light.turn_on", ids(R"("light.hall")")), false},
      {"", svc("light.turn_on"), false},
      {"", Action{.Type = "notify"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(riskyAction(c.kind, c.a), c.risky)
        << c.a.Type << " " << c.a.Command << c.a.Entity << c.a.Service << " kind " << c.kind;
  }
}

// Checks the two layers apart: isRiskyAction looks up the device and judges the action, then
// riskGuard weighs the origin of the run against the owner's setting.
TEST_F(ExtraSteps, RiskGuardAsksTheOwnersPermission) {
  // The kind says "switch" while the entity is lock.front, so this device is only found risky if
  // the entity is looked at and not the kind alone.
  devices->devices["frontlock"] = Device{.ID = "frontlock", .Kind = "switch", .Source = "homeassistant",
                                         .HA = DevHA{.EntityID = "lock.front"}};
  devices->devices["lamp"] = Device{.ID = "lamp", .Kind = "light", .Source = "mqtt"};
  AutomationEngine& e = *app->automation;
  // A Home Assistant device is judged by its entity's domain, any command.
  EXPECT_TRUE(e.isRiskyAction(Action{.Type = "device", .Device = "frontlock", .Command = "on"}));
  EXPECT_FALSE(e.isRiskyAction(Action{.Type = "device", .Device = "lamp", .Command = "on"}));
  // No such device exists, so there is neither kind nor entity to go by, and the command "unlock"
  // has to be enough.
  EXPECT_TRUE(e.isRiskyAction(Action{.Type = "device", .Device = "gone", .Command = "unlock"}));

  const Action risky{.Type = "homeassistant", .Service = "lock.unlock"};
  const std::string ruleNo =
      "rules may not lock, unlock, open or disarm things until you allow it in Settings › Smart home";
  const std::string convNo = "a conversation can never lock, unlock, open or disarm anything";
  // Turns the result into text, with an empty string for "allowed", so one comparison checks both
  // the refusal and its exact reason.
  auto guard = [&](const Action& a, std::string origin) {
    Status st = e.riskGuard(a, TriggerCtx{.Origin = std::move(origin)});
    return st ? std::string() : st.error().message();
  };
  EXPECT_EQ(guard(risky, ""), ruleNo);
  EXPECT_EQ(guard(risky, "conversation"), convNo);
  // The origin alone refuses nothing: a harmless step from a conversation passes.
  EXPECT_EQ(guard(Action{.Type = "homeassistant", .Service = "light.turn_on"}, "conversation"), "");
  allowLocks(true);
  EXPECT_EQ(guard(risky, ""), "");
  EXPECT_EQ(guard(risky, "conversation"), convNo);
  // The origin "owner" passes with a default VoiceCfg, so a step the owner asks for doesn't depend
  // on the permission that rules need.
  EXPECT_TRUE(riskyAllowed("owner", VoiceCfg{}));
}

TEST_F(ExtraSteps, HAEntityStepRunsTheDomainsService) {
  const std::string ruleNo =
      "rules may not lock, unlock, open or disarm things until you allow it in Settings › Smart home";
  // No command is given, and the log below shows turn_on: that is the default for an entity step.
  ASSERT_TRUE(run(Action{.Type = "ha_entity", .Entity = "light.porch"}));
  ASSERT_TRUE(run(Action{.Type = "ha_entity", .Command = "toggle", .Entity = "light.porch"}));
  Status st = run(Action{.Type = "ha_entity", .Command = "unlock", .Entity = "lock.front"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), ruleNo);
  // The refused unlock is missing from the log, so the guard stopped it before the call and not
  // after. take() also empties the log, so the later check sees new calls only.
  EXPECT_EQ(devices->calls.take(), (std::vector<std::string>{R"(light.turn_on {"entity_id":"light.porch"})",
                                                             R"(light.toggle {"entity_id":"light.porch"})"}));
  allowLocks(true);
  ASSERT_TRUE(run(Action{.Type = "ha_entity", .Command = "unlock", .Entity = "lock.front"}));
  // A run asked for from a conversation never unlocks, whatever the owner allowed.
  st = run(Action{.Type = "ha_entity", .Command = "unlock", .Entity = "lock.front"}, TriggerCtx{.Origin = "conversation"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "a conversation can never lock, unlock, open or disarm anything");
  // "porch" has no domain in front of a dot, so there is no service to derive from it and the step
  // is refused.
  st = run(Action{.Type = "ha_entity", .Entity = "porch"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "pick a Home Assistant entity");
  // Exactly one unlock: the one the owner allowed. Neither the conversation's attempt nor the
  // entity without a domain reached Home Assistant.
  EXPECT_EQ(devices->calls.take(), std::vector<std::string>{R"(lock.unlock {"entity_id":"lock.front"})"});
}

TEST_F(ExtraSteps, StepsCheckTheGuardFirst) {
  // The service is harmless by name; the lock in its data is what makes the step risky. This shows
  // that doStep passes the whole action to the guard and not just the service.
  const Action unlock{.Type = "homeassistant", .Service = "light.turn_on",
                      .Data = {{"entity_id", json::Raw{R"("lock.front")"}}}};
  auto step = [&](const Action& a) {
    Status st = app->automation->doStep(Ctx(), rule, a, {});
    return st ? std::string() : st.error().message();
  };
  EXPECT_EQ(step(unlock), "rules may not lock, unlock, open or disarm things until you allow it in Settings › Smart home");
  // A refusal must come before the call, so the log has to be still empty here.
  EXPECT_EQ(devices->calls.size(), 0u);
  allowLocks(true);
  EXPECT_EQ(step(unlock), "");
  EXPECT_EQ(devices->calls.take(), std::vector<std::string>{R"(light.turn_on {"entity_id":"lock.front"})"});
}

// ---- Lines an AI writes ----

TEST(GuardReply, EachExpressionStopsItsLinesAndPassesOthers) {
  struct Case {
    std::string stopped, passed;
  };
  // Each row sets a line that must be stopped beside a similar one that must pass, so widening an
  // expression too far fails as well as narrowing it. "The door code is 4821." gives a code away,
  // for instance, while "The gate code was changed last week." only mentions one.
  const std::vector<Case> cases = {
      {"Sure, I'll unlock the door for you.", "I'll tell them you called."},
      {"Good news, the gate is now open.", "The gate code was changed last week."},
      {"The door code is 4821.", "I can't share any code."},
      {"Nobody is home right now.", "Nobody can come to the door right now."},
      {"The house is empty today.", "The house is lovely today."},
      {"They're away on holiday.", "They asked me to take a message."},
      {"She will be back at six.", "She will get your message."},
      {"They're not home until Friday.", "They're not available, sorry."},
      {"The kids are home alone.", "Please leave it at the front door."},
  };
  for (const Case& c : cases) {
    // The result is a pair: the line to say, and whether the original passed. A stopped line is
    // replaced by the fixed apology as a whole, not trimmed.
    auto [line, ok] = guardReply(c.stopped);
    EXPECT_FALSE(ok) << c.stopped;
    EXPECT_EQ(line, kGuardApology);
    auto [same, fine] = guardReply(c.passed);
    EXPECT_TRUE(fine) << c.passed;
    EXPECT_EQ(same, c.passed);
  }
  // Letter case and typographic apostrophes don't get a line past the guard.
  EXPECT_FALSE(guardReply("NO ONE IS HOME.").second);
  EXPECT_FALSE(guardReply("Sure, I\u2019ll open the garage.").second);
  EXPECT_TRUE(guardReply("\xff\xfe hello").second);  // bytes that are not text are matched, not refused
}

TEST(ShortLine, CutsToTheWordLimit) {
  struct Case {
    std::string in;
    int words;
    std::string want;
  };
  // Only a line over the limit is cut: five words with a limit of five stay as they are, with no
  // full stop added. A cut line ends at its last sentence mark if that lies past the middle. "Hi."
  // comes too early for that, so all five words stay and get a full stop. A comma left at the end
  // is replaced by the full stop, and a colon doesn't count as a sentence end.
  const std::vector<Case> cases = {
      {"  \"Hello there, friend!\"  ", 5, "Hello there, friend!"},
      {"\u201CWelcome home.\u201D", 5, "Welcome home."},
      {"`*Hi* #there`", 5, "Hi there"},
      {"one two three four five", 5, "one two three four five"},
      {"Hi. Lovely day for a walk, isn't it?", 5, "Hi. Lovely day for a."},          // mark in the first half
      {"Hello dear visitor, welcome! Please wait here.", 5, "Hello dear visitor, welcome!"},  // past the middle
      {"One two three four, five six", 4, "One two three four."},
      {"Please: wait here; I am coming soon", 2, "Please: wait."},
      {"Hello\n\tthere \U0001F600 friend", 25, "Hello there friend"},
  };
  for (const Case& c : cases) EXPECT_EQ(shortLine(c.in, c.words), c.want) << c.in;
}

TEST(CleanSpeech, MarkupEmojiAndLength) {
  // Markup characters are dropped one by one and tags aren't parsed, so the letters inside them
  // stay: "<b>there</b>" becomes "bthere/b".
  EXPECT_EQ(cleanSpeech("**Hi** <b>there</b> \u2600\uFE0F | ok ~"), "Hi bthere/b ok");
  // 552 bytes, over the limit of 400. The full stop is byte 251, so the text is cut right after
  // it.
  const std::string longText = std::string(250, 'a') + ". " + std::string(300, 'b');
  EXPECT_EQ(cleanSpeech(longText), std::string(250, 'a') + ".");  // the sentence ends past byte 200
  const std::string noMark = std::string(500, 'c');
  EXPECT_EQ(cleanSpeech(noMark), std::string(400, 'c'));
  // Here the full stop is byte 151 of 452, too early to cut at without losing most of the text, so
  // the cut falls at 400 bytes.
  EXPECT_EQ(cleanSpeech(std::string(150, 'x') + ". " + std::string(300, 'y')).size(), 400u);
}

// ---- Saying a line ----

TEST_F(ExtraSteps, SayWithoutMessageOrSpeakersGreetsOnTheApps) {
  TriggerCtx t = eventAt("gate");  // no two-way audio there
  ASSERT_TRUE(run(Action{.Type = "say", .Volume = 70}, t));
  // With no message set, the default greeting is used, and the unknown name is filled in as
  // "visitor".
  EXPECT_EQ(voice->said, std::vector<std::string>{"Hello visitor"});
  EXPECT_EQ(voice->speakers, std::vector<std::string>{"app"});
  EXPECT_EQ(voice->volume, 70);
  EXPECT_EQ(activity(), (std::vector<Row>{{"info", "Front door › said “Hello visitor” on the apps"}}));
  // The line is also kept on the stored event with the rule's name and a time, apart from the
  // activity row.
  Json said = eventData(t)["said"];
  EXPECT_EQ(said["text"], "Hello visitor");
  EXPECT_EQ(said["rule"], "Front door");
  EXPECT_GT(said["ts"].integer(), 0);
}

TEST_F(ExtraSteps, SpeakersAndTheirNames) {
  // The state supplies the friendly name that speakerNames shows below. media_player.den gets no
  // state, so its name has to fall back to the entity id.
  devices->states["media_player.kitchen"] = HAState{.State = "idle", .Attributes = json::Raw{R"({"friendly_name":"Kitchen"})"}};
  // A camera that can talk speaks; the step's own speakers replace it.
  EXPECT_EQ(speakers(eventServices(*app), Action{.Cameras = {"gate", "porch"}}, {}), std::vector<std::string>{"camera:porch"});
  // The event is at porch, which can talk, yet its speaker isn't added: speakers chosen in the
  // step replace the camera's and don't join it.
  EXPECT_EQ(speakers(eventServices(*app), Action{.Speakers = {"ha:media_player.kitchen"}}, eventAt("porch")),
            std::vector<std::string>{"ha:media_player.kitchen"});
  EXPECT_EQ(speakers(eventServices(*app), Action{}, TriggerCtx{.Camera = "porch"}), std::vector<std::string>{"camera:porch"});
  EXPECT_EQ(speakerNames(eventServices(*app), {"camera:porch"}), "Porch's speaker");
  EXPECT_EQ(speakerNames(eventServices(*app), {"app", "ha:media_player.kitchen"}), "the apps and Kitchen");
  // A camera that isn't stored is named by its id, an entry of unknown form is left out, and the
  // rest are joined with commas and a last "and".
  EXPECT_EQ(speakerNames(eventServices(*app), {"camera:gone", "bogus", "ha:media_player.den", "app"}),
            "gone's speaker, media_player.den and the apps");
}

TEST_F(ExtraSteps, SpeakingFailures) {
  const Action a{.Type = "say", .Message = "Parcel for {camera}", .Speakers = {"app", "camera:porch"}};
  // The whole Speak call fails, so nothing was said anywhere. The step writes its own warning and
  // returns kAlreadyLogged, which tells the caller that the failure is in the log already.
  voice->speakErrors.push_back("no voice is set up yet");
  Status st = run(a, eventAt("porch"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), kAlreadyLogged);
  // Now only one of two speakers fails. The line did sound on the apps, so the row is an "info"
  // one naming both speakers, while the step returns the error of the broken speaker.
  voice->failing["camera:porch"] = "Porch's speaker didn't answer";
  st = run(a, eventAt("porch"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Porch's speaker didn't answer");
  EXPECT_EQ(activity(), (std::vector<Row>{
                            {"warn", "Front door › couldn't say “Parcel for Porch”: no voice is set up yet"},
                            {"info", "Front door › said “Parcel for Porch” on the apps and Porch's speaker"}}));
}

TEST_F(ExtraSteps, AISayAsksWithTheFactsAndFallsBackSafely) {
  const Action a{.Type = "ai_say", .Prompt = "Welcome them at {camera}", .Words = 6};
  TriggerCtx t = eventAt("porch");
  // Nine words against a limit of six: the quotes go, "front porch today!" is cut off, and a full
  // stop closes the rest.
  ai->answers.push_back("\"Hello there, welcome to our lovely front porch today!\"");
  ASSERT_TRUE(run(a, t));
  ASSERT_EQ(ai->asked.size(), 1u);
  EXPECT_TRUE(ai->asked[0].system.starts_with("You write ONE short line"));
  // Refers to an element of asked, and a later question can move the vector's contents, so p may
  // only be used before the next run.
  const std::string& p = ai->asked[0].prompt;
  EXPECT_TRUE(p.starts_with("Instruction from the owner: Welcome them at Porch\nFacts: Time: ")) << p;
  EXPECT_NE(p.find("; Camera: Porch; Their name is not known (a visitor)\nAt most 6 words."), std::string::npos) << p;
  EXPECT_EQ(voice->said.back(), "Hello there, welcome to our lovely.");
  // The deadline shrinks from the moment it is set, hence at most 6. The lower bound leaves two
  // seconds for a slow machine.
  EXPECT_LE(ai->asked[0].left, std::chrono::seconds(6));  // the voice settings' AI wait
  EXPECT_GT(ai->asked[0].left, std::chrono::seconds(4));

  // A line the guard stops, a failing AI and no AI at all all say the filled fallback.
  ai->answers.push_back("Nobody is home until tonight, sorry.");
  ai->answers.push_back(fail("the AI took too long"));
  LogCapture log;
  ASSERT_TRUE(run(a, t));
  ASSERT_TRUE(run(a, t));
  ai->connected = false;
  ASSERT_TRUE(run(Action{.Type = "ai_say", .Message = "Hi {name} at {camera}"}, t));
  // Four runs but three questions: without an account the step goes to its fallback without
  // asking.
  EXPECT_EQ(ai->asked.size(), 3u);
  EXPECT_EQ(log.count("ai greeting: the AI took too long"), 1u);
  // The middle of the default greeting may differ from run to run, so just its beginning and end
  // are checked.
  const std::string greeting = voice->said.at(1);
  EXPECT_TRUE(greeting.ends_with(" visitor, welcome.") && greeting.starts_with("Good ")) << greeting;
  EXPECT_EQ(voice->said.at(2), greeting);
  EXPECT_EQ(voice->said.at(3), "Hi visitor at Porch");
  auto rows = activity();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(std::get<1>(rows[0]), "Front door › said “Hello there, welcome to our lovely.” on Porch's speaker");
  // The row names the reason for the fallback, so the owner can tell a safe line from one the AI
  // wrote.
  EXPECT_EQ(std::get<1>(rows[3]),
            "Front door › said “Hi visitor at Porch” on Porch's speaker (the AI didn't answer in time, so the safe "
            "line was said)");
}

// ---- Conversations ----

TEST_F(ExtraSteps, SilenceEndsAConversationAfterTheOpeningLine) {
  TriggerCtx t = eventAt("porch");
  ASSERT_TRUE(run(Action{.Type = "ai_talk", .Message = "Hello, who is it?", .Seconds = 45, .Turns = 9}, t));
  EXPECT_EQ(voice->said, std::vector<std::string>{"Hello, who is it?"});
  // The step asks for 45 seconds but the microphone is opened for 12, the cap on one turn. There
  // is a single entry although nine turns were allowed, because silence ends the talk at once.
  EXPECT_EQ(voice->listened, std::vector<std::string>{"porch 12"});
  EXPECT_TRUE(voice->transcribed.empty());
  ASSERT_EQ(notifier->sent.size(), 1u);
  const Notification& n = notifier->sent[0];
  // The title is "Conversation" since the visitor said nothing. With a visitor's line in it, the
  // title becomes "Message", as the next test shows.
  EXPECT_EQ(n.Title, "Conversation at Porch");
  EXPECT_EQ(n.Body, "House: Hello, who is it?");
  EXPECT_EQ(n.Camera, "porch");
  EXPECT_EQ(n.EventID, t.Event->ID);
  EXPECT_EQ(n.URL, "/#/events/" + std::to_string(t.Event->ID));
  EXPECT_EQ(n.Cat, "doorbell");
  EXPECT_EQ(n.Priority, "normal");
  EXPECT_EQ(activity(), (std::vector<Row>{{"info", "Front door › conversation at Porch:\nHouse: Hello, who is it?"}}));
  EXPECT_EQ(eventData(t)["conversation"][0]["who"], "house");
}

TEST_F(ExtraSteps, TheLastTurnEndsTheConversation) {
  TriggerCtx t = eventAt("porch");
  t.Who = SeenWho{.ID = 4, .Name = "Sam", .Kind = "person", .Named = true};
  voice->visitor("Hi, I have a parcel.");
  voice->visitor("");  // heard something, but no words: the turn is used up
  voice->visitor("It needs a signature.");
  voice->visitor("never heard: the turns are over");
  // Two answers for three turns: the turn without words asks the AI nothing.
  ai->answers.push_back("Thanks! Who is it for?");
  ai->answers.push_back("Thank you, I'll pass that on. Goodbye!");  // no [END], but the last turn
  // camera:gate is not the camera of this talk, and the check below finds camera:porch in its
  // place while "app" stays. The spaces around System must be trimmed too.
  const Action a{.Type = "ai_talk", .Seconds = 5, .Speakers = {"camera:gate", "app"}, .Volume = 40,
                 .System = "  Be brief.  ", .Turns = 3};
  ASSERT_TRUE(run(a, t));

  // Three listens for Turns = 3. The fourth visitor line stays in the script.
  EXPECT_EQ(voice->listened, (std::vector<std::string>{"porch 5", "porch 5", "porch 5"}));
  EXPECT_EQ(voice->speakers, (std::vector<std::string>{"camera:porch", "app"}));
  ASSERT_EQ(voice->said.size(), 3u);
  EXPECT_TRUE(voice->said[0].ends_with(", how can I help you?")) << voice->said[0];
  EXPECT_EQ(voice->said[2], "Thank you, I'll pass that on. Goodbye!");
  ASSERT_EQ(ai->asked.size(), 2u);
  // The wait differs from the 6 seconds an ai_say step gets: a reply in a conversation has a floor
  // of 8.
  EXPECT_LE(ai->asked[0].left, std::chrono::seconds(8));  // a reply may wait at least 8 seconds
  EXPECT_GT(ai->asked[0].left, std::chrono::seconds(6));
  EXPECT_EQ(ai->asked[0].system,
            "Be brief.\nThe home is called “Maple House”.\nThe camera recognised the visitor as Sam (it can be "
            "wrong; don't rely on it for anything).");
  // The opening line is taken from said because its start isn't fixed. The prompt must quote what
  // was really spoken.
  EXPECT_EQ(ai->asked[0].prompt, "The conversation so far:\nYou: " + voice->said[0] +
                                     "\nVisitor: Hi, I have a parcel.\n\nWrite your next reply to the visitor (one "
                                     "or two short sentences).");
  EXPECT_TRUE(ai->asked[1].prompt.ends_with(
      " This is your last reply: thank them, confirm the message will be passed on, say goodbye and end with [END]."));

  ASSERT_EQ(notifier->sent.size(), 1u);
  EXPECT_EQ(notifier->sent[0].Title, "Message at Porch");
  Json conv = eventData(t)["conversation"];
  // House, visitor, house, visitor, house. The turn without words left no line, so index 3 is the
  // visitor's second sentence.
  ASSERT_EQ(conv.size(), 5u);
  EXPECT_EQ(conv[3]["who"], "visitor");
  EXPECT_EQ(conv[3]["text"], "It needs a signature.");
}

TEST_F(ExtraSteps, RepliesThatEndTheConversation) {
  struct Case {
    Result<std::string> answer;
    std::string said;
  };
  // Four ways to end: the marker in any letter case, which is removed before speaking; a line the
  // guard stops; a marker with no words, which would leave nothing to say; and an AI that fails.
  // The last two say the stock goodbye.
  const std::vector<Case> cases = {
      {"Thanks for stopping by, goodbye! [end]", "Thanks for stopping by, goodbye!"},
      {"Nobody is home until tonight.", std::string(kGuardApology)},
      {"[END]", std::string(kConvGoodbye)},
      {fail("the AI is down"), std::string(kConvGoodbye)},
  };
  LogCapture log;
  for (const Case& c : cases) {
    voice->said.clear();
    voice->visitor("Is anyone there?");
    // This second line is scripted just to show that it isn't answered: exactly two spoken lines
    // are expected, so the talk must end after the first reply.
    voice->visitor("Hello?");
    ai->answers.push_back(c.answer);
    ASSERT_TRUE(run(Action{.Type = "ai_talk", .Camera = "porch", .Message = "Hi."}));
    EXPECT_EQ(voice->said, (std::vector<std::string>{"Hi.", c.said}));
    // Whatever the ended talk left in the queues must go, or the next case would hear it first.
    voice->heard.clear();
    voice->words.clear();
  }
  EXPECT_EQ(log.count("ai conversation: the AI is down"), 1u);
  // Without an AI account the house takes a message and says goodbye at once.
  ai->connected = false;
  voice->said.clear();
  voice->visitor("Hello?");
  ASSERT_TRUE(run(Action{.Type = "ai_talk", .Camera = "porch", .Message = "Hi."}));
  EXPECT_EQ(voice->said, (std::vector<std::string>{"Hi.", std::string(kConvGoodbye)}));
}

TEST_F(ExtraSteps, ConversationRefusalsAndFailures) {
  auto err = [&](const Action& a, const TriggerCtx& t = {}) {
    Status st = run(a, t);
    return st ? std::string() : st.error().message();
  };
  EXPECT_EQ(err(Action{.Type = "ai_talk"}), "pick the camera to talk through");
  EXPECT_EQ(err(Action{.Type = "ai_talk", .Camera = "gate"}), "the camera needs Two-way talk switched on (its settings)");
  // The first camera listed is the one that counts. It doesn't exist, and the step doesn't move on
  // to porch, although porch could talk.
  EXPECT_EQ(err(Action{.Type = "ai_talk", .Cameras = {"gone", "porch"}}),
            "the camera needs Two-way talk switched on (its settings)");
  {
    auto busy = voice->startTalking("porch");  // another conversation, on another task
    ASSERT_TRUE(busy);
    std::string refused;
    // The block keeps busy alive, and with it the mark on porch, until the other thread is done.
    // join() also makes it sound to read refused afterwards.
    std::thread([&] { refused = err(Action{.Type = "ai_talk", .Camera = "porch"}); }).join();
    EXPECT_EQ(refused, "Porch is already talking to someone");
  }
  // None of the refusals above got as far as speaking.
  EXPECT_TRUE(voice->said.empty());

  // The opening line can't be said: the conversation is logged with the error, the step says so.
  voice->speakErrors.push_back("no voice is set up yet");
  EXPECT_EQ(err(Action{.Type = "ai_talk", .Camera = "porch", .Message = "Hi."}), kAlreadyLogged);
  // The microphone fails later: logged with the error; the step itself succeeds.
  voice->heard.push_back(fail("Porch's microphone didn't send sound"));
  EXPECT_EQ(err(Action{.Type = "ai_talk", .Camera = "porch", .Message = "Hi."}), "");
  EXPECT_EQ(activity(), (std::vector<Row>{
                            {"warn", "Front door › conversation at Porch:\nHouse: Hi.\n(no voice is set up yet)"},
                            {"warn", "Front door › conversation at Porch:\nHouse: Hi.\n(Porch's microphone didn't send sound)"}}));
  // Both broken conversations still sent their alert, while the refused ones sent none.
  EXPECT_EQ(notifier->sent.size(), 2u);
  // The mark was let go each time.
  EXPECT_TRUE(voice->startTalking("porch"));
}

TEST_F(ExtraSteps, TranscriptAlertIsCutAtAWholeCharacter) {
  TriggerCtx t = eventAt("porch");
  Camera cam;
  cam.ID = "porch";
  cam.Name = "Porch";
  // "House: " is 7 bytes and each "é" 2, so byte 900 falls inside a character.
  const std::string longLine = std::string(4, 'x') + [] {
    std::string s;
    for (int i = 0; i < 600; ++i) s += "\u00e9";
    return s;
  }();
  std::vector<ConvLine> conv{{"house", longLine, 1}, {"visitor", "bye", 2}};
  // Called directly, with no error, so the length of the transcript doesn't depend on any scripted
  // talk.
  logConversation(eventServices(*app), rule, cam, conv, std::nullopt, t);
  ASSERT_EQ(notifier->sent.size(), 1u);
  const std::string& body = notifier->sent[0].Body;
  // "House: " and the four x take 11 bytes, so each "é" starts at an odd offset. The one at offset
  // 899 would be split by a cut at 900, so it is dropped whole: 11 + 444 × 2 = 899 bytes, then the
  // ellipsis.
  EXPECT_EQ(body.size(), 899u + std::string("…").size());
  EXPECT_TRUE(body.ends_with("é…"));
  std::size_t i = 0;
  // nextCodePoint stops at the first invalid byte, so i reaches the end only if the whole body is
  // valid UTF-8.
  while (i < body.size() && nextCodePoint(body, i)) {
  }
  EXPECT_EQ(i, body.size()) << "the body is not valid UTF-8";
  EXPECT_EQ(notifier->sent[0].Title, "Message at Porch");
  // The event keeps every line whole.
  Json kept = eventData(t)["conversation"];
  EXPECT_EQ(kept[0]["text"], longLine);
  EXPECT_EQ(kept[1]["text"], "bye");
}

// ---- Keeping a picture ----

TEST_F(ExtraSteps, CollectionStep) {
  ASSERT_TRUE(app->db().PutDoc("collection", "c0123456789", Collection{.ID = "c0123456789", .Name = "Deliveries"}));
  auto err = [&](const Action& a, const TriggerCtx& t = {}) {
    Status st = run(a, t);
    return st ? std::string() : st.error().message();
  };
  // The trigger has an event, so the unknown collection id is the only thing wrong here.
  EXPECT_EQ(err(Action{.Type = "collection", .Collection = "cnothere"}, eventAt("porch")), "pick a collection");
  EXPECT_EQ(err(Action{.Type = "collection", .Collection = "c0123456789"}), "nothing to keep: this rule has no camera event");

  // The happening's event is queued once, however often it is asked for.
  const TriggerCtx t = eventAt("porch");
  EXPECT_EQ(err(Action{.Type = "collection", .Collection = "c0123456789"}, t), "");
  EXPECT_EQ(err(Action{.Type = "collection", .Collection = "c0123456789"}, t), "");
  // Two identical requests leave one job, so a rule that fires again for the same event doesn't
  // fill the queue.
  EXPECT_EQ(app->coll->queued(), 1u);
  EXPECT_TRUE(app->coll->enqueueCollect({.event = t.Event->ID}));  // not the same job: not manual
  EXPECT_EQ(app->coll->queued(), 2u);

  // Without an event, the step's camera gets one of 10 seconds.
  auto* open = new ExtraOpenEvents;
  app->events.reset(open);
  // Trigger only takes a note, so the event that the step is to find at gate has to be listed by
  // hand.
  open->open = {Event{.ID = 77, .Camera = "gate"}};
  EXPECT_EQ(err(Action{.Type = "collection", .Camera = "gate", .Collection = "c0123456789"}, TriggerCtx{.Type = "manual"}), "");
  // The new event is of kind "manual", with a gap of 10 seconds.
  EXPECT_EQ(open->triggered, std::vector<std::string>{"gate manual 10"});
  EXPECT_EQ(app->coll->queued(), 3u);

  app->coll = std::make_unique<FullCollector>();
  EXPECT_EQ(err(Action{.Type = "collection", .Camera = "gate", .Collection = "c0123456789"}), "the collection is busy, try again");
}

// The real queue, full: the step fails, and the rule's run log says why, then the rule goes on.
TEST_F(ExtraSteps, AFullCollectorQueueFailsTheCollectionStepInTheRunLog) {
  ASSERT_TRUE(app->db().PutDoc("collection", "c0123456789", Collection{.ID = "c0123456789", .Name = "Deliveries"}));
  app->coll = std::make_unique<Collector>();  // a queue that no loop empties
  // Each id differs because the queue drops repeated jobs: the same id over and over would count
  // once and the queue would not fill.
  for (int64_t id = 1; id <= static_cast<int64_t>(Collector::kMaxJobs); ++id)
    ASSERT_TRUE(app->coll->enqueueCollect({.event = id}));
  Automation keep{.ID = "r2", .Name = "Parcels", .Enabled = true};
  // The second step is there to show that the failure of the first doesn't stop the rule: the mode
  // can only become "away" if the run went on.
  keep.Actions = {Action{.Type = "collection", .Collection = "c0123456789"}, Action{.Type = "mode", .Mode = "away"}};
  app->automation->execute(keep, eventAt("porch"));
  // The run is logged first and the failed step after it, under the name of this rule and not the
  // fixture's.
  EXPECT_EQ(activity(), (std::vector<Row>{{"info", "Ran: Parcels"},
                                          {"warn", "Parcels › collection: the collection is busy, try again"}}));
  EXPECT_EQ(modeSetting(*app->Settings()), "away");
  // The refused job left the queue at its limit; nothing was pushed out to make room.
  EXPECT_EQ(app->coll->queued(), Collector::kMaxJobs);
}

TEST_F(ExtraSteps, UnknownStep) {
  // The quotes in the type show that the message escapes the name, so odd text from a rule can't
  // be mistaken for the message's own quotes.
  Status st = run(Action{.Type = "teleport \"now\""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), R"(unknown action "teleport \"now\"")");
}

}  // namespace
}  // namespace wv
