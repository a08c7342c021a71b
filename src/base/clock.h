// Time as the system reads it.
//
// Two clocks, for two jobs. Wall time (Unix milliseconds) is what the database, the API and the footage
// tree store: it can step forwards or backwards when the machine's clock is set. Steady time never
// steps, so every age and gap (an event's quiet gap and longest length, throttles, back-offs, cache
// lifetimes) is measured on it. A stored stamp is wall time; a stored span is never negative.
//
// One TimeSource serves the process (systemTime()); a manager that reads time takes a TimeSource& in
// its constructor, and tests hand it a fake whose two clocks they move independently, which is how a
// clock jump is made. JumpDetector tells when the wall clock was set: work that deletes or judges by
// wall-clock age (retention) holds back across such a step.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>

#include "base/ctx.h"

namespace wv {

// The wall clock, for the places that only ever need it.
inline int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual int64_t wallMs() const = 0;  // Unix ms; may jump
  virtual TimePoint steady() const = 0;  // never jumps

  // Steady time in ms, for ages kept as numbers: only differences between two readings mean anything.
  int64_t steadyMs() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(steady().time_since_epoch()).count();
  }
};

// The machine's clocks.
TimeSource& systemTime();

// How far the wall clock may move against the steady one before the move counts as a jump. Time sync
// slews the clock, or steps it by seconds; a clock set by hand, a board without a real-time clock
// getting its first time, or a restored virtual machine moves it by minutes to years.
inline constexpr int64_t kClockJumpMs = 3 * 60'000;

// An hour and a day in milliseconds, the unit of stored times.
inline constexpr int64_t kHourMs = 3'600'000;
inline constexpr int64_t kDayMs = 24 * kHourMs;

// The wall clock minus the steady one, in ms: it stays put while the wall clock runs true and moves by
// exactly the size of every step.
int64_t wallOffsetMs(const TimeSource& time);

// Tells whether the wall clock was set between two looks: it keeps the wall-minus-steady offset of its
// last look, and a look that finds it moved by more than kClockJumpMs sees a jump. Safe to share.
class JumpDetector {
 public:
  // The first look is taken here.
  explicit JumpDetector(const TimeSource& time);

  struct Look {
    int64_t wallMs = 0;   // the wall clock at this look
    int64_t movedMs = 0;  // how far the wall clock moved against the steady one since the last look
    bool jumped = false;  // it moved by more than kClockJumpMs either way
  };
  // Looks at the clocks; the next look compares with this one.
  Look look();

 private:
  const TimeSource& time_;
  std::atomic<int64_t> offset_;
};

// A span for people, rounded to its largest unit: "4 minutes", "about 3 hours", "about 100 days".
std::string spanText(int64_t ms);

}  // namespace wv
