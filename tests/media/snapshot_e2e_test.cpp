// Snapshots and animations in the whole application, against the stand-in streaming engine and Debian's
// ffmpeg: which stream a picture comes from (the engine's request log), privacy areas on the pixels of
// the picture and of every animation frame, the camera's shape, and the pre-event clip with its live
// fallback.
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "events/events.h"
#include "media/livegif.h"
#include "media/media.h"
#include "snapkit.h"
#include "store/db.h"
#include "streams/engine_e2e_fixture.h"
#include "streams/prebuf.h"

namespace fs = std::filesystem;

namespace wv {
namespace {

class SnapshotsE2E : public EngineE2E {
 protected:
  static void SetUpTestSuite() {
    EngineE2E::SetUpTestSuite();
    if (!w->app) return;
    EXPECT_TRUE(editSettings(*w->app, R"({"performance":{"gifSeconds":2,"gifWidth":320,"gifFps":4,"gifCrop":"off"}})"));
    Camera half = camera("half", "rtsp://fake.invalid/half?size=320x180&audio=none",
                         "rtsp://fake.invalid/half_sub?offline=1");
    Camera priv = camera("priv", "rtsp://fake.invalid/priv?size=640x360&fps=5&audio=none");
    priv.Zones = {Zone{.ID = "p", .Name = "p", .Kind = "privacy", .Points = {{0.1, 0.1}, {0.6, 0.1}, {0.1, 0.6}}},
                  Zone{.ID = "two", .Name = "two", .Kind = "privacy", .Points = {{0.7, 0.7}, {0.9, 0.9}}}};
    Camera shape = camera("shape", "rtsp://fake.invalid/shape?size=320x180&audio=none",
                          "rtsp://fake.invalid/shape_sub?size=160x90&audio=none");
    for (const Camera& c : {half, priv, shape}) EXPECT_TRUE(w->app->SaveCamera(c)) << c.ID;
    // The pictures these tests make are the only ones in the events folders: no server motion detection
    // on the moving test pictures.
    for (const char* id : {"front", "back", "half", "priv", "shape"}) {
      Camera c = *w->app->Camera(id);
      c.Detect.Source = "off";
      EXPECT_TRUE(w->app->SaveCamera(c)) << id;
    }
  }

  static Camera cam(const std::string& id) { return *w->app->Camera(id); }
  // The streams whose frames the engine was asked for since the last clear.
  static std::vector<std::string> frameSources() {
    std::vector<std::string> out;
    for (const Json& r : w->requests()) {
      std::string t = r["target"].str();
      if (t.starts_with("/api/frame.jpeg?src=")) out.push_back(t.substr(20));
    }
    return out;
  }
  static int64_t newEvent(const std::string& camera) {
    Event ev;
    ev.Camera = camera;
    ev.Kind = "motion";
    ev.Label = "motion";
    ev.Start = nowMs();
    return w->app->events->insert(ev).value_or(0);
  }
  static std::string dataOf(int64_t id) {
    return w->app->db().queryOne<std::string>("SELECT data FROM events WHERE id=?", id)->value_or("");
  }
};

TEST_F(SnapshotsE2E, PicturesComeFromTheRightStream) {
  // The engine knows the cameras saved by the suite before they are asked for.
  ASSERT_TRUE(eventually([] { return Snapshot(*w->app, Ctx(), cam("half"), 0).has_value(); }, 20s));
  struct Case {
    const char* camera;
    int width;
    std::vector<std::string> asked;
    int gotWidth;
  } cases[] = {
      {"front", 800, {"front_sub"}, 160},  // the sub stream's own size: never scaled up
      {"front", 801, {"front"}, 320},
      {"front", 0, {"front"}, 320},
      {"front", 200, {"front_sub"}, 160},
      {"front", 100, {"front_sub"}, 100},
      {"back", 320, {"back"}, 320},         // no sub stream
      {"back", 160, {"back"}, 160},         // scaled in the process
      {"half", 320, {"half_sub", "half"}, 320},  // the sub stream fails: the main stream once more
  };
  for (const Case& c : cases) {
    w->clearRequests();
    auto pic = Snapshot(*w->app, Ctx(), cam(c.camera), c.width);
    ASSERT_TRUE(pic) << c.camera << " " << c.width << ": " << pic.error().message();
    EXPECT_EQ(frameSources(), c.asked) << c.camera << " " << c.width;
    EXPECT_EQ(readJPEG(*pic).width, c.gotWidth) << c.camera << " " << c.width;
  }

  // A camera the engine cannot reach: the error of the main stream.
  auto dead = Snapshot(*w->app, Ctx(), cam("dead"), 0);
  ASSERT_FALSE(dead);
  EXPECT_TRUE(dead.error().message().starts_with("snapshot failed: ")) << dead.error().message();
}

TEST_F(SnapshotsE2E, TheShapeIsTheMainStreamsAndIsKeptOnce) {
  // The sub stream's frame does not give the shape.
  ASSERT_TRUE(eventually([] { return w->app->streams->Frame(Ctx(), "shape_sub").has_value(); }, 20s));
  ASSERT_TRUE(Snapshot(*w->app, Ctx(), cam("shape"), 800));
  EXPECT_EQ(cam("shape").Features.Width, 0);
  ASSERT_TRUE(Snapshot(*w->app, Ctx(), cam("shape"), 1280));
  EXPECT_EQ(cam("shape").Features.Width, 320);
  EXPECT_EQ(cam("shape").Features.Height, 180);
  Camera stored;
  ASSERT_TRUE(w->app->db().GetDoc("camera", "shape", stored).value_or(false));
  EXPECT_EQ(stored.Features.Width, 320);
}

TEST_F(SnapshotsE2E, PrivacyAreasAreBlackInThePictureAndEveryAnimationFrame) {
  // The engine publishes the camera's streams a moment after it starts.
  ASSERT_TRUE(eventually([] { return w->app->streams->Frame(Ctx(), "priv").has_value(); }, 20s));
  for (int width : {0, 320}) {
    auto pic = Snapshot(*w->app, Ctx(), cam("priv"), width);
    ASSERT_TRUE(pic) << pic.error().message();
    RGB got = readJPEG(*pic);
    ASSERT_EQ(got.width, width ? 320 : 640);
    EXPECT_TRUE(got.blackAt(0.2, 0.2)) << width;   // inside the triangle
    EXPECT_TRUE(got.blackAt(0.12, 0.45)) << width;
    EXPECT_TRUE(got.brightAt(0.45, 0.45)) << width;  // in its bounding box, outside the triangle
    EXPECT_TRUE(got.brightAt(0.8, 0.3)) << width;
    EXPECT_TRUE(got.brightAt(0.8, 0.6)) << width;  // the two-point zone masks nothing
  }

  const std::string dir = w->app->mediaPath({"events", "priv"});
  fs::create_directories(dir);
  const std::string path = dir + "/1.gif";
  auto st = MakeLiveGIF(*w->app, withTimeout(Ctx(), 40s), cam("priv"), path, nowMs());
  ASSERT_TRUE(st) << st.error().message();
  std::vector<RGB> frames = decodeFrames(path);
  ASSERT_GE(frames.size(), 4u);  // 2 s at 4 frames a second
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const RGB& f = frames[i];
    ASSERT_EQ(f.width, 320);
    // The animation covers the triangle's bounding box.
    for (double fx : {0.12, 0.3, 0.45, 0.58})
      for (double fy : {0.12, 0.3, 0.45, 0.58}) EXPECT_TRUE(f.blackAt(fx, fy)) << "frame " << i << " at " << fx << "," << fy;
    EXPECT_TRUE(f.brightAt(0.8, 0.3)) << "frame " << i;
    EXPECT_TRUE(f.brightAt(0.8, 0.6)) << "frame " << i;
  }
}

TEST_F(SnapshotsE2E, PreEventClipFirstAndTheLiveStreamOtherwise) {
  // front has a sub stream, so the pre-event buffer runs for it (3 s before the moment by default).
  ASSERT_TRUE(eventually([] {
    auto b = w->app->prebuf->buffer("front");
    return b && b->snapshot().size() >= 5;
  }, 120s)) << "the pre-event buffer did not fill";
  const int64_t id = newEvent("front");
  const std::string dir = w->app->mediaPath({"events", "front"});
  fs::create_directories(dir);
  const std::string path = dir + "/" + std::to_string(id) + ".gif";
  const int64_t at = nowMs();
  auto st = MakeLiveGIF(*w->app, withTimeout(Ctx(), 40s), cam("front"), path, at);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(decodeFrames(path).empty());
  // Only the clip path records when the animation starts: about 3 s before the moment, 5 s long.
  Json data = Json::parse(dataOf(id));
  ASSERT_TRUE(data["gifAt"].isNumber()) << dataOf(id);
  EXPECT_NEAR(data["gifAt"].number(), static_cast<double>(at - 3000), 1000.0);
  EXPECT_NEAR(data["gifLen"].number(), 5000.0, 500.0);
  // The joined clip is gone.
  EXPECT_FALSE(fs::exists(w->app->prebuf->root + "/_clips/" + std::to_string(id) + "." + std::to_string(::getpid()) +
                          ".ts"));

  // back has no sub stream and so no buffer: the animation comes from the live stream, untimed.
  const int64_t live = newEvent("back");
  const std::string livePath = w->app->mediaPath({"events", "front"}) + "/" + std::to_string(live) + ".gif";
  st = MakeLiveGIF(*w->app, withTimeout(Ctx(), 40s), cam("back"), livePath, nowMs());
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_GE(decodeFrames(livePath).size(), 4u);
  EXPECT_EQ(dataOf(live), "{}");
  // Nothing but the two animations is left in the folder.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  std::vector<std::string> want = {std::to_string(id) + ".gif", std::to_string(live) + ".gif"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names, want);
}

}  // namespace
}  // namespace wv
