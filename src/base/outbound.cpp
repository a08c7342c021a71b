#include "base/outbound.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/log.h"

namespace wv {

namespace {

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
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (auto pct = h.find('%'); pct != std::string::npos) h.resize(pct);  // IPv6 zone
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (strcasecmp(h.c_str(), "localhost") == 0) return {};
  in_addr v4;
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1 && loopbackV4(v4)) return {};
  in6_addr v6;
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1 && loopbackV6(v6)) return {};
  return fail(refused(host));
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
