/*
 * Keeps the identities in memory in step with their database rows, and holds the settings, picture
 * files and deletion that go with them. load fills ids_ and params_ in one go; params, entry and
 * NameOf call it first and then take the lock. Methods ending in Locked do not take the lock, so
 * their caller must hold it. A new sighting needs its identity first, then its own row, then its
 * picture files, and last afterChangeLocked, which recomputes the identity's summary and exemplars
 * or removes an identity with no sightings left.
 */
#include "people/people.h"

#include <algorithm>
#include <set>
#include <unordered_set>

#include "base/log.h"
#include "base/text.h"
#include "core/timeloc.h"
#include "people/match.h"
#include "people/names.h"
#include "people/trainer.h"
#include "store/db.h"
#include "streams/segment.h"
#include "visits/visitpics.h"

namespace wv {

namespace {

// Only the role of a user document matters for the first-start decision.
struct roleOnly {
  std::string Role;
  static constexpr auto jsonFields() { return json::fields(json::field("role", &roleOnly::Role)); }
};

// How far a sighting's picture reaches beyond the subject's box on every side, as a share of the box.
constexpr double kPictureMargin = 0.12;
// The smallest height of a sighting's picture; a smaller cut is scaled up to it.
constexpr int kPictureMinHeight = 240;
// The sightings a recount reads, and of those the newest whose attributes make the summary.
constexpr int kRecountRows = 400;
constexpr std::size_t kDescribeRows = 30;

// Undoes joinZones, trimming each part and dropping empty ones: "Drive, ,Gate" gives "Drive" and
// "Gate", and an empty text gives an empty list.
std::vector<std::string> splitZones(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = trimSpaceASCII(text.substr(0, comma));
    if (!part.empty()) out.emplace_back(part);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}


// The exemplar of a sighting row whose columns from `at` on are id, ts, camera, event_id, feat, attrs
// and quality. The long measurement is parsed where the row holds it.
exemplar exemplarOf(const Row& r, int at, const date::time_zone* zone) {
  // The offset lets two queries share this code: load passes 1 because its column 0 is the
  // identity, reloadExemplarsLocked passes 0. Both must keep the seven columns in the order read
  // here.
  exemplar e;
  e.SID = r.int64(at);
  e.TS = r.int64(at + 1);
  e.Camera = r.text(at + 2);
  e.Event = r.int64(at + 3);
  e.Quality = r.real(at + 6);
  const std::string_view feat = r.textView(at + 4), attrs = r.textView(at + 5);
  e.Feat = storedFeatFrom(feat);
  const jsonMap a = jsonOf(attrs);
  auto str = [&](const char* key) -> std::string {
    auto it = a.find(key);
    if (it == a.end()) return {};
    return rawString(it->second).value_or("");
  };
  e.Plate = str("plate");
  e.PlateC = e.Plate.empty() ? 0 : 0.9;  // a plate read before confidences were kept
  // A stored confidence replaces the default set above; one that does not decode as a number
  // leaves that default in place.
  if (auto it = a.find("plateConf"); it != a.end())
    if (double c = 0; json::decode(it->second.text, c)) e.PlateC = c;
  e.Colour = str("colour");
  e.VType = str("vtype");
  e.Group = str("group");
  const LocalTime l = localTime(zone, e.TS);
  e.Day = l.date();
  e.Hour = l.Hour;
  return e;
}

}  // namespace

std::string joinZones(const std::vector<std::string>& zones) {
  std::string out;
  for (const auto& z : zones) {
    if (!out.empty()) out += ',';
    out += z;
  }
  return out;
}

// The variables must stand in the same order as kSightingColumns. The measurements are not among
// them, so s.feat is left unfilled and a caller that needs them reads the feat column separately,
// as mergeIntoLocked does.
Result<Sighting> scanSighting(const Rows& rows) {
  Sighting s;
  std::string zones, box, attrs;
  int64_t unusual = 0;
  if (auto st = rows.scan(s.ID, s.Identity, s.Kind, s.Sub, s.Camera, s.EventID, s.VisitID, s.MomentID, s.TS, zones, box,
                          s.What, s.pic, s.big, attrs, s.Quality, s.Score, s.How, unusual, s.refine, s.createdAt);
      !st)
    return fail(std::move(st.error()));
  s.Zones = splitZones(zones);
  // A box that does not decode is emptied, so no half-read coordinates remain.
  if (!json::decode(box, s.Box)) s.Box.clear();
  s.Attrs = jsonOf(attrs);
  s.Picture = !s.pic.empty();
  s.Closeup = !s.big.empty();
  s.Unusual = unusual == 1;
  return s;
}

People::People(PeopleServices s) : a_(std::move(s)), trainer(std::make_unique<PeopleTrainer>(*this)) {}

// Defined here, where people/trainer.h is included, because destroying an owned PeopleTrainer
// needs its complete type.
People::~People() = default;

int64_t People::now() const { return a_.time ? a_.time->wallMs() : nowMs(); }

const date::time_zone* People::zone() const { return a_.zone ? a_.zone() : nullptr; }

std::string People::localDate(int64_t ms) const { return localTime(zone(), ms).date(); }

// ---- Settings ----

PeopleCfg People::Cfg() {
  PeopleCfg c;
  if (!a_.db) return c;
  // Kept while no document changes; the count is read before the document, so a write in between
  // only makes the next call read again.
  const uint64_t docs = a_.db->changes("docs");
  {
    // The memo has a mutex of its own, held only while the copy is made and not during the
    // database read. Cfg can therefore be called by code that already holds the people lock, as
    // observeFeat does.
    std::lock_guard lock(cfgMemo_.mu);
    if (cfgMemo_.valid && cfgMemo_.docs == docs) return cfgMemo_.cfg;
  }
  PeopleCfg stored;
  stored.ForgetDays = 0;  // a stored document is used as stored: a missing forgetDays is 0 (never)
  auto found = a_.db->GetDoc("people", "settings", stored);
  if (!found) return c;  // a failed read is not kept
  // When no document exists, the defaults in c are returned and also kept in the memo, until the
  // next change to the documents.
  if (*found) c = stored;
  std::lock_guard lock(cfgMemo_.mu);
  cfgMemo_.valid = true;
  cfgMemo_.docs = docs;
  cfgMemo_.cfg = c;
  return c;
}

// Both limits include their ends, so 0 and 3650 days are accepted. Every successful save marks the
// settings as decided, after which decideDefault leaves them alone.
Status People::SaveCfg(PeopleCfg c) {
  if (c.ForgetDays < 0 || c.ForgetDays > 3650) return fail("forget after between 0 (never) and 3650 days");
  if (c.AICheckPerDay < 0 || c.AICheckPerDay > 1000) return fail("let the AI check between 1 and 1000 a day");
  if (!a_.db) return fail("people recognition is not available");
  c.Decided = true;
  return a_.db->PutDoc("people", "settings", c);
}

void People::decideDefault() {
  if (!a_.db) return;
  PeopleCfg c = Cfg();
  if (c.Decided) return;
  int admins = 0;
  for (const roleOnly& u : a_.db->ListDocs<roleOnly>("user").docs) admins += u.Role == "admin";
  int64_t events = 0;
  if (auto n = a_.db->queryOne<int64_t>("SELECT COUNT(*) FROM events"); n && *n) events = **n;
  // One admin and 12 events turn recognition on; two admins, or no events, leave it off. A count
  // that fails also leaves events at 0 and so means off.
  c.On = admins == 1 && events >= 1;
  // Settings saved through SaveCfg are marked decided and never get this far, so a 0 here is not a
  // saved choice of "never" and becomes 30 days.
  if (c.ForgetDays == 0) c.ForgetDays = 30;
  (void)SaveCfg(c);
  if (c.On)
    a_.db->Activity("info", "people",
                    "People, Cars & Animals is on: people, cars and animals seen by the cameras are grouped and "
                    "named (Settings \u203a People, Cars & Animals).");
}

// ---- The cache ----

void People::load() {
  auto held = lock();
  if (loaded_ || !a_.db) return;
  DB& db = *a_.db;

  TunedParams tuned;
  (void)db.GetDoc("people", "tuned", tuned);  // missing or unreadable: nothing learned
  // The tuning is applied to fresh default parameters rather than to the current ones, so it
  // cannot add up over repeated attempts to load.
  params_ = applyTuned(matchParams{}, tuned);

  // A fill that fails leaves the cache unloaded, so the next operation tries again instead of taking
  // every later subject for someone new until the server restarts.
  std::map<int64_t, idEntry> ids;
  auto rows = db.rows("SELECT id,kind,sub,name,named,alert,family,sightings FROM identities");
  if (!rows) {
    logf("people: reading identities: {}", rows.error().message());
    return;
  }
  while (rows->next()) {
    int64_t id = 0, named = 0, family = 0;
    idEntry e;
    if (!rows->scan(id, e.kind, e.sub, e.name, named, e.alert, family, e.count)) continue;
    e.named = named == 1;
    e.family = family == 1;
    ids.emplace(id, std::move(e));
  }
  if (rows->err()) {
    logf("people: reading identities: {}", rows->err()->message());
    return;
  }

  // Every identity's best sightings in one pass rather than one query per identity.
  // The ranking sorts only ids; the wide rows are then read once each by id.
  auto ex = db.rows(
      "SELECT s.identity,s.id,s.ts,s.camera,s.event_id,s.feat,s.attrs,s.quality FROM ("
      "SELECT id,ROW_NUMBER() OVER (PARTITION BY identity ORDER BY quality DESC, ts DESC) AS n "
      "FROM sightings WHERE identity>0) best JOIN sightings s ON s.id=best.id WHERE best.n<=?",
      params_.MaxExemplars);
  if (!ex) {
    logf("people: reading sightings: {}", ex.error().message());
    return;
  }
  const date::time_zone* z = zone();
  std::map<int64_t, std::vector<exemplar>> lists;
  while (ex->next()) {
    const Row r = ex->row();
    const int64_t id = r.int64(0);
    // Sightings whose identity is missing, or whose identity row could not be read above, are
    // dropped; ids[id] below would otherwise create an empty entry for them.
    if (ids.contains(id)) lists[id].push_back(wv::exemplarOf(r, 1, z));
  }
  // Each identity's exemplars best first, as a reload keeps them, and packed for matching.
  for (auto& [id, list] : lists) {
    // The join promises no order, so the ranking made inside the query has to be restored here:
    // higher quality first, and the newer of two equals first.
    std::sort(list.begin(), list.end(), [](const exemplar& a, const exemplar& b) {
      return a.Quality != b.Quality ? a.Quality > b.Quality : a.TS > b.TS;
    });
    idEntry& e = ids[id];
    e.ex = std::move(list);
    packExemplars(e);
  }
  if (ex->err()) {
    logf("people: reading sightings: {}", ex->err()->message());
    return;
  }
  // Both maps were built aside, so a return before this point leaves the cache untouched and
  // loaded_ false.
  ids_ = std::move(ids);
  loaded_ = true;
}

matchParams People::params() {
  load();
  auto held = lock();
  return params_;
}

// Returns a copy, so the caller can use it without the lock; an unknown ID gives nullopt.
std::optional<PeopleEntry> People::entry(int64_t id) {
  load();
  auto held = lock();
  auto it = ids_.find(id);
  if (it == ids_.end()) return std::nullopt;
  const idEntry& e = it->second;
  return PeopleEntry{
      .Name = e.name, .Sub = e.sub, .Named = e.named, .Kind = e.kind, .Alert = e.alert, .Family = e.family};
}

std::string People::NameOf(int64_t id) {
  load();
  auto held = lock();
  auto it = ids_.find(id);
  return it == ids_.end() ? std::string() : it->second.name;
}

// Uses the same order and limit as load, so an identity has the same exemplars whether it was just
// changed or freshly loaded. The new list replaces the old one only after it was read to the end.
void People::reloadExemplarsLocked(int64_t id) {
  auto it = ids_.find(id);
  if (it == ids_.end() || !a_.db) return;
  auto rows = a_.db->rows(
      "SELECT id,ts,camera,event_id,feat,attrs,quality FROM sightings WHERE identity=? "
      "ORDER BY quality DESC, ts DESC LIMIT ?",
      id, params_.MaxExemplars);
  if (!rows) return;  // the old list stays
  std::vector<exemplar> list;
  const date::time_zone* z = zone();
  while (rows->next()) list.push_back(wv::exemplarOf(rows->row(), 0, z));
  if (rows->err()) return;
  it->second.ex = std::move(list);
  // Has to follow every replacement of the list, since the packed form is made from it.
  packExemplars(it->second);
}

// ---- Rows and pictures ----

Result<int64_t> People::newIdentityLocked(const std::string& kind, const std::string& sub, const std::string& colour,
                                          const std::string& group, int64_t tsMs) {
  if (!a_.db) return fail("people recognition is not available");
  // Names go in lower case because pickName looks its candidates up that way; a name in capitals
  // would never be found and could be given twice.
  std::unordered_set<std::string> inUse;
  inUse.reserve(ids_.size());
  for (const auto& [id, e] : ids_) inUse.insert(lowerASCII(e.name));
  std::string name;
  // The number of identities is added to the time so that newcomers with the same time start from
  // different seeds: at time 1000 with 5 known the seed is 1005, for the next one 1006. A flock
  // takes its group name if that is free, otherwise a pet name.
  if (group.empty())
    name = pickName(kind, sub, colour, tsMs + static_cast<int64_t>(ids_.size()), inUse);
  else if (inUse.contains(lowerASCII(group)))
    name = pickName("animal", sub, colour, tsMs, inUse);
  else
    name = group;
  // The group is kept in the data even when the name was taken and the identity is called
  // something else.
  std::string data = "{}";
  if (!group.empty()) data = json::encode(jsonMap{{"group", json::Raw{json::encode(group)}}});
  auto r = a_.db->execResult(
      "INSERT INTO identities(kind,sub,name,named,descriptor,alert,family,first_seen,last_seen,sightings,days,best,"
      "plate,data,created) VALUES(?,?,?,0,'','',0,?,?,0,0,0,'',?,?)",
      kind, sub, name, tsMs, tsMs, data, now());
  if (!r) return fail(std::move(r.error()));
  const int64_t id = r->lastInsertId;
  // The entry starts with no exemplars; these and the count arrive when afterChangeLocked runs
  // after the first sighting is inserted.
  ids_[id] = idEntry{.kind = kind, .sub = sub, .name = name};
  return id;
}

// The row goes in first with empty picture paths, because the file names contain the row's ID, and
// the paths are added by later updates. A picture that cannot be saved does not fail the sighting,
// which then simply has no picture.
Status People::insertSightingLocked(Sighting& s, const ObsIn& in) {
  if (!a_.db) return fail("people recognition is not available");
  if (in.Refine) s.refine = 1;
  auto r = a_.db->execResult(
      "INSERT INTO sightings(identity,kind,sub,camera,event_id,visit_id,moment_id,ts,zones,box,what,picture,closeup,"
      "feat,attrs,quality,score,how,unusual,refine,created)\n"
      "VALUES(?,?,?,?,?,?,?,?,?,?,?,'','',?,?,?,?,?,?,?,?)",
      s.Identity, s.Kind, s.Sub, s.Camera, s.EventID, s.VisitID, s.MomentID, s.TS, joinZones(s.Zones),
      json::encode(s.Box), s.What, storedFeatJSON(s.feat), json::encode(s.Attrs), s.Quality, s.Score, s.How,
      s.Unusual ? 1 : 0, s.refine, now());
  if (!r) return fail(std::move(r.error()));
  s.ID = r->lastInsertId;
  if (std::string path = savePicture(s, &in.Img, "", in.ImgBox); !path.empty()) {
    s.pic = path;
    s.Picture = true;
    (void)a_.db->exec("UPDATE sightings SET picture=? WHERE id=?", path, s.ID);
  }
  if (!in.Big.empty()) {
    if (std::string path = saveBytes(s, "8k", in.Big); !path.empty()) {
      s.big = path;
      s.Closeup = true;
      (void)a_.db->exec("UPDATE sightings SET closeup=?, refine=0 WHERE id=?", path, s.ID);
    }
  }
  return {};
}

// No database, a failed read and an unknown sighting all give the same empty measurements.
subjectFeat People::loadFeat(int64_t sid) {
  if (!a_.db) return {};
  auto text = a_.db->queryOne<std::string>("SELECT feat FROM sightings WHERE id=?", sid);
  if (!text || !*text) return {};
  return storedFeatFrom(**text);
}

std::string People::savePicture(const Sighting& s, const bgrImg* img, std::string_view tag, normBox box) {
  if (!img || !img->whole()) return {};
  // A box starting at 0.40 with width 0.20 grows by 0.024 on each side, to start at 0.376 with
  // width 0.248. Near the frame's edge the start can fall below 0, which is why the result goes
  // through keepBox before the cut.
  const normBox wide{box.X - kPictureMargin * box.W, box.Y - kPictureMargin * box.H, box.W * (1 + 2 * kPictureMargin),
                     box.H * (1 + 2 * kPictureMargin)};
  std::string jpeg = cropFrameJPEG(*img, kPictureMinHeight, keepBox(true, wide));
  if (jpeg.empty()) return {};
  return saveBytes(s, tag, jpeg);
}

// Needs s.ID, s.Kind and s.TS already set, as the path is built from them: sighting 42 is written
// as s42.jpg, or s42-8k.jpg with the tag "8k", in a folder for its kind and local day. An empty
// result means nothing was stored, and callers then leave their path fields alone.
std::string People::saveBytes(const Sighting& s, std::string_view tag, std::string_view jpeg) {
  if (!a_.media) return {};
  const std::string date = localDate(s.TS);
  const std::string file =
      tag.empty() ? "s" + std::to_string(s.ID) + ".jpg" : "s" + std::to_string(s.ID) + "-" + std::string(tag) + ".jpg";
  // Every part of the path passes through PathPart::of before a folder is made, so a refused part
  // ends the write with nothing created. Gathering the steps in one lambda brings each failure to
  // the single log line below.
  auto write = [&]() -> Status {
    auto kind = PathPart::of(s.Kind);
    if (!kind) return fail(std::move(kind.error()));
    auto day = PathPart::of(date);
    if (!day) return fail(std::move(day.error()));
    auto name = PathPart::of(file);
    if (!name) return fail(std::move(name.error()));
    const Root media = a_.media();
    if (auto dir = media.makeDirs({"people", *kind, *day}, 0755); !dir) return fail(std::move(dir.error()));
    return media.writeFile({"people", *kind, *day, *name}, jpeg, true, 0644);
  };
  Status st = write();
  if (!st) {
    logf("people: {}", st.error().message());
    return {};
  }
  // The path is relative to the media root, which removeFiles puts in front again.
  return "people/" + s.Kind + "/" + date + "/" + file;
}

// Recomputes the summary from the rows instead of adding to old totals, so it gives the right
// result after an insert and after a merge alike.
void People::afterChangeLocked(int64_t id) {
  if (!a_.db) return;
  DB& db = *a_.db;
  auto span = db.queryOne<int64_t, std::optional<int64_t>, std::optional<int64_t>>(
      "SELECT COUNT(*), MIN(ts), MAX(ts) FROM sightings WHERE identity=?", id);
  // A count that could not be read says nothing: never take it for zero and remove the identity.
  if (!span || !*span) return;
  const auto& [count, first, last] = **span;
  if (count == 0) {
    removeIdentityLocked(id);
    return;
  }
  // A close-up outranks quality: a sighting of quality 0.4 with a close-up is chosen over one of
  // 0.9 without. Quality and then time decide among the rest.
  int64_t best = 0;
  if (auto b = db.queryOne<int64_t>(
          "SELECT id FROM sightings WHERE identity=? ORDER BY (closeup<>'') DESC, quality DESC, ts DESC LIMIT 1", id);
      b && *b)
    best = **b;

  // With 1000 sightings the count is 1000, but the days are counted over the newest 400 and the
  // description uses the newest 30. Rows arrive newest first, so stopping early keeps the most
  // recent attributes.
  std::set<int64_t> days;
  std::vector<jsonMap> attrs;
  if (auto rows = db.rows("SELECT ts, attrs FROM sightings WHERE identity=? ORDER BY ts DESC LIMIT ?", id,
                          kRecountRows)) {
    const date::time_zone* z = zone();
    int64_t ts = 0;
    std::string text;
    while (rows->next()) {
      if (!rows->scan(ts, text)) continue;
      days.insert(localTime(z, ts).dayNumber());
      if (attrs.size() < kDescribeRows) attrs.push_back(jsonOf(text));
    }
  }

  std::string kind, sub;
  if (auto it = ids_.find(id); it != ids_.end()) {
    it->second.count = static_cast<int>(count);
    kind = it->second.kind;
    sub = it->second.sub;
  }
  auto [descriptor, plate] = describe(kind, sub, attrs);
  jsonMap data;
  if (auto d = db.queryOne<std::string>("SELECT data FROM identities WHERE id=?", id); d && *d) data = jsonOf(**d);
  auto dataString = [&](const char* key) -> std::string {
    auto it = data.find(key);
    return it == data.end() ? std::string() : rawString(it->second).value_or("");
  };
  // The two stored values are treated differently: aiDesc replaces the description built from the
  // sightings, while aiPlate is used only when the sightings gave no plate.
  if (std::string ai = dataString("aiDesc"); !ai.empty()) descriptor = ai;
  if (plate.empty()) plate = dataString("aiPlate");
  (void)db.exec(
      "UPDATE identities SET sightings=?, days=?, first_seen=?, last_seen=?, best=?, descriptor=?, plate=? WHERE id=?",
      count, static_cast<int64_t>(days.size()), first.value_or(0), last.value_or(0), best, descriptor, plate, id);
  reloadExemplarsLocked(id);
}

// Leaves sightings alone, so it is for an identity that has none: after a failed first insert, a
// recount of zero or a finished delete. Suggestions are removed with the identity on either side
// of the pair. Iterators and references to its entry in ids_ are invalid afterwards.
void People::removeIdentityLocked(int64_t id) {
  if (a_.db) {
    (void)a_.db->exec("DELETE FROM identities WHERE id=?", id);
    (void)a_.db->exec("DELETE FROM identity_suggestions WHERE a=? OR b=?", id, id);
  }
  ids_.erase(id);
}

// A file that cannot be removed is logged and the next one is still tried, so the caller's
// deletion carries on.
void People::removeFiles(const Sighting& s) {
  if (!a_.media) return;
  const std::string root = a_.media().path();
  for (const std::string* rel : {&s.pic, &s.big}) {
    if (rel->empty()) continue;
    if (auto r = removeWithin({root}, root + "/" + *rel); !r) logf("people: {}", r.error().message());
  }
}

Status People::deleteLocked(int64_t id) {
  if (!ids_.contains(id)) return fail("not found");
  if (!a_.db) return fail("people recognition is not available");
  auto rows = a_.db->rows(std::string("SELECT ") + kSightingColumns + " FROM sightings WHERE identity=?", id);
  if (!rows) return fail(std::move(rows.error()));
  std::vector<Sighting> list;
  while (rows->next())
    if (auto s = scanSighting(*rows)) list.push_back(std::move(*s));
  // If reading breaks off part way, nothing is deleted yet; going on would remove the rows that
  // hold the only paths to the files not yet listed.
  if (rows->err()) return fail(*rows->err());
  rows->close();
  // Files go before rows because the paths are known only from the rows. If deleting the rows then
  // fails, the identity stays in both the table and the cache, and the delete can be repeated.
  for (const Sighting& s : list) removeFiles(s);
  if (auto st = a_.db->exec("DELETE FROM sightings WHERE identity=?", id); !st) return st;
  removeIdentityLocked(id);
  return {};
}

// ---- Routines ----

std::vector<routinePoint> People::routinePoints(int64_t id, const CameraFilter& cameraOk, int limit) {
  if (!a_.db) return {};
  return wv::routinePoints(*a_.db, id, cameraOk, limit);
}

// Without a database there is no history to compare with, so nothing is called unusual.
bool People::outOfRoutineLocked(int64_t id, int64_t tsMs) {
  if (!a_.db) return false;
  return outOfRoutine(*a_.db, zone(), id, tsMs);
}

// Reads the summary row that afterChangeLocked writes, without using the cache or the lock. An
// identity that is not a vehicle gives an empty text, as do an unknown ID and a failed read.
std::string People::PlateOf(int64_t id) {
  if (!a_.db) return {};
  auto plate = a_.db->queryOne<std::string>("SELECT plate FROM identities WHERE id=? AND kind='vehicle'", id);
  return plate && *plate ? **plate : std::string();
}

}  // namespace wv
