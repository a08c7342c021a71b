// Phone alert settings of the alert devices: how the phone app shows a device's alerts (layout, how
// many to keep, moving previews, the pop-up). The settings themselves and their check live with the
// alert store (events/devicealerts.h); these are their routes (events/alertdevices.cpp).
#pragma once

#include <memory>

#include "events/services.h"

namespace wv {
struct Route;

void hPhoneAlertsGet(const EventServices& app, Route& r);    // GET /api/alert-devices/{id}/phone
void hPhoneAlertsSave(const EventServices& app, Route& r);   // PUT /api/alert-devices/{id}/phone
void hPhoneAlertsReset(const EventServices& app, Route& r);  // DELETE /api/alert-devices/{id}/phone

// Registers the phone alert routes.
template <class Reg>
void routesPhoneAlerts(const EventServices& app, Reg&& route) {
  auto sv = std::make_shared<const EventServices>(app);
  route("GET /api/alert-devices/{id}/phone", "user", [sv](auto& r) { hPhoneAlertsGet(*sv, r); });
  route("PUT /api/alert-devices/{id}/phone", "user", [sv](auto& r) { hPhoneAlertsSave(*sv, r); });
  route("DELETE /api/alert-devices/{id}/phone", "user", [sv](auto& r) { hPhoneAlertsReset(*sv, r); });
}

}  // namespace wv
