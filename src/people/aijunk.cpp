// The junk step. Not built yet: nothing is asked or purged.
#include "people/people.h"

namespace wv {

unitResult People::junkUnit(const Ctx&, const AIProvider&, std::string_view, std::string_view, const trainUnit&) {
  return {trainTally{}, fail("the junk step is not built yet")};
}
void People::purgeJunk(const Ctx&) {}

}  // namespace wv
