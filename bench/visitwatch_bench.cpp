// The parked-car watcher's cost per camera.
//
// BM_TickOwnWork: what a tick does itself once it holds a frame and its detections: the ring's JPEG of
// an 832 × 468 frame at quality 80, the tracker with the look function over the frame, and the figures.
// Target: under 10 ms. Reports the median and the 99th percentile (p50_ms, p99_ms) and the ring's memory
// per camera once full (ring_kb: 50 frames).
//
// BM_WatchedCamera: one camera watched for 2 minutes by the real run (a tick every 3 s), its frames cut
// by ffmpeg from a fresh 1-s buffered segment each time, the recogniser stood in for by a fixed answer.
// Reports the process's own and its children's processor time as a share of one core (cpu_pct).
// Target: under 3 %.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/log.h"
#include "base/process.h"
#include "core/camera.h"
#include "media/boxes.h"
#include "media/picture.h"
#include "visits/services.h"
#include "visits/visitpics.h"
#include "visits/visits.h"

namespace wv {
namespace {

constexpr int64_t kStart = 1'800'000'000'000;
constexpr normBox kCar{0.4, 0.62, 0.12, 0.2};

// A textured ground (a flat one would make the ring look smaller than a real scene's), with a blue car.
bgrImg groundWithCar(int w, int h) {
  bgrImg img{w, h, {}};
  img.pix.resize(static_cast<std::size_t>(w) * h * 3);
  uint32_t seed = 12345;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      seed = seed * 1664525 + 1013904223;
      const int base = 100 + static_cast<int>(40 * std::sin(x / 23.0) * std::cos(y / 17.0));
      const int v = std::clamp(base + static_cast<int>(seed >> 28) - 8, 0, 255);
      const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
      img.pix[i] = static_cast<uint8_t>(v);
      img.pix[i + 1] = static_cast<uint8_t>(v + 10 > 255 ? 255 : v + 10);
      img.pix[i + 2] = static_cast<uint8_t>(v);
    }
  for (int y = static_cast<int>(kCar.Y * h); y < static_cast<int>((kCar.Y + kCar.H) * h); ++y)
    for (int x = static_cast<int>(kCar.X * w); x < static_cast<int>((kCar.X + kCar.W) * w); ++x) {
      const std::size_t i = (static_cast<std::size_t>(y) * w + x) * 3;
      img.pix[i] = 255;
      img.pix[i + 1] = 0;
      img.pix[i + 2] = 0;
    }
  return img;
}

void BM_TickOwnWork(benchmark::State& state) {
  bgrImg frame = groundWithCar(832, 468);
  visitRun r;
  r.scene.Aspect = 16.0 / 9.0;
  r.scene.adopt("Car", colourHist(frame, kCar), {}, kCar, kStart - 600'000, kStart - 590'000, kStart);
  const std::vector<vObs> obs{{.Kind = "vehicle", .Sub = "Car", .Score = 0.9, .Box = kCar},
                              {.Kind = "person", .Score = 0.8, .Box = {0.6, 0.55, 0.04, 0.25}}};
  std::vector<double> ms;
  int64_t now = kStart;
  for (auto _ : state) {
    now += 3000;
    const auto t0 = std::chrono::steady_clock::now();
    auto jpg = encodeJPEG(frame.pix.data(), frame.width, frame.height, frame.width * 3, pixelLayout::bgr, 80);
    std::lock_guard lock(r.mu);
    r.ring.push_back(ringFrame{now, std::move(*jpg)});
    while (r.ring.size() > kRingFrames) r.ring.pop_front();
    r.scene.LookPast = [&r](const normBox& b, int64_t t) { return r.lookPast(b, t); };
    auto notes = r.scene.update(now, obs, [&frame](const normBox& b) { return colourHist(frame, b); });
    benchmark::DoNotOptimize(notes);
    const double took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    r.stats.Frames++;
    r.stats.CPUPct = roundPlaces(0.9 * r.stats.CPUPct + 0.1 * took / 30, 2);
    ms.push_back(took);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::size_t bytes = 0;
  for (const auto& f : r.ring) bytes += f.JPG.size();
  state.counters["ring_kb"] = static_cast<double>(bytes * kRingFrames / std::max<std::size_t>(r.ring.size(), 1)) / 1024;
}
BENCHMARK(BM_TickOwnWork)->Unit(benchmark::kMillisecond);

double cpuSeconds() {
  rusage self{}, kids{};
  ::getrusage(RUSAGE_SELF, &self);
  ::getrusage(RUSAGE_CHILDREN, &kids);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(self.ru_utime) + s(self.ru_stime) + s(kids.ru_utime) + s(kids.ru_stime);
}

void BM_WatchedCamera(benchmark::State& state) {
  setLogSink([](std::string_view) {});
  const std::string dir = (std::filesystem::temp_directory_path() / "wv-visitbench").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  Config cfg;
  cfg.DataDir = dir + "/data";
  cfg.MediaDir = dir + "/media";
  cfg.FFmpeg = "ffmpeg";
  auto app = std::move(*App::New(cfg));
  // A light stream's segment as the buffer writes them: one second of 640 × 360 at 10 frames a second.
  const std::string seg = dir + "/seg.ts";
  auto made = runChild(Ctx(), ChildSpec{.program = "ffmpeg",
                                        .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi",
                                                 "-i", "testsrc2=s=640x360:r=10:d=1", "-c:v", "libx264", "-g", "10",
                                                 "-pix_fmt", "yuv420p", "-f", "mpegts", "-y", seg}});
  if (!made || !made->ok()) {
    state.SkipWithError("ffmpeg could not make the segment");
    return;
  }
  Camera cam;
  cam.ID = "drive";
  cam.Enabled = true;
  cam.SubURL = "rtsp://127.0.0.1:1/sub";
  cam.Features.SubWidth = 640;
  cam.Visits = VisitsCfg{.On = true};
  (void)app->SaveCamera(cam);

  VisitServices s = visitServices(*app);
  s.available = [] { return true; };
  s.bufferSegments = [&](std::string_view) -> std::optional<std::vector<visitSeg>> {
    const int64_t now = app->time().wallMs();
    return std::vector<visitSeg>{{seg, now - 1000, now}};
  };
  s.detect = [](const Ctx&, bgrImg*, const std::vector<Zone>&, int) -> Result<timedDetections> {
    timedDetections d;
    d.objects.push_back({.Label = "vehicle", .Sub = "Car", .Class = "car", .Score = 0.9, .Box = kCar});
    return d;
  };
  VisitWatcher watcher(std::move(s));
  for (auto _ : state) {
    const double cpu0 = cpuSeconds();
    const auto t0 = std::chrono::steady_clock::now();
    watcher.Sync({*app->Camera("drive")});
    std::this_thread::sleep_for(std::chrono::seconds(120));
    auto stats = watcher.Stats();
    watcher.StopAll();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    state.counters["cpu_pct"] = (cpuSeconds() - cpu0) / wall * 100;
    state.counters["frames"] = stats.empty() ? 0 : static_cast<double>(stats.begin()->second.Frames);
    state.counters["own_cpu_pct"] = stats.empty() ? 0 : stats.begin()->second.CPUPct;
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_WatchedCamera)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace wv
