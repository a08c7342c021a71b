// The live link to Home Assistant over its WebSocket API (DeviceManager's session side).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wv {

class Ctx;

// The WebSocket address of a base address: trailing "/" cut, "https://" as "wss://" and "http://" as
// "ws://", then "/api/websocket".
std::string haWS(std::string_view base);

// Runs a blocking step that nothing can interrupt (the name look-up) on a thread of its own and waits
// for it until the context ends or `until` passes: then the error ("timed out" for the limit), and the
// step is left to finish alone, so whatever it writes must be shared with it, not borrowed.
Status haAwait(const Ctx& ctx, std::chrono::steady_clock::time_point until, std::function<void()> step);

}  // namespace wv
