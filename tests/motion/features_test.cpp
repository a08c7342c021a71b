// Motion features, the junk score and its bars, the junk reasons and free-text reasons.
#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/camera.h"
#include "events/events.h"
#include "app/wire_motion.h"
#include "media/picturekit.h"
#include "motion/features.h"
#include "motion/share.h"

namespace wv {
namespace {

using testpics::greyWith;

// Two frames: a plain one, and the same with `changed` pixels of the region's first rows brightened.
std::vector<greyFrame> pairWith(int w, int h, int x0, int y0, int rowLen, int changed, uint8_t level = 200) {
  greyFrame a(static_cast<size_t>(w) * h, 100), b = a;
  // Fills rows of rowLen pixels from the corner (x0, y0): with rowLen 8, pixel 49 lands 6 rows
  // down and 1 column in. Nothing is clipped, so the caller must keep the block inside the frame.
  for (int i = 0; i < changed; ++i) b[static_cast<size_t>(y0 + i / rowLen) * w + x0 + i % rowLen] = level;
  return {a, b};
}

TEST(MotionFeatures, NeedsTwoFramesOfEightPixels) {
  std::vector<greyFrame> two(2, greyFrame(64, 50));
  auto f = motionFeatures(two, 8, 8, std::nullopt);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Frames, 2);
  // Two identical frames have no moving region to measure from, and the expected edge distance is
  // then 0.5. Dark is the brightness turned round: 1 - 50/255, which rounds to 0.804.
  EXPECT_EQ(f->Edge, 0.5);
  EXPECT_EQ(f->Dark, roundPlaces(1 - 50.0 / 255, 3));
  // Each refusal breaks one condition alone: a single frame, a height of 7, then a first frame of
  // 63 pixels where 8 × 8 needs 64.
  EXPECT_FALSE(motionFeatures(std::span(two).first(1), 8, 8, std::nullopt));
  EXPECT_FALSE(motionFeatures(std::vector<greyFrame>(2, greyFrame(56, 50)), 8, 7, std::nullopt));
  EXPECT_FALSE(motionFeatures(std::vector<greyFrame>{greyFrame(63, 50), greyFrame(64, 50)}, 8, 8, std::nullopt));
}

TEST(MotionFeatures, LeastActiveCountFollowsTheRegion) {
  // 400 × 200: the box (0.25, 0.25, 0.5, 0.5) is 200 × 100 pixels and needs 50 changed pixels; a tiny
  // box still needs 3.
  struct Case {
    normBox box;
    int changed;
    double active;
  } cases[] = {
      {{0.25, 0.25, 0.5, 0.5}, 49, 0}, {{0.25, 0.25, 0.5, 0.5}, 50, 1},
      {{0.25, 0.25, 0.025, 0.05}, 2, 0}, {{0.25, 0.25, 0.025, 0.05}, 3, 1},
  };
  // The rows sit on both sides of the bar. 50 of 20,000 pixels is one in 400; the tiny box is 10 ×
  // 10 pixels, where that share would be less than one pixel, so the floor of 3 decides.
  for (const auto& c : cases) {
    // The changed block starts at pixel (100, 50), the corner of both boxes, and its rows of 8 fit
    // even the 10 pixel wide box, so every changed pixel counts for the region.
    auto f = motionFeatures(pairWith(400, 200, 100, 50, 8, c.changed), 400, 200, c.box);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->Active, c.active) << c.changed;
    EXPECT_EQ(f->Area, roundPlaces(c.box.W * c.box.H, 3));
    // The edge is the smallest gap between the box and a side of the picture. Left and top are
    // both 0.25 here, and no right or bottom gap is smaller.
    EXPECT_EQ(f->Edge, 0.25);
  }
}

TEST(MotionFeatures, FlashesAddNothingButTheirCount) {
  // Frame 1 turns the whole picture bright; frames 2 and 3 move a small square.
  const int W = 160, H = 90;
  // Four frames make three pairs: into the flash, out of it, and the square's move. Shares such as
  // flash and active are therefore thirds.
  std::vector<greyFrame> frames = {greyWith(W, H, 60, {}), greyWith(W, H, 250, {}),
                                   greyWith(W, H, 60, {{40, 40, 10, 10, 200}}), greyWith(W, H, 60, {{50, 40, 10, 10, 200}})};
  auto f = motionFeatures(frames, W, H, std::nullopt);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Flash, roundPlaces(2.0 / 3, 3));  // into the flash and out of it
  EXPECT_EQ(f->Active, roundPlaces(1.0 / 3, 3));
  EXPECT_EQ(f->Flicker, roundPlaces(1.0 / 3, 3));
  EXPECT_EQ(f->Blown, 0);                                     // the flash's white pixels are not counted
  // The divisor leaves out the top 8 of the 90 rows: 200 changed pixels over 160 × 82 gives 0.015.
  EXPECT_EQ(f->Area, roundPlaces(200.0 / (W * (H - 8)), 3));  // the square's two places
  EXPECT_EQ(f->Travel, 0);                                    // one active pair: no track

  // Flashes at half the pairs or more with few active ones score as headlights.
  frames = {greyWith(W, H, 60, {}), greyWith(W, H, 250, {}), greyWith(W, H, 60, {}), greyWith(W, H, 60, {}),
            greyWith(W, H, 60, {})};
  // Five frames make four pairs, two of them flashes, so the share is exactly the 0.5 at which the
  // headlights rule applies, with no active pair at all.
  auto lights = motionFeatures(frames, W, H, std::nullopt);
  ASSERT_TRUE(lights);
  EXPECT_EQ(lights->Flash, 0.5);
  auto j = junkScore(lights, nullptr, 0);
  EXPECT_EQ(j.reason, "headlights");
  EXPECT_TRUE(j.firm);
  EXPECT_EQ(j.score, 0.97);
}

TEST(MotionFeatures, ATravellingSquare) {
  const int W = 160, H = 90;
  std::vector<greyFrame> frames;
  // The step equals the square's width, so successive squares touch without overlapping. The last
  // one starts at x 94 and still fits the picture.
  for (int k = 0; k < 8; ++k) frames.push_back(greyWith(W, H, 50, {{10 + 12 * k, 40, 12, 12, 240}}));
  auto f = motionFeatures(frames, W, H, std::nullopt);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Active, 1);
  // All seven pairs are active in one unbroken run, and that run counts once over the seven pairs.
  EXPECT_EQ(f->Flicker, roundPlaces(1.0 / 7, 3));
  EXPECT_EQ(f->Straight, 1);
  // Seven pairs give seven positions and so six steps between them: 72 pixels over a diagonal of
  // about 183.6 gives 0.392.
  EXPECT_EQ(f->Travel, roundPlaces(72 / std::hypot(160.0, 90.0), 3));  // 6 steps of 12 pixels
  EXPECT_EQ(f->Blown, 1);  // every changed pixel was white before or after
  // The background: every second row and column below the top band of the first frame, square included.
  const double bg = (36 * 240.0 + (3280 - 36) * 50.0) / 3280;
  // Sampling 80 columns by 41 rows gives 3280 points, 36 of them inside the 12 × 12 square. The
  // background comes to about 52.1, so bright is 0.737 and dark is 0.796.
  EXPECT_EQ(f->Bright, roundPlaces((240 - bg) / 255, 3));
  EXPECT_EQ(f->Dark, roundPlaces(1 - bg / 255, 3));
  // The area is the union of all eight places of the square, 96 × 12 pixels, over the 82 rows
  // below the top band: 0.088.
  EXPECT_EQ(f->Area, roundPlaces(96.0 * 12 / (W * (H - 8)), 3));
}

TEST(MotionFeatures, JSONAndVector) {
  MotionFeat f{0.25, 0.6, 0.1, 0.2, 0.1, 0.9, 0.5, 0.1, 0, 0.3, true, 12};
  EXPECT_EQ(json::encode(f),
            R"({"area":0.25,"edge":0.6,"bright":0.1,"blown":0.2,"travel":0.1,"straight":0.9,"active":0.5,)"
            R"("flicker":0.1,"flash":0,"dark":0.3,"night":true,"frames":12})");
  auto v = f.vec();
  // The vector follows the JSON order without frames, and some values are stretched: area 0.25
  // becomes 0.5 and travel 0.1 becomes 0.4, while edge 0.6 stops at 1. Models are trained on these
  // positions and scales, so a change here makes stored weights meaningless.
  std::array<float, 11> want{0.5f, 1.0f, 0.2f, 0.2f, 0.4f, 0.9f, 0.5f, 0.1f, 0.0f, 0.3f, 1.0f};
  for (size_t i = 0; i < 11; ++i) EXPECT_FLOAT_EQ(v[i], want[i]) << i;
}

TEST(MotionFeatures, MotionFeatOfReadsTheEventData) {
  struct Case {
    std::string mfeat;
    bool found;
    double area;
    bool night;
  } cases[] = {
      {R"({"area":0.2,"edge":0.1,"night":true,"frames":12})", true, 0.2, true},
      {R"({"area":"big","frames":3,"night":"yes"})", true, 0, false},  // wrong types count as 0
      {R"({"area":0.2,"frames":0})", false, 0, false},
      {R"({"area":0.2})", false, 0, false},
      {R"([0.2])", false, 0, false},
      {R"(not json)", false, 0, false},
  };
  // A positive frame count is what makes stored features usable: a missing count is refused just
  // like 0, while a wrong type in another field only zeroes that field.
  for (const auto& c : cases) {
    Event ev;
    ev.Data["mfeat"] = json::Raw{c.mfeat};
    auto f = motionFeatOf(ev);
    ASSERT_EQ(f.has_value(), c.found) << c.mfeat;
    if (f) {
      EXPECT_EQ(f->Area, c.area);
      EXPECT_EQ(f->Night, c.night);
    }
  }
  EXPECT_FALSE(motionFeatOf(Event{}));
}

TEST(JunkScore, FixedRulesAndTheLogisticPart) {
  // Every test 0: a medium subject away from the edges, moving a little, in daylight.
  const MotionFeat calm{0.1, 0.2, 0, 0, 0.05, 0.5, 0.5, 0, 0, 0.3, false, 10};
  // Copies calm and changes only the fields a row names, so each row shows the effect of those
  // fields alone.
  auto with = [&](auto change) {
    MotionFeat f = calm;
    change(f);
    return f;
  };
  struct Case {
    const char* name;
    std::optional<MotionFeat> f;
    double spot;
    JunkVerdict want;
  } cases[] = {
      {"no features", std::nullopt, 0, {"", false, 0}},
      {"every test 0", calm, 0, {"other", false, 0.08}},
      {"spot level 1", calm, 1, {"other", false, 0.38}},
      {"small, near the edge, wandering, still", with([](MotionFeat& f) { f.Area = 0.01, f.Edge = 0.05, f.Travel = 0.01; }), 0,
       {"other", false, 0.95}},
      {"crossing, large, daylight", with([](MotionFeat& f) { f.Area = 0.2, f.Travel = 0.2, f.Straight = 0.9; }), 0,
       {"other", false, 0}},
      {"headlights", with([](MotionFeat& f) { f.Flash = 0.5, f.Active = 0.2; }), 0, {"headlights", true, 0.97}},
      {"insect: short, barely active, still", with([](MotionFeat& f) { f.Active = 0.2, f.Travel = 0.02, f.Frames = 6; }), 0,
       {"insect", true, 0.93}},
      {"insect: no active pair in 6 frames", with([](MotionFeat& f) { f.Active = 0, f.Frames = 6, f.Travel = 0; }), 0,
       {"insect", true, 0.93}},
      {"no active pair in 5 frames", with([](MotionFeat& f) { f.Active = 0, f.Frames = 5; }), 0, {"other", false, 0.5}},
      {"still glare: web", with([](MotionFeat& f) { f.Blown = 0.5, f.Travel = 0.025; }), 0, {"web", false, 0.77}},
      {"still at night: web", with([](MotionFeat& f) { f.Night = true, f.Travel = 0.025; }), 0, {"web", false, 0.5}},
      {"moving glare: insect", with([](MotionFeat& f) { f.Bright = 0.35; }), 0, {"insect", false, 0.43}},
      {"large area: shadow", with([](MotionFeat& f) { f.Area = 0.35; }), 0, {"shadow", false, 0.02}},
  };
  for (const auto& c : cases) {
    // Without a model the score is the formula's own. Calm gives 1/(1+e^2.5), or 0.08; a spot
    // level of 1 adds 2 to the exponent, and 1/(1+e^0.5) is 0.38.
    JunkVerdict got = junkScore(c.f, nullptr, c.spot);
    EXPECT_EQ(got.reason, c.want.reason) << c.name;
    EXPECT_EQ(got.firm, c.want.firm) << c.name;
    EXPECT_EQ(got.score, c.want.score) << c.name;
  }

  // Blended with the shared model: a model that always says 0.5, at its own weight or 0.4.
  sharedModel m;
  m.Samples = 50;
  // With weights and bias all zero the logistic gives 0.5 for any input, so the blend can be
  // worked out by hand. At the default weight it is 0.6 × 0.076 + 0.4 × 0.5, or 0.25; at weight
  // 0.25 it is 0.18.
  m.Logistic = sharedModel::logistic{std::vector<double>(11, 0), 0};
  const double p = 1 / (1 + std::exp(2.5));
  EXPECT_EQ(junkScore(calm, &m, 0).score, roundPlaces(0.6 * p + 0.4 * 0.5, 2));
  m.weight = 0.25;
  EXPECT_EQ(junkScore(calm, &m, 0).score, roundPlaces(0.75 * p + 0.25 * 0.5, 2));
  m.Samples = 49;  // too few examples behind it
  EXPECT_EQ(junkScore(calm, &m, 0).score, 0.08);
  // The example count goes back to 50 so that the vector length is the one reason left for
  // ignoring the model.
  m.Samples = 50;
  m.Logistic->W.resize(10);  // trained for another vector
  EXPECT_EQ(junkScore(calm, &m, 0).score, 0.08);
}

TEST(JunkScore, AlertBarOf) {
  struct Case {
    double sure;
    std::string alerts;
    AlertBar want;
  } cases[] = {
      {0, "", {true, false, 0.85, 0.75}},      {0.3, "", {true, false, 0.85, 0.75}},
      {1.0, "", {true, false, 0.85, 0.75}},    {0.7, "", {true, false, 0.7, 0.75}},
      {0.9, "fewer", {true, true, 0.75, 0.6}}, {0.6, "fewer", {true, true, 0.6, 0.6}},
      {0.9, "all", {false, false, 0.9, 1.01}}, {0.5, "balanced", {true, false, 0.5, 0.75}},
  };
  // A sureness of 0, 0.3 or 1.0 is out of range and falls back to 0.85, while 0.5 and 0.7 are
  // kept. "fewer" caps it at 0.75, so 0.9 is lowered and 0.6 is not. Under "all" the junk bar is
  // 1.01, which a score of at most 1 cannot reach.
  for (const auto& c : cases) {
    LearnCfg cfg;
    cfg.Sure = c.sure;
    cfg.Alerts = c.alerts;
    AlertBar got = alertBarOf(cfg);
    EXPECT_EQ(got.act, c.want.act) << c.sure << c.alerts;
    EXPECT_EQ(got.fewer, c.want.fewer) << c.sure << c.alerts;
    EXPECT_EQ(got.sure, c.want.sure) << c.sure << c.alerts;
    EXPECT_EQ(got.junk, c.want.junk) << c.sure << c.alerts;
  }
}

TEST(JunkScore, NormalizeReason) {
  struct Case {
    std::string in, want;
  } cases[] = {{"  Spider Web  ", "web"}, {"Rain", "rain"},        {"snow", "rain"},     {"birds", "other"},
               {"", ""},                 {"   ", ""},             {"WEB", "web"},       {"moth", "insect"},
               {"rain or insects", "insect"}, {"Our Pet", "pet"}, {"shadow or headlights", "shadow"},
               {"wind", "plants"},       {"car lights", "headlights"}, {"parked", "parked"}, {"cobweb", "web"}};
  // Case and outer spaces do not matter, and text that matches nothing becomes "other", but empty
  // text stays empty. When two reasons appear, their place in the text does not decide: "rain or
  // insects" gives insect.
  for (const auto& c : cases) EXPECT_EQ(normalizeReason(c.in), c.want) << c.in;
  ASSERT_EQ(junkReasons.size(), 10u);
  EXPECT_EQ(junkReasons[0].Key, "web");
  EXPECT_EQ(junkReasons[9].Name, "Something else");
}

TEST(Pictures, GreyOfAndIsGreyPicture) {
  rgbaPicture p = testpics::filled(320, 180, {200, 100, 50});
  // Zeroes only the red byte of each four-byte pixel, so that one row shows both the channel
  // weights and which column was sampled.
  for (int x = 160; x < 320; ++x) p.pix[(static_cast<size_t>(0) * 320 + x) * 4] = 0;  // first row's right half
  greyPicture g = greyOf(p, 160);
  EXPECT_EQ(g.width, 160);
  EXPECT_EQ(g.height, 90);
  // The weighted sum is cut to a whole number: 124200/1000 is 124 with red, and 64400/1000 is 64
  // without it.
  EXPECT_EQ(g.pix[0], (299 * 200 + 587 * 100 + 114 * 50) / 1000);
  EXPECT_EQ(g.pix[100], (587 * 100 + 114 * 50) / 1000);  // sampled from column 200 of row 0
  // A target wider than the picture does not enlarge it.
  greyPicture same = greyOf(p, 480);
  EXPECT_EQ(same.width, 320);
  EXPECT_EQ(same.height, 180);
  // Scaling 1000 × 10 down to 160 wide would leave 1 or 2 rows; the height is held at 8, the least
  // that motionFeatures accepts.
  EXPECT_EQ(greyOf(testpics::filled(1000, 10, {1, 2, 3}), 160).height, 8);

  EXPECT_FALSE(isGreyPicture(p));
  // Channels a few steps apart still count as grey, and an empty picture does not.
  EXPECT_TRUE(isGreyPicture(testpics::filled(64, 48, {90, 92, 95})));
  EXPECT_FALSE(isGreyPicture(rgbaPicture{}));
}

TEST(Pictures, GifMotionFeaturesFollowTheSquare) {
  // 320 × 180, a 40 × 40 white square crossing from x 20 to about x 210 at y 70 over 2 seconds.
  const std::string gif = testpics::ffmpegGif(
      "color=c=black:s=320x180:r=10:d=2[bg];color=c=white:s=40x40:r=10:d=2[sq];"
      "[bg][sq]overlay=x='20+t*100':y=70,format=rgb8[v]",
      2);
  ASSERT_GT(gif.size(), 100u) << "ffmpeg made no animation";
  auto [f, box] = gifMotionFeatures(motionPictures(), gif, json::Raw{});
  ASSERT_TRUE(f);
  ASSERT_TRUE(box);
  // Twenty frames were drawn, 2 seconds at 10 per second, but 12 are measured.
  EXPECT_EQ(f->Frames, 12);
  EXPECT_GT(f->Travel, 0.35);  // about 90 of the 184 pixels of the diagonal at 160 × 90
  EXPECT_LT(f->Travel, 0.6);
  EXPECT_GT(f->Straight, 0.9);
  EXPECT_NEAR(box->X, 20.0 / 320, 0.05);
  // The right side is the square's last position plus its own width: 210 + 40 of 320 pixels.
  EXPECT_NEAR(box->X + box->W, 250.0 / 320, 0.06);
  EXPECT_NEAR(box->Y, 70.0 / 180, 0.06);
  EXPECT_EQ(f->Area, roundPlaces(box->W * box->H, 3));

  // Cut from the lower right quarter of a larger picture, the box maps into that quarter.
  auto [fc, inCrop] = gifMotionFeatures(motionPictures(), gif, json::Raw{"[0.5,0.5,0.5,0.5]"});
  ASSERT_TRUE(inCrop);
  // The crop starts at 0.5 and is 0.5 wide, so a position is halved and shifted while a width is
  // only halved.
  EXPECT_NEAR(inCrop->X, 0.5 + box->X / 2, 0.001);
  EXPECT_NEAR(inCrop->W, box->W / 2, 0.001);
  // The edge distance is measured after the mapping, against the sides of the larger picture, so a
  // subject beside the crop's border does not count as near the edge.
  EXPECT_EQ(fc->Edge, roundPlaces(std::min({inCrop->X, inCrop->Y, 1 - inCrop->X - inCrop->W, 1 - inCrop->Y - inCrop->H}), 3));

  // Unreadable bytes give two empty results instead of an error.
  auto [none, noBox] = gifMotionFeatures(motionPictures(), "not a gif", json::Raw{});
  EXPECT_FALSE(none);
  EXPECT_FALSE(noBox);
}

}  // namespace
}  // namespace wv
