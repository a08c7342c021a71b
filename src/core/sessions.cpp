#include "core/sessions.h"

#include <tuple>

#include "base/clock.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "core/auth_state.h"
#include "core/host.h"
#include "core/quotas.h"
#include "core/settings_values.h"
#include "core/signin.h"
#include "net/api.h"
#include "net/http.h"
#include "core/router.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr int64_t kTouchEveryMs = 60'000;       // one row write per session per minute at most
constexpr std::size_t kTouchTableMax = 20'000;  // then the table starts afresh
constexpr int64_t kSlideSlackMs = 3'600'000;    // slide only when it gains more than an hour
constexpr int kOtherKindsSlideDays = 365;
constexpr int kDefaultSessionDays = 90;

int64_t authNow(CoreHost& host) { return host.auth().now(); }

// The settings' session days, 90 where they are below 1.
int sessionDays(CoreHost& host) {
  int d = sessionDays(*host.settings());
  return d < 1 ? kDefaultSessionDays : d;
}

std::vector<std::string_view> splitTrimmedPath(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  std::vector<std::string_view> out;
  for (;;) {
    auto i = p.find('/');
    out.push_back(p.substr(0, i));
    if (i == std::string_view::npos) break;
    p.remove_prefix(i + 1);
  }
  return out;
}

// The lists an alert device hangs on changed: let the alert store forget devices left without one.
void pruneAlerts(CoreHost& host) {
  host.pruneAlertDevices();
}

}  // namespace

std::string sessionCookieValue(const Request& req) {
  for (std::string_view line : req.headers().values("Cookie")) {
    while (!line.empty()) {
      auto semi = line.find(';');
      std::string_view part = trimBlanksASCII(line.substr(0, semi));
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != kSessionCookie) continue;
      std::string_view v = part.substr(eq + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return {};
}

std::string hashToken(std::string_view raw) { return sha256Hex(raw); }

std::string sessionDeviceID(std::string_view tokenHash) {
  return "s-" + std::string(tokenHash.substr(0, 16));
}

Result<std::string> NewSessionPerm(CoreHost& host, const User& user, std::string_view kind, std::string_view name,
                                   int days, std::string_view perm) {
  if (days <= 0) days = sessionDays(host);
  std::string raw = randID(24);
  int64_t now = authNow(host);
  // The quota's room and the new row in one step, so sign-ins at the same moment never pass it.
  auto ended = host.db().tx([&](Tx& t) -> Result<std::vector<std::string>> {
    auto room = makeRoomForSession(t, user.ID, now);
    if (!room) return room;
    auto st = t.exec(
        "INSERT INTO sessions(token, user_id, kind, name, created, last_used, expires, perm) "
        "VALUES(?,?,?,?,?,?,?,?)",
        hashToken(raw), user.ID, kind, name, now, now, now + static_cast<int64_t>(days) * kDayMs, perm);
    if (!st) return fail(std::move(st.error()));
    return room;
  });
  if (!ended) return fail(std::move(ended.error()));
  if (!ended->empty()) {
    logf("sessions: {} oldest sign-in(s) of {} ended: at most {} per user", ended->size(), user.Username,
         kMaxSessionsPerUser);
    pruneAlerts(host);
  }
  return raw;
}

// ---- The session cache ----

// An entry is the session row and its user exactly as the store held them when they were read. All
// entries were read while the change counters of the sessions and of the documents (users are
// documents) had the values noted here; when either moves, every entry is dropped at the next look,
// so a session ended or a user changed by any code path is never served from memory. A use that
// slides a session writes its row and so empties the cache too: at most once a minute per session.
struct SessionCache {
  struct Entry {
    Session session;
    User user;
  };
  static constexpr std::size_t kMaxEntries = 10'000;  // then it starts afresh

  std::mutex mu;
  uint64_t sessionsSeen = 0;
  uint64_t docsSeen = 0;
  std::unordered_map<std::string, Entry> entries;  // by token hash

  // Under mu: drops everything read under other counters than these.
  void follow(uint64_t sessions, uint64_t docs) {
    if (sessions == sessionsSeen && docs == docsSeen) return;
    entries.clear();
    sessionsSeen = sessions;
    docsSeen = docs;
  }
};

std::shared_ptr<SessionCache> newSessionCache() { return std::make_shared<SessionCache>(); }

namespace {

// The session row of a token hash and its user, from memory or else from the store; none when there
// is no such row or user, or the store fails.
std::optional<Auth> lookup(CoreHost& host, const std::string& hash) {
  SessionCache& c = host.sessionCache();
  DB& db = host.db();
  // Read before the store is: a write committed after this point moves them, and what was read is
  // then not kept.
  const uint64_t sessions = db.changes("sessions");
  const uint64_t docs = db.changes("docs");
  {
    std::lock_guard lock(c.mu);
    c.follow(sessions, docs);
    if (auto it = c.entries.find(hash); it != c.entries.end()) return Auth{it->second.user, it->second.session, {}};
  }
  auto row = db.queryOne<std::string, std::string, std::string, int64_t, int64_t, int64_t, std::string>(
      "SELECT user_id, kind, name, created, last_used, expires, perm FROM sessions WHERE token=?", hash);
  if (!row || !*row) return std::nullopt;
  Auth a;
  Session& s = a.session;
  std::tie(s.userId, s.kind, s.name, s.created, s.lastUsed, s.expires, s.perm) = std::move(**row);
  auto user = userByID(host, s.userId);
  if (!user) return std::nullopt;
  a.user = std::move(*user);
  s.id = hash.substr(0, 16);
  s.tokenHash = hash;
  {
    std::lock_guard lock(c.mu);
    if (db.changes("sessions") == sessions && db.changes("docs") == docs) {
      c.follow(sessions, docs);
      if (c.entries.size() >= SessionCache::kMaxEntries) c.entries.clear();
      c.entries.try_emplace(hash, SessionCache::Entry{a.session, a.user});
    }
  }
  return a;
}

}  // namespace

std::optional<Auth> sessionFor(CoreHost& host, std::string_view raw) {
  if (raw.empty()) return std::nullopt;
  std::string hash = hashToken(raw);
  std::optional<Auth> found = lookup(host, hash);
  if (!found) return std::nullopt;
  Auth& a = *found;
  Session& s = a.session;
  const int64_t now = authNow(host);
  if (s.expires < now) return std::nullopt;

  bool due = false;
  {
    AuthState& st = host.auth();
    std::lock_guard lock(st.touchMu);
    auto it = st.touched.find(hash);
    int64_t last = it == st.touched.end() ? 0 : it->second;
    if (now - last > kTouchEveryMs) {
      due = true;
      if (it != st.touched.end()) {
        it->second = now;
      } else {
        if (st.touched.size() > kTouchTableMax) st.touched.clear();
        st.touched.emplace(hash, now);
      }
    }
  }
  if (due) {
    int days = s.kind == "web" ? sessionDays(host) : kOtherKindsSlideDays;
    int64_t newExp = now + static_cast<int64_t>(days) * kDayMs;
    // Never shortens: a long-lived token only starts to slide when less than the slide is left.
    if (s.expires + kSlideSlackMs < newExp) {
      (void)host.db().exec("UPDATE sessions SET last_used=?, expires=? WHERE token=?", now, newExp, hash);
      s.expires = newExp;
      s.extended = true;
    } else {
      (void)host.db().exec("UPDATE sessions SET last_used=? WHERE token=?", now, hash);
    }
    s.lastUsed = now;
  }
  s.raw = std::string(raw);
  return found;
}

std::optional<Auth> authenticate(CoreHost& host, Request& req) {
  auto take = [](std::optional<Auth> a, const char* via) {
    a->via = via;
    return a;
  };
  if (std::string c = sessionCookieValue(req); !c.empty())
    if (auto a = sessionFor(host, c)) return take(std::move(a), "cookie");
  if (std::string_view h = req.header("Authorization"); h.starts_with("Bearer "))
    if (auto a = sessionFor(host, h.substr(7))) return take(std::move(a), "bearer");
  // Only for reads: a link that carries its token must not be able to change anything.
  if (req.method() == "GET" || req.method() == "HEAD")
    if (std::string t = req.queryValue("t"); !t.empty())
      if (auto a = sessionFor(host, t)) return take(std::move(a), "query");
  return std::nullopt;
}

bool kioskAllowed(std::string_view method, std::string_view path) {
  if (path.starts_with("/api/live/")) return true;
  if (method == "POST") return path == "/api/problems/report";
  if (method != "GET" && method != "HEAD") return false;
  for (std::string_view p : {"/api/state", "/api/events", "/api/stream", "/api/auth/me", "/api/devices",
                             "/api/layouts", "/api/notifications/recent", "/api/notifications/stream"})
    if (path == p) return true;
  auto segs = splitTrimmedPath(path);
  if (segs.size() == 4 && segs[0] == "api" && segs[1] == "cameras" && segs[3] == "snapshot.jpg") return true;
  return (segs.size() == 3 || segs.size() == 4) && segs[0] == "api" && segs[1] == "events";
}

void setCookie(CoreHost& host, Response& res, const Request& req, std::string_view raw) {
  std::string c = std::string(kSessionCookie) + "=" + std::string(raw) + "; Path=/";
  // 0 (and, as the settings page never offers it, anything below) ends the cookie with the browser;
  // the row itself still lasts 90 days.
  if (int days = sessionDays(*host.settings()); days > 0)
    c += "; Max-Age=" + std::to_string(static_cast<int64_t>(days) * 86400);
  c += "; HttpOnly";
  // The server speaks plain HTTP; only a proxy we trust can tell that the browser used HTTPS.
  if (isTrustedProxy(req.remoteAddr()) && req.header("X-Forwarded-Proto") == "https") c += "; Secure";
  c += "; SameSite=Lax";
  res.headers().add("Set-Cookie", c);
}

std::vector<Session> Sessions(CoreHost& host, std::string_view userId) {
  std::string sql = "SELECT token, user_id, kind, name, created, last_used, expires, perm FROM sessions";
  using RowT =
      std::tuple<std::string, std::string, std::string, std::string, int64_t, int64_t, int64_t, std::string>;
  Result<std::vector<RowT>> rows =
      userId.empty()
          ? host.db()
                .query<std::string, std::string, std::string, std::string, int64_t, int64_t, int64_t,
                       std::string>(sql + " ORDER BY last_used DESC")
          : host.db()
                .query<std::string, std::string, std::string, std::string, int64_t, int64_t, int64_t,
                       std::string>(sql + " WHERE user_id=? ORDER BY last_used DESC", userId);
  std::vector<Session> out;
  if (!rows) return out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    Session s;
    std::tie(s.tokenHash, s.userId, s.kind, s.name, s.created, s.lastUsed, s.expires, s.perm) = std::move(r);
    s.id = s.tokenHash.substr(0, 16);
    out.push_back(std::move(s));
  }
  return out;
}

void RevokeSession(CoreHost& host, std::string_view id) {
  if (id.size() < 12 || id.find_first_of("%_") != std::string_view::npos) return;
  // A plain prefix comparison: the id is never read as a pattern.
  (void)host.db().exec("DELETE FROM sessions WHERE substr(token, 1, ?) = ?", static_cast<int64_t>(id.size()),
                      id);
  pruneAlerts(host);
}

int SignOutOthers(CoreHost& host, std::string_view userId, std::string_view keepHash) {
  auto r = host.db().execResult(
      "DELETE FROM sessions WHERE user_id=? AND kind IN ('web', 'device') AND token<>?", userId, keepHash);
  if (!r) return 0;
  if (r->rowsAffected > 0) pruneAlerts(host);
  return static_cast<int>(r->rowsAffected);
}

// ---- Routes ----

namespace {

struct ScreenLinkReq {
  std::string layout;
  std::string name;
  static constexpr auto jsonFields() {
    using R = ScreenLinkReq;
    return json::fields(json::field("layout", &R::layout), json::field("name", &R::name));
  }
};

struct ScreenLinkOut {
  std::string token;
  std::string path;
  static constexpr auto jsonFields() {
    using R = ScreenLinkOut;
    return json::fields(json::field("token", &R::token), json::field("path", &R::path));
  }
};

struct AgentKeyReq {
  std::string name;
  bool write = false;
  static constexpr auto jsonFields() {
    using R = AgentKeyReq;
    return json::fields(json::field("name", &R::name), json::field("write", &R::write));
  }
};

struct AgentKeyOut {
  std::string path;
  std::string token;
  std::string perm;
  static constexpr auto jsonFields() {
    using R = AgentKeyOut;
    return json::fields(json::field("path", &R::path), json::field("token", &R::token),
                        json::field("perm", &R::perm));
  }
};

void hSessionsList(CoreHost& host, Route& r) { writeJSON(r.res, 200, Sessions(host, "")); }

void hSessionRevoke(CoreHost& host, Route& r) {
  RevokeSession(host, r.param("id"));
  writeOK(r.res);
}

void hScreenLink(CoreHost& host, Route& r) {
  ScreenLinkReq in;
  if (auto st = readJSON(r.req, in); !st) return writeErr(r.res, 400, st.error());
  auto raw = NewSessionPerm(host, *userOf(r), "kiosk", in.name.empty() ? "Wall screen" : in.name, 3650, "");
  if (!raw) return writeErr(r.res, quotaStatus(raw.error()), raw.error());
  writeJSON(r.res, 200, ScreenLinkOut{*raw, "/#/kiosk/" + in.layout + "?t=" + *raw});
}

void hAgentKey(CoreHost& host, Route& r) {
  AgentKeyReq in;
  // A body that cannot be read counts as an empty one.
  if (!readJSON(r.req, in)) in = AgentKeyReq{};
  std::string perm = in.write ? "write" : "read";
  auto raw = NewSessionPerm(host, *userOf(r), "mcp", in.name.empty() ? "AI assistant" : in.name, 3650, perm);
  if (!raw) return writeErr(r.res, quotaStatus(raw.error()), raw.error());
  writeJSON(r.res, 200, AgentKeyOut{"/mcp", *raw, perm});
}

}  // namespace

void routesSessions(Router& r, CoreHost& host) {
  r.route("GET /api/sessions", "admin", withHost(host, hSessionsList));
  r.route("DELETE /api/sessions/{id}", "admin", withHost(host, hSessionRevoke));
  r.route("POST /api/screen-link", "admin", withHost(host, hScreenLink));
  r.route("POST /api/agent-keys", "admin", withHost(host, hAgentKey));
}

}  // namespace wv
