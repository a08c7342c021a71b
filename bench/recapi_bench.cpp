// The looking-back API on full tables, as the server answers it (router, guard, session, query, JSON;
// no network): a real App and database file with 8 cameras, 1,000,000 events and 30 days of 10-second
// segments (2,073,600 recordings rows).
//
//   BM_Events<query>  GET /api/events as the events page asks for it (the newest 100 of a filter)
//   BM_Timeline       GET /api/timeline over 10,000 seconds of one camera: 1,000 segments and its events
//                     (about 550: the events are dense, one every 2.6 s somewhere)
//   BM_TimelineQuiet  the same for the camera without events: 1,000 segments
//   BM_RecordingAt    GET /api/recordings/at for a moment 29 days back (the playback page's seek)
//
// Each reports the median and the 95th percentile of single requests (p50_us, p95_us).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/wire_events.h"
#include "app/wire_streams.h"
#include "bench_util.h"
#include "base/clock.h"
#include "base/log.h"
#include "core/camera.h"
#include "core/sessions.h"
#include "core/users.h"
#include "net/http.h"
#include "core/router.h"
#include "store/db.h"
#include "streams/recordings_routes.h"

namespace {

constexpr int kCameras = 8;
constexpr int64_t kSegMs = 10'000;
constexpr int64_t kDayMs = 86'400'000;
constexpr int kDays = 30;
constexpr int64_t kEvents = 1'000'000;

struct Store : wv::BenchApp {
  std::unique_ptr<wv::Router> router;
  std::string adminTok, viewerTok;
  int64_t now = 0;

  Store() {
    now = wv::nowMs() / kSegMs * kSegMs;
    const int64_t from = now - kDays * kDayMs;
    for (int c = 0; c < kCameras; ++c) {
      wv::Camera cam;
      cam.ID = "cam" + std::to_string(c);
      cam.Name = cam.ID;
      cam.Enabled = true;
      cam.MainURL = "rtsp://cam.invalid/" + cam.ID;
      (void)app->SaveCamera(cam);
      auto st = app->db().exec(
          "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<?3) "
          "INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) "
          "SELECT ?1, 'main', ?2 + i*?4, ?2 + (i+1)*?4, printf('/m/%s/%d.mp4', ?1, i), 2500000, 0 FROM n",
          cam.ID, from, kDays * kDayMs / kSegMs, kSegMs);
      if (!st) std::abort();
    }
    // Events spread evenly over the 30 days on the first seven cameras in turn (the eighth records but
    // sees nothing), labels in turn; one in ten hidden as a false alarm, one in three reviewed.
    auto st = app->db().exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<?1) "
        "INSERT INTO events(camera,kind,label,sublabel,score,start,end,zones,source,snapshot,data,reviewed,verdict) "
        "SELECT 'cam' || (i % 7), 'object', CASE i % 3 WHEN 0 THEN 'person' WHEN 1 THEN 'car' ELSE 'cat' END, '', "
        "0.8, ?2 + i * ?3, ?2 + i * ?3 + 8000, 'yard', 'camera', printf('events/%d.jpg', i), "
        "'{\"ai\":{\"description\":\"someone at the door\"}}', i % 3 = 0, CASE WHEN i % 10 = 0 THEN 'auto-false' "
        "ELSE '' END FROM n",
        kEvents, from, kDays * kDayMs / kEvents);
    if (!st) std::abort();
    (void)app->db().exec("ANALYZE");

    wv::User admin{.ID = "a00000000001", .Username = "ann", .Role = "admin"};
    wv::User viewer{.ID = "v00000000001", .Username = "vic", .Role = "viewer", .Cameras = {"cam2", "cam5"}};
    (void)app->db().PutDoc("user", admin.ID, wv::UserDoc{admin});
    (void)app->db().PutDoc("user", viewer.ID, wv::UserDoc{viewer});
    adminTok = *wv::NewSessionPerm(app->host(), admin, "web", "bench", 0, "");
    viewerTok = *wv::NewSessionPerm(app->host(), viewer, "web", "bench", 0, "");
    router = std::make_unique<wv::Router>(app->host());
    wv::routesRecordings(*router, *app->streamsServices, wv::recordingsMedia(*app), wv::eventServices(*app), app->host());
  }

  // One request through the router; the answer's status and size.
  std::pair<int, std::size_t> get(const std::string& target, const std::string& tok) {
    wv::Headers h;
    h.set("Authorization", "Bearer " + tok);
    wv::Request req("GET", target, std::move(h));
    wv::Response res;
    router->serve(req, res);
    return {res.status(), res.body().size()};
  }
};

Store& store() {
  static Store s;
  return s;
}

// Times single requests and reports their median and 95th percentile in microseconds.
void timeRequests(benchmark::State& state, const std::string& target, const std::string& tok,
                  std::size_t minBytes) {
  Store& s = store();
  std::vector<double> us;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto [status, size] = s.get(target, tok);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    if (status != 200 || size < minBytes) {
      state.SkipWithError("unexpected answer");
      return;
    }
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  state.counters["p95_us"] = us[std::min(us.size() - 1, us.size() * 95 / 100)];
}

void BM_EventsNewest(benchmark::State& state) { timeRequests(state, "/api/events", store().adminTok, 10'000); }
BENCHMARK(BM_EventsNewest)->Unit(benchmark::kMicrosecond);

void BM_EventsCamera(benchmark::State& state) {
  timeRequests(state, "/api/events?cameras=cam3&limit=100", store().adminTok, 10'000);
}
BENCHMARK(BM_EventsCamera)->Unit(benchmark::kMicrosecond);

void BM_EventsRestrictedUser(benchmark::State& state) {
  timeRequests(state, "/api/events", store().viewerTok, 10'000);
}
BENCHMARK(BM_EventsRestrictedUser)->Unit(benchmark::kMicrosecond);

void BM_EventsLabelUnseen(benchmark::State& state) {
  timeRequests(state, "/api/events?labels=person,cat&unseen=1&hidden=1", store().adminTok, 10'000);
}
BENCHMARK(BM_EventsLabelUnseen)->Unit(benchmark::kMicrosecond);

void BM_EventsOlderPage(benchmark::State& state) {
  Store& s = store();
  timeRequests(state, "/api/events?cameras=cam1&before=" + std::to_string(s.now - 10 * kDayMs) + "&offset=400",
               s.adminTok, 10'000);
}
BENCHMARK(BM_EventsOlderPage)->Unit(benchmark::kMicrosecond);

void BM_Timeline(benchmark::State& state) {
  Store& s = store();
  const int64_t to = s.now - kDayMs, from = to - 1000 * kSegMs;
  timeRequests(state, "/api/timeline?camera=cam4&from=" + std::to_string(from) + "&to=" + std::to_string(to),
               s.adminTok, 1000 * 60);
}
BENCHMARK(BM_Timeline)->Unit(benchmark::kMicrosecond);

void BM_TimelineQuiet(benchmark::State& state) {
  Store& s = store();
  const int64_t to = s.now - kDayMs, from = to - 1000 * kSegMs;
  timeRequests(state, "/api/timeline?camera=cam7&from=" + std::to_string(from) + "&to=" + std::to_string(to),
               s.adminTok, 1000 * 60);
}
BENCHMARK(BM_TimelineQuiet)->Unit(benchmark::kMicrosecond);

void BM_RecordingAt(benchmark::State& state) {
  Store& s = store();
  timeRequests(state, "/api/recordings/at?camera=cam4&at=" + std::to_string(s.now - 29 * kDayMs + 5555), s.adminTok,
               50);
}
BENCHMARK(BM_RecordingAt)->Unit(benchmark::kMicrosecond);

}  // namespace
