#include "visits/wording.h"

#include <fmt/core.h>

namespace wv {

std::string durationWords(int64_t ms) {
  const int64_t minutes = (ms + 30000) / 60000;
  if (minutes <= 0) return "less than a minute";
  if (minutes == 1) return "1 min";
  if (minutes < 60) return fmt::format("{} min", minutes);
  const int64_t h = minutes / 60, rest = minutes % 60;
  return rest ? fmt::format("{} h {} min", h, rest) : fmt::format("{} h", h);
}

}  // namespace wv
