// The alerts view: unseen alerts for the full-screen alerts page.
//
// Until it is built, this is its seam.
#pragma once

namespace wv {

class App;

// Registers the alerts-view routes. Not available yet: registers none.
template <class Route>
void routesAlertsView(App& app, Route&& route) {
  (void)app, (void)route;
}

}  // namespace wv
