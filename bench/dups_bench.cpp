// Looking for likely duplicates. Run pinned to one core: `taskset -c 7 build/bench_dups_bench`.
//
//   BM_DuplicateCandidates: duplicateCandidates over 400 people with 20 exemplars each, as rematching
//     looks at them: every two compared (79,800 pairs). Each exemplar carries face and body embeddings of
//     256 values. The embeddings of different people share a common part, so their cosines sit around 0.15:
//     no face is clear enough to decide, and every comparison goes through both the face and the look
//     pass, the most work a pair can take. Target: under 1.5 s.
//   BM_DuplicateCandidatesVehicles: the same over 100 vehicles with 20 exemplars each (histogram, shape
//     print and attribute scores, one colour), for scale: a vehicle pair costs far more than a person
//     pair, its look being compared through the shape prints. No target.
//   BM_RematchLockHold: what Rematch does under People's lock, the snapshot of the whole cache (and a
//     copy of the thresholds, a few numbers), on a cache of 3,000 identities (1,000 of each kind) with 20
//     exemplars each, filled from a real database. Target: under 5 ms.
//   BM_RecentSnap: the recent snapshot of 400 per kind taken under the lock in one go, as a caller of
//     recentSnap holds it, for comparison (Rematch orders and cuts its copy after letting go).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "people/match.h"
#include "people/people.h"
#include "store/db.h"
#include "vectors.h"

namespace wv {
namespace {

constexpr int64_t kT0 = 1'780'000'000'000;

using bench::mix;
using bench::noise;
using bench::unit;

std::vector<idSnap> peopleSnap(int people, int each) {
  noise n{0x9e3779b97f4a7c15ULL};
  const std::vector<float> faceCommon = unit(n.vec(256)), reidCommon = unit(n.vec(256));
  auto person = [&](const std::vector<float>& common) { return mix(common, 0.387, unit(n.vec(256)), 0.922); };
  auto sighting = [&](const std::vector<float>& self) { return mix(self, 0.95, unit(n.vec(256)), 0.31); };
  std::vector<idSnap> snap;
  for (int64_t id = 1; id <= people; ++id) {
    const std::vector<float> face = person(faceCommon), reid = person(reidCommon);
    std::vector<exemplar> list;
    for (int k = 0; k < each; ++k) {
      exemplar x;
      x.SID = id * 100 + k;
      x.TS = kT0 - id * 7'200'000 - k * 3'600'000;  // nobody is near anybody else
      x.Day = k % 3 == 0 ? "2026-05-01" : "2026-04-30";
      x.Camera = "front";
      x.Event = id * 100 + k;
      x.Hour = 8 + k % 12;
      x.Quality = 0.9 - 0.01 * k;
      x.Feat.Face = sighting(face);
      x.Feat.Reid = sighting(reid);
      x.Feat.Wear = {0.1f, 0.9f, 0.1f, 0.9f, 0.9f, k % 2 ? 0.9f : 0.1f};
      list.push_back(std::move(x));
    }
    snap.push_back(idSnap{.ID = id, .Kind = "person", .Count = static_cast<int>(id % 17) + 1, .Ex = std::move(list)});
  }
  return snap;
}

void BM_DuplicateCandidates(benchmark::State& state) {
  const std::vector<idSnap> snap = peopleSnap(400, 20);
  const pairSet never;
  std::size_t found = 0;
  for (auto _ : state) {
    const std::vector<dupPair> d = duplicateCandidates(matchParams{}, snap, never, 0, 0);
    found = d.size();
    benchmark::DoNotOptimize(d.data());
  }
  state.counters["candidates"] = static_cast<double>(found);
}
BENCHMARK(BM_DuplicateCandidates)->Unit(benchmark::kMillisecond)->Iterations(3);

std::vector<idSnap> vehicleSnap(int vehicles, int each) {
  noise n{0x2545f4914f6cdd1dULL};
  std::vector<idSnap> snap;
  for (int64_t id = 1; id <= vehicles; ++id) {
    const std::vector<float> hist = unit(n.vec(64)), shape = unit(n.vec(512));
    std::vector<exemplar> list;
    for (int k = 0; k < each; ++k) {
      exemplar x;
      x.SID = id * 100 + k;
      x.TS = kT0 - id * 7'200'000 - k * 3'600'000;
      x.Camera = "drive";
      x.Event = id * 100 + k;
      x.Colour = "grey";
      x.Feat.Hist = mix(hist, 0.9, unit(n.vec(64)), 0.43);
      x.Feat.Shape = mix(shape, 0.9, unit(n.vec(512)), 0.43);
      x.Feat.Attr = unit(n.vec(7));
      x.Feat.Aspect = 2.1;
      list.push_back(std::move(x));
    }
    snap.push_back(
        idSnap{.ID = id, .Kind = "vehicle", .Count = static_cast<int>(id % 17) + 1, .Ex = std::move(list)});
  }
  return snap;
}

void BM_DuplicateCandidatesVehicles(benchmark::State& state) {
  const std::vector<idSnap> snap = vehicleSnap(100, 20);
  for (auto _ : state) {
    const std::vector<dupPair> d = duplicateCandidates(matchParams{}, snap, pairSet{}, 0, 0);
    benchmark::DoNotOptimize(d.data());
  }
}
BENCHMARK(BM_DuplicateCandidatesVehicles)->Unit(benchmark::kMillisecond)->Iterations(1);

struct Store {
  std::string dir;
  std::unique_ptr<DB> db;
  std::unique_ptr<People> people;

  Store() {
    dir = (std::filesystem::temp_directory_path() / "wv-bench-dups").string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db = std::move(*OpenDB(dir));
    // 1,000 identities of each kind with 20 sightings each, written straight to the tables.
    (void)db->tx([&](Tx& t) -> Status {
      int64_t id = 0;
      for (const char* kind : {"person", "vehicle", "animal"})
        for (int i = 0; i < 1000; ++i) {
          ++id;
          if (auto st = t.exec("INSERT INTO identities(id,kind,name,sightings,created) VALUES(?,?,?,20,0)", id, kind,
                               "N" + std::to_string(id));
              !st)
            return st;
          for (int k = 0; k < 20; ++k)
            if (auto st = t.exec(
                    "INSERT INTO sightings(identity,kind,camera,event_id,ts,feat,quality,created) "
                    "VALUES(?,?,'front',?,?,'{}',?,0)",
                    id, kind, id * 100 + k, kT0 - (id * 37 % 1000) * 60'000 - k * 3'600'000, 0.1 * (k % 7));
                !st)
              return st;
        }
      return {};
    });
    people = std::make_unique<People>(PeopleServices{.db = db.get(), .media = [this] { return Root(dir + "/m"); }});
    people->load();
  }
  ~Store() {
    people.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

Store& store() {
  static Store s;
  return s;
}

// f(people) under People's lock, timed from taking the lock to letting it go; what it gives is freed
// outside the measure, as Rematch frees it outside the lock.
template <class F>
void underLock(benchmark::State& state, F f) {
  People& people = *store().people;
  std::size_t kept = 0;
  for (auto _ : state) {
    auto held = people.lock();
    std::vector<idSnap> snap = f(people);
    held.unlock();
    state.PauseTiming();
    kept = snap.size();
    snap.clear();
    state.ResumeTiming();
  }
  state.counters["identities"] = static_cast<double>(kept);
}

void BM_RematchLockHold(benchmark::State& state) {
  underLock(state, [](People& p) { return p.snapshotLocked(); });
}
BENCHMARK(BM_RematchLockHold)->Unit(benchmark::kMillisecond);

void BM_RecentSnap(benchmark::State& state) {
  underLock(state, [](People& p) { return p.recentSnap(400); });
}
BENCHMARK(BM_RecentSnap)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace wv
