// The stand-in object detector: it reads the 3 × side × side tensor it is given (planes blue, green,
// red, values 0-255) and reports each marker colour's rectangle as one detection: pure red a person,
// pure blue a car, pure green a dog. Its answer has the detector's full grid of rows (strides 8, 16 and
// 32), in the decoded form (boxes in pixels of the square) or the raw-grid form, with scores as
// probabilities or as logits.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace wv::fake {

struct markerClass {
  int cls;                // the detector's class number
  int blue, green, red;  // the marker colour
};

inline const std::vector<markerClass>& markerClasses() {
  static const std::vector<markerClass> classes{{0, 0, 0, 255}, {2, 255, 0, 0}, {16, 0, 255, 0}};
  return classes;
}

struct markerOptions {
  bool decoded = true;   // boxes in pixels of the square; else grid offsets and log sizes
  bool logits = false;   // scores before the logistic function
  float score = 0.9F;    // objectness and class score of a detection
};

inline float logit(float p) { return std::log(p / (1 - p)); }

// The detector's rows for the tensor: one detection per marker colour found, at the grid cell of its
// centre (stride 8); every other row says nothing.
inline std::vector<float> markerRows(const std::vector<float>& tensor, int side, markerOptions o = {}) {
  const std::size_t plane = static_cast<std::size_t>(side) * side;
  constexpr int kRow = 85;
  std::vector<float> out;
  struct cell {
    int stride, gx, gy;
  };
  std::vector<cell> cells;
  for (int stride : {8, 16, 32})
    for (int gy = 0; gy < side / stride; ++gy)
      for (int gx = 0; gx < side / stride; ++gx) cells.push_back({stride, gx, gy});
  out.assign(cells.size() * kRow, 0.0F);
  const float none = o.logits ? -9.0F : 0.0F;
  for (std::size_t i = 0; i < cells.size(); ++i) {
    float* row = out.data() + i * kRow;
    const cell& c = cells[i];
    if (o.decoded) {
      row[0] = (c.gx + 0.5F) * c.stride;
      row[1] = (c.gy + 0.5F) * c.stride;
      row[2] = row[3] = static_cast<float>(c.stride);
    } else {
      row[0] = row[1] = 0.5F;
    }
    for (int k = 4; k < kRow; ++k) row[k] = none;
  }
  auto near = [](float v, int want) { return std::abs(v - static_cast<float>(want)) < 40; };
  for (const markerClass& m : markerClasses()) {
    int x0 = side, y0 = side, x1 = -1, y1 = -1;
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        const std::size_t at = static_cast<std::size_t>(y) * side + x;
        if (near(tensor[at], m.blue) && near(tensor[plane + at], m.green) && near(tensor[2 * plane + at], m.red)) {
          x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
        }
      }
    }
    if (x1 < 0) continue;
    const float w = static_cast<float>(x1 + 1 - x0), h = static_cast<float>(y1 + 1 - y0);
    const float cx = x0 + w / 2, cy = y0 + h / 2;
    const int gx = std::min(side / 8 - 1, static_cast<int>(cx) / 8), gy = std::min(side / 8 - 1, static_cast<int>(cy) / 8);
    float* row = out.data() + (static_cast<std::size_t>(gy) * (side / 8) + gx) * kRow;
    if (o.decoded) {
      row[0] = cx, row[1] = cy, row[2] = w, row[3] = h;
    } else {
      row[0] = cx / 8 - gx, row[1] = cy / 8 - gy, row[2] = std::log(w / 8), row[3] = std::log(h / 8);
    }
    row[4] = o.logits ? logit(o.score) : o.score;
    row[5 + m.cls] = o.logits ? logit(o.score) : o.score;
  }
  return out;
}

}  // namespace wv::fake
