// The AI decision log as the training panel reads it, on a large log, as the server answers it (router,
// guard, session, query, names, JSON; no network): a real App and database file with 2,000 identities and
// 100,000 decisions over 40 runs in the mix a long-trained database holds (merges with their full undo
// records of 20 moved sightings, junk photos taken out and kept, descriptions, collection pictures,
// questions raised, unsure answers; every tenth one undone).
//
//   BM_TrainLog        GET /api/people-train/log?limit=300              budget: p50 under 2 ms
//   BM_TrainLogRun     the same for one run (run=...)                    (reported)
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
#include "core/router.h"
#include "core/sessions.h"
#include "core/users.h"
#include "net/http.h"
#include "people/people.h"
#include "store/db.h"

namespace {

constexpr int kIdentities = 2000;
constexpr int kDecisions = 100'000;

struct TrainLogStore : wv::BenchApp {
  std::unique_ptr<wv::Router> router;
  std::string adminTok;

  TrainLogStore() {
    if (!app->people->SaveCfg(wv::PeopleCfg{.On = true, .Decided = true})) std::abort();
    fill();
    wv::User admin{.ID = "a00000000001", .Username = "ann", .Role = "admin"};
    if (!app->db().PutDoc("user", admin.ID, wv::UserDoc{admin})) std::abort();
    adminTok = *wv::NewSessionPerm(app->host(), admin, "web", "bench", 0, "");
    router = std::make_unique<wv::Router>(app->host());
    app->routes(*router);
  }

  void fill() {
    const int64_t now = wv::nowMs();
    auto st = app->db().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1) "
        "INSERT INTO identities(kind,sub,name,named,first_seen,last_seen,sightings,days,best,data,created) "
        "SELECT CASE WHEN i%5=0 THEN 'vehicle' ELSE 'person' END,'',"
        "CASE WHEN i%3=0 THEN 'Named '||i ELSE 'Person '||i END,i%3=0,?2,?2,10,1,0,'{}',?2 FROM n",
        kIdentities, now);
    if (!st) std::abort();
    // Decision i belongs to run i % 40; its action follows i % 8. A merge keeps a record of 20 moved
    // sightings, as an AI merge of a regular does.
    st = app->db().exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?1), "
        "s(k) AS (SELECT 1 UNION ALL SELECT k+1 FROM s WHERE k<20), "
        "moved(j) AS (SELECT '[' || group_concat('{\"id\":' || (k*1000) || ',\"how\":\"face\",\"score\":0.71,"
        "\"event\":' || k || '}', ',') || ']' FROM s), "
        "d(i, act, a, b) AS (SELECT i, CASE i%8 WHEN 0 THEN 'merged' WHEN 1 THEN 'removed' WHEN 2 THEN 'kept' "
        "  WHEN 3 THEN 'described' WHEN 4 THEN 'flagged' WHEN 5 THEN 'suggested' WHEN 6 THEN 'none' "
        "  ELSE 'different' END, 1+(i*7919)%?2, 1+(i*104729)%?2 FROM n) "
        "INSERT INTO ai_decisions(run,ts,step,a,b,sid,item,answer,confidence,reason,action,undo,undone,provider) "
        "SELECT 'run' || (i%40), ?3 - (?1-i)*1000, "
        "CASE act WHEN 'merged' THEN 'dupes' WHEN 'suggested' THEN 'dupes' WHEN 'none' THEN 'dupes' "
        "  WHEN 'different' THEN 'dupes' WHEN 'removed' THEN 'junk' WHEN 'kept' THEN 'junk' "
        "  WHEN 'described' THEN 'describe' ELSE 'collections' END, "
        "CASE WHEN act='flagged' THEN 0 ELSE a END, "
        "CASE WHEN act IN ('merged','suggested','none','different') THEN b ELSE 0 END, "
        "CASE WHEN act IN ('removed','kept') THEN i ELSE 0 END, CASE WHEN act='flagged' THEN i ELSE 0 END, "
        "'{\"same\":true,\"confidence\":0.93,\"reason\":\"the same coat and bag in both rows\"}', 0.93, "
        "'The same coat and bag in both rows, and the same way of walking', act, "
        "CASE act WHEN 'merged' THEN '{\"from\":{\"id\":' || a || ',\"kind\":\"person\",\"sub\":\"\","
        "  \"name\":\"Gone ' || a || '\",\"named\":false,\"alert\":\"\",\"family\":false,\"data\":\"{}\","
        "  \"created\":1,\"firstSeen\":1},\"into\":{\"id\":' || b || ',\"kind\":\"person\",\"sub\":\"\","
        "  \"name\":\"Person ' || b || '\",\"named\":false,\"alert\":\"\",\"family\":false,\"data\":\"{}\","
        "  \"created\":1,\"firstSeen\":1},\"sightings\":' || (SELECT j FROM moved) || '}' "
        "WHEN 'removed' THEN '{\"sid\":' || i || ',\"identity\":{\"id\":' || a || ',\"kind\":\"person\","
        "  \"name\":\"Person ' || a || '\"}}' "
        "WHEN 'described' THEN '{\"before\":{\"aiDesc\":\"a man in a red coat\"}}' "
        "WHEN 'flagged' THEN '{\"item\":' || i || ',\"collection\":\"c0123456789\"}' "
        "WHEN 'different' THEN '{\"suggestions\":[1,2]}' ELSE 'null' END, "
        "i%10=0, 'Claude' FROM d",
        kDecisions, kIdentities, now);
    if (!st) std::abort();
    if (!app->db().exec("ANALYZE")) std::abort();
  }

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

TrainLogStore& trainLogStore() {
  static TrainLogStore s;
  return s;
}

void timeLog(benchmark::State& state, const std::string& target) {
  TrainLogStore& s = trainLogStore();
  (void)s.get(target);  // the first request loads the people cache and warms the database pages
  std::vector<double> ms;
  for (auto _ : state) {
    const auto a = s.get(target);
    ms.push_back(a.ms);
    if (a.status != 200 || a.size < 300 * 100) {
      state.SkipWithError(("unexpected answer " + std::to_string(a.status)).c_str());
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p95_ms"] = ms[std::min(ms.size() - 1, ms.size() * 95 / 100)];
}

void BM_TrainLog(benchmark::State& state) { timeLog(state, "/api/people-train/log?limit=300"); }
BENCHMARK(BM_TrainLog)->Unit(benchmark::kMillisecond)->Iterations(200);

void BM_TrainLogRun(benchmark::State& state) { timeLog(state, "/api/people-train/log?limit=300&run=run7"); }
BENCHMARK(BM_TrainLogRun)->Unit(benchmark::kMillisecond)->Iterations(200);

}  // namespace
