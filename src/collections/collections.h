// Collections: albums that keep a cropped picture of every event their rules match, and the work queue
// that cuts those pictures.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"
#include "collections/collection.h"
#include "collections/collector.h"
#include "net/notbuilt.h"

namespace wv {

class DB;
class Root;

// What the collections hold, for the storage report.
struct CollectionsUsage {
  int64_t Items = 0;        // collection items
  int64_t Bytes = 0;        // their total size
  int64_t Starred = 0;      // of which starred
  int64_t Collections = 0;  // collections that exist

  static constexpr auto jsonFields() {
    using R = CollectionsUsage;
    return json::fields(json::field("items", &R::Items), json::field("bytes", &R::Bytes),
                        json::field("starred", &R::Starred), json::field("collections", &R::Collections));
  }
};

// Queues the event for the collection rules to look at again (a job {event} through enqueueCollect
// of coll), when any collection exists; a full queue, or no queue, drops it silently (verdicts.cpp).
void collectEvent(DB& db, Collector* coll, int64_t eventID);

// An answer on the event: real restores its pictures that were removed from collections and offers it
// to every collection again; false removes (now) its visible pictures from each collection whose rules
// keep only real events, never starred or manually added ones, at now (Unix ms). Pictures taken out by AI training
// (state "ai") are left as they are either way. Database errors are ignored.
void collectionsVerdict(DB& db, Collector* coll, int64_t eventID, bool real, int64_t now);

// Gives back a picture that AI training took out of its collection (state "ai"): visible again, its
// removal time cleared. An item in any other state, or none, is left as it is; the database's error.
Status restoreAIItem(DB& db, int64_t item);

// Up to limit ids of the collection's kept items not yet checked by AI training, not starred and not
// added by hand, newest first; empty when the query fails.
std::vector<int64_t> uncheckedAIItems(DB& db, std::string_view collection, int limit);

// Marks the items as shown to AI training. Database errors are ignored.
void markAIChecked(DB& db, const std::vector<int64_t>& items);

// Takes a picture out for AI training (state "ai", removed at nowMs) only while it is kept, not starred
// and not added by hand; whether it was taken out.
bool aiRemoveItem(DB& db, int64_t item, int64_t nowMs);

// One clean-up pass at wall time now (Unix ms), in this order: unstarred pictures hidden by a verdict
// more than 7 days ago; the unstarred pictures older than their collection's keepDays (when above 0),
// whatever their state; the pictures of collections that no longer exist; then the files (not folders)
// in media/collections/.tmp last changed more than an hour ago. Each of the first three deletes at most
// kAllItemsLimit items, files first; the rest waits for the next pass. Failures are left for the next
// pass (cleanup.cpp).
void cleanCollections(DB& db, const Root& media, int64_t now);

// The collections' share of the storage: every item whatever its state (hidden ones still take their
// room), and the number of collection documents. A failed query counts as 0 (items.cpp).
CollectionsUsage collectionsUsage(DB& db);

// Registers the collection routes. Until the area is built they answer 501.
template <class Route>
void routesCollections(Route&& route) {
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
