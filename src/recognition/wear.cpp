/*
 * Runs a clothing model on a person's rectangle and turns its outputs into two garment colours and
 * a short list of attribute values, which can then be worded or compared. personWear starts from
 * the colours its caller already has and returns them unchanged when a model step fails.
 * wearFromOutputs tells the outputs apart by size and name, samples the picture at two points for
 * the colours and hands the attributes to keepWear. The kept values have a fixed slot order that
 * clothesText and wearAdj index, so both ignore a list of another length.
 */
#include "recognition/wear.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/text.h"
#include "media/boxes.h"
#include "recognition/localdet.h"
#include "recognition/measure.h"
#include "visits/visitpics.h"

namespace wv {

namespace {

bool nameHolds(std::string_view name, std::string_view part) {
  return lowerASCII(name).find(part) != std::string::npos;
}

}  // namespace

personWearing personWear(LocalDetector& det, const Ctx& ctx, const bgrImg& img, pixelRect rect,
                         std::string_view upper, std::string_view lower) {
  personWearing given{{}, std::string(upper), std::string(lower)};
  if (rect.dx() < 12 || rect.dy() < 24) return given;
  auto meta = det.modelInfo(ctx, kWearModel);
  if (!meta) return given;
  auto input = imageTensor(img, rect, (*meta)->Shape);
  if (!input) return given;
  auto outputs = det.inferModel(ctx, kWearModel, *input);
  if (!outputs) return given;
  return wearFromOutputs(img, rect, *outputs, upper, lower);
}

personWearing wearFromOutputs(const bgrImg& img, pixelRect rect, const std::map<std::string, std::vector<float>>& outputs,
                              std::string_view upper, std::string_view lower) {
  const std::vector<float>* attrs = nullptr;
  const std::vector<float>* top = nullptr;
  const std::vector<float>* bottom = nullptr;
  std::vector<const std::pair<const std::string, std::vector<float>>*> pairs;
  for (const auto& out : outputs) {
    const auto& [name, values] = out;
    if (values.size() >= 8 && !attrs) attrs = &values;
    if (values.size() != 2) continue;
    pairs.push_back(&out);
    if (!top && nameHolds(name, "top"))
      top = &values;
    else if (!bottom && nameHolds(name, "bottom"))
      bottom = &values;
  }
  // When names do not settle both points, exactly two pairs are assigned by name order, replacing
  // a match already made. Shorter names come first, so "459" precedes "1021", which plain text
  // order would reverse.
  if ((!top || !bottom) && pairs.size() == 2) {
    std::sort(pairs.begin(), pairs.end(), [](auto* a, auto* b) {
      return a->first.size() != b->first.size() ? a->first.size() < b->first.size() : a->first < b->first;
    });
    top = &pairs[0]->second;
    bottom = &pairs[1]->second;
  }
  personWearing w{{}, std::string(upper), std::string(lower)};
  // An empty word means no colour was found, and the caller's colour then stands.
  if (top)
    if (std::string word = pointColour(img, rect, *top); !word.empty()) w.Upper = std::move(word);
  if (bottom)
    if (std::string word = pointColour(img, rect, *bottom); !word.empty()) w.Lower = std::move(word);
  if (attrs) w.Wear = keepWear(*attrs);
  return w;
}

std::vector<float> keepWear(std::span<const float> attrs) {
  if (attrs.size() < 8) return {};
  std::vector<float> out;
  out.reserve(kWearSlots);
  for (std::size_t i : {1, 2, 3, 4, 5, 7}) {
    double v = attrs[i];
    // One non-finite value discards the whole list, since leaving out a single value would shift
    // the later slots.
    if (!std::isfinite(v)) return {};
    // A value outside 0..1 is taken as a raw score: 2.0 becomes 0.881, while 0.4 stays as it is.
    if (v < 0 || v > 1) v = 1 / (1 + std::exp(-v));
    out.push_back(static_cast<float>(roundPlaces(v, 3)));
  }
  return out;
}

std::string pointColour(const bgrImg& img, pixelRect rect, std::span<const float> point) {
  if (point.size() != 2) return {};
  const double x = point[0], y = point[1];
  // Written so that a coordinate that is not a number is refused too.
  if (!(x >= 0 && x <= 1 && y >= 0 && y <= 1)) return {};
  // A rectangle 120 pixels wide gives radius 10, a patch of 21 × 21 pixels, cut to the picture but
  // not to the rectangle.
  const int radius = std::max(2, rect.dx() / 12);
  const int cx = rect.X0 + static_cast<int>(x * rect.dx()), cy = rect.Y0 + static_cast<int>(y * rect.dy());
  const int x0 = std::max(0, cx - radius), x1 = std::min(img.width - 1, cx + radius);
  const int y0 = std::max(0, cy - radius), y1 = std::min(img.height - 1, cy + radius);
  return std::string(dominantColour(colourCounts(img, pixelRect{x0, y0, x1 + 1, y1 + 1})));
}

std::string clothesText(std::string_view upper, std::string_view lower, std::span<const float> wear) {
  if (wear.size() != kWearSlots) return {};
  auto on = [&](int slot) { return wear[slot] >= 0.5F; };
  const std::string_view upperWord = on(kWearJacket) ? "jacket" : on(kWearSleeves) ? "long-sleeved top" : "t-shirt";
  const std::string_view lowerWord = on(kWearTrousers) ? "pants" : "shorts";
  auto part = [](std::string_view colour, std::string_view garment) {
    // Trimming removes the leading blank that an empty colour leaves.
    return std::string(trimSpaceASCII(std::string(colour) + " " + std::string(garment)));
  };
  std::string text = part(upper, upperWord) + ", " + part(lower, lowerWord);
  if (on(kWearBackpack)) text += ", backpack";
  if (on(kWearBag)) text += ", bag";
  if (on(kWearHat)) text += ", hat";
  text[0] = upperASCII(text[0]);
  return text;
}

double wearAdj(std::span<const float> a, std::span<const float> b) {
  if (a.size() != kWearSlots || b.size() != kWearSlots) return 0;
  auto sure = [](float v) { return v >= 0.75F || v <= 0.25F; };
  double sum = 0;
  for (int slot : {kWearBackpack, kWearHat, kWearJacket, kWearTrousers}) {
    if (!sure(a[slot]) || !sure(b[slot])) continue;
    // Only slots where both sides are sure count. Three agreements and one difference give 0.024 −
    // 0.015 = 0.009; four agreements give 0.032, cut to 0.03.
    sum += (a[slot] >= 0.5F) == (b[slot] >= 0.5F) ? 0.008 : -0.015;
  }
  return std::clamp(sum, -0.04, 0.03);
}

std::string_view searchMeaning(std::span<const searchWord> table, std::string_view typed) {
  // The first matching entry wins, whatever the ASCII case; no match gives an empty view.
  for (const searchWord& w : table)
    if (equalFoldASCII(w.typed, typed)) return w.means;
  return {};
}

}  // namespace wv
