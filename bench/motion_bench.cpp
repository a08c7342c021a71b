// Motion detection cost.
//
// BM_AnalyseFrame: blur, compare and background update of one 8-bit grey frame with a square moving
// over it, at the analysis sizes the detectors use.
//
// BM_Detect8Cameras: the real server detects motion on 8 cameras of the stand-in engine (640x360,
// 15 fps, a key frame every 2 s) for WV_BENCH_SECONDS (default 60) per profile: the defaults
// ("keyframes", width 160), "fps" 2 at width 240 and "fps" 5 at width 320. Reported per camera: the
// CPU of the server plus its ffmpeg children, the server's memory growth over the same server with
// detection off (measured first), and each ffmpeg child's proportional set size (its share of the
// libraries it maps with the others). The server and its children run on the cores WV_BENCH_CPUS
// names (default "0,1"), the engine on the other ones.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/app.h"
#include "base/ctx.h"
#include "base/log.h"
#include "base/process.h"
#include "core/camera.h"
#include "core/config.h"
#include "json_value.h"
#include "loopback.h"
#include "motion/analysis.h"
#include "proc_stats.h"
#include "settings_edit.h"

namespace wv {
namespace {

void BM_AnalyseFrame(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Camera cam;
  MotionAnalyzer an(buildMasks(cam, w, h), MotionParams{.threshold = 24, .alpha = 0.08f, .needed = 2, .minArea = 0.6});
  std::vector<uint8_t> frame(static_cast<std::size_t>(w) * h);
  int n = 0;
  for (auto _ : state) {
    std::memset(frame.data(), 128, frame.size());
    const int x0 = (n * 3) % (w - w / 8), y0 = h / 3;
    for (int y = y0; y < y0 + h / 4; ++y) std::memset(frame.data() + y * w + x0, 255, w / 8);
    std::memcpy(an.frame(), frame.data(), frame.size());
    benchmark::DoNotOptimize(an.step());
    ++n;
  }
}
BENCHMARK(BM_AnalyseFrame)->Args({160, 90})->Args({320, 180})->Args({640, 360})->Unit(benchmark::kMicrosecond);

constexpr int kCameras = 8;

struct Profile {
  const char* name;
  const char* source;  // "off": the baseline without detection
  const char* mode;
  double fps;
  int width;
};
constexpr Profile kProfiles[] = {
    {"off", "off", "keyframes", 2, 160},
    {"keyframes w160", "server", "keyframes", 2, 160},
    {"fps 2 w240", "server", "fps", 2, 240},
    {"fps 5 w320", "server", "fps", 5, 320},
};

// What one profile's window measured.
struct Window {
  double serverCPU = 0, childrenCPU = 0;  // per cent of one core, all cameras
  double serverRssMB = 0;
  double childPssMB = 0;  // mean over the children
  int children = 0;
};

// The data folder the runs share; the cameras are rewritten for each profile while no server runs.
struct Stage {
  std::filesystem::path dir;
  std::string data, media;
  std::string engine;  // a script that runs the stand-in on the engine's cores
  bench::Cores cores;
  int rtsp = freeLoopbackPort();

  static std::optional<Stage> make() {
    auto cores = bench::benchCores();
    if (!cores) return std::nullopt;
    Stage st;
    st.cores = *cores;
    std::string tmpl = (std::filesystem::temp_directory_path() / "wv-motionbench-XXXXXX").string();
    st.dir = ::mkdtemp(tmpl.data());
    st.data = st.dir / "data";
    st.media = st.dir / "media";
    st.engine = st.dir / "engine.sh";
    std::ofstream(st.engine) << "#!/bin/sh\nexec taskset -c " << cores->engine << " "
                             << (bench::here() / "fake-go2rtc").string() << " \"$@\"\n";
    std::filesystem::permissions(st.engine, std::filesystem::perms::owner_all);
    return st;
  }

  bool setCameras(const Profile& p) {
    Config cfg;
    cfg.DataDir = data;
    cfg.MediaDir = media;
    auto app = App::New(cfg);
    if (!app) return false;
    const Json patch = Json::object({{"performance", Json::object({{"hwaccel", "none"}})}});
    (void)editSettings(**app, patch.dump());
    for (int i = 0; i < kCameras; ++i) {
      Camera c;
      c.ID = c.Name = "cam" + std::to_string(i);
      c.Enabled = true;
      c.MainURL = "rtsp://fake.invalid/" + c.ID + "?size=640x360&fps=15&gop=30&audio=none";
      c.Record.Mode = "off";
      c.Detect.Source = p.source;
      c.Detect.Server.Mode = p.mode;
      c.Detect.Server.FPS = p.fps;
      c.Detect.Server.Width = p.width;
      if (!(*app)->SaveCamera(c)) return false;
    }
    return true;
  }

  // Starts the server, waits for its detectors, and measures one window.
  std::optional<Window> measure(const Profile& p, int seconds) {
    if (!setCameras(p)) return std::nullopt;
    ChildSpec server = bench::serverOnCores(cores, data, media, engine, rtsp);
    auto child = Child::start(server);
    if (!child) return std::nullopt;
    std::jthread waiter([&] { (void)child->wait(Ctx()); });
    const pid_t pid = child->pid();
    const std::size_t want = std::string_view(p.source) == "off" ? 0 : kCameras;
    const bool up = bench::waitFor([&] { return bench::ffmpegTicks(pid).size() == want; }, std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::seconds(5));  // connected, decoding, past the start-up
    std::optional<Window> w;
    if (up) {
      const auto f0 = bench::ffmpegTicks(pid);
      const long s0 = bench::procStat(pid).ticks;
      std::this_thread::sleep_for(std::chrono::seconds(seconds));
      const auto f1 = bench::ffmpegTicks(pid);
      const long s1 = bench::procStat(pid).ticks;
      int lost = 0;
      const long childTicks = bench::spent(f0, f1, lost);
      const double pct = seconds * static_cast<double>(sysconf(_SC_CLK_TCK)) / 100.0;
      w = Window{.serverCPU = (s1 - s0) / pct,
                 .childrenCPU = childTicks / pct,
                 .serverRssMB = bench::statusKB(pid, "VmRSS") / 1024.0,
                 .children = static_cast<int>(f1.size())};
      for (const auto& [cpid, t] : f1) w->childPssMB += bench::smapsKB(cpid, "Pss") / 1024.0;
      if (w->children > 0) w->childPssMB /= w->children;
    }
    child->stop();
    return w;
  }
};

void BM_Detect8Cameras(benchmark::State& state) {
  int seconds = 60;
  if (const char* s = std::getenv("WV_BENCH_SECONDS")) seconds = std::max(5, std::atoi(s));
  setLogSink([](std::string_view) {});
  auto stage = Stage::make();
  if (!stage) return state.SkipWithError("WV_BENCH_CPUS is not a list of cores this process may use");
  // The baseline: the same server and cameras without detection.
  static std::optional<Window> base;
  if (!base) base = stage->measure(kProfiles[0], seconds);
  if (!base) return state.SkipWithError("the server without detection did not run");
  const Profile& p = kProfiles[state.range(0)];
  state.SetLabel(p.name);
  for (auto _ : state) {
    auto w = stage->measure(p, seconds);
    if (!w) return state.SkipWithError("the detectors did not all start");
    state.counters["cpu_pct_per_cam"] = (w->serverCPU + w->childrenCPU) / kCameras;
    state.counters["server_cpu_pct_per_cam"] = (w->serverCPU - base->serverCPU) / kCameras;
    state.counters["ffmpeg_cpu_pct_per_cam"] = w->childrenCPU / kCameras;
    state.counters["idle_server_cpu_pct"] = base->serverCPU;
    state.counters["server_growth_MB_per_cam"] = (w->serverRssMB - base->serverRssMB) / kCameras;
    state.counters["ffmpeg_pss_MB"] = w->childPssMB;
    state.counters["ffmpeg_children"] = w->children;
  }
  std::error_code ec;
  std::filesystem::remove_all(stage->dir, ec);
}
BENCHMARK(BM_Detect8Cameras)->Arg(1)->Arg(2)->Arg(3)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace wv
