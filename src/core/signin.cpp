#include "core/signin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <tuple>

#include "base/text.h"
#include "core/account.h"
#include "core/auth_state.h"
#include "core/host.h"
#include "core/quotas.h"
#include "core/sessions.h"
#include "core/settings_values.h"
#include "core/tables.h"
#include "core/users.h"
#include "net/api.h"
#include "net/http.h"
#include "core/router.h"
#include "net/url.h"
#include "store/db.h"

using namespace std::chrono_literals;

namespace wv {

namespace {

constexpr int64_t kFailWindowMs = 15 * 60 * 1000;  // failures count this long
constexpr int64_t kPruneEveryMs = 5 * 60 * 1000;
constexpr std::size_t kMaxClientFailures = 10;
constexpr int kBackOffFrom = 3;         // failures of a name before its attempts are spaced out
constexpr int kMaxDoublings = 4;        // 1, 2, 4, 8, then 16 seconds
constexpr Duration kFailDelay = 400ms;
// A Tailscale login is kept apart from addresses by a prefix no address can have.
constexpr std::string_view kTailscalePrefix = "tailscale ";
// Names longer than this are throttled under their hash, so a huge name cannot bloat the table.
constexpr std::size_t kMaxNameKey = 256;

bool inNets(std::string_view ip, const std::vector<IPNet>& nets) {
  return std::any_of(nets.begin(), nets.end(), [&](const IPNet& n) { return n.contains(ip); });
}

// The host part of a remote address ("1.2.3.4:5", "[::1]:5"); the whole text when it has no port.
std::string hostOf(std::string_view addr) {
  auto hp = splitHostPort(addr);
  return hp ? std::move(hp->host) : std::string(addr);
}

// The per-name throttle key: the name trimmed and lower-cased.
std::string nameKey(std::string_view name) {
  std::string k = lowerASCII(trimSpaceASCII(name));
  if (k.size() > kMaxNameKey) k = "#" + hashToken(k);
  return k;
}

}  // namespace

// ---- Client address ----

bool isTrustedProxy(std::string_view addr) { return processTables().trustedProxy(addr); }

std::string clientIPFrom(std::string_view peerAddr, const Headers& headers,
                         const std::vector<IPNet>& trusted) {
  std::string peer = hostOf(peerAddr);
  if (!inNets(peer, trusted)) return peer;
  std::string_view xff = headers.get("X-Forwarded-For");
  // From the nearest hop back: the first hop that is not one of our proxies is the client.
  for (;;) {
    auto comma = xff.rfind(',');
    std::string_view entry = trimSpaceASCII(comma == std::string_view::npos ? xff : xff.substr(comma + 1));
    if (!isIP(entry)) return peer;
    if (!inNets(entry, trusted)) return std::string(entry);
    if (comma == std::string_view::npos) return peer;
    xff = xff.substr(0, comma);
  }
}

std::string addressKey(std::string_view ip) {
  auto a = parseIP(ip);
  if (!a) return std::string(ip);
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  char text[INET6_ADDRSTRLEN] = "";
  if (a->v4 || std::memcmp(a->bytes.data(), kMapped, 12) == 0) {
    inet_ntop(AF_INET, a->bytes.data() + 12, text, sizeof text);
    return text;
  }
  std::fill(a->bytes.begin() + 8, a->bytes.end(), uint8_t{0});
  inet_ntop(AF_INET6, a->bytes.data(), text, sizeof text);
  return std::string(text) + "/64";
}

std::string loginKeyFrom(std::string_view peerAddr, const Headers& headers,
                         const std::vector<IPNet>& trusted) {
  if (inNets(hostOf(peerAddr), trusted)) {
    std::string_view login = trimSpaceASCII(headers.get("Tailscale-User-Login"));
    if (!login.empty()) return std::string(kTailscalePrefix) + lowerASCII(login);
  }
  return addressKey(clientIPFrom(peerAddr, headers, trusted));
}

std::string clientIP(const Request& req) {
  return clientIPFrom(req.remoteAddr(), req.headers(), processTables().trustedProxies);
}

std::string loginKey(const Request& req) {
  return loginKeyFrom(req.remoteAddr(), req.headers(), processTables().trustedProxies);
}

// ---- Throttles ----

namespace {

int pendingOf(const std::unordered_map<std::string, int>& pending, const std::string& key) {
  auto it = pending.find(key);
  return it == pending.end() ? 0 : it->second;
}

void givePlace(std::unordered_map<std::string, int>& pending, const std::string& key) {
  auto it = pending.find(key);
  if (it != pending.end() && --it->second <= 0) pending.erase(it);
}

}  // namespace

bool loginAllowed(CoreHost& host, std::string_view key, Duration* retryAfter) {
  AuthState& st = host.auth();
  std::lock_guard lock(st.throttleMu);
  int64_t now = st.tick();
  if (!st.lastPrune || now - *st.lastPrune >= kPruneEveryMs) {
    st.lastPrune = now;
    std::erase_if(st.clientFails, [&](const auto& kv) {
      return kv.second.empty() || now - kv.second.back() > kFailWindowMs;
    });
    std::erase_if(st.userFail, [&](const auto& kv) {
      return now - kv.second.last > kFailWindowMs && kv.second.next <= now;
    });
  }
  std::string k(key);
  std::size_t failures = 0;
  int64_t oldest = now;
  if (auto it = st.clientFails.find(k); it != st.clientFails.end()) {
    auto& times = it->second;
    std::erase_if(times, [&](int64_t t) { return now - t >= kFailWindowMs; });
    failures = times.size();
    if (times.empty()) {
      st.clientFails.erase(it);
    } else {
      oldest = *std::min_element(times.begin(), times.end());
    }
  }
  if (failures + static_cast<std::size_t>(pendingOf(st.clientPending, k)) >= kMaxClientFailures) {
    // Attempts under way that fill the count end within moments; failures age out of the window.
    if (retryAfter)
      *retryAfter = failures >= kMaxClientFailures ? std::chrono::milliseconds(oldest + kFailWindowMs - now)
                                                   : Duration(std::chrono::seconds(1));
    return false;
  }
  ++st.clientPending[k];
  return true;
}

void loginFailed(CoreHost& host, std::string_view key) {
  AuthState& st = host.auth();
  std::lock_guard lock(st.throttleMu);
  std::string k(key);
  givePlace(st.clientPending, k);
  st.clientFails[k].push_back(st.tick());
}

void loginRelease(CoreHost& host, std::string_view key) {
  AuthState& st = host.auth();
  std::lock_guard lock(st.throttleMu);
  givePlace(st.clientPending, std::string(key));
}

void countLoginFailure(CoreHost& host, std::string_view key) {
  AuthState& st = host.auth();
  std::lock_guard lock(st.throttleMu);
  st.clientFails[std::string(key)].push_back(st.tick());
}

namespace {

// The spacing after `count` failures (attempts under way included): 1 s after the third, then 2, 4, 8
// and 16 seconds.
int64_t backOffMs(int count) { return int64_t{1000} << std::min(count - kBackOffFrom, kMaxDoublings); }

}  // namespace

Duration loginWait(CoreHost& host, std::string_view username) {
  AuthState& st = host.auth();
  std::lock_guard lock(st.throttleMu);
  int64_t now = st.tick();
  std::string k = nameKey(username);
  auto it = st.userFail.find(k);
  bool recent = it != st.userFail.end() && now - it->second.last <= kFailWindowMs;
  int count = (recent ? it->second.n : 0) + pendingOf(st.userPending, k);
  if (count >= kBackOffFrom && recent && it->second.next > now) return std::chrono::milliseconds(it->second.next - now);
  ++st.userPending[k];
  if (count + 1 >= kBackOffFrom) {
    if (!recent) {
      // Only attempts under way count: they get a record of their own, so the slot reserved for the
      // next attempt holds while their failures come in.
      UserFail& f = st.userFail[k];
      f = UserFail{.last = now, .next = f.next};
      it = st.userFail.find(k);
    }
    it->second.next = std::max(it->second.next, now + backOffMs(count + 1));
  }
  return Duration::zero();
}

void userLoginFailed(CoreHost& host, std::string_view username) {
  AuthState& st = host.auth();
  std::lock_guard lock(st.throttleMu);
  int64_t now = st.tick();
  std::string k = nameKey(username);
  givePlace(st.userPending, k);
  auto [it, fresh] = st.userFail.try_emplace(k);
  if (!fresh && now - it->second.last > kFailWindowMs) it->second = UserFail{};
  UserFail& f = it->second;
  ++f.n;
  f.last = now;
  if (f.n >= kBackOffFrom) f.next = std::max(f.next, now + backOffMs(f.n));
}

void userLoginOK(CoreHost& host, std::string_view username) {
  AuthState& st = host.auth();
  std::lock_guard lock(st.throttleMu);
  std::string k = nameKey(username);
  givePlace(st.userPending, k);
  st.userFail.erase(k);
}

void userLoginRelease(CoreHost& host, std::string_view username) {
  AuthState& st = host.auth();
  std::lock_guard lock(st.throttleMu);
  givePlace(st.userPending, nameKey(username));
}

LoginAttempt::~LoginAttempt() {
  if (key_) loginRelease(host_, *key_);
  if (name_) userLoginRelease(host_, *name_);
}

bool LoginAttempt::client(std::string key) {
  if (!loginAllowed(host_, key, &retry_)) return false;
  key_ = std::move(key);
  return true;
}

Duration LoginAttempt::name(std::string username) {
  Duration wait = loginWait(host_, username);
  if (wait > Duration::zero()) {
    retry_ = wait;
    return wait;
  }
  name_ = std::move(username);
  return wait;
}

void LoginAttempt::failed() {
  if (auto k = std::exchange(key_, std::nullopt)) loginFailed(host_, *k);
  if (auto n = std::exchange(name_, std::nullopt)) userLoginFailed(host_, *n);
}

void LoginAttempt::ok() {
  if (auto k = std::exchange(key_, std::nullopt)) loginRelease(host_, *k);
  if (auto n = std::exchange(name_, std::nullopt)) userLoginOK(host_, *n);
}

namespace {

// Whole seconds, rounded up, at least one.
int64_t retrySeconds(Duration wait) {
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count();
  return std::max<int64_t>(1, (ms + 999) / 1000);
}

}  // namespace

void writeClientWait(Response& res, Duration wait) {
  res.headers().set("Retry-After", std::to_string(retrySeconds(wait)));
  writeErr(res, 429, "too many tries — wait 15 minutes");
}

void writeNameWait(Response& res, Duration wait) {
  const int64_t secs = retrySeconds(wait);
  res.headers().set("Retry-After", std::to_string(secs));
  writeErr(res, 429, fmt::format("too many tries for that username — wait {} second{}, then try again", secs,
                                 secs == 1 ? "" : "s"));
}

void writeBusy(Response& res, const Error& err) {
  res.headers().set("Retry-After", "1");
  writeErr(res, 503, err);
}

std::string userAgentName(std::string_view ua) {
  auto has = [&](std::string_view s) { return ua.find(s) != std::string_view::npos; };
  if (has("WardvaleApp") && has("Android")) return "Android app";
  if (has("iPhone")) return "iPhone";
  if (has("iPad")) return "iPad";
  if (has("Android")) return "Android";
  if (has("Windows")) return "Windows";
  if (has("Mac OS")) return "Mac";
  if (has("Linux")) return "Linux";
  return "Browser";
}

std::mutex& setupLock() {
  static std::mutex mu;
  return mu;
}

// ---- Handlers ----

namespace {

struct SetupReq {
  std::string username;
  std::string password;
  std::string siteName;
  static constexpr auto jsonFields() {
    using R = SetupReq;
    return json::fields(json::field("username", &R::username), json::field("password", &R::password),
                        json::field("siteName", &R::siteName));
  }
};

struct LoginReq {
  std::string username;
  std::string password;
  std::string device;
  static constexpr auto jsonFields() {
    using R = LoginReq;
    return json::fields(json::field("username", &R::username), json::field("password", &R::password),
                        json::field("device", &R::device));
  }
};

struct LoginUser {
  std::string username;
  std::string role;
  static constexpr auto jsonFields() {
    using R = LoginUser;
    return json::fields(json::field("username", &R::username), json::field("role", &R::role));
  }
};

struct LoginOut {
  bool ok = true;
  LoginUser user;
  std::string token;
  static constexpr auto jsonFields() {
    using R = LoginOut;
    return json::fields(json::field("ok", &R::ok), json::field("user", &R::user),
                        json::field("token", &R::token, json::omitEmpty));
  }
};

struct MeOut {
  std::string id;
  std::string username;
  std::string role;
  std::vector<std::string> cameras;
  std::string session;
  bool people = false;
  static constexpr auto jsonFields() {
    using R = MeOut;
    return json::fields(json::field("id", &R::id),           json::field("username", &R::username),
                        json::field("role", &R::role),       json::field("cameras", &R::cameras),
                        json::field("session", &R::session), json::field("people", &R::people));
  }
};

struct NameReq {
  std::string name;
  static constexpr auto jsonFields() { return json::fields(json::field("name", &NameReq::name)); }
};

struct TokenOut {
  std::string token;
  static constexpr auto jsonFields() { return json::fields(json::field("token", &TokenOut::token)); }
};

}  // namespace

constexpr std::string_view kSetupByAccount =
    "use “Continue with Google, Apple or email” to create the owner account";

void hSetup(CoreHost& host, Route& r) {
  if (!knownHub(host).empty()) return writeErr(r.res, 400, kSetupByAccount);
  SetupReq in;
  if (auto st = readJSON(r.req, in); !st) return writeErr(r.res, 400, st.error());
  User u;
  {
    // The check that nobody exists yet and the making of the owner are one step.
    std::lock_guard lock(setupLock());
    if (hasUsers(host)) return writeErr(r.res, 400, "already set up");
    u.Username = in.username;
    u.Role = "admin";
    if (auto st = SaveUser(host, u, in.password); !st)
      return st.error().is(Errc::busy) ? writeBusy(r.res, st.error()) : writeErr(r.res, 400, st.error());
  }
  if (!in.siteName.empty()) (void)saveSiteName(host.registry(), in.siteName);
  if (auto raw = NewSessionPerm(host, u, "web", "Browser", 0, "")) setCookie(host, r.res, r.req, *raw);
  writeOK(r.res);
}

void hLogin(CoreHost& host, Route& r) {
  std::string ip = clientIP(r.req);
  LoginAttempt attempt(host);
  if (!attempt.client(loginKey(r.req))) return writeClientWait(r.res, attempt.retryAfter());

  LoginReq in;
  if (!readJSON(r.req, in)) in = LoginReq{};  // an unreadable body counts as empty fields

  // A user's failures count under the stored name, so that spelling it in other letter cases (which
  // sign in just the same, non-ASCII letters included) cannot start a fresh count.
  std::string who = in.username;
  if (auto known = userByName(host, in.username)) who = known->Username;

  // An attempt that must wait is told so at once rather than held in a handler.
  if (Duration wait = attempt.name(who); wait > Duration::zero()) return writeNameWait(r.res, wait);

  std::optional<User> user = userByName(host, in.username);
  auto right = checkPassword(host, user ? &*user : nullptr, in.password);
  if (!right) return writeBusy(r.res, right.error());  // not counted: nothing was compared
  if (!*right) {
    attempt.failed();
    host.auth().sleep(r.req.ctx(), kFailDelay);
    return writeErr(r.res, 401, "wrong username or password");
  }
  attempt.ok();

  bool device = !in.device.empty();
  std::string name = device ? in.device : userAgentName(r.req.header("User-Agent"));
  auto raw = NewSessionPerm(host, *user, device ? "device" : "web", name, 0, "");
  if (!raw) return writeErr(r.res, quotaStatus(raw.error()), raw.error());
  setCookie(host, r.res, r.req, *raw);
  host.db().Activity("info", "login", user->Username + " signed in from " + ip + " (" + name + ")");
  LoginOut out;
  out.user = {user->Username, user->Role};
  if (device) out.token = *raw;
  writeJSON(r.res, 200, out);
}

void hLogout(CoreHost& host, Route& r) {
  // Only the cookie's session ends; a bearer token sent along is left alone.
  if (std::string c = sessionCookieValue(r.req); !c.empty()) {
    (void)host.db().exec("DELETE FROM sessions WHERE token=?", hashToken(c));
    host.pruneAlertDevices();
  }
  std::string expired(kSessionCookie);  // built in place: g++ 12 warns falsely on sv + literal here
  expired += "=; Path=/; Max-Age=0";
  r.res.headers().add("Set-Cookie", expired);
  writeOK(r.res);
}

void hMe(CoreHost& host, Route& r) {
  const User& u = *userOf(r);
  MeOut out;
  out.id = u.ID;
  out.username = u.Username;
  out.role = u.Role;
  out.cameras = u.Cameras;
  out.session = sessOf(r)->kind;
  bool may = u.People ? *u.People : u.Role == "admin";
  out.people = may && host.peopleOn();
  writeJSON(r.res, 200, out);
}

void hDeviceToken(CoreHost& host, Route& r) {
  // No body at all asks for the default name; a body that is not JSON is refused.
  NameReq in;
  std::string body;
  if (auto st = readJSONBody(r.req, body); !st) return writeErr(r.res, 400, st.error());
  if (body.find_first_not_of(" \t\r\n") != std::string::npos)
    if (auto st = json::decodeFirst(body, in); !st) return writeErr(r.res, 400, st.error());
  const User& u = *userOf(r);
  auto raw = NewSessionPerm(host, u, "device", in.name.empty() ? "App" : in.name, 3650, "");
  if (!raw) return writeErr(r.res, quotaStatus(raw.error()), raw.error());
  // An app signed in from a browser shares that browser's alert choices.
  if (const Session* s = sessOf(r); s->kind == "web")
    host.linkAlertDevice(sessionDeviceID(hashToken(*raw)), sessionDeviceID(s->tokenHash), u.ID);
  writeJSON(r.res, 200, TokenOut{*raw});
}

void routesSignIn(Router& r, CoreHost& host) {
  // Once anyone exists setup is refused from the head alone, with the answer hSetup would give, so
  // nobody can make the server read setup bodies after the fact.
  auto setupOpen = [&host](Route& rt) {
    if (!usersExist(host)) return true;
    writeErr(rt.res, 400, knownHub(host).empty() ? std::string_view("already set up") : kSetupByAccount);
    return false;
  };
  r.route("POST /api/setup", "", withHost(host, hSetup), {.bodyLimit = kSmallBody, .headCheck = setupOpen});
  r.route("POST /api/auth/login", "", withHost(host, hLogin), {.bodyLimit = kSmallBody});
  r.route("POST /api/auth/logout", "", withHost(host, hLogout), {.bodyLimit = kSmallBody});
  r.route("GET /api/auth/me", "user", withHost(host, hMe));
  r.route("POST /api/auth/device-token", "user", withHost(host, hDeviceToken));
}

}  // namespace wv
