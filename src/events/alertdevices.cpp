/*
 * Builds the list of devices that can receive alerts and serves the routes that read, change, test
 * and forget one of them. AlertDevices joins sessions, push subscriptions, open streams and stored
 * choices into rows; alertDevice picks one row out of that list, so the list's user filter decides
 * which device a caller may reach. The routes that take an id go through routeDevice, which works
 * out the calling device with deviceFor and has written the 404 when it returns nothing. A test
 * alert is a notification with a target and leaves through sendTestAlert, at once or after a
 * delay.
 */
#include "events/alertdevices.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/clock.h"
#include "base/random.h"
#include "base/text.h"
#include "core/auth_state.h"
#include "core/hub.h"
#include "core/sessions.h"
#include "core/settings.h"
#include "core/users.h"
#include "events/alerttext.h"
#include "events/events.h"
#include "events/notify.h"
#include "events/phonealerts.h"
#include "events/services.h"
#include "net/api.h"
#include "core/router.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr std::string_view kGone = "That device isn't signed in any more. Refresh the page.";
constexpr std::string_view kNoAlerts = "This sign-in can't get alerts (wall screens and assistant keys don't).";
constexpr std::string_view kNotChoices = "That didn't look like alert settings.";
constexpr std::string_view kNotPhone = "That didn't look like phone alert settings.";
constexpr std::string_view kNotConnected =
    "This device isn't connected for alerts right now. Open the app (or turn on alerts in this browser) and "
    "try again.";
constexpr std::string_view kOwnDevice = "This is the device you're using. Use Sign out instead.";
constexpr std::string_view kTestBody = "If you can read this, alerts reach this device.";
// Added to the name of a push subscription listed on its own; one whose session is listed only
// sets Push on that row.
constexpr std::string_view kClosedSuffix = " (alerts while closed)";
constexpr int64_t kMaxTestDelaySec = 15;
constexpr int kTestEvents = 20;

int64_t authNow(const EventServices& app) { return app.auth ? app.auth->now() : nowMs(); }

// The choices as the API shows them: a device's own user is its business, not the page's.
struct ChoicesReply {
  DeviceAlerts alerts;
  bool custom = false;
  static constexpr auto jsonFields() {
    return json::fields(json::field("alerts", &ChoicesReply::alerts), json::field("custom", &ChoicesReply::custom));
  }
};

struct TestReply {
  // Stays true in each reply built here. The other two tell which ways were open when the test was
  // asked for, not that the alert arrived.
  bool ok = true;
  bool online = false;
  bool push = false;
  static constexpr auto jsonFields() {
    return json::fields(json::field("ok", &TestReply::ok), json::field("online", &TestReply::online),
                        json::field("push", &TestReply::push));
  }
};

std::string mediaChoice(const EventServices& app) { return app.Settings()->Notifications.Media; }

// The stored choices without their user, or the defaults; and whether they are stored.
std::pair<DeviceAlerts, bool> choicesOf(const EventServices& app, std::string_view id, std::string_view media) {
  // Without an alert store the defaults stand in and the second value is false.
  std::optional<DeviceAlerts> c = app.alerts ? app.alerts->get(id) : std::nullopt;
  const bool stored = c.has_value();
  DeviceAlerts out = stored ? std::move(*c) : defaultDeviceAlerts(media);
  out.User.clear();
  return {std::move(out), stored};
}

// The device the route's {id} names for its caller, or nothing once the 404 is written.
std::optional<AlertDevice> routeDevice(const EventServices& app, Route& r, std::string& thisDevice) {
  thisDevice = deviceFor(app, r);
  std::optional<AlertDevice> d;
  // A missing caller or alert store ends in the 404 as well, so a handler that got a device may
  // use r.user and app.alerts without a check.
  if (r.user && app.alerts) d = alertDevice(app, *r.user, r.param("id"), thisDevice);
  if (!d) writeErr(r.res, 404, kGone);
  return d;
}

// Delivers a test alert now: a live message that only the target device's streams take (each
// stream's copy decided by the alert's plan), and when the device has push, the web pushes on a task
// of their own, which again only the target passes.
void sendTestAlert(const EventServices& app, Notification n, bool push) {
  // Stamped again here, because a delayed alert was built some seconds before it goes out.
  n.TS = nowMs();
  if (app.hub && app.alerts) {
    app.hub->send("notification", {}, n.Camera,
                  [&app, &n](std::string_view dev, const User* user) -> std::optional<json::Raw> {
                    std::optional<Notification> mine = n.plan->get(*app.alerts, dev, user, n);
                    if (!mine) return std::nullopt;
                    return json::Raw{json::encode(*mine)};
                  });
  }
  // Comes after the live message because n is moved into the task. The services are captured by
  // copy, as the task can outlive this call.
  if (push && app.notify)
    (void)app.tasks().spawn([app, n = std::move(n)](const Ctx&) { (void)app.notify->webPushAll(n); });
}

}  // namespace

std::string sentence(std::string_view message) {
  std::string out(message);
  // Only an ASCII letter changes: the bytes of a longer character (a typographic quotation mark, say)
  // are never touched one by one.
  if (!out.empty()) out[0] = upperASCII(out[0]);
  // Added without looking at what the text ends with: "unknown mode" becomes "Unknown mode.", and
  // an empty message becomes a lone full stop.
  out += '.';
  return out;
}

Duration testDelay(const Request& req) {
  const std::string v = req.queryValue("delay");
  int64_t secs = 0;
  // The number must use up the whole text: "10" waits 10 seconds and "60" is cut to 15, while "5s"
  // and a number too large for int64_t give no wait at all.
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || secs <= 0) return Duration::zero();
  return std::chrono::seconds(std::min(secs, kMaxTestDelaySec));
}

std::optional<sessRow> sessionByDevice(const EventServices& app, std::string_view deviceID) {
  // 18 is the two characters of "s-" plus the 16 that the query compares.
  if (deviceID.size() != 18 || !deviceID.starts_with("s-")) return std::nullopt;
  const std::string_view prefix = deviceID.substr(2);
  if (prefix.find_first_of("%_") != std::string_view::npos) return std::nullopt;
  // A plain prefix comparison: the id is never read as a pattern.
  auto row = app.db().queryOne<std::string, std::string, std::string, std::string, int64_t>(
      "SELECT token, user_id, kind, name, last_used FROM sessions WHERE substr(token, 1, 16) = ? AND expires > ? "
      "LIMIT 1",
      prefix, authNow(app));
  // The outer value is empty when the query failed, the inner one when no row matched; both read
  // as no session.
  if (!row || !*row) return std::nullopt;
  auto& [token, user, kind, name, last] = **row;
  return sessRow{sessionDeviceID(token), std::move(user), std::move(kind), std::move(name), last};
}

std::string deviceFor(const EventServices& app, const Route& r) {
  std::string token;
  if (std::string_view h = r.req.header("Authorization"); h.starts_with("Bearer ")) token = std::string(h.substr(7));
  else token = r.req.queryValue("t");
  // A token counts only when it opens a session of kind "device"; otherwise the route's own
  // session decides below.
  if (!token.empty())
    if (std::optional<Auth> a = app.sessionFor(token); a && a->session.kind == "device")
      return sessionDeviceID(a->session.tokenHash);

  const Session* s = r.session;
  if (!s || s->tokenHash.empty()) return {};
  std::string own = sessionDeviceID(s->tokenHash);
  if (s->kind != "web" || !app.alerts) return own;
  // A companion app that shows this application inside itself, with a device key this browser
  // session made, speaks as that app device: the one of them used last.
  std::optional<sessRow> best;
  for (const std::string& id : app.alerts->linkedTo(own)) {
    std::optional<sessRow> row = sessionByDevice(app, id);
    // Links whose session has expired or is not a device are passed over. With last uses 100 and
    // 250 the second is taken; on equal times the first one found stays.
    if (row && row->kind == "device" && (!best || row->lastUsed > best->lastUsed)) best = std::move(row);
  }
  return best ? best->device : own;
}

std::vector<AlertDevice> AlertDevices(const EventServices& app, std::string_view userFilter, std::string_view thisDevice) {
  const std::string media = mediaChoice(app);
  const std::map<std::string, int> streams = app.hub ? app.hub->Devices() : std::map<std::string, int>{};
  std::unordered_map<std::string, std::string> names;
  DocList<UserDoc> users = app.db().ListDocs<UserDoc>("user");
  for (UserDoc& u : users.docs) names.emplace(std::move(u.ID), std::move(u.Username));

  const std::vector<Session> sessions = app.sessions("");
  std::set<std::string> sessionIDs;
  // Takes in each session whatever its user, kind or expiry, ahead of the checks in the loop
  // below.
  for (const Session& s : sessions) sessionIDs.insert(sessionDeviceID(s.tokenHash));
  const std::set<std::string> linked = app.alerts ? app.alerts->linkedBrowsers(sessionIDs) : std::set<std::string>{};

  std::vector<AlertDevice> out;
  // Shared by both sources: drops rows of other users, then fills in what does not depend on the
  // source. ID and UserID must be set before the call, since the lookups use them.
  auto add = [&](AlertDevice d) {
    if (!userFilter.empty() && d.UserID != userFilter) return;
    if (auto it = names.find(d.UserID); it != names.end()) d.User = it->second;
    auto n = streams.find(d.ID);
    d.Online = n != streams.end() && n->second > 0;
    d.This = !thisDevice.empty() && d.ID == thisDevice;
    std::tie(d.Alerts, d.Custom) = choicesOf(app, d.ID, media);
    d.Phone = app.alerts ? app.alerts->phoneOf(d.ID).first : defaultPhoneAlerts();
    out.push_back(std::move(d));
  };

  const int64_t now = authNow(app);
  std::set<std::string> listed;  // ids of the session entries
  for (const Session& s : sessions) {
    if ((s.kind != "web" && s.kind != "device") || s.expires < now) continue;
    std::string id = sessionDeviceID(s.tokenHash);
    // A browser that an app device was made from is left out, unless it is the one asking: that
    // one must still find itself under "this".
    if (linked.contains(id) && id != thisDevice) continue;
    AlertDevice d;
    d.ID = id;
    d.Kind = s.kind == "device" ? "app" : "browser";
    d.Name = s.name;
    d.UserID = s.userId;
    d.LastSeen = s.lastUsed;
    // The call to add may drop the row, so the growth of out tells whether it was kept. Only kept
    // ids go into listed, which the subscriptions are matched against.
    const std::size_t before = out.size();
    add(std::move(d));
    if (out.size() > before) listed.insert(std::move(id));
  }

  auto subs = app.db().query<std::string, std::string, std::string, int64_t, std::string>(
      "SELECT endpoint, user_id, name, created, session FROM push_subs");
  if (subs) {
    for (auto& [endpoint, user, name, created, session] : *subs) {
      // A subscription of a listed session only marks that row. One without a session, or whose
      // session was left out above, becomes a row of its own.
      if (!session.empty() && listed.contains(session)) {
        for (AlertDevice& d : out)
          if (d.ID == session) d.Push = true;
        continue;
      }
      AlertDevice d;
      d.ID = pushDeviceID(endpoint);
      d.Kind = "browser";
      d.Name = (name.empty() ? std::string("Browser") : name) + std::string(kClosedSuffix);
      d.UserID = user;
      d.LastSeen = created;
      d.Push = true;
      add(std::move(d));
    }
  }

  // Stable, so rows with the same time keep the order they were added in, sessions before
  // subscriptions.
  std::stable_sort(out.begin(), out.end(), [](const AlertDevice& a, const AlertDevice& b) {
    if (a.This != b.This) return a.This;
    return a.LastSeen > b.LastSeen;
  });
  return out;
}

std::optional<AlertDevice> alertDevice(const EventServices& app, const User& user, std::string_view id, std::string_view thisDevice) {
  // "this" without a known calling device gives an empty id, which ends the search before a list
  // is built.
  const std::string_view want = id == "this" ? thisDevice : id;
  if (want.empty()) return std::nullopt;
  // The whole list is built to find one device, so the row has passed the same checks and carries
  // the same fields as on the list page.
  for (AlertDevice& d : AlertDevices(app, user.Role == "admin" ? std::string_view() : user.ID, thisDevice))
    if (d.ID == want) return std::move(d);
  return std::nullopt;
}

void forgetDevice(const EventServices& app, std::string_view deviceID) {
  if (deviceID.starts_with("s-")) {
    app.revokeSession(deviceID.substr(2));
  } else if (deviceID.starts_with("p-")) {
    // There is no lookup by id here: the id of each stored endpoint is computed and compared, and
    // each match is deleted.
    if (auto endpoints = app.db().query<std::string>("SELECT endpoint FROM push_subs")) {
      for (const std::string& e : *endpoints)
        if (pushDeviceID(e) == deviceID) (void)app.db().exec("DELETE FROM push_subs WHERE endpoint=?", e);
    }
  }
  // Runs for either kind of id, also when no session or subscription was found.
  if (app.alerts) app.alerts->remove(deviceID);
}

// ---- Routes ----

void hAlertDevicesList(const EventServices& app, Route& r) {
  const std::string me = deviceFor(app, r);
  const bool admin = r.user->Role == "admin";
  writeJSON(r.res, 200, AlertDevices(app, admin ? std::string_view() : std::string_view(r.user->ID), me));
}

void hAlertDeviceThis(const EventServices& app, Route& r) {
  const std::string me = deviceFor(app, r);
  std::optional<AlertDevice> d = alertDevice(app, *r.user, "this", me);
  // Reached when deviceFor found no device, or one that AlertDevices leaves out, such as a session
  // that is neither "web" nor "device".
  if (!d) return writeErr(r.res, 404, kNoAlerts);
  writeJSON(r.res, 200, *d);
}

void hDeviceAlertsGet(const EventServices& app, Route& r) {
  std::string me;
  std::optional<AlertDevice> d = routeDevice(app, r, me);
  if (!d) return;
  writeJSON(r.res, 200, ChoicesReply{d->Alerts, d->Custom});
}

void hDeviceAlertsSave(const EventServices& app, Route& r) {
  std::string me;
  std::optional<AlertDevice> d = routeDevice(app, r, me);
  if (!d) return;
  DeviceAlerts c;
  if (!readJSON(r.req, c)) return writeErr(r.res, 400, kNotChoices);
  // The choices are checked against the device's owner, who is not the caller when an
  // administrator edits another user's device. An owner who is gone is passed as null.
  std::optional<User> owner = app.userByID(d->UserID);
  if (auto st = cleanDeviceAlerts(app, c, owner ? &*owner : nullptr); !st)
    return writeErr(r.res, 400, sentence(st.error().message()));
  // Set after the body is read, because the body can carry a "user" of its own; the device's owner
  // replaces it.
  c.User = d->UserID;
  if (auto st = app.alerts->save(d->ID, c); !st) return writeErr(r.res, 500, st.error());
  // Read back so that the reply shows what the store holds; the checked input stands in if the
  // read gives nothing.
  DeviceAlerts saved = app.alerts->get(d->ID).value_or(std::move(c));
  saved.User.clear();
  writeJSON(r.res, 200, ChoicesReply{std::move(saved), true});
}

void hDeviceAlertsReset(const EventServices& app, Route& r) {
  std::string me;
  std::optional<AlertDevice> d = routeDevice(app, r, me);
  if (!d) return;
  app.alerts->resetChoices(d->ID);
  writeJSON(r.res, 200, ChoicesReply{defaultDeviceAlerts(mediaChoice(app)), false});
}

void hAlertDeviceTest(const EventServices& app, Route& r) {
  std::string me;
  std::optional<AlertDevice> d = routeDevice(app, r, me);
  if (!d) return;
  // Push alone is enough: a device without an open stream can still get the test as a web push.
  if (!d->Online && !d->Push) return writeErr(r.res, 400, kNotConnected);

  Notification n;
  n.ID = randID(8);
  n.Title = "Test alert for " + d->Name;
  n.Body = std::string(kTestBody);
  n.URL = "/";
  n.Priority = "normal";
  n.Test = true;
  n.TS = nowMs();
  n.Target = d->ID;

  // A recent picture shows what a real alert would carry, from a camera the device's owner may see.
  std::optional<User> owner = app.userByID(d->UserID);
  // When the owner is gone, the caller's own rights decide which camera may be shown.
  const User* viewer = owner ? &*owner : r.user;
  EventQuery q;
  q.Limit = kTestEvents;
  // A failed list is no error: the alert then goes out with its plain text and the link "/".
  if (auto events = ListEvents(app, q)) {
    for (const Event& ev : *events) {
      if (ev.Snapshot.empty() || !userCanSee(viewer, ev.Camera)) continue;
      const std::string id = std::to_string(ev.ID);
      n.EventID = ev.ID;
      n.Camera = ev.Camera;
      n.Cat = alertCategory(ev.Kind, ev.Label);
      n.Image = "/api/events/" + id + "/snapshot.jpg";
      if (!ev.Gif.empty()) n.Gif = "/api/events/" + id + "/preview.gif";
      n.URL = "/#/events/" + id;
      n.Body = std::string(kTestBody) + " Picture: " + eventTitle(app, ev) + ".";
      break;
    }
  }
  n.Media = mediaChoice(app);
  // Must be set before the alert is sent, as sendTestAlert uses the plan without a check.
  n.plan = std::make_shared<alertPlan>();

  const Duration wait = testDelay(r.req);
  if (wait > Duration::zero() && app.alerts && app.alerts->after) {
    // The alert and the push flag are copied, as the handler does not wait for this to run. The
    // flag is the one from the request, while the live message goes through the hub as it is when
    // the wait ends.
    app.alerts->after(wait, [app, n, push = d->Push] { sendTestAlert(app, n, push); });
  } else {
    sendTestAlert(app, std::move(n), d->Push);
  }
  writeJSON(r.res, 200, TestReply{true, d->Online, d->Push});
}

void hAlertDeviceForget(const EventServices& app, Route& r) {
  std::string me;
  std::optional<AlertDevice> d = routeDevice(app, r, me);
  if (!d) return;
  // This follows deviceFor, so a browser that speaks for a linked app device cannot forget that
  // device either.
  if (d->This) return writeErr(r.res, 400, kOwnDevice);
  forgetDevice(app, d->ID);
  writeOK(r.res);
}

void hPhoneAlertsGet(const EventServices& app, Route& r) {
  std::string me;
  std::optional<AlertDevice> d = routeDevice(app, r, me);
  if (!d) return;
  writeJSON(r.res, 200, d->Phone);
}

void hPhoneAlertsSave(const EventServices& app, Route& r) {
  std::string me;
  std::optional<AlertDevice> d = routeDevice(app, r, me);
  if (!d) return;
  PhoneAlerts p;
  if (!readJSON(r.req, p)) return writeErr(r.res, 400, kNotPhone);
  if (auto st = cleanPhoneAlerts(p); !st) return writeErr(r.res, 400, sentence(st.error().message()));
  if (auto st = app.alerts->savePhone(d->ID, p); !st) return writeErr(r.res, 500, st.error());
  // Read back from the store rather than echoed, so the reply matches what the next device list
  // shows.
  writeJSON(r.res, 200, app.alerts->phoneOf(d->ID).first);
}

void hPhoneAlertsReset(const EventServices& app, Route& r) {
  std::string me;
  std::optional<AlertDevice> d = routeDevice(app, r, me);
  if (!d) return;
  // The reset gives nothing to check here; the reply is the default settings, not a read of the
  // store.
  app.alerts->resetPhone(d->ID);
  writeJSON(r.res, 200, defaultPhoneAlerts());
}

}  // namespace wv
