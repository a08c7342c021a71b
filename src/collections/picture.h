// The one picture an event leaves in its collections: the moment the subject is best seen and the box
// around it, cut from the full-quality recording (privacy areas painted black first), or taken from the
// event's own snapshot or animation when no recording covers the moment. The people and visits code
// reuse the box and the cut for their close-ups.
#pragma once

#include <string>

#include "base/error.h"

namespace wv {

// A picture made for a collection.
struct keptPicture {
  std::string cut;     // JPEG of the subject's box
  std::string full;    // JPEG of the whole frame, only when asked for and available
  int w = 0;           // the cut's size in pixels (0 when its header cannot be read)
  int h = 0;
  std::string source;  // "recording", "snapshot" or "preview"
};

// The recording of the moment is not indexed yet: the collector tries again later. Never shown.
inline Error errNoFootage() { return Error("footage for that moment isn't saved yet", Errc::noFootage); }

}  // namespace wv
