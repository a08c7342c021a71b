// A TimeSource that tests move by hand. Both clocks start at a fixed moment and advance together with
// advance(); jumpWall() moves the wall clock alone, as setting the machine's clock does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

#include "base/clock.h"

namespace wv {

class FakeTime final : public TimeSource {
 public:
  explicit FakeTime(int64_t wallMs = 1'780'000'000'000) : wall_(wallMs) {}

  int64_t wallMs() const override { return wall_.load(); }
  TimePoint steady() const override { return TimePoint(std::chrono::milliseconds(steady_.load())); }

  void advance(int64_t ms) {
    wall_ += ms;
    steady_ += ms;
  }
  void jumpWall(int64_t ms) { wall_ += ms; }

 private:
  std::atomic<int64_t> wall_;
  std::atomic<int64_t> steady_{1'000'000'000};  // far from zero, so subtracting spans stays valid
};

}  // namespace wv
