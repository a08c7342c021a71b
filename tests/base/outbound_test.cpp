#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include "base/outbound.h"

namespace wv {
namespace {

TEST(Outbound, LoopbackModeAllowsOnlyLoopback) {
  setOutboundMode(OutboundMode::loopback);
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},      {"127.255.3.4", true},   {"::1", true},          {"[::1]", true},
      {"::ffff:127.0.0.1", true}, {"localhost", true},   {"LOCALHOST.", true},   {"128.0.0.1", false},
      {"0.0.0.0", false},       {"::", false},           {"10.0.0.1", false},    {"192.168.1.10", false},
      {"example.com", false},   {"localhost.example.com", false}, {"127.0.0.1.nip.io", false},
      {"[2001:db8::1]", false}, {"::ffff:10.0.0.1", false}, {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkOutbound(c.host).has_value(), c.allowed) << c.host;
  }
  auto refused = checkOutbound("example.com");
  EXPECT_EQ(refused.error().message(),
            "outbound connection to example.com refused: WV_OUTBOUND=loopback allows only 127.0.0.0/8 and ::1");

  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.2", &v4.sin_addr);
  EXPECT_TRUE(checkOutboundAddr(reinterpret_cast<sockaddr*>(&v4)));
  inet_pton(AF_INET, "8.8.8.8", &v4.sin_addr);
  EXPECT_EQ(checkOutboundAddr(reinterpret_cast<sockaddr*>(&v4)).error().message(),
            "outbound connection to 8.8.8.8 refused: WV_OUTBOUND=loopback allows only 127.0.0.0/8 and ::1");
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::1", &v6.sin6_addr);
  EXPECT_TRUE(checkOutboundAddr(reinterpret_cast<sockaddr*>(&v6)));
}

TEST(Outbound, OpenModeAllowsEverything) {
  setOutboundMode(OutboundMode::open);
  EXPECT_TRUE(checkOutbound("example.com"));
  setOutboundMode(OutboundMode::loopback);
}

}  // namespace
}  // namespace wv
