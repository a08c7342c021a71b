// The stream engine's configuration file ("go2rtc.yaml"): its bytes for a set of streams and the
// addresses the engine listens on. The YAML library is compiled in engine_config.cpp alone.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace wv {

// Stream name -> its sources in the engine's source syntax, in order.
using StreamMap = std::map<std::string, std::vector<std::string>>;

// What the file says besides the streams.
struct EngineConfig {
  std::string api;           // the API's listen address
  std::string ffmpeg;        // the ffmpeg program the engine runs
  std::string rtspListen;    // ":8554" on every address, "127.0.0.1:8554" on loopback only
  std::string webrtcListen;  // ":8555"
  std::vector<std::string> candidates;  // WebRTC candidates offered to browsers, in order
};

// The file's bytes: keys in alphabetical order at every level, four-space indentation, a newline at
// the end. Fails only when the YAML writer does.
Result<std::string> renderEngineConfig(const StreamMap& streams, const EngineConfig& in);

// Whether a YAML reader takes this plain text for something other than a string (a number, a truth
// value, null, a date): the configuration file writes such texts in quotes. Linear in the text's length.
bool yamlNeedsQuotes(std::string_view s);

}  // namespace wv
