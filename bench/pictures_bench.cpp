// The picture analysis of one event, in-process:
//
//   BM_FindSubjectMotionBoxFeatures: findSubject, motionBox and motionFeatures together on 25 grey
//     frames of 256 × 144 (five seconds at five frames a second): a textured scene with sensor noise
//     and a person-sized shape crossing it. Target: under 10 ms.
//   BM_GifMotionBoxAndStill: gifMotionBox plus gifStillJPEG at the middle of a 40-frame 640 × 360
//     animation made by ffmpeg (a test scene with a square crossing it, as event animations are cut).
//     Target: under 100 ms.
//
// Each reports its mean time per iteration (one event); run with --benchmark_repetitions for spread.
// The allocator is tuned as the server tunes it (base/heap.h).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/heap.h"
#include "media/gifframes.h"
#include "media/picturekit.h"
#include "media/subject.h"
#include "motion/features.h"

namespace {

using wv::greyFrame;

constexpr int kW = 256, kH = 144, kFrames = 25;

// The allocator as the server sets it up, before anything runs.
const bool kHeapTuned = [] {
  wv::tuneHeap();
  return true;
}();

std::vector<greyFrame> sceneFrames() {
  uint32_t seed = 12345;
  auto rnd = [&] {
    seed = seed * 1664525u + 1013904223u;
    return seed >> 16;
  };
  greyFrame scene(kW * kH);
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) scene[y * kW + x] = static_cast<uint8_t>(60 + (x * 3 + y * 5) % 80 + rnd() % 16);
  }
  std::vector<greyFrame> frames;
  for (int k = 0; k < kFrames; ++k) {
    greyFrame f = scene;
    for (auto& v : f) v = static_cast<uint8_t>(std::clamp<int>(v + static_cast<int>(rnd() % 9) - 4, 0, 255));
    int px = 20 + 8 * k, py = 50;  // a 16 × 40 shape walking right
    for (int y = py; y < py + 40; ++y) {
      for (int x = px; x < px + 16 && x < kW; ++x) f[y * kW + x] = static_cast<uint8_t>(200 + rnd() % 20);
    }
    frames.push_back(std::move(f));
  }
  return frames;
}

void BM_FindSubjectMotionBoxFeatures(benchmark::State& state) {
  const auto frames = sceneFrames();
  for (auto _ : state) {
    auto s = wv::findSubject(frames, kW, kH);
    auto b = wv::motionBox(frames, kW, kH);
    auto f = wv::motionFeatures(frames, kW, kH, b);
    benchmark::DoNotOptimize(s);
    benchmark::DoNotOptimize(f);
    if (!s || !b || !f) state.SkipWithError("the shape was not found");
  }
}
BENCHMARK(BM_FindSubjectMotionBoxFeatures)->Unit(benchmark::kMillisecond);

void BM_GifMotionBoxAndStill(benchmark::State& state) {
  static const std::string gif = wv::testpics::ffmpegGif(
      "testsrc2=s=640x360:r=8:d=5[bg];color=c=white:s=60x120:r=8:d=5[sq];"
      "[bg][sq]overlay=x='40+t*100':y=120[v]",
      5);
  if (gif.empty()) {
    state.SkipWithError("ffmpeg made no animation");
    return;
  }
  if (wv::gifFrames(gif, 100).size() != 40) {
    state.SkipWithError("the animation does not have 40 frames");
    return;
  }
  for (auto _ : state) {
    auto box = wv::gifMotionBox(gif);
    auto still = wv::gifStillJPEG(gif, 0.5);
    benchmark::DoNotOptimize(box);
    benchmark::DoNotOptimize(still);
    if (!box || !still) state.SkipWithError("no box or no still");
  }
  state.counters["gif_bytes"] = static_cast<double>(gif.size());
}
BENCHMARK(BM_GifMotionBoxAndStill)->Unit(benchmark::kMillisecond);

}  // namespace
