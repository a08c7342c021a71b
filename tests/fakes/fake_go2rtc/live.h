// Real live media for the WebSocket API: Debian's ffmpeg reads the engine's own RTSP mount of a stream
// and turns it into what a browser player asks for (fragmented MP4 for MSE, JPEG frames for MJPEG,
// an HLS playlist with fMP4 segments). One ffmpeg per connection or HLS session, each in a private
// folder of its own, stopped and cleaned up when its reader goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "engine.h"

namespace wv {
class Request;
class Response;
}  // namespace wv

namespace wv::fake {

// ---- Codec lists ----

// What a client's codec list ("avc1.640029,hvc1.1.6.L153.B0,mp4a.40.2,opus", the value of an "mse" or
// "hls" request) lets through. An empty list takes everything the engine can put in MP4.
struct CodecFilter {
  bool h264 = true, h265 = true, aac = true, opus = true;
  static CodecFilter parse(std::string_view list);
};

// The engine's error when the stream's video cannot go to this client, as "codecs not matched: ..."
// (empty when it can).
std::string codecMismatch(const Media& m, const CodecFilter& f);

// Whether the stream's audio track goes along: AAC and Opus when the client takes them, nothing else.
bool audioGoes(const Media& m, const CodecFilter& f);

// ---- MP4 ----

// The RFC 6381 codecs of an init segment (ftyp + moov): "avc1.42C01E", "hvc1.1.6.L93.B0",
// "mp4a.40.2", "opus", comma separated in track order. Empty when none is found.
std::string mp4Codecs(std::string_view init);

// Cuts ffmpeg's fragmented MP4 into the messages a player appends: first the init segment (every box
// up to and including moov), then one fragment per message (the boxes up to and including each mdat).
class Mp4Splitter {
 public:
  // Appends bytes; false when the stream is not MP4 boxes or a box is beyond reason.
  bool feed(std::string_view bytes);
  // The next whole message, if any.
  std::optional<std::string> next();

 private:
  std::string buf_;
  std::size_t scanned_ = 0;  // bytes of buf_ already known to be whole boxes of the pending message
  std::deque<std::string> ready_;
  bool initSent_ = false;
  bool bad_ = false;
};

// Cuts a stream of concatenated JPEG pictures at their markers (FF D8 ... FF D9).
class JpegSplitter {
 public:
  bool feed(std::string_view bytes);  // false when a picture grows beyond reason
  std::optional<std::string> next();

 private:
  std::string buf_;
  std::size_t scanned_ = 0;  // where the search for the end marker goes on
  std::deque<std::string> ready_;
};

// ---- ffmpeg ----

// A private folder for the live media of this process, made on first use (0700, under $TMPDIR or
// /tmp, named "fake-go2rtc-<pid>-<random>"; folders of engines no longer running are removed then).
// removeLiveRoot deletes it with everything in it, at exit.
Result<std::string> liveRoot();
void removeLiveRoot();

// One ffmpeg run in a private folder of its own. With a pipe, its output goes into a FIFO in that
// folder whose read end pipeFd() gives (non-blocking); its last argument is then the FIFO's path.
// Stopped at once (SIGKILL to its group), reaped and its folder removed when the object goes.
class FfmpegRun {
 public:
  // args: everything after "ffmpeg"; in the folder, relative output names land in it.
  static Result<std::unique_ptr<FfmpegRun>> start(std::vector<std::string> args, bool pipe);
  ~FfmpegRun();
  FfmpegRun(const FfmpegRun&) = delete;
  FfmpegRun& operator=(const FfmpegRun&) = delete;

  int pipeFd() const;
  const std::string& dir() const;
  bool ended() const;
  std::string errTail() const;  // the last line ffmpeg wrote to its standard error

 private:
  struct Impl;
  explicit FfmpegRun(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The arguments that read stream `name` from the engine's RTSP mount, live: ffmpeg's own reader
// waits for nothing it does not need, and tells the RTSP side it is the engine itself.
std::vector<std::string> rtspInput(int rtspPort, const std::string& name, bool audio);

// ---- HLS sessions started over the WebSocket ----

class HlsSessions {
 public:
  // A session ends this long after its playlist was last asked for.
  static constexpr auto kIdle = std::chrono::seconds(10);

  explicit HlsSessions(Engine& engine);
  ~HlsSessions();

  // Starts ffmpeg's HLS muxer for the stream (with its audio or without) and gives the new
  // session's id at once; the first playlist request waits for the first three segments.
  Result<std::string> start(const std::string& stream, bool audio);

  // Serves GET /api/hls/<file>?id=...: "playlist.m3u8" (waiting up to 10 s for three segments;
  // the names in it point back here), "init.mp4" and "segment.m4s" with n. False when the id is not a
  // session of ours (the caller then tries the placeholder sessions).
  bool serve(const std::string& id, std::string_view file, const std::string& n, Request& req, Response& res);

  std::size_t count() const;

 private:
  struct Session;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace wv::fake
