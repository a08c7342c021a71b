#include "core/settings_values.h"
#include "core/signin.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <latch>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "net/http.h"
#include "core/router.h"
#include "store/db.h"
#include "testkit.h"
#include "core/auth_state.h"
#include "core/passwords.h"
#include "core/sessions.h"
#include "core/tables.h"
#include "core/users.h"
#include "events/devicealerts.h"
#include "app/wire_events.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

constexpr int64_t kMinute = 60'000;

TEST(SignInUserAgent, Names) {
  struct Case {
    const char* ua;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) WardvaleApp/2.1", "Android app"},
      {"WardvaleApp/2.1 (Windows NT 10.0; Win64; x64)", "Windows"},
      {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)", "iPhone"},
      {"Mozilla/5.0 (iPad; CPU OS 17_0 like Mac OS X)", "iPad"},
      {"Mozilla/5.0 (Linux; Android 14; Pixel 8) Chrome/120", "Android"},
      {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) Chrome/120", "Windows"},
      {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) Safari/605", "Mac"},
      {"Mozilla/5.0 (X11; Linux x86_64) Firefox/121", "Linux"},
      {"curl/8.0", "Browser"},
      {"", "Browser"},
  };
  for (const auto& c : cases) EXPECT_EQ(userAgentName(c.ua), c.want) << c.ua;
}

TEST(SignInClientIP, BehindTrustedProxies) {
  const auto trusted = parseNetworks("127.0.0.1,::1,10.0.0.0/8");
  struct Case {
    const char* peer;
    const char* forwardedFor;  // nullptr: no header
    const char* tailscale;
    const char* ip;
    const char* key;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"127.0.0.1", "203.0.113.7, 10.0.0.2", nullptr, "203.0.113.7", "203.0.113.7"},
      {"127.0.0.1", "1.1.1.1, 203.0.113.7", nullptr, "203.0.113.7", "203.0.113.7"},  // the nearest hop counts
      {"127.0.0.1", "203.0.113.7, junk", nullptr, "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "10.0.0.3, 10.0.0.2", nullptr, "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "", nullptr, "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", nullptr, nullptr, "127.0.0.1", "127.0.0.1"},
      // An IPv6 client counts by its /64; the log keeps its whole address.
      {"::1", " 2001:db8:0:7:a:b:c:5 ", nullptr, "2001:db8:0:7:a:b:c:5", "2001:db8:0:7::/64"},
      {"2001:db8:0:7::9", nullptr, nullptr, "2001:db8:0:7::9", "2001:db8:0:7::/64"},
      {"::1", "::ffff:203.0.113.7", nullptr, "::ffff:203.0.113.7", "203.0.113.7"},
      {"127.0.0.1:5123", "203.0.113.7", nullptr, "203.0.113.7", "203.0.113.7"},
      {"[::1]:5123", "203.0.113.7", nullptr, "203.0.113.7", "203.0.113.7"},
      {"198.51.100.4", "203.0.113.7", nullptr, "198.51.100.4", "198.51.100.4"},  // untrusted peer
      {"127.0.0.1", "203.0.113.7", " Sam@Example.COM ", "203.0.113.7", "tailscale sam@example.com"},
      {"127.0.0.1", nullptr, "  ", "127.0.0.1", "127.0.0.1"},
      {"198.51.100.4", nullptr, "sam@example.com", "198.51.100.4", "198.51.100.4"},
  };
  // clang-format on
  for (const auto& c : cases) {
    Headers h;
    if (c.forwardedFor) h.set("X-Forwarded-For", c.forwardedFor);
    if (c.tailscale) h.set("Tailscale-User-Login", c.tailscale);
    EXPECT_EQ(clientIPFrom(c.peer, h, trusted), c.ip)
        << c.peer << " " << (c.forwardedFor ? c.forwardedFor : "-");
    EXPECT_EQ(loginKeyFrom(c.peer, h, trusted), c.key) << c.peer << " " << (c.tailscale ? c.tailscale : "-");
  }
}

TEST(SignInClientIP, DefaultTrustedProxies) {
  if (const char* env = std::getenv("WV_TRUSTED_PROXIES"); env && *env)
    GTEST_SKIP() << "WV_TRUSTED_PROXIES is set";
  for (const char* a : {"127.0.0.1", "::1", "172.17.0.1", "::ffff:127.0.0.1"})
    EXPECT_TRUE(isTrustedProxy(a)) << a;
  for (const char* a : {"127.0.0.2", "172.17.0.2", "10.0.0.1", "localhost", ""})
    EXPECT_FALSE(isTrustedProxy(a)) << a;
}

class SignInTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    app->auth->tick = [this] { return tick; };
    app->auth->sleep = [this](const Ctx& ctx, Duration d) {
      slept.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      tick += std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
      return !ctx.done();
    };
  }

  std::vector<std::chrono::milliseconds> slept;
  int64_t tick = 5'000'000;
};

TEST_F(SignInTest, ClientThrottle) {
  int64_t oldest = tick;
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(loginAllowed(app->host(), "203.0.113.7")) << i;
    loginFailed(app->host(), "203.0.113.7");
    tick += 1000;
  }
  EXPECT_FALSE(loginAllowed(app->host(), "203.0.113.7"));
  EXPECT_TRUE(loginAllowed(app->host(), "203.0.113.8"));
  loginRelease(app->host(), "203.0.113.8");
  tick = oldest + 15 * kMinute - 1;
  EXPECT_FALSE(loginAllowed(app->host(), "203.0.113.7"));
  tick = oldest + 15 * kMinute;  // the oldest of the ten has aged out
  EXPECT_TRUE(loginAllowed(app->host(), "203.0.113.7"));
  // That attempt is under way: it holds the last place until it fails or gives it back.
  EXPECT_FALSE(loginAllowed(app->host(), "203.0.113.7"));
  loginRelease(app->host(), "203.0.113.7");
  EXPECT_TRUE(loginAllowed(app->host(), "203.0.113.7"));
  loginRelease(app->host(), "203.0.113.7");
  EXPECT_TRUE(app->auth->clientPending.empty());

  // Pruning drops keys and names whose failures are old and whose next slot has passed.
  userLoginFailed(app->host(), "old");
  tick += 16 * kMinute;
  userLoginFailed(app->host(), "fresh");
  EXPECT_TRUE(loginAllowed(app->host(), "someone else"));
  EXPECT_TRUE(app->auth->clientFails.empty());
  ASSERT_EQ(app->auth->userFail.size(), 1u);
  EXPECT_TRUE(app->auth->userFail.contains("fresh"));
}

TEST_F(SignInTest, NameBackOff) {
  // The first three failures cost nothing; then an attempt must come 1, 2, 4, 8 and 16 seconds after
  // the last failure, and 16 from then on. One that comes sooner is told how long is left and holds no
  // place; once the time has passed it goes on at once.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(loginWait(app->host(), "Sam"), Duration::zero());
    userLoginFailed(app->host(), "sam");
  }
  for (int64_t want : {1, 2, 4, 8, 16, 16}) {
    EXPECT_EQ(loginWait(app->host(), " SAM "), std::chrono::seconds(want));
    tick += want * 1000 - 300;
    EXPECT_EQ(loginWait(app->host(), "sam"), 300ms);
    tick += 300;
    EXPECT_EQ(loginWait(app->host(), "sam"), Duration::zero());
    userLoginFailed(app->host(), "sam");
  }
  EXPECT_FALSE(app->auth->userPending.contains("sam"));
  userLoginOK(app->host(), "Sam");
  EXPECT_EQ(loginWait(app->host(), "sam"), Duration::zero());
  userLoginRelease(app->host(), "sam");

  // Attempts under way count as failed already: of attempts at the same moment, the three that would
  // be free go on, and the fourth must wait the step the third failure would give.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(loginWait(app->host(), "ann"), Duration::zero());
  EXPECT_EQ(loginWait(app->host(), "ann"), 1s);
  for (int i = 0; i < 3; ++i) userLoginRelease(app->host(), "ann");
  EXPECT_FALSE(app->auth->userPending.contains("ann"));

  // Failures older than 15 minutes no longer count, and the next one starts afresh.
  tick += 15 * kMinute + 1;
  EXPECT_EQ(loginWait(app->host(), "ann"), Duration::zero());
  userLoginFailed(app->host(), "ann");
  EXPECT_EQ(app->auth->userFail.at("ann").n, 1);
}

// The sign-in routes, with a fake clock and wait, behind the real guard.
class SignInRoutesTest : public SignInTest {
 protected:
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

  void SetUp() override {
    SignInTest::SetUp();
    app->alerts = std::make_unique<RecordingAlerts>(*app, calls);
    router = std::make_unique<Router>(app->host());
    routesSignIn(*router, app->host());
  }

  struct Got {
    int status;
    std::string body;
    std::string cookie;
    std::string retryAfter;
  };
  Got call(const std::string& method, const std::string& target, std::string body = {}, Headers h = {},
           Ctx ctx = Ctx()) {
    Request req(method, target, std::move(h), std::move(body), std::move(ctx));
    Response res;
    router->serve(req, res);
    return {res.status(), res.body(), std::string(res.headers().get("Set-Cookie")),
            std::string(res.headers().get("Retry-After"))};
  }
  Got login(const std::string& body, Headers h = {}) {
    return call("POST", "/api/auth/login", body, std::move(h));
  }
  static Headers bearer(const std::string& tok) {
    Headers h;
    h.set("Authorization", "Bearer " + tok);
    return h;
  }
  static std::string field(const std::string& body, const std::string& key) {
    auto at = body.find("\"" + key + "\":\"");
    if (at == std::string::npos) return {};
    at += key.size() + 4;
    return body.substr(at, body.find('"', at) - at);
  }
  User addUser(const std::string& name, const std::string& role, const std::string& password) {
    User u;
    u.Username = name;
    u.Role = role;
    auto st = SaveUser(app->host(), u, password);
    EXPECT_TRUE(st) << st.error().message();
    return u;
  }
  // A user without a password, stored directly (no bcrypt).
  User putUser(const std::string& id, const std::string& name, const std::string& role) {
    User u;
    u.ID = id;
    u.Username = name;
    u.Role = role;
    u.Created = 1;
    EXPECT_TRUE(app->db().PutDoc("user", id, UserDoc{u}));
    return u;
  }
  std::vector<std::string> activity() {
    return app->db()
        .query<std::string>("SELECT msg FROM activity WHERE area='login' ORDER BY id")
        .value_or(std::vector<std::string>{});
  }

  std::unique_ptr<Router> router;
  CallLog calls;
};

TEST_F(SignInRoutesTest, LoginMakesTheRightSession) {
  addUser("sam", "viewer", "secret1");

  auto got = login(R"({"Username":"Sam","password":"secret1","device":"Pixel 8"})");
  ASSERT_EQ(got.status, 200) << got.body;
  std::string tok = field(got.body, "token");
  ASSERT_EQ(tok.size(), 48u);
  EXPECT_EQ(got.body,
            "{\"ok\":true,\"user\":{\"username\":\"sam\",\"role\":\"viewer\"},\"token\":\"" + tok + "\"}\n");
  EXPECT_TRUE(got.cookie.starts_with("wv_session=" + tok + "; Path=/; Max-Age=7776000; HttpOnly"))
      << got.cookie;
  auto s = sessionFor(app->host(), tok);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->session.kind, "device");
  EXPECT_EQ(s->session.name, "Pixel 8");

  Headers ua;
  ua.set("User-Agent", "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)");
  got = login(R"({"username":"sam","password":"secret1"})", ua);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "{\"ok\":true,\"user\":{\"username\":\"sam\",\"role\":\"viewer\"}}\n");
  std::string webTok = got.cookie.substr(11, 48);
  s = sessionFor(app->host(), webTok);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->session.kind, "web");
  EXPECT_EQ(s->session.name, "iPhone");

  EXPECT_EQ(activity(), (std::vector<std::string>{"sam signed in from 127.0.0.1 (Pixel 8)",
                                                  "sam signed in from 127.0.0.1 (iPhone)"}));
  EXPECT_TRUE(slept.empty());
}

TEST_F(SignInRoutesTest, FailuresAreThrottled) {
  addUser("Jürgen", "viewer", "secret1");
  const std::string wrong = "{\"error\":\"wrong username or password\"}\n";

  // A wrong password and an unreadable body fail the same way, after the short delay.
  for (std::string body :
       {std::string(R"({"username":"JÜRGEN","password":"nope"})"), std::string("{\"username\":")}) {
    slept.clear();
    auto got = login(body);
    EXPECT_EQ(got.status, 401);
    EXPECT_EQ(got.body, wrong);
    EXPECT_EQ(slept, std::vector<std::chrono::milliseconds>{400ms});
  }
  EXPECT_EQ(app->auth->clientFails.at("127.0.0.1").size(), 2u);
  // Another spelling of the name counts against the user it signs in as.
  EXPECT_EQ(app->auth->userFail.at("jürgen").n, 1);

  // From the third failure on, an attempt that comes before the name's next slot is answered at once
  // with 429 and when to come back, without a password check; at the slot the right password goes
  // through and clears the count.
  const uint64_t checks = app->auth->bcrypt->comparisons();
  struct Case {
    int64_t left;  // ms to the name's slot
    const char* retryAfter;
    const char* text;
  } cases[] = {
      {1, "1", "wait 1 second"}, {1000, "1", "wait 1 second"}, {1001, "2", "wait 2 seconds"},
      {16000, "16", "wait 16 seconds"},
  };
  for (const auto& c : cases) {
    app->auth->userFail["jürgen"] = UserFail{.n = 7, .last = tick, .next = tick + c.left};
    slept.clear();
    auto got = login(R"({"username":"jürgen","password":"secret1"})");
    EXPECT_EQ(got.status, 429) << c.left;
    EXPECT_EQ(got.retryAfter, c.retryAfter) << c.left;
    EXPECT_EQ(got.body, std::string("{\"error\":\"too many tries for that username — ") + c.text +
                            ", then try again\"}\n");
    EXPECT_TRUE(slept.empty());
  }
  EXPECT_EQ(app->auth->bcrypt->comparisons(), checks);
  EXPECT_TRUE(app->auth->userPending.empty());
  tick += 16000;
  auto got = login(R"({"username":"jürgen","password":"secret1"})");
  EXPECT_EQ(got.status, 200);
  EXPECT_FALSE(app->auth->userFail.contains("jürgen"));

  // Ten failures from one client: 429 before anything else, until the oldest is 15 minutes old.
  app->auth->clientFails["127.0.0.1"] = std::vector<int64_t>(10, tick);
  app->auth->clientFails["127.0.0.1"][0] = tick - 5 * kMinute;
  got = login(R"({"username":"jürgen","password":"secret1"})");
  EXPECT_EQ(got.status, 429);
  EXPECT_EQ(got.body, "{\"error\":\"too many tries — wait 15 minutes\"}\n");
  EXPECT_EQ(got.retryAfter, "600");
  EXPECT_TRUE(activity().size() == 1);
}

// Attempts made at the same moment take their places in both throttles before bcrypt runs: a burst
// passes exactly as many password checks as the limits allow and the rest are refused at once; once
// the throttle has cleared, the right password works.
TEST_F(SignInRoutesTest, ConcurrentGuessesNeverPassTheLimits) {
  if (const char* env = std::getenv("WV_TRUSTED_PROXIES"); env && *env)
    GTEST_SKIP() << "WV_TRUSTED_PROXIES is set";  // the addresses come through 127.0.0.1 as a proxy
  app->auth->bcrypt = std::make_unique<BcryptPool>(BcryptPool::Options{.threads = 2, .queue = 16, .cost = 4});
  app->auth->sleep = [](const Ctx& ctx, Duration) { return !ctx.done(); };  // the clock stands still
  addUser("sam", "viewer", "secret1");
  BcryptPool& pool = *app->auth->bcrypt;

  constexpr int kAttempts = 200;
  struct Case {
    const char* name;
    bool oneAddress;  // else one name
    int checks;       // 10 per client; for a name the 3 free ones, then the next slot is 1 s away
    const char* refusal;
  };
  const std::vector<Case> cases = {
      {"one address, many names", true, 10, "too many tries — wait 15 minutes"},
      {"one name, many addresses", false, 3, "too many tries for that username — wait 1 second, then try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t before = pool.comparisons();
    std::vector<Got> got(kAttempts);
    {
      std::latch go(kAttempts);
      std::vector<std::jthread> ts;
      for (int i = 0; i < kAttempts; ++i)
        ts.emplace_back([&, i] {
          Headers h;
          h.set("X-Forwarded-For", c.oneAddress ? std::string("203.0.113.7")
                                                : fmt::format("198.51.{}.{}", i / 250, i % 250));
          std::string name = c.oneAddress ? "guess" + std::to_string(i) : "sam";
          go.arrive_and_wait();
          got[i] = login(R"({"username":")" + name + R"(","password":"wrong"})", h);
        });
    }
    int wrong = 0, refused = 0;
    for (const auto& g : got) {
      if (g.status == 401) ++wrong;
      if (g.status == 429 && g.body == std::string("{\"error\":\"") + c.refusal + "\"}\n") ++refused;
    }
    EXPECT_EQ(pool.comparisons() - before, static_cast<std::uint64_t>(c.checks));
    EXPECT_EQ(wrong, c.checks);
    EXPECT_EQ(refused, kAttempts - c.checks);
    EXPECT_TRUE(app->auth->clientPending.empty());
    EXPECT_TRUE(app->auth->userPending.empty());

    tick += 2 * 60 * kMinute;  // every failure and every reserved slot is behind
    Headers h;
    h.set("X-Forwarded-For", "203.0.113.7");
    EXPECT_EQ(login(R"({"username":"sam","password":"secret1"})", h).status, 200);
  }
}

// A request that finds the bcrypt pool full is answered at once with 503 and Retry-After, and a
// sign-in that could not be checked does not count as a failure.
TEST_F(SignInRoutesTest, FullPoolAnswersBusy) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  int running = 0;
  app->auth->bcrypt = std::make_unique<BcryptPool>(BcryptPool::Options{
      .threads = 1, .queue = 1, .cost = 4, .onRun = [&] {
        std::unique_lock lock(mu);
        ++running;
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
        --running;
      }});
  BcryptPool& pool = *app->auth->bcrypt;
  addUser("sam", "viewer", "secret1");

  // One comparison runs (held), one waits: the pool is full.
  {
    std::lock_guard lock(mu);
    open = false;
  }
  std::jthread held([&] { (void)pool.matches("", "x"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return running == 1; }));
  }
  std::jthread queued([&] { (void)pool.matches("", "x"); });
  ASSERT_TRUE(eventually([&] { return pool.waiting() == 1; }));

  const std::string busy = "{\"error\":\"the server is busy — try again in a moment\"}\n";
  for (auto [target, body] : {std::pair{"/api/auth/login", R"({"username":"sam","password":"secret1"})"},
                              std::pair{"/api/setup", R"({"username":"owner","password":"secret1"})"}}) {
    SCOPED_TRACE(target);
    if (std::string(target) == "/api/setup") {
      ASSERT_TRUE(app->db().exec("DELETE FROM docs WHERE kind='user'"));
    }
    auto got = call("POST", target, body);
    EXPECT_EQ(got.status, 503);
    EXPECT_EQ(got.body, busy);
    EXPECT_EQ(got.retryAfter, "1");
  }
  EXPECT_TRUE(app->auth->clientFails.empty());
  EXPECT_TRUE(app->auth->clientPending.empty());
  EXPECT_TRUE(app->auth->userFail.empty());
  EXPECT_TRUE(app->auth->userPending.empty());
  EXPECT_FALSE(hasUsers(app->host()));

  {
    std::lock_guard lock(mu);
    open = true;
  }
  cv.notify_all();
}

TEST_F(SignInRoutesTest, SetupMakesOneOwner) {
  // While the account service is known the owner comes only through it.
  ::setenv("WV_HUB_URL", "http://127.0.0.1:9", 1);
  auto hub = call("POST", "/api/setup", R"({"username":"owner","password":"secret1"})");
  ::unsetenv("WV_HUB_URL");
  EXPECT_EQ(hub.status, 400);
  EXPECT_EQ(hub.body,
            "{\"error\":\"use “Continue with Google, Apple or email” to create the owner account\"}\n");

  auto got = call("POST", "/api/setup", R"({"username":"owner","password":""})");
  EXPECT_EQ(got.status, 400);
  EXPECT_FALSE(hasUsers(app->host()));
  EXPECT_EQ(call("POST", "/api/setup", "{").status, 400);

  // Two first setups at the same moment make one owner.
  std::vector<Got> results(2);
  {
    std::latch go(2);
    std::vector<std::jthread> ts;
    for (int i = 0; i < 2; ++i)
      ts.emplace_back([&, i] {
        go.arrive_and_wait();
        results[i] = call(
            "POST", "/api/setup",
            R"({"username":"owner)" + std::to_string(i) + R"(","password":"secret1","siteName":"Barn"})");
      });
  }
  int ok = 0;
  for (const auto& r : results) {
    if (r.status == 200) {
      ++ok;
      EXPECT_EQ(r.body, "{\"ok\":true}\n");
      auto s = sessionFor(app->host(), r.cookie.substr(11, 48));
      ASSERT_TRUE(s) << r.cookie;
      EXPECT_EQ(s->session.kind, "web");
      EXPECT_EQ(s->session.name, "Browser");
      EXPECT_EQ(s->user.Role, "admin");
    } else {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, "{\"error\":\"already set up\"}\n");
    }
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(app->db().queryOne<int64_t>("SELECT COUNT(*) FROM docs WHERE kind='user'").value().value_or(0),
            1);
  EXPECT_EQ(siteName(*app->Settings()), "Barn");
}

TEST_F(SignInRoutesTest, LogoutEndsOnlyTheCookieSession) {
  auto none = call("POST", "/api/auth/logout");
  EXPECT_EQ(none.body, "{\"ok\":true}\n");
  EXPECT_EQ(none.cookie, "wv_session=; Path=/; Max-Age=0");
  EXPECT_EQ(calls.size(), 0u);

  User u = putUser("u00000000001", "sam", "viewer");
  std::string web = NewSessionPerm(app->host(), u, "web", "Browser", 0, "").value();
  std::string dev = NewSessionPerm(app->host(), u, "device", "App", 0, "").value();
  Headers h = bearer(dev);
  h.set("Cookie", "wv_session=" + web);
  auto got = call("POST", "/api/auth/logout", "", h);
  EXPECT_EQ(got.body, "{\"ok\":true}\n");
  EXPECT_EQ(got.cookie, "wv_session=; Path=/; Max-Age=0");
  EXPECT_FALSE(sessionFor(app->host(), web));
  EXPECT_TRUE(sessionFor(app->host(), dev));
  EXPECT_EQ(calls.take(), std::vector<std::string>{"prune"});
}

TEST_F(SignInRoutesTest, MeAndDeviceToken) {
  User ann = putUser("a00000000001", "ann", "admin");
  ann.Cameras = {"front"};
  ASSERT_TRUE(app->db().PutDoc("user", ann.ID, UserDoc{ann}));
  std::string web = NewSessionPerm(app->host(), ann, "web", "Browser", 0, "").value();
  std::string kiosk = NewSessionPerm(app->host(), ann, "kiosk", "Hall", 3650, "").value();

  auto me = call("GET", "/api/auth/me", "", bearer(web));
  EXPECT_EQ(me.body,
            "{\"id\":\"a00000000001\",\"username\":\"ann\",\"role\":\"admin\",\"cameras\":[\"front\"],"
            "\"session\":\"web\",\"people\":false}\n");
  me = call("GET", "/api/auth/me?t=" + kiosk, "");
  EXPECT_EQ(me.body,
            "{\"id\":\"a00000000001\",\"username\":\"ann\",\"role\":\"viewer\",\"cameras\":[\"front\"],"
            "\"session\":\"kiosk\",\"people\":false}\n");
  EXPECT_EQ(call("GET", "/api/auth/me").status, 401);

  // From a browser session the new app device shares the browser's alert choices.
  auto got = call("POST", "/api/auth/device-token", "", bearer(web));  // no body: the default name
  ASSERT_EQ(got.status, 200) << got.body;
  std::string tok = field(got.body, "token");
  EXPECT_EQ(got.body, "{\"token\":\"" + tok + "\"}\n");
  auto s = sessionFor(app->host(), tok);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->session.kind, "device");
  EXPECT_EQ(s->session.name, "App");
  EXPECT_EQ(calls.take(), std::vector<std::string>{"link " + sessionDeviceID(hashToken(tok)) + " " +
                                                   sessionDeviceID(hashToken(web)) + " a00000000001"});
  ASSERT_EQ(sessionDeviceID(hashToken(tok)).size(), 18u);

  got = call("POST", "/api/auth/device-token", R"({"name":"Tablet"})", bearer(tok));
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(sessionFor(app->host(), field(got.body, "token"))->session.name, "Tablet");
  EXPECT_EQ(calls.size(), 0u);
  EXPECT_EQ(call("POST", "/api/auth/device-token", "{name", bearer(tok)).status, 400);
}

// The whole answer to a raw request sent from the loopback address `from` to 127.0.0.1:port.
std::string rawExchange(int port, const char* from, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &local.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return "bind failed";
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string in;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    TimePoint end = after(10s);
    while (Clock::now() < end) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[4096];
      ssize_t n = ::recv(fd, b, sizeof b, 0);
      if (n <= 0) break;
      in.append(b, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return in;
}

// Over real connections: from 127.0.0.1 (a trusted proxy by default) the forwarding headers count, from
// 127.0.0.2 they do not.
TEST_F(SignInTest, ForwardedHeadersOnlyFromTrustedProxies) {
  if (const char* env = std::getenv("WV_TRUSTED_PROXIES"); env && *env)
    GTEST_SKIP() << "WV_TRUSTED_PROXIES is set";
  HttpServer server("127.0.0.1:0", [this](Request& req, Response& res) {
    setCookie(app->host(), res, req, "tok");
    res.write("client=" + clientIP(req) + " key=" + loginKey(req) + ".");
  });
  ASSERT_TRUE(server.start());
  std::jthread serving([&] { (void)server.serve(); });
  const std::string req =
      "GET / HTTP/1.1\r\nHost: t\r\nConnection: close\r\nX-Forwarded-For: 203.0.113.7\r\n"
      "X-Forwarded-Proto: https\r\nTailscale-User-Login: Sam@example.com\r\n\r\n";
  std::string viaProxy = rawExchange(server.port(), "127.0.0.1", req);
  std::string direct = rawExchange(server.port(), "127.0.0.2", req);
  server.shutdown(1s);

  const std::string cookie = "Set-Cookie: wv_session=tok; Path=/; Max-Age=7776000; HttpOnly; ";
  EXPECT_NE(viaProxy.find(cookie + "Secure; SameSite=Lax\r\n"), std::string::npos) << viaProxy;
  EXPECT_NE(viaProxy.find("client=203.0.113.7 key=tailscale sam@example.com."), std::string::npos)
      << viaProxy;
  EXPECT_NE(direct.find(cookie + "SameSite=Lax\r\n"), std::string::npos) << direct;
  EXPECT_NE(direct.find("client=127.0.0.2 key=127.0.0.2."), std::string::npos) << direct;
}

}  // namespace
}  // namespace wv
