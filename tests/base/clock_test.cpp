// The jump detector against a fake time source whose wall clock the test sets.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "fake_time.h"
#include "testkit.h"

namespace wv {
namespace {

TEST(JumpDetector, SeesStepsOfTheWallClockNotItsRunning) {
  struct Case {
    const char* name;
    int64_t run;   // both clocks move on
    int64_t step;  // then the wall clock alone
    bool jumped;
  };
  for (const Case& c : std::vector<Case>{
           {"hours of running, no step", 10 * kHour, 0, false},
           {"a time-sync step of seconds", 5 * kMin, 2'000, false},
           {"exactly the tolerance", 5 * kMin, kClockJumpMs, false},
           {"forward 100 days", 10'000, 100 * kDay, true},
           {"back one hour", 5 * kMin, -kHour, true},
           {"back just past the tolerance", 0, -kClockJumpMs - 1, true},
       }) {
    SCOPED_TRACE(c.name);
    FakeTime t;
    JumpDetector d(t);
    t.advance(c.run);
    t.jumpWall(c.step);
    const JumpDetector::Look l = d.look();
    EXPECT_EQ(l.jumped, c.jumped);
    EXPECT_EQ(l.movedMs, c.step);
    EXPECT_EQ(l.wallMs, t.wallMs());
  }
}

TEST(JumpDetector, ComparesWithItsLastLookOnly) {
  FakeTime t;
  JumpDetector d(t);
  t.jumpWall(100 * kDay);
  EXPECT_TRUE(d.look().jumped);
  t.advance(5 * kMin);
  EXPECT_FALSE(d.look().jumped);  // the new offset holds: steady again
  t.jumpWall(-100 * kDay);  // and back
  const JumpDetector::Look back = d.look();
  EXPECT_TRUE(back.jumped);
  EXPECT_EQ(back.movedMs, -100 * kDay);
  // Small steps that add up are each below the tolerance: a clock that drifts is not a clock that jumps.
  for (int i = 0; i < 10; ++i) {
    t.jumpWall(kMin);
    EXPECT_FALSE(d.look().jumped);
  }
}

TEST(SpanText, RoundsToItsLargestUnit) {
  for (auto [ms, text] : std::vector<std::pair<int64_t, std::string>>{{45'000, "45 seconds"},
                                                                     {-4 * kMin - 10'000, "4 minutes"},
                                                                     {kMin, "1 minute"},
                                                                     {kHour, "about 1 hour"},
                                                                     {-26 * kHour, "about 26 hours"},
                                                                     {100 * kDay + kHour, "about 100 days"}})
    EXPECT_EQ(spanText(ms), text) << ms;
}

}  // namespace
}  // namespace wv
