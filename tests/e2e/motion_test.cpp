// Server motion detection end to end: the real binary reads a camera's stream from the stand-in engine,
// which serves a clip made here (a white square moving over the left half of a grey picture), and
// opens motion events for it; the camera's motion route shows the running detector.
#include <string>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/process.h"
#include "core/camera.h"
#include "e2e/server.h"
#include "json_value.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv::e2e {
namespace {

// The test makes the clip, stores the camera and a token in the data folder and only then starts
// the server, so the camera is there from the beginning. After that it watches from outside,
// through the events table and over HTTP.
TEST(MotionE2E, AMovingSquareOpensAServerMotionEventInItsZone) {
  TempDir clips;
  const std::string clip = clips / "square.h264";
  // x runs from 10 at t=0 to 100 at t=2 and back to 10 at t=4. The square is 40 wide, so its right
  // edge gets no further than 140, short of the middle at 160. At 15 frames a second, -g 15 gives
  // a key frame at least once a second.
  auto made = runChild(
      Ctx(), ChildSpec{.program = "ffmpeg",
                       .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                "color=c=0x808080:s=320x180:r=15:d=4[bg];color=c=white:s=40x40:r=15:d=4[sq];"
                                "[bg][sq]overlay=x='10+45*(2-abs(t-2))':y=70[out0]",
                                "-c:v", "libx264", "-g", "15", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264", clip}});
  ASSERT_TRUE(made && made->ok()) << (made ? made->errTail : made.error().message());

  Server server(engineEnv());
  std::string token;
  {
    // app lives only in this block, so it is gone before the server starts; the token is declared
    // outside because the later requests need it.
    auto app = openDataFolder(server, 2);
    ASSERT_TRUE(app);
    Camera cam = continuousCamera("yard", "rtsp://fake.invalid/yard?audio=none&clip=" + clip);
    cam.Record.Mode = "off";
    // Points are fractions of the picture: the zones meet at 0.5, which is 160 of the clip's 320
    // pixels, so the square stays inside left.
    cam.Zones = {Zone{.Name = "left", .Kind = "zone", .Points = {{0, 0}, {0.5, 0}, {0.5, 1}, {0, 1}}},
                 Zone{.Name = "right", .Kind = "zone", .Points = {{0.5, 0}, {1, 0}, {1, 1}, {0.5, 1}}}};
    ASSERT_TRUE(app->SaveCamera(cam));  // detection source and settings: the defaults
    token = ownerToken(*app);
    ASSERT_FALSE(token.empty());
  }
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return server.port() != 0; }, 30s)) << "the server did not start";

  auto motion = [&]() -> std::optional<HttpAnswer> {
    auto raw = httpRaw(server.port(), "GET /api/cameras/yard/motion HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                      "Authorization: Bearer " + token + "\r\n\r\n");
    return raw ? parseAnswer(*raw) : std::nullopt;
  };
  auto logTail = [&] {
    std::string out;
    for (const std::string& l : server.log()) out += l + "\n";
    return out;
  };

  std::string label, source, zones;
  // Each try opens the database again; a failed open, a failed query or an empty result only means
  // another try until the 60 s are over. The first try that finds a row fills the three strings
  // checked below.
  ASSERT_TRUE(eventually(
      [&] {
        auto db = OpenDB(server.dataDir());
        if (!db) return false;
        auto rows = (*db)->query<std::string, std::string, std::string>(
            "SELECT label, source, zones FROM events WHERE camera='yard' AND kind='motion'");
        if (!rows || rows->empty()) return false;
        std::tie(label, source, zones) = rows->front();
        return true;
      },
      60s))
      << "no motion event; " << (motion() ? motion()->body : "") << "\n" << logTail();
  EXPECT_EQ(label, "motion");
  EXPECT_EQ(source, "server");
  EXPECT_NE(zones.find("left"), std::string::npos) << zones;
  EXPECT_EQ(zones.find("right"), std::string::npos) << zones;

  auto answer = motion();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  Json m = Json::parse(answer->body);
  EXPECT_EQ(m["active"], true) << answer->body;
  EXPECT_EQ(m["status"], "watching") << answer->body;
  EXPECT_EQ(m["heat"].size(), 144u) << answer->body;
  server.stop();
}

}  // namespace
}  // namespace wv::e2e
