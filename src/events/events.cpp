#include "events/events.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/utf8.h"
#include "core/camera.h"
#include "core/settings_values.h"
#include "events/services.h"
#include "store/db.h"

namespace wv {

namespace {

// Every read selects the sixteen columns in this order (scanEvent reads them by position).
std::string selectEvents(std::string_view rest) {
  std::string sql =
      "SELECT id,camera,kind,label,sublabel,score,start,end,zones,source,snapshot,gif,data,reviewed,starred,verdict "
      "FROM events";
  sql += rest;
  return sql;
}

// Starred footage is kept with the mark 2^62 - 1; any mark above 2^61 is such a keep.
constexpr int64_t kKeptForGoodAbove = 2'305'843'009'213'693'952;
// How far around an un-starred event the keep marks of its footage are given back.
constexpr int64_t kUnstarMarginMs = 60'000;
// How far from that window another starred event may lie and still share segments with it: an hour
// covers any pre-roll, post-roll and segment length.
constexpr int64_t kNeighbourMarginMs = 3'600'000;

std::vector<std::string> splitZones(const std::string& s) {
  std::vector<std::string> out;
  if (s.empty()) return out;
  std::size_t from = 0;
  while (true) {
    std::size_t comma = s.find(',', from);
    out.push_back(s.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
    if (comma == std::string::npos) break;
    from = comma + 1;
  }
  return out;
}

}  // namespace

// One row of the sixteen columns; fails when a number column holds something else (text written by
// hand, a NULL): such a value has no meaning as a time or an id.
Result<Event> scanEvent(const Row& r) {
  for (int i : {0, 6, 7, 13, 14})
    if (!r.isInteger(i)) return fail("events row: column {} is not an integer", i);
  if (!r.isNumber(5)) return fail("events row: the score is not a number");
  for (int i : {1, 2, 3, 4, 8, 9, 10, 11, 12, 15})
    if (r.isNull(i)) return fail("events row: column {} is NULL", i);
  Event e;
  e.ID = r.int64(0);
  e.Camera = r.text(1);
  e.Kind = r.text(2);
  e.Label = r.text(3);
  e.SubLabel = r.text(4);
  e.Score = r.real(5);
  e.Start = r.int64(6);
  e.End = r.int64(7);
  e.Zones = splitZones(r.text(8));
  e.Source = r.text(9);
  e.Snapshot = r.text(10);
  e.Gif = r.text(11);
  // Data that is not a JSON object leaves the map empty (or as far as it got): the event still lists.
  (void)json::decode(r.text(12), e.Data);
  e.Reviewed = r.int64(13) == 1;
  e.Starred = r.int64(14) == 1;
  e.Verdict = r.text(15);
  return e;
}

namespace {

Result<std::vector<Event>> readEvents(Result<Rows> rs) {
  if (!rs) return fail(std::move(rs.error()));
  std::vector<Event> out;
  // A row that does not read is passed over rather than failing the whole list.
  while (rs->next())
    if (auto ev = scanEvent(rs->row())) out.push_back(std::move(*ev));
  if (rs->err()) return fail(*rs->err());
  return out;
}

// Gives starred footage near an un-starred event back to ordinary event retention, then marks the
// footage of the camera's other starred events again, since they may share segments with it.
void unstarFootage(const EventServices& app, const Event& ev) {
  int64_t now = nowMs();
  int64_t end = ev.End != 0 ? ev.End : now;
  int64_t keep = now + static_cast<int64_t>(eventDays(*app.Settings())) * kDayMs;
  // The lower bound on start keeps the walk of the camera's index to the rows that can overlap.
  (void)app.db().exec(
      "UPDATE recordings SET keep_until=? WHERE keep_until > ? AND camera=? AND start < ? AND start > ? AND end > ?",
      keep, kKeptForGoodAbove, ev.Camera, end + kUnstarMarginMs, ev.Start - kUnstarMarginMs - app.maxRecordingSpanMs,
      ev.Start - kUnstarMarginMs);

  auto others = readEvents(app.db().rows(
      selectEvents(" WHERE camera=? AND starred=1 AND id<>? AND start < ? AND (end=0 OR end > ?)"),
      ev.Camera, ev.ID, end + kUnstarMarginMs + kNeighbourMarginMs,
      ev.Start - kUnstarMarginMs - kNeighbourMarginMs));
  if (!others) return;
  for (const Event& other : *others) app.markEventFootage(other);
}

}  // namespace

Result<Event> GetEvent(const EventServices& app, int64_t id) {
  auto rs = app.db().rows(selectEvents(" WHERE id=?"), id);
  if (!rs) return fail(std::move(rs.error()));
  if (rs->next()) return scanEvent(rs->row());
  if (rs->err()) return fail(*rs->err());
  return fail("sql: no rows in result set");
}

namespace {

// The statement of ListEvents. Each present filter adds one condition, in a fixed order, and a list
// one "?" per item. The page is found first as ids alone, in the order start, id newest first: every
// filter column is in the index each filter leads (schema 12), so the rows skipped for the offset
// are never read, and a list of cameras or labels takes at most a page and its offset from each.
// Only the page's rows are then read. A search walks the text index (below).
struct ListStatement {
  std::string sql;
  SqlArgs args;
};

constexpr const char* kColumns =
    "id,camera,kind,label,sublabel,score,start,end,zones,source,snapshot,gif,data,reviewed,starred,verdict";
constexpr std::size_t kMaxTrigrams = 12;
// With a camera's trigrams narrowing the search, two of the word's (its first and its last) are
// cheaper to walk than all of them: each is a long list of rowids, and the LIKE narrows what is read.
constexpr std::size_t kTrigramsWithCamera = 2;
// A search on more cameras than this reads every camera's matches; of each camera's own trigrams, two
// narrow as well as all.
constexpr std::size_t kMaxCamerasMatched = 4;
constexpr std::size_t kCameraTrigrams = 2;

int pageSize(const EventQuery& q) { return (q.Limit < 1 || q.Limit > 500) ? 100 : q.Limit; }

// The filter's conditions on the events columns, each after " AND ", the columns named with the prefix.
void addConditions(ListStatement& st, const EventQuery& q, std::string_view p) {
  auto in = [&](std::string_view column, const std::vector<std::string>& values) {
    if (values.empty()) return;
    st.sql += fmt::format(" AND {}{} IN (", p, column);
    for (std::size_t i = 0; i < values.size(); ++i) {
      st.sql += i == 0 ? "?" : ",?";
      st.args.add(values[i]);
    }
    st.sql += ")";
  };
  in("camera", q.Cameras);
  in("label", q.Labels);
  in("kind", q.Kinds);
  if (q.After > 0) {
    st.sql += fmt::format(" AND {}start >= ?", p);
    st.args.add(q.After);
  }
  if (q.Before > 0) {
    st.sql += fmt::format(" AND {}start < ?", p);
    st.args.add(q.Before);
  }
  if (q.Starred) st.sql += fmt::format(" AND {}starred=1", p);
  if (q.Unseen) st.sql += fmt::format(" AND {}reviewed=0", p);
  if (!q.Hidden) st.sql += fmt::format(" AND {}verdict<>'auto-false'", p);
  if (!q.Q.empty()) {
    st.sql += fmt::format(" AND ({0}label LIKE ? OR {0}sublabel LIKE ? OR {0}data LIKE ?)", p);
    const std::string like = "%" + q.Q + "%";
    st.args.add(like).add(like).add(like);
  }
}

// The distinct trigrams (three characters) of s, in order; with `wildcards`, of its runs between LIKE
// wildcards. Nothing when s is not plain UTF-8, whose characters the index might cut differently.
std::optional<std::vector<std::string_view>> trigrams(std::string_view s, bool wildcards) {
  std::vector<std::string_view> grams;
  std::unordered_set<std::string_view> seen;
  std::vector<std::size_t> run;  // byte offsets of the run's characters, and its end
  auto flush = [&](std::size_t end) {
    run.push_back(end);
    for (std::size_t i = 0; i + 3 < run.size(); ++i) {
      std::string_view g = s.substr(run[i], run[i + 3] - run[i]);
      if (seen.insert(g).second) grams.push_back(g);
    }
    run.clear();
  };
  for (std::size_t i = 0; i < s.size();) {
    if (wildcards && (s[i] == '%' || s[i] == '_')) {
      flush(i++);
      continue;
    }
    const std::size_t at = i;
    auto c = nextCodePoint(s, i);
    if (!c || *c == 0) return std::nullopt;
    run.push_back(at);
  }
  flush(s.size());
  return grams;
}

// "g1" AND "g2" ..., of at most `most` spread over the list, the first and the last among them: a
// dozen narrow as well as all.
std::string allOf(const std::vector<std::string_view>& grams, std::size_t most = kMaxTrigrams) {
  std::string match;
  const std::size_t n = std::min(grams.size(), most);
  for (std::size_t k = 0; k < n; ++k) {
    std::string_view g = grams[n == 1 ? 0 : k * (grams.size() - 1) / (n - 1)];
    if (!match.empty()) match += " AND ";
    match += '"';
    for (char ch : g) match += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    match += '"';
  }
  return match;
}

// The text index's query for a search: the trigrams of the search word's runs between LIKE
// wildcards, all of which a match must hold. Every text the LIKE matches holds them (the index folds
// letter case as LIKE does and more), so the index gives a superset that the LIKE then narrows. Empty
// when the word has no run of three characters or is not plain UTF-8: such a search walks the events
// instead.
std::string textMatch(std::string_view q, std::size_t most = kMaxTrigrams) {
  auto grams = trigrams(q, true);
  return grams ? allOf(*grams, most) : std::string();
}

// The text index also holds each event's camera id, so a search on a few cameras asks it for their
// trigrams as well and reads only those cameras' matches, not every camera's matches of a common word.
// Of a camera's trigrams, those no other known camera has are the ones that narrow: one every id shares
// ("cam") only costs the index time. A camera without such a trigram (its id within another's) gives
// all of its own. Empty when a camera's id has no trigram: the events' camera column still decides.
std::string cameraMatch(const std::vector<std::string>& cameras, const std::vector<std::string>& known) {
  if (cameras.empty() || cameras.size() > kMaxCamerasMatched) return "";
  std::unordered_map<std::string_view, int> holders;  // trigram -> how many camera ids have it
  std::unordered_set<std::string_view> ids(known.begin(), known.end());
  ids.insert(cameras.begin(), cameras.end());
  for (std::string_view id : ids) {
    if (auto grams = trigrams(id, false))
      for (std::string_view g : *grams) ++holders[g];
  }
  std::string match;
  for (const std::string& cam : cameras) {
    auto grams = trigrams(cam, false);
    if (!grams || grams->empty()) return "";
    std::vector<std::string_view> own;
    for (std::string_view g : *grams) {
      if (holders[g] == 1 && own.size() < kCameraTrigrams) own.push_back(g);
    }
    if (!match.empty()) match += " OR ";
    match += "(" + allOf(own.empty() ? *grams : own) + ")";
  }
  return match;
}

// The list's page found by walking the filter's index, a search tested on each row.
ListStatement walkStatement(const EventQuery& q) {
  ListStatement st;
  st.sql = fmt::format("SELECT {} FROM events WHERE id IN (SELECT id FROM events WHERE 1=1", kColumns);
  addConditions(st, q, "");
  st.sql += " ORDER BY start DESC, id DESC LIMIT ? OFFSET ?) ORDER BY start DESC, id DESC";
  st.args.add(pageSize(q)).add(std::max(0, q.Offset));
  return st;
}

// `cameras`: the ids of the cameras the server knows, for the text index's camera trigrams.
ListStatement listStatement(const EventQuery& q, const std::vector<std::string>& cameras) {
  const int64_t limit = pageSize(q);
  const int64_t offset = std::max(0, q.Offset);
  ListStatement st;
  std::string match = q.Q.empty() ? std::string() : textMatch(q.Q);
  if (match.empty()) return walkStatement(q);
  if (std::string cams = cameraMatch(q.Cameras, cameras); !cams.empty())
    match = "(" + textMatch(q.Q, kTrigramsWithCamera) + ") AND (" + cams + ")";
  // A search. Events not listed as late are in start order by id, so the text index, walked newest id
  // first, gives their matches in list order and the walk stops after a page and its offset. The
  // bounds of After and Before become bounds of that walk: the newest such event before Before, the
  // oldest from After on. The late events are few and read on their own; the two are merged.
  const int64_t need = limit + offset;
  std::string eColumns;
  for (std::string_view col : {"id", "camera", "kind", "label", "sublabel", "score", "start", "end", "zones",
                               "source", "snapshot", "gif", "data", "reviewed", "starred", "verdict"}) {
    if (!eColumns.empty()) eColumns += ",";
    eColumns += "e.";
    eColumns += col;
  }
  st.sql = fmt::format(
      "SELECT {} FROM (SELECT {} FROM ev_text CROSS JOIN events e ON e.id = ev_text.rowid WHERE ev_text MATCH ?",
      kColumns, eColumns);
  st.args.add(match);
  if (q.Before > 0) {
    st.sql +=
        " AND ev_text.rowid <= (SELECT id FROM events WHERE start < ? AND id NOT IN (SELECT id FROM ev_late) "
        "ORDER BY start DESC, id DESC LIMIT 1)";
    st.args.add(q.Before);
  }
  if (q.After > 0) {
    st.sql +=
        " AND ev_text.rowid >= (SELECT id FROM events WHERE start >= ? AND id NOT IN (SELECT id FROM ev_late) "
        "ORDER BY start, id LIMIT 1)";
    st.args.add(q.After);
  }
  st.sql += " AND e.id NOT IN (SELECT id FROM ev_late)";
  addConditions(st, q, "e.");
  st.sql += " ORDER BY ev_text.rowid DESC LIMIT ?)";
  st.args.add(need);
  st.sql += fmt::format(" UNION ALL SELECT {} FROM (SELECT {} FROM ev_late CROSS JOIN events e ON e.id = ev_late.id "
                        "WHERE 1=1",
                        kColumns, eColumns);
  addConditions(st, q, "e.");
  st.sql += " ORDER BY e.start DESC, e.id DESC LIMIT ?) ORDER BY start DESC, id DESC LIMIT ? OFFSET ?";
  st.args.add(need).add(limit).add(offset);
  return st;
}

std::vector<std::string> cameraIDs(const EventServices& app) {
  std::vector<std::string> ids;
  for (const Camera& cam : *app.Cameras()) ids.push_back(cam.ID);
  return ids;
}

}  // namespace

Result<std::vector<Event>> ListEvents(const EventServices& app, EventQuery q) {
  ListStatement st = listStatement(q, cameraIDs(app));
  return readEvents(app.db().rows(st.sql, st.args));
}

Result<std::vector<std::string>> ListEventsPlan(const EventServices& app, const EventQuery& q) {
  ListStatement st = listStatement(q, cameraIDs(app));
  auto rs = app.db().rows("EXPLAIN QUERY PLAN " + st.sql, st.args);
  if (!rs) return fail(std::move(rs.error()));
  std::vector<std::string> steps;
  while (rs->next()) steps.push_back(rs->row().text(3));  // id, parent, unused, detail
  if (rs->err()) return fail(*rs->err());
  return steps;
}

bool ownerVerdict(std::string_view verdict) { return verdict.empty() || verdict == "real" || verdict == "false"; }

Status UpdateEventFlags(const EventServices& app, int64_t id, std::optional<bool> reviewed, std::optional<bool> starred,
                        std::optional<std::string> verdict) {
  // "auto-false" hides an event from everyone: only the judge gives it.
  if (verdict && !ownerVerdict(*verdict)) return fail("verdict must be \"real\", \"false\" or empty");
  if (reviewed) {
    if (auto st = app.db().exec("UPDATE events SET reviewed=? WHERE id=?", *reviewed ? 1 : 0, id); !st) return st;
  }
  if (starred) {
    if (auto st = app.db().exec("UPDATE events SET starred=? WHERE id=?", *starred ? 1 : 0, id); !st) return st;
    if (auto ev = GetEvent(app, id)) {
      if (*starred) {
        app.markEventFootage(*ev);
      } else {
        unstarFootage(app, *ev);
      }
    }
  }
  if (verdict) {
    if (verdict->empty()) return app.db().exec("UPDATE events SET verdict=? WHERE id=?", *verdict, id);
    if (auto ev = GetEvent(app, id)) {
      if (auto st = app.teachEventBy(*ev, *verdict == "real", "", "owner"); !st) return st;
    } else {
      return fail(std::move(ev.error()));
    }
  }
  return {};
}

int64_t UnseenCount(const EventServices& app, int64_t sinceMs) {
  auto n = app.db().queryOne<int64_t>(
      "SELECT COUNT(*) FROM events WHERE reviewed=0 AND verdict<>'auto-false' AND start >= ?", sinceMs);
  if (!n || !*n) return 0;
  return **n;
}

std::map<std::string, json::Raw> EventsSummary(const EventServices& app, int64_t sinceMs) {
  std::map<std::string, json::Raw> out;
  // The range of the time on (without statistics the planner would rather walk every camera's index
  // entries in camera order than sort a day's groups).
  auto rows = app.db().query<std::string, std::string, int64_t>(
      "SELECT camera,label,COUNT(*) FROM events INDEXED BY ev_start WHERE start >= ? GROUP BY camera,label", sinceMs);
  if (!rows) return out;
  std::map<std::string, std::map<std::string, int64_t>> perCamera;
  for (const auto& [camera, label, n] : *rows) perCamera[camera][label] = n;
  for (const auto& [camera, labels] : perCamera) out[camera] = json::Raw{json::encode(labels)};
  out["_unseen"] = json::Raw{std::to_string(UnseenCount(app, sinceMs))};
  return out;
}

Result<std::vector<Event>> eventsLeftOpen(const EventServices& app) { return readEvents(app.db().rows(selectEvents(" WHERE end=0 ORDER BY id"))); }

WV_JSON_CODEC(Event);

}  // namespace wv
