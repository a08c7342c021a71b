// Visit wording: a duration in words.
#include <cstdint>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "visits/wording.h"

namespace wv {
namespace {

TEST(Wording, DurationWordsRoundsToTheNearestMinute) {
  struct Case {
    int64_t ms;
    std::string want;
  } cases[] = {
      {0, "less than a minute"},
      {29'999, "less than a minute"},
      {30'000, "1 min"},  // a half minute rounds up
      {89'999, "1 min"},
      {90'000, "2 min"},
      {3'539'999, "59 min"},
      {3'540'000, "59 min"},
      {3'570'000, "1 h"},
      {3'900'000, "1 h 5 min"},
      {7'200'000, "2 h"},
      {7'229'999, "2 h"},
      {7'230'000, "2 h 1 min"},
      {90'000'000, "25 h"},  // hours do not become days
      {-1, "less than a minute"},
      {-90'000, "less than a minute"},
      {std::numeric_limits<int64_t>::min(), "less than a minute"},
      {std::numeric_limits<int64_t>::max(), "2562047788015 h 13 min"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationWords(c.ms), c.want) << c.ms;
}

}  // namespace
}  // namespace wv
