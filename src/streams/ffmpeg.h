// What every ffmpeg run of the server shares: the machine's hardware video kind, the encoder arguments
// of a re-encode and the one-line error text of a child.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace wv {

// The video encoder arguments of a transcoding recorder: hardware kind ("auto" means the detected
// one), codec, height, bitrate in kbit/s and frame rate (0 or less: the defaults / none).
std::vector<std::string> encoderArgs(std::string_view hw, std::string_view codec, int height, int bitrateK,
                                     double fps);

// The machine's hardware video kind, worked out once: "nvidia", "vaapi", "videotoolbox" or "none".
std::string detectHWAccel();

// The last n lines of a child's error text (blank space trimmed at both ends) joined by " | ", with
// link passwords masked: the one-line error text of every child process.
std::string lastLines(std::string_view text, int n);

// An input file for ffmpeg or ffprobe: an absolute path as it is; anything else marked as a file, so a
// name that begins with "-" or looks like "proto:..." is taken for neither an option nor a protocol.
std::string inputFile(const std::string& path);

}  // namespace wv
