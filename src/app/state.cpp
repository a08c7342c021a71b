#include "app/state.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>

#include <fmt/core.h>

#include "ai/ai.h"
#include "app/app.h"
#include "base/clock.h"
#include "base/outbound.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/config.h"
#include "core/hub.h"
#include "core/layout.h"
#include "core/quotas.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "core/settings_values.h"
#include "core/signin.h"
#include "core/timeloc.h"
#include "core/users.h"
#include "events/devicealerts.h"
#include "events/events.h"
#include "events/webpush.h"
#include "net/api.h"
#include "app/app_route.h"
#include "net/url.h"
#include "people/people.h"
#include "recognition/localdet.h"
#include "smarthome/devices.h"
#include "store/db.h"
#include "streams/health.h"
#include "streams/streams.h"

namespace wv {

namespace {

// One notification channel as every page may see it: nothing of its configuration.
struct ChannelView {
  std::string ID;
  std::string Kind;
  std::string Name;
  static constexpr auto jsonFields() {
    using R = ChannelView;
    return json::fields(json::field("id", &R::ID), json::field("kind", &R::Kind), json::field("name", &R::Name));
  }
};

struct StateUser {
  std::string ID;
  bool People = false;
  std::string Role;
  std::string Username;
  static constexpr auto jsonFields() {
    using R = StateUser;
    return json::fields(json::field("id", &R::ID), json::field("people", &R::People), json::field("role", &R::Role),
                        json::field("username", &R::Username));
  }
};

// POST /api/push/subscribe. The subscription is kept as the JSON text received.
struct SubscribeBody {
  json::Raw Subscription;
  std::string Name;
  static constexpr auto jsonFields() {
    return json::fields(json::field("subscription", &SubscribeBody::Subscription),
                        json::field("name", &SubscribeBody::Name));
  }
};

// The endpoint of a subscription, and the body of POST /api/push/unsubscribe.
struct EndpointBody {
  std::string Endpoint;
  static constexpr auto jsonFields() { return json::fields(json::field("endpoint", &EndpointBody::Endpoint)); }
};

std::string trimTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Every browser asks for the snapshot every 30 seconds; two of its parts come from the database and
// are kept here between changes, each with the change counter of its table read before the query.
struct StateCache {
  struct Unseen {
    uint64_t events = 0;  // the events table's change counter
    int64_t from = 0;     // the start of the window it was counted for
    int64_t oldest = 0;   // the earliest start among the counted events; INT64_MAX when none
    std::vector<std::tuple<std::string, int64_t, int64_t>> perCamera;  // camera, count, earliest start
  };
  struct Layouts {
    uint64_t docs = 0;
    std::shared_ptr<const std::vector<json::Raw>> list;
  };

  std::mutex mu;
  std::optional<Unseen> unseen;
  std::optional<Layouts> layouts;
};

std::shared_ptr<StateCache> newStateCache() { return std::make_shared<StateCache>(); }

namespace {

// The unseen counts per camera: events started within the last 7 days, not reviewed and not hidden
// automatically. The window's end is open, so as time passes events only leave it; the counts stay
// right until a counted event leaves (or the events change, or the clock steps back). Nothing when
// the store fails.
std::optional<StateCache::Unseen> unseenCounts(App& app) {
  StateCache& c = *app.stateCache;
  const int64_t from = nowMs() - kUnseenWindowMs;
  const uint64_t events = app.db().changes("events");
  {
    std::lock_guard lock(c.mu);
    if (c.unseen && c.unseen->events == events && c.unseen->from <= from && from <= c.unseen->oldest)
      return c.unseen;
  }
  // The week's range of the index of unseen events (without statistics the planner would rather walk
  // every camera's index entries in camera order than sort the few groups).
  auto rows = app.db().query<std::string, int64_t, int64_t>(
      "SELECT camera, COUNT(*), MIN(start) FROM events INDEXED BY ev_unseen WHERE reviewed=0 AND "
      "verdict<>'auto-false' AND start >= ? GROUP BY camera",
      from);
  if (!rows) return std::nullopt;
  StateCache::Unseen u{events, from, INT64_MAX, std::move(*rows)};
  for (const auto& row : u.perCamera) u.oldest = std::min(u.oldest, std::get<2>(row));
  std::lock_guard lock(c.mu);
  if (app.db().changes("events") == events) c.unseen = u;
  return u;
}


// The machine's own address as outboundIP finds it (a socket and three system calls), found again
// at most every ten seconds: every snapshot reports it, and it changes only when the network does.
std::string localAddress() {
  static constexpr auto kRecheck = std::chrono::seconds(10);
  static std::mutex mu;
  static std::string address;
  static std::optional<TimePoint> at;
  const TimePoint now = Clock::now();
  {
    std::lock_guard lock(mu);
    if (at && now - *at < kRecheck) return address;
  }
  std::string fresh = outboundIP();
  std::lock_guard lock(mu);
  address = fresh;
  at = now;
  return fresh;
}

// The wall-screen layouts in the store's listing order.
std::shared_ptr<const std::vector<json::Raw>> layouts(App& app) {
  StateCache& c = *app.stateCache;
  const uint64_t docs = app.db().changes("docs");
  {
    std::lock_guard lock(c.mu);
    if (c.layouts && c.layouts->docs == docs) return c.layouts->list;
  }
  auto read = app.db().ListDocs<json::Raw>("layout");
  auto list = std::make_shared<const std::vector<json::Raw>>(std::move(read.docs));
  // A list cut short by an error is answered but not kept.
  std::lock_guard lock(c.mu);
  if (!read.err && app.db().changes("docs") == docs) c.layouts = StateCache::Layouts{docs, list};
  return list;
}

// Moves the alert choices saved under a push endpoint's device id to the signed-in session's device
// id (when that has none of its own), so the choices follow the sign-in rather than the endpoint.
void moveAlertChoices(App& app, const std::string& pushDev, const std::string& sessionDev) {
  if (!app.alerts) return;
  std::optional<DeviceAlerts> choices = app.alerts->get(pushDev);
  if (!choices) return;
  if (!sessionDev.empty() && !app.alerts->get(sessionDev)) {
    // Keep them where they are when they cannot be saved under the new id: losing them is worse.
    if (!app.alerts->save(sessionDev, *choices)) return;
  }
  app.alerts->remove(pushDev);
}

}  // namespace

// Of those, the events of the cameras the user may see. Counted per camera so the visibility rule is
// the one userCanSee applies.
int64_t unseenFor(App& app, const User* user) {
  auto counts = unseenCounts(app);
  if (!counts) return 0;
  int64_t n = 0;
  for (const auto& [camera, count, oldest] : counts->perCamera)
    if (userCanSee(user, camera)) n += count;
  return n;
}

PublicCamera publicCamera(const Camera& cam, bool full) {
  PublicCamera p;
  p.Brand = cam.Brand;
  p.Enabled = cam.Enabled;
  p.Features = cam.Features;
  if (full) p.Full = cameraForEditor(cam);
  p.Group = cam.Group;
  p.HasSub = !cam.SubURL.empty();
  p.ID = cam.ID;
  p.Live = cam.Live;
  p.Name = cam.Name;
  p.Notify.Enabled = cam.Notify.Enabled;
  p.Order = cam.Order;
  p.PTZ = cam.PTZ;
  p.Record.Mode = cam.Record.Mode;
  p.Rotate = cam.Rotate;
  p.TwoWayAudio = cam.TwoWayAudio;
  p.Visits = cam.Visits;
  p.Zones = cam.Zones;
  return p;
}

std::shared_ptr<const Camera> camForUser(const Registry& reg, Route& r) {
  std::string_view id = r.param("id");
  std::shared_ptr<const Camera> cam = reg.Camera(id);
  if (!cam || !userCanSee(userOf(r), cam->ID)) {
    writeErr(r.res, 404, "camera not found");
    return nullptr;
  }
  return cam;
}

Addresses addresses(App& app) {
  const auto settings = app.Settings();
  const Settings& s = *settings;
  Addresses a;
  a.Home = s.Access.HomeURL;
  if (a.Home.empty()) {
    std::string host = app.cfg().PublicHost;
    if (host.empty()) host = localAddress();
    if (!host.empty()) a.Home = "http://" + joinHostPort(host, std::to_string(app.cfg().Port));
  }
  if (!s.Access.Mode.empty() && s.Access.Mode != "home") a.Away = s.Access.AwayURL;
  a.Home = trimTrailingSlashes(std::move(a.Home));
  a.Away = trimTrailingSlashes(std::move(a.Away));
  a.Mode = s.Access.Mode.empty() ? "home" : s.Access.Mode;
  return a;
}

void hState(App& app, Route& r) {
  const User* user = userOf(r);  // a wall screen's is the viewer copy
  const bool admin = user && user->Role == "admin";
  const auto settings = app.Settings();
  const Settings& s = *settings;

  const CameraList every = app.Cameras();
  std::vector<const Camera*> cams;
  for (const Camera& c : every)
    if (userCanSee(user, c.ID)) cams.push_back(&c);

  std::vector<Event> active;
  if (app.events)
    for (Event& ev : app.events->Active())
      if (userCanSee(user, ev.Camera)) active.push_back(std::move(ev));
  std::sort(active.begin(), active.end(), [](const Event& a, const Event& b) { return a.ID < b.ID; });

  std::map<std::string, json::Raw> health;
  {
    std::map<std::string, json::Raw> all = cameraHealth(app);
    for (const Camera* c : cams)
      if (auto it = all.find(c->ID); it != all.end()) health.emplace(c->ID, std::move(it->second));
  }

  std::vector<ChannelView> channels;
  if (s.Notifications.Channels)
    for (const Channel& ch : *s.Notifications.Channels) channels.push_back({ch.ID, ch.Kind, ch.Name});

  std::string out;
  json::Writer w(out);
  w.beginObject();  // keys in byte order
  w.key("active");
  json::encodeValue(w, active);
  w.key("addresses");
  json::encodeValue(w, addresses(app));
  w.key("aiReady");
  w.value(app.ai && app.ai->provider("").has_value());
  w.key("cameras");
  w.beginArray();
  for (const Camera* c : cams) json::encodeValue(w, publicCamera(*c, admin));
  w.endArray();
  w.key("channels");
  json::encodeValue(w, channels);
  w.key("clock");
  w.value(s.Clock == "24" ? "24" : "12");
  w.key("devices");
  json::encodeValue(w, devicesFor(app.devices.get(), admin));
  // Without the engine's program nothing is streamed or recorded; the pages say so, and tell an
  // administrator how to put it in place.
  const bool engineMissing = app.streams && app.streams->missing();
  w.key("engine");
  w.beginObject();
  if (engineMissing && admin) {
    w.key("fix");
    w.value(app.streams->missingFix());
  }
  w.key("missing");
  w.value(engineMissing);
  w.endObject();
  w.key("eventVideo");
  w.value(s.Performance.EventVideo.empty() ? std::string_view("fast") : std::string_view(s.Performance.EventVideo));
  w.key("health");
  json::encodeValue(w, health);
  w.key("layouts");
  if (seesEveryCamera(user)) {
    json::encodeValue(w, *layouts(app));
  } else {
    w.beginArray();
    for (const json::Raw& l : *layouts(app)) json::encodeValue(w, layoutFor(l, user));
    w.endArray();
  }
  w.key("liveDefault");
  w.value(s.Performance.LiveDefault);
  w.key("localReady");
  w.value(app.local && app.local->Available());
  w.key("mode");
  w.value(s.Mode);
  w.key("modes");
  w.beginArray();
  for (std::string_view m : kHouseModes) w.value(m);
  w.endArray();
  w.key("siteName");
  w.value(s.SiteName);
  w.key("timezone");
  w.value(zoneName(s));
  w.key("unseen");
  w.value(static_cast<long long>(unseenFor(app, user)));
  w.key("user");
  if (user) {
    bool people = user->People ? *user->People : user->Role == "admin";
    json::encodeValue(w, StateUser{user->ID, people && app.people && app.people->Cfg().On, user->Role,
                                   user->Username});
  } else {
    w.null();
  }
  w.key("vapid");
  w.value(s.VAPID.Public);
  w.key("version");
  w.value(WV_VERSION);
  w.endObject();
  writeJSONText(r.res, 200, out);
}

void hPushSubscribe(App& app, Route& r) {
  SubscribeBody body;
  if (auto st = readJSON(r.req, body); !st) return writeErr(r.res, 400, st.error());

  EndpointBody given;
  (void)json::decode(body.Subscription.text, given);  // anything but an object with an endpoint: none
  if (given.Endpoint.empty()) return writeErr(r.res, 400, "missing subscription");
  // The server later posts encrypted alerts to this address: only a push service over TLS on the
  // internet, never a plain-HTTP address or a host on this machine or its network a caller might point at.
  if (!startsWithFoldASCII(given.Endpoint, "https://"))
    return writeErr(r.res, 400, "the push subscription's endpoint must be an https:// address");
  if (given.Endpoint.size() > kMaxPushEndpoint)
    return writeErr(r.res, 400, "the push subscription's endpoint is too long");
  auto link = parseURL(given.Endpoint);
  if (!link || !checkPublicHost(link->hostname()))
    return writeErr(r.res, 400, "the push subscription's endpoint must be a push service on the internet");
  // Only what a push needs is kept: the endpoint and the browser's two keys, which must be a P-256
  // point and a 16-byte secret.
  auto sub = readSubscription(body.Subscription.text);
  if (!sub) return writeErr(r.res, 400, "the push subscription's keys are not valid");
  const std::string data = json::encode(*sub);

  std::string name(cutUTF8(body.Name.empty() ? userAgentName(r.req.header("User-Agent")) : body.Name, kMaxPushName));
  std::string dev = callerDevice(app.host(), r);
  const std::string userID = r.user ? r.user->ID : std::string();
  // The quota and the row in one step. A row that was not stored is never answered ok: the page would
  // take the phone for subscribed and it would get no alert.
  Status st = app.db().tx([&](Tx& t) -> Status {
    if (auto ok = pushSubscriptionAllowed(t, dev, userID, sub->Endpoint); !ok) return ok;
    return t.exec(
        "INSERT INTO push_subs(endpoint,user_id,data,name,created,session) VALUES(?,?,?,?,?,?) "
        "ON CONFLICT(endpoint) DO UPDATE SET user_id=excluded.user_id, data=excluded.data, "
        "session=excluded.session",
        sub->Endpoint, userID, data, name, nowMs(), dev);
  });
  if (!st && st.error().is(Errc::limit)) return writeErr(r.res, 409, st.error());
  if (!st) {
    logf("push subscribe: {}", st.error());
    return writeErr(r.res, 500, "the subscription could not be stored");
  }
  moveAlertChoices(app, pushDeviceID(sub->Endpoint), dev);
  writeOK(r.res);
}

void hPushUnsubscribe(App& app, Route& r) {
  EndpointBody body;
  if (auto st = readJSON(r.req, body); !st) return writeErr(r.res, 400, st.error());
  if (!body.Endpoint.empty()) {
    (void)app.db().exec("DELETE FROM push_subs WHERE endpoint=?", body.Endpoint);
    if (app.alerts) app.alerts->remove(pushDeviceID(body.Endpoint));
  }
  writeOK(r.res);
}

void routesState(Router& r, App& app) {
  r.route("GET /api/state", "user", withApp(app, hState));
  // A subscription is an endpoint and two keys: a few kilobytes at most.
  r.route("POST /api/push/subscribe", "user", withApp(app, hPushSubscribe), {.bodyLimit = kSmallBody});
  r.route("POST /api/push/unsubscribe", "user", withApp(app, hPushUnsubscribe), {.bodyLimit = kSmallBody});
}

}  // namespace wv
