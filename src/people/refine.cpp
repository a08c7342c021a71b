// Refinement of sightings from the recordings. An event's subjects are first seen in the small frames
// of its animation; once the recording is indexed, a full-quality close-up of each subject is cut from
// it and looked at again. The close-up improves the sighting's measurements (and may move a fresh
// sighting to the identity it really belongs to), shows that a supposed person is an animal, or lets a
// pending sighting (doubtful or too small at first) be observed properly. The loop that drives it also
// runs the learning tick and, every six hours, the forgetting of rarely seen identities.
//
// A sighting is tried once: its refine mark is cleared before any work, so a close-up that cannot be
// used never makes the loop try the same sighting again and again.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "core/timeloc.h"
#include "events/event.h"
#include "media/picture.h"
#include "people/match.h"
#include "people/people.h"
#include "recognition/wear.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr auto kRefineEvery = std::chrono::seconds(30);
constexpr int64_t kForgetEveryMicros = 6LL * 3600 * 1'000'000;
constexpr int kRefinePerPass = 6;
constexpr int64_t kRefineAfterMs = 75'000;
constexpr int64_t kGiveUpAfterMs = 600'000;
constexpr int kCloseupMaxSide = 1600;
constexpr int kCutMinHeight = 400;
constexpr double kRemeasureScore = 0.8;
constexpr float kRefineWearWord = 0.5f;
constexpr double kStoredPlateConf = 0.9;
constexpr auto kVisitCloseupLimit = std::chrono::seconds(20);
// Identities forgotten under one hold of the lock: observations wait for one batch at most.
constexpr std::size_t kForgetBatch = 16;
constexpr auto kForgetPause = std::chrono::microseconds(200);
constexpr int64_t kForgetDayMs = 86'400'000;

std::string attrString(const jsonMap& a, const char* key) {
  auto it = a.find(key);
  return it == a.end() ? std::string() : rawString(it->second).value_or("");
}

std::optional<double> attrNumber(const jsonMap& a, const char* key) {
  auto it = a.find(key);
  double v = 0;
  if (it == a.end() || !json::decode(it->second.text, v)) return std::nullopt;
  return v;
}

normBox storedBox(const std::vector<double>& b) {
  if (auto box = boxFromAny(std::span<const double>(b))) return *box;
  return b.size() == 4 ? normBox{b[0], b[1], b[2], b[3]} : normBox{};
}

// Where and when a sighting was seen, for observing it again.
void placeAs(ObsIn& in, const Sighting& s) {
  in.Camera = s.Camera;
  in.EventID = s.EventID;
  in.VisitID = s.VisitID;
  in.MomentID = s.MomentID;
  in.TS = s.TS;
  in.Zones = s.Zones;
  in.Box = storedBox(s.Box);
}

// The close-up decoded, at most kCloseupMaxSide on its longer side, as the recogniser's picture.
std::optional<bgrImg> closeupPicture(const std::string& jpeg) {
  auto j = decodeJPEG(jpeg);
  if (!j) return std::nullopt;
  const rgbaPicture p = downscaleMax(toRGBA(*j), kCloseupMaxSide);
  std::vector<uint8_t> bgr(static_cast<std::size_t>(p.width) * p.height * 3);
  for (std::size_t i = 0, o = 0; i + 3 < p.pix.size() && o < bgr.size(); i += 4, o += 3) {
    bgr[o] = p.pix[i + 2];
    bgr[o + 1] = p.pix[i + 1];
    bgr[o + 2] = p.pix[i];
  }
  return bgrImg{p.width, p.height, pixBuf(std::move(bgr))};
}

// The stored measurement with the close-up's: what the close-up could not measure stays as it was,
// the size stays the first look's (it is a share of the event's frame, not of the close-up).
subjectFeat mergeFeat(const subjectFeat& fresh, const subjectFeat& old, double quality) {
  subjectFeat m = fresh;
  if (m.Reid.empty()) m.Reid = old.Reid;
  if (m.Hist.empty()) m.Hist = old.Hist;
  if (m.Face.empty()) {
    m.Face = old.Face;
    m.FacePx = old.FacePx;
    m.FaceBox = old.FaceBox;
  }
  m.Size = old.Size;
  m.Quality = std::max(fresh.Quality, quality);
  return m;
}

}  // namespace

// ---- Pictures ----

rgbaPicture downscaleMax(const rgbaPicture& p, int maxSide) {
  if (p.width <= maxSide && p.height <= maxSide) return p;
  rgbaPicture out;
  if (p.width >= p.height) {
    out.width = maxSide;
    out.height = std::max(1, p.height * maxSide / p.width);
  } else {
    out.height = maxSide;
    out.width = std::max(1, p.width * maxSide / p.height);
  }
  out.pix.assign(static_cast<std::size_t>(out.width) * out.height * 4, 0);
  xdrawScale(out, p);
  return out;
}

void xdrawScale(rgbaPicture& dst, const rgbaPicture& src) {
  if (dst.empty() || src.empty() || src.pix.size() < static_cast<std::size_t>(src.width) * src.height * 4) return;
  dst.pix = scaleBilinear(src.pix, src.width, src.height, 4, dst.width, dst.height);
}

// ---- The loop ----

void People::refineLoop(const Ctx& ctx) {
  learnDirty_ = true;  // the first pass relearns
  std::optional<int64_t> lastForget;
  while (!ctx.done()) {
    if (Cfg().On) {
      refineDue(ctx, kRefinePerPass);
      learnTick(ctx);
      const int64_t t = steadyMicros();
      if (!ctx.done() && (!lastForget || t - *lastForget > kForgetEveryMicros)) {
        lastForget = t;
        Forget();
        purgeJunk(ctx);
      }
    }
    wake_.waitFor(ctx, kRefineEvery);
  }
}

void People::refineDue(const Ctx& ctx, int limit) {
  if (!a_.db) return;
  DB& db = *a_.db;
  struct due {
    int64_t id = 0;
    std::string camera;
    int64_t ts = 0;
    std::string box;
  };
  std::vector<due> list;
  {
    auto rows = db.rows("SELECT id, camera, ts, box FROM sightings WHERE refine=1 AND ts < ? ORDER BY ts DESC LIMIT ?",
                        now() - kRefineAfterMs, limit);
    if (!rows) return;
    while (rows->next()) {
      due d;
      if (rows->scan(d.id, d.camera, d.ts, d.box)) list.push_back(std::move(d));
    }
    if (rows->err()) return;
  }
  // The cuts of the pass run side by side (the encoder slots bound them), each with its recording's
  // frame size; the sightings are then refined one by one, newest first.
  struct prepared {
    bool giveUp = false;
    bool wait = false;  // no recording yet
    std::optional<Result<std::string>> jpeg;
    std::optional<normBox> box;
  };
  std::vector<prepared> ready(list.size());
  {
    std::vector<std::jthread> cutters;
    for (std::size_t i = 0; i < list.size(); ++i) {
      const due& d = list[i];
      prepared& p = ready[i];
      auto rec = db.queryOne<std::string, int64_t>(
          "SELECT path,start FROM recordings WHERE camera=? AND start <= ? AND end > ? "
          "ORDER BY stream='main' DESC, start DESC LIMIT 1",
          d.camera, d.ts, d.ts);
      if (!rec || !*rec) {
        p.wait = true;
        continue;
      }
      auto box = boxFromAny(json::Raw{d.box});
      if (!box || !a_.pictureFromRecording) {
        p.giveUp = true;
        continue;
      }
      cutters.emplace_back([this, &ctx, &d, &p, path = std::get<0>(**rec), start = std::get<1>(**rec), b = *box] {
        const normBox crop = keepBox(false, b);
        p.jpeg = a_.pictureFromRecording(ctx, d.camera, path, static_cast<double>(d.ts - start) / 1000, crop);
        if (!*p.jpeg) return;
        const auto [w, h] = a_.frameDims ? a_.frameDims(ctx, path, path) : std::pair<int, int>{0, 0};
        if (w <= 0) return;
        p.box = b;
        const normBox r = a_.cutBox ? a_.cutBox(w, h, kCutMinHeight, crop) : crop;
        if (r.W > 0 && r.H > 0) p.box = normBox{(b.X - r.X) / r.W, (b.Y - r.Y) / r.H, b.W / r.W, b.H / r.H};
      });
    }
  }
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (ctx.done()) return;  // stopped mid-way: what was not refined is tried after the restart
    const due& d = list[i];
    prepared& p = ready[i];
    if (p.wait) {
      if (now() - d.ts > kGiveUpAfterMs) giveUp(d.id);
      continue;
    }
    if (p.giveUp || !p.jpeg || !*p.jpeg) {
      giveUp(d.id);
      continue;
    }
    refineWith(ctx, d.id, **p.jpeg, p.box);
  }
}

void People::giveUp(int64_t sid) {
  if (!a_.db) return;
  (void)a_.db->exec("UPDATE sightings SET refine=0 WHERE id=?", sid);
  (void)a_.db->exec("DELETE FROM sightings WHERE id=? AND identity=0", sid);
}

// ---- One sighting ----

void People::refineWith(const Ctx& ctx, int64_t sid, const std::string& jpeg, std::optional<normBox> box) {
  if (!a_.db) return;
  DB& db = *a_.db;
  (void)db.exec("UPDATE sightings SET refine=0 WHERE id=?", sid);
  auto found = readSighting(sid);
  if (!found) return;
  Sighting s = std::move(*found);
  if (s.Identity == 0) {
    observePending(ctx, s, jpeg, box);
    return;
  }
  if (s.Identity < 0) return;
  load();
  auto img = closeupPicture(jpeg);
  if (!img) return;
  const closeupFind k = closeupKind(ctx, s, *img, box);
  if (k.Switched && mayRekind(s.Identity)) {
    rekind(ctx, s, *img, jpeg, k.Kind, k.Sub, k.Box);
    return;
  }
  if (std::string path = saveBytes(s, "8k", jpeg); !path.empty()) {
    (void)db.exec("UPDATE sightings SET closeup=? WHERE id=?", path, sid);
    s.big = path;
    s.Closeup = true;
  }
  if (!k.Found || k.Switched) {
    auto held = lock();
    afterChangeLocked(s.Identity);
    return;
  }

  const jsonMap before = s.Attrs;
  const subjectFeat fresh = a_.measure ? a_.measure(ctx, *img, s.Kind, k.Box, kRemeasureScore) : subjectFeat{};
  if (s.Kind == "vehicle" && a_.plateForSighting) a_.plateForSighting(ctx, s, *img, k.Box);
  const subjectFeat m = mergeFeat(fresh, loadFeat(sid), s.Quality);

  jsonMap& a = s.Attrs;
  auto put = [&](const char* key, const std::string& v) { a[key] = json::Raw{json::encode(v)}; };
  if (m.FacePx > 0) a["facePx"] = json::Raw{std::to_string(m.FacePx)};
  if (!fresh.Upper.empty()) {
    put("upper", fresh.Upper);
    put("lower", fresh.Lower);
  }
  if (!fresh.Wear.empty()) {
    put("clothes", clothesText(fresh.Upper, fresh.Lower, fresh.Wear));
    std::vector<std::string> wear;
    if (fresh.Wear.size() == kWearSlots) {
      if (fresh.Wear[kWearBackpack] >= kRefineWearWord) wear.emplace_back("backpack");
      if (fresh.Wear[kWearBag] >= kRefineWearWord) wear.emplace_back("bag");
      if (fresh.Wear[kWearHat] >= kRefineWearWord) wear.emplace_back("hat");
    }
    a["wear"] = json::Raw{json::encode(wear)};
  }
  if (!fresh.VType.empty()) put("vtype", fresh.VType);
  if (!fresh.Colour.empty() && s.Kind == "vehicle") put("colour", fresh.Colour);

  auto held = lock();
  // The measuring took a while: the owner may have moved the sighting, or something else written its
  // attributes. Only what this pass changed goes onto the row as it is now.
  auto cur = readSighting(sid);
  if (!cur) return;
  const int64_t measuredFor = s.Identity;
  for (const auto& [key, v] : a)
    if (auto was = before.find(key); was == before.end() || !(was->second == v)) cur->Attrs[key] = v;
  s = std::move(*cur);
  (void)db.exec("UPDATE sightings SET feat=?, attrs=?, quality=? WHERE id=?", storedFeatJSON(m), json::encode(s.Attrs),
                m.Quality, sid);
  s.Quality = m.Quality;
  s.feat = m;
  // A sighting the owner placed, or one that changed identity meanwhile, is never re-matched.
  const bool mayMove = s.Identity == measuredFor && s.How != "owner";
  if (auto it = ids_.find(s.Identity); mayMove && it != ids_.end() && it->second.count <= 1 && !it->second.named &&
                                       it->second.alert.empty() && !it->second.family) {
    const exemplar q = exemplarWith(s, m);
    std::set<int64_t> leave = sameEventIdentitiesLocked(s);
    leave.insert(s.Identity);
    const auto cands = bestCandidates(params_, s.Kind, s.Sub, ids_, leave, q);
    if (!cands.empty() && cands.front().Sure) {
      moveSightingLocked(s, cands.front().ID, cands.front().How, cands.front().Score);
      return;
    }
  }
  afterChangeLocked(s.Identity);
}

void People::observePending(const Ctx& ctx, const Sighting& s, const std::string& jpeg, std::optional<normBox> box) {
  dropSighting(s);
  auto img = closeupPicture(jpeg);
  if (!img) return;
  const closeupFind k = closeupKind(ctx, s, *img, box);
  if (!k.Found) return;
  ObsIn in;
  in.Kind = s.Kind;
  in.Sub = s.Sub;
  in.What = s.What;
  if (k.Switched) {
    in.Kind = k.Kind;
    in.Sub = k.Sub;
    in.What = "seen";
  } else if (s.Kind == "animal" && !k.Sub.empty()) {
    in.Sub = k.Sub;
  }
  if (auto it = s.Attrs.find("with"); it != s.Attrs.end()) {
    std::vector<json::Raw> with;
    if (json::decode(it->second.text, with))
      for (const json::Raw& w : with)
        if (auto t = rawString(w)) in.With.push_back(*t);
  }
  {
    auto held = lock();
    in.Exclude = sameEventIdentitiesLocked(s);
  }
  placeAs(in, s);
  in.Img = std::move(*img);
  in.ImgBox = k.Box;
  in.Score = kRemeasureScore;
  if (auto n = attrNumber(s.Attrs, "count")) in.Count = static_cast<int>(*n);
  in.Big = jpeg;
  auto out = Observe(ctx, in);
  if (!out) {
    logf("people: {}", out.error().message());
    return;
  }
  if (s.EventID > 0) addEventWho(s.EventID, *out, in.Kind);
}

closeupFind People::closeupKind(const Ctx& ctx, const Sighting& s, const bgrImg& picture, std::optional<normBox> box) {
  const bool hint = s.EventID > 0 && a_.animalHint && a_.animalHint(s.EventID);
  if (!a_.checkCloseup) return {};
  return a_.checkCloseup(ctx, picture, s.Kind, s.Sub, box.has_value(), hint, box.value_or(normBox{}));
}

bool People::mayRekind(int64_t id) {
  load();
  auto held = lock();
  auto it = ids_.find(id);
  return it != ids_.end() && !it->second.named && !it->second.family && it->second.alert.empty();
}

void People::rekind(const Ctx& ctx, const Sighting& s, const bgrImg& picture, const std::string& jpeg,
                    const std::string& kind, const std::string& sub, normBox box) {
  ObsIn in;
  in.Kind = kind;
  in.Sub = sub;
  placeAs(in, s);
  in.Img = picture;
  in.ImgBox = box;
  in.Big = jpeg;
  in.Score = kRemeasureScore;
  in.What = "seen";
  {
    auto held = lock();
    removeFiles(s);
    if (a_.db) (void)a_.db->exec("DELETE FROM sightings WHERE id=?", s.ID);
    afterChangeLocked(s.Identity);
    in.Exclude = sameEventIdentitiesLocked(s);
  }
  logf("people: sighting {} ({}) is a {} close up", s.ID, s.Kind, lowerASCII(sub));
  auto out = Observe(ctx, in);
  if (s.EventID <= 0 || !a_.subjects.getEvent) return;
  auto ev = a_.subjects.getEvent(s.EventID);
  if (!ev) return;
  std::vector<whoRef> who = whoOf(*ev);
  std::erase_if(who, [&](const whoRef& w) { return w.ID == s.Identity; });
  if (a_.subjects.setEventData) a_.subjects.setEventData(s.EventID, {{"who", json::Raw{json::encode(who)}}});
  if (out) addEventWho(s.EventID, *out, kind);
}

// ---- Moves and who lists ----

std::set<int64_t> People::sameEventIdentitiesLocked(const Sighting& s) {
  std::set<int64_t> out;
  if (s.EventID == 0 || !a_.db) return out;
  auto rows = a_.db->rows("SELECT identity FROM sightings WHERE event_id=? AND id<>?", s.EventID, s.ID);
  if (!rows) return out;
  int64_t id = 0;
  while (rows->next())
    if (rows->scan(id)) out.insert(id);
  if (rows->err()) return {};
  return out;
}

void People::moveSightingLocked(const Sighting& s, int64_t identity, const std::string& how, double score) {
  if (!a_.db) return;
  (void)a_.db->exec("UPDATE sightings SET identity=?, score=?, how=? WHERE id=?", identity,
                    roundPlaces(std::min(score, 1.0), 4), how, s.ID);
  updateEventWho(s.EventID, s.Identity, identity);
  afterChangeLocked(identity);
  afterChangeLocked(s.Identity);
}

void People::updateEventWho(int64_t eventID, int64_t oldID, int64_t newID) {
  if (eventID <= 0 || !a_.subjects.getEvent) return;
  auto ev = a_.subjects.getEvent(eventID);
  if (!ev) return;
  std::vector<whoRef> who = whoOf(*ev);
  if (who.empty()) return;
  auto cached = ids_.find(newID);
  for (whoRef& w : who) {
    if (w.ID != oldID) continue;
    w.ID = newID;
    w.New = false;
    if (cached != ids_.end()) w.Name = cached->second.name;
  }
  if (a_.subjects.setEventData) a_.subjects.setEventData(eventID, {{"who", json::Raw{json::encode(who)}}});
}

void People::addEventWho(int64_t eventID, const ObsOut& out, const std::string& kind) {
  if (!a_.subjects.getEvent) return;
  auto ev = a_.subjects.getEvent(eventID);
  if (!ev) return;
  std::vector<whoRef> who = whoOf(*ev);
  if (std::any_of(who.begin(), who.end(), [&](const whoRef& w) { return w.ID == out.Identity; })) return;
  who.push_back(whoRef{.ID = out.Identity,
                       .Name = out.Name,
                       .Kind = kind,
                       .New = out.New,
                       .SID = out.Sighting.ID,
                       .Unus = out.Unusual});
  if (a_.subjects.setEventData) a_.subjects.setEventData(eventID, {{"who", json::Raw{json::encode(who)}}});
}

void People::dropSighting(const Sighting& s) {
  removeFiles(s);
  if (a_.db) (void)a_.db->exec("DELETE FROM sightings WHERE id=?", s.ID);
}

void People::peopleCloseup(const Ctx& run, int64_t visitID, int64_t momentID, const std::string& jpeg) {
  if (jpeg.empty() || !a_.db) return;
  auto sid = a_.db->queryOne<int64_t>(
      "SELECT id FROM sightings WHERE visit_id=? AND moment_id=? AND kind=? ORDER BY ts LIMIT 1", visitID, momentID,
      momentID != 0 ? "person" : "vehicle");
  if (!sid || !*sid) return;
  const Ctx ctx = withTimeout(run, kVisitCloseupLimit);
  refineWith(ctx, **sid, jpeg, std::nullopt);
}

// ---- Forgetting ----

int People::Forget() {
  const int days = Cfg().ForgetDays;
  if (days <= 0 || !a_.db) return 0;
  load();
  const int64_t cutoff = now() - static_cast<int64_t>(days) * kForgetDayMs;
  std::vector<int64_t> stale;
  {
    auto rows = a_.db->rows(
        "SELECT id FROM identities WHERE named=0 AND family=0 AND alert='' AND sightings < 3 AND last_seen < ?",
        cutoff);
    if (!rows) return 0;
    int64_t id = 0;
    while (rows->next())
      if (rows->scan(id)) stale.push_back(id);
    if (rows->err()) return 0;
  }
  // Each batch is one transaction under one hold of the lock; the pictures go after the lock is let go.
  int forgotten = 0;
  for (std::size_t i = 0; i < stale.size(); i += kForgetBatch) {
    std::vector<Sighting> files;
    {
      auto held = lock();
      std::vector<int64_t> batch;
      for (std::size_t j = i; j < std::min(stale.size(), i + kForgetBatch); ++j) {
        // The owner may have named or marked it since it was read, or it may have been seen again.
        auto it = ids_.find(stale[j]);
        if (it == ids_.end() || it->second.named || it->second.family || !it->second.alert.empty() ||
            it->second.count >= 3)
          continue;
        batch.push_back(stale[j]);
      }
      // Only what is still stale inside the transaction goes: one seen again since the list was read
      // keeps its new sighting.
      std::vector<int64_t> gone;
      std::vector<Sighting> doomed;
      Status st = a_.db->tx([&](Tx& t) -> Status {
        gone.clear();
        doomed.clear();
        for (int64_t id : batch) {
          auto still = t.query<int64_t>(
              "SELECT id FROM identities WHERE id=? AND named=0 AND family=0 AND alert='' AND sightings < 3 AND "
              "last_seen < ?",
              id, cutoff);
          if (!still) return fail(std::move(still.error()));
          if (still->empty()) continue;
          auto pics = t.query<std::string, std::string>("SELECT picture, closeup FROM sightings WHERE identity=?", id);
          if (!pics) return fail(std::move(pics.error()));
          for (auto& [pic, big] : *pics) {
            Sighting s;
            s.pic = std::move(pic);
            s.big = std::move(big);
            doomed.push_back(std::move(s));
          }
          if (auto e = t.exec("DELETE FROM sightings WHERE identity=?", id); !e) return e;
          if (auto e = t.exec("DELETE FROM identities WHERE id=?", id); !e) return e;
          if (auto e = t.exec("DELETE FROM identity_suggestions WHERE a=? OR b=?", id, id); !e) return e;
          gone.push_back(id);
        }
        return {};
      });
      if (!st) {
        // The batch rolled back; what earlier batches forgot is still told below.
        logf("people: forgetting: {}", st.error().message());
        break;
      }
      for (int64_t id : gone) ids_.erase(id);
      forgotten += static_cast<int>(gone.size());
      files = std::move(doomed);
    }
    for (const Sighting& s : files) removeFiles(s);
    // A mutex takes no turns: without a pause the next batch would take the lock back before an
    // observer woken by its release could run.
    if (i + kForgetBatch < stale.size()) std::this_thread::sleep_for(kForgetPause);
  }
  if (forgotten > 0)
    a_.db->Activity("info", "people",
                    fmt::format("Forgot {} people, cars or animals seen only once or twice more than {} days ago",
                                forgotten, days));
  return forgotten;
}

// ---- Exemplars ----

exemplar People::exemplarWith(const Sighting& s, subjectFeat f) const {
  exemplar e;
  e.SID = s.ID;
  e.TS = s.TS;
  const LocalTime l = localTime(zone(), s.TS);
  e.Day = l.date();
  e.Hour = l.Hour;
  e.Camera = s.Camera;
  e.Event = s.EventID;
  e.Quality = s.Quality;
  e.Feat = std::move(f);
  e.Plate = attrString(s.Attrs, "plate");
  e.PlateC = attrNumber(s.Attrs, "plateConf").value_or(e.Plate.empty() ? 0 : kStoredPlateConf);
  e.Colour = attrString(s.Attrs, "colour");
  e.VType = attrString(s.Attrs, "vtype");
  e.Group = attrString(s.Attrs, "group");
  return e;
}

}  // namespace wv
