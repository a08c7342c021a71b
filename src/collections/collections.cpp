#include "collections/collections.h"

#include <algorithm>

#include "store/db.h"

namespace wv {

std::optional<Collection> getCollection(DB& db, std::string_view id) {
  if (id.empty()) return std::nullopt;
  Collection c;
  auto found = db.GetDoc("collection", id, c);
  if (!found || !*found) return std::nullopt;
  if (c.ID.empty()) c.ID = std::string(id);
  return c;
}

bool Collector::enqueueCollect(collectJob job) {
  {
    std::lock_guard lock(mu_);
    if (jobs_.size() >= kMaxJobs) return false;
    const bool waiting = std::any_of(jobs_.begin(), jobs_.end(), [&](const collectJob& j) {
      return j.event == job.event && j.only == job.only && j.manual == job.manual;
    });
    if (waiting) return true;
    jobs_.push_back(std::move(job));
  }
  wake_.notify();
  return true;
}

std::size_t Collector::queued() {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

}  // namespace wv
