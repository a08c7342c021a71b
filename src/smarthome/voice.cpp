#include "smarthome/voice.h"

#include "base/text.h"
#include "base/utf8.h"
#include "net/http.h"
#include "store/db.h"

namespace wv {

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

VoiceCfg voiceCfg(DB& db) {
  VoiceCfg c;
  if (!db.GetDoc("voice", "settings", c)) c = VoiceCfg{};  // an unreadable document: the defaults
  if (trimUnicodeSpace(c.System).empty()) c.System = std::string(kDefaultVoiceSystem);
  if (c.AIWait < 1) c.AIWait = 6;
  return c;
}

namespace {

// Characters that speech engines would read out or stumble over: markup and emoji.
bool unspoken(char32_t c) {
  switch (c) {
    case '#': case '*': case '_': case '`': case '|': case '~': case '<': case '>':
      return true;
    default:
      return (c >= 0x2600 && c <= 0x27BF) || c == 0xFE0F || c >= 0x1F000;
  }
}

}  // namespace

std::string cleanSpeech(std::string_view text) {
  // Markup and emoji out, every run of white space one space.
  std::string out;
  out.reserve(text.size());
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
  if (cut != std::string::npos && cut < out.size()) {
    out.resize(cut);
    const std::size_t mark = out.find_last_of(".!?");
    if (mark != std::string::npos && mark > 200) out.resize(mark + 1);
  }
  return std::string(trimUnicodeSpace(out));
}

Result<Spoken> VoiceManager::Speak(const Ctx&, std::string_view, const std::vector<std::string>&, int) {
  return fail("speaking is not available yet");
}

Result<Heard> VoiceManager::Listen(const Ctx&, const Camera&, int) {
  return fail("listening is not available yet");
}

Result<std::string> VoiceManager::Transcribe(const Ctx&, std::string_view) {
  return fail("listening is not available yet");
}

std::optional<VoiceManager::Talking> VoiceManager::startTalking(std::string_view id) {
  std::lock_guard lock(talkMu_);
  if (!talking_.emplace(id).second) return std::nullopt;
  return Talking(this, std::string(id));
}

VoiceManager::Talking::~Talking() {
  if (!v_) return;
  std::lock_guard lock(v_->talkMu_);
  v_->talking_.erase(id_);
}

void hRulesWho(Request&, Response& res) {
  notAvailableYet(res, "the named identities are not available yet");
}

}  // namespace wv
