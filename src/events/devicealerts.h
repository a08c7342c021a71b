// Alert devices: every signed-in app and browser that can get alerts has choices of its own, kept as
// documents ("alertdev", "devlink", "alertphone") and decided per notification through an alertPlan.
//
// Device ids: "s-" and the first 16 characters of a session's token hash; "p-" and the first 16
// hexadecimal digits of the SHA-256 of a push endpoint that no live session owns.
//
// Locks, in this order: the hub's lock (it builds each recipient's payload while sending), then a
// plan's mutex, then the store's mutex. The store's write mutex is taken only outside the other two.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "events/alertchoices.h"
#include "events/notify.h"
#include "events/phonealerts.h"
#include "events/services.h"

namespace wv {

struct EventServices;
struct Settings;  // core/settings.h
struct Route;
struct User;

// A companion-app device's link to the browser session that made it (document kind "devlink", id the
// app's device id).
struct devLink {
  std::string Web;   // the browser session's device id
  std::string User;  // the user id

  static constexpr auto jsonFields() {
    return json::fields(json::field("web", &devLink::Web), json::field("user", &devLink::User));
  }
};

// The categories alerts are about, in their standard order.
const std::vector<std::string>& alertCategories();

// The choices of a device that has none stored: enabled, following each camera's settings, every
// category, a still picture when the media choice is "snapshot" (else animated), quiet hours off from
// "22:00" to "07:00".
DeviceAlerts defaultDeviceAlerts(std::string_view media);

// The phone settings of a device that has none stored.
PhoneAlerts defaultPhoneAlerts();

// Fills defaults into the choices and normalises them (lists trimmed, lower-cased where they are
// words, without duplicates). The first failure is returned as a sentence without its full stop and
// leaves the choices half-cleaned. owner: the device's user, whose cameras bound the choice; none for
// no such check.
Status cleanDeviceAlerts(const EventServices& app, DeviceAlerts& c, const User* owner);

// Fills defaults into the phone settings and checks them; the first failure is returned likewise.
Status cleanPhoneAlerts(PhoneAlerts& p);

// The moment of one decision.
struct alertEnv {
  int64_t at = 0;       // Unix ms
  std::string clock;    // the time of day in the site's time zone, "HH:MM"
  std::string mode;     // the house mode
  bool quiet = false;   // the global quiet hours hold
  int64_t cooldown = 0;  // seconds between alerts of the notification's camera; 0 without one
  int64_t last = 0;     // Unix ms of the device's last alert from that camera; 0: none
  bool sent = false;    // the device already got an alert for this event
};

// The moment of a decision about n at atMs: read from the settings and n's camera; last and sent left
// for the store to fill.
alertEnv env(const EventServices& app, const Notification& n, int64_t atMs);

// The notification in a picture style: "text" drops both pictures, "still" the animation, anything
// else keeps both.
Notification withPicture(const Notification& n, std::string_view style);

// Whether a device with these choices gets n at that moment, and the notification as it gets it.
// stored: the choices are the device's own (else they are the defaults).
std::optional<Notification> decideAlert(bool stored, const DeviceAlerts& c, const Notification& n,
                                        const alertEnv& e);

// A map by device id that is searched with a string_view.
struct deviceHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class T>
using byDevice = std::unordered_map<std::string, T, deviceHash, std::equal_to<>>;

// The per-device alert choices, phone settings and app-to-browser links, mirrored in memory from their
// documents (every change goes through the store, so memory and documents agree), and the marks of
// alerts sent (memory only).
class alertStore {
 public:
  explicit alertStore(const EventServices& app);
  virtual ~alertStore();
  alertStore(const alertStore&) = delete;
  alertStore& operator=(const alertStore&) = delete;

  // The clock: wall time for decisions and saves, steady time for the marks' ages (cooldowns, pruning).
  // Tests set it before use.
  const TimeSource* time;
  // Runs a job once a delay has passed, on a task of the application (a delayed test alert); the job
  // is dropped when the application stops first. Tests put a timer of their own here.
  std::function<void(Duration, std::function<void()>)> after;

  // Loads the "alertdev", "devlink" and "alertphone" documents in one query, in place of what memory
  // held. Choices saved before the visit category existed gain it where they take vehicles.
  virtual void reload();
  // The device's stored choices, or nothing when it has none.
  virtual std::optional<DeviceAlerts> get(std::string_view deviceID);
  // Stamps and stores the device's choices; memory changes only once the document is written.
  virtual Status save(std::string_view deviceID, DeviceAlerts choices);
  // The device's phone settings, or the defaults (false).
  std::pair<PhoneAlerts, bool> phoneOf(std::string_view deviceID);
  // Stamps and stores the device's phone settings, as save does.
  Status savePhone(std::string_view deviceID, PhoneAlerts settings);
  // Back to the standard: forgets the device's choices (or its phone settings) and deletes their
  // document, ignoring a failed delete; the rest of the device stays.
  void resetChoices(std::string_view deviceID);
  void resetPhone(std::string_view deviceID);
  // Deletes and forgets the device's choices, link and phone settings; never fails. Its marks stay
  // until pruned.
  virtual void remove(std::string_view deviceID);
  // Links an app device to the browser session that made it (a failed write still links in memory).
  virtual void link(std::string_view appDeviceID, std::string_view webDeviceID, std::string_view userID);
  // The app devices linked to a browser device, in no fixed order.
  std::vector<std::string> linkedTo(std::string_view webDeviceID);
  // The browser devices that an app device among apps links to.
  std::set<std::string> linkedBrowsers(const std::set<std::string>& apps);
  // Deletes the push subscriptions whose sign-in has ended, then forgets everything of devices that no
  // longer exist, sent marks older than 30 minutes and camera marks older than 6 h 30 min.
  virtual void prune();

  // Whether the device gets n and in what form. user: the device's user, or none. commit: set the
  // device's marks when it gets it (with its own rules, for an event).
  std::optional<Notification> decide(std::string_view deviceID, const User* user, bool commit,
                                     const Notification& n);
  // Whether devices with their own choices want n: (some device with rules "custom" takes it, some
  // taking device shows an animation). general: n goes out to everyone anyway.
  virtual std::pair<bool, bool> wants(bool general, const Notification& n);

  // Reads one "alertphone" document into target, unless it does not decode or fails the check.
  static void loadPhone(std::string_view deviceID, std::string_view text, byDevice<PhoneAlerts>& target);

 private:
  const EventServices app_;
  std::mutex mu_;       // the five maps
  std::mutex writeMu_;  // one document change at a time, so memory ends as the documents do
  byDevice<DeviceAlerts> docs_;
  byDevice<PhoneAlerts> phone_;
  byDevice<std::string> links_;                    // app device id -> browser device id
  std::unordered_map<std::string, int64_t> sent_;  // "<device>|<event id>" -> steady ms
  std::unordered_map<std::string, int64_t> last_;  // "<device>|<camera>" -> steady ms
};

// The decisions of one notification, shared by all its deliveries: each device is decided once,
// however many streams and push subscriptions lead to it, and its marks are set once.
class alertPlan {
 public:
  // The notification as shaped for the device, or nothing when the device should not get it. An empty
  // device id is decided afresh each time and sets no marks.
  std::optional<Notification> get(alertStore& store, std::string_view deviceID, const User* user,
                                  const Notification& n);

 private:
  struct planRes {
    Notification no;  // as the device gets it
    bool ok = false;  // the device gets it
  };
  std::mutex mu_;  // held across a whole decision
  byDevice<planRes> done_;
};

// The alert category of an event's kind and label: "sound", "visit", "doorbell", "person", "vehicle",
// "animal", "package", "motion" or "other".
std::string alertCategory(std::string_view kind, std::string_view label);

// Whether the text is a 24-hour clock time written exactly as "HH:MM".
bool validClock(std::string_view text);

// The time of day of atMs (Unix ms) in the site's time zone, as "HH:MM" (UTC when the zone cannot be
// had).
std::string siteClock(const Settings& s, int64_t atMs);

// The alert-device ids that still exist: "s-" ids of unexpired sessions and the ids of the push
// subscriptions.
std::set<std::string> liveDeviceIDs(const EventServices& app);

// The alert-device id of a push subscription: "p-" and the first 16 hexadecimal digits of the SHA-256
// of its endpoint.
std::string pushDeviceID(std::string_view endpoint);

// The alert-device id of the caller of a guarded route: a device session's id when the request
// carries its token; else the id of the session the guard found, or of the app device that browser
// session made and that was used last; empty without a session (events/alertdevices.cpp).
std::string deviceFor(const EventServices& app, const Route& r);

// The alert-device routes (events/alertdevices.cpp).
void hAlertDevicesList(const EventServices& app, Route& r);    // GET /api/alert-devices
void hAlertDeviceThis(const EventServices& app, Route& r);     // GET /api/alert-devices/this
void hDeviceAlertsGet(const EventServices& app, Route& r);     // GET /api/alert-devices/{id}/alerts
void hDeviceAlertsSave(const EventServices& app, Route& r);    // PUT /api/alert-devices/{id}/alerts
void hDeviceAlertsReset(const EventServices& app, Route& r);   // DELETE /api/alert-devices/{id}/alerts
void hAlertDeviceTest(const EventServices& app, Route& r);     // POST /api/alert-devices/{id}/test
void hAlertDeviceForget(const EventServices& app, Route& r);   // DELETE /api/alert-devices/{id}

// Registers the alert-device routes, the phone alert routes first.
template <class Reg>
void routesAlertDevices(const EventServices& app, Reg&& route) {
  routesPhoneAlerts(app, route);
  auto sv = std::make_shared<const EventServices>(app);
  route("GET /api/alert-devices", "user", [sv](auto& r) { hAlertDevicesList(*sv, r); });
  route("GET /api/alert-devices/this", "user", [sv](auto& r) { hAlertDeviceThis(*sv, r); });
  route("GET /api/alert-devices/{id}/alerts", "user", [sv](auto& r) { hDeviceAlertsGet(*sv, r); });
  route("PUT /api/alert-devices/{id}/alerts", "user", [sv](auto& r) { hDeviceAlertsSave(*sv, r); });
  route("DELETE /api/alert-devices/{id}/alerts", "user", [sv](auto& r) { hDeviceAlertsReset(*sv, r); });
  route("POST /api/alert-devices/{id}/test", "user", [sv](auto& r) { hAlertDeviceTest(*sv, r); });
  route("DELETE /api/alert-devices/{id}", "user", [sv](auto& r) { hAlertDeviceForget(*sv, r); });
}

}  // namespace wv
