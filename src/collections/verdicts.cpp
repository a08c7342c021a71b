// What the rest of the system hands the collections: a finished event to look at, the owner's answer
// on an event, and the undo of a picture that AI training took out.
#include "base/clock.h"
#include "collections/collections.h"
#include "store/db.h"

namespace wv {

void collectEvent(DB& db, Collector* coll, int64_t eventID) {
  if (!coll) return;
  auto any = db.queryOne<int64_t>("SELECT 1 FROM docs WHERE kind='collection' LIMIT 1");
  if (!any || !*any) return;
  (void)coll->enqueueCollect(collectJob{.event = eventID});
}

void collectionsVerdict(DB& db, Collector* coll, int64_t eventID, bool real, int64_t now) {
  if (real) {
    (void)db.exec("UPDATE collection_items SET state='', removed=0 WHERE event_id=? AND state='removed'",
                        eventID);
    collectEvent(db, coll, eventID);
    return;
  }
  (void)db.exec(
      "UPDATE collection_items SET state='removed', removed=? WHERE event_id=? AND state='' AND starred=0 "
      "AND manual=0 AND collection IN (SELECT id FROM docs WHERE kind='collection' AND "
      "(CASE WHEN json_valid(data) THEN json_extract(data,'$.rules.onlyReal') END)=1)",
      now, eventID);
}

Status restoreAIItem(DB& db, int64_t item) {
  return db.exec("UPDATE collection_items SET state='', removed=0 WHERE id=? AND state='ai'", item);
}

std::vector<int64_t> uncheckedAIItems(DB& db, std::string_view collection, int limit) {
  auto ids = db.query<int64_t>(
      "SELECT id FROM collection_items WHERE collection=? AND state='' AND ai_checked=0 AND starred=0 AND manual=0 "
      "ORDER BY ts DESC, id DESC LIMIT ?",
      collection, limit);
  return ids ? std::move(*ids) : std::vector<int64_t>{};
}

void markAIChecked(DB& db, const std::vector<int64_t>& items) {
  // One statement per item keeps every id a bound value; the lists are a handful of items.
  for (int64_t id : items) (void)db.exec("UPDATE collection_items SET ai_checked=1 WHERE id=?", id);
}

bool aiRemoveItem(DB& db, int64_t item, int64_t nowMs) {
  auto r = db.execResult(
      "UPDATE collection_items SET state='ai', removed=? WHERE id=? AND state='' AND starred=0 AND manual=0", nowMs,
      item);
  return r && r->rowsAffected > 0;
}

}  // namespace wv
