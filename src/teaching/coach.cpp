/*
 * Asks an AI how to tune one camera's motion detection and alerts, and keeps only the proposals
 * that pass its own checks. RunCoach collects the week's figures and the events the system got
 * wrong, adds their pictures, builds the prompt, decodes the reply and stores the checked result
 * as the camera's "coachrun" document. Nothing here changes the camera's settings. coachLoop does
 * the same for cameras that opted in, and the time in that document governs both the short wait
 * between runs and the weekly rhythm. Pictures and examples must stay in the same order, since the
 * prompt numbers them by position.
 */
#include "teaching/coach.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "base/clock.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/registry.h"
#include "core/settings.h"
#include "core/timeloc.h"
#include "core/util.h"
#include "media/boxes.h"
#include "media/picture.h"
#include "motion/features.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr int64_t kWeekMs = 604'800'000;
constexpr int kMaxEvents = 5000;
constexpr std::size_t kMaxExamples = 4;
constexpr std::size_t kMaxNotCaught = 3;
constexpr int kPictureWidth = 384;
constexpr int kPictureQuality = 75;
constexpr std::size_t kMaxLooked = 8;
constexpr int64_t kAgainMs = 30'000;
constexpr std::size_t kSummaryMax = 600;
constexpr std::size_t kWhyMax = 300;
constexpr std::size_t kMaxIgnored = 48;  // a third of the 144 cells
constexpr int kCols = 16;
constexpr int kRows = 9;

int64_t wallNow(const CoachServices& svc) { return svc.time ? svc.time->wallMs() : nowMs(); }

std::string camTitle(const Camera& cam) { return cam.Name.empty() ? cam.ID : cam.Name; }

// Trimmed, and cut on a character boundary with "…" added when longer than max bytes.
std::string cutText(std::string_view text, std::size_t max) {
  std::string_view t = trimUnicodeSpace(text);
  if (t.size() <= max) return std::string(t);
  // The limit covers the text before the ellipsis, so with max 300 the result can reach 303 bytes:
  // up to 300 of text and three for the "…".
  return std::string(cutUTF8(t, max)) + "…";
}

const date::time_zone* siteZone(const CoachServices& svc) {
  if (!svc.reg) return nullptr;
  auto s = svc.reg->Settings();
  return s ? Loc(*s) : nullptr;
}

// The AI's reply as it must come.
struct coachReply {
  std::string Summary;
  // Taken as the AI wrote them; nothing in them may be relied on until validateSuggestion has
  // passed them.
  std::vector<CoachSuggestion> Suggestions;

  static constexpr auto jsonFields() {
    using R = coachReply;
    return json::fields(json::field("summary", &R::Summary), json::field("suggestions", &R::Suggestions));
  }
};

// The camera's settings as the prompt shows them.
struct promptAlerts {
  bool On = false;
  std::optional<std::vector<std::string>> Kinds;
  std::vector<std::string> Objects;
  std::optional<AlertHush> Hush;
  std::string Sensitivity;

  static constexpr auto jsonFields() {
    using R = promptAlerts;
    return json::fields(json::field("on", &R::On), json::field("kinds", &R::Kinds), json::field("objects", &R::Objects),
                        json::field("hush", &R::Hush), json::field("sensitivity", &R::Sensitivity));
  }
};
struct promptAnalysis {
  std::string Mode;
  double FPS = 0;
  int Width = 0;

  static constexpr auto jsonFields() {
    using R = promptAnalysis;
    return json::fields(json::field("mode", &R::Mode), json::field("fps", &R::FPS), json::field("width", &R::Width));
  }
};
struct promptSettings {
  std::string DetectedBy;
  int Sensitivity = 0;
  double MinArea = 0;
  int GapSec = 0;
  promptAnalysis Analysis;
  std::vector<int> Ignored;
  // Only the number of learned cells is told to the AI, whereas the owner's ignored cells are
  // listed one by one.
  int Learned = 0;
  // Left unset rather than empty when no such spots are known.
  std::optional<std::vector<int>> Junk;
  int Zones = 0;
  int Masks = 0;
  promptAlerts Alerts;
  double Aspect = 0;
  std::string Model;

  static constexpr auto jsonFields() {
    using R = promptSettings;
    return json::fields(json::field("detectedBy", &R::DetectedBy), json::field("sensitivity", &R::Sensitivity),
                        json::field("minAreaPercent", &R::MinArea), json::field("gapSec", &R::GapSec),
                        json::field("analysis", &R::Analysis), json::field("ignoredCells", &R::Ignored),
                        json::field("learnedIgnoredCells", &R::Learned), json::field("knownWebOrInsectSpots", &R::Junk),
                        json::field("zones", &R::Zones), json::field("masks", &R::Masks),
                        json::field("alerts", &R::Alerts), json::field("pictureAspect", &R::Aspect),
                        json::field("model", &R::Model));
  }
};

constexpr std::string_view kWeekdays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

bool hasFold(const std::vector<std::string>& list, std::string_view s) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& e) { return equalFoldASCII(e, s); });
}

// Both hour digits are required: "09:30" passes, while "9:30" fails on its length and "24:00" on
// its hour. The length is checked first because the indexing below relies on it.
bool isHHMM(std::string_view t) {
  if (t.size() != 5 || t[2] != ':') return false;
  for (int i : {0, 1, 3, 4})
    if (!isDigitASCII(t[static_cast<std::size_t>(i)])) return false;
  const int h = (t[0] - '0') * 10 + (t[1] - '0');
  const int m = (t[3] - '0') * 10 + (t[4] - '0');
  return h <= 23 && m <= 59;
}

std::string joined(const std::vector<std::string>& list, std::string_view sep) {
  std::string out;
  for (const std::string& s : list) {
    if (!out.empty()) out += sep;
    out += s;
  }
  return out;
}

}  // namespace

// The demand for a single JSON object matters, because RunCoach decodes the reply as JSON and
// gives up the whole run when that fails.
const std::string_view kCoachSystem =
    "You tune the motion detection of one home security camera, so that its owner gets alerts for what "
    "matters (people, vehicles, animals they care about) and not for junk: spider webs and insects glowing "
    "in the infrared at night, rain, shadows, plants, headlights. You read the camera's settings, a week of "
    "its events with the owner's answers, and a few pictures of events the system got wrong. "
    "Be careful: missing a real person is much worse than one extra alert. "
    "Answer only with one JSON object.";

// ---- The week's figures ----

std::pair<coachStats, std::vector<coachExample>> coachSummary(const CoachServices& svc, const Camera& cam) {
  // Stays at zero and is what the caller gets when there is no database or the reading fails. The
  // counting goes into a separate object, so figures from a half-read week are not handed out.
  coachStats st;
  std::vector<coachExample> examples;
  if (!svc.db) return {st, examples};
  const int64_t since = wallNow(svc) - kWeekMs;
  const date::time_zone* zone = siteZone(svc);
  // The data keys are read by SQLite: the figures need a handful of keys out of every row, and data
  // that is not JSON reads as none of them.
  auto rows = svc.db->rows(
      "SELECT id,label,start,verdict,snapshot,"
      "CASE WHEN json_type(d,'$.owner')='text' THEN json_extract(d,'$.owner') END,"
      "json_type(d,'$.judge.hidden')='true',"
      "IFNULL(json_type(d,'$.ai'),'null')<>'null',"
      "CASE WHEN json_type(d,'$.reason')='text' THEN json_extract(d,'$.reason') END,"
      "json_extract(d,'$.crop') "
      "FROM (SELECT *, CASE WHEN json_valid(data) THEN data END AS d FROM events "
      "WHERE camera=? AND kind IN ('motion','object') AND start>=? ORDER BY start DESC, id DESC LIMIT ?) "
      "ORDER BY start DESC, id DESC",
      cam.ID, since, kMaxEvents);
  if (!rows) return {st, examples};
  coachStats figures;
  while (rows->next()) {
    int64_t id = 0, start = 0;
    std::string label, verdict, snapshot;
    std::optional<std::string> owner, reason, crop;
    bool judgeHidden = false, ai = false;
    if (!rows->scan(id, label, start, verdict, snapshot, owner, judgeHidden, ai, reason, crop)) continue;
    figures.Events++;
    figures.ByLabel[label]++;
    const std::string answer = owner.value_or("");
    // Events without an answer are counted too, so the answer counts of a label add up to its
    // number in ByLabel.
    figures.Answers[label][answer.empty() ? "unanswered" : answer]++;
    const int hour = localTime(zone, start).Hour;
    figures.ByHour[static_cast<std::size_t>(hour)]++;
    // An event counts as hidden when its verdict says so or when the judge's mark in its data
    // does; either one is enough.
    const bool hidden = verdict == "auto-false" || judgeHidden;
    if (hidden) figures.Hidden++;
    if (ai) figures.AIChecked++;
    auto example = [&](std::string text) {
      examples.push_back(coachExample{.EventID = id,
                                      .Label = label,
                                      .Start = start,
                                      .Snapshot = snapshot,
                                      .Crop = json::Raw{crop.value_or("")},
                                      .Text = std::move(text)});
    };
    if (answer == "false") {
      figures.JunkHour[static_cast<std::size_t>(hour)]++;
      const std::string why = reason.value_or("");
      figures.Reasons[why.empty() ? "not said" : why]++;
      // Junk that was hidden was handled rightly, so it gives no example. Only junk that got
      // through is counted as alerted and may be shown to the AI.
      if (!hidden) {
        figures.Alerted++;
        // Both sorts of example share one list, but this sort stops at three entries in total
        // while the hidden real events may fill it to four. After three missed junk events the
        // last place can therefore only go to a real event that was hidden, the costlier mistake.
        if (examples.size() < kMaxNotCaught)
          example("not useful (" + (why.empty() ? std::string("no reason given") : why) + ") but it was not caught");
      }
    } else if (answer == "real" && hidden) {
      figures.HiddenBut++;
      if (examples.size() < kMaxExamples) example("real, but it was hidden as junk");
    }
  }
  // An error in the middle of the reading drops everything counted so far, examples included.
  if (rows->err()) return {st, {}};
  return {figures, examples};
}

// Gives back the pictures and also shortens the caller's list to the examples that have one, so
// that picture i belongs to examples[i]. Without a picture reader the list ends up empty.
std::vector<std::string> coachPictures(const CoachServices& svc, std::vector<coachExample>& examples) {
  std::vector<std::string> pictures;
  std::vector<coachExample> kept;
  for (coachExample& ex : examples) {
    if (ex.Snapshot.empty() || !svc.readPicture) continue;
    auto bytes = svc.readPicture(ex.Snapshot);
    if (!bytes) continue;
    std::string picture = std::move(*bytes);
    // The stored crop brings the detected thing closer. If there is no usable box, or the cut
    // fails, the full snapshot is used instead.
    if (auto box = boxFromAny(ex.Crop)) {
      if (auto cut = cropJPEG(picture, *box)) picture = std::move(*cut);
    }
    auto small = shrinkJPEG(picture, kPictureWidth);
    // A picture that can't be shrunk takes its example with it; keeping the example would shift
    // the numbering of those after it.
    if (!small) continue;
    pictures.push_back(std::move(*small));
    kept.push_back(std::move(ex));
  }
  examples = std::move(kept);
  return pictures;
}

double cameraAspect(const Camera& cam) {
  // Until the camera's picture size is known, 16:9 is assumed, which also avoids a division by
  // zero. The prompt then shows 1.78.
  if (cam.Features.Width == 0 || cam.Features.Height == 0) return 16.0 / 9.0;
  return static_cast<double>(cam.Features.Width) / cam.Features.Height;
}

// Puts together the settings as JSON, the week's figures, one line per picture, the grid and the
// allowed knobs. The ranges and words in the knob list repeat what validateSuggestion accepts, so
// change both together: otherwise the AI is invited to propose things that are then refused. The
// examples must already have been through coachPictures.
std::string coachPrompt(const CoachServices& svc, const Camera& cam, const std::vector<coachExample>& examples,
                        const coachStats& stats) {
  const ServerMotion& m = cam.Detect.Server;
  promptSettings ps;
  ps.DetectedBy = cam.Detect.Source;
  ps.Sensitivity = m.Sensitivity;
  ps.MinArea = m.MinArea;
  ps.GapSec = m.GapSec;
  ps.Analysis = {m.Mode, m.FPS, m.Width};
  ps.Ignored = cleanCells(m.Ignore);
  ps.Learned = static_cast<int>(m.Learned.size());
  if (svc.junkSpots) {
    std::vector<int> junk = svc.junkSpots(cam.ID);
    if (!junk.empty()) ps.Junk = std::move(junk);
  }
  for (const Zone& z : cam.Zones) {
    // A zone without a kind counts as an ordinary zone; kinds other than "zone" and "mask" are not
    // counted at all.
    if (z.Kind == "zone" || z.Kind.empty()) ps.Zones++;
    if (z.Kind == "mask") ps.Masks++;
  }
  ps.Alerts = {cam.Notify.Enabled, cam.Notify.Kinds, cam.Notify.Objects, cam.Notify.Hush,
               cam.Detect.Learn.Alerts.empty() ? std::string("balanced") : cam.Detect.Learn.Alerts};
  ps.Aspect = roundPlaces(cameraAspect(cam), 2);
  ps.Model = cam.Model;

  const date::time_zone* zone = siteZone(svc);
  std::string p = "Camera settings: " + json::encode(ps);
  p += "\nLast 7 days (motion and object events, the owner's answers \"real\" and \"false\", the reasons for "
       "\"not useful\" and the events per hour of day in local time): ";
  p += json::encode(stats);
  p += "\n";
  int n = 0;
  for (const coachExample& ex : examples) {
    const LocalTime t = localTime(zone, ex.Start);
    // Numbers start at 1 and follow the order in which the pictures are sent, which is how the AI
    // matches a line to its picture. The modulo makes both 0 and 7 read as Sunday.
    p += fmt::format("Picture {}: {} at {} {:02}:{:02} — {}.\n", ++n, ex.Label,
                     kWeekdays[static_cast<std::size_t>(t.Weekday % 7)], t.Hour, t.Minute, ex.Text);
  }
  // With this rule row 2, column 3 is cell 2*16+3 = 35. cellWhere undoes the same sum with kCols,
  // so the text and the constants have to agree.
  p += "\nThe picture is divided into a grid of 16 columns x 9 rows; cell number = row*16 + column, from 0 at the "
       "top left to 143 at the bottom right.\n";
  p += "Suggest at most 6 concrete changes, only from these knobs:\n";
  p += " {\"knob\":\"sensitivity\",\"value\":1-100} (higher catches smaller movement)\n";
  p += " {\"knob\":\"minArea\",\"value\":0.1-20} (percent of the picture a movement must cover)\n";
  p += " {\"knob\":\"gapSec\",\"value\":3-120}\n";
  p += " {\"knob\":\"ignoreCells\",\"cells\":[grid cells to ignore]} only for spots that keep causing junk; never a "
       "doorway, path or driveway\n";
  p += " {\"knob\":\"alertLabel\",\"label\":\"motion\"|\"animal\"|\"vehicle\",\"on\":true|false}\n";
  p += " {\"knob\":\"alertSensitivity\",\"text\":\"fewer\"|\"balanced\"|\"all\"}\n";
  p += " {\"knob\":\"quietSchedule\",\"from\":\"HH:MM\",\"to\":\"HH:MM\",\"keep\":[\"person\",...]} no alerts in "
       "those hours except for those kinds\n";
  p += "Each suggestion also gets a \"why\" field: one short plain-English sentence. If the settings look fine, "
       "return no suggestions.\n";
  p += "Reply: {\"summary\":\"two sentences for the owner\",\"suggestions\":[...]}";
  return p;
}

// ---- Checking a proposal ----

std::string cellWhere(const std::vector<int>& cells) {
  // Averages the centres of the cells as fractions of the picture's height and width, then names
  // the third in which the average lies. Cell 72 is row 4, column 8: 4.5/9 = 0.5 down and 8.5/16 =
  // 0.53 across, so "the middle". Cells 0 and 1 give "top left".
  double v = 0, h = 0;
  for (int c : cells) {
    v += ((c / kCols) + 0.5) / kRows;
    h += ((c % kCols) + 0.5) / kCols;
  }
  // Dividing by 1 for an empty list avoids a division by zero.
  const double n = cells.empty() ? 1 : static_cast<double>(cells.size());
  v /= n;
  h /= n;
  std::string vert = v < 0.5 ? "top" : "bottom";
  if (v > 0.33 && v < 0.67) vert = "middle";
  const std::string horiz = h > 0.67 ? "right" : h > 0.33 ? "centre" : "left";
  if (vert == "middle" && horiz == "centre") return "the middle";
  return vert + " " + horiz;
}

// Tells whether the camera's lists let alerts for the label through; whether alerts are enabled at
// all is not looked at. An empty list means no restriction. Other labels than "motion" must pass
// twice, first as the kind "object" and then by name: with no kinds set and objects {"person"},
// "motion" passes but "animal" doesn't.
bool labelAlerts(const Camera& cam, std::string_view label) {
  static const std::vector<std::string> kNone;
  const std::vector<std::string>& kinds = cam.Notify.Kinds ? *cam.Notify.Kinds : kNone;
  if (label == "motion") return kinds.empty() || hasFold(kinds, "motion");
  if (!kinds.empty() && !hasFold(kinds, "object")) return false;
  return cam.Notify.Objects.empty() || hasFold(cam.Notify.Objects, label);
}

// Works on its own copy and returns it with cleaned values. The sentence for the owner, Say, is
// written here from the checked values, so it can't promise something other than what is stored;
// Why remains the AI's wording, only trimmed and cut. Proposals that would change nothing are
// refused in the knobs that hold a single value.
Result<CoachSuggestion> validateSuggestion(const Camera& cam, CoachSuggestion s) {
  s.Why = cutText(s.Why, kWhyMax);
  s.Status = "new";
  const ServerMotion& m = cam.Detect.Server;
  if (s.Knob == "sensitivity") {
    // Rounding comes before the comparison, so 54.6 counts as 55 and is refused when the camera is
    // already at 55.
    const double v = std::round(s.Value);
    if (v < 1 || v > 100 || static_cast<int>(v) == m.Sensitivity)
      return fail("sensitivity must be 1–100 and different");
    s.Value = v;
    s.Say = fmt::format("Make motion detection {} sensitive ({} → {}).", v > m.Sensitivity ? "more" : "less",
                        m.Sensitivity, static_cast<int>(v));
  } else if (s.Knob == "minArea") {
    // Rounded to one decimal before the range check: 2.34 becomes 2.3, and 0.04 becomes 0 and is
    // refused.
    const double v = std::round(s.Value * 10) / 10;
    if (v < 0.1 || v > 20 || v == m.MinArea) return fail("minimum size must be 0.1–20%");
    s.Value = v;
    s.Say = fmt::format("Only count movement bigger than {:.1f}% of the picture (now {:.1f}%).", v, m.MinArea);
  } else if (s.Knob == "gapSec") {
    const double v = std::round(s.Value);
    if (v < 3 || v > 120 || static_cast<int>(v) == m.GapSec) return fail("gap must be 3–120 seconds");
    s.Value = v;
    s.Say = fmt::format("End an event after {} quiet seconds (now {}).", static_cast<int>(v), m.GapSec);
  } else if (s.Knob == "ignoreCells") {
    // The binary search below needs these cells in ascending order, so it depends on cleanCells
    // sorting them.
    const std::vector<int> ignored = cleanCells(m.Ignore);
    std::vector<int> fresh;
    for (int c : cleanCells(s.Cells))
      if (!std::binary_search(ignored.begin(), ignored.end(), c)) fresh.push_back(c);
    // The limit covers the cells already ignored plus the new ones. With 40 ignored, 8 more fit,
    // while 9 are refused as a whole rather than cut down to 8. Cells that were already ignored
    // have been dropped by then and don't count twice.
    if (fresh.empty() || ignored.size() + fresh.size() > kMaxIgnored)
      return fail("ignore areas: 1 to a third of the picture");
    s.Cells = fresh;
    s.Say = fmt::format("Ignore movement in {} small {} of the picture ({}).", fresh.size(),
                        fresh.size() == 1 ? "area" : "areas", cellWhere(fresh));
  } else if (s.Knob == "alertLabel") {
    s.Label = lowerASCII(trimUnicodeSpace(s.Label));
    const bool known = std::find(kCoachLabels.begin(), kCoachLabels.end(), s.Label) != kCoachLabels.end();
    // A missing on/off value is refused rather than read as "off", and the lines below rely on it
    // being there.
    if (!known || !s.On) return fail("only motion, animal or vehicle alerts can be switched");
    if (labelAlerts(cam, s.Label) == *s.On) return fail("already so");
    s.Say = *s.On ? fmt::format("Turn {} alerts on for this camera.", s.Label)
                  : fmt::format("Stop {} alerts from this camera (events are still recorded).", s.Label);
  } else if (s.Knob == "alertSensitivity") {
    s.Text = lowerASCII(trimUnicodeSpace(s.Text));
    // An empty level would read as "balanced" once stored, but its sentence would name no level: it is
    // refused like any other word outside the three.
    if (s.Text != "fewer" && s.Text != "balanced" && s.Text != "all")
      return fail("alert sensitivity must be fewer, balanced or all");
    // An unset level means "balanced", as in the prompt, so proposing "balanced" for such a camera
    // counts as no change.
    const std::string current = cam.Detect.Learn.Alerts.empty() ? "balanced" : cam.Detect.Learn.Alerts;
    if (s.Text == current) return fail("already so");
    const std::string_view word = s.Text == "fewer" ? "Fewer alerts" : s.Text == "all" ? "Everything" : "Balanced";
    s.Say = fmt::format("Set alert sensitivity to “{}”.", word);
  } else if (s.Knob == "quietSchedule") {
    // Equal times are refused, but a start later than the end is let through, as in 22:00 to 07:00
    // over midnight.
    if (!isHHMM(s.From) || !isHHMM(s.To) || s.From == s.To) return fail("times must be HH:MM");
    // People stay exempt from the quiet hours even if the AI leaves them out. Unknown kinds and
    // repeats are dropped without refusing the schedule, so {"Person", "person"} ends as just
    // "person".
    std::vector<std::string> keep{"person"};
    for (const std::string& k : s.Keep) {
      const std::string kind = lowerASCII(trimUnicodeSpace(k));
      const bool allowed = std::find(kCoachKeepKinds.begin(), kCoachKeepKinds.end(), kind) != kCoachKeepKinds.end();
      if (allowed && std::find(keep.begin(), keep.end(), kind) == keep.end()) keep.push_back(kind);
    }
    s.Keep = keep;
    s.Say = fmt::format("No alerts from this camera from {} to {}, except for {} (doorbell presses always alert).",
                        s.From, s.To, joined(keep, ", "));
  } else {
    return fail("unknown setting {}", quoteText(s.Knob));
  }
  return s;
}

// ---- Runs ----

Result<CoachRun> RunCoach(const CoachServices& svc, const Ctx& ctx, const Camera& cam, std::string_view by) {
  if (!svc.aiReady || !svc.aiReady()) return fail("link an AI account first (Settings › AI)");
  CoachRun last;
  if (svc.db) {
    auto found = svc.db->GetDoc("coachrun", cam.ID, last);
    // The wait counts from the last stored run. A run that failed stores nothing, so it can be
    // tried again at once.
    if (found && *found && wallNow(svc) - last.At < kAgainMs)
      return fail("the coach just answered; try again in a minute");
  }
  auto [stats, examples] = coachSummary(svc, cam);
  // This must come before the prompt is built, because it removes the examples that have no
  // picture.
  const std::vector<std::string> pictures = coachPictures(svc, examples);
  const std::string prompt = coachPrompt(svc, cam, examples, stats);
  if (!svc.ask) return fail("link an AI account first (Settings › AI)");
  auto answer = svc.ask(ctx, kCoachSystem, prompt, pictures);
  if (!answer) return fail(std::move(answer.error()));
  coachReply reply;
  if (auto st = json::decode(*answer, reply); !st) return fail(std::move(st.error()));

  CoachRun run;
  run.ID = randID(6);
  run.Camera = cam.ID;
  // Taken after the AI has answered, so the time spent waiting for it doesn't shorten the pause
  // before the next run.
  run.At = wallNow(svc);
  run.By = std::string(by);
  run.Summary = cutText(reply.Summary, kSummaryMax);
  // Only the first eight suggestions are looked at. Refused ones among them are counted in
  // Dropped; any beyond the eighth are ignored without being counted.
  for (std::size_t i = 0; i < reply.Suggestions.size() && i < kMaxLooked; ++i) {
    auto ok = validateSuggestion(cam, std::move(reply.Suggestions[i]));
    if (!ok) {
      run.Dropped++;
      continue;
    }
    // Set after the check, so the ID is always one made here, whatever the reply contained.
    ok->ID = randID(4);
    run.Suggestions.push_back(std::move(*ok));
  }
  if (svc.db) {
    (void)svc.db->PutDoc("coachrun", cam.ID, run);
    const std::size_t n = run.Suggestions.size();
    svc.db->Activity("info", "learning",
                     fmt::format("{}: the AI coach suggested {} {}", camTitle(cam), n, n == 1 ? "change" : "changes"));
  }
  return run;
}

void coachLoop(const CoachServices& svc, const Ctx& ctx) {
  auto sleep = [&](Duration d) { return svc.sleep ? svc.sleep(ctx, d) : sleepCtx(ctx, d); };
  if (!sleep(std::chrono::minutes(20))) return;
  do {
    // In a do-while loop, continue goes on to the condition, so the six-hour sleep still happens
    // and the loop doesn't spin.
    if (!svc.reg) continue;
    for (const Camera& cam : svc.reg->Cameras()) {
      if (ctx.done()) return;
      if (!cam.Detect.Learn.CoachWeekly) continue;
      if (!svc.aiReady || !svc.aiReady()) continue;
      // No run, or one that can't be read (the next run replaces it), counts as time 0.
      CoachRun last;
      if (svc.db) {
        auto found = svc.db->GetDoc("coachrun", cam.ID, last);
        if (!found || !*found) last.At = 0;
      }
      // Any stored run counts, also one the loop didn't start, and pushes the weekly one back.
      // After a failed run the old time stands, so the camera is tried again at the next round,
      // about six hours later.
      if (wallNow(svc) - last.At < kWeekMs) continue;
      // Each camera gets its own three-minute limit, derived from the loop's context so that
      // stopping the loop also reaches the run.
      const Ctx run = withTimeout(ctx, std::chrono::seconds(180));
      if (auto got = RunCoach(svc, run, cam, "weekly"); !got) logf("ai coach {}: {}", cam.ID, got.error().message());
    }
  } while (sleep(std::chrono::hours(6)));
}

// ---- Pictures ----

Result<std::string> shrinkJPEG(std::string_view jpeg, int width) {
  auto head = jpegConfig(jpeg);
  if (!head) return fail(std::move(head.error()));
  const int w = std::max(width, 1);
  // Keeps the proportions: 1920x1080 at width 384 gives 1080*384/1920 = 216. The product is formed
  // in 64 bits so that large pictures don't overflow, and very flat ones still get a height of 1.
  const int h = std::max(1, static_cast<int>(static_cast<int64_t>(head->height) * w / std::max(head->width, 1)));
  // The decoder skips most of the work when it may decode at a fraction of the size: it keeps at least
  // the target's size, and the bilinear step does the rest.
  auto dec = decodeJPEGScaled(jpeg, head->width > w ? w : head->width, head->width > w ? h : head->height);
  if (!dec) return fail(std::move(dec.error()));
  // A picture that is already narrow enough is returned byte for byte, without a second loss from
  // encoding. It has been decoded first all the same, so damaged data ends in an error instead of
  // being passed on.
  if (head->width <= w) return std::string(jpeg);
  const int bpp = dec->layout == pixelLayout::grey ? 1 : 3;
  const std::vector<uint8_t> pix = scaleBilinear(dec->pix, dec->width, dec->height, bpp, w, h);
  return encodeJPEG(pix.data(), w, h, w * bpp, dec->layout, kPictureQuality);
}

}  // namespace wv
