/*
 * Two readers of the recorders' status live here: one builds a JSON report on request, the other
 * runs as a loop. The report takes a snapshot from each manager, then joins the snapshots to the
 * camera list by stream name or camera id and adds one database lookup per camera. The loop takes
 * a fresh recorder snapshot each tick and carries a set of recorder keys from tick to tick, so
 * that only a change is announced. Both judge silence with the same test and the segment length
 * from the settings.
 */
#include "streams/health.h"

#include <optional>
#include <tuple>
#include <vector>

#include "base/waithook.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/registry.h"
#include "core/settings_values.h"
#include "store/db.h"
#include "streams/camev.h"
#include "streams/footage.h"
#include "streams/recorder.h"
#include "streams/services.h"
#include "streams/streams.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

constexpr Duration kHealthTick = 60s;
// A recorder counts as failing once it has retried, without a finished segment, for this long.
constexpr int64_t kFailingMs = 180'000;
// What a recorder that has finished no segment reports: the first instant of year 1, in Unix ms.
constexpr int64_t kNoSegment = -62'135'596'800'000;

// One recorder's part of the report. A camera can have several, one for each recorder whose camera
// id matches.
struct RecHealth {
  std::string key;
  std::string stream;
  std::string status;
  std::string error;
  int64_t lastSegment = 0;
  int restarts = 0;
  bool silent = false;  // has written nothing for longer than a segment and a margin

  static constexpr auto jsonFields() {
    using R = RecHealth;
    return json::fields(json::field("key", &R::key),         json::field("stream", &R::stream),
                        json::field("status", &R::status),   json::field("error", &R::error),
                        json::field("lastSegment", &R::lastSegment), json::field("restarts", &R::restarts),
                        json::field("silent", &R::silent, json::omitEmpty));
  }
};

struct MotionHealth {
  double level = 0;
  std::string status;

  static constexpr auto jsonFields() {
    return json::fields(json::field("level", &MotionHealth::level), json::field("status", &MotionHealth::status));
  }
};

// The optional members keep "not known" apart from a known false or 0: a camera without an engine
// entry has no online value at all, rather than false.
struct CamHealth {
  bool enabled = false;
  std::optional<bool> online;
  std::optional<int> viewers;
  std::optional<std::vector<std::string>> codecs;
  std::optional<bool> subOnline;
  std::vector<RecHealth> recording;
  std::optional<camevState> detection;
  std::optional<MotionHealth> motion;
  int64_t lastFootage = 0;

  static constexpr auto jsonFields() {
    using R = CamHealth;
    return json::fields(json::field("enabled", &R::enabled),
                        json::field("online", &R::online, json::omitEmpty),
                        json::field("viewers", &R::viewers, json::omitEmpty),
                        json::field("codecs", &R::codecs, json::omitEmpty),
                        json::field("subOnline", &R::subOnline, json::omitEmpty),
                        json::field("recording", &R::recording),
                        json::field("detection", &R::detection, json::omitEmpty),
                        json::field("motion", &R::motion, json::omitEmpty),
                        json::field("lastFootage", &R::lastFootage));
  }
};

// The latest end among the camera's four newest segments by start: segments may end out of order.
int64_t lastFootage(StreamsServices& svc, const std::string& cam) {
  // Example: a segment from 100 to 400 and a later one from 200 to 260 give 400, where the newest
  // start alone would give 260.
  auto end = svc.db.queryOne<int64_t>(
      "SELECT COALESCE(MAX(end),0) FROM (SELECT end FROM recordings WHERE camera=? ORDER BY start DESC LIMIT 4)",
      cam);
  // A failed query and a missing row both end as 0, so a database error can't break the report.
  return end && *end ? **end : 0;
}

ReplaceableWait tickWait;

// For a camera "yard" that went silent the payload is {"id":"yard","online":false}. The id is also
// handed to the hub beside the payload.
void sendCamera(StreamsServices& svc, const std::string& cam, bool online) {
  std::string data;
  json::Writer w(data);
  w.beginObject();
  w.key("id");
  w.value(cam);
  w.key("online");
  w.value(online);
  w.endObject();
  svc.hub.send("camera", json::Raw{std::move(data)}, cam);
}

}  // namespace

std::map<std::string, json::Raw> cameraHealth(StreamsServices& svc) {
  // Each manager is asked once, before the loop over the cameras. One that isn't there leaves its
  // map empty, so the lookups below find nothing and the fields stay unset.
  std::map<std::string, StreamStat> stats;
  if (StreamManager* streams = svc.peers.streams()) stats = streams->StreamStats();
  std::map<std::string, recorder> recs;
  if (RecorderManager* rec = svc.peers.rec()) recs = rec->Status();
  std::map<std::string, camevState> watchers;
  if (CameraEventManager* camev = svc.peers.camev()) watchers = camev->Status();

  const int segment = segmentSec(*svc.reg.Settings());

  std::map<std::string, json::Raw> out;
  for (const Camera& cam : svc.reg.Cameras()) {
    CamHealth h;
    h.enabled = cam.Enabled;
    // This has to come before the recorder loop, which may turn a known online value to false but
    // never sets one that is unknown.
    if (auto it = stats.find(StreamName(cam, "main")); it != stats.end()) {
      h.online = it->second.online;
      h.viewers = it->second.consumers;
      h.codecs = it->second.codecs;
    }
    if (!cam.SubURL.empty())
      if (auto it = stats.find(StreamName(cam, "sub")); it != stats.end()) h.subOnline = it->second.online;
    for (const auto& [key, r] : recs) {
      if (r.cam != cam.ID) continue;
      h.recording.push_back(RecHealth{.key = key,
                                      .stream = r.stream,
                                      .status = r.Status,
                                      .error = r.Error,
                                      .lastSegment = r.LastSegment ? r.LastSegment : kNoSegment,
                                      .restarts = r.Restarts,
                                      .silent = recorderSilent(r, segment)});
      // The engine may hold a live source that sends nothing (a stalled camera): a camera whose video
      // is not being kept is not online, whatever the engine says.
      if (h.recording.back().silent && h.online) h.online = false;
    }
    if (auto it = watchers.find(cam.ID); it != watchers.end()) h.detection = it->second;
    if (svc.peers.motion) {
      // An inactive detector leaves the motion field unset, so its level isn't mistaken for a
      // measured 0.
      CameraMotion m = svc.peers.motion(cam.ID);
      if (m.active) h.motion = MotionHealth{m.level, std::move(m.status)};
    }
    h.lastFootage = lastFootage(svc, cam.ID);
    out.emplace(cam.ID, json::Raw{json::encode(h)});
  }
  return out;
}

// Works in two passes over one snapshot, with separate tests. The first raises or ends "recording"
// problems by how long a recorder has been quiet; the second uses `offline` to announce cameras
// going and coming back. The recorder manager must exist, as it is used without a check.
void offlineTick(StreamsServices& svc, std::set<std::string>& offline, int64_t now) {
  const std::map<std::string, recorder> recs = svc.peers.rec()->Status();
  const int segment = segmentSec(*svc.reg.Settings());
  // Nothing here remembers a raised problem, so the call repeats each tick while the silence
  // lasts, and the ending call repeats while segments arrive. A recorder that meets neither
  // condition changes nothing. With 300 s segments, the ending needs a quiet time of at most
  // 300,000 ms; a length of 0 counts as 60 s.
  for (const auto& [key, r] : recs) {
    // Raising and ending must use the same kind; the stream in it keeps the problems of a camera's
    // recorders apart.
    const std::string kind = "recorder-" + r.stream;
    if (recorderSilent(r, segment)) {
      std::string detail = fmt::format("Nothing has been recorded from the {} stream for {}.", r.stream,
                                       durText(static_cast<double>(r.quietMs / 1000)));
      if (!r.Error.empty()) detail += " " + r.Error;
      svc.peers.problem("recording", r.cam, kind, "Recording keeps failing", detail);
    } else if (r.Status == "recording" && r.quietMs <= int64_t{segment > 0 ? segment : 60} * 1000) {
      // Segments come again: whoever raised it, the problem has ended.
      svc.peers.problemEnded("recording", r.cam, kind, "recording again");
    }
  }
  // A recorder that went away (its camera was switched off or removed) is no longer watched: should
  // it come back and fail, that is news again.
  std::erase_if(offline, [&](const std::string& key) { return !recs.contains(key); });
  // Runs after the pruning above, so a recorder that vanished and came back starts afresh. The set
  // holds recorder keys, not camera ids: two failing recorders of one camera are announced
  // separately.
  for (const auto& [key, r] : recs) {
    // Both ages must exceed the limit. With no segment yet, LastSegment is 0 and its age is huge,
    // so Started decides: begun 100,000 ms ago is not failing, 180,001 ms ago is.
    const bool failing =
        r.Status == "retrying" && now - r.LastSegment > kFailingMs && now - r.Started > kFailingMs;
    if (failing && !offline.contains(key)) {
      offline.insert(key);
      svc.db.Activity("warn", "camera", "Camera " + r.cam + " stopped sending video: " + r.Error);
      if (svc.peers.cameraOffline) svc.peers.cameraOffline(r.cam);
      sendCamera(svc, r.cam, false);
    } else if (!failing && offline.erase(key)) {
      // Reached only when the erase removed a key, so a return is announced once and only after an
      // offline report.
      svc.db.Activity("info", "camera", "Camera " + r.cam + " is back");
      sendCamera(svc, r.cam, true);
    }
  }
}

void offlineWatch(StreamsServices& svc, const Ctx& ctx) {
  // Lives as long as this call: a restarted watch begins empty and announces a camera that is
  // still failing again.
  std::set<std::string> offline;
  while (tickWait(ctx, kHealthTick)) offlineTick(svc, offline, svc.peers.rec()->time->wallMs());
}

void setOfflineWait(std::function<bool(const Ctx&, Duration)> wait) {
  tickWait.set(std::move(wait));
}

}  // namespace wv
