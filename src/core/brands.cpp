#include "core/brands.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "core/links.h"

namespace wv {

const std::vector<Brand>& brands() {
  static const std::vector<Brand> kBrands = {
      {"reolink", "Reolink", "rtsp://{user}:{pass}@{host}:{rtsp}/h264Preview_{ch2}_main",
       "rtsp://{user}:{pass}@{host}:{rtsp}/h264Preview_{ch2}_sub", "reolink",
       "Uses the camera's own person/vehicle/animal detection (no server CPU). For 4K/H.265 models pick "
       "'Reolink (H.265)'. Turn on RTSP in the Reolink app: Settings › Network › Advanced › Server settings.",
       false},
      {"reolink-h265", "Reolink (H.265 / 4K)", "rtsp://{user}:{pass}@{host}:{rtsp}/Preview_{ch2}_main",
       "rtsp://{user}:{pass}@{host}:{rtsp}/Preview_{ch2}_sub", "reolink", "", false},
      {"hikvision", "Hikvision / Annke / HiLook", "rtsp://{user}:{pass}@{host}:{rtsp}/Streaming/Channels/{ch}01",
       "rtsp://{user}:{pass}@{host}:{rtsp}/Streaming/Channels/{ch}02", "onvif", "", false},
      {"dahua", "Dahua / Lorex / EmpireTech",
       "rtsp://{user}:{pass}@{host}:{rtsp}/cam/realmonitor?channel={ch}&subtype=0",
       "rtsp://{user}:{pass}@{host}:{rtsp}/cam/realmonitor?channel={ch}&subtype=1", "onvif", "", false},
      {"amcrest", "Amcrest", "rtsp://{user}:{pass}@{host}:{rtsp}/cam/realmonitor?channel={ch}&subtype=0",
       "rtsp://{user}:{pass}@{host}:{rtsp}/cam/realmonitor?channel={ch}&subtype=1", "onvif", "", false},
      {"uniview", "Uniview (UNV)", "rtsp://{user}:{pass}@{host}:{rtsp}/unicast/c{ch}/s0/live",
       "rtsp://{user}:{pass}@{host}:{rtsp}/unicast/c{ch}/s1/live", "onvif", "", false},
      {"axis", "Axis", "rtsp://{user}:{pass}@{host}:{rtsp}/axis-media/media.amp",
       "rtsp://{user}:{pass}@{host}:{rtsp}/axis-media/media.amp?resolution=640x360", "onvif", "", false},
      {"tapo", "TP-Link Tapo / Vigi", "rtsp://{user}:{pass}@{host}:{rtsp}/stream1",
       "rtsp://{user}:{pass}@{host}:{rtsp}/stream2", "onvif",
       "Create a 'Camera account' in the Tapo app (Advanced settings) and use it here.", false},
      {"eufy", "Eufy (RTSP enabled)", "rtsp://{user}:{pass}@{host}:{rtsp}/live0", "", "none",
       "Turn on RTSP for the camera in the Eufy app; only some models and HomeBase setups support it.", false},
      {"wyze", "Wyze (via wyze-bridge)", "rtsp://{host}:{rtsp}/{user}", "", "none",
       "Run docker-wyze-bridge and enter the bridge address as host and the camera name as user.", false},
      {"foscam", "Foscam", "rtsp://{user}:{pass}@{host}:{rtsp}/videoMain",
       "rtsp://{user}:{pass}@{host}:{rtsp}/videoSub", "onvif", "", false},
      {"ubiquiti", "UniFi Protect", "", "", "none",
       "In UniFi Protect, enable RTSPS for the camera and paste the rtsps:// link (High and Low).", true},
      {"ring", "Ring", "", "", "none", "Use a go2rtc ring: source (ring:?device_id=...&refresh_token=...).", true},
      {"nest", "Google Nest", "", "", "none", "Use a go2rtc nest: source with your Device Access project.", true},
      {"homekit", "Apple HomeKit camera", "", "", "none", "Pair with a go2rtc homekit:// source.", true},
      {"onvif", "Any ONVIF camera (auto)", "onvif://{user}:{pass}@{host}:{http}", "", "onvif",
       "Finds the streams automatically. Works with most modern cameras and NVRs.", false},
      {"generic", "Other / paste a stream link", "", "", "none",
       "Paste any RTSP, RTMP, HTTP-FLV, HLS, MJPEG or go2rtc source link.", true},
      {"usb", "USB / built-in webcam", "", "", "none",
       "Linux: ffmpeg:device?video=/dev/video0#video=h264 — Windows: ffmpeg:device?video=0#video=h264", true},
  };
  return kBrands;
}

const Brand* brandByID(std::string_view id) {
  const auto& all = brands();
  auto it = std::find_if(all.begin(), all.end(), [&](const Brand& b) { return b.ID == id; });
  return it == all.end() ? nullptr : &*it;
}

// ---- URL escaping, with the rules of the URL library the stream engine and the browser agree on ----

namespace {

enum class Enc { path, pathSegment, host, zone, userPassword, queryComponent, fragment };

constexpr char kUpperHex[] = "0123456789ABCDEF";

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

bool shouldEscape(unsigned char c, Enc mode) {
  if (isAlnumASCII(c)) return false;
  if (mode == Enc::host || mode == Enc::zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Enc::path: return c == '?';
        case Enc::pathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case Enc::userPassword: return c == '@' || c == '/' || c == '?' || c == ':';
        case Enc::queryComponent: return true;
        case Enc::fragment: return false;
        default: break;
      }
      break;
    default:
      break;
  }
  if (mode == Enc::fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

std::string escape(std::string_view s, Enc mode) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == ' ' && mode == Enc::queryComponent) {
      out += '+';
    } else if (shouldEscape(c, mode)) {
      out += '%';
      out += kUpperHex[c >> 4];
      out += kUpperHex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

// Undoes escape; nothing when the text holds a malformed escape or, in a host, a byte a host
// cannot hold.
std::optional<std::string> unescape(std::string_view s, Enc mode) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !isHexASCII(s[i + 1]) || !isHexASCII(s[i + 2])) return std::nullopt;
      auto v = static_cast<unsigned char>(unhex(s[i + 1]) << 4 | unhex(s[i + 2]));
      // In a host only non-ASCII bytes may be escaped, and "%25" before an IPv6 zone.
      if (mode == Enc::host && unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") return std::nullopt;
      if (mode == Enc::zone && s.substr(i, 3) != "%25" && v != ' ' && shouldEscape(v, Enc::host))
        return std::nullopt;
      out += static_cast<char>(v);
      i += 3;
    } else if (c == '+') {
      out += mode == Enc::queryComponent ? ' ' : '+';
      ++i;
    } else {
      auto u = static_cast<unsigned char>(c);
      if ((mode == Enc::host || mode == Enc::zone) && u < 0x80 && shouldEscape(u, mode)) return std::nullopt;
      out += c;
      ++i;
    }
  }
  return out;
}

// True when s may stand as it is in an escaped path or fragment.
bool validEncoded(std::string_view s, Enc mode) {
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), mode)) return false;
    }
  }
  return true;
}

// ---- Hosts ----

// The host as it goes into a link (an IPv6 address in brackets), or nothing when it is neither a host
// name nor an IP address: a link made from anything else could carry another host, user or path.
std::optional<std::string> linkHost(std::string_view raw) {
  std::string_view h = trimSpaceASCII(raw);
  if (!validCameraHost(h)) return std::nullopt;
  if (h.front() != '[' && h.find(':') != std::string_view::npos) return "[" + std::string(h) + "]";
  return std::string(h);
}

}  // namespace

// ---- Links from templates ----

std::string fillTemplate(std::string_view tmpl, const Camera& cam) {
  if (tmpl.empty()) return "";
  std::optional<std::string> host;
  if (tmpl.find("{host}") != std::string_view::npos) {
    host = linkHost(cam.Host);
    if (!host) return "";
  }
  const int ch = cam.Channel <= 0 ? 1 : cam.Channel;
  const std::array<std::pair<std::string_view, std::string>, 8> values{{
      {"{user}", escape(cam.Username, Enc::pathSegment)},
      {"{pass}", escape(cam.Password, Enc::pathSegment)},
      {"{host}", host.value_or("")},
      {"{rtsp}", std::to_string(cam.RTSPPort == 0 ? 554 : cam.RTSPPort)},
      {"{http}", std::to_string(cam.HTTPPort == 0 ? 80 : cam.HTTPPort)},
      {"{ch}", std::to_string(ch)},
      {"{ch2}", fmt::format("{:02d}", ch)},
      {"{ch0}", std::to_string(ch - 1)},
  }};

  std::string out;
  out.reserve(tmpl.size() + 32);
  for (std::size_t i = 0; i < tmpl.size();) {
    bool replaced = false;
    if (tmpl[i] == '{') {
      for (const auto& [name, value] : values) {
        if (tmpl.substr(i, name.size()) == name) {
          out += value;
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += tmpl[i++];
  }
  if (auto at = out.find("://:@"); at != std::string::npos) out.replace(at, 5, "://");
  return out;
}

void BuildCameraURLs(Camera& cam, bool force) {
  const Brand* b = brandByID(cam.Brand);
  if (!b || b->NeedsURL) return;
  if (!linkHost(cam.Host)) return;
  if (force || cam.MainURL.empty()) cam.MainURL = fillTemplate(b->Main, cam);
  if (force || cam.SubURL.empty()) cam.SubURL = fillTemplate(b->Sub, cam);
}

// ---- Masking secrets in a link ----

namespace {

// A link split into its parts the way the stream engine's URL library splits it.
struct Url {
  std::string scheme;
  std::string opaque;
  bool isOpaque = false;
  bool hasUser = false;
  bool hasPassword = false;
  std::string user;
  std::string password;
  std::string host;
  std::string path;     // decoded
  std::string rawPath;  // as written
  bool omitHost = false;
  bool forceQuery = false;
  std::string rawQuery;
  std::string fragment;     // decoded
  std::string rawFragment;  // as written
};

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Splits "scheme:rest"; false for a link that starts with ":".
bool splitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = std::string(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return true;
    }
    break;
  }
  rest = raw;
  return true;
}

bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::optional<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    auto zone = host.substr(0, close).find("%25");
    if (zone != std::string_view::npos) {
      auto a = unescape(host.substr(0, zone), Enc::host);
      auto b = unescape(host.substr(zone, close - zone), Enc::zone);
      auto c = unescape(host.substr(close), Enc::host);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return unescape(host, Enc::host);
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    if (isAlnumASCII(c)) return true;
    return std::string_view("-._:~!$&'()*+,;=%@").find(ch) != std::string_view::npos;
  });
}

bool parseAuthority(std::string_view authority, Url& u) {
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return false;
  u.host = *host;
  if (at == std::string_view::npos) return true;
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return false;
  u.hasUser = true;
  auto colon = info.find(':');
  auto user = unescape(info.substr(0, colon), Enc::userPassword);
  if (!user) return false;
  u.user = *user;
  if (colon != std::string_view::npos) {
    auto pass = unescape(info.substr(colon + 1), Enc::userPassword);
    if (!pass) return false;
    u.hasPassword = true;
    u.password = *pass;
  }
  return true;
}

std::optional<Url> parseUrl(std::string_view raw) {
  if (hasControlByte(raw)) return std::nullopt;
  std::string_view frag;
  bool hasFrag = false;
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    frag = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
    hasFrag = true;
  }
  Url u;
  if (raw == "*") {
    u.path = u.rawPath = "*";
  } else {
    std::string_view rest;
    if (!splitScheme(raw, u.scheme, rest)) return std::nullopt;
    u.scheme = lowerASCII(u.scheme);
    if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
      u.forceQuery = true;
      rest.remove_suffix(1);
    } else if (auto q = rest.find('?'); q != std::string_view::npos) {
      u.rawQuery = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    bool done = false;
    if (!rest.starts_with('/')) {
      if (!u.scheme.empty()) {
        u.isOpaque = true;
        u.opaque = std::string(rest);
        done = true;
      } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        return std::nullopt;  // a colon in the first segment looks like a broken scheme
      }
    }
    if (!done) {
      if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (auto slash = authority.find('/'); slash != std::string_view::npos) {
          rest = authority.substr(slash);
          authority = authority.substr(0, slash);
        }
        if (!parseAuthority(authority, u)) return std::nullopt;
      } else if (!u.scheme.empty() && rest.starts_with('/')) {
        u.omitHost = true;
      }
      auto path = unescape(rest, Enc::path);
      if (!path) return std::nullopt;
      u.path = *path;
      u.rawPath = std::string(rest);
    }
  }
  if (hasFrag && !frag.empty()) {
    auto f = unescape(frag, Enc::fragment);
    if (!f) return std::nullopt;
    u.fragment = *f;
    u.rawFragment = std::string(frag);
  }
  return u;
}

std::string escapedPath(const Url& u) {
  if (validEncoded(u.rawPath, Enc::path)) {
    if (auto p = unescape(u.rawPath, Enc::path); p && *p == u.path) return u.rawPath;
  }
  if (u.path == "*") return "*";
  return escape(u.path, Enc::path);
}

std::string escapedFragment(const Url& u) {
  if (validEncoded(u.rawFragment, Enc::fragment)) {
    if (auto f = unescape(u.rawFragment, Enc::fragment); f && *f == u.fragment) return u.rawFragment;
  }
  return escape(u.fragment, Enc::fragment);
}

std::string toString(const Url& u) {
  std::string out;
  if (!u.scheme.empty()) out += u.scheme + ":";
  if (!u.opaque.empty()) {
    out += u.opaque;
  } else {
    std::string path = escapedPath(u);
    if (!u.scheme.empty() || !u.host.empty() || u.hasUser) {
      if (!(u.omitHost && u.host.empty() && !u.hasUser)) {
        if (!u.host.empty() || !path.empty() || u.hasUser) out += "//";
        if (u.hasUser) {
          out += escape(u.user, Enc::userPassword);
          if (u.hasPassword) out += ":" + escape(u.password, Enc::userPassword);
          out += '@';
        }
        if (!u.host.empty()) out += escape(u.host, Enc::host);
      }
    }
    if (!path.empty() && path[0] != '/' && !u.host.empty()) out += '/';
    if (out.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    out += path;
  }
  if (u.forceQuery || !u.rawQuery.empty()) out += "?" + u.rawQuery;
  if (!u.fragment.empty()) out += "#" + escapedFragment(u);
  return out;
}

// Query values by key, in the order given; pairs that do not decode are dropped.
std::map<std::string, std::vector<std::string>> parseQuery(std::string_view q) {
  std::map<std::string, std::vector<std::string>> m;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = unescape(pair.substr(0, eq), Enc::queryComponent);
    auto value = unescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1),
                          Enc::queryComponent);
    if (!key || !value) continue;
    m[*key].push_back(*value);
  }
  return m;
}

std::string encodeQuery(const std::map<std::string, std::vector<std::string>>& m) {
  std::string out;
  for (const auto& [k, vs] : m) {
    std::string key = escape(k, Enc::queryComponent);
    for (const auto& v : vs) {
      if (!out.empty()) out += '&';
      out += key + "=" + escape(v, Enc::queryComponent);
    }
  }
  return out;
}

// Masks "user:password@" wherever a "://" in the text is followed by one before a blank or "?".
// Used where the link could not be taken apart, or carries another link inside: a password with a
// stray "#" or "/" must not show just because the link is malformed.
std::string maskEmbedded(std::string s) {
  for (std::size_t pos = s.find("://"); pos != std::string::npos; pos = s.find("://", pos)) {
    pos += 3;
    std::size_t end = s.find_first_of(" \t?", pos);
    if (end == std::string::npos) end = s.size();
    std::string_view seg(s.data() + pos, end - pos);
    auto at = seg.rfind('@');
    auto colon = seg.find(':');
    if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) continue;
    s.replace(pos + colon + 1, at - colon - 1, "xxxxx");
  }
  return s;
}

}  // namespace

std::string redactURL(std::string_view link) {
  auto u = parseUrl(link);
  if (!u) return maskEmbedded(std::string(link));

  if (u->hasPassword) u->password = "xxxxx";
  auto query = parseQuery(u->rawQuery);
  bool masked = false;
  for (std::string_view key : {"password", "pass", "pwd", "refresh_token", "token"}) {
    if (auto it = query.find(std::string(key)); it != query.end()) {
      it->second = {"xxxxx"};
      masked = true;
    }
  }
  std::string out(link);
  if (u->hasUser || masked) {
    u->rawQuery = encodeQuery(query);
    out = toString(*u);
  }
  if (u->hasUser) return out;
  // Without user information of its own the link may still carry one inside (an ffmpeg: source) or
  // a password the parser took for a path.
  return maskEmbedded(std::move(out));
}

}  // namespace wv
