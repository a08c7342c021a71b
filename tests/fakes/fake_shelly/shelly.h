// FakeShelly: a Shelly relay on 127.0.0.1, speaking the local HTTP interface of the first generation
// (/relay/<n>?turn=, /status) or of the later ones (the RPC calls Switch.Set and Switch.GetStatus), with
// any number of channels. It records every request and can be told to fail. README.md beside this file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "../threaded_server.h"
#include "net/http.h"

namespace wv {

class FakeShelly {
 public:
  // How the relay answers every request from now on.
  enum class Fault {
    none,
    status,   // the status given to fail(), a plain-text body
    garbage,  // 200 with a body that is not JSON
    hang,     // no answer until the client leaves (or the relay goes)
  };

  // gen below 2: the first-generation API; 2 and above: the RPC API.
  explicit FakeShelly(int gen, int channels = 1) : gen_(gen), on_(static_cast<std::size_t>(channels), 0) {}
  ~FakeShelly() {
    {
      std::lock_guard lock(mu_);
      closing_ = true;
    }
    cv_.notify_all();
  }
  FakeShelly(const FakeShelly&) = delete;
  FakeShelly& operator=(const FakeShelly&) = delete;

  // The address a device record names: "127.0.0.1:<port>".
  std::string host() const { return "127.0.0.1:" + std::to_string(server_.port()); }

  void set(int channel, bool on) {
    std::lock_guard lock(mu_);
    on_.at(static_cast<std::size_t>(channel)) = on ? 1 : 0;
  }
  bool on(int channel) {
    std::lock_guard lock(mu_);
    return on_.at(static_cast<std::size_t>(channel)) != 0;
  }
  void fail(Fault f, int status = 500) {
    std::lock_guard lock(mu_);
    fault_ = f;
    status_ = status;
  }
  // Every request so far as "<method> <path>?<query>", in order.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return got_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    got_.clear();
  }

 private:
  static std::string boolText(bool b) { return b ? "true" : "false"; }

  // The channel of a query value, or -1 when it names none of this relay's.
  int channelOf(std::string_view text) const {
    if (text.empty() || text.size() > 4) return -1;
    int n = 0;
    for (char c : text) {
      if (c < '0' || c > '9') return -1;
      n = n * 10 + (c - '0');
    }
    return n < static_cast<int>(on_.size()) ? n : -1;
  }

  void handle(Request& req, Response& res) {
    std::unique_lock lock(mu_);
    std::string line = req.method() + " " + std::string(req.path());
    if (!req.query().empty()) line += "?" + std::string(req.query());
    got_.push_back(std::move(line));
    switch (fault_) {
      case Fault::none:
        break;
      case Fault::status:
        res.setStatus(status_);
        res.headers().set("Content-Type", "text/plain");
        res.write("relay fault");
        return;
      case Fault::garbage:
        res.write("<html>not json</html>");
        return;
      case Fault::hang:
        while (!closing_ && !req.ctx().done()) cv_.wait_for(lock, std::chrono::milliseconds(50));
        return;
    }
    const std::string path(req.path());
    std::string body;
    int status = 200;
    if (gen_ < 2 && path == "/status") {
      body = R"({"relays":[)";
      for (std::size_t i = 0; i < on_.size(); ++i) {
        if (i) body += ',';
        body += R"({"ison":)" + boolText(on_[i] != 0) + R"(,"has_timer":false,"source":"http"})";
      }
      body += R"(],"meters":[],"uptime":1000})";
    } else if (gen_ < 2 && path.starts_with("/relay/")) {
      const int ch = channelOf(std::string_view(path).substr(7));
      const std::string turn = req.queryValue("turn");
      if (ch < 0) {
        status = 404;
        body = "Not Found";
      } else if (turn == "on" || turn == "off" || turn == "toggle") {
        char& v = on_[static_cast<std::size_t>(ch)];
        v = turn == "toggle" ? !v : turn == "on";
        body = R"({"ison":)" + boolText(v != 0) + R"(,"has_timer":false,"source":"http"})";
      } else if (turn.empty()) {
        body = R"({"ison":)" + boolText(on_[static_cast<std::size_t>(ch)] != 0) + "}";
      } else {
        status = 400;
        body = "Bad turn!";
      }
    } else if (gen_ >= 2 && (path == "/rpc/Switch.Set" || path == "/rpc/Switch.GetStatus")) {
      const int ch = channelOf(req.queryValue("id"));
      if (ch < 0) {
        status = 404;
        body = R"({"code":-105,"message":"Argument 'id' not found!"})";
      } else if (path == "/rpc/Switch.GetStatus") {
        body = R"({"id":)" + std::to_string(ch) + R"(,"source":"http","output":)" +
               boolText(on_[static_cast<std::size_t>(ch)] != 0) + R"(,"apower":0.0})";
      } else if (const std::string v = req.queryValue("on"); v == "true" || v == "false") {
        char& cur = on_[static_cast<std::size_t>(ch)];
        body = R"({"was_on":)" + boolText(cur != 0) + "}";
        cur = v == "true";
      } else {
        status = 400;
        body = R"({"code":-103,"message":"Invalid argument 'on'!"})";
      }
    } else {
      status = 404;
      body = "Not Found";
    }
    res.setStatus(status);
    res.headers().set("Content-Type", body.starts_with('{') ? "application/json" : "text/plain");
    res.write(body);
  }

  const int gen_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<char> on_;  // per channel; not vector<bool>, whose elements can't be referenced
  std::vector<std::string> got_;
  Fault fault_ = Fault::none;
  int status_ = 500;
  bool closing_ = false;
  // Last, so that it stops serving before anything its handler uses goes.
  ThreadedServer server_{[this](Request& req, Response& res) { handle(req, res); }, 64 << 10, 8};
};

}  // namespace wv
