/*
 * Turns text into a playable WAV clip and holds the voice settings and their defaults. Synthesize
 * cleans the text, asks engines() which engines may speak, and for each in turn looks in the clip
 * folder before calling synthWith; the first clip found or made is the answer. Wyoming samples get
 * a WAV header here, Home Assistant audio is fetched and converted by ffmpeg, and Piper writes a
 * file of its own. Clips are named by a hash of engine, voice settings and text, and a background
 * sweep removes those unused for a while. The sweep stamp and the secret key share mu_, while the
 * marks of who is talking have their own lock.
 */
#include "smarthome/voice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/clock.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/httpclient.h"
#include "base/log.h"
#include "base/process.h"
#include "base/random.h"
#include "base/root.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/registry.h"
#include "core/settings.h"
#include "net/http.h"
#include "net/url.h"
#include "smarthome/voicedl.h"
#include "smarthome/wyoming.h"
#include "store/db.h"
#include "streams/ffmpeg.h"

namespace wv {

using namespace std::chrono_literals;

// SaveVoiceCfg compares against this text, so after a change of wording a stored copy of the old
// one counts as the owner's own instructions.
const std::string_view kDefaultVoiceSystem =
    "You are the polite voice assistant at the front door of a family home. You speak to visitors through the "
    "doorbell speaker.\n"
    "- Keep every reply short and friendly: one or two plain sentences, no lists, no emoji.\n"
    "- Never say who lives here, who is home or not home, when anyone will be back, or that the house is empty.\n"
    "- Never unlock, open or disarm anything, and never say you will. You can't let anyone in.\n"
    "- Don't ask for or repeat codes, passwords or payment details.\n"
    "- Offer to take a message: ask the visitor's name and what it is about, then say the household will get "
    "the message.\n"
    "- If someone needs urgent help, tell them to call emergency services (000 in Australia).\n"
    "- When the visitor has left their message or says goodbye, say a short goodbye and end your reply with "
    "[END].";

namespace {

// The match is exact, case included. VoiceManager::Status lists the same three names for the
// settings card, so a new model has to be added in both places.
bool whisperModelKnown(std::string_view m) { return m == "tiny.en" || m == "base.en" || m == "small.en"; }

// The voice secret document.
struct VoiceSecret {
  // A key shorter than 32 bytes, a missing one included, is replaced by key().
  std::string Key;

  static constexpr auto jsonFields() { return json::fields(json::field("Key", &VoiceSecret::Key)); }
};

}  // namespace

VoiceCfg voiceCfg(DB& db) {
  VoiceCfg c;
  // Starting again from an empty record drops whatever a failed read may have left in c.
  if (!db.GetDoc("voice", "settings", c)) c = VoiceCfg{};  // an unreadable document: the defaults
  return withVoiceDefaults(std::move(c));
}

// Unknown engine names are left as they are, because engines() and Status treat a name they don't
// know like "auto". Filling the defaults twice changes nothing.
VoiceCfg withVoiceDefaults(VoiceCfg c) {
  if (c.Engine.empty()) c.Engine = "auto";
  if (c.STT.empty()) c.STT = "auto";
  if (c.Voice.empty()) c.Voice = std::string(kDefaultPiperVoice);
  if (!whisperModelKnown(c.WhisperModel)) c.WhisperModel = "base.en";
  if (trimUnicodeSpace(c.System).empty()) c.System = std::string(kDefaultVoiceSystem);
  if (c.AIWait < 1) c.AIWait = 6;
  return c;
}

// Works on its own copy, so the caller's record keeps its slashes and instructions. The voice,
// whisper model and sound formats are not checked here: piperVoice, withVoiceDefaults and
// cameraSoundFormat each fall back to a default for a value they don't know.
Status SaveVoiceCfg(DB& db, VoiceCfg c) {
  if (c.Engine != "" && c.Engine != "auto" && c.Engine != kEnginePiper && c.Engine != kEngineWyoming &&
      c.Engine != kEngineHA)
    return fail("unknown speech engine {}", quoteText(c.Engine));
  if (c.STT != "" && c.STT != "auto" && c.STT != "whisper" && c.STT != "wyoming")
    return fail("unknown listening engine {}", quoteText(c.STT));
  if (!c.SpeakerURL.empty()) {
    const std::optional<URL> u = parseURL(c.SpeakerURL);
    // The host is tested before the slashes come off, so an address that is only a scheme is
    // refused instead of being stored as "http:". The slashes must go because clip links, which
    // begin with one, are appended to a base address.
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->host.empty())
      return fail("the address speakers use should look like http://192.168.1.20:8600");
    while (!c.SpeakerURL.empty() && c.SpeakerURL.back() == '/') c.SpeakerURL.pop_back();
  }
  // Zero passes because it means unset: it is left out of the stored document and reads back as 6.
  if (c.AIWait < 0 || c.AIWait > 120) return fail("wait between 1 and 120 seconds for the AI");
  if (trimUnicodeSpace(c.System) == trimUnicodeSpace(kDefaultVoiceSystem)) c.System.clear();
  return db.PutDoc("voice", "settings", c);
}

namespace {

// Characters that speech engines would read out or stumble over: markup and emoji.
bool unspoken(char32_t c) {
  switch (c) {
    case '#': case '*': case '_': case '`': case '|': case '~': case '<': case '>':
      return true;
    default:
      // A heart typed as U+2764 U+FE0F loses both code points, the second being the selector that
      // asks for the emoji form. The last test has no upper end.
      return (c >= 0x2600 && c <= 0x27BF) || c == 0xFE0F || c >= 0x1F000;
  }
}

}  // namespace

// White space is only remembered, and written as one space when the next kept character arrives.
// In "Hi  *there* " the two spaces become one before the "t", the stars vanish, and the last space
// is never written, which leaves "Hi there".
std::string cleanSpeech(std::string_view text) {
  // Markup and emoji out, every run of white space one space.
  std::string out;
  out.reserve(text.size());
  // points counts characters while cut is a byte offset into out, so a cut never splits a
  // multi-byte character. It stays npos until the 400th character has been written.
  std::size_t points = 0, cut = std::string::npos;
  bool space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    auto c = nextCodePoint(text, i);
    if (!c) {
      ++i;  // not UTF-8: dropped
      continue;
    }
    if (unspoken(*c)) continue;
    if (isUnicodeSpace(*c)) {
      // White space before the first kept character is forgotten, so the result never starts with
      // a space.
      space = !out.empty();
      continue;
    }
    if (space) {
      out += ' ';
      if (++points == 400) cut = out.size();
      space = false;
    }
    out.append(text.substr(at, i - at));
    if (++points == 400) cut = out.size();
  }
  // A text of exactly 400 characters has cut equal to its size and stays whole.
  if (cut != std::string::npos && cut < out.size()) {
    out.resize(cut);
    // With a full stop at byte 350 the text ends there, 351 bytes long. If the last mark is at
    // byte 150, the text keeps its 400 characters and may end in mid-sentence, since going back
    // that far would lose too much. Searching bytes is sound because no byte of a multi-byte UTF-8
    // character equals an ASCII mark.
    const std::size_t mark = out.find_last_of(".!?");
    if (mark != std::string::npos && mark > 200) out.resize(mark + 1);
  }
  return std::string(trimUnicodeSpace(out));
}

// ---- WAV bytes ----

namespace {

// Lowest byte first, and only the low bytes asked for: 22050 is 0x5622, so two bytes give 22 56.
void putLE(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// The caller must have checked that four bytes exist at this offset. The cast to unsigned char
// keeps bytes from 0x80 up from being sign-extended into the higher ones.
uint32_t getLE32(std::string_view b, std::size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

// Overwrites four existing bytes and never lengthens the string, so the offset must leave room for
// them.
void setLE32(std::string& b, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

}  // namespace

// Writes the plain 44-byte header and then the samples. The size fields hold 32 bits, so the
// samples must stay at least 36 bytes short of 4 GiB. For 22050 Hz mono the block is 2 bytes and
// the byte rate 44100.
std::string wavPCM16(std::string_view samples, int rate, int channels) {
  std::string out;
  out.reserve(44 + samples.size());
  const auto n = static_cast<uint32_t>(samples.size());
  out += "RIFF";
  putLE(out, 36 + n, 4);
  out += "WAVEfmt ";
  putLE(out, 16, 4);
  putLE(out, 1, 2);
  putLE(out, static_cast<uint32_t>(channels), 2);
  putLE(out, static_cast<uint32_t>(rate), 4);
  // In a wide type: a rate and channel count a server sent may not fit their product in an int.
  const uint64_t blockAlign = static_cast<uint64_t>(static_cast<uint32_t>(channels)) * 2;
  putLE(out, static_cast<uint32_t>(static_cast<uint64_t>(static_cast<uint32_t>(rate)) * blockAlign), 4);
  putLE(out, static_cast<uint32_t>(blockAlign), 2);
  putLE(out, 16, 2);
  out += "data";
  putLE(out, n, 4);
  out.append(samples);
  return out;
}

// Seconds of sound, as data bytes divided by the byte rate: 88200 bytes at 44100 a second are 2
// seconds. Zero stands for anything that can't be played, and callers rely on it: Synthesize makes
// such a cached clip again and piperSay reports a failure.
double wavDuration(std::string_view wav) {
  if (wav.size() < 44 || wav.substr(0, 4) != "RIFF" || wav.substr(8, 4) != "WAVE") return 0;
  uint32_t byteRate = 0;
  for (std::size_t at = 12;;) {
    // The first test has to come first: with at past the end, the unsigned subtraction would wrap
    // to a huge number and the reads below would leave the buffer.
    if (at > wav.size() || wav.size() - at < 8) return 0;
    const std::string_view name = wav.substr(at, 4);
    const uint32_t size = getLE32(wav, at + 4);
    // The byte rate lies 8 bytes into the chunk's body, which is 16 from the chunk's start. It has
    // to be seen before the data chunk, or the duration is 0.
    if (name == "fmt " && at + 20 <= wav.size()) byteRate = getLE32(wav, at + 16);
    if (name == "data") {
      const std::size_t after = wav.size() - at - 8;
      // An encoder writing to a pipe can't go back to fill in the size and may leave 0xffffffff.
      // That, or a size larger than what follows, counts as everything up to the end.
      const std::size_t len = (size == 0xffffffffu || size > after) ? after : size;
      return byteRate == 0 ? 0 : static_cast<double>(len) / byteRate;
    }
    // Chunks are padded to an even length, so a body of 5 bytes moves on by 8 + 5 + 1 = 14.
    at += 8 + static_cast<std::size_t>(size) + (size & 1);
  }
}

// Needed for ffmpeg's output: written to a pipe, its header can't be corrected once the length is
// known. Anything that isn't RIFF, or has no bytes beyond a plain header, comes back unchanged.
std::string mendWAVSizes(std::string wav) {
  if (wav.size() <= 44 || wav.compare(0, 4, "RIFF") != 0) return wav;
  setLE32(wav, 4, static_cast<uint32_t>(wav.size() - 8));
  // The data chunk is found by walking the chunks, so a "data" inside another chunk's bytes is no match;
  // a chunk whose size runs past the end stops the walk there.
  for (std::size_t at = 12; wav.size() - at >= 8;) {
    if (wav.compare(at, 4, "data") == 0) {
      // The data chunk is taken to be the last one, so all the bytes after its header count as
      // sound.
      setLE32(wav, at + 4, static_cast<uint32_t>(wav.size() - at - 8));
      break;
    }
    const uint32_t size = getLE32(wav, at + 4);
    const std::size_t next = at + 8 + static_cast<std::size_t>(size) + (size & 1);
    // Stopping here keeps at within the string, which the subtraction in the loop's condition
    // depends on. The first half catches an offset that wrapped where size_t has 32 bits.
    if (next <= at || next > wav.size()) break;
    at = next;
  }
  return wav;
}

// ---- Synthesis and the clip cache ----

namespace {

// Clips never grow past the audio an engine may hand over: 32 MiB of Wyoming samples, or 20 MiB of Home
// Assistant audio converted.
constexpr std::size_t kMaxClip = kMaxClipBytes;
// 20 × 1,048,576 = 20,971,520 bytes, counted as Home Assistant sends them. The converted WAV has
// its own limit in toWAV.
constexpr std::size_t kMaxHAAudio = 20u << 20;
// Applies to each engine separately: three engines that all run into it take three minutes before
// Synthesize gives up.
constexpr auto kEngineLimit = 60s;
constexpr auto kHAFetchLimit = 30s;

// "<id>.wav" for a clip id of our own making.
std::string clipFile(std::string_view id) { return std::string(id) + ".wav"; }

// The bytes of an open file of at most max bytes; nothing when it can't be read.
std::optional<std::string> readFd(int fd, std::size_t max) {
  // The open descriptor is examined, not the name, so the size and the bytes belong to the same
  // file even if another clip is renamed over it meanwhile. Reading starts at the descriptor's
  // current position, so it must be freshly opened.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max) return std::nullopt;
  std::string out(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return out;
}

// 1500 ms becomes 1 second and 500,000,000 ns. The time must not be negative, since the remainder
// would then give a negative nanosecond part.
timespec wallTimespec(int64_t ms) {
  timespec t{};
  t.tv_sec = static_cast<time_t>(ms / 1000);
  t.tv_nsec = static_cast<long>(ms % 1000) * 1'000'000;
  return t;
}

// The default port of a link's scheme when it names none.
std::string portOf(const URL& u) {
  std::string p = u.port();
  if (!p.empty()) return p;
  if (u.scheme == "http") return "80";
  if (u.scheme == "https") return "443";
  return {};
}

// Whether link is at the same scheme, host and port as Home Assistant's address: only then may it carry
// the token.
bool sameOrigin(std::string_view link, std::string_view base) {
  const std::optional<URL> a = parseURL(link), b = parseURL(base);
  // An address that can't be parsed gives false, so the token stays behind in doubtful cases.
  // Comparing through portOf makes an https address without a port equal to the same one with
  // :443.
  return a && b && !a->scheme.empty() && a->scheme == b->scheme && equalFoldASCII(a->hostname(), b->hostname()) &&
         portOf(*a) == portOf(*b);
}

// haSay fills exactly one of engineID and platform, and the empty one is left out of the JSON.
struct TTSRequest {
  std::string message;
  bool cache = true;
  std::string engineID;
  std::string platform;

  static constexpr auto jsonFields() {
    using R = TTSRequest;
    return json::fields(json::field("message", &R::message), json::field("cache", &R::cache),
                        json::field("engine_id", &R::engineID, json::omitEmpty),
                        json::field("platform", &R::platform, json::omitEmpty));
  }
};

struct TTSAnswer {
  std::string url;
  std::string path;

  static constexpr auto jsonFields() {
    return json::fields(json::field("url", &TTSAnswer::url), json::field("path", &TTSAnswer::path));
  }
};

}  // namespace

VoiceManager::VoiceManager(VoiceServices s) : svc_(std::move(s)) {}

// Empty without services, and a path built on it would then start at the root of the file system.
// piperExe tests svc_ for itself, and Synthesize returns before it builds a path.
std::string VoiceManager::dir() const { return svc_ ? Root(svc_->dataDir).path({"voice"}) : std::string(); }

std::string VoiceManager::clipPath(std::string_view id) const { return dir() + "/clips/" + clipFile(id); }

// An engine named in the settings is returned alone, set up or not, so its own error reaches the
// owner and no other voice steps in. Otherwise the order is this server, Wyoming, Home Assistant.
// Piper is listed when the platform has a program for it, even before the download: its first
// attempt then fails quickly and the next engine speaks.
std::vector<std::string> VoiceManager::engines(const VoiceCfg& cfg) {
  if (cfg.Engine == kEnginePiper || cfg.Engine == kEngineWyoming || cfg.Engine == kEngineHA) return {cfg.Engine};
  std::vector<std::string> out;
  if (localSpeechWhy().empty()) out.emplace_back(kEnginePiper);
  if (!cfg.WyomingTTS.empty()) out.emplace_back(kEngineWyoming);
  if (!haTTSEntity(cfg).empty()) out.emplace_back(kEngineHA);
  return out;
}

// A failing engine adds its reason and the next one is tried. A clip folder that can't be written
// ends the call at once, because another engine's clip would have to go to the same place.
Result<Clip> VoiceManager::Synthesize(const Ctx& ctx, std::string_view text) {
  const std::string said = cleanSpeech(text);
  if (said.empty()) return fail("nothing to say");
  if (!svc_) return fail("no voice is set up yet: Settings › Smart home › Voice and speakers");
  const VoiceCfg cfg = svc_->db ? voiceCfg(*svc_->db) : withVoiceDefaults({});
  const std::vector<std::string> list = engines(cfg);
  if (list.empty()) return fail("no voice is set up yet: Settings › Smart home › Voice and speakers");
  sweep();
  const Root data(svc_->dataDir);
  std::vector<std::string> why;
  for (const std::string& engine : list) {
    Clip clip{.Text = said, .Engine = engine};
    // Hashing the cleaned text lets phrases that differ only in spacing or markup share a clip.
    // The voice settings are part of the hash, so choosing another voice never returns a clip
    // spoken by the old one.
    clip.ID = sha256Hex(engine + "|" + cfg.Voice + "|" + cfg.WyomingVoice + "|" + cfg.HATTS + "|" + said).substr(0, 20);
    clip.path = clipPath(clip.ID);
    const std::string name = clipFile(clip.ID);
    // Each engine looks up its own clip first. A clip is only ever renamed into place whole, so what is
    // found here is complete; one that does not play (damaged, or empty) is made again.
    if (auto fd = data.open({"voice", "clips", PathPart::of(name).value()}, O_RDONLY | O_CLOEXEC)) {
      if (auto bytes = readFd(fd->get(), kMaxClip)) {
        if (const double d = wavDuration(*bytes); d > 0) {
          // Taken from the same clock that sweep() measures a clip's age with.
          const timespec now = wallTimespec(svc_->time.wallMs());
          const timespec times[2] = {now, now};
          ::futimens(fd->get(), times);  // phrases in use stay in the cache
          clip.Dur = d;
          return clip;
        }
      }
    }
    auto wav = synthWith(ctx, engine, said, cfg);
    if (!wav) {
      why.push_back(wav.error().message());
      continue;
    }
    auto clips = data.makeDirs({"voice", "clips"}, 0755);
    if (!clips) return fail(std::move(clips.error()));
    // Written under a temporary name and renamed, so a racing synthesis or a player never reads half.
    if (wv::Status st = writeFileAtomicAt(clips->get(), dir() + "/clips", name, *wav, false, 0644); !st)
      return fail(std::move(st.error()));
    clip.Dur = wavDuration(*wav);
    return clip;
  }
  std::string joined;
  for (const std::string& w : why) joined += (joined.empty() ? "" : "; ") + w;
  return fail("couldn't make the speech: {}", joined);
}

Result<std::string> VoiceManager::synthWith(const Ctx& parent, std::string_view engine, std::string_view text,
                                            const VoiceCfg& cfg) {
  const Ctx ctx = withTimeout(parent, kEngineLimit);
  if (engine == kEngineWyoming) {
    auto sp = wyomingSynth(ctx, cfg.WyomingTTS, text, cfg.WyomingVoice);
    if (!sp) return fail(std::move(sp.error()));
    return wavPCM16(sp->Audio, sp->Rate, sp->Channels);
  }
  if (engine == kEngineHA) return haSay(ctx, text, cfg);
  if (engine == kEnginePiper) return piperSay(ctx, text, cfg);
  return fail("unknown speech engine");
}

void VoiceManager::sweep() {
  if (!svc_) return;
  {
    std::lock_guard lock(mu_);
    const TimePoint now = svc_->time.steady();
    // The stamp is set under the lock before any work starts, so simultaneous calls start one
    // sweep between them. A sweep that finds nothing or fails also waits out the full interval.
    // The steady clock keeps a corrected wall clock from changing that interval.
    if (swept_ && now - *swept_ < kSweepEvery) return;
    swept_ = now;
  }
  // The folder is captured by value but the clock by reference, so the services must outlive the
  // task.
  svc_->tasks.spawn([data = Root(svc_->dataDir), &time = svc_->time](const Ctx&) {
    auto clips = data.openDir({"voice", "clips"});
    if (!clips) return;  // no clips yet
    auto entries = data.list({"voice", "clips"});
    if (!entries) return;
    const int64_t oldest = time.wallMs() - std::chrono::duration_cast<std::chrono::milliseconds>(kClipKeep).count();
    for (const DirEntry& e : *entries) {
      struct stat st {};
      if (::fstatat(clips->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
      // There is no filter on names: everything old in the folder goes, leftover temporary files
      // included. A symbolic link is judged and removed itself, never its target, and a directory
      // goes only when it is empty.
      if (mtime < oldest) ::unlinkat(clips->get(), e.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
    }
  });
}

// Empty means Home Assistant can't speak, which engines() and haSay rely on. A target from the
// settings is used without looking for it in the entity list; with none set, the first "tts"
// entity is taken.
std::string VoiceManager::haTTSEntity(const VoiceCfg& cfg) {
  if (!svc_ || !svc_->devices) return {};
  const HACfg ha = svc_->reg.Settings()->HomeAssistant;
  if (!ha.Enabled || trimSpaceASCII(ha.URL).empty()) return {};
  if (!cfg.HATTS.empty()) return cfg.HATTS;
  for (const HAEntity& e : svc_->devices->haEntityList())
    if (e.Domain == "tts") return e.ID;
  return {};
}

// Works in three steps: Home Assistant is asked for a link to the speech, the audio is fetched
// from it, and toWAV converts it. The time limit set by synthWith spans all three.
Result<std::string> VoiceManager::haSay(const Ctx& ctx, std::string_view text, const VoiceCfg& cfg) {
  const std::string target = haTTSEntity(cfg);
  if (target.empty()) return fail("Home Assistant has no text-to-speech set up");
  TTSRequest req{.message = std::string(text)};
  (target.starts_with("tts.") ? req.engineID : req.platform) = target;
  const json::Raw body{json::encode(req)};
  json::Raw answer;
  if (wv::Status st = svc_->devices->haREST(ctx, "POST", "/api/tts_get_url", &body, &answer); !st)
    return fail(std::move(st.error()));
  TTSAnswer got;
  (void)json::decode(answer.text, got);
  const HACfg ha = svc_->reg.Settings()->HomeAssistant;
  std::string base(trimSpaceASCII(ha.URL));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The path is preferred and joined to the configured address, which this server is known to use;
  // the full url may carry a name that only resolves elsewhere. If the answer held neither, link
  // is empty and the next line reports it.
  const std::string link = got.path.empty() ? got.url : base + got.path;
  if (link.empty()) return fail("Home Assistant made no speech");

  HttpClient client;
  client.timeout = kHAFetchLimit;
  client.maxBody = kMaxHAAudio;
  client.truncateBody = true;
  HttpRequest get;
  get.url = link;
  // The long-lived token opens the whole house: it goes only to Home Assistant's own address, never to
  // whatever host a link in its answer names.
  if (sameOrigin(link, base)) get.headers.emplace_back("Authorization", "Bearer " + ha.Token);
  auto res = client.Do(ctx, get);
  if (!res) return fail(std::move(res.error()));
  if (res->status != 200) {
    const std::string reason = res->reason.empty() ? std::string(statusReason(res->status)) : res->reason;
    return fail("Home Assistant speech: {} {}", res->status, reason);
  }
  return toWAV(ctx, res->body);
}

// Makes 16-bit mono at 22050 Hz, 44100 bytes a second. Input and output go through pipes, so no
// temporary file is needed, but the sizes in the header have to be mended afterwards.
Result<std::string> VoiceManager::toWAV(const Ctx& ctx, std::string_view audio) {
  ChildSpec spec;
  spec.program = svc_ && !svc_->ffmpeg.empty() ? svc_->ffmpeg : std::string("ffmpeg");
  spec.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-i",  "pipe:0", "-ac",
               "1",            "-ar",       "22050", "-f",      "wav", "pipe:1"};
  spec.input = std::string(audio);
  spec.captureOutput = true;
  // A few MiB of compressed audio can decode to gigabytes: one byte past the cap is enough to tell.
  spec.outputLimit = clipLimit + 1;
  auto run = runChild(ctx, spec);
  if (!run) return fail("converting the speech: {}", run.error().message());
  // Tested before the exit status, so a run that passed the limit and also ended badly is reported
  // as too long.
  if (run->out.size() > clipLimit) return fail("converting the speech: the speech is too long");
  if (auto err = run->err()) return fail("converting the speech: {}", err->message());
  return mendWAVSizes(std::move(run->out));
}

// ---- Piper ----

std::vector<PiperVoice> piperVoices() {
  struct Row {
    const char* id;
    const char* name;
    const char* license;
  };
  // The first row is what piperVoice falls back to, so it should stay the same voice as
  // kDefaultPiperVoice.
  static constexpr Row kRows[] = {
      {"en_GB-alba-medium", "Alba (woman, Scottish)", "CC BY 4.0"},
      {"en_GB-cori-medium", "Cori (woman, English)", "CC BY 4.0"},
      {"en_GB-northern_english_male-medium", "Northern English man", "CC BY-SA 4.0"},
  };
  std::vector<PiperVoice> out;
  for (const Row& r : kRows) {
    const std::string id = r.id;
    out.push_back(PiperVoice{.ID = id, .Name = r.name, .License = r.license, .Model = piperVoiceFile(id + ".onnx"),
                             .Config = piperVoiceFile(id + ".onnx.json")});
  }
  return out;
}

// Never fails: an id that isn't in the list gives the first voice, which is why the list must not
// be empty.
PiperVoice piperVoice(std::string_view id) {
  std::vector<PiperVoice> list = piperVoices();
  for (PiperVoice& v : list)
    if (v.ID == id) return std::move(v);
  return std::move(list.front());
}

std::string localSpeechWhy() {
  const std::string platform = platformKey();
  if (piperProgram(platform)) return {};
  return "The speech programs aren't available for this kind of computer (" + platform +
         "). Use a speech server instead (below).";
}

Status VoiceManager::fetchTo(const Ctx& ctx, const std::string& name, const std::string& dest, const std::string& url,
                             std::string_view digest, int64_t size) {
  // The wv:: is needed: without it the name would find this member instead of the free function.
  return wv::fetchTo(dl, ctx, name, dest, url, digest, size);
}

Status VoiceManager::installArchive(const Ctx& ctx, const std::string& name, const std::string& folder,
                                    const std::string& url, std::string_view digest, int64_t size) {
  return wv::installArchive(dl, ctx, name, folder, url, digest, size);
}

std::string VoiceManager::piperExe() const { return svc_ ? findExeUnder(dir() + "/piper", "piper") : std::string(); }

std::pair<std::string, std::string> VoiceManager::voiceModel(std::string_view id) const {
  // Only an id of the voice list names a file: the setting is the owner's text and is never a path.
  const std::string base = dir() + "/voices/" + piperVoice(id).ID;
  return {base + ".onnx", base + ".onnx.json"};
}

// Ready means the program and both files of the chosen voice exist; their contents are not
// examined. Choosing another voice can therefore make this false again until EnsurePiper has
// fetched its files.
bool VoiceManager::piperReady(const VoiceCfg& cfg) {
  if (piperExe().empty()) return false;
  const auto [model, conf] = voiceModel(cfg.Voice);
  struct stat st {};
  return ::stat(model.c_str(), &st) == 0 && ::stat(conf.c_str(), &st) == 0;
}

// Each part already on disk is skipped, so a call after a failure goes on with what is missing,
// and a change of voice fetches only the new model and its config.
Status VoiceManager::EnsurePiper(const Ctx& ctx) {
  if (std::string why = localSpeechWhy(); !why.empty()) return fail("{}", why);
  if (!svc_) return fail("no voice folder");
  return dl.once(ctx, "piper", [&]() -> wv::Status {
    if (piperExe().empty()) {
      const std::optional<voiceFile> prog = piperProgram(platformKey());
      if (!prog) {
        const std::string why = localSpeechWhy();
        dl.set("piper", "error", 0, why);
        return fail("{}", why);
      }
      if (wv::Status st = installArchive(ctx, "piper", dir() + "/piper", prog->URL, prog->Sum, prog->Size); !st)
        return st;
    }
    // Read after the program is installed, so a voice chosen during that download is the one
    // fetched.
    const VoiceCfg cfg = svc_->db ? voiceCfg(*svc_->db) : withVoiceDefaults({});
    const PiperVoice v = piperVoice(cfg.Voice);
    const auto [model, conf] = voiceModel(v.ID);
    for (const auto& [path, file] : {std::pair{conf, v.Config}, std::pair{model, v.Model}}) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) continue;
      if (!file) {
        dl.set("piper", "error", 0, "this voice can't be downloaded");
        return fail("this voice can't be downloaded");
      }
      if (wv::Status s = fetchTo(ctx, "piper", path, file->URL, file->Sum, file->Size); !s) return s;
    }
    dl.set("piper", "ready", 0, "");
    if (svc_->db) svc_->db->Activity("info", "voice", "The voice (" + v.Name + ") is ready on this server");
    return {};
  });
}

// Doesn't wait for a missing voice: it starts the install and fails at once, which lets Synthesize
// go on to the next engine.
Result<std::string> VoiceManager::piperSay(const Ctx& ctx, std::string_view text, const VoiceCfg& cfg) {
  if (!piperReady(cfg)) {
    // One install in the background is enough: every synthesis meanwhile would otherwise start a thread
    // that only waits for it.
    if (svc_ && !dl.running("piper"))
      svc_->tasks.spawn([this](const Ctx& c) {
        // The task has its own context, so the end of the request that started it doesn't stop the
        // install. Nobody waits for the outcome, so a failure goes to the log.
        if (wv::Status st = EnsurePiper(c); !st) logf("voice: {}", st.error().message());
      });
    return fail("the voice is still downloading to this server (Settings › Smart home › Voice and speakers)");
  }
  const std::string exe = piperExe();
  const auto [model, conf] = voiceModel(cfg.Voice);
  (void)conf;
  std::string tmp = dir() + "/say-XXXXXX.wav";
  // The 4 is the length of ".wav", which mkstemps keeps while it replaces the X's in tmp. The file
  // is created empty, and Piper writes to it by name.
  const int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return fail(pathError("create", tmp, errno));
  ::close(fd);
  // Declared once the name is final and after tmp, so it is destroyed first and its reference
  // stays valid. Every return below removes the file.
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmp};

  ChildSpec spec;
  std::vector<std::string> args = {"--model", model, "--output_file", tmp};
  niceCmd(spec, exe, std::move(args));
  spec.dir = exe.substr(0, exe.rfind('/'));
  // Piper reads one utterance per line; cleanSpeech has already made the text a single line.
  spec.input = std::string(text) + "\n";
  spec.errLimit = 2048;
  auto run = runChild(ctx, spec);
  if (!run) return fail("piper: {}", run.error().message());
  if (auto err = run->err())
    return fail("{}", trimSpaceASCII("piper: " + err->message() + " " + lastLines(run->errTail, 2)));
  std::string wav;
  // A good exit status is not enough: if Piper wrote nothing, the empty file from mkstemps is
  // still there and has a duration of 0.
  if (!readWholeFile(tmp, wav, kMaxClip) || wavDuration(wav) <= 0) return fail("piper made no sound");
  return wav;
}

std::string VoiceManager::key() {
  // Held across the read and the write, so two first callers can't make two different keys.
  std::lock_guard lock(mu_);
  if (!secret_.empty()) return secret_;
  VoiceSecret doc;
  if (svc_ && svc_->db) (void)svc_->db->GetDoc("voice", "secret", doc);
  // Replacing the key invalidates links signed with the old one. randID(24) has to give at least
  // 32 characters, or the stored key would be replaced at every start.
  if (doc.Key.size() < 32) {
    doc.Key = randID(24);
    // A key that can't be stored still signs this run's links.
    if (svc_ && svc_->db) (void)svc_->db->PutDoc("voice", "secret", doc);
  }
  secret_ = doc.Key;
  return secret_;
}

// Gives a handle that marks this id as talking until it is destroyed, or nothing when the id is
// already marked.
std::optional<VoiceManager::Talking> VoiceManager::startTalking(std::string_view id) {
  std::lock_guard lock(talkMu_);
  if (!talking_.emplace(id).second) return std::nullopt;
  // The optional is built by moving from this temporary, which is destroyed while talkMu_ is still
  // held. The move must leave its v_ null, or the destructor would lock the same mutex again.
  return Talking(this, std::string(id));
}

// The manager must outlive its handles, and a live handle must not be destroyed by a thread that
// holds talkMu_.
VoiceManager::Talking::~Talking() {
  if (!v_) return;
  std::lock_guard lock(v_->talkMu_);
  v_->talking_.erase(id_);
}

}  // namespace wv

