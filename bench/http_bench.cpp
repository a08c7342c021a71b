// GET /api/health against the real server (App::Run on a free loopback port): over one keep-alive
// connection, alone and beside 200 idle keep-alive connections; and under load from many connections.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "bench_util.h"
#include "loopback.h"

namespace {

wv::BenchServer& server() {
  static wv::BenchServer s;
  return s;
}

// One request and its whole answer (the body length is read from Content-Length).
bool roundTrip(int fd, std::string& buf) {
  static constexpr std::string_view kReq = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(fd, kReq.data(), kReq.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(kReq.size())) return false;
  buf.clear();
  char chunk[4096];
  while (true) {
    auto end = buf.find("\r\n\r\n");
    if (end != std::string::npos) {
      auto cl = buf.find("Content-Length: ");
      if (cl != std::string::npos && cl < end) {
        size_t want = end + 4 + std::stoul(buf.substr(cl + 16));
        if (buf.size() >= want) return true;
      }
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
}

void BM_HealthKeepAlive(benchmark::State& state) {
  wv::BenchServer& s = server();
  std::vector<int> idle;
  for (int i = 0; i < state.range(0); ++i) idle.push_back(wv::dialLoopback(s.port, true));
  int fd = wv::dialLoopback(s.port, true);
  std::string buf;
  for (auto _ : state) {
    if (!roundTrip(fd, buf)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ::close(fd);
  for (int i : idle) ::close(i);
}
BENCHMARK(BM_HealthKeepAlive)->Arg(0)->Arg(200)->UseRealTime();

// Load in the manner of wrk: `conns` keep-alive connections, each sending its next request as soon as
// the answer to the last one is in, driven by one client thread over epoll for three seconds, with 200
// more connections held open and idle. Reports requests per second and latency percentiles.
void BM_HealthLoad(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  static constexpr std::string_view kReq = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  wv::BenchServer& s = server();
  const int conns = static_cast<int>(state.range(0));
  std::vector<int> idle;
  for (int i = 0; i < 200; ++i) idle.push_back(wv::dialLoopback(s.port, true));

  struct Client {
    int fd = -1;
    std::string buf;
    Clock::time_point sent;
  };
  std::vector<Client> clients(static_cast<size_t>(conns));
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  auto send = [&](Client& c) {
    c.sent = Clock::now();
    return ::send(c.fd, kReq.data(), kReq.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(kReq.size());
  };
  for (size_t i = 0; i < clients.size(); ++i) {
    clients[i].fd = wv::dialLoopback(s.port, true);
    epoll_event ev{.events = EPOLLIN, .data = {.u64 = i}};
    ::epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &ev);
  }

  std::vector<int64_t> lat;
  lat.reserve(1 << 20);
  bool failed = false;
  for (auto _ : state) {
    for (auto& c : clients) failed |= !send(c);
    auto end = Clock::now() + std::chrono::seconds(3);
    epoll_event evs[64];
    char chunk[8192];
    while (!failed && Clock::now() < end) {
      int n = ::epoll_wait(ep, evs, 64, 1000);
      for (int i = 0; i < n; ++i) {
        Client& c = clients[evs[i].data.u64];
        ssize_t got = ::recv(c.fd, chunk, sizeof chunk, 0);
        if (got <= 0) {
          failed = true;
          break;
        }
        c.buf.append(chunk, static_cast<size_t>(got));
        auto head = c.buf.find("\r\n\r\n");
        auto cl = c.buf.find("Content-Length: ");
        if (head == std::string::npos || cl == std::string::npos) continue;
        size_t want = head + 4 + std::stoul(c.buf.substr(cl + 16));
        if (c.buf.size() < want) continue;
        c.buf.erase(0, want);
        lat.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.sent).count());
        failed |= !send(c);
      }
    }
  }
  if (failed) state.SkipWithError("request failed");
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat.empty() ? 0.0 : static_cast<double>(lat[static_cast<size_t>(p * (lat.size() - 1))]); };
  state.counters["req/s"] = static_cast<double>(lat.size()) / 3.0;
  state.counters["p50_us"] = pct(0.50);
  state.counters["p99_us"] = pct(0.99);
  for (auto& c : clients) ::close(c.fd);
  for (int i : idle) ::close(i);
  ::close(ep);
}
BENCHMARK(BM_HealthLoad)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
