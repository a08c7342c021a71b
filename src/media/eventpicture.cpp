/*
 * Finds or makes the missing still picture of an event, stores it as the event's snapshot and
 * tells browsers about it. The retry after a failed snapshot, the queue's worker and the backfill
 * pass all cut from footage through eventPicture, which takes the event's lock, reads the event
 * again, takes an encoder slot, runs ffmpeg and stores the result. Browser requests meet the
 * worker through the queue and the waiters map: a signal is registered first, then the id is
 * pushed, and the worker fires the signal when done. Failures, waiters and the worker flag in
 * EventMediaState are guarded by its mu.
 */
#include "media/eventpicture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <vector>

#include "base/files.h"
#include "base/log.h"
#include "base/media_store.h"
#include "base/process.h"
#include "base/random.h"
#include "base/root.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/registry.h"
#include "core/settings.h"
#include "core/settings_values.h"
#include "events/event.h"
#include "media/eventmedia.h"
#include "media/eventvideo.h"
#include "media/gifcrop.h"
#include "media/livegif.h"
#include "media/services.h"
#include "media/snapshot.h"
#include "recognition/detect.h"
#include "store/db.h"
#include "streams/ffmpeg.h"
#include "streams/names.h"
#include "streams/segment.h"

using namespace std::chrono_literals;

namespace wv {

namespace {

constexpr int64_t kBlockMs = 10 * 60 * 1000;  // a failure blocks on-demand attempts this long
constexpr int64_t kRetryMs = 6 * 60 * 1000;   // the retry looks at the footage this long
// Bounds a whole eventPicture call: the waits for the event's lock and an encoder slot count as
// well as up to three ffmpeg runs.
constexpr auto kPictureLimit = 60s;
constexpr auto kFrameLimit = 12s;
constexpr std::size_t kPictureErrTail = 2048;
constexpr std::size_t kMaxPicture = 32 * 1024 * 1024;

// A candidate input for the picture: extra input arguments, the file, and where the event starts in
// it (seconds).
struct source {
  std::vector<std::string> pre;
  std::string path;
  double off = 0;
};

// Records a failure to make the event's picture from its footage, dropping entries too old to block.
void noteFailure(EventMediaState& st, int64_t id) {
  const int64_t now = st.time->steadyMs();
  std::lock_guard lock(st.mu);
  // An entry is otherwise erased only when the same event is asked for again, so this sweep keeps
  // the map from collecting ids nobody opens.
  std::erase_if(st.failedAt, [&](const auto& kv) { return now - kv.second >= kBlockMs; });
  st.failedAt[id] = now;
}

// The rel path's parts, each a plain name; none when one is not.
std::optional<std::vector<std::string>> partsOf(const std::string& rel) {
  std::vector<std::string> parts;
  std::size_t from = 0;
  for (;;) {
    const std::size_t slash = rel.find('/', from);
    // For "a/b.jpg" the first round takes "a" and moves from to 2; the second finds no slash and
    // takes the rest, "b.jpg". Doubled or trailing slashes yield an empty part, which goes through
    // the same check.
    std::string part = rel.substr(from, slash == std::string::npos ? std::string::npos : slash - from);
    if (!PathPart::plain(part)) return std::nullopt;
    parts.push_back(std::move(part));
    if (slash == std::string::npos) return parts;
    from = slash + 1;
  }
}

void startWorker(MediaServices& svc) {
  EventMediaState& st = svc.eventMedia;
  {
    // Flag tested and set under one lock, so simultaneous requests start a single worker. The
    // spawn happens after the lock is released.
    std::lock_guard lock(st.mu);
    if (st.workerStarted) return;
    st.workerStarted = true;
  }
  svc.tasks.spawn([&svc](const Ctx& ctx) { pictureWorker(svc, ctx); });
}

// One ffmpeg run cutting a JPEG from the source; the picture or "<process error> <last lines>".
Result<std::string> cutPicture(MediaServices& svc, const Ctx& ctx, const source& src, int width) {
  std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "2"};
  args.insert(args.end(), src.pre.begin(), src.pre.end());
  // Placed before -i, -ss seeks in the input instead of decoding everything up to the offset. The
  // source's extra arguments are input options too, so they must also come before -i.
  args.insert(args.end(), {"-ss", fmt::format("{:.2f}", src.off), "-i", inputFile(src.path), "-an", "-frames:v", "1"});
  // min() keeps a small image from being enlarged, and its quotes stop the comma from ending the
  // filter. With width 640, a 1920x1080 frame becomes 640x360, while a 320 wide one stays 320; -2
  // keeps the ratio with an even height.
  if (width > 0) args.insert(args.end(), {"-vf", fmt::format("scale=w='min({},iw)':h=-2", width)});
  args.insert(args.end(), {"-pix_fmt", "yuvj420p", "-q:v", "4", "-f", "image2", "-c:v", "mjpeg", "pipe:1"});
  ChildSpec spec = niceFFmpeg(svc, std::move(args));
  // The second argument is overwritten only when the command runs through nice; without that test
  // an ffmpeg argument could be replaced.
  if (spec.program == "nice" && spec.args.size() > 1) spec.args[1] = "15";
  spec.errLimit = kPictureErrTail;
  spec.captureOutput = true;
  // One byte above the limit makes an oversized picture recognisable: output cut off at exactly
  // kMaxPicture would pass the size test below as a whole JPEG.
  spec.outputLimit = kMaxPicture + 1;
  auto run = runChild(ctx, spec);
  if (!run) return fail(run.error());
  if (run->ok() && !run->out.empty() && run->out.size() <= kMaxPicture) return std::move(run->out);
  // ffmpeg can succeed without writing a frame, for instance when the offset lies past the last
  // one. There is no process error then, hence the fixed text.
  const auto how = run->err();
  return fail(fmt::format("{} {}", how ? how->message() : std::string("ffmpeg gave no picture"),
                          lastLines(run->errTail, 2)));
}

}  // namespace

std::string eventPictureRel(const Event& ev) {
  if (ev.ID < 1 || !PathPart::plain(ev.Camera)) return {};
  return "events/" + ev.Camera + "/" + dayFolder(localTime(ev.Start)) + "/" + std::to_string(ev.ID) + ".jpg";
}

std::string eventVideoFile(MediaServices& svc, const Event& ev) {
  // The first quality with a regular, non-empty file wins. lstat does not follow links, so a
  // symbolic link under that name is passed over.
  for (const char* q : {"fast", "hd"}) {
    const std::string rel = viewRel(svc, ev, q);
    if (rel.empty()) continue;
    const std::string path = svc.reg.mediaPath() + "/" + rel;
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) return path;
  }
  return {};
}

bool pictureSourceReady(MediaServices& svc, const Event& ev) {
  if (!eventVideoFile(svc, ev).empty()) return true;
  // Matches the two searches in eventPicture. For an event starting at 100000, a recording that
  // ends at 100400 does not count, one that starts at 129000 does.
  auto n = svc.db.queryOne<int64_t>("SELECT COUNT(*) FROM recordings WHERE camera=? AND end > ? AND start < ?",
                                      ev.Camera, ev.Start + 500, ev.Start + 30'000);
  // A failed query counts as not ready, so callers come back later or skip the event.
  return n && *n && **n > 0;
}

// ---- Storing ----

bool storeEventPictureLocked(MediaServices& svc, int64_t id, const std::string& rel, const std::string& jpeg) {
  // At least one folder is required, so a picture never lands directly in the media folder.
  if (!partsOf(rel) || rel.find('/') == std::string::npos) return false;
  // The file is written before the event refers to it, so whoever reads the snapshot path finds a
  // picture there. The event is read back after both steps, because a check made earlier would
  // miss a deletion during the write.
  if (auto st = svc.mediaStore.writeFile(rel, jpeg, 0644); !st) {
    logf("event {}: can't save the picture: {}", id, st.error());
    return false;
  }
  svc.peers.setEventMedia(id, "snapshot", rel);
  auto ev = svc.peers.getEvent(id);
  if (!ev) {
    // Deleted while the picture was made: nothing of it stays.
    (void)removeMedia(svc.streams, svc.reg.mediaPath() + "/" + rel);
    return false;
  }
  svc.hub.send("event_media",
                  json::Raw{"{\"id\":" + std::to_string(id) + ",\"snapshot\":" + json::encode(rel) + "}"}, ev->Camera);
  return true;
}

bool storeEventPicture(MediaServices& svc, int64_t id, const std::string& rel, const std::string& jpeg) {
  // Waiting for the lock can last as long as another maker's work, so the event is read again
  // afterwards and a picture stored meanwhile is kept.
  auto held = svc.eventMedia.pictureLocks.lock(Ctx(), id);
  if (!held) return false;
  auto ev = svc.peers.getEvent(id);
  if (!ev || !ev->Snapshot.empty()) return false;
  return storeEventPictureLocked(svc, id, rel, jpeg);
}

// ---- Making ----

Result<std::string> eventPicture(MediaServices& svc, const Ctx& ctx, const Event& given) {
  auto held = svc.eventMedia.pictureLocks.lock(ctx, given.ID);
  if (!held) return fail(held.error());
  // The caller's copy may have aged while waiting for the lock; from here on the fresh record
  // counts. A picture made by another maker is returned without taking an encoder slot.
  auto ev = svc.peers.getEvent(given.ID);
  if (!ev) return fail(ev.error());
  if (!ev->Snapshot.empty()) return ev->Snapshot;
  const std::string target = eventPictureRel(*ev);
  if (target.empty()) return fail("no footage for this event yet");
  const int width = snapWidth(*svc.reg.Settings());

  // Candidates in order of preference; the first one that yields a picture ends the search.
  std::vector<source> sources;
  // The event video begins at the window's start, so the offset equals the camera's margin: with 5
  // seconds before the event it is 5.0.
  if (std::string video = eventVideoFile(svc, *ev); !video.empty())
    sources.push_back({{}, video, static_cast<double>(ev->Start - eventWindow(svc, *ev).first) / 1000});
  // Wants a segment that covers the start and runs more than 500 ms beyond it. The comparison
  // sorts as 1 or 0, so DESC puts the sub stream first.
  auto seg = svc.db.queryOne<std::string, int64_t>(
      "SELECT path,start FROM recordings WHERE camera=? AND start <= ? AND end > ? ORDER BY stream='sub' DESC LIMIT 1",
      ev->Camera, ev->Start, ev->Start + 500);
  // Only when the query worked but found no row: take the earliest segment that begins within 30
  // seconds after the event's start.
  if (seg && !*seg)
    seg = svc.db.queryOne<std::string, int64_t>(
        "SELECT path,start FROM recordings WHERE camera=? AND start > ? AND start < ? ORDER BY start, stream='sub' DESC "
        "LIMIT 1",
        ev->Camera, ev->Start, ev->Start + 30'000);
  if (seg && *seg) {
    const auto& [path, start] = **seg;
    // A segment begun at 95000 for an event at 100000 gives 5.0; one begun after the event would
    // give a negative offset and is read from 0.
    const double off = static_cast<double>(std::max<int64_t>(ev->Start - start, 0)) / 1000;
    // Decoding key frames alone is cheap but yields nothing when none follows the offset in this
    // segment. The same segment is then tried again with full decoding.
    sources.push_back({{"-skip_frame", "nokey"}, path, off});
    sources.push_back({{}, path, off});
  }
  if (sources.empty()) return fail("no footage for this event yet");

  // Taken once there is something to cut and held through all attempts. The order is event lock
  // first, then slot.
  auto permit = svc.slots.take(ctx);
  if (!permit) return fail(permit.error());
  std::optional<Error> last;
  std::string picture;
  for (const source& src : sources) {
    auto cut = cutPicture(svc, ctx, src, width);
    if (cut) {
      picture = std::move(*cut);
      break;
    }
    last = cut.error();
    // With the context ended, further runs could not finish either.
    if (ctx.done()) break;
  }
  if (picture.empty()) return fail(wrap(last.value_or(Error("no picture")), "picture from recording"));
  // Width 0 here, unlike in the retry, because cutPicture has already limited the width. Without a
  // known camera the picture is stored as cut.
  if (auto cam = svc.reg.Camera(ev->Camera)) picture = finishPicture(*cam, std::move(picture), 0);
  // The lock is already held, so the Locked variant is needed; storeEventPicture would ask for it
  // a second time.
  if (!storeEventPictureLocked(svc, ev->ID, target, picture)) return fail("could not save the picture");
  return target;
}

void retryEventPicture(MediaServices& svc, const Ctx& ctx, int64_t id, const std::string& camera,
                       const std::string& rel) {
  EventMediaState& st = svc.eventMedia;
  const int width = snapWidth(*svc.reg.Settings());
  // True when the event was deleted and also when another maker has stored a picture; either ends
  // the retry.
  auto gone = [&] {
    auto ev = svc.peers.getEvent(id);
    return !ev || !ev->Snapshot.empty();
  };

  // The live streams once more: the sub stream (the main one when there is none), then the main.
  std::vector<std::string> names;
  if (auto cam = svc.reg.Camera(camera)) names.push_back(StreamName(*cam, "sub"));
  names.push_back(camera);
  for (const std::string& name : names) {
    if (!st.sleep(ctx, 1500ms) || gone()) return;
    auto frame = svc.peers.frame(withTimeout(ctx, kFrameLimit), name);
    if (!frame || frame->empty()) continue;
    std::string pic = std::move(*frame);
    if (auto cam = svc.reg.Camera(camera)) pic = finishPicture(*cam, std::move(pic), width);
    if (storeEventPicture(svc, id, rel, pic)) {
      // Detection runs as its own task on its own copy of the picture, so this retry can end at
      // once.
      svc.tasks.spawn(
          [&svc, id, camera, pic = std::move(pic)](const Ctx& c) { svc.peers.detectObjects(c, id, camera, pic); });
      return;
    }
  }

  // Then the footage, once it exists and the machine is not busy.
  const int64_t until = st.time->steadyMs() + kRetryMs;
  int failures = 0;
  while (st.time->steadyMs() < until) {
    if (!st.sleep(ctx, 10s)) return;
    auto ev = svc.peers.getEvent(id);
    if (!ev || !ev->Snapshot.empty()) return;
    // Rounds skipped here are not failures; only real attempts count towards the two that end the
    // retry.
    if (st.busy() || !pictureSourceReady(svc, *ev)) continue;
    auto made = eventPicture(svc, withTimeout(ctx, kPictureLimit), *ev);
    if (made) return;
    if (++failures >= 2) {
      noteFailure(st, id);
      logf("event {}: no picture from its footage: {}", id, made.error());
      return;
    }
  }
  // No failure is noted on this path, so a request for the picture is not blocked and can still
  // make it.
  logf("event {}: no picture yet (it is made from the recording when the event is opened)", id);
}

// ---- On demand ----

std::string pictureOnDemand(MediaServices& svc, const Ctx& ctx, const Event& ev) {
  EventMediaState& st = svc.eventMedia;
  {
    const int64_t steady = st.time->steadyMs();
    std::lock_guard lock(st.mu);
    if (auto it = st.failedAt.find(ev.ID); it != st.failedAt.end()) {
      // A failure at steady time 1000000 blocks until 1600000; the first request from then on
      // drops the entry and goes ahead.
      if (steady - it->second < kBlockMs) return {};
      st.failedAt.erase(it);
    }
  }
  // An event must have started at least 8000 ms ago. On a busy machine nothing is queued and the
  // caller gets an empty path.
  if (st.time->wallMs() - ev.Start <= 7999 || st.busy()) return {};
  startWorker(svc);
  // Read before the push, so it tells whether other ids were already queued. Only a request that
  // found the queue empty waits below; the rest return immediately.
  const std::size_t waitingBefore = st.queue.size();
  std::shared_ptr<DoneSignal> done;
  bool registered = false;
  {
    std::lock_guard lock(st.mu);
    // Requests for the same event share one signal, and only the one that created it pushes the
    // id, so waiting browsers do not queue an event twice.
    auto& slot = st.waiters[ev.ID];
    if (!slot) {
      slot = std::make_shared<DoneSignal>();
      registered = true;
    }
    done = slot;
  }
  // The signal is in the map before the push; otherwise the worker could finish the id and find
  // nobody to notify.
  if (registered && !st.queue.tryPush(ev.ID)) {
    std::lock_guard lock(st.mu);
    if (auto it = st.waiters.find(ev.ID); it != st.waiters.end() && it->second == done) st.waiters.erase(it);
    return {};
  }
  if (waitingBefore != 0 || !done->wait(ctx, after(st.onDemandWait))) return {};
  // The signal says that the worker is through with the event, not that it succeeded, so the
  // result is read from the event.
  auto again = svc.peers.getEvent(ev.ID);
  return again ? again->Snapshot : std::string();
}

void pictureWorker(MediaServices& svc, const Ctx& ctx) {
  EventMediaState& st = svc.eventMedia;
  while (auto id = st.queue.pop(ctx)) {
    auto ev = svc.peers.getEvent(*id);
    // A skip because of a busy machine is not recorded as a failure, so the event can be queued
    // again right away.
    if (ev && ev->Snapshot.empty() && !st.busy())
      if (!eventPicture(svc, withTimeout(ctx, kPictureLimit), *ev)) noteFailure(st, *id);
    std::shared_ptr<DoneSignal> done;
    {
      std::lock_guard lock(st.mu);
      // The entry goes whatever the outcome, so a later request creates a new signal and queues
      // the event anew. Firing happens outside the lock.
      if (auto it = st.waiters.find(*id); it != st.waiters.end()) {
        done = std::move(it->second);
        st.waiters.erase(it);
      }
    }
    if (done) done->fire();
  }
}

void backfillEventPictures(MediaServices& svc, const Ctx& ctx) {
  EventMediaState& st = svc.eventMedia;
  if (!st.sleep(ctx, 3min)) return;
  // 604800000 ms is seven days. Newest events come first; only ids are kept because the pass is
  // slow, and each event is read again at its turn.
  auto ids = svc.db.query<int64_t>(
      "SELECT id FROM events WHERE snapshot='' AND end > 0 AND start > ? ORDER BY start DESC LIMIT 400",
      st.time->wallMs() - 604'800'000);
  if (!ids) return;
  int made = 0;
  for (int64_t id : *ids) {
    if (ctx.done()) break;
    while (st.busy())
      if (!st.sleep(ctx, 60s)) break;
    // The break above leaves only the waiting loop, so the end of the context has to be checked
    // again here.
    if (ctx.done()) break;
    auto ev = svc.peers.getEvent(id);
    if (ev && ev->Snapshot.empty() && pictureSourceReady(svc, *ev)) {
      if (eventPicture(svc, withTimeout(ctx, kPictureLimit), *ev))
        ++made;
      else
        noteFailure(st, id);
    }
    if (!st.sleep(ctx, 1s)) break;
  }
  if (made > 0) logf("added {} missing event pictures from the recordings", made);
}

}  // namespace wv
