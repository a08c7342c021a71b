// The training log: the one human-readable diary of everything the server learns. Every learning area
// writes short lines into the train_log table through trainLog; each line also goes live to the
// administrators' open pages. The training page reads the lines back page by page, with weekly figures
// drawn from the events, samples, AI decisions and match pairs, and the learning figures of the moment.
//
// Lines older than 90 days are pruned once a day. Hidden junk events are summarised per camera rather
// than logged one by one: the tallies live in memory for the life of the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace date {
class time_zone;
}

namespace wv {

struct MotionServices;
class DB;
class Router;
struct Event;

// An AI decision about people, as far as the training log tells it.
struct PeopleDecision {
  std::string Run;        // the run id; "assistant" for the owner's assistant
  int64_t A = 0;          // identity ids
  int64_t B = 0;
  int64_t Item = 0;       // collection item id
  double Confidence = 0;  // 0 to 1
  std::string Reason;
  std::string Action;  // "none", "kept", "merged", "flagged", "removed", "described", "different", "suggested"
  json::Raw Undo;      // any value, or none: a merge undo {from, into, ...} or a junk undo {sid, identity}
  std::string Provider;  // the AI account's name
};

// One line of the training log.
struct TrainLogEntry {
  int64_t ID = 0;      // row id, ascending in writing order
  int64_t TS = 0;      // Unix ms; 0 given by a writer means now
  std::string Source;  // "owner", "assistant", "ai", "local", "system"
  std::string Area;    // "events", "motion", "people", "round", "ai", "collections"
  std::string Kind;    // "info", "feedback", "change", "decision", "started", "finished", "limit", "error"
  std::string Camera;
  std::string Run;     // the training run or AI session that wrote it
  std::string Msg;     // at most kTrainMsgMax bytes, then "…"
  std::string Reason;  // a second, smaller line: at most kTrainReasonMax bytes, then "…"
  std::string Ref;     // "event:<id>", "people:<id>", "collection-item:<id>"

  static constexpr auto jsonFields() {
    using R = TrainLogEntry;
    return json::fields(json::field("id", &R::ID),
                        json::field("ts", &R::TS),
                        json::field("source", &R::Source),
                        json::field("area", &R::Area),
                        json::field("kind", &R::Kind),
                        json::field("camera", &R::Camera, json::omitEmpty),
                        json::field("run", &R::Run, json::omitEmpty),
                        json::field("msg", &R::Msg),
                        json::field("reason", &R::Reason, json::omitEmpty),
                        json::field("ref", &R::Ref, json::omitEmpty));
  }
};

// One week of figures.
struct TrainWeek {
  int64_t Start = 0;  // Unix ms of Monday 00:00 of that week in the site's time zone
  int64_t Alerts = 0;
  int64_t NotUseful = 0;
  int64_t Answered = 0;
  int64_t Hidden = 0;
  int64_t TaughtOwner = 0;
  int64_t TaughtAI = 0;
  int64_t MergedAI = 0;
  int64_t MergedOwner = 0;
  int64_t AIDecisions = 0;

  static constexpr auto jsonFields() {
    using R = TrainWeek;
    return json::fields(json::field("start", &R::Start),
                        json::field("alerts", &R::Alerts),
                        json::field("notUseful", &R::NotUseful),
                        json::field("answered", &R::Answered),
                        json::field("hidden", &R::Hidden),
                        json::field("taughtOwner", &R::TaughtOwner),
                        json::field("taughtAI", &R::TaughtAI),
                        json::field("mergedAI", &R::MergedAI),
                        json::field("mergedOwner", &R::MergedOwner),
                        json::field("aiDecisions", &R::AIDecisions));
  }
};

// The learning figures now, over every camera.
struct TrainSnapshot {
  int64_t Examples = 0;
  int64_t Answered = 0;
  int64_t Agreed = 0;
  double Accuracy = 0;  // Agreed / Answered; 0 while nothing was answered
  int64_t JunkSpots = 0;
  int64_t Untaught = 0;  // events still to review
  int64_t OpenAsks = 0;  // open identity suggestions
  int64_t Pairs = 0;     // match pairs

  static constexpr auto jsonFields() {
    using R = TrainSnapshot;
    return json::fields(json::field("examples", &R::Examples),   json::field("answered", &R::Answered),
                        json::field("agreed", &R::Agreed),       json::field("accuracy", &R::Accuracy),
                        json::field("junkSpots", &R::JunkSpots), json::field("untaught", &R::Untaught),
                        json::field("openAsks", &R::OpenAsks),   json::field("pairs", &R::Pairs));
  }
};

inline constexpr std::size_t kTrainMsgMax = 500;
inline constexpr std::size_t kTrainReasonMax = 300;
inline constexpr int64_t kTrainLogKeepMs = 90LL * 24 * 3600 * 1000;
inline constexpr int64_t kWeekMs = 7LL * 24 * 3600 * 1000;

// ---- Writing ----

// Writes one line and sends it live as "trainlog" to administrators. A failed insert is logged to the
// server log and nothing goes out; the caller is never told.
void trainLog(const MotionServices& app, TrainLogEntry e);

// Sends a live message to administrators only; every other open page gets nothing.
void adminBroadcastJSON(const MotionServices& app, std::string type, std::string dataJSON);
template <class T>
void adminBroadcast(const MotionServices& app, std::string type, const T& data) {
  adminBroadcastJSON(app, std::move(type), json::encode(data));
}

// Deletes the lines older than 90 days before now (Unix ms); gives how many went.
Result<int64_t> pruneTrainLog(DB& db, int64_t now);
// One daily pass: prunes, and notes in the activity log how many lines went when any did.
void pruneTrainLogPass(const MotionServices& app, int64_t now);
// Prunes 2 minutes after start and then once a day until ctx ends, waiting with `sleep`.
void trainLogPruneLoop(const MotionServices& app, const Ctx& ctx,
                       const std::function<bool(const Ctx&, Duration)>& sleep = sleepCtx);

// Notes that the motion judge hid an event of the camera as junk, for the reason key; `by` is "rules"
// for the junk check. The first hide of a camera is logged at once; later ones are gathered and logged
// with the first hide that comes 10 minutes or more after the tally began.
void noteHidden(const MotionServices& app, std::string_view camera, std::string_view reason, std::string_view by);
void noteHiddenAt(const MotionServices& app, std::string_view camera, std::string_view reason, std::string_view by,
                  int64_t now);

// Logs an answer on an event: real or not, the reason key (not real) or note (real), and who answered
// ("assistant" for the owner's assistant, anything else is the owner).
void logTeach(const MotionServices& app, const Event& ev, bool real, std::string_view reason, std::string_view note,
              std::string_view by);

// Logs an AI decision about people as a sentence; "kept" and unknown actions write nothing.
void trainLogDecision(const MotionServices& app, const PeopleDecision& d);

// ---- Reading ----

// The lines newest first, filtered by camera, source and area (each only when not empty) and to ids
// below `before` (when above 0); at most `limit` of them (100 when limit is not 1 to 500). Empty when
// the query fails.
std::vector<TrainLogEntry> TrainLog(const MotionServices& app, std::string_view camera, std::string_view source,
                                    std::string_view area, int64_t before, int64_t limit);

// Unix ms of Monday 00:00 of the current week in the site's time zone.
int64_t weekStartMs(const MotionServices& app);
// The same for a given time; a null zone is taken as UTC.
int64_t weekStartAt(const date::time_zone* zone, int64_t now);

// The figures of the last `weeks` weeks (8 when not 1 to 26), oldest first, the last being the current
// week; with a camera only the figures that belong to one camera are counted. Failed queries leave
// their figures at 0.
std::vector<TrainWeek> TrainStats(const MotionServices& app, std::string_view camera, int64_t weeks);
std::vector<TrainWeek> trainStatsAt(const MotionServices& app, std::string_view camera, int64_t weeks, int64_t now);

TrainSnapshot trainSnapshot(const MotionServices& app);

// GET /api/training/log and GET /api/training/stats, both for administrators.
void routesTrainLog(const MotionServices& app, Router& r);

}  // namespace wv
