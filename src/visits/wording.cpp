#include "visits/wording.h"

#include <fmt/format.h>

namespace wv {

std::string durationWords(int64_t ms) {
  // Below half a minute nothing rounds up to a minute (negative durations included); above it the
  // nearest minute is the whole minutes plus one when the rest is half a minute or more, which cannot
  // overflow as ms + 30000 could.
  if (ms < 30'000) return "less than a minute";
  const int64_t minutes = ms / 60'000 + (ms % 60'000 >= 30'000 ? 1 : 0);
  if (minutes == 1) return "1 min";
  if (minutes < 60) return fmt::format("{} min", minutes);
  const int64_t hours = minutes / 60, rest = minutes % 60;
  return rest != 0 ? fmt::format("{} h {} min", hours, rest) : fmt::format("{} h", hours);
}

}  // namespace wv
