// HttpClient: the one HTTP(S) client the server uses to reach cameras, services and hooks (libcurl).
//
// Every request has a whole-request time limit and a cap on the reply body, ends early when its Ctx is
// cancelled, speaks only http and https and follows no redirect. The host passes the outbound policy
// before any name look-up, and each resolved address passes it again just before connecting. Error texts
// never hold the link's query or password. TLS certificates are checked unless the client names the one
// host for which they are not (cameras serve self-signed certificates). A few idle connections are
// kept for a minute, so a peer asked again and again (a camera polled twice a second) keeps one.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace wv {

class Ctx;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpHeaders headers;  // sent as given, in order
  std::string body;
};

struct HttpResponse {
  int status = 0;
  std::string reason;   // the status line's reason phrase ("Internal Server Error"); may be empty
  HttpHeaders headers;  // as received; names as the peer wrote them
  std::string body;

  // The first header of that name (any letter case), or empty text.
  std::string_view header(std::string_view name) const;
};

class HttpClient {
 public:
  std::chrono::milliseconds timeout{10'000};  // the whole request: look-up, connect, send and reply
  std::size_t maxBody = 8u << 20;             // a longer reply fails with "reply too large"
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

}  // namespace wv
