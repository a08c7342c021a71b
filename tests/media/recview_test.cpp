// Playback copies on a real App: which segments need a copy, the encoder command per hardware kind,
// encoding through the stand-in graphics chip (tests/fakes/fake_hwenc) with its software fallback, the
// route's answers and the failure memory on an injected clock, the frame rate, and the prune and the
// deletion on folders with set modification times.
#include "media/recview.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/process.h"
#include "base/text.h"
#include "core/camera.h"
#include "fake_time.h"
#include "ffprobe.h"
#include "media/recviewq.h"
#include "route_fixture.h"
#include "settings_edit.h"
#include "store/db.h"
#include "streams/segments.h"
#include "testkit.h"

namespace fs = std::filesystem;

namespace wv {
namespace {

const std::string kWrapper = std::string(WV_SOURCE_DIR) + "/tests/fakes/fake_hwenc/ffmpeg";

// A short test video made with Debian's ffmpeg.
void makeVideo(const std::string& path, const std::string& codec, const std::string& size, int fps = 15,
               double seconds = 2) {
  fs::create_directories(fs::path(path).parent_path());
  ChildSpec spec;
  spec.program = "/usr/bin/ffmpeg";
  spec.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
               fmt::format("testsrc2=size={}:rate={}", size, fps), "-t", fmt::format("{}", seconds),
               "-c:v", codec == "h265" ? "libx265" : "libx264", "-preset", "ultrafast"};
  if (codec == "h265") spec.args.insert(spec.args.end(), {"-x265-params", "log-level=error"});
  spec.args.insert(spec.args.end(), {"-pix_fmt", "yuv420p", "-y", path});
  auto run = runChild(Ctx(), spec);
  ASSERT_TRUE(run && run->ok()) << (run ? run->errTail : run.error().message());
}

class RecView : public RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    router.reset();
    cfg.FFmpeg = kWrapper;
    open();
    GuardHooks hooks;
    hooks.authenticate = [this](CoreHost&, Request&) { return who; };
    router = std::make_unique<Router>(app->host(), hooks);
    app->routes(*router);

    log = dir + "/hwenc.log";
    mode = dir + "/hwenc.mode";
    ::setenv("WV_FAKE_HWENC_LOG", log.c_str(), 1);
    ::setenv("WV_FAKE_HWENC_MODE", mode.c_str(), 1);
    viewQ(*app).env.time = &clock;
    hw("vaapi");
  }
  void TearDown() override {
    ::unsetenv("WV_FAKE_HWENC_LOG");
    ::unsetenv("WV_FAKE_HWENC_MODE");
    RouteFixture::TearDown();
  }

  void hw(const std::string& kind) {
    ASSERT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":")" + kind + R"("}})"));
  }
  void chip(const std::string& m) { std::ofstream(mode) << m << "\n"; }
  // The runs of the wrapper so far, each as its arguments joined by spaces.
  std::vector<std::string> runs() {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      std::replace(line.begin(), line.end(), '\t', ' ');
      out.push_back(line);
    }
    return out;
  }

  void camera(const std::string& id, const std::string& codec, int w, int h, const std::string& sub = "") {
    Camera c;
    c.ID = c.Name = id;
    c.MainURL = "rtsp://127.0.0.1:1/" + id;
    c.SubURL = sub;
    c.Features.Codec = codec;
    c.Features.Width = w;
    c.Features.Height = h;
    ASSERT_TRUE(app->SaveCamera(c));
  }

  // A recordings row for a file; gives the segment.
  recSeg segment(const std::string& cam, const std::string& path, int64_t start, const std::string& stream = "main") {
    auto r = app->db().execResult("INSERT INTO recordings(camera,stream,start,end,path,size) VALUES(?,?,?,?,?,?)", cam,
                                  stream, start, start + 60'000, path, int64_t(1000));
    EXPECT_TRUE(r);
    return recSeg{r ? r->lastInsertId : 0, cam, stream, start, start + 60'000, path};
  }

  // Both clocks on; `now` follows the wall clock.
  void advance(int64_t ms) {
    clock.advance(ms);
    now = clock.wallMs();
  }

  FakeTime clock{nowMs()};
  int64_t now = clock.wallMs();
  std::string log, mode;
};

TEST_F(RecView, WhichSegmentsNeedACopy) {
  camera("h264", "h264", 2560, 1440);
  camera("small", "H264", 1920, 1080);
  camera("avc", "avc1", 1280, 720);
  camera("hevc", "hevc", 1920, 1080);
  camera("unknown", "", 0, 0);
  camera("subbed", "h264", 1920, 1080, "rtsp://127.0.0.1:1/sub");
  Camera subbed = *app->Camera("subbed");
  subbed.Features.SubCodec = "h265";
  ASSERT_TRUE(app->SaveCamera(subbed));
  Camera tc = *app->Camera("hevc");
  tc.ID = tc.Name = "transcoded";
  tc.Record.Transcode.Enabled = true;  // judged by its transcode codec (h264) and height (720)
  ASSERT_TRUE(app->SaveCamera(tc));
  Camera t265 = tc;
  t265.ID = t265.Name = "transcoded265";
  t265.Record.Transcode.Codec = "h265";
  ASSERT_TRUE(app->SaveCamera(t265));

  struct Case {
    std::string hw, cam, stream, quality;
    bool want;
  };
  const std::vector<Case> cases{
      {"vaapi", "h264", "main", "fast", true},     // 1440 lines: above the fast box
      {"vaapi", "h264", "main", "hd", false},      // inside the hd box
      {"vaapi", "small", "main", "fast", false},
      {"vaapi", "avc", "main", "fast", false},     // "AVC" counts as H.264
      {"vaapi", "hevc", "main", "hd", true},
      {"qsv", "hevc", "main", "fast", true},
      {"nvidia", "unknown", "main", "fast", true},  // not known yet: copied while there is a chip
      {"none", "unknown", "main", "fast", false},   // no chip: never
      {"none", "hevc", "main", "fast", false},
      {"videotoolbox", "hevc", "main", "fast", false},
      {"vaapi", "gone", "main", "fast", true},      // an unknown camera has no codec
      {"vaapi", "subbed", "sub", "fast", true},     // the sub stream's own codec
      {"vaapi", "subbed", "main", "fast", false},
      {"vaapi", "transcoded", "main", "fast", false},
      {"vaapi", "transcoded265", "main", "fast", true},
  };
  for (const auto& c : cases) {
    hw(c.hw);
    recSeg seg{1, c.cam, c.stream, now, now + 60'000, "/x"};
    EXPECT_EQ(recNeedsView(*app, seg, c.quality), c.want) << c.hw << " " << c.cam << " " << c.stream << " " << c.quality;
  }
}

TEST_F(RecView, WhichSegmentsAreCopiedAheadOfTime) {
  camera("hevc", "HEVC", 1920, 1080);
  camera("h265", "h265", 1920, 1080);
  camera("big264", "h264", 2560, 1440);  // needs a copy when watched, none ahead of time
  camera("huge264", "h264", 7680, 4320);
  camera("unknown", "", 0, 0);
  struct Case {
    std::string hw, cam;
    int viewDays;
    bool want;
  };
  const std::vector<Case> cases{
      {"vaapi", "hevc", 30, true},      {"nvidia", "h265", 30, true},  {"qsv", "huge264", 30, true},
      {"vaapi", "big264", 30, false},   {"vaapi", "unknown", 30, false}, {"vaapi", "hevc", 0, false},
      {"none", "hevc", 30, false},      {"videotoolbox", "hevc", 30, false},
  };
  for (const auto& c : cases) {
    hw(c.hw);
    ASSERT_TRUE(editSettings(*app, fmt::format(R"({{"storage":{{"viewDays":{}}}}})", c.viewDays)));
    recSeg seg{1, c.cam, "main", now, now + 60'000, "/x"};
    EXPECT_EQ(wantsViewAhead(*app, seg), c.want) << c.hw << " " << c.cam << " " << c.viewDays;
  }
}

TEST(RecViewProbe, FrameRateFromProbe) {
  struct Case {
    std::string out;
    double want;
  };
  const std::vector<Case> cases{
      {"nb_read_packets=300\nduration=20.040000\n", 15},
      {"nb_read_packets=290\nduration=20.000000\n", 14.5},
      {"duration=20\nnb_read_packets=10\n", 0},   // too few packets
      {"nb_read_packets=300\nduration=1.0\n", 0},  // too short
      {"nb_read_packets=1400\nduration=20\n", 0},  // 70 per second
      {"nb_read_packets=40\nduration=20\n", 2},
      {"nb_read_packets=1200\nduration=20\n", 60},
      {"nb_read_packets=N/A\nduration=20\n", 0},
      {" nb_read_packets = 250 \r\n duration = 9.95 \r\n", 25},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(frameRateFromProbe(c.out), c.want) << c.out;
}

TEST(RecViewArgs, ArgumentListsPerKind) {
  const std::vector<std::string> in{"-i", "/m/seg.mp4"};
  const std::vector<std::string> head{"-hide_banner", "-loglevel", "error", "-nostdin"};
  const std::vector<std::string> maps{"-i", "/m/seg.mp4", "-map", "0:v:0", "-map", "0:a:0?", "-vf"};
  const std::vector<std::string> tail{"-g", "40", "-c:a", "aac", "-b:a", "96k", "-movflags", "+faststart",
                                      "-f", "mp4", "-y", "/m/out.mp4"};
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const std::string vaapiScale =
      "scale_vaapi=w=min(2560\\,iw):h=min(1080\\,ih):force_original_aspect_ratio=decrease:force_divisible_by=2";
  const std::string swScale =
      "scale=w='min(3840,iw)':h='min(1440,ih)':force_original_aspect_ratio=decrease:force_divisible_by=2";
  const std::vector<std::string> vaapiIn{"-hwaccel", "vaapi", "-hwaccel_device", "/dev/dri/renderD128",
                                         "-hwaccel_output_format", "vaapi"};

  for (std::string kind : {"vaapi", "qsv"}) {
    EXPECT_EQ(smoothCopyArgs(kind, true, 2560, 1080, in, 15, "/m/out.mp4"),
              join({head, vaapiIn, maps, {"setpts=N/(15.0000*TB)," + vaapiScale, "-r", "15.0000"}, {"-c:v", "h264_vaapi", "-qp", "24"},
                    tail}))
        << kind;
  }
  EXPECT_EQ(smoothCopyArgs("nvidia", true, 3840, 1440, in, 12.5, "/m/out.mp4"),
            join({head, {"-hwaccel", "cuda"}, maps, {"setpts=N/(12.5000*TB)," + swScale, "-r", "12.5000"},
                  {"-c:v", "h264_nvenc", "-preset", "p3", "-cq", "25"}, tail}));
  const std::vector<std::string> x264{"-c:v", "libx264", "-preset", "veryfast", "-crf", "24",
                                      "-threads", "2", "-pix_fmt", "yuv420p"};
  // Software: the same with or without a chip; no rate, no timing prefix.
  for (std::string kind : {"vaapi", "nvidia", "none"}) {
    EXPECT_EQ(smoothCopyArgs(kind, false, 3840, 1440, in, 0, "/m/out.mp4"), join({head, maps, {swScale}, x264, tail}))
        << kind;
  }
  EXPECT_EQ(smoothCopyArgs("videotoolbox", true, 3840, 1440, in, 0, "/m/out.mp4"),
            join({head, maps, {swScale}, x264, tail}));
}

TEST_F(RecView, EncodesOnTheChipAndFallsBackToSoftwareOnlyWhereAllowed) {
  const std::string src = dir + "/src.mp4";
  makeVideo(src, "h265", "1920x1200", 15, 1);
  const std::string out = app->mediaPath() + "/out.mp4";
  auto encode = [&](bool allowSoftware) {
    fs::remove(out);
    fs::remove(log);
    return encodeSmoothCopy(*app, Ctx(), {"-i", src}, 2560, 1080, allowSoftware, 15, out, 10);
  };

  // The chip works: one hardware run, a fitted H.264 copy, no working file left.
  ASSERT_TRUE(encode(false));
  ASSERT_EQ(runs().size(), 1u);
  EXPECT_NE(runs()[0].find("-c:v h264_vaapi"), std::string::npos) << runs()[0];
  EXPECT_EQ(probeVideo(out, "stream=codec_name,width,height"), "h264,1728,1080");  // 1200 lines fitted to 1080
  EXPECT_TRUE(fs::is_empty(app->mediaPath() + "/.partial"));

  // The chip fails: copies stop there, with the process error and the last two lines said.
  chip("fail");
  auto st = encode(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "exit status 1 [AVHWDeviceContext @ 0x5581] Failed to initialise VAAPI connection: -1 (unknown libva "
            "error). | Device creation failed: -5.");
  EXPECT_EQ(runs().size(), 1u);
  EXPECT_FALSE(fs::exists(out));
  EXPECT_TRUE(fs::is_empty(app->mediaPath() + "/.partial"));

  // Event videos may go on in software.
  ASSERT_TRUE(encode(true));
  ASSERT_EQ(runs().size(), 2u);
  EXPECT_NE(runs()[1].find("-c:v libx264"), std::string::npos) << runs()[1];
  EXPECT_EQ(probeVideo(out, "stream=codec_name"), "h264");

  // No chip at all: only software, when allowed.
  hw("none");
  st = encode(false);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no graphics chip for video conversion");
  EXPECT_TRUE(runs().empty());
  ASSERT_TRUE(encode(true));
  EXPECT_EQ(runs().size(), 1u);
}

// A recording that starts with a burst (six frames 50 ms apart, then the camera's 10 a second) reads as
// 20 frames a second; its copy at the measured rate keeps each frame once instead of doubling them.
TEST_F(RecView, EachFrameOnceAtTheGivenRate) {
  const std::string src = dir + "/burst.mp4", out = app->mediaPath() + "/burst-copy.mp4";
  ChildSpec spec;
  spec.program = "/usr/bin/ffmpeg";
  spec.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=20",
               "-t", "6", "-vf",
               "select='lt(n,6)+not(mod(n,2))',setpts='if(lt(N,6),N*0.05,0.3+(N-6)*0.1)/TB'", "-fps_mode", "vfr",
               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-y", src};
  auto made = runChild(Ctx(), spec);
  ASSERT_TRUE(made && made->ok()) << (made ? made->errTail : made.error().message());
  ASSERT_EQ(probeVideo(src, "stream=r_frame_rate"), "20/1");

  // A measured rate above or below the guessed one, too: no frame dropped or added either way.
  const struct {
    double rate;
    std::string probed;  // the copy's average rate and frames
  } cases[] = {{10, "10/1,63"}, {11.3187, "113187/10000,63"}, {29.97, "2997/100,63"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(encodeSmoothCopy(*app, Ctx(), {"-i", src}, 2560, 1080, false, c.rate, out, 10));
    EXPECT_EQ(probeVideo(out, "stream=avg_frame_rate,nb_frames"), c.probed) << c.rate;
  }
}

TEST_F(RecView, RouteAnswersAndRemembersAFailedConversion) {
  camera("front", "hevc", 1920, 1080);
  camera("plain", "h264", 1280, 720);
  const std::string dirRec = app->mediaPath() + "/recordings/front";
  makeVideo(dirRec + "/a.mp4", "h265", "640x360");
  makeVideo(dirRec + "/b.mp4", "h264", "640x360");
  recSeg hevc = segment("front", dirRec + "/a.mp4", now - 120'000);
  recSeg plain = segment("plain", dirRec + "/b.mp4", now - 120'000);
  const std::string hevcBytes = readFile(hevc.Path), plainBytes = readFile(plain.Path);
  auto url = [](const recSeg& s, const std::string& q = "") {
    return "/api/recordings/" + std::to_string(s.ID) + "/view.mp4" + q;
  };

  EXPECT_EQ(call("GET", "/api/recordings/999/view.mp4").status, 404);
  EXPECT_EQ(call("GET", url(plain), "", as("viewer", {"front"})).status, 403);

  // No copy needed: the segment itself, kept for a day.
  auto got = call("GET", url(plain));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.get("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(got.headers.get("Content-Type"), "video/mp4");
  EXPECT_TRUE(got.body == plainBytes);

  // The chip fails: the segment, asked for again in 5 minutes; a second ask within 10 minutes does not
  // convert again.
  chip("fail");
  for (int i = 0; i < 2; ++i) {
    got = call("GET", url(hevc));
    EXPECT_EQ(got.status, 200);
    EXPECT_EQ(got.headers.get("Cache-Control"), "private, max-age=300");
    EXPECT_TRUE(got.body == hevcBytes);
  }
  EXPECT_EQ(runs().size(), 1u);
  auto again = recordingView(*app, Ctx(), hevc, "fast");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "conversion failed a moment ago");

  // Ten minutes on, with the chip back: the copy, and the next segment queued ahead.
  chip("ok");
  advance(10 * 60'000);
  recSeg next = segment("front", dirRec + "/a.mp4", now - 60'000);
  got = call("GET", url(hevc, "?q=hd"));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.headers.get("Cache-Control"), "private, max-age=86400");
  const std::string hdPath = recViewPath(*app, "front", hevc.Start, hevc.ID, "hd");
  EXPECT_TRUE(hdPath.ends_with("/views/front/" + dayFolder(localTime(hevc.Start)) + "/" + std::to_string(hevc.ID) +
                               "-hd.mp4"))
      << hdPath;
  EXPECT_TRUE(got.body == readFile(hdPath));
  EXPECT_TRUE(eventually([&] { return fs::exists(recViewPath(*app, "front", next.Start, next.ID, "hd")); },
                         std::chrono::seconds(60)));
}

TEST_F(RecView, FrameRateIsMeasuredOncePerCameraForSixHours) {
  const std::string v = dir + "/v.mp4";
  makeVideo(v, "h264", "320x180", 12, 3);
  EXPECT_DOUBLE_EQ(cameraFrameRate(*app, Ctx(), "front", v), 12);
  fs::remove(v);
  EXPECT_DOUBLE_EQ(cameraFrameRate(*app, Ctx(), "front", v), 12);  // cached
  advance(6 * 3'600'000);
  EXPECT_DOUBLE_EQ(cameraFrameRate(*app, Ctx(), "front", v), 0);  // the probe fails: nothing cached
  makeVideo(v, "h264", "320x180", 10, 3);
  EXPECT_DOUBLE_EQ(cameraFrameRate(*app, Ctx(), "front", v), 10);
}

TEST_F(RecView, PruneRemovesWorkingFilesAndOldCopies) {
  const std::string views = app->mediaPath() + "/views";
  const std::string today = dayFolder(localTime(now)), old = dayFolder(localTime(now - 40 * kDay));
  struct File {
    std::string rel;
    int64_t age;
    bool kept;
  };
  // viewDays 30: a copy goes when its folder is before the cutoff day and it is over 3 days old.
  const std::vector<File> files{
      {"front/" + today + "/1-fast.mp4.part.mp4", 2 * kHour, false},
      {"front/" + today + "/2-fast.mp4.part.mp4", 30 * kMin, true},
      {"front/" + today + "/3-fast.mp4", 4 * kDay, true},  // its folder is recent
      {"front/" + old + "/4-fast.mp4", 40 * kDay, false},
      {"back/" + old + "/5-hd.mp4", 2 * kDay, true},  // too young, whatever its folder
      {".partial/1-ab12-6-fast.mp4", 5 * kDay, true},  // the media store's to sweep, never the prune's
  };
  auto lay = [&] {
    for (const auto& f : files) {
      fs::create_directories(fs::path(views + "/" + f.rel).parent_path());
      std::ofstream(views + "/" + f.rel) << "x";
      setMtimeMs(views + "/" + f.rel, now - f.age);
    }
  };
  lay();
  fs::create_directories(views + "/gone/" + old);
  // A copy about to be made: its folder is still empty, and stays.
  fs::create_directories(views + "/busy/" + today);
  viewQ(*app).making = "views/busy/" + today;
  pruneRecordingViews(*app);
  EXPECT_TRUE(fs::exists(views + "/busy/" + today));
  for (const auto& f : files) EXPECT_EQ(fs::exists(views + "/" + f.rel), f.kept) << f.rel;
  EXPECT_FALSE(fs::exists(views + "/gone"));
  EXPECT_FALSE(fs::exists(views + "/front/" + old));

  // Within 6 hours nothing is looked at again.
  lay();
  advance(5 * kHour);
  pruneRecordingViews(*app);
  EXPECT_TRUE(fs::exists(views + "/" + files[0].rel));

  // With viewDays 0 the age alone decides: 4 days goes, 2 days stays.
  ASSERT_TRUE(editSettings(*app, R"({"storage":{"viewDays":0}})"));
  advance(kHour);
  lay();
  pruneRecordingViews(*app);
  EXPECT_FALSE(fs::exists(views + "/" + files[2].rel));
  EXPECT_TRUE(fs::exists(views + "/" + files[4].rel));
}

TEST_F(RecView, DeletingARecordingDeletesBothCopies) {
  recSeg s = segment("front", "/nowhere.mp4", now);
  const std::string fast = recViewPath(*app, "front", s.Start, s.ID, "fast");
  const std::string hd = recViewPath(*app, "front", s.Start, s.ID, "hd");
  fs::create_directories(fs::path(fast).parent_path());
  std::ofstream(fast) << "x";
  std::ofstream(hd) << "x";
  removeRecordingViews(*app, s.ID + 1);  // another row: nothing
  EXPECT_TRUE(fs::exists(fast));
  removeRecordingViews(*app, s.ID);
  EXPECT_FALSE(fs::exists(fast));
  EXPECT_FALSE(fs::exists(hd));
}

}  // namespace
}  // namespace wv
