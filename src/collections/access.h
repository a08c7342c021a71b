// Who may see which collection and picture. A user limited to some cameras is told "not found" for
// collections and pictures outside them, never "forbidden": they learn nothing of what they may not see.
#pragma once

#include <optional>

#include "collections/collection.h"
#include "collections/items.h"

namespace wv {

class DB;
struct Route;
struct User;

// Whether the user may see the collection: nobody without a user; an admin or a user without a camera
// list always; otherwise when the collection names no cameras or at least one the user may see.
bool collectionVisible(const Collection& c, const User* user);

// The collection named by the path value "id" when it exists and the signed-in user may see it;
// otherwise writes 404 "collection not found" and gives none.
std::optional<Collection> collectionForUser(DB& db, Route& r);

// After collectionForUser, the item named by the path value "item" (a decimal id) when it exists,
// belongs to that collection and lies on a camera the user may see; otherwise writes 404 (for the
// item: "picture not found") and gives none.
std::optional<CollectionItem> itemForUser(DB& db, Route& r);

}  // namespace wv
