// What a sound job costs the server besides the recogniser: target under 0.2 ms for building a YAMNet
// input from one second and mapping three frames of 521 scores to kinds; and what a reader does with
// each half second (ring, loudness of the last second, gate).
//
//   SoundJobInputAndMapping   soundInput (15,600 of 16,000 samples) + yamnetClassMaxima + mapSound.
//   SoundReaderBlock          one half second into a camera's ring, measured and gated.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "sounds/sounds.h"

namespace {

using namespace wv;

std::vector<int16_t> noise(std::size_t n) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> d(-12000, 12000);
  std::vector<int16_t> v(n);
  for (auto& x : v) x = static_cast<int16_t>(d(rng));
  return v;
}

void BM_SoundJob(benchmark::State& state) {
  const std::vector<int16_t> second = noise(16000);
  std::vector<float> frames(3 * 521);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> d(0, 0.3f);
  for (auto& f : frames) f = d(rng);
  frames[521 + 435] = 0.8f;
  const std::map<std::string, double> extra = {{"dog barking", 0.1}};
  for (auto _ : state) {
    auto input = soundInput("yamnet", second, 15600);
    auto hits = mapSound(yamnetRules(), yamnetClassMaxima(frames), extra);
    benchmark::DoNotOptimize(input.data());
    benchmark::DoNotOptimize(hits.data());
  }
}
BENCHMARK(BM_SoundJob)->Name("SoundJobInputAndMapping")->Unit(benchmark::kMicrosecond);

void BM_SoundReaderBlock(benchmark::State& state) {
  SoundListener listener;
  soundCam cam;
  const std::vector<int16_t> block = noise(kBlockSamples);
  for (auto _ : state) {
    auto job = listener.take(cam, "cam", block, -50);
    benchmark::DoNotOptimize(job);
  }
}
BENCHMARK(BM_SoundReaderBlock)->Name("SoundReaderBlock")->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
