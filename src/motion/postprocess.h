// Post-processing of a closed event: its missing animation, the judgement of motion and object events
// and the AI event check.
//
// Until it is built, this is its seam.
#pragma once

#include <cstdint>

#include "base/ctx.h"

namespace wv {

class App;

// Post-processes the closed event. Not available yet: does nothing.
inline void postProcess(App& app, const Ctx& ctx, int64_t id) { (void)app, (void)ctx, (void)id; }

}  // namespace wv
