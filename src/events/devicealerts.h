// Alert devices: every signed-in app and browser that can get alerts has choices of its own, kept as
// documents ("alertdev", "devlink", "alertphone") and decided per notification through an alertPlan.
//
// Until they are built, these are their seams (pushDeviceID excepted): no choices are kept.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "core/notbuilt.h"
#include "events/notify.h"

namespace wv {

class App;
class Request;
struct User;

// One device's alert choices (document kind "alertdev", id the device id).
struct DeviceAlerts {
  bool Enabled = false;
  std::string Rules;                 // "camera" (each camera's settings) or "custom"
  std::vector<std::string> Cameras;  // with own rules; empty: all cameras
  std::vector<std::string> What;     // with own rules: the categories that alert
  std::string Picture;               // "animated", "still" or "text"
  bool QuietOn = false;
  std::string QuietFrom;  // "HH:MM" in the site's time zone
  std::string QuietTo;
  std::vector<std::string> Modes;  // with own rules: the house modes in which alerts come
  bool NewPeople = false;
  std::string Ask;   // "off", "on", "people", or empty for the standard
  std::string User;  // the owning user's id
  int64_t Updated = 0;

  static constexpr auto jsonFields() {
    using R = DeviceAlerts;
    return std::tuple{json::field("enabled", &R::Enabled),
                      json::field("rules", &R::Rules),
                      json::field("cameras", &R::Cameras),
                      json::field("what", &R::What),
                      json::field("picture", &R::Picture),
                      json::field("quietOn", &R::QuietOn),
                      json::field("quietFrom", &R::QuietFrom),
                      json::field("quietTo", &R::QuietTo),
                      json::field("modes", &R::Modes),
                      json::field("newPeople", &R::NewPeople, json::omitEmpty),
                      json::field("ask", &R::Ask, json::omitEmpty),
                      json::field("user", &R::User, json::omitEmpty),
                      json::field("updated", &R::Updated, json::omitEmpty)};
  }
};

// The per-device alert choices in memory. Not available yet: it holds none and stores none.
class alertStore {
 public:
  alertStore() = default;
  explicit alertStore(App& app) { (void)app; }
  virtual ~alertStore() = default;

  // Loads the "alertdev", "devlink" and "alertphone" documents.
  virtual void reload() {}
  // The device's stored choices, or nothing when it has none.
  virtual std::optional<DeviceAlerts> get(std::string_view deviceID) {
    (void)deviceID;
    return std::nullopt;
  }
  // Stamps and stores the device's choices.
  virtual Status save(std::string_view deviceID, DeviceAlerts choices) {
    (void)deviceID, (void)choices;
    return fail("alert choices are not available yet");
  }
  // Deletes and forgets the device's choices, link and phone settings.
  virtual void remove(std::string_view deviceID) { (void)deviceID; }
  // Links an app device to the browser session that made it.
  virtual Status link(std::string_view appDeviceID, std::string_view webDeviceID, std::string_view userID) {
    (void)appDeviceID, (void)webDeviceID, (void)userID;
    return fail("alert choices are not available yet");
  }
  // Forgets the choices of devices that no longer exist and old sent marks.
  virtual void prune() {}
  // Whether devices with their own choices want the notification: (some device with rules "custom"
  // takes it, some taking device shows an animation). general: it goes out to everyone anyway.
  // Not available yet: none do.
  virtual std::pair<bool, bool> wants(bool general, const Notification& n) {
    (void)general, (void)n;
    return {false, false};
  }
};

// The decisions of one notification, shared by its deliveries.
// Not available yet: no device gets the notification.
class alertPlan {
 public:
  // The notification as shaped for the device, or nothing when the device should not get it.
  std::optional<Notification> get(alertStore& store, std::string_view deviceID, const User* user,
                                  const Notification& n) {
    (void)store, (void)deviceID, (void)user, (void)n;
    return std::nullopt;
  }
};

// The alert category of an event's kind and label: "sound", "visit", "doorbell", "person", "vehicle",
// "animal", "package", "motion" or "other".
std::string alertCategory(std::string_view kind, std::string_view label);

// Whether the text is a 24-hour clock time written exactly as "HH:MM".
bool validClock(std::string_view text);

// Whether the time of day hhmm ("HH:MM") lies in the window from (inclusive) to (exclusive), compared
// as text; a window whose start is later than its end runs past midnight. An empty bound, or equal
// bounds, is no window.
bool inWindow(std::string_view hhmm, std::string_view from, std::string_view to);

// The alert-device ids that still exist: "s-" ids of unexpired sessions and the ids of the push
// subscriptions.
std::set<std::string> liveDeviceIDs(App& app);

// The alert-device id of a push subscription: "p-" and the first 16 hexadecimal digits of the SHA-256
// of its endpoint.
std::string pushDeviceID(std::string_view endpoint);

// The alert-device id of the caller. Not available yet: empty (no device).
inline std::string deviceFor(App& app, const Request& req) {
  (void)app, (void)req;
  return {};
}

// Registers the alert-device routes (with the phone alert routes). Until the area is built they answer
// 501.
template <class Route>
void routesAlertDevices(App& app, Route&& route) {
  const std::string na = "alert devices are not available yet";
  route("GET /api/alert-devices", "user", notBuilt(na));
  route("GET /api/alert-devices/this", "user", notBuilt(na));
  route("GET /api/alert-devices/{id}/alerts", "user", notBuilt(na));
  route("PUT /api/alert-devices/{id}/alerts", "user", notBuilt(na));
  route("DELETE /api/alert-devices/{id}/alerts", "user", notBuilt(na));
  route("POST /api/alert-devices/{id}/test", "user", notBuilt(na));
  route("DELETE /api/alert-devices/{id}", "user", notBuilt(na));
  routesPhoneAlerts(app, route);
}

}  // namespace wv
