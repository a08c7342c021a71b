// The release list the maker publishes, and the latest one the updater holds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/json.h"

namespace wv {

// One build on offer.
struct ReleaseFile {
  std::string URL;     // absolute http(s), or relative to the list's address
  std::string SHA256;  // hexadecimal, either letter case
  int64_t Size = 0;    // bytes; 0 means the size is not compared
  std::string Version;      // companion apps
  int64_t VersionCode = 0;  // companion apps

  static constexpr auto jsonFields() {
    using R = ReleaseFile;
    return json::fields(json::field("url", &R::URL), json::field("sha256", &R::SHA256),
                        json::field("size", &R::Size, json::omitEmpty),
                        json::field("version", &R::Version, json::omitEmpty),
                        json::field("versionCode", &R::VersionCode, json::omitEmpty));
  }
};

// The signed release list.
struct Release {
  std::string Version;  // the newest server version
  std::string Date;
  std::string Notes;
  std::string Feed;  // the list's own address from now on (moves the stored one only when https)
  std::string Hub;   // base address of the account service; used only when it begins with "https://"
  std::map<std::string, ReleaseFile, std::less<>> Files;  // by build key ("android", "server-linux-amd64")
  std::string Expires;  // RFC 3339; the list is refused after it
  std::string HubKey;   // standard base64 of the learning hub's Ed25519 public key

  static constexpr auto jsonFields() {
    using R = Release;
    return json::fields(json::field("version", &R::Version), json::field("date", &R::Date),
                        json::field("notes", &R::Notes), json::field("feed", &R::Feed, json::omitEmpty),
                        json::field("hub", &R::Hub, json::omitEmpty), json::field("files", &R::Files),
                        json::field("expires", &R::Expires, json::omitEmpty),
                        json::field("hubKey", &R::HubKey, json::omitEmpty));
  }
};

// The latest verified release list this process holds; none before the first successful check.
std::optional<Release> latestRelease();

}  // namespace wv
