// PreBuffer: a rolling record of the last half minute of every buffered camera's sub stream.
//
// For each camera that wants one, ffmpeg copies the video of the engine's local restream of the sub
// stream (no decoding, no audio) into one-second MPEG-TS files, "seg_000.ts" to "seg_029.ts" used in
// turn, and names each finished file on its standard output. The run turns those lines into a list of
// at most 27 segments with wall-clock start and end times, so a file is overwritten only after it has
// left the list. prerollClip joins the segments around a moment into one clip (the lead-in of an
// event's animation); the visit tracker reads the newest segment as its current frame.
//
// On disk: one root folder, 0700 and ours (see prepareRoot), in memory-backed storage where there is
// one. Every run has a folder of its own in the root, "<camera>.<pid>.<n>", which the run removes when
// it ends: a run that replaces another never loses its files to its predecessor's clean-up, and two
// servers sharing a root never touch each other's. Folders left by a process that no longer exists
// (a crash) are removed the first time the root is used. Joined clips go to "_clips" in the root,
// named after the clip and our process id, written 0600 through the media store's temporaries (in
// "_clips/.partial") and put in place whole; clips and temporaries of a process that is gone go with
// that first use too.
//
// Lock order: The registry's lock is never taken while the run table's (base/runs.h) is held; no run is started
// or waited for under it.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/runs.h"
#include "base/tasks.h"
#include "streams/preroll.h"

namespace wv {

struct StreamsServices;  // streams/services.h
class MediaStore;
class Supervisor;
struct Camera;
struct Settings;

// One segment of a buffer: its file and its wall-clock span in Unix ms.
struct bufSeg {
  std::string Path;
  int64_t Start = 0;
  int64_t End = 0;

  bool operator==(const bufSeg&) const = default;
};

// A camera's segment list, oldest first. It is replaced and copied whole, under its lock.
class prebufCam {
 public:
  void set(std::vector<bufSeg> segs);
  std::vector<bufSeg> snapshot() const;

 private:
  mutable std::mutex mu_;
  std::vector<bufSeg> segs_;
};

// The segments picked for a window, and the window itself (Unix ms).
struct BufWindow {
  std::vector<bufSeg> segs;
  int64_t start = 0;
  int64_t end = 0;
};

// One line of ffmpeg's CSV segment list: the file name and its start and end in stream seconds.
struct SegLine {
  std::string name;
  double start = 0;
  double end = 0;
};

// The lead-in of event animations in whole seconds: a stored 0 means 3; below 0 no buffer runs.
int effectiveGifPreSec(const Settings& s);

// The camera is buffered: the lead-in is above 0, the camera is enabled and has a sub-stream link.
bool prebufWanted(const Settings& s, const Camera& cam);
bool prebufWanted(const StreamsServices& svc, const Camera& cam);

// What a run is made from: the sub stream's restream address followed directly by the sub link.
std::string prebufSig(int rtspPort, const Camera& cam);

// The buffer's root: WV_PREBUF_DIR when set; else "/dev/shm/wv-prebuf" when /dev/shm is a folder we
// may write in; else "wv-prebuf" in TMPDIR, or in /tmp when TMPDIR is empty.
std::string prebufRoot();

// Makes the root (and its parents) 0700 when missing, then checks it: a folder, not a symbolic link,
// owned by this process's user. Group or other access is taken away; a sticky (shared) folder is
// refused rather than taken over. The error says which check failed.
Status prepareRoot(const std::string& root);

// The camera's folder name in the root: the id with every "/", "\" and ".." made "_" (one pass).
std::string prebufDirName(std::string_view id);

// Reads one segment-list line; nothing when it is not one.
std::optional<SegLine> parseSegLine(std::string_view line);

// The pure choice of segments for the window [from, to) around the moment at (Unix ms): never across
// a hole of more than 400 ms, covering the moment and at least a second after it.
std::optional<BufWindow> pickWindow(std::vector<bufSeg> segs, int64_t from, int64_t to, int64_t at);

// Concatenates the segment files into out (0600), written through the store's temporary and put in
// place whole. No part of a clip is left behind on failure.
Status joinSegments(MediaStore& store, const std::vector<bufSeg>& segs, const std::string& out);

class PreBuffer {
 public:
  PreBuffer();  // without services: buffers nothing (tests derive fakes from it)
  explicit PreBuffer(StreamsServices& svc);
  virtual ~PreBuffer();  // cancels every run and waits for its task
  PreBuffer(const PreBuffer&) = delete;
  PreBuffer& operator=(const PreBuffer&) = delete;

  // Starts, restarts (signature changed) and stops runs to match the cameras. Never waits for a run.
  virtual void Sync(const std::vector<Camera>& cams);
  // Stops every run and waits for them, at most stopWait in all.
  virtual void StopAll();

  // Joins the buffered footage around `at` (Unix ms), from `before` seconds before to `after` seconds
  // after it, into "_clips/<name>.<pid>.ts" in the root. Fails with "no pre-event buffer" when the buffer
  // does not cover the moment. The caller removes the clip when done with it.
  virtual Result<PrerollClip> prerollClip(const Ctx& ctx, const Camera& cam, int64_t at, int before, int after,
                                          std::string_view name);

  // Waits briefly (until a segment ends at or after `to`, at most until to + 4 s) for the camera's
  // buffer to cover the window, then picks the segments. Nothing when there is no run, no segment, or
  // the newest segment ended more than 5 s before `at`.
  std::optional<BufWindow> window(const Ctx& ctx, std::string_view id, int64_t from, int64_t to, int64_t at);

  // The running buffer of a camera (a new one after each restart), or none.
  std::shared_ptr<prebufCam> buffer(std::string_view id) const;

  // ffmpeg's arguments (after the program name) for a camera writing into folder.
  std::vector<std::string> args(const Camera& cam, const std::string& folder) const;

  // Seams, set before the first Sync: the root folder, the clock (wall: segment times; steady: life
  // lengths and the wait for a window), the wait between ffmpeg lives and between polls of window
  // (ends early with its context; gives false then), and the most StopAll waits.
  std::string root;
  const TimeSource* time = &systemTime();
  std::function<bool(const Ctx&, Duration)> sleep;
  Duration stopWait = std::chrono::seconds(3);

 private:
  void run(const Ctx& ctx, const std::string& id, const std::string& folder, std::shared_ptr<prebufCam> buf);
  std::string runOnce(Supervisor& sup, const Ctx& ctx, const Camera& cam, const std::string& folder, prebufCam& buf);
  // Checks the root; the first time it passes, clears the folders of dead processes from it.
  Status checkRoot();

  StreamsServices* svc_ = nullptr;
  std::string ffmpeg_;  // from the configuration, which never changes
  int rtspPort_ = 0;
  std::mutex sweepMu_;  // guards swept_ and the setting of clips_
  bool swept_ = false;
  std::unique_ptr<MediaStore> clips_;  // the root's whole-file writes, made with the first sweep
  TaskGroup tasks_;  // its destructor ends and joins the runs before the rest goes
  RunSet<prebufCam> runs_{tasks_};  // by camera id: each run's buffer
};

}  // namespace wv
