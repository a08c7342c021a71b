/*
 * Measures movement in small grey frames and turns the measurements into a junk verdict.
 * motionFeatures compares neighbouring frames pixel by pixel, so they must come in time order;
 * gifMotionFeatures feeds it frames shrunk by greyOf and maps the motion box back onto the whole
 * picture, while motionFeatOf reads a stored result from an event. junkScore applies fixed rules
 * first, then a weighted formula that can be mixed with the shared model's answer to
 * MotionFeat::vec. Separate helpers detect colourless pictures, read alert settings and sort free
 * text into reason keys.
 */
#include "motion/features.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "base/text.h"
#include "core/camera.h"
#include "events/event.h"
#include "motion/pictures.h"
#include "motion/share.h"

namespace wv {

namespace {

// The difference must exceed this value, so a change of exactly 22 grey levels is still no change.
constexpr int kChangeGrey = 22;
constexpr int kBrightGrey = 230;

float unit(double v) { return static_cast<float>(std::clamp(v, 0.0, 1.0)); }

// The smallest gap to the four sides: x 0.1, y 0.3, w 0.2, h 0.4 leaves gaps of 0.1, 0.3, 0.7 and
// 0.3, giving 0.1. A box reaching past a side gives 0.
double edgeOf(const normBox& b) { return std::max(0.0, std::min({b.X, b.Y, 1 - b.X - b.W, 1 - b.Y - b.H})); }

}  // namespace

std::array<float, 11> MotionFeat::vec() const {
  // The factors stretch values that are usually small: an edge distance of 0.5, the largest
  // possible, becomes 1, and so does a travel of 0.25. The root lifts an area of 0.04 to 0.2; its
  // guard matters because stored features may hold negative numbers.
  return {unit(std::sqrt(std::max(Area, 0.0))), unit(2 * Edge), unit(2 * Bright), unit(Blown), unit(4 * Travel),
          unit(Straight), unit(Active), unit(Flicker), unit(Flash), unit(Dark), Night ? 1.0f : 0.0f};
}

std::optional<MotionFeat> motionFeatures(std::span<const greyFrame> frames, int W, int H, std::optional<normBox> box) {
  if (frames.size() < 2 || W < 8 || H < 8) return std::nullopt;
  const size_t n = static_cast<size_t>(W) * H;
  // Only the first frame must be long enough here, as the background is read from it; later short
  // frames are skipped pair by pair.
  if (frames[0].size() < n) return std::nullopt;
  // The top 8 percent, rounded up, stays out of every measurement: with H 90 that is 8 rows,
  // leaving 82.
  const int band = static_cast<int>(std::ceil(0.08 * H));
  const int64_t analysed = int64_t{W} * (H - band);

  // The region measured: the box's pixels, or everything below the top band.
  int x0 = 0, x1 = W, y0 = band, y1 = H;
  if (box) {
    // NaN and huge values are tamed before the cast, since converting a double that does not fit
    // an int is undefined.
    auto px = [](double v) { return std::isnan(v) ? 0.0 : std::clamp(v, -1e9, 1e9); };
    // The box is rounded outward to take in partly covered pixels: x 0.1 and w 0.2 at W 16 span
    // 1.6 to 4.8 and become columns 1 up to, but not including, 5.
    int bx0 = std::max(0, static_cast<int>(px(std::trunc(box->X * W))));
    int by0 = std::max(band, static_cast<int>(px(std::trunc(box->Y * H))));
    int bx1 = std::min(W, static_cast<int>(px(std::ceil((box->X + box->W) * W))));
    int by1 = std::min(H, static_cast<int>(px(std::ceil((box->Y + box->H) * H))));
    // A box that is empty in pixels, or lies wholly in the top band, leaves the region at
    // everything below the band.
    if (bx1 > bx0 && by1 > by0) x0 = bx0, x1 = bx1, y0 = by0, y1 = by1;
  }
  auto inRegion = [&](int x, int y) { return x >= x0 && x < x1 && y >= y0 && y < y1; };

  // Background brightness from the first frame, outside the region when there is a box.
  const uint8_t* f0 = frames[0].data();
  int64_t bgSum = 0, bgCount = 0;
  for (int y = band; y < H; y += 2) {
    for (int x = 0; x < W; x += 2) {
      if (box && inRegion(x, y)) continue;
      bgSum += f0[static_cast<size_t>(y) * W + x], ++bgCount;
    }
  }
  // When the box covers every sampled pixel, the mean is taken from all pixels below the band, box
  // included.
  if (bgCount == 0) {
    for (size_t p = static_cast<size_t>(band) * W; p < n; ++p) bgSum += f0[p], ++bgCount;
  }
  const double bgMean = bgCount ? double(bgSum) / double(bgCount) : 0;

  // A pair is active when a 400th of the region changed, and at least 3 pixels: a region of 160 ×
  // 82 needs 32, one of 20 × 20 needs 3.
  const int64_t least = std::max<int64_t>(3, int64_t{x1 - x0} * (y1 - y0) / 400);
  std::vector<uint8_t> ever(n, 0);
  int pairs = 0, activePairs = 0, flickers = 0, flashes = 0;
  int64_t overall = 0, brightSum = 0, blownCount = 0;
  bool wasActive = false;
  std::vector<std::pair<double, double>> points;
  for (size_t k = 1; k < frames.size(); ++k) {
    // A short frame removes both pairs it belongs to. pairs counts only those compared, because it
    // is the divisor of the shares below.
    if (frames[k].size() < n || frames[k - 1].size() < n) continue;
    const uint8_t *cur = frames[k].data(), *prev = frames[k - 1].data();
    ++pairs;
    int64_t changedAll = 0;
    for (size_t p = static_cast<size_t>(band) * W; p < n; ++p) changedAll += std::abs(cur[p] - prev[p]) > kChangeGrey;
    bool active = false;
    // A change this wide is treated as light, not movement. The pair stays inactive and adds no
    // centroid, brightness or area, which it would otherwise swamp.
    if (changedAll > 0.45 * double(analysed)) {
      ++flashes;
      // A flash pair is inactive, so after an active one it is a switch like those counted in the
      // other branch.
      if (wasActive) ++flickers;
    } else {
      int64_t count = 0;
      double sx = 0, sy = 0;
      for (int y = y0; y < y1; ++y) {
        const size_t row = static_cast<size_t>(y) * W;
        for (int x = x0; x < x1; ++x) {
          int c = cur[row + x], pv = prev[row + x];
          if (std::abs(c - pv) <= kChangeGrey) continue;
          ++count, sx += x, sy += y;
          // Taking the brighter of the two values lets a bright object count both where it arrives
          // and where it leaves.
          int hi = std::max(c, pv);
          brightSum += hi;
          blownCount += hi >= kBrightGrey;
          ever[row + x] = 1;
        }
      }
      overall += count;
      active = count >= least;
      if (active != wasActive) ++flickers;
      if (active) {
        ++activePairs;
        // The centroid of this pair's changed pixels. Only active pairs add one, so a few noisy
        // pixels cannot bend the path, and count is at least 3 when dividing.
        points.emplace_back(sx / double(count), sy / double(count));
      }
    }
    wasActive = active;
  }
  if (pairs == 0) return std::nullopt;

  MotionFeat f;
  f.Active = double(activePairs) / pairs;
  f.Flicker = double(flickers) / pairs;
  f.Flash = double(flashes) / pairs;
  f.Dark = 1 - bgMean / 255;
  if (overall > 0) {
    f.Bright = std::max(0.0, (double(brightSum) / double(overall) - bgMean) / 255);
    f.Blown = double(blownCount) / double(overall);
  }
  // Centroids (0,0), (30,0) and (30,40) lie 50 apart from first to last over a path of 70, so
  // Straight is 0.714. Movement that ends where it began gives 0 for both values.
  if (points.size() >= 2) {
    double path = 0;
    for (size_t i = 1; i < points.size(); ++i) {
      path += std::hypot(points[i].first - points[i - 1].first, points[i].second - points[i - 1].second);
    }
    double disp = std::hypot(points.back().first - points.front().first, points.back().second - points.front().second);
    f.Travel = disp / std::hypot(double(W), double(H));
    f.Straight = path > 0 ? disp / path : 0;
  }
  if (box) {
    f.Area = box->W * box->H;
    f.Edge = edgeOf(*box);
  } else {
    int64_t everCount = std::count(ever.begin(), ever.end(), uint8_t{1});
    f.Area = double(everCount) / double(std::max<int64_t>(1, analysed));
    f.Edge = 0.5;
  }
  for (double* v : {&f.Area, &f.Edge, &f.Bright, &f.Blown, &f.Travel, &f.Straight, &f.Active, &f.Flicker, &f.Flash,
                    &f.Dark}) {
    *v = roundPlaces(*v, 3);
  }
  f.Frames = static_cast<int>(frames.size());
  return f;
}

greyPicture greyOf(const rgbaPicture& p, int maxWidth) {
  if (p.empty()) return {};
  int ow = p.width, oh = p.height;
  if (maxWidth >= 1 && p.width > maxWidth) {
    ow = maxWidth;
    // The 64-bit product cannot overflow, and the minimum of 8 is the smallest side motionFeatures
    // accepts. A 1920 × 1080 picture at maxWidth 160 becomes 160 × 90.
    oh = std::max(8, static_cast<int>(int64_t{maxWidth} * p.height / p.width));
  }
  greyPicture g{greyFrame(static_cast<size_t>(ow) * oh), ow, oh};
  std::vector<int> sx(ow);
  // The source column for each output column is worked out once for all rows; going from 1920 to
  // 160 takes every twelfth pixel without averaging.
  for (int j = 0; j < ow; ++j) sx[j] = static_cast<int>(int64_t{j} * p.width / ow);
  for (int i = 0; i < oh; ++i) {
    const uint8_t* row = p.pix.data() + static_cast<size_t>(int64_t{i} * p.height / oh) * p.width * 4;
    uint8_t* out = g.pix.data() + static_cast<size_t>(i) * ow;
    for (int j = 0; j < ow; ++j) {
      const uint8_t* s = row + static_cast<size_t>(sx[j]) * 4;
      // The weights add up to 1000, so white stays 255 and the result always fits a byte.
      out[j] = static_cast<uint8_t>((299 * s[0] + 587 * s[1] + 114 * s[2]) / 1000);
    }
  }
  return g;
}

std::pair<std::optional<MotionFeat>, std::optional<normBox>> gifMotionFeatures(const MotionPictures& pics,
                                                                              std::string_view gif,
                                                                              const json::Raw& crop) {
  std::vector<greyFrame> greys;
  int W = 0, H = 0;
  int got = pics.gifEachFrame(gif, 12, [&](const rgbaPicture& f) {
    greyPicture g = greyOf(f, 160);
    W = g.width, H = g.height;
    greys.push_back(std::move(g.pix));
  });
  if (got < 2) return {};
  auto box = pics.motionBox(greys, W, H);
  auto feat = motionFeatures(greys, W, H, box);
  if (!feat) return {};
  if (!box) return {feat, std::nullopt};
  auto whole = pics.uncropBox(box, crop);
  std::optional<normBox> read;
  if (whole) read = boxFromAny(std::array<double, 4>{whole->X, whole->Y, whole->W, whole->H});
  // The animation may show only a part of the picture, so Edge and Area are replaced by those of
  // the mapped box; the other features stay relative to the animation. If the mapping fails, its
  // own values are kept and no box is returned.
  if (read) {
    feat->Edge = roundPlaces(edgeOf(*read), 3);
    feat->Area = roundPlaces(read->W * read->H, 3);
  }
  return {feat, read};
}

bool isGreyPicture(const rgbaPicture& p) {
  if (p.empty()) return false;
  // Aims at a grid of about 32 × 24 samples. The minimum of 1 matters for small pictures, where a
  // step of 0 would never end the loops.
  const int sx = std::max(1, p.width / 32), sy = std::max(1, p.height / 24);
  double sum = 0;
  int64_t samples = 0;
  for (int y = 0; y < p.height; y += sy) {
    for (int x = 0; x < p.width; x += sx) {
      const uint8_t* s = &p.pix[(static_cast<size_t>(y) * p.width + x) * 4];
      // Colourfulness is the gap between the strongest and weakest channel: (120,120,120) gives 0,
      // (255,0,0) gives 1.
      sum += double(std::max({s[0], s[1], s[2]}) - std::min({s[0], s[1], s[2]})) / 255;
      ++samples;
    }
  }
  return samples > 0 && sum / double(samples) < 0.03;
}

std::optional<MotionFeat> motionFeatOf(const Event& ev) {
  auto it = ev.Data.find("mfeat");
  if (it == ev.Data.end()) return std::nullopt;
  json::Document doc;
  if (!doc.parse(it->second.text)) return std::nullopt;
  json::Node o = doc.root();
  if (o.kind() != json::Node::Kind::object) return std::nullopt;
  MotionFeat f;
  struct real {
    std::string_view key;
    double MotionFeat::*member;
  };
  static constexpr real kReals[] = {{"area", &MotionFeat::Area},     {"edge", &MotionFeat::Edge},
                                    {"bright", &MotionFeat::Bright}, {"blown", &MotionFeat::Blown},
                                    {"travel", &MotionFeat::Travel}, {"straight", &MotionFeat::Straight},
                                    {"active", &MotionFeat::Active}, {"flicker", &MotionFeat::Flicker},
                                    {"flash", &MotionFeat::Flash},   {"dark", &MotionFeat::Dark}};
  // Read key by key; a value of another type counts as 0, the last of duplicate keys wins.
  for (size_t i = 0; i < o.size(); ++i) {
    std::string_view key = o.keyAt(i);
    json::Node v = o.at(i);
    double d = 0;
    bool num = v.kind() == json::Node::Kind::number && v.toDouble(d);
    if (key == "night") {
      f.Night = v.kind() == json::Node::Kind::boolean ? v.boolean() : false;
    } else if (key == "frames") {
      f.Frames = num ? static_cast<int>(std::clamp(d, -2e9, 2e9)) : 0;
    } else {
      for (const auto& r : kReals) {
        if (r.key == key) f.*(r.member) = num ? d : 0;
      }
    }
  }
  if (f.Frames == 0) return std::nullopt;
  return f;
}

JunkVerdict junkScore(const std::optional<MotionFeat>& feat, const sharedModel* model, double spot) {
  if (!feat) return {};
  const MotionFeat& f = *feat;
  // Turns the stored share back into a count of active pairs: 0.143 with 8 frames is 0.143 × 7 =
  // 1.001, rounded to 1.
  const double a = std::round(f.Active * std::max(1, f.Frames - 1));
  if (f.Flash >= 0.5 && f.Active <= 0.2) return {"headlights", true, 0.97};
  if (f.Frames >= 6 && a <= 2 && f.Active <= 0.25 && f.Flash < 0.5 && f.Travel < 0.03) return {"insect", true, 0.93};
  // Without an active pair the formula would read the lack of travel as wandering and still, both
  // signs of junk, so a neutral score is given instead.
  if (a == 0) return {"other", false, 0.5};
  const bool glare = f.Blown > 0.4 || f.Bright > 0.3;
  const bool small = f.Area < 0.05;
  const bool nearEdge = f.Edge < 0.1;
  const bool wandering = f.Straight < 0.4 || f.Travel < 0.04;
  const bool still = f.Travel < 0.02;
  const bool flickering = f.Flicker > 0.5;
  const bool crossing = f.Travel > 0.12 && f.Straight > 0.6;
  const bool large = f.Area > 0.15;
  // Each condition counts as 0 or 1. With none met, z is -2.5 and the score about 0.08; small,
  // wandering and night together give -2.5 + 1.5 + 1.5 + 1 = 1.5, about 0.82. Crossing the picture
  // or being large pulls it down.
  const double z = -2.5 + 2.2 * glare + 1.5 * small + 1 * nearEdge + 1.5 * wandering + 1 * f.Night + 1.5 * still +
                   2 * spot + 0.8 * flickering - 2.5 * crossing - 1.5 * large;
  double p = 1 / (1 + std::exp(-z));
  if (model) {
    std::array<float, 11> v = f.vec();
    if (auto q = model->junkProb(v)) {
      // A weight of 0 or less means 0.4: a formula score of 0.82 and a model answer of 0.2 give
      // 0.6 × 0.82 + 0.4 × 0.2 = 0.57. If the model has no answer, the formula stands alone.
      double w = model->weight > 0 ? model->weight : 0.4;
      p = (1 - w) * p + w * *q;
    }
  }
  // The first match wins, so glare that hardly travels is a web and glare that does is an insect.
  // The reason does not depend on the score and is given even when that is low.
  std::string reason = f.Travel < 0.03 && (glare || f.Night) ? "web" : glare ? "insect" : f.Area > 0.3 ? "shadow" : "other";
  return {std::move(reason), false, roundPlaces(p, 2)};
}

AlertBar alertBarOf(const LearnCfg& cfg) {
  // Any setting outside 0.5 to 0.99, NaN included, falls back to 0.85.
  const double sure = cfg.Sure >= 0.5 && cfg.Sure <= 0.99 ? cfg.Sure : 0.85;
  // A score between 0 and 1 cannot reach 1.01, so this bar is out of reach.
  if (cfg.Alerts == "all") return {false, false, sure, 1.01};
  // Lowers both bars: a sure of 0.85 is cut to 0.75, while an owner's 0.6 is kept.
  if (cfg.Alerts == "fewer") return {true, true, std::min(sure, 0.75), 0.6};
  return {true, false, sure, 0.75};
}

std::string normalizeReason(std::string_view text) {
  std::string s = lowerASCII(trimSpaceASCII(text));
  if (s.empty()) return s;
  for (const auto& r : junkReasons) {
    if (r.Key == s) return s;
  }
  struct alias {
    std::string_view text, key;
  };
  static constexpr alias kAliases[] = {
      {"bug", "insect"},       {"bugs", "insect"},        {"moth", "insect"},
      {"fly", "insect"},       {"spider", "insect"},      {"insects", "insect"},
      {"rain or insects", "insect"},
      {"dog", "pet"},          {"cat", "pet"},            {"my pet", "pet"},
      {"our pet", "pet"},
      {"sun", "shadow"},       {"light", "shadow"},       {"shadows", "shadow"},
      {"shadow or headlights", "shadow"},
      {"snow", "rain"},
      {"tree", "plants"},      {"trees", "plants"},       {"plant", "plants"},
      {"wind", "plants"},      {"tree or plants", "plants"},
      {"webs", "web"},         {"cobweb", "web"},         {"spider web", "web"},
      {"headlight", "headlights"}, {"car lights", "headlights"},
  };
  // Aliases match the whole text only: "Trees" gives "plants", but "tall trees" ends up as
  // "other".
  for (const auto& a : kAliases) {
    if (a.text == s) return std::string(a.key);
  }
  return "other";
}

}  // namespace wv
