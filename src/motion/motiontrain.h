// The motion training routes: the live motion view, ignore areas, learning figures and the teach queue.
//
// Until they are built, this is their seam.
#pragma once

#include <string>

#include "core/notbuilt.h"
#include "motion/aigrad.h"

namespace wv {

class App;

// Registers the motion training routes. Until the area is built they answer 501, all but the
// cameras' graduation report.
template <class Route>
void routesMotionTraining(App& app, Route&& route) {
  (void)app;
  const std::string na = "motion training is not available yet";
  route("GET /api/ai/graduation", "admin", [](auto& r) { hGraduation(r.app, r.req, r.res); });
  route("GET /api/cameras/{id}/motion/live", "admin", notBuilt(na));
  route("PUT /api/cameras/{id}/motion/ignore", "admin", notBuilt(na));
  route("GET /api/cameras/{id}/learning", "user", notBuilt(na));
  route("PUT /api/cameras/{id}/learning", "admin", notBuilt(na));
  route("GET /api/cameras/{id}/train", "user", notBuilt(na));
  route("POST /api/events/{id}/teach", "user", notBuilt(na));
  route("GET /api/learn/reasons", "user", notBuilt(na));
}

}  // namespace wv
