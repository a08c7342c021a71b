// The deep look: a second, closer look at past events.
//
// Until it is built, this is its seam.
#pragma once

#include "base/ctx.h"

namespace wv {

// The deep look over past events, pacing itself. Not available yet: returns at once, holding no
// thread.
inline void deepLoop(const Ctx& ctx) { (void)ctx; }

}  // namespace wv
