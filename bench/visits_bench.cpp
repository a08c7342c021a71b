// One frame of the parked-car tracker on a busy camera: 30 detections against 60 live tracks, 20 of them
// parked cars with open stays and 40 of them people. Each frame sees half of the cars and half of the
// people (the other halves in the next frame), so every track stays alive, the unseen cars are held by
// their look, and the people, too small to be at any car, are asked about every stay in every frame.
// Target, on one core (run with taskset -c 7): p99 under 0.5 ms.
//
// Reports the median and the 99th percentile of the calls (p50_us, p99_us) and the live tracks.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <vector>

#include "visits/tracker.h"

namespace wv {
namespace {

constexpr int64_t kStart = 1'800'000'000'000;

normBox carBox(int i) { return {0.02 + 0.19 * (i % 5), 0.1 + 0.22 * (i / 5), 0.12, 0.15}; }
normBox personBox(int i, double jitter) {
  return {0.05 + 0.11 * (i % 8) + jitter, 0.05 + 0.19 * (i / 8), 0.02, 0.05};
}

void BM_VisitUpdate(benchmark::State& state) {
  visitLook carLook(64, 0.0);
  carLook[5] = 1;
  visitLook ground(64, 0.0);
  ground[0] = 1;
  visitScene sc;
  sc.Aspect = 16.0 / 9.0;
  sc.LookPast = [](const normBox&, int64_t) { return visitLook(); };
  for (int i = 0; i < 20; ++i)
    sc.adopt("car", carLook, ground, carBox(i), kStart - 600'000, kStart - 590'000, kStart);
  const visitScene::LookFn look = [&carLook](const normBox&) { return carLook; };

  // Every person's track starts in one frame; from then on 30 detections a frame.
  std::vector<vObs> all;
  for (int i = 0; i < 20; ++i) all.push_back({.Kind = "vehicle", .Sub = "car", .Score = 0.9, .Box = carBox(i)});
  for (int i = 0; i < 40; ++i) all.push_back({.Kind = "person", .Score = 0.8, .Box = personBox(i, 0)});
  int64_t now = kStart + 3000;
  sc.update(now, all, look);

  std::vector<std::vector<vObs>> frames(4);
  for (int f = 0; f < 4; ++f) {
    const double jitter = 0.002 * (f % 2 == 0 ? 1 : -1);
    for (int i = f % 2; i < 20; i += 2)
      frames[f].push_back({.Kind = "vehicle", .Sub = "car", .Score = 0.9, .Box = carBox(i)});
    for (int i = f % 2; i < 40; i += 2)
      frames[f].push_back({.Kind = "person", .Score = 0.8, .Box = personBox(i, jitter)});
  }

  std::vector<double> us;
  std::size_t notes = 0;
  int f = 0;
  for (auto _ : state) {
    now += 3000;
    const auto t0 = std::chrono::steady_clock::now();
    const std::vector<visitNote> out = sc.update(now, frames[f], look);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    notes += out.size();
    f = (f + 1) % 4;
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  state.counters["tracks"] = static_cast<double>(sc.tracks.size());
  state.counters["stays"] = static_cast<double>(sc.visits.size());
  state.counters["notes"] = static_cast<double>(notes);
}
BENCHMARK(BM_VisitUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace wv
