// Alert devices: the apps and browsers that can get alerts, listed for the "Apps & alerts" page from
// the sessions, the push subscriptions and the open live streams, and the device a request comes from.
// Nothing is kept here: each list is built afresh from those sources and the alert store. The routes
// under /api/alert-devices are declared with the store (events/devicealerts.h, phonealerts.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/json.h"
#include "events/devicealerts.h"

namespace wv {

struct EventServices;
class Request;
struct User;

// One row of the device list, built for each request.
struct AlertDevice {
  std::string ID;      // "s-..." or "p-..."
  std::string Kind;    // "app" for a companion-app session, "browser" for a browser or a push subscription
  std::string Name;
  std::string UserID;
  std::string User;    // the owner's user name; empty when the user is gone
  int64_t LastSeen = 0;  // Unix ms: the session's last use, or the push subscription's creation
  bool Online = false;   // a live-message stream is open under its id
  bool Push = false;     // a push subscription delivers here while the page or app is closed
  bool Custom = false;   // it has stored choices
  bool This = false;     // it is the device making the request
  DeviceAlerts Alerts;   // stored or default choices, without their user
  PhoneAlerts Phone;     // stored or default phone settings

  static constexpr auto jsonFields() {
    using R = AlertDevice;
    return json::fields(json::field("id", &R::ID),         json::field("kind", &R::Kind),
                        json::field("name", &R::Name),     json::field("userId", &R::UserID),
                        json::field("user", &R::User),     json::field("lastSeen", &R::LastSeen),
                        json::field("online", &R::Online), json::field("push", &R::Push),
                        json::field("custom", &R::Custom), json::field("this", &R::This),
                        json::field("alerts", &R::Alerts), json::field("phone", &R::Phone));
  }
};

// A session row as the device list reads it.
struct sessRow {
  std::string device;  // "s-" and the first 16 characters of the token hash
  std::string userId;
  std::string kind;
  std::string name;
  int64_t lastUsed = 0;
};

// The alert devices of one user (everyone's when userFilter is empty): companion-app and browser
// sessions that have not expired, except browser sessions an app device was made from (unless it is
// thisDevice), and push subscriptions that no listed session owns. thisDevice first, then the most
// recently seen. Database failures count as empty results.
std::vector<AlertDevice> AlertDevices(const EventServices& app, std::string_view userFilter, std::string_view thisDevice);

// The device with this id ("this": thisDevice) as the user may see it: an administrator finds every
// user's devices, anyone else only their own.
std::optional<AlertDevice> alertDevice(const EventServices& app, const User& user, std::string_view id, std::string_view thisDevice);

// The unexpired session of an "s-" device id (exactly "s-" and 16 characters, neither "%" nor "_"), the
// token hash compared as a plain prefix.
std::optional<sessRow> sessionByDevice(const EventServices& app, std::string_view deviceID);

// Signs the device out ("s-": its sessions; "p-": its push subscriptions) and forgets its choices,
// phone settings and link.
void forgetDevice(const EventServices& app, std::string_view deviceID);

// How long a test alert waits: the query value "delay" in whole seconds, at most 15; missing,
// unreadable or not positive: none.
Duration testDelay(const Request& req);

// A validation message as the API answers it: its first character in upper case (a whole character:
// one that has no upper case, such as a quotation mark, stays as it is) and a full stop added.
std::string sentence(std::string_view message);

}  // namespace wv
