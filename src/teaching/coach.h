// The AI coach: an AI looks at a week of a camera's motion and object events, the owner's answers and a
// few pictures the system got wrong, and proposes changes to seven of the camera's settings ("knobs").
// A run changes nothing: its checked proposals wait in the stored run (document coachrun/<camera>) until
// an administrator applies or skips them; every applied change keeps what it replaced in the camera's
// history (document coachhist/<camera>, newest first, at most 50) so that it can be undone.
//
// The coach keeps no state in memory and takes no lock of its own: it reads whole documents, and the
// apply and undo steps edit a fresh copy of the camera under the registry's camera-write lock, the way
// the learning saves do, so an edit of another part of the camera made meanwhile is kept.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "core/camera.h"
#include "core/router.h"

namespace wv {

class DB;
class Registry;
class TimeSource;

// One proposed change of one knob.
struct CoachSuggestion {
  std::string ID;          // 8 hex characters given by the run (an id the AI sends is replaced)
  std::string Knob;        // sensitivity, minArea, gapSec, ignoreCells, alertLabel, alertSensitivity, quietSchedule
  double Value = 0;        // sensitivity, minArea, gapSec
  std::string Text;        // alertSensitivity: fewer, balanced or all
  std::vector<int> Cells;  // ignoreCells: only cells not yet ignored
  std::string Label;       // alertLabel: motion, animal or vehicle
  std::optional<bool> On;  // alertLabel: alerts on or off
  std::string From;        // quietSchedule: HH:MM
  std::string To;
  std::vector<std::string> Keep;  // quietSchedule: kinds that still alert
  std::string Why;                // the AI's reason
  std::string Say;                // the sentence the system writes for the owner
  std::string Status;             // "new", "applied" or "skipped"

  static constexpr auto jsonFields() {
    using R = CoachSuggestion;
    return json::fields(
        json::field("id", &R::ID), json::field("knob", &R::Knob), json::field("value", &R::Value, json::omitEmpty),
        json::field("text", &R::Text, json::omitEmpty), json::field("cells", &R::Cells, json::omitEmpty),
        json::field("label", &R::Label, json::omitEmpty), json::field("on", &R::On, json::omitEmpty),
        json::field("from", &R::From, json::omitEmpty), json::field("to", &R::To, json::omitEmpty),
        json::field("keep", &R::Keep, json::omitEmpty), json::field("why", &R::Why, json::omitEmpty),
        json::field("say", &R::Say), json::field("status", &R::Status));
  }
};

// One run of the coach for one camera; a new run replaces the camera's previous one whole.
struct CoachRun {
  std::string ID;  // 12 hex characters
  std::string Camera;
  int64_t At = 0;  // when the AI answered, Unix ms
  std::string By;  // "you" or "weekly"
  std::string Summary;
  std::vector<CoachSuggestion> Suggestions;  // never null
  int Dropped = 0;                           // proposals looked at that failed the check

  static constexpr auto jsonFields() {
    using R = CoachRun;
    return json::fields(json::field("id", &R::ID), json::field("camera", &R::Camera), json::field("at", &R::At),
                        json::field("by", &R::By), json::field("summary", &R::Summary),
                        json::field("suggestions", &R::Suggestions),
                        json::field("dropped", &R::Dropped, json::omitEmpty));
  }
};

// The figures of the last 7 days that the AI reads (sent, never stored).
struct coachStats {
  int Days = 7;
  int Events = 0;
  std::map<std::string, int> ByLabel;
  std::map<std::string, std::map<std::string, int>> Answers;  // label -> answer ("unanswered" too) -> count
  std::map<std::string, int> Reasons;
  int Hidden = 0;
  int HiddenBut = 0;
  int Alerted = 0;
  int AIChecked = 0;
  std::vector<int> ByHour = std::vector<int>(24);    // events per hour of day (site time)
  std::vector<int> JunkHour = std::vector<int>(24);  // events called "false" per hour of day

  static constexpr auto jsonFields() {
    using R = coachStats;
    return json::fields(
        json::field("days", &R::Days), json::field("events", &R::Events), json::field("byLabel", &R::ByLabel),
        json::field("answers", &R::Answers), json::field("notUsefulReasons", &R::Reasons),
        json::field("hiddenAsJunk", &R::Hidden), json::field("hiddenButOwnerSaidReal", &R::HiddenBut),
        json::field("alertedButOwnerSaidNotUseful", &R::Alerted), json::field("aiChecked", &R::AIChecked),
        json::field("byHour", &R::ByHour), json::field("notUsefulByHour", &R::JunkHour));
  }
};

// An event the system got wrong, with a short text of what went wrong; lives only during a run.
struct coachExample {
  int64_t EventID = 0;
  std::string Label;
  int64_t Start = 0;     // Unix ms
  std::string Snapshot;  // the picture's path below the media folder
  json::Raw Crop;        // the event data's "crop", when it has one
  std::string Text;
};

// One applied change, with the value it replaced.
struct CoachChange {
  std::string ID;  // 12 hex characters
  std::string Run;
  int64_t At = 0;
  std::string Knob;
  std::string Say;
  json::Raw Before;
  bool Undone = false;
  int64_t UndoneAt = 0;

  static constexpr auto jsonFields() {
    using R = CoachChange;
    return json::fields(json::field("id", &R::ID), json::field("run", &R::Run), json::field("at", &R::At),
                        json::field("knob", &R::Knob), json::field("say", &R::Say), json::field("before", &R::Before),
                        json::field("undone", &R::Undone, json::omitEmpty),
                        json::field("undoneAt", &R::UndoneAt, json::omitEmpty));
  }
};

// The alert lists an alertLabel change replaced.
struct notifyBefore {
  std::vector<std::string> Kinds;
  std::vector<std::string> Objects;

  static constexpr auto jsonFields() {
    using R = notifyBefore;
    return json::fields(json::field("kinds", &R::Kinds), json::field("objects", &R::Objects));
  }
};

// What the coach takes from the rest of the server.
struct CoachServices {
  Registry* reg = nullptr;     // cameras, settings (the site's time zone), the media folder
  DB* db = nullptr;            // events, the run and history documents, the activity log
  TimeSource* time = nullptr;  // the machine's clocks when null
  // Whether an AI account is there to ask (the gateway's account choice with no id succeeds).
  std::function<bool()> aiReady;
  // Asks the account chosen for the coach (no model override) within the daily AI limit and gives the
  // JSON object cut out of its answer; the errors of asking, and "the AI didn't return the expected
  // format" for an answer without one, unchanged.
  std::function<Result<std::string>(const Ctx& ctx, std::string_view system, std::string_view prompt,
                                    const std::vector<std::string>& pictures)>
      ask;
  // The bytes of a picture below the media folder (its path as an event stores it).
  std::function<Result<std::string>(const std::string& path)> readPicture;
  // The camera's junk-spot cells, ascending.
  std::function<std::vector<int>(std::string_view camera)> junkSpots;
  // Writes a training-log line of the AI changing the camera's motion settings.
  std::function<void(std::string_view camera, std::string msg)> trainLog;
  // The camera named by the path value "id" when the caller may see it; otherwise the 404 "camera not
  // found" is already answered and nothing is given.
  std::function<std::shared_ptr<const Camera>(Route& r)> camForUser;
  // The loop's sleep (sleepCtx unless a test drives time): false once ctx ends.
  std::function<bool(const Ctx& ctx, Duration d)> sleep;
};

// The knobs, the labels whose alerts may be switched and the kinds a quiet schedule may keep (this
// order is also the full object list).
inline constexpr std::array<std::string_view, 3> kCoachLabels{"motion", "animal", "vehicle"};
inline constexpr std::array<std::string_view, 5> kCoachKeepKinds{"person", "vehicle", "animal", "package", "face"};

// ---- Runs ----

// The figures of the camera's motion and object events of the last 7 days (at most 5000, newest
// first) and up to 4 examples of events the system got wrong, newest first. A failed query gives zero
// figures and no examples.
std::pair<coachStats, std::vector<coachExample>> coachSummary(const CoachServices& svc, const Camera& cam);
// The pictures of the examples, each cropped to its event's box and shrunk to at most 384 pixels wide;
// an example whose picture can't be read or decoded is taken out of the list, so that picture N is the
// Nth example.
std::vector<std::string> coachPictures(const CoachServices& svc, std::vector<coachExample>& examples);
// The main stream's width over its height, 16/9 when either is unknown.
double cameraAspect(const Camera& cam);
// The question put to the AI.
std::string coachPrompt(const CoachServices& svc, const Camera& cam, const std::vector<coachExample>& examples,
                        const coachStats& stats);
extern const std::string_view kCoachSystem;

// Asks the AI about the camera and stores the checked proposals as the camera's run ("you" or "weekly"
// in by). Refuses without an AI account and within 30 s of the camera's last run.
Result<CoachRun> RunCoach(const CoachServices& svc, const Ctx& ctx, const Camera& cam, std::string_view by);

// The suggestion checked against the camera's present settings and normalised, with its sentence and
// status "new"; or why it is refused. Changes nothing.
Result<CoachSuggestion> validateSuggestion(const Camera& cam, CoachSuggestion s);
// Where cells lie in the picture: "top left", "middle right", "the middle", ... (at least one cell).
std::string cellWhere(const std::vector<int>& cells);
// Whether the camera alerts now for the label.
bool labelAlerts(const Camera& cam, std::string_view label);

// Runs the coach, after 20 minutes and then every 6 hours, for each camera that asks for a weekly
// coach and whose last run is at least 7 days old, while an AI account is there; until ctx ends.
void coachLoop(const CoachServices& svc, const Ctx& ctx);

// The JPEG scaled down to width (height in proportion, at least 1) with bilinear interpolation and
// re-encoded at quality 75 when it is wider; otherwise the bytes unchanged. The decoder's error for
// bytes that are no JPEG.
Result<std::string> shrinkJPEG(std::string_view jpeg, int width);

// ---- Applying ----

// The camera's applied changes, newest first; empty when there are none.
std::vector<CoachChange> coachHistory(const CoachServices& svc, std::string_view camera);
// Puts the suggestion into the camera copy and gives the JSON of the value it replaced. Checks nothing:
// callers validate first.
json::Raw applyKnob(Camera& cam, const CoachSuggestion& s);
// Puts the replaced value back into the camera copy: "unknown setting" for a knob outside the seven, the
// decoding error when before does not fit the knob.
Status restoreKnob(Camera& cam, std::string_view knob, const json::Raw& before);

Result<CoachChange> ApplyCoach(const CoachServices& svc, std::string_view camera, std::string_view sid);
Status SkipCoach(const CoachServices& svc, std::string_view camera, std::string_view sid);
Status UndoCoach(const CoachServices& svc, std::string_view camera, std::string_view hid);

// The coach state of a camera as the browser reads it.
struct CoachState {
  std::optional<CoachRun> Run;
  std::vector<CoachChange> History;
  bool Ready = false;
  bool Weekly = false;

  static constexpr auto jsonFields() {
    using R = CoachState;
    return json::fields(json::field("run", &R::Run), json::field("history", &R::History),
                        json::field("ready", &R::Ready), json::field("weekly", &R::Weekly));
  }
};
CoachState coachState(const CoachServices& svc, const Camera& cam);

void hCoachGet(const CoachServices& svc, Route& r);    // GET /api/cameras/{id}/coach
void hCoachRun(const CoachServices& svc, Route& r);    // POST /api/cameras/{id}/coach
void hCoachApply(const CoachServices& svc, Route& r);  // POST /api/cameras/{id}/coach/{sid}/apply
void hCoachSkip(const CoachServices& svc, Route& r);   // POST /api/cameras/{id}/coach/{sid}/skip
void hCoachUndo(const CoachServices& svc, Route& r);   // POST /api/cameras/{id}/coach-undo/{hid}

// Registers the coach routes: none reads a body; asking the coach waits for the AI (up to 180 s), so
// it runs under the long-lived budgets.
template <class Reg>
void routesCoach(Reg&& route, const CoachServices& svc) {
  auto sv = std::make_shared<const CoachServices>(svc);
  const RouteOptions small{.bodyLimit = kSmallBody};
  route(
      "GET /api/cameras/{id}/coach", "admin", [sv](Route& r) { hCoachGet(*sv, r); }, small);
  route(
      "POST /api/cameras/{id}/coach", "admin", [sv](Route& r) { hCoachRun(*sv, r); },
      RouteOptions{.bodyLimit = kSmallBody, .longLived = true});
  route(
      "POST /api/cameras/{id}/coach/{sid}/apply", "admin", [sv](Route& r) { hCoachApply(*sv, r); }, small);
  route(
      "POST /api/cameras/{id}/coach/{sid}/skip", "admin", [sv](Route& r) { hCoachSkip(*sv, r); }, small);
  route(
      "POST /api/cameras/{id}/coach-undo/{hid}", "admin", [sv](Route& r) { hCoachUndo(*sv, r); }, small);
}

}  // namespace wv
