// The pure pieces of the plan broker: reading the agents' output, classifying failures, the agents'
// argument lists, the MCP address, the question's content and the masking of secrets.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/aiplan.h"
#include "ai/requests.h"

namespace wv {
namespace {

constexpr int64_t kNow = 1'780'000'000'000;

struct lineCase {
  const char* name;
  std::string line;
  std::vector<planEvent> want;
};

TEST(PlanLines, Claude) {
  const std::vector<lineCase> cases = {
      {"init with model", R"({"type":"system","subtype":"init","model":"claude-sonnet-9"})",
       {{.Kind = "init", .Model = "claude-sonnet-9"}}},
      {"other system line", R"({"type":"system","subtype":"hook"})", {}},
      {"good result", R"({"type":"result","subtype":"success","is_error":false,"result":"DONE"})",
       {{.Kind = "result", .Text = "DONE"}}},
      {"error flag", R"({"type":"result","subtype":"success","is_error":true,"result":"hit your limit"})",
       {{.Kind = "result", .Text = "hit your limit", .IsError = true}}},
      {"error subtype", R"({"type":"result","subtype":"error_max_turns"})", {{.Kind = "result", .IsError = true}}},
      {"result not text, error object",
       R"({"type":"result","is_error":true,"result":null,"error":{"code":7}})",
       {{.Kind = "result", .Text = R"({"code":7})", .IsError = true}}},
      {"error text when result empty", R"({"type":"result","is_error":true,"result":"","error":"gone"})",
       {{.Kind = "result", .Text = "gone", .IsError = true}}},
      {"surrounding space", "  \t{\"type\":\"result\",\"result\":\"x\"}\r ", {{.Kind = "result", .Text = "x"}}},
      {"assistant message", R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi"}]}})", {}},
      {"not JSON", "Error: something", {}},
      {"JSON but not an object", "[1,2]", {}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseClaudeLine(c.line), c.want) << c.name;
}

TEST(PlanLines, Codex) {
  const std::vector<lineCase> cases = {
      {"thread started", R"({"type":"thread.started","thread_id":"t"})", {{.Kind = "init"}}},
      {"error", R"({"type":"error","message":"unexpected status 401"})",
       {{.Kind = "error", .Text = "unexpected status 401"}}},
      {"turn failed", R"({"type":"turn.failed","error":{"message":"usage limit"}})",
       {{.Kind = "result", .Text = "usage limit", .IsError = true}}},
      {"turn failed without message", R"({"type":"turn.failed"})", {{.Kind = "result", .IsError = true}}},
      {"turn completed", R"({"type":"turn.completed","usage":{}})", {{.Kind = "result"}}},
      {"error item", R"({"type":"item.started","item":{"type":"error","text":"bad"}})",
       {{.Kind = "error", .Text = "bad"}}},
      {"failed tool call, completed",
       R"({"type":"item.completed","item":{"type":"mcp_tool_call","status":"failed","error":{"message":"no question"}}})",
       {{.Kind = "error", .Text = "no question"}}},
      {"failed tool call, text error",
       R"({"type":"item.completed","item":{"type":"mcp_tool_call","status":"failed","error":"timeout"}})",
       {{.Kind = "error", .Text = "timeout"}}},
      {"failed tool call only started",
       R"({"type":"item.started","item":{"type":"mcp_tool_call","status":"failed","error":"x"}})", {}},
      {"tool call without error", R"({"type":"item.completed","item":{"type":"mcp_tool_call","status":"failed"}})",
       {}},
      {"good tool call", R"({"type":"item.completed","item":{"type":"mcp_tool_call","status":"completed"}})", {}},
      {"item not an object", R"({"type":"item.completed","item":"x"})", {}},
      {"not JSON", "thread 'main' panicked", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseCodexLine(c.line), c.want) << c.name;
}

TEST(PlanErrors, Classify) {
  const std::string long1000(1000, 'x');
  struct cls {
    const char* name;
    std::string plan, text;
    Errc code;
    std::string want;
  };
  const std::vector<cls> cases = {
      {"empty", "claude", " \n\t", Errc::none, "Claude Code stopped without saying why"},
      {"empty codex", "chatgpt", "", Errc::none, "Codex stopped without saying why"},
      {"limit", "claude", "Claude AI usage limit reached|1760000000", Errc::planLimit, ""},
      {"hit your limit", "chatgpt", "You've hit your limit", Errc::planLimit, ""},
      {"401 as a word", "chatgpt", "unexpected status 401 Unauthorized", Errc::planAuth,
       "ChatGPT isn't signed in any more: press “Sign in with ChatGPT” in Settings › AI"},
      {"not logged in", "claude", "Invalid API key · Please run /login", Errc::planAuth,
       "Claude isn't signed in any more: press “Sign in with Claude” in Settings › AI"},
      {"4010 is no 401", "claude", "error 4010", Errc::none, "Claude Code: error 4010"},
      {"long text cut", "claude", long1000, Errc::none, "Claude Code: " + std::string(300, 'x') + "…"},
      {"key masked", "chatgpt", "boom wvp_" + std::string(48, 'a') + " and Bearer abc.def", Errc::none,
       "Codex: boom •••••• and Bearer ••••••"},
  };
  for (const auto& c : cases) {
    Error e = classifyPlanError(c.plan, c.text, kNow);
    EXPECT_EQ(e.code(), c.code) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(e.message(), c.want) << c.name;
    }
  }
  Error limit = classifyPlanError("chatgpt", "rate limit", kNow);
  EXPECT_TRUE(limit.message().starts_with("your ChatGPT plan's limit is reached for now; it tries again after "))
      << limit.message();
  const std::string_view shape = "your ChatGPT plan's limit is reached for now; it tries again after 00:00";
  EXPECT_EQ(limit.message().size(), shape.size());
}

TEST(PlanArgs, ClaudeExact) {
  const std::vector<std::string> want = {"-p",
                                         "--output-format",
                                         "stream-json",
                                         "--verbose",
                                         "--no-session-persistence",
                                         "--mcp-config",
                                         "/d/run-1/mcp.json",
                                         "--strict-mcp-config",
                                         "--tools",
                                         "",
                                         "--allowedTools",
                                         "mcp__wv__next_question,mcp__wv__answer_question",
                                         "--max-turns",
                                         "46",
                                         "--system-prompt",
                                         std::string(kPlanInstructions)};
  EXPECT_EQ(claudeArgs("", "/d/run-1/mcp.json"), want);
  auto withModel = want;
  withModel.insert(withModel.end(), {"--model", "claude-opus-9"});
  EXPECT_EQ(claudeArgs("claude-opus-9", "/d/run-1/mcp.json"), withModel);
}

TEST(PlanArgs, CodexExact) {
  const std::vector<std::string> head = {"exec",
                                         "--skip-git-repo-check",
                                         "--ephemeral",
                                         "--sandbox",
                                         "read-only",
                                         "--color",
                                         "never",
                                         "--json",
                                         "-C",
                                         "/d/run-2",
                                         "-c",
                                         "approval_policy=\"never\"",
                                         "-c",
                                         "mcp_servers.wv.url=\"http://127.0.0.1:8600/mcp\"",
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
  auto noModel = head;
  noModel.push_back("-");
  EXPECT_EQ(codexArgs("/d/run-2", "http://127.0.0.1:8600/mcp", ""), noModel);
  auto withModel = head;
  withModel.insert(withModel.end(), {"-m", "gpt-9", "-"});
  EXPECT_EQ(codexArgs("/d/run-2", "http://127.0.0.1:8600/mcp", "gpt-9"), withModel);
}

TEST(PlanArgs, McpURL) {
  struct urlCase {
    std::string bind;
    int port;
    std::string want;
  };
  const std::vector<urlCase> cases = {
      {"", 8600, "http://127.0.0.1:8600/mcp"},        {"0.0.0.0", 8600, "http://127.0.0.1:8600/mcp"},
      {"::", 1, "http://127.0.0.1:1/mcp"},             {"[::]", 2, "http://127.0.0.1:2/mcp"},
      {"fd00::1", 8600, "http://[fd00::1]:8600/mcp"},  {"192.168.1.5", 80, "http://192.168.1.5:80/mcp"},
      {"127.0.0.1", 9000, "http://127.0.0.1:9000/mcp"}, {"[fd00::2]", 3, "http://[fd00::2]:3/mcp"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpURL(c.bind, c.port), c.want) << c.bind;
}

TEST(PlanQuestion, ResultContent) {
  auto none = nlohmann::json::parse(questionResult(nullptr).items.text);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["text"], "No more questions. You are finished: reply with the single word DONE and stop.");
}

TEST(PlanCapWriter, KeepsTheFirstBytes) {
  capWriter w(5);
  EXPECT_EQ(w.write("abc"), 3u);
  EXPECT_EQ(w.write("defgh"), 5u);
  EXPECT_EQ(w.write("ij"), 2u);
  EXPECT_EQ(w.str(), "abcde");
}

TEST(PlanSecrets, Redacted) {
  const std::string key = "wvp_" + std::string(48, 'f');
  struct redCase {
    std::string in, want;
  };
  const std::vector<redCase> cases = {
      {"key " + key + " end", "key •••••• end"},
      {"token sk-ant-oat01-abcdefghijklmnopqrstuvwxyz0123", "token ••••••"},
      {"api sk-proj-ABCDEFGHIJKLMNOP1234", "api ••••••"},
      {"Authorization: Bearer abc123", "Authorization: Bearer ••••••"},
      {"jwt eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.sig", "jwt ••••••"},
      {"nothing secret in sk-8 or task-list", "nothing secret in sk-8 or task-list"},
  };
  for (const auto& c : cases) EXPECT_EQ(redactPlanSecrets(c.in), c.want) << c.in;
}

TEST(PlanErrorTypes, TellApart) {
  Error limit = planLimitError{.plan = "chatgpt", .until = kNow}.error();
  EXPECT_TRUE(isPlanLimitError(limit));
  EXPECT_FALSE(isPlanAuthError(limit));
  auto l = planLimitOf(limit);
  ASSERT_TRUE(l);
  EXPECT_EQ(l->plan, "chatgpt");
  Error auth = planAuthError{.plan = "claude"}.error();
  EXPECT_TRUE(isPlanAuthError(auth));
  ASSERT_TRUE(planAuthOf(auth));
  EXPECT_EQ(planAuthOf(auth)->plan, "claude");
  EXPECT_FALSE(planLimitOf(Error("your Claude plan's limit is reached")));
}

}  // namespace
}  // namespace wv
