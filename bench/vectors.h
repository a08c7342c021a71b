// Embedding-like vectors for the matching benchmarks: a small, fast generator, and unit vectors made as
// mixes, so that people share a common part as real embeddings do.
#pragma once

#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace wv::bench {

// A small, fast generator: the caches hold up to 100 million values.
struct noise {
  uint64_t s;
  float next() {  // uniform in -0.5 .. 0.5
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<float>(s >> 40) / 16777216.0f - 0.5f;
  }
  std::vector<float> vec(std::size_t n) {
    std::vector<float> v(n);
    for (float& x : v) x = next();
    return v;
  }
};

inline std::vector<float> unit(std::vector<float> v) {
  double aa = 0;
  for (float x : v) aa += static_cast<double>(x) * x;
  const double inv = 1 / std::sqrt(aa);
  for (float& x : v) x = static_cast<float>(x * inv);
  return v;
}

// a × x + b × y, of unit length.
inline std::vector<float> mix(const std::vector<float>& x, double a, const std::vector<float>& y, double b) {
  std::vector<float> v(x.size());
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(a * x[i] + b * y[i]);
  return unit(std::move(v));
}

}  // namespace wv::bench
