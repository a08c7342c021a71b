#include "collections/thumb.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/picture.h"
#include "media/snapshot.h"

namespace wv {

namespace {

constexpr int kThumbQuality = 80;

// Scales width × height pixels of `bpp` bytes to dw × dh, each target pixel's centre taken between the
// four nearest source pixels with 8-bit fixed-point weights.
std::vector<uint8_t> scaleBilinear(const std::vector<uint8_t>& src, int sw, int sh, int bpp, int dw, int dh) {
  struct Tap {
    int i0, i1;  // source columns (rows)
    uint32_t f;  // weight of i1, 0..256
  };
  auto taps = [](int from, int to) {
    std::vector<Tap> t(static_cast<std::size_t>(to));
    const double step = static_cast<double>(from) / to;
    for (int i = 0; i < to; ++i) {
      const double s = std::clamp((i + 0.5) * step - 0.5, 0.0, static_cast<double>(from - 1));
      const int i0 = static_cast<int>(s);
      t[static_cast<std::size_t>(i)] = {i0, std::min(i0 + 1, from - 1), static_cast<uint32_t>((s - i0) * 256 + 0.5)};
    }
    return t;
  };
  const std::vector<Tap> xs = taps(sw, dw), ys = taps(sh, dh);
  const std::size_t pitch = static_cast<std::size_t>(sw) * bpp;
  std::vector<uint8_t> out(static_cast<std::size_t>(dw) * dh * bpp);
  std::vector<uint32_t> row(pitch);  // the two source rows blended, ×256
  uint8_t* o = out.data();
  for (const Tap& ty : ys) {
    const uint8_t* r0 = src.data() + ty.i0 * pitch;
    const uint8_t* r1 = src.data() + ty.i1 * pitch;
    const uint32_t fy = ty.f, gy = 256 - fy;
    for (std::size_t i = 0; i < pitch; ++i) row[i] = r0[i] * gy + r1[i] * fy;
    for (const Tap& tx : xs) {
      const uint32_t* a = row.data() + static_cast<std::size_t>(tx.i0) * bpp;
      const uint32_t* b = row.data() + static_cast<std::size_t>(tx.i1) * bpp;
      const uint32_t fx = tx.f, gx = 256 - fx;
      for (int c = 0; c < bpp; ++c) *o++ = static_cast<uint8_t>((a[c] * gx + b[c] * fx + 32768) >> 16);
    }
  }
  return out;
}

}  // namespace

std::string makeThumb(std::string_view jpeg) {
  const auto size = jpegSize(jpeg);
  if (!size || size->width <= 0 || size->height <= 0) return {};
  const int w = size->width, h = size->height;
  if (w <= kThumbSide && h <= kThumbSide) {
    // Small enough to be its own thumbnail, when it is a picture at all.
    return decodeJPEG(jpeg) ? std::string(jpeg) : std::string();
  }
  const int longer = std::max(w, h);
  const int dw = std::max(1, static_cast<int>(int64_t{w} * kThumbSide / longer));
  const int dh = std::max(1, static_cast<int>(int64_t{h} * kThumbSide / longer));
  // The decoder's scaled DCT does most of the shrinking; the bilinear pass only the last step.
  auto pic = decodeJPEGScaled(jpeg, dw, dh);
  if (!pic) return {};
  const int bpp = pic->layout == pixelLayout::grey ? 1 : 3;
  if (pic->width != dw || pic->height != dh) pic->pix = scaleBilinear(pic->pix, pic->width, pic->height, bpp, dw, dh);
  auto out = encodeJPEG(pic->pix.data(), dw, dh, dw * bpp, pic->layout, kThumbQuality);
  return out ? std::move(*out) : std::string();
}

}  // namespace wv
