// A soak of the HTTP front: the real wardvale binary on two cores, for a bounded time (5 minutes unless
// told otherwise), under
//   - 500 event streams (GET /api/stream) spread over ten users, so no per-user budget is the limit;
//   - 2,000 keep-alive clients, each asking /api/health every 20 seconds on its own connection;
//   - a stream of slow-body attackers: POSTs that announce a body of 64 KiB and then trickle one byte
//     every two seconds or send nothing at all, ten new ones a second, each kept until the server
//     drops it (or, at most, for a minute);
// while a fresh client asks /api/health 20 times a second and the process's resident memory, threads
// and descriptors are read from /proc once a second. Prints a summary per minute and the verdict: health
// p99 under 20 ms throughout, memory and descriptors flat after the first minute, nothing lost from the
// event streams.
//
// Nothing the API offers today sends a message to every stream on demand; what every stream does get is
// the hub's keep-alive ("_ping", every 25 seconds), so those are what is counted: every stream that
// stayed open must have seen every one of them.
//
//   front_soak [--minutes N | --seconds N] [--binary PATH]   (--binary: another build of the server)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "front_util.h"

namespace wv::front {
namespace {

constexpr int kUsers = 10;
constexpr int kStreams = 500;
constexpr int kKeepAlive = 2000;
constexpr auto kKeepAliveEvery = std::chrono::seconds(20);
constexpr int kAttackersPerSecond = 10;
constexpr auto kAttackerLife = std::chrono::seconds(60);
constexpr auto kTrickleEvery = std::chrono::seconds(2);
constexpr int kAnnouncedBody = 65536;
constexpr auto kProbeEvery = Ms(50);
constexpr auto kProbeTimeout = Ms(5000);
constexpr double kHealthP99TargetMs = 20;

using TimePoint = SteadyClock::time_point;

// ---- The clients, all on one epoll loop ----

enum class Kind { stream, keepAlive, attacker };

struct Client {
  Kind kind;
  int fd = -1;
  int user = 0;
  bool connected = false;
  std::string out;  // still to send
  std::string in;   // received, not yet consumed
  bool headDone = false;
  bool chunked = false;
  TimePoint opened;

  int status = 0;

  // Streams: the decoded body and what it held.
  std::string body;
  std::optional<TimePoint> helloAt;  // subscribed from then on
  long chunkLeft = -1;  // bytes left of the current chunk; -1: a size line comes next
  int pings = 0;
  int events = 0;

  // Keep-alive clients: the next request is due then; waiting for an answer.
  TimePoint due;
  bool waiting = false;

  // Attackers: trickle a byte now and then, or send nothing after the head.
  bool trickle = false;
  TimePoint nextByte;
  int sent = 0;
};

struct Counts {
  // Streams.
  std::atomic<long> streamsOpen{0}, streamsDropped{0}, streamsRefused{0};
  // Keep-alive clients.
  std::atomic<long> kaOpen{0}, kaAnswers{0}, kaClosed{0}, kaFailed{0};
  // Attackers.
  std::atomic<long> atkOpen{0}, atkStarted{0}, atkDroppedByServer{0}, atkAnswered{0}, atkHeldToEnd{0};
  std::atomic<long> connectErrors{0};
};

class Load {
 public:
  Load(int port, std::vector<std::string> sessions, Counts& counts)
      : port_(port), sessions_(std::move(sessions)), c_(counts), ep_(::epoll_create1(EPOLL_CLOEXEC)) {}
  ~Load() {
    for (auto& [fd, cl] : clients_) ::close(fd);
    ::close(ep_);
  }

  // Runs until `until`.
  void run(TimePoint until, const std::atomic<bool>& stop) {
    std::mt19937 rng(7);
    TimePoint nextAttacker = SteadyClock::now();
    int streamsStarted = 0, kaStarted = 0;
    epoll_event evs[256];
    while (!stop && SteadyClock::now() < until) {
      const TimePoint now = SteadyClock::now();
      // Ramp up over the first seconds: 100 streams and 200 keep-alive clients per 100 ms at most.
      for (int i = 0; i < 10 && streamsStarted < kStreams; ++i, ++streamsStarted) open(Kind::stream, streamsStarted);
      for (int i = 0; i < 20 && kaStarted < kKeepAlive; ++i, ++kaStarted) open(Kind::keepAlive, kaStarted);
      while (now >= nextAttacker) {
        open(Kind::attacker, static_cast<int>(rng() % 2));
        nextAttacker += Ms(1000 / kAttackersPerSecond);
      }
      while (!reopen_.empty() && reopen_.front().at <= now) {
        open(reopen_.front().kind, reopen_.front().n);
        reopen_.erase(reopen_.begin());
      }
      tick(now);
      int n = ::epoll_wait(ep_, evs, 256, 10);
      for (int i = 0; i < n; ++i) handle(evs[i].data.fd, evs[i].events);
    }
  }

  struct StreamReport {
    int open = 0;      // streams open and subscribed at the end
    long missed = 0;   // keep-alives they should have seen and did not
    int behind = 0;    // streams that missed any
    int ticks = 0;     // keep-alives sent while the run lasted
  };
  // A stream subscribed before a keep-alive went out must see it; keep-alives of the last two seconds
  // may still be on their way and are not asked for.
  StreamReport streams(TimePoint end) const {
    StreamReport r;
    r.ticks = static_cast<int>(ticks_.size());
    for (const auto& [fd, cl] : clients_) {
      if (cl.kind != Kind::stream || !cl.helloAt) continue;
      ++r.open;
      const long due = std::count_if(ticks_.begin(), ticks_.end(), [&](TimePoint t) {
        return t > *cl.helloAt + Ms(500) && t < end - Ms(2000);
      });
      if (cl.pings < due) {
        r.missed += due - cl.pings;
        ++r.behind;
      }
    }
    return r;
  }
  long streamEvents() const {
    long n = 0;
    for (const auto& [fd, cl] : clients_)
      if (cl.kind == Kind::stream) n += cl.events;
    return n;
  }

 private:
  void open(Kind kind, int n) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      ++c_.connectErrors;
      return;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS) {
      ::close(fd);
      ++c_.connectErrors;
      return;
    }
    Client cl{kind};
    cl.fd = fd;
    cl.opened = SteadyClock::now();
    cl.user = n % kUsers;
    const std::string host = "Host: 127.0.0.1\r\n";
    switch (kind) {
      case Kind::stream:
        cl.out = "GET /api/stream HTTP/1.1\r\n" + host + "Cookie: wv_session=" + sessions_[cl.user] + "\r\n\r\n";
        ++c_.streamsOpen;
        break;
      case Kind::keepAlive:
        cl.out = "GET /api/health HTTP/1.1\r\n" + host + "\r\n";
        cl.waiting = true;
        ++c_.kaOpen;
        break;
      case Kind::attacker: {
        static const char* kPaths[] = {"/api/auth/login", "/api/setup", "/api/users", "/api/nowhere"};
        cl.trickle = n == 1;
        cl.out = std::string("POST ") + kPaths[c_.atkStarted % 4] + " HTTP/1.1\r\n" + host +
                 "Content-Type: application/json\r\nContent-Length: " + std::to_string(kAnnouncedBody) + "\r\n\r\n";
        cl.nextByte = cl.opened + kTrickleEvery;
        ++c_.atkOpen;
        ++c_.atkStarted;
        break;
      }
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.fd = fd;
    ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev);
    clients_.emplace(fd, std::move(cl));
  }

  void close(int fd, bool byServer) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    Client& cl = it->second;
    switch (cl.kind) {
      case Kind::stream:
        --c_.streamsOpen;
        ++(cl.status == 200 ? c_.streamsDropped : c_.streamsRefused);
        break;
      case Kind::keepAlive:
        --c_.kaOpen;
        if (byServer) ++c_.kaClosed;
        if (cl.waiting) ++c_.kaFailed;
        break;
      case Kind::attacker:
        --c_.atkOpen;
        if (byServer) ++c_.atkDroppedByServer;
        if (!byServer) ++c_.atkHeldToEnd;
        break;
    }
    const Kind kind = cl.kind;
    const int user = cl.user;
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    clients_.erase(it);
    // Streams and keep-alive clients come back a second later, as a browser would; attackers keep
    // coming anyway.
    if (kind != Kind::attacker) reopen_.push_back({SteadyClock::now() + Ms(1000), kind, user});
  }

  void flush(Client& cl) {
    while (!cl.out.empty()) {
      ssize_t n = ::send(cl.fd, cl.out.data(), cl.out.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      cl.out.erase(0, static_cast<std::size_t>(n));
    }
  }

  void handle(int fd, uint32_t events) {
    auto it = clients_.find(fd);
    if (it == clients_.end()) return;
    Client& cl = it->second;
    if (events & EPOLLOUT) {
      if (!cl.connected) {
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
          ++c_.connectErrors;
          return close(fd, true);
        }
        cl.connected = true;
      }
      flush(cl);
      if (cl.out.empty()) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.fd = fd;
        ::epoll_ctl(ep_, EPOLL_CTL_MOD, fd, &ev);
      }
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      char buf[16384];
      for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n > 0) {
          cl.in.append(buf, static_cast<std::size_t>(n));
          continue;
        }
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          consume(cl);
          return close(fd, true);
        }
        break;
      }
      consume(cl);
    }
  }

  // Takes what arrived apart by kind.
  void consume(Client& cl) {
    if (!cl.headDone) {
      auto end = cl.in.find("\r\n\r\n");
      if (end == std::string::npos) return;
      Answer a;
      a.head = cl.in.substr(0, end);
      a.status = a.head.size() > 12 ? std::atoi(a.head.c_str() + 9) : 0;
      cl.status = a.status;
      if (cl.kind == Kind::keepAlive) {
        std::size_t want = static_cast<std::size_t>(std::atol(a.header("Content-Length").c_str()));
        if (cl.in.size() < end + 4 + want) return;
        cl.in.erase(0, end + 4 + want);
        cl.waiting = false;
        if (a.status == 200) {
          ++c_.kaAnswers;
        } else {
          ++c_.kaFailed;
        }
        cl.due = SteadyClock::now() + kKeepAliveEvery;
        return;
      }
      if (cl.kind == Kind::attacker) {
        // The server answered without waiting for the body (a refusal): that is the end of it.
        ++c_.atkAnswered;
        cl.headDone = true;
        return;
      }
      cl.headDone = true;
      cl.chunked = a.header("Transfer-Encoding").find("chunked") != std::string::npos;
      cl.in.erase(0, end + 4);
    }
    if (cl.kind != Kind::stream) {
      cl.in.clear();
      return;
    }
    decodeBody(cl);
    // Frames end with a blank line.
    for (std::size_t at; (at = cl.body.find("\n\n")) != std::string::npos;) {
      std::string_view frame(cl.body.data(), at);
      const TimePoint now = SteadyClock::now();
      if (frame.starts_with(": ping")) {
        ++cl.pings;
        // The first stream to see a keep-alive dates it.
        if (ticks_.empty() || now - ticks_.back() > std::chrono::seconds(5)) ticks_.push_back(now);
      } else if (frame.starts_with(": hello")) {
        cl.helloAt = now;
      } else if (frame.starts_with("event:")) {
        ++cl.events;
      }
      cl.body.erase(0, at + 2);
    }
  }

  static void decodeBody(Client& cl) {
    if (!cl.chunked) {
      cl.body += cl.in;
      cl.in.clear();
      return;
    }
    for (;;) {
      if (cl.chunkLeft < 0) {
        auto eol = cl.in.find("\r\n");
        if (eol == std::string::npos) return;
        cl.chunkLeft = std::strtol(cl.in.c_str(), nullptr, 16);
        cl.in.erase(0, eol + 2);
        continue;
      }
      if (cl.chunkLeft > 0) {
        std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(cl.chunkLeft), cl.in.size());
        cl.body.append(cl.in, 0, take);
        cl.in.erase(0, take);
        cl.chunkLeft -= static_cast<long>(take);
        if (cl.chunkLeft > 0) return;
      }
      if (cl.in.size() < 2) return;  // the line end after the chunk's data
      cl.in.erase(0, 2);
      cl.chunkLeft = -1;
    }
  }

  // The timed parts: keep-alive requests, attackers' bytes and their end.
  void tick(TimePoint now) {
    std::vector<int> done;
    for (auto& [fd, cl] : clients_) {
      if (!cl.connected) continue;
      if (cl.kind == Kind::keepAlive && !cl.waiting && now >= cl.due) {
        cl.out = "GET /api/health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
        cl.waiting = true;
        flush(cl);
      } else if (cl.kind == Kind::attacker) {
        if (now - cl.opened >= kAttackerLife) {
          done.push_back(fd);
        } else if (cl.trickle && now >= cl.nextByte && cl.sent < kAnnouncedBody) {
          ::send(fd, "x", 1, MSG_NOSIGNAL);
          ++cl.sent;
          cl.nextByte = now + kTrickleEvery;
        }
      }
    }
    for (int fd : done) close(fd, false);
  }

  int port_;
  std::vector<std::string> sessions_;
  Counts& c_;
  int ep_;
  std::map<int, Client> clients_;
  struct Reopen {
    TimePoint at;
    Kind kind;
    int n;
  };
  std::vector<Reopen> reopen_;   // in time order
  std::vector<TimePoint> ticks_;  // when each keep-alive reached the streams
};

// ---- Measuring ----

struct Probe {
  double at;  // seconds since the start
  double ms;  // the answer's time; kProbeTimeout when none came
  bool ok;
};

struct Sample {
  double at;
  Footprint f;
};

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

struct Minute {
  int n = 0, failed = 0;
  double p50 = 0, p99 = 0, max = 0;
  long rssMin = 0, rssMax = 0;
  int threadsMax = 0, fdsMin = 0, fdsMax = 0;
};

Minute summarize(const std::vector<Probe>& probes, const std::vector<Sample>& samples, double from, double to) {
  Minute m;
  std::vector<double> ms;
  for (const Probe& p : probes) {
    if (p.at < from || p.at >= to) continue;
    ++m.n;
    if (!p.ok) ++m.failed;
    ms.push_back(p.ms);
  }
  m.p50 = percentile(ms, 0.50);
  m.p99 = percentile(ms, 0.99);
  m.max = ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end());
  bool first = true;
  for (const Sample& s : samples) {
    if (s.at < from || s.at >= to) continue;
    if (first) {
      m.rssMin = m.rssMax = s.f.rssKiB;
      m.fdsMin = m.fdsMax = s.f.fds;
      first = false;
    }
    m.rssMin = std::min(m.rssMin, s.f.rssKiB);
    m.rssMax = std::max(m.rssMax, s.f.rssKiB);
    m.fdsMin = std::min(m.fdsMin, s.f.fds);
    m.fdsMax = std::max(m.fdsMax, s.f.fds);
    m.threadsMax = std::max(m.threadsMax, s.f.threads);
  }
  return m;
}

int run(int seconds, const std::string& binary) {
  const std::vector<int> cores = allowedCores();
  if (cores.size() < 3) {
    std::printf("front_soak: skipped: needs at least 3 usable cores, this machine gives %zu\n", cores.size());
    return 0;
  }
  if (findProgram("taskset").empty()) {
    std::printf("front_soak: skipped: taskset is not installed\n");
    return 0;
  }
  const std::vector<int> serverCores(cores.begin(), cores.begin() + 2);
  const std::vector<int> clientCores(cores.begin() + 2, cores.end());
  pinTo(clientCores);

  Wardvale wv(serverCores, binary);
  const int port = wv.waitPort();
  if (port == 0) {
    std::printf("front_soak: wardvale did not start: %s\n", wv.exitText().c_str());
    return 1;
  }
  // The server keeps the descriptor limit it was started with; only this program needs more.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
  }

  std::vector<std::string> sessions{setupOwner(port, "owner", "owner-password")};
  for (int u = 1; u < kUsers && !sessions[0].empty(); ++u)
    sessions.push_back(addViewer(port, sessions[0], "viewer" + std::to_string(u), "viewer-password"));
  if (std::count(sessions.begin(), sessions.end(), std::string()) != 0) {
    std::printf("front_soak: could not make the users and their sessions\n");
    return 1;
  }

  std::printf("front_soak: wardvale on cores %s, clients on cores %s, %d s: %d event streams (%d users), "
              "%d keep-alive clients, %d slow-body attackers a second\n\n",
              coreList(serverCores).c_str(), coreList(clientCores).c_str(), seconds, kStreams, kUsers,
              kKeepAlive, kAttackersPerSecond);
  std::printf("%6s %7s %7s %7s %8s %6s | %15s %7s %9s | %8s %8s %8s | %s\n", "minute", "probes", "p50 ms",
              "p99 ms", "max ms", "failed", "RSS MiB", "threads", "fds", "streams", "dropped", "k-alive",
              "attackers open / dropped by server / answered");

  const TimePoint start = SteadyClock::now();
  const TimePoint until = start + std::chrono::seconds(seconds);
  auto since = [&](TimePoint t) { return std::chrono::duration<double>(t - start).count(); };
  Counts counts;
  std::atomic<bool> stop{false};
  Load load(port, sessions, counts);
  std::jthread loadThread([&] { load.run(until, stop); });

  std::mutex mu;
  std::vector<Probe> probes;
  std::jthread prober([&] {
    for (TimePoint next = SteadyClock::now(); !stop && next < until; next += kProbeEvery) {
      std::this_thread::sleep_until(next);
      const TimePoint t0 = SteadyClock::now();
      auto a = request(port, "GET", "/api/health", {}, {}, kProbeTimeout);
      const double ms = std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
      const bool ok = a && a->status == 200;
      std::lock_guard lock(mu);
      probes.push_back({since(t0), ok ? ms : std::chrono::duration<double, std::milli>(kProbeTimeout).count(), ok});
    }
  });

  std::vector<Sample> samples;
  std::vector<Minute> minutes;
  int printed = 0;
  auto printMinute = [&](double from, double to) {
    Minute m;
    {
      std::lock_guard lock(mu);
      m = summarize(probes, samples, from, to);
    }
    minutes.push_back(m);
    char rss[48];
    std::snprintf(rss, sizeof rss, "%ld-%ld", m.rssMin / 1024, m.rssMax / 1024);
    char fds[48];
    std::snprintf(fds, sizeof fds, "%d-%d", m.fdsMin, m.fdsMax);
    std::printf("%6d %7d %7.2f %7.2f %8.1f %6d | %15s %7d %9s | %8ld %8ld %8ld | %ld / %ld / %ld\n", ++printed, m.n,
                m.p50, m.p99, m.max, m.failed, rss, m.threadsMax, fds, counts.streamsOpen.load(),
                counts.streamsDropped.load(), counts.kaOpen.load(), counts.atkOpen.load(),
                counts.atkDroppedByServer.load(), counts.atkAnswered.load());
    std::fflush(stdout);
  };
  for (TimePoint next = start + std::chrono::seconds(1); next <= until; next += std::chrono::seconds(1)) {
    std::this_thread::sleep_until(next);
    if (auto f = footprint(wv.pid())) {
      std::lock_guard lock(mu);
      samples.push_back({since(next), *f});
    }
    const double t = since(next);
    if (t + 1e-6 >= 60.0 * (printed + 1)) printMinute(60.0 * printed, t + 0.5);
    if (!wv.running()) break;
  }
  if (since(until) > 60.0 * printed + 1) printMinute(60.0 * printed, since(until) + 0.5);
  stop = true;
  prober.join();
  loadThread.join();

  // ---- The verdict ----
  std::printf("\n");
  bool ok = true;
  double worstP99 = 0;
  int failed = 0;
  for (const Minute& m : minutes) {
    worstP99 = std::max(worstP99, m.p99);
    failed += m.failed;
  }
  const bool healthOK = worstP99 < kHealthP99TargetMs && failed == 0;
  std::printf("health p99 under %.0f ms throughout: %s (worst minute %.2f ms, %d probes unanswered within %lld ms)\n",
              kHealthP99TargetMs, healthOK ? "yes" : "NO", worstP99, failed,
              static_cast<long long>(kProbeTimeout.count()));
  ok &= healthOK;

  // Flat: after the first minute neither grows past what the first minute ended with, give or take a
  // little (allocator slack and the descriptors of connections that come and go).
  if (samples.size() > 61) {
    const Footprint base = samples[59].f;
    long rssMax = 0;
    int fdsMax = 0;
    for (std::size_t i = 60; i < samples.size(); ++i) {
      rssMax = std::max(rssMax, samples[i].f.rssKiB);
      fdsMax = std::max(fdsMax, samples[i].f.fds);
    }
    const bool rssFlat = rssMax <= base.rssKiB + base.rssKiB / 10 + 8 * 1024;
    const bool fdsFlat = fdsMax <= base.fds + base.fds / 20 + 50;
    std::printf("RSS flat after the first minute: %s (%ld MiB at 1:00, at most %ld MiB after)\n",
                rssFlat ? "yes" : "NO", base.rssKiB / 1024, rssMax / 1024);
    std::printf("descriptors flat after the first minute: %s (%d at 1:00, at most %d after)\n",
                fdsFlat ? "yes" : "NO", base.fds, fdsMax);
    ok &= rssFlat && fdsFlat;
  } else {
    std::printf("RSS and descriptors flat after the first minute: not judged (the run was not longer than a minute)\n");
  }

  // Every stream is open and subscribed at the end, none was dropped or refused on the way, and each saw
  // every keep-alive sent while it was subscribed.
  const auto sr = load.streams(until);
  const bool streamsOK = counts.streamsDropped == 0 && counts.streamsRefused == 0 && sr.missed == 0 &&
                         sr.open == kStreams && sr.ticks > 0;
  std::printf("nothing lost from the event streams: %s (%d of %d subscribed at the end, %ld dropped, %ld refused; "
              "%d keep-alives sent, %ld missed by %d streams; %ld other messages)\n",
              streamsOK ? "yes" : "NO", sr.open, kStreams, counts.streamsDropped.load(), counts.streamsRefused.load(),
              sr.ticks, sr.missed, sr.behind, load.streamEvents());
  ok &= streamsOK;
  std::printf("keep-alive clients: %ld answers, %ld connections closed by the server, %ld requests failed\n",
              counts.kaAnswers.load(), counts.kaClosed.load(), counts.kaFailed.load());
  std::printf("attackers: %ld started, %ld dropped by the server, %ld answered, %ld still held at a minute; %ld "
              "connections could not be made\n",
              counts.atkStarted.load(), counts.atkDroppedByServer.load(), counts.atkAnswered.load(),
              counts.atkHeldToEnd.load(), counts.connectErrors.load());
  if (!wv.running()) {
    std::printf("wardvale ENDED during the run: %s\n", wv.exitText().c_str());
    for (const auto& l : wv.logTail()) std::printf("  %s\n", l.c_str());
    ok = false;
  }
  std::printf("verdict: %s\n", ok ? "meets every target" : "MISSES a target");
  return 0;
}

}  // namespace
}  // namespace wv::front

int main(int argc, char** argv) {
  int seconds = 300;
  std::string binary = WV_BINARY;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    int v = i + 1 < argc ? std::atoi(argv[i + 1]) : 0;
    if (a == "--minutes" && v > 0) {
      seconds = v * 60;
      ++i;
    } else if (a == "--seconds" && v > 0) {
      seconds = v;
      ++i;
    } else if (a == "--binary" && i + 1 < argc) {
      binary = argv[++i];
    } else {
      std::fprintf(stderr, "usage: front_soak [--minutes N | --seconds N] [--binary PATH]\n");
      return 2;
    }
  }
  return wv::front::run(seconds, binary);
}
