// Checked downloads against a loopback file server: the file is used only when its digest matched, is
// never executable before that, and is gone after any failure; progress follows the body as it comes.
#include "base/download.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/hash.h"
#include "fakes/threaded_server.h"
#include "testkit.h"

namespace wv {
namespace {

constexpr std::string_view kMismatch = "the download didn’t match its checksum, so it wasn’t used";

// A file of n bytes that no two lengths share a prefix pattern with by accident.
std::string fileBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + n) % 251);
  return s;
}

mode_t modeOf(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Serves /file?n=N (with its length; &chunked=1 without), /cut?n=N (a length of N, half of it sent,
// then the connection closed; &chunked=1 ends a chunked body without its last chunk), /stall?n=N (a
// first piece, then nothing until the client goes) and 404 for anything else. Bodies go out in 16 KiB
// writes.
class DownloadTest : public ::testing::Test {
 protected:
  DownloadTest()
      : server_([](Request& req, Response& res) { serve(req, res); }, 1 << 10, 8) {}

  void SetUp() override {
    ASSERT_NE(server_.port(), 0);
    dir_ = makeTempDir("wv-download");
    ASSERT_FALSE(dir_.empty());
    dest_ = dir_ + "/tool.part";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static void serve(Request& req, Response& res) {
    const std::string path(req.path());
    const std::size_t n = std::stoul(req.queryValue("n").empty() ? "0" : req.queryValue("n"));
    const bool chunked = req.queryValue("chunked") == "1";
    if (path != "/file" && path != "/cut" && path != "/stall") {
      res.setStatus(404);
      res.write("no such file");
      return;
    }
    const std::string body = fileBytes(n);
    if (!chunked) res.headers().set("Content-Length", std::to_string(n));
    res.flush();  // the head goes out now and every write after it at once: a cut body is really cut
    const std::size_t send = path == "/file" ? n : path == "/cut" ? n / 2 : std::min<std::size_t>(n, 16 << 10);
    for (std::size_t at = 0; at < send; at += 16 << 10)
      if (!res.write(std::string_view(body).substr(at, std::min<std::size_t>(16 << 10, send - at)))) return;
    if (path == "/cut") {
      res.abort();
    } else if (path == "/stall") {
      res.flush();
      sleepCtx(req.ctx(), std::chrono::seconds(30));
    }
  }

  // A stale executable at the destination, as an earlier run may leave: every download must replace or
  // remove it.
  void leaveStaleFile() {
    std::ofstream(dest_) << "stale";
    ::chmod(dest_.c_str(), 0755);
  }

  std::string url(const std::string& pathAndQuery) const { return server_.url() + pathAndQuery; }

  ThreadedServer server_;
  std::string dir_, dest_;
};

TEST_F(DownloadTest, KeepsTheFileOnlyWhenItsDigestMatches) {
  const std::string body = fileBytes(600'000);
  std::string upper = sha256Hex(body);
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, path, digest, err;
  } cases[] = {
      {"digest in capitals", "/file?n=600000", upper, ""},
      {"chunked", "/file?n=600000&chunked=1", sha256Hex(body), ""},
      {"other digest", "/file?n=600000", sha256Hex("something else"), std::string(kMismatch)},
      {"not a digest", "/file?n=600000", "", std::string(kMismatch)},
      {"missing", "/nothing", sha256Hex(body), "download failed (404 Not Found)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leaveStaleFile();
    mode_t during = 0;
    auto st = downloadChecked(Ctx(), url(c.path), dest_, c.digest, 600'000, [&](int) {
      if (!during) during = modeOf(dest_);
    });
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(readFile(dest_), body);
      EXPECT_EQ(modeOf(dest_), 0755u);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.err);
      EXPECT_FALSE(std::filesystem::exists(dest_));
    }
    if (c.path != "/nothing") {
      EXPECT_EQ(during, 0600u);  // never executable before the check
    }
  }
}

TEST_F(DownloadTest, ReportsProgressAsWholePercents) {
  const std::string body = fileBytes(1'000'000);
  struct Case {
    std::string name, path;
    int64_t size;
    int last;  // the last percent reported; -1: none at all
  } cases[] = {
      {"size from Content-Length", "/file?n=1000000", 0, 100},
      {"size given, chunked", "/file?n=1000000&chunked=1", 1'000'000, 100},
      {"size given wins over Content-Length", "/file?n=1000000", 2'000'000, 50},
      {"no size and no length", "/file?n=1000000&chunked=1", 0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> seen;
    auto st = downloadChecked(Ctx(), url(c.path), dest_, sha256Hex(body), c.size, [&](int p) { seen.push_back(p); });
    ASSERT_TRUE(st) << st.error().message();
    if (c.last < 0) {
      EXPECT_TRUE(seen.empty());
      continue;
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_GE(seen.front(), 0);
    EXPECT_EQ(seen.back(), c.last);
    EXPECT_TRUE(std::adjacent_find(seen.begin(), seen.end(), std::greater_equal<int>()) == seen.end())
        << "not strictly increasing";
  }
  // No progress function: nothing to call, and the download works the same.
  EXPECT_TRUE(downloadChecked(Ctx(), url("/file?n=1000000"), dest_, sha256Hex(body), 0, nullptr));
}

// A body longer than the size given is cut off as soon as it passes it, whatever the reply announced:
// the stalled reply would otherwise hold the transfer open, and an endless one fill the disk.
TEST_F(DownloadTest, StopsABodyLargerThanTheSizeGiven) {
  const std::string digest = sha256Hex(fileBytes(600'000));
  for (std::string path : {"/file?n=600000", "/file?n=600000&chunked=1", "/stall?n=600000"}) {
    SCOPED_TRACE(path);
    leaveStaleFile();
    uintmax_t most = 0;
    auto st = downloadChecked(Ctx(), url(path), dest_, digest, 1000, [&](int) {
      most = std::max(most, std::filesystem::file_size(dest_));
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "the download was larger than expected, so it wasn’t used");
    EXPECT_LE(most, 1000u);
    EXPECT_FALSE(std::filesystem::exists(dest_));
  }
  // Exactly the size given is not too large.
  EXPECT_TRUE(downloadChecked(Ctx(), url("/file?n=600000&chunked=1"), dest_, digest, 600'000, nullptr));
}

// A transfer that ends before the whole file came leaves nothing behind, whoever ended it.
TEST_F(DownloadTest, RemovesTheFileWhenTheTransferEndsEarly) {
  const std::string digest = sha256Hex(fileBytes(400'000));
  for (std::string path : {"/cut?n=400000", "/cut?n=400000&chunked=1"}) {
    SCOPED_TRACE(path);
    leaveStaleFile();
    auto st = downloadChecked(Ctx(), url(path), dest_, digest, 0, nullptr);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(server_.url() + "/cut: ")) << st.error().message();
    EXPECT_FALSE(std::filesystem::exists(dest_));
  }

  // Cancelled once the first piece is on disk; the server sends no more, so only the cancel can end it.
  leaveStaleFile();
  Ctx ctx = withCancel(Ctx());
  bool wrote = false;
  auto st = downloadChecked(ctx, url("/stall?n=400000"), dest_, digest, 0, [&](int) {
    wrote = wrote || std::filesystem::file_size(dest_) > 0;
    ctx.cancel();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(Errc::canceled)) << st.error().message();
  EXPECT_TRUE(wrote);
  EXPECT_FALSE(std::filesystem::exists(dest_));

  // A destination that cannot be created fails before anything is fetched.
  auto nowhere = downloadChecked(Ctx(), url("/file?n=10"), dir_ + "/no/such/folder", digest, 0, nullptr);
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().message(), "create " + dir_ + "/no/such/folder: no such file or directory");
}

}  // namespace
}  // namespace wv
