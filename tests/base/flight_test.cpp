// Shared runs: callers of one key share one run, each leaves when its own context ends while the run
// goes on for the others, and a kept result is never run again.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/flight.h"
#include "base/sync.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

TEST(Flights, CallersShareARunAndLeaveWithTheirOwnContext) {
  TaskGroup tasks;
  Flights<int> flights(tasks);
  std::atomic<int> runs{0};
  WakeSignal release;
  auto work = [&](const Ctx& c) -> Result<int> {
    int n = ++runs;
    if (!release.wait(c)) return fail(*c.err());
    return n * 10;
  };

  // Four callers of "a" while its run is held back: one run between them.
  std::vector<Result<int>> got(4, fail("not called"));
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&, i] { got[i] = flights.join(Ctx(), "a", work); });
  // The run starts on a task of its own: wait for it as well as for the callers.
  ASSERT_TRUE(eventually([&] { return flights.callers("a") == 4 && runs == 1; }));
  EXPECT_EQ(flights.running(), 1u);

  // A caller whose context ends leaves with that context's error; the run goes on.
  Ctx gone = withCancel(Ctx());
  Result<int> left = fail("not called");
  std::thread leaver([&] { left = flights.join(gone, "a", work); });
  gone.cancel();
  leaver.join();
  ASSERT_FALSE(left);
  EXPECT_EQ(left.error().message(), "context canceled");

  // Another key runs on its own, beside the held one.
  auto b = flights.join(Ctx(), "b", [&](const Ctx&) -> Result<int> { return 7; });
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, 7);

  release.notify();
  for (auto& t : callers) t.join();
  for (const auto& r : got) {
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, 10);
  }
  EXPECT_EQ(runs, 1);

  // Once landed, the next call runs afresh.
  release.notify();
  auto again = flights.join(Ctx(), "a", work);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 20);

  // A stopped group runs nothing.
  tasks.stop();
  auto late = flights.join(Ctx(), "a", work);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "shutting down");
}

TEST(OnceFlight, KeepsASuccessAndTriesAgainAfterAFailure) {
  OnceFlight<std::string> once;
  std::atomic<int> runs{0};
  std::atomic<bool> succeed{false};
  WakeSignal release;
  auto work = [&]() -> Result<std::string> {
    ++runs;
    release.wait(Ctx());
    if (!succeed) return fail("not yet");
    return std::string("v1");
  };

  // A failing run: a caller that comes meanwhile waits for it until its context ends.
  Result<std::string> first = fail("");
  std::thread leader([&] { first = once.get(Ctx(), work); });
  ASSERT_TRUE(eventually([&] { return runs == 1; }));
  auto quit = once.get(withTimeout(Ctx(), 1ms), work);
  ASSERT_FALSE(quit);
  EXPECT_EQ(quit.error().message(), "context deadline exceeded");
  EXPECT_EQ(runs, 1);
  release.notify();
  leader.join();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "not yet");

  // The next call runs again; its success is kept for good.
  succeed = true;
  release.notify();
  auto ok = once.get(Ctx(), work);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "v1");
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(*once.get(Ctx(), work), "v1");
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace wv
