// Placeholder until its helper writes it.
#include "core/settings.h"
#include "people/people.h"
namespace wv {
Result<AIProvider> People::pickProvider(std::string_view) { return fail("not built"); }
bool People::consented(const AIProvider&) { return false; }
bool People::consentedAll(const AIProvider&) { return false; }
void People::giveConsent(const AIProvider&) {}
void People::giveConsent1(const AIProvider&) {}
std::string People::privacyNotice(const AIProvider&) { return {}; }
}  // namespace wv
