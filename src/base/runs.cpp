/*
 * Lets threads sleep until a run is marked as ended, or until a deadline passes.
 */
#include "base/runs.h"

namespace wv {

void RunEnd::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

bool RunEnd::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool RunEnd::waitUntil(TimePoint until) const {
  std::unique_lock lock(mu_);
  if (until == TimePoint::max()) {
    cv_.wait(lock, [&] { return closed_; });
    return true;
  }
  return cv_.wait_until(lock, until, [&] { return closed_; });
}

std::vector<std::string> RunsStopping::wait(Duration within) const {
  // One deadline serves all the runs: with 5 seconds and three stuck runs the wait is about 5
  // seconds, not 15.
  const TimePoint until = after(within);
  std::vector<std::string> going;
  for (const auto& [key, end] : ends_)
    if (!end->waitUntil(until)) going.push_back(key);
  return going;
}

}  // namespace wv
