// The queue of playback copies: one worker, started by the first job, makes one copy at a time outside
// the encoder slots. Urgent jobs (a viewer waiting, the look-ahead) go to the front, the latest first;
// ordinary jobs (new footage, the backfill) go to the back and wait while the machine is loaded or short
// of space. At most 10 jobs that nobody waits for stay in the list (ordinary ones, and urgent ones whose
// viewer left): the oldest beyond that end with "copy skipped: too many waiting". A job a viewer still
// waits for is never dropped.
//
// The queue also keeps what copies remember per process: the failure memory, the frame-rate cache and
// the time of the last prune.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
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
#include "base/sync.h"
#include "core/util.h"
#include "streams/segment.h"

namespace wv {

struct MediaServices;  // media/services.h

// One copy to make.
class viewJob {
 public:
  viewJob(recSeg seg, std::string quality, bool urgent);

  const recSeg seg;
  const std::string quality;
  const std::string key;  // "<id>-<quality>"

  // Waits until the job has ended (made, failed or dropped); false when ctx ended first. While it waits
  // the job counts as watched and is never dropped.
  bool wait(const Ctx& ctx);
  // The job's error once it has ended; empty on success.
  std::string err() const;
  bool done() const;
  bool urgent() const { return urgent_.load(); }
  int waitCount() const { return waiters_.load(); }
  // Ends the job with an error (empty: made) and wakes its waiters. Only the first call counts.
  void finish(std::string err);

 private:
  friend class viewQueue;
  std::atomic<bool> urgent_;  // changed under the queue's lock, only ever to true
  uint64_t seq_ = 0;          // order of arrival (or of promotion), guarded by the queue's lock
  std::atomic<int> waiters_{0};
  mutable std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  std::string err_;
};

// What the queue reads from outside, replaceable in tests.
struct ViewEnv {
  // Steady time: the failure memory, the caches, the prune's spacing; wall time: what the prune and the
  // backfill pick. The application's clock once the queue is made.
  const TimeSource* time = &systemTime();
  // The one-minute load average; none when it cannot be read (then the machine is never busy).
  std::function<std::optional<double>()> loadAvg = readLoadAvg;
  unsigned cpus = defaultCPUs();
  std::function<DiskSpace(const std::string&)> disk = diskFree;  // the media folder's disk
  // Makes one copy (makeView by default).
  std::function<Status(MediaServices&, const Ctx&, viewJob&)> make;
  Duration recheck = std::chrono::seconds(15);      // an ordinary job held back looks again after this
  Duration backfillDelay = std::chrono::seconds(90);  // the backfill starts this long after it is asked
  Duration backfillStep = std::chrono::seconds(10);   // and waits for an idle queue in these steps

  static std::optional<double> readLoadAvg();
  static unsigned defaultCPUs();
};

class viewQueue {
 public:
  explicit viewQueue(MediaServices& svc);
  ~viewQueue();

  ViewEnv env;  // set before the first job

  // Adds a job or promotes the waiting one of the same key; starts the worker on first use.
  std::shared_ptr<viewJob> add(const recSeg& seg, std::string_view quality, bool urgent);
  // No job waiting (one being made does not count).
  bool idle();
  // The keys of the waiting jobs in the order they will be made (tests).
  std::vector<std::string> waitingKeys();

  // The machine is too loaded for background copies: load above twice the processors.
  bool busy() const;

  // Failure memory: a failed key blocks new attempts for 10 minutes.
  bool failedRecently(const std::string& key);
  void noteFailure(const std::string& key);
  void forgetFailure(const std::string& key);

  // The frame-rate cache: a rate measured less than 6 hours ago.
  std::optional<double> cachedRate(const std::string& camera);
  void cacheRate(const std::string& camera, double rate);

  // The prune's clock: true (and noted) when the last prune was 6 hours ago or more.
  bool pruneDue();

  std::atomic<bool> backfilling{false};

  // The folder of the copy being made ("views/<camera>/<day>" below the media folder), so the prune
  // never removes it between its making and ffmpeg's first write. Both hold `folderMu` while they
  // make, mark or remove folders.
  std::mutex folderMu;
  std::string making;

 private:
  void work(const Ctx& ctx);
  // Drops the oldest unwatched jobs beyond the limit, never `keep` (the job just asked for).
  void trimLocked(const std::shared_ptr<viewJob>& keep, std::vector<std::shared_ptr<viewJob>>& dropped);

  MediaServices& svc_;
  std::mutex mu_;
  std::list<std::shared_ptr<viewJob>> waiting_;
  std::map<std::string, std::shared_ptr<viewJob>, std::less<>> jobs_;
  WakeSignal wake_;
  bool started_ = false;
  bool stopped_ = false;  // the worker ended with the application
  bool noted_ = false;
  uint64_t seq_ = 0;

  std::mutex failMu_;
  std::map<std::string, int64_t, std::less<>> failed_;
  std::mutex rateMu_;
  std::map<std::string, std::pair<double, int64_t>, std::less<>> rates_;
  std::mutex pruneMu_;
  std::optional<int64_t> lastPrune_;  // steady ms of the last prune
};

// One entry of a copy folder, looked at without following links.
struct ViewEntry {
  std::string name;
  bool dir = false;
  bool file = false;  // a regular file
  int64_t size = 0;
  int64_t mtimeMs = 0;
};
// The entries of a folder below the media folder ("views/front"), sorted by name.
Result<std::vector<ViewEntry>> listViewDir(MediaServices& svc, std::string_view below);

// The application's queue, made on first use.
viewQueue& viewQ(MediaServices& svc);
// Adds a copy job (see viewQueue::add).
std::shared_ptr<viewJob> queueView(MediaServices& svc, const recSeg& seg, std::string_view quality, bool urgent);
bool viewQueueIdle(MediaServices& svc);
// The size of a regular file; 0 when it is missing or not one.
int64_t regularFileSize(const std::string& path);
// Makes one copy with the hardware encoder; ctx is the application's lifetime.
Status makeView(MediaServices& svc, const Ctx& ctx, viewJob& job);

}  // namespace wv
