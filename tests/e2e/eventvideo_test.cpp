// Event videos on the real binary, from footage it records off the stand-in engine in 2-second
// segments: a closed event's video covers its window and is kept; an open event is refused; while the
// footage of the window's end is still being written the answer is an early copy that is not kept;
// two requests for one missing video render it once.
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "base/process.h"
#include "core/camera.h"
#include "e2e/server.h"
#include "ffprobe.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace wv::e2e {
namespace {

std::optional<HttpAnswer> fetch(int port, const std::string& target, const std::string& token) {
  auto raw = httpRaw(port, "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nAuthorization: Bearer " +
                               token + "\r\n\r\n");
  if (!raw) return std::nullopt;
  return parseAnswer(*raw);
}

// Every file below the folder, by its path below it.
std::vector<std::string> filesBelow(const std::string& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

class EventVideoE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      auto app = openDataFolder(server_, 2);
      ASSERT_TRUE(app);
      Camera cam = continuousCamera("yard", "rtsp://fake.invalid/yard?size=320x180&fps=10&gop=10&audio=none");
      cam.Detect.Source = "off";
      cam.Record.PreSec = 2;
      cam.Record.PostSec = 3;
      ASSERT_TRUE(app->SaveCamera(cam));
      token_ = ownerToken(*app);
      ASSERT_FALSE(token_.empty());
    }
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(eventually([&] { return server_.port() != 0; }, 30s)) << "the server did not start";
    auto d = OpenDB(server_.dataDir());
    ASSERT_TRUE(d) << d.error().message();
    db_ = std::move(*d);
  }
  void TearDown() override {
    if (server_.pid() != 0) server_.stop();
  }

  // The first start and the newest end of the camera's main-stream footage (0 when none).
  std::pair<int64_t, int64_t> footage() {
    auto r = db_->queryOne<int64_t, int64_t>(
        "SELECT COALESCE(MIN(start),0),COALESCE(MAX(end),0) FROM recordings WHERE camera='yard' AND stream='main'");
    if (!r || !*r) return {0, 0};
    return {std::get<0>(**r), std::get<1>(**r)};
  }
  int64_t addEvent(int64_t start, int64_t end) {
    auto r = db_->execResult("INSERT INTO events(camera,kind,label,start,end) VALUES('yard','motion','motion',?,?)",
                             start, end);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  std::optional<HttpAnswer> video(int64_t id, const std::string& q = "") {
    return fetch(server_.port(), "/api/events/" + std::to_string(id) + "/view.mp4" + (q.empty() ? "" : "?q=" + q),
                 token_);
  }
  int renders(int64_t id) {
    int n = 0;
    for (const std::string& l : server_.log())
      n += l.find("event " + std::to_string(id) + " video ready in ") != std::string::npos;
    return n;
  }
  std::string eventsDir() { return server_.mediaDir() + "/events"; }

  Server server_{engineEnv()};
  std::string token_;
  std::unique_ptr<DB> db_;
};

TEST_F(EventVideoE2E, VideosOfClosedOpenAndJustEndedEvents) {
  // Ten seconds of footage.
  ASSERT_TRUE(eventually([&] { return footage().first > 0 && footage().second - footage().first >= 10'000; }, 60s))
      << "no footage was recorded";
  const int64_t first = footage().first;

  // A closed event well inside the footage: its window runs from 2 s before to 3 s after it, 9 s.
  const int64_t closed = addEvent(first + 3'000, first + 7'000);
  auto a = video(closed);
  ASSERT_TRUE(a);
  ASSERT_EQ(a->status, 200) << a->body;
  EXPECT_EQ(a->header("Content-Type"), "video/mp4");
  EXPECT_EQ(a->header("Cache-Control"), "private, max-age=86400");
  const std::string kept = eventsDir() + "/" + [&] {
    auto files = filesBelow(eventsDir());
    return files.empty() ? std::string() : files.front();
  }();
  EXPECT_TRUE(kept.ends_with("/" + std::to_string(closed) + ".mp4")) << kept;
  EXPECT_EQ(fs::file_size(kept), a->body.size());
  EXPECT_NEAR(std::stod("0" + probeVideo(kept, "format=duration")), 9.0, 0.6);
  EXPECT_NEAR(std::stod("0" + probeVideo(kept, "format=start_time")), 0.0, 0.1);
  EXPECT_EQ(probeVideo(kept, "stream=codec_name"), "h264");
  EXPECT_EQ(renders(closed), 1);

  // An open event is refused.
  const int64_t open = addEvent(first + 1'000, 0);
  auto o = video(open);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->status, 409);
  EXPECT_NE(o->body.find("This event is still happening. Its video is ready a few seconds after it ends."),
            std::string::npos)
      << o->body;

  // An event that has just ended: the footage of its last 3 seconds is not written yet.
  const int64_t ended = footage().second;
  const int64_t fresh = addEvent(ended - 2'000, ended);
  auto e = video(fresh);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->status, 200) << e->body;
  EXPECT_EQ(e->header("Cache-Control"), "no-store");
  EXPECT_GT(e->body.size(), 1000u);
  EXPECT_EQ(filesBelow(eventsDir()), std::vector<std::string>{fs::relative(kept, eventsDir()).string()})
      << "the early copy is not kept";
  // Once the footage reaches the window's end, the video is made and kept.
  ASSERT_TRUE(eventually([&] { return footage().second >= ended + 3'000 + 2'500; }, 30s));
  auto later = video(fresh);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->status, 200);
  EXPECT_EQ(later->header("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(filesBelow(eventsDir()).size(), 2u);
}

TEST_F(EventVideoE2E, TwoRequestsRenderOnce) {
  ASSERT_TRUE(eventually([&] { return footage().first > 0 && footage().second - footage().first >= 10'000; }, 60s));
  const int64_t first = footage().first;
  const int64_t id = addEvent(first + 3'000, first + 6'000);
  std::optional<HttpAnswer> a, b;
  {
    std::jthread one([&] { a = video(id, "hd"); });
    std::jthread two([&] { b = video(id, "hd"); });
  }
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->status, 200);
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(a->body, b->body);
  // The server's log arrives through a pipe: its line may follow the answers by a moment.
  EXPECT_TRUE(eventually([&] { return renders(id) >= 1; }, 10s));
  EXPECT_EQ(renders(id), 1);
  auto files = filesBelow(eventsDir());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(files[0].ends_with("/" + std::to_string(id) + "-hd.mp4")) << files[0];
}

}  // namespace
}  // namespace wv::e2e
