// Self-repair, the AI doctor and the problem routes.
//
// A loop runs every minute: it raises the problems it can see itself (the stream engine silent, the
// disk nearly full, a recorder that keeps failing), repairs what it knows how to (restarts the engine,
// starts a clean-up, reconnects cameras whose live picture keeps freezing or whose recording fails),
// records each repair on its problem, and marks problems fixed once they have been quiet for half an
// hour. When the owner allows it, it also hands repeated problems to the AI doctor, a task of its own:
// one question for all of them, the diagnosis stored on each, its actions applied only with the switch.
//
// The AI is never asked while the problem lock is held: a report arriving while the AI thinks is kept,
// since every write-back reads the document again under the lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "core/util.h"
#include "ops/problems.h"

namespace wv {

class Registry;
class Router;
struct Route;

// A recorder as self-repair sees it.
struct RecorderState {
  std::string camera;
  std::string stream;  // "main" or "sub"
  std::string status;  // "starting", "recording", "retrying" or "stopped"
  std::string error;   // the last failure
  int64_t started = 0;      // Unix ms when the recorder was made
  int64_t lastSegment = 0;  // Unix ms of its last segment; 0: none yet
};

// What self-repair, the doctor and the routes use of the rest of the server. Every function may be
// left empty in tests that do not reach it; the application fills them all.
struct RepairServices {
  ProblemServices problems;     // the store, the hub and the clock
  Registry* reg = nullptr;      // settings and cameras, and their saves
  // The stream engine: whether its API answers, its last failure, a restart, one API request,
  // forgetting that stream names were applied, and a Sync with the current cameras.
  std::function<bool()> enginePing;
  std::function<std::string()> engineErr;
  std::function<void()> engineRestart;
  std::function<Status(std::string_view method, std::string_view pathQuery)> engineDo;
  std::function<void(const std::vector<std::string>& names)> forgetApplied;
  std::function<void()> sync;
  // The recordings' file system; the recorders; a retention pass started as its own task.
  std::function<DiskSpace()> disk;
  std::function<std::vector<RecorderState>()> recorders;
  std::function<void()> retention;
  // Runs a job as a task of the server's (the doctor); false when it could not start.
  std::function<bool(std::function<void(const Ctx&)>)> spawn;
  // The default AI account can be found; one question to it with the default model (the answer's one
  // JSON object, or the failure as the owner reads it).
  std::function<bool()> aiReady;
  std::function<Result<std::string>(const Ctx&, std::string_view system, std::string_view prompt)> ask;
  // The facts the doctor is given: each camera's health report by id, and the server's figures as a
  // compact JSON object (processes, hwaccel, docker).
  std::function<std::map<std::string, json::Raw>()> health;
  std::function<std::string()> server;
  // The loop's wait (tests make it instant); false when ctx ended.
  std::function<bool(const Ctx&, Duration)> sleep;
};

// ---- Self-repair ----

// Makes the stream engine connect to the camera afresh: both its streams (main and sub) are dropped on
// the engine (failures ignored), forgotten as applied, and added again by a Sync. False, with nothing
// done, when there is no such camera: callers then record no repair.
bool restartCameraStreams(const RepairServices& s, std::string_view camera);

// One pass of self-repair, with "now" read once at its start.
void autoRepair(const RepairServices& s);

// Every 60 seconds until ctx ends: a pass unless the owner turned self-repair off, and the AI doctor
// started as its own task at most every `aiMinutes` (30 when 0) while the owner wants it and an AI
// account is there, and never while the previous run is still under way.
void repairLoop(const RepairServices& s, const Ctx& ctx);

// ---- The AI doctor ----

// One proposed action.
struct AIAction {
  std::string Type;  // "camera", "restart_stream" or "setting"
  std::string Camera;
  json::Raw Changes;  // an object: live, record, detect and brand
  std::string Path;
  json::Raw Value;  // any JSON value
  std::string Why;

  static constexpr auto jsonFields() {
    using R = AIAction;
    return json::fields(json::field("type", &R::Type), json::field("camera", &R::Camera, json::omitEmpty),
                        json::field("changes", &R::Changes, json::omitEmpty),
                        json::field("path", &R::Path, json::omitEmpty),
                        json::field("value", &R::Value, json::omitEmpty),
                        json::field("why", &R::Why, json::omitEmpty));
  }
};

// A diagnosis, kept in a problem's `ai`.
struct AIDiagnose {
  std::string Summary;
  std::vector<AIAction> Actions;
  bool Applied = false;  // the owner applied the actions from the health page

  static constexpr auto jsonFields() {
    using R = AIDiagnose;
    return json::fields(json::field("summary", &R::Summary), json::field("actions", &R::Actions),
                        json::field("applied", &R::Applied));
  }
};

// The cameras as the doctor sees them: no password, no address, no stream link. A JSON list.
std::string cameraSummary(const RepairServices& s);

// The question about these problems, in the order of its pieces.
std::string doctorPrompt(const RepairServices& s, const std::vector<Problem>& problems);

// Asks the AI account about these problems; the diagnosis or the failure.
Result<AIDiagnose> askDoctor(const RepairServices& s, const Ctx& ctx, const std::vector<Problem>& problems);

// One doctor run: the open problems reported more than once and not diagnosed since their latest
// report, one question for all, the diagnosis stored on each, applied when `apply` is on.
void aiDoctor(const RepairServices& s, const Ctx& ctx, bool apply);

// Applies the actions that name a known camera and a safe setting; gives a one-line result for the
// owner ("nothing changed" when none took).
std::string applyAIActions(const RepairServices& s, const std::vector<AIAction>& actions);

// ---- Routes ----

// POST /api/problems/report (user): a live player's report of a frozen, failed or unplayable picture.
void hProblemReport(const RepairServices& s, Route& r);
// POST /api/problems/{key} (admin): the owner's action on one problem.
void hProblemAction(const RepairServices& s, Route& r);

// Registers GET /api/problems, POST /api/problems/report and POST /api/problems/{key}.
void routesProblems(Router& r, const RepairServices& s);

WV_JSON_EXTERN(AIAction);
WV_JSON_EXTERN(AIDiagnose);

}  // namespace wv
