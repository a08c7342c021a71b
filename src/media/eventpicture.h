// Event pictures cut from the recordings, for events that got none from the live stream.
//
// Until they are built, these are their seams.
#pragma once

#include <cstdint>
#include <string>

#include "base/ctx.h"

namespace wv {

class App;
struct Event;

// Queues the event for a picture from the recordings and waits briefly for it; gives the picture's
// path below the media folder, or empty. Not available yet: empty.
inline std::string pictureOnDemand(App& app, const Ctx& ctx, const Event& ev) {
  (void)app, (void)ctx, (void)ev;
  return {};
}

// Tries again for a new event's picture, whose live snapshot failed, at rel below the media folder.
// Not available yet: the event keeps no picture.
inline void retryEventPicture(App& app, const Ctx& ctx, int64_t id, const std::string& camera,
                              const std::string& rel) {
  (void)app, (void)ctx, (void)id, (void)camera, (void)rel;
}

// Makes the missing pictures of the last week's closed events once. Not available yet: returns at once.
inline void backfillEventPictures(App& app, const Ctx& ctx) { (void)app, (void)ctx; }

}  // namespace wv
