// What event videos and event pictures keep while the server runs: one record per application, made
// with it. Nothing here is stored: the maps start empty at each start.
//
//   - keyed locks: one per event (pictures) and one per event and quality (videos). A lock exists while
//     someone holds or waits for it and is dropped after, so the table holds only the events being
//     worked on; waiting for one ends with the waiter's context.
//   - failure times: when making an event's picture from its footage last failed. An entry older than
//     the 10-minute block means nothing, so old ones are dropped whenever a new one is written.
//   - the picture queue (200 event ids), its worker (started on the first on-demand request, one per
//     application) and the waiters: one done signal per queued event, fired when the worker is done
//     with it.
//   - the time of the last prune of event videos.
//
// The clock, the waits and the load reading are injectable so tests run the minute-long loops at once.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/sync.h"

namespace wv {

// Locks named by a key, made when first asked for and dropped when nobody holds or waits for them.
template <class Key>
class KeyedLocks {
 public:
  class Held {
   public:
    Held() = default;
    Held(KeyedLocks* owner, Key key) : owner_(owner), key_(std::move(key)) {}
    Held(Held&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), key_(std::move(o.key_)) {}
    Held& operator=(Held&&) = delete;
    ~Held() {
      if (owner_) owner_->release(key_);
    }

   private:
    KeyedLocks* owner_ = nullptr;
    Key key_;
  };

  // Takes the key's lock, waiting while another holds it; the context's error when it ends first.
  Result<Held> lock(const Ctx& ctx, const Key& key) {
    std::unique_lock l(mu_);
    Entry& e = entries_[key];
    ++e.users;
    if (!ctx.waitUntil(cv_, l, [&] { return !e.held; })) {
      if (--e.users == 0) entries_.erase(key);
      return fail(*ctx.err());
    }
    e.held = true;
    return Held(this, key);
  }

  // The number of keys held or waited for.
  std::size_t size() const {
    std::lock_guard l(mu_);
    return entries_.size();
  }

 private:
  struct Entry {
    bool held = false;
    int users = 0;  // the holder and the waiters
  };
  void release(const Key& key) {
    {
      std::lock_guard l(mu_);
      auto it = entries_.find(key);
      if (it == entries_.end()) return;
      it->second.held = false;
      if (--it->second.users == 0) entries_.erase(it);
    }
    cv_.notify_all();
  }

  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::map<Key, Entry> entries_;
};

// A one-time signal: once fired, every wait on it returns at once.
class DoneSignal {
 public:
  void fire() {
    {
      std::lock_guard l(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  // True when it fired before the context ended or `until` passed.
  bool wait(const Ctx& ctx, TimePoint until) {
    std::unique_lock l(mu_);
    return ctx.waitUntil(cv_, l, until, [&] { return fired_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool fired_ = false;
};

struct EventMediaState {
  // Injectable: the clock (the application's; steady time for retries, failure blocks and the prune's
  // spacing), the waits of the background loops (false when the context ended first) and whether the
  // machine is too loaded for background encoding (serverBusy).
  const TimeSource* time = &systemTime();
  std::function<bool(const Ctx&, Duration)> sleep;
  std::function<bool()> busy;
  // How long an on-demand picture request waits for the worker.
  Duration onDemandWait = std::chrono::seconds(2);

  KeyedLocks<int64_t> pictureLocks;
  KeyedLocks<std::pair<int64_t, std::string>> videoLocks;

  // Failure times (steady ms), waiters and the worker's start, under mu.
  std::mutex mu;
  std::map<int64_t, int64_t> failedAt;
  std::map<int64_t, std::shared_ptr<DoneSignal>> waiters;
  bool workerStarted = false;
  BoundedQueue<int64_t> queue{200};

  std::mutex pruneMu;
  std::optional<int64_t> lastPrune;  // steady ms; none at start, so the first call prunes
};

std::shared_ptr<EventMediaState> newEventMediaState();

}  // namespace wv
