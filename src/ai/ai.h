// The AI gateway: the choice of AI account, the daily limit of AI checks, questions to an account, the
// event check that gives an AIVerdict, yes/no questions about a camera's picture and rule drafts.
//
// Every question passes AIManager::AskModel: it chooses the account, counts the question against the
// day's limit before anything is sent (so a failed question counts too), bounds it in time and notes it
// in the usage table (ai/usage.h). The day's count is the document "aiusage"/<YYYY-MM-DD>, dated in the
// server's local time zone, holding {"Count": n}; one document a day, none for a day without questions.
//
// The event checks, yes/no questions (verify.cpp) and rule drafts (teach.cpp) ask for one JSON object
// and cut it out of the answer; what a verdict may hold is guarded before anyone stores it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "ai/answers.h"
#include "ai/requests.h"

namespace wv {

class DB;
class TimeSource;
struct AIProvider;  // core/settings.h
struct Camera;      // core/camera.h
struct Event;
struct Settings;
struct TeachContents;  // ai/teach.h

// One row of the table of AI account kinds that the browser's AI settings are built from.
struct AIKind {
  std::string Kind;
  std::string Name;
  std::string Model;  // the default model
  std::string Coach;  // the model suggested for the coach
  std::vector<std::string> Models;  // suggested models
  std::string Help;
  std::string KeyURL;  // the vendor's page where a key is made
  std::string Note;
  bool NoKey = false;    // no key needed
  bool NeedURL = false;  // an address must be typed

  static constexpr auto jsonFields() {
    using R = AIKind;
    return json::fields(json::field("kind", &R::Kind),
                        json::field("name", &R::Name),
                        json::field("model", &R::Model),
                        json::field("coach", &R::Coach, json::omitEmpty),
                        json::field("models", &R::Models, json::omitEmpty),
                        json::field("help", &R::Help),
                        json::field("keyUrl", &R::KeyURL, json::omitEmpty),
                        json::field("note", &R::Note, json::omitEmpty),
                        json::field("noKey", &R::NoKey, json::omitEmpty),
                        json::field("needUrl", &R::NeedURL, json::omitEmpty));
  }
};

// What the AI gateway takes from the rest of the server.
struct AIServices {
  // The bytes of a picture below the media folder (its path as an event stores it), or why it can't be
  // read.
  std::function<Result<std::string>(const std::string& path)> readPicture;
  // The name of the camera of that id; nothing for a camera that is not (or no longer) known.
  std::function<std::optional<std::string>(const std::string& id)> cameraName;
  // The camera's current picture as JPEG at that width.
  std::function<Result<std::string>(const Ctx& ctx, const Camera& cam, int width)> snapshot;
  // The current settings (the accounts, the jobs' accounts, the daily limit).
  std::function<std::shared_ptr<const Settings>()> settings;
  // The connected subscription plan accounts, Claude's before ChatGPT's; none while no plan is connected.
  std::function<std::vector<AIProvider>()> planAccounts;
  DB* db = nullptr;              // the day's usage documents
  TimeSource* time = nullptr;    // the day's date; the machine's clocks when null
  // How long one question may take: a plan's agent works longer than an API answers.
  std::chrono::milliseconds askLimit{90'000};
  std::chrono::milliseconds planAskLimit{360'000};
  // What the system holds, shown to the AI that drafts a rule; none when unset.
  std::function<Result<TeachContents>()> teachContents;
};

// The table of AI account kinds, in display order.
Result<std::vector<AIKind>> aiKinds();

// The daily limit of AI questions is used up. Callers tell it apart by its code: Errc::aiLimit.
struct aiLimitError {
  int limit = 0;  // the daily limit in force
  Error error() const;  // "today's AI limit (<limit> checks) is used up"
};
inline bool isAILimitError(const Error& e) { return e.is(Errc::aiLimit); }

// A subscription plan's account kind: "claude-plan" or "chatgpt-plan".
bool isPlanKind(std::string_view kind);
// The plan of a plan kind: "chatgpt" for "chatgpt-plan", else "claude".
std::string planOfKind(std::string_view kind);

// One choice of the browser's list of training accounts.
struct trainChoice {
  std::string ID;
  std::string Name;
  std::string Label;
  bool Plan = false;
  bool Both = false;

  static constexpr auto jsonFields() {
    using R = trainChoice;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name), json::field("label", &R::Label),
                        json::field("plan", &R::Plan), json::field("both", &R::Both));
  }
  friend bool operator==(const trainChoice&, const trainChoice&) = default;
};

// The choice that lets both plans train together ("plan-both"), offered only with at least two plans
// connected; none otherwise.
std::optional<trainChoice> bothPlansChoice(std::size_t connectedPlans);

// An AI's verdict as the server may keep it: the confidence within 0..1, the plate reduced to A-Z and
// 0-9 and kept only with 3 to 8 of them, the description without control characters and cut to 300
// characters.
void guardVerdict(AIVerdict& v);

// The server-local date of a Unix ms time, "YYYY-MM-DD": the id of that day's usage document.
std::string aiUsageDate(int64_t unixMs);

// The AI gateway. Built without services (the stand-ins of tests), it knows no account.
class AIManager {
 public:
  AIManager() = default;
  explicit AIManager(AIServices s) : svc_(std::move(s)) {}
  virtual ~AIManager() = default;

  // The gateway's lock, held by allow() for the day's count; the judge's daily count of AI motion
  // checks is read and written under it too. Never held during a question.
  std::mutex mu;

  // A copy of the AI account to use (an empty id asks for the default): the enabled account of that id,
  // else the connected plan of that id, then the same for the default id, then the first enabled
  // account, then the first connected plan; else "no AI account is connected (Settings › AI)".
  virtual Result<AIProvider> provider(std::string_view accountID);
  // Whether provider("") finds an account.
  virtual bool Available();
  // The account id set for a job ("check", "coach" or "train"), possibly empty: training takes the first
  // connected plan when the owner chose none or "plan-both".
  std::string forJob(std::string_view job);
  // Counts one question against today's limit, or refuses with aiLimitError without counting.
  Status allow();
  // The questions counted today (0 when none).
  virtual int UsageToday();
  // -1 without a limit; else what is left of it today, never below 0.
  int LeftToday();
  // Asks an account (empty id: the default; empty model: the account's) within the daily AI limit and
  // its time limit (an earlier deadline of ctx still holds). Errors of the request reach the caller as
  // they are, noted in the usage table first.
  virtual Result<std::string> AskModel(const Ctx& ctx, std::string_view accountID, std::string_view model,
                                       std::string_view system, std::string_view prompt,
                                       const std::vector<std::string>& pictures);
  // AskModel with the account's model.
  Result<std::string> Ask(const Ctx& ctx, std::string_view accountID, std::string_view system,
                          std::string_view prompt, const std::vector<std::string>& pictures) {
    return AskModel(ctx, accountID, "", system, prompt, pictures);
  }
  // The event check: whether the event's picture (read from the media folder) shows something worth an
  // alert, asked of the account chosen for checks. "event has no picture yet" without a picture.
  virtual Result<AIVerdict> VerifyEvent(const Ctx& ctx, const Event& ev);
  // Asks the AI a yes-or-no question about a fresh picture of the camera (1280 pixels wide), of the
  // default account. Any answer but "yes" is no.
  virtual Result<AIYesNo> YesNo(const Ctx& ctx, const Camera& cam, std::string_view question);
  // Asks the account chosen for checks whether the motion of the event is something real, from its
  // picture (JPEG bytes) and a few frames of its clip (JPEGs, in order).
  virtual Result<AIVerdict> VerifyMotion(const Ctx& ctx, const Event& ev, std::string_view snapshot,
                                         const std::vector<std::string>& frames);
  // VerifyMotion of that account and model (empty: the account's own).
  Result<AIVerdict> VerifyMotionWith(const Ctx& ctx, std::string_view accountID, std::string_view model,
                                     const Event& ev, std::string_view snapshot,
                                     const std::vector<std::string>& frames);
  // The event check on these pictures, the extra text told before the verdict's shape.
  Result<AIVerdict> verifyImages(const Ctx& ctx, const Event& ev, const std::vector<std::string>& pictures,
                                 std::string_view extra);
  Result<AIVerdict> verifyImagesWith(const Ctx& ctx, std::string_view accountID, std::string_view model,
                                     const Event& ev, const std::vector<std::string>& pictures,
                                     std::string_view extra);
  // Asks the default account to turn the owner's plain-language instruction into one automation rule,
  // shown the system's contents (teach.h). Gives the AI's JSON object as it wrote it, unchecked and
  // not stored; the errors of asking unchanged, "the AI didn't return the expected format" without an
  // object (teach.cpp).
  virtual Result<json::Raw> Teach(const Ctx& ctx, std::string_view instruction);

  // ---- Two plans training together (twoai.cpp) ----
  // Whether both plans train: the training account is "plan-both" and more than one plan is connected.
  bool trainBoth();
  // The account that gives a second opinion on the training account's answers: while both plans train,
  // a copy of the first connected plan (Claude's before ChatGPT's) that is not that account; else none.
  std::optional<AIProvider> secondOpinion(const AIProvider* account);
  // The name of who trains: "Claude + ChatGPT" while a second opinion is given, else the account's
  // short name ("AI" without one).
  std::string trainName(const AIProvider* account);

 protected:
  std::optional<AIServices> svc_;  // none for the stand-ins of tests

 private:
  std::shared_ptr<const Settings> settings() const;
  std::vector<AIProvider> planAccounts() const;
  int64_t wallMs() const;
};

}  // namespace wv
