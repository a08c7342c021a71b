// Number plates: the text recogniser's alphabet and input, the detector's records, CTC decoding, the
// vote, and reading a car's plate through the client against the stand-in recogniser's plate models.
#include "recognition/plates.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "recognition/localdet.h"
#include "recognition/measure.h"
#include "recogniser_rig.h"

namespace wv {
namespace {

// One CTC step: `best` at p, the rest sharing what is left.
std::vector<float> ctcStep(int best, float p, int classes = kPlateClasses) {
  // What is left is shared evenly, so the row sums to 1 and its values stay within 0 to 1, which
  // lets ctcDecode take them as probabilities and not as raw scores. The division needs at least
  // two classes, and p must exceed the share of the others for `best` to win the step.
  std::vector<float> row(classes, (1 - p) / static_cast<float>(classes - 1));
  row[best] = p;
  return row;
}

// Puts the steps one after another in one flat list, the layout ctcDecode cuts back into rows of
// `classes` numbers. The steps must all have the same class count, or the cuts fall in the wrong
// places.
std::vector<float> ctcRows(const std::vector<std::vector<float>>& steps) {
  std::vector<float> all;
  for (const auto& s : steps) all.insert(all.end(), s.begin(), s.end());
  return all;
}

// The class of a character in the alphabet.
int plateClassOf(char c) { return static_cast<int>(plateAlphabet().find(c)) + 1; }

// Class 0 is the CTC blank and has no symbol, so class n stands at index n - 1. An alphabet
// shifted by one place would still decode, but to wrong characters.
TEST(Plates, TheAlphabetIsTheModelsClassOrder) {
  const std::string_view a = plateAlphabet();
  ASSERT_EQ(a.size(), 96u);
  struct Case {
    int cls;
    char symbol;
  };
  // The cases sit at the joins of the order. Classes 1 to 79 follow the character codes from '0'
  // to '~', so 'A', code 65, is 65 - 47 = 18. Classes 80 to 94 are the codes before '0', so '!',
  // code 33, is 33 + 47 = 80. The last two classes are both a space, and plateClassOf, which finds
  // the first match, gives 95 for it.
  const Case cases[] = {{1, '0'}, {10, '9'}, {11, ':'}, {18, 'A'}, {43, 'Z'}, {50, 'a'}, {79, '~'},
                        {80, '!'}, {94, '/'}, {95, ' '}, {96, ' '}};
  for (const Case& c : cases) EXPECT_EQ(a[c.cls - 1], c.symbol) << "class " << c.cls;
}

// Decoding takes the best class of each step, merges equal neighbours, drops blanks and averages
// the confidence of the symbols kept. Malformed input gives an empty text with confidence 0 and
// not an error.
TEST(Plates, CtcDecode) {
  const int A = plateClassOf('A'), B = plateClassOf('B'), blank = 0;
  struct Case {
    const char* name;
    std::vector<float> out;
    int classes;
    std::string text;
    double conf;
  };
  // In the first case the steps A 0.9, A 0.7, blank, A 0.8 form two runs of A. The 0.7 belongs to
  // the first run and adds nothing, so the confidence is (0.9 + 0.8) / 2 = 0.85. The blank's own
  // 0.9 stays out of the average too.
  const std::vector<Case> cases = {
      {"a blank between two reads keeps both",
       ctcRows({ctcStep(A, 0.9F), ctcStep(A, 0.7F), ctcStep(blank, 0.9F), ctcStep(A, 0.8F)}), kPlateClasses, "AA",
       (0.9 + 0.8) / 2},
      {"repeats without a blank are one", ctcRows({ctcStep(A, 0.9F), ctcStep(A, 0.5F), ctcStep(A, 0.7F)}),
       kPlateClasses, "A", 0.9},
      {"blanks only", ctcRows({ctcStep(blank, 0.9F), ctcStep(blank, 0.9F)}), kPlateClasses, "", 0},
      {"two symbols", ctcRows({ctcStep(A, 0.6F), ctcStep(B, 0.8F), ctcStep(blank, 0.99F)}), kPlateClasses, "AB", 0.7},
      {"a number count that is not whole rows", std::vector<float>(kPlateClasses * 2 + 1, 0.5F), kPlateClasses, "",
       0},
      {"fewer numbers than classes", std::vector<float>(5, 0.5F), kPlateClasses, "", 0},
      {"under two classes", {0.5F, 0.5F}, 1, "", 0},
      {"a class past the alphabet is left out, yet counts as the step's read", {0.1F, 0.1F, 0.8F, 0.1F, 0.8F, 0.1F},
       3, "0", 0.8},
      {"the first of equal classes wins", {0.1F, 0.45F, 0.45F}, 3, "0", 0.45},
  };
  for (const Case& c : cases) {
    // The cases of 3 classes have a one-symbol alphabet: class 2 has no symbol.
    const std::string_view alphabet = c.classes == 3 ? std::string_view("0") : plateAlphabet();
    const ctcText got = ctcDecode(c.out, c.classes, alphabet);
    EXPECT_EQ(got.text, c.text) << c.name;
    EXPECT_NEAR(got.conf, c.conf, 1e-6) << c.name;
  }

  // A value of 2.5 makes the rows raw scores: each step's confidence is its best class's softmax.
  std::vector<float> raw(3 * 2, 0.0F);
  // Only this row holds a value outside the range of probabilities. The second row, 0, 0, 1, would
  // pass as probabilities by itself, yet its softmax is expected below, so the choice between
  // scores and probabilities is made for the whole output and not row by row.
  raw[1] = 2.5F;                 // step 1: symbol "0"
  raw[3 + 2] = 1.0F;             // step 2: class 2, symbol "1"
  const ctcText got = ctcDecode(raw, 3, "01");
  EXPECT_EQ(got.text, "01");
  // The softmax of the best class, divided through by its own exponential: 1 / (1 + 2 × 0.082) =
  // 0.859 for the first step and 1 / (1 + 2 × 0.368) = 0.576 for the second, 0.718 on average.
  const double first = 1 / (1 + std::exp(-2.5) + std::exp(-2.5)), second = 1 / (1 + 2 * std::exp(-1.0));
  EXPECT_NEAR(got.conf, (first + second) / 2, 1e-6);
  // Probabilities slightly over 1 (rounding in the model) are still probabilities.
  const ctcText probs = ctcDecode(std::vector<float>{0.0F, 1.0005F, 0.0F}, 3, "01");
  EXPECT_EQ(probs.text, "0");
  // The value comes back as it is, neither cut to 1 nor put through a softmax, which would give
  // about 0.58.
  EXPECT_NEAR(probs.conf, 1.0005, 1e-6);
}

// Reads are cleaned, those that are too weak or not of a plate's length are dropped, and the rest
// are grouped by length. The heaviest group wins and is then voted on position by position.
TEST(Plates, VotePlate) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<plateRead> reads;
    plateVote want;
  };
  // The confidence is 1 minus the product of the reads' doubts, times the group's share of the
  // weight. For 0.9 and 0.8 that is 1 - 0.1 × 0.2 = 0.98. With a 7-character read at 0.5 beside
  // them the share is 1.7 / 2.2, and 0.98 × 0.773 gives 0.757. In the O and 0 case the O spelling
  // weighs 0.6 + 0.3 against 0.7, and the doubts give 1 - 0.4 × 0.3 × 0.7 = 0.916.
  const std::vector<Case> cases = {
      {"two agreeing reads", {{"AB123C", 0.9}, {"AB123C", 0.8}}, {"AB123C", 2, 0.98}},
      {"weak, short, long and unreadable reads don't count",
       {{"AB123C", 0.9}, {"ZZ999Z", 0.19}, {"AB", 0.95}, {"AB123CDEF", 0.95}, {"--", 0.9}, {"XY999Z", nan}},
       {"AB123C", 1, 0.9}},
      {"equal weight in a 6- and a 7-character group: the longer wins", {{"AB123C", 0.9}, {"AB1234C", 0.9}},
       {"AB1234C", 1, 0.45}},
      {"the group's share of all weight", {{"AB123C", 0.9}, {"AB123C", 0.8}, {"XY12345", 0.5}}, {"AB123C", 2, 0.757}},
      {"texts are cleaned", {{"ab-12 3c", 0.9}}, {"AB123C", 1, 0.9}},
      {"O and 0 share a key; the heavier spelling is written",
       {{"AB1O3C", 0.6}, {"AB103C", 0.7}, {"AB1O3C", 0.3}},
       {"AB1O3C", 3, 0.916}},
      {"a sure read weighs 0.999", {{"AB123C", 1.0}}, {"AB123C", 1, 0.999}},
      {"nothing", {}, {"", 0, 0}},
      {"nothing that counts", {{"AB123C", 0.1}, {"A", 0.9}}, {"", 0, 0}},
  };
  for (const Case& c : cases) {
    const plateVote got = votePlate(c.reads);
    EXPECT_EQ(got.plate, c.want.plate) << c.name;
    EXPECT_EQ(got.reads, c.want.reads) << c.name;
    // The comparison is exact because the vote rounds to three decimals: 0.75727 is expected as
    // 0.757.
    EXPECT_DOUBLE_EQ(got.conf, c.want.conf) << c.name;
  }

  // A split position goes to the smaller character, and its agreement counts only its share.
  const plateVote tie = votePlate(std::vector<plateRead>{{"AB123D", 0.5}, {"AB123C", 0.5}});
  EXPECT_EQ(tie.plate, "AB123C");
  // The count is of the reads in the winning group, including the one whose last character lost.
  EXPECT_EQ(tie.reads, 2);
  // Five positions agree fully and the last by half, so 5.5 of 6. The two reads together give 1 -
  // 0.5 × 0.5 = 0.75. The product is 0.6875, which lies midway between two rounded values, so the
  // tolerance admits either.
  EXPECT_NEAR(tie.conf, 5.5 / 6 * 0.75, 0.0006);
  // The key decides the position; the spelling follows the reads that agree on it.
  const plateVote folded = votePlate(std::vector<plateRead>{{"AB1Q3C", 0.4}, {"AB103C", 0.3}, {"AB183C", 0.5}});
  EXPECT_EQ(folded.plate, "AB1Q3C");  // key "0" weighs 0.7 against "8" at 0.5; "Q" outweighs "0"
}

// A record is seven numbers: image number, class, confidence, then left, top, right and bottom as
// fractions. The hit holds a corner with width and height instead, so 0.2, 0.6, 0.5, 0.7 becomes
// 0.2, 0.6, 0.3, 0.1.
TEST(Plates, SsdBest) {
  struct Case {
    const char* name;
    std::vector<float> records;
    int wantClass;
    std::optional<ssdHit> want;
  };
  // Order matters in several cases. After a negative image number even a good record is ignored. A
  // box that is too thin must not set the confidence to beat, or its 0.95 would hide the usable
  // 0.5 behind it. Clamping comes before the width is taken: -0.2 to 0.4 is 0.4 wide, not 0.6.
  const std::vector<Case> cases = {
      {"the wanted class only", {0, 1, 0.95F, 0, 0, 1, 1, 0, 2, 0.6F, 0.2F, 0.6F, 0.5F, 0.7F}, 2,
       ssdHit{{0.2, 0.6, 0.3, 0.1}, 0.6}},
      {"any class", {0, 1, 0.95F, 0, 0, 1, 1, 0, 2, 0.6F, 0.2F, 0.6F, 0.5F, 0.7F}, -1, ssdHit{{0, 0, 1, 1}, 0.95}},
      {"a class read rounded", {0, 1.9999F, 0.6F, 0.2F, 0.6F, 0.5F, 0.7F}, 2, ssdHit{{0.2, 0.6, 0.3, 0.1}, 0.6}},
      {"equal confidence: the later wins", {0, 2, 0.8F, 0.1F, 0.1F, 0.3F, 0.4F, 0, 2, 0.8F, 0.5F, 0.5F, 0.7F, 0.9F}, 2,
       ssdHit{{0.5, 0.5, 0.2, 0.4}, 0.8}},
      {"a lower confidence after a pick is not taken",
       {0, 2, 0.9F, 0.1F, 0.1F, 0.3F, 0.4F, 0, 2, 0.7F, 0.5F, 0.5F, 0.7F, 0.9F}, 2, ssdHit{{0.1, 0.1, 0.2, 0.3}, 0.9}},
      {"below the minimum", {0, 2, 0.44F, 0.1F, 0.1F, 0.3F, 0.4F}, 2, std::nullopt},
      {"a negative image number ends the list", {-1, 0, 0, 0, 0, 0, 0, 0, 2, 0.9F, 0.1F, 0.1F, 0.3F, 0.4F}, 2,
       std::nullopt},
      {"corners clamped", {0, 2, 0.9F, -0.2F, 0.5F, 0.4F, 1.3F}, 2, ssdHit{{0, 0.5, 0.4, 0.5}, 0.9}},
      {"under 0.01 wide: skipped, the next taken",
       {0, 2, 0.95F, 0.1F, 0.1F, 0.105F, 0.5F, 0, 2, 0.5F, 0.2F, 0.2F, 0.4F, 0.4F}, 2,
       ssdHit{{0.2, 0.2, 0.2, 0.2}, 0.5}},
      {"upside down: skipped", {0, 2, 0.95F, 0.1F, 0.5F, 0.4F, 0.2F}, 2, std::nullopt},
      {"a cut record is not read", {0, 2, 0.9F, 0.1F, 0.1F, 0.3F}, 2, std::nullopt},
  };
  for (const Case& c : cases) {
    // The minimum is 0.45 for all cases, so the record at 0.44 just misses it.
    const auto got = ssdBest(c.records, c.wantClass, 0.45);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (!got) continue;
    EXPECT_NEAR(got->box.X, c.want->box.X, 1e-6) << c.name;
    EXPECT_NEAR(got->box.Y, c.want->box.Y, 1e-6) << c.name;
    EXPECT_NEAR(got->box.W, c.want->box.W, 1e-6) << c.name;
    EXPECT_NEAR(got->box.H, c.want->box.H, 1e-6) << c.name;
    EXPECT_NEAR(got->conf, c.want->conf, 1e-6) << c.name;
  }
}

// A picture of one colour; its left half another, when given.
bgrImg platePicture(int w, int h, std::array<uint8_t, 3> bgr, std::optional<std::array<uint8_t, 3>> left = {}) {
  // Three bytes per pixel, row after row with no padding. The width is widened before multiplying
  // so that the size isn't computed in int.
  bgrImg img{w, h, std::vector<uint8_t>(static_cast<std::size_t>(w) * h * 3)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto& c = left && x < w / 2 ? *left : bgr;
      std::copy(c.begin(), c.end(), &img.pix[(static_cast<std::size_t>(y) * w + x) * 3]);
    }
  return img;
}

TEST(Plates, OcrTensorIsLeftAlignedAndScaled) {
  constexpr int H = 48, W = 320;
  const std::size_t plane = static_cast<std::size_t>(H) * W;
  // The tensor is planar: the whole blue plane, then green, then red, each H rows of W values.
  auto at = [&](const std::vector<float>& t, int c, int y, int x) {
    return t[c * plane + static_cast<std::size_t>(y) * W + x];
  };

  // 10 × 7 pixels at height 48: 48 × 10 / 7 = 68.6, rounded up to 69 columns.
  const bgrImg blue = platePicture(40, 20, {255, 0, 51});
  const std::vector<float> t = ocrTensor(blue, pixelRect{5, 5, 15, 12}, H, W);
  ASSERT_EQ(t.size(), 3 * plane);
  // A byte v becomes v / 127.5 - 1, so 255 gives 1, 0 gives -1 and 51 gives -0.6. Column 68 is the
  // last one used and 69 the first of the padding, whose 0 differs from black, which is -1.
  for (int y : {0, 23, 47}) {
    EXPECT_FLOAT_EQ(at(t, 0, y, 0), 1.0F);     // blue 255
    EXPECT_FLOAT_EQ(at(t, 1, y, 30), -1.0F);   // green 0
    EXPECT_FLOAT_EQ(at(t, 2, y, 68), -0.6F);   // red 51
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(at(t, c, y, 69), 0.0F) << c << " " << y;
      EXPECT_EQ(at(t, c, y, W - 1), 0.0F) << c << " " << y;
    }
  }

  // The rectangle's left edge is the tensor's: white then black across the columns used.
  const bgrImg halves = platePicture(100, 20, {0, 0, 0}, std::array<uint8_t, 3>{255, 255, 255});
  const std::vector<float> split = ocrTensor(halves, pixelRect{0, 0, 100, 20}, H, W);
  EXPECT_FLOAT_EQ(at(split, 1, 10, 0), 1.0F);
  EXPECT_FLOAT_EQ(at(split, 1, 10, 239), -1.0F);  // 48 × 100 / 20 = 240 columns
  EXPECT_EQ(at(split, 1, 10, 240), 0.0F);

  // A rectangle wider than the input's proportions fills it; one without pixels leaves zeros.
  const std::vector<float> wide = ocrTensor(halves, pixelRect{0, 0, 100, 5}, H, W);
  // 100 × 5 pixels at height 48 would need 960 columns, so the width is held to 320 and the last
  // column shows the black half instead of padding.
  EXPECT_FLOAT_EQ(at(wide, 0, 0, W - 1), -1.0F);
  // Left and right are both 10, so the rectangle has no width. The tensor must still have its full
  // size.
  const std::vector<float> none = ocrTensor(halves, pixelRect{10, 10, 10, 15}, H, W);
  ASSERT_EQ(none.size(), 3 * plane);
  EXPECT_TRUE(std::all_of(none.begin(), none.end(), [](float v) { return v == 0; }));
}

// ---- Reading a car's plate through the client ----

// A street: grey, with a dark car (200..440 × 100..300 of 640 × 360) carrying a white plate (280..360 ×
// 250..270).
constexpr normBox kPlateCar{200.0 / 640, 100.0 / 360, 240.0 / 640, 200.0 / 360};
// Fractions of the whole picture, not of the car, which is also how readCarPlate reports its box.
constexpr normBox kPlateOnCar{280.0 / 640, 250.0 / 360, 80.0 / 640, 20.0 / 360};

bgrImg plateStreet(int w = 640, int h = 360) {
  bgrImg img = platePicture(w, h, {90, 90, 90});
  auto paint = [&](normBox b, uint8_t v) {
    for (int y = static_cast<int>(b.Y * h); y < static_cast<int>((b.Y + b.H) * h); ++y)
      for (int x = static_cast<int>(b.X * w); x < static_cast<int>((b.X + b.W) * w); ++x)
        for (int c = 0; c < 3; ++c) img.pix[(static_cast<std::size_t>(y) * w + x) * 3 + c] = v;
  };
  // The car goes first, as the plate lies inside it and would be painted over.
  paint(kPlateCar, 40);
  paint(kPlateOnCar, 250);
  return img;
}

struct PlateRig : RecogniserRig {
  explicit PlateRig(fake::RecogniserFaults f = {}) {
    // The faults must be in place before Refresh, so that it meets the same service as the reads
    // that follow. Clearing the requests afterwards leaves only those of readCarPlate for asked()
    // and the tests to see.
    rec.set(f);
    // EXPECT and not ASSERT, since a fatal assertion returns from its function and can't be used
    // in a constructor.
    EXPECT_TRUE(det.Refresh(Ctx()));
    rec.clearRequests();
  }
  // Compares the whole request line, so only a binary inference call for exactly this model
  // counts.
  bool asked(std::string_view model) {
    const std::string line = fmt::format("POST /v2/models/{}/infer binary", model);
    for (const auto& r : rec.requests())
      if (r == line) return true;
    return false;
  }
};

fake::RecogniserFaults plateFaults(std::string text, float conf = 0.9F) {
  fake::RecogniserFaults f;
  f.plate = {std::move(text), conf};
  return f;
}

TEST(ReadCarPlate, ReadsThePlateOfTheCarInEitherInputForm) {
  struct Case {
    const char* name;
    bool interleaved;
    std::string text;
    bool read;
    std::string want;
  };
  const Case cases[] = {
      {"planar", false, "AB123C", true, "AB123C"},
      {"interleaved", true, "AB123C", true, "AB123C"},
      {"repeated letters need the blanks between them", false, "AA11BB", true, "AA11BB"},
      {"read text is cleaned", false, "ab-12 3c", true, "AB123C"},
      {"too short to be a plate: the box alone", false, "AB", false, ""},
      {"nothing read: the box alone", false, "", false, ""},
  };
  const bgrImg street = plateStreet();
  for (const Case& c : cases) {
    fake::RecogniserFaults f = plateFaults(c.text, 0.8F);
    f.plateInterleaved = c.interleaved;
    PlateRig rig(f);
    auto got = rig.det.readCarPlate(Ctx(), &street, kPlateCar);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->read, c.read) << c.name;
    EXPECT_EQ(got->text, c.want) << c.name;
    EXPECT_EQ(got->conf, c.read ? 0.8 : 0) << c.name;
    ASSERT_TRUE(got->box) << c.name;
    // Within the detector's resolution (a 300-pixel input over 264 pixels of picture).
    EXPECT_NEAR(got->box->X, kPlateOnCar.X, 2.0 / 640) << c.name;
    EXPECT_NEAR(got->box->Y, kPlateOnCar.Y, 2.0 / 360) << c.name;
    // Width and height can be off at both edges, so they get a pixel more than the corner.
    EXPECT_NEAR(got->box->W, kPlateOnCar.W, 3.0 / 640) << c.name;
    EXPECT_NEAR(got->box->H, kPlateOnCar.H, 3.0 / 360) << c.name;
  }
}

TEST(ReadCarPlate, NothingWithoutAPictureOrAPlate) {
  PlateRig rig(plateFaults("AB123C"));
  // A null picture is no error: the result is empty, and the service isn't asked at all.
  auto none = rig.det.readCarPlate(Ctx(), nullptr, kPlateCar);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->read);
  EXPECT_TRUE(rig.rec.requests().empty());

  // A car without a white plate: the detector's vehicle record is not a plate.
  const bgrImg plain = platePicture(640, 360, {40, 40, 40});
  auto car = rig.det.readCarPlate(Ctx(), &plain, kPlateCar);
  ASSERT_TRUE(car);
  EXPECT_FALSE(car->read);
  EXPECT_FALSE(car->box);
  EXPECT_FALSE(rig.asked(kPlateTextModel));
}

TEST(ReadCarPlate, SizeFloors) {
  // The vehicle's rectangle, grown by 5 % on every side: 39 pixels wide is too narrow for the detector.
  const bgrImg wide = platePicture(1000, 400, {40, 40, 40});
  // A car 35 pixels wide grows by 1.75 on each side, from 98.25 to 136.75, and covers 39 whole
  // pixels. At 36 it runs from 98.2 to 137.8 and covers 40, the least the detector is asked for.
  for (const auto& [w, detects] : {std::pair{35.0, false}, std::pair{36.0, true}}) {
    const normBox car{100.0 / 1000, 100.0 / 400, w / 1000, 200.0 / 400};
    const normBox grown{car.X - 0.05 * car.W, car.Y - 0.05 * car.H, car.W * 1.1, car.H * 1.1};
    ASSERT_EQ(pxRect(wide, grown.X, grown.Y, grown.W, grown.H).dx(), detects ? 40 : 39);
    PlateRig rig(plateFaults("AB123C"));
    auto got = rig.det.readCarPlate(Ctx(), &wide, car);
    ASSERT_TRUE(got) << got.error().message();
    // The picture has no plate, so both widths read nothing. Only the requests show whether the
    // detector ran.
    EXPECT_FALSE(got->read);
    EXPECT_EQ(rig.asked(kPlateDetectorModel), detects) << w;
  }

  // The plate's rectangle, grown by 12 % at the top and the bottom: 9 pixels high gives the box alone.
  // The detector's answer is fixed: a plate 7 or 8 pixels high in the vehicle's rectangle (about 440
  // pixels square), on a white band.
  bgrImg big = platePicture(1000, 1000, {90, 90, 90});
  for (int y = 380; y < 430; ++y)
    for (int x = 240; x < 560; ++x) std::fill_n(&big.pix[(static_cast<std::size_t>(y) * 1000 + x) * 3], 3, 250);
  const normBox car{0.2, 0.2, 0.4, 0.4};
  const normBox grown{car.X - 0.05 * car.W, car.Y - 0.05 * car.H, car.W * 1.1, car.H * 1.1};
  const pixelRect r = pxRect(big, grown.X, grown.Y, grown.W, grown.H);
  // With its top at row 400, a plate of 7 pixels grows by 0.84 at each end, to 399.16 and 407.84,
  // which is 9 rows. One of 8 grows by 0.96, to 399.04 and 408.96, which is 10 rows and enough to
  // be read.
  for (const auto& [px, reads] : {std::pair{7, false}, std::pair{8, true}}) {
    // The plate's top on a whole pixel, so that its grown rectangle's height is the plate's alone.
    const float top = static_cast<float>(r.dy() / 2) / static_cast<float>(r.dy());
    const float height = static_cast<float>(px) / static_cast<float>(r.dy());
    fake::RecogniserFaults f = plateFaults("AB123C");
    // The corners are fractions of the vehicle's grown rectangle, so the height is divided by that
    // rectangle's and not by the picture's. The second record's image number of -1 ends the list.
    f.answers[std::string(kPlateDetectorModel)]["detection_out"] = {0,  2, 0.9F, 0.2F, top, 0.8F, top + height,
                                                                    -1, 0, 0,    0,    0,   0,    0};
    PlateRig rig(f);
    auto got = rig.det.readCarPlate(Ctx(), &big, car);
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_TRUE(got->box);
    const normBox& b = *got->box;
    EXPECT_NEAR(b.H * 1000, px, 1e-3);
    const pixelRect plate = pxRect(big, b.X - 0.06 * b.W, b.Y - 0.12 * b.H, b.W * 1.12, b.H * 1.24);
    // Checks the test's own sums first, so that a change in pxRect's rounding shows here and not
    // as a wrong read.
    ASSERT_EQ(plate.dy(), reads ? 10 : 9);
    EXPECT_EQ(got->read, reads) << px;
    EXPECT_EQ(rig.asked(kPlateTextModel), reads) << px;
  }
}

TEST(ReadCarPlate, ModelFailuresAreErrors) {
  struct Case {
    const char* name;
    std::string model;
    std::vector<int64_t> shape;  // declared in place of the model's; empty: the model is missing
    std::string error;
  };
  // The detector's shape is refused by its number of dimensions, the text recogniser's also by its
  // values. The oversized width would need 3 × 48 × 1048576 floats, about 600 MB, so it has to be
  // refused before a tensor is made.
  const Case cases[] = {
      {"detector input of three numbers", std::string(kPlateDetectorModel), {1, 300, 300},
       "vehicle-license-plate-detection-barrier-0106 has an unexpected input data (1,300,300)"},
      {"text recogniser of a variable width", std::string(kPlateTextModel), {1, 3, 48, -1},
       "plate-ocr needs a fixed input shape like (1,3,48,320), it has x (1,3,48,-1)"},
      {"text recogniser of one channel", std::string(kPlateTextModel), {1, 1, 48, 320},
       "plate-ocr needs a fixed input shape like (1,3,48,320), it has x (1,1,48,320)"},
      {"text recogniser too large to allocate", std::string(kPlateTextModel), {1, 3, 48, 1 << 20},
       "plate-ocr needs a fixed input shape like (1,3,48,320), it has x (1,3,48,1048576)"},
      {"missing text recogniser", std::string(kPlateTextModel), {},
       "the model plate-ocr isn't on the recogniser service"},
      {"missing detector", std::string(kPlateDetectorModel), {},
       "the model vehicle-license-plate-detection-barrier-0106 isn't on the recogniser service"},
  };
  const bgrImg street = plateStreet();
  for (const Case& c : cases) {
    fake::RecogniserFaults f = plateFaults("AB123C");
    if (c.shape.empty())
      f.missing.insert(c.model);
    else
      f.shapes[c.model] = c.shape;
    PlateRig rig(f);
    auto got = rig.det.readCarPlate(Ctx(), &street, kPlateCar);
    // The street has a plate the detector can find, yet a text recogniser that fails makes the
    // whole call an error. The box alone is returned only when the text is no plate or the plate
    // is too small.
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
  }

  // A failing service is its error too.
  fake::RecogniserFaults down = plateFaults("AB123C");
  down.status = 500;
  PlateRig rig(down);
  auto got = rig.det.readCarPlate(Ctx(), &street, kPlateCar);
  ASSERT_FALSE(got);
  // rfind from position 0 tests how the message starts, which leaves the wording after the status
  // open.
  EXPECT_EQ(got.error().message().rfind("vehicle-license-plate-detection-barrier-0106: 500", 0), 0u)
      << got.error().message();
}

}  // namespace
}  // namespace wv
