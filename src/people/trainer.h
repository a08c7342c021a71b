// The people trainer: lets an AI work through the identity database in a training run, one question
// at a time, in the background; the run survives restarts and waits out AI limits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/sync.h"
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

// Seam until training runs are built: there is no stored run, and nothing can be started.
class PeopleTrainer {
 public:
  explicit PeopleTrainer(People& people) : people_(people) {}
  virtual ~PeopleTrainer() = default;

  Result<TrainState> Start(const std::vector<std::string>& steps, std::string_view accountID, std::string_view model,
                           bool consent);
  void Pause();
  void Stop();
  Status Resume();
  // The state without its units.
  TrainState state();

  // Loads the stored training state once and restarts a run that was "running" or "waiting".
  virtual void resumeAtStart() {}

 protected:
  People& people_;
  WakeSignal signal_;
};

}  // namespace wv
