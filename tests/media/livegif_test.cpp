// Animations and frames as ffmpeg jobs, seen through an argument-recording ffmpeg: the exact argument
// lists, the hardware arguments and their software retry, the length rules, cuts at segment edges,
// error texts, the temporary name, and the encoder slots.
#include "media/livegif.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "core/camera.h"
#include "events/events.h"
#include "media/media.h"
#include "settings_edit.h"
#include "store/db.h"
#include "streams/recorder.h"
#include "testkit.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace wv {
namespace {

using Args = std::vector<std::string>;

// The fake ffmpeg: records each run's arguments in "<path>.log" (a run per block, each ended by "--"),
// then behaves as "<path>.mode" says: ok (writes its output, or a frame to standard output), hwfail
// (fails while it is given -hwaccel), fail (writes half an output, three error lines, exit 1), empty
// (succeeds writing nothing), hang (writes half an output, then waits).
const char* kGifFakeBody = R"(cat "$0.args" >> "$0.log"; echo -- >> "$0.log"
for a; do last=$a; done
[ "$last" = pipe:1 ] && last=/dev/stdout
mode=$(cat "$0.mode")
if [ "$mode" = hwfail ]; then
  case " $* " in *" -hwaccel "*) echo "Device creation failed" >&2; echo "No device available for decoder" >&2; exit 1;; esac
  mode=ok
fi
case "$mode" in
  ok) if [ "$last" = /dev/stdout ]; then printf 'FRAME-JPEG'; else printf 'GIF89a-made' > "$last"; fi;;
  fail) printf 'GIF89a-ha' > "$last"; echo "first line" >&2; echo "rtsp://admin:hunter2@cam.local/x: refused" >&2
        echo "  last line  " >&2; exit 1;;
  empty) : > "$last";;
  hang) printf 'GIF89a-ha' > "$last"; sleep 600;;
esac
)";

class LiveGIF : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    ffmpeg = dir + "/ffmpeg";
    writeArgsScript(ffmpeg, kGifFakeBody);
    setMode("ok");
    cfg.FFmpeg = ffmpeg;
    cfg.RTSPPort = 18654;
    open();
    // The plain animations: the cut to the subject has its own tests.
    ASSERT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":"none","gifPreSec":-1,"gifCrop":"off"}})"));
    cam.ID = "yard";
    cam.Name = "Yard";
    cam.MainURL = "rtsp://127.0.0.1:1/main";
    cam.SubURL = "rtsp://127.0.0.1:1/sub";
    cam.Zones = {Zone{.ID = "p", .Name = "p", .Kind = "privacy", .Points = {{0.1, 0.2}, {0.5, 0.2}, {0.3, 0.6}}}};
    ASSERT_TRUE(app->SaveCamera(cam));
    cam = *app->Camera("yard");
    out = app->mediaPath({"events", "yard"});
    fs::create_directories(out);
  }

  void setMode(const std::string& m) { writeFileOrDie(ffmpeg + ".mode", m); }
  static void writeFileOrDie(const std::string& path, const std::string& s) {
    std::ofstream f(path);
    f << s;
    ASSERT_TRUE(f.flush());
  }
  // The argument lists of the runs so far, which are then forgotten.
  std::vector<Args> runs() {
    std::vector<Args> all(1);
    std::istringstream in(readFile(ffmpeg + ".log"));
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        all.emplace_back();
      } else {
        all.back().push_back(line);
      }
    }
    all.pop_back();
    fs::remove(ffmpeg + ".log");
    return all;
  }
  // The run's last argument, the temporary output, must be the media store's temporary of the final
  // file; it is replaced by "TMP" for comparing.
  static Args withTmp(Args a, const std::string& final) {
    EXPECT_FALSE(a.empty());
    if (a.empty()) return a;
    EXPECT_TRUE(stagedFor(a.back(), final)) << a.back();
    a.back() = "TMP";
    return a;
  }
  std::vector<std::string> filesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  int64_t newEvent() {
    Event ev;
    ev.Camera = "yard";
    ev.Kind = "motion";
    ev.Label = "motion";
    ev.Start = 1'700'000'000'000;
    auto id = app->events->insert(ev);
    EXPECT_TRUE(id);
    return id.value_or(0);
  }
  std::string dataOf(int64_t id) {
    return app->db().queryOne<std::string>("SELECT data FROM events WHERE id=?", id)->value_or("");
  }
  void addSegment(const std::string& stream, int64_t start, int64_t end, const std::string& path) {
    ASSERT_TRUE(app->db().exec(
        "INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) VALUES('yard',?,?,?,?,1,0)", stream, start,
        end, path));
  }

  std::string ffmpeg, out;
  Camera cam;
};

Args gifPlus(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

const Args kGifHead = {"-hide_banner", "-loglevel", "error", "-nostdin"};

TEST(GifRules, LengthsFilterAndHardwareArguments) {
  struct Len {
    int setting, after, before;
  } lens[] = {{0, 5, 3}, {-3, 1, 0}, {-1, 1, 0}, {1, 1, 1}, {7, 7, 7}, {10, 10, 10}, {20, 10, 10}, {30, 10, 10}};
  for (const Len& l : lens) {
    EXPECT_EQ(gifSecondsAfter(l.setting), l.after) << l.setting;
    EXPECT_EQ(gifSecondsBefore(l.setting), l.before) << l.setting;
  }

  Camera cam;
  const std::string palette =
      ",split[s0][s1];[s0]palettegen=max_colors=96:stats_mode=diff[p];[s1][p]paletteuse=dither=bayer:bayer_scale=4:"
      "diff_mode=rectangle";
  EXPECT_EQ(gifFilter(0, 0, cam), "fps=6,scale=480:-2:flags=bilinear" + palette);
  cam.Zones = {Zone{.Kind = "privacy", .Points = {{0.1, 0.2}, {0.5, 0.25}, {0.3, 0.6}}},
               Zone{.Kind = "privacy", .Points = {{0.1, 0.1}, {0.9, 0.9}}},  // two points: ignored
               Zone{.Kind = "mask", .Points = {{0, 0}, {1, 0}, {1, 1}}},
               Zone{.Kind = "privacy", .Points = {{0.75, 0.5}, {1, 0.5}, {1, 1}, {0.75, 1}}}};
  EXPECT_EQ(gifFilter(360, 5, cam),
            "fps=5,scale=360:-2:flags=bilinear"
            ",drawbox=x=iw*0.1000:y=ih*0.2000:w=iw*0.4000:h=ih*0.4000:color=black:t=fill"
            ",drawbox=x=iw*0.7500:y=ih*0.5000:w=iw*0.2500:h=ih*0.5000:color=black:t=fill" +
                palette);

  const Args vaapi = {"-hwaccel", "vaapi", "-hwaccel_device", "/dev/dri/renderD128"};
  struct HW {
    const char* setting;
    const char* detected;
    Args want;
  } hws[] = {
      {"vaapi", "none", vaapi},
      {"qsv", "none", vaapi},
      {"nvidia", "none", {"-hwaccel", "cuda"}},
      {"videotoolbox", "none", {"-hwaccel", "videotoolbox"}},
      {"none", "vaapi", {}},
      {"", "vaapi", {}},
      {"cuda", "none", {}},
      {"auto", "nvidia", {"-hwaccel", "cuda"}},
      {"auto", "vaapi", vaapi},
      {"auto", "none", {}},
  };
  for (const HW& h : hws) EXPECT_EQ(hwDecodeArgs(h.setting, h.detected), h.want) << h.setting << "/" << h.detected;
}

TEST_F(LiveGIF, LiveArgumentsForEachHardwareSetting) {
  const std::string source = "rtsp://127.0.0.1:18654/yard_sub?video";
  const std::string graph = gifFilter(480, 6, cam);
  struct Case {
    const char* hwaccel;
    Args hw;
  } cases[] = {
      {"none", {}},
      {"vaapi", {"-hwaccel", "vaapi", "-hwaccel_device", "/dev/dri/renderD128"}},
      {"qsv", {"-hwaccel", "vaapi", "-hwaccel_device", "/dev/dri/renderD128"}},
      {"nvidia", {"-hwaccel", "cuda"}},
      {"videotoolbox", {"-hwaccel", "videotoolbox"}},
      {"bogus", {}},
      {"auto", hwDecodeArgs("auto", detectHWAccel())},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(editSettings(*app, std::string(R"({"performance":{"hwaccel":")") + c.hwaccel + R"("}})"));
    const std::string path = out + "/12.gif";
    fs::remove(path);
    auto st = MakeLiveGIF(*app, Ctx(), cam, path, 1'700'000'000'000);
    ASSERT_TRUE(st) << c.hwaccel << ": " << st.error().message();
    auto got = runs();
    ASSERT_EQ(got.size(), 1u) << c.hwaccel;
    EXPECT_EQ(withTmp(got[0], path), gifPlus(gifPlus(kGifHead, c.hw), {"-rtsp_transport", "tcp", "-timeout", "8000000", "-t",
                                                               "5", "-i", source, "-filter_complex", graph, "-loop",
                                                               "0", "-y", "TMP"}))
        << c.hwaccel;
    EXPECT_EQ(readFile(path), "GIF89a-made");
    EXPECT_EQ(filesIn(out), std::vector<std::string>{"12.gif"});
  }

  // Length, width and frame rate from the settings; a camera without a sub stream is read on its main.
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":"none","gifSeconds":30,"gifWidth":320,"gifFps":3}})"));
  Camera mainOnly = cam;
  mainOnly.SubURL.clear();
  ASSERT_TRUE(MakeLiveGIF(*app, Ctx(), mainOnly, out + "/13.gif", 0));
  auto got = runs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(withTmp(got[0], out + "/13.gif"),
            gifPlus(kGifHead, {"-rtsp_transport", "tcp", "-timeout", "8000000", "-t", "10", "-i",
                         "rtsp://127.0.0.1:18654/yard?video", "-filter_complex", gifFilter(320, 3, cam), "-loop", "0",
                         "-y", "TMP"}));
}

TEST_F(LiveGIF, HardwareFailureIsRetriedOnceInSoftware) {
  setMode("hwfail");
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":"qsv"}})"));
  const std::string path = out + "/20.gif";
  ASSERT_TRUE(MakeLiveGIF(*app, Ctx(), cam, path, 1'700'000'000'000));
  auto got = runs();
  ASSERT_EQ(got.size(), 2u);
  Args first = withTmp(got[0], path), second = withTmp(got[1], path);
  EXPECT_EQ(Args(first.begin() + 4, first.begin() + 8), (Args{"-hwaccel", "vaapi", "-hwaccel_device", "/dev/dri/renderD128"}));
  first.erase(first.begin() + 4, first.begin() + 8);
  EXPECT_EQ(first, second);
  EXPECT_EQ(std::count(second.begin(), second.end(), "-hwaccel"), 0);
  EXPECT_EQ(readFile(path), "GIF89a-made");

  // A failure in software is not retried; its text is the last two error lines, the link's password
  // masked.
  setMode("fail");
  auto st = MakeLiveGIF(*app, Ctx(), cam, out + "/21.gif", 1'700'000'000'000);
  ASSERT_FALSE(st);
  EXPECT_EQ(runs().size(), 2u);  // with hardware, then without
  EXPECT_EQ(st.error().message().find("hunter2"), std::string::npos) << st.error().message();
  EXPECT_TRUE(st.error().message().starts_with("rtsp://admin:")) << st.error().message();
  EXPECT_TRUE(st.error().message().ends_with("cam.local/x: refused |   last line")) << st.error().message();
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":"none"}})"));
  ASSERT_FALSE(MakeLiveGIF(*app, Ctx(), cam, out + "/21.gif", 1'700'000'000'000));
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(LiveGIF, AFailedOrKilledRunLeavesNoFile) {
  struct Case {
    const char* mode;
    Duration limit;
    const char* error;  // empty: any
  } cases[] = {
      {"fail", 20s, "rtsp://admin:xxxxx@cam.local/x: refused |   last line"},
      {"empty", 20s, "ffmpeg wrote nothing"},
      {"hang", 300ms, ""},
  };
  for (const Case& c : cases) {
    setMode(c.mode);
    fs::remove_all(out);
    fs::create_directories(out);
    auto st = MakeLiveGIF(*app, withTimeout(Ctx(), c.limit), cam, out + "/30.gif", 1'700'000'000'000);
    ASSERT_FALSE(st) << c.mode;
    if (*c.error) {
      EXPECT_EQ(st.error().message(), c.error) << c.mode;
    } else {
      // The run that hangs (for ten minutes) is ended by the limit, not waited for: the limit passes
      // before ffmpeg starts or kills it.
      EXPECT_TRUE(st.error().is(Errc::deadlineExceeded) || st.error().message() == "signal: killed")
          << c.mode << ": " << st.error().message();
    }
    EXPECT_EQ(filesIn(out), std::vector<std::string>{}) << c.mode;
    EXPECT_EQ(filesIn(app->mediaPath({"events", ".partial"})), std::vector<std::string>{}) << c.mode;
    (void)runs();
  }
}

TEST_F(LiveGIF, ClipArgumentsAndTimingOnTheEvent) {
  const int64_t id = newEvent();
  const std::string path = out + "/" + std::to_string(id) + ".gif";
  ASSERT_TRUE(gifFromClip(*app, Ctx(), cam, "/buf/_clips/9.ts", path, 1'700'000'001'500, 1.5, 4.2456));
  auto got = runs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(withTmp(got[0], path), gifPlus(kGifHead, {"-ss", "1.50", "-t", "4.25", "-i", "/buf/_clips/9.ts", "-an",
                                               "-filter_complex", gifFilter(480, 6, cam), "-loop", "0", "-y", "TMP"}));
  EXPECT_EQ(dataOf(id), R"({"gifAt":1700000001500,"gifLen":4246})");

  // A clip named relatively is read as a file, never as an option or a protocol.
  ASSERT_TRUE(gifFromClip(*app, Ctx(), cam, "-x:clip.ts", out + "/x.gif", 1, 0, 1));
  got = runs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0][9], "file:-x:clip.ts");

  // A failed cut records no timing.
  const int64_t other = newEvent();
  setMode("fail");
  ASSERT_FALSE(gifFromClip(*app, Ctx(), cam, "/c.ts", out + "/" + std::to_string(other) + ".gif", 5, 0, 1));
  EXPECT_EQ(dataOf(other), "{}");
}

TEST_F(LiveGIF, RecordedAnimationsStayInsideTheirSegment) {
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"gifPreSec":3,"gifSeconds":5}})"));
  const int64_t t = 1'700'000'000'000;
  addSegment("main", t, t + 60'000, "/rec/main1.mp4");
  addSegment("sub", t, t + 60'000, "/rec/sub1.mp4");
  addSegment("main", t + 60'000, t + 120'000, "/rec/main2.mp4");
  const int64_t id = newEvent();
  const std::string path = out + "/" + std::to_string(id) + ".gif";
  struct Case {
    int64_t at;
    const char* file;
    const char* seek;
    const char* length;
    int64_t gifAt;
  } cases[] = {
      {t + 2'000, "/rec/sub1.mp4", "0.00", "7.00", t},                  // 2 s in: from the segment's start
      {t + 30'000, "/rec/sub1.mp4", "27.00", "8.00", t + 27'000},       // the sub stream is preferred
      {t + 58'000, "/rec/sub1.mp4", "55.00", "5.00", t + 55'000},       // ends with its segment
      {t + 60'000, "/rec/main2.mp4", "0.00", "5.00", t + 60'000},       // a segment's start is in it
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(GIFFromRecording(*app, Ctx(), cam, c.at, path)) << c.at - t;
    auto got = runs();
    ASSERT_EQ(got.size(), 1u);
    Args a = withTmp(got[0], path);
    EXPECT_EQ(Args(a.begin(), a.begin() + 11),
              gifPlus(kGifHead, {"-ss", c.seek, "-t", c.length, "-i", c.file, "-an"}))
        << c.at - t;
    EXPECT_EQ(dataOf(id), fmt::format(R"({{"gifAt":{},"gifLen":{}}})", c.gifAt, std::stod(c.length) * 1000));
  }
  // The end of the last segment is not in it; nor is anything of another camera.
  for (int64_t at : {t + 120'000, t - 1}) {
    auto st = GIFFromRecording(*app, Ctx(), cam, at, path);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "no footage for that moment");
  }
  Camera other = cam;
  other.ID = "other";
  EXPECT_FALSE(GIFFromRecording(*app, Ctx(), other, t + 2'000, path));
  EXPECT_TRUE(runs().empty());
}

TEST_F(LiveGIF, FramesFromRecordings) {
  const int64_t t = 1'700'000'000'000;
  addSegment("main", t, t + 60'000, "/rec/main1.mp4");
  addSegment("sub", t, t + 60'000, "/rec/sub1.mp4");
  auto frame = FrameFromRecording(*app, Ctx(), "yard", t + 2'504, 320);
  ASSERT_TRUE(frame) << frame.error().message();
  EXPECT_EQ(*frame, "FRAME-JPEG");
  const Args tail = {"-q:v", "5", "-f", "image2", "-c:v", "mjpeg", "pipe:1"};
  auto got = runs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], gifPlus(gifPlus(kGifHead, {"-ss", "2.50", "-i", "/rec/sub1.mp4", "-frames:v", "1", "-vf", "scale=320:-2"}),
                         tail));
  ASSERT_TRUE(FrameFromRecording(*app, Ctx(), "yard", t, 0));
  got = runs();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0], gifPlus(gifPlus(kGifHead, {"-ss", "0.00", "-i", "/rec/sub1.mp4", "-frames:v", "1"}), tail));

  auto none = FrameFromRecording(*app, Ctx(), "yard", t + 60'000, 320);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no footage for that moment");
  EXPECT_TRUE(runs().empty());

  setMode("empty");
  EXPECT_FALSE(FrameFromRecording(*app, Ctx(), "yard", t, 320));
  // ffmpeg's words name the recording's path: they go to the log, the viewer reads a sentence.
  setMode("fail");
  LogCapture log;
  auto bad = FrameFromRecording(*app, Ctx(), "yard", t, 320);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "couldn't cut a frame from the recording");
  const auto lines = log.lines();
  auto said = std::find_if(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with(fmt::format("frame yard at {}: ", t)); });
  ASSERT_NE(said, lines.end());
  EXPECT_TRUE(said->ends_with("|   last line")) << *said;
}

TEST_F(LiveGIF, EachJobWaitsForAnEncoderSlot) {
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"maxFFmpeg":1}})"));
  open();  // the number of slots is fixed when the application is built
  cam = *app->Camera("yard");
  addSegment("main", 1'000, 61'000, "/rec/main1.mp4");
  auto held = app->slot(Ctx());
  ASSERT_TRUE(held);
  const std::string deadline = "context deadline exceeded";
  auto live = MakeLiveGIF(*app, withTimeout(Ctx(), 100ms), cam, out + "/1.gif", 1'000);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().message(), deadline);
  auto clip = gifFromClip(*app, withTimeout(Ctx(), 100ms), cam, "/c.ts", out + "/1.gif", 1'000, 0, 1);
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error().message(), deadline);
  auto frame = FrameFromRecording(*app, withTimeout(Ctx(), 100ms), "yard", 2'000, 0);
  ASSERT_FALSE(frame);
  EXPECT_EQ(frame.error().message(), deadline);
  EXPECT_TRUE(runs().empty());

  // With the slot back, one job runs at a time.
  held = std::unexpected(Error("released"));
  EXPECT_TRUE(MakeLiveGIF(*app, withTimeout(Ctx(), 10s), cam, out + "/1.gif", 1'000));
}

}  // namespace
}  // namespace wv
