#include "core/tables.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace wv {

namespace {

constexpr std::string_view kDefaultTrustedProxies = "127.0.0.1,::1,172.17.0.1";

// The address as 16 bytes (IPv4 as IPv4-mapped IPv6), and whether it was written as IPv4.
bool parseIP(std::string_view text, std::array<uint8_t, 16>& out, bool& v4) {
  std::string s(text);
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    out = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(out.data() + 12, &a4, 4);
    v4 = true;
    return true;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(out.data(), &a6, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    v4 = std::memcmp(out.data(), kMapped, 12) == 0;
    return true;
  }
  return false;
}

}  // namespace

bool IPNet::contains(std::string_view ip) const {
  std::array<uint8_t, 16> a;
  bool v4;
  if (!parseIP(ip, a, v4)) return false;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(a.data(), addr.data(), static_cast<size_t>(full)) != 0) return false;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xff << (8 - rest));
  return (a[full] & mask) == (addr[full] & mask);
}

std::vector<IPNet> parseNetworks(std::string_view list) {
  std::vector<IPNet> out;
  while (!list.empty()) {
    auto comma = list.find(',');
    std::string_view entry = trimBlanksASCII(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;

    IPNet net;
    bool v4 = false;
    auto slash = entry.find('/');
    if (!parseIP(entry.substr(0, slash), net.addr, v4)) continue;
    // The prefix counts bits of the address as written: an IPv4-mapped IPv6 network such as
    // "::ffff:10.0.0.0/104" is IPv6 text.
    v4 = entry.substr(0, slash).find(':') == std::string_view::npos;
    int max = v4 ? 32 : 128;
    int bits = max;
    if (slash != std::string_view::npos) {
      std::string_view b = entry.substr(slash + 1);
      auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
      if (ec != std::errc() || end != b.data() + b.size() || b.empty() || bits < 0 || bits > max) continue;
    }
    net.bits = v4 ? bits + 96 : bits;
    out.push_back(net);
  }
  return out;
}

bool ProcessTables::trustedProxy(std::string_view ip) const {
  for (const auto& n : trustedProxies)
    if (n.contains(ip)) return true;
  return false;
}

const ProcessTables& processTables() {
  static const ProcessTables tables = [] {
    ProcessTables t;
    const char* env = std::getenv("WV_TRUSTED_PROXIES");
    t.trustedProxies = parseNetworks(env && *env ? std::string_view(env) : kDefaultTrustedProxies);
    t.reolinkLabels = {{"people", "person"}, {"vehicle", "vehicle"}, {"dog_cat", "animal"},
                       {"face", "face"},     {"package", "package"}, {"other", "motion"}};
    return t;
  }();
  return tables;
}

}  // namespace wv
