// The handoffs of an event manager whose capture and follow-up work does nothing: no live picture, no
// animation, and no retry, detection, post-processing or event video. Tests replace what they watch.
#pragma once

#include <string>

#include "base/error.h"
#include "core/camera.h"
#include "events/events.h"

namespace wv {

inline EventHandoffs idleHandoffs() {
  EventHandoffs h;
  h.snapshot = [](const Ctx&, const Camera&, int) -> Result<std::string> { return fail("no picture in this test"); };
  h.liveGIF = [](const Ctx&, const Camera&, const std::string&, int64_t) -> Status {
    return fail("no animation in this test");
  };
  h.retryPicture = [](const Ctx&, int64_t, const std::string&, const std::string&) {};
  h.detect = [](const Ctx&, int64_t, const std::string&, const std::string&) {};
  h.postProcess = [](const Ctx&, int64_t) {};
  h.prepareVideo = [](const Ctx&, int64_t) {};
  return h;
}

}  // namespace wv
