#include "smarthome/voice.h"

#include "core/http.h"

namespace wv {

void hRulesWho(App&, Request&, Response& res) {
  res.setStatus(501);
  res.headers().set("Content-Type", "application/json");
  res.headers().set("Cache-Control", "no-store");
  res.write("{\"error\":\"the named identities are not available yet\"}\n");
}

}  // namespace wv
