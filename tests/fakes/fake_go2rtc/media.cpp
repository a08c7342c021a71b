/*
 * Turns text into a stream and never contacts a camera: a link's query fills a Media, "#key=value"
 * parameters then adjust it, and launchLine renders the result as a GStreamer pipeline. Values
 * that fail their check are dropped without an error, so a bad parameter shows up only as a
 * setting that did not change. The RTSP side relies on the names given here: it looks up pay0,
 * pay1 and clip0 in the built bin. Clips take a separate path, cut once by ffprobe and then shared
 * from a cache behind a mutex.
 */
#include "media.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/core.h>

#include "base/process.h"
#include "base/text.h"
#include "net/url.h"

namespace wv::fake {

namespace {

// The whole text must be a number within lo..hi, both ends included: "15" passes, while "", "15x",
// "+15" and an overflowing value all give nullopt.
std::optional<int> toInt(std::string_view s, int lo, int hi) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < lo || v > hi) return std::nullopt;
  return v;
}

// Clears the lowest bit, so 721 becomes 720; the 4:2:0 format that launchLine asks for halves both
// sides for its colour planes.
int even(int v) { return v & ~1; }

bool knownAudio(std::string_view a) {
  return a == "aac" || a == "pcma" || a == "pcmu" || a == "opus" || a == "none";
}

}  // namespace

std::string Media::videoCodecName() const { return codec == "h265" ? "hevc" : "h264"; }

std::string Media::audioCodecName() const {
  if (audio == "aac") return "aac";
  if (audio == "pcma") return "pcm_alaw";
  if (audio == "pcmu") return "pcm_mulaw";
  if (audio == "opus") return "opus";
  return {};
}

// RtspServer::sync compares this text with the mounted one and replaces the factory when they
// differ. A new Media field that affects the stream has to be added here, or a change to it leaves
// the old factory in place.
std::string Media::signature() const {
  return fmt::format("{} {}x{} {} {} {} {} {} {} {} {} {}", codec, width, height, fps, gop, bitrate, audio, pattern,
                     offline, stall, clip, ticks);
}

Media mediaFromLink(std::string_view link) {
  Media m;
  // The fragment goes first, so a "?" after the "#" is not taken for the start of the query.
  link = link.substr(0, link.find('#'));
  auto q = link.find('?');
  if (q == std::string_view::npos) return m;
  for (const auto& [k, v] : parseQuery(link.substr(q + 1))) {
    std::string val = lowerASCII(v);
    if (k == "codec") {
      if (val == "h264") m.codec = "h264";
      if (val == "h265" || val == "hevc") m.codec = "h265";
    } else if (k == "size") {
      auto x = val.find('x');
      if (x == std::string::npos) continue;
      auto w = toInt(std::string_view(val).substr(0, x), 16, 7680);
      auto h = toInt(std::string_view(val).substr(x + 1), 16, 4320);
      // Both sides must be valid or neither is used: "1281x721" gives 1280x720, while "1280x9"
      // keeps the size already set.
      if (w && h) {
        m.width = even(*w);
        m.height = even(*h);
      }
    } else if (k == "fps") {
      if (auto n = toInt(val, 1, 60)) m.fps = *n;
    } else if (k == "gop") {
      if (auto n = toInt(val, 1, 1000)) m.gop = *n;
    } else if (k == "bitrate") {
      if (auto n = toInt(val, 16, 100000)) m.bitrate = *n;
    } else if (k == "audio") {
      if (knownAudio(val)) m.audio = val;
    } else if (k == "pattern") {
      // The pattern is pasted into the launch line as it stands, where a space or "!" would change
      // the pipeline itself.
      if (!val.empty() && std::all_of(val.begin(), val.end(), [](char c) { return isAlnumASCII(c) || c == '-'; }))
        m.pattern = val;
    } else if (k == "wave") {
      m.ticks = val == "ticks";
    } else if (k == "offline") {
      m.offline = val == "1" || val == "true";
    } else if (k == "stall") {
      m.stall = val == "1" || val == "true";
    } else if (k == "clip") {
      // Takes the value before lowercasing, since file paths are case-sensitive.
      if (v.starts_with('/')) m.clip = v;
    }
  }
  return m;
}

std::string linkHostPort(std::string_view link) {
  auto colon = link.find("://");
  if (colon == std::string_view::npos) return {};
  std::string scheme = lowerASCII(link.substr(0, colon));
  std::string_view rest = link.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  bool hasPort = false;
  // The colons inside an IPv6 literal are not a port separator; only one right after "]" is.
  // "[::1]" becomes "[::1]:554" for rtsp.
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    hasPort = close != std::string_view::npos && close + 1 < rest.size() && rest[close + 1] == ':';
  } else {
    hasPort = rest.find(':') != std::string_view::npos;
  }
  if (hasPort) return std::string(rest);
  int port = 554;
  if (scheme == "http" || scheme == "onvif" || scheme == "isapi") port = 80;
  if (scheme == "https") port = 443;
  if (scheme == "rtsps") port = 322;
  if (scheme == "rtmp") port = 1935;
  return fmt::format("{}:{}", rest, port);
}

void applySourceParams(Media& m, std::string_view params) {
  // Kept apart from m until every parameter is read, because the scaling below needs the old size
  // and must know whether one side or both were given. When a key repeats, the last one counts,
  // and an invalid last one unsets the side.
  std::optional<int> width, height;
  while (!params.empty()) {
    auto hash = params.find('#');
    std::string_view p = params.substr(0, hash);
    params = hash == std::string_view::npos ? std::string_view() : params.substr(hash + 1);
    auto eq = p.find('=');
    std::string_view k = p.substr(0, eq);
    std::string v = eq == std::string_view::npos ? std::string() : lowerASCII(p.substr(eq + 1));
    if (k == "video") {
      if (v == "h264") m.codec = "h264";
      if (v == "h265" || v == "hevc") m.codec = "h265";
    } else if (k == "audio") {
      if (v != "copy" && knownAudio(v)) m.audio = v;
    } else if (k == "width") {
      width = toInt(v, 16, 7680);
    } else if (k == "height") {
      height = toInt(v, 16, 4320);
    }
  }
  // One side given: the other follows the picture's shape, as a scaler keeping the aspect would.
  if (width && height) {
    m.width = even(*width);
    m.height = even(*height);
  } else if (width) {
    // Computed before m.width is overwritten, as it needs the old ratio: 640x360 with width=320
    // gives 360*320/640 = 180. The floor of 2 keeps a very flat picture from rounding to 0.
    m.height = std::max(2, even(static_cast<int>(static_cast<long long>(m.height) * *width / m.width)));
    m.width = even(*width);
  } else if (height) {
    m.width = std::max(2, even(static_cast<int>(static_cast<long long>(m.width) * *height / m.height)));
    m.height = even(*height);
  }
}

std::string launchLine(const Media& m, bool video, bool audio) {
  if (m.audio == "none") audio = false;
  if (!video && !audio) return {};
  std::string line = "( ";
  // Counts payloaders from 0 without gaps, as the RTSP server library looks them up by pay0, pay1
  // and so on; audio alone therefore becomes pay0.
  int pay = 0;
  if (video) {
    // 8-bit 4:2:0 like a camera (the encoder would otherwise take the richest format offered), one
    // encoder thread: sliced threads make slices that some decoders conceal as broken.
    std::string enc = m.codec == "h265"
                          ? fmt::format("x265enc tune=zerolatency speed-preset=ultrafast key-int-max={} bitrate={} "
                                        "! rtph265pay",
                                        m.gop, m.bitrate)
                          : fmt::format("x264enc tune=zerolatency threads=1 speed-preset=ultrafast key-int-max={} "
                                        "bitrate={} ! rtph264pay",
                                        m.gop, m.bitrate);
    // With a clip only the codec matters for the picture; size, fps, gop, bitrate and pattern are
    // ignored. Audio still comes from the test source below.
    if (!m.clip.empty()) {
      // Fed frame by frame at the clip's own rate by the RTSP server (rtsp.cpp, feedClip).
      std::string parse = m.codec == "h265" ? "h265parse ! rtph265pay" : "h264parse ! rtph264pay";
      line += fmt::format(
          "appsrc name=clip{} is-live=true do-timestamp=true format=time "
          "caps=video/x-{},stream-format=byte-stream,alignment=au ! {} name=pay{} pt=96 config-interval=-1 ",
          pay, m.codec, parse, pay);
      ++pay;
    } else {
      line += fmt::format(
        "videotestsrc is-live=true pattern={} ! video/x-raw,width={},height={},framerate={}/1 ! videoconvert ! "
        "video/x-raw,format=I420 ! {} "
        "name=pay{} pt=96 config-interval=-1 ",
        m.pattern, m.width, m.height, m.fps, enc, pay++);
    }
  }
  if (audio) {
    // Each tick lasts 100 periods at 440 Hz, about 0.23 seconds.
    std::string src = m.ticks ? "audiotestsrc is-live=true wave=ticks tick-interval=2000000000 freq=440 volume=0.9 "
                                "sine-periods-per-tick=100"
                              : "audiotestsrc is-live=true wave=sine freq=440 volume=0.2";
    if (m.audio == "aac") {
      line += fmt::format("{} ! audio/x-raw,rate=16000,channels=1 ! audioconvert ! avenc_aac ! rtpmp4gpay name=pay{} pt=97 ",
                          src, pay);
    } else if (m.audio == "pcma") {
      // No pt here or for pcmu: both G.711 payloaders have fixed standard payload types, unlike
      // the dynamic 96 to 98 used elsewhere.
      line += fmt::format("{} ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! alawenc ! rtppcmapay name=pay{} ", src, pay);
    } else if (m.audio == "pcmu") {
      line += fmt::format("{} ! audio/x-raw,format=S16LE,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=pay{} ", src, pay);
    } else {
      line += fmt::format("{} ! audio/x-raw,rate=48000,channels=2 ! audioconvert ! opusenc ! rtpopuspay name=pay{} pt=98 ",
                          src, pay);
    }
  }
  line += ")";
  return line;
}

// The lock is held while ffprobe runs, so two readers of one clip do not cut it twice, but a
// request for another clip waits as well. Failures are not remembered and are tried again on the
// next call; a loaded clip stays until the process ends, even if its file changes.
std::shared_ptr<const Clip> loadClip(const std::string& path) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const Clip>> loaded;
  std::lock_guard lock(mu);
  if (auto it = loaded.find(path); it != loaded.end()) return it->second;
  std::ifstream in(path, std::ios::binary);
  if (!in) return nullptr;
  auto bytes = std::make_optional(std::string(std::istreambuf_iterator<char>(in), {}));
  // ffprobe's parser knows where each frame ends; its packet sizes cut the file.
  ChildSpec spec;
  spec.program = "ffprobe";
  spec.args = {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=r_frame_rate:packet=size",
               "-of", "default=noprint_wrappers=1", path};
  spec.captureOutput = true;
  auto ran = runChild(Ctx(), spec);
  if (!ran || !ran->ok()) return nullptr;
  auto clip = std::make_shared<Clip>();
  std::size_t at = 0;
  for (std::string_view rest = ran->out; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    // The min covers a last line without a newline, where skipping one more character would run
    // past the end.
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
    if (line.starts_with("size=")) {
      std::size_t n = 0;
      std::from_chars(line.data() + 5, line.data() + line.size(), n);
      // A size that does not parse leaves n at 0. Offsets are running sums, so sizes 100 and 50
      // cut at 0 and 100; one bad size would shift every later frame, and the whole clip is
      // refused.
      if (n == 0 || at + n > bytes->size()) return nullptr;
      clip->frames.emplace_back(bytes->substr(at, n));
      at += n;
    } else if (line.starts_with("r_frame_rate=")) {
      int num = 0, den = 0;
      auto slash = line.find('/');
      std::from_chars(line.data() + 13, line.data() + slash, num);
      if (slash != std::string_view::npos) std::from_chars(line.data() + slash + 1, line.data() + line.size(), den);
      // A rate such as 30000/1001 is kept as a fraction. One like 0/0 leaves the default 15/1, as
      // onNeedData divides by rateNum.
      if (num > 0 && den > 0) {
        clip->rateNum = num;
        clip->rateDen = den;
      }
    }
  }
  // onNeedData wraps its index with a modulo by the frame count, so an empty clip must not get
  // through.
  if (clip->frames.empty()) return nullptr;
  loaded[path] = clip;
  return clip;
}

}  // namespace wv::fake
