#include "events/devicealerts.h"

#include "base/hash.h"

namespace wv {

std::string pushDeviceID(std::string_view endpoint) { return "p-" + sha256Hex(endpoint).substr(0, 16); }

}  // namespace wv
