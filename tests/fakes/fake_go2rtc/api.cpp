#include "api.h"

#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <thread>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "base/ctx.h"
#include "base/httpclient.h"
#include "base/text.h"
#include "live.h"

namespace wv::fake {

using ojson = nlohmann::ordered_json;

namespace {

// ---- Small pieces ----

struct Query {
  // A list and not a map, so a repeated key keeps each of its values in order: a PUT may carry
  // several "src".
  std::vector<std::pair<std::string, std::string>> pairs;

  explicit Query(const Request& req) : pairs(parseQuery(req.query())) {}
  bool has(std::string_view k) const {
    return std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.first == k; });
  }
  // An absent key and an empty value both give an empty string; only has() tells them apart.
  std::string first(std::string_view k) const {
    for (const auto& [key, v] : pairs)
      if (key == k) return v;
    return {};
  }
  std::vector<std::string> all(std::string_view k) const {
    std::vector<std::string> out;
    for (const auto& [key, v] : pairs)
      if (key == k) out.push_back(v);
    return out;
  }
  // Takes only a value that is wholly a decimal int, and clamps it. With default 1024 and range 32
  // to 1048576, "10" gives 32, while "10k", an empty value or one too large for int gives 1024.
  // The default itself is not clamped.
  int number(std::string_view k, int def, int lo, int hi) const {
    std::string v = first(k);
    int n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // from_chars stops at the first character it can't use and reports no error, so the end
    // position must be checked too.
    if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return def;
    return std::clamp(n, lo, hi);
  }
};

void writeJson(Response& res, const ojson& v, int status = 200) {
  res.setStatus(status);
  res.headers().set("Content-Type", "application/json");
  // Names and headers from requests can hold invalid UTF-8, on which dump would throw by default;
  // the replace handler writes U+FFFD instead.
  res.write(v.dump(2, ' ', false, ojson::error_handler_t::replace));
}

std::string remoteOf(const Request& req) { return fmt::format("{}:{}", req.remoteAddr(), req.remotePort()); }

// Wall-clock time, so a reader in another process on the same machine can compare a stamp with its
// own clock.
std::uint64_t unixMicros() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The stream a request names by "src", answered with the engine's errors when it cannot be served:
// 404 for a name it does not know, 500 with the failure for a camera it cannot reach.
std::optional<Resolved> servable(Engine& e, const std::string& src, Response& res) {
  // On failure the answer is already written to res, so a caller that gets nullopt must return
  // without writing more.
  Resolved r = e.resolve(src);
  if (r.state == Resolved::State::unknown) {
    textError(res, 404, "stream not found");
    return std::nullopt;
  }
  if (r.state == Resolved::State::offline) {
    logAt(Level::warn, "streams", fmt::format("stream={} error={}", src, r.error));
    textError(res, 500, r.error);
    return std::nullopt;
  }
  return r;
}

// Waits while the stream is stalled; false when it stayed so for `limit` or the client left.
bool waitWhileStalled(Engine& e, const std::string& name, const Request& req, Duration limit) {
  // Fetched once and tested again on each pass, so a resume from the control port is noticed
  // within about 50 ms.
  StallFlags flags = e.stallFlags(name);
  TimePoint until = Clock::now() + limit;
  while (anyStalled(flags)) {
    // The limit is tested before each sleep, so the wait can run over it by one 50 ms step.
    if (Clock::now() >= until || !sleepCtx(req.ctx(), std::chrono::milliseconds(50))) return false;
  }
  return true;
}

// Any codec other than "h265" is reported as H264.
std::string mediasVideo(const Media& m) { return m.codec == "h265" ? "video, recvonly, H265" : "video, recvonly, H264"; }

// Gives an empty string for "none" and for unknown names, so producerOnline tests for "none"
// before adding the entry.
std::string mediasAudio(const Media& m) {
  if (m.audio == "aac") return "audio, recvonly, MPEG4-GENERIC/16000";
  if (m.audio == "pcma") return "audio, recvonly, PCMA/8000";
  if (m.audio == "pcmu") return "audio, recvonly, PCMU/8000";
  if (m.audio == "opus") return "audio, recvonly, OPUS/48000/2";
  return {};
}

// Only AAC adds an audio part; the video strings are fixed per codec and do not follow the picture
// size.
std::string hlsCodecs(const Media& m) {
  std::string c = m.codec == "h265" ? "hvc1.1.6.L153.B0" : "avc1.640029";
  if (m.audio == "aac") c += ",mp4a.40.2";
  return c;
}

// ---- The stream list ----

ojson producerOnline(const std::string& src, const Resolved& r, const Counters& c) {
  const Media& m = r.media;
  ojson p;
  p["format_name"] = "rtsp";
  p["protocol"] = "rtsp+tcp";
  std::string host = linkHostPort(src);
  // A source without a host and port in its link still needs an address in the list, so it gets a
  // placeholder.
  p["remote_addr"] = host.empty() ? "127.0.0.1:0" : host;
  p["url"] = src;
  ojson medias = ojson::array({mediasVideo(m)});
  if (m.audio != "none") medias.push_back(mediasAudio(m));
  p["medias"] = medias;
  ojson receivers = ojson::array();
  ojson v;
  v["codec"] = {{"codec_name", m.videoCodecName()},
                {"codec_type", "video"},
                {"width", m.width},
                {"height", m.height},
                {"framerate", m.fps}};
  // Each counter is loaded on its own while senders may be adding to it, so bytes, packets and the
  // later bytes_recv total can belong to slightly different moments.
  v["bytes"] = c.videoBytes.load();
  v["packets"] = c.videoPackets.load();
  receivers.push_back(v);
  if (m.audio != "none") {
    ojson a;
    // These rates repeat the ones written in mediasAudio and must change together with them.
    int rate = m.audio == "aac" ? 16000 : m.audio == "opus" ? 48000 : 8000;
    a["codec"] = {{"codec_name", m.audioCodecName()},
                  {"codec_type", "audio"},
                  {"sample_rate", rate},
                  {"channels", m.audio == "opus" ? 2 : 1}};
    a["bytes"] = c.audioBytes.load();
    a["packets"] = c.audioPackets.load();
    receivers.push_back(a);
  }
  p["receivers"] = receivers;
  p["bytes_recv"] = c.videoBytes.load() + c.audioBytes.load();
  return p;
}

ojson consumerJson(const Consumer& c) {
  ojson o;
  o["format_name"] = c.format;
  o["protocol"] = c.protocol;
  o["remote_addr"] = c.remoteAddr;
  if (!c.userAgent.empty()) o["user_agent"] = c.userAgent;
  if (c.format == "probe") {
    // A probe shows the same three medias whatever its query asked for, and its query is left out.
    o["medias"] = {"video, sendonly, ALL", "audio, sendonly, ALL", "audio, recvonly, ALL"};
  } else if (!c.query.empty()) {
    o["query"] = c.query;
  }
  return o;
}

// One stream as the engine lists it. Its first source is an active producer while someone reads
// the stream; otherwise each source shows only its link. An unread stream's consumers are null, as
// the engine writes an empty list.
ojson streamJson(Engine& e, const std::string& name, const std::vector<std::string>& sources,
                 const std::vector<Consumer>& extra = {}) {
  // Gathered once, so the online state and the consumers list below are decided from the same
  // readers.
  std::vector<Consumer> readers;
  for (auto& [id, c] : e.consumers(name)) readers.push_back(c);
  // The extra readers are ones the engine does not hold, such as the probe hStreams describes.
  readers.insert(readers.end(), extra.begin(), extra.end());
  // While a stream whose "ffmpeg:" source reads this one has readers, the engine's own ffmpeg reads
  // this one too.
  for (const auto& [other, otherSources] : e.streams()) {
    // If "sub" takes its picture from "main" and has a reader, "main" gains one consumer whose
    // user agent is "ffmpeg/sub". With no reader on "sub", nothing is added.
    if (other == name || e.consumers(other).empty()) continue;
    Resolved o = e.resolve(other);
    if (std::find(o.chain.begin(), o.chain.end(), name) != o.chain.end())
      readers.push_back(Consumer{name, "rtsp", "rtsp+tcp", "127.0.0.1:0", "ffmpeg/" + other, {}});
  }
  Resolved r = e.resolve(name);
  // Both are needed: readers of a stream that can't be reached are still listed as consumers, but
  // its producers show only their links.
  bool online = !readers.empty() && r.state == Resolved::State::ok;
  ojson producers = ojson::array();
  for (std::size_t i = 0; i < sources.size(); ++i) {
    if (i == 0 && online) {
      producers.push_back(producerOnline(sources[i], r, *e.counters(name)));
    } else {
      producers.push_back({{"url", sources[i]}});
    }
  }
  ojson s;
  // A stream with no sources gets null here and not an empty array, as with consumers.
  s["producers"] = sources.empty() ? ojson(nullptr) : producers;
  if (readers.empty()) {
    s["consumers"] = nullptr;
  } else {
    ojson cs = ojson::array();
    for (const auto& c : readers) cs.push_back(consumerJson(c));
    s["consumers"] = cs;
  }
  return s;
}

// ---- Handlers ----

void hInfo(Engine& e, Request& req, Response& res) {
  ojson o;
  o["config_path"] = e.config().path;
  // Echoes the name the client used to reach the server, not a configured one.
  o["host"] = std::string(req.header("Host"));
  o["pid"] = static_cast<int>(::getpid());
  o["revision"] = "fake";
  o["rtsp"] = {{"default_query", e.config().defaultQuery}, {"listen", e.config().rtspListen}};
  o["version"] = e.version();
  writeJson(res, o);
}

// Why a source pushed over the API is refused, or empty when it is taken.
std::string refusal(const Engine& e, std::string_view src) {
  // A scheme is at least one letter, digit, "+", "-" or "." before the first colon. "rtsp:x"
  // passes; "/dev/video0" has no colon and ":8554" has nothing before it, so both are refused.
  auto colon = src.find(':');
  bool scheme = colon != std::string_view::npos && colon > 0 &&
                std::all_of(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(colon),
                            [](char c) { return isAlnumASCII(c) || c == '+' || c == '-' || c == '.'; });
  if (!scheme) return "streams: source not supported";
  // The scheme is checked in every case; these two rules apply only when the engine is set to
  // refuse such sources. The space rule covers the whole source, options included.
  if (e.refusesUnsafeSources()) {
    if (startsWithFoldASCII(src, "exec:")) return "streams: exec source is not allowed over the API";
    if (src.find(' ') != std::string_view::npos) return "streams: source with spaces is not allowed over the API";
  }
  return {};
}

// POST /api/streams?dst=<name>&src=<source>: a sound pushed into a camera's two-way audio. The engine
// plays it in the background; here the link of an "ffmpeg:" source (up to its first "#") is fetched at
// once, to prove the server serves the clip over loopback, and the push is recorded with the answer.
void hPush(Engine& e, Request& req, Response& res) {
  Query q(req);
  const std::string dst = q.first("dst"), src = q.first("src");
  if (dst.empty() || src.empty()) return textError(res, 400, "streams: dst and src are needed");
  // The target only has to be in the list. It is not resolved, so a push to an unreachable camera
  // is taken as well.
  if (!e.sources(dst)) return textError(res, 404, "stream not found");
  // This record comes on top of the POST that apiHandler has already recorded, so one push shows
  // up twice, under two methods.
  RequestRecord rec{.method = "PUSH", .remoteAddr = remoteOf(req), .stream = dst, .mode = "push"};
  rec.body = src;
  std::string fetchErr;
  if (src.starts_with("ffmpeg:")) {
    // The prefix is 7 characters long. In "ffmpeg:LINK#audio=pcma" the "#" is at 11, so 11 - 7 = 4
    // characters are taken: "LINK". Without a "#", the rest of the string is taken.
    rec.target = src.substr(7, src.find('#') == std::string::npos ? std::string::npos : src.find('#') - 7);
    HttpClient client;
    // The fetch runs inside the request, so the time and size limits also bound how long the push
    // can take to be answered.
    client.timeout = std::chrono::seconds(10);
    client.maxBody = 64u << 20;
    auto got = client.Get(req.ctx(), rec.target);
    if (got) rec.status = got->status;
    else fetchErr = got.error().message();
  }
  logAt(Level::info, "streams", fmt::format("push dst={} src={} status={}", dst, src, rec.status));
  // Copied out because rec is moved into the engine before the status is tested.
  const int status = rec.status;
  // Recorded before the failures are answered, so a push whose clip could not be fetched is in the
  // list too.
  e.record(std::move(rec));
  if (!fetchErr.empty()) return textError(res, 500, "streams: " + fetchErr);
  // Status 0 means nothing was fetched, as for a source that is not "ffmpeg:", and counts as
  // success.
  if (status != 0 && status != 200) return textError(res, 500, fmt::format("streams: wrong response: {}", status));
}

void hStreams(Engine& e, Request& req, Response& res) {
  Query q(req);
  const std::string& method = req.method();
  if (method == "GET") {
    std::string src = q.first("src");
    if (src.empty()) {
      // Made an object from the start, so an engine without streams answers {} and not null.
      ojson all = ojson::object();
      for (const auto& [name, sources] : e.streams()) all[name] = streamJson(e, name, sources);
      writeJson(res, all);
      return;
    }
    // Only the presence of a key counts; its value is not read.
    bool probe = q.has("video") || q.has("audio") || q.has("microphone");
    auto sources = e.sources(src);
    // Only streams of the list are described or probed: like the engine, a probe of a link that is
    // not a stream name opens nothing.
    if (!sources) return textError(res, 404, "stream not found");
    if (!probe) {
      writeJson(res, streamJson(e, src, *sources));
      return;
    }
    // Only a probe needs the camera to be reachable; a plain description is given for an offline
    // stream as well.
    if (!servable(e, src, res)) return;
    // Passed along as an extra reader and not registered, so it appears in this answer only.
    Consumer probeReader{src, "probe", "http", remoteOf(req), std::string(req.header("User-Agent")), {}};
    writeJson(res, streamJson(e, src, *sources, {probeReader}));
    return;
  }
  if (method == "PUT") {
    std::vector<std::string> srcs = q.all("src");
    std::string name = q.first("name");
    // Without a name, the stream is named after its first source.
    if (name.empty() && !srcs.empty()) name = srcs.front();
    if (name.empty() || srcs.empty()) return textError(res, 400, "streams: source not supported");
    // Every source is checked before putStream, so one refused source leaves the list as it was.
    for (const auto& s : srcs) {
      if (std::string why = refusal(e, s); !why.empty()) {
        logAt(Level::warn, "streams", fmt::format("{} name={} src={}", why, name, s));
        return textError(res, 400, why);
      }
    }
    // Logged before the call below, which moves srcs away.
    logAt(Level::info, "streams", fmt::format("put name={} src={}", name, srcs.front()));
    e.putStream(name, std::move(srcs));
    return;
  }
  if (method == "POST") return hPush(e, req, res);
  if (method == "DELETE") {
    // The stream's name comes in "src" here, not in "name" as for PUT. Whether the name was known
    // is not reported.
    std::string src = q.first("src");
    logAt(Level::info, "streams", fmt::format("delete name={}", src));
    e.deleteStream(src);
    return;
  }
  textError(res, 405, "Method Not Allowed");
}

void hFrame(Engine& e, Request& req, Response& res) {
  std::string src = Query(req).first("src");
  auto r = servable(e, src, res);
  if (!r) return;
  // Made before the wait, so a client held up by a stall is already registered as a reader.
  ConsumerGuard reader(e, {src, "jpeg", "http", remoteOf(req), std::string(req.header("User-Agent")), {}});
  if (!waitWhileStalled(e, src, req, std::chrono::seconds(10))) return textError(res, 500, "streams: timeout");
  res.headers().set("Content-Type", "image/jpeg");
  res.headers().set("Cache-Control", "no-cache");
  res.write(testPatternJpeg(r->media));
}

// Live MP4, stood in for by numbered chunks sent one by one: each starts "chunk <n> <unix µs>\n" and
// is padded to `size` bytes; `chunks` of them (0: until the reader leaves), `every` ms apart. A
// stalled stream sends nothing until it resumes.
void hStreamMp4(Engine& e, Request& req, Response& res) {
  Query q(req);
  std::string src = q.first("src");
  if (!servable(e, src, res)) return;
  int chunks = q.number("chunks", 10, 0, 1 << 30);
  int every = q.number("every", 100, 0, 60000);
  // With n = 0 and a 16-digit time the label takes 25 characters, so the smallest size, 32, adds 7
  // dots. A label longer than the size is sent whole.
  int size = q.number("size", 1024, 32, 1 << 20);
  ConsumerGuard reader(e, {src, "mp4", "http", remoteOf(req), std::string(req.header("User-Agent")), {}});
  StallFlags stall = e.stallFlags(src);
  res.headers().set("Content-Type", "video/mp4");
  // Sends the headers before the first chunk, so the reader of a stalled stream still sees the
  // answer begin.
  if (!res.flush()) return;
  for (int n = 0; chunks == 0 || n < chunks;) {
    // n stands still during a stall, so numbering goes on without a gap and a missing number means
    // a lost chunk.
    if (!anyStalled(stall)) {
      std::string chunk = fmt::format("chunk {} {}\n", n, unixMicros());
      if (chunk.size() < static_cast<std::size_t>(size)) chunk.resize(static_cast<std::size_t>(size), '.');
      if (!res.write(chunk)) return;
      ++n;
      // Leaves before the sleep, so the answer ends right after the last chunk: 3 chunks at 100 ms
      // take about 200 ms.
      if (chunks != 0 && n == chunks) break;
    }
    // This is also how often a stall is looked at again, so a resume can take up to `every` ms to
    // show.
    if (!sleepCtx(req.ctx(), std::chrono::milliseconds(every))) return;
  }
}

void hStreamMjpeg(Engine& e, Request& req, Response& res) {
  Query q(req);
  std::string src = q.first("src");
  auto r = servable(e, src, res);
  if (!r) return;
  int frames = q.number("chunks", 10, 0, 1 << 30);
  // The default is one frame's time in whole milliseconds: 15 fps gives 66. The max keeps a rate
  // of 0 from dividing by zero.
  int every = q.number("every", 1000 / std::max(1, r->media.fps), 0, 60000);
  ConsumerGuard reader(e, {src, "mjpeg", "http", remoteOf(req), std::string(req.header("User-Agent")), {}});
  StallFlags stall = e.stallFlags(src);
  // Encoded once and sent again for each part, so all frames of one answer are identical.
  std::string jpeg = testPatternJpeg(r->media);
  res.headers().set("Content-Type", "multipart/x-mixed-replace; boundary=frame");
  if (!res.flush()) return;
  for (int n = 0; frames == 0 || n < frames;) {
    if (!anyStalled(stall)) {
      // The boundary must match the Content-Type header above. The length covers the JPEG alone,
      // not the line break written after it.
      std::string part = fmt::format("--frame\r\nContent-Type: image/jpeg\r\nContent-Length: {}\r\n\r\n", jpeg.size());
      if (!res.write(part) || !res.write(jpeg) || !res.write("\r\n")) return;
      ++n;
      if (frames != 0 && n == frames) break;
    }
    if (!sleepCtx(req.ctx(), std::chrono::milliseconds(every))) return;
  }
}

// The master playlist names a new HLS session. It goes out in two writes split inside the session
// marker (split=marker, the default), inside the id (split=id), or in one (split=none), so readers
// that scan the answer are tested across reads.
void hStreamM3u8(Engine& e, Request& req, Response& res) {
  Query q(req);
  std::string src = q.first("src");
  auto r = servable(e, src, res);
  if (!r) return;
  // Each request for the master playlist opens a new session, so two readers never share an id
  // from here.
  std::string id = e.newHlsSession(src);
  std::string body = fmt::format("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH={},CODECS=\"{}\"\nhls/playlist.m3u8?id={}\n",
                                 r->media.bitrate * 1000, hlsCodecs(r->media), id);
  std::string split = q.first("split");
  std::size_t marker = body.find("hls/playlist.m3u8?id=");
  // The marker is 21 characters long, so with an 8-character id split=id cuts at marker + 25,
  // halfway through the id. Any value other than "none" or "id" cuts inside the marker.
  std::size_t cut = split == "none" ? body.size()
                    : split == "id" ? marker + 21 + id.size() / 2
                                    : marker + 9;  // "hls/playl" | "ist.m3u8?id=..."
  res.headers().set("Content-Type", "application/vnd.apple.mpegurl");
  res.write(std::string_view(body).substr(0, cut));
  if (cut == body.size()) return;
  // Without the flush and the pause the two parts could reach the reader in a single read, and the
  // split would not be tested.
  if (!res.flush()) return;
  sleepCtx(req.ctx(), std::chrono::milliseconds(50));
  res.write(std::string_view(body).substr(cut));
}

void hHls(Engine& e, Request& req, Response& res) {
  Query q(req);
  std::string id = q.first("id");
  // "/api/hls/" is 9 characters, which the substr(9) below removes. apiHandler sends only paths
  // with that prefix here, so the cut is in range.
  std::string_view path = req.path();
  // Sessions a WebSocket reader started serve real files; the others are placeholders.
  if (e.liveHls().serve(id, path.substr(9), q.first("n"), req, res)) return;
  auto stream = e.hlsStream(id);
  if (!stream) return textError(res, 404, "404 page not found");
  if (path == "/api/hls/playlist.m3u8") {
    // The number is the current second and each segment lasts one second, so the window moves in
    // step with the clock: at second 1000 it lists 1000, 1001 and 1002.
    std::uint64_t seq = unixMicros() / 1000000;
    std::string body = fmt::format(
        "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:{}\n"
        "#EXT-X-MAP:URI=\"init.mp4?id={}\"\n",
        seq, id);
    for (std::uint64_t n = seq; n < seq + 3; ++n) body += fmt::format("#EXTINF:1.000,\nsegment.m4s?id={}&n={}\n", id, n);
    res.headers().set("Content-Type", "application/vnd.apple.mpegurl");
    res.write(body);
    return;
  }
  // Placed after the playlist, so fetching a playlist does not register a reader; fetching a
  // segment does, for as long as the request lasts.
  ConsumerGuard reader(e, {*stream, "hls", "http", remoteOf(req), std::string(req.header("User-Agent")), {}});
  if (path == "/api/hls/init.mp4" || path == "/api/hls/segment.m4s") {
    res.headers().set("Content-Type", "video/mp4");
    res.write(fmt::format("segment {} {} {}\n", *stream, q.first("n"), unixMicros()));
    return;
  }
  if (path == "/api/hls/segment.ts") {
    // MPEG-TS packets: 188 bytes, each starting with the sync byte.
    std::string ts(188 * 4, '\xff');
    for (std::size_t i = 0; i < ts.size(); i += 188) ts[i] = 0x47;
    res.headers().set("Content-Type", "video/mp2t");
    res.write(ts);
    return;
  }
  textError(res, 404, "404 page not found");
}

// The offer comes in as a parameter because apiHandler has already read it from the request.
void hWebrtc(Engine& e, Request& req, Response& res, const std::string& body) {
  if (req.method() != "POST") return textError(res, 405, "Method Not Allowed");
  std::string src = Query(req).first("src");
  if (!servable(e, src, res)) return;
  res.setStatus(201);
  res.headers().set("Content-Type", "application/sdp");
  // The answer has no media sections. It returns the offer's length, so a test can tell whether
  // the offer arrived whole.
  res.write(fmt::format("v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=x-offer-bytes:{}\r\n", body.size()));
}

}  // namespace

void textError(Response& res, int status, std::string_view text) {
  res.setStatus(status);
  res.headers().set("Content-Type", "text/plain; charset=utf-8");
  res.headers().set("X-Content-Type-Options", "nosniff");
  res.write(fmt::format("{}\n", text));
}

// Draws seven colour bars over the top two thirds and a grey ramp below, at the stream's own size.
// Returns an empty string when the encoder fails.
std::string testPatternJpeg(const Media& m) {
  static constexpr unsigned char kBars[7][3] = {{191, 191, 191}, {191, 191, 0}, {0, 191, 191}, {0, 191, 0},
                                                 {191, 0, 191},   {191, 0, 0},   {0, 0, 191}};
  int w = m.width, h = m.height;
  // The cast comes first so that the product is computed in size_t and not in int.
  std::vector<unsigned char> rgb(static_cast<std::size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      unsigned char* px = &rgb[(static_cast<std::size_t>(y) * w + x) * 3];
      if (y < h * 2 / 3) {
        // Maps a column to a bar: at width 640, x = 91 gives 637 / 640 = 0 and x = 92 gives 644 /
        // 640 = 1.
        const unsigned char* c = kBars[std::min(6, x * 7 / w)];
        px[0] = c[0], px[1] = c[1], px[2] = c[2];
      } else {
        // Runs from 0 at the left edge to 255 at x = w - 1; the max avoids dividing by zero for a
        // picture one pixel wide.
        auto g = static_cast<unsigned char>(x * 255 / std::max(1, w - 1));
        px[0] = px[1] = px[2] = g;
      }
    }
  }
  tjhandle tj = tjInitCompress();
  // Starting from null lets TurboJPEG allocate the buffer, which must then go back through tjFree,
  // also after a failure.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  std::string jpeg;
  // The 0 is the row pitch and means rows without padding, which is how rgb is laid out.
  if (tj && tjCompress2(tj, rgb.data(), w, 0, h, TJPF_RGB, &out, &size, TJSAMP_420, 80, TJFLAG_FASTDCT) == 0)
    jpeg.assign(reinterpret_cast<const char*>(out), size);
  if (out) tjFree(out);
  if (tj) tjDestroy(tj);
  return jpeg;
}

namespace {
// Set by the control port's /hang: from then on the API takes requests and never answers them, as an
// engine that hangs does. Only a new process answers again.
std::atomic<bool> apiHung{false};
}  // namespace

// The handler keeps a reference to the engine, so the engine must outlive the server that runs it.
Handler apiHandler(Engine& engine) {
  return [&e = engine](Request& req, Response& res) {
    RequestRecord rec;
    rec.method = req.method();
    rec.target = req.target();
    rec.remoteAddr = remoteOf(req);
    for (const auto& f : req.headers().fields()) rec.headers.push_back(f);
    std::string body;
    // A request without a Content-Length may still carry a body, sent in chunks for instance, so
    // only an explicit 0 skips the read.
    bool hasBody = !req.contentLength() || *req.contentLength() > 0;
    if (hasBody) {
      // If the read fails, the body stays empty and the request is still recorded and answered.
      if (auto b = req.readBody(1 << 20)) body = std::move(*b);
    }
    // The record keeps at most 64 KiB, while hWebrtc is given the whole body.
    rec.body = body.substr(0, 64 << 10);
    // Must come before the hang check below, so that requests which never get an answer can still
    // be listed on the control port.
    e.record(std::move(rec));
    logAt(Level::debug, "api", fmt::format("{} {}", req.method(), req.target()));
    while (apiHung.load()) std::this_thread::sleep_for(std::chrono::hours(1));

    // Set before the handlers run, because the streaming ones send their headers early and nothing
    // can be added after that.
    if (e.config().apiOrigin == "*") res.headers().set("Access-Control-Allow-Origin", "*");
    std::string_view path = req.path();
    if (path == "/api") return hInfo(e, req, res);
    if (path == "/api/streams") return hStreams(e, req, res);
    if (path == "/api/frame.jpeg") return hFrame(e, req, res);
    if (path == "/api/stream.mp4") return hStreamMp4(e, req, res);
    if (path == "/api/stream.m3u8") return hStreamM3u8(e, req, res);
    if (path == "/api/stream.mjpeg") return hStreamMjpeg(e, req, res);
    if (path == "/api/webrtc") return hWebrtc(e, req, res, body);
    if (path == "/api/ws") return serveWebSocket(e, req, res);
    if (path.starts_with("/api/hls/")) return hHls(e, req, res);
    textError(res, 404, "404 page not found");
  };
}

// Does not look at the hang flag, so these orders are still carried out while the API hangs.
Handler controlHandler(Engine& engine, std::function<void(int)> exitNow) {
  return [&e = engine, exitNow = std::move(exitNow)](Request& req, Response& res) {
    Query q(req);
    std::string_view path = req.path();
    const std::string& m = req.method();
    // Writes the 405 itself, so a caller that gets false just returns.
    auto needPost = [&] {
      if (m == "POST") return true;
      textError(res, 405, "Method Not Allowed");
      return false;
    };
    if (path == "/requests") {
      res.headers().set("Content-Type", "application/x-ndjson");
      res.write(e.requestLines());
      return;
    }
    if (path == "/clear") {
      if (needPost()) e.clearRequests();
      return;
    }
    if (path == "/stall" || path == "/resume") {
      if (!needPost()) return;
      std::string name = q.first("name");
      if (name.empty()) return textError(res, 400, "name is missing");
      bool on = path == "/stall";
      logAt(Level::info, "fake", fmt::format("{} stream={}", on ? "stall" : "resume", name));
      // The name is not checked against the stream list here.
      e.setStalled(name, on);
      return;
    }
    if (path == "/stats") {
      std::string name = q.first("name");
      if (name.empty()) return textError(res, 400, "name is missing");
      auto c = e.counters(name);
      ojson o;
      o["stalled"] = e.stallFlag(name)->load();
      o["video_bytes"] = c->videoBytes.load();
      o["audio_bytes"] = c->audioBytes.load();
      o["dropped"] = c->dropped.load();
      // Counts only readers the engine holds; the probe and ffmpeg readers that streamJson adds
      // are not included.
      o["consumers"] = e.consumers(name).size();
      writeJson(res, o);
      return;
    }
    if (path == "/hang") {
      if (!needPost()) return;
      logAt(Level::info, "fake", "hang api");
      // Only requests that reach the check in apiHandler after this are caught; a stream already
      // being sent goes on.
      apiHung = true;
      return;
    }
    if (path == "/exit") {
      if (!needPost()) return;
      // Kept within 0 to 255, the range of a process exit status: 300 becomes 255, and a value
      // that is not a number becomes 0.
      int code = q.number("code", 0, 0, 255);
      logAt(Level::info, "fake", fmt::format("exit code={}", code));
      // The empty answer has to be complete and flushed before exitNow, or the caller could see a
      // broken connection instead of a reply.
      res.headers().set("Content-Length", "0");
      res.headers().set("Connection", "close");
      res.flush();
      exitNow(code);
      return;
    }
    textError(res, 404, "404 page not found");
  };
}

}  // namespace wv::fake
