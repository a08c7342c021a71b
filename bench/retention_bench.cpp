// Retention on a full recordings table: 8 cameras, 30 days of 10-second segments (2,073,600 rows) on
// a real App and database file. The day that BM_PassDeletesADay deletes has its files (empty ones, one
// folder per hour), so its figure holds the unlinks as well as the database work; the other rows point
// at files that do not exist.
//
//   BM_FirstPassOfARun  the first pass after a start, when nothing is due
//   BM_PassNothingDue   a later pass when nothing is due (the every-5-minutes case)
//   BM_PassDeletesADay  the passes that delete one day of one camera (8,640 rows; 2,000 per pass)
//   BM_RangeHour        one hour of one camera, as the playback page asks for it
//   BM_RangeHourBounded the same with a lower bound on start that lets the index stop early
//   BM_StorageStats     the storage report (a grouping over the whole table)
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "app/app.h"
#include "bench_util.h"
#include "base/clock.h"
#include "base/log.h"
#include "core/camera.h"
#include "fake_time.h"
#include "json_value.h"
#include "settings_edit.h"
#include "store/db.h"
#include "streams/retention.h"

namespace {

constexpr int kCameras = 8;
constexpr int64_t kSegMs = 10'000;
constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kRowsPerDay = kDayMs / kSegMs;  // 8,640
constexpr int kDays = 30;

// The pass's clock, which stands still just after the end of the footage (so that the camera's first
// day has just ended in full once its days are one fewer).
struct StoreTime {
  wv::FakeTime time{wv::nowMs() / kSegMs * kSegMs + 1};
};

struct Store : StoreTime, wv::BenchApp {
  int64_t now = 0;  // the end of the footage
  wv::RetentionEnv env;

  Store() : BenchApp(time) {
    now = time.wallMs() - 1;
    env.disk = [](const std::string&) { return wv::DiskSpace{1'000'000'000'000, 2'000'000'000'000}; };
    env.note = [](wv::StreamsServices&, std::string_view, std::string_view, std::string_view) {};
    env.index = [](wv::StreamsServices&, std::string_view, std::string_view, const std::string&, double) {
      return true;
    };

    (void)wv::editSettings(
        *app, wv::Json::object({{"storage", wv::Json::object({{"continuousDays", kDays}, {"eventDays", 60}})}}).dump());
    for (int c = 0; c < kCameras; ++c) {
      wv::Camera cam;
      cam.ID = "cam" + std::to_string(c);
      cam.Name = cam.ID;
      cam.Enabled = true;
      cam.MainURL = "rtsp://cam.invalid/" + cam.ID;
      (void)app->SaveCamera(cam);
      fill(c, now - kDays * kDayMs, kDays * kRowsPerDay);
    }
    makeFiles(0, kRowsPerDay);
    (void)app->db().exec("ANALYZE");
  }

  // Rows of one camera from `from`, one every 10 seconds, as continuous footage.
  void fill(int cam, int64_t from, int64_t count) {
    const std::string root = app->mediaPath({"recordings"});
    auto st = app->db().exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<?3) "
        "INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) "
        "SELECT ?1, 'main', ?2 + i*?4, ?2 + (i+1)*?4, printf('%s/%s/%d/main-%d.mp4', ?5, ?1, i/360, i), 2500000, 0 "
        "FROM n",
        "cam" + std::to_string(cam), from, count, kSegMs, root);
    if (!st) std::abort();
  }

  // The path fill gives the camera's i-th row.
  std::string rowPath(int cam, int64_t i) const {
    return app->mediaPath({"recordings"}) + "/cam" + std::to_string(cam) + "/" + std::to_string(i / 360) + "/main-" +
           std::to_string(i) + ".mp4";
  }

  // Empty files for the camera's first `count` rows.
  void makeFiles(int cam, int64_t count) {
    for (int64_t i = 0; i < count; ++i) {
      const std::string path = rowPath(cam, i);
      if (i % 360 == 0) std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0) std::abort();
      ::close(fd);
    }
  }

  void setDays(int cam, int days) {
    auto c = *app->Camera("cam" + std::to_string(cam));
    c.Record.ContinuousDays = days;
    (void)app->SaveCamera(c);
  }
};

Store& store() {
  static Store s;
  return s;
}

// The first pass of a run (and one a day) reads each camera's whole history for short footage.
void BM_FirstPassOfARun(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) wv::RunRetention(*s.app, s.env);
}
BENCHMARK(BM_FirstPassOfARun)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_PassNothingDue(benchmark::State& state) {
  Store& s = store();
  wv::RunRetention(*s.app, s.env);  // not the first pass of the run
  for (auto _ : state) wv::RunRetention(*s.app, s.env);
}
BENCHMARK(BM_PassNothingDue)->Unit(benchmark::kMillisecond);

void BM_PassDeletesADay(benchmark::State& state) {
  Store& s = store();
  s.setDays(0, kDays - 1);
  const int64_t oldest = s.now - kDays * kDayMs;
  const wv::RetentionEnv& env = s.env;
  int64_t passes = 0, rounds = 0;
  for (auto _ : state) {
    for (;;) {
      wv::RunRetention(*s.app, env);
      ++passes;
      auto left = s.app->db().queryOne<int64_t>(
          "SELECT COUNT(*) FROM recordings WHERE camera='cam0' AND start<?", oldest + kDayMs);
      if (!left || !*left || **left == 0) break;
    }
    ++rounds;
    state.PauseTiming();
    // Every file of the day went with its row, and its folders with it.
    if (std::filesystem::exists(s.rowPath(0, 0)) || std::filesystem::exists(s.rowPath(0, kRowsPerDay - 1)) ||
        std::filesystem::exists(std::filesystem::path(s.rowPath(0, 0)).parent_path())) {
      state.SkipWithError("files of the deleted day are left");
      break;
    }
    s.fill(0, oldest, kRowsPerDay);  // the day again, for the next round
    s.makeFiles(0, kRowsPerDay);
    state.ResumeTiming();
  }
  s.setDays(0, 0);
  state.counters["passes"] = benchmark::Counter(static_cast<double>(passes) / static_cast<double>(rounds));
  // Seconds per pass.
  state.counters["s/pass"] =
      benchmark::Counter(static_cast<double>(passes), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_PassDeletesADay)->Unit(benchmark::kMillisecond);

void BM_RangeHour(benchmark::State& state) {
  Store& s = store();
  const int64_t from = s.now - 3'600'000, to = s.now;
  for (auto _ : state) {
    auto rows = s.app->db().query<int64_t, std::string, int64_t, int64_t>(
        "SELECT id,stream,start,end FROM recordings WHERE camera=? AND end > ? AND start < ? ORDER BY start", "cam3",
        from, to);
    if (!rows || rows->size() != 360) state.SkipWithError("range query failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_RangeHour)->Unit(benchmark::kMicrosecond);

void BM_RangeHourBounded(benchmark::State& state) {
  Store& s = store();
  const int64_t from = s.now - 3'600'000, to = s.now;
  constexpr int64_t kLongestSegment = 6 * 3'600'000;
  for (auto _ : state) {
    auto rows = s.app->db().query<int64_t, std::string, int64_t, int64_t>(
        "SELECT id,stream,start,end FROM recordings WHERE camera=? AND end > ? AND start < ? AND start > ? "
        "ORDER BY start",
        "cam3", from, to, from - kLongestSegment);
    if (!rows || rows->size() != 360) state.SkipWithError("range query failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_RangeHourBounded)->Unit(benchmark::kMicrosecond);

void BM_StorageStats(benchmark::State& state) {
  Store& s = store();
  for (auto _ : state) benchmark::DoNotOptimize(wv::StorageStats(*s.app));
}
BENCHMARK(BM_StorageStats)->Unit(benchmark::kMillisecond);

}  // namespace
