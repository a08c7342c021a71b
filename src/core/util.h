// Small shared operations of the application: what a JPEG's header says, and how much room a file
// system has.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wv {

enum class ColorModel { gray, yCbCr, rgb, cmyk };

struct JpegConfig {
  int width = 0;
  int height = 0;
  ColorModel model = ColorModel::yCbCr;
};

// Reads only the header of a JPEG picture. Fails when the bytes are not a JPEG.
Result<JpegConfig> jpegConfig(std::string_view bytes);

struct DiskSpace {
  uint64_t free = 0;   // bytes an ordinary user may still write
  uint64_t total = 0;  // size of the file system
};

// The file system that holds path; both 0 when it cannot be queried.
DiskSpace diskFree(const std::string& path);

// The wait before codec-learning pass n (from 0): 30 s, 60 s, ... growing by 30 s up to 600 s.
int codecLearnDelaySeconds(int n);

}  // namespace wv
