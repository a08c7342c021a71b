#include "motion/trainlog.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>

#include <date/tz.h>
#include <fmt/core.h>

#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/timeloc.h"
#include "events/event.h"
#include "motion/learn.h"
#include "motion/services.h"
#include "net/api.h"
#include "core/router.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr int64_t kMaxWeeks = 26;
constexpr int64_t kDefaultWeeks = 8;
constexpr int64_t kDefaultLimit = 100;
constexpr int64_t kMaxLimit = 500;
constexpr int64_t kTallyEveryMs = 600'000;  // a camera's hidden junk is reported at most this often

// ---- Text ----

// The text trimmed and, when longer than max bytes, cut to at most max bytes followed by "…". The cut
// falls before a UTF-8 character, never inside one (a stored half character would show as garbage).
std::string capped(std::string_view text, std::size_t max) {
  std::string_view s = trimSpaceASCII(text);
  if (s.size() <= max) return std::string(s);
  std::string out(cutUTF8(s, max));
  out += "…";
  return out;
}

// The label of a false-alarm reason key in lower case, or the key itself when it is not a known one.
std::string reasonLabel(std::string_view key) {
  for (const auto& r : junkReasons) {
    if (r.Key == key) return lowerASCII(r.Name);
  }
  return std::string(key);
}

// The camera's name, or its id when it has none or no longer exists.
std::string cameraName(const MotionServices& app, std::string_view id) {
  auto cam = app.Camera(id);
  return cam && !cam->Name.empty() ? cam->Name : std::string(id);
}

// Go-like integer reading of a query value: an optional sign and digits, else 0.
int64_t queryInt(const Request& req, std::string_view key) {
  std::string v = req.queryValue(key);
  std::string_view s = v;
  if (s.starts_with('+')) s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return 0;
  return n;
}

// ---- The hub ----

// The one place the training log reaches the hub: the message goes with no camera scope, and its
// per-recipient choice gives the data to administrators and withholds it from everyone else.
void sendToAdmins(Hub& hub, std::string type, std::string dataJSON) {
  json::Raw data{std::move(dataJSON)};
  hubPer adminsOnly = [data](std::string_view, const User* user) -> std::optional<json::Raw> {
    if (user && user->Role == "admin") return data;
    return std::nullopt;
  };
  hub.send(std::move(type), data, {}, std::move(adminsOnly));
}

// ---- Hidden junk tallies ----

struct HiddenTally {
  int64_t n = 0;
  std::map<std::string, int64_t, std::less<>> reasons;
  int64_t since = 0;
};

std::mutex gTallyMu;
std::map<std::string, HiddenTally, std::less<>> gTallies;  // by camera id; replaced, never removed

struct TallyReport {
  int64_t n = 0;
  std::string reason;  // the most counted reason key; empty when none was given
};

// Counts one hide; gives what to report when the tally is new or old enough, and then starts afresh.
std::optional<TallyReport> countHidden(std::string_view camera, std::string_view reason, int64_t now) {
  std::lock_guard lock(gTallyMu);
  auto it = gTallies.find(camera);
  const bool isNew = it == gTallies.end();
  if (isNew) it = gTallies.emplace(std::string(camera), HiddenTally{.since = now}).first;
  HiddenTally& t = it->second;
  t.n++;
  if (!reason.empty()) {
    auto r = t.reasons.find(reason);
    if (r == t.reasons.end()) r = t.reasons.emplace(std::string(reason), 0).first;
    r->second++;
  }
  if (!isNew && now - t.since < kTallyEveryMs) return std::nullopt;
  TallyReport rep{.n = t.n};
  int64_t best = 0;
  for (const auto& [key, count] : t.reasons) {
    if (count > best) {
      best = count;
      rep.reason = key;
    }
  }
  t = HiddenTally{.since = now};
  return rep;
}

// ---- Weeks ----

using Millis = std::chrono::milliseconds;

// The local calendar day of Monday of the week that holds `now`, in zone (UTC when null).
date::local_days mondayOf(const date::time_zone* zone, int64_t now) {
  const date::sys_time<Millis> t{Millis{now}};
  const date::local_time<Millis> local =
      zone ? zone->to_local(t) : date::local_time<Millis>{t.time_since_epoch()};
  const date::local_days day = date::floor<date::days>(local);
  // Sunday is 0 in the C encoding: it is the seventh day of the week that began six days earlier.
  return day - date::days{(date::weekday{day}.c_encoding() + 6) % 7};
}

// Unix ms of 00:00 of that local day. A midnight skipped by a clock change starts at the change.
int64_t midnightMs(const date::time_zone* zone, date::local_days day) {
  if (!zone) return std::chrono::duration_cast<Millis>(day.time_since_epoch()).count();
  const auto t = zone->to_sys(day, date::choose::earliest);
  return std::chrono::duration_cast<Millis>(t.time_since_epoch()).count();
}

// Where the weeks begin: bounds[i] is the start of week i, bounds[weeks] the end of the current week,
// and the rest repeat that end so that every statement binds the same number of values.
using WeekBounds = std::array<int64_t, kMaxWeeks + 1>;

// Each week begins on the local Monday at 00:00, so a week that holds a clock change is an hour
// shorter or longer than seven days.
WeekBounds weekBounds(const date::time_zone* zone, int64_t now, int64_t weeks) {
  auto fill = [&](const date::time_zone* z) {
    WeekBounds b{};
    const date::local_days monday = mondayOf(z, now);
    for (int64_t i = 0; i <= kMaxWeeks; ++i) {
      const int64_t back = weeks - 1 - std::min(i, weeks);  // -1: the end of the current week
      b[static_cast<std::size_t>(i)] = midnightMs(z, monday - date::days{7 * back});
    }
    return b;
  };
  try {
    return fill(zone);
  } catch (...) {  // a zone whose rules cannot be read: UTC rather than no figures
    return fill(nullptr);
  }
}

// "CASE WHEN col<?3 THEN 0 WHEN col<?4 THEN 1 ... END": the week number of a row from the bounds, which
// are bound as ?2 to ?28 (the camera is ?1).
std::string weekOf(std::string_view col, int64_t weeks) {
  std::string s = "CASE";
  for (int64_t i = 0; i < weeks; ++i) s += fmt::format(" WHEN {}<?{} THEN {}", col, i + 3, i);
  s += " ELSE -1 END";
  return s;
}

// The WHERE terms that keep rows of col inside the weeks.
std::string inWeeks(std::string_view col) {
  return fmt::format("{}>=?2 AND {}<?{}", col, col, kMaxWeeks + 2);
}

// Runs a grouped weekly statement (camera as ?1, the bounds as ?2 to ?28) and hands every row whose
// week lies inside the range to onRow with its week. A failing statement hands nothing.
template <class Fn>
void weeklyRows(DB& db, const std::string& sql, std::string_view camera, const WeekBounds& b, int64_t weeks,
                Fn&& onRow) {
  auto rs = std::apply([&](const auto&... bound) { return db.rows(sql, camera, bound...); }, b);
  if (!rs) return;
  while (rs->next()) {
    const Row row = rs->row();
    const int64_t w = row.int64(0);
    if (w < 0 || w >= weeks) continue;
    onRow(static_cast<std::size_t>(w), row);
  }
}

// ---- Routes ----

struct LogReply {
  std::vector<TrainLogEntry> entries;
  static constexpr auto jsonFields() { return json::fields(json::field("entries", &LogReply::entries)); }
};

struct StatsReply {
  std::vector<TrainWeek> weeks;
  TrainSnapshot now;
  static constexpr auto jsonFields() {
    return json::fields(json::field("weeks", &StatsReply::weeks), json::field("now", &StatsReply::now));
  }
};

void hTrainLog(const MotionServices& app, Route& r) {
  LogReply reply{TrainLog(app, r.req.queryValue("camera"), r.req.queryValue("source"),
                          r.req.queryValue("area"), queryInt(r.req, "before"), queryInt(r.req, "limit"))};
  writeJSON(r.res, 200, reply);
}

void hTrainStats(const MotionServices& app, Route& r) {
  StatsReply reply{TrainStats(app, r.req.queryValue("camera"), queryInt(r.req, "weeks")),
                   trainSnapshot(app)};
  writeJSON(r.res, 200, reply);
}

// ---- People decisions ----

struct SavedIdentity {
  std::string Name;
  static constexpr auto jsonFields() { return json::fields(json::field("name", &SavedIdentity::Name)); }
};

// What an undo record may hold: a merge undo keeps the identities merged from and into, a junk undo the
// identity a photo was taken from.
struct DecisionUndo {
  SavedIdentity From;
  SavedIdentity Into;
  SavedIdentity Identity;
  static constexpr auto jsonFields() {
    using R = DecisionUndo;
    return json::fields(json::field("from", &R::From), json::field("into", &R::Into),
                        json::field("identity", &R::Identity));
  }
};

std::string identityName(const MotionServices& app, int64_t id) {
  if (id <= 0) return "one";
  auto name = app.db().queryOne<std::string>("SELECT name FROM identities WHERE id=?", id);
  if (!name || !*name || (*name)->empty()) return "one";
  return **name;
}

}  // namespace

// ---- Writing ----

void trainLog(const MotionServices& app, TrainLogEntry e) {
  if (e.TS == 0) e.TS = nowMs();
  e.Msg = capped(e.Msg, kTrainMsgMax);
  e.Reason = capped(e.Reason, kTrainReasonMax);
  auto r = app.db().execResult(
      "INSERT INTO train_log(ts,source,area,kind,camera,run,msg,reason,ref) VALUES(?,?,?,?,?,?,?,?,?)", e.TS,
      e.Source, e.Area, e.Kind, e.Camera, e.Run, e.Msg, e.Reason, e.Ref);
  if (!r) {
    logf("training log: {}", r.error());
    return;
  }
  e.ID = r->lastInsertId;
  adminBroadcast(app, "trainlog", e);
}

void adminBroadcastJSON(const MotionServices& app, std::string type, std::string dataJSON) {
  if (app.hub) sendToAdmins(*app.hub, std::move(type), std::move(dataJSON));
}

Result<int64_t> pruneTrainLog(DB& db, int64_t now) {
  auto r = db.execResult("DELETE FROM train_log WHERE ts < ?", now - kTrainLogKeepMs);
  if (!r) return fail(std::move(r.error()));
  return r->rowsAffected;
}

void pruneTrainLogPass(const MotionServices& app, int64_t now) {
  auto n = pruneTrainLog(app.db(), now);
  if (!n) {
    logf("training log: {}", n.error());
    return;
  }
  if (*n > 0) {
    app.db().Activity(
        "info", "learning",
        fmt::format("Training log: {} lines older than {} days removed", *n, kTrainLogKeepMs / 86'400'000));
  }
}

void trainLogPruneLoop(const MotionServices& app, const Ctx& ctx, const std::function<bool(const Ctx&, Duration)>& sleep) {
  if (!sleep(ctx, std::chrono::minutes(2))) return;
  do {
    pruneTrainLogPass(app, nowMs());
  } while (sleep(ctx, std::chrono::hours(24)));
}

void noteHidden(const MotionServices& app, std::string_view camera, std::string_view reason, std::string_view by) {
  noteHiddenAt(app, camera, reason, by, nowMs());
}

void noteHiddenAt(const MotionServices& app, std::string_view camera, std::string_view reason, std::string_view by,
                  int64_t now) {
  auto rep = countHidden(camera, reason, now);  // the tally lock is released before the line is written
  if (!rep) return;
  std::string junk = rep->reason.empty() ? "junk" : "junk (mostly " + reasonLabel(rep->reason) + ")";
  std::string what = (rep->n == 1 ? "event of " : "events of ") + junk;
  std::string_view actor = by == "rules" ? "Its junk check" : "Its learning";
  trainLog(app, TrainLogEntry{.Source = "local",
                              .Area = "events",
                              .Kind = "decision",
                              .Camera = std::string(camera),
                              .Msg = fmt::format("{} hid {} {} on {}, so no alert", actor, rep->n, what,
                                                 cameraName(app, camera))});
}

void logTeach(const MotionServices& app, const Event& ev, bool real, std::string_view reason, std::string_view note,
              std::string_view by) {
  const bool assistant = by == "assistant";
  std::string verdict;
  if (real) {
    verdict = note.empty() ? "Real" : fmt::format("Real ({})", note);
  } else {
    verdict = reason.empty() ? "Not useful" : "Not useful — " + reasonLabel(reason);
  }
  const std::chrono::system_clock::time_point start{Millis{ev.Start}};
  std::string when = clockText(*app.Settings(), start, false);
  trainLog(app,
           TrainLogEntry{.Source = assistant ? "assistant" : "owner",
                         .Area = "events",
                         .Kind = "feedback",
                         .Camera = ev.Camera,
                         .Msg = fmt::format("{} marked {} {} as {}", assistant ? "Your assistant" : "You",
                                            cameraName(app, ev.Camera), when, verdict),
                         .Ref = fmt::format("event:{}", ev.ID)});
}

void trainLogDecision(const MotionServices& app, const PeopleDecision& d) {
  static constexpr std::array<std::string_view, 7> kWritten = {
      "none", "merged", "flagged", "removed", "described", "different", "suggested"};
  if (std::find(kWritten.begin(), kWritten.end(), d.Action) == kWritten.end()) return;  // "kept" too

  const std::string actor = d.Provider.empty() ? "The AI" : d.Provider;
  std::string area = "people";
  std::string ref = fmt::format("people:{}", d.A);
  DecisionUndo undo;
  if (!d.Undo.text.empty()) (void)json::decode(d.Undo.text, undo);  // keys of another shape are ignored
  auto nameA = [&] { return identityName(app, d.A); };
  auto nameB = [&] { return identityName(app, d.B); };

  std::string msg;
  if (d.Action == "none") {
    msg = fmt::format("{} wasn’t sure about {}", actor, nameA());
    if (d.B > 0) msg += " and " + nameB();
  } else if (d.Action == "merged") {
    std::string from = undo.From.Name.empty() ? nameA() : undo.From.Name;
    std::string into = undo.Into.Name.empty() ? nameB() : undo.Into.Name;
    // Clamped so that a confidence out of range (or not a number) still gives a sane figure.
    const double c = std::isnan(d.Confidence) ? 0 : std::clamp(d.Confidence, 0.0, 1.0);
    msg = fmt::format("{} merged {} into {} ({}% sure; Undo on the People page)", actor, from, into,
                      static_cast<int>(c * 100));
    ref = fmt::format("people:{}", d.B);
  } else if (d.Action == "flagged") {
    msg = actor + " took a picture out of a collection: it doesn’t fit";
    area = "collections";
    ref = fmt::format("collection-item:{}", d.Item);
  } else if (d.Action == "removed") {
    std::string name = undo.Identity.Name.empty() ? nameA() : undo.Identity.Name;
    msg = fmt::format("{} took a photo out of {}: not a person, car or animal", actor, name);
  } else if (d.Action == "described") {
    msg = fmt::format("{} described {}", actor, nameA());
  } else if (d.Action == "different") {
    msg = fmt::format("{}: {} and {} are different", actor, nameA(), nameB());
  } else {  // "suggested"
    msg = fmt::format("{} thinks {} may be {}: asks you “Is this …?”", actor, nameA(), nameB());
  }

  trainLog(app, TrainLogEntry{.Source = d.Run == "assistant" ? "assistant" : "ai",
                              .Area = area,
                              .Kind = "decision",
                              .Run = d.Run,
                              .Msg = std::move(msg),
                              .Reason = d.Reason,
                              .Ref = std::move(ref)});
}

// ---- Reading ----

std::vector<TrainLogEntry> TrainLog(const MotionServices& app, std::string_view camera, std::string_view source,
                                    std::string_view area, int64_t before, int64_t limit) {
  if (limit < 1 || limit > kMaxLimit) limit = kDefaultLimit;
  // Numbered parameters: every value is always bound, and only the filters in use are named.
  std::string sql = "SELECT id,ts,source,area,kind,camera,run,msg,reason,ref FROM train_log WHERE 1=1";
  if (!camera.empty()) sql += " AND camera=?1";
  if (!source.empty()) sql += " AND source=?2";
  if (!area.empty()) sql += " AND area=?3";
  if (before > 0) sql += " AND id<?4";
  sql += " ORDER BY id DESC LIMIT ?5";

  std::vector<TrainLogEntry> out;
  auto rs = app.db().rows(sql, camera, source, area, before, limit);
  if (!rs) return out;
  while (rs->next()) {
    TrainLogEntry e;
    if (!rs->scan(e.ID, e.TS, e.Source, e.Area, e.Kind, e.Camera, e.Run, e.Msg, e.Reason, e.Ref)) continue;
    out.push_back(std::move(e));
  }
  return out;
}

int64_t weekStartAt(const date::time_zone* zone, int64_t now) { return weekBounds(zone, now, 1)[0]; }

int64_t weekStartMs(const MotionServices& app) { return weekStartAt(Loc(*app.Settings()), nowMs()); }

std::vector<TrainWeek> TrainStats(const MotionServices& app, std::string_view camera, int64_t weeks) {
  return trainStatsAt(app, camera, weeks, nowMs());
}

std::vector<TrainWeek> trainStatsAt(const MotionServices& app, std::string_view camera, int64_t weeks, int64_t now) {
  if (weeks < 1 || weeks > kMaxWeeks) weeks = kDefaultWeeks;
  const WeekBounds b = weekBounds(Loc(*app.Settings()), now, weeks);
  std::vector<TrainWeek> out(static_cast<std::size_t>(weeks));
  for (std::size_t i = 0; i < out.size(); ++i) out[i].Start = b[i];
  const std::string byCamera = camera.empty() ? "" : " AND camera=?1";
  DB& db = app.db();

  weeklyRows(db,
             "SELECT " + weekOf("start", weeks) +
                 " w,\n"
                 "\tSUM(CASE WHEN verdict<>'auto-false' THEN 1 ELSE 0 END),\n"
                 "\tSUM(CASE WHEN json_extract(data,'$.owner')='false' THEN 1 ELSE 0 END),\n"
                 "\tSUM(CASE WHEN json_extract(data,'$.owner') IN ('false','real') THEN 1 ELSE 0 END),\n"
                 "\tSUM(CASE WHEN json_extract(data,'$.judge.hidden')=1 THEN 1 ELSE 0 END)\n"
                 "FROM events WHERE " +
                 inWeeks("start") + " AND kind IN ('motion','object') AND json_valid(data)" + byCamera +
                 " GROUP BY w",
             camera, b, weeks, [&](std::size_t w, const Row& row) {
               out[w].Alerts = row.int64(1);
               out[w].NotUseful = row.int64(2);
               out[w].Answered = row.int64(3);
               out[w].Hidden = row.int64(4);
             });

  weeklyRows(db,
             "SELECT " + weekOf("created", weeks) +
                 " w, source, COUNT(DISTINCT event_id) FROM samples WHERE " + inWeeks("created") +
                 " AND event_id>0" + byCamera + " GROUP BY w, source",
             camera, b, weeks, [&](std::size_t w, const Row& row) {
               const std::string source = row.text(1);
               if (source == "owner") out[w].TaughtOwner += row.int64(2);
               if (source == "ai" || source == "agent") out[w].TaughtAI += row.int64(2);
             });

  // AI decisions and match pairs belong to no camera.
  if (camera.empty()) {
    weeklyRows(db,
               "SELECT " + weekOf("ts", weeks) +
                   " w, SUM(CASE WHEN action='merged' AND undone=0 THEN 1 ELSE 0 END), "
                   "SUM(CASE WHEN action NOT IN ('kept','none') THEN 1 ELSE 0 END) FROM ai_decisions WHERE " +
                   inWeeks("ts") + " GROUP BY w",
               camera, b, weeks, [&](std::size_t w, const Row& row) {
                 out[w].MergedAI = row.int64(1);
                 out[w].AIDecisions = row.int64(2);
               });
    weeklyRows(db,
               "SELECT " + weekOf("created", weeks) + " w, COUNT(*) FROM match_pairs WHERE " +
                   inWeeks("created") + " AND source IN ('merge','yes') AND label='same' GROUP BY w",
               camera, b, weeks, [&](std::size_t w, const Row& row) { out[w].MergedOwner = row.int64(1); });
  }
  return out;
}

TrainSnapshot trainSnapshot(const MotionServices& app) {
  TrainSnapshot s;
  for (const auto& cam : app.Cameras()) {
    const LearnStats ls = LearningStats(app, cam);
    s.Examples += ls.Examples;
    s.Answered += ls.Answered;
    s.Agreed += ls.Agreed;
    s.JunkSpots += ls.JunkSpots;
    s.Untaught += ls.ToReview;
  }
  if (s.Answered > 0) s.Accuracy = static_cast<double>(s.Agreed) / static_cast<double>(s.Answered);
  auto count = [&](std::string_view sql) -> int64_t {
    auto n = app.db().queryOne<int64_t>(sql);
    return n && *n ? **n : 0;
  };
  s.OpenAsks = count("SELECT COUNT(*) FROM identity_suggestions WHERE state='open'");
  s.Pairs = count("SELECT COUNT(*) FROM match_pairs");
  return s;
}

void routesTrainLog(const MotionServices& app, Router& r) {
  auto sv = std::make_shared<const MotionServices>(app);
  r.route("GET /api/training/log", "admin", [sv](Route& rt) { hTrainLog(*sv, rt); });
  r.route("GET /api/training/stats", "admin", [sv](Route& rt) { hTrainStats(*sv, rt); });
}

}  // namespace wv
