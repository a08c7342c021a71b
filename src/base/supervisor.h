// Supervisor: keeps a job's child program running. It runs one pass of the job after another until
// the job's context ends or a pass says to stop; a pass usually starts the child, waits for it and
// says what follows: a wait (growing after quick failures, starting over after a long run), another
// pass at once, or the end. The child of the pass in progress can be asked for (pid) and stopped from
// any thread. Its output lines, unless the job reads them itself, can go to the log at most N a
// window, so a child that fails in a loop cannot flood it.
//
// Time is read through `now` and waits go through `sleep`, both replaceable, so tests see the exact
// waits without waiting them.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"
#include "base/process.h"

namespace wv {

// The waits between runs: `first` after a run, twice the last wait after each further one, at most
// `max`; a run that lasted longer than `longRun` starts them over at `first`. So first 1 s and max
// 32 s wait 1, 2, 4, 8, 16, 32, 32, ... seconds after quick failures.
class Backoff {
 public:
  explicit Backoff(Duration first = std::chrono::seconds(1), Duration max = std::chrono::seconds(1),
                   Duration longRun = Duration::max())
      : first_(first), max_(max), longRun_(longRun), next_(first) {}

  // The wait after a run that lasted `ran`; moves on to the one after it.
  Duration next(Duration ran) {
    Duration w = ran > longRun_ ? first_ : next_;
    next_ = std::min(w * 2, max_);
    return w;
  }

 private:
  Duration first_, max_, longRun_, next_;
};

// An operation that logs each line as "[name] line" (after `mask`, when given), at most `burst` lines
// per window: the first window starts when the operation is made, and a line that comes more than
// `window` after its window began starts a new one. Safe from any thread.
std::function<void(std::string_view)> limitedLog(std::string name, int burst, Duration window,
                                                 std::function<TimePoint()> now,
                                                 std::function<std::string(std::string_view)> mask = {});

class Supervisor {
 public:
  // What follows a pass.
  enum class Next {
    wait,   // the backoff's wait, then the next pass
    again,  // the next pass at once; the backoff stays where it was
    stop,   // the end
  };

  struct Options {
    Backoff backoff;
    std::function<TimePoint()> now = [] { return Clock::now(); };
    std::function<bool(const Ctx&, Duration)> sleep = sleepCtx;  // ends early with its context
    // Output lines of each run that its spec does not hand elsewhere go to the log as "[logName] line"
    // (after mask), at most logBurst per logWindow; the window starts afresh with each run. No name:
    // they are not logged.
    std::string logName;
    int logBurst = 20;
    Duration logWindow = std::chrono::minutes(1);
    std::function<std::string(std::string_view)> mask;
  };

  explicit Supervisor(Options o) : o_(std::move(o)) {}
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs passes until one gives stop or ctx ends (checked after every pass and every wait). Called
  // by one thread, which then owns the calls below that are marked "in a pass".
  void run(const Ctx& ctx, const std::function<Next(const Ctx&)>& pass);

  // In a pass: starts its child, which is the running one until the pass ends.
  Result<std::shared_ptr<Child>> start(ChildSpec spec);
  // In a pass: starts its child and waits for its end; when ctx ends the child is stopped (its stop
  // signal, SIGKILL after the grace). Fails when the child could not be started or ctx had ended.
  Result<ChildExit> runChild(const Ctx& ctx, ChildSpec spec);
  // In a pass: the wait that follows it should it give `wait` (for its log line). The first call
  // fixes it, counting the pass as ended then.
  Duration nextWait();

  // The running child's pid; 0 while none runs. Safe from any thread.
  pid_t pid() const;
  // Stops the running child (its stop signal, SIGKILL after the grace); its pass then decides what
  // follows. Safe from any thread; nothing happens while none runs.
  void stop();

 private:
  Options o_;
  TimePoint passStart_{};
  std::optional<Duration> wait_;  // fixed by nextWait in the pass in progress
  mutable std::mutex mu_;         // guards child_
  std::shared_ptr<Child> child_;
};

}  // namespace wv
