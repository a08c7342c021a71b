#include <gtest/gtest.h>

#include "core/tables.h"

namespace wv {
namespace {

TEST(Tables, TrustedProxyNetworks) {
  auto nets = parseNetworks(" 127.0.0.1 , ::1,,10.1.0.0/16, 192.168.1.7/24 ,fd00::/8, junk, 1.2.3.4/33, ::ffff:5.6.7.8, ::ffff:10.9.0.0/112");
  ASSERT_EQ(nets.size(), 7u);  // junk and /33 skipped
  ProcessTables t;
  t.trustedProxies = nets;
  struct Case {
    const char* ip;
    bool trusted;
  } cases[] = {
      {"127.0.0.1", true},   {"127.0.0.2", false},        {"::1", true},          {"10.1.200.3", true},
      {"10.2.0.1", false},   {"192.168.1.200", true},     {"192.168.2.1", false}, {"fd12::1", true},
      {"fe80::1", false},    {"::ffff:127.0.0.1", true},  {"5.6.7.8", true},      {"not-an-ip", false},
      {"10.9.4.4", true},    {"10.8.4.4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(t.trustedProxy(c.ip), c.trusted) << c.ip;
}

TEST(Tables, MadeOnceWithTheirDefaults) {
  const ProcessTables& t = processTables();
  EXPECT_EQ(&t, &processTables());
  EXPECT_EQ(t.reolinkLabels.at("dog_cat"), "animal");
  EXPECT_EQ(t.reolinkLabels.at("other"), "motion");
  if (!std::getenv("WV_TRUSTED_PROXIES")) {
    EXPECT_TRUE(t.trustedProxy("172.17.0.1"));
    EXPECT_TRUE(t.trustedProxy("::1"));
    EXPECT_FALSE(t.trustedProxy("172.17.0.2"));
  }
}

}  // namespace
}  // namespace wv
