/*
 * Asks an AI model about camera pictures and turns its JSON reply into a typed answer. The event
 * and motion checks differ in how they gather pictures and pick an account, then meet in
 * verifyImagesWith, which builds the prompt, asks, parses the reply and passes it through
 * guardVerdict. YesNo takes a fresh snapshot instead and parses a smaller answer. In each path the
 * first step that fails ends the work, and its error is returned in place of a verdict.
 */
#include "ai/ai.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "core/settings.h"
#include "events/event.h"

namespace wv {

namespace {

constexpr std::string_view kCheckSystem =
    "You review pictures from a home security camera. Answer only with one JSON object, no other text.";

// What is not worth an alert, said with every motion check; the night part is there because infrared
// pictures make insects and webs close to the lens look like glowing visitors.
constexpr std::string_view kNotReal =
    "Not real: moving shadows, headlights, sun flicker, plants or trees moving in the wind, rain, snow, "
    "insects, spider webs, and nothing visible at all. At night, in black-and-white infrared pictures, small "
    "glowing specks, blurry bright blobs or shining threads very close to the lens are insects or spider "
    "webs, not visitors.\n";

// This text goes into the prompt as a format argument, not as the format string, so its braces
// stay single; the JSON written inside YesNo's format string has to double them.
constexpr std::string_view kVerdictShape =
    "{\"real\": true if something worth an alert is visible (a person, vehicle, animal, package or anything "
    "unusual), false for shadows, rain, insects, trees, headlights or nothing,\n"
    " \"label\": \"person\" | \"vehicle\" | \"animal\" | \"package\" | \"other\" | \"none\",\n"
    " \"objects\": [the things seen that matter],\n"
    " \"description\": \"one short sentence a home owner would want in an alert, e.g. A courier left a "
    "parcel at the front door.\",\n"
    " \"plate\": \"the number plate text if a plate is readable, else empty\",\n"
    " \"confidence\": 0 to 1,\n"
    " \"threat\": \"none\" | \"low\" | \"medium\" | \"high\",\n"
    " \"reason\": when real is false one of \"web\" (spider web), \"insect\", \"rain\" (rain or snow), "
    "\"shadow\" (shadow or light change), \"plants\", \"headlights\", \"other\"; else empty}";

constexpr std::size_t kDescriptionChars = 300;

// The reply to a yes/no question as the model words it; YesNo turns Answer into a bool.
struct YesNoAnswer {
  std::string Answer;
  std::string Reason;
  static constexpr auto jsonFields() {
    return json::fields(json::field("answer", &YesNoAnswer::Answer), json::field("reason", &YesNoAnswer::Reason));
  }
};

// True for the control ranges below 0x20 and from 0x7F to 0x9F, so line breaks and tabs count as
// controls too.
bool isControl(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Without control characters, at most kDescriptionChars characters, cut between two of them.
std::string plainDescription(std::string_view text) {
  std::string out;
  // A UTF-8 character takes at most 4 bytes, so 300 characters fit in 1200 bytes and the string
  // need not grow while it is filled.
  out.reserve(std::min(text.size(), kDescriptionChars * 4));
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size() && chars < kDescriptionChars;) {
    std::size_t from = i;
    // nextCodePoint moves i past the character it reads, which is why the loop header has no
    // increment and the bytes from `from` up to i are that character.
    auto c = nextCodePoint(text, i);
    if (!c) {
      ++i;  // a stray byte is no character of the sentence
      continue;
    }
    // Skipped controls do not count towards the limit, and no space replaces them: "a\nb" becomes
    // "ab".
    if (isControl(*c)) continue;
    out.append(text.substr(from, i - from));
    ++chars;
  }
  return out;
}

}  // namespace

// The verdict trains the learner and its plate becomes the event's: what the AI made up beyond the
// shapes these take is dropped here.
void guardVerdict(AIVerdict& v) {
  // Clamps to 0 to 1: 1.7 becomes 1.0 and -0.2 becomes 0.0.
  v.Confidence = v.Confidence >= 0 ? std::min(v.Confidence, 1.0) : 0.0;  // NaN compares false: 0
  // The length is checked on the normalised plate, not on the model's text; a result outside 3 to
  // 8 bytes is dropped whole rather than cut.
  std::string plate = normPlate(v.Plate);
  v.Plate = plate.size() >= 3 && plate.size() <= 8 ? std::move(plate) : std::string();
  v.Description = plainDescription(v.Description);
}

// Judges the event's stored picture alone. The extra text is empty, so unlike the motion checks
// this prompt does not carry kNotReal.
Result<AIVerdict> AIManager::VerifyEvent(const Ctx& ctx, const Event& ev) {
  if (ev.Snapshot.empty()) return fail("event has no picture yet");
  if (!svc_ || !svc_->readPicture) return fail("the AI gateway is not available yet");
  auto jpeg = svc_->readPicture(ev.Snapshot);
  if (!jpeg) return fail(std::move(jpeg.error()));
  return verifyImages(ctx, ev, {std::move(*jpeg)}, "");
}

// Uses the account chosen for the "check" job and passes an empty model name on; VerifyMotionWith
// lets the caller name both.
Result<AIVerdict> AIManager::VerifyMotion(const Ctx& ctx, const Event& ev, std::string_view snapshot,
                                          const std::vector<std::string>& frames) {
  return VerifyMotionWith(ctx, forJob("check"), "", ev, snapshot, frames);
}

Result<AIVerdict> AIManager::VerifyMotionWith(const Ctx& ctx, std::string_view accountID, std::string_view model,
                                              const Event& ev, std::string_view snapshot,
                                              const std::vector<std::string>& frames) {
  std::vector<std::string> pictures;
  pictures.reserve(1 + frames.size());
  // The event picture must go in first, because the prompt below numbers the pictures by their
  // place in this list. With three frames the list holds four, and the text says "pictures 2 to
  // 4"; without frames that sentence is left out.
  pictures.emplace_back(snapshot);
  pictures.insert(pictures.end(), frames.begin(), frames.end());
  std::string extra;
  if (!frames.empty())
    extra = fmt::format(
        "Picture 1 is the event picture; pictures 2 to {} are frames from a short clip of the movement, in "
        "order. ",
        pictures.size());
  extra += kNotReal;
  return verifyImagesWith(ctx, accountID, model, ev, pictures, extra);
}

Result<AIVerdict> AIManager::verifyImages(const Ctx& ctx, const Event& ev, const std::vector<std::string>& pictures,
                                          std::string_view extra) {
  return verifyImagesWith(ctx, forJob("check"), "", ev, pictures, extra);
}

Result<AIVerdict> AIManager::verifyImagesWith(const Ctx& ctx, std::string_view accountID, std::string_view model,
                                              const Event& ev, const std::vector<std::string>& pictures,
                                              std::string_view extra) {
  // Stays empty when the service is absent or knows no name; the prompt then shows the camera's
  // id.
  std::optional<std::string> name;
  if (svc_ && svc_->cameraName) name = svc_->cameraName(ev.Camera);
  // The settings are held in a local because the prompt takes only a view of ExtraPrompt, which
  // must stay valid until the formatting is done. Without settings that last part is empty.
  auto s = settings();
  std::string prompt = fmt::format("Camera {} reported {}. {}Look at the picture and reply with JSON:\n{}\n{}",
                                   quoteText(name ? *name : ev.Camera), quoteText(ev.Label), extra,
                                   kVerdictShape, s ? std::string_view(s->AI.ExtraPrompt) : std::string_view());
  auto answer = AskModel(ctx, accountID, model, kCheckSystem, prompt, pictures);
  if (!answer) return fail(std::move(answer.error()));
  AIVerdict v;
  if (auto st = extractJSON(*answer, v); !st) return fail(std::move(st.error()));
  // Must run before the verdict is returned, since the parsed fields still hold whatever the model
  // wrote.
  guardVerdict(v);
  return v;
}

Result<AIYesNo> AIManager::YesNo(const Ctx& ctx, const Camera& cam, std::string_view question) {
  if (!svc_ || !svc_->snapshot) return fail("the AI gateway is not available yet");
  auto jpeg = svc_->snapshot(ctx, cam, 1280);
  if (!jpeg) return fail(std::move(jpeg.error()));
  std::string prompt = fmt::format(
      "Question about this security camera picture: {}\nReply with JSON: {{\"answer\": \"yes\" or \"no\", "
      "\"reason\": \"short reason\"}}",
      question);
  auto answer = Ask(ctx, "", kCheckSystem, prompt, {std::move(*jpeg)});
  if (!answer) return fail(std::move(answer.error()));
  YesNoAnswer got;
  if (auto st = extractJSON(*answer, got); !st) return fail(std::move(st.error()));
  // Only the word "yes" counts, after trimming and without regard to ASCII case: " YES " is a yes,
  // while "yes, a car" or an empty answer gives No without an error.
  return AIYesNo{.Yes = equalFoldASCII(trimUnicodeSpace(got.Answer), "yes"), .Reason = std::move(got.Reason)};
}

}  // namespace wv
