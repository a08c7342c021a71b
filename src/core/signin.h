// Sign-in: first setup, sign-in and sign-out, the caller's identity, the device token, the client's
// address behind trusted proxies, and the two sign-in throttles (per client and per user name).
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"

namespace wv {

class App;
class Headers;
class Request;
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

// The throttles (state in app.auth).
// Whether the client key has fewer than 10 failures in the last 15 minutes (prunes both tables now
// and then).
bool loginAllowed(App& app, std::string_view key);
void loginFailed(App& app, std::string_view key);
// How long the next attempt for the user name must wait; from the third failure on each call reserves
// the next free slot (1, 2, 4, 8, then 16 seconds apart).
Duration loginWait(App& app, std::string_view username);
void userLoginFailed(App& app, std::string_view username);
void userLoginOK(App& app, std::string_view username);

// A short device name for a User-Agent ("iPhone", "Windows", "Browser", ...).
std::string userAgentName(std::string_view userAgent);

// The process-wide lock under which the first owner is made, so that two first setups at the same
// moment make one owner (sign-in through the account service takes it too).
std::mutex& setupLock();

// The handlers.
void hSetup(Route& r);        // POST /api/setup
void hLogin(Route& r);        // POST /api/auth/login
void hLogout(Route& r);       // POST /api/auth/logout
void hMe(Route& r);           // GET /api/auth/me
void hDeviceToken(Route& r);  // POST /api/auth/device-token

// POST /api/setup, POST /api/auth/login, POST /api/auth/logout, GET /api/auth/me,
// POST /api/auth/device-token.
void routesSignIn(Router& r);

}  // namespace wv
