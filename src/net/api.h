// The reply and request helpers every JSON route uses.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "net/http.h"

namespace wv {

// A JSON body is decoded from at most this many bytes; a longer one is cut and so fails to decode. The
// server refuses bodies over their route's limit (1 MiB unless the route says otherwise) before they are
// read, so this only bounds routes that declare more.
inline constexpr std::size_t kMaxJSONBody = 8 << 20;

// Sends already-encoded JSON with the JSON content type, no caching, the status and a closing line feed.
void writeJSONText(Response& res, int status, std::string_view jsonText);

// Writes v as one JSON document followed by a line feed, with "Cache-Control: no-store".
template <class T>
void writeJSON(Response& res, int status, const T& v) {
  writeJSONText(res, status, json::encode(v));
}

// {"ok":true}, the answer of a change that has nothing else to say.
void writeOK(Response& res);

// writeJSON with {"error": text}.
void writeErr(Response& res, int status, std::string_view text);
void writeErr(Response& res, int status, const Error& err);

// The first JSON value of the body read into target (up to kMaxJSONBody bytes; keys without regard to
// letter case; unknown keys and anything after the value ignored).
Status readJSONBody(Request& req, std::string& body);
template <class T>
Status readJSON(Request& req, T& target) {
  std::string body;
  if (auto st = readJSONBody(req, body); !st) return st;
  return json::decodeFirst(body, target);
}

}  // namespace wv
