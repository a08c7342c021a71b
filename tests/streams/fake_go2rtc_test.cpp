// The stand-in streaming engine itself: started like the server starts the real one, it must answer
// the API calls the server makes, serve real RTSP streams ffmpeg can read, and obey its control port.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "core/util.h"
#include "json_value.h"
#include "loopback.h"
#include "testkit.h"

namespace wv {
namespace {

using namespace std::chrono_literals;

// ---- A plain HTTP/1.1 client that keeps the chunks of a chunked answer apart ----

struct ApiAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::vector<std::string> chunks;  // the pieces of a chunked body, as the server wrote them

  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers)
      if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
          }))
        return v;
    return {};
  }
};

// A connection whose reads give up after 30 s, so a stand-in that stops answering fails the test.
int dial(int port) {
  int fd = dialLoopback(port);
  timeval limit{.tv_sec = 30, .tv_usec = 0};
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

std::optional<ApiAnswer> http(int port, const std::string& method, const std::string& target,
                           const std::vector<std::pair<std::string, std::string>>& headers = {}) {
  int fd = dial(port);
  if (fd < 0) return std::nullopt;
  std::string req = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: 0\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  std::string raw;
  if (sendAll(fd, req)) {
    char buf[8192];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) raw.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos) return std::nullopt;
  ApiAnswer a;
  std::string_view head(raw.data(), headEnd);
  a.status = std::atoi(std::string(head.substr(9, 3)).c_str());
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos < head.size()) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, next == std::string_view::npos ? std::string_view::npos : next - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string_view::npos)
      a.headers.emplace_back(std::string(line.substr(0, colon)), std::string(line.substr(colon + 2)));
    pos = next;
  }
  std::string_view rest(raw.data() + headEnd + 4, raw.size() - headEnd - 4);
  if (a.header("Transfer-Encoding") != "chunked") {
    a.body = rest;
    return a;
  }
  for (;;) {
    auto eol = rest.find("\r\n");
    if (eol == std::string_view::npos) return std::nullopt;
    std::size_t size = std::stoul(std::string(rest.substr(0, eol)), nullptr, 16);
    if (size == 0) break;
    a.chunks.emplace_back(rest.substr(eol + 2, size));
    a.body += a.chunks.back();
    rest.remove_prefix(eol + 2 + size + 2);
  }
  return a;
}

// ---- The engine under test ----

class FakeEngine {
 public:
  explicit FakeEngine(const std::string& streams, std::vector<std::pair<std::string, std::string>> env = {}) {
    dir_ = makeTempDir("wv-fake");
    config_ = dir_ + "/go2rtc.yaml";
    std::ofstream(config_) << "api:\n    listen: 127.0.0.1:0\nlog:\n    level: info\nrtsp:\n"
                              "    default_query: video&audio\n    listen: 127.0.0.1:0\nstreams:\n"
                           << streams;
    ChildSpec spec;
    spec.program = WV_FAKE_GO2RTC;
    spec.args = {"-config", config_};
    spec.dir = dir_;
    spec.env = std::move(env);
    spec.stderrToStdout = true;
    spec.onLine = [this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    };
    auto c = Child::start(spec);
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return;
    }
    child_.emplace(std::move(*c));
    waiter_ = std::jthread([this] {
      ChildExit e = child_->wait(Ctx());
      std::lock_guard lock(mu_);
      exit_ = e;
    });
    bool up = eventually([&] {
      Json j = Json::parse(readFile(dir_ + "/fake-go2rtc.json"));
      if (!j.isObject()) return false;
      api = static_cast<int>(j["api"].integer());
      rtsp = static_cast<int>(j["rtsp"].integer());
      control = static_cast<int>(j["control"].integer());
      return true;
    }, 20s);
    EXPECT_TRUE(up) << "the engine did not start: " << log();
  }

  ~FakeEngine() {
    if (child_) child_->stop();
    if (waiter_.joinable()) waiter_.join();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  std::optional<ChildExit> exited() {
    std::lock_guard lock(mu_);
    return exit_;
  }

  std::string log() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

  Json streams() {
    auto a = http(api, "GET", "/api/streams");
    return a && a->status == 200 ? Json::parse(a->body) : Json();
  }

  Json stats(const std::string& name) {
    auto a = http(control, "GET", "/stats?name=" + name);
    return a && a->status == 200 ? Json::parse(a->body) : Json();
  }

  std::string portsFile() const { return dir_ + "/fake-go2rtc.json"; }

  std::string rtspUrl(const std::string& path) const { return "rtsp://127.0.0.1:" + std::to_string(rtsp) + "/" + path; }

  int api = 0, rtsp = 0, control = 0;

 private:
  std::string dir_, config_;
  std::optional<Child> child_;
  std::jthread waiter_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  std::optional<ChildExit> exit_;
};

constexpr const char* kStreams =
    "    front:\n"
    "        - rtsp://admin:secret@fake.invalid/cam?size=320x180\n"
    "        - ffmpeg:front#audio=opus\n"
    "    front_h264:\n"
    "        - ffmpeg:front#video=h264#width=640#audio=copy\n"
    "    cam265: rtsp://fake.invalid/cam?codec=h265&audio=pcma\n"
    "    down: rtsp://u:p@192.0.2.7/cam?offline=1\n"
    "    stuck: rtsp://fake.invalid/cam?stall=1\n"
    "    ball: rtsp://fake.invalid/cam?size=160x90&pattern=ball&audio=none\n";

// ffmpeg reading one second of a restream, as the server's readers do.
ChildExit readRtsp(const std::string& url, int seconds = 1) {
  ChildSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-hide_banner", "-rtsp_transport", "tcp", "-i", url, "-t", std::to_string(seconds), "-f", "null", "-"};
  spec.errLimit = 64 << 10;
  auto r = runChild(withTimeout(Ctx(), std::chrono::seconds(60)), spec);
  return r ? *r : ChildExit{};
}

TEST(FakeGo2rtc, AnswersTheApiCallsOfTheServer) {
  FakeEngine e(kStreams);
  auto info = http(e.api, "GET", "/api");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200);
  EXPECT_EQ(Json::parse(info->body)["version"], "1.9.14");

  Json all = e.streams();
  ASSERT_TRUE(all.contains("front"));
  EXPECT_EQ(all["front"]["producers"].size(), 2u);
  EXPECT_EQ(all["front"]["producers"][0], Json::object({{"url", "rtsp://admin:secret@fake.invalid/cam?size=320x180"}}));
  EXPECT_TRUE(all["front"]["consumers"].isNull()) << "an unread stream lists no consumers";

  // The newest engine refuses commands and blanks over the API; what it takes replaces the stream.
  struct Put {
    std::string query;
    int status;
  } puts[] = {
      {"name=x&src=exec%3Affmpeg%20-i%20a%20%7Boutput%7D", 400},
      {"name=x&src=rtsp%3A%2F%2Fa%20b%2Fc", 400},
      {"name=x&src=nothing", 400},
      {"name=x&src=rtsp%3A%2F%2Ffake.invalid%2Fy%3Fcodec%3Dh265%26audio%3Dnone&src=ffmpeg%3Ax%23audio%3Dopus", 200},
  };
  for (const auto& p : puts) {
    auto a = http(e.api, "PUT", "/api/streams?" + p.query);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, p.status) << p.query << ": " << a->body;
  }
  EXPECT_EQ(e.streams()["x"]["producers"].size(), 2u);

  // The probe form opens the stream and describes its tracks.
  auto probe = http(e.api, "GET", "/api/streams?src=front&video=all&audio=all&microphone");
  ASSERT_TRUE(probe);
  ASSERT_EQ(probe->status, 200) << probe->body;
  Json p = Json::parse(probe->body);
  std::vector<std::string> codecs;
  for (const Json& r : p["producers"][0]["receivers"].items()) codecs.push_back(r["codec"]["codec_name"].str());
  EXPECT_EQ(codecs, (std::vector<std::string>{"h264", "aac"}));
  EXPECT_EQ(p["consumers"][0]["format_name"], "probe");

  struct Get {
    std::string target;
    int status;
    std::string body;
  } gets[] = {
      {"/api/streams?src=cam265&video=all&audio=all", 200, "\"hevc\""},
      {"/api/streams?src=x&video=all&audio=all", 200, "\"hevc\""},  // a stream put over the API
      {"/api/streams?src=rtsp%3A%2F%2Ffake.invalid%2Fz%3Faudio%3Dpcmu&video=all&audio=all", 404, "stream not found"},
      {"/api/streams?src=down&video=all&audio=all", 500, "dial tcp 192.0.2.7:554"},
      {"/api/streams?src=nosuch&video=all&audio=all", 404, "stream not found"},
      {"/api/frame.jpeg?src=nosuch", 404, "stream not found"},
      {"/api/frame.jpeg?src=down", 500, "streams: dial tcp 192.0.2.7:554: connect: connection refused\n"},
      {"/api/stream.m3u8?src=down", 500, "connection refused"},
      {"/api/hls/playlist.m3u8?id=unknown", 404, ""},
      {"/api/config", 404, ""},
  };
  for (const auto& g : gets) {
    auto a = http(e.api, "GET", g.target);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, g.status) << g.target;
    EXPECT_NE(a->body.find(g.body), std::string::npos) << g.target << ": " << a->body;
  }

  auto del = http(e.api, "DELETE", "/api/streams?src=x");
  ASSERT_TRUE(del);
  EXPECT_EQ(del->status, 200);
  EXPECT_FALSE(e.streams().contains("x"));
  EXPECT_EQ(e.stats("stuck")["stalled"], true) << "stall=1 in the link";

  // Every request is on record with its headers, until cleared.
  auto reqs = http(e.control, "GET", "/requests");
  ASSERT_TRUE(reqs);
  std::vector<Json> lines;
  std::istringstream in(reqs->body);
  for (std::string l; std::getline(in, l);) lines.push_back(Json::parse(l));
  auto deleted = std::find_if(lines.begin(), lines.end(), [](const Json& l) { return l["method"] == "DELETE"; });
  ASSERT_NE(deleted, lines.end()) << reqs->body;
  EXPECT_EQ((*deleted)["target"], "/api/streams?src=x");
  EXPECT_EQ((*deleted)["headers"][0], Json::array({"Host", "127.0.0.1:" + std::to_string(e.api)}));
  ASSERT_TRUE(http(e.control, "POST", "/clear"));
  EXPECT_EQ(http(e.control, "GET", "/requests")->body, "");
  EXPECT_NE(e.log().find("WRN [streams] streams: exec source is not allowed"), std::string::npos) << e.log();
}

TEST(FakeGo2rtc, OlderEnginesTakeCommandSourcesOverTheApi) {
  FakeEngine e("    a: rtsp://fake.invalid/a\n", {{"WV_FAKE_GO2RTC_VERSION", "1.9.11"}});
  auto a = http(e.api, "PUT", "/api/streams?name=b&src=exec%3Affmpeg%20-i%20rtsp%3A%2F%2F127.0.0.1%3A1%2Fa%20%7Boutput%7D");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200) << a->body;
  EXPECT_EQ(Json::parse(http(e.api, "GET", "/api")->body)["version"], "1.9.11");
}

TEST(FakeGo2rtc, ServesRealStreamsFfmpegCanRead) {
  FakeEngine e(kStreams);
  struct Case {
    std::string path;
    std::string video;  // what ffmpeg reports, empty when the track must be absent
    std::string audio;
    std::string size;
  } cases[] = {
      {"front", "Video: h264", "Audio: aac", "320x180"},  // the size the link asks for
      {"front?video", "Video: h264", "", "320x180"},
      {"front?audio", "", "Audio: aac", ""},
      // An ffmpeg: source follows the stream it names, at the width it asks for.
      {"front_h264", "Video: h264", "Audio: aac", "640x360"},
      {"cam265", "Video: hevc", "Audio: pcm_alaw", "640x360"},
  };
  std::vector<std::future<ChildExit>> reads;
  for (const auto& c : cases) reads.push_back(std::async(std::launch::async, readRtsp, e.rtspUrl(c.path), 1));
  auto down = std::async(std::launch::async, readRtsp, e.rtspUrl("down"), 1);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    ChildExit x = reads[i].get();
    const Case& c = cases[i];
    EXPECT_EQ(x.code, 0) << c.path << ": " << x.errTail;
    for (const auto& [want, kind] : {std::pair{c.video, "Video:"}, std::pair{c.audio, "Audio:"}}) {
      if (want.empty()) {
        EXPECT_EQ(x.errTail.find(std::string("Stream #0:0: ") + kind), std::string::npos) << c.path << x.errTail;
        EXPECT_EQ(x.errTail.find(std::string("Stream #0:1: ") + kind), std::string::npos) << c.path << x.errTail;
      } else {
        EXPECT_NE(x.errTail.find(want), std::string::npos) << c.path << ": " << x.errTail;
      }
    }
    EXPECT_NE(x.errTail.find(c.size), std::string::npos) << c.path << ": " << x.errTail;
  }
  ChildExit offline = down.get();
  EXPECT_NE(offline.code, 0);
  EXPECT_NE(offline.errTail.find("404 Not Found"), std::string::npos) << offline.errTail;
}

TEST(FakeGo2rtc, FrameIsAJpegOfTheStreamsSize) {
  FakeEngine e(kStreams);
  for (const auto& [name, w, h] : {std::tuple{"front", 320, 180}, std::tuple{"front_h264", 640, 360}}) {
    auto a = http(e.api, "GET", std::string("/api/frame.jpeg?src=") + name);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    EXPECT_EQ(a->header("Content-Type"), "image/jpeg");
    auto cfg = jpegConfig(a->body);
    ASSERT_TRUE(cfg) << name;
    EXPECT_EQ(cfg->width, w);
    EXPECT_EQ(cfg->height, h);
    EXPECT_EQ(a->body.substr(a->body.size() - 2), "\xff\xd9");
  }
}

TEST(FakeGo2rtc, PlaylistsAndVideoArriveInSeparateWrites) {
  FakeEngine e(kStreams);
  struct Case {
    std::string split;
    std::string firstEnds;  // the end of the first write
  } cases[] = {{"", "hls/playl"}, {"id", "hls/playlist.m3u8?id="}};
  for (const auto& c : cases) {
    auto a = http(e.api, "GET", "/api/stream.m3u8?src=front" + (c.split.empty() ? "" : "&split=" + c.split));
    ASSERT_TRUE(a);
    ASSERT_EQ(a->status, 200);
    ASSERT_EQ(a->chunks.size(), 2u) << a->body;
    EXPECT_NE(a->chunks[0].find(c.firstEnds), std::string::npos) << a->chunks[0];
    EXPECT_FALSE(a->chunks[0].ends_with("\n"));
    auto at = a->body.find("hls/playlist.m3u8?id=");
    ASSERT_NE(at, std::string::npos);
    std::string id = a->body.substr(at + 21, a->body.find('\n', at) - at - 21);
    EXPECT_EQ(id.size(), 16u);
    auto media = http(e.api, "GET", "/api/hls/playlist.m3u8?id=" + id);
    ASSERT_TRUE(media);
    EXPECT_EQ(media->status, 200);
    EXPECT_NE(media->body.find("segment.m4s?id=" + id), std::string::npos);
    EXPECT_EQ(http(e.api, "GET", "/api/hls/segment.ts?id=" + id)->status, 200);
  }

  auto mp4 = http(e.api, "GET", "/api/stream.mp4?src=front&chunks=3&every=10");
  ASSERT_TRUE(mp4);
  EXPECT_EQ(mp4->header("Content-Type"), "video/mp4");
  ASSERT_EQ(mp4->chunks.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(mp4->chunks[i].starts_with("chunk " + std::to_string(i) + " ")) << mp4->chunks[i];
}

// ---- WebSocket ----

std::string frame(int opcode, std::string_view payload) {
  std::string f;
  f += static_cast<char>(0x80 | opcode);
  const unsigned char key[4] = {0x11, 0x22, 0x33, 0x44};
  if (payload.size() < 126) {
    f += static_cast<char>(0x80 | payload.size());
  } else {
    f += static_cast<char>(0x80 | 126);
    f += static_cast<char>(payload.size() >> 8);
    f += static_cast<char>(payload.size() & 0xff);
  }
  f.append(reinterpret_cast<const char*>(key), 4);
  for (std::size_t i = 0; i < payload.size(); ++i) f += static_cast<char>(payload[i] ^ key[i % 4]);
  return f;
}

// One unmasked frame from the server: opcode and payload.
std::optional<std::pair<int, std::string>> readFrame(int fd, std::string& buf) {
  for (;;) {
    if (buf.size() >= 2) {
      std::size_t len = static_cast<unsigned char>(buf[1]) & 0x7f, pos = 2;
      if (len == 126 && buf.size() >= 4) {
        len = (static_cast<std::size_t>(static_cast<unsigned char>(buf[2])) << 8) | static_cast<unsigned char>(buf[3]);
        pos = 4;
      } else if (len == 127 && buf.size() >= 10) {
        len = 0;
        for (int i = 2; i < 10; ++i) len = len << 8 | static_cast<unsigned char>(buf[static_cast<std::size_t>(i)]);
        pos = 10;
      }
      if (len < 126 || pos > 2) {
        if (buf.size() >= pos + len) {
          std::pair<int, std::string> out{static_cast<unsigned char>(buf[0]) & 0x0f, buf.substr(pos, len)};
          buf.erase(0, pos + len);
          return out;
        }
      }
    }
    char tmp[4096];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    if (n <= 0) return std::nullopt;
    buf.append(tmp, static_cast<std::size_t>(n));
  }
}

TEST(FakeGo2rtc, WebSocketCarriesMessagesBothWays) {
  FakeEngine e(kStreams);
  int fd = dial(e.api);
  ASSERT_GE(fd, 0);
  // The key and accept value of RFC 6455's own example.
  ASSERT_TRUE(sendAll(fd, "GET /api/ws?src=front HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                          "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                          "Sec-WebSocket-Version: 13\r\n\r\n" +
                              frame(1, "hello")));
  std::string buf;
  while (buf.find("\r\n\r\n") == std::string::npos) {
    char tmp[1024];
    ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
    ASSERT_GT(n, 0);
    buf.append(tmp, static_cast<std::size_t>(n));
  }
  std::string head = buf.substr(0, buf.find("\r\n\r\n"));
  buf.erase(0, head.size() + 4);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 101")) << head;
  EXPECT_NE(head.find("Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << head;

  auto echo = readFrame(fd, buf);
  ASSERT_TRUE(echo);
  EXPECT_EQ(*echo, (std::pair<int, std::string>{1, "echo: hello"}));

  ASSERT_TRUE(sendAll(fd, frame(1, R"({"type":"hls","value":"avc1.640029"})")));
  auto hls = readFrame(fd, buf);
  ASSERT_TRUE(hls);
  Json msg = Json::parse(hls->second);
  EXPECT_EQ(msg["type"], "hls");
  std::string value = msg["value"].str();
  auto at = value.find("hls/playlist.m3u8?id=");
  ASSERT_NE(at, std::string::npos) << value;
  std::string id = value.substr(at + 21, value.find('\n', at) - at - 21);
  EXPECT_EQ(http(e.api, "GET", "/api/hls/playlist.m3u8?id=" + id)->status, 200);

  std::string big(300, 'b');
  ASSERT_TRUE(sendAll(fd, frame(2, big)));
  auto bin = readFrame(fd, buf);
  ASSERT_TRUE(bin);
  EXPECT_EQ(*bin, (std::pair<int, std::string>{2, big}));

  ASSERT_TRUE(sendAll(fd, frame(8, std::string("\x03\xe8", 2))));
  auto close = readFrame(fd, buf);
  ASSERT_TRUE(close);
  EXPECT_EQ(close->first, 8);
  ::close(fd);

  // Without api.origin "*" a page of another site may not upgrade.
  auto foreign = http(e.api, "GET", "/api/ws?src=front",
                      {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
                       {"Sec-WebSocket-Version", "13"}, {"Origin", "http://elsewhere.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
}

// A WebSocket to the engine's /api/ws, upgraded, its reads giving up after 30 s.
struct WsClient {
  WsClient(int port, const std::string& src) : fd(dial(port)) {
    if (fd < 0 || !sendAll(fd, "GET /api/ws?src=" + src + " HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Version: 13\r\n\r\n"))
      return;
    while (buf.find("\r\n\r\n") == std::string::npos) {
      char tmp[1024];
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) return;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    upgraded = buf.starts_with("HTTP/1.1 101");
    buf.erase(0, buf.find("\r\n\r\n") + 4);
  }
  ~WsClient() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  bool send(std::string_view text) { return sendAll(fd, frame(1, text)); }
  std::optional<std::pair<int, std::string>> read() { return readFrame(fd, buf); }
  // The next message, which must be text; its JSON.
  Json readJson() {
    auto m = read();
    return m && m->first == 1 ? Json::parse(m->second) : Json();
  }
  // Reads give up after this long from now on.
  void readLimit(std::chrono::milliseconds d) {
    timeval limit{.tv_sec = d.count() / 1000, .tv_usec = (d.count() % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  }

  int fd;
  bool upgraded = false;
  std::string buf;
};

std::string boxType(const std::string& piece) { return piece.size() >= 8 ? piece.substr(4, 4) : ""; }

// The engine's ffmpeg children (the live readers), by their command lines in /proc.
int liveReaders(int enginePid) {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::string name = entry.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
    std::string stat = readFile(entry.path().string() + "/stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == enginePid && state != "Z" && readFile(entry.path().string() + "/cmdline").find("fake-go2rtc/live") != std::string::npos)
      ++n;
  }
  return n;
}

int enginePid(const std::string& portsFile) { return static_cast<int>(Json::parse(readFile(portsFile))["pid"].integer()); }

TEST(FakeGo2rtc, MseSendsTheRealStreamAsFragmentedMp4) {
  FakeEngine e(kStreams);
  struct Case {
    std::string list;
    std::string audio;  // what follows the video codec in the content type
  } cases[] = {
      {"avc1.640029,avc1.64002A,avc1.640033,hvc1.1.6.L153.B0,mp4a.40.2,mp4a.40.5,flac,opus", ",mp4a.40.2"},
      {"avc1.640029", ""},  // the client takes no AAC: the audio stays out
  };
  for (const auto& c : cases) {
    WsClient ws(e.api, "front");
    ASSERT_TRUE(ws.upgraded);
    ASSERT_TRUE(ws.send(R"({"type":"mse","value":")" + c.list + R"("})"));
    Json m = ws.readJson();
    ASSERT_EQ(m["type"], "mse") << m.dump();
    // The stand-in camera's x264 makes Constrained Baseline.
    std::string type = m["value"].str();
    EXPECT_TRUE(type.starts_with("video/mp4; codecs=\"avc1.42C0")) << type;
    EXPECT_TRUE(type.ends_with(c.audio + "\"")) << type;
    auto init = ws.read();
    ASSERT_TRUE(init);
    EXPECT_EQ(init->first, 2);
    EXPECT_EQ(boxType(init->second), "ftyp");
    EXPECT_NE(init->second.find("moov"), std::string::npos);
    for (int i = 0; i < 10; ++i) {
      auto piece = ws.read();
      ASSERT_TRUE(piece) << "fragment " << i;
      EXPECT_EQ(piece->first, 2);
      EXPECT_EQ(boxType(piece->second), "moof") << "fragment " << i;
      EXPECT_NE(piece->second.find("mdat"), std::string::npos) << "fragment " << i;
    }
  }

  // The mode request is on record with its stream and mode, beside the upgrade.
  std::istringstream lines(http(e.control, "GET", "/requests")->body);
  int mse = 0;
  for (std::string l; std::getline(lines, l);) {
    Json j = Json::parse(l);
    if (j["method"] != "WS") continue;
    EXPECT_EQ(j["target"], "/api/ws?src=front");
    EXPECT_EQ(j["stream"], "front");
    EXPECT_EQ(j["mode"], "mse");
    EXPECT_TRUE(j["body"].str().starts_with(R"({"type":"mse","value":"avc1.640029)")) << l;
    ++mse;
  }
  EXPECT_EQ(mse, 2);

  // The engine's ffmpeg readers end with their connections.
  int pid = enginePid(e.portsFile());
  EXPECT_TRUE(eventually([&] { return liveReaders(pid) == 0; }, 20s));
}

TEST(FakeGo2rtc, VideoTheClientCannotPlayGetsTheCodecsError) {
  FakeEngine e(kStreams);
  WsClient ws(e.api, "cam265");
  ASSERT_TRUE(ws.send(R"({"type":"mse","value":"avc1.640029,avc1.64002A,mp4a.40.2,opus"})"));
  Json m = ws.readJson();
  EXPECT_EQ(m["type"], "error");
  EXPECT_TRUE(m["value"].str().starts_with("streams: codecs not matched: video:H265")) << m.dump();
  // Nothing else comes: the next frame is the answer to a ping.
  ASSERT_TRUE(sendAll(ws.fd, frame(9, "p")));
  auto pong = ws.read();
  ASSERT_TRUE(pong);
  EXPECT_EQ(*pong, (std::pair<int, std::string>{10, "p"}));

  // A name the engine does not know, as before.
  WsClient unknown(e.api, "nosuch");
  ASSERT_TRUE(unknown.send(R"({"type":"mjpeg"})"));
  EXPECT_EQ(unknown.readJson(), Json::object({{"type", "error"}, {"value", "stream not found"}}));
}

TEST(FakeGo2rtc, MjpegSendsOneChangingJpegPerFrame) {
  FakeEngine e(kStreams);
  WsClient ws(e.api, "ball");
  ASSERT_TRUE(ws.send(R"({"type":"mjpeg"})"));
  EXPECT_EQ(ws.readJson(), Json::object({{"type", "mjpeg"}}));
  std::vector<std::string> pictures;
  for (int i = 0; i < 6; ++i) {
    auto m = ws.read();
    ASSERT_TRUE(m);
    ASSERT_EQ(m->first, 2);
    EXPECT_TRUE(m->second.starts_with("\xff\xd8") && m->second.ends_with("\xff\xd9")) << "picture " << i;
    auto cfg = jpegConfig(m->second);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(cfg->width, 160);
    pictures.push_back(m->second);
  }
  std::sort(pictures.begin(), pictures.end());
  EXPECT_GT(std::unique(pictures.begin(), pictures.end()) - pictures.begin(), 1) << "the ball moves";
}

TEST(FakeGo2rtc, HlsSessionServesRealPlaylistAndSegments) {
  FakeEngine e(kStreams);
  WsClient ws(e.api, "front");
  ASSERT_TRUE(ws.send(R"({"type":"hls","value":"avc1.640029,avc1.64002A,mp4a.40.2"})"));
  Json m = ws.readJson();
  ASSERT_EQ(m["type"], "hls") << m.dump();
  std::string master = m["value"].str();
  EXPECT_TRUE(master.starts_with("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=")) << master;
  EXPECT_NE(master.find(",mp4a.40.2\"\nhls/playlist.m3u8?id="), std::string::npos) << master;
  std::string id = master.substr(master.find("?id=") + 4);
  id.pop_back();  // the line end

  auto media = http(e.api, "GET", "/api/hls/playlist.m3u8?id=" + id);
  ASSERT_TRUE(media);
  ASSERT_EQ(media->status, 200);
  EXPECT_EQ(media->header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_NE(media->body.find("#EXT-X-MAP:URI=\"init.mp4?id=" + id + "\""), std::string::npos) << media->body;
  auto at = media->body.find("segment.m4s?id=" + id + "&n=");
  ASSERT_NE(at, std::string::npos) << media->body;
  std::string segment = media->body.substr(at, media->body.find('\n', at) - at);

  auto init = http(e.api, "GET", "/api/hls/init.mp4?id=" + id);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->status, 200);
  EXPECT_EQ(boxType(init->body), "ftyp");
  auto seg = http(e.api, "GET", "/api/hls/" + segment);
  ASSERT_TRUE(seg);
  EXPECT_EQ(seg->status, 200);
  EXPECT_NE(seg->body.find("moof"), std::string::npos);
  EXPECT_NE(seg->body.find("mdat"), std::string::npos);
  for (std::string bad : {"segment.m4s?id=" + id + "&n=99999", "segment.m4s?id=" + id + "&n=..%2Finit",
                          std::string("playlist.m3u8?id=nosuchsession")})
    EXPECT_EQ(http(e.api, "GET", "/api/hls/" + bad)->status, 404) << bad;
}

TEST(FakeGo2rtc, WebRtcOfferGetsAnAnswer) {
  FakeEngine e(kStreams);
  const std::string offer =
      "v=0\r\no=- 4611731400430051336 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96 102\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\na=recvonly\r\na=rtcp-mux\r\n"
      "a=rtpmap:96 VP8/90000\r\na=rtpmap:102 H264/90000\r\n"
      "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111 8\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\na=sendrecv\r\na=rtcp-mux\r\n"
      "a=rtpmap:111 opus/48000/2\r\na=rtpmap:8 PCMA/8000\r\n";
  WsClient ws(e.api, "front");
  Json msg = Json::object({{"type", "webrtc/offer"}, {"value", offer}});
  ASSERT_TRUE(ws.send(R"({"type":"webrtc/candidate","value":"candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host"})"));
  ASSERT_TRUE(ws.send(msg.dump()));
  Json m = ws.readJson();
  ASSERT_EQ(m["type"], "webrtc/answer") << m.dump();
  std::string sdp = m["value"].str();
  for (std::string want : {"v=0\r\n", "a=group:BUNDLE 0 1\r\n", "m=video 9 UDP/TLS/RTP/SAVPF 102\r\n", "a=mid:0\r\na=sendonly\r\n",
                           "a=rtpmap:102 H264/90000\r\n", "a=fmtp:102 level-asymmetry-allowed=1", "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n",
                           "a=mid:1\r\na=sendrecv\r\n", "a=ice-ufrag:", "a=ice-pwd:", "a=fingerprint:sha-256 ", "a=setup:active\r\n"})
    EXPECT_NE(sdp.find(want), std::string::npos) << want << " in\n" << sdp;
  std::istringstream lines(http(e.control, "GET", "/requests")->body);
  int offers = 0;
  for (std::string l; std::getline(lines, l);) offers += Json::parse(l)["mode"] == "webrtc";
  EXPECT_EQ(offers, 1) << "the candidate is no mode request";
}

TEST(FakeGo2rtc, StallStopsTheLiveFragmentsUntilResumed) {
  FakeEngine e(kStreams);
  WsClient ws(e.api, "front");
  ASSERT_TRUE(ws.send(R"({"type":"mse","value":"avc1.640029,mp4a.40.2"})"));
  ASSERT_EQ(ws.readJson()["type"], "mse");
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(ws.read());

  ASSERT_EQ(http(e.control, "POST", "/stall?name=front")->status, 200);
  // What was on its way still comes; then nothing, however long one waits for the next piece.
  ws.readLimit(1500ms);
  bool quiet = false;
  for (auto until = Clock::now() + 20s; !quiet && Clock::now() < until;) quiet = !ws.read();
  ASSERT_TRUE(quiet) << "fragments kept coming while stalled";

  ws.readLimit(30s);
  ASSERT_EQ(http(e.control, "POST", "/resume?name=front")->status, 200);
  auto piece = ws.read();
  ASSERT_TRUE(piece) << "no fragment after the resume";
  EXPECT_EQ(boxType(piece->second), "moof");
}

TEST(FakeGo2rtc, StallHoldsTheMediaBackUntilResumed) {
  FakeEngine e(kStreams);
  // The reader takes front_h264, whose ffmpeg: source reads front: a stalled camera stalls both.
  ChildSpec spec;
  spec.program = "ffmpeg";
  spec.args = {"-hide_banner", "-loglevel", "error", "-rtsp_transport", "tcp", "-i", e.rtspUrl("front_h264"),
               "-f", "null", "-"};
  auto reader = Child::start(spec);
  ASSERT_TRUE(reader) << reader.error().message();
  std::jthread waiter([&] { reader->wait(Ctx()); });
  struct StopReader {
    Child& c;
    ~StopReader() { c.stop(); }  // before the waiter joins, also when an assertion ends the test early
  } stopReader{*reader};

  // While someone reads, the stream's first producer is online and counts bytes; the stream it
  // reads from is online too.
  ASSERT_TRUE(eventually([&] {
    Json s = e.streams()["front_h264"];
    return s["consumers"].isArray() && s["producers"][0]["bytes_recv"].integer() > 0;
  }, 20s)) << e.streams().dump();
  Json front = e.streams()["front"];
  EXPECT_EQ(front["producers"][0]["remote_addr"], "fake.invalid:554");
  EXPECT_EQ(front["consumers"].size(), 1u);

  ASSERT_EQ(http(e.control, "POST", "/stall?name=front")->status, 200);
  ASSERT_TRUE(eventually([&] { return e.stats("front_h264")["dropped"].integer() >= 4; }, 20s));
  Json before = e.stats("front_h264");
  ASSERT_TRUE(eventually(
      [&] { return e.stats("front_h264")["dropped"].integer() >= before["dropped"].integer() + 15; }, 20s));
  Json during = e.stats("front_h264");
  EXPECT_EQ(during["video_bytes"], before["video_bytes"]);
  EXPECT_EQ(during["audio_bytes"], before["audio_bytes"]);
  EXPECT_EQ(during["consumers"], 1) << "the reader's connection stays";
  EXPECT_EQ(e.stats("front")["stalled"], true);

  ASSERT_EQ(http(e.control, "POST", "/resume?name=front")->status, 200);
  EXPECT_TRUE(eventually(
      [&] { return e.stats("front_h264")["video_bytes"].integer() > during["video_bytes"].integer(); }, 20s));

  reader->stop();
  EXPECT_TRUE(eventually([&] { return e.streams()["front_h264"]["consumers"].isNull(); }, 20s));
  EXPECT_TRUE(e.streams()["front"]["consumers"].isNull());
}

TEST(FakeGo2rtc, ExitEndsTheEngineAtOnceWithTheCode) {
  FakeEngine e(kStreams);
  auto a = http(e.control, "POST", "/exit?code=3");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  ASSERT_TRUE(eventually([&] { return e.exited().has_value(); }, 20s));
  EXPECT_EQ(e.exited()->code, 3);
  EXPECT_FALSE(http(e.api, "GET", "/api"));
}

}  // namespace
}  // namespace wv
