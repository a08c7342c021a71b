// What the snapshot and animation tests share: JPEGs made and read with TurboJPEG, animations decoded to
// raw frames with Debian's ffmpeg, and pixel checks on both.
#pragma once

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"

namespace wv {

// An RGB picture, 3 bytes a pixel, row by row.
struct RGB {
  int width = 0, height = 0;
  std::vector<uint8_t> pix;
  const uint8_t* at(double fx, double fy) const {
    int x = std::min(width - 1, static_cast<int>(fx * width)), y = std::min(height - 1, static_cast<int>(fy * height));
    return pix.data() + (static_cast<std::size_t>(y) * width + x) * 3;
  }
  bool blackAt(double fx, double fy) const {
    const uint8_t* p = at(fx, fy);
    return p[0] < 40 && p[1] < 40 && p[2] < 40;
  }
  bool brightAt(double fx, double fy) const {
    const uint8_t* p = at(fx, fy);
    return std::max({p[0], p[1], p[2]}) > 100;
  }
};

// A JPEG (quality 90) of a picture whose colour each pixel gets from fn(x, y).
template <class Fn>
inline std::string makeJPEG(int w, int h, Fn fn) {
  std::vector<uint8_t> pix(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto c = fn(x, y);
      uint8_t* p = pix.data() + (static_cast<std::size_t>(y) * w + x) * 3;
      p[0] = c[0], p[1] = c[1], p[2] = c[2];
    }
  tjhandle h0 = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  EXPECT_EQ(tjCompress2(h0, pix.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0), 0);
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(h0);
  return s;
}

// A light grey picture.
inline std::string greyJPEG(int w, int h) {
  return makeJPEG(w, h, [](int, int) { return std::array<uint8_t, 3>{200, 200, 200}; });
}

inline RGB readJPEG(const std::string& jpeg) {
  RGB p;
  tjhandle h = tjInitDecompress();
  int sub = 0, space = 0;
  if (tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &p.width, &p.height,
                          &sub, &space) == 0) {
    p.pix.resize(static_cast<std::size_t>(p.width) * p.height * 3);
    if (tjDecompress2(h, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), p.pix.data(), p.width, 0,
                      p.height, TJPF_RGB, 0) != 0)
      p = {};
  }
  tjDestroy(h);
  return p;
}

// Every frame of an animation (or any video), decoded by ffmpeg to RGB; none when it does not decode.
inline std::vector<RGB> decodeFrames(const std::string& path) {
  ChildSpec probe;
  probe.program = "/usr/bin/ffprobe";
  probe.args = {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0", path};
  probe.captureOutput = true;
  auto size = runChild(Ctx(), probe);
  int w = 0, h = 0;
  if (!size || !size->ok() || std::sscanf(size->out.c_str(), "%d,%d", &w, &h) != 2 || w <= 0 || h <= 0) return {};
  ChildSpec dec;
  dec.program = "/usr/bin/ffmpeg";
  dec.args = {"-v", "error", "-nostdin", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"};
  dec.captureOutput = true;
  auto raw = runChild(Ctx(), dec);
  if (!raw || !raw->ok()) return {};
  const std::size_t frame = static_cast<std::size_t>(w) * h * 3;
  std::vector<RGB> out;
  for (std::size_t at = 0; at + frame <= raw->out.size(); at += frame)
    out.push_back({w, h, std::vector<uint8_t>(raw->out.begin() + at, raw->out.begin() + at + frame)});
  return out;
}

}  // namespace wv
