// Pictures made at test time for the picture-analysis tests and benchmarks: animated GIFs written with
// giflib's encoder (frame by frame, with disposal methods and transparency), GIFs made by ffmpeg from a
// lavfi clip, and grey frame sets drawn by small generator functions.
#pragma once

#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "base/ctx.h"
#include "base/process.h"
#include "media/boxes.h"
#include "media/picture.h"

namespace wv {

// Boxes in test failures as their four numbers.
inline void PrintTo(const normBox& b, std::ostream* os) { *os << "{" << b.X << ", " << b.Y << ", " << b.W << ", " << b.H << "}"; }

}  // namespace wv

namespace wv::testpics {

// One image of an animation: its rectangle on the canvas, its palette indexes row by row, its graphics
// control (disposal method 0..3, transparent index or -1) and whether its rows are stored interlaced.
struct gifImage {
  int left = 0, top = 0, width = 0, height = 0;
  std::vector<uint8_t> index;
  int disposal = 0;
  int transparent = -1;
  bool interlace = false;
};

// An image filling the rectangle with one palette index.
inline gifImage solid(int left, int top, int width, int height, uint8_t index, int disposal = 0) {
  return {left, top, width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height, index), disposal, -1, false};
}

// A GIF89a animation of the images on a width × height screen with this palette (at most 256 colours,
// padded to a power of two). Empty when giflib refuses.
inline std::string makeGif(int width, int height, std::vector<std::array<uint8_t, 3>> palette,
                           const std::vector<gifImage>& images) {
  int size = 2;
  while (size < static_cast<int>(palette.size())) size *= 2;
  palette.resize(size, {0, 0, 0});
  std::string out;
  auto write = [](GifFileType* g, const GifByteType* b, int n) {
    static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(b), static_cast<size_t>(n));
    return n;
  };
  int err = 0;
  GifFileType* g = EGifOpen(&out, write, &err);
  if (!g) return {};
  EGifSetGifVersion(g, true);
  std::vector<GifColorType> colors;
  for (auto& c : palette) colors.push_back({c[0], c[1], c[2]});
  ColorMapObject* map = GifMakeMapObject(size, colors.data());
  bool ok = EGifPutScreenDesc(g, width, height, 8, 0, map) == GIF_OK;
  for (const auto& im : images) {
    GraphicsControlBlock gcb{im.disposal, false, 10, im.transparent};
    GifByteType ext[4];
    EGifGCBToExtension(&gcb, ext);
    ok = ok && EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, 4, ext) == GIF_OK;
    ok = ok && EGifPutImageDesc(g, im.left, im.top, im.width, im.height, im.interlace, nullptr) == GIF_OK;
    // Interlaced rows go in four passes: every 8th from 0, every 8th from 4, every 4th from 2, every 2nd from 1.
    std::vector<int> rows;
    for (auto [from, step] : im.interlace ? std::vector<std::pair<int, int>>{{0, 8}, {4, 8}, {2, 4}, {1, 2}}
                                          : std::vector<std::pair<int, int>>{{0, 1}})
      for (int y = from; y < im.height; y += step) rows.push_back(y);
    for (int y : rows) {
      if (!ok) break;
      ok = EGifPutLine(g, const_cast<GifPixelType*>(im.index.data() + static_cast<size_t>(y) * im.width), im.width) ==
           GIF_OK;
    }
  }
  GifFreeMapObject(map);
  ok = EGifCloseFile(g, &err) == GIF_OK && ok;
  return ok ? out : std::string();
}

// A GIF made by ffmpeg from a lavfi filter graph (the whole -filter_complex text, output [v]).
inline std::string ffmpegGif(const std::string& graph, double seconds) {
  ChildSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-filter_complex", graph, "-map", "[v]",
               "-t", std::to_string(seconds), "-f", "gif", "-"};
  spec.captureOutput = true;
  auto r = runChild(Ctx(), spec);
  return r && r->ok() ? r->out : std::string();
}

// A picture of one colour.
inline rgbaPicture filled(int width, int height, std::array<uint8_t, 3> c) {
  rgbaPicture p{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4, 255)};
  for (size_t i = 0; i < p.pix.size(); i += 4) p.pix[i] = c[0], p.pix[i + 1] = c[1], p.pix[i + 2] = c[2];
  return p;
}

// The RGBA colour of one pixel.
inline std::array<uint8_t, 4> at(const rgbaPicture& p, int x, int y) {
  const uint8_t* s = &p.pix[(static_cast<size_t>(y) * p.width + x) * 4];
  return {s[0], s[1], s[2], s[3]};
}

// Grey frames: a background level with rectangles drawn on it.
struct rect {
  int x, y, w, h;
  uint8_t level;
};
inline greyFrame greyWith(int width, int height, uint8_t background, const std::vector<rect>& rects) {
  greyFrame f(static_cast<size_t>(width) * height, background);
  for (const auto& r : rects) {
    for (int y = std::max(r.y, 0); y < std::min(r.y + r.h, height); ++y) {
      for (int x = std::max(r.x, 0); x < std::min(r.x + r.w, width); ++x) f[static_cast<size_t>(y) * width + x] = r.level;
    }
  }
  return f;
}

// n frames of a square of side `size` moving from (x, y) by (dx, dy) a frame over a plain background.
inline std::vector<greyFrame> movingSquare(int width, int height, int n, int x, int y, int dx, int dy, int size,
                                           uint8_t background = 60, uint8_t level = 200) {
  std::vector<greyFrame> out;
  for (int k = 0; k < n; ++k) out.push_back(greyWith(width, height, background, {{x + k * dx, y + k * dy, size, size, level}}));
  return out;
}

}  // namespace wv::testpics
