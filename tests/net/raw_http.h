// A plain HTTP client over a raw socket and a server running on loopback, for the server's own tests:
// every byte on the wire is the test's to choose.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "loopback.h"
#include "net/http.h"
#include "testkit.h"

namespace wv {

struct Reply {
  int status = 0;
  Headers headers;
  std::string body;
};

class Client {
 public:
  // rcvbuf > 0 shrinks the receive buffer, so a client that stops reading backs the server up quickly.
  explicit Client(int port, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send(std::string_view s) { sendAll(fd_, s); }

  // Reads until `until` holds for what arrived, the peer closes, or the time is up. False on time-out.
  bool fill(const std::function<bool()>& until, std::chrono::milliseconds within = std::chrono::seconds(10)) {
    TimePoint end = after(within);
    while (!until()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        eof_ = true;
        return until();
      }
      in_.append(b, static_cast<std::size_t>(n));
    }
    return true;
  }

  // Waits for the peer to close; what arrives meanwhile is kept.
  bool waitClosed(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    fill([&] { return eof_; }, within);
    return eof_;
  }

  // One response; for HEAD (and 1xx/204/304) no body is expected.
  std::optional<Reply> read(bool head = false) {
    if (!fill([&] { return eof_ || in_.find("\r\n\r\n") != std::string::npos; })) return std::nullopt;
    std::size_t end = in_.find("\r\n\r\n");
    if (end == std::string::npos) return std::nullopt;
    Reply r;
    std::string headText = in_.substr(0, end);
    in_.erase(0, end + 4);
    std::size_t lineEnd = headText.find("\r\n");
    std::string statusLine = headText.substr(0, lineEnd);
    r.status = std::atoi(statusLine.substr(9, 3).c_str());
    while (lineEnd != std::string::npos) {
      std::size_t next = headText.find("\r\n", lineEnd + 2);
      std::string line =
          headText.substr(lineEnd + 2, next == std::string::npos ? std::string::npos : next - lineEnd - 2);
      std::size_t colon = line.find(':');
      r.headers.add(line.substr(0, colon), line.substr(colon + 2));
      lineEnd = next;
    }
    if (head || r.status < 200 || r.status == 204 || r.status == 304) return r;
    if (r.headers.get("Transfer-Encoding") == "chunked") {
      for (;;) {
        auto chunk = readChunk();
        if (!chunk) return std::nullopt;
        if (chunk->empty()) break;
        r.body += *chunk;
      }
    } else if (r.headers.has("Content-Length")) {
      std::size_t n = std::stoul(std::string(r.headers.get("Content-Length")));
      if (!fill([&] { return in_.size() >= n; })) return std::nullopt;
      r.body = in_.substr(0, n);
      in_.erase(0, n);
    } else {
      waitClosed();
      r.body = std::exchange(in_, "");
    }
    return r;
  }

  // The next chunk of a chunked body; empty for the last one.
  std::optional<std::string> readChunk() {
    if (!fill([&] { return eof_ || in_.find("\r\n") != std::string::npos; })) return std::nullopt;
    std::size_t eol = in_.find("\r\n");
    if (eol == std::string::npos) return std::nullopt;
    std::size_t n = std::stoul(in_.substr(0, eol), nullptr, 16);
    if (!fill([&] { return eof_ || in_.size() >= eol + 2 + n + 2; })) return std::nullopt;
    if (in_.size() < eol + 2 + n + 2) return std::nullopt;
    std::string data = in_.substr(eol + 2, n);
    in_.erase(0, eol + 2 + n + 2);
    return data;
  }

  std::optional<Reply> get(const std::string& target, const std::string& extra = "") {
    send("GET " + target + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n");
    return read();
  }

  const std::string& pending() const { return in_; }
  bool eof() const { return eof_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string in_;
};

// A server on 127.0.0.1 port 0, serving on a thread of its own.
class Running {
 public:
  explicit Running(Handler h, HttpLimits limits = {}, Admit admit = {})
      : server_("127.0.0.1:0", std::move(h), limits, std::move(admit)) {
    auto st = server_.start();
    EXPECT_TRUE(st) << st.error().message();
    serving_ = std::async(std::launch::async, [this] { return server_.serve(); });
  }
  ~Running() {
    server_.shutdown(Duration::zero());
    if (serving_.valid()) serving_.wait();
  }
  HttpServer& server() { return server_; }
  int port() { return server_.port(); }
  Status stop(Duration within, bool* inTime = nullptr) {
    bool ok = server_.shutdown(within);
    if (inTime) *inTime = ok;
    return serving_.get();
  }

 private:
  HttpServer server_;
  std::future<Status> serving_;
};

}  // namespace wv
