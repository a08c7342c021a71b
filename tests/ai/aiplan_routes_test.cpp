#include <sys/stat.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/aiplan.h"
#include "base/files.h"
#include "route_fixture.h"
#include "testkit.h"

namespace wv {
namespace {

class PlanRoutes : public RouteFixture {
 protected:
  Got action(const std::string& plan, const std::string& what, const std::string& body = "") {
    return call("POST", "/api/ai/plans/" + plan + "/" + what, body);
  }
  static std::string field(const Got& got, const char* key) {
    auto j = nlohmann::json::parse(got.body, nullptr, false);
    return j.is_object() && j.contains(key) && j[key].is_string() ? j[key].get<std::string>() : "";
  }
};

TEST_F(PlanRoutes, ActionsAndTheirErrors) {
  auto all = call("GET", "/api/ai/plans");
  ASSERT_EQ(all.status, 200) << all.body;
  auto j = nlohmann::json::parse(all.body);
  EXPECT_EQ(j["claude"]["tool"], "Claude Code");
  EXPECT_EQ(j["chatgpt"]["name"], "ChatGPT");
  EXPECT_EQ(j["chatgpt"]["canInstall"], false);
  EXPECT_EQ(call("GET", "/api/ai/plans", "", as("viewer")).status, 403);

  struct Case {
    std::string plan, action, body;
    int status;
    std::string error;
  } cases[] = {
      {"gemini", "signin", "", 404, "not found"},
      {"claude", "restart", "", 404, "not found"},
      {"chatgpt", "code", R"({"code":"x"})", 400, "only Claude asks for a code"},
      {"claude", "code", R"({"code":"x"})", 400, "the sign-in timed out: press “Sign in with Claude” again"},
      {"claude", "test", "", 400, "sign in first"},
      {"claude", "token", "not json", 400, "that doesn’t look like a Claude token (it starts with sk-ant-oat)"},
      {"chatgpt", "auth", R"({"auth":"{}"})", 400,
       "that is not the auth.json file from Codex (it has no ChatGPT sign-in in it)"},
  };
  for (const auto& c : cases) {
    auto got = action(c.plan, c.action, c.body);
    EXPECT_EQ(got.status, c.status) << c.plan << "/" << c.action << " " << got.body;
    EXPECT_EQ(field(got, "error"), c.error) << c.plan << "/" << c.action;
  }

  // "token" and "auth" store what they carry whichever plan the path names, and answer with that plan.
  auto got = action("chatgpt", "token", R"({"token":"sk-ant-oat01-abcdefghijklmnopqrstuvwxyz"})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(field(got, "plan"), "chatgpt");
  EXPECT_EQ(readFile(app->cfg().DataDir + "/aiplans/claude-token"), "sk-ant-oat01-abcdefghijklmnopqrstuvwxyz");
  got = action("claude", "auth", R"({"auth":"{\"tokens\":{\"a\":1}}"})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(field(got, "plan"), "claude");
  EXPECT_EQ(readFile(app->cfg().DataDir + "/aiplans/codex/auth.json"), R"({"tokens":{"a":1}})");

  // Connected, but the agent is an empty script that answers nothing: after two silent sessions the test
  // fails plainly and the status keeps it.
  const std::string claude = app->cfg().DataDir + "/tools/claude/claude";
  ASSERT_TRUE(mkdirAll(app->cfg().DataDir + "/tools/claude", 0755));
  ASSERT_TRUE(writeFileAtomic(claude, "#!/bin/sh\n"));
  ASSERT_EQ(::chmod(claude.c_str(), 0755), 0);
  got = action("claude", "test");
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(field(got, "error"), "Claude Code ended without answering");
  auto status = nlohmann::json::parse(call("GET", "/api/ai/plans").body)["claude"];
  EXPECT_EQ(status["connected"], true);
  EXPECT_EQ(status["test"]["ok"], false);

  got = action("claude", "stop");
  EXPECT_EQ(got.status, 200);
  got = action("claude", "disconnect");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(nlohmann::json::parse(got.body)["connected"], false);
}

}  // namespace
}  // namespace wv
