// The in-memory state of sign-in that lives as long as the application object: the sessions' touch
// table and the two sign-in throttles. Nothing here survives a restart.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"

namespace wv {

// The failures of one user name (the name trimmed and lower-cased).
struct UserFail {
  int n = 0;         // failures counted
  int64_t last = 0;  // the last failure (throttle clock, ms)
  int64_t next = 0;  // the earliest moment the next attempt may be checked (throttle clock, ms)
};

struct AuthState {
  // The clocks and the wait, replaced by tests so that nothing waits for real.
  // Unix ms: session rows, expiry and the touch table.
  std::function<int64_t()> now = [] { return nowMs(); };
  // Milliseconds on a clock that never steps: the throttle.
  std::function<int64_t()> tick = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  };
  // The sign-in back-off; gives false when ctx ended first.
  std::function<bool(const Ctx&, Duration)> sleep = [](const Ctx& ctx, Duration d) {
    return sleepCtx(ctx, d);
  };

  // For each token hash, when this process last wrote a use of that session (Unix ms).
  std::mutex touchMu;
  std::unordered_map<std::string, int64_t> touched;

  // The throttle lock guards everything below.
  std::mutex throttleMu;
  std::unordered_map<std::string, std::vector<int64_t>> clientFails;  // key -> times of failures
  std::unordered_map<std::string, UserFail> userFail;
  std::optional<int64_t> lastPrune;  // none: the first check prunes
};

}  // namespace wv
