#include "motion/postprocess.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/log.h"
#include "base/root.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/settings.h"
#include "events/event.h"
#include "motion/features.h"
#include "motion/judge.h"
#include "motion/learn.h"
#include "motion/services.h"
#include "store/db.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

constexpr auto kProcessLimit = 120s;  // the whole post-processing of one event
constexpr auto kVerifyLimit = 45s;    // an AI event check
constexpr int kPictureReads = 30;
constexpr auto kPictureWait = 300ms;
constexpr auto kGifWait = 400ms;

bool motionKind(const Event& ev) { return ev.Kind == "motion" || ev.Kind == "object"; }

// A data key holding a value (present and not JSON null).
bool hasValue(const Event& ev, const char* key) {
  auto it = ev.Data.find(key);
  if (it == ev.Data.end()) return false;
  std::string_view t = trimSpaceASCII(it->second.text);
  return !t.empty() && t != "null";
}

bool aiAvailable(const MotionServices& app) { return app.aiReady && app.aiReady(); }

// The absolute path of a path relative to the media folder (or absolute below it), each part checked;
// none for a path that leads anywhere else.
std::optional<std::string> mediaFile(const MotionServices& app, const std::string& path) {
  const Root media = app.media();
  std::string_view rel = path;
  if (rel.starts_with('/')) {
    auto below = media.below(rel);
    if (!below) return std::nullopt;
    rel = *below;
  }
  std::string out = media.dir();
  std::size_t start = 0;
  while (start <= rel.size()) {
    std::size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (!PathPart::of(rel.substr(start, end - start))) return std::nullopt;
    out += '/';
    out += rel.substr(start, end - start);
    start = end + 1;
  }
  return out;
}

}  // namespace

std::string gifPathFor(const std::string& snapshot) {
  std::string_view stem = snapshot;
  if (stem.ends_with(".jpg")) stem.remove_suffix(4);
  return std::string(stem) + ".gif";
}

void announceEventUpdate(const MotionServices& app, const Event& ev) {
  if (!app.hub) return;
  std::string data;
  json::Writer w(data);
  w.beginObject();
  w.key("phase");
  w.value(std::string_view("update"));
  w.key("event");
  json::encodeValue(w, ev);
  w.endObject();
  app.hub->send("event", json::Raw{std::move(data)}, ev.Camera);
}

// ---- The gate ----

bool passesVerification(const MotionServices& app, const Ctx& ctx, const Camera& cam, const Event& alerted, const GateClock& clock) {
  // 1.
  const auto settings = app.Settings();
  const bool useLearned = settings->AI.UseLearned;
  const bool aiCan = cam.Detect.AIVerify && aiAvailable(app);
  const bool motion = motionKind(alerted);
  const AlertBar bar = alertBarOf(cam.Detect.Learn);

  // 2, 3. Nothing would check the event.
  if (!useLearned && !aiCan && (!motion || !bar.act)) return true;

  // 4. The picture.
  std::optional<Event> ev;
  for (int i = 0; i < kPictureReads; ++i) {
    if (auto got = GetEvent(app, alerted.ID); got && !got->Snapshot.empty()) {
      ev = std::move(*got);
      break;
    }
    if (i + 1 < kPictureReads && !clock.sleep(ctx, kPictureWait)) return true;
  }
  if (!ev) return true;

  // 5. Motion and object events: the animation where it is needed, then the judge.
  if (motion) {
    const bool needGif = settings->Notifications.Media == "gif" ||
                         (app.gifCropOn(*settings) && !alwaysAlertLabel(ev->Label) && bar.act);
    if (needGif && ev->Gif.empty()) {
      int g = settings->Performance.GifSeconds;
      if (g == 0) g = 5;
      if (g < 0) g = 1;
      g = std::min(g, 10);
      const TimeSource& time = clock.time ? *clock.time : app.time();
      const TimePoint deadline = time.steady() + std::chrono::seconds(g + 10);
      while (time.steady() < deadline) {
        if (!clock.sleep(ctx, kGifWait)) break;
        if (auto got = GetEvent(app, alerted.ID); got && !got->Gif.empty()) {
          ev = std::move(*got);
          break;
        }
      }
    }
    if (auto j = judgeEvent(app, ctx, &cam, *ev, true)) return !j->Hidden;
    return ev->Verdict != "false" && ev->Verdict != "auto-false";
  }

  // 6. Other kinds: the AI event check.
  if (!aiCan || ev->Kind == "doorbell" || ev->Kind == "visit") return true;
  auto verdict = app.aiVerifyEvent(withTimeout(ctx, kVerifyLimit), *ev);
  if (!verdict) {
    logf("ai verify: {}", verdict.error().message());
    return true;
  }
  applyAIVerdict(app, *ev, *verdict);
  return verdict->Real;
}

// ---- Post-processing ----

void postProcess(const MotionServices& app, const Ctx& parent, int64_t id) {
  // 1.
  auto got = GetEvent(app, id);
  if (!got) return;
  Event ev = std::move(*got);
  const auto cam = app.Camera(ev.Camera);
  if (!cam) return;

  // 2.
  const Ctx ctx = withTimeout(parent, kProcessLimit);

  // 3. The animation missing so far, cut from the recording.
  if (ev.Gif.empty() && !ev.Snapshot.empty()) {
    const std::string rel = gifPathFor(ev.Snapshot);
    if (auto out = mediaFile(app, rel)) {
      if (app.gifFromRecording(ctx, *cam, ev.Start, *out) && app.events) {
        app.setEventMedia(id, "gif", rel);
        ev.Gif = rel;
      }
    }
  }

  // 4. The judge, where it has not decided yet.
  if (!ev.Data.contains("judge") && motionKind(ev)) {
    if (auto again = GetEvent(app, id)) {
      ev = std::move(*again);
      (void)judgeEvent(app, ctx, cam.get(), ev, true);
    }
  }

  // 5. The AI event check.
  if (app.Settings()->AI.VerifyEvents && ev.Verdict.empty() && !hasValue(ev, "ai") && !ev.Snapshot.empty() &&
      ev.Kind != "motion" && aiAvailable(app)) {
    if (auto verdict = app.aiVerifyEvent(ctx, ev)) applyAIVerdict(app, ev, *verdict);
  }

  // 6.
  if (app.hub) {
    std::string data;
    json::Writer w(data);
    w.beginObject();
    w.key("phase");
    w.value(std::string_view("processed"));
    w.key("id");
    w.value(id);
    w.endObject();
    app.hub->send("event", json::Raw{std::move(data)}, ev.Camera);
  }

  // 7.
  app.collectEvent(id);
}

// ---- AI event verdicts ----

void applyAIVerdict(const MotionServices& app, Event& ev, const AIAnswer& v) {
  std::map<std::string, json::Raw> patch{{"ai", v.Stored}};
  std::string plate;
  if (!v.Plate.empty()) {
    plate = upperASCII(v.Plate);
    patch.insert_or_assign("plate", json::Raw{mustJSON(plate)});
  }
  const std::string verdict = v.Real ? "real" : "false";

  // Only this writer's keys are merged into the stored data, so what others stored meanwhile stays;
  // the verdict replaces whatever was there.
  std::string sql = "UPDATE events SET data=json_set(CASE WHEN json_valid(data) THEN data ELSE '{}' END,'$.ai',json(?1)";
  if (!plate.empty()) sql += ",'$.plate',json(?2)";
  sql += "), verdict=?3";
  if (!plate.empty()) sql += ", sublabel=?4";
  sql += " WHERE id=?5";
  (void)app.db().exec(sql, patch["ai"].text, plate.empty() ? std::string() : patch["plate"].text, verdict, plate,
                      ev.ID);

  // The open event too: its next save would otherwise write the verdict away.
  if (app.patchOpenEvent) app.patchOpenEvent(ev.ID, patch, verdict, true, plate);
  for (const auto& [k, val] : patch) ev.Data.insert_or_assign(k, val);
  ev.Verdict = verdict;
  if (!plate.empty()) ev.SubLabel = plate;

  if (v.Confidence >= kTeachSure && app.learn) (void)app.learn->AddSample(ev, aiSampleLabel(v, ev), "ai");
  announceEventUpdate(app, ev);

  if (!plate.empty() && app.eventUpdateRules) app.eventUpdateRules(ev);
}

}  // namespace wv
