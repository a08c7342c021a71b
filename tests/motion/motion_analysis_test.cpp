// The picture side of motion detection driven with frames made here: threshold, frame size, blur,
// masks, the 65 % rule, the run of frames needed, hot cells and zones.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/camera.h"
#include "motion/analysis.h"

namespace wv {
namespace {

Zone zone(std::string name, std::string kind, double x0, double y0, double x1, double y1) {
  return Zone{.ID = name, .Name = name, .Kind = kind, .Points = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
}

// A frame of one grey value with a filled rectangle [x0, x1) × [y0, y1) of another.
std::vector<uint8_t> picture(int w, int h, uint8_t ground, int x0 = 0, int y0 = 0, int x1 = 0, int y1 = 0,
                             uint8_t fill = 0) {
  std::vector<uint8_t> f(static_cast<std::size_t>(w) * h, ground);
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) f[static_cast<std::size_t>(y) * w + x] = fill;
  return f;
}

MotionAnalyzer::Step feed(MotionAnalyzer& an, const std::vector<uint8_t>& f) {
  std::memcpy(an.frame(), f.data(), f.size());
  return an.step();
}

TEST(MotionAnalysis, ThresholdFrameSizeAndCellSets) {
  for (auto [sens, want] : std::vector<std::pair<int, int>>{{60, 24}, {100, 8}, {1, 47}, {0, 48}, {75, 18}})
    EXPECT_EQ(motionThreshold(sens), want) << sens;

  struct Size {
    int width, subW, subH, w, h;
  };
  for (const Size& c : std::vector<Size>{{160, 1280, 720, 160, 90},
                                          {101, 640, 480, 100, 74},
                                          {20, 1280, 720, 64, 36},
                                          {1000, 1280, 720, 640, 360},
                                          {160, 0, 480, 160, 90},
                                          {160, 7680, 16, 160, 2}}) {
    auto [w, h] = motionFrameSize(c.width, c.subW, c.subH);
    EXPECT_EQ(w, c.w) << c.width << " " << c.subW << "x" << c.subH;
    EXPECT_EQ(h, c.h) << c.width << " " << c.subW << "x" << c.subH;
  }

  EXPECT_EQ(cellSet({}), std::string(36, '0'));
  EXPECT_EQ(cellSet({0, 3, 5, 143, -1, 144}), "92" + std::string(33, '0') + "8");
}

TEST(MotionAnalysis, BlurTakesTheMeanOfNeighboursInsideTheFrame) {
  const std::vector<uint8_t> in{10, 20, 30, 40, 50, 60, 70, 80, 90};
  std::vector<uint8_t> out(9);
  boxBlur(in.data(), out.data(), 3, 3);
  EXPECT_EQ(out, (std::vector<uint8_t>{30, 35, 40, 45, 50, 55, 60, 65, 70}));

  // Integer division: 10 spread over a corner (4), an edge (6) and the middle (9).
  const std::vector<uint8_t> one{0, 0, 0, 0, 0, 0, 0, 0, 10};
  boxBlur(one.data(), out.data(), 3, 3);
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 0, 1, 2}));

  // A single row and a single column.
  const std::vector<uint8_t> row{0, 9, 3};
  std::vector<uint8_t> r(3);
  boxBlur(row.data(), r.data(), 3, 1);
  EXPECT_EQ(r, (std::vector<uint8_t>{4, 4, 6}));
  boxBlur(row.data(), r.data(), 1, 3);
  EXPECT_EQ(r, (std::vector<uint8_t>{4, 4, 6}));
}

TEST(MotionAnalysis, MasksCountZonesLessExclusionsAndExcludedCells) {
  Camera cam;
  cam.Zones = {zone("drive", "zone", 0, 0, 0.5, 1), zone("drive", "zone", 0.95, 0.9, 1, 1),
               zone("top-left", "privacy", 0, 0, 0.5, 0.5), Zone{.Name = "line", .Points = {{0, 0}, {1, 1}}}};
  cam.Detect.Server.Learned = {143};
  cam.Detect.Server.Ignore = {0, 200};
  MotionMasks m = buildMasks(cam, 160, 90);
  // The left half (7200 pixels, plus the bottom-right corner zone of 8 × 9), less the top-left
  // quarter (80 × 45): the privacy area wins over the counting zone.
  ASSERT_EQ(m.zones.size(), 1u);
  EXPECT_EQ(m.zones[0].first, "drive");
  int inDrive = 0;
  for (uint8_t v : m.zones[0].second) inDrive += v;
  EXPECT_EQ(inDrive, 7200 + 72);
  // The corner zone lies in cell 143, a learned cell: it counts for its zone but not for the level.
  EXPECT_EQ(m.countedTotal, 7200 - 3600);
  EXPECT_EQ(m.counted[0], 0);             // privacy
  EXPECT_EQ(m.counted[45 * 160 + 10], 1);  // left half, below the privacy area
  EXPECT_EQ(m.counted[89 * 160 + 159], 0);
  EXPECT_EQ(m.pixels[0], 100);
  EXPECT_EQ(m.countedPixels[4 * 16], 50);  // grid row 4: rows 40..49, of which 45..49 are counted
  // Off: the right half but the learned cell (71), and the top-left cells of rows 0..3 but the
  // ignored cell 0 (31). Learned and ignored cells are never off.
  int off = 0;
  for (bool o : m.off) off += o;
  EXPECT_EQ(off, 71 + 31);
  EXPECT_FALSE(m.off[0]);
  EXPECT_FALSE(m.off[143]);
  EXPECT_TRUE(m.off[15]);

  // No counting zone: the whole picture less the mask.
  Camera plain;
  plain.Zones = {zone("tree", "mask", 0.5, 0, 1, 1)};
  MotionMasks p = buildMasks(plain, 160, 90);
  EXPECT_TRUE(p.zones.empty());
  EXPECT_EQ(p.countedTotal, 7200);
}

TEST(MotionAnalysis, SixtyFivePerCentStillCountsAboveResetsTheBackground) {
  Camera cam;
  MotionAnalyzer an(buildMasks(cam, 100, 100), MotionParams{.threshold = 24, .alpha = 0.35f, .needed = 1, .minArea = 0.6});
  ASSERT_FALSE(feed(an, picture(100, 100, 0)).compared);
  // Rows 0..64 at 60: the blur keeps the change to those rows (row 64 reads 40, row 65 reads 20).
  auto st = feed(an, picture(100, 100, 0, 0, 0, 100, 65, 60));
  EXPECT_TRUE(st.compared);
  EXPECT_DOUBLE_EQ(st.level, 65.0);
  EXPECT_FALSE(st.reset);
  EXPECT_TRUE(st.qualifies);

  MotionAnalyzer more(buildMasks(cam, 100, 100), MotionParams{.threshold = 24, .alpha = 0.35f, .needed = 1, .minArea = 0.6});
  feed(more, picture(100, 100, 0));
  auto big = picture(100, 100, 0, 0, 0, 100, 65, 60);
  big[65 * 100 + 50] = 60;  // three more pixels change: 65.03 %
  st = feed(more, big);
  EXPECT_NEAR(st.level, 65.03, 1e-9);
  EXPECT_TRUE(st.reset);
  EXPECT_FALSE(st.qualifies);
  // The background is the bright frame now: the same frame again is no change at all.
  st = feed(more, big);
  EXPECT_EQ(st.level, 0);
  EXPECT_FALSE(st.qualifies);
}

TEST(MotionAnalysis, FramesNeededInARow) {
  Camera cam;
  const auto still = picture(160, 90, 128);
  const auto moved = picture(160, 90, 128, 20, 20, 60, 60, 255);
  // Key-frame mode: one qualifying frame is enough.
  MotionAnalyzer key(buildMasks(cam, 160, 90), MotionParams{.threshold = 24, .alpha = 0.35f, .needed = 1, .minArea = 0.6});
  feed(key, still);
  EXPECT_TRUE(feed(key, moved).qualifies);

  // Rate mode: two in a row; a quiet frame between starts the count again. The run is not reset by a
  // report, so a continuing movement qualifies on every frame.
  MotionAnalyzer fps(buildMasks(cam, 160, 90), MotionParams{.threshold = 24, .alpha = 0.08f, .needed = 2, .minArea = 0.6});
  feed(fps, still);
  EXPECT_FALSE(feed(fps, moved).qualifies);
  auto quiet = feed(fps, still);
  EXPECT_LT(quiet.level, 0.6);
  EXPECT_FALSE(quiet.qualifies);
  EXPECT_FALSE(feed(fps, moved).qualifies);
  EXPECT_TRUE(feed(fps, moved).qualifies);
  EXPECT_TRUE(feed(fps, moved).qualifies);

  // Everything masked: level 0, never a report.
  Camera masked;
  masked.Zones = {zone("all", "mask", 0, 0, 1, 1)};
  MotionAnalyzer none(buildMasks(masked, 160, 90), MotionParams{.threshold = 24, .alpha = 0.35f, .needed = 1, .minArea = 0.6});
  feed(none, still);
  auto st = feed(none, moved);
  EXPECT_EQ(st.level, 0);
  EXPECT_FALSE(st.qualifies);
}

TEST(MotionAnalysis, HotCellsBoxZonesAndLiveLevels) {
  Camera cam;
  cam.Zones = {zone("left", "zone", 0, 0, 0.5, 1), zone("right", "zone", 0.5, 0, 1, 1)};
  MotionAnalyzer an(buildMasks(cam, 160, 90), MotionParams{.threshold = 24, .alpha = 0.35f, .needed = 1, .minArea = 0.6});
  feed(an, picture(160, 90, 128));
  // A white square over cells (2..3, 2..3) exactly: x 20..39, y 20..39. The blur spreads its edge
  // one pixel into the neighbouring cells, too little to make them hot.
  auto st = feed(an, picture(160, 90, 128, 20, 20, 40, 40, 255));
  ASSERT_TRUE(st.qualifies);
  EXPECT_EQ(an.hotCells(), (std::vector<int>{2 * 16 + 2, 2 * 16 + 3, 3 * 16 + 2, 3 * 16 + 3}));
  auto box = an.hotBox();
  ASSERT_TRUE(box);
  EXPECT_DOUBLE_EQ((*box)[0], 2.0 / 16);
  EXPECT_DOUBLE_EQ((*box)[1], 2.0 / 9);
  EXPECT_DOUBLE_EQ((*box)[2], 2.0 / 16);
  EXPECT_DOUBLE_EQ((*box)[3], 2.0 / 9);
  EXPECT_EQ(an.movedZones(), std::vector<std::string>{"left"});
  auto live = an.liveCells();
  EXPECT_EQ(live[2 * 16 + 2], 15);
  EXPECT_EQ(live[0], 0);
  EXPECT_EQ(live[1 * 16 + 2], 5);  // one blurred row of ten changed: 10 % of the cell

  // Thin changes everywhere: one bright line through every grid row of a 320 × 180 frame changes
  // three blurred rows of twenty (15 %), so the level is high but no cell is hot: no box.
  MotionAnalyzer thin(buildMasks(Camera{}, 320, 180), MotionParams{.threshold = 24, .alpha = 0.35f, .needed = 1, .minArea = 0.6});
  feed(thin, picture(320, 180, 0));
  auto lines = picture(320, 180, 0);
  for (int r = 0; r < 9; ++r) std::memset(lines.data() + (20 * r + 10) * 320, 255, 320);
  st = feed(thin, lines);
  EXPECT_DOUBLE_EQ(st.level, 15.0);
  EXPECT_TRUE(st.qualifies);
  EXPECT_TRUE(thin.hotCells().empty());
  EXPECT_FALSE(thin.hotBox());
}

}  // namespace
}  // namespace wv
