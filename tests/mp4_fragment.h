// Where the first whole fragment of a fragmented MP4 stream ends, for tests and benchmarks that read
// such a stream as it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace wv {

// The length of the body's start up to the end of its first whole fragment (a "moof" box followed by
// its "mdat"), after the "ftyp" and "moov" boxes; 0 while there is none yet.
inline std::size_t firstFragment(const std::string& b) {
  std::size_t at = 0;
  bool moof = false;
  while (at + 8 <= b.size()) {
    uint64_t size = 0;
    for (int i = 0; i < 4; ++i) size = size << 8 | static_cast<unsigned char>(b[at + i]);
    const std::string type = b.substr(at + 4, 4);
    if (size == 1 && at + 16 <= b.size()) {
      size = 0;
      for (int i = 8; i < 16; ++i) size = size << 8 | static_cast<unsigned char>(b[at + i]);
    }
    if (size < 8 || at + size > b.size()) return 0;
    at += size;
    if (type == "moof") moof = true;
    if (type == "mdat" && moof) return at;
  }
  return 0;
}

}  // namespace wv
