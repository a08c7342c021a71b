// The speech, conversation, Home Assistant entity and collection steps, and the guard on risky steps.
#include "events/extrasteps.h"

// Turns one rule step into spoken lines, a conversation, an entity command or a queued event.
// doExtra picks the path by the step's type and passes the rule, the step and its trigger down to
// the functions above it. Text from an AI is shortened first and then tested by one shared set of
// compiled expressions, so the test sees the words that would be spoken. Results go to the event's
// data and the activity log, and conversations also to the notifier. The risk checks stand apart
// and judge a step by its type, command and target. The width must be defined before pcre2.h is
// included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <mutex>

#include <fmt/core.h>

#include "ai/answers.h"
#include "base/clock.h"
#include "base/log.h"
#include "base/text.h"
#include "base/utf8.h"
#include "collections/collection.h"
#include "core/camera.h"
#include "core/settings.h"
#include "events/automations.h"
#include "events/notify.h"
#include "events/rules.h"
#include "events/rules_actions.h"
#include "events/services.h"
#include "smarthome/homedevices.h"
#include "smarthome/hacall.h"
#include "smarthome/speech.h"
#include "store/db.h"

namespace wv {

namespace {

using std::chrono::seconds;

// The standing text of every AI-written spoken line.
constexpr std::string_view kLineSystem =
    "You write ONE short line that a home's doorbell speaker will say out loud.\n"
    "Plain spoken English, no emoji, no quotes, no lists, no stage directions.\n"
    "Never mention who is home or not home, when anyone will be back, or that the house is empty.\n"
    "Never promise to open, unlock or let anyone in. Reply with the line only.";

// Starts with a space because sayAndLog puts it straight after the speaker names. It goes into the
// activity log and is not spoken.
constexpr std::string_view kFallbackNote = " (the AI didn't answer in time, so the safe line was said)";

// Lines an AI must never say out loud: promises to let someone in, codes, and anything that tells a
// stranger the house is empty or when its people come back. Tried in order; the first match decides.
constexpr std::array<std::string_view, 9> kGuardPatterns{
    R"((?i)\b(i('| a)?ll|i will|i am|i'm|let me|going to|i can|i have|i've)\b[^.!?]{0,40}\b(unlock|open|disarm|let you in|buzz you in|lift the garage|raise the garage))",
    R"((?i)\b(door|gate|garage|lock)\b[^.!?]{0,20}\b(is|now|has been)\b[^.!?]{0,10}\b(open|unlocked)\b)",
    R"((?i)\b(code|pin|password|combination)\b[^.!?]{0,15}\b(is)\b[^.!?]{0,6}\d)",
    R"((?i)\b(no ?one|nobody|no-one)('s| is| will be)?\b[^.!?]{0,15}\b(home|here|in)\b)",
    R"((?i)\b(house|home|place)\b[^.!?]{0,10}\b(is )?(empty|unoccupied)\b)",
    R"((?i)\b(they|we|he|she|everyone|the family|the owners?)('re| are| is|'s)?\s+(away|out|on holiday|on vacation|at work|overseas|interstate)\b)",
    R"((?i)(\b(will|should|won't|be|gets?|getting|coming)|'ll)\b[^.!?]{0,8}\b(back|home)\b[^.!?]{0,12}\b(at|by|on|until|after|tomorrow|tonight|later|soon|next|in \d))",
    R"((?i)\b(not|isn't|aren't|won't be)\b[^.!?]{0,6}\b(home|here|in|around)\b[^.!?]{0,12}\b(until|till|today|tonight|this))",
    R"((?i)\b(home alone|alone at home|by (him|her|them)sel(f|ves) at home)\b)",
};

// The guard's expressions, compiled once. Subjects may hold any bytes: text that is not UTF-8 is
// matched as far as it is.
class ReplyGuard {
 public:
  // An expression that fails to compile leaves a null in its slot and a log line with its number
  // counted from 1; the others are still compiled. One null is enough for stops to refuse a line
  // that no earlier expression matched.
  ReplyGuard() {
    for (std::size_t i = 0; i < kGuardPatterns.size(); ++i) {
      int code = 0;
      PCRE2_SIZE offset = 0;
      const std::string_view p = kGuardPatterns[i];
      // The length is passed because a string_view promises no closing zero. Without
      // PCRE2_MATCH_INVALID_UTF, a subject with broken UTF-8 would make pcre2_match return an
      // error, which stops counts as a match.
      re_[i] = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(p.data()), p.size(), PCRE2_UTF | PCRE2_MATCH_INVALID_UTF,
                             &code, &offset, nullptr);
      if (!re_[i]) {
        std::array<PCRE2_UCHAR, 256> msg{};
        pcre2_get_error_message(code, msg.data(), msg.size());
        logf("reply guard: expression {} does not compile at {}: {}", i + 1, offset,
             reinterpret_cast<const char*>(msg.data()));
      }
    }
  }
  // Null slots need no test here, since pcre2_code_free does nothing when given null.
  ~ReplyGuard() {
    for (pcre2_code* re : re_) pcre2_code_free(re);
  }
  // The guard owns its compiled expressions; a copy would free the same ones a second time.
  ReplyGuard(const ReplyGuard&) = delete;
  ReplyGuard& operator=(const ReplyGuard&) = delete;

  // Whether some expression matches. An expression that could not be compiled or run counts as a
  // match: a guard that can't look lets nothing through.
  bool stops(std::string_view text) const {
    for (pcre2_code* re : re_) {
      if (!re) return true;
      // Each call makes its own match data, so calls on different threads share just the compiled
      // expressions, which matching does not change.
      pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
      if (!md) return true;
      const int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, md, nullptr);
      pcre2_match_data_free(md);
      // pcre2_match gives zero or more for a match and a negative code for an error. Comparing
      // with PCRE2_ERROR_NOMATCH alone makes an error such as a reached match limit stop the line
      // too.
      if (rc != PCRE2_ERROR_NOMATCH) return true;
    }
    return false;
  }

 private:
  // Slot i belongs to kGuardPatterns[i]; null means that the expression did not compile.
  std::array<pcre2_code*, kGuardPatterns.size()> re_{};
};

// The expressions are compiled at the first call. The language makes that happen once even if
// several threads arrive together.
const ReplyGuard& replyGuard() {
  static const ReplyGuard guard;
  return guard;
}

std::string joinText(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A missing key and an empty value look the same to the caller. Code that must tell them apart, as
// aiLine does for the weather, searches the map itself.
std::string valueOf(const PlaceholderVars& v, std::string_view key) {
  auto it = v.find(key);
  return it == v.end() ? std::string() : it->second;
}

bool blank(std::string_view s) { return trimUnicodeSpace(s).empty(); }

std::string cameraLabel(const Camera& cam) { return cam.Name.empty() ? cam.ID : cam.Name; }

// The first camera a step acts on, or "" when it names none.
std::string firstCamera(const Action& a, const TriggerCtx& t) {
  for (std::string& id : targetCameras(a, t)) {
    if (!id.empty()) return std::move(id);
  }
  return {};
}

// 0 stands for no event, which is why callers test for an id above 0 before writing event data.
int64_t eventID(const TriggerCtx& t) { return t.Event ? t.Event->ID : 0; }

// Any origin other than "conversation" counts as "rule". Both results are literals, so the view
// stays valid after t is gone.
std::string_view originOf(const TriggerCtx& t) { return t.Origin == "conversation" ? "conversation" : "rule"; }

// The domain of an entity id: the text before its first dot, or the whole id.
std::string_view domainOf(std::string_view entity) { return entity.substr(0, entity.find('.')); }

// Whether a service's "entity_id" names an entity of a risky domain. Home Assistant takes one id, ids
// separated by commas, or a list of ids, in any letter case.
bool riskyEntities(const json::Raw& raw) {
  json::Document doc;
  if (!doc.parse(raw.text)) return false;
  auto risky = [](std::string_view ids) {
    // "light.hall, Lock.front" is taken in two rounds: "light" is tested first, then " Lock.front"
    // is trimmed, cut at its dot and lowered to "lock".
    while (!ids.empty()) {
      const std::size_t comma = ids.find(',');
      if (riskyHADomain(lowerASCII(domainOf(trimSpaceASCII(ids.substr(0, comma)))))) return true;
      // This must come before remove_prefix: npos + 1 wraps to 0, so nothing would be removed and
      // the loop would not end.
      if (comma == std::string_view::npos) break;
      ids.remove_prefix(comma + 1);
    }
    return false;
  };
  const json::Node root = doc.root();
  if (root.kind() == json::Node::Kind::string) return risky(root.str());
  if (root.kind() == json::Node::Kind::array) {
    // Each string in the list goes through the same comma splitting as a single id; elements of
    // other kinds are skipped.
    for (std::size_t i = 0; i < root.size(); ++i) {
      if (root.at(i).kind() == json::Node::Kind::string && risky(root.at(i).str())) return true;
    }
  }
  return false;
}

// Without "[END]" in any letter case.
std::string withoutEnd(std::string_view text) {
  constexpr std::string_view kEnd = "[end]";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= kEnd.size() && equalFoldASCII(text.substr(i, kEnd.size()), kEnd)) {
      i += kEnd.size();
      continue;
    }
    out += text[i++];
  }
  return out;
}

// withoutEnd can only take text away, so an unchanged length means that no marker was there.
bool hasEnd(std::string_view text) { return withoutEnd(text).size() != text.size(); }

// The text with curly apostrophes written straight, as the guard's expressions spell them.
std::string straightApostrophes(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both curly apostrophes take three bytes in UTF-8. Adding 2 here and 1 in the loop header
    // steps over the whole character. Near the end substr gives fewer bytes, which simply do not
    // match.
    if (text.substr(i, 3) == "\u2019" || text.substr(i, 3) == "\u2018") {
      out += '\'';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Quotation marks, backticks and spaces that an AI puts around a line.
bool quoteLike(char32_t c) {
  return c == '"' || c == '\'' || c == '`' || c == ' ' || c == 0x201C || c == 0x201D || c == 0x2018 || c == 0x2019;
}

std::string_view trimQuotes(std::string_view s) { return trimCodePoints(s, quoteLike); }

std::size_t codePoints(std::string_view s) {
  return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char ch) {
    // UTF-8 continuation bytes have 10 as their top bits and are not counted, so "é", stored as C3
    // A9, counts as one.
    return (static_cast<unsigned char>(ch) & 0xC0) != 0x80;
  }));
}

// Without a stored event there is nowhere to keep the line, so this does nothing. Otherwise the
// patch has the single key "said", holding the text, the rule's name and the time in ms.
void putSaid(const EventServices& app, const TriggerCtx& t, const Automation& rule, std::string_view line) {
  if (eventID(t) <= 0) return;
  std::string said;
  json::Writer w(said);
  w.beginObject();
  w.key("text");
  w.value(line);
  w.key("rule");
  w.value(rule.Name);
  w.key("ts");
  w.value(static_cast<long long>(nowMs()));
  w.endObject();
  app.setEventData(eventID(t), {{"said", json::Raw{std::move(said)}}});
}

bool aiAvailable(const EventServices& app, const VoiceCfg& cfg) { return app.aiReady(cfg.AIWith); }

// A wait below 1 counts as not set and gives 6 seconds; a setting of 20 gives 20.
Duration aiWait(const VoiceCfg& cfg) { return seconds(cfg.AIWait < 1 ? 6 : cfg.AIWait); }

}  // namespace

// ---- Speaking ----

std::vector<std::string> speakers(const EventServices& app, const Action& a, const TriggerCtx& t) {
  if (!a.Speakers.empty()) return a.Speakers;
  for (const std::string& id : targetCameras(a, t)) {
    auto cam = app.Camera(id);
    if (cam && cam->TwoWayAudio) return {"camera:" + cam->ID};
  }
  return {"app"};
}

std::string speakerNames(const EventServices& app, const std::vector<std::string>& ids) {
  struct FriendlyName {
    std::string Name;
    static constexpr auto jsonFields() { return json::fields(json::field("friendly_name", &FriendlyName::Name)); }
  };
  std::vector<std::string> names;
  for (const std::string& id : ids) {
    if (id == "app") {
      names.emplace_back("the apps");
    } else if (id.starts_with("camera:")) {
      const std::string camID = id.substr(7);
      auto cam = app.Camera(camID);
      names.push_back((cam ? cameraLabel(*cam) : camID) + "'s speaker");
    } else if (id.starts_with("ha:")) {
      const std::string entity = id.substr(3);
      // The name stays empty when there is no device service, no state for the entity or no
      // readable friendly name; the entity id is then shown instead.
      FriendlyName fn;
      if (app.devices) {
        if (auto st = app.devices->haStateOf(entity); st && !st->Attributes.text.empty())
          (void)json::decode(st->Attributes.text, fn);
      }
      names.push_back(fn.Name.empty() ? entity : fn.Name);
    }
  }
  if (names.size() <= 2) return joinText(names, " and ");
  std::string last = std::move(names.back());
  names.pop_back();
  return joinText(names, ", ") + " and " + last;
}

Status sayAndLog(const EventServices& app, const Ctx& ctx, const Automation& rule, std::string_view line, std::string_view how,
                 const Action& a, const TriggerCtx& t) {
  const std::vector<std::string> spk = speakers(app, a, t);
  Result<Spoken> spoken = app.speak(ctx, line, spk, a.Volume);
  if (!spoken) {
    app.db().Activity("warn", "automation",
                      fmt::format("{} › couldn't say “{}”: {}", rule.Name, line, spoken.error().message()));
    return fail(std::string(kAlreadyLogged));
  }
  // Written before the results of the single speakers are looked at. A line that one speaker
  // played and another did not is therefore logged as said, and the step still fails with the
  // other speaker's error.
  app.db().Activity("info", "automation",
                    fmt::format("{} › said “{}” on {}{}", rule.Name, line, speakerNames(app, spk),
                                how == "fallback" ? kFallbackNote : std::string_view()));
  putSaid(app, t, rule, line);
  std::vector<std::string> failed;
  for (const SpeakResult& r : spoken->Results) {
    if (!r.OK) failed.push_back(r.Error.empty() ? r.Speaker + " didn't play" : r.Error);
  }
  if (!failed.empty()) return fail(joinText(failed, "; "));
  return {};
}

AILine aiLine(const EventServices& app, const Ctx& ctx, std::string_view instruction, std::string_view fallback,
              const PlaceholderVars& values, int words, const VoiceCfg& cfg) {
  // Prepared first because every early return below hands it back: no AI ready, no answer, an
  // empty line or a line that the guard stopped.
  AILine safe{std::string(fallback), "fallback"};
  if (!aiAvailable(app, cfg)) return safe;

  std::vector<std::string> facts;
  facts.push_back("Time: " + valueOf(values, "time") + " on " + valueOf(values, "day"));
  facts.push_back("Camera: " + valueOf(values, "camera"));
  const std::string name = valueOf(values, "name");
  // The name "visitor" is treated like an empty one, so the AI is told that the name is unknown
  // instead of greeting someone called "visitor".
  facts.push_back(name.empty() || name == "visitor" ? std::string("Their name is not known (a visitor)")
                                                    : "Their name: " + name);
  if (auto w = values.find("weather"); w != values.end()) facts.push_back("Weather: " + w->second);

  const std::string instr = fillPlaceholders(blank(instruction) ? "Greet them warmly." : instruction, values);
  // A number out of range is replaced, not clamped: 0 and 80 both give 25. The AI is told the
  // limit, and shortLine enforces it on whatever comes back.
  const int limit = words >= 1 && words <= 60 ? words : 25;
  const std::string request = fmt::format("Instruction from the owner: {}\nFacts: {}\nAt most {} words.", instr,
                                          joinText(facts, "; "), limit);

  // The question gets its own deadline within the step's ctx, so an AI that is too slow costs the
  // AI's line and not the whole step.
  const Ctx askCtx = withTimeout(ctx, aiWait(cfg));
  auto answer = app.askAI(askCtx, cfg.AIWith, kLineSystem, request);
  askCtx.cancel();
  if (!answer) {
    logf("ai greeting: {}", answer.error().message());
    return safe;
  }
  std::string line = shortLine(*answer, limit);
  // Empty text matches no guard expression and would pass, so it needs its own test.
  if (line.empty() || !guardReply(line).second) return safe;
  return {std::move(line), "ai"};
}

std::string shortLine(std::string_view text, int words) {
  const std::size_t limit = static_cast<std::size_t>(std::max(words, 1));
  std::string clean = cleanSpeech(trimQuotes(trimUnicodeSpace(text)));
  // cleanSpeech leaves single spaces between words, so the limit-th space ends the last word kept.
  std::size_t cut = std::string::npos, spaces = 0;
  // A text of exactly limit words has one space fewer than the limit, so no cut is found and it is
  // returned whole, without an added full stop.
  for (std::size_t i = 0; i < clean.size(); ++i) {
    if (clean[i] == ' ' && ++spaces == limit) {
      cut = i;
      break;
    }
  }
  if (cut == std::string::npos) return clean;

  clean.resize(cut);
  const std::size_t mark = clean.find_last_of(".!?");
  // With "Hi there. How are you today?" and a limit of 3, the cut leaves "Hi there. How", 13
  // characters; the 8 before the mark exceed 6, so "Hi there." remains. With a limit of 4 there
  // are 17 characters, 8 is not above 8, and the result is "Hi there. How are."
  if (mark != std::string::npos && codePoints(std::string_view(clean).substr(0, mark)) > codePoints(clean) / 2) {
    clean.resize(mark + 1);
    return clean;
  }
  while (!clean.empty() && (clean.back() == ',' || clean.back() == ';' || clean.back() == ':')) clean.pop_back();
  clean += '.';
  return clean;
}

std::pair<std::string, bool> guardReply(std::string_view text) {
  if (replyGuard().stops(straightApostrophes(text))) return {std::string(kGuardApology), false};
  return {std::string(text), true};
}

// ---- Conversations ----

Status converse(const EventServices& app, const Ctx& ctx, const Automation& rule, const Action& a, const TriggerCtx& t) {
  const std::string camID = firstCamera(a, t);
  if (camID.empty()) return fail("pick the camera to talk through");
  const auto cam = app.Camera(camID);
  if (!cam || !cam->TwoWayAudio) return fail("the camera needs Two-way talk switched on (its settings)");
  if (!app.voice) return fail("speaking is not available yet");
  // One conversation per camera: a second one gives up at once rather than talking over the first.
  // The mark is held until the conversation is logged.
  std::shared_ptr<void> talking = app.holdTalking(cam->ID);
  if (!talking) return fail("{} is already talking to someone", cameraLabel(*cam));

  // The settings and values are taken once, so a change of settings during the talk does not reach
  // the later turns.
  const VoiceCfg cfg = app.voiceCfg();
  const PlaceholderVars values = vars(app, t);
  std::string system(trimUnicodeSpace(a.System.empty() ? cfg.System : a.System));
  if (const std::string site = app.Settings()->SiteName; !site.empty())
    system += "\nThe home is called “" + site + "”.";
  if (const std::string name = valueOf(values, "name"); !name.empty() && name != "visitor")
    system += "\nThe camera recognised the visitor as " + name + " (it can be wrong; don't rely on it for anything).";

  // The camera being talked through comes first, and other cameras that the step names are left
  // out. For the camera "door", the speakers "camera:yard" and "app" become "camera:door" and
  // "app".
  std::vector<std::string> spk{"camera:" + cam->ID};
  for (const std::string& s : a.Speakers) {
    if (!s.starts_with("camera:")) spk.push_back(s);
  }

  // The filled message has two uses: it is the opening itself when the step has no prompt, and the
  // fallback for aiLine when it has one.
  std::string opening = fillPlaceholders(a.Message.empty() ? "{greeting}, how can I help you?" : a.Message, values);
  if (!blank(a.Prompt)) opening = aiLine(app, ctx, a.Prompt, opening, values, a.Words, cfg).Line;

  std::vector<ConvLine> conv{{"house", opening, nowMs()}};
  if (auto st = app.speak(ctx, opening, spk, a.Volume); !st) {
    logConversation(app, rule, *cam, conv, st.error(), t);
    return fail(std::string(kAlreadyLogged));
  }

  // Values out of range fall back to the defaults instead of the nearest limit: 9 turns become 3,
  // and 45 seconds of listening become 12.
  const int turns = a.Turns >= 1 && a.Turns <= 6 ? a.Turns : 3;
  const int listen = a.Seconds >= 1 && a.Seconds <= 30 ? a.Seconds : 12;
  std::optional<Error> err;
  for (int turn = 0; turn < turns; ++turn) {
    auto heard = app.listen(ctx, *cam, listen);
    if (!heard) {
      err = heard.error();
      break;
    }
    if (!heard->Speech) break;  // the visitor said nothing more
    auto words = app.transcribe(ctx, heard->Audio);
    if (!words) {
      err = words.error();
      break;
    }
    const std::string said(trimUnicodeSpace(*words));
    // Speech that yields no words uses up a turn but adds nothing to the conversation and gets no
    // reply.
    if (said.empty()) continue;
    conv.push_back({"visitor", said, nowMs()});
    ConvReply reply = convReply(app, ctx, system, conv, turn == turns - 1, cfg);
    // Recorded before it is spoken, so the log still shows a reply whose playback failed, followed
    // by the error.
    conv.push_back({"house", reply.Text, nowMs()});
    if (auto st = app.speak(ctx, reply.Text, spk, a.Volume); !st) {
      err = st.error();
      break;
    }
    if (reply.Over) break;
  }
  logConversation(app, rule, *cam, conv, err, t);
  return {};
}

ConvReply convReply(const EventServices& app, const Ctx& ctx, std::string_view system, const std::vector<ConvLine>& conv, bool last,
                    const VoiceCfg& cfg) {
  const ConvReply goodbye{std::string(kConvGoodbye), true};
  if (!aiAvailable(app, cfg)) return goodbye;

  std::string request = "The conversation so far:\n";
  // The house's lines are marked "You" because the AI is asked to speak for the house.
  for (const ConvLine& l : conv) request += fmt::format("{}: {}\n", l.Who == "visitor" ? "Visitor" : "You", l.Text);
  request += "\nWrite your next reply to the visitor (one or two short sentences).";
  if (last)
    request += " This is your last reply: thank them, confirm the message will be passed on, say goodbye and end "
               "with [END].";

  // A reply gets at least 8 seconds even when the setting is shorter: 6 becomes 8, while 20 stays
  // 20.
  const Ctx askCtx = withTimeout(ctx, std::max<Duration>(aiWait(cfg), seconds(8)));
  auto answer = app.askAI(askCtx, cfg.AIWith, system, request);
  askCtx.cancel();
  if (!answer) {
    logf("ai conversation: {}", answer.error().message());
    return goodbye;
  }
  // Read from the raw answer, because the next line removes the marker. The last turn ends the
  // conversation even if the AI leaves the marker out.
  const bool over = last || hasEnd(*answer);
  // The marker goes before the shortening, so it is neither counted as a word nor spoken.
  std::string text = shortLine(withoutEnd(*answer), 45);
  auto [line, passed] = guardReply(text);
  // A stopped reply also ends the conversation, with the apology as its last line.
  if (!passed) return {std::move(line), true};
  // An answer that was nothing but "[END]" ends up here, and the visitor hears the goodbye instead
  // of silence.
  if (text.empty()) return goodbye;
  return {std::move(text), over};
}

void logConversation(const EventServices& app, const Automation& rule, const Camera& cam, const std::vector<ConvLine>& conv,
                     const std::optional<Error>& err, const TriggerCtx& t) {
  std::vector<std::string> lines;
  bool visitorSpoke = false;
  for (const ConvLine& l : conv) {
    visitorSpoke = visitorSpoke || l.Who == "visitor";
    lines.push_back((l.Who == "house" ? "House: " : "Visitor: ") + l.Text);
  }
  if (err) lines.push_back("(" + err->message() + ")");
  const std::string transcript = joinText(lines, "\n");

  // The event keeps the lines with speaker and time but not the error, which appears just in the
  // transcript for the log and the alert.
  if (eventID(t) > 0) app.setEventData(eventID(t), {{"conversation", json::Raw{json::encode(conv)}}});
  app.db().Activity(err ? "warn" : "info", "automation",
                    fmt::format("{} › conversation at {}:\n{}", rule.Name, cameraLabel(cam), transcript));
  // The event data and the activity line are already written, so a missing notifier costs the
  // alert alone.
  if (!app.notify) return;
  Notification n;
  n.Title = (visitorSpoke ? "Message at " : "Conversation at ") + cameraLabel(cam);
  // Cut at a whole character, so the alert stays valid text.
  n.Body = transcript.size() > 900 ? std::string(cutUTF8(transcript, 900)) + "…" : transcript;
  n.Camera = cam.ID;
  if (eventID(t) > 0) {
    n.EventID = eventID(t);
    n.URL = fmt::format("/#/events/{}", n.EventID);
  }
  n.Cat = "doorbell";
  n.Priority = "normal";
  app.notify->Send(std::move(n));
}

// ---- Collections ----

Status keepInCollection(const EventServices& app, const Action& a, const TriggerCtx& t) {
  const auto col = app.getCollection(a.Collection);
  if (!col) return fail("pick a collection");
  int64_t id = eventID(t);
  // A new event is started just when the trigger carries none. If no camera is found either, id
  // stays 0 and the check below fails the step.
  if (!t.Event) {
    if (const std::string cam = firstCamera(a, t); !cam.empty()) id = startCameraEvent(app, cam, 10, t);
  }
  if (id <= 0) return fail("nothing to keep: this rule has no camera event");
  if (!app.queueForCollection(id, col->ID))
    return fail("the collection is busy, try again");
  return {};
}

// ---- Risky steps ----

bool riskyAction(std::string_view deviceKind, const Action& a) {
  if (a.Type == "device") {
    const std::string& c = a.Command;
    if (c == "lock" || c == "unlock") return true;
    // These commands count as risky for locks and garages alone, so "open" on another kind of
    // device passes.
    if (c == "on" || c == "off" || c == "open" || c == "close" || c == "toggle")
      return deviceKind == "lock" || deviceKind == "garage";
    // What remains are commands not named above; on a lock each of them is risky.
    return deviceKind == "lock";
  }
  if (a.Type == "ha_entity") return riskyHADomain(lowerASCII(domainOf(a.Entity)));
  if (a.Type == "homeassistant") {
    const std::string service = lowerASCII(a.Service);
    const std::size_t dot = service.find('.');
    // Without a dot, substr takes the whole service as the domain and the name stays empty.
    // "cover.open_cover" is caught by the "open" in its name. "lock" must be the entire name, so a
    // name such as "block" is not caught.
    const std::string_view domain = std::string_view(service).substr(0, dot);
    const std::string_view name = dot == std::string::npos ? std::string_view() : std::string_view(service).substr(dot + 1);
    if (riskyHADomain(domain) || name.find("unlock") != std::string_view::npos ||
        name.find("disarm") != std::string_view::npos || name.find("open") != std::string_view::npos || name == "lock")
      return true;
    // A service with a harmless name can still act on a risky entity, so the target ids are tested
    // as well.
    auto ids = a.Data.find("entity_id");
    return ids != a.Data.end() && riskyEntities(ids->second);
  }
  return false;
}

bool AutomationEngine::isRiskyAction(const Action& a) {
  std::string kind;
  if (a.Type == "device" && app_ && app_->devices) {
    if (auto dev = app_->devices->Get(a.Device)) {
      if (dev->Source == "homeassistant" && dev->HA) {
        const std::string& entity = dev->HA->EntityID;
        const std::size_t dot = entity.find('.');
        // For a Home Assistant device the entity's own domain is looked at first. A risky one
        // settles the matter whatever the command or the device's kind; the test for dot > 0
        // leaves out ids with nothing before the dot.
        if (dot != std::string::npos && dot > 0 && riskyHADomain(lowerASCII(entity.substr(0, dot)))) return true;
      }
      kind = dev->Kind;
    }
  }
  return riskyAction(kind, a);
}

Status AutomationEngine::riskGuard(const Action& a, const TriggerCtx& t) {
  // Steps that are not risky pass without the settings being read. For the others riskyAllowed
  // decides from the origin and the voice settings, or from default settings when there are no
  // services.
  if (!isRiskyAction(a)) return {};
  return riskyAllowed(originOf(t), app_ ? app_->voiceCfg() : VoiceCfg{});
}

// ---- The steps ----

Status AutomationEngine::doExtra(const Ctx& ctx, const Automation& rule, const Action& a, const TriggerCtx& t) {
  const std::string& type = a.Type;
  const bool known = type == "say" || type == "ai_say" || type == "ai_talk" || type == "ha_entity" ||
                     type == "collection";
  // Tested before app_, so a wrong type is reported as such even while rules are not running.
  if (!known) return fail("unknown action {}", quoteText(type));
  if (!app_) return fail("rules are not running");
  const EventServices& app = *app_;
  if (type == "say") {
    const std::string line = templateText(app, a.Message.empty() ? "Hello {name}" : a.Message, t);
    return sayAndLog(app, ctx, rule, line, "", a, t);
  }
  if (type == "ai_say") {
    const PlaceholderVars values = vars(app, t);
    const std::string fallback =
        fillPlaceholders(a.Message.empty() ? "{greeting} {name}, welcome." : a.Message, values);
    const AILine line = aiLine(app, ctx, a.Prompt, fallback, values, a.Words, app.voiceCfg());
    return sayAndLog(app, ctx, rule, line.Line, line.How, a, t);
  }
  if (type == "ai_talk") return converse(app, ctx, rule, a, t);
  if (type == "ha_entity") return app.haEntityCommand(a.Entity, a.Command.empty() ? "on" : a.Command, originOf(t));
  // Just "collection" can get here, as the other four known types have returned. A new type needs
  // both a place in the list above and its own branch before this line.
  return keepInCollection(app, a, t);
}

}  // namespace wv
