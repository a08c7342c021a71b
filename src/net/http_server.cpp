#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include "base/log.h"
#include "base/outbound.h"
#include "net/api.h"
#include "net/http_internal.h"
#include "net/url.h"

namespace wv {

using namespace httpd;
using namespace std::chrono_literals;

namespace {

constexpr auto kCloseLinger = 500ms;   // a closing connection reads on this long for its answer's sake
constexpr int kKeepAliveSeconds = 15;  // TCP keep-alive probes find clients that vanished
constexpr std::size_t kReadChunk = 16 << 10;
constexpr int kPollers = 2;  // pool threads beyond the handler slots: some thread always polls
// How long every polling thread may stay in handlers before a parked one is woken to poll in their
// place. Most handlers return within microseconds, and waking a thread for each of them would only put
// more threads on the same cores, where they preempt each other mid-request (the tail latency grows
// by whole scheduler slices); a handler that blocks (a database lock, a back-off, a slow peer) frees no
// core, so after one beat without any thread coming back to poll another one is sent.
constexpr auto kStallBeat = 1ms;
constexpr int kQuietBeats = 100;  // beats without a stall before the monitor sleeps until the next one
constexpr int kAcceptBatch = 64;  // connections accepted per readiness of the listener

// What an epoll event's data holds: the slot index in the low half, the slot's token in the high half.
// Indexes from here up name the server's own descriptors.
constexpr std::uint32_t kWakeKey = 0xFFFFFFF0;
constexpr std::uint32_t kTimerKey = 0xFFFFFFF1;
constexpr std::uint32_t kListenKey = 0xFFFFFFF2;
constexpr std::uint32_t kRescueKey = 0xFFFFFFF3;

// System error text as Go words it: lower case first letter ("address already in use").
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// The address of a peer, an IPv4 client of a dual-stack socket given as IPv4.
std::pair<std::string, int> peerOf(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return {text, ntohs(a->sin_port)};
  }
  const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
  if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
    ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
  } else {
    ::inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
  }
  return {text, ntohs(a->sin6_port)};
}

// Threads waiting for events at once: one for each core this process may use (at least two). More
// would only compete for the same cores; the rest of the pool waits parked.
int pollersFor() {
  cpu_set_t set;
  CPU_ZERO(&set);
  int cores = ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 2;
  return std::max(cores, 2);
}

// The limits with the derived ones filled in from the descriptor limit.
HttpLimits resolveLimits(HttpLimits l) {
  std::int64_t fds = 1024;
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0)
    fds = rl.rlim_cur == RLIM_INFINITY ? (1 << 20) : static_cast<std::int64_t>(std::min<rlim_t>(rl.rlim_cur, 1 << 20));
  std::int64_t reserve = std::min<std::int64_t>(256, fds / 4);
  std::int64_t avail = std::max<std::int64_t>(fds - reserve, 32);
  if (l.longLived <= 0) l.longLived = static_cast<int>(std::clamp<std::int64_t>(avail / 4, 1, 1024));
  if (l.handlers <= 0) l.handlers = static_cast<int>(std::clamp<std::int64_t>(avail / 8, 4, 64));
  if (l.queue <= 0) l.queue = l.handlers;
  if (l.connections <= 0) l.connections = static_cast<int>(std::clamp<std::int64_t>(avail - l.longLived, 16, 16384));
  l.longLivedPerUser = std::max(l.longLivedPerUser, 1);
  return l;
}

// Deadlines are looked at this often: about once a second, more often when a limit is shorter.
Duration sweepInterval(const HttpLimits& l) {
  Duration shortest = std::min({l.headerTimeout, l.idleTimeout, l.bodyGrace, l.writeTimeout, l.streamWriteTimeout});
  return std::clamp<Duration>(shortest / 4, 10ms, 1s);
}

// The address to bind for "host:port".
Result<std::pair<sockaddr_storage, socklen_t>> endpointFor(const std::string& addr) {
  auto where = parseEndpoint(addr);
  if (!where) return fail(where.error());
  const std::string& host = where->host;
  const std::string portText = std::to_string(where->port);
  std::pair<sockaddr_storage, socklen_t> out{};
  if (host.empty()) {  // every interface, IPv4 too
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.first);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(where->port);
    out.second = sizeof(sockaddr_in6);
    return out;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICHOST;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res) != 0) {
    // A name: looked up by the system, which must not send the look-up off the machine unless allowed.
    if (auto st = checkOutbound(host); !st) return fail(st.error());
    hints.ai_flags = AI_PASSIVE;
    if (int rc = ::getaddrinfo(host.c_str(), portText.c_str(), &hints, &res); rc != 0)
      return fail("lookup {}: {}", host, ::gai_strerror(rc));
  }
  const addrinfo* found = nullptr;
  for (const addrinfo* a = res; a; a = a->ai_next) {  // IPv4 first, as the name's owner most likely means
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    if (!found || (a->ai_family == AF_INET && found->ai_family != AF_INET)) found = a;
  }
  if (found) {
    std::memcpy(&out.first, found->ai_addr, found->ai_addrlen);
    out.second = found->ai_addrlen;
  }
  ::freeaddrinfo(res);
  if (!found) return fail("lookup {}: no such host", host);
  return out;
}

}  // namespace

char* readBuffer() {
  thread_local std::unique_ptr<char[]> buf;
  if (!buf) buf.reset(new char[kReadChunk]);
  return buf.get();
}

// ---- The server ----

// The connection leaves the server: no longer watched, no longer counted as open, its slot free.
std::optional<Response::Taken> HttpExchange::take() {
  Slot& s = *slot;
  Response::Taken t;
  {
    std::lock_guard lock(s.mu);
    ::epoll_ctl(srv.epfd, EPOLL_CTL_DEL, s.fd, nullptr);
    t.fd = s.fd;
    t.pending = s.in;
    srv.dropInput(s);
    s.fd = -1;
    ++s.token;
    s.phase = Phase::free;
    s.running = Ctx();
    srv.releaseConn(s.index);
  }
  slot = nullptr;
  taken = true;
  res.headSent_ = true;  // nothing more goes out through this response
  return t;
}

HttpServerState::HttpServerState(std::string a, Handler h, HttpLimits l, Admit ad)
    : addr(std::move(a)),
      handler(std::move(h)),
      limits(resolveLimits(l)),
      admit(std::move(ad)),
      sweepEvery(sweepInterval(limits)),
      maxPolling(pollersFor()),
      slotCount(static_cast<std::uint32_t>(limits.connections)),
      slots(std::make_unique<std::atomic<Slot*>[]>(slotCount)) {
  for (std::uint32_t i = 0; i < slotCount; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
  freeSlots.reserve(slotCount);
  owned.reserve(slotCount);
  queue.resize(static_cast<std::size_t>(limits.queue));
}

namespace {
thread_local HttpServerState::Poller* tlPoller = nullptr;  // this pool thread's
constexpr std::uint64_t kNextMask = 0xFFFF;
}  // namespace

void HttpServerState::Poller::publish(const epoll_event* ev, int n) {
  for (int i = 0; i < n; ++i) {
    data[i].store(ev[i].data.u64, std::memory_order_relaxed);
    mask[i].store(ev[i].events, std::memory_order_relaxed);
  }
  std::uint64_t gen = (state.load(std::memory_order_relaxed) >> 32) + 1;
  state.store(gen << 32 | static_cast<std::uint64_t>(n) << 16, std::memory_order_release);
}

// Taking an event and the monitor's taking all that are left are both one change of `state`, so each
// event is handled once. Past the end `next` only grows by the one failed claim.
int HttpServerState::Poller::claim() {
  std::uint64_t old = state.fetch_add(1);
  auto next = static_cast<int>(old & kNextMask), count = static_cast<int>((old >> 16) & kNextMask);
  return next < count ? next : -1;
}

bool HttpServerState::Poller::pending() const {
  std::uint64_t s = state.load();
  return (s & kNextMask) < ((s >> 16) & kNextMask);
}

void HttpServerState::worker(Poller& me) {
  ::pthread_setname_np(::pthread_self(), "http");
  tlPoller = &me;
  char* buf = readBuffer();
  while (!stopping.load(std::memory_order_relaxed)) {
    if (polling.fetch_add(1) >= maxPolling) {
      polling.fetch_sub(1);
      park(me);
      if (!takeStranded(me, buf)) return;  // woken for them, perhaps
      continue;
    }
    pollEntries.fetch_add(1, std::memory_order_relaxed);
    epoll_event ev[Poller::kBatch];
    int n = ::epoll_wait(epfd, ev, Poller::kBatch, -1);
    polling.fetch_sub(1);
    if (n <= 0) continue;
    me.publish(ev, n);
    if (!drain(me, buf)) return;
    if (std::exchange(me.rescue, false) && !takeStranded(me, buf)) return;
  }
}

// Takes over what is left of the batches the monitor marked stranded, one after another. Runs only
// when this thread's own batch is done, so nobody takes from it meanwhile.
bool HttpServerState::takeStranded(Poller& me, char* buf) {
  for (auto& p : pollers) {
    if (p.get() == &me || !p->stranded.load(std::memory_order_relaxed) || !p->stranded.exchange(false)) continue;
    std::uint64_t s = p->state.load();
    auto next = static_cast<int>(s & kNextMask), count = static_cast<int>((s >> 16) & kNextMask);
    if (next >= count) continue;
    // Copied before they are taken: the owner rewrites its batch only after taking all of it, which it
    // cannot have done while `state` stays as read.
    epoll_event ev[Poller::kBatch];
    for (int i = next; i < count; ++i) {
      ev[i - next].data.u64 = p->data[i].load(std::memory_order_relaxed);
      ev[i - next].events = p->mask[i].load(std::memory_order_relaxed);
    }
    if (!p->state.compare_exchange_strong(s, (s & ~kNextMask) | static_cast<std::uint64_t>(count))) continue;
    me.publish(ev, count - next);
    if (!drain(me, buf)) return false;
  }
  return true;
}

// Handles the batch's events until none is left (some may have gone to another thread meanwhile).
// False when the server's threads are to stop.
bool HttpServerState::drain(Poller& me, char* buf) {
  for (int i; (i = me.claim()) >= 0;) {
    std::uint64_t data = me.data[i].load(std::memory_order_relaxed);
    auto index = static_cast<std::uint32_t>(data);
    auto token = static_cast<std::uint32_t>(data >> 32);
    switch (index) {
      case kWakeKey: return false;
      case kTimerKey: {
        std::uint64_t ticks;
        (void)!::read(timerFd, &ticks, sizeof ticks);
        sweep();
        epoll_event t{.events = EPOLLIN | EPOLLONESHOT, .data = {.u64 = kTimerKey}};
        ::epoll_ctl(epfd, EPOLL_CTL_MOD, timerFd, &t);
        break;
      }
      case kListenKey: acceptSome(); break;
      case kRescueKey: me.rescue = true; break;
      default: onEvent(index, token, me.mask[i].load(std::memory_order_relaxed), buf);
    }
  }
  return true;
}

// Waits until a handler needs this thread to poll in its place, or hands it events (or the server
// stops). A thread that would be the last to poll does not park.
void HttpServerState::park(Poller& me) {
  {
    std::lock_guard lock(parkMu);
    if (stopping || polling.load() < maxPolling) return;
    parked.push_back(&me);
  }
  me.go.acquire();
}

// Marks the batches that made no progress for a whole beat (a handler holds their thread up) and sends
// a thread to take what is left of them: a parked one, else whichever polling thread the rescue edge
// reaches. True while some batch still has events waiting (the monitor keeps beating).
bool HttpServerState::markStranded() {
  bool waiting = false, stuck = false;
  for (auto& p : pollers) {
    std::uint64_t s = p->state.load();
    auto next = s & kNextMask, count = (s >> 16) & kNextMask;
    if (next >= count) continue;
    waiting = true;
    if (s != std::exchange(p->seen, s)) continue;  // it made progress since the last beat
    p->stranded = true;
    stuck = true;
  }
  if (stuck) {
    Poller* helper = nullptr;
    {
      std::lock_guard lock(parkMu);
      if (!parked.empty()) {
        helper = parked.back();
        parked.pop_back();
      }
    }
    if (helper) {
      helper->go.release();
    } else {
      grow();  // a thread more, if the pool may have one, polls beside those held up
      std::uint64_t one = 1;
      (void)!::write(rescueFd, &one, sizeof one);
    }
  }
  return waiting;
}

// Sends a parked thread to poll when every polling thread has been in handlers for a whole beat with
// none coming back, and hands on the events a held-up thread has not reached. Beats only while that
// happens now and then; otherwise sleeps until runHandlers kicks it (nobody polls, or a handler runs
// while events of its batch wait).
void HttpServerState::monitor() {
  ::pthread_setname_np(::pthread_self(), "http-monitor");
  std::unique_lock lock(monitorMu);
  int quiet = 0;
  std::uint64_t seen = pollEntries.load();
  while (!stopping) {
    if (quiet >= kQuietBeats) {
      monitorAsleep = true;
      monitorCv.wait(lock, [&] {
        if (stopping || monitorKicked || polling.load() == 0) return true;
        return std::any_of(pollers.begin(), pollers.end(), [](const auto& p) { return p->pending(); });
      });
      monitorAsleep = false;
      monitorKicked = false;
      quiet = 0;
      seen = pollEntries.load();
    }
    monitorCv.wait_for(lock, kStallBeat);
    std::uint64_t now = pollEntries.load();
    bool stranded = markStranded();
    if (polling.load() > 0) {
      quiet = stranded ? 0 : quiet + 1;
    } else {
      quiet = 0;
      if (now == seen) unparkOne();
    }
    seen = now;
  }
}

void HttpServerState::unparkOne() {
  Poller* p = nullptr;
  {
    std::lock_guard lock(parkMu);
    if (parked.empty()) {
      growLocked();
      return;
    }
    p = parked.back();
    parked.pop_back();
  }
  p->go.release();
}

// The pool starts with the threads that poll at once and grows, a thread at a time, only when every
// one of them is held in handlers: a server at rest keeps a few threads, not one per handler slot.
// Only the monitor grows it; join() stops the monitor before it joins the pool.
void HttpServerState::grow() {
  std::lock_guard lock(parkMu);
  growLocked();
}

void HttpServerState::growLocked() {
  if (stopping || pool.size() >= pollers.size()) return;
  try {
    Poller* p = pollers[pool.size()].get();
    pool.emplace_back([this, p] { worker(*p); });
  } catch (const std::system_error&) {
    // No thread to be had now: the pool tries again at the next stall.
  }
}

// The running request streams its answer: from now on the client's leaving ends its context at once.
void HttpServerState::streamingNow(Slot& s) {
  std::lock_guard lock(s.mu);
  if (s.phase != Phase::handling) return;
  s.streaming = true;
  if (s.peerLeft) noticeLeaving(s);
}

// The client shut its side while its request runs: the request's context ends (and one made later
// starts ended).
void HttpServerState::noticeLeaving(Slot& s) {
  s.leftNoticed = true;
  s.running.cancel();
}

void HttpServerState::onEvent(std::uint32_t index, std::uint32_t token, std::uint32_t events, char* buf) {
  Slot* s = slotAt(index);
  if (!s) return;
  const bool in = events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR);
  const bool out = events & (EPOLLOUT | EPOLLHUP | EPOLLERR);
  const bool left = events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR);
  std::unique_ptr<HttpExchange> run;
  {
    std::lock_guard lock(s->mu);
    if (s->token != token) return;  // the slot holds another connection since
    s->peerLeft |= left;
    switch (s->phase) {
      case Phase::handling:
      case Phase::queued:
        // Read once the answer is out. A client that left ends a streaming request's context now,
        // any other's at the next sweep: it may only have stopped sending.
        s->inReady |= in;
        if (left && s->streaming) noticeLeaving(*s);
        return;
      case Phase::writing:
        s->inReady |= in;
        if (out) run = writeRest(*s, false);
        break;
      case Phase::closing:
        if (in) discardInput(*s);
        return;
      case Phase::idle:
      case Phase::head:
      case Phase::body:
        if (in) run = readRequest(*s, buf, false);
        break;
      case Phase::free: return;
    }
  }
  if (run) runHandlers(std::move(run));
}

// Reads what the connection has and parses it. Without buf (after an answer), first parses what was
// read before (a pipelined request), then reads only when the socket may hold more. Gives a request to
// run on this thread, which then holds a handler slot for it.
std::unique_ptr<HttpExchange> HttpServerState::readRequest(Slot& s, char* buf, bool holding) {
  std::unique_ptr<HttpExchange> run;
  Parsed r = Parsed::wait;
  if (!buf) {
    if (!s.in.empty()) r = parseInput(s, {}, holding, run);
    if (r == Parsed::wait && s.inReady) buf = readBuffer();
  }
  if (buf && r == Parsed::wait) {
    s.inReady = false;
    for (;;) {
      ssize_t n = ::recv(s.fd, buf, kReadChunk, 0);
      if (n == 0) {
        // The client closed: between requests that is the end; in the middle of one, the request is
        // incomplete and gets no answer.
        closeSlot(s);
        return nullptr;
      }
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        closeSlot(s);
        return nullptr;
      }
      // A short read empties the socket, but for the end of input: once the client shut its side, that
      // end waits behind the last bytes and comes with no edge of its own.
      const bool more = static_cast<std::size_t>(n) == kReadChunk || s.peerLeft;
      r = parseInput(s, {buf, static_cast<std::size_t>(n)}, holding, run);
      if (r != Parsed::wait) {
        // Stopped before the socket was seen empty: no edge comes for what may be left.
        if (more && s.phase != Phase::free) s.inReady = true;
        break;
      }
      if (!more) break;
    }
  }
  if (r == Parsed::run) return run;
  if (r == Parsed::wait && s.phase == Phase::idle) addIdle(s);
  return nullptr;
}

// Parses data after what is kept from before; keeps what is left for later. The common case (nothing
// kept, a whole request in one read) parses straight from the read buffer.
Parsed HttpServerState::parseInput(Slot& s, std::string_view data, bool holding, std::unique_ptr<HttpExchange>& run) {
  bool kept = !s.in.empty();
  std::string_view input = data;
  if (kept) {
    s.in.append(data);
    input = s.in;
  }
  Parsed r = parseLoop(s, input, holding, run);
  if (s.phase == Phase::free || s.phase == Phase::closing) return r;  // closed: nothing is kept
  if (kept) {
    s.in.erase(0, s.in.size() - input.size());
  } else {
    s.in.assign(input);
  }
  if (s.in.empty()) std::string().swap(s.in);  // an idle connection holds no buffer
  // A head in pieces must fit in the budget. What came behind a whole request (at most one read) is
  // kept whatever the budget says: the request is on its way already.
  if (!holdInput(s, r == Parsed::wait)) {
    closeSlot(s);  // the server holds all it may for clients right now
    return Parsed::claimed;
  }
  return r;
}

// Counts what the connection's kept input takes in the memory budget; false when it does not fit (and
// must).
bool HttpServerState::holdInput(Slot& s, bool mustFit) {
  std::size_t now = s.in.empty() ? 0 : s.in.capacity();
  if (now > s.inHeld && !hold(now - s.inHeld)) {
    if (mustFit) return false;
    heldBytes.fetch_add(now - s.inHeld);
  }
  if (now < s.inHeld) unhold(s.inHeld - now);
  s.inHeld = now;
  return true;
}

Parsed HttpServerState::parseLoop(Slot& s, std::string_view& input, bool holding, std::unique_ptr<HttpExchange>& run) {
  for (;;) {
    if (s.phase == Phase::idle) {
      if (input.empty()) return Parsed::wait;
      // It stays in the idle list (the evictor passes over a busy connection), so going idle again
      // after the answer costs one move in the list.
      s.phase = Phase::head;
      if (!s.fresh) s.since = Clock::now();  // a new connection's head is timed from its accepting
      s.headBytes = 0;
      s.x = std::make_unique<HttpExchange>(*this, s);
      s.x->parser = std::make_unique<RequestParser>(*s.x);
    }
    RequestParser& p = *s.x->parser;
    if (s.phase == Phase::head) {
      ErrorCode ec;
      std::size_t used = p.put(boost::asio::const_buffer(input.data(), input.size()), ec);
      input.remove_prefix(used);
      s.headBytes += used;
      if (ec == bhttp::error::need_more) {
        if (s.headBytes + input.size() > kHeaderLimit) return reject(s, 431, "Request Header Fields Too Large");
        return Parsed::wait;
      }
      if (ec == bhttp::error::header_limit) return reject(s, 431, "Request Header Fields Too Large");
      if (ec) return reject(s, 400, "Bad Request");
      Parsed r = admitHead(s, input, holding, run);
      if (s.phase == Phase::idle) continue;  // answered at once; the connection goes on
      if (s.phase != Phase::body) return r;
    }
    // Phase::body
    if (!input.empty()) {
      ErrorCode ec;
      std::size_t used = p.put(boost::asio::const_buffer(input.data(), input.size()), ec);
      input.remove_prefix(used);
      s.bodyBytes += used;
      if (ec && ec != bhttp::error::need_more) {
        Response& res = s.x->res;
        if (p.budgetExceeded) {
          writeBusy(res);
        } else if (ec == bhttp::error::body_limit) {
          writeErr(res, 413, "request body too large");
        } else {
          return reject(s, 400, "Bad Request");
        }
        s.x->closeAfter = true;
        return answerNow(s);
      }
    }
    if (!p.is_done()) return Parsed::wait;
    return dispatch(s, holding, run);
  }
}

// The head is in: what can be decided without the body is decided now, so a request that will be
// refused anyway costs no body bytes, no handler and no wait.
Parsed HttpServerState::admitHead(Slot& s, std::string_view input, bool holding, std::unique_ptr<HttpExchange>& run) {
  HttpExchange& x = *s.x;
  RequestParser& p = *x.parser;
  x.fillHead(s, p);
  if (shuttingDown) {
    closeSlot(s);
    return Parsed::claimed;
  }
  bool bodyPending = !p.is_done();
  Admission a;
  if (admit) {
    try {
      a = admit(x.req, x.res);
    } catch (const std::exception& e) {
      x.panic(e.what());
      a.answered = true;
    }
  }
  if (a.answered) {
    x.closeAfter |= bodyPending;  // the rest of the body is not worth reading
    return answerNow(s);
  }
  if (auto len = p.content_length(); len && *len > a.bodyLimit) {
    writeErr(x.res, 413, "request body too large");
    x.closeAfter = true;
    return answerNow(s);
  }
  if (a.longLived) {
    if (longLived.fetch_add(1) >= limits.longLived) {
      longLived.fetch_sub(1);
      writeBusy(x.res);
      return answerNow(s);
    }
    x.holdsLongLived = x.longLivedAnswer = true;
  }
  if (!bodyPending) return dispatch(s, holding, run);

  if (auto len = p.content_length(); len && !x.reserveBody(*len)) {
    writeBusy(x.res);
    return answerNow(s);
  }
  p.body_limit(a.bodyLimit);
  p.eager(true);
  if (auto len = p.content_length()) x.expectBody(*len);
  if (x.expectContinue && input.empty()) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    iovec iov = iovOf(kContinue);
    if (sendNow(s.fd, &iov, 1) != static_cast<ssize_t>(kContinue.size())) {
      closeSlot(s);
      return Parsed::claimed;
    }
  }
  s.phase = Phase::body;
  s.since = Clock::now();
  s.bodyBytes = 0;
  return Parsed::wait;
}

// A whole request: to a handler slot (this thread runs it), to the queue, to a thread of its own when
// long-lived, or refused when all are full.
Parsed HttpServerState::dispatch(Slot& s, bool holding, std::unique_ptr<HttpExchange>& run) {
  HttpExchange& x = *s.x;
  auto start = [&] {
    x.begin();
    x.counted = true;
    requests.fetch_add(1);
  };
  if (x.longLivedAnswer) {
    start();
    s.phase = Phase::handling;
    s.streaming = true;
    HttpExchange* raw = s.x.release();
    bool ok = longLivedThreads.spawn([this, raw](const Ctx&) {
      std::unique_ptr<HttpExchange> own(raw);
      invoke(*own);
      if (auto next = finishRequest(std::move(own), false)) runHandlers(std::move(next));
    });
    if (ok) return Parsed::claimed;
    s.x.reset(raw);
    s.streaming = false;
    writeBusy(x.res);
    return answerNow(s);
  }
  if (!holding) {
    std::lock_guard lock(dispatchMu);
    if (busy >= limits.handlers) {
      if (queueSize >= queue.size()) {
        writeBusy(x.res);
        return answerNow(s);
      }
      queue[(queueHead + queueSize++) % queue.size()] = {s.index, s.token};
      start();
      s.phase = Phase::queued;
      return Parsed::claimed;
    }
    ++busy;
  }
  start();
  s.phase = Phase::handling;
  run = std::move(s.x);
  return Parsed::run;
}

// Sends the answer the exchange's response holds, decided before any handler: a refusal, or the
// admission's own answer.
Parsed HttpServerState::answerNow(Slot& s) {
  std::unique_ptr<HttpExchange> x = std::move(s.x);
  std::string rest;
  try {
    x->sendAnswer(rest);
  } catch (const std::exception& e) {
    logf("http: response to {}: {}", listenAddress(s.remoteAddr, s.remotePort), e.what());
    x->broken = true;
  }
  if (x->broken || (!rest.empty() && !hold(rest.size()))) {
    closeSlot(s, !x->broken);
    return Parsed::claimed;
  }
  if (!rest.empty()) {
    std::size_t held = rest.size();
    writeLater(s, std::move(rest), held, x->closeAfter);
    return Parsed::claimed;
  }
  if (x->closeAfter || shuttingDown) {
    linger(s);
    return Parsed::claimed;
  }
  s.phase = Phase::idle;
  s.fresh = false;
  s.since = Clock::now();
  return Parsed::wait;
}

// A request that could not be read gets a short plain answer and the connection is closed.
Parsed HttpServerState::reject(Slot& s, int status, std::string_view text) {
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
      "nosniff\r\nConnection: close\r\n\r\n{} {}",
      status, text, status, text);
  iovec iov = iovOf(msg);
  sendNow(s.fd, &iov, 1);  // short enough for any socket; a client that cannot take it loses it
  s.x.reset();
  linger(s);
  return Parsed::claimed;
}

std::unique_ptr<HttpExchange> HttpServerState::writeRest(Slot& s, bool holding) {
  while (s.outPos < s.out.size()) {
    iovec iov = iovOf(std::string_view(s.out).substr(s.outPos));
    ssize_t n = sendNow(s.fd, &iov, 1);
    if (n < 0) {
      closeSlot(s);
      return nullptr;
    }
    if (n == 0) return nullptr;  // the socket's next edge says when it takes more
    s.outPos += static_cast<std::size_t>(n);
    s.since = Clock::now();  // the write time-out counts from the last progress
  }
  dropOutput(s);
  return afterAnswer(s, s.closeAfterOut, holding, Clock::now());
}

// The answer is out: close, or wait for the next request (parsing at once what was read already).
std::unique_ptr<HttpExchange> HttpServerState::afterAnswer(Slot& s, bool closeAfter, bool holding, TimePoint answered) {
  if (closeAfter || shuttingDown) {
    linger(s);
    return nullptr;
  }
  s.phase = Phase::idle;
  s.fresh = false;
  s.since = answered;
  return readRequest(s, nullptr, holding);
}

// Closes after the last answer: stop sending, then read on for a moment before closing, as a close with
// unread input would reset the connection and could destroy the answer before the client read it.
void HttpServerState::linger(Slot& s) {
  s.x.reset();
  dropInput(s);
  ::shutdown(s.fd, SHUT_WR);
  s.phase = Phase::closing;
  s.since = Clock::now() + kCloseLinger;
  addIdle(s);  // nothing more is owed: it may make room for another
  if (s.inReady) discardInput(s);
}

void HttpServerState::discardInput(Slot& s) {
  char scratch[4096];
  for (;;) {
    ssize_t n = ::recv(s.fd, scratch, sizeof scratch, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      s.inReady = false;
      return;
    }
    closeSlot(s);
    return;
  }
}

// Closes the connection. A reset (for a client that stopped reading) throws away what was still to be
// sent at once, where a close would leave the system trying to deliver it for minutes.
void HttpServerState::closeSlot(Slot& s, bool reset) {
  removeIdle(s);
  if (reset) {
    struct linger abortive{1, 0};
    ::setsockopt(s.fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
  }
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
  ++s.token;
  s.phase = Phase::free;
  s.x.reset();
  s.running = Ctx();
  dropInput(s);
  dropOutput(s);
  releaseConn(s.index);
}

void HttpServerState::dropInput(Slot& s) {
  std::string().swap(s.in);
  unhold(s.inHeld);
  s.inHeld = 0;
}

// The rest of an answer goes out as the client takes it; `held` bytes of it are counted in the budget.
void HttpServerState::writeLater(Slot& s, std::string rest, std::size_t held, bool closeAfter) {
  s.out = std::move(rest);
  s.outPos = 0;
  s.outHeld = held;
  s.closeAfterOut = closeAfter;
  s.phase = Phase::writing;
  s.since = Clock::now();
  // The send that left this rest found the socket full (under this lock): its next edge comes.
}

void HttpServerState::dropOutput(Slot& s) {
  std::string().swap(s.out);
  s.outPos = 0;
  unhold(s.outHeld);
  s.outHeld = 0;
}

// ---- Handlers ----

void HttpServerState::invoke(HttpExchange& x) {
  try {
    if (handler) {
      handler(x.req, x.res);
    } else {
      notFound(x.req, x.res);
    }
  } catch (const std::exception& e) {
    x.panic(e.what());
  } catch (...) {
    x.panic("unknown exception");
  }
}

// Runs requests on this thread while it holds a handler slot: the one given, then its connection's
// next (pipelined) request, then those that waited in the queue; gives the slot back when none is left.
void HttpServerState::runHandlers(std::unique_ptr<HttpExchange> x) {
  // A handler may take long: if it does, someone else must poll meanwhile, and the events that came
  // with this one must not wait for it. The monitor decides; it only needs waking when it sleeps (the
  // flags and the batch are sequentially consistent, so either this thread sees it asleep or it sees
  // them before it sleeps).
  if (monitorAsleep.load() && (polling.load() == 0 || (tlPoller && tlPoller->pending()))) {
    std::lock_guard lock(monitorMu);
    monitorKicked = true;
    monitorCv.notify_one();
  }
  while (x) {
    invoke(*x);
    x = finishRequest(std::move(x), true);
    if (!x) x = nextQueued();
  }
}

// The handler returned: the answer goes out and the connection goes on. Gives the connection's next
// request when it is already here and this thread may run it (holding a handler slot).
std::unique_ptr<HttpExchange> HttpServerState::finishRequest(std::unique_ptr<HttpExchange> x, bool holding) {
  // The handler is done with its body and its long-lived places: they are free before its client hears
  // the answer, so a client that was refused one and asks again finds it.
  x->givePlacesBack();
  const TimePoint answered = Clock::now();
  if (x->taken) {
    x->endCtx();
    return nullptr;
  }
  Slot& s = *x->slot;
  std::string rest;
  auto send = [&] {
    try {
      x->sendAnswer(rest);
    } catch (const std::exception& e) {
      logf("http: response to {}: {}", listenAddress(x->req.remoteAddr(), x->req.remotePort()), e.what());
      x->broken = true;
    }
  };
  std::unique_lock lock(s.mu, std::defer_lock);
  std::size_t held = 0;
  if (x->res.headSent()) {
    send();  // the end of a streamed answer may wait for the client: not under the slot's lock
    lock.lock();
  } else {
    // A whole answer goes out without waiting, under the lock, together with the connection's move to
    // its next state: nobody finds it busy once its client holds the answer.
    lock.lock();
    send();
    if (!rest.empty() && !x->broken) {
      if (hold(rest.size())) {
        held = rest.size();
      } else {
        // The memory for clients is taken: this thread sends the rest itself, as a stream would.
        lock.unlock();
        iovec iov = iovOf(rest);
        if (!sendAll(x->fd, &iov, 1, x->stall(), &x->stalled)) x->broken = true;
        rest.clear();
        lock.lock();
      }
    }
  }
  s.running = Ctx();
  s.streaming = false;
  s.leftNoticed = false;
  std::unique_ptr<HttpExchange> next;
  if (x->broken) {
    closeSlot(s, x->stalled);
  } else if (!rest.empty()) {
    writeLater(s, std::move(rest), held, x->closeAfter);
  } else {
    next = afterAnswer(s, x->closeAfter, holding, answered);
  }
  lock.unlock();
  x->endCtx();  // the request is over, whatever it started with its context
  return next;
}

// Hands this thread's handler slot to the request that waited longest, or gives it back.
std::unique_ptr<HttpExchange> HttpServerState::nextQueued() {
  for (;;) {
    std::pair<std::uint32_t, std::uint32_t> item;
    {
      std::lock_guard lock(dispatchMu);
      if (queueSize == 0) {
        --busy;
        return nullptr;
      }
      item = queue[queueHead];
      queueHead = (queueHead + 1) % queue.size();
      --queueSize;
    }
    Slot* s = slotAt(item.first);
    std::lock_guard lock(s->mu);
    if (s->token != item.second || s->phase != Phase::queued) continue;  // closed meanwhile
    s->phase = Phase::handling;
    return std::move(s->x);
  }
}

// ---- Connections ----

void HttpServerState::armListenerLocked() {
  if (!listening || shuttingDown) return;
  epoll_event ev{.events = EPOLLIN | EPOLLONESHOT, .data = {.u64 = kListenKey}};
  ::epoll_ctl(epfd, EPOLL_CTL_MOD, listenFd, &ev);
}

void HttpServerState::acceptSome() {
  std::lock_guard accepting(acceptMu);
  if (listenFd < 0) return;
  for (int i = 0; i < kAcceptBatch && !shuttingDown; ++i) {
    Room room = reserveConn();
    if (room == Room::paused) return;  // a connection that closes or goes idle resumes it
    if (room == Room::nothingWaiting) break;
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      addConn(fd, ss);
      continue;
    }
    int e = errno;
    {
      std::lock_guard lock(connMu);
      --open;
    }
    if (e == EAGAIN || e == EWOULDBLOCK) break;
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
    if ((e == EMFILE || e == ENFILE) && evictOldestIdle()) continue;
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPERM) {
      // Out of descriptors or memory for now: the next sweep or closing connection tries again.
      logf("http: accept error: accept tcp {}: {}; waiting for connections to close", addr, errnoText(e));
      std::lock_guard lock(connMu);
      acceptPaused = true;
      return;
    }
    return finishServe(errorf("accept tcp {}: {}", addr, errnoText(e)));
  }
  std::lock_guard lock(connMu);
  armListenerLocked();
}

// Counts one more connection when there is room. At the limit, and only when a connection is waiting
// to be accepted, the oldest idle one makes room; with none idle, accepting pauses.
HttpServerState::Room HttpServerState::reserveConn() {
  for (bool evicted = false;; evicted = true) {
    {
      std::lock_guard lock(connMu);
      if (open < limits.connections) {
        ++open;
        return Room::yes;
      }
    }
    if (!evicted) {
      pollfd p{listenFd, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) return Room::nothingWaiting;
    }
    if (evictOldestIdle()) continue;
    std::lock_guard lock(connMu);
    if (open < limits.connections) {
      ++open;
      return Room::yes;
    }
    acceptPaused = true;
    return Room::paused;
  }
}

void HttpServerState::addConn(int fd, const sockaddr_storage& peer) {
  int one = 1, idle = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // event frames must not wait for more
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  Slot* s;
  {
    std::lock_guard lock(connMu);
    std::uint32_t index;
    if (!freeSlots.empty()) {
      index = freeSlots.back();
      freeSlots.pop_back();
    } else {
      index = highWater.load(std::memory_order_relaxed);
      owned.push_back(std::make_unique<Slot>(index));
      slots[index].store(owned.back().get(), std::memory_order_release);
      highWater.store(index + 1, std::memory_order_release);
    }
    s = slots[index].load(std::memory_order_relaxed);
  }
  auto [host, port] = peerOf(peer);
  std::lock_guard lock(s->mu);
  s->fd = fd;
  ++s->token;
  s->phase = Phase::idle;
  s->fresh = true;
  s->inReady = s->peerLeft = s->leftNoticed = s->streaming = false;
  s->since = Clock::now();
  s->remoteAddr = std::move(host);
  s->remotePort = port;
  addIdle(*s);
  epoll_event ev{.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET,
                 .data = {.u64 = (std::uint64_t{s->token} << 32) | s->index}};
  if (::epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) != 0) closeSlot(*s);
}

void HttpServerState::releaseConn(std::uint32_t index) {
  std::lock_guard lock(connMu);
  freeSlots.push_back(index);
  --open;
  if (acceptPaused) {
    acceptPaused = false;
    armListenerLocked();
  }
}

bool HttpServerState::evictOldestIdle() {
  for (;;) {
    Slot* v;
    {
      std::lock_guard lock(idleMu);
      v = idleHead;
      if (!v) return false;
      idleHead = v->idleNext;
      (idleHead ? idleHead->idlePrev : idleTail) = nullptr;
      v->idleNext = v->idlePrev = nullptr;
      v->idleListed = false;
    }
    std::lock_guard lock(v->mu);
    if (v->phase == Phase::idle || v->phase == Phase::closing) {
      closeSlot(*v);
      return true;
    }
  }
}

// The list stays in the order the connections became idle (by `since`, which for a kept-alive one is
// when its answer was ready, before any of it was sent), so a client that already holds its answer is
// never younger in the list than one that connected after it. Connections come nearly in order: the
// walk from the tail is a step or two.
void HttpServerState::addIdle(Slot& s) {
  const TimePoint since = s.phase == Phase::closing ? Clock::now() : s.since;
  {
    std::lock_guard lock(idleMu);
    if (s.idleListed) {
      if (s.idleSince == since) return;
      unlinkIdle(s);
    }
    s.idleListed = true;
    s.idleSince = since;
    Slot* after = idleTail;
    while (after && after->idleSince > since) after = after->idlePrev;
    s.idlePrev = after;
    s.idleNext = after ? after->idleNext : idleHead;
    (s.idleNext ? s.idleNext->idlePrev : idleTail) = &s;
    (after ? after->idleNext : idleHead) = &s;
  }
  if (acceptPaused.load(std::memory_order_relaxed)) {
    // A waiting connection may take this one's place now.
    std::lock_guard lock(connMu);
    if (acceptPaused) {
      acceptPaused = false;
      armListenerLocked();
    }
  }
}

void HttpServerState::removeIdle(Slot& s) {
  std::lock_guard lock(idleMu);
  if (s.idleListed) unlinkIdle(s);
}

void HttpServerState::unlinkIdle(Slot& s) {
  (s.idlePrev ? s.idlePrev->idleNext : idleHead) = s.idleNext;
  (s.idleNext ? s.idleNext->idlePrev : idleTail) = s.idlePrev;
  s.idlePrev = s.idleNext = nullptr;
  s.idleListed = false;
}

// Closes what overstayed its phase, ends the context of handlers whose client left, and tries accepting
// again after a shortage of descriptors.
void HttpServerState::sweep() {
  TimePoint now = Clock::now();
  std::uint32_t n = highWater.load(std::memory_order_acquire);
  for (std::uint32_t i = 0; i < n; ++i) {
    Slot* s = slotAt(i);
    if (!s) continue;
    std::lock_guard lock(s->mu);
    switch (s->phase) {
      case Phase::idle:
        if (now - s->since >= (s->fresh ? limits.headerTimeout : limits.idleTimeout)) closeSlot(*s);
        break;
      case Phase::head:
        if (now - s->since >= limits.headerTimeout) closeSlot(*s);  // dropped without an answer
        break;
      case Phase::body: {
        // Past the grace period the body must have come at the minimum rate on average.
        double late = std::chrono::duration<double>(now - s->since - limits.bodyGrace).count();
        if (late > 0 && static_cast<double>(s->bodyBytes) < late * static_cast<double>(limits.bodyRate)) closeSlot(*s);
        break;
      }
      case Phase::writing:
        if (now - s->since >= limits.writeTimeout) closeSlot(*s, true);
        break;
      case Phase::closing:
        if (now >= s->since) closeSlot(*s);
        break;
      case Phase::handling:
        if (s->peerLeft && !s->leftNoticed) noticeLeaving(*s);
        break;
      case Phase::free:
      case Phase::queued: break;
    }
  }
  std::lock_guard lock(connMu);
  if (acceptPaused && open < limits.connections) {
    acceptPaused = false;
    armListenerLocked();
  }
}

void HttpServerState::finishServe(std::optional<Error> r) {
  std::lock_guard lock(mu);
  if (finished) return;
  finished = true;
  result = std::move(r);
  cv.notify_all();
}

// ---- The public face ----

HttpServer::HttpServer(std::string addr, Handler handler, HttpLimits limits, Admit admit)
    : impl_(std::make_unique<HttpServerState>(std::move(addr), std::move(handler), limits, std::move(admit))) {}

HttpServer::~HttpServer() { join(); }

const std::string& HttpServer::addr() const { return impl_->addr; }

int HttpServer::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

Status HttpServer::start() {
  auto& s = *impl_;
  std::lock_guard lock(s.mu);
  if (s.started) return *s.started;
  if (s.shuttingDown) return fail("http: server closed");
  auto listenFail = [&](const Error& e) -> Status {
    s.started = Status(std::unexpected(wrap(e, "listen tcp {}", s.addr)));
    return *s.started;
  };
  auto sysFail = [&](std::string_view op, int e) { return listenFail(errorf("{}: {}", op, errnoText(e))); };

  auto ep = endpointFor(s.addr);
  if (!ep) return listenFail(ep.error());
  auto& [sa, salen] = *ep;
  bool anyAddr = sa.ss_family == AF_INET6 &&
                 IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr);
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && anyAddr && errno == EAFNOSUPPORT) {  // no IPv6 here: every IPv4 interface then
    std::uint16_t p = reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port;
    sa = {};
    auto* a4 = reinterpret_cast<sockaddr_in*>(&sa);
    a4->sin_family = AF_INET;
    a4->sin_addr.s_addr = htonl(INADDR_ANY);
    a4->sin_port = p;
    salen = sizeof(sockaddr_in);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return sysFail("socket", errno);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (sa.ss_family == AF_INET6) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), salen) != 0) {
    int e = errno;
    ::close(fd);
    return sysFail("bind", e);
  }
  if (::listen(fd, SOMAXCONN) != 0) {
    int e = errno;
    ::close(fd);
    return sysFail("listen", e);
  }
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  s.port = peerOf(bound).second;
  s.listenFd = fd;

  s.epfd = ::epoll_create1(EPOLL_CLOEXEC);
  s.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s.timerFd = ::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
  s.rescueFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s.epfd < 0 || s.wakeFd < 0 || s.timerFd < 0 || s.rescueFd < 0) return sysFail("epoll", errno);
  // The wake-up stays readable (level-triggered), so every thread sees it.
  epoll_event wake{.events = EPOLLIN, .data = {.u64 = kWakeKey}};
  epoll_event timer{.events = EPOLLIN | EPOLLONESHOT, .data = {.u64 = kTimerKey}};
  // Every write is an edge that reaches one thread; the count is never read.
  epoll_event rescue{.events = EPOLLIN | EPOLLET, .data = {.u64 = kRescueKey}};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s.sweepEvery).count();
  itimerspec beat{};
  beat.it_interval = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  beat.it_value = beat.it_interval;
  if (::epoll_ctl(s.epfd, EPOLL_CTL_ADD, s.wakeFd, &wake) != 0 ||
      ::epoll_ctl(s.epfd, EPOLL_CTL_ADD, s.timerFd, &timer) != 0 ||
      ::epoll_ctl(s.epfd, EPOLL_CTL_ADD, s.rescueFd, &rescue) != 0 ||
      ::timerfd_settime(s.timerFd, 0, &beat, nullptr) != 0)
    return sysFail("epoll", errno);

  int threads = s.limits.handlers + kPollers;
  s.parked.reserve(static_cast<std::size_t>(threads));
  s.pool.reserve(static_cast<std::size_t>(threads));
  // Every thread's poller is made now (the threads look at all of them without a lock); the threads
  // beyond those that poll at once start when handlers hold those up (grow()).
  for (int i = 0; i < threads; ++i) s.pollers.push_back(std::make_unique<HttpServerState::Poller>());
  try {
    for (int i = 0; i < std::min(threads, s.maxPolling); ++i)
      s.pool.emplace_back([&s, p = s.pollers[i].get()] { s.worker(*p); });
    s.monitorThread = std::thread([&s] { s.monitor(); });
  } catch (const std::system_error& e) {
    return listenFail(errorf("cannot start the server's threads: {}", e.what()));
  }
  s.started = Status();
  return *s.started;
}

Status HttpServer::serve() {
  auto& s = *impl_;
  if (auto st = start(); !st) return st;
  {
    std::lock_guard lock(s.connMu);
    if (!s.listening && !s.shuttingDown) {
      epoll_event ev{.events = EPOLLIN | EPOLLONESHOT, .data = {.u64 = kListenKey}};
      if (::epoll_ctl(s.epfd, EPOLL_CTL_ADD, s.listenFd, &ev) == 0) s.listening = true;
    }
  }
  std::unique_lock lock(s.mu);
  s.cv.wait(lock, [&] { return s.finished; });
  if (s.result) return fail(*s.result);
  return {};
}

void HttpServer::beginShutdown() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.shuttingDown.exchange(true)) return;
  }
  {
    std::lock_guard lock(s.connMu);
    s.listening = false;
  }
  {
    std::lock_guard accepting(s.acceptMu);
    if (s.listenFd >= 0) ::close(s.listenFd);  // closing also takes it out of epoll
    s.listenFd = -1;
  }
  // Connections without a request in hand go now: idle, reading a request, queued, closing.
  std::uint32_t n = s.highWater.load(std::memory_order_acquire);
  for (std::uint32_t i = 0; i < n; ++i) {
    Slot* slot = s.slotAt(i);
    if (!slot) continue;
    std::lock_guard lock(slot->mu);
    switch (slot->phase) {
      case Phase::idle:
      case Phase::head:
      case Phase::body:
      case Phase::queued:
      case Phase::closing: s.closeSlot(*slot); break;
      default: break;
    }
  }
}

bool HttpServer::waitShutdown(TimePoint until) {
  auto& s = *impl_;
  beginShutdown();
  bool finished;
  {
    std::unique_lock lock(s.mu);
    finished = s.cv.wait_until(lock, until, [&] { return s.requests.load() == 0; });
  }
  if (!finished) {
    // What is left ends now: contexts end, and shut sockets fail every later read or write.
    s.ctx.cancel();
    std::uint32_t n = s.highWater.load(std::memory_order_acquire);
    for (std::uint32_t i = 0; i < n; ++i) {
      Slot* slot = s.slotAt(i);
      if (!slot) continue;
      std::lock_guard lock(slot->mu);
      if (slot->phase == Phase::handling || slot->phase == Phase::writing) ::shutdown(slot->fd, SHUT_RDWR);
    }
  }
  s.finishServe(std::nullopt);
  return finished;
}

void HttpServer::join() {
  auto& s = *impl_;
  {
    std::lock_guard lock(s.mu);
    if (s.joined) return;
    s.joined = true;
  }
  bool done;
  {
    std::lock_guard lock(s.mu);
    done = s.finished;
  }
  if (!done || s.requests.load() > 0) waitShutdown(Clock::now());
  {
    std::lock_guard lock(s.parkMu);
    s.stopping = true;
    for (auto* p : s.parked) p->go.release();
    s.parked.clear();
  }
  {
    std::lock_guard lock(s.monitorMu);
    s.monitorCv.notify_one();
  }
  if (s.monitorThread.joinable()) s.monitorThread.join();
  // The pool no longer grows: the monitor, which alone grows it, has ended.
  if (s.wakeFd >= 0) {
    std::uint64_t one = 1;
    (void)!::write(s.wakeFd, &one, sizeof one);
  }
  for (auto& t : s.pool) t.join();
  s.pool.clear();
  s.longLivedThreads.stop();
  // No thread of the server runs any more.
  std::uint32_t n = s.highWater.load(std::memory_order_acquire);
  for (std::uint32_t i = 0; i < n; ++i) {
    Slot* slot = s.slotAt(i);
    if (!slot) continue;
    std::lock_guard lock(slot->mu);
    if (slot->phase != Phase::free) s.closeSlot(*slot);
  }
  for (int* fd : {&s.listenFd, &s.epfd, &s.wakeFd, &s.timerFd, &s.rescueFd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace wv
