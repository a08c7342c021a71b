// The subject finders on small synthetic frame sets: a moving blob, two blobs of one subject, an even
// brightening, a flickering cell, a bright band at a side, frames where most cells change, tracks that
// miss frames, and a subject too large to be one.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "media/subject.h"
#include "picturekit.h"

namespace wv {
namespace {

using testpics::greyWith;
using testpics::movingSquare;

constexpr int W = 160, H = 90;  // findSubject: 3-pixel cells, 54 × 30; motionBox: 4-pixel cells
constexpr double kPx = 1.0 / W, kPy = 1.0 / H;

// Pseudo-random grey noise: a frame in which nearly every pixel changes.
greyFrame noise(uint32_t seed) {
  greyFrame f(W * H);
  for (auto& v : f) {
    seed = seed * 1664525u + 1013904223u;
    v = static_cast<uint8_t>(seed >> 24);
  }
  return f;
}

// Expects the box to span pixels [x0, x1) × [y0, y1) give or take one findSubject cell.
void expectSpan(const normBox& b, double x0, double y0, double x1, double y1, double cellPx = 3) {
  EXPECT_NEAR(b.X, x0 * kPx, cellPx * kPx) << "left";
  EXPECT_NEAR(b.X + b.W, x1 * kPx, cellPx * kPx) << "right";
  EXPECT_NEAR(b.Y, y0 * kPy, cellPx * kPy) << "top";
  EXPECT_NEAR(b.Y + b.H, y1 * kPy, cellPx * kPy) << "bottom";
}

TEST(FindSubject, FollowsAMovingBlob) {
  // A 15-pixel square crossing from x 20 to x 86 (6 pixels, 2 cells, a frame) at y 40.
  auto frames = movingSquare(W, H, 12, 20, 40, 6, 0, 15);
  auto s = findSubject(frames, W, H);
  ASSERT_TRUE(s);
  expectSpan(s->box, 20, 40, 101, 55);
  ASSERT_EQ(s->frames.size(), 12u);
  for (size_t k = 0; k < 12; ++k) {
    ASSERT_TRUE(s->frames[k].usable()) << k;
    EXPECT_NEAR(s->frames[k].X + s->frames[k].W, (20 + 6 * k + 15) * kPx, 3 * kPx) << k;
  }
  EXPECT_GT(s->typicalW, 14 * kPx);
  EXPECT_LT(s->typicalW, 25 * kPx);  // the square and the trail it leaves
  EXPECT_NEAR(s->typicalH, 15 * kPy, 3 * kPy);

  // Frames shorter than the picture are dropped, longer ones cut; fewer than 3 left is not enough.
  auto withJunk = frames;
  withJunk.insert(withJunk.begin() + 3, greyFrame(100, 0));
  for (auto& f : withJunk) f.resize(f.size() + (f.size() == W * H ? 7 : 0), 255);
  auto again = findSubject(withJunk, W, H);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->box, s->box);
  std::vector<greyFrame> two(frames.begin(), frames.begin() + 2);
  EXPECT_FALSE(findSubject(two, W, H));
  EXPECT_FALSE(findSubject(frames, 7, 90));
}

TEST(FindSubject, JoinsTwoBlobsOfOneSubject) {
  // A head and a body a row of cells apart, moving together: two blobs, two tracks, one subject.
  std::vector<greyFrame> frames;
  for (int k = 0; k < 10; ++k) {
    int x = 30 + 6 * k;
    frames.push_back(greyWith(W, H, 60, {{x, 36, 12, 12, 200}, {x - 3, 51, 18, 15, 200}}));
  }
  auto s = findSubject(frames, W, H);
  ASSERT_TRUE(s);
  expectSpan(s->box, 27, 36, 30 + 54 + 15, 66);
  for (const auto& f : s->frames) EXPECT_NEAR(f.Y + f.H, 66 * kPy, 3 * kPy);
}

TEST(FindSubject, IgnoresAnEvenBrighteningOfThePicture) {
  auto frames = movingSquare(W, H, 12, 20, 40, 6, 0, 15, 60, 180);
  auto plain = findSubject(frames, W, H);
  ASSERT_TRUE(plain);
  for (auto& v : frames[5]) v = static_cast<uint8_t>(v + 40);  // no pixel reaches 255
  auto brighter = findSubject(frames, W, H);
  ASSERT_TRUE(brighter);
  EXPECT_EQ(brighter->box, plain->box);
  EXPECT_EQ(brighter->frames, plain->frames);

  // Nothing but the brightening: nothing found.
  std::vector<greyFrame> still(8, greyWith(W, H, 80, {{50, 30, 20, 20, 120}}));
  for (auto& v : still[4]) v = static_cast<uint8_t>(v + 40);
  EXPECT_FALSE(findSubject(still, W, H));
}

TEST(FindSubject, AFlickeringCellIsNeverPartOfTheSubject) {
  // A lamp at (120, 10) switching on at frames 1, 5 and 9; a square crossing the lower left.
  std::vector<greyFrame> lampOnly, both;
  for (int k = 0; k < 13; ++k) {
    bool on = (k % 4 == 1) || (k % 4 == 2);
    std::vector<testpics::rect> lamp;
    if (on) lamp.push_back({120, 10, 12, 12, 250});
    lampOnly.push_back(greyWith(W, H, 60, lamp));
    lamp.push_back({10 + 6 * k, 60, 12, 12, 200});
    both.push_back(greyWith(W, H, 60, lamp));
  }
  EXPECT_FALSE(findSubject(lampOnly, W, H));
  auto s = findSubject(both, W, H);
  ASSERT_TRUE(s);
  expectSpan(s->box, 10, 60, 10 + 72 + 12, 72);
}

TEST(FindSubject, BrightAreasAtTheSides) {
  struct Case {
    const char* name;
    int x, y, w, h, dx;
    bool found;
  } cases[] = {
      {"tall bright band at the left border", 0, 5, 6, 80, 3, false},
      {"tall bright band at the right border", 154, 5, 6, 80, -3, false},
      {"small bright blob", 40, 40, 12, 12, 6, true},  // its score is cut to a tenth, but it is all there is
  };
  for (const auto& c : cases) {
    std::vector<greyFrame> frames;
    for (int k = 0; k < 10; ++k) frames.push_back(greyWith(W, H, 60, {{c.x + c.dx * k, c.y, c.w, c.h, 250}}));
    EXPECT_EQ(findSubject(frames, W, H).has_value(), c.found) << c.name;
  }
}

TEST(FindSubject, FramesWhereMostCellsChangeAreLeftOut) {
  // A square crossing at 2 cells a frame; frame 10 is noise, so frames 10 and 11 (which differs from the
  // noise everywhere) keep no mask. The track is lost for two frames: the short run after it is a new
  // track that scores too little to join, and the subject is the first run.
  auto frames = movingSquare(W, H, 16, 10, 30, 6, 0, 12);
  frames[10] = noise(7);
  auto s = findSubject(frames, W, H);
  ASSERT_TRUE(s);
  expectSpan(s->box, 10, 30, 10 + 54 + 12, 42);
  for (size_t k = 10; k < 16; ++k) EXPECT_FALSE(s->frames[k].usable()) << k;
  for (size_t k = 0; k < 10; ++k) EXPECT_TRUE(s->frames[k].usable()) << k;

  // Only noise and stillness: nothing.
  std::vector<greyFrame> noisy(6, greyWith(W, H, 60, {}));
  noisy[2] = noise(1), noisy[4] = noise(2);
  EXPECT_FALSE(findSubject(noisy, W, H));
}

TEST(FindSubject, NotASubject) {
  struct Case {
    const char* name;
    std::vector<greyFrame> frames;
  } cases[] = {
      // Its centre moves 1 cell in all.
      {"barely moving", movingSquare(W, H, 6, 40, 40, 1, 0, 15)},
      // 4 cells right and 4 back.
      {"back and forth", [] {
         std::vector<greyFrame> f;
         for (int k : {0, 1, 2, 3, 4, 3, 2, 1, 0}) f.push_back(greyWith(W, H, 60, {{40 + 3 * k, 40, 15, 15, 200}}));
         return f;
       }()},
      // Crossing the whole picture: a box of more than 70 % of it.
      {"covers the picture", movingSquare(W, H, 12, 0, 0, 13, 7, 20)},
  };
  for (const auto& c : cases) EXPECT_FALSE(findSubject(c.frames, W, H)) << c.name;
}

TEST(FindSubject, TracksSurviveOneMissingFrameNotTwo) {
  // Blobs of one cell at the given centres, frame by frame; -1 marks a frame without one.
  auto run = [](std::vector<int> xs) {
    std::vector<std::vector<trackBlob>> frames;
    for (int x : xs) {
      frames.emplace_back();
      if (x >= 0) frames.back().push_back({x, 1, x, 1, x + 0.5, 1.5, 1, 9, 0});
    }
    return followBlobs(frames);
  };
  auto one = run({1, 2, 3, -1, 5, 6});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].first, 0);
  EXPECT_EQ(one[0].last, 5);
  EXPECT_EQ(one[0].blobs.size(), 5u);
  EXPECT_DOUBLE_EQ(one[0].path, 5);
  EXPECT_DOUBLE_EQ(one[0].travel(), 5);
  EXPECT_EQ(one[0].cells, 5);
  EXPECT_EQ(one[0].changed, 45);

  auto two = run({1, 2, 3, -1, -1, 4, 5});
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0].last, 2);
  EXPECT_EQ(two[1].first, 5);

  // Each track takes one blob a frame; the nearest acceptable track wins, the earlier on a tie.
  std::vector<std::vector<trackBlob>> frames = {
      {{0, 0, 0, 0, 0.5, 0.5, 1, 1, 0}, {2, 0, 2, 0, 2.5, 0.5, 1, 1, 0}},
      {{1, 0, 1, 0, 1.5, 0.5, 1, 1, 0}, {1, 0, 1, 0, 1.5, 0.5, 1, 1, 0}, {1, 0, 1, 0, 1.5, 0.5, 1, 1, 0}},
  };
  auto tracks = followBlobs(frames);
  ASSERT_EQ(tracks.size(), 3u);
  EXPECT_EQ(tracks[0].blobs.size(), 2u);
  EXPECT_EQ(tracks[1].blobs.size(), 2u);
  EXPECT_EQ(tracks[2].first, 1);
  EXPECT_EQ(tracks[0].gx0, 0);
  EXPECT_EQ(tracks[0].gx1, 1);
}

TEST(MotionBox, FindsTheChangingCells) {
  // Two frames are enough for motionBox (not for findSubject).
  auto frames = movingSquare(W, H, 2, 40, 40, 8, 0, 16);
  EXPECT_FALSE(findSubject(frames, W, H));
  frames = movingSquare(W, H, 6, 40, 40, 8, 0, 16);
  auto b = motionBox(frames, W, H);
  ASSERT_TRUE(b);
  expectSpan(*b, 40, 40, 40 + 40 + 16, 56, 4);
  EXPECT_NEAR(b->X * W / 4, std::round(b->X * W / 4), 1e-9);  // 4-pixel cells at width 160

  // At width 256 the cells are 6 pixels.
  std::vector<greyFrame> wide;
  for (int k = 0; k < 6; ++k) wide.push_back(greyWith(256, 144, 60, {{40 + 8 * k, 60, 16, 16, 200}}));
  auto wb = motionBox(wide, 256, 144);
  ASSERT_TRUE(wb);
  EXPECT_NEAR(wb->X * 256 / 6, std::round(wb->X * 256 / 6), 1e-9);

  EXPECT_FALSE(motionBox(std::span(frames).first(1), W, H));
  EXPECT_FALSE(motionBox(frames, W, 7));
}

TEST(MotionBox, IgnoresTheTopBandFlashesAndTallBrightSides) {
  struct Case {
    const char* name;
    std::vector<greyFrame> frames;
    bool found;
  } cases[] = {
      // Motion only in the top 8 % (8 rows of 90): nothing.
      {"top band", movingSquare(W, H, 6, 20, 0, 8, 0, 7), false},
      // A picture that changes everywhere at once, next to a small real change.
      {"flash", [] {
         std::vector<greyFrame> f(4, greyWith(W, H, 60, {}));
         f[2] = greyWith(W, H, 160, {});
         return f;
       }(), false},
      // A tall bright band coming in at the left border.
      {"bright side", [] {
         std::vector<greyFrame> f;
         for (int k = 0; k < 6; ++k) f.push_back(greyWith(W, H, 60, {{0, 10, 4 * k, 78, 250}}));
         return f;
       }(), false},
      // A small bright thing away from the sides: its score is a tenth, but it is the only cluster.
      {"small bright", movingSquare(W, H, 6, 60, 40, 8, 0, 12, 60, 250), true},
      // Covering more than 70 % of the picture.
      {"covers the picture", movingSquare(W, H, 12, 0, 8, 13, 7, 20), false},
  };
  for (const auto& c : cases) EXPECT_EQ(motionBox(c.frames, W, H).has_value(), c.found) << c.name;
}

TEST(SubjectHelpers, MedianFrameAndMedian) {
  std::vector<greyFrame> frames = {{1, 9, 5}, {3, 7, 5}, {2, 8}, {4, 6, 5}};
  EXPECT_EQ(medianFrame(frames, 3), (greyFrame{3, 8, 5}));  // upper middle of an even count
  EXPECT_EQ(medianFrame(std::span(frames).first(3), 3), (greyFrame{2, 8, 5}));
  // Whole frames go through a sorting network: it agrees with a plain sort for every count.
  uint32_t seed = 99;
  for (size_t m = 1; m <= 27; ++m) {
    std::vector<greyFrame> set(m, greyFrame(3000));
    for (auto& f : set) {
      for (auto& v : f) seed = seed * 1664525u + 1013904223u, v = static_cast<uint8_t>(seed >> 24);
    }
    greyFrame got = medianFrame(set, 3000);
    for (size_t p = 0; p < 3000; p += 7) {
      std::vector<uint8_t> vals;
      for (const auto& f : set) vals.push_back(f[p]);
      std::sort(vals.begin(), vals.end());
      ASSERT_EQ(got[p], vals[m / 2]) << "m=" << m << " p=" << p;
    }
  }
  EXPECT_EQ(median({}), 0);
  EXPECT_EQ(median({3, 1, 2}), 2);
  EXPECT_EQ(median({4, 1, 3, 2}), 3);
}

}  // namespace
}  // namespace wv
