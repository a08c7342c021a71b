// The people trainer's state document, in-process on a fresh database:
//
//   BM_SaveTrainState: storing peopletrain/state as the runner does after every unit, with 150 units in
//     the document (junk units of 8 sightings each, the largest kind). Target: under 5 ms.
//   BM_RunnerPerUnit: the runner working through a step of 150 units whose worker answers at once, per
//     unit: reading the status, the account lookup, the tally, the save and the live message. For scale
//     (the save is its main cost).
//
// Each reports its mean time per iteration; run with --benchmark_repetitions for spread.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/heap.h"
#include "core/settings.h"
#include "people/people.h"
#include "people/trainer.h"
#include "store/db.h"
#include "testkit.h"

namespace {

constexpr int kUnits = 150;

const bool kHeapTuned = [] {
  wv::tuneHeap();
  return true;
}();

std::vector<wv::trainUnit> junkUnits() {
  std::vector<wv::trainUnit> units;
  int64_t sid = 1'000'000;
  for (int i = 0; i < kUnits; ++i) {
    wv::trainUnit u{.Kind = "person"};
    for (int j = 0; j < 8; ++j) u.IDs.push_back(sid++);
    units.push_back(std::move(u));
  }
  return units;
}

wv::TrainState runState() {
  wv::TrainState t;
  t.Run = "0badc0de";
  t.Provider = "claude";
  t.Name = "Claude";
  t.Kind = "claude-plan";
  t.Steps = {"junk", "dupes", "describe", "collections"};
  t.Status = "running";
  t.Units = junkUnits();
  t.Pos = 40;
  t.Calls = 40;
  t.Junk = 71;
  t.Started = 1'780'000'000'000;
  t.Estimate = wv::TrainEstimate{.Steps = {{"junk", kUnits}, {"dupes", 300}}, .Calls = 700, .Plan = true};
  return t;
}

struct benchFolder {
  std::string dir = wv::makeTempDir("wv-trainer-bench-");
  std::unique_ptr<wv::DB> db = std::move(*wv::OpenDB(dir));
  ~benchFolder() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

void BM_SaveTrainState(benchmark::State& state) {
  benchFolder f;
  wv::TrainState t = runState();
  for (auto _ : state) {
    t.Pos++;
    t.Calls++;
    t.Updated = t.Started + t.Pos;
    if (auto st = f.db->PutDoc("peopletrain", "state", t); !st) state.SkipWithError(st.error().message().c_str());
  }
}
BENCHMARK(BM_SaveTrainState)->Unit(benchmark::kMillisecond);

// A people manager whose units answer at once, with recognition on.
class instantPeople : public wv::People {
 public:
  using People::People;
  wv::PeopleCfg Cfg() override {
    wv::PeopleCfg c;
    c.On = true;
    return c;
  }
  wv::unitResult doUnit(const wv::Ctx&, const wv::AIProvider&, std::string_view, std::string_view, std::string_view,
                        const wv::trainUnit&) override {
    return {wv::trainTally{.calls = 1, .junk = 1}, wv::Status{}};
  }
  void markLearnDue() override {}
};

void BM_RunnerPerUnit(benchmark::State& state) {
  benchFolder f;
  wv::AIProvider account;
  account.ID = "lan";
  account.Kind = "custom";
  instantPeople people(wv::PeopleServices{
      .db = f.db.get(),
      .vendor = [](const wv::AIProvider&) { return wv::aiVendorName{.name = "home", .home = true}; },
  });
  for (auto _ : state) {
    wv::TrainState t = runState();
    t.Pos = 0;
    t.Steps = {"junk"};
    (void)f.db->PutDoc("peopletrain", "state", t);
    wv::PeopleTrainer trainer(people, wv::TrainerServices{
                                          .db = f.db.get(),
                                          .provider = [&](std::string_view) -> wv::Result<wv::AIProvider> {
                                            return account;
                                          },
                                      });
    const auto began = std::chrono::steady_clock::now();
    trainer.resumeAtStart();
    while (trainer.busy()) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - began;
    if (trainer.state().Status != "done") state.SkipWithError("the run did not finish");
    state.SetIterationTime(took.count() / kUnits);
  }
}
BENCHMARK(BM_RunnerPerUnit)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
