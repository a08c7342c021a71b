// Picture grids for AI questions about people. The canvas is a raw RGBA buffer, so every fill and copy
// clips itself to it: a number box wider than a small cell, or a picture placed near an edge, must never
// write past the picture's rows.
#include "people/grid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/files.h"
#include "base/root.h"
#include "core/util.h"
#include "media/gifframes.h"
#include "people/people.h"
#include "store/db.h"

namespace wv {
namespace {

constexpr int kGridGap = 4;         // between cells, and between rows without the bar
constexpr int kGridBarGap = 12;     // between rows with the bar
constexpr int kGridQuality = 82;
constexpr int64_t kGridMaxPixels = 100'000'000;
constexpr int64_t kPictureMaxBytes = 32 << 20;  // far above any stored photo

struct gridRGB {
  uint8_t r, g, b;
};
constexpr gridRGB kGridBackground{48, 48, 48};
constexpr gridRGB kGridBar{220, 30, 30};
constexpr gridRGB kBoxBlack{0, 0, 0};
constexpr gridRGB kDotWhite{255, 255, 255};

// The 5 × 7 digits: one byte a row, top to bottom, the leftmost dot in bit 4.
constexpr std::array<std::array<uint8_t, 7>, 10> kDigitFont{{
    {0b01110, 0b10001, 0b10011, 0b10101, 0b11001, 0b10001, 0b01110},  // 0
    {0b00100, 0b01100, 0b00100, 0b00100, 0b00100, 0b00100, 0b01110},  // 1
    {0b01110, 0b10001, 0b00001, 0b00010, 0b00100, 0b01000, 0b11111},  // 2
    {0b11110, 0b00001, 0b00001, 0b01110, 0b00001, 0b00001, 0b11110},  // 3
    {0b00010, 0b00110, 0b01010, 0b10010, 0b11111, 0b00010, 0b00010},  // 4
    {0b11111, 0b10000, 0b11110, 0b00001, 0b00001, 0b10001, 0b01110},  // 5
    {0b00110, 0b01000, 0b10000, 0b11110, 0b10001, 0b10001, 0b01110},  // 6
    {0b11111, 0b00001, 0b00010, 0b00100, 0b01000, 0b01000, 0b01000},  // 7
    {0b01110, 0b10001, 0b10001, 0b01110, 0b10001, 0b10001, 0b01110},  // 8
    {0b01110, 0b10001, 0b10001, 0b01111, 0b00001, 0b00010, 0b01100},  // 9
}};

// A picture whose buffer holds all of its pixels.
bool fullBuffer(const rgbaPicture& p) {
  return p.width > 0 && p.height > 0 &&
         p.pix.size() >= static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height) * 4;
}

// Fills the rectangle with an opaque colour, as far as it lies inside the picture.
void fillClipped(rgbaPicture& p, int64_t x, int64_t y, int64_t w, int64_t h, gridRGB c) {
  if (!fullBuffer(p) || w <= 0 || h <= 0) return;
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(x + w, p.width), y1 = std::min<int64_t>(y + h, p.height);
  if (x0 >= x1 || y0 >= y1) return;
  for (int64_t row = y0; row < y1; ++row) {
    uint8_t* o = p.pix.data() + (row * p.width + x0) * 4;
    for (int64_t col = x0; col < x1; ++col, o += 4) o[0] = c.r, o[1] = c.g, o[2] = c.b, o[3] = 255;
  }
}

// Puts src's pixels into dst with src's top-left corner at (x, y), replacing dst's, as far as they fall
// inside dst.
void copyClipped(rgbaPicture& dst, const rgbaPicture& src, int64_t x, int64_t y) {
  if (!fullBuffer(dst) || !fullBuffer(src)) return;
  const int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  const int64_t x1 = std::min<int64_t>(x + src.width, dst.width), y1 = std::min<int64_t>(y + src.height, dst.height);
  if (x0 >= x1 || y0 >= y1) return;
  for (int64_t row = y0; row < y1; ++row)
    std::memcpy(dst.pix.data() + (row * dst.width + x0) * 4, src.pix.data() + ((row - y) * src.width + (x0 - x)) * 4,
                static_cast<std::size_t>(x1 - x0) * 4);
}

// The whole regular file at rel below the media folder, reached without following links; nothing for
// a path that is not a plain relative one.
std::optional<std::string> readMediaRel(const Root& media, std::string_view rel) {
  if (rel.empty() || !pathParts(rel, rel)) return std::nullopt;  // absolute, "..", ".", empty parts
  const std::size_t slash = rel.rfind('/');
  auto dir = slash == std::string_view::npos ? media.openDir() : media.openDir(rel.substr(0, slash));
  if (!dir) return std::nullopt;
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  Fd fd(::openat(dir->get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kPictureMaxBytes) return std::nullopt;
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd.get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// The JPEG decoded at the smallest of the decoder's scales that still fills a side × side cell along its
// longer side, so that drawing it there never enlarges it: most of a large picture's decoding, and the
// memory it fills, is skipped.
Result<decodedJPEG> decodeForCell(std::string_view jpeg, int side) {
  auto head = jpegConfig(jpeg);
  if (!head) return decodeJPEG(jpeg);  // the decoder says what is wrong
  const int64_t w = head->width, h = head->height, longer = std::max(w, h);
  const auto need = [&](int64_t v) { return static_cast<int>(std::min<int64_t>(v, (v * side + longer - 1) / longer)); };
  return decodeJPEGScaled(jpeg, need(w), need(h));
}

bool looksJPEG(std::string_view b) { return b.size() >= 2 && b[0] == '\xFF' && b[1] == '\xD8'; }
bool looksGIF(std::string_view b) { return b.starts_with("GIF87a") || b.starts_with("GIF89a"); }

}  // namespace

std::optional<std::string> readPicture(const Root& media, std::span<const std::string> paths) {
  for (const std::string& path : paths) {
    if (path.empty()) continue;
    if (auto bytes = readMediaRel(media, path); bytes && !bytes->empty()) return bytes;
  }
  return std::nullopt;
}

std::vector<std::string> bestPictures(DB* db, const Root& media, int64_t identity, int n) {
  if (!db || n < 1) return {};
  auto rows = db->query<std::string, std::string>(
      "SELECT closeup, picture FROM sightings WHERE identity=? AND (closeup<>'' OR picture<>'') "
      "ORDER BY (closeup<>'') DESC, quality DESC, ts DESC, id DESC LIMIT ?",
      identity, int64_t{n});
  if (!rows) return {};
  std::vector<std::string> out;
  for (auto& [closeup, picture] : *rows) {
    const std::array<std::string, 2> paths{std::move(closeup), std::move(picture)};
    if (auto bytes = readPicture(media, paths)) out.push_back(std::move(*bytes));
  }
  return out;
}

std::vector<rgbaPicture> decodeAll(std::span<const std::string> files, int fitSide) {
  std::vector<rgbaPicture> out;
  for (const std::string& f : files) {
    if (looksJPEG(f)) {
      auto j = fitSide > 0 ? decodeForCell(f, fitSide) : decodeJPEG(f);
      if (j) out.push_back(toRGBA(*j));
    } else if (looksGIF(f)) {
      auto frames = gifFrames(f, 1);
      if (!frames.empty() && fullBuffer(frames.front())) out.push_back(std::move(frames.front()));
    }
  }
  return out;
}

void drawNumber(rgbaPicture& p, int x, int y, int n) {
  const int64_t v = n < 0 ? -static_cast<int64_t>(n) : n;
  const std::string digits = std::to_string(v);
  const int64_t x0 = x, y0 = y;
  fillClipped(p, x0, y0, 24 * static_cast<int64_t>(digits.size()) + 8, 36, kBoxBlack);
  for (std::size_t k = 0; k < digits.size(); ++k) {
    const auto& rows = kDigitFont[static_cast<std::size_t>(digits[k] - '0')];
    for (int j = 0; j < 7; ++j)
      for (int i = 0; i < 5; ++i)
        if (rows[static_cast<std::size_t>(j)] & (0b10000 >> i))
          fillClipped(p, x0 + 4 + 24 * static_cast<int64_t>(k) + 4 * i, y0 + 4 + 4 * j, 4, 4, kDotWhite);
  }
}

std::vector<std::vector<rgbaPicture>> rowsOf(std::vector<rgbaPicture> pics, std::size_t per) {
  std::vector<std::vector<rgbaPicture>> rows;
  for (std::size_t i = 0; i < pics.size(); ++i) {
    if (i % per == 0) rows.emplace_back();
    rows.back().push_back(std::move(pics[i]));
  }
  return rows;
}

Result<rgbaPicture> gridCanvas(const std::vector<std::vector<rgbaPicture>>& rows, int cell, bool rowBar,
                               bool numbers) {
  std::size_t widest = 0;
  for (const auto& row : rows) widest = std::max(widest, row.size());
  if (widest == 0) return fail("no photos");
  if (cell < 1) return fail("a grid cell must be at least 1 pixel");
  const int64_t c = cell;
  const int64_t gap = rowBar ? kGridBarGap : kGridGap;
  const int64_t r = static_cast<int64_t>(rows.size());
  const int64_t m = static_cast<int64_t>(widest);
  // Each factor is bounded first, so that no product below can overflow.
  if (m > kGridMaxPixels || r > kGridMaxPixels) return fail("the grid is too large");
  const int64_t width = m * (c + kGridGap) - kGridGap;
  const int64_t height = r * c + (r - 1) * gap;
  if (width > kGridMaxPixels || height > kGridMaxPixels || width * height > kGridMaxPixels)
    return fail("the grid is too large");

  rgbaPicture canvas{static_cast<int>(width), static_cast<int>(height),
                     std::vector<uint8_t>(static_cast<std::size_t>(width * height) * 4)};
  fillClipped(canvas, 0, 0, width, height, kGridBackground);
  int number = 0;
  for (int64_t ri = 0; ri < r; ++ri) {
    const int64_t y = ri * (c + gap);
    if (rowBar && ri >= 1) fillClipped(canvas, 0, y - gap, width, gap, kGridBar);
    const auto& row = rows[static_cast<std::size_t>(ri)];
    for (std::size_t ci = 0; ci < row.size(); ++ci) {
      const rgbaPicture& pic = row[ci];
      if (pic.width < 1 || pic.height < 1 || !fullBuffer(pic)) continue;
      const int64_t x = static_cast<int64_t>(ci) * (c + kGridGap);
      // The picture's shape kept: the side that fills the cell sets the scale.
      const double scale = std::min(static_cast<double>(cell) / pic.width, static_cast<double>(cell) / pic.height);
      const int sw = std::max(1, static_cast<int>(pic.width * scale));
      const int sh = std::max(1, static_cast<int>(pic.height * scale));
      rgbaPicture scaled{sw, sh, {}};
      xdrawScale(scaled, pic);  // fills scaled.pix
      copyClipped(canvas, scaled, x + (c - sw) / 2, y + (c - sh) / 2);
      if (numbers) drawNumber(canvas, static_cast<int>(x + 2), static_cast<int>(y + 2), ++number);
    }
  }
  return canvas;
}

Result<std::string> gridJPEG(const std::vector<std::vector<rgbaPicture>>& rows, int cell, bool rowBar,
                             bool numbers) {
  auto canvas = gridCanvas(rows, cell, rowBar, numbers);
  if (!canvas) return fail(std::move(canvas.error()));
  return encodeJPEG(*canvas, kGridQuality);
}

}  // namespace wv
