// Our own work in measuring a subject, the recogniser's answers left out: every tensor sampled for its
// models, the colour words, the face's alignment and warp, histograms and the shape print, on a 1080p
// picture. Targets, on one core (run with taskset -c 7): under 3 ms for a person, under 2 ms for a
// vehicle or an animal.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <vector>

#include "bench_data.h"
#include "recognition/measure.h"
#include "recognition/wear.h"
#include "visits/visitpics.h"

namespace wv {
namespace {

const bgrImg& picture() { return bench::texturedPicture(); }

// A person 240 × 640 pixels: the body tensor, the garments' colours, the clothing model's input and its
// two colour points, the head region for the face detector, the face square for the landmarks, the
// fitted similarity and the warped face, and a shape print.
void BM_Person(benchmark::State& state) {
  const bgrImg& img = picture();
  const double x = 800.0 / 1920, y = 300.0 / 1080, w = 240.0 / 1920, h = 640.0 / 1080;
  const std::vector<int64_t> wearShape{1, 3, 160, 80};
  std::array<std::pair<double, double>, 5> src, dst;
  for (std::size_t k = 0; k < 5; ++k) {
    src[k] = {880 + kFaceTemplate[k].first * 80 + 1.5, 320 + kFaceTemplate[k].second * 80 - 2.0};
    dst[k] = {kFaceTemplate[k].first * 128, kFaceTemplate[k].second * 128};
  }
  const std::vector<float> faces{0, 1, 0.97f, 0.3f, 0.1f, 0.6f, 0.5f, -1, 0, 0, 0, 0, 0, 0};
  for (auto _ : state) {
    const pixelRect r = pxRect(img, x, y, w, h);
    benchmark::DoNotOptimize(planarBGR(img, r, 128, 256));
    benchmark::DoNotOptimize(personColours(img, x, y, w, h));
    benchmark::DoNotOptimize(imageTensor(img, r, wearShape));
    const std::array<float, 2> top{0.5f, 0.3f}, bottom{0.5f, 0.75f};
    benchmark::DoNotOptimize(pointColour(img, r, top));
    benchmark::DoNotOptimize(pointColour(img, r, bottom));
    benchmark::DoNotOptimize(planarBGR(img, pixelRect{r.X0, r.Y0, r.X1, r.Y0 + 276}, 300, 300));
    benchmark::DoNotOptimize(bestFace(faces, 0.6));
    const pixelRect square{870, 310, 970, 410};
    benchmark::DoNotOptimize(planarBGR(img, square, 48, 48));
    const auto s = simTransform(src, dst);
    benchmark::DoNotOptimize(warpPlanar(img, 128, 128, *s));
    benchmark::DoNotOptimize(shapePrint(img, r));
  }
}
BENCHMARK(BM_Person)->Unit(benchmark::kMillisecond);

// A car 480 × 270 pixels: its histogram, shape print, colour word and the attribute model's input.
void BM_Vehicle(benchmark::State& state) {
  const bgrImg& img = picture();
  const double x = 600.0 / 1920, y = 500.0 / 1080, w = 480.0 / 1920, h = 270.0 / 1080;
  for (auto _ : state) {
    const pixelRect r = pxRect(img, x, y, w, h);
    benchmark::DoNotOptimize(colourHist(img, normBox{x + 0.1 * w, y + 0.15 * h, 0.8 * w, 0.7 * h}));
    benchmark::DoNotOptimize(shapePrint(img, r));
    benchmark::DoNotOptimize(colourName(img, normBox{x, y, w, h}));
    benchmark::DoNotOptimize(planarBGR(img, r, 72, 72));
  }
}
BENCHMARK(BM_Vehicle)->Unit(benchmark::kMillisecond);

// A dog 300 × 200 pixels: its histogram, shape print, fur colours and the letterboxed look input.
void BM_Animal(benchmark::State& state) {
  const bgrImg& img = picture();
  const double x = 1000.0 / 1920, y = 700.0 / 1080, w = 300.0 / 1920, h = 200.0 / 1080;
  for (auto _ : state) {
    const pixelRect r = pxRect(img, x, y, w, h);
    benchmark::DoNotOptimize(colourHist(img, normBox{x + 0.1 * w, y + 0.1 * h, 0.8 * w, 0.8 * h}));
    benchmark::DoNotOptimize(shapePrint(img, r));
    benchmark::DoNotOptimize(animalColours(img, x, y, w, h));
    benchmark::DoNotOptimize(paddedBGR(img, r, 128, 256));
  }
}
BENCHMARK(BM_Animal)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wv

BENCHMARK_MAIN();
