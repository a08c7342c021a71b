/*
 * Turns names below a root folder into open descriptors, looking up each name in the folder opened
 * just before it. The two openDir forms, open, list and writeFile reach their folder through walk;
 * makeDirs has a loop of its own that also creates what is missing. Both loops leave the refusal
 * of links to openSubdir. The joined text from shownPath goes into messages and is not what gets
 * opened; only the root is opened by its full path.
 */
#include "base/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace wv {

namespace {

// "<root>/a/b" for the message of a failure.
std::string shownPath(const std::string& root, std::initializer_list<PathPart> parts) {
  std::string out = root;
  for (const PathPart& p : parts) out.append("/").append(p.view());
  return out;
}

// Opens `name` in the folder dirFd as a folder, refusing a link. -1 with errno set when it cannot.
int openSubdir(int dirFd, const std::string& name, int& err, bool& link) {
  link = false;
  // O_PATH with O_NOFOLLOW opens a link itself rather than failing, so the kind is checked after.
  int fd = ::openat(dirFd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return -1;
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISDIR(st.st_mode)) {
    // A link gives link = true, which callers turn into a message of their own; a regular file
    // gives false and is reported through ENOTDIR.
    link = S_ISLNK(st.st_mode);
    err = ENOTDIR;
    ::close(fd);
    return -1;
  }
  return fd;
}

// pathError with the kind of a missing file or folder kept, so callers can tell "nothing there".
Error pathFailure(std::string_view op, std::string_view path, int err) {
  Error e = pathError(op, path, err);
  // Only ENOENT gets the notFound kind; the message text stays the one pathError made.
  return err == ENOENT ? Error(e.message(), Errc::notFound) : e;
}

}  // namespace

Result<PathPart> PathPart::of(std::string_view text) {
  // The tests below only choose the message. Text such as "a/b" passes them all and reaches the
  // last return, since a slash is the one reason left.
  if (plain(text)) return PathPart(text, 0);
  if (text.empty()) return fail("a file name can't be empty");
  if (text == "." || text == "..") return fail("\"{}\" can't be a file name", text);
  if (text.find('\0') != std::string_view::npos) return fail("a file name can't hold a NUL character");
  return fail("\"{}\" is more than one file name", text);
}

Root::Root(std::string_view dir) {
  const bool absolute = !dir.empty() && dir.front() == '/';
  // The bound is <= so that the empty piece after a final slash is visited too; it is skipped
  // here. "/srv//media/./" gives "", "srv", "", "media", "." and "", which leaves "/srv/media". A
  // ".." piece is kept as it is.
  for (std::size_t at = 0; at <= dir.size();) {
    std::size_t slash = dir.find('/', at);
    if (slash == std::string_view::npos) slash = dir.size();
    std::string_view seg = dir.substr(at, slash - at);
    at = slash + 1;
    if (seg.empty() || seg == ".") continue;
    if (!dir_.empty() || absolute) dir_ += '/';
    dir_.append(seg);
  }
  // No piece was kept: "/" stays "/", while "" and "./" become ".", the current folder.
  if (dir_.empty()) dir_ = absolute ? "/" : ".";
}

std::string Root::path(std::initializer_list<PathPart> parts) const {
  std::string out = dir_;
  for (const PathPart& p : parts) {
    // A root of "/" already ends in a slash, so "a" gives "/a" and not "//a".
    if (out.back() != '/') out += '/';
    out.append(p.view());
  }
  return out;
}

std::optional<std::string_view> Root::below(std::string_view path) const {
  std::string_view root = dir_;
  // Here the root is itself the separator, so the test below, which looks for a slash after the
  // root, would turn down "/a".
  if (root == "/") {
    if (path.size() < 2 || path.front() != '/') return std::nullopt;
    return path.substr(1);
  }
  // The length test comes first and keeps path[root.size()] in range. With root "/srv/media" (10
  // characters), "/srv/media/" has 11 and gives nothing, while "/srv/media/a" gives "a".
  if (path.size() <= root.size() + 1 || !path.starts_with(root) || path[root.size()] != '/') return std::nullopt;
  return path.substr(root.size() + 1);
}

Result<Fd> Root::walk(const std::vector<std::string_view>& folders, std::string_view shown) const {
  // Without O_NOFOLLOW, unlike the steps below it, because the root may be a link. O_PATH is
  // enough for the openat calls and needs no read permission on the folder.
  Fd fd(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return fail(pathFailure("open", shown, errno));
  for (std::string_view part : folders) {
    int err = 0;
    bool link = false;
    Fd sub(openSubdir(fd.get(), std::string(part), err, link));
    if (!sub) {
      if (link) return fail("open {}: {} is a link, not a folder", shown, part);
      return fail(pathFailure("open", shown, err));
    }
    // The next name is looked up in this descriptor, so renaming a folder already passed does not
    // redirect the rest of the walk.
    fd = std::move(sub);
  }
  return fd;
}

Result<Fd> Root::openDir(std::initializer_list<PathPart> parts) const {
  std::vector<std::string_view> folders;
  folders.reserve(parts.size());
  for (const PathPart& p : parts) folders.push_back(p.view());
  return walk(folders, shownPath(dir_, parts));
}

Result<std::vector<std::string_view>> pathParts(std::string_view rel, std::string_view shown) {
  std::vector<std::string_view> parts;
  // Empty pieces are refused here, where the Root constructor skips them: "a/b" gives two parts,
  // but "a/", "a//b" and "" each fail at their empty piece.
  for (std::size_t at = 0; at <= rel.size();) {
    std::size_t slash = rel.find('/', at);
    if (slash == std::string_view::npos) slash = rel.size();
    std::string_view part = rel.substr(at, slash - at);
    at = slash + 1;
    if (auto p = PathPart::of(part); !p) return fail(wrap(p.error(), "open {}", shown));
    parts.push_back(part);
  }
  return parts;
}

Result<Fd> Root::openDir(std::string_view rel) const {
  const std::string shown = dir_ + "/" + std::string(rel);
  // An empty rel is therefore an error, whereas the overload taking parts opens the root itself
  // when given none.
  auto folders = pathParts(rel, shown);
  if (!folders) return fail(folders.error());
  return walk(*folders, shown);
}

Result<Fd> Root::makeDirs(std::initializer_list<PathPart> parts, mode_t mode) const {
  const std::string shown = shownPath(dir_, parts);
  Fd fd(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Only a missing root is created. Any other failure, or a failure of the second open, is caught
  // by the check that follows.
  if (!fd && errno == ENOENT) {
    if (auto st = mkdirAll(dir_, mode); !st) return fail(st.error());
    fd.reset(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  if (!fd) return fail(pathError("open", dir_, errno));
  for (const PathPart& p : parts) {
    const std::string name(p.view());
    // Made if missing; an existing entry of any kind is then opened, and refused unless a folder.
    if (::mkdirat(fd.get(), name.c_str(), mode) != 0 && errno != EEXIST) return fail(pathError("mkdir", shown, errno));
    int err = 0;
    bool link = false;
    Fd sub(openSubdir(fd.get(), name, err, link));
    if (!sub) {
      if (link) return fail("mkdir {}: {} is a link, not a folder", shown, name);
      return fail(pathError("mkdir", shown, err));
    }
    fd = std::move(sub);
  }
  return fd;
}

Result<Fd> Root::open(std::initializer_list<PathPart> parts, int flags, mode_t mode) const {
  // The loop and parts.end() - 1 below need at least one part; with none they would step outside
  // the list.
  if (parts.size() == 0) return fail("open {}: no file named", dir_);
  std::vector<std::string_view> folders;
  // All parts but the last are folders: for a, b, c the walk opens a and b, and c is opened in b.
  for (auto it = parts.begin(); it + 1 != parts.end(); ++it) folders.push_back(it->view());
  const std::string shown = shownPath(dir_, parts);
  auto dir = walk(folders, shown);
  if (!dir) return fail(std::move(dir.error()));
  const std::string name((parts.end() - 1)->view());
  Fd fd(::openat(dir->get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    // O_NOFOLLOW answers a link with ELOOP, which says little to a reader.
    if (errno == ELOOP) return fail("open {}: it is a link", shown);
    return fail(pathFailure("open", shown, errno));
  }
  return fd;
}

Result<std::vector<DirEntry>> Root::list(std::initializer_list<PathPart> parts) const {
  auto dir = openDir(parts);
  if (!dir) return fail(std::move(dir.error()));
  return listDir(dir->get(), shownPath(dir_, parts));
}

Status Root::writeFile(std::initializer_list<PathPart> parts, std::string_view bytes, bool sync, mode_t mode) const {
  if (parts.size() == 0) return fail("write {}: no file named", dir_);
  std::vector<std::string_view> folders;
  for (auto it = parts.begin(); it + 1 != parts.end(); ++it) folders.push_back(it->view());
  const std::string shown = shownPath(dir_, parts);
  auto dir = walk(folders, shown);
  if (!dir) return fail(std::move(dir.error()));
  // shownPath puts a slash before each part and no part holds one, so cutting at the last slash
  // removes just the file name.
  return writeFileAtomicAt(dir->get(), shown.substr(0, shown.rfind('/')), (parts.end() - 1)->view(), bytes, sync,
                           mode);
}

Result<std::vector<DirEntry>> listDir(int dirFd, std::string_view shown) {
  // An O_PATH descriptor cannot be read: the folder is opened again through it.
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(pathError("open", shown, errno));
  // On success the stream owns fd and closedir closes it; on failure fd is still ours to close.
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int err = errno;
    ::close(fd);
    return fail(pathError("open", shown, err));
  }
  std::vector<DirEntry> out;
  int err = 0;
  for (;;) {
    // readdir gives null both at the end and on an error, and leaves errno alone at the end, so it
    // must be zero before each call.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (!e) {
      err = errno;
      break;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
    out.push_back({std::string(name), S_ISDIR(st.st_mode), S_ISREG(st.st_mode)});
  }
  ::closedir(d);
  // A read error drops the entries gathered so far, so a partial listing is not taken for a whole
  // one.
  if (err != 0) return fail(pathError("read", shown, err));
  // Names compare character by character, so "cam10" comes before "cam2".
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace wv
