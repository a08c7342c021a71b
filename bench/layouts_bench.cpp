// GET /api/layouts on a real App and database holding 1,000 wall-screen layouts of six boxes each.
// Server time: the request is made in-process through the whole route table (path matching, the
// guard and its session lookup, the handler), so no client or socket is timed. Target: p50 under
// 1 ms.
//
// Reports the median and the 95th percentile of its calls (p50_us, p95_us) and the answer's size.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/log.h"
#include "core/layout.h"
#include "core/sessions.h"
#include "core/users.h"
#include "net/http.h"
#include "core/router.h"
#include "store/db.h"

namespace {

constexpr int kLayouts = 1'000;

struct Store {
  std::string dir;
  std::unique_ptr<wv::App> app;
  std::string cookie;  // a viewer's session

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
    for (int i = 0; i < kLayouts; ++i) {
      wv::Layout l;
      l.ID = "l" + std::to_string(10'000'000 + i);
      l.Name = "Hall screen " + std::to_string(i);
      l.Cols = 12;
      l.Rows = 8;
      l.Gap = 4;
      l.Aspect = "16/9";
      l.ShowClock = true;
      for (int c = 0; c < 6; ++c)
        l.Cells.push_back({.Camera = "camera_" + std::to_string(c), .X = (c % 3) * 4, .Y = (c / 3) * 4, .W = 4,
                           .H = 4, .Quality = "auto", .Fit = "cover", .Label = true});
      (void)app->db().PutDoc("layout", l.ID, l);
    }
    wv::User viewer{.Username = "viewer", .Role = "viewer"};
    (void)wv::SaveUser(app->host(), viewer, "long-enough-password");
    std::string token = wv::NewSessionPerm(app->host(), viewer, "web", "bench", 0, "").value_or("");
    cookie = std::string(wv::kSessionCookie) + "=" + token;
  }
  ~Store() {
    app.reset();
    std::filesystem::remove_all(dir);
    wv::setLogSink({});
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_LayoutsRouted(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Store& s = store();
  wv::Router router(s.app->host());
  s.app->routes(router);
  wv::Headers headers;
  headers.add("Cookie", s.cookie);
  std::vector<double> us;
  us.reserve(1 << 16);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    wv::Request req("GET", "/api/layouts", headers);
    wv::Response res;
    router.serve(req, res);
    benchmark::DoNotOptimize(res.body().data());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (res.status() != 200) {
      state.SkipWithError("the answer was not 200");
      return;
    }
    bytes = res.body().size();
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    return us.empty() ? 0.0 : us[static_cast<size_t>(p * static_cast<double>(us.size() - 1))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p95_us"] = pct(0.95);
  state.counters["bytes"] = static_cast<double>(bytes);
  state.counters["under_1ms"] = pct(0.50) < 1000 ? 1 : 0;
}
BENCHMARK(BM_LayoutsRouted)->Unit(benchmark::kMicrosecond);

}  // namespace
