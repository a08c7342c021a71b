/*
 * Keeps the state of the two subscription plans and answers from it: which agent program is
 * present, whether a sign-in is stored, which models it offers and how its last test went. Nearly
 * everything is read afresh from the data folder, the environment and the settings, so a plan
 * counts as connected as soon as its program and sign-in file are both there. The constructor
 * picks one broker per plan and publishes them process-wide; questions, tests and status go
 * through these brokers, and agents call back with short-lived keys looked up here by hash. stop()
 * must run while the services still exist, and the destructor calls it before withdrawing what was
 * published.
 */
#include "ai/aiplan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "ai/ai_models.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/random.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/sessions.h"
#include "core/settings.h"

// Declared at global scope because PlanManager::environ hides the plain name inside the class; the
// method reaches this one as ::environ.
extern char** environ;

namespace wv {
namespace {


// stat follows symbolic links, so a link to a regular file counts, while a folder or a dangling
// link doesn't.
bool isFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The folder made (when missing) and given mode 0700 even when it was there: secrets lie below it.
std::string privateDir(const std::string& dir) {
  // A failure is only logged and the path still returned, so the caller meets the error when it
  // uses the folder.
  if (auto st = mkdirAll(dir, 0700); !st) logf("AI plans: {}", st.error());
  ::chmod(dir.c_str(), 0700);
  return dir;
}

std::optional<std::string> readText(const std::string& path, std::size_t max) {
  std::string text;
  if (!readWholeFile(path, text, max)) return std::nullopt;
  return text;
}

// A missing, unreadable or blank file gives empty text alike, so Connected can treat empty as "no
// token" without asking why.
std::string trimmedFile(const std::string& path) {
  auto text = readText(path, 64 << 10);
  return text ? std::string(trimSpaceASCII(*text)) : std::string();
}

// A variable of the server's environment that names an absolute place; empty otherwise.
std::string absoluteEnv(const char* name) {
  const char* v = std::getenv(name);
  return v && v[0] == '/' ? std::string(v) : std::string();
}

// The test's reply as the owner sees it.
struct testReply {
  std::string Hello;
  static constexpr auto jsonFields() { return json::fields(json::field("hello", &testReply::Hello)); }
};

// The brokers' stand-in until the agent sessions exist: every question fails plainly.
class unbuiltBroker : public planBroker {
 public:
  Result<std::string> ask(const Ctx&, std::string_view, std::string_view, std::string_view,
                          const std::vector<std::string>&) override {
    return fail("the plans' agent sessions are not available yet");
  }
};

// Guards the two values below, which are set and cleared together as managers come and go.
std::mutex installMu;
std::string installedPlanFolder;  // the installed manager's data folder; empty: none installed
// Compared by address only, to tell whether the manager being destroyed is still the published
// one.
const PlanManager* installedManager = nullptr;

// Declared ahead because installedCodexModels needs it before its definition further down, next to
// the entry type it decodes.
std::vector<std::string> codexModelsIn(const std::string& dataDir);

}  // namespace

std::string_view planName(std::string_view plan) { return isChatGPTPlan(plan) ? "ChatGPT" : "Claude"; }
std::string_view planTool(std::string_view plan) { return isChatGPTPlan(plan) ? "Codex" : "Claude Code"; }

std::vector<std::string> installedCodexModels() {
  std::string dir;
  {
    // Only the folder name is copied under the lock; the file is read after it is released, so a
    // slow disk can't hold up a manager's construction or destruction.
    std::lock_guard lock(installMu);
    dir = installedPlanFolder;
  }
  return dir.empty() ? std::vector<std::string>{} : codexModelsIn(dir);
}

// ---- Finding the programs ----------------------------------------------------------------------

std::string findOnPath(std::string_view name, const std::vector<std::string>& places, std::string_view searchPath) {
  // A relative folder of the search path would resolve against the server's working folder.
  for (std::size_t at = 0; at <= searchPath.size();) {
    // After the last colon find gives npos, which min turns into the length. With "/usr/bin:/bin"
    // (13 bytes) the passes end at 8 and 13, then at becomes 14 and the loop stops. An empty
    // search path makes one pass, whose empty folder is skipped.
    std::size_t end = std::min(searchPath.find(':', at), searchPath.size());
    std::string_view dir = searchPath.substr(at, end - at);
    at = end + 1;
    if (dir.empty() || dir.front() != '/') continue;
    std::string path = std::string(dir) + "/" + std::string(name);
    // The file test is needed beside access, which also grants X_OK on a folder that may be
    // entered.
    if (isFile(path) && ::access(path.c_str(), X_OK) == 0) return path;
  }
  // The fallback places are tested for existence only, not for being executable. Empty ones are
  // passed over, which lets findExe hand in a blank when HOME is unusable.
  for (const auto& place : places)
    if (!place.empty() && place.front() == '/' && exists(place)) return place;
  return {};
}

bool isMusl() { return exists("/lib/libc.musl-x86_64.so.1") || exists("/lib/libc.musl-aarch64.so.1"); }

std::vector<std::string> muslLibsMissing() {
  std::vector<std::string> missing;
  if (!isMusl()) return missing;
  // A library counts as present when either folder has it, so only one absent from both is
  // reported.
  for (std::string_view lib : {"libgcc_s.so.1", "libstdc++.so.6"}) {
    std::string name(lib);
    if (!exists("/usr/lib/" + name) && !exists("/lib/" + name)) missing.push_back(name);
  }
  return missing;
}

std::vector<std::string> cleanEnv(const std::vector<std::string>& env, const std::vector<std::string_view>& drop) {
  static constexpr std::array<std::string_view, 16> kAllowed = {
      "PATH",       "LANG",        "TZ",          "TMPDIR",     "USER",      "LOGNAME",  "SSL_CERT_FILE", "SSL_CERT_DIR",
      "HTTP_PROXY", "HTTPS_PROXY", "NO_PROXY",    "ALL_PROXY",  "http_proxy", "https_proxy", "no_proxy", "all_proxy"};
  std::vector<std::string> out;
  for (const auto& entry : env) {
    // Without "=" find gives npos and the whole entry becomes the name; the test for "=" below
    // then refuses it, so a bare "PATH" isn't passed on.
    std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    bool allowed = name.starts_with("LC_") ||
                   std::find(kAllowed.begin(), kAllowed.end(), name) != kAllowed.end();
    // The allowlist compares letter case exactly, this list ignores it. Dropping wins over
    // allowing. The names claudeEnv and codexEnv pass are not on the allowlist anyway, so this is
    // a second barrier should that list grow.
    bool dropped = std::any_of(drop.begin(), drop.end(), [&](std::string_view d) { return equalFoldASCII(d, name); });
    if (allowed && !dropped && entry.find('=') != std::string::npos) out.push_back(entry);
  }
  return out;
}

// ---- The manager -------------------------------------------------------------------------------

PlanManager::PlanManager() = default;

PlanManager::PlanManager(PlanServices s) : svc_(std::move(s)), tasks_(std::make_unique<TaskGroup>()) {
  for (std::string_view plan : {kClaudePlan, kChatGPTPlan}) {
    auto it = svc_.brokers.find(plan);
    std::shared_ptr<planBroker> b;
    if (it != svc_.brokers.end() && it->second) b = it->second;
    else if (svc_.mcpURL) b = std::make_shared<agentBroker>(*this, std::string(plan), svc_);
    else b = std::make_shared<unbuiltBroker>();
    brokers_[std::string(plan)] = std::move(b);
  }
  // brokers_ is now the manager's one holder of the handed-in brokers.
  svc_.brokers.clear();
  std::lock_guard lock(installMu);
  // The newest manager takes over from an earlier one that is still alive.
  installedManager = this;
  installedPlanFolder = svc_.dataDir;
  installed_ = true;
  // The lookup lives no longer than this manager: the destructor removes it before the brokers go.
  installPlanBrokers([this](std::string_view plan) { return broker(plan); });
}

PlanManager::~PlanManager() {
  stop();
  // False for a manager built without services, which published nothing and so has nothing to
  // withdraw.
  if (!installed_) return;
  std::lock_guard lock(installMu);
  // A later manager may have published itself since; clearing then would take away its brokers and
  // model folder.
  if (installedManager != this) return;
  installedManager = nullptr;
  installedPlanFolder.clear();
  installPlanBrokers({});
}

void PlanManager::stop() {
  std::map<std::string, std::shared_ptr<planJob>, std::less<>> jobs;
  {
    std::lock_guard lock(mu_);
    // Worked on as a copy, so that mu_ isn't held while jobs end their children and tasks that may
    // want the lock finish.
    jobs = jobs_;
  }
  // The jobs' contexts end before their tasks are waited for; in the other order the wait could
  // last as long as a child keeps running.
  for (auto& [plan, j] : jobs) j->stop();
  if (tasks_) tasks_->stop();
  // The sessions use this manager: their loops end before it goes.
  for (auto& [plan, b] : brokers_)
    if (auto a = std::dynamic_pointer_cast<agentBroker>(b)) a->shutdown();
}

void PlanManager::setMcpURL(std::string url) {
  std::lock_guard lock(urlMu_);
  mcpURL_ = std::move(url);
}

std::string PlanManager::mcpAddress() {
  {
    std::lock_guard lock(urlMu_);
    if (!mcpURL_.empty()) return mcpURL_;
  }
  // The services' callback runs outside urlMu_, so it may take its own locks or call setMcpURL.
  return svc_.mcpURL ? svc_.mcpURL() : std::string();
}

std::pair<std::string, std::function<void()>> PlanManager::newKey(const std::shared_ptr<agentBroker>& b,
                                                                  Duration life, uint64_t session) {
  std::string key = "wvp_" + randID(24);
  std::string hash = hashToken(key);
  // Wall-clock ms: a life of 41 minutes adds 2,460,000.
  const int64_t expires = now() + std::chrono::duration_cast<std::chrono::milliseconds>(life).count();
  {
    std::lock_guard lock(keyMu_);
    // The broker is held weakly, so an unreleased key can't keep it alive; keyFor and toolsFor
    // then find it gone.
    keys_[hash] = planKeyEntry{.broker = b, .expires = expires, .session = session};
  }
  // Captures this, so it must not be called after the manager is gone. Calling it twice, or after
  // the key expired and was erased, does nothing.
  auto release = [this, hash] {
    std::lock_guard lock(keyMu_);
    keys_.erase(hash);
  };
  return {std::move(key), std::move(release)};
}

std::optional<PlanManager::planKeyEntry> PlanManager::liveKey(std::string_view key) {
  // Other kinds of token are turned away before any hashing or locking.
  if (!key.starts_with("wvp_")) return std::nullopt;
  const std::string hash = hashToken(key);
  const int64_t t = now();
  std::lock_guard lock(keyMu_);
  auto it = keys_.find(hash);
  if (it == keys_.end()) return std::nullopt;
  // The end is exclusive: a key that expires at 5000 is live at 4999 and dead at 5000.
  if (it->second.expires <= t) {
    keys_.erase(it);
    return std::nullopt;
  }
  // Returned as a copy, so callers use it after keyMu_ is released and a simultaneous release
  // can't pull it away.
  return it->second;
}

std::shared_ptr<agentBroker> PlanManager::keyFor(std::string_view key) {
  auto entry = liveKey(key);
  return entry ? entry->broker.lock() : nullptr;
}

std::optional<std::vector<McpTool>> PlanManager::toolsFor(std::string_view key) {
  auto entry = liveKey(key);
  if (!entry) return std::nullopt;
  auto b = entry->broker.lock();
  if (!b) return std::nullopt;
  return b->tools(entry->session);
}

std::size_t PlanManager::keyCount() {
  std::lock_guard lock(keyMu_);
  // Expired keys count until they are looked up or released, as no timer sweeps them out.
  return keys_.size();
}

std::shared_ptr<planBroker> PlanManager::broker(std::string_view plan) const {
  // Needs no lock, since brokers_ doesn't change after construction. Null comes only from a
  // manager built without services.
  auto it = brokers_.find(planKey(plan));
  return it == brokers_.end() ? nullptr : it->second;
}

int64_t PlanManager::now() const { return svc_.time ? svc_.time->wallMs() : nowMs(); }

std::vector<std::string> PlanManager::environ() const {
  if (svc_.environ) return svc_.environ();
  std::vector<std::string> env;
  for (char** e = ::environ; e && *e; ++e) env.emplace_back(*e);
  return env;
}

std::string PlanManager::planDir() const { return privateDir(svc_.dataDir + "/aiplans"); }

std::string PlanManager::codexHome() {
  // Called for its effect: privateDir sets the mode of the last folder only, so aiplans/ itself is
  // tightened here first.
  planDir();
  return privateDir(svc_.dataDir + "/aiplans/codex");
}

std::string PlanManager::home() {
  planDir();
  return privateDir(svc_.dataDir + "/aiplans/home");
}

void PlanManager::send(std::string_view plan) {
  // The doubled braces are fmt's escape for literal ones and encode adds the quotes, giving
  // {"plan":"claude"}.
  if (svc_.adminSend) svc_.adminSend("aiplan", fmt::format("{{\"plan\":{}}}", json::encode(std::string(plan))));
}

// The first hit wins: the override variable, the copy under tools/ in the data folder, the search
// path, then the usual places. An override that names no regular file is passed over rather than
// reported.
std::string PlanManager::findExe(std::string_view plan) {
  // Without a data folder there is nowhere to keep a sign-in, so even a program on the search path
  // isn't offered.
  if (svc_.dataDir.empty()) return {};
  const std::string userHome = absoluteEnv("HOME");
  auto underHome = [&](std::string_view rest) { return userHome.empty() ? std::string() : userHome + std::string(rest); };
  const char* searchPath = std::getenv("PATH");
  if (isChatGPTPlan(plan)) {
    if (const char* v = std::getenv("WV_CODEX"); v && isFile(v)) return v;
    if (std::string p = svc_.dataDir + "/tools/codex/codex"; isFile(p)) return p;
    // npm's codex.cmd under APPDATA is a Windows place: never looked for here.
    return findOnPath("codex", {"/usr/local/bin/codex", underHome("/.local/bin/codex")}, searchPath ? searchPath : "");
  }
  if (const char* v = std::getenv("WV_CLAUDE"); v && isFile(v)) return v;
  if (std::string p = svc_.dataDir + "/tools/claude/claude"; isFile(p)) return p;
  return findOnPath("claude", {underHome("/.local/bin/claude"), "/usr/local/bin/claude"}, searchPath ? searchPath : "");
}

std::string PlanManager::claudeToken() {
  if (svc_.dataDir.empty()) return {};
  return trimmedFile(svc_.dataDir + "/aiplans/claude-token");
}

bool PlanManager::codexSignedIn() {
  if (svc_.dataDir.empty()) return false;
  auto text = readText(svc_.dataDir + "/aiplans/codex/auth.json", 1 << 20);
  if (!text) return false;
  json::Document doc;
  if (!doc.parse(*text) || doc.root().kind() != json::Node::Kind::object) return false;
  const json::Node root = doc.root();
  for (std::size_t i = 0; i < root.size(); ++i)
    if (root.keyAt(i) == "tokens" && !root.at(i).isNull()) return true;
  return false;
}

bool PlanManager::Connected(std::string_view plan) {
  // Both halves are required: a stored sign-in is no use without the program, and removing the
  // program disconnects the plan without touching the file.
  if (findExe(plan).empty()) return false;
  return isChatGPTPlan(plan) ? codexSignedIn() : !claudeToken().empty();
}

std::string PlanManager::Model(std::string_view plan) {
  std::shared_ptr<const Settings> s = svc_.settings ? svc_.settings() : nullptr;
  // An unset ChatGPT model stays empty, whereas Claude falls back to the first of
  // claudePlanModels, which must therefore never be empty.
  if (isChatGPTPlan(plan)) return s ? s->AI.ChatGPTPlan.Model : std::string();
  if (s && !s->AI.ClaudePlan.Model.empty()) return s->AI.ClaudePlan.Model;
  return claudePlanModels().front();
}

std::optional<AIProvider> PlanManager::Provider(std::string_view plan) {
  if (!Connected(plan)) return std::nullopt;
  AIProvider p;
  // These ids and kinds must match the pairs hAIModels sets, or a plan's model list would be asked
  // for as the wrong kind. No key goes into the record.
  p.ID = isChatGPTPlan(plan) ? "plan-chatgpt" : "plan-claude";
  p.Kind = isChatGPTPlan(plan) ? "chatgpt-plan" : "claude-plan";
  p.Name = isChatGPTPlan(plan) ? "My ChatGPT plan" : "My Claude plan";
  p.Model = Model(plan);
  p.Enabled = true;
  return p;
}

std::vector<AIProvider> PlanManager::Providers() {
  std::vector<AIProvider> out;
  for (std::string_view plan : {kClaudePlan, kChatGPTPlan})
    if (auto p = Provider(plan)) out.push_back(std::move(*p));
  return out;
}

namespace {

struct codexModelEntry {
  std::string Slug, ID, Model;
  bool Hidden = false;
  static constexpr auto jsonFields() {
    using R = codexModelEntry;
    return json::fields(json::field("slug", &R::Slug), json::field("id", &R::ID), json::field("model", &R::Model),
                        json::field("hidden", &R::Hidden));
  }
};

std::vector<std::string> codexModelsIn(const std::string& dataDir) {
  std::vector<std::string> names;
  auto text = readText(dataDir + "/aiplans/codex/models_cache.json", 8 << 20);
  if (!text) return names;
  json::Document doc;
  if (!doc.parse(*text) || doc.root().kind() != json::Node::Kind::object) return names;
  const json::Node root = doc.root();
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root.keyAt(i) != "models" || root.at(i).kind() != json::Node::Kind::array) continue;
    const json::Node list = root.at(i);
    for (std::size_t k = 0; k < list.size(); ++k) {
      // An entry that doesn't decode is passed over, the rest are still read.
      std::string one;
      // The entry is written back to text because decode takes text; decoding entries singly is
      // what confines a malformed one to itself.
      json::Writer w(one);
      list.at(k).write(w);
      codexModelEntry e;
      if (!json::decode(one, e)) continue;
      // The first non-empty of model, slug and id: {"slug":"a","id":"b"} gives "a". Hidden entries
      // and those with no name at all are left out.
      const std::string& name = !e.Model.empty() ? e.Model : !e.Slug.empty() ? e.Slug : e.ID;
      if (!name.empty() && !e.Hidden) names.push_back(name);
    }
  }
  return names;
}

}  // namespace

std::vector<std::string> PlanManager::codexModels() {
  return svc_.dataDir.empty() ? std::vector<std::string>{} : codexModelsIn(svc_.dataDir);
}

PlanStatus PlanManager::Status(std::string_view plan) {
  const std::string_view key = planKey(plan);
  PlanStatus st;
  st.Plan = std::string(key);
  st.Name = std::string(planName(key));
  st.Tool = std::string(planTool(key));
  st.Model = Model(key);
  st.Usage = "Counts towards your " + st.Name + " plan’s limits. Nothing is charged per use.";
  st.Installed = !findExe(key).empty();
  st.Connected = Connected(key);
  const std::string toolDir = isChatGPTPlan(key) ? "/tools/codex" : "/tools/claude";
  if (!svc_.dataDir.empty()) st.Version = trimmedFile(svc_.dataDir + toolDir + "/version");
  if (isChatGPTPlan(key)) {
    // Set for ChatGPT only. For Claude it stays false, so the first note below depends on
    // Installed alone, and the token note appears only once the program is found.
    st.CanSignIn = st.Installed;
    st.Models = codexModels();
  } else {
    st.Models = claudePlanModels();
  }
  if (!st.CanSignIn && !st.Installed) {
    st.Note = "Sign in on your Wardvale server (Docker or Linux) instead: " + st.Tool +
              " can’t be installed here by itself.";
  } else if (!isChatGPTPlan(key) && !st.Connected) {
    st.Note = "On this computer, open PowerShell, run “claude setup-token”, sign in, and paste the token it shows below.";
  }
  {
    // Taken only now, after the file work above. view() takes the job's own lock inside this one,
    // so code holding a job's lock must not ask for mu_.
    std::lock_guard lock(mu_);
    if (auto it = jobs_.find(key); it != jobs_.end()) st.Job = it->second->view();
    if (auto it = tested_.find(key); it != tested_.end()) st.Test = it->second;
  }
  if (auto b = broker(key)) {
    // Asked with mu_ released, as the broker has its own lock.
    planBrokerStatus bs = b->status();
    st.Busy = std::move(bs.busy);
    st.LimitUntil = bs.limitUntil;
    st.Session = std::move(bs.last);
  }
  return st;
}

void PlanManager::Disconnect(std::string_view plan) {
  const std::string_view key = planKey(plan);
  const std::string name(planName(key));
  // Comes before the file is removed, since a sign-in still under way could store a new one
  // afterwards; running sessions are stopped next for the same plan.
  CancelSignIn(key);
  if (auto b = broker(key)) b->stopAll(Error(name + " was disconnected"));
  if (!svc_.dataDir.empty()) {
    // Only the sign-in goes. Codex's cached model list stays, so Status can still show models. A
    // file already gone is no error, and a repeated disconnect ends the same way.
    std::string file = svc_.dataDir + (isChatGPTPlan(key) ? "/aiplans/codex/auth.json" : "/aiplans/claude-token");
    ::unlink(file.c_str());
  }
  {
    std::lock_guard lock(mu_);
    // The old result spoke for the sign-in just removed.
    tested_.erase(std::string(key));
  }
  const std::string msg = "Your " + name + " plan was disconnected";
  if (svc_.activity) svc_.activity("info", "ai", msg);
  if (svc_.trainLine) svc_.trainLine("owner", "ai", "info", msg);
  send(key);
}

planTest PlanManager::Test(const Ctx& ctx, std::string_view plan) {
  const std::string_view key = planKey(plan);
  planTest t;
  t.At = now();
  // Needs a manager built with services, which has a broker for either plan. mu_ isn't held here,
  // as the answer may take a whole agent session; of two tests at once, the last to finish is the
  // one kept.
  auto reply = broker(key)->ask(ctx, "", "Reply with one JSON object only, no other text.",
                                "This is a connection test from Wardvale, a home camera system. Reply {\"ok\": true, "
                                "\"hello\": \"a friendly greeting of at most six words\"}",
                                {});
  if (!reply) {
    t.Error = reply.error().message();
  } else {
    testReply r;
    // Any reply passes the test, since it proves the connection. {"ok":true,"hello":"Hi"} shows
    // "Hi"; a reply that is no such JSON, or has an empty hello, is shown whole with its outer
    // space trimmed. The "ok" field isn't read.
    std::string answer = extractJSON(*reply, r) && !r.Hello.empty() ? r.Hello : std::string(trimUnicodeSpace(*reply));
    // The limit counts bytes, not characters, and the ellipsis comes on top of it.
    if (answer.size() > 200) answer = std::string(cutUTF8(answer, 200)) + "…";
    t.Answer = std::move(answer);
    t.OK = true;
  }
  std::lock_guard lock(mu_);
  tested_[std::string(key)] = t;
  return t;
}

std::vector<std::string> PlanManager::claudeEnv() {
  std::vector<std::string> env =
      cleanEnv(environ(), {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "CLAUDE_CODE_OAUTH_TOKEN",
                           "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX", "CLAUDE_CODE_USE_FOUNDRY",
                           "AWS_BEARER_TOKEN_BEDROCK", "HOME"});
  // Read from the file for each environment built, so a newly saved token reaches the next agent
  // without a restart.
  env.push_back("CLAUDE_CODE_OAUTH_TOKEN=" + claudeToken());
  env.push_back("DISABLE_AUTOUPDATER=1");
  env.push_back("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1");
  env.push_back("NO_COLOR=1");
  // The inherited HOME is left out above, so this is the one entry and the agent keeps its files
  // apart from the server user's own.
  env.push_back("HOME=" + home());
  // Makes Claude Code use the system's ripgrep in place of its bundled one on musl systems.
  if (isMusl()) env.push_back("USE_BUILTIN_RIPGREP=0");
  return env;
}

std::vector<std::string> PlanManager::codexEnv() {
  const std::string codex = codexHome();
  std::vector<std::string> env = cleanEnv(environ(), {"OPENAI_API_KEY", "CODEX_API_KEY", "CODEX_HOME", "HOME"});
  // No credential is passed as a variable: codex finds auth.json in this folder, the same file
  // codexSignedIn reads and Disconnect removes.
  env.push_back("CODEX_HOME=" + codex);
  env.push_back("NO_COLOR=1");
  env.push_back("HOME=" + home());
  return env;
}

}  // namespace wv
