// The Home Assistant session: one WebSocket connection at a time, authenticated with the long-lived
// token, that loads every entity's state and then follows the state changes. The states are cached
// whole; bound devices get each new state and the rules hear of every change after the first list.
//
// The connection runs on an io_context of the session's own thread. Home Assistant's own ping finds a
// connection that died without a word: the socket would otherwise look open, and the states would
// stay frozen, for ever.
#include "smarthome/hasession.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "base/ctx.h"
#include "base/json.h"
#include "base/log.h"
#include "base/outbound.h"
#include "base/text.h"
#include "core/settings.h"
#include "net/url.h"
#include "smarthome/devices.h"
#include "smarthome/haentity.h"

namespace wv {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;
using namespace std::chrono_literals;

constexpr auto kHandshakeLimit = 10s;
// A whole state list of a large house fits many times over.
constexpr std::size_t kMaxMessage = 64 << 20;

std::string replaceFirst(std::string s, std::string_view from, std::string_view to) {
  if (auto pos = s.find(from); pos != std::string::npos) s.replace(pos, from.size(), to);
  return s;
}

std::string encodeObject(std::initializer_list<std::pair<std::string_view, std::string_view>> texts, int id = 0) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  if (id > 0) {
    w.key("id");
    w.value(id);
  }
  for (const auto& [k, v] : texts) {
    w.key(k);
    w.value(v);
  }
  w.endObject();
  return out;
}

// One message of the session as the reading loop takes it apart.
struct Incoming {
  int64_t id = 0;
  std::string type;
  std::optional<json::Node> result;
  std::string entity;                 // event.data.entity_id
  std::optional<json::Node> newState;  // event.data.new_state when it is an object
};

Incoming takeApart(const json::Node& root) {
  Incoming m;
  if (auto id = jsonMember(root, "id"); id && id->kind() == json::Node::Kind::number)
    id->toInt(m.id, INT64_MIN, INT64_MAX);
  m.type = jsonText(root, "type");
  m.result = jsonMember(root, "result");
  if (auto ev = jsonMember(root, "event")) {
    if (auto data = jsonMember(*ev, "data")) {
      m.entity = jsonText(*data, "entity_id");
      if (auto ns = jsonMember(*data, "new_state"); ns && ns->kind() == json::Node::Kind::object) m.newState = ns;
    }
  }
  return m;
}

// A state's word for a device of this kind: Home Assistant's "on" and "off" in the device's own words.
std::string translateState(std::string_view kind, const std::string& state) {
  struct Row {
    std::string_view kind, on, off;
  };
  static constexpr Row kRows[] = {{"contact", "open", "closed"},  {"garage", "open", "closed"},
                                  {"motion", "detected", "clear"}, {"button", "pressed", "idle"},
                                  {"doorbell", "pressed", "idle"}, {"leak", "wet", "clear"},
                                  {"smoke", "smoke", "clear"},     {"lock", "unlocked", "locked"}};
  if (state != "on" && state != "off") return state;
  for (const Row& r : kRows)
    if (r.kind == kind) return std::string(state == "on" ? r.on : r.off);
  return state;
}

// One connection to Home Assistant on a stream of type S (plain TCP or TLS under the WebSocket).
template <class S>
class Link {
 public:
  template <class... A>
  explicit Link(asio::io_context& ioc, A&&... a) : ioc_(ioc), ws_(std::forward<A>(a)...) {
    ws_.read_message_max(kMaxMessage);
  }

  websocket::stream<S>& ws() { return ws_; }
  beast::tcp_stream& tcp() { return beast::get_lowest_layer(ws_); }

  // Runs the io_context until the operation that sets done has completed.
  void runUntil(const bool& done) {
    while (!done) ioc_.run_one();
  }

  ErrorCode read(std::string& out) {
    bool done = false;
    ErrorCode ec;
    buf_.clear();
    ws_.async_read(buf_, [&](ErrorCode e, std::size_t) {
      ec = e;
      done = true;
    });
    runUntil(done);
    if (!ec) out = beast::buffers_to_string(buf_.data());
    return ec;
  }

  ErrorCode write(const std::string& text) {
    bool done = false;
    ErrorCode ec;
    ws_.text(true);
    ws_.async_write(asio::buffer(text), [&](ErrorCode e, std::size_t) {
      ec = e;
      done = true;
    });
    runUntil(done);
    return ec;
  }

 private:
  asio::io_context& ioc_;
  websocket::stream<S> ws_;
  beast::flat_buffer buf_;
};

}  // namespace

std::string haWS(std::string_view base) {
  std::string s(base);
  while (!s.empty() && s.back() == '/') s.pop_back();
  s = replaceFirst(std::move(s), "https://", "wss://");
  s = replaceFirst(std::move(s), "http://", "ws://");
  return s + "/api/websocket";
}

void DeviceManager::setHALink(bool ok, std::optional<std::string> err) {
  std::lock_guard lock(haMu_);
  haOK_ = ok;
  if (err) haErr_ = std::move(*err);
}

void DeviceManager::runHA(const Ctx& ctx, const HACfg& cfg) {
  Duration wait = 5s;
  while (!ctx.done()) {
    Status st = haSession(ctx, cfg);
    setHALink(false, st ? std::string("the session ended") : st.error().message());
    if (!haWait_(ctx, wait)) return;
    // Never shortened again, not even after a long session: a flapping Home Assistant is not hammered.
    if (wait < 120s) wait *= 2;
  }
}

namespace {

// What a session needs of the manager while it reads.
struct SessionHooks {
  DeviceManager& dm;
  Duration pingEvery, pongWithin;
  std::function<void()> connected;
};

template <class S>
Status runSession(Link<S>& link, asio::io_context& ioc, const HACfg& cfg, const SessionHooks& h) {
  std::string msg;
  // Greeting and authentication fall under the handshake limit too: a peer that accepts the upgrade
  // and then says nothing would otherwise hold the session before the ping can find it.
  if (auto ec = link.read(msg)) return fail("read: {}", ec.message());
  if (auto ec = link.write(encodeObject({{"type", "auth"}, {"access_token", cfg.Token}})))
    return fail("write: {}", ec.message());
  if (auto ec = link.read(msg)) return fail("read: {}", ec.message());
  {
    json::Document doc;
    if (!doc.parse(msg) || jsonText(doc.root(), "type") != "auth_ok") return fail("Home Assistant refused the token");
  }
  link.tcp().expires_never();
  link.write(encodeObject({{"type", "get_states"}}, 1));
  link.write(encodeObject({{"type", "subscribe_events"}, {"event_type", "state_changed"}}, 2));
  h.connected();

  // Home Assistant's own ping: one in flight at a time, the next one after its pong. The pong's limit
  // counts only the time spent waiting in the read: the time the session spends on the messages it got
  // (a bound device's state may wait for the MQTT broker) says nothing about the connection.
  asio::steady_timer pingTimer(ioc), pongTimer(ioc);
  int64_t nextID = 3, awaiting = 0;
  std::string pingText;
  Duration pongLeft{};                              // of the limit, while a ping is awaited
  std::chrono::steady_clock::time_point armedAt{};  // when the pong timer was last armed
  uint64_t pongArm = 0;                             // the arming a firing belongs to: a stale one ends nothing
  bool expired = false;
  auto armPong = [&] {
    armedAt = std::chrono::steady_clock::now();
    expired = false;
    pongTimer.expires_after(std::max(pongLeft, Duration::zero()));
    pongTimer.async_wait([&, arm = ++pongArm](ErrorCode ec) {
      if (ec || arm != pongArm || awaiting == 0) return;
      // Only the read is stopped: a frame already on its way still completes it, and a pong among
      // them keeps the session.
      expired = true;
      link.tcp().cancel();
    });
  };
  std::function<void()> armPing = [&] {
    pingTimer.expires_after(h.pingEvery);
    pingTimer.async_wait([&](ErrorCode ec) {
      if (ec) return;
      awaiting = nextID++;
      pingText = encodeObject({{"type", "ping"}}, static_cast<int>(awaiting));
      link.ws().async_write(asio::buffer(pingText), [](ErrorCode, std::size_t) {});
      pongLeft = h.pongWithin;
      armPong();  // the ping goes out while the session waits in a read
    });
  };
  auto pingLost = [&] {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(h.pongWithin).count();
    return ms % 1000 == 0 ? fmt::format("Home Assistant did not answer a ping within {} s", ms / 1000)
                          : fmt::format("Home Assistant did not answer a ping within {} ms", ms);
  };
  armPing();
  for (;;) {
    // A ping awaited since an earlier read goes on with the time it has left.
    if (awaiting != 0) armPong();
    auto ec = link.read(msg);
    if (awaiting != 0) {
      pongLeft -= std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - armedAt);
      ++pongArm;  // the time between reads does not count
      pongTimer.cancel();
    }
    if (ec && expired) return fail(pingLost());
    if (ec) return fail("read: {}", ec.message());
    json::Document doc;
    if (auto st = doc.parse(msg); !st) return fail("decode: {}", st.error().message());
    const Incoming m = takeApart(doc.root());
    if (m.type == "pong" && m.id == awaiting && awaiting != 0) {
      awaiting = 0;
      pongTimer.cancel();
      armPing();
    } else if (m.id == 1 && m.type == "result") {
      if (!m.result || m.result->kind() != json::Node::Kind::array) continue;
      // Made outside the lock; stored under one short hold.
      std::vector<std::pair<std::string, std::shared_ptr<const HARecord>>> recs, stored;
      recs.reserve(m.result->size());
      for (std::size_t i = 0; i < m.result->size(); ++i) {
        json::Node rec = m.result->at(i);
        auto id = jsonMember(rec, "entity_id");
        const bool named = id && id->kind() == json::Node::Kind::string;
        std::string entity = named ? std::string(id->str()) : std::string();
        recs.emplace_back(entity, std::make_shared<const HARecord>(makeHARecord(entity, rec)));
        if (named) stored.push_back(recs.back());
      }
      h.dm.haStore(std::move(stored));
      // No rule hears of the first list: it is what was, not a change.
      for (const auto& [entity, rec] : recs) h.dm.haApply(entity, *rec);
    } else if (m.type == "event" && m.newState) {
      auto rec = std::make_shared<const HARecord>(makeHARecord(m.entity, *m.newState));
      h.dm.haStore({{m.entity, rec}});
      h.dm.haApply(m.entity, *rec);
      h.dm.haFire(m.entity, *rec);
    }
  }
}

}  // namespace

Status haAwait(const Ctx& ctx, std::chrono::steady_clock::time_point until, std::function<void()> step) {
  struct Shared {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
  };
  auto shared = std::make_shared<Shared>();
  std::thread([shared, step = std::move(step)] {
    step();
    std::lock_guard lock(shared->mu);
    shared->done = true;
    shared->cv.notify_all();
  }).detach();
  std::unique_lock lock(shared->mu);
  if (ctx.waitUntil(shared->cv, lock, until, [&] { return shared->done; })) return {};
  if (auto e = ctx.err()) return fail(*e);
  return fail("timed out");
}

Status DeviceManager::haSession(const Ctx& ctx, const HACfg& cfg) {
  const std::string address = haWS(trimSpaceASCII(cfg.URL));
  auto url = parseURL(address);
  if (!url || (url->scheme != "ws" && url->scheme != "wss") || url->hostname().empty())
    return fail("not a Home Assistant address: {}", address);
  const bool tls = url->scheme == "wss";
  const std::string host = url->hostname();
  std::string port = url->port();
  if (port.empty()) port = tls ? "443" : "80";
  std::string target = url->rawPath.empty() ? "/" : url->rawPath;
  if (!url->rawQuery.empty()) target += "?" + url->rawQuery;
  if (auto st = checkOutbound(host); !st) return st;

  asio::io_context ioc;
  auto guard = asio::make_work_guard(ioc);
  ErrorCode ec;
  // One limit for the look-up, the connection and both handshakes.
  const auto handshakeEnd = std::chrono::steady_clock::now() + kHandshakeLimit;
  // The look-up blocks in the C library, which nothing interrupts, and a resolver of this io_context
  // would be joined when the io_context goes: it runs on a thread of its own that is left to finish
  // alone when the context ends or the limit passes first.
  struct Found {
    ErrorCode ec;
    std::vector<tcp::endpoint> endpoints;
  };
  auto found = std::make_shared<Found>();
  Status looked = haAwait(ctx, handshakeEnd, [found, host, port] {
    asio::io_context io;
    tcp::resolver resolver(io);
    auto results = resolver.resolve(host, port, found->ec);
    for (const auto& e : results) found->endpoints.push_back(e.endpoint());
  });
  if (!looked) {
    if (ctx.done()) return fail(*ctx.err());
    return fail("dial {}: {}", address, looked.error().message());
  }
  if (found->ec) return fail("dial {}: {}", address, found->ec.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& e : found->endpoints)
    if (checkOutboundAddr(e.data())) endpoints.push_back(e);
  if (endpoints.empty()) return fail("dial {}: no allowed address", address);

  const SessionHooks hooks{*this, haPingEvery_, haPongWithin_, [this] {
                             setHALink(true, std::string());
                             logLine("home assistant connected");
                           }};
  const std::string hostHeader = url->host;

  auto dial = [&](auto& link, auto&& tlsStep) -> Status {
    // The watcher: the end of the context closes the connection, whatever the session is waiting for.
    std::stop_callback watcher(ctx.stopToken(), [&] {
      asio::post(ioc, [&] { link.tcp().close(); });
    });
    link.tcp().expires_at(handshakeEnd);
    bool done = false;
    link.tcp().async_connect(endpoints, [&](ErrorCode e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    link.runUntil(done);
    if (ctx.done()) return fail(*ctx.err());
    if (ec) return fail("dial {}: {}", address, ec.message());
    if (auto st = tlsStep(link); !st) return st;
    done = false;
    link.ws().async_handshake(hostHeader, target, [&](ErrorCode e) {
      ec = e;
      done = true;
    });
    link.runUntil(done);
    if (ctx.done()) return fail(*ctx.err());
    if (ec) return fail("dial {}: {}", address, ec.message());
    Status st = runSession(link, ioc, cfg, hooks);
    if (ctx.done()) return fail(*ctx.err());
    return st;
  };

  Status st;
  if (!tls) {
    Link<beast::tcp_stream> link(ioc, ioc);
    st = dial(link, [](auto&) -> Status { return {}; });
  } else {
    asio::ssl::context ssl(asio::ssl::context::tls_client);
    // The error_code forms: a failure here is this session's dial error, never an exception on its thread.
    if (ssl.set_default_verify_paths(ec); ec) return fail("dial {}: {}", address, ec.message());
    if (ssl.set_verify_mode(asio::ssl::verify_peer, ec); ec) return fail("dial {}: {}", address, ec.message());
    Link<beast::ssl_stream<beast::tcp_stream>> link(ioc, ioc, ssl);
    st = dial(link, [&](auto& l) -> Status {
      auto& s = l.ws().next_layer();
      if (!isIP(host)) SSL_set_tlsext_host_name(s.native_handle(), host.c_str());
      if (s.set_verify_callback(asio::ssl::host_name_verification(host), ec); ec)
        return fail("dial {}: {}", address, ec.message());
      bool done = false;
      s.async_handshake(asio::ssl::stream_base::client, [&](ErrorCode e) {
        ec = e;
        done = true;
      });
      l.runUntil(done);
      if (ctx.done()) return fail(*ctx.err());
      if (ec) return fail("dial {}: {}", address, ec.message());
      return {};
    });
  }
  if (st) return fail("the session ended");
  return st;
}

void DeviceManager::haStore(std::vector<std::pair<std::string, std::shared_ptr<const HARecord>>> recs) {
  // The old records are released after the lock: freeing thousands of them is no work for a writer's hold.
  std::vector<std::shared_ptr<const HARecord>> old;
  old.reserve(recs.size());
  std::unique_lock lock(mu_);
  for (auto& [id, rec] : recs) {
    auto& slot = haStates_[id];
    old.push_back(std::exchange(slot, std::move(rec)));
  }
  lock.unlock();
}

void DeviceManager::haApply(std::string_view entity, const HARecord& rec) {
  // A record without an entity id binds nothing, not even a device whose entity is not set yet.
  if (entity.empty()) return;
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, e] : devices_)
      if (e.dev.Source == "homeassistant" && e.dev.HA && e.dev.HA->EntityID == entity) ids.push_back(id);
  }
  std::optional<json::Raw> attrs;
  if (!rec.attributes.text.empty()) attrs = rec.attributes;
  for (const std::string& id : ids) {
    auto dev = Get(id);
    if (!dev) continue;
    SetState(id, translateState(dev->Kind, rec.state), attrs);
  }
}

void DeviceManager::haFire(std::string_view entity, const HARecord& rec) {
  if (!svc_ || !svc_->wantsHA || !svc_->fireHA || !svc_->wantsHA()) return;
  std::string payload;
  json::Writer w(payload);
  w.beginObject();
  w.key("name");
  w.value(rec.entity ? std::string_view(rec.entity->Name) : std::string_view());
  w.key("readable");
  w.value(rec.entity ? std::string_view(rec.entity->Readable) : std::string_view());
  w.endObject();
  svc_->fireHA(std::string(entity), rec.state, json::Raw{std::move(payload)});
}

std::vector<json::Raw> DeviceManager::HAEntities() {
  std::vector<json::Raw> out;
  std::shared_lock lock(mu_);
  out.reserve(haStates_.size());
  for (const auto& [id, rec] : haStates_) out.push_back(rec->row);
  return out;
}

std::optional<HAState> DeviceManager::haStateOf(std::string_view entity) {
  std::shared_ptr<const HARecord> rec;
  {
    std::shared_lock lock(mu_);
    auto it = haStates_.find(std::string(entity));
    if (it == haStates_.end()) return std::nullopt;
    rec = it->second;
  }
  return HAState{rec->state, rec->attributes};
}

}  // namespace wv
