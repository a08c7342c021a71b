/*
 * Reads the machine's wall and steady clocks, detects a set wall clock by comparing the offset
 * between the two from one look to the next, and words spans for people.
 */
#include "base/clock.h"

#include <cstdlib>

#include <fmt/format.h>

namespace wv {

namespace {

class MachineTime final : public TimeSource {
 public:
  int64_t wallMs() const override { return nowMs(); }
  TimePoint steady() const override { return Clock::now(); }
};

}  // namespace

TimeSource& systemTime() {
  static MachineTime machine;
  return machine;
}

int64_t wallOffsetMs(const TimeSource& time) {
  // Read the steady clock on both sides of the wall clock, so that a pause between the reads cannot pass
  // for a step.
  const int64_t before = time.steadyMs();
  const int64_t wall = time.wallMs();
  const int64_t after = time.steadyMs();
  // Takes the wall reading as made midway: steady reads of 1000 and 1010 subtract 1005, so a pause
  // skews the offset by at most half its length.
  return wall - (before + (after - before) / 2);
}

JumpDetector::JumpDetector(const TimeSource& time) : time_(time), offset_(wallOffsetMs(time)) {}

JumpDetector::Look JumpDetector::look() {
  const int64_t offset = wallOffsetMs(time_);
  Look l;
  l.wallMs = time_.wallMs();
  // The swap makes this offset the next look's baseline, so a lasting step isn't reported again.
  l.movedMs = offset - offset_.exchange(offset);
  l.jumped = std::llabs(l.movedMs) > kClockJumpMs;
  return l;
}

std::string spanText(int64_t ms) {
  const int64_t a = std::llabs(ms);
  constexpr int64_t kMinute = 60'000, kHour = 60 * kMinute, kDay = 24 * kHour;
  auto unit = [](int64_t n, const char* one, const char* many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
  };
  if (a < kMinute) return unit(a / 1000, "second", "seconds");
  if (a < kHour) return unit(a / kMinute, "minute", "minutes");
  // Adding half a unit rounds to the nearest: 90 minutes gives "about 2 hours".
  if (a < 2 * kDay) return "about " + unit((a + kHour / 2) / kHour, "hour", "hours");
  return "about " + unit((a + kDay / 2) / kDay, "day", "days");
}

}  // namespace wv
