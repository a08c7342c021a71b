// /api/ws: enough of the engine's WebSocket API to prove a relay carries messages both ways. A
// message {"type":"hls"} is answered with a playlist naming a new HLS session, {"type":"mse"} with a
// content type, {"type":"webrtc/offer"} with an answer; every other text message comes back with
// "echo: " in front, binary messages come back as they are, pings get pongs.
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/core.h>

#include "api.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/text.h"

namespace wv::fake {

namespace {

constexpr std::size_t kMaxMessage = 1 << 20;

bool sendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool sendFrame(int fd, int opcode, std::string_view payload) {
  std::string head;
  head += static_cast<char>(0x80 | opcode);
  if (payload.size() < 126) {
    head += static_cast<char>(payload.size());
  } else if (payload.size() < 65536) {
    head += static_cast<char>(126);
    head += static_cast<char>(payload.size() >> 8);
    head += static_cast<char>(payload.size() & 0xff);
  } else {
    head += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) head += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> (i * 8)) & 0xff);
  }
  return sendAll(fd, head) && sendAll(fd, payload);
}

std::string closePayload(int code) {
  return {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
}

struct Frame {
  bool fin = false;
  int opcode = 0;
  std::string payload;
};

enum class Parse { frame, more, tooBig, unmasked };

// Takes one frame off the front of buf when it is all there.
Parse takeFrame(std::string& buf, Frame& f) {
  if (buf.size() < 2) return Parse::more;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(buf[i]); };
  f.fin = (b(0) & 0x80) != 0;
  f.opcode = b(0) & 0x0f;
  bool masked = (b(1) & 0x80) != 0;
  std::uint64_t len = b(1) & 0x7f;
  std::size_t pos = 2;
  if (len == 126) {
    if (buf.size() < 4) return Parse::more;
    len = (static_cast<std::uint64_t>(b(2)) << 8) | b(3);
    pos = 4;
  } else if (len == 127) {
    if (buf.size() < 10) return Parse::more;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | b(2 + static_cast<std::size_t>(i));
    pos = 10;
  }
  if (!masked) return Parse::unmasked;
  if (len > kMaxMessage) return Parse::tooBig;
  if (buf.size() < pos + 4 + len) return Parse::more;
  unsigned char key[4];
  for (int i = 0; i < 4; ++i) key[i] = b(pos + static_cast<std::size_t>(i));
  pos += 4;
  f.payload.assign(buf, pos, len);
  for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  buf.erase(0, pos + len);
  return Parse::frame;
}

std::string typedMessage(std::string_view type, std::string_view value) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("type");
  w.value(type);
  w.key("value");
  w.value(value);
  w.endObject();
  return out;
}

// The "type" of a JSON message, or nothing when the text is not such a message.
std::optional<std::string> messageType(std::string_view text) {
  json::Document doc;
  if (!doc.parse(text)) return std::nullopt;
  json::Node root = doc.root();
  if (root.kind() != json::Node::Kind::object) return std::nullopt;
  for (std::size_t i = 0; i < root.size(); ++i)
    if (root.keyAt(i) == "type" && root.at(i).kind() == json::Node::Kind::string) return std::string(root.at(i).str());
  return std::nullopt;
}

std::string sha1Base64(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), md, &len, EVP_sha1(), nullptr);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(md), len));
}

bool hasToken(std::string_view header, std::string_view token) {
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view t = header.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (equalFoldASCII(t, token)) return true;
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
  }
  return false;
}

// The host (with port) of an Origin header value.
std::string originHost(std::string_view origin) {
  auto at = origin.find("://");
  if (at == std::string_view::npos) return {};
  std::string_view rest = origin.substr(at + 3);
  return std::string(rest.substr(0, rest.find('/')));
}

}  // namespace

void serveWebSocket(Engine& e, Request& req, Response& res) {
  auto connection = req.headers().values("Connection");
  bool upgrade = std::any_of(connection.begin(), connection.end(), [](std::string_view v) { return hasToken(v, "upgrade"); });
  if (req.method() != "GET" || !upgrade || !equalFoldASCII(req.header("Upgrade"), "websocket")) {
    return textError(res, 400, "websocket: the client is not using the websocket protocol");
  }
  std::string key(req.header("Sec-WebSocket-Key"));
  if (key.empty() || req.header("Sec-WebSocket-Version") != "13") {
    return textError(res, 400, "websocket: not a websocket handshake");
  }
  // Without api.origin "*" the engine refuses upgrades from a page of another site.
  std::string_view origin = req.header("Origin");
  if (e.config().apiOrigin != "*" && !origin.empty() && !equalFoldASCII(originHost(origin), req.header("Host"))) {
    logAt(Level::warn, "api.ws", fmt::format("origin not allowed origin={}", origin));
    return textError(res, 403, "Forbidden");
  }
  std::string src;
  for (const auto& [k, v] : parseQuery(req.query())) {
    if (k == "src") {
      src = v;
      break;
    }
  }

  auto taken = res.takeConnection();
  if (!taken) return;
  int fd = taken->fd;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  std::string accept = sha1Base64(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  bool ok = sendAll(fd, fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Accept: {}\r\n\r\n",
                                    accept));
  std::optional<ConsumerGuard> reader;
  if (e.sources(src)) reader.emplace(e, Consumer{src, "ws", "ws", fmt::format("{}:{}", req.remoteAddr(), req.remotePort()),
                                                 std::string(req.header("User-Agent")), {}});
  logAt(Level::debug, "api.ws", fmt::format("new connection src={}", src));

  auto answer = [&](std::string_view type) -> std::string {
    Resolved r = e.resolve(src);
    if (r.state != Resolved::State::ok) return typedMessage("error", r.state == Resolved::State::unknown ? "stream not found" : r.error);
    if (type == "hls") {
      std::string id = e.newHlsSession(src);
      std::string codecs = r.media.codec == "h265" ? "hvc1.1.6.L153.B0" : "avc1.640029";
      if (r.media.audio == "aac") codecs += ",mp4a.40.2";
      return typedMessage("hls", fmt::format("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH={},CODECS=\"{}\"\nhls/playlist.m3u8?id={}\n",
                                             r.media.bitrate * 1000, codecs, id));
    }
    if (type == "mse") return typedMessage("mse", "video/mp4; codecs=\"avc1.640029,mp4a.40.2\"");
    return typedMessage("webrtc/answer", "v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n");
  };

  std::string buf = std::move(taken->pending);
  std::string message;
  int messageOp = 0;
  while (ok) {
    Frame f;
    Parse p = takeFrame(buf, f);
    if (p == Parse::unmasked) {
      sendFrame(fd, 8, closePayload(1002));
      break;
    }
    if (p == Parse::tooBig) {
      sendFrame(fd, 8, closePayload(1009));
      break;
    }
    if (p == Parse::more) {
      if (req.ctx().done()) break;
      pollfd pfd{fd, POLLIN, 0};
      int n = ::poll(&pfd, 1, 250);
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      char tmp[64 << 10];
      ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      buf.append(tmp, static_cast<std::size_t>(got));
      continue;
    }
    if (f.opcode == 8) {
      sendFrame(fd, 8, f.payload.substr(0, 2));
      break;
    }
    if (f.opcode == 9) {
      ok = sendFrame(fd, 10, f.payload);
      continue;
    }
    if (f.opcode == 10) continue;
    if (f.opcode == 1 || f.opcode == 2) {
      messageOp = f.opcode;
      message = std::move(f.payload);
    } else if (f.opcode == 0) {
      message += f.payload;
    } else {
      sendFrame(fd, 8, closePayload(1002));
      break;
    }
    if (message.size() > kMaxMessage) {
      sendFrame(fd, 8, closePayload(1009));
      break;
    }
    if (!f.fin) continue;
    if (messageOp == 2) {
      ok = sendFrame(fd, 2, message);
    } else if (auto type = messageType(message); type && (*type == "hls" || *type == "mse" || *type == "webrtc/offer")) {
      logAt(Level::debug, "api.ws", fmt::format("msg type={}", *type));
      ok = sendFrame(fd, 1, answer(*type));
    } else {
      ok = sendFrame(fd, 1, "echo: " + message);
    }
    message.clear();
  }
  ::close(fd);
}

}  // namespace wv::fake
