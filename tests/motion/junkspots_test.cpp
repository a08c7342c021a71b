// Junk spots through a real App on a temporary data folder: cells of a box, decay, limits, the
// training-log line, and reading levels back.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_events.h"
#include "app_fixture.h"
#include "core/camera.h"
#include "motion/junkspots.h"
#include "motion/trainlog.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

constexpr int64_t kSpotsT0 = 1'800'000'000'000;
const std::vector<double> kBox{0.5, 0.5, 0.1, 0.1};  // cells 72, 73, 88, 89

class JunkSpots : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    wv::Camera c;
    c.ID = "porch";
    c.Name = "Porch";
    c.MainURL = "rtsp://127.0.0.1:8554/porch";
    ASSERT_TRUE(app->SaveCamera(c));
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    for (const auto& e : TrainLog(motionServices(*app), "", "", "motion", 0, 500)) {
      EXPECT_EQ(e.Source, "local");
      EXPECT_EQ(e.Kind, "change");
      out.insert(out.begin(), e.Camera + " " + e.Msg);  // oldest first
    }
    return out;
  }
  junkSpotTable table(const std::string& cam = "porch") {
    junkSpotTable t;
    EXPECT_TRUE(app->db().GetDoc("junkspots", cam, t));
    return t;
  }
};

TEST(JunkSpotCells, BoxCells) {
  struct Case {
    std::vector<double> box;
    std::vector<int> want;
  } cases[] = {
      {{0.5, 0.5, 0.1, 0.1}, {72, 73, 88, 89}},
      {{0, 0, 0.01, 0.01}, {0}},
      {{0.95, 0.95, 0.2, 0.2}, {143}},  // clipped to the grid
      {{0.5, 0.5, 0.1}, {}},
      {{1.2, 0, 0.1, 0.1}, {}},
      {{0.5, 0.5, 0, 0.1}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(boxCells(c.box), c.want);
  EXPECT_EQ(boxCells(std::vector<double>{0, 0, 1, 1}).size(), 144u);
}

TEST(JunkSpotCells, LevelsHalveEverySevenDays) {
  junkSpot s{4, kSpotsT0};
  EXPECT_DOUBLE_EQ(s.now(kSpotsT0 + 7 * kDay), 2);
  EXPECT_DOUBLE_EQ(s.now(kSpotsT0 + 14 * kDay), 1);
  EXPECT_DOUBLE_EQ(s.now(kSpotsT0 - kDay), 4);  // never raised by an earlier time
}

TEST_F(JunkSpots, AnswersRaiseAndLowerSpotsAndTheLogSaysSo) {
  markJunkSpotAt(motionServices(*app), "porch", kBox, 1.5, kSpotsT0);
  EXPECT_TRUE(junkSpotsAt(motionServices(*app), "porch", kSpotsT0).empty());
  EXPECT_TRUE(lines().empty());  // no spot yet: nothing to say

  markJunkSpotAt(motionServices(*app), "porch", kBox, 1.5, kSpotsT0);
  EXPECT_EQ(junkSpotsAt(motionServices(*app), "porch", kSpotsT0), (std::vector<int>{72, 73, 88, 89}));
  EXPECT_DOUBLE_EQ(spotLevelAt(motionServices(*app), "porch", kBox, kSpotsT0), 1);
  // An hour later the levels have decayed a little.
  EXPECT_LT(spotLevelAt(motionServices(*app), "porch", kBox, kSpotsT0 + kHour), 1);

  markJunkSpotAt(motionServices(*app), "porch", kBox, -2, kSpotsT0 + kHour);
  EXPECT_TRUE(junkSpotsAt(motionServices(*app), "porch", kSpotsT0 + kHour).empty());
  auto t = table();
  ASSERT_EQ(t.size(), 4u);
  EXPECT_NEAR(t["72"].S, 1, 0.02);
  EXPECT_EQ(t["72"].T, kSpotsT0 + kHour);

  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "porch Porch: knows 4 web or insect spots now (was 0), so movement there needs to be clearer "
                         "to alert",
                         "porch Porch: knows 0 web or insect spots now (was 4), so movement there needs to be clearer "
                         "to alert"}));
}

TEST_F(JunkSpots, LimitsAndForgetting) {
  // The whole picture, or more than half the grid: nothing changes, nothing is logged.
  markJunkSpotAt(motionServices(*app), "porch", std::vector<double>{0, 0, 1, 1}, 5, kSpotsT0);
  markJunkSpotAt(motionServices(*app), "porch", std::vector<double>{0, 0, 1, 0.6}, 5, kSpotsT0);  // 96 cells
  junkSpotTable none;
  EXPECT_FALSE(*app->db().GetDoc("junkspots", "porch", none));

  // Never above 10.
  for (int i = 0; i < 4; ++i) markJunkSpotAt(motionServices(*app), "porch", kBox, 5, kSpotsT0);
  EXPECT_EQ(table()["72"].S, 10);

  // A cell lowered below 0.05 leaves the document.
  markJunkSpotAt(motionServices(*app), "porch", std::vector<double>{0, 0, 0.05, 0.1}, 1, kSpotsT0);  // cell 0
  markJunkSpotAt(motionServices(*app), "porch", std::vector<double>{0, 0, 0.05, 0.1}, -0.96, kSpotsT0);
  auto t = table();
  EXPECT_FALSE(t.contains("0"));
  EXPECT_TRUE(t.contains("72"));

  // A camera that no longer exists is named by its id.
  markJunkSpotAt(motionServices(*app), "gone", kBox, 3, kSpotsT0);
  EXPECT_EQ(lines().back(),
            "gone gone: knows 4 web or insect spots now (was 0), so movement there needs to be clearer to alert");
}

TEST_F(JunkSpots, ReadingLevels) {
  junkSpotTable t{{"72", {3, kSpotsT0}}, {"88", {6, kSpotsT0}}, {"89", {1, kSpotsT0}}, {"x", {9, kSpotsT0}}, {"500", {9, kSpotsT0}}};
  ASSERT_TRUE(app->db().PutDoc("junkspots", "porch", t));
  EXPECT_EQ(junkSpotsAt(motionServices(*app), "porch", kSpotsT0), (std::vector<int>{72, 88}));  // odd keys skipped
  EXPECT_DOUBLE_EQ(spotLevelAt(motionServices(*app), "porch", std::vector<double>{0.5, 0.5, 0.1, 0.05}, kSpotsT0), 0.5);  // 3 and 0
  EXPECT_DOUBLE_EQ(spotLevelAt(motionServices(*app), "porch", kBox, kSpotsT0), (3 + 0 + 4 + 1) / 4.0 / 3);  // 6 counts as 4
  EXPECT_DOUBLE_EQ(spotLevelAt(motionServices(*app), "porch", std::vector<double>{0.5, 0.5, 0.01, 0.01}, kSpotsT0 + 7 * kDay), 0.5);
  EXPECT_EQ(spotLevelAt(motionServices(*app), "porch", std::vector<double>{1, 2, 3}, kSpotsT0), 0);
  EXPECT_EQ(spotLevelAt(motionServices(*app), "porch", std::vector<double>{0.5, 0.5, 0.01, 0.01}, kSpotsT0), 1);

  // A document that does not read counts as no spots, and a change starts from an empty table.
  ASSERT_TRUE(app->db().exec("INSERT OR REPLACE INTO docs(kind,id,data,updated) VALUES('junkspots','yard','[1,2',0)"));
  EXPECT_TRUE(junkSpotsAt(motionServices(*app), "yard", kSpotsT0).empty());
  EXPECT_EQ(spotLevelAt(motionServices(*app), "yard", kBox, kSpotsT0), 0);
  markJunkSpotAt(motionServices(*app), "yard", kBox, 2, kSpotsT0);
  EXPECT_EQ(junkSpotsAt(motionServices(*app), "yard", kSpotsT0), (std::vector<int>{72, 73, 88, 89}));
}

}  // namespace
}  // namespace wv
