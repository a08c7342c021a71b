// The live animation cut to its subject in the whole application, against the stand-in streaming
// engine and Debian's ffmpeg: the stream is copied into a clip beside the animation, read, cut, and the
// clip removed.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "events/events.h"
#include "media/media.h"
#include "snapkit.h"
#include "store/db.h"
#include "streams/engine_e2e_fixture.h"

namespace fs = std::filesystem;

namespace wv {
namespace {

class CropE2E : public EngineE2E {
 protected:
  static void SetUpTestSuite() {
    EngineE2E::SetUpTestSuite();
    if (!w->app) return;
    EXPECT_TRUE(editSettings(*w->app, R"({"performance":{"gifSeconds":2,"gifPreSec":-1}})"));
    // A ball moving over the picture, on the main stream only; no server motion detection, whose events
    // would add their pictures beside the animation.
    Camera ball = camera("ball", "rtsp://fake.invalid/ball?size=640x360&fps=10&pattern=ball&audio=none");
    ball.Detect.Source = "off";
    EXPECT_TRUE(w->app->SaveCamera(ball));
  }
};

TEST_F(CropE2E, TheLiveAnimationIsCutFromACopiedClip) {
  ASSERT_TRUE(eventually([] { return w->app->streams->Frame(Ctx(), "ball").has_value(); }, 20s));
  Event ev;
  ev.Camera = "ball";
  ev.Kind = "motion";
  ev.Label = "motion";
  ev.Start = nowMs();
  const int64_t id = w->app->events->insert(ev).value_or(0);
  ASSERT_GT(id, 0);
  const std::string dir = w->app->mediaPath({"events", "ball"});
  fs::create_directories(dir);
  const std::string path = dir + "/" + std::to_string(id) + ".gif";

  const int64_t t0 = nowMs();
  // ffmpeg cuts at lowered priority: on a busy machine the cut takes as long as it takes, and this
  // limit only ends one that hangs.
  auto st = MakeLiveGIF(*w->app, withTimeout(Ctx(), 240s), *w->app->Camera("ball"), path, t0);
  const int64_t t1 = nowMs();
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_GE(decodeFrames(path).size(), 8u);  // 2 s at 6 or 8 frames a second, give or take the start
  // Unlike the plain live animation, the cut records its timing and what the frames showed.
  Json data = Json::parse(w->app->db().queryOne<std::string>("SELECT data FROM events WHERE id=?", id)->value_or(""));
  ASSERT_TRUE(data["gifAt"].isNumber()) << data.dump();
  EXPECT_GE(data["gifAt"].integer(), t0 + 500);
  EXPECT_LE(data["gifAt"].integer(), t1);
  EXPECT_EQ(data["gifLen"], 2000);
  EXPECT_GE(data["mfeat"]["frames"].integer(), 5) << data.dump();
  // Only the animation is left: no clip, no temporary file.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{std::to_string(id) + ".gif"});
}

}  // namespace
}  // namespace wv
