// The plans SQLite makes for the events list. A database that was never analysed (as the server's is)
// must still walk ev_cam_start newest first for a camera filter: for one camera that needs no sort at
// all, for several the sorter keeps at most a page and its offset and each camera's walk stops early,
// rather than the cameras' whole history being read and sorted for every page.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "events/events.h"

namespace wv {
namespace {

using EventsPlan = AppFixture;

TEST_F(EventsPlan, CameraPagesWalkTheCameraIndexNewestFirst) {
  const std::string camIndex = "SEARCH events USING INDEX ev_cam_start ";
  const std::string sortPage = "USE TEMP B-TREE FOR ORDER BY";
  struct Case {
    const char* name;
    EventQuery q;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"one camera", {.Cameras = {"porch"}}, {camIndex + "(camera=?)"}},
      {"one camera, deep page", {.Cameras = {"porch"}, .Limit = 100, .Offset = 600}, {camIndex + "(camera=?)"}},
      {"one camera with the other filters",
       {.Cameras = {"porch"}, .Labels = {"person", "vehicle"}, .Kinds = {"object"}, .Before = 5000,
        .Starred = true, .Unseen = true, .Q = "ann"},
       {camIndex + "(camera=? AND start<?)"}},
      {"several cameras", {.Cameras = {"porch", "drive", "yard"}}, {camIndex + "(camera=?)", sortPage}},
      {"several cameras in a window",
       {.Cameras = {"porch", "drive"}, .Labels = {"person"}, .After = 1000, .Before = 5000, .Offset = 600},
       {camIndex + "(camera=? AND start>? AND start<?)", sortPage}},
      // Without a camera the list walks the start index.
      {"first page", {}, {"SCAN events USING INDEX ev_start"}},
      {"a jump back", {.Before = 5000, .Offset = 600}, {"SEARCH events USING INDEX ev_start (start<?)"}},
  };
  for (const auto& c : cases) {
    auto plan = ListEventsPlan(*app, c.q);
    ASSERT_TRUE(plan) << c.name << ": " << plan.error().message();
    EXPECT_EQ(*plan, c.want) << c.name;
    // The plan is that of the statement that lists: it runs with the same parameters.
    EXPECT_TRUE(ListEvents(*app, c.q)) << c.name;
  }
}

}  // namespace
}  // namespace wv
