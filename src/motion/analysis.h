// The picture side of server-side motion detection: the 16 x 9 motion grid, the masks that say which
// pixels are watched, the 3 x 3 blur, and the comparison of each frame with a slowly adapting
// background. No locks, no processes, no clock: the detector (motion.h) feeds it frames and decides
// what to publish and report.
//
// A frame is W x H bytes of 8-bit grey, row by row. Pixel (x, y) lies in grid cell
// (9·y div H) × 16 + (16·x div W).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace wv {

struct Camera;

constexpr int kGridCols = 16;
constexpr int kGridRows = 9;
constexpr int kGridCells = kGridCols * kGridRows;

// A box in picture fractions: x, y, width, height.
using MotionBox = std::array<double, 4>;

// A set of grid cells as 36 lower-case hexadecimal digits: digit i holds cells 4i to 4i+3, cell 4i+b
// adding 2^b. Cell numbers outside 0..143 are left out.
std::string cellSet(const std::vector<int>& cells);

// The change threshold for a sensitivity (1..100): (100 − sensitivity) × 40 div 100 + 8.
int motionThreshold(int sensitivity);

// The analysis frame size: the width clamped to 64..640, the height from the sub stream's shape (16:9
// when either side is unknown), both rounded down to even numbers (the height at least 2).
std::pair<int, int> motionFrameSize(int width, int subWidth, int subHeight);

// Each output pixel is the integer mean of the input pixels of its 3 x 3 neighbourhood that lie inside
// the frame (9 inside, 6 on an edge, 4 in a corner). in and out must not overlap.
void boxBlur(const uint8_t* in, uint8_t* out, int w, int h);

// Which pixels count, by the camera's zones and excluded cells.
struct MotionMasks {
  int w = 0, h = 0;
  std::vector<uint8_t> counted;  // w × h flags (0 or 1): watched and not in an excluded cell
  int countedTotal = 0;
  // One mask of w × h flags per counting zone name, in name order.
  std::vector<std::pair<std::string, std::vector<uint8_t>>> zones;
  std::array<int, kGridCells> pixels{};         // pixels per cell
  std::array<int, kGridCells> countedPixels{};  // counted pixels per cell
  std::array<bool, kGridCells> off{};  // no counted pixel, and not a learned or ignored cell
};

// Zones with fewer than 3 points are ignored; "mask" and "privacy" zones exclude their area, every
// other zone is a counting zone. Without counting zones the whole picture is watched. Learned and
// ignored cells are excluded.
MotionMasks buildMasks(const Camera& cam, int w, int h);

struct MotionParams {
  double threshold = 24;  // a pixel changed when |blurred − background| exceeds it
  float alpha = 0.35f;    // how far the background moves towards each frame
  int needed = 1;         // qualifying frames in a row before a report
  double minArea = 0.6;   // per cent of the counted pixels
};

// The comparison state of one pass. Its buffers are allocated once, when it is made.
class MotionAnalyzer {
 public:
  MotionAnalyzer(MotionMasks masks, MotionParams p);

  int width() const { return m_.w; }
  int height() const { return m_.h; }
  const MotionMasks& masks() const { return m_; }

  // Where the next frame is written (width × height bytes).
  uint8_t* frame() { return cur_.data(); }

  struct Step {
    bool compared = false;   // false for the first frame, which only becomes the background
    double level = 0;        // per cent of the counted pixels that changed
    bool reset = false;      // the level was above 65: the background was replaced
    bool qualifies = false;  // the run of frames at or above the minimum area is long enough
  };
  // Analyses the frame written into frame().
  Step step();

  // Of the last compared frame: the hot cells (counted pixels, more than a fifth of them changed),
  // and the smallest cell rectangle holding them (none without a hot cell).
  std::vector<int> hotCells() const;
  std::optional<MotionBox> hotBox() const;
  // The counting zones holding at least one pixel that still differs from the background by more
  // than the threshold.
  std::vector<std::string> movedZones() const;
  // Per cell: min(15, changed × 50 div pixels), 0 for a cell without pixels.
  std::array<uint8_t, kGridCells> liveCells() const;

 private:
  MotionMasks m_;
  MotionParams p_;
  std::array<int, kGridCols + 1> colStart_{};  // first x of each grid column
  std::vector<uint8_t> rowCell_;               // grid row of each y
  std::vector<uint8_t> cur_, blur_;
  std::vector<float> bg_;
  bool haveBg_ = false;
  int run_ = 0;
  std::array<int, kGridCells> changed_{}, countedChanged_{};
};

}  // namespace wv
