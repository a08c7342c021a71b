// Onvif: a small SOAP 1.2 client that speaks ONVIF to one IP camera over plain HTTP.
//
// It learns the camera's service addresses, reads device information and media profiles, finds the
// main and sub stream links, drives pan/tilt/zoom and presets, keeps an event pull-point subscription,
// and reads and sets the camera's clock. There is no WSDL toolkit and no XML parser: every request is a
// fixed XML text with escaped values put in, and replies are read with the few pattern functions below,
// which find elements and attributes by local name whatever namespace prefix the camera uses.
//
// A client is a short-lived value built by its caller from the camera's settings for one job; it
// remembers what it learned (clock offset, service addresses, profiles) while the caller keeps it. It
// belongs to one task at a time and has no lock; separate clients for one camera may run side by side.
// Errors are returned, never logged here.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/httpclient.h"

namespace wv {

class Ctx;
struct Camera;

// One media profile. Width and Height are 0 when it has no video encoder configuration.
struct onvifProfile {
  std::string Token;
  std::string Name;
  int Width = 0;
  int Height = 0;
  std::string Encoding;
};

// A pull-point subscription: its manager's address, already rewritten to the configured host.
struct onvifSub {
  std::string addr;
};

// One notification: its topic without tags, and every SimpleItem (Source and Data alike) by name.
struct onvifMsg {
  std::string Topic;
  std::map<std::string, std::string> Items;
};

// What AutoStreams found: the largest profile's link, the smallest other's (empty when the camera
// has one size only or that link could not be read), and the profiles.
struct OnvifStreams {
  std::string main;
  std::string sub;
  std::vector<onvifProfile> profiles;
};

class Onvif {
 public:
  std::string host;      // as configured: a name or an address
  std::string username;  // empty: no WS-Security header at all
  std::string password;
  int port = 80;         // the ONVIF HTTP port
  HttpClient client;     // every request goes through it, under its time limit
  std::chrono::nanoseconds clockOffset{0};  // the camera's UTC clock minus ours; shifts Created
  std::map<std::string, std::string> services;  // "device", "media", "events", "ptz" -> address
  std::vector<onvifProfile> profiles;           // from the last Profiles call

  // http://host:port/onvif/device_service (an IPv6 host in brackets).
  std::string deviceURL() const;
  // The s:Header with a fresh UsernameToken (password digest), or empty text without a user name.
  std::string security() const;
  // One SOAP exchange: the body (and an extra header block, e.g. WS-Addressing) in an envelope,
  // POSTed to addr. Gives the reply, of which at most 2 MiB is read.
  Result<std::string> call(const Ctx& ctx, const std::string& addr, std::string_view body,
                           std::string_view extraHeader = {}) const;
  // An address the camera reported, pointed at the configured host (its scheme, port and path kept;
  // without a port, `port`). Text that is not a link comes back unchanged.
  std::string fixHost(std::string_view addr) const;

  // Reads the clock offset (failure ignored) and the service addresses.
  Status Connect(const Ctx& ctx);
  // "manufacturer", "model", "firmware", "serial".
  Result<std::map<std::string, std::string>> DeviceInfo(const Ctx& ctx);
  // The media profiles with a token; also kept in `profiles`.
  Result<std::vector<onvifProfile>> Profiles(const Ctx& ctx);
  // The RTSP link of a profile, pointed at the configured host (554 without a port) and carrying the
  // camera login.
  Result<std::string> StreamURI(const Ctx& ctx, std::string_view profileToken);
  // Connect, Profiles, and the links of the largest and the smallest profile.
  Result<OnvifStreams> AutoStreams(const Ctx& ctx);

  // Continuous pan/tilt/zoom velocities (-1 to 1); three zeros stop the camera.
  Status PTZMove(const Ctx& ctx, double pan, double tilt, double zoom);
  Status PTZPreset(const Ctx& ctx, std::string_view presetToken);
  // Each preset as {"id": token, "name": name}, in the camera's order.
  Result<std::vector<std::map<std::string, std::string>>> PTZPresets(const Ctx& ctx);

  // A pull-point subscription for 600 s.
  Result<onvifSub> Subscribe(const Ctx& ctx);
  // Waits up to 10 s at the camera for up to 20 notifications.
  Result<std::vector<onvifMsg>> Pull(const Ctx& ctx, const onvifSub& sub);
  // Another 600 s.
  Status Renew(const Ctx& ctx, const onvifSub& sub);
  // Ends the subscription within 3 s of its own, whatever the caller's context; the result is ignored.
  void Unsubscribe(const onvifSub& sub);

  // The camera's local wall-clock time (its UTC when it sends no local time); also learns clockOffset.
  Result<std::chrono::local_seconds> LocalClock(const Ctx& ctx);
  // Sets the camera to our UTC time and the POSIX time-zone rule (daylight saving when the rule has
  // one).
  Status SetClock(const Ctx& ctx, std::string_view posixTZ);

 private:
  Result<std::string> exchange(const Ctx& ctx, const HttpClient& via, const std::string& addr,
                               std::string_view body, std::string_view extraHeader) const;
  std::string service(const char* name) const;
  std::string profileToken() const;
};

// A client for one job on this camera: its host, HTTP port (80 when 0) and login, 12 s per request.
Onvif onvifFor(const Camera& cam);

// ---- Reading and writing XML text without a parser ----------------------------------------------

// Text escaped for XML content or a double-quoted attribute: the five markup characters as
// references, tab, line feed and carriage return as numeric references, and anything XML cannot hold
// (control characters, bytes that are not UTF-8) as U+FFFD.
std::string xmlEsc(std::string_view s);
// The trimmed contents of every element with that local name (any "prefix:"), in document order.
// The shortest content wins, so an element nested in one of the same name is cut at the inner end;
// self-closing elements are never found.
std::vector<std::string> xmlAll(std::string_view doc, std::string_view name);
// The text of the first such element: tags removed, entities decoded, trimmed; empty when none.
std::string xmlText(std::string_view doc, std::string_view name);
// Every tag ("<" to the next ">") removed, then trimmed.
std::string stripTags(std::string_view s);
// In the attribute text of one tag, the value of the first attribute with that local name (any
// "prefix:") that begins the text or follows white space, with entities decoded; empty when absent.
std::string xmlAttr(std::string_view attrs, std::string_view name);
// Character and entity references (&amp; &lt; &gt; &quot; &apos; &#n; &#xh;) decoded; anything else
// is left as it stands.
std::string xmlUnescape(std::string_view s);

}  // namespace wv
