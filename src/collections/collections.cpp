/*
 * Looks up one collection document by id and fills in the id asked for when its own is empty.
 */
#include "collections/collections.h"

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

}  // namespace wv
