// The plan broker with its session loop, run against a stand-in agent script that records how it was
// started and replays the output lines a test gives it. The test itself plays the agent's MCP side
// through the broker's tools, found by the key the session wrote into the agent's configuration.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/ai_models.h"
#include "ai/aiplan.h"
#include "base/files.h"
#include "base/text.h"
#include "core/users.h"
#include "fake_time.h"
#include "testkit.h"

namespace wv {
namespace {

// The stand-in agent: notes its arguments, working folder and configuration, then, when the test made
// a pipe named "hold", waits for the test to write to it (and prints what it wrote), then prints the
// file "lines", copies "stderr" to its error output and exits with the code in "code".
std::string agentScript(const std::string& out) {
  return "#!/bin/sh\nO='" + out +
         "'\n"
         "cat > \"$O/stdin\"\n"
         "printf '%s\\n' \"$@\" > \"$O/args.tmp\" && mv \"$O/args.tmp\" \"$O/args\"\n"
         "[ -f mcp.json ] && cp mcp.json \"$O/mcp.json\"\n"
         "env > \"$O/env\"\n"
         "pwd > \"$O/pwd\"\n"
         "echo started > \"$O/started\"\n"
         "[ -p \"$O/hold\" ] && cat \"$O/hold\" && rm -f \"$O/hold\"\n"
         "[ -f \"$O/lines\" ] && cat \"$O/lines\"\n"
         "[ -f \"$O/stderr\" ] && cat \"$O/stderr\" >&2\n"
         "exit $(cat \"$O/code\" 2>/dev/null || echo 0)\n";
}

void put(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  ::chmod(path.c_str(), mode);
}

struct Rig {
  explicit Rig(std::string plan = "claude", BrokerTimers timers = fastTimers()) : plan(std::move(plan)) {
    dir = makeTempDir("wv-broker");
    out = dir + "/agent";
    std::filesystem::create_directories(out);
    const bool chatgpt = this->plan == "chatgpt";
    put(dir + (chatgpt ? "/tools/codex/codex" : "/tools/claude/claude"), agentScript(out), 0755);
    if (chatgpt) put(dir + "/aiplans/codex/auth.json", R"({"tokens":{"id_token":"x"}})", 0600);
    else put(dir + "/aiplans/claude-token", "sk-ant-oat01-" + std::string(30, 'q'), 0600);
    PlanServices s;
    s.dataDir = dir;
    s.environ = [] { return std::vector<std::string>{"PATH=/usr/bin:/bin"}; };
    s.trainLine = [this](std::string_view, std::string_view, std::string_view, std::string_view msg) {
      std::lock_guard lock(mu);
      trained.emplace_back(msg);
    };
    s.mcpURL = [] { return std::string("http://127.0.0.1:9/mcp"); };
    s.brokerTimers = timers;
    pm = std::make_unique<PlanManager>(std::move(s));
    broker = std::dynamic_pointer_cast<agentBroker>(pm->broker(this->plan));
  }
  ~Rig() {
    pm.reset();
    std::filesystem::remove_all(dir);
  }

  static BrokerTimers fastTimers() {
    BrokerTimers t;
    t.nextWait = std::chrono::milliseconds(0);  // an empty queue means "finished" at once
    t.busyWait = std::chrono::milliseconds(0);
    return t;
  }

  // A caller that never hangs the test: it gives up after a minute.
  std::future<Result<std::string>> ask(std::string prompt, std::string model = "",
                                       Ctx ctx = withTimeout(Ctx(), std::chrono::minutes(1))) {
    return std::async(std::launch::async, [this, prompt, model, ctx] {
      return broker->ask(ctx, model, "rules", prompt, {"\xff\xd8jpeg"});
    });
  }

  // The tools of the running session, found through the key in the agent's configuration.
  std::vector<McpTool> sessionTools() {
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(out + "/started"); }));
    std::string key;
    if (plan == "chatgpt") {
      std::ifstream env(out + "/env");
      for (std::string line; std::getline(env, line);)
        if (line.starts_with("WV_TRAIN_KEY=")) key = line.substr(13);
    } else {
      auto cfg = nlohmann::json::parse(readFile(out + "/mcp.json"));
      EXPECT_EQ(cfg["mcpServers"]["wv"]["type"], "http");
      EXPECT_EQ(cfg["mcpServers"]["wv"]["url"], "http://127.0.0.1:9/mcp");
      key = cfg["mcpServers"]["wv"]["headers"]["Authorization"].get<std::string>().substr(7);
    }
    lastKey = key;
    auto tools = pm->toolsFor(key);
    EXPECT_TRUE(tools) << key;
    return tools.value_or(std::vector<McpTool>{});
  }

  // Lets a held agent go on, printing these lines first.
  void release(const std::string& lines) {
    std::ofstream hold(out + "/hold");
    hold << lines;
  }

  std::vector<std::string> args() {
    std::vector<std::string> a;
    std::ifstream in(out + "/args");
    for (std::string line; std::getline(in, line);) a.push_back(line);
    return a;
  }

  std::string plan;
  std::string dir, out, lastKey;
  std::mutex mu;
  std::vector<std::string> trained;
  std::unique_ptr<PlanManager> pm;
  std::shared_ptr<agentBroker> broker;
};

User planUser() { return User{.ID = "ai-plan", .Username = "AI training", .Role = "admin"}; }

nlohmann::json content(const Result<McpResult>& r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r || !std::holds_alternative<mcpRich>(*r)) return nlohmann::json::array();
  return nlohmann::json::parse(std::get<mcpRich>(*r).items.text);
}

// The id a question's text names.
std::string idOf(const nlohmann::json& items) {
  std::string text = items.back()["text"];
  auto at = text.find("Question ");
  return at == std::string::npos ? "" : text.substr(at + 9, 6);
}

TEST(PlanBroker, AnswersThroughTheTools) {
  Rig rig;
  ::mkfifo((rig.out + "/hold").c_str(), 0600);
  auto answer = rig.ask("is it a cat?");
  auto tools = rig.sessionTools();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].Name, "next_question");
  EXPECT_EQ(tools[1].Name, "answer_question");

  auto q = content(tools[0].run(Ctx(), planUser(), nlohmann::json::object()));
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[0]["type"], "image");
  EXPECT_EQ(q[0]["data"], "/9hqcGVn");
  EXPECT_EQ(q[0]["mimeType"], "image/jpeg");
  const std::string id = idOf(q);
  EXPECT_EQ(q[1]["text"], "Question " + id + ". The picture above belongs to it.\n\nRules: rules\n\nis it a cat?\n\n"
                          "Call answer_question with id \"" + id +
                          "\" and answer = your reply exactly in the format asked for (usually one JSON object).");
  EXPECT_EQ(rig.broker->status().busy, "Claude is answering question 1");

  // The answer given as an object is its JSON text; the result says the agent is finished.
  auto done = content(tools[1].run(Ctx(), planUser(), {{"id", id}, {"answer", {{"cat", true}}}}));
  EXPECT_EQ(done[0]["text"], "No more questions. You are finished: reply with the single word DONE and stop.");
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, R"({"cat":true})");

  // Once only.
  auto again = tools[1].run(Ctx(), planUser(), {{"id", id}, {"answer", "x"}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no question \"" + id + "\" is waiting (answer each question once)");

  rig.release(R"({"type":"system","subtype":"init","model":"claude-reported-1"})"
              "\n" R"({"type":"result","subtype":"success","result":"DONE"})" "\n");
  ASSERT_TRUE(eventually([&] { return rig.broker->status().busy.empty(); }));
  auto st = rig.broker->status();
  ASSERT_TRUE(st.last);
  EXPECT_EQ(st.last->Questions, 1);
  EXPECT_EQ(st.last->Model, "claude-reported-1");
  EXPECT_EQ(st.last->Error, "");
  EXPECT_GT(st.last->Finished, 0);

  // Key released, folder gone, run log written 0600 without the key in it.
  EXPECT_FALSE(rig.pm->keyFor(rig.lastKey));
  EXPECT_EQ(rig.pm->keyCount(), 0u);
  const std::string pwd = readFile(rig.out + "/pwd");
  const std::string run(trimSpaceASCII(pwd));
  EXPECT_NE(run.find("/aiplans/run-"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(run));
  const std::string logPath = rig.dir + "/aiplans/last-claude-run.log";
  struct stat sb {};
  ASSERT_EQ(::stat(logPath.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600);
  EXPECT_NE(readFile(logPath).find("claude-reported-1"), std::string::npos);
  EXPECT_EQ(readFile(logPath).find(rig.lastKey), std::string::npos);

  // How it was started: its arguments, its input, and the training log's line.
  auto args = rig.args();
  EXPECT_EQ(args, claudeArgs(claudePlanModels().front(), run + "/mcp.json"));
  EXPECT_EQ(readFile(rig.out + "/stdin"), "Start now: call next_question.");
  std::lock_guard lock(rig.mu);
  EXPECT_EQ(rig.trained, std::vector<std::string>{"Claude Code started on your Claude plan (" +
                                                  claudePlanModels().front() + ")"});
}

// What a session that ends by itself leads to for its caller.
TEST(PlanBroker, DecisionTable) {
  struct decision {
    const char* name;
    std::string plan, model, lines, stderrText;
    int code;
    Errc wantCode;
    std::string wantErr;
    bool limited;
    // The session record holds the error (not so for sessions that merely answered nothing).
    bool sessionFailed = true;
  };
  const std::vector<decision> cases = {
      {"limit result", "claude", "", R"({"type":"result","is_error":true,"result":"You've hit your limit"})", "", 1,
       Errc::planLimit, "", true},
      {"codex 401 then completed", "chatgpt", "",
       R"({"type":"error","message":"unexpected status 401 Unauthorized"})" "\n" R"({"type":"turn.completed"})", "",
       0, Errc::planAuth, "ChatGPT isn't signed in any more: press “Sign in with ChatGPT” in Settings › AI", false},
      {"failure twice", "claude", "", "", "boom", 1, Errc::none, "Claude Code: boom", false},
      {"silent twice", "claude", "", "", "", 0, Errc::none, "Claude Code ended without answering", false, false},
      {"codex silent exit", "chatgpt", "", "", "", 3, Errc::none, "Codex stopped without saying why", false},
      {"error result without text", "claude", "", R"({"type":"result","subtype":"error_during_execution"})",
       "auth: oauth token revoked", 1, Errc::planAuth, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.plan);
    put(rig.out + "/lines", c.lines.empty() ? "" : c.lines + "\n");
    put(rig.out + "/stderr", c.stderrText);
    put(rig.out + "/code", std::to_string(c.code));
    auto got = rig.ask("q", c.model).get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), c.wantCode) << got.error().message();
    if (!c.wantErr.empty()) {
      EXPECT_EQ(got.error().message(), c.wantErr);
    }
    ASSERT_TRUE(eventually([&] { return rig.broker->status().busy.empty(); }));
    auto st = rig.broker->status();
    ASSERT_TRUE(st.last);
    EXPECT_EQ(st.last->Error, c.sessionFailed ? got.error().message() : "");
    if (c.limited) {
      EXPECT_GT(st.limitUntil, 0);
      // Refused at once: no session starts.
      std::filesystem::remove(rig.out + "/started");
      auto refused = rig.broker->ask(Ctx(), "", "", "again", {});
      ASSERT_FALSE(refused);
      EXPECT_TRUE(isPlanLimitError(refused.error()));
      EXPECT_FALSE(std::filesystem::exists(rig.out + "/started"));
    } else {
      EXPECT_EQ(st.limitUntil, 0);
    }
    EXPECT_EQ(rig.pm->keyCount(), 0u);
  }
}

TEST(PlanBroker, ModelChoice) {
  {
    // A Claude question for a model of another vendor runs with the plan's own.
    Rig rig("claude");
    auto got = rig.ask("q", "gpt-5");
    (void)got.get();
    auto args = rig.args();
    ASSERT_GE(args.size(), 2u);
    EXPECT_EQ(args[args.size() - 2], "--model");
    EXPECT_EQ(args.back(), claudePlanModels().front());
  }
  {
    // ChatGPT with no model anywhere: no "-m", the instructions on its input and the key in its environment.
    Rig rig("chatgpt");
    auto got = rig.ask("q");
    (void)got.get();
    auto args = rig.args();
    EXPECT_EQ(std::count(args.begin(), args.end(), "-m"), 0);
    EXPECT_EQ(args.back(), "-");
    EXPECT_EQ(readFile(rig.out + "/stdin"), std::string(kPlanInstructions) + " Start now: call next_question.");
    EXPECT_NE(readFile(rig.out + "/env").find("WV_TRAIN_KEY=wvp_"), std::string::npos);
    std::lock_guard lock(rig.mu);
    ASSERT_FALSE(rig.trained.empty());
    EXPECT_EQ(rig.trained.front(), "Codex started on your ChatGPT plan (its own model)");
  }
}

TEST(PlanBroker, StopAllFailsEverythingAndStopsTheAgent) {
  Rig rig;
  ::mkfifo((rig.out + "/hold").c_str(), 0600);
  auto first = rig.ask("one");
  auto tools = rig.sessionTools();
  auto q = content(tools[0].run(Ctx(), planUser(), nlohmann::json::object()));  // handed
  auto second = rig.ask("two");                                                  // queued
  ASSERT_TRUE(eventually([&] { return rig.broker->waiting() == 1; }));
  ASSERT_TRUE(eventually([&] { return rig.broker->status().busy == "Claude is answering question 1"; }));
  rig.broker->stopAll(Error("stopped by you"));
  for (auto* f : {&first, &second}) {
    auto got = f->get();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "stopped by you");
  }
  ASSERT_TRUE(eventually([&] { return rig.broker->status().busy.empty(); }));
  EXPECT_EQ(rig.broker->status().last->Error, "stopped");
  EXPECT_EQ(rig.pm->keyCount(), 0u);
}

TEST(PlanBroker, CallerThatGivesUpWithdrawsItsQuestion) {
  Rig rig;
  ::mkfifo((rig.out + "/hold").c_str(), 0600);
  Ctx ctx = withCancel(Ctx());
  auto gone = rig.ask("one", "", ctx);
  auto tools = rig.sessionTools();
  auto q = content(tools[0].run(Ctx(), planUser(), nlohmann::json::object()));
  ctx.cancel();
  auto got = gone.get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(Errc::canceled));
  auto late = tools[1].run(Ctx(), planUser(), {{"id", idOf(q)}, {"answer", "x"}});
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message().find("is waiting (answer each question once)"), std::string::npos);
  rig.release("");
}

// A call left over from an ended session (its agent gone, its request still open) must not take the
// question of the session after it: that question would wait, unanswered, until the new one ended.
TEST(PlanBroker, AnEndedSessionsToolsTakeNothing) {
  Rig rig;
  auto first = rig.ask("one");
  auto oldTools = rig.sessionTools();
  auto got = first.get();  // the stand-in agent exits at once: it answered nothing, twice
  ASSERT_FALSE(got);
  ASSERT_TRUE(eventually([&] { return rig.broker->status().busy.empty(); }));

  std::filesystem::remove(rig.out + "/started");
  ::mkfifo((rig.out + "/hold").c_str(), 0600);
  auto second = rig.ask("two");
  auto tools = rig.sessionTools();
  auto stale = content(oldTools[0].run(Ctx(), planUser(), nlohmann::json::object()));
  EXPECT_EQ(stale[0]["text"], "No more questions. You are finished: reply with the single word DONE and stop.");
  auto q = content(tools[0].run(Ctx(), planUser(), nlohmann::json::object()));
  const std::string id = idOf(q);
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(oldTools[1].run(Ctx(), planUser(), {{"id", id}, {"answer", "from the old agent"}}));
  content(tools[1].run(Ctx(), planUser(), {{"id", id}, {"answer", "yes"}}));
  auto answered = second.get();
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(*answered, "yes");
  rig.release("");
}

TEST(PlanBroker, TwentyQuestionsASession) {
  BrokerTimers timers = Rig::fastTimers();
  timers.nextWait = std::chrono::minutes(5);  // each of the 20 waits for its question to be asked
  Rig rig("claude", timers);
  ::mkfifo((rig.out + "/hold").c_str(), 0600);
  std::vector<std::future<Result<std::string>>> asks;
  for (int i = 0; i < 21; ++i) asks.push_back(rig.ask("q" + std::to_string(i)));
  auto tools = rig.sessionTools();
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    auto q = content(tools[0].run(Ctx(), planUser(), nlohmann::json::object()));
    ids.push_back(idOf(q));
    ASSERT_FALSE(ids.back().empty()) << i;
  }
  auto none = content(tools[0].run(Ctx(), planUser(), nlohmann::json::object()));
  EXPECT_EQ(none[0]["text"], "No more questions. You are finished: reply with the single word DONE and stop.");
  for (auto& id : ids) content(tools[1].run(Ctx(), planUser(), {{"id", id}, {"answer", "a" + id}}));
  // The 21st waits for the next session, which answers nothing twice: it then fails.
  rig.release(R"({"type":"result","result":"DONE"})" "\n");
  int answered = 0, failed = 0;
  for (auto& a : asks) (a.get() ? answered : failed)++;
  EXPECT_EQ(answered, 20);
  EXPECT_EQ(failed, 1);
}

TEST(PlanKeys, LifeAndLookup) {
  FakeTime t;
  PlanServices s;
  s.dataDir = makeTempDir("wv-keys");
  s.time = &t;
  s.mcpURL = [] { return std::string("http://127.0.0.1:9/mcp"); };
  auto pm = std::make_unique<PlanManager>(std::move(s));
  auto b = std::dynamic_pointer_cast<agentBroker>(pm->broker("chatgpt"));
  ASSERT_TRUE(b);
  auto [key, release] = pm->newKey(b, std::chrono::minutes(41));
  EXPECT_TRUE(key.starts_with("wvp_"));
  EXPECT_EQ(key.size(), 52u);
  EXPECT_EQ(pm->keyFor(key), b);
  EXPECT_FALSE(pm->keyFor(key.substr(4)));                  // without the prefix
  EXPECT_FALSE(pm->keyFor("wvp_" + std::string(48, '0')));  // unknown
  t.advance(41 * 60'000 - 1);
  EXPECT_EQ(pm->keyFor(key), b);
  t.advance(1);
  EXPECT_FALSE(pm->keyFor(key));  // expired, and forgotten
  EXPECT_EQ(pm->keyCount(), 0u);
  auto [k2, r2] = pm->newKey(b, std::chrono::minutes(41));
  EXPECT_EQ(pm->keyCount(), 1u);
  r2();
  EXPECT_FALSE(pm->keyFor(k2));
  (void)release;
  std::string dir = pm->dataDir();
  pm.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wv
