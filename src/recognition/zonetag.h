// Zone tagging: the camera's ordinary zones in which the subjects of an event stand (their foot
// points, as picture fractions), added to the event's zone names.
//
// The events row keeps an event's zones as the names joined with ","; tagging only ever adds names. The
// row's read, merge and write run in one transaction, so a save of the same event by the event manager
// lands wholly before or after it and no name of either is lost.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wv {

struct Camera;
class DB;

using zonePoint = std::pair<double, double>;

// The names of the camera's ordinary zones (kind "zone" or none, three points or more, a name that is
// not blank) holding at least one of the points, in the camera's zone order, each zone once, names as
// stored. No camera or no points: none.
std::vector<std::string> zonesAtPoints(const Camera* cam, const std::vector<zonePoint>& points);

// The stored list (names joined with ",") with the found names added: its parts trimmed, blanks and
// repeats dropped, then each found name not yet there, in the found order; joined with ",".
std::string mergeZoneNames(std::string_view stored, const std::vector<std::string>& found);

// Adds the zones at the points to the event: to the open event through addZones (when given), and to
// its row. Nothing happens for an id below 1 or when no zone holds a point; otherwise the row is
// written even when it already held every name. A failed write is not reported.
void tagEventZones(DB& db, const std::function<void(int64_t, const std::vector<std::string>&)>& addZones,
                   const Camera& cam, int64_t id, const std::vector<zonePoint>& points);

}  // namespace wv
