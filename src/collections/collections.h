// Collections: albums that keep a cropped picture of every event their rules match, and the work queue
// that cuts those pictures.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

#include "base/json.h"
#include "base/sync.h"
#include "core/notbuilt.h"

namespace wv {

class App;

// Seam until collections are built: nothing is queued and no worker starts.
class Collector {
 public:
  virtual ~Collector() = default;

 protected:
  WakeSignal wake_;  // one pending wake-up for the worker
};

// What the collections hold, for the storage report.
struct CollectionsUsage {
  int64_t Items = 0;        // collection items
  int64_t Bytes = 0;        // their total size
  int64_t Starred = 0;      // of which starred
  int64_t Collections = 0;  // collections that exist

  static constexpr auto jsonFields() {
    using R = CollectionsUsage;
    return std::tuple{json::field("items", &R::Items), json::field("bytes", &R::Bytes),
                      json::field("starred", &R::Starred), json::field("collections", &R::Collections)};
  }
};

// Queues the event for the collection rules to look at again, when any collection exists. Seam until
// collections are built: it queues nothing.
inline void collectEvent(App& app, int64_t eventID) { (void)app, (void)eventID; }

// Removes expired, orphaned and long-removed collection items and stale temporary files. Seam until
// collections are built: it removes nothing.
inline void cleanCollections(App& app) { (void)app; }

// The collections' share of the storage. Seam until collections are built: it counts nothing (all 0).
inline CollectionsUsage collectionsUsage(App& app) {
  (void)app;
  return {};
}

// Registers the collection routes. Until the area is built they answer 501.
template <class Route>
void routesCollections(App& app, Route&& route) {
  (void)app;
  const std::string na = "collections are not available yet";
  route("GET /api/collections", "user", notBuilt(na));
  route("POST /api/collections", "admin", notBuilt(na));
  route("GET /api/collections/names", "user", notBuilt(na));
  route("GET /api/collections/{id}", "user", notBuilt(na));
  route("PUT /api/collections/{id}", "admin", notBuilt(na));
  route("DELETE /api/collections/{id}", "admin", notBuilt(na));
  route("POST /api/collections/{id}/backfill", "admin", notBuilt(na));
  route("GET /api/collections/{id}/items", "user", notBuilt(na));
  route("POST /api/collections/{id}/items/bulk", "admin", notBuilt(na));
  route("GET /api/collections/{id}/zip", "user", notBuilt(na));
  route("GET /api/collections/{id}/items/{item}/picture.jpg", "user", notBuilt(na));
  route("PATCH /api/collections/{id}/items/{item}", "admin", notBuilt(na));
  route("DELETE /api/collections/{id}/items/{item}", "admin", notBuilt(na));
  route("POST /api/collections/{id}/items/{item}/move", "admin", notBuilt(na));
  route("POST /api/events/{id}/collect", "admin", notBuilt(na));
}

}  // namespace wv
