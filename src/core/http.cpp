#include "core/http.h"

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
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <mutex>
#include <semaphore>
#include <thread>
#include <unordered_map>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/status.hpp>

#include "base/log.h"
#include "base/outbound.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/api.h"

namespace wv {

namespace bhttp = boost::beast::http;
using ErrorCode = boost::system::error_code;
using namespace std::chrono_literals;

namespace {

// The most header bytes a request may have. The parser keeps each field's length in 16 bits and throws
// past that, so the whole head stays below it and a long field is refused with 431 like a long head.
constexpr std::uint32_t kHeaderLimit = (1 << 16) - 1;
constexpr std::size_t kAutoFlush = 1 << 20;  // a collected body this large starts streaming
constexpr auto kCloseLinger = 500ms;         // a closing connection reads on this long for its answer's sake
constexpr int kKeepAliveSeconds = 15;        // TCP keep-alive probes find clients that vanished
constexpr std::size_t kReadChunk = 16 << 10;
constexpr int kPollers = 2;        // pool threads beyond the handler slots: some thread always polls
// Threads waiting for events at once. More would only be woken to compete for the same cores (and a
// request's latency would grow with the crowd); the rest of the pool waits parked until a handler that
// may block leaves nobody polling.
constexpr int kMaxPolling = 2;
constexpr int kAcceptBatch = 64;   // connections accepted per readiness of the listener

// What an epoll event's data holds: the slot index in the low half, the slot's token in the high half.
// Indexes from here up name the server's own descriptors.
constexpr std::uint32_t kWakeKey = 0xFFFFFFF0;
constexpr std::uint32_t kTimerKey = 0xFFFFFFF1;
constexpr std::uint32_t kListenKey = 0xFFFFFFF2;

std::optional<std::uint64_t> parseLength(std::string_view s) {
  std::uint64_t v = 0;
  if (s.empty()) return std::nullopt;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// 1xx, 204 and 304 responses carry no body.
bool bodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// A header name is a token; anything else would corrupt the head, so such a field is dropped.
constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = 33; c < 127; ++c)
    t[c] = std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) == std::string_view::npos;
  return t;
}();
bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!kTokenChars[c]) return false;
  return true;
}

// System error text as Go words it: lower case first letter ("address already in use").
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", made once a second per thread.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t last = -1;
  thread_local char text[40];
  thread_local std::size_t len = 0;
  std::time_t t = std::time(nullptr);
  if (t != last) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    auto r = fmt::format_to_n(text, sizeof text, "{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday],
                              tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = std::min(r.size, sizeof text);
    last = t;
  }
  return {text, len};
}

std::string reasonPhrase(int status) {
  std::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  if (r.empty() || r.front() == '<') return fmt::format("status code {}", status);
  return std::string(r);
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

iovec iovOf(std::string_view s) { return {const_cast<char*>(s.data()), s.size()}; }

// Sends what the iovecs hold without waiting; gives the bytes sent, or -1 when the connection failed.
ssize_t sendNow(int fd, iovec* iov, int count) {
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = static_cast<std::size_t>(count);
  for (;;) {
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// Drops the first n bytes from the iovecs.
void advance(iovec*& iov, int& count, std::size_t n) {
  while (count > 0 && n >= iov->iov_len) {
    n -= iov->iov_len;
    ++iov, --count;
  }
  if (count > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + n;
    iov->iov_len -= n;
  }
}

// Sends everything, waiting while the socket is full; false when the connection failed or when the
// client took nothing for `stall` (a client that stops reading is dropped, never waited for), which
// `stalled` then tells.
bool sendAll(int fd, iovec* iov, int count, Duration stall, bool* stalled = nullptr) {
  int ms = static_cast<int>(std::clamp<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(stall).count(), 1, 24 * 3600 * 1000));
  for (;;) {
    while (count > 0 && iov->iov_len == 0) ++iov, --count;
    if (count == 0) return true;
    ssize_t n = sendNow(fd, iov, count);
    if (n < 0) return false;
    if (n > 0) {
      advance(iov, count, static_cast<std::size_t>(n));
      continue;
    }
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, ms);
    if (r == 0) {
      if (stalled) *stalled = true;
      return false;
    }
    if (r < 0 && errno != EINTR) return false;
  }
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
  std::string host, portText;
  if (!addr.empty() && addr.front() == '[') {
    std::size_t close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':')
      return fail("address {}: missing port in address", addr);
    host = addr.substr(1, close - 1);
    portText = addr.substr(close + 2);
  } else {
    std::size_t colon = addr.rfind(':');
    if (colon == std::string::npos) return fail("address {}: missing port in address", addr);
    host = addr.substr(0, colon);
    portText = addr.substr(colon + 1);
    if (host.find(':') != std::string::npos) return fail("address {}: too many colons in address", addr);
  }
  auto port = parseLength(portText);
  if (!port || *port > 65535) return fail("address {}: invalid port", addr);
  std::pair<sockaddr_storage, socklen_t> out{};
  if (host.empty()) {  // every interface, IPv4 too
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.first);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<std::uint16_t>(*port));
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

// Where a connection is in its life. The slot's lock guards the move from one to the next.
enum class Phase : std::uint8_t {
  free,      // no connection
  idle,      // waiting for the first byte of a request (new, or kept alive after an answer)
  head,      // reading a request's head
  body,      // reading a request's body into memory
  queued,    // whole, waiting for a handler slot
  handling,  // its handler runs (on a pool thread or a long-lived one)
  writing,   // the rest of an answer goes out as the client takes it
  closing,   // its last answer sent; reading on briefly so the close does not destroy the answer
};

}  // namespace

// ---- Headers ----

std::string_view Headers::get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (equalFoldASCII(k, name)) return v;
  return {};
}

std::vector<std::string_view> Headers::values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : fields_)
    if (equalFoldASCII(k, name)) out.push_back(v);
  return out;
}

bool Headers::has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return equalFoldASCII(f.first, name); });
}

void Headers::set(std::string_view name, std::string_view value) {
  del(name);
  add(name, value);
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFoldASCII(f.first, name); });
}

// ---- The server's state ----

namespace {

// One connection's place. Slots are made as the number of open connections first grows and are reused
// after; an epoll event names a slot by index and token, and the token changes whenever the slot is
// armed again or gets another connection, so an event that arrives late is recognised and dropped.
struct Slot {
  explicit Slot(std::uint32_t i) : index(i) {}
  const std::uint32_t index;

  std::mutex mu;
  // Under mu.
  Phase phase = Phase::free;
  std::uint32_t token = 0;
  int fd = -1;  // closed only under mu and never while a handler runs (it may be writing to it)
  bool fresh = true;      // no request yet on this connection
  bool watching = false;  // armed for the client leaving while the handler runs
  TimePoint since{};      // when the phase's clock started (for closing: when the linger ends)
  std::size_t headBytes = 0;  // of the head being read, taken by the parser so far
  std::size_t bodyBytes = 0;  // of the body read so far, framing included
  std::string in;             // received and not yet parsed (a head in pieces, a pipelined request)
  std::size_t inHeld = 0;     // in's memory, as counted in the server's budget
  std::unique_ptr<HttpExchange> x;  // the request being read or waiting in the queue
  Ctx running;                      // the context of the request whose handler runs
  std::string out;  // the rest of an answer the socket did not take at once (counted in the budget)
  std::size_t outPos = 0;
  std::size_t outHeld = 0;
  bool closeAfterOut = false;
  std::string remoteAddr;
  int remotePort = 0;

  // Under the server's idle lock: the list of connections that may be closed to make room.
  Slot* idlePrev = nullptr;
  Slot* idleNext = nullptr;
  bool idleListed = false;
};

// What parsing made of the input.
enum class Parsed {
  wait,     // more input is needed: arm for reading
  claimed,  // the connection has what it needs (queued, a long-lived thread, an answer going out, closed)
  run,      // a request to run now on this thread, which holds a handler slot for it
};

class RequestParser;

}  // namespace

struct HttpServerState {
  HttpServerState(std::string a, Handler h, HttpLimits l, Admit ad);

  void worker();
  // A pool thread's place among the parked ones.
  struct Parked {
    std::binary_semaphore go{0};
  };
  void park(Parked& me);
  void unparkOne();
  void onEvent(std::uint32_t index, std::uint32_t token, char* buf);
  std::unique_ptr<HttpExchange> readRequest(Slot& s, char* buf, bool holding);
  Parsed parseInput(Slot& s, std::string_view data, bool holding, std::unique_ptr<HttpExchange>& run);
  Parsed parseLoop(Slot& s, std::string_view& input, bool holding, std::unique_ptr<HttpExchange>& run);
  Parsed admitHead(Slot& s, std::string_view input, bool holding, std::unique_ptr<HttpExchange>& run);
  Parsed dispatch(Slot& s, bool holding, std::unique_ptr<HttpExchange>& run);
  Parsed answerNow(Slot& s);
  Parsed reject(Slot& s, int status, std::string_view text);
  std::unique_ptr<HttpExchange> writeRest(Slot& s, bool holding);
  std::unique_ptr<HttpExchange> afterAnswer(Slot& s, bool closeAfter, bool holding);
  void discardInput(Slot& s);
  void linger(Slot& s);
  void closeSlot(Slot& s, bool reset = false);
  void arm(Slot& s, std::uint32_t events);
  void watch(Slot& s);

  void runHandlers(std::unique_ptr<HttpExchange> x);
  void invoke(HttpExchange& x);
  std::unique_ptr<HttpExchange> finishRequest(std::unique_ptr<HttpExchange> x, bool holding);
  std::unique_ptr<HttpExchange> nextQueued();

  void acceptSome();
  enum class Room { yes, nothingWaiting, paused };
  Room reserveConn();
  void addConn(int fd, const sockaddr_storage& peer);
  void releaseConn(std::uint32_t index);
  void armListenerLocked();
  bool evictOldestIdle();
  void addIdle(Slot& s);
  void removeIdle(Slot& s);

  void sweep();
  void finishServe(std::optional<Error> result);
  Slot* slotAt(std::uint32_t i) const { return i < slotCount ? slots[i].load(std::memory_order_acquire) : nullptr; }

  const std::string addr;
  const Handler handler;
  const HttpLimits limits;
  const Admit admit;
  const Duration sweepEvery;

  int epfd = -1;
  int wakeFd = -1;   // readable once the threads are to stop
  int timerFd = -1;  // the sweep's beat
  std::vector<std::thread> pool;
  std::atomic<int> polling{0};  // threads in (or on their way into) epoll_wait
  std::mutex parkMu;
  std::vector<Parked*> parked;  // the last parked is woken first: its stack and cache are warm
  TaskGroup longLivedThreads;
  Ctx ctx = withCancel(Ctx());  // the parent of every request's context

  // The slots, by index; made under connMu, read without it.
  const std::uint32_t slotCount;
  std::unique_ptr<std::atomic<Slot*>[]> slots;
  std::atomic<std::uint32_t> highWater{0};

  std::mutex acceptMu;  // held while accepting, and to close the listener under no one's feet
  int listenFd = -1;

  std::mutex connMu;
  std::vector<std::unique_ptr<Slot>> owned;
  std::vector<std::uint32_t> freeSlots;  // room for every slot, so closing never allocates
  int open = 0;                          // connections, including the one being accepted
  bool listening = false;                // the listener is registered with epoll
  // At the limit with nothing to close: resumes when a connection closes or goes idle. Changed under
  // connMu; read without it where a stale value only costs a look.
  std::atomic<bool> acceptPaused{false};

  std::mutex idleMu;
  Slot* idleHead = nullptr;  // the oldest
  Slot* idleTail = nullptr;

  std::mutex dispatchMu;
  int busy = 0;  // handler slots in use
  std::vector<std::pair<std::uint32_t, std::uint32_t>> queue;  // a ring of (slot, token)
  std::size_t queueHead = 0, queueSize = 0;
  std::unordered_map<std::string, int> perUser;  // long-lived answers by user

  std::atomic<int> longLived{0};
  std::atomic<std::size_t> heldBytes{0};  // counted against limits.memoryBudget
  bool hold(std::size_t n) {
    if (heldBytes.fetch_add(n) + n <= limits.memoryBudget) return true;
    heldBytes.fetch_sub(n);
    return false;
  }
  void unhold(std::size_t n) { heldBytes.fetch_sub(n); }
  bool holdInput(Slot& s);
  void dropInput(Slot& s);
  void writeLater(Slot& s, std::string rest, std::size_t held, bool closeAfter);
  void dropOutput(Slot& s);
  std::atomic<int> requests{0};  // requests past their head: queued or with a handler running

  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Status> started;
  bool finished = false;
  bool joined = false;
  std::optional<Error> result;
  int port = 0;
};

// One request on its connection, and its response: read by the pool, run by a handler, answered.
struct HttpExchange {
  HttpExchange(HttpServerState& server, Slot& s) : srv(server), slot(&s), fd(s.fd) {
    req.x_ = this;
    res.x_ = this;
  }
  ~HttpExchange();

  void fillHead(const Slot& s, RequestParser& p);
  void appendBody(std::string_view bytes) { req.body_.append(bytes); }
  void expectBody(std::size_t n) { req.body_.reserve(n); }
  void begin(const Ctx& parent) {
    ctx = withCancel(parent);
    req.ctx_ = ctx;
  }
  bool reserveBody(std::size_t n);
  std::string head(bool streaming);
  void sendAnswer(std::string& rest);
  bool startStreaming();
  bool sendBody(std::string_view bytes);
  void panic(std::string_view what);
  std::optional<Response::Taken> take();
  bool closeRequested() const {
    for (auto v : res.headers_.values("Connection"))
      if (hasToken(v, "close")) return true;
    return false;
  }
  Duration stall() const { return longLivedAnswer ? srv.limits.streamWriteTimeout : srv.limits.writeTimeout; }

  HttpServerState& srv;
  Slot* slot;  // none once the handler took the connection over
  int fd;
  Request req;
  Response res;
  std::unique_ptr<RequestParser> parser;
  Ctx ctx;
  int version = 11;
  bool headRequest = false;
  bool keepAlive = true;
  bool expectContinue = false;
  bool longLivedAnswer = false;  // runs on a thread of its own
  bool holdsLongLived = false;   // counted in the long-lived budget
  bool counted = false;          // counted in the server's open requests
  std::size_t reserved = 0;      // body bytes counted in the budget
  std::string user;              // counted in this user's long-lived budget
  bool taken = false;            // the handler took the connection over
  bool closeAfter = false;       // close the connection after this response
  bool broken = false;           // the connection failed or the response was cut short
  bool stalled = false;          // the client stopped reading
  bool chunked = false;
  std::optional<std::uint64_t> declared;  // the length a streamed head announced
  std::uint64_t sent = 0;                 // body bytes sent after a streamed head
};

namespace {

// Beast's parser fed from memory, filling the exchange's request as it goes.
class RequestParser final : public bhttp::basic_parser<true> {
 public:
  explicit RequestParser(HttpExchange& x) : x_(x) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);  // the route's limit is set once the head is admitted
  }

  std::string method, target;
  int version = 11;
  Headers fields;
  bool budgetExceeded = false;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       ErrorCode&) override {
    method.assign(m.data(), m.size());
    target.assign(t.data(), t.size());
    version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, ErrorCode&) override {}
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     ErrorCode&) override {
    fields.add(std::string_view(name.data(), name.size()), std::string_view(value.data(), value.size()));
  }
  void on_header_impl(ErrorCode&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, ErrorCode&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, ErrorCode& ec) override {
    // A length given in the head was counted in the budget when the head was admitted; a chunked
    // body is counted as it comes.
    if (!content_length() && !x_.reserveBody(body.size())) {
      budgetExceeded = true;
      ec = bhttp::error::body_limit;
      return 0;
    }
    return append(body);
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, ErrorCode&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, ErrorCode& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(ErrorCode&) override {}

  std::size_t append(boost::beast::string_view body);

  HttpExchange& x_;
};

}  // namespace

// ---- Request ----

Request::Request(std::string method, std::string target, Headers headers, std::string body, Ctx ctx)
    : method_(std::move(method)),
      target_(std::move(target)),
      headers_(std::move(headers)),
      remoteAddr_("127.0.0.1"),
      ctx_(std::move(ctx)),
      contentLength_(body.size()),
      body_(std::move(body)) {}

Request::~Request() = default;

std::size_t RequestParser::append(boost::beast::string_view body) {
  x_.appendBody({body.data(), body.size()});
  return body.size();
}

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (equalFoldASCII(trimBlanksASCII(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string escapeQuery(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isAlnumASCII(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 15];
    }
  }
  return out;
}

std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || !isHexASCII(s[i + 1]) || !isHexASCII(s[i + 2])) return std::nullopt;
      auto hex = [](char h) { return isDigitASCII(h) ? h - '0' : (h | 0x20) - 'a' + 10; };
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view q) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto k = unescapeQuery(pair.substr(0, eq));
    auto v = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (k && v) out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

std::string Request::queryValue(std::string_view key) const {
  for (auto& [k, v] : parseQuery(query()))
    if (k == key) return std::move(v);
  return {};
}

std::string_view Request::path() const {
  std::string_view t = target_;
  t = t.substr(0, t.find('?'));
  if (!t.empty() && t.front() != '/') {
    // Absolute form ("http://host/path"): the path starts at the first "/" after the authority.
    std::size_t scheme = t.find("://");
    if (scheme != std::string_view::npos) {
      std::size_t slash = t.find('/', scheme + 3);
      return slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
    }
  }
  return t;
}

std::string_view Request::query() const {
  std::string_view t = target_;
  std::size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

Result<std::size_t> Request::read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, body_.size() - bodyPos_);
  std::memcpy(buf, body_.data() + bodyPos_, k);
  bodyPos_ += k;
  return k;
}

Result<std::string> Request::readBody(std::size_t limit) {
  std::size_t k = std::min(limit, body_.size() - bodyPos_);
  std::string out = body_.substr(bodyPos_, k);
  bodyPos_ += k;
  return out;
}

bool Request::countUser(std::string_view userID) {
  if (!x_ || !x_->longLivedAnswer) return true;
  if (!x_->user.empty()) return true;  // counted already
  HttpServerState& s = x_->srv;
  std::lock_guard lock(s.dispatchMu);
  auto [it, fresh] = s.perUser.try_emplace(std::string(userID), 0);
  if (it->second >= s.limits.longLivedPerUser) return false;
  ++it->second;
  x_->user = std::string(userID);
  return true;
}

// ---- Response ----

Response::Response() = default;
Response::~Response() = default;

void Response::setStatus(int code) {
  if (headSent_ || code < 100 || code > 999) return;
  status_ = code;
}

bool Response::write(std::string_view bytes) {
  if (failed_ || !bodyAllowed(status_)) return false;
  if (bytes.empty()) return true;
  if (!x_) {
    buf_.append(bytes);
    counted_ += bytes.size();
    return true;
  }
  if (headSent_) return x_->sendBody(bytes);
  auto declared = parseLength(headers_.get("Content-Length"));
  if (declared && counted_ + bytes.size() > *declared) return false;
  counted_ += bytes.size();
  if (x_->headRequest) return true;
  buf_.append(bytes);
  if (buf_.size() >= kAutoFlush) return flush();
  return true;
}

bool Response::flush() {
  if (failed_) return false;
  if (headSent_) return true;
  if (!x_) {
    headSent_ = true;
    return true;
  }
  return x_->startStreaming();
}

void Response::abort() {
  failed_ = true;
  if (x_) x_->broken = true;
}

std::optional<Response::Taken> Response::takeConnection() {
  if (!x_ || headSent_ || failed_ || x_->taken || !x_->slot) return std::nullopt;
  return x_->take();
}

void writeBusy(Response& res) {
  int seconds = res.x_ ? res.x_->srv.limits.retryAfterSeconds : HttpLimits{}.retryAfterSeconds;
  res.headers().set("Retry-After", std::to_string(seconds));
  res.headers().set("Connection", "close");
  writeErr(res, 503, "the server is busy, try again in a moment");
}

void notFound(Request&, Response& res) {
  res.headers().set("Content-Type", "text/plain; charset=utf-8");
  res.headers().set("X-Content-Type-Options", "nosniff");
  res.setStatus(404);
  res.write("404 page not found\n");
}

void notAvailableYet(Response& res, std::string_view message) { writeErr(res, 501, message); }

std::string listenAddress(std::string_view bind, int port) {
  if (bind.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", bind, port);
  return fmt::format("{}:{}", bind, port);
}

// ---- The exchange ----

HttpExchange::~HttpExchange() {
  if (reserved > 0) srv.unhold(reserved);
  if (holdsLongLived) srv.longLived.fetch_sub(1);
  if (!user.empty()) {
    std::lock_guard lock(srv.dispatchMu);
    if (auto it = srv.perUser.find(user); it != srv.perUser.end() && --it->second <= 0) srv.perUser.erase(it);
  }
  if (counted && srv.requests.fetch_sub(1) == 1 && srv.shuttingDown) {
    std::lock_guard lock(srv.mu);
    srv.cv.notify_all();  // the shutdown waits for the last request
  }
}

void HttpExchange::fillHead(const Slot& s, RequestParser& p) {
  req.method_ = std::move(p.method);
  req.target_ = std::move(p.target);
  req.headers_ = std::move(p.fields);
  req.version_ = version = p.version;
  req.remoteAddr_ = s.remoteAddr;
  req.remotePort_ = s.remotePort;
  if (auto n = p.content_length()) {
    req.contentLength_ = *n;
  } else if (!p.chunked()) {
    req.contentLength_ = 0;
  }
  headRequest = req.method_ == "HEAD";
  keepAlive = p.keep_alive();
  expectContinue = version >= 11 && equalFoldASCII(req.header("Expect"), "100-continue");
}

bool HttpExchange::reserveBody(std::size_t n) {
  if (!srv.hold(n)) return false;
  reserved += n;
  return true;
}

std::string HttpExchange::head(bool streaming) {
  Headers& h = res.headers_;
  h.del("Transfer-Encoding");
  if (!bodyAllowed(res.status_)) {
    h.del("Content-Length");
  } else if (streaming && !headRequest) {
    declared = parseLength(h.get("Content-Length"));
    if (!declared) {
      h.del("Content-Length");
      if (version >= 11) {
        chunked = true;
        h.set("Transfer-Encoding", "chunked");
      } else {
        closeAfter = true;  // an HTTP/1.0 client learns the end from the closing connection
      }
    }
  }
  if (!keepAlive || srv.shuttingDown || closeRequested()) closeAfter = true;
  if (closeAfter) {
    h.set("Connection", "close");
  } else if (version < 11) {
    h.set("Connection", "keep-alive");
  } else {
    h.del("Connection");
  }
  if (!h.has("Date")) h.set("Date", httpDate());

  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", res.status_, reasonPhrase(res.status_));
  for (const auto& [k, v] : h.fields()) {
    if (!validFieldName(k)) continue;
    out += k;
    out += ": ";
    std::size_t at = out.size();
    out += v;
    std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
                    [](char ch) { return ch == '\r' || ch == '\n'; }, ' ');
    out += "\r\n";
  }
  out += "\r\n";
  return out;
}

bool HttpExchange::startStreaming() {
  std::string h = head(true);
  res.headSent_ = true;
  if (slot) srv.watch(*slot);  // a stream may run long: notice the client leaving
  std::string body = std::move(res.buf_);
  res.buf_.clear();
  bool withBody = bodyAllowed(res.status_) && !headRequest && !body.empty();
  std::string prefix = withBody && chunked ? fmt::format("{:x}\r\n", body.size()) : std::string();
  iovec iov[4] = {iovOf(h), iovOf(prefix), iovOf(withBody ? std::string_view(body) : std::string_view()),
                  iovOf(withBody && chunked ? "\r\n" : "")};
  if (!sendAll(fd, iov, 4, stall(), &stalled)) {
    broken = true;
    res.failed_ = true;
    return false;
  }
  if (withBody) sent += body.size();
  return true;
}

bool HttpExchange::sendBody(std::string_view bytes) {
  if (taken) return false;  // the socket is the handler's now
  if (headRequest) {
    res.counted_ += bytes.size();
    return true;
  }
  if (declared && sent + bytes.size() > *declared) return false;
  char prefix[24];
  std::size_t plen =
      chunked ? static_cast<std::size_t>(fmt::format_to_n(prefix, sizeof prefix, "{:x}\r\n", bytes.size()).size) : 0;
  iovec iov[3] = {iovOf({prefix, plen}), iovOf(bytes), iovOf(chunked ? "\r\n" : "")};
  if (!sendAll(fd, iov, 3, stall(), &stalled)) {
    broken = true;
    res.failed_ = true;
    return false;
  }
  sent += bytes.size();
  res.counted_ += bytes.size();
  return true;
}

// Sends the answer when it was collected (without waiting: what the socket does not take now is given
// back in `rest`, for the pool to send as the client reads), or ends a streamed one.
void HttpExchange::sendAnswer(std::string& rest) {
  if (broken || taken) return;
  if (!res.headSent_) {
    if (bodyAllowed(res.status_)) {
      // A declared length stays (a HEAD answer tells the length of what GET would send); a body cut
      // short of it ends with the connection. Otherwise the length is what was written.
      auto want = parseLength(res.headers_.get("Content-Length"));
      if (want) {
        if (*want != res.counted_ && !headRequest) closeAfter = true;
      } else if (!headRequest || res.counted_ > 0) {
        res.headers_.set("Content-Length", std::to_string(res.counted_));
      } else {
        res.headers_.del("Content-Length");
      }
    }
    std::string h = head(false);
    res.headSent_ = true;
    bool withBody = bodyAllowed(res.status_) && !headRequest;
    std::string_view body = withBody ? std::string_view(res.buf_) : std::string_view();
    iovec iov[2] = {iovOf(h), iovOf(body)};
    ssize_t n = sendNow(fd, iov, 2);
    if (n < 0) {
      broken = true;
      return;
    }
    auto done = static_cast<std::size_t>(n);
    if (done < h.size() + body.size()) {
      if (done < h.size()) {
        rest.assign(h, done);
        rest.append(body);
      } else {
        rest.assign(body.substr(done - h.size()));
      }
    }
    return;
  }
  if (chunked) {
    iovec iov = iovOf("0\r\n\r\n");
    if (!sendAll(fd, &iov, 1, stall(), &stalled)) {
      broken = true;
      return;
    }
  }
  if (declared && sent < *declared) closeAfter = true;
}

void HttpExchange::panic(std::string_view what) {
  logf("http: panic serving {}: {}", listenAddress(req.remoteAddr_, req.remotePort_), what);
  if (res.headSent_) {
    broken = true;  // cut the response short: the client must not take it for complete
    return;
  }
  res.status_ = 500;
  res.headers_.clear();
  res.headers_.set("Content-Type", "text/plain; charset=utf-8");
  res.headers_.set("X-Content-Type-Options", "nosniff");
  res.failed_ = false;
  res.buf_.clear();
  res.counted_ = 0;
  res.write("Internal Server Error\n");
}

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
    s.watching = false;
    srv.releaseConn(s.index);
  }
  slot = nullptr;
  taken = true;
  res.headSent_ = true;  // nothing more goes out through this response
  return t;
}

// ---- The server ----

HttpServerState::HttpServerState(std::string a, Handler h, HttpLimits l, Admit ad)
    : addr(std::move(a)),
      handler(std::move(h)),
      limits(resolveLimits(l)),
      admit(std::move(ad)),
      sweepEvery(sweepInterval(limits)),
      slotCount(static_cast<std::uint32_t>(limits.connections)),
      slots(std::make_unique<std::atomic<Slot*>[]>(slotCount)) {
  for (std::uint32_t i = 0; i < slotCount; ++i) slots[i].store(nullptr, std::memory_order_relaxed);
  freeSlots.reserve(slotCount);
  owned.reserve(slotCount);
  queue.resize(static_cast<std::size_t>(limits.queue));
}

void HttpServerState::worker() {
  ::pthread_setname_np(::pthread_self(), "http");
  std::unique_ptr<char[]> buf(new char[kReadChunk]);
  Parked me;
  while (!stopping.load(std::memory_order_relaxed)) {
    if (polling.fetch_add(1) >= kMaxPolling) {
      polling.fetch_sub(1);
      park(me);
      continue;
    }
    epoll_event ev{};
    int n = ::epoll_wait(epfd, &ev, 1, -1);
    polling.fetch_sub(1);
    if (n <= 0) continue;
    auto index = static_cast<std::uint32_t>(ev.data.u64);
    auto token = static_cast<std::uint32_t>(ev.data.u64 >> 32);
    switch (index) {
      case kWakeKey: return;
      case kTimerKey: {
        std::uint64_t ticks;
        (void)!::read(timerFd, &ticks, sizeof ticks);
        sweep();
        epoll_event t{.events = EPOLLIN | EPOLLONESHOT, .data = {.u64 = kTimerKey}};
        ::epoll_ctl(epfd, EPOLL_CTL_MOD, timerFd, &t);
        break;
      }
      case kListenKey: acceptSome(); break;
      default: onEvent(index, token, buf.get());
    }
  }
}

// Waits until a handler needs this thread to poll in its place (or the server stops). A thread that
// would be the last to poll does not park.
void HttpServerState::park(Parked& me) {
  {
    std::lock_guard lock(parkMu);
    if (stopping || polling.load() < kMaxPolling) return;
    parked.push_back(&me);
  }
  me.go.acquire();
}

void HttpServerState::unparkOne() {
  Parked* p = nullptr;
  {
    std::lock_guard lock(parkMu);
    if (parked.empty()) return;
    p = parked.back();
    parked.pop_back();
  }
  p->go.release();
}

void HttpServerState::arm(Slot& s, std::uint32_t events) {
  ++s.token;
  epoll_event ev{.events = events | EPOLLONESHOT, .data = {.u64 = (std::uint64_t{s.token} << 32) | s.index}};
  ::epoll_ctl(epfd, EPOLL_CTL_MOD, s.fd, &ev);
}

// While a handler runs, only the client's leaving is of interest: it ends the request's context.
void HttpServerState::watch(Slot& s) {
  std::lock_guard lock(s.mu);
  if (s.phase != Phase::handling || s.watching) return;
  s.watching = true;
  arm(s, EPOLLRDHUP);
}

void HttpServerState::onEvent(std::uint32_t index, std::uint32_t token, char* buf) {
  Slot* s = slotAt(index);
  if (!s) return;
  std::unique_ptr<HttpExchange> run;
  {
    std::lock_guard lock(s->mu);
    if (s->token != token) return;  // armed again or reused since
    switch (s->phase) {
      case Phase::handling:
        s->running.cancel();  // the client left
        return;
      case Phase::writing: run = writeRest(*s, false); break;
      case Phase::closing: discardInput(*s); return;
      case Phase::idle:
      case Phase::head:
      case Phase::body: run = readRequest(*s, buf, false); break;
      case Phase::free:
      case Phase::queued: return;
    }
  }
  if (run) runHandlers(std::move(run));
}

// Reads what the connection has and parses it. Without buf, parses only what was read before (a
// pipelined request after an answer). Gives a request to run on this thread, which then holds a handler
// slot for it.
std::unique_ptr<HttpExchange> HttpServerState::readRequest(Slot& s, char* buf, bool holding) {
  std::unique_ptr<HttpExchange> run;
  Parsed r = Parsed::wait;
  if (!buf) {
    r = parseInput(s, {}, holding, run);
  } else {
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
      r = parseInput(s, {buf, static_cast<std::size_t>(n)}, holding, run);
      if (r != Parsed::wait || static_cast<std::size_t>(n) < kReadChunk) break;
    }
  }
  if (r == Parsed::run) return run;
  if (r == Parsed::wait) {
    if (s.phase == Phase::idle) addIdle(s);
    arm(s, EPOLLIN);
  }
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
  if (!holdInput(s)) {
    closeSlot(s);  // the server holds all it may for clients right now
    return Parsed::claimed;
  }
  return r;
}

// Counts what the connection's kept input takes in the memory budget; false when it does not fit.
bool HttpServerState::holdInput(Slot& s) {
  std::size_t now = s.in.empty() ? 0 : s.in.capacity();
  if (now > s.inHeld && !hold(now - s.inHeld)) return false;
  if (now < s.inHeld) unhold(s.inHeld - now);
  s.inHeld = now;
  return true;
}

Parsed HttpServerState::parseLoop(Slot& s, std::string_view& input, bool holding, std::unique_ptr<HttpExchange>& run) {
  for (;;) {
    if (s.phase == Phase::idle) {
      if (input.empty()) return Parsed::wait;
      removeIdle(s);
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
    x.begin(ctx);
    x.counted = true;
    requests.fetch_add(1);
  };
  if (x.longLivedAnswer) {
    start();
    s.phase = Phase::handling;
    s.running = x.ctx;
    s.watching = true;
    arm(s, EPOLLRDHUP);
    HttpExchange* raw = s.x.release();
    bool ok = longLivedThreads.spawn([this, raw](const Ctx&) {
      std::unique_ptr<HttpExchange> own(raw);
      invoke(*own);
      if (auto next = finishRequest(std::move(own), false)) runHandlers(std::move(next));
    });
    if (ok) return Parsed::claimed;
    s.x.reset(raw);
    s.running = Ctx();
    s.watching = false;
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
  s.running = x.ctx;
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
    if (n == 0) {
      arm(s, EPOLLOUT);
      return nullptr;
    }
    s.outPos += static_cast<std::size_t>(n);
    s.since = Clock::now();  // the write time-out counts from the last progress
  }
  dropOutput(s);
  return afterAnswer(s, s.closeAfterOut, holding);
}

// The answer is out: close, or wait for the next request (parsing at once what was read already).
std::unique_ptr<HttpExchange> HttpServerState::afterAnswer(Slot& s, bool closeAfter, bool holding) {
  if (closeAfter || shuttingDown) {
    linger(s);
    return nullptr;
  }
  s.phase = Phase::idle;
  s.fresh = false;
  s.since = Clock::now();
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
  arm(s, EPOLLIN);
}

void HttpServerState::discardInput(Slot& s) {
  char scratch[4096];
  for (;;) {
    ssize_t n = ::recv(s.fd, scratch, sizeof scratch, 0);
    if (n > 0) continue;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      arm(s, EPOLLIN);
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
  s.watching = false;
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
  arm(s, EPOLLOUT);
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
  // A handler may take long: someone else must poll meanwhile.
  if (polling.load() == 0) unparkOne();
  while (x) {
    invoke(*x);
    x = finishRequest(std::move(x), true);
    if (!x) x = nextQueued();
  }
}

// The handler returned: the answer goes out and the connection goes on. Gives the connection's next
// request when it is already here and this thread may run it (holding a handler slot).
std::unique_ptr<HttpExchange> HttpServerState::finishRequest(std::unique_ptr<HttpExchange> x, bool holding) {
  std::string rest;
  try {
    x->sendAnswer(rest);
  } catch (const std::exception& e) {
    logf("http: response to {}: {}", listenAddress(x->req.remoteAddr(), x->req.remotePort()), e.what());
    x->broken = true;
  }
  x->ctx.cancel();  // the request is over, whatever it started with its context
  if (x->taken) return nullptr;
  std::size_t held = 0;
  if (!rest.empty() && !x->broken) {
    if (hold(rest.size())) {
      held = rest.size();
    } else {
      // The memory for clients is taken: this thread sends the rest itself, as a stream would.
      iovec iov = iovOf(rest);
      if (!sendAll(x->fd, &iov, 1, x->stall(), &x->stalled)) x->broken = true;
      rest.clear();
    }
  }
  Slot& s = *x->slot;
  std::unique_ptr<HttpExchange> next;
  {
    std::lock_guard lock(s.mu);
    s.running = Ctx();
    s.watching = false;
    if (x->broken) {
      closeSlot(s, x->stalled);
    } else if (!rest.empty()) {
      writeLater(s, std::move(rest), held, x->closeAfter);
    } else {
      next = afterAnswer(s, x->closeAfter, holding);
    }
  }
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
    s->running = s->x->ctx;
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
  s->since = Clock::now();
  s->remoteAddr = std::move(host);
  s->remotePort = port;
  addIdle(*s);
  epoll_event ev{.events = EPOLLIN | EPOLLONESHOT, .data = {.u64 = (std::uint64_t{s->token} << 32) | s->index}};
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

void HttpServerState::addIdle(Slot& s) {
  {
    std::lock_guard lock(idleMu);
    if (s.idleListed) return;
    s.idleListed = true;
    s.idlePrev = idleTail;
    s.idleNext = nullptr;
    (idleTail ? idleTail->idleNext : idleHead) = &s;
    idleTail = &s;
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
  if (!s.idleListed) return;
  (s.idlePrev ? s.idlePrev->idleNext : idleHead) = s.idleNext;
  (s.idleNext ? s.idleNext->idlePrev : idleTail) = s.idlePrev;
  s.idlePrev = s.idleNext = nullptr;
  s.idleListed = false;
}

// Closes what overstayed its phase, starts watching handlers that run on (so a client that leaves ends
// their context), and tries accepting again after a shortage of descriptors.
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
        if (!s->watching) {
          s->watching = true;
          arm(*s, EPOLLRDHUP);
        }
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

const HttpLimits& HttpServer::limits() const { return impl_->limits; }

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
  if (s.epfd < 0 || s.wakeFd < 0 || s.timerFd < 0) return sysFail("epoll", errno);
  // The wake-up stays readable (level-triggered), so every thread sees it.
  epoll_event wake{.events = EPOLLIN, .data = {.u64 = kWakeKey}};
  epoll_event timer{.events = EPOLLIN | EPOLLONESHOT, .data = {.u64 = kTimerKey}};
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(s.sweepEvery).count();
  itimerspec beat{};
  beat.it_interval = {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  beat.it_value = beat.it_interval;
  if (::epoll_ctl(s.epfd, EPOLL_CTL_ADD, s.wakeFd, &wake) != 0 ||
      ::epoll_ctl(s.epfd, EPOLL_CTL_ADD, s.timerFd, &timer) != 0 ||
      ::timerfd_settime(s.timerFd, 0, &beat, nullptr) != 0)
    return sysFail("epoll", errno);

  int threads = s.limits.handlers + kPollers;
  s.parked.reserve(static_cast<std::size_t>(threads));
  try {
    for (int i = 0; i < threads; ++i) s.pool.emplace_back([&s] { s.worker(); });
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
  for (int* fd : {&s.listenFd, &s.epfd, &s.wakeFd, &s.timerFd}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

}  // namespace wv
