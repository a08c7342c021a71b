#include "ai/ai_models_routes.h"

#include <algorithm>
#include <utility>

#include "ai/ai_models.h"
#include "core/router.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "net/api.h"

namespace wv {

void hAIModels(const Settings& stored, Route& r) {
  AIProvider account;
  (void)readJSON(r.req, account);  // what decoded is asked; an unreadable body asks for nothing
  if (!account.ID.empty()) {
    auto it = std::find_if(stored.AI.Providers.begin(), stored.AI.Providers.end(),
                           [&](const AIProvider& p) { return p.ID == account.ID; });
    if (it != stored.AI.Providers.end()) {
      if (account.Kind.empty()) account.Kind = it->Kind;
      if (account.BaseURL.empty()) account.BaseURL = it->BaseURL;
    }
  }
  keepProviderKey(account, stored.AI.Providers);
  if (account.ID == "plan-claude") account.Kind = "claude-plan";
  if (account.ID == "plan-chatgpt") account.Kind = "chatgpt-plan";
  if (kindNeedsKey(account.Kind) && account.APIKey.empty())
    return writeErr(r.res, 400, "Paste the API key first");
  auto list = ListModels(r.req.ctx(), account);
  if (!list) return writeErr(r.res, 400, list.error());
  writeJSON(r.res, 200, *list);
}

void routesAIModels(Router& r, std::function<std::shared_ptr<const Settings>()> settings) {
  // The account as edited, custom instructions and all; the list is asked of an outside service, so
  // no handler slot is held meanwhile.
  r.route("POST /api/ai/models", "admin", [settings = std::move(settings)](Route& rt) { hAIModels(*settings(), rt); },
          {.bodyLimit = 64 << 10, .longLived = true});
}

}  // namespace wv
