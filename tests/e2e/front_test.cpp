// The HTTP front of the real binary, seen by a client over loopback: security headers on every kind of
// answer, the JSON 404 of the API, HEAD, ranges, conditional requests, gzip, and paths that try to leave
// the application's files. One server process serves the built-in application for the whole suite; a
// second one serves a folder (WV_WEB_DIR), where a path that escaped would really reach a file.
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/server.h"

namespace wv::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kCSP =
    "script-src 'self'; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'self'; "
    "img-src 'self' blob: data:; media-src 'self' blob: data:; worker-src 'self'; "
    "connect-src 'self' ws: wss: http: https:";

// Text that must never be served: a file next to the server's folders, and the system's user list.
constexpr const char* kMarker = "wardvale-front-test-marker-3f9c";

std::string passwdHead() {
  std::ifstream in("/etc/passwd");
  std::string line;
  std::getline(in, line);
  return line;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

std::string gunzip(const std::string& gz) {
  ChildSpec spec;
  spec.program = "gzip";
  spec.args = {"-dc"};
  spec.input = gz;
  spec.captureOutput = true;
  auto r = runChild(Ctx(), spec);
  if (!r || !r->ok()) return "<gzip failed>";
  return r->out;
}

struct Req {
  std::string method = "GET";
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
};

std::string requestText(const Req& r) {
  std::string out = r.method + " " + r.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
  return out + "Connection: close\r\n\r\n";
}

std::string label(const Req& r) {
  std::string out = r.method + " " + r.target;
  for (const auto& [k, v] : r.headers) out += " [" + k + ": " + v + "]";
  return out;
}

void expectSecurityHeaders(const HttpAnswer& a, const std::string& what) {
  EXPECT_EQ(a.header("X-Content-Type-Options"), "nosniff") << what;
  EXPECT_EQ(a.header("Referrer-Policy"), "same-origin") << what;
  EXPECT_EQ(a.header("X-Frame-Options"), "SAMEORIGIN") << what;
  EXPECT_EQ(a.header("Content-Security-Policy"), kCSP) << what;
}

// The fields of an answer but Date, which may tick between two requests.
std::vector<std::pair<std::string, std::string>> withoutDate(const HttpAnswer& a) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& f : a.headers)
    if (f.first != "Date") out.push_back(f);
  return out;
}

// One running server for a whole suite.
class ServerSuite : public ::testing::Test {
 protected:
  static void startServer(std::unique_ptr<Server>& s, Env env) {
    s = std::make_unique<Server>(std::move(env));
    // A file right next to the data folder: no request may ever read it.
    writeFile(fs::path(s->dataDir()).parent_path() / "marker.txt", kMarker);
    if (!s->start()) return;
    eventually([&] { return s->port() > 0; });
  }

  static HttpAnswer send(const Server& s, const Req& r) {
    std::optional<std::string> raw = httpRaw(s.port(), requestText(r));
    if (!raw) {
      ADD_FAILURE() << "no answer to " << label(r);
      return {};
    }
    std::optional<HttpAnswer> a = parseAnswer(*raw);
    if (!a) {
      ADD_FAILURE() << "not an HTTP answer to " << label(r) << ": " << *raw;
      return {};
    }
    return *a;
  }

  static HttpAnswer get(const Server& s, std::string target,
                        std::vector<std::pair<std::string, std::string>> headers = {}) {
    return send(s, {.target = std::move(target), .headers = std::move(headers)});
  }

  // Expected kinds of answer for paths that try to leave the tree.
  enum class Want { Index, PlainNotFound, JSONNotFound, BadRequest };

  struct EscapeCase {
    std::string target;
    Want want;
  };

  // Sends every case and checks it got the answer it should, and that nothing outside the tree came
  // back.
  static void checkEscapes(const Server& s, const std::vector<EscapeCase>& cases) {
    const std::string index = get(s, "/").body;
    ASSERT_FALSE(index.empty());
    const std::string passwd = passwdHead();
    ASSERT_FALSE(passwd.empty());
    for (const auto& c : cases) {
      std::string what = "target " + testing::PrintToString(c.target);
      std::optional<std::string> raw =
          httpRaw(s.port(), "GET " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
      ASSERT_TRUE(raw) << what;
      EXPECT_EQ(raw->find(passwd), std::string::npos) << what;
      EXPECT_EQ(raw->find(kMarker), std::string::npos) << what;
      std::optional<HttpAnswer> a = parseAnswer(*raw);
      ASSERT_TRUE(a) << what << ": " << *raw;
      switch (c.want) {
        case Want::Index:
          EXPECT_EQ(a->status, 200) << what;
          EXPECT_EQ(a->body, index) << what;
          break;
        case Want::PlainNotFound:
          EXPECT_EQ(a->status, 404) << what;
          EXPECT_EQ(a->body, "404 page not found\n") << what;
          break;
        case Want::JSONNotFound:
          EXPECT_EQ(a->status, 404) << what;
          EXPECT_EQ(a->header("Content-Type"), "application/json") << what;
          EXPECT_EQ(a->body, "{\"error\":\"not found\"}\n") << what;
          break;
        case Want::BadRequest:
          EXPECT_EQ(a->status, 400) << what;
          break;
      }
      if (c.want != Want::BadRequest) expectSecurityHeaders(*a, what);
    }
  }

  // Paths that leave, or pretend to leave, the tree; the same for every way of serving it. A path the
  // router cannot clean safely (encoded slash, NUL, broken escape) reaches no handler: a plain 404, or
  // the JSON one under /api/. A path that cleans to one outside the tree is just a path that names no
  // file: the index page.
  static std::vector<EscapeCase> escapeCases() {
    using enum Want;
    return {
        {"/../etc/passwd", Index},
        {"/../../../../../../etc/passwd", Index},
        {"/./../marker.txt", Index},
        {"/../marker.txt", Index},
        {"//etc/passwd", Index},
        {"/static/../../etc/passwd", Index},
        {"/css/../../../etc/passwd", Index},
        {"/index.html/../../etc/passwd", Index},
        {"/%2e%2e/%2e%2e/etc/passwd", Index},
        {"/%2E%2E/%2E%2E/marker.txt", Index},
        {"/.%2e/.%2e/etc/passwd", Index},
        {"/%252e%252e/%252e%252e/etc/passwd", Index},  // decoded once only
        {"/%c0%ae%c0%ae/etc/passwd", Index},             // an overlong dot is no dot
        {"/..\\..\\etc\\passwd", Index},
        {"/..%5c..%5cetc%5cpasswd", Index},
        {"/..;/..;/etc/passwd", Index},
        {"http://127.0.0.1/../../etc/passwd", Index},
        {"/..%2f..%2fetc%2fpasswd", PlainNotFound},
        {"/%2e%2e%2f%2e%2e%2fetc%2fpasswd", PlainNotFound},
        {"/%2fetc%2fpasswd", PlainNotFound},
        {"/index.html%00", PlainNotFound},
        {"/%00/../etc/passwd", PlainNotFound},
        {"/%zz/../marker.txt", PlainNotFound},
        {"/api/../../etc/passwd", Index},  // leaves /api/ on the way
        {"/api//..//..//etc/passwd", Index},
        {"/api/health/../../../etc/passwd", Index},
        {"/api/%2e%2e/%2e%2e/etc/passwd", Index},
        {"/api/..%2f..%2fetc%2fpasswd", JSONNotFound},
        {"/api/%2e%2e%2f%2e%2e%2fetc%2fpasswd", JSONNotFound},
        {"/api/health%00", JSONNotFound},
        {"/api/%00/../../etc/passwd", JSONNotFound},
        {"/api/etc/passwd", JSONNotFound},
        // A raw NUL or control byte is not a request the parser takes.
        {std::string("/index.html\0/../../etc/passwd", 29), BadRequest},
        {std::string("/api/health\0", 12), BadRequest},
        {"/\x01/../etc/passwd", BadRequest},
    };
  }
};

// ---- The built-in application ----

class Front : public ServerSuite {
 protected:
  static void SetUpTestSuite() { startServer(server_, {}); }
  static void TearDownTestSuite() { server_.reset(); }
  void SetUp() override {
    ASSERT_TRUE(server_ && server_->port() > 0) << (server_ ? testing::PrintToString(server_->log()) : "");
  }
  static const Server& srv() { return *server_; }
  static HttpAnswer send(const Req& r) { return ServerSuite::send(srv(), r); }
  static HttpAnswer get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return ServerSuite::get(srv(), std::move(target), std::move(headers));
  }

  static inline std::unique_ptr<Server> server_;
};

TEST_F(Front, SecurityHeadersOnEveryKindOfAnswer) {
  const HttpAnswer index = get("/index.html");
  const std::string tag = index.header("ETag");
  ASSERT_FALSE(tag.empty());
  struct Case {
    Req req;
    int status;
  };
  const std::vector<Case> cases = {
      {{.target = "/api/health"}, 200},
      {{.target = "/api/health?x=..%2f..%2f&y=%00"}, 200},  // the query is no part of the path
      {{.method = "HEAD", .target = "/api/health"}, 200},
      {{.target = "/api/no-such-thing"}, 404},
      {{.method = "DELETE", .target = "/api/health"}, 404},
      {{.target = "/api/debug/pprof/"}, 401},
      {{.target = "/manifest.webmanifest"}, 200},
      {{.target = "/settings/users"}, 200},
      {{.target = "/index.html", .headers = {{"If-None-Match", tag}}}, 304},
      {{.target = "/index.html", .headers = {{"Range", "bytes=0-9"}}}, 206},
      {{.target = "/index.html", .headers = {{"Range", "bytes=999999-"}}}, 416},
      {{.target = "/..%2fmarker.txt"}, 404},
  };
  for (const auto& c : cases) {
    HttpAnswer a = send(c.req);
    EXPECT_EQ(a.status, c.status) << label(c.req) << "\n" << a.body;
    expectSecurityHeaders(a, label(c.req));
  }
}

TEST_F(Front, UnknownAPIPathsAndWrongMethodsGetTheJSON404) {
  const std::vector<Req> cases = {
      {.target = "/api/no-such-thing"},
      {.target = "/api/health/"},
      {.target = "/api/"},
      {.method = "DELETE", .target = "/api/health"},
      {.method = "POST", .target = "/api/health"},
      {.method = "PUT", .target = "/api/health"},
      {.method = "PATCH", .target = "/api/health"},
      {.method = "OPTIONS", .target = "/api/health"},
      {.method = "POST", .target = "/api/events/e1/x.jpg"},
  };
  for (const auto& r : cases) {
    HttpAnswer a = send(r);
    EXPECT_EQ(a.status, 404) << label(r);
    EXPECT_EQ(a.header("Content-Type"), "application/json") << label(r);
    EXPECT_EQ(a.header("Cache-Control"), "no-store") << label(r);
    EXPECT_EQ(a.body, "{\"error\":\"not found\"}\n") << label(r);
  }
}

TEST_F(Front, HeadIsAnsweredLikeGetWithoutBody) {
  const std::string tag = get("/index.html").header("ETag");
  const std::vector<std::vector<std::pair<std::string, std::string>>> headerSets = {
      {}, {{"Accept-Encoding", "gzip"}}, {{"Range", "bytes=2-5"}}, {{"If-None-Match", tag}}};
  for (const char* target :
       {"/api/health", "/", "/index.html", "/manifest.webmanifest", "/settings/users", "/api/no-such-thing",
        "/api/debug/pprof/", "/..%2fmarker.txt"}) {
    for (const auto& headers : headerSets) {
      Req g{.target = target, .headers = headers};
      Req h{.method = "HEAD", .target = target, .headers = headers};
      HttpAnswer ga = send(g), ha = send(h);
      EXPECT_EQ(ha.status, ga.status) << label(h);
      EXPECT_EQ(withoutDate(ha), withoutDate(ga)) << label(h);
      if (ga.status != 304) {
        EXPECT_EQ(ha.header("Content-Length"), std::to_string(ga.body.size())) << label(h);
      }
      EXPECT_EQ(ha.body, "") << label(h);
    }
  }
}

TEST_F(Front, Ranges) {
  const HttpAnswer whole = get("/index.html");
  ASSERT_EQ(whole.status, 200);
  const std::string raw = whole.body, tag = whole.header("ETag");
  const std::size_t n = raw.size();
  ASSERT_GT(n, 20u);
  const HttpAnswer zipped = get("/index.html", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(zipped.header("Content-Encoding"), "gzip");
  const std::string gz = zipped.body, gzTag = zipped.header("ETag");
  const std::string size = std::to_string(n);

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string contentRange;  // "" when there must be none
    std::string body;
  };
  const std::vector<Case> cases = {
      {{{"Range", "bytes=0-9"}}, 206, "bytes 0-9/" + size, raw.substr(0, 10)},
      {{{"Range", "bytes=10-"}}, 206, "bytes 10-" + std::to_string(n - 1) + "/" + size, raw.substr(10)},
      {{{"Range", "bytes=-5"}}, 206,
       "bytes " + std::to_string(n - 5) + "-" + std::to_string(n - 1) + "/" + size, raw.substr(n - 5)},
      {{{"Range", "bytes=5-999999"}}, 206, "bytes 5-" + std::to_string(n - 1) + "/" + size, raw.substr(5)},
      {{{"Range", "bytes=" + size + "-"}}, 416, "bytes */" + size, ""},
      {{{"Range", "bytes=999999-1000000"}}, 416, "bytes */" + size, ""},
      // Several ranges, other units and nonsense are answered with the whole file.
      {{{"Range", "bytes=0-1,4-5"}}, 200, "", raw},
      {{{"Range", "items=0-5"}}, 200, "", raw},
      {{{"Range", "bytes=x-y"}}, 200, "", raw},
      // If-Range: the part only of the version the client holds.
      {{{"Range", "bytes=0-9"}, {"If-Range", tag}}, 206, "bytes 0-9/" + size, raw.substr(0, 10)},
      {{{"Range", "bytes=0-9"}, {"If-Range", "\"0000000000000000\""}}, 200, "", raw},
      // A compressed answer's parts are parts of the gzip copy.
      {{{"Range", "bytes=0-9"}, {"Accept-Encoding", "gzip"}}, 206,
       "bytes 0-9/" + std::to_string(gz.size()), gz.substr(0, 10)},
  };
  for (const auto& c : cases) {
    Req r{.target = "/index.html", .headers = c.headers};
    HttpAnswer a = send(r);
    EXPECT_EQ(a.status, c.status) << label(r);
    EXPECT_EQ(a.header("Content-Range"), c.contentRange) << label(r);
    if (c.status != 416) {
      EXPECT_EQ(a.body, c.body) << label(r);
    }
    if (c.status == 206) {
      EXPECT_EQ(a.header("Content-Length"), std::to_string(c.body.size())) << label(r);
    }
  }
}

TEST_F(Front, ConditionalRequests) {
  const HttpAnswer plain = get("/index.html");
  const HttpAnswer zipped = get("/index.html", {{"Accept-Encoding", "gzip"}});
  const std::string tag = plain.header("ETag"), gzTag = zipped.header("ETag");
  ASSERT_EQ(tag.size(), 18u) << tag;  // 16 hexadecimal digits in quotes
  ASSERT_EQ(gzTag, tag.substr(0, 17) + "-gz\"");
  // The built-in files carry a tag, never a date, so a date alone decides nothing.
  EXPECT_FALSE(plain.has("Last-Modified"));

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{{"If-None-Match", tag}}, 304},
      {{{"If-None-Match", "W/" + tag}}, 304},
      {{{"If-None-Match", "\"0000000000000000\", " + tag}}, 304},
      {{{"If-None-Match", "*"}}, 304},
      {{{"If-None-Match", "\"0000000000000000\""}}, 200},
      {{{"If-None-Match", gzTag}}, 200},  // the tag of the other copy
      {{{"If-None-Match", gzTag}, {"Accept-Encoding", "gzip"}}, 304},
      {{{"If-None-Match", tag}, {"Accept-Encoding", "gzip"}}, 200},
      {{{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 200},
  };
  for (const auto& c : cases) {
    Req r{.target = "/index.html", .headers = c.headers};
    HttpAnswer a = send(r);
    EXPECT_EQ(a.status, c.status) << label(r);
    if (c.status == 304) {
      EXPECT_EQ(a.body, "") << label(r);
      EXPECT_FALSE(a.header("ETag").empty()) << label(r);
      EXPECT_EQ(a.header("Cache-Control"), "no-cache") << label(r);
    } else {
      EXPECT_FALSE(a.body.empty()) << label(r);
    }
  }
  // "/" is the same file under the same tag.
  EXPECT_EQ(get("/", {{"If-None-Match", tag}}).status, 304);
}

TEST_F(Front, GzipNegotiation) {
  for (const char* target : {"/index.html", "/", "/settings/users"}) {
    const HttpAnswer raw = get(target);
    ASSERT_EQ(raw.status, 200) << target;
    EXPECT_FALSE(raw.has("Content-Encoding")) << target;
    EXPECT_EQ(raw.header("Vary"), "Accept-Encoding") << target;
    EXPECT_EQ(raw.header("Content-Type"), "text/html; charset=utf-8") << target;
    EXPECT_NE(raw.body.find("<title>Wardvale</title>"), std::string::npos) << target;

    for (const char* accept : {"gzip", "deflate, gzip;q=0.5, br", "br,gzip"}) {
      std::string what = std::string(target) + " with " + accept;
      const HttpAnswer gz = get(target, {{"Accept-Encoding", accept}});
      EXPECT_EQ(gz.status, 200) << what;
      EXPECT_EQ(gz.header("Content-Encoding"), "gzip") << what;
      EXPECT_EQ(gz.header("Vary"), "Accept-Encoding") << what;
      EXPECT_EQ(gz.header("ETag"), raw.header("ETag").substr(0, 17) + "-gz\"") << what;
      EXPECT_EQ(gz.header("Content-Type"), raw.header("Content-Type")) << what;
      EXPECT_LT(gz.body.size(), raw.body.size()) << what;
      EXPECT_EQ(gunzip(gz.body), raw.body) << what;
    }
    // A client that cannot take gzip gets the plain bytes.
    const HttpAnswer br = get(target, {{"Accept-Encoding", "br, deflate"}});
    EXPECT_FALSE(br.has("Content-Encoding")) << target;
    EXPECT_EQ(br.body, raw.body) << target;
    EXPECT_EQ(br.header("ETag"), raw.header("ETag")) << target;
  }

  // The manifest: its own type, and gzip only when it pays (then decompressing gives the plain bytes).
  const HttpAnswer m = get("/manifest.webmanifest"), mgz = get("/manifest.webmanifest", {{"Accept-Encoding", "gzip"}});
  EXPECT_EQ(m.header("Content-Type"), "application/manifest+json");
  EXPECT_EQ(m.header("Cache-Control"), "no-cache");
  EXPECT_EQ(mgz.has("Content-Encoding") ? gunzip(mgz.body) : mgz.body, m.body);
  EXPECT_EQ(mgz.has("Vary"), mgz.has("Content-Encoding"));
}

TEST_F(Front, PathsNeverLeaveTheApplication) { checkEscapes(srv(), escapeCases()); }

// ---- The application served from a folder ----

class FrontFolder : public ServerSuite {
 protected:
  static void SetUpTestSuite() {
    root_ = std::make_unique<TempDir>();
    std::string web = *root_ / "web";
    fs::create_directories(web + "/css");
    writeFile(web + "/index.html", "<!doctype html><title>folder index</title>\n");
    writeFile(web + "/app.js", "console.log('folder');\n");
    writeFile(web + "/css/live.css", "body{}\n");
    writeFile(*root_ / "marker.txt", kMarker);
    // Links inside the folder that point out of it.
    fs::create_symlink("../marker.txt", web + "/escape.txt");
    fs::create_symlink("/etc", web + "/etc");
    fs::create_symlink(root_->path(), web + "/up");
    startServer(server_, {{"WV_WEB_DIR", web}});
  }
  static void TearDownTestSuite() {
    server_.reset();
    root_.reset();
  }
  void SetUp() override {
    ASSERT_TRUE(server_ && server_->port() > 0) << (server_ ? testing::PrintToString(server_->log()) : "");
  }
  static const Server& srv() { return *server_; }
  static HttpAnswer get(std::string target, std::vector<std::pair<std::string, std::string>> headers = {}) {
    return ServerSuite::get(srv(), std::move(target), std::move(headers));
  }

  static inline std::unique_ptr<TempDir> root_;
  static inline std::unique_ptr<Server> server_;
};

TEST_F(FrontFolder, PathsNeverLeaveTheFolder) {
  using enum Want;
  ASSERT_EQ(get("/").body, "<!doctype html><title>folder index</title>\n");
  std::vector<EscapeCase> cases = escapeCases();
  cases.insert(cases.end(), {
                                {"/escape.txt", Index},
                                {"/etc/passwd", Index},
                                {"/up/marker.txt", Index},
                                {"/css/../up/marker.txt", Index},
                                {"/%2e%2e/marker.txt", Index},
                                {"/css", PlainNotFound},
                                {"/css/", PlainNotFound},
                            });
  checkEscapes(srv(), cases);
  // A file that is there is served as it stands.
  HttpAnswer css = get("/css/../css/live.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{}\n");
}

TEST_F(FrontFolder, DatesDecideAndNothingIsCompressed) {
  const HttpAnswer a = get("/app.js", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "console.log('folder');\n");
  EXPECT_FALSE(a.has("Content-Encoding"));
  EXPECT_FALSE(a.has("ETag"));
  EXPECT_EQ(a.header("Content-Type"), "text/javascript; charset=utf-8");
  const std::string modified = a.header("Last-Modified");
  ASSERT_FALSE(modified.empty());

  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  };
  const std::vector<Case> cases = {
      {{{"If-Modified-Since", modified}}, 304},
      {{{"If-Modified-Since", "Fri, 01 Jan 2100 00:00:00 GMT"}}, 304},
      {{{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200},
      {{{"If-Modified-Since", "not a date"}}, 200},
      {{{"Range", "bytes=0-6"}}, 206},
      {{{"Range", "bytes=0-6"}, {"If-Range", modified}}, 206},
      {{{"Range", "bytes=0-6"}, {"If-Range", "Sat, 01 Jan 2000 00:00:00 GMT"}}, 200},
  };
  for (const auto& c : cases) {
    Req r{.target = "/app.js", .headers = c.headers};
    HttpAnswer got = ServerSuite::send(srv(), r);
    EXPECT_EQ(got.status, c.status) << label(r);
    if (c.status == 304) {
      EXPECT_EQ(got.body, "") << label(r);
    }
    if (c.status == 206) {
      EXPECT_EQ(got.body, "console") << label(r);
    }
    expectSecurityHeaders(got, label(r));
  }
}

}  // namespace
}  // namespace wv::e2e
