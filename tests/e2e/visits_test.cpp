// The parked-car watch end to end: the real binary reads a camera's light stream from the stand-in
// engine, which serves a clip made here (a blue marker, a car to the stand-in recogniser, drives onto
// a grey place and stands there), buffers it, and the visit watcher stores the car's stay.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/process.h"
#include "core/camera.h"
#include "e2e/server.h"
#include "fakes/fake_program.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv::e2e {
namespace {

// 150 s of a grey place; from 45 s a blue block drives in from the left over 3 s and stands.
std::string makeParkClip(const std::string& path) {
  auto made = runChild(
      Ctx(), ChildSpec{.program = "ffmpeg",
                       .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                "color=c=0x808080:s=640x360:r=15:d=150[bg];color=c=0x0000FF:s=77x72:r=15:d=150[car];"
                                "[bg][car]overlay=x='if(lt(t,45),-200,if(lt(t,48),32+(t-45)*75,256))':y=223[out0]",
                                "-c:v", "libx264", "-g", "15", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264", path}});
  if (!made) return made.error().message();
  if (!made->ok()) return made->errTail.empty() ? std::string("ffmpeg failed") : made->errTail;
  return {};
}

TEST(VisitsE2E, ACarThatDrivesInAndStandsIsStoredAsAStay) {
  TempDir clips;
  const std::string clip = clips / "park.h264";
  ASSERT_EQ(makeParkClip(clip), "");
  FakeProgram recogniser(WV_FAKE_RECOGNISER);
  ASSERT_NE(recogniser.port("port"), 0);
  Server server{engineEnv()};
  std::string token;
  {
    auto app = openDataFolder(server, 2);
    ASSERT_TRUE(app);
    const std::string url = "http://127.0.0.1:" + std::to_string(recogniser.port("port")) + "/";
    ASSERT_TRUE(editSettings(*app, R"({"local":{"url":")" + url + R"("}})"));
    const std::string link = "rtsp://fake.invalid/drive?audio=none&clip=" + clip;
    Camera cam = continuousCamera("drive", link, link);
    cam.Record.Mode = "off";
    cam.Visits = VisitsCfg{.On = true};
    ASSERT_TRUE(app->SaveCamera(cam));
    token = ownerToken(*app);
    ASSERT_FALSE(token.empty());
  }
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return server.port() != 0; }, 30s));
  // A passed test of the recogniser hands the cameras to the watcher at once.
  ASSERT_TRUE(eventually(
      [&] {
        auto answer = tokenCall(server.port(), token, "POST", "/api/detector/local/test", "{}");
        return answer && answer->status == 200 && answer->body.find(R"("ok":true)") != std::string::npos;
      },
      30s));

  std::string row;
  const bool stored = eventually(
      [&] {
        auto db = OpenDB(server.dataDir());
        if (!db) return false;
        auto got = (*db)->queryOne<std::string, std::string, std::string, std::string>(
            "SELECT camera, sub, state, picture FROM visits ORDER BY id LIMIT 1");
        if (!got || !*got) return false;
        const auto& [camera, sub, state, picture] = **got;
        row = camera + " " + sub + " " + state + " " + picture;
        return !picture.empty();
      },
      240s);
  std::string log;
  for (const std::string& l : server.log()) log += l + "\n";
  ASSERT_TRUE(stored) << log;
  EXPECT_TRUE(row.starts_with("drive Car active visits/drive/")) << row;
  EXPECT_NE(log.find("visits: watching drive for parked cars"), std::string::npos) << log;
  server.stop();
}

}  // namespace
}  // namespace wv::e2e
