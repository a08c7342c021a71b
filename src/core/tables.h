// The process-wide tables: made once, when main starts, and never replaced. The maps that other areas
// keep under their own locks (sign-in failures, stream sessions, clock results, ...) live with them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wv {

// One network: an address (IPv4 kept as IPv4-mapped IPv6) and the length of its prefix in bits.
struct IPNet {
  std::array<uint8_t, 16> addr{};
  int bits = 0;
  bool contains(std::string_view ip) const;
};

// The networks of a comma-separated list of addresses and CIDR networks; entries are trimmed, empty
// and unparsable ones skipped; a bare address is a network of that address alone.
std::vector<IPNet> parseNetworks(std::string_view list);

struct ProcessTables {
  // The proxies whose forwarding headers are believed (WV_TRUSTED_PROXIES).
  std::vector<IPNet> trustedProxies;
  // The Reolink AI kinds and the event labels they give.
  std::map<std::string, std::string, std::less<>> reolinkLabels;

  bool trustedProxy(std::string_view ip) const;
};

// The tables, built from the environment on the first call (main makes that call before anything else).
const ProcessTables& processTables();

}  // namespace wv
