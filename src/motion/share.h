// The learning exchange: sharing what the cameras learned, or fetching the starter model.
//
// Until it is built, this is its seam.
#pragma once

#include <string>

#include "base/ctx.h"
#include "core/notbuilt.h"

namespace wv {

class App;

// The daily sharing task. Not available yet: waits for the context to end.
inline void shareLoop(App& app, const Ctx& ctx) {
  (void)app;
  ctx.wait();
}

// Registers the routes of the learning exchange. Until the area is built they answer 501.
template <class Route>
void routesShare(App& app, Route&& route) {
  (void)app;
  const std::string na = "the learning exchange is not available yet";
  route("GET /api/ai/share/sent", "admin", notBuilt(na));
  route("POST /api/ai/share/forget", "admin", notBuilt(na));
  route("GET /api/ai/share", "admin", notBuilt(na));
  route("POST /api/ai/share/now", "admin", notBuilt(na));
}

}  // namespace wv
