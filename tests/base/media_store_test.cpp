// The media store: the one reading rule (below a root, no links, regular files only), whole-file
// writes through the staging folder, the sweep of what a crash left, and budgets. The fixture is a
// media folder, a second (configured) folder reached through a link, and links planted inside that
// lead outside.
#include "base/media_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "testkit.h"

namespace fs = std::filesystem;

namespace wv {
namespace {

void put(const std::string& path, const std::string& bytes = "bytes") {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Every regular file below dir, as paths relative to it.
std::vector<std::string> filesBelow(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (e.is_regular_file(ec)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class MediaStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base = makeTempDir("wv-store");
    media = base + "/media";
    other = base + "/other";  // the configured folder, reached through a link
    fs::create_directories(media);
    fs::create_directories(other);
    fs::create_symlink(other, base + "/other-link");
    store = std::make_unique<MediaStore>([this] { return std::vector<Root>{Root(media), Root(base + "/other-link")}; });
  }
  void TearDown() override {
    store.reset();
    fs::remove_all(base);
  }

  std::string base, media, other;
  std::unique_ptr<MediaStore> store;
};

TEST_F(MediaStoreTest, ReadsOnlyRegularFilesBelowARootWithoutLinks) {
  put(media + "/events/porch/1.jpg", "picture");
  put(other + "/recordings/old.mp4", "old footage");
  put(base + "/outside.jpg", "secret");
  fs::create_directories(base + "/outside-dir");
  put(base + "/outside-dir/x.jpg", "secret");
  fs::create_symlink(base + "/outside.jpg", media + "/events/link.jpg");
  fs::create_symlink(base + "/outside-dir", media + "/linked");
  fs::create_directories(media + "/events/folder");

  struct Case {
    std::string path;
    std::string want;  // the bytes; empty: refused
  } cases[] = {
      {"events/porch/1.jpg", "picture"},
      {media + "/events/porch/1.jpg", "picture"},
      {base + "/other-link/recordings/old.mp4", "old footage"},  // the configured folder, as configured
      {"events/link.jpg", ""},                                   // a link as the last part
      {"linked/x.jpg", ""},                                      // a link on the way
      {media + "/linked/x.jpg", ""},
      {"events/../../outside.jpg", ""},
      {media + "/events/../../outside.jpg", ""},
      {base + "/outside.jpg", ""},  // outside every root
      {other + "/recordings/old.mp4", ""},  // the configured folder by another name is not below it
      {"events/folder", ""},
      {"events//porch/1.jpg", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto got = store->readAll(c.path, 1 << 20);
    if (c.want.empty()) {
      EXPECT_FALSE(got) << *got;
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_TRUE(store->openRead("events/porch/2.jpg").error().is(Errc::notFound));
  EXPECT_FALSE(store->readAll("events/porch/1.jpg", 3));  // larger than asked for
}

TEST_F(MediaStoreTest, WholeFilesAppearOnlyWhenCommitted) {
  auto w = store->create({"exports", "yard-1.mp4"});
  ASSERT_TRUE(w) << w.error().message();
  // In the exports' staging folder, the final name last (ffmpeg reads the format from it).
  EXPECT_TRUE(w->path().starts_with(media + "/exports/.partial/" + std::to_string(::getpid()) + "-")) << w->path();
  EXPECT_TRUE(w->path().ends_with("-yard-1.mp4")) << w->path();
  std::ofstream(w->path()) << "a whole export";  // as ffmpeg writes it, by its name
  EXPECT_FALSE(fs::exists(media + "/exports/yard-1.mp4"));
  ASSERT_TRUE(w->commit());
  EXPECT_EQ(readFile(media + "/exports/yard-1.mp4"), "a whole export");
  EXPECT_EQ(fs::status(media + "/exports/yard-1.mp4").permissions(), fs::perms(0644));
  EXPECT_EQ(filesBelow(media), std::vector<std::string>{"exports/yard-1.mp4"});

  // A folder tidied away while the file was written is made again; the bytes may be written to fd().
  auto pic = store->create(media + "/events/porch/2026-01-02/7.jpg", 0600);
  ASSERT_TRUE(pic) << pic.error().message();
  fs::remove_all(media + "/events/porch");
  ASSERT_EQ(writeAll(pic->fd(), "jpeg"), 0);
  ASSERT_TRUE(pic->commit());
  EXPECT_EQ(readFile(media + "/events/porch/2026-01-02/7.jpg"), "jpeg");
  EXPECT_EQ(fs::status(media + "/events/porch/2026-01-02/7.jpg").permissions(), fs::perms(0600));

  ASSERT_TRUE(store->writeFile("snap.jpg", "at the top"));
  EXPECT_EQ(readFile(media + "/snap.jpg"), "at the top");
}

TEST_F(MediaStoreTest, FailedWritesLeaveNothing) {
  {
    auto gone = store->create("exports/never.mp4");
    ASSERT_TRUE(gone);
    std::ofstream(gone->path()) << "half";
  }  // not committed
  auto empty = store->create("exports/empty.mp4");
  ASSERT_TRUE(empty);
  auto st = empty->commit();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write " + media + "/exports/empty.mp4: nothing was written");

  // A link where a folder of the final path should be: refused, the link's target untouched.
  fs::create_directories(base + "/elsewhere");
  fs::create_directories(media + "/views");
  fs::create_symlink(base + "/elsewhere", media + "/views/porch");
  auto linked = store->create("views/porch/1-fast.mp4");
  ASSERT_TRUE(linked);
  std::ofstream(linked->path()) << "copy";
  EXPECT_FALSE(linked->commit());
  EXPECT_TRUE(fs::is_empty(base + "/elsewhere"));

  EXPECT_FALSE(store->create(base + "/outside.mp4"));
  EXPECT_FALSE(store->create("exports/../../outside.mp4"));
  EXPECT_TRUE(filesBelow(media).empty()) << filesBelow(media).front();
}

TEST_F(MediaStoreTest, SweepRemovesWhatACrashLeft) {
  const std::string self = std::to_string(::getpid());
  const std::string dead = std::to_string(INT_MAX);  // beyond any pid the kernel hands out
  const std::string live = "1";                      // init runs as long as the machine
  const int64_t now = nowMs();
  struct Case {
    std::string path;
    int64_t ageMs;
    bool stays;
  } cases[] = {
      {media + "/exports/.partial/" + dead + "-ab12-yard-1.mp4", 0, false},
      {media + "/exports/.partial/" + dead + "-cd34-yard-1.mp4.txt", 0, false},
      {media + "/events/.partial/" + self + "-ef56-9.jpg", 60 * kMin, false},  // a predecessor with our pid
      {media + "/.partial/" + dead + "-0000-top.jpg", 0, false},
      {media + "/views/.partial/junk", 0, false},
      {media + "/views/.partial/" + live + "-aaaa-1-fast.mp4", 0, true},  // another live process's
      {media + "/views/.partial/" + live + "-bbbb-2-fast.mp4", 2 * kDay, false},  // ... untouched for days
      {other + "/exports/.partial/" + dead + "-1111-old.mp4", 0, false},  // the configured folder too
      {media + "/exports/.yard-2024-01-01_10-00-00.tmp-a1b2.mp4", 0, false},  // an older version's
      {media + "/exports/.list-1700000000000000000.txt", 0, false},
      {media + "/exports/.tl-1700000000000000000.txt", 0, false},
      {media + "/exports/yard-2024-01-01_10-00-00.mp4", 0, true},
      {media + "/exports/.keep", 0, true},
      {media + "/events/porch/2026-01-02/9.jpg", 0, true},
      {media + "/recordings/porch/_live/main-20260102-100000.mp4", 0, true},
  };
  for (const auto& c : cases) {
    put(c.path);
    setMtimeMs(c.path, now - c.ageMs);
  }
  // One of ours made through the store is in the making, not left over.
  auto mine = store->create("events/porch/10.jpg");
  ASSERT_TRUE(mine);

  EXPECT_EQ(store->sweep(), 10);
  for (const auto& c : cases) EXPECT_EQ(fs::exists(c.path), c.stays) << c.path;
  EXPECT_TRUE(fs::exists(mine->path()));
}

TEST_F(MediaStoreTest, BudgetsRefuseWhatWouldPassTheLimit) {
  put(media + "/exports/a.mp4", std::string(300, 'x'));
  put(media + "/exports/.hidden", std::string(5000, 'x'));  // in the making: not counted here
  put(media + "/exports/sub/b.mp4", std::string(5000, 'x'));
  EXPECT_EQ(store->folderBytes("exports"), 300);

  auto first = store->reserve("exports", 500, 1000, "exports");
  ASSERT_TRUE(first);
  auto refused = store->reserve("exports", 201, 1000, "exports");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "no room for more exports: exports may take 1 kB of this disk and already take 800 bytes (this one "
            "needs about 201 bytes); delete some exports and try again");
  auto fits = store->reserve("exports", 200, 1000, "exports");
  ASSERT_TRUE(fits);
  EXPECT_FALSE(fits->grow(201));  // turned out larger than the room left
  { auto done = std::move(*first); }  // given back
  EXPECT_TRUE(fits->grow(700));
  EXPECT_FALSE(store->reserve("exports", 1, 1000, "exports"));

  // Writers racing each other never overshoot together.
  MediaStore racing([this] { return std::vector<Root>{Root(media + "/race")}; });
  std::atomic<int> granted{0};
  std::vector<MediaReservation> held;
  std::mutex mu;
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = racing.reserve("exports", 30, 100, "exports");
      if (!r) return;
      ++granted;
      std::lock_guard lock(mu);
      held.push_back(std::move(*r));
    });
  }
  threads.clear();
  EXPECT_EQ(granted.load(), 3);
}

TEST(MediaStoreFigures, BytesAndBudgets) {
  struct Case {
    int64_t bytes;
    std::string text;
  } texts[] = {{0, "0 bytes"},          {999, "999 bytes"},       {1000, "1 kB"},
               {12'500, "12.5 kB"},     {999'949, "999.9 kB"},   {999'960, "1 MB"},
               {340'000'000, "340 MB"}, {1'234'000'000, "1.2 GB"}, {50'000'000'000, "50 GB"}};
  for (const auto& c : texts) EXPECT_EQ(bytesText(c.bytes), c.text) << c.bytes;

  EXPECT_EQ(exportsBudget(16'000'000), 1'600'000);  // a tenth of a small disk
  EXPECT_EQ(exportsBudget(4'000'000'000'000), kExportsMaxBytes);  // never more than the cap
  EXPECT_EQ(exportsBudget(0), kExportsMaxBytes);  // a disk that cannot be measured
}

}  // namespace
}  // namespace wv
