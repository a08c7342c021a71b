// Finding cameras on the local network: an ONVIF WS-Discovery probe, a sweep of this machine's /24 for
// hosts that accept RTSP connections, and a guess of each find's brand from its announced names or its
// web page. Nothing is stored; the camera page shows the list and the user picks from it.
//
// Every datagram and connection asks the outbound policy first: on a machine kept on loopback the scan
// sends nothing and finds nothing. Names and hardware come from whoever answers and are untrusted text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/json.h"

namespace wv {

class CameraList;
class Ctx;
class Registry;
class Router;
struct Route;

// One device found by a scan; Host is unique within a scan.
struct Discovered {
  std::string Host;      // dotted IPv4 address
  int Port = 80;         // the ONVIF HTTP port: that of the service address, else 80
  std::string Name;      // from the name scope, or "Camera at " + host for a sweep find
  std::string Hardware;  // from the hardware scope; empty for sweep finds
  std::string Brand;     // a brand id, or empty when unknown
  std::string XAddr;     // the first service address announced; empty for sweep finds
  bool Known = false;    // set by the route: a configured camera has exactly this host

  static constexpr auto jsonFields() {
    return json::fields(json::field("host", &Discovered::Host),     json::field("port", &Discovered::Port),
                        json::field("name", &Discovered::Name),     json::field("hardware", &Discovered::Hardware),
                        json::field("brand", &Discovered::Brand),   json::field("xaddr", &Discovered::XAddr),
                        json::field("known", &Discovered::Known));
  }
};

// Where a scan looks. The defaults are the real network; tests point every target at loopback ports.
struct DiscoverTargets {
  std::string bindHost = "0.0.0.0";                     // the probe socket's local address
  std::vector<std::string> probeTo{"239.255.255.250:3702"};  // "ipv4:port" each
  std::optional<std::vector<std::string>> sweepHosts;   // none: the 254 hosts of outboundIP's /24
  uint16_t sweepPort = 554;
  std::chrono::milliseconds sweepLimit{300};  // per connection attempt
  int sweepParallel = 64;                     // attempts under way at once
  uint16_t sniffPort = 80;
};

// What a scan put on the wire: probe datagrams sent and sweep connections begun.
struct DiscoverCounts {
  int probesSent = 0;
  int dials = 0;
};

// Probes, listens for replies for `listen`, sweeps, then sniffs the brand of every find without one.
// Reports no errors: whatever fails is skipped. The finds come in no particular order. The listening
// ends early when ctx ends; ctx also bounds the brand sniffing.
std::vector<Discovered> DiscoverOnvif(const Ctx& ctx, std::chrono::milliseconds listen,
                                      const DiscoverTargets& targets = {}, DiscoverCounts* counts = nullptr);

// The brand id named in free text (scope names, a web page), or empty text.
std::string guessBrand(std::string_view text);

// The brand of the device at host from its web page at port, or empty text.
std::string sniffBrand(const Ctx& ctx, std::string_view host, uint16_t port = 80);

// The find one WS-Discovery reply from host describes (before its brand is guessed).
Discovered parseProbeReply(std::string_view host, std::string_view datagram);

// The WS-Discovery probe for network video transmitters, with a fresh message id.
std::string probeMessage();

// Marks each find whose host is exactly a configured camera's host text, then sorts the finds by host
// in byte order (so 10.0.0.100 comes before 10.0.0.23).
void markKnown(std::vector<Discovered>& finds, const CameraList& cams);

// GET /api/discover: a 3 s scan, each find marked when a camera has exactly its host, sorted by host.
void hDiscover(Registry& reg, Route& r);
void routesDiscover(Router& r, Registry& reg);

}  // namespace wv
