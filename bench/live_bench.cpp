// The live proxy under a video-sized stream: the real server (App::Run on a free loopback port) with
// the stand-in engine, which sends stream.mp4 as fixed-size chunks at a fixed pace, each starting
// "chunk <n> <unix µs>\n" with its send time. Viewers read the stream either straight from the engine
// or through the server's /api/live/stream.mp4; the difference in arrival delay is what the proxy
// adds. The server's CPU is the process's CPU less the viewer threads' own (the engine is a child
// process and not counted), given per viewer in percent of one core.
//
// The engine program is found through WV_GO2RTC, else as fake-go2rtc beside this program (both land
// in the build folder when the tests are built). Run it pinned, for example: taskset -c 0,1.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <future>
#include <thread>

#include "app/app.h"
#include "base/outbound.h"
#include "core/camera.h"
#include "core/sessions.h"
#include "core/users.h"
#include "streams/streams.h"
#include "bench_util.h"
#include "loopback.h"

namespace {

using namespace std::chrono_literals;

// The stream: 64 KiB every 50 ms, 10.5 Mbit/s.
constexpr int kChunkSize = 64 * 1024;
constexpr int kEveryMs = 50;
constexpr auto kRun = 4s;

std::string enginePath() {
  if (const char* p = std::getenv("WV_GO2RTC"); p && *p) return p;
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "fake-go2rtc").string();
}

int64_t unixMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double processCPUSeconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double threadCPUSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// The server with one camera on the stand-in engine and a viewer's session for it.
struct Server {
  int enginePort = wv::freeLoopbackPort();
  std::string token;
  wv::BenchServer srv{[this](wv::Config& cfg) {
                        wv::setOutboundMode(wv::OutboundMode::loopback);
                        cfg.Go2RTC = enginePath();
                        cfg.Go2RTCAPI = "127.0.0.1:" + std::to_string(enginePort);
                        cfg.RTSPPort = wv::freeLoopbackPort();
                        cfg.WebRTCPort = wv::freeLoopbackPort();
                        cfg.InDocker = true;
                      },
                      [this](wv::App& app) {
                        wv::Camera cam;
                        cam.ID = "front";
                        cam.Name = "front";
                        cam.Enabled = true;
                        cam.MainURL = "rtsp://fake.invalid/front?audio=none";
                        (void)app.SaveCamera(cam);
                        wv::User viewer{.Username = "viewer", .Role = "viewer", .Cameras = {"front"}};
                        (void)wv::SaveUser(app.host(), viewer, "long-enough-password-1");
                        token = wv::NewSessionPerm(app.host(), viewer, "web", "bench", 0, "").value_or("");
                      }};

  Server() {
    for (int i = 0; i < 500 && !srv.app->streams->ping(); ++i) std::this_thread::sleep_for(10ms);
  }
};

Server& server() {
  static Server s;
  return s;
}

struct ViewerResult {
  std::vector<double> delaysUs;  // arrival minus send time, per chunk header seen
  int64_t bytes = 0;
  double cpu = 0;  // this viewer thread's own CPU seconds
};

// Reads one stream until `until`, noting the delay of every chunk header.
ViewerResult view(int port, const std::string& target, const std::string& extra, std::chrono::steady_clock::time_point until) {
  ViewerResult r;
  double cpu0 = threadCPUSeconds();
  int fd = wv::dialLoopback(port, true);
  if (fd < 0) return r;
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra + "\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string buf;
  std::vector<char> b(1 << 18);
  static const std::string kMark = "chunk ";
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, b.data(), b.size(), 0);
    if (n <= 0) break;
    int64_t now = unixMicros();
    r.bytes += n;
    buf.append(b.data(), static_cast<std::size_t>(n));
    // Chunk headers are "chunk <n> <µs>\n"; the padding never contains the mark.
    std::size_t pos = 0, keep = buf.size() > 64 ? buf.size() - 64 : 0;
    for (;;) {
      std::size_t at = buf.find(kMark, pos);
      if (at == std::string::npos) break;
      std::size_t eol = buf.find('\n', at);
      if (eol == std::string::npos) {
        keep = std::min(keep, at);
        break;
      }
      std::size_t sp = buf.find(' ', at + kMark.size());
      if (sp != std::string::npos && sp < eol) {
        int64_t sent = std::strtoll(buf.c_str() + sp + 1, nullptr, 10);
        r.delaysUs.push_back(static_cast<double>(now - sent));
      }
      pos = eol + 1;
      keep = std::max(keep, pos);
    }
    buf.erase(0, std::min(keep, buf.size()));
  }
  ::close(fd);
  r.cpu = threadCPUSeconds() - cpu0;
  return r;
}

// Arg 0: viewers; arg 1: 0 straight from the engine, 1 through the proxy.
void BM_LiveStream(benchmark::State& state) {
  Server& s = server();
  const int viewers = static_cast<int>(state.range(0));
  const bool proxied = state.range(1) == 1;
  const std::string query =
      "?src=front&chunks=0&size=" + std::to_string(kChunkSize) + "&every=" + std::to_string(kEveryMs);
  for (auto _ : state) {
    auto until = std::chrono::steady_clock::now() + kRun;
    double cpu0 = processCPUSeconds();
    auto wall0 = std::chrono::steady_clock::now();
    std::vector<std::future<ViewerResult>> runs;
    for (int i = 0; i < viewers; ++i) {
      runs.push_back(std::async(std::launch::async, [&] {
        return proxied ? view(s.srv.port, "/api/live/stream.mp4" + query, "Authorization: Bearer " + s.token + "\r\n",
                              until)
                       : view(s.enginePort, "/api/stream.mp4" + query, "", until);
      }));
    }
    std::vector<double> delays;
    int64_t bytes = 0;
    double viewerCPU = 0;
    for (auto& f : runs) {
      ViewerResult r = f.get();
      // The first chunks include connection set-up; leave the first second out.
      std::size_t skip = std::min<std::size_t>(r.delaysUs.size(), 1000 / kEveryMs);
      delays.insert(delays.end(), r.delaysUs.begin() + static_cast<std::ptrdiff_t>(skip), r.delaysUs.end());
      bytes += r.bytes;
      viewerCPU += r.cpu;
    }
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
    double serverCPU = processCPUSeconds() - cpu0 - viewerCPU;
    std::sort(delays.begin(), delays.end());
    auto pct = [&](double p) {
      return delays.empty() ? 0.0 : delays[std::min(delays.size() - 1, static_cast<std::size_t>(p * delays.size()))];
    };
    double mean = 0;
    for (double d : delays) mean += d;
    if (!delays.empty()) mean /= static_cast<double>(delays.size());
    state.counters["delay_mean_us"] = mean;
    state.counters["delay_p50_us"] = pct(0.50);
    state.counters["delay_p99_us"] = pct(0.99);
    state.counters["Mbit/s_per_viewer"] = static_cast<double>(bytes) * 8 / 1e6 / wall / viewers;
    state.counters["server_cpu_%_per_viewer"] = 100.0 * serverCPU / wall / viewers;
    state.counters["chunks"] = static_cast<double>(delays.size());
  }
}
BENCHMARK(BM_LiveStream)
    ->ArgNames({"viewers", "proxied"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({4, 0})
    ->Args({4, 1})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
