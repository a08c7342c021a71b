// HttpClient: the one HTTP(S) client the server uses to reach cameras, services and hooks (libcurl).
//
// Every request has a whole-request time limit and a cap on the reply body (a download streams its body
// to the caller instead and may set no time limit), ends early when its Ctx is cancelled, speaks only
// http and https and follows no redirect. The host passes the outbound policy before any name look-up,
// and each resolved address passes it again just before connecting. Error texts never hold the link's
// query or password. TLS certificates are checked unless the client names the one host for which they
// are not (cameras serve self-signed certificates). A few idle connections are kept for a minute, so a
// peer asked again and again (a camera polled twice a second) keeps one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace wv {

class Ctx;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;
  std::string reason;   // the status line's reason phrase ("Internal Server Error"); may be empty
  HttpHeaders headers;  // as received; names as the peer wrote them
  std::string body;

  // The first header of that name (any letter case), or empty text.
  std::string_view header(std::string_view name) const;
};

// Takes a streamed reply body piece by piece: the reply's head (status, reason and headers; no body)
// and the next piece, of at most kHttpBodyPiece bytes. False ends the transfer. Called on the thread
// that called Do; it must not throw.
using HttpBodySink = std::function<bool(const HttpResponse& head, std::string_view piece)>;

inline constexpr std::size_t kHttpBodyPiece = 256 << 10;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent as given, in order
  std::string body;
  // When set, the reply body is streamed here instead of being collected in HttpResponse::body, and
  // the client's maxBody and truncateBody do not apply: a download of any size, never held whole. When
  // the sink returns false the transfer ends there and Do gives the reply's head as a success, as it
  // would for a whole reply: the caller knows why it stopped. Nothing is streamed for a reply without a
  // body (HEAD, 204, an empty error page): the head alone comes back.
  HttpBodySink onBody;
  // When set, the request body is read from here instead of `body`, bodyLength bytes in all, sent with
  // that Content-Length: an upload of any size, never held whole. Each call fills at most `room` bytes
  // of `into` and gives how many it wrote (0 only at the end), or nothing to end the transfer with an
  // error. Called on the thread that called Do; it must not throw.
  std::function<std::optional<std::size_t>(char* into, std::size_t room)> bodySource;
  std::int64_t bodyLength = 0;
};

class HttpClient {
 public:
  std::chrono::milliseconds timeout{10'000};  // the whole request: look-up, connect, send and reply; 0: none
  // A transfer that moves less than one byte a second for this long fails with "stalled for <n>s", however
  // long it may take in all (a download with no time limit must still not hang on a dead peer); 0: never.
  std::chrono::seconds stallTime{0};
  std::size_t maxBody = 8u << 20;             // a longer reply fails with "reply too large" (unless streamed)
  std::string insecureHost;                   // certificates are not checked for this host alone
  bool truncateBody = false;                  // a longer reply is cut at maxBody instead of failing
  // Certificates are checked against these authorities (a PEM file) instead of the system's. Empty:
  // the system's, or the test authority below.
  std::string caFile;
  // Every host named and every address connected to must pass checkPublicHost / checkPublicAddr
  // (base/outbound.h): for peers that must be on the internet, never on this machine or its network.
  bool publicOnly = false;

  // One exchange. Any status is a success here; callers judge the status themselves.
  Result<HttpResponse> Do(const Ctx& ctx, const HttpRequest& req) const;
  Result<HttpResponse> Get(const Ctx& ctx, std::string url) const;
  Result<HttpResponse> Post(const Ctx& ctx, std::string url, std::string contentType,
                            std::string body) const;
};

// The test-only certificate authority: WV_TEST_CA names a PEM file whose certificates every client
// trusts instead of the system's, so tests can speak HTTPS to their own loopback services. It is
// honoured only under WV_OUTBOUND=loopback, where no real service can be reached anyway; otherwise
// it is ignored. Read once.
const std::string& testCAFile();

// The link without its query, fragment, user name or password: what error texts and logs may show.
std::string redactedURL(std::string_view url);

// ref (a redirect's Location) resolved against the link base; nothing when either is not a link. A link
// that moves to another host keeps no user name or password of base's.
std::optional<std::string> resolveLink(std::string_view base, std::string_view ref);

// The standard reason phrase of a status, for answers that carry none (HTTP/2 has none); "" when unknown.
std::string_view statusReason(int status);

}  // namespace wv
