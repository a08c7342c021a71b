// The picture routines of subject measurement, and measuring without a recogniser.
#include "recognition/measure.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base/tasks.h"
#include "fake_time.h"
#include "fakes/fake_recogniser/recogniser.h"
#include "fakes/fake_registry.h"
#include "fakes/threaded_server.h"
#include "recognition/localdet.h"
#include "recognition/recogcfg.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

// The field order is the byte order of bgrImg's pixels, so braces read blue, green, red: {255, 0,
// 0} is blue, not red.
struct bgrColour {
  uint8_t b, g, r;
};

bgrImg solidPicture(int w, int h, bgrColour c) {
  // The cast makes the whole product a size_t, so a large picture can't overflow int. Rows follow
  // each other without padding, three bytes a pixel, and every offset computed below relies on
  // that.
  std::vector<uint8_t> px(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < px.size(); i += 3) px[i] = c.b, px[i + 1] = c.g, px[i + 2] = c.r;
  return bgrImg{w, h, std::move(px)};
}

// The rectangle is half open: X1 and Y1 are not painted. Nothing is clipped, so it must lie inside
// the picture; an empty one paints nothing.
void paintRect(bgrImg& img, pixelRect r, bgrColour c) {
  for (int y = r.Y0; y < r.Y1; ++y)
    for (int x = r.X0; x < r.X1; ++x) {
      uint8_t* p = &img.pix[(static_cast<std::size_t>(y) * img.width + x) * 3];
      p[0] = c.b, p[1] = c.g, p[2] = c.r;
    }
}

// A picture whose every pixel differs: blue runs with x, green with y.
bgrImg gradientPicture(int w, int h) {
  bgrImg img = solidPicture(w, h, {0, 0, 0});
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &img.pix[(static_cast<std::size_t>(y) * w + x) * 3];
      // The bytes wrap once x passes 36 (7 × 36 = 252) or y passes 51. Keep gradients smaller than
      // that, or the expected values written as x * 7 and y * 5 stop matching.
      p[0] = static_cast<uint8_t>(x * 7), p[1] = static_cast<uint8_t>(y * 5), p[2] = 40;
    }
  return img;
}

constexpr bgrColour kBlue{255, 0, 0}, kGrey{100, 100, 100}, kRed{0, 0, 255}, kOrange{0, 128, 255}, kYellow{0, 255, 255},
    kGreen{0, 255, 0}, kPurple{255, 0, 128}, kWhite{250, 250, 250}, kBlack{5, 5, 5};

// Vectors of unequal length, empty ones and all-zero ones must give 0, not a NaN from dividing by
// a zero length. {1, 0} against {0, 2} shows that only direction counts.
TEST(Measure, CosineSimilarityAndRatios) {
  struct Case {
    std::vector<float> a, b;
    double want;
  };
  const std::vector<Case> cases = {
      {{1, 0}, {1, 0}, 1}, {{1, 0}, {0, 2}, 0}, {{1, 1}, {-1, -1}, -1},
      {{1, 2}, {1, 2, 3}, 0}, {{}, {}, 0}, {{0, 0}, {1, 1}, 0}, {{1, 1}, {0, 0}, 0},
  };
  for (const auto& c : cases) EXPECT_NEAR(cosSim(c.a, c.b), c.want, 1e-9) << c.a.size() << " " << c.b.size();
  EXPECT_EQ(ratioSim(2, 4), 0.5);
  // The smaller value over the larger, whichever comes first. A value of zero or less gives the
  // neutral 0.5, which the 2 and 4 above happen to give as a true ratio, so this case tells the
  // two apart.
  EXPECT_EQ(ratioSim(3, 2), 2.0 / 3);
  EXPECT_EQ(ratioSim(0, 4), 0.5);
  EXPECT_EQ(ratioSim(-1, 4), 0.5);
  EXPECT_EQ(clamp01(-0.5), 0);
  EXPECT_EQ(clamp01(1.5), 1);
  EXPECT_EQ(clamp01(0.25), 0.25);
}

TEST(Measure, BestFace) {
  struct Case {
    std::string name;
    // Seven floats a record: image number, a second field not varied among the usable records,
    // confidence, then left, top, right and bottom as fractions. The wanted box is corner and
    // size, so 0.5, 0.5, 0.7, 0.9 becomes 0.5, 0.5, 0.2, 0.4.
    std::vector<float> records;
    std::optional<normBox> want;
  };
  // Clamping comes before the size is taken: left -0.2 and right 0.4 give a width of 0.4, top 0.5
  // and bottom 1.3 a height of 0.5. The thin box is only 0.01 wide, so its 0.95 must not keep the
  // later 0.61 from being chosen.
  const std::vector<Case> cases = {
      {"equal confidence: the later wins",
       {0, 1, 0.8f, 0.1f, 0.1f, 0.3f, 0.4f, 0, 1, 0.8f, 0.5f, 0.5f, 0.7f, 0.9f},
       normBox{0.5, 0.5, 0.2, 0.4}},
      {"a lower confidence after a pick is not taken",
       {0, 1, 0.9f, 0.1f, 0.1f, 0.3f, 0.4f, 0, 1, 0.7f, 0.5f, 0.5f, 0.7f, 0.9f},
       normBox{0.1, 0.1, 0.2, 0.3}},
      {"below the minimum", {0, 1, 0.59f, 0.1f, 0.1f, 0.3f, 0.4f}, std::nullopt},
      {"a negative image number ends the list",
       {-1, 0, 0, 0, 0, 0, 0, 0, 1, 0.9f, 0.1f, 0.1f, 0.3f, 0.4f}, std::nullopt},
      {"coordinates clamped", {0, 1, 0.9f, -0.2f, 0.5f, 0.4f, 1.3f}, normBox{0, 0.5, 0.4, 0.5}},
      {"too thin: skipped, the next taken",
       {0, 1, 0.95f, 0.1f, 0.1f, 0.11f, 0.5f, 0, 1, 0.61f, 0.2f, 0.2f, 0.4f, 0.4f},
       normBox{0.2, 0.2, 0.2, 0.2}},
      {"a cut record is not read", {0, 1, 0.9f, 0.1f, 0.1f, 0.3f}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = bestFace(c.records, 0.6);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    // Both sides are empty here, so there is no box to dereference.
    if (!got) continue;
    EXPECT_NEAR(got->X, c.want->X, 1e-6) << c.name;
    EXPECT_NEAR(got->Y, c.want->Y, 1e-6) << c.name;
    EXPECT_NEAR(got->W, c.want->W, 1e-6) << c.name;
    EXPECT_NEAR(got->H, c.want->H, 1e-6) << c.name;
  }
}

TEST(Measure, SimilarityFitAndWarp) {
  // The fit must recover these four numbers from point pairs alone. A point (x, y) goes to (a·x -
  // b·y + tx, b·x + a·y + ty); the first, (10, 12), lands on (16.6, 4.6).
  const simParams known{.a = 0.8, .b = -0.3, .tx = 5, .ty = -2};
  std::array<std::pair<double, double>, 5> src{{{10, 12}, {30, 12}, {20, 22}, {13, 32}, {28, 32}}}, dst;
  for (std::size_t k = 0; k < 5; ++k)
    dst[k] = {known.a * src[k].first - known.b * src[k].second + known.tx,
              known.b * src[k].first + known.a * src[k].second + known.ty};
  auto got = simTransform(src, dst);
  ASSERT_TRUE(got);
  EXPECT_NEAR(got->a, known.a, 1e-9);
  EXPECT_NEAR(got->b, known.b, 1e-9);
  EXPECT_NEAR(got->tx, known.tx, 1e-9);
  EXPECT_NEAR(got->ty, known.ty, 1e-9);
  std::array<std::pair<double, double>, 5> same{{{4, 4}, {4, 4}, {4, 4}, {4, 4}, {4, 4}}};
  EXPECT_FALSE(simTransform(same, dst)) << "points on one spot give no fit";
  EXPECT_FALSE(simTransform(src, same)) << "targets on one spot give no usable scale";

  // A shift by whole pixels: each pixel comes from two columns to the left and one row up; what comes
  // from outside, or from the last column or row (which has no neighbour to blend), stays 0.
  const bgrImg img = gradientPicture(10, 8);
  // The parameters lead from source to output, the direction simTransform fits, so the warp has to
  // apply their inverse to find where each output pixel comes from.
  const auto out = warpPlanar(img, 10, 8, simParams{.a = 1, .b = 0, .tx = 2, .ty = 1});
  const std::size_t plane = 80;
  for (int i = 0; i < 8; ++i)
    for (int j = 0; j < 10; ++j) {
      const int sx = j - 2, sy = i - 1;
      // Blending reads the pixel to the right and the one below as well, hence the + 1 in both
      // upper bounds.
      const bool inside = sx >= 0 && sy >= 0 && sx + 1 < 10 && sy + 1 < 8;
      for (int c = 0; c < 3; ++c) {
        const float want = inside ? img.pix[(static_cast<std::size_t>(sy) * 10 + sx) * 3 + c] : 0.0f;
        EXPECT_FLOAT_EQ(out[c * plane + i * 10 + j], want) << i << "," << j << " plane " << c;
      }
    }
  // Half scale: the output's pixel (1, 1) lies a quarter of the way from the source's column 0 to 1.
  const auto half = warpPlanar(img, 4, 4, simParams{.a = 2, .b = 0, .tx = 0, .ty = 0});
  // Index 5 is row 1, column 1 of a plane four wide. Counting from pixel centres, (1 + 0.5) / 2 -
  // 0.5 = 0.25, and blue climbs by 7 a column, so 1.75 is expected. Plain division by 2 would give
  // 3.5.
  EXPECT_FLOAT_EQ(half[5], 0.25f * 7);
}

TEST(Measure, PlanarSamplingAndModelInputs) {
  const bgrImg img = gradientPicture(6, 4);
  // Same size: the pixels themselves, blue plane first.
  const auto same = planarBGR(img, pixelRect{0, 0, 6, 4}, 6, 4);
  // Three planes of 4 × 6 = 24 floats, which is where the offsets 24 and 48 below come from.
  ASSERT_EQ(same.size(), 72u);
  for (int i = 0; i < 4; ++i)
    for (int j = 0; j < 6; ++j) {
      EXPECT_EQ(same[i * 6 + j], j * 7);
      EXPECT_EQ(same[24 + i * 6 + j], i * 5);
      EXPECT_EQ(same[48 + i * 6 + j], 40);
    }
  // Two to one: each output pixel is the mean of two source columns.
  const auto halved = planarBGR(img, pixelRect{0, 0, 6, 4}, 3, 4);
  // Output column 0 is centred on source position 0.5, between blue 0 and 7; column 1 on 2.5,
  // between 14 and 21.
  EXPECT_FLOAT_EQ(halved[0], 3.5f);
  EXPECT_FLOAT_EQ(halved[1], 17.5f);
  // Upscaled near an edge: indices clamp to the rectangle.
  const auto up = planarBGR(img, pixelRect{4, 0, 6, 4}, 4, 4);
  // The rectangle holds columns 4 and 5 only. The outer samples fall at 3.75 and 5.25, so they
  // clamp to those columns: 4 × 7 = 28 and 5 × 7 = 35. Without the clamp the first would blend in
  // column 3, outside the crop.
  EXPECT_FLOAT_EQ(up[0], 28);
  EXPECT_FLOAT_EQ(up[3], 35);
  // Outside the picture: zeros.
  const auto none = planarBGR(img, pixelRect{10, 10, 20, 20}, 2, 2);
  EXPECT_EQ(none, std::vector<float>(12, 0.0f));

  // The shape decides the layout: a 3 in second place means planes, a 3 in last place means the
  // three colours of a pixel side by side. Height and width are read from the remaining two
  // places.
  auto planar = imageTensor(img, pixelRect{0, 0, 6, 4}, std::vector<int64_t>{1, 3, 4, 6});
  ASSERT_TRUE(planar);
  EXPECT_EQ(*planar, same);
  auto packed = imageTensor(img, pixelRect{0, 0, 6, 4}, std::vector<int64_t>{1, 4, 6, 3});
  ASSERT_TRUE(packed);
  ASSERT_EQ(packed->size(), 72u);
  // The same samples in another order: pixel p's colour c sits at p * 3 + c when packed and at c *
  // 24 + p in planes.
  for (std::size_t p = 0; p < 24; ++p)
    for (std::size_t c = 0; c < 3; ++c) EXPECT_EQ((*packed)[p * 3 + c], same[c * 24 + p]);
  // Refused in turn: three dimensions instead of four, a batch of two, a height of zero, no
  // dimension of 3 where colours belong, and a side of 5000.
  for (const auto& shape : std::vector<std::vector<int64_t>>{{3, 4, 6}, {2, 3, 4, 6}, {1, 3, 0, 6}, {1, 4, 6, 4}, {1, 3, 5000, 4}})
    EXPECT_FALSE(imageTensor(img, pixelRect{0, 0, 6, 4}, shape)) << shape.size();
}

TEST(Measure, LetterboxPlacement) {
  const bgrImg img = solidPicture(200, 100, {10, 20, 30});
  const auto t = paddedBGR(img, pixelRect{0, 0, 200, 100}, 128, 256);
  ASSERT_EQ(t.size(), 3u * 128 * 256);
  const std::size_t plane = 128 * 256;
  // The output is 128 wide and 256 high, so a row is 128 floats and each colour starts a plane
  // further on.
  auto at = [&](int c, int row, int col) { return t[c * plane + row * 128 + col]; };
  // Scaled by 0.64 to 128 × 64, 96 rows down.
  for (int c = 0; c < 3; ++c) {
    // Rows 96 to 159 hold the picture, since (256 - 64) / 2 = 96. Checking the rows on both sides
    // of each border catches a placement that is off by one.
    EXPECT_EQ(at(c, 95, 64), 114);
    EXPECT_EQ(at(c, 96, 0), 10 * (c + 1));
    EXPECT_EQ(at(c, 159, 127), 10 * (c + 1));
    EXPECT_EQ(at(c, 160, 64), 114);
  }
  // A tall crop is centred across.
  const auto tall = paddedBGR(solidPicture(10, 100, {50, 50, 50}), pixelRect{0, 0, 10, 100}, 128, 256);
  // The height sets the scale here, 256 / 100 = 2.56. The width of 25.6 is cut to 25, and (128 -
  // 25) / 2 is cut to 51. All four checks read row 128 of the blue plane.
  EXPECT_EQ(tall[128 * 128 + 50], 114);  // 25 columns wide, from column 51
  EXPECT_EQ(tall[128 * 128 + 51], 50);
  EXPECT_EQ(tall[128 * 128 + 75], 50);
  EXPECT_EQ(tall[128 * 128 + 76], 114);
  // A crop wholly outside the picture gives nothing but padding, 3 × 4 × 4 values, where planarBGR
  // gives zeros.
  EXPECT_EQ(paddedBGR(img, pixelRect{300, 0, 400, 10}, 4, 4), std::vector<float>(48, 114.0f));
}

TEST(Measure, RegionColourWords) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, bgrColour>> rows;  // how many of the 20 rows, painted in this colour
    std::string want;
  };
  // A chromatic word can win with fewer pixels than grey: 6 rows of 20 are enough, 4 are not. Five
  // colours at 20 % each are all too weak, and with no grey to fall back on the answer is empty.
  // In the tie green is painted first, so red wins by word order, not by position.
  const std::vector<Case> cases = {
      {"30 % blue", {{6, kBlue}, {14, kGrey}}, "blue"},
      {"20 % blue", {{4, kBlue}, {16, kGrey}}, "grey"},
      {"five chromatic words, no grey", {{4, kRed}, {4, kOrange}, {4, kYellow}, {4, kGreen}, {4, kPurple}}, ""},
      {"equal chromatic counts: the earlier word", {{10, kGreen}, {10, kRed}}, "red"},
      {"equal grey counts: the earlier word", {{10, kBlack}, {10, kWhite}}, "white"},
  };
  for (const auto& c : cases) {
    bgrImg img = solidPicture(10, 20, kGrey);
    // The next free row. The counts in each case add up to 20, so none of the grey base shows
    // through.
    int row = 0;
    for (const auto& [n, colour] : c.rows) {
      paintRect(img, pixelRect{0, row, 10, row + n}, colour);
      row += n;
    }
    EXPECT_EQ(regionColour(img, 0, 0, 1, 1), c.want) << c.name;
  }
  // The last two arguments are width and height as fractions: 0.1 of 10 pixels is a single column,
  // too little to name a colour.
  EXPECT_EQ(regionColour(solidPicture(10, 20, kBlue), 0, 0, 0.1, 1), "") << "one pixel wide";

  // A person: a red top and blue trousers on a grey background.
  bgrImg person = solidPicture(100, 200, kGrey);
  paintRect(person, pixelRect{0, 40, 100, 96}, kRed);
  paintRect(person, pixelRect{0, 116, 100, 176}, kBlue);
  // The pair is upper part first, then lower. The colours lie at 20 to 48 % and 58 to 88 % of the
  // height, with grey left around them.
  EXPECT_EQ(personColours(person, 0, 0, 1, 1), std::make_pair(std::string("red"), std::string("blue")));
}

TEST(Measure, AnimalColourWords) {
  struct Case {
    std::string name;
    std::vector<std::pair<int, bgrColour>> rows;  // of 20 rows; the inner 70 % are rows 3 to 16
    std::pair<std::string, std::string> want;
  };
  // Only rows 3 to 16 count, so the shares differ from the painted ones. 16 black and 4 white rows
  // leave 13 and 1, and 1 of 14 is under a quarter; 12 and 8 leave 9 and 5, enough for a second
  // word. Ties go to the alphabetically first word, so black precedes white here, while
  // regionColour prefers white.
  const std::vector<Case> cases = {
      {"red is brown, orange ginger", {{12, kRed}, {8, kOrange}}, {"brown", "ginger"}},
      {"yellow is ginger too, silver grey", {{12, kYellow}, {8, {150, 150, 150}}}, {"ginger", "grey"}},
      {"a second colour under a quarter", {{16, kBlack}, {4, kWhite}}, {"black", ""}},
      {"equal counts: byte order", {{10, kWhite}, {10, kBlack}}, {"black", "white"}},
  };
  for (const auto& c : cases) {
    bgrImg img = solidPicture(20, 20, kGrey);
    int row = 0;
    for (const auto& [n, colour] : c.rows) {
      paintRect(img, pixelRect{0, row, 20, row + n}, colour);
      row += n;
    }
    EXPECT_EQ(animalColours(img, 0, 0, 1, 1), c.want) << c.name;
  }
  // 0.05 of 20 pixels is one pixel, so both words stay empty.
  EXPECT_EQ(animalColours(solidPicture(20, 20, kRed), 0, 0, 0.05, 0.05), (std::pair<std::string, std::string>{}));
}

TEST(Measure, ShapePrintAndItsMirror) {
  bgrImg left = solidPicture(64, 32, kWhite), right = solidPicture(64, 32, kWhite);
  paintRect(left, pixelRect{0, 0, 20, 32}, kBlack);
  // Columns 44 to 63 are the exact reflection of columns 0 to 19 in a picture 64 wide.
  paintRect(right, pixelRect{44, 0, 64, 32}, kBlack);
  auto a = shapePrint(left, pixelRect{0, 0, 64, 32});
  auto b = shapePrint(right, pixelRect{0, 0, 64, 32});
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), 512u);
  double squares = 0;
  for (float v : *a) squares += static_cast<double>(v) * v;
  EXPECT_NEAR(squares, 1, 1e-5);
  // Compared directly the two prints disagree, so the 1 that shapeSim gives next can only come
  // from also trying one of them mirrored.
  EXPECT_LT(cosSim(*a, *b), 0);
  EXPECT_NEAR(shapeSim(*a, *b), 1, 1e-5);  // its own mirror image
  EXPECT_NEAR(shapeSim(*a, *a), 1, 1e-5);
  // Prints of different lengths can't be compared and count as unlike, not as an error.
  EXPECT_EQ(shapeSim(*a, std::vector<float>(100, 1)), 0);
  EXPECT_FALSE(shapePrint(solidPicture(64, 32, kGrey), pixelRect{0, 0, 64, 32})) << "a flat picture";

  subjectFeat x, y;
  // A missing print on either side says nothing for or against a match, hence the neutral 0.5
  // until both are set.
  EXPECT_EQ(shapeOr(x, y), 0.5);
  x.Shape = *a;
  EXPECT_EQ(shapeOr(x, y), 0.5);
  y.Shape = *b;
  EXPECT_NEAR(shapeOr(x, y), 1, 1e-5);
  // A print that is its own mirror, against its negative: both comparisons give -1.
  bgrImg band = solidPicture(64, 32, kWhite);
  // 22 white columns on each side make the band symmetric. Mirroring then can't rescue the negated
  // print, and the -1 has to be raised to 0.
  paintRect(band, pixelRect{22, 0, 42, 32}, kBlack);
  x.Shape = *shapePrint(band, pixelRect{0, 0, 64, 32});
  y.Shape = x.Shape;
  for (float& v : y.Shape) v = -v;
  EXPECT_EQ(shapeOr(x, y), 0) << "never below 0";
}

// A client that knows no recogniser: every model call fails.
struct NoRecogniser : LocalDetector {};

TEST(Measure, WithoutARecogniserOnlyThePicturesOwnFiguresAreMeasured) {
  NoRecogniser det;
  bgrImg img = solidPicture(100, 400, kGrey);
  paintRect(img, pixelRect{20, 40, 80, 400}, kRed);
  paintRect(img, pixelRect{40, 200, 60, 300}, kBlack);  // so the subject is not flat

  // Under 6 pixels wide: size figures only, "px" and "quality" still written.
  subjectFeat thin = det.measureSubject(Ctx(), img, "person", 0, 0.1, 0.05, 0.5, 0.9);
  // The box is 5 × 200 pixels: aspect is 5 / 200 = 0.025, size the height as a fraction of the
  // picture, px the height in pixels. The exact text also pins that empty fields are left out.
  EXPECT_EQ(json::encode(thin), R"({"aspect":0.025,"size":0.5,"px":200,"quality":0})");

  // A label with no measurements of its own gets the size figures only, even though this box is
  // large enough.
  subjectFeat other = det.measureSubject(Ctx(), img, "package", 0, 0, 0.5, 0.5, 0.9);
  EXPECT_EQ(other.Px, 200);
  EXPECT_EQ(other.Quality, 0);
  EXPECT_TRUE(other.Colour.empty() && other.Hist.empty());

  subjectFeat person = det.measureSubject(Ctx(), img, "person", 0.2, 0.1, 0.6, 0.9, 0.9);
  EXPECT_EQ(person.Px, 360);
  // 60 / 360 = 0.1667, rounded to three places.
  EXPECT_EQ(person.Aspect, 0.167);
  EXPECT_TRUE(person.Reid.empty() && person.Face.empty() && person.Wear.empty());
  EXPECT_EQ(person.FacePx, 0);
  EXPECT_EQ(person.Upper, "red");
  EXPECT_EQ(person.Quality, 0.81);  // 0.9 × 360 / 400, no face part

  subjectFeat animal = det.measureSubject(Ctx(), img, "animal", 0.2, 0.1, 0.6, 0.9, 0.5);
  EXPECT_TRUE(animal.Reid.empty());
  EXPECT_EQ(animal.Hist.size(), 64u);
  EXPECT_EQ(animal.Shape.size(), 512u);
  // The same red pixels are "brown" on an animal and "red" on the vehicle below, because each
  // label has its own colour words.
  EXPECT_EQ(animal.Colour, "brown");
  // The height of 360 is past the 200 at which an animal's size factor stops at 1, so the score
  // comes through unchanged.
  EXPECT_EQ(animal.Quality, 0.5);

  subjectFeat car = det.measureSubject(Ctx(), img, "vehicle", 0.2, 0.1, 0.6, 0.9, 0.5);
  EXPECT_TRUE(car.Attr.empty() && car.VType.empty());
  EXPECT_EQ(car.Colour, "red");
  EXPECT_EQ(car.Quality, 0.18);  // 0.5 × 60 × 360 / 60000
}

// The client on the stand-in recogniser, with a database for the recogniser settings document.
struct MeasureRig {
  // Declaration order matters. The server's handler uses rec, and det is built from reg, time,
  // tasks and db, so each must be declared after what it uses; destruction then runs in reverse.
  fake::Recogniser rec;
  ThreadedServer server{[this](Request& q, Response& s) { rec.handle(q, s); }, 64u << 20, 4};
  FakeRegistry reg;
  FakeTime time;
  TaskGroup tasks;
  std::string dir = makeTempDir("wv-measure-");
  std::unique_ptr<DB> db = std::move(*OpenDB(dir));
  LocalDetector det{{reg, time, tasks, db.get()}, "companion.invalid"};

  explicit MeasureRig(fake::RecogniserFaults faults = {}) {
    Settings s = *reg.Settings();
    s.Local.URL = server.url();
    reg.set(std::move(s));
    EXPECT_TRUE(det.Refresh(Ctx()));
    rec.set(std::move(faults));
    rec.clearRequests();
  }
  ~MeasureRig() {
    // Tasks stop before the database they may use is closed, and the database closes before its
    // directory is deleted.
    tasks.stop();
    db.reset();
    std::filesystem::remove_all(dir);
  }
  bool asked(std::string_view model) {
    auto seen = rec.requests();
    // A substring match on the recorded requests, so any request that mentions the model's name
    // counts.
    return std::any_of(seen.begin(), seen.end(), [&](const std::string& r) { return r.find(model) != std::string::npos; });
  }
};

constexpr bgrColour kSkin{120, 180, 240};

// A person 100 × 400 pixels at (200, 40) of a grey 640 × 480 picture: a face of faceHeight pixels, a
// blue top and green trousers.
bgrImg personPicture(int faceHeight) {
  bgrImg img = solidPicture(640, 480, kGrey);
  paintRect(img, pixelRect{200, 155, 300, 260}, kBlue);
  paintRect(img, pixelRect{200, 260, 300, 440}, kGreen);
  // The face is always 40 pixels wide, from column 230, with its top at row 50. A height above 105
  // would run into the blue top at row 155.
  paintRect(img, pixelRect{230, 50, 270, 50 + faceHeight}, kSkin);
  return img;
}
// Left, top, width and height as fractions of the picture, in the order measureSubject takes them.
constexpr double kPersonBox[] = {200.0 / 640, 40.0 / 480, 100.0 / 640, 400.0 / 480};

double unitNorm(const std::vector<float>& v) {
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  return std::sqrt(sum);
}

TEST(MeasureOnTheRecogniser, APersonWithAFace) {
  struct Case {
    std::string name;
    int face;
    fake::RecogniserFaults faults;
    // A face can be found yet too small to embed: found expects FacePx and FaceBox, embedded
    // expects the Face vector too.
    bool found, embedded;
  };
  const std::vector<Case> cases = {
      {"a face of 60 px is embedded", 60, {}, true, true},
      {"a face of 30 px is found, not embedded", 30, {}, true, false},
      {"no face detector", 60, {.missing = {std::string(fake::kFaceDetect)}}, false, false},
      {"no landmarks: the square stretched", 60, {.missing = {std::string(fake::kFaceLandmarks)}}, true, true},
  };
  for (const auto& c : cases) {
    MeasureRig rig(c.faults);
    const auto [x, y, w, h] = kPersonBox;
    const subjectFeat f = rig.det.measureSubject(Ctx(), personPicture(c.face), "person", x, y, w, h, 0.9);
    EXPECT_NEAR(f.Px, 400, 1) << c.name;
    ASSERT_EQ(f.Reid.size(), 256u) << c.name;
    EXPECT_NEAR(unitNorm(f.Reid), 1, 1e-5) << c.name;
    EXPECT_EQ(f.Wear.size(), 6u) << c.name;
    EXPECT_EQ(f.Upper, "blue") << c.name;
    EXPECT_EQ(f.Lower, "green") << c.name;
    EXPECT_EQ(f.FacePx > 0, c.found) << c.name;
    EXPECT_EQ(!f.Face.empty(), c.embedded) << c.name;
    // The person is 400 pixels high, which gives the full size factor, so the score stands as it
    // is. An embedded face adds to it: at 60 pixels, 0.5 × 60 / 120 = 0.25, for 1.15 in all. A
    // face only found adds nothing.
    double quality = 0.9;
    if (c.found) {
      EXPECT_NEAR(f.FacePx, c.face, 3) << c.name;
      ASSERT_EQ(f.FaceBox.size(), 4u) << c.name;
      // The square is 1.15 times the face's larger side, around its centre.
      EXPECT_NEAR(f.FaceBox[0] * 100 + f.FaceBox[2] * 50, 50, 2) << c.name;
      // FaceBox is in fractions of the 100 × 400 person box, hence the factors. The larger side is
      // the width for the 30-pixel face, giving 1.15 × 40 = 46, and the height for the 60-pixel
      // one, giving 69.
      EXPECT_NEAR(f.FaceBox[3] * 400, 1.15 * std::max(40, c.face), 4) << c.name;
    } else {
      EXPECT_TRUE(f.FaceBox.empty()) << c.name;
    }
    if (c.embedded) {
      EXPECT_NEAR(unitNorm(f.Face), 1, 1e-5) << c.name;
      quality += 0.5 * f.FacePx / 120.0;
    }
    EXPECT_NEAR(f.Quality, quality, 1e-4) << c.name;
  }
  // The same person measured again: the same look; another shirt and face: another.
  MeasureRig rig;
  const auto [x, y, w, h] = kPersonBox;
  const subjectFeat a = rig.det.measureSubject(Ctx(), personPicture(60), "person", x, y, w, h, 0.9);
  // Only the detection score differs from the first measurement, and it must not change either
  // vector.
  const subjectFeat b = rig.det.measureSubject(Ctx(), personPicture(60), "person", x, y, w, h, 0.7);
  bgrImg other = personPicture(60);
  paintRect(other, pixelRect{200, 110, 300, 440}, kRed);
  // Painted after the red, which starts at row 110, just where this face ends, so neither covers
  // the other.
  paintRect(other, pixelRect{230, 50, 270, 110}, {80, 200, 250});
  const subjectFeat c = rig.det.measureSubject(Ctx(), other, "person", x, y, w, h, 0.9);
  EXPECT_GT(cosSim(a.Reid, b.Reid), 0.99);
  EXPECT_GT(cosSim(a.Face, b.Face), 0.99);
  EXPECT_LT(cosSim(a.Reid, c.Reid), 0.5);
  EXPECT_LT(cosSim(a.Face, c.Face), 0.5);
}

TEST(MeasureOnTheRecogniser, ClothingSwitchedOffIsNotAsked) {
  MeasureRig rig;
  // Stored after the rig has refreshed its client and before the measurement, so the setting must
  // take effect without another refresh.
  ASSERT_TRUE(rig.db->PutDoc(kRecogCfgKind, kRecogCfgID, RecogCfg{.ClothingOff = true}));
  const auto [x, y, w, h] = kPersonBox;
  const subjectFeat f = rig.det.measureSubject(Ctx(), personPicture(60), "person", x, y, w, h, 0.9);
  EXPECT_TRUE(f.Wear.empty());
  // An empty Wear alone could also mean a failed call; this shows that the model was not called at
  // all.
  EXPECT_FALSE(rig.asked(fake::kPersonAttrs));
  EXPECT_EQ(f.Upper, "blue");  // from the pixels alone
  EXPECT_EQ(f.Lower, "green");
  EXPECT_FALSE(f.Face.empty());
}

TEST(MeasureOnTheRecogniser, VehiclesAndAnimals) {
  // The attribute model's type scores come as car, van, truck, bus (its published order).
  EXPECT_EQ(kVehicleTypes, (std::array<std::string_view, 4>{"car", "van", "truck", "bus"}));
  struct Case {
    std::string name;
    bgrColour colour;
    fake::RecogniserFaults faults;
    std::string wantColour, wantType;
  };
  // In the unsure case the best scores, 0.49 for colour and 0.79 for type, are too low to be
  // believed: the colour word comes from the pixels and the type stays empty. The odd answer has
  // two colour scores and no types, so it is dropped whole.
  const std::vector<Case> cases = {
      // The stand-in names red cars buses and white ones vans, in the model's order car, van, truck, bus.
      {"red", kRed, {}, "red", "bus"},
      {"white", kWhite, {}, "white", "van"},
      {"unsure", kBlue, {.answers = {{std::string(fake::kVehicleAttrs),
                                      {{"color", {0.49f, 0.1f, 0.1f, 0.1f, 0.1f, 0.1f, 0.01f}},
                                       {"type", {0.79f, 0.1f, 0.1f, 0.01f}}}}}},
       "blue", ""},
      {"an odd answer", kBlue, {.answers = {{std::string(fake::kVehicleAttrs), {{"color", {0.9f, 0.1f}}}}}}, "blue", ""},
  };
  for (const auto& c : cases) {
    MeasureRig rig(c.faults);
    bgrImg img = solidPicture(640, 480, kGrey);
    paintRect(img, pixelRect{100, 300, 300, 400}, c.colour);
    paintRect(img, pixelRect{120, 380, 160, 400}, kBlack);  // a wheel, so the car is not flat
    const subjectFeat f = rig.det.measureSubject(Ctx(), img, "vehicle", 100.0 / 640, 300.0 / 480, 200.0 / 640,
                                                 100.0 / 480, 0.8);
    EXPECT_EQ(f.Colour, c.wantColour) << c.name;
    EXPECT_EQ(f.VType, c.wantType) << c.name;
    // The 7 colour and 4 type scores are kept even when no word is taken from them. The case's
    // name selects the expectation, so renaming it means changing this line too.
    EXPECT_EQ(f.Attr.size(), c.name == "an odd answer" ? 0u : 11u) << c.name;
    EXPECT_EQ(f.Hist.size(), 64u) << c.name;
    EXPECT_EQ(f.Shape.size(), 512u) << c.name;
    EXPECT_TRUE(f.Reid.empty()) << c.name;
    // Vehicles are weighed by area, not height: 200 × 100 = 20000 pixels of the 60000 that count
    // as full size, so 0.8 becomes about 0.267.
    EXPECT_NEAR(f.Quality, 0.8 * 20000 / 60000, 1e-4) << c.name;
  }

  MeasureRig rig;
  bgrImg img = solidPicture(640, 480, kGrey);
  paintRect(img, pixelRect{300, 200, 400, 260}, {20, 30, 140});  // a brown dog
  // A dark patch of 30 × 30 on the 100 × 60 dog gives the shape print edges to work with, yet is
  // too small to change the main colour.
  paintRect(img, pixelRect{300, 200, 330, 230}, kBlack);
  const subjectFeat dog = rig.det.measureSubject(Ctx(), img, "animal", 300.0 / 640, 200.0 / 480, 100.0 / 640,
                                                 60.0 / 480, 0.6);
  ASSERT_EQ(dog.Reid.size(), 256u);
  EXPECT_NEAR(unitNorm(dog.Reid), 1, 1e-5);
  EXPECT_EQ(dog.Colour, "brown");
  EXPECT_EQ(dog.Hist.size(), 64u);
  EXPECT_EQ(dog.Shape.size(), 512u);
  EXPECT_NEAR(dog.Px, 60, 1);
  // At 60 pixels high the size factor is 60 / 200 = 0.3, so 0.6 becomes 0.18.
  EXPECT_NEAR(dog.Quality, 0.6 * dog.Px / 200, 1e-4);
  // Animals get their look from the same model as persons.
  EXPECT_TRUE(rig.asked(fake::kPersonReid));

  // Under 16 pixels: no look, nothing asked.
  MeasureRig small;
  // The box is 15 pixels wide and 40 high, so the narrow side alone rules it out. It needs a rig
  // of its own because the first has already recorded a request to this model for the dog.
  const subjectFeat kitten = small.det.measureSubject(Ctx(), img, "animal", 300.0 / 640, 200.0 / 480, 15.0 / 640,
                                                      40.0 / 480, 0.6);
  EXPECT_TRUE(kitten.Reid.empty());
  EXPECT_FALSE(small.asked(fake::kPersonReid));
}

}  // namespace
}  // namespace wv
