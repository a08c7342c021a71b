// VisitWatcher: the parked-car watch per camera, and the background loop that keeps it and the
// recogniser client current.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "media/boxes.h"
#include "net/notbuilt.h"
#include "recognition/localdet.h"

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

// Refreshes the recogniser client and the visit defaults at once, then every 60 s checks the
// recogniser, syncs the visit watcher and once a day cleans old visits. Seam until visits are built:
// it returns at once, holding no thread.
inline void localLoop(const Ctx& ctx) { (void)ctx; }

// Registers the visit routes and those of the local object recogniser. Until visits are built they
// answer 501.
template <class Route>
void routesVisits(Route&& route) {
  const std::string na = "visits are not available yet";
  route("GET /api/visits", "user", notBuilt(na));
  route("GET /api/visits/{id}", "user", notBuilt(na));
  route("GET /api/visits/{id}/pic/{name}", "user", notBuilt(na));
  route("GET /api/visits/{id}/download.zip", "user", notBuilt(na));
  route("DELETE /api/visits/{id}", "admin", notBuilt(na));
  route("POST /api/visits/{id}/mine", "admin", notBuilt(na));
  route("PUT /api/cameras/{id}/visits", "admin", notBuilt(na));
  route("GET /api/visits-status", "admin", notBuilt(na));
  route("GET /api/detector/local", "admin", notBuilt("the object recogniser status is not available yet"));
  route("POST /api/detector/local/test", "admin", [](auto& r) { hLocalTest(r.req, r.res); });
}

}  // namespace wv
