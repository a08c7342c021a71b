/*
 * Turns comma-separated network lists into prefixes and tests addresses against them. IPv4 and
 * IPv6 share one 16-byte form, so a single comparison serves both. The first processTables call
 * parses the proxy list, which trustedProxy then searches until a network matches.
 */
#include "core/tables.h"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "net/url.h"

namespace wv {

namespace {

constexpr std::string_view kDefaultTrustedProxies = "127.0.0.1,::1,172.17.0.1";

}  // namespace

bool IPNet::contains(std::string_view ip) const {
  auto parsed = parseIP(ip);
  if (!parsed) return false;
  const auto& a = parsed->bytes;
  int full = bits / 8, rest = bits % 8;
  if (std::memcmp(a.data(), addr.data(), static_cast<size_t>(full)) != 0) return false;
  // Returning here also keeps a 128-bit prefix from reading a[16], past the end.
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
    auto slash = entry.find('/');
    auto ip = parseIP(entry.substr(0, slash));
    if (!ip) continue;
    net.addr = ip->bytes;
    // The prefix counts bits of the address as written: an IPv4-mapped IPv6 network such as
    // "::ffff:10.0.0.0/104" is IPv6 text.
    const bool v4 = ip->v4;
    int max = v4 ? 32 : 128;
    int bits = max;
    if (slash != std::string_view::npos) {
      std::string_view b = entry.substr(slash + 1);
      auto [end, ec] = std::from_chars(b.data(), b.data() + b.size(), bits);
      if (ec != std::errc() || end != b.data() + b.size() || b.empty() || bits < 0 || bits > max) continue;
    }
    // The IPv4 bytes come last of the 16, so /8 becomes 104.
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
    // An empty variable counts as unset; non-empty text with no valid entry leaves no proxy
    // trusted.
    t.trustedProxies = parseNetworks(env && *env ? std::string_view(env) : kDefaultTrustedProxies);
    t.reolinkLabels = {{"people", "person"}, {"vehicle", "vehicle"}, {"dog_cat", "animal"},
                       {"face", "face"},     {"package", "package"}, {"other", "motion"}};
    return t;
  }();
  return tables;
}

}  // namespace wv
