// The alerts view: unseen alerts for the full-screen alerts page.
//
// Until it is built, this is its seam.
#pragma once

#include <string>

#include "core/notbuilt.h"

namespace wv {

class App;

// Registers the alerts-view routes. Until the area is built they answer 501.
template <class Route>
void routesAlertsView(App& app, Route&& route) {
  (void)app;
  const std::string na = "alert lists are not available yet";
  route("GET /api/alerts/unseen", "user", notBuilt(na));
  route("POST /api/alerts/seen", "user", notBuilt(na));
}

}  // namespace wv
