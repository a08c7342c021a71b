#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "net/http.h"
#include "net/webui.h"

namespace wv {
namespace {

namespace fs = std::filesystem;
using ::testing::EndsWith;
using ::testing::HasSubstr;

struct Answer {
  int status = 0;
  Headers headers;
  std::string body;
};

Answer get(const StaticConfig& cfg, std::string target, Headers h = {}, std::string method = "GET") {
  Request req(std::move(method), std::move(target), std::move(h));
  Response res;
  serveStatic(cfg, req, res);
  return {res.status(), res.headers(), res.body()};
}

Headers hdr(std::initializer_list<std::pair<std::string_view, std::string_view>> kv) {
  Headers h;
  for (auto [k, v] : kv) h.set(k, v);
  return h;
}

// A small tree in place of the built-in one: the gzip copies are stand-in bytes, so a test sees which
// copy was sent.
constexpr std::array<EmbeddedFile, 8> kTree{{
    {"css/live.css", "body{}", "GZ-CSS", "1111111111111111", "text/css; charset=utf-8"},
    {"icons/icon-192.png", "\x89PNG\r\n\x1a\nxxxx", "", "2222222222222222", "image/png"},
    {"index.html", "<!doctype html><title>Wardvale</title>", "GZ-INDEX", "3333333333333333",
     "text/html; charset=utf-8"},
    {"js/app.js", "console.log('app');", "GZ-APP", "4444444444444444", "text/javascript; charset=utf-8"},
    {"manifest.webmanifest", "{\"name\":\"Wardvale\"}", "", "5555555555555555", "application/manifest+json"},
    {"sw.js", "self.addEventListener('fetch',()=>{});", "GZ-SW", "6666666666666666",
     "text/javascript; charset=utf-8"},
    {"vendor/qrcode.js", "var qrcode;", "", "7777777777777777", "text/javascript; charset=utf-8"},
    {"vendor/video-rtc.js", "export class VideoRTC {}", "", "8888888888888888", "text/javascript; charset=utf-8"},
}};

StaticConfig treeCfg() { return {.tree = kTree}; }

TEST(WebUI, RootAndIndexAreTheSameAnswer) {
  for (const StaticConfig& cfg : {treeCfg(), StaticConfig{}}) {
    for (std::string_view enc : {"", "gzip"}) {
      Headers h = hdr({{"Accept-Encoding", enc}});
      Answer a = get(cfg, "/", h), b = get(cfg, "/index.html", h), c = get(cfg, "/./x/..//", h);
      EXPECT_EQ(a.status, 200);
      EXPECT_EQ(a.body, b.body);
      EXPECT_EQ(a.headers.fields(), b.headers.fields());
      EXPECT_EQ(a.headers.fields(), c.headers.fields());
      EXPECT_EQ(a.headers.get("Cache-Control"), "no-cache");
    }
  }
}

TEST(WebUI, BuiltInTreeIsPreparedAtBuildTime) {
  std::ifstream in(std::string(WV_SOURCE_DIR) + "/ui/index.html", std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string raw = ss.str();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  ASSERT_EQ(EVP_Digest(raw.data(), raw.size(), md, &n, EVP_sha256(), nullptr), 1);
  char hex[17];
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);

  const EmbeddedFile* f = embeddedFile("index.html");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->raw, raw);
  EXPECT_EQ(f->etag, hex);
  ASSERT_FALSE(f->gz.empty());
  EXPECT_LT(f->gz.size(), raw.size());
  EXPECT_TRUE(f->gz.starts_with("\x1f\x8b\x08"));

  Answer plain = get({}, "/index.html");
  EXPECT_EQ(plain.body, raw);
  EXPECT_EQ(plain.headers.get("ETag"), "\"" + std::string(hex) + "\"");
  Answer gz = get({}, "/", hdr({{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(gz.body, f->gz);
  EXPECT_EQ(gz.headers.get("ETag"), "\"" + std::string(hex) + "-gz\"");

  Answer m = get({}, "/manifest.webmanifest");
  EXPECT_EQ(m.status, 200);
  EXPECT_EQ(m.headers.get("Content-Type"), "application/manifest+json");
  EXPECT_THAT(m.body, HasSubstr("\"Wardvale\""));
  EXPECT_TRUE(embeddedIsDir(""));
  EXPECT_FALSE(embeddedIsDir("index.html"));
}

// The published libraries are built in from node_modules, byte for byte, and cached for a day.
TEST(WebUI, VendorLibrariesComeFromNodeModules) {
  for (const VendorFile& v : kVendorFiles) {
    SCOPED_TRACE(v.path);
    std::ifstream in(std::string(WV_SOURCE_DIR) + "/node_modules/" + std::string(v.npmFile), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    ASSERT_FALSE(ss.str().empty());
    const EmbeddedFile* f = embeddedFile(v.path);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->raw, ss.str());
    EXPECT_FALSE(f->gz.empty());
    Answer a = get({}, "/" + std::string(v.path));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, ss.str());
    EXPECT_EQ(a.headers.get("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(a.headers.get("Cache-Control"), "public, max-age=86400");
  }
}

TEST(WebUI, PathsAndFallbacks) {
  struct Case {
    std::string target;
    int status;
    std::string body;  // expected body, or a part of it
  };
  const Case cases[] = {
      {"/settings/users", 200, "<title>Wardvale</title>"},
      {"/css", 404, "404 page not found\n"},
      {"/css/", 404, "404 page not found\n"},
      {"/js//app.js", 200, "console.log('app');"},
      {"/api/nothing", 404, "{\"error\":\"not found\"}\n"},
      {"/api/../js/app.js", 200, "console.log('app');"},
      {"/../../etc/passwd", 200, "<title>Wardvale</title>"},
      {"/%2e%2e/%2e%2e/etc/passwd", 200, "<title>Wardvale</title>"},
      {"/js/app%00.js", 200, "<title>Wardvale</title>"},
      // Scripts and style sheets that are not there: never the index page, which a browser would
      // take for the script.
      {"/js/pages/ask.js", 404, "404 page not found\n"},
      {"/css/nothing.css", 404, "404 page not found\n"},
      {"/vendor/missing.js", 404, "404 page not found\n"},
      {"/icons/nothing.png", 200, "<title>Wardvale</title>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = get(treeCfg(), c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_THAT(a.body, HasSubstr(c.body));
    if (c.status == 200 && c.body.starts_with("<!")) {
      EXPECT_EQ(a.headers.get("Cache-Control"), "no-cache");
    }
    if (c.status == 404 && c.body.starts_with("404")) {
      EXPECT_EQ(a.headers.get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(a.headers.get("X-Content-Type-Options"), "nosniff");
    }
  }
  EXPECT_EQ(get(treeCfg(), "/api/nothing").headers.get("Content-Type"), "application/json");

  // A tree without the application.
  constexpr std::array<EmbeddedFile, 1> kBare{{{"js/app.js", "x", "", "8888888888888888", "text/javascript"}}};
  Answer a = get({.tree = kBare}, "/anything");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, "UI missing\n");
}

TEST(WebUI, CompressionCachingAndTags) {
  Answer gz = get(treeCfg(), "/js/app.js", hdr({{"Accept-Encoding", "deflate, gzip;q=1.0, br"}}));
  EXPECT_EQ(gz.status, 200);
  EXPECT_EQ(gz.body, "GZ-APP");
  EXPECT_EQ(gz.headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(gz.headers.get("Vary"), "Accept-Encoding");
  EXPECT_EQ(gz.headers.get("ETag"), "\"4444444444444444-gz\"");
  EXPECT_EQ(gz.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(gz.headers.has("Last-Modified"));

  Answer plain = get(treeCfg(), "/js/app.js");
  EXPECT_EQ(plain.body, "console.log('app');");
  EXPECT_FALSE(plain.headers.has("Content-Encoding"));
  EXPECT_EQ(plain.headers.get("Vary"), "Accept-Encoding");
  EXPECT_EQ(plain.headers.get("ETag"), "\"4444444444444444\"");

  Answer png = get(treeCfg(), "/icons/icon-192.png", hdr({{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(png.body, kTree[1].raw);
  EXPECT_FALSE(png.headers.has("Vary"));
  EXPECT_FALSE(png.headers.has("Content-Encoding"));
  EXPECT_EQ(png.headers.get("Content-Type"), "image/png");
  EXPECT_EQ(png.headers.get("Cache-Control"), "public, max-age=86400");

  Answer sw = get(treeCfg(), "/sw.js");
  EXPECT_EQ(sw.headers.get("Service-Worker-Allowed"), "/");
  EXPECT_EQ(sw.headers.get("Cache-Control"), "no-cache");
  EXPECT_FALSE(get(treeCfg(), "/js/app.js").headers.has("Service-Worker-Allowed"));
  EXPECT_EQ(get(treeCfg(), "/vendor/qrcode.js").headers.get("Cache-Control"), "public, max-age=86400");
  // Our own script beside the published libraries changes with the application.
  EXPECT_EQ(get(treeCfg(), "/vendor/video-rtc.js").headers.get("Cache-Control"), "no-cache");

  // The tag received comes back: 304 without a body, for each copy; the other copy's tag does not match.
  Answer again = get(treeCfg(), "/js/app.js",
                     hdr({{"Accept-Encoding", "gzip"}, {"If-None-Match", gz.headers.get("ETag")}}));
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_FALSE(again.headers.has("Content-Encoding"));
  EXPECT_EQ(again.headers.get("ETag"), gz.headers.get("ETag"));
  EXPECT_EQ(get(treeCfg(), "/js/app.js", hdr({{"If-None-Match", "W/\"x\", \"4444444444444444\""}})).status, 304);
  EXPECT_EQ(get(treeCfg(), "/js/app.js", hdr({{"If-None-Match", gz.headers.get("ETag")}})).status, 200);
}

TEST(ServeContent, RangesAndConditions) {
  const std::string body = "0123456789";
  struct Case {
    std::string name;
    Headers h;
    std::string method;
    int status;
    std::string body;
    std::string contentRange;
  };
  const Case cases[] = {
      {"whole", {}, "GET", 200, body, ""},
      {"first four", hdr({{"Range", "bytes=0-3"}}), "GET", 206, "0123", "bytes 0-3/10"},
      {"open end", hdr({{"Range", "bytes=7-"}}), "GET", 206, "789", "bytes 7-9/10"},
      {"end past size", hdr({{"Range", "bytes=8-100"}}), "GET", 206, "89", "bytes 8-9/10"},
      {"suffix", hdr({{"Range", "bytes=-2"}}), "GET", 206, "89", "bytes 8-9/10"},
      {"suffix longer than body", hdr({{"Range", "bytes=-50"}}), "GET", 206, body, "bytes 0-9/10"},
      {"start past end", hdr({{"Range", "bytes=10-"}}), "GET", 416, "", "bytes */10"},
      {"empty suffix", hdr({{"Range", "bytes=-0"}}), "GET", 416, "", "bytes */10"},
      {"several ranges", hdr({{"Range", "bytes=0-1,4-5"}}), "GET", 200, body, ""},
      {"other unit", hdr({{"Range", "items=0-1"}}), "GET", 200, body, ""},
      {"malformed", hdr({{"Range", "bytes=5-2"}}), "GET", 200, body, ""},
      {"if-range other tag", hdr({{"Range", "bytes=0-1"}, {"If-Range", "\"old\""}}), "GET", 200, body, ""},
      {"if-range same tag", hdr({{"Range", "bytes=0-1"}, {"If-Range", "\"t1\""}}), "GET", 206, "01",
       "bytes 0-1/10"},
      {"head", {}, "HEAD", 200, "", ""},
      {"head range", hdr({{"Range", "bytes=0-3"}}), "HEAD", 206, "", "bytes 0-3/10"},
      {"changed method on a match", hdr({{"If-None-Match", "\"t1\""}}), "POST", 412, "", ""},
      {"any tag", hdr({{"If-None-Match", "*"}}), "GET", 304, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req(c.method, "/f", c.h);
    Response res;
    serveContent(req, res, body, {.etag = "t1", .contentType = "text/plain; charset=utf-8"});
    EXPECT_EQ(res.status(), c.status);
    if (c.status != 416) {
      EXPECT_EQ(res.body(), c.body);
    }
    EXPECT_EQ(res.headers().get("Content-Range"), c.contentRange);
    if (c.method == "HEAD") {
      EXPECT_EQ(res.headers().get("Content-Length"), c.status == 206 ? "4" : "10");
    }
  }
}

TEST(ServeContent, ModificationTimeAndSniffing) {
  const int64_t mod = 1781000000;
  Request req("GET", "/f");
  Response res;
  serveContent(req, res, "<html><body>hi</body></html>", {.modTimeUnix = mod});
  std::string lm(res.headers().get("Last-Modified"));
  EXPECT_THAT(lm, EndsWith(" GMT"));
  EXPECT_EQ(res.headers().get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_FALSE(res.headers().has("ETag"));

  Request again("GET", "/f", hdr({{"If-Modified-Since", lm}}));
  Response res2;
  serveContent(again, res2, "x", {.modTimeUnix = mod});
  EXPECT_EQ(res2.status(), 304);

  Request older("GET", "/f", hdr({{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}}));
  Response res3;
  serveContent(older, res3, "x", {.modTimeUnix = mod});
  EXPECT_EQ(res3.status(), 200);

  EXPECT_EQ(sniffContentType("\x89PNG\r\n\x1a\nrest"), "image/png");
  EXPECT_EQ(sniffContentType("  <!DOCTYPE html><p>"), "text/html; charset=utf-8");
  EXPECT_EQ(sniffContentType("plain words"), "text/plain; charset=utf-8");
  EXPECT_EQ(sniffContentType(std::string_view("\x01\x02\x03", 3)), "application/octet-stream");
}

class WebUIFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = fs::temp_directory_path() / ("wv-webui-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base_);
    root_ = base_ / "web";
    fs::create_directories(root_ / "css");
    write(root_ / "index.html", "<!doctype html><title>dev</title>");
    write(root_ / "app.js", "one");
    write(base_ / "secret.txt", "secret");
    fs::create_symlink(base_ / "secret.txt", root_ / "link.txt");
  }
  void TearDown() override { fs::remove_all(base_); }

  static void write(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  static void setMtime(const fs::path& p, int64_t sec) {
    timespec ts[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  StaticConfig cfg(int64_t start = 1000) const { return {.devWebDir = root_.string(), .startUnix = start}; }

  fs::path base_, root_;
};

TEST_F(WebUIFolder, ServesEditsAtOnceWithNewLastModified) {
  setMtime(root_ / "app.js", 1781000000);  // Tue, 09 Jun 2026 10:13:20 GMT
  Answer a = get(cfg(), "/app.js", hdr({{"Accept-Encoding", "gzip"}}));
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "one");
  EXPECT_EQ(a.headers.get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_FALSE(a.headers.has("ETag"));
  EXPECT_FALSE(a.headers.has("Content-Encoding"));
  std::string first(a.headers.get("Last-Modified"));
  EXPECT_EQ(first, "Tue, 09 Jun 2026 10:13:20 GMT");
  EXPECT_EQ(get(cfg(), "/app.js", hdr({{"If-Modified-Since", first}})).status, 304);

  write(root_ / "app.js", "two");
  setMtime(root_ / "app.js", 1781000100);
  Answer b = get(cfg(), "/app.js", hdr({{"If-Modified-Since", first}}));
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body, "two");
  EXPECT_NE(b.headers.get("Last-Modified"), first);

  // A file older than the server's start is dated at the start.
  Answer c = get(cfg(1781000200), "/app.js");
  EXPECT_EQ(c.headers.get("Last-Modified"), "Tue, 09 Jun 2026 10:16:40 GMT");
}

TEST_F(WebUIFolder, NeverLeavesTheFolder) {
  for (std::string target : {"/../secret.txt", "/%2e%2e/secret.txt", "/..%2fsecret.txt", "/link.txt"}) {
    SCOPED_TRACE(target);
    Answer a = get(cfg(), target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "<!doctype html><title>dev</title>");
  }
  ASSERT_EQ(::mkfifo((root_ / "pipe.js").c_str(), 0600), 0);
  EXPECT_EQ(get(cfg(), "/pipe.js").status, 404);  // answered at once, not held by the pipe
  EXPECT_EQ(get(cfg(), "/css/").status, 404);
  EXPECT_EQ(get(cfg(), "/css/none.css").status, 404);
  EXPECT_EQ(get(cfg(), "/js/pages/none.js").status, 404);
  EXPECT_EQ(get(cfg(), "/api/x").status, 404);
  fs::remove(root_ / "index.html");
  Answer missing = get(cfg(), "/nothing");
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body, "UI missing\n");
}

// The folder mode serves the published libraries from the nearest node_modules at or above the folder,
// as the build would embed them; a library npm has not installed is a missing file like any other.
TEST_F(WebUIFolder, ServesVendorLibrariesFromNodeModules) {
  fs::create_directories(base_ / "node_modules/htm/preact");
  write(base_ / "node_modules/htm/preact/standalone.module.js", "export const html = 1;");
  fs::create_directories(root_ / "node_modules/qrcode-generator/dist");
  write(root_ / "node_modules/qrcode-generator/dist/qrcode.mjs", "export default 2;");
  struct Case {
    std::string target, body, cache;
  } cases[] = {
      {"/vendor/preact-htm.js", "export const html = 1;", "public, max-age=86400"},
      {"/vendor/qrcode.js", "export default 2;", "public, max-age=86400"},
      {"/vendor/../vendor/./preact-htm.js", "export const html = 1;", "public, max-age=86400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Answer a = get(cfg(), c.target);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.headers.get("Cache-Control"), c.cache);
  }
  EXPECT_EQ(get(cfg(), "/vendor/other.js").status, 404);
  fs::remove(root_ / "node_modules/qrcode-generator/dist/qrcode.mjs");
  Answer gone = get(cfg(), "/vendor/qrcode.js");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "404 page not found\n");
}

TEST(Health, KeysInOrder) {
  Response res;
  writeHealth(res, {.accountSignIn = false, .name = "Home", .needsSetup = true});
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.headers().get("Content-Type"), "application/json");
  EXPECT_EQ(res.body(), std::string("{\"accountSignIn\":false,\"accountsRequired\":false,\"app\":\"wardvale\","
                                    "\"name\":\"Home\",\"needsSetup\":true,\"ok\":true,\"version\":\"") +
                            WV_VERSION + "\"}\n");
  Response signIn;
  writeHealth(signIn, {.accountSignIn = true, .name = "", .needsSetup = false});
  EXPECT_THAT(signIn.body(), HasSubstr("\"accountSignIn\":true,\"accountsRequired\":true"));
  EXPECT_THAT(signIn.body(), HasSubstr("\"needsSetup\":false"));
}

}  // namespace
}  // namespace wv
