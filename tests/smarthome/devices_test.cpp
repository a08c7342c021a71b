// The device registry over the real HTTP front (router, guard, sessions, live stream): saving and
// deleting devices, recording states (inversion, unchanged reports, camera events, a state after a
// delete), camera doorbells with their return to idle on a driven wait, and the forms that
// administrators and viewers get of the list, the snapshot and the live message.
#include "smarthome/devices.h"

#include <chrono>
#include <algorithm>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "base/httpclient.h"
#include "base/sync.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/router.h"
#include "core/sessions.h"
#include "core/users.h"
#include "events/automations.h"
#include "events/events.h"
#include "fake_time.h"
#include "json_value.h"
#include "mqtt_broker.h"
#include "smarthome/mqtt.h"
#include "net/api.h"
#include "net/http.h"
#include "settings_edit.h"
#include "sse_client.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// Keeps the happenings of type "device" that reach the rules.
class DeviceRules : public AutomationEngine {
 public:
  // Reload and Rules are inert: this engine has no rules of its own, so a device change has no
  // effect here beyond the entry that Fire keeps.
  void Reload() override {}
  std::vector<Automation> Rules() override { return {}; }
  void Fire(TriggerCtx t) override {
    // Other trigger types leave before the lock. Device is read through a pointer below, and this
    // check is what limits that read to happenings about a device.
    if (t.Type != "device") return;
    std::lock_guard lock(mu);
    fired.push_back(t.Device->ID + " " + t.State);
  }
  // Swaps the list for an empty one under the lock, so a check sees just what fired since the
  // previous take. Tests rely on this: a second take with nothing in between gives an empty list.
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    return std::exchange(fired, {});
  }
  // Changes reach Fire from reporter threads and from the doorbell waits while the test thread
  // calls take, so both sides lock.
  std::mutex mu;
  std::vector<std::string> fired;
};

TEST(DeviceWords, LabelTopicsAndMessageReading) {
  // A label becomes one level of a topic, so the empty text, a slash, the wildcards and control
  // characters are refused, as are the words "motion", "snapshot" and "trigger". The NUL row gives
  // its length, 8 letters plus the NUL, because without the 9 the text would end at "snapshot" and
  // test the reserved word again.
  for (auto [label, ok] : std::vector<std::pair<std::string, bool>>{{"person", true},
                                                                    {"hall door", true},
                                                                    {"", false},
                                                                    {"motion", false},
                                                                    {"snapshot", false},
                                                                    {"trigger", false},
                                                                    {"a/b", false},
                                                                    {"a+", false},
                                                                    {"#", false},
                                                                    {std::string("snapshot\0", 9), false},
                                                                    {"tab\tlabel", false}})
    EXPECT_EQ(labelTopicOK(label), ok) << label;
  // A "+" or "#" must fill its whole level, and "#" must also be the last level: "home/#" passes,
  // "#/x" and "a#" do not.
  for (auto [filter, ok] : std::vector<std::pair<std::string, bool>>{
           {"home/+/state", true}, {"home/#", true}, {"#", true}, {"#/x", false}, {"a#", false}, {"a+/b", false},
           {std::string("a\0b", 3), false}})
    EXPECT_EQ(validFilter(filter), ok) << filter;

  // The two devices differ in ValuePath: door takes the state from well-known keys or the whole
  // payload, while path looks under "a.b" in a JSON object.
  Device door{.ID = "d", .Kind = "contact", .Source = "mqtt", .MQTT = DevMQTT{.StateTopic = "t"}};
  Device path = door;
  path.MQTT->ValuePath = "a.b";
  struct Case {
    const Device* dev;
    std::string payload;
    // No value means that the message says nothing about the state, as when "a.b" is missing. That
    // differs from an empty text, which is the state an empty payload reports.
    std::optional<std::string> state;
    std::optional<std::string> attributes;
  };
  // Attributes keep the object's text without its spaces, while the state is a reading of one
  // value: 1e3 gives the state "1000" but stays 1e3 in the attributes. With a key given twice the
  // last one counts, so "A" then "B" gives "b". A payload that is no JSON object, such as OPEN or
  // [1], is itself the state in lower case and brings no attributes. A contact of "no" reads as
  // "open".
  for (const Case& c : std::vector<Case>{
           {&path, R"({"a": 5})", std::nullopt, R"({"a":5})"},
           {&path, R"({"a": {"c": 1}})", std::nullopt, R"({"a":{"c":1}})"},
           {&path, R"({"a": {"b": false}})", "false", R"({"a":{"b":false}})"},
           {&path, R"({"a": {"b": 1e3}})", "1000", R"({"a":{"b":1e3}})"},
           {&path, R"({"a": {"b": null}})", "null", R"({"a":{"b":null}})"},
           {&path, "OPEN", "open", std::nullopt},
           {&door, R"({"contact": "no"})", "open", R"({"contact":"no"})"},
           {&door, R"({"state": "A", "state": "B"})", "b", R"({"state":"A","state":"B"})"},
           {&door, "[1]", "[1]", std::nullopt},
           {&door, "", "", std::nullopt},
       }) {
    DeviceReport r = readDeviceMessage(*c.dev, c.payload);
    EXPECT_EQ(r.state, c.state) << c.payload;
    // Attributes are compared as text and not as parsed values, so a lost duplicate key or a
    // rewritten number would fail here.
    EXPECT_EQ(r.attributes ? std::optional<std::string>(r.attributes->text) : std::nullopt, c.attributes) << c.payload;
  }
}

class Devices : public AppFixture {
 protected:
  // The fake clock goes in before the base SetUp makes the app, so that times recorded from the
  // start on come from it. The rules are swapped before the front starts, so no request can meet
  // the app's own engine.
  void SetUp() override {
    timeSource = &clock;
    AppFixture::SetUp();
    for (const char* id : {"front", "back", "side"}) {
      Camera c;
      c.ID = id;
      c.Name = id;
      c.Enabled = true;
      c.MainURL = std::string("rtsp://127.0.0.1:8554/") + id;
      ASSERT_TRUE(app->SaveCamera(c));
    }
    addUser("ann", "admin", {});
    addUser("vic", "viewer", {});
    auto rules = std::make_unique<DeviceRules>();
    // The app takes ownership in the next line, so the plain pointer has to be fetched first. Use
    // it only before restart(), which opens the app again without putting this engine back.
    fired = rules.get();
    app->automation = std::move(rules);
    serve();
    admin = signIn("ann");
    viewer = signIn("vic");
  }
  // The front goes down first so that no request can start new work, then the background tasks
  // end, and only then does the base take the app apart.
  void TearDown() override {
    halt();
    app->tasks().stop();
    AppFixture::TearDown();
  }
  // Builds the router from the current app and starts a front on port 0, which lets the system
  // pick a free port; call() and openStream() ask the server for the number. start() has finished
  // before serve() runs on its own thread, so the port is known when this helper returns.
  void serve() {
    router = std::make_unique<Router>(app->host());
    app->routes(*router);
    server = std::make_unique<HttpServer>("127.0.0.1:0", securityHeaders(router->handler()));
    auto st = server->start();
    ASSERT_TRUE(st) << st.error().message();
    serving = std::async(std::launch::async, [this] { return server->serve(); });
  }
  // Takes the front down in the reverse order of its making. The stream clients close first, then
  // the server is told to stop with no grace time, and the serving thread must have ended before
  // the server it runs in is destroyed. The router goes last because the server's handler was
  // built from it. The checks let this run when no server is up.
  void halt() {
    streams.clear();
    if (server) server->shutdown(0s);
    if (serving.valid()) serving.wait();
    server.reset();
    router.reset();
  }
  // Stops the front and opens the App again on the same folders, as a restart would.
  void restart() {
    // The old front holds a router made from the old app's host, so it must be gone before open()
    // replaces the app.
    halt();
    app->tasks().stop();
    open();
    serve();
  }

  // Writes the user's document straight to the store, past the user API. The ID is the name plus
  // seven zeros, "ann0000000" for ann, and signIn builds the same text to find the user again.
  void addUser(const std::string& name, const std::string& role, std::vector<std::string> cams) {
    User u;
    u.ID = name + "0000000";
    u.Username = name;
    u.Role = role;
    u.Cameras = std::move(cams);
    ASSERT_TRUE(app->db().PutDoc("user", u.ID, UserDoc{u}));
  }
  // Creates the session directly and returns its raw token for use as a bearer token, so no
  // password or login request is involved. A failed session fails the test and gives an empty
  // token.
  std::string signIn(const std::string& name) {
    auto u = userByID(app->host(), name + "0000000");
    EXPECT_TRUE(u);
    auto raw = NewSessionPerm(app->host(), *u, "web", name, 0, "");
    EXPECT_TRUE(raw);
    return raw.value_or("");
  }

  struct Got {
    int status = 0;
    std::string body;
    Json json() const { return Json::parse(body); }
  };
  // Sends one request to the front and waits for the answer. A transport failure fails the test
  // and returns status 0, which no expected status equals. An empty token still sends the header
  // with nothing after "Bearer", which is how the tests call the webhook links.
  Got call(const std::string& method, const std::string& target, const std::string& token,
           const std::string& body = "") {
    HttpClient c;
    HttpRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(server->port()) + target;
    req.headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) {
      req.headers.emplace_back("Content-Type", "application/json");
      req.body = body;
    }
    auto res = c.Do(Ctx(), req);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    if (!res) return {};
    return {res->status, res->body};
  }
  // Reads the greeting here, so the next frame a test sees is a real message. The reference stays
  // good when more streams are opened, because the list holds pointers; halt() ends it.
  StreamClient& openStream(const std::string& token) {
    streams.push_back(std::make_unique<StreamClient>(server->port(), "/api/stream", token));
    EXPECT_EQ(streams.back()->frame(), std::string(": hello\n\n"));
    return *streams.back();
  }
  // The next "device" message of a stream, skipping others; null when none comes.
  static Json nextDevice(StreamClient& s) {
    // The limit of 20 frames keeps a stream busy with other messages from holding the test
    // forever.
    for (int i = 0; i < 20; ++i) {
      auto f = s.frame();
      if (!f) return Json();
      const std::string head = "event: device\ndata: ";
      if (f->starts_with(head)) return Json::parse(f->substr(head.size()));
    }
    return Json();
  }
  // Sends a marker to every stream, so a test can tell that nothing came before it.
  void mark() { app->hub->send("mode", json::Raw{R"({"mode":"mark"})"}); }
  // Whether the marker came with no "device" message before it.
  static bool noDeviceBeforeMark(StreamClient& s) {
    // Counts on mark() being called after the action under test. A stream that gives no frame at
    // all returns false too, so a dead connection cannot pass for a quiet one.
    for (int i = 0; i < 20; ++i) {
      auto f = s.frame();
      if (!f || f->starts_with("event: device\n")) return false;
      if (*f == "event: mode\ndata: {\"mode\":\"mark\"}\n\n") return true;
    }
    return false;
  }

  // Reads the document from the database and not through the registry, so a test can tell what is
  // stored from what is held in memory. No row gives a null Json; a failed query also fails the
  // test.
  Json stored(const std::string& id) {
    auto data = app->db().queryOne<std::string>("SELECT data FROM docs WHERE kind='device' AND id=?", id);
    EXPECT_TRUE(data);
    return data && *data ? Json::parse(**data) : Json();
  }
  std::vector<std::string> activity() {
    std::vector<std::string> out;
    // Ordering by id gives the messages in the order they were written.
    auto rows = app->db().query<std::string>("SELECT msg FROM activity WHERE area='device' ORDER BY id");
    EXPECT_TRUE(rows);
    if (rows)
      for (auto& msg : *rows) out.push_back(msg);
    return out;
  }
  // The open events as "camera kind label source device state".
  std::vector<std::string> openEvents() {
    std::vector<std::string> out;
    for (const Event& e : app->events->Active()) {
      auto dataText = [&](const char* key) {
        // A key missing from the event's data shows as "-", which keeps the six columns in place.
        auto it = e.Data.find(key);
        return it == e.Data.end() ? std::string("-") : Json::parse(it->second.text).str();
      };
      out.push_back(e.Camera + " " + e.Kind + " " + e.Label + " " + e.Source + " " + dataText("device") + " " +
                    dataText("state"));
    }
    // Sorted so that the comparisons do not depend on the order in which the events were opened.
    std::sort(out.begin(), out.end());
    return out;
  }
  // The ASSERT macros return without a value, so helpers that use them must be void. A failure
  // leaves this helper and not the calling test.
  void put(Device d) { ASSERT_TRUE(app->devices->Save(std::move(d))); }

  // Milliseconds of wall time that stand still until a test advances them, so recorded times can
  // be compared exactly.
  FakeTime clock{1'797'000'000'000};
  DeviceRules* fired = nullptr;
  std::string admin, viewer;
  std::unique_ptr<Router> router;
  std::unique_ptr<HttpServer> server;
  std::future<Status> serving;
  std::vector<std::unique_ptr<StreamClient>> streams;
};

// Follows one webhook device through its life: creation with a generated token, a report, an edit,
// a restart, a delete and a second restart.
TEST_F(Devices, SaveKeepsTokenAndStateAndDeleteLasts) {
  Got made = call("POST", "/api/devices", admin, R"({"name":"Garage Door!","kind":"contact","source":"webhook",
                                                    "webhook":{"token":""}})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.json()["id"].str();
  EXPECT_TRUE(id.starts_with("garage_door_")) << id;
  // The prefix has 12 characters and four more follow, so this ID is 16 long.
  EXPECT_EQ(id.size(), std::string("garage_door_").size() + 4);
  const std::string token = made.json()["webhook"]["token"].str();
  // The form sent an empty token, and the server filled in 32 lower-case hex digits and stored the
  // same value it answered with.
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
  EXPECT_EQ(stored(id)["webhook"]["token"].str(), token);

  // Reported through its link, then edited: the edit keeps the token it sent and the live state.
  ASSERT_EQ(call("GET", "/api/hooks/" + token + "?state=Open", "").status, 200);
  // The link was sent "Open" and the state is "open": the hook path lowers the letters. SetState
  // called directly keeps them, as the test of unchanged reports shows.
  ASSERT_EQ(app->devices->Get(id)->State, "open");
  // Moves the time on, so an edit that renewed lastChange would show 1'797'000'001'000 instead of
  // the report's own time.
  clock.advance(1000);
  Got edited = call("PUT", "/api/devices/" + id, admin,
                    R"({"name":"Garage","kind":"contact","source":"webhook","webhook":{"token":")" + token +
                        R"("},"state":"closed","lastChange":1})");
  ASSERT_EQ(edited.status, 200) << edited.body;
  EXPECT_EQ(edited.json()["webhook"]["token"].str(), token);
  // The form claimed "closed" and a lastChange of 1. Both belong to the registry and are ignored
  // in an edit.
  EXPECT_EQ(edited.json()["state"].str(), "open");
  EXPECT_EQ(edited.json()["lastChange"].integer(), 1'797'000'000'000);

  EXPECT_EQ(call("POST", "/api/devices", admin, R"({"kind":"contact"})").json()["error"].str(),
            "give the device a name");
  EXPECT_EQ(call("POST", "/api/devices", viewer, R"({"name":"x"})").status, 403);

  // A restart loads what was stored; a delete lasts past the next one.
  restart();
  admin = signIn("ann");
  auto after = app->devices->Get(id);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Name, "Garage");
  EXPECT_EQ(after->State, "open");
  EXPECT_EQ(after->Webhook->Token, token);
  EXPECT_EQ(call("DELETE", "/api/devices/" + id, admin).body, "{\"ok\":true}\n");
  EXPECT_EQ(call("GET", "/api/devices", admin).json().size(), 0u);
  EXPECT_EQ(call("GET", "/api/hooks/" + token, "").status, 404);
  // The list and the link above show that the device left the running app; loading again shows
  // that its stored document went too.
  restart();
  EXPECT_FALSE(app->devices->Get(id));
}

// A save holds the device's write turn across its store: a delete racing it comes after it and lasts,
// and the state the save stores is the device's own at that moment, never the form's older copy.
TEST_F(Devices, ASaveRacingADeleteNeverBringsTheDeviceBack) {
  put({.ID = "gate", .Name = "Gate", .Kind = "contact", .Source = "webhook"});
  // Copied before the state report, so the form still holds the empty state that the save below
  // must not write back.
  Device form = *app->devices->Get("gate");
  app->devices->SetState("gate", "open", std::nullopt);
  ASSERT_TRUE(app->devices->Save(form));
  EXPECT_EQ(app->devices->Get("gate")->State, "open");
  EXPECT_EQ(stored("gate")["state"].str(), "open");
  // Two outcomes are right. If the save runs first, the delete removes both copies; if the delete
  // runs first, the save makes the device anew in both. The rule is therefore agreement and not
  // absence.
  for (int i = 0; i < 50; ++i) {
    std::jthread saver([&] { (void)app->devices->Save(form); });
    app->devices->Delete("gate");
    saver.join();
    // Whichever came first, memory and the stored document agree.
    const bool inMemory = app->devices->Get("gate").has_value();
    EXPECT_EQ(inMemory, !stored("gate").isNull()) << i;
    // Removes the device that a late save made, so the next round starts with none.
    if (inMemory) app->devices->Delete("gate");
  }
}

TEST_F(Devices, SetStateTable) {
  put({.ID = "inv", .Name = "Inverted", .Kind = "contact", .Source = "mqtt", .Invert = true});
  put({.ID = "plain", .Name = "Plain", .Kind = "motion", .Source = "mqtt"});
  struct Case {
    const char* dev;
    const char* report;
    const char* recorded;
  };
  // Inversion swaps on with off and open with closed whatever the letter case, and gives the
  // opposite in lower case. A word without an opposite, such as "Detected", passes as it is, and a
  // device without Invert keeps its letters. Neighbouring rows of one device record different
  // states, because a repeated state would store nothing and prove nothing.
  for (const Case& c : std::vector<Case>{{"inv", "ON", "off"},
                                        {"inv", "Off", "on"},
                                        {"inv", "OPEN", "closed"},
                                        {"inv", "closed", "open"},
                                        {"inv", "Detected", "Detected"},
                                        {"plain", "ON", "ON"},
                                        {"plain", "on", "on"}}) {
    app->devices->SetState(c.dev, c.report, std::nullopt);
    EXPECT_EQ(app->devices->Get(c.dev)->State, c.recorded) << c.dev << " " << c.report;
    EXPECT_EQ(stored(c.dev)["state"].str(), c.recorded) << c.dev << " " << c.report;
  }
}

TEST_F(Devices, AnUnchangedReportChangesOnlyTheAttributesInMemory) {
  put({.ID = "door", .Name = "Door", .Kind = "contact", .Source = "mqtt", .Cameras = {"front"}});
  StreamClient& live = openStream(admin);
  // The first report is a real change, so it must show up once in each place: the live stream, the
  // rules, the activity list, the camera's events and the stored document.
  app->devices->SetState("door", "open", json::Raw{R"({"battery":90})"});
  Json msg = nextDevice(live);
  EXPECT_EQ(msg["state"], "open");
  EXPECT_EQ(msg["attributes"]["battery"], 90);
  EXPECT_EQ(msg["lastChange"].integer(), clock.wallMs());
  EXPECT_EQ(fired->take(), std::vector<std::string>{"door open"});
  EXPECT_EQ(activity(), std::vector<std::string>{"Door: open"});
  ASSERT_EQ(openEvents().size(), 1u);
  // The text of the whole document serves as the baseline: after the second report the store must
  // still hold battery 90 although memory says 80.
  const std::string doc = stored("door").dump();
  EXPECT_EQ(call("GET", "/api/devices", admin).json()[0]["attributes"]["battery"], 90);

  // A minute passes so that a LastChange wrongly renewed by the repeated state would show.
  clock.advance(60'000);
  app->devices->SetState("door", "open", json::Raw{R"({"battery":80})"});
  // Silence cannot be waited for, so a marker is sent after the report: if it arrives with no
  // device message before it, none was sent.
  mark();
  EXPECT_TRUE(noDeviceBeforeMark(live)) << "an unchanged state was sent";
  EXPECT_EQ(app->devices->Get("door")->Attributes.text, R"({"battery":80})");
  EXPECT_EQ(app->devices->Get("door")->LastChange, clock.wallMs() - 60'000);
  // The next list shows them.
  EXPECT_EQ(call("GET", "/api/devices", admin).json()[0]["attributes"]["battery"], 80);
  EXPECT_EQ(stored("door").dump(), doc);
  EXPECT_TRUE(fired->take().empty());
  EXPECT_EQ(activity().size(), 1u);
  EXPECT_EQ(openEvents().size(), 1u);
  // No attributes leave them as they were.
  app->devices->SetState("door", "open", std::nullopt);
  EXPECT_EQ(app->devices->Get("door")->Attributes.text, R"({"battery":80})");

  // Letter case is a change.
  app->devices->SetState("door", "Open", std::nullopt);
  EXPECT_EQ(nextDevice(live)["state"], "Open");
  // The earlier 80 had stayed in memory. A real change stores the whole device, which is when that
  // value reaches the document.
  EXPECT_EQ(stored("door")["attributes"]["battery"], 80);
}

TEST_F(Devices, CameraEventsOnlyForOnWordsOfLinkedSensors) {
  // An event needs both a sensor kind and a linked camera. The lamp and the plug have a camera but
  // the wrong kind, and the pir has the right kind but no camera.
  put({.ID = "door", .Name = "Hall Door", .Kind = "contact", .Source = "mqtt", .Cameras = {"front", "back"}});
  put({.ID = "lamp", .Name = "Lamp", .Kind = "light", .Source = "mqtt", .Cameras = {"side"}});
  put({.ID = "plug", .Name = "Plug", .Kind = "switch", .Source = "mqtt", .Cameras = {"side"}});
  put({.ID = "pir", .Name = "Pir", .Kind = "motion", .Source = "mqtt"});

  // Off words from a linked sensor open nothing, even though each of them is a change of state.
  for (const char* off : {"closed", "clear", "idle", "off"}) app->devices->SetState("door", off, std::nullopt);
  for (const char* on : {"on", "ON", "1", "triggered"}) {
    app->devices->SetState("lamp", on, std::nullopt);
    app->devices->SetState("plug", on, std::nullopt);
    app->devices->SetState("pir", on, std::nullopt);
  }
  EXPECT_TRUE(openEvents().empty());
  EXPECT_FALSE(fired->take().empty());  // their changes still reach the rules

  // One event is opened for each linked camera. Its label is the device's name in lower case,
  // "hall door", while the state in its data keeps the reported letters.
  app->devices->SetState("door", "Open", std::nullopt);
  EXPECT_EQ(openEvents(), (std::vector<std::string>{"back device hall door device door Open",
                                                    "front device hall door device door Open"}));
  for (const Event& e : app->events->Active()) EXPECT_EQ(e.Score, 1.0);
  app->devices->SetState("door", "closed", std::nullopt);
  // The closing report neither opens further events nor ends the two at once.
  EXPECT_EQ(openEvents().size(), 2u);
}

TEST_F(Devices, AStateAfterDeleteWritesNothingBack) {
  put({.ID = "door", .Name = "Door", .Kind = "contact", .Source = "mqtt"});
  app->devices->Delete("door");
  // A report for an unknown device must stop before any effect, so memory, store, rules and
  // activity are each checked.
  app->devices->SetState("door", "open", std::nullopt);
  EXPECT_FALSE(app->devices->Get("door"));
  EXPECT_TRUE(stored("door").isNull());
  EXPECT_TRUE(fired->take().empty());
  EXPECT_TRUE(activity().empty());

  // Changes racing a delete: whatever order they take, the document stays deleted.
  for (int round = 0; round < 20; ++round) {
    put({.ID = "door", .Name = "Door", .Kind = "contact", .Source = "mqtt"});
    std::jthread reporter([&] {
      // The state alternates from closed to open, so a report that finds the device is nearly sure
      // to be a change and try to store it, which gives the delete something to race.
      for (int i = 0; i < 50; ++i) app->devices->SetState("door", i % 2 ? "open" : "closed", std::nullopt);
    });
    app->devices->Delete("door");
    // The check must wait for the last report, as a late one could still write the document after
    // an early look.
    reporter.join();
    ASSERT_TRUE(stored("door").isNull()) << "round " << round;
  }
  restart();
  EXPECT_FALSE(app->devices->Get("door"));
}

TEST_F(Devices, CameraDoorbellsGoBackToIdleOnTheirOwnWait) {
  // Each wait is held until the test lets it go, as a driven clock would.
  std::mutex mu;
  // Entry i here and entry i of releases belong to the same wait, since both are added under one
  // lock.
  std::vector<Duration> waits;
  std::vector<std::shared_ptr<WakeSignal>> releases;
  app->devices->setResetWait([&](const Ctx& ctx, Duration d) {
    auto mine = std::make_shared<WakeSignal>();
    {
      std::lock_guard lock(mu);
      waits.push_back(d);
      releases.push_back(mine);
    }
    // Waits after the lock is let go; holding it would block release() and the other doorbell's
    // entry for good. The shared pointer keeps the signal alive on both sides.
    return mine->wait(ctx);
  });
  auto waiting = [&] {
    std::lock_guard lock(mu);
    return waits.size();
  };
  auto release = [&](std::size_t i) {
    std::lock_guard lock(mu);
    releases.at(i)->notify();
  };
  auto states = [&] {
    return app->devices->Get("bell1")->State + " " + app->devices->Get("bell2")->State;
  };
  // A press must match the camera and the feature together: the siren shares the camera but not
  // the feature, and the last bell shares the feature but not the camera.
  put({.ID = "bell1", .Name = "Bell one", .Kind = "doorbell", .Source = "camera",
       .Camera = DevCameraFt{"front", "doorbell"}});
  put({.ID = "bell2", .Name = "Bell two", .Kind = "doorbell", .Source = "camera",
       .Camera = DevCameraFt{"front", "doorbell"}});
  put({.ID = "siren", .Name = "Siren", .Kind = "siren", .Source = "camera", .Camera = DevCameraFt{"front", "siren"}});
  put({.ID = "other", .Name = "Other", .Kind = "doorbell", .Source = "camera",
       .Camera = DevCameraFt{"back", "doorbell"}});

  app->devices->CameraButton("front", "doorbell");
  EXPECT_EQ(states(), "pressed pressed");
  EXPECT_EQ(app->devices->Get("siren")->State, "");
  EXPECT_EQ(app->devices->Get("other")->State, "");
  // The waits start on background tasks, so their entries may come after CameraButton has
  // returned.
  ASSERT_TRUE(eventually([&] { return waiting() == 2; }));
  EXPECT_EQ(waits[0], 5s);
  EXPECT_EQ(waits[1], 5s);
  EXPECT_EQ(fired->take(), (std::vector<std::string>{"bell1 pressed", "bell2 pressed"}));

  // A second press inside the 5 s changes nothing; the first press's waits still set "idle".
  app->devices->CameraButton("front", "doorbell");
  // The second press starts two more waits, making four, though the state stays "pressed" and the
  // rules hear nothing.
  ASSERT_TRUE(eventually([&] { return waiting() == 4; }));
  EXPECT_TRUE(fired->take().empty());
  release(0);
  // Which bell's wait was entered first is not fixed, so either may turn idle.
  ASSERT_TRUE(eventually([&] { return states() == "idle pressed" || states() == "pressed idle"; })) << states();
  release(1);
  ASSERT_TRUE(eventually([&] { return states() == "idle idle"; })) << states();
  // The rules hear of a change after the registry holds it.
  std::vector<std::string> idle;
  ASSERT_TRUE(eventually([&] {
    // A poll may catch just one of the two changes, and take() empties the list, so the results
    // are collected across polls.
    for (std::string& f : fired->take()) idle.push_back(std::move(f));
    return idle.size() >= 2;
  }));
  std::sort(idle.begin(), idle.end());
  EXPECT_EQ(idle, (std::vector<std::string>{"bell1 idle", "bell2 idle"}));

  // The shutdown ends the waits still held, and nothing changes then.
  EXPECT_TRUE(app->tasks().stop(10s));
  EXPECT_EQ(states(), "idle idle");
  EXPECT_TRUE(fired->take().empty());
}

TEST_F(Devices, ViewersNeverSeeWebhookOrLinks) {
  // Saved with an empty token; the check for 32 characters below shows that a direct save
  // generates one as well.
  put({.ID = "hook", .Name = "Hook", .Kind = "button", .Source = "webhook", .Webhook = DevWebhook{}});
  put({.ID = "relay", .Name = "Relay", .Kind = "switch", .Source = "http",
       .HTTP = DevHTTP{"http://u:p@10.0.0.5/on", "http://u:p@10.0.0.5/off", "", ""}});
  StreamClient& mine = openStream(admin);
  StreamClient& theirs = openStream(viewer);
  app->devices->SetState("relay", "on", std::nullopt);
  // One change goes out in two forms: the administrator's has the links with their login, the
  // viewer's lacks the whole http part but keeps name and state.
  Json full = nextDevice(mine), pub = nextDevice(theirs);
  EXPECT_EQ(full["http"]["onUrl"], "http://u:p@10.0.0.5/on");
  EXPECT_EQ(full["state"], "on");
  EXPECT_FALSE(pub.contains("http"));
  EXPECT_FALSE(pub.contains("webhook"));
  EXPECT_EQ(pub["state"], "on");
  EXPECT_EQ(pub["name"], "Relay");

  for (const char* path : {"/api/devices", "/api/state"}) {
    Json a = call("GET", path, admin).json(), v = call("GET", path, viewer).json();
    // The snapshot wraps the device list in an object, so it is unwrapped here and both paths
    // share the checks below.
    if (std::string(path) == "/api/state") a = a["devices"], v = v["devices"];
    ASSERT_EQ(a.size(), 2u) << path;
    ASSERT_EQ(v.size(), 2u) << path;
    EXPECT_EQ(a[0]["id"], "hook");
    EXPECT_EQ(a[0]["webhook"]["token"].str().size(), 32u) << path;
    EXPECT_TRUE(a[1].contains("http")) << path;
    for (const Json& d : v.items()) {
      EXPECT_FALSE(d.contains("webhook")) << path;
      EXPECT_FALSE(d.contains("http")) << path;
    }
  }
}

}  // namespace
}  // namespace wv

namespace wv {
namespace {

// The device loops against Debian's broker: a restart after a change of the MQTT settings leaves the
// old topics saying "offline" before the new client says "online", and the stop says it too.
class DeviceLoops : public AppFixture {
 protected:
  // The loops use the app, so they are cancelled and joined before the base destroys it. The test
  // may have joined the thread already, hence the check.
  void TearDown() override {
    run.cancel();
    if (loops.joinable()) loops.join();
    app->tasks().stop();
    AppFixture::TearDown();
  }
  // Saves the MQTT settings as an administrator's edit would. The prefix is pasted into the JSON
  // unescaped, so give it plain words.
  void prefix(const std::string& p) {
    ASSERT_TRUE(editSettings(*app, R"({"mqtt":{"enabled":true,"host":"127.0.0.1","port":)" +
                                       std::to_string(broker->port()) + R"(,"topicPrefix":")" + p + R"("}})"));
  }
  std::optional<Broker> broker;
  Ctx run = withCancel(Ctx());
  std::jthread loops;
};

TEST_F(DeviceLoops, RestartAndStopSayOffline) {
  broker.emplace(dir);
  broker->start();
  // Subscribes before the loops start, so that the messages are seen in the order they were sent.
  MqttClient watch(broker->port(), {"old/available", "new/available"});
  prefix("old");
  loops = std::jthread([this] { app->devices->Run(run); });
  auto payloads = [&] {
    std::vector<std::string> out;
    for (const MqttMsg& m : watch.all()) out.push_back(m.topic + " " + m.payload);
    return out;
  };
  // The first settings save may still reach the loops after they started and restart them once more:
  // what counts is that they end up online under the old prefix.
  ASSERT_TRUE(eventually([&] {
    auto p = payloads();
    return !p.empty() && p.back() == "old/available online";
  }, 20s)) << ::testing::PrintToString(payloads());
  EXPECT_TRUE(app->devices->LinkState().MQTTOK);
  // Later checks count from here, because the number of messages so far depends on how often the
  // loops restarted.
  const std::size_t base = payloads().size();

  prefix("new");  // the settings save restarts the loops
  ASSERT_TRUE(eventually([&] { return payloads().size() == base + 2; }, 30s)) << ::testing::PrintToString(payloads());
  const std::vector<std::string> all = payloads();
  const std::vector<std::string> moved(all.begin() + static_cast<std::ptrdiff_t>(base), all.end());
  // The old client's farewell must come first; in the other order there would be a moment with
  // both prefixes online.
  EXPECT_EQ(moved, (std::vector<std::string>{"old/available offline", "new/available online"}));

  run.cancel();
  loops.join();
  ASSERT_TRUE(eventually([&] { return payloads().size() == base + 3; }, 20s));
  EXPECT_EQ(payloads().back(), "new/available offline");
  EXPECT_FALSE(app->devices->LinkState().MQTTOK);
  // A client that subscribes now gets just what the broker kept, so this shows that "offline" was
  // published as a retained message on both topics.
  MqttClient late(broker->port(), {"old/available", "new/available"});
  for (const char* topic : {"old/available", "new/available"}) {
    auto kept = late.await(topic);
    ASSERT_TRUE(kept) << topic;
    EXPECT_EQ(kept->payload, "offline") << topic;
  }
}

}  // namespace
}  // namespace wv
