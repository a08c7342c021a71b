// One self-repair pass (autoRepair) over 100 problem documents on a real App: the listing from the
// database, the recorders' check (32 recorders), the disk figures, and the open problems' repair and
// quiet-close rules. The engine's ping is a stand-in that answers at once (asking the engine is a
// network call, measured with the engine), and the disk and recorder figures are given. The problems
// are a steady mix: open live freezes already repaired within their spacing, open recording problems,
// fixed and ignored ones, each with 30 recent times and a few repairs, so a pass reads them all and
// writes nothing. Target: p50 under 5 ms. Reports the median and the 95th percentile (p50_us, p95_us).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/wire_rest.h"
#include "base/clock.h"
#include "base/log.h"
#include "ops/repair.h"
#include "store/db.h"

namespace {

constexpr int kProblems = 100;
constexpr int64_t kMin = 60'000;

struct Store {
  std::string dir;
  std::unique_ptr<wv::App> app;
  std::unique_ptr<wv::RepairServices> s;
  std::string error;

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
    const int64_t now = wv::systemTime().wallMs();
    static const char* kStatus[] = {"open", "open", "fixed", "ignored"};
    for (int i = 0; i < kProblems; ++i) {
      wv::Problem p;
      const std::string cam = "cam" + std::to_string(i);
      const bool live = i % 2 == 0;
      p.Area = live ? "live" : "recording";
      p.Camera = cam;
      p.Key = p.Area + "|" + cam + "|" + (live ? "freeze" : "recorder-main");
      p.Title = live ? "Live view froze" : "Recording keeps failing";
      p.Detail = std::string(200, 'd');
      p.Count = 40;
      for (int t = 29; t >= 0; --t) p.Recent.push_back(now - t * 10'000);
      p.First = p.Recent.front();
      p.Last = p.Recent.back();
      p.Status = kStatus[i % 4];
      // Repaired a minute ago: within both spacings, so the pass reconnects nothing.
      for (int f = 0; f < 5; ++f)
        p.Fixes.push_back({.At = now - kMin - f, .By = "auto", .Action = "reconnected the camera", .Result = ""});
      if (auto st = app->db().PutDoc("problem", p.Key, p); !st) error = st.error().message();
    }
    s = std::make_unique<wv::RepairServices>(wv::repairServices(*app));
    s->enginePing = [] { return true; };
    s->disk = [] { return wv::DiskSpace{.free = 500, .total = 1000}; };
    s->recorders = [now] {
      std::vector<wv::RecorderState> out;
      for (int i = 0; i < 32; ++i)
        out.push_back({"cam" + std::to_string(i / 2), i % 2 ? "sub" : "main", "recording", "", now - 60 * kMin, now});
      return out;
    };
    auto unexpected = [this](const char* what) { return [this, what] { error = what; }; };
    s->engineRestart = unexpected("the pass restarted the engine");
    s->sync = unexpected("the pass reconnected a camera");
    s->retention = unexpected("the pass started retention");
  }
  ~Store() {
    s.reset();
    app.reset();
    std::filesystem::remove_all(dir);
    wv::setLogSink({});
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_AutoRepairPass(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Store& s = store();
  std::vector<double> us;
  us.reserve(1 << 14);
  for (auto _ : state) {
    auto t0 = Clock::now();
    wv::autoRepair(*s.s);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!s.error.empty()) {
      state.SkipWithError(s.error.c_str());
      return;
    }
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    return us.empty() ? 0.0 : us[static_cast<size_t>(p * static_cast<double>(us.size() - 1))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p95_us"] = pct(0.95);
  state.counters["under_5ms"] = pct(0.50) < 5'000 ? 1 : 0;
}
BENCHMARK(BM_AutoRepairPass)->Unit(benchmark::kMicrosecond);

}  // namespace
