// HttpRecorder: a loopback HTTP service that records every request (method, path, query, headers,
// body, and the parts of a multipart form) and answers as the test scripts it: a status, a body and a
// delay. Tests and benchmarks use it in-process; fake-recorder (main.cpp) serves the same
// for tests that drive the server binary. Binds 127.0.0.1 only.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/text.h"
#include "../threaded_server.h"
#include "net/http.h"

namespace wv {

struct RecordedPart {
  std::string name, filename, type, body;
};

struct Recorded {
  std::string method, path, query, body;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::vector<RecordedPart> parts;                           // a multipart/form-data body, parsed

  // The first header of that name (any letter case), or nothing.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (equalFoldASCII(k, name)) return v;
    return std::nullopt;
  }
  const RecordedPart* part(std::string_view name) const {
    for (const auto& p : parts)
      if (p.name == name) return &p;
    return nullptr;
  }
};

// What the recorder answers.
struct RecorderAnswer {
  int status = 200;
  std::string body = "{}";
  std::chrono::milliseconds delay{0};
};

// The parts of a multipart/form-data body; nothing when the type is another or the body does not parse.
inline std::vector<RecordedPart> parseMultipart(std::string_view contentType, std::string_view body) {
  std::vector<RecordedPart> out;
  if (!startsWithFoldASCII(contentType, "multipart/form-data")) return out;
  std::size_t b = contentType.find("boundary=");
  if (b == std::string_view::npos) return out;
  const std::string delim = "--" + std::string(contentType.substr(b + 9));
  std::size_t at = body.find(delim);
  while (at != std::string_view::npos) {
    at += delim.size();
    if (body.substr(at, 2) == "--") break;  // the closing boundary
    if (body.substr(at, 2) != "\r\n") return {};
    at += 2;
    std::size_t headEnd = body.find("\r\n\r\n", at);
    std::size_t next = body.find("\r\n" + delim, at);
    if (headEnd == std::string_view::npos || next == std::string_view::npos || headEnd > next) return {};
    RecordedPart p;
    std::string_view head = body.substr(at, headEnd - at);
    auto param = [&](std::string_view key) -> std::string {
      std::size_t k = head.find(std::string(key) + "=\"");
      if (k == std::string_view::npos) return {};
      k += key.size() + 2;
      return std::string(head.substr(k, head.find('"', k) - k));
    };
    p.name = param("; name");
    p.filename = param("filename");
    if (std::size_t t = head.find("Content-Type: "); t != std::string_view::npos)
      p.type = std::string(head.substr(t + 14, head.find("\r\n", t) == std::string_view::npos ? std::string_view::npos
                                                                                               : head.find("\r\n", t) - t - 14));
    p.body = std::string(body.substr(headEnd + 4, next - headEnd - 4));
    out.push_back(std::move(p));
    at = next + 2;
  }
  return out;
}

// A request as a recorder keeps it: everything sent, the body read up to 64 MiB.
inline Recorded recordRequest(Request& req) {
  Recorded r;
  r.method = req.method();
  r.path = std::string(req.path());
  r.query = std::string(req.query());
  for (const auto& [k, v] : req.headers().fields()) r.headers.emplace_back(k, v);
  if (auto body = req.readBody(64u << 20)) r.body = std::move(*body);
  r.parts = parseMultipart(req.header("Content-Type"), r.body);
  return r;
}

class HttpRecorder {
 public:
  HttpRecorder() = default;
  HttpRecorder(const HttpRecorder&) = delete;
  HttpRecorder& operator=(const HttpRecorder&) = delete;

  int port() const { return server_.port(); }
  std::string url() const { return server_.url(); }

  // The answer to every request from now on.
  void answer(RecorderAnswer a) {
    std::lock_guard lock(mu_);
    answer_ = std::move(a);
  }

  // Every request so far, in order.
  std::vector<Recorded> received() {
    std::lock_guard lock(mu_);
    return got_;
  }
  // Waits up to `within` until n requests have come; gives them all.
  std::vector<Recorded> waitFor(std::size_t n, std::chrono::milliseconds within = std::chrono::seconds(20)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, within, [&] { return got_.size() >= n; });
    return got_;
  }
  void clear() {
    std::lock_guard lock(mu_);
    got_.clear();
  }

 private:
  void handle(Request& req, Response& res) {
    Recorded r = recordRequest(req);
    RecorderAnswer a;
    {
      std::lock_guard lock(mu_);
      got_.push_back(std::move(r));
      a = answer_;
    }
    cv_.notify_all();
    if (a.delay.count() > 0) std::this_thread::sleep_for(a.delay);
    res.setStatus(a.status);
    res.headers().set("Content-Type", a.body.starts_with('<') ? "text/html" : "application/json");
    res.write(a.body);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Recorded> got_;
  RecorderAnswer answer_;
  // Last, so that it stops serving before anything its handler uses goes.
  ThreadedServer server_{[this](Request& req, Response& res) { handle(req, res); }, 64u << 20, 16};
};

}  // namespace wv
