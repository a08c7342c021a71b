// Phone alert settings of the alert devices.
//
// Until they are built, this is their seam.
#pragma once

#include <string>

#include "core/notbuilt.h"

namespace wv {

class App;

// Registers the phone alert routes. Until the area is built they answer 501.
template <class Route>
void routesPhoneAlerts(App& app, Route&& route) {
  (void)app;
  const std::string na = "phone alerts are not available yet";
  route("GET /api/alert-devices/{id}/phone", "user", notBuilt(na));
  route("PUT /api/alert-devices/{id}/phone", "user", notBuilt(na));
  route("DELETE /api/alert-devices/{id}/phone", "user", notBuilt(na));
}

}  // namespace wv
