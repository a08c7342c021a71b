/*
 * Checks which hosts and socket addresses outgoing connections may reach, under each outbound
 * mode. Tables pair a host text with the verdict expected, and addresses filled in by inet_pton go
 * through the matching address checks. The mode is state that outlives a single check, so every
 * test sets it first and leaves loopback behind for whatever runs next in the process.
 */
#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include <gtest/gtest.h>

#include "base/outbound.h"

namespace wv {
namespace {

TEST(Outbound, LoopbackModeAllowsOnlyLoopback) {
  setOutboundMode(OutboundMode::loopback);
  // Near misses matter here: 127.0.0.1.nip.io and localhost.example.com would pass a check that
  // only compared the start of the text, while LOCALHOST. must pass despite its case and final
  // dot.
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
  // There is no host name at this level, so the message has to name the address itself.
  EXPECT_EQ(checkOutboundAddr(reinterpret_cast<sockaddr*>(&v4)).error().message(),
            "outbound connection to 8.8.8.8 refused: WV_OUTBOUND=loopback allows only 127.0.0.0/8 and ::1");
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "::1", &v6.sin6_addr);
  EXPECT_TRUE(checkOutboundAddr(reinterpret_cast<sockaddr*>(&v6)));
}

// A peer that must be on the internet: names kept for local use and addresses that are not public are
// refused in either mode; loopback passes only under WV_OUTBOUND=loopback, for the tests' stand-ins.
TEST(Outbound, PublicHosts) {
  struct Case {
    const char* host;
    bool open, loopback;  // allowed in each mode
  } cases[] = {
      {"fcm.googleapis.com", true, true},   {"web.push.apple.com.", true, true},  {"8.8.8.8", true, true},
      {"[2606:4700::1111]", true, true},    {"::ffff:8.8.8.8", true, true},       {"127.0.0.1", false, true},
      {"::1", false, true},                 {"localhost", false, true},           {"printer", false, false},
      {"nas.local", false, false},          {"x.home.arpa", false, false},        {"svc.internal", false, false},
      {"a.localhost", false, false},        {"10.1.2.3", false, false},           {"172.20.0.1", false, false},
      {"192.168.0.10", false, false},       {"169.254.169.254", false, false},    {"100.64.0.1", false, false},
      {"0.0.0.0", false, false},            {"224.0.0.1", false, false},          {"255.255.255.255", false, false},
      {"203.0.113.9", false, false},        {"::", false, false},                 {"fe80::1", false, false},
      {"fd00::1", false, false},            {"ff02::1", false, false},            {"2001:db8::1", false, false},
      {"::ffff:192.168.1.1", false, false}, {"64:ff9b::a00:1", false, false},     {"", false, false},
  };
  for (OutboundMode mode : {OutboundMode::open, OutboundMode::loopback}) {
    setOutboundMode(mode);
    for (const auto& c : cases) {
      const bool want = mode == OutboundMode::open ? c.open : c.loopback;
      EXPECT_EQ(checkPublicHost(c.host).has_value(), want) << c.host << (mode == OutboundMode::open ? " open" : "");
      // An address is judged the same once resolved.
      std::string h = c.host;
      // inet_pton takes no brackets: [2606:4700::1111] becomes 2606:4700::1111. A bare ::1 starts
      // with a colon and stays as it is.
      if (h.size() > 2 && h.front() == '[') h = h.substr(1, h.size() - 2);
      sockaddr_in v4{};
      sockaddr_in6 v6{};
      v4.sin_family = AF_INET;
      v6.sin6_family = AF_INET6;
      if (inet_pton(AF_INET, h.c_str(), &v4.sin_addr) == 1) {
        EXPECT_EQ(checkPublicAddr(reinterpret_cast<sockaddr*>(&v4)).has_value(), want) << h;
      } else if (inet_pton(AF_INET6, h.c_str(), &v6.sin6_addr) == 1) {
        EXPECT_EQ(checkPublicAddr(reinterpret_cast<sockaddr*>(&v6)).has_value(), want) << h;
      }
    }
  }
  setOutboundMode(OutboundMode::loopback);
  // Unlike the loopback refusals, this message does not mention WV_OUTBOUND, since the name is
  // refused in both modes.
  EXPECT_EQ(checkPublicHost("nas.local").error().message(), "nas.local is not a host on the internet");
}

TEST(Outbound, OpenModeAllowsEverything) {
  setOutboundMode(OutboundMode::open);
  EXPECT_TRUE(checkOutbound("example.com"));
  // A failed EXPECT does not end the test, so loopback is restored either way.
  setOutboundMode(OutboundMode::loopback);
}

}  // namespace
}  // namespace wv
