// The stream engine's names for a camera's streams and the links of its local restream: how the other
// subsystems address a camera's video.
#pragma once

#include <string>
#include <string_view>

namespace wv {

struct Camera;

// The engine's name for a camera's stream of a kind: "main", "sub" or "h264" (anything else is "main").
// "sub" without a sub link and "h264" for a camera that needs no conversion give the main name.
std::string StreamName(const Camera& cam, std::string_view kind);

// The camera's detected main-stream codec is H.265.
bool isHEVC(const Camera& cam);

// The engine's local restream of a name: "rtsp://127.0.0.1:<port>/<name>", followed by "?" and the
// query when one is given ("video", "audio" or "video&audio"; none: the engine's default, both).
std::string restreamURL(int rtspPort, std::string_view name, std::string_view query = {});

}  // namespace wv
