// VisitWatcher: the parked-car watch per camera, and the background loop that keeps it and the
// recogniser client current.
#pragma once

#include <vector>

#include "base/ctx.h"

namespace wv {

class App;
struct Camera;

// Seam until visits are built: Sync and StopAll do nothing. The later code replaces it.
class VisitWatcher {
 public:
  VisitWatcher() = default;
  explicit VisitWatcher(App& app) : app_(&app) {}
  virtual ~VisitWatcher() = default;
  // Starts, restarts or stops the per-camera work for this camera list.
  virtual void Sync(const std::vector<Camera>& cams) { (void)cams; }
  // Cancels every watch.
  virtual void StopAll() {}

 protected:
  App* app_ = nullptr;
};

// Refreshes the recogniser client and the visit defaults at once, then every 60 s checks the
// recogniser, syncs the visit watcher and once a day cleans old visits. Seam until visits are built:
// it only waits for the context to end.
inline void localLoop(App& app, const Ctx& ctx) {
  (void)app;
  ctx.wait();
}

// Registers the visit routes. Seam until visits are built: it registers none.
template <class Route>
void routesVisits(App& app, Route&& route) {
  (void)app, (void)route;
}

}  // namespace wv
