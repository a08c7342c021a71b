// Time as the system reads it.
//
// Two clocks, for two jobs. Wall time (Unix milliseconds) is what the database, the API and the footage
// tree store: it can step forwards or backwards when the machine's clock is set. Steady time never
// steps, so every age and gap (an event's quiet gap and longest length, throttles, back-offs, cache
// lifetimes) is measured on it. A stored stamp is wall time; a stored span is never negative.
//
// One TimeSource serves the process (systemTime()); a manager that reads time takes a TimeSource& in
// its constructor, and tests hand it a fake whose two clocks they move independently, which is how a
// clock jump is made.
#pragma once

#include <chrono>
#include <cstdint>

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
};

// The machine's clocks.
TimeSource& systemTime();

}  // namespace wv
