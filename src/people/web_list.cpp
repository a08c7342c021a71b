// The people gate, the operations every people route shares, and the people list with today's comings
// and goings, the open "Is this …?" questions and the zone names.
#include <date/tz.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "core/users.h"
#include "net/api.h"
#include "people/people.h"
#include "people/routines.h"
#include "people/search.h"
#include "people/web.h"
#include "store/db.h"
#include "visits/visit.h"

namespace wv {

namespace {

// Answers a request for the people list by narrowing everything to the cameras its user may see.
// peopleUser turns the signed-in user into a camList, and that list then travels through the
// queries as the condition camWhere writes, or is checked directly in memory. hPeopleList groups
// the matching sightings by identity, joins those groups to the identity rows, then searches,
// filters, sorts and cuts the cards before adding routines, today's counts, open questions and
// zones. Nothing is cached here between requests; SqlArgs must receive its values in the order
// their placeholders appear in the SQL.
struct peopleOffReply {
  std::string Error;
  bool Off = true;
  static constexpr auto jsonFields() {
    return json::fields(json::field("error", &peopleOffReply::Error), json::field("off", &peopleOffReply::Off));
  }
};

}  // namespace

// An explicit People flag wins over the role both ways: an admin whose flag is false is refused,
// and a non-admin whose flag is true is let in. The role decides only when the flag is unset, and
// a null user is refused, so callers may dereference the user after a true result.
bool peopleAllowed(const User* u) { return u && (u->People ? *u->People : u->Role == "admin"); }

void writePeopleRefused(Route& r) {
  writeErr(r.res, 403, "Your account can't see People, Cars & Animals. Ask an admin to allow it.");
}

void writePeopleOff(Route& r) {
  writeJSON(r.res, 404,
            peopleOffReply{.Error = "People, Cars & Animals is turned off (Settings › People, Cars & Animals)."});
}

std::optional<peopleGate> peopleUser(const PeopleWeb& w, Route& r) {
  // The feature check comes before the user check, so while the feature is off even a user without
  // permission gets the 404 and not the 403.
  if (!w.people || !w.people->Cfg().On) {
    writePeopleOff(r);
    return std::nullopt;
  }
  const User* u = userOf(r);
  if (!peopleAllowed(u)) {
    writePeopleRefused(r);
    return std::nullopt;
  }
  peopleGate g{.user = u};
  // Leaving cams unset means no camera restriction, which is different from an empty list. Past
  // this line the user has at least one camera named, so the list built below is never empty.
  if (u->Role == "admin" || u->Cameras.empty()) return g;
  // The user's list names cameras as typed when it was saved; from here on every comparison is exact,
  // in memory and in the database alike, so the list is put in the registry's spelling once.
  std::vector<std::string> ids;
  // The registry is fetched once for the whole loop. Without a registry function the names stay as
  // the user's list spells them.
  const std::optional<CameraList> reg = w.cameras ? std::optional(w.cameras()) : std::nullopt;
  for (const std::string& want : u->Cameras) {
    // A name the registry doesn't know is kept as it stands, so it stays a restriction and simply
    // matches no registry camera. Dropping such names could leave an empty list.
    std::string id = want;
    if (reg) {
      auto it = std::find_if(reg->begin(), reg->end(), [&](const Camera& c) { return equalFoldASCII(c.ID, want); });
      if (it != reg->end()) id = it->ID;
    }
    // Two spellings of one camera end up as the same id after the mapping: "Yard" and "YARD" both
    // become "yard" when the registry says "yard", and the id is added once.
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
  }
  g.cams = std::move(ids);
  return g;
}

int64_t pathID(const Route& r, std::string_view name) {
  const std::string_view v = r.param(name);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  // from_chars stops at the first character that doesn't fit, so the end check is what rejects
  // "12x"; a number too large for int64 sets ec. A negative number does pass: "-5" gives -5.
  if (ec != std::errc{} || end != v.data() + v.size() || v.empty()) return 0;
  return out;
}

void peopleDone(Route& r, const Status& err, std::optional<json::Raw> value) {
  if (!err) {
    // Not-found is recognised by its exact message text, so rewording that message in the store
    // would turn these replies from 404 into 400.
    if (err.error().message() == "not found") {
      writeErr(r.res, 404, "not found");
    } else {
      writeErr(r.res, 400, err.error());
    }
    return;
  }
  if (value) {
    writeJSONText(r.res, 200, value->text);
  } else {
    writeOK(r.res);
  }
}

// Call this at the point where its text joins the query: the camera values are appended to args at
// once, so values for earlier placeholders must already be there and later ones must follow. Two
// cameras give "camera IN (?,?)" and two values. The column name is pasted in as SQL text, so it
// must come from the code and not from a request.
std::string camWhere(const camList& cams, SqlArgs& args, std::string_view col) {
  if (!cams) return "1=1";
  if (cams->empty()) return "1=0";
  std::string out(col);
  out += " IN (";
  for (std::size_t i = 0; i < cams->size(); ++i) {
    out += i ? ",?" : "?";
    args.add((*cams)[i]);
  }
  out += ")";
  return out;
}

std::vector<std::string> splitSet(std::string_view text) {
  std::vector<std::string> out;
  // Takes one piece per turn and ends after the piece that has no comma behind it. For "a, B,,b"
  // the result is "a" and "B": the blank piece is dropped and "b" repeats "B", whose first
  // spelling is kept.
  while (true) {
    const auto comma = text.find(',');
    const std::string_view piece = trimSpaceASCII(text.substr(0, comma));
    if (!piece.empty() &&
        std::none_of(out.begin(), out.end(), [&](const std::string& k) { return equalFoldASCII(k, piece); })) {
      out.emplace_back(piece);
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

bool identityVisible(const PeopleWeb& w, int64_t id, const camList& cams) {
  // Without a camera list the answer is true without looking up the id, so this doesn't prove that
  // the identity exists.
  if (!cams) return true;
  if (!w.db) return false;
  SqlArgs args;
  args.add(id);
  const std::string where = camWhere(cams, args);
  auto rows = w.db->rows("SELECT 1 FROM sightings WHERE identity=? AND " + where + " LIMIT 1", args);
  // A failed query counts as not visible, so a database error hides an identity instead of showing
  // it.
  return rows && rows->next();
}

std::string cameraLabel(const PeopleWeb& w, const std::string& id) {
  if (!w.cameras) return id;
  const CameraList reg = w.cameras();
  for (const Camera& c : reg) {
    // The comparison is exact, so the id must already be in the registry's spelling; a camera with
    // an empty name shows its id.
    if (c.ID == id) return c.Name.empty() ? id : c.Name;
  }
  return id;
}

Result<std::vector<Identity>> listIdentities(const PeopleWeb& w) {
  if (!w.db) return fail("no database");
  auto rows = w.db->rows(
      "SELECT id,kind,sub,name,named,descriptor,alert,family,first_seen,last_seen,sightings,days,best,plate,data,"
      "created FROM identities ORDER BY last_seen DESC, id");
  if (!rows) return fail(std::move(rows.error()));
  std::vector<Identity> out;
  while (rows->next()) {
    if (auto x = scanIdentity(*rows)) out.push_back(std::move(*x));
  }
  // An error partway through discards the rows already read, so a caller gets the full reading or
  // an error, not a silently shortened list.
  if (rows->err()) return fail(*rows->err());
  return out;
}

std::map<int64_t, int64_t> parkedNowIdentities(const PeopleWeb& w, const camList& cams) {
  std::map<int64_t, int64_t> out;
  if (!w.db) return out;
  SqlArgs args;
  const std::string where = camWhere(cams, args, "v.camera");
  auto rows = w.db->rows(
      "SELECT s.identity,v.stopped_at FROM visits v JOIN sightings s ON s.visit_id=v.id "
      "WHERE v.state='active' AND s.kind='vehicle' AND s.identity>0 AND " +
          where + " ORDER BY v.stopped_at",
      args);
  if (!rows) return out;
  while (rows->next()) {
    int64_t id = 0, stopped = 0;
    // Rows come in ascending stop time and later ones overwrite earlier ones, so an identity
    // linked to several active visits ends up with its latest stop.
    if (rows->scan(id, stopped)) out[id] = stopped;
  }
  if (rows->err()) return {};
  return out;
}

namespace {

// One parked car of today.
struct parkedItem {
  int64_t Visit = 0;
  std::string Camera;
  std::string Name;
  // 0 when the visit has no vehicle sighting with an identity.
  int64_t Identity = 0;
  // The visit's stop time, which may lie before today.
  int64_t Since = 0;
  std::string Place;
  static constexpr auto jsonFields() {
    using R = parkedItem;
    return json::fields(json::field("visit", &R::Visit), json::field("camera", &R::Camera),
                        json::field("name", &R::Name), json::field("identity", &R::Identity),
                        json::field("since", &R::Since), json::field("place", &R::Place));
  }
};

// Today's comings and goings.
struct peopleTodayOut {
  int People = 0;
  int Walked = 0;
  int Drove = 0;
  int Animals = 0;
  // People whose identity was first seen at or after From, unlike People, which counts everyone
  // seen since then.
  int NewPeople = 0;
  std::vector<parkedItem> Parked;
  int64_t From = 0;
  static constexpr auto jsonFields() {
    using R = peopleTodayOut;
    return json::fields(json::field("people", &R::People), json::field("walked", &R::Walked),
                        json::field("drove", &R::Drove), json::field("animals", &R::Animals),
                        json::field("newPeople", &R::NewPeople), json::field("parked", &R::Parked),
                        json::field("from", &R::From));
  }
};

// Runs three independent queries, each with its own argument list. One that fails leaves its part
// at zero or empty while the others still fill in theirs, so the list is sent even when these
// counts can't be read.
peopleTodayOut peopleToday(const PeopleWeb& w, const camList& cams, int64_t from) {
  peopleTodayOut t;
  t.From = from;
  if (!w.db) return t;
  {
    SqlArgs args;
    args.add(from);
    const std::string where = camWhere(cams, args, "s.camera");
    auto n = w.db->rows(
        "SELECT COUNT(*) FROM identities i WHERE i.kind='person' AND i.first_seen>=? AND EXISTS "
        "(SELECT 1 FROM sightings s WHERE s.identity=i.id AND " +
            where + ")",
        args);
    if (n && n->next()) (void)n->scan(t.NewPeople);
  }
  {
    // This part doesn't use the day's start: a visit still active from yesterday or earlier
    // belongs in the parked list as well.
    SqlArgs args;
    const std::string where = camWhere(cams, args, "v.camera");
    // The inner query picks the visit's earliest vehicle sighting, with the id breaking ties.
    // SQLite's two-argument MAX returns NULL when either argument is NULL, so a visit without such
    // a sighting needs the COALESCE to become 0; MAX itself raises negative identities to 0.
    auto rows = w.db->rows(
        "SELECT v.id,v.camera,v.color,v.sub,v.stopped_at,v.area,COALESCE(MAX((SELECT s.identity FROM sightings s "
        "WHERE s.visit_id=v.id AND s.kind='vehicle' ORDER BY s.ts,s.id LIMIT 1),0),0) "
        "FROM visits v WHERE v.state='active' AND " +
            where + " ORDER BY v.stopped_at,v.id",
        args);
    if (rows) {
      while (rows->next()) {
        Visit v;
        parkedItem p;
        if (!rows->scan(p.Visit, p.Camera, v.Color, v.Sub, p.Since, p.Place, p.Identity)) continue;
        v.ID = p.Visit;
        v.Camera = p.Camera;
        v.Place = p.Place;
        p.Name = w.visitCarName ? w.visitCarName(v) : "";
        if (p.Identity > 0 && w.people) {
          // The identity's own name replaces the name made from the car's colour and kind, which
          // stays when the identity has none.
          if (std::string name = w.people->NameOf(p.Identity); !name.empty()) p.Name = std::move(name);
        }
        t.Parked.push_back(std::move(p));
      }
      // A reading that broke off is dropped whole, so a partial list of parked cars isn't shown as
      // complete.
      if (rows->err()) t.Parked.clear();
    }
  }
  {
    SqlArgs args;
    args.add(from);
    const std::string where = camWhere(cams, args);
    // Each CASE without an ELSE gives NULL for other rows, and COUNT(DISTINCT) skips NULLs, so a
    // person seen five times counts once. A person who walked past is counted in both people and
    // walked. INDEXED BY makes SQLite refuse the query when sight_ts is missing or unusable, so
    // renaming or dropping that index would leave all four counts at 0.
    auto n = w.db->rows(
        "SELECT COUNT(DISTINCT CASE WHEN kind='person' THEN identity END),"
        "COUNT(DISTINCT CASE WHEN kind='person' AND what IN ('walked past','at the door') THEN identity END),"
        "COUNT(DISTINCT CASE WHEN what='drove past' THEN identity END),"
        "COUNT(DISTINCT CASE WHEN kind='animal' THEN identity END) "
        "FROM sightings INDEXED BY sight_ts WHERE identity>0 AND ts>=? AND " +
            where,
        args);
    if (n && n->next()) {
      // Scanned into locals first, so the totals change only when the whole row was read.
      int people = 0, walked = 0, drove = 0, animals = 0;
      if (n->scan(people, walked, drove, animals)) {
        t.People = people;
        t.Walked = walked;
        t.Drove = drove;
        t.Animals = animals;
      }
    }
  }
  return t;
}

struct suggestionOut {
  int64_t ID = 0;
  double Score = 0;
  Identity New;
  Identity Known;
  std::string Reason;
  static constexpr auto jsonFields() {
    using R = suggestionOut;
    return json::fields(json::field("id", &R::ID), json::field("score", &R::Score), json::field("new", &R::New),
                        json::field("known", &R::Known), json::field("reason", &R::Reason));
  }
};

// Depends on the same exact message text as peopleDone; here it decides whether a question is
// closed for good.
bool peopleNotFound(const Error& e) { return e.message() == "not found"; }

}  // namespace

// The limit of 20 applies in the query, before the visibility check, so a user with a camera list
// may get fewer than 20 even when older questions would be visible to them.
std::vector<suggestionItem> peopleSuggestions(const PeopleWeb& w, const camList& cams) {
  std::vector<suggestionItem> out;
  if (!w.db || !w.people) return out;
  auto rows = w.db->query<int64_t, int64_t, int64_t, double, std::string>(
      "SELECT id,a,b,score,reason FROM identity_suggestions WHERE state='open' ORDER BY created DESC, id DESC "
      "LIMIT 20");
  if (!rows) return out;
  for (const auto& [id, a, b, score, reason] : *rows) {
    auto x = w.people->Get(a);
    auto y = w.people->Get(b);
    if (!x || !y) {
      // A question about an identity that is gone can never be answered: close it. A read that failed
      // for another reason leaves it for the next list.
      if ((!x && peopleNotFound(x.error())) || (!y && peopleNotFound(y.error()))) {
        // The store's lock is held just for this write. The repeated state='open' condition keeps
        // a question that was answered since the query from being overwritten.
        auto held = w.people->lock();
        (void)w.db->exec("UPDATE identity_suggestions SET state='done' WHERE id=? AND state='open'", id);
      }
      continue;
    }
    // Both sides must be visible, because the item carries the full identity of each; one visible
    // side would reveal the other.
    if (cams && !(identityVisible(w, a, cams) && identityVisible(w, b, cams))) continue;
    suggestionOut o{.ID = id, .Score = score, .New = std::move(*x), .Known = std::move(*y), .Reason = reason};
    out.push_back({.id = id, .a = a, .b = b, .item = json::Raw{json::encode(o)}});
  }
  return out;
}

std::vector<std::string> allZones(const PeopleWeb& w, const camList& cams) {
  std::vector<std::string> out;
  if (!w.cameras) return out;
  const CameraList reg = w.cameras();
  for (const Camera& c : reg) {
    if (cams && std::find(cams->begin(), cams->end(), c.ID) == cams->end()) continue;
    for (const Zone& z : c.Zones) {
      // An empty kind counts as an ordinary zone. Other kinds and blank names are left out of the
      // filter's choices.
      if (!(z.Kind == "zone" || z.Kind.empty()) || trimSpaceASCII(z.Name).empty()) continue;
      // Zones of the same name on several cameras become one choice, in the first spelling found.
      // Ignoring case here agrees with the list's zone filter, whose LIKE also ignores ASCII case.
      if (std::none_of(out.begin(), out.end(), [&](const std::string& k) { return equalFoldASCII(k, z.Name); })) {
        out.push_back(z.Name);
      }
    }
  }
  return out;
}

namespace {

constexpr int64_t kNewWeekMs = 604'800'000;
constexpr int kListDefaultLimit = 500;
constexpr int kListMaxLimit = 1000;
constexpr int kListRoutinePoints = 200;

// A query value as a whole base-10 int64; none when it is anything else.
std::optional<int64_t> listQueryInt(const Route& r, std::string_view key) {
  const std::string v = r.req.queryValue(key);
  int64_t out = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out, 10);
  // The whole text must be the number: "12abc", an empty value and one beyond int64 all give none,
  // which callers treat like a missing value.
  if (v.empty() || ec != std::errc{} || end != v.data() + v.size()) return std::nullopt;
  return out;
}

// A LIKE pattern matching one whole name in a comma list that has a comma added at each end. The
// name's own %, _ and backslash are escaped, so it can't match more than it names.
std::string zoneLikePattern(std::string_view zone) {
  // The commas on both sides tie the match to a complete name: "Gate" becomes "%,Gate,%", which
  // finds ",Drive,Gate," but not ",Gate 2,". A name such as "a_b" becomes "%,a\_b,%", which relies
  // on the query's ESCAPE clause naming the backslash.
  std::string out = "%,";
  for (char c : zone) {
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  out += ",%";
  return out;
}

// The per-identity aggregate of the sightings that meet the list's conditions.
struct agg {
  // The number of sightings added so far; 0 also marks first and last as not yet set.
  int n = 0;
  int64_t first = 0;
  int64_t last = 0;
  std::vector<std::string> camList;    // distinct cameras, as read
  // Kept as unsplit comma lists while rows are read, because many rows repeat the same list;
  // splitAll takes them apart once per card.
  std::vector<std::string> zoneLists;  // distinct zone lists, as read
  int unusual = 0;
};

// Adds the value unless it is there already (the lists stay short: a few cameras, a few zone lists).
void addDistinct(std::vector<std::string>& list, std::string_view v) {
  if (std::find(list.begin(), list.end(), v) == list.end()) list.emplace_back(v);
}

// The distinct values of lists, each split at commas and trimmed, repeats (ignoring case) dropped.
std::vector<std::string> splitAll(const std::vector<std::string>& lists) {
  // Joining everything first lets splitSet drop repeats across the lists too: "Drive,Gate" and
  // "gate" give "Drive" and "Gate".
  std::string joined;
  for (const auto& l : lists) {
    if (!joined.empty()) joined += ',';
    joined += l;
  }
  return splitSet(joined);
}

// What a card adds to its identity.
struct cardExtra {
  bool Photo = false;
  std::vector<std::string> Cameras;
  std::vector<std::string> Zones;
  bool Regular = false;
  bool NewWeek = false;
  int Unusual = 0;
  bool ParkedNow = false;
  static constexpr auto jsonFields() {
    using R = cardExtra;
    constexpr auto o = json::omitEmpty;
    return json::fields(json::field("photo", &R::Photo), json::field("cameras", &R::Cameras),
                        json::field("zones", &R::Zones), json::field("regular", &R::Regular),
                        json::field("newWeek", &R::NewWeek), json::field("unusual", &R::Unusual, o),
                        json::field("parkedNow", &R::ParkedNow, o));
  }
};

struct identityCard {
  Identity x;
  cardExtra e;
};

// The card as one object: the identity's fields, then the card's own.
json::Raw identityCardJSON(const identityCard& c) {
  std::string out = json::encode(c.x);
  const std::string more = json::encode(c.e);
  // Removes the closing brace of the identity's object so the card's fields can continue it. Both
  // objects must have at least one field, or the comma added next would make invalid JSON.
  out.pop_back();
  out += ',';
  // With a std::string the second argument is the position to start from, so this skips the
  // opening brace and copies the rest; with a char pointer it would be a length. {"id":7} and
  // {"photo":true} become {"id":7,"photo":true}.
  out.append(more, 1);
  return json::Raw{std::move(out)};
}

struct peopleListOut {
  std::vector<json::Raw> Identities;
  // The number of cards that passed the filters, counted before the limit cuts the list.
  int Total = 0;
  peopleTodayOut Today;
  std::vector<json::Raw> Suggestions;
  std::vector<std::string> Zones;
  int64_t Now = 0;
  json::Raw Coverage;
  static constexpr auto jsonFields() {
    using R = peopleListOut;
    return json::fields(json::field("identities", &R::Identities), json::field("total", &R::Total),
                        json::field("today", &R::Today), json::field("suggestions", &R::Suggestions),
                        json::field("zones", &R::Zones), json::field("now", &R::Now),
                        json::field("coverage", &R::Coverage));
  }
};

// The start of the local day holding nowMs in that zone (UTC when null), in ms.
int64_t siteDayStart(const date::time_zone* tz, int64_t nowMs) {
  using namespace std::chrono;
  const sys_time<milliseconds> now{milliseconds(nowMs)};
  // Rounds down to a whole UTC day of 86,400,000 ms: 90,000,000 gives 86,400,000.
  if (!tz) return duration_cast<milliseconds>(floor<days>(now).time_since_epoch()).count();
  // The rounding must happen in local time and be mapped back afterwards. Subtracting a fixed
  // 24-hour day would be wrong on days when the clocks change, which last 23 or 25 hours in many
  // zones.
  const auto local = tz->to_local(now);
  const auto midnight = floor<days>(local);
  // A midnight the clocks skip maps onto the change itself; one they pass twice onto its first time.
  return duration_cast<milliseconds>(tz->to_sys(midnight, date::choose::earliest).time_since_epoch()).count();
}

}  // namespace

// Sightings decide who is listed and identity rows supply what is shown: the request's conditions
// on kind, camera, zone, time and activity apply to sightings, while search and the "filter" value
// apply to the joined cards. Failures in reading sightings or identities give a 500; the extras
// gathered at the end don't stop the reply.
void hPeopleList(const PeopleWeb& w, Route& r) {
  auto gate = peopleUser(w, r);
  if (!gate) return;
  if (!w.db) {
    writeErr(r.res, 500, "no database");
    return;
  }
  w.people->load();
  const camList& cams = gate->cams;

  // The sighting conditions, each with its arguments in the order written.
  SqlArgs args;
  // Sightings without an identity belong to no card. The camera restriction always stays in the
  // condition, so a "camera" value in the request can narrow what the user sees but not widen it.
  std::string where = "identity>0 AND " + camWhere(cams, args);
  if (std::string kind = r.req.queryValue("kind"); !kind.empty()) {
    where += " AND kind=?";
    args.add(kind);
  }
  if (std::string camera = r.req.queryValue("camera"); !camera.empty()) {
    where += " AND camera=?";
    args.add(camera);
  }
  if (std::string zone = r.req.queryValue("zone"); !zone.empty()) {
    // LIKE ignores ASCII case.
    where += " AND (',' || zones || ',') LIKE ? ESCAPE '\\'";
    args.add(zoneLikePattern(zone));
  }
  // Together with "to" this forms a range that includes its start and excludes its end, so
  // adjoining ranges share no sighting. Zero, negative and unreadable values set no bound.
  if (auto from = listQueryInt(r, "from"); from && *from > 0) {
    where += " AND ts>=?";
    args.add(*from);
  }
  if (auto to = listQueryInt(r, "to"); to && *to > 0) {
    where += " AND ts<?";
    args.add(*to);
  }
  // An unknown value adds no condition. "walked" uses the same two activities as today's walked
  // count, so the two should be changed together.
  if (const std::string what = r.req.queryValue("what"); what == "drove") {
    where += " AND what='drove past'";
  } else if (what == "parked") {
    where += " AND what='parked'";
  } else if (what == "walked") {
    where += " AND kind='person' AND what IN ('walked past','at the door')";
  }

  // Grouped here rather than by SQLite: reading the index that holds these columns row by row costs
  // half of what its grouping with distinct lists does.
  std::unordered_map<int64_t, agg> aggs;
  {
    auto rows = w.db->rows("SELECT identity,ts,camera,zones,unusual FROM sightings WHERE " + where, args);
    if (!rows) {
      writeErr(r.res, 500, rows.error());
      return;
    }
    // Remembers the group of the previous row to save a lookup when consecutive rows share an
    // identity; rows in any order still group correctly. The pointer survives later insertions
    // because an unordered_map doesn't move its elements when it grows.
    agg* cur = nullptr;
    int64_t curID = 0;
    while (rows->next()) {
      const Row row = rows->row();
      const int64_t id = row.int64(0);
      if (!cur || id != curID) {
        curID = id;
        cur = &aggs[id];
      }
      const int64_t ts = row.int64(1);
      // The checks for n being 0 must run before n is raised: the first row sets both ends
      // whatever its time, which the initial 0 in first would otherwise prevent.
      if (cur->n == 0 || ts < cur->first) cur->first = ts;
      if (cur->n == 0 || ts > cur->last) cur->last = ts;
      ++cur->n;
      cur->unusual += static_cast<int>(row.int64(4));
      addDistinct(cur->camList, row.textView(2));
      addDistinct(cur->zoneLists, row.textView(3));
    }
    if (rows->err()) {
      writeErr(r.res, 500, *rows->err());
      return;
    }
  }
  auto all = listIdentities(w);
  if (!all) {
    writeErr(r.res, 500, all.error());
    return;
  }

  const std::string q = lowerASCII(trimSpaceASCII(r.req.queryValue("q")));
  const peopleQuery query = parsePeopleQuery(q);
  // The search data is read only when there is a search text, and it takes the same camera list so
  // that it can be limited to what the user may see.
  const searchMaps data = q.empty() ? searchMaps{} : searchData(*w.db, cams, query);

  const int64_t now = w.nowMs();
  const date::time_zone* tz = w.zone ? w.zone() : nullptr;
  const int64_t today = siteDayStart(tz, now);
  // A rolling seven days back from this moment, while today starts at local midnight.
  const int64_t weekAgo = now - kNewWeekMs;
  const auto parked = parkedNowIdentities(w, cams);
  const std::string filter = r.req.queryValue("filter");

  std::vector<identityCard> cards;
  for (Identity& x : *all) {
    auto it = aggs.find(x.ID);
    // An identity with no sighting left under the conditions gets no card, which is also what
    // hides identities seen only on cameras outside the user's list.
    if (it == aggs.end()) continue;
    const agg& a = it->second;
    if (!q.empty() && !query.match(x, data)) continue;
    // These fields must be replaced before the card is built, because the new flags, the sorting
    // and the routine threshold below all read them.
    if (cams) {
      // A user who sees some cameras sees only the counts of those sightings.
      x.Sightings = a.n;
      x.FirstSeen = a.first;
      x.LastSeen = a.last;
    }
    // The identity is moved into the card, so the lines after this must read c.x and no longer x.
    identityCard c{.x = std::move(x)};
    c.x.NewToday = c.x.FirstSeen >= today;
    c.e.Photo = c.x.Best > 0;
    c.e.Cameras = splitAll(a.camList);
    c.e.Zones = splitAll(a.zoneLists);
    // Three days or more make a regular.
    c.e.Regular = c.x.Days > 2;
    c.e.NewWeek = c.x.FirstSeen >= weekAgo;
    c.e.Unusual = a.unusual;
    c.e.ParkedNow = parked.contains(c.x.ID);
    // An empty or unknown filter value keeps the card.
    if ((filter == "new" && !c.e.NewWeek) || (filter == "regulars" && !c.e.Regular) ||
        (filter == "family" && !c.x.Family)) {
      continue;
    }
    cards.push_back(std::move(c));
  }

  const std::string sort = r.req.queryValue("sort");
  // The sorts are stable, so equal cards keep the order listIdentities gave them: latest stored
  // last sighting first, then lowest id.
  if (sort == "most") {
    std::stable_sort(cards.begin(), cards.end(),
                     [](const identityCard& a, const identityCard& b) { return a.x.Sightings > b.x.Sightings; });
  } else if (sort == "first") {
    std::stable_sort(cards.begin(), cards.end(),
                     [](const identityCard& a, const identityCard& b) { return a.x.FirstSeen > b.x.FirstSeen; });
  } else if (sort == "name") {
    // The lowercased names are built once and sorted with their positions, so comparisons don't
    // lowercase again and each card moves just once at the end. Unnamed identities have an empty
    // key and come first.
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(cards.size());
    for (std::size_t i = 0; i < cards.size(); ++i) keys.emplace_back(lowerASCII(cards[i].x.Name), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<identityCard> sorted;
    sorted.reserve(cards.size());
    for (const auto& k : keys) sorted.push_back(std::move(cards[k.second]));
    cards = std::move(sorted);
  } else {
    // Needed although the rows arrive by last sighting, because a camera list may have replaced
    // LastSeen above.
    std::stable_sort(cards.begin(), cards.end(),
                     [](const identityCard& a, const identityCard& b) { return a.x.LastSeen > b.x.LastSeen; });
  }

  peopleListOut out;
  out.Total = static_cast<int>(cards.size());
  const auto limitAsked = listQueryInt(r, "limit");
  // A value outside 1 to 1000 falls back to 500 and isn't brought to the nearest bound: 1000 is
  // used as asked, while 1001 gives 500.
  const int limit = limitAsked && *limitAsked >= 1 && *limitAsked <= kListMaxLimit ? static_cast<int>(*limitAsked)
                                                                                   : kListDefaultLimit;
  if (cards.size() > static_cast<std::size_t>(limit)) cards.resize(static_cast<std::size_t>(limit));

  // Routines only for the cards sent: a large list would otherwise read thousands of them.
  const CameraFilter visible = [&cams](const std::string& id) {
    return !cams || std::find(cams->begin(), cams->end(), id) != cams->end();
  };
  const CameraNamer namer = [&w](const std::string& id) { return cameraLabel(w, id); };
  out.Identities.reserve(cards.size());
  for (identityCard& c : cards) {
    // The count is the one on the card, so a user with a camera list needs three matching visible
    // sightings before a routine is learned. The visibility filter passed below keeps other
    // cameras out of the summary.
    if (c.x.Sightings >= 3) {
      const auto points = routinePoints(*w.db, c.x.ID, visible, kListRoutinePoints);
      c.x.Usual = learnRoutine(points, tz, c.x.Kind, namer).Summary;
    }
    out.Identities.push_back(identityCardJSON(c));
  }

  // These counts follow the user's cameras and the local day but not the request's search or
  // filters, so they stay the same while the user narrows the list.
  out.Today = peopleToday(w, cams, today);
  for (auto& s : peopleSuggestions(w, cams)) out.Suggestions.push_back(std::move(s.item));
  out.Zones = allZones(w, cams);
  out.Now = now;
  // An empty object stands in when no coverage function is set, since the raw text goes into the
  // reply as it is and must be valid JSON.
  out.Coverage = w.coverage ? w.coverage(cams) : json::Raw{"{}"};
  writeJSON(r.res, 200, out);
}

}  // namespace wv
