// Phone alert settings of the alert devices: how the phone app shows a device's alerts (layout, how
// many to keep, moving previews, the pop-up). The settings themselves and their check live with the
// alert store (events/devicealerts.h); these are their routes (events/alertdevices.cpp).
#pragma once

namespace wv {

class App;
struct Route;

void hPhoneAlertsGet(Route& r);    // GET /api/alert-devices/{id}/phone
void hPhoneAlertsSave(Route& r);   // PUT /api/alert-devices/{id}/phone
void hPhoneAlertsReset(Route& r);  // DELETE /api/alert-devices/{id}/phone

// Registers the phone alert routes.
template <class Reg>
void routesPhoneAlerts(App& app, Reg&& route) {
  (void)app;
  route("GET /api/alert-devices/{id}/phone", "user", [](auto& r) { hPhoneAlertsGet(r); });
  route("PUT /api/alert-devices/{id}/phone", "user", [](auto& r) { hPhoneAlertsSave(r); });
  route("DELETE /api/alert-devices/{id}/phone", "user", [](auto& r) { hPhoneAlertsReset(r); });
}

}  // namespace wv
