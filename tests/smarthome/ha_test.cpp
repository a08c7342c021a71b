// Home Assistant: the entity model's tables, and the session, REST calls and entity commands against
// the stand-in Home Assistant (tests/fakes/fake_homeassistant): refused tokens, the first list setting
// bound devices without firing, later changes firing "ha", removed entities, the back-off waits on a
// driven wait, a silent connection ended by the ping, and the cache kept after the link is switched off.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/ctx.h"
#include "base/tasks.h"
#include "core/settings.h"
#include "fakes/fake_program.h"
#include "fakes/fake_registry.h"
#include "json_value.h"
#include "smarthome/devices.h"
#include "smarthome/hacall.h"
#include "smarthome/haentity.h"
#include "smarthome/hasession.h"
#include "smarthome/speech.h"
#include "smarthome/voice.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

TEST(HAEntityModel, ParsingAndReadableTexts) {
  struct Case {
    std::string record;
    // When false, the record must be refused and the remaining columns are not looked at.
    bool ok;
    std::string domain, name, group, readable;
    // The defaults let a row leave out the columns that should come back false or 0.
    bool control = false, risky = false;
    int64_t changed = 0;
  };
  // Without a usable friendly name, the name is the part after the first dot with underscores as
  // spaces: "porch_light" gives "porch light", and "sensor.a.b" gives "a.b". A device class
  // chooses the words for on and off, so a door reads "Open" or "Closed", and a battery with the
  // unknown state "weird" reads like off. A class that is not text counts as none.
  for (const Case& c : std::vector<Case>{
           {R"({"entity_id":"light.porch_light","state":"on"})", true, "light", "porch light", "light", "On", true},
           {R"({"entity_id":"sensor.a.b","state":"21.5","attributes":{"unit_of_measurement":"°C"}})", true, "sensor",
            "a.b", "sensor", "21.5 °C"},
           {R"({"entity_id":"nodot","state":"on"})", false},
           {R"({"entity_id":".x","state":"on"})", false},
           {R"({"entity_id":"light.","state":"on"})", false},
           {R"({"entity_id":5})", false},
           {R"({"entity_id":"binary_sensor.d","state":"on","attributes":{"device_class":"door","friendly_name":"Door"}})",
            true, "binary_sensor", "Door", "sensor", "Open"},
           {R"({"entity_id":"binary_sensor.d","state":"off","attributes":{"device_class":"door"}})", true,
            "binary_sensor", "d", "sensor", "Closed"},
           {R"({"entity_id":"binary_sensor.d","state":"weird","attributes":{"device_class":"battery"}})", true,
            "binary_sensor", "d", "sensor", "Battery OK"},
           {R"({"entity_id":"binary_sensor.d","state":"unavailable","attributes":{"device_class":"door"}})", true,
            "binary_sensor", "d", "sensor", "Not available"},
           {R"({"entity_id":"binary_sensor.d","state":"on","attributes":{"device_class":7}})", true, "binary_sensor",
            "d", "sensor", "On"},
           {R"({"entity_id":"person.sam","state":"not_home","attributes":{"friendly_name":""}})", true, "person",
            "sam", "sensor", "Not home"},
           {R"({"entity_id":"sensor.m","state":"_idle_mode"})", true, "sensor", "m", "sensor", "_idle mode"},
           {R"({"entity_id":"valve.main","state":"open"})", true, "valve", "main", "other", "Open", false, true},
           {R"({"entity_id":"alarm_control_panel.h","state":"armed_away"})", true, "alarm_control_panel", "h", "lock",
            "Armed away", false, true},
           {R"({"entity_id":"lock.front","state":"locked","last_changed":"2026-12-17T10:00:00.250+01:30"})", true,
            "lock", "front", "lock", "Locked", true, true, 1797496200250},
           {R"({"entity_id":"cover.g","state":"","last_changed":"2026-12-17T08:30:00Z"})", true, "cover", "g", "cover",
            "Not available", true, true, 1797496200000},
           {R"({"entity_id":"climate.h","state":"heat","last_changed":"yesterday"})", true, "climate", "h", "climate",
            "Heat"},
       }) {
    auto e = parseHAEntity(std::string_view(c.record));
    // Stops at the first wrong verdict, since the field checks below need an entity.
    ASSERT_EQ(e.has_value(), c.ok) << c.record;
    if (!e) continue;
    EXPECT_EQ(e->Domain, c.domain) << c.record;
    EXPECT_EQ(e->Name, c.name) << c.record;
    EXPECT_EQ(e->Group, c.group) << c.record;
    EXPECT_EQ(e->Readable, c.readable) << c.record;
    EXPECT_EQ(e->Control, c.control) << c.record;
    EXPECT_EQ(e->Risky, c.risky) << c.record;
    // Times are milliseconds in UTC. For the lock, 10:00:00.250 at +01:30 is 08:30:00.250 UTC,
    // just 250 ms after the cover's 08:30:00Z. Text that is no time, such as "yesterday", gives 0.
    EXPECT_EQ(e->Changed, c.changed) << c.record;
  }
  // 30 February has the right shape but is no date. The entity is still accepted, and its encoded
  // form leaves "changed" out.
  auto bad = parseHAEntity(std::string_view(R"({"entity_id":"climate.h","last_changed":"2026-02-30T00:00:00Z"})"));
  EXPECT_EQ(json::encode(*bad).find("changed"), std::string::npos);
  EXPECT_FALSE(parseRFC3339Ms("2026-12-17T08:30:00"));
  // An offset of -00:01 puts local time one minute behind UTC, so local midnight is 00:01 UTC, or
  // 60000 ms. The line above shows that a time without an offset is refused.
  EXPECT_EQ(parseRFC3339Ms("1970-01-01T00:00:00-00:01"), 60000);
}

TEST(HAEntityModel, WebSocketAddress) {
  // The scheme follows the web address, https to wss and http to ws; the port stays, and every
  // slash at the end is cut before the path is added.
  EXPECT_EQ(haWS("https://ha.local:8123//"), "wss://ha.local:8123/api/websocket");
  EXPECT_EQ(haWS("http://127.0.0.1:8123/"), "ws://127.0.0.1:8123/api/websocket");
}

// A wss address gets the normal certificate checks: the camera stand-in's self-signed certificate is
// not trusted, so the session ends in the TLS handshake and no token is sent.
TEST(HATls, AnUntrustedCertificateEndsTheDial) {
  FakeProgram camera(WV_FAKE_REOLINK);
  FakeRegistry reg;
  TaskGroup tasks;
  // Just the registry and the task group are given; this test ends before a rule or a device is
  // involved.
  DeviceManager dm(DeviceServices{.reg = reg, .tasks = tasks});
  HACfg cfg{.Enabled = true, .URL = "https://127.0.0.1:" + std::to_string(camera.port("https")), .Token = "t"};
  // Calls the session directly and not through Run, so the error comes back as the result with no
  // retry in between.
  auto st = dm.haSession(Ctx(), cfg);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("certificate verify failed"), std::string::npos) << st.error().message();
}

TEST(HAEntityModel, ListSortsByGroupThenLowerCasedName) {
  FakeRegistry reg;
  TaskGroup tasks;
  DeviceManager dm(DeviceServices{.reg = reg, .tasks = tasks});
  std::vector<std::pair<std::string, std::shared_ptr<const HARecord>>> recs;
  // The record "x" has no dot in its ID. It goes into the store like the others but must not
  // appear in the entity list.
  for (const char* text : {R"({"entity_id":"light.p","attributes":{"friendly_name":"Porch"}})",
                           R"({"entity_id":"sensor.t","attributes":{"friendly_name":"Attic heat"}})",
                           R"({"entity_id":"light.a","attributes":{"friendly_name":"attic"}})", R"({"entity_id":"x"})"}) {
    json::Document doc;
    ASSERT_TRUE(doc.parse(text));
    std::string id = jsonText(doc.root(), "entity_id");
    recs.emplace_back(id, std::make_shared<const HARecord>(makeHARecord(id, doc.root())));
  }
  dm.haStore(std::move(recs));
  std::vector<std::string> ids;
  for (const HAEntity& e : dm.haEntityList()) ids.push_back(e.ID);
  // The group light comes before sensor. Within light, "attic" precedes "Porch" because names are
  // compared in lower case; by plain bytes the capital P would come first.
  EXPECT_EQ(ids, (std::vector<std::string>{"light.a", "light.p", "sensor.t"}));
  // Looking up a state works on the stored records and not on the entity list, so "x" is found.
  // Its missing state and attributes read as empty.
  auto st = dm.haStateOf("x");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->State, "");
  EXPECT_TRUE(st->Attributes.text.empty());
}

// The look-up step runs apart from the session: a step that never returns holds neither a cancelled
// session nor one past its limit.
TEST(HAEntityModel, ABlockingStepIsLeftBehind) {
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  // Captures the shared future by value, so a step left running has its own hold on what it waits
  // for and does not depend on this test's variables.
  auto hang = [released] { released.wait(); };
  Ctx cancelled = withCancel(Ctx());
  cancelled.cancel();
  // The two ways out are tried apart: first a cancelled context without a time limit, then a live
  // context whose limit is already reached.
  auto st = haAwait(cancelled, std::chrono::steady_clock::time_point::max(), hang);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context canceled");
  st = haAwait(Ctx(), std::chrono::steady_clock::now(), hang);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "timed out");
  bool ran = false;
  // An ordinary step has finished by the time haAwait reports success, so reading the flag
  // afterwards needs no lock.
  EXPECT_TRUE(haAwait(Ctx(), std::chrono::steady_clock::time_point::max(), [&ran] { ran = true; }));
  EXPECT_TRUE(ran);
  // Lets the two steps left behind come to an end instead of waiting on for the rest of the test
  // run.
  release->set_value();
}

// The stand-in Home Assistant and a device manager that talks to it.
class HA : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s = defaultSettings();
    // The address ends in a slash on purpose, so the tests that use it also cover its joining with
    // the request paths.
    s.HomeAssistant = HACfg{.Enabled = true, .URL = url() + "/", .Token = "good-token"};
    reg.set(s);
    dm = std::make_unique<DeviceManager>(DeviceServices{
        .reg = reg,
        .tasks = tasks,
        .wantsHA = [this] { return wants.load(); },
        .fireHA =
            [this](std::string entity, std::string state, json::Raw payload) {
              // Runs on the session's own thread, so while it waits for busy to clear, the session
              // reads nothing. The counter goes up before that wait and the text is added after
              // it: firing above 0 with fired still empty means that the session is inside this
              // callback.
              Json p = Json::parse(payload.text);
              std::unique_lock lock(mu);
              ++firing;
              firedCV.notify_all();
              firedCV.wait(lock, [&] { return !busy; });
              fired.push_back(entity + " " + state + " " + p["name"].str() + "/" + p["readable"].str());
            }});
  }
  // busy must be cleared first, because a session stuck in fireHA could not notice the cancelled
  // context and the join would hang. The tasks stop after the loops that may have started them.
  void TearDown() override {
    {
      std::lock_guard lock(mu);
      busy = false;
    }
    firedCV.notify_all();
    run.cancel();
    if (runner.joinable()) runner.join();
    tasks.stop();
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(fake.port("port")); }
  int control(const std::string& target, const std::string& body = {}) {
    HttpRequest req;
    req.method = "POST";
    req.url = "http://127.0.0.1:" + std::to_string(fake.port("control")) + target;
    req.body = body;
    auto r = HttpClient().Do(Ctx(), req);
    return r ? r->status : 0;
  }
  std::vector<Json> requests() {
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(fake.port("control")) + "/requests";
    std::vector<Json> out;
    auto r = HttpClient().Do(Ctx(), req);
    if (!r) return out;
    for (std::size_t pos = 0; pos < r->body.size();) {
      std::size_t end = r->body.find('\n', pos);
      out.push_back(Json::parse(std::string_view(r->body).substr(pos, end - pos)));
      pos = end + 1;
    }
    return out;
  }
  // Whether a connection listens for changes at the stand-in.
  bool subscribed() {
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(fake.port("control")) + "/sessions";
    auto r = HttpClient().Do(Ctx(), req);
    // The answer ends with a count, and a final 0 is read as no listener.
    return r && r->body.size() > 0 && r->body.back() != '0';
  }
  // Kept apart from SetUp, so a test can add entities, bind devices and set the wait and ping
  // hooks before the first connection.
  void start() {
    runner = std::jthread([this] { dm->Run(run); });
  }
  bool connected() {
    // The link counts as up before the first list has necessarily reached the devices, so tests
    // wait for device states separately.
    return eventually([&] { return dm->LinkState().HAOK; }, 20s);
  }
  std::string stateOf(const std::string& id) {
    auto d = dm->Get(id);
    // A missing device gives "(none)", which keeps it apart from a device that has no state yet
    // and gives an empty text.
    return d ? d->State : "(none)";
  }
  // Copies the list without emptying it, so sizes count from the start of the test.
  std::vector<std::string> firedNow() {
    std::lock_guard lock(mu);
    return fired;
  }
  void bind(const std::string& id, const std::string& kind, const std::string& entity) {
    ASSERT_TRUE(dm->Save(Device{.ID = id, .Name = id, .Kind = kind, .Source = "homeassistant",
                                .HA = DevHA{.EntityID = entity}}));
  }

  FakeProgram fake{WV_FAKE_HOMEASSISTANT};
  FakeRegistry reg;
  TaskGroup tasks;
  // Atomic because the test changes it while the session's thread asks through wantsHA.
  std::atomic<bool> wants{true};
  std::mutex mu;
  std::condition_variable firedCV;
  bool busy = false;  // while set, the session's handling of a change does not end
  int firing = 0;
  std::vector<std::string> fired;
  std::unique_ptr<DeviceManager> dm;
  Ctx run = withCancel(Ctx());
  // Declared after the manager and the context it uses, so it is destroyed, and thereby joined,
  // before them.
  std::jthread runner;
};

TEST_F(HA, SnapshotSetsDevicesLaterChangesFireAndTheCacheOutlivesTheLink) {
  ASSERT_EQ(control("/state?quiet=1", R"({"entity_id":"binary_sensor.front","state":"on",
      "attributes":{"friendly_name":"Front door","device_class":"door"}})"), 200);
  ASSERT_EQ(control("/state?quiet=1", R"({"entity_id":"light.porch","state":"on"})"), 200);
  // Two devices share one entity, and each translates its state by its own kind: "on" is "open"
  // for the contact and "detected" for the motion sensor.
  bind("door", "contact", "binary_sensor.front");
  bind("hall", "motion", "binary_sensor.front");
  ASSERT_EQ(control("/state?quiet=1", R"({"entity_id":"lock.front","state":"locked"})"), 200);
  ASSERT_EQ(control("/state?quiet=1", R"({"entity_id":"switch.gate","state":"on"})"), 200);
  bind("lamp", "light", "light.porch");
  bind("front", "lock", "lock.front");
  // A switch entity bound as a lock: "on" reads as "unlocked".
  bind("gate", "lock", "switch.gate");
  start();
  ASSERT_TRUE(connected());
  ASSERT_TRUE(eventually([&] { return stateOf("door") == "open" && stateOf("hall") == "detected"; }));
  EXPECT_EQ(stateOf("lamp"), "on");
  EXPECT_EQ(stateOf("front"), "locked");
  EXPECT_EQ(stateOf("gate"), "unlocked");
  EXPECT_TRUE(firedNow().empty()) << "the first list is no change";
  // A change made before the session listens would reach nobody, so the updates below wait for the
  // subscription.
  ASSERT_TRUE(eventually([&] { return subscribed(); }));

  ASSERT_EQ(control("/state", R"({"entity_id":"binary_sensor.front","state":"off",
      "attributes":{"friendly_name":"Front door","device_class":"door"}})"), 200);
  ASSERT_TRUE(eventually([&] { return stateOf("door") == "closed" && stateOf("hall") == "clear"; }));
  ASSERT_EQ(control("/state?remove=light.porch"), 200);
  ASSERT_EQ(control("/state", R"({"entity_id":"nodot","state":"x"})"), 200);
  // Three updates were sent and two fire. The removal in the middle adds nothing, while "nodot"
  // fires with an empty name and readable text although it is not listed as an entity.
  ASSERT_TRUE(eventually([&] { return firedNow().size() == 2; }));
  EXPECT_EQ(firedNow(), (std::vector<std::string>{"binary_sensor.front off Front door/Closed", "nodot x /"}));
  auto porch = dm->haStateOf("light.porch");
  ASSERT_TRUE(porch) << "a removed entity keeps its record";
  EXPECT_EQ(porch->State, "on");
  EXPECT_FALSE(dm->haStateOf("light.none"));
  // With no rule interested, a change must still update the bound device; just the firing is left
  // out.
  wants = false;
  ASSERT_EQ(control("/state", R"({"entity_id":"light.porch","state":"unavailable"})"), 200);
  ASSERT_TRUE(eventually([&] { return stateOf("lamp") == "unavailable"; }));
  EXPECT_EQ(firedNow().size(), 2u) << "no rule listens for Home Assistant";

  auto list = dm->haEntityList();
  ASSERT_EQ(list.size(), 4u);  // "nodot" is no entity
  // The order comes from the groups light, lock, sensor and switch, so the door sensor is third.
  EXPECT_EQ(list[0].ID, "light.porch");
  EXPECT_EQ(list[1].ID, "lock.front");
  EXPECT_EQ(list[2].Readable, "Closed");
  EXPECT_EQ(list[3].ID, "switch.gate");

  Settings off = *reg.Settings();
  off.HomeAssistant.Enabled = false;
  reg.set(off);
  // No app stands behind this registry to announce the new settings, so the test itself tells the
  // loops to start over with them.
  dm->Restart();
  ASSERT_TRUE(eventually([&] { return !dm->LinkState().HAOK; }));
  // Five rows and not four, because this list also includes the record "nodot". The rows come from
  // the cache, as the link is down by now.
  EXPECT_EQ(dm->HAEntities().size(), 5u);
  bool sawRow = false;
  for (const json::Raw& r : dm->HAEntities()) {
    Json row = Json::parse(r.text);
    if (row["entityId"].str() != "binary_sensor.front") continue;
    sawRow = true;
    EXPECT_EQ(row["name"].str(), "Front door");
    EXPECT_EQ(row["deviceClass"].str(), "door");
  }
  EXPECT_TRUE(sawRow);
}

TEST_F(HA, RefusedTokensAndTheBackOffThatNeverShortens) {
  ASSERT_EQ(control("/refuse?on=1"), 200);
  std::mutex wm;
  std::vector<Duration> waits;
  std::vector<std::string> errs;
  // Replaces the wait between attempts. Returning true at once lets the next attempt start without
  // real time passing, while the asked lengths and the reason for each failure are noted. The lock
  // covers just the notes, so the test can read them during the final wait.
  dm->setHAWait([&](const Ctx& ctx, Duration d) {
    std::size_t n;
    {
      std::lock_guard lock(wm);
      waits.push_back(d);
      errs.push_back(dm->LinkState().HAErr);
      n = waits.size();
    }
    // Steers the attempts by count. After the third failure the token is accepted, so the fourth
    // attempt connects. When the test drops that connection, the fourth wait is asked for and
    // refusals are switched back on.
    if (n == 3) control("/refuse?on=0");
    if (n == 4) control("/refuse?on=1");
    // The seventh wait holds until the teardown cancels the context, which freezes the list at
    // seven entries.
    if (n >= 7) {
      ctx.wait();
      return false;
    }
    return true;
  });
  start();
  ASSERT_TRUE(connected());
  ASSERT_EQ(control("/drop"), 200);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(wm);
    return waits.size() == 7;
  }, 20s));
  std::lock_guard lock(wm);
  // Each wait doubles up to 160 s and then stays there. The good connection between the third and
  // fourth waits does not bring it back to 5 s: the fourth is 40 s.
  EXPECT_EQ(waits, (std::vector<Duration>{5s, 10s, 20s, 40s, 80s, 160s, 160s}));
  EXPECT_EQ(errs[0], "Home Assistant refused the token");
  EXPECT_NE(errs[3], "Home Assistant refused the token");  // the dropped connection's read error
  EXPECT_FALSE(errs[3].empty());
  EXPECT_FALSE(dm->LinkState().HAOK);
}

TEST_F(HA, ASilentConnectionIsEndedByThePing) {
  // A ping goes out every 50 ms, and its pong may take up to 2 s.
  dm->setHAPing(50ms, 2s);
  // Holds the loop after the session ends, so no new connection can replace the error that is
  // checked at the end.
  dm->setHAWait([](const Ctx& ctx, Duration) {
    ctx.wait();
    return false;
  });
  start();
  ASSERT_TRUE(connected());
  // A ping goes out only after the last one's pong: a second one shows the first was answered.
  ASSERT_TRUE(eventually([&] {
    int pings = 0;
    for (const Json& r : requests())
      if (r["ws"].isObject() && r["ws"]["type"].str() == "ping") ++pings;
    return pings >= 2;
  }));
  EXPECT_TRUE(dm->LinkState().HAOK) << "answered pings keep the session";
  ASSERT_EQ(control("/silence?on=1"), 200);
  ASSERT_TRUE(eventually([&] { return !dm->LinkState().HAOK; }));
  EXPECT_EQ(dm->LinkState().HAErr, "Home Assistant did not answer a ping within 2 s");
}

// Time the session spends on a change (rules, the MQTT broker) does not count against the pong: only the
// time it waits for it in a read does.
TEST_F(HA, ABusySessionKeepsAHealthyConnection) {
  // The limit of 3 s is shorter than the 3.5 s the change will take below, so a clock that ran
  // through the work would end the session.
  dm->setHAPing(50ms, 3s);
  dm->setHAWait([](const Ctx& ctx, Duration) {
    ctx.wait();
    return false;
  });
  start();
  ASSERT_TRUE(connected());
  auto pings = [&] {
    int n = 0;
    for (const Json& r : requests())
      if (r["ws"].isObject() && r["ws"]["type"].str() == "ping") ++n;
    return n;
  };
  ASSERT_EQ(control("/hold?on=1"), 200);
  auto held = [&] {
    HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(fake.port("control")) + "/held";
    auto r = HttpClient().Do(Ctx(), req);
    return r ? r->body : std::string();
  };
  ASSERT_TRUE(eventually([&] { return held() == "1"; }));  // the session awaits its pong from now on
  // Empties the request log, so a ping counted later was sent after this point.
  ASSERT_EQ(control("/clear"), 200);
  {
    std::lock_guard lock(mu);
    // Set before the change is sent; otherwise the session could pass through the callback without
    // stopping.
    busy = true;
  }
  ASSERT_EQ(control("/state", R"({"entity_id":"light.hall","state":"on"})"), 200);
  {
    std::unique_lock lock(mu);
    // The sleep below must fall wholly inside the handling of the change, so it starts once the
    // callback is known to have been entered.
    ASSERT_TRUE(firedCV.wait_for(lock, 20s, [&] { return firing > 0; }));
  }
  // Longer than the pong's limit spent on the change; the pong comes once the session reads again.
  std::this_thread::sleep_for(3500ms);
  {
    std::lock_guard lock(mu);
    busy = false;
  }
  firedCV.notify_all();
  // The pong is let go after the session is freed, so the session is back to waiting for it with
  // the work's 3.5 s not counted.
  ASSERT_EQ(control("/hold?on=0"), 200);
  // The next ping goes out only once the held pong was taken.
  ASSERT_TRUE(eventually([&] { return pings() >= 1; })) << dm->LinkState().HAErr;
  EXPECT_TRUE(dm->LinkState().HAOK) << dm->LinkState().HAErr;
}

TEST_F(HA, RestCallsAndEntityCommands) {
  const HACfg cfg = reg.Settings()->HomeAssistant;
  // The space and the slash in the names must be escaped, as %20 and %2F. An unescaped slash would
  // split the service into two path levels.
  ASSERT_TRUE(haCallService(Ctx(), cfg, "my domain", "turn/on", json::Raw{R"({"a":1})"}));
  json::Raw cfgAnswer;
  ASSERT_TRUE(haCall(Ctx(), cfg.URL, cfg.Token, "GET", "/api/config", nullptr, &cfgAnswer));
  EXPECT_EQ(Json::parse(cfgAnswer.text)["version"].str(), "2026.12.0");
  auto reqs = requests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"].str(), "/api/services/my%20domain/turn%2Fon");
  EXPECT_EQ(reqs[0]["authorization"].str(), "Bearer good-token");
  EXPECT_EQ(reqs[0]["contentType"].str(), "application/json");

  // The answer has 300 characters and the error quotes the first 200, so a long error page cannot
  // flood the message.
  ASSERT_EQ(control("/service?status=404", std::string(300, 'x')), 200);
  auto st = haCallService(Ctx(), cfg, "light", "turn_on", json::Raw{"{}"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Home Assistant: 404 Not Found " + std::string(200, 'x'));
  ASSERT_EQ(control("/service?status=200"), 200);

  // A refused token reads differently on the two paths: haCall gives advice on making a new one,
  // while the service call below reports the status line and the answer's text, hence the two
  // "401" in it.
  auto call = haCall(Ctx(), cfg.URL, "wrong", "GET", "/api/config", nullptr, nullptr);
  ASSERT_FALSE(call);
  EXPECT_EQ(call.error().message(),
            "Home Assistant refused the token (make a new long-lived access token in your Home Assistant profile)");
  HACfg wrong = cfg;
  wrong.Token = "wrong";
  auto svc = haCallService(Ctx(), wrong, "light", "turn_on", json::Raw{"{}"});
  ASSERT_FALSE(svc);
  EXPECT_EQ(svc.error().message(), "Home Assistant: 401 Unauthorized 401: Unauthorized");
  // Nothing is expected to listen on port 1, so the connection itself fails.
  auto down = haCall(Ctx(), "http://127.0.0.1:1", "t", "GET", "/api/config", nullptr, nullptr);
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message().rfind("can't reach Home Assistant: ", 0), 0u) << down.error().message();
  // The service path returns a transport failure as it is, and needs the link switched on.
  auto svcDown = haCallService(Ctx(), HACfg{.Enabled = true, .URL = "http://127.0.0.1:1", .Token = "t"}, "light",
                               "turn_on", json::Raw{"{}"});
  ASSERT_FALSE(svcDown);
  EXPECT_EQ(svcDown.error().message().find("can't reach"), std::string::npos) << svcDown.error().message();
  auto off = haCallService(Ctx(), HACfg{.Enabled = false, .URL = cfg.URL, .Token = cfg.Token}, "light", "turn_on",
                           json::Raw{"{}"});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "Home Assistant isn't connected (Settings › Smart home)");
  // A request that cannot be built, and an answer past 32 MiB, are no transport failures.
  for (const auto& [base, method, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ht tp://127.0.0.1", "GET", "ht tp://127.0.0.1/api/config: invalid link"},
           {"ftp://127.0.0.1", "GET", "ftp://127.0.0.1/api/config: invalid link"},
           {cfg.URL, "GE T", "invalid method"},
       }) {
    auto bad = haCall(Ctx(), base, cfg.Token, method, "/api/config", nullptr, nullptr);
    ASSERT_FALSE(bad) << base;
    EXPECT_EQ(bad.error().message(), want);
  }
  // 32 << 20 is 33,554,432 bytes, and one more byte of padding is enough to go over the limit.
  ASSERT_EQ(control("/service?status=200&pad=" + std::to_string((32 << 20) + 1), "[1]"), 200);
  json::Raw big;
  auto oversize = haCall(Ctx(), cfg.URL, cfg.Token, "POST", "/api/services/a/b", nullptr, &big);
  ASSERT_FALSE(oversize);
  EXPECT_EQ(oversize.error().message().find("can't reach"), std::string::npos) << oversize.error().message();
  // An answer that is too long must leave the output untouched and not hold a part of it. The
  // padded answer after it, with 1000 bytes, shows that padding as such does no harm.
  EXPECT_TRUE(big.text.empty());
  ASSERT_EQ(control("/service?status=200&pad=1000", "[1]"), 200);
  ASSERT_TRUE(haCall(Ctx(), cfg.URL, cfg.Token, "POST", "/api/services/a/b", nullptr, &big));
  EXPECT_EQ(Json::parse(big.text)[0].integer(), 1);
  ASSERT_EQ(control("/service?status=200"), 200);
  json::Raw got;
  // Takes address and token from the manager's settings, so the caller passes just the method and
  // path.
  ASSERT_TRUE(dm->haREST(Ctx(), "POST", "/api/tts_get_url", nullptr, &got));
  EXPECT_EQ(Json::parse(got.text)["path"].str(), "/api/tts_proxy/speech.wav");

  // Each command on an entity reaches the service of its domain; risky ones ask who is asking.
  const std::string dir = makeTempDir("ha-cmd");
  auto db = OpenDB(dir);
  ASSERT_TRUE(db);
  ASSERT_EQ(control("/clear"), 200);
  struct Case {
    // A row fills either path, for a command that is sent, or err, for one that is refused.
    std::string entity, command, origin, path, err;
  };
  // Words are mapped by domain: a lock without a known state toggles to unlock, "off" stops a
  // media player, and a button or scene has no off, so the same word presses or starts it. Who
  // asks matters for locks and covers: the owner may open them, a rule or a conversation is
  // refused. "switch." still has a domain and is sent; ".x" has none and is refused.
  for (const Case& c : std::vector<Case>{
           {"light.a", "toggle", "rule", "/api/services/light/toggle"},
           {"lock.front", "unlock", "rule", "",
            "rules may not lock, unlock, open or disarm things until you allow it in Settings › Smart home"},
           {"lock.front", "toggle", "owner", "/api/services/lock/unlock"},
           {"cover.g", "open", "owner", "/api/services/cover/open_cover"},
           {"cover.g", "on", "conversation", "", "a conversation can never lock, unlock, open or disarm anything"},
           {"media_player.k", "off", "rule", "/api/services/media_player/media_stop"},
           {"valve.v", "open", "owner", "/api/services/valve/turn_on"},
           {"button.b", "off", "rule", "/api/services/button/press"},
           {"scene.s", "off", "rule", "/api/services/scene/turn_on"},
           {"alarm_control_panel.h", "lock", "owner", "/api/services/alarm_control_panel/alarm_arm_away"},
           {"switch.", "off", "rule", "/api/services/switch/turn_off"},
           {".x", "on", "owner", "", "pick a Home Assistant entity"},
       }) {
    // Cleared for every row, so that exactly one recorded request can be expected.
    ASSERT_EQ(control("/clear"), 200);
    auto r = haEntityCommand(**db, dm.get(), c.entity, c.command, c.origin);
    auto seen = requests();
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.entity;
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_TRUE(seen.empty()) << c.entity;
      continue;
    }
    ASSERT_TRUE(r) << c.entity << ": " << r.error().message();
    ASSERT_EQ(seen.size(), 1u) << c.entity;
    EXPECT_EQ(seen[0]["path"].str(), c.path);
    EXPECT_EQ(Json::parse(seen[0]["body"].str())["entity_id"].str(), c.entity);
  }
}

// A device of Home Assistant is switched through its domain's service; Home Assistant's own report of
// the change is what records a state.
TEST_F(HA, DevicesSwitchThroughTheirDomainsService) {
  bind("porch", "light", "light.porch");
  bind("door", "lock", "lock.front");
  // The device is a switch but its entity is a climate one, so the command goes to the general
  // "homeassistant" domain.
  bind("fan", "switch", "climate.hall");
  struct Case {
    std::string id, command, path;
  };
  // The session is not started, so no state is known: toggle turns the light on and unlocks the
  // lock. The light's toggle after "on" still gives turn_on, because a command records no state.
  for (const Case& c : std::vector<Case>{{"porch", "on", "/api/services/light/turn_on"},
                                         {"porch", "toggle", "/api/services/light/turn_on"},
                                         {"door", "toggle", "/api/services/lock/unlock"},
                                         {"door", "lock", "/api/services/lock/lock"},
                                         {"fan", "off", "/api/services/homeassistant/turn_off"}}) {
    ASSERT_EQ(control("/clear"), 200);
    auto st = dm->Command(c.id, c.command);
    ASSERT_TRUE(st) << c.id << " " << c.command << ": " << st.error().message();
    auto seen = requests();
    ASSERT_EQ(seen.size(), 1u) << c.id << " " << c.command;
    EXPECT_EQ(seen[0]["path"].str(), c.path) << c.id << " " << c.command;
    EXPECT_EQ(Json::parse(seen[0]["body"].str())["entity_id"].str(), dm->Get(c.id)->HA->EntityID);
    // The command was accepted, yet the state stays empty until a report arrives, which cannot
    // happen here without a session.
    EXPECT_EQ(stateOf(c.id), "") << c.id;
  }
  // A failure at Home Assistant must come back to the caller of Command, with the status at the
  // start of the message.
  ASSERT_EQ(control("/service?status=500"), 200);
  auto refused = dm->Command("porch", "off");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message().rfind("Home Assistant: 500", 0), 0u) << refused.error().message();
}

}  // namespace
}  // namespace wv
