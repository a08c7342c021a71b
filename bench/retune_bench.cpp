// Relearning the matching levels on a real database:
//
//   BM_Retune: one whole retune with 5,000 stored labelled pairs and the 600 group comparisons a retune
//     makes at most: 300 pairs of identities seen in one event and 300 pairs of named identities, every
//     identity a person with 20 exemplars carrying the full measurement (face and body embeddings of 256
//     values, histogram, shape print, clothing scores). Reading the pairs, comparing, tuning, storing
//     people/tuned and swapping the levels. Target: under 100 ms on one core.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <random>
#include <string>

#include "people/people.h"
#include "store/db.h"

namespace wv {
namespace {

constexpr int64_t kT0 = 1'780'000'000'000;
constexpr int kNamed = 25;     // 25 × 24 / 2 = 300 named pairs
constexpr int kTogether = 25;  // all seen in one event: 300 together pairs
constexpr int kExemplars = 20;
constexpr int kStoredPairs = 5000;

subjectFeat personFeat(std::mt19937& rng) {
  std::uniform_real_distribution<float> u(-0.5f, 0.5f);
  subjectFeat f;
  auto fill = [&](std::vector<float>& v, int n) {
    v.resize(n);
    for (float& x : v) x = u(rng);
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
  std::unique_ptr<People> people;

  Store() {
    dir = (std::filesystem::temp_directory_path() / "wv-retune-bench").string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    db = std::move(*OpenDB(dir));
    fill();
    people = std::make_unique<People>(PeopleServices{.db = db.get(), .media = [this] { return Root(dir + "/media"); }});
    people->load();
  }
  ~Store() {
    people.reset();
    db.reset();
    std::filesystem::remove_all(dir);
  }

  void fill() {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    (void)db->tx([&](Tx& t) -> Status {
      for (int i = 1; i <= kNamed + kTogether; ++i) {
        const bool named = i <= kNamed;
        if (auto st = t.exec("INSERT INTO identities(id,kind,name,named,created) VALUES(?,'person',?,?,0)", i,
                             "P" + std::to_string(i), named ? 1 : 0);
            !st)
          return st;
        for (int k = 0; k < kExemplars; ++k)
          if (auto st = t.exec(
                  "INSERT INTO sightings(identity,kind,camera,event_id,ts,feat,attrs,quality,created) "
                  "VALUES(?,'person','front',?,?,?,'{\"upper\":\"blue\"}',?,0)",
                  i, !named && k == 0 ? 1 : 0, kT0 + k * 3'600'000, storedFeatJSON(personFeat(rng)), u(rng));
              !st)
            return st;
      }
      for (int n = 0; n < kStoredPairs; ++n) {
        const bool same = n % 2 == 0;
        const double base = same ? 0.4 : 0.1;
        if (auto st = t.exec(
                "INSERT INTO match_pairs(kind,a,b,sid,label,source,weight,face,look,car,pet,score,how,created) "
                "VALUES('person',1,2,0,?,?,?,?,?,NULL,NULL,0.5,'face',0)",
                same ? "same" : "different", n % 3 == 0 ? "ai" : "merge", n % 3 == 0 ? 0.45 : 1.0,
                base + 0.5 * u(rng), base + 0.5 * u(rng));
            !st)
          return st;
      }
      return t.exec("INSERT INTO docs(kind,id,data,updated) VALUES('people','historyImported','{}',0)");
    });
  }
};

void BM_Retune(benchmark::State& state) {
  Store s;
  for (auto _ : state) benchmark::DoNotOptimize(s.people->retune());
  state.counters["pairs"] = kStoredPairs;
}
BENCHMARK(BM_Retune)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace wv
