// The identity store on a real database: filling the cache at start from 10,000 identities with 3
// sightings each (target under 1 s), and the recount of an identity with 400 sightings (under 5 ms).
// Each sighting carries a person's full measurement: face and body embeddings of 256 values, the
// 64-cell histogram, the 512-cell shape print and the clothing scores. The fill also reports the memory
// one cached person exemplar takes (bytes_per_exemplar).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "people/people.h"
#include "store/db.h"

namespace wv {
namespace {

constexpr int64_t kT0 = 1'780'000'000'000;

subjectFeat personFeat(int seed) {
  subjectFeat f;
  auto fill = [&](std::vector<float>& v, int n) {
    v.resize(n);
    for (int i = 0; i < n; ++i) v[i] = static_cast<float>((i * 31 + seed * 17) % 997) / 997.0f - 0.5f;
  };
  fill(f.Face, 256);
  fill(f.Reid, 256);
  fill(f.Hist, 64);
  fill(f.Shape, 512);
  fill(f.Wear, 6);
  f.FaceBox = {0.3, 0.05, 0.4, 0.2};
  f.FacePx = 64;
  f.Aspect = 0.375;
  f.Size = 0.6;
  f.Px = 640;
  return f;
}

struct Store {
  std::string dir;
  std::unique_ptr<DB> db;

  explicit Store(const char* name) {
    dir = (std::filesystem::temp_directory_path() / name).string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db = std::move(*OpenDB(dir));
  }
  ~Store() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
  std::unique_ptr<People> people() {
    return std::make_unique<People>(PeopleServices{.db = db.get(), .media = [this] { return Root(dir + "/media"); }});
  }
  // identities × each sightings, written straight to the tables as the store writes them.
  void fill(int identities, int each) {
    const std::string feat = storedFeatJSON(personFeat(1));
    (void)db->tx([&](Tx& t) -> Status {
      for (int i = 1; i <= identities; ++i) {
        if (auto st = t.exec("INSERT INTO identities(id,kind,name,created) VALUES(?,'person',?,0)", i,
                             "P" + std::to_string(i));
            !st)
          return st;
        for (int k = 0; k < each; ++k)
          if (auto st = t.exec(
                  "INSERT INTO sightings(identity,kind,camera,ts,feat,attrs,quality,created) "
                  "VALUES(?,'person','front',?,?,'{\"upper\":\"blue\",\"clothes\":\"Blue hoodie\"}',?,0)",
                  i, kT0 + k * 3'600'000, feat, 0.1 * (k % 7));
              !st)
            return st;
      }
      return {};
    });
  }
};

// What one cached exemplar holds: the record and its lists' storage (its share of the identity's packed
// vectors is added by the caller).
std::size_t exemplarBytes(const exemplar& e) {
  const subjectFeat& f = e.Feat;
  const std::size_t floats =
      f.Face.capacity() + f.Reid.capacity() + f.Hist.capacity() + f.Shape.capacity() + f.Attr.capacity() + f.Wear.capacity();
  return sizeof(exemplar) + floats * sizeof(float) + f.FaceBox.capacity() * sizeof(double);
}

void BM_FillCache(benchmark::State& state) {
  Store s("wv-bench-people-fill");
  s.fill(10'000, 3);
  std::size_t exemplars = 0, bytes = 0;
  for (auto _ : state) {
    auto p = s.people();
    p->load();
    auto l = p->lock();
    exemplars = bytes = 0;
    for (const auto& [id, e] : p->idsLocked()) {
      exemplars += e.ex.size();
      for (const exemplar& x : e.ex) bytes += exemplarBytes(x);
      for (const packedVecs* v : {&e.face, &e.reid})
        bytes += v->rows.capacity() * sizeof(float) + v->len.capacity() * sizeof(uint32_t) + v->packed.capacity();
    }
  }
  state.counters["exemplars"] = static_cast<double>(exemplars);
  state.counters["bytes_per_exemplar"] = exemplars ? static_cast<double>(bytes) / exemplars : 0;
}
BENCHMARK(BM_FillCache)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Recount400(benchmark::State& state) {
  Store s("wv-bench-people-recount");
  s.fill(1, 400);
  auto p = s.people();
  p->load();
  for (auto _ : state) {
    auto l = p->lock();
    p->afterChangeLocked(1);
  }
}
BENCHMARK(BM_Recount400)->Unit(benchmark::kMillisecond);

// One observation decided among 10,000 known people with 3 sightings each, its measurement given
// (target under 10 ms): matching, the sighting's row and the identity's recount. Each observation is a
// day after the last, so none folds into an earlier one.
void BM_ObserveFeat(benchmark::State& state) {
  Store s("wv-bench-people-observe");
  s.fill(10'000, 3);
  auto p = s.people();
  p->load();
  ObsIn in;
  in.Kind = "person";
  in.Camera = "front";
  int64_t ts = kT0;
  int n = 0;
  for (auto _ : state) {
    in.TS = ts += 86'400'000;
    in.EventID = ++n;
    subjectFeat f = personFeat(n % 50);
    f.Quality = 0.5;
    auto out = p->observeFeat(0, in, f);
    if (!out) state.SkipWithError(out.error().message().c_str());
  }
}
BENCHMARK(BM_ObserveFeat)->Unit(benchmark::kMillisecond)->Iterations(200);

// Reading one person's stored measurement back, and one sighting's attributes.
void BM_StoredFeat(benchmark::State& state) {
  const std::string text = storedFeatJSON(personFeat(1));
  for (auto _ : state) benchmark::DoNotOptimize(storedFeatFrom(text));
  state.counters["bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_StoredFeat);

void BM_Attrs(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(jsonOf(R"({"upper":"blue","clothes":"Blue hoodie"})"));
}
BENCHMARK(BM_Attrs);

}  // namespace
}  // namespace wv

BENCHMARK_MAIN();
