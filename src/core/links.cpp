#include "core/links.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/camera.h"
#include "net/url.h"

namespace wv {

namespace {

// ---- Characters ---------------------------------------------------------------------------------

// Space, the C0 and C1 controls, DEL and every Unicode white space.
bool isForbidden(char32_t c) {
  return c <= 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || isUnicodeSpace(c);
}

// Bytes that are not UTF-8 count as hidden characters too: nothing downstream could show them, and
// the stream engine's configuration file must stay valid text.
bool hasForbidden(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto c = nextCodePoint(s, i);
    if (!c || isForbidden(*c)) return true;
  }
  return false;
}

// ---- Link schemes -------------------------------------------------------------------------------

// Link beginnings of camera sources the stream engine connects to itself (compared in lower case).
constexpr std::array<std::string_view, 16> kCameraSchemes = {
    "rtsp://", "rtsps://", "rtspx://", "rtmp://",  "rtmps://", "http://",  "https://", "onvif://",
    "isapi://", "homekit:", "ring:",   "nest:",    "tapo://",  "dvrip://", "bubble://", "webrtc:"};

// ---- ffmpeg: links ------------------------------------------------------------------------------
//
// The stream engine builds an ffmpeg command line from an ffmpeg: link: the options after each "#"
// and the parameters of a "device?" source are spliced into it, after URL-decoding in places. So an
// option that takes free text ("raw" takes any ffmpeg arguments) or a value with "%", "+" or a
// blank would let a stored link add arguments of its own. Only the option names below are accepted,
// each with values of a fixed, plain shape: no "%", "+", spaces or leading "-" can get through.

enum class Value : unsigned char {
  none,         // a bare flag: "#async"
  videoCodec,   // one of kVideoCodecs
  audioCodec,   // one of kAudioCodecs
  hardware,     // empty (the engine picks) or one of kHardware
  rotate,       // 90, 180, 270 or -90
  number,       // 1 to 6 digits
  bitrate,      // digits, optionally followed by k, K, m or M
  inputKind,    // one of kInputKinds
  captureVideo, // a device index or a path under /dev/
  captureAudio, // an ALSA device name ("default", "hw:1,0", "plughw:CARD=S,DEV=0")
  frameSize,    // WIDTHxHEIGHT
  frameRate,    // 30, 29.97 or 30000/1001
  formatName,   // an ffmpeg pixel or input format name: lower-case letters, digits, "_"
  boolean,      // 0, 1, true or false
};

struct OptionRule {
  std::string_view name;
  Value value;
};

// Options after "#" (names as the engine spells them: letter case counts). From the engine's
// ffmpeg source documentation and its argument builder: video and audio (repeatable) pick copy or
// a built-in codec template, hardware picks the encoder engine, rotate, width and height add
// filters, bitrate limits the video rate, timeout sets the RTSP input time limit, async resamples
// to wall-clock time, input picks a built-in input template.
// Left out on purpose: raw (any ffmpeg arguments), drawtext (its value reaches the filter graph,
// where textfile= would print any file the engine can read into the picture) and input values that
// are not a built-in template name (the engine then uses the value itself as the input arguments).
constexpr OptionRule kFFmpegOptions[] = {
    {"video", Value::videoCodec},  {"audio", Value::audioCodec}, {"hardware", Value::hardware},
    {"rotate", Value::rotate},     {"width", Value::number},     {"height", Value::number},
    {"bitrate", Value::bitrate},   {"timeout", Value::number},   {"async", Value::none},
    {"input", Value::inputKind},
};

// Parameters of a "device?" source, URL-decoded by the engine and placed in front of "-i". From the
// engine's device documentation (video, audio, video_size, framerate) and its Linux capture input
// (resolution, input_format, pixel_format, use_libv4l2 for video4linux; channels, sample_rate for
// ALSA).
constexpr OptionRule kDeviceParams[] = {
    {"video", Value::captureVideo},     {"audio", Value::captureAudio},
    {"video_size", Value::frameSize},   {"resolution", Value::frameSize},
    {"framerate", Value::frameRate},    {"input_format", Value::formatName},
    {"pixel_format", Value::formatName}, {"use_libv4l2", Value::boolean},
    {"channels", Value::number},        {"sample_rate", Value::number},
};

// The engine's built-in codec templates (and "copy").
constexpr std::string_view kVideoCodecs[] = {"copy", "h264", "h265", "mjpeg"};
constexpr std::string_view kAudioCodecs[] = {
    "copy",       "opus", "opus/16000", "pcmu",       "pcmu/8000", "pcmu/16000", "pcmu/48000",
    "pcma",       "pcma/8000",          "pcma/16000", "pcma/48000", "aac",       "aac/16000"};
// The engine's hardware encoder engines.
constexpr std::string_view kHardware[] = {"vaapi", "cuda", "v4l2m2m", "dxva2", "videotoolbox",
                                          "rkmpp"};
// The engine's built-in input templates.
constexpr std::string_view kInputKinds[] = {"file", "http", "rtsp", "rtsp/udp"};

template <std::size_t N>
bool oneOf(std::string_view v, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), v) != std::end(list);
}

bool allDigits(std::string_view s, std::size_t maxLen) {
  return !s.empty() && s.size() <= maxLen && std::all_of(s.begin(), s.end(), [](char c) { return isDigitASCII(c); });
}

bool validCaptureVideo(std::string_view v) {
  if (allDigits(v, 3)) return true;
  if (!v.starts_with("/dev/") || v.size() > 200) return false;
  std::string_view rest = v.substr(5);
  // Path segments of letters, digits and "._:-", none empty, "." or "..".
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg.empty() || seg == "." || seg == "..") return false;
    for (char c : seg) {
      if (!isAlnumASCII(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
    }
    if (slash == std::string_view::npos) return true;
    rest.remove_prefix(slash + 1);
  }
}

bool validCaptureAudio(std::string_view v) {
  if (v.empty() || v.size() > 64 || v.front() == '-') return false;
  return std::all_of(v.begin(), v.end(), [](char c) {
    return isAlnumASCII(c) || c == '_' || c == '.' || c == ',' || c == ':' || c == '=' || c == '-';
  });
}

bool validValue(Value rule, std::string_view v) {
  switch (rule) {
    case Value::none:
      return v.empty();
    case Value::videoCodec:
      return oneOf(v, kVideoCodecs);
    case Value::audioCodec:
      return oneOf(v, kAudioCodecs);
    case Value::hardware:
      return v.empty() || oneOf(v, kHardware);
    case Value::rotate:
      return v == "90" || v == "180" || v == "270" || v == "-90";
    case Value::number:
      return allDigits(v, 6);
    case Value::bitrate: {
      std::string_view digits = v;
      if (!digits.empty() && std::string_view("kKmM").find(digits.back()) != std::string_view::npos) {
        digits.remove_suffix(1);
      }
      return allDigits(digits, 9);
    }
    case Value::inputKind:
      return oneOf(v, kInputKinds);
    case Value::captureVideo:
      return validCaptureVideo(v);
    case Value::captureAudio:
      return validCaptureAudio(v);
    case Value::frameSize: {
      auto x = v.find('x');
      return x != std::string_view::npos && allDigits(v.substr(0, x), 5) &&
             allDigits(v.substr(x + 1), 5);
    }
    case Value::frameRate: {
      auto sep = v.find_first_of("./");
      if (sep == std::string_view::npos) return allDigits(v, 6);
      return allDigits(v.substr(0, sep), 6) && allDigits(v.substr(sep + 1), 6);
    }
    case Value::formatName:
      return !v.empty() && v.size() <= 32 && std::all_of(v.begin(), v.end(), [](char c) {
        return isDigitASCII(c) || (c >= 'a' && c <= 'z') || c == '_';
      });
    case Value::boolean:
      return v == "0" || v == "1" || v == "true" || v == "false";
  }
  return false;
}

template <std::size_t N>
const OptionRule* findRule(const OptionRule (&table)[N], std::string_view name) {
  for (const auto& r : table) {
    if (r.name == name) return &r;
  }
  return nullptr;
}

// Splits "k=v" at its first "="; a part without "=" is a bare name.
std::pair<std::string_view, std::string_view> splitOption(std::string_view part) {
  auto eq = part.find('=');
  if (eq == std::string_view::npos) return {part, {}};
  return {part.substr(0, eq), part.substr(eq + 1)};
}

constexpr std::string_view kRawRefused = "extra ffmpeg options (#raw=) aren't allowed in a stream link";

// The options after the source: "video=h264#hardware#rotate=90".
Status checkFFmpegOptions(std::string_view options) {
  while (true) {
    auto hash = options.find('#');
    std::string_view part = options.substr(0, hash);
    if (!part.empty()) {
      auto [name, value] = splitOption(part);
      if (lowerASCII(name) == "raw") return fail(std::string(kRawRefused));
      const OptionRule* rule = findRule(kFFmpegOptions, name);
      if (!rule) {
        return fail("the ffmpeg option #{} isn't allowed in a stream link", name.empty() ? part : name);
      }
      if (!validValue(rule->value, value)) {
        return fail("the value of the ffmpeg option #{} isn't allowed in a stream link", name);
      }
    }
    if (hash == std::string_view::npos) return {};
    options.remove_prefix(hash + 1);
  }
}

// The parameters of a capture device source: "video=/dev/video0&video_size=1280x720".
Status checkDeviceParams(std::string_view query) {
  while (true) {
    auto amp = query.find('&');
    std::string_view part = query.substr(0, amp);
    if (!part.empty()) {
      auto [name, value] = splitOption(part);
      const OptionRule* rule = findRule(kDeviceParams, name);
      if (!rule) {
        return fail("the USB camera setting {} isn't allowed in a stream link", name.empty() ? part : name);
      }
      if (!validValue(rule->value, value)) {
        return fail("the value of the USB camera setting {} isn't allowed in a stream link", name);
      }
    }
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

Status checkFFmpegLink(std::string_view cameraID, std::string_view rest) {
  auto hash = rest.find('#');
  std::string_view source = rest.substr(0, hash);
  constexpr std::string_view kDevice = "device?";
  // One of the names the engine gives this camera's own streams.
  bool own = false;
  if (auto id = CameraID::parse(cameraID)) {
    for (const StreamKind& k : kStreamKinds) own = own || source == engineName(*id, k.kind);
  }
  bool device = source.starts_with(kDevice);
  if (!own && !device) {
    return fail(
        "an ffmpeg: link may only use this camera's own stream (ffmpeg:{}#...) or a USB camera "
        "(ffmpeg:device?video=...)",
        cameraID.empty() ? std::string_view("<camera id>") : cameraID);
  }
  if (lowerASCII(rest).find("#raw=") != std::string::npos) return fail(std::string(kRawRefused));
  if (device) {
    if (auto st = checkDeviceParams(source.substr(kDevice.size())); !st) return st;
  }
  if (hash != std::string_view::npos) return checkFFmpegOptions(rest.substr(hash + 1));
  return {};
}

// ---- Secrets inside links -----------------------------------------------------------------------

// Query parameters whose values are secrets (names compared without regard to letter case).
constexpr std::string_view kSecretParams[] = {"password",      "pass",         "pwd",
                                              "passwd",        "token",        "refresh_token",
                                              "access_token",  "api_key",      "apikey"};

struct ParamSpan {
  std::string_view name;  // the canonical (lower-case) name
  std::size_t valueStart;
  std::size_t valueEnd;
};

// Every secret parameter: a name of the list right after "?", "&" or "#" and followed by "=". Its
// value runs to the next "&" or "#" (or, in free text, white space) or the end.
std::vector<ParamSpan> secretParams(std::string_view s, bool stopAtSpace) {
  std::vector<ParamSpan> out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '?' && c != '&' && c != '#') {
      ++i;
      continue;
    }
    const std::string_view* hit = nullptr;
    for (const auto& name : kSecretParams) {
      std::size_t at = i + 1;
      if (at + name.size() < s.size() && s[at + name.size()] == '=' &&
          startsWithFoldASCII(s.substr(at), name)) {
        hit = &name;
        break;
      }
    }
    if (!hit) {
      ++i;
      continue;
    }
    std::size_t vs = i + 1 + hit->size() + 1;
    std::size_t ve = vs;
    while (ve < s.size() && s[ve] != '&' && s[ve] != '#' && !(stopAtSpace && isSpaceASCII(s[ve]))) {
      ++ve;
    }
    out.push_back({*hit, vs, ve});
    i = ve;  // "&" or "#" there may start the next parameter
  }
  return out;
}

struct Edit {
  std::size_t start;
  std::size_t end;
  std::string text;
};

bool overlaps(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
  return a0 < b1 && b0 < a1;
}

// Applies non-overlapping edits.
std::string applyEdits(std::string_view s, std::vector<Edit> edits) {
  std::sort(edits.begin(), edits.end(), [](const Edit& a, const Edit& b) { return a.start < b.start; });
  std::string out;
  out.reserve(s.size() + edits.size() * 8);
  std::size_t pos = 0;
  for (const auto& e : edits) {
    out.append(s.substr(pos, e.start - pos));
    out += e.text;
    pos = e.end;
  }
  out.append(s.substr(pos));
  return out;
}

// Adds a replacement of a parameter value unless it overlaps the password edit already made (a
// "parameter" inside the user part is only text of the user name or password).
void addParamEdit(std::vector<Edit>& edits, const std::optional<Edit>& pw, const ParamSpan& p,
                  std::string text) {
  if (pw && overlaps(p.valueStart, std::max(p.valueEnd, p.valueStart + 1), pw->start,
                     std::max(pw->end, pw->start + 1))) {
    return;
  }
  edits.push_back({p.valueStart, p.valueEnd, std::move(text)});
}

std::mutex gSkippedMu;
std::set<std::string, std::less<>> gSkipped;  // camera id + "|" + stream kind

}  // namespace

// ---- Public -------------------------------------------------------------------------------------

Status validStreamURL(std::string_view cameraID, std::string_view link) {
  if (link.empty()) return {};
  if (hasForbidden(link)) {
    return fail("the link can't contain spaces, line breaks or other hidden characters");
  }
  constexpr std::string_view kFFmpeg = "ffmpeg:";
  if (startsWithFoldASCII(link, kFFmpeg)) return checkFFmpegLink(cameraID, link.substr(kFFmpeg.size()));
  for (auto scheme : kCameraSchemes) {
    if (startsWithFoldASCII(link, scheme)) return {};
  }
  return fail(
      "that kind of link isn't allowed. Use the camera's link that starts with rtsp://, rtsps://, "
      "rtmp://, http://, https:// or onvif://");
}

Status checkCameraURLs(Camera& cam) {
  cam.MainURL = std::string(trimUnicodeSpace(cam.MainURL));
  cam.SubURL = std::string(trimUnicodeSpace(cam.SubURL));
  cam.Host = std::string(trimUnicodeSpace(cam.Host));
  if (hasForbidden(cam.Host)) return fail("the camera address can't contain spaces or line breaks");
  // The address is put into links and requests as it stands; anything but a bare host would change
  // what those links mean (a user part, another port, a path).
  if (!cam.Host.empty() && !validCameraHost(cam.Host)) {
    return fail("the camera address can only be a host name or an IP address (no user name, port or path)");
  }
  // An IPv6 address is stored bare; whoever builds a link or a request puts the brackets around it.
  if (cam.Host.size() > 2 && cam.Host.front() == '[') cam.Host = cam.Host.substr(1, cam.Host.size() - 2);
  if (auto st = validStreamURL(cam.ID, cam.MainURL); !st) return fail(wrap(st.error(), "Main stream link"));
  if (auto st = validStreamURL(cam.ID, cam.SubURL); !st) return fail(wrap(st.error(), "Sub stream link"));
  return {};
}

void skipBadStream(std::string_view cameraID, std::string_view kind, const Error& err) {
  std::string key;
  key.reserve(cameraID.size() + 1 + kind.size());
  key.append(cameraID).append("|").append(kind);
  {
    std::lock_guard lock(gSkippedMu);
    if (!gSkipped.insert(std::move(key)).second) return;
  }
  logf("camera {}: {} stream not started: {}", cameraID, kind, err.message());
}

PasswordSpan urlPassword(std::string_view link) {
  auto span = authoritySpan(link);
  if (!span) return {};
  std::string_view authority = link.substr(span->start, span->end - span->start);
  auto at = authority.rfind('@');
  if (at == std::string_view::npos) return {};
  auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return {};
  return {span->start + colon + 1, span->start + at, true};
}

std::string maskURL(std::string_view link) {
  std::vector<Edit> edits;
  std::optional<Edit> pw;
  if (auto p = urlPassword(link); p.found && p.end > p.start) {
    pw = Edit{p.start, p.end, std::string(kMaskToken)};
    edits.push_back(*pw);
  }
  for (const auto& p : secretParams(link, false)) {
    if (p.valueEnd > p.valueStart) addParamEdit(edits, pw, p, std::string(kMaskToken));
  }
  if (edits.empty()) return std::string(link);
  return applyEdits(link, std::move(edits));
}

std::string restoreURL(std::string_view next, std::string_view stored) {
  if (next.empty() || stored.empty() || next.find(kMaskToken) == std::string_view::npos) {
    return std::string(next);
  }
  if (next == maskURL(stored)) return std::string(stored);

  std::vector<Edit> edits;
  std::optional<Edit> pw;
  auto np = urlPassword(next);
  auto sp = urlPassword(stored);
  if (np.found && next.substr(np.start, np.end - np.start) == kMaskToken && sp.found) {
    pw = Edit{np.start, np.end, std::string(stored.substr(sp.start, sp.end - sp.start))};
    edits.push_back(*pw);
  }

  // The stored value of each secret parameter; the first occurrence of a name counts.
  std::vector<std::pair<std::string_view, std::string_view>> storedValues;
  for (const auto& p : secretParams(stored, false)) {
    bool seen = std::any_of(storedValues.begin(), storedValues.end(),
                            [&](const auto& kv) { return kv.first == p.name; });
    if (!seen) storedValues.emplace_back(p.name, stored.substr(p.valueStart, p.valueEnd - p.valueStart));
  }
  for (const auto& p : secretParams(next, false)) {
    if (next.substr(p.valueStart, p.valueEnd - p.valueStart) != kMaskToken) continue;
    auto it = std::find_if(storedValues.begin(), storedValues.end(),
                           [&](const auto& kv) { return kv.first == p.name; });
    if (it != storedValues.end()) addParamEdit(edits, pw, p, std::string(it->second));
  }
  if (edits.empty()) return std::string(next);
  return applyEdits(next, std::move(edits));
}

std::string redactLine(std::string_view line) {
  std::string out(line);
  // Every link, whatever its scheme (rtsp, http, onvif, isapi, ...): user:password@ -> user:xxxxx@.
  // The user part ends at the last "@" before the path or a blank, so a password holding "@" is
  // masked whole.
  std::size_t pos = 0;
  while ((pos = out.find("://", pos)) != std::string::npos) {
    std::size_t a = pos + 3;
    std::size_t e = a;
    while (e < out.size() && out[e] != '/' && !isSpaceASCII(out[e])) ++e;
    std::string_view authority = std::string_view(out).substr(a, e - a);
    auto at = authority.rfind('@');
    if (at != std::string_view::npos && at > 0) {
      auto colon = authority.substr(0, at).find(':');
      if (colon != std::string_view::npos) out.replace(a + colon, at - colon, ":xxxxx");
    }
    pos = a;
  }
  // Secret parameters anywhere in the line (links, ffmpeg options, quoted requests).
  std::vector<Edit> edits;
  for (const auto& p : secretParams(out, true)) {
    if (p.valueEnd > p.valueStart) edits.push_back({p.valueStart, p.valueEnd, std::string(kMaskToken)});
  }
  if (edits.empty()) return out;
  return applyEdits(out, std::move(edits));
}

bool validCameraHost(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  if (host.front() == '[') {
    if (host.size() < 3 || host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
    if (host.find(':') == std::string_view::npos) return false;
  }
  if (host.find(':') != std::string_view::npos) {
    auto ip = parseIP(host);
    return ip && !ip->v4;
  }
  if (std::all_of(host.begin(), host.end(), [](char c) { return isDigitASCII(c) || c == '.'; })) {
    auto ip = parseIP(host);
    return ip && ip->v4;
  }
  // A host name: dot-separated labels of letters, digits, "-" and "_" (container names), each 1 to
  // 63 characters, not beginning or ending with "-".
  std::string_view rest = host;
  while (true) {
    auto dot = rest.find('.');
    std::string_view label = rest.substr(0, dot);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char c : label) {
      if (!isAlnumASCII(c) && c != '-' && c != '_') return false;
    }
    if (dot == std::string_view::npos) return true;
    rest.remove_prefix(dot + 1);
  }
}

}  // namespace wv
