// Segment indexing through a real App on temporary folders: the move into the dated tree, the rows and
// their keep marks, the retries on a busy database, the recovery of leftovers at start, the footage
// check's listing of stray files and the duration probe (with Debian's ffmpeg and ffprobe).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "core/settings_values.h"
#include "events/events.h"
#include "ops/backup.h"
#include "store/db.h"
#include "streams/recorder.h"
#include "streams/segments.h"
#include "testkit.h"

namespace wv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int64_t kDayMs = 86'400'000;

// Sets an environment variable (TZ is re-read at once) and puts the old value back at the end.
class EnvGuard {
 public:
  EnvGuard(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
    ::tzset();
  }
  ~EnvGuard() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
    ::tzset();
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Written with O_CLOEXEC, so a child spawned meanwhile by another thread cannot hold it open for
// writing (which would make an executable "busy").
void writeFile(const std::string& path, const std::string& bytes, mode_t mode = 0644) {
  ASSERT_TRUE(mkdirAll(fs::path(path).parent_path().string(), 0755));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ::close(fd);
  ::chmod(path.c_str(), mode);
}

int64_t utcMs(int y, int mo, int d, int h, int mi, int s) {
  std::tm t = calendarTm(y, mo, d, h, mi, s);
  return static_cast<int64_t>(::timegm(&t)) * 1000;
}

struct Rec {
  std::string camera, stream;
  int64_t start = 0, end = 0;
  std::string path;
  int64_t size = 0, keep = 0;
};

class Segments : public AppFixture {
 protected:
  static void SetUpTestSuite() {
    // A real 3-second fragmented MP4, as the recorders write them, and the same cut short as a killed
    // server leaves it.
    sampleDir = (fs::temp_directory_path() / ("wv-seg-sample-" + std::to_string(::getpid()))).string();
    fs::create_directories(sampleDir);
    ChildSpec spec;
    spec.program = "ffmpeg";
    spec.args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=10",
                 "-t", "3", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10", "-movflags",
                 "+frag_keyframe+empty_moov+default_base_moof", "-f", "mp4", sampleDir + "/full.mp4"};
    auto r = runChild(Ctx(), spec);
    ASSERT_TRUE(r && r->ok()) << (r ? r->errTail : r.error().message());
    sample = readFile(sampleDir + "/full.mp4");
    ASSERT_GT(sample.size(), 8000u);
  }
  static void TearDownTestSuite() { fs::remove_all(sampleDir); }

  void SetUp() override {
    AppFixture::SetUp();
    setSegmentSleep([this](const Ctx&, Duration d) {
      {
        std::lock_guard lock(mu);
        waits.push_back(d);
      }
      if (onWait) onWait();
      return true;
    });
  }
  void TearDown() override {
    setSegmentSleep({});
    AppFixture::TearDown();
  }

  std::string live(const std::string& cam, const std::string& name) {
    return app->mediaPath({"recordings"}) + "/" + cam + "/_live/" + name;
  }
  // Where the dated tree keeps a segment of this start (local time).
  std::string treePath(const std::string& cam, int64_t startMs, const std::string& stream,
                       const std::string& suffix = "") {
    LocalStamp at = localStamp(startMs);
    return app->mediaPath({"recordings"}) + "/" + cam + "/" + at.day + "/" + at.hour + "/" + stream + "-" + at.hms +
           suffix + ".mp4";
  }

  std::vector<Rec> rows() {
    auto r = app->db().query<std::string, std::string, int64_t, int64_t, std::string, int64_t, int64_t>(
        "SELECT camera,stream,start,end,path,size,keep_until FROM recordings ORDER BY id");
    EXPECT_TRUE(r) << r.error().message();
    std::vector<Rec> out;
    if (r) {
      for (auto& [c, s, st, en, p, sz, k] : *r) out.push_back({c, s, st, en, p, sz, k});
    }
    return out;
  }
  Rec lastRow() {
    auto all = rows();
    EXPECT_FALSE(all.empty());
    return all.empty() ? Rec{} : all.back();
  }
  int64_t addRow(const std::string& cam, int64_t start, int64_t end, int64_t keep, const std::string& path = "x") {
    auto r = app->db().execResult(
        "INSERT INTO recordings(camera,stream,start,end,path,keep_until) VALUES(?,'main',?,?,?,?)", cam, start, end,
        path, keep);
    EXPECT_TRUE(r) << r.error().message();
    return r ? r->lastInsertId : 0;
  }
  int64_t keepOf(int64_t id) {
    auto k = app->db().queryOne<int64_t>("SELECT keep_until FROM recordings WHERE id=?", id);
    return k && *k ? **k : -99;
  }
  void addEvent(const std::string& cam, int64_t start, int64_t end) {
    ASSERT_TRUE(app->db().exec("INSERT INTO events(camera,kind,start,end) VALUES(?,'motion',?,?)", cam, start, end));
  }

  Camera cam(const std::string& id, const std::string& mode, const std::string& stream, bool sub) {
    Camera c;
    c.ID = id;
    c.Name = id;
    c.Enabled = true;
    c.MainURL = "rtsp://127.0.0.1:8554/" + id;
    if (sub) c.SubURL = "rtsp://127.0.0.1:8554/" + id + "_sub";
    c.Record.Mode = mode;
    c.Record.Stream = stream;
    c.Record.EventStream = "sub";
    c.Record.PreSec = 10;
    c.Record.PostSec = 20;
    return c;
  }

  std::vector<Duration> takeWaits() {
    std::lock_guard lock(mu);
    return std::exchange(waits, {});
  }
  bool backupWoken() { return app->backup->wake.waitUntil(Ctx(), TimePoint::min()); }

  static inline std::string sampleDir;
  static inline std::string sample;

  std::mutex mu;
  std::vector<Duration> waits;
  LogCapture logs;
  std::function<void()> onWait;
};

// ---- indexSegment ----

TEST_F(Segments, TinyOrMissingFilesAreNotListed) {
  std::string small = live("porch", "main-20250101-120000.mp4");
  writeFile(small, std::string(500, 'x'));
  EXPECT_FALSE(indexSegment(*app, "porch", "main", small, 60));
  EXPECT_FALSE(fs::exists(small));
  EXPECT_FALSE(indexSegment(*app, "porch", "main", live("porch", "main-20250101-120100.mp4"), 60));
  EXPECT_TRUE(rows().empty());
  EXPECT_FALSE(backupWoken());
}

// The working-folder name carries UTC; the tree is named in local time; a second segment of the same
// start gets a suffixed name and leaves the first one untouched.
TEST_F(Segments, NameStartIsUTCAndTheTreeIsLocal) {
  struct Case {
    const char* tz;
    const char* cam;
    const char* place;  // relative to recordings/<cam>
  } cases[] = {
      {"UTC0", "c0", "2025-01-01/23/main-235930"},
      {"CET-1", "c1", "2025-01-02/00/main-005930"},
      {"EST5", "c2", "2025-01-01/18/main-185930"},
  };
  const int64_t start = utcMs(2025, 1, 1, 23, 59, 30);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    EnvGuard tz("TZ", c.tz);
    std::string first = live(c.cam, "main-20250101-235930.mp4");
    writeFile(first, std::string(2000, 'a'));
    ASSERT_TRUE(indexSegment(*app, c.cam, "main", first, 60));
    std::string want = app->mediaPath({"recordings"}) + "/" + c.cam + "/" + c.place + ".mp4";
    EXPECT_FALSE(fs::exists(first));
    EXPECT_EQ(fs::file_size(want), 2000u);
    Rec r = lastRow();
    EXPECT_EQ(r.camera, c.cam);
    EXPECT_EQ(r.stream, "main");
    EXPECT_EQ(r.start, start);
    EXPECT_EQ(r.end, start + 60'000);
    EXPECT_EQ(r.path, want);
    EXPECT_EQ(r.size, 2000);
    EXPECT_TRUE(backupWoken());

    writeFile(first, std::string(3000, 'b'));
    ASSERT_TRUE(indexSegment(*app, c.cam, "main", first, 60));
    Rec second = lastRow();
    // Beside the first under the same name with "-" and a suffix of digits and small letters.
    const std::string stem = "/" + std::string(c.place) + "-";
    auto at = second.path.rfind(stem);
    std::string suffix = at == std::string::npos ? "" : second.path.substr(at + stem.size());
    EXPECT_TRUE(suffix.size() > 4 && suffix.ends_with(".mp4") &&
                std::all_of(suffix.begin(), suffix.end() - 4,
                            [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z'); }))
        << second.path;
    EXPECT_EQ(second.start, start);
    EXPECT_EQ(fs::file_size(second.path), 3000u);
    EXPECT_EQ(fs::file_size(want), 2000u);
  }
}

// A link planted in the recordings tree is never followed: the segment stays in its working folder,
// listed under that path, and nothing is made or moved outside the media folder.
TEST_F(Segments, LinksInTheTreeAreNotFollowed) {
  EnvGuard tz("TZ", "UTC0");
  const std::string outside = dir + "/outside";
  ASSERT_TRUE(mkdirAll(outside, 0755));
  ASSERT_TRUE(mkdirAll(app->mediaPath({"recordings", "front"}), 0755));
  fs::create_symlink(outside, app->mediaPath({"recordings", "front", "2025-01-01"}));
  std::string seg = live("front", "main-20250101-120000.mp4");
  writeFile(seg, std::string(2000, 'a'));
  ASSERT_TRUE(indexSegment(*app, "front", "main", seg, 60));
  EXPECT_TRUE(fs::exists(seg));
  EXPECT_EQ(lastRow().path, seg);
  EXPECT_TRUE(fs::is_empty(outside));
}

TEST_F(Segments, DurationOutsideTheRangeComesFromTheFileTimes) {
  EnvGuard tz("TZ", "UTC0");
  const int64_t s = utcMs(2025, 3, 4, 12, 0, 0);
  struct Case {
    const char* name;
    double dur;
    int64_t mtime;
    int64_t start, end;
  } cases[] = {
      {"main-20250304-120000.mp4", 60, s + 61'000, s, s + 60'000},
      {"main-20250304-120000.mp4", 59.9996, s + 61'000, s, s + 59'999},  // truncated to whole ms
      {"main-20250304-120000.mp4", 0, s + 42'500, s, s + 42'500},
      {"main-20250304-120000.mp4", -3, s + 42'500, s, s + 42'500},
      {"main-20250304-120000.mp4", 3601, s + 42'500, s, s + 42'500},
      {"main-20250304-120000.mp4", 0, s - 10'000, s, s},  // changed "before" it began: no length
      {"main-x.mp4", 30, s + 7'250, s - 22'750, s + 7'250},
      {"main-20250231-120000.mp4", 30, s + 7'250, s - 22'750, s + 7'250},  // no 31 February
      {"main-20250304-126000.mp4", 0, s + 7'250, s + 7'250, s + 7'250},    // no minute 60
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.dur));
    std::string p = live("yard", c.name);
    writeFile(p, std::string(1024, 'v'));
    setMtimeMs(p, c.mtime);
    ASSERT_TRUE(indexSegment(*app, "yard", "main", p, c.dur));
    Rec r = lastRow();
    EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.end, c.end);
    // Named by the start (a suffix once the name is taken).
    std::string want = treePath("yard", c.start, "main");
    EXPECT_TRUE(r.path.starts_with(want.substr(0, want.size() - 4))) << r.path;
  }
}

// ---- keep marks ----

TEST_F(Segments, KeepMarksFollowModeStreamAndEvents) {
  Camera cont = cam("cont", "continuous", "main", true);
  cont.Record.EventDays = 7;
  ASSERT_TRUE(app->SaveCamera(cont));
  ASSERT_TRUE(app->SaveCamera(cam("evts", "events", "main", true)));
  ASSERT_TRUE(app->SaveCamera(cam("nosub", "continuous", "sub", false)));
  ASSERT_TRUE(app->SaveCamera(cam("odd", "continuous", "hd", true)));  // its recorder writes "main"
  const int64_t days = eventDays(*app->Settings());

  const int64_t e0 = 1'700'000'000'000, e1 = e0 + 60'000;
  addEvent("cont", e0, e1);
  addEvent("evts", e0, 0);  // still open
  addEvent("gone", e0, e1);
  struct Case {
    const char* what;
    const char* cam;
    const char* stream;
    int64_t start, end, keep;
  } cases[] = {
      {"continuous stream, no event", "cont", "main", e0 - 600'000, e0 - 540'000, kKeepContinuous},
      {"event stream, no event", "cont", "sub", e0 - 600'000, e0 - 540'000, kKeepShort},
      {"event stream over the event", "cont", "sub", e0, e0 + 60'000, e0 + 60'000 + 7 * kDayMs},
      {"within the post margin", "cont", "main", e1 + 19'000, e1 + 79'000, e1 + 79'000 + 7 * kDayMs},
      {"at the end of the post margin", "cont", "main", e1 + 20'000, e1 + 80'000, kKeepContinuous},
      {"within the pre margin", "cont", "main", e0 - 69'000, e0 - 9'000, e0 - 9'000 + 7 * kDayMs},
      {"at the start of the pre margin", "cont", "sub", e0 - 70'000, e0 - 10'000, kKeepShort},
      {"events mode, before the event", "evts", "main", e0 - 600'000, e0 - 540'000, kKeepShort},
      {"a day into an open event", "evts", "main", e0 + kDayMs, e0 + kDayMs + 60'000,
       e0 + kDayMs + 60'000 + days * kDayMs},
      {"sub counts as main without a sub link", "nosub", "main", e0, e0 + 60'000, kKeepContinuous},
      {"an unknown stream setting records main", "odd", "main", e0 - 600'000, e0 - 540'000, kKeepContinuous},
      {"camera no longer configured", "old", "sub", e0, e0 + 60'000, kKeepContinuous},
      {"old camera with an event (default margins)", "gone", "sub", e1 + 9'000, e1 + 69'000,
       e1 + 69'000 + days * kDayMs},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    recordSegmentRow(*app, c.cam, c.stream, "/x.mp4", c.start, c.end, 5000);
    EXPECT_EQ(lastRow().keep, c.keep);
  }
}

TEST_F(Segments, EventMarksOnlyRise) {
  Camera c = cam("cont", "continuous", "main", true);
  c.Record.EventDays = 7;
  ASSERT_TRUE(app->SaveCamera(c));
  const int64_t e0 = 1'700'000'000'000, e1 = e0 + 60'000;
  // pre margin 10 s, post margin 20 s
  int64_t before = addRow("cont", e0 - 70'000, e0 - 10'000, kKeepShort);  // ends where the margin begins
  int64_t head = addRow("cont", e0 - 60'000, e0, kKeepShort);
  int64_t tail = addRow("cont", e1, e1 + 19'999, kKeepContinuous);
  int64_t after = addRow("cont", e1 + 20'000, e1 + 80'000, kKeepShort);  // begins where the margin ends
  int64_t other = addRow("porch", e0, e1, kKeepShort);

  Event starred;
  starred.Camera = "cont";
  starred.Start = e0;
  starred.End = e1;
  starred.Starred = true;
  markEventFootage(*app, starred);
  EXPECT_EQ(keepOf(head), kKeepStarred);
  EXPECT_EQ(keepOf(tail), kKeepStarred);
  EXPECT_EQ(keepOf(before), kKeepShort);
  EXPECT_EQ(keepOf(after), kKeepShort);
  EXPECT_EQ(keepOf(other), kKeepShort);

  // A later, ordinary event over the same footage leaves the larger mark; it marks what is beyond.
  Event later = starred;
  later.Starred = false;
  later.End = e1 + 60'000;
  markEventFootage(*app, later);
  EXPECT_EQ(keepOf(head), kKeepStarred);
  EXPECT_EQ(keepOf(tail), kKeepStarred);
  EXPECT_EQ(keepOf(after), e1 + 60'000 + 7 * kDayMs);

  // An earlier end never lowers a mark.
  later.End = e1;
  markEventFootage(*app, later);
  EXPECT_EQ(keepOf(after), e1 + 60'000 + 7 * kDayMs);

  // An open event counts until now.
  Event open = later;
  open.End = 0;
  open.Start = e1 + 30'000;
  int64_t t0 = nowMs();
  markEventFootage(*app, open);
  int64_t t1 = nowMs();
  EXPECT_GE(keepOf(after), t0 + 7 * kDayMs);
  EXPECT_LE(keepOf(after), t1 + 7 * kDayMs);

  // Events of cameras that are not configured mark nothing.
  Event stray = starred;
  stray.Camera = "porch";
  markEventFootage(*app, stray);
  EXPECT_EQ(keepOf(other), kKeepShort);
}

// ---- the busy database ----

// The insert fails with a chosen error while fail_plan holds rows; every wait takes one away.
TEST_F(Segments, BusyDatabaseIsRetriedWithGrowingWaits) {
  ASSERT_TRUE(app->db().exec(R"(
CREATE TABLE fail_plan(id INTEGER PRIMARY KEY, kind TEXT NOT NULL);
CREATE TRIGGER fail_locked BEFORE INSERT ON recordings
  WHEN (SELECT kind FROM fail_plan ORDER BY id LIMIT 1) = 'locked'
  BEGIN SELECT RAISE(ABORT, 'database is locked'); END;
CREATE TRIGGER fail_busy BEFORE INSERT ON recordings
  WHEN (SELECT kind FROM fail_plan ORDER BY id LIMIT 1) = 'busy'
  BEGIN SELECT RAISE(ABORT, 'Database BUSY'); END;
CREATE TRIGGER fail_other BEFORE INSERT ON recordings
  WHEN (SELECT kind FROM fail_plan ORDER BY id LIMIT 1) = 'other'
  BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END;
)"));
  onWait = [this] { (void)app->db().exec("DELETE FROM fail_plan WHERE id=(SELECT MIN(id) FROM fail_plan)"); };

  struct Case {
    const char* kind;
    int failures;
    std::size_t waits;
    bool listed;
    const char* error;
  } cases[] = {
      {"locked", 3, 3, true, ""},
      {"busy", 2, 2, true, ""},
      {"locked", 20, 11, false, "database is locked"},  // 12 attempts, no wait after the last
      {"other", 1, 0, false, "disk I/O error"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " x" + std::to_string(c.failures));
    ASSERT_TRUE(app->db().exec("DELETE FROM fail_plan"));
    for (int i = 0; i < c.failures; ++i) ASSERT_TRUE(app->db().exec("INSERT INTO fail_plan(kind) VALUES(?)", c.kind));
    (void)backupWoken();
    std::string name = "seg-" + std::to_string(++n) + ".mp4";
    std::size_t before = rows().size();
    recordSegmentRow(*app, "porch", "main", "/m/recordings/porch/" + name, 1000, 2000, 4096);

    std::vector<Duration> got = takeWaits();
    ASSERT_EQ(got.size(), c.waits);
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_NEAR(std::chrono::duration<double>(got[i]).count(), std::pow(1.5, static_cast<double>(i)), 1e-6);
    }
    EXPECT_EQ(rows().size(), before + (c.listed ? 1 : 0));
    EXPECT_EQ(backupWoken(), c.listed);
    if (!c.listed) {
      EXPECT_TRUE(logs.has("recording porch: couldn't list " + name + " yet (" + c.error +
                         "); the footage check will add it"));
    }
  }
}

// ---- leftovers at start ----

class OpenSegments : public RecorderManager {
 public:
  OpenSegments(App& a, std::set<std::string> open) : RecorderManager(a), open_(std::move(open)) {}
  bool isOpen(const std::string& path) const override { return open_.contains(path); }

 private:
  std::set<std::string> open_;
};

TEST_F(Segments, LeftoversAreTheSegmentFilesOfWorkingFolders) {
  writeFile(live("porch", "main-20250101-000000.mp4"), "x");
  writeFile(live("porch", "sub-20250101-000000.mp4"), "x");
  writeFile(live("porch", "notes.txt"), "x");
  ASSERT_TRUE(mkdirAll(live("porch", "folder.mp4"), 0755));
  writeFile(live("old_cam", "main-20240101-000000.mp4"), "x");
  writeFile(app->mediaPath({"recordings", "porch", "main-20250101-000000.mp4"}), "x");  // not in _live
  writeFile(app->mediaPath({"recordings", "stray.mp4"}), "x");
  ASSERT_TRUE(mkdirAll(app->mediaPath({"recordings", "empty"}), 0755));

  OpenSegments rec(*app, {});
  std::vector<std::string> got;
  for (const orphanSegment& o : rec.Prepare({})) got.push_back(o.cam + " " + o.stream + " " + o.path);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{
                     "old_cam main " + live("old_cam", "main-20240101-000000.mp4"),
                     "porch main " + live("porch", "main-20250101-000000.mp4"),
                     "porch sub " + live("porch", "sub-20250101-000000.mp4"),
                 }));
  EXPECT_TRUE(RecorderManager().Prepare({}).empty());  // a manager without an App finds nothing
}

// What a server killed mid-segment leaves: a cut fragmented MP4 (its length from ffprobe), a file
// ffprobe cannot read (its length from its times), a tiny file, a file a recorder still writes.
TEST_F(Segments, RecoverIndexesWhatAKilledServerLeft) {
  EnvGuard tz("TZ", "UTC0");
  const int64_t s = utcMs(2025, 6, 1, 10, 0, 0);
  std::string cut = live("porch", "main-20250601-100000.mp4");
  writeFile(cut, sample.substr(0, 6000));
  setMtimeMs(cut, s + 50'000);
  std::string garbage = live("porch", "sub-20250601-100000.mp4");
  writeFile(garbage, std::string(4000, 'g'));
  setMtimeMs(garbage, s + 30'000);
  std::string tiny = live("porch", "main-20250601-100100.mp4");
  writeFile(tiny, std::string(100, 't'));
  setMtimeMs(tiny, s);
  std::string writing = live("yard", "main-20250601-100000.mp4");
  writeFile(writing, sample);
  setMtimeMs(writing, s);

  OpenSegments rec(*app, {writing});
  std::vector<orphanSegment> left = rec.Prepare({});
  ASSERT_EQ(left.size(), 4u);
  left.push_back({"porch", "main", live("porch", "main-20250601-100200.mp4")});  // gone meanwhile
  rec.RecoverSegments(left);

  std::vector<Rec> got = rows();
  ASSERT_EQ(got.size(), 2u);
  std::sort(got.begin(), got.end(), [](const Rec& a, const Rec& b) { return a.stream < b.stream; });
  EXPECT_EQ(got[0].stream, "main");
  EXPECT_EQ(got[0].start, s);
  EXPECT_GT(got[0].end - got[0].start, 0);
  EXPECT_LT(got[0].end - got[0].start, 3000);  // what ffprobe found in the cut file, not its times
  EXPECT_EQ(got[0].path, treePath("porch", s, "main"));
  EXPECT_EQ(got[1].stream, "sub");
  EXPECT_EQ(got[1].end, s + 30'000);
  EXPECT_FALSE(fs::exists(tiny));
  EXPECT_TRUE(fs::exists(writing));
  EXPECT_TRUE(takeWaits().empty());
  EXPECT_TRUE(logs.has("recordings: indexed 2 segment(s) left from before the restart"));
}

// A leftover written to a moment ago is looked at again 6 seconds after its last change; it is left
// alone when it changed meanwhile.
TEST_F(Segments, RecoverWaitsForAFreshSegmentToSettle) {
  for (bool grows : {false, true}) {
    SCOPED_TRACE(grows ? "grows" : "still");
    std::string p = live(grows ? "b" : "a", "main-20250601-100000.mp4");
    writeFile(p, std::string(2048, 'f'));
    onWait = [&] {
      if (grows) {
        std::ofstream(p, std::ios::app) << "more";
      }
    };
    OpenSegments rec(*app, {});
    rec.RecoverSegments({{grows ? "b" : "a", "main", p}});
    std::vector<Duration> w = takeWaits();
    ASSERT_EQ(w.size(), 1u);
    EXPECT_GT(w[0], 1s);
    EXPECT_LE(w[0], 6s);
    EXPECT_EQ(fs::exists(p), grows);
  }
  EXPECT_EQ(rows().size(), 1u);
}

// ---- the footage check's listing ----

TEST_F(Segments, ReconcileListsSettledFilesWithoutARow) {
  EnvGuard tz("TZ", "WVT-5:30");  // a half-hour offset shows any mix-up of local time and UTC
  const int64_t now = nowMs();
  const int64_t from = now - 3 * 3'600'000;
  const int64_t a = (now - 2 * 3'600'000) / 60'000 * 60'000;
  auto put = [&](const std::string& cam, int64_t start, const std::string& suffix, const std::string& bytes,
                 int64_t mtime) {
    std::string p = treePath(cam, start, "main", suffix);
    writeFile(p, bytes);
    setMtimeMs(p, mtime);
    return p;
  };
  const int64_t old = now - 200'000;
  std::string listedA = put("porch", a, "", sample, old);
  std::string listedB = put("porch", a + 60'000, "-k3x", sample, old);
  put("porch", a + 120'000, "", sample, now - 60'000);  // too fresh
  put("porch", a + 180'000, ".part", sample, old);  // unfinished
  std::string known = put("porch", a + 240'000, "", sample, old);  // has its row
  addRow("porch", a + 250'000, a + 253'000, 0, known);
  put("porch", a + 300'000, "", sample, old);  // a row of that start exists
  addRow("porch", a + 300'000, a + 303'000, 0, "/elsewhere/main.mp4");
  put("porch", a + 360'000, "", std::string(4000, 'g'), old);  // ffprobe cannot read it
  put("porch", a + 420'000, "", std::string(500, 's'), old);  // too small
  put("porch", from - 600'000, "", sample, old);  // before the window
  std::string listedC = put("yard", a, "", sample, old);

  EXPECT_EQ(reconcileFootage(*app, 3h), 3);
  std::vector<Rec> got = rows();
  ASSERT_EQ(got.size(), 5u);
  std::set<std::string> paths;
  for (std::size_t i = 2; i < got.size(); ++i) {
    paths.insert(got[i].path);
    EXPECT_NEAR(static_cast<double>(got[i].end - got[i].start), 3000, 100);
    EXPECT_EQ(got[i].size, static_cast<int64_t>(sample.size()));
  }
  EXPECT_EQ(paths, (std::set<std::string>{listedA, listedB, listedC}));
  for (const Rec& r : got) {
    if (r.path == listedA || r.path == listedC) {
      EXPECT_EQ(r.start, a);
    } else if (r.path == listedB) {
      EXPECT_EQ(r.start, a + 60'000);
    }
  }
  EXPECT_TRUE(logs.has("footage check: listed 3 saved segment(s) that were missing from the list"));
  auto act = app->db().queryOne<std::string>("SELECT msg FROM activity WHERE area='recording' AND level='info'");
  ASSERT_TRUE(act && *act);
  EXPECT_EQ(**act, "Footage check found and listed 3 saved minute(s) that were missing");

  EXPECT_EQ(reconcileFootage(*app, 3h), 0);  // a second pass finds nothing new
}

// ---- ffprobe ----

TEST_F(Segments, ProbeDurationOfARealFile) {
  std::string p = dir + "/clip.mp4";
  writeFile(p, sample);
  EXPECT_NEAR(probeDuration(*app, p), 3.0, 0.2);
  EXPECT_EQ(probeDuration(*app, dir + "/none.mp4"), 0);

  // No ffprobe at all.
  std::string empty = dir + "/nothing";
  ASSERT_TRUE(mkdirAll(empty, 0755));
  EnvGuard path("PATH", empty);
  EXPECT_EQ(ffprobePath(*app), "ffprobe");
  EXPECT_EQ(probeDuration(*app, p), 0);
}

TEST_F(Segments, FfprobeBesideTheConfiguredFfmpeg) {
  std::string bin = dir + "/bin";
  writeFile(bin + "/ffprobe", "#!/bin/sh\n", 0755);
  ASSERT_TRUE(mkdirAll(dir + "/nobin", 0755));
  struct Case {
    std::string ffmpeg, want;
  } cases[] = {
      {"", "ffprobe"},
      {"ffmpeg", "ffprobe"},
      {"./ffmpeg", "ffprobe"},
      {bin + "/ffmpeg", bin + "/ffprobe"},
      // The folder is read as the system reads it, never cleaned as text: "sub" does not exist.
      {bin + "//sub/../ffmpeg", "ffprobe"},
      {bin + "/../bin/ffmpeg", bin + "/../bin/ffprobe"},
      {"/ffmpeg", "ffprobe"},
      {dir + "/nobin/ffmpeg", "ffprobe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ffmpeg);
    cfg.FFmpeg = c.ffmpeg;
    open();
    EXPECT_EQ(ffprobePath(*app), c.want);
  }
}

// A stand-in ffprobe prints a chosen text and exits with a chosen status.
TEST_F(Segments, ProbeDurationReadsOnlyAPlausibleNumber) {
  std::string bin = dir + "/bin";
  writeFile(bin + "/ffprobe",
            "#!/bin/sh\n"
            "d=$(dirname \"$0\")\n"
            "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$d/args\"\n"
            "cat \"$d/out\"\n"
            "exit $(cat \"$d/rc\")\n",
            0755);
  cfg.FFmpeg = bin + "/ffmpeg";
  open();
  struct Case {
    const char* out;
    int rc;
    double want;
  } cases[] = {
      {"12.5\n", 0, 12.5},  {"  7.25  \n", 0, 7.25}, {"21600.000000\n", 0, 21600}, {"21600.5\n", 0, 0},
      {"N/A\n", 0, 0},      {"0.000000\n", 0, 0},    {"-4\n", 0, 0},              {"5\n", 1, 0},
      {"", 0, 0},           {"3.0\n2.0\n", 0, 0},    {"nan\n", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    writeFile(bin + "/out", c.out);
    writeFile(bin + "/rc", std::to_string(c.rc));
    EXPECT_EQ(probeDuration(*app, "/media/clip.mp4"), c.want);
  }
  EXPECT_EQ(readFile(bin + "/args"), "-v\nerror\n-show_entries\nformat=duration\n-of\ncsv=p=0\n/media/clip.mp4\n");
  (void)probeDuration(*app, "-clip.mp4");  // never read as an option
  EXPECT_EQ(readFile(bin + "/args"), "-v\nerror\n-show_entries\nformat=duration\n-of\ncsv=p=0\nfile:-clip.mp4\n");
}

}  // namespace
}  // namespace wv
