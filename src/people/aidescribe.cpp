// The description step. Not built yet: nothing is asked.
#include "people/people.h"

namespace wv {

unitResult People::describeUnit(const Ctx&, const AIProvider&, std::string_view, std::string_view, int64_t) {
  return {trainTally{}, fail("the description step is not built yet")};
}

}  // namespace wv
