// Camera ids end to end: the real server binary with the stand-in engine and Debian's ffmpeg, on a data
// folder prepared in-process. A database edited by hand before a start, and two cameras whose ids once
// gave one engine name to two streams: what the engine file, the live proxy and the recordings show.
#include <signal.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/process.h"
#include "core/camera.h"
#include "core/sessions.h"
#include "core/users.h"
#include "core/util.h"
#include "e2e/server.h"
#include "json_value.h"
#include "ops/problems.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv::e2e {
namespace {

// A test camera link of the stand-in engine: a picture of this size and pattern, no sound.
std::string link(const std::string& name, const std::string& size, const std::string& pattern) {
  return "rtsp://fake.invalid/" + name + "?size=" + size + "&fps=10&gop=10&audio=none&pattern=" + pattern;
}

Camera camera(const std::string& id, const std::string& name, const std::string& mainURL,
              const std::string& subURL) {
  Camera c = continuousCamera(id, mainURL, subURL);
  c.Name = name;
  return c;
}

// The brightness (0 to 255) of the first picture of a recording, decoded by ffmpeg and shrunk to one
// grey pixel; -1 when it cannot be read.
int brightness(const std::string& path) {
  ChildSpec spec;
  spec.program = "/usr/bin/ffmpeg";
  spec.args = {"-v", "error", "-i", path, "-frames:v", "1", "-vf", "scale=1:1,format=gray", "-f", "rawvideo", "-"};
  spec.captureOutput = true;
  auto r = runChild(withTimeout(Ctx(), 30s), spec);
  if (!r || !r->ok() || r->out.size() != 1) return -1;
  return static_cast<unsigned char>(r->out[0]);
}

class Cameras : public ::testing::Test {
 protected:
  Cameras() : server_(engineEnv()) {}
  ~Cameras() override {
    if (server_.pid() != 0) server_.stop(SIGTERM);
  }

  // The data folder the server will use, opened in-process: settings for short segments.
  std::unique_ptr<App> prepare() { return openDataFolder(server_, 2); }
  // A signed-in session of a new user who may see only these cameras.
  std::string viewer(App& app, const std::string& name, std::vector<std::string> cams) {
    User u{.Username = name, .Role = "viewer", .Cameras = std::move(cams)};
    EXPECT_TRUE(SaveUser(app.host(), u, "long-enough-password"));
    return NewSessionPerm(app.host(), u, "web", "e2e", 0, "").value_or("");
  }

  void start() {
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(eventually([&] { return server_.port() != 0; }, 30s)) << "the server did not start";
  }

  std::unique_ptr<DB>& db() {
    if (!db_) {
      auto d = OpenDB(server_.dataDir());
      EXPECT_TRUE(d) << d.error().message();
      if (d) db_ = std::move(*d);
    }
    return db_;
  }
  // The paths of the recordings of a camera stream, oldest first.
  std::vector<std::string> recordings(const std::string& cam, const std::string& stream) {
    auto rs = db()->query<std::string>("SELECT path FROM recordings WHERE camera=? AND stream=? ORDER BY start", cam,
                                       stream);
    return rs ? *rs : std::vector<std::string>{};
  }
  // The engine file's streams: name -> sources.
  std::map<std::string, std::vector<std::string>> engineStreams() {
    std::map<std::string, std::vector<std::string>> out;
    Json streams = Json::parseYAML(readFile(server_.dataDir() + "/go2rtc.yaml"))["streams"];
    for (const auto& name : streams.keys()) out[name] = streams[name].strings();
    return out;
  }
  // A picture of a stream through the live proxy, as this session: the status and, for 200, its size.
  std::pair<int, std::string> frame(const std::string& src, const std::string& token) {
    auto raw = httpRaw(server_.port(), "GET /api/live/frame.jpeg?src=" + src + " HTTP/1.1\r\nHost: x\r\n"
                                       "Authorization: Bearer " + token + "\r\nConnection: close\r\n\r\n");
    auto a = raw ? parseAnswer(*raw) : std::nullopt;
    if (!a) return {0, ""};
    if (a->status != 200) return {a->status, ""};
    auto jpeg = jpegConfig(a->body);
    return {200, jpeg ? std::to_string(jpeg->width) + "x" + std::to_string(jpeg->height) : "not a JPEG"};
  }

  Server server_;
  std::unique_ptr<DB> db_;
};

// Cameras written into the database by hand (or by a version with looser rules) whose ids the rules
// refuse: the start succeeds, the valid camera runs, each refused one is logged and raised as a problem
// and stays in the database as it was. A 100,000-digit id is among them.
TEST_F(Cameras, RefusedStoredIdsAreReportedAndKept) {
  const std::string huge(100000, '7');
  const std::vector<std::string> refused = {"gate_sub", "gate_h264", std::string(65, 'a'), "Porch", "front.door",
                                            "../../etc", "a/b", "", huge};
  {
    auto app = prepare();
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->SaveCamera(camera("gate", "Gate", link("gate", "320x180", "ball"), "")));
    for (const std::string& id : refused) {
      Camera c = camera(id, "Old " + id.substr(0, 10), link("old", "320x180", "ball"), "");
      ASSERT_TRUE(app->db().PutDoc("camera", id.empty() ? "empty" : id, c));
    }
  }
  start();
  ASSERT_TRUE(eventually([&] { return recordings("gate", "main").size() >= 2; }, 60s)) << "the valid camera";
  EXPECT_EQ(engineStreams().size(), 1u) << "only gate's stream is published";
  EXPECT_TRUE(engineStreams().contains("gate"));

  for (const std::string& id : refused) {
    std::string shown = id.size() > 64 ? id.substr(0, 64) + "…" : id;
    SCOPED_TRACE(shown);
    EXPECT_TRUE(server_.logHas("camera " + shown + ": not loaded: a camera id ")) << "no log line";
    Problem p;
    auto found = db()->GetDoc("problem", "system|" + shown + "|camera-id", p);
    ASSERT_TRUE(found && *found) << "no problem raised";
    EXPECT_EQ(p.Title, "Camera not loaded");
    EXPECT_TRUE(recordings(id, "main").empty());
  }
  server_.stop(SIGTERM);
  auto docs = db()->ListDocs<Camera>("camera");
  EXPECT_EQ(docs.docs.size(), refused.size() + 1) << "a refused camera is never dropped from the database";
}

// A camera "gate" with a sub link, and a second camera named "Gate Sub", whose slug would be the
// engine's name of gate's sub stream and so is given another id. Each stream is its own camera's in the
// engine file, in the live proxy and in the recordings.
TEST_F(Cameras, OneCamerasSubStreamIsNeverAnothers) {
  std::string gateViewer, otherViewer, otherID;
  {
    auto app = prepare();
    ASSERT_TRUE(app);
    Camera gate = camera("gate", "Gate", link("gate", "640x360", "white"), link("gate_sub", "320x180", "white"));
    gate.Record.Stream = "sub";  // the stream that once could have held the other camera's picture
    ASSERT_TRUE(app->SaveCamera(gate));
    otherID = newCameraID("Gate Sub", [&](const CameraID& id) { return app->Camera(id) != nullptr; }).str();
    ASSERT_EQ(otherID, "gate_sub_2");
    ASSERT_TRUE(app->SaveCamera(camera(otherID, "Gate Sub", link("other", "352x288", "black"),
                                       link("other_sub", "176x144", "black"))));
    gateViewer = viewer(*app, "gatekeeper", {"gate"});
    otherViewer = viewer(*app, "neighbour", {otherID});
  }
  start();
  // Asked while the cameras come up, a picture may fairly fail (the engine may not hold the stream
  // yet), but it is answered; once both cameras are up, every picture below comes.
  const int early = frame("gate", gateViewer).first;
  EXPECT_TRUE(early == 200 || early == 502) << early;
  ASSERT_TRUE(eventually([&] {
    return server_.logHas("camera gate: brought up") && server_.logHas("camera " + otherID + ": brought up");
  }, 60s)) << ::testing::PrintToString(server_.log());

  auto streams = engineStreams();
  EXPECT_EQ(streams["gate_sub"].at(0), link("gate_sub", "320x180", "white"));
  EXPECT_EQ(streams[otherID].at(0), link("other", "352x288", "black"));
  EXPECT_EQ(streams[otherID + "_sub"].at(0), link("other_sub", "176x144", "black"));
  EXPECT_EQ(streams.size(), 4u);

  struct Case {
    std::string src, token, who;
    int status;
    std::string size;
  } cases[] = {
      {"gate", gateViewer, "gate's viewer", 200, "640x360"},
      {"gate_sub", gateViewer, "gate's viewer", 200, "320x180"},
      {otherID, gateViewer, "gate's viewer", 403, ""},
      {otherID + "_sub", gateViewer, "gate's viewer", 403, ""},
      {otherID, otherViewer, "the other's viewer", 200, "352x288"},
      {otherID + "_sub", otherViewer, "the other's viewer", 200, "176x144"},
      {"gate_sub", otherViewer, "the other's viewer", 403, ""},
      {"gate", otherViewer, "the other's viewer", 403, ""},
  };
  for (const auto& c : cases) {
    auto [status, size] = frame(c.src, c.token);
    EXPECT_EQ(status, c.status) << c.who << " asking for " << c.src;
    EXPECT_EQ(size, c.size) << c.who << " asking for " << c.src;
  }

  ASSERT_TRUE(eventually([&] { return recordings("gate", "sub").size() >= 2 && recordings(otherID, "main").size() >= 2; },
                         60s))
      << "recording did not produce segments";
  server_.stop(SIGTERM);
  // Gate's sub stream shows white, the other camera black: each recorder wrote only its own camera.
  EXPECT_GT(brightness(recordings("gate", "sub").front()), 200);
  EXPECT_LT(brightness(recordings(otherID, "main").front()), 40);
  EXPECT_TRUE(recordings("gate", "main").empty());
  EXPECT_TRUE(recordings(otherID, "sub").empty());
}

}  // namespace
}  // namespace wv::e2e
