#include "streams/camev.h"

#include <algorithm>
#include <mutex>

#include "base/clock.h"
#include "base/log.h"
#include "base/runs.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/brands.h"
#include "core/camera.h"
#include "events/event.h"
#include "streams/onvif.h"
#include "streams/reolink.h"
#include "streams/services.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

// The brand's events kind: "reolink", "onvif", or empty for a camera that gets no watcher.
std::string_view eventsKind(const Camera& cam) {
  const Brand* b = brandByID(cam.Brand);
  if (!b || (b->Events != "reolink" && b->Events != "onvif")) return {};
  return b->Events;
}

bool wanted(const Camera& cam) {
  const std::string& src = cam.Detect.Source;
  return cam.Enabled && !cam.Host.empty() && (src == "camera" || src == "both") && !eventsKind(cam).empty();
}

// The scores the watchers give: the camera's own detections carry none.
constexpr double kOnvifScore = 0.85;
constexpr double kReolinkAIScore = 0.9;
constexpr double kReolinkMotionScore = 0.5;

Duration eventGap(const Camera& cam) {
  const int sec = cam.Detect.Server.GapSec;
  return std::chrono::seconds(sec > 0 ? sec : 10);
}

struct OnvifRow {
  std::initializer_list<std::string_view> words;
  std::string_view kind;
  std::string_view label;
};

// The first row with a word found in the lower-cased topic decides; "car" also matches "carport".
const OnvifRow kOnvifRows[] = {
    {{"people", "human", "person"}, "object", "person"},
    {{"vehicle", "car"}, "object", "vehicle"},
    {{"dogcat", "animal", "pet"}, "object", "animal"},
    {{"visitor", "doorbell", "call"}, "doorbell", "doorbell"},
    {{"linedetector", "crossed", "fielddetector", "intrusion"}, "object", "person"},
    {{"motion"}, "motion", "motion"},
    {{"tamper"}, "motion", "tamper"},
};

const std::pair<std::string_view, std::string_view> kReolinkLabels[] = {
    {"people", "person"}, {"vehicle", "vehicle"}, {"dog_cat", "animal"},
    {"face", "face"},     {"package", "package"}, {"other", "motion"},
};

}  // namespace

onvifClass classifyOnvif(std::string_view topic, const std::map<std::string, std::string>& items) {
  onvifClass c;
  for (const auto& [name, value] : items) {
    const std::string n = lowerASCII(name);
    if (!n.starts_with("is") && n != "state" && n != "active" && n != "logicalstate" && n != "alarm") continue;
    const std::string v = lowerASCII(value);
    if (v == "true" || v == "1") {
      c.on = true;
      break;
    }
  }
  const std::string t = lowerASCII(topic);
  for (const OnvifRow& row : kOnvifRows) {
    if (std::none_of(row.words.begin(), row.words.end(),
                     [&](std::string_view w) { return t.find(w) != std::string::npos; }))
      continue;
    c.kind = row.kind;
    c.label = row.label;
    c.recognised = true;
    break;
  }
  return c;
}

std::string reolinkLabel(std::string_view key) {
  const auto lowerOrDigit = [](char ch) { return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_'; };
  if (key.empty() || key.size() > 32 || key[0] < 'a' || key[0] > 'z' ||
      !std::all_of(key.begin(), key.end(), lowerOrDigit))
    return {};
  for (const auto& [k, label] : kReolinkLabels)
    if (k == key) return std::string(label);
  return std::string(key);
}

std::string camevSig(const Camera& cam) {
  // Each part is written with its length in front, so no two different settings give one text.
  std::string sig;
  auto add = [&](std::string_view part) {
    sig += std::to_string(part.size());
    sig += ':';
    sig += part;
  };
  add(cam.Host);
  add(std::to_string(cam.HTTPPort));
  add(cam.Username);
  add(cam.Password);
  add(cam.Brand);
  add(std::to_string(cam.Channel));
  add(cam.Detect.Source);
  add(std::to_string(cam.Detect.CameraPollMs));
  add(std::to_string(cam.Detect.Server.GapSec));
  return sig;
}

// ---- The manager ---------------------------------------------------------------------------------

// A detection that was on at the watcher's last look: the holder repeats it until the watcher drops it.
struct CameraEventManager::Held {
  std::string kind;
  double score = 0;
  TimePoint last;  // when it was last triggered
};

struct CameraEventManager::Watcher {
  std::string id;
  Ctx ctx;
  Duration gap{};

  std::mutex mu;  // guards the fields below
  camevState state;
  std::map<std::string, Held> held;  // by label: the detections on at the last look
};

struct CameraEventManager::Impl {
  TaskGroup tasks;
  RunSet<Watcher> watchers{tasks};  // by camera id
  std::mutex mu;  // guards holding
  bool holding = false;  // the holder task runs
  WakeSignal heldAdded;  // a watcher holds a label it did not hold before
};

CameraEventManager::CameraEventManager() : impl_(std::make_unique<Impl>()) {
  sleep = sleepCtx;
}

CameraEventManager::CameraEventManager(StreamsServices& svc) : CameraEventManager() {
  svc_ = &svc;
  time = &svc.time;
}

CameraEventManager::~CameraEventManager() {
  impl_->watchers.close();
  (void)impl_->watchers.cancelAll();
  impl_->tasks.stop();
}

void CameraEventManager::Sync(const std::vector<Camera>& cams) {
  if (!svc_) return;
  RunSet<Watcher>::Wanted want;
  std::map<std::string_view, const Camera*> byID;
  for (const Camera& c : cams) {
    if (!wanted(c)) continue;
    want[c.ID] = camevSig(c);
    byID.emplace(c.ID, &c);
  }
  impl_->watchers.sync(want, [&](const std::string& id, const Ctx& ctx) -> std::optional<RunSet<Watcher>::Start> {
    const Camera& c = *byID.at(id);
    auto w = std::make_shared<Watcher>();
    w->id = c.ID;
    w->ctx = ctx;
    w->gap = eventGap(c);
    w->state = camevState{"starting", false, time->wallMs()};
    const bool reolink = eventsKind(c) == "reolink";
    // The task works on its own copy of the camera: settings reach it only through a restart.
    return RunSet<Watcher>::Start{w, [this, w, cam = c, reolink] {
                                    if (reolink) pollReolink(w->ctx, cam, *w);
                                    else pollOnvif(w->ctx, cam, *w);
                                  }};
  });
  if (impl_->watchers.size() == 0) return;
  std::lock_guard lock(impl_->mu);
  if (!impl_->holding) impl_->holding = impl_->tasks.spawn([this](const Ctx& ctx) { holdLoop(ctx); });
}

void CameraEventManager::StopAll() {
  impl_->watchers.close();
  (void)impl_->watchers.cancelAll();
  // One bound for the watchers and the holder together: the group joins them all.
  if (!impl_->tasks.stop(stopWithin)) logf("camera events: {} watchers did not stop in time", impl_->tasks.running());
}

std::map<std::string, camevState> CameraEventManager::Status() const {
  std::map<std::string, camevState> out;
  for (const auto& [id, w] : impl_->watchers.snapshot()) {
    std::lock_guard wl(w->mu);
    out.emplace(id, w->state);
  }
  return out;
}

void CameraEventManager::set(Watcher& w, std::string status, bool ok) {
  std::lock_guard lock(w.mu);
  if (status != w.state.Status) w.state.Since = time->wallMs();
  w.state.Status = std::move(status);
  w.state.OK = ok;
}

void CameraEventManager::trigger(const Watcher& w, const std::string& kind, const std::string& label,
                                 double score) {
  svc_->peers.trigger(EventIn{.Camera = w.id, .Kind = kind, .Label = label, .Score = score, .Source = "camera",
                              .Gap = w.gap});
}

void CameraEventManager::hold(Watcher& w, std::map<std::string, Held> held) {
  bool added = false;
  {
    std::lock_guard lock(w.mu);
    for (const auto& [label, h] : held) added = added || !w.held.contains(label);
    w.held = std::move(held);
  }
  if (added) impl_->heldAdded.notify();
}

void CameraEventManager::holdLoop(const Ctx& ctx) {
  struct Due {
    std::shared_ptr<Watcher> w;
    std::string kind, label;
    double score;
  };
  std::vector<Due> due;
  while (!ctx.done()) {
    const TimePoint t = Clock::now();
    TimePoint next = TimePoint::max();
    for (const auto& [id, w] : impl_->watchers.snapshot()) {
      std::lock_guard wl(w->mu);
      for (auto& [label, h] : w->held) {
        if (h.last + w->gap / 2 <= t) {
          due.push_back({w, h.kind, label, h.score});
          h.last = t;
        }
        next = std::min(next, h.last + w->gap / 2);
      }
    }
    for (const Due& d : due)
      svc_->peers.trigger(EventIn{.Camera = d.w->id, .Kind = d.kind, .Label = d.label, .Score = d.score,
                                  .Source = "camera", .Gap = d.w->gap});
    due.clear();
    impl_->heldAdded.waitUntil(ctx, next);
  }
}

void CameraEventManager::pollOnvif(const Ctx& ctx, const Camera& cam, Watcher& w) {
  Onvif cli;
  cli.host = cam.Host;
  cli.port = cam.HTTPPort ? cam.HTTPPort : 80;
  cli.username = cam.Username;
  cli.password = cam.Password;
  cli.client.timeout = 12s;

  int failures = 0;
  bool watched = false;  // this watcher has subscribed once
  TimePoint lastPull{};
  while (!ctx.done()) {
    Result<onvifSub> sub = cli.Subscribe(ctx);
    if (!sub) {
      if (ctx.done()) return;
      ++failures;
      set(w, "error: " + sub.error().message(), false);
      if (failures == 2) svc_->peers.setFallback(w.id, true);
      if (!sleep(ctx, std::chrono::seconds(std::min(5 * failures, 120)))) return;
      continue;
    }
    // A new watcher clears a fallback left from before its start (the settings that failed may just
    // have been mended); setFallback does nothing when there is no change.
    if (failures >= 2 || !watched) svc_->peers.setFallback(w.id, false);
    watched = true;
    set(w, "watching (camera detection via ONVIF)", true);
    TimePoint renewAt = time->steady() + 240s;
    std::map<std::string, bool> labels;  // this subscription's detections, on or off
    while (!ctx.done()) {
      // Pulls start at least a second apart, even from a camera that answers at once.
      if (Duration since = time->steady() - lastPull; since < 1s && !sleep(ctx, 1s - since)) break;
      lastPull = time->steady();
      auto msgs = cli.Pull(ctx, *sub);
      if (!msgs) {
        if (!ctx.done()) set(w, "reconnecting: " + msgs.error().message(), false);
        break;
      }
      for (const onvifMsg& m : *msgs) {
        onvifClass c = classifyOnvif(m.Topic, m.Items);
        if (c.recognised) labels[c.label] = c.on;
      }
      std::map<std::string, Held> held;
      for (auto& [label, on] : labels) {
        if (!on) continue;
        const std::string kind = label == "motion" || label == "tamper" ? "motion"
                                 : label == "doorbell"                  ? "doorbell"
                                                                        : "object";
        if (label == "doorbell") {
          on = false;  // one press per message that says so
          svc_->peers.cameraButton(w.id, "doorbell");
        } else {
          held.emplace(label, Held{kind, kOnvifScore, Clock::now()});
        }
        trigger(w, kind, label, kOnvifScore);
      }
      hold(w, std::move(held));
      if (time->steady() > renewAt) {
        if (!cli.Renew(ctx, *sub)) break;  // the status stays as it was
        renewAt = time->steady() + 240s;
      }
    }
    hold(w, {});
    cli.Unsubscribe(*sub);
    if (!sleep(ctx, 2s)) return;
    failures = 0;
  }
}

void CameraEventManager::pollReolink(const Ctx& ctx, const Camera& cam, Watcher& w) {
  std::shared_ptr<Reolink> cli = reolinkFor(cam);
  const Duration interval = std::chrono::milliseconds(std::max(cam.Detect.CameraPollMs, 300));
  const bool both = cam.Detect.Source == "both";
  bool visitor = false;
  int failures = 0;
  bool watched = false;  // this watcher has read the camera once
  while (!ctx.done()) {
    Result<reolinkState> st = cli->State(ctx);
    if (!st) {
      if (ctx.done()) return;
      ++failures;
      set(w, "error: " + st.error().message(), false);
      hold(w, {});
      if (failures == 3) svc_->peers.setFallback(w.id, true);
      if (!sleep(ctx, std::chrono::seconds(2 * std::min(failures, 30)))) return;
      continue;
    }
    // As for ONVIF: a new watcher clears a fallback left from before its start.
    if (failures >= 3 || !watched) svc_->peers.setFallback(w.id, false);
    watched = true;
    set(w, "watching (camera detection)", true);

    if (st->Visitor && !visitor) {
      trigger(w, "doorbell", "doorbell", 1.0);
      svc_->peers.cameraButton(w.id, "doorbell");
    }
    visitor = st->Visitor;

    std::map<std::string, Held> held;
    for (const auto& [key, on] : st->AI) {
      if (!on) continue;
      std::string label = reolinkLabel(key);
      if (label.empty()) continue;
      const std::string kind = label == "motion" ? "motion" : "object";
      trigger(w, kind, label, kReolinkAIScore);
      held.emplace(std::move(label), Held{kind, kReolinkAIScore, Clock::now()});
    }
    if (st->Motion && held.empty() && !both) {
      trigger(w, "motion", "motion", kReolinkMotionScore);
      held.emplace("motion", Held{"motion", kReolinkMotionScore, Clock::now()});
    }
    hold(w, std::move(held));

    if (!sleep(ctx, interval)) return;
    failures = 0;
  }
}

}  // namespace wv
