#include "net/webui.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "net/api.h"
#include "net/http.h"
#include "net/url.h"

namespace wv {

// ---- The built-in file tree ----

namespace {

const EmbeddedFile* findIn(std::span<const EmbeddedFile> files, std::string_view path) {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

bool isDirIn(std::span<const EmbeddedFile> files, std::string_view path) {
  std::string prefix(path);
  if (!prefix.empty()) prefix += '/';
  auto it = std::lower_bound(files.begin(), files.end(), std::string_view(prefix),
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  return it != files.end() && it->path.starts_with(prefix);
}

}  // namespace

const EmbeddedFile* embeddedFile(std::string_view path) { return findIn(embeddedFiles(), path); }

bool embeddedIsDir(std::string_view path) { return isDirIn(embeddedFiles(), path); }

// ---- Content sniffing ----

namespace {

bool isWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool isTT(unsigned char c) { return c == ' ' || c == '>'; }  // a tag-terminating byte

// A binary data byte: one that never appears in text.
bool isBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string sniffContentType(std::string_view data) {
  data = data.substr(0, std::min<std::size_t>(data.size(), 512));
  auto u = [&](std::size_t i) { return static_cast<unsigned char>(data[i]); };

  // Markup signatures, after leading white space, matched without regard to ASCII case.
  std::size_t ws = 0;
  while (ws < data.size() && isWS(u(ws))) ++ws;
  std::string_view rest = data.substr(ws);
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME",
                                                "<H1", "<DIV", "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE",
                                                "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view sig : kHTML) {
    if (rest.size() > sig.size() && startsWithFoldASCII(rest, sig) &&
        isTT(static_cast<unsigned char>(rest[sig.size()])))
      return "text/html; charset=utf-8";
  }
  if (rest.starts_with("<?xml")) return "text/xml; charset=utf-8";

  // Exact signatures at the start.
  struct Magic {
    std::string_view sig, type;
  };
  static constexpr Magic kMagic[] = {
      {"%PDF-", "application/pdf"},
      {"%!PS-Adobe-", "application/postscript"},
      {"GIF87a", "image/gif"},
      {"GIF89a", "image/gif"},
      {"\x89PNG\r\n\x1a\n", "image/png"},
      {"\xff\xd8\xff", "image/jpeg"},
      {"BM", "image/bmp"},
      {std::string_view("\x00\x00\x01\x00", 4), "image/x-icon"},
      {std::string_view("\x00\x00\x02\x00", 4), "image/x-icon"},
      {"OggS\x00", "application/ogg"},
      {"ID3", "audio/mpeg"},
      {"\x1a\x45\xdf\xa3", "video/webm"},
      {"PK\x03\x04", "application/zip"},
      {"\x1f\x8b\x08", "application/x-gzip"},
      {"Rar!\x1a\x07\x00", "application/x-rar-compressed"},
      {std::string_view("\x00\x61\x73\x6d", 4), "application/wasm"},
      {"wOFF", "font/woff"},
      {"wOF2", "font/woff2"},
  };
  for (const auto& m : kMagic)
    if (data.starts_with(m.sig)) return std::string(m.type);
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "WAVE") return "audio/wave";
  if (data.size() >= 12 && data.starts_with("RIFF") && data.substr(8, 4) == "AVI ") return "video/avi";
  if (data.size() >= 12 && data.substr(4, 4) == "ftyp") {
    // An ISO media file whose brands include "mp4".
    std::size_t box = (std::size_t(u(0)) << 24) | (std::size_t(u(1)) << 16) | (std::size_t(u(2)) << 8) | u(3);
    if (box % 4 == 0 && box <= data.size()) {
      for (std::size_t i = 8; i + 3 <= box; i += 4) {
        if (i == 12) continue;  // the minor version
        if (data.substr(i, 3) == "mp4") return "video/mp4";
      }
    }
  }
  // Byte order marks mean text.
  if (data.starts_with("\xfe\xff") || data.starts_with("\xff\xfe")) return "text/plain; charset=utf-16";
  if (data.starts_with("\xef\xbb\xbf")) return "text/plain; charset=utf-8";
  for (std::size_t i = 0; i < data.size(); ++i)
    if (isBinaryByte(u(i))) return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// ---- Serving content ----

namespace {

// True when a list of entity tags (If-None-Match) holds tag, compared weakly; "*" matches any tag.
bool tagListHas(std::string_view list, std::string_view tag) {
  list = trimBlanksASCII(list);
  if (list == "*") return true;
  while (!list.empty()) {
    list = trimBlanksASCII(list);
    if (list.starts_with(',')) {
      list.remove_prefix(1);
      continue;
    }
    if (list.starts_with("W/")) list.remove_prefix(2);
    if (!list.starts_with('"')) return false;  // malformed: stop, nothing more can be trusted
    auto end = list.find('"', 1);
    if (end == std::string_view::npos) return false;
    if (list.substr(1, end - 1) == tag) return true;
    list.remove_prefix(end + 1);
  }
  return false;
}

constexpr std::array<std::string_view, 7> kDays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::string httpDate(int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday].data(), tm.tm_mday,
                kMonths[tm.tm_mon].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// An HTTP date in the preferred form ("Sun, 06 Nov 1994 08:49:37 GMT"); none when it is not one.
std::optional<int64_t> parseHttpDate(std::string_view s) {
  s = trimBlanksASCII(s);
  if (s.size() != 29 || s[3] != ',' || s.substr(25) != " GMT") return std::nullopt;
  std::tm tm{};
  auto num = [&](std::size_t at, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  tm.tm_mday = num(5, 2);
  auto mon = std::find(kMonths.begin(), kMonths.end(), s.substr(8, 3));
  tm.tm_year = num(12, 4) - 1900;
  tm.tm_hour = num(17, 2);
  tm.tm_min = num(20, 2);
  tm.tm_sec = num(23, 2);
  if (mon == kMonths.end() || tm.tm_mday < 1 || tm.tm_year < 0 || tm.tm_hour < 0 || tm.tm_min < 0 ||
      tm.tm_sec < 0 || s[16] != ' ' || s[19] != ':' || s[22] != ':')
    return std::nullopt;
  tm.tm_mon = static_cast<int>(mon - kMonths.begin());
  return static_cast<int64_t>(timegm(&tm));
}

std::optional<uint64_t> parseDigits(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

struct ByteRange {
  uint64_t start = 0, length = 0;
};

enum class RangeKind { None, One, Unsatisfiable };

// The Range header against a body of size bytes. Malformed headers, other units and requests for
// several ranges are answered as if no range had been asked (the whole body with 200).
RangeKind parseRange(std::string_view h, uint64_t size, ByteRange& out) {
  h = trimBlanksASCII(h);
  if (!h.starts_with("bytes=")) return RangeKind::None;
  h.remove_prefix(6);
  if (h.find(',') != std::string_view::npos) return RangeKind::None;
  h = trimBlanksASCII(h);
  auto dash = h.find('-');
  if (dash == std::string_view::npos) return RangeKind::None;
  std::string_view first = trimBlanksASCII(h.substr(0, dash)), last = trimBlanksASCII(h.substr(dash + 1));
  if (first.empty()) {
    // A suffix: the last n bytes.
    auto n = parseDigits(last);
    if (!n) return RangeKind::None;
    if (*n == 0 || size == 0) return RangeKind::Unsatisfiable;
    uint64_t len = std::min(*n, size);
    out = {size - len, len};
    return RangeKind::One;
  }
  auto a = parseDigits(first);
  if (!a) return RangeKind::None;
  uint64_t end = size == 0 ? 0 : size - 1;
  if (!last.empty()) {
    auto b = parseDigits(last);
    if (!b || *b < *a) return RangeKind::None;
    end = std::min(*b, end);
  }
  if (*a >= size) return RangeKind::Unsatisfiable;
  out = {*a, end - *a + 1};
  return RangeKind::One;
}

void notModified(Response& res) {
  // A 304 carries the validators and caching headers but nothing that describes a body.
  res.headers().del("Content-Type");
  res.headers().del("Content-Length");
  res.headers().del("Content-Encoding");
  if (res.headers().has("ETag")) res.headers().del("Last-Modified");
  res.setStatus(304);
}

}  // namespace

namespace {

// The part of a representation of `size` bytes to send.
struct SendSpan {
  uint64_t start = 0;
  uint64_t length = 0;
};

// Everything a file answer has in common, whatever holds its bytes: the validators, the conditions, the
// content type (sniffed from `head` when none is known), the range. Gives the span to send, with the
// status and headers set; nothing when the answer is complete already (304, 412, 416).
std::optional<SendSpan> settle(Request& req, Response& res, uint64_t size, std::string_view head,
                               const ServeOptions& opt) {
  const bool getOrHead = req.method() == "GET" || req.method() == "HEAD";
  if (!opt.etag.empty()) res.headers().set("ETag", "\"" + std::string(opt.etag) + "\"");
  if (opt.modTimeUnix && *opt.modTimeUnix > 0) res.headers().set("Last-Modified", httpDate(*opt.modTimeUnix));

  // Conditions: If-None-Match decides when present; If-Modified-Since only without it.
  std::string_view inm = req.header("If-None-Match");
  if (!inm.empty()) {
    if (!opt.etag.empty() && tagListHas(inm, opt.etag)) {
      if (getOrHead) {
        notModified(res);
        return std::nullopt;
      }
      res.setStatus(412);
      return std::nullopt;
    }
  } else if (getOrHead && opt.modTimeUnix && *opt.modTimeUnix > 0) {
    if (auto since = parseHttpDate(req.header("If-Modified-Since")); since && *opt.modTimeUnix <= *since) {
      notModified(res);
      return std::nullopt;
    }
  }

  std::string type(opt.contentType);
  if (type.empty() && !res.headers().has("Content-Type")) type = sniffContentType(head);
  if (!type.empty()) res.headers().set("Content-Type", type);
  res.headers().set("Accept-Ranges", "bytes");

  SendSpan send{0, size};
  std::string_view rangeHeader = req.header("Range");
  if (!rangeHeader.empty() && getOrHead) {
    // If-Range: the range only applies to the representation the client already holds.
    bool rangeOK = true;
    if (std::string_view ir = trimBlanksASCII(req.header("If-Range")); !ir.empty()) {
      if (ir.starts_with('"')) {
        rangeOK = !opt.etag.empty() && ir == "\"" + std::string(opt.etag) + "\"";
      } else {
        auto when = parseHttpDate(ir);
        rangeOK = when && opt.modTimeUnix && *when == *opt.modTimeUnix;
      }
    }
    ByteRange r;
    switch (rangeOK ? parseRange(rangeHeader, size, r) : RangeKind::None) {
      case RangeKind::None:
        break;
      case RangeKind::Unsatisfiable:
        res.headers().set("Content-Range", "bytes */" + std::to_string(size));
        res.headers().set("Content-Type", "text/plain; charset=utf-8");
        res.headers().del("Content-Encoding");
        res.setStatus(416);
        res.write("invalid range: failed to overlap\n");
        return std::nullopt;
      case RangeKind::One:
        send = {r.start, r.length};
        res.headers().set("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                               std::to_string(r.start + r.length - 1) + "/" + std::to_string(size));
        res.setStatus(206);
        break;
    }
  }
  res.headers().set("Content-Length", std::to_string(send.length));
  return send;
}

// pread that goes on after a signal; gives the bytes read, 0 at the end, -1 on an error.
ssize_t preadFull(int fd, char* buf, std::size_t n, off_t at) {
  for (;;) {
    ssize_t got = ::pread(fd, buf, n, at);
    if (got < 0 && errno == EINTR) continue;
    return got;
  }
}

}  // namespace

void serveContent(Request& req, Response& res, std::string_view body, const ServeOptions& opt) {
  auto send = settle(req, res, body.size(), body, opt);
  if (send && req.method() != "HEAD") res.write(body.substr(send->start, send->length));
}

bool serveFile(Request& req, Response& res, int fd, ServeOptions opt) {
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<uint64_t>(st.st_size);
  // Validators from the file itself unless the caller has better ones: its change time and size change
  // whenever its bytes may have.
  char tag[48];
  if (opt.etag.empty()) {
    int n = std::snprintf(tag, sizeof tag, "%llx-%llx",
                          static_cast<unsigned long long>(st.st_mtim.tv_sec) * 1'000'000'000ull +
                              static_cast<unsigned long long>(st.st_mtim.tv_nsec),
                          static_cast<unsigned long long>(size));
    opt.etag = std::string_view(tag, static_cast<std::size_t>(n));
  }
  if (!opt.modTimeUnix) opt.modTimeUnix = st.st_mtim.tv_sec;
  std::string head;
  if (opt.contentType.empty() && !res.headers().has("Content-Type")) {
    head.resize(512);
    ssize_t got = preadFull(fd, head.data(), head.size(), 0);
    head.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  }

  auto send = settle(req, res, size, head, opt);
  if (!send || req.method() == "HEAD" || send->length == 0) return true;
  // The head goes out with the length, then the bytes in pieces as the client takes them: a file is
  // never held in memory whole.
  if (!res.flush()) return true;
  std::string buf(std::min<uint64_t>(send->length, 256 << 10), '\0');
  uint64_t at = send->start, left = send->length;
  while (left > 0) {
    ssize_t got = preadFull(fd, buf.data(), std::min<uint64_t>(left, buf.size()), static_cast<off_t>(at));
    if (got <= 0) {
      // The file shrank or failed under us: cut the answer short so the client can tell.
      res.abort();
      return true;
    }
    if (!res.write(std::string_view(buf.data(), static_cast<std::size_t>(got)))) return true;
    at += static_cast<uint64_t>(got);
    left -= static_cast<uint64_t>(got);
  }
  return true;
}

// ---- The browser application ----

namespace {

// The request path cleaned to a path inside the tree, without a leading or trailing "/": "." and ".."
// resolved (never above the root), repeated "/" dropped. None when the path cannot name a file (a bad
// escape, an encoded "/", a NUL byte).
std::optional<std::string> treePath(std::string_view raw) {
  auto clean = cleanPath(raw);
  if (!clean) return std::nullopt;
  std::string_view p = *clean;
  p.remove_prefix(1);
  if (p.ends_with('/')) p.remove_suffix(1);
  return std::string(p);
}

void plainError(Response& res, int status, std::string_view text) {
  res.headers().set("Content-Type", "text/plain; charset=utf-8");
  res.headers().set("X-Content-Type-Options", "nosniff");
  res.setStatus(status);
  res.write(std::string(text) + "\n");
}

void apiNotFound(Response& res) { writeErr(res, 404, "not found"); }

// The folders of scripts and style sheets hold nothing but files: a name there that is not a file is a
// missing file, never one of the application's own paths, so it is not answered with the index page (a
// browser would take that page for the script and fail on it with a misleading error).
bool filesOnly(std::string_view path) {
  return path.starts_with("js/") || path.starts_with("css/") || path.starts_with("vendor/");
}

void cachingHeaders(Response& res, std::string_view path) {
  // The published libraries change only with their pinned versions; our own player script under
  // vendor/ changes with the application, so it is checked like every other file of ours: a day-old
  // copy beside a fresh js/player.js would pair two versions that do not fit.
  bool published = std::ranges::any_of(kVendorFiles, [&](const VendorFile& v) { return v.path == path; });
  bool long_ = path.starts_with("icons/") || published;
  res.headers().set("Cache-Control", long_ ? "public, max-age=86400" : "no-cache");
  // The service worker lives at the top of the tree but controls the whole site.
  if (path == "sw.js") res.headers().set("Service-Worker-Allowed", "/");
}

void serveEmbedded(std::span<const EmbeddedFile> tree, Request& req, Response& res) {
  auto path = treePath(req.path());
  std::string p = path ? *path : std::string("index.html");
  if (p.empty()) p = "index.html";
  if (p == "api" || p.starts_with("api/")) return apiNotFound(res);
  const EmbeddedFile* f = findIn(tree, p);
  if (!f) {
    if (isDirIn(tree, p) || filesOnly(p)) return plainError(res, 404, "404 page not found");
    p = "index.html";
    f = findIn(tree, p);
    if (!f) return plainError(res, 500, "UI missing");
  }
  cachingHeaders(res, p);
  std::string_view body = f->raw;
  std::string etag(f->etag);
  if (!f->gz.empty()) {
    res.headers().set("Vary", "Accept-Encoding");
    if (req.header("Accept-Encoding").find("gzip") != std::string_view::npos) {
      res.headers().set("Content-Encoding", "gzip");
      body = f->gz;
      etag += "-gz";
    }
  }
  std::string type = f->contentType.empty() ? sniffContentType(f->raw) : std::string(f->contentType);
  serveContent(req, res, body, {.etag = etag, .contentType = type});
}

// An open file inside the development folder; none when it cannot be opened or would lie outside.
struct DevFile {
  int fd = -1;
  ~DevFile() {
    if (fd >= 0) ::close(fd);
  }
};

// Opens rel inside root (already resolved) and checks, after following every link, that the file is
// still inside root: a request can never read outside the folder.
bool openInside(const std::string& root, const std::string& rel, DevFile& out) {
  std::string full = rel.empty() ? root : root + "/" + rel;
  char resolved[PATH_MAX];
  if (!::realpath(full.c_str(), resolved)) return false;
  std::string_view r(resolved);
  if (r != root && !(r.starts_with(root) && (root == "/" || r[root.size()] == '/'))) return false;
  // Non-blocking, so a named pipe put in the folder cannot hold the request; it is refused below.
  int fd = ::open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  out.fd = fd;
  return true;
}

// A published library in the folder mode: its file below the nearest node_modules of the folder or of
// a folder above it (where npm put it for the checkout whose ui/ is served). Only the fixed names of
// kVendorFiles are looked up, so a request chooses nothing of the path.
bool openVendor(const std::string& root, std::string_view path, DevFile& out) {
  auto v = std::find_if(std::begin(kVendorFiles), std::end(kVendorFiles),
                        [&](const VendorFile& f) { return f.path == path; });
  if (v == std::end(kVendorFiles)) return false;
  for (std::string dir = root;;) {
    std::string file = (dir == "/" ? std::string() : dir) + "/node_modules/" + std::string(v->npmFile);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd >= 0) {
      out.fd = fd;
      return true;
    }
    if (dir == "/") return false;
    auto slash = dir.rfind('/');
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
}

bool readAll(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

void serveFolder(const StaticConfig& cfg, Request& req, Response& res) {
  char rootBuf[PATH_MAX];
  if (!::realpath(cfg.devWebDir.c_str(), rootBuf)) return plainError(res, 500, "UI missing");
  std::string root(rootBuf);

  auto path = treePath(req.path());
  std::string p = path ? *path : std::string("index.html");
  if (p.empty()) p = "index.html";
  if (p == "api" || p.starts_with("api/")) return apiNotFound(res);
  DevFile f;
  if (!openVendor(root, p, f) && !openInside(root, p, f)) {
    if (filesOnly(p)) return plainError(res, 404, "404 page not found");
    p = "index.html";
    if (!openInside(root, p, f)) return plainError(res, 500, "UI missing");
  }
  struct stat st;
  if (::fstat(f.fd, &st) != 0) return plainError(res, 500, "UI missing");
  if (S_ISDIR(st.st_mode)) return plainError(res, 404, "404 page not found");
  if (!S_ISREG(st.st_mode)) return plainError(res, 404, "404 page not found");
  std::string body;
  if (!readAll(f.fd, body)) return plainError(res, 500, "UI missing");
  cachingHeaders(res, p);
  std::string_view type = extensionType(fileExtension(p));
  // Never older than the server's start, so a browser holding a file from an earlier run asks again.
  int64_t mod = std::max<int64_t>(st.st_mtim.tv_sec, cfg.startUnix);
  serveContent(req, res, body, {.contentType = type, .modTimeUnix = mod});
}

}  // namespace

void serveStatic(const StaticConfig& cfg, Request& req, Response& res) {
  if (!cfg.devWebDir.empty()) return serveFolder(cfg, req, res);
  serveEmbedded(cfg.tree.empty() ? embeddedFiles() : cfg.tree, req, res);
}

// ---- Health check ----

namespace {

struct Health {
  bool accountSignIn = false;
  bool accountsRequired = false;
  std::string app = "wardvale";
  std::string name;
  bool needsSetup = false;
  bool ok = true;
  std::string version = WV_VERSION;

  static constexpr auto jsonFields() {
    using R = Health;
    return json::fields(json::field("accountSignIn", &R::accountSignIn),
                        json::field("accountsRequired", &R::accountsRequired),
                        json::field("app", &R::app),
                        json::field("name", &R::name),
                        json::field("needsSetup", &R::needsSetup),
                        json::field("ok", &R::ok),
                        json::field("version", &R::version));
  }
};

}  // namespace

void writeHealth(Response& res, const HealthInfo& h) {
  Health out;
  out.accountSignIn = h.accountSignIn;
  out.accountsRequired = h.accountSignIn;
  out.name = h.name;
  out.needsSetup = h.needsSetup;
  writeJSON(res, 200, out);
}

}  // namespace wv
