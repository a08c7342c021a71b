// The subscription plans end to end: the real binary runs the stand-in agent as each plan's agent, the
// agent fetches the question over the server's own MCP endpoint with its session key and answers it,
// and the plans' Test action gets that answer. A limit and a lost sign-in reach the caller as such, and
// no session key reaches the server's log.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "e2e/server.h"
#include "json_value.h"
#include "testkit.h"

namespace wv::e2e {
namespace {

void putFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Makes a plan connected with the stand-in as its agent, in the given mode.
void connectPlan(const std::string& data, const std::string& plan, const std::string& mode) {
  const std::string agent = plan == "chatgpt" ? "codex" : "claude";
  const std::string exe = data + "/tools/" + agent + "/" + agent;
  std::filesystem::create_directories(data + "/tools/" + agent);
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

}  // namespace
}  // namespace wv::e2e
