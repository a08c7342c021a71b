// StreamManager's requests to the engine's API (through its EngineClient): status calls, the stream
// list, pictures and probes. Apart from the rest of the manager so that the JSON reader is compiled here.
#include "streams/streams.h"

#include <chrono>
#include <cstddef>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/links.h"
#include "net/url.h"
#include "streams/engine_client.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

constexpr Duration kClientTimeout = 10s;  // ping, Info, apiDo
constexpr Duration kFrameTimeout = 12s;
constexpr Duration kStreamProbeTimeout = 15s;
constexpr Duration kStatsFresh = 10s;  // figures older than this are not shown: the polls stopped
constexpr std::size_t kFrameLimit = 20 << 20;
constexpr std::size_t kInfoLimit = 64 << 20;
constexpr std::size_t kDropLimit = 1 << 20;  // answers we only need the status of

// The first 300 bytes of an answer, trimmed.
std::string answerText(std::string_view body) { return std::string(trimSpaceASCII(body.substr(0, 300))); }

Result<nlohmann::ordered_json> decodeObject(std::string_view body) {
  auto v = nlohmann::ordered_json::parse(body, nullptr, false);
  if (v.is_discarded()) return fail("decode go2rtc answer: invalid JSON");
  if (!v.is_object()) return fail("decode go2rtc answer: not a JSON object");
  return v;
}

}  // namespace

Result<int> StreamManager::apiStatus(std::string_view method, std::string_view pathQuery) {
  auto a = client_.call(Ctx(), method, pathQuery, kDropLimit, kClientTimeout);
  if (!a) return fail(a.error());
  return a->status;
}

bool StreamManager::ping() {
  if (!svc_) return false;
  auto st = apiStatus("GET", "/api");
  return st && *st == 200;
}

bool StreamManager::pingNow(const Ctx& ctx) {
  auto a = client_.direct(ctx, "GET", "/api", kDropLimit, kClientTimeout);
  return a && a->status == 200;
}

Status StreamManager::apiDo(std::string_view method, std::string_view pathQuery) {
  if (!svc_) return fail("the stream engine is not available");
  auto st = apiStatus(method, pathQuery);
  if (!st) return fail(st.error());
  if (*st >= 300) return fail("go2rtc {} {}: {}", method, splitTarget(pathQuery).path, *st);
  return {};
}

std::optional<nlohmann::ordered_json> StreamManager::Info(const Ctx& ctx) {
  if (!svc_) return std::nullopt;
  auto a = client_.call(ctx, "GET", "/api/streams", kInfoLimit, kClientTimeout);
  if (!a || a->overLimit || a->status < 200 || a->status >= 300) return std::nullopt;
  auto v = decodeObject(a->body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::map<std::string, StreamStat> StreamManager::StreamStats() { return client_.stats(kStatsFresh); }

bool StreamManager::answering() const { return client_.answering(); }

EngineSnapshot StreamManager::engineState() const { return client_.snapshot(); }

Result<std::string> StreamManager::Frame(const Ctx& ctx, std::string_view name) {
  if (!svc_) return fail("the stream engine is not available");
  auto a = client_.call(ctx, "GET", "/api/frame.jpeg?src=" + escapeQuery(name), kFrameLimit, kFrameTimeout);
  if (!a) return fail(a.error());
  // The engine's answer may name the camera's link: its password is masked.
  if (a->status != 200) return fail("snapshot failed: {}", redactLine(answerText(a->body)));
  if (a->overLimit) return fail("snapshot failed: the picture is larger than 20 MiB");
  const std::string& b = a->body;
  if (b.empty()) return fail("snapshot failed: empty picture");
  // Every JPEG starts with the start-of-image marker followed by another marker.
  if (b.size() < 3 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xD8 ||
      static_cast<unsigned char>(b[2]) != 0xFF) {
    return fail("snapshot failed: not a JPEG picture");
  }
  return std::move(a->body);
}

Result<nlohmann::ordered_json> StreamManager::Probe(const Ctx& ctx, std::string_view source) {
  if (!svc_) return fail("the stream engine is not available");
  auto a = client_.call(ctx, "GET", "/api/streams?src=" + escapeQuery(source) + "&video=all&audio=all&microphone",
                        kInfoLimit, kStreamProbeTimeout);
  if (!a) return fail(a.error());
  if (a->status < 200 || a->status >= 300) {
    // The engine's own words ("streams: wrong user/pass", ...), as the camera test shows them.
    std::string text = redactLine(answerText(a->body));
    if (text.empty()) return fail("go2rtc GET /api/streams: {}", a->status);
    return fail(text);
  }
  if (a->overLimit) return fail("decode go2rtc answer: too large");
  return decodeObject(a->body);
}

}  // namespace wv
