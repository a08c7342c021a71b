// The release list the maker publishes, as far as the rest of the server reads it, and the latest one
// the updater holds.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"

namespace wv {

// The signed release list, as far as the rest of the server reads it.
struct Release {
  std::string Hub;  // base address of the account service; used only when it begins with "https://"
  std::string HubKey;  // standard base64 of the learning hub's Ed25519 public key

  static constexpr auto jsonFields() {
    return json::fields(json::field("hub", &Release::Hub, json::omitEmpty),
                        json::field("hubKey", &Release::HubKey, json::omitEmpty));
  }
};

// The latest verified release list, held in memory under the updater's lock. Seam until the update
// checks are built: no list is ever held.
inline std::optional<Release> latestRelease() { return std::nullopt; }

}  // namespace wv
