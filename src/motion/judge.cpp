/*
 * Decides what a motion or object event was and stores that decision. judgeEvent gathers the
 * picture, the motion box and the features, then hears the learner, the object rules and the junk
 * score in that order. An event still undecided goes to the AI or, on a graduated camera, may take
 * the camera's own lean. The results collect in one patch, which annotateEvent puts on the row,
 * the event in hand and the open event; teaching, logging and the announcement come after it and
 * use the patched event. Judgements on one camera share a daily AI count, which countAIMotion
 * raises under a lock when one is supplied.
 */
#include "motion/judge.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/log.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/hub.h"
#include "core/settings.h"
#include "events/event.h"
#include "media/boxes.h"
#include "media/picture.h"
#include "motion/aigrad.h"
#include "motion/features.h"
#include "motion/junkspots.h"
#include "motion/learn.h"
#include "motion/postprocess.h"
#include "motion/services.h"
#include "motion/share.h"
#include "motion/trainlog.h"
#include "recognition/detect.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr auto kAILimit = std::chrono::seconds(60);
constexpr double kLeanFirm = 0.65;                     // a graduated camera trusts a lean this sure
// shouldHide uses the same bar for an AI answer that hides an event, so a change here moves both.
constexpr double kRecordSure = 0.6;                    // AI answers this sure count for graduation
// Must stay equal to the "junk:" that notRealLabel and the learner's SQL test for, or junk
// examples would count as real ones.
constexpr std::string_view kJunkPrefix = "junk:";

// The stored "aimotion" document.
struct aiMotionCount {
  int Count = 0;
  static constexpr auto jsonFields() { return json::fields(json::field("Count", &aiMotionCount::Count)); }
};

// Gives the four-number list that eventBox reads back from the "mbox" key.
json::Raw rawOf(const normBox& b) {
  const auto s = b.slice();
  return json::Raw{json::encode(std::vector<double>(s.begin(), s.end()))};
}

const json::Raw* dataOf(const Event& ev, const char* key) {
  auto it = ev.Data.find(key);
  return it == ev.Data.end() ? nullptr : &it->second;
}

// An empty key is refused too, and the test is plain ASCII, so no quote, dot or bracket can reach
// the JSON path built from the key.
bool judgeLettersOnly(std::string_view key) {
  return !key.empty() &&
         std::all_of(key.begin(), key.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

// The junk reason's title in lower case, the key itself when it is not a known one.
std::string reasonTitle(std::string_view key) {
  for (const auto& r : junkReasons)
    if (r.Key == key) return lowerASCII(r.Name);
  return std::string(key);
}

// The label must start with the prefix. On a shorter label substr would throw, which is why the
// callers test starts_with first.
std::string stripJunk(std::string_view label) { return std::string(label.substr(kJunkPrefix.size())); }

std::string localDate(int64_t unixMs) {
  const std::time_t t = static_cast<std::time_t>(unixMs / 1000);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0. The zero padding keeps the keys at one fixed
  // form, such as 2024-03-07.
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace

bool alwaysAlertLabel(std::string_view label) {
  // The match is exact and case-sensitive.
  static constexpr std::array<std::string_view, 5> kAlways{"person", "face", "doorbell", "visitor", "package"};
  return std::find(kAlways.begin(), kAlways.end(), label) != kAlways.end();
}

// The answer depends on the id alone, so a second look at the same event picks the same way. The
// product is unsigned and wraps by definition. Id 0 mixes to 0 and is picked; id 1 mixes to
// 2654435773, which leaves 3 after division by 10 and is not.
bool spotCheckPicked(int64_t eventID) {
  const uint64_t x = static_cast<uint64_t>(eventID) * 0x9E3779B97F4A7C15ULL;
  return ((x ^ (x >> 29)) >> 32) % 10 == 0;
}

std::string aiMotionKeyAt(std::string_view camera, int64_t unixMs) {
  return fmt::format("{}|{}", camera, localDate(unixMs));
}

std::string aiMotionKey(std::string_view camera) { return aiMotionKeyAt(camera, nowMs()); }

int aiMotionToday(const MotionServices& app, std::string_view camera) {
  aiMotionCount c;
  if (!app.db().GetDoc("aimotion", aiMotionKey(camera), c)) return 0;
  return c.Count;
}

void countAIMotion(const MotionServices& app, std::string_view camera) {
  std::unique_lock<std::mutex> lock;
  // The count is read, raised and written back, so two checks at once could lose one without the
  // lock. Where no lock function is supplied the count goes on without it.
  if (app.aiLock) lock = app.aiLock();
  // Made once, so that the read and the write use the same day's document even across midnight.
  const std::string key = aiMotionKey(camera);
  aiMotionCount c;
  // A failed read may have left something in c, so the count starts again from zero.
  if (!app.db().GetDoc("aimotion", key, c)) c = {};
  ++c.Count;
  (void)app.db().PutDoc("aimotion", key, c);
}

// The order of the tests carries the rules. Alerts "all" beats everything, even a sure AI. An AI
// answer is settled before the protected labels and the Hide setting are looked at, so Hide "off"
// does not hold it back. The junk rules need no number of examples, while the learner and the lean
// may.
bool shouldHide(const Event& ev, const Judgement& j, const LearnCfg& cfg) {
  if ((ev.Kind != "motion" && ev.Kind != "object") || j.Guess != "not real") return false;
  if (cfg.Alerts == "all") return false;
  if (j.By == "ai") return j.Sure >= kRecordSure;
  if (alwaysAlertLabel(ev.Label)) return false;
  if (j.By == "rules") return cfg.Hide != "off";
  // Here the decision came from the learner or the lean. With 12 examples and Hide unset the event
  // is hidden under "fewer", while the other settings that get this far wait for 20.
  if (cfg.Alerts == "fewer" && cfg.Hide.empty()) return j.Examples >= 10;
  if (cfg.Hide == "on") return true;
  if (cfg.Hide == "off") return false;
  return j.Examples >= 20;
}

std::string aiSampleLabel(const AIAnswer& v, const Event& ev) {
  if (v.Real) {
    // An AI that names nothing falls back on the event's own label. Names that say nothing about
    // the thing seen become the plain "real", so that they don't gather as a label of their own.
    std::string label = lowerASCII(v.Label.empty() ? ev.Label : v.Label);
    if (label.empty() || label == "none" || label == "motion" || label == "other") return "real";
    return label;
  }
  const std::string key = normalizeReason(v.Reason);
  // "pet" is kept out of the junk labels: it teaches a plain false alarm, as an unknown reason
  // does.
  if (key.empty() || key == "pet") return "false alarm";
  return std::string(kJunkPrefix) + key;
}

void annotateEvent(const MotionServices& app, Event& ev, const std::map<std::string, json::Raw>& patch, std::string_view verdict,
                   std::string_view subLabel) {
  // The keys go into the statement's text, so only the shape every writer uses is let through.
  for (const auto& [key, value] : patch) {
    if (!judgeLettersOnly(key)) {
      logf("event {}: refused the data key {:?}: keys are letters only", ev.ID, key);
      return;
    }
  }
  // Comes after the whole patch has been checked, so a refused patch leaves the event in hand, the
  // row and the open event alike untouched.
  for (const auto& [key, value] : patch) ev.Data.insert_or_assign(key, value);

  // One statement: json_set with a path per key, the values travelling as one bound JSON list (element
  // i for key i). The verdict replaces only an empty or equal one, so an owner's answer stays.
  std::string sql = "UPDATE events SET data=json_set(CASE WHEN json_valid(data) THEN data ELSE '{}' END";
  std::vector<json::Raw> values;
  values.reserve(patch.size());
  for (const auto& [key, value] : patch) {
    // values.size() is read before the push, so it is the index this value is about to get. A
    // patch of "judge" and "mfeat" gives '$.judge' from $[0] and '$.mfeat' from $[1]. json() hands
    // json_set a JSON value; without it the value could be stored as a quoted string.
    sql += fmt::format(",'$.{}',json(?1->'$[{}]')", key, values.size());
    values.push_back(value);
  }
  sql += ")";
  if (!verdict.empty()) {
    sql += ", verdict=CASE WHEN verdict IN ('',?2) THEN ?2 ELSE verdict END";
    // Mirrors the CASE in the statement: an equal verdict needs no change, and any other one
    // stays.
    if (ev.Verdict.empty()) ev.Verdict = std::string(verdict);
  }
  if (!subLabel.empty()) {
    sql += ", sublabel=?3";
    ev.SubLabel = std::string(subLabel);
  }
  // The parameters are numbered, so ?2 and ?3 may be missing from the text while the same four
  // arguments are bound each time.
  sql += " WHERE id=?4";
  if (auto st = app.db().exec(sql, json::encode(values), std::string(verdict), std::string(subLabel), ev.ID); !st)
    logf("event {}: {}", ev.ID, st.error().message());
  if (app.patchOpenEvent) app.patchOpenEvent(ev.ID, patch, verdict, false, subLabel);
}

std::optional<Judgement> judgeEvent(const MotionServices& app, const Ctx& ctx, const Camera* cam, Event& ev, bool allowAI) {
  // 1. Only motion and object events with a picture, once.
  if (!cam || (ev.Kind != "motion" && ev.Kind != "object") || ev.Snapshot.empty() || ev.Data.contains("judge"))
    return std::nullopt;

  // 2. The picture, and the animation when there is one.
  const Result<std::string> snap = readMediaFile(app, ev.Snapshot);
  if (!snap) return std::nullopt;
  std::string gif;
  // An animation that can't be read counts as none, and the judgement goes on with the picture
  // alone.
  if (!ev.Gif.empty()) gif = readMediaFile(app, ev.Gif).value_or("");

  // 3. The box and the motion features; from the animation when the event has none.
  std::map<std::string, json::Raw> patch;
  std::optional<normBox> box = eventBox(ev);
  std::optional<MotionFeat> feat = motionFeatOf(ev);
  const json::Raw noCrop;
  const json::Raw& crop = dataOf(ev, "crop") ? *dataOf(ev, "crop") : noCrop;
  // The features are already known and only the box is wanted, so the animation is searched for
  // that alone.
  if (feat && !box && !gif.empty()) {
    if (auto mb = app.pictures.uncropBox(app.pictures.gifMotionBox(gif), crop); mb && mb->usable()) {
      box = mb;
      // Set on the event at once, because the object rules, the patch and the learner's eventBox
      // read it from there. The stored row gets it later through the patch.
      ev.Data.insert_or_assign("mbox", rawOf(*mb));
    }
  } else if (!feat && !gif.empty()) {
    auto [f, mb] = gifMotionFeatures(app.pictures, gif, crop);
    if (f) {
      feat = f;
      // A box the event already has wins over the one found in the animation.
      if (!box && mb && mb->usable()) {
        box = mb;
        ev.Data.insert_or_assign("mbox", rawOf(*mb));
      }
    }
  }

  // 4. The picture decoded; the features' night flag from it.
  std::optional<decodedJPEG> picture;
  // Needs the box from the step before, since the decoder scales to the part under it. A picture
  // that doesn't decode is no reason to stop: the learner then gives only its counts, and the AI
  // still gets the file's own bytes.
  if (auto d = decodeForFeatures(*snap, box)) picture = std::move(*d);
  if (feat) {
    // The flag is only ever raised here; a night flag already set on the event is kept without
    // looking at the picture.
    if (picture && !feat->Night) feat->Night = isGreyPicture(toRGBA(*picture));
    patch.insert_or_assign("mfeat", json::Raw{json::encode(*feat)});
  }

  // 5. The camera's bars and the settings.
  const LearnCfg& learnCfg = cam->Detect.Learn;
  const AlertBar bar = alertBarOf(learnCfg);
  const auto settings = app.Settings();
  const bool useLearned = settings->AI.UseLearned;
  // The fallback of 8 matches kDefaultMinimum in the learner; the two should change together.
  const int learnedMin = settings->AI.LearnedMin < 1 ? 8 : settings->AI.LearnedMin;
  const bool noGraduate = settings->AI.NoGraduate;

  // 6.
  Judgement j;
  j.By = "local";
  j.At = nowMs();

  // 7. The learner's guess.
  std::optional<MotionGuess> guess;
  // The learner is also asked when its guess may not be used, because the junk score below needs
  // its example counts.
  if ((useLearned || bar.act) && app.learn) {
    // The span points into vec, so vec has to live until Guess returns. Without features the span
    // stays empty and the pictures alone are compared.
    std::array<float, 11> vec{};
    std::span<const float> motion;
    if (feat) {
      vec = feat->vec();
      motion = vec;
    }
    guess = app.learn->Guess(cam->ID, picture ? &*picture : nullptr, box, motion);
    j.Examples = guess->Examples;
  }
  if (useLearned && guess) {
    j.What = guess->Label;
    // Guards against a one-sided collection: with 8 real examples and 2 false ones nothing is
    // decided, however clear the vote. What and Sure are still recorded. Equal shares decide
    // nothing either, since the larger side must be strictly larger.
    if (guess->Examples >= learnedMin && guess->NReal >= 3 && guess->NFalse >= 3) {
      if (guess->NotReal >= bar.sure && guess->NotReal > guess->Real) {
        j.Guess = "not real";
      } else if (guess->Real >= bar.sure && guess->Real > guess->NotReal) {
        j.Guess = "real";
      }
    }
    j.Sure = roundPlaces(std::max(guess->Real, guess->NotReal), 2);
    if (j.Guess == "not real" && guess->Label.starts_with(kJunkPrefix)) j.Reason = stripJunk(guess->Label);
  }

  // 8. Protected labels.
  const bool isProtected =
      alwaysAlertLabel(ev.Label) || (ev.Label == "animal" && app.objects && app.objects->recentAnimals(cam->ID));

  // 9. Rules from the objects the recogniser saw.
  if (bar.act && !isProtected && app.objects) {
    if (auto seen = seenOf(ev)) {
      std::vector<normBox> parked;
      if (app.parkedBoxes) parked = app.parkedBoxes(cam->ID);
      const bool labelled = !ev.Label.empty() && ev.Label != "motion";
      std::optional<normBox> motionBox;
      // The motion's own box comes first, because box may hold the event's "box" key instead,
      // which eventBox prefers.
      if (const json::Raw* mb = dataOf(ev, "mbox")) {
        motionBox = boxFromAny(*mb);
      } else if (box) {
        const std::array<double, 4> b{box->X, box->Y, box->W, box->H};
        motionBox = boxFromAny(std::span<const double>(b));
      }
      const seenJunk lj = app.objects->localJunk(*seen, feat ? &*feat : nullptr, motionBox, parked, labelled);
      // The rules may fill an open decision or confirm "not real", but they never overturn a
      // learner's "real". When they confirm, By becomes "rules", and shouldHide then asks for no
      // number of examples.
      if (lj.junk && (j.Guess.empty() || j.Guess == "not real")) {
        j.Guess = "not real";
        j.By = "rules";
        j.Sure = lj.sure;
        j.Reason = lj.reason;
        j.What = std::string(kJunkPrefix) + lj.reason;
      }
    }
  }

  // 10. The junk score of the motion features, with the starter model's second opinion when one is in use.
  if (j.Guess.empty() && feat && bar.act && !isProtected) {
    std::vector<double> cells;
    if (box) cells = {box->X, box->Y, box->W, box->H};
    const double spot = spotLevel(app, cam->ID, cells);
    const std::optional<sharedModel> shared = sharedModelFor(app, cam->ID);
    const JunkVerdict jv = junkScore(feat, shared ? &*shared : nullptr, spot);
    // Recorded even when the score stays under the bar, and set before cameraLean is handed the
    // judgement.
    j.Junk = jv.score;
    // Looks at how many examples there are, not at which way the guess went: 5 in all with 2 false
    // ones are enough to let a score that is not firm count.
    const bool learnerSaysJunk = guess && guess->Examples >= 5 && guess->NFalse >= 2;
    if (jv.score >= bar.junk && (jv.firm || learnerSaysJunk)) {
      j.Guess = "not real";
      j.By = "rules";
      j.Sure = jv.score;
      j.Reason = jv.reason;
      j.What = std::string(kJunkPrefix) + jv.reason;
    }
  }

  // 11. The camera's lean.
  const auto [lean, leanSure] = cameraLean(&j, useLearned && guess ? &*guess : nullptr, useLearned ? learnedMin : 0);
  j.Lean = lean;
  j.LeanSure = leanSure;

  // 12. Whether the AI may be asked.
  const int budget = learnCfg.AIBudget < 1 ? 200 : learnCfg.AIBudget;
  // The daily count comes last, so the database is read only when everything else allows a check.
  const bool mayAsk = j.Guess.empty() && allowAI && cam->Detect.AIVerify && app.aiReady && app.aiReady() &&
                      !ev.Data.contains("ai") && aiMotionToday(app, cam->ID) < budget;

  // 13. A graduated camera asks only when unsure, and for spot checks.
  bool ask = mayAsk;
  if (mayAsk) {
    const gradState grad = gradStateOf(app, cam->ID);
    // Take a graduated camera that leans with 0.70: the AI is skipped unless the id is picked for
    // a spot check. At 0.60 the lean is under kLeanFirm and the AI is asked.
    ask = noGraduate || !grad.Graduated || j.Lean.empty() || j.LeanSure < kLeanFirm || spotCheckPicked(ev.ID);
    if (grad.Graduated && !noGraduate) gradCount(app, cam->ID, ask);
    if (!ask) {
      // By stays "local", so hiding on a lean follows the learner's limits in shouldHide.
      j.Guess = j.Lean;
      j.Sure = roundPlaces(j.LeanSure, 2);
      j.SkipAI = true;
      if (j.Lean == "not real" && j.What.starts_with(kJunkPrefix)) j.Reason = stripJunk(j.What);
    }
  }

  // 14. The AI motion check.
  std::optional<AIAnswer> verdict;
  if (ask) {
    // Counted before the call, so a check that fails or times out uses up budget as well.
    countAIMotion(app, cam->ID);
    std::vector<std::string> frames;
    if (!gif.empty()) frames = app.pictures.gifFramesJPEG(gif, 3, 480);
    auto v = app.aiVerifyMotion(withTimeout(ctx, kAILimit), ev, *snap, frames);
    // After a failure the guess stays empty and nothing is hidden, yet the judgement is still
    // stored, so the event is not tried again.
    if (!v) {
      logf("ai motion check {}: {}", cam->ID, v.error().message());
    } else {
      verdict = std::move(*v);
      j.By = "ai";
      j.Sure = roundPlaces(verdict->Confidence, 2);
      j.What = verdict->Label;
      j.Guess = verdict->Real ? "real" : "not real";
      if (!verdict->Real) {
        if (std::string key = normalizeReason(verdict->Reason); !key.empty()) j.Reason = std::move(key);
      }
      if (verdict->Confidence >= kRecordSure) gradRecord(app, cam->ID, ev.ID, j.Lean, verdict->Real, "ai");
    }
  }

  // 15. Hiding: never over the owner's answer.
  j.Hidden = shouldHide(ev, j, learnCfg) && (ev.Verdict.empty() || ev.Verdict == "auto-false");

  // 16. The patch.
  patch.insert_or_assign("judge", json::Raw{json::encode(j)});
  if (const json::Raw* mb = dataOf(ev, "mbox")) patch.insert_or_assign("mbox", *mb);
  std::string plate;
  if (verdict) {
    patch.insert_or_assign("ai", verdict->Stored);
    if (!verdict->Plate.empty()) {
      plate = upperASCII(verdict->Plate);
      patch.insert_or_assign("plate", json::Raw{json::encode(plate)});
    }
  }

  // 17.
  annotateEvent(app, ev, patch, j.Hidden ? "auto-false" : "", plate);

  // 18. Sure AI answers teach the learner.
  const bool taught = verdict && verdict->Confidence >= kTeachSure;
  if (taught && app.learn) (void)app.learn->AddSample(ev, aiSampleLabel(*verdict, ev), "ai");

  // 19. The training log.
  if (!verdict) {
    if (j.Hidden) noteHidden(app, cam->ID, j.Reason, j.By);
  } else {
    std::string said;
    if (verdict->Real) {
      said = "real (" + (verdict->Label.empty() ? std::string("something") : verdict->Label) + ")";
    } else {
      said = "not useful";
      if (std::string key = normalizeReason(verdict->Reason); !key.empty()) said += " — " + reasonTitle(key);
    }
    std::string tail;
    if (taught) tail += ", taught the camera";
    if (j.Hidden) tail += ", hidden";
    TrainLogEntry e;
    e.Source = "ai";
    e.Area = "events";
    e.Kind = "decision";
    e.Camera = cam->ID;
    e.Reason = verdict->Description;
    e.Ref = fmt::format("event:{}", ev.ID);
    // The percentage is cut, not rounded: 0.879 is logged as 87%.
    e.Msg = fmt::format("AI checked motion on {}: {} ({}% sure){}", cam->Name.empty() ? cam->ID : cam->Name, said,
                        static_cast<int>(verdict->Confidence * 100), tail);
    trainLog(app, std::move(e));
  }

  // 20. The browsers hear of it.
  announceEventUpdate(app, ev);
  return j;
}

void judgeClosedEvent(const MotionServices& app, const Ctx& ctx, int64_t id) {
  auto ev = GetEvent(app, id);
  // Repeats judgeEvent's cheap tests so that no camera is looked up for an event that would be
  // turned down anyway.
  if (!ev || ev->Data.contains("judge") || (ev->Kind != "motion" && ev->Kind != "object")) return;
  auto cam = app.Camera(ev->Camera);
  if (!cam) return;
  (void)judgeEvent(app, ctx, cam.get(), *ev, true);
}

}  // namespace wv
