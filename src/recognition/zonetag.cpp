/*
 * Finds the zones that hold an event's points and merges their names into its row. tagEventZones
 * asks zonesAtPoints first, hands the names to the callback, then reads, merges through
 * mergeZoneNames and writes the row inside one transaction.
 */
#include "recognition/zonetag.h"

#include <algorithm>
#include <optional>

#include "base/text.h"
#include "core/camera.h"
#include "media/snapshot.h"
#include "store/db.h"

namespace wv {

namespace {

bool countsAsZone(const Zone& z) {
  // The trim serves only the blank test; zonesAtPoints hands out the name untrimmed.
  return (z.Kind.empty() || z.Kind == "zone") && z.Points.size() >= 3 && !trimSpaceASCII(z.Name).empty();
}

}  // namespace

std::vector<std::string> zonesAtPoints(const Camera* cam, const std::vector<zonePoint>& points) {
  std::vector<std::string> out;
  if (!cam || points.empty()) return out;
  for (const Zone& z : cam->Zones) {
    if (!countsAsZone(z)) continue;
    for (const auto& [x, y] : points) {
      if (pointInPoly(z.Points, x, y)) {
        // The break after this keeps a zone from being listed twice when several points lie in it.
        out.push_back(z.Name);
        break;
      }
    }
  }
  return out;
}

std::string mergeZoneNames(std::string_view stored, const std::vector<std::string>& found) {
  std::vector<std::string> names;
  auto add = [&](std::string_view name) {
    if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end()) names.emplace_back(name);
  };
  // Running while at equals the size lets an empty tail be read and dropped by add: "a, b," gives
  // "a" at 0, "b" at 2, an empty part at 5, then ends at 6.
  for (std::size_t at = 0; at <= stored.size();) {
    std::size_t comma = stored.find(',', at);
    if (comma == std::string_view::npos) comma = stored.size();
    add(trimSpaceASCII(stored.substr(at, comma - at)));
    at = comma + 1;
  }
  for (const std::string& name : found) add(name);
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ',';
    out += name;
  }
  return out;
}

void tagEventZones(DB& db, const std::function<void(int64_t, const std::vector<std::string>&)>& addZones,
                   const Camera& cam, int64_t id, const std::vector<zonePoint>& points) {
  const std::vector<std::string> found = zonesAtPoints(&cam, points);
  if (found.empty() || id <= 0) return;
  if (addZones) addZones(id, found);
  (void)db.tx([&](Tx& t) -> Status {
    // A missing row or a failed read counts as no names.
    std::string stored;
    // The row may be absent and its column NULL; both leave the text empty.
    if (auto row = t.queryOne<std::optional<std::string>>("SELECT zones FROM events WHERE id=?", id); row && *row)
      stored = (**row).value_or("");
    return t.exec("UPDATE events SET zones=? WHERE id=?", mergeZoneNames(stored, found), id);
  });
}

}  // namespace wv
