// Time zones and the clock text: which zone times are shown in, and how a time of day is written.
//
// Zone names are only ever looked up in the system's time-zone database; a name that is not a plain
// zone name ("Europe/Paris", "Etc/GMT+5") is refused before the database is asked. The zones handed
// out live as long as the process.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace wv {

struct Settings;

// The zone of that IANA name, or nullptr when the name is refused or cannot be loaded. Each name is
// looked up once.
const date::time_zone* loadZone(std::string_view name);

// The server's own zone name, or "" when it cannot be named: the TZ variable (without a leading
// ":"), then the process's local zone, then the target of the /etc/localtime link. "Local" and names
// that cannot be loaded are passed over.
std::string serverZoneName();
// The same from given sources: the TZ value, the local zone's name and the /etc/localtime link
// target ("" for any that is missing).
std::string serverZoneName(std::string_view tz, std::string_view localZone, std::string_view localtimeLink);

// The zone times are shown in: the settings' Timezone when it loads, else the server's zone, else UTC.
// Null only on a system without a time-zone database.
const date::time_zone* Loc(const Settings& s);

// The name of that zone: the settings' Timezone when it loads, else serverZoneName(). The server's
// zone is named again when TZ changes and otherwise at most once a second.
std::string zoneName(const Settings& s);

// A moment as the wall clock of a zone shows it.
struct LocalTime {
  int Year = 1970;
  int Month = 1;    // 1 to 12
  int Day = 1;      // 1 to 31
  int Hour = 0;     // 0 to 23
  int Minute = 0;   // 0 to 59
  int Weekday = 4;  // 0 Sunday to 6 Saturday

  // "2026-05-01"
  std::string date() const;
  // Days since 1970-01-01 of the local calendar date: equal for two moments of one local day.
  int64_t dayNumber() const;
};
// The moment ms (Unix milliseconds) in the zone; UTC when zone is null.
LocalTime localTime(const date::time_zone* zone, int64_t ms);

// The time of day of t in Loc(s): "19:05" / "19:05:09" with Clock "24", else "7:05 pm" / "7:05:09 pm".
std::string clockText(const Settings& s, std::chrono::system_clock::time_point t, bool withSeconds);

}  // namespace wv
