#include "base/clock.h"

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

}  // namespace wv
