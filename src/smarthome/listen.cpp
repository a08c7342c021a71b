#include "smarthome/listen.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/camera.h"
#include "smarthome/speech.h"
#include "smarthome/voice.h"
#include "smarthome/voicedl.h"
#include "smarthome/wyoming.h"
#include "store/db.h"
#include "streams/ffmpeg.h"
#include "streams/names.h"

namespace wv {

// ---- The detector ----

vad newVAD(int seconds) {
  vad v;
  v.frameLimit = static_cast<int>(seconds / 0.03);
  return v;
}

double frameRMS(std::span<const int16_t> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (const int16_t s : samples) sum += static_cast<double>(s) * s;
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

bool vad::feed(std::span<const int16_t> frame) {
  ++frames;
  const double level = frameRMS(frame);
  if (noise < 0) noise = level;
  const double threshold = std::max(3 * noise, 400.0);
  if (level > threshold) {
    ++loud;
    quiet = 0;
    if (loud >= 6) heard = true;
  } else {
    // Only quiet frames teach the noise level: speech must not raise the bar it is measured against.
    noise = 0.95 * noise + 0.05 * level;
    ++quiet;
    if (!heard && quiet > 10) loud = 0;
  }
  if (heard) return quiet >= endLimit || frames >= frameLimit;
  return frames >= waitLimit || frames >= frameLimit;
}

// ---- Listening ----

namespace {

constexpr std::size_t kListenErrTail = 1024;
constexpr std::size_t kWhisperErrTail = 2048;
// A transcript of 30 s of speech is a few hundred bytes; this only bounds a program gone wrong.
constexpr std::size_t kMaxTranscript = 1u << 20;

bool whisperModelName(std::string_view m) { return m == "tiny.en" || m == "base.en" || m == "small.en"; }

}  // namespace

Result<Heard> VoiceManager::Listen(const Ctx& parent, const Camera& cam, int seconds) {
  if (seconds < 1) seconds = 10;
  if (seconds > 30) seconds = 30;
  const Ctx ctx = withTimeout(parent, std::chrono::seconds(seconds + 8));
  const std::string source = restreamURL(svc_ ? svc_->rtspPort : 0, StreamName(cam, "main"), "audio");
  ChildSpec spec;
  niceCmd(spec, svc_ && !svc_->ffmpeg.empty() ? svc_->ffmpeg : std::string("ffmpeg"),
          {"-hide_banner", "-loglevel", "error", "-nostdin", "-rtsp_transport", "tcp", "-i", source, "-vn", "-ac", "1",
           "-ar", "16000", "-t", std::to_string(seconds + 1), "-f", "s16le", "pipe:1"});
  spec.errLimit = kListenErrTail;
  spec.grace = Duration::zero();  // a listen that has what it needs has no use for ffmpeg's goodbye

  Heard heard;
  heard.Audio.reserve(static_cast<std::size_t>(seconds) * kListenRate * 2 + kVADFrameBytes);
  vad det = newVAD(seconds);
  std::string partial;  // the start of the next frame
  partial.reserve(kVADFrameBytes);
  bool stopped = false;
  Child* running = nullptr;  // set before wait, the only caller of onOutput
  spec.onOutput = [&](std::string_view bytes) {
    while (!bytes.empty() && !stopped) {
      const std::size_t take = std::min(bytes.size(), kVADFrameBytes - partial.size());
      partial.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (partial.size() < kVADFrameBytes) return;
      heard.Audio.append(partial);
      std::array<int16_t, kVADSamples> samples;
      for (std::size_t i = 0; i < kVADSamples; ++i)
        samples[i] = static_cast<int16_t>(static_cast<uint16_t>(static_cast<unsigned char>(partial[2 * i])) |
                                          static_cast<uint16_t>(static_cast<unsigned char>(partial[2 * i + 1])) << 8);
      partial.clear();
      if (det.feed(samples)) {
        stopped = true;
        running->stop();
      }
    }
  };
  auto child = Child::start(spec);
  if (!child) {
    ctx.cancel();
    return fail(std::move(child.error()));
  }
  running = &*child;
  // Ends with the stream, with ffmpeg, with the time limit, or when the detector has heard enough; a
  // partial last frame is dropped.
  const ChildExit end = child->wait(ctx);
  ctx.cancel();
  if (heard.Audio.empty()) {
    const std::string name = cam.Name.empty() ? cam.ID : cam.Name;
    return fail("{}", trimSpaceASCII(fmt::format("{}'s microphone didn't send sound {}", name,
                                                 trimSpaceASCII(lastLines(end.errTail, 1)))));
  }
  heard.Speech = det.heard;
  return heard;
}

// ---- Transcription ----

std::vector<std::string> sttEngines(const VoiceCfg& cfg) {
  if (cfg.STT == "whisper" || cfg.STT == "wyoming") return {cfg.STT};
  std::vector<std::string> out;
  if (localSpeechWhy().empty()) out.emplace_back("whisper");
  if (!cfg.WyomingSTT.empty()) out.emplace_back("wyoming");
  return out;
}

std::string cleanTranscript(std::string_view text) {
  // One depth for both bracket kinds: what is inside any brackets is the engine's note, not speech.
  std::string kept;
  kept.reserve(text.size());
  int depth = 0;
  for (const char c : text) {
    if (c == '(' || c == '[') {
      ++depth;
    } else if (c == ')' || c == ']') {
      if (depth > 0) --depth;
    } else if (depth == 0) {
      kept += c;
    }
  }
  std::string out;
  out.reserve(kept.size());
  bool space = false;
  for (std::size_t i = 0; i < kept.size();) {
    const std::size_t at = i;
    const auto c = nextCodePoint(kept, i);
    if (!c) ++i;  // not UTF-8: kept as it is
    if (c && isUnicodeSpace(*c)) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out.append(kept, at, i - at);
  }
  return out;
}

Result<std::string> VoiceManager::Transcribe(const Ctx& ctx, std::string_view audio) {
  const VoiceCfg cfg = svc_ && svc_->db ? voiceCfg(*svc_->db) : withVoiceDefaults({});
  const std::vector<std::string> list = sttEngines(cfg);
  if (list.empty()) return fail("listening isn't set up: Settings › Smart home › Voice and speakers");
  std::string why;
  for (const std::string& engine : list) {
    Result<std::string> text = engine == "whisper" ? whisperRun(ctx, audio, cfg)
                                                   : wyomingTranscribe(ctx, cfg.WyomingSTT, audio, "en");
    if (text) return cleanTranscript(*text);
    why += (why.empty() ? "" : "; ") + text.error().message();
  }
  return fail("couldn't understand the speech: {}", why);
}

// ---- whisper.cpp ----

std::string VoiceManager::whisperExe() const {
  return svc_ ? findExeUnder(dir() + "/whisper", "whisper-cli") : std::string();
}

std::string VoiceManager::whisperModelPath(std::string_view model) const {
  // Only a name of the model list names a file: the setting is the owner's text and is never a path.
  return dir() + "/models/ggml-" + std::string(whisperModelName(model) ? model : "base.en") + ".bin";
}

bool VoiceManager::whisperReady(const VoiceCfg& cfg) {
  if (whisperExe().empty()) return false;
  struct stat st {};
  return ::stat(whisperModelPath(cfg.WhisperModel).c_str(), &st) == 0;
}

Status VoiceManager::EnsureWhisper(const Ctx& ctx) {
  if (std::string why = localSpeechWhy(); !why.empty()) return fail("{}", why);
  if (!svc_) return fail("no voice folder");
  const VoiceCfg cfg = svc_->db ? voiceCfg(*svc_->db) : withVoiceDefaults({});
  return dl.once(ctx, "whisper", [&]() -> wv::Status {
    if (whisperExe().empty()) {
      const std::string platform = platformKey();
      const std::optional<voiceFile> prog = whisperProgram(platform);
      if (!prog) {
        const std::string why = "listening isn't available for " + platform;
        dl.set("whisper", "error", 0, why);
        return fail("{}", why);
      }
      if (wv::Status st = installArchive(ctx, "whisper", dir() + "/whisper", prog->URL, prog->Sum, prog->Size); !st)
        return st;
    }
    const std::string model = whisperModelPath(cfg.WhisperModel);
    if (struct stat st {}; ::stat(model.c_str(), &st) != 0) {
      const std::optional<voiceFile> file = whisperModel(cfg.WhisperModel);
      // A model the build pins no digest for is refused by the checked download itself.
      const voiceFile f = file.value_or(voiceFile{});
      if (wv::Status s = fetchTo(ctx, "whisper", model, f.URL, f.Sum, f.Size); !s) return s;
    }
    dl.set("whisper", "ready", 0, "");
    if (svc_->db) svc_->db->Activity("info", "voice", "Listening (speech to text) is ready on this server");
    return {};
  });
}

namespace {

// The path as seen from any folder; unchanged when it can't be worked out.
std::string absolutePath(const std::string& p) {
  std::error_code ec;
  auto a = std::filesystem::absolute(p, ec);
  return ec ? p : a.string();
}

}  // namespace

Result<std::string> VoiceManager::whisperRun(const Ctx& ctx, std::string_view audio, const VoiceCfg& cfg) {
  // While an install runs, the program on disk may be half unpacked: it is not run until the install ends.
  if (!whisperReady(cfg) || dl.running("whisper")) {
    // The install runs on its own, under the server's tasks rather than this caller's context: a
    // transcription never waits for a download, and one running install is enough.
    const dlState last = dl.get("whisper");
    if (svc_ && !dl.running("whisper"))
      svc_->tasks.spawn([this](const Ctx& c) {
        if (wv::Status st = EnsureWhisper(c); !st) logf("voice: {}", st.error().message());
      });
    // After an install that failed, saying it is still downloading would be untrue: its reason is told.
    if (last.state == "error" && !last.error.empty()) return fail("{}", last.error);
    return fail("listening is still downloading to this server");
  }
  // The program runs in its own folder: every path it is given must not depend on ours.
  const std::string exe = absolutePath(whisperExe());
  std::string wav = absolutePath(dir()) + "/heard-XXXXXX.wav";
  const int fd = ::mkstemps(wav.data(), 4);
  if (fd < 0) return fail(pathError("create", wav, errno));
  struct Remove {
    const std::string& path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{wav};
  const int werr = writeAll(fd, wavPCM16(audio, kListenRate, 1));
  ::close(fd);
  if (werr != 0) return fail(pathError("write", wav, werr));

  const unsigned cpus = std::thread::hardware_concurrency();
  const unsigned threads = std::clamp(cpus / 2, 1u, 4u);
  ChildSpec spec;
  niceCmd(spec, exe,
          {"-m", absolutePath(whisperModelPath(cfg.WhisperModel)), "-f", wav, "-l", "en", "-nt", "-np", "-t",
           std::to_string(threads)});
  spec.dir = exe.substr(0, exe.rfind('/'));
  spec.captureOutput = true;
  spec.outputLimit = kMaxTranscript;
  spec.errLimit = kWhisperErrTail;
  auto run = runChild(ctx, spec);
  if (!run) return fail("whisper: {}", run.error().message());
  if (auto err = run->err())
    return fail("{}", trimSpaceASCII("whisper: " + err->message() + " " + lastLines(run->errTail, 2)));
  return std::move(run->out);
}

}  // namespace wv
