#include "media/gifframes.h"

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>

namespace wv {
namespace {

constexpr int64_t kMaxCanvasPixels = int64_t{1} << 24;

struct memReader {
  std::string_view data;
  size_t pos = 0;
};

int readMem(GifFileType* g, GifByteType* buf, int n) {
  auto* r = static_cast<memReader*>(g->UserData);
  size_t take = std::min(static_cast<size_t>(std::max(n, 0)), r->data.size() - r->pos);
  std::memcpy(buf, r->data.data() + r->pos, take);
  r->pos += take;
  return static_cast<int>(take);
}

struct gifCloser {
  void operator()(GifFileType* g) const {
    int err = 0;
    DGifCloseFile(g, &err);
  }
};
using gifHandle = std::unique_ptr<GifFileType, gifCloser>;

gifHandle openGif(memReader& r) {
  int err = 0;
  return gifHandle(r.data.empty() ? nullptr : DGifOpen(&r, readMem, &err));
}

// Reads past an image's compressed data without decoding it.
bool skipImageData(GifFileType* g) {
  int codeSize = 0;
  GifByteType* block = nullptr;
  if (DGifGetCode(g, &codeSize, &block) != GIF_OK) return false;
  while (block) {
    if (DGifGetCodeNext(g, &block) != GIF_OK) return false;
  }
  return true;
}

// Reads an extension; a graphics control block fills gcb.
bool readExtension(GifFileType* g, GraphicsControlBlock& gcb) {
  int code = 0;
  GifByteType* ext = nullptr;
  if (DGifGetExtension(g, &code, &ext) != GIF_OK) return false;
  if (code == GRAPHICS_EXT_FUNC_CODE && ext && ext[0] >= 4) DGifExtensionToGCB(ext[0], ext + 1, &gcb);
  while (ext) {
    if (DGifGetExtensionNext(g, &ext) != GIF_OK) return false;
  }
  return true;
}

// The LZW decoding of one image's pixel indexes, row by row, from the data blocks giflib hands over
// undecoded. giflib's own decoder (DGifGetLine) pushes each pixel through a stack and costs about three
// times as much; an animation's analysis decodes tens of frames, so this one writes each code's string
// straight into place, walking its prefix chain from the end (every string's length is known).
//
// Hostile data stays harmless: a code beyond the table, a stream that ends or says "end" before the
// image is whole, or a code size GIF does not have makes the image unreadable; the output never
// outgrows the rows asked for (the rest of a string waits for the next row).
class lzwRows {
 public:
  // After giflib has read the image descriptor. False when the data does not begin.
  bool start(GifFileType* g) {
    g_ = g;
    int minSize = 0;
    GifByteType* block = nullptr;
    if (DGifGetCode(g, &minSize, &block) != GIF_OK) return false;
    if (minSize < 2 || minSize > 8) return false;
    take(block);
    acc_ = 0;
    bits_ = 0;
    pendingAt_ = pendingLen_ = 0;
    minSize_ = minSize;
    clear_ = 1 << minSize;
    for (int i = 0; i < clear_; ++i) {
      suffix_[i] = first_[i] = static_cast<uint8_t>(i);
      prefix_[i] = 0;
      len_[i] = 1;
    }
    reset();
    return true;
  }

  // The next n pixel indexes.
  bool read(uint8_t* out, int n) {
    int pos = 0;
    if (pendingAt_ < pendingLen_) {
      const int k = std::min(n, pendingLen_ - pendingAt_);
      std::memcpy(out, pending_.data() + pendingAt_, static_cast<size_t>(k));
      pendingAt_ += k;
      pos = k;
    }
    while (pos < n) {
      int code = 0;
      if (!nextCode(code)) return false;
      if (code == clear_) {
        reset();
        continue;
      }
      if (code == clear_ + 1) return false;  // the end, before the image is whole
      if (prev_ < 0) {
        if (code > clear_) return false;
        out[pos++] = static_cast<uint8_t>(code);
        prev_ = code;
        continue;
      }
      if (code > avail_) return false;
      if (avail_ < kTable) {
        // The new string: the previous one and the first character of this one (of the previous one
        // when this code is the string being made).
        prefix_[avail_] = static_cast<uint16_t>(prev_);
        suffix_[avail_] = first_[code == avail_ ? prev_ : code];
        first_[avail_] = first_[prev_];
        len_[avail_] = static_cast<uint16_t>(len_[prev_] + 1);
        ++avail_;
        if (avail_ == (1 << size_) && size_ < 12) ++size_;
      }
      const int len = len_[code];
      uint8_t* end;
      if (pos + len <= n) {
        end = out + pos + len;
      } else {
        end = pending_.data() + len;
        pendingAt_ = n - pos;
        pendingLen_ = len;
      }
      for (int c = code; c >= 0;) {
        *--end = suffix_[c];
        c = c < clear_ ? -1 : prefix_[c];
      }
      if (pos + len <= n) {
        pos += len;
      } else {
        std::memcpy(out + pos, pending_.data(), static_cast<size_t>(n - pos));
        pos = n;
      }
      prev_ = code;
    }
    return true;
  }

  // Reads past whatever data is left, as giflib wants before the next record.
  bool finish() {
    while (block_) {
      GifByteType* next = nullptr;
      if (DGifGetCodeNext(g_, &next) != GIF_OK) return false;
      take(next);
    }
    return true;
  }

 private:
  static constexpr int kTable = 4096;

  void take(GifByteType* block) {
    block_ = block;
    at_ = 0;
    blockLen_ = block ? block[0] : 0;
  }
  void reset() {
    size_ = minSize_ + 1;
    avail_ = clear_ + 2;
    prev_ = -1;
  }
  bool nextCode(int& code) {
    while (bits_ < size_) {
      if (!block_) return false;
      if (at_ == blockLen_) {
        GifByteType* next = nullptr;
        if (DGifGetCodeNext(g_, &next) != GIF_OK) return false;
        take(next);
        continue;
      }
      acc_ |= static_cast<uint32_t>(block_[1 + at_++]) << bits_;
      bits_ += 8;
    }
    code = static_cast<int>(acc_ & ((1u << size_) - 1));
    acc_ >>= size_;
    bits_ -= size_;
    return true;
  }

  GifFileType* g_ = nullptr;
  GifByteType* block_ = nullptr;  // the current data block: its length, then its bytes
  int blockLen_ = 0, at_ = 0;
  uint32_t acc_ = 0;
  int bits_ = 0;
  int minSize_ = 0, clear_ = 0, size_ = 0, avail_ = 0, prev_ = -1;
  std::array<uint16_t, kTable> prefix_{}, len_{};
  std::array<uint8_t, kTable> suffix_{}, first_{};
  std::array<uint8_t, kTable> pending_{};  // a string that ran past the row asked for
  int pendingAt_ = 0, pendingLen_ = 0;
};

// What the first pass learns: the number of frames and the canvas size.
struct gifShape {
  int frames = 0;
  int width = 0;
  int height = 0;
};

// First pass: counts the frames without decoding their pixels. None when the file does not parse.
std::optional<gifShape> scanGif(std::string_view bytes) {
  memReader r{bytes};
  gifHandle g = openGif(r);
  if (!g) return std::nullopt;
  gifShape s{0, g->SWidth, g->SHeight};
  GraphicsControlBlock gcb{};
  for (;;) {
    GifRecordType rec;
    if (DGifGetRecordType(g.get(), &rec) != GIF_OK) return std::nullopt;
    if (rec == TERMINATE_RECORD_TYPE) break;
    if (rec == EXTENSION_RECORD_TYPE) {
      if (!readExtension(g.get(), gcb)) return std::nullopt;
    } else if (rec == IMAGE_DESC_RECORD_TYPE) {
      if (DGifGetImageDesc(g.get()) != GIF_OK) return std::nullopt;
      if (s.frames == 0 && (s.width <= 0 || s.height <= 0)) {
        s.width = g->Image.Left + g->Image.Width;
        s.height = g->Image.Top + g->Image.Height;
      }
      if (!skipImageData(g.get())) return std::nullopt;
      ++s.frames;
    }
  }
  if (s.width <= 0 || s.height <= 0 || int64_t{s.width} * s.height > kMaxCanvasPixels) return std::nullopt;
  return s;
}

// Second pass: draws frames 0 .. last of `want` (ascending) on one canvas, handing `take` the canvas at
// each wanted frame. False when the animation does not decode.
bool drawGif(std::string_view bytes, const gifShape& s, std::span<const int> want,
             const std::function<void(const rgbaPicture&)>& take) {
  if (want.empty()) return true;
  memReader r{bytes};
  gifHandle g = openGif(r);
  if (!g) return false;
  rgbaPicture canvas{s.width, s.height, std::vector<uint8_t>(static_cast<size_t>(s.width) * s.height * 4, 0)};
  std::vector<uint8_t> saved, line;
  std::array<std::array<uint8_t, 4>, 256> colors;
  auto lzw = std::make_unique<lzwRows>();  // 20 KiB of tables
  GraphicsControlBlock gcb{0, false, 0, NO_TRANSPARENT_COLOR};
  size_t next = 0;
  for (int frame = 0; next < want.size();) {
    GifRecordType rec;
    if (DGifGetRecordType(g.get(), &rec) != GIF_OK) return false;
    if (rec == TERMINATE_RECORD_TYPE) return false;  // fewer frames than the first pass counted
    if (rec == EXTENSION_RECORD_TYPE) {
      if (!readExtension(g.get(), gcb)) return false;
      continue;
    }
    if (rec != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g.get()) != GIF_OK) return false;
    const GifImageDesc& d = g->Image;
    const ColorMapObject* cmap = d.ColorMap ? d.ColorMap : g->SColorMap;
    if (gcb.DisposalMode == DISPOSE_PREVIOUS) saved = canvas.pix;
    // The image's colours as RGBA; transparent pixels (and indexes beyond the colour table) have alpha
    // 0 and leave what is below.
    for (int i = 0; i < 256; ++i) {
      bool drawn = cmap && i < cmap->ColorCount && i != gcb.TransparentColor;
      colors[i] = drawn ? std::array<uint8_t, 4>{cmap->Colors[i].Red, cmap->Colors[i].Green, cmap->Colors[i].Blue, 255}
                        : std::array<uint8_t, 4>{0, 0, 0, 0};
    }
    line.resize(static_cast<size_t>(std::max(d.Width, 0)));
    if (!lzw->start(g.get())) return false;
    // Interlaced images come in four passes of rows.
    static constexpr std::array<int, 4> kStart{0, 4, 2, 1}, kStep{8, 8, 4, 2};
    int passes = d.Interlace ? 4 : 1;
    for (int p = 0; p < passes; ++p) {
      int y0 = d.Interlace ? kStart[p] : 0, step = d.Interlace ? kStep[p] : 1;
      for (int y = y0; y < d.Height; y += step) {
        if (!lzw->read(line.data(), d.Width)) return false;
        int cy = d.Top + y;
        if (cy < 0 || cy >= s.height) continue;
        uint8_t* row = canvas.pix.data() + static_cast<size_t>(cy) * s.width * 4;
        int xa = std::max(0, -d.Left), xb = std::min(d.Width, s.width - d.Left);
        for (int x = xa; x < xb; ++x) {
          const uint8_t* c = colors[line[x]].data();
          if (c[3]) std::memcpy(row + static_cast<size_t>(d.Left + x) * 4, c, 4);
        }
      }
    }
    if (!lzw->finish()) return false;
    if (frame == want[next]) {
      take(canvas);
      ++next;
    }
    if (gcb.DisposalMode == DISPOSE_BACKGROUND) {
      int x0 = std::clamp(d.Left, 0, s.width), x1 = std::clamp(d.Left + d.Width, 0, s.width);
      int y0 = std::clamp(d.Top, 0, s.height), y1 = std::clamp(d.Top + d.Height, 0, s.height);
      for (int y = y0; y < y1 && x0 < x1; ++y) {
        std::memset(canvas.pix.data() + (static_cast<size_t>(y) * s.width + x0) * 4, 0,
                    static_cast<size_t>(x1 - x0) * 4);
      }
    } else if (gcb.DisposalMode == DISPOSE_PREVIOUS) {
      canvas.pix.swap(saved);
    }
    gcb = GraphicsControlBlock{0, false, 0, NO_TRANSPARENT_COLOR};  // a control block governs one image
    ++frame;
  }
  return true;
}

// The frame numbers gifFrames picks out of `frames`.
std::vector<int> pickFrames(int frames, int n) {
  std::vector<int> want;
  if (n < frames) {
    for (int i = 0; i < n; ++i) want.push_back(static_cast<int>(int64_t{frames - 1} * i / std::max(n - 1, 1)));
  } else {
    for (int i = 0; i < frames; ++i) want.push_back(i);
  }
  return want;
}

// The picture scaled to width w (and the height that keeps its shape) by bilinear interpolation.
rgbaPicture scaleTo(const rgbaPicture& src, int w) {
  int h = std::max(1, static_cast<int>(int64_t{src.height} * w / src.width));
  rgbaPicture out{w, h, std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  double sx = double(src.width) / w, sy = double(src.height) / h;
  for (int y = 0; y < h; ++y) {
    double fy = std::clamp((y + 0.5) * sy - 0.5, 0.0, double(src.height - 1));
    int y0 = static_cast<int>(fy), y1 = std::min(y0 + 1, src.height - 1);
    double ty = fy - y0;
    for (int x = 0; x < w; ++x) {
      double fx = std::clamp((x + 0.5) * sx - 0.5, 0.0, double(src.width - 1));
      int x0 = static_cast<int>(fx), x1 = std::min(x0 + 1, src.width - 1);
      double tx = fx - x0;
      const uint8_t* a = &src.pix[(static_cast<size_t>(y0) * src.width + x0) * 4];
      const uint8_t* b = &src.pix[(static_cast<size_t>(y0) * src.width + x1) * 4];
      const uint8_t* c = &src.pix[(static_cast<size_t>(y1) * src.width + x0) * 4];
      const uint8_t* d = &src.pix[(static_cast<size_t>(y1) * src.width + x1) * 4];
      uint8_t* o = &out.pix[(static_cast<size_t>(y) * w + x) * 4];
      for (int k = 0; k < 4; ++k) {
        double top = a[k] + (b[k] - a[k]) * tx, bottom = c[k] + (d[k] - c[k]) * tx;
        o[k] = static_cast<uint8_t>(std::lround(top + (bottom - top) * ty));
      }
    }
  }
  return out;
}

// The four numbers of a crop value: the number elements of a JSON list, in order.
std::optional<std::array<double, 4>> cropNumbers(const json::Raw& crop) {
  json::Document doc;
  if (crop.text.empty() || !doc.parse(crop.text)) return std::nullopt;
  json::Node n = doc.root();
  if (n.kind() != json::Node::Kind::array) return std::nullopt;
  std::array<double, 4> out{};
  size_t count = 0;
  for (size_t i = 0; i < n.size(); ++i) {
    double v = 0;
    if (n.at(i).kind() != json::Node::Kind::number || !n.at(i).toDouble(v)) continue;
    if (count == 4) return std::nullopt;
    out[count++] = v;
  }
  if (count != 4) return std::nullopt;
  return out;
}

}  // namespace

int gifEachFrame(std::string_view gif, int n, const std::function<void(const rgbaPicture&)>& fn) {
  if (n < 1) return 0;
  auto shape = scanGif(gif);
  if (!shape || shape->frames == 0) return 0;
  std::vector<int> want = pickFrames(shape->frames, n);
  if (!drawGif(gif, *shape, want, fn)) return -1;
  return static_cast<int>(want.size());
}

std::vector<rgbaPicture> gifFrames(std::string_view gif, int n) {
  std::vector<rgbaPicture> out;
  if (gifEachFrame(gif, n, [&](const rgbaPicture& c) { out.push_back(c); }) <= 0) return {};
  return out;
}

std::vector<std::string> gifFramesJPEG(std::string_view gif, int n, int width) {
  std::vector<std::string> out;
  for (auto& f : gifFrames(gif, n)) {
    auto jpeg = width >= 1 && width < f.width ? encodeJPEG(scaleTo(f, width), 70) : encodeJPEG(f, 70);
    if (jpeg) out.push_back(std::move(*jpeg));
  }
  return out;
}

Result<std::string> gifStillJPEG(std::string_view gif, double position) {
  auto shape = scanGif(gif);
  if (!shape || shape->frames == 0) return fail("no frames");
  double p = std::isnan(position) ? 0 : std::clamp(position, 0.0, 1.0);
  int want = static_cast<int>(std::round(p * (shape->frames - 1)));
  std::optional<rgbaPicture> still;
  if (!drawGif(gif, *shape, std::span<const int>(&want, 1), [&](const rgbaPicture& c) { still = c; }) || !still) {
    return fail("no frames");
  }
  return encodeJPEG(*still, 90);
}

std::optional<normBox> gifMotionBox(std::string_view gif) {
  // Each frame is reduced to the motion grid as it is drawn; no frame is copied.
  constexpr int kCols = 64;
  int W = 0, H = 0, R = 0, cells = 0, k = 0;
  std::vector<int> colOf, rowOf, pixels, count;
  std::vector<double> prev, cur;
  std::vector<int64_t> sum;
  auto reduce = [&](const rgbaPicture& f) {
    if (k == 0) {
      W = f.width, H = f.height;
      R = std::max(8, static_cast<int>(int64_t{H} * kCols / (W < 2 ? 1 : W)));
      cells = kCols * R;
      colOf.resize(W), rowOf.resize(H);
      for (int x = 0; x < W; ++x) colOf[x] = static_cast<int>(int64_t{kCols} * x / W);
      for (int y = 0; y < H; ++y) rowOf[y] = static_cast<int>(int64_t{R} * y / H);
      pixels.assign(cells, 0);
      for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) ++pixels[rowOf[y] * kCols + colOf[x]];
      }
      prev.assign(cells, 0), cur.assign(cells, 0), sum.assign(cells, 0), count.assign(cells, 0);
    }
    std::fill(sum.begin(), sum.end(), 0);
    const uint8_t* p = f.pix.data();
    for (int y = 0; y < H; ++y) {
      int64_t* rowSum = sum.data() + rowOf[y] * kCols;
      for (int x = 0; x < W; ++x, p += 4) rowSum[colOf[x]] += (299 * p[0] + 587 * p[1] + 114 * p[2]) / 1000;
    }
    for (int c = 0; c < cells; ++c) cur[c] = pixels[c] ? double(sum[c]) / pixels[c] : 0;
    if (k > 0) {
      for (int c = 0; c < cells; ++c) {
        if (std::abs(cur[c] - prev[c]) > 18) ++count[c];
      }
    }
    prev.swap(cur);
    ++k;
  };
  if (gifEachFrame(gif, 10, reduce) < 2) return std::nullopt;
  std::vector<int> cols, rows;
  for (int r = 0; r < R; ++r) {
    for (int c = 0; c < kCols; ++c) {
      if (count[r * kCols + c] == 0) continue;
      int near = 0;
      for (int dr = -1; dr <= 1; ++dr) {
        for (int dc = -1; dc <= 1; ++dc) {
          int rr = r + dr, cc = c + dc;
          if ((dr || dc) && rr >= 0 && rr < R && cc >= 0 && cc < kCols && count[rr * kCols + cc] > 0) ++near;
        }
      }
      if (near >= 2) cols.push_back(c), rows.push_back(r);
    }
  }
  const int K = static_cast<int>(cols.size());
  if (K < 3 || K > R * 5440 / 100) return std::nullopt;
  std::sort(cols.begin(), cols.end());
  std::sort(rows.begin(), rows.end());
  const int t = K * 5 / 100;
  int c0 = std::max(cols[t] - 1, 0), c1 = std::min(cols[K - 1 - t] + 1, kCols - 1);
  int r0 = std::max(rows[t] - 1, 0), r1 = std::min(rows[K - 1 - t] + 1, R - 1);
  normBox b{roundPlaces(double(c0) / kCols, 3), roundPlaces(double(r0) / R, 3),
            roundPlaces(double(c1 - c0 + 1) / kCols, 3), roundPlaces(double(r1 - r0 + 1) / R, 3)};
  if (b.W * b.H > 0.85) return std::nullopt;
  return b;
}

std::optional<normBox> uncropBox(std::optional<normBox> box, const json::Raw& crop) {
  if (!box) return std::nullopt;
  auto c = cropNumbers(crop);
  if (!c || !((*c)[2] > 0) || !((*c)[3] > 0)) return box;
  auto [cx, cy, cw, ch] = *c;
  return normBox{roundPlaces(cx + cw * box->X, 3), roundPlaces(cy + ch * box->Y, 3), roundPlaces(cw * box->W, 3),
                 roundPlaces(ch * box->H, 3)};
}

}  // namespace wv
