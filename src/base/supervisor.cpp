/*
 * Repeats a job's pass until it asks to stop or its context ends, sleeping in between as the
 * backoff says. A pass starts its child through start or runChild, and run drops that child when
 * the pass returns. mu_ covers child_ because pid and stop may come from other threads.
 */
#include "base/supervisor.h"

#include <algorithm>

#include "base/log.h"

namespace wv {

std::function<void(std::string_view)> limitedLog(std::string name, int burst, Duration window,
                                                 std::function<TimePoint()> now,
                                                 std::function<std::string(std::string_view)> mask) {
  struct Window {
    std::mutex mu;
    TimePoint start;
    int count = 0;
  };
  // Copies of the returned function share this window, so a child's two output streams, when both
  // are logged, draw on one allowance.
  auto w = std::make_shared<Window>();
  w->start = now();
  return [w, name = std::move(name), burst, window, now = std::move(now), mask = std::move(mask)](std::string_view line) {
    {
      std::lock_guard lock(w->mu);
      TimePoint t = now();
      if (t - w->start > window) {
        w->count = 0;
        w->start = t;
      }
      // Dropped lines count too; with a burst of 20, the 21st and later ones are dropped until a
      // new window starts.
      if (++w->count > burst) return;
    }
    if (mask) {
      logf("[{}] {}", name, mask(line));
    } else {
      logf("[{}] {}", name, line);
    }
  };
}

void Supervisor::run(const Ctx& ctx, const std::function<Next(const Ctx&)>& pass) {
  while (!ctx.done()) {
    passStart_ = o_.now();
    wait_.reset();
    Next next = pass(ctx);
    {
      std::lock_guard lock(mu_);
      child_.reset();
    }
    if (next == Next::stop || ctx.done()) return;
    if (next == Next::again) continue;
    o_.sleep(ctx, nextWait());
  }
}

Duration Supervisor::nextWait() {
  // The backoff moves on once a pass at most. Were it asked again, a pass could log 1 s and then
  // sleep 2 s.
  if (!wait_) wait_ = o_.backoff.next(o_.now() - passStart_);
  return *wait_;
}

Result<std::shared_ptr<Child>> Supervisor::start(ChildSpec spec) {
  if (!o_.logName.empty()) {
    auto log = limitedLog(o_.logName, o_.logBurst, o_.logWindow, o_.now, o_.mask);
    if (!spec.onLine) spec.onLine = log;
    if (!spec.stderrToStdout && !spec.onErrLine) spec.onErrLine = log;
  }
  auto child = Child::start(spec);
  if (!child) return fail(child.error());
  auto c = std::make_shared<Child>(std::move(*child));
  // Taken only after the child has started, so pid and stop are not held up by the start.
  std::lock_guard lock(mu_);
  child_ = c;
  return c;
}

Result<ChildExit> Supervisor::runChild(const Ctx& ctx, ChildSpec spec) {
  if (auto e = ctx.err()) return fail(*e);
  auto child = start(std::move(spec));
  if (!child) return fail(child.error());
  return (*child)->wait(ctx);
}

pid_t Supervisor::pid() const {
  std::lock_guard lock(mu_);
  return child_ && child_->running() ? child_->pid() : 0;
}

void Supervisor::stop() {
  std::lock_guard lock(mu_);
  if (child_) child_->stop();
}

}  // namespace wv
