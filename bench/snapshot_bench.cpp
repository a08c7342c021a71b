// What finishing an event picture costs: a 2560 × 1440 camera frame with one privacy area, scaled to
// 1280 wide (decode at half size, mask, encode at quality 82), against the pictures that need no work
// and pass through undecoded.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/camera.h"
#include "media/snapshot.h"
#include "bench_data.h"

namespace {

using wv::bench::cameraFrame;

const std::string& frame() {
  static const std::string f = cameraFrame(2560, 1440);
  return f;
}

wv::Camera camera(bool privacy) {
  wv::Camera c;
  c.ID = "yard";
  if (privacy)
    c.Zones.push_back({.ID = "p", .Name = "Neighbour's window", .Kind = "privacy",
                       .Points = {{0.62, 0.08}, {0.91, 0.11}, {0.88, 0.47}, {0.6, 0.42}}});
  c.Zones.push_back({.ID = "z", .Name = "Drive", .Kind = "zone", .Points = {{0.1, 0.5}, {0.5, 0.5}, {0.3, 0.9}}});
  return c;
}

// The picture is handed over by moving it, as the capture step does; the fresh copy each decoding
// round needs is not timed.
void run(benchmark::State& state, const wv::Camera& cam, int width) {
  std::string pic = frame();
  std::size_t outBytes = 0;
  for (auto _ : state) {
    std::string done = wv::finishPicture(cam, std::move(pic), width);
    state.PauseTiming();
    outBytes = done.size();
    pic = frame();
    state.ResumeTiming();
  }
  state.counters["in_kB"] = static_cast<double>(frame().size()) / 1000;
  state.counters["out_kB"] = static_cast<double>(outBytes) / 1000;
}

// A picture that passes through comes back as it went in, and goes round again.
void passThrough(benchmark::State& state, const wv::Camera& cam, int width) {
  std::string pic = frame();
  for (auto _ : state) {
    pic = wv::finishPicture(cam, std::move(pic), width);
    benchmark::DoNotOptimize(pic.data());
  }
  if (pic != frame()) state.SkipWithError("the picture did not pass through");
}

void BM_MaskedAndScaledTo1280(benchmark::State& state) { run(state, camera(true), 1280); }
void BM_MaskedFullSize(benchmark::State& state) { run(state, camera(true), 0); }
void BM_ScaledTo1280(benchmark::State& state) { run(state, camera(false), 1280); }
void BM_PassThroughOwnSize(benchmark::State& state) { passThrough(state, camera(false), 0); }
void BM_PassThroughWiderThanAsked(benchmark::State& state) { passThrough(state, camera(false), 3840); }

BENCHMARK(BM_MaskedAndScaledTo1280)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MaskedFullSize)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScaledTo1280)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PassThroughOwnSize)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PassThroughWiderThanAsked)->Unit(benchmark::kMicrosecond);

}  // namespace
