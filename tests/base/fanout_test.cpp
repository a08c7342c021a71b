#include "base/fanout.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit.h"

namespace wv {
namespace {

using namespace std::chrono_literals;

// A peer that answers only when the test lets it (or never): a send waits here until released or until
// its context ends. It counts who is inside, per key, and what ended each wait.
class Peers {
 public:
  FanOut::Send hang(std::string key) {
    return [this, key](const Ctx& ctx) {
      std::unique_lock lock(mu_);
      const int now = ++inside_[key];
      maxInside_[key] = std::max(maxInside_[key], now);
      ++started_;
      cv_.notify_all();
      ctx.waitUntil(cv_, lock, [&] { return released_.contains(key); });
      --inside_[key];
      ends_.push_back(key + ": " + (ctx.err() ? ctx.err()->message() : std::string("answered")));
      cv_.notify_all();
    };
  }
  void release(const std::string& key) {
    std::lock_guard lock(mu_);
    released_.insert(key);
    cv_.notify_all();
  }
  int started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  int inside(const std::string& key) {
    std::lock_guard lock(mu_);
    return inside_[key];
  }
  int maxInside(const std::string& key) {
    std::lock_guard lock(mu_);
    return maxInside_[key];
  }
  std::vector<std::string> ends() {
    std::lock_guard lock(mu_);
    return ends_;
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<std::string, int> inside_, maxInside_;
  std::set<std::string> released_;
  std::vector<std::string> ends_;
  int started_ = 0;
};

// A peer that never answers does not hold up the others: a good peer submitted after it is served while
// it still hangs, sends to many peers run side by side, and a hanging send ends at the deadline.
TEST(FanOut, AHangingPeerNeverHoldsUpAGoodOne) {
  TaskGroup tasks;
  Peers peers;
  {
    FanOut pool(tasks.ctx(), {.deadline = 10min});
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(pool.submit("u", "hang" + std::to_string(i), peers.hang("hang")));
    std::atomic<bool> good{false};
    ASSERT_TRUE(pool.submit("u", "good", [&](const Ctx&) { good = true; }));
    ASSERT_TRUE(eventually([&] { return good.load(); }));
    ASSERT_TRUE(eventually([&] { return peers.inside("hang") == 5; }));  // all at once, not one after another
    EXPECT_TRUE(peers.ends().empty());
  }  // the pool stops: what hangs is cancelled
  EXPECT_EQ(peers.ends(), std::vector<std::string>(5, "hang: context canceled"));

  FanOut pool(tasks.ctx(), {.deadline = 50ms});
  FanOut::Batch batch;
  ASSERT_TRUE(pool.submit("u", "slow", peers.hang("slow"), &batch));
  batch.wait();
  EXPECT_EQ(peers.ends().back(), "slow: context deadline exceeded");
}

// One peer never gets two threads; a group runs at most perGroup sends, and another group's send passes
// a group that is full.
TEST(FanOut, OnePeerOneThreadAndGroupsTakeTurns) {
  TaskGroup tasks;
  Peers peers;
  FanOut pool(tasks.ctx(), {.threads = 8, .perGroup = 2, .deadline = 10min});
  FanOut::Batch batch;
  ASSERT_TRUE(pool.submit("a", "k1", peers.hang("k1"), &batch));
  ASSERT_TRUE(pool.submit("a", "k1", peers.hang("k1"), &batch));  // waits for the first k1
  ASSERT_TRUE(pool.submit("a", "k2", peers.hang("k2"), &batch));
  ASSERT_TRUE(pool.submit("a", "k3", peers.hang("k3"), &batch));  // waits: group a is full
  std::atomic<bool> other{false};
  ASSERT_TRUE(pool.submit("b", "m", [&](const Ctx&) { other = true; }, &batch));
  ASSERT_TRUE(eventually([&] { return other.load() && peers.started() == 2; }));
  EXPECT_EQ(peers.inside("k1"), 1);
  EXPECT_EQ(peers.inside("k2"), 1);
  EXPECT_EQ(pool.waiting(), 2u);

  peers.release("k1");  // both k1 sends run, one after the other; k3 gets the place the first left
  ASSERT_TRUE(eventually([&] { return peers.inside("k3") == 1; }));
  peers.release("k2");
  peers.release("k3");
  batch.wait();
  EXPECT_EQ(peers.maxInside("k1"), 1);
  EXPECT_EQ(peers.ends().size(), 4u);
  EXPECT_EQ(pool.running(), 0u);
  EXPECT_EQ(pool.waiting(), 0u);
}

// What waits is bounded: each queue refuses at once when full, and refused sends never run.
TEST(FanOut, FullQueuesRefuseAtOnce) {
  TaskGroup tasks;
  Peers peers;
  FanOut pool(tasks.ctx(), {.threads = 1, .queue = 4, .perGroupQueue = 3, .perKeyQueue = 2, .deadline = 10min});
  FanOut::Batch batch;
  ASSERT_TRUE(pool.submit("g", "busy", peers.hang("busy"), &batch));  // holds the one thread
  ASSERT_TRUE(eventually([&] { return peers.started() == 1; }));
  struct Case {
    const char* group;
    const char* key;
    bool taken;
  } cases[] = {
      {"g", "k", true},  {"g", "k", true},   {"g", "k", false},  // two may wait for one peer
      {"g", "j", true},  {"g", "i", false},                      // three for one group
      {"h", "x", true},  {"h", "y", false},                      // four in all
  };
  std::atomic<int> ran{0};
  for (const auto& c : cases)
    EXPECT_EQ(pool.submit(c.group, c.key, [&](const Ctx&) { ++ran; }, &batch), c.taken) << c.group << " " << c.key;
  EXPECT_EQ(pool.waiting(), 4u);
  peers.release("busy");
  batch.wait();
  EXPECT_EQ(ran.load(), 4);
}

// Stopping cancels what runs and drops what waits (their batches end); nothing is taken afterwards.
// call() gives the send's own result, and a refusal as a busy error.
TEST(FanOut, StopAndCall) {
  TaskGroup tasks;
  Peers peers;
  FanOut pool(tasks.ctx(), {.threads = 1, .deadline = 10min});
  EXPECT_EQ(pool.call("g", "p", [](const Ctx&) -> Status { return fail("refused by peer"); }).error().message(),
            "refused by peer");
  EXPECT_TRUE(pool.call("g", "p", [](const Ctx&) -> Status { return {}; }));

  FanOut::Batch batch;
  std::atomic<bool> ran{false};
  ASSERT_TRUE(pool.submit("g", "a", peers.hang("a"), &batch));
  ASSERT_TRUE(eventually([&] { return peers.started() == 1; }));
  ASSERT_TRUE(pool.submit("g", "b", [&](const Ctx&) { ran = true; }, &batch));
  tasks.stop();  // the server stops: the pool with it
  batch.wait();
  EXPECT_EQ(peers.ends(), std::vector<std::string>{"a: context canceled"});
  EXPECT_FALSE(ran.load());
  EXPECT_FALSE(pool.submit("g", "c", [&](const Ctx&) { ran = true; }));
  auto refused = pool.call("g", "p", [](const Ctx&) -> Status { return {}; });
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is(Errc::busy));
}

}  // namespace
}  // namespace wv
