/*
 * Finds the route for a request and runs its handler behind the access guard. The table is
 * consulted twice for a request: admit looks at the head and either answers at once or passes on
 * the route's limits, and serve later matches again, fills in the path values and calls the
 * handler. route wraps each handler in guard when it is registered, so serve itself knows nothing
 * of roles. admit tests only that a credential is present; guard is where it is verified.
 */
#include "core/router.h"

#include <algorithm>

#include "base/log.h"
#include "net/api.h"
#include "net/notbuilt.h"

namespace wv {

void PathParams::set(std::string name, std::string value) {
  for (auto& [k, v] : items_) {
    // A name used twice in one pattern keeps the value of the later segment.
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  items_.emplace_back(std::move(name), std::move(value));
}

std::string_view PathParams::get(std::string_view name) const {
  for (const auto& [k, v] : items_)
    if (k == name) return v;
  return {};
}

namespace {

// Splits "/a/b/" into {"a", "b", ""}; "/" into {""}.
std::vector<std::string_view> splitPath(std::string_view p) {
  // The pieces are views into p, so the string behind it must outlive them. There is at least one
  // piece, even for an empty path, which lets add call back() on the result.
  std::vector<std::string_view> out;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  for (;;) {
    auto i = p.find('/');
    out.push_back(p.substr(0, i));
    if (i == std::string_view::npos) break;
    p.remove_prefix(i + 1);
  }
  return out;
}

bool isMethod(std::string_view m) {
  return m == "GET" || m == "POST" || m == "PUT" || m == "DELETE" || m == "PATCH" || m == "HEAD" ||
         m == "OPTIONS";
}

}  // namespace

User asViewer(const User& user) {
  User u = user;
  if (u.Role == "admin") u.Role = "viewer";
  return u;
}

RouteHandler guard(std::string role, RouteHandler h, CoreHost& host, std::shared_ptr<const GuardHooks> hooks) {
  if (role.empty() || role == kOwnCheck) return h;
  return [role = std::move(role), h = std::move(h), &host, hooks = std::move(hooks)](Route& r) {
    // auth lives in this call, and the Route's user and session pointers lead into it; that is why
    // they are cleared after the handler returns.
    std::optional<Auth> auth = hooks->authenticate(host, r.req);
    if (!auth) return writeErr(r.res, 401, "please sign in");
    const std::string& method = r.req.method();
    // A browser attaches cookies by itself, even to a form posted from another site, but such a
    // form cannot add a header of its own. Requiring X-WV shows that a script allowed to set it
    // made the request. Credentials that came another way skip this test.
    if (auth->via == "cookie" && method != "GET" && method != "HEAD" && r.req.header("X-WV") != "1" &&
        !r.path.starts_with("/api/live/"))
      return writeErr(r.res, 403, "missing request header");
    if (auth->session.kind == "mcp")
      return writeErr(r.res, 403, "AI assistant keys only work with the assistant connection (/mcp)");
    if (auth->session.kind == "kiosk") {
      // Tested against the route's role before the user is reduced to a viewer, so a screen link
      // made by an admin opens no admin route, and the handler sees the reduced role.
      if (role == "admin" || !hooks->kioskAllowed(r))
        return writeErr(r.res, 403, "screen links are view-only");
      auth->user = asViewer(auth->user);
    }
    // Only "admin" asks for more than a valid sign-in here.
    if (role == "admin" && auth->user.Role != "admin")
      return writeErr(r.res, 403, "only an admin can do that");
    // Placed after the access checks, so a request refused by them is not counted against the
    // user.
    if (!r.req.countUser(auth->user.ID)) return writeBusy(r.res);
    // Done before the handler runs, so the cookie is among the headers when the answer is written.
    if (auth->via == "cookie" && auth->session.extended) hooks->setCookie(host, r, auth->session.raw);
    r.user = &auth->user;
    r.session = &auth->session;
    r.via = auth->via;
    h(r);
    r.user = nullptr;
    r.session = nullptr;
  };
}

bool hasCredential(const Request& req) {
  if (!sessionCookieValue(req).empty()) return true;
  if (req.header("Authorization").starts_with("Bearer ")) return true;
  return (req.method() == "GET" || req.method() == "HEAD") && !req.queryValue("t").empty();
}

void setSecurityHeaders(Headers& hd) {
  hd.set("X-Content-Type-Options", "nosniff");
  hd.set("Referrer-Policy", "same-origin");
  hd.set("X-Frame-Options", "SAMEORIGIN");
  // With script-src 'self' browsers run no inline scripts, so pages must load their code from
  // files of this origin.
  hd.set("Content-Security-Policy",
         "script-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors "
         "'self'; img-src 'self' blob: data:; media-src 'self' blob: data:; worker-src 'self'; "
         "connect-src 'self' ws: wss: http: https:");
}

Handler securityHeaders(Handler h) {
  return [h = std::move(h)](Request& req, Response& res) {
    setSecurityHeaders(res.headers());
    h(req, res);
  };
}

// One row of the table. "GET /api/x/{id}" becomes method GET and segs {"api", "x", "{id}"}; a
// final "/" sets subtree instead of adding a segment, so "/" alone has no segs at all.
struct Router::Entry {
  std::string pattern;
  std::string method;             // empty: any method
  std::vector<std::string> segs;  // for a subtree, the segments before the final "/"
  bool subtree = false;
  std::string role;
  RouteOptions opts;
  RouteHandler handler;

  // The "/" catch-all: it serves the browser application, never an API path.
  bool catchAll() const { return subtree && segs.empty(); }

  static bool wild(std::string_view s) { return s.size() >= 2 && s.front() == '{' && s.back() == '}'; }

  bool match(const std::vector<std::string_view>& req, PathParams* params) const {
    // A request for "/a/" splits into {"a", ""}, so the subtree "/a/" takes "/a/" and "/a/b" but
    // not "/a", which has only one segment.
    if (subtree ? req.size() <= segs.size() : req.size() != segs.size()) return false;
    for (std::size_t i = 0; i < segs.size(); ++i) {
      if (wild(segs[i])) {
        // A wildcard needs a value: "/x/{id}" does not take "/x/".
        if (req[i].empty()) return false;
      } else if (segs[i] != req[i]) {
        return false;
      }
    }
    // Filled in only once the whole pattern has matched, so a failed try leaves params as they
    // were.
    if (params)
      for (std::size_t i = 0; i < segs.size(); ++i)
        if (wild(segs[i])) params->set(segs[i].substr(1, segs[i].size() - 2), std::string(req[i]));
    return true;
  }

  // Whether this pattern is more specific than o, both matching one path: the first place where one
  // has a literal and the other a wildcard decides; else the longer one (a subtree covers less the
  // longer its prefix); else the exact one over the subtree.
  bool beats(const Entry& o) const {
    std::size_t n = std::min(segs.size(), o.segs.size());
    for (std::size_t i = 0; i < n; ++i) {
      bool a = wild(segs[i]), b = wild(o.segs[i]);
      // For "/a/b" the pattern "/a/b" beats "/a/{x}": at the second segment only the other one is
      // wild, so b is true.
      if (a != b) return b;
    }
    if (segs.size() != o.segs.size()) return segs.size() > o.segs.size();
    return !subtree && o.subtree;
  }
};

Router::Router(CoreHost& host, GuardHooks hooks)
    : host_(host), hooks_(std::make_shared<const GuardHooks>(std::move(hooks))) {}
// Defined here because destroying the unique_ptrs needs the complete Entry, which the header only
// declares.
Router::~Router() = default;

void Router::route(std::string_view pattern, std::string_view role, RouteHandler handler, RouteOptions opts) {
  // The role goes both into the guard and into the entry, where admit reads it; the two must
  // agree.
  add(pattern, role, guard(std::string(role), std::move(handler), host_, hooks_), std::move(opts));
}

void Router::add(std::string_view pattern, std::string_view role, RouteHandler handler, RouteOptions opts) {
  auto e = std::make_unique<Entry>();
  e->pattern = std::string(pattern);
  std::string_view path = pattern;
  if (auto sp = pattern.find(' '); sp != std::string_view::npos) {
    e->method = std::string(pattern.substr(0, sp));
    path = pattern.substr(sp + 1);
    if (!isMethod(e->method)) {
      logf("http: route {}: unknown method", pattern);
      return;
    }
  }
  if (path.empty() || path.front() != '/') {
    logf("http: route {}: the path must begin with /", pattern);
    return;
  }
  for (const auto& o : entries_) {
    // Compares the text alone, so "/a/{x}" and "/a/{y}" both register; on a path that fits both,
    // the earlier one wins because neither beats the other.
    if (o->pattern == e->pattern) {
      logf("http: route {} registered twice", pattern);
      return;
    }
  }
  auto segs = splitPath(path);
  if (segs.back().empty()) {
    e->subtree = true;
    segs.pop_back();
  }
  for (auto s : segs) e->segs.emplace_back(s);
  e->role = std::string(role);
  e->opts = std::move(opts);
  e->handler = std::move(handler);
  entries_.push_back(std::move(e));
}

void Router::serve(Request& req, Response& res) {
  std::optional<std::string> path = cleanPath(req.path());
  if (!path) {
    // A path that cannot be cleaned safely reaches no handler, not even the catch-all.
    if (isAPIPath(req.path())) return writeErr(res, 404, "not found");
    return notFound(req, res);
  }
  auto segs = splitPath(*path);
  const Entry* best = match(req.method(), segs);
  Route r{req, res, *path};
  if (!best) {
    // Only when no "/" catch-all is registered.
    if (isAPIPath(*path)) return writeErr(res, 404, "not found");
    return notFound(req, res);
  }
  // The search ran without collecting values, so the winner is matched once more to fill in
  // params.
  best->match(segs, &r.params);
  best->handler(r);
}

const Router::Entry* Router::match(std::string_view method, const std::vector<std::string_view>& segs) const {
  const Entry* best = nullptr;
  auto pick = [&](std::string_view m) {
    for (const auto& e : entries_)
      if (e->method == m && e->match(segs, nullptr) && (!best || e->beats(*best))) best = e.get();
  };
  // The method outranks the pattern: for a GET, any matching "GET" route, even a broad subtree, is
  // taken before a more exact route without a method. HEAD falls back to GET routes before those.
  pick(method);
  if (!best && method == "HEAD") pick("GET");
  if (!best) pick("");
  return best;
}

std::function<void(Route&)> notBuilt(std::string message) {
  return [message = std::move(message)](Route& r) { notAvailableYet(r.res, message); };
}

std::vector<RouteInfo> Router::table() const {
  std::vector<RouteInfo> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back({e->pattern, e->role});
  return out;
}

Handler Router::handler() {
  return [this](Request& req, Response& res) { serve(req, res); };
}

Admission Router::admit(Request& req, Response& res) {
  setSecurityHeaders(res.headers());
  Admission out;
  auto refused = [&out] {
    // Tells the caller that the response is already written and the request goes no further.
    out.answered = true;
    return out;
  };
  std::optional<std::string> path = cleanPath(req.path());
  if (!path) {
    if (isAPIPath(req.path())) writeErr(res, 404, "not found");
    else notFound(req, res);
    return refused();
  }
  auto segs = splitPath(*path);
  const Entry* e = match(req.method(), segs);
  // "/api/nope" does match a registered "/", but for an API path that counts as no match and gets
  // the JSON 404.
  if (!e || (e->catchAll() && isAPIPath(*path))) {
    if (isAPIPath(*path)) writeErr(res, 404, "not found");
    else notFound(req, res);
    return refused();
  }
  // Without any credential the guard can only refuse; with one, it is checked after the body as ever.
  if (!e->role.empty() && e->role != kOwnCheck && !hooks_->hasCredential(req)) {
    writeErr(res, 401, "please sign in");
    return refused();
  }
  if (e->opts.headCheck) {
    // The guard has not run yet, so a head check sees the path and its values but no user or
    // session. serve builds a Route of its own later, and nothing set on this one reaches the
    // handler.
    Route r{req, res, *path};
    e->match(segs, &r.params);
    if (!e->opts.headCheck(r)) return refused();
  }
  out.bodyLimit = e->opts.bodyLimit;
  out.longLived = e->opts.longLived;
  return out;
}

Admit Router::admitter() {
  return [this](Request& req, Response& res) { return admit(req, res); };
}

}  // namespace wv
