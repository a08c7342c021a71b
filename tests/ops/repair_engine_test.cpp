// Self-repair against the stand-in engine program run by the whole application: a camera that keeps
// freezing is dropped on the engine and added again, and an engine that stops answering is restarted.
#include <gtest/gtest.h>

#include "app/wire_rest.h"
#include "fake_time.h"
#include "ops/repair.h"
#include "streams/engine_e2e_fixture.h"

namespace wv {
namespace {

TEST(RepairWithEngine, ReconnectsAFreezingCameraAndRestartsASilentEngine) {
  World w;
  ASSERT_TRUE(w.app);
  FakeTime clock;
  RepairServices s = repairServices(*w.app);
  s.problems.time = &clock;
  s.disk = [] { return DiskSpace{.free = 500, .total = 1000}; };
  s.recorders = [] { return std::vector<RecorderState>{}; };

  for (int i = 0; i < 3; ++i) problem(s.problems, "live", "front", "freeze", "Live view froze", "main on Mac ()");
  w.clearRequests();
  autoRepair(s);
  const std::vector<std::string> changes = w.changes();
  ASSERT_EQ(changes.size(), 4u) << ::testing::PrintToString(changes);
  EXPECT_EQ(changes[0], "DELETE /api/streams?src=front");
  EXPECT_EQ(changes[1], "DELETE /api/streams?src=front_sub");
  // Sync adds exactly the two forgotten streams again.
  EXPECT_TRUE(changes[2].starts_with("PUT /api/streams?name=front&src=")) << changes[2];
  EXPECT_TRUE(changes[3].starts_with("PUT /api/streams?name=front_sub&src=")) << changes[3];
  EXPECT_EQ(w.app->streams->applied(), w.app->streams->desired());

  // The engine stops answering: the pass reports it, restarts it and records the repair; a new engine
  // process answers.
  const pid_t before = w.app->streams->pid();
  ASSERT_EQ(request(w.control(), "POST", "/hang").status, 200);
  ASSERT_TRUE(eventually([&] { return !w.app->streams->ping(); }, 30s));
  autoRepair(s);
  Problem p;
  ASSERT_TRUE(*w.app->db().GetDoc("problem", "system||go2rtc", p));
  EXPECT_EQ(p.Status, "open");
  ASSERT_FALSE(p.Fixes.empty());
  EXPECT_EQ(p.Fixes.back().By, "auto");
  EXPECT_EQ(p.Fixes.back().Action, "restarted the stream engine");
  EXPECT_TRUE(eventually(
      [&] {
        const pid_t now = w.app->streams->pid();
        return now != 0 && now != before && w.app->streams->ping();
      },
      30s));
}

}  // namespace
}  // namespace wv
