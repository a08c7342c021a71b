// A collection as other subsystems read it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace wv {

class DB;

// An album (document kind "collection"); only what its neighbours read so far.
struct Collection {
  std::string ID;
  std::string Name;

  static constexpr auto jsonFields() {
    using R = Collection;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name));
  }
};

// The collection with this id, or none (also when the store can't be read).
std::optional<Collection> getCollection(DB& db, std::string_view id);

}  // namespace wv
