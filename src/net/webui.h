// Serving the browser application, the one helper every file answer goes through (conditional
// requests, ranges, HEAD), and the health check the application asks first.
//
// The application's files are built into the program: tools/embed_ui turns every file under ui/ into
// a table entry with its bytes, a gzip copy, its entity tag and its content type, so nothing is
// compressed or hashed while the server runs. For work on the application the files can come from a
// folder instead (WV_WEB_DIR); they are then read at every request, so an edit shows at once.
//
// This header stays light: the generator includes it for the extension table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wv {

class Request;
class Response;

// ---- The built-in file tree ----

// One built-in file, as prepared at build time.
struct EmbeddedFile {
  std::string_view path;         // inside the tree, no leading "/": "index.html", "js/app.js"
  std::string_view raw;          // the whole file
  std::string_view gz;           // a gzip copy at level 9; empty when the kind is not compressed or it
                                 // would not be shorter
  std::string_view etag;         // first 8 bytes of SHA-256 of raw, 16 lower-case hex digits
  std::string_view contentType;  // from the extension; empty when the extension has no known type
};

// The published libraries the application imports, served under "vendor/" but taken from npm's folder
// (node_modules, filled by scripts/setup from package-lock.json) instead of being committed: the path
// in the tree, and the file below node_modules. The build embeds them; the folder mode serves them
// from the node_modules of the folder or of a folder above it. Any other file under vendor/ (the live
// player's base element, vendor/video-rtc.js) is our own and comes from ui/ like every other file.
struct VendorFile {
  std::string_view path;
  std::string_view npmFile;
};
inline constexpr VendorFile kVendorFiles[] = {
    {"vendor/preact-htm.js", "htm/preact/standalone.module.js"},
    {"vendor/qrcode.js", "qrcode-generator/dist/qrcode.mjs"},
};

// Every built-in file, sorted by path (generated).
std::span<const EmbeddedFile> embeddedFiles();
// The built-in file at path, or null.
const EmbeddedFile* embeddedFile(std::string_view path);
// True when path names a folder of the built-in tree (some file lies below it).
bool embeddedIsDir(std::string_view path);

// The extension of the last path segment, from its last "." ("" when it has none).
constexpr std::string_view fileExtension(std::string_view path) {
  auto slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view{} : name.substr(dot);
}

// The kinds of file that are worth a gzip copy: text.
constexpr bool compressibleKind(std::string_view ext) {
  return ext == ".js" || ext == ".css" || ext == ".svg" || ext == ".html" || ext == ".json" ||
         ext == ".webmanifest";
}

// The content type of an extension ("" when unknown; the caller then sniffs the content).
constexpr std::string_view extensionType(std::string_view ext) {
  struct Entry {
    std::string_view ext, type;
  };
  constexpr Entry kTypes[] = {
      {".webmanifest", "application/manifest+json"},
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".mp4", "video/mp4"},
      {".woff2", "font/woff2"},
  };
  for (const auto& e : kTypes) {
    if (e.ext.size() != ext.size()) continue;
    bool same = true;  // extensions match without regard to ASCII letter case
    for (std::size_t i = 0; i < ext.size() && same; ++i) {
      char c = ext[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      same = c == e.ext[i];
    }
    if (same) return e.type;
  }
  return {};
}

// The content type of data by the WHATWG sniffing rules (the signatures browsers agree on), looking at
// its first 512 bytes; "application/octet-stream" when nothing matches and the data looks binary.
std::string sniffContentType(std::string_view data);

// ---- Serving content ----

// How to serve bytes from memory (serveContent) or an open file (serveFile).
struct ServeOptions {
  std::string_view etag;               // without quotes; empty: none sent, If-None-Match not used
  std::string_view contentType;        // empty: sniffed from the body
  std::optional<int64_t> modTimeUnix;  // seconds; sets "Last-Modified", enables If-Modified-Since
};

// Answers req with body: "304" when the request's If-None-Match holds the tag (or, without
// If-None-Match, If-Modified-Since is not older than the modification time); a single "Range" of
// "bytes" as 206 with "Content-Range" (If-Range honoured), one that misses the body as 416; HEAD with
// the headers and no body. A request for several ranges gets the whole body with 200. Headers already
// set on res (Cache-Control, Vary, Content-Encoding) are kept.
void serveContent(Request& req, Response& res, std::string_view body, const ServeOptions& opt);

// serveContent for an open regular file, read from disk in pieces as the client takes them (never whole
// into memory). Without a tag or time in opt, both come from the file (modification time and size).
// Gives false, with nothing written, only when fd is not a regular file that can be looked at; a file
// that shrinks while it is sent cuts the answer short.
bool serveFile(Request& req, Response& res, int fd, ServeOptions opt = {});

// ---- The browser application ----

struct StaticConfig {
  std::string devWebDir;  // serve from this folder instead of the built-in tree when set
  int64_t startUnix = 0;  // when the server started (seconds): the least "Last-Modified" sent
  std::span<const EmbeddedFile> tree;  // sorted by path; empty: the built-in files (tests give their own)
};

// Serves the application file the request path names, the index page for paths that name no file
// (but 404 for a missing file under js/, css/ or vendor/).
void serveStatic(const StaticConfig& cfg, Request& req, Response& res);

// ---- Health check ----

struct HealthInfo {
  bool accountSignIn = false;  // an account service is known
  std::string name;            // the site name
  bool needsSetup = false;     // no user exists yet
};

// The health check's answer: always 200, JSON with the keys in their fixed order.
void writeHealth(Response& res, const HealthInfo& h);

}  // namespace wv
