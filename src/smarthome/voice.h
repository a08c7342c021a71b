// Speech: spoken alerts on speakers and browsers, and listening through camera microphones.
//
// VoiceManager is the one speech service of the server. It turns text into spoken clips (Synthesize),
// kept as WAV files in DataDir/voice/clips under a name made of the engine, the voice choices and the
// text, so a phrase the rules repeat is made once and then only looked up; clips unused for 48 hours
// are removed. Speak plays a clip on the open apps, camera speakers and Home Assistant media players
// at once (speakers.cpp); Listen and Transcribe hear camera microphones (listen.cpp).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/flight.h"
#include "base/json.h"
#include "smarthome/cliplink.h"
#include "smarthome/devices.h"
#include "smarthome/speech.h"
#include "smarthome/voicedl.h"
#include "smarthome/voice_routes.h"

namespace wv {

class DB;
class Hub;         // core/hub.h
class Registry;    // core/registry.h
class Request;
class Response;
struct Route;      // core/router.h
class TaskGroup;   // base/tasks.h
class TimeSource;  // base/clock.h
struct Camera;     // core/camera.h

// A spoken clip: a WAV file in the clip cache.
struct Clip {
  std::string ID;      // 20 lower-case hexadecimal digits
  std::string Text;    // the cleaned text that was spoken
  std::string Engine;  // "piper", "wyoming" or "homeassistant"
  double Dur = 0;      // playing time in seconds
  std::string path;    // the clip's file

  static constexpr auto jsonFields() {
    using R = Clip;
    return json::fields(json::field("id", &R::ID), json::field("text", &R::Text), json::field("engine", &R::Engine));
  }
};

// What the speech service takes from the rest of the server.
struct VoiceServices {
  Registry& reg;          // the settings: Home Assistant's address and token
  TaskGroup& tasks;       // the clean-up of old clips and downloads started in the background
  TimeSource& time;       // the sweep's hour and the clips' file times
  DB* db = nullptr;       // the voice settings, the clip-link key and the activity log
  std::string dataDir;    // the voice folder is <dataDir>/voice
  std::string ffmpeg = "ffmpeg";
  DeviceManager* devices = nullptr;  // Home Assistant's entity list and REST calls; none: no Home Assistant

  // ---- Clip links: where the server is reached from the home network ----
  int port = 8600;                          // the port the server listens on
  std::string publicHost;                   // the configured public host; empty: none
  std::function<std::string()> outboundIP;  // this machine's address on the home network; "" unknown

  // ---- Playing on speakers ----
  Hub* hub = nullptr;                         // the browser apps' live messages; none: the apps hear nothing
  std::string engineAPI = "127.0.0.1:1984";  // host:port of the streaming engine's API (camera speakers)
  std::function<bool()> aiReady;             // an AI account is there to use; none: never

  // ---- Listening ----
  int rtspPort = 0;  // the streaming engine's local re-streams, where camera microphones are heard
};

// The engines synthesis knows, in the order "auto" tries them.
inline constexpr std::string_view kEnginePiper = "piper";
inline constexpr std::string_view kEngineWyoming = "wyoming";
inline constexpr std::string_view kEngineHA = "homeassistant";

// How long a clip may go unused before the sweep removes it, and how often the sweep runs.
inline constexpr auto kClipKeep = std::chrono::hours(48);
inline constexpr auto kSweepEvery = std::chrono::hours(1);

// The largest clip synthesis hands over, in bytes.
inline constexpr std::size_t kMaxClipBytes = 256u << 20;

// 16-bit PCM samples as a WAV file: the 44-byte header, then the samples.
std::string wavPCM16(std::string_view samples, int rate, int channels);
// The playing time of WAV bytes in seconds; 0 when it can't be read. A data chunk whose size has every
// bit set or passes the end of the bytes (a WAV written to a pipe) counts the bytes that are there.
double wavDuration(std::string_view wav);
// A WAV written to a pipe carries no final sizes: the RIFF size and the data chunk's size are set from
// the bytes there are. Other bytes come back unchanged.
std::string mendWAVSizes(std::string wav);

// One voice of the Piper voice list, with its two files (none where the build pins no digest for one).
struct PiperVoice {
  std::string ID;
  std::string Name;
  std::string License;
  std::optional<voiceFile> Model;   // <id>.onnx
  std::optional<voiceFile> Config;  // <id>.onnx.json

  static constexpr auto jsonFields() {
    using R = PiperVoice;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name), json::field("license", &R::License));
  }
};

// The voices Piper can speak with, the default first.
std::vector<PiperVoice> piperVoices();
// The entry of the voice list with this id, else the first.
PiperVoice piperVoice(std::string_view id);

// Empty when this kind of computer has a Piper program to download, else why speech has to come from
// a speech server.
std::string localSpeechWhy();

class VoiceManager {
 public:
  VoiceManager() = default;  // a stand-in for tests: no folder, no settings, no engine works
  explicit VoiceManager(VoiceServices s);
  virtual ~VoiceManager() = default;
  VoiceManager(const VoiceManager&) = delete;
  VoiceManager& operator=(const VoiceManager&) = delete;

  // Makes the speech once and plays it on every speaker at once ("app", "camera:<id>", "ha:<entity>"),
  // returning when all are done. Fails only when no speech could be made and no speaker spoke.
  virtual Result<Spoken> Speak(const Ctx& ctx, std::string_view text, const std::vector<std::string>& speakers,
                               int volume);
  // Records the camera's microphone until the speaker stops or the seconds (1 to 30, else 10) run out.
  // Fails only when no sound came at all.
  virtual Result<Heard> Listen(const Ctx& ctx, const Camera& cam, int seconds);
  // The words of recorded speech.
  virtual Result<std::string> Transcribe(const Ctx& ctx, std::string_view audio);
  // The speakers that can talk: the apps first, then each enabled camera, then Home Assistant's media
  // players.
  virtual std::vector<Speaker> Speakers();

  // One conversation per speaker id (here a camera id). A conversation spans speech, listening and AI
  // requests, so it holds a mark rather than a lock: nobody ever waits for it. Gives the held mark,
  // which lets the speaker go when it is dropped, or nothing while that speaker is talking already.
  class Talking {
   public:
    Talking(Talking&& o) noexcept : v_(std::exchange(o.v_, nullptr)), id_(std::move(o.id_)) {}
    Talking& operator=(Talking&&) = delete;
    ~Talking();

   private:
    friend class VoiceManager;
    Talking(VoiceManager* v, std::string id) : v_(v), id_(std::move(id)) {}
    VoiceManager* v_;
    std::string id_;
  };
  std::optional<Talking> startTalking(std::string_view id);

  // ---- Synthesis and the clip cache ----
  // The voice folder, DataDir/voice.
  std::string dir() const;
  // The file of a clip in the cache.
  std::string clipPath(std::string_view id) const;
  // The clip for a text: the engines are tried in order, each first looking up its own clip in the
  // cache; the first that has or makes one gives it. Fails with "nothing to say" for a text that
  // cleans to nothing, with the no-voice text when no engine is set up, and with "couldn't make the
  // speech: " and every engine's reason joined by "; " when all failed.
  Result<Clip> Synthesize(const Ctx& ctx, std::string_view text);
  // The engine names to try: the one set, or for "auto" those set up, in the order piper, wyoming,
  // homeassistant.
  std::vector<std::string> engines(const VoiceCfg& cfg);
  // One engine, one try, within 60 seconds: WAV bytes.
  Result<std::string> synthWith(const Ctx& ctx, std::string_view engine, std::string_view text, const VoiceCfg& cfg);
  // Starts removing clips unused for kClipKeep, at most once per kSweepEvery (the first call always).
  void sweep();

  // Home Assistant's speech target: the haTts setting, else its first "tts" entity; empty when Home
  // Assistant is off, has no address, or has no speech.
  std::string haTTSEntity(const VoiceCfg& cfg);
  // Home Assistant speaks the text: the link it gives is fetched (with the token only when the link is
  // Home Assistant's own address) and the audio converted to WAV.
  Result<std::string> haSay(const Ctx& ctx, std::string_view text, const VoiceCfg& cfg);
  // ---- Piper, the speech program on this server ----
  // The Piper program under DataDir/voice/piper; empty when none is installed.
  std::string piperExe() const;
  // The model and model settings files of a voice of the list (an unknown id means the first voice).
  std::pair<std::string, std::string> voiceModel(std::string_view id) const;
  // Whether the program and both files of the chosen voice are there.
  bool piperReady(const VoiceCfg& cfg);
  // Installs what Piper lacks (program, then the chosen voice's files), one install at a time under the
  // download name "piper": a caller that finds one running waits for its outcome.
  wv::Status EnsurePiper(const Ctx& ctx);
  // Piper speaks the text with the chosen voice: WAV bytes. While Piper is not ready, its install is
  // started in the background and this fails at once.
  Result<std::string> piperSay(const Ctx& ctx, std::string_view text, const VoiceCfg& cfg);
  // Checked downloads reporting under a download name (smarthome/voicedl.h).
  wv::Status fetchTo(const Ctx& ctx, const std::string& name, const std::string& dest, const std::string& url,
                 std::string_view digest, int64_t size);
  wv::Status installArchive(const Ctx& ctx, const std::string& name, const std::string& folder, const std::string& url,
                        std::string_view digest, int64_t size);

  // The download states of the speech programs, by name ("piper", "whisper").
  voiceDownloads dl;

  // Audio in any format ffmpeg reads as a 22,050-Hz mono WAV with true sizes; a WAV longer than clipLimit
  // bytes fails with "converting the speech: the speech is too long".
  Result<std::string> toWAV(const Ctx& ctx, std::string_view audio);
  std::size_t clipLimit = kMaxClipBytes;  // lowered by tests

  // ---- Listening and transcription (smarthome/listen.cpp) ----
  // The whisper.cpp program: the first "whisper-cli" under DataDir/voice/whisper; empty when none.
  std::string whisperExe() const;
  // DataDir/voice/models/ggml-<model>.bin (a name not of the model list reads as "base.en").
  std::string whisperModelPath(std::string_view model) const;
  // Whether the program and the chosen model are both on disk.
  bool whisperReady(const VoiceCfg& cfg);
  // Installs what listening lacks (program, then the chosen model), one install at a time under the
  // download name "whisper": a caller that finds one running waits for its outcome.
  wv::Status EnsureWhisper(const Ctx& ctx);
  // One whisper.cpp run over the audio: its standard output. While whisper.cpp is not ready, its install
  // is started in the background and this fails at once.
  Result<std::string> whisperRun(const Ctx& ctx, std::string_view audio, const VoiceCfg& cfg);

  // The clip-link signing key: the 48-hex-digit text of the document "voice"/"secret", made on first
  // use (a stored key shorter than 32 characters is replaced).
  std::string key();

  // ---- Signed clip links (cliplink.cpp) ----
  // The path and query of a signed link to the clip as "wav" or "mp3", valid for lifetime from now.
  std::string clipLink(const Clip& clip, std::string_view ext, std::chrono::seconds lifetime);
  // The address smart speakers reach the server at, without a trailing slash: the speakerUrl setting,
  // else the home address, else http://<public host, outbound address or 127.0.0.1>:<port>.
  std::string lanBase();
  friend void hVoiceClip(VoiceManager& voice, Route& r);

  // ---- Playing on speakers ----
  // One speaker: the apps get a live message, a camera's speaker the clip through the streaming engine,
  // a media player a link to the clip (Home Assistant's own voice when it refuses to play it). The
  // volume (0 to 100, 0: as it is) is for media players only.
  wv::Status playOn(const Ctx& ctx, const Clip& clip, std::string_view speaker, int volume);
  // The streaming engine pushes the clip into the camera's two-way audio; returns once it has played.
  wv::Status playOnCamera(const Ctx& ctx, const Camera& cam, const Clip& clip);
  // Home Assistant speaks the text on the media player with its own voice.
  wv::Status haSpeakTTS(const Ctx& ctx, std::string_view player, std::string_view text, int volume);
  // What the voice settings card shows, computed afresh: JSON values by key.
  std::map<std::string, json::Raw> Status();

 private:
  std::optional<VoiceServices> svc_;

  std::mutex mu_;  // guards secret_ and swept_
  std::string secret_;
  std::optional<TimePoint> swept_;  // steady time of the last sweep

  std::mutex talkMu_;  // guards talking_ alone
  std::set<std::string, std::less<>> talking_;

  // MP3 copies under way, by clip id: one conversion per clip, the others wait for it.
  std::unique_ptr<Flights<bool>> mp3s_ = svc_ ? std::make_unique<Flights<bool>>(svc_->tasks) : nullptr;
};

// Registers the voice routes.
template <class Route>
void routesVoice(Route&& route, VoiceManager& voice, std::shared_ptr<const VoiceWeb> web) {
  // Players that hold no session fetch clips by their signed links; a first MP3 request waits for the copy.
  route("GET /api/voice/clip/{file}", "", [&voice](auto& r) { hVoiceClip(voice, r); },
        {.bodyLimit = 0, .longLived = true});
  route("GET /api/voice", "admin", [web](auto& r) { hVoiceGet(*web, r); }, {.bodyLimit = 0});
  route("PUT /api/voice", "admin", [web](auto& r) { hVoicePut(*web, r); }, {.bodyLimit = 64 << 10});
  route("POST /api/voice/download", "admin", [web](auto& r) { hVoiceDownload(*web, r); }, {.bodyLimit = 1 << 10});
  // Speaking waits for synthesis, the AI and every speaker (up to 90 s); a preview for synthesis (60 s).
  route("POST /api/voice/test", "admin", [web](auto& r) { hVoiceTest(*web, r); },
        {.bodyLimit = 16 << 10, .longLived = true});
  route("GET /api/voice/preview", "admin", [web](auto& r) { hVoicePreview(*web, r); },
        {.bodyLimit = 0, .longLived = true});
  route("GET /api/rules/who", "admin", [web](auto& r) { hRulesWho(*web, r); }, {.bodyLimit = 0});
}

}  // namespace wv
