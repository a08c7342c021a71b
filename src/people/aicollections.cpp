// The collection step. Not built yet: nothing is asked.
#include "people/people.h"

namespace wv {

unitResult People::collectionUnit(const Ctx&, const AIProvider&, std::string_view, std::string_view,
                                  const trainUnit&) {
  return {trainTally{}, fail("the collection step is not built yet")};
}

}  // namespace wv
