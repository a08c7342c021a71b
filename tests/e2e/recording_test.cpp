// Recording end to end: the real server binary with the stand-in engine and Debian's ffmpeg. The data
// folder is prepared in-process (settings, cameras, an administrator's key), then the binary records
// from the engine's restream; the tests read what it left on disk and in the database, stopping it with
// SIGTERM, killing it (and its children, as a power cut would) with SIGKILL, and starting it again.
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "base/clock.h"
#include "base/process.h"
#include "core/camera.h"
#include "e2e/server.h"
#include "json_value.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace wv::e2e {
namespace {

// The dated tree is in local time, the working folder in UTC: a zone an hour off UTC in winter tells
// the two apart.
constexpr const char* kZone = "Europe/Berlin";

struct Rec {
  std::string camera, stream, path;
  int64_t start = 0, end = 0, size = 0, keep = 0;
};

std::string link(const std::string& name, const std::string& query) {
  return "rtsp://fake.invalid/" + name + "?size=320x180&fps=10&gop=10&" + query;
}

// The local calendar path of a start: "<cam>/YYYY-MM-DD/HH/<stream>-HHMMSS".
std::string datedName(const Rec& r) {
  time_t t = r.start / 1000;
  struct tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{}/{:04}-{:02}-{:02}/{:02}/{}-{:02}{:02}{:02}", r.camera, tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, r.stream, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string ffprobe(const std::string& path, const std::string& entries) {
  ChildSpec spec;
  spec.program = "ffprobe";
  spec.args = {"-v", "error", "-show_entries", entries, "-of", "csv=p=0", path};
  spec.captureOutput = true;
  auto r = runChild(Ctx(), spec);
  return r ? r->out : std::string();
}

class Recording : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (const char* tz = std::getenv("TZ")) oldTZ_ = tz;
    ::setenv("TZ", kZone, 1);
    ::tzset();
  }
  static void TearDownTestSuite() {
    if (oldTZ_.empty())
      ::unsetenv("TZ");
    else
      ::setenv("TZ", oldTZ_.c_str(), 1);
    ::tzset();
  }

  Recording() : server_(withZone(engineEnv())) {}
  static Env withZone(Env env) {
    env.emplace_back("TZ", kZone);
    return env;
  }

  ~Recording() override { kill(SIGTERM); }

  // Writes settings, cameras and an administrator into the data folder the server will use.
  void prepare(int segmentSec, const std::vector<Camera>& cams) {
    auto app = openDataFolder(server_, segmentSec);
    ASSERT_TRUE(app);
    for (Camera c : cams) {
      // The test pictures move (a noise corner, snow): motion events would change the keep marks and
      // fill the small disk with their pictures.
      c.Detect.Source = "off";
      ASSERT_TRUE(app->SaveCamera(c)) << c.ID;
    }
    token_ = ownerToken(*app);
    ASSERT_FALSE(token_.empty());
  }

  void start() {
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(eventually([&] { return server_.port() != 0; }, 30s)) << "the server did not start";
  }

  // Stops the server with sig; with SIGKILL its children die with it, as in a power cut.
  void kill(int sig) {
    if (server_.pid() == 0) return;
    ChildExit e = server_.kill(sig);
    if (sig == SIGTERM) {
      EXPECT_EQ(e.code, 0) << e.errTail;
    }
  }

  std::unique_ptr<DB>& db() {
    if (!db_) {
      auto d = OpenDB(server_.dataDir());
      EXPECT_TRUE(d) << d.error().message();
      if (d) db_ = std::move(*d);
    }
    return db_;
  }

  std::vector<Rec> rows(const std::string& cam = "", const std::string& stream = "") {
    std::vector<Rec> out;
    auto rs = db()->query<std::string, std::string, std::string, int64_t, int64_t, int64_t, int64_t>(
        "SELECT camera,stream,path,start,end,size,keep_until FROM recordings "
        "WHERE (?1='' OR camera=?1) AND (?2='' OR stream=?2) ORDER BY start",
        cam, stream);
    EXPECT_TRUE(rs);
    if (!rs) return out;
    for (auto& [c, s, p, b, e, z, k] : *rs) out.push_back(Rec{c, s, p, b, e, z, k});
    return out;
  }

  std::vector<std::string> footageLog(const std::string& kind) {
    auto rs = db()->query<std::string>("SELECT detail FROM footage_log WHERE kind=? ORDER BY ts", kind);
    return rs ? *rs : std::vector<std::string>{};
  }

  // Every segment file under the media folder's recordings, and those still in working folders.
  std::set<std::string> treeFiles(bool live) {
    std::set<std::string> out;
    fs::path root = fs::path(server_.mediaDir()) / "recordings";
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_regular_file() || it->path().extension() != ".mp4") continue;
      bool inLive = it->path().parent_path().filename() == "_live";
      if (inLive == live) out.insert(it->path().string());
    }
    return out;
  }

  // Nothing waits in a working folder and every file of the dated tree has exactly its row.
  void expectTreeMatchesRows() {
    EXPECT_EQ(treeFiles(true), std::set<std::string>{}) << "segments left unlisted in a working folder";
    std::set<std::string> listed;
    for (const Rec& r : rows()) {
      EXPECT_TRUE(listed.insert(r.path).second) << "two rows for " << r.path;
    }
    EXPECT_EQ(treeFiles(false), listed);
  }

  // GET path as the owner: its JSON, or nothing when it did not answer 200.
  Json getJSON(const std::string& path) {
    auto raw = httpRaw(server_.port(), "GET " + path + " HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + token_ +
                                           "\r\nConnection: close\r\n\r\n");
    if (!raw) return {};
    auto a = parseAnswer(*raw);
    if (!a || a->status != 200) return {};
    return Json::parse(a->body);
  }

  Json footageCheck() { return getJSON("/api/footage-check"); }

  // Stalls or resumes a stream at the stand-in engine's control port.
  bool engineControl(const std::string& what, const std::string& stream) {
    int control = static_cast<int>(Json::parse(readFile(server_.dataDir() + "/fake-go2rtc.json"))["control"].integer());
    auto raw = httpRaw(control, "POST /" + what + "?name=" + stream +
                                    " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    auto a = raw ? parseAnswer(*raw) : std::nullopt;
    return a && a->status == 200;
  }

  // The reasons of the camera's holes in the footage report, oldest first.
  std::vector<std::string> gapReasons(const std::string& cam) {
    std::vector<std::string> out;
    for (const Json& c : footageCheck()["cameras"].items())
      if (c["id"] == cam)
        for (const Json& g : c["gaps"].items()) out.insert(out.begin(), g["reason"].str());
    return out;
  }

  Server server_;
  std::string token_;
  std::unique_ptr<DB> db_;
  static inline std::string oldTZ_;
};

// Two cameras, three recorders: the segments land in the dated tree in local time with their rows and
// keep marks, a G.711 camera is recorded with AAC, SIGTERM lists the last partial segment, and the
// footage check explains the hole of the stop and start.
TEST_F(Recording, RecordsListsAndStopsCleanly) {
  Camera front = continuousCamera("front", link("front", "audio=aac"), link("front_sub", "audio=none"));
  front.Record.Stream = "main";
  front.Record.EventStream = "sub";
  Camera porch = continuousCamera("porch", link("porch", "audio=pcma"));
  porch.Record.Audio = "copy";
  prepare(2, {front, porch});
  start();

  ASSERT_TRUE(eventually(
      [&] {
        return rows("front", "main").size() >= 3 && rows("front", "sub").size() >= 2 &&
               rows("porch", "main").size() >= 2;
      },
      60s))
      << "recording did not produce segments";

  for (const Rec& r : rows()) {
    SCOPED_TRACE(r.path);
    std::string want = (fs::path(server_.mediaDir()) / "recordings" / datedName(r)).string();
    EXPECT_TRUE(r.path.starts_with(want)) << "want " << want << ".mp4";
    EXPECT_TRUE(r.path.ends_with(".mp4"));
    EXPECT_GT(r.end, r.start);
    EXPECT_LE(r.end - r.start, 6000) << "2-second segments (a first one runs longer while the stream starts)";
    EXPECT_GE(r.size, 1024);
    EXPECT_EQ(r.keep, r.camera == "front" && r.stream == "sub" ? -1 : 0) << "keep mark";
  }
  // The G.711 camera's first run fails in the MP4 muxer; the next one encodes AAC without counting a
  // failure.
  std::string porchFile = rows("porch", "main").back().path;
  EXPECT_EQ(ffprobe(porchFile, "stream=codec_name"), "h264\naac\n");
  EXPECT_EQ(footageLog("rec-fail"), std::vector<std::string>{});

  kill(SIGTERM);
  expectTreeMatchesRows();
  EXPECT_EQ(footageLog("start").size(), 1u);
  EXPECT_EQ(footageLog("stop"), std::vector<std::string>{"shutdown"});

  // Down long enough to leave a hole over the 5-second minimum, then recording again.
  size_t before = rows("front", "main").size();
  std::this_thread::sleep_for(7s);
  start();
  ASSERT_TRUE(eventually([&] { return rows("front", "main").size() >= before + 2; }, 60s));
  std::vector<std::string> reasons = gapReasons("front");
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "restart"), reasons.end())
      << "reasons: " << fmt::format("{}", fmt::join(reasons, ","));
  kill(SIGTERM);
  expectTreeMatchesRows();
}

// A server killed mid-segment (with its children, as in a power cut) leaves the open segment in the
// working folder; the next start lists it, and the footage check calls the hole a power cut.
TEST_F(Recording, KilledServerIsRepairedAtStart) {
  prepare(10, {continuousCamera("front", link("front", "audio=aac"))});
  start();
  ASSERT_TRUE(eventually([&] { return rows("front").size() >= 1; }, 60s));
  // Well into the next segment: a file of some size in the working folder.
  std::string open;
  ASSERT_TRUE(eventually(
      [&] {
        for (const std::string& f : treeFiles(true)) {
          std::error_code ec;
          if (fs::file_size(f, ec) > 32 * 1024) open = f;
        }
        return !open.empty();
      },
      30s));
  kill(SIGKILL);
  ASSERT_TRUE(fs::exists(open));
  size_t listed = rows().size();
  std::this_thread::sleep_for(7s);  // down long enough for a hole over the 5-second minimum

  start();
  ASSERT_TRUE(eventually([&] { return !fs::exists(open) && rows().size() > listed; }, 60s));
  EXPECT_TRUE(eventually([&] { return server_.logHas("indexed 1 segment(s) left from before the restart"); }));
  const Rec recovered = rows("front").at(listed);
  EXPECT_GT(recovered.end - recovered.start, 500) << "the cut segment's duration is read from the file";
  EXPECT_NE(ffprobe(recovered.path, "format=duration"), "") << "a cut fragmented MP4 still plays";

  ASSERT_TRUE(eventually([&] { return rows("front").size() >= listed + 2; }, 60s));
  std::vector<std::string> reasons = gapReasons("front");
  EXPECT_NE(std::find(reasons.begin(), reasons.end(), "power"), reasons.end())
      << "reasons: " << fmt::format("{}", fmt::join(reasons, ","));
  kill(SIGTERM);
  expectTreeMatchesRows();
}

// A stream that stops sending media while its connection stays is restarted by the stall timer (three
// one-second segments plus 30 seconds), and recording goes on once media flows again.
TEST_F(Recording, StalledStreamIsRestarted) {
  prepare(1, {continuousCamera("front", link("front", "audio=none"))});
  start();
  ASSERT_TRUE(eventually([&] { return rows("front").size() >= 2; }, 60s));
  ASSERT_TRUE(engineControl("stall", "front"));
  EXPECT_TRUE(eventually([&] { return server_.logHas("recorder front/main: no new footage for"); }, 90s));
  ASSERT_TRUE(engineControl("resume", "front"));
  size_t n = rows("front").size();
  EXPECT_TRUE(eventually([&] { return rows("front").size() >= n + 2; }, 60s)) << "recording did not resume";
  kill(SIGTERM);
  expectTreeMatchesRows();
}

// A stalled stream keeps its place in the engine's list, but nothing is recorded: once its recorder has
// written nothing for a segment and the margin (2 s + 30 s) the camera is not online, and the offline
// watch's next tick (every minute) raises the recording problem. Media again, and it is online again.
TEST_F(Recording, SilentRecorderMakesItsCameraNotOnline) {
  prepare(2, {continuousCamera("front", link("front", "audio=none"))});
  start();
  ASSERT_TRUE(eventually([&] { return rows("front").size() >= 2; }, 60s));
  auto health = [&] { return getJSON("/api/state")["health"]["front"]; };
  ASSERT_TRUE(eventually([&] { return health()["online"] == true; }, 30s)) << health();

  ASSERT_TRUE(engineControl("stall", "front"));
  ASSERT_TRUE(eventually([&] { return health()["recording"][0]["silent"] == true; }, 120s)) << health();
  EXPECT_NE(health()["online"], true);
  ASSERT_TRUE(eventually(
      [&] {
        for (const Json& p : getJSON("/api/problems").items())
          if (p["key"] == "recording|front|recorder-main" && p["status"] == "open") return true;
        return false;
      },
      150s))
      << getJSON("/api/problems");

  ASSERT_TRUE(engineControl("resume", "front"));
  EXPECT_TRUE(eventually([&] { return health()["online"] == true; }, 120s)) << health();
  kill(SIGTERM);
}

// A full disk: the media folder is a 2 MB memory file system in the server's own mount namespace.
// ffmpeg fails to write, and the failure reaches the footage log, where the check reads it as "disk";
// retention's first pass finds the disk short of free space, deletes the oldest footage and notes it.
TEST_F(Recording, FullDiskIsNoted) {
  auto can = runChild(Ctx(), ChildSpec{.program = "unshare",
                                       .args = {"-m", "sh", "-c", "mount -t tmpfs -o size=64k tmpfs /mnt"}});
  if (!can || !can->ok()) GTEST_SKIP() << "mount namespaces are not available here";

  prepare(2, {continuousCamera("front", link("front", "audio=none&bitrate=4000&pattern=snow"))});
  server_.wrapWith({"unshare", "-m", "sh", "-c",
                    "mount -t tmpfs -o size=2m tmpfs \"$WV_MEDIA\" && exec \"$0\""});
  start();
  ASSERT_TRUE(eventually(
      [&] {
        for (const std::string& d : footageLog("rec-fail"))
          if (d.find("No space left on device") != std::string::npos) return true;
        return false;
      },
      90s))
      << "no recording failure for the full disk";
  EXPECT_TRUE(eventually([&] { return !footageLog("disk-full").empty(); }, 60s)) << "no disk-full note";
  kill(SIGTERM);
}

}  // namespace
}  // namespace wv::e2e
