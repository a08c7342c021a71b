// Account linking through the maker's account service.
//
// Until it is built, this is its seam: the service is known only through WV_HUB_URL.
#pragma once

#include <cstdlib>
#include <string>

namespace wv {

class App;

// The account service's address once one is known; empty when none is. WV_HUB_URL, when set, names
// it (trailing "/" removed).
inline std::string knownHub(App& app) {
  (void)app;
  const char* env = std::getenv("WV_HUB_URL");
  std::string url = env ? env : "";
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace wv
