// Animations cut to their subject: the cropping switch, the crop filter, the grey-frame and cut argument
// lists seen through an argument-recording ffmpeg, the live clip and its removal, whole frames of a
// failed grey run; then with Debian's ffmpeg a clip of a square crossing one corner, and the object and
// people checks with scripted stand-ins that answer, fail or hang.
#include "media/gifcrop.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "base/clock.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/settings.h"
#include "events/events.h"
#include "json_value.h"
#include "media/gifframes.h"
#include "media/livegif.h"
#include "media/media.h"
#include "people/people.h"
#include "recognition/detect.h"
#include "recognition/localdet.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace wv {
namespace {

using Args = std::vector<std::string>;

Args plus(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Args kHead = {"-hide_banner", "-loglevel", "error", "-nostdin"};
const std::string kPalette128 =
    ",split[s0][s1];[s0]palettegen=max_colors=128:stats_mode=diff[p];[s1][p]paletteuse=dither=bayer:bayer_scale=4:"
    "diff_mode=rectangle";

normBox boxOf(const Json& j) { return {j[0].number(), j[1].number(), j[2].number(), j[3].number()}; }

TEST(GifCropRules, SwitchFilterAndSamplePositions) {
  struct Switch {
    const char* value;
    bool on;
  } switches[] = {{"", true}, {"on", true}, {"no", true}, {"offf", true}, {"off", false}, {"OFF", false}, {"Off", false}};
  for (const Switch& s : switches) {
    Settings set;
    set.Performance.GifCrop = s.value;
    EXPECT_EQ(gifCropOn(set), s.on) << s.value;
  }

  Camera cam;
  const normBox crop{0.1, 0.2, 0.35, 0.4};
  const std::string cropPart = ",crop=w=trunc(iw*0.3500/2)*2:h=trunc(ih*0.4000/2)*2:x=trunc(iw*0.1000):y=trunc(ih*0.2000)";
  struct Size {
    int width, fps;
    const char* head;
    int scaled;
  } sizes[] = {{0, 0, "fps=8", 640},    {480, 5, "fps=8", 640},  {2000, 12, "fps=12", 960},
               {800, 8, "fps=8", 800},  {-1, -3, "fps=8", 640}};
  for (const Size& s : sizes) {
    EXPECT_EQ(gifCropFilter(s.width, s.fps, cam, crop),
              s.head + cropPart + fmt::format(",scale=w='min({},iw*3)':h=-2:flags=bicubic", s.scaled) + kPalette128)
        << s.width << "/" << s.fps;
  }
  // Privacy areas are blacked out as their bounding boxes before the crop; two points mask nothing.
  cam.Zones = {Zone{.Kind = "privacy", .Points = {{0.2, 0.2}, {0.4, 0.2}, {0.3, 0.5}}},
               Zone{.Kind = "privacy", .Points = {{0.1, 0.1}, {0.9, 0.9}}},
               Zone{.Kind = "zone", .Points = {{0, 0}, {1, 0}, {1, 1}}}};
  EXPECT_EQ(gifCropFilter(480, 6, cam, crop),
            "fps=8,drawbox=x=iw*0.2000:y=ih*0.2000:w=iw*0.2000:h=ih*0.3000:color=black:t=fill" + cropPart +
                ",scale=w='min(640,iw*3)':h=-2:flags=bicubic" + kPalette128);

  struct Pos {
    bool have;
    double still;
    std::array<double, 3> want;
  } positions[] = {{false, 0.9, {0.2, 0.5, 0.8}}, {true, 0.45, {0.2, 0.45, 0.8}}, {true, 0.1, {0.1, 0.5, 0.8}},
                   {true, 1.7, {0.2, 0.5, 1.0}},   {true, -2, {0.0, 0.5, 0.8}},    {true, 0.66, {0.2, 0.5, 0.66}}};
  for (const Pos& p : positions) EXPECT_EQ(eventFramePositions(p.have, p.still), p.want) << p.have << " " << p.still;
}

// The fake ffmpeg: records each run's arguments in "<path>.log" (a run per block, each ended by "--"),
// then acts as "<path>.mode" (shell assignments) says: a grey-frame run (output pipe:1) writes $grey
// zero bytes and exits with $greyrc; the live clip (*.clip.mkv) is made ($clip ok), left empty (empty)
// or fails (fail); the cut writes a GIF ($cut ok) or half of one and fails (fail).
const char* kCropFakeBody = R"(cat "$0.args" >> "$0.log"; echo -- >> "$0.log"
for a; do last=$a; done
. "$0.mode"
case "$last" in
  pipe:1) head -c "$grey" /dev/zero
          if [ "$greyrc" != 0 ]; then echo "grey broke" >&2; echo "  at frame 2  " >&2; exit "$greyrc"; fi;;
  *.clip.mkv) case "$clip" in
      ok) printf 'MKV' > "$last";;
      empty) : > "$last";;
      fail) echo "rtsp://admin:hunter2@cam.local/x: refused" >&2; exit 1;;
    esac;;
  *) case "$cut" in
      ok) printf 'GIF89a-cut' > "$last";;
      fail) printf 'GIF89a-ha' > "$last"; echo "one" >&2; echo "the cut failed" >&2; exit 1;;
    esac;;
esac
)";

class CropBase : public AppFixture {
 protected:
  void setUpApp(const std::string& ffmpeg) {
    cfg.FFmpeg = ffmpeg;
    cfg.RTSPPort = 18655;
    open();
    ASSERT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":"none","gifPreSec":-1}})"));
    cam.ID = "yard";
    cam.Name = "Yard";
    cam.MainURL = "rtsp://127.0.0.1:1/main";
    cam.Features.Width = 640;
    cam.Features.Height = 360;
    ASSERT_TRUE(app->SaveCamera(cam));
    cam = *app->Camera("yard");
    out = dir + "/media/events/yard/2026-12-15";
    fs::create_directories(out);
  }
  int64_t newEvent(const std::string& data = "{}") {
    Event ev;
    ev.Camera = "yard";
    ev.Kind = "motion";
    ev.Label = "motion";
    ev.Start = 1'700'000'000'000;
    auto id = app->events->insert(ev);
    EXPECT_TRUE(id);
    EXPECT_TRUE(app->db().exec("UPDATE events SET data=? WHERE id=?", data, id.value_or(0)));
    return id.value_or(0);
  }
  Json dataOf(int64_t id) {
    return Json::parse(app->db().queryOne<std::string>("SELECT data FROM events WHERE id=?", id)->value_or("null"));
  }
  std::string gifOf(int64_t id) const { return out + "/" + std::to_string(id) + ".gif"; }
  std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  Camera cam;
  std::string out;
};

class CropArgs : public CropBase {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ffmpeg = dir + "/ffmpeg";
    writeArgsScript(ffmpeg, kCropFakeBody);
    setMode(0, 0, "ok", "ok");
    setUpApp(ffmpeg);
  }
  void setMode(std::size_t grey, int greyrc, const std::string& clip, const std::string& cut) {
    std::ofstream f(ffmpeg + ".mode");
    f << "grey=" << grey << "\ngreyrc=" << greyrc << "\nclip=" << clip << "\ncut=" << cut << "\n";
    ASSERT_TRUE(f.flush());
  }
  // The argument lists of the runs so far, which are then forgotten; the media store's temporary of
  // `final` reads "TMP".
  std::vector<Args> runs(const std::string& final = "") {
    std::vector<Args> all(1);
    std::istringstream in(readFile(ffmpeg + ".log"));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        all.emplace_back();
      } else if (!final.empty() && stagedFor(line, final)) {
        all.back().push_back("TMP");
      } else {
        all.back().push_back(line);
      }
    }
    all.pop_back();
    fs::remove(ffmpeg + ".log");
    return all;
  }
  static Args greyArgs(const Args& ss, const std::string& t, const std::string& in) {
    return plus(plus(plus(kHead, {"-threads", "2"}), ss),
                {"-t", t, "-i", in, "-an", "-vf", "fps=5,scale=160:90:flags=area,format=gray", "-f", "rawvideo",
                 "pipe:1"});
  }
  static Args cutArgs(const Args& ss, const std::string& t, const std::string& in, const std::string& graph) {
    return plus(plus(plus(kHead, {"-threads", "2"}), ss),
                {"-t", t, "-i", in, "-an", "-filter_complex", graph, "-loop", "0", "-y", "TMP"});
  }

  std::string ffmpeg;
};

TEST_F(CropArgs, ShortJobsRunUnderNice) {
  ASSERT_TRUE(fs::exists("/usr/bin/nice"));
  ChildSpec spec = niceFFmpeg(*app, {"-i", "x"});
  EXPECT_EQ(spec.program, "nice");
  EXPECT_EQ(spec.args, (Args{"-n", "10", ffmpeg, "-i", "x"}));
}

TEST_F(CropArgs, GreyFramesThenTheCutWithTheCropOfTheEventBox) {
  // Without a subject or a box of the event, the cut is the plain animation; the seek is left out at
  // 0 and lengths carry two decimals.
  const int64_t plain = newEvent();
  ASSERT_TRUE(gifFromClipCropped(*app, Ctx(), cam, "/buf/clip.ts", gifOf(plain), 1'700'000'000'000, 0, 5));
  auto got = runs(gifOf(plain));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], greyArgs({}, "5.00", "/buf/clip.ts"));
  EXPECT_EQ(got[1], cutArgs({}, "5.00", "/buf/clip.ts", gifFilter(480, 6, cam)));
  EXPECT_EQ(readFile(gifOf(plain)), "GIF89a-cut");
  Json d = dataOf(plain);
  EXPECT_EQ(d.dump(), R"({"gifAt":1700000000000,"gifLen":5000})");

  // The event's own box gives the crop; no subject means no still position.
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"gifWidth":800,"gifFps":10}})"));
  const int64_t boxed = newEvent(R"({"box":[0.4,0.4,0.2,0.3]})");
  ASSERT_TRUE(gifFromClipCropped(*app, Ctx(), cam, "/buf/clip.ts", gifOf(boxed), 1'700'000'001'000, 1.5, 4.2456));
  got = runs(gifOf(boxed));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], greyArgs({"-ss", "1.50"}, "4.25", "/buf/clip.ts"));
  d = dataOf(boxed);
  ASSERT_TRUE(d.contains("crop")) << d.dump();
  ASSERT_EQ(d["crop"].size(), 4u);
  const normBox crop = boxOf(d["crop"]);
  EXPECT_EQ(got[1], cutArgs({"-ss", "1.50"}, "4.25", "/buf/clip.ts", gifCropFilter(800, 10, cam, crop)));
  EXPECT_LE(crop.X, 0.4);
  EXPECT_GE(crop.X + crop.W, 0.6);
  EXPECT_EQ(d["still"], -1);
  EXPECT_EQ(d["gifAt"], 1'700'000'001'000);
  EXPECT_EQ(d["gifLen"], 4246);
  EXPECT_FALSE(d.contains("sbox") || d.contains("stillAt") || d.contains("mfeat")) << d.dump();

  // A file name that is no event id still makes the animation; a failed cut writes nothing more and
  // leaves no file.
  ASSERT_TRUE(gifFromClipCropped(*app, Ctx(), cam, "/buf/clip.ts", out + "/x.gif", 5, 0, 1));
  EXPECT_EQ(readFile(out + "/x.gif"), "GIF89a-cut");
  const int64_t failed = newEvent();
  setMode(0, 0, "ok", "fail");
  auto st = gifFromClipCropped(*app, Ctx(), cam, "/buf/clip.ts", gifOf(failed), 5, 0, 1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "one | the cut failed");
  EXPECT_EQ(dataOf(failed).dump(), "{}");
  EXPECT_EQ(filesIn(out), (std::vector<std::string>{std::to_string(plain) + ".gif", std::to_string(boxed) + ".gif",
                                                    "x.gif"}));
}

TEST_F(CropArgs, GreyFramesKeepTheWholeFramesOfAFailedRun) {
  const std::size_t frame = 160 * 90;
  struct Case {
    std::size_t bytes;
    int rc;
    int frames;  // -1: an error
    const char* error;
  } cases[] = {
      {frame * 3 / 2, 1, -1, "motion frames: exit status 1 grey broke |   at frame 2"},
      {frame * 5 / 2, 1, 2, ""},
      {frame * 5 / 2, 0, 2, ""},
      {frame - 1, 0, 0, ""},
      {0, 3, -1, "motion frames: exit status 3 grey broke |   at frame 2"},
  };
  for (const Case& c : cases) {
    setMode(c.bytes, c.rc, "ok", "ok");
    auto got = greyFrames(*app, Ctx(), "/buf/clip.ts", 160, 90, 0, 2);
    if (c.frames < 0) {
      ASSERT_FALSE(got) << c.bytes;
      EXPECT_EQ(got.error().message(), c.error);
    } else {
      ASSERT_TRUE(got) << c.bytes << ": " << got.error().message();
      EXPECT_EQ(got->size(), static_cast<std::size_t>(c.frames)) << c.bytes;
      for (const auto& f : *got) EXPECT_EQ(f.size(), frame);
    }
  }
  (void)runs();
}

TEST_F(CropArgs, LiveClipIsCopiedThenCutAndAlwaysRemoved) {
  const std::string source = "rtsp://127.0.0.1:18655/yard?video";
  const int64_t id = newEvent();
  const std::string path = gifOf(id);
  const int64_t t0 = nowMs();
  ASSERT_TRUE(makeLiveGIFCropped(*app, Ctx(), cam, source, 4, path));
  const int64_t t1 = nowMs();
  auto got = runs(path);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0], plus(kHead, {"-rtsp_transport", "tcp", "-timeout", "8000000", "-t", "4", "-i", source, "-map",
                                 "0:v:0", "-c", "copy", "-an", "-f", "matroska", "-y", path + ".clip.mkv"}));
  EXPECT_EQ(got[1], greyArgs({}, "4.00", path + ".clip.mkv"));
  EXPECT_EQ(got[2], cutArgs({}, "4.00", path + ".clip.mkv", gifFilter(480, 6, cam)));
  Json d = dataOf(id);
  EXPECT_GE(d["gifAt"].integer(), t0 + 500);
  EXPECT_LE(d["gifAt"].integer(), t1 + 500);
  EXPECT_EQ(d["gifLen"], 4000);
  EXPECT_EQ(filesIn(out), std::vector<std::string>{std::to_string(id) + ".gif"});

  struct Case {
    const char* clip;
    const char* cut;
    const char* error;
  } cases[] = {
      {"empty", "ok", "no video captured"},
      {"fail", "ok", "rtsp://admin:xxxxx@cam.local/x: refused"},
      {"ok", "fail", "one | the cut failed"},
  };
  for (const Case& c : cases) {
    setMode(0, 0, c.clip, c.cut);
    fs::remove_all(out);
    fs::create_directories(out);
    auto st = makeLiveGIFCropped(*app, Ctx(), cam, source, 4, path);
    ASSERT_FALSE(st) << c.clip << "/" << c.cut;
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(filesIn(out), std::vector<std::string>{}) << c.clip << "/" << c.cut;
  }
  (void)runs();

  // Through MakeLiveGIF: a failed cropped cut falls back to the plain animation in the same slot.
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"maxFFmpeg":1}})"));
  open();
  cam = *app->Camera("yard");
  setMode(0, 0, "ok", "fail");
  fs::remove_all(out);
  fs::create_directories(out);
  auto st = MakeLiveGIF(*app, withTimeout(Ctx(), 20s), cam, path, 0);
  EXPECT_FALSE(st);  // the fake's plain run fails as well: what matters is that it ran
  got = runs(path);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[3].back(), "TMP");
  EXPECT_EQ(std::count(got[3].begin(), got[3].end(), "-rtsp_transport"), 1);
  EXPECT_EQ(filesIn(out), std::vector<std::string>{});

  // Switched off, only the plain animation is made.
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"gifCrop":"OFF"}})"));
  setMode(0, 0, "ok", "ok");
  ASSERT_TRUE(MakeLiveGIF(*app, withTimeout(Ctx(), 20s), cam, path, 0));
  EXPECT_EQ(runs(path).size(), 1u);
}

// ---- With Debian's ffmpeg ----

// Debian's ffmpeg runs these jobs at lowered priority: on a busy machine they take as long as they take,
// and this limit only ends a job that hangs.
constexpr auto kRealLimit = 240s;

// A 4-second clip of 640 × 360 at 10 frames a second: a white 64-pixel square crossing the grey
// picture from its top-left corner, (10, 6) to (170, 94).
std::string makeSquareClip(const std::string& dir) {
  const std::string clip = dir + "/square.mkv";
  ChildSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=0x404040:s=640x360:r=10:d=4",
               "-f", "lavfi", "-i", "color=c=white:s=64x64:r=10:d=4", "-filter_complex",
               "[0][1]overlay=x='10+t*40':y='6+t*22':eof_action=pass,format=yuv420p", "-c:v", "mpeg4", "-q:v", "3",
               "-f", "matroska", "-y", clip};
  auto run = runChild(withTimeout(Ctx(), kRealLimit), spec);
  EXPECT_TRUE(run && run->ok()) << (run ? run->errTail : run.error().message());
  return clip;
}

class CropReal : public CropBase {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    setUpApp("/usr/bin/ffmpeg");
    clip = makeSquareClip(dir);
  }
  std::string clip;
};

TEST_F(CropReal, ASquareCrossingACornerIsFollowed) {
  const int64_t id = newEvent();
  const std::string path = gifOf(id);
  ASSERT_TRUE(gifFromClipCropped(*app, withTimeout(Ctx(), kRealLimit), cam, clip, path, 1'700'000'000'000, 0, 4));

  Json d = dataOf(id);
  for (const char* key : {"mfeat", "mbox", "crop", "still", "sbox", "stillAt", "gifAt", "gifLen"})
    EXPECT_TRUE(d.contains(key)) << key << " missing: " << d.dump();
  EXPECT_EQ(d["mfeat"]["frames"], 20);
  EXPECT_EQ(d["gifAt"], 1'700'000'000'000);
  EXPECT_EQ(d["gifLen"], 4000);
  ASSERT_EQ(d["crop"].size(), 4u);
  const normBox crop = boxOf(d["crop"]);
  for (int i = 0; i < 4; ++i) {
    const double v = d["crop"][i].number();
    EXPECT_DOUBLE_EQ(v, roundPlaces(v, 4));
  }
  // The crop holds the square's path (x 0.016..0.36, y 0.017..0.44 of the picture), leaving most of
  // the picture out.
  EXPECT_LE(crop.X, 0.03) << d.dump();
  EXPECT_LE(crop.Y, 0.03) << d.dump();
  EXPECT_GE(crop.X + crop.W, 0.35) << d.dump();
  EXPECT_GE(crop.Y + crop.H, 0.43) << d.dump();
  EXPECT_LT(crop.W * crop.H, 0.6);
  const double still = d["still"].number();
  EXPECT_GE(still, 0);
  EXPECT_LE(still, 1);
  EXPECT_DOUBLE_EQ(still, roundPlaces(still, 2));
  // The moment from the still position before it was rounded for "still".
  EXPECT_NEAR(static_cast<double>(d["stillAt"].integer() - 1'700'000'000'000), still * 4000, 20.0);

  // The animation shows the crop, enlarged at most three times and never wider than 640.
  const std::string gif = readFile(path);
  auto frames = gifFrames(gif, 100);
  ASSERT_GE(frames.size(), 20u);  // 8 frames a second at least
  const int cropPx = static_cast<int>(crop.W * 640) / 2 * 2;
  EXPECT_EQ(frames[0].width, std::min(640, cropPx * 3));
  EXPECT_EQ(filesIn(out), std::vector<std::string>{std::to_string(id) + ".gif"});
}

// Stand-ins for the recogniser and people recognition, as a test scripts them.
struct Script {
  std::string objects = "answer";  // "answer", "fail", "hang"
  std::string people = "answer";   // "answer", "hang"
  // A check that hangs notes how long its context gave it and why that context ended.
  std::optional<Duration> given;
  std::string ended;
  std::optional<normBox> confirmed;
  CallLog calls;
  std::vector<std::pair<double, double>> points;
  std::vector<int64_t> pictureTimes;
};

class ScriptedLocal : public LocalDetector {
 public:
  bool Available() override { return true; }
};

class ScriptedObjects : public EventObjects {
 public:
  explicit ScriptedObjects(Script& s) : s_(s) {}
  Result<clipObjects> eventObjects(const Ctx& ctx, const Camera& cam, const std::string& clip,
                                   const std::array<double, 3>& positions, double seek, double duration) override {
    (void)clip;
    s_.calls.add(fmt::format("objects {} {:.2f} {:.2f} {:.2f} {} {}", cam.ID, positions[0], positions[1], positions[2],
                             seek, duration));
    if (s_.objects == "fail") return fail("the recogniser is down");
    if (s_.objects == "hang") {
      s_.given = ctx.deadline() - Clock::now();
      ctx.wait();
      s_.ended = ctx.err()->message();
      return fail(*ctx.err());
    }
    clipObjects got;
    got.seen = {.By = "local", .Frames = 3, .Ms = 40, .Objects = {{.Label = "person", .Score = 0.9, .Moved = true}}};
    got.pictures.resize(3, bgrImg{2, 2, std::vector<uint8_t>(12)});
    got.times = {0.8, 2.0, 3.2};
    return got;
  }
  std::optional<normBox> applySeen(const Camera& cam, int64_t id, const eventSeen& seen,
                                   std::optional<normBox> reference) override {
    s_.calls.add(fmt::format("apply {} {} {} ref={}", cam.ID, id, seen.Objects.size(), reference ? "yes" : "none"));
    return reference ? s_.confirmed : std::nullopt;
  }
  void tagEventZones(const Camera& cam, int64_t id, const std::vector<std::pair<double, double>>& points) override {
    s_.calls.add(fmt::format("zones {} {} {}", cam.ID, id, points.size()));
    s_.points = points;
  }

 private:
  Script& s_;
};

class ScriptedPeople : public People {
 public:
  explicit ScriptedPeople(Script& s) : s_(s) {}
  PeopleCfg Cfg() override { return PeopleCfg{.On = true}; }
  std::vector<whoRef> peopleFromEvent(const Ctx& ctx, const Camera& cam, int64_t id, const eventSeen& seen,
                                      const std::vector<bgrImg>& pictures, const std::vector<int64_t>& timesMs) override {
    s_.calls.add(fmt::format("people {} {} {} {}", cam.ID, id, seen.By, pictures.size()));
    s_.pictureTimes = timesMs;
    if (s_.people == "hang") {
      s_.given = ctx.deadline() - Clock::now();
      ctx.wait();
      s_.ended = ctx.err()->message();
      return {};
    }
    return {whoRef{.ID = 7, .Name = "Ann"}};
  }

 private:
  Script& s_;
};

class CropChecks : public CropReal {
 protected:
  void SetUp() override {
    CropReal::SetUp();
    app->local = std::make_unique<ScriptedLocal>();
    app->objects = std::make_unique<ScriptedObjects>(script);
    app->people = std::make_unique<ScriptedPeople>(script);
  }
  Script script;
};

TEST_F(CropChecks, SeenObjectsConfirmTheSubjectTagZonesAndFindPeople) {
  // The recogniser confirms a subject elsewhere: it becomes the event's box, and the crop follows it.
  script.confirmed = normBox{0.6, 0.5, 0.2, 0.3};
  const int64_t id = newEvent();
  ASSERT_TRUE(gifFromClipCropped(*app, withTimeout(Ctx(), kRealLimit), cam, clip, gifOf(id), 1'700'000'000'000, 0, 4));
  auto calls = script.calls.take();
  ASSERT_EQ(calls.size(), 4u) << ::testing::PrintToString(calls);
  EXPECT_TRUE(calls[0].starts_with("objects yard ")) << calls[0];
  EXPECT_TRUE(calls[0].ends_with(" 0 4")) << calls[0];
  EXPECT_EQ(calls[1], fmt::format("apply yard {} 1 ref=yes", id));
  EXPECT_EQ(calls[2], fmt::format("zones yard {} {}", id, script.points.size()));
  EXPECT_EQ(calls[3], fmt::format("people yard {} local 3", id));
  // Zones at the bottom centre of the square's boxes: below and right of where it starts.
  ASSERT_GE(script.points.size(), 10u);
  for (const auto& [x, y] : script.points) {
    EXPECT_GT(x, 0.05);
    EXPECT_LT(x, 0.35);
    EXPECT_GT(y, 0.15);
    EXPECT_LT(y, 0.46);
  }
  EXPECT_EQ(script.pictureTimes, (std::vector<int64_t>{1'700'000'000'800, 1'700'000'002'000, 1'700'000'003'200}));
  Json d = dataOf(id);
  ASSERT_TRUE(d.contains("whoMs")) << d.dump();
  EXPECT_GE(d["whoMs"].integer(), 0);
  const normBox crop = boxOf(d["crop"]);
  EXPECT_LE(crop.X, 0.6);
  EXPECT_GE(crop.X + crop.W, 0.8);
  EXPECT_LE(crop.Y, 0.5);
  EXPECT_GE(crop.Y + crop.H, 0.8);
  EXPECT_TRUE(d.contains("mbox")) << d.dump();  // the event had no box of its own when the frames were read
}

// Which checks run, case by case. Each case is a test of its own: on a busy machine a real cut at
// lowered priority can take a minute, and five in a row would outlast one test's time.
struct SkipCase {
  const char* name;
  const char* detector;
  const char* objects;
  bool named;
  int64_t start;
  std::vector<std::string> calls;  // the call prefixes, in order
};

void PrintTo(const SkipCase& c, std::ostream* os) { *os << c.name; }

class CropSkips : public CropChecks, public ::testing::WithParamInterface<SkipCase> {};

TEST_P(CropSkips, WhatTheChecksSkip) {
  const SkipCase& c = GetParam();
  script.objects = c.objects;
  cam.Detect.Detector = c.detector;
  const int64_t id = newEvent();
  const std::string path = c.named ? gifOf(id) : out + "/clip-" + std::to_string(id) + ".gif";
  ASSERT_TRUE(gifFromClipCropped(*app, withTimeout(Ctx(), kRealLimit), cam, clip, path, c.start, 0, 4));
  EXPECT_TRUE(fs::file_size(path) > 0);
  std::vector<std::string> prefixes;
  for (const std::string& call : script.calls.take()) prefixes.push_back(call.substr(0, call.find(' ')));
  EXPECT_EQ(prefixes, c.calls);
  Json d = dataOf(id);
  if (!c.named) {
    EXPECT_EQ(d.dump(), "{}");
  } else if (c.start == 0) {
    EXPECT_EQ(script.pictureTimes, (std::vector<int64_t>{0, 0, 0}));
    for (const char* key : {"sbox", "stillAt", "gifAt", "gifLen"}) EXPECT_FALSE(d.contains(key)) << key;
    EXPECT_TRUE(d.contains("crop"));
  } else {
    EXPECT_TRUE(d.contains("gifAt") && d.contains("crop")) << d.dump();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CropSkips,
    ::testing::Values(
        SkipCase{"failing recogniser", "", "fail", true, 1'700'000'000'000, {"objects", "zones"}},
        SkipCase{"local detector", "local", "answer", true, 1'700'000'000'000, {"objects", "apply", "zones", "people"}},
        SkipCase{"learned detector", "learned", "answer", true, 1'700'000'000'000, {"zones"}},
        SkipCase{"no start time", "none", "answer", true, 0, {"objects", "apply", "zones", "people"}},
        SkipCase{"no event id", "", "answer", false, 1'700'000'000'000, {}}),
    [](const ::testing::TestParamInfo<SkipCase>& info) {
      std::string name = info.param.name;
      for (char& ch : name)
        if (!isAlnumASCII(ch)) ch = '_';
      return name;
    });

// A check that hangs is given up at its own limit of 6 seconds, not the caller's; the animation is made
// all the same. The caller's limit is far off, so only the check's own can end the wait.
TEST_F(CropChecks, AHangingObjectCheckStopsAfterSixSeconds) {
  script.objects = "hang";
  const int64_t id = newEvent();
  const Ctx caller = withTimeout(Ctx(), kRealLimit);
  ASSERT_TRUE(gifFromClipCropped(*app, caller, cam, clip, gifOf(id), 1'700'000'000'000, 0, 4));
  ASSERT_TRUE(script.given);
  EXPECT_LE(*script.given, 6s);
  EXPECT_GT(*script.given, 0s);
  EXPECT_EQ(script.ended, "context deadline exceeded");
  EXPECT_FALSE(caller.done());
  auto calls = script.calls.take();
  ASSERT_EQ(calls.size(), 2u) << ::testing::PrintToString(calls);
  EXPECT_TRUE(calls[1].starts_with("zones ")) << calls[1];
  EXPECT_TRUE(dataOf(id).contains("crop"));
}

TEST_F(CropChecks, AHangingPeopleCheckStopsAfterSixSeconds) {
  script.people = "hang";
  const int64_t id = newEvent();
  const Ctx caller = withTimeout(Ctx(), kRealLimit);
  ASSERT_TRUE(gifFromClipCropped(*app, caller, cam, clip, gifOf(id), 1'700'000'000'000, 0, 4));
  ASSERT_TRUE(script.given);
  EXPECT_LE(*script.given, 6s);
  EXPECT_GT(*script.given, 0s);
  EXPECT_EQ(script.ended, "context deadline exceeded");
  EXPECT_FALSE(caller.done());
  EXPECT_EQ(script.calls.take().size(), 4u);
  Json d = dataOf(id);
  EXPECT_FALSE(d.contains("whoMs"));
  EXPECT_TRUE(d.contains("crop") && d.contains("gifAt")) << d.dump();
}

}  // namespace
}  // namespace wv
