/*
 * Runs ffmpeg on the engine's own RTSP mount and hands on what it writes as browser media. A
 * client's codec list becomes a CodecFilter, which is held against the stream's Media, and
 * rtspInput gives the reading half of an ffmpeg command. An FfmpegRun then delivers bytes through
 * a FIFO, the form the two splitters cut into messages, or leaves files in its folder, which is
 * how HlsSessions works. The run folders lie under one root per process, so removeLiveRoot belongs
 * after the last run. An HLS session is shared by the map, the reaper thread and serving threads,
 * and whoever lets go last stops its ffmpeg.
 */
#include "live.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/core.h>

#include "base/files.h"
#include "base/process.h"
#include "base/random.h"
#include "base/text.h"
#include "api.h"
#include "net/http.h"

namespace wv::fake {

// ---- Codec lists ----

CodecFilter CodecFilter::parse(std::string_view list) {
  CodecFilter f;
  std::string lower = lowerASCII(list);
  // A list of only blanks and commas counts as no list and keeps the defaults, all four allowed.
  // Any other list starts from none, so one that names only unknown codecs allows nothing.
  if (lower.find_first_not_of(" ,") == std::string::npos) return f;
  f = CodecFilter{false, false, false, false};
  std::string_view rest = lower;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view c = rest.substr(0, comma);
    while (!c.empty() && c.front() == ' ') c.remove_prefix(1);
    while (!c.empty() && c.back() == ' ') c.remove_suffix(1);
    // Video and AAC match by prefix, so profile and level are not compared: "avc1.640029" and
    // "avc1.42C01E" both simply allow H.264. Opus carries no parameters and must match whole.
    if (c.starts_with("avc1.") || c.starts_with("avc3.")) f.h264 = true;
    if (c.starts_with("hvc1.") || c.starts_with("hev1.")) f.h265 = true;
    if (c.starts_with("mp4a.40")) f.aac = true;
    if (c == "opus") f.opus = true;
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  return f;
}

// Only the video decides, and any codec other than "h265" is judged as H.264. An H.265 stream
// against "avc1.640029,opus" gives "streams: codecs not matched: video:H265 => video:H264,
// audio:OPUS".
std::string codecMismatch(const Media& m, const CodecFilter& f) {
  bool hevc = m.codec == "h265";
  if (hevc ? f.h265 : f.h264) return {};
  std::vector<std::string> takes;
  if (f.h264) takes.push_back("video:H264");
  if (f.h265) takes.push_back("video:H265");
  if (f.aac) takes.push_back("audio:AAC");
  if (f.opus) takes.push_back("audio:OPUS");
  std::string list;
  for (const auto& t : takes) list += (list.empty() ? "" : ", ") + t;
  return fmt::format("streams: codecs not matched: video:{} => {}", hevc ? "H265" : "H264", list.empty() ? "ANY" : list);
}

bool audioGoes(const Media& m, const CodecFilter& f) {
  return (m.audio == "aac" && f.aac) || (m.audio == "opus" && f.opus);
}

// ---- MP4 ----

namespace {

// 64 MiB for one box and 16 MiB for a picture whose end has not come yet; beyond these, feed
// returns false.
constexpr std::size_t kMaxBox = 64 << 20;
constexpr std::size_t kMaxPicture = 16 << 20;

// The caller makes sure that four bytes exist from at on. The step through unsigned char matters:
// a plain char of 0x80 could be sign-extended and spill ones into the higher bytes.
std::uint32_t be32(std::string_view s, std::size_t at) {
  auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

// Both views point into the bytes given to boxAt and last only as long as those stay in place.
struct Box {
  std::string_view type;
  std::string_view payload;
  std::size_t size = 0;  // header included
};

// The box at the front of s; nothing when it is not whole (or makes no sense).
std::optional<Box> boxAt(std::string_view s) {
  if (s.size() < 8) return std::nullopt;
  std::uint64_t size = be32(s, 0);
  std::size_t head = 8;
  // A size field of 1 means that the real size follows as 64 bits, so the payload starts at byte
  // 16 instead of 8.
  if (size == 1) {
    if (s.size() < 16) return std::nullopt;
    size = static_cast<std::uint64_t>(be32(s, 8)) << 32 | be32(s, 12);
    head = 16;
  }
  // Since a returned size is at least the header's and at most what s holds, loops that step by it
  // always move forward and stay inside the buffer. A size field of 0 is refused here too.
  if (size < head || size > s.size()) return std::nullopt;
  return Box{s.substr(4, 4), s.substr(head, size - head), static_cast<std::size_t>(size)};
}

// The codec of one sample entry of an stsd box, or empty.
std::string sampleEntryCodec(const Box& entry) {
  std::string_view t = entry.type;
  if (t == "mp4a") return "mp4a.40.2";
  if (t == "Opus") return "opus";
  bool avc = t == "avc1" || t == "avc3";
  bool hevc = t == "hvc1" || t == "hev1";
  // A visual sample entry keeps its fields in the first 78 bytes; its configuration box follows.
  if ((!avc && !hevc) || entry.payload.size() < 78) return {};
  std::string_view rest = entry.payload.substr(78);
  for (std::optional<Box> b; (b = boxAt(rest)); rest.remove_prefix(b->size)) {
    std::string_view p = b->payload;
    // Bytes 1 to 3 of avcC are profile, constraint flags and level: 42 C0 1E gives "avc1.42C01E".
    if (avc && b->type == "avcC" && p.size() >= 4) {
      return fmt::format("{}.{:02X}{:02X}{:02X}", t, static_cast<unsigned char>(p[1]), static_cast<unsigned char>(p[2]),
                         static_cast<unsigned char>(p[3]));
    }
    if (hevc && b->type == "hvcC" && p.size() >= 13) {
      // ISO/IEC 14496-15 E.3: profile space and number, the compatibility flags in reverse bit
      // order, tier and level, then the constraint bytes without trailing zero bytes.
      auto byte = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
      int space = byte(1) >> 6, tier = (byte(1) >> 5) & 1, profile = byte(1) & 0x1f;
      // Bit i moves to bit 31 - i: compatibility flags 0x60000000 have bits 30 and 29 set, which
      // become bits 1 and 2, so 6 is printed. With profile 1, level 93 and a first constraint byte
      // of B0 the whole reads "hvc1.1.6.L93.B0".
      std::uint32_t compat = be32(p, 2), reversed = 0;
      for (int i = 0; i < 32; ++i)
        if (compat & (1u << i)) reversed |= 1u << (31 - i);
      std::string s = fmt::format("{}.{}{}.{:X}.{}{}", t, space ? std::string(1, static_cast<char>('A' + space - 1)) : "",
                                  profile, reversed, tier ? 'H' : 'L', byte(12));
      // The constraint bytes are 6 to 11. B0 followed by five zero bytes stops last at 6 and adds
      // ".B0"; six zero bytes take it down to 5, and nothing is added.
      std::size_t last = 11;
      while (last >= 6 && byte(last) == 0) --last;
      for (std::size_t i = 6; i <= last && last >= 6; ++i) s += fmt::format(".{:X}", byte(i));
      return s;
    }
  }
  return {};
}

// Descends only into the boxes that lead to a track's stsd, in file order, which gives the codecs
// their track order. A stsd normally sits at depth 5 (moov, trak, mdia, minf, stbl above it); the
// limit of 8 bounds the recursion on nested input.
void collectCodecs(std::string_view s, std::vector<std::string>& out, int depth) {
  if (depth > 8) return;
  for (std::optional<Box> b; (b = boxAt(s)); s.remove_prefix(b->size)) {
    if (b->type == "moov" || b->type == "trak" || b->type == "mdia" || b->type == "minf" || b->type == "stbl") {
      collectCodecs(b->payload, out, depth + 1);
    } else if (b->type == "stsd" && b->payload.size() >= 8) {
      std::string_view entries = b->payload.substr(8);  // version, flags and the entry count
      // Only the first sample entry is read, so a track adds at most one codec.
      if (auto e = boxAt(entries)) {
        if (std::string c = sampleEntryCodec(*e); !c.empty()) out.push_back(std::move(c));
      }
    }
  }
}

}  // namespace

std::string mp4Codecs(std::string_view init) {
  std::vector<std::string> codecs;
  collectCodecs(init, codecs, 0);
  std::string out;
  for (const auto& c : codecs) out += (out.empty() ? "" : ",") + c;
  return out;
}

// Measures boxes from scanned_ on, so whole boxes of the pending message are not walked again when
// more bytes come. After a failure it stays failed, though messages already cut can still be
// fetched with next.
bool Mp4Splitter::feed(std::string_view bytes) {
  if (bad_) return false;
  buf_.append(bytes);
  for (;;) {
    std::string_view rest = std::string_view(buf_).substr(scanned_);
    if (rest.size() < 8) break;
    std::uint64_t size = be32(rest, 0);
    // Until all 16 bytes of a long header are in, size stays 1 and the loop waits for more.
    if (size == 1 && rest.size() >= 16) size = static_cast<std::uint64_t>(be32(rest, 8)) << 32 | be32(rest, 12);
    if (size == 1) break;
    // Judged from the header alone, so an oversized box is refused without waiting for its
    // payload.
    if (size < 8 || size > kMaxBox) {
      bad_ = true;
      return false;
    }
    if (size > rest.size()) break;
    std::string_view type = rest.substr(4, 4);
    scanned_ += static_cast<std::size_t>(size);
    // The first message closes at moov, later ones at mdat. A 28-byte ftyp and an 800-byte moov
    // bring scanned_ to 828, and those 828 bytes leave as one message. The test must come before
    // the erase, because type points into buf_.
    if (type == (initSent_ ? "mdat" : "moov")) {
      ready_.push_back(buf_.substr(0, scanned_));
      buf_.erase(0, scanned_);
      scanned_ = 0;
      initSent_ = true;
    }
  }
  return true;
}

std::optional<std::string> Mp4Splitter::next() {
  if (ready_.empty()) return std::nullopt;
  std::string out = std::move(ready_.front());
  ready_.pop_front();
  return out;
}

bool JpegSplitter::feed(std::string_view bytes) {
  buf_.append(bytes);
  for (;;) {
    auto soi = buf_.find("\xff\xd8");
    if (soi == std::string::npos) {
      // The last byte stays, since it may be the FF of a start marker split between two calls.
      buf_.erase(0, buf_.empty() ? 0 : buf_.size() - 1);
      scanned_ = 0;
      return true;
    }
    if (soi > 0) {
      buf_.erase(0, soi);
      scanned_ = 0;
    }
    // Entropy-coded data stuffs every FF with a 00, so FF D9 is the end of the picture.
    auto eoi = buf_.find("\xff\xd9", std::max<std::size_t>(scanned_, 2));
    if (eoi == std::string::npos) {
      // The next search starts at the last byte, which may be the FF of a split end marker: after
      // 1000 bytes without an end it goes on at offset 999.
      scanned_ = buf_.size() - 1;
      return buf_.size() <= kMaxPicture;
    }
    ready_.push_back(buf_.substr(0, eoi + 2));
    buf_.erase(0, eoi + 2);
    scanned_ = 0;
  }
}

std::optional<std::string> JpegSplitter::next() {
  if (ready_.empty()) return std::nullopt;
  std::string out = std::move(ready_.front());
  ready_.pop_front();
  return out;
}

// ---- ffmpeg ----

namespace {

// Guards gRoot. liveRoot holds it while making the folder, so two first callers at once get the
// same one.
std::mutex gRootMu;
std::string gRoot;

// An engine killed outright (its server's supervisor does that) leaves its folder behind; the
// folder names its pid, so the next engine removes the folders of engines that no longer run.
void removeLeftovers(const std::string& tmp) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(tmp, ec)) {
    std::string name = entry.path().filename().string();
    if (!name.starts_with("fake-go2rtc-")) continue;
    std::string_view rest = std::string_view(name).substr(12);
    int pid = 0;
    auto [end, err] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // The number must be followed by a dash: "fake-go2rtc-4711-AbCdEf" gives 4711, and names of
    // another shape are left alone.
    if (err != std::errc() || pid <= 0 || end == rest.data() + rest.size() || *end != '-') continue;
    // Signal 0 only asks whether the process exists. Any error but ESRCH, such as EPERM for
    // another user's process, means that it does, and its folder stays.
    if (::kill(pid, 0) != 0 && errno == ESRCH) std::filesystem::remove_all(entry.path(), ec);
  }
}

}  // namespace

Result<std::string> liveRoot() {
  std::lock_guard lock(gRootMu);
  if (!gRoot.empty()) return gRoot;
  const char* env = std::getenv("TMPDIR");
  std::string tmp = env && *env ? env : "/tmp";
  removeLeftovers(tmp);
  std::string tmpl = fmt::format("{}/fake-go2rtc-{}-XXXXXX", tmp, ::getpid());
  // mkdtemp writes the final name into tmpl itself. On failure gRoot stays empty, so the next call
  // tries again.
  if (!::mkdtemp(tmpl.data())) return fail("mkdtemp {}: {}", tmpl, sysErrorText(errno));
  gRoot = tmpl;
  return gRoot;
}

// gRoot keeps its value, so liveRoot makes no second folder afterwards, and a run started after
// this finds no root to work in and fails.
void removeLiveRoot() {
  std::lock_guard lock(gRootMu);
  if (gRoot.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(gRoot, ec);
}

// Lives on the heap because the error-line callback and the waiter thread keep a plain pointer to
// it; handing the unique_ptr to the FfmpegRun does not move the object itself. mu guards only
// lastErr.
struct FfmpegRun::Impl {
  std::string dir;
  Fd pipe;
  std::optional<Child> child;
  std::jthread waiter;
  std::atomic<bool> ended{false};
  mutable std::mutex mu;
  std::string lastErr;
};

FfmpegRun::FfmpegRun(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

FfmpegRun::~FfmpegRun() {
  // The order matters: stopping ffmpeg lets the waiter's wait return, so the join can end, and the
  // folder goes only once no process writes to it.
  if (impl_->child) impl_->child->stop();
  if (impl_->waiter.joinable()) impl_->waiter.join();
  impl_->pipe.reset();
  std::error_code ec;
  std::filesystem::remove_all(impl_->dir, ec);
}

Result<std::unique_ptr<FfmpegRun>> FfmpegRun::start(std::vector<std::string> args, bool pipe) {
  auto root = liveRoot();
  if (!root) return std::unexpected(root.error());
  auto impl = std::make_unique<Impl>();
  std::string tmpl = *root + "/run-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return fail("mkdtemp {}: {}", tmpl, sysErrorText(errno));
  impl->dir = tmpl;
  // Until an FfmpegRun exists no destructor removes the folder, so the error paths below must do
  // it themselves.
  auto cleanup = [&] {
    std::error_code ec;
    std::filesystem::remove_all(impl->dir, ec);
  };
  if (pipe) {
    // A FIFO instead of ffmpeg's standard output: the runner hands output over only as lines, and
    // these bytes are media. Opened without waiting for the writer; polled like a socket.
    std::string fifo = impl->dir + "/out";
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
      cleanup();
      return std::unexpected(pathError("mkfifo", fifo, errno));
    }
    // Opened before ffmpeg starts, so its own open for writing finds a reader. A read gives 0
    // bytes both before ffmpeg has opened the FIFO and after it has closed it; ended() helps to
    // tell the two apart.
    impl->pipe = Fd(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!impl->pipe) {
      cleanup();
      return std::unexpected(pathError("open", fifo, errno));
    }
    args.push_back(fifo);
  }
  ChildSpec spec;
  spec.program = "ffmpeg";
  // The FIFO already exists when ffmpeg starts, and without -y ffmpeg would refuse to write to an
  // existing file.
  spec.args = {"-hide_banner", "-nostdin", "-y", "-loglevel", "error"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.dir = impl->dir;
  spec.stopSignal = SIGKILL;
  spec.grace = Duration::zero();
  Impl* raw = impl.get();
  spec.onErrLine = [raw](std::string_view line) {
    std::lock_guard lock(raw->mu);
    raw->lastErr = line;
  };
  auto child = Child::start(spec);
  if (!child) {
    impl->pipe.reset();
    cleanup();
    return std::unexpected(child.error());
  }
  // The child must be in its final place before the waiter starts, as the thread reaches it
  // through raw.
  impl->child.emplace(std::move(*child));
  impl->waiter = std::jthread([raw] {
    raw->child->wait(Ctx());
    raw->ended = true;
  });
  return std::unique_ptr<FfmpegRun>(new FfmpegRun(std::move(impl)));
}

int FfmpegRun::pipeFd() const { return impl_->pipe.get(); }
const std::string& FfmpegRun::dir() const { return impl_->dir; }
bool FfmpegRun::ended() const { return impl_->ended.load(); }
std::string FfmpegRun::errTail() const {
  std::lock_guard lock(impl_->mu);
  return impl_->lastErr;
}

std::vector<std::string> rtspInput(int rtspPort, const std::string& name, bool audio) {
  // The picture's size may come only with the first key frame, which the RTSP side sends at once when
  // a reader starts; a second of stream time leaves room for it on a loaded machine (the look ends as
  // soon as every track is known).
  return {"-fflags", "nobuffer", "-analyzeduration", "1000000", "-user_agent", std::string(kLiveAgent),
          "-rtsp_transport", "tcp", "-i", fmt::format("rtsp://127.0.0.1:{}/{}?{}", rtspPort, name, audio ? "video&audio" : "video")};
}

// ---- HLS sessions ----

namespace {

std::optional<std::string> readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return std::move(s).str();
}

std::string sessionId() {
  static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char raw[16];
  randomBytes(raw, sizeof raw);
  std::string id;
  for (unsigned char b : raw) id += kAlphabet[b % kAlphabet.size()];
  return id;
}

// ffmpeg's playlist with its file names pointed back at our routes.
std::string rewritePlaylist(std::string_view text, const std::string& id) {
  std::string out;
  while (!text.empty()) {
    auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
    if (line.starts_with("#EXT-X-MAP:")) {
      out += fmt::format("#EXT-X-MAP:URI=\"init.mp4?id={}\"\n", id);
    } else if (line.starts_with("seg") && line.ends_with(".m4s")) {
      // The 7 is the length of "seg" plus ".m4s": "seg12.m4s" has 9 characters, which leaves the 2
      // of "12" and gives "segment.m4s?id=...&n=12". Other lines pass unchanged, except that empty
      // ones are dropped.
      out += fmt::format("segment.m4s?id={}&n={}\n", id, line.substr(3, line.size() - 7));
    } else if (!line.empty()) {
      out += std::string(line) + "\n";
    }
  }
  return out;
}

// Counts matches that do not overlap. what must not be empty, or the search would never advance.
std::size_t countOf(std::string_view text, std::string_view what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Vets the segment number before serve puts it into a file name, so that it can name nothing but a
// segment.
bool allDigits(std::string_view s) {
  return !s.empty() && s.size() <= 9 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Each session runs an ffmpeg of its own; at this count, start ends the session asked for longest
// ago to make room.
constexpr std::size_t kMaxSessions = 32;

}  // namespace

// Members go in reverse order, so the reader leaves the engine's list first and ffmpeg stops after
// it. The guard refers to the engine, which must therefore outlive every session.
struct HlsSessions::Session {
  std::string id;
  std::string stream;
  std::unique_ptr<FfmpegRun> run;
  std::optional<ConsumerGuard> reader;
  TimePoint lastAsked;  // under Impl::mu
};

struct HlsSessions::Impl {
  Engine& engine;
  // Guards stopping, the map and each session's lastAsked. The other session fields are set before
  // the session enters the map and are read without it.
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::map<std::string, std::shared_ptr<Session>> sessions;
  std::thread reaper;

  explicit Impl(Engine& e) : engine(e) {}

  // Ends the sessions nobody asked for within kIdle; a serving thread still holding one keeps it
  // until its answer is out.
  void reap() {
    std::unique_lock lock(mu);
    while (!stopping) {
      // A wake-up at least every 500 ms means that an idle session ends up to about half a second
      // after kIdle has passed.
      cv.wait_for(lock, std::chrono::milliseconds(500));
      TimePoint now = Clock::now();
      std::vector<std::shared_ptr<Session>> gone;
      for (auto it = sessions.begin(); it != sessions.end();) {
        if (now - it->second->lastAsked > kIdle) {
          gone.push_back(std::move(it->second));
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
      // Destroying a session kills ffmpeg, joins a thread and deletes a folder, so it happens
      // without the lock and requests for other sessions are not held up.
      lock.unlock();
      for (const auto& s : gone) logAt(Level::debug, "hls", fmt::format("session end id={} src={}", s->id, s->stream));
      gone.clear();
      lock.lock();
    }
  }

  std::shared_ptr<Session> find(const std::string& id, bool asked) {
    std::lock_guard lock(mu);
    auto it = sessions.find(id);
    if (it == sessions.end()) return nullptr;
    if (asked) it->second->lastAsked = Clock::now();
    return it->second;
  }
};

HlsSessions::HlsSessions(Engine& engine) : impl_(std::make_unique<Impl>(engine)) {
  impl_->reaper = std::thread([this] { impl_->reap(); });
}

HlsSessions::~HlsSessions() {
  {
    // Set under the lock, so the reaper cannot miss the notification between testing stopping and
    // starting to wait. Sessions still in the map end with impl_, after the join.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  impl_->reaper.join();
}

std::size_t HlsSessions::count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sessions.size();
}

Result<std::string> HlsSessions::start(const std::string& stream, bool audio) {
  Resolved r = impl_->engine.resolve(stream);
  std::vector<std::string> args = rtspInput(impl_->engine.rtspPort(), stream, audio);
  args.insert(args.end(), {"-c", "copy"});
  // ffmpeg's default tag for H.265 in MP4 is hev1, which some HLS players do not accept.
  if (r.media.codec == "h265") args.insert(args.end(), {"-tag:v", "hvc1"});
  // With -c copy a segment can only start at a key frame, so it may last longer than the one
  // second asked for. temp_file makes ffmpeg write under another name and rename when done, so
  // serve does not read half a file; omit_endlist keeps the playlist a live one even after ffmpeg
  // ends.
  args.insert(args.end(), {"-f", "hls", "-hls_time", "1", "-hls_list_size", "6", "-hls_segment_type", "fmp4",
                           "-hls_fmp4_init_filename", "init.mp4", "-hls_segment_filename", "seg%d.m4s", "-hls_flags",
                           "delete_segments+omit_endlist+temp_file", "playlist.m3u8"});
  auto run = FfmpegRun::start(std::move(args), false);
  if (!run) return std::unexpected(run.error());
  auto s = std::make_shared<Session>();
  s->id = sessionId();
  s->stream = stream;
  s->run = std::move(*run);
  s->reader.emplace(impl_->engine, Consumer{stream, "hls", "http", "127.0.0.1:0", "", {}});
  std::vector<std::shared_ptr<Session>> evicted;  // ended after the lock is let go
  {
    std::lock_guard lock(impl_->mu);
    s->lastAsked = Clock::now();
    while (impl_->sessions.size() >= kMaxSessions) {
      auto oldest = std::min_element(impl_->sessions.begin(), impl_->sessions.end(), [](const auto& a, const auto& b) {
        return a.second->lastAsked < b.second->lastAsked;
      });
      evicted.push_back(std::move(oldest->second));
      impl_->sessions.erase(oldest);
    }
    impl_->sessions[s->id] = s;
  }
  return s->id;
}

bool HlsSessions::serve(const std::string& id, std::string_view file, const std::string& n, Request& req, Response& res) {
  // Only playlist requests renew the session; fetching segments does not. Holding s keeps the
  // folder in place until the answer is written, even if the session leaves the map meanwhile.
  auto s = impl_->find(id, file == "playlist.m3u8");
  if (!s) return false;
  const std::string& dir = s->run->dir();
  if (file == "playlist.m3u8") {
    // A browser's own HLS player refuses a live playlist of fewer than three segments, so a new session
    // answers once it has three, or after 10 s once it has any: on a busy machine the first may take
    // longer than that to come, and a client still waiting for it is answered when it does (within a
    // minute). A client waiting here is asking for the session all along, so the wait keeps it alive
    // and its time runs from the answer.
    const TimePoint patience = Clock::now() + std::chrono::seconds(10);
    Ctx wait = withTimeout(req.ctx(), std::chrono::seconds(60));
    // When ffmpeg has ended or the wait is over, last grants one more look, because the playlist
    // may have grown since the previous read. That round answers with whatever segments there are,
    // or falls through to the 404.
    for (bool last = false;; last = last || s->run->ended() || !sleepCtx(wait, std::chrono::milliseconds(50))) {
      impl_->find(id, true);
      auto text = readWhole(dir + "/playlist.m3u8");
      std::size_t segments = text ? countOf(*text, "#EXTINF") : 0;
      // Three segments are answered at once, one or two only after the 10 s or in the last round,
      // and none keeps the loop going.
      if (segments >= 3 || (segments > 0 && (last || Clock::now() >= patience))) {
        res.headers().set("Content-Type", "application/vnd.apple.mpegurl");
        res.headers().set("Cache-Control", "no-cache");
        res.write(rewritePlaylist(*text, id));
        return true;
      }
      if (last) break;
    }
    // Still true, as the id is one of ours; false would send the caller on to the placeholder
    // sessions.
    textError(res, 404, "404 page not found");
    return true;
  }
  std::optional<std::string> bytes;
  if (file == "init.mp4") bytes = readWhole(dir + "/init.mp4");
  // A segment that ffmpeg has already deleted from the folder ends in the 404 below.
  if (file == "segment.m4s" && allDigits(n)) bytes = readWhole(fmt::format("{}/seg{}.m4s", dir, n));
  if (!bytes) {
    textError(res, 404, "404 page not found");
    return true;
  }
  res.headers().set("Content-Type", "video/mp4");
  res.write(*bytes);
  return true;
}

}  // namespace wv::fake
