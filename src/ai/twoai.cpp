// Two subscription plans training together: when the owner picks "plan-both", training runs on the first
// connected plan and the other plan gives a second opinion on each same-or-different question; the two
// answers are combined into one.
#include <algorithm>

#include <fmt/format.h>

#include "ai/ai.h"
#include "core/settings.h"

namespace wv {
namespace {

constexpr std::string_view kPlanBoth = "plan-both";

// What one answer said, as the combined reason tells it.
std::string_view sameWords(bool same) { return same ? "the same" : "different"; }

}  // namespace

bool AIManager::trainBoth() {
  auto s = settings();
  return s && s->AI.TrainWith == kPlanBoth && planAccounts().size() > 1;
}

std::optional<AIProvider> AIManager::secondOpinion(const AIProvider* account) {
  if (!account) return std::nullopt;
  auto s = settings();
  if (!s || s->AI.TrainWith != kPlanBoth) return std::nullopt;
  // One reading of the plans answers both whether two are connected and which is the other, so a plan
  // that connects or drops meanwhile cannot make the two disagree.
  const std::vector<AIProvider> plans = planAccounts();
  if (plans.size() < 2) return std::nullopt;
  for (const AIProvider& p : plans)
    if (p.ID != account->ID) return p;
  return std::nullopt;
}

std::string AIManager::trainName(const AIProvider* account) {
  if (auto second = secondOpinion(account)) return aiShortName(account) + " + " + aiShortName(&*second);
  return aiShortName(account);
}

std::optional<trainChoice> bothPlansChoice(std::size_t connectedPlans) {
  if (connectedPlans < 2) return std::nullopt;
  return trainChoice{.ID = std::string(kPlanBoth),
                     .Name = "Claude and ChatGPT together (smartest)",
                     .Label = "Claude and ChatGPT together",
                     .Plan = true,
                     .Both = true};
}

sameAnswer combineSame(const sameAnswer& first, std::string_view firstName, const sameAnswer& second,
                       std::string_view secondName) {
  if (first.Same == second.Same)
    return sameAnswer{.Same = first.Same,
                      .Confidence = std::min(first.Confidence, second.Confidence),
                      .Reason = fmt::format("{} ({} agrees)", first.Reason, secondName)};
  // A disagreement is kept as a doubtful "same" at 0.6: a pair that may be one subject is not split
  // on one AI's word, and the low confidence marks it as unsure to whoever acts on it.
  return sameAnswer{.Same = true,
                    .Confidence = 0.6,
                    .Reason = fmt::format("{} says {} ({}), {} says {} ({})", firstName, sameWords(first.Same),
                                          first.Reason, secondName, sameWords(second.Same), second.Reason)};
}

}  // namespace wv
