// The pre-event buffer: the pure parts (segment lines, the window choice, who is buffered, folder
// names), the root folder's checks, and the runs against a shell script standing in for ffmpeg, with
// the wall clock and the waits injected so nothing waits for real seconds.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "base/log.h"
#include "core/camera.h"
#include "fake_time.h"
#include "json_value.h"
#include "settings_edit.h"
#include "streams/prebuf.h"
#include "testkit.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace wv {
namespace {

void putFile(const std::string& path, const std::string& body, fs::perms mode = fs::perms(0644)) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
  fs::permissions(path, mode);
}

unsigned modeOf(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

Camera bufCamera(std::string id, std::string sub = "rtsp://fake.invalid/sub") {
  Camera c;
  c.ID = id;
  c.Name = std::move(id);
  c.Enabled = true;
  c.MainURL = "rtsp://fake.invalid/main";
  c.SubURL = std::move(sub);
  return c;
}

// ---- Segment lines ----

TEST(PreBufParse, SegLines) {
  struct Case {
    std::string line;
    std::optional<SegLine> want;
  };
  const Case cases[] = {
      {"seg_004.ts,4.000000,5.000000", SegLine{"seg_004.ts", 4, 5}},
      {"  seg_004.ts,4.0,5.0\r\n", SegLine{"seg_004.ts", 4, 5}},
      {"a,b.ts,1.0,2.0", SegLine{"a,b.ts", 1, 2}},
      {"\"seg_007.ts\",7.0,8.0", SegLine{"seg_007.ts", 7, 8}},
      {"\"a,b.ts\",1.5,1.5", SegLine{"a,b.ts", 1.5, 1.5}},  // an end equal to the start is taken
      {"seg_001.ts,2.0,1.0", std::nullopt},                  // ends before it starts
      {"seg_001.ts,1.0", std::nullopt},                      // two fields
      {"seg_001.ts,x,2.0", std::nullopt},
      {"seg_001.ts,1.0,2.0s", std::nullopt},
      {"seg_001.ts,nan,nan", std::nullopt},
      {"seg_001.ts,0,inf", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parseSegLine(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (!got) continue;
    EXPECT_EQ(got->name, c.want->name) << c.line;
    EXPECT_EQ(got->start, c.want->start) << c.line;
    EXPECT_EQ(got->end, c.want->end) << c.line;
  }
}

// ---- The window choice ----

std::vector<bufSeg> segs(std::initializer_list<std::pair<int64_t, int64_t>> spans) {
  std::vector<bufSeg> out;
  int n = 0;
  for (auto [s, e] : spans) out.push_back({"s" + std::to_string(n++), s, e});
  return out;
}

std::vector<std::string> paths(const std::vector<bufSeg>& v) {
  std::vector<std::string> out;
  for (const auto& s : v) out.push_back(s.Path);
  return out;
}

TEST(PreBufWindow, PickWindow) {
  // One-second segments from 10 s to 20 s, without holes.
  const auto even = segs({{10000, 11000}, {11000, 12000}, {12000, 13000}, {13000, 14000}, {14000, 15000},
                          {15000, 16000}, {16000, 17000}, {17000, 18000}, {18000, 19000}, {19000, 20000}});
  // The same with a 500 ms hole between 15 s and 15.5 s.
  const auto holed = segs({{12000, 13000}, {13000, 14000}, {14000, 15000}, {15500, 16500}, {16500, 17500},
                           {17500, 18500}});
  struct Case {
    std::string name;
    std::vector<bufSeg> in;
    int64_t from, to, at;
    bool ok;
    std::vector<std::string> want;  // paths
    int64_t start = 0, end = 0;
  };
  const Case cases[] = {
      {"covered", even, 12500, 16500, 14500, true, {"s2", "s3", "s4", "s5", "s6"}, 12500, 16500},
      {"edges on boundaries", even, 12000, 15000, 13000, true, {"s2", "s3", "s4"}, 12000, 15000},
      {"reaches before the oldest", even, 8000, 13000, 11000, true, {"s0", "s1", "s2"}, 10000, 13000},
      {"reaches past the newest", even, 17000, 23000, 18000, true, {"s7", "s8", "s9"}, 17000, 20000},
      {"moment after the hole: starts after it", holed, 13000, 17000, 16000, true, {"s3", "s4"}, 15500, 17000},
      {"moment before the hole, end after it", holed, 12000, 16000, 14500, false, {}},
      {"less than a second after the moment", even, 15000, 20500, 19200, false, {}},
      {"exactly a second after the moment", even, 15000, 20500, 19000, true, {"s5", "s6", "s7", "s8", "s9"}, 15000, 20000},
      {"moment before the oldest", even, 5000, 12000, 9000, false, {}},
      {"window after the newest", even, 21000, 25000, 22000, false, {}},
      {"from not below to", even, 15000, 15000, 15000, false, {}},
      {"nothing", {}, 0, 1000, 0, false, {}},
      {"unsorted input", segs({{12000, 13000}, {10000, 11000}, {11000, 12000}}), 11000, 12500, 11000, true,
       {"s2", "s0"}, 11000, 12500},
      {"an empty segment stops the walk back",
       segs({{10000, 11000}, {11000, 11000}, {11000, 12000}, {12000, 13000}}), 10000, 13000, 11500, true,
       {"s2", "s3"}, 11000, 13000},
  };
  for (const auto& c : cases) {
    auto got = pickWindow(c.in, c.from, c.to, c.at);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (!got) continue;
    EXPECT_EQ(paths(got->segs), c.want) << c.name;
    EXPECT_EQ(got->start, c.start) << c.name;
    EXPECT_EQ(got->end, c.end) << c.name;
  }
}

// ---- Who is buffered, and where ----

TEST(PreBufWanted, SettingAndCamera) {
  struct Case {
    int gifPreSec;
    bool enabled;
    std::string sub;
    bool want;
  };
  const Case cases[] = {
      {0, true, "rtsp://x/sub", true},  // 0 is the default of 3 seconds
      {5, true, "rtsp://x/sub", true},  {-1, true, "rtsp://x/sub", false}, {0, true, "", false},
      {0, false, "rtsp://x/sub", false},
  };
  for (const auto& c : cases) {
    auto s = settingsWith(Json::object({{"performance", Json::object({{"gifPreSec", c.gifPreSec}})}}).dump());
    ASSERT_TRUE(s);
    Camera cam = bufCamera("cam", c.sub);
    cam.Enabled = c.enabled;
    EXPECT_EQ(prebufWanted(*s, cam), c.want) << c.gifPreSec << " " << c.enabled << " " << c.sub;
  }
  EXPECT_EQ(effectiveGifPreSec(*settingsWith("{}")), 3);
  EXPECT_EQ(effectiveGifPreSec(*settingsWith(R"({"performance":{"gifPreSec":7}})")), 7);
}

TEST(PreBufFolders, DirNameAndSig) {
  EXPECT_EQ(prebufDirName("front"), "front");
  EXPECT_EQ(prebufDirName("../etc"), "__etc");
  EXPECT_EQ(prebufDirName("a/b\\c"), "a_b_c");
  EXPECT_EQ(prebufDirName("..."), "_.");
  EXPECT_EQ(prebufSig(8654, bufCamera("front", "rtsp://cam/sub")), "rtsp://127.0.0.1:8654/front_subrtsp://cam/sub");
}

TEST(PreBufFolders, RootFromEnvironment) {
  std::string old = std::getenv("WV_PREBUF_DIR") ? std::getenv("WV_PREBUF_DIR") : "";
  ::setenv("WV_PREBUF_DIR", "/somewhere/buf", 1);
  EXPECT_EQ(prebufRoot(), "/somewhere/buf");
  ::setenv("WV_PREBUF_DIR", "", 1);
  std::string root = prebufRoot();
  if (::access("/dev/shm", W_OK | X_OK) == 0) EXPECT_EQ(root, "/dev/shm/wv-prebuf");
  else EXPECT_TRUE(root.ends_with("/wv-prebuf")) << root;
  if (old.empty()) ::unsetenv("WV_PREBUF_DIR");
  else ::setenv("WV_PREBUF_DIR", old.c_str(), 1);
}

class PreBufRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir("wv-prebuf-test");
    ASSERT_FALSE(dir.empty());
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir;
};

TEST_F(PreBufRoot, MadeAndChecked) {
  // Missing: made with its parents, 0700.
  std::string root = dir + "/a/b/buf";
  ASSERT_TRUE(prepareRoot(root));
  EXPECT_EQ(modeOf(root), 0700u);

  // Ours but open to others: closed.
  std::string open = dir + "/open";
  fs::create_directory(open);
  fs::permissions(open, fs::perms(0775));
  ASSERT_TRUE(prepareRoot(open));
  EXPECT_EQ(modeOf(open), 0700u);

  struct Case {
    std::string name;
    std::function<std::string()> make;  // gives the root
    std::string error;                  // the error's text holds this
  };
  const Case refused[] = {
      {"symbolic link to a folder",
       [&] {
         fs::create_directory_symlink(root, dir + "/link");
         return dir + "/link";
       },
       "is a symbolic link: refused"},
      {"dangling symbolic link",
       [&] {
         fs::create_directory_symlink(dir + "/nowhere", dir + "/dangling");
         return dir + "/dangling";
       },
       "is a symbolic link: refused"},
      {"a file",
       [&] {
         putFile(dir + "/file", "x");
         return dir + "/file";
       },
       "is not a folder: refused"},
      {"a shared folder",
       [&] {
         fs::create_directory(dir + "/shared");
         fs::permissions(dir + "/shared", fs::perms(01777));
         return dir + "/shared";
       },
       "shared with other users (mode 1777): refused"},
  };
  for (const auto& c : refused) {
    std::string path = c.make();
    auto st = prepareRoot(path);
    ASSERT_FALSE(st) << c.name;
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << c.name << ": " << st.error().message();
  }
  EXPECT_EQ(modeOf(dir + "/shared"), 01777u) << "a refused folder is left as it was";
  EXPECT_FALSE(fs::exists(dir + "/nowhere")) << "nothing is made behind a link";
}

// ---- Runs, with a script in place of ffmpeg ----

class PreBuf : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ffmpeg = dir + "/ffmpeg";
    writeScript("exec sleep 1000\n");
    cfg.FFmpeg = ffmpeg;
    cfg.RTSPPort = 18654;
    open();
    root = dir + "/buf";
    make();
  }
  void TearDown() override {
    pb.reset();  // its runs end before the App they read goes
    setLogSink({});
    AppFixture::TearDown();
  }
  void make() {
    pb.reset();
    pb = std::make_unique<PreBuffer>(*app);
    pb->root = root;
    pb->time = &clock;
  }
  // The script records its arguments beside itself ("<script>.args", one a line).
  void writeScript(const std::string& body) { writeArgsScript(ffmpeg, body); }
  std::vector<std::string> scriptArgs() {
    std::vector<std::string> out;
    std::istringstream in(readFile(ffmpeg + ".args"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  void save(const Camera& c) { ASSERT_TRUE(app->SaveCamera(c)); }
  std::vector<bufSeg> segsOf(const std::string& id) {
    auto b = pb->buffer(id);
    return b ? b->snapshot() : std::vector<bufSeg>{};
  }
  // The run folders in the root, by name.
  std::vector<std::string> runFolders() {
    std::vector<std::string> out;
    if (fs::exists(root))
      for (const auto& e : fs::directory_iterator(root))
        if (e.path().filename() != "_clips") out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string ffmpeg, root;
  FakeTime clock{1'000'000'000};
  std::unique_ptr<PreBuffer> pb;
};

TEST_F(PreBuf, ArgumentsFolderAndSegmentList) {
  // Thirty segment lines, one a second; every second one is read 300 ms late. The clock is read once
  // before ffmpeg starts (k = 0), then once per line.
  std::string lines;
  for (int i = 0; i < 30; ++i) lines += fmt::format("seg_{:03}.ts,{}.000000,{}.000000\n", i, i, i + 1);
  putFile(dir + "/lines", lines);
  writeScript("cat \"" + dir + "/lines\"\nexec sleep 1000\n");
  const int64_t base = clock.wallMs();
  std::atomic<int64_t> calls{0};
  ScriptedTime scripted([&, base] {
    int64_t k = calls++;
    return base + 1000 * k + (k > 0 && k % 2 == 0 ? 300 : 0);
  });
  pb->time = &scripted;
  save(bufCamera("cam"));
  pb->Sync(*app->Cameras());

  std::vector<bufSeg> got;
  ASSERT_TRUE(eventually([&] {
    got = segsOf("cam");
    return !got.empty() && got.back().Path.ends_with("/seg_029.ts");
  }));
  std::vector<std::string> folders = runFolders();
  ASSERT_EQ(folders.size(), 1u);
  std::string folder = root + "/" + folders[0];
  EXPECT_TRUE(folders[0].starts_with("cam." + std::to_string(::getpid()) + ".")) << folders[0];
  EXPECT_EQ(modeOf(root), 0700u);
  EXPECT_EQ(modeOf(folder), 0700u);

  EXPECT_EQ(scriptArgs(),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-rtsp_transport", "tcp",
                                      "-timeout", "10000000", "-i", "rtsp://127.0.0.1:18654/cam_sub?video", "-map",
                                      "0:v:0", "-c", "copy", "-an", "-f", "segment", "-segment_time", "1",
                                      "-segment_wrap", "30", "-segment_format", "mpegts", "-segment_list", "pipe:1",
                                      "-segment_list_type", "csv", folder + "/seg_%03d.ts"}));

  // The late lines do not shift the times (the origin is the smallest estimate), and the oldest three
  // segments have left the list.
  ASSERT_EQ(got.size(), 27u);
  for (int i = 3; i < 30; ++i)
    EXPECT_EQ(got[i - 3], (bufSeg{fmt::format("{}/seg_{:03}.ts", folder, i), base + i * 1000, base + (i + 1) * 1000}));
}

// Each line is read at the wall time the test gives it; the steady clock stands still.
class LineTimes final : public TimeSource {
 public:
  explicit LineTimes(std::vector<int64_t> at) : at_(std::move(at)) {}
  int64_t wallMs() const override {
    std::size_t k = next_++;
    return at_[std::min(k, at_.size() - 1)];
  }
  TimePoint steady() const override { return TimePoint(std::chrono::milliseconds(at_.front())); }

 private:
  std::vector<int64_t> at_;
  mutable std::atomic<std::size_t> next_{0};
};

TEST_F(PreBuf, SegmentsFollowTheBestOriginAndAbut) {
  // The stream's time 0 is wall time B. ffmpeg writes its first two lines together, late (as it does
  // after looking at a stream it joined), the third on time, the fourth a little late; then the
  // stream's time jumps ahead by almost a hundred seconds.
  const int64_t B = 1'000'000'000;
  writeScript(
      "echo seg_000.ts,0.000000,1.000000\necho seg_001.ts,1.000000,2.000000\n"
      "echo seg_002.ts,2.000000,3.000000\necho seg_003.ts,3.000000,4.000000\n"
      "echo seg_004.ts,100.000000,101.000000\nexec sleep 1000\n");
  LineTimes lines({B + 2600, B + 2600, B + 3000, B + 4100, B + 5000});
  pb->time = &lines;
  save(bufCamera("cam"));
  pb->Sync(*app->Cameras());
  std::vector<bufSeg> got;
  ASSERT_TRUE(eventually([&] {
    got = segsOf("cam");
    return got.size() == 5;
  }));
  // The segments read before the best estimate came are stamped again with it; the one after the jump
  // has estimates of its own, and those before it keep theirs.
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(got[i].Path.ends_with(fmt::format("/seg_{:03}.ts", i))) << got[i].Path;
    EXPECT_EQ(got[i].Start, B + i * 1000) << i;
    EXPECT_EQ(got[i].End, B + (i + 1) * 1000) << i;
  }
}

TEST_F(PreBuf, SyncStartsRestartsAndStops) {
  save(bufCamera("front"));
  save(bufCamera("back"));
  Camera off = bufCamera("nosub", "");
  save(off);
  pb->Sync(*app->Cameras());
  auto front = pb->buffer("front"), back = pb->buffer("back");
  ASSERT_TRUE(front && back);
  EXPECT_FALSE(pb->buffer("nosub")) << "a camera without a sub link is never buffered";

  ASSERT_TRUE(eventually([&] { return runFolders().size() == 2; }));
  const std::vector<std::string> before = runFolders();  // back.<pid>.<n>, front.<pid>.<n>

  // A new sub link restarts that camera alone; a new name restarts nothing.
  Camera f = bufCamera("front", "rtsp://fake.invalid/other");
  Camera b = bufCamera("back");
  b.Name = "Back yard";
  save(f);
  save(b);
  pb->Sync(*app->Cameras());
  EXPECT_NE(pb->buffer("front"), front);
  EXPECT_EQ(pb->buffer("back"), back);

  // The new run has a folder of its own: the old run, ending, removed only its own folder.
  std::vector<std::string> now;
  ASSERT_TRUE(eventually([&] {
    now = runFolders();
    return now.size() == 2 && now[1] != before[1];
  })) << ::testing::PrintToString(runFolders());
  EXPECT_EQ(now[0], before[0]);
  EXPECT_TRUE(now[1].starts_with("front.")) << now[1];
  EXPECT_TRUE(fs::is_directory(root + "/" + now[1])) << "the new run's folder outlives the old run";

  // Buffers off: every run stops.
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"gifPreSec":-1}})"));
  pb->Sync(*app->Cameras());
  EXPECT_FALSE(pb->buffer("front"));
  EXPECT_FALSE(pb->buffer("back"));
  EXPECT_TRUE(eventually([&] { return runFolders().empty(); }));
}

TEST_F(PreBuf, ARemovedCameraEndsItsRun) {
  writeScript("exit 1\n");
  std::atomic<int> waits{0};
  std::mutex mu;
  std::condition_variable_any cv;
  bool release = false;
  pb->sleep = [&](const Ctx& c, Duration) {
    ++waits;
    std::unique_lock lock(mu);
    return c.waitUntil(cv, lock, [&] { return release; });
  };
  save(bufCamera("cam"));
  pb->Sync(*app->Cameras());
  ASSERT_TRUE(eventually([&] { return waits > 0; }));
  ASSERT_EQ(runFolders().size(), 1u) << "the folder stays while the run waits";
  ASSERT_TRUE(app->DeleteCamera("cam"));
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  // The run ends at its next attempt and takes its folder with it, though Sync was not called.
  EXPECT_TRUE(eventually([&] { return runFolders().empty(); }));
  EXPECT_EQ(waits, 1);
}

TEST_F(PreBuf, RestartWaitsGrowAndFallBack) {
  writeScript("echo boom >&2\nexit 1\n");
  std::vector<std::string> logs;
  std::mutex mu;
  setLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    if (l.starts_with("pre-event buffer")) logs.emplace_back(l);
  });
  // Each reading of the clock moves it on by `step`; the eighth life lasts three minutes.
  std::atomic<int64_t> step{1}, ms{0};
  ScriptedTime scripted([&] { return ms += step.load(); });
  pb->time = &scripted;
  std::vector<Duration> waits;
  std::condition_variable_any cv;
  pb->sleep = [&](const Ctx& c, Duration d) {
    std::unique_lock lock(mu);
    waits.push_back(d);
    step = waits.size() == 7 ? 180'000 : 1;
    cv.notify_all();
    if (waits.size() < 9) return true;
    c.waitUntil(cv, lock, [] { return false; });  // until the run is stopped
    return false;
  };
  save(bufCamera("cam"));
  pb->Sync(*app->Cameras());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(Ctx().waitUntil(cv, lock, after(10s), [&] { return waits.size() >= 9; }));
    EXPECT_EQ(waits, (std::vector<Duration>{2s, 4s, 8s, 16s, 32s, 60s, 60s, 2s, 4s}));
    ASSERT_GE(logs.size(), 7u);
    EXPECT_TRUE(logs[0].starts_with("pre-event buffer cam: ")) << logs[0];
    EXPECT_NE(logs[0].find("boom"), std::string::npos) << logs[0];
    EXPECT_TRUE(logs[0].ends_with(" (again in 2s)")) << logs[0];
    EXPECT_TRUE(logs[5].ends_with(" (again in 1m0s)")) << logs[5];
  }
  pb->StopAll();
  setLogSink({});
}

TEST_F(PreBuf, StopAllWaitsForRunsButNotForever) {
  save(bufCamera("cam"));
  save(bufCamera("stuck"));
  pb->Sync(*app->Cameras());
  ASSERT_TRUE(eventually([&] { return fs::exists(ffmpeg + ".args") && runFolders().size() == 2; }));
  pb->StopAll();
  // StopAll returns once the runs have ended, and a run ends only after its folder is gone.
  EXPECT_TRUE(runFolders().empty());
  EXPECT_FALSE(pb->buffer("cam"));

  // A run that does not end: its wait ignores the cancellation until the test lets it go.
  writeScript("exit 1\n");
  std::mutex mu;
  std::condition_variable_any cv;
  bool waiting = false, release = false;
  pb->sleep = [&](const Ctx&, Duration) {
    std::unique_lock lock(mu);
    waiting = true;
    cv.notify_all();
    Ctx().waitUntil(cv, lock, [&] { return release; });
    return false;
  };
  pb->stopWait = 100ms;
  pb->Sync(*app->Cameras());
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(Ctx().waitUntil(cv, lock, after(10s), [&] { return waiting; }));
  }
  pb->StopAll();  // returns though the run still waits
  EXPECT_FALSE(runFolders().empty()) << "the stuck run is still there";
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  EXPECT_TRUE(eventually([&] { return runFolders().empty(); }));
}

TEST_F(PreBuf, StaleFoldersOfDeadProcessesAreCleared) {
  fs::create_directories(root);
  fs::permissions(root, fs::perms(0700));
  // A process that has surely ended: one we started and waited for.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  std::string stale = root + "/cam." + std::to_string(dead) + ".3";
  std::string alive = root + "/cam." + std::to_string(::getppid()) + ".1";
  std::string other = root + "/notes";
  for (const auto& p : {stale, alive, other}) fs::create_directories(p);
  // Joined clips, and a clip's temporary, of the dead process, and a clip of a live one.
  const std::string deadClip = root + "/_clips/ev1." + std::to_string(dead) + ".ts";
  const std::string deadPart = root + "/_clips/.partial/" + std::to_string(dead) + "-ab12-ev2." + std::to_string(dead) + ".ts";
  const std::string liveClip = root + "/_clips/ev1." + std::to_string(::getppid()) + ".ts";
  fs::create_directories(root + "/_clips/.partial");
  for (const auto& p : {deadClip, deadPart, liveClip}) putFile(p, "clip");
  save(bufCamera("cam"));
  pb->Sync(*app->Cameras());
  ASSERT_TRUE(eventually([&] { return !fs::exists(stale) && !fs::exists(deadClip) && !fs::exists(deadPart); }));
  EXPECT_TRUE(fs::exists(alive)) << "a live process's folder is left";
  EXPECT_TRUE(fs::exists(other)) << "what is not a run folder is left";
  EXPECT_TRUE(fs::exists(liveClip)) << "a live process's clip is left";
}

// ---- The window over a running buffer, and clips ----

class PreBufClip : public PreBuf {
 protected:
  void SetUp() override {
    PreBuf::SetUp();
    save(bufCamera("cam"));
    pb->Sync(*app->Cameras());
    ASSERT_TRUE(eventually([&] { return fs::exists(ffmpeg + ".args"); }));  // the script sleeps
    buf = pb->buffer("cam");
    ASSERT_TRUE(buf);
  }
  // One-second segments ending at `newest`, n of them, with files holding their names.
  void fill(int64_t newest, int n) {
    std::vector<bufSeg> v;
    fs::create_directories(dir + "/segs");
    for (int i = n; i-- > 0;) {
      std::string p = dir + "/segs/s" + std::to_string(n - 1 - i) + ".ts";
      putFile(p, "<" + std::to_string(n - 1 - i) + ">");
      v.push_back({p, newest - (i + 1) * 1000, newest - i * 1000});
    }
    buf->set(v);
  }
  std::shared_ptr<prebufCam> buf;
};

TEST_F(PreBufClip, StaleBufferFailsAtOnce) {
  std::atomic<int> polls{0};
  pb->sleep = [&](const Ctx&, Duration) {
    ++polls;
    return true;
  };
  const int64_t at = clock.wallMs();
  fill(at - 6000, 10);
  auto clip = pb->prerollClip(Ctx(), bufCamera("cam"), at, 3, 2, "ev1");
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error().message(), "no pre-event buffer");
  EXPECT_EQ(polls, 0);

  buf->set({});
  EXPECT_FALSE(pb->window(Ctx(), "cam", at - 3000, at + 2000, at)) << "an empty list";
  EXPECT_FALSE(pb->window(Ctx(), "other", at - 3000, at + 2000, at)) << "no run";
  EXPECT_EQ(pb->prerollClip(Ctx(), bufCamera("other"), at, 3, 2, "ev1").error().message(), "no pre-event buffer");
}

TEST_F(PreBufClip, WaitsForTheFutureThenTakesWhatThereIs) {
  const int64_t at = clock.wallMs();
  fill(at + 500, 10);
  // Each poll waits 150 ms; the buffer grows a segment every seventh poll.
  std::vector<Duration> polls;
  pb->sleep = [&](const Ctx&, Duration d) {
    polls.push_back(d);
    clock.advance(150);
    if (polls.size() % 7 == 0) fill(buf->snapshot().back().End + 1000, 10);
    return true;
  };
  auto w = pb->window(Ctx(), "cam", at - 3000, at + 2000, at);
  ASSERT_TRUE(w);
  EXPECT_EQ(polls.size(), 14u) << "until a segment ends at or after `to`";
  EXPECT_EQ(polls.front(), 150ms);
  EXPECT_EQ(w->start, at - 3000);
  EXPECT_EQ(w->end, at + 2000);

  // The buffer stops growing: the wait ends 4 s after `to`, with the part there is.
  polls.clear();
  const int64_t at2 = clock.wallMs();
  fill(at2 + 1200, 10);
  pb->sleep = [&](const Ctx&, Duration d) {
    polls.push_back(d);
    clock.advance(150);
    return true;
  };
  w = pb->window(Ctx(), "cam", at2 - 3000, at2 + 5000, at2);
  ASSERT_TRUE(w);
  EXPECT_GE(clock.wallMs(), at2 + 9000);
  EXPECT_LT(clock.wallMs(), at2 + 9000 + 150);
  EXPECT_EQ(w->end, at2 + 1200);
}

TEST_F(PreBufClip, JoinsTheSegments) {
  const int64_t at = clock.wallMs() - 2500;
  fill(clock.wallMs(), 10);  // segments s0 .. s9, the newest ending now
  auto clip = pb->prerollClip(Ctx(), bufCamera("cam"), at, 3, 2, "ev42");
  ASSERT_TRUE(clip) << clip.error().message();
  // Servers sharing the root number their events alike: the clip's name carries the process.
  const std::string mine = "ev42." + std::to_string(::getpid()) + ".ts";
  EXPECT_EQ(clip->path, root + "/_clips/" + mine);
  EXPECT_EQ(readFile(clip->path), "<4><5><6><7><8><9>");  // [at-3000, at+2000) lies in s4 .. s9
  EXPECT_EQ(clip->start, at - 3000);
  EXPECT_DOUBLE_EQ(clip->offset, 0.5);
  EXPECT_DOUBLE_EQ(clip->length, 5.0);
  EXPECT_EQ(modeOf(clip->path), 0600u);
  EXPECT_EQ(modeOf(root + "/_clips"), 0700u);

  // A segment file that is gone: the error as it is, and no clip or half-written file left.
  fs::remove(dir + "/segs/s5.ts");
  auto failed = pb->prerollClip(Ctx(), bufCamera("cam"), at, 3, 2, "ev43");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "open " + dir + "/segs/s5.ts: no such file or directory");
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(root + "/_clips"))
    if (e.is_regular_file()) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{mine});

  for (std::string bad : {"", ".", "..", "../ev", "a/b"})
    EXPECT_EQ(pb->prerollClip(Ctx(), bufCamera("cam"), at, 3, 2, bad).error().message(), "bad clip name") << bad;
}

TEST(PreBufDefault, DoesNothing) {
  PreBuffer pb;
  pb.Sync({bufCamera("cam")});
  EXPECT_FALSE(pb.buffer("cam"));
  EXPECT_EQ(pb.prerollClip(Ctx(), bufCamera("cam"), 0, 3, 2, "x").error().message(), "no pre-event buffer");
  pb.StopAll();
}

}  // namespace
}  // namespace wv
