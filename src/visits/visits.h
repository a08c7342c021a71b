// VisitWatcher: the parked-car watch per camera, and the background loop that keeps it and the
// recogniser client current.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "media/boxes.h"
#include "net/notbuilt.h"

namespace wv {

struct Camera;

// Seam until visits are built: Sync and StopAll do nothing. The later code replaces it.
class VisitWatcher {
 public:
  VisitWatcher() = default;
  virtual ~VisitWatcher() = default;
  // Starts, restarts or stops the per-camera work for this camera list.
  virtual void Sync(const std::vector<Camera>& cams) { (void)cams; }
  // Cancels every watch.
  virtual void StopAll() {}
  // The camera's learned parking spots and parked vehicle tracks; none without a visit watch.
  virtual std::vector<normBox> ParkedBoxes(std::string_view camera) {
    (void)camera;
    return {};
  }
};

// What the refresh task asks of the recogniser client and of the watch.
struct LocalLoopHooks {
  std::function<Status(const Ctx&)> refresh;  // the recogniser client's Refresh
  std::function<bool()> available;            // its Available
  std::function<bool()> off;                  // the `local` setting "off"
  std::function<void()> sync;                 // the watch's Sync with the current cameras
};

// The recogniser and visits refresh task: once at start the client's Refresh (a failure is logged
// unless recognition is switched off), then every 60 s until ctx ends, Available and the watch's Sync.
// (The daily clean-up of old visits joins it when visits are built.)
void localLoop(const LocalLoopHooks& hooks, const Ctx& ctx);

// Registers the visit routes and those of the local object recogniser (served by `localStatus` and
// `localTest`). Until visits are built, theirs answer 501.
template <class Route, class Handler>
void routesVisits(Route&& route, Handler localStatus, Handler localTest) {
  const std::string na = "visits are not available yet";
  route("GET /api/visits", "user", notBuilt(na));
  route("GET /api/visits/{id}", "user", notBuilt(na));
  route("GET /api/visits/{id}/pic/{name}", "user", notBuilt(na));
  route("GET /api/visits/{id}/download.zip", "user", notBuilt(na));
  route("DELETE /api/visits/{id}", "admin", notBuilt(na));
  route("POST /api/visits/{id}/mine", "admin", notBuilt(na));
  route("PUT /api/cameras/{id}/visits", "admin", notBuilt(na));
  route("GET /api/visits-status", "admin", notBuilt(na));
  route("GET /api/detector/local", "admin", std::move(localStatus));
  route("POST /api/detector/local/test", "admin", std::move(localTest));
}

}  // namespace wv
