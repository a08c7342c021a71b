// Learning the levels of matching, in-process:
//
//   BM_TuneAll5600: tuneAll over 5,600 labelled pairs (the 5,000 stored and the 600 derived a retune
//     reads at most), every pair with all four signals compared and heavy on both sides, so that each
//     signal runs the split search of mode "both" over 5,600 similarities (about 16,800 candidates).
//     The search prices each candidate from sorted sides, so this stays a few milliseconds; for scale
//     against the 100 ms a whole retune may take.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "people/feat.h"
#include "people/tune.h"

namespace {

std::vector<wv::labelled> makePairs(int n) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> u(0, 1);
  std::vector<wv::labelled> pairs;
  pairs.reserve(n);
  for (int i = 0; i < n; ++i) {
    wv::labelled l;
    const bool same = i % 2 == 0;
    l.Label = same ? "same" : "different";
    l.Source = i % 3 == 0 ? "ai" : "merge";
    l.W = i % 3 == 0 ? 0.45 : 1;
    const double base = same ? 0.4 : 0.1;
    l.S.Face = base + 0.5 * u(rng);
    l.S.Look = base + 0.5 * u(rng);
    l.S.Car = base + 0.5 * u(rng);
    l.S.Pet = base + 0.5 * u(rng);
    pairs.push_back(l);
  }
  return pairs;
}

void BM_TuneAll5600(benchmark::State& state) {
  const std::vector<wv::labelled> pairs = makePairs(5600);
  const wv::matchParams defaults;
  for (auto _ : state) {
    wv::TunedParams t = wv::tuneAll(pairs, defaults);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_TuneAll5600)->Unit(benchmark::kMillisecond);

}  // namespace
