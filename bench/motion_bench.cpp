// Motion analysis per frame: blur, compare and background update of one 8-bit grey frame with a
// square moving over it, at the analysis sizes the detectors use.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>

#include "core/camera.h"
#include "motion/analysis.h"

namespace wv {
namespace {

void BM_AnalyseFrame(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Camera cam;
  MotionAnalyzer an(buildMasks(cam, w, h), MotionParams{.threshold = 24, .alpha = 0.08f, .needed = 2, .minArea = 0.6});
  std::vector<uint8_t> frame(static_cast<std::size_t>(w) * h);
  int n = 0;
  for (auto _ : state) {
    std::memset(frame.data(), 128, frame.size());
    const int x0 = (n * 3) % (w - w / 8), y0 = h / 3;
    for (int y = y0; y < y0 + h / 4; ++y) std::memset(frame.data() + y * w + x0, 255, w / 8);
    std::memcpy(an.frame(), frame.data(), frame.size());
    benchmark::DoNotOptimize(an.step());
    ++n;
  }
}
BENCHMARK(BM_AnalyseFrame)->Args({160, 90})->Args({320, 180})->Args({640, 360})->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace wv
