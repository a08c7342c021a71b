// The web routes of speech: the voice settings, downloads of the speech programs, trying a line,
// previews and the named identities the rule editor offers.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ctx.h"
#include "base/error.h"
#include "smarthome/speech.h"

namespace wv {

class DB;
class TaskGroup;      // base/tasks.h
class VoiceManager;   // smarthome/voice.h
struct Route;         // core/router.h

// A line to try out and how it came about: "text", "ai" or "fallback".
struct TestLine {
  std::string line;
  std::string how;
};

// What the voice routes use besides the speech service.
struct VoiceWeb {
  VoiceManager& voice;
  DB& db;               // the voice settings, the identities and the activity log
  TaskGroup& tasks;     // downloads started from the page
  // Checks and stores the voice settings; nothing is stored on a refusal.
  std::function<Status(VoiceCfg)> save;
  // The line to try: the text (blank: "Hello {name}") filled with sample values for a person called
  // name seen at camera; with an AI instruction (ai not blank), a greeting the AI writes from them.
  std::function<TestLine(const Ctx& ctx, std::string_view text, std::string_view ai, std::string_view name,
                         std::string_view camera, const VoiceCfg& cfg)>
      testLine;
  std::function<bool()> peopleOn;     // the people recognition switch; none: off
  std::function<std::string()> localWhy;  // why there are no local speech programs; empty: there are
};

void hVoiceGet(const VoiceWeb& w, Route& r);
void hVoicePut(const VoiceWeb& w, Route& r);
void hVoiceDownload(const VoiceWeb& w, Route& r);
void hVoiceTest(const VoiceWeb& w, Route& r);
void hVoicePreview(const VoiceWeb& w, Route& r);
// GET /api/rules/who: the named identities offered when building rules.
void hRulesWho(const VoiceWeb& w, Route& r);

}  // namespace wv
