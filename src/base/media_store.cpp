/*
 * Opens, writes, sweeps and budgets files below a list of root folders. A path is resolved to one
 * root plus plain parts, and both reads and writes start from that pair. A write goes to a
 * temporary in a ".partial" folder, and commit syncs it and renames it into place; a write dropped
 * before that removes its temporary. Sweep clears temporaries that earlier processes left behind.
 * Reservations add promised bytes to those already on disk, under one mutex, so that concurrent
 * writers share a folder's limit.
 */
#include "base/media_store.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "base/random.h"

namespace wv {

namespace {

constexpr int64_t kDayNs = 86'400LL * 1'000'000'000;
constexpr PathPart kStaging = ".partial";
static_assert(kStagingFolder == ".partial");

int64_t wallNs() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t mtimeNs(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec; }

// The parts of a relative path, each one plain; an error naming the whole path otherwise.
Result<std::vector<std::string>> splitParts(std::string_view rel, std::string_view shown) {
  auto parts = pathParts(rel, shown);
  if (!parts) return fail(parts.error());
  return std::vector<std::string>(parts->begin(), parts->end());
}

// The first `count` parts joined with "/" (no slash in front).
std::string relOf(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) out.append(i == 0 ? "" : "/").append(parts[i]);
  return out;
}

std::string joined(const std::string& root, const std::vector<std::string>& parts, std::size_t count) {
  std::string out = root;
  for (std::size_t i = 0; i < count && i < parts.size(); ++i) {
    // A root that already ends in a slash gets no second one: "/" with the part "a" gives "/a",
    // not "//a".
    if (out.empty() || out.back() != '/') out += '/';
    out += parts[i];
  }
  return out;
}

// Opens (making it when missing) each folder below dirFd in turn, never through a link; gives the last
// one open for reading, so it can be synced.
Result<Fd> makeFolders(const Root& root, const std::vector<std::string>& folders, mode_t mode) {
  auto top = root.makeDirs({}, mode);
  if (!top) return fail(top.error());
  // Opened again as "." to get a descriptor of our own with read access, which fsync on the folder
  // can use.
  Fd at(::openat(top->get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!at) return fail(pathError("open", root.dir(), errno));
  std::string shown = root.dir();
  for (const std::string& name : folders) {
    shown += "/" + name;
    // EEXIST is fine here, since another writer may have made the folder a moment ago. Whether the
    // name really is a folder is settled by the open that follows.
    if (::mkdirat(at.get(), name.c_str(), mode) != 0 && errno != EEXIST) return fail(pathError("mkdir", shown, errno));
    Fd next(::openat(at.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ELOOP || errno == ENOTDIR) return fail("mkdir {}: it is a link or not a folder", shown);
      return fail(pathError("open", shown, errno));
    }
    at = std::move(next);
  }
  return at;
}

// The process of a temporary's name ("<pid>-..."); 0 when the name does not begin with one.
pid_t pidOf(std::string_view name) {
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0) return 0;
  long long v = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, v);
  // The digits must run right up to the dash: "4711-ab-x.mp4" gives 4711, while "47a-x" gives 0
  // because parsing stops at the "a".
  if (ec != std::errc() || end != name.data() + dash || v <= 0 || v > INT32_MAX) return 0;
  return static_cast<pid_t>(v);
}

// Signal 0 sends nothing and just checks that the process exists. Any error but ESRCH, such as
// EPERM for another user's process, counts as running, so its files are left alone.
bool running(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

// Names an earlier version gave its export temporaries and lists in the exports folder.
bool oldExportTemporary(std::string_view name) {
  if (!name.starts_with('.')) return false;
  if ((name.starts_with(".list-") || name.starts_with(".tl-")) && name.ends_with(".txt")) return true;
  return name.find(".tmp-") != std::string_view::npos && name.ends_with(".mp4");
}

}  // namespace

// A total of 0 means the disk size is unknown, and the fixed cap applies alone. Dividing before
// multiplying keeps the product from overflowing, at the cost of ignoring the last few bytes of
// the total.
int64_t exportsBudget(uint64_t diskTotal) {
  if (diskTotal == 0) return kExportsMaxBytes;
  const uint64_t share = diskTotal / 100 * kExportsDiskPercent;
  return static_cast<int64_t>(std::min<uint64_t>(share, kExportsMaxBytes));
}

// Uses decimal units with one digit after the point, dropping ".0". The step to the next unit
// comes at 999.95 rather than 1000, because such a value would round to "1000.0": 999,960 bytes is
// 999.96 kB and prints as "1 MB". Beyond TB the number just grows.
std::string bytesText(int64_t bytes) {
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  static constexpr const char* kUnits[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1000;
  std::size_t unit = 0;
  while (v >= 999.95 && unit + 1 < std::size(kUnits)) v /= 1000, ++unit;
  std::string n = fmt::format("{:.1f}", v);
  if (n.ends_with(".0")) n.resize(n.size() - 2);
  return n + " " + kUnits[unit];
}

// ---- MediaWrite ----

MediaWrite::MediaWrite(MediaWrite&& o) noexcept { *this = std::move(o); }

MediaWrite& MediaWrite::operator=(MediaWrite&& o) noexcept {
  if (this != &o) {
    // Our own pending temporary goes first; once its name is overwritten nothing here could remove
    // it.
    discard();
    root_ = std::move(o.root_);
    folders_ = std::move(o.folders_);
    name_ = std::move(o.name_);
    staging_ = std::move(o.staging_);
    tmpName_ = std::move(o.tmpName_);
    tmpPath_ = std::move(o.tmpPath_);
    finalShown_ = std::move(o.finalShown_);
    fd_ = std::move(o.fd_);
    mode_ = o.mode_;
    // A moved-from string has no promised content, so it is cleared by hand: an empty tmpName_ is
    // what keeps the source's destructor from unlinking the file we now own.
    o.tmpName_.clear();
  }
  return *this;
}

MediaWrite::~MediaWrite() { discard(); }

// An empty tmpName_ means there is nothing pending, so this does nothing after a commit, after a
// move or on a second call.
void MediaWrite::discard() {
  fd_.reset();
  if (!tmpName_.empty() && staging_) ::unlinkat(staging_.get(), tmpName_.c_str(), 0);
  tmpName_.clear();
}

// Looks the file up by name, not through fd_, because the program writing it may have replaced it.
// A missing file, a link or a finished write gives 0.
int64_t MediaWrite::size() const {
  struct stat st{};
  if (tmpName_.empty() || ::fstatat(staging_.get(), tmpName_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return 0;
  return st.st_size;
}

Result<Fd> MediaWrite::openRead() const {
  if (tmpName_.empty()) return fail("open {}: already gone", tmpPath_);
  Fd fd(::openat(staging_.get(), tmpName_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(pathError("open", tmpPath_, errno));
  return fd;
}

// The order matters: contents are synced before the rename, so that a crash cannot leave the final
// name on a file whose data never reached the disk. A failure up to and including the rename
// discards the temporary, and a second commit is refused.
Status MediaWrite::commit() {
  if (tmpName_.empty()) return fail("write {}: nothing to commit", finalShown_);
  auto failed = [&](Error e) {
    discard();
    return fail(std::move(e));
  };
  // Some file systems report a failed write only at close, so the result is checked. Releasing the
  // descriptor first keeps fd_ from closing it again.
  if (fd_ && ::close(fd_.release()) != 0) return failed(pathError("close", tmpPath_, errno));
  // By its name again: the program that wrote it may have made the file anew.
  Fd file(::openat(staging_.get(), tmpName_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st{};
  // An empty file counts as a failed write, so nothing of zero length replaces an existing file.
  if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
    return failed(errorf("write {}: nothing was written", finalShown_));
  // The mode on the file itself, so the umask does not change it.
  if (::fchmod(file.get(), mode_) != 0) return failed(pathError("chmod", tmpPath_, errno));
  if (::fsync(file.get()) != 0) return failed(pathError("sync", tmpPath_, errno));
  // Folders below the top one are made this late so that an abandoned write leaves no empty ones
  // behind.
  auto dir = makeFolders(root_, folders_, 0755);
  if (!dir) return failed(dir.error());
  // Replaces a file already under that name in one step, so readers see the old or the new one
  // whole. A rename cannot cross file systems, which is why the temporary is staged under the same
  // top folder.
  if (::renameat(staging_.get(), tmpName_.c_str(), dir->get(), name_.c_str()) != 0)
    return failed(pathError("rename", finalShown_, errno));
  tmpName_.clear();
  // The rename itself reaches the disk with the folder.
  (void)::fsync(dir->get());
  return {};
}

// ---- MediaReservation ----

MediaReservation::MediaReservation(MediaReservation&& o) noexcept { *this = std::move(o); }

MediaReservation& MediaReservation::operator=(MediaReservation&& o) noexcept {
  if (this != &o) {
    // Gives back what this object held before taking over the other's bytes; clearing the other's
    // store_ below makes sure those bytes are returned once.
    release();
    store_ = o.store_;
    area_ = std::move(o.area_);
    bytes_ = o.bytes_;
    limit_ = o.limit_;
    kind_ = std::move(o.kind_);
    o.store_ = nullptr;
  }
  return *this;
}

MediaReservation::~MediaReservation() { release(); }

// A null store_ marks a reservation as empty, so a repeated release does nothing. The store is
// held by plain pointer and must outlive its reservations.
void MediaReservation::release() {
  if (store_ && bytes_ > 0) store_->giveBack(area_, bytes_);
  store_ = nullptr;
}

// Takes the new total, not an increment: from 10 to 25 it asks for 15 more and passes the 10 as
// its own share. A refusal leaves the old reservation in force, and a smaller total changes
// nothing.
Status MediaReservation::grow(int64_t bytes) {
  if (!store_ || bytes <= bytes_) return {};
  if (auto st = store_->tryReserve(area_, bytes - bytes_, limit_, kind_, bytes_); !st) return st;
  bytes_ = bytes;
  return {};
}

// ---- MediaStore ----

struct MediaStore::Held {
  // Guards both fields below; it is not held while a folder is being listed.
  std::mutex mu;
  std::map<std::string, int64_t, std::less<>> reserved;  // by folder
  uint64_t generation = 0;  // bumped when a reservation goes (its file now counts on disk, or never will)
};

// The roots function is kept and asked anew on each use, so a changed list takes effect at once.
// The construction time lets sweep tell this process's temporaries from those of an earlier one
// with the same pid.
MediaStore::MediaStore(std::function<std::vector<Root>()> roots)
    : roots_(std::move(roots)), madeAtNs_(wallNs()), held_(std::make_unique<Held>()) {}

MediaStore::~MediaStore() = default;

Root MediaStore::root() const {
  auto all = roots_();
  return all.empty() ? Root() : all.front();
}

// A relative path belongs to the first root. An absolute one is matched against the roots in
// order, and the first that contains it decides, even when splitting the rest then fails.
Result<MediaStore::Located> MediaStore::locate(std::string_view path) const {
  if (path.empty()) return fail("open: no file named");
  auto all = roots_();
  if (all.empty()) return fail("open {}: no media folder", path);
  if (!path.starts_with('/')) {
    auto parts = splitParts(path, all.front().dir() + "/" + std::string(path));
    if (!parts) return fail(parts.error());
    return Located{all.front(), std::move(*parts)};
  }
  for (const Root& r : all) {
    if (auto below = r.below(path)) {
      auto parts = splitParts(*below, path);
      if (!parts) return fail(parts.error());
      return Located{r, std::move(*parts)};
    }
  }
  return fail("open {}: not inside the media folder", path);
}

Result<Fd> MediaStore::openRead(std::string_view path) const {
  auto where = locate(path);
  if (!where) return fail(where.error());
  const std::vector<std::string>& parts = where->parts;
  const std::string shown = joined(where->root.dir(), parts, parts.size());
  const std::string folder = relOf(parts, parts.size() - 1);
  Result<Fd> dir = folder.empty() ? where->root.openDir() : where->root.openDir(std::string_view(folder));
  if (!dir) return fail(dir.error());
  // O_NONBLOCK keeps the open from hanging on a pipe with no writer; the regular-file check
  // further down then turns the pipe away.
  Fd fd(::openat(dir->get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ELOOP) return fail("open {}: it is a link", shown);
    // A missing file gets its own code, so callers can tell it from other failures without reading
    // the message.
    if (errno == ENOENT) return fail(Error(pathError("open", shown, ENOENT).message(), Errc::notFound));
    return fail(pathError("open", shown, errno));
  }
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return fail(pathError("stat", shown, errno));
  if (!S_ISREG(st.st_mode)) return fail("open {}: not a file", shown);
  return fd;
}

Result<Fd> MediaStore::openRead(std::initializer_list<PathPart> parts) const {
  std::string rel;
  for (const PathPart& p : parts) rel.append(rel.empty() ? "" : "/").append(p.view());
  return openRead(rel);
}

// The size is taken once, from the open descriptor, and checked before memory is set aside. A file
// that shrinks while being read gives a shorter string; bytes added meanwhile are not read.
Result<std::string> MediaStore::readAll(std::string_view path, int64_t maxBytes) const {
  auto fd = openRead(path);
  if (!fd) return fail(fd.error());
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return fail(pathError("stat", path, errno));
  if (st.st_size > maxBytes) return fail("read {}: file too large", path);
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd->get(), out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(pathError("read", path, errno));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

Result<MediaWrite> MediaStore::create(std::string_view path, mode_t mode) {
  auto where = locate(path);
  if (!where) return fail(where.error());
  return createAt(std::move(*where), mode);
}

Result<MediaWrite> MediaStore::create(std::initializer_list<PathPart> parts, mode_t mode) {
  std::vector<std::string> list;
  for (const PathPart& p : parts) list.emplace_back(p.view());
  if (list.empty()) return fail("write: no file named");
  return createAt(Located{root(), std::move(list)}, mode);
}

// Needs at least one part, the last being the file name. The destination itself is not touched
// here; that waits for commit.
Result<MediaWrite> MediaStore::createAt(Located where, mode_t mode) {
  MediaWrite w;
  w.root_ = std::move(where.root);
  w.name_ = where.parts.back();
  w.finalShown_ = joined(w.root_.dir(), where.parts, where.parts.size());
  where.parts.pop_back();
  w.folders_ = std::move(where.parts);
  w.mode_ = mode;

  // The staging folder of the file's top folder; the top folder is made as every folder is (0755), the
  // staging folder for us alone.
  std::vector<std::string> staging;
  // "exports/a/b.mp4" is staged in "exports/.partial", and a file directly below the root in the
  // root's own ".partial". Sweep looks in just these places, so the two must change together.
  if (!w.folders_.empty()) staging.push_back(w.folders_.front());
  auto top = makeFolders(w.root_, staging, 0755);
  staging.emplace_back(kStaging.view());
  if (!top) return fail(top.error());
  if (::mkdirat(top->get(), ".partial", 0700) != 0 && errno != EEXIST)
    return fail(pathError("mkdir", joined(w.root_.dir(), staging, staging.size()), errno));
  w.staging_ = Fd(::openat(top->get(), ".partial", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  const std::string stagingShown = joined(w.root_.dir(), staging, staging.size());
  if (!w.staging_) return fail(pathError("open", stagingShown, errno));

  // O_EXCL refuses a name already in use, and a clash draws a new random part, up to eight times.
  // The pid in front is what sweep reads later. The file stays 0600 until commit sets its real
  // mode.
  for (int tries = 0; tries < 8 && !w.fd_; ++tries) {
    std::string name = fmt::format("{}-{}-{}", ::getpid(), randID(4), w.name_);
    Fd fd(::openat(w.staging_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return fail(pathError("create", stagingShown + "/" + name, errno));
    if (fd) {
      w.fd_ = std::move(fd);
      w.tmpName_ = std::move(name);
    }
  }
  if (!w.fd_) return fail(pathError("create", w.finalShown_, EEXIST));
  w.tmpPath_ = stagingShown + "/" + w.tmpName_;
  return w;
}

// On a failed write the early return destroys w, which removes the temporary. Empty bytes are an
// error, since commit refuses an empty file.
Status MediaStore::writeFile(std::string_view path, std::string_view bytes, mode_t mode) {
  auto w = create(path, mode);
  if (!w) return fail(w.error());
  if (const int e = writeAll(w->fd(), bytes)) return fail(pathError("write", w->path(), e));
  return w->commit();
}

int MediaStore::sweep() {
  const pid_t self = ::getpid();
  const int64_t now = wallNs();
  int removed = 0;
  auto sweepFolder = [&](int dirFd, const std::string& shown, const auto& leftover) {
    auto entries = listDir(dirFd, shown);
    if (!entries) return;
    Fd dir(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (const DirEntry& e : *entries) {
      struct stat st{};
      // Links are not followed, so a link is judged by its own age and it is the link that goes,
      // not its target.
      if (e.dir || ::fstatat(dir.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!leftover(e.name, st)) continue;
      if (::unlinkat(dir.get(), e.name.c_str(), 0) == 0) ++removed;
    }
  };
  auto staged = [&](const std::string& name, const struct stat& st) {
    const pid_t pid = pidOf(name);
    // Age outranks the pid: after a day without a write the file goes even if that process seems
    // alive, as the number may have been reused by another program.
    if (pid == 0 || now - mtimeNs(st) > kDayNs) return true;
    // Our own pid on a file older than this store means an earlier process had the same number, as
    // happens after a container restart. Newer ones may be writes in progress.
    if (pid == self) return mtimeNs(st) < madeAtNs_;
    return !running(pid);
  };
  for (const Root& r : roots_()) {
    auto top = r.openDir();
    if (!top) continue;
    // The empty name stands for the root itself, which has a staging folder for files directly
    // below it.
    std::vector<std::string> folders{""};
    if (auto entries = listDir(top->get(), r.dir()))
      for (const DirEntry& e : *entries)
        if (e.dir && e.name != kStaging.view()) folders.push_back(e.name);
    for (const std::string& f : folders) {
      const std::string rel = f.empty() ? std::string(kStaging.view()) : f + "/" + std::string(kStaging.view());
      auto staging = r.openDir(std::string_view(rel));
      if (staging) sweepFolder(staging->get(), r.dir() + "/" + rel, staged);
    }
    if (auto exports = r.openDir({"exports"}))
      sweepFolder(exports->get(), r.path({"exports"}),
                  [](const std::string& name, const struct stat&) { return oldExportTemporary(name); });
  }
  return removed;
}

// ---- Budgets ----

int64_t MediaStore::folderBytes(PathPart folder) const {
  auto dir = root().openDir({folder});
  if (!dir) return 0;
  auto entries = listDir(dir->get(), folder.view());
  if (!entries) return 0;
  int64_t total = 0;
  for (const DirEntry& e : *entries) {
    struct stat st{};
    if (!e.file || e.name.starts_with('.')) continue;
    if (::fstatat(dir->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
  }
  return total;
}

Status MediaStore::tryReserve(const std::string& area, int64_t more, int64_t limit, std::string_view kind,
                              int64_t mine) {
  auto part = PathPart::of(area);
  if (!part) return fail(part.error());
  // Counts at most five times; the fifth result is used even if the generation moved again, so
  // steady traffic cannot hold a caller here forever.
  for (int tries = 0;; ++tries) {
    uint64_t seen = 0;
    {
      std::lock_guard lock(held_->mu);
      // Read before the count starts, so that any reservation given back during the listing shows
      // up as a changed number.
      seen = held_->generation;
    }
    // Counted outside the lock: listing the folder is file-system work.
    const int64_t onDisk = folderBytes(*part);
    std::lock_guard lock(held_->mu);
    // A reservation given back meanwhile may be for a file the count just missed: count again.
    if (held_->generation != seen && tries < 4) continue;
    int64_t& reserved = held_->reserved[area];
    // With a limit of 100, 60 on disk and 30 reserved, asking for 15 more makes 105 and is
    // refused. If 10 of the reserved bytes are the caller's own, the message says 80 are taken and
    // this file needs 25. Reaching the limit exactly is allowed.
    if (onDisk + reserved + more > limit) {
      // Told as the others' bytes against the whole of this file.
      const int64_t needs = mine + more;
      return fail("no room for more {0}: {0} may take {1} of this disk and already take {2}{3}; delete some {0} "
                  "and try again",
                  kind, bytesText(limit), bytesText(onDisk + reserved - mine),
                  needs > 0 ? " (this one needs about " + bytesText(needs) + ")" : std::string());
    }
    reserved += more;
    return {};
  }
}

Result<MediaReservation> MediaStore::reserve(PathPart folder, int64_t bytes, int64_t limit, std::string_view kind) {
  const std::string area(folder.view());
  // A negative size is taken as 0. Even a reservation of 0 is refused when the folder is already
  // over its limit.
  bytes = std::max<int64_t>(bytes, 0);
  if (auto st = tryReserve(area, bytes, limit, kind, 0); !st) return fail(st.error());
  return MediaReservation(this, area, bytes, limit, std::string(kind));
}

// Commit the file before its reservation is given back: for a moment it counts twice, whereas the
// other order would leave it uncounted. The new generation makes a count in progress start over.
void MediaStore::giveBack(const std::string& area, int64_t bytes) {
  std::lock_guard lock(held_->mu);
  held_->reserved[area] -= bytes;
  ++held_->generation;
}

uint64_t MediaStore::diskTotal() const {
  const std::string dir = root().dir();
  // When set, diskSize answers in place of the file system.
  if (diskSize) return diskSize(dir);
  struct statvfs s{};
  if (::statvfs(dir.c_str(), &s) != 0) return 0;
  // f_blocks is counted in units of f_frsize, not f_bsize. The 0 returned on failure is what
  // exportsBudget takes as an unknown size.
  return static_cast<uint64_t>(s.f_blocks) * s.f_frsize;
}

}  // namespace wv
