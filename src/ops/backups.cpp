#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/hash.h"
#include "base/httpclient.h"
#include "base/log.h"
#include "base/root.h"
#include "core/registry.h"
#include "core/settings.h"
#include "net/url.h"
#include "ops/backup.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr int64_t kRecordingLagMs = 600'000;  // a segment is copied once it ended this long ago
constexpr int kRowsPerPass = 500;
constexpr std::size_t kPiece = 1 << 20;  // read size of copies and of the hashing pass
constexpr std::string_view kTestName = ".wardvale-test";

std::string hexBytes(std::string_view raw) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(raw.size() * 2);
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

std::string_view trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// "20130524T000000Z" for a Unix ms stamp.
std::string amzDate(int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
  return buf;
}

// Local time as RFC 3339 ("2026-12-18T00:12:05+01:00", "...Z" at UTC).
std::string localRFC3339(int64_t ms) {
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm lt{};
  localtime_r(&secs, &lt);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &lt);
  std::string out = buf;
  long off = lt.tm_gmtoff / 60;
  if (off == 0) return out + "Z";
  out += off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{:02}:{:02}", off / 60, off % 60);
}

// The text of the first <Message> element of an error answer, entities undone; empty when none.
std::string messageOf(std::string_view body) {
  auto start = body.find("<Message>");
  if (start == std::string_view::npos) return {};
  start += 9;
  auto end = body.find("</Message>", start);
  std::string_view raw = body.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
  std::string out;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '&') {
      out += raw[i];
      continue;
    }
    static constexpr std::pair<std::string_view, char> kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    bool done = false;
    for (auto [name, c] : kEntities) {
      if (raw.substr(i, name.size()) == name) {
        out += c;
        i += name.size() - 1;
        done = true;
        break;
      }
    }
    if (!done) out += '&';
  }
  return out;
}

// Whether a is b or lies below it, folder by folder.
bool within(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty() && std::next(bi) == b.end()) return true;  // a trailing separator
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

std::filesystem::path resolved(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  if (ec) return std::filesystem::path(p).lexically_normal();
  auto canon = std::filesystem::weakly_canonical(abs, ec);
  return (ec ? abs : canon).lexically_normal();
}

bool cameraWanted(const BackupTarget& t, std::string_view camera) {
  if (t.Cameras.empty()) return true;
  auto lower = [](std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  };
  const std::string cam = lower(camera);
  return std::any_of(t.Cameras.begin(), t.Cameras.end(), [&](const std::string& c) { return lower(c) == cam; });
}

// A recording's name on a target: its path below the media folder, else its file name alone. Empty
// when neither is a usable name.
std::string relativeName(const Root& media, const std::string& path) {
  if (auto below = media.below(path); below && pathParts(*below, path)) return std::string(*below);
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  return PathPart::plain(name) ? name : std::string();
}

// The S3 key of a relative name under the target's prefix, refused when either would climb out.
Result<std::string> s3Key(const BackupTarget& t, std::string_view rel) {
  std::string_view prefix = trimSlashes(t.Prefix);
  if (!prefix.empty() && !pathParts(prefix, prefix))
    return fail("backup prefix {} is not a plain folder name", t.Prefix);
  if (!pathParts(rel, rel)) return fail("backup name {} leaves the target", rel);
  return prefix.empty() ? std::string(rel) : std::string(prefix) + "/" + std::string(rel);
}

// Opens the folder reached from the open folder fd through parts, making missing ones (0755), never
// through a link.
Result<Fd> makeDirsAt(Fd fd, const std::string& shown, const std::vector<std::string_view>& parts) {
  for (auto part : parts) {
    std::string name(part);
    if (::mkdirat(fd.get(), name.c_str(), 0755) != 0 && errno != EEXIST) return fail(pathError("mkdir", shown, errno));
    int next = ::openat(fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return fail(pathError("open", shown, errno));
    fd = Fd(next);
  }
  return fd;
}

// Copies the open source into the new file, ending early when ctx ends.
Result<int64_t> copyFd(const Ctx& ctx, int from, int to) {
  std::string buf(kPiece, '\0');
  int64_t total = 0;
  for (;;) {
    if (ctx.done()) return fail(*ctx.err());
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysErrorText(errno));
    if (n == 0) return total;
    if (int e = writeAll(to, std::string_view(buf.data(), static_cast<std::size_t>(n))); e != 0) {
      return fail(sysErrorText(e));
    }
    total += n;
  }
}

void pruneDir(int dirFd, const std::string& shown, int64_t cutoffMs) {
  auto entries = listDir(dirFd, shown);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (e.dir) {
      int sub = ::openat(dirFd, e.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      Fd owned(sub);
      pruneDir(sub, shown + "/" + e.name, cutoffMs);
      continue;
    }
    struct stat st {};
    if (::fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    int64_t mtimeMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (mtimeMs < cutoffMs) ::unlinkat(dirFd, e.name.c_str(), 0);
  }
}

// Removes the named files directly in folder last modified before cutoffMs; the names that are still
// there (or could not be looked at) are kept.
std::vector<std::string> pruneNamed(const std::string& folder, const std::vector<std::string>& names,
                                    int64_t cutoffMs) {
  int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return names;
  Fd rootFd(root);
  std::vector<std::string> kept;
  for (const auto& name : names) {
    if (!PathPart::plain(name)) continue;
    struct stat st {};
    if (::fstatat(root, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) kept.push_back(name);
      continue;
    }
    int64_t mtimeMs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    if (S_ISREG(st.st_mode) && mtimeMs < cutoffMs && ::unlinkat(root, name.c_str(), 0) == 0) continue;
    if (S_ISREG(st.st_mode)) kept.push_back(name);
  }
  return kept;
}


// Whether a region may stand in a host name: lower-case letters, digits and "-".
bool plainRegion(std::string_view region) {
  return !region.empty() && std::all_of(region.begin(), region.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

}  // namespace

std::string hmacSHA(std::string_view key, std::string_view text) { return hmacSha256(key, text); }

SigV4 signV4(std::string_view method, std::string_view escapedPath, std::string_view query,
             const std::vector<std::pair<std::string, std::string>>& headers, std::string_view payloadHash,
             std::string_view amzDate, std::string_view region, std::string_view service, std::string_view accessKey,
             std::string_view secretKey) {
  SigV4 s;
  std::string canonHeaders;
  for (const auto& [name, value] : headers) {
    canonHeaders += name + ":" + value + "\n";
    if (!s.signedHeaders.empty()) s.signedHeaders += ';';
    s.signedHeaders += name;
  }
  s.canonicalRequest =
      fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, escapedPath, query, canonHeaders, s.signedHeaders, payloadHash);
  std::string_view date = amzDate.substr(0, 8);
  std::string scope = fmt::format("{}/{}/{}/aws4_request", date, region, service);
  s.stringToSign = fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", amzDate, scope, sha256Hex(s.canonicalRequest));
  std::string key = hmacSHA("AWS4" + std::string(secretKey), date);
  key = hmacSHA(key, region);
  key = hmacSHA(key, service);
  key = hmacSHA(key, "aws4_request");
  s.signature = hexBytes(hmacSHA(key, s.stringToSign));
  s.authorization = fmt::format("AWS4-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}", accessKey, scope,
                                s.signedHeaders, s.signature);
  return s;
}

Status checkBackupFolder(const std::string& folder, const std::string& mediaDir, const std::string& dataDir) {
  if (folder.empty()) return fail("no backup folder is set");
  auto p = resolved(folder);
  if (p == p.root_path()) return fail("the backup folder cannot be \"/\"");
  const std::pair<std::string_view, std::string> others[] = {{"media", mediaDir}, {"data", dataDir}};
  for (const auto& [what, dir] : others) {
    if (dir.empty()) continue;
    auto q = resolved(dir);
    if (within(p, q) || within(q, p)) {
      return fail("the backup folder {} overlaps the {} folder {}: choose a folder outside it that does not hold it",
                  folder, what, dir);
    }
  }
  return {};
}

void pruneFolder(const std::string& folder, const std::vector<std::string>& folders, int64_t ageMs, int64_t nowMs) {
  int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return;
  Fd rootFd(root);
  for (const auto& name : folders) {
    if (!PathPart::plain(name)) continue;
    int sub = ::openat(root, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) continue;
    Fd owned(sub);
    pruneDir(sub, folder + "/" + name, nowMs - ageMs);
  }
}

BackupManager::BackupManager(BackupServices s) : svc_(std::move(s)) {}

std::unique_ptr<BackupManager> NewBackupManager(BackupServices s) {
  return std::make_unique<BackupManager>(std::move(s));
}

Status BackupManager::checkFolder(const BackupTarget& t) const {
  return checkBackupFolder(t.Path, svc_.reg->media().dir(), svc_.reg->data().dir());
}

void BackupManager::Run(const Ctx& ctx) {
  TimePoint next = after(svc_.tick);
  while (!ctx.done()) {
    bool woke = wake.waitUntil(ctx, next);
    if (ctx.done()) return;
    if (woke) {
      if (!sleepCtx(ctx, svc_.afterWake)) return;
    } else {
      next += svc_.tick;
      if (next < after(Duration::zero())) next = after(svc_.tick);
    }
    pass(ctx);
  }
}

void BackupManager::pass(const Ctx& ctx) {
  auto current = svc_.reg->Settings();
  std::vector<BackupTarget> targets = current->Storage.Backups;
  bool report = false;
  for (auto& t : targets) {
    if (!t.Enabled) continue;
    TargetRun r = runTarget(ctx, t);
    if (ctx.done()) return;  // stopping: a cut-short pass is no failure of the target
    t.LastRun = time().wallMs();
    t.CopiedBytes += r.bytes;
    t.LastError = r.err ? std::string() : r.err.error().message();
    if (!r.err) logf("backup {}: {}", t.Name, r.err.error());
    if (r.recs > 0 || !r.err) report = true;
  }

  const int64_t steady = time().steadyMs();
  if (!lastPrune_ || steady - *lastPrune_ >= svc_.pruneEveryMs) {
    lastPrune_ = steady;
    for (const auto& t : targets) {
      if (!t.Enabled || t.Kind != "folder" || t.RetentionDays <= 0 || !checkFolder(t)) continue;
      backupState st;
      if (!svc_.db->GetDoc("backupstate", t.ID, st)) continue;
      pruneFolder(t.Path, st.Folders, t.RetentionDays * kDayMs, time().wallMs());
      if (st.Files.empty()) continue;
      auto kept = pruneNamed(t.Path, st.Files, time().wallMs() - t.RetentionDays * kDayMs);
      if (kept == st.Files) continue;
      st.Files = std::move(kept);
      if (auto saved = svc_.db->PutDoc("backupstate", t.ID, st); !saved) logf("backup {}: {}", t.Name, saved.error());
    }
  }
  if (!report) return;

  // Only the three status fields come from this pass: the rest is read afresh under the settings lock,
  // so an owner's save made while the pass ran is kept.
  auto held = svc_.reg->writeSettings();
  Settings fresh = *svc_.reg->Settings();
  for (auto& b : fresh.Storage.Backups) {
    for (const auto& t : targets) {
      if (t.ID != b.ID || !t.Enabled) continue;
      b.LastRun = t.LastRun;
      b.LastError = t.LastError;
      b.CopiedBytes = t.CopiedBytes;
    }
  }
  if (auto st = svc_.reg->SaveSettings(held, std::move(fresh)); !st) logf("backup: saving the status: {}", st.error());
}

TargetRun BackupManager::runTarget(const Ctx& ctx, const BackupTarget& t) {
  TargetRun run;
  if (t.Kind == "folder") {
    if (auto st = checkFolder(t); !st) {
      run.err = st;
      return run;
    }
  }
  backupState st;
  if (auto got = svc_.db->GetDoc("backupstate", t.ID, st); !got) {
    run.err = fail(got.error());
    return run;
  }
  auto save = [&] {
    if (auto saved = svc_.db->PutDoc("backupstate", t.ID, st); !saved && run.err) run.err = saved;
  };
  auto noteFolder = [&](const std::string& rel) {
    auto slash = rel.find('/');
    if (slash == std::string::npos) {
      // A copy by its file name alone sits in the target's root, among the owner's files: only its own
      // name marks it for pruning.
      if (t.Kind == "folder" && std::find(st.Files.begin(), st.Files.end(), rel) == st.Files.end()) {
        st.Files.push_back(rel);
      }
      return;
    }
    std::string top = rel.substr(0, slash);
    if (std::find(st.Folders.begin(), st.Folders.end(), top) == st.Folders.end()) st.Folders.push_back(top);
  };

  // Rows are looked at in id order and the bookmark never passes one still inside its lag: ids do not
  // follow end times (cameras finish segments out of order, the footage check adds old files late), so
  // a fresh row below an old one waits here for its turn rather than being skipped for good.
  const int64_t nowMs = time().wallMs();
  auto rows = svc_.db->query<int64_t, std::string, std::string, int64_t, int64_t>(
      "SELECT id,camera,path,keep_until,end FROM recordings WHERE id > ? ORDER BY id LIMIT ?", st.LastRec,
      kRowsPerPass);
  if (!rows) {
    run.err = fail(rows.error());
    return run;
  }
  const Root media = svc_.reg->media();
  for (const auto& [id, camera, path, keepUntil, end] : *rows) {
    if (ctx.done() || end >= nowMs - kRecordingLagMs) break;
    if ((t.What == "all" || keepUntil > 0) && cameraWanted(t, camera)) {
      std::string rel = relativeName(media, path);
      if (!rel.empty()) {
        auto n = copy(ctx, t, path, rel);
        if (!n) {
          run.err = fail(n.error());
          save();
          return run;
        }
        noteFolder(rel);
        run.recs++;
        run.bytes += *n;
      }
    }
    st.LastRec = id;
  }

  // Likewise an open event holds the bookmark until it closes, so its pictures are not lost to a later
  // event that closed first. One left open for over a day (a crash) is passed over so it cannot hold the
  // target for ever.
  auto events = svc_.db->query<int64_t, std::string, std::string, std::string, int64_t, int64_t>(
      "SELECT id,camera,snapshot,gif,start,end FROM events WHERE id > ? ORDER BY id LIMIT ?", st.LastEvent,
      kRowsPerPass);
  if (events) {
    for (const auto& [id, camera, snapshot, gif, start, end] : *events) {
      if (ctx.done()) break;
      if (end <= 0) {
        if (start >= nowMs - kDayMs) break;
        st.LastEvent = id;
        continue;
      }
      if (cameraWanted(t, camera)) {
        for (const std::string* pic : {&snapshot, &gif}) {
          if (pic->empty() || !pathParts(*pic, *pic)) continue;
          auto n = copy(ctx, t, media.dir() + "/" + *pic, *pic);
          if (!n) continue;
          noteFolder(*pic);
          run.bytes += *n;
        }
      }
      if (ctx.done()) break;
      st.LastEvent = id;
    }
  }
  save();
  return run;
}

Result<int64_t> BackupManager::copy(const Ctx& ctx, const BackupTarget& t, const std::string& src,
                                    const std::string& rel) {
  if (t.Kind == "s3") {
    auto key = s3Key(t, rel);
    if (!key) return fail(key.error());
    int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return 0;
    Fd from(in);
    struct stat info {};
    if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) return 0;
    return s3PutFile(ctx, t, *key, in, info.st_size, src);
  }
  if (t.Kind != "folder") return fail("unknown backup type");
  if (auto st = checkFolder(t); !st) return fail(st.error());
  auto parts = pathParts(rel, rel);
  if (!parts || parts->empty()) return fail("backup name {} leaves the target", rel);
  const std::string dest = t.Path + "/" + rel;
  if (auto st = mkdirAll(t.Path, 0755); !st) return fail(st.error());
  int root = ::open(t.Path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return fail(pathError("open", t.Path, errno));
  std::vector<std::string_view> folders(parts->begin(), parts->end() - 1);
  auto dir = makeDirsAt(Fd(root), dest, folders);
  if (!dir) return fail(dir.error());

  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return 0;
  Fd from(in);
  struct stat info {};
  if (::fstat(in, &info) != 0 || !S_ISREG(info.st_mode)) return 0;

  const std::string name(parts->back());
  const std::string part = name + ".part";
  int out = ::openat(dir->get(), part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) return fail(pathError("open", dest + ".part", errno));
  Fd to(out);
  auto n = copyFd(ctx, in, out);
  int closed = ::close(to.release());
  if (!n || closed != 0) {
    ::unlinkat(dir->get(), part.c_str(), 0);
    if (!n) return fail(wrap(n.error(), "copy to {}", dest + ".part"));
    return fail(pathError("close", dest + ".part", errno));
  }
  if (::renameat(dir->get(), part.c_str(), dir->get(), name.c_str()) != 0) {
    int e = errno;
    ::unlinkat(dir->get(), part.c_str(), 0);
    return fail(pathError("rename", dest + ".part", e));
  }
  return *n;
}

Status BackupManager::Test(const Ctx& ctx, const BackupTarget& t) {
  const std::string content = "Wardvale backup test " + localRFC3339(time().wallMs());
  if (t.Kind == "s3") {
    // The prefix is trimmed before the name is joined, as for copies: "/wardvale/" gives
    // "wardvale/.wardvale-test", never a key with an empty folder in it.
    auto key = s3Key(t, kTestName);
    if (!key) return fail(key.error());
    return s3Put(ctx, t, *key, content);
  }
  if (t.Kind != "folder") return fail("unknown backup type");
  if (auto st = checkFolder(t); !st) return st;
  if (auto st = mkdirAll(t.Path, 0755); !st) return st;
  const std::string path = t.Path + "/" + std::string(kTestName);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return fail(pathError("open", path, errno));
  Fd file(fd);
  if (int e = writeAll(fd, content); e != 0) {
    ::unlink(path.c_str());
    return fail(pathError("write", path, e));
  }
  if (::close(file.release()) != 0) {
    int e = errno;
    ::unlink(path.c_str());
    return fail(pathError("close", path, e));
  }
  if (::unlink(path.c_str()) != 0) return fail(pathError("remove", path, errno));
  return {};
}

Status BackupManager::s3Put(const Ctx& ctx, const BackupTarget& t, std::string_view key, std::string_view bytes) {
  std::size_t off = 0;
  return s3Send(ctx, t, key, sha256Hex(bytes), static_cast<int64_t>(bytes.size()),
                [bytes, off](char* into, std::size_t room) mutable -> std::optional<std::size_t> {
                  std::size_t n = std::min(room, bytes.size() - off);
                  std::copy_n(bytes.data() + off, n, into);
                  off += n;
                  return n;
                });
}

Result<int64_t> BackupManager::s3PutFile(const Ctx& ctx, const BackupTarget& t, std::string_view key, int fd,
                                         int64_t size, std::string_view shown) {
  // The signed payload hash needs the whole file before the first byte goes out: one pass to hash it,
  // a second to send it, so no more than one piece is ever in memory. A source that cannot be read
  // whole here is passed over, like one that cannot be opened: retrying would fail the same way.
  Sha256 hash;
  {
    std::string buf(kPiece, '\0');
    int64_t off = 0;
    while (off < size) {
      if (ctx.done()) return fail(*ctx.err());
      ssize_t n = ::pread(fd, buf.data(), static_cast<std::size_t>(std::min<int64_t>(kPiece, size - off)), off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      hash.update(std::string_view(buf.data(), static_cast<std::size_t>(n)));
      off += n;
    }
  }
  // A read failure while sending is the source's fault, not the storage's: told as such rather than as
  // the transfer curl gave up.
  std::string readError;
  int64_t off = 0;
  auto sent = s3Send(ctx, t, key, hash.hex(), size,
                     [fd, size, off, &readError](char* into, std::size_t room) mutable -> std::optional<std::size_t> {
                       if (off >= size) return 0;
                       for (;;) {
                         ssize_t n =
                             ::pread(fd, into, static_cast<std::size_t>(std::min<int64_t>(room, size - off)), off);
                         if (n < 0 && errno == EINTR) continue;
                         if (n <= 0) {
                           readError = n < 0 ? sysErrorText(errno) : "the file shrank while it was sent";
                           return std::nullopt;
                         }
                         off += n;
                         return static_cast<std::size_t>(n);
                       }
                     });
  if (!readError.empty()) return fail("reading {}: {}", shown, readError);
  if (!sent) return fail(sent.error());
  return size;
}

Status BackupManager::s3Send(const Ctx& ctx, const BackupTarget& t, std::string_view key,
                             const std::string& payloadHash, int64_t size, BodySource source) {
  const std::string region = t.Region.empty() ? "us-east-1" : t.Region;
  std::string_view endpoint = t.Endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.remove_suffix(1);
  // Without an endpoint the region becomes part of the host name.
  if (endpoint.empty() && !plainRegion(region)) {
    return fail("the S3 region {} is not a region name: use lower-case letters, digits and \"-\"", region);
  }
  const std::string base = endpoint.empty() ? "https://s3." + region + "." + svc_.s3Domain : std::string(endpoint);
  auto u = parseURL(base);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || !u->rawQuery.empty()) {
    return fail("the S3 endpoint {} is not an http or https address", redactedURL(base));
  }
  if (t.Bucket.empty()) return fail("no S3 bucket is set");
  while (!key.empty() && key.front() == '/') key.remove_prefix(1);
  if (key.empty() || !pathParts(key, key)) return fail("backup key {} leaves the bucket", key);

  // The path as sent and as signed: every segment escaped the same way.
  std::string path;
  auto addSegments = [&](std::string_view text) {
    std::size_t pos = 0;
    while (pos <= text.size()) {
      std::size_t end = text.find('/', pos);
      if (end == std::string_view::npos) end = text.size();
      if (end > pos) path += "/" + escapeStrict(text.substr(pos, end - pos));
      pos = end + 1;
    }
  };
  addSegments(u->path);
  path += "/" + escapeStrict(t.Bucket);
  addSegments(key);

  const std::string date = amzDate(time().wallMs());
  auto sig = signV4("PUT", path, "", {{"host", u->host}, {"x-amz-content-sha256", payloadHash}, {"x-amz-date", date}},
                    payloadHash, date, region, "s3", t.AccessKey, t.SecretKey);

  HttpClient client;
  client.timeout = svc_.uploadLimit;
  client.maxBody = 400;
  client.truncateBody = true;
  HttpRequest req;
  req.method = "PUT";
  req.url = u->scheme + "://" + u->host + path;
  req.headers = {{"Host", u->host},
                 {"X-Amz-Date", date},
                 {"X-Amz-Content-Sha256", payloadHash},
                 {"Authorization", sig.authorization}};
  req.bodySource = std::move(source);
  req.bodyLength = size;
  auto res = client.Do(ctx, req);
  if (!res) return fail(res.error());
  if (res->status < 300) return {};
  std::string statusLine = std::to_string(res->status);
  std::string_view reason = res->reason.empty() ? statusReason(res->status) : std::string_view(res->reason);
  if (!reason.empty()) statusLine += " " + std::string(reason);
  return fail("storage said {}: {}", statusLine, messageOf(res->body));
}

}  // namespace wv
