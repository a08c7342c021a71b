// The clip the recognition tests feed the stand-in engine: a grey yard in which a red upright block
// (the fake recogniser's person) walks right and back over six seconds.
#pragma once

#include <string>

#include "base/process.h"

namespace wv {

// Writes the clip (raw H.264, a key frame every second) to path; "" when it was made, else why not.
inline std::string makeWalkClip(const std::string& path) {
  auto made = runChild(
      Ctx(), ChildSpec{.program = "ffmpeg",
                       .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                "color=c=0x808080:s=640x360:r=15:d=6[bg];color=c=0xFF0000:s=60x120:r=15:d=6[sq];"
                                "[bg][sq]overlay=x='40+160*(3-abs(t-3))':y=120[out0]",
                                "-c:v", "libx264", "-g", "15", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "h264", path}});
  if (!made) return made.error().message();
  if (!made->ok()) return made->errTail.empty() ? std::string("ffmpeg failed") : made->errTail;
  return {};
}

}  // namespace wv
