#include "streams/engine_http.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/files.h"
#include "base/outbound.h"
#include "base/text.h"
#include "net/polling_stream.h"
#include "net/url.h"

namespace wv {

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Synchronous Beast over a non-blocking socket: every read, write and the connect wait in poll() for at
// most the time left until the context's deadline, and cancelling the context shuts the socket down,
// which wakes whatever wait is under way.

asio::io_context& ioContext() {
  // Only synchronous operations run on these sockets; the context is never run.
  static asio::io_context ioc;
  return ioc;
}

// Waits until fd is ready for `events`, the deadline passes or ctx is cancelled.
boost::system::error_code waitReady(int fd, short events, const Ctx& ctx) {
  while (true) {
    if (ctx.done()) return asio::error::operation_aborted;
    auto left = ctx.deadline() - Clock::now();
    if (left <= Duration::zero()) return asio::error::timed_out;
    // Slices bound the wait for a cancellation even where shutting the socket down does not wake the
    // poll (a connect still in progress).
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::min<Duration>(left, 500ms)).count();
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(ms));
    if (n < 0 && errno != EINTR) return {errno, boost::system::system_category()};
    if (n > 0) return {};
  }
}

// The socket as Beast's synchronous stream, with the context's deadline and cancellation.
struct CtxWait {
  const Ctx& ctx;
  boost::system::error_code operator()(int fd, short events) const { return waitReady(fd, events, ctx); }
};
using TimedStream = PollingStream<CtxWait>;

std::string reasonText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return sysErrorText(ec.value());
  return lowerASCII(ec.message());
}

}  // namespace

Result<EngineAnswer> engineRequest(const Ctx& ctx, std::string_view addr, std::string_view method,
                                   std::string_view target, std::size_t bodyLimit) {
  auto failure = [&](std::string_view why, Errc code = Errc::none) {
    return std::unexpected(Error(fmt::format("go2rtc {} {}: {}", method, splitTarget(target).path, why), code));
  };
  auto ctxFailure = [&]() -> std::unexpected<Error> {
    Error e = *ctx.err();
    return failure(e.message(), e.code());
  };
  if (ctx.done()) return ctxFailure();

  // "127.0.0.1:1984", "[::1]:1984", "localhost:1984", ":1984" (this machine).
  auto where = parseEndpoint(addr);
  if (!where) return failure(where.error().message());
  const std::string host = where->dialHost();
  if (auto st = checkOutbound(host); !st) return failure(st.error().message());

  boost::system::error_code ec;
  std::vector<asio::ip::tcp::endpoint> endpoints;
  if (auto ip = asio::ip::make_address(host, ec); !ec) {
    endpoints.emplace_back(ip, where->port);
  } else {
    asio::ip::tcp::resolver resolver(ioContext());
    auto found = resolver.resolve(host, std::to_string(where->port), ec);
    if (ec) return failure(fmt::format("lookup {}: {}", host, reasonText(ec)));
    for (const auto& r : found) endpoints.push_back(r.endpoint());
  }

  asio::ip::tcp::socket sock(ioContext());
  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  std::string lastWhy = "no address";
  bool connected = false;
  for (const auto& ep : endpoints) {
    if (auto st = checkOutboundAddr(ep.data()); !st) {
      lastWhy = st.error().message();
      continue;
    }
    onCancel.reset();
    if (sock.is_open()) sock.close(ec);
    // Close-on-exec from the start, which asio's own open does not give.
    int raw = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (raw < 0) {
      lastWhy = sysErrorText(errno);
      continue;
    }
    sock.assign(ep.protocol(), raw, ec);
    if (ec) {
      ::close(raw);
      lastWhy = reasonText(ec);
      continue;
    }
    sock.non_blocking(true, ec);
    int fd = sock.native_handle();
    onCancel.emplace(ctx.stopToken(), std::function<void()>([fd] { ::shutdown(fd, SHUT_RDWR); }));
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
      if (errno != EINPROGRESS && errno != EAGAIN) {
        lastWhy = sysErrorText(errno);
        continue;
      }
      if (auto w = waitReady(fd, POLLOUT, ctx)) {
        if (ctx.done()) return ctxFailure();
        if (w == asio::error::timed_out) return failure("context deadline exceeded", Errc::deadlineExceeded);
        lastWhy = reasonText(w);
        continue;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        lastWhy = sysErrorText(soErr);
        continue;
      }
    }
    connected = true;
    break;
  }
  if (ctx.done()) return ctxFailure();
  if (!connected) return failure(lastWhy);

  TimedStream stream(sock, CtxWait{ctx});
  auto verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) return failure("unknown method");
  http::request<http::empty_body> req{verb, std::string(target), 11};
  req.set(http::field::host, addr);
  req.set(http::field::user_agent, "wardvale");
  req.set(http::field::connection, "close");
  http::write(stream, req, ec);
  if (ec) {
    if (ctx.done()) return ctxFailure();
    if (ec == asio::error::timed_out) return failure("context deadline exceeded", Errc::deadlineExceeded);
    return failure(reasonText(ec));
  }

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(bodyLimit);
  parser.header_limit(64 * 1024);
  http::read(stream, buf, parser, ec);
  EngineAnswer a;
  if (ec == http::error::body_limit && parser.is_header_done()) {
    a.overLimit = true;
  } else if (ec) {
    if (ctx.done()) return ctxFailure();
    if (ec == asio::error::timed_out) return failure("context deadline exceeded", Errc::deadlineExceeded);
    return failure(reasonText(ec));
  }
  a.status = static_cast<int>(parser.get().result_int());
  a.body = std::move(parser.get().body());
  return a;
}

}  // namespace wv
