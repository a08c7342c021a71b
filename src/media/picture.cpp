#include "media/picture.h"

#include <turbojpeg.h>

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

constexpr int64_t kMaxJPEGPixels = 100'000'000;

int tjFormat(pixelLayout l) {
  switch (l) {
    case pixelLayout::grey: return TJPF_GRAY;
    case pixelLayout::rgb: return TJPF_RGB;
    case pixelLayout::rgba: return TJPF_RGBA;
  }
  return TJPF_RGB;
}

}  // namespace

Result<std::string> encodeJPEG(const uint8_t* pix, int width, int height, int pitch, pixelLayout layout,
                               int quality) {
  if (width <= 0 || height <= 0) return fail("jpeg: empty picture");
  if (!handles.comp && !(handles.comp = tjInitCompress())) return fail("jpeg: {}", tjGetErrorStr2(nullptr));
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int subsamp = layout == pixelLayout::grey ? TJSAMP_GRAY : TJSAMP_420;
  int rc = tjCompress2(handles.comp, pix, width, pitch, height, tjFormat(layout), &out, &size, subsamp, quality,
                       0);
  std::unique_ptr<unsigned char, void (*)(unsigned char*)> hold(out, tjFree);
  if (rc != 0) return fail("jpeg: {}", tjGetErrorStr2(handles.comp));
  return std::string(reinterpret_cast<const char*>(out), size);
}

Result<decodedJPEG> decodeJPEG(std::string_view bytes) { return decodeJPEGScaled(bytes, 0, 0); }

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
    if (f.num > f.denom || f.num * best.denom >= best.num * f.denom) continue;  // only smaller than best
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

}  // namespace wv
