// RecorderManager: records every camera by running one ffmpeg per camera and stream.
//
// Each ffmpeg reads the stream engine's local restream, cuts fragmented MP4 segments at clock-time
// boundaries into the camera's working folder ("recordings/<camera>/_live" under the media folder) and
// prints each finished segment as a CSV line on its standard output. The manager hands every such
// segment to segment indexing (segments.h), which moves it into the dated tree and lists it. ffmpeg
// runs with TZ=UTC0, so working-folder names carry UTC and the hour repeated when daylight saving ends
// never gives two segments one name.
//
// Locks: the record lock, the recorder table's (base/runs.h), the watch lock and the open-files lock
// are each taken alone. The registry's lock is never taken while one of them is held, and no ffmpeg is started
// or waited for under them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/json.h"
#include "core/camera.h"
#include "streams/ffmpeg.h"
#include "streams/segment.h"

namespace wv {

struct StreamsServices;  // streams/services.h
class Supervisor;

// One recorder as Status reports it (the JSON names are those of the record).
struct recorder {
  std::string key;     // camera id "/" stream
  std::string cam;     // camera id
  std::string stream;  // "main" or "sub"
  std::string sig;     // what the recorder was made from; any change makes a new one
  std::string Status;  // "starting", "recording", "retrying" or "stopped"
  std::string Error;   // the last failure text
  int64_t Started = 0;      // Unix ms when the recorder was made
  int64_t LastSegment = 0;  // Unix ms when a segment line last arrived; 0: none yet
  int Restarts = 0;         // failures so far
  bool useAAC = false;      // audio is encoded as AAC (the camera's audio cannot be copied into MP4)
  std::optional<TimePoint> lastFailNote;  // steady time of the last footage-log note
  TimePoint wroteAt{};      // steady time of the last finished segment, or of the recorder's making
  int64_t quietMs = 0;      // in Status's copies: how long (steady ms) the recorder has written nothing

  static constexpr auto jsonFields() {
    using R = recorder;
    return json::fields(json::field("status", &R::Status), json::field("error", &R::Error, json::omitEmpty),
                        json::field("started", &R::Started), json::field("lastSegment", &R::LastSegment),
                        json::field("restarts", &R::Restarts));
  }
};

// One wanted recorder.
struct recPlan {
  Camera cam;
  std::string stream;
  std::string sig;
};

// A segment file left in a working folder by an earlier run.
struct orphanSegment {
  std::string cam;
  std::string stream;
  std::string path;
};

class TimeSource;

// A recorder that has written nothing for longer than a segment and a margin (30 s: a segment ends at
// the first key frame after its time, and a first one also waits for the connection). Its camera
// sends no video the server keeps, whatever the engine reports of the stream. segmentSec: the
// setting (0 or less: 60 s).
bool recorderSilent(const recorder& r, int segmentSec);

class RecorderManager {
 public:
  RecorderManager();  // without services: records nothing (tests derive fakes from it)
  explicit RecorderManager(StreamsServices& svc);
  virtual ~RecorderManager();
  RecorderManager(const RecorderManager&) = delete;
  RecorderManager& operator=(const RecorderManager&) = delete;

  // The segments left in the working folders, found at start before any recorder runs.
  virtual std::vector<orphanSegment> Prepare(const std::vector<Camera>& cams);
  // Indexes them, one at a time (a background task of the start).
  virtual void RecoverSegments(const std::vector<orphanSegment>& left);
  // Starts, restarts and stops recorders to match the plan of this camera list.
  virtual void Sync(const std::vector<Camera>& cams);
  // Cancels every recorder and waits up to `within` for them to close their segments.
  virtual void stopAll(Duration within);
  // A copy of every recorder record by key, with quietMs as of now.
  virtual std::map<std::string, recorder> Status() const;
  // Some process holds this file open (it is still being written): sweeps leave it. Any process
  // counts, not only this run's recorders (a writer left by an earlier run too). The processes are
  // scanned once for the many files of a sweep: see isOpen in recorder.cpp for when a scan is reused.
  virtual bool isOpen(const std::string& path) const;

  // The wanted recorders by key.
  std::map<std::string, recPlan> plan(const std::vector<Camera>& cams) const;
  // The ffmpeg arguments (after the program name) of a recorder writing its list to `listTarget`.
  std::vector<std::string> args(const Camera& cam, const recorder& r, std::string_view listTarget) const;

  // One line of ffmpeg's segment list: the finished file and its duration in seconds.
  struct ListLine {
    std::string path;
    double durSec = 0;
  };
  // Reads a segment-list line ("file,start,end") of a camera's recorder; nothing when it is no segment
  // line. The file is always taken as a base name inside the camera's "_live" folder, whatever folder
  // the line names; an unreadable time counts as 0.
  std::optional<ListLine> parseListLine(std::string_view cam, std::string_view line) const;

  // Seams for tests, set before the first Sync: the wait between runs (ends early with its context),
  // the clock (wall: Started, LastSegment; steady: run lengths, the spacing of footage notes), the
  // time without a new segment after which ffmpeg is killed (given the segment-length setting), the
  // time from the interrupt to the kill when a recorder is stopped, segment indexing and the
  // footage-log note.
  std::function<bool(const Ctx&, Duration)> sleep;
  const TimeSource* time = &systemTime();
  std::function<Duration(int segmentSec)> stallAfter;
  Duration killAfter = std::chrono::seconds(6);
  std::function<bool(std::string_view cam, std::string_view stream, const std::string& path, double durSec)>
      index;
  std::function<void(std::string_view cam, std::string_view kind, std::string_view detail)> note;

 private:
  struct Impl;
  struct Rec;
  void run(const std::shared_ptr<Rec>& r);
  // One ffmpeg run: nothing when it was stopped, else its failure text.
  std::optional<std::string> runOnce(Supervisor& sup, const Camera& cam, const std::shared_ptr<Rec>& r);
  // Indexes one list line; gives whether it was a segment line.
  bool handleLine(const std::string& cam, const std::shared_ptr<Rec>& r, std::string_view line);
  // Indexes the recorder's files left in the working folder once its ffmpeg has ended.
  void indexLeftovers(const std::string& cam, const std::shared_ptr<Rec>& r);
  void setStatus(const std::shared_ptr<Rec>& r, std::string_view status, std::string_view err);
  // The one task that keeps the clocks of every running ffmpeg, and its end.
  void watch();
  void endWatch();
  // The camera's working folder; nothing for a text that is no camera id.
  std::optional<std::string> liveDir(std::string_view cam) const;
  // The work of Prepare (segments.cpp, with RecoverSegments).
  std::vector<orphanSegment> leftoverSegments(const std::vector<Camera>& cams);
  StreamsServices* svc_ = nullptr;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wv
