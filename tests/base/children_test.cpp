// The record of running children and the clean-up of what an earlier run left: leftovers are matched
// by pid and start time only, and nothing is ended for a record whose server still runs, that comes
// from an earlier boot, or that is not a record at all.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/children.h"
#include "base/process.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// A long sleep that is killed at once when stopped.
ChildSpec longSleep() {
  ChildSpec s;
  s.program = "sleep";
  s.args = {"600"};
  s.grace = Duration::zero();
  return s;
}

std::string exitError(const ChildExit& e) { return e.err() ? e.err()->message() : ""; }

class ChildRecord : public ::testing::Test {
 protected:
  ~ChildRecord() override {
    dropChildRecord(path);
    std::filesystem::remove_all(dir);
  }

  Child start() {
    auto c = Child::start(longSleep());
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  static std::string line(const Child& c, std::string_view program, uint64_t startShift = 0) {
    return fmt::format("child {} {} {}\n", c.pid(), *processStartTime(c.pid()) + startShift, program);
  }

  // A record as a crashed server (the server line names no running process) left it.
  static std::string crashed(const std::string& children) {
    return fmt::format("wardvale children 1\nboot {}\nserver {} {}\n{}", bootID(), ::getpid(),
                       *processStartTime(::getpid()) + 1, children);
  }

  void write(const std::string& file, const std::string& text) { std::ofstream(file) << text; }

  std::string dir = makeTempDir("wv-children");
  std::string path = dir + "/children.txt";
};

TEST_F(ChildRecord, EndsTheLeftoversItNamesThenKeepsTheRecord) {
  Child left = start(), renewed = start();
  // A pid whose process is gone (reaped here), and one that now belongs to a process started later
  // than the recorded one.
  Child gone = start();
  std::string goneLine = line(gone, "gone");
  gone.stop();
  gone.wait(Ctx());
  write(path, crashed(line(left, "/usr/bin/ffmpeg -i x") + line(renewed, "other", 1) + goneLine +
                      "child garbage\nchild 0 5 zero\n"));

  LogCapture logs;
  EXPECT_EQ(adoptChildRecord(path), 1);
  EXPECT_EQ(exitError(left.wait(withTimeout(Ctx(), 10s))), "signal: killed");
  EXPECT_TRUE(logs.has(fmt::format("children: ended /usr/bin/ffmpeg -i x (pid {}) left running by an earlier run",
                                   left.pid())));
  EXPECT_TRUE(renewed.running());
  EXPECT_EQ(::kill(renewed.pid(), 0), 0);

  // From now on the file lists this server and its running children, and nobody else may read it.
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string head = fmt::format("wardvale children 1\nboot {}\nserver {} {}\n", bootID(), ::getpid(),
                                       *processStartTime(::getpid()));
  EXPECT_EQ(readFile(path), head + line(renewed, "sleep"));
  {
    Child more = start();
    EXPECT_EQ(readFile(path), head + line(renewed, "sleep") + line(more, "sleep"));
    more.stop();
    more.wait(Ctx());
  }
  renewed.stop();
  renewed.wait(Ctx());
  EXPECT_EQ(readFile(path), head);
}

TEST_F(ChildRecord, LeavesAloneWhatItCannotClaim) {
  Child held = start();
  const std::string child = line(held, "ffmpeg");
  struct Case {
    std::string name;
    std::string text;
  } const cases[] = {
      // The server that wrote it still runs (here: this process): these children are its own.
      {"server alive", fmt::format("wardvale children 1\nboot {}\nserver {} {}\n{}", bootID(), ::getpid(),
                                   *processStartTime(::getpid()), child)},
      // The machine has restarted since: the pid and start time may name anything now.
      {"other boot", fmt::format("wardvale children 1\nboot 00000000-0000-0000-0000-000000000000\nserver 1 1\n{}",
                                 child)},
      {"not a record", "children\n" + child},
      {"no server line", fmt::format("wardvale children 1\nboot {}\n{}", bootID(), child)},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string file = dir + "/" + std::to_string(&c - cases) + ".txt";
    write(file, c.text);
    EXPECT_EQ(adoptChildRecord(file), 0);
    dropChildRecord(file);
    EXPECT_TRUE(held.running());
    EXPECT_EQ(::kill(held.pid(), 0), 0);
  }
  EXPECT_EQ(adoptChildRecord(dir + "/missing.txt"), 0);
  dropChildRecord(dir + "/missing.txt");
}

}  // namespace
}  // namespace wv
