// Learning the matching levels from labelled pairs.
#include "people/people.h"

namespace wv {

// Placeholder until retuning lands: the levels in force stay.
bool People::retune() { return false; }

}  // namespace wv
