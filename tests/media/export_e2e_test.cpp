// Exports and time-lapses of real footage: the whole application records H.264 and H.265 cameras from
// the stand-in engine in 2-second segments into a media folder whose path holds a single quote, and
// Debian's ffmpeg joins and squeezes them; ffprobe checks each result's length and codecs.
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "ffprobe.h"
#include "media/media.h"
#include "store/db.h"
#include "streams/engine_e2e_fixture.h"

namespace fs = std::filesystem;

namespace wv {
namespace {

// Kathmandu is 5:45 ahead of UTC all year: a local-time name cannot pass for a UTC one.
constexpr const char* kZone = "Asia/Kathmandu";
constexpr int64_t kZoneOffsetMs = (5 * 60 + 45) * 60'000;

// On a busy machine an export or a time-lapse takes as long as it takes: this limit only ends one that
// hangs.
constexpr auto kJobLimit = 240s;

struct Seg {
  std::string path;
  int64_t start = 0, end = 0;
};

// ffprobe's csv answer for the entries (as "format=duration"), one line per stream or format.
std::string probe(const std::string& path, const std::string& entries, const std::string& select = "") {
  std::vector<std::string> args = {"-show_entries", entries};
  if (!select.empty()) args.insert(args.begin(), {"-select_streams", select});
  return ffprobe(path, args);
}
double durationOf(const std::string& path) { return std::atof(probe(path, "format=duration").c_str()); }

// "YYYY-MM-DD_HH-MM-SS" of a moment in Kathmandu, worked out from UTC.
std::string kathmandu(int64_t ms) {
  std::time_t t = static_cast<std::time_t>((ms + kZoneOffsetMs) / 1000);
  std::tm u{};
  ::gmtime_r(&t, &u);
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", u.tm_year + 1900, u.tm_mon + 1, u.tm_mday, u.tm_hour,
                     u.tm_min, u.tm_sec);
}

class ExportE2E : public EngineE2E {
 protected:
  static void SetUpTestSuite() {
    if (const char* tz = std::getenv("TZ")) oldTZ_ = tz;
    ::setenv("TZ", kZone, 1);
    ::tzset();
    EngineE2E::SetUpTestSuite();
    if (!w->app) return;
    media_ = w->dir + "/it's media";
    EXPECT_TRUE(editSettings(*w->app, fmt::format(R"({{"storage":{{"path":"{}","segmentSec":2}},)"
                                                  R"("performance":{{"gifPreSec":-1}}}})",
                                                  media_)));
    auto cam = [](std::string id, std::string main, std::string sub, std::string stream) {
      Camera c = camera(std::move(id), std::move(main), std::move(sub));
      c.Record.Mode = "continuous";
      c.Record.Stream = c.Record.EventStream = std::move(stream);
      c.Detect.Source = "off";
      return c;
    };
    const std::string q = "size=320x180&fps=10&gop=10";
    for (const Camera& c :
         {cam("avc", "rtsp://fake.invalid/avc?" + q + "&audio=aac", "", "main"),
          cam("hevc", "rtsp://fake.invalid/hevc?" + q + "&codec=h265&audio=aac", "", "main"),
          cam("subonly", "rtsp://fake.invalid/subonly?" + q,
              "rtsp://fake.invalid/subonly_sub?size=160x90&fps=10&gop=10&audio=none", "sub")}) {
      EXPECT_TRUE(w->app->SaveCamera(c)) << c.ID;
    }
  }
  static void TearDownTestSuite() {
    EngineE2E::TearDownTestSuite();
    if (oldTZ_.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", oldTZ_.c_str(), 1);
    ::tzset();
  }

  static std::vector<Seg> segments(const std::string& cam, const std::string& stream) {
    std::vector<Seg> out;
    auto rs = w->app->db().query<std::string, int64_t, int64_t>(
        "SELECT path,start,end FROM recordings WHERE camera=? AND stream=? ORDER BY start", cam, stream);
    if (rs)
      for (auto& [p, s, e] : *rs) out.push_back({p, s, e});
    return out;
  }
  // The camera's first n segments once it has recorded them.
  static std::vector<Seg> recorded(const std::string& cam, const std::string& stream, std::size_t n) {
    EXPECT_TRUE(eventually([&] { return segments(cam, stream).size() >= n; }, 90s)) << cam << " recorded too little";
    auto all = segments(cam, stream);
    if (all.size() > n) all.resize(n);
    return all;
  }
  // The exports folder's dotted names: lists and temporary files.
  // Hidden files of the exports folder and files still in its staging folder: none once a job ended.
  static std::vector<std::string> dotted() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(media_ + "/exports", ec))
      if (e.is_regular_file() && (e.path().filename().string().starts_with(".") ||
                                  e.path().parent_path().filename() == ".partial"))
        out.push_back(e.path().filename().string());
    return out;
  }

  static inline std::string media_, oldTZ_;
};

TEST_F(ExportE2E, ExportsJoinSegmentsUnderLocalTimeNames) {
  struct Case {
    std::string cam, video;
  } cases[] = {{"avc", "h264"}, {"hevc", "hevc"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cam);
    const std::vector<Seg> segs = recorded(c.cam, "main", 4);
    ASSERT_EQ(segs.size(), 4u);
    EXPECT_TRUE(segs[0].path.starts_with(media_ + "/recordings/")) << segs[0].path;
    // From a second into the second segment to the end of the fourth: three segments joined, cut
    // after the seek into the joined file.
    const int64_t from = segs[1].start + 1000, to = segs[3].end;
    auto name = ExportClip(*w->app, withTimeout(Ctx(), kJobLimit), c.cam, "", from, to);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, c.cam + "-" + kathmandu(from) + ".mp4");
    const std::string out = media_ + "/exports/" + *name;
    EXPECT_EQ(probe(out, "stream=codec_name", "v"), c.video + "\n");
    EXPECT_EQ(probe(out, "stream=codec_name", "a"), "aac\n");
    EXPECT_NEAR(durationOf(out), static_cast<double>(to - from) / 1000, 1.2);

    // A clip inside the first segment only.
    auto shortName = ExportClip(*w->app, withTimeout(Ctx(), kJobLimit), c.cam, "main", segs[0].start, segs[0].start + 1000);
    ASSERT_TRUE(shortName) << shortName.error().message();
    EXPECT_NEAR(durationOf(media_ + "/exports/" + *shortName), 1.0, 0.6);
  }
  EXPECT_EQ(dotted(), std::vector<std::string>{});
}

TEST_F(ExportE2E, ACameraRecordingOnlyItsSubStreamIsExportedFromIt) {
  const std::vector<Seg> segs = recorded("subonly", "sub", 3);
  ASSERT_EQ(segs.size(), 3u);
  EXPECT_TRUE(segments("subonly", "main").empty());
  auto name = ExportClip(*w->app, withTimeout(Ctx(), kJobLimit), "subonly", "main", segs[0].start, segs[2].end);
  ASSERT_TRUE(name) << name.error().message();
  const std::string out = media_ + "/exports/" + *name;
  EXPECT_EQ(probe(out, "stream=codec_name,width,height"), "h264,160,90\n");
  EXPECT_NEAR(durationOf(out), static_cast<double>(segs[2].end - segs[0].start) / 1000, 1.2);
}

TEST_F(ExportE2E, TwoConcurrentExportsOfOneNameEachLeaveAWholeFile) {
  const std::vector<Seg> segs = recorded("avc", "main", 4);
  ASSERT_EQ(segs.size(), 4u);
  const int64_t from = segs[0].start + 500, to = segs[3].end;
  Result<std::string> a = fail("not run"), b = fail("not run");
  {
    std::jthread one([&] { a = ExportClip(*w->app, withTimeout(Ctx(), kJobLimit), "avc", "main", from, to); });
    std::jthread two([&] { b = ExportClip(*w->app, withTimeout(Ctx(), kJobLimit), "avc", "main", from, to); });
  }
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(*a, *b);
  const std::string out = media_ + "/exports/" + *a;
  EXPECT_NEAR(durationOf(out), static_cast<double>(to - from) / 1000, 1.2);
  EXPECT_EQ(probe(out, "stream=codec_name", "v"), "h264\n");
  EXPECT_EQ(dotted(), std::vector<std::string>{});
}

TEST_F(ExportE2E, TimelapsesSqueezeWholeSegmentsInto720Lines) {
  const std::vector<Seg> segs = recorded("hevc", "main", 4);
  ASSERT_EQ(segs.size(), 4u);
  // The range cuts into the first and last segments: both are used whole.
  auto name = Timelapse(*w->app, withTimeout(Ctx(), kJobLimit), "hevc", segs[0].start + 1500, segs[3].start + 10, 2);
  ASSERT_TRUE(name) << name.error().message();
  EXPECT_EQ(*name, "hevc-timelapse-" + kathmandu(segs[0].start + 1500).substr(0, 16) + ".mp4");
  const std::string out = media_ + "/exports/" + *name;
  EXPECT_EQ(probe(out, "stream=codec_name,height"), "h264,720\n");  // no audio
  // Twice as fast as the four segments' own footage, give or take a key frame at either end.
  double footage = 0;
  for (const Seg& s : segs) footage += durationOf(s.path);
  EXPECT_NEAR(durationOf(out), footage / 2, 1.0 + footage / 2 * 0.2) << "footage " << footage << " s";
  EXPECT_EQ(dotted(), std::vector<std::string>{});
}

}  // namespace
}  // namespace wv
