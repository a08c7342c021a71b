// Import from Frigate: an owner moving from Frigate brings its cameras over in one step. The server
// reads Frigate's configuration (fetched from a running Frigate by its address, or pasted) and turns
// each enabled camera into a camera record, with its links, login, brand guess, detection picture size,
// tracked objects, zones, motion masks, retention and record mode; Frigate's MQTT broker and global
// retention go into the settings. A preview call stores nothing; a call with `apply` stores it all.
// Frigate itself is only read.
//
// The configuration is outside input of up to 4 MiB. Reading it costs little more than its size: the
// YAML is nested at most 64 levels, holds at most 10,000 aliases, and every node the reading reaches,
// however often aliases lead to it, is paid for from a budget of a few times the text's size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "core/camera.h"
#include "core/settings.h"

namespace wv {

class Router;
struct StreamsServices;  // streams/services.h
struct Route;

// The largest configuration read, pasted or fetched.
inline constexpr std::size_t kFrigateMaxConfig = 4 << 20;

// What a configuration gives: the cameras in the order of the cameras map, texts for the owner, and
// what goes into the settings.
struct FrigateImport {
  std::vector<Camera> cameras;
  std::vector<std::string> notes;
  MQTTCfg mqtt;             // enabled only when the configuration names a broker that is on
  int continuousDays = 0;   // 0: none given
  int eventDays = 0;        // 0: none given
};

// Reads a Frigate configuration. Fails with "that doesn't look like a Frigate config: ..." when the
// text is not YAML of the expected shape (or too large, too deep, too alias-laden), and with "no
// cameras found in the config" when it has no cameras.
Result<FrigateImport> ParseFrigate(std::string_view text);

// One value of Frigate's YAML, as ParseFrigate reads it.
namespace frigate {
struct Node;
}

// One Frigate coordinate value (a text "x1,y1,x2,y2,...", a list of numbers or of "x,y" texts) as
// points in picture fractions. Numbers all at most 1.0001 are fractions already; otherwise they are
// pixels of a detection picture of width by height (no points when either is 0). Nothing for any other
// value or a piece that is not a number; an odd last number is dropped.
std::vector<std::vector<double>> parseCoords(const frigate::Node* value, double width, double height);

// Fetches the configuration from Frigate's address: "http://" put in front unless it begins with
// "http", trailing slashes removed, GET /api/config/raw through the shared client and the outbound
// policy, cut off 15 s after `start` or when ctx ends. A body that is a JSON string is decoded. Error
// texts never show the address's login.
Result<std::string> fetchFrigate(const Ctx& ctx, std::string_view address, TimePoint start = Clock::now());

// POST /api/import/frigate (administrators): {url, config, apply} -> {cameras, notes, applied, mqtt}.
void hImportFrigate(StreamsServices& svc, Route& r);
void routesImport(Router& r, StreamsServices& svc);

}  // namespace wv
