// Duplicate judging by an AI. Not built yet: nothing is asked.
#include "people/people.h"

namespace wv {

Result<std::optional<wv::pairQuestion>> People::pairQuestion(int64_t, int64_t) { return std::optional<wv::pairQuestion>{}; }
unitResult People::judgePair(const Ctx&, const AIProvider&, std::string_view, std::string_view, int64_t, int64_t) {
  return {trainTally{}, fail("duplicate judging is not built yet")};
}
void People::aiCheckLoop(const Ctx&) {}

}  // namespace wv
