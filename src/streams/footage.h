// The footage log and the footage check: finding every hole in each camera's continuous recording,
// saying why it happened, and telling the owner.
//
// The footage log is a small table of happenings that explain holes (the server started or stopped,
// a recorder failed, the disk was full). It lives outside the numbered migrations: footageInit creates
// it on first use.
//
//   footage_log(id INTEGER PRIMARY KEY, ts INTEGER NOT NULL,     -- Unix ms
//               camera TEXT NOT NULL DEFAULT '',                  -- '' for the whole server
//               kind TEXT NOT NULL,                               -- "start", "stop", "rec-fail", "disk-full"
//               detail TEXT NOT NULL DEFAULT '')                  -- masked, at most 300 bytes then "…"
//
// Rows older than 35 days are pruned by the footage check. Per camera, the "footagecheck" document
// remembers what was already told, so each hole is told once: a closed hole by its end, an open hole
// by its start; when an open hole that was told closes, it is told again as "missed" with its length.
//
// The table's creation and the report cache belong to one FootageState (one process in production);
// tests that build several applications get one each.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/json.h"

namespace wv {

struct StreamsServices;  // streams/services.h
class Router;
struct Route;

// One stretch of footage, or one hole (Unix ms).
struct footSpan {
  int64_t Start = 0;
  int64_t End = 0;
  bool operator==(const footSpan&) const = default;
};

// What was already told about a camera's holes (document kind "footagecheck", id the camera id).
struct footageReported {
  int64_t until = 0;     // end of the newest closed hole told
  int64_t openFrom = 0;  // start of the open hole told

  static constexpr auto jsonFields() {
    using R = footageReported;
    return json::fields(json::field("until", &R::until), json::field("openFrom", &R::openFrom));
  }
};

// One hole of the footage report.
struct FootageGap {
  int64_t start = 0;
  int64_t end = 0;
  double seconds = 0;
  bool open = false;  // lasts until now
  std::string reason;
  std::string why;

  static constexpr auto jsonFields() {
    using R = FootageGap;
    return json::fields(json::field("start", &R::start),     json::field("end", &R::end),
                        json::field("seconds", &R::seconds), json::field("open", &R::open, json::omitEmpty),
                        json::field("reason", &R::reason),   json::field("why", &R::why));
  }
};

// Coverage over one window.
struct FootageCoverage {
  double percent = 0;         // truncated to two decimals
  int64_t missedSeconds = 0;

  static constexpr auto jsonFields() {
    using R = FootageCoverage;
    return json::fields(json::field("percent", &R::percent), json::field("missedSeconds", &R::missedSeconds));
  }
};

// One watched camera in the footage report.
struct FootageCamera {
  std::string id;
  std::string name;
  std::string stream;
  int keepDays = 0;
  int64_t oldest = 0;  // start of the oldest recording of the stream; 0: none
  std::map<std::string, FootageCoverage> coverage;  // "24h", "7d", "30d"
  std::vector<FootageGap> gaps;                     // newest first, at most kFootageReportGaps
  bool recording = false;                           // no open hole

  static constexpr auto jsonFields() {
    using R = FootageCamera;
    return json::fields(json::field("id", &R::id),
                        json::field("name", &R::name),
                        json::field("stream", &R::stream),
                        json::field("keepDays", &R::keepDays),
                        json::field("oldest", &R::oldest),
                        json::field("coverage", &R::coverage),
                        json::field("gaps", &R::gaps),
                        json::field("recording", &R::recording));
  }
};

// GET /api/footage-check.
struct FootageReport {
  int64_t generated = 0;  // Unix ms
  int minGapSeconds = 0;
  std::vector<FootageCamera> cameras;  // in camera-list order

  static constexpr auto jsonFields() {
    using R = FootageReport;
    return json::fields(json::field("generated", &R::generated), json::field("minGapSeconds", &R::minGapSeconds),
                        json::field("cameras", &R::cameras));
  }
};

// Why a hole happened: the kind ("update", "restart", "power", "disk", "camera", "unknown") and its
// text for the owner.
struct GapWhy {
  std::string kind;
  std::string text;
  bool operator==(const GapWhy&) const = default;
};

// The holes of merged footage; open tells whether the last one lasts until now.
struct GapList {
  std::vector<footSpan> holes;
  bool open = false;
};

inline constexpr int64_t kFootageMergeMs = 2000;     // spans closer than this are one
inline constexpr int64_t kFootageMinGapMs = 5000;    // shorter holes are not holes
inline constexpr std::size_t kFootageReportGaps = 300;
inline constexpr std::size_t kFootageDetailMax = 300;  // bytes of a note's detail

// Creates the footage log table once (a failed attempt is tried again on the next call).
void footageInit(StreamsServices& svc);

// One row of the footage log: camera empty for notes about the whole server. Link passwords in the
// detail are masked. Failures are ignored.
void footageNote(StreamsServices& svc, std::string_view camera, std::string_view kind, std::string_view detail);

// The recordings of a camera's stream that start in [from - 1 hour, to), in start order; none when the
// query fails.
std::vector<footSpan> footageSpans(StreamsServices& svc, std::string_view camera, std::string_view stream, int64_t from,
                                   int64_t to);

// Spans (in start order) clipped to [from, to], empty ones dropped, those within `tolerance` ms of each
// other joined.
std::vector<footSpan> mergeFootage(const std::vector<footSpan>& spans, int64_t from, int64_t to,
                                   int64_t tolerance);

// The holes longer than `minimum` between merged spans, and a last, open hole from the last span to now
// when that ended more than `grace` ago. No spans: no holes.
GapList findGaps(const std::vector<footSpan>& merged, int64_t now, int64_t minimum, int64_t grace);

// Why a camera's footage has this hole, from the footage log (and, for holes from before the log
// existed, the activity log).
GapWhy gapReason(StreamsServices& svc, std::string_view camera, const footSpan& hole);

// One pass of the footage check at `now`: raises a problem (or, for a short hole of an update, writes an
// activity line) for every hole of the last 24 hours not told before.
void checkFootage(StreamsServices& svc, int64_t now);
void checkFootage(StreamsServices& svc);

// The footage report at `now`: a report made less than a minute before is given again as it was.
FootageReport FootageCheck(StreamsServices& svc, int64_t now);
FootageReport FootageCheck(StreamsServices& svc);

// The footage task's clock, sleep and stray-file indexing, replaceable in tests.
// What the footage area keeps for the application: whether the table exists, and the cached report.
struct FootageState {
  std::mutex initMu;
  bool tableReady = false;

  std::mutex reportMu;  // held for a whole report, so concurrent requests share one
  std::optional<FootageReport> report;
};

struct FootageLoopHooks {
  const TimeSource* time = nullptr;                    // default: the services'
  std::function<bool(const Ctx&, Duration)> sleep;     // default: sleepCtx
  std::function<int(StreamsServices&, Duration)> reconcile;  // default: reconcileFootage
};

// The footage check: a first pass after 3 minutes, then every 10 minutes, until ctx ends.
void footageLoop(StreamsServices& svc, const Ctx& ctx);
void footageLoop(StreamsServices& svc, const Ctx& ctx, FootageLoopHooks hooks);

// GET /api/footage-check (admin).
void hFootageCheck(StreamsServices& svc, Route& r);
void routesFootage(Router& r, StreamsServices& svc);

// "1 second", "59 seconds", "2 minutes", "1 hour", "2 hours 5 minutes" for a length in seconds.
std::string durText(double seconds);
// A time of day in the server's local time for a time near now: "7:05 pm", "yesterday 7:05 pm" or
// "Mon 3 Feb 7:05 pm" (t and now in Unix ms).
std::string clockText(int64_t t, int64_t now);
// The local time of day with seconds: "7:05:09 pm".
std::string secText(int64_t t);
// A share of footage as text: "100%" from 99.995 % on, else truncated to two decimals ("99.99%").
std::string percentText(int64_t covered, int64_t total);

}  // namespace wv
