// Account linking through the maker's account service.
//
// Until it is built, this is its seam: no account service is known.
#pragma once

#include <string>

namespace wv {

class App;

// The account service's address once one is known; empty when none is.
inline std::string knownHub(App& app) {
  (void)app;
  return "";
}

}  // namespace wv
