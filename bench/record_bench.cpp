// Recording cost: the real server records 8 streams of the stand-in engine (720p, about 4 Mbit/s
// with AAC audio) for a minute; then, in the same run, 8 bare `ffmpeg -c copy -f segment` processes
// record the same streams from the same engine for a minute. Compared: the CPU of the server plus
// its ffmpeg children against the CPU of the bare ffmpeg processes, and the server's own memory.
//
// The server and the ffmpeg processes run on the cores WV_BENCH_CPUS names (a taskset list such as
// "0,1" or "2-3"; default "0,1"); the engine, whose test-pattern encoding is not part of what is
// measured, on the other cores this process may use. The programs are found beside this one
// (wardvale and fake-go2rtc land in the build folder when the tests are built). WV_BENCH_SECONDS
// changes the length of each measured window (default 60).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/ctx.h"
#include "base/log.h"
#include "base/process.h"
#include "core/camera.h"
#include "core/config.h"
#include "json_value.h"
#include "loopback.h"
#include "settings_edit.h"
#include "proc_stats.h"
#include "store/db.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using wv::Child;
using wv::ChildSpec;
using namespace wv::bench;

constexpr int kStreams = 8;
constexpr int kSegmentSec = 10;

std::string streamLink(int i) {
  return "rtsp://fake.invalid/cam" + std::to_string(i) +
         "?size=1280x720&fps=15&gop=30&bitrate=4000&pattern=snow&audio=aac";
}

void BM_Record8Streams(benchmark::State& state) {
  const long hz = sysconf(_SC_CLK_TCK);
  int seconds = 60;
  if (const char* s = std::getenv("WV_BENCH_SECONDS")) seconds = std::max(5, std::atoi(s));
  wv::setLogSink([](std::string_view) {});

  std::string tmpl = (fs::temp_directory_path() / "wv-recbench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const std::string data = dir / "data", media = dir / "media";
  const int rtsp = wv::freeLoopbackPort();

  const auto cores = benchCores();
  if (!cores) return state.SkipWithError("WV_BENCH_CPUS is not a list of cores this process may use");
  // The engine runs on the cores the measured programs do not use.
  const fs::path engine = dir / "engine.sh";
  {
    std::ofstream out(engine);
    out << "#!/bin/sh\nexec taskset -c " << cores->engine << " " << (here() / "fake-go2rtc").string()
        << " \"$@\"\n";
  }
  fs::permissions(engine, fs::perms::owner_all);

  {
    wv::Config cfg;
    cfg.DataDir = data;
    cfg.MediaDir = media;
    auto app = wv::App::New(cfg);
    if (!app) return state.SkipWithError(app.error().message().c_str());
    const wv::Json patch = wv::Json::object({{"storage", wv::Json::object({{"segmentSec", kSegmentSec}})},
                                             {"performance", wv::Json::object({{"hwaccel", "none"}})}});
    (void)wv::editSettings(**app, patch.dump());
    for (int i = 0; i < kStreams; ++i) {
      wv::Camera c;
      c.ID = "cam" + std::to_string(i);
      c.Name = c.ID;
      c.Enabled = true;
      c.MainURL = streamLink(i);
      c.Record.Mode = "continuous";
      c.Record.Audio = "copy";
      (void)(*app)->SaveCamera(c);
    }
  }

  for (auto _ : state) {
    // ---- The server ----
    ChildSpec server = serverOnCores(*cores, data, media, engine.string(), rtsp);
    auto child = Child::start(server);
    if (!child) return state.SkipWithError(child.error().message().c_str());
    std::jthread waiter([&] { (void)child->wait(wv::Ctx()); });
    const pid_t pid = child->pid();

    // Every recorder has listed a segment: all eight are past their start.
    bool recording = waitFor(
        [&] {
          auto db = wv::OpenDB(data);
          if (!db) return false;
          auto n = (*db)->queryOne<int64_t>("SELECT COUNT(DISTINCT camera) FROM recordings");
          return n && *n && **n == kStreams;
        },
        90s);
    if (!recording) {
      child->stop();
      return state.SkipWithError("the server did not record all streams");
    }
    auto f0 = ffmpegTicks(pid);
    long s0 = procStat(pid).ticks;
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto f1 = ffmpegTicks(pid);
    long s1 = procStat(pid).ticks;
    long rssKB = statusKB(pid, "VmRSS"), hwmKB = statusKB(pid, "VmHWM");
    int lost = 0;
    long recorderTicks = spent(f0, f1, lost);
    child->stop();
    waiter.join();

    // ---- Bare ffmpeg on the same streams ----
    ChildSpec eng;
    eng.program = engine.string();
    eng.args = {"-config", data + "/go2rtc.yaml"};
    auto engChild = Child::start(eng);
    if (!engChild) return state.SkipWithError(engChild.error().message().c_str());
    std::jthread engWaiter([&] { (void)engChild->wait(wv::Ctx()); });
    std::vector<Child> bare;
    std::vector<std::jthread> bareWaiters;
    fs::create_directories(dir / "bare");
    std::this_thread::sleep_for(1s);  // the engine binds its ports
    for (int i = 0; i < kStreams; ++i) {
      std::string name = "cam" + std::to_string(i);
      ChildSpec ff;
      ff.program = "taskset";
      ff.args = {"-c", cores->measured, "/usr/bin/ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
                 "-rtsp_transport", "tcp", "-i", "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/" + name + "?video&audio",
                 "-map", "0:v:0", "-map", "0:a:0?", "-c", "copy", "-f", "segment", "-segment_time",
                 std::to_string(kSegmentSec), "-segment_atclocktime", "1", "-reset_timestamps", "1",
                 "-segment_format", "mp4", "-segment_format_options",
                 "movflags=+frag_keyframe+empty_moov+default_base_moof", (dir / "bare" / (name + "-%05d.mp4")).string()};
      auto c = Child::start(ff);
      if (!c) return state.SkipWithError(c.error().message().c_str());
      bare.push_back(std::move(*c));
    }
    for (auto& c : bare) bareWaiters.emplace_back([&c] { (void)c.wait(wv::Ctx()); });
    std::this_thread::sleep_for(5s);  // connected and writing
    auto b0 = ffmpegTicks(getpid());
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    auto b1 = ffmpegTicks(getpid());
    int bareLost = 0;
    long bareTicks = spent(b0, b1, bareLost);
    for (auto& c : bare) c.stop();
    bareWaiters.clear();
    // What the streams carried, from the bare copies (the first 5 s of connecting included).
    double bareBytes = 0;
    for (const auto& f : fs::directory_iterator(dir / "bare")) bareBytes += static_cast<double>(f.file_size());
    state.counters["stream_mbit_s"] = bareBytes * 8 / 1e6 / (seconds + 5) / kStreams;
    engChild->stop();
    engWaiter.join();

    double window = seconds * static_cast<double>(hz) / 100.0;  // ticks in one percent of a core
    state.counters["server_cpu_pct"] = (s1 - s0) / window;
    state.counters["recorders_cpu_pct"] = recorderTicks / window;
    state.counters["bare_ffmpeg_cpu_pct"] = bareTicks / window;
    state.counters["ratio"] = bareTicks > 0 ? double(s1 - s0 + recorderTicks) / double(bareTicks) : 0;
    state.counters["server_rss_MB"] = rssKB / 1024.0;
    state.counters["server_peak_rss_MB"] = hwmKB / 1024.0;
    state.counters["recorders_ended_in_window"] = lost;
    state.counters["bare_ended_in_window"] = bareLost;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}
BENCHMARK(BM_Record8Streams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
