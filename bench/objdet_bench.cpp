// Our own work around one object-detector call on a picture: scaling the tiles into the detector's
// square, decoding its answer and the suppressions (the wait for the recogniser is not ours and is left
// out: the answer here is ready at once). Targets: one 1920x1080 picture in one tile under 3 ms, a
// 1920x400 panorama in 3 tiles under 8 ms, on one core; the request bodies of one tensor, the JSON
// form (for services that refuse the binary one) under 50 ms.
#include <benchmark/benchmark.h>

#include "core/camera.h"
#include "recognition/kserve.h"
#include "recognition/objdet.h"

namespace wv {
namespace {

// A decoded-form answer of the full grid with a few detections, as the detector gives for a street.
std::vector<float> answer() {
  std::vector<float> out;
  for (int stride : {8, 16, 32})
    for (int gy = 0; gy < kDetSide / stride; ++gy)
      for (int gx = 0; gx < kDetSide / stride; ++gx) {
        std::vector<float> row(kDetRow, 0.001F);
        row[0] = (gx + 0.5F) * stride, row[1] = (gy + 0.5F) * stride, row[2] = row[3] = static_cast<float>(stride);
        if (stride == 16 && gy % 6 == 0 && gx % 6 == 0) row[4] = 0.8F, row[5 + (gx % 3) * 2] = 0.7F;
        out.insert(out.end(), row.begin(), row.end());
      }
  return out;
}

void run(benchmark::State& state, int w, int h) {
  bgrImg img{w, h, std::vector<uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (std::size_t i = 0; i < img.pix.size(); ++i) img.pix[i] = static_cast<uint8_t>(i * 7);
  const std::vector<float> ready = answer();
  inferFn infer = [&](const Ctx&, const std::vector<float>& tensor) -> Result<std::vector<float>> {
    benchmark::DoNotOptimize(tensor.data());
    return ready;
  };
  double ms = 0;
  for (auto _ : state) {
    auto got = detectTimed(Ctx(), infer, &img, {}, 0);
    benchmark::DoNotOptimize(got);
    ms += got->ms;
  }
  state.counters["own_ms"] = ms / static_cast<double>(state.iterations());
}

void BM_OneTile1080(benchmark::State& state) { run(state, 1920, 1080); }
void BM_Panorama3Tiles(benchmark::State& state) { run(state, 1920, 400); }

// The request bodies of one scaled picture: the binary form, and the JSON form.
std::vector<float> picture() {
  std::vector<float> t(kDetTensor);
  for (std::size_t i = 0; i < t.size(); ++i) t[i] = static_cast<float>((i * 13) % 256) + (i % 3) * 0.25F;
  return t;
}
void BM_BinaryBody(benchmark::State& state) {
  const auto t = picture();
  for (auto _ : state) benchmark::DoNotOptimize(objectRequest(t));
}
void BM_JSONBody(benchmark::State& state) {
  const auto t = picture();
  for (auto _ : state) benchmark::DoNotOptimize(objectRequestJSON(t));
}
void BM_ParseBinaryAnswer(benchmark::State& state) {
  const std::string head = R"({"outputs":[{"name":"output","datatype":"FP32","shape":[1,3549,85],"parameters":{"binary_data_size":1206660}}]})";
  std::string answer = head + std::string(kObjectAnswer * 4, '\0');
  const std::string len = std::to_string(head.size());
  for (auto _ : state) benchmark::DoNotOptimize(parseInferResponse(answer, len));
}

BENCHMARK(BM_BinaryBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JSONBody)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseBinaryAnswer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OneTile1080)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Panorama3Tiles)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wv
