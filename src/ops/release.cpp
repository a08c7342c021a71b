// The release list and the update checks: fetching and verifying the signed list, bringing the
// companion apps' files up to date, installing a newer server beside the running one, and the loop.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <date/date.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/httpclient.h"
#include "base/log.h"
#include "base/outbound.h"
#include "base/process.h"
#include "base/text.h"
#include "core/settings.h"
#include "ops/update.h"

#ifndef WV_RELEASE_KEY
#define WV_RELEASE_KEY ""
#endif
#ifndef WV_RELEASE_FEED
#define WV_RELEASE_FEED ""
#endif

namespace wv {

namespace {

// Applies to the list and to its signature file separately, as does the 30 second limit below.
constexpr std::size_t kListMax = 1u << 20;
constexpr auto kListLimit = std::chrono::seconds(30);
constexpr auto kDownloadLimit = std::chrono::minutes(30);

// One part of a version: non-digits stripped from both ends, then a whole decimal number or 0.
int64_t versionPart(std::string_view p) {
  // Text around the number is dropped but text inside it is not: "4-beta" strips to "4" and gives
  // 4, while "4-2" stops at the dash and gives 0. A number too large for 64 bits gives 0 too.
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!p.empty() && !digit(p.front())) p.remove_prefix(1);
  while (!p.empty() && !digit(p.back())) p.remove_suffix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
  return ec == std::errc() && end == p.data() + p.size() ? n : 0;
}

// Gives "404 Not Found", or just "404" when the answer carries no reason text.
std::string statusLine(const HttpResponse& r) {
  std::string s = std::to_string(r.status);
  if (!r.reason.empty()) s += " " + r.reason;
  return s;
}

// A run of exactly n decimal digits at the front of s, taken off it.
std::optional<int> takeDigits(std::string_view& s, std::size_t n) {
  // On failure s is left untouched; the digits are cut off only after all n have been checked.
  if (s.size() < n) return std::nullopt;
  int v = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  s.remove_prefix(n);
  return v;
}

// Consumes the character only on a match, so callers can try alternatives in turn, such as 'T' and
// then 't'.
bool takeChar(std::string_view& s, char c) {
  if (s.empty() || s.front() != c) return false;
  s.remove_prefix(1);
  return true;
}

// An RFC 3339 time ("2027-01-31T12:00:00Z", fractions and "+02:00" offsets too) as Unix ms; none when
// it does not read as one.
std::optional<int64_t> rfc3339Ms(std::string_view s) {
  // Parses strictly from left to right, each step taking its part off the front of s. The ranges
  // are checked only once the whole text has been read.
  s = trimSpaceASCII(s);
  auto y = takeDigits(s, 4);
  if (!y || !takeChar(s, '-')) return std::nullopt;
  auto mo = takeDigits(s, 2);
  if (!mo || !takeChar(s, '-')) return std::nullopt;
  auto d = takeDigits(s, 2);
  if (!d || !(takeChar(s, 'T') || takeChar(s, 't'))) return std::nullopt;
  auto h = takeDigits(s, 2);
  if (!h || !takeChar(s, ':')) return std::nullopt;
  auto mi = takeDigits(s, 2);
  if (!mi || !takeChar(s, ':')) return std::nullopt;
  auto sec = takeDigits(s, 2);
  if (!sec) return std::nullopt;
  int64_t ms = 0;
  if (takeChar(s, '.')) {
    int digits = 0;
    // The first three digits make the milliseconds and the rest are skipped but counted. ".5"
    // gives 5 and is padded to 500; ".123456" gives 123. A dot without digits is refused.
    for (; !s.empty() && s.front() >= '0' && s.front() <= '9'; s.remove_prefix(1), ++digits)
      if (digits < 3) ms = ms * 10 + (s.front() - '0');
    if (digits == 0) return std::nullopt;
    for (; digits < 3; ++digits) ms *= 10;
  }
  int offsetMin = 0;
  // A zone is required: Z, or a signed offset such as "-05:30", which becomes −330 minutes.
  if (!(takeChar(s, 'Z') || takeChar(s, 'z'))) {
    const bool minus = takeChar(s, '-');
    if (!minus && !takeChar(s, '+')) return std::nullopt;
    auto oh = takeDigits(s, 2);
    if (!oh || !takeChar(s, ':')) return std::nullopt;
    auto om = takeDigits(s, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offsetMin = (minus ? -1 : 1) * (*oh * 60 + *om);
  }
  // Leftover text makes the whole time invalid, so nothing is silently ignored.
  if (!s.empty()) return std::nullopt;
  const date::year_month_day ymd{date::year(*y), date::month(static_cast<unsigned>(*mo)),
                                 date::day(static_cast<unsigned>(*d))};
  // Refuses dates like February 30. A second of 60 is let through for leap seconds and lands on
  // the start of the next minute.
  if (!ymd.ok() || *h > 23 || *mi > 59 || *sec > 60) return std::nullopt;
  const int64_t days = date::sys_days(ymd).time_since_epoch().count();
  // The offset is subtracted to reach UTC. "1970-01-02T01:00:00+02:00" is (1 × 24 + 1) × 60 − 120
  // = 1380 minutes, or 82,800,000 ms, which is 23:00 UTC the day before.
  return ((days * 24 + *h) * 60 + *mi - offsetMin) * 60'000 + int64_t{*sec} * 1000 + ms;
}

Result<std::string> fetchSmall(const Ctx& ctx, const std::string& url) {
  HttpClient client;
  client.timeout = kListLimit;
  client.maxBody = kListMax;
  HttpRequest req;
  req.url = url;
  // Asks caches on the way to check with the origin, so a newly published list is not hidden by an
  // older copy.
  req.headers = {{"Cache-Control", "no-cache"}};
  auto res = client.Do(ctx, req);
  if (!res) return fail(res.error());
  if (res->status != 200) return fail(errorf("{} answered {}", redactedURL(url), statusLine(*res)));
  return std::move(res->body);
}

// A missing clock falls back to the system's.
int64_t nowOf(const UpdateServices& s) { return (s.time ? *s.time : systemTime()).wallMs(); }

// The file's bytes as the list has them, written beside the apps with mode 0644.
void writeListFile(const std::string& dir, const std::string& name, std::string_view bytes) {
  const std::string path = dir + "/" + name;
  // The mode is set only after a successful write. A failed write is not reported, and the update
  // check goes on.
  if (writeFileAtomic(path, bytes, false)) ::chmod(path.c_str(), 0644);
}

}  // namespace

// ---- Versions and addresses ----

std::tuple<int64_t, int64_t, int64_t> splitVer(std::string_view v) {
  v = trimSpaceASCII(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  int64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3 && !v.empty(); ++i) {
    std::size_t dot = i < 2 ? v.find('.') : std::string_view::npos;
    parts[i] = versionPart(v.substr(0, dot));
    v = dot == std::string_view::npos ? std::string_view() : v.substr(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

// Compares numbers, not text, so 1.9.0 is less than 1.10.0. Versions that differ only in a suffix
// are equal, and neither is less.
bool semverLess(std::string_view a, std::string_view b) { return splitVer(a) < splitVer(b); }

// A relative address replaces the list's last path part: with a list at "/rel/latest.json",
// "./app.apk" becomes "/rel/app.apk". Only a leading "./" is interpreted; anything else is
// appended as it stands.
std::string resolveURL(std::string_view listURL, std::string_view ref) {
  if (ref.starts_with("http://") || ref.starts_with("https://")) return std::string(ref);
  if (ref.starts_with("./")) ref.remove_prefix(2);
  const std::size_t slash = listURL.rfind('/');
  if (slash == std::string_view::npos) return std::string(ref);
  return std::string(listURL.substr(0, slash + 1)) + std::string(ref);
}

#if defined(__APPLE__)
// System and processor are fixed when the program is built, so an update asks for the same kind of
// build as the one running.
#define WV_BUILD_OS "darwin"
#else
#define WV_BUILD_OS "linux"
#endif
#if defined(__x86_64__)
#define WV_BUILD_ARCH "amd64"
#elif defined(__aarch64__)
#define WV_BUILD_ARCH "arm64"
#elif defined(__arm__)
#define WV_BUILD_ARCH "arm"
#else
// Gives a key such as "server-linux-unknown"; unless the list has a file under it, installServer
// stops with an error.
#define WV_BUILD_ARCH "unknown"
#endif

// The neighbouring literals join at compile time, for example into "server-linux-arm64". The
// result must match a key in the list's Files exactly.
std::string serverBuildKey() { return "server-" WV_BUILD_OS "-" WV_BUILD_ARCH; }
std::string_view buildOS() { return WV_BUILD_OS; }
std::string_view buildArch() { return WV_BUILD_ARCH; }

std::string releaseKey() {
  std::string text = WV_RELEASE_KEY;
  // The environment can replace the built-in key only in loopback mode; in other modes the
  // variable has no effect.
  if (const char* env = std::getenv("WV_RELEASE_KEY"); env && *env && outboundMode() == OutboundMode::loopback)
    text = env;
  auto raw = base64Decode(trimSpaceASCII(text));
  // An Ed25519 public key is exactly 32 bytes. Text that doesn't decode, or decodes to another
  // length, gives an empty string.
  return raw && raw->size() == 32 ? *raw : std::string();
}

std::string builtinFeed() { return WV_RELEASE_FEED; }

// ---- Fetching, checking and downloading ----

Result<FetchedRelease> fetchRelease(const Ctx& ctx, std::string_view url, std::string_view releaseKey,
                                    int64_t nowMs) {
  FetchedRelease f;
  auto raw = fetchSmall(ctx, std::string(url));
  if (!raw) return fail(raw.error());
  auto sigText = fetchSmall(ctx, std::string(url) + ".sig");
  if (!sigText) return fail(sigText.error());
  f.raw = std::move(*raw);
  f.sig = std::move(*sigText);
  auto sig = base64Decode(trimSpaceASCII(f.sig));
  if (!sig) return fail("bad signature file");
  // The signature is checked over the bytes as received and before they are decoded, so no field
  // of the list is used until it has been verified.
  if (!verifyEd25519(releaseKey, *sig, f.raw)) return fail("release list signature doesn't match — not installing");
  if (auto st = json::decode(f.raw, f.list); !st) return fail(st.error());
  // A list without an expiry does not expire. A date that can't be read is treated as expired, and
  // a list is still good at the exact millisecond of its expiry.
  if (!f.list.Expires.empty()) {
    auto until = rfc3339Ms(f.list.Expires);
    if (!until || nowMs > *until) return fail("the release list has expired — not installing");
  }
  return f;
}

// Leaves dest untouched until the new file is complete and verified: the data goes to a ".part"
// file, is hashed on the way, and replaces dest by a rename. Errors after the part file is opened
// remove it again.
Status download(const Ctx& ctx, std::string_view url, const std::string& dest, const ReleaseFile& entry) {
  const std::string want = lowerASCII(entry.SHA256);
  {
    Fd in(::open(dest.c_str(), O_RDONLY | O_CLOEXEC));
    if (in) {
      Sha256 sha;
      char buf[1 << 16];
      ssize_t n;
      while ((n = ::read(in.get(), buf, sizeof buf)) > 0) sha.update({buf, static_cast<std::size_t>(n)});
      // A file that already has the listed checksum is not fetched again, which keeps repeated
      // checks cheap. n is negative after a read error, and then the file is downloaded anew.
      if (n == 0 && sha.hex() == want) return {};
    }
  }
  // In the same directory as dest, so the rename stays within one file system and readers see
  // either the old file or the whole new one.
  const std::string part = dest + ".part";
  if (auto st = mkdirAll(std::filesystem::path(dest).parent_path().string(), 0755); !st) return st;
  // Leftovers of an interrupted download are truncated, and a symbolic link at this name is
  // refused instead of being written through.
  Fd fd(::open(part.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return fail(pathError("create", part, errno));
  auto discard = [&](Error e) -> Status {
    fd.reset();
    ::unlink(part.c_str());
    return fail(std::move(e));
  };

  Sha256 sha;
  int64_t received = 0;
  bool tooLong = false;
  std::optional<Error> writeErr;
  HttpClient client;
  client.timeout = kDownloadLimit;
  HttpRequest req;
  req.url = std::string(url);
  req.onBody = [&](const HttpResponse& head, std::string_view piece) {
    if (head.status != 200) return false;  // an error page is not the file
    received += static_cast<int64_t>(piece.size());
    // A body longer than the list says is wrong already: the rest is not fetched.
    if (entry.Size > 0 && received > entry.Size) {
      tooLong = true;
      return false;
    }
    // The piece is hashed only after it was written in full, so the checksum covers what went into
    // the file without reading it back.
    if (int err = writeAll(fd.get(), piece); err != 0) {
      writeErr = pathError("write", part, err);
      return false;
    }
    sha.update(piece);
    return true;
  };
  auto res = client.Do(ctx, req);
  if (!res) return discard(res.error());
  // A local write error is reported first, as it is the real cause when the body was stopped here.
  if (writeErr) return discard(*writeErr);
  if (res->status != 200) return discard(errorf("download answered {}", statusLine(*res)));
  // A size of 0 in the list means no size is checked, but the checksum is required: an entry
  // without one is always refused.
  if (tooLong || (entry.Size > 0 && received != entry.Size) || want.empty() || sha.hex() != want)
    return discard(Error("downloaded file doesn't match the release (size/checksum)"));
  // Some file systems report a failed write only on close, so it is checked before the rename.
  // release() gives up the descriptor first, so that Fd does not close it a second time.
  if (::close(fd.release()) != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    return fail(pathError("close", part, err));
  }
  if (::rename(part.c_str(), dest.c_str()) != 0) {
    const int err = errno;
    ::unlink(part.c_str());
    return fail(pathError("rename", part, err));
  }
  return {};
}

// ---- The update state ----

UpdateView UpdateState::view() {
  // Returns a copy made under the lock, so a page can read it while a check goes on.
  std::lock_guard lock(mu_);
  return v_;
}

std::optional<Release> UpdateState::latest() {
  std::lock_guard lock(mu_);
  return v_.latest;
}

// Tests and sets in one locked step, so of two checks started together just one gets through. The
// other is told what is running.
bool UpdateState::begin(std::string& busy) {
  std::lock_guard lock(mu_);
  if (!v_.busy.empty()) {
    busy = v_.busy;
    return false;
  }
  v_.busy = "checking";
  return true;
}

void UpdateState::setBusy(std::string busy) {
  std::lock_guard lock(mu_);
  v_.busy = std::move(busy);
}

void UpdateState::end() { setBusy(""); }

void UpdateState::fetched(int64_t at, std::optional<Release> list, std::string err) {
  std::lock_guard lock(mu_);
  v_.lastCheck = at;
  // A failed fetch passes no list and so keeps the last good one; its error is stored beside it.
  // An empty err clears the earlier error.
  if (list) v_.latest = std::move(list);
  v_.error = std::move(err);
}

// For errors after a good fetch: the time of the check and the list stay as they are.
void UpdateState::failed(std::string err) {
  std::lock_guard lock(mu_);
  v_.error = std::move(err);
}

UpdateState& processUpdateState() {
  // Created at the first call and shared by the whole process; C++ makes that first creation
  // thread-safe.
  static UpdateState state;
  return state;
}

std::optional<Release> latestRelease() { return processUpdateState().latest(); }

// ---- Checks ----

std::string feedOf(const UpdateServices& s) {
  auto set = s.settings ? s.settings() : nullptr;
  // A setting of nothing but spaces counts as unset, and the built-in address is used.
  const std::string feed = set ? std::string(trimSpaceASCII(set->Updates.Feed)) : std::string();
  return feed.empty() ? s.builtinFeed : feed;
}

Status CheckForUpdate(const Ctx& ctx, const UpdateServices& s, bool install) {
  UpdateState& st = *s.state;
  std::string busy;
  if (!st.begin(busy)) return fail("already " + busy);
  // Clears the busy mark on every return below. It is created only after begin succeeded, so a
  // refused check can't clear the mark of the one running.
  struct endBusy {
    UpdateState& st;
    ~endBusy() { st.end(); }
  } clear{st};

  const std::string url = feedOf(s);
  if (url.empty()) {
    st.fetched(nowOf(s), std::nullopt, "no release list address is set");
    return fail("no release list address is set");
  }
  auto got = fetchRelease(ctx, url, s.releaseKey, nowOf(s));
  if (!got) {
    st.fetched(nowOf(s), std::nullopt, got.error().message());
    return fail(got.error());
  }
  const Release rel = got->list;
  // Stored before the downloads, so the new version is already visible while they run.
  st.fetched(nowOf(s), rel, "");

  // A signed list can name a new address for itself. Only an https one is taken up, and this check
  // still finishes with the old address; a failed move is only logged.
  if (!rel.Feed.empty() && rel.Feed != url && rel.Feed.starts_with("https://") && s.moveFeed) {
    if (auto moved = s.moveFeed(url, rel.Feed); !moved) logf("update: {}", moved.error());
  }

  if (const std::string dir = s.ensureDownloadsDir ? s.ensureDownloadsDir() : std::string(); !dir.empty()) {
    // A failed app download is logged and skipped, so it holds up neither the other app nor the
    // server's own update.
    for (const auto& [key, name] : {std::pair{"android", "Wardvale.apk"}, std::pair{"windows-app", "Wardvale.exe"}}) {
      auto it = rel.Files.find(key);
      if (it == rel.Files.end()) continue;
      if (auto d = download(ctx, resolveURL(url, it->second.URL), dir + "/" + name, it->second); !d)
        logf("update: {}: {}", key, d.error());
    }
    // The list is stored byte for byte as fetched. Its signature covers those exact bytes, so JSON
    // encoded again might no longer match.
    writeListFile(dir, "latest.json", got->raw);
    writeListFile(dir, "latest.json.sig", got->sig);
  }

  // Installs only a strictly newer version, so a list with the same or an older one changes
  // nothing.
  if (install && semverLess(s.version, rel.Version)) return installServer(ctx, s, url, rel);
  return {};
}

std::string updateTarget(const UpdateServices& s) {
  if (s.container) return s.dataDir + "/bin/wardvale";
  std::string exe;
  if (s.executable) {
    exe = s.executable();
  } else {
    std::error_code ec;
    // On Linux this link names the file of the running program, whatever name it was started by.
    exe = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec) return {};
    // The system marks a program file removed while it runs; the update puts a new one at its path.
    constexpr std::string_view kDeleted = " (deleted)";
    // For example, "/opt/wardvale (deleted)" becomes "/opt/wardvale".
    if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
  }
  if (exe.empty()) return {};
  std::filesystem::path p(exe);
  if (p.is_relative()) {
    std::error_code ec;
    p = std::filesystem::current_path(ec) / p.lexically_normal();
    if (ec) return {};
  }
  return p.lexically_normal().string();
}

Status installServer(const Ctx& ctx, const UpdateServices& s, const std::string& listURL, const Release& rel) {
  const std::string key = serverBuildKey();
  auto it = rel.Files.find(key);
  if (it == rel.Files.end()) return fail("no server build for " + key + " in this release");
  // Replaces "checking" in the state; CheckForUpdate clears it when this returns.
  s.state->setBusy("installing " + rel.Version);
  const std::string target = updateTarget(s);
  if (target.empty()) return fail("cannot find executable path");
  // Both names lie beside the target, so the renames below stay on one file system and need no
  // copying.
  const std::string fresh = target + ".new", old = target + ".old";
  if (auto d = download(ctx, resolveURL(listURL, it->second.URL), fresh, it->second); !d) {
    s.state->failed(d.error().message());
    return d;
  }

  // The new program must start and report exactly the listed version. A program that hangs is
  // stopped with its whole group at the limit, so it can't hold the updater busy for ever.
  ::chmod(fresh.c_str(), 0755);
  ChildSpec spec;
  spec.program = fresh;
  spec.args = {"-version"};
  spec.captureOutput = true;
  spec.outputLimit = 4096;
  spec.stopSignal = SIGKILL;
  spec.grace = Duration::zero();
  auto run = runChild(withTimeout(ctx, s.testLimit), spec);
  std::optional<Error> why;
  if (!run) why = run.error();
  else if (auto e = run->err()) why = *e;
  else if (trimSpaceASCII(run->out) != rel.Version)
    why = Error("it reported version " + json::encode(std::string(trimSpaceASCII(run->out))));
  if (why) {
    ::unlink(fresh.c_str());
    return fail("the downloaded version didn't start (" + why->message() + ")");
  }

  // Only one older version is kept. A failure here is just logged, since the rename below replaces
  // the file if it can.
  if (::unlink(old.c_str()) != 0 && errno != ENOENT) logf("update: remove {}: {}", old, std::strerror(errno));
  struct stat sb {};
  // There may be no program at the target yet; then there is nothing to set aside or to put back.
  const bool had = ::lstat(target.c_str(), &sb) == 0;
  // Renaming does not disturb the running server, which keeps its open program file under the new
  // name.
  if (had && ::rename(target.c_str(), old.c_str()) != 0) return fail(pathError("rename", target, errno));
  if (::rename(fresh.c_str(), target.c_str()) != 0) {
    // The error is built before the old program is put back, because that rename could overwrite
    // errno.
    const Error e = pathError("rename", fresh, errno);
    if (had) ::rename(old.c_str(), target.c_str());
    return fail(e);
  }
  // Logged before the restart is asked for, as the process may not come back from that call.
  if (s.activity) s.activity("info", "update", "Updated to " + rel.Version + " — restarting");
  logf("updated to {}, restarting", rel.Version);
  if (s.restart) s.restart(target);
  return {};
}

void updateLoop(const Ctx& ctx, const UpdateServices& s) {
  // sleepCtx gives false when the context ends, and that is how the loop stops.
  if (!sleepCtx(ctx, s.firstWait)) return;
  for (;;) {
    auto set = s.settings ? s.settings() : nullptr;
    // Settings are read anew each round, so switching updates off or on works without a restart.
    // With NoAuto the list and the app files are still refreshed, but no server is installed. The
    // result is dropped: the next round tries again.
    if (set && !set->Updates.Off) (void)CheckForUpdate(ctx, s, !set->Updates.NoAuto);
    if (!sleepCtx(ctx, s.period)) return;
  }
}

}  // namespace wv
