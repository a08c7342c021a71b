// Training rounds: scheduled or owner-started passes in which an AI teaches the cameras, with the
// stored state of the current round (document training/round).
//
// Everything the rounds take from the rest of the server comes through TrainRoundServices, so that the
// clock, the sleeps, the busy probe and the AI can be replaced by tests. The lock guards the state only:
// it is never held while asking an AI, storing or broadcasting.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/answers.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "events/event.h"
#include "net/notbuilt.h"

namespace date {
class time_zone;
}

namespace wv {

class DB;

// The learning figures over every camera, as the training log's snapshot gives them.
struct RoundFigures {
  int64_t Examples = 0;
  int64_t Answered = 0;
  int64_t Agreed = 0;
  double Accuracy = 0;
  int64_t JunkSpots = 0;
  int64_t Untaught = 0;
  int64_t OpenAsks = 0;
  int64_t Pairs = 0;

  static constexpr auto jsonFields() {
    using R = RoundFigures;
    return json::fields(json::field("examples", &R::Examples),   json::field("answered", &R::Answered),
                        json::field("agreed", &R::Agreed),       json::field("accuracy", &R::Accuracy),
                        json::field("junkSpots", &R::JunkSpots), json::field("untaught", &R::Untaught),
                        json::field("openAsks", &R::OpenAsks),   json::field("pairs", &R::Pairs));
  }
};

// One training-log line a round writes.
struct RoundLogLine {
  std::string Source;
  std::string Area;
  std::string Kind;
  std::string Camera;
  std::string Run;
  std::string Msg;
  std::string Reason;
  std::string Ref;
};

// The state of the current or last round (document training/round, live message "training").
struct RoundState {
  std::string Run;
  std::string Status;  // "running", "done", "stopped", "limit", "error"; empty before the first round
  std::string By;      // "you" or "schedule"
  std::string Provider;
  std::string Name;
  bool Plan = false;
  std::string Step;  // "events", "people", "tune"
  int Done = 0;
  int Total = 0;
  std::string Now;
  std::string Note;
  std::map<std::string, int> Counts;
  std::optional<RoundFigures> Before;
  std::optional<RoundFigures> After;
  int64_t Started = 0;
  int64_t Finished = 0;

  static constexpr auto jsonFields() {
    using R = RoundState;
    return json::fields(json::field("run", &R::Run), json::field("status", &R::Status), json::field("by", &R::By),
                        json::field("provider", &R::Provider), json::field("name", &R::Name),
                        json::field("plan", &R::Plan), json::field("step", &R::Step), json::field("done", &R::Done),
                        json::field("total", &R::Total), json::field("now", &R::Now),
                        json::field("note", &R::Note, json::omitEmpty), json::field("counts", &R::Counts),
                        json::field("before", &R::Before, json::omitEmpty),
                        json::field("after", &R::After, json::omitEmpty), json::field("started", &R::Started),
                        json::field("finished", &R::Finished, json::omitEmpty));
  }
};

// The document training/last: when the last round was started, or the schedule last failed to start one.
struct RoundLast {
  int64_t At = 0;
  static constexpr auto jsonFields() { return json::fields(json::field("at", &RoundLast::At)); }
};

// The account that trains, as a round needs it.
struct RoundAccount {
  std::string ID;
  std::string Kind;
  std::string Label;      // trainLabel: "your Claude plan", the account's name, else its short name
  std::string Model;      // empty: the account's own model
  std::string ShortName;  // "Claude", "ChatGPT", ... "AI"
  std::string Vendor;     // who receives the photos of people
  bool Plan = false;      // a subscription plan
};

// A likely duplicate pair of identities.
struct RoundPair {
  std::string Kind;  // "person", "vehicle", "animal", ...
  int64_t A = 0;  // merged away when one
  int64_t B = 0;
};

// What judging one pair did.
struct RoundPairTally {
  int Merged = 0;
  int Asked = 0;
  int Apart = 0;
};

// The answer of a second plan on the same event.
struct RoundSecondAnswer {
  std::string ShortName;
  Result<AIVerdict> Verdict;
};

// What the training rounds take from the rest of the server.
struct TrainRoundServices {
  // The training log's daily pruning loop; only used while the rounds below are not wired.
  std::function<void(const Ctx&)> pruneLog;

  // ---- Wiring of the rounds (all set, or the loop only prunes) ----
  std::function<int64_t()> now;                        // Unix ms
  std::function<bool(const Ctx&, Duration)> sleep;     // false once ctx ends
  std::function<bool()> busy;                          // serverBusy
  std::function<Ctx()> appCtx;                         // the application's run context
  std::function<void(std::function<void()>)> spawn;    // runs a background task
  std::function<const date::time_zone*()> zone;        // the site's zone; null is UTC
  std::function<std::optional<std::string>(std::string_view id)> loadDoc;  // kind "training"
  std::function<void(std::string_view id, const std::string& json)> saveDoc;
  std::function<void(const std::string& type, const std::string& json)> adminBroadcast;
  std::function<void(RoundLogLine)> log;
  std::function<void(std::string_view level, std::string_view area, std::string msg)> activity;
  std::function<Result<int64_t>(int64_t now)> prune;  // lines older than 90 days removed
  std::function<std::string()> schedule;
  std::function<int()> maxItems;
  std::function<Result<RoundAccount>()> account;  // the account for the job "train"
  std::function<std::string()> bothName;          // "Claude and ChatGPT together" when a second plan answers
  std::function<bool()> peopleRunGoing;           // a people training run is "running" or "waiting"
  std::function<void()> stopPeople;
  std::function<RoundFigures()> snapshot;
  std::function<std::vector<Event>(int limit, int64_t now)> untaught;
  std::function<bool()> peopleOn;
  std::function<bool(const RoundAccount&)> consented;
  std::function<std::vector<RoundPair>(int limit)> pairs;
  std::function<Result<RoundPairTally>(const Ctx&, const RoundAccount&, const std::string& run, const RoundPair&)>
      judgePair;
  std::function<void()> retune;
  // Teaching one event.
  std::function<Result<std::string>(const std::string& path)> readMedia;
  std::function<std::vector<std::string>(std::string_view gif, int n, int width)> gifFrames;
  std::function<Result<AIVerdict>(const Ctx&, const RoundAccount&, const Event&, std::string_view snapshot,
                                  const std::vector<std::string>& frames)>
      verify;
  // The second plan's answer when one answers too; none otherwise.
  std::function<std::optional<RoundSecondAnswer>(const Ctx&, const Event&, std::string_view snapshot,
                                                  const std::vector<std::string>& frames)>
      second;
  std::function<std::string()> trainName;                  // "Claude + ChatGPT" with a second opinion
  // Records for graduation whether the judge's lean on the event (when it was judged) matches real.
  std::function<void(const Event&, bool real)> gradRecord;
  std::function<void(const Event&, const json::Raw& teach)> setEventData;
  std::function<Result<Event>(const Event&, const json::Raw& teach, const std::string& verdict)> annotate;
  std::function<Status(const Event&, const AIVerdict&)> addSample;
  std::function<void(const Event&)> eventUpdate;  // live "event" {"phase":"update"} to the camera's viewers
  std::function<std::string(std::string_view camera)> cameraName;
  std::function<std::string(int64_t ms)> clockText;  // time of day without seconds
  std::function<std::string(std::string_view reason)> reasonWord;
  std::function<std::string(std::string_view text)> normalizeReason;

  bool wired() const { return static_cast<bool>(now) && static_cast<bool>(account); }
};

inline constexpr std::string_view kRoundBoth = "Claude and ChatGPT together";

// The events a round may teach: started within the 7 days before now, ended, with a snapshot, motion
// or object, no answer (or hidden automatically), and data that is valid JSON holding none of "owner",
// "aiTeach" and "ai"; newest first, at most limit (nothing below 1). Unreadable rows are passed over; a
// failed query gives none.
std::vector<Event> untaughtEvents(DB& db, int limit, int64_t now);

// The error text cut to at most 200 bytes on a character boundary, then "…".
std::string roundErrText(std::string_view s);
// The next scheduled time, 0 for none ("hourly", "nightly", "weekly"; anything else is off); all Unix
// ms, days worked out in zone (UTC when null).
int64_t nextRunAt(std::string_view schedule, int64_t last, int64_t now, const date::time_zone* zone);
// The learning figures as words.
std::string snapText(const RoundFigures& s);
// Both verdicts joined: the first with the lower sureness; agreement or disagreement in the description.
AIVerdict combineVerdict(const AIVerdict& first, const AIVerdict& second, std::string_view secondName);

class TrainRounds;
std::unique_ptr<TrainRounds> NewTrainRounds(TrainRoundServices s);

class TrainRounds {
 public:
  explicit TrainRounds(TrainRoundServices s);
  virtual ~TrainRounds();

  RoundState State() const;
  Status Start(std::string_view by);
  void Stop();
  // The scheduler: after 2 minutes, every 60 s, until ctx ends; prunes the training log daily.
  virtual void loop(const Ctx& ctx);
  int64_t lastRun() const;  // Unix ms, 0 when none

  // One round (run in the background by Start); public for tests.
  void run(const Ctx& ctx, const RoundAccount& acc);
  // Teaches one event: an error only when the AI fails.
  Status teachEvent(const Ctx& ctx, const RoundAccount& acc, const std::string& runID, const Event& ev);

 private:
  void update(const std::function<void(RoundState&)>& change);
  bool waitIdle(const Ctx& ctx);
  void line(std::string source, std::string area, std::string kind, std::string msg, std::string camera = {},
            std::string ref = {}, std::string reason = {});
  void count(std::string_view key);

  friend std::unique_ptr<TrainRounds> NewTrainRounds(TrainRoundServices s);

  TrainRoundServices svc_;
  mutable std::mutex mu_;
  RoundState state_;
  std::optional<Ctx> cancel_;  // the running (or last) round's context
};

// Makes the training rounds with the stored round loaded; a stored "running" round becomes "stopped"
// with the note "The server restarted". Cannot fail.
std::unique_ptr<TrainRounds> NewTrainRounds(TrainRoundServices s);

// Registers the training-round routes. Until the area is built they answer 501.
template <class Route>
void routesTraining(Route&& route) {
  const std::string na = "training rounds are not available yet";
  route("GET /api/training", "admin", notBuilt(na));
  route("POST /api/training/run", "admin", notBuilt(na));
  route("POST /api/training/stop", "admin", notBuilt(na));
  route("PUT /api/training/settings", "admin", notBuilt(na));
}

}  // namespace wv
