// A TimeSource that tests move by hand. Both clocks start at a fixed moment and advance together with
// advance() and advanceTo(); jumpWall() moves the wall clock alone, as setting the machine's clock does.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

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
  // Both clocks on until the wall clock reads wallMs: time passing, told as the time it is then.
  void advanceTo(int64_t wallMs) { advance(wallMs - wall_.load()); }
  void jumpWall(int64_t ms) { wall_ += ms; }

 private:
  std::atomic<int64_t> wall_;
  std::atomic<int64_t> steady_{1'000'000'000};  // far from zero, so subtracting spans stays valid
};

// A TimeSource whose every read, of either clock, is the next value (ms) of a script: for code that reads
// the clock as it goes, where what matters is the order of the reads.
class ScriptedTime final : public TimeSource {
 public:
  explicit ScriptedTime(std::function<int64_t()> next) : next_(std::move(next)) {}

  int64_t wallMs() const override { return next_(); }
  TimePoint steady() const override { return TimePoint(std::chrono::milliseconds(next_())); }

 private:
  std::function<int64_t()> next_;
};

}  // namespace wv
