// Animation frames: the frame choice, disposal methods, transparency, broken files, the still frame as
// JPEG, the motion box of an ffmpeg-made animation and mapping boxes out of a crop.
#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/gifframes.h"
#include "media/picture.h"
#include "picturekit.h"

namespace wv {
namespace {

using testpics::at;
using testpics::gifImage;
using testpics::makeGif;
using testpics::solid;

// Palette index k is the grey level 20 k, so a frame's colour tells its number.
std::vector<std::array<uint8_t, 3>> greyRamp() {
  std::vector<std::array<uint8_t, 3>> p;
  for (int k = 0; k < 12; ++k) p.push_back({uint8_t(20 * k), uint8_t(20 * k), uint8_t(20 * k)});
  return p;
}

// An animation of `n` full frames, frame k painted with palette index k.
std::string numberedGif(int n, int w = 16, int h = 8) {
  std::vector<gifImage> images;
  for (int k = 0; k < n; ++k) images.push_back(solid(0, 0, w, h, uint8_t(k)));
  return makeGif(w, h, greyRamp(), images);
}

int frameNumber(const rgbaPicture& p) { return at(p, 0, 0)[0] / 20; }

TEST(GifFrames, ChoosesFramesSpreadEvenly) {
  const std::string gif = numberedGif(10);
  ASSERT_FALSE(gif.empty());
  struct Case {
    int n;
    std::vector<int> want;
  } cases[] = {{3, {0, 4, 9}}, {1, {0}}, {20, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}}, {10, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
               {2, {0, 9}},    {0, {}},  {-1, {}}};
  for (const auto& c : cases) {
    std::vector<int> got;
    for (const auto& f : gifFrames(gif, c.n)) {
      EXPECT_EQ(f.width, 16);
      EXPECT_EQ(f.height, 8);
      got.push_back(frameNumber(f));
    }
    EXPECT_EQ(got, c.want) << "n=" << c.n;
  }
}

TEST(GifFrames, DisposalAndTransparencyOnOneCanvas) {
  // Frame 0 paints the screen with index 1; frame 1 paints a 4 × 4 square at (2, 2) with index 2 and
  // the given disposal; frame 2 paints one pixel at (15, 7) with index 3.
  auto anim = [](int disposal) {
    return makeGif(16, 8, greyRamp(), {solid(0, 0, 16, 8, 1), solid(2, 2, 4, 4, 2, disposal), solid(15, 7, 1, 1, 3)});
  };
  struct Case {
    int disposal;
    std::array<uint8_t, 4> squareAfter;  // what frame 2 shows where the square was
  } cases[] = {
      {0, {40, 40, 40, 255}},  // left in place
      {1, {40, 40, 40, 255}},
      {2, {0, 0, 0, 0}},       // cleared to transparent
      {3, {20, 20, 20, 255}},  // back to what was there before the square
  };
  for (const auto& c : cases) {
    auto frames = gifFrames(anim(c.disposal), 10);
    ASSERT_EQ(frames.size(), 3u) << c.disposal;
    EXPECT_EQ(at(frames[1], 3, 3), (std::array<uint8_t, 4>{40, 40, 40, 255})) << c.disposal;
    EXPECT_EQ(at(frames[2], 3, 3), c.squareAfter) << c.disposal;
    EXPECT_EQ(at(frames[2], 0, 0), (std::array<uint8_t, 4>{20, 20, 20, 255})) << c.disposal;
    EXPECT_EQ(at(frames[2], 15, 7), (std::array<uint8_t, 4>{60, 60, 60, 255})) << c.disposal;
  }

  // A transparent index leaves what is below; the canvas starts transparent.
  gifImage holey = solid(0, 0, 16, 8, 2);
  holey.transparent = 2;
  holey.index[0] = 3;
  auto frames = gifFrames(makeGif(16, 8, greyRamp(), {solid(4, 0, 12, 8, 1), holey}), 2);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(at(frames[0], 0, 0), (std::array<uint8_t, 4>{0, 0, 0, 0}));
  EXPECT_EQ(at(frames[1], 0, 0), (std::array<uint8_t, 4>{60, 60, 60, 255}));
  EXPECT_EQ(at(frames[1], 5, 5), (std::array<uint8_t, 4>{20, 20, 20, 255}));
}

TEST(GifFrames, BrokenAnimationsGiveNothing) {
  const std::string gif = numberedGif(4);
  const std::vector<std::string> broken = {
      "",
      "GIF89a",
      "not a gif at all",
      gif.substr(0, gif.size() / 2),    // cut in the middle of the frames
      std::string(gif).replace(6, 4, "\xff\xff\xff\xff"),  // a 65535 × 65535 screen
  };
  for (const auto& b : broken) {
    EXPECT_TRUE(gifFrames(b, 10).empty()) << b.size();
    EXPECT_TRUE(gifFramesJPEG(b, 3, 100).empty());
    EXPECT_FALSE(gifMotionBox(b));
    auto still = gifStillJPEG(b, 0.5);
    ASSERT_FALSE(still);
    EXPECT_EQ(still.error().message(), "no frames");
  }
  // An animation without frames.
  std::string none = makeGif(16, 8, greyRamp(), {});
  ASSERT_FALSE(none.empty());
  EXPECT_TRUE(gifFrames(none, 3).empty());
}

// Every pixel comes out as it went in, whatever the palette's size (and so the code sizes), the row
// order and the strings: noise fills the code table again and again, one colour makes strings far
// longer than a row.
TEST(GifFrames, PixelsDecodeExactly) {
  struct Case {
    const char* name;
    int colors, width, height;
    bool interlace, noise;
  } cases[] = {
      {"two colours of noise", 2, 97, 61, false, true},
      {"16 colours, interlaced", 16, 200, 100, true, true},
      {"256 colours of noise", 256, 640, 360, false, true},
      {"one row", 256, 333, 1, false, true},
      {"one colour, narrow", 4, 5, 2000, false, false},
      {"one colour, interlaced", 4, 7, 301, true, false},
  };
  for (const Case& c : cases) {
    std::vector<std::array<uint8_t, 3>> palette;
    for (int k = 0; k < c.colors; ++k) palette.push_back({uint8_t(k), uint8_t(255 - k), uint8_t(k * 7)});
    uint32_t seed = 7;
    gifImage im = solid(0, 0, c.width, c.height, uint8_t(c.colors - 1));
    for (auto& v : im.index) {
      if (!c.noise) break;
      seed = seed * 1664525u + 1013904223u;
      v = static_cast<uint8_t>((seed >> 16) % static_cast<uint32_t>(c.colors));
    }
    im.interlace = c.interlace;
    const std::string gif = makeGif(c.width, c.height, palette, {im, solid(0, 0, 1, 1, 0)});
    ASSERT_FALSE(gif.empty()) << c.name;
    auto frames = gifFrames(gif, 2);
    ASSERT_EQ(frames.size(), 2u) << c.name;
    int wrong = 0;
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width; ++x) {
        const auto& p = palette[im.index[static_cast<size_t>(y) * c.width + x]];
        wrong += at(frames[0], x, y) != std::array<uint8_t, 4>{p[0], p[1], p[2], 255};
      }
    EXPECT_EQ(wrong, 0) << c.name;
    EXPECT_EQ(at(frames[1], 0, 0), (std::array<uint8_t, 4>{0, 255, 0, 255})) << c.name;  // the next frame follows
  }
}

// Damaged compressed data never reads or writes out of bounds: a frame either decodes whole or the
// animation gives nothing.
TEST(GifFrames, DamagedDataGivesWholeFramesOrNothing) {
  gifImage im = solid(0, 0, 64, 32, 0);
  uint32_t seed = 99;
  for (auto& v : im.index) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<uint8_t>((seed >> 16) % 12);
  }
  const std::string gif = makeGif(64, 32, greyRamp(), {im, im});
  ASSERT_FALSE(gif.empty());
  for (int i = 0; i < 400; ++i) {
    std::string bad = gif;
    seed = seed * 1664525u + 1013904223u;
    const size_t at = 40 + (seed >> 8) % (bad.size() - 41);  // past the screen and the colour table
    bad[at] = static_cast<char>(bad[at] ^ (1 << (seed % 8)));
    auto frames = gifFrames(bad, 10);
    for (const auto& f : frames) {
      EXPECT_EQ(f.width, 64);
      EXPECT_EQ(f.pix.size(), 64u * 32 * 4);
    }
  }
}

TEST(GifFrames, StillJPEGTakesTheFrameAtThePosition) {
  const std::string gif = numberedGif(4, 32, 16);
  struct Case {
    double pos;
    int frame;
  } cases[] = {{0.5, 2}, {1.7, 3}, {-1, 0}, {0, 0}, {1, 3}, {0.3, 1}};
  for (const auto& c : cases) {
    auto jpeg = gifStillJPEG(gif, c.pos);
    ASSERT_TRUE(jpeg) << c.pos;
    auto pic = decodeJPEG(*jpeg);
    ASSERT_TRUE(pic);
    rgbaPicture p = toRGBA(*pic);
    EXPECT_NEAR(at(p, 16, 8)[0], 20 * c.frame, 3) << c.pos;
  }
}

TEST(GifFrames, FramesJPEGScaleDownOnly) {
  const std::string gif = numberedGif(5, 64, 36);
  auto small = gifFramesJPEG(gif, 3, 32);
  ASSERT_EQ(small.size(), 3u);
  auto p = decodeJPEG(small[1]);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->width, 32);
  EXPECT_EQ(p->height, 18);
  EXPECT_NEAR(toRGBA(*p).pix[0], 40, 3);  // frame 2 of 0..4
  auto full = gifFramesJPEG(gif, 2, 480);
  ASSERT_EQ(full.size(), 2u);
  EXPECT_EQ(decodeJPEG(full[0])->width, 64);
}

TEST(GifMotion, BoxLandsWhereTheSquareWent) {
  // 320 × 180, a 40 × 40 white square crossing from x 20 to about x 220 at y 70 over 2 seconds.
  const std::string gif = testpics::ffmpegGif(
      "color=c=black:s=320x180:r=10:d=2[bg];color=c=white:s=40x40:r=10:d=2[sq];"
      "[bg][sq]overlay=x='20+t*100':y=70,format=rgb8[v]",
      2);
  ASSERT_GT(gif.size(), 100u) << "ffmpeg made no animation";
  auto box = gifMotionBox(gif);
  ASSERT_TRUE(box);
  // The grid is 64 × 36 cells (R = 180 × 64 / 320); the box is widened by one cell each way.
  EXPECT_NEAR(box->Y * 36, std::round(box->Y * 36), 0.02);
  EXPECT_NEAR(box->X, 20.0 / 320, 0.05);
  EXPECT_NEAR(box->X + box->W, 250.0 / 320, 0.06);
  EXPECT_NEAR(box->Y, 70.0 / 180, 0.06);
  EXPECT_NEAR(box->Y + box->H, 110.0 / 180, 0.06);

  // A still animation and a single frame have no box.
  EXPECT_FALSE(gifMotionBox(numberedGif(1)));
  EXPECT_FALSE(gifMotionBox(makeGif(16, 8, greyRamp(), {solid(0, 0, 16, 8, 1), solid(0, 0, 16, 8, 1)})));
}

TEST(GifMotion, TooLittleOrTooMuchMotionGivesNoBox) {
  // 128 × 72 (grid 64 × 36): a 2 × 2 pixel spot that moves changes a single cell; a frame that changes
  // everything covers the whole grid.
  std::vector<gifImage> spot = {solid(0, 0, 128, 72, 1), solid(60, 30, 2, 2, 5)};
  EXPECT_FALSE(gifMotionBox(makeGif(128, 72, greyRamp(), spot)));
  std::vector<gifImage> flash = {solid(0, 0, 128, 72, 1), solid(0, 0, 128, 72, 9)};
  EXPECT_FALSE(gifMotionBox(makeGif(128, 72, greyRamp(), flash)));
  std::vector<gifImage> part = {solid(0, 0, 128, 72, 1), solid(20, 10, 30, 20, 9)};
  auto box = gifMotionBox(makeGif(128, 72, greyRamp(), part));
  ASSERT_TRUE(box);
  EXPECT_EQ(*box, (normBox{0.141, 0.111, 0.266, 0.333}));  // columns 9..25, rows 4..15
}

TEST(GifMotion, UncropBox) {
  struct Case {
    std::optional<normBox> box;
    std::string crop;
    std::optional<normBox> want;
  } cases[] = {
      {normBox{0, 0, 1, 1}, "[0.5,0.5,0.5,0.5]", normBox{0.5, 0.5, 0.5, 0.5}},
      {normBox{0.2, 0.4, 0.1, 0.1}, "[0.5,0.5,0.5,0.5]", normBox{0.6, 0.7, 0.05, 0.05}},
      {normBox{0.2, 0.4, 0.1, 0.1}, "[0.5,\"x\",0.5,0.5,0.5]", normBox{0.6, 0.7, 0.05, 0.05}},  // texts skipped
      {normBox{0.2, 0.4, 0.1, 0.1}, "[0.5,0,0.5,0.5]", normBox{0.6, 0.2, 0.05, 0.05}},
      {normBox{0.2, 0.4, 0.1, 0.1}, "[0.5,0.5,0,0.5]", normBox{0.2, 0.4, 0.1, 0.1}},  // zero width: as it is
      {normBox{0.2, 0.4, 0.1, 0.1}, "[0.5,0.5,0.5]", normBox{0.2, 0.4, 0.1, 0.1}},
      {normBox{0.2, 0.4, 0.1, 0.1}, "", normBox{0.2, 0.4, 0.1, 0.1}},
      {normBox{0.2, 0.4, 0.1, 0.1}, "{\"x\":1}", normBox{0.2, 0.4, 0.1, 0.1}},
      {std::nullopt, "[0.5,0.5,0.5,0.5]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(uncropBox(c.box, json::Raw{c.crop}), c.want) << c.crop;
}

}  // namespace
}  // namespace wv
