// The colour words of pixels and cars, the colour histogram with its sampling step, and the cropped
// pictures with their sizes and colours.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/picture.h"
#include "visits/visitpics.h"

namespace wv {
namespace {

// A w × h frame of one colour (given as red, green, blue).
bgrImg plainFrame(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> pix(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < pix.size(); i += 3) pix[i] = b, pix[i + 1] = g, pix[i + 2] = r;
  return {w, h, std::move(pix)};
}

void paintRect(bgrImg& f, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      uint8_t* p = &f.pix[(static_cast<std::size_t>(y) * f.width + x) * 3];
      p[0] = b, p[1] = g, p[2] = r;
    }
}

TEST(VisitPictures, PixelColourWords) {
  struct Case {
    uint8_t r, g, b;
    std::string_view want;
  };
  const Case cases[] = {
      {255, 255, 255, "white"}, {128, 128, 128, "silver"}, {127, 127, 127, "grey"},  {40, 40, 40, "black"},
      {0, 38, 0, "black"},      {30, 60, 35, "green"},     {255, 0, 0, "red"},       {255, 128, 0, "orange"},
      {0, 0, 255, "blue"},      {200, 0, 255, "purple"},   {255, 0, 200, "red"},     {255, 255, 0, "yellow"},
      {198, 198, 198, "silver"}, {199, 199, 199, "white"}, {56, 56, 56, "black"},    {57, 57, 57, "grey"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pixelColour(c.r, c.g, c.b), c.want) << int(c.r) << "," << int(c.g) << "," << int(c.b);
}

TEST(VisitPictures, CarColourByTheShareOfItsMiddle) {
  // The middle of a 100 × 100 box is 70 columns × 40 rows from (15, 35); the rest of the frame is red,
  // which the middle never sees.
  struct Case {
    int blueColumns;
    std::string want;
  };
  for (const Case& c : {Case{21, "blue"}, Case{14, "silver"}, Case{0, "silver"}, Case{70, "blue"}}) {
    bgrImg f = plainFrame(100, 100, 255, 0, 0);
    paintRect(f, 15, 35, 85, 75, 160, 160, 160);
    paintRect(f, 15, 35, 15 + c.blueColumns, 75, 0, 0, 255);
    EXPECT_EQ(colourName(f, kWholePicture), c.want) << c.blueColumns;
  }
  // Five chromatic words at 20 % each and no grey: no word.
  bgrImg five = plainFrame(100, 100, 128, 128, 128);
  const uint8_t rgb[5][3] = {{255, 0, 0}, {255, 128, 0}, {255, 255, 0}, {0, 255, 0}, {0, 0, 255}};
  for (int i = 0; i < 5; ++i) paintRect(five, 15 + i * 14, 35, 29 + i * 14, 75, rgb[i][0], rgb[i][1], rgb[i][2]);
  EXPECT_EQ(colourName(five, kWholePicture), "");

  bgrImg f = plainFrame(100, 100, 0, 0, 255);
  EXPECT_EQ(colourName(f, {0.5, 0.5, 0.01, 0.5}), "") << "a middle under 2 pixels wide";
  EXPECT_EQ(colourName(bgrImg{}, kWholePicture), "");
}

TEST(VisitPictures, HistogramCellsSharesAndSamplingStep) {
  // 100 × 100 pixels: step 2 (sqrt(10000 / 1500) = 2.58), so columns 0, 2, ..., 98 are read. Red in
  // the 51 left columns: 26 of the 50 read columns, 0.52 (every pixel would give 0.51).
  bgrImg f = plainFrame(100, 100, 255, 255, 255);
  paintRect(f, 0, 0, 51, 100, 255, 0, 0);
  std::vector<double> h = colourHist(f, kWholePicture);
  ASSERT_EQ(h.size(), 64u);
  EXPECT_DOUBLE_EQ(h[3], 0.52);   // red: blue 0, green 0, red range 3
  EXPECT_DOUBLE_EQ(h[63], 0.48);  // white
  double sum = 0;
  for (double v : h) sum += v;
  EXPECT_NEAR(sum, 1, 1e-9);

  // A box of fewer than 1500 pixels is read whole; shares to 3 decimals. Cell of (b 200, g 100, r 10):
  // 3 × 16 + 1 × 4 + 0 = 52.
  bgrImg small = plainFrame(3, 2, 0, 0, 0);
  paintRect(small, 0, 0, 1, 2, 10, 100, 200);
  h = colourHist(small, kWholePicture);
  ASSERT_EQ(h.size(), 64u);
  EXPECT_DOUBLE_EQ(h[52], 0.333);
  EXPECT_DOUBLE_EQ(h[0], 0.667);

  EXPECT_TRUE(colourHist(f, {0.2, 0.2, 0.005, 0.5}).empty()) << "under 2 pixels wide";
  EXPECT_TRUE(colourHist(f, {0.2, 0.25, 0.5, 0.005}).empty()) << "1 pixel high";
  EXPECT_TRUE(colourHist(bgrImg{}, kWholePicture).empty());
}

TEST(VisitPictures, CroppedPictureSizesAndColours) {
  // A 256 × 256 frame (box fractions in 256ths are exact): red on the left half, blue on the right.
  bgrImg f = plainFrame(256, 256, 255, 0, 0);
  paintRect(f, 128, 0, 256, 256, 0, 0, 255);
  struct Case {
    normBox box;
    int minHeight;
    int wantW, wantH;  // 0: no picture
  };
  const Case cases[] = {
      {{0, 0, 3 / 256.0, 0.25}, 0, 0, 0},            // 3 pixels wide
      {{0, 0, 0.25, 3 / 256.0}, 0, 0, 0},            // 3 pixels high
      {{0, 0, 4 / 256.0, 4 / 256.0}, 0, 4, 4},       // 4 × 4
      {{0, 0, 100 / 256.0, 120 / 256.0}, 240, 200, 240},  // 100 × 120 scaled up to 240 high
      {{0, 0, 1, 1}, 120, 256, 256},                 // already high enough
  };
  for (const Case& c : cases) {
    const std::string jpeg = cropFrameJPEG(f, c.minHeight, c.box);
    if (c.wantW == 0) {
      EXPECT_TRUE(jpeg.empty());
      continue;
    }
    auto pic = decodeJPEG(jpeg);
    ASSERT_TRUE(pic) << pic.error().message();
    EXPECT_EQ(pic->width, c.wantW);
    EXPECT_EQ(pic->height, c.wantH);
  }
  // 128 × 60 pixels to 200 high: 128 × (200 / 60) = 426.67, truncated. Its left half stays red and its
  // right half blue (the channels are not swapped on the way).
  auto pic = decodeJPEG(cropFrameJPEG(f, 200, {64 / 256.0, 0, 128 / 256.0, 60 / 256.0}));
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 426);
  EXPECT_EQ(pic->height, 200);
  ASSERT_EQ(pic->layout, pixelLayout::rgb);
  const uint8_t* left = &pic->pix[(100 * 426 + 100) * 3];
  const uint8_t* right = &pic->pix[(100 * 426 + 330) * 3];
  EXPECT_GT(left[0], 200);
  EXPECT_LT(left[2], 60);
  EXPECT_LT(right[0], 60);
  EXPECT_GT(right[2], 200);

  EXPECT_TRUE(cropFrameJPEG(bgrImg{}, 0, kWholePicture).empty());
  EXPECT_TRUE(cropFrameJPEG(bgrImg{10, 10, std::vector<uint8_t>(5)}, 0, kWholePicture).empty()) << "short of pixels";
}

}  // namespace
}  // namespace wv
