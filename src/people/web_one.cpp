// One identity and one sighting over the web: the detail page's reply, its sightings a page at a time,
// the pictures, and the owner's changes, each made through the people store and answered by peopleDone.
//
// Reads take no lock: they query the tables directly, limited to the reader's cameras (exact registry
// ids, as the gate mapped them). Pictures are opened below the media folder without following links,
// and only from stored paths that are relative and hold no "..".
#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/media_store.h"
#include "base/text.h"
#include "core/users.h"
#include "net/api.h"
#include "net/webui.h"
#include "people/people.h"
#include "people/routines.h"
#include "people/web.h"
#include "store/db.h"

namespace wv {

namespace {

// ---- Replies ----

struct countItem {
  std::string key;
  int n = 0;
  static constexpr auto jsonFields() {
    using R = countItem;
    return json::fields(json::field("key", &R::key), json::field("n", &R::n));
  }
};

// A linked identity: the name, kind, descriptor and text only when it still exists.
struct linkItem {
  int64_t id = 0;
  int visits = 0;
  std::optional<std::string> name, kind, descriptor, text;
  static constexpr auto jsonFields() {
    using R = linkItem;
    constexpr auto o = json::omitEmpty;
    return json::fields(json::field("id", &R::id), json::field("visits", &R::visits),
                        json::field("name", &R::name, o), json::field("kind", &R::kind, o),
                        json::field("descriptor", &R::descriptor, o), json::field("text", &R::text, o));
  }
};

struct oneReply {
  Identity identity;
  routine routineOut;
  std::vector<countItem> cameras, zones, whats;
  std::vector<linkItem> links;
  std::vector<int64_t> visits;
  std::optional<std::vector<json::Raw>> suggestions;  // null when there are none
  int64_t parkedSince = 0;
  json::Raw ai;
  static constexpr auto jsonFields() {
    using R = oneReply;
    return json::fields(json::field("identity", &R::identity), json::field("routine", &R::routineOut),
                        json::field("cameras", &R::cameras), json::field("zones", &R::zones),
                        json::field("whats", &R::whats), json::field("links", &R::links),
                        json::field("visits", &R::visits), json::field("suggestions", &R::suggestions),
                        json::field("parkedSince", &R::parkedSince), json::field("ai", &R::ai));
  }
};

struct sightingsPage {
  std::vector<Sighting> sightings;
  bool more = false;
  static constexpr auto jsonFields() {
    using R = sightingsPage;
    return json::fields(json::field("sightings", &R::sightings), json::field("more", &R::more));
  }
};

struct patchBody {
  std::optional<std::string> name, alert;
  std::optional<bool> family;
  static constexpr auto jsonFields() {
    using R = patchBody;
    return json::fields(json::field("name", &R::name), json::field("alert", &R::alert),
                        json::field("family", &R::family));
  }
};

struct mergeBody {
  int64_t into = 0;
  static constexpr auto jsonFields() { return json::fields(json::field("into", &mergeBody::into)); }
};

struct mergeReply {
  bool ok = true;
  int64_t id = 0;
  static constexpr auto jsonFields() {
    using R = mergeReply;
    return json::fields(json::field("ok", &R::ok), json::field("id", &R::id));
  }
};

struct answerBody {
  std::string answer, nameNew, nameKnown;
  static constexpr auto jsonFields() {
    using R = answerBody;
    return json::fields(json::field("answer", &R::answer), json::field("new", &R::nameNew),
                        json::field("known", &R::nameKnown));
  }
};

template <class T>
json::Raw oneRaw(const T& v) {
  return json::Raw{json::encode(v)};
}

// The countItem list of the counts without an empty key, highest count first, ties by key in byte order.
std::vector<countItem> countList(const std::map<std::string, int>& counts) {
  std::vector<countItem> out;
  for (const auto& [key, n] : counts)
    if (!key.empty()) out.push_back({key, n});
  // The map gives byte order already, so a stable sort by count keeps it for ties.
  std::stable_sort(out.begin(), out.end(), [](const countItem& a, const countItem& b) { return a.n > b.n; });
  return out;
}

// What the AI did to the identity: nothing for anyone but an admin.
json::Raw aiFacts(const PeopleWeb& w, const Identity& id, const User* user) {
  if (!user || user->Role != "admin") return json::Raw{"{}"};
  jsonMap out;
  // The AI merges into this one that still stand, which the page offers to undo.
  out["merges"] = oneRaw(Decisions(w, "", "", id.ID, 20));
  auto text = [&](const char* key) {
    auto it = id.Data.find(key);
    return it == id.Data.end() ? std::string() : rawString(it->second).value_or("");
  };
  if (std::string desc = text("aiDesc"); !desc.empty()) {
    out["desc"] = oneRaw(desc);
    for (const char* key : {"aiMake", "aiModel", "aiBody", "aiSpecies", "aiPlate"})
      if (std::string v = text(key); !v.empty()) out[key] = oneRaw(v);
  }
  return oneRaw(out);
}

// Whether the reader may see the camera: every camera without a list, else one of its registry ids.
bool oneSees(const camList& cams, const std::string& camera) {
  return !cams || std::find(cams->begin(), cams->end(), camera) != cams->end();
}

// The query value as a base-10 int64, 0 when it is not one.
int64_t oneQueryInt(const Route& r, std::string_view key) {
  return intOrZero<int64_t>(r.req.queryValue(key));
}

// The picture of a sighting: the close-up when it exists and is asked for (or there is no picture).
std::string onePickPath(const std::string& pic, const std::string& big, bool want8k) {
  if (!big.empty() && (want8k || pic.empty())) return big;
  return pic;
}

// Whether a stored path may be opened below the media folder: relative, without "..", NUL or backslash.
// The store walks it without following links.
bool oneSafeRelPath(std::string_view p) {
  return !p.empty() && p.front() != '/' && p.find("..") == std::string_view::npos &&
         p.find('\0') == std::string_view::npos && p.find('\\') == std::string_view::npos;
}

// Serves the stored picture with the cache header; an unsafe, missing or unreadable file is 404.
void oneServePicture(const PeopleWeb& w, Route& r, const std::string& path, std::string_view cache) {
  if (path.empty()) return writeErr(r.res, 404, "no picture");
  if (!w.media || !oneSafeRelPath(path)) return writeErr(r.res, 404, "not found");
  auto fd = w.media->openRead(path);
  if (!fd) return writeErr(r.res, 404, "not found");
  r.res.headers().set("Cache-Control", std::string(cache));
  if (!serveFile(r.req, r.res, fd->get(), {.contentType = "image/jpeg"})) {
    r.res.headers().del("Cache-Control");
    writeErr(r.res, 404, "not found");
  }
}

// The gate, then the sighting of the path's {sid} when its camera is visible; none: the reply is written.
std::optional<Sighting> oneVisibleSighting(const PeopleWeb& w, Route& r) {
  auto gate = peopleUser(w, r);
  if (!gate) return std::nullopt;
  auto s = w.people->GetSighting(pathID(r, "sid"));
  if (!s || !oneSees(gate->cams, s->Camera)) {
    writeErr(r.res, 404, "not found");
    return std::nullopt;
  }
  return std::move(*s);
}

// The links' sentence about a linked identity named n seen in `visits` shared stays.
std::string oneLinkText(const std::string& kind, const std::string& n, int visits) {
  const bool once = visits < 2;
  if (kind == "person") return once ? "Arrived in " + n + " once" : "Often arrives in " + n;
  return once ? "Once: " + n + " got out of it" : n + " often gets out of it";
}

// The counts by camera, zone and what of the identity's visible sightings, grouped in the database.
void oneCounts(const PeopleWeb& w, int64_t id, const camList& cams, oneReply& out) {
  SqlArgs args;
  args.add(id);
  const std::string where = camWhere(cams, args, "camera");
  auto rows = w.db->rows("SELECT camera, what, zones, COUNT(*) FROM sightings WHERE identity=? AND " + where +
                             " GROUP BY camera, what, zones",
                         args);
  if (!rows) return;
  std::map<std::string, int> byCam, byZone, byWhat;
  while (rows->next()) {
    Row row = rows->row();
    const int n = static_cast<int>(row.int64(3));
    byCam[row.text(0)] += n;
    byWhat[row.text(1)] += n;
    for (const auto& z : splitSet(row.textView(2))) byZone[z] += n;
  }
  if (rows->err()) return;
  out.cameras = countList(byCam);
  out.zones = countList(byZone);
  out.whats = countList(byWhat);
}

// The identities of another kind seen in the same stays as this one's visible sightings, most shared
// stays first (ties by id), at most 10.
void oneLinks(const PeopleWeb& w, const Identity& me, const camList& cams, oneReply& out) {
  SqlArgs args;
  args.add(me.ID);
  const std::string where = camWhere(cams, args, "s.camera");
  auto got = w.db->rows(
      "SELECT o.identity, COUNT(DISTINCT o.visit_id) AS n FROM sightings s JOIN sightings o "
      "ON o.visit_id = s.visit_id AND o.kind <> s.kind "
      "WHERE s.identity=? AND s.visit_id > 0 AND o.identity > 0 AND " +
          where + " GROUP BY o.identity ORDER BY n DESC, o.identity LIMIT 10",
      args);
  if (!got) return;
  std::vector<linkItem> links;
  while (got->next()) {
    linkItem l;
    l.id = got->row().int64(0);
    l.visits = static_cast<int>(got->row().int64(1));
    links.push_back(std::move(l));
  }
  if (got->err()) return;
  got->close();
  for (auto& l : links) {
    auto other = w.people->Get(l.id);
    if (!other) continue;
    l.name = other->Name;
    l.kind = other->Kind;
    l.descriptor = other->Descriptor;
    l.text = oneLinkText(me.Kind, other->Name, l.visits);
  }
  out.links = std::move(links);
}

// The distinct stays of the identity's visible sightings, newest sighting first, at most 50.
void oneVisits(const PeopleWeb& w, int64_t id, const camList& cams, oneReply& out) {
  SqlArgs args;
  args.add(id);
  const std::string where = camWhere(cams, args, "camera");
  auto rows = w.db->rows("SELECT visit_id, MAX(ts) AS last FROM sightings WHERE identity=? AND visit_id > 0 AND " +
                             where + " GROUP BY visit_id ORDER BY last DESC, visit_id DESC LIMIT 50",
                         args);
  if (!rows) return;
  std::vector<int64_t> ids;
  while (rows->next()) ids.push_back(rows->row().int64(0));
  if (!rows->err()) out.visits = std::move(ids);
}

// Turns an id-taking people operation into the change's reply.
template <class F>
void oneChange(const PeopleWeb& w, Route& r, F&& change) {
  if (!peopleUser(w, r)) return;
  change(*w.people);
}

}  // namespace

std::optional<identityAccess> identityFor(const PeopleWeb& w, Route& r) {
  auto gate = peopleUser(w, r);
  if (!gate) return std::nullopt;
  auto id = w.people->Get(pathID(r, "id"));
  if (!id || !identityVisible(w, id->ID, gate->cams)) {
    writeErr(r.res, 404, "not found");
    return std::nullopt;
  }
  return identityAccess{std::move(*id), std::move(*gate)};
}

std::optional<std::vector<Sighting>> sightingsOf(const PeopleWeb& w, int64_t id, const camList& cams, int64_t beforeMs,
                                                 int limit) {
  SqlArgs args;
  args.add(id);
  std::string sql = std::string("SELECT ") + kSightingColumns + " FROM sightings WHERE identity=? AND " +
                    camWhere(cams, args, "camera");
  if (beforeMs > 0) {
    sql += " AND ts < ?";
    args.add(beforeMs);
  }
  sql += " ORDER BY ts DESC, id DESC LIMIT ?";
  args.add(std::max(limit, 0));
  auto rows = w.db->rows(sql, args);
  if (!rows) return std::nullopt;
  std::vector<Sighting> out;
  while (rows->next())
    if (auto s = scanSighting(*rows)) out.push_back(std::move(*s));
  if (rows->err()) return std::nullopt;
  return out;
}

// ---- Reads ----

void hPeopleOne(const PeopleWeb& w, Route& r) {
  auto acc = identityFor(w, r);
  if (!acc) return;
  const camList& cams = acc->gate.cams;
  oneReply out;
  out.identity = std::move(acc->identity);
  Identity& me = out.identity;

  CameraFilter visible;
  if (cams) visible = [&cams](const std::string& cam) { return oneSees(cams, cam); };
  auto points = w.people->routinePoints(me.ID, visible, 2000);
  out.routineOut = learnRoutine(points, w.zone ? w.zone() : nullptr, me.Kind,
                                [&w](const std::string& cam) { return cameraLabel(w, cam); });
  me.Usual = out.routineOut.Summary;
  if (cams) {
    me.Sightings = static_cast<int>(points.size());
    if (!points.empty()) {
      me.LastSeen = points.front().TS;
      me.FirstSeen = points.back().TS;
    }
  }

  oneCounts(w, me.ID, cams, out);
  oneLinks(w, me, cams, out);
  oneVisits(w, me.ID, cams, out);

  for (auto& s : peopleSuggestions(w, cams))
    if (s.a == me.ID || s.b == me.ID) {
      if (!out.suggestions) out.suggestions.emplace();
      out.suggestions->push_back(std::move(s.item));
    }
  auto parked = parkedNowIdentities(w, cams);
  if (auto it = parked.find(me.ID); it != parked.end()) out.parkedSince = it->second;
  out.ai = aiFacts(w, me, acc->gate.user);
  writeJSON(r.res, 200, out);
}

void hPeopleSightings(const PeopleWeb& w, Route& r) {
  auto acc = identityFor(w, r);
  if (!acc) return;
  const int64_t before = oneQueryInt(r, "before");
  int64_t limit = oneQueryInt(r, "limit");
  if (limit < 1 || limit > 500) limit = 60;
  auto got = sightingsOf(w, acc->identity.ID, acc->gate.cams, before, static_cast<int>(limit));
  if (!got) return writeErr(r.res, 500, "the sightings could not be read");
  sightingsPage page;
  page.sightings = std::move(*got);
  page.more = static_cast<int64_t>(page.sightings.size()) == limit;

  // One look at the events table for the page's events; a sighting whose event is gone gets its id negated.
  std::set<int64_t> wanted;
  for (const auto& s : page.sightings)
    if (s.EventID > 0) wanted.insert(s.EventID);
  if (!wanted.empty()) {
    SqlArgs args;
    std::string marks;
    for (int64_t id : wanted) {
      marks += marks.empty() ? "?" : ",?";
      args.add(id);
    }
    if (auto rows = w.db->rows("SELECT id FROM events WHERE id IN (" + marks + ")", args)) {
      std::set<int64_t> found;
      while (rows->next()) found.insert(rows->row().int64(0));
      if (!rows->err())
        for (auto& s : page.sightings)
          if (s.EventID > 0 && !found.contains(s.EventID)) s.EventID = -s.EventID;
    }
  }
  writeJSON(r.res, 200, page);
}

void hPeoplePhoto(const PeopleWeb& w, Route& r) {
  auto acc = identityFor(w, r);
  if (!acc) return;
  const camList& cams = acc->gate.cams;
  std::string pic, big;
  // The stored best sighting may be on a camera a restricted reader can't see: they get a visible one.
  if (!cams && acc->identity.Best > 0) {
    if (auto row = w.db->queryOne<std::string, std::string>("SELECT picture, closeup FROM sightings WHERE id=?",
                                                              acc->identity.Best);
        row && *row)
      std::tie(pic, big) = **row;
  }
  if (pic.empty() && big.empty()) {
    SqlArgs args;
    args.add(acc->identity.ID);
    const std::string where = camWhere(cams, args, "camera");
    if (auto rows = w.db->rows("SELECT picture, closeup FROM sightings WHERE identity=? AND " + where +
                                   " ORDER BY (closeup <> '') DESC, quality DESC, ts DESC, id DESC LIMIT 1",
                               args);
        rows && rows->next()) {
      pic = rows->row().text(0);
      big = rows->row().text(1);
    }
  }
  oneServePicture(w, r, onePickPath(pic, big, r.req.queryValue("size") == "8k"), "private, max-age=300");
}

void hSightingPic(const PeopleWeb& w, Route& r) {
  auto s = oneVisibleSighting(w, r);
  if (!s) return;
  oneServePicture(w, r, onePickPath(s->pic, s->big, r.req.queryValue("size") == "8k"), "private, max-age=86400");
}

void hSightingPlate(const PeopleWeb& w, Route& r) {
  auto s = oneVisibleSighting(w, r);
  if (!s) return;
  std::optional<std::string> crop;
  // The reading the plate vote named when there is such a number, else the sighting's surest; only that
  // reading's picture is served.
  auto named = s->Attrs.find("plateCrop");
  const bool number = named != s->Attrs.end() && !named->second.text.empty() &&
                      (named->second.text[0] == '-' || (named->second.text[0] >= '0' && named->second.text[0] <= '9'));
  if (number) {
    // The vote's best read may be another sighting's of the same visit or event.
    int64_t row = 0;
    if (json::decode(named->second.text, row))
      if (auto got = w.db->queryOne<std::string>("SELECT crop FROM plate_reads WHERE id=?", row); got && *got)
        crop = **got;
  } else if (auto got = w.db->queryOne<std::string>(
                 "SELECT crop FROM plate_reads WHERE sighting=? ORDER BY conf DESC, id DESC LIMIT 1", s->ID);
             got && *got) {
    crop = **got;
  }
  if (!crop || crop->empty()) return writeErr(r.res, 404, "no plate picture");
  oneServePicture(w, r, *crop, "private, max-age=86400");
}

// ---- Changes ----

void hPeoplePatch(const PeopleWeb& w, Route& r) {
  if (!peopleUser(w, r)) return;
  std::string text;
  if (auto st = readJSONBody(r.req, text); !st) return writeErr(r.res, 400, st.error());
  patchBody body;
  // An empty body changes nothing and answers the identity as it is.
  if (text.find_first_not_of(" \t\r\n") != std::string::npos)
    if (auto st = json::decodeFirst(text, body); !st) return writeErr(r.res, 400, st.error());
  int64_t id = pathID(r, "id");
  if (body.name) {
    auto named = w.people->NameAs(id, *body.name);
    if (!named) return peopleDone(r, Status(std::unexpected(named.error())));
    id = *named;  // a name another one of its kind bears merges it into that one
  }
  if (body.alert || body.family)
    if (auto st = w.people->SetFlags(id, body.alert, body.family); !st) return peopleDone(r, st);
  auto got = w.people->Get(id);
  if (!got) return peopleDone(r, Status(std::unexpected(got.error())));
  peopleDone(r, {}, oneRaw(*got));
}

void hPeopleMerge(const PeopleWeb& w, Route& r) {
  if (!peopleUser(w, r)) return;
  mergeBody body;
  if (auto st = readJSON(r.req, body); !st) return writeErr(r.res, 400, st.error());
  auto st = w.people->mergeBy(pathID(r, "id"), body.into, "merge");
  if (!st) return peopleDone(r, st);
  peopleDone(r, {}, oneRaw(mergeReply{true, body.into}));
}

void hPeopleDelete(const PeopleWeb& w, Route& r) {
  oneChange(w, r, [&](People& p) { peopleDone(r, p.Delete(pathID(r, "id"))); });
}

void hSightingSplit(const PeopleWeb& w, Route& r) {
  oneChange(w, r, [&](People& p) {
    auto made = p.Split(pathID(r, "sid"));
    if (!made) return peopleDone(r, Status(std::unexpected(made.error())));
    peopleDone(r, {}, oneRaw(mergeReply{true, *made}));
  });
}

void hSightingDelete(const PeopleWeb& w, Route& r) {
  oneChange(w, r, [&](People& p) { peopleDone(r, p.DeleteSighting(pathID(r, "sid"))); });
}

void hSuggestionAnswer(const PeopleWeb& w, Route& r) {
  if (!peopleUser(w, r)) return;
  answerBody body;
  if (auto st = readJSON(r.req, body); !st) return writeErr(r.res, 400, st.error());
  const int64_t id = pathID(r, "id");
  if (body.answer == "names") return peopleDone(r, w.people->AnswerNames(id, body.nameNew, body.nameKnown));
  if (body.answer != "yes" && body.answer != "no")
    return writeErr(r.res, 400, "that isn\u2019t an answer this question knows");
  peopleDone(r, w.people->Answer(id, body.answer == "yes"));
}

}  // namespace wv
