// Loopback sockets for tests and benchmarks: a free port and a plain connection, both on 127.0.0.1.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <random>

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

}  // namespace wv
