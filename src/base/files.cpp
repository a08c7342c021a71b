#include "base/files.h"

#include <sys/stat.h>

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

}  // namespace wv
