#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace wv {

std::string sysErrorText(int errnum) {
  const char* d = strerrordesc_np(errnum);  // unlike strerror, safe from any thread
  std::string s = d ? d : "error " + std::to_string(errnum);
  s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Error pathError(std::string_view op, std::string_view path, int errnum) {
  return errorf("{} {}: {}", op, path, sysErrorText(errnum));
}

std::string joinPath(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += p;
  }
  if (joined.empty()) return "";
  std::string clean = std::filesystem::path(joined).lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  return clean.empty() ? "." : clean;
}

Status mkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(pathError("mkdir", path, ENOTDIR));
  }
  // Parents first, then this folder.
  std::string::size_type end = path.find_last_not_of('/');
  if (end == std::string::npos) return {};  // "/" or ""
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
  std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmp = dir + "/." + base + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return fail(pathError("create", tmp, errno));
  auto cleanup = [&](int err, std::string_view op) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return fail(pathError(op, tmp, err));
  };
  if (::fchmod(fd, 0600) != 0) return cleanup(errno, "chmod");
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return cleanup(errno, "write");
    }
    off += static_cast<std::size_t>(n);
  }
  if (sync && ::fsync(fd) != 0) return cleanup(errno, "sync");
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(pathError("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(pathError("rename", path, err));
  }
  // The rename keeps the temporary file's mode; this is for a file system that does not.
  ::chmod(path.c_str(), 0600);
  return {};
}

}  // namespace wv
