// What a collection thumbnail costs: a 1920 × 1080 camera-like picture shrunk to 400 × 225 (decoded at a
// quarter size by the decoder, a bilinear pass the rest of the way, encoded at quality 80), against a
// picture small enough to be its own thumbnail. Target: under 8 ms on one core (run with taskset -c 7).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "collections/thumb.h"
#include "media/picture.h"
#include "bench_data.h"

namespace {

using wv::bench::cameraFrame;

void run(benchmark::State& state, int w, int h) {
  const std::string pic = cameraFrame(w, h);
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string thumb = wv::makeThumb(pic);
    bytes = thumb.size();
    benchmark::DoNotOptimize(thumb);
  }
  if (bytes == 0) state.SkipWithError("no thumbnail");
  state.counters["thumbBytes"] = static_cast<double>(bytes);
}

void BM_Thumb1080p(benchmark::State& state) { run(state, 1920, 1080); }
void BM_ThumbSmallCopied(benchmark::State& state) { run(state, 400, 300); }

BENCHMARK(BM_Thumb1080p)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ThumbSmallCopied)->Unit(benchmark::kMillisecond);

}  // namespace
