/*
 * Turns grey frames into motion figures on the 16 x 9 grid. buildMasks works out once which pixels
 * count; MotionAnalyzer then takes a frame through frame(), and step() blurs it, compares it with
 * the background and moves the background towards it. hotCells, hotBox, movedZones and liveCells
 * read what the latest step left in the members, so call them after a compared step and before the
 * next one.
 */
#include "motion/analysis.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "core/camera.h"
#include "media/snapshot.h"

namespace wv {

namespace {

// A level above this replaces the background: the whole picture changed (light switched, camera moved).
constexpr double kResetLevel = 65;

// Strictly more than a fifth: of 100 counted pixels, 20 changed is not hot and 21 is.
bool hot(int countedChanged, int counted) { return counted > 0 && countedChanged * 5 > counted; }

}  // namespace

// Bits are OR-ed in, so duplicates and order do not matter: cells 0, 1 and 5 give "32" followed by
// 34 zeros.
std::string cellSet(const std::vector<int>& cells) {
  std::array<int, kGridCells / 4> digits{};
  for (int c : cells)
    if (c >= 0 && c < kGridCells) digits[c / 4] |= 1 << (c % 4);
  std::string out(digits.size(), '0');
  for (std::size_t i = 0; i < digits.size(); ++i) out[i] = "0123456789abcdef"[digits[i]];
  return out;
}

// Higher sensitivity means a lower threshold: 100 gives 8, 60 gives 24, 1 gives 47. Multiplying
// before dividing keeps the integer steps fine.
int motionThreshold(int sensitivity) { return (100 - sensitivity) * 40 / 100 + 8; }

std::pair<int, int> motionFrameSize(int width, int subWidth, int subHeight) {
  int w = std::clamp(width, 64, 640);
  if (subWidth <= 0 || subHeight <= 0) {
    subWidth = 16;
    subHeight = 9;
  }
  // Uses the clamped width before it is made even: 500 at 16:9 gives 281, which becomes 280.
  int h = static_cast<int>(static_cast<int64_t>(w) * subHeight / subWidth);
  return {w & ~1, std::max(2, h & ~1)};
}

void boxBlur(const uint8_t* in, uint8_t* out, int w, int h) {
  if (w <= 0 || h <= 0) return;
  // Column sums of three rows, then three of those side by side; the divisor is the number of
  // neighbours inside the frame, so the interior divides by the constant 9.
  // Analysis frames are at most 640 wide: their column sums live on the stack, no allocation per frame.
  uint16_t stackCol[1024];
  std::vector<uint16_t> heapCol;
  uint16_t* col = stackCol;
  if (w > 1024) {
    heapCol.resize(static_cast<std::size_t>(w));
    col = heapCol.data();
  }
  for (int y = 0; y < h; ++y) {
    const uint8_t* mid = in + static_cast<std::ptrdiff_t>(y) * w;
    const uint8_t* up = y > 0 ? mid - w : nullptr;
    const uint8_t* down = y + 1 < h ? mid + w : nullptr;
    // A column sum is at most 3 x 255 = 765, so 16 bits suffice.
    for (int x = 0; x < w; ++x) col[x] = mid[x];
    if (up)
      for (int x = 0; x < w; ++x) col[x] += up[x];
    if (down)
      for (int x = 0; x < w; ++x) col[x] += down[x];
    const int rows = 1 + (up != nullptr) + (down != nullptr);
    uint8_t* o = out + static_cast<std::ptrdiff_t>(y) * w;
    if (w == 1) {
      o[0] = static_cast<uint8_t>(col[0] / rows);
      continue;
    }
    // The first and last columns lack one neighbour, so they divide by two columns times the rows
    // present: 4 in a corner, 6 beside a middle row.
    o[0] = static_cast<uint8_t>((col[0] + col[1]) / (2 * rows));
    o[w - 1] = static_cast<uint8_t>((col[w - 2] + col[w - 1]) / (2 * rows));
    if (rows == 3) {
      for (int x = 1; x + 1 < w; ++x) o[x] = static_cast<uint8_t>((col[x - 1] + col[x] + col[x + 1]) / 9u);
    } else {
      const unsigned div = 3u * static_cast<unsigned>(rows);
      for (int x = 1; x + 1 < w; ++x) o[x] = static_cast<uint8_t>((col[x - 1] + col[x] + col[x + 1]) / div);
    }
  }
}

MotionMasks buildMasks(const Camera& cam, int w, int h) {
  MotionMasks m;
  m.w = w;
  m.h = h;
  const std::size_t n = static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
  m.counted.assign(n, 0);

  std::vector<const Zone*> counting, excluding;
  std::map<std::string, std::vector<uint8_t>> byName;
  for (const Zone& z : cam.Zones) {
    if (z.Points.size() < 3) continue;
    if (z.Kind == "mask" || z.Kind == "privacy") {
      excluding.push_back(&z);
    } else {
      counting.push_back(&z);
      // Zones sharing a name share one mask. Creating it here gives a zone that covers no pixel
      // centre an all-zero mask too.
      byName.try_emplace(z.Name, n, uint8_t{0});
    }
  }
  std::array<bool, kGridCells> excluded{};
  for (const auto* list : {&cam.Detect.Server.Learned, &cam.Detect.Server.Ignore})
    for (int c : *list)
      if (c >= 0 && c < kGridCells) excluded[c] = true;

  for (int y = 0; y < h; ++y) {
    const double fy = (y + 0.5) / h;
    // This cell formula must match colStart_ and rowCell_ in MotionAnalyzer, or changed pixels
    // would be divided by the pixel count of a different cell.
    const int row = 9 * y / h;
    for (int x = 0; x < w; ++x) {
      const double fx = (x + 0.5) / w;
      const int cell = row * kGridCols + 16 * x / w;
      const std::size_t i = static_cast<std::size_t>(y) * w + x;
      bool watched = counting.empty();
      // Runs through every counting zone without stopping at the first hit, because overlapping
      // zones each need their own flag. Flags are set before exclusion, which affects counted but
      // not the zone masks.
      for (const Zone* z : counting) {
        if (!pointInPoly(z->Points, fx, fy)) continue;
        watched = true;
        byName[z->Name][i] = 1;
      }
      for (const Zone* z : excluding) {
        if (!watched) break;
        if (pointInPoly(z->Points, fx, fy)) watched = false;
      }
      ++m.pixels[cell];
      if (watched && !excluded[cell]) {
        m.counted[i] = 1;
        ++m.countedPixels[cell];
        ++m.countedTotal;
      }
    }
  }
  for (int c = 0; c < kGridCells; ++c) m.off[c] = m.countedPixels[c] == 0 && !excluded[c];
  // The map's order gives the name order; the masks are moved rather than copied.
  m.zones.assign(std::make_move_iterator(byName.begin()), std::make_move_iterator(byName.end()));
  return m;
}

MotionAnalyzer::MotionAnalyzer(MotionMasks masks, MotionParams p) : m_(std::move(masks)), p_(p) {
  const std::size_t n = static_cast<std::size_t>(m_.w) * static_cast<std::size_t>(m_.h);
  if (m_.counted.size() != n) m_.counted.assign(n, 0);
  // Rounding up finds the first x whose cell column is c: at width 100, column 1 starts at 7,
  // since 16 x 6 / 100 is 0 and 16 x 7 / 100 is 1. The extra last entry equals the width and ends
  // column 15.
  for (int c = 0; c <= kGridCols; ++c) colStart_[c] = (c * m_.w + kGridCols - 1) / kGridCols;  // ceil(c·W/16)
  rowCell_.resize(static_cast<std::size_t>(m_.h));
  for (int y = 0; y < m_.h; ++y) rowCell_[y] = static_cast<uint8_t>(kGridRows * y / m_.h);
  cur_.assign(n, 0);
  blur_.assign(n, 0);
  bg_.assign(n, 0.0f);
}

MotionAnalyzer::Step MotionAnalyzer::step() {
  Step s;
  const int w = m_.w, h = m_.h;
  boxBlur(cur_.data(), blur_.data(), w, h);
  if (!haveBg_) {
    std::copy(blur_.begin(), blur_.end(), bg_.begin());
    haveBg_ = true;
    return s;
  }
  s.compared = true;
  changed_.fill(0);
  countedChanged_.fill(0);
  const float t = static_cast<float>(p_.threshold);
  const float alpha = p_.alpha;
  int total = 0;
  for (int y = 0; y < h; ++y) {
    const std::size_t rowAt = static_cast<std::size_t>(y) * w;
    const uint8_t* b = blur_.data() + rowAt;
    const uint8_t* counted = m_.counted.data() + rowAt;
    float* g = bg_.data() + rowAt;
    const int cellRow = rowCell_[y] * kGridCols;
    for (int c = 0; c < kGridCols; ++c) {
      int ch = 0, cc = 0;
      for (int x = colStart_[c]; x < colStart_[c + 1]; ++x) {
        const float d = static_cast<float>(b[x]) - g[x];
        const int moved = std::fabs(d) > t;
        ch += moved;
        // The bitwise and relies on counted holding just 0 or 1.
        cc += moved & counted[x];
        // Comes after the comparison, and adapts uncounted pixels too. A lasting jump of 100 at
        // alpha 0.35 leaves differences of 100, 65, 42, 27 and 18, so with threshold 24 it counts
        // as changed for four frames.
        g[x] += d * alpha;
      }
      changed_[cellRow + c] += ch;
      countedChanged_[cellRow + c] += cc;
      total += cc;
    }
  }
  // The floor of 1 avoids dividing by zero when nothing is counted; the level is then 0.
  s.level = 100.0 * total / std::max(1, m_.countedTotal);
  // The per-cell counts of this frame stay, so hotCells still describes it, while movedZones finds
  // nothing because background and blurred frame are now equal.
  if (s.level > kResetLevel) {
    std::copy(blur_.begin(), blur_.end(), bg_.begin());
    run_ = 0;
    s.reset = true;
    return s;
  }
  // One frame below the minimum area restarts the run. With needed at 3, the third frame in a row
  // qualifies, and so does each one after it until the run breaks.
  run_ = s.level >= p_.minArea ? run_ + 1 : 0;
  s.qualifies = run_ >= p_.needed;
  return s;
}

std::vector<int> MotionAnalyzer::hotCells() const {
  std::vector<int> out;
  for (int c = 0; c < kGridCells; ++c)
    if (hot(countedChanged_[c], m_.countedPixels[c])) out.push_back(c);
  return out;
}

std::optional<MotionBox> MotionAnalyzer::hotBox() const {
  // Starts inverted so the first hot cell sets all four bounds; c1 still at -1 means there was
  // none. Cells 18 and 36 give columns 2 to 4 and rows 1 to 2, a box of 2/16, 1/9, 3/16, 2/9.
  int c0 = kGridCols, c1 = -1, r0 = kGridRows, r1 = -1;
  for (int c = 0; c < kGridCells; ++c) {
    if (!hot(countedChanged_[c], m_.countedPixels[c])) continue;
    c0 = std::min(c0, c % kGridCols);
    c1 = std::max(c1, c % kGridCols);
    r0 = std::min(r0, c / kGridCols);
    r1 = std::max(r1, c / kGridCols);
  }
  if (c1 < 0) return std::nullopt;
  return MotionBox{static_cast<double>(c0) / kGridCols, static_cast<double>(r0) / kGridRows,
                   static_cast<double>(c1 - c0 + 1) / kGridCols, static_cast<double>(r1 - r0 + 1) / kGridRows};
}

std::vector<std::string> MotionAnalyzer::movedZones() const {
  std::vector<std::string> out;
  const float t = static_cast<float>(p_.threshold);
  for (const auto& [name, mask] : m_.zones) {
    for (std::size_t i = 0; i < mask.size(); ++i) {
      // The background has already moved towards this frame, so a larger jump is needed than in
      // step(): at alpha 0.35 and threshold 24, a difference of 30 has shrunk to 19.5 and fails,
      // while 40 leaves 26 and passes.
      if (mask[i] && std::fabs(static_cast<float>(blur_[i]) - bg_[i]) > t) {
        out.push_back(name);
        break;
      }
    }
  }
  return out;
}

std::array<uint8_t, kGridCells> MotionAnalyzer::liveCells() const {
  std::array<uint8_t, kGridCells> out{};
  for (int c = 0; c < kGridCells; ++c)
    if (m_.pixels[c] > 0) out[c] = static_cast<uint8_t>(std::min(15, changed_[c] * 50 / m_.pixels[c]));
  return out;
}

}  // namespace wv
