// /api/ws: the engine's WebSocket API as its browser player uses it. A mode request is answered with
// real live media of the stream: {"type":"mse"} with a content type and then fragmented MP4 in
// binary messages, {"type":"mjpeg"} with one JPEG per frame, {"type":"hls"} with a master playlist
// naming a session of real segments, {"type":"webrtc/offer"} with an SDP answer (signalling only: no
// media flows). Every other text message comes back with "echo: " in front, binary messages come
// back as they are, pings get pongs, so a relay can be checked both ways.
#include <fcntl.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/core.h>

#include "api.h"
#include "base/base64.h"
#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "live.h"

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

struct Message {
  std::string type;
  std::string value;  // a string value; empty otherwise
};

// The "type" and "value" of a JSON message, or nothing when the text is not such a message.
std::optional<Message> parseMessage(std::string_view text) {
  json::Document doc;
  if (!doc.parse(text)) return std::nullopt;
  json::Node root = doc.root();
  if (root.kind() != json::Node::Kind::object) return std::nullopt;
  std::optional<Message> m;
  std::string value;
  for (std::size_t i = 0; i < root.size(); ++i) {
    if (root.at(i).kind() != json::Node::Kind::string) continue;
    if (root.keyAt(i) == "type") m = Message{std::string(root.at(i).str()), {}};
    if (root.keyAt(i) == "value") value = root.at(i).str();
  }
  if (m) m->value = std::move(value);
  return m;
}

// ---- WebRTC signalling ----

struct SdpSection {
  std::string media, port, proto;
  std::vector<std::string> formats;
  std::string mid, direction = "sendrecv";
  std::vector<std::pair<std::string, std::string>> rtpmap;  // payload type, "H264/90000"
  std::vector<std::pair<std::string, std::string>> fmtp;    // payload type, parameters
};

std::string randomText(std::size_t n) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::vector<unsigned char> raw(n);
  randomBytes(raw.data(), n);
  std::string out;
  for (unsigned char b : raw) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

// An answer to a browser's offer that a peer connection takes: every section answered in order with
// its mid, the first codec of the offer the engine speaks (H.264; Opus, PCMA, PCMU), the opposite
// direction, and one set of ICE credentials and a DTLS fingerprint. Sections it cannot take are
// refused with port 0. No candidate is given: this engine sends no media.
std::string sdpAnswer(std::string_view offer) {
  std::vector<SdpSection> sections;
  while (!offer.empty()) {
    auto eol = offer.find('\n');
    std::string_view line = offer.substr(0, eol);
    offer = eol == std::string_view::npos ? std::string_view() : offer.substr(eol + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("m=")) {
      SdpSection sec;
      std::vector<std::string> words;
      for (std::string_view rest = line.substr(2); !rest.empty();) {
        auto sp = rest.find(' ');
        if (sp != 0) words.emplace_back(rest.substr(0, sp));
        rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
      }
      if (words.size() < 3) continue;
      sec.media = words[0];
      sec.port = words[1];
      sec.proto = words[2];
      sec.formats.assign(words.begin() + 3, words.end());
      sections.push_back(std::move(sec));
      continue;
    }
    if (sections.empty() || !line.starts_with("a=")) continue;
    SdpSection& sec = sections.back();
    std::string_view a = line.substr(2);
    auto payloadAttr = [&](std::string_view prefix, auto& list) {
      std::string_view rest = a.substr(prefix.size());
      auto sp = rest.find(' ');
      if (sp != std::string_view::npos) list.emplace_back(std::string(rest.substr(0, sp)), std::string(rest.substr(sp + 1)));
    };
    if (a.starts_with("mid:")) sec.mid = a.substr(4);
    if (a == "sendrecv" || a == "sendonly" || a == "recvonly" || a == "inactive") sec.direction = a;
    if (a.starts_with("rtpmap:")) payloadAttr("rtpmap:", sec.rtpmap);
    if (a.starts_with("fmtp:")) payloadAttr("fmtp:", sec.fmtp);
  }

  std::string fingerprint;
  unsigned char digest[32];
  randomBytes(digest, sizeof digest);
  for (unsigned char b : digest) fingerprint += fmt::format("{}{:02X}", fingerprint.empty() ? "" : ":", b);
  std::string ufrag = randomText(8), pwd = randomText(24);

  std::string body, bundle;
  for (const SdpSection& sec : sections) {
    std::string pick, map;
    if (sec.media == "video" || sec.media == "audio") {
      static constexpr std::string_view kVideo[] = {"H264"};
      static constexpr std::string_view kAudio[] = {"OPUS", "PCMA", "PCMU"};
      auto wanted = [&](std::string_view codec) {
        std::string name = upperASCII(codec.substr(0, codec.find('/')));
        if (sec.media == "video") return std::find(std::begin(kVideo), std::end(kVideo), name) != std::end(kVideo);
        return std::find(std::begin(kAudio), std::end(kAudio), name) != std::end(kAudio);
      };
      for (const auto& f : sec.formats) {
        auto it = std::find_if(sec.rtpmap.begin(), sec.rtpmap.end(), [&](const auto& r) { return r.first == f; });
        if (it != sec.rtpmap.end() && wanted(it->second)) {
          pick = f;
          map = it->second;
          break;
        }
      }
    }
    bool data = sec.media == "application";
    bool taken = !pick.empty() || data;
    if (!taken) {
      body += fmt::format("m={} 0 {} {}\r\nc=IN IP4 0.0.0.0\r\n", sec.media, sec.proto,
                          sec.formats.empty() ? "0" : sec.formats.front());
      if (!sec.mid.empty()) body += fmt::format("a=mid:{}\r\n", sec.mid);
      continue;
    }
    if (!sec.mid.empty()) bundle += " " + sec.mid;
    body += fmt::format("m={} 9 {} {}\r\nc=IN IP4 0.0.0.0\r\n", sec.media, sec.proto,
                        data ? (sec.formats.empty() ? "webrtc-datachannel" : sec.formats.front()) : pick);
    body += fmt::format("a=ice-ufrag:{}\r\na=ice-pwd:{}\r\na=fingerprint:sha-256 {}\r\na=setup:active\r\n", ufrag, pwd,
                        fingerprint);
    if (!sec.mid.empty()) body += fmt::format("a=mid:{}\r\n", sec.mid);
    if (data) {
      body += "a=sctp-port:5000\r\n";
      continue;
    }
    std::string_view dir = sec.direction == "sendonly"   ? "recvonly"
                           : sec.direction == "recvonly" ? "sendonly"
                                                         : std::string_view(sec.direction);
    body += fmt::format("a={}\r\na=rtcp-mux\r\na=rtpmap:{} {}\r\n", dir, pick, map);
    for (const auto& [pt, params] : sec.fmtp)
      if (pt == pick) body += fmt::format("a=fmtp:{} {}\r\n", pt, params);
  }
  unsigned char sid[6];
  randomBytes(sid, sizeof sid);
  std::uint64_t session = 0;
  for (unsigned char b : sid) session = session << 8 | b;
  std::string head = fmt::format("v=0\r\no=- {} 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n", session);
  if (!bundle.empty()) head += "a=group:BUNDLE" + bundle + "\r\n";
  return head + body;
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

// One live feed of a connection: the ffmpeg that makes it and the cutting of its output.
struct Feed {
  std::string mode;  // "mse" or "mjpeg"
  std::unique_ptr<FfmpegRun> run;
  Mp4Splitter mp4;
  JpegSplitter jpeg;
  bool announced = false;  // mse: the content type went out
};

// A connection after the upgrade: its messages in, its answers and media out, all from one thread.
class WsSession {
 public:
  WsSession(Engine& e, Request& req, int fd, std::string src) : e_(e), req_(req), fd_(fd), src_(std::move(src)) {}

  void run(std::string buf) {
    std::string message;
    int messageOp = 0;
    bool ok = true;
    while (ok) {
      Frame f;
      Parse p = takeFrame(buf, f);
      if (p == Parse::unmasked) {
        sendFrame(fd_, 8, closePayload(1002));
        break;
      }
      if (p == Parse::tooBig) {
        sendFrame(fd_, 8, closePayload(1009));
        break;
      }
      if (p == Parse::more) {
        if (req_.ctx().done()) break;
        pollfd pfd[2] = {{fd_, POLLIN, 0}, {feed_ ? feed_->run->pipeFd() : -1, POLLIN, 0}};
        int n = ::poll(pfd, feed_ ? 2 : 1, 250);
        if (n < 0 && errno != EINTR) break;
        if (feed_ && !pump(pfd[1].revents)) break;
        if (n <= 0 || pfd[0].revents == 0) continue;
        char tmp[64 << 10];
        ssize_t got = ::recv(fd_, tmp, sizeof tmp, 0);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (got <= 0) break;
        buf.append(tmp, static_cast<std::size_t>(got));
        continue;
      }
      if (f.opcode == 8) {
        sendFrame(fd_, 8, f.payload.substr(0, 2));
        break;
      }
      if (f.opcode == 9) {
        ok = sendFrame(fd_, 10, f.payload);
        continue;
      }
      if (f.opcode == 10) continue;
      if (f.opcode == 1 || f.opcode == 2) {
        messageOp = f.opcode;
        message = std::move(f.payload);
      } else if (f.opcode == 0) {
        message += f.payload;
      } else {
        sendFrame(fd_, 8, closePayload(1002));
        break;
      }
      if (message.size() > kMaxMessage) {
        sendFrame(fd_, 8, closePayload(1009));
        break;
      }
      if (!f.fin) continue;
      ok = messageOp == 2 ? sendFrame(fd_, 2, message) : onText(message);
      message.clear();
    }
    feed_.reset();  // ffmpeg goes before the socket closes
  }

 private:
  bool sendText(std::string_view text) { return sendFrame(fd_, 1, text); }
  bool sendError(std::string_view text) { return sendText(typedMessage("error", text)); }

  // The mode requests of the engine's player; other texts are echoed.
  bool onText(const std::string& text) {
    auto m = parseMessage(text);
    if (!m) return sendText("echo: " + text);
    if (m->type == "webrtc/candidate") return true;  // nothing to connect to: no media flows
    static constexpr std::string_view kModes[] = {"mse", "mjpeg", "hls", "webrtc/offer"};
    if (std::find(std::begin(kModes), std::end(kModes), m->type) == std::end(kModes)) return sendText("echo: " + text);
    std::string mode = m->type == "webrtc/offer" ? "webrtc" : m->type;
    logAt(Level::debug, "api.ws", fmt::format("msg type={} src={}", m->type, src_));
    record(mode, text);

    Resolved r = e_.resolve(src_);
    if (r.state != Resolved::State::ok) return sendError(r.state == Resolved::State::unknown ? "stream not found" : r.error);
    if (mode == "webrtc") return sendText(typedMessage("webrtc/answer", sdpAnswer(m->value)));

    CodecFilter codecs = CodecFilter::parse(m->value);
    if (mode != "mjpeg") {
      if (std::string why = codecMismatch(r.media, codecs); !why.empty()) {
        logAt(Level::warn, "api.ws", fmt::format("error=\"{}\" src={}", why, src_));
        return sendError(why);
      }
    }
    bool audio = mode != "mjpeg" && audioGoes(r.media, codecs);
    feed_.reset();  // a new media mode replaces the one before (a WebRTC offer beside it does not)
    if (mode == "hls") {
      auto id = e_.liveHls().start(src_, audio);
      if (!id) return sendError(fmt::format("streams: {}", id.error().message()));
      // The codecs of the stream's kind, as the master playlist named them before its media was
      // real; the tracks they name are the ones the segments carry.
      std::string codecs = r.media.codec == "h265" ? "hvc1.1.6.L153.B0" : "avc1.640029";
      if (audio) codecs += r.media.audio == "aac" ? ",mp4a.40.2" : ",opus";
      return sendText(typedMessage(
          "hls", fmt::format("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH={},CODECS=\"{}\"\nhls/playlist.m3u8?id={}\n",
                             r.media.bitrate * 1000, codecs, *id)));
    }

    std::vector<std::string> args = rtspInput(e_.rtspPort(), src_, audio);
    if (mode == "mse") {
      args.insert(args.end(), {"-c", "copy"});
      if (r.media.codec == "h265") args.insert(args.end(), {"-tag:v", "hvc1"});
      // Audio read from RTSP mostly comes without durations, and a fragment of one frame then gets
      // none: a browser buffers such audio as gaps and stops playing. Every frame of AAC lasts 1024
      // samples and of Opus 20 ms (960 at its 48 kHz clock), the RTP clock of either.
      if (audio) args.insert(args.end(), {"-bsf:a", r.media.audio == "aac" ? "setts=duration=1024" : "setts=duration=960"});
      // A fragment per frame, as the engine's own muxer makes them: the player's buffer then ends
      // at the newest frame instead of a key frame interval behind it. Audio and video are not
      // held back to interleave them (ffmpeg waits up to 10 s for that by default).
      args.insert(args.end(), {"-max_interleave_delta", "100000", "-f", "mp4", "-movflags",
                               "frag_keyframe+empty_moov+default_base_moof+frag_every_frame", "-flush_packets", "1"});
    } else {
      // Decoded and encoded again frame by frame, at the stream's own pace: nothing is repeated, so
      // a stalled stream sends no pictures.
      args.insert(args.end(), {"-c:v", "mjpeg", "-pix_fmt", "yuvj420p", "-q:v", "5", "-fps_mode", "passthrough",
                               "-flush_packets", "1", "-f", "image2pipe"});
    }
    auto run = FfmpegRun::start(std::move(args), true);
    if (!run) return sendError(fmt::format("streams: {}", run.error().message()));
    feed_ = std::make_unique<Feed>();
    feed_->mode = mode;
    feed_->run = std::move(*run);
    if (mode == "mjpeg") return sendText(R"({"type":"mjpeg"})");
    return true;
  }

  // Moves what ffmpeg wrote on to the client; false when the client is gone.
  bool pump(short revents) {
    if (revents & (POLLIN | POLLHUP | POLLERR)) {
      for (int i = 0; i < 16; ++i) {
        char tmp[64 << 10];
        ssize_t n = ::read(feed_->run->pipeFd(), tmp, sizeof tmp);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;  // drained for now
        if (n == 0) return endFeed();
        std::string_view bytes(tmp, static_cast<std::size_t>(n));
        bool fine = feed_->mode == "mse" ? feed_->mp4.feed(bytes) : feed_->jpeg.feed(bytes);
        if (!fine) return endFeed();
        if (!sendReady()) return false;
      }
      return true;
    }
    // ffmpeg may end before it ever opened its output (the stream went away, say).
    if (feed_->run->ended()) return endFeed();
    return true;
  }

  bool sendReady() {
    if (feed_->mode == "mjpeg") {
      while (auto picture = feed_->jpeg.next())
        if (!sendFrame(fd_, 2, *picture)) return false;
      return true;
    }
    while (auto piece = feed_->mp4.next()) {
      if (!feed_->announced) {
        feed_->announced = true;
        std::string codecs = mp4Codecs(*piece);
        if (!sendText(typedMessage("mse", fmt::format("video/mp4; codecs=\"{}\"", codecs)))) return false;
      }
      if (!sendFrame(fd_, 2, *piece)) return false;
    }
    return true;
  }

  // The media ended (ffmpeg gone): the client hears why, the connection stays.
  bool endFeed() {
    std::string why = feed_->run->errTail();
    feed_.reset();
    return sendError(fmt::format("streams: {}", why.empty() ? "EOF" : why));
  }

  // The mode request goes into the request log beside the upgrade, with its stream and mode.
  void record(const std::string& mode, const std::string& text) {
    RequestRecord rec;
    rec.method = "WS";
    rec.target = req_.target();
    rec.remoteAddr = fmt::format("{}:{}", req_.remoteAddr(), req_.remotePort());
    for (const auto& f : req_.headers().fields()) rec.headers.push_back(f);
    rec.body = text.substr(0, 64 << 10);
    rec.stream = src_;
    rec.mode = mode;
    e_.record(std::move(rec));
  }

  Engine& e_;
  Request& req_;
  int fd_;
  std::string src_;
  std::unique_ptr<Feed> feed_;
};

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
  // A client that takes nothing for this long is dropped, never waited for.
  timeval sendLimit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  std::string accept = sha1Base64(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11");
  bool ok = sendAll(fd, fmt::format("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                    "Sec-WebSocket-Accept: {}\r\n\r\n",
                                    accept));
  std::optional<ConsumerGuard> reader;
  if (e.sources(src)) reader.emplace(e, Consumer{src, "ws", "ws", fmt::format("{}:{}", req.remoteAddr(), req.remotePort()),
                                                 std::string(req.header("User-Agent")), {}});
  logAt(Level::debug, "api.ws", fmt::format("new connection src={}", src));
  if (ok) WsSession(e, req, fd, src).run(std::move(taken->pending));
  ::close(fd);
}

}  // namespace wv::fake
