// The example learner, in-process:
//
//   BM_Guess10k: Guess on one camera holding 10,000 examples (descriptors of drawn scenes from a
//     fixed-seed generator, half of them with motion vectors; a tenth not real), with a query picture
//     and motion vector, the camera's list already cached. Target: under 10 ms.
//   BM_LoadCamera10k: reading and parsing the same 10,000 rows into the cache, which happens once
//     after each write for the camera (for scale; no target).
//   BM_FeaturesJPEG: `features` of a 1280 × 720 JPEG, as AddSample and Predict take it: a scaled decode
//     and the descriptor. Target: under 10 ms.
//   BM_FeaturesImgFull: `featuresImg` of the same picture decoded at full size, as a caller holding the
//     whole picture asks Guess.  Target: under 10 ms (the decode not counted).
//   BM_DecodeFullAndFeatures: the full decode and featuresImg together, for comparison.
//
// Each reports its mean time per iteration; run with --benchmark_repetitions for spread. The allocator is
// tuned as the server tunes it (base/heap.h).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/heap.h"
#include "base/json.h"
#include "base/log.h"
#include "media/picture.h"
#include "motion/learn.h"
#include "store/db.h"

namespace {

constexpr int kExamples = 10'000;

const bool kHeapTuned = [] {
  wv::tuneHeap();
  return true;
}();

// A textured 1280 × 720 scene from a seed: coloured blocks with gradients and noise.
wv::decodedJPEG scene(uint32_t seed, int W = 1280, int H = 720) {
  std::mt19937 rng(seed);
  std::vector<std::array<uint8_t, 3>> blocks(48);
  for (auto& b : blocks) b = {uint8_t(rng() % 256), uint8_t(rng() % 256), uint8_t(rng() % 256)};
  wv::decodedJPEG p;
  p.width = W, p.height = H, p.layout = wv::pixelLayout::rgb;
  p.pix.resize(static_cast<size_t>(W) * H * 3);
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const auto& b = blocks[(y * 6 / H) * 8 + x * 8 / W];
      uint8_t* o = &p.pix[(static_cast<size_t>(y) * W + x) * 3];
      const int n = static_cast<int>(rng() % 24);
      o[0] = static_cast<uint8_t>((b[0] + x / 8 + n) % 256);
      o[1] = static_cast<uint8_t>((b[1] + n) % 256);
      o[2] = static_cast<uint8_t>((b[2] + y / 8 + n) % 256);
    }
  }
  return p;
}

std::string jpegOf(const wv::decodedJPEG& p) {
  return *wv::encodeJPEG(p.pix.data(), p.width, p.height, p.width * 3, wv::pixelLayout::rgb, 85);
}

// An App on a temporary folder whose camera "yard" holds kExamples examples.
struct Store {
  std::string dir;
  std::unique_ptr<wv::App> app;

  Store() {
    wv::setLogSink([](std::string_view) {});
    std::string tmpl = (std::filesystem::temp_directory_path() / "wv-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    wv::Config cfg;
    cfg.DataDir = dir + "/data";
    cfg.MediaDir = dir + "/media";
    cfg.Bind = "127.0.0.1";
    cfg.Port = 0;
    app = std::move(*wv::App::New(cfg));

    // 64 base descriptors of small scenes, each example one of them with noise.
    std::mt19937 rng(42);
    std::vector<std::vector<float>> bases;
    for (uint32_t s = 0; s < 64; ++s) bases.push_back(wv::featuresImg(scene(s, 160, 90), std::nullopt));
    std::normal_distribution<float> noise(0, 0.02f);
    std::uniform_real_distribution<float> unit(0, 1);
    const char* labels[] = {"person", "car", "real", "animal"};
    auto st = app->db().tx([&](wv::Tx& t) -> wv::Status {
      for (int i = 0; i < kExamples; ++i) {
        std::vector<float> f = bases[rng() % bases.size()];
        for (float& v : f) v += noise(rng);
        std::string motion;
        if (i % 2 == 0) {
          std::vector<float> m(11);
          for (float& v : m) v = unit(rng);
          motion = wv::json::encode(m);
        }
        const std::string label = i % 10 == 0 ? "false alarm" : i % 10 == 1 ? "junk:rain" : labels[i % 4];
        auto r = t.exec("INSERT INTO samples(camera,event_id,label,features,source,created,motion) VALUES('yard',?,?,?,'ai',1,?)",
                        i + 1, label, wv::json::encode(f), motion);
        if (!r) return r;
      }
      return {};
    });
    if (!st) std::abort();
  }
  ~Store() {
    app.reset();
    std::filesystem::remove_all(dir);
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_Guess10k(benchmark::State& state) {
  wv::App& app = *store().app;
  const wv::decodedJPEG query = scene(7, 320, 180);
  const std::vector<float> motion(11, 0.3f);
  if (app.learn->load("yard")->size() != kExamples) state.SkipWithError("the examples did not load");
  for (auto _ : state) {
    wv::MotionGuess g = app.learn->Guess("yard", &query, wv::normBox{0.3, 0.3, 0.3, 0.4}, motion);
    benchmark::DoNotOptimize(g);
    if (g.Examples != kExamples) state.SkipWithError("not every example counted");
  }
}
BENCHMARK(BM_Guess10k)->Unit(benchmark::kMillisecond);

void BM_LoadCamera10k(benchmark::State& state) {
  wv::App& app = *store().app;
  for (auto _ : state) {
    app.learn->invalidate("yard");
    auto list = app.learn->load("yard");
    benchmark::DoNotOptimize(list);
  }
}
BENCHMARK(BM_LoadCamera10k)->Unit(benchmark::kMillisecond);

const std::string& bigJPEG() {
  static const std::string j = jpegOf(scene(11));
  return j;
}

void BM_FeaturesJPEG(benchmark::State& state) {
  for (auto _ : state) {
    auto f = wv::features(bigJPEG(), std::nullopt);
    benchmark::DoNotOptimize(f);
    if (!f) state.SkipWithError("the picture did not decode");
  }
  state.counters["jpeg_bytes"] = static_cast<double>(bigJPEG().size());
}
BENCHMARK(BM_FeaturesJPEG)->Unit(benchmark::kMillisecond);

void BM_FeaturesImgFull(benchmark::State& state) {
  const auto pic = wv::decodeJPEG(bigJPEG());
  if (!pic) return state.SkipWithError("the picture did not decode");
  for (auto _ : state) {
    auto f = wv::featuresImg(*pic, wv::normBox{0.2, 0.2, 0.4, 0.5});
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_FeaturesImgFull)->Unit(benchmark::kMillisecond);

void BM_DecodeFullAndFeatures(benchmark::State& state) {
  for (auto _ : state) {
    auto pic = wv::decodeJPEG(bigJPEG());
    if (!pic) return state.SkipWithError("the picture did not decode");
    auto f = wv::featuresImg(*pic, std::nullopt);
    benchmark::DoNotOptimize(f);
  }
}
BENCHMARK(BM_DecodeFullAndFeatures)->Unit(benchmark::kMillisecond);

}  // namespace
