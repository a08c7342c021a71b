// Camera clocks: sets the cameras' clocks from the server's.
//
// Until it is built, this is its seam: the loop only waits.
#pragma once

#include "base/ctx.h"

namespace wv {

class App;

// A pass after 90 seconds, then every 24 hours.
inline void clockLoop(App& app, const Ctx& ctx) {
  (void)app;
  ctx.wait();
}

}  // namespace wv
