// Normalised boxes and picture crops: reading boxes back, the stored form, the box kept around a
// subject, pixel rectangles, JPEG crops, the analysis frame size and event ids from media file names.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/boxes.h"
#include "media/picture.h"
#include "picturekit.h"

namespace wv {
namespace {

// Each number is judged by itself: [1,1,0.2,0.2] passes although x + w is 1.2, so code that cuts
// pictures must be ready for an empty crop.
TEST(Boxes, BoxFromAnyAcceptsOnlyFourNumbersInRange) {
  struct Case {
    std::string json;
    bool ok;
  } cases[] = {
      {"[0.1,0.2,0.3,0.4]", true},
      {"[0.1,0.2,0.3]", false},               // three numbers
      {"[0.1,0.2,0,0.4]", false},             // zero width
      {"[0.1,0.2,\"0.3\",0.4]", false},       // a text among them
      {"[0.1,0.2,0.3,0.4,0.5]", false},       // five
      {"[-0.01,0,1.01,1.01]", true},          // the tolerated edges
      {"[-0.02,0,0.5,0.5]", false},
      {"[0.1,0.1,1.02,0.5]", false},
      {"[1,1,0.2,0.2]", true},                // accepted; its crop is empty
      {"[0.1,1.01,0.2,0.2]", false},
      {"\"0.1,0.2,0.3,0.4\"", false},
      {"{\"x\":0.1}", false},
      {"", false},                            // a missing value
      {"[0.1,0.2,0.3,", false},               // not JSON
      {"null", false},
  };
  for (const auto& c : cases) {
    auto b = boxFromAny(json::Raw{c.json});
    EXPECT_EQ(b.has_value(), c.ok) << c.json;
  }
  // Four different numbers show that each lands in its own field, which the yes-or-no cases above
  // cannot.
  EXPECT_EQ(*boxFromAny(json::Raw{"[0.1,0.2,0.3,0.4]"}), (normBox{0.1, 0.2, 0.3, 0.4}));
  // JSON has no way to write NaN, so it goes in through a vector of doubles.
  const double nan = std::nan("");
  EXPECT_FALSE(boxFromAny(std::vector<double>{nan, 0, 0.5, 0.5}));
}

TEST(Boxes, SliceRoundsHalfAwayFromZeroAndUnionIsTheHull) {
  EXPECT_EQ((normBox{0.123456, 0, 0, 0}.slice()[0]), 0.1235);
  // The tie: 1234.5 ten-thousandths must become 1235, where rounding half to even would give
  // 0.1234.
  EXPECT_EQ((normBox{0.12345, 0, 0, 0}.slice()[0]), 0.1235);
  EXPECT_EQ((normBox{0.1, 0.2, 0.33333, 0.99999}.slice()), (std::array<double, 4>{0.1, 0.2, 0.3333, 1}));
  // The right edges are 0.3 and 0.6, so the hull runs from 0.1 to 0.6 and is 0.5 wide; downwards
  // it runs from 0 to 0.3.
  normBox u = normBox{0.1, 0.1, 0.2, 0.2}.unionWith({0.5, 0.0, 0.1, 0.1});
  EXPECT_NEAR(u.X, 0.1, 1e-12);
  EXPECT_NEAR(u.Y, 0.0, 1e-12);
  EXPECT_NEAR(u.W, 0.5, 1e-12);
  EXPECT_NEAR(u.H, 0.3, 1e-12);
  // A zero box takes part like any other.
  EXPECT_EQ((normBox{0.5, 0.5, 0.1, 0.1}.unionWith({})), (normBox{0, 0, 0.6, 0.6}));
}

// The middle case adds 0.2 / 8 = 0.025 on the left and right, and 0.16 / 8 = 0.02 above and below.
// Clamping works on edges, not on the size: the box at the left spans -0.05 to 0.45 once widened,
// and cutting it at 0 leaves a width of 0.45. The least size of 0.01 comes after that, so a box
// starting at 1.2 keeps its x and still gets a width of 0.01.
TEST(Boxes, KeepBoxWidensByAnEighthThenClampsToThePicture) {
  struct Case {
    const char* what;
    bool alreadyCrop;
    normBox box;
    normBox want;
  } cases[] = {
      {"in the middle: an eighth of w and h on every side", false, {0.4, 0.4, 0.2, 0.16}, {0.375, 0.38, 0.25, 0.2}},
      {"at the top right: cut at the edges", false, {0.9, 0, 0.2, 0.4}, {0.875, 0, 0.125, 0.45}},
      {"at the left: the right edge stays where the widening put it", false, {0, 0.5, 0.4, 0.4}, {0, 0.45, 0.45, 0.5}},
      {"the whole picture stays whole", false, {0, 0, 1, 1}, {0, 0, 1, 1}},
      {"a crop is not widened", true, {0.2, 0.3, 0.4, 0.5}, {0.2, 0.3, 0.4, 0.5}},
      {"a crop is still clamped", true, {-0.005, 0.9, 0.5, 0.2}, {0, 0.9, 0.495, 0.1}},
      {"a tiny box keeps 0.01", false, {0.5, 0.5, 0.004, 0.004}, {0.4995, 0.4995, 0.01, 0.01}},
      {"the zero box", false, {0, 0, 0, 0}, {0, 0, 0.01, 0.01}},
      {"a negative size", true, {0.5, 0.5, -0.2, -0.2}, {0.5, 0.5, 0.01, 0.01}},
      {"past the right edge", true, {1.2, 0.5, 0.1, 0.1}, {1.2, 0.5, 0.01, 0.1}},
  };
  for (const auto& c : cases) {
    // Widths come from subtracting edges, which is not exact in doubles, hence the small tolerance
    // below.
    normBox got = keepBox(c.alreadyCrop, c.box);
    EXPECT_NEAR(got.X, c.want.X, 1e-12) << c.what;
    EXPECT_NEAR(got.Y, c.want.Y, 1e-12) << c.what;
    EXPECT_NEAR(got.W, c.want.W, 1e-12) << c.what;
    EXPECT_NEAR(got.H, c.want.H, 1e-12) << c.what;
  }
}

// In the first case the left edge 100.4 is cut to 100 and the right edge 400.4 goes up to 401, so
// a pixel the box only touches is kept. A negative size swaps the edges: 50 and 30 become 30 to
// 50. A crop with nothing in it must be the all-zero rectangle, not one with equal edges at 100.
TEST(Boxes, CropRectTruncatesNearEdgesAndRoundsFarEdgesUp) {
  struct Case {
    pixelRect bounds;
    normBox box;
    pixelRect want;
  } cases[] = {
      {{0, 0, 1000, 500}, {0.1004, 0.2, 0.3, 0.3}, {100, 100, 401, 250}},
      {{0, 0, 1000, 500}, {0, 0, 1, 1}, {0, 0, 1000, 500}},
      {{10, 20, 110, 70}, {0.5, 0.5, 0.5, 0.5}, {60, 45, 110, 70}},  // offsets from the minimum corner
      {{0, 0, 100, 100}, {0.8, 0.8, 0.5, 0.5}, {80, 80, 100, 100}},  // clipped to the picture
      {{0, 0, 100, 100}, {0.5, 0.5, -0.2, -0.2}, {30, 30, 50, 50}},  // put in canonical order
      {{0, 0, 100, 100}, {1, 1, 0.2, 0.2}, {}},                      // empty
      {{0, 0, 100, 100}, {1e300, 0, 1, 1}, {}},                      // wild numbers stay harmless
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cropRect(c.bounds, c.box), c.want) << c.box.X << "," << c.box.Y << "," << c.box.W << "," << c.box.H;
  }
}

// The width is 160 up to an aspect of 2.3 and 256 from 2.4 on. The heights fit width / aspect
// taken to the nearest even number: 256 / 2.4 = 106.67 gives 106, and 256 / 3 = 85.33 gives 86.
// They are held between 48 and 160, as the aspects 10 and 0.5 show.
TEST(Boxes, AnalysisSize) {
  struct Case {
    double aspect;
    int w, h;
  } cases[] = {{16.0 / 9, 160, 90}, {4.0 / 3, 160, 120}, {1, 160, 160}, {2.3, 160, 70},
               {2.4, 256, 106},     {3, 256, 86},        {10, 256, 48},  {0.5, 160, 160}};
  for (const auto& c : cases) {
    EXPECT_EQ(analysisSize(c.aspect), std::make_pair(c.w, c.h)) << c.aspect;
  }
}

// 0 stands for no id. The name without its extension must be digits throughout, a dot in a
// directory name does not count as an extension, and a number too large for int64_t gives 0 rather
// than a wrapped id.
TEST(Boxes, EventIDFromMediaPath) {
  struct Case {
    std::string path;
    int64_t id;
  } cases[] = {{"events/cam/2024-05-01/77.jpg", 77}, {"77", 77},      {"x.gif", 0},        {"123.gif", 123},
               {"123-hd.mp4", 0},                     {"/a/b.c/9.mp4", 9}, {"", 0},         {"events/cam/.gif", 0},
               {"99999999999999999999.jpg", 0}};
  for (const auto& c : cases) EXPECT_EQ(eventIDFromMediaPath(c.path), c.id) << c.path;
}

TEST(Boxes, CropJPEGCutsTheBoxOut) {
  // 200 × 100: red left half, blue right half.
  rgbaPicture p = testpics::filled(200, 100, {220, 20, 20});
  for (int y = 0; y < 100; ++y) {
    for (int x = 100; x < 200; ++x) {
      // Four bytes a pixel, rows without padding; the fourth byte stays as filled() left it.
      uint8_t* o = &p.pix[(static_cast<size_t>(y) * 200 + x) * 4];
      o[0] = 20, o[1] = 20, o[2] = 220;
    }
  }
  auto jpeg = encodeJPEG(p, 95);
  ASSERT_TRUE(jpeg);

  // In pixels this is x 110 to 190 and y 10 to 60, hence 80 × 50, and it lies wholly in the blue
  // half, which starts at 100.
  auto crop = cropJPEG(*jpeg, {0.55, 0.1, 0.4, 0.5});
  ASSERT_TRUE(crop) << crop.error().message();
  auto back = decodeJPEG(*crop);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->width, 80);
  EXPECT_EQ(back->height, 50);
  rgbaPicture c = toRGBA(*back);
  // The centre pixel is compared loosely because JPEG is lossy: blue was 220 and red 20.
  auto mid = testpics::at(c, 40, 25);
  EXPECT_GT(mid[2], 180);
  EXPECT_LT(mid[0], 60);

  // The box that boxFromAny accepts ends here as an error with a fixed text, not as a picture of
  // no size.
  auto empty = cropJPEG(*jpeg, {1, 1, 0.2, 0.2});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "empty crop");

  EXPECT_FALSE(cropJPEG("not a picture", {0, 0, 1, 1}));
  EXPECT_FALSE(cropJPEG("", {0, 0, 1, 1}));
  EXPECT_FALSE(cropJPEG(jpeg->substr(0, 40), {0, 0, 1, 1}));  // cut inside its headers
}

TEST(Boxes, CropJPEGKeepsGreyPicturesGrey) {
  std::vector<uint8_t> grey(64 * 32, 90);
  // One byte a pixel, so a row is 64 bytes long.
  auto jpeg = encodeJPEG(grey.data(), 64, 32, 64, pixelLayout::grey, 90);
  ASSERT_TRUE(jpeg);
  auto crop = cropJPEG(*jpeg, {0, 0, 0.5, 0.5});
  ASSERT_TRUE(crop);
  auto back = decodeJPEG(*crop);
  ASSERT_TRUE(back);
  // A crop re-encoded in colour would look the same, so only the layout shows that it stayed grey.
  EXPECT_EQ(back->layout, pixelLayout::grey);
  EXPECT_EQ(back->width, 32);
  EXPECT_EQ(back->height, 16);
}

}  // namespace
}  // namespace wv
