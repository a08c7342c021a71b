// Sounds end to end: the real binary listens to a door camera of the stand-in engine whose audio is a
// loud tick every two seconds over silence, the stand-in recogniser scores glass breaking once the first
// loud seconds have gone by, and a sound event is made with its five-second clip and a snapshot,
// announced as "start" and "end", and an alert the alert rule for sounds lets out on an outside
// channel (an HTTP recorder standing in for a webhook).
#include <optional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "base/httpclient.h"
#include "core/camera.h"
#include "e2e/server.h"
#include "e2e/stream_frames.h"
#include "fakes/fake_program.h"
#include "fakes/http_recorder/recorder.h"
#include "json_value.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

namespace wv::e2e {
namespace {

TEST(SoundsE2E, GlassBreakingMakesASoundEventWithItsClip) {
  FakeProgram recogniser(WV_FAKE_RECOGNISER);
  ASSERT_NE(recogniser.port("port"), 0);
  const std::string control = "http://127.0.0.1:" + std::to_string(recogniser.port("control"));
  auto post = [&](const std::string& target) {
    auto a = HttpClient().Do(Ctx(), HttpRequest{.method = "POST", .url = control + target});
    return a && a->status == 200;
  };
  ASSERT_TRUE(post("/faults?sound=yamnet"));
  HttpRecorder hook;
  Server server(engineEnv());
  std::string token;
  {
    auto app = openDataFolder(server, 2);
    ASSERT_TRUE(app);
    const std::string url = "http://127.0.0.1:" + std::to_string(recogniser.port("port")) + "/";
    ASSERT_TRUE(editSettings(*app, R"({"local":{"url":")" + url + R"("}})"));
    ASSERT_TRUE(editSettings(*app, R"({"notifications":{"channels":[{"id":"hook","kind":"webhook","name":"Hook",)"
                                   R"("enabled":true,"config":{"url":")" + hook.url() + R"(/hook"}}]}})"));
    Camera cam = continuousCamera("door", "rtsp://fake.invalid/door?audio=aac&wave=ticks&size=320x180&fps=5");
    cam.Record.Mode = "off";
    cam.Detect.Source = "off";  // no motion events: the sound event is the camera's only one
    cam.Notify.Enabled = true;
    ASSERT_TRUE(app->SaveCamera(cam));  // a door camera listens without being asked
    token = ownerToken(*app);
    ASSERT_FALSE(token.empty());
  }
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return server.port() != 0; }, 30s));
  Frames frames(server.port(), token);
  // Glass is heard only once a loud second has been classified: a sound in the first three seconds of
  // listening has no clip to cut.
  ASSERT_TRUE(eventually(
      [&] {
        auto a = HttpClient().Get(Ctx(), control + "/requests");
        return a && a->body.find("POST /v2/models/yamnet/infer") != std::string::npos;
      },
      90s))
      << ::testing::PrintToString(server.log());
  ASSERT_TRUE(post("/faults?soundScore=yamnet/435/0.9"));

  int64_t id = 0;
  std::string label, sub, source, snapshot, data;
  double score = 0;
  ASSERT_TRUE(eventually(
      [&] {
        auto db = OpenDB(server.dataDir());
        if (!db) return false;
        auto rows = (*db)->query<int64_t, std::string, std::string, double, std::string, std::string, std::string>(
            "SELECT id, label, sublabel, score, source, snapshot, data FROM events WHERE kind='sound' ORDER BY id");
        if (!rows || rows->empty()) return false;
        std::tie(id, label, sub, score, source, snapshot, data) = rows->front();
        return !snapshot.empty();
      },
      60s))
      << ::testing::PrintToString(server.log());
  EXPECT_EQ(label, "glass breaking");
  EXPECT_EQ(sub, "Glass breaking");
  EXPECT_DOUBLE_EQ(score, 0.9);
  EXPECT_EQ(source, "sound");
  const Json sound = Json::parse(data)["sound"];
  EXPECT_EQ(sound["kind"], "glass breaking");
  EXPECT_EQ(sound["class"], 435);
  EXPECT_EQ(sound["model"], "yamnet");
  const std::string clip = sound["clip"].str();
  ASSERT_FALSE(clip.empty()) << data;
  const std::string wav = readFile(server.mediaDir() + "/" + clip);
  ASSERT_EQ(wav.size(), 44u + 160000u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(wav.substr(36, 4), "data");
  EXPECT_FALSE(readFile(server.mediaDir() + "/" + snapshot).empty()) << server.mediaDir() + "/" + snapshot;

  ASSERT_TRUE(eventually([&] {
    int phases = 0;
    for (const Json& m : frames.messages("event"))
      if (m["event"]["id"].integer() == id) phases |= m["phase"] == "start" ? 1 : m["phase"] == "end" ? 2 : 0;
    return phases == 3;
  }));
  // Glass breaking alerts in the default house mode.
  Json alert;
  ASSERT_TRUE(eventually([&] {
    for (const Recorded& r : hook.received()) {
      Json a = Json::parse(r.body);
      if (a["eventId"].integer() == id) alert = a;
    }
    return !alert.isNull();
  }, 30s));
  EXPECT_EQ(alert["camera"], "door");
  server.stop();
}

}  // namespace
}  // namespace wv::e2e
