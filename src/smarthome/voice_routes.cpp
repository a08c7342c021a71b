/*
 * Answers the admin requests for voice settings, speech downloads, spoken tests, previews and the
 * list of named identities. The handlers keep no state of their own: each works through the
 * VoiceWeb it is given, which leads to the VoiceManager, the database and the background tasks.
 * Reading and saving settings end in the same reply. A download is answered while it still runs,
 * whereas a test or preview holds its request until the speech is done or its deadline passes.
 */
#include "smarthome/voice_routes.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/log.h"
#include "base/tasks.h"
#include "core/router.h"
#include "net/api.h"
#include "store/db.h"
#include "smarthome/voice.h"

namespace wv {
namespace {

constexpr auto kVoiceTestLimit = std::chrono::seconds(90);
constexpr auto kVoicePreviewLimit = std::chrono::seconds(60);
constexpr auto kPreviewLinkLife = std::chrono::seconds(600);

struct VoiceReply {
  VoiceCfg Settings;
  std::string DefaultSystem;
  std::map<std::string, json::Raw> Status;

  static constexpr auto jsonFields() {
    using R = VoiceReply;
    return json::fields(json::field("settings", &R::Settings), json::field("defaultSystem", &R::DefaultSystem),
                        json::field("status", &R::Status));
  }
};

void writeVoice(const VoiceWeb& w, Response& res) {
  // The settings are read back from the database, so the reply to a save shows what was stored,
  // not what was sent.
  writeJSON(res, 200, VoiceReply{voiceCfg(w.db), std::string(kDefaultVoiceSystem), w.voice.Status()});
}

struct DownloadReq {
  std::string What;
  static constexpr auto jsonFields() { return json::fields(json::field("what", &DownloadReq::What)); }
};

struct VoiceTestReq {
  std::string Text;
  std::vector<std::string> Speakers;
  int Volume = 0;
  std::string AI;
  std::string Name;
  std::string Camera;

  static constexpr auto jsonFields() {
    using R = VoiceTestReq;
    return json::fields(json::field("text", &R::Text), json::field("speakers", &R::Speakers),
                        json::field("volume", &R::Volume), json::field("ai", &R::AI), json::field("name", &R::Name),
                        json::field("camera", &R::Camera));
  }
};

// Said is the line that was spoken, which can differ from the text in the request.
struct VoiceTestReply {
  std::string Said;
  std::string How;
  std::vector<SpeakResult> Results;

  static constexpr auto jsonFields() {
    using R = VoiceTestReply;
    return json::fields(json::field("said", &R::Said), json::field("how", &R::How),
                        json::field("results", &R::Results));
  }
};

struct PreviewReply {
  std::string URL;
  std::string Text;
  std::string Engine;

  static constexpr auto jsonFields() {
    using R = PreviewReply;
    return json::fields(json::field("url", &R::URL), json::field("text", &R::Text),
                        json::field("engine", &R::Engine));
  }
};

struct Who {
  int64_t ID = 0;
  std::string Name;
  std::string Kind;
  std::string Sub;

  static constexpr auto jsonFields() {
    using R = Who;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name), json::field("kind", &R::Kind),
                        json::field("sub", &R::Sub, json::omitEmpty));
  }
};

struct WhoReply {
  bool On = false;
  std::vector<Who> List;

  static constexpr auto jsonFields() {
    using R = WhoReply;
    return json::fields(json::field("on", &R::On), json::field("who", &R::List));
  }
};

// Every identity the owner has named; a row that can't be read is skipped and a failed query gives none.
std::vector<Who> namedWho(DB& db) {
  auto rows = db.rows(
      "SELECT id,kind,sub,name FROM identities WHERE named=1 ORDER BY kind, name COLLATE NOCASE");
  if (!rows) return {};
  std::vector<Who> out;
  while (rows->next()) {
    const Row r = rows->row();
    // Columns follow the SELECT: id, kind, sub, name. Only sub may be null; it becomes an empty
    // string, which the JSON then leaves out.
    if (r.columns() != 4 || !r.isInteger(0) || r.isNull(1) || r.isNull(3)) continue;
    out.push_back({r.int64(0), r.text(3), r.text(1), r.isNull(2) ? std::string() : r.text(2)});
  }
  // A read error ends the loop just as the last row does, so without this check a partial list
  // would pass for the whole one.
  if (rows->err()) return {};
  return out;
}

}  // namespace

void hVoiceGet(const VoiceWeb& w, Route& r) { writeVoice(w, r.res); }

void hVoicePut(const VoiceWeb& w, Route& r) {
  // Starts from the defaults, not from the stored settings.
  VoiceCfg cfg;
  if (auto st = readJSON(r.req, cfg); !st) return writeErr(r.res, 400, st.error());
  if (auto st = w.save(std::move(cfg)); !st) return writeErr(r.res, 400, st.error());
  w.db.Activity("info", "settings", "Voice and speakers saved by " + (r.user ? r.user->Username : std::string()));
  writeVoice(w, r.res);
}

void hVoiceDownload(const VoiceWeb& w, Route& r) {
  DownloadReq body;
  (void)readJSON(r.req, body);  // a body that does not decode asks for the voice
  if (const std::string why = w.localWhy ? w.localWhy() : localSpeechWhy(); !why.empty()) {
    return writeErr(r.res, 400, why);
  }
  // The task can outlive this request, so it captures the voice service and database themselves,
  // and works out the choice before body is gone.
  VoiceManager& voice = w.voice;
  DB& db = w.db;
  // Progress shows in the status's download states; a failure reaches the owner through the activity log.
  w.tasks.spawn([&voice, &db, listen = body.What == "listen"](const Ctx& ctx) {
    // Only "listen" picks Whisper; any other value installs Piper. A repeated request waits for
    // the running install's outcome instead of starting a second one.
    const Status st = listen ? voice.EnsureWhisper(ctx) : voice.EnsurePiper(ctx);
    if (st) return;
    logf("voice download: {}", st.error().message());
    db.Activity("warn", "voice", "Voice download failed: " + st.error().message());
  });
  writeOK(r.res);
}

void hVoiceTest(const VoiceWeb& w, Route& r) {
  VoiceTestReq body;
  if (auto st = readJSON(r.req, body); !st) return writeErr(r.res, 400, st.error());
  if (body.Speakers.empty()) body.Speakers = {"app"};
  // 150 becomes 100 and -5 becomes 0, which leaves a media player's volume as it is.
  const int volume = std::clamp(body.Volume, 0, 100);
  // One deadline covers both composing the line and speaking it, so a slow first step leaves less
  // time for the second.
  const Ctx ctx = withTimeout(r.req.ctx(), kVoiceTestLimit);
  const TestLine line = w.testLine(ctx, body.Text, body.AI, body.Name, body.Camera, voiceCfg(w.db));
  // This fails only when no speaker spoke, so a 200 reply may still include speakers that failed.
  auto spoken = w.voice.Speak(ctx, line.line, body.Speakers, volume);
  if (!spoken) return writeErr(r.res, 400, spoken.error());
  w.db.Activity("info", "voice", "Test: said \u201c" + line.line + "\u201d");
  writeJSON(r.res, 200, VoiceTestReply{line.line, line.how, std::move(spoken->Results)});
}

void hVoicePreview(const VoiceWeb& w, Route& r) {
  const Ctx ctx = withTimeout(r.req.ctx(), kVoicePreviewLimit);
  auto clip = w.voice.Synthesize(ctx, r.req.queryValue("text"));
  if (!clip) return writeErr(r.res, 400, clip.error());
  // The text returned is the cleaned one. The MP3 copy may only be made when the link is first
  // fetched, outside this request's deadline.
  writeJSON(r.res, 200, PreviewReply{w.voice.clipLink(*clip, "mp3", kPreviewLinkLife), clip->Text, clip->Engine});
}

void hRulesWho(const VoiceWeb& w, Route& r) {
  // An unset peopleOn counts as off, and the names are sent either way.
  writeJSON(r.res, 200, WhoReply{w.peopleOn && w.peopleOn(), namedWho(w.db)});
}

}  // namespace wv
