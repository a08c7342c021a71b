// Sign-in: first setup, sign-in and sign-out, the caller's identity, the device token, the client's
// address behind trusted proxies, and the two sign-in throttles (per client and per user name).
#pragma once

#include <string>
#include <string_view>

#include "base/ctx.h"

namespace wv {

class App;
class Request;
class Router;

// The client's address: the peer, or behind a trusted proxy the last X-Forwarded-For entry that is not
// itself a trusted proxy.
std::string clientIP(const Request& req);
// The throttle key of a request: the Tailscale login a trusted proxy passes, else clientIP.
std::string loginKey(const Request& req);
bool isTrustedProxy(std::string_view addr);

// The throttles (state in app.auth).
bool loginAllowed(App& app, std::string_view key);
void loginFailed(App& app, std::string_view key);
Duration loginWait(App& app, std::string_view username);
void userLoginFailed(App& app, std::string_view username);
void userLoginOK(App& app, std::string_view username);

// A short device name for a User-Agent ("iPhone", "Windows", "Browser", ...).
std::string userAgentName(std::string_view userAgent);

// POST /api/setup, POST /api/auth/login, POST /api/auth/logout, GET /api/auth/me,
// POST /api/auth/device-token.
void routesSignIn(Router& r);

}  // namespace wv
