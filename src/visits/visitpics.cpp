/*
 * Turns a box of a camera frame into a JPEG, a histogram or a colour word. In each case the
 * fractional box first becomes a pixel rectangle, and an unusable frame or too small a rectangle
 * ends the work with an empty result. The JPEG path resamples that rectangle into RGB rows for the
 * encoder. The colour word comes from sorting each pixel into one of ten words and letting the
 * counts vote, while the histogram reads the raw channel bytes and bypasses the words. No state is
 * kept between calls.
 */
#include "visits/visitpics.h"

#include <algorithm>
#include <cmath>

#include "media/picture.h"

namespace wv {

namespace {

pixelRect frameRect(const bgrImg& f, const normBox& box) { return cropRect({0, 0, f.width, f.height}, box); }

// The rectangle of the frame as RGB rows, scaled (bilinear, pixel centres aligned) to w × h.
std::vector<uint8_t> scaledRGB(const bgrImg& f, pixelRect r, int w, int h) {
  // The rectangle must be non-empty and lie inside the frame: the clamps below hold samples within
  // the rectangle, not within the picture.
  std::vector<uint8_t> out(static_cast<std::size_t>(w) * h * 3);
  const double sx = static_cast<double>(r.dx()) / w, sy = static_cast<double>(r.dy()) / h;
  const uint8_t* src = f.pix.data();
  auto at = [&](int x, int y) { return src + (static_cast<std::size_t>(r.Y0 + y) * f.width + r.X0 + x) * 3; };
  for (int i = 0; i < h; ++i) {
    // Stretching 2 rows to 4 gives sy = 0.5: row 0 falls at -0.25 and is held at 0, row 3 falls at
    // 1.25, where y0 and y1 are both the last row, so nothing beyond it is read.
    const double y = std::max(0.0, (i + 0.5) * sy - 0.5);
    const int y0 = std::min(static_cast<int>(y), r.dy() - 1), y1 = std::min(y0 + 1, r.dy() - 1);
    const double fy = y - y0;
    for (int j = 0; j < w; ++j) {
      const double x = std::max(0.0, (j + 0.5) * sx - 0.5);
      const int x0 = std::min(static_cast<int>(x), r.dx() - 1), x1 = std::min(x0 + 1, r.dx() - 1);
      const double fx = x - x0;
      const uint8_t *a = at(x0, y0), *b = at(x1, y0), *c = at(x0, y1), *d = at(x1, y1);
      uint8_t* o = out.data() + (static_cast<std::size_t>(i) * w + j) * 3;
      for (int ch = 0; ch < 3; ++ch) {
        const double top = a[ch] + (b[ch] - a[ch]) * fx, bottom = c[ch] + (d[ch] - c[ch]) * fx;
        o[2 - ch] = static_cast<uint8_t>(std::lround(top + (bottom - top) * fy));  // BGR in, RGB out
      }
    }
  }
  return out;
}

}  // namespace

int pixelColourIndex(uint8_t red, uint8_t green, uint8_t blue) {
  const double r = red / 255.0, g = green / 255.0, b = blue / 255.0;
  const double hi = std::max({r, g, b}), lo = std::min({r, g, b});
  const double sat = hi > 0 ? (hi - lo) / hi : 0;
  // Taking the grey pixels out here also guarantees that span below is above zero, so the hue
  // divisions are defined.
  if (sat < 0.22 || hi < 0.15) {
    if (hi < 0.22) return 9;   // black
    if (hi < 0.5) return 8;    // grey
    if (hi < 0.78) return 7;   // silver
    return 6;                  // white
  }
  const double span = hi - lo;
  double hue;
  if (hi == r)
    hue = 60 * std::fmod((g - b) / span, 6.0);
  else if (hi == g)
    hue = 60 * ((b - r) / span + 2);
  else
    hue = 60 * ((r - g) / span + 4);
  // Red with more blue than green gives a negative angle: (255, 0, 51) yields -12, which becomes
  // 348 and counts as red.
  if (hue < 0) hue += 360;
  if (hue < 15 || hue >= 330) return 0;  // red
  if (hue < 40) return 1;                // orange
  if (hue < 70) return 2;                // yellow
  if (hue < 160) return 3;               // green
  if (hue < 255) return 4;               // blue
  if (hue < 300) return 5;               // purple
  return 0;                              // red again, from 300 up to 330
}

std::array<int, 10> colourCounts(const bgrImg& frame, pixelRect r) {
  std::array<int, 10> counts{};
  if (!frame.whole()) return counts;
  r = frame.clip(r);
  for (int y = r.Y0; y < r.Y1; ++y) {
    const uint8_t* p = frame.pix.data() + (static_cast<std::size_t>(y) * frame.width + r.X0) * 3;
    for (int x = r.X0; x < r.X1; ++x, p += 3) ++counts[pixelColourIndex(p[2], p[1], p[0])];
  }
  return counts;
}

std::string_view dominantColour(const std::array<int, 10>& counts) {
  long total = 0;
  for (int c : counts) total += c;
  int best = -1;
  for (int i = 0; i < kChromaticWords; ++i)
    if (counts[i] > 0 && (best < 0 || counts[i] > counts[best])) best = i;
  // Of 100 pixels, 25 red and 75 silver give red, but 24 red and 76 silver give silver. Chromatic
  // words are not added together.
  if (best >= 0 && static_cast<long>(counts[best]) * 4 >= total) return kColourWords[best];
  best = -1;
  for (int i = kChromaticWords; i < 10; ++i)
    if (counts[i] > 0 && (best < 0 || counts[i] > counts[best])) best = i;
  return best < 0 ? std::string_view() : kColourWords[best];
}

std::string cropFrameJPEG(const bgrImg& frame, int minHeight, const normBox& box) {
  if (!frame.whole()) return {};
  const pixelRect r = frameRect(frame, box);
  if (r.dx() < 4 || r.dy() < 4) return {};
  int w = r.dx(), h = r.dy();
  // A 100 × 40 cut with minHeight 120 becomes 300 × 120; a taller cut keeps its size and is copied
  // pixel for pixel.
  if (h < minHeight) {
    w = static_cast<int>(w * (static_cast<double>(minHeight) / h));
    h = minHeight;
  }
  const std::vector<uint8_t> rgb = scaledRGB(frame, r, w, h);
  auto jpeg = encodeJPEG(rgb.data(), w, h, w * 3, pixelLayout::rgb, 88);
  return jpeg ? std::move(*jpeg) : std::string();
}

std::vector<double> colourHist(const bgrImg& frame, const normBox& box) {
  if (!frame.whole()) return {};
  const pixelRect r = frameRect(frame, box);
  if (r.dx() < 2 || r.dy() < 2) return {};
  // A 300 × 200 box gives sqrt(40), so step 6 and 50 × 34 = 1700 samples.
  const int step = std::max(1, static_cast<int>(std::sqrt(static_cast<double>(r.dx()) * r.dy() / 1500)));
  std::array<long, 64> cells{};
  long samples = 0;
  for (int y = r.Y0; y < r.Y1; y += step) {
    const uint8_t* row = frame.pix.data() + static_cast<std::size_t>(y) * frame.width * 3;
    for (int x = r.X0; x < r.X1; x += step) {
      const uint8_t* p = row + static_cast<std::size_t>(x) * 3;
      // Blue 200, green 100, red 50 fall in ranges 3, 1 and 0, so cell 52.
      ++cells[(p[0] >> 6) * 16 + (p[1] >> 6) * 4 + (p[2] >> 6)];
      ++samples;
    }
  }
  std::vector<double> out(64);
  for (std::size_t i = 0; i < 64; ++i) out[i] = roundPlaces(static_cast<double>(cells[i]) / samples, 3);
  return out;
}

std::string colourName(const bgrImg& frame, const normBox& box) {
  if (!frame.whole()) return {};
  const normBox mid{box.X + 0.15 * box.W, box.Y + 0.35 * box.H, 0.7 * box.W, 0.4 * box.H};
  const pixelRect r = frameRect(frame, mid);
  if (r.dx() < 2 || r.dy() < 2) return {};
  return std::string(dominantColour(colourCounts(frame, r)));
}

}  // namespace wv
