// fake-homeassistant: a stand-in for Home Assistant, for tests, on 127.0.0.1. Its WebSocket API at
// /api/websocket (greeting, auth, get_states, subscribe_events, ping) and its REST API (services,
// /api/config, /api/states, /api/tts_get_url and the audio it names) answer as the control port says,
// and every call is recorded. See README.md.
//
//   fake-homeassistant [-token <t>]
//
// Once both ports listen it prints {"port":<n>,"control":<n>} and a line end on standard output.
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "../fake_main.h"
#include "net/http.h"
#include "net/url.h"

using namespace wv;
using namespace wv::fake;
using nlohmann::ordered_json;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// A short WAV of silence: audio that ffmpeg reads.
std::string silenceWAV() {
  const uint32_t rate = 8000, n = 1600;
  std::string w = "RIFF";
  auto u32 = [&](uint32_t v) { for (int i = 0; i < 4; ++i) w += static_cast<char>((v >> (8 * i)) & 0xff); };
  auto u16 = [&](uint16_t v) { for (int i = 0; i < 2; ++i) w += static_cast<char>((v >> (8 * i)) & 0xff); };
  u32(36 + n * 2);
  w += "WAVEfmt ";
  u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
  w += "data";
  u32(n * 2);
  w.append(n * 2, '\0');
  return w;
}

class Service;

// One authenticated WebSocket connection; its own thread runs its io_context.
struct WsConn {
  asio::io_context& ioc;
  websocket::stream<tcp::socket>& ws;
  std::deque<std::string> out;
  bool writing = false;

  // Queues a text; only on the connection's own thread.
  void send(std::string text) {
    out.push_back(std::move(text));
    if (!writing) next();
  }
  void next() {
    if (out.empty()) {
      writing = false;
      return;
    }
    writing = true;
    ws.text(true);
    ws.async_write(asio::buffer(out.front()), [this](ErrorCode ec, std::size_t) {
      if (ec) return;
      out.pop_front();
      next();
    });
  }
};

class Service {
 public:
  std::string token = "good-token";
  int port = 0;

  void record(ordered_json r) {
    std::lock_guard lock(mu_);
    requests_.push_back(r.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  }

  // ---- The main port: HTTP and the WebSocket ----
  void serveConnection(std::unique_ptr<asio::io_context> ioc, tcp::socket sock) {
    beast::flat_buffer buf;
    for (;;) {
      bhttp::request<bhttp::string_body> req;
      ErrorCode ec;
      bhttp::read(sock, buf, req, ec);
      if (ec) return;
      if (websocket::is_upgrade(req) && req.target() == "/api/websocket") return serveWS(*ioc, std::move(sock), req);
      auto res = serveREST(req);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      bhttp::write(sock, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  bhttp::response<bhttp::string_body> serveREST(const bhttp::request<bhttp::string_body>& req) {
    const std::string target(req.target());
    const std::string auth(req[bhttp::field::authorization]);
    record({{"method", std::string(req.method_string())},
            {"path", target},
            {"authorization", auth},
            {"contentType", std::string(req[bhttp::field::content_type])},
            {"body", req.body()}});
    bhttp::response<bhttp::string_body> res{bhttp::status::ok, req.version()};
    res.set(bhttp::field::content_type, "application/json");
    std::lock_guard lock(mu_);
    if (auth != "Bearer " + token) {
      res.result(bhttp::status::unauthorized);
      res.set(bhttp::field::content_type, "text/plain");
      res.body() = "401: Unauthorized";
      return res;
    }
    if (target.rfind("/api/services/", 0) == 0) {
      // An answer set for this one service wins; one set for announcements only applies to calls
      // that ask to announce.
      const std::string name = target.substr(std::strlen("/api/services/"));
      const ordered_json data = ordered_json::parse(req.body(), nullptr, false);
      const bool announce = data.is_object() && (data.contains("announce") && data["announce"].is_boolean() && data["announce"].get<bool>());
      auto it = announce ? perService_.find(name + "+announce") : perService_.end();
      if (it == perService_.end()) it = perService_.find(name);
      res.result(static_cast<unsigned>(it == perService_.end() ? serviceStatus_ : it->second.first));
      res.body() = it == perService_.end() ? serviceBody_ : it->second.second;
    } else if (target == "/api/config" && req.method() == bhttp::verb::get) {
      res.body() = ordered_json{{"version", "2026.12.0"}, {"location_name", "Home"}}.dump();
    } else if (target == "/api/states" && req.method() == bhttp::verb::get) {
      res.body() = statesLocked().dump();
    } else if (target == "/api/tts_get_url" && req.method() == bhttp::verb::post) {
      const std::string path = "/api/tts_proxy/speech.wav";
      res.body() = !ttsAnswer_.empty()
                       ? ttsAnswer_
                       : ordered_json{{"url", "http://127.0.0.1:" + std::to_string(port) + path}, {"path", path}}.dump();
    } else if (target == "/api/tts_proxy/speech.wav" && req.method() == bhttp::verb::get) {
      res.set(bhttp::field::content_type, "audio/wav");
      res.body() = silenceWAV();
    } else {
      res.result(bhttp::status::not_found);
      res.body() = R"({"message":"not found"})";
    }
    return res;
  }

  void serveWS(asio::io_context& ioc, tcp::socket sock, const bhttp::request<bhttp::string_body>& req) {
    websocket::stream<tcp::socket> ws(std::move(sock));
    ErrorCode ec;
    ws.accept(req, ec);
    if (ec) return;
    ws.text(true);
    ws.write(asio::buffer(std::string(R"({"type":"auth_required","ha_version":"2026.12.0"})")), ec);
    beast::flat_buffer buf;
    ws.read(buf, ec);
    if (ec) return;
    ordered_json auth = ordered_json::parse(beast::buffers_to_string(buf.data()), nullptr, false);
    record({{"ws", auth}});
    bool ok;
    {
      std::lock_guard lock(mu_);
      ok = !refuse_ && auth.is_object() && auth.value("type", "") == "auth" && auth.value("access_token", "") == token;
    }
    if (!ok) {
      ws.write(asio::buffer(std::string(R"({"type":"auth_invalid","message":"Invalid access token or password"})")), ec);
      ws.close(websocket::close_code::policy_error, ec);
      return;
    }
    // Known before the client hears auth_ok, so a drop ordered as soon as it is connected finds it.
    WsConn conn{ioc, ws};
    {
      std::lock_guard lock(mu_);
      conns_.insert(&conn);
      ++sessions_;
    }
    ws.write(asio::buffer(std::string(R"({"type":"auth_ok","ha_version":"2026.12.0"})")), ec);
    std::function<void()> readNext = [&] {
      buf.clear();
      ws.async_read(buf, [&](ErrorCode e, std::size_t) {
        if (e) return;
        onMessage(conn, beast::buffers_to_string(buf.data()));
        readNext();
      });
    };
    readNext();
    if (!ec) ioc.run();
    std::lock_guard lock(mu_);
    conns_.erase(&conn);
    subscribed_.erase(&conn);
  }

  // A message of an authenticated connection, on its own thread.
  void onMessage(WsConn& c, const std::string& text) {
    ordered_json m = ordered_json::parse(text, nullptr, false);
    record({{"ws", m.is_discarded() ? ordered_json(text) : m}});
    std::lock_guard lock(mu_);
    if (silent_ || !m.is_object()) return;
    const auto id = m.value("id", 0);
    const std::string type = m.value("type", "");
    if (type == "get_states") {
      c.send(ordered_json{{"id", id}, {"type", "result"}, {"success", true}, {"result", statesLocked()}}.dump());
    } else if (type == "subscribe_events") {
      subscribed_.insert(&c);
      c.send(ordered_json{{"id", id}, {"type", "result"}, {"success", true}, {"result", nullptr}}.dump());
    } else if (type == "ping") {
      std::string pong = ordered_json{{"id", id}, {"type", "pong"}}.dump();
      if (holdPongs_) heldPongs_.emplace_back(&c, std::move(pong));
      else c.send(std::move(pong));
    }
  }

  ordered_json statesLocked() const {
    ordered_json list = ordered_json::array();
    for (const auto& [id, rec] : states_) list.push_back(rec);
    return list;
  }

  // ---- The control port ----
  void serveControl(Request& req, Response& res) {
    const std::string path(req.path());
    auto body = req.readBody(16 << 20);
    const std::string text = body ? *body : std::string();
    res.headers().set("Content-Type", "text/plain");
    std::unique_lock lock(mu_);
    if (path == "/requests") {
      for (const auto& r : requests_) res.write(r + "\n");
    } else if (path == "/clear") {
      requests_.clear();
    } else if (path == "/sessions") {
      res.write(std::to_string(sessions_) + " " + std::to_string(conns_.size()) + " " +
                std::to_string(subscribed_.size()));
    } else if (path == "/state") {
      // A whole state record; it replaces the entity's and is sent to every subscriber. With
      // ?remove=<entity> the entity goes and its change carries a null new state.
      std::string removed = req.queryValue("remove");
      ordered_json rec = removed.empty() ? ordered_json::parse(text, nullptr, false) : ordered_json();
      if (removed.empty() && (!rec.is_object() || !rec["entity_id"].is_string())) {
        res.setStatus(400);
        res.write("a state record with an entity_id\n");
        return;
      }
      const std::string entity = removed.empty() ? rec["entity_id"].get<std::string>() : removed;
      if (removed.empty()) states_[entity] = rec;
      else states_.erase(entity);
      if (silent_ || req.queryValue("quiet") == "1") return;
      const std::string ev =
          ordered_json{{"id", 2},
                       {"type", "event"},
                       {"event",
                        {{"event_type", "state_changed"},
                         {"data", {{"entity_id", entity}, {"old_state", nullptr}, {"new_state", rec}}}}}}
              .dump();
      for (WsConn* c : subscribed_) {
        if (!conns_.count(c)) continue;
        asio::post(c->ioc, [this, c, ev] {
          std::lock_guard l(mu_);
          if (conns_.count(c)) c->send(ev);
        });
      }
    } else if (path == "/token") {
      token = req.queryValue("value");
    } else if (path == "/refuse") {
      refuse_ = req.queryValue("on") != "0";
    } else if (path == "/held") {
      res.write(std::to_string(heldPongs_.size()));
    } else if (path == "/hold") {
      // Pongs are kept back while on, and sent when it is switched off.
      holdPongs_ = req.queryValue("on") != "0";
      if (!holdPongs_) {
        for (auto& [c, pong] : heldPongs_) {
          if (!conns_.count(c)) continue;
          asio::post(c->ioc, [this, c, pong = std::move(pong)] {
            std::lock_guard l(mu_);
            if (conns_.count(c)) c->send(pong);
          });
        }
        heldPongs_.clear();
      }
    } else if (path == "/silence") {
      silent_ = req.queryValue("on") != "0";
    } else if (path == "/drop") {
      for (WsConn* c : conns_)
        asio::post(c->ioc, [c] {
          ErrorCode ec;
          c->ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
          c->ws.next_layer().close(ec);
        });
    } else if (path == "/tts") {
      ttsAnswer_ = text;  // what /api/tts_get_url answers from now on; empty: its own link and path
    } else if (path == "/service" && !req.queryValue("name").empty()) {
      // One service's answer: ?name=<domain>/<service>, &announce=1 for calls that announce only.
      const int status = req.queryValue("status").empty() ? 200 : std::atoi(req.queryValue("status").c_str());
      const std::string key = req.queryValue("name") + (req.queryValue("announce") == "1" ? "+announce" : "");
      perService_[key] = {status, text.empty() ? std::string("[]") : text};
    } else if (path == "/service") {
      serviceStatus_ = req.queryValue("status").empty() ? 200 : std::atoi(req.queryValue("status").c_str());
      serviceBody_ = text.empty() ? std::string("[]") : text;
      // ?pad=<n>: n spaces before the body's last byte, for answers larger than a client reads.
      if (const std::string pad = req.queryValue("pad"); !pad.empty())
        serviceBody_.insert(serviceBody_.size() - 1, std::strtoull(pad.c_str(), nullptr, 10), ' ');
    } else {
      res.setStatus(404);
    }
  }

 private:
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::map<std::string, ordered_json> states_;
  std::set<WsConn*> conns_, subscribed_;
  int sessions_ = 0;
  bool refuse_ = false, silent_ = false, holdPongs_ = false;
  std::vector<std::pair<WsConn*, std::string>> heldPongs_;
  int serviceStatus_ = 200;
  std::string serviceBody_ = "[]";
  std::map<std::string, std::pair<int, std::string>> perService_;  // "<domain>/<service>[+announce]"
  std::string ttsAnswer_;
};

}  // namespace

int main(int argc, char** argv) {
  sigset_t stop = takeStopSignals();
  static Service svc;
  for (int i = 1; i + 1 < argc; i += 2)
    if (std::strcmp(argv[i], "-token") == 0) svc.token = argv[i + 1];

  static asio::io_context acceptIO;
  static tcp::acceptor acceptor(acceptIO, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  svc.port = acceptor.local_endpoint().port();
  std::thread([] {
    for (;;) {
      auto ioc = std::make_unique<asio::io_context>();
      ErrorCode ec;
      tcp::socket sock = acceptor.accept(*ioc, ec);
      if (ec) continue;
      std::thread([ioc = std::move(ioc), sock = std::move(sock)]() mutable {
        svc.serveConnection(std::move(ioc), std::move(sock));
      }).detach();
    }
  }).detach();

  static HttpServer control(listenAddress("127.0.0.1", 0), [](Request& req, Response& res) { svc.serveControl(req, res); });
  if (auto st = control.start(); !st) die(st.error().message());
  serveInBackground(control);
  announceAndWait(fmt::format(R"({{"port":{},"control":{}}})", svc.port, control.port()), stop);
}
