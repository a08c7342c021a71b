// What the in-process benchmarks share: a camera-like JPEG, a textured picture and a database in a
// temporary folder.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "media/picture.h"
#include "recognition/detect.h"
#include "store/db.h"

namespace wv::bench {

// A camera-like frame: smooth light over the scene, edges, and sensor noise, encoded at quality 85 as
// cameras and the stream engine send them.
inline std::string cameraFrame(int w, int h) {
  std::vector<uint8_t> pix(static_cast<std::size_t>(w) * h * 3);
  std::mt19937 rng(1);
  std::normal_distribution<double> noise(0, 6);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double base = 90 + 60 * std::sin(x / 97.0) * std::cos(y / 71.0) + ((x / 160 + y / 120) % 2 ? 40 : 0);
      uint8_t* p = pix.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(std::clamp(base + c * 15 + noise(rng), 0.0, 255.0));
    }
  auto jpeg = encodeJPEG(pix.data(), w, h, w * 3, pixelLayout::rgb, 85);
  return jpeg ? *jpeg : std::string();
}

// A 1920 × 1080 picture with some texture: every pixel differs from its neighbours.
inline const bgrImg& texturedPicture() {
  static const bgrImg img = [] {
    constexpr int W = 1920, H = 1080;
    std::vector<uint8_t> px(static_cast<std::size_t>(W) * H * 3);
    for (int y = 0; y < H; ++y)
      for (int x = 0; x < W; ++x) {
        uint8_t* p = &px[(static_cast<std::size_t>(y) * W + x) * 3];
        p[0] = static_cast<uint8_t>(x * 3 + y), p[1] = static_cast<uint8_t>(y * 5 + x / 4),
        p[2] = static_cast<uint8_t>((x ^ y) * 7);
      }
    return bgrImg{W, H, std::move(px)};
  }();
  return img;
}

// A database of its own in a new temporary folder, removed with it.
struct TempDB {
  std::string dir;
  std::unique_ptr<DB> db;
  TempDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "wv-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
    db = std::move(*OpenDB(dir));
  }
  ~TempDB() {
    db.reset();
    std::filesystem::remove_all(dir);
  }
};

}  // namespace wv::bench
