// Our own work in reading one car's plate, the recogniser's answers left out: the plate detector's input
// over the car's rectangle, the pick among its records, the text recogniser's input over the plate, the
// CTC decoding of its 40 rows and the vote over a visit's reads, on a 1080p picture. Target, on one
// core (run with taskset -c 7): under 2 ms. The plate picture kept with the read is timed apart.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "bench_data.h"
#include "recognition/measure.h"
#include "recognition/plates.h"
#include "recognition/platetext.h"
#include "visits/visitpics.h"

namespace wv {
namespace {

// The detector's 200 records: the car, a plate, a weaker plate, then the end.
std::vector<float> detectorRecords() {
  std::vector<float> r(200 * 7, 0.0F);
  const float rows[] = {0, 1, 0.97F, 0.02F, 0.03F, 0.98F, 0.97F, 0, 2, 0.91F, 0.38F, 0.71F, 0.62F, 0.8F,
                        0, 2, 0.5F,  0.1F,  0.1F,  0.2F,  0.15F, -1, 0, 0, 0, 0, 0, 0};
  std::copy(std::begin(rows), std::end(rows), r.begin());
  return r;
}

// The text recogniser's 40 rows of 97 probabilities spelling "AB123C" with repeats and blanks.
std::vector<float> ocrRows() {
  const std::string_view a = plateAlphabet();
  std::vector<int> steps;
  for (char c : std::string_view("AB123C")) {
    const int cls = static_cast<int>(a.find(c)) + 1;
    steps.insert(steps.end(), {cls, cls, 0});
  }
  steps.resize(40, 0);
  std::vector<float> rows(40 * kPlateClasses);
  for (std::size_t t = 0; t < steps.size(); ++t) {
    std::fill_n(&rows[t * kPlateClasses], kPlateClasses, 0.001F);
    rows[t * kPlateClasses + steps[t]] = 0.9F;
  }
  return rows;
}

// A visit's reads so far: 20, a few of them misread.
std::vector<plateRead> visitReads() {
  std::vector<plateRead> reads;
  for (int i = 0; i < 20; ++i)
    reads.push_back({i % 5 == 0 ? "AB1Z3C" : i % 7 == 0 ? "A8123C" : "AB123C", 0.5 + i * 0.02});
  return reads;
}

// A car 480 × 270 pixels, its plate 96 × 24 pixels.
void BM_PlateRead(benchmark::State& state) {
  const bgrImg& img = bench::texturedPicture();
  const normBox car{600.0 / 1920, 500.0 / 1080, 480.0 / 1920, 270.0 / 1080};
  const std::vector<int64_t> detectorShape{1, 3, 300, 300};
  const std::vector<float> records = detectorRecords();
  const std::vector<float> rows = ocrRows();
  std::vector<plateRead> reads = visitReads();
  for (auto _ : state) {
    const pixelRect r = pxRect(img, car.X - 0.05 * car.W, car.Y - 0.05 * car.H, car.W * 1.1, car.H * 1.1);
    benchmark::DoNotOptimize(imageTensor(img, r, detectorShape));
    const auto hit = ssdBest(records, kPlateClass, 0.45);
    const double pw = img.width, ph = img.height;
    const normBox p{(hit->box.X * r.dx() + r.X0) / pw, (hit->box.Y * r.dy() + r.Y0) / ph, hit->box.W * r.dx() / pw,
                    hit->box.H * r.dy() / ph};
    const pixelRect pr = pxRect(img, p.X - 0.06 * p.W, p.Y - 0.12 * p.H, p.W * 1.12, p.H * 1.24);
    benchmark::DoNotOptimize(ocrTensor(img, pr, 48, 320));
    const ctcText text = ctcDecode(rows, kPlateClasses, plateAlphabet());
    reads.back() = {cleanPlate(text.text), text.conf};
    benchmark::DoNotOptimize(votePlate(reads));
  }
}
BENCHMARK(BM_PlateRead)->Unit(benchmark::kMillisecond);

// The same plate's picture: grown by 15 % and scaled to 60 pixels high, as a JPEG.
void BM_PlatePicture(benchmark::State& state) {
  const bgrImg& img = bench::texturedPicture();
  const normBox plate{782.0 / 1920, 693.0 / 1080, 96.0 / 1920, 24.0 / 1080};
  const normBox wide{plate.X - 0.15 * plate.W, plate.Y - 0.15 * plate.H, plate.W * 1.3, plate.H * 1.3};
  for (auto _ : state) benchmark::DoNotOptimize(cropFrameJPEG(img, 60, wide));
}
BENCHMARK(BM_PlatePicture)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wv

BENCHMARK_MAIN();
