// The Alerts page's list on a full table: UnseenAlerts over 1,000,000 events of 32 cameras across a
// year, of which 50,000 were sent as alerts (a row in alert_questions each, which their cards carry;
// every unseen event of the window is a card), on a real App and database file that was never analysed
// (as the server's is not). Rows go in in start order, as the server writes them; nearly all older
// events are reviewed and most of the last three days are not. The page asks for 168 hours.
//
//   BM_Unseen/<who>/<hours>  one call as GET /api/alerts/unseen?limit=60 makes it, answer encoded;
//                            p50_ms and p95_ms of single calls (target: p50 under 1 ms), cards and total
//     who: admin (every camera), viewer (a list of 4 cameras)
//
// Before the figures the program prints how long the fill took and the query plans.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/wire_events.h"
#include "base/clock.h"
#include "bench_util.h"
#include "core/camera.h"
#include "core/users.h"
#include "events/alertcards.h"
#include "store/db.h"

namespace {

constexpr int kCameras = 32;
constexpr int64_t kEvents = 1'000'000;
constexpr int64_t kAlerted = 50'000;
constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kYearMs = 365 * kDayMs;

std::string camID(int c) {
  char id[8];
  std::snprintf(id, sizeof id, "cam%02d", c);
  return id;
}

struct Store : wv::BenchApp {
  int64_t now = 0;

  Store() {
    now = wv::nowMs();
    for (int c = 0; c < kCameras; ++c) {
      wv::Camera cam;
      cam.ID = camID(c);
      cam.Name = "Camera " + std::to_string(c);
      cam.Enabled = true;
      cam.MainURL = "rtsp://cam.invalid/" + cam.ID;
      if (!app->SaveCamera(cam)) std::abort();
    }
    auto t0 = std::chrono::steady_clock::now();
    if (auto st = fill(); !st) {
      std::fprintf(stderr, "fill: %s\n", st.error().message().c_str());
      std::abort();
    }
    std::printf("filled %lld events, %lld alerted, in %.1f s\n", static_cast<long long>(kEvents),
                static_cast<long long>(kAlerted),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    for (std::size_t cams : {0, 4}) {
      std::printf("plan with %zu cameras:", cams);
      for (const std::string& step : wv::unseenAlertsPlan(wv::eventServices(*app), cams)) std::printf(" [%s]", step.c_str());
      std::printf("\n");
    }
  }

  wv::Status fill() {
    return app->db().tx([this](wv::Tx& t) -> wv::Status {
      std::mt19937_64 rnd(35);
      std::uniform_real_distribution<double> u(0, 1);
      static const char* const kLabels[] = {"motion", "person", "vehicle", "animal", "motion", "person"};
      static const char* const kAsks[] = {"useful", "useful", "useful", "who", "confirm"};
      const int64_t from = now - kYearMs, step = kYearMs / kEvents;
      for (int64_t i = 0; i < kEvents; ++i) {
        const int cam = static_cast<int>(rnd() % kCameras);
        const int64_t start = from + i * step + static_cast<int64_t>(u(rnd) * static_cast<double>(step));
        const char* label = kLabels[rnd() % 6];
        const bool object = std::string_view(label) != "motion";
        const bool recent = start > now - 3 * kDayMs;
        const int reviewed = u(rnd) < (recent ? 0.3 : 0.97) ? 1 : 0;
        const char* verdict = u(rnd) < 0.03 ? "auto-false" : "";
        const std::string path = "events/" + camID(cam) + "/" + std::to_string(i + 1);
        auto res = t.execResult(
            "INSERT INTO events(camera,kind,label,score,start,end,source,snapshot,gif,data,reviewed,verdict) "
            "VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
            camID(cam), object ? "object" : "motion", label, object ? 0.5 + 0.5 * u(rnd) : 0.0, start,
            start + 5'000 + static_cast<int64_t>(u(rnd) * 60'000), object ? "camera" : "motion", path + ".jpg",
            path + ".gif",
            object ? R"({"box":[0.21,0.3,0.2,0.4],"ai":{"description":"someone walks up the path"}})"
                   : R"({"mbox":[0.1,0.2,0.3,0.3]})",
            reviewed, verdict);
        if (!res) return wv::fail(std::move(res.error()));
        if (i % (kEvents / kAlerted) == 7) {  // every twentieth, spread evenly over the year
          auto st = t.exec("INSERT INTO alert_questions(event_id,camera,kind,created) VALUES(?,?,?,?)",
                           res->lastInsertId, camID(cam), kAsks[rnd() % 5], start + 2'000);
          if (!st) return st;
        }
      }
      return {};
    });
  }
};

Store& store() {
  static Store s;
  return s;
}

void BM_Unseen(benchmark::State& state, bool viewer, int hours) {
  Store& s = store();
  wv::User u;
  u.ID = viewer ? "viewer" : "admin";
  u.Role = viewer ? "user" : "admin";
  if (viewer) u.Cameras = {camID(1), camID(7), camID(12), camID(30)};
  std::vector<double> ms;
  std::size_t cards = 0;
  int64_t total = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    wv::UnseenAlertList list = wv::UnseenAlerts(wv::eventServices(*s.app), &u, hours, 60);
    std::string body = wv::json::encode(list);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(body);
    cards = list.Alerts.size();
    total = list.Total;
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
  state.counters["cards"] = static_cast<double>(cards);
  state.counters["total"] = static_cast<double>(total);
}

const bool kRegistered = [] {
  for (bool viewer : {false, true}) {
    for (int hours : {24, 168}) {
      const std::string name = std::string("BM_Unseen/") + (viewer ? "viewer" : "admin") + "/" + std::to_string(hours);
      benchmark::RegisterBenchmark(name.c_str(), [viewer, hours](benchmark::State& st) { BM_Unseen(st, viewer, hours); })
          ->Unit(benchmark::kMillisecond)
          ->MinTime(1.0);
    }
  }
  return true;
}();

}  // namespace
