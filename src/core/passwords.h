// Password hashes: bcrypt ("$2b$") through libxcrypt, run on a small pool of threads of its own.
//
// bcrypt is slow on purpose (about 64 ms of a core at cost 10), so without a bound a flood of sign-ins
// would take every core. The pool runs at most `threads` bcrypts at once and lets at most `queue` more
// wait for a thread; a caller that finds the queue full is told at once (an error with Errc::busy) and
// is not held, so a flood costs a bounded amount of CPU and a bounded wait. Its threads run at a lowered
// priority, so the rest of the server's work is never queued behind them for a core.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace wv {

// Whether h has the shape of a bcrypt hash ("$2a$", "$2b$" or "$2y$", 60 characters). Only such hashes
// are ever verified: the library would accept DES, MD5 and SHA-crypt settings too.
bool isBcryptHash(std::string_view h);

// Whether bcrypt can take the password whole: it reads at most 72 bytes, and the C interface stops at
// a NUL, so either would make a different password hash the same. The error says which.
Status passwordUsable(std::string_view password);

class BcryptPool {
 public:
  struct Options {
    int threads = 0;        // 0: as many as the process may use cores, at most 4
    std::size_t queue = 0;  // callers that may wait for a thread; 0: four per thread
    int cost = 10;          // of new hashes (tests use 4: about a millisecond)
    // Runs on the pool's thread before each bcrypt (tests hold the pool with it).
    std::function<void()> onRun;
  };

  BcryptPool() : BcryptPool(Options{}) {}
  explicit BcryptPool(Options opt);
  // The bcrypts under way finish; callers still waiting in the queue are told the pool is busy.
  ~BcryptPool();
  BcryptPool(const BcryptPool&) = delete;
  BcryptPool& operator=(const BcryptPool&) = delete;

  // A new hash of the password at the pool's cost, with a fresh salt. Errors: the password is not
  // usable (above), the pool is busy, bcrypt failed.
  Result<std::string> hash(std::string_view password);

  // Whether the password hashes to `hash`, compared in constant time. A hash that is not a bcrypt hash,
  // or a password bcrypt cannot take whole, is compared against a fixed hash of the pool's cost and
  // never matches, so that every answer costs one bcrypt: a name that no user has costs what a wrong
  // password costs. The only error is a busy pool.
  Result<bool> matches(std::string_view hash, std::string_view password);

  int cost() const { return cost_; }
  int threads() const { return threads_; }
  std::size_t queue() const { return queue_; }
  // How many comparisons (matches) have run, for tests and figures.
  std::uint64_t comparisons() const { return comparisons_.load(std::memory_order_relaxed); }
  // How many callers are waiting for a thread right now.
  std::size_t waiting() const;

 private:
  struct Job {
    const std::function<void()>* work;
    bool done = false;
    bool refused = false;
  };

  // Runs work on a pool thread and waits for it; a busy error when the queue is full.
  Status run(const std::function<void()>& work);
  // Starts the threads on first use (so a process that never checks a password has none). Called
  // under mu_; false when no thread could be started at all.
  bool startLocked();
  void loop();
  const std::string& dummy();

  const int threads_;
  const std::size_t queue_;
  const int cost_;
  const std::function<void()> onRun_;

  mutable std::mutex mu_;
  std::condition_variable work_;  // a job was queued, or the pool stops
  std::condition_variable done_;  // a job ended
  std::deque<Job*> waiting_;
  std::vector<std::thread> workers_;
  std::size_t inside_ = 0;  // callers in run() that have queued a job
  bool stopping_ = false;

  std::once_flag dummyOnce_;
  std::string dummy_;
  std::atomic<std::uint64_t> comparisons_{0};
};

}  // namespace wv
