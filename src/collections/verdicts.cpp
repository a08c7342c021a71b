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

void collectionsVerdict(DB& db, Collector* coll, int64_t eventID, bool real) {
  if (real) {
    (void)db.exec("UPDATE collection_items SET state='', removed=0 WHERE event_id=? AND state='removed'",
                        eventID);
    collectEvent(db, coll, eventID);
    return;
  }
  (void)db.exec(
      "UPDATE collection_items SET state='removed', removed=? WHERE event_id=? AND state<>'removed' AND starred=0 "
      "AND manual=0 AND collection IN (SELECT id FROM docs WHERE kind='collection' AND "
      "(CASE WHEN json_valid(data) THEN json_extract(data,'$.rules.onlyReal') END)=1)",
      nowMs(), eventID);
}

Status restoreAIItem(DB& db, int64_t item) {
  return db.exec("UPDATE collection_items SET state='', removed=0 WHERE id=? AND state='ai'", item);
}

}  // namespace wv
