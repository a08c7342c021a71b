// Matching a person against the identity cache: bestCandidates over 10,000 person identities with 3
// exemplars each (target under 20 ms on one core) and with 20 each, the most kept (under 100 ms). Run
// pinned to one core: `taskset -c 7 build/bench_match_bench`.
//
// Every exemplar carries a person's full measurement: face and body embeddings of 256 values, the
// 64-cell histogram, the 512-cell shape print and the six clothing scores. The embeddings of different
// people share a common part, so their cosines sit around 0.15: no face is clear enough to decide, and
// every identity goes through both the face and the look pass, the most work a match can take. A third of
// the exemplars are of the observation's day, so the same-day bonus and the clothing nudge run too. One
// identity is the observed person. BM_PlainScore scores the same cache with scoreAgainst on the stored
// vectors (cosSim each time), for comparison with the packed form.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "people/match.h"
#include "vectors.h"

namespace wv {
namespace {

constexpr int kIdentities = 10'000;
constexpr int64_t kObserved = 4242;  // the identity the observation is of
constexpr const char* kToday = "2026-05-01";

using bench::mix;
using bench::noise;
using bench::unit;

struct people {
  std::map<int64_t, idEntry> ids;
  exemplar q;
};

// The cache of kIdentities persons with `each` exemplars, built once per size.
const people& cacheOf(int each) {
  static std::map<int, std::unique_ptr<people>> built;
  auto& slot = built[each];
  if (slot) return *slot;
  slot = std::make_unique<people>();
  noise n{0x9e3779b97f4a7c15ULL + static_cast<uint64_t>(each)};
  // Different people share a common part: cosines around 0.15 between them (0.15 = 0.387²).
  const std::vector<float> faceCommon = unit(n.vec(256)), reidCommon = unit(n.vec(256));
  auto person = [&](const std::vector<float>& common) { return mix(common, 0.387, unit(n.vec(256)), 0.922); };
  // An exemplar of a person: the person's own vector with a little noise of the moment.
  auto sighting = [&](const std::vector<float>& self) { return mix(self, 0.95, unit(n.vec(256)), 0.31); };
  std::vector<float> observedFace, observedReid;
  for (int64_t id = 1; id <= kIdentities; ++id) {
    const std::vector<float> face = person(faceCommon), reid = person(reidCommon);
    if (id == kObserved) observedFace = face, observedReid = reid;
    idEntry e{.kind = "person", .name = "P" + std::to_string(id)};
    std::vector<exemplar> list;
    for (int k = 0; k < each; ++k) {
      exemplar x;
      x.SID = id * 100 + k;
      x.TS = 1'780'000'000'000 - k * 3'600'000;
      x.Day = k % 3 == 0 ? kToday : "2026-04-30";
      x.Camera = "front";
      x.Hour = 8 + k % 12;
      x.Quality = 0.9 - 0.01 * k;
      subjectFeat& f = x.Feat;
      f.Face = sighting(face);
      f.Reid = sighting(reid);
      f.Hist = n.vec(64);
      f.Shape = n.vec(512);
      f.Wear = {0.1f, 0.9f, 0.1f, 0.9f, 0.9f, k % 2 ? 0.9f : 0.1f};
      f.FacePx = 64;
      f.Px = 640;
      f.Aspect = 0.375;
      f.Size = 0.6;
      list.push_back(std::move(x));
    }
    e.ex = std::move(list);
    packExemplars(e);
    slot->ids.emplace(id, std::move(e));
  }
  exemplar& q = slot->q;
  q.Day = kToday;
  q.Camera = "front";
  q.Hour = 9;
  q.Feat.Face = sighting(observedFace);
  q.Feat.Reid = sighting(observedReid);
  q.Feat.Hist = n.vec(64);
  q.Feat.Shape = n.vec(512);
  q.Feat.Wear = {0.1f, 0.9f, 0.1f, 0.9f, 0.9f, 0.9f};
  return *slot;
}

void BM_BestCandidates(benchmark::State& state) {
  const people& c = cacheOf(static_cast<int>(state.range(0)));
  const matchParams p;
  std::size_t found = 0, faces = 0;
  bool observedFirst = false;
  for (auto _ : state) {
    auto list = bestCandidates(p, "person", "", c.ids, {}, c.q);
    found = list.size();
    faces = 0;
    for (const candidate& k : list) faces += k.How == "face";
    observedFirst = !list.empty() && list[0].ID == kObserved && list[0].Sure;
    benchmark::DoNotOptimize(list.data());
  }
  if (!observedFirst) state.SkipWithError("the observed person is not the sure first candidate");
  std::size_t packedBytes = 0, exemplars = 0;
  for (const auto& [id, e] : c.ids) {
    exemplars += e.ex.size();
    packedBytes += (e.face.rows.capacity() + e.reid.rows.capacity()) * sizeof(float) + e.face.len.capacity() * 5 +
                   e.reid.len.capacity() * 5;
  }
  state.counters["candidates"] = static_cast<double>(found);
  state.counters["face_candidates"] = static_cast<double>(faces);
  state.counters["packed_bytes_per_exemplar"] = static_cast<double>(packedBytes) / static_cast<double>(exemplars);
}
BENCHMARK(BM_BestCandidates)->Arg(3)->Arg(20)->Unit(benchmark::kMillisecond);

// The same scores without the packed form: each identity's exemplars through scoreAgainst.
void BM_PlainScore(benchmark::State& state) {
  const people& c = cacheOf(static_cast<int>(state.range(0)));
  const matchParams p;
  for (auto _ : state) {
    double best = 0;
    for (const auto& [id, e] : c.ids) {
      const scoreResult r = scoreAgainst(p, "person", e.ex, c.q);
      if (r.Ok && r.Score > best) best = r.Score;
    }
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_PlainScore)->Arg(3)->Arg(20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wv

BENCHMARK_MAIN();
