/*
 * Answers the web requests for the sound settings, learning resets, "not useful" verdicts and
 * sound clips, and for the recognisers' settings. The handlers that change settings check the
 * request, store the change and then build the whole reply anew through soundsOut or
 * recognisersOut, so the page sees what was really kept. The listener learns from stored verdicts
 * and reset points, so these must be written before its relearn() runs. The listener, camera list
 * and recogniser may be absent; the replies then leave their parts empty or false.
 */
#include "sounds/sounds_routes.h"

#include <fcntl.h>

#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include <date/tz.h>

#include "base/clock.h"
#include "base/media_store.h"
#include "base/root.h"
#include "core/camera.h"
#include "core/router.h"
#include "core/timeloc.h"
#include "core/users.h"
#include "net/api.h"
#include "net/webui.h"
#include "recognition/localdet.h"
#include "recognition/recogcfg.h"
#include "sounds/sounds.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr auto kProbeLimit = std::chrono::seconds(10);
constexpr std::string_view kQuietRefused = "the quiet level is between -90 and -10 dB";
constexpr std::string_view kUnknownReset = "unknown camera or sound";

int64_t nowOf(const SoundsWeb& w) { return (w.time ? *w.time : systemTime()).wallMs(); }

const date::time_zone* zoneOf(const SoundsWeb& w) { return w.zone ? w.zone() : nullptr; }

// Unix ms of the local midnight that began the day of ms, in the zone (UTC when none).
int64_t midnightMs(const date::time_zone* zone, int64_t ms) {
  using namespace std::chrono;
  const sys_seconds at{seconds(ms / 1000)};
  if (zone) {
    const auto local = zone->to_local(at);
    // In a zone two hours ahead of UTC, 00:30 local gives 22:00 UTC of the day before. The
    // earliest choice settles a midnight that a clock change repeats or skips, where to_sys
    // without it would throw.
    const auto midnight = zone->to_sys(date::floor<date::days>(local), date::choose::earliest);
    return duration_cast<milliseconds>(midnight.time_since_epoch()).count();
  }
  return duration_cast<milliseconds>(date::floor<date::days>(at).time_since_epoch()).count();
}

// The decimal id of the path, 0 when it is none.
int64_t idParam(const Route& r, std::string_view name) {
  const std::string_view v = r.param(name);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  // The whole text must be the number: "12x" stops early, an overflow sets ec, and both read as 0,
  // as do zero and negative numbers.
  if (v.empty() || ec != std::errc{} || end != v.data() + v.size() || out <= 0) return 0;
  return out;
}

struct camRow {
  std::string ID;
  std::string Name;
  bool Listening = false;
  // True when no choice is stored, so Listening then follows from the doorbell and door rule.
  bool Default = false;
  int64_t SpeechToday = 0;

  static constexpr auto jsonFields() {
    return json::fields(json::field("id", &camRow::ID), json::field("name", &camRow::Name),
                        json::field("listening", &camRow::Listening), json::field("default", &camRow::Default),
                        json::field("speechToday", &camRow::SpeechToday));
  }
};

struct kindRow {
  std::string ID;
  std::string Name;
  bool On = true;
  bool Alert = false;
  bool Count = false;
  std::string Needs;

  static constexpr auto jsonFields() {
    return json::fields(json::field("id", &kindRow::ID), json::field("name", &kindRow::Name),
                        json::field("on", &kindRow::On), json::field("alert", &kindRow::Alert),
                        json::field("count", &kindRow::Count), json::field("needs", &kindRow::Needs));
  }
};

struct soundsReply {
  SoundCfg Settings;
  std::vector<camRow> Cameras;
  std::vector<kindRow> Kinds;
  json::Raw Status;  // empty: null
  // The level in force, which differs from the one in Settings when that is out of range: a stored
  // 0 shows here as -50.
  double QuietDb = -50;
  int64_t EventsToday = 0;

  static constexpr auto jsonFields() {
    using R = soundsReply;
    return json::fields(json::field("settings", &R::Settings), json::field("cameras", &R::Cameras),
                        json::field("kinds", &R::Kinds), json::field("status", &R::Status),
                        json::field("quietDb", &R::QuietDb), json::field("eventsToday", &R::EventsToday));
  }
};

// The flags stay false while the recogniser is unavailable; the two counts come from the database
// and are filled regardless.
struct recognisersReply {
  RecogCfg Settings;
  bool Recogniser = false;
  bool Plates = false;
  bool Clothing = false;
  bool Pets = false;
  bool Sounds = false;
  std::string SoundModel;
  int64_t PlateReads = 0;
  int64_t PlatesKnown = 0;

  static constexpr auto jsonFields() {
    using R = recognisersReply;
    return json::fields(json::field("settings", &R::Settings), json::field("recogniser", &R::Recogniser),
                        json::field("plates", &R::Plates), json::field("clothing", &R::Clothing),
                        json::field("pets", &R::Pets), json::field("sounds", &R::Sounds),
                        json::field("soundModel", &R::SoundModel), json::field("plateReads", &R::PlateReads),
                        json::field("platesKnown", &R::PlatesKnown));
  }
};

struct resetReq {
  std::string Camera;
  std::string Kind;

  static constexpr auto jsonFields() {
    return json::fields(json::field("camera", &resetReq::Camera), json::field("kind", &resetReq::Kind));
  }
};

// The one key of a sound event's data that the clip route reads.
struct clipData {
  struct sound {
    std::string Clip;
    static constexpr auto jsonFields() { return json::fields(json::field("clip", &sound::Clip)); }
  };
  sound Sound;
  static constexpr auto jsonFields() { return json::fields(json::field("sound", &clipData::Sound)); }
};

// The event's camera, kind, label, sub-label and data; none when there is no such event.
struct eventRow {
  std::string camera, kind, label, subLabel, data;
};
std::optional<eventRow> readEvent(DB& db, int64_t id) {
  if (id <= 0) return std::nullopt;
  auto got = db.queryOne<std::string, std::string, std::string, std::string, std::string>(
      "SELECT camera, kind, label, sublabel, data FROM events WHERE id=?", id);
  // A failed query looks the same as a missing event, so the routes answer 404 to both.
  if (!got || !*got) return std::nullopt;
  eventRow e;
  // All five columns are strings, so a mismatch with the order of the SELECT would compile and
  // swap values unnoticed.
  std::tie(e.camera, e.kind, e.label, e.subLabel, e.data) = **got;
  return e;
}

void writeReply(Response& res, const std::string& jsonText) { writeJSONText(res, 200, jsonText); }

// Reads the stored sound settings, lets change make the document to store from them and stores it, under
// the document lock so that a settings save and a reset never write over each other's change. Only a
// missing document reads as the defaults: one that can't be read fails the change, as storing over it
// would lose the owner's choices and reset points.
template <class Change>
Status changeSoundCfg(DB& db, Change change) {
  // Held until the return, so it spans the read, the change and the write.
  const auto lock = db.lockDocs("sounds");
  SoundCfg stored;  // stays the defaults when there is no document yet
  auto found = db.GetDoc("sounds", "settings", stored);
  if (!found) return fail(std::move(found.error()));
  return db.PutDoc("sounds", "settings", change(stored));
}

}  // namespace

// ---- The replies ----

std::string soundsOut(const SoundsWeb& w, const Ctx& ctx) {
  soundsReply out;
  out.Settings = readSoundCfg(w.db);
  const int64_t now = nowOf(w);
  const date::time_zone* zone = zoneOf(w);

  // The counts are kept in one document per local day, by camera id; without one the map stays
  // empty and the cameras show 0.
  std::map<std::string, int64_t> speech;
  (void)w.db.GetDoc("sounds", "speech-" + localTime(zone, now).date(), speech);
  if (w.cameras) {
    for (const Camera& c : w.cameras()) {
      auto n = speech.find(c.ID);
      out.Cameras.push_back({.ID = c.ID,
                             .Name = c.Name,
                             .Listening = out.Settings.listening(c),
                             .Default = !out.Settings.Listen.contains(c.ID),
                             .SpeechToday = n == speech.end() ? 0 : n->second});
    }
  }
  for (const soundKind& k : soundKinds()) {
    kindRow row{.ID = k.ID, .Name = k.Name, .On = out.Settings.noticed(k.ID), .Alert = k.Alert, .Count = k.Count,
                .Needs = k.Needs};
    if (auto a = out.Settings.Alerts.find(k.ID); a != out.Settings.Alerts.end()) row.Alert = a->second;
    out.Kinds.push_back(std::move(row));
  }
  if (w.listener) out.Status = w.listener->Status(withTimeout(ctx, kProbeLimit));
  out.QuietDb = out.Settings.quietLevel();
  // Uses the same zone as the speech document's name, so both figures cover the same local day; a
  // failed count leaves 0.
  if (auto n = w.db.queryOne<int64_t>("SELECT COUNT(*) FROM events WHERE kind='sound' AND start>=?",
                                      midnightMs(zone, now));
      n && *n)
    out.EventsToday = **n;
  return json::encode(out);
}

std::string recognisersOut(const SoundsWeb& w, const Ctx& ctx) {
  recognisersReply out;
  out.Settings = readRecogCfg(w.db);
  out.Recogniser = w.local && w.local->Available();
  if (out.Recogniser) {
    // One deadline for all of the up to six lookups below, not ten seconds for each.
    const Ctx probe = withTimeout(ctx, kProbeLimit);
    auto has = [&](std::string_view model) { return static_cast<bool>(w.local->modelInfo(probe, model)); };
    // Plates need both models; the second lookup is skipped when the first fails.
    out.Plates = has("vehicle-license-plate-detection-barrier-0106") && has("plate-ocr");
    out.Clothing = has("person-attributes-recognition-crossroad-0230");
    out.Pets = has("person-reidentification-retail-0288");
    // The first one found wins, so yamnet is named even when aclnet is there too.
    for (const char* m : {"yamnet", "aclnet"})
      if (has(m)) {
        out.SoundModel = m;
        break;
      }
    out.Sounds = !out.SoundModel.empty();
  }
  if (auto n = w.db.queryOne<int64_t>("SELECT COUNT(*) FROM plate_reads"); n && *n) out.PlateReads = **n;
  // json_type gives SQL NULL only when the key is absent, so a plateConf that is JSON null still
  // counts; json_valid screens out rows whose attrs are not JSON, on which json_type would raise
  // an error.
  if (auto n = w.db.queryOne<int64_t>(
          "SELECT COUNT(*) FROM sightings WHERE kind='vehicle' AND json_valid(attrs) "
          "AND json_type(attrs, '$.plateConf') IS NOT NULL");
      n && *n)
    out.PlatesKnown = **n;
  return json::encode(out);
}

// ---- Handlers ----

void hSounds(const SoundsWeb& w, Route& r) { writeReply(r.res, soundsOut(w, r.req.ctx())); }

void hSoundsSettings(const SoundsWeb& w, Route& r) {
  SoundCfg cfg;
  // The body replaces the whole document apart from the reset points: a choice it leaves out isn't
  // carried over from the stored one.
  if (auto st = readJSON(r.req, cfg); !st) return writeErr(r.res, 400, st.error());
  // 0 passes as no choice, which quietLevel turns into -50. The negated range refuses NaN as well
  // as values such as -5.
  if (cfg.QuietDb != 0 && !(cfg.QuietDb >= -90 && cfg.QuietDb <= -10)) return writeErr(r.res, 400, kQuietRefused);
  // The reset points change only through the reset route.
  if (auto st = changeSoundCfg(w.db, [&cfg](SoundCfg& stored) { cfg.Resets = std::move(stored.Resets); return cfg; });
      !st)
    return writeErr(r.res, 500, st.error());
  if (w.listener && w.spawn) {
    // The task may outlive this request, so it captures the listener's pointer and not w. The
    // reply doesn't wait for it and may still show the capture as it was.
    SoundListener* listener = w.listener;
    w.spawn([listener](const Ctx& ctx) { listener->sync(ctx); });
  }
  writeReply(r.res, soundsOut(w, r.req.ctx()));
}

void hSoundsReset(const SoundsWeb& w, Route& r) {
  resetReq body;
  (void)readJSON(r.req, body);  // a body that does not decode names nothing, and is refused below
  bool camera = false;
  if (w.cameras)
    for (const Camera& c : w.cameras())
      if (c.ID == body.Camera) camera = true;
  if (!soundKindOf(body.Kind) || !camera) return writeErr(r.res, 400, kUnknownReset);
  if (auto st = changeSoundCfg(w.db,
                               [&](SoundCfg& stored) {
                                 // The key joins both ids, as in "porch|knock"; relearn() counts
                                 // only verdicts after this time. A second reset overwrites the
                                 // first.
                                 stored.Resets[body.Camera + "|" + body.Kind] = nowOf(w);
                                 return std::move(stored);
                               });
      !st)
    return writeErr(r.res, 500, st.error());
  if (w.listener) w.listener->relearn();
  writeReply(r.res, soundsOut(w, r.req.ctx()));
}

void hSoundNotUseful(const SoundsWeb& w, Route& r) {
  const int64_t id = idParam(r, "id");
  auto ev = readEvent(w.db, id);
  // A camera the user can't see gets the same answer as a missing event, and an event that is no
  // sound can't be given a verdict here.
  if (!ev || ev->kind != "sound" || !userCanSee(userOf(r), ev->camera)) return writeErr(r.res, 404, "not found");
  if (auto st = w.db.exec("UPDATE events SET verdict='false' WHERE id=?", id); !st)
    return writeErr(r.res, 500, st.error());
  // Raw holds finished JSON, so the inner quotes are part of the value: the string sound.
  if (w.setEventData) w.setEventData(id, {{"reason", json::Raw{"\"sound\""}}});

  std::string message = "Got it: fewer sounds like this here";
  if (w.listener) {
    // The maps read after this rebuild are its own or a later one's, so they count this verdict.
    w.listener->relearn();
    const SoundListener::Learned l = w.listener->learned(ev->camera);
    // The map can hold false entries, so the flag itself must be tested, not just the key.
    if (auto m = l.muted.find(ev->label); m != l.muted.end() && m->second) {
      std::string what = ev->subLabel;
      // The sub-label lands in mid-sentence: "Dog barking" becomes "dog barking". Only A to Z
      // changes, so the bytes of a non-ASCII first letter stay whole.
      if (!what.empty() && what[0] >= 'A' && what[0] <= 'Z') what[0] = static_cast<char>(what[0] - 'A' + 'a');
      std::string where = ev->camera;
      if (w.cameras)
        for (const Camera& c : w.cameras())
          if (c.ID == ev->camera && !c.Name.empty()) where = c.Name;
      message = "Got it: " + what + " is no longer noticed on " + where + " (turn it back on in Settings › Sounds)";
    }
  }
  std::string out;
  json::Writer jw(out);
  jw.beginObject();
  jw.key("ok");
  jw.value(true);
  jw.key("message");
  jw.value(message);
  jw.endObject();
  writeReply(r.res, out);
}

void hSoundClip(const SoundsWeb& w, Route& r) {
  auto ev = readEvent(w.db, idParam(r, "id"));
  if (!ev || !userCanSee(userOf(r), ev->camera)) return writeErr(r.res, 404, "not found");
  clipData data;
  if (!json::decode(ev->data, data) || data.Sound.Clip.empty()) return writeErr(r.res, 404, "no sound kept");
  // Served only from the media folder's sounds: the path comes from the event's data, which must not
  // be able to hand out any other file of the server.
  auto parts = pathParts(data.Sound.Clip, "clip");
  // At least two parts, so "sounds/12.wav" passes while the bare folder name doesn't.
  if (!parts || parts->size() < 2 || (*parts)[0] != "sounds" || !w.media) return writeErr(r.res, 404, "not found");
  auto fd = w.media->openRead(data.Sound.Clip);
  if (!fd) return writeErr(r.res, 404, "not found");
  // Set before serveFile, so that it goes out with the file. Private keeps the clip out of shared
  // caches, as access depends on the user; the age is one day.
  r.res.headers().set("Cache-Control", "private, max-age=86400");
  if (!serveFile(r.req, r.res, fd->get(), {.contentType = "audio/wav"})) {
    // Otherwise the 404 could be cached for the day meant for the clip.
    r.res.headers().del("Cache-Control");
    writeErr(r.res, 404, "not found");
  }
}

void hRecognisers(const SoundsWeb& w, Route& r) { writeReply(r.res, recognisersOut(w, r.req.ctx())); }

void hRecognisersSave(const SoundsWeb& w, Route& r) {
  RecogCfg cfg;
  if (auto st = readJSON(r.req, cfg); !st) return writeErr(r.res, 400, st.error());
  // A failed store is said: answered as saved, the owner would believe plates are no longer read.
  if (auto st = w.db.PutDoc(kRecogCfgKind, kRecogCfgID, cfg); !st) return writeErr(r.res, 500, st.error());
  // Built from the stored document and a new look at the models, not from cfg.
  writeReply(r.res, recognisersOut(w, r.req.ctx()));
}

}  // namespace wv
