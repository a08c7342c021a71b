// GET /api/readiness on a real App with 16 enabled cameras (each with a sub stream) and their 32
// stream rates in the rate cache. Server time: the request is made in-process through the whole route
// table (path matching, the admin guard and its session lookup, the handler: camera health, storage
// figures, counts, the Frigate probe answered by nothing, the forecast), so no client or socket is
// timed. Target: p50 under 20 ms.
//
// The cache is filled the way the server fills it: a first request measures every stream with a
// stand-in ffmpeg (a script that writes 300 kB and takes 2 seconds), after which every request reads
// the cache. Reports the median and the 95th percentile of its calls (p50_us, p95_us).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/log.h"
#include "core/camera.h"
#include "core/router.h"
#include "core/sessions.h"
#include "core/users.h"
#include "net/http.h"
#include "store/db.h"

namespace {

constexpr int kCameras = 16;

struct Store {
  std::string dir;
  std::unique_ptr<wv::App> app;
  std::unique_ptr<wv::Router> router;
  std::string cookie;  // an administrator's session
  std::string error;   // why the set-up failed, if it did

  Store() {
    wv::setLogSink([](std::string_view) {});
    std::string tmpl = (std::filesystem::temp_directory_path() / "wv-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    const std::string ffmpeg = dir + "/ffmpeg";
    {
      std::ofstream f(ffmpeg);
      f << "#!/bin/sh\nhead -c 300000 /dev/zero\nsleep 2\n";
    }
    std::filesystem::permissions(ffmpeg, std::filesystem::perms(0755));
    wv::Config cfg;
    cfg.DataDir = dir + "/data";
    cfg.MediaDir = dir + "/media";
    cfg.Bind = "127.0.0.1";
    cfg.Port = 0;
    cfg.FFmpeg = ffmpeg;
    app = std::move(*wv::App::New(cfg));
    for (int i = 0; i < kCameras; ++i) {
      wv::Camera c;
      c.ID = "cam" + std::to_string(i);
      c.Name = "Camera " + std::to_string(i);
      c.Enabled = true;
      c.MainURL = "rtsp://192.0.2.1/main" + std::to_string(i);
      c.SubURL = "rtsp://192.0.2.1/sub" + std::to_string(i);
      c.Record.Mode = i % 2 ? "events" : "continuous";
      c.Record.Stream = "sub";
      c.Record.EventStream = "main";
      c.Notify.Enabled = i % 3 == 0;
      if (auto st = app->SaveCamera(c); !st) error = st.error().message();
    }
    wv::User admin{.Username = "owner", .Role = "admin"};
    (void)wv::SaveUser(app->host(), admin, "long-enough-password");
    std::string token = wv::NewSessionPerm(app->host(), admin, "web", "bench", 0, "").value_or("");
    cookie = std::string(wv::kSessionCookie) + "=" + token;
    router = std::make_unique<wv::Router>(app->host());
    app->routes(*router);
    // Measures the 32 streams side by side (and settles the graphics status); the cache holds them.
    wv::Response res;
    serve(res);
    if (res.status() != 200) error = "the first answer was " + std::to_string(res.status());
  }
  ~Store() {
    router.reset();
    app.reset();
    std::filesystem::remove_all(dir);
    wv::setLogSink({});
  }

  void serve(wv::Response& res) {
    wv::Headers headers;
    headers.add("Cookie", cookie);
    wv::Request req("GET", "/api/readiness", headers);
    router->serve(req, res);
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_ReadinessRouted(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Store& s = store();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  std::vector<double> us;
  us.reserve(1 << 14);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    wv::Response res;
    s.serve(res);
    benchmark::DoNotOptimize(res.body().data());
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (res.status() != 200) {
      state.SkipWithError("the answer was not 200");
      return;
    }
    // Every stream's rate came from the cache: a measured stream forecasts above 0.
    if (res.body().find("\"lowPerDay\":0,") != std::string::npos) {
      state.SkipWithError("a stream rate was not cached");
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
  state.counters["under_20ms"] = pct(0.50) < 20'000 ? 1 : 0;
}
BENCHMARK(BM_ReadinessRouted)->Unit(benchmark::kMicrosecond);

}  // namespace
