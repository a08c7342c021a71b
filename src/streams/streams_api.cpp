// StreamManager's requests to the engine's API: status calls, the stream list and its figures,
// pictures and probes. Apart from the rest of the manager so that the JSON reader is compiled here.
#include "streams/streams.h"

#include <chrono>
#include <cstddef>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "core/links.h"
#include "net/url.h"
#include "streams/engine_http.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

constexpr Duration kClientTimeout = 10s;  // ping, Info, apiDo
constexpr Duration kFrameTimeout = 12s;
constexpr Duration kProbeTimeout = 15s;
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
  auto a = engineRequest(withTimeout(Ctx(), kClientTimeout), apiAddr(), method, pathQuery, kDropLimit);
  if (!a) return fail(a.error());
  return a->status;
}

bool StreamManager::ping() {
  if (!a_) return false;
  auto st = apiStatus("GET", "/api");
  return st && *st == 200;
}

Status StreamManager::apiDo(std::string_view method, std::string_view pathQuery) {
  if (!a_) return fail("the stream engine is not available");
  auto st = apiStatus(method, pathQuery);
  if (!st) return fail(st.error());
  if (*st >= 300) return fail("go2rtc {} {}: {}", method, splitTarget(pathQuery).path, *st);
  return {};
}

std::optional<nlohmann::ordered_json> StreamManager::Info(const Ctx& ctx) {
  if (!a_) return std::nullopt;
  auto a = engineRequest(withTimeout(ctx, kClientTimeout), apiAddr(), "GET", "/api/streams", kInfoLimit);
  if (!a || a->overLimit || a->status < 200 || a->status >= 300) return std::nullopt;
  auto v = decodeObject(a->body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::map<std::string, StreamStat> StreamManager::StreamStats(const Ctx& ctx) {
  std::lock_guard lock(statsMu_);
  const TimePoint t = now();
  if (statsAt_ != TimePoint{} && t - statsAt_ < std::chrono::seconds(1)) return stats_;
  stats_ = readStats(ctx);
  statsAt_ = t;
  return stats_;
}

std::map<std::string, StreamStat> StreamManager::readStats(const Ctx& ctx) {
  std::map<std::string, StreamStat> out;
  auto info = Info(ctx);
  if (!info) return out;
  for (const auto& [name, stream] : info->items()) {
    StreamStat& st = out[name];
    if (!stream.is_object()) continue;
    if (auto c = stream.find("consumers"); c != stream.end() && c->is_array()) {
      st.consumers = static_cast<int>(c->size());
    }
    auto producers = stream.find("producers");
    if (producers == stream.end() || !producers->is_array()) continue;
    for (const auto& p : *producers) {
      if (!p.is_object()) continue;
      auto state = p.find("state");
      auto remote = p.find("remote_addr");
      auto receivers = p.find("receivers");
      bool hasReceivers = receivers != p.end() && receivers->is_array();
      if ((state != p.end() && state->is_string()) || (remote != p.end() && remote->is_string()) || hasReceivers) {
        st.online = true;
      }
      if (hasReceivers) {
        for (const auto& r : *receivers) {
          if (!r.is_object()) continue;
          auto codec = r.find("codec");
          if (codec == r.end() || !codec->is_object()) continue;
          auto name = codec->find("codec_name");
          if (name != codec->end() && name->is_string()) st.codecs.push_back(name->get<std::string>());
        }
      }
      if (auto b = p.find("bytes_recv"); b != p.end() && b->is_number()) st.bytes += b->get<double>();
    }
  }
  return out;
}

Result<std::string> StreamManager::Frame(const Ctx& ctx, std::string_view name) {
  if (!a_) return fail("the stream engine is not available");
  auto a = engineRequest(withTimeout(ctx, kFrameTimeout), apiAddr(), "GET",
                         "/api/frame.jpeg?src=" + escapeQuery(name), kFrameLimit);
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
  if (!a_) return fail("the stream engine is not available");
  auto a = engineRequest(withTimeout(ctx, kProbeTimeout), apiAddr(), "GET",
                         "/api/streams?src=" + escapeQuery(source) + "&video=all&audio=all&microphone",
                         kInfoLimit);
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
