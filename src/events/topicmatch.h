// The matching of MQTT topics against the filters rules listen on, shared with the MQTT link that
// hands the rules what it hears.
#pragma once

#include <string_view>

namespace wv {

// MQTT topic filters: "+" is one level, "#" all the remaining levels.
bool mqttTopicMatch(std::string_view filter, std::string_view topic);

}  // namespace wv
