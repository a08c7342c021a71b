// Object detection on a picture: tiles, scaling into the detector's square, decoding its rows, the two
// suppressions, overlap measures, privacy areas, the JSON form, and the whole pipeline against the
// stand-in detector that reports marker-coloured rectangles.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "core/camera.h"
#include "fakes/fake_recogniser/markers.h"
#include "recognition/objdet.h"

namespace wv {
namespace {

bgrImg filled(int w, int h, uint8_t b, uint8_t g, uint8_t r) {
  bgrImg img{w, h, {}};
  img.pix.resize(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < img.pix.size(); i += 3) img.pix[i] = b, img.pix[i + 1] = g, img.pix[i + 2] = r;
  return img;
}

void paint(bgrImg& img, pixelRect r, uint8_t b, uint8_t g, uint8_t red) {
  for (int y = r.Y0; y < r.Y1; ++y)
    for (int x = r.X0; x < r.X1; ++x) {
      uint8_t* p = img.pix.data() + (static_cast<std::size_t>(y) * img.width + x) * 3;
      p[0] = b, p[1] = g, p[2] = red;
    }
}

TEST(ObjDet, TilesFollowThePicturesShape) {
  struct Case {
    int w, h, n;
    std::vector<pixelRect> want;
  } cases[] = {
      {1920, 400, 3, {{0, 0, 693, 400}, {613, 0, 1306, 400}, {1227, 0, 1920, 400}}},
      {1280, 480, 2, {{0, 0, 666, 480}, {614, 0, 1280, 480}}},
      {1000, 1000, 3, {{0, 0, 1000, 1000}}},  // not wider than high: one tile
      {1920, 1080, 1, {{0, 0, 1920, 1080}}},
      {40, 20, 3, {{0, 0, 14, 20}, {13, 0, 27, 20}, {26, 0, 40, 20}}},
  };
  for (const Case& c : cases) EXPECT_EQ(tilesFor(c.w, c.h, c.n), c.want) << c.w << "x" << c.h << " in " << c.n;
}

TEST(ObjDet, LetterboxScalesIntoTheTopLeftAndPadsTheRest) {
  std::vector<float> tensor(kDetTensor);
  const std::size_t plane = kDetSide * kDetSide;
  bgrImg wide = filled(1920, 1080, 10, 20, 30);
  EXPECT_DOUBLE_EQ(letterbox(wide, {0, 0, 1920, 1080}, kDetSide, tensor), 416.0 / 1920);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_FLOAT_EQ(tensor[k * plane + 233 * kDetSide + 415], 10.0F * (k + 1)) << "plane " << k;
    EXPECT_FLOAT_EQ(tensor[k * plane + 234 * kDetSide], 114.0F) << "plane " << k;
    EXPECT_FLOAT_EQ(tensor[k * plane + 415 * kDetSide + 415], 114.0F) << "plane " << k;
  }

  // At scale 1 every pixel is copied as it is, from the tile's own corner.
  bgrImg small = filled(500, 300, 0, 0, 0);
  for (int y = 0; y < 300; ++y)
    for (int x = 0; x < 500; ++x) small.pix[(static_cast<std::size_t>(y) * 500 + x) * 3] = static_cast<uint8_t>((x + y) % 251);
  EXPECT_DOUBLE_EQ(letterbox(small, {50, 40, 466, 274}, kDetSide, tensor), 1.0);
  EXPECT_FLOAT_EQ(tensor[0], static_cast<float>((50 + 40) % 251));
  EXPECT_FLOAT_EQ(tensor[233 * kDetSide + 415], static_cast<float>((465 + 273) % 251));
  EXPECT_FLOAT_EQ(tensor[234 * kDetSide], 114.0F);

  EXPECT_DOUBLE_EQ(letterbox(small, {10, 10, 10, 50}, kDetSide, tensor), 1.0) << "an empty tile";
}

// A detector output of `rows` rows, every one saying nothing, decoded (boxes in pixels) when asked.
std::vector<float> quietRows(std::size_t rows, bool decoded) {
  std::vector<float> out(rows * kDetRow, 0.0F);
  for (std::size_t i = 0; decoded && i < rows; ++i) out[i * kDetRow] = out[i * kDetRow + 2] = 100;
  return out;
}

TEST(ObjDet, DecodingReadsBothFormsAndSquashesOnlyWhenNeeded) {
  // Decoded form: the first row is a box in pixels of the square.
  auto out = quietRows(40, true);
  float* row = out.data();
  row[0] = 100, row[1] = 60, row[2] = 40, row[3] = 20, row[4] = 0.9F, row[5 + 2] = 0.8F, row[5 + 7] = 0.8F;
  ASSERT_TRUE(yoloxDecoded(out, 40));
  auto got = decodeYOLOX(out, kDetSide, 0.3);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Class, 2) << "equal scores keep the lower class";
  EXPECT_NEAR(got[0].Score, 0.72, 1e-6);
  EXPECT_EQ(got[0].Box, (normBox{80, 50, 40, 20}));

  // One objectness of 1.5 anywhere: every score goes through the logistic function.
  out[kDetRow * 5 + 4] = 1.5F;
  got = decodeYOLOX(out, kDetSide, 0.3);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NEAR(got[0].Score, 1 / (1 + std::exp(-0.9)) * (1 / (1 + std::exp(-0.8))), 1e-6);

  // Raw-grid form: offsets within the cell of stride 8, sizes as logs.
  out = quietRows(52 * 52 + 26 * 26 + 1, false);
  row = out.data() + (3 * 52 + 4) * kDetRow;  // stride 8, gx 4, gy 3
  row[0] = 0.5F, row[1] = 0.25F, row[2] = std::log(2.0F), row[3] = 0, row[4] = 0.9F, row[5] = 0.9F;
  row = out.data() + (52 * 52 + 26 * 26) * kDetRow;  // the first cell of stride 32, past the rows given
  row[4] = 0.9F, row[5] = 0.9F;
  ASSERT_FALSE(yoloxDecoded(out, out.size() / kDetRow));
  got = decodeYOLOX(out, kDetSide, 0.3);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NEAR(got[0].Box.X, (4.5 * 8) - 8, 1e-4);
  EXPECT_NEAR(got[0].Box.Y, (3.25 * 8) - 4, 1e-4);
  EXPECT_NEAR(got[0].Box.W, 16, 1e-4);
  EXPECT_NEAR(got[0].Box.H, 8, 1e-4);
  EXPECT_NEAR(got[1].Box.W, 32, 1e-4) << "the stride-32 grid follows the stride-16 one";

  EXPECT_TRUE(decodeYOLOX(std::vector<float>(84), kDetSide, 0.3).empty()) << "less than a row";
}

TEST(ObjDet, ThresholdsClassesSuppressionAndClipping) {
  const pixelRect whole{0, 0, 416, 416};
  auto one = [&](int cls, double score, normBox box, double relax = 0) {
    return toObjectsRelaxed({{cls, score, box}}, whole, 416, 416, 1.0, relax);
  };
  EXPECT_TRUE(one(2, 0.38, {10, 10, 50, 50}).empty()) << "a car under 0.4";
  ASSERT_EQ(one(2, 0.38, {10, 10, 50, 50}, 0.15).size(), 1u) << "relaxed to 0.25";
  EXPECT_TRUE(one(56, 0.99, {10, 10, 50, 50}).empty()) << "a chair is never reported";
  EXPECT_TRUE(one(80, 0.99, {10, 10, 50, 50}).empty()) << "no such class";
  auto clipped = one(0, 0.9, {400, 300, 40, 200});
  ASSERT_EQ(clipped.size(), 1u);
  EXPECT_NEAR(clipped[0].Box.W, 16.0 / 416, 1e-9) << "clipped at the tile's edge";
  EXPECT_NEAR(clipped[0].Box.H, 116.0 / 416, 1e-9);
  EXPECT_TRUE(one(0, 0.9, {415, 10, 40, 40}).empty()) << "a sliver of 1 pixel";

  // Mapping back through a tile's corner and scale.
  auto mapped = toObjectsRelaxed({{0, 0.876, {0, 0, 208, 104}}}, {613, 0, 1306, 400}, 1920, 400, 0.5, 0);
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(mapped[0].Score, 0.88);
  EXPECT_NEAR(mapped[0].Box.X, 613.0 / 1920, 1e-9);
  EXPECT_NEAR(mapped[0].Box.W, 416.0 / 1920, 1e-9);
  EXPECT_NEAR(mapped[0].Box.H, 208.0 / 400, 1e-9);

  // Two cars at IoU 0.5: one; a car and a truck on one vehicle: both, until they are merged by label.
  auto cars = nmsRaw({{2, 0.6, {0, 0, 100, 100}}, {2, 0.7, {0, 0, 100, 50}}}, 0.45);
  ASSERT_EQ(cars.size(), 1u);
  EXPECT_EQ(cars[0].Score, 0.7);
  auto mixed = toObjectsRelaxed({{2, 0.8, {0, 0, 100, 100}}, {7, 0.7, {0, 0, 100, 70}}}, whole, 416, 416, 1, 0);
  ASSERT_EQ(mixed.size(), 2u);
  auto merged = nmsObjects(mixed);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].Class, "car");

  // Merging across tiles: the lower-scored copy's much larger box is taken, its score is not.
  auto across = nmsObjects({{"vehicle", "Car", "car", 0.6, {0.1, 0.1, 0.4, 0.4}},
                            {"vehicle", "Car", "car", 0.9, {0.2, 0.2, 0.2, 0.2}},
                            {"person", "", "person", 0.8, {0.2, 0.2, 0.2, 0.2}}});
  ASSERT_EQ(across.size(), 2u);
  EXPECT_EQ(across[0].Score, 0.9);
  EXPECT_EQ(across[0].Box, (normBox{0.1, 0.1, 0.4, 0.4}));
  EXPECT_EQ(across[1].Label, "person") << "another label is never merged";
}

TEST(ObjDet, OverlapMeasures) {
  struct Case {
    normBox a, b;
    double iou, coverage;
  } cases[] = {
      {{0, 0, 1, 1}, {1, 0, 1, 1}, 0, 0},               // touching at an edge
      {{0, 0, 4, 4}, {1, 1, 2, 2}, 0.25, 1},             // inside
      {{0, 0, 2, 2}, {1, 0, 2, 2}, 2.0 / 6, 0.5},
      {{0, 0, 0, 0}, {0, 0, 1, 1}, 0, 0},                // no area
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(iou(c.a, c.b), c.iou, 1e-12);
    EXPECT_NEAR(coverage(c.a, c.b), c.coverage, 1e-12);
  }
}

TEST(ObjDet, BlackOutPaintsThePixelsWhoseCentresAreInside) {
  bgrImg img = filled(10, 4, 200, 200, 200);
  Zone left;
  left.Points = {{0, 0}, {0.5, 0}, {0.5, 1}, {0, 1}};
  Zone none;
  blackOut(img, {left, none});
  for (int x = 0; x < 10; ++x) EXPECT_EQ(img.pix[(10 + x) * 3], x < 5 ? 0 : 200) << "column " << x;

  Zone triangle;  // the lower-left half: a pixel is black when its centre lies below the diagonal
  triangle.Points = {{0, 0}, {1, 1}, {0, 1}};
  bgrImg sq = filled(4, 4, 9, 9, 9);
  blackOut(sq, {triangle});
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(sq.pix[(y * 4 + x) * 3 + 1], x < y ? 0 : 9) << x << "," << y;
}

TEST(ObjDet, TheJsonOfADetection) {
  auto text = [](const objDet& d) {
    std::string out;
    json::Writer w(out);
    writeObjDet(w, d);
    return out;
  };
  EXPECT_EQ(text({"person", "", "person", 0.87, {0.123456, 0.5, 0.25, 0.33335}}),
            R"({"label":"person","class":"person","score":0.87,"box":[0.1235,0.5,0.25,0.3334]})");
  EXPECT_EQ(text({"vehicle", "Car", "car", 0.5, {0, 0, 1, 1}}),
            R"({"label":"vehicle","sub":"Car","class":"car","score":0.5,"box":[0,0,1,1]})");
}

// The pipeline against the stand-in detector, counting its calls.
struct Detector {
  fake::markerOptions options;
  int calls = 0;
  inferFn fn() {
    return [this](const Ctx&, const std::vector<float>& tensor) -> Result<std::vector<float>> {
      ++calls;
      return fake::markerRows(tensor, kDetSide, options);
    };
  }
};

void expectBox(const objDet& d, pixelRect want, int w, int h) {
  EXPECT_NEAR(d.Box.X, static_cast<double>(want.X0) / w, 0.01) << d.Class;
  EXPECT_NEAR(d.Box.Y, static_cast<double>(want.Y0) / h, 0.01) << d.Class;
  EXPECT_NEAR(d.Box.W, static_cast<double>(want.dx()) / w, 0.01) << d.Class;
  EXPECT_NEAR(d.Box.H, static_cast<double>(want.dy()) / h, 0.01) << d.Class;
}

TEST(ObjDet, FindsTheMarkersThroughOneTwoAndThreeTiles) {
  struct Case {
    int w, h, tiles;
    bool decoded, logits;
  } cases[] = {
      {1280, 720, 1, true, false},
      {1280, 480, 2, false, true},
      {1920, 400, 3, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    bgrImg img = filled(c.w, c.h, 128, 128, 128);
    const pixelRect person{c.w / 10, c.h / 4, c.w / 10 + c.w / 12, c.h / 4 + c.h / 2};
    const pixelRect car{c.w - c.w / 4, c.h / 3, c.w - c.w / 4 + c.w / 8, c.h / 3 + c.h / 4};
    paint(img, person, 0, 0, 255);
    paint(img, car, 255, 0, 0);
    Detector det{{.decoded = c.decoded, .logits = c.logits}};
    auto got = detectTimed(Ctx(), det.fn(), &img, {}, 0);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(det.calls, c.tiles);
    ASSERT_EQ(got->objects.size(), 2u);
    for (const objDet& d : got->objects) expectBox(d, d.Label == "person" ? person : car, c.w, c.h);
  }

  // A privacy area over the person hides it, painting the caller's picture.
  bgrImg img = filled(640, 480, 128, 128, 128);
  paint(img, {100, 100, 200, 300}, 0, 0, 255);
  paint(img, {400, 100, 500, 200}, 0, 255, 0);
  Zone privacy;
  privacy.Points = {{0.1, 0.1}, {0.4, 0.1}, {0.4, 0.7}, {0.1, 0.7}};
  Detector det;
  auto got = detectTimed(Ctx(), det.fn(), &img, {privacy}, 0);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->objects.size(), 1u);
  EXPECT_EQ(got->objects[0].Sub, "Dog");
  EXPECT_EQ(img.pix[(150 * 640 + 150) * 3 + 2], 0) << "painted black";
}

TEST(ObjDet, PicturesTooSmallAskNothing) {
  Detector det;
  bgrImg thin = filled(15, 300, 0, 0, 0);
  auto got = detectTimed(Ctx(), det.fn(), &thin, {}, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no picture");
  EXPECT_FALSE(detectTimed(Ctx(), det.fn(), nullptr, {}, 0));

  bgrImg cut = filled(640, 480, 0, 0, 0);
  cut.pix.resize(cut.pix.size() / 2);  // fewer pixels than its size says
  got = detectTimed(Ctx(), det.fn(), &cut, {}, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no picture");
  EXPECT_EQ(det.calls, 0);

  // A tile that runs past the picture is cut to it: the marker is found at its place in the picture.
  bgrImg framed = filled(640, 480, 128, 128, 128);
  paint(framed, {500, 100, 600, 300}, 0, 0, 255);
  got = detectParts(Ctx(), det.fn(), framed, {{320, -50, 900, 600}}, 0);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->objects.size(), 1u);
  expectBox(got->objects[0], {500, 100, 600, 300}, 640, 480);
  det.calls = 0;

  bgrImg small = filled(40, 20, 0, 0, 0);
  got = detectTimed(Ctx(), det.fn(), &small, {}, 3);
  ASSERT_TRUE(got) << "tiles under 16 pixels are skipped";
  EXPECT_TRUE(got->objects.empty());
  EXPECT_EQ(det.calls, 0);

  // A failed inference fails the call, dropping what earlier tiles found.
  int calls = 0;
  inferFn failing = [&](const Ctx&, const std::vector<float>& t) -> Result<std::vector<float>> {
    if (++calls == 2) return fail("the object recogniser isn't answering");
    return fake::markerRows(t, kDetSide);
  };
  bgrImg wide = filled(1920, 400, 0, 0, 255);
  got = detectTimed(Ctx(), failing, &wide, {}, 0);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "the object recogniser isn't answering");
}

}  // namespace
}  // namespace wv
