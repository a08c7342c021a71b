#include "people/plates.h"

#include <algorithm>
#include <array>
#include <set>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/timeloc.h"
#include "events/alerttext.h"
#include "events/event.h"
#include "people/people.h"
#include "recognition/localdet.h"
#include "recognition/platetext.h"
#include "store/db.h"
#include "visits/visitpics.h"

namespace wv {

namespace {

// A vote below this changes no plate anywhere.
constexpr double kPlateSure = 0.6;
// The plate picture: the plate's box grown by this share of its size on every side, at least this high.
constexpr double kPlateCropMargin = 0.15;
constexpr int kPlateCropMinHeight = 60;

// Sub-labels that only name a vehicle's kind: a plate says more.
constexpr std::array<std::string_view, 6> kVehicleWords{"car", "truck", "bus", "motorbike", "vehicle", "van"};

template <class T>
json::Raw plateJSON(const T& v) {
  return json::Raw{json::encode(v)};
}

// The string under the key, "" when it is missing or not a string.
std::string plateAttr(const jsonMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : rawString(it->second).value_or("");
}

// The recogniser's failures that say only that plates can't be read here now: nothing to log.
bool plateErrorQuiet(const std::string& msg) {
  return msg.find("isn't on the recogniser") != std::string::npos || msg.find("isn't answering") != std::string::npos;
}

// Sets the vote's keys; the picture's row only when the vote has one.
void setVotedPlate(jsonMap& attrs, const plateVote& vote, std::optional<int64_t> cropRow) {
  attrs["plate"] = plateJSON(vote.plate);
  attrs["plateConf"] = plateJSON(vote.conf);
  attrs["plateReads"] = plateJSON(vote.reads);
  if (cropRow) attrs["plateCrop"] = plateJSON(*cropRow);
}

// Each scope's query: constant text, the value always bound.
const char* plateReadsSQL(PlateScope scope) {
  switch (scope) {
    case PlateScope::visit:
      return "SELECT id, text, conf FROM plate_reads WHERE visit=? ORDER BY conf DESC LIMIT 50";
    case PlateScope::event:
      return "SELECT id, text, conf FROM plate_reads WHERE event=? ORDER BY conf DESC LIMIT 50";
    case PlateScope::sighting:
      break;
  }
  return "SELECT id, text, conf FROM plate_reads WHERE sighting=? ORDER BY conf DESC LIMIT 50";
}

// The plate picture written for the row; its path below the media folder, "" when it was not written.
std::string writePlatePicture(const PlateServices& s, int64_t tsMs, int64_t row, std::string_view jpeg) {
  if (!s.media) return {};
  const std::string day = localTime(s.zone ? s.zone() : nullptr, tsMs).date();
  const std::string file = "r" + std::to_string(row) + ".jpg";
  auto dayPart = PathPart::of(day);
  auto filePart = PathPart::of(file);
  if (!dayPart || !filePart) return {};
  const PathPart people = *PathPart::of("people"), plates = *PathPart::of("plates");
  const Root media = s.media();
  if (auto dir = media.makeDirs({people, plates, *dayPart}, 0755); !dir) return {};
  if (auto st = media.writeFile({people, plates, *dayPart, *filePart}, jpeg, true, 0644); !st) return {};
  return "people/plates/" + day + "/" + file;
}

// The other vehicle sightings of the visit (or else the event) get the voted plate unless theirs was
// set by other means; the identities of those changed are recounted. All under the people store's
// lock: each row's attributes are read and written back whole.
void spreadPlate(const PlateServices& s, const Sighting& sg, const plateVote& vote, std::optional<int64_t> cropRow) {
  const char* sql = nullptr;
  int64_t scope = 0;
  if (sg.VisitID != 0) {
    sql = "SELECT id, identity, attrs FROM sightings WHERE visit_id=? AND kind='vehicle' AND id<>?";
    scope = sg.VisitID;
  } else if (sg.EventID != 0) {
    sql = "SELECT id, identity, attrs FROM sightings WHERE event_id=? AND kind='vehicle' AND id<>?";
    scope = sg.EventID;
  } else {
    return;
  }
  s.people->load();
  auto lock = s.people->lock();
  auto rows = s.db->query<int64_t, int64_t, std::string>(sql, scope, sg.ID);
  if (!rows) return;
  std::set<int64_t> changed;
  for (const auto& [id, identity, text] : *rows) {
    jsonMap attrs = jsonOf(text);
    if (!plateAttr(attrs, "plate").empty() && !attrs.contains("plateConf")) continue;
    setVotedPlate(attrs, vote, cropRow);
    if (s.db->exec("UPDATE sightings SET attrs=? WHERE id=?", json::encode(attrs), id)) changed.insert(identity);
  }
  // Pending (0) and junk (-1) sightings have no identity to recount.
  for (int64_t identity : changed)
    if (identity > 0) s.people->afterChangeLocked(identity);
}

}  // namespace

plateReadSet plateReadsWhere(const PlateServices& s, PlateScope scope, int64_t value) {
  if (!s.db) return {};
  auto rows = s.db->query<int64_t, std::string, double>(plateReadsSQL(scope), value);
  if (!rows) return {};
  plateReadSet out;
  out.reads.reserve(rows->size());
  for (auto& [id, text, conf] : *rows) {
    out.rowOfKey.try_emplace(plateKey(text), id);
    out.reads.push_back(plateRead{std::move(text), conf});
  }
  return out;
}

void plateForSighting(const PlateServices& s, const Ctx& ctx, Sighting& sg, const bgrImg* img, normBox vehicle) {
  if (!s.local || !s.people || !s.db || sg.Kind != "vehicle") return;
  const RecogCfg cfg = s.recogCfg ? s.recogCfg() : readRecogCfg(*s.db);
  if (cfg.PlatesOff) return;

  auto got = s.local->readCarPlate(ctx, img, vehicle);
  if (!got) {
    if (!plateErrorQuiet(got.error().message())) logf("plates: {}", got.error().message());
    return;
  }
  if (!got->read) return;

  const int64_t now = s.time ? s.time->wallMs() : nowMs();
  auto inserted = s.db->execResult(
      "INSERT INTO plate_reads(sighting,visit,event,camera,ts,text,conf,crop,created) VALUES(?,?,?,?,?,?,?,'',?)",
      sg.ID, sg.VisitID, sg.EventID, sg.Camera, sg.TS, got->text, got->conf, now);
  if (!inserted) {
    logf("plates: {}", inserted.error().message());
    return;
  }
  const int64_t row = inserted->lastInsertId;

  if (got->box && img) {
    const normBox& b = *got->box;
    const normBox wide{b.X - kPlateCropMargin * b.W, b.Y - kPlateCropMargin * b.H, b.W * (1 + 2 * kPlateCropMargin),
                       b.H * (1 + 2 * kPlateCropMargin)};
    const std::string jpeg = cropFrameJPEG(*img, kPlateCropMinHeight, wide);
    if (!jpeg.empty())
      if (std::string path = writePlatePicture(s, sg.TS, row, jpeg); !path.empty())
        (void)s.db->exec("UPDATE plate_reads SET crop=? WHERE id=?", path, row);
  }

  const plateReadSet reads = sg.VisitID != 0   ? plateReadsWhere(s, PlateScope::visit, sg.VisitID)
                             : sg.EventID != 0 ? plateReadsWhere(s, PlateScope::event, sg.EventID)
                                               : plateReadsWhere(s, PlateScope::sighting, sg.ID);
  const plateVote vote = votePlate(reads.reads);

  sg.Attrs["plateRead"] = plateJSON(got->text);
  sg.Attrs["plateReadConf"] = plateJSON(got->conf);
  if (vote.plate.empty() || vote.conf < kPlateSure) return;

  // A plate given by other means that the vote contradicts stays, and the vote goes no further.
  const std::string present = plateAttr(sg.Attrs, "plate");
  if (!present.empty() && !sg.Attrs.contains("plateConf") && !plateSimilar(present, vote.plate)) return;
  std::optional<int64_t> cropRow;
  if (auto it = reads.rowOfKey.find(plateKey(vote.plate)); it != reads.rowOfKey.end()) cropRow = it->second;
  setVotedPlate(sg.Attrs, vote, cropRow);

  spreadPlate(s, sg, vote, cropRow);
  if (sg.VisitID != 0) (void)s.db->exec("UPDATE visits SET plate=? WHERE id=? AND plate=''", vote.plate, sg.VisitID);
  if (sg.EventID != 0) setEventPlate(s, sg.EventID, vote.plate, vote.conf);
  suggestByPlate(s, sg.Identity, vote.plate);
}

void setEventPlate(const PlateServices& s, int64_t eventID, const std::string& plate, double conf) {
  if (!s.db || !s.getEvent) return;
  auto ev = s.getEvent(eventID);
  if (!ev) return;
  const std::string_view sub = trimUnicodeSpace(ev->SubLabel);
  const bool vehicleWord = std::any_of(kVehicleWords.begin(), kVehicleWords.end(),
                                       [&](std::string_view w) { return equalFoldASCII(sub, w); });
  const bool replaceable = sub.empty() || isPlate(*ev, sub) || vehicleWord;
  if (!replaceable || equalFoldASCII(sub, plate)) return;
  // A plate from another reader (it has no confidence of ours) is the owner's choice of reader.
  if (auto it = ev->Data.find("plate"); it != ev->Data.end() && !ev->Data.contains("plateConf")) {
    const std::string other = rawString(it->second).value_or("");
    if (!trimUnicodeSpace(other).empty()) return;
  }

  if (s.setEventData)
    s.setEventData(eventID,
                   {{"plate", plateJSON(plate)}, {"plateConf", plateJSON(conf)}, {"plateBy", plateJSON("local")}});
  (void)s.db->exec("UPDATE events SET sublabel=? WHERE id=?", plate, eventID);
  if (s.eventOpen && s.eventOpen(eventID)) {
    if (s.setSubLabel) s.setSubLabel(eventID, plate);
    return;
  }
  if (!s.publishUpdate) return;
  if (auto again = s.getEvent(eventID)) s.publishUpdate(*again);
}

void suggestByPlate(const PlateServices& s, int64_t identity, const std::string& plate) {
  // Pending (0) and junk (-1) sightings belong to no identity that could be joined.
  if (!s.db || identity <= 0) return;
  auto others = s.db->query<int64_t, std::string>(
      "SELECT id, plate FROM identities WHERE kind='vehicle' AND plate<>'' AND id<>?", identity);
  if (!others) return;
  for (const auto& [other, otherPlate] : *others) {
    if (!plateSimilar(otherPlate, plate)) continue;
    std::unique_lock<std::mutex> lock;
    if (s.people) lock = s.people->lock();
    const int64_t now = s.time ? s.time->wallMs() : nowMs();
    (void)s.db->exec(
        "INSERT OR IGNORE INTO identity_suggestions(a,b,score,state,created,reason) VALUES(?,?,0.95,'open',?,?)",
        identity, other, now, "Same number plate " + plate);
    return;
  }
}

std::map<int64_t, std::vector<std::string>> platesOfIdentities(const PlateServices& s) {
  if (!s.db) return {};
  // One row of unreadable attributes makes json_extract fail the whole query: such rows read as {}.
  auto rows = s.db->rows(
      "SELECT identity, json_extract(iif(json_valid(attrs), attrs, '{}'),'$.plate') FROM sightings "
      "WHERE kind='vehicle' AND json_extract(iif(json_valid(attrs), attrs, '{}'),'$.plate') IS NOT NULL");
  if (!rows) return {};
  std::map<int64_t, std::vector<std::string>> out;
  while (rows->next()) {
    int64_t identity = 0;
    std::string plate;
    if (!rows->scan(identity, plate) || plate.empty()) continue;
    std::vector<std::string>& list = out[identity];
    if (std::none_of(list.begin(), list.end(), [&](const std::string& p) { return equalFoldASCII(p, plate); }))
      list.push_back(std::move(plate));
  }
  if (rows->err()) return {};
  for (auto& [_, list] : out) std::sort(list.begin(), list.end());
  return out;
}

}  // namespace wv
