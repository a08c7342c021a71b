// Observing a subject: the one road by which a person, vehicle or animal seen by a camera enters the
// identity store.
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "core/camera.h"
#include "core/timeloc.h"
#include "people/match.h"
#include "people/names.h"
#include "people/people.h"
#include "recognition/wear.h"
#include "store/db.h"

namespace wv {

namespace {

// The smallest subject of each kind, in pixels of its height, that is told apart from others.
constexpr int kSmallestPerson = 24;
constexpr int kSmallestVehicle = 14;
constexpr int kSmallestAnimal = 10;
// An observation this close to an earlier sighting of the same identity on the same camera adds to it.
constexpr int64_t kFoldWindowMs = 90'000;
// A clothing score from which the garment or bag is named.
constexpr float kWearWord = 0.5f;
// The confidence given to a plate handed in with the observation.
constexpr double kGivenPlateConf = 0.9;

// A key is written only when its value is known, so a missing key means unknown. That matters
// later: mergeIntoLocked adds just the keys a stored sighting lacks, and an empty string saved
// here would block a real value from a later observation.
jsonMap attributesOf(const ObsIn& in, const subjectFeat& f, const std::string& plate, const std::string& flock) {
  jsonMap a;
  auto put = [&](const char* key, const std::string& value) {
    if (!value.empty()) a[key] = json::Raw{json::encode(value)};
  };
  put("upper", f.Upper);
  put("lower", f.Lower);
  put("clothes", clothesText(f.Upper, f.Lower, f.Wear));
  // The scores are read by slot number, so a list of any other length is passed over rather than
  // indexed beyond its end. A score of 0.5 names the item, 0.49 does not.
  if (f.Wear.size() == kWearSlots) {
    std::vector<std::string> wear;
    if (f.Wear[kWearBackpack] >= kWearWord) wear.emplace_back("backpack");
    if (f.Wear[kWearBag] >= kWearWord) wear.emplace_back("bag");
    if (f.Wear[kWearHat] >= kWearWord) wear.emplace_back("hat");
    if (!wear.empty()) a["wear"] = json::Raw{json::encode(wear)};
  }
  put("colour", f.Colour);
  put("colour2", f.Colour2);
  put("vtype", f.VType);
  put("plate", plate);
  if (!in.With.empty()) a["with"] = json::Raw{json::encode(in.With)};
  if (f.FacePx > 0) a["facePx"] = json::Raw{std::to_string(f.FacePx)};
  if (!flock.empty()) {
    a["group"] = json::Raw{json::encode(flock)};
    if (in.Count > 1) a["count"] = json::Raw{std::to_string(in.Count)};
  }
  return a;
}

std::vector<double> boxSlice(const normBox& b) {
  const auto s = b.slice();
  return {s.begin(), s.end()};
}

}  // namespace

Error tooSmallError() { return Error("too small to recognise", Errc::tooSmall); }

// Good only for measuring elapsed time: it comes from a steady clock, so a change of the wall
// clock cannot distort ObsOut::Ms. Times that are stored come from now() or the observation.
int64_t People::steadyMicros() const {
  const TimePoint t = a_.time ? a_.time->steady() : std::chrono::steady_clock::now();
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// The cheap refusals come first, then the measuring, which runs before observeFeat takes the lock.
// The lock is released when observeFeat returns, so the seen callback runs without it, and only
// for an observation that was stored or folded.
Result<ObsOut> People::Observe(const Ctx& ctx, const ObsIn& in) {
  const int64_t start = steadyMicros();
  if (!in.Img.whole()) return fail("no picture");
  if (in.Kind == "vehicle" && equalFoldASCII(in.Sub, "bicycle")) return fail("bicycles are noted on their rider");
  subjectFeat f = a_.measure ? a_.measure(ctx, in.Img, in.Kind, in.ImgBox, in.Score) : subjectFeat{};
  auto out = observeFeat(start, in, f);
  if (!out) return out;
  if (a_.seen) a_.seen(*out, in);
  return out;
}

// Either folds the observation into a recent sighting, adds a sighting to a surely matched
// identity, or makes a new identity with its first sighting. load() takes the lock itself, so it
// is called before this method takes it. Everything refused up to that point leaves no row behind.
Result<ObsOut> People::observeFeat(int64_t startMicros, const ObsIn& in, const subjectFeat& f) {
  load();
  // The limits are inclusive: a person 24 pixels high passes, one of 23 is refused. A kind other
  // than these three has no minimum.
  if ((in.Kind == "person" && f.Px < kSmallestPerson) || (in.Kind == "vehicle" && f.Px < kSmallestVehicle) ||
      (in.Kind == "animal" && f.Px < kSmallestAnimal))
    return fail(tooSmallError());
  if (in.Kind == "person" && f.Reid.empty()) return fail("the person models aren't answering");

  // Brings a plate to one spelling before it is matched and stored: " ab12 " becomes "AB12".
  const std::string plate = upperASCII(trimSpaceASCII(in.Plate));
  std::string flock;
  if (in.Kind == "animal" && equalFoldASCII(in.Sub, "bird")) {
    std::optional<Camera> cam = a_.camera ? a_.camera(in.Camera) : std::nullopt;
    flock = flockName(cam ? &*cam : nullptr, in.Camera);
  }
  const jsonMap attrs = attributesOf(in, f, plate, flock);

  exemplar obs;
  obs.TS = in.TS;
  // Day and hour are taken in the local zone, just as exemplarOf does for stored sightings, so the
  // two can be compared.
  const LocalTime local = localTime(zone(), in.TS);
  obs.Day = local.date();
  obs.Hour = local.Hour;
  obs.Camera = in.Camera;
  obs.Quality = f.Quality;
  obs.Feat = f;
  obs.Plate = plate;
  obs.PlateC = plate.empty() ? 0 : kGivenPlateConf;
  obs.Colour = f.Colour;
  obs.VType = f.VType;
  obs.Group = flock;

  // Held from the search to the return. If it were released between matching and inserting, two
  // observations of the same newcomer could both find nobody and each make an identity.
  auto held = lock();
  const std::vector<candidate> cands = bestCandidates(params_, in.Kind, in.Sub, ids_, in.Exclude, obs);

  Sighting s;
  s.Kind = in.Kind;
  s.Sub = in.Sub;
  s.Camera = in.Camera;
  s.EventID = in.EventID;
  s.VisitID = in.VisitID;
  s.MomentID = in.MomentID;
  s.TS = in.TS;
  s.What = in.What;
  s.Zones = in.Zones;
  s.Box = boxSlice(in.Box);
  s.Attrs = attrs;
  s.Quality = f.Quality;
  s.feat = f;

  ObsOut out;
  auto finish = [&](const Sighting& stored, int64_t identity) {
    out.Sighting = stored;
    out.Identity = identity;
    if (auto it = ids_.find(identity); it != ids_.end()) out.Name = it->second.name;
    out.Ms = static_cast<double>(steadyMicros() - startMicros) / 1000;
    return out;
  };

  // The first candidate is taken as the best one. The pointer leads into cands, which must stay
  // unchanged while it is used.
  const candidate* best = cands.empty() ? nullptr : &cands.front();
  std::optional<candidate> maybe;
  if (best && best->Sure) {
    s.Identity = best->ID;
    // Stored scores end at 1 and keep four places: 1.2 becomes 1, 0.876543 becomes 0.8765.
    s.Score = roundPlaces(std::min(best->Score, 1.0), 4);
    s.How = best->How;
    if (auto x = recentSightingLocked(best->ID, in.Camera, in.TS, in.EventID)) {
      out.Merged = true;
      mergeIntoLocked(*x, s, in, f);
      return finish(*x, x->Identity);
    }
    // Asked before the sighting is inserted, so that it is not judged against a history that
    // already holds it.
    out.Unusual = s.Unusual = outOfRoutineLocked(best->ID, in.TS);
  } else {
    s.How = in.Kind == "animal" && !flock.empty() ? "group" : "new";
    if (best && best->Maybe) maybe = *best;
    auto id = newIdentityLocked(in.Kind, in.Sub, f.Colour, flock, in.TS);
    if (!id) return fail(std::move(id.error()));
    s.Identity = *id;
    out.New = true;
    // A likely but not sure match still gets its own identity; the pair is recorded as an open
    // suggestion instead of being joined. A failure to record it does not stop the observation.
    if (maybe) {
      (void)a_.db->exec(
          "INSERT OR IGNORE INTO identity_suggestions(a,b,score,state,created) VALUES(?,?,?,'open',?)", *id,
          maybe->ID, roundPlaces(maybe->Score, 4), now());
      if (Cfg().AICheck) (void)aiChecks_.tryPush({*id, maybe->ID});
    }
  }
  if (auto st = insertSightingLocked(s, in); !st) {
    // An identity made for this sighting alone would stand in every list with nothing behind it.
    if (out.New) removeIdentityLocked(s.Identity);
    return fail(std::move(st.error()));
  }
  afterChangeLocked(s.Identity);
  return finish(s, s.Identity);
}

// The window reaches 90 seconds both ways, ends included: for 1,000,000 ms it is 910,000 to
// 1,090,000, and the nearest sighting wins. A sighting from the same non-zero event is passed
// over: for event 7, rows with event 0 or 8 qualify, rows with 7 do not. With event 0, rows of
// every event qualify.
std::optional<Sighting> People::recentSightingLocked(int64_t identity, const std::string& camera, int64_t tsMs,
                                                     int64_t event) {
  if (!a_.db) return std::nullopt;
  auto rows = a_.db->rows(std::string("SELECT ") + kSightingColumns +
                              " FROM sightings WHERE identity=? AND camera=? AND ts BETWEEN ? AND ? "
                              "AND (event_id=0 OR event_id<>? OR ?=0) ORDER BY ABS(ts-?) LIMIT 1",
                          identity, camera, tsMs - kFoldWindowMs, tsMs + kFoldWindowMs, event, event, tsMs);
  if (!rows || !rows->next()) return std::nullopt;
  auto s = scanSighting(*rows);
  if (!s || (event != 0 && s->EventID == event)) return std::nullopt;
  return std::move(*s);
}

// Here x is the stored row and s the new observation, which never gets a row of its own. Stored
// values win and the new ones fill gaps, except that a picture of higher quality brings its own
// measurements, box and time.
void People::mergeIntoLocked(Sighting& x, const Sighting& s, const ObsIn& in, const subjectFeat& f) {
  if (!a_.db) return;
  // Zones are compared without regard to ASCII case and the stored spelling stays: "Drive"
  // followed by "drive" remains one zone.
  for (const std::string& z : s.Zones) {
    const bool have = std::any_of(x.Zones.begin(), x.Zones.end(), [&](const std::string& o) { return equalFoldASCII(o, z); });
    if (!have) x.Zones.push_back(z);
  }
  if (x.EventID == 0) x.EventID = in.EventID;
  // Visit, moment and description move together, so the row never pairs one visit with the text of
  // another.
  if (x.VisitID == 0 && in.VisitID != 0) {
    x.VisitID = in.VisitID;
    x.MomentID = in.MomentID;
    x.What = in.What;
  }
  for (const auto& [key, value] : s.Attrs) x.Attrs.try_emplace(key, value);

  // The measurements written back: the better new ones, or the stored ones read back. When those
  // cannot be read, the column is left as it is rather than emptied.
  std::optional<std::string> feat;
  // Equal quality keeps the old picture. The time is changed before savePicture because the day in
  // the file's path comes from x.TS; if saving fails, the old path stays in the row.
  if (f.Quality > x.Quality) {
    x.Quality = f.Quality;
    x.feat = f;
    x.Box = s.Box;
    x.TS = s.TS;
    if (std::string path = savePicture(x, &in.Img, "", in.ImgBox); !path.empty()) {
      x.pic = path;
      x.Picture = true;
    }
    feat = storedFeatJSON(x.feat);
  } else if (auto text = a_.db->queryOne<std::string>("SELECT feat FROM sightings WHERE id=?", x.ID); text && *text) {
    x.feat = storedFeatFrom(**text);
    feat = std::move(**text);
  }
  if (in.Refine && !x.Closeup) x.refine = 1;

  const std::string zones = joinZones(x.Zones), attrs = json::encode(x.Attrs), box = json::encode(x.Box);
  if (feat)
    (void)a_.db->exec(
        "UPDATE sightings SET zones=?, event_id=?, visit_id=?, moment_id=?, what=?, attrs=?, quality=?, feat=?, "
        "box=?, ts=?, picture=?, refine=? WHERE id=?",
        zones, x.EventID, x.VisitID, x.MomentID, x.What, attrs, x.Quality, *feat, box, x.TS, x.pic, x.refine, x.ID);
  else
    (void)a_.db->exec(
        "UPDATE sightings SET zones=?, event_id=?, visit_id=?, moment_id=?, what=?, attrs=?, quality=?, box=?, "
        "ts=?, picture=?, refine=? WHERE id=?",
        zones, x.EventID, x.VisitID, x.MomentID, x.What, attrs, x.Quality, box, x.TS, x.pic, x.refine, x.ID);

  // The first close-up stays. Its "8k" tag gives it a file name of its own, so it does not
  // overwrite the sighting's ordinary picture.
  if (!in.Big.empty() && !x.Closeup) {
    if (std::string path = saveBytes(x, "8k", in.Big); !path.empty()) {
      x.big = path;
      x.Closeup = true;
      (void)a_.db->exec("UPDATE sightings SET closeup=? WHERE id=?", path, x.ID);
    }
  }
  // Needed although no row was added: a changed time, quality or close-up can alter the identity's
  // first and last seen, its best sighting and its exemplars.
  afterChangeLocked(x.Identity);
}

}  // namespace wv
