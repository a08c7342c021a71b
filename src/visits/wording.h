// Wording shared by visits, the people store and collections: the place, the car's name and the plain
// titles of a stay, and durations in words.
#pragma once

#include <cstdint>
#include <string>

namespace wv {

struct Camera;
struct Visit;

// The place phrase of a camera's stays: its visit setting `place` without surrounding white space, or
// "on the street" when that is empty or the camera has no visit settings.
std::string visitPlace(const Camera& cam);

// The car of a stay in words: its colour (when known) and its sub-kind ("car" when empty) in lower case,
// the first character upper-cased: "Silver car", "Blue truck", "Car".
std::string visitCarName(const Visit& v);

// "<car> parked <place>", then " — someone got out" for one person or " — %d people got out" for more.
std::string visitArrivalTitle(const Visit& v);

// "<car> left after <duration from stop to departure>", then " — someone got back in" or " — %d people
// got back in".
std::string visitDepartTitle(const Visit& v);

// A duration in words, to the nearest whole minute (a half minute rounds up): "less than a minute"
// (also for zero or less), "1 min", "%d min", "%d h", "%d h %d min".
std::string durationWords(int64_t ms);

}  // namespace wv
