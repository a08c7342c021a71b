// A collection as other subsystems read it: an album that keeps one picture of every event its rules
// match.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace wv {

class DB;

// What a collection takes. After normalising, the lists are present, trimmed, without empty or repeated
// entries (compared without regard to case, the first kept) and none over 40 bytes; labels are lower-case.
struct CollectionRules {
  std::vector<std::string> Cameras;  // camera ids; empty: every camera
  std::vector<std::string> Labels;   // label words; empty: every event
  std::vector<std::string> Zones;    // zone names; empty: anywhere
  bool OnlyReal = false;             // junk is left out
  double MinScore = 0;               // object events scored below it are left out; 0: no minimum

  static constexpr auto jsonFields() {
    using R = CollectionRules;
    return json::fields(json::field("cameras", &R::Cameras), json::field("labels", &R::Labels),
                        json::field("zones", &R::Zones), json::field("onlyReal", &R::OnlyReal),
                        json::field("minScore", &R::MinScore));
  }
};

// An album (document kind "collection").
struct Collection {
  std::string ID;  // "c" and 10 hexadecimal digits; the visits keep theirs under "visits"
  std::string Name;
  std::string Icon;  // one of the browser application's icons
  CollectionRules Rules;
  int KeepDays = 0;     // days an unstarred picture is kept; 0: for ever
  std::string Picture;  // how the picture is chosen: "best"
  bool SaveFull = false;  // the whole frame is kept beside the cut
  bool Paused = false;    // nothing new is collected automatically
  int64_t Created = 0;    // Unix ms of the first save

  static constexpr auto jsonFields() {
    using R = Collection;
    constexpr auto o = json::omitEmpty;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name), json::field("icon", &R::Icon, o),
                        json::field("rules", &R::Rules), json::field("keepDays", &R::KeepDays),
                        json::field("picture", &R::Picture), json::field("saveFull", &R::SaveFull),
                        json::field("paused", &R::Paused, o), json::field("created", &R::Created));
  }
};

// The collection with this id, or none (also when the store can't be read).
std::optional<Collection> getCollection(DB& db, std::string_view id);

}  // namespace wv
