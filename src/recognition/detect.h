// Object detection on event pictures: the camera's detector choice run on a new event's picture, which
// may report a better label for the event.
//
// Until it is built, this is its seam.
#pragma once

#include <cstdint>
#include <string>

#include "base/ctx.h"

namespace wv {

class App;

// Runs the camera's detector choice on the event's picture. Not available yet: does nothing.
inline void detectObjects(App& app, const Ctx& ctx, int64_t id, const std::string& camera, const std::string& jpeg) {
  (void)app, (void)ctx, (void)id, (void)camera, (void)jpeg;
}

}  // namespace wv
