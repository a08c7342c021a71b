// FakeWyoming: a scripted Wyoming speech server on 127.0.0.1, run in-process. Each connection's request
// frames are read and recorded as raw bytes until the frame of type `until` ("synthesize" for speech
// output, "audio-stop" for transcription); then the scripted reply bytes go out as they stand and the
// connection is closed, or held open until the client leaves when `hold` is set. README.md beside this.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace wv {

class FakeWyoming {
 public:
  struct Frame {
    std::string header;  // the header line without its line feed
    std::string type;
    std::string data;
    std::string payload;
  };

  FakeWyoming(std::string until, std::string reply, bool hold = false)
      : until_(std::move(until)), reply_(std::move(reply)), hold_(hold) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token st) { serve(st); });
  }
  ~FakeWyoming() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
    ::close(fd_);
  }
  FakeWyoming(const FakeWyoming&) = delete;
  FakeWyoming& operator=(const FakeWyoming&) = delete;

  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The frames received so far, over every connection.
  std::vector<Frame> frames() {
    std::lock_guard l(mu_);
    return frames_;
  }

 private:
  // Waits up to 100 ms for fd to be readable; false when it is not (yet).
  static bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 100) > 0;
  }
  // One byte, or false at the end of the stream or on stop.
  static bool readByte(int fd, char& c, std::stop_token& st) {
    while (!st.stop_requested())
      if (readable(fd)) return ::recv(fd, &c, 1, 0) == 1;
    return false;
  }
  static bool readN(int fd, std::string& out, std::size_t n, std::stop_token& st) {
    out.resize(n);
    for (std::size_t i = 0; i < n; ++i)
      if (!readByte(fd, out[i], st)) return false;
    return true;
  }

  void serve(std::stop_token st) {
    while (!st.stop_requested()) {
      if (!readable(fd_)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      talk(c, st);
      ::close(c);
    }
  }

  void talk(int c, std::stop_token& st) {
    for (;;) {
      Frame f;
      char ch = 0;
      while (readByte(c, ch, st) && ch != '\n') f.header += ch;
      if (ch != '\n') return;
      auto h = nlohmann::json::parse(f.header, nullptr, false);
      if (!h.is_object()) return;
      f.type = h.value("type", "");
      if (!readN(c, f.data, h.value("data_length", std::size_t{0}), st) ||
          !readN(c, f.payload, h.value("payload_length", std::size_t{0}), st))
        return;
      const bool last = f.type == until_;
      {
        std::lock_guard l(mu_);
        frames_.push_back(std::move(f));
      }
      if (last) break;
    }
    for (std::string_view rest = reply_; !rest.empty();) {
      const ssize_t n = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    char ch = 0;
    while (hold_ && readByte(c, ch, st)) {
    }
  }

  std::string until_, reply_;
  bool hold_;
  int fd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  std::vector<Frame> frames_;
  std::jthread thread_;
};

}  // namespace wv
