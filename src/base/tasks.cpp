/*
 * Runs each function on its own thread, with one mutex guarding the task list, the done flags and
 * the stopped flag. spawn adds a list entry, the thread marks it done when its function ends, and
 * a later spawn or stop joins and erases it.
 */
#include "base/tasks.h"

#include <system_error>

#include "base/log.h"

namespace wv {

TaskGroup::TaskGroup(const Ctx& parent) : ctx_(withCancel(parent)) {}

TaskGroup::~TaskGroup() { stop(); }

bool TaskGroup::spawn(std::function<void(const Ctx&)> fn) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  reapLocked();
  // The thread keeps a reference to this entry, which holds because list nodes stay put while
  // others come and go.
  auto& task = tasks_.emplace_back();
  try {
    task.thread = std::thread([this, &task, fn = std::move(fn)] {
      try {
        fn(ctx_);
      } catch (const std::exception& e) {
        logf("task failed: {}", e.what());
      }
      std::lock_guard lock(mu_);
      task.done = true;
      cv_.notify_all();
    });
  } catch (const std::system_error& e) {
    // Without a thread nothing would ever set done, and an unbounded stop would wait forever.
    tasks_.pop_back();
    logf("task not started: {}", e.what());
    return false;
  }
  return true;
}

void TaskGroup::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if (it->done) {
      // done is set under mu_, held here, so the thread has already left its locked part and the
      // join is short.
      it->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TaskGroup::stop(Duration within) {
  TimePoint until = after(within);
  ctx_.cancel();
  std::unique_lock lock(mu_);
  stopped_ = true;
  auto allDone = [&] {
    for (const auto& t : tasks_)
      if (!t.done) return false;
    return true;
  };
  bool ok = until == TimePoint::max() ? (cv_.wait(lock, allDone), true) : cv_.wait_until(lock, until, allDone);
  reapLocked();
  return ok;
}

std::size_t TaskGroup::running() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& t : tasks_) n += !t.done;
  return n;
}

}  // namespace wv
