// Still pictures in the process: the polygon test and fill, finishing a picture (pass-through, scaling,
// privacy masking) and remembering a camera's shape.
#include "media/snapshot.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "core/camera.h"
#include "snapkit.h"
#include "store/db.h"

namespace wv {
namespace {

const Polygon kTriangle = {{0.1, 0.1}, {0.6, 0.1}, {0.1, 0.6}};

Zone zone(std::string kind, Polygon pts) {
  Zone z;
  z.ID = z.Name = kind;
  z.Kind = std::move(kind);
  z.Points = std::move(pts);
  return z;
}

Camera withZones(std::vector<Zone> zones) {
  Camera c;
  c.ID = "cam";
  c.Zones = std::move(zones);
  return c;
}

TEST(PointInPoly, EvenOddRule) {
  const Polygon square = {{0.2, 0.2}, {0.8, 0.2}, {0.8, 0.8}, {0.2, 0.8}};
  const Polygon ell = {{0, 0}, {0.5, 0}, {0.5, 0.5}, {1, 0.5}, {1, 1}, {0, 1}};  // the top right quarter cut out
  // A five-pointed star drawn in one stroke: its middle is covered twice, so it is outside.
  const Polygon star = {{0.5, 0.0}, {0.8, 1.0}, {0.0, 0.35}, {1.0, 0.35}, {0.2, 1.0}};
  struct Case {
    const Polygon* poly;
    double x, y;
    bool in;
  } cases[] = {
      {&square, 0.5, 0.5, true},  {&square, 0.1, 0.5, false}, {&square, 0.5, 0.9, false},
      {&square, 0.9, 0.9, false}, {&ell, 0.25, 0.25, true},   {&ell, 0.75, 0.25, false},
      {&ell, 0.75, 0.75, true},   {&star, 0.5, 0.55, false},  {&star, 0.5, 0.2, true},
      {&kTriangle, 0.2, 0.2, true}, {&kTriangle, 0.5, 0.5, false},
  };
  for (const Case& c : cases) EXPECT_EQ(pointInPoly(*c.poly, c.x, c.y), c.in) << c.x << "," << c.y;
  EXPECT_FALSE(pointInPoly({}, 0.5, 0.5));
}

// The row-by-row fill paints exactly the pixels whose centres the point test puts inside, whatever the
// polygon: concave, crossing itself, reaching out of the picture, with edges through pixel centres.
TEST(FillPolygon, PaintsExactlyThePixelsThePointTestPutsInside) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> coord(-0.2, 1.2);
  std::uniform_int_distribution<int> count(3, 9), side(1, 90);
  auto check = [](const Polygon& poly, int w, int h) {
    std::vector<uint8_t> pix(static_cast<std::size_t>(w) * h * 4, 7);
    fillPolygon(pix.data(), w, h, poly, 1, 2, 3, 255);
    int wrong = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const uint8_t* p = pix.data() + (static_cast<std::size_t>(y) * w + x) * 4;
        bool painted = p[0] == 1 && p[1] == 2 && p[2] == 3 && p[3] == 255;
        bool untouched = p[0] == 7 && p[1] == 7 && p[2] == 7 && p[3] == 7;
        bool in = pointInPoly(poly, (x + 0.5) / w, (y + 0.5) / h);
        if (!(in ? painted : untouched)) ++wrong;
      }
    return wrong;
  };
  for (int round = 0; round < 300; ++round) {
    Polygon poly;
    for (int i = count(rng); i > 0; --i) poly.push_back({coord(rng), coord(rng)});
    int w = side(rng), h = side(rng);
    ASSERT_EQ(check(poly, w, h), 0) << "round " << round << " " << w << "x" << h;
  }
  // Vertices and edges exactly on pixel centres of a 10 × 10 picture.
  EXPECT_EQ(check({{0.05, 0.05}, {0.55, 0.05}, {0.55, 0.55}, {0.05, 0.55}}, 10, 10), 0);
  EXPECT_EQ(check({{0.25, 0.05}, {0.95, 0.45}, {0.25, 0.85}, {0.65, 0.45}}, 10, 10), 0);
}

TEST(FinishPicture, PassesThroughWhatNeedsNoWork) {
  const std::string jpeg = greyJPEG(640, 360);
  struct Case {
    const char* name;
    std::vector<Zone> zones;
    int width;
  } cases[] = {
      {"no zones, own size", {}, 0},
      {"no zones, negative width", {}, -5},
      {"no zones, the picture's width", {}, 640},
      {"no zones, wider", {}, 1000},
      {"a privacy zone of two points", {zone("privacy", {{0.1, 0.1}, {0.9, 0.9}})}, 0},
      {"a mask zone", {zone("mask", kTriangle)}, 0},
      {"an ordinary zone", {zone("zone", kTriangle)}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(finishPicture(withZones(c.zones), jpeg, c.width), jpeg) << c.name;

  // Bytes that are no JPEG come back as they are, whether they were to be scaled or masked.
  const std::string junk = "\xff\xd8\xff not really a picture";
  EXPECT_EQ(finishPicture(withZones({}), junk, 100), junk);
  EXPECT_EQ(finishPicture(withZones({zone("privacy", kTriangle)}), junk, 0), junk);
  EXPECT_EQ(finishPicture(withZones({}), "", 100), "");
  // ...and leave the decoder as good as new for the next picture.
  EXPECT_EQ(readJPEG(finishPicture(withZones({}), jpeg, 320)).width, 320);
  EXPECT_EQ(jpegSize(jpeg)->width, 640);
}

TEST(FinishPicture, ScalesDownToTheWidth) {
  struct Case {
    int w, h, asked, wantW, wantH;
  } cases[] = {
      {2560, 1440, 1280, 1280, 720},  // the decoder's own half size
      {2560, 1440, 1000, 1000, 562},  // half size, then the rest
      {1000, 500, 640, 640, 320},
      {999, 333, 500, 500, 166},      // height rounded down
      {640, 360, 639, 639, 359},
      {640, 360, 1, 1, 1},            // at least one row
  };
  for (const Case& c : cases) {
    // Red on the left half, blue on the right.
    std::string jpeg = makeJPEG(c.w, c.h, [&](int x, int) {
      return x < c.w / 2 ? std::array<uint8_t, 3>{230, 20, 20} : std::array<uint8_t, 3>{20, 20, 230};
    });
    RGB got = readJPEG(finishPicture(withZones({}), jpeg, c.asked));
    ASSERT_EQ(got.width, c.wantW) << c.w << "x" << c.h << " to " << c.asked;
    EXPECT_EQ(got.height, c.wantH) << c.w << "x" << c.h << " to " << c.asked;
    if (c.wantW < 8) continue;
    EXPECT_GT(got.at(0.2, 0.5)[0], 180) << c.asked;
    EXPECT_LT(got.at(0.2, 0.5)[2], 70) << c.asked;
    EXPECT_GT(got.at(0.8, 0.5)[2], 180) << c.asked;
    EXPECT_LT(got.at(0.8, 0.5)[0], 70) << c.asked;
  }
}

TEST(FinishPicture, BlacksOutPrivacyAreasOnly) {
  const std::string jpeg = greyJPEG(640, 360);
  Camera cam = withZones({zone("privacy", kTriangle), zone("mask", {{0.7, 0.7}, {0.9, 0.7}, {0.9, 0.9}}),
                          zone("privacy", {{0.7, 0.1}, {0.9, 0.1}, {0.9, 0.3}, {0.7, 0.3}})});
  for (int width : {0, 320}) {
    RGB got = readJPEG(finishPicture(cam, jpeg, width));
    ASSERT_EQ(got.width, width ? width : 640);
    EXPECT_TRUE(got.blackAt(0.2, 0.2)) << width;   // inside the triangle
    EXPECT_TRUE(got.blackAt(0.15, 0.5)) << width;
    EXPECT_TRUE(got.blackAt(0.8, 0.2)) << width;   // inside the square
    EXPECT_TRUE(got.brightAt(0.5, 0.5)) << width;  // beside the triangle's long edge
    EXPECT_TRUE(got.brightAt(0.8, 0.8)) << width;  // under the mask zone: not a privacy area
    EXPECT_TRUE(got.brightAt(0.05, 0.05)) << width;
  }
}

class RememberShape : public AppFixture {};

TEST_F(RememberShape, RecordsTheSizeOnceFromTheHeader) {
  Camera cam;
  cam.ID = "yard";
  cam.Name = "Yard";
  cam.MainURL = "rtsp://127.0.0.1:1/yard";
  ASSERT_TRUE(app->SaveCamera(cam));
  const Camera before = *app->Camera("yard");
  ASSERT_EQ(before.Features.Width, 0);

  // A header that does not read changes nothing.
  rememberShape(*app, before, "not a picture");
  EXPECT_EQ(app->Camera("yard")->Features.Width, 0);

  rememberShape(*app, before, greyJPEG(320, 176));
  EXPECT_EQ(app->Camera("yard")->Features.Width, 320);
  EXPECT_EQ(app->Camera("yard")->Features.Height, 176);
  Camera stored;
  ASSERT_TRUE(app->db().GetDoc("camera", "yard", stored).value_or(false));
  EXPECT_EQ(stored.Features.Width, 320);
  EXPECT_EQ(stored.Features.Height, 176);

  // A copy taken before the size was known does not overwrite it, and one that knows it stores nothing.
  ASSERT_TRUE(app->db().DelDoc("camera", "yard"));
  rememberShape(*app, before, greyJPEG(640, 360));
  rememberShape(*app, *app->Camera("yard"), greyJPEG(640, 360));
  EXPECT_EQ(app->Camera("yard")->Features.Width, 320);
  EXPECT_FALSE(app->db().GetDoc("camera", "yard", stored).value_or(true));

  // A camera that is not in the registry is not stored.
  Camera gone = before;
  gone.ID = "gone";
  rememberShape(*app, gone, greyJPEG(320, 176));
  EXPECT_FALSE(app->db().GetDoc("camera", "gone", stored).value_or(true));
}

}  // namespace
}  // namespace wv
