// Problems: lasting faults that any part of the server reports for the owner's attention.
//
// A problem is one document of kind "problem" per area, camera and kind; its id (and `key`) is the three
// joined with "|", so a problem of the whole server has an empty middle part ("system||go2rtc"). Repeated
// reports bump the same document instead of piling up: a new or re-opened problem is written to the
// activity log and sent live as the message "problem" (the whole record: a camera's problem only to
// users who may see that camera, a problem of the whole server to every open page), a report of an
// open one updates it quietly, and one the owner ignores only counts.
// Callers keep no state of their own about a problem: they report whenever they see the fault.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/json.h"

namespace wv {

class DB;
class Hub;
class Request;
class Response;

// What the problems read and tell: the database they are stored in, the live message hub read at each
// call (none: no page is told), and the clock of their times.
struct ProblemServices {
  DB& db;
  std::function<Hub*()> hub;
  TimeSource* time = &systemTime();
};

// One repair tried on a problem.
struct FixRecord {
  int64_t At = 0;      // Unix ms
  std::string By;      // "auto" (self-repair), "ai" (the AI doctor) or "owner"
  std::string Action;  // what was done
  std::string Result;  // what came of it; may be empty

  static constexpr auto jsonFields() {
    using R = FixRecord;
    return json::fields(json::field("at", &R::At), json::field("by", &R::By), json::field("action", &R::Action),
                        json::field("result", &R::Result));
  }
};

struct Problem {
  std::string Key;     // area|camera|kind; the kind lives only here
  std::string Area;    // "system", "storage", "recording", "live", "alerts", "footage", "detection"
  std::string Camera;  // empty for a problem of the whole server
  std::string Title;   // from the latest report
  std::string Detail;  // from the latest report: link passwords masked, at most 500 bytes then "…"
  int64_t Count = 0;   // reports, the first included
  std::vector<int64_t> Recent;  // Unix ms of the newest reports, at most 30, oldest first
  int64_t First = 0;
  int64_t Last = 0;
  std::string Status;            // "open", "ignored" or "fixed"
  std::vector<FixRecord> Fixes;  // at most the 30 newest, oldest first
  json::Raw AI;                  // the AI doctor's latest diagnosis, kept as stored
  int64_t AIAt = 0;              // Unix ms of that diagnosis

  static constexpr auto jsonFields() {
    using R = Problem;
    return json::fields(json::field("key", &R::Key),
                        json::field("area", &R::Area),
                        json::field("camera", &R::Camera, json::omitEmpty),
                        json::field("title", &R::Title),
                        json::field("detail", &R::Detail),
                        json::field("count", &R::Count),
                        json::field("recent", &R::Recent),
                        json::field("first", &R::First),
                        json::field("last", &R::Last),
                        json::field("status", &R::Status),
                        json::field("fixes", &R::Fixes),
                        json::field("ai", &R::AI, json::omitEmpty),
                        json::field("aiAt", &R::AIAt, json::omitEmpty));
  }
};

// How many report times and fixes a problem keeps, and the longest detail in bytes.
inline constexpr std::size_t kProblemRecent = 30;
inline constexpr std::size_t kProblemDetailMax = 500;

// Records one report of a problem. Reports come from many tasks at once; one process-wide lock keeps
// each read-modify-write whole. A failed read or write of the document is not the caller's concern.
void problem(const ProblemServices& s, std::string_view area, std::string_view camera, std::string_view kind,
             std::string_view title, std::string_view detail);

// The cause of an open problem has ended (a recorder writes again, the stream engine answers, the
// clock holds): the problem is marked fixed, with the fix ("auto", `action`), told to open pages and
// written to the activity log. A problem that is not open (none, ignored, already fixed) is left as it
// is.
void problemEnded(const ProblemServices& s, std::string_view area, std::string_view camera, std::string_view kind,
                  std::string_view action);

// Every problem document: open ones first, then by their latest report, newest first. Takes no lock.
std::vector<Problem> Problems(DB& db);

// Records a repair tried on a problem by `by` ("auto", "ai" or "owner"), keeping the 30 newest, and
// writes the activity line "<who> fixed <title>: <action>" in the area "repair". A key without a
// document is ignored.
void addFix(const ProblemServices& s, std::string_view key, std::string_view by, std::string_view action,
            std::string_view result);

// The name an activity line gives to who repaired: "Self-repair", "AI repair", "You"; else empty.
std::string fixerName(std::string_view by);

// GET /api/problems (admin): the list from Problems; 500 with the error when it could not be read whole.
void hProblems(DB& db, Request& req, Response& res);

WV_JSON_EXTERN(FixRecord);
WV_JSON_EXTERN(Problem);

}  // namespace wv
