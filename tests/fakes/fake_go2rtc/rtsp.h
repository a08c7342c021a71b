// The local RTSP restream of the stand-in engine, served by GStreamer's RTSP server library: every
// stream that can be served is mounted at rtsp://127.0.0.1:<port>/<name>, its track query ("?video",
// "?audio", "?video&audio") picks the tracks, and readers of one name and query share one pipeline.
#pragma once

#include <memory>

#include "base/error.h"
#include "engine.h"

namespace wv::fake {

class RtspServer {
 public:
  explicit RtspServer(Engine& engine);
  ~RtspServer();
  RtspServer(const RtspServer&) = delete;
  RtspServer& operator=(const RtspServer&) = delete;

  // Binds 127.0.0.1:port (0: a free port) and serves from a thread of its own.
  Status start(int port);
  int port() const;

  // Mounts every stream that can be served now and unmounts the others (unknown, offline, or whose
  // "ffmpeg:" source names no stream). A stream whose media changed is mounted afresh, so the next
  // reader gets the new picture while those attached keep theirs.
  void sync();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Logs a warning for every GStreamer element the served streams may need but that is not installed.
void checkElements();

}  // namespace wv::fake
