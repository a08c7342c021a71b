// The AI gateway: the choice of AI account, the daily limit of AI checks, questions to an account, and
// the event check that gives an AIVerdict.
//
// Until it is built, this is its seam: every question fails with "the AI gateway is not available yet".
#pragma once

#include <functional>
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

namespace wv {

struct AIProvider;  // core/settings.h
struct Camera;      // core/camera.h
struct Event;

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

// What the AI gateway takes from the rest of the server: the bytes of a picture below the media folder
// (its path as an event stores it), or why it can't be read.
struct AIServices {
  std::function<Result<std::string>(const std::string& path)> readPicture;
};

// The table of AI account kinds, in display order. Not available yet: an error.
inline Result<std::vector<AIKind>> aiKinds() { return fail("the AI account kinds are not available yet"); }

// The AI gateway. Not available yet: no account is usable and every question fails.
class AIManager {
 public:
  AIManager() = default;
  explicit AIManager(AIServices s) : svc_(std::move(s)) {}
  virtual ~AIManager() = default;

  // The gateway's lock; the judge's daily count of AI motion checks is read and written under it too.
  std::mutex mu;

  // The AI account to use (an empty id asks for the default), or why none is usable.
  virtual Result<AIProvider> provider(std::string_view accountID);
  // Asks an account (empty id: the default; empty model: the account's) within the daily AI limit.
  virtual Result<std::string> AskModel(const Ctx& ctx, std::string_view accountID, std::string_view model,
                                       std::string_view system, std::string_view prompt,
                                       const std::vector<std::string>& pictures) {
    (void)ctx, (void)accountID, (void)model, (void)system, (void)prompt, (void)pictures;
    return fail("the AI gateway is not available yet");
  }
  // The AI checks counted against today's limit.
  virtual int UsageToday() { return 0; }
  // Asks the checking AI whether the event's picture shows something worth an alert. Reads the
  // picture first: "event has no picture yet" without one, else the read error (verify_event.cpp).
  virtual Result<AIVerdict> VerifyEvent(const Ctx& ctx, const Event& ev);
  // Asks the AI a yes-or-no question about a fresh picture of the camera (1280 pixels wide). Errors:
  // no picture, no AI account, an answer without a readable {"answer", "reason"} object.
  virtual Result<AIYesNo> YesNo(const Ctx& ctx, const Camera& cam, std::string_view question) {
    (void)ctx, (void)cam, (void)question;
    return fail("the AI gateway is not available yet");
  }
  // Asks the account chosen for checks whether the motion of the event is something real, from its
  // picture (JPEG bytes) and up to a few frames of its animation (JPEGs). Ends with ctx.
  virtual Result<AIVerdict> VerifyMotion(const Ctx& ctx, const Event& ev, std::string_view snapshot,
                                         const std::vector<std::string>& frames) {
    (void)ctx, (void)ev, (void)snapshot, (void)frames;
    return fail("the AI gateway is not available yet");
  }
  // A draft automation rule (a JSON object, not stored) for a plain-language instruction.
  virtual Result<json::Raw> Teach(const Ctx& ctx, std::string_view instruction) {
    (void)ctx, (void)instruction;
    return fail("the AI gateway is not available yet");
  }

 protected:
  std::optional<AIServices> svc_;  // none for the stand-ins of tests
};

// Asks one account directly, outside the daily limit; pictures are JPEG bytes.
// Not available yet: an error.
inline Result<std::string> askProvider(const Ctx& ctx, const AIProvider& account, std::string_view system,
                                       std::string_view prompt, const std::vector<std::string>& pictures) {
  (void)ctx, (void)account, (void)system, (void)prompt, (void)pictures;
  return fail("the AI gateway is not available yet");
}

// Cuts the one JSON object out of an AI's answer and decodes it into target.
// Not available yet: an error.
template <class T>
Status extractJSON(std::string_view answer, T& target) {
  (void)answer, (void)target;
  return fail("reading AI answers is not available yet");
}

}  // namespace wv
