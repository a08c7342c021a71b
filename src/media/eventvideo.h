// Event videos: the rendered video of a finished event, made on demand or ahead of time.
//
// Until they are built, these are their seams.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/ctx.h"

namespace wv {

class App;
class Request;
class Response;
struct Event;

// Serves the event's video in quality "fast" or "hd", making it first when needed.
// Not available yet: answers 501 with "event videos are not available yet".
void serveEventVideo(App& app, Response& res, Request& req, const Event& ev, std::string_view quality);

// The event video's path relative to the media folder. Not available yet: empty (no such file).
inline std::string viewRel(App& app, const Event& ev, std::string_view quality) {
  (void)app, (void)ev, (void)quality;
  return {};
}

// Makes the video of a closed event ahead of its first viewing. Not available yet: does nothing.
inline void prepareEventVideo(App& app, const Ctx& ctx, int64_t id) { (void)app, (void)ctx, (void)id; }

// Prepares event videos for the recent closed events once. Not available yet: returns at once.
inline void backfillEventVideos(App& app, const Ctx& ctx) { (void)app, (void)ctx; }

// Deletes event videos older than 14 days, at most once every 6 hours. Not available yet: does nothing.
inline void pruneEventVideos(App& app) { (void)app; }

}  // namespace wv
