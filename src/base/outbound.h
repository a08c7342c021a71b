// The outbound policy: every connection the server opens itself (HTTP clients, sockets, UDP and
// multicast, name look-ups) asks here first.
//
// With WV_OUTBOUND=loopback only 127.0.0.0/8 and ::1 may be reached (and the name "localhost", which the
// system resolves locally); anything else fails at once with a clear error, before a packet or a name
// look-up leaves the machine. Development machines and every test run this way. Unset or empty, the
// server may connect anywhere. Any other value is treated as loopback, so a typo never opens the network.
#pragma once

#include <string_view>

#include "base/error.h"

struct sockaddr;

namespace wv {

enum class OutboundMode { open, loopback };

// The mode from WV_OUTBOUND, read once.
OutboundMode outboundMode();
// For tests of the policy itself.
void setOutboundMode(OutboundMode m);

// May a connection to host (a name, an IPv4 address or an IPv6 address, bracketed or not) be opened?
Status checkOutbound(std::string_view host);
// The same for an address already resolved, checked again just before connecting.
Status checkOutboundAddr(const sockaddr* addr);

// For a peer that must be somewhere on the internet (a browser's push service), never on this machine
// or its network: a name must hold a dot and not end in a name kept for local networks or tests
// ("localhost", ".local", ".internal", ".home.arpa", ...), an address must be public (not loopback,
// private, link-local, shared, multicast, reserved or for documentation). Under WV_OUTBOUND=loopback a
// loopback host passes too, so that tests can stand in for such a peer on this machine.
Status checkPublicHost(std::string_view host);
// The same for an address already resolved, checked again just before connecting.
Status checkPublicAddr(const sockaddr* addr);

}  // namespace wv
