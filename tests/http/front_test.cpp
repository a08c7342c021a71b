// The router behind the real HTTP server: which handler answers, seen from a client on a loopback
// socket, so the target goes through the server's parser and HEAD answers leave without a body.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "net/http.h"
#include "core/router.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// Sends one request with "Connection: close" and gives everything that came back.
std::string exchange(int port, const std::string& method, const std::string& target) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n";
    ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return got;
}

class RouterOverSocket : public AppFixture {};

TEST_F(RouterOverSocket, MostSpecificPatternAnswers) {
  Router r(app->host());
  for (const char* p : {"GET /api/events/{id}/{file}", "GET /api/events/{id}/snapshot-crop.jpg",
                        "POST /api/people-train/{action}", "POST /api/people-train/plan", "/api/live/", "/",
                        "GET /api/health", "PUT /api/{area}/{item}"})
    r.route(p, "", [p](Route& rt) { rt.res.write(p); });
  HttpServer server("127.0.0.1:0", securityHeaders(r.handler()));
  ASSERT_TRUE(server.start());
  auto serving = std::async(std::launch::async, [&] { return server.serve(); });

  struct Case {
    const char* method;
    std::string target;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/events/e1/snapshot-crop.jpg", "GET /api/events/{id}/snapshot-crop.jpg"},
      {"GET", "/api/events/e1/clip.mp4", "GET /api/events/{id}/{file}"},
      {"GET", "/api/events/e1/snapshot%2Dcrop.jpg", "GET /api/events/{id}/snapshot-crop.jpg"},
      {"POST", "/api/people-train/plan", "POST /api/people-train/plan"},
      {"POST", "/api/people-train/start", "POST /api/people-train/{action}"},
      {"GET", "/api/live/ws", "/api/live/"},
      {"POST", "/api/live/webrtc?src=door", "/api/live/"},
      {"GET", "/api/live", "/"},
      // A pattern naming the method comes first, even when a method-less one has more literal segments.
      {"PUT", "/api/live/ws", "PUT /api/{area}/{item}"},
      {"PUT", "/api/health", "/"},
      {"GET", "http://t/api/events/e1/snapshot-crop.jpg", "GET /api/events/{id}/snapshot-crop.jpg"},
      {"GET", "/api/x/../events/e1/./snapshot-crop.jpg", "GET /api/events/{id}/snapshot-crop.jpg"},
      {"GET", "/api/health?a=%2f", "GET /api/health"},
      // HEAD runs the GET handler; what it writes is counted, never sent.
      {"HEAD", "/api/health", ""},
      {"HEAD", "/api/events/e1/snapshot-crop.jpg", ""},
  };
  for (const auto& c : cases) {
    std::string got = exchange(server.port(), c.method, c.target);
    std::string what = std::string(c.method) + " " + c.target;
    EXPECT_TRUE(got.starts_with("HTTP/1.1 200 OK\r\n")) << what << "\n" << got;
    EXPECT_NE(got.find("\r\nX-Frame-Options: SAMEORIGIN\r\n"), std::string::npos) << what;
    auto bodyAt = got.find("\r\n\r\n");
    ASSERT_NE(bodyAt, std::string::npos) << what;
    EXPECT_EQ(got.substr(bodyAt + 4), c.want) << what;
  }
  // The HEAD answers told the length of what GET sends.
  std::string head = exchange(server.port(), "HEAD", "/api/health");
  EXPECT_NE(head.find("\r\nContent-Length: 15\r\n"), std::string::npos) << head;

  server.shutdown(0s);
  EXPECT_TRUE(serving.get());
}

}  // namespace
}  // namespace wv
