#include "engine.h"

#include <sys/time.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <ctime>

#include <fmt/core.h>
#include <yaml-cpp/yaml.h>

#include "base/json.h"
#include "base/random.h"
#include "base/text.h"
#include "live.h"

namespace wv::fake {

// ---- Log ----

namespace {

std::atomic<int> gMinLevel{static_cast<int>(Level::info)};

// Indexed by the numeric value of Level, so the order here must match the enum.
constexpr std::string_view kLevelTags[] = {"TRC", "DBG", "INF", "WRN", "ERR"};

}  // namespace

// Names are matched exactly; other text, such as "WARN" or an empty string, selects info.
void setLogLevel(std::string_view level) {
  Level l = Level::info;
  if (level == "trace") l = Level::trace;
  if (level == "debug") l = Level::debug;
  if (level == "warn") l = Level::warn;
  if (level == "error") l = Level::error;
  gMinLevel = static_cast<int>(l);
}

void logAt(Level level, std::string_view module, std::string_view msg) {
  if (static_cast<int>(level) < gMinLevel.load()) return;
  timeval tv{};
  ::gettimeofday(&tv, nullptr);
  std::tm tm{};
  ::localtime_r(&tv.tv_sec, &tm);
  std::string line = fmt::format("{:02}:{:02}:{:02}.{:03} {} ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                                 static_cast<int>(tv.tv_usec / 1000), kLevelTags[static_cast<int>(level)]);
  if (!module.empty()) line += fmt::format("[{}] ", module);
  line += msg;
  line += '\n';
  // One write per line, so lines from several threads never interleave.
  std::size_t off = 0;
  // A write may take only part of the line, so the loop sends the rest. On an error the remainder
  // is dropped.
  while (off < line.size()) {
    ssize_t n = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (n <= 0) break;
    off += static_cast<std::size_t>(n);
  }
}

// ---- Configuration ----

Result<Config> loadConfig(const std::string& path) {
  Config c;
  c.path = path;
  try {
    YAML::Node root = YAML::LoadFile(path);
    // An empty file is valid and yields the defaults, with only the path filled in.
    if (!root.IsDefined() || root.IsNull()) return c;
    if (!root.IsMap()) return fail("read config {}: the document is not a map", path);
    // A missing key or a value that isn't a scalar leaves the default in place.
    auto text = [](const YAML::Node& n, std::string& out) {
      if (n && n.IsScalar()) out = n.as<std::string>();
    };
    if (auto api = root["api"]; api && api.IsMap()) {
      text(api["listen"], c.apiListen);
      text(api["origin"], c.apiOrigin);
    }
    if (auto rtsp = root["rtsp"]; rtsp && rtsp.IsMap()) {
      text(rtsp["listen"], c.rtspListen);
      text(rtsp["default_query"], c.defaultQuery);
    }
    if (auto log = root["log"]; log && log.IsMap()) text(log["level"], c.logLevel);
    if (auto streams = root["streams"]; streams && streams.IsMap()) {
      for (const auto& kv : streams) {
        std::vector<std::string> sources;
        const YAML::Node& v = kv.second;
        // One source may be written as a plain value and several as a list. Anything else, such as
        // null, still creates the stream but with no sources, which later resolves as offline.
        if (v.IsScalar()) {
          sources.push_back(v.as<std::string>());
        } else if (v.IsSequence()) {
          for (const auto& s : v)
            if (s.IsScalar()) sources.push_back(s.as<std::string>());
        }
        c.streams.emplace_back(kv.first.as<std::string>(), std::move(sources));
      }
    }
  } catch (const std::exception& e) {
    // yaml-cpp throws for an unreadable file, bad syntax or a failed conversion; callers get a
    // failed Result instead.
    return fail("read config {}: {}", path, e.what());
  }
  return c;
}

Result<int> listenPort(std::string_view listen) {
  // The last colon is the separator, so "[::1]:8554" gives 8554 and ":1984" gives 1984.
  auto colon = listen.rfind(':');
  if (colon == std::string_view::npos) return fail("listen address {} has no port", listen);
  std::string_view p = listen.substr(colon + 1);
  int port = -1;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  // The whole text after the colon must be digits: "80x" and an empty port fail, while 0 is
  // accepted.
  if (ec != std::errc() || end != p.data() + p.size() || port < 0 || port > 65535)
    return fail("listen address {} has no valid port", listen);
  return port;
}

// Compares three dotted parts as numbers, so 1.9.9 is below 1.9.12 and 1.10 is above it. A part
// that is missing or doesn't start with a digit counts as 0, and equal versions return true.
bool versionAtLeast(std::string_view a, std::string_view b) {
  auto next = [](std::string_view& s) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc()) v = 0;
    s.remove_prefix(static_cast<std::size_t>(p - s.data()));
    if (!s.empty() && s.front() == '.') s.remove_prefix(1);
    return v;
  };
  for (int i = 0; i < 3; ++i) {
    int x = next(a), y = next(b);
    if (x != y) return x > y;
  }
  return true;
}

// ---- Engine ----

Engine::Engine(Config cfg, std::string version) : cfg_(std::move(cfg)), version_(std::move(version)) {
  for (const auto& [name, sources] : cfg_.streams) streams_[name] = sources;
  // Runs only after all streams are stored, because finding a stream's initial stall setting may
  // lead through another stream.
  for (const auto& [name, sources] : streams_) {
    (void)sources;
    bool stall = resolveName(name, 0).media.stall;
    stalls_[name] = std::make_shared<std::atomic<bool>>(stall);
  }
}

// Defined here, where HlsSessions is a complete type, as unique_ptr needs in order to delete it.
Engine::~Engine() = default;

HlsSessions& Engine::liveHls() {
  // The sessions object is built on first use; call_once makes concurrent first callers share one
  // instance.
  std::call_once(hlsOnce_, [this] { liveHls_ = std::make_unique<HlsSessions>(*this); });
  return *liveHls_;
}

bool Engine::refusesUnsafeSources() const { return versionAtLeast(version_, "1.9.12"); }

void Engine::putStream(const std::string& name, std::vector<std::string> sources) {
  {
    std::lock_guard lock(mu_);
    auto it = streams_.find(name);
    if (it != streams_.end() && it->second == sources) return;  // the same producer goes on
    streams_[name] = std::move(sources);
    // Counting restarts in a new object, so holders of the old pointer keep the old figures. The
    // stall flag below is instead updated in place, so those already watching it see the new
    // value.
    counters_[name] = std::make_shared<Counters>();
    bool stall = resolveName(name, 0).media.stall;
    auto& flag = stalls_[name];
    if (!flag) flag = std::make_shared<std::atomic<bool>>(false);
    flag->store(stall);
  }
  changed();
}

void Engine::deleteStream(const std::string& name) {
  {
    std::lock_guard lock(mu_);
    streams_.erase(name);
    // HLS sessions of the deleted stream go too, so their ids stop resolving in hlsStream.
    std::erase_if(hls_, [&](const auto& kv) { return kv.second == name; });
  }
  changed();
}

std::optional<std::vector<std::string>> Engine::sources(const std::string& name) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(name);
  if (it == streams_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, std::vector<std::string>>> Engine::streams() const {
  std::lock_guard lock(mu_);
  return {streams_.begin(), streams_.end()};
}

Resolved Engine::resolve(const std::string& name) const {
  std::lock_guard lock(mu_);
  return resolveName(name, 0);
}

// Call with mu_ held. An unknown name returns with an empty chain; otherwise the chain lists names
// from the requested stream inwards, so cam_sub with source "ffmpeg:cam" gives cam_sub, cam.
Resolved Engine::resolveName(const std::string& name, int depth) const {
  Resolved r;
  auto it = streams_.find(name);
  if (it == streams_.end()) {
    r.error = "stream not found";
    return r;
  }
  // Ends reference loops. A stream whose source is "ffmpeg:" plus its own name passes depths 0 to
  // 8 and becomes offline at depth 9.
  if (depth > 8) {
    r.state = Resolved::State::offline;
    r.error = fmt::format("streams: too many steps from stream {}", name);
  } else if (it->second.empty()) {
    r.state = Resolved::State::offline;
    r.error = "streams: no producers";
  } else {
    r = resolveIn(it->second.front(), depth);
  }
  r.chain.insert(r.chain.begin(), name);
  return r;
}

Resolved Engine::resolveIn(std::string_view source, int depth) const {
  Resolved r;
  r.state = Resolved::State::ok;
  if (startsWithFoldASCII(source, "ffmpeg:")) {
    // For "ffmpeg:cam#video=h264" the reference is "cam" and the parameters are "video=h264". A
    // reference containing "://" is treated as a source itself, anything else as a stream name.
    std::string_view rest = source.substr(7);
    auto hash = rest.find('#');
    std::string ref(rest.substr(0, hash));
    std::string_view params = hash == std::string_view::npos ? std::string_view() : rest.substr(hash + 1);
    if (ref.find("://") != std::string::npos) {
      r = resolveIn(ref, depth + 1);
    } else {
      r = resolveName(ref, depth + 1);
      // The outer stream does exist, so a missing inner one makes it offline; leaving it unknown
      // would report the requested stream itself as not found.
      if (r.state == Resolved::State::unknown) {
        r.state = Resolved::State::offline;
        r.error = fmt::format("streams: stream not found: {}", ref);
      }
    }
    if (r.state == Resolved::State::ok) applySourceParams(r.media, params);
    return r;
  }
  if (startsWithFoldASCII(source, "exec:")) {
    // A command that reads one of our own restreams and encodes it again: serve that stream as H.264
    // (or H.265 when the command names such an encoder).
    std::string_view cmd = source.substr(5);
    auto at = cmd.find("rtsp://127.0.0.1:");
    if (at != std::string_view::npos) {
      std::string_view tail = cmd.substr(at + 17);
      auto slash = tail.find('/');
      if (slash != std::string_view::npos) {
        tail = tail.substr(slash + 1);
        std::size_t n = 0;
        while (n < tail.size() && (isAlnumASCII(tail[n]) || tail[n] == '_' || tail[n] == '-' || tail[n] == '.')) ++n;
        std::string ref(tail.substr(0, n));
        // A name that isn't in the table leaves r as it was: ok, with default media.
        if (streams_.count(ref)) r = resolveName(ref, depth + 1);
      }
    }
    if (r.state == Resolved::State::ok) {
      std::string lower = lowerASCII(cmd);
      // The whole command is searched, so both "libx265" and "hevc_nvenc" select h265.
      bool hevc = lower.find("hevc") != std::string::npos || lower.find("265") != std::string::npos;
      r.media.codec = hevc ? "h265" : "h264";
    }
    return r;
  }
  r.media = mediaFromLink(source);
  if (r.media.offline) {
    r.state = Resolved::State::offline;
    r.error = fmt::format("streams: dial tcp {}: connect: connection refused", linkHostPort(source));
  }
  return r;
}

std::shared_ptr<Counters> Engine::counters(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& c = counters_[name];
  if (!c) c = std::make_shared<Counters>();
  return c;
}

std::shared_ptr<std::atomic<bool>> Engine::stallFlag(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& f = stalls_[name];
  if (!f) f = std::make_shared<std::atomic<bool>>(false);
  return f;
}

// Collects the flags of the whole chain, so a consumer of a derived stream also sees its source
// being stalled. No lock is held here because resolve and stallFlag each take it. An unknown name
// has no chain and gets its own flag.
StallFlags Engine::stallFlags(const std::string& name) {
  StallFlags out;
  for (const auto& n : resolve(name).chain) out.push_back(stallFlag(n));
  if (out.empty()) out.push_back(stallFlag(name));
  return out;
}

void Engine::setStalled(const std::string& name, bool on) {
  stallFlag(name)->store(on);
  changed();
}

int Engine::addConsumer(Consumer c) {
  int id = nextId();
  std::lock_guard lock(mu_);
  consumers_.emplace(id, std::move(c));
  return id;
}

void Engine::removeConsumer(int id) {
  std::lock_guard lock(mu_);
  consumers_.erase(id);
}

// Returns copies, so the caller can read them without the lock.
std::vector<std::pair<int, Consumer>> Engine::consumers(const std::string& stream) const {
  std::lock_guard lock(mu_);
  std::vector<std::pair<int, Consumer>> out;
  for (const auto& [id, c] : consumers_)
    if (c.stream == stream) out.emplace_back(id, c);
  return out;
}

std::string Engine::newHlsSession(const std::string& stream) {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[16];
  randomBytes(raw, sizeof raw);
  std::string id;
  for (unsigned char b : raw) id += kAlphabet[b % kAlphabet.size()];
  std::lock_guard lock(mu_);
  // Caps the table at 1000 sessions by dropping whichever entry comes first in the map, not
  // necessarily the oldest.
  if (hls_.size() >= 1000) hls_.erase(hls_.begin());
  hls_[id] = stream;
  return id;
}

std::optional<std::string> Engine::hlsStream(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = hls_.find(id);
  if (it == hls_.end()) return std::nullopt;
  return it->second;
}

void Engine::record(RequestRecord r) {
  std::lock_guard lock(mu_);
  // Keeps the latest 10000 requests; the oldest is dropped first.
  if (requests_.size() >= 10000) requests_.erase(requests_.begin());
  requests_.push_back(std::move(r));
}

// Writes one JSON object per line. Headers are an array of pairs rather than an object, which
// keeps their order and repeated names.
std::string Engine::requestLines() const {
  std::lock_guard lock(mu_);
  std::string out;
  for (const auto& r : requests_) {
    json::Writer w(out);
    w.beginObject();
    w.key("method");
    w.value(r.method);
    w.key("target");
    w.value(r.target);
    w.key("headers");
    w.beginArray();
    for (const auto& [k, v] : r.headers) {
      w.beginArray();
      w.value(k);
      w.value(v);
      w.endArray();
    }
    w.endArray();
    w.key("body");
    w.value(r.body);
    w.key("remote_addr");
    w.value(r.remoteAddr);
    // Stream and mode appear only when a mode was recorded, and status only for "push".
    if (!r.mode.empty()) {
      w.key("stream");
      w.value(r.stream);
      w.key("mode");
      w.value(r.mode);
    }
    if (r.mode == "push") {
      w.key("status");
      w.value(r.status);
    }
    w.endObject();
    out += '\n';
  }
  return out;
}

void Engine::clearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void Engine::setChangeListener(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  listener_ = std::move(fn);
}

void Engine::changed() {
  std::function<void()> fn;
  {
    std::lock_guard lock(mu_);
    // The listener is copied under the lock and called without it, so it may call engine methods
    // that lock mu_. A listener being replaced at that moment can still get one last call.
    fn = listener_;
  }
  if (fn) fn();
}

}  // namespace wv::fake
