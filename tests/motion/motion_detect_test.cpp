// Detection end to end on known pictures: clips made here with ffmpeg's lavfi sources, served in a
// loop over RTSP by the stand-in engine, read by the detectors' own ffmpeg command lines.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "core/camera.h"
#include "events/events.h"
#include "json_value.h"
#include "motion/motion.h"
#include "streams/streams.h"
#include "testkit.h"

namespace wv {
namespace {

using namespace std::chrono_literals;

// Each clip: 4 s at 15 frames a second, 320 × 180, a key frame every second, no B-frames.
struct ClipDef {
  const char* name;
  const char* source;  // lavfi graph
};
constexpr ClipDef kClips[] = {
    // A white square going right and back along the left half of a grey picture.
    {"square", "color=c=0x808080:s=320x180:r=15:d=4[bg];color=c=white:s=40x40:r=15:d=4[sq];"
               "[bg][sq]overlay=x='10+45*(2-abs(t-2))':y=70[out0]"},
    {"still", "color=c=0x808080:s=320x180:r=15:d=4"},
    {"noise", "color=c=0x808080:s=320x180:r=15:d=4,noise=alls=6:allf=t"},
    // Dark for 2 s, then the whole picture bright.
    {"flash", "color=c=0x404040:s=320x180:r=15:d=4,drawbox=x=0:y=0:w=320:h=180:color=0xc0c0c0:t=fill:enable='gte(t,2)'"},
};

class Stage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::string(makeTempDir("wv-motion"));
    std::string streams;
    for (const ClipDef& c : kClips) {
      const std::string file = *dir_ + "/" + c.name + ".h264";
      auto made = runChild(Ctx(), ChildSpec{.program = "ffmpeg",
                                            .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi",
                                                     "-i", c.source, "-c:v", "libx264", "-g", "15", "-bf", "0",
                                                     "-pix_fmt", "yuv420p", "-f", "h264", file}});
      ASSERT_TRUE(made && made->ok()) << c.name << ": " << (made ? made->errTail : made.error().message());
      streams += std::string("    ") + c.name + ": rtsp://fake.invalid/cam?audio=none&clip=" + file + "\n";
    }
    std::ofstream(*dir_ + "/go2rtc.yaml") << "api:\n    listen: 127.0.0.1:0\nrtsp:\n    listen: 127.0.0.1:0\nstreams:\n"
                                          << streams;
    auto child = Child::start(ChildSpec{.program = WV_FAKE_GO2RTC, .args = {"-config", *dir_ + "/go2rtc.yaml"}});
    ASSERT_TRUE(child) << child.error().message();
    engine_ = new Child(std::move(*child));
    waiter_ = new std::jthread([] { engine_->wait(Ctx()); });
    ASSERT_TRUE(eventually([] {
      Json j = Json::parse(readFile(*dir_ + "/fake-go2rtc.json"));
      if (!j.isObject()) return false;
      rtsp_ = static_cast<int>(j["rtsp"].integer());
      return true;
    }, 20s));
  }
  static void TearDownTestSuite() {
    if (engine_) engine_->stop();
    delete waiter_;
    delete engine_;
    std::error_code ec;
    std::filesystem::remove_all(*dir_, ec);
    delete dir_;
  }

  // A camera reading clip `name` (its stream name is the camera id).
  static Camera cam(const std::string& name, std::string mode = "fps", std::string source = "server") {
    Camera c;
    c.ID = name;
    c.Enabled = true;
    c.MainURL = "rtsp://fake.invalid/" + name;
    c.Detect.Source = std::move(source);
    c.Detect.Server = ServerMotion{.Mode = std::move(mode), .FPS = 5, .Width = 160, .Sensitivity = 60, .MinArea = 0.6, .GapSec = 10};
    c.Zones = {Zone{.Name = "left", .Kind = "zone", .Points = {{0, 0}, {0.5, 0}, {0.5, 1}, {0, 1}}},
               Zone{.Name = "right", .Kind = "zone", .Points = {{0.5, 0}, {1, 0}, {1, 1}, {0.5, 1}}}};
    return c;
  }

  struct Seen {
    EventIn in;
    uint64_t frames;  // the detector's compared frames when it reported
  };

  // A manager over these cameras whose reports are kept.
  struct Run {
    std::mutex mu;
    std::vector<Seen> seen;
    std::vector<Camera> cams;
    MotionManager* mgr = nullptr;  // stays valid while m is being destroyed
    std::unique_ptr<MotionManager> m;

    explicit Run(std::vector<Camera> cs) : cams(std::move(cs)) {
      MotionEnv e;
      e.cameras = [this] { return CameraList(std::make_shared<const std::vector<Camera>>(cams)); };
      e.camera = [this](std::string_view id) -> std::shared_ptr<const Camera> {
        for (const Camera& c : cams)
          if (c.ID == id) return std::make_shared<const Camera>(c);
        return nullptr;
      };
      e.inFallback = [](const std::string&) { return false; };
      e.trigger = [this](EventIn in) {
        uint64_t f = mgr->Frames(in.Camera);
        std::lock_guard lock(mu);
        seen.push_back(Seen{std::move(in), f});
      };
      e.hwDecodeArgs = [] { return std::vector<std::string>{}; };
      e.subStream = [](const Camera& c) { return StreamName(c, "sub"); };
      e.rtspPort = rtsp_;
      m = std::make_unique<MotionManager>(std::move(e));
      mgr = m.get();
    }
    ~Run() { m.reset(); }
    std::vector<Seen> reports() {
      std::lock_guard lock(mu);
      return seen;
    }
  };

  static inline std::string* dir_ = nullptr;
  static inline Child* engine_ = nullptr;
  static inline std::jthread* waiter_ = nullptr;
  static inline int rtsp_ = 0;
};

TEST_F(Stage, AMovingSquareReportsItsBoxAndZonesOnEveryQualifyingFrame) {
  for (const char* mode : {"fps", "keyframes"}) {
    SCOPED_TRACE(mode);
    Run run({cam("square", mode)});
    run.m->Sync(run.cams);
    ASSERT_TRUE(eventually([&] { return run.reports().size() >= 4; }, 30s)) << run.m->Level("square").status;
    run.m->StopAll();
    auto seen = run.reports();
    for (std::size_t i = 0; i < seen.size(); ++i) {
      const EventIn& in = seen[i].in;
      EXPECT_EQ(in.Kind, "motion");
      EXPECT_EQ(in.Label, "motion");
      EXPECT_EQ(in.Source, "server");
      EXPECT_EQ(in.Gap, 10s);
      EXPECT_GT(in.Score, 0.006);
      EXPECT_EQ(in.Zones, std::vector<std::string>{"left"});
      ASSERT_TRUE(in.Box);
      const auto& b = *in.Box;
      // The square spans x 10..140 and y 70..110 of 320 × 180: grid columns 0..7, rows 3..5.
      EXPECT_GE(b[0], 0.0);
      EXPECT_LE(b[0] + b[2], 0.5 + 1e-9);
      EXPECT_GE(b[1], 3.0 / 9 - 1e-9);
      EXPECT_LE(b[1] + b[3], 6.0 / 9 + 1e-9);
      // Every compared frame qualifies: from the first in key-frame mode, from the second at a rate.
      EXPECT_EQ(seen[i].frames, i + (std::string(mode) == "fps" ? 2 : 1)) << "report " << i;
    }
  }
}

TEST_F(Stage, StillNoiseAndABrightnessJumpReportNothing) {
  Run run({cam("still"), cam("noise"), cam("flash")});
  run.m->Sync(run.cams);
  // Five seconds of frames at 5 a second: the flash clip has jumped at least once.
  ASSERT_TRUE(eventually([&] {
    return run.m->Frames("still") >= 25 && run.m->Frames("noise") >= 25 && run.m->Frames("flash") >= 25;
  }, 40s));
  EXPECT_TRUE(run.reports().empty());
  EXPECT_EQ(run.m->Level("noise").status, "watching");
}

TEST_F(Stage, AViewOnlyDetectorMeasuresButNeverReports) {
  Run run({cam("square", "keyframes", "camera")});
  run.m->Watch("square");  // watched: 3 frames a second, low-delay input
  ASSERT_TRUE(eventually([&] { return run.m->Frames("square") >= 6; }, 30s));
  MotionLive l = run.m->Live(run.cams[0]);
  EXPECT_TRUE(l.on);
  EXPECT_TRUE(l.viewOnly);
  EXPECT_EQ(l.status, "watching");
  EXPECT_GE(l.age, 0);
  EXPECT_NE(l.cells, std::string(144, '0'));
  EXPECT_FALSE(run.m->Level("square").active);
  EXPECT_TRUE(run.reports().empty());
}

TEST_F(Stage, KeyFrameModeAnalysesOneFramePerKeyFrame) {
  Run run({cam("still", "keyframes")});
  // The stream makes a key frame a second (15 frames in all): however late the frames come (ffmpeg's
  // look at a new stream hands the key frames it held on at once; a busy machine holds others back),
  // no more come than key frames were made since the start, where frames repeated up to the stream's
  // rate would come 15 a second.
  const auto from = std::chrono::steady_clock::now();
  run.m->Sync(run.cams);
  ASSERT_TRUE(eventually([&] { return run.m->Frames("still") >= 10; }, 60s)) << run.m->Level("still").status;
  const uint64_t n = run.m->Frames("still");
  EXPECT_GE(std::chrono::steady_clock::now() - from, std::chrono::seconds(n - 2)) << n << " frames";
}

}  // namespace
}  // namespace wv
