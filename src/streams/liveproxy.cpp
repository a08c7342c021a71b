#include "streams/liveproxy.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <stop_token>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/outbound.h"
#include "base/text.h"
#include "core/config.h"
#include "core/registry.h"
#include "core/settings_values.h"
#include "core/tables.h"
#include "core/users.h"
#include "net/api.h"
#include "net/http.h"
#include "net/polling_stream.h"
#include "core/router.h"
#include "net/url.h"
#include "streams/services.h"
#include "streams/streams.h"

namespace wv {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLivePrefix = "/api/live/";
constexpr std::string_view kMarker = "hls/playlist.m3u8?id=";
constexpr std::size_t kTailKeep = 96;
constexpr std::uint64_t kSniffLimit = 256 << 10;
constexpr Duration kBindingLife = std::chrono::minutes(15);
constexpr std::size_t kTrimAbove = 500;
constexpr Duration kConnectTimeout = std::chrono::seconds(10);
// How long the engine may take to start its answer once the request is sent: as long as the engine
// client gives a still picture, the slowest answer the engine starts (it waits for a key frame first).
constexpr Duration kHeadTimeout = std::chrono::seconds(12);
constexpr std::size_t kPiece = 64 << 10;

// ---- The session bindings ----

struct hlsEntry {
  std::string cam;
  TimePoint last;
};

struct HlsTable {
  std::mutex mu;
  std::unordered_map<std::string, hlsEntry> entries;
  const TimeSource* time = nullptr;  // none: the machine's

  TimePoint now() const { return (time ? *time : systemTime()).steady(); }
};

HlsTable& hlsTable() {
  static HlsTable t;
  return t;
}

std::atomic<Duration::rep> headTimeoutTicks{0};  // 0: kHeadTimeout

Duration headTimeout() {
  Duration::rep t = headTimeoutTicks.load(std::memory_order_relaxed);
  return t > 0 ? Duration(t) : kHeadTimeout;
}

bool isIdChar(char c) { return isAlnumASCII(c) || c == '-' || c == '_'; }

// ---- Paths and cameras ----

// The engine's path for the part of the request path after "/api/live/"; nothing when it may not be
// forwarded. HLS paths are checked segment by segment, so nothing but a plain file name under the
// engine's "hls/" ever reaches it (no dot segments, no characters that would change a URL's meaning).
std::optional<std::string> enginePath(std::string_view rest) {
  static constexpr std::pair<std::string_view, std::string_view> kTable[] = {
      {"ws", "/api/ws"},
      {"webrtc", "/api/webrtc"},
      {"stream.mp4", "/api/stream.mp4"},
      {"stream.m3u8", "/api/stream.m3u8"},
      {"stream.mjpeg", "/api/stream.mjpeg"},
      {"frame.jpeg", "/api/frame.jpeg"},
  };
  for (const auto& [from, to] : kTable)
    if (rest == from) return std::string(to);
  if (!rest.starts_with("hls/")) return std::nullopt;
  std::string_view segs = rest.substr(4);
  if (segs.empty()) return std::nullopt;
  while (true) {
    auto slash = segs.find('/');
    std::string_view seg = segs.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    for (char c : seg)
      if (!isAlnumASCII(c) && c != '.' && c != '-' && c != '_') return std::nullopt;
    if (slash == std::string_view::npos) break;
    segs = segs.substr(slash + 1);
  }
  return "/api/" + std::string(rest);
}

// The camera whose stream the engine publishes under this name: the stream manager's table says,
// never the spelling of the name.
std::optional<CameraID> cameraOfStream(StreamsServices& svc, std::string_view name) {
  StreamManager* streams = svc.peers.streams();
  if (!streams) return std::nullopt;
  auto owner = streams->owner(name);
  if (!owner) return std::nullopt;
  return std::move(owner->camera);
}

bool mayWatch(StreamsServices& svc, const Route& r, const std::optional<CameraID>& cam) {
  return cam && svc.reg.Camera(*cam) != nullptr && userCanSee(userOf(r), *cam);
}

// ---- Origins ----

// The first comma-separated element of a header value, trimmed.
std::string_view firstElement(std::string_view v) { return trimSpaceASCII(v.substr(0, v.find(','))); }

// ---- Forwarding ----

// The lower-case names a Connection header lists: hop-by-hop for that message.
std::set<std::string> connectionNames(const std::vector<std::string_view>& values) {
  std::set<std::string> out;
  for (auto v : values) {
    while (!v.empty()) {
      auto comma = v.find(',');
      auto name = trimSpaceASCII(v.substr(0, comma));
      if (!name.empty()) out.insert(lowerASCII(name));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return out;
}

bool oneOf(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::any_of(names.begin(), names.end(), [&](std::string_view n) { return equalFoldASCII(name, n); });
}

// Headers that belong to one connection, never to the message passed on.
bool hopByHop(std::string_view name) {
  return oneOf(name, {"Connection", "Keep-Alive", "Proxy-Connection", "Proxy-Authenticate", "Proxy-Authorization",
                      "TE", "Trailer", "Transfer-Encoding", "Upgrade"});
}

bool safeField(std::string_view name, std::string_view value) {
  return !name.empty() && name.find_first_of("\r\n:") == std::string_view::npos &&
         value.find_first_of("\r\n") == std::string_view::npos;
}

// Ends the blocking steps of one forwarded request when the request's context ends: it shuts the
// watched sockets down (a blocked read or write returns) and wakes the relay's poll.
class Interrupt {
 public:
  explicit Interrupt(const Ctx& ctx) : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    cb_.emplace(ctx.stopToken(), Fire{this});
  }
  ~Interrupt() {
    cb_.reset();  // waits for a callback that is running
    if (wake_ >= 0) ::close(wake_);
  }
  Interrupt(const Interrupt&) = delete;
  Interrupt& operator=(const Interrupt&) = delete;

  int wakeFd() const { return wake_; }
  bool stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }
  void watch(int fd) {
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    if (stopped_) ::shutdown(fd, SHUT_RDWR);
  }
  // Call before the socket is closed, so its number is never shut down after reuse.
  void unwatch(int fd) {
    std::lock_guard lock(mu_);
    std::erase(fds_, fd);
  }

 private:
  struct Fire {
    Interrupt* self;
    void operator()() const noexcept { self->fire(); }
  };
  void fire() {
    std::lock_guard lock(mu_);
    stopped_ = true;
    std::uint64_t one = 1;
    if (wake_ >= 0) (void)!::write(wake_, &one, sizeof one);
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }

  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<int> fds_;
  int wake_;
  std::optional<std::stop_callback<Fire>> cb_;
};

// Waits until fd is ready for `events`, the deadline passes (0), or the interrupt fires (-1).
int waitFd(int fd, short events, TimePoint until, const Interrupt& intr) {
  for (;;) {
    if (intr.stopped()) return -1;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p[2] = {{fd, events, 0}, {intr.wakeFd(), POLLIN, 0}};
    int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left, 60'000)));
    if (n < 0 && errno != EINTR) return 0;
    if (p[1].revents) return -1;
    if (n > 0 && p[0].revents) return 1;
  }
}

// Waits until the deadline passes (timed_out) or the request ends (operation_aborted).
struct EngineWait {
  const Interrupt& intr;
  TimePoint until = TimePoint::max();
  boost::system::error_code operator()(int fd, short events) const {
    int w = waitFd(fd, events, until, intr);
    if (w > 0) return {};
    return w == 0 ? asio::error::timed_out : asio::error::operation_aborted;
  }
};

// The engine's non-blocking socket as Beast's synchronous stream, waiting in poll() under a deadline
// that the forwarder moves.
class EngineStream : public PollingStream<EngineWait> {
 public:
  EngineStream(tcp::socket& sock, const Interrupt& intr) : PollingStream(sock, EngineWait{intr}) {}
  void setDeadline(TimePoint until) { wait().until = until; }
};

// The text of a failed read or write on the engine's socket.
std::string ioText(const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out)
    return fmt::format("timed out after {} ms",
                       std::chrono::duration_cast<std::chrono::milliseconds>(headTimeout()).count());
  return ec.message();
}

// One request forwarded to the stream engine over a connection of its own, never reused.
class Forward {
 public:
  Forward(const Config& cfg, Route& r, std::string target, std::optional<std::string> sniffCam)
      : cfg_(cfg), r_(r), target_(std::move(target)), sock_(ioc_), intr_(r.req.ctx()) {
    if (sniffCam) sniff_.emplace(std::move(*sniffCam));
  }
  ~Forward() {
    if (sock_.is_open()) intr_.unwatch(sock_.native_handle());
  }

  void run() {
    const std::string& addr = cfg_.Go2RTCAPI;
    if (auto st = connect(addr); !st) return badGateway(st.error());
    // An engine that takes the request and never answers is an engine that cannot be reached.
    engine_.setDeadline(after(headTimeout()));
    if (auto st = sendRequest(addr); !st) return badGateway(st.error());
    if (auto st = readHead(); !st) return badGateway(st.error());
    // From here on the answer may idle as long as the client stays (a live stream that stalls).
    engine_.setDeadline(TimePoint::max());
    int status = p_->get().result_int();
    if (status == 101) {
      if (!upgrade_) return badGateway(Error("the stream engine switched protocols unasked"));
      return relayWebSocket();
    }
    relayAnswer(status);
  }

 private:
  void badGateway(const Error& e) {
    r_.res.setStatus(502);
    if (!intr_.stopped()) logf("live: stream engine at {}: {}", cfg_.Go2RTCAPI, e.message());
  }

  Status connect(const std::string& addr) {
    auto where = parseEndpoint(addr);
    if (!where) return fail(where.error());
    const std::string host = where->dialHost();
    if (auto st = checkOutbound(host); !st) return st;

    boost::system::error_code ec;
    tcp::resolver resolver(ioc_);
    auto eps = resolver.resolve(host, std::to_string(where->port), ec);
    if (ec) return fail("resolve {}: {}", host, ec.message());
    TimePoint until = after(kConnectTimeout);
    Error last("no address for " + host);
    for (const auto& e : eps) {
      tcp::endpoint ep = e.endpoint();
      if (auto st = checkOutboundAddr(ep.data()); !st) {
        last = st.error();
        continue;
      }
      // Close-on-exec from the start: a child started meanwhile must not hold the engine's connection.
      int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) return fail("socket: {}", std::strerror(errno));
      sock_.assign(ep.protocol(), fd, ec);
      if (ec) {
        ::close(fd);
        return fail("socket: {}", ec.message());
      }
      intr_.watch(fd);
      auto st = connectOne(fd, ep, until);
      if (st) return st;
      last = st.error();
      intr_.unwatch(fd);
      sock_.close(ec);
      if (intr_.stopped()) break;
    }
    return fail(std::move(last));
  }

  // A connect that gives up at `until` or when the request ends. The socket stays non-blocking: every
  // later wait on it is a poll with a deadline.
  Status connectOne(int fd, const tcp::endpoint& ep, TimePoint until) {
    boost::system::error_code ec;
    sock_.non_blocking(true, ec);
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
      if (errno != EINPROGRESS && errno != EINTR) return fail("connect: {}", std::strerror(errno));
      int w = waitFd(fd, POLLOUT, until, intr_);
      if (w < 0) return fail("the request ended while connecting");
      if (w == 0) return fail("connect: timed out");
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) return fail("connect: {}", std::strerror(err));
    }
    return {};
  }

  Status sendRequest(const std::string& addr) {
    const Request& req = r_.req;
    const Headers& in = req.headers();
    upgrade_ = equalFoldASCII(trimSpaceASCII(in.get("Upgrade")), "websocket") &&
               std::ranges::any_of(in.values("Connection"), [](auto v) { return hasToken(v, "upgrade"); });
    auto named = connectionNames(in.values("Connection"));

    std::string head = req.method() + " " + target_ + " HTTP/1.1\r\nHost: " + addr + "\r\n";
    for (const auto& [name, value] : in.fields()) {
      if (hopByHop(name) || named.count(lowerASCII(name)) ||
          oneOf(name, {"Host", "Content-Length", "Expect",
                       // The caller's credentials stay here.
                       "Cookie", "Authorization", "Origin",
                       // Compression off: the engine's answers must be readable for the session ids.
                       "Accept-Encoding", "Sec-WebSocket-Extensions",
                       // The engine is told nothing about the client's address or the way in.
                       "Forwarded", "X-Forwarded-For", "X-Forwarded-Host", "X-Forwarded-Proto"}) ||
          !safeField(name, value))
        continue;
      head += name + ": " + value + "\r\n";
    }
    bool chunked = false;
    if (upgrade_) {
      head += "Connection: Upgrade\r\nUpgrade: " + std::string(trimSpaceASCII(in.get("Upgrade"))) + "\r\n";
    } else {
      head += "Connection: close\r\n";
      auto len = req.contentLength();
      if (!len) {
        chunked = true;
        head += "Transfer-Encoding: chunked\r\n";
      } else if (*len > 0 || !oneOf(req.method(), {"GET", "HEAD", "DELETE", "OPTIONS"})) {
        head += "Content-Length: " + std::to_string(*len) + "\r\n";
      }
    }
    head += "\r\n";

    boost::system::error_code ec;
    asio::write(engine_, asio::buffer(head), ec);
    if (ec) return fail("send: {}", ioText(ec));
    if (upgrade_) return {};

    std::string piece(kPiece, '\0');
    for (;;) {
      auto n = r_.req.read(piece.data(), piece.size());
      if (!n) return fail(wrap(n.error(), "request body"));
      if (*n == 0) break;
      if (chunked) {
        std::string size = fmt::format("{:x}\r\n", *n);
        std::array<asio::const_buffer, 3> bufs{asio::buffer(size), asio::buffer(piece.data(), *n),
                                               asio::buffer("\r\n", 2)};
        asio::write(engine_, bufs, ec);
      } else {
        asio::write(engine_, asio::buffer(piece.data(), *n), ec);
      }
      if (ec) return fail("send: {}", ioText(ec));
    }
    if (chunked) asio::write(engine_, asio::buffer("0\r\n\r\n", 5), ec);
    if (ec) return fail("send: {}", ioText(ec));
    return {};
  }

  // The answer's head; interim answers (100 Continue, 103) are passed over.
  Status readHead() {
    for (int i = 0;; ++i) {
      p_.emplace();
      p_->header_limit(64 << 10);
      p_->body_limit(boost::none);
      if (r_.req.method() == "HEAD") p_->skip(true);
      boost::system::error_code ec;
      bhttp::read_header(engine_, buf_, *p_, ec);
      if (ec) return fail("read answer: {}", ioText(ec));
      int status = p_->get().result_int();
      if (status >= 200 || status == 101) return {};
      if (i >= 8) return fail("too many interim answers");
    }
  }

  // Copies the engine's header fields to the response, leaving out connection-level ones (and, for a
  // switch of protocols, keeping the two that make it) and the ones the response already carries
  // (the server's own security headers).
  void copyHeaders(bool switching) {
    Headers& out = r_.res.headers();
    std::set<std::string> own;
    for (const auto& f : out.fields()) own.insert(lowerASCII(f.first));
    std::vector<std::string_view> conn;
    for (const auto& f : p_->get())
      if (f.name() == bhttp::field::connection) conn.push_back(f.value());
    auto named = connectionNames(conn);
    bool chunked = p_->chunked();
    for (const auto& f : p_->get()) {
      std::string_view name = f.name_string(), value = f.value();
      std::string lower = lowerASCII(name);
      bool keep = switching ? oneOf(name, {"Connection", "Upgrade"}) || (!hopByHop(name) && !named.count(lower))
                            : !hopByHop(name) && !named.count(lower);
      if (!keep || own.count(lower) || !safeField(name, value)) continue;
      if (oneOf(name, {"Content-Length"}) && (chunked || switching)) continue;
      out.add(name, value);
    }
  }

  void relayAnswer(int status) {
    Response& res = r_.res;
    res.setStatus(status);
    copyHeaders(false);
    if (p_->is_done()) return;  // no body: the server sends the head as it is
    if (!res.flush()) return;
    std::string piece(kPiece, '\0');
    while (!p_->is_done()) {
      p_->get().body().data = piece.data();
      p_->get().body().size = piece.size();
      boost::system::error_code ec;
      bhttp::read_some(engine_, buf_, *p_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      std::size_t n = piece.size() - p_->get().body().size;
      if (n > 0) {
        std::string_view got(piece.data(), n);
        if (sniff_) sniff_->scan(got);
        if (!res.write(got)) return;  // the client left
      }
      if (ec) return res.abort();  // the engine ended the answer early: so does ours
    }
  }

  void relayWebSocket() {
    auto taken = r_.res.takeConnection();
    if (!taken) return badGateway(Error("the connection could not be taken over"));
    int cfd = taken->fd;
    intr_.watch(cfd);

    std::string toClient = "HTTP/1.1 101 Switching Protocols\r\n";
    copyHeaders(true);
    for (const auto& [name, value] : r_.res.headers().fields())
      if (safeField(name, value)) toClient += name + ": " + value + "\r\n";
    toClient += "\r\n";
    // What the engine sent right behind its head already belongs to the relay.
    std::string_view early(static_cast<const char*>(buf_.data().data()), buf_.size());
    if (sniff_) sniff_->scan(early);
    toClient += early;
    buf_.consume(buf_.size());

    relayBytes(cfd, sock_.native_handle(), std::move(toClient), std::move(taken->pending));
    intr_.unwatch(cfd);
    ::close(cfd);
  }

  // Moves bytes both ways between the client and the engine until either side closes or fails, or
  // the request ends. Each direction holds at most one piece: it reads again only once that piece is
  // written, so a slow reader slows its writer instead of filling memory.
  void relayBytes(int cfd, int efd, std::string toClient, std::string toEngine) {
    struct Dir {
      int from, to;
      std::string pending;
      bool sniffed;
    };
    Dir down{efd, cfd, std::move(toClient), true};
    Dir up{cfd, efd, std::move(toEngine), false};
    std::string piece(kPiece, '\0');

    auto sendSome = [](Dir& d) {
      ssize_t n = ::send(d.to, d.pending.data(), d.pending.size(), MSG_NOSIGNAL);
      if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
      d.pending.erase(0, static_cast<std::size_t>(n));
      return true;
    };
    // False when the relay is over.
    auto pump = [&](Dir& d, short fromEv, short toEv) {
      if (!d.pending.empty() && (toEv & (POLLOUT | POLLERR | POLLHUP)) && !sendSome(d)) return false;
      if (d.pending.empty() && (fromEv & (POLLIN | POLLERR | POLLHUP))) {
        ssize_t n = ::recv(d.from, piece.data(), piece.size(), 0);
        if (n == 0) return false;
        if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        std::string_view got(piece.data(), static_cast<std::size_t>(n));
        if (d.sniffed && sniff_) sniff_->scan(got);
        d.pending.assign(got);
        return sendSome(d);
      }
      return true;
    };

    for (;;) {
      pollfd p[3] = {{cfd, 0, 0}, {efd, 0, 0}, {intr_.wakeFd(), POLLIN, 0}};
      auto& cp = p[0];
      auto& ep = p[1];
      ep.events |= down.pending.empty() ? POLLIN : 0;
      cp.events |= down.pending.empty() ? 0 : POLLOUT;
      cp.events |= up.pending.empty() ? POLLIN : 0;
      ep.events |= up.pending.empty() ? 0 : POLLOUT;
      if (intr_.stopped()) return;
      int n = ::poll(p, 3, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (p[2].revents) return;
      if (!pump(down, ep.revents, cp.revents)) return;
      if (!pump(up, cp.revents, ep.revents)) return;
    }
  }

  const Config& cfg_;
  Route& r_;
  std::string target_;
  asio::io_context ioc_;
  tcp::socket sock_;
  Interrupt intr_;  // after the socket: it stops watching before the socket closes
  EngineStream engine_{sock_, intr_};
  beast::flat_buffer buf_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> p_;
  std::optional<sniffConn> sniff_;
  bool upgrade_ = false;
};

}  // namespace

// ---- Bindings ----

void hlsRemember(std::string_view id, std::string_view cam) {
  if (id.empty()) return;
  auto& t = hlsTable();
  std::lock_guard lock(t.mu);
  TimePoint now = t.now();
  if (t.entries.size() > kTrimAbove)
    std::erase_if(t.entries, [&](const auto& e) { return now - e.second.last > kBindingLife; });
  t.entries.insert_or_assign(std::string(id), hlsEntry{std::string(cam), now});
}

std::optional<std::string> hlsCamera(std::string_view id) {
  if (id.empty()) return std::nullopt;
  auto& t = hlsTable();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(std::string(id));
  if (it == t.entries.end()) return std::nullopt;
  TimePoint now = t.now();
  if (now - it->second.last > kBindingLife) return std::nullopt;  // stays until the next trim
  it->second.last = now;
  return it->second.cam;
}

void setHlsClock(const TimeSource* time) {
  auto& t = hlsTable();
  std::lock_guard lock(t.mu);
  t.time = time;
}

std::size_t hlsBindingCount() {
  auto& t = hlsTable();
  std::lock_guard lock(t.mu);
  return t.entries.size();
}

void sniffConn::scan(std::string_view bytes) {
  if (bytes.empty() || seen >= kSniffLimit) return;
  seen += bytes.size();
  std::string buf = std::move(tail);
  buf.append(bytes);
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = buf.find(kMarker, pos);
    if (at == std::string::npos) break;
    std::size_t start = at + kMarker.size(), end = start;
    while (end < buf.size() && isIdChar(buf[end])) ++end;
    if (end == buf.size()) break;  // the id may go on in the next read
    if (end > start) hlsRemember(std::string_view(buf).substr(start, end - start), cam);
    pos = end;
  }
  tail = buf.size() > kTailKeep ? buf.substr(buf.size() - kTailKeep) : std::move(buf);
}

// ---- The origin check ----

bool sameSiteOrigin(Registry& reg, const Request& req) {
  return sameSiteOriginFrom(reg, req, processTables().trustedProxies);
}

bool sameSiteOriginFrom(Registry& reg, const Request& req, const std::vector<IPNet>& trusted) {
  std::string_view origin = req.header("Origin");
  if (origin.empty()) return true;
  auto o = parseURL(origin);
  if (!o || o->host.empty()) return false;
  if (o->scheme != "http" && o->scheme != "https") return false;

  // What a proxy says about the way in counts only when the connection comes from one we trust;
  // anyone else could name any host.
  const bool viaProxy =
      std::any_of(trusted.begin(), trusted.end(), [&](const IPNet& n) { return n.contains(req.remoteAddr()); });
  std::string_view fwdProto = viaProxy ? req.header("X-Forwarded-Proto") : std::string_view();
  std::string_view fwdHost = viaProxy ? req.header("X-Forwarded-Host") : std::string_view();

  // This server speaks plain HTTP itself; behind a TLS-terminating proxy an http page is another site.
  if (o->scheme == "http" && equalFoldASCII(fwdProto, "https")) return false;

  for (std::string_view h : {req.header("Host"), fwdHost}) {
    auto first = firstElement(h);
    if (!first.empty() && equalFoldASCII(first, o->host)) return true;
  }
  const auto s = reg.Settings();
  for (const std::string& known : {homeURL(*s), awayURL(*s), publicURL(*s)}) {
    auto a = parseURL(trimSpaceASCII(known));
    if (a && !a->host.empty() && equalFoldASCII(a->host, o->host)) return true;
  }
  return false;
}

void setLiveHeadTimeout(Duration d) {
  headTimeoutTicks.store(d > Duration::zero() ? d.count() : 0, std::memory_order_relaxed);
}

// ---- The handler ----

void hLiveProxy(StreamsServices& svc, Route& r) {
  std::string_view rest = r.path;
  rest = rest.starts_with(kLivePrefix) ? rest.substr(kLivePrefix.size()) : std::string_view();
  auto path = enginePath(rest);
  if (!path) return writeErr(r.res, 404, "not found");
  if (viaOf(r) == "cookie" && !sameSiteOrigin(svc.reg, r.req))
    return writeErr(r.res, 403, "this page may not open the live video");

  // Pairs that do not decode are left out, so the engine never sees a value that was not checked in
  // the form it will read it; what goes on is written again, sorted by key.
  QueryParams params = parseQuery(r.req.query());
  QueryParams out;
  std::optional<std::string> sniffCam;
  constexpr std::string_view kNoAccess = "no access to that camera";
  if (rest.starts_with("hls/")) {
    // A session id stands for its camera; only the checked id goes on, and no stream names.
    const std::string* id = queryFirst(params, "id");
    auto cam = id ? hlsCamera(*id) : std::nullopt;
    if (!cam || !userCanSee(userOf(r), *cam)) return writeErr(r.res, 403, kNoAccess);
    bool idKept = false;
    for (auto& p : params) {
      if (p.first == "t" || p.first == "src" || p.first == "dst" || p.first == "name") continue;
      if (p.first == "id") {
        if (idKept) continue;
        idKept = true;
      }
      out.push_back(std::move(p));
    }
  } else {
    // The first "src" is the stream that is checked and the only one that goes on; any other value
    // that names a stream must pass the same check.
    const std::string* src = queryFirst(params, "src");
    std::optional<CameraID> cam = src ? cameraOfStream(svc, *src) : std::nullopt;
    if (!mayWatch(svc, r, cam)) return writeErr(r.res, 403, kNoAccess);
    bool srcKept = false;
    for (auto& p : params) {
      if (p.first == "t") continue;
      if (p.first == "src") {
        if (srcKept) continue;
        srcKept = true;
      } else if ((p.first == "dst" || p.first == "name") && !mayWatch(svc, r, cameraOfStream(svc, p.second))) {
        return writeErr(r.res, 403, kNoAccess);
      }
      out.push_back(std::move(p));
    }
    sniffCam = cam->str();
  }

  std::string q = encodeQuery(std::move(out));
  std::string target = *path + (q.empty() ? "" : "?" + q);
  Forward(svc.cfg, r, std::move(target), std::move(sniffCam)).run();
}

void routesLive(Router& r, StreamsServices& svc) {
  r.route("/api/live/", "user", [&svc](Route& rt) { hLiveProxy(svc, rt); }, {.longLived = true});
}

}  // namespace wv
