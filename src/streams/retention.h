// Retention: the one pass that deletes footage, event pictures and old rows by the owner's limits, and
// the storage report.
//
// What a pass deletes, in order:
//   1. per camera: segments that serve nothing (keep mark -1) once they ended 10 minutes ago; continuous
//      footage past the camera's keep-days (event footage only once its keep mark has passed too); then
//      the camera's size cap;
//   2. footage of cameras that no longer exist, past the global keep-days;
//   3. the total size cap; 4. the free share of the disk (oldest first, starred footage excepted, only as
//      many bytes as the disk lacks);
//   5. events past their keep-days, collection items, segments a recorder left unlisted in a working
//      folder ("_live"), which are listed, not deleted, and exports past their age or their budget;
//   then the neighbours' housekeeping (database copy, event videos, playback copies, activity lines,
//   expired sessions, the alert-settings cache).
//
// Invariants the pass keeps:
//   - A file is removed only through the containment helper behind removeWithin, which refuses
//     anything outside the media folder, walking the path below the root one folder at a time without
//     following links; a batch keeps the folder it reached open for the files beside it.
//   - A row goes only after its file is gone (removed now, or already missing). A file that cannot be
//     removed keeps its row, so nothing on disk becomes untracked, and the same row is tried again at
//     the next pass. Within a pass it is logged at most once, and every rule looks past it when it picks its
//     next rows: the rest of its batch and of the store is deleted as if it were not there, and the
//     space rule tells the owner when such files are all that is left to free.
//   - Footage of an event still in progress is never deleted by any rule, however long the event runs.
//   - Footage the size caps or the space rule delete before the age rules would have is reported per
//     camera ("storage|<camera>|early-delete", with the amount), whether or not any of it is left.
//   - Every selection is bounded and goes through an index, so a pass costs about what it deletes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "core/util.h"
#include "store/db.h"
#include "streams/segment.h"

namespace wv {

struct StreamsServices;  // streams/services.h
class Router;

// What retention keeps for the application: the pass flag, the clock's offset at the last pass and
// what the short-footage rule has already gone through.
struct RetentionState {
  explicit RetentionState(const TimeSource& time) : clock(time) {}
  std::atomic<bool> running{false};
  // Ages are wall-clock ages: a pass that finds the wall clock set since the last one deletes nothing by
  // age, as the ages it would read are not the footage's.
  JumpDetector clock;
  // Per camera: every -1 row with end before `cutoff` and id at most `maxID` has been dealt with, but
  // for the rows in `stuck`, whose files could not be removed and are tried again at the next pass.
  struct ShortMark {
    int64_t cutoff = 0;
    int64_t maxID = 0;
    std::vector<int64_t> stuck;
  };
  std::map<std::string, ShortMark> shortMarks;
  int64_t marksSince = 0;
};

// What a pass reads from outside the database, replaceable in tests. Time is the services'.
struct RetentionEnv {
  // Free and total bytes of the file system that holds a folder (the recordings disk).
  std::function<DiskSpace(const std::string&)> disk = diskFree;
  // One row of the footage log.
  std::function<void(StreamsServices&, std::string_view camera, std::string_view kind, std::string_view detail)> note;
  // Lists a segment file found in a working folder (indexSegment by default).
  std::function<bool(StreamsServices&, std::string_view cam, std::string_view stream, const std::string& path,
                     double durSec)>
      index;
};

// A pass 20 seconds after start, then at every 5-minute tick from the start, until ctx ends.
void retentionLoop(StreamsServices& svc, const Ctx& ctx);
// The same schedule with its clock, its wait and its pass given (tests). A pass that overruns one or
// more ticks is followed by one pass at once, then the ticks go on.
void retentionLoop(const Ctx& ctx, const std::function<bool(const Ctx&, Duration)>& sleep,
                   const std::function<TimePoint()>& clock, const std::function<void()>& pass);

// One pass. Gives false, doing nothing, when another pass with these services is running.
bool RunRetention(StreamsServices& svc);
bool RunRetention(StreamsServices& svc, const RetentionEnv& env);

// Deletes the oldest footage that is neither starred nor part of an event in progress until the
// camera's (empty: all cameras') sizes add up to at most limit bytes; gives the rows deleted.
int trimToSize(StreamsServices& svc, std::string_view camera, int64_t limit);
// While the recordings disk has less than percent free, deletes the oldest such footage up to the bytes
// it lacks, measuring again after each batch; gives the rows deleted. Raises "full-other" when deleting
// does not free the disk, and "undeletable" (naming the first file and its error) when the disk stays
// short with nothing left to delete but files that cannot be removed.
int keepFreeSpace(StreamsServices& svc, const RetentionEnv& env, double percent);
// Deletes unstarred events past their camera's (or, for cameras that no longer exist, the global)
// event keep-days.
void cleanEvents(StreamsServices& svc);
// Lists segment files of the working folders that are over 10 minutes old, not being written and
// without a row.
void cleanOrphanLive(StreamsServices& svc, const RetentionEnv& env);

// Removes folder when it is empty, then its parent, at most three levels, never root or anything not
// below it.
void removeEmptyUp(const std::string& folder, const std::string& root);

// Deletes events with their pictures, videos and learning examples, given the rows (id, snapshot,
// gif) of a selection.
using EventFileRows = std::vector<std::tuple<int64_t, std::string, std::string>>;
void deleteEventRows(StreamsServices& svc, const EventFileRows& rows);

namespace detail {
DB& retentionDB(StreamsServices& svc);
}

// deleteEventRows for the rows a query selecting id,snapshot,gif from events gives; a failing query
// deletes nothing.
template <class... A>
void deleteEvents(StreamsServices& svc, std::string_view query, const A&... args) {
  auto rows = detail::retentionDB(svc).query<int64_t, std::string, std::string>(query, args...);
  if (rows) deleteEventRows(svc, *rows);
}

// One camera stream's footage in the storage report.
struct StorageGroup {
  int64_t Segments = 0;
  int64_t Bytes = 0;
  int64_t Oldest = 0;  // smallest start, Unix ms
  int64_t Newest = 0;  // largest end, Unix ms
  double BytesPerDay = 0;  // bytes per day of recorded time; 0 for a minute or less of it

  static constexpr auto jsonFields() {
    using R = StorageGroup;
    return json::fields(json::field("segments", &R::Segments), json::field("bytes", &R::Bytes),
                        json::field("oldest", &R::Oldest), json::field("newest", &R::Newest),
                        json::field("bytesPerDay", &R::BytesPerDay));
  }
};

// The collections' share of the storage, as the report shows it.
struct CollectionsShare {
  int64_t Items = 0;        // collection items
  int64_t Bytes = 0;        // their total size
  int64_t Starred = 0;      // of which starred
  int64_t Collections = 0;  // collections that exist

  static constexpr auto jsonFields() {
    using R = CollectionsShare;
    return json::fields(json::field("items", &R::Items), json::field("bytes", &R::Bytes),
                        json::field("starred", &R::Starred), json::field("collections", &R::Collections));
  }
};

// What the recordings store holds.
struct StorageUse {
  std::string Path;  // the recordings disk folder
  uint64_t Free = 0;
  uint64_t Total = 0;
  int64_t Used = 0;  // bytes over every group
  std::map<std::string, std::map<std::string, StorageGroup>> Cameras;  // camera id -> stream -> group
  CollectionsShare Collections;

  static constexpr auto jsonFields() {
    using R = StorageUse;
    return json::fields(json::field("path", &R::Path),   json::field("free", &R::Free),
                        json::field("total", &R::Total), json::field("used", &R::Used),
                        json::field("cameras", &R::Cameras), json::field("collections", &R::Collections));
  }
};

StorageUse StorageStats(StreamsServices& svc);

// POST /api/storage/cleanup (admin): starts a pass in the background and answers {"ok": true}.
void routesRetention(Router& r, StreamsServices& svc);

}  // namespace wv
