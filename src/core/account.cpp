/*
 * Connects this server to the account service and lets people sign in, or set the server up,
 * through it. Every such flow has two steps: a start handler has startLink ask the service for a
 * sign-in and keeps its secret under a random id, then a poll handler trades that id for the
 * service's answer through pollLink. The pending sign-ins sit in AuthState's links, guarded by
 * linkMu, each tied to the purpose it was started for: "link", "login" or "setup". What a finished
 * poll does depends on that purpose: store the account for the install, open a session for an
 * existing user, or create the first admin.
 */
#include "core/account.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <utility>

#include "base/httpclient.h"
#include "base/log.h"
#include "base/random.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/host.h"
#include "core/quotas.h"
#include "core/sessions.h"
#include "core/settings_values.h"
#include "core/signin.h"
#include "core/users.h"
#include "net/api.h"
#include "core/router.h"
#include "store/db.h"

using namespace std::chrono_literals;

namespace wv {

namespace {

constexpr auto kHubTimeout = 15s;
// The service's answers are a few short fields; anything much longer is not its answer.
constexpr std::size_t kMaxHubAnswer = 64 << 10;

constexpr std::string_view kUnreachable =
    "couldn't reach the Wardvale account service — check this server's internet";
// Given when hubURL yields no address, before anything is sent.
constexpr std::string_view kNotAvailable = "signing in with Google, Apple or email isn't available yet";
// For a start that was answered, but without status 200 or without a secret, and with no error
// text from the service to show instead.
constexpr std::string_view kNoAnswer = "the account service didn't answer — try again";
// Covers an id that is unknown, an id started for another purpose, and a service status other than
// "waiting" or "done" that brings no error text.
constexpr std::string_view kExpired = "this sign-in has expired — press the button again";

// ---- Messages to the account service ----

struct StartBody {
  std::string install;
  std::string purpose;
  std::string name;
  std::string from;
  static constexpr auto jsonFields() {
    using R = StartBody;
    return json::fields(json::field("install", &R::install), json::field("purpose", &R::purpose),
                        json::field("name", &R::name), json::field("from", &R::from));
  }
};

// The secret goes into the pending sign-in and is left out of what startLink returns; code, url
// and match are passed on to the caller. An error text, if there is one, replaces kNoAnswer when
// the start fails.
struct StartAnswer {
  std::string code;
  std::string secret;
  std::string url;
  std::string error;
  std::string match;
  static constexpr auto jsonFields() {
    using R = StartAnswer;
    return json::fields(json::field("code", &R::code), json::field("secret", &R::secret),
                        json::field("url", &R::url), json::field("error", &R::error),
                        json::field("match", &R::match));
  }
};

struct PollBody {
  std::string secret;
  static constexpr auto jsonFields() { return json::fields(json::field("secret", &PollBody::secret)); }
};

// POSTs body as JSON to base + path and decodes the answer over `answer` whatever its status (an
// undecodable answer leaves it as it was); gives the status. Nothing answering within the time limit
// is the one error.
template <class Body, class Answer>
Result<int> hubPost(const Ctx& ctx, std::string_view base, std::string_view path, const Body& body,
                    Answer& answer) {
  HttpClient client;
  client.timeout = kHubTimeout;
  client.maxBody = kMaxHubAnswer;
  HttpRequest req;
  req.method = "POST";
  req.url = std::string(base) + std::string(path);
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", "Wardvale/" WV_VERSION}};
  req.body = json::encode(body);
  auto got = client.Do(ctx, req);
  if (!got) {
    logf("account service: {}", got.error());
    // The cause goes to the log only; the caller gets one fixed sentence that can be shown to a
    // user.
    return fail(std::string(kUnreachable));
  }
  (void)json::decode(got->body, answer);
  // A status such as 500 is still a success here, so callers must judge the status or the decoded
  // fields themselves.
  return got->status;
}

// ---- Pending sign-ins ----

// Keeps a new pending sign-in, first dropping those too old to finish; beyond the cap the oldest go.
void keepLink(AuthState& st, std::string id, pendingLink link) {
  std::lock_guard lock(st.linkMu);
  // Age is measured against the new link's own Created, so both values must come from the same
  // clock, which is the tick() startLink uses.
  std::erase_if(st.links, [&](const auto& kv) { return link.Created - kv.second.Created > kLinkLifeMs; });
  // Stops one below the cap, so the link added next brings the map to kMaxPendingLinks at most.
  while (st.links.size() >= kMaxPendingLinks) {
    auto oldest = std::min_element(st.links.begin(), st.links.end(), [](const auto& a, const auto& b) {
      return a.second.Created < b.second.Created;
    });
    st.links.erase(oldest);
  }
  st.links.emplace(std::move(id), std::move(link));
}

// ---- Request and answer bodies ----

struct PollReq {
  // The id startLink gave out, not the service's secret.
  std::string id;
  // Read by the login poll only: a name here asks for a device session and for the token in the
  // answer body.
  std::string device;
  // Read by the setup poll only.
  std::string siteName;
  static constexpr auto jsonFields() {
    using R = PollReq;
    return json::fields(json::field("id", &R::id), json::field("device", &R::device),
                        json::field("siteName", &R::siteName));
  }
};

struct Waiting {
  std::string status = "waiting";
  static constexpr auto jsonFields() { return json::fields(json::field("status", &Waiting::status)); }
};

struct LinkedOut {
  std::string status = "done";
  std::string email;
  static constexpr auto jsonFields() {
    return json::fields(json::field("status", &LinkedOut::status), json::field("email", &LinkedOut::email));
  }
};

struct SignedInUser {
  std::string username;
  std::string role;
  static constexpr auto jsonFields() {
    using R = SignedInUser;
    return json::fields(json::field("username", &R::username), json::field("role", &R::role));
  }
};

struct SignedIn {
  std::string status = "done";
  SignedInUser user;
  // Filled only for a device sign-in; when empty the key is left out of the JSON, and the session
  // reaches the caller through the cookie alone.
  std::string token;
  static constexpr auto jsonFields() {
    using R = SignedIn;
    return json::fields(json::field("status", &R::status), json::field("user", &R::user),
                        json::field("token", &R::token, json::omitEmpty));
  }
};

struct AccountStatus {
  bool available = false;
  bool linked = false;
  std::string email;
  std::string plan;
  static constexpr auto jsonFields() {
    using R = AccountStatus;
    return json::fields(json::field("available", &R::available), json::field("linked", &R::linked),
                        json::field("email", &R::email), json::field("plan", &R::plan));
  }
};

// The poll body; one that cannot be read names no sign-in, which then has expired.
PollReq readPoll(Route& r) {
  PollReq in;
  // Starting again from an empty PollReq drops any field a failed read may already have filled.
  if (!readJSON(r.req, in)) in = PollReq{};
  return in;
}

// The common start of every poll route: the poll itself, its error as 400 and "waiting" answered.
// Gives the finished poll, or nothing once the answer is written.
std::optional<LinkPoll> pollOrAnswer(CoreHost& host, Route& r, std::string_view id, std::string_view purpose) {
  auto got = pollLink(host, r.req.ctx(), id, purpose);
  if (!got) {
    writeErr(r.res, 400, got.error());
    return std::nullopt;
  }
  // pollLink succeeds only with "waiting" or "done", so whatever is not done here is still
  // waiting.
  if (got->answer.Status != "done") {
    writeJSON(r.res, 200, Waiting{});
    return std::nullopt;
  }
  return std::move(*got);
}

// ---- Handlers ----

void hAccountStatus(CoreHost& host, Route& r) {
  auto meta = host.installInfo();
  if (!meta) return writeErr(r.res, 500, meta.error());
  AccountStatus out;
  // Tells whether an address is known, not whether the service answers there.
  out.available = !knownHub(host).empty();
  out.linked = !meta->Account.empty();
  out.email = meta->Email;
  out.plan = meta->Plan.empty() ? "free" : meta->Plan;
  writeJSON(r.res, 200, out);
}

void hAccountLinkStart(CoreHost& host, Route& r) {
  // The starting user's id is kept with the link, so the account e-mail later goes to whoever
  // pressed the button, even if another admin's request finishes the poll.
  auto got = startLink(host, r.req, "link", userOf(r)->ID);
  if (!got) return writeErr(r.res, 400, got.error());
  writeJSON(r.res, 200, *got);
}

void hAccountLinkPoll(CoreHost& host, Route& r) {
  PollReq in = readPoll(r);
  auto done = pollOrAnswer(host, r, in.id, "link");
  if (!done) return;
  const linkResult& a = done->answer;
  // Trimmed and lower-case, the same form createOwner stores, so that lookups by account e-mail
  // compare like with like.
  std::string email = lowerASCII(trimSpaceASCII(a.Email));
  // The service has finished this sign-in for good: a record that was not written must not look
  // linked.
  if (auto st = host.setInstallAccount(a.Token, a.Plan.empty() ? "free" : a.Plan, email); !st)
    return writeErr(r.res, 500, st.error());

  // The linking user takes the account's e-mail, unless they have one or someone else uses it.
  if (auto u = userByID(host, done->link.UserID);
      u && u->AccountEmail.empty() && !email.empty() && !userByAccount(host, email)) {
    u->AccountEmail = email;
    // The install is already linked at this point, so a user record that can't be saved is logged
    // and the request still succeeds.
    if (auto st = SaveUser(host, *u, ""); !st) logf("account: {} keeps no account e-mail: {}", u->Username, st.error());
  }
  host.db().Activity("info", "account", "connected to the Wardvale account " + email);
  // Runs as a task of its own so that the answer doesn't wait for the check-in. It holds host by
  // reference, so host must outlive the task.
  host.tasks().spawn([&host](const Ctx& ctx) {
    if (auto st = host.checkin(ctx); !st) logf("check-in after linking: {}", st.error());
  });
  writeJSON(r.res, 200, LinkedOut{.email = email});
}

void hAccountUnlink(CoreHost& host, Route& r) {
  // Linking and unlinking write through the same call; three empty values clear the token, the
  // plan and the e-mail together.
  if (auto st = host.setInstallAccount("", "", ""); !st) return writeErr(r.res, 500, st.error());
  writeOK(r.res);
}

void hHubLoginStart(CoreHost& host, Route& r) {
  // A start is no attempt yet (only the poll can fail), but a caller past the limit may not start.
  std::string key = loginKey(r.req);
  if (Duration wait{}; !loginAllowed(host, key, &wait)) return writeClientWait(r.res, wait);
  loginRelease(host, key);
  auto got = startLink(host, r.req, "login", "");
  if (!got) return writeErr(r.res, 400, got.error());
  writeJSON(r.res, 200, *got);
}

void hHubLoginPoll(CoreHost& host, Route& r) {
  PollReq in = readPoll(r);
  auto done = pollOrAnswer(host, r, in.id, "login");
  if (!done) return;
  std::string email = lowerASCII(trimSpaceASCII(done->answer.Email));
  std::string ip = clientIP(r.req);

  std::optional<User> user = userByAccount(host, email);
  if (!user) {
    // Only a sign-in the service finished, for an e-mail no user here has, counts as a failure.
    // Polls still waiting, expired or unable to reach the service returned earlier and cost the
    // caller nothing.
    countLoginFailure(host, loginKey(r.req));
    host.db().Activity("warn", "login", email + " tried to sign in, but no user here uses that account");
    return writeErr(r.res, 403,
                    knownHub(host).empty()
                        ? email + " isn't a user on this server yet. Sign in with your username and password, "
                                  "then add this email to your user in Settings › People."
                        : email + " isn't a user on this server yet. Ask the owner to add " + email +
                              " in Settings › People, then try again.");
  }
  // A device names its own session; a browser's session is named after its User-Agent header.
  bool device = !in.device.empty();
  std::string name = device ? in.device : userAgentName(r.req.header("User-Agent"));
  auto raw = NewSessionPerm(host, *user, device ? "device" : "web", name, 0, "");
  if (!raw) return writeErr(r.res, quotaStatus(raw.error()), raw.error());
  setCookie(host, r.res, r.req, *raw);
  host.db().Activity("info", "login",
                    user->Username + " signed in with " + email + " from " + ip + " (" + name + ")");
  SignedIn out;
  out.user = {user->Username, user->Role};
  // The cookie is set in both cases, but only a device also gets the raw token in the body.
  if (device) out.token = *raw;
  writeJSON(r.res, 200, out);
}

void hSetupAccountStart(CoreHost& host, Route& r) {
  if (usersExist(host)) return writeErr(r.res, 400, "already set up");
  auto got = startLink(host, r.req, "setup", "");
  if (!got) return writeErr(r.res, 400, got.error());
  writeJSON(r.res, 200, *got);
}

void hSetupAccountPoll(CoreHost& host, Route& r) {
  // An early refusal that spares the request to the service. Users may still appear while the poll
  // runs, so the check that decides is the one createOwner makes under its lock.
  if (usersExist(host)) return writeErr(r.res, 400, "already set up");
  PollReq in = readPoll(r);
  auto done = pollOrAnswer(host, r, in.id, "setup");
  if (!done) return;
  // pollLink has already dropped the finished sign-in, so after a failure here the setup has to
  // begin again from the start route.
  auto owner = createOwner(host, done->answer.Email, done->answer.Name);
  if (!owner) return writeErr(r.res, 400, owner.error());
  // The owner exists by now, so a site name that can't be saved does not fail the setup.
  if (!in.siteName.empty()) (void)saveSiteName(host.registry(), in.siteName);
  // Without a session the setup still stands and is answered as done; only the cookie is missing,
  // and the owner has to sign in separately.
  if (auto raw = NewSessionPerm(host, *owner, "web", userAgentName(r.req.header("User-Agent")), 0, ""))
    setCookie(host, r.res, r.req, *raw);
  host.db().Activity("info", "login", owner->Username + " set up this server with " + owner->AccountEmail);
  SignedIn out;
  out.user = {owner->Username, owner->Role};
  writeJSON(r.res, 200, out);
}

}  // namespace

std::string knownHub(CoreHost& host) {
  // The environment variable wins over the release's address, and an empty one counts as unset.
  // Trailing slashes are cut in both cases because the paths hubPost appends begin with one.
  if (const char* env = std::getenv("WV_HUB_URL"); env && *env) return std::string(trimSlashesRight(env));
  if (std::string rel = host.releaseHub(); rel.starts_with("https://"))
    return std::string(trimSlashesRight(rel));
  return {};
}

Result<LinkStart> startLink(CoreHost& host, Request& req, std::string_view purpose, std::string_view userID) {
  const Ctx& ctx = req.ctx();
  std::string base = host.hubURL(ctx);
  if (base.empty()) return fail(std::string(kNotAvailable));
  auto meta = host.installInfo();
  if (!meta) return fail(meta.error());

  StartBody body;
  body.install = meta->ID;
  // The service is told "login" for a setup, while the pending link below keeps "setup". That way
  // a sign-in begun for setup can't be finished through the login poll, nor the other way round.
  body.purpose = purpose == "setup" ? "login" : std::string(purpose);
  body.name = siteName(*host.settings());
  if (body.name.empty()) body.name = "Wardvale";
  body.from = userAgentName(req.header("User-Agent")) + " at " + clientIP(req);
  StartAnswer answer;
  auto status = hubPost(ctx, base, "/v1/link/start", body, answer);
  if (!status) return fail(status.error());
  if (*status != 200 || answer.secret.empty())
    return fail(answer.error.empty() ? std::string(kNoAnswer) : answer.error);

  std::string id = randID(12);
  // Kept only after the service has accepted the start, so a failed start leaves no pending entry
  // behind.
  keepLink(host.auth(), id,
           pendingLink{.Secret = std::move(answer.secret), .Purpose = std::string(purpose),
                       .Created = host.auth().tick(), .UserID = std::string(userID)});
  return LinkStart{std::move(id), std::move(answer.url), std::move(answer.code), std::move(answer.match)};
}

Result<LinkPoll> pollLink(CoreHost& host, const Ctx& ctx, std::string_view id, std::string_view purpose) {
  AuthState& st = host.auth();
  LinkPoll out;
  {
    // The link is copied and the lock released before the request goes out; holding it would block
    // every other start and poll for as long as the service takes to answer.
    std::lock_guard lock(st.linkMu);
    auto it = st.links.find(std::string(id));
    if (it == st.links.end() || it->second.Purpose != purpose) return fail(std::string(kExpired));
    out.link = it->second;
  }
  std::string base = host.hubURL(ctx);
  if (base.empty()) return fail(std::string(kNotAvailable));
  auto status = hubPost(ctx, base, "/v1/link/poll", PollBody{out.link.Secret}, out.answer);
  // Returns before the erase below, so a sign-in survives a service that can't be reached and the
  // same id can be polled again.
  if (!status) return fail(status.error());
  const std::string& s = out.answer.Status;
  if (s != "waiting") {
    std::lock_guard lock(st.linkMu);
    // Erased by key, not through the earlier iterator: the lock was free in between, so keepLink
    // or another poll may have removed the entry already, and then this does nothing.
    st.links.erase(std::string(id));
  }
  if (s == "waiting" || s == "done") return out;
  return fail(out.answer.Error.empty() ? std::string(kExpired) : out.answer.Error);
}

Result<User> createOwner(CoreHost& host, std::string_view email, std::string_view name) {
  // Held from the check to the save, so of two setups finishing together the second finds the
  // first one's user and is refused.
  std::lock_guard lock(setupLock());
  if (hasUsers(host)) return fail("already set up");
  std::string e = lowerASCII(trimSpaceASCII(email));
  // Also catches an empty e-mail. Without an address the owner would have no account e-mail to be
  // found by at the next sign-in.
  if (e.find('@') == std::string::npos) return fail("the account didn't give an email address — try again");
  User u;
  u.Username = freeUsername(host, name, e);
  u.Role = "admin";
  u.AccountEmail = e;
  if (auto st = SaveUser(host, u, ""); !st) return fail(st.error());
  return u;
}

void routesAccount(Router& r, CoreHost& host) {
  // Every route but the status asks the account service, which may take its whole 15 s: they hold
  // no handler slot meanwhile. Their bodies are a link id and a few words.
  const RouteOptions hub{.bodyLimit = kSmallBody, .longLived = true};
  r.route("GET /api/account", "admin", withHost(host, hAccountStatus));
  r.route("POST /api/account/link", "admin", withHost(host, hAccountLinkStart), hub);
  r.route("POST /api/account/link/poll", "admin", withHost(host, hAccountLinkPoll), hub);
  // This handler makes no request through hubPost, so it keeps the small body limit but is not
  // marked longLived.
  r.route("DELETE /api/account", "admin", withHost(host, hAccountUnlink), {.bodyLimit = kSmallBody});
  // The sign-in and setup routes name no role, since their callers have no session yet; the setup
  // handlers themselves refuse once a user exists.
  r.route("POST /api/auth/hub/start", "", withHost(host, hHubLoginStart), hub);
  r.route("POST /api/auth/hub/poll", "", withHost(host, hHubLoginPoll), hub);
  r.route("POST /api/setup/account/start", "", withHost(host, hSetupAccountStart), hub);
  r.route("POST /api/setup/account/poll", "", withHost(host, hSetupAccountPoll), hub);
}

}  // namespace wv
