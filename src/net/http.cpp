/*
 * Carries a request and its answer between a route handler and an HTTP/1.x socket. The exchange
 * fills the Request from the parser, and the Response collects what the handler writes until it is
 * flushed or reaches kAutoFlush; after that, bytes go straight to the socket. A collected answer
 * leaves through sendAnswer, a streamed one through startStreaming, sendBody and a closing
 * sendAnswer. Both kinds get their head from head(), which also decides on framing and whether the
 * connection closes. Without an exchange a Response merely gathers bytes in memory.
 */
#include "net/http.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

#include <boost/beast/http/status.hpp>

#include "base/log.h"
#include "base/text.h"
#include "net/api.h"
#include "net/http_internal.h"
#include "net/url.h"

namespace wv {

using namespace httpd;

namespace {

// A header name is a token; anything else would corrupt the head, so such a field is dropped.
constexpr auto kTokenChars = [] {
  // Visible ASCII from 33 to 126 less the separators, so spaces, control bytes and bytes from 128
  // up are refused.
  std::array<bool, 256> t{};
  for (int c = 33; c < 127; ++c)
    t[c] = std::string_view("\"(),/:;<=>?@[\\]{}").find(static_cast<char>(c)) == std::string_view::npos;
  return t;
}();
bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  // As unsigned char, bytes from 128 up cannot become negative table indexes.
  for (unsigned char c : name)
    if (!kTokenChars[c]) return false;
  return true;
}

// "Mon, 02 Jan 2006 15:04:05 GMT", made once a second per thread.
std::string_view httpDate() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Being per thread, the text needs no lock. The returned view points into it, so it must be used
  // on this thread before a later call rewrites it.
  thread_local std::time_t last = -1;
  thread_local char text[40];
  thread_local std::size_t len = 0;
  std::time_t t = std::time(nullptr);
  if (t != last) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    auto r = fmt::format_to_n(text, sizeof text, "{}, {:02} {} {} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday],
                              tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // format_to_n reports the length the full text would have had, even when it was cut, hence the
    // min.
    len = std::min(r.size, sizeof text);
    last = t;
  }
  return {text, len};
}

// "HTTP/1.1 200 OK\r\n".
void appendStatusLine(std::string& out, int status) {
  out += "HTTP/1.1 ";
  char code[8];
  out.append(code, static_cast<std::size_t>(std::to_chars(code, code + sizeof code, status).ptr - code));
  out += ' ';
  std::string_view r = bhttp::obsolete_reason(static_cast<bhttp::status>(status));
  // Beast answers an unknown code with a text in angle brackets, so 299 becomes "HTTP/1.1 299
  // status code 299".
  if (r.empty() || r.front() == '<') {
    out += "status code ";
    out.append(code, static_cast<std::size_t>(std::to_chars(code, code + sizeof code, status).ptr - code));
  } else {
    out += r;
  }
  out += "\r\n";
}

// Drops the first n bytes from the iovecs.
void advance(iovec*& iov, int& count, std::size_t n) {
  // With buffers of 10 and 20 bytes and n = 12, the first is passed over, n drops to 2, and the
  // second keeps its last 18 bytes.
  while (count > 0 && n >= iov->iov_len) {
    n -= iov->iov_len;
    ++iov, --count;
  }
  if (count > 0) {
    iov->iov_base = static_cast<char*>(iov->iov_base) + n;
    iov->iov_len -= n;
  }
}

}  // namespace

namespace httpd {

// Sends what the iovecs hold without waiting; gives the bytes sent, or -1 when the connection failed.
ssize_t sendNow(int fd, iovec* iov, int count) {
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = static_cast<std::size_t>(count);
  for (;;) {
    // MSG_NOSIGNAL makes a write to a closed connection fail with an error; the SIGPIPE raised
    // otherwise ends the process by default.
    ssize_t n = ::sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    // 0 stands for a full socket: sendAll then waits, and sendAnswer hands the bytes back.
    return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
  }
}

// Sends everything, waiting while the socket is full; false when the connection failed or when the
// client took nothing for `stall` (a client that stops reading is dropped, never waited for), which
// `stalled` then tells.
bool sendAll(int fd, iovec* iov, int count, Duration stall, bool* stalled) {
  // At least 1 ms, since poll takes 0 as no wait and a negative time as forever; at most a day,
  // which fits an int.
  int ms = static_cast<int>(std::clamp<std::int64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(stall).count(), 1, 24 * 3600 * 1000));
  // Empty buffers are skipped first. Sending nothing but empty ones would return 0, which looks
  // the same as a full socket.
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
    // The time limit starts anew with each wait, so it bounds one silence of the client and not
    // the whole transfer.
    int r = ::poll(&p, 1, ms);
    if (r == 0) {
      if (stalled) *stalled = true;
      return false;
    }
    if (r < 0 && errno != EINTR) return false;
  }
}

}  // namespace httpd

// ---- Headers ----

std::string_view Headers::get(std::string_view name) const {
  // The first field of that name wins. A missing field and an empty one both give an empty view;
  // has() tells them apart. The view lasts only until the fields change.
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
  // The first match keeps its place and takes the new value; later ones are erased, so exactly one
  // field of that name remains.
  auto same = [&](const Field& f) { return equalFoldASCII(f.first, name); };
  auto it = std::find_if(fields_.begin(), fields_.end(), same);
  if (it == fields_.end()) return add(name, value);
  it->second.assign(value);
  fields_.erase(std::remove_if(it + 1, fields_.end(), same), fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return equalFoldASCII(f.first, name); });
}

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

// Compares whole items, so "close" is found in "keep-alive, Close" but not in "closed".
bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    std::size_t comma = list.find(',');
    if (equalFoldASCII(trimBlanksASCII(list.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string Request::queryValue(std::string_view key) const {
  // The first value of a repeated key is given; an absent key and an empty value look the same.
  for (auto& [k, v] : parseQuery(query()))
    if (k == key) return std::move(v);
  return {};
}

const Ctx& Request::ctx() const {
  // The context is made on first use, so a handler that never asks for it needs no child context.
  // Before the exchange has begun, the stored one is given.
  if (x_ && x_->begun && !x_->ctxMade) x_->makeCtx();
  return ctx_;
}

std::string_view Request::path() const { return splitTarget(target_).path; }

std::string_view Request::query() const { return splitTarget(target_).query; }

Result<std::size_t> Request::read(char* buf, std::size_t n) {
  // Gives 0 at the end of the body. This and readBody share bodyPos_, so each goes on where the
  // other stopped.
  std::size_t k = std::min(n, body_.size() - bodyPos_);
  std::memcpy(buf, body_.data() + bodyPos_, k);
  bodyPos_ += k;
  return k;
}

Result<std::string> Request::readBody(std::size_t limit) {
  // A body longer than the limit is cut without an error; the remainder stays for a later read.
  std::size_t k = std::min(limit, body_.size() - bodyPos_);
  std::string out = body_.substr(bodyPos_, k);
  bodyPos_ += k;
  return out;
}

bool Request::countUser(std::string_view userID) {
  // Only long-lived answers count against the per-user limit; for others the answer is simply yes.
  if (!x_ || !x_->longLivedAnswer) return true;
  if (!x_->user.empty()) return true;  // counted already
  HttpServerState& s = x_->srv;
  std::lock_guard lock(s.dispatchMu);
  // try_emplace leaves an existing count alone. With a limit of 2, a user's third concurrent
  // answer finds 2 here and is refused.
  auto [it, fresh] = s.perUser.try_emplace(std::string(userID), 0);
  if (it->second >= s.limits.longLivedPerUser) return false;
  ++it->second;
  // Set only after the count went up, because givePlacesBack lowers the count of whichever user is
  // named here.
  x_->user = std::string(userID);
  return true;
}

// ---- Response ----

Response::Response() = default;
Response::~Response() = default;

void Response::setStatus(int code) {
  // The status line has gone out with the head, so a later change would have no effect on the
  // client.
  if (headSent_ || code < 100 || code > 999) return;
  status_ = code;
}

bool Response::write(std::string_view bytes) {
  // True from this method means accepted, not delivered, as the bytes may still sit in the buffer.
  if (failed_ || !bodyAllowed(status_)) return false;
  // An empty write must stop here: in a chunked answer, a chunk of length 0 would end the body.
  if (bytes.empty()) return true;
  if (!x_) {
    buf_.append(bytes);
    counted_ += bytes.size();
    return true;
  }
  if (headSent_) return x_->sendBody(bytes);
  auto declared = parseLength(headers_.get("Content-Length"));
  // A write is taken whole or not at all: with a declared length of 10 and 8 bytes counted, 3 more
  // are refused and the 8 stay.
  if (declared && counted_ + bytes.size() > *declared) return false;
  counted_ += bytes.size();
  // For HEAD the bytes are counted, so that sendAnswer can tell the length, but not kept.
  if (x_->headRequest) return true;
  buf_.append(bytes);
  if (buf_.size() >= kAutoFlush) return flush();
  return true;
}

bool Response::flush() {
  if (failed_) return false;
  if (headSent_) return true;
  if (!x_) {
    // With no connection, a flush just fixes the status, as sending the head would.
    headSent_ = true;
    return true;
  }
  return x_->startStreaming();
}

void Response::abort() {
  // Both flags are needed: write and flush look at failed_, while sendAnswer looks at broken.
  failed_ = true;
  if (x_) x_->broken = true;
}

std::optional<Response::Taken> Response::takeConnection() {
  // A connection can be handed over only once, and only before any of the answer has left.
  if (!x_ || headSent_ || failed_ || x_->taken || !x_->slot) return std::nullopt;
  return x_->take();
}

void writeBusy(Response& res) {
  // A Response without an exchange has no server to ask, so the default limits supply the delay.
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

std::string listenAddress(std::string_view bind, int port) { return joinHostPort(bind, std::to_string(port)); }

std::vector<std::string> browserAddresses(std::string_view bind, int port) {
  const bool v6 = bind == "::";
  if (!bind.empty() && bind != "0.0.0.0" && !v6) return {"http://" + listenAddress(bind, port)};
  std::vector<std::string> out{"http://" + listenAddress("127.0.0.1", port)};
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    // getifaddrs may list an interface without an address, so the pointer is checked before its
    // family is read.
    if (!a->ifa_addr || !(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
    char text[INET6_ADDRSTRLEN] = {};
    if (a->ifa_addr->sa_family == AF_INET) {
      ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    } else if (a->ifa_addr->sa_family == AF_INET6 && (v6 || bind.empty())) {
      const in6_addr& ip = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr)->sin6_addr;
      if (IN6_IS_ADDR_LINKLOCAL(&ip)) continue;  // needs a zone a browser's address bar does not take
      ::inet_ntop(AF_INET6, &ip, text, sizeof text);
    } else {
      continue;
    }
    std::string url = "http://" + listenAddress(text, port);
    if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(std::move(url));
  }
  ::freeifaddrs(list);
  return out;
}

// ---- The exchange ----

HttpExchange::~HttpExchange() {
  // Memory and places go back before the request count drops, so a shutdown that sees no requests
  // left finds them returned.
  givePlacesBack();
  // fetch_sub gives the count before the decrease, so 1 means this was the last request.
  if (counted && srv.requests.fetch_sub(1) == 1 && srv.shuttingDown) {
    std::lock_guard lock(srv.mu);
    srv.cv.notify_all();  // the shutdown waits for the last request
  }
}

// May run again from the destructor: each holding is cleared as it is returned, so none goes back
// twice. Swapping the body with an empty string releases its memory, which clear() need not do.
void HttpExchange::givePlacesBack() {
  // The body has served its handler: its memory goes back to the budget with the places.
  std::string().swap(req.body_);
  if (reserved > 0) srv.unhold(std::exchange(reserved, 0));
  if (std::exchange(holdsLongLived, false)) srv.longLived.fetch_sub(1);
  if (!user.empty()) {
    std::lock_guard lock(srv.dispatchMu);
    // The entry is erased at 0, so users without a running answer do not pile up in the map.
    if (auto it = srv.perUser.find(user); it != srv.perUser.end() && --it->second <= 0) srv.perUser.erase(it);
    user.clear();
  }
}

void HttpExchange::fillHead(const Slot& s, RequestParser& p) {
  req.method_ = std::move(p.method);
  req.target_ = std::move(p.target);
  req.headers_ = std::move(p.fields);
  req.version_ = version = p.version;
  req.remoteAddr_ = s.remoteAddr;
  req.remotePort_ = s.remotePort;
  // A chunked body has no length announced, so contentLength_ is left as it was.
  if (auto n = p.content_length()) {
    req.contentLength_ = *n;
  } else if (!p.chunked()) {
    req.contentLength_ = 0;
  }
  headRequest = req.method_ == "HEAD";
  keepAlive = p.keep_alive();
  // Version 11 means HTTP/1.1 and 10 means HTTP/1.0; an Expect from the older version is ignored.
  expectContinue = version >= 11 && equalFoldASCII(req.header("Expect"), "100-continue");
}

// The request's context, a child of the server's. A client that was seen leaving ends it at once.
void HttpExchange::makeCtx() {
  ctxMade = true;
  ctx = withCancel(srv.ctx);
  req.ctx_ = ctx;
  if (!slot) return;  // the handler took the connection: only the server's end ends it
  // Setting `running` and reading leftNoticed under one lock means a departure recorded under it
  // cannot fall between the two.
  std::lock_guard lock(slot->mu);
  slot->running = ctx;
  if (slot->leftNoticed) ctx.cancel();
}

bool HttpExchange::reserveBody(std::size_t n) {
  // `reserved` grows only once the server has granted the bytes, so exactly the granted amount is
  // returned later.
  if (!srv.hold(n)) return false;
  reserved += n;
  return true;
}

std::string HttpExchange::head(bool streaming) {
  // Besides building the text, this sets chunked, declared and closeAfter, on which sendBody and
  // sendAnswer rely, so it must run before any body byte goes out.
  Headers& h = res.headers_;
  // The framing is chosen here; a Transfer-Encoding set by a handler could contradict it.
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
  // closeAfter may already be set, by a missing length above or a short body in sendAnswer; here
  // it is only raised, never cleared.
  if (!keepAlive || srv.shuttingDown || closeRequested()) closeAfter = true;
  if (closeAfter) {
    h.set("Connection", "close");
  } else if (version < 11) {
    // HTTP/1.0 closes by default, so staying open must be said; in HTTP/1.1 it is the default and
    // needs no field.
    h.set("Connection", "keep-alive");
  } else {
    h.del("Connection");
  }
  if (!h.has("Date")) h.set("Date", httpDate());

  // 64 bytes allow for the status line and the blank line, 4 per field for the colon, space and
  // line break: "Age: 5" takes 3 + 1 + 4 = 8.
  std::size_t size = 64;
  for (const auto& [k, v] : h.fields()) size += k.size() + v.size() + 4;
  std::string out;
  out.reserve(size);
  appendStatusLine(out, res.status_);
  for (const auto& [k, v] : h.fields()) {
    if (!validFieldName(k)) continue;
    out += k;
    out += ": ";
    // Replacement starts at the value. A line break inside it would otherwise begin a new header
    // field, so each CR or LF becomes a space.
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
  // Must come first: it sets chunked, which decides the framing of the buffered body below.
  std::string h = head(true);
  res.headSent_ = true;
  if (slot) srv.streamingNow(*slot);  // a stream may run long: it notices the client leaving at once
  std::string body = std::move(res.buf_);
  res.buf_.clear();
  bool withBody = bodyAllowed(res.status_) && !headRequest && !body.empty();
  // The chunk size is in hex: 300 buffered bytes are announced as "12c".
  std::string prefix = withBody && chunked ? fmt::format("{:x}\r\n", body.size()) : std::string();
  iovec iov[4] = {iovOf(h), iovOf(prefix), iovOf(withBody ? std::string_view(body) : std::string_view()),
                  iovOf(withBody && chunked ? "\r\n" : "")};
  if (!sendAll(fd, iov, 4, stall(), &stalled)) {
    broken = true;
    res.failed_ = true;
    return false;
  }
  // Only body bytes are counted, without chunk framing, so that `sent` can be compared with the
  // declared length.
  if (withBody) sent += body.size();
  return true;
}

bool HttpExchange::sendBody(std::string_view bytes) {
  if (taken) return false;  // the socket is the handler's now
  if (headRequest) {
    res.counted_ += bytes.size();
    return true;
  }
  // Bytes beyond the declared length would be read by the client as the start of the next answer.
  if (declared && sent + bytes.size() > *declared) return false;
  // Enough for 16 hex digits of a 64-bit size and the 2 bytes of the line break.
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
        // With 100 declared and 60 written, the client would wait for 40 more bytes on an open
        // connection.
        if (*want != res.counted_ && !headRequest) closeAfter = true;
      } else if (!headRequest || res.counted_ > 0) {
        res.headers_.set("Content-Length", std::to_string(res.counted_));
      } else {
        // A HEAD handler that wrote nothing has not told the length, so none is claimed; a 0 might
        // contradict GET.
        res.headers_.del("Content-Length");
      }
    }
    // Length and closeAfter must be settled by now, since head() writes both into the text.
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
    // With a head of 200 bytes and a body of 1000, 150 sent leaves the head from byte 150 plus the
    // whole body; 700 sent leaves the body from byte 500.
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
    // The chunk of length 0 marks the end; without it the client would take the answer for
    // unfinished.
    iovec iov = iovOf("0\r\n\r\n");
    if (!sendAll(fd, &iov, 1, stall(), &stalled)) {
      broken = true;
      return;
    }
  }
  // The head has already gone, so a streamed body short of its declared length can only be ended
  // by closing the connection.
  if (declared && sent < *declared) closeAfter = true;
}

void HttpExchange::panic(std::string_view what) {
  logf("http: panic serving {}: {}", listenAddress(req.remoteAddr_, req.remotePort_), what);
  if (res.headSent_) {
    broken = true;  // cut the response short: the client must not take it for complete
    return;
  }
  // Nothing has left yet, so the collected answer is replaced whole. The old headers must go too,
  // as an earlier Content-Length could make the write below refuse the new text.
  res.status_ = 500;
  res.headers_.clear();
  res.headers_.set("Content-Type", "text/plain; charset=utf-8");
  res.headers_.set("X-Content-Type-Options", "nosniff");
  // write refuses everything while failed_ is set, so it is cleared first; counted_ restarts at 0
  // so that sendAnswer states the length of the new text.
  res.failed_ = false;
  res.buf_.clear();
  res.counted_ = 0;
  res.write("Internal Server Error\n");
}

}  // namespace wv
