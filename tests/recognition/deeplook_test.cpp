// The deep look's decisions: tiles, minimum scores, which followed objects count as subjects, change
// between frames, close-ups and crops, PPM headers, the summary line and the coverage counts.
#include "recognition/deeplook.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "events/event.h"
#include "people/identity.h"
#include "recognition/measure.h"

namespace wv {
namespace deeptest {

// Builds a followed object without a detector. The same box goes into both `box` and `Box`, so the
// two forms can't disagree. The defaults describe something seen in a single frame that has not
// moved, and two things made with the default box lie on exactly the same spot, which some cases
// below rely on.
seenObj thing(const std::string& label, const std::string& sub, double score, normBox box = {0.4, 0.3, 0.1, 0.4},
              int frames = 1, double moved = 0, int frame = 0) {
  seenObj o;
  o.Label = label;
  o.Sub = sub;
  o.Score = score;
  o.box = box;
  o.Box = box.slice();
  o.Frames = frames;
  o.Moved = moved;
  o.frame = frame;
  return o;
}

// Class stays empty, so a close-up case rests on label, sub, score and box alone.
objDet det(const std::string& label, const std::string& sub, double score, normBox box) {
  return objDet{.Label = label, .Sub = sub, .Class = "", .Score = score, .Box = box};
}

// A box of side 0.1 centred on (cx, cy).
normBox around(double cx, double cy, double side = 0.1) { return {cx - side / 2, cy - side / 2, side, side}; }

// Every sample of every channel is v. The width is widened to size_t before multiplying, so the
// byte count is not worked out in int.
bgrImg grey(int w, int h, uint8_t v) {
  bgrImg img{w, h, {}};
  img.pix.assign(static_cast<std::size_t>(w) * h * 3, v);
  return img;
}

// Collects the distinct left edges (x true) or top edges of the tiles in the order they first
// appear. Each column's edge comes back once per row, hence the search before adding. Nothing is
// sorted, so tiles in the wrong order would show.
std::vector<int> starts(const std::vector<pixelRect>& tiles, bool x) {
  std::vector<int> out;
  for (const pixelRect& r : tiles) {
    const int v = x ? r.X0 : r.Y0;
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  }
  return out;
}

TEST(GridTiles, CoversPicturesOfEveryShape) {
  // Forty squares are 8 columns by 5 rows, and the last ones end exactly on the far edges: 3240 +
  // 600 = 3840 and 1560 + 600 = 2160.
  const auto big = gridTiles(3840, 2160, 600);
  ASSERT_EQ(big.size(), 40u);
  // Starts are cut down from exact fractions of the whole span, not added up from a rounded step:
  // 3240 / 7 is 462.86, so the third start is 925, where 2 × 462 would give 924 and leave the last
  // tile short of the edge.
  EXPECT_EQ(starts(big, true), (std::vector<int>{0, 462, 925, 1388, 1851, 2314, 2777, 3240}));
  EXPECT_EQ(starts(big, false), (std::vector<int>{0, 390, 780, 1170, 1560}));
  EXPECT_EQ(big[1], (pixelRect{462, 0, 1062, 600}));  // columns inner, rows outer
  // Eight is the fewest that can cover this picture: three squares reach only 1800 of the 1920
  // pixels, so four columns are needed, and 1080 needs two rows.
  EXPECT_EQ(gridTiles(1920, 1080, 600).size(), 8u);
  // When the picture is lower than the side asked for, the square shrinks to the short edge, here
  // 300. Two of them cover 500 pixels by overlapping from 200 to 300.
  EXPECT_EQ(gridTiles(500, 300, 600), (std::vector<pixelRect>{{0, 0, 300, 300}, {200, 0, 500, 300}}));

  struct empty {
    int w, h, side;
  };
  // A zero or negative size gives an empty list, not a degenerate rectangle, so callers can loop
  // over the result without a check of their own.
  for (const empty& c : {empty{0, 100, 600}, empty{100, 0, 600}, empty{-5, 100, 600}, empty{100, 100, 0}})
    EXPECT_TRUE(gridTiles(c.w, c.h, c.side).empty()) << c.w << "x" << c.h << " side " << c.side;

  // A side of one pixel still steps forward: one square per pixel of the long side.
  EXPECT_EQ(gridTiles(1, 1, 600), (std::vector<pixelRect>{{0, 0, 1, 1}}));
  const auto thin = gridTiles(1, 50, 600);
  ASSERT_EQ(thin.size(), 50u);
  // The last square ends on row 50, the picture's edge, so nothing is left over and nothing
  // reaches outside.
  EXPECT_EQ(thin.back(), (pixelRect{0, 49, 1, 50}));
  EXPECT_EQ(gridTiles(70, 1, 600).size(), 70u);
}

TEST(DeepParts, WidePartsThenTheGrid) {
  struct tc {
    int w, h, parts;
  };
  // The number of wide parts follows the shape of the picture: a width of 2.3 times the height is
  // still one part, 2.4 times is two and 4.3 times is three.
  for (const tc& c : {tc{4300, 1000, 3}, tc{2300, 1000, 1}, tc{2400, 1000, 2}, tc{1920, 1080, 1}}) {
    // The expected list is put together from the two tilers themselves, so this test pins the
    // order (wide parts first, then the 600-pixel grid) and leaves the coordinates to the grid
    // test above.
    std::vector<pixelRect> want = tilesFor(c.w, c.h, c.parts);
    ASSERT_EQ(want.size(), static_cast<std::size_t>(c.parts));
    const auto grid = gridTiles(c.w, c.h, 600);
    want.insert(want.end(), grid.begin(), grid.end());
    EXPECT_EQ(deepParts(c.w, c.h), want) << c.w << "x" << c.h;
  }
  // One part for the whole picture plus the 40 grid squares counted in the first test.
  EXPECT_EQ(deepParts(3840, 2160).size(), 41u);
}

TEST(MinScoreFor, LowestOfTheMatchingClasses) {
  struct tc {
    const char* label;
    const char* sub;
    double want;
  };
  // Without a sub the lowest minimum of the label counts: a plain animal gets 0.5 although bird
  // has 0.6 and giraffe 0.7. The label is matched with its case, so "person" gets 0.45 while
  // "Person" falls to 0.5, the same as the unknown "boat".
  for (const tc& c : {tc{"animal", "", 0.5}, tc{"animal", "bird", 0.6}, tc{"animal", "Fox", 0.5},
                      tc{"vehicle", "Car", 0.4}, tc{"vehicle", "", 0.4}, tc{"animal", "Giraffe", 0.7},
                      tc{"person", "", 0.45}, tc{"Person", "", 0.5}, tc{"boat", "", 0.5}})
    EXPECT_DOUBLE_EQ(minScoreFor(c.label, c.sub), c.want) << c.label << "/" << c.sub;
}

std::vector<std::string> labels(const std::vector<seenObj>& v) {
  std::vector<std::string> out;
  for (const seenObj& o : v)
    out.push_back(o.Label + (o.Sub.empty() ? "" : "/" + o.Sub) + "@" + std::to_string(o.Score).substr(0, 4));
  return out;
}

TEST(DeepSubjects, TheRulesOfEachLabel) {
  const normBox car{0.1, 0.5, 0.2, 0.2};
  // Two boxes of equal size shifted sideways by d overlap by (0.2 - d) / (0.2 + d): with d = 0.02
  // that is 0.18 / 0.22.
  const normBox carNear{0.12, 0.5, 0.2, 0.2};               // IoU with car about 0.82
  // The shift here is 0.0963, which gives 0.1037 / 0.2963. It is a much weaker overlap than
  // carNear, yet still enough to count as lying on a parked car.
  const normBox iou035{0.1 + 0.2 * 0.4815, 0.5, 0.2, 0.2};  // IoU with car about 0.35
  struct tc {
    const char* name;
    std::vector<seenObj> objects;
    // Places known beforehand to hold a parked car. They are separate from vehicles standing still
    // among the objects themselves, which can also rule out a neighbour.
    std::vector<normBox> parked;
    std::vector<std::string> want;
  };
  // Being seen in more frames with movement lowers the bar: a bird passes at 0.46 when seen twice,
  // but not when seen once. Standing still raises it: a person at 0.65 over three frames fails
  // with a movement of 0.04 and passes with 0.1. A vehicle seen twice fails at 0.9 after moving
  // 0.2, but passes at 0.5 after moving 0.5. A rider of 0.5 makes a motorbike count without being
  // listed as a person. Overlapping persons are reduced to the better one, while a person and a
  // dog on one spot both stay.
  const std::vector<tc> cases{
      {"bird twice at 0.46", {thing("animal", "Bird", 0.46, around(0.5, 0.5), 2, 0.5)}, {}, {"animal/Bird@0.46"}},
      {"bird once needs 0.6", {thing("animal", "Bird", 0.46, around(0.5, 0.5), 1)}, {}, {}},
      {"cat at its bar", {thing("animal", "cat", 0.5)}, {}, {"animal/cat@0.50"}},
      {"fox at 0.49", {thing("animal", "Fox", 0.49)}, {}, {}},
      {"person still 0.65", {thing("person", "", 0.65, around(0.5, 0.5), 3, 0.04)}, {}, {}},
      {"person moving 0.65", {thing("person", "", 0.65, around(0.5, 0.5), 3, 0.1)}, {}, {"person@0.65"}},
      {"person once 0.59", {thing("person", "", 0.59)}, {}, {}},
      {"vehicle moved 0.2", {thing("vehicle", "Car", 0.9, car, 2, 0.2)}, {}, {}},
      {"vehicle on a parked car", {thing("vehicle", "Car", 0.9, iou035, 1)}, {car}, {}},
      {"vehicle beside a parked car", {thing("vehicle", "Car", 0.9, around(0.8, 0.2), 1)}, {car}, {"vehicle/Car@0.90"}},
      {"vehicle on a still one",
       {thing("vehicle", "Truck", 0.5, car, 3, 0.05), thing("vehicle", "Car", 0.9, carNear, 2, 0.5)},
       {},
       {}},
      {"still box needs a score of 0.3",
       {thing("vehicle", "Truck", 0.29, car, 3, 0.05), thing("vehicle", "Car", 0.9, carNear, 2, 0.5)},
       {},
       {"vehicle/Car@0.90"}},
      {"bicycle", {thing("vehicle", "bicycle", 0.95, car, 3, 1)}, {}, {}},
      {"motorbike alone", {thing("vehicle", "Motorbike", 0.9, car, 1)}, {}, {}},
      {"motorbike with a rider",
       {thing("vehicle", "Motorbike", 0.9, car, 1), thing("person", "", 0.5, {0.1, 0.42, 0.2, 0.2}, 1)},
       {},
       {"vehicle/Motorbike@0.90"}},
      {"motorbike with a faint rider",
       {thing("vehicle", "Motorbike", 0.9, car, 1), thing("person", "", 0.44, {0.1, 0.42, 0.2, 0.2}, 1)},
       {},
       {}},
      {"vehicle once needs 0.6", {thing("vehicle", "Car", 0.59, car, 1)}, {}, {}},
      {"vehicle twice 0.5", {thing("vehicle", "Car", 0.5, car, 2, 0.5)}, {}, {"vehicle/Car@0.50"}},
      {"other labels", {thing("boat", "", 0.99)}, {}, {}},
      {"two persons on one spot",
       {thing("person", "", 0.7, {0.4, 0.3, 0.1, 0.4}), thing("person", "", 0.8, {0.43, 0.3, 0.1, 0.4})},
       {},
       {"person@0.80"}},
      {"person and animal on one spot",
       {thing("animal", "Dog", 0.7), thing("person", "", 0.8)},
       {},
       {"person@0.80", "animal/Dog@0.70"}},
      {"best first, equal scores in order",
       {thing("animal", "Dog", 0.7, around(0.1, 0.1)), thing("person", "", 0.7, around(0.9, 0.9)),
        thing("person", "", 0.9, around(0.5, 0.5))},
       {},
       {"person@0.90", "animal/Dog@0.70", "person@0.70"}},
  };
  // The comparison covers order as well as membership: higher scores come first, and equal scores
  // keep the order of the input, so a dog listed before a person at 0.7 stays before it.
  for (const tc& c : cases) EXPECT_EQ(labels(deepSubjects(c.objects, c.parked)), c.want) << c.name;
}

TEST(Change, StillVehiclesDropAndOthersStay) {
  // Pictures of 200 × 100: the second has the box's area 14 or 15 levels brighter.
  const normBox box{0.25, 0.2, 0.5, 0.6};
  // Returns a copy of the grey picture with the box's area raised by the given amount in all three
  // channels. The box falls on whole pixels (0.25 × 200 = 50, 0.2 × 100 = 20), so no partly
  // covered edge blurs the measured change. The row stride of 200 is written into the index and
  // must follow the picture's width.
  auto brighter = [&](int by) {
    bgrImg b = grey(200, 100, 100);
    const pixelRect r = pxRect(b, box.X, box.Y, box.W, box.H);
    for (int y = r.Y0; y < r.Y1; ++y)
      for (int x = r.X0; x < r.X1; ++x)
        for (int k = 0; k < 3; ++k)
          b.pix[(static_cast<std::size_t>(y) * 200 + x) * 3 + k] = static_cast<uint8_t>(100 + by);
    return b;
  };
  const bgrImg a = grey(200, 100, 100);
  EXPECT_DOUBLE_EQ(boxChange(&a, &a, box), 0);
  const bgrImg b14 = brighter(14), b15 = brighter(15);
  // An even step of 15 levels inside the box reads as exactly 15. The unchanged surroundings don't
  // water it down.
  EXPECT_DOUBLE_EQ(boxChange(&a, &b15, box), 15);
  // The largest difference from the reference frame counts, not the average: against frame 0 the
  // others differ by 0 and 14, and the result is 14, not 7.
  EXPECT_DOUBLE_EQ(framesChange({a, a, b14}, thing("vehicle", "Car", 0.9, box, 3, 1, 0)), 14);
  // The reference frame is the object's own (held within the frames).
  const bgrImg b28 = brighter(28);
  // Against the middle frame both neighbours are 14 levels away, one darker and one brighter, so
  // the sign plays no part. The next line uses the same pictures with frame 0 as reference and
  // gets 28.
  EXPECT_DOUBLE_EQ(framesChange({a, b14, b28}, thing("vehicle", "Car", 0.9, box, 3, 1, 1)), 14);
  EXPECT_DOUBLE_EQ(framesChange({a, b14, b28}, thing("vehicle", "Car", 0.9, box, 3, 1, 0)), 28);
  // Frame 7 doesn't exist and is held to the last one, the plain grey a, from which the farthest
  // picture is 28 levels away. Falling back to the first frame would give 14.
  EXPECT_DOUBLE_EQ(framesChange({b14, b28, a}, thing("vehicle", "Car", 0.9, box, 3, 1, 7)), 28);
  // With a single frame there is nothing to compare, and the answer is 255, the largest difference
  // two samples can have. Unknown therefore reads as changed, so no vehicle is dropped for lack of
  // evidence.
  EXPECT_DOUBLE_EQ(framesChange({a}, thing("vehicle", "Car", 0.9, box)), 255);

  // Both subjects have the same box, score and movement, so a difference in what happens to them
  // can come from the label alone.
  const std::vector<seenObj> subjects{thing("vehicle", "Car", 0.9, box, 3, 1), thing("person", "", 0.9, box, 3, 1)};
  // A change of 14 drops the vehicle, while the person stays whatever the pictures show. The next
  // line has 15, and there the vehicle stays too, so the limit lies between the two.
  EXPECT_EQ(labels(withChange(subjects, {a, a, b14})), (std::vector<std::string>{"person@0.90"}));
  EXPECT_EQ(withChange(subjects, {a, a, b15}).size(), 2u);
  EXPECT_EQ(withChange(subjects, {a}).size(), 2u);  // one frame: nothing to compare

  struct tc {
    const char* name;
    const bgrImg* a;
    const bgrImg* b;
    normBox box;
  };
  const bgrImg other = grey(100, 100, 100);
  // Each of these can't be measured and gives 255. The narrow box is 0.004 × 200 = 0.8 pixels wide
  // and is compared on two identical pictures, so a result of 0 would mean that it had been
  // measured after all.
  for (const tc& c : {tc{"different sizes", &a, &other, box}, tc{"missing", &a, nullptr, box},
                      tc{"a box under 2 pixels", &a, &a, {0.5, 0.5, 0.004, 0.5}}})
    EXPECT_DOUBLE_EQ(boxChange(c.a, c.b, c.box), 255) << c.name;
}

TEST(CheckCloseup, CandidatesMatchesAndSwitches) {
  const normBox none{};
  // One row is one call of checkCloseup and the answer expected from it: the fields from label on
  // are the result, those before it the input.
  struct tc {
    const char* name;
    std::vector<objDet> dets;
    const char* kind;
    // Without a box, the distance of a detection is taken from the centre of the picture. With
    // one, it is taken from that box.
    bool hasBox;
    // Says that an animal was already suspected, which lowers the score a dog needs before it may
    // replace a person: 0.3 is refused without the hint and accepted with it.
    bool hint;
    normBox box;
    const char* label;
    const char* sub;
    bool found;
    // True when the match has another label than the one looked for. Finding a dog where a fox was
    // expected is not a switch, as both are animals.
    bool switched;
  };
  const normBox dogBox = around(0.5, 0.6);
  // A person of 0.35 is too faint to be found but still keeps a cat of 0.9 from taking its place;
  // at 0.29 it no longer does. Not every animal will do: a bear of 0.9 is refused for a fox, while
  // a dog of 0.25 is accepted and its sub taken over. A vehicle match keeps the sub that was asked
  // for, so a truck near the box still answers "Car". When nothing is found, label and sub come
  // back as they were passed in.
  const std::vector<tc> cases{
      {"person at distance 0.3",
       {det("person", "", 0.8, around(0.5, 0.8))},
       "person",
       false,
       false,
       none,
       "person",
       "",
       true,
       false},
      {"person at distance 0.4",
       {det("person", "", 0.8, around(0.5, 0.9))},
       "person",
       false,
       false,
       none,
       "person",
       "",
       false,
       false},
      {"dog for a person",
       {det("animal", "Dog", 0.55, dogBox)},
       "person",
       false,
       false,
       none,
       "animal",
       "Dog",
       true,
       true},
      {"faint dog for a person",
       {det("animal", "Dog", 0.3, dogBox)},
       "person",
       false,
       false,
       none,
       "person",
       "",
       false,
       false},
      {"faint dog with the hint",
       {det("animal", "Dog", 0.3, dogBox)},
       "person",
       false,
       true,
       none,
       "animal",
       "Dog",
       true,
       true},
      {"person 0.35 and cat 0.9",
       {det("person", "", 0.35, around(0.4, 0.5)), det("animal", "Cat", 0.9, around(0.6, 0.5))},
       "person",
       false,
       false,
       none,
       "person",
       "",
       false,
       false},
      {"person 0.29 and cat 0.9",
       {det("person", "", 0.29, around(0.4, 0.5)), det("animal", "Cat", 0.9, around(0.6, 0.5))},
       "person",
       false,
       false,
       none,
       "animal",
       "Cat",
       true,
       true},
      {"bear for an animal",
       {det("animal", "Bear", 0.9, around(0.5, 0.5))},
       "animal",
       false,
       false,
       none,
       "animal",
       "Fox",
       false,
       false},
      {"dog for an animal",
       {det("animal", "Dog", 0.25, around(0.5, 0.5))},
       "animal",
       false,
       false,
       none,
       "animal",
       "Dog",
       true,
       false},
      {"vehicle below its minimum",
       {det("vehicle", "Car", 0.34, around(0.5, 0.5))},
       "vehicle",
       false,
       false,
       none,
       "vehicle",
       "Car",
       false,
       false},
      {"vehicle near the box",
       {det("vehicle", "Truck", 0.4, around(0.25, 0.25))},
       "vehicle",
       true,
       false,
       around(0.2, 0.2),
       "vehicle",
       "Car",
       true,
       false},
      {"vehicle far from the box",
       {det("vehicle", "Truck", 0.9, around(0.8, 0.8))},
       "vehicle",
       true,
       false,
       around(0.2, 0.2),
       "vehicle",
       "Car",
       false,
       false},
  };
  for (const tc& c : cases) {
    // The sub looked for follows from the kind and is not in the table, so the "Car" and "Fox" in
    // the rows above must agree with these values.
    const closeupMatch m = checkCloseup(c.dets, c.kind,
                                        std::string(c.kind) == "vehicle"  ? "Car"
                                        : std::string(c.kind) == "animal" ? "Fox"
                                                                          : "",
                                        c.hasBox, c.hint, c.box);
    EXPECT_EQ(m.label, c.label) << c.name;
    EXPECT_EQ(m.sub, c.sub) << c.name;
    EXPECT_EQ(m.found, c.found) << c.name;
    EXPECT_EQ(m.switched, c.switched) << c.name;
    // A failed match must return an empty box, so that a caller can't cut out a place where
    // nothing was confirmed.
    if (!m.found) {
      EXPECT_EQ(m.box, normBox{}) << c.name;
    }
  }
  // With a box, the closer of two matches wins even at a lower score.
  const normBox box = around(0.3, 0.3);
  // The first person is 0.08 off in both directions, a distance of about 0.11, and the second lies
  // exactly on the box, so 0.5 beats 0.95.
  const closeupMatch m = checkCloseup({det("person", "", 0.95, around(0.38, 0.38)), det("person", "", 0.5, box)},
                                      "person", "", true, false, box);
  EXPECT_EQ(m.box, box);
}

TEST(CutBox, GrowsCentresAndKeepsInside) {
  // The frame's width and height and the least height m are in pixels, while both boxes are
  // fractions of the frame.
  struct tc {
    const char* name;
    int w, h, m;
    normBox box;
    normBox want;
  };
  // In the first row the box is 192 × 108 pixels. Growing it to a height of 400 gives a width of
  // 711, made even as 710, and centring it on (960, 540) puts the corner at (605, 340). In the odd
  // frame 1001 becomes 1000 for the same reason. At the far edge the grown box would start at 0.75
  // and is pushed back to 0.6, keeping its size. A box without height or a frame of unknown size
  // comes back unchanged.
  const std::vector<tc> cases{
      {"grown to 400 high",
       1920,
       1080,
       400,
       around(0.5, 0.5),
       {605.0 / 1920, 340.0 / 1080, 710.0 / 1920, 400.0 / 1080}},
      {"no height", 1920, 1080, 400, {0.1, 0.1, 0.2, 0}, {0.1, 0.1, 0.2, 0}},
      {"unknown frame", 0, 1080, 400, around(0.5, 0.5), around(0.5, 0.5)},
      {"wider than the frame, odd width", 1001, 1080, 1080, {0.0, 0.0, 0.5, 0.5}, {0, 0, 1000.0 / 1001, 1}},
      {"held at the far edge", 1000, 1000, 400, {0.9, 0.9, 0.1, 0.1}, {0.6, 0.6, 0.4, 0.4}},
      {"large enough already", 1000, 1000, 100, {0.2, 0.2, 0.3, 0.4}, {0.2, 0.2, 0.3, 0.4}},
  };
  for (const tc& c : cases) {
    const normBox got = cutBox(c.w, c.h, c.m, c.box);
    // The expected values are quotients of pixel counts, which doubles can't hold exactly, so they
    // are compared within a tiny tolerance.
    EXPECT_NEAR(got.X, c.want.X, 1e-9) << c.name;
    EXPECT_NEAR(got.Y, c.want.Y, 1e-9) << c.name;
    EXPECT_NEAR(got.W, c.want.W, 1e-9) << c.name;
    EXPECT_NEAR(got.H, c.want.H, 1e-9) << c.name;
  }
}

TEST(FrameDims, ReadsTheFirstLine) {
  struct tc {
    const char* out;
    int w, h;
  };
  // Blanks around the first line are ignored and so are later lines and further fields. A line
  // without a comma gives 0 for both sizes, but with one each side is judged alone: "abc,1080"
  // still yields the height. A negative number becomes 0, so callers have one value to test for
  // unknown.
  for (const tc& c : {tc{"1920,1080\n", 1920, 1080}, tc{"  640,360  \n800,600\n", 640, 360}, tc{"1920\n", 0, 0},
                      tc{"", 0, 0}, tc{"abc,1080", 0, 1080}, tc{"1920,1080,extra", 1920, 1080}, tc{"-5,10", 0, 10}})
    EXPECT_EQ(parseDims(c.out), std::make_pair(c.w, c.h)) << c.out;
}

TEST(ReadPPM, HeadersAndSamples) {
  std::string one = "P6\n2 1\n255\n";
  one += std::string("\x01\x02\x03\x04\x05\x06", 6);
  // The second picture's samples 0a, 0b and 0c are themselves whitespace characters. After the 255
  // a reader may take exactly one separator; skipping more would swallow samples as if they
  // belonged to the header.
  std::istringstream in(one + "P6 1 1 255 " + std::string("\x0a\x0b\x0c", 3));
  auto a = readPPM(in);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->width, 2);
  EXPECT_EQ(a->height, 1);
  // The file holds red, green, blue and the picture keeps blue, green, red, so 1 2 3 is stored as
  // 3 2 1.
  EXPECT_EQ(std::vector<uint8_t>(a->pix.data(), a->pix.data() + 6), (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));
  auto b = readPPM(in);  // the next picture follows straight on
  ASSERT_TRUE(b) << b.error().message();
  EXPECT_EQ(b->pix[0], 0x0c);

  struct tc {
    std::string text;
    const char* err;
  };
  // The header is judged before samples are read: 8000 × 5001, just over 40 million pixels, is
  // refused as a picture, not reported as cut short. A width that is not a number reads as 0 and
  // appears so in the message. Input that ends within the header or after two of its six sample
  // bytes is a cut-off picture. A long run without a separator stops as a bad header.
  const std::vector<tc> bad{
      {"P5 2 1 255\n", "unexpected picture (P5 2x1)"},   {"P6 0 1 255\n", "unexpected picture (P6 0x1)"},
      {"P6 2 1 65535\n", "unexpected picture (P6 2x1)"}, {"P6 8000 5001 255\n", "unexpected picture (P6 8000x5001)"},
      {"P6 x 1 255\n", "unexpected picture (P6 0x1)"},   {"P6 2 1 255\n\x01\x02", "unexpected end of picture"},
      {"P6 2 1", "unexpected end of picture"},           {std::string(100, 'P'), "unexpected picture header"},
  };
  for (const tc& c : bad) {
    std::istringstream s(c.text);
    auto r = readPPM(s);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message(), c.err) << c.text;
  }
}

TEST(PPMStream, PiecesOfAnySizeAndTheFirstBadPicture) {
  std::string two;
  // A picture takes 29 bytes: 11 of header and 3 × 2 × 3 = 18 samples. All its samples are the
  // same letter, so the channel order doesn't matter when pictures are told apart below.
  for (int i = 0; i < 2; ++i) two += "P6 3 2 255\n" + std::string(18, static_cast<char>('a' + i));
  // Pieces of 1 byte split the header everywhere, pieces of 7 run across the border between header
  // and samples, and 1000 hands over both pictures at once.
  for (std::size_t piece : {1u, 7u, 1000u}) {
    ppmStream s(3);
    for (std::size_t at = 0; at < two.size(); at += piece) s.feed(std::string_view(two).substr(at, piece));
    s.finish();
    ASSERT_EQ(s.pictures().size(), 2u) << piece;
    EXPECT_EQ(s.pictures()[1].pix[0], 'b');
    EXPECT_FALSE(s.error());
  }
  ppmStream s(3);
  // The first 29 bytes are exactly one good picture, so the bad header arrives in the same piece
  // as the end of a good one.
  s.feed(two.substr(0, 29) + "P7 3 2 255\n");
  // After a bad picture the stream asks for no more bytes, which tells the reading side to stop.
  EXPECT_EQ(s.want(), 0u);
  s.feed(two);  // nothing more is taken after a bad picture
  // The good picture read before the error is kept and can still be used.
  EXPECT_EQ(s.pictures().size(), 1u);
  ASSERT_TRUE(s.error());
  EXPECT_EQ(s.error()->message(), "unexpected picture (P7 3x2)");
}

// The filter thins the video to 5 pictures a second and keeps every third, which makes the gap 3 ×
// 0.2 = 0.6 seconds. The frames fall at 0, 0.6 and 1.2 seconds, inside the 1.50 that are read.
TEST(DeepFrameArgs, ThreeFramesSixHundredMillisecondsApartAsPPM) {
  // The start is rounded to milliseconds. Placed before -i, -ss seeks in the input instead of
  // decoding up to that point. The scale limits the width to 3840 without enlarging smaller
  // pictures, and -2 keeps the height even. With passthrough, ffmpeg doesn't fill the gaps left by
  // select with repeated frames.
  EXPECT_EQ(deepFrameArgs("/media/rec/yard-1.mp4", 12.3456),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "2", "-ss", "12.346",
                                      "-i", "/media/rec/yard-1.mp4", "-t", "1.50", "-an", "-vf",
                                      "fps=5,select='not(mod(n\\,3))',scale='min(3840,iw)':-2:flags=area", "-fps_mode",
                                      "passthrough", "-frames:v", "3", "-f", "image2pipe", "-vcodec", "ppm", "pipe:1"}));
}

// Makes an ended event by default; an end of 0 makes one that is still open. The data values are
// JSON texts.
Event eventOf(const std::string& label, int64_t start, const std::map<std::string, std::string>& data = {},
              int64_t end = 1) {
  Event ev;
  ev.ID = 1;
  ev.Camera = "yard";
  ev.Label = label;
  ev.Start = start;
  ev.End = end;
  // The text is stored as it stands, without parsing, which lets cases pass in values of the wrong
  // kind such as 7 or null.
  for (const auto& [k, v] : data) ev.Data[k] = json::Raw{v};
  return ev;
}

TEST(Tally, SummaryLines) {
  const int64_t now = 1'780'000'000'000;  // Thu 28 May 2026 20:26:40 UTC
  struct tc {
    const char* name;
    // The looks are added in this order, which need not follow their start times.
    std::vector<std::pair<int64_t, deepResult>> looks;  // start, result
    bool caughtUp;
    const char* msg;
    const char* reason;
  };
  // In the last row the looks started one day, three days and an hour, and fifteen minutes before
  // now. The two older ones make up the "2 from the last 7 days", and the oldest gives the date:
  // 20:26 less three days and one hour is Monday 19:26. The empty result is the one counted as
  // having no subject. Kinds are listed as person, vehicle, animal whatever the order found, and a
  // failed look is counted in the reason.
  const std::vector<tc> cases{
      {"two people, one named",
       {{now - 60'000, deepResult{.Found = {{"person", 2}}, .Named = {{"person", 1}}}}},
       false,
       "Looked closely at 1 event the quick look named nobody in: 2 people (1 named)",
       ""},
      {"an error, caught up",
       {{now - 60'000, deepResult{.Err = "no footage"}}},
       true,
       "Looked closely at 1 event the quick look named nobody in: nothing the recogniser could confirm",
       "1 could not be looked at (no footage left); all caught up for now"},
      {"catching up",
       {{now - 86'400'000, deepResult{}},
        {now - 3 * 86'400'000 - 3'600'000, deepResult{.Found = {{"vehicle", 1}, {"animal", 3}}}},
        {now - 900'000, deepResult{.Found = {{"person", 1}}, .Named = {{"person", 1}}}}},
       false,
       "Looked closely at 3 events the quick look named nobody in: 1 person (1 named), 1 vehicle (0 named), 3 "
       "animals (0 named)",
       "1 had no person, moving vehicle or animal in the full-quality picture (a parked car, shadow, web or rain); 2 "
       "from the last 7 days (catching up, back to Mon 25 May 19:26)"},
  };
  for (const tc& c : cases) {
    deepTally t;
    for (const auto& [start, r] : c.looks) t.add(eventOf("person", start), r, now);
    auto line = t.flush(nullptr, c.caughtUp);
    ASSERT_TRUE(line) << c.name;
    EXPECT_EQ(line->Msg, c.msg) << c.name;
    EXPECT_EQ(line->Reason, c.reason) << c.name;
    EXPECT_EQ(line->Source + "/" + line->Area + "/" + line->Kind, "local/people/info");
    // The first flush empties the tally, and an empty tally gives no line, even when caught up.
    EXPECT_FALSE(t.flush(nullptr, true)) << c.name << ": the tally starts afresh";
  }
}

TEST(Coverage, EachEventCountsOncePerKind) {
  const std::string seenPerson =
      R"({"by":"local","frames":3,"objects":[{"label":"person","score":0.8,"box":[0.1,0.1,0.2,0.4],"frames":3,"moved":1}]})";
  // Differs from the person above in label and sub, and in a movement of 0 over three frames,
  // which is what makes it a parked car.
  const std::string parkedCar =
      R"({"by":"local","frames":3,"objects":[{"label":"vehicle","sub":"Car","score":0.8,"box":[0.1,0.1,0.2,0.4],"frames":3,"moved":0}]})";
  const std::string namedDog = R"([{"id":4,"name":"Rex","kind":"animal","sid":9}])";
  struct tc {
    const char* name;
    Event ev;
    const char* source;
    std::map<std::string, coverageKind> want;
  };
  // Counts are of events, not of objects: two vehicles found give Seen 1, and a found count of 0
  // adds nothing. An ended event without a confirmed subject is Waiting until its deep look is
  // stored, and becomes an alarm if that look found nothing. A named dog counts for animals but
  // leaves the person event waiting, as no person has been confirmed.
  const std::vector<tc> cases{
      {"deep found nobody",
       eventOf("person", 1, {{"deep", R"({"at":1,"frames":3,"ms":5})"}}),
       "",
       {{"person", {.Alarms = 1}}}},
      {"before its deep look", eventOf("person", 1), "", {{"person", {.Waiting = 1}}}},
      {"still open", eventOf("person", 1, {}, 0), "", {}},
      {"seen person", eventOf("person", 1, {{"seen", seenPerson}}), "", {{"person", {.Seen = 1}}}},
      {"parked car is no subject", eventOf("vehicle", 1, {{"seen", parkedCar}}), "", {{"vehicle", {.Waiting = 1}}}},
      {"named dog in a person event",
       eventOf("person", 1, {{"who", namedDog}}),
       "",
       {{"person", {.Waiting = 1}}, {"animal", {.Seen = 1, .Named = 1}}}},
      {"deep found a vehicle",
       eventOf("vehicle", 1, {{"deep", R"({"at":1,"found":{"vehicle":2,"animal":0}})"}}),
       "",
       {{"vehicle", {.Seen = 1}}}},
      {"a sound", eventOf("person", 1), "sound", {}},
      {"a visit", eventOf("vehicle", 1), "visits", {}},
  };
  for (const tc& c : cases) {
    Event ev = c.ev;
    ev.Source = c.source;
    std::map<std::string, coverageKind> counts;
    coverageOf(ev, counts);
    std::map<std::string, coverageKind> want;
    // Each subject kind gets an entry even when its counts are zero, as with the event still open.
    for (std::string_view k : subjectKinds) want[std::string(k)] = {};
    for (const auto& [k, v] : c.want) want[k] = v;
    // Sounds and visits are passed over before any entry is made, so their map stays empty instead
    // of holding zeros.
    if (std::string(c.source) == "sound" || std::string(c.source) == "visits") want.clear();
    EXPECT_EQ(json::encode(counts), json::encode(want)) << c.name;
  }
}

TEST(DeepWanted, OnlyEndedSubjectEventsNobodyWasNamedIn) {
  struct tc {
    const char* name;
    Event ev;
    const char* source;
    bool want;
  };
  // Having the "deep" key at all marks an event as looked at, even when its value is null. A "who"
  // that can't be read counts as nobody named, so such an event still gets its look. Unlike
  // minScoreFor, the event label is matched without regard to case.
  const std::vector<tc> cases{
      {"person", eventOf("person", 1), "", true},
      {"label case ignored", eventOf("Person", 1), "", true},
      {"open", eventOf("person", 1, {}, 0), "", false},
      {"sound", eventOf("person", 1), "sound", false},
      {"visit", eventOf("vehicle", 1), "visits", false},
      {"motion", eventOf("motion", 1), "", false},
      {"looked at", eventOf("animal", 1, {{"deep", "null"}}), "", false},
      {"named", eventOf("person", 1, {{"who", R"([{"id":1,"name":"Ann","kind":"person","sid":2}])"}}), "", false},
      {"unreadable who", eventOf("person", 1, {{"who", "7"}}), "", true},
  };
  for (const tc& c : cases) {
    Event ev = c.ev;
    ev.Source = c.source;
    EXPECT_EQ(deepWanted(&ev), c.want) << c.name;
  }
  EXPECT_FALSE(deepWanted(nullptr));
}

TEST(AnimalHint, LabelJudgeOrSeen) {
  struct tc {
    const char* name;
    Event ev;
    bool want;
  };
  // One source is enough. The judge's answer counts on a plain motion event, and a single cat of
  // 0.4 that didn't move is enough in "seen", although that event is labelled as a person.
  const std::vector<tc> cases{
      {"label", eventOf("animal", 1), true},
      {"judge", eventOf("motion", 1, {{"judge", R"({"what":"animal","real":true})"}}), true},
      {"judge says person", eventOf("motion", 1, {{"judge", R"({"what":"person"})"}}), false},
      {"seen",
       eventOf(
           "person", 1,
           {{"seen",
             R"({"by":"local","frames":1,"objects":[{"label":"animal","sub":"Cat","score":0.4,"box":[0,0,0.1,0.1],"frames":1,"moved":0}]})"}}),
       true},
      {"nothing", eventOf("person", 1), false},
  };
  for (const tc& c : cases) EXPECT_EQ(animalHintOf(&c.ev), c.want) << c.name;
  EXPECT_FALSE(animalHintOf(nullptr));
}

TEST(DeepResult, StoredFormAndFoundCounts) {
  // Zero milliseconds must still be written, while an empty By, Found, Objects and Err are left
  // out of the text.
  deepResult r{.At = 5, .Frames = 3, .Ms = 0};
  EXPECT_EQ(deepJSON(r), R"({"at":5,"frames":3,"ms":0})");
  r.By = "video";
  r.Found = {{"person", 1}};
  r.Objects = {thing("person", "", 0.8)};
  r.Err = "x";
  // The whole text is compared, so the order of the fields is fixed too. The person has no sub,
  // and the key is missing rather than empty.
  EXPECT_EQ(deepJSON(r),
            R"({"at":5,"by":"video","frames":3,"ms":0,"found":{"person":1},"objects":[{"label":"person","score":0.8,)"
            R"("box":[0.4,0.3,0.1,0.4],"frames":1,"moved":0}],"err":"x"})");
  // Numbers are cut towards zero, 2.9 to 2 and -1.5 to -1, and a count given as a string is
  // skipped without spoiling the others.
  auto f = deepFound(json::Raw{R"({"found":{"person":2.9,"vehicle":"3","animal":-1.5}})"});
  ASSERT_TRUE(f);
  EXPECT_EQ(*f, (std::map<std::string, int>{{"person", 2}, {"animal", -1}}));
  // A record without "found" gives an empty map, but one that is not an object gives no value at
  // all. Callers can thus tell "nothing found" from "unreadable".
  EXPECT_EQ(deepFound(json::Raw{R"({"at":1})"}), (std::map<std::string, int>{}));
  EXPECT_FALSE(deepFound(json::Raw{"[1]"}));
}

}  // namespace deeptest
}  // namespace wv
