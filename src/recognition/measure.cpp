/*
 * Measures a person, animal or vehicle found in a picture and compares such measurements.
 * measureSubject cuts out the box, runs the steps for its kind and fills one subjectFeat with
 * vectors, colour words and a quality figure. Model input is resampled by planarBGR, directly or
 * through paddedBGR and imageTensor; a face whose landmarks were found goes through warpPlanar
 * instead. Pixel values stay in the order blue, green, red and on the scale 0 to 255. A model that
 * fails leaves its field empty or at a simpler value, and the measurement goes on.
 */
#include "recognition/measure.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>

#include "base/clock.h"
#include "recognition/localdet.h"
#include "recognition/recogcfg.h"
#include "recognition/wear.h"
#include "visits/visitpics.h"

namespace wv {

namespace {

constexpr std::string_view kReidModel = "person-reidentification-retail-0288";
constexpr std::string_view kFaceModel = "face-detection-retail-0005";
constexpr std::string_view kLandmarksModel = "landmarks-regression-retail-0009";
constexpr std::string_view kFaceIDModel = "face-reidentification-retail-0095";
constexpr std::string_view kVehicleModel = "vehicle-attributes-recognition-barrier-0042";

using modelOutputs = std::map<std::string, std::vector<float>>;

constexpr int64_t kMaxModelSide = 4096;

double roundTo(double v, double scale) { return std::round(v * scale) / scale; }

// The output of that name, else the first one of the answer; none in an empty answer.
const std::vector<float>* outputOf(const modelOutputs& out, std::string_view name = {}) {
  if (!name.empty())
    if (auto it = out.find(std::string(name)); it != out.end()) return &it->second;
  // The first by name, as the map is sorted. The pointer leads into the map, so the answer must
  // outlive its use.
  return out.empty() ? nullptr : &out.begin()->second;
}

// The vector scaled to unit length; empty for a zero (or empty) vector.
std::vector<float> unitLength(const std::vector<float>* v) {
  if (!v) return {};
  double sum = 0;
  for (float x : *v) sum += static_cast<double>(x) * x;
  const double norm = std::sqrt(sum);
  // Written as a negation so that a norm that is not a number is refused as well.
  if (!(norm > 0)) return {};
  const auto inv = static_cast<float>(1 / norm);
  std::vector<float> out(v->size());
  for (std::size_t i = 0; i < v->size(); ++i) out[i] = (*v)[i] * inv;
  return out;
}

// One axis of bilinear sampling: the two source indices (clamped to the rectangle) and the weight of
// the second.
struct tap {
  int i0, i1;
  float w;
};
std::vector<tap> taps(int from, int length, int outLength) {
  std::vector<tap> t(outLength);
  const double step = static_cast<double>(length) / outLength;
  for (int k = 0; k < outLength; ++k) {
    // Pixel centres lie at half positions. Shrinking 4 pixels to 2 has a step of 2, so k = 0 reads
    // at 0.5 and averages pixels 0 and 1. Enlarging 2 to 4 reads at -0.25 for k = 0; both indices
    // clamp to 0 and the edge pixel is repeated.
    const double at = (k + 0.5) * step - 0.5;
    const double f = std::floor(at);
    const int i = static_cast<int>(f);
    t[k] = {from + std::clamp(i, 0, length - 1), from + std::clamp(i + 1, 0, length - 1),
            static_cast<float>(at - f)};
  }
  return t;
}

}  // namespace

pixelRect pxRect(const bgrImg& img, double x, double y, double w, double h) {
  return cropRect(pixelRect{0, 0, img.width, img.height}, normBox{x, y, w, h});
}

// Stretches the region to the size asked for without keeping its proportions. The result holds the
// whole blue plane, then green, then red, so channel c of row i and column j lies at c * plane + i
// * width + j. An unusable region or picture gives zeros of the full length, so the size always
// fits the model.
std::vector<float> planarBGR(const bgrImg& img, pixelRect r, int width, int height) {
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  std::vector<float> out(3 * plane, 0.0f);
  r = img.clip(r);
  if (r.empty() || width <= 0 || height <= 0 || !img.whole()) return out;
  const std::vector<tap> xs = taps(r.X0, r.dx(), width);
  const std::vector<tap> ys = taps(r.Y0, r.dy(), height);
  const uint8_t* px = img.pix.data();
  const std::size_t stride = static_cast<std::size_t>(img.width) * 3;
  for (int i = 0; i < height; ++i) {
    const tap& ty = ys[i];
    const uint8_t* row0 = px + ty.i0 * stride;
    const uint8_t* row1 = px + ty.i1 * stride;
    for (int j = 0; j < width; ++j) {
      const tap& tx = xs[j];
      const std::size_t a = static_cast<std::size_t>(tx.i0) * 3, b = static_cast<std::size_t>(tx.i1) * 3;
      const std::size_t at = static_cast<std::size_t>(i) * width + j;
      for (int c = 0; c < 3; ++c) {
        const float top = row0[a + c] + (row0[b + c] - row0[a + c]) * tx.w;
        const float bottom = row1[a + c] + (row1[b + c] - row1[a + c]) * tx.w;
        out[c * plane + at] = top + (bottom - top) * ty.w;
      }
    }
  }
  return out;
}

std::optional<std::vector<float>> imageTensor(const bgrImg& img, pixelRect r, std::span<const int64_t> shape) {
  if (shape.size() != 4 || shape[0] != 1) return std::nullopt;
  // A model's description comes from the network: no side it declares makes us allocate without bound.
  if (std::any_of(shape.begin(), shape.end(), [](int64_t d) { return d > kMaxModelSide; })) return std::nullopt;
  // Two layouts are understood, {1, 3, height, width} and {1, height, width, 3}, the first being
  // tried first. A side of zero or less fails both tests and gives no tensor.
  if (shape[1] == 3 && shape[2] > 0 && shape[3] > 0)
    return planarBGR(img, r, static_cast<int>(shape[3]), static_cast<int>(shape[2]));
  if (shape[1] > 0 && shape[2] > 0 && shape[3] == 3) {
    const int h = static_cast<int>(shape[1]), w = static_cast<int>(shape[2]);
    const std::vector<float> planar = planarBGR(img, r, w, h);
    const std::size_t plane = static_cast<std::size_t>(w) * h;
    std::vector<float> out(3 * plane);
    for (std::size_t p = 0; p < plane; ++p)
      for (std::size_t c = 0; c < 3; ++c) out[p * 3 + c] = planar[c * plane + p];
    return out;
  }
  return std::nullopt;
}

// Fits the whole region in with its proportions kept, centred on a border of the value 114. A 64
// by 64 region for 128 by 256 has scale 2 and becomes 128 by 128 with left 0 and top 64.
std::vector<float> paddedBGR(const bgrImg& img, pixelRect r, int width, int height) {
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  std::vector<float> out(3 * plane, 114.0f);
  r = img.clip(r);
  if (r.empty()) return out;
  const double scale = std::min(static_cast<double>(width) / r.dx(), static_cast<double>(height) / r.dy());
  // A very thin region would otherwise truncate to no pixels: 1 by 1000 into 128 by 256 has scale
  // 0.256, and the width is held at 1.
  const int sw = std::clamp(static_cast<int>(scale * r.dx()), 1, width);
  const int sh = std::clamp(static_cast<int>(scale * r.dy()), 1, height);
  const std::vector<float> inner = planarBGR(img, r, sw, sh);
  const int left = (width - sw) / 2, top = (height - sh) / 2;
  const std::size_t innerPlane = static_cast<std::size_t>(sw) * sh;
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < sh; ++i)
      std::copy_n(inner.begin() + c * innerPlane + static_cast<std::size_t>(i) * sw, sw,
                  out.begin() + c * plane + static_cast<std::size_t>(top + i) * width + left);
  return out;
}

double cosSim(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.empty() || a.size() != b.size()) return 0;
  // Four partial sums per total: one long chain of additions waits on each one in turn, four chains
  // overlap, and comparing identities spends most of its time here. The products of two floats are exact
  // in double, so only the order of the additions differs from a plain loop.
  constexpr std::size_t kChains = 4;
  double ab[kChains] = {}, aa[kChains] = {}, bb[kChains] = {};
  const std::size_t n = a.size();
  std::size_t i = 0;
  for (; i + kChains <= n; i += kChains)
    for (std::size_t k = 0; k < kChains; ++k) {
      const double x = a[i + k], y = b[i + k];
      ab[k] += x * y;
      aa[k] += x * x;
      bb[k] += y * y;
    }
  for (; i < n; ++i) {
    const double x = a[i], y = b[i];
    ab[0] += x * y;
    aa[0] += x * x;
    bb[0] += y * y;
  }
  const double sab = (ab[0] + ab[1]) + (ab[2] + ab[3]);
  const double saa = (aa[0] + aa[1]) + (aa[2] + aa[3]);
  const double sbb = (bb[0] + bb[1]) + (bb[2] + bb[3]);
  // The lengths are divided out here, so the vectors need not be of unit length; a zero vector
  // gives 0 instead of a division by zero.
  if (!(saa > 0) || !(sbb > 0)) return 0;
  return sab / std::sqrt(saa * sbb);
}

// Reads records of seven numbers: a negative first one ends the list, the third is the confidence
// and the last four are left, top, right and bottom as fractions. bar rises to each accepted
// confidence, so the last pick is the best one; among equals the later wins. Faces under 0.02 wide
// or high are passed over, and an incomplete record at the end is not read.
std::optional<normBox> bestFace(const std::vector<float>& records, double minConfidence) {
  std::optional<normBox> pick;
  double bar = minConfidence;
  for (std::size_t i = 0; i + 7 <= records.size(); i += 7) {
    const float* rec = &records[i];
    if (rec[0] < 0) break;
    if (rec[2] < bar) continue;
    const double l = clamp01(rec[3]), t = clamp01(rec[4]), r = clamp01(rec[5]), b = clamp01(rec[6]);
    if (r - l < 0.02 || b - t < 0.02) continue;
    pick = normBox{l, t, r - l, b - t};
    bar = rec[2];
  }
  return pick;
}

// Least-squares fit of a turn, one common scale and a shift, mapping (x, y) to (a * x - b * y +
// tx, b * x + a * y + ty). If the target is the source doubled, A is 2 * S and B is 0, hence a = 2
// and b = 0. The shift then carries the mean of src onto the mean of dst.
std::optional<simParams> simTransform(const std::array<std::pair<double, double>, 5>& src,
                                       const std::array<std::pair<double, double>, 5>& dst) {
  double mx = 0, my = 0, ux = 0, uy = 0;
  for (std::size_t k = 0; k < 5; ++k) {
    mx += src[k].first, my += src[k].second;
    ux += dst[k].first, uy += dst[k].second;
  }
  mx /= 5, my /= 5, ux /= 5, uy /= 5;
  double S = 0, A = 0, B = 0;
  for (std::size_t k = 0; k < 5; ++k) {
    const double sx = src[k].first - mx, sy = src[k].second - my;
    const double dx = dst[k].first - ux, dy = dst[k].second - uy;
    S += sx * sx + sy * sy;
    A += dx * sx + dy * sy;
    B += dy * sx - dx * sy;
  }
  // Source points that all coincide fix no scale or turn. The next check refuses a fit that
  // shrinks everything to a point, which warpPlanar could not invert.
  if (S < 1e-9) return std::nullopt;
  simParams s{.a = A / S, .b = B / S};
  if (!(s.a * s.a + s.b * s.b > 1e-12)) return std::nullopt;
  s.tx = ux - (s.a * mx - s.b * my);
  s.ty = uy - (s.b * mx + s.a * my);
  return s;
}

// Walks over the output and asks for each pixel where it came from, using the inverse of s, so the
// result has no holes. The inverse of the turn and scale is its transpose divided by a * a + b *
// b.
std::vector<float> warpPlanar(const bgrImg& img, int width, int height, const simParams& s) {
  const std::size_t plane = static_cast<std::size_t>(width) * height;
  std::vector<float> out(3 * plane, 0.0f);
  const double den = s.a * s.a + s.b * s.b;
  if (!(den > 0) || !img.whole()) return out;
  const uint8_t* px = img.pix.data();
  const std::size_t stride = static_cast<std::size_t>(img.width) * 3;
  for (int i = 0; i < height; ++i) {
    const double v = i + 0.5 - s.ty;
    for (int j = 0; j < width; ++j) {
      const double u = j + 0.5 - s.tx;
      const double x = (s.a * u + s.b * v) / den - 0.5;
      const double y = (s.a * v - s.b * u) / den - 0.5;
      const double fx0 = std::floor(x), fy0 = std::floor(y);
      // All four neighbours must lie inside the picture, else the pixel stays 0. Nothing is
      // clamped here, unlike in taps, so p01 and the c + 3 reads below depend on this check.
      if (fx0 < 0 || fy0 < 0 || fx0 + 1 >= img.width || fy0 + 1 >= img.height) continue;
      const int x0 = static_cast<int>(fx0), y0 = static_cast<int>(fy0);
      const double wx = x - fx0, wy = y - fy0;
      const uint8_t* p00 = px + y0 * stride + static_cast<std::size_t>(x0) * 3;
      const uint8_t* p01 = p00 + stride;
      const std::size_t at = static_cast<std::size_t>(i) * width + j;
      for (int c = 0; c < 3; ++c) {
        const double top = p00[c] + (p00[c + 3] - p00[c]) * wx;
        const double bottom = p01[c] + (p01[c + 3] - p01[c]) * wx;
        out[c * plane + at] = static_cast<float>(top + (bottom - top) * wy);
      }
    }
  }
  return out;
}

std::string regionColour(const bgrImg& img, double x, double y, double w, double h) {
  const pixelRect r = pxRect(img, x, y, w, h);
  if (r.dx() < 2 || r.dy() < 2) return "";
  return std::string(dominantColour(colourCounts(img, r)));
}

// The upper colour comes from 20 to 48 percent of the box height and the lower one from 58 to 88
// percent, both away from the sides, where background shows. For y = 0.2 and h = 0.5 the upper
// band runs from 0.3 to 0.44.
std::pair<std::string, std::string> personColours(const bgrImg& img, double x, double y, double w, double h) {
  return {regionColour(img, x + 0.2 * w, y + 0.2 * h, 0.6 * w, 0.28 * h),
          regionColour(img, x + 0.25 * w, y + 0.58 * h, 0.5 * w, 0.3 * h)};
}

std::pair<std::string, std::string> animalColours(const bgrImg& img, double x, double y, double w, double h) {
  const pixelRect r = pxRect(img, x + 0.15 * w, y + 0.15 * h, 0.7 * w, 0.7 * h);
  if (r.dx() < 2 || r.dy() < 2 || !img.whole()) return {};
  const std::array<int, 10> perWord = colourCounts(img, r);
  // Fur has other names: red is brown, orange and yellow ginger, silver grey.
  std::map<std::string_view, long> counts;
  for (std::size_t k = 0; k < perWord.size(); ++k) {
    if (perWord[k] == 0) continue;
    std::string_view name = kColourWords[k];
    if (name == "red") name = "brown";
    else if (name == "orange" || name == "yellow") name = "ginger";
    else if (name == "silver") name = "grey";
    counts[name] += perWord[k];
  }
  std::vector<std::pair<std::string_view, long>> byCount(counts.begin(), counts.end());
  // The map's order is the names' byte order, which stable sorting keeps among equal counts.
  std::stable_sort(byCount.begin(), byCount.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  const long total = static_cast<long>(r.dx()) * r.dy();
  std::pair<std::string, std::string> out{std::string(byCount[0].first), ""};
  // The second colour needs a quarter of the rectangle's pixels: in 40 by 50 that is 500 of 2000.
  if (byCount.size() > 1 && byCount[1].second * 4 >= total) out.second = byCount[1].first;
  return out;
}

// A grey picture of 32 by 16 with its mean taken off and scaled to unit length, so an even change
// of brightness or contrast hardly alters it. An evenly grey region has nothing left after the
// mean and gives no print.
std::optional<std::vector<float>> shapePrint(const bgrImg& img, pixelRect r) {
  constexpr int W = 32, H = 16, N = W * H;
  const std::vector<float> t = planarBGR(img, r, W, H);
  std::vector<float> print(N);
  double sum = 0;
  for (int k = 0; k < N; ++k) {
    print[k] = 0.114f * t[k] + 0.587f * t[N + k] + 0.299f * t[2 * N + k];
    sum += print[k];
  }
  const auto mean = static_cast<float>(sum / N);
  double squares = 0;
  for (float& v : print) {
    v -= mean;
    squares += static_cast<double>(v) * v;
  }
  if (!(squares > 0)) return std::nullopt;
  const auto inv = static_cast<float>(1 / std::sqrt(squares));
  for (float& v : print) v *= inv;
  return print;
}

// The better of b as it is and b mirrored left to right, so the same thing facing the other way
// still matches. W and N must agree with shapePrint; a print of another length gives 0.
double shapeSim(const std::vector<float>& a, const std::vector<float>& b) {
  constexpr std::size_t W = 32, N = 512;
  if (a.size() != N || b.size() != N) return 0;
  std::vector<float> mirror(N);
  for (std::size_t row = 0; row < N / W; ++row)
    for (std::size_t c = 0; c < W; ++c) mirror[row * W + c] = b[row * W + (W - 1 - c)];
  return std::max(cosSim(a, b), cosSim(a, mirror));
}

// A missing print gives a neutral 0.5, so it counts neither as a match nor as a mismatch; opposed
// prints are raised to 0.
double shapeOr(const subjectFeat& a, const subjectFeat& b) {
  if (a.Shape.empty() || b.Shape.empty()) return 0.5;
  return std::max(0.0, shapeSim(a.Shape, b.Shape));
}

// Sizes 3 and 4 give 0.75 in either order. An unknown value, zero or less, gives 0.5.
double ratioSim(double a, double b) {
  if (a <= 0 || b <= 0) return 0.5;
  return std::min(a, b) / std::max(a, b);
}

// ---- Model steps ----

std::optional<LocalDetector::foundFace> LocalDetector::findFace(const Ctx& ctx, const bgrImg& img, pixelRect region) {
  region = img.clip(region);
  if (region.dx() < 16 || region.dy() < 16) return std::nullopt;
  auto out = inferModel(ctx, kFaceModel, planarBGR(img, region, 300, 300));
  if (!out) return std::nullopt;
  const std::vector<float>* records = outputOf(*out);
  if (!records) return std::nullopt;
  const auto box = bestFace(*records, 0.6);
  if (!box) return std::nullopt;
  const int rw = region.dx(), rh = region.dy();
  // The model saw the region alone, so its fractions are of the region and have to be moved back
  // into the picture.
  const int left = region.X0 + static_cast<int>(box->X * rw);
  const int right = region.X0 + static_cast<int>((box->X + box->W) * rw);
  const int top = region.Y0 + static_cast<int>(box->Y * rh);
  const int bottom = region.Y0 + static_cast<int>((box->Y + box->H) * rh);
  const int cx = (left + right) / 2, cy = (top + bottom) / 2;
  const int fw = std::abs(right - left), fh = std::abs(bottom - top);
  // The product is truncated before it is halved: a face 40 wide and 50 high gives 57, half 28 and
  // a square of 56. Clipping at the picture's edge can leave it no longer square.
  const int half = static_cast<int>(1.15 * std::max(fw, fh)) / 2;
  const pixelRect square = img.clip(pixelRect{cx - half, cy - half, cx + half, cy + half});
  if (square.dx() < 8 || square.dy() < 8) return std::nullopt;
  // height is that of the face itself, not of the enlarged square; measureSubject bases its face
  // limit and quality on it.
  return foundFace{.square = square, .height = fh};
}

std::vector<float> LocalDetector::alignedFace(const Ctx& ctx, const bgrImg& img, pixelRect square) {
  auto marks = inferModel(ctx, kLandmarksModel, planarBGR(img, square, 48, 48));
  const std::vector<float>* points = marks ? outputOf(*marks) : nullptr;
  // Without five usable points the plain square is stretched to the same 128 by 128, so the caller
  // gets input of one size either way.
  if (!points || points->size() != 10) return planarBGR(img, square, 128, 128);
  std::array<std::pair<double, double>, 5> src, dst;
  for (std::size_t k = 0; k < 5; ++k) {
    src[k] = {square.X0 + (*points)[2 * k] * square.dx(), square.Y0 + (*points)[2 * k + 1] * square.dy()};
    dst[k] = {kFaceTemplate[k].first * 128, kFaceTemplate[k].second * 128};
  }
  const auto s = simTransform(src, dst);
  if (!s) return planarBGR(img, square, 128, 128);
  return warpPlanar(img, 128, 128, *s);
}

// Padded rather than stretched, unlike a person's box, so that a long, low animal keeps its
// proportions in the tall input.
std::vector<float> LocalDetector::animalLook(const Ctx& ctx, const bgrImg& img, pixelRect r) {
  if (r.dx() < 16 || r.dy() < 16) return {};
  auto out = inferModel(ctx, kReidModel, paddedBGR(img, r, 128, 256));
  if (!out) return {};
  return unitLength(outputOf(*out, "reid_embedding"));
}

subjectFeat LocalDetector::measureSubject(const Ctx& ctx, const bgrImg& img, std::string_view kind, double x,
                                          double y, double w, double h, double score) {
  TimeSource& clock = svc_ ? svc_->time : systemTime();
  const TimePoint t0 = clock.steady();
  subjectFeat f;
  const pixelRect r = pxRect(img, x, y, w, h);
  const int pw = r.dx(), ph = r.dy();
  f.Px = ph;
  f.Size = h;
  if (ph > 0) f.Aspect = roundTo(static_cast<double>(pw) / ph, 1e3);
  // A tiny box still returns its pixel height, size and aspect, but no model is run on it.
  if (pw < 6 || ph < 6) return f;

  auto histOf = [&](double hx, double hy, double hw, double hh) {
    std::vector<float> hist;
    for (double v : colourHist(img, normBox{hx, hy, hw, hh})) hist.push_back(static_cast<float>(std::sqrt(v)));
    return hist;
  };

  if (kind == "person") {
    if (auto body = inferModel(ctx, kReidModel, planarBGR(img, r, 128, 256)))
      f.Reid = unitLength(outputOf(*body, "reid_embedding"));
    std::tie(f.Upper, f.Lower) = personColours(img, x, y, w, h);
    // Clothing is read unless a database is at hand and its settings turn it off. The colours just
    // measured go in and are replaced by those that come back, so personColours has to run first.
    if (!(svc_ && svc_->db && readRecogCfg(*svc_->db).ClothingOff)) {
      personWearing worn = personWear(*this, ctx, img, r, f.Upper, f.Lower);
      f.Wear = std::move(worn.Wear);
      f.Upper = std::move(worn.Upper);
      f.Lower = std::move(worn.Lower);
    }
    // The face is sought in the top of the box, 1.15 widths high at most: 57 rows for a box 50
    // wide and 200 high.
    const pixelRect head{r.X0, r.Y0, r.X1, r.Y0 + std::min(ph, static_cast<int>(1.15 * pw))};
    if (const auto face = findFace(ctx, img, head)) {
      const pixelRect& sq = face->square;
      f.FacePx = face->height;
      // Stored as fractions of the person's box, not of the picture.
      f.FaceBox = {roundTo(static_cast<double>(sq.X0 - r.X0) / pw, 1e4),
                   roundTo(static_cast<double>(sq.Y0 - r.Y0) / ph, 1e4), roundTo(static_cast<double>(sq.dx()) / pw, 1e4),
                   roundTo(static_cast<double>(sq.dy()) / ph, 1e4)};
      if (f.FacePx >= 40)
        if (auto id = inferModel(ctx, kFaceIDModel, alignedFace(ctx, img, sq))) f.Face = unitLength(outputOf(*id));
    }
    // Score 0.8 at 200 pixels high gives 0.8 * 0.5 = 0.4. An identity vector from a face 60 pixels
    // high adds 0.25, making 0.65, so persons can exceed their detection score.
    f.Quality = score * std::min(1.0, ph / 400.0);
    if (!f.Face.empty()) f.Quality += 0.5 * std::min(1.0, f.FacePx / 120.0);
  } else if (kind == "animal") {
    f.Hist = histOf(x + 0.1 * w, y + 0.1 * h, 0.8 * w, 0.8 * h);
    if (auto print = shapePrint(img, r)) f.Shape = std::move(*print);
    std::tie(f.Colour, f.Colour2) = animalColours(img, x, y, w, h);
    f.Reid = animalLook(ctx, img, r);
    f.Quality = score * std::min(1.0, ph / 200.0);
  } else if (kind == "vehicle") {
    f.Hist = histOf(x + 0.1 * w, y + 0.15 * h, 0.8 * w, 0.7 * h);
    if (auto print = shapePrint(img, r)) f.Shape = std::move(*print);
    // The measured colour stands unless the model below is at least 0.5 sure of another.
    f.Colour = colourName(img, normBox{x, y, w, h});
    if (auto attrs = inferModel(ctx, kVehicleModel, planarBGR(img, r, 72, 72))) {
      const auto colour = attrs->find("color"), type = attrs->find("type");
      // The sizes must match the word tables, as the positions of the highest scores index them
      // below. Attr holds the colour scores first, then the type scores.
      if (colour != attrs->end() && type != attrs->end() && colour->second.size() == kVehicleColours.size() &&
          type->second.size() == kVehicleTypes.size()) {
        f.Attr = colour->second;
        f.Attr.insert(f.Attr.end(), type->second.begin(), type->second.end());
        // The first of equal scores wins.
        const auto c = std::max_element(colour->second.begin(), colour->second.end());
        const auto t = std::max_element(type->second.begin(), type->second.end());
        if (*c >= 0.5f) f.Colour = kVehicleColours[c - colour->second.begin()];
        if (*t >= 0.8f) f.VType = kVehicleTypes[t - type->second.begin()];
      }
    }
    f.Quality = score * std::min(1.0, static_cast<double>(pw) * ph / 60000.0);
  }

  f.Quality = roundTo(f.Quality, 1e4);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(clock.steady() - t0).count();
  // Rounds to a tenth of a millisecond: 12345 microseconds become 12.3.
  f.ModelsMs = std::round(static_cast<double>(us) / 100) / 10;
  return f;
}

}  // namespace wv
