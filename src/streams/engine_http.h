// One request to the stream engine's HTTP API, on a connection of its own.
//
// Kept apart from the stream manager so that the HTTP library is compiled in this one file: callers
// see a status and a body, never a socket.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

struct EngineAnswer {
  int status = 0;
  std::string body;
  bool overLimit = false;  // the body was longer than the limit and is cut
};

// Sends `method target` to the engine at addr ("127.0.0.1:1984", "[::1]:1984", "localhost:1984",
// ":1984" for this machine) and reads the whole answer, keeping at most bodyLimit bytes of its body.
// Every wait ends with ctx: its cancellation or deadline fails the request at once. Connections ask
// the outbound policy first. The error names the method and the path (never the query, which may carry
// a camera link with its password) and why: "go2rtc GET /api/streams: connection refused".
Result<EngineAnswer> engineRequest(const Ctx& ctx, std::string_view addr, std::string_view method,
                                   std::string_view target, std::size_t bodyLimit);

}  // namespace wv
