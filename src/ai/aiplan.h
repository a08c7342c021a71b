// The AI subscription plans: the owner's Claude (Pro or Max) or ChatGPT (Plus or Pro) subscription used
// through the vendor's own command-line agent (claude, "Claude Code"; codex, "Codex") instead of an API
// key. The manager finds the programs, keeps each plan's sign-in material under aiplans/ in the data
// folder, runs the sign-in and install jobs the settings page follows, tests a connection, disconnects,
// builds the account record that makes a connected plan usable like any other AI account, and the
// environments the agents run in.
//
// Secrets: the Claude token and codex's auth.json reach an agent only through its environment or its
// own files. No reply, activity line, log line or job text carries them: texts cut from an agent's
// screen drop every line that could hold one.
//
// Locks: the manager's lock guards the jobs and the test results only and is never held across file
// work, a child process or a broker call, except that a status reads a job's view under it (manager
// lock, then job lock). The brokers are made in the constructor and never change.
#pragma once

#include <chrono>
#include <deque>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/requests.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "mcp/tool.h"

namespace wv {

class Router;
class TaskGroup;
class TimeSource;
struct AIProvider;  // core/settings.h
struct Settings;    // core/settings.h

// The two plans. Any other key reads as Claude in the operations below; the routes answer 404.
inline constexpr std::string_view kClaudePlan = "claude";
inline constexpr std::string_view kChatGPTPlan = "chatgpt";
inline bool isChatGPTPlan(std::string_view plan) { return plan == kChatGPTPlan; }
// The plan a key stands for: "chatgpt", else "claude".
inline std::string_view planKey(std::string_view plan) { return isChatGPTPlan(plan) ? kChatGPTPlan : kClaudePlan; }

// The last connection test of a plan (kept in memory only).
struct planTest {
  bool OK = false;
  std::string Answer;
  std::string Error;
  int64_t At = 0;  // Unix ms of the test's start

  static constexpr auto jsonFields() {
    using R = planTest;
    return json::fields(json::field("ok", &R::OK), json::field("answer", &R::Answer, json::omitEmpty),
                        json::field("error", &R::Error, json::omitEmpty), json::field("at", &R::At));
  }
};

// What the browser sees of a sign-in or install job.
struct planJobView {
  std::string Step;  // "starting", "link", "checking", "installing", "installed", "done", "error"
  std::string Text;
  int Progress = 0;  // percent of a download
  std::string URL;   // the page the owner opens
  std::string Code;  // the code the owner types there
  std::string Error;
  int64_t At = 0;  // Unix ms of the last change

  static constexpr auto jsonFields() {
    using R = planJobView;
    return json::fields(json::field("step", &R::Step), json::field("text", &R::Text),
                        json::field("progress", &R::Progress, json::omitEmpty),
                        json::field("url", &R::URL, json::omitEmpty), json::field("code", &R::Code, json::omitEmpty),
                        json::field("error", &R::Error, json::omitEmpty), json::field("at", &R::At));
  }
};

// One plan's status, as GET /api/ai/plans gives it.
struct PlanStatus {
  std::string Plan;
  std::string Name;
  std::string Tool;
  bool Installed = false;
  std::string Version;
  bool CanInstall = false;  // the server never installs an agent itself
  bool CanSignIn = false;
  bool Connected = false;
  std::string Model;
  std::vector<std::string> Models;
  std::optional<planJobView> Job;
  std::optional<planTest> Test;
  std::string Busy;
  int64_t LimitUntil = 0;
  std::optional<planUsage> Session;
  std::string Note;
  std::string Usage;

  static constexpr auto jsonFields() {
    using R = PlanStatus;
    return json::fields(
        json::field("plan", &R::Plan), json::field("name", &R::Name), json::field("tool", &R::Tool),
        json::field("installed", &R::Installed), json::field("version", &R::Version, json::omitEmpty),
        json::field("canInstall", &R::CanInstall), json::field("canSignIn", &R::CanSignIn),
        json::field("connected", &R::Connected), json::field("model", &R::Model), json::field("models", &R::Models),
        json::field("job", &R::Job, json::omitEmpty), json::field("test", &R::Test, json::omitEmpty),
        json::field("busy", &R::Busy, json::omitEmpty), json::field("limitUntil", &R::LimitUntil, json::omitEmpty),
        json::field("session", &R::Session, json::omitEmpty), json::field("note", &R::Note, json::omitEmpty),
        json::field("usage", &R::Usage));
  }
};

// One sign-in or install job. Its public fields change under its own lock; `out` is the screen of the
// child it drives.
class planJob {
 public:
  planJob(const Ctx& parent, Duration limit, std::string step, std::string text, int64_t at);
  ~planJob();
  planJob(const planJob&) = delete;
  planJob& operator=(const planJob&) = delete;

  planJobView view() const;
  void set(std::string step, std::string text, int64_t at);
  void fail(const Error& e, int64_t at);
  // Shows the link and the code to type there.
  void showLink(std::string url, std::string code, std::string text, int64_t at);
  std::string screen() const;
  std::size_t screenSize() const;
  // Appends output while the screen is shorter than kScreenMax: a chunk that starts below it is kept
  // whole, later ones are dropped.
  void take(std::string_view bytes);
  // Ends the job: its context (which kills its child) and its terminal. Safe to call more than once.
  void stop();

  // The terminal a sign-in drives its program through (an open descriptor the job then owns); none
  // while no sign-in has opened one.
  void attachTerminal(int fd);
  int terminal() const;

  const Ctx& ctx() const { return ctx_; }
  std::string step() const;

  static constexpr std::size_t kScreenMax = 400'000;

 private:
  mutable std::mutex mu_;
  planJobView v_;
  std::string out_;
  int pty_ = -1;
  Ctx ctx_;
};

class agentBroker;  // below

// The plan brokers' timers, injectable so that tests need not wait for them.
struct BrokerTimers {
  Duration session = std::chrono::minutes(40);   // the longest one agent session runs
  Duration nextWait = std::chrono::seconds(40);  // how long next_question waits for a question
  Duration busyWait = std::chrono::seconds(10);  // one wait for a busy server before a session
  int busyTries = 30;                            // at most this many of them
  Duration keyLife = std::chrono::minutes(41);   // a session key's lifetime
};

// What the plans take from the rest of the server.
struct PlanServices {
  std::string dataDir;  // the data folder: aiplans/ and tools/ lie below it
  // The current settings (the plans' models).
  std::function<std::shared_ptr<const Settings>()> settings;
  // Sends a live message to administrators' browsers.
  std::function<void(std::string type, std::string dataJSON)> adminSend;
  // An activity line (level, area, message).
  std::function<void(std::string_view, std::string_view, std::string_view)> activity;
  // A training-log line (source, area, kind, message).
  std::function<void(std::string_view, std::string_view, std::string_view, std::string_view)> trainLine;
  TimeSource* time = nullptr;  // the machine's clocks when null
  // The server's environment as "NAME=value" entries; the process's own when unset.
  std::function<std::vector<std::string>()> environ;
  // The longest a sign-in or install job lives, and how long a pasted Claude code is waited on.
  Duration jobLimit = std::chrono::minutes(30);
  Duration codeWait = std::chrono::seconds(90);
  // The brokers by plan key; missing ones are the stand-in that refuses every question.
  std::map<std::string, std::shared_ptr<planBroker>, std::less<>> brokers;
  // The address of the server's own MCP endpoint for a local agent (mcpURL). Unset: the plans' brokers
  // are stand-ins that refuse every question (managers of other tests).
  std::function<std::string()> mcpURL;
  // Whether the machine is too loaded for background work; a session waits while it is.
  std::function<bool()> serverBusy;
  BrokerTimers brokerTimers;
};

class PlanManager {
 public:
  // No services: no data folder, so nothing is installed or connected (stand-ins of other tests).
  PlanManager();
  // Building it installs the process-wide broker lookup and the ChatGPT plan's model list; the
  // destructor removes them again.
  explicit PlanManager(PlanServices s);
  virtual ~PlanManager();
  PlanManager(const PlanManager&) = delete;
  PlanManager& operator=(const PlanManager&) = delete;

  virtual bool Connected(std::string_view plan);
  std::string Model(std::string_view plan);
  std::optional<AIProvider> Provider(std::string_view plan);
  // The accounts of the connected plans, Claude's before ChatGPT's.
  virtual std::vector<AIProvider> Providers();
  std::vector<std::string> codexModels();
  PlanStatus Status(std::string_view plan);
  void Disconnect(std::string_view plan);
  planTest Test(const Ctx& ctx, std::string_view plan);

  std::string findExe(std::string_view plan);
  std::string home();  // the agents' home folder, made 0700
  std::string claudeToken();
  bool codexSignedIn();
  std::vector<std::string> claudeEnv();
  std::vector<std::string> codexEnv();
  std::shared_ptr<planBroker> broker(std::string_view plan) const;

  // Sign-in and install jobs.
  void StartSignIn(std::string_view plan);
  wv::Status FinishClaude(std::string_view code);
  wv::Status SaveClaudeToken(std::string_view text);
  wv::Status SaveCodexAuth(std::string_view text);
  void CancelSignIn(std::string_view plan);
  void Install(std::string_view plan);
  Result<std::string> ensureInstalled(const Ctx& ctx, std::string_view plan, planJob& job);
  std::shared_ptr<planJob> job(std::string_view plan);

  // A session key ("wvp_" and 48 hex digits) for the broker's session number `session`, live for
  // `life`: only its SHA-256 is kept. Gives the key and the function that ends it.
  std::pair<std::string, std::function<void()>> newKey(const std::shared_ptr<agentBroker>& b, Duration life,
                                                       uint64_t session = 0);
  // The broker of a live session key; null for any other key. An expired key is forgotten here.
  std::shared_ptr<agentBroker> keyFor(std::string_view key);
  // The two tools of a live session key, bound to the session the key was made for; none for any other.
  std::optional<std::vector<McpTool>> toolsFor(std::string_view key);
  // The number of live and expired keys held (tests).
  std::size_t keyCount();
  // aiplans/ below the data folder, made 0700.
  std::string planFolder() const { return planDir(); }
  // The MCP address the agents are given: the one set once the web server listens (its port may have
  // been picked then), else the services' own.
  void setMcpURL(std::string url);
  std::string mcpAddress();
  std::string dataDir() const { return svc_.dataDir; }

  // Ends the jobs and waits for their tasks; no job starts afterwards. Called before the services go.
  void stop();

 private:
  std::string planDir() const;  // aiplans/ below the data folder, made 0700
  std::string codexHome();      // aiplans/codex, made 0700
  int64_t now() const;
  void send(std::string_view plan);
  std::shared_ptr<planJob> replaceJob(std::string_view plan, std::string step, std::string text);
  bool spawn(std::function<void(const Ctx&)> fn);
  wv::Status runClaudeLogin(const Ctx& ctx, planJob& job);
  wv::Status runCodexLogin(const Ctx& ctx, const std::shared_ptr<planJob>& job);
  std::vector<std::string> environ() const;

  PlanServices svc_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<planJob>, std::less<>> jobs_;
  std::map<std::string, planTest, std::less<>> tested_;
  std::map<std::string, std::shared_ptr<planBroker>, std::less<>> brokers_;
  std::unique_ptr<TaskGroup> tasks_;  // the jobs' tasks
  bool installed_ = false;
  struct planKeyEntry {
    std::weak_ptr<agentBroker> broker;
    int64_t expires = 0;  // Unix ms
    uint64_t session = 0;
  };
  std::optional<planKeyEntry> liveKey(std::string_view key);
  std::mutex urlMu_;
  std::string mcpURL_;
  std::mutex keyMu_;  // guards keys_ only; taken without any other lock
  std::map<std::string, planKeyEntry, std::less<>> keys_;  // by the key's SHA-256
};

// ---- The plan broker and its agent sessions --------------------------------------------------------

// What one line of an agent's output means.
struct planEvent {
  std::string Kind;  // "init", "result" or "error"
  std::string Text;
  bool IsError = false;
  std::string Model;
  bool operator==(const planEvent&) const = default;
};

std::vector<planEvent> parseClaudeLine(std::string_view line);
std::vector<planEvent> parseCodexLine(std::string_view line);
// Whether a failure text reads as a lost sign-in.
bool isSignInText(std::string_view text);
// A failure text of a plan's agent as the error callers see: a limit (until nowMs + 1 hour), a lost
// sign-in, or the tool's name and the text (secrets masked, at most 300 bytes and "…").
Error classifyPlanError(std::string_view plan, std::string_view text, int64_t nowMs);

// The paragraph that tells an agent what to do.
extern const std::string_view kPlanInstructions;
std::vector<std::string> claudeArgs(std::string_view model, std::string_view mcpConfig);
std::vector<std::string> codexArgs(std::string_view dir, std::string_view url, std::string_view model);
// The address of the server's own MCP endpoint for an agent on this machine.
std::string mcpURL(std::string_view bind, int port);

// Passes at most its allowance of bytes on and swallows the rest.
class capWriter {
 public:
  explicit capWriter(std::size_t n) : n_(n) {}
  std::size_t write(std::string_view bytes);  // always the whole size
  const std::string& str() const { return out_; }

 private:
  std::size_t n_;
  std::string out_;
};

struct planQ;

// The MCP content of a question (or, for null, the word that the agent is finished).
mcpRich questionResult(const planQ* q);

// One plan's broker: callers' questions queued for the plan's agent, one session loop at a time that
// runs the agent as a child, and the two tools through which the agent takes questions and answers.
// Its lock guards the queue and the session's state and is never held across a wait, a child or a
// file; every answer is sent to a question only after the question left the queue or the handed set
// under the lock, so each caller gets exactly one.
class agentBroker : public planBroker, public std::enable_shared_from_this<agentBroker> {
 public:
  agentBroker(PlanManager& pm, std::string plan, PlanServices const& svc);
  ~agentBroker() override;

  Result<std::string> ask(const Ctx& ctx, std::string_view model, std::string_view system, std::string_view prompt,
                          const std::vector<std::string>& pictures) override;
  void stopAll(const Error& e) override;
  planBrokerStatus status() override;
  // next_question and answer_question for session number `session`: once that session has ended they
  // hand out nothing, so a call left over from an old agent can't take a later session's question.
  std::vector<McpTool> tools(uint64_t session);
  // The next question for session `session` while it runs; null after 20 in one session, after the
  // wait, once the session has ended, or when ctx ends.
  std::shared_ptr<planQ> next(const Ctx& ctx, uint64_t session);
  Status answer(uint64_t session, std::string_view id, std::string text);
  // The number of questions queued and not yet handed out.
  std::size_t waiting();
  // Ends the loop and waits for it (before the manager goes).
  void shutdown();

  const std::string& plan() const { return plan_; }

 private:
  void runSessions(const Ctx& ctx);
  std::optional<Error> session(const Ctx& ctx, uint64_t number, const std::string& model, planUsage& usage);
  int64_t now() const;

  PlanManager& pm_;
  const std::string plan_;
  std::function<std::string()> mcpURL_;
  std::function<bool()> serverBusy_;
  std::function<void(std::string_view, std::string_view, std::string_view, std::string_view)> trainLine_;
  TimeSource* time_ = nullptr;
  BrokerTimers timers_;
  std::unique_ptr<TaskGroup> loop_;
  int64_t sessionLimit_ = 0;  // the loop's own: the end of the limit the last session hit

  std::mutex mu_;
  std::deque<std::shared_ptr<planQ>> queue_;
  std::vector<std::shared_ptr<planQ>> handed_;  // in the order handed out
  WakeSignal wake_;
  bool running_ = false;
  Ctx cancel_;  // the running session's context
  bool hasSession_ = false;
  uint64_t sessionNo_ = 0;  // the running (or last) session's number, counted from 1
  int64_t limitUntil_ = 0;
  int served_ = 0;
  std::string now_;
  std::optional<planUsage> last_;
  std::string model_;
};

// The display name ("Claude", "ChatGPT") and the tool ("Claude Code", "Codex") of a plan.
std::string_view planName(std::string_view plan);
std::string_view planTool(std::string_view plan);
// The model names the installed plan manager's codex knows; none while no manager is installed.
std::vector<std::string> installedCodexModels();

// A program looked up on the search path as a shell would, else the first non-empty place that exists,
// else empty text. Only absolute places are looked at: one relative to the working folder could be a
// planted program.
std::string findOnPath(std::string_view name, const std::vector<std::string>& places,
                       std::string_view searchPath);
bool isMusl();
std::vector<std::string> muslLibsMissing();
// The entries of env ("NAME=value") an agent may see: the allowlisted names (PATH, LANG and LC_*, TZ,
// TMPDIR, USER, LOGNAME, the certificate and proxy variables), without those named in drop (any letter
// case), in env's order.
std::vector<std::string> cleanEnv(const std::vector<std::string>& env, const std::vector<std::string_view>& drop);

// Reading a terminal's output (its own namespace: the rules have a plainText of their own).
namespace term {

// Terminal output as plain text: cursor moves forward become spaces, escape sequences go, line ends
// become "\n".
std::string plainText(std::string_view s);
// The last n meaningful lines of a screen joined by spaces, without links, keys, block drawings and
// paste prompts; at most 300 bytes and "…".
std::string screenTail(std::string_view s, int n);
// The ChatGPT device sign-in's link and code on a screen; either may be empty.
std::pair<std::string, std::string> codexDevice(std::string_view screen);
// The first Claude sign-in token on a screen, or empty text.
std::string claudeTokenIn(std::string_view screen);

}  // namespace term
using term::claudeTokenIn;
using term::codexDevice;
using term::screenTail;

// Registers GET /api/ai/plans and POST /api/ai/plans/{plan}/{action} (administrators only).
void routesPlans(Router& r, PlanManager& pm);

}  // namespace wv
