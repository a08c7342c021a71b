// Speech as the rest of the server uses it: the voice settings, what speaking and listening give back,
// and the cleaning of spoken text (the speech service itself is VoiceManager, smarthome/voice.h).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace wv {

class DB;

// The voice settings (document "voice"/"settings"): every choice about speaking and listening. Nothing
// caches them; each use reads them afresh, so a saved change applies to the next use.
struct VoiceCfg {
  std::string Engine;        // "auto" (empty reads so), "piper", "wyoming" or "homeassistant"
  std::string Voice;         // Piper voice id; empty reads as "en_GB-alba-medium"
  std::string WyomingTTS;    // host:port of a Wyoming speech server for synthesis
  std::string WyomingVoice;  // voice name sent to it; empty: the server's own default
  std::string HATTS;         // Home Assistant speech target ("tts.x" or an older platform name)
  std::string STT;           // "auto" (empty reads so), "whisper" or "wyoming"
  std::string WyomingSTT;    // host:port of a Wyoming speech-to-text server
  std::string WhisperModel;  // "tiny.en", "base.en" or "small.en"; anything else reads as "base.en"
  std::string SpeakerURL;    // base address smart speakers fetch clips from; empty: derived
  std::map<std::string, std::string> Codecs;  // camera id -> sound format of its speaker
  bool AllowLocks = false;   // rules may lock, unlock, open and disarm
  std::string System;        // standing instructions for doorbell conversations
  std::string AIWith;        // AI account for greetings and conversations; empty: the default
  int AIWait = 0;            // seconds a greeting or reply waits for the AI; read as 6 below 1
  std::optional<std::vector<std::string>> Speakers;  // speaker ids, kept as given

  static constexpr auto jsonFields() {
    using R = VoiceCfg;
    constexpr auto o = json::omitEmpty;
    return json::fields(json::field("engine", &R::Engine, o), json::field("voice", &R::Voice, o),
                        json::field("wyomingTts", &R::WyomingTTS, o), json::field("wyomingVoice", &R::WyomingVoice, o),
                        json::field("haTts", &R::HATTS, o), json::field("stt", &R::STT, o),
                        json::field("wyomingStt", &R::WyomingSTT, o), json::field("whisperModel", &R::WhisperModel, o),
                        json::field("speakerUrl", &R::SpeakerURL, o), json::field("codecs", &R::Codecs, o),
                        json::field("allowLocks", &R::AllowLocks, o), json::field("system", &R::System, o),
                        json::field("aiWith", &R::AIWith, o), json::field("aiWait", &R::AIWait, o),
                        json::field("speakers", &R::Speakers, o));
  }
};

// The standing instructions of a doorbell conversation when the owner gave none.
extern const std::string_view kDefaultVoiceSystem;
// The Piper voice used when none is chosen.
inline constexpr std::string_view kDefaultPiperVoice = "en_GB-alba-medium";

// The voice settings with their defaults: an empty engine or stt reads as "auto", an empty voice as
// kDefaultPiperVoice, an unknown whisper model as "base.en", a blank system as kDefaultVoiceSystem and
// an aiWait below 1 as 6. A missing or unreadable document gives the defaults.
VoiceCfg voiceCfg(DB& db);
// The same defaults filled into a record in hand (an App without a database reads an empty one).
VoiceCfg withVoiceDefaults(VoiceCfg c);

// Checks the settings and stores them whole, replacing the document. The error's text is shown to the
// owner as it stands; nothing is stored on a refusal. A speakerUrl loses its trailing slashes, and
// instructions equal to the default are stored empty so that readers get whatever the default is then.
Status SaveVoiceCfg(DB& db, VoiceCfg c);

// A speaker that can talk: the browsers and phones ("app"), a camera ("camera:<id>") or a Home
// Assistant media player ("ha:<entity>").
struct Speaker {
  std::string ID;
  std::string Name;
  std::string Kind;
  std::string Note;  // why it can't talk yet, or what to know about it
  bool OK = false;   // it can talk now
  bool Mic = false;  // it can listen too

  static constexpr auto jsonFields() {
    using R = Speaker;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name), json::field("kind", &R::Kind),
                        json::field("note", &R::Note, json::omitEmpty), json::field("ok", &R::OK),
                        json::field("mic", &R::Mic, json::omitEmpty));
  }
};

// One speaker's outcome of Speak.
struct SpeakResult {
  std::string Speaker;
  bool OK = false;
  std::string Error;

  static constexpr auto jsonFields() {
    using R = SpeakResult;
    return json::fields(json::field("speaker", &R::Speaker), json::field("ok", &R::OK),
                        json::field("error", &R::Error, json::omitEmpty));
  }
};

// What Speak made and how each speaker did.
struct Spoken {
  std::string Clip;                  // the clip's id; empty when Home Assistant spoke the text itself
  std::vector<SpeakResult> Results;  // one per speaker that was tried
};

// What a camera's microphone caught.
struct Heard {
  std::string Audio;    // 16 kHz mono 16-bit samples
  bool Speech = false;  // someone started speaking
};

// Text fit for speaking: no markup or emoji, one line, at most 400 characters (cut after a sentence
// mark past the 200th byte when there is one). Bytes that are not UTF-8 are dropped.
std::string cleanSpeech(std::string_view text);

}  // namespace wv
