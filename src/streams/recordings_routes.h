// The web API for looking back: the recorded segments and events of a camera over a span, the segment
// at a moment, a still frame from the recordings, exported clips and time-lapses; the event list, one
// event, its flags and label, and its media files (picture, animation, video, clip).
//
// The media work itself (frames, clips, re-encodes, event videos and pictures) belongs to the media
// code; the handlers reach it through RecordingsMedia.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

struct StreamsServices;  // streams/services.h
struct EventServices;    // events/services.h
class CoreHost;          // core/host.h
class Request;
class Response;
class Router;
struct Route;
struct Event;

// The event named by the route's {id} for a caller with a signed link to this path, or with a sign-in
// that may see the event's camera: an assistant key is refused, a wall screen sees as a viewer. Answers
// 401 or 404 itself and gives none then. The event comes from the event store of events, the sign-in
// from host.
std::optional<Event> eventForCaller(const EventServices& events, CoreHost& host, Route& r);

// The media operations the handlers hand work to; the composition root fills them with the media
// code's own, tests with stand-ins.
struct RecordingsMedia {
  // One JPEG at the moment, cut from the recording that covers it, scaled to the width.
  std::function<Result<std::string>(const Ctx&, std::string_view camera, int64_t atMs, int width)> frame;
  // The stream's recordings over the span as one MP4 in the media folder "exports"; gives its name.
  std::function<Result<std::string>(const Ctx&, std::string_view camera, std::string_view stream, int64_t startMs,
                                    int64_t endMs)>
      exportClip;
  // A sped-up MP4 of the span in "exports"; gives its name.
  std::function<Result<std::string>(const Ctx&, std::string_view camera, int64_t startMs, int64_t endMs, int factor)>
      timelapse;
  // A browser-compatible re-encode of a media file from an offset in seconds.
  std::function<void(Response&, Request&, const std::string& path, double ss)> compat;
  // The event's rendered video in quality "fast" or "hd".
  std::function<void(Response&, Request&, const Event&, std::string_view quality)> eventVideo;
  // A picture for an event without one, cut from the recordings; its path below the media folder or "".
  std::function<std::string(const Ctx&, const Event&)> pictureOnDemand;
  // The path of a segment's playback copy of a quality; "" when copies are not made.
  std::function<std::string(std::string_view camera, int64_t startMs, int64_t segID, std::string_view q)>
      recViewPath;
  // For a camera's timeline: whether a segment (id, start in Unix ms) has its fast playback copy.
  std::function<std::function<bool(int64_t segID, int64_t startMs)>(std::string_view camera)> viewReady;
};

// The event whose id is the path value "id" when the caller may see its camera; otherwise answers 404
// "event not found" and gives nothing.
std::optional<Event> eventForUser(const EventServices& events, Route& r);

// The value of an attachment's Content-Disposition header for a file name (RFC 6266): the name quoted,
// and for a name beyond printable ASCII also in its UTF-8 form. Nothing for a name that may not be
// offered as one: empty, or holding control characters, quotes, slashes or backslashes.
std::optional<std::string> attachmentDisposition(std::string_view name);

// GET /api/timeline, GET /api/recordings/{id}, GET /api/recordings/at, GET /api/frame, GET /api/events,
// GET, PATCH /api/events/{id}, POST /api/events/{id}/label, GET /api/events/{id}/{file} (it checks
// signed links and sessions itself), POST /api/export, GET /api/exports. The events come from the event
// store of events; host signs in the callers of the media files and keeps the export quota.
void routesRecordings(Router& r, StreamsServices& svc, std::shared_ptr<const RecordingsMedia> media,
                      const EventServices& events, CoreHost& host);

}  // namespace wv
