// Junk spots: per camera and per cell of the 16 × 9 motion grid, where the owner said again and again
// that an event was a spider web or an insect. Each such answer raises the cells under the event's
// box, an answer of real lowers them, and every level halves each 7 days. A cell whose level is at
// least 2 is a junk spot; the judge reads the level under a new event's box, so movement in a known
// spot must be clearer before it alerts.
//
// Stored as the document "junkspots"/<camera id>: an object from cell number ("0" to "143") to
// {"s": level at time "t" (0.05 to 10), "t": Unix ms of the last change}. Cells that fall below 0.05 at
// a change are removed. Writers hold the learner's lock `mu`; readers take no lock and may see the
// state just before or just after a change.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace wv {

struct MotionServices;

// One cell's level.
struct junkSpot {
  double S = 0;   // the level at T
  int64_t T = 0;  // Unix ms of the last change

  // The level at time t (Unix ms): halved every 7 days after T; never raised by a time before T.
  double now(int64_t t) const;

  static constexpr auto jsonFields() {
    return json::fields(json::field("s", &junkSpot::S), json::field("t", &junkSpot::T));
  }
};

// One camera's document: cell number as decimal text -> its level.
using junkSpotTable = std::map<std::string, junkSpot>;

// The grid cells under a box (x, y, w, h as picture fractions), row by row; none for anything but
// four numbers.
std::vector<int> boxCells(std::span<const double> box);

// Changes the levels of the box's cells by amount (kept within 0..10), and writes a training-log line
// when the camera's number of spots changes. Does nothing for a box of no cells or more than half the
// grid. Takes the learner's lock `mu`: never call it with that lock held.
void markJunkSpot(const MotionServices& app, std::string_view camera, std::span<const double> box, double amount);
void markJunkSpotAt(const MotionServices& app, std::string_view camera, std::span<const double> box, double amount, int64_t now);

// The camera's junk-spot cells, ascending.
std::vector<int> junkSpots(const MotionServices& app, std::string_view camera);
std::vector<int> junkSpotsAt(const MotionServices& app, std::string_view camera, int64_t now);

// The spot level under the box, 0 to 1: the mean of its cells' levels (each at most 4) over 3.
double spotLevel(const MotionServices& app, std::string_view camera, std::span<const double> box);
double spotLevelAt(const MotionServices& app, std::string_view camera, std::span<const double> box, int64_t now);

}  // namespace wv
