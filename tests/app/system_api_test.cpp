#include "app/system_routes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "json_value.h"
#include "core/router.h"
#include "store/db.h"
#include "testkit.h"
#include "base/process.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kVaapiTest = {
    "-hide_banner", "-loglevel", "error", "-init_hw_device", "vaapi=va:/dev/dri/renderD128", "-f", "lavfi", "-i",
    "testsrc=size=256x144:rate=1", "-frames:v", "1", "-vf", "format=nv12,hwupload", "-c:v", "h264_vaapi", "-f",
    "null", "-"};
const std::vector<std::string> kNvidiaTest = {
    "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=256x144:rate=1", "-frames:v", "1",
    "-c:v", "h264_nvenc", "-f", "null", "-"};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

TEST(GpuProbe, TextsAndTestRuns) {
  const std::string dir = makeTempDir("wv-gpu");
  const std::string ffmpeg = dir + "/ffmpeg";
  const std::string absent = dir + "/absent";
  // Output on both streams, the failure's reason last and written to standard error.
  const std::string failing = "echo 'Input #0, lavfi'\necho 'Device creation failed: -22.' >&2\nexit 1\n";
  struct Case {
    const char* name;
    const char* kind;
    const char* driver;
    const char* script;  // nullptr: ffmpeg is missing
    std::string want;
    std::vector<std::string> args;  // empty: ffmpeg must not run
  };
  const std::vector<Case> cases = {
      {"no hardware", "none", "iHD", "exit 0\n", "none found (using the CPU)", {}},
      {"untested kind", "videotoolbox", "", "exit 0\n", "videotoolbox", {}},
      {"vaapi works", "vaapi", "", "exit 0\n", "working: Intel/AMD video engine (VAAPI)", kVaapiTest},
      {"vaapi on iHD", "vaapi", "iHD", "exit 0\n", "working: Intel Quick Sync (iHD)", kVaapiTest},
      {"driver not exactly iHD", "vaapi", "ihd", "exit 0\n", "working: Intel/AMD video engine (VAAPI)", kVaapiTest},
      {"nvidia ignores the driver", "nvidia", "iHD", "exit 0\n", "working: NVIDIA NVENC", kNvidiaTest},
      {"vaapi fails", "vaapi", "", failing.c_str(), "vaapi found but not usable: Device creation failed: -22.",
       kVaapiTest},
      {"nvidia fails", "nvidia", "", failing.c_str(), "nvidia found but not usable: Device creation failed: -22.",
       kNvidiaTest},
      {"nvidia fails silently", "nvidia", "", "exit 3\n", "nvidia found but not usable: exit status 3", kNvidiaTest},
      {"ffmpeg missing", "vaapi", "", nullptr,
       "vaapi found but not usable: start " + absent + ": no such file or directory", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(ffmpeg + ".args");
    if (c.script) writeArgsScript(ffmpeg, c.script);
    EXPECT_EQ(gpuProbe(Ctx(), c.kind, c.script ? ffmpeg : absent, c.driver), c.want);
    EXPECT_EQ(lines(readFile(ffmpeg + ".args")), c.args);
  }
  fs::remove_all(dir);
}

// The totals are the server's whole tree, not its heap: a child that holds 64 MB shows in them. The
// CPU of the window is a share of what ran, never negative.
TEST(ProcessStats, TotalsCountTheServersChildren) {
  const ProcessFigures alone = processStats(Ctx());
  ASSERT_TRUE(alone.TotalMemMB.has_value() && alone.TotalCpu.has_value());
  EXPECT_GT(*alone.TotalMemMB, 1);
  EXPECT_GE(*alone.TotalCpu, 0);

  std::atomic<bool> ready{false};
  ChildSpec spec;
  spec.program = "python3";
  spec.args = {"-c", "import time\nb = bytearray(b'x' * 64000000)\nprint('ready', flush=True)\ntime.sleep(600)"};
  spec.onLine = [&](std::string_view line) { ready = ready || line == "ready"; };
  spec.grace = Duration::zero();
  auto child = Child::start(spec);
  ASSERT_TRUE(child) << child.error().message();
  const Ctx run = withCancel(Ctx());
  std::jthread waiter([&] { (void)child->wait(run); });
  ASSERT_TRUE(eventually([&] { return ready.load(); }, std::chrono::seconds(60))) << "the child never held its memory";

  const ProcessFigures with = processStats(Ctx());
  ASSERT_TRUE(with.TotalMemMB.has_value());
  EXPECT_GT(*with.TotalMemMB - *alone.TotalMemMB, 60) << *alone.TotalMemMB << " MB, then " << *with.TotalMemMB;
  run.cancel();
}

TEST(DownloadsDir, FirstExistingFolder) {
  const std::string root = makeTempDir("wv-downloads");
  for (const char* d : {"env", "data/downloads", "app", "bin/downloads", "plain/data"})
    fs::create_directories(root + "/" + d);
  std::ofstream(root + "/plain/data/downloads") << "a file, not a folder";
  const std::string missing = root + "/missing";
  struct Case {
    const char* name;
    DownloadsPlaces places;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"variable first", {root + "/env", root + "/data", root + "/app", root + "/bin/wardvale"}, root + "/env"},
      {"variable unset", {"", root + "/data", root + "/app", root + "/bin/wardvale"}, root + "/data/downloads"},
      {"variable names nothing", {missing, root + "/data", root + "/app", ""}, root + "/data/downloads"},
      {"app folder", {"", missing, root + "/app", root + "/bin/wardvale"}, root + "/app"},
      {"beside the program", {missing, missing, missing, root + "/bin/wardvale"}, root + "/bin/downloads"},
      {"a file is no folder", {"", root + "/plain/data", missing, ""}, ""},
      {"program path unknown", {"", missing, missing, ""}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(downloadsDir(c.places), c.want) << c.name;
  fs::remove_all(root);
}

class Activity : public AppFixture {
 protected:
  struct Got {
    int status;
    std::string body;
  };
  Got get() {
    Request req("GET", "/api/activity");
    Response res;
    Route rt{req, res, "/api/activity"};
    hActivity(*app, rt);
    return {res.status(), res.body()};
  }
};

TEST_F(Activity, NewestThreeHundred) {
  ASSERT_TRUE(app->db().exec("DELETE FROM activity"));
  Got empty = get();
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, "[]\n");

  ASSERT_TRUE(app->db().tx([](Tx& tx) -> Status {
    for (int i = 1; i <= 305; ++i)
      if (auto st = tx.exec("INSERT INTO activity(ts,level,area,msg) VALUES(?,?,?,?)", 1000 * i,
                            i % 2 ? "info" : "warn", "system", "line " + std::to_string(i));
          !st)
        return st;
    return {};
  }));
  Got full = get();
  EXPECT_EQ(full.status, 200);
  Json list = Json::parse(full.body);
  ASSERT_EQ(list.size(), 300u);
  EXPECT_EQ(list[0], Json::parse(R"({"ts":305000,"level":"info","area":"system","msg":"line 305"})"));
  EXPECT_EQ(list[1]["level"], "warn");
  EXPECT_EQ(list[299]["msg"], "line 6");
}

TEST_F(Activity, QueryErrorIs500) {
  ASSERT_TRUE(app->db().exec("DROP TABLE activity"));
  Got res = get();
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(Json::parse(res.body)["error"], "no such table: activity");
}

}  // namespace
}  // namespace wv
