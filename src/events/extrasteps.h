// The rule steps that speak, talk with a visitor, switch a Home Assistant entity or keep a picture in a
// collection, and the guard that keeps rules and conversations from locking, unlocking, opening or
// disarming things unless the owner allowed it.
//
// The engine's doExtra runs the steps "say", "ai_say", "ai_talk", "ha_entity" and "collection"; the
// operations below are what they are made of, given the services they use (speech, the AI
// gateway, devices, the notifier and the collections).
//
// Whatever an AI writes to be spoken passes guardReply first, so a line never gives away that the house
// is empty or promises to let anyone in; when it fails, a fixed safe line is said instead.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "events/ruletext.h"

namespace wv {

struct EventServices;
struct Action;
struct Automation;
struct Camera;
struct TriggerCtx;
struct VoiceCfg;

// One line of a conversation with a visitor.
struct ConvLine {
  std::string Who;  // "house" or "visitor"
  std::string Text;
  int64_t TS = 0;  // Unix ms

  static constexpr auto jsonFields() {
    using R = ConvLine;
    return json::fields(json::field("who", &R::Who), json::field("text", &R::Text), json::field("ts", &R::TS));
  }
};

// What the guard says in place of a line it stopped.
inline constexpr std::string_view kGuardApology =
    "Sorry, I can't help with that. I'll pass your message on to the household.";
// The last line of a conversation when the AI is missing, fails or has nothing to say.
inline constexpr std::string_view kConvGoodbye = "Thank you. I've noted that and I'll pass your message on. Goodbye.";

// The speakers of a step: those it names, as given; else "camera:<id>" of the first candidate camera
// that exists and has two-way audio; else "app".
std::vector<std::string> speakers(const EventServices& app, const Action& a, const TriggerCtx& t);
// The speakers in words: "the apps", "<camera name>'s speaker", a media player's friendly name, joined
// as "a", "a and b" or "a, b and c". Ids of any other form are left out.
std::string speakerNames(const EventServices& app, const std::vector<std::string>& ids);

// Says a line on the step's speakers at its volume and writes the activity line (and the event's
// "said"). how is "fallback" when an AI was asked and its line was not used. When nothing could be said
// at all the warning is written here and the error is "already logged"; when some speakers failed, the
// error joins their errors.
Status sayAndLog(const EventServices& app, const Ctx& ctx, const Automation& rule, std::string_view line, std::string_view how,
                 const Action& a, const TriggerCtx& t);

// A line written by an AI, or why the fallback was taken.
struct AILine {
  std::string Line;
  std::string How;  // "ai" or "fallback"
};
// Has the voice settings' AI account write one short spoken line following the instruction (blank:
// "Greet them warmly."), from the happening's values, within the settings' AI wait. words limits the
// line (25 unless 1 to 60). Any failure, and a line the guard stops, gives the fallback.
AILine aiLine(const EventServices& app, const Ctx& ctx, std::string_view instruction, std::string_view fallback,
              const PlaceholderVars& values, int words, const VoiceCfg& cfg);

// Cuts an AI's answer to a spoken line of at most `words` words (at least 1): quotes and markup off,
// then the words up to the limit, ending at a sentence mark in their second half or with a full stop.
std::string shortLine(std::string_view text, int words);
// The text and true when it passes the reply guard; else the apology line and false.
std::pair<std::string, bool> guardReply(std::string_view text);

// Holds a short spoken conversation with a visitor through a camera's two-way audio and tells the
// household what was said. Only a camera that can't talk (or is already talking) fails the step; what
// goes wrong later is written into the conversation's log.
Status converse(const EventServices& app, const Ctx& ctx, const Automation& rule, const Action& a, const TriggerCtx& t);

// The house's next reply and whether the conversation is over.
struct ConvReply {
  std::string Text;
  bool Over = false;
};
ConvReply convReply(const EventServices& app, const Ctx& ctx, std::string_view system, const std::vector<ConvLine>& conv, bool last,
                    const VoiceCfg& cfg);

// Writes the conversation into the event's data and the activity log, and sends it as an alert.
void logConversation(const EventServices& app, const Automation& rule, const Camera& cam, const std::vector<ConvLine>& conv,
                     const std::optional<Error>& err, const TriggerCtx& t);

// Queues the happening's event (or a new camera event at its first candidate camera) for the step's
// collection, as the owner's own pick.
Status keepInCollection(const EventServices& app, const Action& a, const TriggerCtx& t);

// Whether the step could lock, unlock, open or disarm something, the device (when it is a device step)
// being of this kind.
bool riskyAction(std::string_view deviceKind, const Action& a);

}  // namespace wv
