// The state of the stand-in streaming engine: its configuration, the stream list, who reads which
// stream, HLS sessions, stalled streams and the log of every API request. Shared by the HTTP API,
// the control port and the RTSP server; every member function is safe from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "media.h"

namespace wv::fake {

// The engine release the stand-in behaves like unless WV_FAKE_GO2RTC_VERSION says otherwise.
inline constexpr std::string_view kNewestVersion = "1.9.14";

// The User-Agent the engine's own ffmpeg readers send to its RTSP mount: they serve a WebSocket or
// HLS reader, which is listed itself, so the RTSP side does not list them again.
inline constexpr std::string_view kLiveAgent = "fake-go2rtc/live";

class HlsSessions;

// ---- Log lines in the engine's text format ("15:04:05.000 INF [api] listen addr=...") ----

enum class Level { trace, debug, info, warn, error };
void setLogLevel(std::string_view level);  // "trace" ... "error"; anything else: info
void logAt(Level level, std::string_view module, std::string_view msg);

// ---- Configuration ----

struct Config {
  std::string path;                   // the file read
  std::string apiListen = ":1984";    // api.listen
  std::string apiOrigin;              // api.origin
  std::string rtspListen = ":8554";   // rtsp.listen
  std::string defaultQuery;           // rtsp.default_query
  std::string logLevel = "info";      // log.level
  std::vector<std::pair<std::string, std::vector<std::string>>> streams;  // in file order
};

// Reads the engine's YAML file. A stream's value may be one source or a list of them.
Result<Config> loadConfig(const std::string& path);

// The port of a listen address ("127.0.0.1:8554", ":8554", "[::]:8554"); port 0 asks for a free one.
Result<int> listenPort(std::string_view listen);

// True when version a is at least b (dotted numbers: "1.9.12").
bool versionAtLeast(std::string_view a, std::string_view b);

// ---- State ----

// Byte counts of one stream's producer, kept by the RTSP pipelines as buffers pass.
struct Counters {
  std::atomic<std::uint64_t> videoBytes{0}, videoPackets{0};
  std::atomic<std::uint64_t> audioBytes{0}, audioPackets{0};
  std::atomic<std::uint64_t> dropped{0};  // buffers held back while the stream is stalled
};

// One reader of a stream: an RTSP client, or an HTTP answer being served.
struct Consumer {
  std::string stream;
  std::string format;    // "rtsp", "mp4", "mjpeg", "jpeg", "hls", "ws", "probe"
  std::string protocol;  // "rtsp+tcp", "http", "ws"
  std::string remoteAddr;
  std::string userAgent;
  std::string query;  // RTSP: the track query ("video", "audio", "video&audio")
};

using StallFlags = std::vector<std::shared_ptr<std::atomic<bool>>>;
inline bool anyStalled(const StallFlags& flags) {
  for (const auto& f : flags)
    if (f->load()) return true;
  return false;
}

struct Resolved {
  enum class State { ok, unknown, offline };
  State state = State::unknown;
  Media media;
  std::string error;  // the engine's text for an unknown or offline stream
  // The stream names followed to get there: the name itself, then each stream an "ffmpeg:" source
  // read from. A stall of any of them stalls this one, and readers of this one read them too.
  std::vector<std::string> chain;
};

struct RequestRecord {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // as sent, in order
  std::string body;  // its first 64 KiB
  std::string remoteAddr;
  // A WebSocket mode request ("method" "WS"): the stream and the mode ("mse", "hls", "mjpeg", "webrtc").
  std::string stream;
  std::string mode;
  // A sound pushed into a camera ("method" "PUSH", mode "push"): the stream is the destination, the body
  // the source as given, the target the link fetched and status the fetch's answer (0: no answer).
  int status = 0;
};

class Engine {
 public:
  Engine(Config cfg, std::string version);
  ~Engine();

  const Config& config() const { return cfg_; }
  const std::string& version() const { return version_; }
  // Engines from 1.9.12 on refuse exec: sources and sources with blanks over the API.
  bool refusesUnsafeSources() const;

  // Streams. put adds or replaces; both tell the change listener.
  void putStream(const std::string& name, std::vector<std::string> sources);
  void deleteStream(const std::string& name);
  std::optional<std::vector<std::string>> sources(const std::string& name) const;
  std::vector<std::pair<std::string, std::vector<std::string>>> streams() const;  // by name

  // What a stream serves: its first source read as a test camera link, "ffmpeg:" sources following
  // the stream they name (up to 8 steps).
  Resolved resolve(const std::string& name) const;

  // Byte counts and the stall switch of a stream name; made on first use. A put that changes the
  // sources gives the name fresh counts and sets the switch from the link ("stall=1"), as a new
  // producer would.
  std::shared_ptr<Counters> counters(const std::string& name);
  std::shared_ptr<std::atomic<bool>> stallFlag(const std::string& name);
  void setStalled(const std::string& name, bool on);
  // The switches of every stream in the name's chain (see Resolved::chain).
  StallFlags stallFlags(const std::string& name);

  // Readers; the id is unique in this process.
  int addConsumer(Consumer c);
  void removeConsumer(int id);
  std::vector<std::pair<int, Consumer>> consumers(const std::string& stream) const;

  // HLS sessions: an id bound to a stream, valid until the stream is deleted.
  std::string newHlsSession(const std::string& stream);
  std::optional<std::string> hlsStream(const std::string& id) const;

  // The API request log, for the control port.
  void record(RequestRecord r);
  std::string requestLines() const;  // one JSON object per line
  void clearRequests();

  // Called (without the lock) after every change of the stream list or a stream's stall switch.
  void setChangeListener(std::function<void()> fn);

  // Ids for producers and consumers in the stream list.
  int nextId() { return ++ids_; }

  // The port the RTSP server bound, for the engine's own readers.
  void setRtspPort(int port) { rtspPort_ = port; }
  int rtspPort() const { return rtspPort_.load(); }

  // The HLS sessions of WebSocket readers (live.h), made on first use.
  HlsSessions& liveHls();

 private:
  Resolved resolveIn(std::string_view source, int depth) const;
  Resolved resolveName(const std::string& name, int depth) const;
  void changed();

  const Config cfg_;
  const std::string version_;
  std::atomic<int> ids_{0};
  std::atomic<int> rtspPort_{0};
  std::once_flag hlsOnce_;
  std::unique_ptr<HlsSessions> liveHls_;

  mutable std::mutex mu_;
  std::map<std::string, std::vector<std::string>> streams_;
  std::map<std::string, std::shared_ptr<Counters>> counters_;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> stalls_;
  std::map<int, Consumer> consumers_;
  std::map<std::string, std::string> hls_;  // session id -> stream
  std::vector<RequestRecord> requests_;
  std::function<void()> listener_;
};

// Keeps a reader registered for as long as it lives.
class ConsumerGuard {
 public:
  ConsumerGuard(Engine& e, Consumer c) : e_(e), id_(e.addConsumer(std::move(c))) {}
  ~ConsumerGuard() { e_.removeConsumer(id_); }
  ConsumerGuard(const ConsumerGuard&) = delete;
  ConsumerGuard& operator=(const ConsumerGuard&) = delete;

 private:
  Engine& e_;
  int id_;
};

}  // namespace wv::fake
