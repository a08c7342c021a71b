// Checked downloads against a loopback file server: the file is used only when its digest matched, is
// never executable before that, and is gone after any failure; progress follows the body as it comes.
#include "base/download.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <thread>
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

// Serves /file?n=N (with its length; &chunked=1 without), /hops?n=N&k=K (K redirects on the way to
// /file?n=N), /loop (a redirect to itself), /to-ftp and /to-lan (redirects to where no download may go),
// /cut?n=N (a length of N, half of it sent, then the connection closed; &chunked=1 ends a chunked body
// without its last chunk), /stall?n=N (a first piece, then nothing until the client goes) and 404 for
// anything else. Bodies go out in 16 KiB writes.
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
    if (path == "/hops") {  // k redirects in a chain, relative and absolute in turn, then the file
      const int k = std::stoi(req.queryValue("k"));
      const std::string rest = "?n=" + std::to_string(n);
      const std::string next = k > 1 ? "/hops" + rest + "&k=" + std::to_string(k - 1) : "/file" + rest;
      res.setStatus(k % 2 ? 302 : 308);
      res.headers().set("Location", k % 3 ? next : "http://" + std::string(req.header("Host")) + next);
      res.write("moved");
      return;
    }
    if (path == "/loop" || path == "/to-ftp" || path == "/to-lan") {
      res.setStatus(301);
      res.headers().set("Location", path == "/loop"     ? "/loop"
                                    : path == "/to-ftp" ? "ftp://127.0.0.1/file"
                                                        : "http://192.0.2.20/file");
      return;
    }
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

// Release links answer with a redirect to their file servers: each hop is followed as a request of its
// own, as far as ten, and only to where any request may go.
TEST_F(DownloadTest, FollowsRedirectsToTheFile) {
  const std::string body = fileBytes(300'000);
  struct Case {
    std::string name, path, err;  // err: the start of the error; empty: the file lands
  } cases[] = {
      {"one hop", "/hops?n=300000&k=1", ""},
      {"ten hops", "/hops?n=300000&k=10", ""},
      {"eleven hops", "/hops?n=300000&k=11", "download failed (too many redirects)"},
      {"a loop", "/loop", "download failed (too many redirects)"},
      {"to another scheme", "/to-ftp", "ftp://127.0.0.1/file: unsupported protocol scheme"},
      {"beyond loopback", "/to-lan", "http://192.0.2.20/file: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    leaveStaleFile();
    std::vector<int> seen;
    auto st = downloadChecked(Ctx(), url(c.path), dest_, sha256Hex(body), 300'000, [&](int p) { seen.push_back(p); });
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(readFile(dest_), body) << "no redirect page written into the file";
      EXPECT_EQ(modeOf(dest_), 0755u);
      ASSERT_FALSE(seen.empty());
      EXPECT_EQ(seen.back(), 100);
    } else {
      ASSERT_FALSE(st);
      EXPECT_TRUE(st.error().message().starts_with(c.err)) << st.error().message();
      EXPECT_FALSE(std::filesystem::exists(dest_));
    }
  }
}

// A reply without a reason phrase (as over HTTP/2) is named by its status's standard phrase.
TEST(Download, NamesAStatusThatCameWithoutAReason) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(lfd, 4), 0);
  ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len), 0);
  std::thread peer([lfd] {
    const int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return;
    std::string head;
    char buf[1024];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    const std::string_view reply = "HTTP/1.1 404\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    (void)!::write(c, reply.data(), reply.size());
    ::close(c);
  });
  const std::string dir = makeTempDir("wv-download");
  auto st = downloadChecked(Ctx(), "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/file",
                            dir + "/tool.part", sha256Hex("x"), 0, nullptr);
  peer.join();
  ::close(lfd);
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "download failed (404 Not Found)");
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
