#include "smarthome/voice.h"

#include "core/http.h"

namespace wv {

void hRulesWho(App&, Request&, Response& res) {
  notAvailableYet(res, "the named identities are not available yet");
}

}  // namespace wv
