// The visit watcher: frames from buffered segments made by ffmpeg (a blue marker is a car and a red one a
// person to the stand-in recogniser), the stays, moments, pictures, alerts, live messages and figures a
// parked car leaves, the frame errors, adoption after a restart, the spots, which cameras are watched,
// and the argument list of the frame job.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "core/hub.h"
#include "core/settings.h"
#include "core/users.h"
#include "fakes/fake_recogniser/recogniser.h"
#include "fakes/threaded_server.h"
#include "media/picture.h"
#include "recognition/localdet.h"
#include "watch_rig.h"

namespace wv::visittest {
namespace {

namespace fs = std::filesystem;

constexpr normBox kEntry{0.05, 0.62, 0.12, 0.2};
constexpr normBox kBay{0.40, 0.62, 0.12, 0.2};
constexpr normBox kBeside{0.54, 0.58, 0.05, 0.24};
// A privacy area inside the car picture's box, clear of the car and the person.
constexpr normBox kPrivate{0.27, 0.40, 0.06, 0.10};

std::string drawbox(const normBox& b, const char* colour) {
  return fmt::format("drawbox=x={}:y={}:w={}:h={}:color={}@1:t=fill", static_cast<int>(b.X * 640),
                     static_cast<int>(b.Y * 360), static_cast<int>(b.W * 640), static_cast<int>(b.H * 360), colour);
}

// A short 640 × 360 grey segment with the marker boxes drawn in.
void makeSegment(const std::string& path, const std::vector<std::string>& boxes) {
  std::string vf = "format=yuv420p";
  for (const auto& b : boxes) vf += "," + b;
  ChildSpec spec{.program = "ffmpeg",
                 .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                          "color=c=0x808080:s=640x360:r=5:d=0.6", "-vf", vf, "-c:v", "libx264", "-g", "5", "-bf", "0",
                          "-pix_fmt", "yuv420p", "-f", "mpegts", "-y", path}};
  auto run = runChild(withTimeout(Ctx(), std::chrono::seconds(120)), spec);
  ASSERT_TRUE(run && run->ok()) << (run ? run->errTail : run.error().message());
}

class Watch : public WatchRig {
 protected:
  static void SetUpTestSuite() {
    segDir = makeTempDir("wv-visit-segs-");
    makeSegment(segDir + "/empty.ts", {});
    makeSegment(segDir + "/entry.ts", {drawbox(kEntry, "0x0000FF")});
    makeSegment(segDir + "/bay.ts", {drawbox(kBay, "0x0000FF")});
    makeSegment(segDir + "/person.ts", {drawbox(kBay, "0x0000FF"), drawbox(kBeside, "0xFF0000")});
  }
  static void TearDownTestSuite() { fs::remove_all(segDir); }

  void SetUp() override {
    WatchRig::SetUp();
    Settings s = *app->Settings();
    s.Local.URL = server.url() + "/";
    ASSERT_TRUE(app->SaveSettings(std::move(s)));
    ASSERT_TRUE(app->local->Refresh(Ctx()));
    cam.ID = "drive";
    cam.Name = "Drive";
    cam.Enabled = true;
    cam.MainURL = "rtsp://127.0.0.1:1/main";
    cam.SubURL = "rtsp://127.0.0.1:1/sub";
    cam.Features.Width = 1280;
    cam.Features.Height = 720;
    cam.Features.SubWidth = 640;
    cam.Visits = VisitsCfg{.On = true};
    Zone z;
    z.ID = "p1";
    z.Kind = "privacy";
    z.Points = {{kPrivate.X, kPrivate.Y},
                {kPrivate.X + kPrivate.W, kPrivate.Y},
                {kPrivate.X + kPrivate.W, kPrivate.Y + kPrivate.H},
                {kPrivate.X, kPrivate.Y + kPrivate.H}};
    cam.Zones = {z};
    ASSERT_TRUE(app->SaveCamera(cam));
    useSegments();
  }
  // The watcher reads the buffer this test sets.
  void useSegments(const std::function<void(VisitServices&)>& more = {}) {
    makeWatcher([this, more](VisitServices& s) {
      s.bufferSegments = [this](std::string_view) -> std::optional<std::vector<visitSeg>> {
        std::lock_guard lock(segMu);
        if (noBuffer) return std::nullopt;
        return segs;
      };
      s.closeupWait = std::chrono::milliseconds(1);
      if (more) more(s);
    });
  }
  // The newest segment is the file, starting a second before now.
  void newest(const std::string& file) {
    std::lock_guard lock(segMu);
    segs = {{segDir + "/" + file, time.wallMs() - 1000, time.wallMs()}};
  }
  // One tick 3 s after the last on a new segment of the file; the run's figures after it.
  visitStats tick(visitRun& r, const std::string& file) {
    time.advance(3000);
    newest(file);
    watcher->visitTick(Ctx(), *app->Camera("drive"), r);
    std::lock_guard lock(r.mu);
    return r.stats;
  }
  std::shared_ptr<visitRun> run() {
    auto r = std::make_shared<visitRun>();
    watcher->prepareRun(*r, *app->Camera("drive"));
    return r;
  }

  static inline std::string segDir;
  fake::Recogniser rec;
  ThreadedServer server{[this](Request& q, Response& s) { rec.handle(q, s); }, 64u << 20, 4};
  Camera cam;
  std::mutex segMu;
  std::vector<visitSeg> segs;
  bool noBuffer = false;
};

// The mean of the channels of the pixel at fractions (fx, fy) of the JPEG.
int shade(const std::string& jpeg, double fx, double fy) {
  auto d = decodeJPEG(jpeg);
  if (!d) return -1;
  const int x = static_cast<int>(fx * d->width), y = static_cast<int>(fy * d->height);
  const std::size_t i = (static_cast<std::size_t>(y) * d->width + x) * 3;
  return (d->pix[i] + d->pix[i + 1] + d->pix[i + 2]) / 3;
}

std::vector<std::string> frames(hubSub& sub) {
  std::vector<std::string> out;
  while (auto f = sub.queue.tryPop())
    if (!f->ping && f->bytes) out.push_back(*f->bytes);
  return out;
}

TEST(VisitGeometry, FrameWidthAndCarPictureBox) {
  struct Case {
    int w, h, sub, want;
  } widths[] = {{3840, 1080, 1280, 1280}, {2560, 1440, 641, 640}, {0, 0, 0, 832},
                {3840, 1080, 0, 1536},    {1920, 1080, 2000, 832}, {1920, 0, 0, 832}};
  for (const Case& c : widths) {
    Camera cam;
    cam.Features.Width = c.w;
    cam.Features.Height = c.h;
    cam.Features.SubWidth = c.sub;
    EXPECT_EQ(visitFrameWidth(cam), c.want) << c.w << "x" << c.h << " sub " << c.sub;
  }
  struct Box {
    normBox car, want;
  } boxes[] = {
      // 2.6 times the car on its centre, then an eighth more on every side.
      {{0.4, 0.4, 0.1, 0.1}, {0.2875, 0.2875, 0.325, 0.325}},
      // Cut to the picture at the corner.
      {{0.0, 0.0, 0.2, 0.2}, {0.0, 0.0, 0.425, 0.425}},
      // A speck still gives a hundredth of the picture, from its widened corner.
      {{0.5, 0.5, 0.001, 0.001}, {0.498875, 0.498875, 0.01, 0.01}},
  };
  for (const Box& b : boxes) {
    const normBox got = carPictureBox(b.car);
    EXPECT_NEAR(got.X, b.want.X, 1e-4) << b.car.X;
    EXPECT_NEAR(got.Y, b.want.Y, 1e-4) << b.car.X;
    EXPECT_NEAR(got.W, b.want.W, 1e-4) << b.car.X;
    EXPECT_NEAR(got.H, b.want.H, 1e-4) << b.car.X;
  }
}

TEST_F(Watch, ParkedCarStory) {
  User everyone{.ID = "u1", .Role = "user"};
  User elsewhere{.ID = "u2", .Role = "user", .Cameras = {"gate"}};
  auto seeing = app->hub->SubscribeDev(everyone, "");
  auto blind = app->hub->SubscribeDev(elsewhere, "");
  auto r = run();

  // 39 s of the empty place, then the car drives in and stands.
  for (int i = 0; i < 13; ++i) ASSERT_EQ(tick(*r, "empty.ts").Frames, i + 1);
  tick(*r, "entry.ts");
  const int64_t stoppedAt = time.wallMs() + 3000 - 1000;  // the first bay frame: its segment started 1 s before
  int64_t stay = 0;
  for (int i = 0; i < 10 && stay == 0; ++i) {
    tick(*r, "bay.ts");
    std::lock_guard lock(r->mu);
    if (!r->ids.empty()) stay = r->ids.begin()->second;
  }
  ASSERT_GT(stay, 0) << "the car never arrived";
  const int64_t arrivedTick = time.wallMs();

  auto v = GetVisit(*watcher->services(), stay, false);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Camera, "drive");
  EXPECT_EQ(v->Place, "on the street");
  EXPECT_EQ(v->Sub, "Car");
  EXPECT_EQ(v->Color, "blue");
  EXPECT_EQ(v->StoppedAt, stoppedAt);
  EXPECT_EQ(v->State, "active");
  ASSERT_TRUE(v->Box);
  EXPECT_NEAR((*v->Box)[0], kBay.X, 0.03);
  EXPECT_TRUE(v->Data.contains("track"));
  EXPECT_TRUE(v->Data.contains("look"));
  ASSERT_TRUE(v->Picture);
  // The car picture: the privacy area inside it is black, the ground grey, the car blue.
  const std::string carPic = readFile(cfg.MediaDir + "/" + v->PicturePath);
  EXPECT_LT(shade(carPic, 0.09, 0.09), 20);
  EXPECT_GT(shade(carPic, 0.9, 0.5), 100);
  EXPECT_TRUE(v->PicturePath.ends_with(fmt::format("/{}-car.jpg", stay))) << v->PicturePath;
  EXPECT_EQ(log.take(), std::vector<std::string>{fmt::format("people {} 0 vehicle parked 640x360", stay)});
  EXPECT_EQ(app->db().queryOne<std::string>("SELECT msg FROM activity ORDER BY id DESC LIMIT 1")->value_or(""),
            "Drive: blue car parked on the street");
  {
    std::lock_guard lock(r->mu);
    ASSERT_EQ(r->pending.size(), 1u);
    EXPECT_EQ(r->pending.at(stay), arrivedTick + 45'000);
  }

  // Someone gets out before the 45 s are over: the moment, its picture, the count, and the arrival
  // alert at the end of this tick with the count already stored.
  tick(*r, "person.ts");
  auto calls = log.take();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back(), fmt::format("arrival {} out=1", stay));
  auto full = GetVisit(*watcher->services(), stay, true);
  ASSERT_TRUE(full);
  ASSERT_GE(full->Moments.size(), 1u);
  const VisitMoment& out = full->Moments.back();
  EXPECT_EQ(out.Kind, "got_out");
  EXPECT_TRUE(out.Picture);
  EXPECT_EQ(calls.front(), fmt::format("people {} {} person got out 640x360", stay, out.ID));
  {
    std::lock_guard lock(r->mu);
    EXPECT_TRUE(r->pending.empty());
  }

  // The same segment again: nothing processed, nothing counted.
  visitStats before;
  {
    std::lock_guard lock(r->mu);
    before = r->stats;
  }
  watcher->visitTick(Ctx(), *app->Camera("drive"), *r);
  {
    std::lock_guard lock(r->mu);
    EXPECT_EQ(r->stats.Frames, before.Frames);
    EXPECT_EQ(r->stats.Errors, 0);
    EXPECT_EQ(r->stats.LastFrame, time.wallMs() - 1000);
    EXPECT_GT(r->stats.CPUPct, 0);
    EXPECT_LE(r->ring.size(), kRingFrames);
  }

  // The car drives off: the stay is closed with the event its alert made, and the departure sent.
  int64_t departed = 0;
  for (int i = 0; i < 15 && departed == 0; ++i) {
    tick(*r, "empty.ts");
    departed = GetVisit(*watcher->services(), stay, false)->DepartedAt;
  }
  ASSERT_GT(departed, 0);
  EXPECT_EQ(GetVisit(*watcher->services(), stay, false)->State, "done");
  EXPECT_TRUE(log.has(fmt::format("departed {} event={}", stay, 9000 + stay))) << ::testing::PrintToString(log.take());

  // Live messages: only to the user who may see the camera, in order start, moment, end.
  auto seen = frames(*seeing);
  EXPECT_TRUE(frames(*blind).empty());
  std::string all;
  for (const auto& f : seen) all += f;
  const auto start = all.find(fmt::format(R"({{"phase":"start","id":{}}})", stay));
  const auto moment = all.find(fmt::format(R"({{"phase":"moment","id":{},"kind":"got_out"}})", stay));
  const auto end = all.find(fmt::format(R"({{"phase":"end","id":{}}})", stay));
  ASSERT_NE(start, std::string::npos) << all;
  ASSERT_NE(moment, std::string::npos) << all;
  ASSERT_NE(end, std::string::npos) << all;
  EXPECT_LT(start, moment);
  EXPECT_LT(moment, end);

  // The ring keeps the newest 50 frames, each with its privacy area black.
  std::lock_guard lock(r->mu);
  EXPECT_EQ(r->ring.size(), std::min<std::size_t>(kRingFrames, static_cast<std::size_t>(r->stats.Frames)));
  EXPECT_LT(shade(r->ring.back().JPG, kPrivate.X + kPrivate.W / 2, kPrivate.Y + kPrivate.H / 2), 20);
  // A look back more than 3 s before the oldest frame finds nothing; one at a kept frame finds its look.
  EXPECT_TRUE(r->lookPast(kBay, r->ring.front().T - 3001).empty());
  EXPECT_EQ(r->lookPast(kBay, r->ring.front().T).size(), 64u);
}

TEST_F(Watch, DepartureBeforeTheAlertMakesAndClosesTheEvent) {
  auto r = run();
  for (int i = 0; i < 13; ++i) tick(*r, "empty.ts");
  tick(*r, "entry.ts");
  int64_t stay = 0;
  for (int i = 0; i < 10 && stay == 0; ++i) {
    tick(*r, "bay.ts");
    std::lock_guard lock(r->mu);
    if (!r->ids.empty()) stay = r->ids.begin()->second;
  }
  ASSERT_GT(stay, 0);
  log.take();
  for (int i = 0; i < 8; ++i) tick(*r, "empty.ts");  // gone 15 s, within the 45 s
  EXPECT_EQ(log.take(), (std::vector<std::string>{fmt::format("arrival {} out=0", stay),
                                                  fmt::format("departed {} event={}", stay, 9000 + stay)}));
}

TEST_F(Watch, FrameErrorsAreCountedAndShown) {
  auto r = run();
  struct Case {
    const char* what;
    std::function<void()> set;
    std::string want;
  } cases[] = {
      {"no buffer", [&] { noBuffer = true; }, "no pre-event buffer for this camera"},
      {"starting", [&] { noBuffer = false; segs.clear(); }, "the pre-event buffer is starting"},
      {"stale",
       [&] {
         segs = {{segDir + "/bay.ts", time.wallMs() - 17'000, time.wallMs() - 16'000}};
       },
       "the camera's light stream stopped"},
      {"not a video",
       [&] {
         segs = {{segDir + "/missing.ts", time.wallMs() - 1000, time.wallMs()}};
       },
       ""},
  };
  int64_t errors = 0;
  for (const Case& c : cases) {
    time.advance(3000);
    {
      std::lock_guard lock(segMu);
      c.set();
    }
    watcher->visitTick(Ctx(), *app->Camera("drive"), *r);
    std::lock_guard lock(r->mu);
    EXPECT_EQ(r->stats.Errors, ++errors) << c.what;
    EXPECT_EQ(r->stats.Frames, 0) << c.what;
    EXPECT_EQ(r->stats.LastFrame, 0) << c.what;
    if (!c.want.empty()) {
      EXPECT_EQ(r->stats.LastError, c.want) << c.what;
    } else {
      EXPECT_TRUE(r->stats.LastError.starts_with("frame: exit status 1 ")) << r->stats.LastError;
      EXPECT_NE(r->stats.LastError.find("missing.ts"), std::string::npos) << r->stats.LastError;
    }
  }
  // A processed frame empties the error text.
  EXPECT_EQ(tick(*r, "empty.ts").LastError, "");
}

// The fake ffmpeg: records its arguments, then by "<path>.mode": "short" writes 15 rows of 640 pixels,
// "fail" complains and exits 1, "huge" writes far more than one frame.
const char* kFrameFake = R"(cat "$0.args" >> "$0.log"; echo -- >> "$0.log"
mode=$(cat "$0.mode")
case "$mode" in
  short) head -c 28800 /dev/zero;;
  fail) echo "first line" >&2; echo "  the decoder broke  " >&2; exit 1;;
  huge) head -c 100000000 /dev/zero; sleep 5;;
esac
)";

TEST_F(Watch, FrameJobArgumentsAndItsFailures) {
  const std::string fake = dir + "/ffmpeg";
  writeArgsScript(fake, kFrameFake);
  useSegments([&](VisitServices& s) {
    s.ffmpeg = [fake](std::vector<std::string> args) {
      ChildSpec spec;
      spec.program = fake;
      spec.args = std::move(args);
      return spec;
    };
  });
  auto r = run();
  struct Case {
    const char* mode;
    std::string want;
  } cases[] = {
      {"short", "frame: <nil> "},
      {"fail", "frame: exit status 1 the decoder broke"},
      {"huge", "frame: the picture is larger than one frame 640 pixels wide"},
  };
  for (const Case& c : cases) {
    std::ofstream(fake + ".mode") << c.mode;
    time.advance(3000);
    newest("bay.ts");
    auto got = watcher->newestBufFrame(Ctx(), *app->Camera("drive"));
    ASSERT_FALSE(got) << c.mode;
    EXPECT_EQ(got.error().message(), c.want) << c.mode;
  }
  std::istringstream in(readFile(fake + ".log"));
  std::vector<std::string> first;
  for (std::string line; std::getline(in, line) && line != "--";) first.push_back(line);
  EXPECT_EQ(first, (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "1",
                                             "-probesize", "65536", "-analyzeduration", "0", "-i",
                                             segDir + "/bay.ts", "-frames:v", "1", "-vf",
                                             "scale=640:-2:flags=area", "-f", "rawvideo", "-pix_fmt", "bgr24",
                                             "pipe:1"}));
}

TEST_F(Watch, OpenStaysComeBackAfterARestart) {
  // A stay stored by the run before the restart, with its looks, and one already announced.
  Visit v;
  v.Camera = "drive";
  v.Box = std::vector<double>{kBay.X, kBay.Y, kBay.W, kBay.H};
  v.Sub = "Car";
  v.ArrivedAt = kT0 - 60'000;
  v.StoppedAt = kT0 - 50'000;
  std::vector<double> look(64, 0.0), empty(64, 0.0);
  look[3] = 1;
  empty[0] = 1;
  v.Data["look"] = json::Raw{json::encode(look)};
  v.Data["empty"] = json::Raw{json::encode(empty)};
  const int64_t open = insertVisit(*watcher->services(), v).value_or(0);
  const int64_t told = insertVisit(*watcher->services(), v).value_or(0);
  ASSERT_TRUE(app->db().exec("UPDATE visits SET event_id=5 WHERE id=?", told));
  const int64_t bad = stay("drive", kT0, {0.1, 0.2});
  // The spots learned before.
  std::vector<parkSpot> spots(1);
  spots[0].Box = normBox{0.7, 0.6, 0.1, 0.2};
  spots[0].Last = kT0 - 1;
  ASSERT_TRUE(app->db().PutDoc("visitspots", "drive", spots));

  auto r = run();
  {
    std::lock_guard lock(r->mu);
    ASSERT_EQ(r->scene.Spots.size(), 1u);
    EXPECT_EQ(r->scene.Spots[0].Last, kT0 - 1);
    ASSERT_EQ(r->ids.size(), 2u);
    for (const auto& [n, id] : r->ids) {
      EXPECT_NE(id, bad);
      EXPECT_EQ(r->scene.visits.at(n).Look, look);
      EXPECT_EQ(r->scene.visits.at(n).Empty, empty);
    }
    EXPECT_EQ(r->pending, (std::map<int64_t, int64_t>{{open, kT0}}));
  }
  // The first processed frame announces the stay that had no event.
  tick(*r, "bay.ts");
  EXPECT_TRUE(log.has(fmt::format("arrival {} out=0", open)));
  EXPECT_FALSE(log.has(fmt::format("arrival {} out=0", told)));
}

TEST_F(Watch, SyncWatchesWhenTheBufferAndTheRecogniserAreThere) {
  bool available = true;
  useSegments([&](VisitServices& s) {
    s.available = [&] { return available; };
    s.tickEvery = std::chrono::hours(1);  // the runs exist, their ticks never come
  });
  Camera off = cam;
  off.ID = "gate";
  off.Visits->On = false;
  Camera noSub = cam;
  noSub.ID = "lane";
  noSub.SubURL.clear();
  ASSERT_TRUE(app->SaveCamera(off));
  ASSERT_TRUE(app->SaveCamera(noSub));
  const std::vector<Camera> cams{*app->Camera("drive"), off, noSub};

  struct Case {
    int preSec;
    bool available;
    bool watched;
  } cases[] = {{-1, true, false}, {0, true, true}, {5, true, true}, {5, false, false}};
  for (const Case& c : cases) {
    ASSERT_TRUE(editSettings(*app, fmt::format(R"({{"performance":{{"gifPreSec":{}}}}})", c.preSec)));
    available = c.available;
    watcher->Sync(cams);
    EXPECT_EQ(watcher->runOf("drive") != nullptr, c.watched) << c.preSec << " " << c.available;
    EXPECT_FALSE(watcher->runOf("gate"));
    EXPECT_FALSE(watcher->runOf("lane"));
  }

  // A changed place replaces the run; the stay open under the old one comes back in the new.
  available = true;
  watcher->Sync(cams);
  auto first = watcher->runOf("drive");
  ASSERT_TRUE(first);
  const int64_t open = stay("drive", kT0, {kBay.X, kBay.Y, kBay.W, kBay.H});
  Camera moved = *app->Camera("drive");
  moved.Visits->Place = "in the drive";
  ASSERT_TRUE(app->SaveCamera(moved));
  watcher->Sync({*app->Camera("drive")});
  auto second = watcher->runOf("drive");
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  bool adopted = false;
  while (!adopted && std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard lock(second->mu);
      adopted = !second->ids.empty() && second->ids.begin()->second == open;
    }
    if (!adopted) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(adopted);

  // Mine: the stay is let go and its place becomes exactly one parking spot of the owner's.
  std::size_t spotsBefore;
  {
    std::lock_guard lock(second->mu);
    spotsBefore = second->scene.Spots.size();
  }
  watcher->forget("drive", open, true);
  {
    std::lock_guard lock(second->mu);
    EXPECT_TRUE(second->ids.empty());
    EXPECT_TRUE(second->scene.visits.empty());
    EXPECT_TRUE(second->pending.empty());
    ASSERT_EQ(second->scene.Spots.size(), spotsBefore + 1);
    EXPECT_TRUE(second->scene.Spots.back().Mine);
    EXPECT_NEAR(second->scene.Spots.back().Box.X, kBay.X, 1e-9);
  }
  watcher->StopAll();
  EXPECT_FALSE(watcher->runOf("drive"));
}

}  // namespace
}  // namespace wv::visittest
