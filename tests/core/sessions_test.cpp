#include "core/sessions.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "json_value.h"
#include "net/http.h"
#include "core/router.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"
#include "core/auth_state.h"
#include "core/signin.h"
#include "core/users.h"
#include "events/devicealerts.h"
#include "app/wire_events.h"

namespace wv {
namespace {

// An alert store that only notes what it is asked to do.
class RecordingAlerts : public alertStore {
 public:
  RecordingAlerts(App& app, CallLog& log) : alertStore(eventServices(app)), log_(log) {}
  void prune() override { log_.add("prune"); }
  void link(std::string_view app, std::string_view web, std::string_view user) override {
    log_.add("link " + std::string(app) + " " + std::string(web) + " " + std::string(user));
  }

 private:
  CallLog& log_;
};

class SessionsTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    app->auth->now = [this] { return now; };
    app->alerts = std::make_unique<RecordingAlerts>(*app, calls);
    admin = putUser("a00000000001", "Ann", "admin");
    viewer = putUser("v00000000001", "Vic", "viewer");
  }

  User putUser(const std::string& id, const std::string& name, const std::string& role) {
    User u;
    u.ID = id;
    u.Username = name;
    u.Role = role;
    u.Created = 1;
    EXPECT_TRUE(app->db().PutDoc("user", id, UserDoc{u}));
    return u;
  }

  std::string make(const User& u, const char* kind, int days, const char* perm = "") {
    auto raw = NewSessionPerm(app->host(), u, kind, "test", days, perm);
    EXPECT_TRUE(raw) << raw.error().message();
    return raw.value_or("");
  }

  // The stored (last_used, expires) of a raw token's row.
  std::optional<std::tuple<int64_t, int64_t>> row(const std::string& raw) {
    auto r = app->db().queryOne<int64_t, int64_t>("SELECT last_used, expires FROM sessions WHERE token=?",
                                                  hashToken(raw));
    EXPECT_TRUE(r);
    return r ? *r : std::nullopt;
  }

  void setSessionDays(int days) {
    ASSERT_TRUE(editSettings(*app, Json::object({{"sessionDays", days}}).dump()));
  }

  int64_t now = 1'800'000'000'000;
  CallLog calls;
  User admin, viewer;
};

TEST_F(SessionsTest, NewSessionStoresOnlyTheHash) {
  EXPECT_EQ(hashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  std::string raw = make(viewer, "mcp", 3650, "write");
  ASSERT_EQ(raw.size(), 48u);
  EXPECT_EQ(raw.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto got =
      app->db().queryOne<std::string, std::string, std::string, int64_t, int64_t, int64_t, std::string>(
          "SELECT user_id, kind, name, created, last_used, expires, perm FROM sessions WHERE token=?",
          hashToken(raw));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, std::make_tuple(std::string("v00000000001"), std::string("mcp"), std::string("test"), now,
                                   now, now + 3650 * kDay, std::string("write")));
  auto leaked =
      app->db().queryOne<int64_t>("SELECT COUNT(*) FROM sessions WHERE token=? OR name=?", raw, raw);
  EXPECT_EQ(leaked.value().value_or(-1), 0);
}

TEST_F(SessionsTest, DefaultLifetimeFollowsSessionDays) {
  struct Case {
    int sessionDays;
    int days;
    int64_t want;
  };
  for (const Case& c :
       std::vector<Case>{{90, 0, 90}, {7, 0, 7}, {7, -1, 7}, {7, 30, 30}, {0, 0, 90}, {-5, 0, 90}}) {
    setSessionDays(c.sessionDays);
    std::string raw = make(viewer, "web", c.days);
    EXPECT_EQ(std::get<1>(row(raw).value()), now + c.want * kDay) << c.sessionDays << " " << c.days;
  }
}

TEST_F(SessionsTest, LookupRefusesWhatIsNotValid) {
  std::string raw = make(viewer, "web", 1);
  EXPECT_FALSE(sessionFor(app->host(), ""));
  EXPECT_FALSE(sessionFor(app->host(), "0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(sessionFor(app->host(), hashToken(raw)));  // the stored hash is no token

  auto a = sessionFor(app->host(), raw);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->user.Username, "Vic");
  EXPECT_EQ(a->session.kind, "web");
  EXPECT_EQ(a->session.raw, raw);
  EXPECT_EQ(a->session.tokenHash, hashToken(raw));
  EXPECT_EQ(a->session.id, hashToken(raw).substr(0, 16));

  // The expiry itself is still accepted, a millisecond later the session is gone.
  ASSERT_TRUE(app->db().exec("UPDATE sessions SET expires=? WHERE token=?", now, hashToken(raw)));
  EXPECT_TRUE(sessionFor(app->host(), raw));
  ASSERT_TRUE(app->db().exec("UPDATE sessions SET expires=? WHERE token=?", now - 1, hashToken(raw)));
  EXPECT_FALSE(sessionFor(app->host(), raw));

  std::string other = make(viewer, "web", 1);
  ASSERT_TRUE(app->db().DelDoc("user", "v00000000001"));
  EXPECT_FALSE(sessionFor(app->host(), other));
}

TEST_F(SessionsTest, SlidingExpiry) {
  // A web session used two hours after it was made slides to 90 days after that use.
  std::string web = make(viewer, "web", 0);
  now += 2 * kHour;
  auto a = sessionFor(app->host(), web);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->session.extended);
  EXPECT_EQ(a->session.expires, now + 90 * kDay);
  EXPECT_EQ(row(web), std::make_tuple(now, now + 90 * kDay));

  // Within the minute nothing is written; after it, the use is, but half an hour gains too little.
  int64_t touched = now;
  now += 30'000;
  a = sessionFor(app->host(), web);
  EXPECT_FALSE(a->session.extended);
  EXPECT_EQ(row(web), std::make_tuple(touched, touched + 90 * kDay));
  now = touched + 30 * 60'000;
  a = sessionFor(app->host(), web);
  EXPECT_FALSE(a->session.extended);
  EXPECT_EQ(a->session.expires, touched + 90 * kDay);
  EXPECT_EQ(row(web), std::make_tuple(now, touched + 90 * kDay));

  // A ten-year device token keeps its expiry through many uses.
  std::string dev = make(viewer, "device", 3650);
  int64_t devExp = now + 3650 * kDay;
  for (int i = 0; i < 5; ++i) {
    now += 10 * kDay;
    a = sessionFor(app->host(), dev);
    EXPECT_FALSE(a->session.extended);
    EXPECT_EQ(row(dev), std::make_tuple(now, devExp));
  }

  // A device signed in with the default 90 days slides to 365 days at its first use after a minute.
  std::string signedIn = make(viewer, "device", 0);
  now += 61'000;
  a = sessionFor(app->host(), signedIn);
  EXPECT_TRUE(a->session.extended);
  EXPECT_EQ(std::get<1>(row(signedIn).value()), now + 365 * kDay);
}

TEST_F(SessionsTest, TouchTableStartsAfreshWhenFull) {
  std::string raw = make(viewer, "web", 0);
  for (int i = 0; i <= 20'000; ++i) app->auth->touched.emplace("h" + std::to_string(i), now);
  now += 2 * kHour;
  ASSERT_TRUE(sessionFor(app->host(), raw));
  EXPECT_EQ(app->auth->touched.size(), 1u);
  EXPECT_EQ(app->auth->touched.at(hashToken(raw)), now);
}

TEST_F(SessionsTest, AuthenticateOrder) {
  std::string cookieTok = make(viewer, "web", 0);
  std::string bearerTok = make(admin, "device", 0);
  std::string stale = "ffffffffffffffffffffffffffffffffffffffffffffffff";
  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string via;  // empty: nobody
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"cookie", "POST", "/x", {{"Cookie", "a=b; wv_session=" + cookieTok + "; c=d"}}, "cookie"},
      {"quoted cookie", "GET", "/x", {{"Cookie", "wv_session=\"" + cookieTok + "\""}}, "cookie"},
      {"stale cookie, valid bearer", "GET", "/x",
       {{"Cookie", "wv_session=" + stale}, {"Authorization", "Bearer " + bearerTok}}, "bearer"},
      {"cookie before bearer", "GET", "/x",
       {{"Cookie", "wv_session=" + cookieTok}, {"Authorization", "Bearer " + bearerTok}}, "cookie"},
      {"bearer in lower case", "GET", "/x", {{"Authorization", "bearer " + bearerTok}}, ""},
      {"query on GET", "GET", "/x?a=1&t=" + bearerTok, {}, "query"},
      {"query on HEAD", "HEAD", "/x?t=" + bearerTok, {}, "query"},
      {"query on POST", "POST", "/x?t=" + bearerTok, {}, ""},
      {"stale everything", "GET", "/x?t=" + stale,
       {{"Cookie", "wv_session=" + stale}, {"Authorization", "Bearer " + stale}}, ""},
      {"empty", "GET", "/x?t=", {{"Cookie", "wv_session="}, {"Authorization", "Bearer "}}, ""},
  };
  // clang-format on
  for (const auto& c : cases) {
    Headers h;
    for (const auto& [k, v] : c.headers) h.add(k, v);
    Request req(c.method, c.target, std::move(h));
    auto a = authenticate(app->host(), req);
    EXPECT_EQ(a ? a->via : "", c.via) << c.name;
    if (a) {
      EXPECT_EQ(a->user.Username, c.via == "cookie" ? "Vic" : "Ann") << c.name;
    }
  }
}

TEST(SessionsKiosk, AllowList) {
  struct Case {
    const char* method;
    const char* path;
    bool want;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/live/ws", true},
      {"POST", "/api/live/webrtc", true},
      {"POST", "/api/problems/report", true},
      {"GET", "/api/problems/report", false},
      {"GET", "/api/state", true},
      {"HEAD", "/api/state", true},
      {"POST", "/api/state", false},
      {"GET", "/api/events", true},
      {"GET", "/api/stream", true},
      {"GET", "/api/auth/me", true},
      {"GET", "/api/devices", true},
      {"GET", "/api/layouts", true},
      {"GET", "/api/notifications/recent", true},
      {"GET", "/api/notifications/stream", true},
      {"GET", "/api/cameras/front/snapshot.jpg", true},
      {"GET", "/api/cameras/front/presets", false},
      {"POST", "/api/cameras/front/snapshot.jpg", false},
      {"GET", "/api/events/12", true},
      {"GET", "/api/events/12/snapshot.jpg", true},
      {"GET", "/api/events/12/a/b", false},
      {"PATCH", "/api/events/12", false},
      {"GET", "/api/settings", false},
      {"POST", "/api/mode", false},
      {"GET", "/api/cameras", false},
      {"GET", "/api/live", false},
  };
  for (const auto& c : cases) EXPECT_EQ(kioskAllowed(c.method, c.path), c.want) << c.method << " " << c.path;
}

TEST_F(SessionsTest, Cookie) {
  struct Case {
    int sessionDays;
    const char* proto;  // X-Forwarded-Proto (the detached request comes from 127.0.0.1, a trusted proxy)
    std::string want;
  };
  const std::vector<Case> cases = {
      {90, "", "wv_session=tok; Path=/; Max-Age=7776000; HttpOnly; SameSite=Lax"},
      {90, "https", "wv_session=tok; Path=/; Max-Age=7776000; HttpOnly; Secure; SameSite=Lax"},
      {90, "HTTPS", "wv_session=tok; Path=/; Max-Age=7776000; HttpOnly; SameSite=Lax"},
      {1, "http", "wv_session=tok; Path=/; Max-Age=86400; HttpOnly; SameSite=Lax"},
      {0, "", "wv_session=tok; Path=/; HttpOnly; SameSite=Lax"},
      {-3, "", "wv_session=tok; Path=/; HttpOnly; SameSite=Lax"},  // never a cookie that deletes itself
  };
  for (const auto& c : cases) {
    setSessionDays(c.sessionDays);
    Headers h;
    if (*c.proto) h.set("X-Forwarded-Proto", c.proto);
    Request req("GET", "/", std::move(h));
    Response res;
    setCookie(app->host(), res, req, "tok");
    EXPECT_EQ(res.headers().get("Set-Cookie"), c.want) << c.sessionDays << " " << c.proto;
  }
}

TEST_F(SessionsTest, ListRevokeAndSignOutOthers) {
  std::string own = make(viewer, "web", 0);
  now += 1;
  std::string dev = make(viewer, "device", 0);
  now += 1;
  std::string kiosk = make(viewer, "kiosk", 3650);
  now += 1;
  std::string key = make(viewer, "mcp", 3650, "read");
  now += 1;
  std::string adminWeb = make(admin, "web", 0);

  auto all = Sessions(app->host(), "");
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all.front().tokenHash, hashToken(adminWeb));  // most recently used first
  EXPECT_EQ(all.back().tokenHash, hashToken(own));
  EXPECT_EQ(all.back().id, hashToken(own).substr(0, 16));
  std::string listed = json::encode(all);
  for (const auto& raw : {own, dev, kiosk, key, adminWeb}) {
    EXPECT_EQ(listed.find(raw), std::string::npos);
    EXPECT_EQ(listed.find(hashToken(raw)), std::string::npos);  // only the 16-digit id
  }
  EXPECT_EQ(Sessions(app->host(), "v00000000001").size(), 4u);

  // Revoking: short ids and pattern characters delete nothing.
  std::string devHash = hashToken(dev);
  for (std::string id : {devHash.substr(0, 11), std::string("%%%%%%%%%%%%"), devHash.substr(0, 12) + "%",
                         std::string(16, '_')}) {
    RevokeSession(app->host(), id);
    EXPECT_EQ(Sessions(app->host(), "").size(), 5u) << id;
  }
  EXPECT_EQ(calls.take(), std::vector<std::string>{});
  RevokeSession(app->host(), devHash.substr(0, 16));
  EXPECT_FALSE(sessionFor(app->host(), dev));
  EXPECT_EQ(Sessions(app->host(), "").size(), 4u);
  EXPECT_EQ(calls.take(), std::vector<std::string>{"prune"});

  std::string dev2 = make(viewer, "device", 0);
  std::string web2 = make(viewer, "web", 0);
  EXPECT_EQ(SignOutOthers(app->host(), "v00000000001", hashToken(own)), 2);
  EXPECT_EQ(calls.take(), std::vector<std::string>{"prune"});
  for (const auto& raw : {own, kiosk, key, adminWeb}) EXPECT_TRUE(sessionFor(app->host(), raw));
  for (const auto& raw : {dev2, web2}) EXPECT_FALSE(sessionFor(app->host(), raw));
  EXPECT_EQ(SignOutOthers(app->host(), "v00000000001", hashToken(own)), 0);
  EXPECT_EQ(calls.size(), 0u);
}

// Lookups racing a revocation: once RevokeSession has returned, no lookup that starts later accepts the
// session, whatever the other lookups were keeping in memory meanwhile.
TEST_F(SessionsTest, RevocationNeverLagsBehindConcurrentLookups) {
  for (int round = 0; round < 20; ++round) {
    const std::string raw = make(viewer, "device", 0);
    std::atomic<bool> revoked{false}, stale{false};
    std::atomic<int> before{0};
    {
      std::vector<std::jthread> readers;
      for (int i = 0; i < 4; ++i)
        readers.emplace_back([&] {
          for (int after = 0; after < 50;) {
            const bool late = revoked;
            const bool accepted = sessionFor(app->host(), raw).has_value();
            if (!late) {
              ++before;
            } else {
              if (accepted) stale = true;
              ++after;
            }
          }
        });
      EXPECT_TRUE(eventually([&] { return before > 20; }));
      RevokeSession(app->host(), hashToken(raw).substr(0, 16));
      revoked = true;
    }
    EXPECT_FALSE(stale) << "round " << round;
  }
}

// The health check asks this on every request: the answer follows the stored users at once, also when
// the first one comes from another process (the command line's password reset).
TEST_F(AppFixture, UsersExistFollowsTheStore) {
  EXPECT_FALSE(usersExist(app->host()));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((cfg.DataDir + "/wardvale.db").c_str(), &other), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(other, "INSERT INTO docs(kind,id,data,updated) VALUES('user','x','{}',1)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(other);
  EXPECT_TRUE(usersExist(app->host()));
  ASSERT_TRUE(app->db().DelDoc("user", "x"));
  EXPECT_FALSE(usersExist(app->host()));

  User u;
  u.ID = "a00000000001";
  u.Username = "Ann";
  ASSERT_TRUE(app->db().PutDoc("user", u.ID, UserDoc{u}));
  EXPECT_TRUE(usersExist(app->host()));
}

// The routes behind the real guard.
class SessionRoutesTest : public SessionsTest {
 protected:
  void SetUp() override {
    SessionsTest::SetUp();
    router = std::make_unique<Router>(app->host());
    routesSessions(*router, app->host());
    auto echo = [](Route& rt) {
      rt.res.write(std::string(userOf(rt)->Role) + " " + sessOf(rt)->kind + " " + std::string(viaOf(rt)));
    };
    router->route("GET /api/state", "user", echo);
    router->route("POST /api/problems/report", "user", echo);
    router->route("GET /api/events/{id}/{file}", "user", echo);
    router->route("GET /api/settings", "admin", echo);
    router->route("POST /api/mode", "user", echo);
    adminTok = make(admin, "device", 0);
  }

  struct Got {
    int status;
    std::string body;
    std::string cookie;
  };
  Got call(const std::string& method, const std::string& target, const std::string& bearer,
           std::string body = {}, Headers h = {}) {
    if (!bearer.empty()) h.set("Authorization", "Bearer " + bearer);
    Request req(method, target, std::move(h), std::move(body));
    Response res;
    router->serve(req, res);
    return {res.status(), res.body(), std::string(res.headers().get("Set-Cookie"))};
  }
  // The value of a string key in a flat JSON answer.
  static std::string field(const std::string& body, const std::string& key) {
    auto at = body.find("\"" + key + "\":\"");
    if (at == std::string::npos) return {};
    at += key.size() + 4;
    return body.substr(at, body.find('"', at) - at);
  }

  std::unique_ptr<Router> router;
  std::string adminTok;
};

TEST_F(SessionRoutesTest, ScreenLinkIsAViewOnlyViewer) {
  auto got = call("POST", "/api/screen-link", adminTok, R"({"layout":"L1"})");
  ASSERT_EQ(got.status, 200) << got.body;
  std::string tok = field(got.body, "token");
  ASSERT_EQ(tok.size(), 48u);
  EXPECT_EQ(field(got.body, "path"), "/#/kiosk/L1?t=" + tok);
  auto s = sessionFor(app->host(), tok);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->session.name, "Wall screen");
  EXPECT_EQ(s->session.expires, now + 3650 * kDay);

  const std::string viewOnly = "{\"error\":\"screen links are view-only\"}\n";
  struct Case {
    const char* method;
    std::string target;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/state?t=" + tok, 200, "viewer kiosk query"},
      {"GET", "/api/events/7/snapshot.jpg?t=" + tok, 200, "viewer kiosk query"},
      {"GET", "/api/settings?t=" + tok, 403, viewOnly},
      {"GET", "/api/sessions?t=" + tok, 403, viewOnly},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.target, "");
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
  }
  // The apps send a screen's token as a bearer token, which also lets it post a problem report.
  EXPECT_EQ(call("POST", "/api/problems/report", tok, "{}").body, "viewer kiosk bearer");
  EXPECT_EQ(call("POST", "/api/mode", tok, "{}").body, viewOnly);

  EXPECT_EQ(call("POST", "/api/screen-link", adminTok, "{").status, 400);
  EXPECT_EQ(call("POST", "/api/screen-link", make(viewer, "web", 0), "{}").status, 403);
}

TEST_F(SessionRoutesTest, AgentKeys) {
  auto got = call("POST", "/api/agent-keys", adminTok, R"({"name":"Claude","write":true})");
  ASSERT_EQ(got.status, 200);
  std::string tok = field(got.body, "token");
  EXPECT_EQ(got.body, "{\"path\":\"/mcp\",\"token\":\"" + tok + "\",\"perm\":\"write\"}\n");
  auto s = sessionFor(app->host(), tok);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->session.kind, "mcp");
  EXPECT_EQ(s->session.name, "Claude");

  // An unreadable body counts as an empty one: a read-only key with the default name.
  got = call("POST", "/api/agent-keys", adminTok, "not json");
  ASSERT_EQ(got.status, 200);
  s = sessionFor(app->host(), field(got.body, "token"));
  EXPECT_EQ(s->session.name, "AI assistant");
  EXPECT_EQ(s->session.perm, "read");

  got = call("GET", "/api/state", tok);
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(got.body, "{\"error\":\"AI assistant keys only work with the assistant connection (/mcp)\"}\n");
}

TEST_F(SessionRoutesTest, ListAndRevokeRoutes) {
  std::string victim = make(viewer, "web", 0);
  auto got = call("GET", "/api/sessions", adminTok);
  ASSERT_EQ(got.status, 200);
  std::string id = hashToken(victim).substr(0, 16);
  EXPECT_NE(got.body.find("\"id\":\"" + id + "\""), std::string::npos);
  EXPECT_EQ(got.body.find(victim), std::string::npos);

  got = call("DELETE", "/api/sessions/" + id.substr(0, 11), adminTok);
  EXPECT_EQ(got.body, "{\"ok\":true}\n");
  EXPECT_TRUE(sessionFor(app->host(), victim));
  got = call("DELETE", "/api/sessions/" + id, adminTok);
  EXPECT_EQ(got.body, "{\"ok\":true}\n");
  EXPECT_FALSE(sessionFor(app->host(), victim));

  EXPECT_EQ(call("GET", "/api/sessions", make(viewer, "web", 0)).status, 403);
}

TEST_F(SessionRoutesTest, ExtendedCookieIsSentAgain) {
  setSessionDays(30);
  std::string web = make(viewer, "web", 0);
  Headers h;
  h.set("Cookie", "wv_session=" + web);
  now += 2 * kHour;
  auto got = call("GET", "/api/state", "", {}, h);
  EXPECT_EQ(got.body, "viewer web cookie");
  EXPECT_EQ(got.cookie, "wv_session=" + web + "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax");
  // Within the minute there is nothing new to tell the browser.
  now += 1000;
  EXPECT_EQ(call("GET", "/api/state", "", {}, h).cookie, "");
  // A bearer token that slides gets no cookie.
  now += 2 * kHour;
  EXPECT_EQ(call("GET", "/api/state", web).cookie, "");
}

// Sessions in use are answered from memory; whatever ends a session or changes its user, by any route or
// by the clock alone, shows at the very next use.
TEST_F(SessionRoutesTest, RememberedSessionsNeverOutliveAChange) {
  routesSignIn(*router, app->host());
  routesUsers(*router, app->host());
  const std::string vic = "/api/users/" + viewer.ID;
  struct Case {
    const char* what;
    std::function<void(const std::string& raw)> change;
    std::function<bool(const std::optional<Auth>&)> want;
  };
  auto gone = [](const std::optional<Auth>& a) { return !a; };
  const std::vector<Case> cases = {
      {"signed out",
       [&](const std::string& raw) {
         Headers h;
         h.set("Cookie", "wv_session=" + raw);
         EXPECT_EQ(call("POST", "/api/auth/logout", "", "", h).status, 200);
       },
       gone},
      {"revoked", [&](const std::string& raw) { call("DELETE", "/api/sessions/" + hashToken(raw).substr(0, 16), adminTok); },
       gone},
      {"signed out by a password change", [&](const std::string&) { SignOutOthers(app->host(), viewer.ID, ""); }, gone},
      // The first use slid it to 90 days from then.
      {"expired", [&](const std::string&) { now += 90 * kDay + 1; }, gone},
      {"made an admin",
       [&](const std::string&) {
         EXPECT_EQ(call("PUT", vic, adminTok, R"({"username":"Vic","role":"admin","password":"secret-1"})").status, 200);
       },
       [](const std::optional<Auth>& a) { return a && a->user.Role == "admin"; }},
      {"given fewer cameras",
       [&](const std::string&) {
         EXPECT_EQ(call("PUT", vic, adminTok, R"({"username":"Vic","cameras":["front"],"password":"secret-1"})").status,
                   200);
       },
       [](const std::optional<Auth>& a) { return a && a->user.Cameras == std::vector<std::string>{"front"}; }},
      {"user deleted", [&](const std::string&) { EXPECT_EQ(call("DELETE", vic, adminTok).status, 200); }, gone},
  };
  for (const auto& c : cases) {
    std::string raw = make(viewer, "web", 1);
    for (int use = 0; use < 2; ++use) ASSERT_TRUE(sessionFor(app->host(), raw)) << c.what;
    c.change(raw);
    EXPECT_TRUE(c.want(sessionFor(app->host(), raw))) << c.what;
  }
}

}  // namespace
}  // namespace wv
