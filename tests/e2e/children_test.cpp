// The server's children against a crash, end to end: the real binary with the stand-in engine and
// Debian's ffmpeg. Killed with SIGKILL, the server takes its children with it; a start after a crash
// ends what the record in the data folder names before its engine starts; a child holds nothing of
// the server's but the standard streams it was given.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "base/children.h"
#include "base/process.h"
#include "core/camera.h"
#include "e2e/server.h"
#include "loopback.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace wv::e2e {
namespace {

const std::string kLink = "rtsp://fake.invalid/front?size=320x180&fps=10&gop=10&audio=none";

// Ended: no such process any more, or a zombie waiting to be reaped by whoever adopted it.
bool ended(pid_t pid) {
  std::string stat = readFile(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

using FileID = std::pair<dev_t, ino_t>;

// What a process's descriptors from `from` on refer to: files, pipes and sockets (event and timer
// descriptors all share one inode of the kernel's and tell nothing).
std::set<FileID> openIDs(pid_t pid, int from = 0) {
  std::set<FileID> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
    if (std::stoi(e.path().filename().string()) < from) continue;
    std::error_code ec2;
    if (fs::read_symlink(e.path(), ec2).string().starts_with("anon_inode:")) continue;
    struct stat st{};
    if (::stat(e.path().c_str(), &st) == 0) out.emplace(st.st_dev, st.st_ino);
  }
  return out;
}

// The processes that hold a file of the folder open for writing.
std::set<pid_t> writersOf(const std::string& folder) {
  std::set<pid_t> out;
  for (const auto& p : fs::directory_iterator("/proc")) {
    pid_t pid = std::atoi(p.path().filename().c_str());
    if (pid <= 0) continue;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(p.path() / "fd", ec)) {
      std::error_code ec2;
      if (!fs::read_symlink(e.path(), ec2).string().starts_with(folder + "/")) continue;
      // "flags:\t0100001" (octal): the access mode is in the lowest two bits.
      std::string info = readFile((p.path() / "fdinfo" / e.path().filename()).string());
      auto at = info.find("flags:");
      if (at != std::string::npos && (std::stoul(info.substr(at + 6), nullptr, 8) & 3) != 0) out.insert(pid);
    }
  }
  return out;
}

class Children : public ::testing::Test {
 protected:
  Children()
      : api_(freeLoopbackPort()),
        rtsp_(freeLoopbackPort()),
        server_({{"WV_GO2RTC", WV_FAKE_GO2RTC},
                 {"WV_GO2RTC_API", fmt::format("127.0.0.1:{}", api_)},
                 {"WV_RTSP_PORT", std::to_string(rtsp_)},
                 {"WV_WEBRTC_PORT", std::to_string(freeLoopbackPort())},
                 {"WV_FFMPEG", "/usr/bin/ffmpeg"}}) {}

  ~Children() override {
    if (server_.pid() != 0) server_.stop(SIGTERM);
  }

  // One camera recorded continuously in 2-second segments.
  void prepare() {
    auto app = openDataFolder(server_, 2);
    ASSERT_TRUE(app);
    ASSERT_TRUE(editSettings(*app, R"({"performance":{"noKeepWarm":true,"gifPreSec":-1}})"));
    ASSERT_TRUE(app->SaveCamera(continuousCamera("front", kLink)));
  }

  void start() {
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(eventually([&] { return server_.port() != 0; }, 30s)) << ::testing::PrintToString(server_.log());
  }

  int64_t rows() {
    auto db = OpenDB(server_.dataDir());
    if (!db) return -1;
    auto n = (*db)->query<int64_t>("SELECT count(*) FROM recordings WHERE camera='front'");
    return n && !n->empty() ? n->front() : -1;
  }

  // The recorder: the server's ffmpeg that writes into the camera's working folder (the server runs other
  // ffmpeg readers beside it).
  pid_t recorderPid() {
    const std::set<pid_t> writers = writersOf(live());
    for (pid_t p : descendants(server_.pid()))
      if (writers.contains(p) && readFile(fmt::format("/proc/{}/comm", p)) == "ffmpeg\n") return p;
    return 0;
  }

  std::string live() const { return server_.mediaDir() + "/recordings/front/_live"; }

  int api_, rtsp_;
  Server server_;
};

// The record lists the children while they run; a child's descriptors hold nothing of the server's
// beyond its three standard streams, also for one started while the server serves a connection; and
// SIGKILL of the server ends every child at once.
TEST_F(Children, DieWithTheServerAndHoldNothingOfIt) {
  prepare();
  start();
  ASSERT_TRUE(eventually([&] { return rows() >= 1 && recorderPid() != 0; }, 60s)) << "no recording";

  // An idle connection the server holds while the recorder's next ffmpeg starts.
  int conn = dialLoopback(server_.port());
  ASSERT_GE(conn, 0);
  pid_t first = recorderPid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  pid_t second = 0;
  ASSERT_TRUE(eventually([&] { return (second = recorderPid()) != 0 && second != first; }, 30s));

  const std::vector<pid_t> kids = descendants(server_.pid());
  const std::set<FileID> serverFiles = openIDs(server_.pid());
  ASSERT_GE(kids.size(), 2u);  // the engine and the recorder
  const std::string record = server_.dataDir() + "/children.txt";
  for (pid_t kid : kids) {
    SCOPED_TRACE(readFile(fmt::format("/proc/{}/cmdline", kid)));
    for (const FileID& id : openIDs(kid, 3)) EXPECT_FALSE(serverFiles.contains(id)) << "a descriptor of the server";
    if (kid == second || readFile(fmt::format("/proc/{}/comm", kid)).starts_with("fake-go2rtc")) {
      std::string want = fmt::format("\nchild {} {} ", kid, processStartTime(kid).value_or(0));
      EXPECT_TRUE(eventually([&] { return readFile(record).find(want) != std::string::npos; })) << readFile(record);
    }
  }
  ::close(conn);

  server_.stop(SIGKILL);
  EXPECT_TRUE(eventually([&] { return std::all_of(kids.begin(), kids.end(), ended); }, 5s));
}

// A crash left the engine and a recorder's ffmpeg running and the record naming them: the next start
// ends both before its own engine starts, which then takes the engine's ports at once, and recording
// goes on into a working folder that only the new recorder writes.
TEST_F(Children, LeftoversOfACrashAreEndedAtStart) {
  prepare();
  fs::create_directories(live());
  const std::string config = server_.dataDir() + "/go2rtc.yaml";
  std::ofstream(config) << fmt::format(
      "api:\n    listen: 127.0.0.1:{}\nrtsp:\n    listen: 127.0.0.1:{}\nstreams:\n    front:\n        - {}\n", api_,
      rtsp_, kLink);
  auto engine = Child::start(ChildSpec{.program = WV_FAKE_GO2RTC, .args = {"-config", config}});
  ASSERT_TRUE(engine.has_value()) << engine.error().message();
  ASSERT_TRUE(eventually([&] { return httpGet(api_, "/api").has_value(); }, 30s)) << "the leftover engine";
  auto ffmpeg = Child::start(ChildSpec{
      .program = "/usr/bin/ffmpeg",
      .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-f", "lavfi", "-i",
               "testsrc2=size=160x90:rate=5", "-c:v", "libx264", "-preset", "ultrafast", "-g", "5", "-f", "segment",
               "-segment_time", "1", "-strftime", "1", "-segment_format", "mp4", "-segment_format_options",
               "movflags=+frag_keyframe+empty_moov+default_base_moof", live() + "/main-%Y%m%d-%H%M%S.mp4"}});
  ASSERT_TRUE(ffmpeg.has_value()) << ffmpeg.error().message();
  ASSERT_TRUE(eventually([&] { return writersOf(live()).contains(ffmpeg->pid()); }, 30s)) << "the leftover ffmpeg";

  // What the crashed server recorded (its own process is gone: here, a start time no process has).
  auto line = [](const Child& c, const std::string& program) {
    return fmt::format("child {} {} {}\n", c.pid(), *processStartTime(c.pid()), program);
  };
  std::ofstream(server_.dataDir() + "/children.txt")
      << fmt::format("wardvale children 1\nboot {}\nserver {} {}\n", bootID(), ::getpid(),
                     *processStartTime(::getpid()) + 1)
      << line(*engine, WV_FAKE_GO2RTC) << line(*ffmpeg, "/usr/bin/ffmpeg");
  const int64_t before = rows();

  start();
  EXPECT_EQ(engine->wait(withTimeout(Ctx(), 10s)).err().value_or(Error("")).message(), "signal: killed");
  EXPECT_EQ(ffmpeg->wait(withTimeout(Ctx(), 10s)).err().value_or(Error("")).message(), "signal: killed");
  // The server logs each end once it has seen it, which may come after the test's own wait returns.
  EXPECT_TRUE(eventually([&] {
    return server_.logHas(fmt::format("children: ended {} (pid {}) left running by an earlier run", WV_FAKE_GO2RTC,
                                      engine->pid()));
  }));
  EXPECT_TRUE(eventually([&] {
    return server_.logHas(
        fmt::format("children: ended /usr/bin/ffmpeg (pid {}) left running by an earlier run", ffmpeg->pid()));
  }));
  // The engine answered within its start: nothing held its ports.
  EXPECT_FALSE(server_.logHas("stream engine: ")) << ::testing::PrintToString(server_.log());
  EXPECT_FALSE(server_.logHas("go2rtc exited")) << ::testing::PrintToString(server_.log());

  ASSERT_TRUE(eventually([&] { return rows() >= before + 2; }, 60s)) << "recording did not resume";
  pid_t recorder = 0;
  EXPECT_TRUE(eventually([&] {
    recorder = recorderPid();
    return recorder != 0 && writersOf(live()) == std::set<pid_t>{recorder};
  }))
      << ::testing::PrintToString(writersOf(live()));
  std::string record = readFile(server_.dataDir() + "/children.txt");
  EXPECT_NE(record.find(fmt::format("\nserver {} ", server_.pid())), std::string::npos) << record;
  EXPECT_EQ(record.find(fmt::format("\nchild {} ", engine->pid())), std::string::npos) << record;
}

}  // namespace
}  // namespace wv::e2e
