// The learning exchange: sharing what the cameras learned, or fetching the starter model.
//
// Until it is built, this is its seam.
#pragma once

#include "base/ctx.h"

namespace wv {

class App;

// The daily sharing task. Not available yet: waits for the context to end.
inline void shareLoop(App& app, const Ctx& ctx) {
  (void)app;
  ctx.wait();
}

// Registers the routes of the learning exchange. Not available yet: registers none.
template <class Route>
void routesShare(App& app, Route&& route) {
  (void)app, (void)route;
}

}  // namespace wv
