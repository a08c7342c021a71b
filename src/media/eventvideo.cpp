/*
 * Renders, stores, serves and prunes the MP4 video of an event. Renders meet in renderInto, which
 * turns the event's window into a list of recorded segments and has ffmpeg encode it into a
 * temporary file. renderEventVideo holds a lock per event and quality around that and puts the
 * file in place; the task after an event, the backfill pass and web requests go through it. A
 * request that comes before the recordings reach the window's end calls renderInto directly and
 * sends the temporary. Clock, sleep and load check come from the shared EventMediaState.
 */
#include "media/eventvideo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/media_store.h"
#include "base/root.h"
#include "base/sync.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/registry.h"
#include "core/settings.h"
#include "events/event.h"
#include "media/eventmedia.h"
#include "media/media.h"
#include "media/recview.h"
#include "media/services.h"
#include "net/api.h"
#include "net/http.h"
#include "net/webui.h"
#include "store/db.h"
#include "streams/segment.h"

using namespace std::chrono_literals;

namespace wv {

namespace {

constexpr int64_t kDefaultPreSec = 5, kDefaultPostSec = 10;
constexpr auto kPrepareWait = 5min;
constexpr auto kRenderLimit = 180s;
// Shorter than kRenderLimit; it bounds the copy made for a single request.
constexpr auto kEarlyLimit = 120s;
constexpr int64_t kPruneEveryMs = 6 * 3600 * 1000;
constexpr int64_t kKeepMs = 14 * 24 * 3600 * 1000LL;
constexpr int64_t kLeftoverMs = 24 * 3600 * 1000LL;
constexpr int kPriority = 15;

int64_t msOf(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// An empty file counts as missing, so it is rendered again rather than served. lstat does not
// follow links, so a symbolic link does not count either.
bool hasContent(const std::string& path) {
  struct stat st;
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// The event-video quality of the ahead-of-time renders: "hd" when the setting says so, else "fast".
std::string aheadQuality(MediaServices& svc) {
  return svc.reg.Settings()->Performance.EventVideo == "hd" ? "hd" : "fast";
}

// Whether videos are made ahead of time at all: a hardware encoder, and a setting other than
// "original".
bool madeAhead(MediaServices& svc) {
  return svc.reg.Settings()->Performance.EventVideo != "original" && hwEncoder(hwKind(svc));
}

// Sends the open file (ranges honoured) with the headers; false when it cannot be served.
bool sendVideo(Request& req, Response& res, Fd fd, std::string_view cache) {
  res.headers().set("Content-Type", "video/mp4");
  res.headers().set("Cache-Control", std::string(cache));
  if (serveFile(req, res, fd.get(), {.contentType = "video/mp4"})) return true;
  // The caller answers with an error after this, and that answer must not carry the video's cache
  // time.
  res.headers().del("Cache-Control");
  return false;
}

}  // namespace

std::shared_ptr<EventMediaState> newEventMediaState() {
  auto s = std::make_shared<EventMediaState>();
  // The background tasks sleep and check the load through these members, so both must be set
  // before any of them runs.
  s->sleep = sleepCtx;
  s->busy = serverBusy;
  return s;
}

// ---- Names and windows ----

std::string viewRel(MediaServices& svc, const Event& ev, std::string_view quality) {
  (void)svc;
  if (ev.ID < 1 || !PathPart::plain(ev.Camera)) return {};
  const std::string name = quality == "hd" ? fmt::format("{}-hd.mp4", ev.ID) : fmt::format("{}.mp4", ev.ID);
  return "events/" + ev.Camera + "/" + dayFolder(localTime(ev.Start)) + "/" + name;
}

std::pair<int64_t, int64_t> eventWindow(MediaServices& svc, const Event& ev) {
  int64_t pre = kDefaultPreSec, post = kDefaultPostSec;
  if (auto cam = svc.reg.Camera(ev.Camera)) {
    // Negative margins count as 0, so the window never shrinks below the event itself.
    pre = std::max(cam->Record.PreSec, 0);
    post = std::max(cam->Record.PostSec, 0);
  }
  // An event from 100000 to 130000 with margins of 5 and 10 seconds gives 95000 to 140000. While
  // the event is open the end follows the clock, so two calls can differ.
  const int64_t end = ev.End > 0 ? ev.End : svc.eventMedia.time->wallMs();
  return {ev.Start - pre * 1000, end + post * 1000};
}

bool loadIsBusy(std::string_view loadavg, long processors) {
  const char* end = loadavg.data() + loadavg.size();
  double load = 0;
  // from_chars stops at the first character that is not part of the number, so only the first
  // field is read. With "8.52 6.10 ..." and 4 processors, 8.52 exceeds 8.0 and is busy; exactly
  // 8.00 is not.
  auto [p, ec] = std::from_chars(loadavg.data(), end, load);
  if (ec != std::errc() || processors < 1) return false;
  return load > 2.0 * static_cast<double>(processors);
}

bool serverBusy() {
  std::ifstream f("/proc/loadavg");
  std::string line;
  if (!f || !std::getline(f, line)) return false;
  // sysconf gives -1 when it cannot tell the count; loadIsBusy answers false for anything below 1.
  return loadIsBusy(line, ::sysconf(_SC_NPROCESSORS_ONLN));
}

// ---- Footage ----

Result<SegmentSpan> segmentsFor(MediaServices& svc, std::string_view cameraID, std::string_view stream, int64_t fromMs,
                                int64_t toMs) {
  // Overlap is strict at both ends: for the window 95000 to 140000 a segment ending at exactly
  // 95000 stays out, as does one starting at 140000.
  auto rows = svc.db.query<std::string, int64_t>(
      "SELECT path,start FROM recordings WHERE camera=? AND stream=? AND end > ? AND start < ? ORDER BY start", cameraID,
      stream, fromMs, toMs);
  if (!rows) return fail(rows.error());
  SegmentSpan span;
  for (auto& [path, start] : *rows) {
    // Rows come oldest first, so the first one sets the start from which renderInto computes its
    // seek. It stays -1 without rows.
    if (span.firstStart < 0) span.firstStart = start;
    span.paths.push_back(std::move(path));
  }
  return span;
}

bool footageCovers(MediaServices& svc, const Event& ev) {
  if (ev.End <= 0) return false;
  // Looks at the four segments begun last, of whatever stream, and takes the greatest end, since
  // the one begun last need not be the one reaching furthest.
  auto newest = svc.db.queryOne<int64_t>(
      "SELECT COALESCE(MAX(end),0) FROM (SELECT end FROM recordings WHERE camera=? ORDER BY start DESC LIMIT 4)",
      ev.Camera);
  // A failed query counts as not covered, so a request without a stored video gets an early copy
  // instead of one that is kept.
  if (!newest || !*newest) return false;
  return **newest >= eventWindow(svc, ev).second;
}

// ---- Rendering ----

namespace {

// videoFailed recognises this case by comparing the text, so the error must be made from this
// constant and not be wrapped on its way there.
constexpr std::string_view kNoFootage = "no footage for this event yet";

// Renders the event's video into `work`, a temporary of the store; its segment list is one too.
Status renderInto(MediaServices& svc, const Ctx& ctx, const Event& ev, std::string_view quality,
                  const MediaWrite& work) {
  const auto [from, to] = eventWindow(svc, ev);
  auto span = segmentsFor(svc, ev.Camera, "main", from, to);
  // The sub stream replaces the main one entirely when that has no segments in the window; the two
  // are never mixed in one list.
  if (!span || span->paths.empty()) span = segmentsFor(svc, ev.Camera, "sub", from, to);
  if (!span || span->paths.empty()) return fail(std::string(kNoFootage));

  auto text = concatList(span->paths);
  if (!text) return fail(text.error());
  // This temporary has to stay in scope until the encoder returns, because ffmpeg reads the list
  // by its path.
  auto list = svc.mediaStore.create(work.finalPath() + ".list.txt");
  if (!list) return fail(list.error());
  if (const int e = writeAll(list->fd(), *text)) return fail(pathError("write", list->path(), e));

  // The joined segments count from the first one's start. With the window at 95000 and the first
  // segment at 90000 the seek is 5 seconds; when the footage begins inside the window it is 0.
  const double seek = std::max<int64_t>(from - span->firstStart, 0) / 1000.0;
  const double length = static_cast<double>(to - from) / 1000.0;
  // Taken after the footage and the list are ready, so a request without footage never waits for
  // or occupies an encoder slot.
  auto permit = svc.slots.take(ctx);
  if (!permit) return fail(permit.error());
  const auto began = Clock::now();
  // "-safe 0" lets the concat reader accept absolute paths. -ss stands before -i and seeks in the
  // input; -t after it limits the length of the output.
  const std::vector<std::string> input = {"-f",  "concat", "-safe", "0", "-ss", ffSeconds(seek), "-i", list->path(),
                                          "-t", ffSeconds(length)};
  const ViewBox box = viewBox(quality);
  const double rate = cameraFrameRate(svc, ctx, ev.Camera, span->paths.front());
  // Writes to the temporary's own path. Whether it becomes the stored video is up to the caller,
  // which commits it or lets it go.
  if (auto st = encodeSmoothTo(svc, ctx, input, box.width, box.height, true, rate, work.path(), kPriority); !st)
    return st;
  logf("event {} video ready in {:.1f}s", ev.ID, std::chrono::duration<double>(Clock::now() - began).count());
  return {};
}

// What a viewer is told when the video could not be made: the missing footage and the request's own end
// as they are; anything else names server paths or repeats ffmpeg, so it is logged.
Error videoFailed(const Event& ev, const Error& cause) {
  if (cause.message() == kNoFootage || cause.is(Errc::canceled) || cause.is(Errc::deadlineExceeded)) return cause;
  logf("event {} video: {}", ev.ID, cause);
  return Error("the event's video couldn't be made; the server log says why");
}

}  // namespace

Status renderEventVideoTo(MediaServices& svc, const Ctx& ctx, const Event& ev, std::string_view quality,
                          const std::string& out, bool announce) {
  // Checked again here, after renderEventVideo got its lock, so a caller that waited behind
  // another finds the finished file and does not render twice.
  if (hasContent(out)) return {};
  auto work = svc.mediaStore.create(out, 0644);
  if (!work) return fail(work.error());
  // Returning before the commit leaves nothing under the final name, so a failed render is simply
  // tried again next time.
  if (auto st = renderInto(svc, ctx, ev, quality, *work); !st) return st;
  if (auto st = work->commit(); !st) return st;
  // Sent after the commit, so a browser that reacts at once finds the file.
  if (announce)
    svc.hub.send("event_media", json::Raw{"{\"id\":" + std::to_string(ev.ID) + ",\"video\":true}"}, ev.Camera);
  return {};
}

Status renderEventVideo(MediaServices& svc, const Ctx& ctx, const Event& ev, std::string_view quality) {
  const std::string rel = viewRel(svc, ev, quality);
  if (rel.empty()) return fail("not found");
  // Uses the same mapping as viewRel: any quality other than "hd" shares the "fast" file and must
  // therefore share its lock.
  auto held = svc.eventMedia.videoLocks.lock(ctx, {ev.ID, quality == "hd" ? "hd" : "fast"});
  if (!held) return fail(held.error());
  return renderEventVideoTo(svc, ctx, ev, quality, svc.reg.mediaPath() + "/" + rel, true);
}

void prepareEventVideo(MediaServices& svc, const Ctx& ctx, int64_t id) {
  if (!madeAhead(svc)) return;
  EventMediaState& st = svc.eventMedia;
  const int64_t deadline = st.time->steadyMs() + msOf(kPrepareWait);
  while (st.time->steadyMs() < deadline) {
    if (!st.sleep(ctx, 15s)) return;
    auto ev = svc.peers.getEvent(id);
    if (!ev) return;
    // A machine that stays busy until the deadline gets no video from this task; the first request
    // for it makes one.
    if (st.busy()) continue;
    // Counts the main stream only, because renderInto prefers it; a sub stream that is further
    // ahead must not start the render early.
    auto newest = svc.db.queryOne<int64_t>(
        "SELECT COALESCE(MAX(end),0) FROM recordings WHERE camera=? AND stream='main'", ev->Camera);
    const int64_t reached = newest && *newest ? **newest : 0;
    // Near the deadline the render goes ahead with whatever footage there is. The last 20 seconds
    // are longer than the 15 second pause, so a round falls into them: without delays the one at
    // 285 of 300 seconds.
    if (reached >= eventWindow(svc, *ev).second || st.time->steadyMs() > deadline - 20'000) {
      if (auto r = renderEventVideo(svc, withTimeout(ctx, kRenderLimit), *ev, aheadQuality(svc)); !r)
        logf("event {} video: {}", id, r.error());
      return;
    }
  }
}

void backfillEventVideos(MediaServices& svc, const Ctx& ctx) {
  EventMediaState& st = svc.eventMedia;
  // Nothing to wait for when nothing is made ahead of time; the setting may change meanwhile.
  if (!madeAhead(svc) || !st.sleep(ctx, 2min) || !madeAhead(svc)) return;
  // Read once, so the whole pass uses one quality even when the setting changes on the way.
  const std::string quality = aheadQuality(svc);
  // 86400000 ms is 24 hours. The newest 80 closed events are taken, newest first.
  auto ids = svc.db.query<int64_t>(
      "SELECT id FROM events WHERE end > 0 AND start > ? ORDER BY start DESC LIMIT 80",
      st.time->wallMs() - 86'400'000);
  if (!ids) return;
  for (int64_t id : *ids) {
    if (ctx.done()) return;
    while (st.busy())
      if (!st.sleep(ctx, 60s)) return;
    auto ev = svc.peers.getEvent(id);
    if (!ev) continue;
    const std::string rel = viewRel(svc, *ev, quality);
    // Events whose video exists are passed without the two second pause, which follows real render
    // attempts only.
    if (rel.empty() || hasContent(svc.reg.mediaPath() + "/" + rel)) continue;
    (void)renderEventVideo(svc, withTimeout(ctx, kRenderLimit), *ev, quality);
    if (!st.sleep(ctx, 2s)) return;
  }
}

// ---- Serving ----

void serveEventVideo(MediaServices& svc, Response& res, Request& req, const Event& ev, std::string_view quality) {
  if (ev.End <= 0)
    return writeErr(res, 409, "This event is still happening. Its video is ready a few seconds after it ends.");
  const std::string rel = viewRel(svc, ev, quality);
  if (rel.empty()) return writeErr(res, 404, "not found");
  const std::string path = svc.reg.mediaPath() + "/" + rel;

  // A stored video is served whatever the recordings say; footage is checked only when there is
  // none.
  if (!hasContent(path) && !footageCovers(svc, ev)) {
    // The recorder has not written the window's end yet: a copy for this request only, never put in place.
    auto early = svc.mediaStore.create(path, 0644);
    if (!early) return writeErr(res, 500, videoFailed(ev, early.error()));
    if (auto st = renderInto(svc, withTimeout(req.ctx(), kEarlyLimit), ev, quality, *early); !st)
      return writeErr(res, 404, videoFailed(ev, st.error()));
    // The early object must outlive the sending, as its temporary goes with it. "no-store" makes
    // the browser ask again and so get the complete video later.
    auto fd = early->openRead();
    if (!fd || !sendVideo(req, res, std::move(*fd), "no-store")) writeErr(res, 404, "not found");
    return;
  }

  // The footage is complete here, so the result is worth keeping and goes through the lock and the
  // commit. The time limit is set on top of the request's own context.
  if (!hasContent(path))
    if (auto st = renderEventVideo(svc, withTimeout(req.ctx(), kRenderLimit), ev, quality); !st)
      return writeErr(res, 404, videoFailed(ev, st.error()));
  // The file can be deleted between the check and this line, so a failed open is answered with
  // 404.
  auto fd = svc.mediaStore.openRead(path);
  // 86400 seconds let the browser keep the video for a day; "private" keeps it out of shared
  // caches.
  if (!fd || !sendVideo(req, res, std::move(*fd), "private, max-age=86400")) writeErr(res, 404, "not found");
}

// ---- Pruning ----

void pruneEventVideos(MediaServices& svc) {
  EventMediaState& st = svc.eventMedia;
  const int64_t now = st.time->wallMs();
  {
    const int64_t steady = st.time->steadyMs();
    // The time is noted before the walk, so a second call during it returns at once. The interval
    // uses the steady clock, while file ages need the wall clock that modification times are in.
    std::lock_guard lock(st.pruneMu);
    if (st.lastPrune && steady - *st.lastPrune < kPruneEveryMs) return;
    st.lastPrune = steady;
  }
  // Every readable folder is walked; what cannot be read is passed over.
  namespace fs = std::filesystem;
  // A stack of folders still to visit takes the place of recursion; subfolders found on the way
  // are pushed onto it.
  std::vector<fs::path> folders{fs::path(svc.reg.mediaPath()) / "events"};
  while (!folders.empty()) {
    const fs::path folder = std::move(folders.back());
    folders.pop_back();
    std::error_code ec;
    // The error_code forms do not throw: an unreadable folder ends its own loop and the walk goes
    // on with the next.
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const fs::path& p = it->path();
      struct stat sb;
      // lstat describes a link itself, so linked folders are not entered and linked files are not
      // deleted.
      if (::lstat(p.c_str(), &sb) != 0) continue;
      if (S_ISDIR(sb.st_mode)) {
        if (p.filename() == kStagingFolder) continue;  // the store's files in the making
        folders.push_back(p);
        continue;
      }
      const std::string name = p.filename().string();
      // A segment list left by a stopped server goes with the videos of its age; the working files
      // earlier versions wrote beside pictures and animations ("<id>-XXXXXX.part", "<id>.tmp-XXXXXX.gif")
      // go once a day old.
      const bool leftover = name.ends_with(".part") || name.find(".tmp-") != std::string::npos;
      // Stored pictures ("<id>.jpg") match none of these endings and stay whatever their age.
      if (!S_ISREG(sb.st_mode) || !(leftover || name.ends_with(".mp4") || name.ends_with(".mp4.list.txt"))) continue;
      const int64_t modified = int64_t{sb.st_mtim.tv_sec} * 1000 + sb.st_mtim.tv_nsec / 1'000'000;
      // Leftovers go after one day, videos and their lists after fourteen; a file of exactly that
      // age is still kept.
      if (now - modified <= (leftover ? kLeftoverMs : kKeepMs)) continue;
      // A file that cannot be deleted is logged and the walk continues; a later pass tries it
      // again.
      if (auto r = removeMedia(svc.streams, p.string()); !r)
        logf("storage: can't delete {}: {}", p.string(), r.error());
    }
  }
}

}  // namespace wv
