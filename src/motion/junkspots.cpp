/*
 * Keeps a fading memory of the places on each camera where webs and insects caused false alarms.
 * markJunkSpotAt turns a box into grid cells, brings each stored level forward to the present,
 * adds the amount and stores the table, while spotLevelAt and junkSpotsAt read the same table and
 * let the levels fade as they read. Nothing runs in the background: a level is stored with its
 * time and its fading is worked out when needed. The forms without a time use the current clock.
 */
#include "motion/junkspots.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "core/camera.h"
#include "motion/analysis.h"
#include "motion/learn.h"
#include "motion/services.h"
#include "motion/trainlog.h"
#include "store/db.h"

namespace wv {
namespace {

constexpr std::string_view kSpotsKind = "junkspots";
constexpr int64_t kHalfLifeMs = 7LL * 24 * 3600 * 1000;
// With the 1.5 that TeachVerdict adds per answer, one answer makes no spot, but two within about
// 11 days do.
constexpr double kSpotLevel = 2;   // a cell at this level or above is a junk spot
constexpr double kMinLevel = 0.05;  // below this a changed cell is forgotten
// The cap bounds the memory: even a cell at 10 falls below kSpotLevel some 16 days after its last
// mark.
constexpr double kMaxLevel = 10;

// The camera's table; empty when it is missing or does not read.
junkSpotTable load(const MotionServices& app, std::string_view camera) {
  junkSpotTable t;
  auto found = app.db().GetDoc(kSpotsKind, camera, t);
  // A failed read may have left entries behind.
  if (!found) t.clear();
  return t;
}

int spotCount(const junkSpotTable& t, int64_t now) {
  return static_cast<int>(std::count_if(t.begin(), t.end(), [&](const auto& kv) { return kv.second.now(now) >= kSpotLevel; }));
}

// A grid index from a scaled edge, kept in range so that any double converts safely.
int spotGridIndex(double v, int limit) { return std::isnan(v) ? 0 : static_cast<int>(std::clamp(v, -1.0, double(limit) + 1)); }

}  // namespace

double junkSpot::now(int64_t t) const {
  // A level of 4 reads as 1 after 14 days. The max keeps a clock set back from raising the level.
  return S * std::pow(0.5, double(std::max<int64_t>(0, t - T)) / double(kHalfLifeMs));
}

std::vector<int> boxCells(std::span<const double> box) {
  if (box.size() != 4) return {};
  const double x = box[0], y = box[1], w = box[2], h = box[3];
  int c0 = std::max(0, spotGridIndex(std::trunc(kGridCols * x), kGridCols));
  // The far edge is rounded up and then made inclusive, so a partly covered column counts. On 16
  // columns a box from 0.25 to 0.35 scales to 4 and 5.6 and takes columns 4 and 5.
  int c1 = std::min(spotGridIndex(std::ceil(kGridCols * (x + w)), kGridCols), kGridCols) - 1;
  int r0 = std::max(0, spotGridIndex(std::trunc(kGridRows * y), kGridRows));
  int r1 = std::min(spotGridIndex(std::ceil(kGridRows * (y + h)), kGridRows), kGridRows) - 1;
  std::vector<int> cells;
  for (int r = r0; r <= r1; ++r) {
    for (int c = c0; c <= c1; ++c) cells.push_back(r * kGridCols + c);
  }
  return cells;
}

void markJunkSpot(const MotionServices& app, std::string_view camera, std::span<const double> box, double amount) {
  markJunkSpotAt(app, camera, box, amount, nowMs());
}

void markJunkSpotAt(const MotionServices& app, std::string_view camera, std::span<const double> box, double amount, int64_t now) {
  std::vector<int> cells = boxCells(box);
  // More than 72 of the 144 cells says too little about where the movement was.
  if (cells.empty() || cells.size() > kGridCols * kGridRows / 2) return;
  std::unique_lock<std::mutex> lock;
  // Held from the load to the store, since the whole table is written back and a second writer in
  // between would lose its change.
  if (app.learn) lock = std::unique_lock(app.learn->mu);
  junkSpotTable t = load(app, camera);
  // Both counts use the same now, so spots that merely faded since the last mark are not logged as
  // a change.
  int before = spotCount(t, now);
  for (int c : cells) {
    std::string key = std::to_string(c);
    auto it = t.find(key);
    double level = it == t.end() ? 0 : it->second.now(now);
    // A level of 2 set 7 days ago has faded to 1, and adding 1.5 stores 2.5 with the time now.
    // Storing the old time instead would fade it twice.
    double next = std::max(0.0, std::min(kMaxLevel, level + amount));
    if (next < kMinLevel) {
      if (it != t.end()) t.erase(it);
    } else {
      t[key] = junkSpot{next, now};
    }
  }
  (void)app.db().PutDoc(kSpotsKind, camera, t);  // a failed store leaves the spots as they were
  int after = spotCount(t, now);
  if (after == before) return;
  auto cam = app.Camera(camera);
  std::string name = cam && !cam->Name.empty() ? cam->Name : std::string(camera);
  TrainLogEntry e;
  e.Source = "local";
  e.Area = "motion";
  e.Kind = "change";
  e.Camera = std::string(camera);
  e.Msg = fmt::format("{}: knows {} web or insect {} now (was {}), so movement there needs to be clearer to alert",
                      name, after, after == 1 ? "spot" : "spots", before);
  trainLog(app, std::move(e));
}

std::vector<int> junkSpots(const MotionServices& app, std::string_view camera) { return junkSpotsAt(app, camera, nowMs()); }

std::vector<int> junkSpotsAt(const MotionServices& app, std::string_view camera, int64_t now) {
  std::vector<int> out;
  for (const auto& [key, spot] : load(app, camera)) {
    int cell = -1;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), cell);
    bool whole = ec == std::errc() && end == key.data() + key.size();
    // A key that is not wholly a number within the grid, such as "12a" or "144", is passed over.
    if (whole && cell >= 0 && cell < kGridCols * kGridRows && spot.now(now) >= kSpotLevel) out.push_back(cell);
  }
  // The table is ordered by text, where "10" comes before "2".
  std::sort(out.begin(), out.end());
  return out;
}

double spotLevel(const MotionServices& app, std::string_view camera, std::span<const double> box) {
  return spotLevelAt(app, camera, box, nowMs());
}

double spotLevelAt(const MotionServices& app, std::string_view camera, std::span<const double> box, int64_t now) {
  std::vector<int> cells = boxCells(box);
  if (cells.empty()) return 0;
  junkSpotTable t = load(app, camera);
  double sum = 0;
  for (int c : cells) {
    auto it = t.find(std::to_string(c));
    // The cap keeps one much-marked cell from speaking for a whole box.
    if (it != t.end()) sum += std::min(4.0, it->second.now(now));
  }
  // In a box of four cells with one at level 10 and the rest at 0, the mean is 4 / 4 = 1 and the
  // result 0.33. All cells at 3 give the full 1.
  return std::min(1.0, sum / double(cells.size()) / 3);
}

}  // namespace wv
