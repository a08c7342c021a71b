/*
 * Checks the router in four parts: path cleaning, choice of pattern, the fixed security headers,
 * and the guard that decides who reaches a handler. Requests are built in memory and served
 * directly, without a socket. The handlers write back what the router gave them (the pattern and
 * its parameters, or the caller's role, session kind and way in), so comparing a body shows both
 * which route ran and what it saw. The guard tests replace authentication with hooks, which lets a
 * table name any caller without storing a session.
 */
#include "core/router.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app_fixture.h"

namespace wv {
namespace {

TEST(RouterCleanPath, Table) {
  // An empty want means that the path is refused. Otherwise want is the decoded path, with
  // repeated slashes collapsed and dot segments resolved.
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  // A trailing slash survives cleaning: "/a/b/../" gives "/a/" but "/a/b/.." gives "/a". Climbing
  // above the root stops at the root. An encoded slash is refused because, once decoded, it would
  // look like a separator. The case with a raw NUL passes its length, 10, since a plain literal
  // would end at the NUL and test "/files/a" instead.
  const std::vector<Case> cases = {
      {"/", "/"},
      {"", "/"},
      {"/api/health", "/api/health"},
      {"/api//health", "/api/health"},
      {"//api///health//", "/api/health/"},
      {"/api/live/", "/api/live/"},
      {"/a/./b", "/a/b"},
      {"/a/b/.", "/a/b"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/../../etc/passwd", "/etc/passwd"},
      {"/api/x/..", "/api"},
      {"/api/%2e%2e/%2E%2E/secret", "/secret"},  // encoded dots are dots
      {"/api/events/a%20b/x.jpg", "/api/events/a b/x.jpg"},
      {"/files/a%2Fb", std::nullopt},
      {"/files/a%2fb", std::nullopt},
      {"/files/a%00b", std::nullopt},
      {std::string("/files/a\0b", 10), std::nullopt},
      {"/files/%zz", std::nullopt},
      {"/files/%4", std::nullopt},
      {"/files/%", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanPath(c.in), c.want) << "path " << c.in;
}

class RouterTest : public AppFixture {
 protected:
  // Registers each pattern (unguarded) with a handler that answers its pattern and its parameters.
  void add(Router& r, const std::string& pattern) {
    // The pattern is captured by value because the handler is called after add has returned. The
    // four names are the wildcards used by this fixture's patterns, and empty ones are left out,
    // so a match reads like "/mcp/k/{key} key=abc".
    r.route(pattern, "", [pattern](Route& rt) {
      std::string out = pattern;
      for (const char* n : {"id", "file", "action", "key"})
        if (!rt.param(n).empty()) out += std::string(" ") + n + "=" + std::string(rt.param(n));
      rt.res.write(out);
    });
  }
  struct Got {
    int status;
    std::string body;
  };
  // The response is read straight from memory, so a HEAD request still shows the body its handler
  // wrote. That is how the table can tell that HEAD reached the GET handler.
  Got call(Router& r, const std::string& method, const std::string& target, Headers h = {}) {
    Request req(method, target, std::move(h));
    Response res;
    r.serve(req, res);
    return {res.status(), res.body()};
  }
};

TEST_F(RouterTest, MostSpecificPatternWins) {
  Router r(app->host());
  // Wildcard patterns are added before the literal ones they overlap, and "/" before some longer
  // patterns, so a router that took the first match would fail the table.
  for (const char* p : {"GET /api/events/{id}/{file}", "GET /api/events/{id}/snapshot-crop.jpg",
                        "POST /api/people-train/{action}", "POST /api/people-train/plan", "/api/live/",
                        "/mcp", "/mcp/k/{key}", "/", "GET /api/health", "GET /api/debug/pprof/",
                        "GET /api/debug/pprof/profile", "DELETE /api/cameras/{id}"})
    add(r, p);

  struct Case {
    const char* method;
    const char* target;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/events/e1/snapshot-crop.jpg", "GET /api/events/{id}/snapshot-crop.jpg id=e1"},
      {"GET", "/api/events/e1/clip.mp4?x=1", "GET /api/events/{id}/{file} id=e1 file=clip.mp4"},
      {"GET", "/api/events/e%201/a.jpg", "GET /api/events/{id}/{file} id=e 1 file=a.jpg"},
      {"GET", "/api/events//a.jpg", "/"},  // collapsed to /api/events/a.jpg: no pattern of that depth
      {"POST", "/api/people-train/plan", "POST /api/people-train/plan"},
      {"POST", "/api/people-train/start", "POST /api/people-train/{action} action=start"},
      {"GET", "/api/live/ws", "/api/live/"},
      {"POST", "/api/live/webrtc", "/api/live/"},
      {"GET", "/api/live/", "/api/live/"},
      {"GET", "/api/live", "/"},  // a subtree pattern does not take its own name without the slash
      {"POST", "/mcp", "/mcp"},
      {"POST", "/mcp/k/abc", "/mcp/k/{key} key=abc"},
      {"GET", "/mcp/k/", "/"},  // a wildcard needs a non-empty segment
      {"GET", "/api/health", "GET /api/health"},
      {"HEAD", "/api/health", "GET /api/health"},
      {"DELETE", "/api/health", "/"},  // wrong method: the catch-all, never 405
      {"GET", "/api/health/", "/"},
      {"GET", "/api/x/../health", "GET /api/health"},
      {"GET", "/api/debug/pprof/goroutine", "GET /api/debug/pprof/"},
      {"GET", "/api/debug/pprof/profile", "GET /api/debug/pprof/profile"},
      {"DELETE", "/api/cameras/c1", "DELETE /api/cameras/{id} id=c1"},
      {"GET", "/api/cameras/c1", "/"},
      {"GET", "/index.html", "/"},
  };
  for (const auto& c : cases) {
    auto got = call(r, c.method, c.target);
    EXPECT_EQ(got.body, c.want) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, UnmatchedWithoutCatchAllAndRefusedPaths) {
  Router r(app->host());
  add(r, "GET /api/health");
  // With no catch-all registered, a known path with the wrong method is a 404, not a 405.
  auto api = call(r, "DELETE", "/api/health");
  EXPECT_EQ(api.status, 404);
  EXPECT_EQ(api.body, "{\"error\":\"not found\"}\n");
  EXPECT_EQ(call(r, "GET", "/nothing").status, 404);

  // Refused paths reach no handler, not even a registered catch-all.
  add(r, "/");
  // This pattern would match "/files/a%2fb" if the encoded slash were let through as part of one
  // segment, so the 404s below show that the refusal comes before matching.
  add(r, "GET /files/{file}");
  auto enc = call(r, "GET", "/api/events/a%2F..%2Fb");
  EXPECT_EQ(enc.status, 404);
  // Under /api/ the refusal is JSON; the /files/ paths below get plain text.
  EXPECT_EQ(enc.body, "{\"error\":\"not found\"}\n");
  for (const char* t : {"/files/a%2fb", "/files/%00", "/files/%g1"}) {
    auto got = call(r, "GET", t);
    EXPECT_EQ(got.status, 404) << t;
    EXPECT_EQ(got.body, "404 page not found\n") << t;
  }
}

TEST_F(RouterTest, DuplicateAndBadPatternsAreRefused) {
  Router r(app->host());
  r.route("GET /a", "", [](Route& rt) { rt.res.write("first"); });
  // A repeated pattern does not replace the first one: GET /a still answers "first". FETCH is not
  // an accepted method, and "c" lacks the leading slash.
  r.route("GET /a", "", [](Route& rt) { rt.res.write("second"); });
  r.route("FETCH /b", "", [](Route& rt) { rt.res.write("b"); });
  r.route("c", "", [](Route& rt) { rt.res.write("c"); });
  EXPECT_EQ(call(r, "GET", "/a").body, "first");
  EXPECT_EQ(call(r, "FETCH", "/b").status, 404);
}

TEST(RouterSecurityHeaders, OnEveryResponse) {
  // The inner handler sets its own status and body, so the test also shows that the wrapper adds
  // headers to an error answer and leaves its 404 alone.
  Handler h = securityHeaders([](Request&, Response& res) {
    res.setStatus(404);
    res.write("gone");
  });
  Request req("GET", "/missing.jpg");
  Response res;
  h(req, res);
  EXPECT_EQ(res.headers().get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.headers().get("Referrer-Policy"), "same-origin");
  EXPECT_EQ(res.headers().get("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(res.headers().get("Content-Security-Policy"),
            "script-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors "
            "'self'; img-src 'self' blob: data:; media-src 'self' blob: data:; worker-src 'self'; "
            "connect-src 'self' ws: wss: http: https:");
  EXPECT_EQ(res.status(), 404);
}

// ---- The guard, with a fake authenticate ----

class GuardTest : public AppFixture {
 protected:
  struct Got {
    int status;
    std::string body;
    // How many times the guard asked for the session cookie to be sent again.
    int cookies;
  };
  // Serves one request on a route of `role` for a caller authenticated as `auth` (nothing: nobody).
  Got call(std::string_view role, const std::string& method, const std::string& target,
           std::optional<Auth> auth, Headers h = {}, const char* pattern = nullptr) {
    int cookies = 0;
    GuardHooks hooks;
    // The guard reads sessions through the host the router was given, never another.
    CoreHost* host = &app->host();
    hooks.authenticate = [auth, host](CoreHost& h, Request&) {
      EXPECT_EQ(&h, host);
      return auth;
    };
    // The allow list for kiosk sessions is this one path, so /api/events stands for everything
    // outside it.
    hooks.kioskAllowed = [](const Route& r) { return r.path == "/api/state"; };
    // The counter is captured by reference, which holds because the router and its hooks live only
    // within this call. "tok" is the raw value that as() puts in every session.
    hooks.setCookie = [&cookies, host](CoreHost& h, Route&, std::string_view raw) {
      EXPECT_EQ(&h, host);
      EXPECT_EQ(raw, "tok");
      ++cookies;
    };
    Router r(app->host(), hooks);
    // Without an explicit pattern the route is made from the request itself, so it matches exactly
    // and the outcome depends on the guard alone. A HEAD case thus gets a HEAD pattern and does
    // not lean on the GET handler.
    std::string pat = pattern ? pattern : method + " " + std::string(Request(method, target).path());
    r.route(pat, role, [](Route& rt) {
      // Each part is added only when the guard has set it. On a public route the body is a bare
      // "ran", even though the hook would have named an admin.
      std::string out = "ran";
      if (userOf(rt)) out += " " + userOf(rt)->Role;
      if (sessOf(rt)) out += " " + sessOf(rt)->kind;
      if (!viaOf(rt).empty()) out += " " + std::string(viaOf(rt));
      rt.res.write(out);
    });
    Request req(method, target, std::move(h));
    Response res;
    r.serve(req, res);
    return {res.status(), res.body(), cookies};
  }
  static Auth as(std::string role, std::string kind, std::string via, bool extended = false) {
    Auth a;
    a.user.ID = "u1";
    a.user.Role = std::move(role);
    a.session.kind = std::move(kind);
    a.session.raw = "tok";
    a.session.extended = extended;
    a.via = std::move(via);
    return a;
  }
  static Headers xwv(const char* v) {
    Headers h;
    h.set("X-WV", v);
    return h;
  }
};

// The refusals also pin the order of the checks. A kiosk session of an admin on an admin route
// hears that screen links are view-only, so its kind is judged apart from its role, and on an
// allowed path it runs as a viewer. A cookie caller must send X-WV with the exact value "1" on a
// POST ("true" is refused), while GET, HEAD, the live proxy path, and bearer or query callers need
// no such header.
TEST_F(GuardTest, Steps) {
  const std::string signIn = "{\"error\":\"please sign in\"}\n";
  const std::string header = "{\"error\":\"missing request header\"}\n";
  const std::string mcp =
      "{\"error\":\"AI assistant keys only work with the assistant connection (/mcp)\"}\n";
  const std::string kiosk = "{\"error\":\"screen links are view-only\"}\n";
  const std::string admin = "{\"error\":\"only an admin can do that\"}\n";
  struct Case {
    const char* name;
    const char* role;
    const char* method;
    const char* target;
    std::optional<Auth> auth;
    Headers headers;
    int status;
    std::string body;
  };
  // clang-format off
  const std::vector<Case> cases = {
      {"public sees nobody", "", "POST", "/api/login", as("admin", "web", "cookie"), {}, 200, "ran"},
      {"nobody on user route", "user", "GET", "/api/state", std::nullopt, {}, 401, signIn},
      {"nobody on admin route", "admin", "GET", "/api/settings", std::nullopt, {}, 401, signIn},
      {"cookie GET", "user", "GET", "/api/state", as("viewer", "web", "cookie"), {},
       200, "ran viewer web cookie"},
      {"cookie HEAD", "user", "HEAD", "/api/state", as("viewer", "web", "cookie"), {},
       200, "ran viewer web cookie"},
      {"cookie POST no X-WV", "user", "POST", "/api/x", as("admin", "web", "cookie"), {},
       403, header},
      {"cookie POST X-WV 1", "user", "POST", "/api/x", as("admin", "web", "cookie"), xwv("1"),
       200, "ran admin web cookie"},
      {"cookie POST X-WV true", "user", "POST", "/api/x", as("admin", "web", "cookie"), xwv("true"),
       403, header},
      {"bearer POST no X-WV", "user", "POST", "/api/x", as("admin", "device", "bearer"), {},
       200, "ran admin device bearer"},
      {"query DELETE no X-WV", "user", "DELETE", "/api/x", as("admin", "web", "query"), {},
       200, "ran admin web query"},
      {"live proxy no X-WV", "user", "POST", "/api/live/webrtc", as("viewer", "web", "cookie"), {},
       200, "ran viewer web cookie"},
      {"mcp key", "user", "GET", "/api/state", as("admin", "mcp", "bearer"), {},
       403, mcp},
      {"kiosk on admin route", "admin", "GET", "/api/settings", as("admin", "kiosk", "query"), {},
       403, kiosk},
      {"kiosk off allow list", "user", "GET", "/api/events", as("admin", "kiosk", "query"), {},
       403, kiosk},
      {"kiosk allowed as viewer", "user", "GET", "/api/state", as("admin", "kiosk", "query"), {},
       200, "ran viewer kiosk query"},
      {"viewer on admin route", "admin", "GET", "/api/settings", as("viewer", "web", "cookie"), {},
       403, admin},
      {"admin on admin route", "admin", "GET", "/api/settings", as("admin", "web", "bearer"), {},
       200, "ran admin web bearer"},
  };
  // clang-format on

  for (const auto& c : cases) {
    auto got = call(c.role, c.method, c.target, c.auth, c.headers);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.body, c.body) << c.name;
    // No session in the table is marked extended, so even the accepted cookie requests must not
    // send a cookie.
    EXPECT_EQ(got.cookies, 0) << c.name;
  }
}

// The cookie goes out again only when the session was extended, the credential came as a cookie
// and the request was let through. Each of the last two calls breaks one of these conditions.
TEST_F(GuardTest, ExtendedCookieSessionIsSentAgain) {
  EXPECT_EQ(call("user", "GET", "/api/state", as("viewer", "web", "cookie", true)).cookies, 1);
  EXPECT_EQ(call("user", "GET", "/api/state", as("viewer", "web", "bearer", true)).cookies, 0);
  // Refused requests get no cookie.
  EXPECT_EQ(call("admin", "GET", "/api/state", as("viewer", "web", "cookie", true)).cookies, 0);
}

TEST_F(GuardTest, DefaultAuthenticateSignsNobodyIn) {
  // No hooks are passed here, so the router's own default decides: it names nobody, and a route
  // that needs a user answers 401.
  Router r(app->host());
  r.route("GET /api/state", "user", [](Route& rt) { rt.res.write("ran"); });
  Request req("GET", "/api/state");
  Response res;
  r.serve(req, res);
  EXPECT_EQ(res.status(), 401);
  EXPECT_EQ(res.body(), "{\"error\":\"please sign in\"}\n");
  EXPECT_EQ(res.headers().get("Content-Type"), "application/json");
  // The refusal is marked no-store, so a cache does not keep the 401 and show it again after the
  // user has signed in.
  EXPECT_EQ(res.headers().get("Cache-Control"), "no-store");
}

}  // namespace
}  // namespace wv
