/*
 * Takes a snapshot of open files: scan() walks the numeric entries of /proc, stats each descriptor
 * and stores device and inode, and holds() looks that pair up. Files opened or closed later don't
 * change the answer; that takes a new scan.
 */
#include "base/openfiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>


namespace wv {

namespace {

bool allDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

}  // namespace

OpenFiles OpenFiles::scan() {
  OpenFiles out;
  DIR* proc = ::opendir("/proc");
  // Without /proc the set stays empty and holds() answers false for every file.
  if (!proc) return out;
  while (const dirent* p = ::readdir(proc)) {
    if (!allDigits(p->d_name)) continue;
    std::string path = std::string("/proc/") + p->d_name + "/fd";
    int dirFd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd < 0) continue;  // gone meanwhile, or not ours to look at
    // fdopendir takes dirFd over only on success, so the failure path closes it itself.
    DIR* fds = ::fdopendir(dirFd);
    if (!fds) {
      ::close(dirFd);
      continue;
    }
    while (const dirent* f = ::readdir(fds)) {
      if (!allDigits(f->d_name)) continue;
      // Follows the descriptor's link to what it has open.
      struct stat st{};
      if (::fstatat(dirFd, f->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) out.ids_.emplace(st.st_dev, st.st_ino);
    }
    ::closedir(fds);
  }
  ::closedir(proc);
  return out;
}

bool OpenFiles::holds(const struct stat& st) const { return ids_.contains({st.st_dev, st.st_ino}); }

bool OpenFiles::holds(const std::string& path) const {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && holds(st);
}

}  // namespace wv
