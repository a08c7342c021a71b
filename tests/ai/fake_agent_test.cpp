// The stand-in agent program (tests/fakes/fake_agent) as the server's runner starts it: named by a link,
// its mode in the file beside the link, a cleaned environment. Tests of the agents' sign-in and sessions
// rely on exactly these outputs.
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "testkit.h"

namespace wv {
namespace {

// Both sign-in tests compare this byte for byte, colour escapes included, so a change to the
// fake's prompt has to be made here too.
constexpr std::string_view kDeviceCodeText =
    "\x1b[1mWelcome to Codex\x1b[0m\n"
    "1. Open this link in your browser and sign in\n   \x1b[94mhttps://auth.openai.com/codex/device\x1b[0m\n\n"
    "2. Enter this one-time code \x1b[94mABCD-12345\x1b[0m\n";

// Everything a test touches lies under dir_: the program links, their mode and pid files, and
// home_, which the agent gets as CODEX_HOME.
class FakeAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("wv-fake-agent");
    // The ASSERT returns from SetUp at once, so with an empty dir_ no "/home" is created at the
    // file system's root.
    ASSERT_FALSE(dir_.empty());
    home_ = dir_ + "/home";
    std::filesystem::create_directory(home_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The program as a link named `name`, with `mode` as its mode file (none when empty).
  std::string place(const std::string& name, const std::string& mode) {
    const std::string path = dir_ + "/" + name;
    if (!std::filesystem::exists(path)) std::filesystem::create_symlink(WV_FAKE_AGENT, path);
    // Rows reuse the same link, so the mode left by an earlier row is removed first; without this
    // a row with an empty mode would run in the previous one's.
    std::filesystem::remove(path + ".mode");
    // The temporary stream closes at the end of the statement, so the mode is on disk before the
    // caller can start the program.
    if (!mode.empty()) std::ofstream(path + ".mode") << mode;
    return path;
  }

  // With cleanEnv set, the child is to see just these two variables; the "env" rows print them
  // back and would show a leaked one.
  ChildSpec spec(const std::string& program, std::vector<std::string> args) {
    ChildSpec s;
    s.program = program;
    s.args = std::move(args);
    s.cleanEnv = true;
    s.env = {{"CODEX_HOME", home_}, {"LANG", "C"}};
    s.captureOutput = true;
    return s;
  }

  // A child that can't be run fails the test but yields an empty ChildExit, so the loop over the
  // rows goes on to the next one.
  ChildExit runAgent(const std::string& program, std::vector<std::string> args) {
    auto r = runChild(Ctx(), spec(program, std::move(args)));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? *r : ChildExit{};
  }

  std::string dir_, home_;
};

TEST_F(FakeAgentTest, AnswersByNameModeAndArguments) {
  const std::string auth =
      R"({"OPENAI_API_KEY":null,"tokens":{"id_token":"fake-id","access_token":"fake-access",)"
      R"("refresh_token":"fake-refresh","account_id":"fake-account"},"last_refresh":"2026-01-01T00:00:00Z"})";
  // Exit code 2 doesn't imply empty output: in the two "normal" rows the agent prints its opening
  // JSON line first and then reports the fault.
  struct Case {
    std::string name, mode;
    std::vector<std::string> args;
    int code;
    std::string out;
    bool signedIn;
  } cases[] = {
      {"codex", "", {"--version"}, 0, "codex-cli 0.0.0-fake\n", false},
      {"claude", "env", {"--version"}, 0, "0.0.0-fake (Claude Code)\n", false},  // the version wins
      {"codex", "env", {"login", "--device-auth"}, 0, "CODEX_HOME=" + home_ + "\nLANG=C\n", false},
      {"claude", "env", {"-p", "hello"}, 0, "CODEX_HOME=" + home_ + "\nLANG=C\n", false},
      {"codex", "signin\ndelay_ms=0\n", {"login", "--device-auth"}, 0,
       std::string(kDeviceCodeText) + "Successfully logged in\n", true},
      {"codex", "fail", {"login", "--device-auth"}, 1, "\x1b[31mError logging in: device code expired\x1b[0m\n", false},
      {"codex", "silent", {"login", "--device-auth"}, 0, "", false},
      // Sessions that end before speaking to a server.
      {"claude", "silent", {"-p"}, 0, "", false},
      {"codex", "crash", {"exec", "-"}, 101, "", false},
      // Usage faults.
      {"gemini", "", {"--version"}, 2, "", false},
      {"codex", "", {"login"}, 2, "", false},
      {"codex", "sideways", {"login", "--device-auth"}, 2, "", false},
      {"claude", "", {"login", "--device-auth"}, 2, "", false},
      {"claude", "normal", {"-p"}, 2, R"({"model":"claude-fake","subtype":"init","type":"system"})" "\n", false},
      {"codex", "normal", {"exec", "-"}, 2, R"({"thread_id":"fake-thread","type":"thread.started"})" "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.mode);
    // The home directory is shared by the rows, so a file written by the sign-in row would
    // otherwise make the later rows look signed in.
    std::filesystem::remove(home_ + "/auth.json");
    ChildExit e = runAgent(place(c.name, c.mode), c.args);
    EXPECT_EQ(e.code, c.code) << e.errTail;
    EXPECT_EQ(e.out, c.out);
    if (c.code == 2) {
      EXPECT_NE(e.errTail.find("fake-agent: "), std::string::npos);
    }
    // An absent file reads as "", so this one line checks both the exact text after a sign-in and
    // that nothing was written otherwise.
    EXPECT_EQ(readFile(home_ + "/auth.json"), c.signedIn ? auth : "");
    if (c.signedIn) {
      struct stat st{};
      ASSERT_EQ(::stat((home_ + "/auth.json").c_str(), &st), 0);
      // The mask keeps the setuid, setgid and sticky bits along with the permissions, so the file
      // must be readable and writable by its owner and carry nothing else.
      EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
  }
}

// A sign-in that never ends: the prompt, then the pid file naming the process a stop must end.
TEST_F(FakeAgentTest, HangsUntilStoppedAfterWritingItsPid) {
  const std::string codex = place("codex", "hang");
  ChildSpec s = spec(codex, {"login", "--device-auth"});
  auto child = Child::start(s);
  ASSERT_TRUE(child) << child.error().message();
  std::string pid;
  // Waiting for the pid file also means the prompt is already out, so the stop below can't come
  // before the output it is checked against.
  ASSERT_TRUE(eventually([&] { return !(pid = readFile(codex + ".pid")).empty(); }));
  EXPECT_EQ(pid, std::to_string(child->pid()) + "\n");
  EXPECT_TRUE(child->running());
  child->stop();
  ChildExit e = child->wait(Ctx());
  // The child has to die of SIGINT itself; an agent that caught it and exited normally would fail
  // here.
  EXPECT_EQ(e.signal, SIGINT);
  EXPECT_EQ(e.out, kDeviceCodeText);
  EXPECT_EQ(readFile(home_ + "/auth.json"), "");
}

}  // namespace
}  // namespace wv
