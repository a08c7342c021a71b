// Phone alert settings of the alert devices.
//
// Until they are built, this is their seam.
#pragma once

namespace wv {

class App;

// Registers the phone alert routes. Not available yet: registers none.
template <class Route>
void routesPhoneAlerts(App& app, Route&& route) {
  (void)app, (void)route;
}

}  // namespace wv
