// Wall-clock time as the database and the API keep it: Unix milliseconds.
#pragma once

#include <chrono>
#include <cstdint>

namespace wv {

inline int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace wv
