// The AI status: local models, what the AI is doing and its problems, pushed to administrators.
//
// Until it is built, this is its seam.
#pragma once

#include <string>

#include "base/ctx.h"
#include "net/notbuilt.h"

namespace wv {

// Keeps the AI status current while browsers are connected. Not available yet: returns at once,
// holding no thread.
inline void aiStatusLoop(const Ctx& ctx) { (void)ctx; }

// Registers the AI status route. Until the area is built they answer 501.
template <class Route>
void routesAIStatus(Route&& route) {
  const std::string na = "the AI status is not available yet";
  route("GET /api/ai/status", "admin", notBuilt(na));
}

}  // namespace wv
