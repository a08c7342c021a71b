// Switching devices: the toggle and on-flag rules for every source (locks included), the texts of what
// can't be switched, web links against the HTTP recorder, relays of both generations and their poll
// against the stand-in Shelly, MQTT devices against Debian's broker, and a camera siren against the
// stand-in Reolink camera.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "base/ctx.h"
#include "core/camera.h"
#include "fakes/fake_reolink/control.h"
#include "fakes/fake_shelly/shelly.h"
#include "fakes/http_recorder/recorder.h"
#include "loopback.h"
#include "mqtt_broker.h"
#include "settings_edit.h"
#include "smarthome/devices.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// The switching tests store devices in a DeviceManager, send a command word through Command and
// compare the returned Status, the State kept afterwards and what the other end received. errText
// turns a Status into "ok" or the error's message, so success and failure are checked by the same
// string comparison. The DeviceSwitching and ShellyPoll tests drive a SwitchStandIn on the test's
// own thread. The SwitchingApp tests use the application's own manager, and where polling or MQTT
// is needed they run its device loop on a second thread, which has to end before the application
// does.
std::string errText(const Status& st) { return st ? "ok" : st.error().message(); }

// A manager without a store; the Home Assistant calls it would make are kept instead.
class SwitchStandIn : public DeviceManager {
 public:
  // The empty Status returned here counts as success, so Command carries on as if Home Assistant
  // had accepted the call.
  Status HACallService(std::string_view domain, std::string_view service, const json::Raw& data) override {
    // One call becomes one string, for example: cover.open_cover {"entity_id":"cover.garage"}. The
    // JSON is kept as raw text, so expectations must match it to the character.
    calls.push_back(std::string(domain) + "." + std::string(service) + " " + data.text);
    return {};
  }
  // Saves the device; a new one keeps the state it is given.
  void put(Device d) { ASSERT_TRUE(Save(std::move(d))); }
  // An unknown ID gives "", the same as a device that never had a state, so an expected "" doesn't
  // prove that the device exists.
  std::string state(const std::string& id) { return Get(id).value_or(Device{}).State; }

  std::vector<std::string> calls;
};

// Each case sends the same command to a web device, a first-generation relay and a
// second-generation relay. All three must choose the same side and record the same word.
TEST(DeviceSwitching, ToggleAndOnFlagForLinksAndRelays) {
  HttpRecorder links;
  FakeShelly first(1), second(2, 2);
  // The on field says which link or relay position is used, recorded which word is stored. They
  // differ for locks: unlocking uses the on side but stores "unlocked".
  struct Case {
    std::string kind, state, command;
    bool on;
    std::string recorded;
  };
  // "Open" counts as on in spite of its capital, so toggling gives off, while an empty state
  // counts as off and toggles to on. For a garage both "open" and "close" use the on side. "lock"
  // means on for a switch but off for a device of kind lock.
  for (const Case& c : std::vector<Case>{
           {"switch", "", "toggle", true, "on"},
           {"switch", "Open", "toggle", false, "off"},
           {"switch", "off", "ON", true, "on"},
           {"switch", "", "Toggle", false, "off"},  // only the exact word toggles
           {"garage", "closed", "close", true, "on"},
           {"garage", "closed", "open", true, "on"},
           {"switch", "on", "lock", true, "on"},
           {"switch", "on", "unlock", false, "off"},
           // A lock that is on reads unlocked: unlocking is its on action.
           {"lock", "unlocked", "toggle", false, "locked"},
           {"lock", "locked", "toggle", true, "unlocked"},
           {"lock", "", "toggle", true, "unlocked"},
           {"lock", "unlocked", "lock", false, "locked"},
           {"lock", "unlocked", "close", false, "locked"},
           {"lock", "locked", "unlock", true, "unlocked"},
       }) {
    SCOPED_TRACE(c.kind + " " + c.state + " " + c.command);
    SwitchStandIn m;
    Device web{.ID = "web", .Name = "Web", .Kind = c.kind, .Source = "http", .State = c.state};
    web.HTTP = DevHTTP{.OnURL = links.url() + "/on", .OffURL = links.url() + "/off"};
    Device g1{.ID = "g1", .Name = "G1", .Kind = c.kind, .Source = "shelly", .State = c.state};
    // With Channel and Gen left out, the relay is addressed as channel 0 with the first
    // generation's /relay/0 request.
    g1.Shelly = DevShelly{.Host = first.host()};
    Device g2{.ID = "g2", .Name = "G2", .Kind = c.kind, .Source = "shelly", .State = c.state};
    // Channel 1 rather than 0 shows that the configured channel reaches the request, as id=1.
    g2.Shelly = DevShelly{.Host = second.host(), .Channel = 1, .Gen = 2};
    for (Device* d : {&web, &g1, &g2}) m.put(*d);
    // The recorder and relays outlive a single case, unlike the manager. Without clearing them,
    // the exact request lists below would also hold the requests of earlier cases.
    links.clear(), first.clear(), second.clear();

    for (const char* id : {"web", "g1", "g2"}) {
      EXPECT_EQ(errText(m.Command(id, c.command)), "ok") << id;
      EXPECT_EQ(m.state(id), c.recorded) << id;
    }
    auto sent = links.received();
    // Only the web device uses the recorder, so one request is expected. This is an ASSERT because
    // sent[0] is read next.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].path, c.on ? "/on" : "/off");
    // Comparing the whole list also proves that Command sends nothing else to the relay, such as a
    // status query before or after switching.
    EXPECT_EQ(first.requests(), std::vector<std::string>{c.on ? "GET /relay/0?turn=on" : "GET /relay/0?turn=off"});
    EXPECT_EQ(second.requests(), std::vector<std::string>{c.on ? "GET /rpc/Switch.Set?id=1&on=true"
                                                               : "GET /rpc/Switch.Set?id=1&on=false"});
    EXPECT_EQ(first.on(0), c.on);
    EXPECT_EQ(second.on(1), c.on);
  }
}

// The entity's domain, the part before the dot, picks the service, and the device's kind matters
// where a lock-kind device sits on a cover. The on and off words run opposite ways for locks: "on"
// for lock.front calls lock.lock, while "unlock" for cover.gate is the on action and opens it.
TEST(DeviceSwitching, HomeAssistantServiceByDomain) {
  struct Case {
    std::string entity, kind, state, command, call;
  };
  // Domains without an on and off service of their own here, such as scene and media_player, go to
  // homeassistant.turn_on or turn_off, as does an ID without a dot. A button is pressed even by
  // "off". Unlike on a relay, "close" on a garage cover really closes it.
  for (const Case& c : std::vector<Case>{
           {"cover.garage", "garage", "closed", "toggle", "cover.open_cover"},
           {"cover.garage", "garage", "open", "toggle", "cover.close_cover"},
           {"cover.garage", "garage", "", "close", "cover.close_cover"},
           // A lock-kind device on a cover: unlocking (its on action) opens, locking closes.
           {"cover.gate", "lock", "locked", "toggle", "cover.open_cover"},
           {"cover.gate", "lock", "unlocked", "toggle", "cover.close_cover"},
           {"cover.gate", "lock", "", "unlock", "cover.open_cover"},
           {"cover.gate", "lock", "", "lock", "cover.close_cover"},
           {"lock.front", "lock", "", "unlock", "lock.unlock"},
           {"lock.front", "lock", "", "on", "lock.lock"},
           {"lock.front", "lock", "", "off", "lock.unlock"},
           // A toggle always changes a lock, whatever its kind.
           {"lock.front", "lock", "locked", "toggle", "lock.unlock"},
           {"lock.front", "lock", "unlocked", "toggle", "lock.lock"},
           {"lock.front", "other", "unlocked", "toggle", "lock.lock"},
           {"scene.evening", "other", "", "on", "homeassistant.turn_on"},
           {"media_player.tv", "other", "on", "toggle", "homeassistant.turn_off"},
           {"button.chime", "button", "", "off", "button.press"},
           {"light.porch", "light", "on", "toggle", "light.turn_off"},
           {"switch.pump", "switch", "", "close", "switch.turn_on"},
           {"fan.attic", "switch", "", "open", "fan.turn_on"},
           {"siren.yard", "siren", "on", "off", "siren.turn_off"},
           {"input_boolean.away", "switch", "", "unlock", "input_boolean.turn_off"},
           {"nodot", "switch", "", "on", "homeassistant.turn_on"},
       }) {
    SCOPED_TRACE(c.entity + " " + c.state + " " + c.command);
    SwitchStandIn m;
    Device d{.ID = "ha", .Name = "HA", .Kind = c.kind, .Source = "homeassistant", .State = c.state};
    d.HA = DevHA{.EntityID = c.entity};
    m.put(d);
    EXPECT_EQ(errText(m.Command("ha", c.command)), "ok");
    // The list must hold exactly one call, with the entity ID as the only field of its data.
    EXPECT_EQ(m.calls, std::vector<std::string>{c.call + R"( {"entity_id":")" + c.entity + R"("})"});
    EXPECT_EQ(m.state("ha"), c.state) << "Home Assistant's own report records the change";
  }
}

TEST(DeviceSwitching, WhatCannotBeSwitched) {
  SwitchStandIn m;
  FakeShelly relay(1);
  struct Case {
    Device dev;
    std::string err;
  };
  // This device has MQTT settings but no command topic, while the "m" row below has no MQTT
  // settings at all. Both must end in the same message, which carries the device's name.
  Device noTopic{.ID = "t", .Name = "Hall", .Source = "mqtt"};
  noTopic.MQTT = DevMQTT{.StateTopic = "zb/hall"};
  Device noEntity{.ID = "e", .Name = "E", .Source = "homeassistant"};
  noEntity.HA = DevHA{};
  Device badHost{.ID = "s", .Name = "S", .Source = "shelly"};
  // The address starts with a relay that does answer, so a request built from it unchanged could
  // arrive there. The relay's empty request list at the end shows that the host is refused before
  // anything is sent.
  badHost.Shelly = DevShelly{.Host = relay.host() + "/relay/0?turn=on#"};
  Device hook{.ID = "w", .Name = "Bell", .Source = "webhook"};
  hook.Webhook = DevWebhook{.Token = "0123456789abcdef0123456789abcdef"};
  // An empty source falls through to the same general message as a webhook device. Both messages
  // use the Name, not the ID.
  for (const Case& c : std::vector<Case>{
           {{.ID = "h", .Name = "H", .Source = "http"}, "no links set"},
           {{.ID = "m", .Name = "Porch", .Source = "mqtt"}, "no command topic set for Porch"},
           {noTopic, "no command topic set for Hall"},
           {{.ID = "c", .Name = "C", .Source = "camera"}, "camera not found"},
           {{.ID = "r", .Name = "R", .Source = "shelly"}, "no Shelly address set"},
           {{.ID = "a", .Name = "A", .Source = "homeassistant"}, "no entity set"},
           {noEntity, "no entity set"},
           {badHost, "Shelly address " + relay.host() + "/relay/0?turn=on# is not a host name or address"},
           {hook, "Bell can't be switched from here"},
           {{.ID = "x", .Name = "Odd", .Source = ""}, "Odd can't be switched from here"},
       }) {
    m.put(c.dev);
    EXPECT_EQ(errText(m.Command(c.dev.ID, "on")), c.err) << c.dev.ID;
    // A refused command must leave the state alone: none of these devices was given one, so it is
    // still empty.
    EXPECT_EQ(m.state(c.dev.ID), "") << c.dev.ID;
  }
  EXPECT_EQ(errText(m.Command("nobody", "on")), "device not found");
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_TRUE(m.calls.empty());
}

TEST(DeviceSwitching, WebLinksAnyAnswerCountsButAHangingLinkFails) {
  HttpRecorder links;
  SwitchStandIn m;
  Device d{.ID = "web", .Name = "Web", .Kind = "light", .Source = "http", .State = "on"};
  // Both links carry a query of their own, which has to survive, and the method is set to
  // something other than the GET seen when it is left out.
  d.HTTP = DevHTTP{.OnURL = links.url() + "/on?k=1", .OffURL = links.url() + "/off?k=0", .Method = "POST"};
  m.put(d);

  // The link's status code isn't judged: even a 500 counts as delivered, so the command succeeds
  // and "off" is recorded.
  links.answer({.status = 500, .body = "broken"});
  EXPECT_EQ(errText(m.Command("web", "off")), "ok");
  EXPECT_EQ(m.state("web"), "off");
  auto sent = links.received();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // The recorder keeps path and query apart, so they are joined again to compare the whole link.
  EXPECT_EQ(sent[0].path + "?" + sent[0].query, "/off?k=0");
  EXPECT_EQ(sent[0].body, "");

  // A link that never answers fails at the limit and records nothing.
  m.setLinkLimit(300ms);
  // The 2 s delay must stay well above the 300 ms limit set before it, or the answer would arrive
  // in time and the command would succeed.
  links.answer({.status = 200, .body = "{}", .delay = 2s});
  EXPECT_THAT(errText(m.Command("web", "on")), ::testing::HasSubstr("timed out after"));
  EXPECT_EQ(m.state("web"), "off");

  // One that can't be reached fails the same way.
  d.HTTP->OnURL = "http://127.0.0.1:" + std::to_string(freeLoopbackPort()) + "/on";
  // The local copy still says State "on", yet "off" is expected below: saving a device that
  // already exists keeps its stored state and changes only its settings.
  m.put(d);
  EXPECT_NE(errText(m.Command("web", "on")), "ok");
  EXPECT_EQ(m.state("web"), "off");
}

TEST(DeviceSwitching, ARelaysErrorFailsTheCommand) {
  FakeShelly relay(1, 2);
  SwitchStandIn m;
  Device d{.ID = "s", .Name = "S", .Kind = "switch", .Source = "shelly", .State = "off"};
  // The relay has two channels, 0 and 1, so channel 5 makes it answer 404.
  d.Shelly = DevShelly{.Host = relay.host(), .Channel = 5};
  m.put(d);
  EXPECT_EQ(errText(m.Command("s", "on")), "device answered 404 Not Found");
  d.Shelly->Channel = 1;
  m.put(d);
  // The fault lasts until it is set to none, so the command below meets the 500 and the one after
  // the reset succeeds.
  relay.fail(FakeShelly::Fault::status, 500);
  EXPECT_EQ(errText(m.Command("s", "on")), "device answered 500 Internal Server Error");
  // This covers both failures above: neither the 404 nor the 500 may record "on".
  EXPECT_EQ(m.state("s"), "off");
  relay.fail(FakeShelly::Fault::none);
  EXPECT_EQ(errText(m.Command("s", "on")), "ok");
  EXPECT_EQ(m.state("s"), "on");
  EXPECT_TRUE(relay.on(1));
}

// For generations 0 and 1 the reader looks up relays[channel].ison. For generation 2 it reads
// output and ignores the channel, which is why channel 3 still reads on.
TEST(ShellyPoll, ReadingARelaysAnswer) {
  struct Case {
    std::string body;
    int gen, channel;
    bool on;
  };
  const std::string two = R"({"relays":[{"ison":true},{"ison":false}]})";
  // Only a JSON true counts as on: the string "true" and the number 1 read as off. So do a channel
  // outside the list, an object in place of the list, the other generation's format and text that
  // isn't JSON.
  for (const Case& c : std::vector<Case>{
           {two, 0, 0, true},
           {two, 1, 1, false},
           {two, 1, 2, false},
           {two, 1, -1, false},
           {R"({"relays":[{"ison":"true"}]})", 1, 0, false},
           {R"({"relays":{"0":{"ison":true}}})", 1, 0, false},
           {R"({"relays":[{"ison":true}]})", 2, 0, false},
           {R"({"output":true})", 2, 3, true},
           {R"({"output":true})", 1, 0, false},
           {R"({"output":1})", 2, 0, false},
           {"[]", 2, 0, false},
           {"not json", 2, 0, false},
           {"", 1, 0, false},
       }) {
    EXPECT_EQ(shellyReadsOn(c.body, c.gen, c.channel), c.on) << c.body << " gen " << c.gen << " ch " << c.channel;
  }
}

// One round of the poll over relays of both generations: what each reads, and that a relay that can't
// be reached or doesn't answer in time keeps its state.
TEST(ShellyPoll, OneRoundRecordsEveryReadableRelay) {
  FakeShelly old(0, 2), rpc(2, 2), garbled(2), silent(1);
  // The relays' positions are set against the states stored below, so a relay that was read shows
  // up as a changed state.
  old.set(1, true);
  rpc.set(0, true);
  // Garbage is still an answer, so it reads as off and overwrites the stored "on". That differs
  // from a relay that hangs or is gone, where the stored state stays.
  garbled.fail(FakeShelly::Fault::garbage);
  silent.fail(FakeShelly::Fault::hang);
  const std::string gone = "127.0.0.1:" + std::to_string(freeLoopbackPort());

  SwitchStandIn m;
  // The source can be overridden so that a device may carry Shelly settings without being a Shelly
  // device. The "mqtt" one below must not be polled.
  auto relay = [&](std::string id, std::string kind, std::string host, int channel, int gen, std::string state,
                   std::string source = "shelly") {
    Device d{.ID = std::move(id), .Name = "n", .Kind = std::move(kind), .Source = std::move(source),
             .State = std::move(state)};
    d.Shelly = DevShelly{.Host = std::move(host), .Channel = channel, .Gen = gen};
    m.put(std::move(d));
  };
  relay("old1", "switch", old.host(), 1, 0, "off");
  relay("old2", "switch", old.host(), 2, 1, "on");  // past the end of the list
  relay("rpc0", "switch", rpc.host(), 0, 2, "off");
  // Generation 3 is asked with the same call as generation 2.
  relay("rpc1", "light", rpc.host(), 1, 3, "on");
  // It shares channel 0 with rpc0, but as a lock it must record the relay's on as "unlocked"
  // instead of "on".
  relay("lock", "lock", rpc.host(), 0, 2, "locked");
  relay("garbled", "switch", garbled.host(), 0, 2, "on");
  relay("gone", "switch", gone, 0, 2, "on");
  relay("silent", "switch", silent.host(), 0, 1, "on");
  relay("mqtt", "switch", rpc.host(), 0, 2, "off", "mqtt");

  // The first wait lets one round run; the second ends the loop.
  int waits = 0;
  // The hook replaces the real pause: true lets a round run, false ends the loop. The counter goes
  // from 0 to 1, which gives true, then to 2, which gives false, so exactly one round runs.
  m.setPollWait([&](const Ctx&, Duration d) {
    if (waits == 0) {
      EXPECT_EQ(d, 5s) << "the first round comes 5 seconds after the start";
    }
    return ++waits == 1;
  });
  // The loop runs on this thread and returns once the hook says false, so the states can be read
  // below without waiting.
  m.pollLoop(Ctx());
  EXPECT_EQ(waits, 2);

  for (auto [id, state] : std::vector<std::pair<std::string, std::string>>{{"old1", "on"},
                                                                           {"old2", "off"},
                                                                           {"rpc0", "on"},
                                                                           {"rpc1", "off"},
                                                                           {"lock", "unlocked"},
                                                                           {"garbled", "off"},
                                                                           {"gone", "on"},
                                                                           {"silent", "on"},
                                                                           {"mqtt", "off"}})
    EXPECT_EQ(m.state(id), state) << id;
  // Two devices on one host mean two requests: an answer isn't shared between them, even though
  // the first generation's status lists every relay.
  EXPECT_EQ(old.requests(), (std::vector<std::string>{"GET /status", "GET /status"}));
  auto asked = rpc.requests();
  // Sorting keeps the order in which the devices are polled out of the check.
  std::sort(asked.begin(), asked.end());
  // Channel 0 is asked twice, for rpc0 and the lock. A third time would mean that the "mqtt"
  // device was polled too.
  EXPECT_EQ(asked, (std::vector<std::string>{"GET /rpc/Switch.GetStatus?id=0", "GET /rpc/Switch.GetStatus?id=0",
                                             "GET /rpc/Switch.GetStatus?id=1"}));
  EXPECT_EQ(silent.requests(), std::vector<std::string>{"GET /status"});
}

// Devices that need the application: MQTT devices against Debian's broker, camera features against the
// stand-in Reolink camera, and Home Assistant devices while Home Assistant is off.
class SwitchingApp : public AppFixture {
 protected:
  // The order matters: the loop's thread works on the application's devices, so it is cancelled
  // and joined before the tasks stop and the base class takes the application down. The joinable
  // check covers tests that never started the loop or already joined it.
  void TearDown() override {
    run.cancel();
    if (loops.joinable()) loops.join();
    app->tasks().stop();
    AppFixture::TearDown();
  }
  void put(Device d) { ASSERT_TRUE(app->devices->Save(std::move(d))); }
  std::string state(const std::string& id) { return app->devices->Get(id).value_or(Device{}).State; }

  Ctx run = withCancel(Ctx());
  // The thread's function takes no stop token, so the jthread's own stop request wouldn't end Run;
  // only cancelling run does. Being declared after run, the thread is also destroyed, and so
  // joined, before it.
  std::jthread loops;
};

TEST_F(SwitchingApp, MQTTDevicesPublishAndRecordNothing) {
  Broker broker(dir);
  broker.start();
  ASSERT_TRUE(editSettings(*app, R"({"mqtt":{"enabled":true,"host":"127.0.0.1","port":)" +
                                     std::to_string(broker.port()) + "}}"));
  // The watcher is opened before any command goes out, because the messages aren't retained and a
  // later subscriber would miss them. Its filter leaves out the st/ topics.
  MqttClient watch(broker.port(), {"cmd/#"});
  Device gate{.ID = "gate", .Name = "Gate", .Kind = "garage", .Source = "mqtt", .State = "closed"};
  gate.MQTT = DevMQTT{.StateTopic = "st/gate", .CommandTopic = "cmd/gate", .OnCommand = "OPEN"};
  Device bolt{.ID = "bolt", .Name = "Bolt", .Kind = "lock", .Source = "mqtt", .State = "unlocked"};
  bolt.MQTT = DevMQTT{.StateTopic = "st/bolt", .CommandTopic = "cmd/bolt"};
  put(gate);
  put(bolt);

  // Not connected yet: nothing is sent and the command succeeds.
  EXPECT_EQ(errText(app->devices->Command("gate", "on")), "ok");

  loops = std::jthread([this] { app->devices->Run(run); });
  // Commands sent before the link is up succeed without publishing anything, so starting early
  // would lose messages with no error to show for it.
  ASSERT_TRUE(eventually([&] { return app->devices->LinkState().MQTTOK; }, 20s));
  struct Case {
    std::string id, command, topic, payload;
  };
  // The states never change during the run, so each row starts from the gate closed and the bolt
  // unlocked, whatever the rows before it sent.
  const std::vector<Case> cases = {
      {"gate", "toggle", "cmd/gate", "OPEN"},  // closed: toggling opens, with the on message
      {"gate", "off", "cmd/gate", "off"},      // no off message: the word itself
      {"gate", "close", "cmd/gate", "OPEN"},   // the relay's one pulse
      {"bolt", "toggle", "cmd/bolt", "lock"},  // unlocked: toggling locks
      {"bolt", "unlock", "cmd/bolt", "unlock"},
  };
  for (const Case& c : cases) EXPECT_EQ(errText(app->devices->Command(c.id, c.command)), "ok") << c.command;
  ASSERT_TRUE(eventually([&] { return watch.all().size() >= cases.size(); }, 20s));
  auto got = watch.all();
  // The wait above accepts more messages than expected; this exact count doesn't. It would also
  // catch the first "on", had it been queued while disconnected and sent later.
  ASSERT_EQ(got.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(got[i].topic, cases[i].topic) << i;
    EXPECT_EQ(got[i].payload, cases[i].payload) << i;
    // A broker hands a retained message to every new subscriber, so a retained command would run
    // again whenever the device reconnects.
    EXPECT_FALSE(got[i].retained) << i;
  }
  // Nothing publishes on the st/ topics here, so the states must still be the ones saved at the
  // start.
  EXPECT_EQ(state("gate"), "closed");
  EXPECT_EQ(state("bolt"), "unlocked");
}

// The device loops poll the relays whatever the MQTT settings say.
TEST_F(SwitchingApp, TheLoopsPollRelays) {
  FakeShelly relay(2);
  relay.set(0, true);
  Device d{.ID = "pump", .Name = "Pump", .Kind = "switch", .Source = "shelly", .State = "off"};
  d.Shelly = DevShelly{.Host = relay.host(), .Gen = 2};
  put(d);
  std::atomic<int> rounds = 0;
  // The first wait returns at once and lets one round run. The second blocks until the context is
  // cancelled, so no further round can add to the single request expected below.
  app->devices->setPollWait([&](const Ctx& ctx, Duration) {
    if (rounds++ == 0) return true;
    ctx.wait();
    return false;
  });
  loops = std::jthread([this] { app->devices->Run(run); });
  // The round runs on the loop's thread, so the new state has to be waited for.
  ASSERT_TRUE(eventually([&] { return state("pump") == "on"; }, 20s));
  EXPECT_EQ(relay.requests(), std::vector<std::string>{"GET /rpc/Switch.GetStatus?id=0"});
  run.cancel();  // before the wait's counter goes
  loops.join();
}

TEST_F(SwitchingApp, CameraSirenAndHomeAssistantOff) {
  FakeReolink rl;
  Camera cam = rl.camera(rl.http, "cmd_siren");
  cam.MainURL = "rtsp://fake.invalid/rl";
  ASSERT_TRUE(app->SaveCamera(cam));
  Camera dome{.ID = "dome", .Name = "Dome", .Enabled = true, .Brand = "generic", .Host = "127.0.0.1"};
  dome.MainURL = "rtsp://fake.invalid/dome";
  ASSERT_TRUE(app->SaveCamera(dome));

  // No state is given, so the first toggle counts the siren as off and turns it on, and the second
  // turns it off again.
  Device siren{.ID = "siren", .Name = "Siren", .Kind = "siren", .Source = "camera"};
  siren.Camera = DevCameraFt{.Camera = "cmd_siren", .Feature = "siren"};
  put(siren);
  EXPECT_EQ(errText(app->devices->Command("siren", "toggle")), "ok");
  // The camera's own state is read as well as the stored one. Unlike with MQTT and Home Assistant,
  // Command itself records the result here.
  EXPECT_TRUE(rl.get("/state")["siren"].boolean());
  EXPECT_EQ(state("siren"), "on");
  EXPECT_EQ(errText(app->devices->Command("siren", "toggle")), "ok");
  EXPECT_FALSE(rl.get("/state")["siren"].boolean());
  EXPECT_EQ(state("siren"), "off");

  // The copy is taken from the local device, whose State is still empty although the stored siren
  // now says "off". That is why "" is expected after both failures.
  Device other = siren;
  other.ID = "other";
  // This camera exists but is of another brand, so the command gets as far as the brand check. The
  // next ID belongs to no camera and fails at the lookup.
  other.Camera->Camera = "dome";
  put(other);
  EXPECT_EQ(errText(app->devices->Command("other", "on")),
            "siren control is available for Reolink cameras; for others add the siren/light as a device");
  other.Camera->Camera = "nowhere";
  put(other);
  EXPECT_EQ(errText(app->devices->Command("other", "on")), "camera not found");
  EXPECT_EQ(state("other"), "");

  Device light{.ID = "porch", .Name = "Porch", .Kind = "light", .Source = "homeassistant"};
  light.HA = DevHA{.EntityID = "light.porch"};
  put(light);
  EXPECT_EQ(errText(app->devices->Command("porch", "on")), "Home Assistant isn't connected (Settings › Smart home)");
}

}  // namespace
}  // namespace wv
