// What an AI answers about pictures: a yes or no with its reason, its judgement of an event, whether
// two groups of photos show the same subject, one answer per numbered photo, and a description. The
// lenient readers here take an AI's JSON as it tends to come: yes/no as words or numbers, confidences as
// fractions, percentages or words.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace wv {

struct AIProvider;  // core/settings.h

// The AI's answer to a yes-or-no question about a camera's picture.
struct AIYesNo {
  bool Yes = false;
  std::string Reason;
};

// An AI's judgement of an event picture.
struct AIVerdict {
  bool Real = false;  // something worth an alert is visible
  std::string Label;  // "person", "vehicle", "animal", "package", "other", "none" as the AI gives it
  std::vector<std::string> Objects;
  std::string Description;  // one short sentence for an alert
  std::string Plate;        // a readable number plate, else empty
  double Confidence = 0;    // 0 to 1
  std::string Threat;       // "none", "low", "medium" or "high"
  std::string Reason;       // for a false alarm: "web", "insect", "rain", ...; else empty

  static constexpr auto jsonFields() {
    using R = AIVerdict;
    return json::fields(json::field("real", &R::Real),
                        json::field("label", &R::Label),
                        json::field("objects", &R::Objects),
                        json::field("description", &R::Description),
                        json::field("plate", &R::Plate),
                        json::field("confidence", &R::Confidence),
                        json::field("threat", &R::Threat),
                        json::field("reason", &R::Reason, json::omitEmpty));
  }
};

// An AI's judgement whether two identities are the same.
struct sameAnswer {
  bool Same = false;
  double Confidence = 0;  // 0 to 1
  std::string Reason;     // cleaned, at most 200 characters

  static constexpr auto jsonFields() {
    using R = sameAnswer;
    return json::fields(json::field("same", &R::Same), json::field("confidence", &R::Confidence),
                        json::field("reason", &R::Reason));
  }
  friend bool operator==(const sameAnswer&, const sameAnswer&) = default;
};

// An AI's answer about one numbered photo of a grid.
struct photoAnswer {
  int N = 0;              // the photo's number as drawn in the grid, from 1
  bool Yes = false;       // the answer to the question asked of each photo
  double Confidence = 0;  // 0 to 1
  std::string What;       // the AI's short reason or what it saw, cleaned (at most 200 characters)

  static constexpr auto jsonFields() {
    using R = photoAnswer;
    return json::fields(json::field("N", &R::N), json::field("Yes", &R::Yes),
                        json::field("Confidence", &R::Confidence), json::field("What", &R::What));
  }
  friend bool operator==(const photoAnswer&, const photoAnswer&) = default;
};

// An AI's description of one identity. Lengths are in characters (code points).
struct descAnswer {
  std::string Description;  // at most 80
  std::string Colour;       // at most 20
  std::string Body;         // at most 20
  std::string Make;         // at most 24
  std::string Model;        // at most 24
  std::string Plate;        // 2 to 10 of A-Z and 0-9, else empty
  std::string Species;      // at most 24
  double Confidence = 0;    // 0 to 1

  static constexpr auto jsonFields() {
    using R = descAnswer;
    return json::fields(json::field("Description", &R::Description), json::field("Colour", &R::Colour),
                        json::field("Body", &R::Body), json::field("Make", &R::Make),
                        json::field("Model", &R::Model), json::field("Plate", &R::Plate),
                        json::field("Species", &R::Species), json::field("Confidence", &R::Confidence));
  }
  friend bool operator==(const descAnswer&, const descAnswer&) = default;
};

// The account's short display name ("Claude", "ChatGPT", "Gemini", ...): for an unknown kind its own
// name, and "AI" when that is empty or there is no account.
std::string aiShortName(const AIProvider* account);

// A yes/no answer value (none: absent): a bool as it is, a number yes unless 0, the words "1", "y", "yes",
// "same", "true" and "0", "n", "no", "false", "different" (trimmed, any case). Nothing when not understood.
std::optional<bool> anyBool(std::optional<json::Node> v);
// A confidence answer value (none: absent) within 0..1: a number (above 1 and at most 100 taken as a
// percentage), a numeric text with or without "%", or "high" 0.9, "medium" 0.6, "low" 0.3; anything else 0.5.
double anyConf(std::optional<json::Node> v);
// White space runs made one space, the ends trimmed, and more than 200 characters cut to 200 and "…".
std::string cleanReason(std::string_view text);

// The same-or-different answer cut out of an AI's answer text: "same" (required, read by anyBool:
// "the AI didn't say same or different"), "reason" and "confidence".
Result<sameAnswer> parseSame(std::string_view answer);

// One answer per photo cut out of an AI's answer text: the array "photos" ("the AI didn't answer per
// photo" when it is not one), each object read by its "n" (a number or numeric text; its place in the
// array from 1 when absent or unreadable), the yes/no member `key` (an element without an understood one
// is passed over), "what" (else "reason") and "confidence". Numbers outside 1..count and repeats of a
// number already answered are dropped. Sorted by number; an empty list is no error.
Result<std::vector<photoAnswer>> parsePhotos(std::string_view answer, std::string_view key, int count);

// A description cut out of an AI's answer text, with every field read as far as it could be, and the
// error beside it: the record is empty when the answer holds no JSON object, and the error is "the AI
// didn't give a usable description" when no description is left. "unknown", "n/a" and "none" count as
// nothing; a description that speaks of age, gender or origin ("man", "young", "asian", ...) is dropped;
// a plate keeps only its letters and digits, upper-cased, and only when 2 to 10 remain.
std::pair<descAnswer, Status> parseDesc(std::string_view answer);

// Two AIs' answers on one pair as one: when they agree, that answer at the lower confidence with the
// reason "<first reason> (<second name> agrees)"; when they disagree, same at 0.6 with both answers told.
sameAnswer combineSame(const sameAnswer& first, std::string_view firstName, const sameAnswer& second,
                       std::string_view secondName);

}  // namespace wv
