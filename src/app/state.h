// The state snapshot the browser application draws its pages from (GET /api/state), what of a camera
// an ordinary page may see, the camera named in a request path for its caller, and the web-push
// subscriptions of browsers.
//
// The snapshot is made per caller (only the cameras the user may see; camera and device secrets only
// for administrators) and is the same bytes for an unchanged system, because browsers poll it every
// 30 seconds and redraw only when it changed: objects are written with their keys in byte order and
// lists that come in no fixed order are sorted.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "core/camera.h"

namespace wv {

class App;
class Registry;
class Router;
struct Route;
struct User;

// A camera as every page may see it: no stream links, host, login or password. `full` (administrators
// only) is the whole camera in its editor form, secrets masked. Keys in byte order.
struct PublicCamera {
  struct RecordMode {
    std::string Mode;
    static constexpr auto jsonFields() { return json::fields(json::field("mode", &RecordMode::Mode)); }
  };
  struct NotifyOn {
    bool Enabled = false;
    static constexpr auto jsonFields() { return json::fields(json::field("enabled", &NotifyOn::Enabled)); }
  };

  std::string Brand;
  bool Enabled = false;
  wv::Features Features;
  std::optional<Camera> Full;
  std::string Group;
  bool HasSub = false;
  std::string ID;
  LiveCfg Live;
  std::string Name;
  NotifyOn Notify;
  int Order = 0;
  bool PTZ = false;
  RecordMode Record;
  int Rotate = 0;
  bool TwoWayAudio = false;
  std::optional<VisitsCfg> Visits;  // null when the camera is not watched for parked cars
  std::vector<Zone> Zones;

  static constexpr auto jsonFields() {
    using R = PublicCamera;
    return json::fields(json::field("brand", &R::Brand),
                        json::field("enabled", &R::Enabled),
                        json::field("features", &R::Features),
                        json::field("full", &R::Full, json::omitEmpty),
                        json::field("group", &R::Group),
                        json::field("hasSub", &R::HasSub),
                        json::field("id", &R::ID),
                        json::field("live", &R::Live),
                        json::field("name", &R::Name),
                        json::field("notify", &R::Notify),
                        json::field("order", &R::Order),
                        json::field("ptz", &R::PTZ),
                        json::field("record", &R::Record),
                        json::field("rotate", &R::Rotate),
                        json::field("twoWayAudio", &R::TwoWayAudio),
                        json::field("visits", &R::Visits),
                        json::field("zones", &R::Zones));
  }
};

PublicCamera publicCamera(const Camera& cam, bool full);

// The camera whose id is the path value "id" when it exists and the caller may see it; otherwise
// answers 404 "camera not found" (the same for both, so a camera's existence does not leak) and gives
// nothing.
std::shared_ptr<const Camera> camForUser(const Registry& reg, Route& r);

// Where the companion apps reach the server: at home, away, and the access mode.
struct Addresses {
  std::string Away;
  std::string Home;
  std::string Mode;

  static constexpr auto jsonFields() {
    using R = Addresses;
    return json::fields(json::field("away", &R::Away), json::field("home", &R::Home), json::field("mode", &R::Mode));
  }
};
Addresses addresses(App& app);

// The snapshot's "unseen": the events of the unseen window (kUnseenWindowMs) the user may see that are neither reviewed nor
// hidden automatically. Kept between calls until the events change. The Alerts page's cards are the same
// events, and its total this count.
int64_t unseenFor(App& app, const User* user);

// GET /api/state: the snapshot for the caller.
void hState(App& app, Route& r);
// POST /api/push/subscribe {subscription, name}: stores (or updates) the browser's push subscription.
void hPushSubscribe(App& app, Route& r);
// POST /api/push/unsubscribe {endpoint}: forgets it and its alert choices.
void hPushUnsubscribe(App& app, Route& r);

// Registers GET /api/state, POST /api/push/subscribe and POST /api/push/unsubscribe (role user).
void routesState(Router& r, App& app);

}  // namespace wv
