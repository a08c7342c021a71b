// The subscription plans end to end: the real binary runs the stand-in agent as each plan's agent, the
// agent fetches the question over the server's own MCP endpoint with its session key and answers it,
// and the plans' Test action gets that answer. A limit and a lost sign-in reach the caller as such, and
// no session key reaches the server's log.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/server.h"
#include "json_value.h"
#include "loopback.h"
#include "testkit.h"

namespace wv::e2e {
namespace {

void putFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string agentExe(const std::string& data, const std::string& plan) {
  const std::string agent = plan == "chatgpt" ? "codex" : "claude";
  return data + "/tools/" + agent + "/" + agent;
}

// The lines the stand-in wrote of its sessions ("start", "answered A refused R").
std::vector<std::string> sessionLines(const std::string& data, const std::string& plan) {
  std::vector<std::string> lines;
  std::ifstream in(agentExe(data, plan) + ".sessions");
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Makes a plan connected with the stand-in as its agent, in the given mode (options on later lines).
void connectPlan(const std::string& data, const std::string& plan, const std::string& mode) {
  const std::string exe = agentExe(data, plan);
  std::filesystem::create_directories(std::filesystem::path(exe).parent_path());
  if (!std::filesystem::exists(exe)) std::filesystem::create_symlink(WV_FAKE_AGENT, exe);
  putFile(exe + ".mode", mode + "\n");
  if (plan == "chatgpt") putFile(data + "/aiplans/codex/auth.json", R"({"tokens":{"id_token":"x"}})");
  else putFile(data + "/aiplans/claude-token", "sk-ant-oat01-" + std::string(40, 'k'));
}

TEST(PlansE2E, QuestionsAnsweredThroughEachPlan) {
  Server server;
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return server.port() > 0; })) << ::testing::PrintToString(server.log());
  const OwnerSession owner = setupOwner(server.port());
  ASSERT_TRUE(owner.ok) << owner.cookie;
  const int port = server.port();
  auto action = [&](const std::string& plan, const std::string& what) {
    auto a = cookieCall(port, owner.cookie, "POST", "/api/ai/plans/" + plan + "/" + what, "{}");
    return a ? *a : HttpAnswer{};
  };

  struct planCase {
    std::string plan, mode;
    int status;
    std::string want;  // the answer for 200, the start of the error otherwise
  };
  const std::vector<planCase> cases = {
      {"claude", "normal", 200, "Hello from the stand-in"},
      {"chatgpt", "normal", 200, "Hello from the stand-in"},
      {"chatgpt", "signedout", 400, "ChatGPT isn't signed in any more"},
      {"claude", "limit", 400, "your Claude plan's limit is reached for now"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan + " " + c.mode);
    connectPlan(server.dataDir(), c.plan, c.mode);
    HttpAnswer got = action(c.plan, "test");
    ASSERT_EQ(got.status, c.status) << got.body;
    Json reply = Json::parse(got.body);
    if (c.status == 200) {
      EXPECT_EQ(reply["test"]["ok"], true);
      EXPECT_EQ(reply["test"]["answer"], c.want);
    } else {
      EXPECT_EQ(reply["error"].str().rfind(c.want, 0), 0u) << reply["error"].str();
    }
    // An agent that answered waits for a next question: the owner's stop ends it, so the next case
    // starts a session of its own.
    ASSERT_EQ(action(c.plan, "stop").status, 200);
    Json status;
    ASSERT_TRUE(eventually([&] {
      auto a = cookieCall(port, owner.cookie, "GET", "/api/ai/plans");
      if (!a) return false;
      status = Json::parse(a->body)[c.plan];
      return status["busy"].str().empty();
    }));
    EXPECT_EQ(status["session"]["questions"], c.status == 200 ? 1 : 0);
    // The session's folder is gone and its run log kept.
    for (const auto& e : std::filesystem::directory_iterator(server.dataDir() + "/aiplans"))
      EXPECT_FALSE(e.path().filename().string().starts_with("run-")) << e.path();
    EXPECT_TRUE(std::filesystem::exists(server.dataDir() + "/aiplans/last-" + c.plan + "-run.log"));
  }

  // A limited plan refuses at once, and says so in its status.
  auto plans = cookieCall(port, owner.cookie, "GET", "/api/ai/plans");
  ASSERT_TRUE(plans);
  EXPECT_GT(Json::parse(plans->body)["claude"]["limitUntil"].number(), 0);

  for (const auto& l : server.log()) EXPECT_EQ(l.find("wvp_"), std::string::npos) << l;
  for (const char* plan : {"claude", "chatgpt"}) {
    std::string log = readFile(server.dataDir() + "/aiplans/last-" + std::string(plan) + "-run.log");
    EXPECT_EQ(log.find("wvp_"), std::string::npos) << log;
  }
}

// A signed-in server with helpers for the plans' routes.
struct PlanServer {
  PlanServer() {
    EXPECT_TRUE(server.start());
    EXPECT_TRUE(eventually([&] { return server.port() > 0; })) << ::testing::PrintToString(server.log());
    port = server.port();
    owner = setupOwner(port);
    EXPECT_TRUE(owner.ok) << owner.cookie;
  }
  HttpAnswer action(const std::string& plan, const std::string& what) {
    auto a = cookieCall(port, owner.cookie, "POST", "/api/ai/plans/" + plan + "/" + what, "{}");
    return a ? *a : HttpAnswer{};
  }
  Json status(const std::string& plan) {
    auto a = cookieCall(port, owner.cookie, "GET", "/api/ai/plans");
    return a && a->status == 200 ? Json::parse(a->body)[plan] : Json();
  }
  bool idle(const std::string& plan) {
    return eventually([&] { return status(plan)["busy"].str().empty(); });
  }
  void noSessionLeft() {
    for (const auto& e : std::filesystem::directory_iterator(server.dataDir() + "/aiplans"))
      EXPECT_FALSE(e.path().filename().string().starts_with("run-")) << e.path();
    for (const auto& l : server.log()) EXPECT_EQ(l.find("wvp_"), std::string::npos) << l;
  }

  Server server;
  int port = 0;
  OwnerSession owner;
};

// The session loop's outcomes that the stand-in's failing modes lead to: a failure is tried once more
// before the caller hears of it, and so is a session that answered nothing.
TEST(PlansE2E, FailedSessionsAreTriedTwice) {
  PlanServer ps;
  struct failCase {
    std::string plan, mode, want;
  };
  const std::vector<failCase> cases = {
      {"claude", "crash", "Claude Code: thread 'main' panicked: fake crash"},
      {"chatgpt", "silent", "Codex ended without answering"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plan + " " + c.mode);
    connectPlan(ps.server.dataDir(), c.plan, c.mode);
    HttpAnswer got = ps.action(c.plan, "test");
    ASSERT_EQ(got.status, 400) << got.body;
    EXPECT_EQ(Json::parse(got.body)["error"].str(), c.want);
    ASSERT_TRUE(ps.idle(c.plan));
    EXPECT_EQ(sessionLines(ps.server.dataDir(), c.plan), (std::vector<std::string>{"start", "start"}));
    // A crash is the session's error; an agent that merely answered nothing ended well.
    EXPECT_EQ(ps.status(c.plan)["session"]["error"].str(), c.mode == "crash" ? c.want : "");
    EXPECT_EQ(ps.status(c.plan)["limitUntil"].number(), 0);
  }
  ps.noSessionLeft();
}

// Twenty questions make one session; the twenty-first waits for the next, which the owner's
// disconnect ends along with the sign-in.
TEST(PlansE2E, TwentyQuestionsASessionThenDisconnect) {
  PlanServer ps;
  connectPlan(ps.server.dataDir(), "claude", "normal");
  std::vector<std::future<HttpAnswer>> tests;
  for (int i = 0; i < 21; ++i)
    tests.push_back(std::async(std::launch::async, [&] { return ps.action("claude", "test"); }));
  for (auto& t : tests) {
    HttpAnswer got = t.get();
    EXPECT_EQ(got.status, 200) << got.body;
  }
  EXPECT_EQ(sessionLines(ps.server.dataDir(), "claude"),
            (std::vector<std::string>{"start", "answered 20 refused 0", "start"}));
  // The second agent waits for a next question until the disconnect stops it.
  ASSERT_TRUE(
      eventually([&] { return ps.status("claude")["busy"].str() == "Claude is waiting for the next question"; }));
  ASSERT_EQ(ps.action("claude", "disconnect").status, 200);
  ASSERT_TRUE(ps.idle("claude"));
  Json st = ps.status("claude");
  EXPECT_EQ(st["connected"], false);
  EXPECT_EQ(st["session"]["error"].str(), "stopped");
  EXPECT_EQ(st["session"]["questions"], 1);
  EXPECT_FALSE(std::filesystem::exists(ps.server.dataDir() + "/aiplans/claude-token"));
  ps.noSessionLeft();
}

// A caller that leaves while the agent holds its question withdraws it: the agent's late answer is
// refused and nobody else receives it.
TEST(PlansE2E, ACallerThatLeavesWithdrawsItsQuestion) {
  PlanServer ps;
  const std::string hold = ps.server.dataDir() + "/answer-now";
  connectPlan(ps.server.dataDir(), "chatgpt", "normal\nhold=" + hold);
  int fd = dialLoopback(ps.port);
  ASSERT_GE(fd, 0);
  const std::string req = "POST /api/ai/plans/chatgpt/test HTTP/1.1\r\nHost: t\r\nX-WV: 1\r\nCookie: " +
                          ps.owner.cookie + "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(eventually([&] { return ps.status("chatgpt")["busy"].str() == "ChatGPT is answering question 1"; }));
  ::close(fd);
  // The test's own record shows the caller gone; only then may the agent answer.
  ASSERT_TRUE(eventually([&] { return !ps.status("chatgpt")["test"]["error"].str().empty(); }));
  putFile(hold, "");
  ASSERT_TRUE(eventually([&] {
    auto lines = sessionLines(ps.server.dataDir(), "chatgpt");
    return lines.size() == 2 && lines[1] == "answered 0 refused 1";
  }));
  ASSERT_TRUE(ps.idle("chatgpt"));
  EXPECT_EQ(ps.status("chatgpt")["session"]["questions"], 1);
  ps.noSessionLeft();
}

}  // namespace
}  // namespace wv::e2e
