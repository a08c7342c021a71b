// What one stream of the stand-in engine serves, read from a test camera's link, and the GStreamer
// pipeline that makes it. Nothing here dials anything: the link only describes the picture.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wv::fake {

struct Media {
  std::string codec = "h264";  // "h264" or "h265"
  int width = 640;
  int height = 360;
  int fps = 15;
  int gop = 30;         // frames from one key frame to the next
  int bitrate = 1000;   // kbit/s
  std::string audio = "aac";  // "aac", "pcma", "pcmu", "opus" or "none"
  std::string pattern = "smpte";  // a videotestsrc pattern name ("ball" moves)
  bool ticks = false;    // the audio is a short loud tick every 2 seconds and silence between, not a tone
  bool offline = false;  // the camera cannot be reached
  bool stall = false;    // the camera answers, then sends nothing
  // The absolute path of an H.264 (H.265 with codec h265) Annex B elementary stream file the test
  // made: served as it is, in a loop, at the clip's own frame rate, in place of the test picture.
  std::string clip;

  // The codec names the engine's stream list uses ("h264", "hevc", "aac", "pcm_alaw", ...).
  std::string videoCodecName() const;
  std::string audioCodecName() const;  // empty without audio
  // One text that changes whenever anything served changes.
  std::string signature() const;
};

// Reads the test parameters from any link: its query after "?" up to a "#" (see README.md). Unknown
// parameters and values that make no sense are ignored; what is not given keeps its default.
Media mediaFromLink(std::string_view link);

// "host:port" of a link, the port defaulting by scheme (rtsp 554, http 80, https 443, ...).
std::string linkHostPort(std::string_view link);

// Applies the engine's "#key=value" source parameters (video=h264|h265|copy, width, height,
// audio=copy|aac|pcma|pcmu|opus) to a media description.
void applySourceParams(Media& m, std::string_view params);

// The launch description of a bin for GstRTSPMediaFactory: the video track as pay0 and the audio
// track as pay1 (pay0 when alone). Empty when nothing is left to serve.
std::string launchLine(const Media& m, bool video, bool audio);

// A clip cut into its frames (access units) by ffprobe, with its frame rate.
struct Clip {
  std::vector<std::string> frames;
  int rateNum = 15, rateDen = 1;
};
// Reads and cuts the clip once per path; nothing when it cannot be read.
std::shared_ptr<const Clip> loadClip(const std::string& path);

}  // namespace wv::fake
