// The HTTP front: path cleaning, the route table with its matching rules, the access guard in front of
// each guarded route, and the security headers on every response.
//
// A handler gets one Route: the application, the request, the response, the values of the pattern's
// wildcards, and what the guard found out about the caller (user, session, and how the credential came).
// The table is filled once before the server starts and only read afterwards, so it needs no lock.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http.h"
#include "core/sessions.h"
#include "core/users.h"

namespace wv {

class App;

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
  App& app;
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

// The signed-in user, the session, the way the credential came; none / empty on a public route.
inline const User* userOf(const Route& r) { return r.user; }
inline const Session* sessOf(const Route& r) { return r.session; }
inline std::string_view viaOf(const Route& r) { return r.via; }

// The path of a request made fit for matching: percent-decoded, "." and ".." segments resolved, doubled
// slashes collapsed, a leading "/" ensured, a trailing "/" kept. Nothing when the path holds an encoded
// slash, an encoded or raw NUL, or a broken percent escape: such a path reaches no handler.
std::optional<std::string> cleanPath(std::string_view rawPath);

// The rights a wall-screen link lends its owner: an admin shrinks to a viewer, anyone else is unchanged.
User asViewer(const User& user);

// The session operations the guard depends on, replaceable in tests.
struct GuardHooks {
  std::function<std::optional<Auth>(App&, Request&)> authenticate = wv::authenticate;
  // Whether a wall-screen session may make this request.
  std::function<bool(const Route&)> kioskAllowed = [](const Route& r) {
    return wv::kioskAllowed(r.req.method(), r.path);
  };
  // Writes the session cookie again with the raw token.
  std::function<void(Route&, std::string_view rawToken)> setCookie = [](Route& r, std::string_view raw) {
    wv::setCookie(r.app, r.res, r.req, raw);
  };
};

// A handler that runs `h` only when the request's credentials satisfy `role` ("", "user", "admin").
RouteHandler guard(std::string role, RouteHandler h, std::shared_ptr<const GuardHooks> hooks);

// Puts the four fixed security headers on the response, then calls h.
Handler securityHeaders(Handler h);

class Router {
 public:
  explicit Router(App& app, GuardHooks hooks = {});
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Registers "METHOD /path" or "/path" behind the guard made for role. A pattern given twice, or
  // one that is not a pattern, is refused with a log line (the first registration stays).
  // Role "" is public: the guard then calls the handler at once, so the routes that check access
  // themselves are registered with it too.
  void route(std::string_view pattern, std::string_view role, RouteHandler handler);

  // Picks the handler for the request and runs it. Call only once every route is registered.
  void serve(Request& req, Response& res);
  // serve as a Handler; the router must outlive it.
  Handler handler();

 private:
  struct Entry;
  void add(std::string_view pattern, RouteHandler handler);

  App& app_;
  std::shared_ptr<const GuardHooks> hooks_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace wv
