/*
 * Draws bytes from the kernel's getrandom and spells them as hexadecimal text, ending the process
 * when the source fails.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace wv {

void randomBytes(void* buf, std::size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ssize_t got = getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::perror("getrandom");
      std::abort();
    }
    // A call may give fewer bytes than asked, so the next one fills only the rest.
    p += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string randID(std::size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::vector<unsigned char> raw(n);
  randomBytes(raw.data(), n);
  std::string out(2 * n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    // The high half comes first: byte 0x3f becomes "3f".
    out[2 * i] = kHex[raw[i] >> 4];
    out[2 * i + 1] = kHex[raw[i] & 15];
  }
  return out;
}

}  // namespace wv
