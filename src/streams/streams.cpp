#include "streams/streams.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stop_token>
#include <system_error>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "base/children.h"
#include "base/files.h"
#include "base/log.h"
#include "base/outbound.h"
#include "base/process.h"
#include "base/supervisor.h"
#include "base/text.h"
#include "core/app.h"
#include "core/camera.h"
#include "core/http.h"
#include "core/links.h"
#include "core/config.h"
#include "core/settings_values.h"
#include "net/url.h"
#include "ops/problems.h"
#include "streams/recorder.h"

namespace wv {

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr Duration kClientTimeout = 10s;  // ping, Info, apiDo
constexpr Duration kFrameTimeout = 12s;
constexpr Duration kProbeTimeout = 15s;
constexpr std::size_t kFrameLimit = 20 << 20;
constexpr std::size_t kInfoLimit = 64 << 20;
constexpr std::size_t kDropLimit = 1 << 20;  // answers we only need the status of
constexpr std::size_t kLineLimit = 256 << 10;
constexpr int kLogBurst = 20;
constexpr Duration kLogWindow = 60s;
constexpr Duration kStopWait = 5s;
constexpr Duration kFirstWait = 1s;
constexpr Duration kMaxWait = 32s;  // 1, 2, 4, 8, 16, 32, 32 s after quick failures
constexpr Duration kLongRun = 30s;
constexpr PathPart kConfigFile = "go2rtc.yaml";
constexpr PathPart kRecordFile = "children.txt";
constexpr int kStartPings = 50;
constexpr Duration kStartPingGap = 100ms;

// ---- The engine's HTTP API: one request per connection ------------------------------------------
//
// Synchronous Beast over a non-blocking socket: every read, write and the connect wait in poll() for at
// most the time left until the context's deadline, and cancelling the context shuts the socket down,
// which wakes whatever wait is under way.

asio::io_context& ioContext() {
  // Only synchronous operations run on these sockets; the context is never run.
  static asio::io_context ioc;
  return ioc;
}

// Waits until fd is ready for `events`, the deadline passes or ctx is cancelled.
boost::system::error_code waitReady(int fd, short events, const Ctx& ctx) {
  while (true) {
    if (ctx.done()) return asio::error::operation_aborted;
    auto left = ctx.deadline() - Clock::now();
    if (left <= Duration::zero()) return asio::error::timed_out;
    // Slices bound the wait for a cancellation even where shutting the socket down does not wake the
    // poll (a connect still in progress).
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(std::min<Duration>(left, 500ms)).count();
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(ms));
    if (n < 0 && errno != EINTR) return {errno, boost::system::system_category()};
    if (n > 0) return {};
  }
}

// The socket as Beast's synchronous stream, with the context's deadline and cancellation.
class TimedStream {
 public:
  TimedStream(asio::ip::tcp::socket& sock, const Ctx& ctx) : sock_(sock), ctx_(ctx) {}

  template <class Buffers>
  std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    while (true) {
      std::size_t n = sock_.read_some(b, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (auto w = waitReady(sock_.native_handle(), POLLIN, ctx_)) {
        ec = w;
        return 0;
      }
    }
  }
  template <class Buffers>
  std::size_t read_some(const Buffers& b) {
    boost::system::error_code ec;
    std::size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    while (true) {
      std::size_t n = sock_.write_some(b, ec);
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      if (auto w = waitReady(sock_.native_handle(), POLLOUT, ctx_)) {
        ec = w;
        return 0;
      }
    }
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b) {
    boost::system::error_code ec;
    std::size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  asio::ip::tcp::socket& sock_;
  const Ctx& ctx_;
};

struct Answer {
  int status = 0;
  std::string body;
  bool overLimit = false;  // the body was longer than the limit and is cut
};

std::string reasonText(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return sysErrorText(ec.value());
  return lowerASCII(ec.message());
}

// One request to the engine. The error names the method and the path (never the query) and why.
Result<Answer> engineRequest(const Ctx& ctx, std::string_view addr, std::string_view method,
                             std::string_view target, std::size_t bodyLimit) {
  auto failure = [&](std::string_view why, Errc code = Errc::none) {
    return std::unexpected(Error(fmt::format("go2rtc {} {}: {}", method, splitTarget(target).path, why), code));
  };
  auto ctxFailure = [&]() -> std::unexpected<Error> {
    Error e = *ctx.err();
    return failure(e.message(), e.code());
  };
  if (ctx.done()) return ctxFailure();

  // "127.0.0.1:1984", "[::1]:1984", "localhost:1984", ":1984" (this machine).
  auto where = parseEndpoint(addr);
  if (!where) return failure(where.error().message());
  const std::string host = where->dialHost();
  if (auto st = checkOutbound(host); !st) return failure(st.error().message());

  boost::system::error_code ec;
  std::vector<asio::ip::tcp::endpoint> endpoints;
  if (auto ip = asio::ip::make_address(host, ec); !ec) {
    endpoints.emplace_back(ip, where->port);
  } else {
    asio::ip::tcp::resolver resolver(ioContext());
    auto found = resolver.resolve(host, std::to_string(where->port), ec);
    if (ec) return failure(fmt::format("lookup {}: {}", host, reasonText(ec)));
    for (const auto& r : found) endpoints.push_back(r.endpoint());
  }

  asio::ip::tcp::socket sock(ioContext());
  std::optional<std::stop_callback<std::function<void()>>> onCancel;
  std::string lastWhy = "no address";
  bool connected = false;
  for (const auto& ep : endpoints) {
    if (auto st = checkOutboundAddr(ep.data()); !st) {
      lastWhy = st.error().message();
      continue;
    }
    onCancel.reset();
    if (sock.is_open()) sock.close(ec);
    // Close-on-exec from the start, which asio's own open does not give.
    int raw = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    if (raw < 0) {
      lastWhy = sysErrorText(errno);
      continue;
    }
    sock.assign(ep.protocol(), raw, ec);
    if (ec) {
      ::close(raw);
      lastWhy = reasonText(ec);
      continue;
    }
    sock.non_blocking(true, ec);
    int fd = sock.native_handle();
    onCancel.emplace(ctx.stopToken(), std::function<void()>([fd] { ::shutdown(fd, SHUT_RDWR); }));
    if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) {
      if (errno != EINPROGRESS && errno != EAGAIN) {
        lastWhy = sysErrorText(errno);
        continue;
      }
      if (auto w = waitReady(fd, POLLOUT, ctx)) {
        if (ctx.done()) return ctxFailure();
        if (w == asio::error::timed_out) return failure("context deadline exceeded", Errc::deadlineExceeded);
        lastWhy = reasonText(w);
        continue;
      }
      int soErr = 0;
      socklen_t len = sizeof soErr;
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
      if (soErr != 0) {
        lastWhy = sysErrorText(soErr);
        continue;
      }
    }
    connected = true;
    break;
  }
  if (ctx.done()) return ctxFailure();
  if (!connected) return failure(lastWhy);

  TimedStream stream(sock, ctx);
  auto verb = http::string_to_verb(method);
  if (verb == http::verb::unknown) return failure("unknown method");
  http::request<http::empty_body> req{verb, std::string(target), 11};
  req.set(http::field::host, addr);
  req.set(http::field::user_agent, "wardvale");
  req.set(http::field::connection, "close");
  http::write(stream, req, ec);
  if (ec) {
    if (ctx.done()) return ctxFailure();
    if (ec == asio::error::timed_out) return failure("context deadline exceeded", Errc::deadlineExceeded);
    return failure(reasonText(ec));
  }

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(bodyLimit);
  parser.header_limit(64 * 1024);
  http::read(stream, buf, parser, ec);
  Answer a;
  if (ec == http::error::body_limit && parser.is_header_done()) {
    a.overLimit = true;
  } else if (ec) {
    if (ctx.done()) return ctxFailure();
    if (ec == asio::error::timed_out) return failure("context deadline exceeded", Errc::deadlineExceeded);
    return failure(reasonText(ec));
  }
  a.status = static_cast<int>(parser.get().result_int());
  a.body = std::move(parser.get().body());
  return a;
}

// The first 300 bytes of an answer, trimmed.
std::string answerText(std::string_view body) { return std::string(trimSpaceASCII(body.substr(0, 300))); }

Result<nlohmann::ordered_json> decodeObject(std::string_view body) {
  auto v = nlohmann::ordered_json::parse(body, nullptr, false);
  if (v.is_discarded()) return fail("decode go2rtc answer: invalid JSON");
  if (!v.is_object()) return fail("decode go2rtc answer: not a JSON object");
  return v;
}

// ---- Configuration file -------------------------------------------------------------------------

// Texts a YAML reader would take for something else are written in double quotes; the emitter itself
// quotes what YAML's syntax requires. The rest is plain.
void emitText(YAML::Emitter& e, const std::string& s) {
  if (yamlNeedsQuotes(s)) e << YAML::DoubleQuoted;
  e << s;
}

// ---- Engine program -----------------------------------------------------------------------------

// Found as given (a path) or on the search path (a bare name).
bool programExists(const std::string& program) {
  if (program.empty()) return false;
  struct stat st{};
  if (program.find('/') != std::string::npos) return ::stat(program.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + program;
    if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return true;
    if (colon == std::string_view::npos) return false;
    dirs.remove_prefix(colon + 1);
  }
}


}  // namespace

// ---- YAML scalars -----------------------------------------------------------------------------------
//
// The plain texts a YAML 1.1 reader resolves to something other than a string, letter case ignored:
//   words     "", ~, y, yes, n, no, true, false, on, off, null
//   integers  [-+]? ( 0b[01_]+ | 0o?[0-7_]+ | 0x[0-9a-f_]+ | [0-9][0-9_]* | [1-9][0-9_]*(:[0-5]?[0-9])+ )
//   decimals  [-+]? ([0-9][0-9_]*)? . [0-9_]* (e[-+]?[0-9]+)?  |  [-+]? [0-9][0-9_]* e[-+]?[0-9]+
//   base 60   [-+]? [0-9][0-9_]* (:[0-5]?[0-9])+ . [0-9_]*  |  [-+]? .inf  |  .nan
//   dates     [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}, alone or followed by T, t or a blank and any rest of the line
// Each form is read by one pass over the text, so a text of any length costs its length and nothing
// more (a regular expression engine that backtracks by recursion runs out of stack on long input).

namespace {

class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  bool end() const { return i_ == s_.size(); }
  // Takes one character of the set (letters compared without case).
  template <class Pred>
  bool one(Pred p) {
    if (end() || !p(lowerASCII(s_[i_]))) return false;
    ++i_;
    return true;
  }
  bool one(char c) {
    return one([c](char x) { return x == c; });
  }
  // Takes every following character of the set; gives how many.
  template <class Pred>
  std::size_t many(Pred p) {
    std::size_t from = i_;
    while (one(p)) {
    }
    return i_ - from;
  }
  std::string_view rest() const { return s_.substr(i_); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

constexpr bool digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool digitU(char c) { return digit(c) || c == '_'; }

// (:[0-5]?[0-9])+ : one or more groups of a colon and one digit, or two whose first is 0 to 5.
bool sexagesimal(Scan& sc) {
  std::size_t groups = 0;
  while (sc.one(':')) {
    std::string_view r = sc.rest();
    std::size_t n = 0;
    while (n < r.size() && digit(r[n])) ++n;
    if (n == 0 || n > 2 || (n == 2 && r[0] > '5')) return false;
    for (std::size_t k = 0; k < n; ++k) sc.one(digit);
    ++groups;
  }
  return groups > 0;
}

// [eE][-+]?[0-9]+
bool exponent(Scan& sc) {
  if (!sc.one('e')) return false;
  sc.one([](char c) { return c == '-' || c == '+'; });
  return sc.many(digit) > 0;
}

bool word(std::string_view s) {
  static constexpr std::string_view kWords[] = {"", "~", "y", "yes", "n", "no", "true", "false", "on", "off", "null"};
  return std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view w) { return equalFoldASCII(s, w); });
}

bool date(std::string_view s) {
  Scan sc(s);
  if (sc.many(digit) != 4 || !sc.one('-')) return false;
  std::size_t month = sc.many(digit);
  if (month < 1 || month > 2 || !sc.one('-')) return false;
  std::size_t day = sc.many(digit);
  if (day < 1 || day > 2) return false;
  if (sc.end()) return true;
  if (!sc.one([](char c) { return c == 't' || c == ' '; })) return false;
  return sc.rest().find_first_of("\r\n") == std::string_view::npos;
}

// The numeric forms after their optional sign.
bool number(std::string_view t) {
  auto whole = [&](auto form) {
    Scan sc(t);
    return form(sc) && sc.end();
  };
  auto inSet = [](std::string_view set) { return [set](char c) { return set.find(c) != std::string_view::npos; }; };
  return whole([&](Scan& sc) { return sc.one('0') && sc.one('b') && sc.many(inSet("01_")) > 0; }) ||
         whole([&](Scan& sc) { return sc.one('0') && (sc.one('o'), sc.many(inSet("01234567_")) > 0); }) ||
         whole([&](Scan& sc) { return sc.one('0') && sc.one('x') && sc.many(inSet("0123456789abcdef_")) > 0; }) ||
         whole([&](Scan& sc) { return sc.one(digit) && (sc.many(digitU), true); }) ||
         whole([&](Scan& sc) { return sc.one(inSet("123456789")) && (sc.many(digitU), sexagesimal(sc)); }) ||
         whole([&](Scan& sc) {
           if (sc.one(digit)) sc.many(digitU);
           if (!sc.one('.')) return false;
           sc.many(digitU);
           Scan ahead = sc;
           if (exponent(ahead)) sc = ahead;
           return true;
         }) ||
         whole([&](Scan& sc) { return sc.one(digit) && (sc.many(digitU), exponent(sc)); }) ||
         whole([&](Scan& sc) { return sc.one(digit) && (sc.many(digitU), sexagesimal(sc)) && sc.one('.') && (sc.many(digitU), true); }) ||
         equalFoldASCII(t, ".inf");
}

}  // namespace

bool yamlNeedsQuotes(std::string_view s) {
  if (word(s) || date(s) || equalFoldASCII(s, ".nan")) return true;
  std::string_view t = s;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  return number(t);
}

// ---- Names ----------------------------------------------------------------------------------------

bool isHEVC(const Camera& cam) {
  std::string codec = upperASCII(cam.Features.Codec);
  return codec.find("265") != std::string::npos || codec.find("HEVC") != std::string::npos;
}

std::string StreamName(const Camera& cam, std::string_view kind) {
  std::string_view k = "main";
  if (kind == "sub" && !cam.SubURL.empty()) k = "sub";
  if (kind == "h264" && (cam.Live.Transcode == "h264" || isHEVC(cam))) k = "h264";
  return cam.ID + std::string(streamSuffix(k));
}

std::string restreamURL(int rtspPort, std::string_view name, std::string_view query) {
  std::string url = fmt::format("rtsp://127.0.0.1:{}/{}", rtspPort, name);
  if (!query.empty()) url.append("?").append(query);
  return url;
}

// ---- Outbound address -----------------------------------------------------------------------------

std::string outboundIP() {
  // Any public address serves: connecting a UDP socket only picks the route and the local address.
  constexpr const char* kPublic = "8.8.8.8";
  if (!checkOutbound(kPublic)) return {};
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(80);
  ::inet_pton(AF_INET, kPublic, &to.sin_addr);
  if (!checkOutboundAddr(reinterpret_cast<const sockaddr*>(&to))) return {};
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  std::string out;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
    char text[INET_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text)) out = text;
  }
  ::close(fd);
  return out;
}

// ---- Log lines ----------------------------------------------------------------------------------

std::function<void(std::string_view)> lineLogger(std::string name, std::function<TimePoint()> now) {
  return limitedLog(std::move(name), kLogBurst, kLogWindow, std::move(now), redactLine);
}

// ---- StreamManager ------------------------------------------------------------------------------

struct StreamManager::ConfigInputs {
  std::string api;
  std::string ffmpeg;
  std::string rtspListen;
  std::string webrtcListen;
  std::vector<std::string> candidates;
};

StreamManager::StreamManager()
    : sleep(sleepCtx), now([] { return Clock::now(); }), hwKind(detectHWAccel) {}

StreamManager::StreamManager(App& a) : StreamManager() { a_ = &a; }

StreamManager::~StreamManager() {
  ctx_.cancel();
  if (supervisor_.joinable()) supervisor_.join();
  // App's configuration may be gone by now: the path was kept.
  if (!record_.empty()) dropChildRecord(record_);
}

std::string StreamManager::configPath() const { return a_->data().path({kConfigFile}); }

std::string StreamManager::recordPath() const { return a_->data().path({kRecordFile}); }

std::string StreamManager::apiAddr() const { return a_ ? a_->cfg().Go2RTCAPI : std::string(); }

StreamManager::Plan StreamManager::plan(const std::vector<Camera>& cams) const {
  Plan out;
  std::string hw = a_ ? hwAccel(*a_->Settings()) : std::string("none");
  // With valid ids no two cameras' names can meet; should they ever, the first camera keeps the name.
  auto publish = [&](const CameraID& id, std::string_view kind, std::vector<std::string> sources) {
    std::string name = engineName(id, kind);
    auto [at, fresh] = out.owners.try_emplace(name, StreamOwner{id, std::string(kind)});
    if (!fresh) {
      skipBadStream(id.str(), kind, errorf("its name {} is camera {}'s already", name, at->second.camera));
      return false;
    }
    out.streams.emplace(std::move(name), std::move(sources));
    return true;
  };
  for (const Camera& cam : cams) {
    if (!cam.Enabled || cam.MainURL.empty()) continue;
    auto id = CameraID::parse(cam.ID);
    if (!id) {
      skipBadStream(std::string_view(cam.ID).substr(0, CameraID::kMaxSize), "main", id.error());
      continue;
    }
    if (auto st = validStreamURL(cam.ID, cam.MainURL); !st) {
      skipBadStream(cam.ID, "main", st.error());
      continue;
    }
    const std::string mainName = engineName(*id, "main");
    std::vector<std::string> main{cam.MainURL, "ffmpeg:" + mainName + "#audio=opus"};
    if (cam.TwoWayAudio && cam.Brand == "hikvision" && !cam.Username.empty()) {
      // The camera's address goes into a link as it stands: only a plain host name or address will do.
      int port = cam.HTTPPort > 0 ? cam.HTTPPort : 80;
      if (!validCameraHost(cam.Host) || port > 65535) {
        skipBadStream(cam.ID, "two-way audio", Error("the camera address isn't a host name or an IP address"));
      } else {
        // Only unreserved bytes of the user name and password stay, so ":", "@", "/" and "#" can never
        // end the user part early or start a path.
        main.push_back(fmt::format("isapi://{}:{}@{}:{}/", escapeStrict(cam.Username), escapeStrict(cam.Password),
                                   bracketHost(cam.Host), port));
      }
    }
    if (!publish(*id, "main", std::move(main))) continue;

    if (!cam.SubURL.empty()) {
      if (auto st = validStreamURL(cam.ID, cam.SubURL); !st) {
        skipBadStream(cam.ID, "sub", st.error());
      } else {
        publish(*id, "sub", {cam.SubURL, "ffmpeg:" + engineName(*id, "sub") + "#audio=opus"});
      }
    }

    if (cam.Live.Transcode == "h264" || isHEVC(cam)) {
      std::string src = "ffmpeg:" + mainName + "#video=h264#width=1920#audio=copy";
      if (hw == "none") {
        // software encoding
      } else if (hw == "vaapi" || hw == "qsv" || (hw == "auto" && hwKind && hwKind() == "vaapi")) {
        // Intel and AMD through VAAPI. The engine's own hardware option, not a command line of ours:
        // the engine refuses sources that run programs when they come over its API.
        src += "#hardware=vaapi";
      } else {
        src += "#hardware";  // the engine picks a hardware encoder itself
      }
      publish(*id, "h264", {std::move(src)});
    }
  }
  return out;
}

StreamMap StreamManager::desiredStreams(const std::vector<Camera>& cams) const { return plan(cams).streams; }

std::optional<StreamOwner> StreamManager::owner(std::string_view name) const {
  std::lock_guard lock(mu_);
  auto it = owners_.find(name);
  if (it == owners_.end()) return std::nullopt;
  return it->second;
}

StreamManager::ConfigInputs StreamManager::configInputs() const {
  const Config& cfg = a_->cfg();
  ConfigInputs in;
  in.api = cfg.Go2RTCAPI;
  in.ffmpeg = cfg.FFmpeg;
  bool expose = exposeRTSP(*a_->Settings());
  in.rtspListen = expose ? fmt::format(":{}", cfg.RTSPPort) : fmt::format("127.0.0.1:{}", cfg.RTSPPort);
  in.webrtcListen = fmt::format(":{}", cfg.WebRTCPort);
  std::string host = cfg.PublicHost;
  if (host.empty() && !cfg.InDocker) host = outboundIP();
  if (!host.empty()) in.candidates.push_back(joinHostPort(host, std::to_string(cfg.WebRTCPort)));
  in.candidates.push_back(fmt::format("stun:{}", cfg.WebRTCPort));
  return in;
}

namespace {

// The engine's configuration: keys in alphabetical order at every level, four-space indentation.
// The API has no "origin": browsers reach the engine only through the server's proxy, and a
// cross-origin API would let any page open on this machine read the stream list with its passwords.
Result<std::string> renderConfig(const StreamMap& streams, const std::string& api, const std::string& ffmpeg,
                                 const std::string& rtspListen, const std::string& webrtcListen,
                                 const std::vector<std::string>& candidates) {
  try {
    YAML::Emitter e;
    e.SetIndent(4);
    auto pair = [&](const std::string& k, const std::string& v) {
      emitText(e, k);
      e << YAML::Value;
      emitText(e, v);
    };
    e << YAML::BeginMap;
    e << YAML::Key << "api" << YAML::Value << YAML::BeginMap << YAML::Key;
    pair("listen", api);
    e << YAML::EndMap;
    e << YAML::Key << "ffmpeg" << YAML::Value << YAML::BeginMap << YAML::Key;
    pair("bin", ffmpeg);
    e << YAML::EndMap;
    e << YAML::Key << "log" << YAML::Value << YAML::BeginMap << YAML::Key;
    pair("format", "text");
    e << YAML::Key;
    pair("level", "warn");
    e << YAML::EndMap;
    e << YAML::Key << "rtsp" << YAML::Value << YAML::BeginMap << YAML::Key;
    pair("default_query", "video&audio");
    e << YAML::Key;
    pair("listen", rtspListen);
    e << YAML::EndMap;
    e << YAML::Key << "srtp" << YAML::Value << YAML::BeginMap << YAML::Key;
    pair("listen", "");
    e << YAML::EndMap;
    e << YAML::Key << "streams" << YAML::Value << YAML::BeginMap;
    for (const auto& [name, sources] : streams) {
      e << YAML::Key;
      emitText(e, name);
      e << YAML::Value << YAML::BeginSeq;
      for (const auto& s : sources) emitText(e, s);
      e << YAML::EndSeq;
    }
    e << YAML::EndMap;
    e << YAML::Key << "webrtc" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "candidates" << YAML::Value << YAML::BeginSeq;
    for (const auto& c : candidates) emitText(e, c);
    e << YAML::EndSeq;
    e << YAML::Key;
    pair("listen", webrtcListen);
    e << YAML::EndMap;
    e << YAML::EndMap;
    if (!e.good()) return fail("go2rtc.yaml: {}", e.GetLastError());
    std::string out = e.c_str();
    out += '\n';
    return out;
  } catch (const std::exception& ex) {
    return fail("go2rtc.yaml: {}", ex.what());
  }
}

}  // namespace

Result<std::string> StreamManager::configBytes() const {
  if (!a_) return fail("the stream engine is not available");
  ConfigInputs in = configInputs();
  std::lock_guard lock(mu_);
  return renderConfig(desired_, in.api, in.ffmpeg, in.rtspListen, in.webrtcListen, in.candidates);
}

Result<std::string> StreamManager::writeConfigLocked(const ConfigInputs& in) {
  auto bytes = renderConfig(desired_, in.api, in.ffmpeg, in.rtspListen, in.webrtcListen, in.candidates);
  if (!bytes) return fail(bytes.error());
  if (auto st = a_->data().writeFile({kConfigFile}, *bytes); !st) return fail(st.error());
  return configPath();
}

Result<std::string> StreamManager::writeConfig() {
  if (!a_) return fail("the stream engine is not available");
  ConfigInputs in = configInputs();
  std::lock_guard lock(mu_);
  return writeConfigLocked(in);
}

StreamMap StreamManager::desired() const {
  std::lock_guard lock(mu_);
  return desired_;
}

StreamMap StreamManager::applied() const {
  std::lock_guard lock(mu_);
  return applied_;
}

pid_t StreamManager::pid() const {
  std::lock_guard lock(mu_);
  return sup_ ? sup_->pid() : 0;
}

std::string StreamManager::lastErr() const {
  std::lock_guard lock(mu_);
  return lastErr_;
}

// ---- Supervision --------------------------------------------------------------------------------

Status StreamManager::Start(const Ctx& ctx) {
  if (!a_) return fail("the stream engine is not available yet");
  // Before the engine: a leftover of a crashed run would hold its ports and feed the recorders.
  std::string record = recordPath();
  adoptChildRecord(record);
  {
    std::lock_guard lock(mu_);
    record_ = std::move(record);
  }
  return startEngine(ctx);
}

std::string StreamManager::lookProgram() const {
  const std::string& given = a_->cfg().Go2RTC;
  if (programExists(given)) return given;
  std::string again = findBinary("go2rtc");
  return programExists(again) ? again : given;
}

Status StreamManager::startEngine(const Ctx& ctx) {
  Plan want = plan(*a_->Cameras());
  const std::string program = lookProgram();
  const bool found = programExists(program);
  {
    std::lock_guard lock(mu_);
    desired_ = std::move(want.streams);
    owners_ = std::move(want.owners);
    if (started_) return fail("the stream engine is already started");
    if (ctx.done()) return fail(*ctx.err());
    if (!found) {
      lastErr_ = "go2rtc not found (" + program + ")";
    } else {
      started_ = true;
      program_ = program;
      ctx_ = withCancel(ctx);
      exited_ = false;
      sup_ = std::make_unique<Supervisor>(Supervisor::Options{.backoff = Backoff(kFirstWait, kMaxWait, kLongRun),
                                                              .now = now,
                                                              .sleep = sleep,
                                                              .logName = "go2rtc",
                                                              .logBurst = kLogBurst,
                                                              .logWindow = kLogWindow,
                                                              .mask = redactLine});
    }
  }
  if (!found) {
    std::string why = lastErr();
    reportDown(why, true);
    return fail(why);
  }
  supervisor_ = std::thread([this, c = ctx_] { supervise(c); });

  for (int i = 0; i < kStartPings; ++i) {
    if (ping()) return {};
    if (i + 1 < kStartPings && !sleepCtx(ctx, kStartPingGap)) break;
  }
  if (ctx.done()) return fail(*ctx.err());  // a stop came first: nothing to tell the owner
  std::string why = fmt::format("go2rtc did not answer on {}", apiAddr());
  reportDown(why + (lastErr().empty() ? "" : " (" + lastErr() + ")"), false);
  return fail(why);
}

void StreamManager::reportDown(const std::string& why, bool missing) {
  std::string fix =
      missing ? "Put the go2rtc program (1.9.12 or later) beside the wardvale program, in bin/ beside it or on "
                "the search path, or name it with the environment variable WV_GO2RTC. Wardvale looks for it "
                "again whenever settings or cameras are saved."
              : "Its own lines in the server's log tell why; a port it needs may be taken by another program. "
                "Wardvale keeps restarting it.";
  problem(*a_, "system", "", "go2rtc", "Stream engine not answering",
          why + ". Without it there is no live view and no recording. " + fix);
}

void StreamManager::supervise(Ctx ctx) {
  sup_->run(ctx, [this](const Ctx& c) { return runOnce(c); });
  {
    std::lock_guard lock(mu_);
    exited_ = true;
  }
  exitedCv_.notify_all();
}

// One run of the engine: the file written, the process started and waited for. When ctx ends the
// process is killed at once (its whole process group) and reaped.
Supervisor::Next StreamManager::runOnce(const Ctx& ctx) {
  ConfigInputs in = configInputs();
  {
    std::lock_guard lock(mu_);
    if (auto st = writeConfigLocked(in); !st) logf("go2rtc config: {}", st.error());
    // The engine reads the file when it starts: what it holds is what is applied.
    applied_ = desired_;
  }

  ChildSpec spec;
  spec.program = program_;
  spec.args = {"-config", configPath()};
  spec.dir = a_->data().dir();
  spec.stopSignal = SIGKILL;
  spec.grace = Duration::zero();
  // Its output, one stream in order, goes to the log line by line, rate-limited and masked; a line
  // past 256 KiB is cut there and the rest of it dropped, and the pipe is always drained, so the
  // engine never stalls on it.
  spec.stderrToStdout = true;
  spec.lineLimit = kLineLimit;

  auto exit = sup_->runChild(ctx, spec);
  if (!exit) {
    if (ctx.done()) return Supervisor::Next::stop;
    {
      std::lock_guard lock(mu_);
      lastErr_ = exit.error().message();
    }
    logf("go2rtc start: {}", exit.error());
    return Supervisor::Next::wait;
  }
  std::string why = exit->err() ? exit->err()->message() : std::string("exit status 0");
  if (!ctx.done()) {
    {
      std::lock_guard lock(mu_);
      lastErr_ = "stream engine stopped: " + why;
    }
    logf("go2rtc exited: {}", why);
  }
  return Supervisor::Next::wait;
}

void StreamManager::Restart() {
  std::lock_guard lock(mu_);
  if (sup_) sup_->stop();
}

void StreamManager::Stop() {
  {
    std::lock_guard lock(mu_);
    if (!started_) return;
  }
  ctx_.cancel();
  bool ended;
  {
    std::unique_lock lock(mu_);
    ended = Ctx().waitUntil(exitedCv_, lock, after(kStopWait), [&] { return exited_; });
  }
  if (ended && supervisor_.joinable()) supervisor_.join();
}

// ---- API ------------------------------------------------------------------------------------------

Result<int> StreamManager::apiStatus(std::string_view method, std::string_view pathQuery) {
  auto a = engineRequest(withTimeout(Ctx(), kClientTimeout), apiAddr(), method, pathQuery, kDropLimit);
  if (!a) return fail(a.error());
  return a->status;
}

bool StreamManager::ping() {
  if (!a_) return false;
  auto st = apiStatus("GET", "/api");
  return st && *st == 200;
}

Status StreamManager::apiDo(std::string_view method, std::string_view pathQuery) {
  if (!a_) return fail("the stream engine is not available");
  auto st = apiStatus(method, pathQuery);
  if (!st) return fail(st.error());
  if (*st >= 300) return fail("go2rtc {} {}: {}", method, splitTarget(pathQuery).path, *st);
  return {};
}

StreamMap StreamManager::setDesired(const std::vector<Camera>& cams, StreamMap* applied) {
  if (!a_) return {};
  Plan planned = plan(cams);
  ConfigInputs in = configInputs();
  std::lock_guard lock(mu_);
  desired_ = planned.streams;
  owners_ = std::move(planned.owners);
  if (applied) *applied = applied_;
  if (auto st = writeConfigLocked(in); !st) logf("go2rtc config: {}", st.error());
  return std::move(planned.streams);
}

void StreamManager::lookAgain() {
  if (!a_) return;
  {
    std::lock_guard lock(mu_);
    if (started_) return;
  }
  // One look at a time; a call during a look makes that look go round once more, so an engine put in
  // place while a look was failing is still found.
  if (looks_.fetch_add(1) > 0) return;
  auto run = a_->runCtx();
  if (!run || run->done()) {
    looks_ = 0;
    return;
  }
  a_->tasks().spawn([this, run = *run](const Ctx&) {
    for (;;) {
      int seen = looks_.load();
      auto st = startEngine(run);
      if (!st) logf("stream engine: {}", st.error());
      if (st || run.done()) break;
      if (looks_.compare_exchange_strong(seen, 0)) return;
    }
    looks_ = 0;
  });
}

void StreamManager::Sync(const std::vector<Camera>& cams) {
  if (!a_) return;
  lookAgain();
  StreamMap had;
  StreamMap want = setDesired(cams, &had);
  if (!ping()) return;

  // What the engine holds afterwards. A refused push leaves that name unknown (an empty list, which no
  // wanted list equals), so the next Sync replaces it again; a refused removal stays to be retried.
  StreamMap result = want;
  for (const auto& [name, sources] : had) {
    if (want.contains(name)) continue;
    if (!apiDo("DELETE", "/api/streams?src=" + escapeQuery(name))) result[name] = sources;
  }
  std::vector<std::string> accepted;
  for (const auto& [name, sources] : want) {
    auto old = had.find(name);
    if (old != had.end() && old->second == sources) continue;
    if (old != had.end()) (void)apiDo("DELETE", "/api/streams?src=" + escapeQuery(name));
    std::string path = "/api/streams?name=" + escapeQuery(name);
    for (const auto& s : sources) path += "&src=" + escapeQuery(s);
    std::string key = name + '\n';
    for (const auto& s : sources) key += s + '\n';
    if (auto st = apiDo("PUT", path); !st) {
      result[name].clear();
      bool first;
      {
        std::lock_guard lock(mu_);
        first = refused_.insert(key).second;
      }
      if (first) logf("go2rtc refused stream {}: {}", name, st.error());
    } else {
      accepted.push_back(std::move(key));
    }
  }
  std::lock_guard lock(mu_);
  applied_ = std::move(result);
  for (const auto& k : accepted) refused_.erase(k);
}

std::optional<nlohmann::ordered_json> StreamManager::Info(const Ctx& ctx) {
  if (!a_) return std::nullopt;
  auto a = engineRequest(withTimeout(ctx, kClientTimeout), apiAddr(), "GET", "/api/streams", kInfoLimit);
  if (!a || a->overLimit || a->status < 200 || a->status >= 300) return std::nullopt;
  auto v = decodeObject(a->body);
  if (!v) return std::nullopt;
  return std::move(*v);
}

std::map<std::string, StreamStat> StreamManager::StreamStats(const Ctx& ctx) {
  std::map<std::string, StreamStat> out;
  auto info = Info(ctx);
  if (!info) return out;
  for (const auto& [name, stream] : info->items()) {
    StreamStat& st = out[name];
    if (!stream.is_object()) continue;
    if (auto c = stream.find("consumers"); c != stream.end() && c->is_array()) {
      st.consumers = static_cast<int>(c->size());
    }
    auto producers = stream.find("producers");
    if (producers == stream.end() || !producers->is_array()) continue;
    for (const auto& p : *producers) {
      if (!p.is_object()) continue;
      auto state = p.find("state");
      auto remote = p.find("remote_addr");
      auto receivers = p.find("receivers");
      bool hasReceivers = receivers != p.end() && receivers->is_array();
      if ((state != p.end() && state->is_string()) || (remote != p.end() && remote->is_string()) || hasReceivers) {
        st.online = true;
      }
      if (hasReceivers) {
        for (const auto& r : *receivers) {
          if (!r.is_object()) continue;
          auto codec = r.find("codec");
          if (codec == r.end() || !codec->is_object()) continue;
          auto name = codec->find("codec_name");
          if (name != codec->end() && name->is_string()) st.codecs.push_back(name->get<std::string>());
        }
      }
      if (auto b = p.find("bytes_recv"); b != p.end() && b->is_number()) st.bytes += b->get<double>();
    }
  }
  return out;
}

Result<std::string> StreamManager::Frame(const Ctx& ctx, std::string_view name) {
  if (!a_) return fail("the stream engine is not available");
  auto a = engineRequest(withTimeout(ctx, kFrameTimeout), apiAddr(), "GET",
                         "/api/frame.jpeg?src=" + escapeQuery(name), kFrameLimit);
  if (!a) return fail(a.error());
  // The engine's answer may name the camera's link: its password is masked.
  if (a->status != 200) return fail("snapshot failed: {}", redactLine(answerText(a->body)));
  if (a->overLimit) return fail("snapshot failed: the picture is larger than 20 MiB");
  const std::string& b = a->body;
  if (b.empty()) return fail("snapshot failed: empty picture");
  // Every JPEG starts with the start-of-image marker followed by another marker.
  if (b.size() < 3 || static_cast<unsigned char>(b[0]) != 0xFF || static_cast<unsigned char>(b[1]) != 0xD8 ||
      static_cast<unsigned char>(b[2]) != 0xFF) {
    return fail("snapshot failed: not a JPEG picture");
  }
  return std::move(a->body);
}

Result<nlohmann::ordered_json> StreamManager::Probe(const Ctx& ctx, std::string_view source) {
  if (!a_) return fail("the stream engine is not available");
  auto a = engineRequest(withTimeout(ctx, kProbeTimeout), apiAddr(), "GET",
                         "/api/streams?src=" + escapeQuery(source) + "&video=all&audio=all&microphone",
                         kInfoLimit);
  if (!a) return fail(a.error());
  if (a->status < 200 || a->status >= 300) {
    // The engine's own words ("streams: wrong user/pass", ...), as the camera test shows them.
    std::string text = redactLine(answerText(a->body));
    if (text.empty()) return fail("go2rtc GET /api/streams: {}", a->status);
    return fail(text);
  }
  if (a->overLimit) return fail("decode go2rtc answer: too large");
  return decodeObject(a->body);
}

}  // namespace wv
