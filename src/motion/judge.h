// The judge: decides once per motion or object event whether it was something real or a false alarm,
// and hides the false alarm it is sure about so that it sends no alert.
//
// It weighs, in order: the example learner's guess from the camera's past examples; the junk rules
// (first what the recogniser saw moving, then the junk score of the motion features); and, for an event
// nothing has decided yet, an AI motion check within a daily budget per camera, which a graduated camera
// (aigrad.h) replaces by its own lean except for spot checks. The outcome is the Judgement, kept in the
// event's data under "judge"; that key ends every later attempt, so an event is judged at most once.
//
// There is no lock over a whole judgement: the alert gate and the post-processing of a closed event
// may judge the same event at once, and each data key then keeps the later write. The judge never
// overrides the owner's verdict ("real" or "false").
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "base/ctx.h"
#include "base/json.h"

namespace wv {

// AI answers at least this sure teach the motion learner.
inline constexpr double kTeachSure = 0.7;

struct MotionServices;
struct Camera;
struct Event;
struct LearnCfg;

// An AI's answer about an event, as the judge and the post-processing read it. Stored is the whole
// answer as JSON, which the event keeps under its data key "ai".
struct AIAnswer {
  bool Real = false;        // something worth an alert is visible
  std::string Label;        // what it saw, as the AI names it
  std::string Description;  // one short sentence
  std::string Plate;        // a readable number plate, else empty
  double Confidence = 0;    // 0 to 1
  std::string Reason;       // for a false alarm: "web", "insect", "rain", ...; else empty
  json::Raw Stored;
};

// The judge's record on an event (its data key "judge").
struct Judgement {
  std::string Guess;  // "real", "not real", or empty while undecided
  double Sure = 0;    // 0..1
  std::string By;     // "local" (the learner, the lean, or nobody), "rules", "ai"
  std::string What;   // the learner's best label, "junk:" + reason for the rules, the AI's label
  std::string Reason;  // junk reason key of a "not real" decision
  double Junk = 0;     // the junk score of the motion features, when computed
  bool Hidden = false;
  int Examples = 0;  // the camera's examples in the learner
  int64_t At = 0;    // Unix ms
  std::string Lean;  // the camera's local lean: "real", "not real" or empty
  double LeanSure = 0;
  bool SkipAI = false;  // a graduated camera took its lean instead of asking the AI

  static constexpr auto jsonFields() {
    using R = Judgement;
    return json::fields(json::field("guess", &R::Guess),
                        json::field("sure", &R::Sure),
                        json::field("by", &R::By),
                        json::field("what", &R::What, json::omitEmpty),
                        json::field("reason", &R::Reason, json::omitEmpty),
                        json::field("junk", &R::Junk, json::omitEmpty),
                        json::field("hidden", &R::Hidden),
                        json::field("examples", &R::Examples),
                        json::field("at", &R::At),
                        json::field("lean", &R::Lean, json::omitEmpty),
                        json::field("leanSure", &R::LeanSure, json::omitEmpty),
                        json::field("skipAI", &R::SkipAI, json::omitEmpty));
  }
};

// Labels that always alert: "person", "face", "doorbell", "visitor", "package". The junk rules never
// act on them and only a sure AI may hide them.
bool alwaysAlertLabel(std::string_view label);

// Judges a motion or object event of the camera (ctx bounds the AI check, with 60 s at most), stores
// the judgement on the event (the row, the event in hand and the open event) and announces the change.
// None, with nothing changed, for no camera, another kind, an event without a picture (or one that
// cannot be read) and an event already judged.
std::optional<Judgement> judgeEvent(const MotionServices& app, const Ctx& ctx, const Camera* cam, Event& ev, bool allowAI);

// The judge's part of the post-processing of a closed event: reads the event and, when it is a motion
// or object event not judged yet and its camera still exists, judges it.
void judgeClosedEvent(const MotionServices& app, const Ctx& ctx, int64_t id);

// Whether the judgement hides the event, by the camera's learn settings.
bool shouldHide(const Event& ev, const Judgement& j, const LearnCfg& cfg);

// The learning label of an AI verdict on the event: the thing seen (or "real") for a real verdict,
// "junk:" + reason key or "false alarm" for a false one.
std::string aiSampleLabel(const AIAnswer& v, const Event& ev);

// Writes data keys, and optionally a verdict and a sub-label, onto the stored event, the event in hand
// and the open event. The verdict replaces only an empty or equal one: the owner's answer stays. Keys
// are the fixed names of their writers (letters only): a patch with any other key is refused and
// logged. A database error is logged, and the event in hand and the open event are still patched.
void annotateEvent(const MotionServices& app, Event& ev, const std::map<std::string, json::Raw>& patch, std::string_view verdict,
                   std::string_view subLabel);

// The daily count of AI motion checks: the document "aimotion"/<camera id>|YYYY-MM-DD, dated in the
// process's own local time zone, holding {"Count": n}.
std::string aiMotionKey(std::string_view camera);
std::string aiMotionKeyAt(std::string_view camera, int64_t unixMs);
// Today's count (0 when there is none).
int aiMotionToday(const MotionServices& app, std::string_view camera);
// Adds one to today's count, under the AI gateway's lock.
void countAIMotion(const MotionServices& app, std::string_view camera);

// Whether a graduated camera still asks the AI about this event: about one event id in ten.
bool spotCheckPicked(int64_t eventID);

}  // namespace wv
