// Sessions: the row behind every signed-in caller, its token, kinds and lifetimes, the sliding expiry,
// finding the caller's session from a request, the wall-screen allow list and the session cookie.
//
// Only the SHA-256 of a raw token is stored; the raw token is handed to the client once.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/users.h"

namespace wv {

class CoreHost;  // core/host.h
class Request;
class Response;
class Router;
struct Route;

// One session row, plus what a lookup adds and is never stored.
struct Session {
  std::string tokenHash;  // the row's token: lower-case hex SHA-256 of the raw token
  std::string userId;
  std::string kind;  // "web", "device", "kiosk" or "mcp"
  std::string name;
  int64_t created = 0;   // Unix ms
  int64_t lastUsed = 0;  // Unix ms
  int64_t expires = 0;   // Unix ms
  std::string perm;      // "read" or "write" for "mcp"; empty otherwise
  std::string id;        // the first 16 digits of tokenHash (the listing's id)

  std::string raw;        // the raw token the request presented
  bool extended = false;  // this lookup moved the expiry forward

  static constexpr auto jsonFields() {
    using R = Session;
    return json::fields(json::field("userId", &R::userId),     json::field("kind", &R::kind),
                        json::field("name", &R::name),         json::field("created", &R::created),
                        json::field("lastUsed", &R::lastUsed), json::field("expires", &R::expires),
                        json::field("id", &R::id),             json::field("perm", &R::perm));
  }
};

// What authenticating a request gives: the user, the session and the way the credential arrived
// ("cookie", "bearer" or "query").
struct Auth {
  User user;
  Session session;
  std::string via;
};

// The in-memory state of sign-in that lives as long as the application: the touch table of the
// sliding expiry and the sign-in throttle. Each part has its own lock.
struct AuthState;

// The session cookie's name.
inline constexpr std::string_view kSessionCookie = "wv_session";

// The value of the request's first session cookie; empty when there is none.
std::string sessionCookieValue(const Request& req);

// Lower-case hex SHA-256 of the raw token (64 characters).
std::string hashToken(std::string_view raw);

// A new session row for the user; days <= 0 means the settings' sessionDays. Gives the raw token. At
// the quota of sessions per user the least recently used browser and app sessions end to make room
// (makeRoomForSession, core/quotas.h); an Errc::limit error when none can.
Result<std::string> NewSessionPerm(CoreHost& host, const User& user, std::string_view kind, std::string_view name,
                                   int days, std::string_view perm);

// The user and session of a raw token, applying the sliding expiry; none when it is not valid.
// Sessions in use are kept in memory (the host's sessionCache) and read from the store again as soon as any
// session or stored user has changed, so an ended session or a changed user is never served stale.
std::optional<Auth> sessionFor(CoreHost& host, std::string_view raw);

// The caller of a request: cookie, then bearer token, then (GET and HEAD only) the query value t.
std::optional<Auth> authenticate(CoreHost& host, Request& req);

// Whether a wall-screen session may make this request. `path` is the cleaned path.
bool kioskAllowed(std::string_view method, std::string_view path);

// Writes the session cookie with the raw token.
void setCookie(CoreHost& host, Response& res, const Request& req, std::string_view raw);

// The sessions of a user (every user's when userId is empty), most recently used first.
std::vector<Session> Sessions(CoreHost& host, std::string_view userId);
// Deletes the sessions whose token hash starts with id (ids under 12 characters, or holding "%" or
// "_", delete nothing).
void RevokeSession(CoreHost& host, std::string_view id);
// Deletes the user's web and device sessions except the one with keepHash; gives how many went.
int SignOutOthers(CoreHost& host, std::string_view userId, std::string_view keepHash);

// The device id of a session for the alert devices: "s-" and the first 16 digits of its token hash.
std::string sessionDeviceID(std::string_view tokenHash);

// GET /api/sessions, DELETE /api/sessions/{id}, POST /api/screen-link, POST /api/agent-keys.
void routesSessions(Router& r, CoreHost& host);

}  // namespace wv
