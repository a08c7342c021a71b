// Retention's removals: the containment of every removal, files that cannot be removed under every rule
// (and the owner's problem reaching open pages), working-folder files, one pass at a time and the
// clean-up route.
#include "streams/retention.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "core/hub.h"
#include "core/sessions.h"
#include "core/users.h"
#include "json_value.h"
#include "net/http.h"
#include "core/router.h"
#include "ops/problems.h"
#include "retention_fixture.h"
#include "store/db.h"
#include "streams/recorder.h"
#include "streams/segments.h"
#include "sse_client.h"
#include "testkit.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

// ---- Containment ----

class RetentionRemove : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = makeTempDir("wv-rm");
    ASSERT_FALSE(dir.empty());
    root = dir + "/media/recordings";
    writeBytes(root + "/cam/2025-01-01/10/main-100000.mp4");
    writeBytes(root + "/cam/2025-01-01/10/dots.mp4");
    writeBytes(root + "/cam/2025-01-01/10/twin.mp4");
    writeBytes(root + "/full/keep.mp4");
    writeBytes(dir + "/media/recordings2/cam/x.mp4");
    writeBytes(dir + "/outside/secret.txt");
    fs::create_symlink(dir + "/outside", root + "/linkdir");
    fs::create_symlink(dir + "/outside/secret.txt", root + "/linkfile");
    fs::create_symlink(dir + "/media", dir + "/medialink");
  }
  void TearDown() override { fs::remove_all(dir); }
  std::string dir, root;
};

TEST_F(RetentionRemove, OnlyInsideTheRootFolderByFolder) {
  enum Want { removed, missing, refused };
  struct Case {
    std::string name, path;
    Want want;
    std::string survivor;  // a file that must still be there afterwards
  };
  const std::vector<Case> cases = {
      {"plain", root + "/cam/2025-01-01/10/main-100000.mp4", removed, ""},
      {"dot segments inside", root + "/cam/./2025-01-01//10/./dots.mp4", removed, ""},
      {"dot-dot inside, never resolved", root + "/cam/2025-01-01/../2025-01-01/10/twin.mp4", refused,
       root + "/cam/2025-01-01/10/twin.mp4"},
      {"doubled slashes", root + "//cam///2025-01-01/10/twin.mp4", removed, ""},
      {"already gone", root + "/cam/2025-01-01/10/none.mp4", missing, ""},
      {"folder gone", root + "/nocam/2025-01-01/10/none.mp4", missing, ""},
      {"empty", "", refused, ""},
      {"relative", "media/recordings/full/keep.mp4", refused, root + "/full/keep.mp4"},
      {"the root itself", root, refused, ""},
      {"dot-dot out", root + "/../../outside/secret.txt", refused, dir + "/outside/secret.txt"},
      {"dot-dot to the root", root + "/cam/..", refused, ""},
      {"sibling with the root as prefix", dir + "/media/recordings2/cam/x.mp4", refused,
       dir + "/media/recordings2/cam/x.mp4"},
      {"through a link out", root + "/linkdir/secret.txt", refused, dir + "/outside/secret.txt"},
      {"a non-empty folder", root + "/full", refused, root + "/full/keep.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = removeWithin({root}, c.path);
    switch (c.want) {
      case removed:
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, Removed::removed);
        EXPECT_FALSE(fs::exists(c.path));
        break;
      case missing:
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, Removed::missing);
        break;
      case refused:
        EXPECT_FALSE(got);
        break;
    }
    if (!c.survivor.empty()) {
      EXPECT_TRUE(fs::exists(c.survivor)) << c.survivor;
    }
  }
  // A link as the last part goes itself; its target stays.
  auto link = removeWithin({root}, root + "/linkfile");
  ASSERT_TRUE(link && *link == Removed::removed);
  EXPECT_FALSE(fs::is_symlink(root + "/linkfile"));
  EXPECT_TRUE(fs::exists(dir + "/outside/secret.txt"));
  // A root reached through a link works on the paths written with it; relative roots protect nothing.
  writeBytes(root + "/cam/via.mp4");
  auto via = removeWithin({dir + "/medialink/recordings"}, dir + "/medialink/recordings/cam/via.mp4");
  ASSERT_TRUE(via && *via == Removed::removed);
  EXPECT_FALSE(removeWithin({"media"}, root + "/full/keep.mp4"));
  EXPECT_FALSE(removeWithin({"/"}, dir + "/outside/secret.txt"));
  EXPECT_TRUE(fs::exists(dir + "/outside/secret.txt"));
}

TEST_F(RetentionRemove, EmptyFoldersGoUpToButNotTheRoot) {
  fs::remove(root + "/cam/2025-01-01/10/main-100000.mp4");
  fs::remove(root + "/cam/2025-01-01/10/dots.mp4");
  fs::remove(root + "/cam/2025-01-01/10/twin.mp4");
  fs::create_directories(dir + "/media/recordings2/empty");
  removeEmptyUp(root + "/cam/2025-01-01/10", root);
  EXPECT_FALSE(fs::exists(root + "/cam"));
  EXPECT_TRUE(fs::exists(root));
  // Not below the root: left alone.
  removeEmptyUp(dir + "/media/recordings2/empty", root);
  EXPECT_TRUE(fs::exists(dir + "/media/recordings2/empty"));
  // A folder that is not empty stops the climb.
  fs::create_directories(root + "/full/a/b");
  removeEmptyUp(root + "/full/a/b", root);
  EXPECT_FALSE(fs::exists(root + "/full/a"));
  EXPECT_TRUE(fs::exists(root + "/full/keep.mp4"));
  // Only the root left, empty: it stays.
  fs::remove_all(root + "/full");
  fs::create_directories(root + "/x");
  removeEmptyUp(root + "/x", root);
  EXPECT_TRUE(fs::exists(root));
}

// ---- Files that cannot be removed ----

// A segment of a case, ended `ago` ms before the pass.
struct SegSpec {
  int64_t ago = 0;
  int64_t keep = kKeepContinuous;
  int64_t size = 100;
};

// One rule meeting segments whose "file" is a folder with something in it, which no one, root included,
// can unlink, among the segments it should delete.
struct StuckCase {
  std::string name;
  int ownDays = 0;      // the camera's keep-days (the global value is 30)
  double camGB = 0;     // the camera's cap
  double totalGB = 0;   // the total cap
  double minFree = 0;   // the free share to keep of a 10,000-byte disk that holds only the recordings
  int stuckCount = 1;
  SegSpec stuck;        // each unremovable segment (older than everything else)
  std::vector<SegSpec> due, kept;
  bool dueAgain = true;  // the stuck rows are still due once their files can go
  bool tellsOwner = false;
};

void PrintTo(const StuckCase& c, std::ostream* os) { *os << c.name; }

class RetentionStuck : public Retention, public ::testing::WithParamInterface<StuckCase> {};

TEST_P(RetentionStuck, TheRestGoesTheStuckRowStaysAndIsTriedAgain) {
  const StuckCase& c = GetParam();
  addCamera("a", c.ownDays, c.camGB);
  storage(Json::object({{"continuousDays", 30}, {"maxGB", c.totalGB}, {"minFreePercent", c.minFree}}));
  disk = [this] {
    int64_t used = **app->db().queryOne<int64_t>("SELECT COALESCE(SUM(size),0) FROM recordings");
    return DiskSpace{static_cast<uint64_t>(std::max<int64_t>(10'000 - used, 0)), 10'000};
  };
  std::vector<int64_t> stuck, due, kept;
  for (int i = 0; i < c.stuckCount; ++i) {
    stuck.push_back(seg("a", now - c.stuck.ago, c.stuck.keep, c.stuck.size, false));
    writeBytes(paths[stuck.back()] + "/inside");
  }
  for (const auto& d : c.due) due.push_back(seg("a", now - d.ago, d.keep, d.size));
  for (const auto& k : c.kept) kept.push_back(seg("a", now - k.ago, k.keep, k.size));

  std::vector<std::string> logged;
  {
    LogCapture logs;
    ASSERT_TRUE(RunRetention(*app, env));
    logged = logs.lines();
  }
  for (int64_t id : due) {
    EXPECT_FALSE(row(id)) << paths[id];
    EXPECT_FALSE(file(id)) << paths[id];
  }
  for (int64_t id : kept) {
    EXPECT_TRUE(row(id)) << paths[id];
    EXPECT_TRUE(file(id)) << paths[id];
  }
  // Each stuck file keeps its row and is logged at most once, however many rules met it; past 20 the
  // rest are counted in one line.
  std::size_t lines = 0;
  for (int64_t id : stuck) {
    EXPECT_TRUE(row(id));
    EXPECT_TRUE(fs::exists(paths[id] + "/inside"));
    const auto n = std::count_if(logged.begin(), logged.end(), [&](const std::string& l) {
      return l.starts_with("storage: can't delete " + paths[id] + ": ");
    });
    EXPECT_LE(n, 1) << paths[id];
    lines += static_cast<std::size_t>(n);
  }
  EXPECT_EQ(lines, std::min<std::size_t>(stuck.size(), 20));
  if (stuck.size() > 20) {
    EXPECT_NE(std::find(logged.begin(), logged.end(),
                        "storage: can't delete " + std::to_string(stuck.size() - 20) + " more recording files"),
              logged.end());
  }

  auto told = problemDoc("storage||undeletable");
  ASSERT_EQ(told.has_value(), c.tellsOwner);
  if (told) {
    EXPECT_EQ(told->Title, "Disk full: old footage can't be deleted");
    const std::string tail = ", so " + app->mediaPath() + " stays short of free space. ";
    if (stuck.size() == 1) {
      EXPECT_EQ(told->Detail, "A recording file couldn't be deleted (remove " + paths[stuck[0]] +
                                  ": is a directory)" + tail + "Check its permissions and the disk, or delete it "
                                  "yourself.");
    } else {
      EXPECT_TRUE(told->Detail.starts_with(std::to_string(stuck.size()) +
                                           " recording files couldn't be deleted (the first: remove " +
                                           app->mediaPath({"recordings", "a"})))
          << told->Detail;
      EXPECT_TRUE(told->Detail.ends_with(": is a directory)" + tail +
                                         "Check their permissions and the disk, or delete them yourself."))
          << told->Detail;
    }
  }

  // Once the files can go, the next pass tries the same rows again.
  for (int64_t id : stuck) {
    fs::remove_all(paths[id]);
    writeBytes(paths[id]);
  }
  LogCapture logs;
  ASSERT_TRUE(RunRetention(*app, env));
  EXPECT_EQ(logs.count("storage: can't delete"), 0u);
  for (int64_t id : stuck) EXPECT_EQ(row(id), !c.dueAgain) << paths[id];
  for (int64_t id : kept) EXPECT_TRUE(row(id)) << paths[id];
}

INSTANTIATE_TEST_SUITE_P(
    EveryRule, RetentionStuck,
    ::testing::Values(
        // Two days old, behind the marks the short-footage rule keeps after its first pass.
        StuckCase{.name = "ShortLived",
                  .stuck = {2 * kDay, kKeepShort},
                  .due = {{15 * kMin, kKeepShort}, {13 * kMin, kKeepShort}, {12 * kMin, kKeepShort}},
                  .kept = {{5 * kMin, kKeepShort}, {1 * kMin, kKeepContinuous}}},
        StuckCase{.name = "KeepDays",
                  .ownDays = 1,
                  .stuck = {5 * kDay},
                  .due = {{4 * kDay}, {3 * kDay}, {2 * kDay}},
                  .kept = {{1 * kMin}}},
        // A whole batch of the keep-days rule is stuck: the rule looks past it.
        StuckCase{.name = "KeepDaysPastAFullBatch",
                  .ownDays = 1,
                  .stuckCount = 2000,
                  .stuck = {5 * kDay},
                  .due = {{4 * kDay}, {3 * kDay}},
                  .kept = {{1 * kMin}}},
        // 1,800 bytes against a cap of 1,000: the stuck 600 still count, so 900 of the others go.
        StuckCase{.name = "CameraCap",
                  .camGB = 0.000001,
                  .stuck = {3 * kHour, kKeepContinuous, 600},
                  .due = {{2 * kHour, 0, 300}, {100 * kMin, 0, 300}, {90 * kMin, 0, 300}},
                  .kept = {{1 * kMin, 0, 300}},
                  .dueAgain = false},
        StuckCase{.name = "TotalCap",
                  .totalGB = 0.000001,
                  .stuck = {3 * kHour, kKeepContinuous, 600},
                  .due = {{2 * kHour, 0, 300}, {100 * kMin, 0, 300}, {90 * kMin, 0, 300}},
                  .kept = {{1 * kMin, 0, 300}},
                  .dueAgain = false},
        // A full disk: deleting the others frees 3,000 bytes, but the stuck 6,000 keep it below half free.
        StuckCase{.name = "FreeSpace",
                  .minFree = 50,
                  .stuck = {3 * kHour, kKeepContinuous, 6000},
                  .due = {{2 * kHour, 0, 1000}, {100 * kMin, 0, 1000}, {90 * kMin, 0, 1000}},
                  .kept = {{80 * kMin, kKeepStarred, 1000}},
                  .tellsOwner = true},
        // 25 stuck files that every rule reaches in turn.
        StuckCase{.name = "EveryRuleAtOnce",
                  .ownDays = 1,
                  .camGB = 0.000001,
                  .totalGB = 0.000001,
                  .minFree = 99,
                  .stuckCount = 25,
                  .stuck = {5 * kDay, kKeepShort},
                  .due = {{4 * kDay}, {3 * kDay, kKeepShort}, {2 * kHour}},
                  .kept = {{1 * kHour, kKeepStarred}},
                  .tellsOwner = true}),
    [](const ::testing::TestParamInfo<StuckCase>& info) { return info.param.name; });

// The owner's problem reaches open pages through the real server, hub and event streams, those of a
// viewer who may see none of the cameras included.
TEST_F(Retention, OpenPagesHearOfTheProblemTheSpaceRuleRaises) {
  Router router(app->host());
  routesHub(router, app->host());
  HttpServer server("127.0.0.1:0", securityHeaders(router.handler()));
  ASSERT_TRUE(server.start());
  auto serving = std::async(std::launch::async, [&] { return server.serve(); });
  struct Stop {
    HttpServer& s;
    ~Stop() { s.shutdown(std::chrono::seconds(0)); }
  } stop{server};

  auto signIn = [&](const std::string& id, const std::string& role, std::vector<std::string> cams) {
    User u;
    u.ID = id;
    u.Username = id;
    u.Role = role;
    u.Cameras = std::move(cams);
    EXPECT_TRUE(app->db().PutDoc("user", u.ID, UserDoc{u}));
    return NewSessionPerm(app->host(), u, "web", "test", 0, "").value_or("");
  };
  std::vector<std::unique_ptr<StreamClient>> pages;
  for (const auto& token : {signIn("a00000000001", "admin", {}), signIn("v00000000001", "viewer", {"porch"})}) {
    pages.push_back(std::make_unique<StreamClient>(server.port(), "/api/stream", token));
    ASSERT_EQ(pages.back()->frame(), std::string(": hello\n\n"));  // subscribed
  }

  addCamera("a");
  storage(Json::object({{"minFreePercent", 10}}));
  disk = [] { return DiskSpace{1, 1'000'000}; };
  const int64_t stuck = seg("a", now - 2 * kMin, kKeepContinuous, 100, false);
  writeBytes(paths[stuck] + "/inside");
  ASSERT_TRUE(RunRetention(*app, env));

  for (auto& page : pages) {
    std::optional<Problem> got;
    while (!got) {
      auto f = page->frame();
      ASSERT_TRUE(f) << "no problem message";
      const std::string head = "event: problem\ndata: ";
      ASSERT_TRUE(f->starts_with(head)) << *f;
      Problem p;
      ASSERT_TRUE(json::decode(f->substr(head.size()), p)) << *f;
      if (p.Key == "storage||undeletable") got = p;
    }
    EXPECT_EQ(got->Status, "open");
    EXPECT_EQ(got->Count, 1);
    EXPECT_NE(got->Detail.find(paths[stuck]), std::string::npos) << got->Detail;
  }
}

// ---- Working files, one pass at a time, the route ----

class OpenFiles : public RecorderManager {
 public:
  std::set<std::string> open;
  bool isOpen(const std::string& path) const override { return open.contains(path); }
};

TEST_F(Retention, WorkingFolderFilesWithoutARowAreListed) {
  addCamera("a");
  storage(Json::object({{"minFreePercent", 0}}));
  auto rec = std::make_unique<OpenFiles>();
  const std::string live = app->mediaPath({"recordings", "a", "_live"});
  struct Case {
    std::string name;
    int64_t ageMin;
    bool open, hasRow, listed;
  };
  // Working-folder names carry the start in UTC.
  auto name = [&](const std::string& stream, int64_t startAgo) {
    std::time_t t = (now - startAgo) / 1000;
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
    return stream + "-" + buf + ".mp4";
  };
  const std::vector<Case> cases = {
      {name("main", 12 * kMin), 11, false, false, true},
      {name("sub", 12 * kMin), 11, false, false, true},
      {name("main", 10 * kMin), 9, false, false, false},
      {name("main", 40 * kMin), 30, true, false, false},   // its recorder still writes it
      {name("main", 50 * kMin), 30, false, true, false},   // its move failed, but it has a row
      {"notes.txt", 30, false, false, false},
      {"odd.mp4", 30, false, false, true},
  };
  for (const auto& c : cases) {
    const std::string path = live + "/" + c.name;
    writeBytes(path, 2000);
    setMtimeMs(path, now - c.ageMin * kMin);
    if (c.open) rec->open.insert(path);
    if (c.hasRow) {
      ASSERT_TRUE(app->db().exec(
          "INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) VALUES('a','main',?,?,?,2000,0)",
          now - 50 * kMin, now - 49 * kMin, path));
    }
  }
  fs::create_directories(live + "/folder.mp4");
  app->rec = std::move(rec);

  ASSERT_TRUE(RunRetention(*app, env));
  std::set<std::string> got(indexed.begin(), indexed.end());
  std::set<std::string> want;
  for (const auto& c : cases) {
    if (c.listed) want.insert("a|" + c.name.substr(0, c.name.find('-')) + "|" + live + "/" + c.name);
  }
  EXPECT_EQ(got, want);
  for (const auto& c : cases) EXPECT_TRUE(fs::exists(live + "/" + c.name)) << "nothing is deleted here";
}

TEST_F(Retention, ASecondPassWhileOneRunsDoesNothing) {
  addCamera("a");
  storage(Json::object({{"minFreePercent", 5}}));
  std::promise<void> inside, release;
  auto releaseFuture = release.get_future().share();
  std::atomic<int> calls{0};
  disk = [&] {
    if (calls++ == 0) {
      inside.set_value();
      releaseFuture.wait();
    }
    return DiskSpace{1'000'000, 1'000'000};
  };
  auto first = std::async(std::launch::async, [&] { return RunRetention(*app, env); });
  inside.get_future().wait();
  const int64_t id = seg("a", now - 20 * kMin, kKeepShort);
  EXPECT_FALSE(RunRetention(*app, env));
  EXPECT_TRUE(row(id));  // the second request did nothing
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(RunRetention(*app, env));
  EXPECT_FALSE(row(id));
}

TEST_F(Retention, TheCleanUpRouteStartsAPassAndAnswersAtOnce) {
  addCamera("a");
  const int64_t id = seg("a", nowMs() - 20 * kMin, kKeepShort);
  auto post = [&](std::string role) {
    GuardHooks hooks;
    Auth who;
    who.user.ID = "u1";
    who.user.Username = "ann";
    who.user.Role = std::move(role);
    who.session.kind = "web";
    hooks.authenticate = [who](CoreHost&, Request&) { return std::optional<Auth>(who); };
    Router router(app->host(), hooks);
    routesRetention(router, *app);
    Request req("POST", "/api/storage/cleanup");
    Response res;
    router.serve(req, res);
    return std::pair{res.status(), res.body()};
  };
  EXPECT_EQ(post("viewer").first, 403);
  EXPECT_TRUE(row(id));
  auto [status, body] = post("admin");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "{\"ok\":true}\n");
  // The pass runs in the background.
  const auto deadline = Clock::now() + std::chrono::seconds(10);
  while (row(id) && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_FALSE(row(id));
}

}  // namespace
}  // namespace wv
