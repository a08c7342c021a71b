// A recorded segment and the dated recordings tree as the other subsystems see them: the keep marks of
// the recordings table, the local dated folders, a newly listed recording, the stream a camera records,
// and the one way a file under the media folder is deleted.
//
// segments.h indexes the segments, retention.h deletes them by the owner's limits.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wv {

struct StreamsServices;  // streams/services.h
struct Camera;

// Keep marks (recordings.keep_until).
inline constexpr int64_t kKeepContinuous = 0;              // kept by the continuous-retention days
inline constexpr int64_t kKeepShort = -1;                  // neither continuous nor event footage
inline constexpr int64_t kKeepStarred = 4611686018427387903;  // 2^62-1: kept until the star is taken off

// The local date and time of a moment in Unix ms (the server's zone, as the dated folders use it).
std::tm localTime(int64_t unixMs);
// The dated folder of a local time: "YYYY-MM-DD".
std::string dayFolder(const std::tm& t);

// The longest time a recordings row spans, with room to spare (a listed duration never exceeds an
// hour): a safe lower bound on start for the range queries that look for rows overlapping a span.
inline constexpr int64_t kMaxRecordingSpanMs = 6 * 3'600'000;

// A newly listed recording, handed on for playback copies.
struct recSeg {
  int64_t ID = 0;
  std::string Camera;
  std::string Stream;
  int64_t Start = 0;  // Unix ms
  int64_t End = 0;
  std::string Path;
};

// The start carried by a working-folder name ("<stream>-YYYYMMDD-HHMMSS", without ".mp4") in Unix
// seconds: the recorder's ffmpeg runs in UTC, so the digits are UTC. Nothing when the name carries no
// valid time.
std::optional<int64_t> workingNameStart(std::string_view stem);

// The stream a recorder writes for a stream setting of the camera: "sub" only when the setting is "sub"
// and the camera has a sub link; any other setting is "main". Rows, checks and plans use the same choice.
std::string recordedStream(const Camera& cam, std::string_view setting);

// The ffprobe beside the configured ffmpeg when there is one, else "ffprobe" from the search path.
std::string ffprobePath(StreamsServices& svc);

// How a removal went when it did not fail.
enum class Removed { removed, missing };

// The one way anything under the media folder is deleted. Removes the file at path (folder: the
// empty folder) when, after resolving "." and "..", it lies strictly below one of the roots, compared
// folder by folder ("/m/recordings2" is not below "/m/recordings"). The folders from the root down are
// opened one at a time without following links, so a link cannot lead the removal out of the root (a
// link as the last part is itself removed, never its target). Empty, relative and outside paths are
// refused. "No such file" is not a failure: it gives Removed::missing.
Result<Removed> removeWithin(const std::vector<std::string>& roots, const std::string& path, bool folder = false);
// removeWithin for the media folder: the current one and the configured one.
Result<Removed> removeMedia(StreamsServices& svc, const std::string& path, bool folder = false);

// The pre-event margin of a camera whose recording has no margin set.
inline constexpr int64_t kDefaultPreMs = 5000;

// A camera's days to keep: its own number when set (1 or more), else the global one.
inline int effectiveDays(int own, int global) { return own >= 1 ? own : global; }

}  // namespace wv
