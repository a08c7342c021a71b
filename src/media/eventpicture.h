// Event pictures made after the fact, for events whose live snapshot failed or that have none: first
// the live streams once more, then a frame cut from the event's footage (its event video, else the
// recording segment covering its start, decoding key frames only before decoding fully).
//
// Whatever makes it, a picture is written to a temporary file "<id>-*.part" in its folder and renamed
// into place, recorded as the event's snapshot and announced with the live message "event_media". All
// makers of one event's picture take the event's lock and look for a picture first, so an event never
// gets two; an event deleted meanwhile keeps no file and sends no message.
//
// A browser asking for the picture of an event without one queues it (200 places, one worker) and
// waits up to 2 seconds; a failure blocks further on-demand attempts for that event for 10 minutes.
// Three minutes after a start one pass makes the missing pictures of the last week's closed events.
// Everything yields to a busy machine (serverBusy).
#pragma once

#include <cstdint>
#include <string>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

struct MediaServices;  // media/services.h
struct Event;

// The picture's path below the media folder: "events/<camera>/<local day of the start>/<id>.jpg";
// empty when the camera id is not a plain file name.
std::string eventPictureRel(const Event& ev);

// Tries again for a new event's picture, whose live snapshot failed, storing it at rel: the live sub
// and main streams once each, then the footage every 10 seconds for 6 minutes.
void retryEventPicture(MediaServices& svc, const Ctx& ctx, int64_t id, const std::string& camera,
                       const std::string& rel);

// Makes the event's picture from its footage in one encoder slot; gives its path below the media
// folder (the picture it already has, when another maker was first).
Result<std::string> eventPicture(MediaServices& svc, const Ctx& ctx, const Event& ev);

// Whether the event's footage exists yet: its event video, or a recording around its start.
bool pictureSourceReady(MediaServices& svc, const Event& ev);

// The full path of the event's video ("fast", then "hd") when one has content; else empty.
std::string eventVideoFile(MediaServices& svc, const Event& ev);

// Stores the JPEG as the picture of the event at rel unless the event is gone or has one already.
bool storeEventPicture(MediaServices& svc, int64_t id, const std::string& rel, const std::string& jpeg);
// The same for a caller that holds the event's lock (and has looked for a picture).
bool storeEventPictureLocked(MediaServices& svc, int64_t id, const std::string& rel, const std::string& jpeg);

// For a browser asking for the picture of an event without one: queues the event and waits briefly;
// gives the picture's path below the media folder, or empty (the picture then arrives through the
// live message).
std::string pictureOnDemand(MediaServices& svc, const Ctx& ctx, const Event& ev);

// The queue's worker: makes the queued events' pictures one at a time until ctx ends.
void pictureWorker(MediaServices& svc, const Ctx& ctx);

// One pass, 3 minutes after the start: the missing pictures of the last week's closed events.
void backfillEventPictures(MediaServices& svc, const Ctx& ctx);

}  // namespace wv
