// The whole application with the stand-in streaming engine: what the engine got (its configuration
// file, the API requests Sync sends, its restarts), the restream read with ffmpeg, pictures, and an
// engine put in place after the start.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_e2e_fixture.h"

namespace wv {
namespace {

// ---- The engine's configuration and supervision ----

TEST_F(EngineE2E, ConfigFile) {
  std::string path = w->cfg.DataDir + "/go2rtc.yaml";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "it holds camera passwords";

  Json doc = Json::parseYAML(readFile(path));
  EXPECT_EQ(doc.keys(), (std::vector<std::string>{"api", "ffmpeg", "log", "rtsp", "srtp", "streams", "webrtc"}));
  EXPECT_EQ(doc["api"].size(), 1u) << "no origin: browsers reach the engine only through the proxy";
  EXPECT_EQ(doc["api"]["listen"], w->cfg.Go2RTCAPI);
  EXPECT_FALSE(doc["api"].contains("origin"));
  EXPECT_EQ(doc["rtsp"]["listen"], "127.0.0.1:" + std::to_string(w->cfg.RTSPPort));
  EXPECT_EQ(doc["rtsp"]["default_query"], "video&audio");
  EXPECT_EQ(doc["ffmpeg"]["bin"], "/usr/bin/ffmpeg");

  using L = std::vector<std::string>;
  std::map<std::string, L> streams;
  for (const auto& name : doc["streams"].keys()) streams[name] = doc["streams"][name].strings();
  EXPECT_EQ(streams, (std::map<std::string, L>{
                         {"back", {kBackMain, "ffmpeg:back#audio=opus"}},
                         {"dead", {kDeadMain, "ffmpeg:dead#audio=opus"}},
                         {"front", {kFrontMain, "ffmpeg:front#audio=opus"}},
                         {"front_h264", {"ffmpeg:front#video=h264#width=1920#audio=copy"}},
                         {"front_sub", {kFrontSub, "ffmpeg:front_sub#audio=opus"}},
                     }));

  // The engine was started on exactly this file and took every stream from it.
  auto api = request(std::stoi(w->cfg.Go2RTCAPI.substr(10)), "GET", "/api");
  ASSERT_EQ(api.status, 200);
  EXPECT_EQ(Json::parse(api.body)["config_path"], path);
  Json list = Json::parse(request(std::stoi(w->cfg.Go2RTCAPI.substr(10)), "GET", "/api/streams").body);
  for (const auto& [name, sources] : streams) EXPECT_TRUE(list.contains(name)) << name;
}

TEST_F(EngineE2E, EngineIsStartedAgainWithAGrowingWait) {
  {
    std::lock_guard lock(w->waitMu);
    w->waits.clear();
  }
  for (int round = 0; round < 3; ++round) {
    pid_t before = w->app->streams->pid();
    ASSERT_NE(before, 0);
    ASSERT_EQ(request(w->control(), "POST", "/exit?code=" + std::to_string(3 + round)).status, 200);
    ASSERT_TRUE(eventually([&] {
      pid_t now = w->app->streams->pid();
      return now != 0 && now != before && w->app->streams->ping();
    }, 15s)) << "round " << round;
  }
  {
    std::lock_guard lock(w->waitMu);
    EXPECT_EQ(w->waits, (std::vector<Duration>{1s, 2s, 4s}));
  }
  EXPECT_EQ(w->app->streams->lastErr(), "stream engine stopped: exit status 5");
  for (int code : {3, 4, 5}) {
    std::string want = "go2rtc exited: exit status " + std::to_string(code);
    EXPECT_TRUE(w->logs.any([&](const std::string& l) { return l == want; })) << want;
  }
}

TEST_F(EngineE2E, SyncSendsOnlyTheDifferences) {
  auto wait = [&](const std::function<bool(const StreamMap&)>& want) {
    return eventually([&] {
      StreamMap d = w->app->streams->desired();
      return want(d) && w->app->streams->applied() == d;
    }, 15s);
  };
  w->clearRequests();
  // A new camera: its one stream is added, nothing else is touched.
  ASSERT_TRUE(w->app->SaveCamera(camera("side", "rtsp://fake.invalid/side?audio=none")));
  ASSERT_TRUE(wait([](const StreamMap& d) { return d.contains("side"); }));
  EXPECT_EQ(w->changes(),
            (std::vector<std::string>{"PUT /api/streams?name=side&src=rtsp%3A%2F%2Ffake.invalid%2Fside%3Faudio%3Dnone"
                                      "&src=ffmpeg%3Aside%23audio%3Dopus"}));

  // A changed sub link replaces that one stream; then the camera goes and takes its names along.
  w->clearRequests();
  ASSERT_TRUE(w->app->SaveCamera(camera("side", "rtsp://fake.invalid/side?audio=none", "rtsp://fake.invalid/s2")));
  ASSERT_TRUE(wait([](const StreamMap& d) { return d.contains("side_sub"); }));
  EXPECT_EQ(w->changes(),
            (std::vector<std::string>{"PUT /api/streams?name=side_sub&src=rtsp%3A%2F%2Ffake.invalid%2Fs2"
                                      "&src=ffmpeg%3Aside_sub%23audio%3Dopus"}));
  w->clearRequests();
  ASSERT_TRUE(w->app->SaveCamera(camera("side", "rtsp://fake.invalid/side?audio=aac", "rtsp://fake.invalid/s2")));
  ASSERT_TRUE(wait([](const StreamMap& d) { return d.at("side")[0].ends_with("aac"); }));
  EXPECT_EQ(w->changes(),
            (std::vector<std::string>{"DELETE /api/streams?src=side",
                                      "PUT /api/streams?name=side&src=rtsp%3A%2F%2Ffake.invalid%2Fside%3Faudio%3Daac"
                                      "&src=ffmpeg%3Aside%23audio%3Dopus"}));
  w->clearRequests();
  ASSERT_TRUE(w->app->DeleteCamera("side"));
  ASSERT_TRUE(wait([](const StreamMap& d) { return !d.contains("side"); }));
  EXPECT_EQ(w->changes(),
            (std::vector<std::string>{"DELETE /api/streams?src=side", "DELETE /api/streams?src=side_sub"}));

  Json list = Json::parse(request(std::stoi(w->cfg.Go2RTCAPI.substr(10)), "GET", "/api/streams").body);
  EXPECT_FALSE(list.contains("side"));
  EXPECT_FALSE(list.contains("side_sub"));
  EXPECT_TRUE(list.contains("front"));
}

// ---- Reading the restream and pictures ----

TEST_F(EngineE2E, FFmpegReadsTheRestream) {
  ChildSpec spec;
  spec.program = "/usr/bin/ffmpeg";
  spec.args = {"-hide_banner", "-rtsp_transport", "tcp", "-i", restreamURL(w->cfg.RTSPPort, "front"),
               "-t", "1", "-f", "null", "-"};
  spec.errLimit = 1 << 16;
  auto ran = runChild(withTimeout(Ctx(), 30s), spec);
  ASSERT_TRUE(ran) << ran.error().message();
  EXPECT_TRUE(ran->ok()) << ran->errTail;
  EXPECT_NE(ran->errTail.find("Video: h264"), std::string::npos) << ran->errTail;
  EXPECT_NE(ran->errTail.find("Audio: aac"), std::string::npos) << ran->errTail;
}

TEST_F(EngineE2E, FrameGivesAJPEGOrTheEnginesReason) {
  auto got = w->app->streams->Frame(Ctx(), "front");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_GT(got->size(), 4u);
  EXPECT_EQ(got->substr(0, 3), std::string("\xFF\xD8\xFF", 3));
  EXPECT_EQ(got->substr(got->size() - 2), std::string("\xFF\xD9", 2));

  auto dead = w->app->streams->Frame(Ctx(), "dead");
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().message().starts_with("snapshot failed: ")) << dead.error().message();
  EXPECT_NE(dead.error().message().find("connection refused"), std::string::npos) << dead.error().message();

  auto unknown = w->app->streams->Frame(Ctx(), "nobody");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "snapshot failed: stream not found");
}

// An engine missing at the start is a problem for the owner; put in place later, it is found at the
// next settings save and runs.
TEST(EngineLate, FoundAtTheNextSettingsSave) {
  setOutboundMode(OutboundMode::loopback);
  const std::string dir = makeTempDir("wv-late");
  Config cfg = fakeEngineConfig(dir);
  cfg.Go2RTC = dir + "/bin/go2rtc";  // nothing there yet
  auto made = App::New(cfg);
  ASSERT_TRUE(made) << made.error().message();
  std::unique_ptr<App> app = std::move(*made);
  Ctx ctx = withCancel(Ctx());
  std::thread run([&] { (void)app->Run(ctx); });

  auto engineProblem = [&]() -> std::optional<Problem> {
    for (Problem& p : Problems(*app))
      if (p.Key == "system||go2rtc") return std::move(p);
    return std::nullopt;
  };
  ASSERT_TRUE(eventually([&] { return engineProblem().has_value(); }, 15s));
  EXPECT_EQ(engineProblem()->Status, "open");
  EXPECT_NE(engineProblem()->Detail.find("WV_GO2RTC"), std::string::npos) << engineProblem()->Detail;
  EXPECT_FALSE(app->streams->ping());

  std::filesystem::create_directories(dir + "/bin");
  std::filesystem::create_symlink(WV_FAKE_GO2RTC, cfg.Go2RTC);
  EXPECT_TRUE(editSettings(*app, "{}"));  // a save that changes nothing
  EXPECT_TRUE(eventually([&] { return app->streams->ping(); }, 15s)) << "the engine was not started";

  ctx.cancel();
  run.join();
  app.reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wv
