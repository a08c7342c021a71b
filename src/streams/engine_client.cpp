/*
 * Asks the stream engine's HTTP API and keeps what was last learned under one mutex. poll()
 * fetches the stream list, has it parsed and stores figures, time and error together; snapshot(),
 * stats() and answering() read that state without a request. call() checks it first, then shares
 * one request among equal callers, while direct() goes straight to the engine. Two flags carry the
 * outcome: one for any answer at all, which opens or closes call(), and one for a usable list,
 * which governs stats().
 */
#include "streams/engine_client.h"

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "net/url.h"

namespace wv {

namespace {

constexpr std::size_t kStreamsLimit = 64 << 20;
constexpr std::size_t kFailuresKept = 256;

std::string keyOf(std::string_view method, std::string_view target) {
  std::string k(method);
  k += ' ';
  k += target;
  return k;
}

// "connection refused" of "go2rtc GET /api/streams: connection refused".
std::string_view reasonOf(const std::string& message) {
  std::string_view m = message;
  if (auto colon = m.find(": "); colon != std::string_view::npos) m.remove_prefix(colon + 2);
  return m;
}

}  // namespace

Result<std::map<std::string, StreamStat>> parseStreamStats(std::string_view body) {
  auto info = nlohmann::json::parse(body, nullptr, false);
  if (info.is_discarded()) return fail("decode go2rtc answer: invalid JSON");
  if (!info.is_object()) return fail("decode go2rtc answer: not a JSON object");
  std::map<std::string, StreamStat> out;
  for (const auto& [name, stream] : info.items()) {
    // The entry is made before the checks, so a stream whose value is null or malformed is still
    // listed, offline and with zero figures.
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
      // A producer with none of these three, such as one that shows just its source URL, leaves
      // the stream offline.
      if ((state != p.end() && state->is_string()) || (remote != p.end() && remote->is_string()) || hasReceivers) {
        st.online = true;
      }
      if (hasReceivers) {
        for (const auto& r : *receivers) {
          if (!r.is_object()) continue;
          auto codec = r.find("codec");
          if (codec == r.end() || !codec->is_object()) continue;
          auto codecName = codec->find("codec_name");
          if (codecName != codec->end() && codecName->is_string()) st.codecs.push_back(codecName->get<std::string>());
        }
      }
      if (auto b = p.find("bytes_recv"); b != p.end() && b->is_number()) st.bytes += b->get<double>();
    }
  }
  return out;
}

EngineClient::EngineClient(std::string addr, TimeSource& time) : addr_(std::move(addr)), time_(time) {}

// Members are destroyed in reverse order, flights_ before tasks_, so the tasks must have ended
// before either goes.
EngineClient::~EngineClient() { tasks_.stop(); }

Result<EngineAnswer> EngineClient::direct(const Ctx& ctx, std::string_view method, std::string_view target,
                                          std::size_t bodyLimit, Duration limit) {
  if (addr_.empty()) return fail("the stream engine is not available");
  auto a = engineRequest(withTimeout(ctx, limit), addr_, method, target, bodyLimit);
  if (a) {
    // It answers (the engine has just started): questions need not wait for the next poll to say so.
    std::lock_guard lock(mu_);
    reached_ = true;
  }
  return a;
}

// The caller must hold mu_. The poll's reason is put behind the caller's own method and path,
// without the query: after "go2rtc GET /api/streams: connection refused", a POST to
// "/api/frame?src=a" is refused with "go2rtc POST /api/frame: connection refused". The error code
// is the poll's.
std::optional<Error> EngineClient::refusedLocked(std::string_view method, std::string_view target) const {
  if (!polled_ || reached_) return std::nullopt;
  return Error(fmt::format("go2rtc {} {}: {}", method, splitTarget(target).path, reasonOf(pollErr_.message())),
               pollErr_.code());
}

Result<EngineAnswer> EngineClient::call(const Ctx& ctx, std::string_view method, std::string_view target,
                                        std::size_t bodyLimit, Duration limit) {
  if (addr_.empty()) return fail("the stream engine is not available");
  std::string key = keyOf(method, target);
  {
    std::lock_guard lock(mu_);
    if (auto refused = refusedLocked(method, target)) return fail(std::move(*refused));
    if (auto it = failed_.find(key); it != failed_.end()) {
      // With kFailFor at 3 s, a failure at 10.0 s is repeated to a caller at 12.9 s; at 13.0 s the
      // entry is dropped and the engine is asked again.
      if (time_.steady() - it->second.at < kFailFor) return fail(it->second.err);
      failed_.erase(it);
    }
  }
  // The key names the body limit too: callers that share a request read the same answer.
  key += ' ';
  key += std::to_string(bodyLimit);
  // The task may outlive the caller that started it, since a caller leaves when its own context
  // ends. Method and target are therefore copied into strings, and the request follows the context
  // handed to the task, not the caller's.
  auto r = flights_.join(ctx, key,
                       [this, m = std::string(method), t = std::string(target), bodyLimit, limit,
                        k = keyOf(method, target)](const Ctx& c) -> Result<EngineAnswer> {
                         auto a = engineRequest(withTimeout(c, limit), addr_, m, t, bodyLimit);
                         // A request that was ended from this side says nothing about the engine,
                         // so it is not remembered. The failure key leaves out the body limit, so
                         // a failure holds for the request at any limit.
                         if (!a && !c.done()) {
                           std::lock_guard lock(mu_);
                           // Keeps the map bounded when targets vary. Forgetting the remembered
                           // failures costs at most one more try for each.
                           if (failed_.size() >= kFailuresKept) failed_.clear();
                           failed_.insert_or_assign(k, Failure{a.error(), time_.steady()});
                         }
                         return a;
                       });
  if (!r && ctx.done()) {
    // The caller's own context ended first: said the way a request of its own would have.
    if (auto e = ctx.err(); e && r.error() == *e)
      return fail(Error(fmt::format("go2rtc {} {}: {}", method, splitTarget(target).path, e->message()), e->code()));
  }
  return r;
}

bool EngineClient::poll(const Ctx& ctx) {
  if (addr_.empty()) return false;
  auto a = engineRequest(withTimeout(ctx, kPollLimit), addr_, "GET", "/api/streams", kStreamsLimit);
  // Returns before any state is touched, so the last figures and flags stay. A deadline that ran
  // out is not a cancel and counts as a failed poll.
  if (auto e = ctx.err(); e && e->is(Errc::canceled)) return false;  // a stop, not the engine's doing
  // A placeholder; each branch below replaces it, the last one by parsing the body.
  Result<std::map<std::string, StreamStat>> stats = fail("");
  if (!a) {
    stats = fail(a.error());
  } else if (a->status != 200) {
    stats = fail("go2rtc GET /api/streams: {}", a->status);
  } else if (a->overLimit) {
    stats = fail("go2rtc GET /api/streams: the answer is larger than 64 MiB");
  } else if (stats = parseStreamStats(a->body); !stats) {
    stats = fail("go2rtc GET /api/streams: {}", stats.error().message());
  }
  std::lock_guard lock(mu_);
  polled_ = true;
  // An answer of status 500 sets reached_ but not answering_: call() still goes through to the
  // engine, while stats() gives nothing.
  reached_ = a.has_value();
  answering_ = stats.has_value();
  // A failed poll leaves stats_ and statsAt_ alone, so snapshot() goes on showing the last good
  // figures with a growing age.
  if (stats) {
    stats_ = std::move(*stats);
    statsAt_ = time_.steady();
    pollErr_ = Error("");
  } else {
    pollErr_ = stats.error();
  }
  return answering_;
}

EngineSnapshot EngineClient::snapshot() const {
  std::lock_guard lock(mu_);
  EngineSnapshot s;
  s.polled = polled_;
  s.answering = answering_;
  s.error = pollErr_.message();
  s.stats = stats_;
  if (statsAt_) s.age = time_.steady() - *statsAt_;
  return s;
}

std::map<std::string, StreamStat> EngineClient::stats(Duration maxAge) const {
  std::lock_guard lock(mu_);
  // Figures exactly maxAge old still count. The answering_ test comes on top of the age, so one
  // failed poll hides even fresh figures here.
  if (!answering_ || !statsAt_ || time_.steady() - *statsAt_ > maxAge) return {};
  return stats_;
}

bool EngineClient::answering() const {
  std::lock_guard lock(mu_);
  return answering_;
}

}  // namespace wv
