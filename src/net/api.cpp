/*
 * Replies with JSON: successes and errors alike pass through writeJSONText, so they share one
 * content type, the ban on caching and the closing line feed.
 */
#include "net/api.h"

namespace wv {

void writeJSONText(Response& res, int status, std::string_view jsonText) {
  // Headers and status go in before the body, because a large write can send the head, after which
  // setStatus does nothing.
  res.headers().set("Content-Type", "application/json");
  res.headers().set("Cache-Control", "no-store");
  res.setStatus(status);
  res.write(jsonText);
  res.write("\n");
}

void writeOK(Response& res) { writeJSONText(res, 200, R"({"ok":true})"); }

void writeErr(Response& res, int status, std::string_view text) {
  std::string body;
  json::Writer w(body);
  w.beginObject();
  w.key("error");
  w.value(text);
  w.endObject();
  writeJSONText(res, status, body);
}

void writeErr(Response& res, int status, const Error& err) { writeErr(res, status, err.message()); }

Status readJSONBody(Request& req, std::string& body) {
  auto got = req.readBody(kMaxJSONBody);
  if (!got) return fail(got.error());
  body = std::move(*got);
  return {};
}

}  // namespace wv
