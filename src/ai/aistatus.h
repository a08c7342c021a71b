// The AI status: local models, what the AI is doing and its problems, pushed to administrators.
//
// Until it is built, this is its seam.
#pragma once

#include "base/ctx.h"

namespace wv {

class App;

// Keeps the AI status current while browsers are connected. Not available yet: waits for the
// context to end.
inline void aiStatusLoop(App& app, const Ctx& ctx) {
  (void)app;
  ctx.wait();
}

// Registers the AI status route. Not available yet: registers none.
template <class Route>
void routesAIStatus(App& app, Route&& route) {
  (void)app, (void)route;
}

}  // namespace wv
