#include "people/routines.h"

#include <algorithm>
#include <map>
#include <set>

#include <fmt/core.h>

#include "base/text.h"
#include "core/timeloc.h"
#include "store/db.h"
#include "visits/wording.h"

namespace wv {

namespace {

// How the sentence starts for what the subject usually does.
std::string_view verbFor(std::string_view what) {
  static constexpr std::pair<std::string_view, std::string_view> kVerbs[] = {
      {"walked past", "Usually walks past"},        {"drove past", "Usually drives past"}, {"parked", "Usually parks"},
      {"at the door", "Usually comes to the door"}, {"got out", "Usually gets out"},       {"seen", "Usually seen"},
  };
  for (const auto& [w, verb] : kVerbs)
    if (w == what) return verb;
  return {};
}

// The start for a subject whose doings the table does not know: plain "seen" for the kinds we track.
std::string_view verbForKind(std::string_view kind) {
  if (kind == "person" || kind == "vehicle" || kind == "animal") return "Usually seen";
  return {};
}

// The value counted most often; on equal counts the one first in byte order (the map's order), so the
// answer never depends on the order of the points.
std::string commonest(const std::map<std::string, int>& counts) {
  const std::string* best = nullptr;
  int bestN = 0;
  for (const auto& [value, n] : counts) {
    if (n > bestN) best = &value, bestN = n;
  }
  return best ? *best : std::string();
}

std::string seenTimes(std::size_t n) {
  if (n == 1) return "Seen once";
  if (n == 2) return "Seen twice";
  return fmt::format("Seen {} times", n);
}

}  // namespace

std::vector<routinePoint> routinePoints(DB& db, int64_t identity, const CameraFilter& cameraOk, int limit) {
  std::vector<routinePoint> out;
  if (limit <= 0) return out;  // SQLite would read a negative limit as none at all
  // Only a vehicle's sighting has a parked stay: a person seen during a visit did not park.
  auto rs = db.rows(
      "SELECT s.ts, s.zones, s.camera, s.what,"
      " CASE WHEN v.departed_at > 0 THEN v.departed_at - v.stopped_at ELSE 0 END"
      " FROM sightings s LEFT JOIN visits v ON v.id = s.visit_id AND s.kind = 'vehicle'"
      " WHERE s.identity = ? ORDER BY s.ts DESC LIMIT ?",
      identity, limit);
  if (!rs) return out;
  out.reserve(static_cast<std::size_t>(std::min(limit, 2000)));
  while (rs->next()) {
    const Row row = rs->row();
    if (!row.isInteger(0)) continue;  // a time that is not a number places the sighting nowhere
    routinePoint p;
    p.TS = row.int64(0);
    p.Camera = row.text(2);
    if (cameraOk && !cameraOk(p.Camera)) continue;
    const std::string zones = row.text(1);
    p.Zone = std::string(trimSpaceASCII(std::string_view(zones).substr(0, zones.find(','))));
    p.What = row.text(3);
    p.Dur = row.int64(4);
    out.push_back(std::move(p));
  }
  return out;  // an error while stepping keeps the points read before it
}

routine learnRoutine(std::span<const routinePoint> points, const date::time_zone* zone, std::string_view kind,
                     const CameraNamer& cameraName) {
  routine r;
  if (points.empty()) return r;

  std::set<int64_t> days;
  std::size_t weekdayPoints = 0;
  std::vector<int> minutes;
  minutes.reserve(points.size());
  std::vector<int64_t> durs;
  std::map<std::string, int> zones, cameras, whats;
  for (const routinePoint& p : points) {
    const LocalTime t = localTime(zone, p.TS);
    ++r.Hours[t.Weekday][t.Hour];
    days.insert(t.dayNumber());
    if (t.Weekday >= 1 && t.Weekday <= 5) ++weekdayPoints;
    minutes.push_back(t.Hour * 60 + t.Minute);
    if (!p.Zone.empty()) ++zones[p.Zone];
    ++cameras[p.Camera];
    ++whats[p.What];
    if (p.Dur > 0) durs.push_back(p.Dur);
  }

  r.Zone = commonest(zones);
  r.Camera = commonest(cameras);
  const std::string what = commonest(whats);
  if (!durs.empty()) {
    std::sort(durs.begin(), durs.end());
    r.DurMs = durs[durs.size() / 2];  // the upper middle of an even count
  }
  r.Regular = days.size() >= 3;

  const std::size_t n = points.size();
  if (n < 3 || days.size() < 2) {
    r.Summary = seenTimes(n);
    return r;
  }

  // At least 80 % on one side of the week, in whole numbers so no rounding can tip it.
  if (5 * weekdayPoints >= 4 * n)
    r.Days = "weekdays";
  else if (5 * (n - weekdayPoints) >= 4 * n)
    r.Days = "weekends";
  else if (days.size() >= 4)
    r.Days = "most days";

  std::tie(r.From, r.To) = usualWindow(std::move(minutes));

  std::string s(verbFor(what));
  if (s.empty()) s = verbForKind(kind);
  if (!r.Zone.empty()) {
    s += " on " + r.Zone;
  } else if (!r.Camera.empty() && cameraName) {
    s += " at " + cameraName(r.Camera);
  }
  if (!r.Days.empty()) s += " " + r.Days;
  if (r.From != -1) {
    // A short window, or one through midnight (To below From), is worded by its start alone.
    if (r.To - r.From > 20)
      s += " " + clockMin(r.From) + "\u2013" + clockMin(r.To);
    else
      s += " around " + clockMin(r.From);
  }
  if (r.DurMs > 0 && what == "parked") s += ", usually ~" + durationWords(r.DurMs);
  r.Summary = std::move(s);
  return r;
}

std::pair<int, int> usualWindow(std::vector<int> minutes) {
  const std::size_t n = minutes.size();
  if (n < 3) return {-1, -1};
  std::sort(minutes.begin(), minutes.end());
  const std::size_t k = (7 * n + 9) / 10;  // 70 % rounded up
  std::size_t bestI = 0, bestJ = 0;
  int bestSpan = -1;
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t j = (i + k - 1) % n;
    int span = minutes[j] - minutes[i];
    if (j < i) span += 1440;  // the window runs past midnight
    if (bestSpan < 0 || span < bestSpan) bestSpan = span, bestI = i, bestJ = j;
  }
  if (bestSpan > 360) return {-1, -1};
  const int from = minutes[bestI] / 5 * 5;
  const int to = (minutes[bestJ] + 4) / 5 * 5 % 1440;
  return {from, to};
}

bool outsideWindow(int from, int to, int minute) {
  if (from < 0) return false;
  const int lo = from - 60, hi = to + 60;
  if (to < from) return minute < lo && minute > hi;  // through midnight: outside is the gap between
  auto in = [&](int m) { return m >= lo && m <= hi; };
  return !in(minute) && !in(minute + 1440) && !in(minute - 1440);
}

std::string clockMin(int minute) {
  minute = (minute % 1440 + 1440) % 1440;
  const int hour = minute / 60;
  const int h12 = hour % 12 == 0 ? 12 : hour % 12;
  return fmt::format("{}:{:02} {}", h12, minute % 60, hour < 12 ? "am" : "pm");
}

bool outOfRoutine(DB& db, const date::time_zone* zone, int64_t identity, int64_t tsMs) {
  const std::vector<routinePoint> points = routinePoints(db, identity, {}, 400);
  if (points.size() < 5) return false;
  const routine r = learnRoutine(points, zone, "", {});
  if (!r.Regular || r.From == -1) return false;
  const LocalTime t = localTime(zone, tsMs);
  return outsideWindow(r.From, r.To, t.Hour * 60 + t.Minute);
}

}  // namespace wv
