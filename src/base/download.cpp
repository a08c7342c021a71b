#include "base/download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <string>

#include "base/ctx.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/httpclient.h"
#include "base/text.h"

namespace wv {

namespace {

constexpr std::string_view kTooLarge = "the download was larger than expected, so it wasn’t used";
// Release links (a project's releases page, a model hub) answer with a redirect to their file servers,
// sometimes through one or two more; a chain longer than this is a loop.
constexpr int kMaxRedirects = 10;
// A peer that sends nothing at all for this long is gone, however long the whole file may take.
constexpr std::chrono::seconds kStallTime{120};

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// One client for every download, kept for the process: its idle connections serve the next file from
// the same host. No time limit of its own: a large file on a slow line takes as long as it takes, and
// the caller's context decides when to give up.
const HttpClient& downloadClient() {
  static const HttpClient* const c = [] {
    auto* client = new HttpClient;  // never destroyed: a download may still run while the process exits
    client->timeout = std::chrono::milliseconds(0);
    client->stallTime = kStallTime;
    return client;
  }();
  return *c;
}

// The reply's Content-Length, or 0 when it has none (a chunked reply) or it is not a number.
int64_t declaredLength(const HttpResponse& head) {
  std::string_view v = head.header("Content-Length");
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() && n > 0 ? n : 0;
}

}  // namespace

Status downloadChecked(const Ctx& ctx, std::string_view url, const std::string& dest, std::string_view digest,
                       int64_t size, const std::function<void(int percent)>& progress) {
  Fd fd(::open(dest.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return fail(pathError("create", dest, errno));
  auto discard = [&](Error e) -> Status {
    fd.reset();
    ::unlink(dest.c_str());
    return fail(std::move(e));
  };
  // A file left at dest by an earlier run keeps its mode through O_TRUNC; nothing unchecked may be
  // executable, not even for the length of the download.
  if (::fchmod(fd.get(), 0600) != 0) return discard(pathError("chmod", dest, errno));

  Sha256 sha;
  const int64_t limit = size;  // only a size the caller gave bounds the body; a reply's own length does not
  bool tooLarge = false;
  int64_t received = 0;
  int shown = -1;
  bool first = true;
  std::optional<Error> writeErr;
  HttpRequest req;
  req.onBody = [&](const HttpResponse& head, std::string_view piece) {
    if (head.status != 200) return false;  // an error page is not the file: nothing of it is written
    if (first) {
      first = false;
      if (size < 1) size = declaredLength(head);
    }
    if (limit > 0 && static_cast<int64_t>(piece.size()) > limit - received) {
      tooLarge = true;  // a bad mirror must not fill the disk before the digest could tell
      return false;
    }
    if (int err = writeAll(fd.get(), piece); err != 0) {
      writeErr = pathError("write", dest, err);
      return false;
    }
    sha.update(piece);
    received += static_cast<int64_t>(piece.size());
    if (size > 0 && progress) {
      // A body longer than announced shows as complete, never past it.
      const int percent = static_cast<int>(std::min<int64_t>(received * 100 / size, 100));
      if (percent != shown) {
        shown = percent;
        progress(percent);
      }
    }
    return true;
  };
  // Each hop is a request of its own: the client checks its host against the outbound policy and its
  // scheme (http or https) like any other, and nothing of the previous hop's request goes with it. The
  // digest guards the bytes wherever they came from. An answer other than 200 writes nothing, so the
  // file is still empty when a redirect is followed.
  std::string at(url);
  Result<HttpResponse> res;
  for (int hop = 0;; ++hop) {
    req.url = at;
    res = downloadClient().Do(ctx, req);
    if (tooLarge) return discard(Error(std::string(kTooLarge)));
    if (!res) return discard(res.error());
    if (writeErr) return discard(*writeErr);
    const std::string_view location = res->header("Location");
    if (!isRedirect(res->status) || location.empty()) break;
    if (hop == kMaxRedirects) return discard(Error("download failed (too many redirects)"));
    std::optional<std::string> next = resolveLink(at, location);
    if (!next) return discard(Error("download failed (a redirect to an invalid link)"));
    at = std::move(*next);
  }
  if (res->status != 200) {
    std::string status = std::to_string(res->status);
    const std::string_view reason = res->reason.empty() ? statusReason(res->status) : std::string_view(res->reason);
    if (!reason.empty()) status += " " + std::string(reason);
    return discard(errorf("download failed ({})", status));
  }
  if (!equalFoldASCII(sha.hex(), digest))
    return discard(Error("the download didn’t match its checksum, so it wasn’t used"));
  if (::fchmod(fd.get(), 0755) != 0) return discard(pathError("chmod", dest, errno));
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(dest.c_str());
    return fail(pathError("close", dest, err));
  }
  return {};
}

}  // namespace wv
