// FanOut: the one small pool for what the server sends to many peers at once: an alert to each of its
// channels, a web push to each subscription, the webhooks and other outside calls of rule steps.
//
// Each send runs on one of a few threads, in parallel with the others, under a context that ends at its
// deadline (or when the pool stops), so one message to N peers takes about its slowest peer's deadline,
// never the sum. The context is the send's to honour: a send that never looks at it is not cut short.
//
// Every send names a group (whose peers it goes to: one user's push subscriptions, one alert channel,
// one rule) and a key (the peer itself). Two sends to one key never run at once, so a peer that never
// answers holds one thread for one deadline at a time; a group runs at most perGroup sends at once and
// the groups with work take turns, so one owner's slow peers delay only that owner's sends. All that
// waits is bounded: a send that finds its key's, its group's or the pool's queue full is refused at once
// (submit gives false) instead of held.
//
// Threads are started as work comes (up to `threads`) and end after a minute without work; the end of
// the parent context or stop() cancels the sends under way and drops the rest.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/ctx.h"
#include "base/error.h"
#include "base/tasks.h"

namespace wv {

class FanOut {
 public:
  struct Options {
    int threads = 16;                 // sends under way at once, all groups together
    int perGroup = 8;                 // sends of one group under way at once
    std::size_t queue = 4096;         // sends waiting, all groups together
    std::size_t perGroupQueue = 512;  // sends of one group waiting
    std::size_t perKeyQueue = 64;     // sends to one peer waiting
    Duration deadline = std::chrono::seconds(10);  // each send's context ends this long after it starts
    Duration idle = std::chrono::seconds(60);      // a thread with nothing to do ends after this
  };

  // Sends submitted together that someone waits for. It must outlive its sends: its destructor waits
  // for them.
  class Batch {
   public:
    Batch() = default;
    ~Batch() { wait(); }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    // Until every send submitted with this batch has ended: run to its end, or dropped by a stop.
    void wait();

   private:
    friend class FanOut;
    void add();
    void done();
    std::mutex mu_;
    std::condition_variable cv_;
    std::size_t pending_ = 0;
  };

  using Send = std::function<void(const Ctx&)>;

  explicit FanOut(const Ctx& parent = Ctx()) : FanOut(parent, Options{}) {}
  FanOut(const Ctx& parent, Options opt);
  // stop(), then waits for the pool's threads to end.
  ~FanOut();
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // Queues a send. False when it was refused (a queue is full, or the pool has stopped): it never runs.
  // A send must not wait for another send of the same pool: it could wait for its own thread.
  bool submit(std::string_view group, std::string_view key, Send send, Batch* batch = nullptr);

  // Runs one send through the pool and waits for its result: for a caller that needs the answer (a
  // rule step), still bound by the pool's deadline and its fairness. A refusal is a busy error.
  Status call(std::string_view group, std::string_view key, std::function<Status(const Ctx&)> send);

  // Cancels the sends under way and drops those waiting; later submits are refused.
  void stop();
  // After a stop (or the parent's end): waits until the pool's threads have ended, at most `within`.
  // Gives true when they all did.
  bool join(Duration within);

  const Options& options() const { return opt_; }
  // Sends waiting and under way, for tests and figures.
  std::size_t waiting() const;
  std::size_t running() const;

 private:
  struct Item {
    std::string key;
    Send send;
    Batch* batch = nullptr;
  };
  struct Group {
    std::deque<Item> waiting;
    int running = 0;
    bool inTurn = false;  // listed in turn_
  };
  struct Picked {
    std::string group;
    Item item;
  };

  // Under mu_: the next send that may start, taken out of its group's queue, or none.
  bool pickLocked(Picked& out);
  void worker(const Ctx& ctx);
  // Under mu_: one send ended (or was dropped after being counted in its group).
  void finishLocked(const std::string& group, const std::string& key);

  const Options opt_;
  TaskGroup tasks_;  // the pool's threads; its context ends with the parent's or at stop()
  const Ctx life_;   // that context: every send's is its child

  mutable std::mutex mu_;
  std::condition_variable_any cv_;  // work may have become ready, or the pool stops
  std::condition_variable_any gone_;  // a thread ended
  std::unordered_map<std::string, Group> groups_;
  std::deque<std::string> turn_;  // groups with sends waiting, in the order they take turns
  std::unordered_set<std::string> busyKeys_;
  std::unordered_map<std::string, std::size_t> keyWaiting_;
  std::size_t waiting_ = 0;
  std::size_t running_ = 0;
  uint64_t epoch_ = 0;  // moves whenever a send may have become ready to start
  int threads_ = 0;
  bool stopped_ = false;
};

}  // namespace wv
