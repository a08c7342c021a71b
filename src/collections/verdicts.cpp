// What the rest of the system hands the collections: a finished event to look at, and the owner's
// answer on an event.
#include "app/app.h"
#include "base/clock.h"
#include "collections/collections.h"
#include "store/db.h"

namespace wv {

void collectEvent(App& app, int64_t eventID) {
  if (!app.coll) return;
  auto any = app.db().queryOne<int64_t>("SELECT 1 FROM docs WHERE kind='collection' LIMIT 1");
  if (!any || !*any) return;
  (void)app.coll->enqueueCollect(collectJob{.event = eventID});
}

void collectionsVerdict(App& app, int64_t eventID, bool real) {
  if (real) {
    (void)app.db().exec("UPDATE collection_items SET state='', removed=0 WHERE event_id=? AND state='removed'",
                        eventID);
    collectEvent(app, eventID);
    return;
  }
  (void)app.db().exec(
      "UPDATE collection_items SET state='removed', removed=? WHERE event_id=? AND state<>'removed' AND starred=0 "
      "AND manual=0 AND collection IN (SELECT id FROM docs WHERE kind='collection' AND "
      "(CASE WHEN json_valid(data) THEN json_extract(data,'$.rules.onlyReal') END)=1)",
      nowMs(), eventID);
}

}  // namespace wv
