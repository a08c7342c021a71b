// Retention: deletes footage, pictures and old rows by the owner's limits.
//
// Until it is built, this is its seam: the loop only waits.
#pragma once

#include "base/ctx.h"

namespace wv {

class App;

// A pass 20 seconds after start, then every 5 minutes.
inline void retentionLoop(App& app, const Ctx& ctx) {
  (void)app;
  ctx.wait();
}

}  // namespace wv
