// The front while the stream engine hangs: /api/state's answer times on the real wardvale binary with
// the stand-in engine well, then with the engine's API made to take requests and never answer (the
// stand-in's control port, /hang), on the same server. Then how long the server took to restart the
// hung engine.
//
// Each phase runs `--clients` closed-loop clients that each ask GET /api/state with a signed-in session
// on a fresh connection, one answer after another, for `--seconds`; the hung phase starts the moment the
// engine is told to hang and must end before the server restarts it (15 s of silence), so it is at most
// 12 seconds. Prints the answers, p50, p99 and the longest answer of each phase, and the verdicts:
// p99 while hung within 20 % of p99 while well, and p99 while hung within 50 ms with no failed answer
// (the longest answers of both phases are printed beside each other: on a busy machine they are the
// scheduler's as much as the server's).
//
//   front_engine [--seconds N] [--clients N]
//
// With at least 4 usable cores the server (and its engine) run on two of them and the clients on the
// rest; with fewer, everything shares the machine and the line says so.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <thread>
#include <vector>

#include "front_util.h"

#ifndef WV_FAKE_GO2RTC
#define WV_FAKE_GO2RTC ""  // built without the tests: there is no stand-in engine to hang
#endif

namespace wv::front {
namespace {

constexpr double kRatioTarget = 1.2;
constexpr double kHungTargetMs = 50;

struct Options {
  int seconds = 10;
  int clients = 8;
};

struct Phase {
  long answers = 0;
  long bad = 0;  // not 200, or no answer within 10 s
  double p50Ms = 0, p99Ms = 0, maxMs = 0;
};

Phase measure(int port, const std::string& cookie, int clients, int seconds) {
  std::vector<std::vector<double>> times(static_cast<std::size_t>(clients));
  std::atomic<long> bad{0};
  const auto until = SteadyClock::now() + std::chrono::seconds(seconds);
  {
    std::vector<std::jthread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        while (SteadyClock::now() < until) {
          auto t0 = SteadyClock::now();
          auto a = request(port, "GET", "/api/state", {}, cookie);
          double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
          if (!a || a->status != 200) ++bad;
          times[static_cast<std::size_t>(c)].push_back(ms);
        }
      });
    }
  }
  std::vector<double> all;
  for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  Phase p;
  p.answers = static_cast<long>(all.size());
  p.bad = bad;
  if (!all.empty()) {
    auto at = [&](double q) { return all[std::min(all.size() - 1, static_cast<std::size_t>(q * all.size()))]; };
    p.p50Ms = at(0.50);
    p.p99Ms = at(0.99);
    p.maxMs = all.back();
  }
  return p;
}

// The stand-in engine's pid and control port from the file it writes beside its configuration.
std::pair<long, int> engineFile(const std::string& dataDir) {
  std::ifstream in(dataDir + "/fake-go2rtc.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto number = [&](const std::string& key) -> long {
    auto at = text.find("\"" + key + "\":");
    return at == std::string::npos ? 0 : std::atol(text.c_str() + at + key.size() + 3);
  };
  return {number("pid"), static_cast<int>(number("control"))};
}

bool engineAnswering(int port, const std::string& cookie) {
  auto a = request(port, "GET", "/api/system", {}, cookie, Ms(20000));
  return a && a->status == 200 && a->body.find("\"go2rtc\":true") != std::string::npos;
}

void printPhase(const char* name, const Phase& p) {
  std::printf("%-6s %9ld %9ld %9.2f %9.2f %9.2f\n", name, p.answers, p.bad, p.p50Ms, p.p99Ms, p.maxMs);
}

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double l = 0;
  in >> l;
  return l;
}

int run(const Options& o) {
  if (std::string(WV_FAKE_GO2RTC).empty()) {
    std::printf("front_engine: skipped: built without the tests' stand-in engine\n");
    return 0;
  }
  const std::vector<int> cores = allowedCores();
  std::vector<int> serverCores = cores, loadCores = cores;
  if (cores.size() >= 4) {
    serverCores.assign(cores.begin(), cores.begin() + 2);
    loadCores.assign(cores.begin() + 2, cores.end());
    pinTo(loadCores);
  }
  Wardvale wv(serverCores, WV_BINARY,
              {{"WV_GO2RTC", WV_FAKE_GO2RTC},
               {"WV_GO2RTC_API", "127.0.0.1:" + std::to_string(freeLoopbackPort())},
               {"WV_RTSP_PORT", std::to_string(freeLoopbackPort())},
               {"WV_WEBRTC_PORT", std::to_string(freeLoopbackPort())},
               {"WV_FFMPEG", "/usr/bin/ffmpeg"}});
  const int port = wv.waitPort();
  if (port == 0) {
    std::printf("front_engine: wardvale did not start: %s\n", wv.exitText().c_str());
    for (const auto& l : wv.logTail()) std::printf("  %s\n", l.c_str());
    return 1;
  }
  const std::string cookie = setupOwner(port, "bench", "bench-password");
  if (cookie.empty()) {
    std::printf("front_engine: could not make the first user\n");
    return 1;
  }
  auto waitFor = [](auto cond, int seconds) {
    for (auto until = SteadyClock::now() + std::chrono::seconds(seconds); SteadyClock::now() < until;) {
      if (cond()) return true;
      std::this_thread::sleep_for(Ms(50));
    }
    return false;
  };
  if (!waitFor([&] { return engineAnswering(port, cookie); }, 60)) {
    std::printf("front_engine: the stand-in engine never answered\n");
    return 1;
  }
  const auto [enginePid, control] = engineFile(wv.dataDir());

  std::printf("front_engine: server on cores %s, %d clients on cores %s%s; load average %.1f\n\n",
              coreList(serverCores).c_str(), o.clients, coreList(loadCores).c_str(),
              cores.size() >= 4 ? "" : " (shared: fewer than 4 cores)", loadAverage());
  std::printf("%-6s %9s %9s %9s %9s %9s\n", "engine", "answers", "failed", "p50 ms", "p99 ms", "max ms");
  (void)measure(port, cookie, o.clients, 1);  // warm up: connections, caches
  const Phase well = measure(port, cookie, o.clients, o.seconds);
  printPhase("well", well);

  auto hang = request(control, "POST", "/hang");
  if (!hang || hang->status != 200) {
    std::printf("front_engine: the stand-in engine did not take /hang\n");
    return 1;
  }
  const auto hungAt = SteadyClock::now();
  const Phase hung = measure(port, cookie, o.clients, std::min(o.seconds, 12));
  printPhase("hung", hung);

  const bool restarted = waitFor(
      [&, pid = enginePid] {
        auto [now, ctl] = engineFile(wv.dataDir());
        return now > 0 && now != pid && engineAnswering(port, cookie);
      },
      120);
  const double restartS = std::chrono::duration<double>(SteadyClock::now() - hungAt).count();

  const double ratio = well.p99Ms > 0 ? hung.p99Ms / well.p99Ms : 0;
  const bool ratioOK = well.answers > 0 && hung.answers > 0 && ratio <= kRatioTarget;
  const bool hungOK = hung.answers > 0 && hung.bad == 0 && hung.p99Ms <= kHungTargetMs;
  std::printf("\np99 hung / well: %.2f (target at most %.2f): %s\n", ratio, kRatioTarget,
              ratioOK ? "meets its target" : "MISSES its target");
  std::printf("answers while hung: p99 %.2f ms, %ld failed (target p99 within %.0f ms, none failed): %s\n", hung.p99Ms,
              hung.bad, kHungTargetMs, hungOK ? "meets its target" : "MISSES its target");
  // The longest answer is the machine's scheduling as much as the server's: shown beside the well one.
  std::printf("longest answer: %.2f ms hung, %.2f ms well\n", hung.maxMs, well.maxMs);
  if (restarted) {
    std::printf("engine restarted and answering %.1f s after it hung\n", restartS);
  } else {
    std::printf("engine NOT restarted within %.0f s of hanging\n", restartS);
  }
  std::printf("load average now %.1f\n", loadAverage());
  if (!wv.running()) std::printf("wardvale ended during the run: %s\n", wv.exitText().c_str());
  return 0;
}

}  // namespace
}  // namespace wv::front

int main(int argc, char** argv) {
  wv::front::Options o;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto next = [&]() -> int { return i + 1 < argc ? std::atoi(argv[++i]) : 0; };
    if (a == "--seconds") {
      o.seconds = std::max(1, next());
    } else if (a == "--clients") {
      o.clients = std::max(1, next());
    } else {
      std::fprintf(stderr, "usage: front_engine [--seconds N] [--clients N]\n");
      return 2;
    }
  }
  return wv::front::run(o);
}
