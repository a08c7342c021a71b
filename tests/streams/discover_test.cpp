// Network discovery against stand-ins on loopback addresses: WS-Discovery responders (UDP), hosts that
// accept the sweep's connections, and web pages for brand sniffing, each on its own 127.0.0.x address
// so every find is a host of its own. Nothing here sends beyond loopback.
#include "streams/discover.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "app_fixture.h"
#include "base/ctx.h"
#include "base/outbound.h"
#include "core/camera.h"
#include "net/http.h"
#include "core/router.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

sockaddr_in addrOf(const std::string& host, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  return a;
}

int boundSocket(int type, const std::string& host, int port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto a = addrOf(host, port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int portOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

std::string reply(const std::string& scopes, const std::string& xaddrs) {
  std::string x = xaddrs.empty() ? "" : "<d:XAddrs>" + xaddrs + "</d:XAddrs>";
  return "<?xml version=\"1.0\"?><s:Envelope><s:Body><d:ProbeMatches><d:ProbeMatch>"
         "<d:Scopes>" + scopes + "</d:Scopes>" + x +
         "</d:ProbeMatch></d:ProbeMatches></s:Body></s:Envelope>";
}

// WS-Discovery responders: one UDP socket per host; each probe that reaches any of them is answered by
// every responder in turn, in the order they were added, each with its replies in order.
class Responders {
 public:
  ~Responders() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto& r : list_) ::close(r.fd);
  }
  // Returns "host:port" to probe.
  std::string add(const std::string& host, std::vector<std::string> replies) {
    int fd = boundSocket(SOCK_DGRAM, host, 0);
    EXPECT_GE(fd, 0) << host;
    list_.push_back({fd, std::move(replies)});
    return host + ":" + std::to_string(portOf(fd));
  }
  void start() {
    thread_ = std::thread([this] {
      std::vector<pollfd> ps;
      for (auto& r : list_) ps.push_back({r.fd, POLLIN, 0});
      std::string buf(65536, '\0');
      while (!stop_) {
        if (::poll(ps.data(), ps.size(), 20) <= 0) continue;
        for (auto& p : ps) {
          if (!(p.revents & POLLIN)) continue;
          sockaddr_in from{};
          socklen_t len = sizeof from;
          ssize_t n = ::recvfrom(p.fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
          if (n <= 0) continue;
          {
            std::lock_guard lock(mu_);
            probes_.emplace_back(buf.data(), static_cast<std::size_t>(n));
          }
          for (auto& r : list_) {
            for (auto& text : r.replies)
              ::sendto(r.fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
          }
        }
      }
    });
  }
  std::vector<std::string> probes() {
    std::lock_guard lock(mu_);
    return probes_;
  }

 private:
  struct One {
    int fd;
    std::vector<std::string> replies;
  };
  std::vector<One> list_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> probes_;
};

// Web pages for brand sniffing: one small server per host, all on one port.
class Pages {
 public:
  ~Pages() {
    for (auto& s : servers_) s->shutdown(0s);
    for (auto& f : serving_) f.wait();
  }
  void add(const std::string& host, std::string body, std::string serverHeader) {
    auto s = std::make_unique<HttpServer>(host + ":" + std::to_string(port_),
                                          [body, serverHeader](Request&, Response& res) {
                                            if (!serverHeader.empty()) res.headers().set("Server", serverHeader);
                                            res.write(body);
                                          });
    ASSERT_TRUE(s->start());
    if (port_ == 0) port_ = s->port();
    serving_.push_back(std::async(std::launch::async, [p = s.get()] { return p->serve(); }));
    servers_.push_back(std::move(s));
  }
  uint16_t port() const { return static_cast<uint16_t>(port_); }

 private:
  int port_ = 0;
  std::vector<std::unique_ptr<HttpServer>> servers_;
  std::vector<std::future<Status>> serving_;
};

TEST(Discover, GuessBrand) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Front Door RLC-810A Reolink", "reolink"},
      {"IPC LOREX-4K", "dahua"},
      {"annke c800", "hikvision"},
      {"AXIS M3106 and a reolink", "reolink"},  // earlier in the list wins
      {"Tapo C200", "tapo"},
      {"Uniview IPC", "uniview"},
      {"Amcrest IP8M", "amcrest"},
      {"HIKVISION DS-2CD", "hikvision"},
      {"Generic NVT", ""},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(guessBrand(text), want) << text;
}

TEST(Discover, ProbeReplyFields) {
  struct Case {
    std::string reply;
    std::string name, hardware, xaddr;
    int port;
  };
  const std::vector<Case> cases = {
      {reply("onvif://www.onvif.org/name/Front%20Door onvif://www.onvif.org/hardware/RLC-810A",
             "http://10.0.0.5:8000/onvif/device_service http://[fe80::1]/onvif"),
       "Front Door", "RLC-810A", "http://10.0.0.5:8000/onvif/device_service", 8000},
      {reply("onvif://www.onvif.org/name/A onvif://www.onvif.org/name/B", "http://10.0.0.5/onvif/device_service"),
       "B", "", "http://10.0.0.5/onvif/device_service", 80},
      {reply("onvif://www.onvif.org/name/Bad%zzEscape onvif://www.onvif.org/hardware/a+b", ""), "", "a+b", "", 80},
      {"not xml at all", "", "", "", 80},
  };
  for (const auto& c : cases) {
    Discovered d = parseProbeReply("10.0.0.5", c.reply);
    EXPECT_EQ(d.Host, "10.0.0.5");
    EXPECT_EQ(d.Name, c.name) << c.reply;
    EXPECT_EQ(d.Hardware, c.hardware) << c.reply;
    EXPECT_EQ(d.XAddr, c.xaddr) << c.reply;
    EXPECT_EQ(d.Port, c.port) << c.reply;
  }
}

TEST(Discover, ProbeMessage) {
  std::string m = probeMessage();
  EXPECT_TRUE(m.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?><e:Envelope "));
  EXPECT_TRUE(std::regex_search(
      m, std::regex("<w:MessageID>uuid:[0-9a-f]{16}-0000-4000-8000-[0-9a-f]{12}</w:MessageID>")));
  EXPECT_NE(m.find("<d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe>"), std::string::npos);
  EXPECT_NE(m, probeMessage());  // a fresh message id each time
}

// One scan over every kind of find: probe replies (one repeated, one without a service address),
// sweep finds with and without a web page, and a swept host that answers the probe too.
TEST(Discover, ScanOnLoopback) {
  // The sweep's port, the same on every host.
  int first = boundSocket(SOCK_STREAM, "127.0.0.2", 0);
  ASSERT_GE(first, 0);
  const int sweepPort = portOf(first);
  ASSERT_EQ(::listen(first, 8), 0);
  std::vector<int> listeners{first};
  for (const char* host : {"127.0.0.4", "127.0.0.5", "127.0.0.6"}) {
    int fd = boundSocket(SOCK_STREAM, host, sweepPort);
    ASSERT_GE(fd, 0) << host;
    ASSERT_EQ(::listen(fd, 8), 0);
    listeners.push_back(fd);
  }

  Responders wsd;
  DiscoverTargets t;
  t.bindHost = "127.0.0.1";
  // 127.0.0.3 answers first, without a service address; the scan goes on to hear 127.0.0.2.
  t.probeTo.push_back(wsd.add("127.0.0.3", {reply("onvif://www.onvif.org/name/Back onvif://www.onvif.org/hardware/NVT", "")}));
  t.probeTo.push_back(wsd.add(
      "127.0.0.2", {reply("onvif://www.onvif.org/name/Old onvif://www.onvif.org/hardware/Old", "http://127.0.0.2/x"),
                    reply("onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Front%20Door "
                          "onvif://www.onvif.org/hardware/IPC-LOREX",
                          "http://127.0.0.2:8000/onvif/device_service http://127.0.0.2:9/other")}));
  t.probeTo.erase(t.probeTo.begin());  // no multicast from a test
  wsd.start();

  Pages pages;
  pages.add("127.0.0.3", "<html><title>login</title></html>", "Hikvision-Webs DS-2CD2043G2");
  pages.add("127.0.0.5", "<html>Works with AXIS and Reolink</html>", "lighttpd");
  pages.add("127.0.0.6", "<script>location='/doc/page/login.asp'</script>", "webs");
  t.sniffPort = pages.port();
  t.sweepHosts = std::vector<std::string>{"127.0.0.2", "127.0.0.4", "127.0.0.5", "127.0.0.6", "127.0.0.7"};
  t.sweepPort = static_cast<uint16_t>(sweepPort);

  DiscoverCounts counts;
  auto finds = DiscoverOnvif(Ctx(), 1s, t, &counts);
  for (int fd : listeners) ::close(fd);

  EXPECT_EQ(counts.probesSent, 4);  // twice to each destination
  EXPECT_EQ(counts.dials, 5);
  auto probes = wsd.probes();
  ASSERT_EQ(probes.size(), 4u);
  EXPECT_EQ(probes[0], probes[1]);  // one probe, sent twice

  std::map<std::string, Discovered> byHost;
  for (auto& d : finds) EXPECT_TRUE(byHost.emplace(d.Host, d).second) << "twice: " << d.Host;
  ASSERT_EQ(byHost.size(), 5u) << json::encode(finds);

  const auto& front = byHost["127.0.0.2"];  // the later reply, not the sweep's placeholder
  EXPECT_EQ(front.Name, "Front Door");
  EXPECT_EQ(front.Hardware, "IPC-LOREX");
  EXPECT_EQ(front.Brand, "dahua");
  EXPECT_EQ(front.XAddr, "http://127.0.0.2:8000/onvif/device_service");
  EXPECT_EQ(front.Port, 8000);

  const auto& back = byHost["127.0.0.3"];
  EXPECT_EQ(back.Name, "Back");
  EXPECT_EQ(back.Hardware, "NVT");
  EXPECT_EQ(back.XAddr, "");
  EXPECT_EQ(back.Port, 80);
  EXPECT_EQ(back.Brand, "hikvision");  // from the Server header

  const auto& bare = byHost["127.0.0.4"];
  EXPECT_EQ(bare.Name, "Camera at 127.0.0.4");
  EXPECT_EQ(bare.Hardware, "");
  EXPECT_EQ(bare.XAddr, "");
  EXPECT_EQ(bare.Port, 80);
  EXPECT_EQ(bare.Brand, "");  // no web page

  EXPECT_EQ(byHost["127.0.0.5"].Brand, "reolink");    // page text, the earlier brand of the list
  EXPECT_EQ(byHost["127.0.0.6"].Brand, "hikvision");  // "webs" and "doc/page"
  EXPECT_FALSE(byHost.contains("127.0.0.7"));
}

TEST(Discover, KnownAndByteOrder) {
  std::vector<Discovered> finds(3);
  finds[0].Host = "10.0.0.23";
  finds[1].Host = "192.168.1.5";
  finds[2].Host = "10.0.0.100";
  auto cams = std::make_shared<std::vector<Camera>>(2);
  (*cams)[0].Host = "10.0.0.23";
  (*cams)[1].Host = "cam.local";  // a camera configured by name does not mark its address
  markKnown(finds, CameraList(cams));
  ASSERT_EQ(finds.size(), 3u);
  EXPECT_EQ(finds[0].Host, "10.0.0.100");
  EXPECT_EQ(finds[1].Host, "10.0.0.23");
  EXPECT_EQ(finds[2].Host, "192.168.1.5");
  EXPECT_FALSE(finds[0].Known);
  EXPECT_TRUE(finds[1].Known);
  EXPECT_FALSE(finds[2].Known);
  EXPECT_EQ(json::encode(finds[1]),
            R"({"host":"10.0.0.23","port":80,"name":"","hardware":"","brand":"","xaddr":"","known":true})");
}

class DiscoverRoute : public AppFixture {};

// Kept on loopback, the real scan reaches no multicast group and no LAN host: nothing is sent and the
// answer is an empty list.
TEST_F(DiscoverRoute, LoopbackPolicySendsNothing) {
  setOutboundMode(OutboundMode::loopback);
  DiscoverCounts counts;
  EXPECT_TRUE(DiscoverOnvif(Ctx(), 3s, {}, &counts).empty());
  EXPECT_EQ(counts.probesSent, 0);
  EXPECT_EQ(counts.dials, 0);

  Request req("GET", "/api/discover");
  Response res;
  Route rt{req, res, "/api/discover"};
  hDiscover(*app, rt);
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(res.body(), "[]\n");
}

}  // namespace
}  // namespace wv
