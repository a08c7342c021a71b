// The deep look: a second, closer look at past events.
//
// Until it is built, this is its seam.
#pragma once

#include "base/ctx.h"

namespace wv {

class App;

// The deep look over past events, pacing itself. Not available yet: waits for the context to end.
inline void deepLoop(App& app, const Ctx& ctx) {
  (void)app;
  ctx.wait();
}

}  // namespace wv
