/*
 * Turns pixel arrays into JPEG and back through libjpeg-turbo, and resizes raw pixels. Both
 * decoding entry points end in decodeJPEGScaled, which reads the header, refuses oversized
 * pictures and picks a scale before it allocates anything. The library handles are the only shared
 * state: each thread creates its own on first use and keeps them until it ends, so calls need no
 * lock. The resizer and the RGBA conversion work on plain memory and do not touch the library.
 */
#include "media/picture.h"

#include <turbojpeg.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace wv {
namespace {

// One compressor and one decompressor per thread: creating them costs more than a small picture.
struct tjHandles {
  tjhandle comp = nullptr;
  tjhandle decomp = nullptr;
  ~tjHandles() {
    if (comp) tjDestroy(comp);
    if (decomp) tjDestroy(decomp);
  }
};
thread_local tjHandles handles;

// Compared with the size in the JPEG header, before scaling, so a huge picture is refused even
// when a small copy is asked for. The product is taken in 64 bits because two int sides can
// overflow an int.
constexpr int64_t kMaxJPEGPixels = 100'000'000;

int tjFormat(pixelLayout l) {
  switch (l) {
    case pixelLayout::grey: return TJPF_GRAY;
    case pixelLayout::rgb: return TJPF_RGB;
    case pixelLayout::rgba: return TJPF_RGBA;
    case pixelLayout::bgr: return TJPF_BGR;
  }
  return TJPF_RGB;
}

}  // namespace

Result<std::string> encodeJPEG(const uint8_t* pix, int width, int height, int pitch, pixelLayout layout,
                               int quality) {
  if (width <= 0 || height <= 0) return fail("jpeg: empty picture");
  // With no handle yet, the library's message has to be asked for with a null one.
  if (!handles.comp && !(handles.comp = tjInitCompress())) return fail("jpeg: {}", tjGetErrorStr2(nullptr));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int subsamp = layout == pixelLayout::grey ? TJSAMP_GRAY : TJSAMP_420;
  int rc = tjCompress2(handles.comp, pix, width, pitch, height, tjFormat(layout), &out, &size, subsamp, quality,
                       0);
  // The library allocates the output because `out` starts null; holding it here frees it on the
  // error return as well as after the copy.
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> hold(out, tjFree);
  if (rc != 0) return fail("jpeg: {}", tjGetErrorStr2(handles.comp));
  return std::string(reinterpret_cast<const char*>(out), size);
}

Result<decodedJPEG> decodeJPEG(std::string_view bytes) {
  // No smaller scale keeps this size: the picture comes out whole.
  return decodeJPEGScaled(bytes, std::numeric_limits<int>::max(), std::numeric_limits<int>::max());
}

Result<decodedJPEG> decodeJPEGScaled(std::string_view bytes, int minWidth, int minHeight) {
  if (!handles.decomp && !(handles.decomp = tjInitDecompress())) {
    return fail("jpeg: {}", tjGetErrorStr2(nullptr));
  }
  auto* src = reinterpret_cast<const unsigned char*>(bytes.data());
  auto len = static_cast<unsigned long>(bytes.size());
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (bytes.empty() || tjDecompressHeader3(handles.decomp, src, len, &w, &h, &subsamp, &colorspace) != 0) {
    return fail("jpeg: {}", bytes.empty() ? "no data" : tjGetErrorStr2(handles.decomp));
  }
  if (w <= 0 || h <= 0 || int64_t{w} * h > kMaxJPEGPixels) return fail("jpeg: picture too large");
  int n = 0;
  const tjscalingfactor* factors = tjGetScalingFactors(&n);
  tjscalingfactor best{1, 1};
  for (int i = 0; factors && i < n; ++i) {
    const tjscalingfactor f = factors[i];
    // Fractions are compared by cross-multiplying, without rounding: with best at 1/2, 5/8 is
    // skipped because 5 * 2 >= 1 * 8.
    if (f.num > f.denom || f.num * best.denom >= best.num * f.denom) continue;  // only smaller than best
    // For 1920 × 1080 and a minimum of 640 × 360, 3/8 gives 720 × 405 and is taken; 1/4 gives 480
    // × 270 and is not.
    if (TJSCALED(w, f) >= minWidth && TJSCALED(h, f) >= minHeight) best = f;
  }
  w = TJSCALED(w, best);
  h = TJSCALED(h, best);
  decodedJPEG out;
  out.width = w;
  out.height = h;
  out.layout = colorspace == TJCS_GRAY ? pixelLayout::grey : pixelLayout::rgb;
  int bpp = out.layout == pixelLayout::grey ? 1 : 3;
  out.pix.resize(static_cast<size_t>(w) * h * bpp);
  // Warnings (a few corrupt bytes) still give a picture, as browsers show one; only errors fail.
  if (tjDecompress2(handles.decomp, src, len, out.pix.data(), w, w * bpp, h, tjFormat(out.layout), 0) != 0 &&
      tjGetErrorCode(handles.decomp) != TJERR_WARNING) {
    return fail("jpeg: {}", tjGetErrorStr2(handles.decomp));
  }
  return out;
}

// Grey is repeated in red, green and blue.
rgbaPicture toRGBA(const decodedJPEG& j) {
  rgbaPicture p{j.width, j.height, {}};
  size_t n = static_cast<size_t>(j.width) * j.height;
  p.pix.resize(n * 4);
  for (size_t i = 0; i < n; ++i) {
    uint8_t* o = &p.pix[i * 4];
    if (j.layout == pixelLayout::grey) {
      o[0] = o[1] = o[2] = j.pix[i];
    } else {
      o[0] = j.pix[i * 3], o[1] = j.pix[i * 3 + 1], o[2] = j.pix[i * 3 + 2];
    }
    o[3] = 255;
  }
  return p;
}

// Works in two passes per target row: the two source rows are blended once into `row`, then each
// target pixel blends two columns of it. All source sides must be at least 1.
std::vector<uint8_t> scaleBilinear(const std::vector<uint8_t>& src, int sw, int sh, int bpp, int dw, int dh) {
  struct Tap {
    int i0, i1;  // source columns (rows)
    uint32_t f;  // weight of i1, 0..256
  };
  auto taps = [](int from, int to) {
    std::vector<Tap> t(static_cast<std::size_t>(to));
    const double step = static_cast<double>(from) / to;
    for (int i = 0; i < to; ++i) {
      // Halving 4 pixels gives s = 0.5 and 2.5, so pairs 0,1 and 2,3 at weight 128. Enlarging 2 to
      // 4 gives -0.25 and 1.25 at the ends, which the clamp pulls to 0 and 1.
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
      // Both weights together scale by 65536, hence the shift; 32768 rounds to nearest. The
      // largest sum, 255 * 65536 + 32768, fits 32 bits and still gives 255.
      for (int c = 0; c < bpp; ++c) *o++ = static_cast<uint8_t>((a[c] * gx + b[c] * fx + 32768) >> 16);
    }
  }
  return out;
}

}  // namespace wv
