// The in-memory state of sign-in that lives as long as the application object: the sessions' touch
// table, the two sign-in throttles, the bcrypt pool, whether users exist and the sign-ins under way
// with the account service. Nothing here survives a restart.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "core/passwords.h"

namespace wv {

// The failures of one user name (the name trimmed and lower-cased).
struct UserFail {
  int n = 0;         // failures counted
  int64_t last = 0;  // the last failure (throttle clock, ms)
  int64_t next = 0;  // the earliest moment the next attempt may be checked (throttle clock, ms)
};

// A sign-in under way with the account service (core/account.cpp), keyed by its link id.
struct pendingLink {
  std::string Secret;   // the account service's secret for this sign-in; never sent to the browser
  std::string Purpose;  // "link", "login" or "setup"
  int64_t Created = 0;  // the start (throttle clock, ms)
  std::string UserID;   // the user who links; empty for sign-in and setup
};

struct AuthState {
  // The clocks and the wait, replaced by tests so that nothing waits for real.
  // Unix ms: session rows, expiry and the touch table.
  std::function<int64_t()> now = [] { return nowMs(); };
  // Milliseconds on a clock that never steps: the throttle.
  std::function<int64_t()> tick = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch()).count();
  };
  // The short wait after a wrong password; gives false when ctx ended first.
  std::function<bool(const Ctx&, Duration)> sleep = [](const Ctx& ctx, Duration d) {
    return sleepCtx(ctx, d);
  };

  // For each token hash, when this process last wrote a use of that session (Unix ms).
  std::mutex touchMu;
  std::unordered_map<std::string, int64_t> touched;

  // Every password check and hash. Tests put one of a lower cost in its place before the first use.
  std::unique_ptr<BcryptPool> bcrypt = std::make_unique<BcryptPool>();

  // The stored documents' change counter at which users were last found to exist (usersExist);
  // kUsersUnknown while that is not known.
  static constexpr uint64_t kUsersUnknown = ~uint64_t{0};
  std::atomic<uint64_t> usersSeenAt{kUsersUnknown};

  // The throttle lock guards everything below.
  std::mutex throttleMu;
  std::unordered_map<std::string, std::vector<int64_t>> clientFails;  // key -> times of failures
  std::unordered_map<std::string, UserFail> userFail;
  // Attempts whose password is being compared, by client key and by name key. They count against
  // the limits as if they had failed already, so attempts made at the same moment cannot pass more
  // checks than the limits allow; each ends as a failure or is given back. Never holds a zero.
  std::unordered_map<std::string, int> clientPending;
  std::unordered_map<std::string, int> userPending;
  std::optional<int64_t> lastPrune;  // none: the first check prunes

  // The link lock guards the pending sign-ins; it is never held during a call to the account service.
  std::mutex linkMu;
  std::unordered_map<std::string, pendingLink> links;
};

}  // namespace wv
