// GET /api/activity on a real App and database holding 20,000 activity lines, of which the answer
// carries the newest 300. Server time: the request is made in-process, so no client or socket is timed.
//
//   BM_ActivityHandler  the handler alone (the query and the JSON answer)
//   BM_ActivityRouted   through the router: path matching, the admin guard and its session lookup too
//
// Each reports the median and the 95th percentile of its calls (p50_us, p95_us).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/system_routes.h"
#include "bench_util.h"
#include "base/log.h"
#include "core/sessions.h"
#include "core/users.h"
#include "net/http.h"
#include "core/router.h"
#include "store/db.h"

namespace {

constexpr int kLines = 20'000;

struct Store : wv::BenchApp {
  std::string cookie;  // an administrator's session

  Store() {
    (void)app->db().tx([](wv::Tx& tx) -> wv::Status {
      for (int i = 0; i < kLines; ++i)
        if (auto st = tx.exec("INSERT INTO activity(ts,level,area,msg) VALUES(?,?,?,?)",
                              int64_t{1'800'000'000'000} + i * 60'000, i % 7 ? "info" : "warn", "recording",
                              "Camera Front door recorded again after 3 minutes without footage (line " +
                                  std::to_string(i) + ")");
            !st)
          return st;
      return {};
    });
    wv::User admin{.Username = "owner", .Role = "admin"};
    (void)wv::SaveUser(app->host(), admin, "long-enough-password");
    std::string token = wv::NewSessionPerm(app->host(), admin, "web", "bench", 0, "").value_or("");
    cookie = std::string(wv::kSessionCookie) + "=" + token;
  }
};

Store& store() {
  static Store s;
  return s;
}

// Times every call of `once` and reports the median and the 95th percentile.
template <class Fn>
void timed(benchmark::State& state, Fn once) {
  using Clock = std::chrono::steady_clock;
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto t0 = Clock::now();
    if (!once()) {
      state.SkipWithError("the answer was not 200");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  std::sort(us.begin(), us.end());
  auto pct = [&](double p) {
    return us.empty() ? 0.0 : us[static_cast<size_t>(p * static_cast<double>(us.size() - 1))];
  };
  state.counters["p50_us"] = pct(0.50);
  state.counters["p95_us"] = pct(0.95);
}

void BM_ActivityHandler(benchmark::State& state) {
  Store& s = store();
  timed(state, [&] {
    wv::Request req("GET", "/api/activity");
    wv::Response res;
    wv::Route rt{req, res, "/api/activity"};
    wv::hActivity(*s.app, rt);
    benchmark::DoNotOptimize(res.body().data());
    return res.status() == 200;
  });
}
BENCHMARK(BM_ActivityHandler)->Unit(benchmark::kMicrosecond);

void BM_ActivityRouted(benchmark::State& state) {
  Store& s = store();
  wv::Router router(s.app->host());
  wv::routesSystem(router, *s.app);
  wv::Headers headers;
  headers.add("Cookie", s.cookie);
  timed(state, [&] {
    wv::Request req("GET", "/api/activity", headers);
    wv::Response res;
    router.serve(req, res);
    benchmark::DoNotOptimize(res.body().data());
    return res.status() == 200;
  });
}
BENCHMARK(BM_ActivityRouted)->Unit(benchmark::kMicrosecond);

}  // namespace
