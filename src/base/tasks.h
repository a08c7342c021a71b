// TaskGroup: background tasks that never outlive their owner. Each task runs on its own thread with a
// child of the group's context; stop() cancels them all and waits for them within a bound. Finished
// tasks are reaped as new ones start, so a long-lived group does not grow.
#pragma once

#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/ctx.h"

namespace wv {

class TaskGroup {
 public:
  explicit TaskGroup(const Ctx& parent = Ctx());
  ~TaskGroup();  // stop() without a bound
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Starts fn(ctx) as a task. After stop() it is not started at all; gives whether it was.
  bool spawn(std::function<void(const Ctx&)> fn);

  // Cancels every task and waits for them until `within` has passed. Gives true when all ended.
  // Tasks that did not end in time are still waited for by the destructor.
  bool stop(Duration within = Duration::max());

  // The number of tasks still running.
  std::size_t running() const;

  const Ctx& ctx() const { return ctx_; }

 private:
  struct Task {
    std::thread thread;
    bool done = false;
  };
  void reapLocked();

  Ctx ctx_;
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  std::list<Task> tasks_;
  bool stopped_ = false;
};

}  // namespace wv
