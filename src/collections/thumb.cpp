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
