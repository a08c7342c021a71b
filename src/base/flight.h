// Shared runs of slow work: callers that ask for the same thing while it is under way wait for that one
// run instead of starting their own, and each waits no longer than its own context. No lock is held
// while the work runs.
//
// Flights<T>: keyed runs of work that each caller may give up on. The work runs on a task of the given
// group with the group's context, so one caller leaving never cuts it short for the others; it ends at
// its own deadline or when the group stops.
//
// OnceFlight<T>: one result kept for good once the work succeeds. The first caller runs the work on its
// own thread; callers that come meanwhile wait for it. A failure is given to the callers that waited
// for it and the next caller runs the work again.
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

#include "base/ctx.h"
#include "base/error.h"
#include "base/tasks.h"

namespace wv {

template <class T>
class Flights {
 public:
  explicit Flights(TaskGroup& tasks) : tasks_(tasks) {}
  Flights(const Flights&) = delete;
  Flights& operator=(const Flights&) = delete;

  // The result of work(ctx) for this key: of a run under way when there is one, else of a new run.
  // Gives ctx's error when ctx ends first, and "shutting down" when the group takes no more tasks.
  Result<T> join(const Ctx& ctx, const std::string& key, std::function<Result<T>(const Ctx&)> work) {
    std::shared_ptr<Flight> f;
    bool lead = false;
    {
      std::lock_guard lock(mu_);
      auto& slot = flights_[key];
      if (!slot) {
        slot = std::make_shared<Flight>();
        lead = true;
      }
      f = slot;
    }
    if (lead && !tasks_.spawn([this, key, f, work = std::move(work)](const Ctx& c) { land(key, f, work(c)); }))
      land(key, f, fail("shutting down"));
    std::unique_lock lock(mu_);
    ++f->callers;
    const bool landed = ctx.waitUntil(cv_, lock, [&] { return f->result.has_value(); });
    --f->callers;
    if (!landed) return fail(*ctx.err());
    return *f->result;
  }

  // How many runs are under way.
  std::size_t running() const {
    std::lock_guard lock(mu_);
    return flights_.size();
  }
  // How many callers wait for the run of this key under way.
  int callers(const std::string& key) const {
    std::lock_guard lock(mu_);
    auto it = flights_.find(key);
    return it == flights_.end() ? 0 : it->second->callers;
  }

 private:
  struct Flight {
    std::optional<Result<T>> result;
    int callers = 0;
  };

  void land(const std::string& key, const std::shared_ptr<Flight>& f, Result<T> r) {
    {
      std::lock_guard lock(mu_);
      f->result = std::move(r);
      if (auto it = flights_.find(key); it != flights_.end() && it->second == f) flights_.erase(it);
    }
    cv_.notify_all();
  }

  TaskGroup& tasks_;
  mutable std::mutex mu_;  // guards the table and the results; never held while work runs
  std::condition_variable_any cv_;
  std::map<std::string, std::shared_ptr<Flight>> flights_;
};

template <class T>
class OnceFlight {
 public:
  // The kept result, or the result of a run: one under way (waited for until ctx ends) or one this call
  // makes on its own thread.
  Result<T> get(const Ctx& ctx, const std::function<Result<T>()>& work) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (kept_) return *kept_;
      if (!running_) break;
      const uint64_t run = runs_;
      if (!ctx.waitUntil(cv_, lock, [&] { return runs_ != run; })) return fail(*ctx.err());
      if (!kept_ && last_) return *last_;  // the run this call waited for failed: so does the call
    }
    running_ = true;
    lock.unlock();
    Result<T> r = work();
    lock.lock();
    running_ = false;
    ++runs_;
    if (r) kept_ = *r;
    last_ = r;
    lock.unlock();
    cv_.notify_all();
    return r;
  }

 private:
  std::mutex mu_;  // never held while work runs
  std::condition_variable_any cv_;
  bool running_ = false;
  uint64_t runs_ = 0;  // finished runs
  std::optional<T> kept_;
  std::optional<Result<T>> last_;
};

}  // namespace wv
