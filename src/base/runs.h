// RunSet: the background runs of a manager that keeps one run per key (a camera, or a camera and one
// of its streams), each made from a signature of the settings it depends on.
//
// sync brings the runs in line with the wanted keys: a run whose key is no longer wanted or whose
// signature changed is cancelled, and every wanted key without a run gets a new one, each with its own
// cancellation (a child of the task group's). A restarted run's successor starts at once: it does not
// wait for the cancelled run to end. stopAll cancels every run and waits for them within a bound.
//
// The set's lock guards only its table. It is never held while a run's task starts, while a run is
// cancelled or while anything is waited for; `make` and `kept` are called under it and must only build
// or adjust the run's state (no I/O, and no lock that a caller holds around its calls to the set).
// Runs are tasks of the owner's group: they never outlive the owner, whose group joins them last.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/tasks.h"

namespace wv {

// Closed once a run's task has ended.
class RunEnd {
 public:
  void close();
  bool closed() const;
  // True when it closed before `until`.
  bool waitUntil(TimePoint until) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable_any cv_;
  bool closed_ = false;
};

// The runs a stop has just cancelled, to be waited for.
class RunsStopping {
 public:
  // Waits until every run has ended or `within` has passed; gives the keys of the runs still going.
  std::vector<std::string> wait(Duration within) const;
  std::size_t size() const { return ends_.size(); }

 private:
  template <class>
  friend class RunSet;
  std::vector<std::pair<std::string, std::shared_ptr<RunEnd>>> ends_;
};

template <class State>
class RunSet {
 public:
  // A new run: its state, which the set keeps while the run is wanted (find, snapshot), and the work
  // of its task, which must end soon after the context handed to `make` ends.
  struct Start {
    std::shared_ptr<State> state;
    std::function<void()> work;
  };
  // Builds the run of a key with its context; nothing to leave the key without a run.
  using Make = std::function<std::optional<Start>(const std::string& key, const Ctx& ctx)>;
  // Called for a run that stays, with its state.
  using Kept = std::function<void(const std::string& key, State& state)>;
  // Wanted keys and their signatures.
  using Wanted = std::map<std::string, std::string, std::less<>>;

  explicit RunSet(TaskGroup& tasks) : tasks_(tasks) {}
  RunSet(const RunSet&) = delete;
  RunSet& operator=(const RunSet&) = delete;

  // Cancels the runs that are not wanted or whose signature changed, starts one for every wanted key
  // without one. After close() it does nothing. Safe from any task; concurrent calls leave the runs
  // of the call that took the table last.
  void sync(const Wanted& want, const Make& make, const Kept& kept = {}) {
    std::vector<std::shared_ptr<Run>> gone;
    std::vector<std::pair<std::shared_ptr<Run>, std::function<void()>>> fresh;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      for (auto it = runs_.begin(); it != runs_.end();) {
        auto w = want.find(it->first);
        if (w == want.end() || w->second != it->second->sig) {
          gone.push_back(std::move(it->second));
          it = runs_.erase(it);
        } else {
          if (kept) kept(it->first, *it->second->state);
          ++it;
        }
      }
      for (const auto& [key, sig] : want) {
        if (runs_.contains(key)) continue;
        Ctx ctx = withCancel(tasks_.ctx());
        std::optional<Start> start = make(key, ctx);
        if (!start) continue;
        auto run = std::make_shared<Run>(Run{key, sig, ctx, std::move(start->state), std::make_shared<RunEnd>()});
        runs_.emplace(key, run);
        fresh.emplace_back(std::move(run), std::move(start->work));
      }
    }
    for (const auto& r : gone) r->ctx.cancel();
    for (auto& [run, work] : fresh) {
      // A run cancelled meanwhile (a later sync, a stop) still starts: its work sees the ended
      // context and returns at once.
      const bool started = tasks_.spawn([work = std::move(work), end = run->end](const Ctx&) {
        struct Closer {
          RunEnd& end;
          ~Closer() { end.close(); }
        } closer{*end};
        work();
      });
      if (started) continue;
      run->ctx.cancel();
      run->end->close();
      std::lock_guard lock(mu_);
      if (auto it = runs_.find(run->key); it != runs_.end() && it->second == run) runs_.erase(it);
    }
  }

  // No run starts from now on; the runs there are go on until a stop.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

  // Cancels every run and forgets it, without waiting; later syncs start runs again (unless closed).
  RunsStopping cancelAll() {
    RunsStopping out;
    std::vector<std::shared_ptr<Run>> all;
    {
      std::lock_guard lock(mu_);
      for (auto& [key, run] : runs_) all.push_back(std::move(run));
      runs_.clear();
    }
    for (const auto& run : all) {
      run->ctx.cancel();
      out.ends_.emplace_back(run->key, run->end);
    }
    return out;
  }

  // Cancels every run and waits for them until `within` has passed; gives the keys of those that had
  // not ended by then (they go on in the owner's group, which joins them last).
  std::vector<std::string> stopAll(Duration within) { return cancelAll().wait(within); }

  // The state of the key's run, or none.
  std::shared_ptr<State> find(std::string_view key) const {
    std::lock_guard lock(mu_);
    auto it = runs_.find(key);
    return it == runs_.end() ? nullptr : it->second->state;
  }

  // Every run's key and state, by key.
  std::vector<std::pair<std::string, std::shared_ptr<State>>> snapshot() const {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, std::shared_ptr<State>>> out;
    out.reserve(runs_.size());
    for (const auto& [key, run] : runs_) out.emplace_back(key, run->state);
    return out;
  }

  std::size_t size() const {
    std::lock_guard lock(mu_);
    return runs_.size();
  }

 private:
  struct Run {
    std::string key;
    std::string sig;
    Ctx ctx;
    std::shared_ptr<State> state;
    std::shared_ptr<RunEnd> end;
  };

  TaskGroup& tasks_;
  mutable std::mutex mu_;  // guards runs_ and closed_; only make and kept run under it
  std::map<std::string, std::shared_ptr<Run>, std::less<>> runs_;
  bool closed_ = false;
};

}  // namespace wv
