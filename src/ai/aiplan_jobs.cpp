// Connecting a plan: the sign-in and install jobs the settings page follows, the pasted Claude token
// and codex sign-in file, and the codex device sign-in read from the program's own screen.
#include <unistd.h>

#include <condition_variable>
#include <utility>

#include <fmt/format.h>

#include "ai/aiplan.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/process.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"

namespace wv {
namespace {


// The child's exit, handed from the task that waits for it to the job's task.
class exitSlot {
 public:
  void put(ChildExit e) {
    {
      std::lock_guard lock(mu_);
      exit_ = std::move(e);
    }
    cv_.notify_all();
  }
  // The exit once it is there; waits up to d for it (less when ctx ends).
  std::optional<ChildExit> waitFor(const Ctx& ctx, Duration d) {
    std::unique_lock lock(mu_);
    ctx.waitUntil(cv_, lock, after(d), [&] { return exit_.has_value(); });
    return exit_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<ChildExit> exit_;
};

// The agents are never installed by the server itself.
Status installClaude(const Ctx&, planJob&) { return fail("Claude Code can only be installed here by itself on Linux or Docker"); }
Status installCodex(const Ctx&, planJob&) { return fail("Codex can only be installed here by itself on Linux or Docker"); }

std::vector<std::pair<std::string, std::string>> envPairs(const std::vector<std::string>& env) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(env.size());
  for (const auto& e : env) {
    std::size_t eq = e.find('=');
    out.emplace_back(e.substr(0, eq), eq == std::string::npos ? std::string() : e.substr(eq + 1));
  }
  return out;
}

constexpr Duration kLinkScan = std::chrono::milliseconds(400);
constexpr std::size_t kOutputChunk = 4096;

}  // namespace

// ---- Jobs --------------------------------------------------------------------------------------

planJob::planJob(const Ctx& parent, Duration limit, std::string step, std::string text, int64_t at)
    : ctx_(withTimeout(parent, limit)) {
  v_.Step = std::move(step);
  v_.Text = std::move(text);
  v_.At = at;
}

planJob::~planJob() { stop(); }

planJobView planJob::view() const {
  std::lock_guard lock(mu_);
  return v_;
}

std::string planJob::step() const {
  std::lock_guard lock(mu_);
  return v_.Step;
}

void planJob::set(std::string step, std::string text, int64_t at) {
  std::lock_guard lock(mu_);
  v_.Step = std::move(step);
  v_.Text = std::move(text);
  v_.At = at;
}

void planJob::fail(const Error& e, int64_t at) {
  std::lock_guard lock(mu_);
  v_.Step = "error";
  v_.Error = e.message();
  v_.At = at;
}

void planJob::showLink(std::string url, std::string code, std::string text, int64_t at) {
  std::lock_guard lock(mu_);
  v_.Step = "link";
  v_.URL = std::move(url);
  v_.Code = std::move(code);
  v_.Text = std::move(text);
  v_.At = at;
}

std::string planJob::screen() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::size_t planJob::screenSize() const {
  std::lock_guard lock(mu_);
  return out_.size();
}

void planJob::take(std::string_view bytes) {
  std::lock_guard lock(mu_);
  if (out_.size() < kScreenMax) out_.append(bytes);
}

void planJob::attachTerminal(int fd) {
  std::lock_guard lock(mu_);
  if (pty_ >= 0) ::close(pty_);
  pty_ = fd;
}

int planJob::terminal() const {
  std::lock_guard lock(mu_);
  return pty_;
}

void planJob::stop() {
  ctx_.cancel();  // the child runs under the job's context: it is killed with it
  std::lock_guard lock(mu_);
  if (pty_ >= 0) ::close(pty_);
  pty_ = -1;
}

// ---- Starting and ending jobs ------------------------------------------------------------------

bool PlanManager::spawn(std::function<void(const Ctx&)> fn) { return tasks_ && tasks_->spawn(std::move(fn)); }

std::shared_ptr<planJob> PlanManager::job(std::string_view plan) {
  std::lock_guard lock(mu_);
  auto it = jobs_.find(planKey(plan));
  return it == jobs_.end() ? nullptr : it->second;
}

std::shared_ptr<planJob> PlanManager::replaceJob(std::string_view plan, std::string step, std::string text) {
  auto fresh = std::make_shared<planJob>(tasks_ ? tasks_->ctx() : Ctx(), svc_.jobLimit, std::move(step),
                                         std::move(text), now());
  std::shared_ptr<planJob> old;
  {
    std::lock_guard lock(mu_);
    auto& slot = jobs_[std::string(planKey(plan))];
    old = std::exchange(slot, fresh);
  }
  if (old) old->stop();
  return fresh;
}

void PlanManager::CancelSignIn(std::string_view plan) {
  std::shared_ptr<planJob> old;
  {
    std::lock_guard lock(mu_);
    auto it = jobs_.find(planKey(plan));
    if (it == jobs_.end()) return;
    old = std::move(it->second);
    jobs_.erase(it);
  }
  old->stop();
}

void PlanManager::StartSignIn(std::string_view plan) {
  const std::string key(planKey(plan));
  auto j = replaceJob(key, "starting", "Starting…");
  bool started = spawn([this, j, key](const Ctx&) {
    wv::Status st = isChatGPTPlan(key) ? runCodexLogin(j->ctx(), j) : runClaudeLogin(j->ctx(), *j);
    if (st) return;  // a sign-in that worked has told the browsers itself
    j->fail(st.error(), now());
    j->stop();
    send(key);
  });
  if (!started) j->fail(Error("the server is stopping"), now());
}

void PlanManager::Install(std::string_view plan) {
  const std::string key(planKey(plan));
  auto j = replaceJob(key, "installing", "Installing " + std::string(planTool(key)) + "…");
  bool started = spawn([this, j, key](const Ctx&) {
    if (auto exe = ensureInstalled(j->ctx(), key, *j); !exe) {
      j->fail(exe.error(), now());
    } else {
      j->set("installed", std::string(planTool(key)) + " is installed", now());
    }
    send(key);
    j->stop();
  });
  if (!started) j->fail(Error("the server is stopping"), now());
}

Result<std::string> PlanManager::ensureInstalled(const Ctx& ctx, std::string_view plan, planJob& job) {
  if (std::string exe = findExe(plan); !exe.empty()) return exe;
  if (auto st = isChatGPTPlan(plan) ? installCodex(ctx, job) : installClaude(ctx, job); !st) return fail(std::move(st.error()));
  if (std::string exe = findExe(plan); !exe.empty()) return exe;
  return fail("{} was installed but can’t be found", planTool(plan));
}

// ---- Signing in --------------------------------------------------------------------------------

wv::Status PlanManager::runClaudeLogin(const Ctx& ctx, planJob& job) {
  if (auto exe = ensureInstalled(ctx, kClaudePlan, job); !exe) return fail(std::move(exe.error()));
  return fail("on this computer, run “claude setup-token” in PowerShell and paste the token it shows");
}

wv::Status PlanManager::runCodexLogin(const Ctx& ctx, const std::shared_ptr<planJob>& job) {
  auto exe = ensureInstalled(ctx, kChatGPTPlan, *job);
  if (!exe) return fail(std::move(exe.error()));
  job->set("starting", "Opening the ChatGPT sign-in…", now());

  ChildSpec spec;
  spec.program = *exe;
  spec.args = {"login", "--device-auth"};
  spec.dir = codexHome();
  spec.env = envPairs(codexEnv());
  spec.cleanEnv = true;
  spec.stderrToStdout = true;
  spec.onOutput = [job](std::string_view bytes) {
    for (std::size_t at = 0; at < bytes.size(); at += kOutputChunk) job->take(bytes.substr(at, kOutputChunk));
  };
  spec.grace = Duration::zero();  // a sign-in that is given up is killed at once
  auto child = Child::start(spec);
  if (!child) return fail("couldn’t start Codex: {}", child.error().message());

  auto exited = std::make_shared<exitSlot>();
  auto running = std::make_shared<Child>(std::move(*child));
  if (!spawn([running, exited, job](const Ctx&) { exited->put(running->wait(job->ctx())); })) {
    job->stop();
    return fail("the server is stopping");
  }

  bool shown = false;
  for (;;) {
    std::optional<ChildExit> exit = exited->waitFor(ctx, kLinkScan);
    if (!shown) {
      auto [url, code] = codexDevice(job->screen());
      if (!url.empty() && !code.empty()) {
        job->showLink(std::move(url), std::move(code),
                      "Open the page, sign in to ChatGPT and type the code. This page carries on by itself.", now());
        send(kChatGPTPlan);
        shown = true;
      }
    }
    if (ctx.done()) return fail("the sign-in timed out: press “Sign in with ChatGPT” again");
    if (!exit) continue;
    if (exit->ok() && codexSignedIn()) {
      job->set("done", "Connected", now());
      const std::string msg = "Your ChatGPT plan is connected";
      if (svc_.activity) svc_.activity("info", "ai", msg);
      if (svc_.trainLine) svc_.trainLine("owner", "ai", "info", msg);
      send(kChatGPTPlan);
      return {};
    }
    std::string tail = screenTail(job->screen(), 2);
    return fail("the ChatGPT sign-in didn’t finish: {}", tail.empty() ? "try again" : tail);
  }
}

wv::Status PlanManager::FinishClaude(std::string_view code) {
  auto j = job(kClaudePlan);
  if (!j || j->terminal() < 0 || j->step() != "link")
    return fail("the sign-in timed out: press “Sign in with Claude” again");
  std::string joined;
  for (char c : code)
    if (!isSpaceASCII(c)) joined += c;
  if (joined.empty()) return fail("paste the code shown on the Claude page after you press Authorize");
  if (!claudeTokenIn(joined).empty()) return SaveClaudeToken(joined);

  j->set("checking", "Checking the code…", now());
  const std::size_t mark = j->screenSize();
  (void)writeAll(j->terminal(), joined);
  sleepCtx(j->ctx(), std::chrono::milliseconds(600));
  (void)writeAll(j->terminal(), "\r");
  const TimePoint until = after(svc_.codeWait);
  auto fresh = [&] {
    std::string s = j->screen();
    return mark < s.size() ? s.substr(mark) : std::string();
  };
  while (Clock::now() < until && !j->ctx().done()) {
    if (std::string token = claudeTokenIn(fresh()); !token.empty()) {
      j->stop();
      if (auto st = SaveClaudeToken(token); !st) {
        j->fail(st.error(), now());
        return st;
      }
      j->set("done", "Connected", now());
      return {};
    }
    sleepCtx(j->ctx(), std::chrono::milliseconds(300));
  }
  std::string tail = screenTail(fresh(), 2);
  j->stop();
  Error e(fmt::format("Claude didn’t accept that code{}. Each code works once and only for a few minutes: press "
                      "“Sign in with Claude” and try again",
                      tail.empty() ? std::string() : " (" + tail + ")"));
  j->fail(e, now());
  return fail(std::move(e));
}

wv::Status PlanManager::SaveClaudeToken(std::string_view text) {
  text = trimUnicodeSpace(text);
  if (text.starts_with("sk-ant-api"))
    return fail("that is an API key (billed per use): add it under “Other ways (API key)” instead");
  std::string token = claudeTokenIn(text);
  if (token.empty()) return fail("that doesn’t look like a Claude token (it starts with sk-ant-oat)");
  if (svc_.dataDir.empty()) return fail("the plans have no data folder");
  if (auto st = writeFileAtomic(planDir() + "/claude-token", token); !st) return st;
  const std::string msg = "Your Claude plan is connected";
  if (svc_.activity) svc_.activity("info", "ai", msg);
  if (svc_.trainLine) svc_.trainLine("owner", "ai", "info", msg);
  send(kClaudePlan);
  return {};
}

wv::Status PlanManager::SaveCodexAuth(std::string_view text) {
  json::Document doc;
  bool signedIn = false;
  if (doc.parse(text) && doc.root().kind() == json::Node::Kind::object) {
    const json::Node root = doc.root();
    for (std::size_t i = 0; i < root.size(); ++i)
      if (root.keyAt(i) == "tokens" && !root.at(i).isNull()) signedIn = true;
  }
  if (!signedIn) return fail("that is not the auth.json file from Codex (it has no ChatGPT sign-in in it)");
  if (svc_.dataDir.empty()) return fail("the plans have no data folder");
  std::string encoded;
  json::Writer w(encoded);
  doc.root().write(w);
  if (auto st = writeFileAtomic(codexHome() + "/auth.json", encoded); !st) return st;
  if (svc_.trainLine) svc_.trainLine("owner", "ai", "info", "Your ChatGPT plan is connected");
  send(kChatGPTPlan);
  return {};
}

}  // namespace wv
