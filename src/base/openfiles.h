// Which regular files the processes of this machine hold open, asked of the kernel in one pass over
// /proc/<pid>/fd of every process (not only this server's children: a writer left by an earlier run
// counts too). Files are known by device and inode, so a path through a link or with "." and ".." in
// it names the same file, and a file renamed since it was opened is still found. Processes of other
// users are seen only with the rights to look at them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <utility>

namespace wv {

class OpenFiles {
 public:
  // Reads every process's descriptors now.
  static OpenFiles scan();

  // Some process held the file open when the scan was made. False for a path that does not exist.
  bool holds(const std::string& path) const;
  bool holds(const struct stat& st) const;

  std::size_t size() const { return ids_.size(); }

 private:
  struct Hash {
    std::size_t operator()(const std::pair<dev_t, ino_t>& id) const noexcept {
      return std::hash<uint64_t>()(static_cast<uint64_t>(id.second) * 0x9E3779B97F4A7C15ULL ^ id.first);
    }
  };
  std::unordered_set<std::pair<dev_t, ino_t>, Hash> ids_;
};

}  // namespace wv
