/*
 * Decides which collections and pictures a request may reach. The two request helpers build on
 * each other: the item lookup first passes the collection check, and whichever step refuses writes
 * the 404 itself, so a caller given nothing must not write another reply.
 */
#include "collections/access.h"

#include <algorithm>

#include "base/text.h"
#include "core/router.h"
#include "core/users.h"
#include "net/api.h"

namespace wv {

bool collectionVisible(const Collection& c, const User* user) {
  if (!user) return false;
  if (user->Role == "admin" || user->Cameras.empty()) return true;
  if (c.Rules.Cameras.empty()) return true;
  return std::any_of(c.Rules.Cameras.begin(), c.Rules.Cameras.end(),
                     [&](const std::string& cam) { return userCanSee(user, cam); });
}

std::optional<Collection> collectionForUser(DB& db, Route& r) {
  auto c = getCollection(db, r.param("id"));
  if (!c || !collectionVisible(*c, r.user)) {
    writeErr(r.res, 404, "collection not found");
    return std::nullopt;
  }
  return c;
}

std::optional<CollectionItem> itemForUser(DB& db, Route& r) {
  auto c = collectionForUser(db, r);
  if (!c) return std::nullopt;
  const std::string_view given = r.param("item");
  const bool decimal = !given.empty() && std::all_of(given.begin(), given.end(), isDigitASCII);
  // The digit check keeps out signs, which intOrZero would take; a number out of range becomes 0
  // and is refused below.
  const int64_t id = decimal ? intOrZero<int64_t>(given) : 0;
  auto item = id > 0 ? getCollectionItem(db, id) : Result<CollectionItem>(fail("picture not found"));
  // Items are fetched by id alone, so one from another collection must be turned away here.
  if (!item || item->Collection != c->ID || !userCanSee(r.user, item->Camera)) {
    writeErr(r.res, 404, "picture not found");
    return std::nullopt;
  }
  return std::move(*item);
}

}  // namespace wv
