// The open-event table: Trigger, the closing loop, capture and the operations on open events.
#include <algorithm>
#include <array>
#include <set>
#include <unordered_map>

#include "base/clock.h"
#include "base/log.h"
#include "base/media_store.h"
#include "base/root.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/settings_values.h"
#include "events/alerttext.h"
#include "events/events.h"
#include "events/services.h"
#include "store/db.h"

namespace wv {

namespace {

// Gathers detector reports into at most one open event per camera, keeps its database row in step
// and closes it once it has been quiet or open too long. Trigger opens or merges an entry under
// the table's lock, and the report that opens it also inserts the row and spawns capture for the
// picture and animation. The closing loop takes expired entries out of the table and hands them to
// finish, which writes the final row and starts the follow-up tasks. SQL statements and published
// messages wait until the table's lock is released. An entry with ID 0 is still waiting for its
// row, so it can't be closed or looked up.
constexpr Duration kDefaultGap = std::chrono::seconds(10);
constexpr int64_t kDefaultLongestSec = 300;
// An event can therefore stay open about a second longer than its gap.
constexpr Duration kCloseTick = std::chrono::seconds(1);

struct Rank {
  std::string_view label;
  int rank;
};
// Equal ranks never replace each other: an event opened as "car" stays "car" when a "package" is
// reported (4 against 4) but becomes "person" (5).
constexpr std::array<Rank, 11> kRanks{{{"motion", 0},
                                       {"face", 2},
                                       {"animal", 3},
                                       {"dog", 3},
                                       {"cat", 3},
                                       {"vehicle", 4},
                                       {"car", 4},
                                       {"package", 4},
                                       {"person", 5},
                                       {"visitor", 6},
                                       {"doorbell", 6}}};

struct Synonym {
  std::string_view from, to;
};
// Matched against the lower-cased label in a single pass, so "from" must be lower case and "to" is
// not folded again. "car", "dog" and "cat" are absent and keep their own names.
constexpr std::array<Synonym, 10> kSynonyms{{{"bus", "vehicle"},
                                             {"truck", "vehicle"},
                                             {"bicycle", "vehicle"},
                                             {"motorbike", "vehicle"},
                                             {"motorcycle", "vehicle"},
                                             {"pet", "animal"},
                                             {"dog_cat", "animal"},
                                             {"human", "person"},
                                             {"people", "person"},
                                             {"pedestrian", "person"}}};

std::string joinZones(const std::vector<std::string>& zones) {
  std::string out;
  for (const std::string& z : zones) {
    if (!out.empty()) out += ',';
    out += z;
  }
  return out;
}

// The longest an event of the camera may run, in ms.
int64_t longestMs(const Camera* cam) {
  // A null camera is allowed, as closeLeftOpen may hold events of a camera that is gone: it gets
  // 300 s, so 300000 ms.
  int64_t sec = cam && cam->Detect.MaxEventSec > 0 ? cam->Detect.MaxEventSec : kDefaultLongestSec;
  return sec * 1000;
}

int64_t toMs(Duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// The key goes into the JSON unescaped, so it must be a plain word such as "snapshot" or "gif";
// only the path is encoded.
void sendMedia(const EventServices& app, int64_t id, const std::string& camera, std::string_view key, const std::string& path) {
  if (!app.hub) return;
  // Only to those who may see the camera: the path names it, and the event is theirs alone.
  app.hub->send("event_media",
                json::Raw{"{\"id\":" + std::to_string(id) + ",\"" + std::string(key) + "\":" + json::encode(path) + "}"},
                camera);
}

}  // namespace

// The comparison is exact, so "Person" would rank 0: labels should have been through normLabel
// first.
int labelRank(std::string_view label) {
  for (const Rank& r : kRanks)
    if (r.label == label) return r.rank;
  return 0;
}

std::string normLabel(std::string_view label) {
  std::string l = lowerASCII(label);
  for (const Synonym& s : kSynonyms)
    if (s.from == l) return std::string(s.to);
  return l;
}

// One open event. Owned by the table and changed only under its lock.
struct EventManager::Open {
  Event ev;
  TimePoint began{};                     // steady time of the first report
  TimePoint lastSeen{};                  // and of the latest
  std::map<std::string, double> labels;  // the best score each label was given
  // The set drops duplicates and keeps the names sorted; ev.Zones is rebuilt from it, so a zone
  // added to ev.Zones alone would be lost at the next rebuild.
  std::set<std::string> zones;           // every zone reported so far
  Duration gap{};                        // the largest closing gap any report asked for
  // A report's save and the close's final save of the row, one at a time: a report that merged just
  // before the close must not write its open copy (end 0) over the closed row.
  std::mutex saveMu;
  bool closed = false;  // under saveMu: the close has saved the row
};

struct EventManager::Impl {
  Options o;
  // Guards the map and the entries' contents, except for closed. It is never held together with an
  // entry's saveMu, so the two can't deadlock.
  std::mutex mu;
  // Shared ownership, because Trigger and tick go on using an entry after it has left the map.
  std::unordered_map<std::string, std::shared_ptr<Open>> active;  // by camera id

  // The open entry whose event has this id, or nullptr. Callers hold mu.
  Open* byID(int64_t id) {
    // Every entry still being inserted has ID 0, so a lookup of 0 would hit an arbitrary one.
    if (id < 1) return nullptr;
    for (auto& [_, o] : active)
      if (o->ev.ID == id) return o.get();
    return nullptr;
  }
};

// Leaves app_ null: reports and the closing loop then do nothing, and time() falls back to the
// system clock.
EventManager::EventManager() : impl_(std::make_unique<Impl>()) {}

EventManager::EventManager(const EventServices& app) : EventManager(app, Options{}) {}

EventManager::EventManager(const EventServices& app, Options o)
    : app_(std::make_unique<const EventServices>(app)), impl_(std::make_unique<Impl>()) {
  // Handoffs set in the options win, and the gaps are filled from the services, so a caller can
  // replace just one of them.
  EventHandoffs& h = o.handoffs;
  const EventHandoffs& real = app.handoffs;
  if (!h.snapshot) h.snapshot = real.snapshot;
  if (!h.liveGIF) h.liveGIF = real.liveGIF;
  if (!h.retryPicture) h.retryPicture = real.retryPicture;
  if (!h.detect) h.detect = real.detect;
  if (!h.postProcess) h.postProcess = real.postProcess;
  if (!h.prepareVideo) h.prepareVideo = real.prepareVideo;
  // Only a pointer is kept, so the time source must outlive the manager.
  if (!o.time) o.time = &app.time();
  if (!o.sleep) o.sleep = sleepCtx;
  impl_->o = std::move(o);
}

EventManager::~EventManager() = default;

std::unique_ptr<EventManager> NewEventManager(const EventServices& app) { return std::make_unique<EventManager>(app); }

const TimeSource& EventManager::time() const { return impl_->o.time ? *impl_->o.time : systemTime(); }

// The functions passed here capture this, so the manager has to outlive its tasks.
void EventManager::spawn(std::function<void(const Ctx&)> fn) { app_->tasks().spawn(std::move(fn)); }

// ---- Reports ----

void EventManager::Trigger(EventIn in) {
  if (!app_) return;
  std::shared_ptr<const Camera> cam = app_->Camera(in.Camera);
  if (!cam || !cam->Enabled) return;

  std::string kind = std::move(in.Kind);
  std::string label = normLabel(in.Label);
  if (label.empty()) label = kind;
  // An object the camera doesn't list is not dropped but counted as motion, which also spares it
  // the score test below. The label is already folded here, so a "truck" passes when the list
  // holds "vehicle". An empty list admits every object.
  if (kind == "object" && !cam->Detect.Objects.empty() &&
      std::none_of(cam->Detect.Objects.begin(), cam->Detect.Objects.end(),
                   [&](const std::string& o) { return equalFoldASCII(o, label); })) {
    kind = "motion";
    label = "motion";
  }
  // A score of 0 means none was given and passes, as does one equal to the minimum.
  if (kind == "object" && in.Score > 0 && in.Score < cam->Detect.MinScore) return;
  // The report's own gap comes first, then the camera's, then 10 s.
  Duration gap = in.Gap;
  if (gap <= Duration::zero())
    gap = cam->Detect.Server.GapSec > 0 ? Duration(std::chrono::seconds(cam->Detect.Server.GapSec)) : kDefaultGap;

  // Wall time goes into the row; durations are measured on the steady clock, so setting the system
  // clock can't stretch or cut an event.
  const int64_t t = time().wallMs();
  const TimePoint at = time().steady();
  std::shared_ptr<Open> entry;
  Event copy;
  bool opened = false, changed = false;
  {
    std::lock_guard lock(impl_->mu);
    // The first report creates a null slot here and fills it below under the same lock, so no
    // other thread meets a null entry. The reference must not be used once the lock is gone.
    std::shared_ptr<Open>& slot = impl_->active[in.Camera];
    if (slot) {
      Open& o = *slot;
      auto [best, added] = o.labels.try_emplace(label, in.Score);
      if (!added && in.Score > best->second) best->second = in.Score;
      // The score and box follow the new label even when the score is lower: "car" at 0.9, then
      // "person" at 0.6, gives "person" at 0.6.
      if (labelRank(label) > labelRank(o.ev.Label)) {
        o.ev.Label = label;
        o.ev.Kind = kind;
        o.ev.Score = in.Score;
        if (in.Box) o.ev.Data["box"] = json::Raw{json::encode(*in.Box)};
        changed = true;
      } else if (label == o.ev.Label && in.Score > o.ev.Score) {
        // Not counted as a change, so a better score alone is neither saved nor published now; it
        // reaches the row with the next full save, at the latest on closing.
        o.ev.Score = in.Score;
      }
      for (std::string& z : in.Zones)
        if (o.zones.insert(std::move(z)).second) changed = true;
      // A later report's value replaces an earlier one under the same key. Like the score, it
      // waits for the next save.
      for (auto& [k, v] : in.Data) o.ev.Data.insert_or_assign(k, std::move(v));
      // The gap only grows: reports asking for 10 s, 30 s and 10 s leave it at 30 s.
      if (gap > o.gap) o.gap = gap;
    } else {
      slot = std::make_shared<Open>();
      Open& o = *slot;
      o.ev.Camera = in.Camera;
      o.ev.Kind = kind;
      o.ev.Label = label;
      o.ev.Score = in.Score;
      o.ev.Source = std::move(in.Source);
      o.ev.Start = t;
      o.began = at;
      if (in.Box) o.ev.Data["box"] = json::Raw{json::encode(*in.Box)};
      for (auto& [k, v] : in.Data) o.ev.Data.insert_or_assign(k, std::move(v));
      o.labels[label] = in.Score;
      o.zones.insert(std::make_move_iterator(in.Zones.begin()), std::make_move_iterator(in.Zones.end()));
      o.gap = gap;
      opened = true;
    }
    slot->lastSeen = at;
    if (opened || changed) slot->ev.Zones.assign(slot->zones.begin(), slot->zones.end());
    // A merge that changed nothing worth telling needs no copy: most reports are of that kind.
    if (opened || (changed && slot->ev.ID != 0)) copy = slot->ev;
    entry = slot;
  }

  if (opened) {
    auto id = insert(copy);
    if (!id) {
      // Without a row the entry could never close: the camera's next report opens a fresh event.
      logf("event insert: {}", id.error());
      std::lock_guard lock(impl_->mu);
      // The comparison with entry makes sure that only this report's own entry is removed.
      if (auto it = impl_->active.find(copy.Camera); it != impl_->active.end() && it->second == entry)
        impl_->active.erase(it);
      return;
    }
    {
      std::lock_guard lock(impl_->mu);
      // From here on tick may close the event and byID can find it.
      entry->ev.ID = *id;
      // Copied again so that the "start" message includes whatever other reports merged while the
      // insert ran; those reports saw ID 0 and published nothing.
      copy = entry->ev;
    }
    publishEvent(*app_, "start", copy);
    // Runs as a task, so the detector's call doesn't wait for the camera's picture. The values are
    // captured by copy because the locals are gone by then.
    spawn([this, id = *id, camera = copy.Camera, start = copy.Start](const Ctx& ctx) {
      capture(ctx, id, camera, start);
    });
  } else if (changed && copy.ID != 0) {
    bool open = false;
    {
      // If finish got here first, closed is set and this older copy is dropped without an "update"
      // following the "end".
      std::lock_guard lock(entry->saveMu);
      open = !entry->closed;
      if (open) save(copy);
    }
    if (open) publishEvent(*app_, "update", copy);
  }
}

std::vector<Event> EventManager::Active() {
  std::vector<Event> out;
  std::lock_guard lock(impl_->mu);
  out.reserve(impl_->active.size());
  for (const auto& [_, o] : impl_->active) out.push_back(o->ev);
  return out;
}

// ---- Rows ----

Result<int64_t> EventManager::insert(const Event& ev) {
  // The columns not named here (snapshot, gif, reviewed, starred, verdict) are left to the table's
  // defaults.
  auto r = app_->db().execResult(
      "INSERT INTO events(camera,kind,label,sublabel,score,start,end,zones,source,data) VALUES(?,?,?,?,?,?,?,?,?,?)",
      ev.Camera, ev.Kind, ev.Label, ev.SubLabel, ev.Score, ev.Start, ev.End, joinZones(ev.Zones), ev.Source,
      json::encode(ev.Data));
  if (!r) return fail(std::move(r.error()));
  return r->lastInsertId;
}

// Leaves reviewed and starred out, so saving the open copy can't undo flags the owner set
// meanwhile.
void EventManager::save(const Event& ev) {
  (void)app_->db().exec(
      "UPDATE events SET kind=?,label=?,sublabel=?,score=?,end=?,zones=?,data=?,snapshot=?,gif=?,verdict=? WHERE id=?",
      ev.Kind, ev.Label, ev.SubLabel, ev.Score, ev.End, joinZones(ev.Zones), json::encode(ev.Data), ev.Snapshot, ev.Gif,
      ev.Verdict, ev.ID);
}

// ---- Closing ----

void EventManager::Run(const Ctx& ctx) {
  if (!app_) return;
  // Must come before the first tick's wait, so rows from an earlier run are closed at once. The
  // loop ends when sleep returns false.
  closeLeftOpen();
  while (impl_->o.sleep(ctx, kCloseTick)) tick();
}

void EventManager::tick() {
  if (!app_) return;
  std::vector<std::pair<Event, std::shared_ptr<Open>>> closed;
  {
    std::lock_guard lock(impl_->mu);
    const TimePoint t = time().steady();
    for (auto it = impl_->active.begin(); it != impl_->active.end();) {
      Open& o = *it->second;
      if (o.ev.ID == 0) {  // still being inserted
        ++it;
        continue;
      }
      std::shared_ptr<const Camera> cam = app_->Camera(it->first);
      // Closes when the camera is gone, when it was quiet for longer than the gap, or when the
      // event ran past its limit, even if reports still arrive.
      if (!cam || t - o.lastSeen > o.gap || t - o.began > std::chrono::milliseconds(longestMs(cam.get()))) {
        // The end is the moment of closing, not of the last report: with start 1000000 and closing
        // 45 s later it is 1045000, trailing quiet time included.
        o.ev.End = o.ev.Start + toMs(t - o.began);
        // Moved out before the erase, which frees the slot: the camera's next report opens a new
        // event.
        closed.emplace_back(std::move(o.ev), std::move(it->second));
        it = impl_->active.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Called after the lock is released, since finish reads and writes the database and would
  // otherwise hold up every report.
  for (auto& [ev, entry] : closed) finish(std::move(ev), entry.get());
}

void EventManager::closeLeftOpen() {
  if (!app_) return;
  std::set<int64_t> open;
  // Reports may have opened events before Run got here; their rows also have end 0 but must stay
  // open.
  for (const Event& ev : Active()) open.insert(ev.ID);
  auto left = eventsLeftOpen(*app_);
  if (!left) return logf("events left open: {}", left.error());
  const int64_t t = time().wallMs();
  int closed = 0;
  for (Event& ev : *left) {
    if (open.count(ev.ID)) continue;
    std::shared_ptr<const Camera> cam = app_->Camera(ev.Camera);
    // Now, but no later than the longest run and no earlier than the start. With start 1000000 and
    // a 300 s limit, now 1050000 gives 1050000, now 5000000 gives 1300000, and a clock set back to
    // 900000 gives 1000000.
    ev.End = std::max(ev.Start, std::min(ev.Start + longestMs(cam.get()), t));
    finish(std::move(ev));
    ++closed;
  }
  if (closed > 0) logf("closed {} events that the last run left open", closed);
}

void EventManager::finish(Event ev, Open* entry) {
  // Other areas write to the row while the event is open; what they wrote wins over the open copy,
  // and the owner's star decides how long the footage is kept.
  if (auto row = GetEvent(*app_, ev.ID)) {
    ev.Snapshot = std::move(row->Snapshot);
    ev.Gif = std::move(row->Gif);
    ev.Verdict = std::move(row->Verdict);
    ev.SubLabel = std::move(row->SubLabel);
    ev.Reviewed = row->Reviewed;
    ev.Starred = row->Starred;
    // The other way round from the fields above: try_emplace only adds keys the open copy lacks,
    // so the reports' own values stay.
    for (auto& [k, v] : row->Data) ev.Data.try_emplace(k, std::move(v));
  }
  if (entry) {
    std::lock_guard lock(entry->saveMu);
    // Set under the same lock as the save, so a Trigger waiting for saveMu sees the close and
    // skips its write.
    entry->closed = true;
    save(ev);
  } else {
    save(ev);
  }
  // Needs the star read from the row above.
  app_->markEventFootage(ev);
  publishEvent(*app_, "end", ev);
  const int64_t id = ev.ID;
  // Started only after the final save, so both tasks find the closed row.
  spawn([this, id](const Ctx& ctx) { impl_->o.handoffs.postProcess(ctx, id); });
  spawn([this, id](const Ctx& ctx) { impl_->o.handoffs.prepareVideo(ctx, id); });
}

// ---- Capture ----

void EventManager::capture(const Ctx& parent, int64_t id, const std::string& camera, int64_t start) {
  // One limit covers the picture and the animation together; the retry and detection tasks run on
  // their own context instead.
  const Ctx ctx = withTimeout(parent, impl_->o.captureLimit);
  const EventHandoffs& h = impl_->o.handoffs;
  std::shared_ptr<const Camera> cam = app_->Camera(camera);
  if (!cam) return;
  const std::string day = app_->footageDay(time().wallMs());
  const std::string jpgName = std::to_string(id) + ".jpg", gifName = std::to_string(id) + ".gif";
  // Parts view the strings above, which outlive them.
  auto camPart = PathPart::of(camera), dayPart = PathPart::of(day);
  auto jpgPart = PathPart::of(jpgName), gifPart = PathPart::of(gifName);
  // The camera id becomes a folder name, so one that can't be a single path part gets no capture
  // at all.
  if (!camPart || !dayPart || !jpgPart || !gifPart) return;
  const PathPart events = *PathPart::of("events");
  const Root media = app_->media();
  (void)media.makeDirs({events, *camPart, *dayPart}, 0755);
  const std::string folder = "events/" + camera + "/" + day + "/";

  const std::string jpgRel = folder + jpgName;
  // A failed picture goes to a retry task and doesn't stop the animation below. Detection here
  // runs only on a picture that was stored.
  if (auto pic = h.snapshot(ctx, *cam, snapWidth(*app_->Settings())); !pic) {
    logf("snapshot {}: {} (trying again)", camera, pic.error());
    spawn([this, id, camera, jpgRel](const Ctx& c) { impl_->o.handoffs.retryPicture(c, id, camera, jpgRel); });
  } else if (app_->mediaStore->writeFile(jpgRel, *pic, 0644)) {
    // Written under a temporary name and renamed: the media route never serves half a picture.
    setMedia(id, "snapshot", jpgRel);
    // Sent after setMedia, so a client that reacts by loading the event should find the path in
    // it.
    sendMedia(*app_, id, camera, "snapshot", jpgRel);
    // The bytes are moved into the task, so this has to stay the last use of pic.
    spawn([this, id, camera, jpeg = std::move(*pic)](const Ctx& c) { impl_->o.handoffs.detect(c, id, camera, jpeg); });
  }

  const std::string gifRel = folder + gifName;
  if (auto st = h.liveGIF(ctx, *cam, media.path({events, *camPart, *dayPart, *gifPart}), start); !st) {
    logf("gif {}: {}", camera, st.error());
  } else {
    setMedia(id, "gif", gifRel);
    sendMedia(*app_, id, camera, "gif", gifRel);
  }
}

// ---- Operations on open events ----

void EventManager::setMedia(int64_t id, std::string_view field, const std::string& path) {
  // Any field other than "snapshot" is taken as the animation.
  const bool picture = field == "snapshot";
  {
    std::lock_guard lock(impl_->mu);
    // The open copy needs the path too: save writes both media columns and would otherwise
    // overwrite the path with an empty one. For an event already closed only the row is updated.
    for (auto& [_, o] : impl_->active)
      if (o->ev.ID == id) (picture ? o->ev.Snapshot : o->ev.Gif) = path;
  }
  (void)app_->db().exec(picture ? "UPDATE events SET snapshot=? WHERE id=?" : "UPDATE events SET gif=? WHERE id=?",
                        path, id);
}

void EventManager::setSubLabel(int64_t id, const std::string& subLabel) {
  Event copy;
  {
    std::lock_guard lock(impl_->mu);
    Open* o = impl_->byID(id);
    // An event that is no longer open is left untouched, row included.
    if (!o) return;
    o->ev.SubLabel = subLabel;
    copy = o->ev;
  }
  (void)app_->db().exec("UPDATE events SET sublabel=? WHERE id=?", subLabel, id);
  publishEvent(*app_, "update", copy);
}

void EventManager::addZones(int64_t id, const std::vector<std::string>& zones) {
  std::string joined;
  {
    std::lock_guard lock(impl_->mu);
    Open* o = impl_->byID(id);
    if (!o) return;
    // Goes through the entry's set so that the zones survive when Trigger next rebuilds the list.
    o->zones.insert(zones.begin(), zones.end());
    o->ev.Zones.assign(o->zones.begin(), o->zones.end());
    joined = joinZones(o->ev.Zones);
  }
  (void)app_->db().exec("UPDATE events SET zones=? WHERE id=?", joined, id);
}

void EventManager::nameEvent(int64_t id, const std::string& label, const std::string& text, bool mayUpgrade,
                             double score) {
  // Shared by the open copy and the stored row, so both follow the same rules; returns whether
  // anything changed.
  auto name = [&](Event& ev) {
    // Other kinds, such as "doorbell" or "manual", keep their label.
    if (ev.Kind != "motion" && ev.Kind != "object") return false;
    bool changed = false;
    // "person" is final here, although "visitor" and "doorbell" rank higher.
    if (mayUpgrade && labelRank(label) > labelRank(ev.Label) && ev.Label != "person") {
      // A vehicle's plate stays with the event; any other finer name belonged to the old label.
      if (!ev.SubLabel.empty() && !isPlate(ev, ev.SubLabel)) ev.SubLabel.clear();
      ev.Label = label;
      ev.Kind = "object";
      ev.Score = score;
      changed = true;
    }
    // Checked after the upgrade, so a new label can take its text at once. The first finer name
    // stays: a plate kept above is not replaced.
    if (ev.Label == label && !text.empty() && ev.SubLabel.empty()) {
      ev.SubLabel = text;
      changed = true;
    }
    return changed;
  };

  Event copy;
  bool changed = false, open = false;
  {
    std::lock_guard lock(impl_->mu);
    // The open copy is changed as well as the row, or its next save would bring the old label
    // back.
    if (Open* o = impl_->byID(id)) {
      open = true;
      changed = name(o->ev);
      if (changed) copy = o->ev;
    }
  }
  // A result may arrive after the close, so the stored row is named instead.
  if (!open) {
    if (id < 1) return;
    auto stored = GetEvent(*app_, id);
    if (!stored) return;
    copy = std::move(*stored);
    changed = name(copy);
  }
  if (!changed) return;
  (void)app_->db().exec("UPDATE events SET kind=?, label=?, sublabel=?, score=? WHERE id=?", copy.Kind, copy.Label,
                        copy.SubLabel, copy.Score, id);
  publishEvent(*app_, "update", copy);
}

// Changes the open copy only and writes no row; an event that isn't open is ignored.
void EventManager::patchActive(int64_t id, const std::map<std::string, json::Raw>& patch, std::string_view verdict,
                               bool force, std::string_view subLabel) {
  std::lock_guard lock(impl_->mu);
  for (auto& [_, o] : impl_->active) {
    if (o->ev.ID != id) continue;
    for (const auto& [k, v] : patch) o->ev.Data.insert_or_assign(k, v);
    // Without force a verdict fills an empty one but never replaces a different one: "auto-false"
    // doesn't displace "real". An empty verdict means no change, so it can't clear one.
    if (!verdict.empty() && (force || o->ev.Verdict.empty() || o->ev.Verdict == verdict)) o->ev.Verdict = verdict;
    if (!subLabel.empty()) o->ev.SubLabel = subLabel;
  }
}

}  // namespace wv
