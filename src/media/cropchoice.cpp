/*
 * Chooses the crop of an event and the moment and place of its still. chooseCrop picks the box and
 * its padding, and cropPadded shapes it. stillFrame scores frames against a crop and returns a
 * position, which stillBox turns back into an index, so both need the same frame list.
 */
#include "media/cropchoice.h"

#include <algorithm>
#include <cmath>

namespace wv {

std::optional<normBox> chooseCrop(const std::optional<normBox>& eventBox, const std::optional<subjectFinding>& subject,
                                  double aspect) {
  if (eventBox) {
    const normBox& e = *eventBox;
    if (subject) {
      const normBox& s = subject->box;
      // The event box is first grown by half its size on each side: X 0.4, W 0.2 reaches from 0.3
      // to 0.7.
      bool overlaps = s.X < e.X + 1.5 * e.W && s.X + s.W > e.X - 0.5 * e.W && s.Y < e.Y + 1.5 * e.H &&
                      s.Y + s.H > e.Y - 0.5 * e.H;
      if (overlaps) return cropPadded(e.unionWith(s), 0.3 * e.W, 0.3 * e.H, aspect);
    }
    return cropPadded(e, 0.3 * e.W, 0.3 * e.H, aspect);
  }
  if (subject) {
    const normBox& s = subject->box;
    // Padding uses at least half the box's own size: s.W 0.4 with typicalW 0.1 gives 0.3 * 0.2 =
    // 0.06.
    return cropPadded(s, 0.3 * std::max(subject->typicalW, 0.5 * s.W), 0.3 * std::max(subject->typicalH, 0.5 * s.H),
                      aspect);
  }
  if (aspect > 2.3) {
    double w = (16.0 / 9.0) / aspect;
    return normBox{(1 - w) / 2, 0, w, 1};
  }
  return std::nullopt;
}

std::optional<normBox> cropPadded(normBox b, double padX, double padY, double aspect) {
  // Lengths in units of the picture height both ways: the picture is A wide and 1 tall.
  const double A = aspect > 0 ? aspect : 16.0 / 9.0;
  const double wW = A * (b.W + 2 * padX), wH = b.H + 2 * padY;
  const double cx = A * (b.X + b.W / 2), cy = b.Y + b.H / 2;
  const double ratio = std::clamp(wW / std::max(wH, 1e-6), 4.0 / 3.0, 16.0 / 9.0);
  double H = std::max({wH, wW / ratio, 0.18});
  double W = H * ratio;
  if (H > 1) H = 1, W = std::max(ratio, wW);
  // Runs after the height cap, which can itself leave W wider than the picture.
  if (W > A) W = A, H = std::min(1.0, std::max(wH, A / ratio));
  // A is the area of the whole picture in these units. The negated test also turns NaN into no
  // crop.
  if (!(W * H <= 0.6 * A)) return std::nullopt;
  double left = std::min(std::max(cx - W / 2, 0.0), A - W);
  double top = std::min(std::max(cy - H / 2, 0.0), 1 - H);
  return normBox{left / A, top, W / A, H};
}

std::optional<double> stillFrame(std::span<const normBox> frames, normBox crop) {
  const double ccx = crop.X + crop.W / 2, ccy = crop.Y + crop.H / 2;
  int best = -1;
  double bestScore = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    const normBox& b = frames[i];
    if (!b.usable()) continue;
    double dx = (b.X + b.W / 2 - ccx) / std::max(crop.W, 1e-6);
    double dy = (b.Y + b.H / 2 - ccy) / std::max(crop.H, 1e-6);
    // Distance is in crop sizes; the 0.05 floor lets size still rank far boxes. A 0.2 by 0.2 box
    // half a crop away scores 0.1.
    double score = std::sqrt(b.W * b.H) * std::max(0.05, 1 - std::hypot(dx, dy));
    if (best < 0 || score > bestScore) best = static_cast<int>(i), bestScore = score;
  }
  if (best < 0 || frames.size() < 2) return std::nullopt;
  // Frame 3 of 5, counted from 0, gives 0.75, which stillBox maps back to 3.
  return double(best) / double(frames.size() - 1);
}

std::optional<normBox> stillBox(std::span<const normBox> frames, double position) {
  if (frames.empty()) return std::nullopt;
  double p = std::isnan(position) ? 0 : std::clamp(position, 0.0, 1.0);
  size_t i = static_cast<size_t>(std::round(p * double(frames.size() - 1)));
  if (!frames[i].usable()) return std::nullopt;
  normBox out = frames[i];
  if (i > 0 && frames[i - 1].usable()) out = out.unionWith(frames[i - 1]);
  if (i + 1 < frames.size() && frames[i + 1].usable()) out = out.unionWith(frames[i + 1]);
  return out;
}

}  // namespace wv
