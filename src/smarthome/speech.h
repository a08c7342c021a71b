// Speech as the rest of the server uses it: the voice settings, what speaking and listening give back,
// and the cleaning of spoken text (the speech service itself is VoiceManager, smarthome/voice.h).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace wv {

class DB;

// The voice settings (document "voice"/"settings"), as the rules and the risk guard read them. Other
// keys of the document are the speech side's and pass through untouched.
struct VoiceCfg {
  bool AllowLocks = false;  // rules may lock, unlock, open and disarm
  std::string System;       // standing instructions for doorbell conversations
  std::string AIWith;       // AI account for greetings and conversations; empty: the default
  int AIWait = 0;           // seconds a greeting or reply waits for the AI; read as 6 below 1

  static constexpr auto jsonFields() {
    using R = VoiceCfg;
    constexpr auto o = json::omitEmpty;
    return json::fields(json::field("allowLocks", &R::AllowLocks, o), json::field("system", &R::System, o),
                        json::field("aiWith", &R::AIWith, o), json::field("aiWait", &R::AIWait, o));
  }
};

// The standing instructions of a doorbell conversation when the owner gave none.
extern const std::string_view kDefaultVoiceSystem;

// The voice settings with their defaults: a blank system reads as kDefaultVoiceSystem, an aiWait below
// 1 as 6. A missing or unreadable document gives the defaults.
VoiceCfg voiceCfg(DB& db);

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
