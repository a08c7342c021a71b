// The capture with Debian's ffmpeg against the stand-in streaming engine's RTSP re-streams: one camera
// on ffmpeg's standard output, three on descriptors 3 to 5, and a camera whose stream is offline
// splitting the shared capture so the others keep listening. ffmpeg runs through a wrapper that
// records its arguments and its pid.
#include <dirent.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "base/process.h"
#include "base/tasks.h"
#include "core/camera.h"
#include "json_value.h"
#include "recognition/recogniser_rig.h"
#include "sounds/sounds.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

using namespace std::chrono_literals;

// The descriptors a process holds but its own network connections (ffmpeg opens one per input).
std::vector<int> fdsOf(pid_t pid) {
  // Stays empty when the process has already gone, so a comparison with the expected descriptors
  // fails instead of crashing.
  std::vector<int> fds;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fds;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(dir + "/" + e->d_name, ec).string();
    // A descriptor's link reads "socket:[inode]" for a socket and "pipe:[inode]" for a pipe, so
    // the pipes that carry the samples stay in the list.
    if (!target.starts_with("socket:")) fds.push_back(std::atoi(e->d_name));
  }
  ::closedir(d);
  // The directory's order is not guaranteed, and the tests compare whole lists.
  std::sort(fds.begin(), fds.end());
  return fds;
}

class Capture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Three cameras with AAC audio and one that can't be reached.
    std::ofstream(dir + "/go2rtc.yaml") << "api:\n    listen: 127.0.0.1:0\nrtsp:\n    listen: 127.0.0.1:0\nstreams:\n"
                                           "    a: rtsp://fake.invalid/cam?audio=aac&size=320x180&fps=5\n"
                                           "    b: rtsp://fake.invalid/cam?audio=pcma&size=320x180&fps=5\n"
                                           "    c: rtsp://fake.invalid/cam?audio=aac&size=320x180&fps=5\n"
                                           "    d: rtsp://fake.invalid/cam?audio=aac&offline=1\n";
    auto child = Child::start(ChildSpec{.program = WV_FAKE_GO2RTC, .args = {"-config", dir + "/go2rtc.yaml"}});
    ASSERT_TRUE(child) << child.error().message();
    engine.emplace(std::move(*child));
    engineWait = std::jthread([this] { engine->wait(Ctx()); });
    // The configuration asks for port 0, so the real port is known only from the file the engine
    // writes. A file that is missing or half written doesn't parse to an object and leaves rtsp at
    // 0 for another try.
    ASSERT_TRUE(eventually([&] {
      Json j = Json::parse(readFile(dir + "/fake-go2rtc.json"));
      rtsp = j.isObject() ? static_cast<int>(j["rtsp"].integer()) : 0;
      return rtsp > 0;
    }, 20s));

    wrapper = dir + "/ffmpeg";
    // exec keeps the shell's process id, so the number written beforehand is ffmpeg's own, and
    // fdsOf looks at ffmpeg rather than at a shell around it.
    writeArgsScript(wrapper, "echo $$ > \"$0.pid\"\nexec /usr/bin/ffmpeg \"$@\"\n");
    rig.rec.set({.sounds = {"yamnet"}});
    ASSERT_TRUE(rig.det.Refresh(Ctx()));
    SoundServices s;
    s.db = &app->db();
    s.cameras = [this] {
      // The listener may ask for the cameras from a background task while a test changes the list.
      std::lock_guard lock(mu);
      std::vector<Camera> list;
      for (const std::string& id : listening) {
        Camera c;
        c.ID = id;
        c.Name = id;
        c.Enabled = true;
        list.push_back(c);
      }
      return CameraList(std::make_shared<const std::vector<Camera>>(std::move(list)));
    };
    s.restream = [this](const Camera& c) { return "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/" + c.ID; };
    s.local = &rig.det;
    s.ffmpeg = [this](std::vector<std::string> args) { return ChildSpec{.program = wrapper, .args = std::move(args)}; };
    s.spawn = [this](std::function<void(const Ctx&)> fn) { return tasks.spawn(std::move(fn)); };
    // Short waits between retries, so the offline camera's repeated failures fit into the test's
    // time limits.
    s.backoffUnit = 100ms;
    // All four are switched on in the settings from the start, so which ones are captured depends
    // only on the list given to listen().
    ASSERT_TRUE(app->db().PutDoc("sounds", "settings",
                                 SoundCfg{.Listen = {{"a", true}, {"b", true}, {"c", true}, {"d", true}}}));
    listener = std::make_unique<SoundListener>(s);
  }
  void TearDown() override {
    // The order matters: the tasks use the listener, so they end before it is destroyed. The
    // engine is stopped next, which lets the waiting thread return, and assigning an empty jthread
    // joins it while the engine object still exists.
    tasks.stop();
    listener.reset();
    if (engine) engine->stop();
    engineWait = {};
    AppFixture::TearDown();
  }

  void listen(std::vector<std::string> ids) {
    {
      // Held only for the change. The camera callback takes the same mutex, which is not
      // recursive, so calling sync under it could deadlock.
      std::lock_guard lock(mu);
      listening = std::move(ids);
    }
    listener->sync(tasks.ctx());
  }
  int64_t total(const std::string& id) {
    auto c = listener->cam(id);
    // -1 sets a camera the listener doesn't know apart from a known one that has received nothing
    // yet, which gives 0.
    if (!c) return -1;
    std::lock_guard lock(c->mu);
    return c->total;
  }
  // Whether the camera's ring keeps filling: two seconds of samples more than now.
  bool filling(const std::string& id) {
    const int64_t from = total(id);
    // 32000 samples are two seconds at 16 kHz. An unknown camera fails at once instead of using up
    // the 30 seconds.
    return from >= 0 && eventually([&] { return total(id) >= from + 32000; }, 30s);
  }
  std::vector<std::string> args() {
    std::vector<std::string> a;
    std::ifstream in(wrapper + ".args");
    for (std::string line; std::getline(in, line);) a.push_back(line);
    return a;
  }
  pid_t ffmpegPid() { return static_cast<pid_t>(std::atoi(readFile(wrapper + ".pid").c_str())); }

  RecogniserRig rig;
  std::optional<Child> engine;
  std::jthread engineWait;
  int rtsp = 0;
  std::string wrapper;
  TaskGroup tasks;
  std::mutex mu;
  std::vector<std::string> listening;
  std::unique_ptr<SoundListener> listener;
};

TEST_F(Capture, OneThenThreeCameras) {
  listen({"a"});
  ASSERT_TRUE(filling("a"));
  const std::string addr = "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/";
  EXPECT_EQ(args(), (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "1",
                                              "-rtsp_transport", "tcp", "-timeout", "10000000", "-i",
                                              addr + "a?audio", "-map", "0:a:0", "-vn", "-ac", "1", "-ar", "16000",
                                              "-f", "s16le", "pipe:1"}));
  // A single camera goes through standard output, so nothing beyond the three standard descriptors
  // may be open.
  EXPECT_EQ(fdsOf(ffmpegPid()), (std::vector<int>{0, 1, 2}));
  const int64_t kept = total("a");

  listen({"a", "b", "c"});
  for (const char* id : {"a", "b", "c"}) EXPECT_TRUE(filling(id)) << id;
  EXPECT_GE(total("a"), kept);  // the ring and background were kept
  const auto a = args();
  // 6 common arguments, then 6 per input and 10 per output, 54 in all. Inputs start at 6 and
  // outputs at 24, so for the third camera the map is at 45 and the pipe at 53, the last one.
  ASSERT_EQ(a.size(), 6u + 3 * 6 + 3 * 10);
  for (int j = 0; j < 3; ++j) {
    EXPECT_EQ(a[6 + 6 * j + 5], addr + std::string(1, static_cast<char>('a' + j)) + "?audio");
    EXPECT_EQ(a[24 + 10 * j + 1], std::to_string(j) + ":a:0");
    EXPECT_EQ(a[24 + 10 * j + 9], "pipe:" + std::to_string(j + 3));
  }
  // One pipe per camera from 3 upwards, and no other descriptor of the parent inherited.
  EXPECT_EQ(fdsOf(ffmpegPid()), (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

TEST_F(Capture, AnOfflineCameraSplitsTheSharedCapture) {
  listen({"a", "d"});
  // The shared capture fails twice at once, then each camera runs alone: a listens, d keeps failing.
  ASSERT_TRUE(eventually([&] { return total("a") > 0; }, 60s));
  EXPECT_TRUE(filling("a"));
  auto d = listener->cam("d");
  ASSERT_TRUE(d);
  // The capture of d is still being retried in the background and may write these fields at the
  // same time.
  std::lock_guard lock(d->mu);
  EXPECT_FALSE(d->err.empty());
  EXPECT_EQ(d->total, 0);
}

}  // namespace
}  // namespace wv
