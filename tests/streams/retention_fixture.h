// What the retention tests share: a real App with synthetic segment and event rows, their files, an
// injected clock and disk, and what the pass reported.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "base/clock.h"
#include "fake_time.h"
#include "core/camera.h"
#include "json_value.h"
#include "ops/problems.h"
#include "settings_edit.h"
#include "store/db.h"
#include "streams/retention.h"
#include "streams/segments.h"
#include "testkit.h"

namespace wv {

// Puts an app on a fake clock and gives the tests short ways to add cameras, footage and events
// and to see what a retention pass left of them. SetUp() fills `env`, which the tests hand to
// RunRetention, with callbacks that take the disk's state from a replaceable function and record
// notes and indexing calls in lists. seg() and event() return row ids, and row(), file() and
// eventRow() take these to tell what survived. Tests count ages back from `now`, so it has to
// follow the fake clock.
inline void writeBytes(const std::string& path, std::size_t bytes = 16) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << std::string(bytes, 'x');
}

class Retention : public AppFixture {
 protected:
  void SetUp() override {
    // Set before the base SetUp(), so that what it starts already finds the fake clock.
    timeSource = &time;
    AppFixture::SetUp();
    now = time.wallMs();
    // Looks up `disk` at each call, so a test may replace it after SetUp() or between two passes.
    env.disk = [this](const std::string&) { return disk(); };
    env.note = [this](StreamsServices&, std::string_view cam, std::string_view kind, std::string_view detail) {
      notes.push_back(std::string(cam) + "|" + std::string(kind) + "|" + std::string(detail));
    };
    env.index = [this](StreamsServices&, std::string_view cam, std::string_view stream, const std::string& path,
                       double) {
      indexed.push_back(std::string(cam) + "|" + std::string(stream) + "|" + path);
      return true;
    };
  }

  // Zero leaves the camera to the global setting: with 14 global days it loses footage 15 days
  // old, while one with 3 days of its own loses footage 4 days old.
  void addCamera(const std::string& id, int ownDays = 0, double maxGB = 0) {
    Camera c;
    c.ID = id;
    c.Name = "Cam " + id;
    c.Enabled = true;
    c.MainURL = "rtsp://cam.invalid/" + id;
    c.Record.ContinuousDays = ownDays;
    c.Record.MaxGB = maxGB;
    ASSERT_TRUE(app->SaveCamera(c));
  }
  // Overlays the storage section of the settings with these keys and saves.
  void storage(const Json& keys) { ASSERT_TRUE(editSettings(*app, Json::object({{"storage", keys}}).dump())); }

  std::string segPath(const std::string& cam, int64_t start) {
    LocalStamp at = localStamp(start);
    // The counter keeps paths apart when two segments of a camera start in the same second.
    return app->mediaPath({"recordings"}) + "/" + cam + "/" + at.day + "/" + at.hour + "/main-" + at.hms + "-" +
           std::to_string(++made) + ".mp4";
  }
  // A segment row ending at `end`, one minute long, with its file unless told otherwise.
  int64_t seg(const std::string& cam, int64_t end, int64_t keep, int64_t size = 100, bool file = true) {
    // Messages that name the oldest footage give this start: a segment ending 90 minutes ago shows
    // as 91.
    const int64_t start = end - kMin;
    std::string path = segPath(cam, start);
    // The file gets 16 bytes whatever `size` says, so a row can claim 100 MB without filling the
    // disk.
    if (file) writeBytes(path);
    auto r = app->db().execResult(
        "INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) VALUES(?,?,?,?,?,?,?)", cam, "main",
        start, end, path, size, keep);
    EXPECT_TRUE(r);
    // Kept here because file() needs the path after the pass has deleted the row.
    paths[r->lastInsertId] = path;
    return r->lastInsertId;
  }
  bool row(int64_t id) {
    auto n = app->db().queryOne<int64_t>("SELECT COUNT(*) FROM recordings WHERE id=?", id);
    return n && *n && **n == 1;
  }
  int64_t rows() { return **app->db().queryOne<int64_t>("SELECT COUNT(*) FROM recordings"); }
  bool file(int64_t id) { return std::filesystem::exists(paths[id]); }
  // The row gets an end one minute after its start; for an event in progress the test also lists
  // it as active in the event manager.
  int64_t event(const std::string& cam, int64_t start, bool starred = false, const std::string& snapshot = "") {
    auto r = app->db().execResult("INSERT INTO events(camera,kind,start,end,starred,snapshot) VALUES(?,?,?,?,?,?)",
                                  cam, "motion", start, start + kMin, starred, snapshot);
    EXPECT_TRUE(r);
    return r->lastInsertId;
  }
  bool eventRow(int64_t id) {
    auto n = app->db().queryOne<int64_t>("SELECT COUNT(*) FROM events WHERE id=?", id);
    return n && *n && **n == 1;
  }
  // Keys read area|camera|kind, with the camera left empty for a general problem, as in
  // "storage||full-other".
  std::optional<Problem> problemDoc(const std::string& key) {
    Problem p;
    auto found = app->db().GetDoc("problem", key, p);
    if (!found || !*found) return std::nullopt;
    return p;
  }

  // Both clocks move on; `now` follows.
  void advance(int64_t ms) {
    time.advance(ms);
    now = time.wallMs();
  }

  // The recordings disk: by default roomy; tests set what it reports.
  std::function<DiskSpace()> disk = [] { return DiskSpace{1'000'000'000'000, 2'000'000'000'000}; };
  FakeTime time{nowMs()};
  // A copy: after time.jumpWall() the test must read it again.
  int64_t now = 0;  // the wall clock
  int made = 0;
  RetentionEnv env;
  std::map<int64_t, std::string> paths;
  std::vector<std::string> notes, indexed;
};

}  // namespace wv
