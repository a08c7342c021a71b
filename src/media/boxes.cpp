/*
 * Converts boxes between their stored, fractional and pixel forms and cuts pictures by them. Data
 * read back passes through boxFromAny, whose JSON overload checks the shape and leaves the limits
 * to the span overload. cropJPEG decodes, lets cropRect find the pixels and encodes straight from
 * the decoded buffer. The functions share no state.
 */
#include "media/boxes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <vector>

#include "media/picture.h"

namespace wv {

double roundPlaces(double v, int places) {
  double f = std::pow(10.0, places);
  return std::round(v * f) / f;
}

std::array<double, 4> normBox::slice() const {
  return {roundPlaces(X, 4), roundPlaces(Y, 4), roundPlaces(W, 4), roundPlaces(H, 4)};
}

normBox normBox::unionWith(const normBox& o) const {
  double x = std::min(X, o.X), y = std::min(Y, o.Y);
  return {x, y, std::max(X + W, o.X + o.W) - x, std::max(Y + H, o.Y + o.H) - y};
}

normBox keepBox(bool alreadyCrop, normBox b) {
  if (!alreadyCrop) {  // an eighth of the width on either side, of the height above and below
    // X and Y move before W and H grow, since the shift is an eighth of the old size: X 0.4, W 0.4
    // becomes X 0.35, W 0.5.
    b.X -= b.W / 8;
    b.Y -= b.H / 8;
    b.W *= 1.25;
    b.H *= 1.25;
  }
  // The far edges are fixed before X and Y are clamped. X -0.1 with W 0.5 ends at 0.4, so the
  // result is W 0.4, not 0.5.
  const double right = b.X + b.W, bottom = b.Y + b.H;
  b.X = std::max(b.X, 0.0);
  b.Y = std::max(b.Y, 0.0);
  b.W = std::max(std::min(1.0, right) - b.X, 0.01);
  b.H = std::max(std::min(1.0, bottom) - b.Y, 0.01);
  return b;
}

std::optional<normBox> boxFromAny(std::span<const double> v) {
  if (v.size() != 4) return std::nullopt;
  normBox b{v[0], v[1], v[2], v[3]};
  // Written so that NaN fails every test.
  if (!(b.W > 0 && b.H > 0 && b.W <= 1.01 && b.H <= 1.01 && b.X >= -0.01 && b.Y >= -0.01 && b.X <= 1 &&
        b.Y <= 1)) {
    return std::nullopt;
  }
  return b;
}

std::optional<normBox> boxFromAny(const json::Raw& v) {
  json::Document doc;
  if (v.text.empty() || !doc.parse(v.text)) return std::nullopt;
  json::Node n = doc.root();
  if (n.kind() != json::Node::Kind::array || n.size() != 4) return std::nullopt;
  std::array<double, 4> a{};
  for (size_t i = 0; i < 4; ++i) {
    if (n.at(i).kind() != json::Node::Kind::number || !n.at(i).toDouble(a[i])) return std::nullopt;
  }
  return boxFromAny(std::span<const double>(a));
}

namespace {

// A pixel offset from a fraction, kept well inside int so that wild boxes cannot overflow.
int pixelOf(double v) {
  // std::clamp lets NaN through, and casting NaN to int is undefined.
  if (std::isnan(v)) return 0;
  return static_cast<int>(std::clamp(v, -1e9, 1e9));
}

}  // namespace

pixelRect cropRect(pixelRect bounds, normBox b) {
  double dx = bounds.dx(), dy = bounds.dy();
  // With 160 columns, X 0.26 and W 0.33 cover 41.6 to 94.4, which gives columns 41 up to, not
  // including, 95.
  int x0 = pixelOf(std::trunc(b.X * dx)), y0 = pixelOf(std::trunc(b.Y * dy));
  int x1 = pixelOf(std::ceil((b.X + b.W) * dx)), y1 = pixelOf(std::ceil((b.Y + b.H) * dy));
  if (x0 > x1) std::swap(x0, x1);
  if (y0 > y1) std::swap(y0, y1);
  pixelRect r{bounds.X0 + x0, bounds.Y0 + y0, bounds.X0 + x1, bounds.Y0 + y1};
  r.X0 = std::max(r.X0, bounds.X0), r.Y0 = std::max(r.Y0, bounds.Y0);
  r.X1 = std::min(r.X1, bounds.X1), r.Y1 = std::min(r.Y1, bounds.Y1);
  // Every empty result becomes the zero rectangle, so empty ones compare equal.
  if (r.empty()) return {};
  return r;
}

Result<std::string> cropJPEG(std::string_view jpeg, normBox b) {
  auto pic = decodeJPEG(jpeg);
  if (!pic) return fail(pic.error());
  pixelRect r = cropRect({0, 0, pic->width, pic->height}, b);
  if (r.empty()) return fail("empty crop");
  int bpp = pic->layout == pixelLayout::grey ? 1 : 3;
  int pitch = pic->width * bpp;
  // The encoder gets a pointer into the decoded picture and the full row pitch, so no pixels are
  // copied; pic has to outlive the call.
  const uint8_t* first = pic->pix.data() + static_cast<size_t>(r.Y0) * pitch + static_cast<size_t>(r.X0) * bpp;
  return encodeJPEG(first, r.dx(), r.dy(), pitch, pic->layout, 85);
}

std::pair<int, int> analysisSize(double aspect) {
  int w = aspect > 2.3 ? 256 : 160;
  // Rounding half the height and doubling it keeps it even: aspect 1.5 gives 106.67, then 53, then
  // 106.
  double h = 2 * std::round(w / aspect * 0.5);
  if (std::isnan(h)) h = 160;  // no usable aspect ratio: the tallest frame
  return {w, static_cast<int>(std::clamp(h, 48.0, 160.0))};
}

int64_t eventIDFromMediaPath(std::string_view path) {
  auto slash = path.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = base.find_last_of('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  int64_t id = 0;
  auto [end, ec] = std::from_chars(base.data(), base.data() + base.size(), id);
  // Parsing has to reach the last character, and a number too big for int64_t also gives 0.
  return !base.empty() && ec == std::errc() && end == base.data() + base.size() ? id : 0;
}

}  // namespace wv
