// Routines: learning one from the most points a page reads (2,000) in a zone with clock changes, and
// the out-of-routine check of a new sighting against 400 stored ones in a real database file.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/timeloc.h"
#include "people/routines.h"
#include "store/db.h"
#include "bench_data.h"

namespace {

using wv::bench::TempDB;

constexpr int64_t kMinMs = 60'000;
constexpr int64_t kDayMs = 24 * 60 * kMinMs;
constexpr int64_t kStart = 1'735'689'600'000;  // 2025-01-01 00:00 UTC

// The n-th of a regular's sightings: most mornings around 8 am, now and then an evening, on a year's days.
int64_t sightingTime(int i) {
  const int64_t day = kStart + (i * 7 % 365) * kDayMs;
  const int64_t minute = i % 5 == 0 ? 18 * 60 + i % 90 : 7 * 60 + 30 + i % 50;
  return day + minute * kMinMs;
}

const char* const kZones[] = {"Driveway", "Porch", "Garden, Driveway"};
const char* const kWhats[] = {"walked past", "at the door", "seen"};

void BM_LearnRoutine2000(benchmark::State& state) {
  const date::time_zone* london = wv::loadZone("Europe/London");
  if (!london) return state.SkipWithError("no time-zone database");
  std::vector<wv::routinePoint> points;
  for (int i = 0; i < 2000; ++i)
    points.push_back({sightingTime(i), i % 3 ? "Driveway" : "Porch", "drive", kWhats[i % 3], 0});
  const wv::CameraNamer namer = [](const std::string&) { return std::string("Front gate"); };
  for (auto _ : state) {
    wv::routine r = wv::learnRoutine(points, london, "person", namer);
    if (r.From < 0) state.SkipWithError("no window learned");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_LearnRoutine2000)->Unit(benchmark::kMicrosecond);

void BM_OutOfRoutine400(benchmark::State& state) {
  const date::time_zone* london = wv::loadZone("Europe/London");
  if (!london) return state.SkipWithError("no time-zone database");
  TempDB t;
  // The identity's 400 sightings among 4,000 of others, so the index has to pick them out.
  auto st = t.db->tx([&](wv::Tx& tx) -> wv::Status {
    for (int i = 0; i < 4400; ++i) {
      const int64_t identity = i < 400 ? 1 : 2 + i % 50;
      auto r = tx.exec(
          "INSERT INTO sightings(identity, kind, camera, ts, zones, what, created) VALUES(?,'person','drive',?,?,?,0)",
          identity, sightingTime(i), kZones[i % 3], kWhats[i % 3]);
      if (!r) return r;
    }
    return {};
  });
  if (!st) return state.SkipWithError("insert failed");
  const int64_t evening = kStart + 400 * kDayMs + 23 * 60 * kMinMs;
  if (!wv::outOfRoutine(*t.db, london, 1, evening)) return state.SkipWithError("not out of routine");
  for (auto _ : state) benchmark::DoNotOptimize(wv::outOfRoutine(*t.db, london, 1, evening));
}
BENCHMARK(BM_OutOfRoutine400)->Unit(benchmark::kMicrosecond);

}  // namespace
