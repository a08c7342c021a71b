// Exports and disk pressure on the real binary: a server killed with SIGKILL in the middle of an export
// and of a time-lapse leaves temporaries that its next start removes before anything lists them; and on a
// small memory-backed disk (a tmpfs in a mount namespace of the test's own) a viewer's exports stop at
// their budget without costing any footage, while the free-space rule deletes only the oldest footage the
// disk's shortfall needs and tells the owner, per camera, how much went before its days.
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/media_store.h"
#include "core/camera.h"
#include "core/sessions.h"
#include "core/users.h"
#include "e2e/server.h"
#include "json_value.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace wv::e2e {
namespace {

std::optional<HttpAnswer> call(int port, const std::string& method, const std::string& target,
                               const std::string& token, const std::string& body = "") {
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n";
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  if (!body.empty() || method == "POST")
    req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  auto raw = httpRaw(port, req + "\r\n" + body);
  if (!raw) return std::nullopt;
  return parseAnswer(*raw);
}

// The regular files in a folder; none when it is missing.
std::vector<std::string> filesIn(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    if (e.is_regular_file()) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

int startAndWait(Server& server) {
  EXPECT_TRUE(server.start());
  EXPECT_TRUE(eventually([&] { return server.port() != 0; }, 60s)) << "the server did not start";
  return server.port();
}

TEST(ExportsE2E, AKilledServerLeavesNoTemporariesForItsNextStart) {
  // ffmpeg's stand-in writes half its output, says so, and waits to be killed with the server.
  TempDir tools;
  const std::string stall = tools / "ffmpeg";
  writeArgsScript(stall, "for a; do last=$a; done\nprintf 'half a file' > \"$last\"\ntouch \"$0.started\"\n"
                         "exec sleep 600\n");
  Server server({{"WV_FFMPEG", stall}});
  std::string token;
  const int64_t t0 = nowMs() - kHour;
  {
    auto app = openDataFolder(server, 60);
    ASSERT_TRUE(app);
    token = ownerToken(*app);
    ASSERT_FALSE(token.empty());
    Camera cam = continuousCamera("yard", "rtsp://127.0.0.1:1/main");
    cam.Enabled = false;  // no recorder: only the jobs asked for run
    ASSERT_TRUE(app->SaveCamera(cam));
    ASSERT_TRUE(app->db().exec(
        "INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) VALUES('yard','main',?,?,?,1000,0)", t0,
        t0 + 60'000, app->mediaPath({"recordings", "yard", "main-1.mp4"})));
  }
  const std::string exports = server.mediaDir() + "/exports";
  const struct {
    const char* what;
    std::string body;
  } jobs[] = {
      {"export", fmt::format(R"({{"camera":"yard","start":{},"end":{}}})", t0, t0 + 30'000)},
      {"time-lapse", fmt::format(R"({{"camera":"yard","start":{},"end":{},"timelapse":10}})", t0, t0 + 60'000)},
  };
  for (const auto& job : jobs) {
    SCOPED_TRACE(job.what);
    const int port = startAndWait(server);
    std::jthread asking([&] { (void)call(port, "POST", "/api/export", token, job.body); });
    ASSERT_TRUE(eventually([&] { return fs::exists(stall + ".started"); }, 60s)) << "ffmpeg was not started";
    // The list ffmpeg reads and its half-written output: both temporaries of the exports' staging folder.
    const auto staged = filesIn(exports + "/.partial");
    ASSERT_EQ(staged.size(), 2u);
    const std::string output = staged[0].ends_with(".txt") ? staged[1] : staged[0];
    EXPECT_EQ(readFile(exports + "/.partial/" + output), "half a file");
    server.kill(SIGKILL);
    asking.join();
    fs::remove(stall + ".started");

    // The next start removes them before it answers, and nothing lists them.
    const int again = startAndWait(server);
    EXPECT_TRUE(server.logHas("media: removed 2 unfinished files an earlier run left"));
    EXPECT_EQ(filesIn(exports + "/.partial"), std::vector<std::string>{});
    EXPECT_EQ(filesIn(exports), std::vector<std::string>{});
    auto listed = call(again, "GET", "/api/exports", token);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);
    EXPECT_EQ(Json::parse(listed->body).size(), 0u) << listed->body;
    server.stop();
  }
}

// A tmpfs of `bytes` at folder, in a mount namespace of this process's own (the server started from here
// inherits it); the reason when this process may not have one.
std::optional<std::string> smallDisk(const std::string& folder, uint64_t bytes) {
  if (::geteuid() != 0) return "a tmpfs in a mount namespace needs root";
  if (::unshare(CLONE_NEWNS) != 0) return "no mount namespace: " + sysErrorText(errno);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "mounts can't be made private: " + sysErrorText(errno);
  fs::create_directories(folder);
  if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, fmt::format("size={},mode=0755", bytes).c_str()) != 0)
    return "no tmpfs: " + sysErrorText(errno);
  return std::nullopt;
}

struct Disk {
  uint64_t free = 0, total = 0;
};
Disk diskOf(const std::string& folder) {
  struct statvfs s{};
  if (::statvfs(folder.c_str(), &s) != 0) return {};
  return {static_cast<uint64_t>(s.f_bavail) * s.f_frsize, static_cast<uint64_t>(s.f_blocks) * s.f_frsize};
}

TEST(ExportsE2E, OnASmallDiskExportsKeepToTheirBudgetAndSpaceGoesOldestFirst) {
  Server server;
  const std::string media = server.mediaDir();
  if (auto why = smallDisk(media, 24 << 20)) GTEST_SKIP() << "skipped: " << *why;
  struct Unmount {
    std::string dir;
    ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
  } unmount{media};
  // The namespace is this thread's: children are started by a thread of their own, which may be older.
  server.wrapWith({"nsenter", fmt::format("--mount=/proc/{}/task/{}/ns/mnt", ::getpid(), ::gettid())});

  // One real ten-second segment, copied as the footage of two cameras taking turns every ten seconds:
  // slot k belongs to "a" when k is even, to "b" when odd, so the oldest footage alternates between them.
  TempDir work;
  {
    ChildSpec spec;
    spec.program = "/usr/bin/ffmpeg";
    spec.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                 "testsrc2=size=320x180:rate=10:duration=10", "-c:v", "libx264", "-preset", "ultrafast", "-g", "10",
                 "-pix_fmt", "yuv420p", "-y", work / "seg.mp4"};
    auto made = runChild(Ctx(), spec);
    ASSERT_TRUE(made && made->ok()) << (made ? made->errTail : made.error().message());
  }
  const int64_t segBytes = static_cast<int64_t>(fs::file_size(work / "seg.mp4"));
  const Disk empty = diskOf(media);
  ASSERT_GT(empty.total, 0u);
  const int64_t footprint = (segBytes + 4095) / 4096 * 4096;
  const int perCamera = static_cast<int>(static_cast<double>(empty.total) * 0.4 / 2 / static_cast<double>(footprint));
  ASSERT_GE(perCamera, 10) << "segments of " << segBytes << " bytes";
  const int64_t base = nowMs() - 2 * kHour;  // footage of the last hours: all of it well within its 30 days
  auto slotStart = [&](int k) { return base + int64_t{k} * 10'000; };

  std::string owner, viewer;
  {
    auto app = openDataFolder(server, 10);
    ASSERT_TRUE(app);
    owner = ownerToken(*app);
    for (auto [id, name] : {std::pair{"a", "Porch"}, std::pair{"b", "Drive"}}) {
      Camera cam = continuousCamera(id, std::string("rtsp://127.0.0.1:1/") + id);
      cam.Name = name;
      cam.Enabled = false;  // no recorder: the footage is the test's
      ASSERT_TRUE(app->SaveCamera(cam));
    }
    User v{.Username = "viewer", .Role = "viewer", .Cameras = {"a"}};
    ASSERT_TRUE(SaveUser(app->host(), v, "long-enough-password"));
    viewer = NewSessionPerm(app->host(), v, "web", "e2e", 0, "").value_or("");
    ASSERT_TRUE(editSettings(*app, R"({"storage":{"minFreePercent":30,"continuousDays":30}})"));
    for (int k = 0; k < 2 * perCamera; ++k) {
      const std::string cam = k % 2 == 0 ? "a" : "b";
      const std::string path = app->mediaPath({"recordings"}) + "/" + cam + "/seg-" + std::to_string(k) + ".mp4";
      fs::create_directories(fs::path(path).parent_path());
      fs::copy_file(work / "seg.mp4", path);
      ASSERT_TRUE(app->db().exec(
          "INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) VALUES(?,'main',?,?,?,?,0)", cam,
          slotStart(k), slotStart(k) + 10'000, path, segBytes));
    }
  }
  ASSERT_FALSE(owner.empty());
  ASSERT_FALSE(viewer.empty());
  const int port = startAndWait(server);
  auto segmentsOf = [&](const std::string& cam) {
    auto got = call(port, "GET", fmt::format("/api/timeline?camera={}&from={}&to={}", cam, base - 1, nowMs()), owner);
    EXPECT_TRUE(got && got->status == 200);
    std::vector<int64_t> starts;
    if (got)
      for (const Json& s : Json::parse(got->body)["segments"].items()) starts.push_back(s["start"].integer());
    return starts;
  };

  // 1. The viewer exports "a" (two segments a time) until the budget says no.
  const int64_t budget = exportsBudget(empty.total);
  std::optional<HttpAnswer> refused;
  int made = 0;
  for (int k = 0; k + 2 < 2 * perCamera && !refused; k += 2) {
    auto got = call(port, "POST", "/api/export", viewer,
                    fmt::format(R"({{"camera":"a","start":{},"end":{}}})", slotStart(k), slotStart(k) + 30'000));
    ASSERT_TRUE(got);
    if (got->status == 200) {
      ++made;
    } else {
      refused = got;
    }
  }
  ASSERT_TRUE(refused) << "every export fitted";
  auto logText = [&] {
    std::string all;
    for (const auto& l : server.log()) all += l + "\n";
    return all;
  };
  EXPECT_GT(made, 0) << logText();
  EXPECT_EQ(refused->status, 400);
  EXPECT_NE(refused->body.find("no room for more exports: exports may take " + bytesText(budget)), std::string::npos)
      << refused->body;
  EXPECT_EQ(refused->body.find('/'), std::string::npos) << refused->body;  // no server path
  int64_t exported = 0;
  for (const auto& name : filesIn(media + "/exports")) exported += static_cast<int64_t>(fs::file_size(media + "/exports/" + name));
  EXPECT_LE(exported, budget);
  EXPECT_EQ(filesIn(media + "/exports/.partial"), std::vector<std::string>{});
  // Within their budget the exports leave the disk its free share: they cost no footage, of either camera
  // (the count below finds every segment but those the shortfall takes).
  const Disk afterExports = diskOf(media);
  EXPECT_GE(static_cast<double>(afterExports.free), static_cast<double>(afterExports.total) * 0.3);

  // 2. Something else fills the disk below its 30 % free: the oldest footage goes, as many bytes as lack.
  {
    // Taken in one step, so a retention pass sees the disk either as it was or as it is now.
    const Disk now = diskOf(media);
    const auto filler = static_cast<off_t>(now.free - now.total / 4);  // leaves a quarter free
    Fd fd(::open((media + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::fallocate(fd.get(), 0, 0, filler), 0) << sysErrorText(errno);
  }
  const Disk tight = diskOf(media);
  const double shortfall = static_cast<double>(tight.total) * 30 / 100 - static_cast<double>(tight.free);
  ASSERT_GT(shortfall, 0);
  const int gone = static_cast<int>(std::ceil(shortfall / static_cast<double>(segBytes)));
  // A clean-up asked for while the scheduled pass runs is dropped: asked again until one has run.
  const std::string removed = fmt::format("storage: removed {} old recording segments", gone);
  ASSERT_TRUE(eventually(
      [&] {
        (void)call(port, "POST", "/api/storage/cleanup", owner);
        return eventually([&] { return server.logHas(removed); }, 2s);
      },
      90s))
      << "expected " << gone << " segments to go\n" << logText();
  std::vector<int64_t> left = segmentsOf("a"), leftB = segmentsOf("b");
  left.insert(left.end(), leftB.begin(), leftB.end());
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), static_cast<std::size_t>(2 * perCamera - gone));
  EXPECT_EQ(left.front(), slotStart(gone));  // exactly the oldest
  EXPECT_EQ(filesIn(media + "/exports").size(), static_cast<std::size_t>(made));  // exports stay

  // The owner is told, per camera, how much footage went before its days.
  auto problems = call(port, "GET", "/api/problems", owner);
  ASSERT_TRUE(problems);
  ASSERT_EQ(problems->status, 200);
  const Json list = Json::parse(problems->body);
  for (auto [id, name, count] : {std::tuple{"a", "Porch", (gone + 1) / 2}, std::tuple{"b", "Drive", gone / 2}}) {
    SCOPED_TRACE(id);
    if (count == 0) continue;
    std::optional<Json> found;
    for (const Json& p : list.items())
      if (p["key"].str() == std::string("storage|") + id + "|early-delete") found = p;
    ASSERT_TRUE(found) << problems->body;
    EXPECT_EQ((*found)["title"].str(), "Disk full: footage deleted early");
    EXPECT_TRUE((*found)["detail"].str().starts_with(
        fmt::format("To keep recording, {} of {}'s footage ({} segment{}, ", bytesText(count * segBytes), name, count,
                    count == 1 ? "" : "s")))
        << (*found)["detail"].str();
  }
}

}  // namespace
}  // namespace wv::e2e
