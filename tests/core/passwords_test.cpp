#include "core/passwords.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// Holds every bcrypt of a pool at its start until opened, counting those that are held.
class Hold {
 public:
  std::function<void()> hook() {
    return [this] {
      std::unique_lock lock(mu_);
      ++held_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return open_; });
      --held_;
    };
  }
  bool waitHeld(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return held_ == n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Opens when it goes out of scope, so a failed assertion never leaves a thread held.
  struct Opener {
    Hold& h;
    ~Opener() { h.open(); }
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int held_ = 0;
  bool open_ = false;
};

TEST(BcryptPool, HashesAndCompares) {
  BcryptPool pool({.cost = 4});
  auto h = pool.hash("secret1");
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->starts_with("$2b$04$")) << *h;
  EXPECT_EQ(BcryptPool().cost(), 10);

  // Every comparison runs one bcrypt, whatever it is given, and only a real match is true.
  struct Case {
    std::string hash;
    std::string password;
    bool want;
  };
  const std::vector<Case> cases = {
      {*h, "secret1", true},
      {*h, "secret2", false},
      {"", "secret1", false},             // no such user
      {"$1$saltsalt$2vnaRpHa6Jxjz5n83ok8Z0", "abc", false},  // not bcrypt
      {*h, std::string("secret1\0x", 9), false},           // a NUL would cut the password short
  };
  for (const auto& c : cases) {
    const auto before = pool.comparisons();
    auto got = pool.matches(c.hash, c.password);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.hash << " " << c.password;
    EXPECT_EQ(pool.comparisons(), before + 1);
  }
  EXPECT_EQ(pool.hash(std::string(73, 'a')).error().message(), "bcrypt: password length exceeds 72 bytes");
}

// At most `threads` bcrypts run and `queue` callers wait; the next caller is told at once that the pool
// is busy, and the ones that got in are all served. Callers still waiting when the pool goes are told
// so too.
TEST(BcryptPool, FullQueueAnswersBusyAtOnce) {
  Hold hold;
  auto pool = std::make_unique<BcryptPool>(BcryptPool::Options{.threads = 2, .queue = 2, .cost = 4, .onRun = hold.hook()});
  const std::string hash = [] { return BcryptPool({.cost = 4}).hash("secret1").value(); }();

  std::vector<std::optional<Result<bool>>> got(4);
  std::vector<std::jthread> callers;
  Hold::Opener opener{hold};
  for (int i = 0; i < 2; ++i) callers.emplace_back([&, i] { got[i] = pool->matches(hash, "secret1"); });
  ASSERT_TRUE(hold.waitHeld(2));
  for (int i = 2; i < 4; ++i) callers.emplace_back([&, i] { got[i] = pool->matches(hash, "nope"); });
  ASSERT_TRUE(eventually([&] { return pool->waiting() == 2; }));

  auto matched = pool->matches(hash, "secret1");
  auto hashed = pool->hash("secret1");
  for (const Error& e : {matched ? Error("") : matched.error(), hashed ? Error("") : hashed.error()}) {
    EXPECT_TRUE(e.is(Errc::busy)) << e.message();
    EXPECT_EQ(e.message(), "the server is busy — try again in a moment");
  }

  hold.open();
  callers.clear();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(got[i] && *got[i]) << i;
    EXPECT_EQ(**got[i], i < 2) << i;
  }

  // Going away: the bcrypt under way ends, the caller still waiting is told the pool is busy.
  Hold hold2;
  pool = std::make_unique<BcryptPool>(BcryptPool::Options{.threads = 1, .queue = 1, .cost = 4, .onRun = hold2.hook()});
  std::optional<Result<bool>> first, second;
  std::atomic<bool> secondDone{false};
  std::jthread a, b, closing;
  Hold::Opener opener2{hold2};
  a = std::jthread([&] { first = pool->matches(hash, "secret1"); });
  ASSERT_TRUE(hold2.waitHeld(1));
  b = std::jthread([&] {
    second = pool->matches(hash, "secret1");
    secondDone = true;
  });
  ASSERT_TRUE(eventually([&] { return pool->waiting() == 1; }));
  closing = std::jthread([&] { pool.reset(); });
  ASSERT_TRUE(eventually([&] { return secondDone.load(); }));
  b.join();
  EXPECT_TRUE(!*second && second->error().is(Errc::busy));
  hold2.open();
  closing.join();
  a.join();
  ASSERT_TRUE(first && *first);
  EXPECT_TRUE(**first);
}

}  // namespace
}  // namespace wv
