#include "media/snapshot.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

#include "core/camera.h"
#include "media/media.h"
#include "media/services.h"
#include "streams/names.h"

namespace wv {

namespace {

constexpr int kQuality = 82;
constexpr int64_t kMaxPixels = 100'000'000;  // larger pictures are passed on rather than allocated
constexpr int kSubMaxWidth = 800;            // asked widths up to this are served from the sub stream

// One decompressor and one compressor per thread: making them costs more than reading a header. A
// handle whose call failed is made afresh: after an error in the middle of a header the decompressor
// keeps its state, and the next header it reads gives sizes of nothing.
struct TJHandles {
  tjhandle dec = tjInitDecompress();
  tjhandle enc = tjInitCompress();
  ~TJHandles() {
    if (dec) tjDestroy(dec);
    if (enc) tjDestroy(enc);
  }
  void renewDec() {
    if (dec) tjDestroy(dec);
    dec = tjInitDecompress();
  }
  void renewEnc() {
    if (enc) tjDestroy(enc);
    enc = tjInitCompress();
  }
};
TJHandles& jpegHandles() {
  thread_local TJHandles h;
  return h;
}

const unsigned char* bytesOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

struct Point {
  double x = 0, y = 0;
};

std::vector<Point> pointsOf(const Polygon& poly) {
  std::vector<Point> pts;
  pts.reserve(poly.size());
  for (const auto& p : poly) pts.push_back({p.size() > 0 ? p[0] : 0, p.size() > 1 ? p[1] : 0});
  return pts;
}

// The JPEG decoded at the smallest size the decoder can make directly that is still at least `atLeast`
// wide (the full size when atLeast is 0 or the picture shrinks by less than half).
struct Decoded {
  int width = 0, height = 0;
  std::vector<uint8_t> pix;  // RGBA
};
std::optional<Decoded> decode(std::string_view jpeg, int fullW, int fullH, int atLeast) {
  Decoded d{fullW, fullH, {}};
  if (atLeast > 0 && atLeast * 2 <= fullW) {
    int n = 0;
    const tjscalingfactor* sf = tjGetScalingFactors(&n);
    for (int i = 0; sf && i < n; ++i) {
      if (sf[i].num >= sf[i].denom) continue;  // only shrinking
      int w = TJSCALED(fullW, sf[i]);
      if (w >= atLeast && w < d.width) d = {w, TJSCALED(fullH, sf[i]), {}};
    }
  }
  d.pix.resize(static_cast<std::size_t>(d.width) * d.height * 4);
  TJHandles& h = jpegHandles();
  if (tjDecompress2(h.dec, bytesOf(jpeg), static_cast<unsigned long>(jpeg.size()), d.pix.data(), d.width, 0, d.height,
                    TJPF_RGBA, 0) != 0) {
    const bool fatal = tjGetErrorCode(h.dec) == TJERR_FATAL;  // a warning (a damaged tail, say) still gives a picture
    h.renewDec();
    if (fatal) return std::nullopt;
  }
  return d;
}

}  // namespace

std::vector<const Zone*> privacyAreas(const Camera& cam) {
  std::vector<const Zone*> out;
  for (const Zone& z : cam.Zones)
    if (z.Kind == "privacy" && z.Points.size() >= 3) out.push_back(&z);
  return out;
}

std::optional<PictureSize> jpegSize(std::string_view jpeg) {
  TJHandles& h = jpegHandles();
  int w = 0, hgt = 0, sub = 0, space = 0;
  if (!h.dec || jpeg.empty()) return std::nullopt;
  if (tjDecompressHeader3(h.dec, bytesOf(jpeg), static_cast<unsigned long>(jpeg.size()), &w, &hgt, &sub, &space) != 0) {
    h.renewDec();
    return std::nullopt;
  }
  return PictureSize{w, hgt};
}

bool pointInPoly(const Polygon& points, double x, double y) {
  const std::vector<Point> p = pointsOf(points);
  bool in = false;
  for (std::size_t i = 0, j = p.size() - 1; i < p.size(); j = i++) {
    if ((y < p[i].y) != (y < p[j].y) && x < p[i].x + (p[j].x - p[i].x) * (y - p[i].y) / (p[j].y - p[i].y)) in = !in;
  }
  return in;
}

void fillPolygon(uint8_t* rgba, int width, int height, const Polygon& points, uint8_t red, uint8_t green,
                 uint8_t blue, uint8_t alpha) {
  if (width <= 0 || height <= 0 || points.empty()) return;
  const std::vector<Point> p = pointsOf(points);
  const uint8_t colour[4] = {red, green, blue, alpha};
  auto centre = [width](int x) { return (x + 0.5) / width; };
  // The first column whose centre is at or right of v.
  auto firstAtOrAfter = [&](double v) {
    int x = std::clamp(static_cast<int>(std::ceil(v * width - 0.5)), 0, width);
    while (x > 0 && centre(x - 1) >= v) --x;
    while (x < width && centre(x) < v) ++x;
    return x;
  };
  // Row by row, the same test as pointInPoly: a pixel is inside when an odd number of the edges that
  // straddle its row cross it to the right of its centre. The crossings sorted c0 <= c1 <= ... (always
  // an even number of them) put exactly the centres in [c0, c1), [c2, c3), ... inside.
  std::vector<double> cross;
  for (int y = 0; y < height; ++y) {
    const double cy = (y + 0.5) / height;
    cross.clear();
    for (std::size_t i = 0, j = p.size() - 1; i < p.size(); j = i++)
      if ((cy < p[i].y) != (cy < p[j].y)) cross.push_back(p[i].x + (p[j].x - p[i].x) * (cy - p[i].y) / (p[j].y - p[i].y));
    if (cross.empty()) continue;
    std::sort(cross.begin(), cross.end());
    uint8_t* row = rgba + static_cast<std::size_t>(y) * width * 4;
    for (std::size_t k = 0; k + 1 < cross.size(); k += 2) {
      for (int x = firstAtOrAfter(cross[k]), end = firstAtOrAfter(cross[k + 1]); x < end; ++x)
        std::copy(colour, colour + 4, row + static_cast<std::size_t>(x) * 4);
    }
  }
}

std::string finishPicture(const Camera& cam, std::string jpeg, int width) {
  const std::vector<const Zone*> areas = privacyAreas(cam);
  std::optional<PictureSize> size;
  if (areas.empty()) {
    if (width <= 0) return jpeg;
    size = jpegSize(jpeg);
    if (size && size->width > 0 && width >= size->width) return jpeg;
  } else {
    size = jpegSize(jpeg);
  }
  if (!size || size->width <= 0 || size->height <= 0 ||
      static_cast<int64_t>(size->width) * size->height > kMaxPixels)
    return jpeg;

  const bool shrink = width > 0 && width < size->width;
  auto pic = decode(jpeg, size->width, size->height, shrink ? width : 0);
  if (!pic) return jpeg;
  int w = pic->width, h = pic->height;
  if (shrink) {
    const int dh = std::max(1, static_cast<int>(int64_t{size->height} * width / size->width));
    if (pic->width != width || pic->height != dh) pic->pix = scaleBilinear(pic->pix, pic->width, pic->height, 4, width, dh);
    w = width, h = dh;
  }
  for (const Zone* z : areas) fillPolygon(pic->pix.data(), w, h, z->Points, 0, 0, 0, 255);

  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  if (tjCompress2(jpegHandles().enc, pic->pix.data(), w, 0, h, TJPF_RGBA, &out, &outSize, TJSAMP_420, kQuality, 0) != 0) {
    tjFree(out);
    jpegHandles().renewEnc();
    return jpeg;  // not reported: the picture as it came is still a picture
  }
  std::string done(reinterpret_cast<const char*>(out), outSize);
  tjFree(out);
  return done;
}

void rememberShape(MediaServices& svc, const Camera& cam, std::string_view jpeg) {
  if (cam.Features.Width > 0) return;
  auto size = jpegSize(jpeg);
  if (!size || size->width <= 0) return;
  svc.peers.learnShape(cam.ID, size->width, size->height);
}

Result<std::string> Snapshot(MediaServices& svc, const Ctx& ctx, const Camera& cam, int width) {
  bool main = !(width >= 1 && width <= kSubMaxWidth && !cam.SubURL.empty());
  auto frame = svc.peers.frame(ctx, StreamName(cam, main ? "main" : "sub"));
  if (!frame && !main) {
    main = true;
    frame = svc.peers.frame(ctx, StreamName(cam, "main"));
  }
  if (!frame) return fail(frame.error());
  // The shape kept is the main stream's: a sub-stream frame would record the smaller picture's size.
  if (main) rememberShape(svc, cam, *frame);
  return finishPicture(cam, std::move(*frame), width);
}

}  // namespace wv
