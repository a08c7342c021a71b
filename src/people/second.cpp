// A second opinion on a pair of identities: while both subscription plans train, the pair question the
// training account answered goes to the other plan too, and the two answers become one.
#include <algorithm>

#include "base/log.h"
#include "core/settings.h"
#include "people/people.h"

namespace wv {

std::string_view kindNoun(std::string_view kind) {
  if (kind == "person" || kind == "vehicle" || kind == "animal") return kind;
  return {};
}

std::string samePrompt(std::string_view kind) {
  const std::string noun(kindNoun(kind));
  std::string q = "The picture is a grid of photos cut from home security cameras. The TOP row, above the red bar, "
                  "shows one " +
                  noun + " (A). The BOTTOM row, below the red bar, shows one " + noun +
                  " (B). Photos may be small, blurry, or black-and-white at night.\n";
  if (kind == "animal") {
    q += "Are A and B the same individual animal? Compare species, colours and markings, size, collar.";
  } else if (kind == "vehicle") {
    q += "Are A and B the very same vehicle (not just the same model)? Compare colour, body type, make and model, "
         "wheels, roof racks, stickers, dents and the number plate when readable.";
  } else {
    q += "Are A and B the same individual? Compare the face when visible, hair, build, clothes and shoes, bag, hat, "
         "bike, pram or dog. The same person may wear other clothes on another day, and look-alike clothes alone "
         "don't make two people the same.";
  }
  q += "\nReply {\"same\": true or false, \"confidence\": 0 to 1, \"reason\": \"one short sentence on what matches or "
       "differs\"}";
  return q;
}

std::optional<AIProvider> People::second(const AIProvider* first) {
  // Pictures of the household go to the second vendor only with the owner's consent.
  if (!first || !a_.secondOpinion) return std::nullopt;
  std::optional<AIProvider> other = a_.secondOpinion(*first);
  if (!other || !consented(*other)) return std::nullopt;
  return other;
}

sameOpinion People::secondSame(const Ctx& ctx, const AIProvider* first, const sameAnswer& firstAnswer,
                               const wv::pairQuestion& q) {
  const std::optional<AIProvider> other = second(first);
  if (!other)
    return sameOpinion{
        .Same = firstAnswer.Same, .Reason = firstAnswer.Reason, .Asked = false, .Confidence = firstAnswer.Confidence};

  auto answer = [&]() -> Result<sameAnswer> {
    if (!a_.askModel) return fail("no AI account is connected (Settings › AI)");
    auto text = a_.askModel(ctx, other->ID, "", kSortingInstruction, samePrompt(q.Kind), {q.Grid});
    if (!text) return fail(std::move(text.error()));
    return parseSame(*text);
  }();
  if (!answer) {
    logf("people training: second opinion from {}: {}", aiShortName(&*other), answer.error().message());
    // The first answer alone was not checked as both plans were meant to check it: a sure answer loses
    // its sureness, so it does not act as if two AIs had agreed.
    const double conf = firstAnswer.Confidence >= 0.9 ? 0.6 : firstAnswer.Confidence;
    return sameOpinion{.Same = firstAnswer.Same, .Reason = firstAnswer.Reason, .Asked = false, .Confidence = conf};
  }
  const sameAnswer both = combineSame(firstAnswer, aiShortName(first), *answer, aiShortName(&*other));
  return sameOpinion{.Same = both.Same, .Reason = both.Reason, .Asked = true, .Confidence = both.Confidence};
}

}  // namespace wv
