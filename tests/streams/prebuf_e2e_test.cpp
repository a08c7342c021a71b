// The pre-event buffer and the keep-warm pulls in the whole application, with the stand-in streaming
// engine and Debian's ffmpeg: a camera's buffer fills from the engine's restream, a clip of an asked
// window is joined from it and plays, and when the buffer is switched off a keep-warm pull reads the
// sub stream in its place.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/outbound.h"
#include "base/process.h"
#include "core/camera.h"
#include "loopback.h"
#include "settings_edit.h"
#include "streams/prebuf.h"
#include "streams/streams.h"
#include "streams/warm.h"
#include "engine_world.h"
#include "json_value.h"
#include "testkit.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace wv {
namespace {

// The body of a plain GET to 127.0.0.1:port, or "".
std::string get(int port, const std::string& target) {
  int fd = dialLoopback(port);
  if (fd < 0) return {};
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return {};
  }
  std::string raw;
  char b[4096];
  for (ssize_t n; (n = ::recv(fd, b, sizeof b, 0)) > 0;) raw.append(b, static_cast<std::size_t>(n));
  ::close(fd);
  auto end = raw.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : raw.substr(end + 4);
}

// Processes whose command line holds every one of the given arguments.
int processesWith(const std::vector<std::string>& want) {
  int found = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string cmd = readFile((e.path() / "cmdline").string());
    std::vector<std::string> args;
    for (std::size_t pos = 0; pos < cmd.size();) {
      auto z = cmd.find('\0', pos);
      if (z == std::string::npos) z = cmd.size();
      args.push_back(cmd.substr(pos, z - pos));
      pos = z + 1;
    }
    bool all = !args.empty();
    for (const auto& w : want) all = all && std::find(args.begin(), args.end(), w) != args.end();
    if (all) ++found;
  }
  return found;
}

const std::string kMain = "rtsp://fake.invalid/front?size=320x180&fps=10&gop=10&audio=none";
const std::string kSub = "rtsp://fake.invalid/front_sub?codec=h264&size=160x90&fps=10&gop=10&audio=none";

class PreBufE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    setOutboundMode(OutboundMode::loopback);
    dir = makeTempDir("wv-prebuf-e2e");
    ASSERT_FALSE(dir.empty());
    root = dir + "/buf";
    ::setenv("WV_PREBUF_DIR", root.c_str(), 1);
    cfg = fakeEngineConfig(dir);
    auto made = App::New(cfg);
    ASSERT_TRUE(made) << made.error().message();
    app = std::move(*made);
    app->prebuf = std::make_unique<PreBuffer>(*app);
    app->prebuf->root = root;
    app->warm = std::make_unique<WarmManager>(*app);

    ASSERT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":"none"}})"));
    cam.ID = "front";
    cam.Name = "Front";
    cam.Enabled = true;
    cam.MainURL = kMain;
    cam.SubURL = kSub;
    cam.Record.Mode = "off";       // nothing but the buffer or the pull reads the sub stream
    cam.Detect.Source = "camera";
    ASSERT_TRUE(app->SaveCamera(cam));
    cam = *app->Camera("front");

    run = std::thread([this] { (void)app->Run(ctx); });
    ASSERT_TRUE(eventually([&] { return app->streams->ping(); }, 20s)) << "the engine did not answer";
  }
  void TearDown() override {
    ctx.cancel();
    if (run.joinable()) run.join();
    app.reset();
    ::unsetenv("WV_PREBUF_DIR");
    fs::remove_all(dir);
  }
  // The stand-in engine's control port, from the file it writes beside its configuration.
  int control() {
    int port = 0;
    eventually([&] {
      port = static_cast<int>(Json::parse(readFile(cfg.DataDir + "/fake-go2rtc.json"))["control"].integer());
      return port != 0;
    }, 20s);
    return port;
  }
  int consumers(const std::string& name) {
    Json j = Json::parse(get(control(), "/stats?name=" + name));
    return j.isObject() ? static_cast<int>(j["consumers"].integer()) : -1;
  }
  std::vector<bufSeg> segs() {
    auto b = app->prebuf->buffer("front");
    return b ? b->snapshot() : std::vector<bufSeg>{};
  }
  void setPreSec(int v) {
    // Moving between on and off reconciles the cameras.
    ASSERT_TRUE(editSettings(*app, Json::object({{"performance", Json::object({{"gifPreSec", v}})}}).dump()));
  }

  std::string dir, root;
  Config cfg;
  Camera cam;
  std::unique_ptr<App> app;
  Ctx ctx = withCancel(Ctx());
  std::thread run;
};

TEST_F(PreBufE2E, BufferFillsAndMakesAPlayableClip) {
  // Five seconds of one-second segments, each a file in the run's own folder. (The first one reaches
  // back to where ffmpeg started reading, and its times were worked out before the origin settled.)
  ASSERT_TRUE(eventually([&] { return segs().size() >= 5; }, 40s)) << "the buffer did not fill";
  std::vector<bufSeg> got = segs();
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_TRUE(fs::exists(got[i].Path)) << got[i].Path;
    EXPECT_EQ(fs::path(got[i].Path).parent_path().parent_path(), fs::path(root));
    EXPECT_GT(got[i].End, got[i].Start);
    if (i > 0) {
      EXPECT_NEAR(static_cast<double>(got[i].End - got[i].Start), 1000.0, 300.0);
    }
    if (i > 1) {
      EXPECT_NEAR(static_cast<double>(got[i].Start - got[i - 1].End), 0.0, 150.0);
    }
  }
  EXPECT_NEAR(static_cast<double>(got.back().End), static_cast<double>(nowMs()), 2500.0)
      << "the segment times follow the wall clock";
  struct stat st{};
  ASSERT_EQ(::stat(root.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A moment 1.5 s ago, three seconds before it and one after.
  int64_t at = nowMs() - 1500;
  auto clip = app->prebuf->prerollClip(withTimeout(Ctx(), 20s), cam, at, 3, 1, "e2e-clip");
  ASSERT_TRUE(clip) << clip.error().message();
  EXPECT_EQ(clip->path, root + "/_clips/e2e-clip." + std::to_string(::getpid()) + ".ts");
  EXPECT_NEAR(clip->length, 4.0, 0.2);
  EXPECT_GE(clip->offset, 0.0);
  EXPECT_LT(clip->offset, 1.5);
  EXPECT_NEAR(static_cast<double>(clip->start), static_cast<double>(at - 3000), 1000.0);

  ChildSpec probe;
  probe.program = "/usr/bin/ffprobe";
  probe.args = {"-v", "error", "-show_entries", "format=duration:stream=codec_type", "-of", "json", clip->path};
  probe.captureOutput = true;
  auto r = runChild(withTimeout(Ctx(), 30s), probe);
  ASSERT_TRUE(r && r->ok()) << (r ? r->errTail : r.error().message());
  Json j = Json::parse(r->out);
  ASSERT_TRUE(j.isObject()) << r->out;
  std::vector<std::string> kinds;
  for (const Json& s : j["streams"].items()) kinds.push_back(s["codec_type"].str());
  EXPECT_EQ(kinds, std::vector<std::string>{"video"});
  ASSERT_TRUE(j["format"]["duration"].isString()) << r->out;
  double duration = std::stod(j["format"]["duration"].str());
  // The clip holds whole segments: the window, what comes before it in its first segment (the offset)
  // and the rest of its last one.
  EXPECT_GE(duration, clip->offset + clip->length - 0.5) << r->out;
  EXPECT_LE(duration, clip->offset + clip->length + 1.5) << r->out;

  // The moment long past what the buffer holds.
  auto old = app->prebuf->prerollClip(Ctx(), cam, nowMs() - 120'000, 3, 1, "old");
  ASSERT_FALSE(old);
  EXPECT_EQ(old.error().message(), "no pre-event buffer");
}

TEST_F(PreBufE2E, KeepWarmPullWhenTheBufferIsOff) {
  const std::string subURL = restreamURL(cfg.RTSPPort, "front_sub", "video");
  ASSERT_TRUE(eventually([&] { return !segs().empty(); }, 40s)) << "the buffer did not start";
  EXPECT_TRUE(app->warm->running().empty()) << "the buffer reads the sub stream already";

  setPreSec(-1);
  ASSERT_TRUE(eventually([&] { return !app->prebuf->buffer("front"); }, 20s));
  EXPECT_TRUE(eventually([&] { return !fs::exists(root) || fs::is_empty(root); }, 20s)) << "the run's folder is gone";
  ASSERT_TRUE(eventually([&] { return app->warm->running() == std::set<std::string>{"front_sub"}; }, 20s));
  EXPECT_TRUE(eventually([&] { return processesWith({"-i", subURL, "null"}) == 1; }, 20s))
      << "the pull's ffmpeg runs";
  EXPECT_TRUE(eventually([&] { return consumers("front_sub") >= 1; }, 20s)) << "the engine sees the pull read";

  // The buffer on again: the pull makes way.
  setPreSec(0);
  ASSERT_TRUE(eventually([&] { return app->warm->running().empty(); }, 20s));
  EXPECT_TRUE(eventually([&] { return processesWith({"-i", subURL, "null"}) == 0; }, 20s));
  EXPECT_TRUE(eventually([&] { return !segs().empty(); }, 40s));
}

}  // namespace
}  // namespace wv
