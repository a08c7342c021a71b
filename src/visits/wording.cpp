#include "visits/wording.h"

#include <fmt/format.h>

#include <string_view>

#include "base/text.h"
#include "base/utf8.h"
#include "core/camera.h"
#include "visits/visit.h"

namespace wv {

namespace {

constexpr std::string_view kTitleDash = " \u2014 ";

// " — someone <did>" for one, " — %d people <did>" for more, nothing for none.
std::string whoDid(int count, std::string_view did) {
  if (count == 1) return fmt::format("{}someone {}", kTitleDash, did);
  if (count > 1) return fmt::format("{}{} people {}", kTitleDash, count, did);
  return {};
}

}  // namespace

std::string visitPlace(const Camera& cam) {
  const std::string_view place = cam.Visits ? trimUnicodeSpace(cam.Visits->Place) : std::string_view();
  return place.empty() ? "on the street" : std::string(place);
}

std::string visitCarName(const Visit& v) {
  std::string name = v.Sub.empty() ? std::string("car") : lowerASCII(v.Sub);
  if (!v.Color.empty()) name = v.Color + " " + name;
  return capitalised(name);
}

std::string visitArrivalTitle(const Visit& v) {
  return visitCarName(v) + " parked " + v.Place + whoDid(v.GotOut, "got out");
}

std::string visitDepartTitle(const Visit& v) {
  return visitCarName(v) + " left after " + durationWords(v.DepartedAt - v.StoppedAt) + whoDid(v.GotIn, "got back in");
}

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
