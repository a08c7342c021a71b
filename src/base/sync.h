// The three small types that stand in for channels: a pending wake-up, a bounded queue that drops
// when full, and a counting semaphore whose acquire ends with its context. All waits end with the
// caller's Ctx.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include "base/ctx.h"

namespace wv {

// One pending wake-up: any number of notify() calls before a wait wake it once.
class WakeSignal {
 public:
  void notify() {
    {
      std::lock_guard lock(mu_);
      pending_ = true;
    }
    cv_.notify_one();
  }

  // Waits for a wake-up and consumes it. False when the context ended first.
  bool wait(const Ctx& ctx) { return waitUntil(ctx, TimePoint::max()); }

  // Waits for a wake-up, the context's end or `until`. True only for a wake-up (consumed).
  bool waitUntil(const Ctx& ctx, TimePoint until) {
    std::unique_lock lock(mu_);
    if (!ctx.waitUntil(cv_, lock, until, [&] { return pending_; })) return false;
    pending_ = false;
    return true;
  }
  bool waitFor(const Ctx& ctx, Duration d) { return waitUntil(ctx, after(d)); }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool pending_ = false;
};

// A first-in first-out queue of at most `capacity` items. tryPush never blocks: it drops the item
// (and says so) when the queue is full or closed. pop waits; after close() the items still queued
// are handed out, then pop gives nothing.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  bool tryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> pop(const Ctx& ctx) { return popUntil(ctx, TimePoint::max()); }

  // Gives nothing when the context ends, `until` passes, or the queue is closed and empty.
  std::optional<T> popUntil(const Ctx& ctx, TimePoint until) {
    std::unique_lock lock(mu_);
    ctx.waitUntil(cv_, lock, until, [&] { return !items_.empty() || closed_; });
    return takeLocked();
  }

  std::optional<T> tryPop() {
    std::lock_guard lock(mu_);
    return takeLocked();
  }

  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<T> items_;
  bool closed_ = false;
};

// A counting semaphore whose acquire ends with its context (the encoder slots).
class Semaphore {
 public:
  explicit Semaphore(int permits) : free_(permits) {}

  // Takes one permit, waiting for one. Gives the context's error when it ends first.
  Status acquire(const Ctx& ctx) {
    std::unique_lock lock(mu_);
    if (!ctx.waitUntil(cv_, lock, [&] { return free_ > 0; })) return fail(*ctx.err());
    --free_;
    return {};
  }

  bool tryAcquire() {
    std::lock_guard lock(mu_);
    if (free_ <= 0) return false;
    --free_;
    return true;
  }

  void release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

  int available() const {
    std::lock_guard lock(mu_);
    return free_;
  }

  // A held permit, given back when it goes out of scope.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(Semaphore* s) : s_(s) {}
    Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
    Permit& operator=(Permit&& o) noexcept {
      if (this != &o) {
        reset();
        s_ = std::exchange(o.s_, nullptr);
      }
      return *this;
    }
    ~Permit() { reset(); }
    void reset() {
      if (s_) std::exchange(s_, nullptr)->release();
    }

   private:
    Semaphore* s_ = nullptr;
  };

  Result<Permit> take(const Ctx& ctx) {
    if (auto st = acquire(ctx); !st) return fail(st.error());
    return Permit(this);
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  int free_;
};

}  // namespace wv
