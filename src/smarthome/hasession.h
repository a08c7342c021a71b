// The live link to Home Assistant over its WebSocket API (DeviceManager's session side).
#pragma once

#include <string>
#include <string_view>

namespace wv {

// The WebSocket address of a base address: trailing "/" cut, "https://" as "wss://" and "http://" as
// "ws://", then "/api/websocket".
std::string haWS(std::string_view base);

}  // namespace wv
