/*
 * Decides, for each app or browser, whether a notification reaches it and in what form, from
 * choices kept as documents and mirrored in memory. Settings pass through the clean functions,
 * which fill defaults and refuse bad values; the store then writes the document before it changes
 * its maps. For a delivery, the plan asks the store once per named device; the store gathers the
 * clock, house mode, quiet hours and cooldown, adds its marks of earlier alerts and passes them to
 * a decision function that touches no shared state. Only a committed decision sets new marks.
 * Pruning drops old marks and everything kept for devices that no longer exist.
 */
#include "events/devicealerts.h"

#include <algorithm>
#include <chrono>
#include <initializer_list>
#include <iterator>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/clock.h"
#include "base/hash.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/camera.h"
#include "core/sessions.h"
#include "core/settings.h"
#include "core/settings_values.h"
#include "core/timeloc.h"
#include "core/users.h"
#include "events/services.h"
#include "store/db.h"
#include "teaching/askdevice.h"

namespace wv {

// The same endpoint gives the same id every time, so choices stay attached to a subscription
// without the endpoint appearing in the id. The "p-" keeps these ids apart from the "s-" ids of
// sessions.
std::string pushDeviceID(std::string_view endpoint) { return "p-" + sha256Hex(endpoint).substr(0, 16); }

// The first match wins, so the order of the tests is the rule. A "visit" labelled "car" is a
// visit, not a vehicle, and a "doorbell" labelled "person" stays a doorbell. The kind is compared
// exactly, the label without regard to ASCII case.
std::string alertCategory(std::string_view kind, std::string_view label) {
  const std::string l = lowerASCII(label);
  auto is = [&](std::initializer_list<std::string_view> words) {
    for (std::string_view w : words)
      if (l == w) return true;
    return false;
  };
  if (kind == "sound") return "sound";
  if (kind == "visit") return "visit";
  if (kind == "doorbell" || l == "doorbell") return "doorbell";
  if (is({"person", "face", "visitor"})) return "person";
  if (is({"vehicle", "car"})) return "vehicle";
  if (is({"animal", "dog", "cat", "bird", "horse"})) return "animal";
  if (l == "package") return "package";
  // Tested after the labels, so motion that was recognised takes the more specific category: kind
  // "motion" with label "Dog" gives "animal", and only motion without a known label gives
  // "motion".
  if (kind == "motion" || l == "motion") return "motion";
  return "other";
}

bool validClock(std::string_view text) {
  // Only the exact form survives a parse and a print: "7:00" and "24:00" do not.
  if (text.size() != 5 || text[2] != ':') return false;
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  if (!digit(0) || !digit(1) || !digit(3) || !digit(4)) return false;
  int h = (text[0] - '0') * 10 + (text[1] - '0');
  int m = (text[3] - '0') * 10 + (text[4] - '0');
  return h < 24 && m < 60;
}

bool inWindow(std::string_view hhmm, std::string_view from, std::string_view to) {
  // An empty bound or two equal bounds make a window that never holds, not one that lasts all day.
  if (from.empty() || to.empty() || from == to) return false;
  // Comparing the strings orders the times correctly only because both sides are zero-padded
  // "HH:MM" of the same length. The start belongs to the window, the end does not.
  if (from < to) return from <= hhmm && hhmm < to;
  // A window past midnight is the part after its start or the part before its end. With 22:00 to
  // 07:00, "23:15" passes the first test and "06:59" the second, while "07:00" and "12:00" pass
  // neither.
  return hhmm >= from || hhmm < to;
}

namespace {

// Choices saved before this moment (14 November 2026 00:00 UTC, or never stamped) knew no "visit"
// category: parked-car alerts then came with vehicle alerts, and still do for them.
constexpr int64_t kVisitCutoffMs = 1794614399999;
constexpr int64_t kSentMarkMs = 30 * 60 * 1000;
// Has to outlast the longest cooldown in use: once prune drops a camera mark, decide sees no
// earlier alert and the cooldown no longer holds.
constexpr int64_t kCameraMarkMs = (6 * 60 + 30) * 60 * 1000;

bool containsFold(const std::vector<std::string>& list, std::string_view s) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& x) { return equalFoldASCII(x, s); });
}

// Drops entries equal (ASCII letter case aside) to an earlier one; the first keeps its place.
void dropDuplicatesFold(std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (std::string& x : list)
    if (!containsFold(out, x)) out.push_back(std::move(x));
  list = std::move(out);
}

// Gives "device|what", for example "p-0123456789abcdef|42" for event 42. Event keys and camera
// keys are built alike but live in separate maps, so an event number cannot collide with a camera
// id.
std::string markKey(std::string_view device, std::string_view what) {
  std::string k;
  k.reserve(device.size() + 1 + what.size());
  k.append(device).append(1, '|').append(what);
  return k;
}

// The alert-device ids that still exist, or nothing when the database could not say: a passing
// database error must not look like every device having gone.
std::optional<std::set<std::string>> liveIDs(const EventServices& app) {
  // Both queries must succeed. A set built from sessions alone would make every push-only device
  // look gone, and prune would delete its choices.
  std::set<std::string> out;
  auto hashes = app.db().query<std::string>("SELECT token FROM sessions WHERE expires > ?", nowMs());
  if (!hashes) return std::nullopt;
  for (const std::string& h : *hashes) out.insert(sessionDeviceID(h));
  auto endpoints = app.db().query<std::string>("SELECT endpoint FROM push_subs");
  if (!endpoints) return std::nullopt;
  for (const std::string& e : *endpoints) out.insert(pushDeviceID(e));
  return out;
}

// The default choices, made once: decisions for devices with nothing stored use them by reference.
const DeviceAlerts& defaultsFor(std::string_view media) {
  static const DeviceAlerts animated = defaultDeviceAlerts("gif");
  static const DeviceAlerts still = defaultDeviceAlerts("snapshot");
  return media == "snapshot" ? still : animated;
}

}  // namespace

std::string siteClock(const Settings& s, int64_t atMs) {
  // Rounds down to whole seconds for times before 1970 too, where plain division would round
  // towards zero: -1 ms becomes second -1, not second 0.
  const std::chrono::sys_seconds utc{std::chrono::seconds(atMs >= 0 ? atMs / 1000 : (atMs - 999) / 1000)};
  int64_t secs = utc.time_since_epoch().count();  // UTC when no zone can be had
  if (const date::time_zone* z = Loc(s)) {
    try {
      // A throw here leaves secs at its UTC value, so the function still returns a usable time.
      secs = z->to_local(utc).time_since_epoch().count();
    } catch (...) {
    }
  }
  // The second modulo brings a negative remainder back into the day: second -1 gives 86399, which
  // prints as 23:59.
  const int64_t ofDay = (secs % 86400 + 86400) % 86400;
  char out[6];
  const int h = static_cast<int>(ofDay / 3600), m = static_cast<int>(ofDay / 60 % 60);
  out[0] = static_cast<char>('0' + h / 10);
  out[1] = static_cast<char>('0' + h % 10);
  out[2] = ':';
  out[3] = static_cast<char>('0' + m / 10);
  out[4] = static_cast<char>('0' + m % 10);
  return std::string(out, 5);
}

// A database error gives an empty set here, which a caller cannot tell from having no devices.
// Code that deletes on absence needs liveIDs instead, as prune does.
std::set<std::string> liveDeviceIDs(const EventServices& app) { return liveIDs(app).value_or(std::set<std::string>{}); }

const std::vector<std::string>& alertCategories() {
  static const std::vector<std::string> kAll = {"person", "vehicle", "animal", "package", "doorbell",
                                                "motion", "visit",   "sound",  "other"};
  return kAll;
}

DeviceAlerts defaultDeviceAlerts(std::string_view media) {
  return DeviceAlerts{.Enabled = true,
                      .Rules = "camera",
                      .What = alertCategories(),
                      .Picture = media == "snapshot" ? "still" : "animated",
                      .QuietFrom = "22:00",
                      .QuietTo = "07:00"};
}

PhoneAlerts defaultPhoneAlerts() {
  return PhoneAlerts{.Layout = "each",
                     .Keep = 10,
                     .Animate = 3,
                     .Popup = "all",
                     .PopupSecs = 8,
                     .PopupAt = "top",
                     .PopupSize = "large"};
}

// Changes the choices in place and stops at the first failure, so a caller should store them only
// after success.
Status cleanDeviceAlerts(const EventServices& app, DeviceAlerts& c, const User* owner) {
  if (c.Rules.empty()) c.Rules = "camera";
  if (c.Rules != "camera" && c.Rules != "custom")
    return fail("choose whether this device follows each camera's alert settings or its own choices");
  // Unlike the rules, an empty picture style is not filled with a default but refused.
  if (c.Picture != "animated" && c.Picture != "still" && c.Picture != "text")
    return fail("pick a picture style: animated preview, still picture or text only");

  for (std::string& w : c.What) {
    // Normalised before the check, so the stored words match the standard list exactly: " Person "
    // becomes "person".
    w = lowerASCII(trimSpaceASCII(w));
    if (!containsFold(alertCategories(), w))
      return fail(quoteText(w) +
                  " is not something alerts can be about. Use people, vehicles, animals, packages, doorbell, "
                  "motion, visits or anything else");
  }
  dropDuplicatesFold(c.What);
  // An empty list under custom rules would hold back every alert that has a category, so it is
  // refused while alerts are on. A disabled device, or one that follows the cameras, may keep an
  // empty list.
  if (c.Rules == "custom" && c.Enabled && c.What.empty())
    return fail(
        "pick at least one thing to be alerted about (for example People or Motion), or turn alerts off for this "
        "device");

  // An empty camera list passes, and decideAlert reads it as every camera.
  for (const std::string& id : c.Cameras) {
    auto cam = app.Camera(id);
    if (!cam) return fail("one of the chosen cameras no longer exists. Refresh the page and pick again");
    if (owner && !userCanSee(owner, id))
      return fail("this device's account can't see " + (cam->Name.empty() ? cam->ID : cam->Name) +
                  ", so it can't get alerts from it");
  }
  dropDuplicatesFold(c.Cameras);

  for (const std::string& m : c.Modes)
    if (!isHouseMode(m))
      return fail(quoteText(m) + " is not a security mode. Use home, away, night, vacation or off");
  dropDuplicatesFold(c.Modes);

  // An empty value is accepted and stored as it is, so it stays distinct from an explicit "off".
  if (!c.Ask.empty() && c.Ask != "off" && c.Ask != "on" && c.Ask != "people")
    return fail("\u201cAsk me about alerts\u201d is off, on or only about people");

  // The times are filled in and checked even while quiet hours are off, so switching them on later
  // finds a valid pair.
  if (c.QuietFrom.empty()) c.QuietFrom = "22:00";
  if (c.QuietTo.empty()) c.QuietTo = "07:00";
  if (!validClock(c.QuietFrom) || !validClock(c.QuietTo))
    return fail("quiet hours need a start and an end time, like 22:00 and 07:00");
  // inWindow treats equal times as no window at all, so such quiet hours would be on and yet never
  // hold anything back.
  if (c.QuietOn && c.QuietFrom == c.QuietTo)
    return fail("quiet hours start and end at the same time. Pick two different times");
  return {};
}

Status cleanPhoneAlerts(PhoneAlerts& p) {
  const PhoneAlerts d = defaultPhoneAlerts();
  if (p.Layout.empty()) p.Layout = d.Layout;
  if (p.Layout != "each" && p.Layout != "single" && p.Layout != "summary")
    return fail(
        "pick how alerts show in the notifications: each alert grouped by camera, one summary per camera, or every "
        "alert on its own");
  // Zero is a real choice here, meaning all alerts, so it is not replaced by the default. In
  // Animate and PopupSecs below, zero means unset and becomes 3 and 8.
  if (p.Keep != 0 && p.Keep != 5 && p.Keep != 10 && p.Keep != 25) return fail("keep 5, 10, 25 or all alerts per camera");
  if (p.Animate == 0) p.Animate = d.Animate;
  if (p.Animate < 1 || p.Animate > 3) return fail("animate the newest 1, 2 or 3 alerts");
  if (p.Popup.empty()) p.Popup = d.Popup;
  if (p.Popup != "off" && p.Popup != "important" && p.Popup != "all")
    return fail("the pop-up is off, for important alerts only, or for every alert");
  if (p.PopupSecs == 0) p.PopupSecs = d.PopupSecs;
  if (p.PopupSecs != 3 && p.PopupSecs != 5 && p.PopupSecs != 8 && p.PopupSecs != 15)
    return fail("the pop-up stays 3, 5, 8 or 15 seconds");
  if (p.PopupAt.empty()) p.PopupAt = d.PopupAt;
  if (p.PopupAt != "top" && p.PopupAt != "bottom") return fail("the pop-up shows at the top or the bottom of the screen");
  if (p.PopupSize.empty()) p.PopupSize = d.PopupSize;
  if (p.PopupSize != "small" && p.PopupSize != "large") return fail("the pop-up is small or large");
  return {};
}

alertEnv env(const EventServices& app, const Notification& n, int64_t atMs) {
  const auto s = app.Settings();
  alertEnv e;
  e.at = atMs;
  e.clock = siteClock(*s, atMs);
  e.mode = s->Mode;
  const NotificationsCfg& q = s->Notifications;
  e.quiet = q.QuietOn && inWindow(e.clock, q.QuietFrom, q.QuietTo);
  // A notification without a camera, or with one that is no longer known, leaves the cooldown at
  // 0, so no cooldown applies to it.
  if (!n.Camera.empty())
    if (auto cam = app.Camera(n.Camera)) e.cooldown = cam->Notify.Cooldown;
  return e;
}

Notification withPicture(const Notification& n, std::string_view style) {
  Notification out = n;
  if (style == "text") {
    out.Image.clear();
    out.Gif.clear();
  } else if (style == "still") {
    out.Gif.clear();
  }
  return out;
}

// Works only from its arguments and takes no lock, so the result depends on nothing else. The
// order of the checks matters: a targeted alert passes before the switch that turns the device
// off, and the new-people filter applies under both kinds of rules.
std::optional<Notification> decideAlert(bool stored, const DeviceAlerts& c, const Notification& n,
                                        const alertEnv& e) {
  // A test alert meant for this device reaches it whatever it chose.
  if (!n.Target.empty()) return withPicture(n, c.Picture);
  if (!c.Enabled) return std::nullopt;
  // Holds back a person who was recognised and is not new, unless that person is marked "always".
  // When nobody could say who it was, the alert goes through.
  if (stored && c.NewPeople && n.Cat == "person" && n.whoKnown && !n.whoNew && n.whoAlert != "always")
    return std::nullopt;
  const bool high = n.Priority == "high";
  // High priority overrides quiet hours, both the device's own and the global ones, but not the
  // other filters.
  const bool ownQuiet = !high && c.QuietOn && inWindow(e.clock, c.QuietFrom, c.QuietTo);

  // This branch returns in every case, so a device with custom rules never reaches the global
  // quiet hours below; only its own count.
  if (stored && c.Rules == "custom") {
    if (!n.Camera.empty() && !c.Cameras.empty() && !containsFold(c.Cameras, n.Camera)) return std::nullopt;
    if (!n.Cat.empty()) {
      if (!containsFold(c.What, n.Cat)) return std::nullopt;
      const bool bell = n.Cat == "doorbell";  // a visitor at the door is not held back by mode or cooldown
      if (!bell) {
        // With no modes chosen, alerts come in every mode except "disarmed". With a list, only the
        // listed modes count, so the house being disarmed is then no special case.
        if (c.Modes.empty() ? e.mode == "disarmed" : !containsFold(c.Modes, e.mode)) return std::nullopt;
      }
      // Applies to the doorbell as well: one event alerts a device once, even where mode and
      // cooldown are waived.
      if (e.sent) return std::nullopt;
      // The cooldown is in seconds, the times in milliseconds. With a cooldown of 60, an alert
      // 59,999 ms after the last is held back and one at 60,000 ms passes. A last of 0 means there
      // was none.
      if (!bell && e.last != 0 && e.at - e.last < e.cooldown * 1000) return std::nullopt;
    } else if (n.DevOnly) {
      // A notification without a category has nothing to match against the choices, so it passes
      // unless it was meant only for devices with their own rules.
      return std::nullopt;
    }
    if (ownQuiet) return std::nullopt;
    return withPicture(n, c.Picture);
  }

  // A device that follows the cameras' settings is not among those a DevOnly notification is for.
  if (n.DevOnly) return std::nullopt;
  if (!high && e.quiet) return std::nullopt;
  if (stored && ownQuiet) return std::nullopt;
  if (stored && !c.Picture.empty()) return withPicture(n, c.Picture);
  // Reached by devices with nothing stored, and by stored choices without a picture style; the
  // media choice of the notification then decides.
  return withPicture(n, n.Media == "snapshot" ? "still" : "animated");
}

// ---- alertStore ----

alertStore::alertStore(const EventServices& app) : time(&app.time()), app_(app) {
  after = [tasks = &app.tasks()](Duration d, std::function<void()> job) {
    (void)tasks->spawn([d, job = std::move(job)](const Ctx& ctx) {
      if (sleepCtx(ctx, d)) job();
    });
  };
}
alertStore::~alertStore() = default;

// A document that does not decode or fails the check is skipped, so its device falls back to the
// defaults. The check also fills fields that the document left empty.
void alertStore::loadPhone(std::string_view deviceID, std::string_view text, byDevice<PhoneAlerts>& target) {
  PhoneAlerts p;
  if (!json::decode(text, p) || !cleanPhoneAlerts(p)) return;
  target.insert_or_assign(std::string(deviceID), std::move(p));
}

void alertStore::reload() {
  // The new maps are built without the lock and moved in together at the end, so decisions are not
  // blocked by the query and never see half-loaded choices.
  decltype(docs_) docs;
  decltype(phone_) phone;
  decltype(links_) links;
  auto rows = app_.db().query<std::string, std::string, std::string>(
      "SELECT kind,id,data FROM docs WHERE kind IN ('alertdev','devlink','alertphone')");
  if (rows) {
    for (const auto& [kind, id, data] : *rows) {
      if (kind == "alertdev") {
        DeviceAlerts c;
        if (!json::decode(data, c)) continue;
        // An unstamped document has Updated 0 and so counts as old. The added "visit" lives only
        // in memory until the device's choices are next saved.
        if (c.Updated <= kVisitCutoffMs && containsFold(c.What, "vehicle") && !containsFold(c.What, "visit"))
          c.What.push_back("visit");
        docs.insert_or_assign(id, std::move(c));
      } else if (kind == "alertphone") {
        loadPhone(id, data, phone);
      } else {
        devLink l;
        if (!json::decode(data, l) || l.Web.empty()) continue;
        links.insert_or_assign(id, std::move(l.Web));
      }
    }
  }
  std::lock_guard lock(mu_);
  docs_ = std::move(docs);
  phone_ = std::move(phone);
  links_ = std::move(links);
}

std::optional<DeviceAlerts> alertStore::get(std::string_view deviceID) {
  std::lock_guard lock(mu_);
  auto it = docs_.find(deviceID);
  if (it == docs_.end()) return std::nullopt;
  return it->second;
}

Status alertStore::save(std::string_view deviceID, DeviceAlerts choices) {
  // The new stamp also matters to reload: choices stamped after the cutoff are taken as they are,
  // so a user who leaves out "visit" keeps it out.
  choices.Updated = time->wallMs();
  // The write mutex spans the document and the map, so two saves cannot finish in one order on
  // disk and the other in memory. The store's mutex is taken only after the write, which keeps
  // decisions from waiting for the database.
  std::lock_guard write(writeMu_);
  if (auto st = app_.db().PutDoc("alertdev", deviceID, choices); !st) return st;
  std::lock_guard lock(mu_);
  docs_.insert_or_assign(std::string(deviceID), std::move(choices));
  return {};
}

std::pair<PhoneAlerts, bool> alertStore::phoneOf(std::string_view deviceID) {
  {
    std::lock_guard lock(mu_);
    if (auto it = phone_.find(deviceID); it != phone_.end()) return {it->second, true};
  }
  return {defaultPhoneAlerts(), false};
}

Status alertStore::savePhone(std::string_view deviceID, PhoneAlerts settings) {
  settings.Updated = time->wallMs();
  std::lock_guard write(writeMu_);
  if (auto st = app_.db().PutDoc("alertphone", deviceID, settings); !st) return st;
  std::lock_guard lock(mu_);
  phone_.insert_or_assign(std::string(deviceID), std::move(settings));
  return {};
}

void alertStore::resetChoices(std::string_view deviceID) {
  std::lock_guard write(writeMu_);
  {
    std::lock_guard lock(mu_);
    if (auto it = docs_.find(deviceID); it != docs_.end()) docs_.erase(it);
  }
  (void)app_.db().DelDoc("alertdev", deviceID);
}

void alertStore::resetPhone(std::string_view deviceID) {
  std::lock_guard write(writeMu_);
  (void)app_.db().DelDoc("alertphone", deviceID);
  std::lock_guard lock(mu_);
  if (auto it = phone_.find(deviceID); it != phone_.end()) phone_.erase(it);
}

void alertStore::remove(std::string_view deviceID) {
  // Held over all three deletes and the erasures, so a save for the same device lands wholly
  // before or wholly after the removal.
  std::lock_guard write(writeMu_);
  for (std::string_view kind : {"alertdev", "devlink", "alertphone"}) (void)app_.db().DelDoc(kind, deviceID);
  std::lock_guard lock(mu_);
  if (auto it = docs_.find(deviceID); it != docs_.end()) docs_.erase(it);
  if (auto it = links_.find(deviceID); it != links_.end()) links_.erase(it);
  if (auto it = phone_.find(deviceID); it != phone_.end()) phone_.erase(it);
}

void alertStore::link(std::string_view appDeviceID, std::string_view webDeviceID, std::string_view userID) {
  std::lock_guard write(writeMu_);
  (void)app_.db().PutDoc("devlink", appDeviceID, devLink{std::string(webDeviceID), std::string(userID)});
  std::lock_guard lock(mu_);
  links_.insert_or_assign(std::string(appDeviceID), std::string(webDeviceID));
}

std::vector<std::string> alertStore::linkedTo(std::string_view webDeviceID) {
  std::vector<std::string> out;
  std::lock_guard lock(mu_);
  // The map is keyed by app device, so finding the apps of one browser means walking all links.
  for (const auto& [app, web] : links_)
    if (web == webDeviceID) out.push_back(app);
  return out;
}

std::set<std::string> alertStore::linkedBrowsers(const std::set<std::string>& apps) {
  std::set<std::string> out;
  std::lock_guard lock(mu_);
  for (const auto& [app, web] : links_)
    if (apps.contains(app)) out.insert(web);
  return out;
}

void alertStore::prune() {
  // A push subscription ends with the sign-in it was made under (signed out, revoked, expired).
  (void)app_.db().exec(
      "DELETE FROM push_subs WHERE session<>'' AND session NOT IN "
      "(SELECT 's-' || substr(token, 1, 16) FROM sessions WHERE expires > ?)",
      nowMs());
  // Read after the delete above, so a subscription that has just ended no longer keeps its device
  // alive.
  const std::optional<std::set<std::string>> live = liveIDs(app_);
  const int64_t t = time->steadyMs();
  std::set<std::string> gone;
  {
    std::lock_guard lock(mu_);
    // Without a reliable list of live devices nothing is collected, but the old marks below are
    // still dropped, as their age needs no database.
    if (live) {
      auto collect = [&](const auto& map) {
        for (const auto& entry : map)
          if (!live->contains(entry.first)) gone.insert(entry.first);
      };
      collect(docs_);
      collect(links_);
      collect(phone_);
    }
    std::erase_if(sent_, [&](const auto& m) { return t - m.second > kSentMarkMs; });
    std::erase_if(last_, [&](const auto& m) { return t - m.second > kCameraMarkMs; });
  }
  // Done after the store's mutex is released: remove takes the write mutex first and then this
  // one, which a plain mutex would not allow while it is held.
  for (const std::string& id : gone) remove(id);
}

std::optional<Notification> alertStore::decide(std::string_view deviceID, const User* user, bool commit,
                                               const Notification& n) {
  if (!n.Target.empty() && n.Target != deviceID) return std::nullopt;
  // Checked on every decision, so a user who loses sight of a camera stops getting its alerts even
  // if the device's choices still name it. Without a user there is no such check.
  if (!n.Camera.empty() && user && !userCanSee(user, n.Camera)) return std::nullopt;
  // Read before the store's mutex: it takes the application's lock.
  alertEnv e = env(app_, n, time->wallMs());
  // The marks are steady time; the cooldown sees the last alert as long ago as the steady clock says,
  // whatever the wall clock did since.
  const int64_t steady = time->steadyMs();

  std::lock_guard lock(mu_);
  auto it = docs_.find(deviceID);
  const bool stored = it != docs_.end();
  // Refers into the map or to a shared default, not to a copy, so the lock must be held until the
  // last use of c.
  const DeviceAlerts& c = stored ? it->second : defaultsFor(n.Media);
  // A device's own rules allow one alert per event and keep a cooldown per camera.
  const bool tracked = stored && c.Rules == "custom" && !n.Cat.empty() && n.EventID > 0 && n.Target.empty();
  std::string eventKey, cameraKey;
  if (tracked) {
    eventKey = markKey(deviceID, std::to_string(n.EventID));
    cameraKey = markKey(deviceID, n.Camera);
    e.sent = sent_.contains(eventKey);
    // Turns a steady mark into a wall time so that e.at - e.last equals the steady time passed.
    // With a mark at 5,000 and steady now 35,000, last is e.at - 30,000, whatever the wall clock
    // reads.
    if (auto l = last_.find(cameraKey); l != last_.end()) e.last = e.at - (steady - l->second);
  }
  std::optional<Notification> out = decideAlert(stored, c, n, e);
  if (!out) return out;
  out->Ask = askForDevice(user, out->Ask, c);
  if (!deviceID.empty()) {
    auto p = phone_.find(deviceID);
    out->Phone = p != phone_.end() ? p->second : defaultPhoneAlerts();
  }
  // Marks are set only once the alert is granted, so one that was held back does not start a
  // cooldown or use up its event. Lookup and marking share one lock, so two deliveries of an event
  // cannot both find it unsent.
  if (commit && tracked && !deviceID.empty()) {
    sent_[std::move(eventKey)] = steady;
    last_[std::move(cameraKey)] = steady;
  }
  return out;
}

std::pair<bool, bool> alertStore::wants(bool general, const Notification& n) {
  std::vector<std::string> ids;
  {
    // Only the ids are gathered under the lock, because get and decide below each take the same
    // mutex, which is not recursive.
    std::lock_guard lock(mu_);
    for (const auto& [id, c] : docs_)
      if (c.Enabled && (c.Rules == "custom" || (general && c.Picture == "animated"))) ids.push_back(id);
  }
  bool custom = false, animated = false;
  for (const std::string& id : ids) {
    std::optional<DeviceAlerts> c = get(id);
    if (!c) continue;
    std::optional<User> owner;
    if (!c->User.empty() && !(owner = app_.userByID(c->User))) continue;  // its user is gone
    Notification copy = n;
    // Without general delivery, a device that follows the cameras must not count as taking n.
    // Choices are read again after the first pass, so one may have changed from custom since.
    if (c->Rules != "custom") copy.DevOnly = !general;
    // Asks without committing, so finding out who wants the alert uses up no event and starts no
    // cooldown.
    if (!decide(id, owner ? &*owner : nullptr, false, copy)) continue;
    custom |= c->Rules == "custom";
    animated |= c->Picture == "animated";
  }
  return {custom, animated};
}

// ---- alertPlan ----

std::optional<Notification> alertPlan::get(alertStore& store, std::string_view deviceID, const User* user,
                                           const Notification& n) {
  // Recipients without an id cannot be told apart, so a remembered answer for one would wrongly
  // serve another with different rights.
  if (deviceID.empty()) return store.decide(deviceID, user, false, n);
  std::lock_guard lock(mu_);
  auto it = done_.find(deviceID);
  if (it == done_.end()) {
    // Runs with the plan's mutex held, so a second delivery to the same device waits and then
    // finds the answer. Deciding again would meet the mark just set and refuse the alert.
    std::optional<Notification> d = store.decide(deviceID, user, true, n);
    planRes r;
    r.ok = d.has_value();
    if (d) {
      r.no = std::move(*d);
      r.no.plan.reset();  // the plan keeps this copy: holding the plan back would keep both forever
    }
    // Refusals are kept too, so a device that was turned down is not asked about again through
    // another stream.
    it = done_.emplace(std::string(deviceID), std::move(r)).first;
  }
  if (!it->second.ok) return std::nullopt;
  return it->second.no;
}

}  // namespace wv
