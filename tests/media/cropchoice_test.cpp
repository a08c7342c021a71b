// Choosing the crop, the still position and the still box.
#include <cmath>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "media/cropchoice.h"
#include "picturekit.h"

namespace wv {
namespace {

constexpr double kWide = 16.0 / 9;

// The expected boxes are written to four places while the results carry full doubles, so both must
// be rounded before an exact comparison.
normBox round4(const normBox& b) { return {roundPlaces(b.X, 4), roundPlaces(b.Y, 4), roundPlaces(b.W, 4), roundPlaces(b.H, 4)}; }

// Boxes are fractions of the picture, so a 4:3 shape depends on its aspect. Padding the second box
// gives 0.16 × 0.64 around the centre 0.45; in a 16:9 picture 4:3 needs a width of 0.64 × 0.75 =
// 0.48, so x is 0.21. In a 4:3 picture the width equals the height, 0.64.
TEST(CropChoice, CropPadded) {
  struct Case {
    normBox box;
    double padX, padY, aspect;
    std::optional<normBox> want;
  } cases[] = {
      {{0.495, 0.495, 0.01, 0.01}, 0, 0, kWide, normBox{0.41, 0.41, 0.18, 0.18}},  // the smallest crop
      {{0.4, 0.3, 0.1, 0.4}, 0.03, 0.12, kWide, normBox{0.21, 0.18, 0.48, 0.64}},   // widened to 4:3
      {{0.4, 0.3, 0.1, 0.4}, 0.03, 0.12, 4.0 / 3, normBox{0.13, 0.18, 0.64, 0.64}},
      {{0, 0, 0.2, 0.2}, 0.06, 0.06, kWide, normBox{0, 0, 0.32, 0.32}},  // pushed inside, never cut
      {{0.2, 0.1, 0.5, 0.8}, 0.15, 0.24, kWide, std::nullopt},           // over 60 % of the picture
      {{0.495, 0.495, 0.01, 0.01}, 0, 0, 0, normBox{0.41, 0.41, 0.18, 0.18}},  // no aspect: 16:9
  };
  for (const auto& c : cases) {
    auto got = cropPadded(c.box, c.padX, c.padY, c.aspect);
    // Must stop the test on a mismatch, since *c.want is read below.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.box.X << " " << c.aspect;
    if (got) {
      EXPECT_EQ(round4(*got), *c.want) << c.box.X << " " << c.aspect;
    }
  }
}

TEST(CropChoice, ChooseCrop) {
  // near overlaps the event box, which ends at x 0.5; far starts only at 0.85.
  subjectFinding near{{0.45, 0.35, 0.1, 0.2}, 0.05, 0.1, {}};
  subjectFinding far{{0.85, 0.7, 0.1, 0.2}, 0.05, 0.1, {}};
  const normBox ev{0.4, 0.3, 0.1, 0.2};
  auto evOnly = cropPadded(ev, 0.03, 0.06, kWide);
  struct Case {
    const char* name;
    std::optional<normBox> ev;
    std::optional<subjectFinding> subject;
    double aspect;
    std::optional<normBox> want;
  } cases[] = {
      {"event box joined with a nearby subject", ev, near, kWide, cropPadded(ev.unionWith(near.box), 0.03, 0.06, kWide)},
      {"subject far from the event box", ev, far, kWide, evOnly},
      {"event box alone", ev, std::nullopt, kWide, evOnly},
      {"subject alone", std::nullopt, near, kWide, cropPadded(near.box, 0.3 * 0.05, 0.3 * 0.1, kWide)},
      {"neither, 32:9", std::nullopt, std::nullopt, 32.0 / 9, normBox{0.25, 0, 0.5, 1}},
      {"neither, 2.4:1", std::nullopt, std::nullopt, 2.4, normBox{0.1296, 0, 0.7407, 1}},
      {"neither, 2.3:1", std::nullopt, std::nullopt, 2.3, std::nullopt},
  };
  // The joined crop is padded by 0.3 of the event box's own size (0.03 and 0.06), not of the
  // union's. With neither box, a wide picture gets a centred 16:9 part: at 2.4:1 that is 1.7778 /
  // 2.4 = 0.7407 of the width, while 2.3:1 gets no crop.
  for (const auto& c : cases) {
    auto got = chooseCrop(c.ev, c.subject, c.aspect);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(round4(*got), round4(*c.want)) << c.name;
    }
  }
  // The subject's typical size pads it when larger than half its box.
  subjectFinding typ{{0.45, 0.35, 0.1, 0.2}, 0.2, 0.3, {}};
  // The padding is 0.3 of the typical size: 0.3 × 0.2 = 0.06 and 0.3 × 0.3 = 0.09.
  EXPECT_EQ(chooseCrop(std::nullopt, typ, kWide), cropPadded(typ.box, 0.06, 0.09, kWide));
}

TEST(CropChoice, StillFrameAndStillBox) {
  const normBox crop{0.3, 0.3, 0.4, 0.4};
  const normBox small{0.05, 0.05, 0.05, 0.05}, large{0.4, 0.4, 0.2, 0.2};
  std::vector<normBox> frames = {{}, small, large, {}};
  auto pos = stillFrame(frames, crop);
  ASSERT_TRUE(pos);
  // A position is index / (count - 1): large is at index 2 of four frames. small lies outside the
  // crop.
  EXPECT_DOUBLE_EQ(*pos, 2.0 / 3);
  EXPECT_FALSE(stillFrame(std::vector<normBox>{large}, crop));  // a position needs two frames
  EXPECT_FALSE(stillFrame(std::vector<normBox>{{}, {}}, crop));
  // Equal scores: the first wins.
  EXPECT_DOUBLE_EQ(*stillFrame(std::vector<normBox>{large, large, large}, crop), 0);

  struct Case {
    std::vector<normBox> frames;
    double pos;
    std::optional<normBox> want;
  } cases[] = {
      {{small, large, {}}, 0, small.unionWith(large)},
      {{small, large, {}}, 0.5, large.unionWith(small)},  // its neighbour after is a zero box
      {{small, {}, large}, 0.5, std::nullopt},             // a zero box at the index
      {{small, large, small}, 1.4, small.unionWith(large)},
      {{small, large, small}, -3, small.unionWith(large)},
      {{}, 0.5, std::nullopt},
      {{large}, 0.9, large},
  };
  // The position picks a frame, 0.5 of three being index 1, and is clamped first: 1.4 means the
  // last frame and -3 the first. That frame's box is joined with a neighbour's, and a lone frame
  // gives its own box.
  for (const auto& c : cases) EXPECT_EQ(stillBox(c.frames, c.pos), c.want) << c.pos;
}

}  // namespace
}  // namespace wv
