/*
 * Path joining, folder creation, whole-file reads and atomic file replacement on top of raw system
 * calls. writeFileAtomic splits its path and hands the opened folder to writeFileAtomicAt, which
 * creates, renames and unlinks relative to that one descriptor, so these steps stay in the same
 * folder even if its path is renamed meanwhile. Where a cleanup call follows a failure, errno is
 * copied first, because close, unlink or stat may overwrite it.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/random.h"

namespace wv {

std::string sysErrorText(int errnum) {
  const char* d = strerrordesc_np(errnum);  // unlike strerror, safe from any thread
  std::string s = d ? d : "error " + std::to_string(errnum);
  // Only the first letter is lowered: ENOENT's "No such file or directory" becomes "no such file
  // or directory". The cast to unsigned char is needed because tolower is undefined for negative
  // values.
  s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error pathError(std::string_view op, std::string_view path, int errnum) {
  return errorf("{} {}: {}", op, path, sysErrorText(errnum));
}

void Fd::reset(int fd) {
  // The held descriptor is closed before the new one is stored, so fd must not be the one already
  // held.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::string> joinPath(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool absolute = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    // Only a slash met before anything was written makes the result absolute: {"", "/a"} gives
    // "/a", while {"a", "/b"} gives "a/b".
    if (out.empty() && p.front() == '/') absolute = true;
    // The last segment sets at to p.size() + 1, which ends the loop; at == p.size() is still a
    // valid start and yields an empty segment, as after the slash in "a/".
    for (std::size_t at = 0; at <= p.size();) {
      std::size_t slash = p.find('/', at);
      if (slash == std::string_view::npos) slash = p.size();
      std::string_view seg = p.substr(at, slash - at);
      at = slash + 1;
      if (seg.empty() || seg == ".") continue;
      if (seg == ".." || seg.find('\0') != std::string_view::npos) {
        std::string whole;
        for (std::string_view q : parts) whole.append(whole.empty() ? "" : "/").append(q);
        return fail("path {}: {} may not be part of it", whole, seg == ".." ? "\"..\"" : "a NUL");
      }
      // A slash goes before each segment except the first of a relative path, so {"/a", "b/./c/"}
      // becomes "/a/b/c".
      if (!out.empty() || absolute) out += '/';
      out.append(seg);
    }
  }
  if (out.empty()) return absolute ? "/" : "";
  return out;
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    // stat follows links, so a link to a folder counts as the folder.
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  // Parents first, then this folder.
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};  // "/" or ""
  // Searching back from the last character that is no slash skips trailing ones: for "/a/b//" the
  // parent is "/a". A slash at 0 means the parent is the root, which ends the recursion.
  std::string::size_type slash = path.find_last_of('/', end);
  if (slash != std::string::npos && slash > 0) {
    if (auto r = mkdirAll(path.substr(0, slash), mode); !r) return r;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Someone else may have made it in the meantime.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, err));
  }
  return {};
}

Status writeFileAtomic(const std::string& path, std::string_view bytes, bool sync) {
  auto slash = path.rfind('/');
  // "/x" needs the special case, as the text before its slash is empty; a bare name lives in the
  // current folder.
  std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  std::string_view name = slash == std::string::npos ? std::string_view(path) : std::string_view(path).substr(slash + 1);
  // O_PATH is enough for a descriptor that only serves as the base of the *at calls, and it needs
  // no read permission on the folder.
  Fd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!d) return fail(pathError("open", dir, errno));
  return writeFileAtomicAt(d.get(), dir, name, bytes, sync);
}

int writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    // A write may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

Status writeFileAtomicAt(int dirFd, std::string_view dir, std::string_view name, std::string_view bytes,
                         bool sync, mode_t mode) {
  const std::string target(name);
  const std::string shown = std::string(dir) + "/" + target;
  // A fresh name each try: O_EXCL never opens what another left there, link or file.
  std::string tmp;
  Fd fd;
  for (int attempt = 0; attempt < 8 && !fd; ++attempt) {
    tmp = "." + target + "." + randID(6);
    fd.reset(::openat(dirFd, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // Only a name already taken is worth another try; other errors would come back with a new name
    // too.
    if (!fd && errno != EEXIST) return fail(pathError("create", std::string(dir) + "/" + tmp, errno));
  }
  if (!fd) return fail(pathError("create", shown, EEXIST));
  const std::string tmpShown = std::string(dir) + "/" + tmp;
  auto cleanup = [&](int err, std::string_view op) {
    fd.reset();
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return fail(pathError(op, tmpShown, err));
  };
  // The mode is set on the file itself, so the umask does not change it; the bytes are written after,
  // and a file system that does not keep the mode through the rename never shows them more widely.
  if (::fchmod(fd.get(), mode) != 0) return cleanup(errno, "chmod");
  if (const int e = writeAll(fd.get(), bytes)) return cleanup(e, "write");
  if (sync && ::fsync(fd.get()) != 0) return cleanup(errno, "sync");
  // release gives up the descriptor before close runs, so the destructor cannot close the same
  // number again after another thread was given it. The result counts because some file systems
  // report a failed write only here, and the old file is still in place.
  if (::close(fd.release()) != 0) {
    int err = errno;
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return fail(pathError("close", tmpShown, err));
  }
  // A rename replaces a link at the target, never what it points to.
  if (::renameat(dirFd, tmp.c_str(), dirFd, target.c_str()) != 0) {
    int err = errno;
    ::unlinkat(dirFd, tmp.c_str(), 0);
    return fail(pathError("rename", shown, err));
  }
  return {};
}

bool onSearchPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/bin:/bin";
  for (;;) {
    const std::size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    // An empty entry, as in "/bin::/opt", means the current folder.
    if (dir.empty()) dir = ".";
    const std::string file = dir + "/" + std::string(name);
    struct stat st;
    // The regular-file test is needed because X_OK also succeeds on a folder that may be entered.
    if (::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(file.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}

bool readWholeFile(const std::string& path, std::string& out, std::size_t max) {
  out.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  // The size is checked before the buffer is allocated, so max also bounds the memory used.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<std::size_t>(st.st_size) <= max;
  if (ok) {
    out.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out.size()) {
      ssize_t r = ::read(fd, out.data() + got, out.size() - got);
      if (r < 0 && errno == EINTR) continue;
      // End of file before st_size bytes means the file shrank after fstat; got then falls short
      // and the read counts as failed.
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    ok = got == out.size();
  }
  ::close(fd);
  if (!ok) out.clear();
  return ok;
}

}  // namespace wv
