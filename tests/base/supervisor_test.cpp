// The supervisor: its waits (exact, with the clock and the sleep injected), what a pass decides, the
// running child it can stop, and the budget of logged output lines.
#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/supervisor.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

std::vector<int64_t> secondsOf(const std::vector<Duration>& ds) {
  std::vector<int64_t> out;
  for (Duration d : ds) out.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
  return out;
}

TEST(Backoff, WaitsGrowToTheirCeilingAndStartOverAfterALongRun) {
  struct Case {
    std::string name;
    Backoff b;
    std::vector<Duration> runs;  // how long each run lasted
    std::vector<int64_t> want;   // the waits after them, in seconds
  };
  const std::vector<Duration> quick(7, 1s);
  auto then = [&](std::vector<Duration> more) {
    std::vector<Duration> v = quick;
    v.insert(v.end(), more.begin(), more.end());
    return v;
  };
  const Case cases[] = {
      // The stream engine, the recorders, the pre-event buffer and keep-warm.
      {"engine", Backoff(1s, 32s, 30s), then({31s, 1s}), {1, 2, 4, 8, 16, 32, 32, 1, 2}},
      {"recorder", Backoff(2s, 64s, 120s), then({121s, 1s}), {2, 4, 8, 16, 32, 64, 64, 2, 4}},
      {"pre-event buffer", Backoff(2s, 60s, 120s), then({180s, 1s}), {2, 4, 8, 16, 32, 60, 60, 2, 4}},
      {"keep-warm", Backoff(5s, 5s), then({1h}), {5, 5, 5, 5, 5, 5, 5, 5}},
      // Exactly as long as a long run is not longer.
      {"at the limit", Backoff(1s, 32s, 30s), {1s, 1s, 30s, 31s}, {1, 2, 4, 1}},
  };
  for (Case c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Duration> waits;
    for (Duration ran : c.runs) waits.push_back(c.b.next(ran));
    EXPECT_EQ(secondsOf(waits), c.want);
  }
}

// A supervisor on a clock the passes move, with its sleeps recorded instead of slept.
struct SupervisorFixture {
  std::atomic<int64_t> clockSec{0};
  std::mutex mu;
  std::vector<Duration> sleeps;

  Supervisor::Options options(Backoff b) {
    Supervisor::Options o;
    o.backoff = b;
    o.now = [this] { return TimePoint{} + std::chrono::seconds(clockSec.load()); };
    o.sleep = [this](const Ctx& ctx, Duration d) {
      std::lock_guard lock(mu);
      sleeps.push_back(d);
      return !ctx.done();
    };
    return o;
  }
};

TEST(Supervisor, PassesDecideWhatFollows) {
  SupervisorFixture f;
  Supervisor sup(f.options(Backoff(1s, 32s, 30s)));
  struct Step {
    int64_t lasts;  // seconds the pass takes
    Supervisor::Next next;
    bool asksWait = false;  // the pass reads its wait (for a log line) before it ends
  };
  const std::vector<Step> steps = {
      {0, Supervisor::Next::wait},
      {0, Supervisor::Next::wait, true},
      {0, Supervisor::Next::again},  // at once, and the waits stay where they were
      {0, Supervisor::Next::wait},
      {31, Supervisor::Next::wait, true},  // a long run: from the start again
      {0, Supervisor::Next::wait},
      {0, Supervisor::Next::stop},
  };
  std::size_t n = 0;
  std::vector<Duration> asked;
  sup.run(Ctx(), [&](const Ctx&) {
    const Step& s = steps.at(n++);
    f.clockSec += s.lasts;
    if (s.asksWait) {
      asked.push_back(sup.nextWait());
      f.clockSec += 100;  // later reading of the clock does not change the fixed wait
    }
    return s.next;
  });
  EXPECT_EQ(n, steps.size());
  EXPECT_EQ(secondsOf(f.sleeps), (std::vector<int64_t>{1, 2, 4, 1, 2}));
  EXPECT_EQ(secondsOf(asked), (std::vector<int64_t>{2, 1}));
}

TEST(Supervisor, EndsWithItsContext) {
  SupervisorFixture f;
  Supervisor sup(f.options(Backoff(1s, 32s)));
  Ctx ctx = withCancel(Ctx());
  int passes = 0;
  // Cancelled during a pass: no wait follows, whatever the pass says.
  sup.run(ctx, [&](const Ctx& c) {
    if (++passes == 3) c.cancel();
    return Supervisor::Next::wait;
  });
  EXPECT_EQ(passes, 3);
  EXPECT_EQ(secondsOf(f.sleeps), (std::vector<int64_t>{1, 2}));
  // Cancelled during a wait: no further pass.
  Ctx ctx2 = withCancel(Ctx());
  Supervisor sup2(Supervisor::Options{.backoff = Backoff(1s, 1s), .sleep = [&](const Ctx& c, Duration) {
                                        ctx2.cancel();
                                        return !c.done();
                                      }});
  passes = 0;
  sup2.run(ctx2, [&](const Ctx&) {
    ++passes;
    return Supervisor::Next::wait;
  });
  EXPECT_EQ(passes, 1);
}

TEST(Supervisor, RunsAndStopsTheChildOfEachPass) {
  SupervisorFixture f;
  Supervisor sup(f.options(Backoff(1s, 1s)));
  std::vector<std::string> ends;
  std::jthread stopper([&] {
    // Stops the first child once it runs; the second pass ends with the context instead.
    ASSERT_TRUE(eventually([&] { return sup.pid() != 0; }));
    sup.stop();
  });
  Ctx ctx = withCancel(Ctx());
  sup.run(ctx, [&](const Ctx& c) {
    ChildSpec s;
    s.program = "sleep";
    s.args = {"600"};
    if (ends.size() == 1) ctx.cancel();
    auto exit = sup.runChild(c, s);
    ends.push_back(exit ? (exit->err() ? exit->err()->message() : "ok") : exit.error().message());
    return Supervisor::Next::wait;
  });
  EXPECT_EQ(ends, (std::vector<std::string>{"signal: interrupt", "context canceled"}));
  EXPECT_EQ(sup.pid(), 0);
  sup.stop();  // nothing runs: nothing happens
}

TEST(Supervisor, LogsOutputLinesWithinItsBudget) {
  LogCapture logs;
  Supervisor::Options o;
  o.logName = "job";
  o.logBurst = 3;
  o.mask = [](std::string_view l) { return std::string(l.substr(0, l.find(" secret"))); };
  Supervisor sup(o);
  int runs = 0;
  sup.run(Ctx(), [&](const Ctx& c) {
    ChildSpec s;
    s.program = "/bin/sh";
    s.args = {"-c", "echo out1 secret; echo err1 secret >&2; echo out2; echo err2 >&2; echo out3"};
    EXPECT_TRUE(sup.runChild(c, s));
    return ++runs == 2 ? Supervisor::Next::stop : Supervisor::Next::again;
  });
  // Three lines of each run, from either stream, masked; each run has a window of its own.
  EXPECT_EQ(logs.count("[job] "), 6u);
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find("secret"), std::string::npos) << l;
}

}  // namespace
}  // namespace wv
