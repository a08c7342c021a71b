/*
 * Finds cameras in two passes over one map keyed by IPv4 address, then turns the map into a list.
 * The first pass sends a discovery message over UDP and parses the replies; the second tries TCP
 * connections and adds hosts that accept. The order matters: the probe overwrites a host's entry
 * while the sweep leaves existing ones alone, so announced details win over a bare address. Finds
 * still without a brand are then asked for their web page. The route handler runs such a scan,
 * marks the hosts of configured cameras and answers with JSON.
 */
#include "streams/discover.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <map>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/httpclient.h"
#include "base/outbound.h"
#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/camera.h"
#include "core/registry.h"
#include "net/api.h"
#include "core/router.h"
#include "net/url.h"
#include "streams/onvif.h"
#include "streams/streams.h"

namespace wv {

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

// A reply can name anything; a find keeps this much of its name and hardware, and a scan keeps this
// many hosts, so a flood of forged replies cannot grow the answer without bound.
constexpr std::size_t kMaxText = 256;
constexpr std::size_t kMaxFinds = 1024;
// An IPv4 UDP payload is at most 65507 bytes, so a buffer of 65536 takes any reply whole.
constexpr std::size_t kDatagram = 64 << 10;
constexpr std::size_t kSniffBody = 32 << 10;

// Owns one descriptor and closes it on every return path of probe(). Copying is deleted because
// two owners would close the same number twice. A negative descriptor may be held and is not
// closed, so the result of a failed socket call can be wrapped before it is checked.
class SockFd {
 public:
  explicit SockFd(int fd) : fd_(fd) {}
  ~SockFd() {
    if (fd_ >= 0) ::close(fd_);
  }
  SockFd(const SockFd&) = delete;
  SockFd& operator=(const SockFd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Accepts dotted IPv4 text and gives none for anything else, host names included, so no name
// lookup happens here. The host is copied because inet_pton needs a terminated string and a view
// need not have one.
std::optional<sockaddr_in> ipv4Addr(std::string_view host, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (::inet_pton(AF_INET, std::string(host).c_str(), &a.sin_addr) != 1) return std::nullopt;
  return a;
}

std::optional<sockaddr_in> ipv4Endpoint(std::string_view hostport) {
  auto hp = splitHostPort(hostport);
  if (!hp) return std::nullopt;
  auto port = parsePort(hp->port);
  if (!port) return std::nullopt;
  return ipv4Addr(hp->host, *port);
}

// Splits on runs of ASCII white space, so leading, trailing and doubled blanks give no empty
// fields. The results are views into s, which must outlive them.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && isSpaceASCII(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !isSpaceASCII(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// The scope's last segment, decoded as a path segment; empty when an escape is broken.
std::string scopeValue(std::string_view scope) {
  auto slash = scope.rfind('/');
  auto v = urlUnescape(scope.substr(slash + 1), UrlPart::pathSegment);
  if (!v) return {};
  return std::string(cutUTF8(*v, kMaxText));
}

std::string hostOf(const sockaddr_in& a) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  return text;
}

// Sends the probe twice to every destination the outbound policy allows, then gathers replies until
// the listening time is over. The latest reply of a host wins.
void probe(const Ctx& ctx, milliseconds listen, const DiscoverTargets& t, std::map<std::string, Discovered>& finds,
           DiscoverCounts& counts) {
  SockFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (sock.get() < 0) return;
  // Port 0 lets the kernel pick a free port; replies come back to it because the same socket sends
  // the probes and listens.
  auto local = ipv4Addr(t.bindHost, 0);
  if (!local || ::bind(sock.get(), reinterpret_cast<const sockaddr*>(&*local), sizeof *local) != 0) return;

  const std::string msg = probeMessage();
  for (const auto& to : t.probeTo) {
    auto dst = ipv4Endpoint(to);
    if (!dst || !checkOutboundAddr(reinterpret_cast<const sockaddr*>(&*dst))) continue;
    for (int i = 0; i < 2; ++i) {
      if (::sendto(sock.get(), msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&*dst), sizeof *dst) >=
          0)
        ++counts.probesSent;
    }
  }
  // Replies answer a probe; with none sent there is nothing to wait for.
  if (counts.probesSent == 0) return;

  std::string buf(kDatagram, '\0');
  const auto until = SteadyClock::now() + listen;
  while (!ctx.done()) {
    auto left = std::chrono::duration_cast<milliseconds>(until - SteadyClock::now());
    if (left.count() <= 0) break;
    pollfd p{sock.get(), POLLIN, 0};
    // Short slices so an ended request stops listening soon.
    int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
    // An interrupted poll falls through to the next line and is retried against the same deadline;
    // other failures end the listening with the finds so far.
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    sockaddr_in from{};
    socklen_t len = sizeof from;
    // Poll can report a datagram that the kernel then drops, for instance for a bad checksum.
    // MSG_DONTWAIT turns that into EAGAIN instead of a wait past the deadline.
    ssize_t n = ::recvfrom(sock.get(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    if (from.sin_family != AF_INET) continue;
    std::string host = hostOf(from);
    // At the cap new hosts are dropped, but a host already in the map may still replace its own
    // entry.
    if (finds.size() >= kMaxFinds && !finds.contains(host)) continue;
    Discovered d = parseProbeReply(host, std::string_view(buf.data(), static_cast<std::size_t>(n)));
    // Name and hardware are searched together, since either may carry the brand; the blank keeps a
    // word from forming across the two.
    d.Brand = guessBrand(d.Name + " " + d.Hardware);
    finds[host] = std::move(d);
  }
}

// The hosts the sweep tries: given ones, or every host of the /24 this machine's LAN address is in.
std::vector<std::string> sweepHosts(const DiscoverTargets& t) {
  // A given list is used as it stands; an empty one means no sweep, unlike an absent one, which
  // selects the /24.
  if (t.sweepHosts) return *t.sweepHosts;
  std::string ip = outboundIP();
  if (ip.empty()) return {};
  std::string prefix = ip.substr(0, ip.rfind('.') + 1);
  std::vector<std::string> hosts;
  hosts.reserve(254);
  for (int n = 1; n <= 254; ++n) hosts.push_back(prefix + std::to_string(n));
  return hosts;
}

// Tries a TCP connection to every host at once, at most t.sweepParallel under way, each for at most
// t.sweepLimit; hosts that accept and have no find yet become finds. Non-blocking connects under one
// poll keep the sweep to one thread however many attempts are in flight.
void sweep(const Ctx& ctx, const DiscoverTargets& t, std::map<std::string, Discovered>& finds,
           DiscoverCounts& counts) {
  struct Attempt {
    int fd;
    std::string host;
    SteadyClock::time_point until;
  };
  std::deque<std::string> queue;
  for (auto& h : sweepHosts(t)) queue.push_back(std::move(h));
  std::vector<Attempt> live;
  // At least one slot is needed: with none, no attempt would ever start and the outer loop would
  // spin on a queue that never shrinks.
  const std::size_t parallel = static_cast<std::size_t>(std::max(1, t.sweepParallel));

  // Records a host that took the connection. A host the probe already found keeps its announced
  // name and address, and the cap on finds holds here too.
  auto accepted = [&](const std::string& host) {
    if (finds.contains(host) || finds.size() >= kMaxFinds) return;
    Discovered d;
    d.Host = host;
    d.Name = "Camera at " + host;
    finds.emplace(host, std::move(d));
  };

  while (!queue.empty() || !live.empty()) {
    while (!queue.empty() && live.size() < parallel && !ctx.done()) {
      std::string host = std::move(queue.front());
      queue.pop_front();
      auto to = ipv4Addr(host, t.sweepPort);
      if (!to || !checkOutboundAddr(reinterpret_cast<const sockaddr*>(&*to))) continue;
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) continue;
      ++counts.dials;
      int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&*to), sizeof *to);
      if (r == 0) {
        accepted(host);
        ::close(fd);
      } else if (errno == EINPROGRESS) {
        // The connection is still being made. The attempt now owns the descriptor, which is closed
        // below once it is decided, late or cancelled.
        live.push_back({fd, std::move(host), SteadyClock::now() + t.sweepLimit});
      } else {
        ::close(fd);
      }
    }
    // Once the request has ended nothing new is started. The attempts under way get one more look
    // below and are then closed, so the loop ends without leaking descriptors.
    if (ctx.done()) queue.clear();
    if (live.empty()) continue;

    std::vector<pollfd> ps;
    ps.reserve(live.size());
    auto next = live.front().until;
    for (const auto& a : live) {
      ps.push_back({a.fd, POLLOUT, 0});
      next = std::min(next, a.until);
    }
    // The cast cuts fractions off, so 1 is added to keep poll from waking just before the
    // deadline: 2.7 ms left becomes 2, then 3. A deadline already past is clamped to 0, and the
    // cap of 100 ms lets the end of the request be noticed.
    auto wait = std::chrono::duration_cast<milliseconds>(next - SteadyClock::now()).count();
    ::poll(ps.data(), ps.size(), static_cast<int>(std::clamp<int64_t>(wait + 1, 0, 100)));

    const auto now = SteadyClock::now();
    std::vector<Attempt> still;
    for (std::size_t i = 0; i < live.size(); ++i) {
      auto& a = live[i];
      // A refused connection also sets revents, so readiness alone proves nothing; SO_ERROR is 0
      // just for a connection that was made.
      if (ps[i].revents != 0) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) accepted(a.host);
        ::close(a.fd);
      } else if (now >= a.until || ctx.done()) {
        ::close(a.fd);
      } else {
        still.push_back(std::move(a));
      }
    }
    live = std::move(still);
  }
}

// The order decides when a text names several brands: "Amcrest Dahua" gives "dahua", which stands
// earlier in the table.
constexpr std::array<std::string_view, 10> kBrandWords = {"reolink", "hikvision", "dahua",  "amcrest", "axis",
                                                           "uniview", "tapo",      "foscam", "lorex",   "annke"};

}  // namespace

std::string probeMessage() {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\""
         " xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\""
         " xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\""
         " xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">"
         "<e:Header>"
         "<w:MessageID>uuid:" +
         randID(8) + "-0000-4000-8000-" + randID(6) +
         "</w:MessageID>"
         "<w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
         "<w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>"
         "</e:Header>"
         "<e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body>"
         "</e:Envelope>";
}

Discovered parseProbeReply(std::string_view host, std::string_view datagram) {
  Discovered d;
  d.Host = std::string(host);
  const std::string xaddrs = xmlText(datagram, "XAddrs");
  if (auto list = fields(xaddrs); !list.empty()) d.XAddr = std::string(list.front());
  const std::string scopes = xmlText(datagram, "Scopes");
  for (auto scope : fields(scopes)) {
    if (scope.find("/name/") != std::string_view::npos) d.Name = scopeValue(scope);
    if (scope.find("/hardware/") != std::string_view::npos) d.Hardware = scopeValue(scope);
  }
  if (auto u = parseURL(d.XAddr)) {
    if (auto port = parsePort(u->port())) d.Port = *port;
  }
  return d;
}

// Matches the words anywhere in the lowercased text, also inside longer words. Two of them are
// reported under another brand's id: "Lorex NVR" gives "dahua" and "Annke" gives "hikvision".
std::string guessBrand(std::string_view text) {
  const std::string low = lowerASCII(text);
  for (auto word : kBrandWords) {
    if (low.find(word) == std::string::npos) continue;
    if (word == "annke") return "hikvision";
    if (word == "lorex") return "dahua";
    return std::string(word);
  }
  return {};
}

std::string sniffBrand(const Ctx& ctx, std::string_view host, uint16_t port) {
  HttpClient client;
  client.timeout = milliseconds(1500);
  client.maxBody = kSniffBody;
  client.truncateBody = true;
  std::string url = "http://" + bracketHost(host);
  if (port != 80) url += ":" + std::to_string(port);
  auto res = client.Get(ctx, url + "/");
  if (!res) return {};
  // Body and Server header are searched as one text. The status is not looked at, so an error page
  // can name the brand as well.
  const std::string text = lowerASCII(res->body + " " + std::string(res->header("Server")));
  if (auto b = guessBrand(text); !b.empty()) return b;
  // Without a brand word, either the first marker alone or the other two together count as
  // "hikvision".
  if (text.find("dvrdvs") != std::string::npos ||
      (text.find("webs") != std::string::npos && text.find("doc/page") != std::string::npos))
    return "hikvision";
  return {};
}

std::vector<Discovered> DiscoverOnvif(const Ctx& ctx, milliseconds listen, const DiscoverTargets& targets,
                                      DiscoverCounts* counts) {
  DiscoverCounts local;
  DiscoverCounts& c = counts ? *counts : local;
  std::map<std::string, Discovered> finds;
  probe(ctx, listen, targets, finds, c);
  sweep(ctx, targets, finds, c);
  std::vector<Discovered> out;
  out.reserve(finds.size());
  for (auto& [host, d] : finds) {
    // Pages are fetched one after another, so each find without a brand can add up to the sniff
    // timeout. Once the request has ended the remaining finds are returned without one.
    if (d.Brand.empty() && !ctx.done()) d.Brand = sniffBrand(ctx, d.Host, targets.sniffPort);
    out.push_back(std::move(d));
  }
  return out;
}

void markKnown(std::vector<Discovered>& finds, const CameraList& cams) {
  for (auto& d : finds) {
    // The texts are compared as they stand, so a camera configured by host name does not match its
    // IPv4 address.
    d.Known = std::any_of(cams.begin(), cams.end(), [&](const Camera& c) { return c.Host == d.Host; });
  }
  std::sort(finds.begin(), finds.end(), [](const Discovered& a, const Discovered& b) { return a.Host < b.Host; });
}

void hDiscover(Registry& reg, Route& r) {
  // The 3 seconds cover the listening alone. With the default targets the sweep adds about 1.2 s
  // at worst, 254 hosts in 4 rounds of 64 at 300 ms each, and the brand requests follow.
  auto finds = DiscoverOnvif(r.req.ctx(), milliseconds(3000));
  markKnown(finds, reg.Cameras());
  writeJSON(r.res, 200, finds);
}

void routesDiscover(Router& r, Registry& reg) {
  // The handler holds the registry by reference, so the registry must outlive the router.
  r.route("GET /api/discover", "admin", [&reg](Route& rt) { hDiscover(reg, rt); }, {.longLived = true});
}

}  // namespace wv
