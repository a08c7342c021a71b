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

namespace {

// Smooth light over the scene, edges, and sensor noise, encoded at quality 85 as cameras send them.
std::string cameraFrame(int w, int h) {
  std::vector<uint8_t> pix(static_cast<std::size_t>(w) * h * 3);
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0, 6);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double base = 90 + 60 * std::sin(x / 97.0) * std::cos(y / 71.0) + ((x / 160 + y / 120) % 2 ? 40 : 0);
      uint8_t* p = pix.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::clamp(base + c * 15 + noise(rng), 0.0, 255.0));
    }
  auto jpeg = wv::encodeJPEG(pix.data(), w, h, w * 3, wv::pixelLayout::rgb, 85);
  return jpeg ? *jpeg : std::string();
}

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
