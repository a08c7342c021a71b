// MotionServices: what the areas of this folder (motion detection, the judge, learning, sharing, the
// training log) use of the application's services and of other subsystems. It is the events folder's
// services with what motion alone asks for; the composition root builds it, the managers keep a copy
// and the free functions take it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "events/services.h"

namespace wv {

struct MotionServices : EventServices {
  // The ffmpeg arguments for hardware decoding: the current setting and the machine's hardware.
  std::function<std::vector<std::string>()> hwDecodeArgs;
  // The animation of an event's start cut from its recording, written to the absolute path out.
  std::function<Status(const Ctx& ctx, const wv::Camera& cam, int64_t atMs, const std::string& out)> gifFromRecording;
  // The account service's address as known ("" when none is).
  std::function<std::string()> knownHub;
};

}  // namespace wv
