// Event videos: one short H.264 MP4 per closed event, covering the event with the camera's margins
// before and after it, cut from the recorded segments and re-encoded to fit a size box.
//
// Files: "events"/<camera>/<local day of the start>/"<id>.mp4" ("fast", at most 2560 × 1080) or
// "<id>-hd.mp4" ("hd", at most 3840 × 1440). The encoder writes a temporary of the media store, renamed
// into place only when it has content, so a killed encoder leaves nothing under the final name (and the
// next start sweeps the temporary); the segment list is a temporary too, living only while ffmpeg runs. A
// file counts only with a size above 0.
//
// With a hardware encoder the video is made ahead of time after the event closes (and once for the
// last day's events after a start), when the machine is not busy; elsewhere it is made in software the
// first time someone asks. While the footage of the window's end is still being written, a request
// gets an early copy that is sent once and deleted. Videos older than 14 days are pruned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

struct MediaServices;  // media/services.h
class Request;
class Response;
struct Event;

// The event video's path below the media folder for the quality ("hd", anything else: "fast"); empty
// when the event's camera id is not a plain file name.
std::string viewRel(MediaServices& svc, const Event& ev, std::string_view quality);

// The event's window in Unix ms: from its start less the camera's "record.preSec" seconds to its end
// (now while it is open) plus "record.postSec" (5 and 10 when the camera is no longer known).
std::pair<int64_t, int64_t> eventWindow(MediaServices& svc, const Event& ev);

// Whether the one-minute load average is above twice the number of processors (never when
// /proc/loadavg cannot be read).
bool serverBusy();
// The same for a /proc/loadavg text and a processor count.
bool loadIsBusy(std::string_view loadavg, long processors);

// Background task of a closed event: with a hardware encoder, waits up to 5 minutes for the footage
// and a quiet machine, then makes the video.
void prepareEventVideo(MediaServices& svc, const Ctx& ctx, int64_t id);

// One pass, 2 minutes after the start: with a hardware encoder, makes the missing videos of the last
// 24 hours' closed events.
void backfillEventVideos(MediaServices& svc, const Ctx& ctx);

// Makes the event's video in its place unless it is there; one rendering per event and quality at a
// time (a second waits, then finds the file).
Status renderEventVideo(MediaServices& svc, const Ctx& ctx, const Event& ev, std::string_view quality);

// Renders the event's video into out (nothing to do when out has content), holding one encoder slot;
// announce sends the live message "event_media" {"id", "video": true}.
Status renderEventVideoTo(MediaServices& svc, const Ctx& ctx, const Event& ev, std::string_view quality,
                          const std::string& out, bool announce);

// Whether the recordings already reach the end of the window of the (closed) event.
bool footageCovers(MediaServices& svc, const Event& ev);

// The paths of the stream's segments overlapping [fromMs, toMs), oldest first, and the start of the
// first (-1 when none).
struct SegmentSpan {
  std::vector<std::string> paths;
  int64_t firstStart = -1;
};
Result<SegmentSpan> segmentsFor(MediaServices& svc, std::string_view cameraID, std::string_view stream, int64_t fromMs,
                                int64_t toMs);

// GET /api/events/{id}/view.mp4 in quality "fast" or "hd": 409 while the event is open, an early copy
// while its footage is still being written, else the stored video (made first when missing).
void serveEventVideo(MediaServices& svc, Response& res, Request& req, const Event& ev, std::string_view quality);

// Deletes event videos older than 14 days, at most once every 6 hours.
void pruneEventVideos(MediaServices& svc);

}  // namespace wv
