#include "core/timeloc.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>

#include <date/tz.h>
#include <fmt/core.h>

#include "core/settings_values.h"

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

const date::time_zone* locate(std::string_view name) {
  try {
    const date::time_zone* z = date::locate_zone(name);
    (void)z->get_info(date::sys_seconds{});  // reads the zone's file now, so a broken one is refused here
    return z;
  } catch (...) {
    return nullptr;
  }
}

// What loadZone found for each name. The library reads the list of zones once per process and each
// zone's file once, so the answer for a name never changes and is looked up only the first time.
struct ZoneMemo {
  static constexpr std::size_t kMax = 256;  // names are few; a flood of odd ones starts it afresh
  std::mutex mu;
  std::unordered_map<std::string, const date::time_zone*> byName;
};

ZoneMemo& zoneMemo() {
  static ZoneMemo m;
  return m;
}

// The server's zone name as serverZoneName() gives it, named again when TZ changes and otherwise at
// most once a second: naming it reads links and the zone list, far more than the state snapshot that
// reports it on every call should cost, and a change of the system's zone shows within a second.
std::string currentServerZoneName() {
  static constexpr auto kRecheck = std::chrono::seconds(1);
  static std::mutex mu;
  static std::string tzSeen, name;
  static std::optional<std::chrono::steady_clock::time_point> at;
  const char* env = std::getenv("TZ");
  const std::string_view tz = env ? env : "";
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    if (at && tz == tzSeen && now - *at < kRecheck) return name;
  }
  std::string fresh = serverZoneName(tz, processLocalZone(), localtimeLink());
  std::lock_guard lock(mu);
  tzSeen = tz;
  name = fresh;
  at = now;
  return fresh;
}

}  // namespace

const date::time_zone* loadZone(std::string_view name) {
  if (!plainZoneName(name)) return nullptr;
  ZoneMemo& m = zoneMemo();
  std::string key(name);
  {
    std::lock_guard lock(m.mu);
    if (auto it = m.byName.find(key); it != m.byName.end()) return it->second;
  }
  const date::time_zone* z = locate(name);
  std::lock_guard lock(m.mu);
  if (m.byName.size() >= ZoneMemo::kMax) m.byName.clear();
  m.byName.emplace(std::move(key), z);
  return z;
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
  if (const std::string zone = zoneSetting(s); !zone.empty()) {
    if (const date::time_zone* z = loadZone(zone)) return z;
  }
  if (const date::time_zone* z = loadZone(currentServerZoneName())) return z;
  return loadZone("UTC");
}

std::string zoneName(const Settings& s) {
  if (std::string zone = zoneSetting(s); !zone.empty() && loadZone(zone)) return zone;
  return currentServerZoneName();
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
  if (clockSetting(s) == "24") {
    return withSeconds ? fmt::format("{:02}:{:02}:{:02}", h, m, sec) : fmt::format("{:02}:{:02}", h, m);
  }
  const int h12 = h % 12 == 0 ? 12 : h % 12;
  const char* half = h < 12 ? "am" : "pm";
  return withSeconds ? fmt::format("{}:{:02}:{:02} {}", h12, m, sec, half)
                     : fmt::format("{}:{:02} {}", h12, m, half);
}

std::string LocalTime::date() const { return fmt::format("{:04d}-{:02d}-{:02d}", Year, Month, Day); }

int64_t LocalTime::dayNumber() const {
  return date::sys_days(date::year(Year) / Month / Day).time_since_epoch().count();
}

LocalTime localTime(const date::time_zone* zone, int64_t ms) {
  using Millis = std::chrono::milliseconds;
  const date::sys_time<Millis> t{Millis(ms)};
  const date::local_time<Millis> local = zone ? zone->to_local(t) : date::local_time<Millis>{t.time_since_epoch()};
  const date::local_days day = date::floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<Millis> tod{local - day};
  LocalTime l;
  l.Year = int(ymd.year());
  l.Month = int(unsigned(ymd.month()));
  l.Day = int(unsigned(ymd.day()));
  l.Hour = int(tod.hours().count());
  l.Minute = int(tod.minutes().count());
  l.Weekday = int(date::weekday(day).c_encoding());
  return l;
}

}  // namespace wv
