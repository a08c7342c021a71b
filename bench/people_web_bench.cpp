// The people web API on a large identity database, as the server answers it (router, guard, session,
// queries, JSON; no network): a real App and database file with 5,000 identities and 300,000 sightings
// over 90 days on three cameras (50 regulars seen 3,000 times each, the rest about 30 times; one identity
// in five a car with a plate, the others people with measured clothing; zones, whats, events and visits
// shared by neighbouring sightings). The detail and the sightings page ask for a regular
// whose visits the neighbours share.
//
//   BM_PeopleList         GET /api/people as the page first asks for it     budget: p95 under 250 ms
//   BM_PeopleListClothes  the same with a clothing search                   budget: p95 under 400 ms
//   BM_PeopleSightings    GET /api/people/{id}/sightings, a page of 60 rows budget: p50 under 1 ms
//   BM_PeopleDetail       GET /api/people/{id}                              budget: under 50 ms
//
// Each reports the median and the 95th percentile of single requests (p50_ms, p95_ms), timed around the
// router's serve call: the server's own time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "base/clock.h"
#include "bench_util.h"
#include "core/camera.h"
#include "core/router.h"
#include "core/sessions.h"
#include "core/users.h"
#include "net/http.h"
#include "people/people.h"
#include "store/db.h"

namespace {

constexpr int kIdentities = 5000;
constexpr int kSightings = 300'000;
constexpr int64_t kDayMs = 86'400'000;
constexpr int64_t kSpanMs = 90 * kDayMs;

struct Store : wv::BenchApp {
  std::unique_ptr<wv::Router> router;
  std::string adminTok;
  int64_t now = 0;

  Store() {
    now = wv::nowMs();
    for (const char* id : {"front", "garage", "back"}) {
      wv::Camera cam;
      cam.ID = id;
      cam.Name = std::string(id) + " camera";
      cam.MainURL = std::string("rtsp://127.0.0.1:1/") + id;
      if (!app->SaveCamera(cam)) std::abort();
    }
    if (!app->people->SaveCfg(wv::PeopleCfg{.On = true, .Decided = true})) std::abort();
    fill();
    wv::User admin{.ID = "a00000000001", .Username = "ann", .Role = "admin"};
    if (!app->db().PutDoc("user", admin.ID, wv::UserDoc{admin})) std::abort();
    adminTok = *wv::NewSessionPerm(app->host(), admin, "web", "bench", 0, "");
    router = std::make_unique<wv::Router>(app->host());
    app->routes(*router);
  }

  // Half the sightings belong to 50 regulars (3,000 each: the detail's routine reads its full 2,000
  // points), the other half to 4,950 occasional visitors (about 30 each). Sighting i lies (300,000 − i)
  // × 26 s before now. Identities whose id is a multiple of 5 are cars. Zones, whats and colours follow a
  // scrambled counter r; one sighting in 3 has an event, and runs of three neighbours (a regular and a
  // visitor, so often a car and a person) share a visit.
  void fill() {
    const int64_t step = kSpanMs / kSightings;
    auto st = app->db().exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<?1), "
        "m(i, x, r) AS (SELECT i, CASE WHEN i % 2 = 0 THEN 1 + (i / 2) % 50 ELSE 51 + (i / 2) % (?2 - 50) END, "
        "  (i * 48271) % 2147483647 FROM n) "
        "INSERT INTO sightings(identity,kind,camera,event_id,visit_id,ts,zones,what,picture,closeup,attrs,quality,"
        "score,how,created) "
        "SELECT x, CASE WHEN x % 5 = 0 THEN 'vehicle' ELSE 'person' END, "
        "CASE r % 3 WHEN 0 THEN 'front' WHEN 1 THEN 'garage' ELSE 'back' END, "
        "CASE WHEN i % 3 = 0 THEN 1 + i / 3 ELSE 0 END, CASE WHEN i % 20 < 3 THEN 1 + i / 20 ELSE 0 END, "
        "?3 - (?1 - i) * ?4, "
        "CASE (r / 3) % 4 WHEN 0 THEN 'Drive' WHEN 1 THEN 'Drive,Porch' WHEN 2 THEN 'Path' ELSE '' END, "
        "CASE (r / 12) % 3 WHEN 0 THEN 'walk' WHEN 1 THEN 'stand' ELSE '' END, "
        "printf('people/%d/%d.jpg', x, i), "
        "CASE WHEN i % 4 = 0 THEN printf('people/%d/%d-big.jpg', x, i) ELSE '' END, "
        "CASE WHEN x % 5 = 0 "
        "THEN printf('{\"colour\":\"%s\",\"plate\":\"AB%04dC\"}', "
        "  CASE (r / 36) % 6 WHEN 0 THEN 'red' WHEN 1 THEN 'blue' WHEN 2 THEN 'black' WHEN 3 THEN 'white' "
        "  WHEN 4 THEN 'grey' ELSE 'green' END, x) "
        "ELSE printf('{\"upper\":\"%s\",\"lower\":\"%s\",\"wear\":[\"bag\"],\"clothes\":\"a coat\"}', "
        "  CASE (r / 36) % 6 WHEN 0 THEN 'red' WHEN 1 THEN 'blue' WHEN 2 THEN 'black' WHEN 3 THEN 'white' "
        "  WHEN 4 THEN 'grey' ELSE 'green' END, "
        "  CASE (r / 216) % 6 WHEN 0 THEN 'red' WHEN 1 THEN 'blue' WHEN 2 THEN 'black' WHEN 3 THEN 'white' "
        "  WHEN 4 THEN 'grey' ELSE 'green' END) END, "
        "0.7, 0.8, 'look', 0 FROM m",
        kSightings, kIdentities, now, step);
    if (!st) std::abort();
    // The identities with the counts their sightings give.
    st = app->db().exec(
        "INSERT INTO identities(id,kind,name,named,descriptor,first_seen,last_seen,sightings,days,plate,created) "
        "SELECT identity, MIN(kind), printf('Identity %d', identity), identity % 3 = 0, 'someone seen now and then', "
        "MIN(ts), MAX(ts), COUNT(*), 90, CASE WHEN identity % 5 = 0 THEN printf('AB%04dC', identity) ELSE '' END, 0 "
        "FROM sightings GROUP BY identity");
    if (!st) std::abort();
    if (!app->db().exec("ANALYZE")) std::abort();
  }

  // One request through the router; its status, size and the time the router took.
  struct Answer {
    int status = 0;
    std::size_t size = 0;
    double ms = 0;
  };
  Answer get(const std::string& target) {
    wv::Headers h;
    h.set("Authorization", "Bearer " + adminTok);
    wv::Request req("GET", target, std::move(h));
    wv::Response res;
    const auto t0 = std::chrono::steady_clock::now();
    router->serve(req, res);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    return {res.status(), res.body().size(), ms};
  }
};

Store& store() {
  static Store s;
  return s;
}

// Times single requests and reports their median and 95th percentile in milliseconds.
void timeRequests(benchmark::State& state, const std::string& target, std::size_t minBytes) {
  Store& s = store();
  (void)s.get(target);  // the first request fills the people cache and warms the database pages
  std::vector<double> ms;
  for (auto _ : state) {
    const auto a = s.get(target);
    ms.push_back(a.ms);
    if (a.status != 200 || a.size < minBytes) {
      state.SkipWithError(("unexpected answer " + std::to_string(a.status)).c_str());
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_PeopleList(benchmark::State& state) { timeRequests(state, "/api/people", 100'000); }
BENCHMARK(BM_PeopleList)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_PeopleListClothes(benchmark::State& state) {
  timeRequests(state, "/api/people?q=red%20shirt%20with%20bag", 1'000);
}
BENCHMARK(BM_PeopleListClothes)->Unit(benchmark::kMillisecond)->Iterations(40);

void BM_PeopleSightings(benchmark::State& state) {
  timeRequests(state, "/api/people/11/sightings?limit=60", 10'000);
}
BENCHMARK(BM_PeopleSightings)->Unit(benchmark::kMicrosecond);

void BM_PeopleDetail(benchmark::State& state) { timeRequests(state, "/api/people/11", 1'000); }
BENCHMARK(BM_PeopleDetail)->Unit(benchmark::kMillisecond)->Iterations(100);

}  // namespace
