// The HTTP front: path cleaning, the route table with its matching rules, the access guard in front of
// each guarded route, and the security headers on every response.
//
// A handler gets one Route: the request, the response, the values of the pattern's wildcards, and what
// the guard found out about the caller (user, session, and how the credential came). What a handler
// works with beyond that it captures when its route is registered.
// The table is filled once before the server starts and only read afterwards, so it needs no lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/sessions.h"
#include "core/users.h"
#include "net/http.h"
#include "net/url.h"  // cleanPath: what a route matches

namespace wv {

class CoreHost;  // core/host.h

// The values of a pattern's {name} segments, decoded.
class PathParams {
 public:
  void set(std::string name, std::string value);
  // The value under name; empty when the pattern has no such wildcard.
  std::string_view get(std::string_view name) const;
  bool empty() const { return items_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// One request on its way through the router to a handler.
struct Route {
  Request& req;
  Response& res;
  std::string path;  // decoded and cleaned
  PathParams params;
  // Set by the guard on routes of role "user" and "admin", never on public ones; valid only for the
  // handler's call, like the request itself.
  const User* user = nullptr;
  const Session* session = nullptr;
  std::string via;

  std::string_view param(std::string_view name) const { return params.get(name); }
};

using RouteHandler = std::function<void(Route&)>;

// Bodies of the sign-in and setup routes stay this small: a name, a password, a few words.
inline constexpr std::size_t kSmallBody = 16 << 10;

// What a route declares about its requests besides its handler.
struct RouteOptions {
  // A longer body is refused with 413 before any of it is read. Routes without a body may keep it.
  std::size_t bodyLimit = kDefaultBodyLimit;
  // The answer may last (an event stream, a relay, a download): it runs on a thread of its own under
  // the long-lived budgets instead of holding a handler slot.
  bool longLived = false;
  // Looks at the head alone, before the body is read; false refuses the request with the answer it
  // wrote. Must be cheap: it runs on the thread that reads requests.
  std::function<bool(Route&)> headCheck;
};

// Whether a cleaned path is the API's: "/api" itself or below it. An API path no route takes is answered
// with the JSON 404, never the browser application.
inline bool isAPIPath(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

// The signed-in user, the session, the way the credential came; none / empty on a public route.
inline const User* userOf(const Route& r) { return r.user; }
inline const Session* sessOf(const Route& r) { return r.session; }
inline std::string_view viaOf(const Route& r) { return r.via; }

// The rights a wall-screen link lends its owner: an admin shrinks to a viewer, anyone else is unchanged.
User asViewer(const User& user);

// Whether a request carries a credential at all (a session cookie, a bearer token, or for a read a "t"
// query value); whether it is valid is for authenticate to say.
bool hasCredential(const Request& req);

// The session operations the guard depends on, replaceable in tests. Each that needs sessions or
// users reads them through the sign-in host the router was given.
struct GuardHooks {
  std::function<std::optional<Auth>(CoreHost&, Request&)> authenticate = [](CoreHost& host, Request& req) {
    return wv::authenticate(host, req);
  };
  std::function<bool(const Request&)> hasCredential = wv::hasCredential;
  // Whether a wall-screen session may make this request.
  std::function<bool(const Route&)> kioskAllowed = [](const Route& r) {
    return wv::kioskAllowed(r.req.method(), r.path);
  };
  // Writes the session cookie again with the raw token.
  std::function<void(CoreHost&, Route&, std::string_view rawToken)> setCookie =
      [](CoreHost& host, Route& r, std::string_view raw) { wv::setCookie(host, r.res, r.req, raw); };
};

// The role of a route that decides access itself: like a public one it gets no guard, but it is listed
// apart so the table says which routes check for themselves.
inline constexpr std::string_view kOwnCheck = "own";

// One registered route as the table lists it.
struct RouteInfo {
  std::string pattern;
  std::string role;  // "", "user", "admin" or kOwnCheck
};

// A handler that runs `h` only when the request's credentials satisfy `role` ("", "user", "admin";
// kOwnCheck is like "").
// A long-lived request is also counted against its user's budget (503 beyond it). The hooks read
// sessions and users through host, which must outlive the handler.
RouteHandler guard(std::string role, RouteHandler h, CoreHost& host, std::shared_ptr<const GuardHooks> hooks);

// Sets the four fixed security headers.
void setSecurityHeaders(Headers& h);

// Puts the four fixed security headers on the response, then calls h.
Handler securityHeaders(Handler h);

class Router {
 public:
  // The guard reads sessions and users through host, which must outlive the router.
  explicit Router(CoreHost& host, GuardHooks hooks = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers "METHOD /path" or "/path" behind the guard made for role. A pattern given twice, or
  // one that is not a pattern, is refused with a log line (the first registration stays).
  // Role "" is public: the guard then calls the handler at once; so it does for kOwnCheck, the role of
  // the routes that check access themselves.
  void route(std::string_view pattern, std::string_view role, RouteHandler handler, RouteOptions opts = {});

  // Every registered route in the order of registration.
  std::vector<RouteInfo> table() const;

  // Picks the handler for the request and runs it. Call only once every route is registered.
  void serve(Request& req, Response& res);
  // serve as a Handler; the router must outlive it.
  Handler handler();

  // Decides from a request's head alone what can be decided before its body: the security headers,
  // then 404 for an API path no route takes, 401 for a guarded route and a request without any
  // credential, the route's own head check; otherwise the route's body limit and whether it is
  // long-lived.
  Admission admit(Request& req, Response& res);
  // admit as the server's Admit; the router must outlive it.
  Admit admitter();

 private:
  struct Entry;
  void add(std::string_view pattern, std::string_view role, RouteHandler handler, RouteOptions opts);
  const Entry* match(std::string_view method, const std::vector<std::string_view>& segs) const;

  CoreHost& host_;
  std::shared_ptr<const GuardHooks> hooks_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace wv
