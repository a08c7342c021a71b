// What listening costs: the server's own CPU for 8 listening cameras (the readers with their rings and
// loudness gate, the capture loop), target under 1 % of one core per camera, with ffmpeg's share
// reported apart. The stand-in streaming engine serves 8 cameras' audio (AAC, a steady tone) over
// RTSP; Debian's ffmpeg pulls all of it in one process, as the server runs it.
//
//   SoundCapture8   one run of 20 s once every camera's samples flow; counters:
//     server_pct_per_cam   this process's CPU (user + system) over the run, % of one core per camera
//     ffmpeg_pct           ffmpeg's CPU over the run, % of one core
//     ring_kib_per_cam     the memory of one camera's ring
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "base/process.h"
#include "base/tasks.h"
#include "core/camera.h"
#include "proc_stats.h"
#include "recognition/recogniser_rig.h"
#include "sounds/sounds.h"
#include "store/db.h"

namespace {

using namespace wv;
using namespace wv::bench;
using namespace std::chrono_literals;

constexpr int kCams = 8;
constexpr auto kRun = 20s;

double cpuSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_SoundCapture(benchmark::State& state) {
  setLogSink([](std::string_view) {});
  const std::string dir = (std::filesystem::temp_directory_path() / "wv-sounds-bench").string();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string streams;
  for (int i = 0; i < kCams; ++i)
    streams += "    c" + std::to_string(i) + ": rtsp://fake.invalid/c?audio=aac&size=160x90&fps=1\n";
  std::ofstream(dir + "/go2rtc.yaml") << "api:\n    listen: 127.0.0.1:0\nrtsp:\n    listen: 127.0.0.1:0\nstreams:\n"
                                      << streams;
  auto engine = Child::start(ChildSpec{.program = WV_FAKE_GO2RTC, .args = {"-config", dir + "/go2rtc.yaml"}});
  if (!engine) return state.SkipWithError(engine.error().message().c_str());
  std::jthread engineWait([&] { engine->wait(Ctx()); });
  int rtsp = 0;
  for (int i = 0; i < 400 && rtsp == 0; ++i) {
    std::ifstream in(dir + "/fake-go2rtc.json");
    std::string j((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (auto at = j.find("\"rtsp\":"); at != std::string::npos) rtsp = std::atoi(j.c_str() + at + 7);
    std::this_thread::sleep_for(50ms);
  }

  auto db = OpenDB(dir);
  if (!db) return state.SkipWithError("no database");
  std::map<std::string, bool> listen;
  for (int i = 0; i < kCams; ++i) listen["c" + std::to_string(i)] = true;
  (void)(*db)->PutDoc("sounds", "settings", SoundCfg{.Listen = listen});
  RecogniserRig rig;
  rig.rec.set({.sounds = {"yamnet"}});
  (void)rig.det.Refresh(Ctx());
  TaskGroup tasks;
  SoundServices s;
  s.db = db->get();
  s.cameras = [] {
    std::vector<Camera> list;
    for (int i = 0; i < kCams; ++i) list.push_back(Camera{.ID = "c" + std::to_string(i), .Enabled = true});
    return CameraList(std::make_shared<const std::vector<Camera>>(std::move(list)));
  };
  s.restream = [rtsp](const Camera& c) { return "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/" + c.ID; };
  s.local = &rig.det;
  s.ffmpeg = [](std::vector<std::string> args) {
    return ChildSpec{.program = "/usr/bin/ffmpeg", .args = std::move(args)};
  };
  s.spawn = [&](std::function<void(const Ctx&)> fn) { return tasks.spawn(std::move(fn)); };
  SoundListener listener(s);
  listener.sync(tasks.ctx());
  auto flowing = [&] {
    for (int i = 0; i < kCams; ++i) {
      auto c = listener.cam("c" + std::to_string(i));
      std::lock_guard lock(c->mu);
      if (c->total < 32000) return false;
    }
    return true;
  };
  for (int i = 0; i < 600 && !flowing(); ++i) std::this_thread::sleep_for(50ms);
  if (!flowing()) return state.SkipWithError("the audio did not flow");
  for (auto _ : state) {
    const double self0 = cpuSeconds();
    const auto ff0 = ffmpegTicks(::getpid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kRun);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    int lost = 0;
    const long ffTicks = spent(ff0, ffmpegTicks(::getpid()), lost);
    state.counters["server_pct_per_cam"] = 100 * (cpuSeconds() - self0) / secs / kCams;
    state.counters["ffmpeg_pct"] = 100 * static_cast<double>(ffTicks) / static_cast<double>(::sysconf(_SC_CLK_TCK)) / secs;
    if (lost > 0) state.SkipWithError("ffmpeg ended during the run");
    state.counters["ring_kib_per_cam"] = static_cast<double>(kRingSamples * sizeof(int16_t)) / 1024;
  }
  tasks.stop();
  engine->stop();
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SoundCapture)->Name("SoundCapture8")->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
