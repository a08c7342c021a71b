// A clip of a camera's pre-event buffer, as the buffer hands it to those who cut an event's lead-in
// from it (prebuf.h keeps the buffer).
#pragma once

#include <cstdint>
#include <string>

namespace wv {

// A joined clip: its file, the window's start (Unix ms), where the window starts inside the clip and
// how long it is (seconds).
struct PrerollClip {
  std::string path;
  int64_t start = 0;
  double offset = 0;
  double length = 0;
};

}  // namespace wv
