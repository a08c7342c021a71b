// The restart into a newly installed program: the stop request, and starting the new program with
// this process's arguments and environment (or the previous program when the new one will not start).
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "app_fixture.h"
#include "ops/update.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

TEST(RestartSelf, RecordsThePathAndAsksForTheStop) {
  BoundedQueue<std::string> stopReq(1);
  std::string updatedBin;
  std::mutex mu;
  restartSelf(Ctx(), "/opt/wardvale/wardvale", mu, updatedBin, stopReq);
  EXPECT_EQ(updatedBin, "/opt/wardvale/wardvale");
  EXPECT_EQ(stopReq.tryPop(), "update");
}

TEST(RestartSelf, APendingRequestIsNotReplaced) {
  BoundedQueue<std::string> stopReq(1);
  ASSERT_TRUE(stopReq.tryPush("update"));
  std::string updatedBin = "/first";
  std::mutex mu;
  restartSelf(Ctx(), "/second", mu, updatedBin, stopReq);
  EXPECT_EQ(updatedBin, "/first");
  EXPECT_EQ(stopReq.size(), 1u);
}

TEST(RestartSelf, NothingWhenTheServerIsAlreadyStopping) {
  Ctx ctx = withCancel(Ctx());
  ctx.cancel();
  BoundedQueue<std::string> stopReq(1);
  std::string updatedBin;
  std::mutex mu;
  restartSelf(ctx, "/x", mu, updatedBin, stopReq);
  EXPECT_EQ(updatedBin, "");
  EXPECT_EQ(stopReq.size(), 0u);
}

// Sets or clears an environment variable for one test and puts the old value back.
class EnvVar {
 public:
  EnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~EnvVar() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class StartUpdated : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    out = dir + "/started";
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu);
      logs.emplace_back(line);
    });
  }
  void TearDown() override {
    setLogSink({});
    AppFixture::TearDown();
  }

  // A stand-in for the new server: it writes its program path, its arguments and one variable of its
  // environment to `out`, renamed into place so a reader never sees half of it.
  std::string program(const std::string& name) {
    std::string path = dir + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n"
                           "{ printf '%s\\n' \"$0\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done;\n"
                           "  printf 'mark=%s\\n' \"$WV_TEST_RESTART_MARK\"; } > \"$WV_TEST_RESTART_OUT.tmp\"\n"
                           "mv \"$WV_TEST_RESTART_OUT.tmp\" \"$WV_TEST_RESTART_OUT\"\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // What the stand-in wrote, once it has written it (empty after 20 s).
  std::string started() {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (!std::filesystem::exists(out)) {
      if (std::chrono::steady_clock::now() > until) return "";
      std::this_thread::sleep_for(5ms);
    }
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // What the stand-in should write when started as `path` by this process.
  static std::string expected(const std::string& path) {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string want = path + "\n";
    std::size_t pos = all.find('\0');  // skip the program name
    while (pos != std::string::npos && pos + 1 < all.size()) {
      std::size_t end = all.find('\0', pos + 1);
      want += all.substr(pos + 1, end - pos - 1) + "\n";
      pos = end;
    }
    return want + "mark=m1\n";
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mu);
    return logs;
  }

  std::string out;
  std::mutex mu;
  std::vector<std::string> logs;
  EnvVar outVar{"WV_TEST_RESTART_OUT", nullptr};
  EnvVar markVar{"WV_TEST_RESTART_MARK", "m1"};
  EnvVar invocation{"INVOCATION_ID", nullptr};
};

TEST_F(StartUpdated, StartsTheNewProgramWithOwnArgumentsAndEnvironment) {
  ::setenv("WV_TEST_RESTART_OUT", out.c_str(), 1);
  std::string path = program("wardvale-new");
  startUpdated(app->cfg(), path);
  EXPECT_EQ(started(), expected(path));
  EXPECT_TRUE(logLines().empty());
}

TEST_F(StartUpdated, FallsBackToThePreviousProgram) {
  ::setenv("WV_TEST_RESTART_OUT", out.c_str(), 1);
  std::string path = dir + "/wardvale";  // the new program is missing
  program("wardvale.old");
  startUpdated(app->cfg(), path);
  EXPECT_EQ(started(), expected(path + ".old"));
  EXPECT_EQ(logLines(), std::vector<std::string>{"restart with " + path + ": no such file or directory"});
}

TEST_F(StartUpdated, LogsBothFailures) {
  std::string path = dir + "/wardvale";
  startUpdated(app->cfg(), path);
  EXPECT_EQ(logLines(), (std::vector<std::string>{"restart with " + path + ": no such file or directory",
                                                  "restart with " + path + ".old: no such file or directory"}));
}

TEST_F(StartUpdated, LeavesTheRestartToContainersAndServiceManagers) {
  // Missing programs: any attempt to start one would log.
  std::string path = dir + "/wardvale";
  {
    EnvVar managed("INVOCATION_ID", "5f1c");
    startUpdated(app->cfg(), path);
  }
  cfg.InDocker = true;
  open();
  startUpdated(app->cfg(), path);
  cfg.InDocker = false;
  open();
  startUpdated(app->cfg(), "");  // no update was installed
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
}  // namespace wv
