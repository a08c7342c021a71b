#include "smarthome/cliplink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/files.h"
#include "base/flight.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/process.h"
#include "base/root.h"
#include "core/registry.h"
#include "core/router.h"
#include "core/settings.h"
#include "core/settings_values.h"
#include "net/api.h"
#include "net/webui.h"
#include "smarthome/voice.h"
#include "store/db.h"

namespace wv {

using namespace std::chrono_literals;

namespace {

// How long one MP3 conversion may take.
constexpr Duration kMP3Limit = 20s;

constexpr std::string_view kLinkRefused = "this link has expired";
constexpr std::string_view kNoClip = "no such speech";

// A clip identifier: exactly 20 lower-case hexadecimal digits, so it is a plain file name as it stands.
bool isClipID(std::string_view s) {
  if (s.size() != 20) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The decimal integer of the whole text; 0 for anything else.
int64_t decimalOrZero(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

int64_t unixSeconds(int64_t ms) { return ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000); }

}  // namespace

std::string clipSig(std::string_view key, std::string_view id, int64_t exp) {
  const std::string mac = hmacSha256(key, std::string(id) + "|" + std::to_string(exp));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(32, '\0');
  for (std::size_t i = 0; i < 16; ++i) {
    const auto b = static_cast<unsigned char>(mac[i]);
    out[2 * i] = kHex[b >> 4];
    out[2 * i + 1] = kHex[b & 0x0f];
  }
  return out;
}

std::string VoiceManager::clipLink(const Clip& clip, std::string_view ext, std::chrono::seconds lifetime) {
  const int64_t exp = unixSeconds(svc_ ? svc_->time.wallMs() : nowMs()) + lifetime.count();
  return fmt::format("/api/voice/clip/{}.{}?exp={}&sig={}", clip.ID, ext, exp, clipSig(key(), clip.ID, exp));
}

std::string VoiceManager::lanBase() {
  if (!svc_) return "http://127.0.0.1:8600";
  // Saving the setting checked it and dropped its trailing slashes.
  if (svc_->db) {
    if (VoiceCfg cfg = voiceCfg(*svc_->db); !cfg.SpeakerURL.empty()) return cfg.SpeakerURL;
  }
  std::string home = homeURL(*svc_->reg.Settings());
  while (!home.empty() && home.back() == '/') home.pop_back();
  if (home.starts_with("http")) return home;
  std::string host = svc_->publicHost;
  if (host.empty() && svc_->outboundIP) host = svc_->outboundIP();
  if (host.empty()) host = "127.0.0.1";
  return fmt::format("http://{}:{}", host, svc_->port);
}

void hVoiceClip(VoiceManager& voice, Route& r) {
  const std::string_view file = r.param("file");
  const std::size_t slash = file.rfind('/');
  std::size_t dot = file.rfind('.');
  if (dot != std::string_view::npos && slash != std::string_view::npos && dot < slash) dot = std::string_view::npos;
  const std::string_view name = file.substr(0, dot);
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : file.substr(dot);
  const int64_t exp = decimalOrZero(r.req.queryValue("exp"));
  const std::string sig = r.req.queryValue("sig");

  // Every fault of the link looks the same from outside, so a prober learns nothing about which part
  // failed; the signature is compared in time that depends on neither text.
  const int64_t now = unixSeconds(voice.svc_ ? voice.svc_->time.wallMs() : nowMs());
  const bool valid = isClipID(name) && (ext == ".wav" || ext == ".mp3") && exp >= now &&
                     sameSecret(sig, clipSig(voice.key(), name, exp));
  if (!valid) return writeErr(r.res, 403, kLinkRefused);
  if (!voice.svc_) return writeErr(r.res, 404, kNoClip);

  const Root data(voice.svc_->dataDir);
  const std::string id(name);
  const std::string wavName = id + ".wav", mp3Name = id + ".mp3";
  auto openClip = [&](const std::string& fileName) {
    return data.open({"voice", "clips", PathPart::of(fileName).value()}, O_RDONLY | O_CLOEXEC);
  };
  // Held open from here, so a sweep that removes the clip meanwhile does not cut the answer short.
  auto wav = openClip(wavName);
  if (!wav) return writeErr(r.res, 404, kNoClip);

  std::string_view type = "audio/wav";
  Result<Fd> chosen = std::move(wav);
  if (ext == ".mp3") {
    auto mp3 = openClip(mp3Name);
    if (!mp3) {
      // One conversion per clip: requests that come while it runs wait for it and get its copy. It runs
      // on the manager's tasks, so a requester that leaves does not cut it short for the others, and its
      // output takes the final name only when whole.
      const std::string clips = voice.dir() + "/clips";
      const std::string program = voice.svc_->ffmpeg.empty() ? std::string("ffmpeg") : voice.svc_->ffmpeg;
      auto work = [data, clips, program, id, wavName, mp3Name](const Ctx& group) -> Result<bool> {
        auto folder = data.openDir({"voice", "clips"});
        if (!folder) return fail(std::move(folder.error()));
        struct stat st {};
        if (::fstatat(folder->get(), mp3Name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;  // just made
        const std::string partName = mp3Name + ".part.mp3";
        ChildSpec spec;
        spec.program = program;
        spec.args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-y",   "-i",  clips + "/" + wavName,
                     "-ac",          "1",         "-ar",   "44100",    "-b:a", "96k", clips + "/" + partName};
        spec.grace = Duration::zero();  // a conversion out of time is stopped at once, never finished
        const Ctx limit = withTimeout(group, kMP3Limit);
        auto run = runChild(limit, spec);
        std::optional<Error> err;
        if (!run)
          err = std::move(run.error());
        else
          err = run->err();
        // A program that exits cleanly on being stopped may leave a cut-short file: out of time is a failure.
        if (!err && limit.done()) err = Error("the conversion ran out of time");
        if (!err && ::renameat(folder->get(), partName.c_str(), folder->get(), mp3Name.c_str()) != 0)
          err = pathError("rename", clips + "/" + partName, errno);
        if (err) {
          ::unlinkat(folder->get(), partName.c_str(), 0);
          return fail(std::move(*err));
        }
        return true;
      };
      if (auto made = voice.mp3s_->join(withTimeout(r.req.ctx(), kMP3Limit), id, work); !made)
        logf("voice: mp3: {} (sending the WAV)", made.error().message());
      mp3 = openClip(mp3Name);
    }
    if (mp3) {
      type = "audio/mpeg";
      chosen = std::move(mp3);
    }
  }
  r.res.headers().set("Content-Type", type);
  r.res.headers().set("Cache-Control", "private, max-age=600");
  if (!serveFile(r.req, r.res, chosen->get(), ServeOptions{.contentType = type})) writeErr(r.res, 404, kNoClip);
}

}  // namespace wv
