// The HTTP side of the stand-in engine: its API (the paths the server and its live proxy use) and the
// control port tests drive it with. README.md lists both.
#pragma once

#include <functional>
#include <string>

#include "net/http.h"
#include "net/url.h"
#include "engine.h"

namespace wv::fake {

// Every request is recorded in the engine's request log before it is answered.
Handler apiHandler(Engine& engine);

// exitNow ends the process at once with the given code, after the answer has gone out.
Handler controlHandler(Engine& engine, std::function<void(int)> exitNow);

// /api/ws: the WebSocket upgrade, then messages until either side closes (ws.cpp).
void serveWebSocket(Engine& engine, Request& req, Response& res);

// A JPEG of colour bars at the stream's size.
std::string testPatternJpeg(const Media& m);

// A plain-text error answer the way the engine writes them: the text, a line end, no sniffing.
void textError(Response& res, int status, std::string_view text);

}  // namespace wv::fake
