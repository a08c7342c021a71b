// Visit wording: the place, the car's name, the plain titles of a stay and a duration in words.
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/camera.h"
#include "visits/visit.h"
#include "visits/wording.h"

namespace wv {
namespace {

// Values come in pairs on either side of a rounding edge. Rounding has to come before the split
// into hours and minutes: 3'570'000 ms is 59.5 minutes, which becomes 60 and reads "1 h", not "60
// min". The largest int64_t leaves 55'807 ms over a whole minute and still rounds up, so adding
// half a minute to the input first would overflow.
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

TEST(Wording, PlaceOfACamera) {
  struct Case {
    std::optional<std::string> place;  // none: the camera has no visit settings
    std::string want;
  } cases[] = {
      {std::nullopt, "on the street"},
      {"", "on the street"},
      {"   ", "on the street"},
      {" \t\u00a0", "on the street"},
      {"  in the drive ", "in the drive"},
      {"by the gate", "by the gate"},
  };
  for (const auto& c : cases) {
    Camera cam;
    if (c.place) cam.Visits = VisitsCfg{.On = true, .Place = *c.place};
    EXPECT_EQ(visitPlace(cam), c.want) << c.place.value_or("(none)");
  }
}

// The type is lower-cased after a color ("TRUCK" gives "Blue truck"), and the capital goes to
// whichever word comes first.
TEST(Wording, CarName) {
  struct Case {
    std::string color, sub, want;
  } cases[] = {
      {"", "", "Car"},
      {"white", "Car", "White car"},
      {"silver", "car", "Silver car"},
      {"blue", "TRUCK", "Blue truck"},
      {"", "van", "Van"},
      {"\u00e9carlate", "car", "\u00c9carlate car"},  // a whole character upper-cased, not its first byte
  };
  for (const auto& c : cases) {
    Visit v;
    v.Color = c.color;
    v.Sub = c.sub;
    EXPECT_EQ(visitCarName(v), c.want) << c.color << "/" << c.sub;
  }
}

TEST(Wording, ArrivalAndDepartureTitles) {
  struct Case {
    int people;
    std::string arrival, departure;
  } cases[] = {
      {0, "Silver car parked on the street", "Silver car left after 1 h 5 min"},
      {1, "Silver car parked on the street \u2014 someone got out",
       "Silver car left after 1 h 5 min \u2014 someone got back in"},
      {3, "Silver car parked on the street \u2014 3 people got out",
       "Silver car left after 1 h 5 min \u2014 3 people got back in"},
  };
  for (const auto& c : cases) {
    Visit v;
    v.Place = "on the street";
    v.Color = "silver";
    v.Sub = "car";
    v.StoppedAt = 1'800'000'000'000;
    // The gap is 65 minutes, hence "1 h 5 min" in each departure title.
    v.DepartedAt = v.StoppedAt + 3'900'000;
    // One number serves both titles of a row; zero drops the dash and what follows, and one reads
    // "someone".
    v.GotOut = v.GotIn = c.people;
    EXPECT_EQ(visitArrivalTitle(v), c.arrival);
    EXPECT_EQ(visitDepartTitle(v), c.departure);
  }
  // A stay that departed within a few seconds of stopping.
  Visit quick;
  quick.Place = "in the drive";
  quick.StoppedAt = 1'800'000'000'000;
  // One millisecond short of the half minute that would read "1 min". Color and type stay unset,
  // so the name is plain "Car".
  quick.DepartedAt = quick.StoppedAt + 29'999;
  EXPECT_EQ(visitDepartTitle(quick), "Car left after less than a minute");
}

}  // namespace
}  // namespace wv
