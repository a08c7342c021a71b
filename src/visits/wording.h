// Wording shared by visits, the people store and collections.
#pragma once

#include <cstdint>
#include <string>

namespace wv {

// A duration in words, to the nearest whole minute (a half minute rounds up): "less than a minute"
// (also for zero or less), "1 min", "%d min", "%d h", "%d h %d min".
std::string durationWords(int64_t ms);

}  // namespace wv
