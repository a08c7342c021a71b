// The runs of a keyed manager: which runs a sync starts, restarts and stops, the bounded stop (also with
// a run that ignores its cancellation), closing, and syncs from several tasks at once.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/runs.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// One run as the test sees it: what it was made from, its context, and whether its work began and ended.
struct Probe {
  std::string key;
  std::string sig;
  Ctx ctx;
  int keptCalls = 0;
  std::atomic<bool> began{false};
  std::atomic<bool> ended{false};
};

// A set whose runs wait for their cancellation, or, for keys in `stubborn`, for the test's release.
struct Fixture {
  TaskGroup tasks;
  RunSet<Probe> runs{tasks};
  std::mutex mu;
  std::vector<std::shared_ptr<Probe>> made;  // every run made, in order
  std::set<std::string> stubborn;
  Ctx release = withCancel(Ctx());

  ~Fixture() {
    release.cancel();
    tasks.stop();
  }

  void sync(const RunSet<Probe>::Wanted& want) {
    runs.sync(
        want,
        [&](const std::string& key, const Ctx& ctx) -> std::optional<RunSet<Probe>::Start> {
          auto p = std::make_shared<Probe>();
          p->key = key;
          p->sig = want.at(key);
          p->ctx = ctx;
          const bool ignoresCancel = stubborn.contains(key);
          {
            std::lock_guard lock(mu);
            made.push_back(p);
          }
          return RunSet<Probe>::Start{p, [p, ignoresCancel, release = release] {
                                        p->began = true;
                                        (ignoresCancel ? release : p->ctx).wait();
                                        p->ended = true;
                                      }};
        },
        [](const std::string&, Probe& p) { ++p.keptCalls; });
  }

  std::map<std::string, std::string> table() const {
    std::map<std::string, std::string> out;
    for (const auto& [key, p] : runs.snapshot()) out.emplace(key, p->sig);
    return out;
  }
};

TEST(RunSet, SyncStartsRestartsOnAChangedSignatureAndStopsWhatIsGone) {
  Fixture f;
  f.sync({{"door", "a"}, {"yard", "b"}, {"drive", "c"}});
  EXPECT_EQ(f.table(), (std::map<std::string, std::string>{{"door", "a"}, {"drive", "c"}, {"yard", "b"}}));
  auto door = f.runs.find("door"), yard = f.runs.find("yard"), drive = f.runs.find("drive");
  ASSERT_TRUE(door && yard && drive);
  EXPECT_TRUE(eventually([&] { return door->began && yard->began && drive->began; }));

  // door keeps its signature, yard's changed, drive is no longer wanted, gate is new.
  f.sync({{"door", "a"}, {"yard", "B"}, {"gate", "d"}});
  EXPECT_EQ(f.table(), (std::map<std::string, std::string>{{"door", "a"}, {"gate", "d"}, {"yard", "B"}}));
  EXPECT_EQ(f.runs.find("door"), door);  // the same run, left running
  EXPECT_FALSE(door->ctx.done());
  EXPECT_EQ(door->keptCalls, 1);
  EXPECT_TRUE(yard->ctx.done());
  EXPECT_TRUE(drive->ctx.done());
  EXPECT_EQ(f.runs.find("drive"), nullptr);
  auto yard2 = f.runs.find("yard");
  ASSERT_TRUE(yard2);
  EXPECT_NE(yard2, yard);
  EXPECT_FALSE(yard2->ctx.done());
  EXPECT_TRUE(eventually([&] { return yard->ended && drive->ended && yard2->began; }));
  EXPECT_EQ(f.made.size(), 5u);

  // The same wanted set again changes nothing.
  f.sync({{"door", "a"}, {"yard", "B"}, {"gate", "d"}});
  EXPECT_EQ(f.made.size(), 5u);

  // A key make declines gets no run, and is asked again at the next sync.
  int asked = 0;
  auto decline = [&](const std::string&, const Ctx&) -> std::optional<RunSet<Probe>::Start> {
    ++asked;
    return std::nullopt;
  };
  f.runs.sync({{"door", "a"}, {"shed", "e"}}, decline);
  f.runs.sync({{"door", "a"}, {"shed", "e"}}, decline);
  EXPECT_EQ(asked, 2);
  EXPECT_EQ(f.table(), (std::map<std::string, std::string>{{"door", "a"}}));

  // Nothing wanted: every run is cancelled.
  f.sync({});
  EXPECT_EQ(f.runs.size(), 0u);
  for (const auto& p : f.made) EXPECT_TRUE(p->ctx.done()) << p->key;
}

TEST(RunSet, StopAllWaitsWithinItsBoundAndNamesTheRunsThatDidNotEnd) {
  Fixture f;
  f.stubborn = {"yard"};
  f.sync({{"yard", "b"}});
  auto yard = f.runs.find("yard");
  ASSERT_TRUE(yard);
  ASSERT_TRUE(eventually([&] { return yard->began.load(); }));

  // The run that ignores its cancellation is reported, and the stop returns at its bound.
  EXPECT_EQ(f.runs.stopAll(50ms), std::vector<std::string>{"yard"});
  EXPECT_EQ(f.runs.size(), 0u);
  EXPECT_TRUE(yard->ctx.done());
  EXPECT_FALSE(yard->ended);

  // The set stays usable after a stop: a later sync starts runs again.
  f.sync({{"door", "a"}});
  auto door = f.runs.find("door");
  ASSERT_TRUE(door);
  EXPECT_FALSE(door->ctx.done());

  // A run that ends on its cancellation is waited for: nothing is reported.
  EXPECT_TRUE(f.runs.stopAll(10s).empty());
  EXPECT_TRUE(door->ended);
  f.release.cancel();
  EXPECT_TRUE(eventually([&] { return yard->ended.load(); }));
}

TEST(RunSet, AClosedSetStartsNothingAndAStoppedGroupLeavesNoRun) {
  {
    Fixture f;
    f.sync({{"door", "a"}});
    f.runs.close();
    f.sync({{"door", "a"}, {"yard", "b"}});  // after close: not even door's stop
    EXPECT_EQ(f.table(), (std::map<std::string, std::string>{{"door", "a"}}));
    EXPECT_TRUE(f.runs.stopAll(10s).empty());
    f.sync({{"yard", "b"}});
    EXPECT_EQ(f.runs.size(), 0u);
    EXPECT_EQ(f.made.size(), 1u);
  }
  {
    // The owner's group is gone: make is asked, the run never starts and none is kept.
    Fixture f;
    f.tasks.stop();
    f.sync({{"door", "a"}});
    EXPECT_EQ(f.runs.size(), 0u);
    ASSERT_EQ(f.made.size(), 1u);
    EXPECT_TRUE(f.made[0]->ctx.done());
    EXPECT_FALSE(f.made[0]->began);
    EXPECT_TRUE(f.runs.stopAll(10s).empty());
  }
}

TEST(RunSet, ConcurrentSyncsLeaveOneLiveRunPerKeyAndEveryOtherCancelled) {
  Fixture f;
  const std::vector<std::string> keys = {"a", "b", "c", "d"};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        RunSet<Probe>::Wanted want;
        for (std::size_t k = 0; k < keys.size(); ++k)
          if ((i + t + static_cast<int>(k)) % 3 != 0) want[keys[k]] = std::to_string((i * t + k) % 5);
        f.sync(want);
        if (i % 25 == 0) (void)f.runs.cancelAll();
      }
    });
  }
  for (auto& th : threads) th.join();
  f.sync({{"a", "final"}, {"b", "final"}});

  EXPECT_EQ(f.table(), (std::map<std::string, std::string>{{"a", "final"}, {"b", "final"}}));
  std::vector<std::shared_ptr<Probe>> live;
  for (const auto& p : f.made)
    if (!p->ctx.done()) live.push_back(p);
  ASSERT_EQ(live.size(), 2u);
  for (const auto& p : live) EXPECT_EQ(f.runs.find(p->key), p);
  // Every run made was started or is being started, and every cancelled one ends.
  EXPECT_TRUE(eventually([&] {
    for (const auto& p : f.made)
      if (p->ctx.done() && !p->ended) return false;
    return true;
  }));
  EXPECT_TRUE(f.runs.stopAll(10s).empty());
}

}  // namespace
}  // namespace wv
