// The people trainer: lets an AI work through the identity database in a training run, one question
// at a time, in the background; the run survives restarts and waits out AI limits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "people/people.h"

namespace wv {

// The whole state of the current (or last) training run: the document peopletrain/state.
struct TrainState {
  std::string Run;
  std::string Provider;
  std::string Name;
  std::string Kind;
  std::string Model;
  std::vector<std::string> Steps;
  std::string Status;  // "running", "waiting", "paused", "error", "stopped", "done"; "" before the first run
  std::string Note;
  int Phase = 0;
  std::optional<std::vector<trainUnit>> Units;  // the current step's units; none while not planned
  int Pos = 0;
  int Calls = 0, Merged = 0, Suggested = 0, Different = 0, Junk = 0, Described = 0, Flagged = 0;
  int Errors = 0;
  std::string LastError;
  int64_t Started = 0;
  int64_t RetryAt = 0;
  int64_t Updated = 0;
  int64_t Finished = 0;
  std::optional<TrainEstimate> Estimate;

  static constexpr auto jsonFields() {
    using R = TrainState;
    constexpr auto o = json::omitEmpty;
    return json::fields(
        json::field("run", &R::Run), json::field("provider", &R::Provider), json::field("name", &R::Name),
        json::field("kind", &R::Kind), json::field("model", &R::Model), json::field("steps", &R::Steps),
        json::field("status", &R::Status), json::field("note", &R::Note, o), json::field("phase", &R::Phase),
        json::field("units", &R::Units), json::field("pos", &R::Pos), json::field("calls", &R::Calls),
        json::field("merged", &R::Merged), json::field("suggested", &R::Suggested),
        json::field("different", &R::Different), json::field("junk", &R::Junk),
        json::field("described", &R::Described), json::field("flagged", &R::Flagged),
        json::field("errors", &R::Errors), json::field("lastError", &R::LastError, o),
        json::field("started", &R::Started), json::field("retryAt", &R::RetryAt, o),
        json::field("updated", &R::Updated), json::field("finished", &R::Finished, o),
        json::field("estimate", &R::Estimate, o));
  }
};

// The body of the plan, start and consent requests.
struct TrainRequest {
  std::vector<std::string> Steps;
  std::string Provider;  // an account id, "plan-both", or "" for the account set for training
  std::string Model;     // "": the account's own
  bool Consent = false;  // the owner agreed that photos may be sent

  static constexpr auto jsonFields() {
    using R = TrainRequest;
    return json::fields(json::field("steps", &R::Steps), json::field("provider", &R::Provider),
                        json::field("model", &R::Model), json::field("consent", &R::Consent));
  }
};

// The error Start gives when photos may not be sent to the account's vendor yet; callers recognise it
// with isNeedConsent.
Error errNeedConsent();
bool isNeedConsent(const Error& e);

// The display names of the steps.
std::string_view trainStepName(std::string_view step);

// How a wait of the runner ended.
enum class trainWake { time, woken, ended };

// A subscription plan's limit as the AI gateway reports it: the plan ("claude" or "chatgpt") and the
// Unix ms until which it holds (0 when unknown or already past).
struct trainPlanLimit {
  std::string plan;
  int64_t until = 0;
};

// What the trainer needs of the rest of the server. Every member may be left unset: then nothing is
// stored, logged or sent, and no AI account is found.
struct TrainerServices {
  DB* db = nullptr;            // the document peopletrain/state
  TimeSource* time = nullptr;  // the machine's clocks when null
  std::function<const date::time_zone*()> zone;  // the site's time zone (UTC when it gives null)
  // The settings' ai.trainWith, and storing a new value of it in the settings.
  std::function<std::string()> trainWith;
  std::function<Status(const std::string& accountID)> saveTrainWith;
  // A line of the activity log in the area "people".
  std::function<void(std::string_view level, std::string_view msg)> activity;
  // A line of the training log with source "ai" and area "people".
  std::function<void(std::string_view kind, std::string_view run, std::string_view msg, std::string_view reason)>
      trainLog;
  // A new run id; 8 random hexadecimal digits when unset.
  std::function<std::string()> randID;
  // Sends a live message of that type without data.
  std::function<void(std::string_view type)> publish;
  // The AI account of that id, or the lookup's own error; and the display name of who trains with it.
  std::function<Result<AIProvider>(std::string_view accountID)> provider;
  std::function<std::string(const AIProvider& account)> trainName;
  // The plan and end of a plan's limit error; none when it can't be told.
  std::function<std::optional<trainPlanLimit>(const Error& e)> planLimit;
  // Starts the runner as a task under the application's context; false when it could not be started.
  // Unset: a task group of the trainer's own.
  std::function<bool(std::function<void(const Ctx&)> fn)> spawn;
  // Waits until the wall time untilMs (Unix ms), a wake-up of the signal (consumed) or the context's end.
  // Unset: the machine's clocks.
  std::function<trainWake(const Ctx& ctx, int64_t untilMs, WakeSignal& wake)> waitUntil;
};

// The training run of the people manager: one at a time, stored in the document peopletrain/state so
// that it survives restarts. The commands only change the status and wake the runner; the runner, one
// task at most, asks one unit at a time. The mutex guards the state and the running flag, and is never
// held while planning, asking the AI, calling the people manager or sending live messages.
class PeopleTrainer {
 public:
  explicit PeopleTrainer(People& people) : PeopleTrainer(people, TrainerServices{}) {}
  PeopleTrainer(People& people, TrainerServices s);
  virtual ~PeopleTrainer();

  Result<TrainState> Start(const std::vector<std::string>& steps, std::string_view accountID, std::string_view model,
                           bool consent);
  void Pause();
  void Stop();
  Status Resume();
  // The state without its units.
  TrainState state();

  // Loads the stored training state once and restarts a run that was "running" or "waiting".
  virtual void resumeAtStart();

  // Whether a runner task exists.
  bool busy();

 protected:
  People& people_;
  WakeSignal signal_;

 private:
  void ensureRunning();
  void run(const Ctx& ctx);
  void finish(const std::string& run);
  // Sets the status and note (Finished too for "done" and "stopped"), saves and sends "peopletrain".
  void setStatus(std::string_view status, std::string_view note);
  // setStatus only while `when` holds for the state (checked under the same lock); then `also` changes
  // the state before it is saved. Whether it was applied.
  bool setStatusIf(const std::function<bool(const TrainState&)>& when, std::string_view status,
                   std::string_view note, const std::function<void(TrainState&)>& also = nullptr);
  void saveLocked();
  void loadLocked();
  int64_t nowMs() const;
  // 00:01 of the day after nowMs in the site's zone, as Unix ms.
  int64_t nextMorning(int64_t nowMs) const;
  // The time of day of ms in the site's zone, "14:05".
  std::string clockText(int64_t ms) const;
  void trainLog(std::string_view kind, std::string_view run, std::string_view msg, std::string_view reason = {});
  void publish();
  trainWake waitUntil(const Ctx& ctx, int64_t untilMs);

  TrainerServices s_;
  std::mutex mu_;
  TrainState st_;        // guarded by mu_
  bool loaded_ = false;  // guarded by mu_
  bool running_ = false;  // guarded by mu_: a runner task exists
  std::unique_ptr<TaskGroup> own_;  // the runner's task group when no spawner is given
};

}  // namespace wv
