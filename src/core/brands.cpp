/*
 * Turns a camera's brand, host, ports, channel and login into stream links, and masks the secrets
 * of a link for display. BuildCameraURLs looks up the brand's row, checks the host and has
 * fillTemplate expand the two templates. redactURL works separately from the table: it edits the
 * parsed link where it can and falls back to a plain text scan where it cannot. The table is the
 * only state, and it does not change once built.
 */
#include "core/brands.h"

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "base/text.h"
#include "core/camera.h"
#include "core/links.h"
#include "net/url.h"

namespace wv {

// The table is built on the first call and lives until the program ends, so references and the
// pointers from brandByID stay valid.
const std::vector<Brand>& brands() {
  // Each row follows the field order of Brand: id, label, main template, sub template, event kind,
  // note, NeedsURL. Rows that end in true have empty templates, and BuildCameraURLs skips them so
  // that a pasted link is not replaced by an empty one.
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

namespace {

// The host as it goes into a link (an IPv6 address in brackets), or nothing when it is neither a host
// name nor an IP address: a link made from anything else could carry another host, user or path.
std::optional<std::string> linkHost(std::string_view raw) {
  std::string_view h = trimSpaceASCII(raw);
  if (!validCameraHost(h)) return std::nullopt;
  return bracketHost(h);
}

}  // namespace

// ---- Links from templates ----

std::string fillTemplate(std::string_view tmpl, const Camera& cam) {
  // The host is checked only when the template uses it. An unusable host gives an empty result
  // rather than a link with a gap in it.
  if (tmpl.empty()) return "";
  std::optional<std::string> host;
  if (tmpl.find("{host}") != std::string_view::npos) {
    host = linkHost(cam.Host);
    if (!host) return "";
  }
  const int ch = cam.Channel <= 0 ? 1 : cam.Channel;
  // Channel 3 gives "3", "03" and "2" for {ch}, {ch2} and {ch0}; channel 0 counts as 1 and gives
  // "1", "01" and "0". Each name includes its closing brace, so {ch} cannot match the start of
  // {ch2} and the order of the entries does not matter. The login is escaped so that a "/" in a
  // password cannot begin the path.
  const std::array<std::pair<std::string_view, std::string>, 8> values{{
      {"{user}", escapePathSegment(cam.Username)},
      {"{pass}", escapePathSegment(cam.Password)},
      {"{host}", host.value_or("")},
      {"{rtsp}", std::to_string(cam.RTSPPort == 0 ? 554 : cam.RTSPPort)},
      {"{http}", std::to_string(cam.HTTPPort == 0 ? 80 : cam.HTTPPort)},
      {"{ch}", std::to_string(ch)},
      {"{ch2}", fmt::format("{:02d}", ch)},
      {"{ch0}", std::to_string(ch - 1)},
  }};

  std::string out;
  out.reserve(tmpl.size() + 32);
  // The index moves past a whole placeholder or by one character, so the loop header does not
  // advance it. Inserted values are not scanned again, and a brace that starts no known name is
  // copied as it stands.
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
  // This check must come before the links are touched: with force set, fillTemplate's empty result
  // for a bad host would wipe links that are already there.
  if (!linkHost(cam.Host)) return;
  if (force || cam.MainURL.empty()) cam.MainURL = fillTemplate(b->Main, cam);
  // For a brand with a main template only, force empties the sub link.
  if (force || cam.SubURL.empty()) cam.SubURL = fillTemplate(b->Sub, cam);
}

// ---- Masking secrets in a link ----

namespace {

// Masks "user:password@" wherever a "://" in the text is followed by one before a blank or "?".
// Used where the link could not be taken apart, or carries another link inside: a password with a
// stray "#" or "/" must not show just because the link is malformed.
std::string maskEmbedded(std::string s) {
  for (std::size_t pos = s.find("://"); pos != std::string::npos; pos = s.find("://", pos)) {
    pos += 3;
    std::size_t end = s.find_first_of(" \t?", pos);
    if (end == std::string::npos) end = s.size();
    std::string_view seg(s.data() + pos, end - pos);
    // The last "@" and the first ":" are used so that a password containing either character is
    // masked whole.
    auto at = seg.rfind('@');
    auto colon = seg.find(':');
    // A colon after the "@" belongs to a port, as in "user@cam:554", so there is no password to
    // mask.
    if (at == std::string_view::npos || colon == std::string_view::npos || colon > at) continue;
    // Replacing may move the string's storage, which leaves seg dangling; it must not be used
    // after this and is made anew each round.
    s.replace(pos + colon + 1, at - colon - 1, "xxxxx");
  }
  return s;
}

}  // namespace

// A link that does not parse is still masked, by the text scan alone.
std::string redactURL(std::string_view link) {
  auto u = parseURL(link);
  if (!u) return maskEmbedded(std::string(link));

  if (u->hasPassword) u->password = "xxxxx";
  QueryParams query = parseQuery(u->rawQuery);
  bool masked = false;
  // Keys are compared exactly, including case.
  for (std::string_view key : {"password", "pass", "pwd", "refresh_token", "token"}) {
    // Every value of the key gives way to one mask.
    auto n = std::erase_if(query, [&](const auto& kv) { return kv.first == key; });
    if (n > 0) {
      // The parameters of "a=1&token=b&token=c" become a=1 and token=xxxxx, so the number of
      // values removed does not show.
      query.emplace_back(std::string(key), "xxxxx");
      masked = true;
    }
  }
  std::string out(link);
  // The link is rebuilt from its parts only when it has user information or a masked key;
  // otherwise the text goes on exactly as it was given, without being re-encoded.
  if (u->hasUser || masked) {
    u->rawQuery = encodeQuery(std::move(query));
    out = u->string();
  }
  if (u->hasUser) return out;
  // Without user information of its own the link may still carry one inside (an ffmpeg: source) or
  // a password the parser took for a path.
  return maskEmbedded(std::move(out));
}

}  // namespace wv
