// The route table as a whole: every route registered with its role, and over HTTP on the real binary
// each route answers its role's rule.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/app.h"
#include "core/sessions.h"
#include "core/users.h"
#include "e2e/server.h"
#include "net/raw_http.h"
#include "core/router.h"

namespace wv::e2e {
namespace {

using namespace std::chrono_literals;

// One row of the route list. The first test compares pattern and role exactly with what the router
// registered; the second turns the pattern into a real request and picks its checks by the role. A
// route that is added, dropped or given another role therefore needs its row changed here too.
struct Listed {
  std::string pattern;
  // Spelled as roleName returns it, since the two are compared as text.
  std::string role;  // "public", "user", "admin" or "own"
};

// The whole route list, as the interface documents it.
const std::vector<Listed> kCatalogue = {
    {"GET /api/health", "public"},
    {"/mcp", "own"},
    {"/mcp/k/{key}", "own"},
    {"/", "own"},
    {"POST /api/setup", "public"},
    {"POST /api/setup/account/start", "public"},
    {"POST /api/setup/account/poll", "public"},
    {"POST /api/auth/login", "public"},
    {"POST /api/auth/logout", "public"},
    {"GET /api/auth/me", "user"},
    {"POST /api/auth/device-token", "user"},
    {"POST /api/auth/hub/start", "public"},
    {"POST /api/auth/hub/poll", "public"},
    {"GET /api/account", "admin"},
    {"POST /api/account/link", "admin"},
    {"POST /api/account/link/poll", "admin"},
    {"DELETE /api/account", "admin"},
    {"POST /api/auth/password", "user"},
    {"GET /api/push/key", "public"},
    {"GET /api/state", "user"},
    {"GET /api/stream", "user"},
    {"GET /api/notifications/stream", "user"},
    {"GET /api/notifications/recent", "user"},
    {"POST /api/problems/report", "user"},
    {"POST /api/push/subscribe", "user"},
    {"POST /api/push/unsubscribe", "user"},
    {"POST /api/mode", "user"},
    {"GET /api/cameras-clock", "admin"},
    {"POST /api/cameras-clock", "admin"},
    {"GET /api/cameras/{id}/snapshot.jpg", "user"},
    {"POST /api/cameras/{id}/ptz", "user"},
    {"GET /api/cameras/{id}/presets", "user"},
    {"POST /api/cameras/{id}/feature", "user"},
    {"POST /api/cameras/{id}/trigger", "user"},
    {"/api/live/", "user"},
    {"GET /api/brands", "admin"},
    {"GET /api/discover", "admin"},
    {"POST /api/cameras/test", "admin"},
    {"POST /api/cameras", "admin"},
    {"PUT /api/cameras/{id}", "admin"},
    {"DELETE /api/cameras/{id}", "admin"},
    {"POST /api/cameras/order", "admin"},
    {"GET /api/timeline", "user"},
    {"GET /api/recordings/{id}", "user"},
    {"GET /api/recordings/{id}/view.mp4", "user"},
    {"GET /api/recordings/at", "user"},
    {"GET /api/frame", "user"},
    {"POST /api/export", "user"},
    {"GET /api/exports", "user"},
    {"GET /api/exports/{name}", "user"},
    {"GET /api/footage-check", "admin"},
    {"DELETE /api/exports/{name}", "admin"},
    {"GET /api/events/{id}/{file}", "own"},
    {"GET /api/events", "user"},
    {"GET /api/events/{id}", "user"},
    {"PATCH /api/events/{id}", "user"},
    {"POST /api/events/{id}/label", "user"},
    {"POST /api/events/reviewed", "user"},
    {"POST /api/events/{id}/ai", "admin"},
    {"DELETE /api/events/{id}", "admin"},
    {"GET /api/events/{id}/snapshot-crop.jpg", "own"},
    {"GET /api/alerts/unseen", "user"},
    {"POST /api/alerts/seen", "user"},
    {"GET /api/alert-devices/{id}/phone", "user"},
    {"PUT /api/alert-devices/{id}/phone", "user"},
    {"DELETE /api/alert-devices/{id}/phone", "user"},
    {"GET /api/alert-devices", "user"},
    {"GET /api/alert-devices/this", "user"},
    {"GET /api/alert-devices/{id}/alerts", "user"},
    {"PUT /api/alert-devices/{id}/alerts", "user"},
    {"DELETE /api/alert-devices/{id}/alerts", "user"},
    {"POST /api/alert-devices/{id}/test", "user"},
    {"DELETE /api/alert-devices/{id}", "user"},
    {"GET /api/hooks/{token}", "public"},
    {"POST /api/hooks/{token}", "public"},
    {"GET /api/devices", "user"},
    {"POST /api/devices/{id}/command", "admin"},
    {"POST /api/devices", "admin"},
    {"PUT /api/devices/{id}", "admin"},
    {"DELETE /api/devices/{id}", "admin"},
    {"GET /api/homeassistant/entities", "admin"},
    {"GET /api/automations", "user"},
    {"POST /api/automations", "admin"},
    {"PUT /api/automations/{id}", "admin"},
    {"DELETE /api/automations/{id}", "admin"},
    {"POST /api/automations/{id}/run", "admin"},
    {"GET /api/smarthome", "admin"},
    {"POST /api/smarthome/ha-test", "admin"},
    {"POST /api/smarthome/control", "admin"},
    {"GET /api/voice/clip/{file}", "public"},
    {"GET /api/voice", "admin"},
    {"PUT /api/voice", "admin"},
    {"POST /api/voice/download", "admin"},
    {"POST /api/voice/test", "admin"},
    {"GET /api/voice/preview", "admin"},
    {"GET /api/rules/who", "admin"},
    {"GET /api/layouts", "user"},
    {"POST /api/layouts", "admin"},
    {"PUT /api/layouts/{id}", "admin"},
    {"DELETE /api/layouts/{id}", "admin"},
    {"POST /api/screen-link", "admin"},
    {"GET /api/users", "admin"},
    {"POST /api/users", "admin"},
    {"PUT /api/users/{id}", "admin"},
    {"DELETE /api/users/{id}", "admin"},
    {"GET /api/sessions", "admin"},
    {"DELETE /api/sessions/{id}", "admin"},
    {"POST /api/agent-keys", "admin"},
    {"GET /api/settings", "admin"},
    {"PUT /api/settings", "admin"},
    {"POST /api/settings/test-notify", "admin"},
    {"POST /api/settings/test-backup", "admin"},
    {"POST /api/settings/test-ai", "admin"},
    {"GET /api/ai/kinds", "admin"},
    {"POST /api/ai/teach", "admin"},
    {"POST /api/ai/layout", "admin"},
    {"GET /api/ai/status", "admin"},
    {"GET /api/ai/plans", "admin"},
    {"POST /api/ai/plans/{plan}/{action}", "admin"},
    {"POST /api/ai/models", "admin"},
    {"GET /api/cameras/{id}/motion", "admin"},
    {"POST /api/cameras/{id}/learned-reset", "admin"},
    {"GET /api/learned", "admin"},
    {"DELETE /api/learned/{camera}", "admin"},
    {"GET /api/ai/graduation", "admin"},
    {"GET /api/cameras/{id}/motion/live", "admin"},
    {"PUT /api/cameras/{id}/motion/ignore", "admin"},
    {"GET /api/cameras/{id}/learning", "user"},
    {"PUT /api/cameras/{id}/learning", "admin"},
    {"GET /api/cameras/{id}/train", "user"},
    {"POST /api/events/{id}/teach", "user"},
    {"GET /api/learn/reasons", "user"},
    {"GET /api/ai/share/sent", "admin"},
    {"POST /api/ai/share/forget", "admin"},
    {"GET /api/ai/share", "admin"},
    {"POST /api/ai/share/now", "admin"},
    {"GET /api/ask/{id}", "user"},
    {"POST /api/ask/{id}/answer", "user"},
    {"GET /api/ask-waiting", "admin"},
    {"POST /api/ask-waiting/skip", "admin"},
    {"GET /api/cameras/{id}/coach", "admin"},
    {"POST /api/cameras/{id}/coach", "admin"},
    {"POST /api/cameras/{id}/coach/{sid}/apply", "admin"},
    {"POST /api/cameras/{id}/coach/{sid}/skip", "admin"},
    {"POST /api/cameras/{id}/coach-undo/{hid}", "admin"},
    {"GET /api/training/log", "admin"},
    {"GET /api/training/stats", "admin"},
    {"GET /api/training", "admin"},
    {"POST /api/training/run", "admin"},
    {"POST /api/training/stop", "admin"},
    {"PUT /api/training/settings", "admin"},
    {"GET /api/collections", "user"},
    {"POST /api/collections", "admin"},
    {"GET /api/collections/names", "user"},
    {"GET /api/collections/{id}", "user"},
    {"PUT /api/collections/{id}", "admin"},
    {"DELETE /api/collections/{id}", "admin"},
    {"POST /api/collections/{id}/backfill", "admin"},
    {"GET /api/collections/{id}/items", "user"},
    {"POST /api/collections/{id}/items/bulk", "admin"},
    {"GET /api/collections/{id}/zip", "user"},
    {"GET /api/collections/{id}/items/{item}/picture.jpg", "user"},
    {"PATCH /api/collections/{id}/items/{item}", "admin"},
    {"DELETE /api/collections/{id}/items/{item}", "admin"},
    {"POST /api/collections/{id}/items/{item}/move", "admin"},
    {"POST /api/events/{id}/collect", "admin"},
    {"GET /api/visits", "user"},
    {"GET /api/visits/{id}", "user"},
    {"GET /api/visits/{id}/pic/{name}", "user"},
    {"GET /api/visits/{id}/download.zip", "user"},
    {"DELETE /api/visits/{id}", "admin"},
    {"POST /api/visits/{id}/mine", "admin"},
    {"PUT /api/cameras/{id}/visits", "admin"},
    {"GET /api/visits-status", "admin"},
    {"GET /api/detector/local", "admin"},
    {"POST /api/detector/local/test", "admin"},
    {"GET /api/people", "user"},
    {"GET /api/people/{id}", "user"},
    {"GET /api/people/{id}/sightings", "user"},
    {"GET /api/people/{id}/photo.jpg", "user"},
    {"GET /api/people/{id}/export.zip", "user"},
    {"GET /api/people-export.zip", "user"},
    {"GET /api/people-sightings/{sid}/picture.jpg", "user"},
    {"PATCH /api/people/{id}", "admin"},
    {"POST /api/people/{id}/merge", "admin"},
    {"DELETE /api/people/{id}", "admin"},
    {"POST /api/people-sightings/{sid}/split", "admin"},
    {"DELETE /api/people-sightings/{sid}", "admin"},
    {"POST /api/people-suggestions/{id}", "admin"},
    {"GET /api/people-settings", "admin"},
    {"PUT /api/people-settings", "admin"},
    {"POST /api/people-delete-all", "admin"},
    {"GET /api/people-learn", "admin"},
    {"PUT /api/people-learn", "admin"},
    {"POST /api/people-learn/rematch", "admin"},
    {"GET /api/people-train", "admin"},
    {"POST /api/people-train/plan", "admin"},
    {"POST /api/people-train/start", "admin"},
    {"POST /api/people-train/{action}", "admin"},
    {"GET /api/people-train/log", "admin"},
    {"POST /api/people-train/log/{id}/undo", "admin"},
    {"GET /api/collections/{id}/ai-removed", "admin"},
    {"POST /api/collections/{id}/items/{item}/restore", "admin"},
    {"GET /api/sounds", "admin"},
    {"PUT /api/sounds-settings", "admin"},
    {"POST /api/sounds-reset", "admin"},
    {"POST /api/sounds/{id}/not-useful", "user"},
    {"GET /api/events/{id}/sound.wav", "user"},
    {"GET /api/people-sightings/{sid}/plate.jpg", "user"},
    {"GET /api/recognisers", "admin"},
    {"PUT /api/recognisers", "admin"},
    {"GET /api/app/latest", "public"},
    {"GET /api/system", "admin"},
    {"GET /api/readiness", "admin"},
    {"GET /api/update", "admin"},
    {"POST /api/update", "admin"},
    {"GET /api/problems", "admin"},
    {"POST /api/problems/{key}", "admin"},
    {"GET /api/activity", "admin"},
    {"POST /api/storage/cleanup", "admin"},
    {"GET /api/storage/plan", "admin"},
    {"PUT /api/storage/plan", "admin"},
    {"POST /api/import/frigate", "admin"},
    {"GET /api/downloads", "own"},
    {"GET /downloads/{file}", "own"},
    {"GET /api/debug/pprof/", "admin"},
    {"GET /api/debug/pprof/profile", "admin"},
    {"GET /api/debug/pprof/threads", "admin"},
};

// Turns the role the router holds into the catalogue's word: an empty role becomes "public",
// kOwnCheck becomes "own", and other roles such as "user" and "admin" pass through unchanged.
std::string roleName(const std::string& role) {
  if (role.empty()) return "public";
  if (role == kOwnCheck) return "own";
  return role;
}

// The method and the path of a pattern ("" for a method-less one).
std::pair<std::string, std::string> split(const std::string& pattern) {
  // Cuts at the first space: "GET /api/health" gives {"GET", "/api/health"}, while "/mcp" has no
  // space and gives {"", "/mcp"}. Callers read the empty method as a pattern that takes whatever
  // method comes.
  auto sp = pattern.find(' ');
  if (sp == std::string::npos) return {"", pattern};
  return {pattern.substr(0, sp), pattern.substr(sp + 1)};
}

// The pieces between the slashes: "/api/users" gives {"api", "users"}. A trailing slash leaves an
// empty last piece, so "/api/live/" gives {"api", "live", ""} and "/" gives {""}. Both concrete
// and takes rely on that empty piece.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  // Starts behind the leading slash, which would otherwise add an empty first piece.
  std::size_t at = 1;
  // With <= the loop runs once more when the path ends in a slash, and that turn adds the empty
  // last piece. An empty path gives no pieces at all.
  while (at <= path.size()) {
    auto slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    out.push_back(path.substr(at, slash - at));
    // Steps over the slash. After the last piece this is size + 1, which ends the loop.
    at = slash + 1;
  }
  return out;
}

// A concrete path for a pattern: each wildcard filled with a value that names nothing.
std::string concrete(const std::string& path) {
  // This pattern stands for everything below it and has no wildcard to fill, so a path under it is
  // given by hand.
  if (path == "/api/live/") return "/api/live/api/streams";
  std::string out;
  for (const auto& s : segments(path)) {
    out += '/';
    // "/api/events/{id}/{file}" becomes "/api/events/x1/nothing.jpg". The size is tested first
    // because a pattern ending in a slash, such as "/api/debug/pprof/", has an empty last piece,
    // on which front() must not be called; that piece is added back as it is, so the slash
    // survives.
    if (s.size() >= 2 && s.front() == '{') out += s == "{file}" ? "nothing.jpg" : "x1";
    else out += s;
  }
  return out;
}

// Whether a pattern of the catalogue takes method and path (the "/" catch-all aside).
bool takes(const Listed& l, const std::string& method, const std::string& path) {
  // Compares piece by piece, after the method and the number of pieces have been settled. The path
  // is a concrete one, as made by concrete().
  auto [m, p] = split(l.pattern);
  // The catch-all would match each path, and then no method would ever count as free in the search
  // for an untaken one.
  if (p == "/") return false;
  // A pattern without a method passes here whatever the request's method is.
  if (!m.empty() && m != method) return false;
  auto want = segments(p), got = segments(path);
  const bool subtree = p.back() == '/';
  if (subtree) {
    // Drops the empty piece behind the trailing slash, so that only the named part is compared.
    // "/api/live/" leaves {"api", "live"}.
    want.pop_back();
    // At least one more piece must follow: "/api/live/api/streams" has four against two and fits,
    // "/api/live" has two and does not.
    if (got.size() <= want.size()) return false;
  } else if (want.size() != got.size()) {
    return false;
  }
  // The checks above make got at least as long as want, so got[i] is in range. A wildcard accepts
  // whatever stands in its place; other pieces must be equal.
  for (std::size_t i = 0; i < want.size(); ++i)
    if (want[i].front() != '{' && want[i] != got[i]) return false;
  return true;
}

// Builds the application inside the test process, without starting the server, and lets it
// register its routes on a router of the test's own. That table is then compared with the
// catalogue.
TEST(RouteTable, EveryRouteWithItsRole) {
  TempDir dir;
  Config cfg;
  // Both folders lie in the temporary one, so the test touches no real data.
  cfg.DataDir = dir / "data";
  cfg.MediaDir = dir / "media";
  auto app = App::New(cfg);
  ASSERT_TRUE(app) << app.error().message();
  Router router((*app)->host());
  (*app)->routes(router);

  std::map<std::string, std::string> listed, registered;
  // emplace reports false for a key already there, so a pattern listed twice fails here instead of
  // vanishing in the map. The registered routes get the same check below.
  for (const auto& l : kCatalogue) EXPECT_TRUE(listed.emplace(l.pattern, l.role).second) << l.pattern;
  for (const auto& e : router.table())
    EXPECT_TRUE(registered.emplace(e.pattern, roleName(e.role)).second) << e.pattern;
  // Equality works both ways: it fails for a route missing from the catalogue, for a row nothing
  // registers, and for a role that differs.
  EXPECT_EQ(registered, listed);

  std::map<std::string, int> roles;
  int withMethod = 0;
  for (const auto& [pattern, role] : registered) {
    ++roles[role];
    // Adds 1 for a pattern that names a method and 0 for one that does not.
    withMethod += !split(pattern).first.empty();
  }
  // The totals are written out so that a change to the route list must be made knowingly, even
  // when table and catalogue agree. They hang together: 13 + 71 + 137 + 7 = 228, and the 4
  // patterns without a method ("/mcp", "/mcp/k/{key}", "/" and "/api/live/") leave 224.
  EXPECT_EQ(registered.size(), 228u);
  EXPECT_EQ(withMethod, 224);
  EXPECT_EQ(roles, (std::map<std::string, int>{{"public", 13}, {"user", 71}, {"admin", 137}, {"own", 7}}));
}

// What ask() returns. A status of 0 means that no answer could be read, which is why the tests
// also check for a status other than 0.
struct Got {
  int status = 0;
  std::string body;
};

// Holds the real server and the helpers that speak to it. The server is not started here: the test
// first has to put its users and sessions into the data folder.
class RoleRules : public ::testing::Test {
 protected:

  // One request on a fresh connection; a stream or relay is judged by its head alone.
  Got ask(const std::string& method, const std::string& target, const std::string& token = "") {
    // The port is read for each request, so ask() works only once the server has started and its
    // port is known.
    Client c(server_.port());
    EXPECT_TRUE(c.connected());
    // Content-Length: 0 tells the server that no body follows, also for POST, PUT and PATCH.
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Length: 0\r\n";
    // An empty token sends no Authorization header at all, which is how the tests ask as somebody
    // not signed in.
    if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
    c.send(req + "\r\n");
    const bool streams = target.starts_with("/api/stream") || target.starts_with("/api/notifications/stream") ||
                         target.starts_with("/api/live/");
    // An answer to HEAD has no body, and a stream that lets the caller in may not end. Without a
    // token a stream path is read in full, because the test looks for the refusal's text in the
    // body.
    const bool headOnly = method == "HEAD" || (streams && !token.empty());
    auto r = c.read(headOnly);
    if (!r) return {};
    return {r->status, r->body};
  }

  // A session of a new user with this role.
  std::string sessionOf(App& app, const std::string& name, const std::string& role) {
    // The user is saved first, then the session is made for the same object. If the session fails
    // the token is "", so ask() sends no credential and the role checks report a 401.
    User u{.Username = name, .Role = role};
    EXPECT_TRUE(SaveUser(app.host(), u, "long-enough-password"));
    return NewSessionPerm(app.host(), u, "web", "e2e", 0, "").value_or("");
  }

  // Given to openDataFolder before its start, and asked for its port by each request after it.
  Server server_;
};

// Whether the answer is one of the guard's refusals.
bool guardRefused(const Got& g) {
  return (g.status == 401 && g.body.find("please sign in") != std::string::npos) ||
         (g.status == 403 && g.body.find("only an admin can do that") != std::string::npos);
}

// Prepares an admin and a viewer, starts the server, then walks the catalogue with no token, the
// viewer's and the admin's as the role demands. After that come the routes with their own checks
// and the odd spellings of "/api".
TEST_F(RoleRules, EachRouteAnswersItsRolesRule) {
  std::string admin, viewer;
  {
    // The application lives only inside this block, so it has let go of the data folder before the
    // server starts on it. The two tokens are declared outside and outlive it.
    auto app = openDataFolder(server_, 2);
    ASSERT_TRUE(app);
    admin = sessionOf(*app, "ann", "admin");
    viewer = sessionOf(*app, "vic", "viewer");
  }
  ASSERT_TRUE(server_.start());
  // The port stays 0 until the server is up, so it is polled for up to 30 seconds.
  ASSERT_TRUE(eventually([&] { return server_.port() != 0; }, 30s)) << "the server did not start";

  // The requests are really carried out, in catalogue order and with the same two tokens
  // throughout. A request that ended one of these sessions would make the later routes answer 401.
  for (const auto& l : kCatalogue) {
    auto [method, path] = split(l.pattern);
    // Of the patterns without a method only "/api/live/" reaches the role checks below; the others
    // are "own".
    if (method.empty()) method = "GET";
    std::string target = concrete(path);
    // The profile would sample for seconds; one is enough to see who gets in.
    if (target.starts_with("/api/debug/pprof/profile")) target += "?seconds=1";
    // Adds the pattern to each failure message in this turn of the loop, since the checks
    // themselves do not name it.
    SCOPED_TRACE(l.pattern);

    if (l.role == "user" || l.role == "admin") {
      // Without a token "user" and "admin" routes answer alike: 401, not 403, as nobody is known
      // yet.
      Got none = ask(method, target);
      EXPECT_EQ(none.status, 401) << none.body;
      EXPECT_NE(none.body.find("please sign in"), std::string::npos) << none.body;
      Got v = ask(method, target, viewer);
      if (l.role == "admin") {
        EXPECT_EQ(v.status, 403);
        EXPECT_NE(v.body.find("only an admin can do that"), std::string::npos) << v.body;
      } else {
        // Only the guard is judged. The path names nothing, so a 404 or 400 from the handler is as
        // good as a 200 here.
        EXPECT_FALSE(guardRefused(v)) << v.status << " " << v.body;
      }
      // An admin must get past the guard on "user" routes as well as on "admin" ones.
      Got a = ask(method, target, admin);
      EXPECT_NE(a.status, 0);
      EXPECT_FALSE(guardRefused(a)) << a.status << " " << a.body;
    } else if (l.role == "public") {
      // Asked without a token, so a public route that came under the guard would show its 401
      // here.
      Got none = ask(method, target);
      EXPECT_NE(none.status, 0);
      EXPECT_FALSE(guardRefused(none)) << none.status << " " << none.body;
    }

    // A method no route of this path takes: the JSON 404 of an unknown API path.
    if (!path.starts_with("/api/") || path.starts_with("/api/live/")) continue;
    // Asks with the first method that no route takes, one per path. For "/api/health" that is
    // PATCH; for "/api/events/x1" PATCH is taken, so PUT is asked. Were all five taken, nothing
    // would be asked.
    for (std::string other : {"PATCH", "PUT", "DELETE", "POST", "GET"}) {
      // Searches the whole catalogue, because another row, even one with a wildcard, may take the
      // same path: "PATCH /api/events/{id}" also fits "/api/events/reviewed".
      bool taken = std::any_of(kCatalogue.begin(), kCatalogue.end(),
                               [&](const Listed& x) { return takes(x, other, target); });
      if (taken) continue;
      Got wrong = ask(other, target);
      EXPECT_EQ(wrong.status, 404) << other;
      // Compares without the newlines at the end. For an empty body find_last_not_of gives npos,
      // and npos + 1 is 0, so the comparison fails cleanly instead of throwing.
      EXPECT_EQ(wrong.body.substr(0, wrong.body.find_last_not_of('\n') + 1), R"({"error":"not found"})") << other;
      break;
    }
  }

  // The routes that check for themselves, without any credential.
  struct OwnCase {
    // One request, the status it must get and a piece of text its body must contain.
    std::string method, target;
    int status;
    std::string bodyHas;
  };
  // Written by hand, since "own" says nothing about the answer to expect: the page and the
  // downloads list are open, the assistant's routes and the event's file want a credential, and a
  // download that is not there gives a plain 404. A made-up key in the path is refused just like
  // none.
  const std::vector<OwnCase> own = {
      {"GET", "/", 200, "<!doctype html"},
      {"POST", "/mcp", 401, "add an AI assistant key"},
      {"POST", "/mcp/k/x1", 401, "add an AI assistant key"},
      {"GET", "/api/events/1/snapshot.jpg", 401, "please sign in"},
      {"GET", "/api/downloads", 200, "["},
      {"GET", "/downloads/app.apk", 404, "404 page not found"},
  };
  for (const auto& c : own) {
    // No token is passed, so the default "" sends the request without a credential.
    Got g = ask(c.method, c.target);
    EXPECT_EQ(g.status, c.status) << c.target << " " << g.body;
    EXPECT_NE(g.body.find(c.bodyHas), std::string::npos) << c.target << " " << g.body;
  }
  // With a credential the event's file is looked up: there is no event 1.
  EXPECT_EQ(ask("GET", "/api/events/1/snapshot.jpg", admin).status, 404);

  // The API's own name, however written, is an API path no route takes: never the application page.
  for (std::string target : {"/api", "/api/", "/api//", "/api/.", "/x/../api"})
    for (std::string method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH"})
      for (const std::string& token : {std::string(), admin}) {
        // 5 spellings, 6 methods and 2 callers make 60 requests. Signed in or not, the answer must
        // be the same 404, so the guard does not come first here.
        Got g = ask(method, target, token);
        EXPECT_EQ(g.status, 404) << method << " " << target;
        // An answer to HEAD carries no body, so its status is all there is to compare.
        if (method != "HEAD") {
          // Compared to the byte, with the newline at its end.
          EXPECT_EQ(g.body, "{\"error\":\"not found\"}\n") << method << " " << target;
        }
      }
}

}  // namespace
}  // namespace wv::e2e
