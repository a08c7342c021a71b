#include "app/state.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/wire_events.h"
#include "app_fixture.h"
#include "json_value.h"
#include "core/router.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"
#include "base/clock.h"
#include "base/outbound.h"
#include "core/quotas.h"
#include "core/sessions.h"
#include "core/users.h"
#include "events/devicealerts.h"
#include "events/events.h"
#include "smarthome/devices.h"

namespace wv {
namespace {

class FakeEvents : public EventManager {
 public:
  std::vector<Event> active;
  std::vector<Event> Active() override { return active; }
};

class StateDevices : public DeviceManager {
 public:
  std::vector<Device> devs;
  std::vector<Device> List() override { return devs; }
};

// Alert choices kept in memory.
class FakeAlerts : public alertStore {
 public:
  using alertStore::alertStore;
  std::map<std::string, DeviceAlerts, std::less<>> saved;
  std::optional<DeviceAlerts> get(std::string_view id) override {
    auto it = saved.find(id);
    if (it == saved.end()) return std::nullopt;
    return it->second;
  }
  Status save(std::string_view id, DeviceAlerts a) override {
    saved[std::string(id)] = std::move(a);
    return {};
  }
  void remove(std::string_view id) override {
    if (auto it = saved.find(id); it != saved.end()) saved.erase(it);
  }
};

class StateTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    admin.ID = "a00000000001";
    admin.Username = "ann";
    admin.Role = "admin";
    viewer.ID = "v00000000001";
    viewer.Username = "vic";
    viewer.Role = "viewer";
    viewer.Cameras = {"front"};
    session.tokenHash = std::string(64, 'a');
  }

  struct Got {
    int status;
    std::string body;
  };
  Got call(void (*h)(App&, Route&), const User& u, std::string method = "GET", std::string body = {},
           std::string id = {}, const Session* sess = nullptr) {
    Request req(method, "/x", {}, std::move(body));
    Response res;
    Route rt{req, res, "/x"};
    if (!id.empty()) rt.params.set("id", id);
    rt.user = &u;
    rt.session = sess ? sess : &session;
    rt.via = "bearer";
    h(*app, rt);
    return {res.status(), res.body()};
  }
  Json state(const User& u) { return Json::parse(call(hState, u).body); }

  Camera cam(std::string id, bool withSub) {
    Camera c;
    c.ID = id;
    c.Name = id;
    c.Enabled = true;
    c.Host = "10.0.0.7";
    c.Username = "admin";
    c.Password = "pw1234";
    c.MainURL = "rtsp://admin:pw1234@10.0.0.7:554/" + id;
    if (withSub) c.SubURL = "rtsp://admin:pw1234@10.0.0.7:554/" + id + "_sub";
    return c;
  }

  void addEvent(const std::string& camera, int64_t start, bool reviewed = false, const char* verdict = "") {
    ASSERT_TRUE(app->db().exec("INSERT INTO events(camera,kind,start,reviewed,verdict) VALUES(?,?,?,?,?)",
                               camera, "motion", start, reviewed, verdict));
  }

  User admin, viewer;
  Session session;
};

TEST_F(StateTest, SnapshotIsPerUserAndStable) {
  ASSERT_TRUE(app->SaveCamera(cam("front", true)));
  ASSERT_TRUE(app->SaveCamera(cam("garage", false)));
  int64_t now = nowMs();
  addEvent("front", now - 3600000);
  addEvent("garage", now - 3600000);
  addEvent("front", now - 60000, true);                     // reviewed
  addEvent("front", now - 60000, false, "auto-false");      // hidden automatically
  addEvent("front", now - 8LL * 24 * 3600000);              // older than a week
  auto events = std::make_unique<FakeEvents>();
  events->active = {Event{.ID = 9, .Camera = "front"}, Event{.ID = 4, .Camera = "garage"}};
  app->events = std::move(events);
  auto devices = std::make_unique<StateDevices>();
  Device d2{.ID = "d2", .Name = "Gate", .Source = "webhook"};
  d2.Webhook = DevWebhook{"0123456789abcdef0123456789abcdef"};
  d2.HTTP = DevHTTP{.OnURL = "http://u:p@10.0.0.9/on"};
  devices->devs = {d2, Device{.ID = "d1", .Name = "Lamp", .Source = "mqtt"}};
  app->devices = std::move(devices);

  const std::string first = call(hState, viewer).body;
  EXPECT_EQ(call(hState, viewer).body, first);  // nothing changed: the same bytes

  Json v = Json::parse(first);
  EXPECT_EQ(v.keys(), (std::vector<std::string>{"active", "addresses", "aiReady", "cameras", "channels", "clock",
                                            "devices", "engine", "eventVideo", "health", "layouts", "liveDefault",
                                            "localReady", "mode", "modes", "siteName", "timezone", "unseen",
                                            "user", "vapid", "version"}));
  // The house modes the server takes, in the order the browser offers them.
  EXPECT_EQ(v["modes"].strings(), (std::vector<std::string>{"home", "away", "night", "vacation", "disarmed"}));

  ASSERT_EQ(v["cameras"].size(), 1u);
  const auto& front = v["cameras"][0];
  EXPECT_EQ(front["id"], "front");
  EXPECT_EQ(front["hasSub"], true);
  EXPECT_TRUE(front["visits"].isNull());
  for (const char* secret : {"full", "mainUrl", "subUrl", "host", "username", "password"})
    EXPECT_FALSE(front.contains(secret)) << secret;
  EXPECT_EQ(first.find("pw1234"), std::string::npos);
  EXPECT_EQ(first.find("0123456789abcdef0123456789abcdef"), std::string::npos);
  ASSERT_EQ(v["active"].size(), 1u);
  EXPECT_EQ(v["active"][0]["id"], 9);
  EXPECT_EQ(v["unseen"], 1);
  ASSERT_EQ(v["devices"].size(), 2u);
  EXPECT_EQ(v["devices"][0]["id"], "d1");
  EXPECT_FALSE(v["devices"][1].contains("webhook"));
  EXPECT_FALSE(v["devices"][1].contains("http"));
  EXPECT_EQ(v["user"], Json::parse(R"({"id":"v00000000001","people":false,"role":"viewer","username":"vic"})"));

  Json a = state(admin);
  ASSERT_EQ(a["cameras"].size(), 2u);
  const auto& full = a["cameras"][0]["full"];
  EXPECT_EQ(full["mainUrl"], "rtsp://admin:xxxxx@10.0.0.7:554/front");
  EXPECT_FALSE(full.contains("password"));
  EXPECT_EQ(a["cameras"][1]["hasSub"], false);
  EXPECT_EQ(a["active"].size(), 2u);
  EXPECT_EQ(a["active"][0]["id"], 4);  // sorted, whatever order the manager gives
  EXPECT_EQ(a["unseen"], 2);
  EXPECT_EQ(a["devices"][1]["webhook"]["token"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(a["devices"][1]["http"]["onUrl"], "http://u:p@10.0.0.9/on");
}

// The parts read from the database are kept between changes: every change shows in the next snapshot,
// and an event drops out of the unseen count when it turns a week old, although nothing was written.
TEST_F(StateTest, KeptPartsFollowChanges) {
  ASSERT_TRUE(app->SaveCamera(cam("front", false)));
  EXPECT_EQ(state(admin)["unseen"], 0);
  EXPECT_EQ(state(admin)["layouts"].size(), 0u);

  constexpr int64_t kWeek = 7LL * 24 * 3600000;
  addEvent("front", nowMs() - kWeek + 2000);
  addEvent("front", nowMs() - 3600000);
  EXPECT_EQ(state(admin)["unseen"], 2);
  EXPECT_TRUE(eventually([&] { return state(admin)["unseen"] == 1; }, std::chrono::seconds(10)));
  ASSERT_TRUE(app->db().exec("UPDATE events SET reviewed=1"));
  EXPECT_EQ(state(admin)["unseen"], 0);

  ASSERT_TRUE(app->db().PutDoc("layout", "L1", json::Raw{R"({"id":"L1"})"}));
  EXPECT_EQ(state(admin)["layouts"], Json::parse(R"([{"id":"L1"}])"));
  ASSERT_TRUE(app->db().DelDoc("layout", "L1"));
  EXPECT_EQ(state(admin)["layouts"].size(), 0u);
}

TEST_F(StateTest, SettingsDrivenValues) {
  struct Case {
    std::string eventVideo, clock, wantVideo, wantClock;
  };
  const std::vector<Case> cases = {
      {"", "24", "fast", "24"},
      {"hd", "12", "hd", "12"},
      {"original", "", "original", "12"},
      {"fast", "24h", "fast", "12"},
  };
  for (const auto& c : cases) {
    const Json patch = Json::object(
        {{"performance", Json::object({{"eventVideo", c.eventVideo}})},
         {"clock", c.clock},
         {"access", Json::parse(R"({"mode":"tailscale","homeUrl":"http://192.168.1.5:8600/",
                                    "awayUrl":"https://cam.example.ts.net//"})")},
         {"notifications", Json::parse(R"({"channels":[{"id":"c1","kind":"ntfy","name":"Phone","enabled":true,
                                                        "config":{"token":"tk_secret"}}]})")}});
    ASSERT_TRUE(editSettings(*app, patch.dump()));
    std::string body = call(hState, viewer).body;
    Json st = Json::parse(body);
    EXPECT_EQ(st["eventVideo"], c.wantVideo);
    EXPECT_EQ(st["clock"], c.wantClock);
    EXPECT_EQ(st["channels"], Json::parse(R"([{"id":"c1","kind":"ntfy","name":"Phone"}])"));
    EXPECT_EQ(body.find("tk_secret"), std::string::npos);
    EXPECT_EQ(st["addresses"],
              Json::parse(R"({"away":"https://cam.example.ts.net","home":"http://192.168.1.5:8600","mode":"tailscale"})"));
    EXPECT_EQ(st["vapid"], settingsJSON(*app)["vapid"]["public"]);
    EXPECT_FALSE(st["vapid"].str().empty());
  }
}

TEST_F(StateTest, CamForUserHidesWhatTheCallerMayNotSee) {
  ASSERT_TRUE(app->SaveCamera(cam("front", false)));
  ASSERT_TRUE(app->SaveCamera(cam("garage", false)));
  auto fn = +[](App& a, Route& r) {
    if (auto c = camForUser(a, r)) r.res.write(c->ID);
  };
  struct Case {
    const User* user;
    const char* id;
    int status;
    std::string body;
  };
  const std::string notFound = "{\"error\":\"camera not found\"}\n";
  const std::vector<Case> cases = {
      {&viewer, "front", 200, "front"},
      {&viewer, "garage", 404, notFound},
      {&viewer, "nowhere", 404, notFound},
      {&admin, "garage", 200, "garage"},
  };
  for (const auto& c : cases) {
    auto got = call(fn, *c.user, "GET", "", c.id);
    EXPECT_EQ(got.status, c.status) << c.id;
    EXPECT_EQ(got.body, c.body) << c.id;
  }
}

// A browser's keys: a P-256 point (the curve's generator) and 16-byte auth secrets, base64url.
constexpr std::string_view kP256dh = "BGsX0fLhLEJH-Lzm5WOkQPJ3A32BLeszoPShOUXYmMKWT-NC4v4af5uO5-tKfA-eFivOM1drMV7Oy7ZAaDe_UfU";
constexpr std::string_view kAuthOne = "MDEyMzQ1Njc4OWFiY2RlZg";
constexpr std::string_view kAuthTwo = "ZmVkY2JhOTg3NjU0MzIxMA";

std::string subscription(const std::string& endpoint, std::string_view auth = kAuthOne, std::string extra = "") {
  return R"({"endpoint":")" + endpoint + R"(","expirationTime":null,"keys":{"p256dh":")" + std::string(kP256dh) +
         R"(","auth":")" + std::string(auth) + R"("})" + extra + "}";
}

TEST_F(StateTest, PushSubscribeChecksTheBody) {
  struct Case {
    std::string body;
    std::string error;
  };
  const std::string notHttps = "the push subscription's endpoint must be an https:// address";
  const std::string notPublic = "the push subscription's endpoint must be a push service on the internet";
  const std::string badKeys = "the push subscription's keys are not valid";
  const std::vector<Case> cases = {
      {R"({"subscription":{}})", "missing subscription"},
      {R"({"subscription":"https://push.example/x"})", "missing subscription"},
      {R"({"name":"x"})", "missing subscription"},
      {R"({"subscription":{"endpoint":"http://push.example/x"}})", notHttps},
      {R"({"subscription":{"endpoint":"file:///etc/passwd"}})", notHttps},
      {R"({"subscription":)" + subscription("https://push.example/" + std::string(2048, 'a')) + "}",
       "the push subscription's endpoint is too long"},
      {R"({"subscription":)" + subscription("https://192.168.1.5/push") + "}", notPublic},
      {R"({"subscription":)" + subscription("https://nas.local:8443/push") + "}", notPublic},
      {R"({"subscription":)" + subscription("https://[fd00::7]/push") + "}", notPublic},
      {R"({"subscription":)" + subscription("https://127.0.0.1:4443/push") + "}", notPublic},  // not in open mode
      {R"({"subscription":)" + subscription("https:///push") + "}", notPublic},
      {R"({"subscription":{"endpoint":"https://push.example/x"}})", badKeys},
      {R"({"subscription":)" + subscription("https://push.example/x", "c2hvcnQ") + "}", badKeys},
      {R"({"subscription":{"endpoint":"https://push.example/x","keys":{"p256dh":"k","auth":")" +
           std::string(kAuthOne) + R"("}}})",
       badKeys},
  };
  setOutboundMode(OutboundMode::open);
  for (const auto& c : cases) {
    auto got = call(hPushSubscribe, viewer, "POST", c.body);
    EXPECT_EQ(got.status, 400) << c.body;
    EXPECT_EQ(got.body, "{\"error\":\"" + c.error + "\"}\n") << c.body;
  }
  // The tests' stand-in push service on this machine passes only under the loopback policy.
  setOutboundMode(OutboundMode::loopback);
  EXPECT_EQ(call(hPushSubscribe, viewer, "POST", R"({"subscription":)" + subscription("https://127.0.0.1:4443/p") + "}")
                .status,
            200);
  EXPECT_EQ(call(hPushSubscribe, viewer, "POST", "{").status, 400);
  EXPECT_EQ(app->db().queryOne<int64_t>("SELECT COUNT(*) FROM push_subs").value(), 1);
}

// A sign-in keeps a handful of subscriptions; the one it has may be sent again, another sign-in has its
// own handful. Only the endpoint and the two keys are kept, and a long device name is cut.
TEST_F(StateTest, PushSubscriptionsPerSignIn) {
  auto sub = [&](const Session& s, int i, const std::string& name = "Phone") {
    return call(hPushSubscribe, viewer, "POST",
                R"({"subscription":)" + subscription("https://push.example/" + std::to_string(i)) +
                    R"(,"name":")" + name + R"("})",
                "", &s);
  };
  Session other;
  other.tokenHash = std::string(64, 'c');
  for (int i = 0; i < kMaxPushSubsPerSession; ++i) ASSERT_EQ(sub(session, i).status, 200) << i;
  auto refused = sub(session, 99);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "{\"error\":\"this sign-in already has 4 push subscriptions, the most it may have: "
                          "turn alerts off in one of them first\"}\n");
  EXPECT_EQ(sub(session, 0).status, 200);  // one it has
  EXPECT_EQ(sub(other, 99, std::string(150, 'n')).status, 200);
  EXPECT_EQ(app->db().queryOne<int64_t>("SELECT COUNT(*) FROM push_subs").value(), kMaxPushSubsPerSession + 1);

  auto [data, name] = app->db()
                          .queryOne<std::string, std::string>("SELECT data, name FROM push_subs WHERE endpoint=?",
                                                              "https://push.example/99")
                          .value()
                          .value();
  EXPECT_EQ(data, R"({"endpoint":"https://push.example/99","keys":{"p256dh":")" + std::string(kP256dh) +
                      R"(","auth":")" + std::string(kAuthOne) + R"("}})");
  EXPECT_EQ(name, std::string(kMaxPushName, 'n'));
}

TEST_F(StateTest, PushSubscribeUpsertsAndMovesAlertChoices) {
  auto alerts = std::make_unique<FakeAlerts>(eventServices(*app));
  FakeAlerts& store = *alerts;
  app->alerts = std::move(alerts);
  const std::string ep = "https://push.example/send/abc";
  const std::string pushDev = pushDeviceID(ep);
  store.saved[pushDev] = DeviceAlerts{.Enabled = true, .Rules = "custom"};

  auto sub = [&](const User& u, const Session& s, const std::string& name, std::string_view auth) {
    std::string body = R"({"subscription":)" + subscription(ep, auth) + R"(,"name":")" + name + R"("})";
    return call(hPushSubscribe, u, "POST", body, "", &s);
  };
  auto row = [&] {
    return app->db()
        .queryOne<std::string, std::string, std::string, int64_t, std::string>(
            "SELECT user_id, data, name, created, session FROM push_subs WHERE endpoint=?", ep)
        .value()
        .value();
  };

  Session s1 = session;
  auto got = sub(viewer, s1, "Phone", kAuthOne);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"ok\":true}\n");
  auto [user1, data1, name1, created1, sess1] = row();
  EXPECT_EQ(user1, viewer.ID);
  EXPECT_EQ(name1, "Phone");
  EXPECT_EQ(sess1, "s-" + std::string(16, 'a'));
  EXPECT_EQ(Json::parse(data1)["keys"]["auth"], std::string(kAuthOne));
  // The choices followed the sign-in.
  EXPECT_FALSE(store.saved.contains(pushDev));
  ASSERT_TRUE(store.saved.contains(sess1));
  EXPECT_EQ(store.saved[sess1].Rules, "custom");

  // Again from another sign-in: user, data and session change; name and creation time stay. Choices
  // saved meanwhile under the endpoint do not overwrite the session's own.
  Session s2;
  s2.tokenHash = std::string(64, 'b');
  store.saved[pushDev] = DeviceAlerts{.Rules = "camera"};
  store.saved["s-" + std::string(16, 'b')] = DeviceAlerts{.Rules = "own"};
  ASSERT_EQ(sub(admin, s2, "Other", kAuthTwo).status, 200);
  auto [user2, data2, name2, created2, sess2] = row();
  EXPECT_EQ(user2, admin.ID);
  EXPECT_EQ(name2, "Phone");
  EXPECT_EQ(created2, created1);
  EXPECT_EQ(sess2, "s-" + std::string(16, 'b'));
  EXPECT_EQ(Json::parse(data2)["keys"]["auth"], std::string(kAuthTwo));
  EXPECT_EQ(store.saved[sess2].Rules, "own");
  EXPECT_FALSE(store.saved.contains(pushDev));

  // Unsubscribing deletes the row and the endpoint's choices; an unknown endpoint answers the same.
  store.saved[pushDev] = DeviceAlerts{};
  for (int i = 0; i < 2; ++i) {
    auto un = call(hPushUnsubscribe, admin, "POST", R"({"endpoint":")" + ep + R"("})");
    EXPECT_EQ(un.status, 200);
    EXPECT_EQ(un.body, "{\"ok\":true}\n");
  }
  EXPECT_EQ(app->db().queryOne<int64_t>("SELECT COUNT(*) FROM push_subs").value(), 0);
  EXPECT_FALSE(store.saved.contains(pushDev));
}

}  // namespace
}  // namespace wv
