// Self-update end to end: a copy of the built server runs from a temporary folder with a release list
// served and signed by the test; the owner asks for an update, the server downloads the stand-in new
// program, test-runs it, swaps it in, stops with the reason "update" and starts it with its own
// arguments (or leaves that to a container or a service manager). A program that reports another
// version is refused and the server keeps running.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "base/text.h"
#include "e2e/server.h"
#include "json_value.h"
#include "ops/update.h"
#include "release_host.h"
#include "settings_edit.h"
#include "testkit.h"

namespace wv::e2e {
namespace {

struct updateCase {
  const char* name;
  Env env;
  bool deleteRunning = false;
  std::string reports = "9.0.0";  // what the new program says it is
  bool restarts = true;           // the server itself starts the new program (outside a container)
};

void PrintTo(const updateCase& c, std::ostream* os) { *os << c.name; }

class UpdateE2E : public ::testing::TestWithParam<updateCase> {};

TEST_P(UpdateE2E, Run) {
  const updateCase& c = GetParam();
  // A machine that is itself a container runs every server in container mode: the program then goes to
  // bin/ in the data folder and the container, not the server, starts it again. The cases that differ
  // only outside a container would repeat the container case there.
  const bool machineIsContainer = std::filesystem::exists("/.dockerenv");
  const bool container = machineIsContainer || (!c.env.empty() && c.env[0] == Env::value_type{"WV_DOCKER", "1"});
  if (machineIsContainer && c.reports == "9.0.0" && std::string_view(c.name) != "container")
    GTEST_SKIP() << "this machine is a container: the container case covers it";
  const bool restarts = c.restarts && !container;
  ReleaseSigner signer;
  ReleaseHost host;
  TempDir tmp;
  const std::string prog = tmp / "prog", running = prog + "/wardvale", started = tmp / "restarted";
  std::filesystem::create_directories(prog);
  std::filesystem::copy_file(WV_BINARY, running);

  // The new program: it answers -version, and otherwise notes the arguments it was started with.
  const std::string script = "#!/bin/sh\n[ \"$1\" = -version ] && { echo '" + c.reports +
                             "'; exit 0; }\nprintf '%s\\n' \"$@\" > '" + started + ".tmp' && mv '" + started +
                             ".tmp' '" + started + "'\n";
  host.put("/wv/wardvale-9", {.body = script});
  const std::string list = R"({"version":"9.0.0","date":"2026-12-17","notes":"n","files":{")" + serverBuildKey() +
                           R"(":{"url":"wardvale-9","sha256":")" + sha256Hex(script) + R"(","size":)" +
                           std::to_string(script.size()) + "}}}";
  host.putList("/wv/latest.json", list, signer);

  Env env = {{"WV_RELEASE_KEY", signer.publicKeyBase64()}};
  env.insert(env.end(), c.env.begin(), c.env.end());
  Server server(env);
  server.runAs(running, {"--", "marker"});
  std::string token;
  {
    auto app = openDataFolder(server, 2);
    ASSERT_TRUE(app);
    token = ownerToken(*app);
    ASSERT_TRUE(editSettings(*app, R"({"updates":{"feed":")" + host.url("/wv/latest.json") + "\"}}"));
  }
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return server.port() > 0; })) << ::testing::PrintToString(server.log());
  if (c.deleteRunning) std::filesystem::remove(running);
  auto asked = tokenCall(server.port(), token, "POST", "/api/update", R"({"install":true})");
  ASSERT_TRUE(asked);
  EXPECT_EQ(trimSpaceASCII(asked->body), R"({"ok":true})");

  const std::string target = container ? server.dataDir() + "/bin/wardvale" : running;
  if (c.reports != "9.0.0") {
    // Refused: the check ends, the server keeps running on its own program.
    Json st;
    ASSERT_TRUE(eventually([&] {
      auto a = tokenCall(server.port(), token, "GET", "/api/update");
      if (!a || a->status != 200) return false;
      st = Json::parse(a->body);
      return st["lastCheck"].number() > 0 && st["busy"].str().empty();
    }));
    EXPECT_EQ(st["available"], true);
    EXPECT_EQ(st["latest"]["version"], "9.0.0");
    EXPECT_FALSE(std::filesystem::exists(target + ".new"));
    EXPECT_FALSE(std::filesystem::exists(target + ".old"));
    EXPECT_TRUE(httpGet(server.port(), "/api/health"));
    return;
  }

  ChildExit exit = server.wait();
  EXPECT_EQ(exit.code, 0) << ::testing::PrintToString(server.log());
  EXPECT_TRUE(server.logHas("updated to 9.0.0, restarting")) << ::testing::PrintToString(server.log());
  EXPECT_TRUE(server.logHas("shutting down (update)"));
  EXPECT_TRUE(readFile(target) == script) << "the new program is not in place";
  EXPECT_FALSE(std::filesystem::exists(target + ".new"));
  struct stat sb {};
  ASSERT_EQ(::stat(target.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0755);
  if (c.deleteRunning || container) {
    EXPECT_FALSE(std::filesystem::exists(target + ".old"));
  } else {
    EXPECT_EQ(std::filesystem::file_size(target + ".old"), std::filesystem::file_size(WV_BINARY));
  }
  if (restarts) {
    ASSERT_TRUE(eventually([&] { return std::filesystem::exists(started); }));
    EXPECT_EQ(readFile(started), "--\nmarker\n");
  } else {
    // Starting happens before the process exits: had it happened, the file would be there by now or soon.
    EXPECT_FALSE(eventually([&] { return std::filesystem::exists(started); }, std::chrono::seconds(2)));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UpdateE2E,
    ::testing::Values(updateCase{.name = "restarts"},
                      updateCase{.name = "deletedRunningFile", .deleteRunning = true},
                      updateCase{.name = "serviceManager", .env = {{"INVOCATION_ID", "abc"}}, .restarts = false},
                      updateCase{.name = "container", .env = {{"WV_DOCKER", "1"}}, .restarts = false},
                      updateCase{.name = "anotherVersion", .reports = "8.9.9"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace wv::e2e
