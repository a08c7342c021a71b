// A plain socket client of one streamed answer (GET /api/stream and the like) on 127.0.0.1: it sends the
// request with a bearer token and decodes the chunked answer as it comes, into whole event frames or as
// one growing body.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/ctx.h"

namespace wv {

// One GET of an event stream over a raw socket.
class StreamClient {
 public:
  // rcvbuf > 0 shrinks the socket's receive buffer, so a client that stops reading backs up quickly.
  StreamClient(int port, const std::string& target, const std::string& token, int rcvbuf = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\nAuthorization: Bearer " + token + "\r\n\r\n";
    (void)::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~StreamClient() { close(); }
  StreamClient(const StreamClient&) = delete;
  StreamClient& operator=(const StreamClient&) = delete;

  // The response head (status line and header lines), once it has arrived.
  std::string head() {
    fill([&] { return !head_.empty(); }, std::chrono::seconds(10));
    return head_;
  }

  // The next whole frame of the body ("...\n\n"); none when the body ended or nothing came in time.
  std::optional<std::string> frame(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    fill([&] { return body_.find("\n\n") != std::string::npos || ended_; }, within);
    std::size_t end = body_.find("\n\n");
    if (end == std::string::npos) return std::nullopt;
    std::string f = body_.substr(0, end + 2);
    body_.erase(0, end + 2);
    return f;
  }

  // Whether the response ended (its last chunk came, or the connection closed) within the time.
  bool ends(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    fill([&] { return ended_; }, within);
    return ended_;
  }

  // Reads a streamed body as it comes until enough(the body so far) holds once the head is in; false
  // when the answer ended first or the time ran out. The body stays in body().
  template <class Pred>
  bool bodyUntil(Pred enough, std::chrono::milliseconds within = std::chrono::seconds(30)) {
    auto ok = [&] { return !head_.empty() && enough(body_); };
    fill([&] { return ok() || ended_; }, within);
    return ok();
  }

  const std::string& body() const { return body_; }
  int status() const { return head_.size() > 12 ? std::atoi(head_.c_str() + 9) : 0; }
  // Whether the last chunk came (not only the connection closing).
  bool finished() const { return finished_; }
  // Hangs up, as a viewer leaving does.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    closed_ = true;
  }

 private:
  template <class Pred>
  void fill(Pred done, std::chrono::milliseconds within) {
    TimePoint until = after(within);
    while (!done() && !closed_) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0) return;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char b[65536];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      if (n <= 0) {
        closed_ = ended_ = true;
        return;
      }
      in_.append(b, static_cast<std::size_t>(n));
      decode();
    }
  }

  // Moves the head and every whole chunk from the raw input to head_ and body_.
  void decode() {
    if (head_.empty()) {
      std::size_t end = in_.find("\r\n\r\n");
      if (end == std::string::npos) return;
      head_ = in_.substr(0, end + 2);
      in_.erase(0, end + 4);
    }
    for (;;) {
      std::size_t eol = in_.find("\r\n");
      if (eol == std::string::npos) return;
      std::size_t n = std::stoul(in_.substr(0, eol), nullptr, 16);
      if (n == 0) {
        ended_ = finished_ = true;
        return;
      }
      if (in_.size() < eol + 2 + n + 2) return;
      body_.append(in_, eol + 2, n);
      in_.erase(0, eol + 2 + n + 2);
    }
  }

  int fd_ = -1;
  std::string in_, head_, body_;
  bool ended_ = false, closed_ = false, finished_ = false;
};

}  // namespace wv
