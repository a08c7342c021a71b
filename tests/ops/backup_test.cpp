// Backups: recordings and event pictures copied to folder targets (temporary folders) and to S3 (npm's
// s3rver on a free loopback port), the bookmark, the status written back into the settings, pruning on
// an injected clock, the refused folders, and the Signature Version 4 signer on fixed vectors.
#include "ops/backup.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app_fixture.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/process.h"
#include "core/camera.h"
#include "core/settings.h"
#include "fake_time.h"
#include "fakes/http_recorder/recorder.h"
#include "loopback.h"
#include "route_fixture.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

// Forwards to the application, and runs a hook at the first look at the media folder: that is after a
// pass took its copy of the settings and before it copies anything.
class HookedRegistry final : public Registry {
 public:
  explicit HookedRegistry(App& app) : app_(app) {}
  std::function<void()> onMedia;

  std::shared_ptr<const wv::Settings> Settings() const override { return app_.Settings(); }
  SettingsWrite writeSettings() override { return app_.writeSettings(); }
  Status SaveSettings(wv::Settings s) override { return app_.SaveSettings(std::move(s)); }
  Status SaveSettings(const SettingsWrite& held, wv::Settings s) override {
    return app_.SaveSettings(held, std::move(s));
  }
  CameraList Cameras() const override { return app_.Cameras(); }
  std::shared_ptr<const wv::Camera> Camera(std::string_view id) const override { return app_.Camera(id); }
  CameraWrite writeCamera() override { return app_.writeCamera(); }
  Status SaveCamera(wv::Camera cam) override { return app_.SaveCamera(std::move(cam)); }
  Status SaveCamera(const CameraWrite& held, wv::Camera cam) override { return app_.SaveCamera(held, std::move(cam)); }
  Status DeleteCamera(std::string_view id) override { return app_.DeleteCamera(id); }
  Status OrderCameras(const std::vector<std::string>& ids) override { return app_.OrderCameras(ids); }
  Root media() const override {
    if (auto hook = std::exchange(const_cast<HookedRegistry*>(this)->onMedia, nullptr)) hook();
    return app_.media();
  }
  Root data() const override { return app_.data(); }

 private:
  App& app_;
};

class Backups : public RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    target = dir + "/nas";
    reg = std::make_unique<HookedRegistry>(*app);
    mgr = NewBackupManager(BackupServices{.reg = reg.get(), .db = &app->db(), .time = &clock});
  }
  void TearDown() override {
    mgr.reset();
    reg.reset();
    RouteFixture::TearDown();
  }

  void write(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  // A recordings row for a file under the media folder (rel) or anywhere (an absolute path), ended
  // endAgoMs before the manager's clock.
  int64_t addRec(const std::string& camera, const std::string& where, int64_t keep = 1, int64_t endAgoMs = 700'000,
                 const std::string& bytes = "footage") {
    const std::string path = where.starts_with("/") ? where : cfg.MediaDir + "/" + where;
    write(path, bytes);
    const int64_t end = clock.wallMs() - endAgoMs;
    auto r = app->db().execResult(
        "INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) VALUES(?,?,?,?,?,?,?)", camera, "main",
        end - 60'000, end, path, static_cast<int64_t>(bytes.size()), keep);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  // An events row started startAgoMs before the manager's clock; end 0 leaves it open.
  int64_t addEvent(const std::string& camera, const std::string& snapshot, const std::string& gif, int64_t end = 1,
                   int64_t startAgoMs = 60'000) {
    for (const auto& pic : {snapshot, gif})
      if (!pic.empty()) write(cfg.MediaDir + "/" + pic, "picture " + pic);
    auto r = app->db().execResult("INSERT INTO events(camera,kind,start,end,snapshot,gif) VALUES(?,?,?,?,?,?)", camera,
                                  "motion", clock.wallMs() - startAgoMs, end, snapshot, gif);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  // The settings' targets replaced by one folder target with the given extra keys.
  void folderTarget(const std::string& extra = R"("what":"events")", const std::string& id = "t1") {
    ASSERT_TRUE(editSettings(*app, R"({"storage":{"backups":[{"id":")" + id +
                                       R"(","name":"NAS","enabled":true,"kind":"folder","path":")" + target + R"(",)" +
                                       extra + "}]}}"));
  }
  BackupTarget stored(size_t i = 0) { return app->Settings()->Storage.Backups.at(i); }
  backupState bookmark(const std::string& id = "t1") {
    backupState st;
    EXPECT_TRUE(app->db().GetDoc("backupstate", id, st));
    return st;
  }

  FakeTime clock{nowMs()};
  std::string target;
  std::unique_ptr<HookedRegistry> reg;
  std::unique_ptr<BackupManager> mgr;
};

TEST_F(Backups, WhichRecordingsAreCopiedAndTheBookmarkMovesOverEveryRow) {
  struct Case {
    std::string what;
    int64_t keep;
    std::string cameras;  // JSON list
    std::string camera;
    bool copied;
  };
  const Case cases[] = {
      {"events", 1, "[]", "garage", true},             // kept for an event
      {"events", 0, "[]", "garage", false},            // continuous footage no event kept
      {"all", 0, "[]", "garage", true},                // everything
      {"events", 1, R"(["Garage"])", "garage", true},  // the filter ignores letter case
      {"events", 1, R"(["porch"])", "garage", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + " " + std::to_string(c.keep) + " " + c.cameras);
    const std::string id = "c" + std::to_string(++n);
    folderTarget(R"("what":")" + c.what + R"(","cameras":)" + c.cameras, id);
    const std::string rel = "recordings/" + c.camera + "/" + id + ".mp4";
    const int64_t row = addRec(c.camera, rel, c.keep);
    // Earlier cases' rows are below this target's bookmark only after its first run: start it there.
    ASSERT_TRUE(app->db().PutDoc("backupstate", id, backupState{.LastRec = row - 1}));
    auto run = mgr->runTarget(Ctx(), stored());
    ASSERT_TRUE(run.err) << run.err.error().message();
    EXPECT_EQ(run.recs, c.copied ? 1 : 0);
    EXPECT_EQ(fs::exists(target + "/" + rel), c.copied);
    if (c.copied) {
      EXPECT_EQ(readFile(target + "/" + rel), "footage");
    }
    EXPECT_FALSE(fs::exists(target + "/" + rel + ".part"));
    EXPECT_EQ(bookmark(id).LastRec, row);
  }
}

TEST_F(Backups, NamesLagAndTwoPassesOf600) {
  folderTarget();
  // Recorded before the media folder moved: its file name alone.
  const std::string old = dir + "/oldmedia/recordings/garage/x1.mp4";
  addRec("garage", old);
  // Ended five minutes ago: not yet, and it holds back a later row that is old enough (ids do not
  // follow end times), which must not move the bookmark past it.
  const int64_t fresh = addRec("garage", "recordings/garage/fresh.mp4", 1, 300'000);
  addRec("garage", "recordings/garage/late.mp4");
  auto run = mgr->runTarget(Ctx(), stored());
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.recs, 1);
  EXPECT_EQ(readFile(target + "/x1.mp4"), "footage");
  EXPECT_FALSE(fs::exists(target + "/recordings/garage/fresh.mp4"));
  EXPECT_FALSE(fs::exists(target + "/recordings/garage/late.mp4"));
  EXPECT_EQ(bookmark().LastRec, fresh - 1);

  clock.advance(6 * 60'000);
  ASSERT_TRUE(app->db().tx([&](Tx& t) -> Status {
    for (int i = 0; i < 599; ++i) {
      if (auto st = t.exec("INSERT INTO recordings(camera,stream,start,end,path,size,keep_until) VALUES(?,?,?,?,?,?,?)",
                           "garage", "main", 1, 2, cfg.MediaDir + "/recordings/garage/missing.mp4", 0, 1);
          !st)
        return st;
    }
    return {};
  }));
  run = mgr->runTarget(Ctx(), stored());
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.recs, 500);  // the fresh one, the late one and 498 whose files are gone (passed over)
  EXPECT_TRUE(fs::exists(target + "/recordings/garage/fresh.mp4"));
  EXPECT_TRUE(fs::exists(target + "/recordings/garage/late.mp4"));
  run = mgr->runTarget(Ctx(), stored());
  EXPECT_EQ(run.recs, 101);
  run = mgr->runTarget(Ctx(), stored());
  EXPECT_EQ(run.recs, 0);
}

TEST_F(Backups, AFailedCopyKeepsItsRowForTheNextPass) {
  folderTarget();
  const int64_t first = addRec("garage", "recordings/garage/a.mp4");
  const int64_t second = addRec("garage", "recordings/garage/b.mp4");
  addRec("garage", "recordings/garage/c.mp4");
  fs::create_directories(target + "/recordings/garage/b.mp4");  // the rename cannot replace a folder
  auto run = mgr->runTarget(Ctx(), stored());
  ASSERT_FALSE(run.err);
  EXPECT_NE(run.err.error().message().find("rename"), std::string::npos) << run.err.error().message();
  EXPECT_EQ(run.recs, 1);
  EXPECT_EQ(bookmark().LastRec, first);
  EXPECT_FALSE(fs::exists(target + "/recordings/garage/b.mp4.part"));
  EXPECT_FALSE(fs::exists(target + "/recordings/garage/c.mp4"));

  fs::remove(target + "/recordings/garage/b.mp4");
  run = mgr->runTarget(Ctx(), stored());
  ASSERT_TRUE(run.err);
  EXPECT_EQ(run.recs, 2);
  EXPECT_EQ(readFile(target + "/recordings/garage/b.mp4"), "footage");
  EXPECT_GT(bookmark().LastRec, second);
}

TEST_F(Backups, EventPicturesOfClosedEventsAndTheStatusWriteBack) {
  folderTarget();
  addEvent("garage", "snapshots/garage/1.jpg", "gifs/garage/1.gif");
  addEvent("porch", "snapshots/porch/2.jpg", "");
  addEvent("garage", "snapshots/garage/stale.jpg", "", 0, 2 * kDayMs);  // left open by a crash
  const int64_t open = addEvent("garage", "snapshots/garage/3.jpg", "", 0);
  const int64_t later = addEvent("porch", "snapshots/porch/4.jpg", "");  // closed before the open one

  mgr->pass(Ctx());
  EXPECT_EQ(readFile(target + "/snapshots/garage/1.jpg"), "picture snapshots/garage/1.jpg");
  EXPECT_TRUE(fs::exists(target + "/gifs/garage/1.gif"));
  EXPECT_TRUE(fs::exists(target + "/snapshots/porch/2.jpg"));
  EXPECT_FALSE(fs::exists(target + "/snapshots/garage/stale.jpg"));
  EXPECT_FALSE(fs::exists(target + "/snapshots/garage/3.jpg"));  // still open: it holds the bookmark
  EXPECT_FALSE(fs::exists(target + "/snapshots/porch/4.jpg"));
  EXPECT_EQ(bookmark().LastEvent, open - 1);
  // Only pictures: the status stays as it was.
  EXPECT_EQ(stored().LastRun, 0);
  EXPECT_EQ(stored().CopiedBytes, 0);

  ASSERT_TRUE(app->db().execResult("UPDATE events SET end=? WHERE id=?", clock.wallMs(), open));
  mgr->pass(Ctx());
  EXPECT_TRUE(fs::exists(target + "/snapshots/garage/3.jpg"));
  EXPECT_TRUE(fs::exists(target + "/snapshots/porch/4.jpg"));
  EXPECT_FALSE(fs::exists(target + "/snapshots/garage/stale.jpg"));
  EXPECT_EQ(bookmark().LastEvent, later);

  addRec("garage", "recordings/garage/a.mp4", 1, 700'000, "0123456789");
  mgr->pass(Ctx());
  EXPECT_EQ(stored().LastRun, clock.wallMs());
  EXPECT_EQ(stored().CopiedBytes, 10);
  EXPECT_EQ(stored().LastError, "");

  // A failure is written back too, and a later clean pass clears it.
  fs::create_directories(target + "/recordings/garage/b.mp4");
  addRec("garage", "recordings/garage/b.mp4");
  clock.advance(1000);
  mgr->pass(Ctx());
  EXPECT_NE(stored().LastError.find("rename"), std::string::npos) << stored().LastError;
  EXPECT_EQ(stored().LastRun, clock.wallMs());
  EXPECT_EQ(stored().CopiedBytes, 10);
}

TEST_F(Backups, AnOwnersSaveDuringAPassSurvivesTheStatusWriteBack) {
  folderTarget();
  addRec("garage", "recordings/garage/a.mp4", 1, 700'000, "12345");
  reg->onMedia = [&] {
    ASSERT_TRUE(editSettings(*app, R"({"storage":{"segmentSec":45,"backups":[{"id":"t1","name":"Renamed","enabled":true,
        "kind":"folder","path":")" + target +
                                       R"(","what":"all","retentionDays":7}]}})"));
  };
  mgr->pass(Ctx());
  auto s = app->Settings();
  EXPECT_EQ(s->Storage.SegmentSec, 45);
  ASSERT_EQ(s->Storage.Backups.size(), 1u);
  EXPECT_EQ(s->Storage.Backups[0].Name, "Renamed");
  EXPECT_EQ(s->Storage.Backups[0].What, "all");
  EXPECT_EQ(s->Storage.Backups[0].RetentionDays, 7);
  EXPECT_EQ(s->Storage.Backups[0].CopiedBytes, 5);
  EXPECT_EQ(s->Storage.Backups[0].LastRun, clock.wallMs());
}

TEST_F(Backups, PruningSparesForeignFilesAndRunsEverySixHours) {
  folderTarget(R"("what":"events","retentionDays":30)");
  addRec("garage", "recordings/garage/a.mp4");
  addRec("garage", dir + "/oldmedia/x1.mp4");  // copied into the target's root by its file name alone
  write(target + "/mine.txt", "owner's");
  write(target + "/photos/old.jpg", "owner's");
  mgr->pass(Ctx());  // copies, and prunes (nothing old yet)
  ASSERT_TRUE(fs::exists(target + "/x1.mp4"));
  EXPECT_EQ(bookmark().Files, std::vector<std::string>{"x1.mp4"});
  const int64_t old = clock.wallMs() - 31 * kDayMs;
  for (const auto* p : {"/recordings/garage/a.mp4", "/x1.mp4", "/mine.txt", "/photos/old.jpg"})
    setMtimeMs(target + p, old);
  addRec("garage", "recordings/garage/b.mp4");

  mgr->pass(Ctx());  // within six hours of the last pruning
  EXPECT_TRUE(fs::exists(target + "/recordings/garage/a.mp4"));
  clock.advance(6 * kHourMs);
  mgr->pass(Ctx());
  EXPECT_FALSE(fs::exists(target + "/recordings/garage/a.mp4"));
  EXPECT_FALSE(fs::exists(target + "/x1.mp4"));
  EXPECT_TRUE(bookmark().Files.empty());
  EXPECT_TRUE(fs::exists(target + "/recordings/garage/b.mp4"));
  EXPECT_TRUE(fs::is_directory(target + "/recordings/garage"));
  EXPECT_TRUE(fs::exists(target + "/mine.txt"));
  EXPECT_TRUE(fs::exists(target + "/photos/old.jpg"));

  // retentionDays 0 keeps copies for ever.
  folderTarget(R"("what":"events","retentionDays":0)");
  setMtimeMs(target + "/recordings/garage/b.mp4", old);
  clock.advance(6 * kHourMs);
  mgr->pass(Ctx());
  EXPECT_TRUE(fs::exists(target + "/recordings/garage/b.mp4"));
}

TEST_F(Backups, RefusedFolders) {
  const std::string media = cfg.MediaDir, data = cfg.DataDir;
  fs::create_directories(dir + "/elsewhere");
  fs::create_directory_symlink(media, dir + "/medialink");
  const struct {
    std::string folder;
    std::string error;  // a part of it; empty: allowed
  } cases[] = {
      {"/", "cannot be \"/\""},
      {media, "overlaps the media folder"},
      {media + "/backup", "overlaps the media folder"},
      {media + "/", "overlaps the media folder"},
      {dir, "overlaps the media folder"},  // holds it
      {dir + "/medialink/x", "overlaps the media folder"},
      {data + "/copies", "overlaps the data folder"},
      {"", "no backup folder"},
      {dir + "/elsewhere", ""},
      {media + "2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    BackupTarget t;
    t.Kind = "folder";
    t.Path = c.folder;
    auto st = mgr->Test(Ctx(), t);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << st.error().message();
      EXPECT_TRUE(fs::is_empty(c.folder));  // the test file is gone again
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    }
  }
  // A pass refuses it too, and says so in the status.
  target = media;
  folderTarget();
  addRec("garage", "recordings/garage/a.mp4");
  mgr->pass(Ctx());
  EXPECT_NE(stored().LastError.find("overlaps the media folder"), std::string::npos) << stored().LastError;
  BackupTarget odd;
  odd.Kind = "ftp";
  EXPECT_EQ(mgr->Test(Ctx(), odd).error().message(), "unknown backup type");
}

TEST_F(Backups, AWakeBringsAPassAfterItsDelay) {
  folderTarget();
  addRec("garage", "recordings/garage/a.mp4");
  BackupManager quick(BackupServices{.reg = reg.get(),
                                     .db = &app->db(),
                                     .time = &clock,
                                     .tick = std::chrono::hours(1),
                                     .afterWake = std::chrono::milliseconds(20)});
  Ctx ctx = withCancel(Ctx());
  std::jthread worker([&] { quick.Run(ctx); });
  quick.Notify();
  quick.Notify();  // absorbed by the pending one
  EXPECT_TRUE(eventually([&] { return fs::exists(target + "/recordings/garage/a.mp4"); }));
  EXPECT_TRUE(eventually([&] { return stored().LastRun == clock.wallMs(); }));
  ctx.cancel();
}

// No endpoint: the region's endpoint on the configured domain (us-east-1 when no region is set); a
// region that is not a plain name never reaches the host name.
TEST_F(Backups, WithoutAnEndpointTheRegionsEndpointIsUsed) {
  BackupManager m(BackupServices{.reg = reg.get(), .db = &app->db(), .time = &clock, .s3Domain = "test"});
  const struct {
    std::string region;
    std::string error;  // a part of it
  } cases[] = {
      {"", "s3.us-east-1.test"},  // a name nobody serves here
      {"eu-west-1", "s3.eu-west-1.test"},
      {"evil.example/x", "is not a region name"},
      {"a@127.0.0.1", "is not a region name"},
      {"EU", "is not a region name"},
  };
  BackupTarget t;
  t.Kind = "s3";
  t.Bucket = "b";
  t.AccessKey = "AKID";
  t.SecretKey = "secret";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.region);
    t.Region = c.region;
    auto st = m.Test(Ctx(), t);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find(c.error), std::string::npos) << st.error().message();
    EXPECT_EQ(st.error().message().find("secret"), std::string::npos);
    // The worker refuses it the same way.
    t.ID = "r";
    t.Enabled = true;
    t.What = "all";
    addRec("garage", "recordings/garage/r.mp4");
    auto run = m.runTarget(Ctx(), t);
    ASSERT_FALSE(run.err);
    EXPECT_NE(run.err.error().message().find(c.error), std::string::npos) << run.err.error().message();
  }
}

// ---- Signature Version 4 ----

TEST(BackupSigner, PublishedAndFixedVectors) {
  const std::string exampleSecret = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY";
  // The published S3 examples: GET Object and PUT Object.
  auto get = signV4("GET", "/test.txt", "",
                    {{"host", "examplebucket.s3.amazonaws.com"},
                     {"range", "bytes=0-9"},
                     {"x-amz-content-sha256", sha256Hex("")},
                     {"x-amz-date", "20130524T000000Z"}},
                    sha256Hex(""), "20130524T000000Z", "us-east-1", "s3", "AKIAIOSFODNN7EXAMPLE", exampleSecret);
  EXPECT_EQ(get.signature, "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  const std::string putHash = sha256Hex("Welcome to Amazon S3.");
  auto put = signV4("PUT", "/test%24file.text", "",
                    {{"date", "Fri, 24 May 2013 00:00:00 GMT"},
                     {"host", "examplebucket.s3.amazonaws.com"},
                     {"x-amz-content-sha256", putHash},
                     {"x-amz-date", "20130524T000000Z"},
                     {"x-amz-storage-class", "REDUCED_REDUNDANCY"}},
                    putHash, "20130524T000000Z", "us-east-1", "s3", "AKIAIOSFODNN7EXAMPLE", exampleSecret);
  EXPECT_EQ(put.signature, "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");

  // The upload's own three headers, as npm's aws4 signs the same request.
  const std::string hash = sha256Hex("Wardvale backup test");
  auto ours = signV4("PUT", "/wardvale/recordings/garage/2026-12-18/00.15%20x.mp4", "",
                     {{"host", "127.0.0.1:4568"}, {"x-amz-content-sha256", hash}, {"x-amz-date", "20261218T001500Z"}},
                     hash, "20261218T001500Z", "eu-central-1", "s3", "S3RVER", "S3RVER");
  EXPECT_EQ(ours.authorization,
            "AWS4-HMAC-SHA256 Credential=S3RVER/20261218/eu-central-1/s3/aws4_request, "
            "SignedHeaders=host;x-amz-content-sha256;x-amz-date, "
            "Signature=316d29f0418df28eadd513bf5bd7df5bb630756db8634e8cd338c5c7ac00b80a");
  EXPECT_EQ(ours.canonicalRequest,
            "PUT\n/wardvale/recordings/garage/2026-12-18/00.15%20x.mp4\n\nhost:127.0.0.1:4568\nx-amz-content-sha256:" +
                hash + "\nx-amz-date:20261218T001500Z\n\nhost;x-amz-content-sha256;x-amz-date\n" + hash);
}

// ---- S3 against s3rver ----

// npm's s3rver on a free loopback port with the bucket "backups"; its key pair is S3RVER / S3RVER.
class S3rver {
 public:
  explicit S3rver(const std::string& dir) : dir_(dir), port_(freeLoopbackPort()) {}
  ~S3rver() {
    if (!child_) return;
    child_->stop();
    waiter_ = {};
  }
  void start() {
    ChildSpec spec;
    spec.program = WV_SOURCE_DIR "/node_modules/.bin/s3rver";
    spec.args = {"-d", dir_, "-a", "127.0.0.1", "-p", std::to_string(port_), "-s", "--configure-bucket", "backups"};
    spec.stopSignal = SIGTERM;
    spec.grace = std::chrono::seconds(5);
    auto c = Child::start(spec);
    ASSERT_TRUE(c) << c.error().message();
    child_.emplace(std::move(*c));
    waiter_ = std::jthread([this] { child_->wait(Ctx()); });
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ + "/backups"); }, std::chrono::seconds(30)));
    ASSERT_TRUE(eventually(
        [&] {
          int fd = dialLoopback(port_);
          if (fd < 0) return false;
          ::close(fd);
          return true;
        },
        std::chrono::seconds(30)))
        << "s3rver did not start";
  }
  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  // The bytes stored under key, or nothing.
  std::optional<std::string> object(const std::string& key) const {
    const std::string path = dir_ + "/backups/" + key + "._S3rver_object";
    if (!fs::exists(path)) return std::nullopt;
    return readFile(path);
  }

 private:
  std::string dir_;
  int port_;
  std::optional<Child> child_;
  std::jthread waiter_;
};

class S3Backups : public Backups {
 protected:
  void SetUp() override {
    Backups::SetUp();
    fs::create_directories(dir + "/s3");
    s3 = std::make_unique<S3rver>(dir + "/s3");
    s3->start();
  }
  void TearDown() override {
    s3.reset();
    Backups::TearDown();
  }
  BackupTarget s3Target(std::string secret = "S3RVER") {
    BackupTarget t;
    t.ID = "s1";
    t.Name = "Cloud bucket";
    t.Enabled = true;
    t.Kind = "s3";
    t.Endpoint = s3->endpoint();
    t.Bucket = "backups";
    t.AccessKey = "S3RVER";
    t.SecretKey = std::move(secret);
    t.Prefix = "/wardvale/";
    t.What = "events";
    return t;
  }
  std::unique_ptr<S3rver> s3;
};

TEST_F(S3Backups, UploadsRefusalsAndTheTestObject) {
  const std::string bytes(3 << 20, 'v');  // several pieces of the streamed body
  addRec("garage", "recordings/garage/a.mp4", 1, 700'000, bytes);
  addRec("porch", dir + "/oldmedia/b.mp4", 1, 700'000, "moved");
  auto run = mgr->runTarget(Ctx(), s3Target());
  ASSERT_TRUE(run.err) << run.err.error().message();
  EXPECT_EQ(run.recs, 2);
  EXPECT_EQ(run.bytes, static_cast<int64_t>(bytes.size()) + 5);
  EXPECT_EQ(s3->object("wardvale/recordings/garage/a.mp4"), bytes);
  EXPECT_EQ(s3->object("wardvale/b.mp4"), "moved");

  // An unknown key: refused by the storage, whose message is reported; the row waits for next time.
  // (s3rver does not check Signature Version 4 signatures, so a wrong secret passes there: the signer's
  // vectors above and the recorded request below check the signature itself.)
  const int64_t row = addRec("garage", "recordings/garage/c.mp4");
  auto wrong = s3Target("a-secret");
  wrong.AccessKey = "NOBODY";
  run = mgr->runTarget(Ctx(), wrong);
  ASSERT_FALSE(run.err);
  const std::string msg = run.err.error().message();
  EXPECT_EQ(msg, "storage said 403 Forbidden: The AWS Access Key Id you provided does not exist in our records.");
  EXPECT_EQ(bookmark("s1").LastRec, row - 1);
  EXPECT_FALSE(s3->object("wardvale/recordings/garage/c.mp4"));

  auto tested = mgr->Test(Ctx(), s3Target());
  ASSERT_TRUE(tested) << tested.error().message();
  auto test = s3->object("wardvale/.wardvale-test");
  ASSERT_TRUE(test);
  EXPECT_TRUE(test->starts_with("Wardvale backup test 20")) << *test;
  auto t = s3Target();
  t.Prefix = "";
  tested = mgr->Test(Ctx(), t);
  ASSERT_TRUE(tested) << tested.error().message();
  EXPECT_TRUE(s3->object(".wardvale-test"));
}

// A source that cannot be read whole while it is hashed is passed over like one that cannot be opened:
// nothing is sent and there is no failure, so the bookmark moves on.
TEST_F(Backups, AnUnreadableS3SourceIsPassedOver) {
  HttpRecorder storage;
  BackupTarget t;
  t.Kind = "s3";
  t.Endpoint = "http://127.0.0.1:" + std::to_string(storage.port());
  t.Bucket = "backups";
  t.AccessKey = "AKID";
  t.SecretKey = "secret";
  const std::string path = dir + "/source.mp4";
  write(path, "footage");
  const struct {
    std::string name;
    int flags;
    int64_t size;
  } cases[] = {
      {"not open for reading", O_WRONLY, 7},
      {"shorter than its size", O_RDONLY, 7 + (3 << 20)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = ::open(path.c_str(), c.flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    Fd owned(fd);
    auto n = mgr->s3PutFile(Ctx(), t, "k.mp4", fd, c.size, path);
    ASSERT_TRUE(n) << n.error().message();
    EXPECT_EQ(*n, 0);
  }
  EXPECT_TRUE(storage.received().empty());
}

// A storage that answers HTTP/2-style, with no reason phrase: the standard one stands in.
TEST_F(Backups, ARefusalWithoutAReasonPhraseGetsTheStandardOne) {
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  Fd owned(listener);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 1), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::jthread server([listener] {
    Fd conn(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0) return;
    // The whole request (its head and the Content-Length bytes after it) before the answer.
    std::string got;
    char buf[4096];
    for (;;) {
      auto head = got.find("\r\n\r\n");
      if (head != std::string::npos) {
        auto cl = got.find("Content-Length: ");
        std::size_t body = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
        if (got.size() >= head + 4 + body) break;
      }
      ssize_t n = ::read(conn.get(), buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
    const std::string body = "<Error><Message>No entry</Message></Error>";
    writeAll(conn.get(), "HTTP/1.1 403 \r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n" + body);
  });
  BackupTarget t;
  t.Kind = "s3";
  t.Endpoint = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  t.Bucket = "backups";
  t.AccessKey = "AKID";
  t.SecretKey = "secret";
  auto st = mgr->Test(Ctx(), t);
  ::shutdown(listener, SHUT_RDWR);  // wakes the server should the request never have come
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "storage said 403 Forbidden: No entry");
}

// The test route on a recording stand-in for the storage: the request is signed with the saved secret
// when the posted one is the mask or empty, and a refusal comes back with the storage's message.
TEST_F(Backups, TheTestRouteSignsWithTheSavedSecretBehindTheMask) {
  HttpRecorder storage;
  BackupTarget saved;
  saved.ID = "s1";
  saved.Enabled = true;
  saved.Kind = "s3";
  saved.Endpoint = "http://127.0.0.1:" + std::to_string(storage.port());
  saved.Bucket = "backups";
  saved.AccessKey = "AKID";
  saved.SecretKey = "saved-secret";
  saved.Prefix = "masked";
  ASSERT_TRUE(editSettings(*app, R"({"storage":{"backups":[)" + json::encode(saved) + "]}}"));
  for (const std::string shown : {"••••••", ""}) {
    storage.clear();
    auto posted = saved;
    posted.SecretKey = shown;
    auto got = call("POST", "/api/settings/test-backup", json::encode(posted));
    EXPECT_EQ(got.status, 200) << got.body;
    auto reqs = storage.received();
    ASSERT_EQ(reqs.size(), 1u);
    const Recorded& r = reqs[0];
    EXPECT_EQ(r.method, "PUT");
    EXPECT_EQ(r.path, "/backups/masked/.wardvale-test");
    EXPECT_TRUE(r.body.starts_with("Wardvale backup test ")) << r.body;
    const std::string date = r.header("X-Amz-Date").value_or("");
    const std::string hash = sha256Hex(r.body);
    EXPECT_EQ(r.header("X-Amz-Content-Sha256"), hash);
    const std::string host = "127.0.0.1:" + std::to_string(storage.port());
    EXPECT_EQ(r.header("Host"), host);
    auto want = signV4("PUT", r.path, "", {{"host", host}, {"x-amz-content-sha256", hash}, {"x-amz-date", date}}, hash,
                       date, "us-east-1", "s3", "AKID", "saved-secret");
    EXPECT_EQ(r.header("Authorization"), want.authorization);
  }

  storage.answer({.status = 403,
                  .body = "<?xml version=\"1.0\"?><Error><Code>AccessDenied</Code>"
                          "<Message>Access &amp; denied</Message></Error>"});
  auto posted = saved;
  posted.SecretKey = "typed-wrong";
  auto got = call("POST", "/api/settings/test-backup", json::encode(posted));
  EXPECT_EQ(got.status, 400);
  EXPECT_NE(got.body.find("storage said 403 Forbidden: Access \\u0026 denied"), std::string::npos) << got.body;
}

}  // namespace
}  // namespace wv
