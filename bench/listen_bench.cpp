// The voice-activity detector of a listen.
//
// BM_DetectorFrame: one 30-ms frame (480 samples) fed to the detector, over a recorded-looking mix of
// room noise, speech-loud frames and silence, so every branch (loud, quiet, the noise level moving) is
// taken. The detector is renewed whenever it asks to stop. Target: under 2 µs per frame on one core.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "smarthome/listen.h"

namespace {

// 200 frames: 40 of room noise, 60 of speech-loud frames with a few dips, 100 of fading silence.
std::vector<std::array<int16_t, wv::kVADSamples>> frames() {
  std::vector<std::array<int16_t, wv::kVADSamples>> out(200);
  uint32_t seed = 12345;
  for (std::size_t f = 0; f < out.size(); ++f) {
    const double level = f < 40 ? 120 : f < 100 ? (f % 9 == 0 ? 200 : 6000) : 80.0 * std::exp(-(f - 100) / 30.0);
    for (std::size_t i = 0; i < wv::kVADSamples; ++i) {
      seed = seed * 1664525u + 1013904223u;
      const double noise = (static_cast<double>(seed >> 8) / (1 << 24)) * 2 - 1;
      out[f][i] = static_cast<int16_t>(level * (0.6 * std::sin(i * 0.2 + f) + 0.4 * noise) * 1.4);
    }
  }
  return out;
}

void BM_DetectorFrame(benchmark::State& state) {
  const auto input = frames();
  wv::vad v = wv::newVAD(30);
  std::size_t at = 0;
  for (auto _ : state) {
    const bool stop = v.feed(input[at]);
    benchmark::DoNotOptimize(stop);
    if (stop) v = wv::newVAD(30);
    if (++at == input.size()) at = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DetectorFrame);

}  // namespace
