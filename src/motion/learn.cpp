/*
 * Learns from labelled events what is real on each camera. A picture and its box become a
 * descriptor of 504 numbers, AddSample stores that with a label and the motion features, and
 * Predict and Guess let the nearest stored examples vote on a new picture. They read through a
 * per-camera cache under mu, so each change to the samples table is followed by invalidate.
 * TeachVerdict takes in the owner's answer: it clears contradicting examples, adds the new one,
 * and moves the learned mask and the junk spots. It holds teachMu while the steps below it take
 * mu, so mu must not be held on entry.
 */
#include "motion/learn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <numbers>
#include <utility>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/media_store.h"
#include "base/root.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/camera.h"
#include "core/settings.h"
#include "events/event.h"
#include "motion/analysis.h"
#include "motion/eventdata.h"
#include "motion/junkspots.h"
#include "motion/services.h"
#include "motion/trainlog.h"
#include "store/db.h"

namespace wv {
namespace {

constexpr int kSide = 24;                     // the descriptor's picture is kSide × kSide
constexpr int kCells = (kSide / 2) * (kSide / 2);  // 2 × 2 cells of the colour layout
constexpr int kLayout = kCells * 3;           // 432
// Four levels for each of the three colours, 4 × 4 × 4.
constexpr int kHistogram = 64;
constexpr int kEdges = 8;
// Stored examples are compared number by number, so the order and size of these three parts must
// stay as they are for old rows to keep their meaning.
static_assert(kLayout + kHistogram + kEdges == kDescriptorSize);

constexpr double kMinBox = 0.02;   // a box this narrow or low describes the whole picture
constexpr double kWiden = 0.05;    // the box widened by this share of the picture on every side
// Two source pixels for each one of the small picture leave scaleArea something to average.
constexpr int kDecodeSide = 2 * kSide;  // a scaled decode keeps the area at least this many pixels
constexpr double kFar = 0.6;       // below this best score, answers are damped
constexpr int kPredictK = 7, kGuessK = 9;
constexpr int kDefaultMinimum = 8;
constexpr int64_t kMaxPictureFile = 64 << 20;

// A picture fraction clamped to 0..1 (NaN as 0), so that scaling it by a side stays in range.
double learnUnit(double v) { return v > 0 ? std::min(v, 1.0) : 0.0; }

// A grid index from a scaled edge, kept in range so that any double converts safely.
int maskGridIndex(double v, int limit) { return std::isnan(v) ? 0 : static_cast<int>(std::clamp(std::trunc(v), -1.0, double(limit) + 1)); }

// The dot product of two float lists of equal length; four sums so that the additions overlap.
double dot(const float* a, const float* b, std::size_t n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += double(a[i]) * b[i];
    s1 += double(a[i + 1]) * b[i + 1];
    s2 += double(a[i + 2]) * b[i + 2];
    s3 += double(a[i + 3]) * b[i + 3];
  }
  // Takes the last one to three numbers. A full descriptor of 504 divides by four and never gets
  // here.
  for (; i < n; ++i) s0 += double(a[i]) * b[i];
  return (s0 + s1) + (s2 + s3);
}

// aa and bb are squared lengths. A list of zeros has no direction, so it scores 0 instead of
// dividing by zero.
double cosine(double ab, double aa, double bb) { return aa == 0 || bb == 0 ? 0 : ab / std::sqrt(aa * bb); }

// Turns the root mean square difference into a likeness. Equal features give 1, a difference of
// 0.1 in each gives 0.8, and 0.5 or more gives 0. Both lists must hold 11 numbers, which callers
// check with hasMotion.
double motionPart(std::span<const float> ma, std::span<const float> mb) {
  double sum = 0;
  for (std::size_t i = 0; i < 11; ++i) {
    const double d = double(ma[i]) - mb[i];
    sum += d * d;
  }
  return std::max(0.0, 1 - 2 * std::sqrt(sum / 11));
}

// A missing or cut-off list fails this test, and the comparison then rests on the picture alone.
bool hasMotion(std::span<const float> m) { return m.size() == 11; }

// The 24 × 24 RGB picture of the area: approximate bilinear, each destination pixel the mean of up to
// 4 × 4 bilinear taps spread over its footprint, so that the result hardly depends on the scale the
// picture was decoded at. An empty area gives black.
std::array<uint8_t, kSide * kSide * 3> scaleArea(const decodedJPEG& p, pixelRect area) {
  std::array<uint8_t, kSide * kSide * 3> out{};
  if (area.empty()) return out;
  const int bpp = p.layout == pixelLayout::grey ? 1 : p.layout == pixelLayout::rgb ? 3 : 4;
  struct tap {
    int a, b;  // the two neighbours
    float t;   // the weight of b
  };
  // Taps along one axis: n per destination pixel, each destination pixel's taps in a row.
  auto taps = [](int from, int to, int& n) {
    const double step = double(to - from) / kSide;
    // One tap for every two source pixels, at least 1 and at most 4. An area 48 pixels wide has a
    // step of 2 and takes 1 tap; one 480 wide has a step of 20 and takes 4.
    n = std::clamp(static_cast<int>(std::ceil(step / 2)), 1, 4);
    std::vector<tap> t;
    t.reserve(static_cast<std::size_t>(kSide) * n);
    for (int d = 0; d < kSide; ++d) {
      for (int i = 0; i < n; ++i) {
        // The last 0.5 moves from pixel edges to pixel centres. For an area from 0 to 48 the first
        // tap lies at 0.5 × 2 − 0.5 = 0.5, halfway between pixels 0 and 1.
        double s = from + (d + (i + 0.5) / n) * step - 0.5;
        // Keeps the taps inside the area, so that nothing from beside the box leaks in and no read
        // leaves the picture.
        s = std::clamp(s, double(from), double(to - 1));
        const int a = static_cast<int>(s);
        t.push_back({a, std::min(a + 1, to - 1), static_cast<float>(s - a)});
      }
    }
    return t;
  };
  int nx = 1, ny = 1;
  const std::vector<tap> xs = taps(area.X0, area.X1, nx), ys = taps(area.Y0, area.Y1, ny);
  const std::size_t stride = static_cast<std::size_t>(p.width) * bpp;
  // With nx × ny taps per pixel this turns the sum into their mean.
  const float share = 1.0f / static_cast<float>(nx * ny);
  for (int dy = 0; dy < kSide; ++dy) {
    for (int dx = 0; dx < kSide; ++dx) {
      float acc[3] = {0, 0, 0};
      for (int j = 0; j < ny; ++j) {
        const tap& ty = ys[static_cast<std::size_t>(dy) * ny + j];
        const uint8_t* r0 = p.pix.data() + static_cast<std::size_t>(ty.a) * stride;
        const uint8_t* r1 = p.pix.data() + static_cast<std::size_t>(ty.b) * stride;
        for (int i = 0; i < nx; ++i) {
          const tap& tx = xs[static_cast<std::size_t>(dx) * nx + i];
          const std::size_t ca = static_cast<std::size_t>(tx.a) * bpp, cb = static_cast<std::size_t>(tx.b) * bpp;
          for (int c = 0; c < 3; ++c) {
            // A grey picture has one byte per pixel, which serves for all three colours, so day
            // and night pictures give descriptors of the same size.
            const int k = bpp == 1 ? 0 : c;
            const float top = r0[ca + k] + (r0[cb + k] - r0[ca + k]) * tx.t;
            const float bottom = r1[ca + k] + (r1[cb + k] - r1[ca + k]) * tx.t;
            acc[c] += top + (bottom - top) * ty.t;
          }
        }
      }
      uint8_t* o = &out[(static_cast<std::size_t>(dy) * kSide + dx) * 3];
      for (int c = 0; c < 3; ++c) o[c] = static_cast<uint8_t>(std::clamp(std::lround(acc[c] * share), 0L, 255L));
    }
  }
  return out;
}

// Reads a JSON list of numbers as 32-bit floats, each rounded once from its decimal text. Written for
// the cache's load, which reads thousands of 504-number lists at once. Gives false at the first thing
// that is not part of such a list, keeping the numbers read before it.
bool readFloats(std::string_view text, std::vector<float>& out) {
  const char* p = text.data();
  const char* end = p + text.size();
  auto blanks = [&] {
    while (p < end && (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')) ++p;
  };
  blanks();
  if (p == end || *p++ != '[') return false;
  blanks();
  // An empty list is a valid one.
  if (p < end && *p == ']') return true;
  for (;;) {
    blanks();
    float v = 0;
    auto [next, ec] = std::from_chars(p, end, v);
    if (ec == std::errc::result_out_of_range) return false;
    // from_chars also accepts words such as "nan" and "inf". One such number would spoil each
    // score made with the row.
    if (ec != std::errc() || !std::isfinite(v)) return false;
    out.push_back(v);
    p = next;
    blanks();
    if (p == end) return false;
    // Whatever follows the closing bracket is not looked at.
    if (*p == ']') return true;
    if (*p++ != ',') return false;
  }
}


// Labels are grouped and deleted by exact text, so they are brought to one form before they are
// stored.
std::string cleanLabel(std::string_view s) { return lowerASCII(trimUnicodeSpace(s)); }

std::string floatList(std::span<const float> v) { return json::encode(std::vector<float>(v.begin(), v.end())); }

bool isJunkKey(std::string_view s) {
  return std::any_of(junkReasons.begin(), junkReasons.end(), [&](const JunkReason& r) { return r.Key == s; });
}

// A vote of the nearest examples: the label with the largest total above 0 (the first of equal ones).
struct votes {
  // The labels are views into the sample list, so that list must outlive the votes. A plain search
  // is enough for the few neighbours that vote.
  std::vector<std::pair<std::string_view, double>> by;
  void add(std::string_view label, double v) {
    for (auto& [l, t] : by) {
      if (l == label) {
        t += v;
        return;
      }
    }
    by.emplace_back(label, v);
  }
  const std::pair<std::string_view, double>* best() const {
    const std::pair<std::string_view, double>* out = nullptr;
    for (const auto& e : by)
      if (e.second > 0 && (!out || e.second > out->second)) out = &e;
    return out;
  }
};

// The indexes of the k highest scores, highest first.
std::vector<std::pair<double, uint32_t>> topK(std::vector<std::pair<double, uint32_t>> scored, std::size_t k) {
  k = std::min(k, scored.size());
  auto higher = [](const auto& x, const auto& y) { return x.first > y.first; };
  // Only the first k are put in order, which is all the votes need from a long list.
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(k), scored.end(), higher);
  scored.resize(k);
  return scored;
}

}  // namespace

// The whole of an event's media file (a path relative to the media folder, or absolute below it),
// opened by the media store's one rule.
Result<std::string> readMediaFile(const MotionServices& app, const std::string& path) {
  return app.mediaStore->readAll(path, kMaxPictureFile);
}

// ---- Descriptors ----------------------------------------------------------------------------------------

pixelRect featureArea(int W, int H, std::optional<normBox> box) {
  pixelRect r{0, 0, std::max(W, 0), std::max(H, 0)};
  // Written as a negated "greater than" so that a NaN width or height also falls back to the whole
  // picture.
  if (!box || !(box->W > kMinBox) || !(box->H > kMinBox)) return r;
  const normBox& b = *box;
  auto at = [](double frac, int side) { return static_cast<int>(std::trunc(learnUnit(frac) * side)); };
  // A box from 0.5 to 0.7 on a picture 1000 pixels wide takes about pixels 450 to 750. Near the
  // picture's edge the margin is cut off there.
  int left = at(std::max(0.0, b.X - kWiden), r.X1), right = at(std::min(1.0, b.X + b.W + kWiden), r.X1);
  int top = at(std::max(0.0, b.Y - kWiden), r.Y1), bottom = at(std::min(1.0, b.Y + b.H + kWiden), r.Y1);
  if (left > right) std::swap(left, right);
  if (top > bottom) std::swap(top, bottom);
  return {left, top, right, bottom};
}

std::vector<float> featuresImg(const decodedJPEG& picture, std::optional<normBox> box) {
  // Checks that the pixel buffer is as long as the stated size needs. If it is not, the area stays
  // empty and the result is the descriptor of a black picture, with no read past the buffer.
  const bool whole = picture.width > 0 && picture.height > 0 &&
                     picture.pix.size() >= static_cast<std::size_t>(picture.width) * picture.height *
                                               (picture.layout == pixelLayout::grey ? 1 : picture.layout == pixelLayout::rgb ? 3 : 4);
  const pixelRect area = whole ? featureArea(picture.width, picture.height, box) : pixelRect{};
  const auto px = scaleArea(picture, area);
  std::vector<float> out(kDescriptorSize, 0.0f);

  // Colour layout: each cell's mean less the mean of all, from exact integer sums (a flat picture
  // gives exact zeros).
  std::array<int, kLayout> sums{};
  // One total for the three colours together: overall brightness drops out of the layout, while a
  // colour cast stays visible in it.
  int64_t total = 0;
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      const int cell = (y / 2) * (kSide / 2) + x / 2;
      for (int c = 0; c < 3; ++c) {
        const int v = px[(static_cast<std::size_t>(y) * kSide + x) * 3 + c];
        sums[static_cast<std::size_t>(cell) * 3 + c] += v;
        total += v;
      }
    }
  }
  // v / 1020 − total / 3060 / 144 = (432 v − total) / 440640
  for (int i = 0; i < kLayout; ++i) out[i] = static_cast<float>(double(int64_t{kLayout} * sums[i] - total) / 440640.0);

  // Colour histogram.
  std::array<int, kHistogram> bins{};
  for (int i = 0; i < kSide * kSide; ++i) {
    const uint8_t* p = &px[static_cast<std::size_t>(i) * 3];
    // Each colour is cut to 0 to 3. A pixel of (200, 100, 30) gives 3 × 16 + 1 × 4 + 0 = bin 52.
    ++bins[(p[0] / 64) * 16 + (p[1] / 64) * 4 + p[2] / 64];
  }
  // The bins add up to 2 whatever the picture, so a picture of one colour has a single 2 and zeros
  // elsewhere.
  for (int i = 0; i < kHistogram; ++i) out[kLayout + i] = static_cast<float>(double(bins[i]) / (kSide * kSide) * 2);

  // Edge directions.
  std::array<double, kEdges> edges{};
  auto sum = [&](int x, int y) {
    const uint8_t* p = &px[(static_cast<std::size_t>(y) * kSide + x) * 3];
    return int{p[0]} + p[1] + p[2];
  };
  // Starts at 1 because each pixel is compared with its left and upper neighbours.
  for (int y = 1; y < kSide; ++y) {
    for (int x = 1; x < kSide; ++x) {
      const int s = sum(x, y);
      const double gx = (s - sum(x - 1, y)) / 3.0, gy = (s - sum(x, y - 1)) / 3.0;
      const double m = std::hypot(gx, gy);
      // Steps of 12 brightness levels or less are left out, so faint noise does not pass for
      // edges.
      if (m <= 12) continue;
      // Maps the angle from −π..π onto 0..8. Brightness rising to the right has angle 0 and lands
      // in bin 4. An angle of exactly π would give 8, which the remainder folds back to 0.
      const int bin = static_cast<int>(std::trunc((std::atan2(gy, gx) + std::numbers::pi) / (2 * std::numbers::pi) * kEdges)) % kEdges;
      edges[bin] += m / 255;
    }
  }
  double all = 0;
  for (double e : edges) all += e;
  // Shares instead of sums, so strong and weak contrast compare alike. A picture without edges
  // keeps its zeros and avoids the division.
  if (all > 0) {
    for (int i = 0; i < kEdges; ++i) out[kLayout + kHistogram + i] = static_cast<float>(edges[i] / all);
  }
  return out;
}

Result<decodedJPEG> decodeForFeatures(std::string_view jpeg, std::optional<normBox> box) {
  // The area's share of each side, so that the decoder can drop what the 24 × 24 picture does not need.
  double fw = 1, fh = 1;
  // The same box test and margin as in featureArea; if one changes, the other must follow, or the
  // decoded size no longer fits the area.
  if (box && box->W > kMinBox && box->H > kMinBox) {
    fw = std::abs(std::min(1.0, box->X + box->W + kWiden) - std::max(0.0, box->X - kWiden));
    fh = std::abs(std::min(1.0, box->Y + box->H + kWiden) - std::max(0.0, box->Y - kWiden));
  }
  auto need = [](double share) {
    // The whole picture needs 48 pixels a side. A box 0.2 wide has a share of 0.3 with its
    // margins, so the full width must be about 160 for the area to keep 48. A share of 0 asks for
    // a million instead of dividing by zero.
    return share >= 1 ? kDecodeSide : share > 0 ? static_cast<int>(std::min(1e6, std::ceil(kDecodeSide / share))) : 1'000'000;
  };
  return decodeJPEGScaled(jpeg, need(fw), need(fh));
}

// The box goes to both steps, since the first picks the scale for the area that the second cuts
// out.
Result<std::vector<float>> features(std::string_view jpeg, std::optional<normBox> box) {
  auto pic = decodeForFeatures(jpeg, box);
  if (!pic) return fail(std::move(pic.error()));
  return featuresImg(*pic, box);
}

double similarity(std::span<const float> fa, std::span<const float> ma, std::span<const float> fb,
                  std::span<const float> mb) {
  // Lists of different length are compared over their common front part, and the lengths of the
  // vectors are taken over that part too.
  const std::size_t n = std::min(fa.size(), fb.size());
  const double pic = cosine(dot(fa.data(), fb.data(), n), dot(fa.data(), fa.data(), n), dot(fb.data(), fb.data(), n));
  if (!hasMotion(ma) || !hasMotion(mb)) return pic;
  // A picture score of 0.8 and a motion score of 0.4 give 0.44 + 0.18 = 0.62. Guess repeats these
  // weights in its faster path, so change them in both places.
  return 0.55 * pic + 0.45 * motionPart(ma, mb);
}

std::optional<normBox> eventBox(const Event& ev) {
  // "box" is preferred. A value that does not parse or is not a list of four falls through to
  // "mbox".
  for (const char* key : {"box", "mbox"}) {
    auto it = ev.Data.find(key);
    if (it == ev.Data.end()) continue;
    json::Document doc;
    if (!doc.parse(it->second.text)) continue;
    json::Node n = doc.root();
    if (n.kind() != json::Node::Kind::array || n.size() != 4) continue;
    std::array<double, 4> v{};
    for (std::size_t i = 0; i < 4; ++i) {
      double d = 0;
      // An element that is not a finite number stays 0, so the box handed on holds finite values.
      if (n.at(i).kind() == json::Node::Kind::number && n.at(i).toDouble(d) && std::isfinite(d)) v[i] = d;
    }
    return normBox{v[0], v[1], v[2], v[3]};
  }
  return std::nullopt;
}

// TeachVerdict's delete statement spells out the same test in SQL; a new kind of false label has
// to be added to both.
bool notRealLabel(std::string_view label) { return label == "false alarm" || label.starts_with("junk:"); }

// ---- The learned mask -------------------------------------------------------------------------------------

std::vector<int> maskCells(const normBox& b) {
  // Rows and columns from the box's near edges (never above or left of the grid) while below its far
  // edges and inside the grid.
  const int r0 = std::max(0, maskGridIndex(kGridRows * b.Y, kGridRows)), r1 = maskGridIndex(kGridRows * (b.Y + b.H), kGridRows);
  const int c0 = std::max(0, maskGridIndex(kGridCols * b.X, kGridCols)), c1 = maskGridIndex(kGridCols * (b.X + b.W), kGridCols);
  // The far edges are cut down to whole cells, so unlike in boxCells a cell that the box only
  // partly reaches there is left out. Columns from 0.26 to 0.28 scale to 4.16 and 4.48, both
  // become 4, and the box gives no cell.
  std::vector<int> cells;
  for (int r = r0; r < r1 && r < kGridRows; ++r) {
    for (int c = c0; c < c1 && c < kGridCols; ++c) cells.push_back(r * kGridCols + c);
  }
  return cells;
}

std::vector<int> learnedCells(const maskScores& scores) {
  std::vector<int> out;
  for (const auto& [key, score] : scores) {
    int cell = -1;
    auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), cell);
    const bool whole = ec == std::errc() && end == key.data() + key.size();
    if (whole && cell >= 0 && cell < kGridCols * kGridRows && score >= kMaskScoreLearned) out.push_back(cell);
  }
  std::sort(out.begin(), out.end());
  // Cut after sorting, so above the limit the lowest cell numbers stay, whatever their scores.
  if (out.size() > kMaxLearnedCells) out.resize(kMaxLearnedCells);
  return out;
}

// ---- The learner ------------------------------------------------------------------------------------------

Learner::Learner(const MotionServices& app) : a(std::make_unique<const MotionServices>(app)) {}

sampleList Learner::load(std::string_view cameraID) {
  // Held during the query as well. A writer commits first and invalidates second, so a list being
  // read meanwhile either holds the new row or is dropped once the read is done.
  std::lock_guard lock(mu);
  if (auto it = cache.find(cameraID); it != cache.end()) return it->second;
  auto list = std::make_shared<std::vector<sample>>();
  if (!a) return list;
  auto rows = a->db().rows("SELECT id, label, features, motion FROM samples WHERE camera=? ORDER BY id", cameraID);
  // Returned without being cached, so that the next call tries again.
  if (!rows) return list;
  std::string ftext, mtext;
  while (rows->next()) {
    sample s;
    if (!rows->scan(s.id, s.label, ftext, mtext)) continue;
    s.f.reserve(kDescriptorSize);
    (void)readFloats(ftext, s.f);  // a row that does not read keeps what was read
    if (!mtext.empty()) (void)readFloats(mtext, s.m);
    // The squared length is worked out once here, so each later comparison needs only one dot
    // product per example.
    s.n2 = dot(s.f.data(), s.f.data(), s.f.size());
    list->push_back(std::move(s));
  }
  // A list cut short by an error would shift the balance of real and false examples, so an empty
  // one is returned and nothing is cached.
  if (rows->err()) return std::make_shared<std::vector<sample>>();
  // The caller shares ownership of the list, so it can go on using it after invalidate has dropped
  // the cache's copy.
  sampleList out = std::move(list);
  cache.emplace(std::string(cameraID), out);
  return out;
}

void Learner::invalidate(std::string_view cameraID) {
  // Takes mu itself, so it must not be called with mu held.
  std::lock_guard lock(mu);
  if (auto it = cache.find(cameraID); it != cache.end()) cache.erase(it);
}

Status Learner::AddSample(const Event& ev, std::string_view label, std::string_view source) {
  if (!a) return fail("the example learner is not available");
  if (ev.Snapshot.empty()) return fail("event has no picture");
  auto bytes = readMediaFile(*a, ev.Snapshot);
  if (!bytes) {
    // The reason names a server path: logged, not answered.
    logf("event {}: {}", ev.ID, bytes.error());
    return fail("the event's picture couldn't be read");
  }
  // The box is found as the judge finds it, so a stored example and a later query describe the
  // same part of the picture.
  const std::optional<normBox> box = eventBox(ev);
  auto picture = decodeForFeatures(*bytes, box);
  if (!picture) return fail(std::move(picture.error()));
  const std::vector<float> desc = featuresImg(*picture, box);

  std::optional<MotionFeat> feat = motionFeatOf(ev);
  if (!feat && !ev.Gif.empty()) {
    if (auto gif = readMediaFile(*a, ev.Gif)) {
      auto crop = ev.Data.find("crop");
      feat = gifMotionFeatures(a->pictures, *gif, crop == ev.Data.end() ? json::Raw{} : crop->second).first;
      // Kept on the event, so the next reader doesn't have to go through the animation again.
      if (feat) setEventData(*a, ev.ID, {{"mfeat", json::Raw{json::encode(*feat)}}});
    }
  }
  // Stays empty without features. load then leaves the example's motion list empty, and it is
  // compared by picture only.
  std::string motion;
  if (feat) {
    // Set afresh from the picture for the stored example, whatever the event's features said, and
    // before vec() turns them into numbers.
    feat->Night = isGreyPicture(toRGBA(*picture));
    motion = floatList(feat->vec());
  }

  const std::string name = cleanLabel(label);
  const std::string featuresText = floatList(desc);
  const int64_t now = nowMs();
  // The slow work on files and pictures is done by now, so the transaction stays short. The delete
  // and the insert go together, so a failed insert doesn't cost the event its earlier example.
  Status st = a->db().tx([&](Tx& t) -> Status {
    // An event keeps one example per label. Without an event id there is no earlier row to replace.
    if (ev.ID > 0) {
      if (Status del = t.exec("DELETE FROM samples WHERE camera=? AND event_id=? AND label=?", ev.Camera, ev.ID, name);
          !del)
        return del;
    }
    return t.exec("INSERT INTO samples(camera, event_id, label, features, source, created, motion) VALUES(?,?,?,?,?,?,?)",
                  ev.Camera, ev.ID, name, featuresText, source, now, motion);
  });
  // After the commit, not before: otherwise another thread could load the old rows in between and
  // keep them cached.
  invalidate(ev.Camera);
  return st;
}

Result<Prediction> Learner::Predict(std::string_view cameraID, std::string_view jpeg, std::optional<normBox> box) {
  if (!a) return fail("the example learner is not available");
  const sampleList list = load(cameraID);
  const int n = static_cast<int>(list->size());
  int minimum = a->Settings()->AI.LearnedMin;
  if (minimum < 1) minimum = kDefaultMinimum;
  // Too few examples is an error, not a weak prediction, and it is found before the picture is
  // decoded.
  if (n < minimum) return fail("needs {} examples (has {})", minimum, n);
  auto query = features(jpeg, box);
  if (!query) return fail(std::move(query.error()));
  const double qn2 = dot(query->data(), query->data(), query->size());

  std::vector<std::pair<double, uint32_t>> scored;
  scored.reserve(list->size());
  for (uint32_t i = 0; i < list->size(); ++i) {
    const sample& s = (*list)[i];
    // The quick path uses the stored squared length, which holds only for equal sizes. A row that
    // was cut short goes through similarity instead.
    const double score = s.f.size() == query->size()
                             ? cosine(dot(query->data(), s.f.data(), s.f.size()), qn2, s.n2)
                             : similarity(*query, {}, s.f, {});
    scored.emplace_back(score, i);
  }
  const auto top = topK(std::move(scored), kPredictK);
  votes v;
  double grand = 0;
  for (const auto& [score, i] : top) {
    // An example that points away from the picture counts as 0, so it cannot take votes from a
    // label.
    v.add((*list)[i].label, std::max(0.0, score));
    grand += std::max(0.0, score);
  }
  Prediction p;
  p.Samples = n;
  if (const auto* win = v.best()) {
    p.Label = std::string(win->first);
    // The winner's share of all votes: 3.2 of 4.0 gives 0.8.
    p.Confidence = grand > 0 ? win->second / grand : 0;
  }
  // If even the best example is a poor match, the share means little. A best score of 0.3 is half
  // of kFar and turns 0.8 into 0.4.
  if (!top.empty() && top.front().first < kFar) p.Confidence *= std::max(0.0, top.front().first) / kFar;
  return p;
}

MotionGuess Learner::Guess(std::string_view cameraID, const decodedJPEG* picture, std::optional<normBox> box,
                           std::span<const float> motion) {
  MotionGuess g;
  if (!a) return g;
  const sampleList list = load(cameraID);
  g.Examples = static_cast<int>(list->size());
  g.NFalse = static_cast<int>(std::count_if(list->begin(), list->end(), [](const sample& s) { return notRealLabel(s.label); }));
  g.NReal = g.Examples - g.NFalse;
  // With one kind of example missing, the vote could go only one way, so just the counts are
  // returned. The judge still uses them.
  if (g.NReal == 0 || g.NFalse == 0 || !picture) return g;

  const std::vector<float> query = featuresImg(*picture, box);
  const double qn2 = dot(query.data(), query.data(), query.size());
  const bool withMotion = hasMotion(motion);
  std::vector<std::pair<double, uint32_t>> scored;
  scored.reserve(list->size());
  for (uint32_t i = 0; i < list->size(); ++i) {
    const sample& s = (*list)[i];
    double score;
    if (s.f.size() == query.size()) {
      score = cosine(dot(query.data(), s.f.data(), s.f.size()), qn2, s.n2);
      // The same mix as in similarity, here on top of the stored length.
      if (withMotion && hasMotion(s.m)) score = 0.55 * score + 0.45 * motionPart(motion, s.m);
    } else {
      score = similarity(query, motion, s.f, s.m);
    }
    scored.emplace_back(score, i);
  }
  const auto top = topK(std::move(scored), kGuessK);

  // Each side weighs as if both had as many examples.
  const double realWeight = double(g.Examples) / (2.0 * g.NReal), falseWeight = double(g.Examples) / (2.0 * g.NFalse);
  // With 15 real and 5 false examples the weights are 20 / 30 = 0.67 and 20 / 10 = 2, so three
  // real neighbours balance one false neighbour of the same score. Without this the more common
  // kind would win by number alone.
  double realTotal = 0, falseTotal = 0;
  votes realVotes, falseVotes;
  for (const auto& [score, i] : top) {
    const double v = std::max(0.0, score);
    const std::string& label = (*list)[i].label;
    if (notRealLabel(label)) {
      falseTotal += v * falseWeight;
      // Left unweighted, unlike the real side. The weight is the same for a whole side, so it
      // could not change which label wins there.
      falseVotes.add(label, v);
    } else {
      realTotal += v * realWeight;
      realVotes.add(label, v * realWeight);
    }
  }
  // If no neighbour scored above 0, neither share is set and no division by zero takes place.
  if (realTotal + falseTotal > 0) {
    g.NotReal = falseTotal / (realTotal + falseTotal);
    g.Real = realTotal / (realTotal + falseTotal);
  }
  // There is at least one entry, because the early return above let through only lists with both
  // kinds of example.
  const double best = top.front().first;
  if (best < kFar) {
    // Both shares shrink alike, so the leading side stays the same but reaches the judge's bar
    // less easily. A best score of 0.45 turns 0.8 into 0.6.
    const double damp = std::max(0.0, best) / kFar;
    g.NotReal *= damp;
    g.Real *= damp;
  }
  g.Label = (*list)[top.front().second].label;
  // The label comes from the side that leads, so it cannot contradict the shares. On a tie the
  // false side names it, and without any votes the nearest example's label stands.
  if (const auto* win = (g.Real > g.NotReal ? realVotes : falseVotes).best()) g.Label = std::string(win->first);
  return g;
}

std::map<std::string, std::map<std::string, int>> Learner::Stats() {
  std::map<std::string, std::map<std::string, int>> out;
  if (!a) return out;
  // Counts straight from the table, so it neither fills the cache nor depends on it.
  auto rows = a->db().query<std::string, std::string, int64_t>(
      "SELECT camera, label, COUNT(*) FROM samples GROUP BY camera, label");
  if (!rows) return out;
  for (const auto& [camera, label, n] : *rows) out[camera][label] = static_cast<int>(n);
  return out;
}

Status Learner::Reset(std::string_view cameraID, std::string_view label) {
  if (!a) return {};
  // An empty label clears the whole camera. Any other must be in its stored form, trimmed and in
  // lower case. The mask scores and the junk spots are not touched.
  Status st = label.empty() ? a->db().exec("DELETE FROM samples WHERE camera=?", cameraID)
                            : a->db().exec("DELETE FROM samples WHERE camera=? AND label=?", cameraID, label);
  invalidate(cameraID);
  return st;
}

Status Learner::TeachVerdict(const Event& ev, bool real, std::string_view text) {
  if (!a) return fail("the example learner is not available");
  // One answer is several separate writes; two answers at once could otherwise mix their deletes
  // and inserts.
  std::lock_guard lock(teachMu);
  const std::string said = cleanLabel(text);
  const std::optional<normBox> box = eventBox(ev);
  auto markSpots = [&](double amount) {
    if (!box) return;
    const std::array<double, 4> b{box->X, box->Y, box->W, box->H};
    // Takes mu, which is free here because the calls before it have released it.
    markJunkSpot(*a, ev.Camera, b, amount);
  };
  const bool stored = ev.ID > 0;  // rows of an event without an id are not the event's

  if (real) {
    if (stored) {
      (void)a->db().exec(
          "DELETE FROM samples WHERE camera=? AND event_id=? AND (label='false alarm' OR substr(label,1,5)='junk:')",
          ev.Camera, ev.ID);
    }
    // AddSample may return before its own invalidate, for instance when the picture can't be read,
    // and the rows deleted above would then live on in the cache.
    invalidate(ev.Camera);
    std::string label = said.empty() ? cleanLabel(ev.Label) : said;
    // Under a real verdict, a text that names a false alarm or a junk reason would store an
    // example against the owner's answer, so it becomes the plain "real".
    if (label.empty() || label == "motion" || notRealLabel(label) || isJunkKey(label)) label = "real";
    Status st = AddSample(ev, label, "owner");
    // The mask and the spots learn from the box alone, so they are moved even when the example
    // could not be stored.
    learnMask(ev, +1);
    markSpots(-2);
    return st;
  }

  const std::string key = normalizeReason(said);
  const std::string label = key.empty() ? std::string("false alarm") : "junk:" + key;
  // Removes what the event taught before under other labels, the AI's examples included. A row
  // with this same label is left for AddSample to replace.
  if (stored) (void)a->db().exec("DELETE FROM samples WHERE camera=? AND event_id=? AND label<>?", ev.Camera, ev.ID, label);
  invalidate(ev.Camera);
  Status st = AddSample(ev, label, "owner");
  // These two also raise the junk spots under the box and count double for the mask.
  if (key == "web" || key == "insect") {
    learnMask(ev, -2);
    markSpots(1.5);
  } else {
    learnMask(ev, -1);
  }
  return st;
}

void Learner::learnMask(const Event& ev, int step) {
  if (!a) return;
  const std::optional<normBox> box = eventBox(ev);
  // Only events whose source is "server" move the scores.
  if (!box || ev.Source != "server") return;
  // A plain false alarm adds 1 to each cell, a web or an insect 2, and a real event takes 3 away,
  // so one real answer outweighs two plain false alarms.
  const int delta = step == -1 ? 1 : step == -2 ? 2 : step == 1 ? -3 : 0;
  if (delta == 0) return;

  // From the read of the scores to the camera's store, so that neither a concurrent edit of the
  // camera nor a reset of what it learned is lost.
  const Registry::CameraWrite held = a->writeCamera();
  auto cam = a->Camera(ev.Camera);
  if (!cam) return;
  maskScores scores;
  if (!a->db().GetDoc("maskscore", cam->ID, scores)) return;  // unreadable: left as it is
  for (int c : maskCells(*box)) scores[std::to_string(c)] += delta;
  (void)a->db().PutDoc("maskscore", cam->ID, scores);

  std::vector<int> learned = learnedCells(scores);
  // The scores are stored with each answer, but the camera is saved and the log written only when
  // the list of cells itself changes.
  if (learned == cam->Detect.Server.Learned) return;
  // The change is made on a copy, because the camera just fetched may be in use by others.
  wv::Camera next = *cam;
  next.Detect.Server.Learned = learned;
  if (!a->SaveCamera(held, std::move(next))) return;  // the next answer tries again

  const std::string name = cam->Name.empty() ? cam->ID : cam->Name;
  const std::size_t n = learned.size();
  a->db().Activity("info", "learning", fmt::format("{}: ignoring {} spots that kept causing false alarms", name, n));
  TrainLogEntry e;
  e.Source = "local";
  e.Area = "motion";
  e.Kind = "change";
  e.Camera = cam->ID;
  e.Msg = fmt::format("{}: now ignores movement in {} small {} that kept causing false alarms", name, n,
                      n == 1 ? "spot" : "spots");
  trainLog(*a, std::move(e));
}

}  // namespace wv
