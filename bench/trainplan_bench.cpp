// Planning a training run. Run pinned to one core: `taskset -c 7 build/bench_trainplan_bench`.
//
//   BM_PlanAllSteps: People::Plan of all four steps ("junk", "dupes", "describe", "collections") as the
//     estimate dialog asks for it, on a database of 10,000 identities (a third of each kind; 3,000 of
//     them seen once or twice, the rest about 42 times), 300,000 sightings, 2,000 collection items in 10
//     collections, and 2,300 earlier AI decisions. The 400 identities of each kind seen most recently
//     carry 20 measured sightings each (people: face and body embeddings of 256 values sharing a common
//     part, cosines around 0.15, so every pair goes through both passes; vehicles: histogram, shape print
//     and attributes; animals: histogram), so the duplicate step compares 300 full identities per kind,
//     its worst case. The identity cache is loaded before timing, as it is in a running server.
//     Target: under 1.5 s.
//   BM_PlanStep/N: each step's planner alone (0 junk, 1 dupes, 2 describe, 3 collections), to see where
//     the time goes. No target.
//   BM_DupesByKind/N: the duplicate finder alone over one kind's 300 (0 person, 1 vehicle, 2 animal).
//     No target.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ai/ai_models.h"
#include "bench_data.h"
#include "collections/collections.h"
#include "collections/model.h"
#include "core/settings.h"
#include "people/feat.h"
#include "people/people.h"
#include "recognition/measure.h"
#include "store/db.h"
#include "vectors.h"

namespace wv {
namespace {

constexpr int64_t kPlanT0 = 1'780'000'000'000;
constexpr int kPlanIdentities = 10'000;
constexpr int kPlanBarely = 3'000;   // ids 1..3000 are seen once or twice
constexpr int kPlanMeasured = 400;   // the newest busy identities of each kind carry measurements
constexpr int kPlanEx = 20;          // measured sightings each

using bench::mix;
using bench::noise;
using bench::unit;

const char* planKind(int64_t id) {
  static const char* kinds[] = {"person", "vehicle", "animal"};
  return kinds[id % 3];
}

struct PlanStore {
  bench::TempDB tmp;
  std::unique_ptr<People> people;

  PlanStore() {
    DB& db = *tmp.db;
    const int64_t firstMeasured = kPlanIdentities - 3 * kPlanMeasured + 1;
    Status st = db.tx([&](Tx& t) -> Status {
      // Identities: newer ids were seen more recently; a tenth are named, a quarter of the busy ones
      // described already (and not grown since), so the description planner reads past them.
      if (auto s = t.exec(
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<?) "
              "INSERT INTO identities(id,kind,sub,name,named,sightings,last_seen,data,created) "
              "SELECT i, CASE i%3 WHEN 0 THEN 'person' WHEN 1 THEN 'vehicle' ELSE 'animal' END, "
              "CASE i%3 WHEN 2 THEN 'dog' ELSE '' END, CASE WHEN i%10=0 THEN 'N'||i ELSE '' END, i%10=0, "
              "CASE WHEN i<=? THEN i%2+1 WHEN i<=4500 THEN 43 ELSE 42 END, ?-(?-i)*420000, "
              "CASE WHEN i>? AND i%4=0 THEN '{\"aiDesc\":\"a grey coat\",\"aiN\":42}' ELSE '{}' END, ? FROM n",
              kPlanIdentities, kPlanBarely, kPlanT0, kPlanIdentities, kPlanBarely, kPlanT0);
          !s)
        return s;
      // The sightings without measurements: every one of the barely seen (with a picture) and of the busy
      // identities, but for the measured ones' 20 best.
      if (auto s = t.exec(
              "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k+1 FROM n WHERE k<42) "
              "INSERT INTO sightings(identity,kind,camera,ts,picture,feat,attrs,quality,created) "
              "SELECT i.id, i.kind, 'cam'||(i.id%7), i.last_seen-n.k*3600000, 'p.jpg', '{}', '{}', 0.1, 0 "
              "FROM identities i JOIN n ON n.k < i.sightings - CASE WHEN i.id>=? THEN ? ELSE 0 END",
              firstMeasured, kPlanEx);
          !s)
        return s;
      // The measured sightings: the newest of each measured identity, quality 0.9, so they are its exemplars.
      noise nz{0x9e3779b97f4a7c15ULL};
      const std::vector<float> faceCommon = unit(nz.vec(256)), reidCommon = unit(nz.vec(256));
      for (int64_t id = firstMeasured; id <= kPlanIdentities; ++id) {
        const std::string kind = planKind(id);
        const std::vector<float> face = mix(faceCommon, 0.387, unit(nz.vec(256)), 0.922);
        const std::vector<float> reid = mix(reidCommon, 0.387, unit(nz.vec(256)), 0.922);
        const std::vector<float> hist = unit(nz.vec(64)), shape = unit(nz.vec(512));
        for (int k = 0; k < kPlanEx; ++k) {
          subjectFeat f;
          if (kind == "person") {
            f.Face = mix(face, 0.95, unit(nz.vec(256)), 0.31);
            f.Reid = mix(reid, 0.95, unit(nz.vec(256)), 0.31);
            f.Wear = {0.1f, 0.9f, 0.1f, 0.9f, 0.9f, k % 2 ? 0.9f : 0.1f};
          } else if (kind == "vehicle") {
            f.Hist = mix(hist, 0.9, unit(nz.vec(64)), 0.43);
            f.Shape = mix(shape, 0.9, unit(nz.vec(512)), 0.43);
            f.Attr = unit(nz.vec(7));
            f.Aspect = 2.1;
          } else {
            f.Hist = mix(hist, 0.9, unit(nz.vec(64)), 0.43);
            f.Aspect = 1;
            f.Size = 0.3;
          }
          if (auto s = t.exec(
                  "INSERT INTO sightings(identity,kind,camera,ts,picture,feat,attrs,quality,created) "
                  "VALUES(?,?,?,?,'p.jpg',?,?,0.9,0)",
                  id, kind, "cam" + std::to_string(id % 7), kPlanT0 - (kPlanIdentities - id) * 420'000 - k * 60'000,
                  storedFeatJSON(f), kind == "vehicle" ? R"({"colour":"grey"})" : "{}");
              !s)
            return s;
        }
      }
      // Earlier AI work: 2,000 junk judgements on the newest pictures of the barely seen, 300 duplicate
      // pairs among the measured people.
      if (auto s = t.exec(
              "INSERT INTO ai_decisions(ts,step,a,sid,action) SELECT ?, 'junk', s.identity, s.id, 'kept' "
              "FROM sightings s WHERE s.identity<=? ORDER BY s.ts DESC LIMIT 2000",
              kPlanT0, kPlanBarely);
          !s)
        return s;
      for (int i = 0; i < 300; ++i)
        if (auto s = t.exec("INSERT INTO ai_decisions(ts,step,a,b,action) VALUES(?,'dupes',?,?,'different')",
                            kPlanT0, kPlanIdentities - 3 * i, kPlanIdentities - 3 * i - 3);
            !s)
          return s;
      // Ten collections of 200 pictures, a tenth of them starred and a tenth checked already.
      for (int c = 0; c < 10; ++c) {
        const std::string col = "c00000000" + std::to_string(10 + c);
        Collection doc{.ID = col, .Name = col, .Picture = "best", .Created = kPlanT0 + c};
        doc.Rules.Labels = {c % 2 ? "car" : "person"};
        if (auto s = t.exec("INSERT INTO docs(kind,id,data,updated) VALUES('collection',?,?,?)", col, json::encode(doc),
                            kPlanT0 + c); !s)
          return s;
        if (auto s = t.exec(
                "WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k+1 FROM n WHERE k<199) "
                "INSERT INTO collection_items(collection,event_id,camera,ts,path,starred,ai_checked,created) "
                "SELECT ?, k, 'cam1', ?-k*60000, 'c.jpg', k%10=3, k%10=7, 0 FROM n",
                col, kPlanT0);
            !s)
          return s;
      }
      return {};
    });
    if (!st) {
      fprintf(stderr, "trainplan bench: %s\n", st.error().message().c_str());
      std::abort();
    }
    DB* d = tmp.db.get();
    people = std::make_unique<People>(PeopleServices{
        .db = d,
        .media = [this] { return Root(tmp.dir + "/m"); },
        .pricePerCall = [](std::string_view kind, std::string_view model) { return pricePerCall(kind, model); },
        .usageToday = [] { return 40; },
        .dailyLimit = [] { return 200; },
        .collections = [d] { return Collections(*d); },
        .uncheckedItems = [d](std::string_view col, int n) { return uncheckedAIItems(*d, col, n); },
    });
    people->load();
  }
};

PlanStore& planStore() {
  static PlanStore s;
  return s;
}

void BM_PlanAllSteps(benchmark::State& state) {
  People& people = *planStore().people;
  const AIProvider account{.ID = "a", .Kind = "anthropic", .Model = "claude-sonnet-4"};
  TrainEstimate e;
  for (auto _ : state) {
    e = people.Plan({"junk", "dupes", "describe", "collections"}, account, "");
    benchmark::DoNotOptimize(e.Calls);
  }
  for (const auto& [step, n] : e.Steps) state.counters[step] = n;
  state.counters["calls"] = e.Calls;
}
BENCHMARK(BM_PlanAllSteps)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlanStep(benchmark::State& state) {
  People& people = *planStore().people;
  const std::string_view step = trainSteps[state.range(0)];
  std::size_t n = 0;
  for (auto _ : state) {
    n = people.planStep(step).size();
    benchmark::DoNotOptimize(n);
  }
  state.SetLabel(std::string(step));
  state.counters["units"] = static_cast<double>(n);
}
BENCHMARK(BM_PlanStep)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->Iterations(3);

// The duplicate finder alone over the planner's snapshot of one kind (0 person, 1 vehicle, 2 animal),
// with the planner's slack and cap: where the duplicate step's time goes. No target.
void BM_DupesByKind(benchmark::State& state) {
  People& people = *planStore().people;
  const std::string kind = planKind(state.range(0));
  std::vector<idSnap> snap;
  {
    auto held = people.lock();
    for (idSnap& s : people.recentSnap(300))
      if (s.Kind == kind) snap.push_back(std::move(s));
  }
  const matchParams p = people.params();
  for (auto _ : state) {
    const std::vector<dupPair> d = duplicateCandidates(p, snap, pairSet{}, 150, 0.06);
    benchmark::DoNotOptimize(d.data());
  }
  state.SetLabel(kind);
  state.counters["identities"] = static_cast<double>(snap.size());
}
BENCHMARK(BM_DupesByKind)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace wv
