// ThreadedServer: an HTTP server on a free port of 127.0.0.1, served on a thread of its own while the
// object lives, for the stand-ins that tests run in-process. It reads bodies up to bodyLimit and runs at
// most `handlers` requests at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <thread>
#include <utility>

#include "net/http.h"

namespace wv {

class ThreadedServer {
 public:
  ThreadedServer(Handler handler, std::size_t bodyLimit, int handlers)
      : server_("127.0.0.1:0", std::move(handler), limits(handlers),
                [bodyLimit](Request&, Response&) { return Admission{.bodyLimit = bodyLimit}; }) {
    if (auto st = server_.start(); st) thread_ = std::jthread([this] { (void)server_.serve(); });
  }
  ~ThreadedServer() {
    server_.shutdown(std::chrono::seconds(2));
    if (thread_.joinable()) thread_.join();
  }
  ThreadedServer(const ThreadedServer&) = delete;
  ThreadedServer& operator=(const ThreadedServer&) = delete;

  // 0 when it could not start.
  int port() const { return server_.port(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port()); }

 private:
  static HttpLimits limits(int handlers) {
    HttpLimits l;
    l.handlers = handlers;
    return l;
  }

  HttpServer server_;
  std::jthread thread_;
};

}  // namespace wv
