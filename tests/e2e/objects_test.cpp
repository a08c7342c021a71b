// What the recogniser sees in an event, end to end: the real binary reads a camera's stream from the
// stand-in engine, which serves a clip made here (a red marker, a person to the stand-in recogniser,
// walking back and forth over a grey picture), opens a motion event for it, and the event's cropped
// animation has the recogniser program look at the clip: the event gets what was seen, the label
// person and the zone the marker walks in, in its row and while it is open. With cropped animations
// off, the recogniser looks at the event's picture instead, which never raises the label.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/process.h"
#include "core/camera.h"
#include "e2e/server.h"
#include "e2e/walk_clip.h"
#include "fakes/fake_program.h"
#include "json_value.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv::e2e {
namespace {

// The real binary with one camera, yard, whose stream is a red marker walking over grey, and the
// recogniser program; settingsPatch is laid over the settings first.
struct YardRig {
  TempDir clips;
  std::optional<FakeProgram> recogniser;
  Server server{engineEnv()};
  std::string token;

  ::testing::AssertionResult start(const std::string& settingsPatch) {
    const std::string clip = clips / "walk.h264";
    if (std::string why = makeWalkClip(clip); !why.empty()) return ::testing::AssertionFailure() << "clip: " << why;
    recogniser.emplace(WV_FAKE_RECOGNISER);
    if (recogniser->port("port") == 0) return ::testing::AssertionFailure() << "the recogniser did not start";
    {
      auto app = openDataFolder(server, 2);
      if (!app) return ::testing::AssertionFailure() << "no data folder";
      const std::string url = "http://127.0.0.1:" + std::to_string(recogniser->port("port")) + "/";
      if (!editSettings(*app, R"({"local":{"url":")" + url + R"("}})") || !editSettings(*app, settingsPatch))
        return ::testing::AssertionFailure() << "settings";
      Camera cam = continuousCamera("yard", "rtsp://fake.invalid/yard?audio=none&clip=" + clip);
      cam.Record.Mode = "off";
      // The marker's feet are at two thirds of the height; nothing moves in the sky.
      cam.Zones = {Zone{.Name = "walk", .Kind = "zone", .Points = {{0, 0.5}, {1, 0.5}, {1, 0.8}, {0, 0.8}}},
                   Zone{.Name = "sky", .Kind = "zone", .Points = {{0, 0}, {1, 0}, {1, 0.2}, {0, 0.2}}}};
      if (!app->SaveCamera(cam)) return ::testing::AssertionFailure() << "camera";
      token = ownerToken(*app);
      if (token.empty()) return ::testing::AssertionFailure() << "no owner";
    }
    if (!server.start() || !eventually([&] { return server.port() != 0; }, 30s))
      return ::testing::AssertionFailure() << "the server did not start";
    return ::testing::AssertionSuccess();
  }

  std::string logTail() {
    std::string out;
    for (const std::string& l : server.log()) out += l + "\n";
    return out;
  }
};

TEST(ObjectsE2E, AWalkingMarkerMakesAMotionEventAPersonInItsZone) {
  YardRig rig;
  ASSERT_TRUE(rig.start("{}"));
  Server& server = rig.server;
  const std::string& token = rig.token;
  auto logTail = [&] { return rig.logTail(); };

  int64_t id = 0;
  std::string kind, label, zones, data;
  ASSERT_TRUE(eventually(
      [&] {
        auto db = OpenDB(server.dataDir());
        if (!db) return false;
        auto rows = (*db)->query<int64_t, std::string, std::string, std::string, std::string>(
            "SELECT id, kind, label, zones, data FROM events WHERE camera='yard' ORDER BY id");
        if (!rows) return false;
        for (auto& row : *rows) {
          std::tie(id, kind, label, zones, data) = row;
          if (label == "person") return true;
        }
        return false;
      },
      180s))
      << "no event named person; last: " << kind << " " << label << " " << data << "\n" << logTail();
  EXPECT_EQ(kind, "object") << "raised from motion";
  const Json seen = Json::parse(data)["seen"];
  EXPECT_EQ(seen["by"], "local") << data;
  EXPECT_GE(seen["frames"].integer(), 1) << data;
  ASSERT_GE(seen["objects"].size(), 1u) << data;
  EXPECT_EQ(seen["objects"][0]["label"], "person") << data;
  EXPECT_EQ(seen["objects"][0]["box"].size(), 4u) << data;

  // The zone at the marker's feet, in the row and in the event while it is open.
  EXPECT_NE(zones.find("walk"), std::string::npos) << zones;
  EXPECT_EQ(zones.find("sky"), std::string::npos) << zones;
  auto state = [&]() -> std::optional<Json> {
    auto answer = tokenCall(server.port(), token, "GET", "/api/state");
    if (!answer || answer->status != 200) return std::nullopt;
    return Json::parse(answer->body);
  };
  std::string open;
  EXPECT_TRUE(eventually([&] {
    auto s = state();
    if (!s) return false;
    const Json active = (*s)["active"];
    for (std::size_t i = 0; i < active.size(); ++i) {
      if (active[i]["id"].integer() != id) continue;
      open = active[i].dump();
      if (active[i]["label"] != "person") return false;
      const Json z = active[i]["zones"];
      for (std::size_t k = 0; k < z.size(); ++k)
        if (z[k] == "walk") return true;
    }
    return false;
  }, 30s)) << "the open event: " << open;
  server.stop();
}

TEST(ObjectsE2E, WithoutCroppedAnimationsTheEventPictureIsLookedAtAndNeverRaisesTheLabel) {
  YardRig rig;
  ASSERT_TRUE(rig.start(R"({"performance":{"gifCrop":"off"}})"));
  std::string label, data;
  ASSERT_TRUE(eventually(
      [&] {
        auto db = OpenDB(rig.server.dataDir());
        if (!db) return false;
        auto rows = (*db)->query<std::string, std::string>(
            "SELECT label, data FROM events WHERE camera='yard' ORDER BY id");
        if (!rows) return false;
        for (auto& row : *rows) {
          std::tie(label, data) = row;
          if (data.find("\"seen\"") != std::string::npos) return true;
        }
        return false;
      },
      180s))
      << "no event was looked at; last: " << label << " " << data << "\n" << rig.logTail();
  // One look at the event's picture, which never raises the motion event's label. The stand-in
  // engine's pictures are its colour bars, not the clip, so what is seen here is not asserted: the
  // naming rules of this road are tested with the recogniser's own tests.
  const Json seen = Json::parse(data)["seen"];
  EXPECT_EQ(seen["by"], "local") << data;
  EXPECT_EQ(seen["frames"].integer(), 1) << data;
  EXPECT_EQ(label, "motion") << data;
  rig.server.stop();
}

}  // namespace
}  // namespace wv::e2e
