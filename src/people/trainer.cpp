// Training runs: one unit of AI work at a time, handed to its step's worker.
#include "people/trainer.h"

#include "people/people.h"

namespace wv {

Error errNeedConsent() { return Error("confirm first that photos may be sent"); }
bool isNeedConsent(const Error& e) { return e.message() == "confirm first that photos may be sent"; }

std::string_view trainStepName(std::string_view step) {
  if (step == "junk") return "Removing photos that aren't people, cars or animals";
  if (step == "dupes") return "Looking for duplicates";
  if (step == "describe") return "Describing each one";
  if (step == "collections") return "Checking collections";
  return {};
}

Result<TrainState> PeopleTrainer::Start(const std::vector<std::string>&, std::string_view, std::string_view, bool) {
  return fail("people training is not available yet");
}
void PeopleTrainer::Pause() {}
void PeopleTrainer::Stop() {}
Status PeopleTrainer::Resume() { return fail("there is no paused run"); }
TrainState PeopleTrainer::state() { return {}; }

unitResult People::doUnit(const Ctx& ctx, const AIProvider& account, std::string_view model, std::string_view run,
                          std::string_view step, const trainUnit& unit) {
  if (step == "junk") return junkUnit(ctx, account, model, run, unit);
  if (step == "dupes") return judgePair(ctx, account, model, run, unit.A, unit.B);
  if (step == "describe") return describeUnit(ctx, account, model, run, unit.A);
  if (step == "collections") return collectionUnit(ctx, account, model, run, unit);
  return {};
}

}  // namespace wv
