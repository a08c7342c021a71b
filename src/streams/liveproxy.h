// The live-video proxy: every live request of a browser or companion app comes in under "/api/live/",
// is checked for the caller's right to the camera, and is forwarded to the stream engine's local API,
// WebSocket upgrades included. The answer streams back piece by piece, never buffered.
//
// HLS players name a stream only in their first request; every later one names a session id that the
// engine made up. So the proxy reads the engine's answers as they pass, picks up each session id after
// the marker "hls/playlist.m3u8?id=" and remembers which camera it belongs to. Those bindings are the
// only state shared between requests: one process-wide table under one lock, held only for a lookup,
// an insert or a trim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"

namespace wv {

class Registry;
struct StreamsServices;  // streams/services.h
class Request;
class Router;
struct Route;
class TimeSource;
struct IPNet;

// The proxy itself, for every method under "/api/live/".
void hLiveProxy(StreamsServices& svc, Route& r);

// Whether the request's Origin (if any) is this server: the request's own host, a trusted proxy's
// forwarded host, or one of the home, away and public addresses of the settings. X-Forwarded-Host and
// X-Forwarded-Proto are read only from a trusted proxy (WV_TRUSTED_PROXIES).
bool sameSiteOrigin(Registry& reg, const Request& req);
// The same with the list of trusted proxies given.
bool sameSiteOriginFrom(Registry& reg, const Request& req, const std::vector<IPNet>& trusted);

// How long the proxy waits, once a request is sent, for the engine's answer to begin before it
// answers 502 (12 s). For tests: a shorter one; zero restores the default.
void setLiveHeadTimeout(Duration d);

// Binds an HLS session id to a camera (a new binding replaces an old one). When the table holds more
// than 500 bindings, those unused for more than 15 minutes are dropped first.
void hlsRemember(std::string_view id, std::string_view cam);
// The camera of a session id whose binding was used within the last 15 minutes, which renews it;
// nothing for an empty, unknown or lapsed id.
std::optional<std::string> hlsCamera(std::string_view id);

// For tests: the clock of the binding table, which reads its steady time (nullptr restores the
// machine's), and the number of bindings it holds, lapsed ones included.
void setHlsClock(const TimeSource* time);
std::size_t hlsBindingCount();

// The sniffing side of one connection to the stream engine: fed with the engine's answer bytes as they
// are read (they pass on unchanged), it binds every session id found in the first 256 KiB to the
// camera of the request. The last 96 bytes scanned are carried over, so a marker or an id split
// between two reads is still found whole.
class sniffConn {
 public:
  explicit sniffConn(std::string camera) : cam(std::move(camera)) {}
  void scan(std::string_view bytes);

  std::string cam;        // the camera of the request that opened the connection
  std::string tail;       // the last bytes scanned, at most 96
  std::uint64_t seen = 0;  // bytes scanned so far; scanning stops once this reaches 256 KiB
};

// Registers "/api/live/" for every method, role "user".
void routesLive(Router& r, StreamsServices& svc);

}  // namespace wv
