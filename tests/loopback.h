// Loopback sockets for tests and benchmarks: a free port, a plain connection and a peer that never
// answers, all on 127.0.0.1.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

namespace wv {

// A loopback port nobody holds right now. It is taken below the kernel's range of ephemeral ports
// (32768 and up): a port the kernel picked for a bind to port 0 can be handed out again at once as the
// local end of some other test's outgoing connection before the server that was given it binds it.
// Each process walks the range from its own random start, so parallel tests seldom meet.
inline int freeLoopbackPort() {
  constexpr int kFirst = 20000, kCount = 12000;
  static std::atomic<unsigned> next{[] {
    std::random_device rd;
    return static_cast<unsigned>(rd());
  }()};
  for (int attempt = 0; attempt < kCount; ++attempt) {
    const int port = kFirst + static_cast<int>(next.fetch_add(1) % kCount);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  return 0;
}

// A connection to 127.0.0.1:port, or -1. noDelay sends small writes at once (request after request).
inline int dialLoopback(int port, bool noDelay = false) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  if (noDelay) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  return fd;
}

// A peer that takes connections on 127.0.0.1 and never answers: it reads and drops what comes, and
// counts the connections taken and those the other side has closed. Stops with the object.
class SilentPeer {
 public:
  SilentPeer() {
    listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 256) != 0 ||
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    ::pipe2(stop_, O_CLOEXEC);
    thread_ = std::thread([this] { run(); });
  }
  ~SilentPeer() {
    if (thread_.joinable()) {
      (void)!::write(stop_[1], "x", 1);
      thread_.join();
    }
    for (int fd : {listen_, stop_[0], stop_[1]})
      if (fd >= 0) ::close(fd);
  }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  int port() const { return port_; }
  int taken() const { return taken_.load(); }
  int closed() const { return closed_.load(); }

 private:
  void run() {
    std::vector<pollfd> fds = {{stop_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
    char buf[4096];
    for (;;) {
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) {
        for (int c; (c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;) {
          fds.push_back({c, POLLIN, 0});
          ++taken_;
        }
      }
      for (std::size_t i = 2; i < fds.size();) {
        if (fds[i].revents && ::read(fds[i].fd, buf, sizeof buf) == 0) {
          ::close(fds[i].fd);
          fds.erase(fds.begin() + static_cast<std::ptrdiff_t>(i));
          ++closed_;
          continue;
        }
        ++i;
      }
    }
    for (std::size_t i = 2; i < fds.size(); ++i) ::close(fds[i].fd);
  }

  int listen_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::atomic<int> taken_{0}, closed_{0};
  std::thread thread_;
};

}  // namespace wv
