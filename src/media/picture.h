// Pictures held in memory as plain pixel arrays, and their JPEG form through libjpeg-turbo.
//
// The picture analysis (boxes and crops, animation frames, the subject finder, motion features) works on
// two kinds of arrays: full colour pictures, 4 bytes a pixel (red, green, blue, alpha), and grey frames,
// 1 byte of luminance a pixel; both row by row without padding. Only picture.cpp includes turbojpeg.h.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wv {

// A colour picture: width × height pixels of red, green, blue and alpha, row by row.
struct rgbaPicture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pix;  // width * height * 4 bytes

  bool empty() const { return width <= 0 || height <= 0; }
};

// One grey frame: width × height bytes of luminance, row by row.
using greyFrame = std::vector<uint8_t>;

// The pixel layouts encodeJPEG takes: bytes per pixel 1 (grey), 3 (RGB or BGR) or 4 (RGBA, alpha
// ignored). Decoding gives grey or RGB only.
enum class pixelLayout : unsigned char { grey, rgb, rgba, bgr };

// Encodes width × height pixels (rows `pitch` bytes apart) as a baseline JPEG at quality 1..100, with
// 4:2:0 chroma for colour pictures.
Result<std::string> encodeJPEG(const uint8_t* pix, int width, int height, int pitch, pixelLayout layout,
                               int quality);
inline Result<std::string> encodeJPEG(const rgbaPicture& p, int quality) {
  return encodeJPEG(p.pix.data(), p.width, p.height, p.width * 4, pixelLayout::rgba, quality);
}

// A decoded JPEG: its pixels in the layout it was stored in (grey for a greyscale picture, RGB otherwise).
struct decodedJPEG {
  int width = 0;
  int height = 0;
  pixelLayout layout = pixelLayout::rgb;
  std::vector<uint8_t> pix;
};

// Decodes a JPEG; bytes that are not one fail with the decoder's message. Pictures above 100 million
// pixels are refused rather than allocated.
Result<decodedJPEG> decodeJPEG(std::string_view bytes);

// Decodes a JPEG at the smallest of the decoder's scales (1/8 to 1) that keeps it at least minWidth ×
// minHeight, or whole when no smaller scale does: the decoder skips most of the work of a full-size
// picture that is only needed small. Errors as decodeJPEG.
Result<decodedJPEG> decodeJPEGScaled(std::string_view bytes, int minWidth, int minHeight);

// The same picture as RGBA (alpha 255).
rgbaPicture toRGBA(const decodedJPEG& j);

// Scales sw × sh pixels of `bpp` bytes each to dw × dh: each target pixel's centre is taken between the
// four nearest source pixels, with 8-bit fixed-point weights.
std::vector<uint8_t> scaleBilinear(const std::vector<uint8_t>& src, int sw, int sh, int bpp, int dw, int dh);

}  // namespace wv
