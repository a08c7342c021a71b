// Sign-in: first setup, sign-in and sign-out, the caller's identity, the device token, the client's
// address behind trusted proxies, and the two sign-in throttles (per client and per user name).
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

class CoreHost;  // core/host.h
class Headers;
class Request;
class Response;
class Router;
struct IPNet;
struct Route;

// The client's address: the peer, or behind a trusted proxy the last X-Forwarded-For entry that is not
// itself a trusted proxy.
std::string clientIP(const Request& req);
// The throttle key of a request: the Tailscale login a trusted proxy passes, else clientIP.
std::string loginKey(const Request& req);
// Whether the address is one of the proxies whose forwarding headers are believed
// (WV_TRUSTED_PROXIES, by default 127.0.0.1, ::1 and 172.17.0.1). Text that is no address is not.
bool isTrustedProxy(std::string_view addr);

// clientIP and loginKey for a peer address, the request's headers and a list of trusted networks.
std::string clientIPFrom(std::string_view peer, const Headers& headers, const std::vector<IPNet>& trusted);
std::string loginKeyFrom(std::string_view peer, const Headers& headers, const std::vector<IPNet>& trusted);
// The throttle key of a client address: an IPv4 address (also one mapped into IPv6) as it stands, an
// IPv6 address as its /64 ("2001:db8:1:2::/64"), since one household or host is handed a whole /64 and
// could otherwise take a fresh address for every attempt; text that is no address as it stands.
std::string addressKey(std::string_view ip);

// The throttles (state in app.auth). An attempt holds a place in each throttle from its check until
// its password was compared, and attempts under way count as failures already: attempts made at the
// same moment can never pass more password checks than the limits allow. Each place ends as a counted
// failure or is given back (a right password, a refusal by the other throttle, a cancelled wait, a busy
// bcrypt pool); LoginAttempt below does that bookkeeping.
//
// Whether the client key has fewer than 10 failures in the last 15 minutes, attempts under way
// included (prunes both tables now and then). When it has, the attempt holds a place for the key; when
// not, retryAfter (if given) is set to when it may try again.
bool loginAllowed(CoreHost& host, std::string_view key, Duration* retryAfter = nullptr);
// The attempt failed: its place becomes a failure of the key.
void loginFailed(CoreHost& host, std::string_view key);
// Gives the attempt's place back without counting it.
void loginRelease(CoreHost& host, std::string_view key);
// Counts a failure of the key that held no place (a sign-in the account service finished for an
// account no user has).
void countLoginFailure(CoreHost& host, std::string_view key);
// How long an attempt for the user name must wait before its password may be compared. From the third
// failure on (attempts under way count as failures) attempts are spaced 1, 2, 4, 8, then 16 seconds
// apart: each failure, and each attempt let through, moves the name's next slot that far on. Zero: the
// attempt may go on now and holds a place for the name. Anything else refuses it: nobody waits in a
// handler, the client is told when to come back (writeNameWait).
Duration loginWait(CoreHost& host, std::string_view username);
// The attempt failed: its place becomes a failure of the name.
void userLoginFailed(CoreHost& host, std::string_view username);
// The right password: the name's failures are forgotten and the attempt's place given back.
void userLoginOK(CoreHost& host, std::string_view username);
// Gives the attempt's place back without counting it.
void userLoginRelease(CoreHost& host, std::string_view username);

// One password attempt's places in the throttles, given back when it ends without failed() or ok().
class LoginAttempt {
 public:
  explicit LoginAttempt(CoreHost& host) : host_(host) {}
  ~LoginAttempt();
  LoginAttempt(const LoginAttempt&) = delete;
  LoginAttempt& operator=(const LoginAttempt&) = delete;

  // loginAllowed for the client key; when refused, retryAfter() says for how long.
  bool client(std::string key);
  // loginWait for the name: zero lets the attempt go on; anything else refuses it.
  Duration name(std::string username);
  Duration retryAfter() const { return retry_; }
  // The password was wrong: each place held becomes a failure.
  void failed();
  // The password was right: the name's failures are forgotten, the places given back.
  void ok();

 private:
  CoreHost& host_;
  std::optional<std::string> key_, name_;
  Duration retry_{};
};

// The refusals of the two throttles: 429 with the error text and Retry-After in whole seconds (at least
// one).
void writeClientWait(Response& res, Duration wait);
void writeNameWait(Response& res, Duration wait);

// Answers 503 with Retry-After for a request that found the bcrypt pool full.
void writeBusy(Response& res, const Error& err);

// A short device name for a User-Agent ("iPhone", "Windows", "Browser", ...).
std::string userAgentName(std::string_view userAgent);

// The process-wide lock under which the first owner is made, so that two first setups at the same
// moment make one owner (sign-in through the account service takes it too).
std::mutex& setupLock();

// The handlers.
void hSetup(CoreHost& host, Route& r);        // POST /api/setup
void hLogin(CoreHost& host, Route& r);        // POST /api/auth/login
void hLogout(CoreHost& host, Route& r);       // POST /api/auth/logout
void hMe(CoreHost& host, Route& r);           // GET /api/auth/me
void hDeviceToken(CoreHost& host, Route& r);  // POST /api/auth/device-token

// POST /api/setup, POST /api/auth/login, POST /api/auth/logout, GET /api/auth/me,
// POST /api/auth/device-token.
void routesSignIn(Router& r, CoreHost& host);

}  // namespace wv
