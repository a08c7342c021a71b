/*
 * Tests how contexts end and how blocking primitives respond. The first tests build small trees of
 * contexts and check that a cancel or a deadline reaches descendants but not parents or siblings,
 * with the first reason kept. The later ones pass contexts to sleeps, wake signals, queues and
 * semaphores, which must return when the context ends. Hour-long limits stand for "not by itself",
 * so a missed wake-up shows as a hang rather than a quiet pass.
 */
#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/ctx.h"
#include "base/sync.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// A live context gives an empty string, so comparing with a message also checks that the context
// has ended.
std::string errText(const Ctx& c) { return c.err() ? c.err()->message() : ""; }

TEST(Ctx, BackgroundNeverEnds) {
  Ctx bg;
  EXPECT_FALSE(bg.done());
  EXPECT_EQ(bg.deadline(), TimePoint::max());
  EXPECT_TRUE(sleepCtx(bg, 1ms));
  bg.cancel();  // the background context cannot be cancelled
  EXPECT_FALSE(bg.done());
}

TEST(Ctx, CancellationFlowsDownNotUp) {
  Ctx parent = withCancel(Ctx());
  Ctx child = withCancel(parent);
  // The hour is far off, so the grandchild's "context canceled" below can only come from its
  // parent.
  Ctx grandchild = withTimeout(child, 1h);
  Ctx sibling = withCancel(parent);

  child.cancel();
  EXPECT_EQ(errText(child), "context canceled");
  EXPECT_TRUE(child.err()->is(Errc::canceled));
  EXPECT_EQ(errText(grandchild), "context canceled");
  EXPECT_FALSE(parent.done());
  EXPECT_FALSE(sibling.done());

  parent.cancel();
  EXPECT_TRUE(sibling.done());
  // A child made from a context that has already ended starts ended.
  EXPECT_EQ(errText(withCancel(parent)), "context canceled");
}

TEST(Ctx, DeadlinesAreInheritedAndWin) {
  Ctx parent = withTimeout(Ctx(), 30ms);
  Ctx longer = withTimeout(parent, 1h);
  EXPECT_EQ(longer.deadline(), parent.deadline());
  Ctx shorter = withTimeout(parent, 1ms);
  EXPECT_LT(shorter.deadline(), parent.deadline());

  EXPECT_FALSE(sleepCtx(longer, 1h));  // ends at the parent's deadline
  EXPECT_EQ(errText(longer), "context deadline exceeded");
  EXPECT_TRUE(parent.err()->is(Errc::deadlineExceeded));
  // Cancelling after the deadline keeps the first reason.
  parent.cancel();
  EXPECT_EQ(errText(parent), "context deadline exceeded");
  // Very long time-outs saturate instead of overflowing.
  EXPECT_EQ(withTimeout(Ctx(), Duration::max()).deadline(), TimePoint::max());
}

TEST(Ctx, CancelWakesEveryWait) {
  Ctx ctx = withCancel(Ctx());
  WakeSignal wake;
  BoundedQueue<int> q(4);
  // With no permits at all, acquire can end only through the context.
  Semaphore sem(0);
  std::atomic<int> ended{0};
  std::vector<std::jthread> waiters;
  waiters.emplace_back([&] { EXPECT_FALSE(sleepCtx(ctx, 1h)); ++ended; });
  waiters.emplace_back([&] { EXPECT_FALSE(wake.wait(ctx)); ++ended; });
  waiters.emplace_back([&] { EXPECT_FALSE(q.pop(ctx)); ++ended; });
  waiters.emplace_back([&] {
    auto st = sem.acquire(ctx);
    // A failed ASSERT returns from this lambda before the increment, so the final count would then
    // be 4, not 5.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "context canceled");
    ++ended;
  });
  waiters.emplace_back([&] { withCancel(withCancel(ctx)).wait(); ++ended; });
  // Nothing waits for the threads to block first, so a wait that begins after the cancel must end
  // too.
  ctx.cancel();
  waiters.clear();  // joins
  EXPECT_EQ(ended, 5);
}

TEST(Ctx, ChildrenComeAndGoWhileParentIsCancelled) {
  // Children made and dropped on many threads while the parent is cancelled: no lost cancellation
  // and no use of a dropped child.
  for (int round = 0; round < 20; ++round) {
    Ctx parent = withCancel(Ctx());
    std::atomic<bool> go{false};
    // Declared after parent and go, so the threads are joined before either is destroyed.
    std::vector<std::jthread> ts;
    for (int t = 0; t < 4; ++t) {
      ts.emplace_back([&] {
        while (!go) std::this_thread::yield();
        for (int i = 0; i < 200; ++i) {
          // Read before the child is made: a cancel landing in between may end the child while
          // this is still false, so only the true case can be checked.
          bool parentDone = parent.done();
          Ctx c = withCancel(parent);
          if (parentDone) {
            EXPECT_TRUE(c.done());
          }
        }
      });
    }
    go = true;
    parent.cancel();
  }
}

TEST(WakeSignal, PendingWakeUpsCollapseToOne) {
  WakeSignal w;
  w.notify();
  w.notify();
  EXPECT_TRUE(w.waitFor(Ctx(), 1h));
  EXPECT_FALSE(w.waitFor(Ctx(), 1ms));
  // The notify may come before or after the wait begins; a pending one is kept, so both orders
  // pass.
  std::jthread later([&] { w.notify(); });
  EXPECT_TRUE(w.wait(Ctx()));
}

TEST(BoundedQueue, DropsWhenFullAndDrainsAfterClose) {
  BoundedQueue<std::string> q(2);
  EXPECT_TRUE(q.tryPush("a"));
  EXPECT_TRUE(q.tryPush("b"));
  EXPECT_FALSE(q.tryPush("c"));
  EXPECT_EQ(q.size(), 2u);
  EXPECT_EQ(q.pop(Ctx()), "a");
  EXPECT_TRUE(q.tryPush("d"));
  // "b" and "d" are still queued here and must come out before pop reports the end.
  q.close();
  EXPECT_FALSE(q.tryPush("e"));
  EXPECT_EQ(q.pop(Ctx()), "b");
  EXPECT_EQ(q.pop(Ctx()), "d");
  EXPECT_EQ(q.pop(Ctx()), std::nullopt);
  EXPECT_EQ(q.popUntil(Ctx(), Clock::now() + 1h), std::nullopt);
}

TEST(BoundedQueue, PopWaitsForAPush) {
  BoundedQueue<int> q(1);
  std::jthread producer([&] { q.tryPush(7); });
  EXPECT_EQ(q.pop(Ctx()), 7);
  EXPECT_EQ(q.popUntil(Ctx(), Clock::now() + 1ms), std::nullopt);
}

TEST(Semaphore, PermitsAreCountedAndGivenBack) {
  Semaphore sem(2);
  auto a = sem.take(Ctx());
  auto b = sem.take(Ctx());
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(sem.tryAcquire());
  EXPECT_EQ(sem.take(withTimeout(Ctx(), 1ms)).error().message(), "context deadline exceeded");

  std::atomic<bool> got{false};
  std::jthread waiter([&] {
    auto c = sem.take(Ctx());
    got = c.has_value();
  });
  a->reset();  // hands the permit to the waiter
  waiter.join();
  EXPECT_TRUE(got);
  // Of the two permits, b still holds one. The join comes first so that c is already destroyed
  // when the count is read.
  EXPECT_EQ(sem.available(), 1);  // the waiter's permit came back when it went out of scope
}

}  // namespace
}  // namespace wv
