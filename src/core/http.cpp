#include "core/http.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>

#include "base/log.h"
#include "base/text.h"
#include "base/outbound.h"
#include "base/tasks.h"
#include "core/api.h"

namespace wv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using ErrorCode = boost::system::error_code;

namespace {

// The most header bytes a request may have. The parser keeps each field's length in 16 bits and throws
// past that, so the whole head stays below it and a long field is refused with 431 like a long head.
constexpr std::uint32_t kHeaderLimit = (1 << 16) - 1;
constexpr std::size_t kAutoFlush = 1 << 20;      // a collected body this large starts streaming
constexpr std::size_t kDrainLimit = 256 << 10;   // unread body discarded to keep a connection alive
constexpr auto kCloseLinger = std::chrono::milliseconds(500);
constexpr auto kWorkerIdle = std::chrono::seconds(60);    // a request thread unused this long ends
constexpr int kKeepAliveSeconds = 15;            // TCP keep-alive probes find clients that vanished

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
bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 32 || c >= 127 || std::strchr("\"(),/:;<=>?@[\\]{}", c)) return false;
  }
  return true;
}

// System error text as Go words it: lower case first letter ("address already in use").
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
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

// Raw socket I/O for the handler threads. The sockets are non-blocking (the I/O thread uses them too),
// so these wait with poll; a shut-down socket wakes them with an error.
bool sendAll(int fd, iovec* iov, int count) {
  while (count > 0) {
    if (iov->iov_len == 0) {
      ++iov, --count;
      continue;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<std::size_t>(count);
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) return false;
      if ((p.revents & (POLLERR | POLLNVAL)) && !(p.revents & POLLOUT)) return false;
      continue;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov, --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return true;
}

iovec iovOf(std::string_view s) { return {const_cast<char*>(s.data()), s.size()}; }

// What a socket holds without reading it.
enum class Peek { data, eof, nothing };
Peek peek(int fd) {
  char c;
  for (;;) {
    ssize_t n = ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Peek::data;
    if (n == 0) return Peek::eof;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? Peek::nothing : Peek::eof;
  }
}

// A blocking read stream over the connection's socket, for Beast's body parser on a handler thread.
struct FdReader {
  int fd;

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers, ErrorCode& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      for (;;) {
        ssize_t n = ::recv(fd, b.data(), b.size(), 0);
        if (n > 0) return static_cast<std::size_t>(n);
        if (n == 0) {
          ec = asio::error::eof;
          return 0;
        }
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          pollfd p{fd, POLLIN, 0};
          if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
            ec.assign(errno, boost::system::system_category());
            return 0;
          }
          continue;
        }
        ec.assign(errno, boost::system::system_category());
        return 0;
      }
    }
    return 0;
  }

  template <class Buffers>
  std::size_t read_some(const Buffers& buffers) {
    ErrorCode ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

std::string bodyErrorText(const ErrorCode& ec) {
  if (ec == bhttp::error::partial_message || ec == asio::error::eof || ec == bhttp::error::end_of_stream)
    return "unexpected EOF";
  return ec.message();
}

struct Conn;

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

struct HttpServerState {
  HttpServerState(std::string a, Handler h, Duration t)
      : addr(std::move(a)), handler(std::move(h)), headerTimeout(t) {}

  // On the I/O thread.
  void acceptLoop();
  void onAccepted(int fd, const sockaddr_storage& peer);
  bool startRequest(const std::shared_ptr<Conn>& c);
  void requestEnded();
  void finishServe(std::optional<Error> result);
  // Runs fn on the I/O thread and waits for it (inline when that thread is not running).
  void onIo(const std::function<void()>& fn);

  const std::string addr;
  const Handler handler;
  const Duration headerTimeout;

  asio::io_context ioc{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptTimer{ioc};
  Duration acceptDelay{};
  std::set<std::shared_ptr<Conn>> conns;  // I/O thread only
  std::thread ioThread;

  std::atomic<bool> shuttingDown{false};
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<int> active{0};  // requests handed to a worker and not yet ended
  std::optional<Status> started;
  bool serving = false;
  bool finished = false;
  bool shutDone = false;
  std::optional<Error> result;
  int port = 0;

  // The request threads. A request is handed to an idle worker, or to a new one when none is idle, so
  // any number of requests run at once; reusing threads saves creating one per request, which costs
  // more than the request itself. A worker idle for kWorkerIdle ends. The group's context is the
  // parent of every request's.
  void worker(const Ctx& group);
  TaskGroup handlers;
  std::condition_variable_any workCv;
  std::deque<std::shared_ptr<Conn>> ready;  // requests waiting for a worker (under mu)
  int idleWorkers = 0;                      // workers waiting for a request (under mu)
};

namespace {

// One connection. The I/O thread owns it while it waits for and reads a request's headers; a handler
// thread owns its socket I/O while the request runs (the I/O thread then only watches for the client
// leaving, without reading); then it goes back to the I/O thread.
struct Conn : std::enable_shared_from_this<Conn> {
  Conn(HttpServerState& s, tcp::socket sock, std::string addr, int port)
      : srv(s), socket(std::move(sock)), timer(s.ioc), remoteAddr(std::move(addr)), remotePort(port) {
    fd = socket.native_handle();
  }

  // I/O thread.
  void waitForRequest(bool fresh);
  void readHeader();
  void onHeader(const ErrorCode& ec);
  void reject(int status, std::string_view text);
  void startWatch();
  void afterRequest(bool keep);
  void closeGracefully();
  void discard();
  void close();

  // Handler thread.
  void serveOne();

  HttpServerState& srv;
  tcp::socket socket;
  asio::steady_timer timer;  // the header limit, then the closing linger
  beast::flat_buffer buf;
  std::optional<bhttp::request_parser<bhttp::buffer_body>> parser;
  const std::string remoteAddr;
  const int remotePort;
  int fd = -1;  // valid until close(), which never runs while a handler thread owns the socket

  // I/O thread only.
  bool handling = false;
  bool closing = false;
  bool closed = false;
  std::uint64_t gen = 0;  // changes with every request, so stale waits know they are stale

  Ctx reqCtx;  // the running request's; made on the I/O thread before the request is handed over
};

}  // namespace

// The connection's side of one request and its response, used from the handler thread.
struct HttpExchange {
  explicit HttpExchange(Conn& conn) : c(conn) {
    req.x_ = this;
    res.x_ = this;
  }

  Result<std::size_t> readBody(char* out, std::size_t n);
  bool drain();
  void postWatch();
  bool startStreaming();
  bool sendBody(std::string_view bytes);
  void finish();
  void panic(std::string_view what);
  std::string head(bool streaming);
  bool closeRequested() const {
    for (auto v : res.headers_.values("Connection"))
      if (hasToken(v, "close")) return true;
    return false;
  }

  void build(const Ctx& ctx);

  Conn& c;
  Request req;
  Response res;
  int version = 11;
  bool headRequest = false;
  bool keepAlive = true;
  bool expectContinue = false;
  bool continueSent = false;
  bool headSent = false;
  bool bodyDone = false;
  bool taken = false;       // the handler took the connection over
  bool closeAfter = false;  // close the connection after this response
  bool broken = false;      // the connection failed or the response was cut short
  bool chunked = false;
  std::optional<std::uint64_t> declared;  // the length a streamed head announced
  std::uint64_t sent = 0;                 // body bytes sent after a streamed head
};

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
  if (x_) return x_->readBody(buf, n);
  std::size_t k = std::min(n, body_.size() - bodyPos_);
  std::memcpy(buf, body_.data() + bodyPos_, k);
  bodyPos_ += k;
  return k;
}

Result<std::string> Request::readBody(std::size_t limit) {
  std::string out;
  char chunk[16 << 10];
  while (out.size() < limit) {
    auto n = read(chunk, std::min(sizeof chunk, limit - out.size()));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.append(chunk, *n);
  }
  return out;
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

void HttpExchange::postWatch() {
  asio::post(c.srv.ioc, [self = c.shared_from_this()] { self->startWatch(); });
}

Result<std::size_t> HttpExchange::readBody(char* out, std::size_t n) {
  if (bodyDone || n == 0) return 0;
  if (broken) return fail("http: connection closed");
  if (expectContinue && !continueSent && !headSent) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    iovec iov = iovOf(kContinue);
    continueSent = true;
    if (!sendAll(c.fd, &iov, 1)) {
      broken = true;
      return fail("unexpected EOF");
    }
  }
  auto& p = *c.parser;
  FdReader reader{c.fd};
  for (;;) {
    p.get().body().data = out;
    p.get().body().size = n;
    ErrorCode ec;
    bhttp::read_some(reader, c.buf, p, ec);
    if (ec == bhttp::error::need_buffer) ec = {};
    std::size_t got = n - p.get().body().size;
    if (ec) {
      broken = true;
      return fail(bodyErrorText(ec));
    }
    if (p.is_done()) {
      bodyDone = true;
      postWatch();
    }
    if (got > 0 || bodyDone) return got;
  }
}

// Reads and drops what the handler left of the body, so the connection can serve the next request.
bool HttpExchange::drain() {
  if (bodyDone) return true;
  if (broken || (expectContinue && !continueSent)) return false;  // the client may never send it
  char scratch[16 << 10];
  std::size_t total = 0;
  while (!bodyDone && total <= kDrainLimit) {
    auto n = readBody(scratch, sizeof scratch);
    if (!n) return false;
    total += *n;
  }
  return bodyDone;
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
  if (!keepAlive || c.srv.shuttingDown || closeRequested()) closeAfter = true;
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
  headSent = true;
  return out;
}

bool HttpExchange::startStreaming() {
  std::string h = head(true);
  res.headSent_ = true;
  std::string body = std::move(res.buf_);
  res.buf_.clear();
  bool withBody = bodyAllowed(res.status_) && !headRequest && !body.empty();
  std::string prefix = withBody && chunked ? fmt::format("{:x}\r\n", body.size()) : std::string();
  iovec iov[4] = {iovOf(h), iovOf(prefix), iovOf(withBody ? std::string_view(body) : std::string_view()),
                  iovOf(withBody && chunked ? "\r\n" : "")};
  if (!sendAll(c.fd, iov, 4)) {
    broken = true;
    res.failed_ = true;
    return false;
  }
  if (withBody) sent += body.size();
  return true;
}

bool HttpExchange::sendBody(std::string_view bytes) {
  if (headRequest) {
    res.counted_ += bytes.size();
    return true;
  }
  if (declared && sent + bytes.size() > *declared) return false;
  std::string prefix = chunked ? fmt::format("{:x}\r\n", bytes.size()) : std::string();
  iovec iov[3] = {iovOf(prefix), iovOf(bytes), iovOf(chunked ? "\r\n" : "")};
  if (!sendAll(c.fd, iov, 3)) {
    broken = true;
    res.failed_ = true;
    return false;
  }
  sent += bytes.size();
  res.counted_ += bytes.size();
  return true;
}

void Response::abort() {
  failed_ = true;
  if (x_) x_->broken = true;
}

std::optional<Response::Taken> Response::takeConnection() {
  if (!x_ || headSent_ || failed_ || !x_->bodyDone || x_->taken) return std::nullopt;
  Conn& c = x_->c;
  Taken t;
  // The I/O thread lets go of the socket: its watch ends and it will never touch it again.
  c.srv.onIo([&] {
    ++c.gen;
    ErrorCode ignored;
    c.timer.cancel();
    c.socket.cancel(ignored);
    t.fd = c.socket.release(ignored);
    c.closed = true;
    c.fd = -1;
    c.srv.conns.erase(c.shared_from_this());
  });
  if (t.fd < 0) return std::nullopt;
  auto data = c.buf.data();
  t.pending.assign(static_cast<const char*>(data.data()), data.size());
  c.buf.consume(c.buf.size());
  x_->taken = true;
  headSent_ = true;  // nothing more goes out through this response
  return t;
}

void HttpExchange::finish() {
  if (broken || taken) return;
  if (!res.headSent_) {
    // A whole body: drain what the handler left of the request first, so the head can say whether
    // the connection stays open.
    if (!drain()) closeAfter = true;
    if (broken) return;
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
    iovec iov[2] = {iovOf(h), iovOf(withBody ? std::string_view(res.buf_) : std::string_view())};
    if (!sendAll(c.fd, iov, 2)) broken = true;
    return;
  }
  if (chunked) {
    iovec iov = iovOf("0\r\n\r\n");
    if (!sendAll(c.fd, &iov, 1)) {
      broken = true;
      return;
    }
  }
  if (declared && sent < *declared) closeAfter = true;
  if (!drain()) closeAfter = true;
}

void HttpExchange::panic(std::string_view what) {
  logf("http: panic serving {}: {}", listenAddress(c.remoteAddr, c.remotePort), what);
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

void HttpExchange::build(const Ctx& ctx) {
  auto& msg = c.parser->get();
  req.method_ = std::string(msg.method_string());
  req.target_ = std::string(msg.target());
  req.version_ = static_cast<int>(msg.version());
  for (const auto& f : msg) req.headers_.add(f.name_string(), f.value());
  req.remoteAddr_ = c.remoteAddr;
  req.remotePort_ = c.remotePort;
  req.ctx_ = ctx;
  if (auto n = c.parser->content_length()) {
    req.contentLength_ = *n;
  } else if (!c.parser->chunked()) {
    req.contentLength_ = 0;
  }
}

// ---- The connection ----

namespace {

void Conn::waitForRequest(bool fresh) {
  if (closed) return;
  if (srv.shuttingDown) return close();
  // An idle kept-alive connection waits without a limit; the header clock starts with the first byte.
  if (!fresh && buf.size() == 0) {
    switch (peek(fd)) {
      case Peek::eof: return close();
      case Peek::nothing:
        socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(), g = gen](const ErrorCode& ec) {
          if (ec || self->closed || g != self->gen) return self->close();
          self->waitForRequest(false);
        });
        return;
      case Peek::data: break;
    }
  }
  readHeader();
}

void Conn::readHeader() {
  parser.emplace();
  parser->header_limit(kHeaderLimit);
  parser->body_limit(boost::none);  // bodies are read lazily, each handler takes what it wants
  timer.expires_after(srv.headerTimeout);
  timer.async_wait([w = weak_from_this(), g = gen](const ErrorCode& ec) {
    auto self = w.lock();
    if (ec || !self || self->closed || self->handling || g != self->gen) return;
    self->close();  // the headers took too long: drop the connection without an answer
  });
  bhttp::async_read_header(socket, buf, *parser,
                           [self = shared_from_this()](const ErrorCode& ec, std::size_t) { self->onHeader(ec); });
}

void Conn::onHeader(const ErrorCode& ec) {
  timer.cancel();
  if (closed) return;
  if (ec) {
    if (ec == bhttp::error::header_limit) return reject(431, "Request Header Fields Too Large");
    if (ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
        ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
      return reject(400, "Bad Request");
    return close();
  }
  if (srv.shuttingDown) return close();
  handling = true;
  reqCtx = withCancel(srv.handlers.ctx());
  // Asked before the hand-over: from then on the parser is the worker's.
  bool bodyless = parser->is_done();
  if (!srv.startRequest(shared_from_this())) {
    handling = false;
    return close();
  }
  // Without a body to read, the connection can be watched from now on (with one, once it is read).
  if (bodyless) startWatch();
}

// A request that could not be read gets a short plain answer and the connection is closed.
void Conn::reject(int status, std::string_view text) {
  auto msg = std::make_shared<std::string>(fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
      "nosniff\r\nConnection: close\r\n\r\n{} {}", status, text,
      status, text));
  asio::async_write(socket, asio::buffer(*msg), [self = shared_from_this(), msg](const ErrorCode&, std::size_t) {
    self->closeGracefully();
  });
}

// Notices a client that goes away while its request runs: the request's context then ends. Nothing is
// read; a client that already sent more (a pipelined request) is known to be there.
void Conn::startWatch() {
  if (closed || !handling || buf.size() > 0) return;
  switch (peek(fd)) {
    case Peek::eof: reqCtx.cancel(); return;
    case Peek::data: return;
    case Peek::nothing: break;
  }
  socket.async_wait(tcp::socket::wait_read, [self = shared_from_this(), g = gen](const ErrorCode& ec) {
    if (ec || g != self->gen) return;
    self->startWatch();
  });
}

void Conn::afterRequest(bool keep) {
  ++gen;
  handling = false;
  ErrorCode ignored;
  socket.cancel(ignored);  // ends the watch
  if (closed) return;
  if (!keep || srv.shuttingDown) return closeGracefully();
  parser.reset();
  if (buf.size() == 0) buf.shrink_to_fit();
  waitForRequest(false);
}

// Closes after the last response: stop sending, then give the client a moment to read it before the
// close can turn into a reset that would destroy it.
void Conn::closeGracefully() {
  if (closed || closing) return;
  closing = true;
  ErrorCode ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  timer.expires_after(kCloseLinger);
  timer.async_wait([w = weak_from_this()](const ErrorCode&) {
    if (auto self = w.lock()) self->close();
  });
  discard();
}

// Reads and drops whatever the client still sends until it closes (or the linger ends).
void Conn::discard() {
  auto scratch = std::make_shared<std::array<char, 4096>>();
  socket.async_read_some(asio::buffer(*scratch), [self = shared_from_this(), scratch](const ErrorCode& ec, std::size_t) {
    if (ec || self->closed) return self->close();
    self->discard();
  });
}

void Conn::close() {
  if (closed || handling) return;
  closed = true;
  timer.cancel();
  ErrorCode ignored;
  socket.close(ignored);
  fd = -1;
  srv.conns.erase(shared_from_this());
}

void Conn::serveOne() {
  HttpExchange x(*this);
  x.build(reqCtx);
  Request& req = x.req;
  Response& res = x.res;
  const auto& msg = parser->get();
  x.version = static_cast<int>(msg.version());
  x.headRequest = msg.method() == bhttp::verb::head;
  x.keepAlive = msg.keep_alive();
  x.expectContinue = x.version >= 11 && equalFoldASCII(msg[bhttp::field::expect], "100-continue");
  x.bodyDone = parser->is_done();

  try {
    if (srv.handler) {
      srv.handler(req, res);
    } else {
      notFound(req, res);
    }
  } catch (const std::exception& e) {
    x.panic(e.what());
  } catch (...) {
    x.panic("unknown exception");
  }
  try {
    x.finish();
  } catch (const std::exception& e) {
    logf("http: response to {}: {}", listenAddress(remoteAddr, remotePort), e.what());
    x.broken = true;
  }
  reqCtx.cancel();  // the request is over, whatever it started with its context
  if (x.taken) return srv.requestEnded();
  bool keep = !x.closeAfter && !x.broken;
  asio::post(srv.ioc, [self = shared_from_this(), keep] { self->afterRequest(keep); });
  srv.requestEnded();
}

}  // namespace

// ---- The server ----

void HttpServerState::onIo(const std::function<void()>& fn) {
  if (!ioThread.joinable()) return fn();
  std::promise<void> done;
  asio::post(ioc, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

void HttpServerState::finishServe(std::optional<Error> r) {
  std::lock_guard lock(mu);
  if (finished) return;
  finished = true;
  result = std::move(r);
  cv.notify_all();
}

// Accepts what is waiting, then waits for more. Accepting first matters: the reactor only reports new
// readiness, not readiness that came before the wait.
void HttpServerState::acceptLoop() {
  if (shuttingDown || !acceptor.is_open()) return;
  int lfd = acceptor.native_handle();
  for (;;) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      acceptDelay = Duration::zero();
      onAccepted(fd, ss);
      continue;
    }
    int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) break;
    if (e == EINTR || e == ECONNABORTED || e == EPROTO) continue;
    if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM || e == EPERM) {
      // Out of descriptors or memory for now: try again a little later, as requests end.
      acceptDelay = acceptDelay == Duration::zero() ? std::chrono::milliseconds(5)
                                                    : std::min<Duration>(acceptDelay * 2, std::chrono::seconds(1));
      logf("http: accept error: accept tcp {}: {}; retrying in {}ms", addr, errnoText(e),
           std::chrono::duration_cast<std::chrono::milliseconds>(acceptDelay).count());
      acceptTimer.expires_after(acceptDelay);
      acceptTimer.async_wait([this](const ErrorCode& ec) {
        if (!ec) acceptLoop();
      });
      return;
    }
    return finishServe(errorf("accept tcp {}: {}", addr, errnoText(e)));
  }
  acceptor.async_wait(tcp::acceptor::wait_read, [this](const ErrorCode& ec) {
    if (ec == asio::error::operation_aborted || shuttingDown) return;
    if (ec) return finishServe(errorf("accept tcp {}: {}", addr, ec.message()));
    acceptLoop();
  });
}

void HttpServerState::onAccepted(int fd, const sockaddr_storage& peer) {
  int one = 1, idle = kKeepAliveSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // event frames must not wait for more
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
  tcp::socket sock(ioc);
  ErrorCode ec;
  sock.assign(peer.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  auto [host, port] = peerOf(peer);
  auto c = std::make_shared<Conn>(*this, std::move(sock), std::move(host), port);
  conns.insert(c);
  c->waitForRequest(true);
}

bool HttpServerState::startRequest(const std::shared_ptr<Conn>& c) {
  std::lock_guard lock(mu);
  if (shuttingDown) return false;
  ready.push_back(c);
  if (ready.size() <= static_cast<std::size_t>(idleWorkers)) {
    workCv.notify_one();
  } else {
    bool ok = false;
    try {
      ok = handlers.spawn([this](const Ctx& group) { worker(group); });
    } catch (const std::exception& e) {
      logf("http: cannot start a request thread: {}", e.what());
    }
    if (!ok) {
      ready.pop_back();
      return false;
    }
  }
  ++active;
  return true;
}

void HttpServerState::worker(const Ctx& group) {
  std::unique_lock lock(mu);
  for (;;) {
    if (ready.empty()) {
      ++idleWorkers;
      group.waitUntil(workCv, lock, Clock::now() + kWorkerIdle, [&] { return !ready.empty(); });
      --idleWorkers;
      if (ready.empty()) return;  // idle too long, or the server is going away
    }
    auto c = std::move(ready.front());
    ready.pop_front();
    lock.unlock();
    c->serveOne();
    c.reset();
    lock.lock();
  }
}

void HttpServerState::requestEnded() {
  if (--active > 0 || !shuttingDown) return;
  std::lock_guard lock(mu);
  cv.notify_all();  // shutdown waits for the last request
}

HttpServer::HttpServer(std::string addr, Handler handler, Duration readHeaderTimeout)
    : impl_(std::make_unique<HttpServerState>(std::move(addr), std::move(handler), readHeaderTimeout)) {}

HttpServer::~HttpServer() {
  auto& s = *impl_;
  shutdown(Duration::zero());
  s.handlers.stop();  // every request has been told to end; wait until they have
  s.onIo([&] {
    auto conns = s.conns;
    for (const auto& c : conns) c->close();
    s.conns.clear();
  });
  if (s.ioThread.joinable()) {
    s.work.reset();
    s.ioc.stop();
    s.ioThread.join();
  }
}

const std::string& HttpServer::addr() const { return impl_->addr; }

int HttpServer::port() const {
  std::lock_guard lock(impl_->mu);
  return impl_->port;
}

namespace {

// The address to bind for "host:port".
Result<tcp::endpoint> endpointFor(const std::string& addr) {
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
  auto p = static_cast<unsigned short>(*port);
  if (host.empty()) return tcp::endpoint(tcp::v6(), p);  // every interface, IPv4 too
  ErrorCode ec;
  auto ip = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(ip, p);
  // A name: looked up by the system, which must not send the look-up off the machine unless allowed.
  if (auto st = checkOutbound(host); !st) return fail(st.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0)
    return fail("lookup {}: {}", host, ::gai_strerror(rc));
  std::optional<tcp::endpoint> found;
  for (addrinfo* a = res; a; a = a->ai_next) {  // IPv4 first, as the name's owner most likely means
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    ep.port(p);
    if (!found || (a->ai_family == AF_INET && !found->address().is_v4())) found = ep;
  }
  ::freeaddrinfo(res);
  if (!found) return fail("lookup {}: no such host", host);
  return *found;
}

}  // namespace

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
  bool anyAddr = ep->address().is_v6() && ep->address().is_unspecified();
  int fd = ::socket(ep->protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && anyAddr && errno == EAFNOSUPPORT) {  // no IPv6 here: every IPv4 interface then
    ep = tcp::endpoint(tcp::v4(), ep->port());
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  if (fd < 0) return sysFail("socket", errno);
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ep->address().is_v6()) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, ep->data(), static_cast<socklen_t>(ep->size())) != 0) {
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
  ErrorCode ec;
  s.acceptor.assign(ep->protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return listenFail(Error(ec.message()));
  }
  s.work.emplace(s.ioc.get_executor());
  s.ioThread = std::thread([&s] {
    for (;;) {
      try {
        s.ioc.run();
        return;
      } catch (const std::exception& e) {
        logf("http: {}", e.what());
      }
    }
  });
  s.started = Status();
  return *s.started;
}

Status HttpServer::serve() {
  auto& s = *impl_;
  if (auto st = start(); !st) return st;
  std::unique_lock lock(s.mu);
  if (!s.serving && !s.finished) {
    s.serving = true;
    asio::post(s.ioc, [&s] { s.acceptLoop(); });
  }
  s.cv.wait(lock, [&] { return s.finished; });
  if (s.result) return fail(*s.result);
  return {};
}

bool HttpServer::shutdown(Duration within) {
  auto& s = *impl_;
  TimePoint until = after(within);
  {
    std::lock_guard lock(s.mu);
    if (s.shuttingDown.exchange(true)) return s.active == 0;
  }
  // No new connections, and the idle ones go at once.
  s.onIo([&] {
    ErrorCode ignored;
    s.acceptTimer.cancel();
    s.acceptor.close(ignored);
    auto conns = s.conns;
    for (const auto& c : conns)
      if (!c->handling) c->close();
  });
  bool finished;
  {
    std::unique_lock lock(s.mu);
    finished = s.cv.wait_until(lock, until, [&] { return s.active == 0; });
  }
  if (!finished) {
    // What is left ends now: contexts end, and shut sockets fail every pending and later read or write.
    s.handlers.ctx().cancel();
    s.onIo([&] {
      for (const auto& c : s.conns)
        if (c->handling && !c->closed) ::shutdown(c->fd, SHUT_RDWR);
    });
  }
  s.finishServe(std::nullopt);
  return finished;
}

}  // namespace wv
