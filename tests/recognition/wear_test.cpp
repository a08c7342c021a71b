// Clothing: keeping the attributes, the colour at a garment point, the description, the matching
// nudge, the search words, the reading of the model's outputs, and the whole step against the stand-in
// recogniser in both input layouts, with its real output names and named ones, and without the model.
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "recognition/localdet.h"
#include "recogniser_rig.h"
#include "recognition/wear.h"
#include "visits/visitpics.h"

namespace wv {
namespace {

bgrImg wearFrame(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  std::vector<uint8_t> pix(static_cast<std::size_t>(w) * h * 3);
  for (std::size_t i = 0; i < pix.size(); i += 3) pix[i] = b, pix[i + 1] = g, pix[i + 2] = r;
  return {w, h, std::move(pix)};
}

void wearPaint(bgrImg& f, int x0, int y0, int x1, int y1, uint8_t r, uint8_t g, uint8_t b) {
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      uint8_t* p = &f.pix[(static_cast<std::size_t>(y) * f.width + x) * 3];
      p[0] = b, p[1] = g, p[2] = r;
    }
}

TEST(Wear, KeepingTheAttributes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> attrs;
    std::vector<float> want;
  };
  const Case cases[] = {
      {{9, 0.1F, 0.2F, 0.3F, 0.4F, 0.5F, 9, 0.7F}, {0.1F, 0.2F, 0.3F, 0.4F, 0.5F, 0.7F}},  // slots 1-5 and 7
      {{0, 2.0F, 0.4567F, -1, 0, 1, 0, 0.0004F}, {0.881F, 0.457F, 0.269F, 0, 1, 0}},       // raw scores, rounding
      {{0, 0.0625F, 0, 0, 0, 0, 0, 0, 0.9F}, {0.063F, 0, 0, 0, 0, 0}},                     // a half away from zero; 9 values
      {{0, 0.1F, 0.2F, 0.3F, 0.4F, 0.5F, 0.6F}, {}},                                        // 7 values
      {{0, nan, 0, 0, 0, 0, 0, 0}, {}},
  };
  for (const Case& c : cases) {
    const std::vector<float> got = keepWear(c.attrs);
    ASSERT_EQ(got.size(), c.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_FLOAT_EQ(got[i], c.want[i]) << i;
  }
}

TEST(Wear, ColourAtAPoint) {
  // 120 × 120: blue, with a red band over the 3 left columns of the rectangle's outside.
  bgrImg f = wearFrame(120, 120, 0, 0, 255);
  wearPaint(f, 0, 0, 40, 120, 255, 0, 0);
  wearPaint(f, 40, 40, 80, 80, 128, 128, 128);
  const pixelRect whole{0, 0, 120, 120}, inner{40, 40, 80, 80};
  struct Case {
    pixelRect rect;
    std::vector<float> point;
    std::string want;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const Case cases[] = {
      {whole, {0.9F, 0.5F}, "blue"},
      {whole, {0.1F, 0.5F}, "red"},
      {whole, {1, 1}, "blue"},   // the square is clipped at the picture's corner
      {inner, {0.5F, 0.5F}, "silver"},
      // At the rectangle's corner the square (half side 3) reaches 3 columns of red outside it: 21 of
      // 49 pixels, so the square is clipped to the picture, not to the rectangle.
      {inner, {0, 0.5F}, "red"},
      {whole, {1.2F, 0.5F}, ""},
      {whole, {-0.1F, 0.5F}, ""},
      {whole, {nan, 0.5F}, ""},
      {whole, {0.5F}, ""},
      {whole, {0.5F, 0.5F, 0.5F}, ""},
  };
  for (const Case& c : cases)
    EXPECT_EQ(pointColour(f, c.rect, c.point), c.want) << c.point.size() << " " << (c.point.empty() ? 0 : c.point[0]);
}

TEST(Wear, WordingTheClothes) {
  struct Case {
    std::string upper, lower;
    std::vector<float> wear;
    std::string want;
  };
  const Case cases[] = {
      {"blue", "black", {0.1F, 0.9F, 0.2F, 0.1F, 0.8F, 0.3F}, "Blue t-shirt, black pants, backpack"},
      {"", "", {0, 0, 0, 0, 0, 0}, "T-shirt, shorts"},
      {"red", "", {0, 0, 0, 0.9F, 0, 0.6F}, "Red jacket, shorts"},  // a jacket over long sleeves
      {"", "grey", {0.5F, 0.5F, 0.5F, 0.5F, 0.5F, 0.49F}, "Long-sleeved top, grey pants, backpack, bag, hat"},
      {"blue", "black", {0, 0, 0, 0, 0}, ""},
      {"blue", "black", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(clothesText(c.upper, c.lower, c.wear), c.want);
}

TEST(Wear, MatchingNudge) {
  // Slots: bag, backpack, hat, long sleeves, long trousers, jacket.
  struct Case {
    std::vector<float> a, b;
    double want;
  };
  const Case cases[] = {
      {{0, 0.9F, 0.1F, 0, 0.8F, 0.2F}, {1, 0.8F, 0.0F, 1, 0.9F, 0.25F}, 0.03},      // 4 agree: 0.032 held at 0.03
      {{0, 0.9F, 0.1F, 0, 0.8F, 0.2F}, {0, 0.1F, 0.9F, 0, 0.2F, 0.9F}, -0.04},      // 4 differ: -0.06 held at -0.04
      {{0, 0.9F, 0.6F, 0, 0.8F, 0.2F}, {0, 0.9F, 0.9F, 0, 0.1F, 0.2F}, -0.015 + 0.016},  // hat at 0.6 not compared
      {{0.9F, 0.5F, 0.5F, 0.9F, 0.5F, 0.5F}, {0.1F, 0.5F, 0.5F, 0.1F, 0.5F, 0.5F}, 0},  // bag and sleeves never count
      {{0, 0.75F, 0, 0, 0, 0}, {0, 0.25F, 0, 0, 0, 0}, -0.015 + 3 * 0.008},           // the confidence bounds count
      {{0, 0.9F, 0, 0, 0, 0}, {0, 0.9F, 0, 0, 0}, 0},                                 // five values
  };
  for (const Case& c : cases) EXPECT_NEAR(wearAdj(c.a, c.b), c.want, 1e-12);
}

TEST(Wear, SearchWords) {
  struct Case {
    std::span<const searchWord> table;
    std::string typed, want;
  };
  const Case cases[] = {
      {kSearchColours, "navy", "blue"},      {kSearchColours, "gray", "grey"},   {kSearchColours, "pink", "red"},
      {kSearchColours, "Maroon", "red"},     {kSearchColours, "teal", ""},       {kSearchGarments, "hoodie", "upper"},
      {kSearchGarments, "t-shirt", "upper"}, {kSearchGarments, "trackies", "lower"}, {kSearchGarments, "hat", ""},
      {kSearchAccessories, "rucksack", "backpack"}, {kSearchAccessories, "beanie", "hat"},
      {kSearchAccessories, "handbag", "bag"},
  };
  for (const Case& c : cases) EXPECT_EQ(searchMeaning(c.table, c.typed), c.want) << c.typed;
  // Every meaning is a word of the vocabulary.
  for (const searchWord& w : kSearchColours)
    EXPECT_TRUE(std::find(kColourWords.begin(), kColourWords.end(), w.means) != kColourWords.end()) << w.typed;
}

// A 200 × 400 picture with a person in the rectangle (40, 40)-(120, 360): a black head band, a blue
// top down to row 200 and green trousers below; grey around.
bgrImg wearPerson() {
  bgrImg f = wearFrame(200, 400, 128, 128, 128);
  wearPaint(f, 40, 40, 120, 200, 0, 0, 255);
  wearPaint(f, 40, 200, 120, 360, 0, 200, 0);
  wearPaint(f, 40, 40, 120, 52, 0, 0, 0);
  return f;
}
constexpr pixelRect kWearPerson{40, 40, 120, 360};

TEST(Wear, ReadingTheModelOutputs) {
  const bgrImg f = wearPerson();
  const std::vector<float> attrs{0, 0.1F, 0.9F, 0.2F, 0.8F, 0.7F, 0, 0.3F};
  const std::vector<float> upperPt{0.5F, 0.3F}, lowerPt{0.5F, 0.75F};
  using outs = std::map<std::string, std::vector<float>>;
  struct Case {
    const char* what;
    outs outputs;
    std::string upper, lower;
    bool wear;
  };
  const Case cases[] = {
      // Name order alone would make "BOTTOM" the upper point.
      {"named", {{"attrs", attrs}, {"BOTTOM", lowerPt}, {"the_top", upperPt}}, "blue", "green", true},
      {"real names, by order", {{"453", attrs}, {"456", upperPt}, {"459", lowerPt}}, "blue", "green", true},
      {"by order: shorter name first", {{"453", attrs}, {"pt", upperPt}, {"ab1", lowerPt}}, "blue", "green", true},
      {"one named, two 2-value outputs: by order", {{"x", attrs}, {"top", upperPt}, {"zz", lowerPt}}, "green", "blue", true},
      {"three 2-value outputs without names", {{"453", attrs}, {"456", upperPt}, {"459", lowerPt}, {"460", upperPt}}, "red", "white", true},
      {"only the top named among three", {{"453", attrs}, {"top", upperPt}, {"459", lowerPt}, {"460", lowerPt}}, "blue", "white", true},
      {"a point outside the rectangle", {{"453", attrs}, {"456", {1.5F, 0.3F}}, {"459", lowerPt}}, "red", "green", true},
      {"no attribute vector", {{"456", upperPt}, {"459", lowerPt}, {"short", {0.1F, 0.2F, 0.3F}}}, "blue", "green", false},
  };
  for (const Case& c : cases) {
    const personWearing got = wearFromOutputs(f, kWearPerson, c.outputs, "red", "white");
    EXPECT_EQ(got.Upper, c.upper) << c.what;
    EXPECT_EQ(got.Lower, c.lower) << c.what;
    const std::vector<float> want = c.wear ? std::vector<float>{0.1F, 0.9F, 0.2F, 0.8F, 0.7F, 0.3F} : std::vector<float>{};
    EXPECT_EQ(got.Wear, want) << c.what;
  }
}

TEST(Wear, ClothingFromTheRecogniser) {
  const bgrImg f = wearPerson();
  const std::vector<float> hat{0.1F, 0.1F, 0.9F, 0.9F, 0.9F, 0.1F};  // the stand-in sees the dark head
  struct Case {
    const char* what;
    fake::RecogniserFaults faults;
    pixelRect rect;
    std::string upper, lower;
    std::vector<float> wear;
  };
  const Case cases[] = {
      {"planar input, real names", {}, kWearPerson, "blue", "green", hat},
      {"interleaved input", {.wear = {.interleaved = true}}, kWearPerson, "blue", "green", hat},
      {"named outputs", {.wear = {.named = true}}, kWearPerson, "blue", "green", hat},
      {"both", {.wear = {.interleaved = true, .named = true}}, kWearPerson, "blue", "green", hat},
      {"the model missing", {.missing = {std::string(kWearModel)}}, kWearPerson, "red", "white", {}},
      {"the model failing", {.status = 500}, kWearPerson, "red", "white", {}},
      {"11 pixels wide", {}, {40, 40, 51, 360}, "red", "white", {}},
      {"23 pixels high", {}, {40, 40, 120, 63}, "red", "white", {}},
  };
  for (const Case& c : cases) {
    RecogniserRig rig;  // afresh each time: the client keeps model descriptions for minutes
    ASSERT_TRUE(rig.det.Refresh(Ctx())) << c.what;
    rig.rec.set(c.faults);
    rig.rec.clearRequests();
    const personWearing got = personWear(rig.det, Ctx(), f, c.rect, "red", "white");
    EXPECT_EQ(got.Upper, c.upper) << c.what;
    EXPECT_EQ(got.Lower, c.lower) << c.what;
    EXPECT_EQ(got.Wear, c.wear) << c.what;
    if (c.rect.dx() < 12 || c.rect.dy() < 24) {
      EXPECT_TRUE(rig.rec.requests().empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace wv
