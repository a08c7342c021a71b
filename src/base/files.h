// Small file-system helpers with Go-style error texts ("mkdir /x: permission denied").
#pragma once

#include <sys/types.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wv {

// The operating system's text for errnum, lower-case as the rest of our messages ("permission denied").
std::string sysErrorText(int errnum);

// "<op> <path>: <reason>" for errnum.
Error pathError(std::string_view op, std::string_view path, int errnum);

// An open file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The parts joined with "/": empty parts skipped, doubled slashes, "." segments and a trailing slash
// removed. A ".." segment (or a NUL) is refused, never resolved: resolving it would let a part taken
// from outside climb out of the folder it was joined to. Paths below the folders the server owns are
// built with Root (root.h); this is for the others (a program beside another, a temporary folder).
Result<std::string> joinPath(std::initializer_list<std::string_view> parts);

// Whether a program of this name is an executable file in one of the search path's folders.
bool onSearchPath(std::string_view name);

// Creates path and every missing parent with mode (before the umask). Folders that exist are left as
// they are; a path that exists but is not a folder is an error.
Status mkdirAll(const std::string& path, mode_t mode);

// Writes all the bytes to the descriptor, again after an interruption; 0, or the errno of the failed write
// (EIO for a write that wrote nothing).
int writeAll(int fd, std::string_view bytes);

// Replaces the file at path with bytes: written under a temporary name created 0600 in the same folder,
// then renamed over path, so a reader never sees half a file and nobody else can read it meanwhile.
// With sync the bytes reach the disk before the rename (a power cut then leaves the old file or the
// new one); without it only a crash of this process is covered.
Status writeFileAtomic(const std::string& path, std::string_view bytes, bool sync = true);
// The same for the file `name` in the open folder dirFd (whose path `dir` only names it in errors).
// mode is the file's final mode (0600 unless given: the bytes are nobody else's by default).
Status writeFileAtomicAt(int dirFd, std::string_view dir, std::string_view name, std::string_view bytes,
                         bool sync = true, mode_t mode = 0600);

// Reads a whole regular file of at most max bytes into out; false (out empty) when it is missing, not a
// regular file, larger, or unreadable.
bool readWholeFile(const std::string& path, std::string& out, std::size_t max);

}  // namespace wv
