// Alert questions: an alert that asks the household whether an event was real, and its answers.
#pragma once

#include <optional>
#include <string>

#include "events/notify.h"
#include "net/notbuilt.h"

namespace wv {

struct Event;  // events/events.h
struct DeviceAlerts;
struct User;

// The question an alert carries to one device, or none. The device's ask choice is "on", "off" or
// "people"; anything else is "on" for an administrator and "off" for anyone else. Only administrators
// are asked who someone is or to confirm a sighting: anyone else (or a device without a user) is asked
// instead whether the alert was useful. With "people" only such a person question comes through.
std::optional<AlertAsk> askForDevice(const User* user, const std::optional<AlertAsk>& ask, const DeviceAlerts& c);

// The question to attach to the event's alert, stored for the event when one is made. Seam until
// alert questions are built: no question.
inline std::optional<AlertAsk> askFor(const Event& ev) {
  (void)ev;
  return std::nullopt;
}

// Registers the alert-question routes. Until the area is built they answer 501.
template <class Route>
void routesAsk(Route&& route) {
  const std::string na = "alert questions are not available yet";
  route("GET /api/ask/{id}", "user", notBuilt(na));
  route("POST /api/ask/{id}/answer", "user", notBuilt(na));
  route("GET /api/ask-waiting", "admin", notBuilt(na));
  route("POST /api/ask-waiting/skip", "admin", notBuilt(na));
}

}  // namespace wv
