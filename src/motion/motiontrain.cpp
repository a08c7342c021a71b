/*
 * Answers the routes through which a user teaches the motion judge and tunes a camera's learning,
 * and computes the figures shown beside them. A taught answer goes from hTeach to TeachEventBy,
 * which writes it to the database first, then to the active event and the caller's copy, and
 * leaves the learner's work to a background task. Routes that change a camera check the user's
 * access, then take the camera write lock, read the record again, edit a copy and save it.
 * LearningStats and TrainQueue only read, mostly straight from the events and samples tables.
 */
#include "motion/motiontrain.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include <date/tz.h>

#include "ai/ai.h"
#include "app/state.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/settings.h"
#include "core/timeloc.h"
#include "events/alertcards.h"
#include "events/event.h"
#include "motion/analysis.h"
#include "motion/features.h"
#include "motion/junkspots.h"
#include "motion/learn.h"
#include "motion/motion.h"
#include "motion/postprocess.h"
#include "motion/services.h"
#include "motion/trainlog.h"
#include "net/api.h"
#include "core/router.h"
#include "store/db.h"
#include "streams/camera_routes.h"
#include "streams/recordings_routes.h"

namespace wv {

namespace {

// 14 days come to 1,209,600,000 ms. The LL suffix makes the multiplication 64-bit from the start.
constexpr int64_t kTwoWeeksMs = 14LL * 24 * 3600 * 1000;
constexpr int kHideFrom = 20;  // examples after which an unset Hide starts hiding
// Counted in bytes, as std::string::size does, so 40 ASCII letters fit but only 20 letters of two
// bytes each.
constexpr std::size_t kMaxAnswerText = 40;

// The event's data as JSON for the statements below: NULL when it is not valid JSON, so the json
// functions never see malformed text whatever order SQLite evaluates the terms in.
constexpr std::string_view kData = "(CASE WHEN json_valid(data) THEN data END)";

// A data key's value as set: present and not JSON null.
std::string hasKey(std::string_view path) {
  // json_type gives SQL NULL for a missing key and the text 'null' for a JSON null; IFNULL folds
  // both into one case. The statement around it must offer the data as column d.
  return "IFNULL(json_type(d,'" + std::string(path) + "'),'null')<>'null'";
}

// Runs a statement with exactly two parameters, the camera and a start time in milliseconds. A
// failed query and an empty result both count as 0, so a figure may read 0 without an error being
// shown.
int count(const MotionServices& app, std::string_view sql, std::string_view camera, int64_t since) {
  auto n = app.db().queryOne<int64_t>(sql, camera, since);
  return n && *n ? static_cast<int>(**n) : 0;
}

// Encodes the text as a JSON string, quotes included, so that it can stand as a ready value in an
// event's data.
json::Raw jsonText(std::string_view s) { return json::Raw{json::encode(s)}; }

}  // namespace

// ---- Time ----

int64_t dayStartMsAt(const MotionServices& app, int64_t nowMs) {
  using namespace std::chrono;
  // Milliseconds are cut to whole seconds first. In UTC, 90,000,000 ms is 01:00 on the second day
  // of the epoch, and the result is 86,400,000.
  const sys_seconds now{seconds(nowMs / 1000)};
  if (const date::time_zone* zone = Loc(*app.Settings())) {
    const auto local = zone->to_local(now);
    // Midnight may occur twice or not at all on the day the clocks change. Choosing the earliest
    // settles both cases, where the conversion would otherwise throw.
    const auto midnight = zone->to_sys(date::floor<date::days>(local), date::choose::earliest);
    return duration_cast<milliseconds>(midnight.time_since_epoch()).count();
  }
  // Without a configured zone, the system's local time decides.
  std::time_t t = static_cast<std::time_t>(nowMs / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // Lets mktime find out whether summer time holds at midnight, which may differ from the present
  // hour on the day of a change.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

int64_t dayStartMs(const MotionServices& app) { return dayStartMsAt(app, nowMs()); }

// ---- Cells ----

std::vector<int> cleanCells(const std::vector<int>& cells) {
  // Sorting must come before unique, which only drops equal neighbours: 5, -1, 3, 5, 200 becomes
  // 3, 5.
  std::vector<int> out;
  for (int c : cells)
    if (c >= 0 && c < kGridCells) out.push_back(c);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Removes the cells' stored scores and returns the learned set without them, in its old order. The
// camera itself is not changed here; the caller puts the result in its record and saves it. A
// failed write of the scores is logged and does not stop the list from being returned.
std::vector<int> Learner::unlearnCells(const Camera& cam, const std::vector<int>& cells) {
  if (a) {
    maskScores scores;
    auto found = a->db().GetDoc("maskscore", cam.ID, scores);
    if (found && *found) {
      // The score document is keyed by the cell number as decimal text; cells without a score are
      // simply not found.
      for (int c : cells) scores.erase(std::to_string(c));
      if (auto st = a->db().PutDoc("maskscore", cam.ID, scores); !st)
        logf("unlearn {}: {}", cam.ID, st.error().message());
    }
  }
  std::vector<int> out;
  for (int c : cam.Detect.Server.Learned)
    if (std::find(cells.begin(), cells.end(), c) == cells.end()) out.push_back(c);
  return out;
}

// ---- Teaching ----

Status TeachEventBy(const MotionServices& app, Event& ev, bool real, std::string_view text, std::string_view who) {
  // Only a "false" answer carries a reason. For a real event the reason is stored as empty text,
  // which also replaces one from an earlier answer.
  const std::string verdict = real ? "real" : "false";
  const std::string reason = real ? std::string() : normalizeReason(text);

  // An answer the database does not hold is taught nowhere else either.
  if (auto st = app.db().exec(
          "UPDATE events SET verdict=?, reviewed=1, data=json_set(CASE WHEN json_valid(data) THEN data ELSE '{}' "
          "END,'$.owner',?,'$.reason',?) WHERE id=?",
          verdict, verdict, reason, ev.ID);
      !st) {
    logf("teach event {}: {}", ev.ID, st.error().message());
    return fail(st.error());
  }

  // The same two keys that the statement above wrote into data. They are applied to the active
  // event and to the caller's copy so that these agree with the database.
  const std::map<std::string, json::Raw> patch{{"owner", jsonText(verdict)}, {"reason", jsonText(reason)}};
  if (app.events) app.events->patchActive(ev.ID, patch, verdict, true, "");
  ev.Verdict = verdict;
  ev.Reviewed = true;
  for (const auto& [k, v] : patch) ev.Data.insert_or_assign(k, v);

  app.collectionsVerdict(ev.ID, real);
  logTeach(app, ev, real, reason, text, who);

  // Only an event that carries a judgement can be scored against the owner's answer; one without
  // it is passed over.
  if (ev.Kind == "motion" || ev.Kind == "object") {
    if (auto j = judgementOf(&ev)) gradRecord(app, ev.Camera, ev.ID, j->Lean, real, "owner");
  }

  if (!app.learn) return {};
  // The task may outlive this call, so it gets its own copies of the services, the event and the
  // text, which is only a view here. The event is copied after its verdict was set. The answer is
  // already stored, so a learner error is logged and not returned.
  app.tasks().spawn([app, ev, real, said = std::string(text)](const Ctx&) {
    if (auto st = app.learn->TeachVerdict(ev, real, said); !st)
      logf("teach event {}: {}", ev.ID, st.error().message());
  });
  return {};
}

// ---- Figures ----

LearnStats LearningStats(const MotionServices& app, const Camera& cam) {
  // Gathers settings, sample counts and the record of past guesses for one camera. Each query that
  // fails leaves its figures at their starting values, so the answer always has its full shape.
  LearnStats s;
  const LearnCfg& cfg = cam.Detect.Learn;
  const std::string& id = cam.ID;
  s.Camera = id;
  s.Hide = cfg.Hide;
  // A value outside 0.5 to 0.99 counts as unset: 0 is shown as 0.85, while 0.7 stays as it is.
  s.Sure = cfg.Sure < 0.5 || cfg.Sure > 0.99 ? 0.85 : cfg.Sure;
  s.AIOn = cam.Detect.AIVerify;
  s.AIReady = app.ai && app.ai->provider("").has_value();
  s.AIBudget = cfg.AIBudget < 1 ? 200 : cfg.AIBudget;
  s.AIToday = aiMotionToday(app, id);
  s.Sensitivity = cam.Detect.Server.Sensitivity;
  s.Source = cam.Detect.Source;
  s.Ignored = static_cast<int>(cam.Detect.Server.Ignore.size());
  s.Learned = static_cast<int>(cam.Detect.Server.Learned.size());
  s.Alerts = cfg.Alerts;
  s.CoachWeekly = cfg.CoachWeekly;
  s.CoachReady = s.AIReady;
  s.JunkSpots = static_cast<int>(junkSpots(app, id).size());
  s.Need = kHideFrom;

  DB& db = app.db();
  if (auto rows = db.query<std::string, int64_t>("SELECT label, COUNT(*) FROM samples WHERE camera=? GROUP BY 1", id)) {
    for (const auto& [label, n] : *rows) {
      // Junk labels count as not real, and also under the name behind the five-character prefix:
      // two samples labelled "junk:rain" add 2 to NotReal and 2 to Reasons["rain"].
      if (notRealLabel(label) || label.starts_with("junk:")) {
        s.NotReal += static_cast<int>(n);
        if (label.starts_with("junk:")) s.Reasons[label.substr(5)] += static_cast<int>(n);
      } else {
        s.Real += static_cast<int>(n);
      }
    }
  }

  const int64_t now = nowMs();
  // Comparisons yield 1 or 0 in SQLite, so SUM counts the rows where they hold. A row without an
  // owner's answer adds nothing to the agreement. SUM over no rows is NULL, hence the IFNULL
  // around each.
  const std::string aiSQL =
      "SELECT COUNT(*), "
      "IFNULL(SUM(" + hasKey("$.owner") + "),0), "
      "IFNULL(SUM((json_extract(d,'$.ai.real')=1 AND json_extract(d,'$.owner')='real') OR "
      "(json_extract(d,'$.ai.real')=0 AND json_extract(d,'$.owner')='false')),0) "
      "FROM (SELECT " + std::string(kData) + " AS d FROM events WHERE camera=? AND start>=?) WHERE " +
      hasKey("$.ai");
  if (auto r = db.queryOne<int64_t, int64_t, int64_t>(aiSQL, id, now - kTwoWeeksMs); r && *r) {
    s.AIChecked = static_cast<int>(std::get<0>(**r));
    s.AIAnswered = static_cast<int>(std::get<1>(**r));
    s.AIAgreed = static_cast<int>(std::get<2>(**r));
  }

  // Must follow the sample query, which fills both terms.
  s.Examples = s.Real + s.NotReal;
  // Explicit "on" and "off" win. Otherwise the number of examples decides: 12 real and 7 not real
  // leave hiding off, and one more turns it on.
  s.HideOn = cfg.Hide == "on" || (cfg.Hide != "off" && s.Examples >= kHideFrom);

  const int64_t today = dayStartMs(app);
  // One event can leave several samples, so events are counted, not rows.
  s.TaughtToday =
      count(app, "SELECT COUNT(DISTINCT event_id) FROM samples WHERE camera=? AND source='owner' AND created>=?", id,
            today);
  s.HiddenToday = count(app,
                        "SELECT COUNT(*) FROM (SELECT " + std::string(kData) +
                            " AS d FROM events WHERE camera=? AND start>=?) WHERE json_extract(d,'$.judge.hidden')=1",
                        id, today);

  // The judge says "not real" where the owner says "false", so the pairs are spelled out. Only
  // events with both an answer and one of the two guesses count. Unlike the AI figures, these have
  // no time limit.
  const std::string judgeSQL =
      "SELECT COUNT(*), "
      "IFNULL(SUM((g='not real' AND o='false') OR (g='real' AND o='real')),0), "
      "IFNULL(SUM(json_extract(d,'$.judge.hidden')=1 AND o='real'),0) "
      "FROM (SELECT d, json_extract(d,'$.judge.guess') AS g, json_extract(d,'$.owner') AS o FROM "
      "(SELECT " + std::string(kData) + " AS d FROM events WHERE camera=?) WHERE " + hasKey("$.owner") +
      ") WHERE g IN ('real','not real')";
  if (auto r = db.queryOne<int64_t, int64_t, int64_t>(judgeSQL, id); r && *r) {
    s.Answered = static_cast<int>(std::get<0>(**r));
    s.Agreed = static_cast<int>(std::get<1>(**r));
    s.HiddenWrong = static_cast<int>(std::get<2>(**r));
  }

  // The same conditions as in TrainQueue, so this figure covers the whole queue and not just the
  // part its limit returns. Keep the two in step.
  s.ToReview = count(app,
                     "SELECT COUNT(*) FROM events WHERE camera=? AND start>=? AND end>0 AND snapshot<>'' AND kind IN "
                     "('motion','object') AND verdict IN ('','auto-false')",
                     id, now - kTwoWeeksMs);
  return s;
}

std::vector<Event> TrainQueue(const MotionServices& app, std::string_view camera, int limit) {
  // A limit out of range is not clamped but replaced: 0 and 500 both give 40, while 100 stays.
  if (limit < 1 || limit > 100) limit = 40;
  std::vector<Event> out;
  // Takes finished events with a snapshot that nobody has settled: the verdict is empty or was set
  // to "auto-false". The newest come first, so the limit cuts off the oldest.
  auto rows = app.db().rows(
      "SELECT id,camera,kind,label,sublabel,score,start,end,zones,source,snapshot,gif,data,reviewed,starred,verdict "
      "FROM events WHERE camera=? AND start>=? AND end>0 AND snapshot<>'' AND kind IN ('motion','object') AND "
      "verdict IN ('','auto-false') ORDER BY start DESC LIMIT ?",
      camera, nowMs() - kTwoWeeksMs, limit);
  if (!rows) return out;
  // A row that cannot be read as an event is skipped, so the list may be shorter than the limit
  // even when more events match.
  while (rows->next())
    if (auto ev = scanEvent(rows->row())) out.push_back(std::move(*ev));
  return out;
}

// ---- Routes ----

namespace {

// Ignore is the complete new set, not an addition to the old one; Unlearn names the cells to take
// out of the learned set.
struct ignoreBody {
  std::vector<int> Ignore;
  std::vector<int> Unlearn;
  static constexpr auto jsonFields() {
    return json::fields(json::field("ignore", &ignoreBody::Ignore), json::field("unlearn", &ignoreBody::Unlearn));
  }
};

struct ignoreAnswer {
  std::vector<int> Ignore;
  std::vector<int> Learned;
  static constexpr auto jsonFields() {
    return json::fields(json::field("ignore", &ignoreAnswer::Ignore), json::field("learned", &ignoreAnswer::Learned));
  }
};

// The optionals tell a setting that was not sent, which stays as it is, from one sent with an
// empty, zero or false value.
struct learningBody {
  std::optional<std::string> Hide;
  std::optional<double> Sure;
  std::optional<int64_t> AIBudget;
  std::optional<bool> AICheck;
  std::optional<int64_t> Sensitivity;
  std::optional<std::string> Alerts;
  std::optional<bool> CoachWeekly;
  static constexpr auto jsonFields() {
    using R = learningBody;
    return json::fields(json::field("hide", &R::Hide),           json::field("sure", &R::Sure),
                        json::field("aiBudget", &R::AIBudget),   json::field("aiCheck", &R::AICheck),
                        json::field("sensitivity", &R::Sensitivity), json::field("alerts", &R::Alerts),
                        json::field("coachWeekly", &R::CoachWeekly));
  }
};

struct trainAnswer {
  std::vector<Event> Events;
  LearnStats Stats;
  static constexpr auto jsonFields() {
    return json::fields(json::field("events", &trainAnswer::Events), json::field("stats", &trainAnswer::Stats));
  }
};

// What is free text and Reason a chosen one. hTeach prefers Reason when the event is not real and
// Reason is not empty.
struct teachBody {
  bool Real = false;
  std::string What;
  std::string Reason;
  static constexpr auto jsonFields() {
    return json::fields(json::field("real", &teachBody::Real), json::field("what", &teachBody::What),
                        json::field("reason", &teachBody::Reason));
  }
};

// Reason is raw because the event's data already holds it as JSON; encoding it as a string would
// quote it twice.
struct teachAnswer {
  bool OK = true;
  std::string Verdict;
  json::Raw Reason;
  static constexpr auto jsonFields() {
    return json::fields(json::field("ok", &teachAnswer::OK), json::field("verdict", &teachAnswer::Verdict),
                        json::field("reason", &teachAnswer::Reason));
  }
};

struct reasonItem {
  std::string Key;
  std::string Name;
  static constexpr auto jsonFields() {
    return json::fields(json::field("key", &reasonItem::Key), json::field("name", &reasonItem::Name));
  }
};

// The camera's current record, read under the camera write lock the caller holds.
std::optional<Camera> currentCamera(const MotionServices& app, Route& r, std::string_view id) {
  // The camera may have gone since the access check. The 404 is written here, so a caller that
  // gets nothing back just returns.
  auto cam = app.Camera(id);
  if (!cam) {
    writeErr(r.res, 404, "camera not found");
    return std::nullopt;
  }
  // Returns a copy, so edits stay private to the request until SaveCamera is called.
  return *cam;
}

}  // namespace

void hMotionLive(const MotionServices& app, Route& r) {
  auto cam = camForUser(app.reg, r);
  if (!cam) return;
  MotionLive live;
  if (app.motion) {
    // Watch comes before Live because it can start a detector at once, which the same request can
    // then report.
    if (cam->Enabled && cam->Detect.Source != "off") app.motion->Watch(cam->ID);
    live = app.motion->Live(*cam);
  }
  // Live leaves this set empty. It is filled even without a motion manager, since the spots come
  // from the services.
  live.junk = cellSet(junkSpots(app, cam->ID));
  writeJSON(r.res, 200, live);
}

void hMotionIgnore(const MotionServices& app, Route& r) {
  auto seen = camForUser(app.reg, r);
  if (!seen) return;
  ignoreBody body;
  if (auto st = readJSON(r.req, body); !st) return writeErr(r.res, 400, st.error());
  // Taken only after the body is read, so a slow client does not hold up other writers. The record
  // is then read again, because the one from the access check may be out of date and saving it
  // would undo a newer change.
  const Registry::CameraWrite held = app.writeCamera();
  auto cam = currentCamera(app, r, seen->ID);
  if (!cam) return;
  cam->Detect.Server.Ignore = cleanCells(body.Ignore);
  // An empty list leaves the learned set alone, as does a system without a learner.
  if (!body.Unlearn.empty() && app.learn) cam->Detect.Server.Learned = app.learn->unlearnCells(*cam, body.Unlearn);
  if (auto st = app.SaveCamera(held, *cam); !st) return writeErr(r.res, 500, st.error());
  writeJSON(r.res, 200, ignoreAnswer{cam->Detect.Server.Ignore, cam->Detect.Server.Learned});
}

void hLearningGet(const MotionServices& app, Route& r) {
  auto cam = camForUser(app.reg, r);
  if (!cam) return;
  writeJSON(r.res, 200, LearningStats(app, *cam));
}

void hLearningSave(const MotionServices& app, Route& r) {
  auto seen = camForUser(app.reg, r);
  if (!seen) return;
  learningBody b;
  if (auto st = readJSON(r.req, b); !st) return writeErr(r.res, 400, st.error());
  const Registry::CameraWrite held = app.writeCamera();
  auto cam = currentCamera(app, r, seen->ID);
  if (!cam) return;
  // Refers into the local copy. The checks below can therefore refuse the request halfway, after
  // some fields were set, and nothing is stored.
  LearnCfg& l = cam->Detect.Learn;
  if (b.Alerts) {
    const std::string& a = *b.Alerts;
    if (!a.empty() && a != "balanced" && a != "fewer" && a != "all")
      return writeErr(r.res, 400, "alerts must be fewer, balanced or all");
    // Balanced is the default and is stored as empty text, so both spellings end up the same.
    l.Alerts = a == "balanced" ? "" : a;
  }
  if (b.CoachWeekly) l.CoachWeekly = *b.CoachWeekly;
  if (b.Hide) {
    if (!b.Hide->empty() && *b.Hide != "on" && *b.Hide != "off")
      return writeErr(r.res, 400, "hide must be on, off or empty");
    l.Hide = *b.Hide;
  }
  if (b.Sure) l.Sure = std::clamp(*b.Sure, 0.5, 0.99);
  // Clamped as a 64-bit number before it is narrowed: 5,000,000,000 becomes 5000 and does not wrap
  // around in an int.
  if (b.AIBudget) l.AIBudget = static_cast<int>(std::clamp<int64_t>(*b.AIBudget, 0, 5000));
  if (b.AICheck) cam->Detect.AIVerify = *b.AICheck;
  if (b.Sensitivity) cam->Detect.Server.Sensitivity = static_cast<int>(std::clamp<int64_t>(*b.Sensitivity, 1, 100));
  if (auto st = app.SaveCamera(held, *cam); !st) return writeErr(r.res, 500, st.error());
  // The figures are taken from the record as stored; the local copy serves only if the camera can
  // no longer be found.
  auto saved = app.Camera(cam->ID);
  writeJSON(r.res, 200, LearningStats(app, saved ? *saved : *cam));
}

void hTrainQueue(const MotionServices& app, Route& r) {
  auto cam = camForUser(app.reg, r);
  if (!cam) return;
  const int limit = intOrZero(r.req.queryValue("limit"));
  writeJSON(r.res, 200, trainAnswer{TrainQueue(app, cam->ID, limit), LearningStats(app, *cam)});
}

void hTeach(const MotionServices& app, Route& r) {
  auto ev = eventForUser(app, r);
  if (!ev) return;
  teachBody b;
  if (auto st = readJSON(r.req, b); !st) return writeErr(r.res, 400, st.error());
  std::string text(trimSpaceASCII(b.What));
  // For an event that is not real, a given reason replaces the free text. For a real one the
  // reason is ignored.
  if (!b.Real && !b.Reason.empty()) text = b.Reason;
  // Checked before teaching, so an overlong name leaves the event untouched.
  if (text.size() > kMaxAnswerText) return writeErr(r.res, 400, "that name is too long");
  // This also updates *ev, so the announcement and the answer below carry the new verdict and
  // reason.
  if (auto st = TeachEventBy(app, *ev, b.Real, text, "owner"); !st) return writeErr(r.res, 500, st.error());
  announceEventUpdate(app, *ev);
  teachAnswer a;
  a.Verdict = ev->Verdict;
  if (auto it = ev->Data.find("reason"); it != ev->Data.end()) a.Reason = it->second;
  writeJSON(r.res, 200, a);
}

// Lists the fixed table of junk reasons as key and name pairs, in table order.
void hLearnReasons(const MotionServices&, Route& r) {
  std::vector<reasonItem> out;
  out.reserve(junkReasons.size());
  for (const auto& jr : junkReasons) out.push_back({std::string(jr.Key), std::string(jr.Name)});
  writeJSON(r.res, 200, out);
}

}  // namespace wv
