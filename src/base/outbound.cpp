/*
 * Decides whether a host or a resolved address may be connected to, under two separate rules: the
 * loopback policy, which lets everything pass in open mode, and the public-peer rule, which
 * applies in both modes. The host checks judge the text alone and resolve nothing, so a name that
 * passes may still lead to an address that the matching address check refuses. All four checks
 * read the mode from one atomic, filled from the environment at first use.
 */
#include "base/outbound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"

namespace wv {

namespace {

// The initializer runs once, at the first call; later changes to the environment have no effect,
// and only setOutboundMode() changes the value.
std::atomic<int>& modeSlot() {
  static std::atomic<int> m = [] {
    const char* v = std::getenv("WV_OUTBOUND");
    if (!v || !*v) return static_cast<int>(OutboundMode::open);
    if (std::string_view(v) != "loopback")
      logf("outbound: unknown WV_OUTBOUND value \"{}\", allowing loopback only", v);
    return static_cast<int>(OutboundMode::loopback);
  }();
  return m;
}

bool loopbackV4(const in_addr& a) { return (ntohl(a.s_addr) >> 24) == 127; }

bool loopbackV6(const in6_addr& a) {
  if (IN6_IS_ADDR_LOOPBACK(&a)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&a)) {
    in_addr v4;
    std::memcpy(&v4, a.s6_addr + 12, 4);
    return loopbackV4(v4);
  }
  return false;
}

// 0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.0.0/24, 192.0.2/24, 192.88.99/24,
// 192.168/16, 198.18/15, 198.51.100/24, 203.0.113/24, 224/4 and 240/4 (the broadcast address included).
bool publicV4(const in_addr& a) {
  const uint32_t ip = ntohl(a.s_addr);
  auto in = [ip](uint32_t net, int bits) { return (ip >> (32 - bits)) == (net >> (32 - bits)); };
  return !(in(0x00000000, 8) || in(0x0a000000, 8) || in(0x64400000, 10) || in(0x7f000000, 8) ||
           in(0xa9fe0000, 16) || in(0xac100000, 12) || in(0xc0000000, 24) || in(0xc0000200, 24) ||
           in(0xc0586300, 24) || in(0xc0a80000, 16) || in(0xc6120000, 15) || in(0xc6336400, 24) ||
           in(0xcb007100, 24) || in(0xe0000000, 4) || in(0xf0000000, 4));
}

// Global unicast (2000::/3) outside the documentation block 2001:db8::/32; an IPv4 address mapped
// into IPv6 (or through the NAT64 prefix 64:ff9b::/96) by its IPv4 rule.
bool publicV6(const in6_addr& a) {
  const uint8_t* b = a.s6_addr;
  static constexpr uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0};
  if (IN6_IS_ADDR_V4MAPPED(&a) || std::memcmp(b, kNat64, 12) == 0) {
    in_addr v4;
    std::memcpy(&v4, b + 12, 4);
    return publicV4(v4);
  }
  // The mask keeps the top three bits: 2a00:: gives 0x20 and goes on, fe80:: gives 0xe0 and is
  // refused.
  if ((b[0] & 0xe0) != 0x20) return false;
  return !(b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8);
}

// Last labels of names kept for one network, one machine or for tests, never for a host on the internet.
constexpr std::string_view kLocalSuffixes[] = {"localhost", "local", "internal", "intranet", "lan", "home",
                                               "corp", "private", "home.arpa", "invalid", "test",
                                               "onion", "localdomain"};

Error refused(std::string_view host) {
  return errorf("outbound connection to {} refused: WV_OUTBOUND=loopback allows only 127.0.0.0/8 and ::1",
                host);
}

}  // namespace

OutboundMode outboundMode() { return static_cast<OutboundMode>(modeSlot().load()); }

void setOutboundMode(OutboundMode m) { modeSlot().store(static_cast<int>(m)); }

Status checkOutbound(std::string_view host) {
  if (outboundMode() == OutboundMode::open) return {};
  std::string h(host);
  // Brackets come off before the zone: "[::1%eth0]" becomes "::1%eth0", then "::1", which
  // inet_pton can parse.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (auto pct = h.find('%'); pct != std::string::npos) h.resize(pct);  // IPv6 zone
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (strcasecmp(h.c_str(), "localhost") == 0) return {};
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1 && loopbackV4(v4)) return {};
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1 && loopbackV6(v6)) return {};
  // Any name but localhost ends here too, since inet_pton reads only literal addresses; nothing is
  // looked up to see where it leads.
  return fail(refused(host));
}

Status checkPublicHost(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (!h.empty() && h.back() == '.') h.pop_back();
  // The suffix comparison below is exact and its list is in lower case.
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const bool loopbackOK = outboundMode() == OutboundMode::loopback;
  auto notPublic = [&] { return fail("{} is not a host on the internet", host.empty() ? "\"\"" : host); };
  // Unlike in checkOutbound, a zone is not cut off but refuses the host.
  if (h.empty() || h.find('%') != std::string::npos) return notPublic();
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    if (publicV4(v4) || (loopbackOK && loopbackV4(v4))) return {};
    return notPublic();
  }
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (publicV6(v6) || (loopbackOK && loopbackV6(v6))) return {};
    return notPublic();
  }
  if (loopbackOK && h == "localhost") return {};
  // A name: at least two labels, and not one kept for local use.
  if (h.find('.') == std::string::npos || h.front() == '.') return notPublic();
  for (std::string_view suffix : kLocalSuffixes) {
    if (h == suffix) return notPublic();
    // The dot before the suffix makes it match whole labels: "cam.lan" is refused, while "a.vlan"
    // has a "v" there and passes.
    if (h.size() > suffix.size() && h.ends_with(suffix) && h[h.size() - suffix.size() - 1] == '.')
      return notPublic();
  }
  return {};
}

Status checkPublicAddr(const sockaddr* addr) {
  const bool loopbackOK = outboundMode() == OutboundMode::loopback;
  // The "?" stays in the message for a null address or a family other than IPv4 and IPv6, both
  // refused.
  char text[INET6_ADDRSTRLEN] = "?";
  if (addr && addr->sa_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
    if (publicV4(a) || (loopbackOK && loopbackV4(a))) return {};
    inet_ntop(AF_INET, &a, text, sizeof text);
  } else if (addr && addr->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (publicV6(a) || (loopbackOK && loopbackV6(a))) return {};
    inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return fail("{} is not an address on the internet", text);
}

Status checkOutboundAddr(const sockaddr* addr) {
  if (outboundMode() == OutboundMode::open) return {};
  char text[INET6_ADDRSTRLEN] = "?";
  if (addr && addr->sa_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in*>(addr)->sin_addr;
    if (loopbackV4(a)) return {};
    inet_ntop(AF_INET, &a, text, sizeof text);
  } else if (addr && addr->sa_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (loopbackV6(a)) return {};
    inet_ntop(AF_INET6, &a, text, sizeof text);
  }
  return fail(refused(text));
}

}  // namespace wv
