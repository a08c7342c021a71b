// MQTT end to end: the real binary against Debian's mosquitto broker, started here on a free loopback
// port with a configuration written at test time. The house mode and "online" are retained, the last
// will says "offline" when the server dies, rule topics fire rules (and are subscribed again after the
// broker restarts), the mqtt step publishes its filled payload, and nothing is sent while the broker is
// away.
#include <mosquitto.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/process.h"
#include "core/camera.h"
#include "smarthome/homedevices.h"
#include "e2e/server.h"
#include "events/automations.h"
#include "json_value.h"
#include "mqtt_broker.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

namespace wv::e2e {
namespace {

using namespace std::chrono_literals;

using Msg = MqttMsg;

HttpAnswer call(int port, const std::string& method, const std::string& path, const std::string& token,
                const std::string& body = {}) {
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  if (method == "POST") req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  req += "\r\n" + body;
  return parseAnswer(httpRaw(port, req).value_or("")).value_or(HttpAnswer{});
}

constexpr const char* kHookToken = "0123456789abcdef01234567";

class MqttE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    broker_.start();
    auto app = openDataFolder(server_, 2);
    ASSERT_TRUE(app);
    ASSERT_TRUE(editSettings(*app, R"({"mqtt":{"enabled":true,"host":"127.0.0.1","port":)" +
                                       std::to_string(broker_.port()) + R"(,"topicPrefix":"wv1"}})"));
    Automation motion{.ID = "hall", .Name = "Hall motion", .Enabled = true};
    motion.Triggers = {{.Type = "mqtt", .Topic = "home/+/motion"}};
    motion.Actions = {{.Type = "mqtt", .Topic = "out/fired", .Payload = R"({"topic":"{topic}","msg":"{message}"})"}};
    ASSERT_TRUE(app->db().PutDoc("automation", motion.ID, motion));
    Automation hook{.ID = "hook", .Name = "Hook", .Enabled = true};
    hook.Triggers = {{.Type = "webhook", .Token = kHookToken}};
    hook.Actions = {{.Type = "mqtt", .Topic = "out/hook", .Payload = "ping"}};
    ASSERT_TRUE(app->db().PutDoc("automation", hook.ID, hook));
    token_ = ownerToken(*app);
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override {
    if (server_.pid() != 0) server_.stop();
  }
  void start() {
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(eventually([&] { return server_.port() != 0; }, 30s)) << "the server did not start";
  }
  bool mqttConnected() {
    Json s = Json::parse(call(server_.port(), "GET", "/api/system", token_).body);
    return s["integrations"]["mqtt"]["connected"].boolean();
  }
  std::vector<std::string> activity(const std::string& level) {
    std::vector<std::string> out;
    for (const Json& e : Json::parse(call(server_.port(), "GET", "/api/activity", token_).body).items()) {
      if (e["level"].str() == level) out.push_back(e["area"].str() + ": " + e["msg"].str());
    }
    return out;
  }

  TempDir dir_;
  Broker broker_{dir_.path()};
  Server server_;
  std::string token_;
};

TEST_F(MqttE2E, ModeRulesAndAvailability) {
  MqttClient watcher(broker_.port(), {"wv1/available", "out/#"});
  start();
  auto online = watcher.await("wv1/available");
  ASSERT_TRUE(online) << ::testing::PrintToString(server_.log());
  EXPECT_EQ(online->payload, "online");
  ASSERT_TRUE(eventually([&] { return mqttConnected(); }));

  // A mode change is published retained: a subscriber that comes later still gets it.
  HttpAnswer a = call(server_.port(), "POST", "/api/mode", token_, R"({"mode":"away"})");
  ASSERT_EQ(a.status, 200) << a.body;
  {
    MqttClient late(broker_.port(), {"wv1/mode", "wv1/available"});
    auto mode = late.await("wv1/mode");
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->payload, "away");
    EXPECT_TRUE(mode->retained);
    auto avail = late.await("wv1/available");
    ASSERT_TRUE(avail);
    EXPECT_EQ(avail->payload, "online");
    EXPECT_TRUE(avail->retained);
  }

  // A rule on home/+/motion: one level more is not its topic; the mqtt step's payload stays valid JSON
  // whatever the message holds.
  ASSERT_TRUE(eventually([&] { return server_.logHas("mqtt connected to 127.0.0.1"); }));
  const std::string hostile = R"(say "hi" \ }, "x": {)";
  // The rule topic is subscribed in a task after the connection: try until it takes.
  ASSERT_TRUE(eventually([&] {
    watcher.publish("home/hall/motion/raw", "raw");
    watcher.publish("home/hall/motion", hostile);
    return wv::eventually([&] { return !watcher.got("out/fired").empty(); }, 1s, 20ms);
  }, 60s));
  Json fired = Json::parse(watcher.got("out/fired")[0].payload);
  ASSERT_TRUE(fired.isObject()) << watcher.got("out/fired")[0].payload;
  EXPECT_EQ(fired["topic"].str(), "home/hall/motion");
  EXPECT_EQ(fired["msg"].str(), hostile);
  for (const Msg& m : watcher.got("out/fired")) EXPECT_EQ(Json::parse(m.payload)["topic"].str(), "home/hall/motion");

  // The broker goes away: the hook's mqtt step sends nothing and reports nothing.
  broker_.stop();
  ASSERT_TRUE(eventually([&] { return !mqttConnected(); }));
  EXPECT_EQ(call(server_.port(), "GET", std::string("/api/hooks/") + kHookToken, {}).status, 200);
  ASSERT_TRUE(eventually([&] {
    for (const std::string& l : activity("info"))
      if (l == "automation: Ran: Hook") return true;
    return false;
  }));

  // Back again: the server reconnects, says "online" again and subscribes its rule topics again.
  broker_.start();
  MqttClient again(broker_.port(), {"wv1/available", "out/#"});
  // A lost connection is tried again after 1 s, doubling: the broker was away a few seconds.
  ASSERT_TRUE(again.await("wv1/available", 60s)) << "no \"online\" after the broker came back";
  ASSERT_TRUE(eventually([&] {
    again.publish("home/den/motion", "on");
    return wv::eventually([&] { return !again.got("out/fired").empty(); }, 1s, 20ms);
  }, 60s));
  EXPECT_EQ(Json::parse(again.got("out/fired")[0].payload)["topic"].str(), "home/den/motion");
  EXPECT_TRUE(again.got("out/hook").empty()) << "a publish while the broker was away was kept and sent later";
  for (const std::string& l : activity("warn")) EXPECT_FALSE(l.starts_with("automation: ")) << l;

  // Killed, the server leaves its last will.
  server_.kill(SIGKILL);
  ASSERT_TRUE(eventually([&] {
    for (const Msg& m : again.got("wv1/available"))
      if (m.payload == "offline") return true;
    return false;
  })) << "no last will";
}

// ---- The bridge: device states, the mode and trigger topics, event phases and discovery ----

class MqttBridge : public ::testing::Test {
 protected:
  MqttBridge() = default;
  explicit MqttBridge(Env env) : server_(std::move(env)) {}
  void TearDown() override {
    if (server_.pid() != 0) server_.stop();
  }
  // The broker, and the data folder with MQTT on it under the prefix; `more` stores what a test needs.
  void prepare(const std::string& prefix, const std::function<void(App&)>& more = {}) {
    broker_.start();
    auto app = openDataFolder(server_, 2);
    ASSERT_TRUE(app);
    ASSERT_TRUE(editSettings(*app, R"({"siteName":"Home","mqtt":{"enabled":true,"host":"127.0.0.1","port":)" +
                                       std::to_string(broker_.port()) + R"(,"topicPrefix":")" + prefix + R"("}})"));
    token_ = ownerToken(*app);
    ASSERT_FALSE(token_.empty());
    if (more) more(*app);
  }
  void start() {
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(eventually([&] { return server_.port() != 0; }, 30s)) << "the server did not start";
    ASSERT_TRUE(eventually([&] { return connected(); }, 60s)) << ::testing::PrintToString(server_.log());
  }
  Json get(const std::string& path) { return Json::parse(call(server_.port(), "GET", path, token_).body); }
  bool connected() { return get("/api/system")["integrations"]["mqtt"]["connected"].boolean(); }
  Json device(const std::string& id) {
    for (const Json& d : get("/api/devices").items())
      if (d["id"].str() == id) return d;
    return Json();
  }
  // The events of a camera as "kind label source", oldest first.
  std::vector<std::string> events(const std::string& camera) {
    std::vector<std::string> out;
    for (const Json& e : get("/api/events?cameras=" + camera).items())
      out.insert(out.begin(), e["kind"].str() + " " + e["label"].str() + " " + e["source"].str());
    return out;
  }
  static Camera camera(const std::string& id, const std::string& name) {
    Camera c = continuousCamera(id, "rtsp://fake.invalid/" + id + "?size=320x180&fps=10&gop=10");
    c.Name = name;
    c.Record.Mode = "off";
    c.Detect.Source = "off";  // only the test's triggers make events
    return c;
  }

  TempDir dir_;
  Broker broker_{dir_.path()};
  Server server_;
  std::string token_;
};

TEST_F(MqttBridge, DeviceStatesFromMessages) {
  struct Case {
    std::string id, kind, valuePath, on, off, payload;
    std::string state;       // as recorded
    std::string attributes;  // "-": none
  };
  const std::vector<Case> cases = {
      {"c1", "contact", "", "", "", R"({"contact": false, "battery": 90})", "open",
       R"({"contact":false,"battery":90})"},
      {"c2", "contact", "", "", "", R"({"contact": true})", "closed", R"({"contact":true})"},
      {"occ", "motion", "", "", "", R"({"occupancy": true})", "true", R"({"occupancy":true})"},
      {"on", "motion", "", "ON", "OFF", " on ", "detected", "-"},
      {"off", "motion", "", "ON", "OFF", "OFF", "clear", "-"},
      {"leak", "leak", "", "1", "", R"({"water_leak": 1, "state": "x"})", "x", R"({"water_leak":1,"state":"x"})"},
      {"path", "other", "update.state", "", "", R"({"update": {"state": "Idle"}})", "idle",
       R"({"update":{"state":"Idle"}})"},
      {"num", "other", "", "", "", R"({"state": 21.50})", "21.5", R"({"state":21.50})"},
      {"plain", "contact", "", "", "", "Open", "open", "-"},
      {"power", "switch", "", "", "", R"({"POWER": "ON"})", "on", R"({"POWER":"ON"})"},
      {"lock", "lock", "", "LOCK_OFF", "LOCK_ON", "lock_on", "locked", "-"},
      {"broken", "other", "", "", "", "{not json", "{not json", "{}"},
      {"nokey", "other", "", "", "", R"({"temp": 20})", R"({"temp": 20})", R"({"temp":20})"},
  };
  prepare("wv1", [&](App& app) {
    for (const Case& c : cases) {
      Device d{.ID = c.id, .Name = c.id, .Kind = c.kind, .Source = "mqtt"};
      d.MQTT = DevMQTT{.StateTopic = "zb/" + c.id, .ValuePath = c.valuePath, .OnValue = c.on, .OffValue = c.off};
      ASSERT_TRUE(app.db().PutDoc("device", d.ID, d));
    }
    // A value path that finds nothing records nothing.
    Device gone{.ID = "gone", .Name = "gone", .Kind = "other", .Source = "mqtt", .State = "was"};
    gone.MQTT = DevMQTT{.StateTopic = "zb/gone", .ValuePath = "update.state"};
    ASSERT_TRUE(app.db().PutDoc("device", gone.ID, gone));
  });
  start();
  MqttClient pub(broker_.port(), {});
  MqttClient states(broker_.port(), {"wv1/devices/+/state"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ASSERT_TRUE(eventually([&] {
      pub.publish("zb/" + c.id, c.payload);
      return wv::eventually([&] { return device(c.id)["state"].str() == c.state; }, 1s, 20ms);
    }, 60s)) << device(c.id).dump();
    Json d = device(c.id);
    if (c.attributes == "-") {
      EXPECT_FALSE(d.contains("attributes")) << d.dump();
    } else {
      EXPECT_EQ(d["attributes"].dump(), Json::parse(c.attributes).dump());
    }
  }
  // The states stay on the broker for whoever asks later.
  for (const Case& c : cases) {
    ASSERT_TRUE(eventually([&] {
      auto list = states.got("wv1/devices/" + c.id + "/state");
      return !list.empty() && list.back().payload == c.state;
    })) << c.id;
  }
  MqttClient late(broker_.port(), {"wv1/devices/+/state"});
  for (const Case& c : cases) {
    auto m = late.await("wv1/devices/" + c.id + "/state");
    ASSERT_TRUE(m) << c.id;
    EXPECT_EQ(m->payload, c.state) << c.id;
    EXPECT_TRUE(m->retained) << c.id;
  }

  // A device saved while connected listens at once.
  HttpAnswer made = call(server_.port(), "POST", "/api/devices", token_,
                         R"({"name":"Late","kind":"motion","source":"mqtt","mqtt":{"stateTopic":"zb/late"}})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = Json::parse(made.body)["id"].str();
  ASSERT_TRUE(eventually([&] {
    pub.publish("zb/late", "detected");
    return wv::eventually([&] { return device(id)["state"].str() == "detected"; }, 1s, 20ms);
  }));

  // A value path that finds nothing records nothing (the broker keeps one client's messages in order,
  // so the one after it tells when it was handled).
  pub.publish("zb/gone", R"({"update": 5})");
  pub.publish("zb/late", "clear");
  ASSERT_TRUE(eventually([&] { return device(id)["state"].str() == "clear"; }));
  EXPECT_EQ(device("gone")["state"].str(), "was");
  EXPECT_FALSE(device("gone").contains("attributes"));
}

TEST_F(MqttBridge, ModeTriggersBrokerRestartAndGoodbye) {
  prepare("wv1", [&](App& app) {
    ASSERT_TRUE(app.SaveCamera(camera("front", "Front")));
    ASSERT_TRUE(app.SaveCamera(camera("back", "Back")));
    Device d{.ID = "pir", .Name = "Pir", .Kind = "motion", .Source = "mqtt"};
    d.MQTT = DevMQTT{.StateTopic = "zb/pir"};
    ASSERT_TRUE(app.db().PutDoc("device", d.ID, d));
  });
  // A trigger the broker keeps from before: the server gets it as a kept message when it subscribes.
  {
    MqttClient early(broker_.port(), {"wv1/back/trigger"});
    early.publish("wv1/back/trigger", "person", true);
    ASSERT_TRUE(early.await("wv1/back/trigger"));
  }
  start();
  MqttClient watch(broker_.port(), {"wv1/mode", "wv1/available"});
  MqttClient pub(broker_.port(), {});
  auto modes = [&] {
    std::vector<std::string> out;
    for (const Msg& m : watch.got("wv1/mode")) out.push_back(m.payload);
    return out;
  };
  ASSERT_TRUE(eventually([&] { return modes() == std::vector<std::string>{"home"}; }));

  // Mode words: trimmed and lower-cased; a word that is no mode changes nothing.
  for (auto [word, want] : std::vector<std::pair<std::string, std::string>>{{"away ", "away"}, {"Night", "night"}}) {
    ASSERT_TRUE(eventually([&] {
      pub.publish("wv1/mode/set", word);
      return wv::eventually([&] { return modes().back() == want; }, 1s, 20ms);
    })) << word;
  }
  pub.publish("wv1/mode/set", "party");
  pub.publish("wv1/mode/set", "HOME");
  ASSERT_TRUE(eventually([&] { return modes().back() == "home"; }));
  std::vector<std::string> seen = modes();
  seen.erase(std::unique(seen.begin(), seen.end()), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"home", "away", "night", "home"}));
  EXPECT_EQ(get("/api/state")["mode"].str(), "home");

  // Triggers: an empty payload is "manual"; a kept one started nothing.
  ASSERT_TRUE(eventually([&] {
    pub.publish("wv1/front/trigger", "  ");
    return wv::eventually([&] { return !events("front").empty(); }, 1s, 20ms);
  }));
  EXPECT_EQ(events("front"), std::vector<std::string>{"manual manual mqtt"});
  EXPECT_TRUE(events("back").empty());
  pub.publish("wv1/back/trigger", " Person ");
  ASSERT_TRUE(eventually([&] { return !events("back").empty(); }));
  EXPECT_EQ(events("back"), std::vector<std::string>{"manual person mqtt"});

  // The broker restarts (forgetting what it kept): the server says "online" and the mode again and
  // listens again on the device, mode and trigger topics.
  broker_.stop();
  ASSERT_TRUE(eventually([&] { return !connected(); }));
  broker_.start();
  MqttClient again(broker_.port(), {"wv1/mode", "wv1/available", "wv1/devices/#"});
  auto online = again.await("wv1/available", 60s);
  ASSERT_TRUE(online) << "no \"online\" after the broker came back";
  EXPECT_EQ(online->payload, "online");
  ASSERT_TRUE(again.await("wv1/mode"));
  EXPECT_EQ(again.got("wv1/mode")[0].payload, "home");
  MqttClient pub2(broker_.port(), {});
  ASSERT_TRUE(eventually([&] {
    pub2.publish("zb/pir", "detected");
    return wv::eventually([&] { return device("pir")["state"].str() == "detected"; }, 1s, 20ms);
  }, 60s));
  ASSERT_TRUE(eventually([&] {
    pub2.publish("wv1/mode/set", "away");
    return wv::eventually([&] { return get("/api/state")["mode"].str() == "away"; }, 1s, 20ms);
  }));
  ASSERT_TRUE(eventually([&] {
    pub2.publish("wv1/front/trigger", "vehicle");
    return wv::eventually([&] { return events("front").back() == "manual vehicle mqtt"; }, 1s, 20ms);
  }));
  EXPECT_EQ(events("back").size(), 1u);

  // An orderly stop says "offline", and the broker keeps it.
  ASSERT_EQ(server_.stop().code, 0);
  MqttClient after(broker_.port(), {"wv1/available"});
  auto gone = after.await("wv1/available");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->payload, "offline");
  EXPECT_TRUE(gone->retained);
}

TEST_F(MqttBridge, DiscoveryRecordsWhole) {
  prepare("home/cams", [&](App& app) {
    ASSERT_TRUE(app.SaveCamera(camera("front", "Front door")));
    ASSERT_TRUE(app.SaveCamera(camera("back", "Back yard")));
  });
  MqttClient watch(broker_.port(), {"homeassistant/#", "home/cams/available"});
  start();
  ASSERT_TRUE(eventually([&] { return watch.got("home/cams/available").size() >= 1; }));
  ASSERT_TRUE(eventually([&] {
    std::set<std::string> topics;
    for (const Msg& m : watch.all())
      if (m.topic.starts_with("homeassistant/")) topics.insert(m.topic);
    return topics.size() == 13;
  }));
  const std::string dev =
      std::string(R"({"identifiers":["wardvale"],"manufacturer":"Wardvale","name":"Home","sw_version":")") +
      WV_VERSION + R"("})";
  // Keys in order: the record's own and the three common ones sorted together.
  const std::string avail = R"("availability_topic":"home/cams/available")", device = R"("device":)" + dev;
  const std::string common = avail + "," + device;
  std::map<std::string, std::string> want = {
      {"homeassistant/select/wardvale_mode/config",
       "{" + avail + R"(,"command_topic":"home/cams/mode/set",)" + device +
           R"(,"icon":"mdi:shield-home","name":"Security mode",)" +
           R"("options":["home","away","night","disarmed","vacation"],"state_topic":"home/cams/mode",)" +
           R"("unique_id":"wardvale_mode"})"}};
  for (auto [id, name] :
       std::vector<std::pair<std::string, std::string>>{{"front", "Front door"}, {"back", "Back yard"}}) {
    const std::string base = "home/cams/" + id;
    want["homeassistant/binary_sensor/wardvale_" + id + "_motion/config"] =
        "{" + common + R"(,"device_class":"motion","name":")" + name + R"( motion","state_topic":")" + base +
        R"(/motion","unique_id":"wardvale_)" + id + R"(_motion"})";
    for (std::string what : {"person", "vehicle", "animal"}) {
      want["homeassistant/binary_sensor/wardvale_" + id + "_" + what + "/config"] =
          "{" + common + R"(,"device_class":"occupancy","name":")" + name + " " + what + R"(","state_topic":")" + base +
          "/" + what + R"(","unique_id":"wardvale_)" + id + "_" + what + R"("})";
    }
    want["homeassistant/camera/wardvale_" + id + "_snapshot/config"] =
        "{" + common + R"(,"name":")" + name + R"( last event","topic":")" + base +
        R"(/snapshot","unique_id":"wardvale_)" + id + R"(_snapshot"})";
    want["homeassistant/button/wardvale_" + id + "_trigger/config"] =
        "{" + avail + R"(,"command_topic":")" + base + R"(/trigger",)" + device + R"(,"name":")" + name +
        R"( start recording","payload_press":"manual","unique_id":"wardvale_)" + id + R"(_trigger"})";
  }
  std::map<std::string, std::string> got;
  for (const Msg& m : watch.all()) {
    if (!m.topic.starts_with("homeassistant/")) continue;
    got[m.topic] = m.payload;
  }
  EXPECT_EQ(got, want);
  // The mode selector comes first.
  for (const Msg& m : watch.all()) {
    if (!m.topic.starts_with("homeassistant/")) continue;
    EXPECT_EQ(m.topic, "homeassistant/select/wardvale_mode/config");
    break;
  }
  MqttClient late(broker_.port(), {"homeassistant/button/wardvale_back_trigger/config"});
  auto kept = late.await("homeassistant/button/wardvale_back_trigger/config");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->retained);
}

class MqttEvents : public MqttBridge {
 protected:
  MqttEvents() : MqttBridge(engineEnv()) {}
};

TEST_F(MqttEvents, PhasesLabelsAndThePicture) {
  prepare("wv1", [&](App& app) {
    for (const char* id : {"front", "back", "side"}) ASSERT_TRUE(app.SaveCamera(camera(id, id)));
  });
  MqttClient watch(broker_.port(), {"wv1/#"});
  start();
  MqttClient pub(broker_.port(), {});
  ASSERT_TRUE(eventually([&] {
    pub.publish("wv1/front/trigger", "vehicle");
    return wv::eventually([&] { return !watch.got("wv1/front/vehicle").empty(); }, 1s, 20ms);
  }, 60s));
  // The label changes: its topic is a new one.
  pub.publish("wv1/front/trigger", "person");
  ASSERT_TRUE(eventually([&] { return !watch.got("wv1/front/person").empty(); }));
  // Labels that are not one topic level of their own, or that name a topic the server owns.
  pub.publish("wv1/back/trigger", "snapshot");
  pub.publish("wv1/side/trigger", "x/y");
  // The end comes after the trigger's 20 s of quiet, with the picture last.
  ASSERT_TRUE(eventually([&] { return !watch.got("wv1/front/snapshot").empty(); }, 120s));
  ASSERT_TRUE(eventually([&] {
    return !watch.got("wv1/back/snapshot").empty() && !watch.got("wv1/side/motion").empty() &&
           watch.got("wv1/side/motion").back().payload == "OFF";
  }, 60s));

  auto payloads = [&](const std::string& topic) {
    std::vector<std::string> out;
    for (const Msg& m : watch.got(topic)) out.push_back(m.payload);
    return out;
  };
  // Each label went on once and off at the end, the old one included.
  EXPECT_EQ(payloads("wv1/front/vehicle"), (std::vector<std::string>{"ON", "OFF"}));
  EXPECT_EQ(payloads("wv1/front/person"), (std::vector<std::string>{"ON", "OFF"}));
  std::vector<std::string> motion = payloads("wv1/front/motion");
  ASSERT_GE(motion.size(), 3u);
  EXPECT_EQ(motion.back(), "OFF");
  for (std::size_t i = 0; i + 1 < motion.size(); ++i) EXPECT_EQ(motion[i], "ON");

  // The phases in order on the events topic, the whole event in each.
  std::vector<std::string> phases;
  int64_t id = 0;
  for (const std::string& p : payloads("wv1/events")) {
    Json j = Json::parse(p);
    if (j["event"]["camera"].str() != "front") continue;
    phases.push_back(j["phase"].str());
    id = j["event"]["id"].integer();
    EXPECT_EQ(j["event"]["kind"], "manual");
    EXPECT_EQ(j["event"]["source"], "mqtt");
  }
  ASSERT_GE(phases.size(), 3u);
  EXPECT_EQ(phases.front(), "start");
  EXPECT_EQ(phases.back(), "end");
  for (std::size_t i = 1; i + 1 < phases.size(); ++i) EXPECT_EQ(phases[i], "update");

  // The last front message is the picture, byte for byte the event's file.
  std::vector<Msg> all = watch.all();
  std::vector<Msg> front;
  for (const Msg& m : all)
    if (m.topic.starts_with("wv1/front/")) front.push_back(m);
  ASSERT_FALSE(front.empty());
  EXPECT_EQ(front.back().topic, "wv1/front/snapshot");
  Json ev = get("/api/events/" + std::to_string(id));
  const std::string snapshot = ev["snapshot"].str();
  ASSERT_FALSE(snapshot.empty()) << ev.dump();
  std::ifstream f(server_.mediaDir() + "/" + snapshot, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(front.back().payload, bytes);
  EXPECT_EQ(watch.got("wv1/front/snapshot").size(), 1u);

  // Refused labels: the picture topic carries only a picture, and no topic has a level inside a label.
  for (const Msg& m : watch.got("wv1/back/snapshot")) {
    EXPECT_NE(m.payload, "ON");
    EXPECT_NE(m.payload, "OFF");
  }
  for (const Msg& m : all) EXPECT_FALSE(m.topic.starts_with("wv1/side/x")) << m.topic;
  EXPECT_EQ(events("back"), std::vector<std::string>{"manual snapshot mqtt"});

  // What stays on the broker: every sensor off, and the picture.
  MqttClient late(broker_.port(), {"wv1/front/+"});
  for (const char* topic : {"wv1/front/motion", "wv1/front/vehicle", "wv1/front/person", "wv1/front/snapshot"}) {
    auto m = late.await(topic);
    ASSERT_TRUE(m) << topic;
    EXPECT_TRUE(m->retained) << topic;
    if (std::string(topic) != "wv1/front/snapshot") EXPECT_EQ(m->payload, "OFF") << topic;
  }
}

}  // namespace
}  // namespace wv::e2e
