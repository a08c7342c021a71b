// Segment indexing: the dated recordings tree, the rows of the recordings table and their keep marks.
//
// See docs/recordings.md for what lies on disk versus in the table and how a start repairs a crash.
// A recorder leaves each finished segment in the camera's working folder
// ("recordings/<camera>/_live/<stream>-YYYYMMDD-HHMMSS.mp4", the start in UTC); indexSegment moves it to
// "recordings/<camera>/YYYY-MM-DD/HH/<stream>-HHMMSS.mp4" (the start in local time) and writes its row.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "streams/segment.h"

namespace wv {

struct StreamsServices;  // streams/services.h
struct Event;

// Moves a finished segment from a working folder into the dated tree and lists it. True once the row
// was handed to recordSegmentRow (written or not); false when the file was missing, under 1024 bytes
// (then deleted) or vanished during the move. durSec 0 or less (or above an hour): from the file's times.
bool indexSegment(StreamsServices& svc, std::string_view cam, std::string_view stream, const std::string& path,
                  double durSec);

// Writes one recordings row with its keep mark, retrying while the database is locked or busy.
void recordSegmentRow(StreamsServices& svc, std::string_view cam, std::string_view stream, const std::string& path,
                      int64_t start, int64_t end, int64_t size);

// The event keep mark of a span of a camera's footage, or 0 when no event overlaps it.
int64_t eventKeepUntil(StreamsServices& svc, std::string_view cam, int64_t start, int64_t end);

// Raises the keep marks of the footage around an event (its camera's margins); nothing when the
// camera is not configured.
void markEventFootage(StreamsServices& svc, const Event& ev);

// Lists the files of the dated tree from the last `window` that have no row; gives how many.
int reconcileFootage(StreamsServices& svc, Duration window);

// The duration of a media file by ffprobe, in seconds; 0 when unknown or above six hours.
double probeDuration(StreamsServices& svc, const std::string& path);

// How segment indexing passes time: the waits between attempts on a busy database and the wait for a
// leftover segment that was written to a moment ago. The function gives false when the wait was cut
// short (the context ended). Tests install one that records the waits instead of sleeping; an empty
// function restores sleepCtx.
void setSegmentSleep(std::function<bool(const Ctx&, Duration)> sleep);

}  // namespace wv
