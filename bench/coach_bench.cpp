// The AI coach's own work before it asks the AI, in-process on one core:
//
//   BM_CoachSummary5k: `coachSummary` of a camera with 5,000 motion and object events in the last 7 days
//     (owner answers, reasons, hidden and AI-checked events mixed in, data as the server writes it), and
//     as many older events and events of another camera around them. Target: under 50 ms.
//   BM_ShrinkJPEG1080p: `shrinkJPEG` of a textured 1920 × 1080 JPEG to 384 pixels wide. Target: under
//     15 ms.
//
// Each reports its mean time per iteration; run with --benchmark_repetitions for spread.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/wire_rest.h"
#include "base/log.h"
#include "core/camera.h"
#include "bench_util.h"
#include "media/picture.h"
#include "store/db.h"
#include "teaching/coach.h"

namespace {

constexpr int kEvents = 5000;
constexpr int64_t kDayMs = 86'400'000;

struct Store : wv::BenchApp {
  Store() {
    wv::Camera cam;
    cam.ID = "yard";
    cam.Name = "Yard";
    cam.Detect.Source = "server";
    (void)app->SaveCamera(cam);

    std::mt19937 rng(7);
    const int64_t now = wv::nowMs();
    const char* labels[] = {"motion", "person", "vehicle", "animal"};
    const char* reasons[] = {"web", "insect", "rain", "shadow", ""};
    auto st = app->db().tx([&](wv::Tx& t) -> wv::Status {
      // The week's events of the camera, the older ones and another camera's, interleaved in time.
      for (int i = 0; i < 3 * kEvents; ++i) {
        const std::string camera = i % 3 == 2 ? "porch" : "yard";
        const int64_t ago = i % 3 == 1 ? 8 * kDayMs + static_cast<int64_t>(rng() % (20 * kDayMs))
                                       : static_cast<int64_t>(rng() % (7 * kDayMs - 60'000));
        std::string data = R"({"mfeat":{"area":0.031,"edge":0.2,"bright":0.4},"score":0.62)";
        switch (rng() % 5) {
          case 0:
            data += fmt::format(R"(,"owner":"false","reason":"{}")", reasons[rng() % 5]);
            break;
          case 1:
            data += R"(,"owner":"real","judge":{"hidden":true,"score":0.8})";
            break;
          case 2:
            data += R"(,"ai":{"real":false,"label":"none","confidence":0.9})";
            break;
          case 3:
            data += R"(,"owner":"real","crop":[0.1,0.2,0.3,0.4])";
            break;
          default:
            break;
        }
        data += "}";
        auto r = t.exec("INSERT INTO events(camera,kind,label,start,end,snapshot,verdict,data) VALUES(?,?,?,?,?,?,?,?)",
                        camera, i % 4 == 0 ? "object" : "motion", labels[rng() % 4], now - ago, now - ago + 8000,
                        fmt::format("events/{}/{}.jpg", camera, i), rng() % 7 == 0 ? "auto-false" : "", data);
        if (!r) return r;
      }
      return {};
    });
    if (!st) fmt::print(stderr, "seeding failed: {}\n", st.error().message());
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_CoachSummary5k(benchmark::State& state) {
  Store& s = store();
  const wv::CoachServices svc = wv::coachServices(*s.app);
  const wv::Camera cam = *s.app->Camera("yard");
  for (auto _ : state) {
    auto [stats, examples] = wv::coachSummary(svc, cam);
    if (stats.Events != kEvents) state.SkipWithError("not every event of the week was read");
    benchmark::DoNotOptimize(examples);
  }
}
BENCHMARK(BM_CoachSummary5k)->Unit(benchmark::kMillisecond);

// A textured 1920 × 1080 picture, so the encoder and decoder have real work.
std::string bigJPEG() {
  static const std::string jpeg = [] {
    constexpr int W = 1920, H = 1080;
    std::mt19937 rng(3);
    std::vector<uint8_t> pix(static_cast<std::size_t>(W) * H * 3);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        uint8_t* o = &pix[(static_cast<std::size_t>(y) * W + x) * 3];
        const int n = static_cast<int>(rng() % 32);
        o[0] = static_cast<uint8_t>((x / 4 + n) % 256);
        o[1] = static_cast<uint8_t>((y / 3 + n) % 256);
        o[2] = static_cast<uint8_t>(((x + y) / 6 + n) % 256);
      }
    auto j = wv::encodeJPEG(pix.data(), W, H, W * 3, wv::pixelLayout::rgb, 85);
    return j ? *j : std::string();
  }();
  return jpeg;
}

void BM_ShrinkJPEG1080p(benchmark::State& state) {
  const std::string jpeg = bigJPEG();
  for (auto _ : state) {
    auto small = wv::shrinkJPEG(jpeg, 384);
    if (!small) state.SkipWithError("the picture did not shrink");
    benchmark::DoNotOptimize(small);
  }
  state.counters["jpeg_bytes"] = static_cast<double>(jpeg.size());
}
BENCHMARK(BM_ShrinkJPEG1080p)->Unit(benchmark::kMillisecond);

}  // namespace
