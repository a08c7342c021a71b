// Routines: when, where and how an identity usually turns up, learned afresh from its sightings each
// time it is asked for, and worded as one short sentence ("Usually walks past on Driveway weekdays
// 7:30 am–8:15 am").
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace date {
class time_zone;
}

namespace wv {

class DB;

// One sighting as routine input.
struct routinePoint {
  int64_t TS = 0;      // Unix ms
  std::string Zone;    // the first of the sighting's zones, trimmed; may be empty
  std::string Camera;  // camera id
  std::string What;    // "walked past", "parked", ...
  int64_t Dur = 0;     // a vehicle's stay on an ended visit (departure less stop), ms; else 0
};

// A learned routine, as the browser reads it.
struct routine {
  std::vector<std::vector<int>> Hours = std::vector<std::vector<int>>(7, std::vector<int>(24));  // weekday (Sunday first) × hour
  std::string Summary;
  int From = -1;  // minute of the day the usual window starts, or -1
  int To = -1;    // its end; below From when the window runs through midnight
  std::string Days;    // "weekdays", "weekends", "most days" or ""
  std::string Zone;    // the commonest zone
  std::string Camera;  // the commonest camera id
  int64_t DurMs = 0;   // median parked stay
  bool Regular = false;  // seen on at least 3 different days

  static constexpr auto jsonFields() {
    using R = routine;
    return json::fields(json::field("hours", &R::Hours), json::field("summary", &R::Summary),
                        json::field("from", &R::From), json::field("to", &R::To), json::field("days", &R::Days),
                        json::field("zone", &R::Zone), json::field("camera", &R::Camera),
                        json::field("durMs", &R::DurMs, json::omitEmpty), json::field("regular", &R::Regular));
  }
};

// Says whether points of that camera may be used.
using CameraFilter = std::function<bool(const std::string& cameraId)>;
// The camera's name for the sentence.
using CameraNamer = std::function<std::string(const std::string& cameraId)>;

// The identity's sightings as routine points, newest first, at most `limit` (none for 0 or less); the
// limit is taken before the filter, which then drops the points of cameras it refuses (no filter: all).
// A failed query gives none; rows that cannot be read are left out.
std::vector<routinePoint> routinePoints(DB& db, int64_t identity, const CameraFilter& cameraOk, int limit);

// The routine of the points in that zone (UTC when null). `kind` words the sentence when what the
// subject did is not in the verb table; `cameraName` may be empty.
routine learnRoutine(std::span<const routinePoint> points, const date::time_zone* zone, std::string_view kind,
                     const CameraNamer& cameraName);

// The shortest window of the day holding 70 % of the minutes (From rounded down and To up to 5 minutes),
// or (-1, -1) for fewer than 3 minutes or a window over 6 hours.
std::pair<int, int> usualWindow(std::vector<int> minutes);

// Whether the minute of the day lies outside the window widened by an hour at each end; never for no
// window (from -1).
bool outsideWindow(int from, int to, int minute);

// "7:05 am" for minute 425.
std::string clockMin(int minute);

// Whether a sighting at tsMs falls outside the usual window of a regular identity (its last 400 points
// in that zone). Fewer than 5 points, not a regular or no window: false.
bool outOfRoutine(DB& db, const date::time_zone* zone, int64_t identity, int64_t tsMs);

}  // namespace wv
