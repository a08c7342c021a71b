#include "core/timeloc.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <date/tz.h>
#include <fmt/core.h>

#include "core/settings.h"

namespace wv {

namespace {

// IANA names are short paths of letters, digits and "/_+-". Anything else (an absolute path, "..",
// a backslash, a NUL) could make a lookup reach outside the database, so it is never asked for.
bool plainZoneName(std::string_view name) {
  if (name.empty() || name.size() > 255 || name.front() == '/') return false;
  if (name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' ||
              c == '_' || c == '+' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// A name worth giving: set, not the placeholder "Local", and loadable.
bool usable(std::string_view name) { return !name.empty() && name != "Local" && loadZone(name) != nullptr; }

std::string processLocalZone() {
  try {
    if (const date::time_zone* z = date::current_zone()) return z->name();
  } catch (...) {
  }
  return "";
}

std::string localtimeLink() {
  std::error_code ec;
  auto target = std::filesystem::read_symlink("/etc/localtime", ec);
  return ec ? std::string() : target.string();
}

}  // namespace

const date::time_zone* loadZone(std::string_view name) {
  if (!plainZoneName(name)) return nullptr;
  try {
    const date::time_zone* z = date::locate_zone(name);
    (void)z->get_info(date::sys_seconds{});  // reads the zone's file now, so a broken one is refused here
    return z;
  } catch (...) {
    return nullptr;
  }
}

std::string serverZoneName(std::string_view tz, std::string_view localZone, std::string_view link) {
  if (tz.starts_with(':')) tz.remove_prefix(1);
  if (usable(tz)) return std::string(tz);
  if (usable(localZone)) return std::string(localZone);
  if (!link.empty()) {
    std::string_view name = link;
    if (auto i = name.rfind("zoneinfo/"); i != std::string_view::npos) name.remove_prefix(i + 9);
    if (name.starts_with("posix/")) name.remove_prefix(6);
    if (name.starts_with("right/")) name.remove_prefix(6);
    if (usable(name)) return std::string(name);
  }
  return "";
}

std::string serverZoneName() {
  const char* tz = std::getenv("TZ");
  return serverZoneName(tz ? tz : "", processLocalZone(), localtimeLink());
}

const date::time_zone* Loc(const Settings& s) {
  if (!s.Timezone.empty()) {
    if (const date::time_zone* z = loadZone(s.Timezone)) return z;
  }
  if (const date::time_zone* z = loadZone(serverZoneName())) return z;
  return loadZone("UTC");
}

std::string zoneName(const Settings& s) {
  if (!s.Timezone.empty() && loadZone(s.Timezone)) return s.Timezone;
  return serverZoneName();
}

std::string clockText(const Settings& s, std::chrono::system_clock::time_point t, bool withSeconds) {
  const auto utc = std::chrono::floor<std::chrono::seconds>(t);
  auto local = date::local_seconds(utc.time_since_epoch());  // UTC when no zone can be had
  if (const date::time_zone* z = Loc(s)) {
    try {
      local = z->to_local(utc);
    } catch (...) {
    }
  }
  const int64_t secs = local.time_since_epoch().count();
  const int64_t ofDay = (secs % 86400 + 86400) % 86400;  // times before 1970 count down
  const int h = static_cast<int>(ofDay / 3600);
  const int m = static_cast<int>(ofDay / 60 % 60);
  const int sec = static_cast<int>(ofDay % 60);
  if (s.Clock == "24") {
    return withSeconds ? fmt::format("{:02}:{:02}:{:02}", h, m, sec) : fmt::format("{:02}:{:02}", h, m);
  }
  const int h12 = h % 12 == 0 ? 12 : h % 12;
  const char* half = h < 12 ? "am" : "pm";
  return withSeconds ? fmt::format("{}:{:02}:{:02} {}", h12, m, sec, half)
                     : fmt::format("{}:{:02} {}", h12, m, half);
}

}  // namespace wv
