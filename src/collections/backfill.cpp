// Filling a collection from the events still in the database: after it was made, or its rules changed.
#include <algorithm>
#include <utility>

#include "base/clock.h"
#include "collections/collections.h"
#include "collections/collector.h"
#include "collections/items.h"
#include "events/event.h"
#include "store/db.h"

WV_JSON_CODEC(wv::backfillState);

namespace wv {

// Picks the events, filters them by the rules, publishes the state in bf_ and then queues one job
// per event. The result is a copy taken under the lock; later progress is read through backfill().
Result<backfillState> Collector::startBackfill(std::string_view collection, int days) {
  if (!s_.db) return fail("collection not found");
  DB& db = *s_.db;
  const std::optional<Collection> col = getCollection(db, collection);
  if (!col) return fail("collection not found");
  {
    // A backfill already running is returned as it stands. The lock is dropped before the database
    // reads, so the check is made again before publishing.
    std::lock_guard lock(mu_);
    if (auto it = bf_.find(collection); it != bf_.end() && it->second->running) return *it->second;
  }
  if (days < 1) days = kBackfillDefaultDays;
  days = std::min(days, kBackfillMaxDays);
  const int64_t now = clock().wallMs();

  std::string sql = "SELECT id FROM events WHERE end>0 AND start>=?";
  SqlArgs args;
  args.add(now - int64_t{days} * kDayMs);
  if (!col->Rules.Cameras.empty()) {
    sql += " AND camera IN (" + placeholders(static_cast<int>(col->Rules.Cameras.size())) + ")";
    for (const std::string& cam : col->Rules.Cameras) args.add(cam);
  }
  // Events already in the collection are left out, so a repeated backfill does not count them
  // again. Newest come first, so the limit drops the oldest.
  sql += " AND id NOT IN (SELECT event_id FROM collection_items WHERE collection=?) ORDER BY start DESC, id DESC LIMIT ?";
  args.add(col->ID);
  args.add(int64_t{kBackfillMax});
  auto rows = db.rows(sql, args);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<int64_t> candidates;
  while (rows->next()) {
    int64_t id = 0;
    if (rows->scan(id)) candidates.push_back(id);
  }
  if (rows->err()) return fail(*rows->err());

  // Only the events a job of this backfill would store: the rules must match, a pause doesn't count.
  auto state = std::make_shared<backfillState>();
  std::vector<int64_t> kept;
  for (int64_t id : candidates) {
    if (!s_.getEvent) break;
    auto ev = s_.getEvent(id);
    if (!ev) continue;
    if (!collectTargets(*ev, collectJob{.event = id, .only = col->ID, .bf = state}).empty()) kept.push_back(id);
  }

  state->total = static_cast<int64_t>(kept.size());
  // With nothing to store the state is published as already ended, since no job would come to end
  // it.
  state->running = !kept.empty();
  state->started = now;
  state->days = days;
  {
    std::lock_guard lock(mu_);
    // Another start may have got here first while the events were read: its backfill stands.
    if (auto it = bf_.find(collection); it != bf_.end() && it->second->running) return *it->second;
    bf_[col->ID] = state;
  }
  for (int64_t id : kept) {
    if (enqueueCollect(collectJob{.event = id, .only = col->ID, .tries = kMaxRetries, .bf = state})) continue;
    std::lock_guard lock(mu_);
    // A job that was not queued will never count as done, so it leaves the total: 10 kept and 3
    // refused end at 7. Jobs queued earlier may have finished by now, so the end is checked here
    // too.
    --state->total;
    if (state->done >= state->total) state->running = false;
  }
  std::lock_guard lock(mu_);
  return *state;
}

std::optional<backfillState> Collector::backfill(std::string_view collection) {
  std::lock_guard lock(mu_);
  auto it = bf_.find(collection);
  if (it == bf_.end()) return std::nullopt;
  return *it->second;
}

void Collector::cancelBackfill(std::string_view collection) {
  std::lock_guard lock(mu_);
  auto it = bf_.find(collection);
  if (it == bf_.end()) return;
  // Queued jobs share this state through their bf pointer, so the flag is visible to them. The
  // entry stays in the map for backfill() to report, and clearing running lets a new start replace
  // it.
  it->second->cancelled = true;
  it->second->running = false;
}

}  // namespace wv
