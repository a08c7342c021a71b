/*
 * Account lookup that ignores the id and returns an error Result.
 */
#include "ai/ai.h"

#include "core/settings.h"

namespace wv {

Result<AIProvider> AIManager::provider(std::string_view accountID) {
  (void)accountID;
  return fail("the AI gateway is not available yet");
}

}  // namespace wv
