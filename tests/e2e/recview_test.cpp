// Playback copies end to end: the real server records H.265 and large H.264 footage from the stand-in
// engine, with the stand-in graphics chip (tests/fakes/fake_hwenc) as its ffmpeg and "hwaccel" set to
// "vaapi". GET /api/recordings/{id}/view.mp4 answers with a fitted H.264 copy at the camera's measured
// rate, with the segment itself when none is needed or the chip fails, queues the next segment's copy,
// and after a SIGKILL in the middle of a copy serves no half copy and makes it anew.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "base/process.h"
#include "base/text.h"
#include "core/camera.h"
#include "e2e/server.h"
#include "media/recview.h"
#include "ffprobe.h"
#include "settings_edit.h"
#include "store/db.h"
#include "streams/segments.h"
#include "testkit.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace wv::e2e {
namespace {

const std::string kWrapper = std::string(WV_SOURCE_DIR) + "/tests/fakes/fake_hwenc/ffmpeg";

struct Seg {
  int64_t id = 0, start = 0;
  std::string path;
};

class RecViewE2E : public ::testing::Test {
 protected:
  RecViewE2E() : server_(env()) {}
  ~RecViewE2E() override {
    if (server_.pid() != 0) server_.kill(SIGTERM);
    if (HasFailure())
      for (const auto& line : server_.log()) std::fprintf(stderr, "server: %s\n", line.c_str());
  }

  Env env() {
    Env e = engineEnv();
    for (auto& [k, v] : e)
      if (k == "WV_FFMPEG") v = kWrapper;
    e.emplace_back("WV_FAKE_HWENC_LOG", tmp_ / "hwenc.log");
    e.emplace_back("WV_FAKE_HWENC_MODE", tmp_ / "hwenc.mode");
    return e;
  }

  static Camera camera(const std::string& id, const std::string& query, const std::string& codec, int w, int h) {
    Camera c = continuousCamera(id, "rtsp://fake.invalid/" + id + "?fps=10&gop=10&audio=none&" + query);
    c.Detect.Source = "off";
    c.Features.Codec = codec;
    c.Features.Width = w;
    c.Features.Height = h;
    return c;
  }

  void prepare() {
    auto app = openDataFolder(server_, 4);
    ASSERT_TRUE(app);
    // Copies only when watched: the test decides when each is made.
    ASSERT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":"vaapi"},"storage":{"viewDays":0}})"));
    ASSERT_TRUE(app->SaveCamera(camera("hevc", "codec=h265&size=640x360", "hevc", 640, 360)));
    ASSERT_TRUE(app->SaveCamera(camera("tall", "codec=h264&size=720x1200", "h264", 720, 1200)));
    ASSERT_TRUE(app->SaveCamera(camera("plain", "codec=h264&size=320x180", "h264", 320, 180)));
    token_ = ownerToken(*app);
    ASSERT_FALSE(token_.empty());
  }

  void start() {
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(eventually([&] { return server_.port() != 0; }, 30s)) << "the server did not start";
  }

  void chip(const std::string& mode) { std::ofstream(tmp_ / "hwenc.mode") << mode << "\n"; }

  // The wrapper's runs that used the chip (those writing `out` when given).
  std::vector<std::string> chipRuns(const std::string& out = "") {
    std::vector<std::string> runs;
    std::ifstream in(tmp_ / "hwenc.log");
    for (std::string line; std::getline(in, line);)
      if (line.find("h264_vaapi") != std::string::npos && line.find(out) != std::string::npos) runs.push_back(line);
    return runs;
  }

  // The camera's finished segments, oldest first.
  std::vector<Seg> segments(const std::string& cam) {
    auto db = OpenDB(server_.dataDir());
    if (!db) return {};
    auto rows = (*db)->query<int64_t, int64_t, std::string>(
        "SELECT id,start,path FROM recordings WHERE camera=? AND stream='main' ORDER BY start", cam);
    std::vector<Seg> out;
    if (rows)
      for (auto& [id, start, path] : *rows) out.push_back({id, start, path});
    return out;
  }
  std::vector<Seg> waitSegments(const std::string& cam, std::size_t n) {
    std::vector<Seg> s;
    EXPECT_TRUE(eventually([&] { return (s = segments(cam)).size() >= n; }, 90s)) << cam;
    return s;
  }

  std::optional<HttpAnswer> view(const Seg& s, const std::string& q = "") {
    auto raw = httpRaw(server_.port(), "GET /api/recordings/" + std::to_string(s.id) + "/view.mp4" + q +
                                           " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token_ +
                                           "\r\nConnection: close\r\n\r\n");
    if (!raw) return std::nullopt;
    return parseAnswer(*raw);
  }

  // The path of a copy as the server names it.
  std::string copyPath(const std::string& cam, const Seg& s, const std::string& q = "fast") {
    return server_.mediaDir() + "/views/" + cam + "/" + dayFolder(localTime(s.start)) + "/" + std::to_string(s.id) +
           "-" + q + ".mp4";
  }

  std::string saved(const HttpAnswer& a, const std::string& name) {
    const std::string p = tmp_ / name;
    std::ofstream(p, std::ios::binary) << a.body;
    return p;
  }

  TempDir tmp_;
  Server server_;
  std::string token_;
};

TEST_F(RecViewE2E, AnswersWithCopiesOrTheSegmentAndQueuesTheNextCopy) {
  prepare();
  start();
  // The first segment may be cut short by the clock; the camera's rate is measured on the second.
  auto hevc = waitSegments("hevc", 4);
  auto tall = waitSegments("tall", 1);
  auto plain = waitSegments("plain", 1);
  ASSERT_FALSE(HasFailure());

  // Small H.264 needs no copy: the segment itself, kept a day.
  auto a = view(plain[0]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->header("Cache-Control"), "private, max-age=86400");
  EXPECT_TRUE(a->body == readFile(plain[0].path));
  EXPECT_TRUE(chipRuns().empty());

  // H.265: an H.264 copy made on the chip, at the camera's rate as measured on this first segment asked
  // for (about 10 frames a second; a loaded machine paces the stand-in engine's frames only roughly).
  a = view(hevc[1]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->header("Content-Type"), "video/mp4");
  EXPECT_EQ(a->header("Cache-Control"), "private, max-age=86400");
  std::string got = saved(*a, "hevc.mp4");
  EXPECT_EQ(probeVideo(got, "stream=codec_name,width,height"), "h264,640,360");
  EXPECT_TRUE(a->body == readFile(copyPath("hevc", hevc[1])));
  // Written as a temporary of the media store ("views/.partial/<pid>-<random>-<id>-fast.mp4").
  const auto made = chipRuns(fmt::format("-{}-fast.mp4", hevc[1].id));
  ASSERT_EQ(made.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made[0], m, std::regex(R"(setpts=N/\(([0-9.]+)\*TB\),scale_vaapi=w=min\(2560\\,iw\))")))
      << made[0];
  const double rate = std::stod(m[1]);
  ChildSpec count{.program = "/usr/bin/ffprobe",
                  .args = {"-v", "error", "-select_streams", "v:0", "-count_packets", "-show_entries",
                           "stream=nb_read_packets:format=duration", "-of", "default=nw=1", hevc[1].path},
                  .captureOutput = true};
  auto counted = runChild(Ctx(), count);
  ASSERT_TRUE(counted && counted->ok());
  EXPECT_NEAR(rate, frameRateFromProbe(counted->out), 0.0001) << counted->out;
  // About 10 a second; a loaded machine bunches the stand-in engine's frames into shorter segments.
  EXPECT_GT(rate, 2);
  EXPECT_LT(rate, 40);
  // The copy plays at that rate.
  int num = 0, den = 1;
  EXPECT_EQ(std::sscanf(probeVideo(got, "stream=avg_frame_rate").c_str(), "%d/%d", &num, &den), 2);
  EXPECT_NEAR(double(num) / std::max(den, 1), rate, 0.2);
  // The next segment's copy follows without being asked for.
  EXPECT_TRUE(eventually([&] { return fs::exists(copyPath("hevc", hevc[2])); }, 60s));

  // 1200 lines of H.264 do not fit the fast box: scaled to 1080, keeping the shape; the hd box takes it
  // as it is.
  a = view(tall[0]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(probeVideo(saved(*a, "tall.mp4"), "stream=codec_name,width,height"), "h264,648,1080");
  a = view(tall[0], "?q=hd");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->body == readFile(tall[0].path));

  // The chip fails: the segment, asked for again in 5 minutes, and no second try within 10 minutes.
  chip("fail");
  for (int i = 0; i < 2; ++i) {
    a = view(hevc[3], "?q=hd");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->header("Cache-Control"), "private, max-age=300");
    EXPECT_TRUE(a->body == readFile(hevc[3].path));
  }
  EXPECT_EQ(chipRuns(fmt::format("-{}-hd.mp4", hevc[3].id)).size(), 1u);
  EXPECT_TRUE(server_.logHas(fmt::format("recording {} view: exit status 1", hevc[3].id)));

  a = view(Seg{999999, 0, ""});
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 404);
}

TEST_F(RecViewE2E, AKilledCopyIsNeverServedAndIsMadeAnew) {
  prepare();
  start();
  auto hevc = waitSegments("hevc", 1);
  ASSERT_FALSE(HasFailure());
  const std::string final = copyPath("hevc", hevc[0]);

  // The chip is slow: the copy is half written when the power goes.
  const std::string staging = server_.mediaDir() + "/views/.partial";
  auto staged = [&] {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(staging, ec)) out.push_back(e.path().string());
    return out;
  };
  chip("slow 120");
  std::jthread viewer([&] { view(hevc[0]); });
  ASSERT_TRUE(eventually([&] {
    auto files = staged();
    return files.size() == 1 && files[0].ends_with(fs::path(final).filename().string()) &&
           readFile(files[0]) == "half a copy";
  }, 60s));
  server_.kill(SIGKILL);
  viewer.join();
  EXPECT_FALSE(fs::exists(final));

  // The next start sweeps the half copy away before it serves anything.
  chip("ok");
  start();
  EXPECT_TRUE(staged().empty());
  auto a = view(hevc[0]);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(a->header("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(probeVideo(saved(*a, "again.mp4"), "stream=codec_name"), "h264");
  EXPECT_TRUE(a->body == readFile(final));
  for (const auto& f : staged()) EXPECT_FALSE(f.ends_with("-" + fs::path(final).filename().string())) << f;
}

}  // namespace
}  // namespace wv::e2e
