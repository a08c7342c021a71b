/*
 * Reads a JPEG's size and colour model from its header, asks the system for disk room, and
 * computes a capped delay; the three functions are independent and keep no state.
 */
#include "core/util.h"

#include <sys/statvfs.h>
#include <turbojpeg.h>

#include <algorithm>

namespace wv {

Result<JpegConfig> jpegConfig(std::string_view bytes) {
  tjhandle tj = tjInitDecompress();
  if (!tj) return fail("jpeg: {}", tjGetErrorStr2(nullptr));
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  int rc = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<unsigned long>(bytes.size()), &w, &h, &subsamp, &colorspace);
  // Released before the result is checked, so the failure return below cannot leak the handle.
  tjDestroy(tj);
  if (rc != 0 || w <= 0 || h <= 0) return fail("not a jpeg picture");
  JpegConfig c{w, h, ColorModel::yCbCr};
  switch (colorspace) {
    case TJCS_GRAY: c.model = ColorModel::gray; break;
    case TJCS_RGB: c.model = ColorModel::rgb; break;
    case TJCS_CMYK:
    case TJCS_YCCK: c.model = ColorModel::cmyk; break;
    default: break;
  }
  return c;
}

DiskSpace diskFree(const std::string& path) {
  struct statvfs st;
  if (::statvfs(path.c_str(), &st) != 0) return {};
  // Block counts are in f_frsize units; widening first keeps the product in 64 bits.
  return {static_cast<uint64_t>(st.f_bavail) * st.f_frsize, static_cast<uint64_t>(st.f_blocks) * st.f_frsize};
}

// n = 19 gives 30 * 20 = 600, where the cap takes over.
int codecLearnDelaySeconds(int n) { return std::min(30 * (n + 1), 600); }

}  // namespace wv
