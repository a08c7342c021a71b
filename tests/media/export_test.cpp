// Exports, time-lapses and compatible streams as ffmpeg jobs, seen through an argument-recording ffmpeg:
// the exact argument lists and concatenation lists, the limits and messages, the sub-stream fallback, the
// seek into the joined file, local-time names, quoting, the temporaries and the rename, the exports'
// budget, plain answers for failures of ours, the encoder slot, and the compatible stream's hardware
// attempt with its software fallback.
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "base/media_store.h"
#include "core/camera.h"
#include "media/media.h"
#include "net/http.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace wv {
namespace {

using Args = std::vector<std::string>;

// The fake ffmpeg: records each run's arguments in "<path>.log" (a run per block, each ended by "--")
// and the concatenation list it was given (the file after "-i" ending in ".txt") in "<path>.lists", then
// behaves as "<path>.mode" says: ok (writes its output, or "FRAGMENTS" to standard output for "pipe:1"),
// hwfail (fails before writing while given a hardware encoder, else ok), fail (half an output file,
// three error lines, exit 1), empty (succeeds writing nothing).
const char* kFakeBody = R"(cat "$0.args" >> "$0.log"; echo -- >> "$0.log"
prev=; for a; do [ "$prev" = -i ] && case "$a" in *.txt) cat "$a" >> "$0.lists"; echo -- >> "$0.lists";; esac; prev=$a; last=$a; done
[ "$last" = pipe:1 ] && last=/dev/stdout
mode=$(cat "$0.mode")
if [ "$mode" = hwfail ]; then
  case " $* " in *" h264_nvenc "*|*" h264_vaapi "*) echo "Cannot load libcuda.so.1" >&2; exit 1;; esac
  mode=ok
fi
case "$mode" in
  ok) if [ "$last" = /dev/stdout ]; then printf 'FRAGMENTS'; else printf 'MP4-made' > "$last"; fi;;
  fail) [ "$last" = /dev/stdout ] || printf 'MP4-ha' > "$last"; echo "first line" >&2; echo "second line" >&2; echo "  last line  " >&2; exit 1;;
  empty) : ;;
esac
)";

// 2024-03-07 08:20:09 UTC, which is 14:05:09 in Kathmandu (UTC+05:45, no daylight saving).
const int64_t kT0 = [] {
  std::tm t = calendarTm(2024, 3, 7, 8, 20, 9);
  return int64_t{timegm(&t)} * 1000;
}();

class Exports : public AppFixture {
 protected:
  static void SetUpTestSuite() {
    if (const char* tz = std::getenv("TZ")) oldTZ_ = tz;
    ::setenv("TZ", "Asia/Kathmandu", 1);
    ::tzset();
  }
  static void TearDownTestSuite() {
    if (oldTZ_.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", oldTZ_.c_str(), 1);
    ::tzset();
  }

  void SetUp() override {
    AppFixture::SetUp();
    ffmpeg = dir + "/ffmpeg";
    writeArgsScript(ffmpeg, kFakeBody);
    setMode("ok");
    cfg.FFmpeg = ffmpeg;
    open();
    ASSERT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":"none"}})"));
    Camera cam;
    cam.ID = "yard";
    cam.Name = "Yard";
    cam.MainURL = "rtsp://127.0.0.1:1/main";
    ASSERT_TRUE(app->SaveCamera(cam));
    exports = app->mediaPath({"exports"});
  }

  void setMode(const std::string& m) {
    std::ofstream f(ffmpeg + ".mode");
    f << m;
  }
  void addSegment(const std::string& stream, int64_t start, int64_t end, const std::string& path) {
    ASSERT_TRUE(app->db().exec(
        "INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) VALUES('yard',?,?,?,?,1,0)", stream, start,
        end, path));
  }
  static std::vector<std::string> blocks(const std::string& text) {
    std::vector<std::string> out;
    std::string cur;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line == "--") {
        out.push_back(std::exchange(cur, {}));
      } else {
        cur += line + "\n";
      }
    }
    return out;
  }
  // The argument lists of the runs so far.
  std::vector<Args> runs() {
    std::vector<Args> out;
    for (const std::string& b : blocks(readFile(ffmpeg + ".log"))) {
      Args a;
      std::istringstream in(b);
      for (std::string line; std::getline(in, line);) a.push_back(line);
      out.push_back(std::move(a));
    }
    return out;
  }
  // The concatenation lists the runs were given.
  std::vector<std::string> lists() { return blocks(readFile(ffmpeg + ".lists")); }
  // The files of a folder, dotted names included.
  static std::vector<std::string> filesIn(const std::string& dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // What the exports folder holds; the temporaries still there must be none.
  std::vector<std::string> exportsFiles() {
    EXPECT_EQ(filesIn(exports + "/.partial"), std::vector<std::string>{});
    return filesIn(exports);
  }

  std::string ffmpeg, exports;
  static inline std::string oldTZ_;
};

// The whole argument list of an export whose output is `out` and list is `list`.
Args exportArgs(const std::string& list, const std::string& ss, const std::string& t, const std::string& out) {
  return {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "concat", "-safe", "0", "-i", list, "-ss", ss, "-t", t,
          "-map", "0", "-c", "copy", "-movflags", "+faststart", "-y", out};
}

TEST_F(Exports, JoinsTheSegmentsWithoutReencodingAndSeeksIntoTheJoinedFile) {
  addSegment("main", kT0, kT0 + 60'000, "/rec/main1.mp4");
  addSegment("main", kT0 + 60'000, kT0 + 120'000, "/rec/main2.mp4");
  addSegment("main", kT0 + 120'000, kT0 + 180'000, "/rec/main3.mp4");  // after the range
  addSegment("sub", kT0, kT0 + 60'000, "/rec/sub1.mp4");                 // another stream

  struct Case {
    int64_t from, to;
    std::string name, ss, t;
  } cases[] = {
      {kT0 + 20'000, kT0 + 80'000, "yard-2024-03-07_14-05-29.mp4", "20.00", "60.00"},
      {kT0 - 5'000, kT0 + 61'234, "yard-2024-03-07_14-05-04.mp4", "0.00", "66.23"},  // before the first segment
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto name = ExportClip(*app, Ctx(), "yard", "", c.from, c.to);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, c.name);
    auto rs = runs();
    ASSERT_EQ(rs.size(), 1u);
    const Args& a = rs[0];
    ASSERT_EQ(a.size(), 22u);
    // The list and the temporary output: the media store's temporaries of the exports folder.
    const std::string list = a[9], out = a[21];
    EXPECT_TRUE(list.starts_with(exports + "/.partial/") && list.ends_with("-" + c.name + ".txt")) << list;
    EXPECT_TRUE(out.starts_with(exports + "/.partial/") && out.ends_with("-" + c.name)) << out;
    EXPECT_EQ(a, exportArgs(list, c.ss, c.t, out));
    EXPECT_EQ(lists(), std::vector<std::string>{"file '/rec/main1.mp4'\nfile '/rec/main2.mp4'\n"});
    // Only the renamed export is left.
    EXPECT_EQ(exportsFiles(), std::vector<std::string>{c.name});
    EXPECT_EQ(readFile(exports + "/" + c.name), "MP4-made");
    EXPECT_EQ(fs::status(exports).permissions() & fs::perms::all, fs::perms(0755));
    fs::remove(exports + "/" + c.name);
    fs::remove(ffmpeg + ".log");
    fs::remove(ffmpeg + ".lists");
  }
}

TEST_F(Exports, RangeLimitsAndMissingFootage) {
  addSegment("main", kT0, kT0 + 21'600'000, "/rec/long.mp4");
  const std::string limit = "pick a clip between 1 second and 6 hours long";
  struct Case {
    int64_t from, to;
    std::string want;  // "" for success
  } cases[] = {
      {kT0, kT0 + 21'600'000, ""},          // exactly 6 hours
      {kT0, kT0 + 21'600'001, limit},       // 1 ms more
      {kT0 + 5'000, kT0 + 4'000, limit},    // reversed
      {kT0 + 5'000, kT0 + 5'000, limit},    // empty
      {kT0 - 60'000, kT0, "no footage in that time range"},  // ends where the footage starts
      {INT64_MIN, INT64_MAX, limit},        // a span that does not fit in 64 bits
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to - c.from);
    auto name = ExportClip(*app, Ctx(), "yard", "main", c.from, c.to);
    if (c.want.empty()) {
      EXPECT_TRUE(name) << name.error().message();
    } else {
      ASSERT_FALSE(name);
      EXPECT_EQ(name.error().message(), c.want);
    }
  }
  EXPECT_EQ(runs().size(), 1u);
  // A time-lapse has no length limit; a start from outside any calendar still names a file.
  auto tl = Timelapse(*app, Ctx(), "yard", INT64_MIN, INT64_MAX, 0);
  ASSERT_TRUE(tl) << tl.error().message();
  EXPECT_EQ(*tl, "yard-timelapse-1970-01-01_05-30.mp4");
  fs::remove(ffmpeg + ".log");

  // The name comes only from a camera the registry knows.
  for (const char* cam : {"../yard", "Yard", "gone", ""}) {
    auto name = ExportClip(*app, Ctx(), cam, "main", kT0, kT0 + 1000);
    ASSERT_FALSE(name) << cam;
    EXPECT_EQ(name.error().message(), "camera not found");
    auto tl = Timelapse(*app, Ctx(), cam, kT0, kT0 + 1000, 0);
    ASSERT_FALSE(tl) << cam;
    EXPECT_EQ(tl.error().message(), "camera not found");
  }
  EXPECT_TRUE(runs().empty());
}

TEST_F(Exports, ACameraRecordingOnlyItsSubStreamIsExportedFromIt) {
  addSegment("sub", kT0, kT0 + 60'000, "/rec/sub1.mp4");
  auto name = ExportClip(*app, Ctx(), "yard", "", kT0 + 1'000, kT0 + 2'000);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(lists(), std::vector<std::string>{"file '/rec/sub1.mp4'\n"});
  EXPECT_EQ(runs()[0][11], "1.00");
  // Asked for the sub stream itself there is no second try.
  fs::remove(ffmpeg + ".log");
  auto none = ExportClip(*app, Ctx(), "yard", "sub", kT0 + 61'000, kT0 + 62'000);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no footage in that time range");
  EXPECT_TRUE(runs().empty());
}

TEST_F(Exports, ListLinesQuoteTheirPathsAndRefuseLineBreaks) {
  addSegment("main", kT0, kT0 + 10'000, "/rec/it's here/main1.mp4");
  addSegment("main", kT0 + 10'000, kT0 + 20'000, "/rec/a'b'/main2.mp4");
  ASSERT_TRUE(ExportClip(*app, Ctx(), "yard", "main", kT0, kT0 + 20'000));
  ASSERT_TRUE(Timelapse(*app, Ctx(), "yard", kT0, kT0 + 20'000, 0));
  const std::string quoted = "file '/rec/it'\\''s here/main1.mp4'\nfile '/rec/a'\\''b'\\''/main2.mp4'\n";
  EXPECT_EQ(lists(), (std::vector<std::string>{quoted, quoted}));

  addSegment("main", kT0 + 20'000, kT0 + 30'000, "/rec/x.mp4'\nfile '/etc/passwd");
  fs::remove(ffmpeg + ".log");
  LogCapture log;
  for (auto made : {ExportClip(*app, Ctx(), "yard", "main", kT0, kT0 + 30'000),
                    Timelapse(*app, Ctx(), "yard", kT0, kT0 + 30'000, 0)}) {
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "the export failed; the server log says why");
  }
  EXPECT_EQ(log.count("export yard-2024-03-07_14-05-09.mp4: a recording's path holds a line break"), 1u);
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(exportsFiles(), (std::vector<std::string>{"yard-2024-03-07_14-05-09.mp4", "yard-timelapse-2024-03-07_14-05.mp4"}));
}

TEST_F(Exports, AFailedRunKeepsTheOldFileAndLeavesNoTemporaryOne) {
  addSegment("main", kT0, kT0 + 60'000, "/rec/main1.mp4");
  const std::string name = "yard-2024-03-07_14-05-09.mp4";
  ASSERT_TRUE(ExportClip(*app, Ctx(), "yard", "main", kT0, kT0 + 10'000));
  // ffmpeg's words may name the server's paths: the log keeps them, the answer is a plain sentence.
  LogCapture log;
  setMode("fail");
  auto failed = ExportClip(*app, Ctx(), "yard", "main", kT0, kT0 + 10'000);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "the export failed; the server log says why");
  setMode("empty");
  auto empty = Timelapse(*app, Ctx(), "yard", kT0, kT0 + 10'000, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "the export failed; the server log says why");
  EXPECT_TRUE(log.has("export " + name + ": second line |   last line"));
  EXPECT_TRUE(log.has("export yard-timelapse-2024-03-07_14-05.mp4: ffmpeg wrote nothing"));
  EXPECT_EQ(exportsFiles(), std::vector<std::string>{name});
  EXPECT_EQ(readFile(exports + "/" + name), "MP4-made");
}

TEST_F(Exports, TimelapsesUseKeyFramesOfOneStreamAtTheirSpeed) {
  addSegment("main", kT0, kT0 + 60'000, "/rec/main1.mp4");
  addSegment("main", kT0 + 60'000, kT0 + 120'000, "/rec/main2.mp4");
  addSegment("sub", kT0 + 60'000, kT0 + 120'000, "/rec/sub2.mp4");
  addSegment("sub", kT0, kT0 + 60'000, "/rec/sub1.mp4");
  addSegment("sub", kT0 + 120'000, kT0 + 180'000, "/rec/sub1.mp4");  // a path met twice is used once

  struct Case {
    int speed;
    std::string setpts;
  } cases[] = {{0, "setpts=PTS/60,scale=-2:720"}, {1, "setpts=PTS/60,scale=-2:720"}, {2, "setpts=PTS/2,scale=-2:720"},
               {300, "setpts=PTS/300,scale=-2:720"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.speed);
    auto name = Timelapse(*app, Ctx(), "yard", kT0 + 30'000, kT0 + 150'000, c.speed);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, "yard-timelapse-2024-03-07_14-05.mp4");  // the start down to the minute
    auto rs = runs();
    ASSERT_EQ(rs.size(), 1u);
    const Args& a = rs[0];
    ASSERT_EQ(a.size(), 25u);
    EXPECT_TRUE(a[11].starts_with(exports + "/.partial/") && a[11].ends_with(".txt")) << a[11];
    EXPECT_TRUE(a[24].starts_with(exports + "/.partial/") && a[24].ends_with("-yard-timelapse-2024-03-07_14-05.mp4"))
        << a[24];
    EXPECT_EQ(a, (Args{"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "concat", "-safe", "0", "-skip_frame",
                       "nokey", "-i", a[11], "-an", "-vf", c.setpts, "-c:v", "libx264", "-preset", "veryfast", "-crf",
                       "28", "-movflags", "+faststart", "-y", a[24]}));
    // The sub stream covers the span at least as well as the main one: only its segments, whole.
    EXPECT_EQ(lists(), std::vector<std::string>{"file '/rec/sub1.mp4'\nfile '/rec/sub2.mp4'\n"});
    fs::remove(ffmpeg + ".log");
    fs::remove(ffmpeg + ".lists");
  }
  EXPECT_EQ(exportsFiles(), std::vector<std::string>{"yard-timelapse-2024-03-07_14-05.mp4"});

  // Sub-stream footage of an event or two does not replace a whole day of the main stream.
  ASSERT_TRUE(app->db().exec("DELETE FROM recordings WHERE path!='/rec/sub2.mp4' AND stream='sub'"));
  ASSERT_TRUE(Timelapse(*app, Ctx(), "yard", kT0, kT0 + 120'000, 0));
  EXPECT_EQ(lists(), std::vector<std::string>{"file '/rec/main1.mp4'\nfile '/rec/main2.mp4'\n"});

  auto none = Timelapse(*app, Ctx(), "yard", kT0 + 600'000, kT0 + 700'000, 0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no footage in that time range");
}

TEST_F(Exports, ExportsStayWithinTheirBudget) {
  // A disk of 100 bytes: exports may take 10. The fake ffmpeg writes 8 bytes.
  app->mediaStore->diskSize = [](const std::string&) -> uint64_t { return 100; };
  addSegment("main", kT0, kT0 + 60'000, "/rec/main1.mp4");  // listed at 1 byte
  ASSERT_TRUE(ExportClip(*app, Ctx(), "yard", "main", kT0 + 30'000, kT0 + 60'000));
  struct Case {
    const char* name;
    int64_t rowSize;   // what the segment takes: a whole-segment export is estimated at that
    std::size_t runs;  // 0: refused before ffmpeg ran
    std::string needs;
  } cases[] = {
      {"the estimate fits, the file does not", 1, 1, "8 bytes"},
      {"the estimate does not fit", 60, 0, "60 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(app->db().exec("UPDATE recordings SET size=?", c.rowSize));
    fs::remove(ffmpeg + ".log");
    auto made = ExportClip(*app, Ctx(), "yard", "main", kT0, kT0 + 60'000);
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(),
              "no room for more exports: exports may take 10 bytes of this disk and already take 8 bytes (this one "
              "needs about " + c.needs + "); delete some exports and try again");
    EXPECT_EQ(runs().size(), c.runs);
    EXPECT_EQ(exportsFiles(), std::vector<std::string>{"yard-2024-03-07_14-05-39.mp4"});
  }
  // Room made, the export goes through.
  ASSERT_TRUE(app->db().exec("UPDATE recordings SET size=1"));
  fs::remove(exports + "/yard-2024-03-07_14-05-39.mp4");
  EXPECT_TRUE(ExportClip(*app, Ctx(), "yard", "main", kT0, kT0 + 60'000));
}

TEST_F(Exports, EachJobWaitsForAnEncoderSlot) {
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"maxFFmpeg":1}})"));
  open();  // the number of slots is fixed when the application is built
  addSegment("main", kT0, kT0 + 60'000, "/rec/main1.mp4");
  auto held = app->slot(Ctx());
  ASSERT_TRUE(held);
  for (auto made : {ExportClip(*app, withTimeout(Ctx(), 100ms), "yard", "main", kT0, kT0 + 1000),
                    Timelapse(*app, withTimeout(Ctx(), 100ms), "yard", kT0, kT0 + 1000, 0)}) {
    ASSERT_FALSE(made);
    EXPECT_EQ(made.error().message(), "context deadline exceeded");
  }
  EXPECT_TRUE(runs().empty());
  EXPECT_EQ(exportsFiles(), std::vector<std::string>{});  // the lists went too
  held = std::unexpected(Error("released"));
  EXPECT_TRUE(ExportClip(*app, withTimeout(Ctx(), 10s), "yard", "main", kT0, kT0 + 1000));
}

// ---- Compatible streams ----

Args compatArgs(const std::vector<std::string>& encoder, const std::string& ss) {
  Args a{"-hide_banner", "-loglevel", "error", "-nostdin"};
  if (!ss.empty()) a.insert(a.end(), {"-ss", ss});
  a.insert(a.end(), encoder.begin(), encoder.end());
  a.insert(a.end(), {"-g", "40", "-c:a", "aac", "-b:a", "64k", "-movflags", "frag_keyframe+empty_moov+default_base_moof",
                     "-f", "mp4", "pipe:1"});
  return a;
}
const Args kSoftware{"-i", "/rec/main1.mp4", "-vf", "scale=-2:'min(1080,ih)'", "-c:v", "libx264", "-preset",
                     "veryfast", "-crf", "26"};

TEST_F(Exports, CompatibleStreamsSendWhatTheEncoderWrites) {
  for (double ss : {0.0, 12.5}) {
    Request req("GET", "/api/recordings/1?compat=1");
    Response res;
    CompatStream(*app, res, req, "/rec/main1.mp4", ss);
    EXPECT_EQ(res.body(), "FRAGMENTS");
    EXPECT_EQ(res.headers().get("Content-Type"), "video/mp4");
    EXPECT_EQ(res.headers().get("Cache-Control"), "no-store");
    EXPECT_TRUE(res.headSent());  // flushed as soon as the first bytes came
    EXPECT_EQ(runs(), std::vector<Args>{compatArgs(kSoftware, ss > 0 ? "12.50" : "")});
    fs::remove(ffmpeg + ".log");
  }

  // Without hardware a failed run leaves the headers and an empty body.
  setMode("fail");
  Request req("GET", "/api/recordings/1?compat=1");
  Response res;
  CompatStream(*app, res, req, "/rec/main1.mp4", 0);
  EXPECT_EQ(res.body(), "");
  EXPECT_EQ(res.headers().get("Content-Type"), "video/mp4");
  EXPECT_EQ(runs().size(), 1u);
}

TEST_F(Exports, AHardwareEncoderThatFailsBeforeWritingIsFollowedBySoftware) {
  const Args vaapi{"-hwaccel", "vaapi", "-hwaccel_device", "/dev/dri/renderD128", "-hwaccel_output_format", "vaapi",
                   "-i", "/rec/main1.mp4", "-vf", "scale_vaapi=w=-2:h='min(1080,ih)'", "-c:v", "h264_vaapi", "-qp",
                   "26"};
  const Args nvidia{"-i", "/rec/main1.mp4", "-vf", "scale=-2:'min(1080,ih)'", "-c:v", "h264_nvenc", "-preset", "p2",
                    "-cq", "28"};
  struct Case {
    std::string hwaccel;
    Args encoder;
  } cases[] = {{"nvidia", nvidia}, {"vaapi", vaapi}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hwaccel);
    ASSERT_TRUE(editSettings(*app, R"({"performance":{"hwaccel":")" + c.hwaccel + R"("}})"));
    setMode("hwfail");
    Request req("GET", "/api/recordings/1?compat=1");
    Response res;
    CompatStream(*app, res, req, "/rec/main1.mp4", 3);
    EXPECT_EQ(res.body(), "FRAGMENTS");
    EXPECT_EQ(runs(), (std::vector<Args>{compatArgs(c.encoder, "3.00"), compatArgs(kSoftware, "3.00")}));
    fs::remove(ffmpeg + ".log");

    // A hardware encoder that works is used alone.
    setMode("ok");
    Response res2;
    CompatStream(*app, res2, req, "/rec/main1.mp4", 0);
    EXPECT_EQ(res2.body(), "FRAGMENTS");
    EXPECT_EQ(runs(), std::vector<Args>{compatArgs(c.encoder, "")});
    fs::remove(ffmpeg + ".log");
  }
}

TEST_F(Exports, ACompatibleStreamWaitsForAnEncoderSlotWithItsRequest) {
  ASSERT_TRUE(editSettings(*app, R"({"performance":{"maxFFmpeg":1}})"));
  open();
  auto held = app->slot(Ctx());
  ASSERT_TRUE(held);
  Ctx gone = withCancel(Ctx());
  gone.cancel();
  Request req("GET", "/api/recordings/1?compat=1", {}, {}, gone);
  Response res;
  CompatStream(*app, res, req, "/rec/main1.mp4", 0);
  EXPECT_FALSE(res.headSent());
  EXPECT_EQ(res.headers().get("Content-Type"), "");
  EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace wv
