#include "core/state.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app_fixture.h"
#include "json_value.h"
#include "settings_edit.h"
#include "testkit.h"
#include "base/clock.h"
#include "core/db.h"
#include "core/router.h"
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

class FakeDevices : public DeviceManager {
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
  Got call(void (*h)(Route&), const User& u, std::string method = "GET", std::string body = {},
           std::string id = {}, const Session* sess = nullptr) {
    Request req(method, "/x", {}, std::move(body));
    Response res;
    Route rt{*app, req, res, "/x"};
    if (!id.empty()) rt.params.set("id", id);
    rt.user = &u;
    rt.session = sess ? sess : &session;
    rt.via = "bearer";
    h(rt);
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
  auto devices = std::make_unique<FakeDevices>();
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
                                            "localReady", "mode", "siteName", "timezone", "unseen", "user",
                                            "vapid", "version"}));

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
  auto fn = +[](Route& r) {
    if (auto c = camForUser(r)) r.res.write(c->ID);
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

TEST_F(StateTest, PushSubscribeChecksTheBody) {
  struct Case {
    const char* body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"subscription":{}})", "missing subscription"},
      {R"({"subscription":"https://push.example/x"})", "missing subscription"},
      {R"({"name":"x"})", "missing subscription"},
      {R"({"subscription":{"endpoint":"http://push.example/x"}})",
       "the push subscription's endpoint must be an https:// address"},
      {R"({"subscription":{"endpoint":"file:///etc/passwd"}})",
       "the push subscription's endpoint must be an https:// address"},
  };
  for (const auto& c : cases) {
    auto got = call(hPushSubscribe, viewer, "POST", c.body);
    EXPECT_EQ(got.status, 400) << c.body;
    EXPECT_EQ(got.body, "{\"error\":\"" + c.error + "\"}\n") << c.body;
  }
  EXPECT_EQ(call(hPushSubscribe, viewer, "POST", "{").status, 400);
  EXPECT_EQ(app->db().queryOne<int64_t>("SELECT COUNT(*) FROM push_subs").value(), 0);
}

TEST_F(StateTest, PushSubscribeUpsertsAndMovesAlertChoices) {
  auto alerts = std::make_unique<FakeAlerts>(*app);
  FakeAlerts& store = *alerts;
  app->alerts = std::move(alerts);
  const std::string ep = "https://push.example/send/abc";
  const std::string pushDev = pushDeviceID(ep);
  store.saved[pushDev] = DeviceAlerts{.Enabled = true, .Rules = "custom"};

  auto sub = [&](const User& u, const Session& s, const std::string& name, const std::string& auth) {
    std::string body = R"({"subscription":{"endpoint":")" + ep + R"(","keys":{"p256dh":"k","auth":")" + auth +
                       R"("}},"name":")" + name + R"("})";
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
  auto got = sub(viewer, s1, "Phone", "one");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"ok\":true}\n");
  auto [user1, data1, name1, created1, sess1] = row();
  EXPECT_EQ(user1, viewer.ID);
  EXPECT_EQ(name1, "Phone");
  EXPECT_EQ(sess1, "s-" + std::string(16, 'a'));
  EXPECT_EQ(Json::parse(data1)["keys"]["auth"], "one");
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
  ASSERT_EQ(sub(admin, s2, "Other", "two").status, 200);
  auto [user2, data2, name2, created2, sess2] = row();
  EXPECT_EQ(user2, admin.ID);
  EXPECT_EQ(name2, "Phone");
  EXPECT_EQ(created2, created1);
  EXPECT_EQ(sess2, "s-" + std::string(16, 'b'));
  EXPECT_EQ(Json::parse(data2)["keys"]["auth"], "two");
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
