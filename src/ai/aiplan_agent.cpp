// The plan broker and its agent sessions: callers' questions queued per plan, the session loop that
// runs the vendor's agent as a child pointed at our own MCP endpoint, the two tools the agent pulls
// questions and gives answers through, and the reading of the agent's output.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <regex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ai/aiplan.h"
#include "ai/usage.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/random.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"

namespace wv {

// One question: its answer slot takes exactly one answer, the first sent.
struct planAnswer {
  // Read only when err is empty; ask() returns err first and ignores this text.
  std::string text;
  std::optional<Error> err;
};

// Shared by the waiting caller, the broker's queue_ or handed_ list and whoever answers, hence the
// shared_ptr around it. ask() fills the id, the texts and the images before queueing it and they
// are only read afterwards, so ans is the one field that needs mu.
struct planQ {
  std::string id;
  std::string system;
  std::string prompt;
  std::vector<std::string> images;

  void send(planAnswer a) {
    {
      std::lock_guard lock(mu);
      // The first outcome stands: a second send changes nothing and wakes nobody, so wait() and
      // peek() can't report different answers.
      if (ans) return;
      ans = std::move(a);
    }
    cv.notify_all();
  }
  // The answer, or none when ctx ended first.
  std::optional<planAnswer> wait(const Ctx& ctx) {
    std::unique_lock lock(mu);
    // The predicate is checked under mu, so an answer sent before the wait began is found at once
    // and a spurious wakeup doesn't end the wait.
    if (!ctx.waitUntil(cv, lock, [&] { return ans.has_value(); })) return std::nullopt;
    return ans;
  }
  std::optional<planAnswer> peek() {
    std::lock_guard lock(mu);
    return ans;
  }

  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<planAnswer> ans;
};

namespace {

// The most questions one session hands out. next() then reports the end, and runSessions() starts
// a fresh session for what is left: 45 queued questions can go out as 20, 20 and 5.
constexpr int kMaxServed = 20;
// Caps only what goes into the run log. Lines past the 400th are still parsed for events.
constexpr std::size_t kRunLogLines = 400;
constexpr std::size_t kRunLogLineMax = 2000;
constexpr std::size_t kErrKeep = 8000;
// 16 MiB, the line limit given to the child. It is far above kRunLogLineMax because the parser
// needs a whole line, while the log is content with its beginning.
constexpr std::size_t kLineMax = 16u << 20;

// Gives an empty string for a missing key, a value of another type or a j that isn't an object, so
// the parsers can chain lookups without checking each step.
std::string agentStr(const nlohmann::json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A value printed as text: a string as it is, anything else as its JSON.
std::string agentText(const nlohmann::json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Parsing runs with exceptions off: a broken line comes back as a discarded value and is skipped,
// as is valid JSON that isn't an object, such as a bare number.
std::optional<nlohmann::json> agentObject(std::string_view line) {
  line = trimSpaceASCII(line);
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// max counts bytes of the text itself. The ellipsis comes on top and takes 3 bytes in UTF-8, so a
// limit of 300 can give 303.
std::string cutWithEllipsis(std::string_view s, std::size_t max) {
  if (s.size() <= max) return std::string(s);
  return std::string(cutUTF8(s, max)) + "…";
}

Error agentErr(std::string msg) { return Error(std::move(msg)); }

}  // namespace

// ---- Reading the agents' output ------------------------------------------------------------------

std::vector<planEvent> parseClaudeLine(std::string_view line) {
  auto j = agentObject(line);
  if (!j) return {};
  const std::string type = agentStr(*j, "type");
  const std::string subtype = agentStr(*j, "subtype");
  // The closing event of a run. Its text comes from "result", or from "error" when that is empty,
  // so that classifyPlanError() has something to read.
  if (type == "result") {
    planEvent e{.Kind = "result"};
    e.Text = agentStr(*j, "result");
    if (auto it = j->find("error"); e.Text.empty() && it != j->end() && !it->is_null()) e.Text = agentText(*it);
    auto isErr = j->find("is_error");
    // Either sign is enough: is_error set to true, or a subtype that is present and isn't
    // "success". A missing subtype alone doesn't make the result an error.
    e.IsError = (isErr != j->end() && isErr->is_boolean() && isErr->get<bool>()) ||
                (!subtype.empty() && subtype != "success");
    return {e};
  }
  if (type == "system" && subtype == "init") return {planEvent{.Kind = "init", .Model = agentStr(*j, "model")}};
  return {};
}

std::vector<planEvent> parseCodexLine(std::string_view line) {
  auto j = agentObject(line);
  if (!j) return {};
  const std::string type = agentStr(*j, "type");
  // An error event doesn't end the run. session() keeps the latest one and weighs it once the
  // child has exited.
  if (type == "error") return {planEvent{.Kind = "error", .Text = agentStr(*j, "message")}};
  if (type == "turn.failed") {
    std::string text;
    if (auto it = j->find("error"); it != j->end()) text = agentStr(*it, "message");
    // A failed turn counts as a result with IsError set. Text may stay empty here, and session()
    // then falls back to the last error and the error output.
    return {planEvent{.Kind = "result", .Text = text, .IsError = true}};
  }
  if (type == "thread.started") return {planEvent{.Kind = "init"}};
  if (type == "turn.completed") return {planEvent{.Kind = "result"}};
  if (type == "item.started" || type == "item.completed") {
    auto item = j->find("item");
    if (item == j->end() || !item->is_object()) return {};
    const std::string itemType = agentStr(*item, "type");
    if (itemType == "error") return {planEvent{.Kind = "error", .Text = agentStr(*item, "text")}};
    auto err = item->find("error");
    // A failed tool call is reported only from its completed event, and only when it carries an
    // error that isn't null. A failed call without one yields no event.
    if (itemType == "mcp_tool_call" && type == "item.completed" && agentStr(*item, "status") == "failed" &&
        err != item->end() && !err->is_null()) {
      // The tool error as the agent gives it: its message when it is an object that has one.
      std::string text = err->is_object() && !agentStr(*err, "message").empty() ? agentStr(*err, "message")
                                                                                 : agentText(*err);
      return {planEvent{.Kind = "error", .Text = text}};
    }
  }
  return {};
}

bool isSignInText(std::string_view text) {
  // Built once, on first use, and matched without regard to case. The word boundaries keep 401
  // from matching inside a longer number such as 14012.
  static const std::regex words(
      R"(not logged in|please (run )?/?login|invalid.*(token|api key|bearer)|oauth token|authentication|unauthori[sz]ed|\b401\b|log ?in again|sign in again|token (has )?expired|refresh token)",
      std::regex::icase);
  return std::regex_search(text.begin(), text.end(), words);
}

Error classifyPlanError(std::string_view plan, std::string_view text, int64_t nowMs) {
  const std::string key(planKey(plan));
  const std::string tool(planTool(key));
  text = trimUnicodeSpace(text);
  if (text.empty()) return agentErr(tool + " stopped without saying why");
  // Limits are tested before sign-in words, so a text that matches both counts as a limit. The
  // kind matters to runSessions(): both kinds fail the whole queue, but only a limit makes ask()
  // refuse new questions for a while.
  if (isLimitText(text)) return planLimitError{.plan = key, .until = nowMs + kHourMs}.error();
  if (isSignInText(text)) return planAuthError{.plan = key}.error();
  // An agent's error output may echo a key or token: none reaches a caller, a status or a log line.
  return agentErr(tool + ": " + cutWithEllipsis(redactPlanSecrets(text), 300));
}

// ---- Arguments -------------------------------------------------------------------------------------

const std::string_view kPlanInstructions =
    "You help the owner of a home security camera system train it. Wardvale gives you its questions through "
    "two tools. Call next_question, look carefully at the pictures and answer with answer_question exactly in the "
    "format the question asks for (usually one JSON object). Each answer brings you the next question. Keep going "
    "until you are told you are finished, then reply DONE. Never guess anyone's age, ethnicity, gender, name or "
    "identity. Use only these two tools.";

// mcpConfig is the path of the file session() writes. The server name "wv" in it must agree with
// the mcp__wv__ prefix in the allowed tools, and the tool names with those in tools().
std::vector<std::string> claudeArgs(std::string_view model, std::string_view mcpConfig) {
  std::vector<std::string> a = {"-p",
                                "--output-format",
                                "stream-json",
                                "--verbose",
                                "--no-session-persistence",
                                "--mcp-config",
                                std::string(mcpConfig),
                                "--strict-mcp-config",
                                "--tools",
                                "",
                                "--allowedTools",
                                "mcp__wv__next_question,mcp__wv__answer_question",
                                "--max-turns",
                                "46",
                                "--system-prompt",
                                std::string(kPlanInstructions)};
  if (!model.empty()) a.insert(a.end(), {"--model", std::string(model)});
  return a;
}

// The key itself isn't among the arguments: they only name the environment variable WV_TRAIN_KEY,
// which session() sets for the child. Renaming it means changing both places.
std::vector<std::string> codexArgs(std::string_view dir, std::string_view url, std::string_view model) {
  std::vector<std::string> a = {"exec",
                                "--skip-git-repo-check",
                                "--ephemeral",
                                "--sandbox",
                                "read-only",
                                "--color",
                                "never",
                                "--json",
                                "-C",
                                std::string(dir),
                                "-c",
                                "approval_policy=\"never\"",
                                "-c",
                                "mcp_servers.wv.url=\"" + std::string(url) + "\"",
                                "-c",
                                "mcp_servers.wv.bearer_token_env_var=\"WV_TRAIN_KEY\"",
                                "-c",
                                "mcp_servers.wv.enabled_tools=[\"next_question\",\"answer_question\"]",
                                "-c",
                                "mcp_servers.wv.tool_timeout_sec=120",
                                "-c",
                                "mcp_servers.wv.default_tools_approval_mode=\"approve\"",
                                "-c",
                                "mcp_servers.wv.tools.next_question.approval_mode=\"approve\"",
                                "-c",
                                "mcp_servers.wv.tools.answer_question.approval_mode=\"approve\"",
                                "-c",
                                "features.shell_tool=false"};
  if (!model.empty()) a.insert(a.end(), {"-m", std::string(model)});
  // A lone dash makes codex exec read its prompt from standard input, where session() puts the
  // instructions.
  a.push_back("-");
  return a;
}

std::string mcpURL(std::string_view bind, int port) {
  std::string host(bind);
  // A wildcard bind means listening on every interface and is no destination to connect to, so the
  // child is sent to loopback instead.
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "[::]") host = "127.0.0.1";
  // A bare IPv6 host has colons of its own and needs brackets, or the port couldn't be told apart
  // from it. One already in brackets is left alone.
  if (host.find(':') != std::string::npos && !host.starts_with("[")) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port) + "/mcp";
}

std::size_t capWriter::write(std::string_view bytes) {
  // Bytes past the cap are dropped, yet the full length is returned so the writer sees no short
  // write. With a cap of 8000 and 7990 bytes held, writing 25 keeps 10 and returns 25.
  if (out_.size() < n_) out_.append(bytes.substr(0, n_ - out_.size()));
  return bytes.size();
}

// ---- Questions as MCP content ----------------------------------------------------------------------

mcpRich questionResult(const planQ* q) {
  std::string out;
  json::Writer w(out);
  w.beginArray();
  auto text = [&](std::string_view t) {
    w.beginObject();
    w.key("type");
    w.value("text");
    w.key("text");
    w.value(t);
    w.endObject();
  };
  // A null question is how next() says the session is over, for whatever reason. The agent then
  // gets this text as an ordinary tool result, not an error.
  if (!q) {
    text("No more questions. You are finished: reply with the single word DONE and stop.");
  } else {
    // Pictures go before the text because the text below speaks of the picture above.
    for (const auto& jpeg : q->images) {
      w.beginObject();
      w.key("type");
      w.value("image");
      w.key("data");
      w.value(base64Encode(jpeg));
      w.key("mimeType");
      w.value("image/jpeg");
      w.endObject();
    }
    std::string t = "Question " + q->id + ".";
    if (!q->images.empty()) t += " The picture above belongs to it.";
    t += "\n\n";
    if (!q->system.empty()) t += "Rules: " + q->system + "\n\n";
    t += q->prompt;
    // The id is repeated because answer() finds the question by an exact match on it.
    t += "\n\nCall answer_question with id \"" + q->id +
         "\" and answer = your reply exactly in the format asked for (usually one JSON object).";
    text(t);
  }
  w.endArray();
  return mcpRich{.items = json::Raw{std::move(out)}};
}

// ---- The broker --------------------------------------------------------------------------------------

agentBroker::agentBroker(PlanManager& pm, std::string plan, PlanServices const& svc)
    : pm_(pm),
      plan_(planKey(plan)),
      mcpURL_(svc.mcpURL),
      serverBusy_(svc.serverBusy),
      trainLine_(svc.trainLine),
      time_(svc.time),
      timers_(svc.brokerTimers),
      loop_(std::make_unique<TaskGroup>()) {}

agentBroker::~agentBroker() { shutdown(); }

void agentBroker::shutdown() {
  // Callers are released and the running session cancelled before the loop is stopped; otherwise
  // the loop could still be waiting on a child with nothing telling it to end.
  stopAll(Error("stopped"));
  loop_->stop();
}

int64_t agentBroker::now() const { return time_ ? time_->wallMs() : nowMs(); }

Result<std::string> agentBroker::ask(const Ctx& ctx, std::string_view model, std::string_view system,
                                     std::string_view prompt, const std::vector<std::string>& pictures) {
  const std::string name(planName(plan_));
  if (!pm_.Connected(plan_)) return fail(name + " isn't connected: press “Sign in with " + name + "” in Settings › AI");
  auto q = std::make_shared<planQ>();
  q->id = randID(3);
  q->system = std::string(system);
  q->prompt = std::string(prompt);
  q->images = pictures;

  bool start = false;
  {
    std::lock_guard lock(mu_);
    // Checked under mu_ because runSessions() sets limitUntil_ there. While the limit lasts a
    // question fails at once instead of starting an agent that would be turned away.
    if (limitUntil_ > now()) return fail(planLimitError{.plan = plan_, .until = limitUntil_}.error());
    queue_.push_back(q);
    // Queueing and testing running_ share one lock with the loop's own test for an empty queue. So
    // either the running loop sees this question, or it has already cleared running_ and this call
    // starts a new one; no question is left without a loop.
    if (!running_) {
      running_ = true;
      start = true;
      // Only the caller that starts the loop sets the model. Questions that join a running loop
      // are served with it, whatever model they asked for.
      model_ = std::string(model);
    }
  }
  if (start) {
    // The lambda holds a shared_ptr, so the broker lives at least as long as its loop.
    auto self = shared_from_this();
    if (!loop_->spawn([self](const Ctx& c) { self->runSessions(c); })) {
      // Shutting down: nothing will serve the queue.
      std::deque<std::shared_ptr<planQ>> dropped;
      {
        std::lock_guard lock(mu_);
        running_ = false;
        dropped.swap(queue_);
      }
      for (auto& d : dropped) d->send({.err = Error("stopped")});
    }
  }
  // Wakes a next() that is holding the agent's tool call open, so a running session can take the
  // question without a new child being started.
  wake_.notify();

  std::optional<planAnswer> a = q->wait(ctx);
  if (!a) {
    // The caller gave up: its question is withdrawn wherever it is, so the agent can't answer it.
    {
      std::lock_guard lock(mu_);
      // The question is in at most one of the two lists, and erasing what isn't there does
      // nothing, so both are tried.
      std::erase(queue_, q);
      std::erase(handed_, q);
    }
    a = q->peek();  // an answer sent just before the withdrawal still counts
    if (!a) return fail(ctx.err().value_or(Error("context canceled", Errc::canceled)));
  }
  if (a->err) return fail(*a->err);
  return a->text;
}

void agentBroker::stopAll(const Error& e) {
  std::vector<std::shared_ptr<planQ>> failed;
  std::optional<Ctx> session;
  {
    std::lock_guard lock(mu_);
    // Only copied under the lock; the cancel and the sends below happen after mu_ is released.
    // Nothing here takes a question's lock while holding mu_, and new code should keep to that.
    if (running_ && hasSession_) session = cancel_;
    failed.assign(queue_.begin(), queue_.end());
    failed.insert(failed.end(), handed_.begin(), handed_.end());
    queue_.clear();
    handed_.clear();
  }
  if (session) session->cancel();
  for (auto& q : failed) q->send({.err = e});
}

std::size_t agentBroker::waiting() {
  std::lock_guard lock(mu_);
  return queue_.size();
}

planBrokerStatus agentBroker::status() {
  std::lock_guard lock(mu_);
  planBrokerStatus st;
  if (running_) st.busy = now_.empty() ? "Working" : now_;
  // A limit that has passed is reported as 0, though limitUntil_ keeps its old value.
  st.limitUntil = limitUntil_ > now() ? limitUntil_ : 0;
  st.last = last_;
  return st;
}

std::shared_ptr<planQ> agentBroker::next(const Ctx& ctx, uint64_t session) {
  const std::string name(planName(plan_));
  // Set once for the whole call, so wakeups that bring no question don't lengthen the wait.
  const TimePoint deadline = after(timers_.nextWait);
  for (;;) {
    {
      std::lock_guard lock(mu_);
      // The number ties a tool call to the session it was made for. A late call from an ended
      // session gets null and can't take a question meant for its successor. served_ counts
      // questions handed out, answered or not.
      if (!hasSession_ || sessionNo_ != session || served_ >= kMaxServed) return nullptr;
      if (!queue_.empty()) {
        auto q = queue_.front();
        queue_.pop_front();
        // Moved from one list to the other under one lock, so stopAll() or a withdrawal finds the
        // question in one of them at every moment.
        handed_.push_back(q);
        ++served_;
        now_ = fmt::format("{} is answering question {}", name, served_);
        return q;
      }
      now_ = name + " is waiting for the next question";
    }
    // Tested after the queue, so a wait that runs to the deadline still gets one last look for a
    // question before giving up.
    if (Clock::now() >= deadline || ctx.done()) return nullptr;
    wake_.waitUntil(ctx, deadline);
    // Returns before the next look at the queue, so a cancelled call doesn't take a question
    // nobody will receive.
    if (ctx.done()) return nullptr;
  }
}

Status agentBroker::answer(uint64_t session, std::string_view id, std::string text) {
  std::shared_ptr<planQ> q;
  {
    std::lock_guard lock(mu_);
    // Everything handed out belongs to the running session: an ended one's questions were taken back.
    auto it = std::find_if(handed_.begin(), handed_.end(), [&](const auto& h) { return h->id == id; });
    // The question leaves handed_ before it is sent, so a second answer with the same id fails
    // below, as does one for a question its caller has withdrawn.
    if (sessionNo_ == session && it != handed_.end()) {
      q = *it;
      handed_.erase(it);
    }
  }
  if (!q) return fail("no question " + json::encode(std::string(id)) + " is waiting (answer each question once)");
  q->send({.text = std::move(text)});
  return {};
}

std::vector<McpTool> agentBroker::tools(uint64_t session) {
  // The tools hold the broker weakly, so a tool list kept somewhere doesn't keep it alive. Once it
  // is gone, a call fails with "stopped".
  std::weak_ptr<agentBroker> weak = weak_from_this();
  McpTool nextTool{
      .Name = "next_question",
      .Description = "The next question from Wardvale: pictures from the owner's home security cameras and what to "
                     "answer. Call it once at the start.",
      .InputSchema = json::Raw{R"({"type":"object","properties":{},"required":[]})"},
      .run = [weak, session](const Ctx& ctx, const User&, const McpArgs&) -> Result<McpResult> {
        auto b = weak.lock();
        if (!b) return fail("stopped");
        auto q = b->next(ctx, session);
        return McpResult(questionResult(q.get()));
      }};
  McpTool answerTool{
      .Name = "answer_question",
      .Description = "Answer one question (by its id), exactly in the format it asked for. Returns the next "
                     "question, or says you are finished.",
      .InputSchema = json::Raw{
          R"({"type":"object","properties":{"id":{"type":"string","description":"the question's id"},)"
          R"("answer":{"type":"string","description":"your reply, usually one JSON object"}},)"
          R"("required":["id","answer"]})"},
      .run = [weak, session](const Ctx& ctx, const User&, const McpArgs& args) -> Result<McpResult> {
        auto b = weak.lock();
        if (!b) return fail("stopped");
        std::string answer = argStr(args, "answer");
        // The schema asks for a string, but an agent may pass the JSON object itself. It is turned
        // back into text, so {"cat":true} as an object reaches the caller as that same JSON.
        if (answer.empty() && args.is_object()) {
          if (auto it = args.find("answer"); it != args.end() && it->is_object()) answer = it->dump();
        }
        if (auto st = b->answer(session, argStr(args, "id"), std::move(answer)); !st) return fail(st.error());
        // The answer is delivered first, then this same call waits for the next question, up to
        // timers_.nextWait. A refused answer returns above and takes no new question.
        auto q = b->next(ctx, session);
        return McpResult(questionResult(q.get()));
      }};
  return {std::move(nextTool), std::move(answerTool)};
}

// Runs one agent session after another until the queue is empty. Each round claims a session
// number, runs the child, then decides under the lock what becomes of the questions it was handed
// but didn't answer.
void agentBroker::runSessions(const Ctx& loopCtx) {
  const std::string tool(planTool(plan_));
  int failures = 0;
  for (;;) {
    // The plan's model is read before the lock: it reads the settings.
    const std::string planModel = pm_.Model(plan_);
    std::string model;
    uint64_t number = 0;
    // The time limit starts here, so the wait for a busy server below counts against it too.
    Ctx sctx = withTimeout(loopCtx, timers_.session);
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) {
        // Cleared in the same locked step that finds the queue empty, which is what lets ask()
        // rely on running_.
        running_ = false;
        hasSession_ = false;
        now_.clear();
        return;
      }
      model = !model_.empty() ? model_ : planModel;
      // On the plan that isn't ChatGPT, a caller's model without the "claude-" prefix gives way to
      // the plan's own.
      if (!isChatGPTPlan(plan_) && !model.starts_with("claude-")) model = planModel;
      cancel_ = sctx;
      hasSession_ = true;
      number = ++sessionNo_;
      served_ = 0;
      now_ = "Starting " + tool;
    }
    // Waits at most busyTries times busyWait for the server to calm down, then goes ahead anyway.
    // A cancelled context ends the wait early.
    for (int i = 0; i < timers_.busyTries && serverBusy_ && serverBusy_(); ++i)
      if (!sleepCtx(sctx, timers_.busyWait)) break;

    planUsage usage{.Model = model, .Started = now()};
    std::optional<Error> err = session(sctx, number, model, usage);
    sctx.cancel();

    std::vector<std::pair<std::shared_ptr<planQ>, Error>> fails;
    {
      std::lock_guard lock(mu_);
      // From here next() returns null to this session's late calls. handed_ is emptied under the
      // same lock, so nothing more can be handed out in between.
      hasSession_ = false;
      usage.Finished = now();
      usage.Questions = served_;
      if (err) usage.Error = redactPlanSecrets(err->message());
      last_ = usage;
      std::vector<std::shared_ptr<planQ>> taken;
      taken.swap(handed_);
      // Collects the questions to fail without sending yet. With queued false, those not yet
      // handed out stay for the next session.
      auto failAll = [&](const Error& e, bool queued) {
        for (auto& q : taken) fails.emplace_back(q, e);
        taken.clear();
        if (!queued) return;
        for (auto& q : queue_) fails.emplace_back(q, e);
        queue_.clear();
      };
      if (err && isPlanLimitError(*err)) {
        // Prefers the time session() worked out, and falls back to an hour from now when the limit
        // showed only in text it didn't check for one, such as the error output.
        limitUntil_ = sessionLimit_ > 0 ? sessionLimit_ : now() + kHourMs;
        failAll(*err, true);
      } else if (err && isPlanAuthError(*err)) {
        failAll(*err, true);
      } else if (err) {
        ++failures;
        // A first ordinary error fails only the questions this session had taken; the queue gets
        // another session. A second one without a good session in between fails the queue as well.
        failAll(*err, failures > 1);
      } else {
        // Unanswered questions go back in front, in the order they were handed out.
        queue_.insert(queue_.begin(), taken.begin(), taken.end());
        // These questions are in queue_ again, so failAll() below would list them twice if taken
        // still held them.
        taken.clear();
        // A session that handed out at least one question clears the count. One that took none
        // while questions wait is retried once, and the second time the whole queue fails.
        if (served_ > 0 || queue_.empty()) {
          failures = 0;
        } else if (++failures > 1) {
          failAll(Error(tool + " ended without answering"), true);
        }
      }
    }
    // Sent after mu_ is released, so the broker isn't locked while callers wake up.
    for (auto& [q, e] : fails) q->send({.err = e});
    if (err) logf("{} plan: {}", plan_, redactPlanSecrets(err->message()));
  }
}

std::optional<Error> agentBroker::session(const Ctx& ctx, uint64_t number, const std::string& model,
                                          planUsage& usage) {
  const bool chatgpt = isChatGPTPlan(plan_);
  const std::string tool(planTool(plan_));
  const std::string name(planName(plan_));
  const std::string exe = pm_.findExe(plan_);
  if (exe.empty()) return agentErr(tool + " isn't installed: press “Sign in with " + name + "” in Settings › AI");

  auto [key, release] = pm_.newKey(shared_from_this(), timers_.keyLife, number);
  // Runs its function on every way out of session(). Locals are destroyed in reverse order, so the
  // folder is removed first and the key released last.
  struct onExit {
    std::function<void()> fn;
    ~onExit() {
      if (fn) fn();
    }
  } releaseKey{release};

  const std::string dir = pm_.planFolder() + "/run-" + randID(4);
  // Open to the owner alone, because mcp.json with the bearer key is written into it for the
  // Claude agent.
  if (::mkdir(dir.c_str(), 0700) != 0) return errorf("couldn't make the session folder: {}", std::strerror(errno));
  onExit removeDir{[dir] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }};

  const std::string url = pm_.mcpAddress();
  ChildSpec spec;
  std::vector<std::string> env;
  std::vector<std::string> args;
  if (chatgpt) {
    // Codex reaches our endpoint directly over plain HTTP: it needs no helper program here.
    args = codexArgs(dir, url, model);
    env = pm_.codexEnv();
    env.push_back("WV_TRAIN_KEY=" + key);
    // The instructions travel in the prompt here, while claudeArgs() passes them as the system
    // prompt.
    spec.input = std::string(kPlanInstructions) + " Start now: call next_question.";
  } else {
    std::string cfg;
    json::Writer w(cfg);
    w.beginObject();
    w.key("mcpServers");
    w.beginObject();
    w.key("wv");
    w.beginObject();
    w.key("type");
    w.value("http");
    w.key("url");
    w.value(url);
    w.key("headers");
    w.beginObject();
    w.key("Authorization");
    w.value("Bearer " + key);
    w.endObject();
    w.endObject();
    w.endObject();
    w.endObject();
    if (auto st = writeFileAtomic(dir + "/mcp.json", cfg, false); !st) return st.error();
    ::chmod((dir + "/mcp.json").c_str(), 0600);
    args = claudeArgs(model, dir + "/mcp.json");
    env = pm_.claudeEnv();
    spec.input = "Start now: call next_question.";
  }
  niceCmd(spec, exe, std::move(args));  // the context ends the child
  spec.cleanEnv = true;
  for (const auto& e : env) {
    auto eq = e.find('=');
    // Split at the first equals sign, so A=b=c gives A the value b=c. An entry without one is left
    // out.
    if (eq != std::string::npos) spec.env.emplace_back(e.substr(0, eq), e.substr(eq + 1));
  }
  spec.dir = dir;
  spec.lineLimit = kLineMax;
  spec.errLimit = 1;

  auto parse = chatgpt ? parseCodexLine : parseClaudeLine;
  std::vector<std::string> kept;
  std::string lastErr;
  std::optional<planEvent> result;
  capWriter errOut(kErrKeep);
  spec.onLine = [&](std::string_view line) {
    if (kept.size() < kRunLogLines) kept.push_back(redactPlanSecrets(cutWithEllipsis(line, kRunLogLineMax)));
    // Parses the full line, not the copy cut for the log, so a long result arrives whole. The last
    // error and the last result win.
    for (planEvent& e : parse(line)) {
      if (e.Kind == "error") lastErr = e.Text;
      else if (e.Kind == "result") result = e;
      else if (e.Kind == "init" && !e.Model.empty()) usage.Model = e.Model;
    }
  };
  spec.onErrLine = [&](std::string_view line) {
    errOut.write(line);
    errOut.write("\n");
  };
  const std::string logPath = pm_.planFolder() + "/last-" + plan_ + "-run.log";

  auto child = Child::start(spec);
  if (!child) return errorf("couldn't start {}: {}", tool, child.error());
  if (trainLine_)
    trainLine_("ai", "ai", "info",
               fmt::format("{} started on your {} plan ({})", tool, name, model.empty() ? "its own model" : model));
  ChildExit exit = child->wait(ctx);
  {
    // The kept output lines joined by line feeds, a line feed, then the kept error output.
    std::string log;
    // The log is written before the context is checked, so a session that was stopped or timed out
    // leaves one too.
    for (std::size_t i = 0; i < kept.size(); ++i) log.append(i ? "\n" : "").append(kept[i]);
    log.append("\n").append(redactPlanSecrets(errOut.str()));
    if (auto st = writeFileAtomic(logPath, log, false); !st) logf("{} plan: {}", plan_, st.error());
  }

  // Comes before any reading of the output: a child ended by the context may leave a bad exit or
  // half a message, which would otherwise be classified as the agent's own error.
  if (auto e = ctx.err()) {
    if (e->is(Errc::deadlineExceeded)) return agentErr(tool + " took too long and was stopped");
    return agentErr("stopped");
  }
  const int64_t t = now();
  // Used only by the session loop's own task, so it is set without mu_. It is 0 when neither the
  // last error nor the result speaks of a limit.
  sessionLimit_ = isLimitText(lastErr) || (result && isLimitText(result->Text)) ? t + kHourMs : 0;
  if (result) {
    if (result->IsError) {
      std::string text = result->Text;
      if (trimUnicodeSpace(text).empty()) text = lastErr + " " + errOut.str();
      return classifyPlanError(plan_, text, t);
    }
    // An agent can end with a good result after a limit or sign-in error, and the session still
    // counts as failed. Other errors, such as a refused answer, are forgiven once a good result
    // follows.
    if (isLimitText(lastErr) || isSignInText(lastErr)) return classifyPlanError(plan_, lastErr, t);
    return std::nullopt;
  }
  // No result event came, so the exit status and the last error decide. If the child failed
  // silently the text is a single space, which classifyPlanError() trims to nothing and reports as
  // stopping without saying why.
  if (!exit.ok() || !lastErr.empty()) return classifyPlanError(plan_, lastErr + " " + errOut.str(), t);
  return std::nullopt;
}

}  // namespace wv
