/*
 * Drives the account routes end to end: a sign-in is started, the fake service is told how it
 * ended, and a poll turns that answer into a linked install, a session or a first owner. The
 * fixture holds the state these steps share: the app with its store, the fake service, a clock
 * moved by hand and a router bound to the app. The order start, finish, poll matters, because a
 * poll before the finish just reports waiting. Tests then check both sides, what the browser got
 * and what was stored, logged or sent to the service.
 */
#include "core/account.h"

#include <gtest/gtest.h>

#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "core/auth_state.h"
#include "core/sessions.h"
#include "core/settings_values.h"
#include "core/signin.h"
#include "core/users.h"
#include "fakes/fake_account/control.h"
#include "json_value.h"
#include "net/http.h"
#include "core/router.h"
#include "net/url.h"
#include "ops/checkin.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

// The answer for an id that is unknown, used up, too old or polled under another purpose. Tests
// compare the whole text, so a change of wording or punctuation in the routes must be made here
// too.
constexpr std::string_view kExpired = "this sign-in has expired — press the button again";

// The account routes in process, behind the real guard, with the stand-in account service as
// WV_HUB_URL and a throttle clock the tests move.
class AccountTest : public AppFixture {
 protected:
  // The base class goes first because wire() needs an app. The slash added to the address checks
  // joining as well: the service must still see "/v1/link/start" as the path.
  void SetUp() override {
    AppFixture::SetUp();
    ::setenv("WV_HUB_URL", (hub.url() + "/").c_str(), 1);
    wire();
  }
  // The environment belongs to the whole process, so a value left set would carry over into later
  // tests run in it.
  void TearDown() override {
    ::unsetenv("WV_HUB_URL");
    AppFixture::TearDown();
  }
  // Routes for the current App (again after a restart).
  void wire() {
    // The hook reads the member each time it is called, so adding to tick moves the server's clock
    // at once. It hangs on app->auth, which is why a replaced app needs wiring again.
    app->auth->tick = [this] { return tick; };
    // Returns at once instead of waiting, and still reports a cancelled context as false, so code
    // that sleeps between steps can stop.
    app->auth->sleep = [](const Ctx& ctx, Duration) { return !ctx.done(); };
    router = std::make_unique<Router>(app->host());
    routesAccount(*router, app->host());
  }

  struct Got {
    int status = 0;
    Json body;
    std::string raw;
    std::string cookie;
  };
  // Serves one request in process, with no socket. An empty bearer or user agent leaves its header
  // out altogether, which is how a stranger is played. Cookies are not carried from one call to
  // the next, so each signed-in call must pass its token.
  Got call(const std::string& method, const std::string& target, const std::string& body = {},
           const std::string& bearer = {}, const std::string& ua = {}) {
    Headers h;
    if (!bearer.empty()) h.set("Authorization", "Bearer " + bearer);
    if (!ua.empty()) h.set("User-Agent", ua);
    Request req(method, target, std::move(h), body);
    Response res;
    router->serve(req, res);
    return {res.status(), Json::parse(res.body()), res.body(), std::string(res.headers().get("Set-Cookie"))};
  }
  // The extra text is pasted in unescaped after the id, so it must start with a comma:
  // ,"device":"Pixel 8" gives {"id":"...","device":"Pixel 8"}.
  static std::string idBody(const std::string& id, const std::string& extra = {}) {
    return R"({"id":")" + id + "\"" + extra + "}";
  }

  // A user stored directly (no password, no bcrypt) and a session token of theirs.
  std::string userWithToken(const std::string& id, const std::string& name, const std::string& role,
                            const std::string& email = {}) {
    User u{.ID = id, .Username = name, .Role = role, .Created = 1, .AccountEmail = email};
    // EXPECT rather than ASSERT, since a fatal assertion needs a function returning void. If the
    // session can't be made, the token comes back empty and call() then sends no Authorization
    // header.
    EXPECT_TRUE(app->db().PutDoc("user", id, UserDoc{u}));
    auto raw = NewSessionPerm(app->host(), u, "web", "test", 0, "");
    EXPECT_TRUE(raw);
    return raw.value_or("");
  }
  // Messages come oldest first, so back() is the newest. A failed query gives an empty list, which
  // shows up as a mismatch in the caller's comparison.
  std::vector<std::string> activity(const std::string& area) {
    return app->db()
        .query<std::string>("SELECT msg FROM activity WHERE area=? ORDER BY id", area)
        .value_or(std::vector<std::string>{});
  }
  // Starts a sign-in through `route` and gives its link id.
  std::string start(const std::string& route, const std::string& bearer = {}) {
    auto got = call("POST", route, "{}", bearer);
    EXPECT_EQ(got.status, 200) << got.raw;
    return got.body["id"].str();
  }

  // A member, so it is built before SetUp asks for its address and is still there while TearDown
  // runs.
  FakeAccount hub;
  int64_t tick = 10'000'000;
  std::unique_ptr<Router> router;
};

// Follows one link through its whole life: unlinked, started, waiting, done, used up, unlinked
// again. Each step relies on the state the one before it left.
TEST_F(AccountTest, LinkingTheInstall) {
  std::string tok = userWithToken("aaaaaaaaaaaa", "owner", "admin");
  auto st = call("GET", "/api/account", "", tok);
  // Comparing the whole object also catches a field that was added. An install without an account
  // reports the plan "free".
  EXPECT_EQ(st.body, Json::parse(R"({"available":true,"linked":false,"email":"","plan":"free"})"));

  auto started = call("POST", "/api/account/link", "", tok, "Mozilla/5.0 (iPhone; CPU iPhone OS 17_0)");
  ASSERT_EQ(started.status, 200) << started.raw;
  std::string id = started.body["id"].str();
  EXPECT_EQ(id.size(), 24u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The exact key list is the contract with the browser: the id is the handle for polling, and the
  // service's secret must not be among the fields.
  EXPECT_EQ(started.body.keys(), (std::vector<std::string>{"id", "url", "code", "match"}));
  EXPECT_EQ(started.body["code"].str(), "C1");
  EXPECT_EQ(started.body["url"].str(), "https://account.invalid/link?code=C1");
  EXPECT_EQ(started.body["match"].str(), "01");
  auto links = hub.links();
  ASSERT_EQ(links.size(), 1u);
  const std::string secret = links[0]["secret"].str();
  // Searches the raw text rather than the parsed fields, so the secret would be found anywhere in
  // the answer.
  EXPECT_EQ(started.raw.find(secret), std::string::npos) << "the secret reached the browser";

  // A waiting answer leaves the sign-in pending, so the same id can be polled again below.
  EXPECT_EQ(call("POST", "/api/account/link/poll", idBody(id), tok).body, Json::parse(R"({"status":"waiting"})"));
  hub.post("/finish?status=done&email=%20Sam@Example.COM%20&name=Sam&plan=&token=acct-7");
  auto done = call("POST", "/api/account/link/poll", idBody(id), tok);
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.body, Json::parse(R"({"status":"done","email":"sam@example.com"})"));

  // What the service was sent: the install, the purpose, the site and the caller; then the secret.
  auto meta = installInfo(*app);
  ASSERT_TRUE(meta);
  // Only the link's own requests: the server's background check-in may reach the service meanwhile.
  std::vector<Json> reqs;
  for (Json& r : hub.requests())
    if (r["path"].str().starts_with("/v1/link/")) reqs.push_back(std::move(r));
  // One start and two polls. ASSERT, because the lines below index all three entries.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0]["path"].str(), "/v1/link/start");
  EXPECT_EQ(reqs[0]["userAgent"].str(), "Wardvale/" WV_VERSION);
  EXPECT_EQ(reqs[0]["contentType"].str(), "application/json");
  EXPECT_EQ(reqs[0]["body"], Json::object({{"install", meta->ID},
                                           {"purpose", "link"},
                                           {"name", "Wardvale"},
                                           {"from", "iPhone at 127.0.0.1"}}));
  for (int i : {1, 2}) {
    EXPECT_EQ(reqs[i]["path"].str(), "/v1/link/poll");
    EXPECT_EQ(reqs[i]["body"], Json::object({{"secret", secret}}));
  }

  EXPECT_EQ(meta->Account, "acct-7");
  EXPECT_EQ(meta->Plan, "free");
  EXPECT_EQ(meta->Email, "sam@example.com");
  EXPECT_EQ(userByID(app->host(), "aaaaaaaaaaaa")->AccountEmail, "sam@example.com");
  // Exactly one entry, so neither the start nor the waiting poll writes to the activity log.
  EXPECT_EQ(activity("account"), (std::vector<std::string>{"connected to the Wardvale account sam@example.com"}));
  EXPECT_EQ(call("GET", "/api/account", "", tok).body,
            Json::parse(R"({"available":true,"linked":true,"email":"sam@example.com","plan":"free"})"));

  // A finished sign-in is gone.
  auto again = call("POST", "/api/account/link/poll", idBody(id), tok);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["error"].str(), kExpired);

  auto unlinked = call("DELETE", "/api/account", "", tok);
  EXPECT_EQ(unlinked.body, Json::parse(R"({"ok":true})"));
  EXPECT_EQ(call("GET", "/api/account", "", tok).body,
            Json::parse(R"({"available":true,"linked":false,"email":"","plan":"free"})"));
  // Unlinking clears the account details but keeps the install's own ID.
  EXPECT_EQ(installInfo(*app)->ID, meta->ID);
  EXPECT_EQ(userByID(app->host(), "aaaaaaaaaaaa")->AccountEmail, "sam@example.com");  // users keep theirs

  // Viewers and strangers get nowhere.
  std::string viewer = userWithToken("bbbbbbbbbbbb", "kid", "viewer");
  // 403 is for a valid session with too low a role, 401 for no session at all.
  EXPECT_EQ(call("POST", "/api/account/link", "", viewer).status, 403);
  EXPECT_EQ(call("GET", "/api/account").status, 401);
}

// The account's email goes to the linking user if that user has none and nobody else holds it.
// Either way the install itself gets linked.
TEST_F(AccountTest, LinkingGivesTheLinkerTheEmailOnlyWhenFree) {
  struct Case {
    const char* name;
    std::string linkerEmail;
    std::string otherEmail;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"free", "", "", "sam@example.com"},
      {"taken by another user", "", "sam@example.com", ""},
      {"the linker has one", "me@example.com", "", "me@example.com"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The running number keeps ids, names and account tokens apart between cases, so a value left
    // from an earlier case can't satisfy a later check.
    std::string suffix = std::to_string(++n);
    std::string linker = "a0000000000" + suffix;
    std::string tok = userWithToken(linker, "linker" + suffix, "admin", c.linkerEmail);
    if (!c.otherEmail.empty()) userWithToken("b0000000000" + suffix, "other" + suffix, "viewer", c.otherEmail);
    std::string id = start("/api/account/link", tok);
    hub.post("/finish?status=done&email=sam@example.com&plan=plus&token=t" + suffix);
    auto got = call("POST", "/api/account/link/poll", idBody(id), tok);
    EXPECT_EQ(got.status, 200) << c.name << ": " << got.raw;
    EXPECT_EQ(userByID(app->host(), linker)->AccountEmail, c.want) << c.name;
    auto meta = installInfo(*app);
    EXPECT_EQ(meta->Account, "t" + suffix) << c.name;  // the install is linked all the same
    EXPECT_EQ(meta->Plan, "plus") << c.name;
    // Clean up so the next case starts without that e-mail.
    for (const auto& u : {linker, "b0000000000" + suffix}) (void)app->db().exec("DELETE FROM docs WHERE id=?", u);
  }
}

TEST_F(AccountTest, SignInWithAnAccount) {
  userWithToken("cccccccccccc", "sam", "viewer", "sam@example.com");
  struct Case {
    const char* name;
    std::string extra;  // beside the id in the poll body
    std::string wantKind, wantName;
  };
  // A device name in the poll body makes a "device" session with that name. Without one the
  // session is "web" and takes its name from the user agent, here "Mac".
  const std::vector<Case> cases = {
      {"app", R"(,"device":"Pixel 8")", "device", "Pixel 8"},
      {"browser", "", "web", "Mac"},
  };
  const std::string ua = "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)";
  for (const auto& c : cases) {
    std::string id = start("/api/auth/hub/start");
    EXPECT_EQ(call("POST", "/api/auth/hub/poll", idBody(id, c.extra), "", ua).body["status"].str(), "waiting");
    hub.post("/finish?status=done&email=SAM@example.com");
    auto got = call("POST", "/api/auth/hub/poll", idBody(id, c.extra), "", ua);
    ASSERT_EQ(got.status, 200) << c.name << ": " << got.raw;
    EXPECT_EQ(got.body["status"].str(), "done");
    EXPECT_EQ(got.body["user"], Json::parse(R"({"username":"sam","role":"viewer"})"));
    ASSERT_TRUE(got.cookie.starts_with("wv_session=")) << c.name;
    // "wv_session=" is 11 characters long, so the 48 characters after it are the token, without
    // the cookie's attributes.
    std::string raw = got.cookie.substr(11, 48);
    // A device also gets the token in the body; a browser gets it in the cookie alone.
    EXPECT_EQ(got.body["token"].str(), c.wantKind == "device" ? raw : "") << c.name;
    auto s = sessionFor(app->host(), raw);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->session.kind, c.wantKind);
    EXPECT_EQ(s->session.name, c.wantName);
    EXPECT_EQ(s->user.Username, "sam");
  }
  EXPECT_EQ(activity("login"), (std::vector<std::string>{"sam signed in with sam@example.com from 127.0.0.1 (Pixel 8)",
                                                         "sam signed in with sam@example.com from 127.0.0.1 (Mac)"}));
  EXPECT_EQ(hub.requests()[0]["body"]["purpose"].str(), "login");
}

// The service accepts the account each time, but no local user has its email, so every round
// counts as a failed login for the address.
TEST_F(AccountTest, SignInByAnUnknownAccountCountsTowardTheLimit) {
  for (int i = 0; i < 10; ++i) {
    std::string id = start("/api/auth/hub/start");
    hub.post("/finish?status=done&email=stranger@example.com");
    auto got = call("POST", "/api/auth/hub/poll", idBody(id));
    ASSERT_EQ(got.status, 403) << got.raw;
    EXPECT_EQ(got.body["error"].str(),
              "stranger@example.com isn't a user on this server yet. Ask the owner to add stranger@example.com "
              "in Settings › People, then try again.");
    EXPECT_EQ(got.cookie, "");
  }
  // Ten failures are allowed; the eleventh attempt is turned away already at the start.
  auto refused = call("POST", "/api/auth/hub/start", "{}");
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.body["error"].str(), "too many tries — wait 15 minutes");
  EXPECT_EQ(hub.links().size(), 10u);  // the refused start never reached the service
  // The same limit holds for passwords from that address.
  EXPECT_FALSE(loginAllowed(app->host(), "127.0.0.1"));
  // No sign-in is left open for the address, so the refusal rests on the failures and not on
  // unfinished attempts.
  EXPECT_TRUE(app->auth->clientPending.empty());
  auto warned = activity("login");
  ASSERT_EQ(warned.size(), 10u);
  EXPECT_EQ(warned[0], "stranger@example.com tried to sign in, but no user here uses that account");

  // The clock stood still during the loop, so all ten failures have the same age. Exactly 15
  // minutes is already enough to be let in again.
  tick += 15 * kMin;  // the failures age out
  EXPECT_EQ(call("POST", "/api/auth/hub/start", "{}").status, 200);
}

TEST_F(AccountTest, SetupMakesTheOwnerFromTheAccount) {
  struct Case {
    const char* accountName;
    const char* email;
    int status;
    std::string want;  // the owner's name, or the error
  };
  const std::vector<Case> cases = {
      {"Sam Lee", "sam.lee@example.com", 200, "Sam Lee"},
      {"  ", " Sam@Example.com ", 200, "sam"},
      {"Sam Lee", "", 400, "the account didn't give an email address — try again"},
      {"Sam Lee", "not-an-address", 400, "the account didn't give an email address — try again"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.email);
    std::string id = start("/api/setup/account/start");
    hub.post("/finish?status=done&name=" + escapeQuery(c.accountName) + "&email=" + escapeQuery(c.email));
    auto got = call("POST", "/api/setup/account/poll", idBody(id, R"(,"siteName":"Barn")"), "",
                    "Mozilla/5.0 (X11; Linux x86_64)");
    ASSERT_EQ(got.status, c.status) << got.raw;
    if (c.status != 200) {
      EXPECT_EQ(got.body["error"].str(), c.want);
      // A refused account must leave no user behind, or setup would count as over and the next
      // case could not start. That is also why this branch can skip the cleanup.
      EXPECT_FALSE(hasUsers(app->host()));
      continue;
    }
    EXPECT_EQ(got.body, Json::object({{"status", "done"},
                                      {"user", Json::object({{"username", c.want}, {"role", "admin"}})}}));
    auto owner = userByName(app->host(), c.want);
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->Role, "admin");
    // An owner made this way has no password hash.
    EXPECT_EQ(owner->Hash, "");
    EXPECT_EQ(owner->AccountEmail, lowerASCII(trimSpaceASCII(c.email)));
    auto s = sessionFor(app->host(), got.cookie.substr(11, 48));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->session.kind, "web");
    EXPECT_EQ(s->session.name, "Linux");
    EXPECT_EQ(siteName(*app->Settings()), "Barn");
    // back(), because the log keeps the entries of earlier cases even though their users are
    // deleted.
    EXPECT_EQ(activity("login").back(), c.want + " set up this server with " + owner->AccountEmail);

    // Once someone exists, setup is over.
    for (const char* route : {"/api/setup/account/start", "/api/setup/account/poll"}) {
      // The id was used up by the poll above, yet the answer is "already set up" and not the
      // expired text: the check for existing users wins over the id.
      auto late = call("POST", route, idBody(id));
      EXPECT_EQ(late.status, 400) << route;
      EXPECT_EQ(late.body["error"].str(), "already set up") << route;
    }
    (void)app->db().exec("DELETE FROM docs WHERE kind='user'");
  }
  // The service is asked to sign in, not to set up.
  for (const Json& r : hub.requests()) {
    if (r["path"].str() == "/v1/link/start") {
      EXPECT_EQ(r["body"]["purpose"].str(), "login");
    }
  }
}

// Checking for users and storing the owner must act as one step; otherwise several threads could
// each find an empty install and all succeed.
TEST_F(AccountTest, OwnersMadeAtTheSameMomentMakeOne) {
  std::vector<Result<User>> results;
  results.reserve(4);
  // All slots exist before the threads start, so each thread writes its own element with no lock
  // and no reallocation. A slot nobody filled keeps "not run" and fails the message check below.
  for (int i = 0; i < 4; ++i) results.emplace_back(fail("not run"));
  {
    // Holds the threads until all four have arrived, so the calls overlap as much as possible.
    // Declared before the threads, it is destroyed after they are joined.
    std::latch go(4);
    std::vector<std::jthread> ts;
    for (int i = 0; i < 4; ++i)
      ts.emplace_back([&, i] {
        go.arrive_and_wait();
        // The addresses differ, so a refusal can't be put down to a duplicate email.
        results[i] = createOwner(app->host(), "owner" + std::to_string(i) + "@example.com", "");
      });
  }
  int made = 0;
  for (const auto& r : results) {
    if (r) {
      ++made;
    } else {
      EXPECT_EQ(r.error().message(), "already set up");
    }
  }
  EXPECT_EQ(made, 1);
  // Counts the stored users as well, in case a call reported failure after writing one.
  EXPECT_EQ(app->db().queryOne<int64_t>("SELECT COUNT(*) FROM docs WHERE kind='user'").value().value_or(0), 1);
}

// A pending sign-in is tied to the purpose it was started for, and a text from the service is
// passed on in place of the standard one.
TEST_F(AccountTest, SignInsThatEndWithoutAnAccount) {
  std::string admin = userWithToken("dddddddddddd", "owner", "admin");
  struct Case {
    const char* name;
    std::string startRoute, pollRoute;
    std::string finish;  // the service's answer; empty: none set
    std::string want;
  };
  // The first three cases poll under the wrong purpose while the service is still waiting. In the
  // others the service ended the sign-in; a status the server has no special case for, such as
  // "denied", ends it too.
  const std::vector<Case> cases = {
      {"sign-in polled as setup", "/api/auth/hub/start", "/api/setup/account/poll", "", std::string(kExpired)},
      {"sign-in polled as link", "/api/auth/hub/start", "/api/account/link/poll", "", std::string(kExpired)},
      {"link polled as sign-in", "/api/account/link", "/api/auth/hub/poll", "", std::string(kExpired)},
      {"the service's own text", "/api/auth/hub/start", "/api/auth/hub/poll",
       "status=expired&error=the%20code%20ran%20out", "the code ran out"},
      {"expired without a text", "/api/account/link", "/api/account/link/poll", "status=expired",
       std::string(kExpired)},
      {"an unknown status", "/api/auth/hub/start", "/api/auth/hub/poll", "status=denied&error=you%20said%20no",
       "you said no"},
  };
  for (const auto& c : cases) {
    // The setup poll answers "already set up" while anyone exists; that case runs on an empty install.
    bool setup = c.pollRoute.starts_with("/api/setup");
    if (setup) (void)app->db().exec("DELETE FROM docs WHERE kind='user'");
    // In the setup case the admin was just deleted, so the token is stale. The sign-in start works
    // all the same, as it needs no session.
    std::string id = start(c.startRoute, admin);
    if (!c.finish.empty()) hub.post("/finish?" + c.finish);
    auto got = call("POST", c.pollRoute, idBody(id), admin);
    EXPECT_EQ(got.status, 400) << c.name << ": " << got.raw;
    EXPECT_EQ(got.body["error"].str(), c.want) << c.name;
    // The link cases that follow need a live admin, so the user and a new token are made again.
    if (setup) admin = userWithToken("dddddddddddd", "owner", "admin");
  }
  // A link the service ended is gone here too; one polled under another purpose is not.
  std::string id = start("/api/auth/hub/start");
  hub.post("/finish?status=expired&error=gone");
  // The first poll passes on the service's text and drops the sign-in, so the second finds nothing
  // under that id.
  EXPECT_EQ(call("POST", "/api/auth/hub/poll", idBody(id)).body["error"].str(), "gone");
  EXPECT_EQ(call("POST", "/api/auth/hub/poll", idBody(id)).body["error"].str(), kExpired);
  id = start("/api/auth/hub/start");
  EXPECT_EQ(call("POST", "/api/account/link/poll", idBody(id), admin).status, 400);
  // Still waiting, so a poll under the wrong purpose can't end someone's sign-in.
  EXPECT_EQ(call("POST", "/api/auth/hub/poll", idBody(id)).body["status"].str(), "waiting");

  // An empty body, broken JSON and a well-formed but unknown id all get the same answer as a stale
  // one.
  for (const std::string body : {"", "not json", R"({"id":"0123456789abcdef01234567"})"}) {
    auto got = call("POST", "/api/auth/hub/poll", body);
    EXPECT_EQ(got.status, 400) << body;
    EXPECT_EQ(got.body["error"].str(), kExpired) << body;
  }
}

TEST_F(AccountTest, ARestartForgetsPendingSignIns) {
  std::string id = start("/api/auth/hub/start");
  open();  // a restart on the same folders
  wire();
  // The service reports success, so the refusal below can come only from the restarted server no
  // longer knowing the id.
  hub.post("/finish?status=done&email=sam@example.com");
  auto got = call("POST", "/api/auth/hub/poll", idBody(id));
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(got.body["error"].str(), kExpired);
}

// With the first start at time T, the second comes at T + 16 minutes and the third one tick later.
// The limit is strict: an age of exactly 16 minutes is kept, one tick more is not.
TEST_F(AccountTest, PendingSignInsAgeOut) {
  std::string old = start("/api/auth/hub/start");
  tick += 16 * kMin;
  std::string edge = start("/api/auth/hub/start");  // exactly 16 minutes: still kept
  EXPECT_EQ(call("POST", "/api/auth/hub/poll", idBody(old)).body["status"].str(), "waiting");
  tick += 1;
  // Starting before polling means the test also passes if old entries are cleared only when a new
  // sign-in starts.
  start("/api/auth/hub/start");  // now the first is older than 16 minutes
  EXPECT_EQ(call("POST", "/api/auth/hub/poll", idBody(old)).body["error"].str(), kExpired);
  EXPECT_EQ(call("POST", "/api/auth/hub/poll", idBody(edge)).body["status"].str(), "waiting");
}

TEST_F(AccountTest, StartFailures) {
  struct Case {
    const char* name;
    std::string control;  // for /start; empty: the service is not there at all
    std::string want;
  };
  // The service's own text wins whenever there is one, even if the sole fault is a missing secret.
  // Without it, a bad answer and an unreachable service get different messages. The unreachable
  // case must stay last, because it changes the address for everything after it.
  const std::vector<Case> cases = {
      {"the service's own text", "status=503&error=down%20for%20maintenance", "down for maintenance"},
      {"a refusal without a text", "status=500", "the account service didn't answer — try again"},
      {"no secret", "secret=0", "the account service didn't answer — try again"},
      {"no secret but a text", "secret=0&error=slow%20down", "slow down"},
      {"nobody there", "", "couldn't reach the Wardvale account service — check this server's internet"},
  };
  std::string admin = userWithToken("eeeeeeeeeeee", "owner", "admin");
  for (const auto& c : cases) {
    if (c.control.empty()) {
      ::setenv("WV_HUB_URL", "http://127.0.0.1:1", 1);
    } else {
      hub.post("/start?" + c.control);
    }
    // Both routes must report a failure in the same words, so the service's setting has to last
    // for two starts.
    for (const char* route : {"/api/auth/hub/start", "/api/account/link"}) {
      auto got = call("POST", route, "{}", admin);
      EXPECT_EQ(got.status, 400) << c.name << " " << route;
      EXPECT_EQ(got.body["error"].str(), c.want) << c.name << " " << route;
    }
  }
  // Five cases on two routes make ten failed starts, as many as the failures that shut an address
  // out in the limit test. None may leave a pending entry or a mark against the caller.
  EXPECT_TRUE(app->auth->links.empty());
  EXPECT_TRUE(app->auth->clientFails.empty());  // a failed start costs the caller nothing

  ::unsetenv("WV_HUB_URL");
  // The address is looked up per request, so unsetting it takes effect without wiring the routes
  // again. The answer is 400 and not 429, which confirms that the failed starts weren't counted.
  auto none = call("POST", "/api/auth/hub/start", "{}");
  EXPECT_EQ(none.status, 400);
  EXPECT_EQ(none.body["error"].str(), "signing in with Google, Apple or email isn't available yet");
  EXPECT_EQ(call("GET", "/api/account", "", admin).body["available"], Json(false));
}

}  // namespace
}  // namespace wv
