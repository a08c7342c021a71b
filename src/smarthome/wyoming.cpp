/*
 * Holds one short conversation with a speech server per call: text goes out and audio comes back,
 * or audio goes out and text comes back. Both exchanges connect through wyDial and send their
 * frames with wyWrite; a WyReader put over the same connection afterwards feeds wyRead until an
 * event or a failure ends the exchange. The socket never blocks, so waiting happens in short polls
 * that also watch the context and the deadline. A close before an event's header is complete
 * differs from a later one by its error text alone, and synthesis depends on that difference.
 */
#include "smarthome/wyoming.h"
#include "smarthome/wyoming_wire.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "base/outbound.h"
#include "base/text.h"
#include "net/url.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

// One allowance for the whole connect step: all addresses of the host share it.
constexpr Duration kWyConnect = 5s;
// Used only when the context has no deadline of its own, and counted from the moment the
// connection stands.
constexpr Duration kWyExchange = 60s;
constexpr std::string_view kWyVersion = "1.5.2";

Error tooMuch() { return Error("speech server sent too much"); }
Error unexpected() { return Error("speech server sent something unexpected"); }

// A header length: absent is 0; anything but a whole number is unexpected, a negative one too much.
Result<std::size_t> headerLength(const nlohmann::json& h, const char* key, std::size_t limit) {
  auto it = h.find(key);
  if (it == h.end() || it->is_null()) return 0;
  // The parser stores whole numbers from zero up as unsigned, and is_number_integer is true for
  // those as well, so this test has to come first.
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > limit) return fail(tooMuch());
    return static_cast<std::size_t>(v);
  }
  if (it->is_number_integer()) return fail(tooMuch());  // signed means negative here
  return fail(unexpected());
}

// "speech server: %v": a text as it stands, anything else as JSON, nothing as "<nil>".
std::string errorText(const nlohmann::json& data) {
  if (!data.is_object()) return "<nil>";
  auto it = data.find("text");
  if (it == data.end() || it->is_null()) return "<nil>";
  if (it->is_string()) return it->get<std::string>();
  return it->dump();
}

struct WyAddrFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

// One non-blocking connect to a, within until.
Result<Fd> connectOne(const addrinfo* a, TimePoint until, const Ctx& ctx) {
  // Non-blocking from the start, so connect returns at once; WyConn later relies on the same flag
  // to get EAGAIN instead of hanging.
  Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol));
  if (!fd) return fail(sysErrorText(errno));
  if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return fd;
  if (errno != EINPROGRESS) return fail(sysErrorText(errno));
  for (;;) {
    if (auto e = ctx.err()) return fail(*e);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left <= 0ms) return fail("i/o timeout");
    pollfd p{fd.get(), POLLOUT, 0};
    // Waits at most 100 ms at a time, so that a cancelled context is noticed soon; a timeout or an
    // interrupted poll goes round again.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    if (r < 0 && errno != EINTR) return fail(sysErrorText(errno));
    if (r <= 0) continue;
    // Writable only means that the attempt is over. SO_ERROR says whether it succeeded; without it
    // a refused connection would pass as an open one.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return fail(sysErrorText(soErr));
    return fd;
  }
}

// The host is checked as written before the lookup, and each address it resolves to is checked
// again before a connect to it. A rejected address ends the whole attempt, while a failed connect
// moves on to the next address and only the latest error is kept.
Result<Fd> connectTCP(const Ctx& ctx, std::string_view address, TimePoint until) {
  auto hp = splitHostPort(address);
  if (!hp) return fail(hp.error());
  if (!parsePort(hp->port)) return fail("invalid port");
  const std::string host = hp->host.empty() ? std::string("127.0.0.1") : hp->host;
  if (auto st = checkOutbound(host); !st) return fail(st.error());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = getaddrinfo(host.c_str(), hp->port.c_str(), &hints, &found); rc != 0 || !found)
    return fail("no such host");
  std::unique_ptr<addrinfo, WyAddrFree> addrs(found);
  Error last("no such host");
  for (addrinfo* a = found; a; a = a->ai_next) {
    if (auto st = checkOutboundAddr(a->ai_addr); !st) return fail(st.error());
    auto fd = connectOne(a, until, ctx);
    if (fd) return fd;
    last = fd.error();
    if (ctx.done() || Clock::now() >= until) break;
  }
  return fail(last);
}

}  // namespace

// ---- Buffered reading ---------------------------------------------------------------------------

Status WyReader::fill() {
  // Both callers come here with the buffer used up, so its whole length is free. That matters: a
  // read with no room returns 0, which would be taken for the end of the stream.
  if (at_ > 0 && at_ == end_) at_ = end_ = 0;
  auto n = src_.read(buf_.data() + end_, buf_.size() - end_);
  if (!n) return fail(n.error());
  if (*n == 0) return fail(std::string(kWyClosed));
  end_ += *n;
  return {};
}

Result<std::string> WyReader::readLine(std::size_t limit) {
  std::string line;
  for (;;) {
    const char* from = buf_.data() + at_;
    const char* lf = static_cast<const char*>(std::memchr(from, '\n', end_ - at_));
    const std::size_t take = lf ? static_cast<std::size_t>(lf - from) + 1 : end_ - at_;
    // The limit leaves out the line feed: at a limit of 65536, that many bytes plus the line feed
    // pass, while 65537 bytes without one fail.
    if (line.size() + take > limit + (lf ? 1 : 0)) return fail(tooMuch());
    line.append(from, take);
    at_ += take;
    if (lf) return line;
    at_ = end_ = 0;
    if (auto st = fill(); !st) return fail(st.error());
  }
}

// First hands out what readLine left in the buffer, then reads on. With 1000 bytes buffered and
// 10000 wanted, 1000 are copied, reads go straight to out while 4096 or more are missing, and the
// rest comes through the buffer.
Status WyReader::readExact(char* out, std::size_t n) {
  while (n > 0) {
    if (at_ == end_) {
      if (n >= buf_.size()) {  // large sections go straight to their buffer
        auto got = src_.read(out, n);
        if (!got) return fail(got.error());
        if (*got == 0) return fail("speech server closed the connection inside an event");
        out += *got;
        n -= *got;
        continue;
      }
      at_ = end_ = 0;
      if (auto st = fill(); !st) {
        // The text has to differ from kWyClosed: wyomingSynth takes that one, after some audio, as
        // a normal end, and a cut-off event must not look like it.
        if (st.error().message() == kWyClosed) return fail("speech server closed the connection inside an event");
        return st;
      }
    }
    const std::size_t take = std::min(n, end_ - at_);
    std::memcpy(out, buf_.data() + at_, take);
    at_ += take;
    out += take;
    n -= take;
  }
  return {};
}

// ---- Frames -------------------------------------------------------------------------------------

Status wyWrite(WyWriter& w, std::string_view type, const nlohmann::json& data, std::string_view payload) {
  // nlohmann::json keeps object keys sorted, so both the header and the data come out in key order.
  nlohmann::json header = nlohmann::json::object();
  header["type"] = std::string(type);
  header["version"] = std::string(kWyVersion);
  std::string dataText;
  if (data.is_object() && !data.empty()) {
    // Invalid UTF-8 in the text is replaced instead of throwing, and the length is taken from the
    // result, so data_length matches the bytes sent.
    dataText = data.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    header["data_length"] = dataText.size();
  }
  if (!payload.empty()) header["payload_length"] = payload.size();
  std::string frame = header.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  frame += '\n';
  frame += dataText;
  frame.append(payload);
  return w.write(frame);
}

// Both lengths are checked before any section is read. The sections are then taken off the stream
// whatever the type, because the next call has to start at a header line.
Result<wyEvent> wyRead(WyReader& r) {
  auto line = r.readLine(kWyMaxHeader);
  if (!line) return fail(line.error());
  nlohmann::json h = nlohmann::json::parse(*line, nullptr, false);
  if (h.is_discarded() || !h.is_object()) return fail(unexpected());
  auto dataLen = headerLength(h, "data_length", kWyMaxData);
  if (!dataLen) return fail(dataLen.error());
  auto payloadLen = headerLength(h, "payload_length", kWyMaxPayload);
  if (!payloadLen) return fail(payloadLen.error());
  wyEvent ev;
  if (auto it = h.find("type"); it != h.end() && !it->is_null()) {
    if (!it->is_string()) return fail(unexpected());
    ev.Type = it->get<std::string>();
  }
  if (auto it = h.find("data"); it != h.end() && !it->is_null()) {
    if (!it->is_object()) return fail(unexpected());
    ev.Data = *it;
  }
  if (*dataLen > 0) {
    std::string section(*dataLen, '\0');
    if (auto st = r.readExact(section.data(), section.size()); !st) return fail(st.error());
    nlohmann::json d = nlohmann::json::parse(section, nullptr, false);
    // A section that is not a JSON object is dropped without an error; its bytes are already read,
    // so the stream stays in step.
    if (!d.is_discarded() && d.is_object()) {
      if (!ev.Data.is_object()) ev.Data = nlohmann::json::object();
      // Section keys win over those in the header's own data: rate 16000 there and 22050 here give
      // 22050.
      for (auto& [k, v] : d.items()) ev.Data[k] = v;
    }
  }
  if (*payloadLen > 0) {
    ev.Payload.resize(*payloadLen);
    if (auto st = r.readExact(ev.Payload.data(), ev.Payload.size()); !st) return fail(st.error());
  }
  return ev;
}

// ---- The connection -----------------------------------------------------------------------------

Status WyConn::waitFor(short events) {
  for (;;) {
    if (auto e = ctx_.err()) return fail(*e);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left <= 0ms) return fail("speech server: i/o timeout");
    pollfd p{fd_.get(), events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<std::int64_t>(left.count(), 100)));
    if (r < 0 && errno != EINTR) return fail(sysErrorText(errno));
    // Also reached on an error or hang-up; the caller's next send or recv then reports it.
    if (r > 0) return {};
  }
}

Status WyConn::write(std::string_view bytes) {
  while (!bytes.empty()) {
    // A partial send is normal, hence the loop. MSG_NOSIGNAL turns a connection closed by the
    // server into an error here; the default SIGPIPE would end the process.
    const ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("speech server: {}", sysErrorText(errno));
    if (auto st = waitFor(POLLOUT); !st) return st;
  }
  return {};
}

Result<std::size_t> WyConn::read(char* buf, std::size_t n) {
  for (;;) {
    const ssize_t got = ::recv(fd_.get(), buf, n, 0);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return fail("speech server: {}", sysErrorText(errno));
    if (auto st = waitFor(POLLIN); !st) return fail(st.error());
  }
}

Result<std::unique_ptr<WyConn>> wyDial(const Ctx& ctx, std::string_view address) {
  std::string_view a = address;
  if (a.starts_with("tcp://")) a.remove_prefix(6);
  if (a.starts_with("wyoming://")) a.remove_prefix(10);
  a = trimSpaceASCII(a);
  if (a.empty()) return fail("no speech server address");
  const TimePoint ctxDeadline = ctx.deadline();
  auto fd = connectTCP(ctx, a, std::min(after(kWyConnect), ctxDeadline));
  if (!fd) return fail("can't reach the speech server at {}: {}", a, fd.error().message());
  // TimePoint::max() stands for a context without a deadline. A context that has one limits
  // connecting and exchange together.
  const TimePoint deadline = ctxDeadline != TimePoint::max() ? ctxDeadline : after(kWyExchange);
  return std::make_unique<WyConn>(std::move(*fd), ctx, deadline);
}

// ---- The exchanges ------------------------------------------------------------------------------

Result<WySpeech> wyomingSynth(const Ctx& ctx, std::string_view address, std::string_view text,
                              std::string_view voice) {
  auto conn = wyDial(ctx, address);
  if (!conn) return fail(conn.error());
  nlohmann::json data = {{"text", std::string(text)}};
  if (!voice.empty()) data["voice"] = {{"name", std::string(voice)}};
  if (auto st = wyWrite(**conn, "synthesize", data, {}); !st) return fail(st.error());

  WyReader r(**conn);
  WySpeech out;
  int width = 2;
  // A field of the audio format, only when it is a number above zero (a fraction is cut off).
  auto take = [](const nlohmann::json& d, const char* key, int& into) {
    if (!d.is_object()) return;
    auto it = d.find(key);
    if (it == d.end() || !it->is_number()) return;
    const double v = it->get<double>();
    // Keeps the cast within int: 22050.9 gives 22050, while 0.5 or 3e9 leaves the earlier value.
    if (v >= 1 && v < 2147483648.0) into = static_cast<int>(v);
  };
  for (;;) {
    auto ev = wyRead(r);
    if (!ev) {
      // A server may close the connection instead of sending audio-stop; with audio in hand that
      // counts as the end.
      if (ev.error().message() == kWyClosed && !out.Audio.empty()) return out;
      return fail(ev.error());
    }
    if (ev->Type == "audio-start" || ev->Type == "audio-chunk") {
      take(ev->Data, "rate", out.Rate);
      take(ev->Data, "channels", out.Channels);
      take(ev->Data, "width", width);
      if (width != 2) return fail("speech server sent {}-byte samples", width);
      // Beyond these no speaker plays it, and the WAV header's sizes could not hold it.
      if (out.Rate > kWyMaxRate) return fail("speech server sent audio at {} Hz", out.Rate);
      if (out.Channels > kWyMaxChannels) return fail("speech server sent {} channels", out.Channels);
      out.Audio += ev->Payload;
    } else if (ev->Type == "audio-stop") {
      return out;
    } else if (ev->Type == "error") {
      return fail("speech server: {}", errorText(ev->Data));
    }
    if (out.Audio.size() > kWyMaxSpeech) return fail("speech too long");
  }
}

Result<std::string> wyomingTranscribe(const Ctx& ctx, std::string_view address, std::string_view audio,
                                      std::string_view language) {
  auto conn = wyDial(ctx, address);
  if (!conn) return fail(conn.error());
  WyConn& c = **conn;
  const nlohmann::json format = {{"channels", 1}, {"rate", 16000}, {"width", 2}};
  if (auto st = wyWrite(c, "transcribe", {{"language", language.empty() ? "en" : std::string(language)}}, {}); !st)
    return fail(st.error());
  if (auto st = wyWrite(c, "audio-start", format, {}); !st) return fail(st.error());
  // 40000 bytes go out as 16000, 16000 and 8000; empty audio sends no chunk, only the start and
  // stop around it.
  for (std::size_t at = 0; at < audio.size(); at += kWyChunk)
    if (auto st = wyWrite(c, "audio-chunk", format, audio.substr(at, kWyChunk)); !st) return fail(st.error());
  if (auto st = wyWrite(c, "audio-stop", nullptr, {}); !st) return fail(st.error());

  WyReader r(c);
  for (;;) {
    auto ev = wyRead(r);
    // Unlike in synthesis, a close before the answer is a failure here.
    if (!ev) return fail(ev.error());
    if (ev->Type == "transcript") {
      if (ev->Data.is_object())
        if (auto it = ev->Data.find("text"); it != ev->Data.end() && it->is_string())
          return std::string(trimSpaceASCII(it->get<std::string>()));
      // A transcript without a text string counts as nothing said, not as an error.
      return std::string();
    }
    if (ev->Type == "error") return fail("speech server: {}", errorText(ev->Data));
  }
}

}  // namespace wv
