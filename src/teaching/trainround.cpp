// Training rounds: the round itself, teaching one event, and the scheduler.
#include "teaching/trainround.h"

#include <cmath>

#include <date/tz.h>
#include <fmt/core.h>

#include "base/random.h"
#include "base/utf8.h"
#include "store/db.h"

namespace wv {

namespace {

// Picks stored events and likely duplicate pairs, asks an AI about them one at a time, and records
// the answers for the cameras to learn from. The scheduler in loop works out when a round is due
// and calls Start, which claims the state under the lock and hands run to a background task. run
// takes events through teachEvent first, then pairs, then re-tunes and writes the outcome.
// Progress lives in one RoundState behind mu_, and update stores and broadcasts a copy after each
// change. Stop cancels the round's context, which run checks between items.
constexpr int64_t kRoundHourMs = 3600LL * 1000;
constexpr int64_t kRoundDayMs = 24 * kRoundHourMs;
constexpr auto kRoundIdleSleep = std::chrono::seconds(15);
constexpr int kRoundIdleTries = 80;

// Unix ms of the local day and time in zone (UTC when null); an hour skipped by a clock change moves
// forward, a repeated hour takes its first instance.
int64_t roundLocalMs(const date::time_zone* zone, date::local_days day, int hour) {
  const date::local_time<std::chrono::milliseconds> lt{day + std::chrono::hours(hour)};
  if (!zone) return lt.time_since_epoch().count();
  // get_info reports a skipped or repeated hour as a result, where to_sys without a choice would
  // throw.
  const auto info = zone->get_info(lt);
  if (info.result == date::local_info::nonexistent)  // the moment the clock jumped
    return date::floor<std::chrono::milliseconds>(info.second.begin).time_since_epoch().count();
  // Unique, or the first of a repeated hour.
  return (lt.time_since_epoch() - std::chrono::duration_cast<std::chrono::milliseconds>(info.first.offset)).count();
}

date::local_days roundLocalDay(const date::time_zone* zone, int64_t ms) {
  const date::sys_time<std::chrono::milliseconds> t{std::chrono::milliseconds{ms}};
  const date::local_time<std::chrono::milliseconds> lt =
      zone ? zone->to_local(t) : date::local_time<std::chrono::milliseconds>{t.time_since_epoch()};
  return date::floor<date::days>(lt);
}

std::string roundKindWord(std::string_view kind) {
  if (kind == "person" || kind == "vehicle" || kind == "animal") return std::string(kind);
  return "sighting";
}

// Whether the error ends the round, and as what.
std::optional<std::string> roundStops(const Error& e) {
  // A reached limit or a refused login would fail every further question too, so these end the
  // round at once; other errors give nullopt and are counted by run.
  if (e.is(Errc::planLimit) || e.is(Errc::aiLimit)) return "limit";
  if (e.is(Errc::planAuth)) return "error";
  return std::nullopt;
}

// The "aiTeach" key of an event's data.
struct RoundTeachData {
  bool Real = false;
  std::string What;
  std::string Reason;
  double Sure = 0;
  std::string By;
  int64_t At = 0;
  std::string Run;
  bool Unsure = false;

  static constexpr auto jsonFields() {
    using R = RoundTeachData;
    return json::fields(json::field("real", &R::Real), json::field("what", &R::What),
                        json::field("reason", &R::Reason), json::field("sure", &R::Sure), json::field("by", &R::By),
                        json::field("at", &R::At), json::field("run", &R::Run),
                        json::field("unsure", &R::Unsure, json::omitEmpty));
  }
};

}  // namespace

std::vector<Event> untaughtEvents(DB& db, int limit, int64_t now) {
  std::vector<Event> out;
  // SQLite reads a negative LIMIT as no limit at all, so it must not reach the query.
  if (limit < 1) return out;
  // json_type is only asked of valid JSON: on anything else it fails the whole statement.
  auto rs = db.rows(
      "SELECT id, camera, kind, label, sublabel, score, start, end, zones, source, snapshot, gif, data, reviewed, "
      "starred, verdict FROM events WHERE start >= ? AND end > 0 AND snapshot <> '' AND kind IN ('motion','object') "
      "AND verdict IN ('','auto-false') AND CASE WHEN json_valid(data) THEN json_type(data,'$.owner') IS NULL AND "
      "json_type(data,'$.aiTeach') IS NULL AND json_type(data,'$.ai') IS NULL ELSE 0 END "
      "ORDER BY start DESC LIMIT ?",
      now - 604'800'000LL, static_cast<int64_t>(limit));
  if (!rs) return out;
  while (rs->next()) {
    // A row whose numbers are not numbers (written by hand) is passed over.
    auto e = scanEvent(rs->row());
    if (!e) continue;
    out.push_back(std::move(*e));
  }
  // A failure halfway drops the rows already read, so a partial list is never taken for the newest
  // events.
  if (rs->err()) return {};
  return out;
}

std::string roundErrText(std::string_view s) {
  if (s.size() <= 200) return std::string(s);
  // The limit counts bytes, not characters, and the ellipsis comes on top of the 200.
  return std::string(cutUTF8(s, 200)) + "…";
}

int64_t nextRunAt(std::string_view schedule, int64_t last, int64_t now, const date::time_zone* zone) {
  if (schedule == "hourly") {
    // Without an earlier round the hourly schedule is due at once.
    if (last <= 0) return now;
    const int64_t next = last + kRoundHourMs;
    // More than two hours after the last round the missed hours are not made up one by one: last
    // 08:00 and now 11:30 gives 11:30, not 09:00.
    if (next < now - kRoundHourMs) return now;
    return next;
  }
  int64_t gap = 0;
  // The gaps are shorter than a day and a week because a round starts a little after 03:00. After
  // Monday 03:00:30, Sunday 03:00 is 30 seconds short of 144 hours, so the weekly round falls on
  // Monday again.
  if (schedule == "nightly") gap = 20 * kRoundHourMs;
  else if (schedule == "weekly") gap = 144 * kRoundHourMs;
  else return 0;
  date::local_days day = roundLocalDay(zone, now);
  // Until 05:00 today's 03:00 still counts, which matches the two hours of lateness that loop
  // accepts; after that the next day is the candidate.
  if (now > roundLocalMs(zone, day, 5)) day += date::days(1);
  int64_t cand = roundLocalMs(zone, day, 3);
  // A round started by hand also pushes the schedule back: started Monday 10:00, Tuesday 03:00 is
  // only 17 hours later, so the nightly round waits until Wednesday.
  while (last > 0 && cand - last < gap) {
    day += date::days(1);
    cand = roundLocalMs(zone, day, 3);
  }
  return cand;
}

std::string snapText(const RoundFigures& s) {
  std::string out = fmt::format("{} examples learned", s.Examples);
  // Accuracy is a fraction, so 0.87 reads as 87%; with fewer than 5 answers it is left out.
  if (s.Answered >= 5) out += fmt::format(", right {}% of the time when you checked", std::llround(s.Accuracy * 100));
  out += fmt::format(", {} events waiting for an answer", s.Untaught);
  return out;
}

AIVerdict combineVerdict(const AIVerdict& first, const AIVerdict& second, std::string_view secondName) {
  AIVerdict v = first;
  // Agreement never raises the sureness: 0.9 and 0.7 give 0.7, which teachEvent still treats as
  // unsure.
  v.Confidence = std::min(first.Confidence, second.Confidence);
  if (first.Real == second.Real) {
    v.Description = first.Description + " (" + std::string(secondName) + " agrees)";
  } else {
    // Zero puts a disagreement below both thresholds in teachEvent, so the event is left for a
    // person and nothing is recorded for graduation.
    v.Confidence = 0;
    v.Description = first.Description + " — " + std::string(secondName) + " disagrees: " + second.Description;
  }
  return v;
}

TrainRounds::TrainRounds(TrainRoundServices s) : svc_(std::move(s)) {}
TrainRounds::~TrainRounds() = default;

std::unique_ptr<TrainRounds> NewTrainRounds(TrainRoundServices s) {
  auto r = std::make_unique<TrainRounds>(std::move(s));
  if (r->svc_.loadDoc) {
    if (auto doc = r->svc_.loadDoc("round")) {
      RoundState st;
      if (json::decode(*doc, st)) {
        // No round can be going in a new object, and a state left at "running" would make Start
        // refuse every new round. The correction is held in memory until the next update stores
        // it.
        if (st.Status == "running") {
          st.Status = "stopped";
          st.Note = "The server restarted";
        }
        r->state_ = std::move(st);
      }
    }
  }
  return r;
}

RoundState TrainRounds::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

// The callback runs with mu_ held, so it must not call State, line, count or update: the mutex is
// not recursive. Storing and broadcasting work on the copy, after the lock is released.
void TrainRounds::update(const std::function<void(RoundState&)>& change) {
  RoundState copy;
  {
    std::lock_guard lock(mu_);
    change(state_);
    copy = state_;
  }
  const std::string text = json::encode(copy);
  if (svc_.saveDoc) svc_.saveDoc("round", text);
  if (svc_.adminBroadcast) svc_.adminBroadcast("training", text);
}

void TrainRounds::line(std::string source, std::string area, std::string kind, std::string msg, std::string camera,
                       std::string ref, std::string reason) {
  if (!svc_.log) return;
  RoundLogLine e;
  e.Source = std::move(source);
  e.Area = std::move(area);
  e.Kind = std::move(kind);
  e.Msg = std::move(msg);
  e.Camera = std::move(camera);
  e.Ref = std::move(ref);
  e.Reason = std::move(reason);
  {
    // The run id comes from the current state, so lines belong to the right round only while that
    // round still holds it.
    std::lock_guard lock(mu_);
    e.Run = state_.Run;
  }
  svc_.log(std::move(e));
}

void TrainRounds::count(std::string_view key) {
  update([&](RoundState& s) { s.Counts[std::string(key)] += 1; });
}

int64_t TrainRounds::lastRun() const {
  if (!svc_.loadDoc) return 0;
  auto doc = svc_.loadDoc("last");
  RoundLast l;
  // A missing or unreadable document counts as no earlier round, and nextRunAt then applies no
  // gap.
  if (!doc || !json::decode(*doc, l)) return 0;
  return l.At;
}

Status TrainRounds::Start(std::string_view by) {
  if (!svc_.wired()) return fail("training rounds are not available yet");
  auto acc = svc_.account();
  if (!acc) return fail("pick the AI that trains first (Settings › AI)");
  if (svc_.peopleRunGoing && svc_.peopleRunGoing())
    return fail("a People, Cars & Animals training run is going: it carries on first");
  const std::string both = svc_.bothName ? svc_.bothName() : std::string();
  const int64_t now = svc_.now();
  Ctx ctx;
  RoundState copy;
  {
    std::lock_guard lock(mu_);
    // The check and the switch to "running" share one lock, so of two calls at the same moment
    // only one starts a round.
    if (state_.Status == "running") return fail("a training round is going already");
    ctx = withCancel(svc_.appCtx ? svc_.appCtx() : Ctx());
    cancel_ = ctx;
    // A fresh state drops the counts, note, figures and finish time of the previous round.
    RoundState s;
    s.Status = "running";
    s.By = std::string(by);
    s.Run = randID(4);
    s.Provider = acc->ID;
    s.Name = both.empty() ? acc->Label : both;
    s.Plan = acc->Plan;
    s.Now = "Getting ready";
    s.Started = now;
    state_ = std::move(s);
    copy = state_;
  }
  const std::string text = json::encode(copy);
  if (svc_.saveDoc) {
    svc_.saveDoc("round", text);
    // The time is stored at the start and for manual rounds too, so the schedule measures its gap
    // from here, however long the round takes or however it ends.
    svc_.saveDoc("last", json::encode(RoundLast{now}));
  }
  if (svc_.adminBroadcast) svc_.adminBroadcast("training", text);
  // The job holds a bare this, so the object must outlive the round; the account is copied because
  // acc ends with Start.
  auto job = [this, ctx, a = *acc] {
    run(ctx, a);
    ctx.cancel();
  };
  if (svc_.spawn) svc_.spawn(std::move(job));
  else job();
  return {};
}

void TrainRounds::Stop() {
  std::optional<Ctx> c;
  {
    std::lock_guard lock(mu_);
    c = cancel_;
  }
  // The status is not touched here: run notices the cancelled context, still re-tunes, and writes
  // "stopped" itself.
  if (c) c->cancel();
  if (svc_.stopPeople) svc_.stopPeople();
}

bool TrainRounds::waitIdle(const Ctx& ctx) {
  for (int tries = 0; svc_.busy && svc_.busy(); ++tries) {
    // 80 waits of 15 seconds give the server 20 minutes to become idle; then the caller leaves its
    // loop. False also means that ctx has ended.
    if (tries >= kRoundIdleTries) return false;
    if (!svc_.sleep(ctx, kRoundIdleSleep)) return false;
  }
  return !ctx.done();
}

void TrainRounds::run(const Ctx& ctx, const RoundAccount& acc) {
  const RoundFigures before = svc_.snapshot ? svc_.snapshot() : RoundFigures{};
  update([&](RoundState& s) { s.Before = before; });
  int m = svc_.maxItems ? svc_.maxItems() : 0;
  // Zero or a negative setting means the default, not an empty round.
  if (m <= 0) m = 40;
  line("ai", "round", "started",
       fmt::format("Training round started with {} ({}): up to {} questions, {}", acc.Label,
                   acc.Model.empty() ? std::string("its own model") : acc.Model, m,
                   acc.Plan ? "nothing charged per use: it counts towards your plan’s limits"
                            : "it counts towards the daily AI limit"));
  std::string runID;
  {
    std::lock_guard lock(mu_);
    runID = state_.Run;
  }
  // Events get at most two thirds of the questions, rounded down: 26 of 40. Pairs take the rest,
  // so with only 10 events there is room for 30.
  std::vector<Event> events = svc_.untaught ? svc_.untaught(m * 2 / 3, svc_.now()) : std::vector<Event>{};
  std::vector<RoundPair> pairs;
  const bool peopleOn = svc_.peopleOn && svc_.peopleOn();
  if (peopleOn) {
    // A missing consent service counts as no consent: no pairs are fetched and no photos of them
    // are sent.
    if (svc_.consented && svc_.consented(acc)) {
      const int room = m - static_cast<int>(events.size());
      if (room >= 1 && svc_.pairs) {
        pairs = svc_.pairs(room);
        // Keeps the round within m questions even if the service returns more pairs than asked
        // for.
        if (static_cast<int>(pairs.size()) > room) pairs.resize(room);
      }
    } else {
      line("system", "people", "info",
           "People, Cars & Animals skipped: you haven’t agreed yet that photos may be sent to " + acc.Vendor +
               " (People › Train with AI asks once)");
    }
  }
  const int total = static_cast<int>(events.size() + pairs.size());
  update([&](RoundState& s) { s.Total = total; });
  std::string outcome = "done", note;
  // Shared by both loops and not reset by a success, so the fifth ordinary failure in a round ends
  // it, even with good answers in between.
  int failures = 0;
  // Gives true when the round must end after this error.
  auto onError = [&](const Error& e, bool logIt, const Event* ev) {
    if (auto st = roundStops(e)) {
      outcome = *st;
      note = roundErrText(e.message());
      line("ai", "round", *st, "Stopped: " + note + ". The next round carries on.");
      return true;
    }
    if (logIt && ev)
      line("ai", "events", "error", "Couldn’t check this event: " + roundErrText(e.message()), ev->Camera,
           "event:" + std::to_string(ev->ID));
    if (++failures > 4) {
      outcome = "error";
      note = "The AI keeps failing: " + roundErrText(e.message());
      return true;
    }
    return false;
  };
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (!waitIdle(ctx)) break;
    const Event& ev = events[i];
    const std::string cam = svc_.cameraName ? svc_.cameraName(ev.Camera) : ev.Camera;
    update([&](RoundState& s) {
      s.Step = "events";
      s.Done = static_cast<int>(i);
      s.Now = fmt::format("Looking at an event on {} ({} of {})", cam.empty() ? ev.Camera : cam, i + 1, total);
    });
    auto st = teachEvent(ctx, acc, runID, ev);
    // Checked before the error, so a call that failed because the round was stopped is neither
    // logged nor counted as an AI failure.
    if (ctx.done()) break;
    if (!st && onError(st.error(), true, &ev)) break;
  }
  if (!ctx.done() && outcome == "done") {
    const int ne = static_cast<int>(events.size());
    for (std::size_t i = 0; i < pairs.size(); ++i) {
      if (!waitIdle(ctx)) break;
      update([&](RoundState& s) {
        s.Step = "people";
        // Numbering carries on from the events: after 26 of them the first pair shows as 27, with
        // 26 done.
        s.Done = ne + static_cast<int>(i);
        s.Now = fmt::format("Comparing two {}s ({} of {})", roundKindWord(pairs[i].Kind), ne + i + 1, total);
      });
      auto t = svc_.judgePair(ctx, acc, runID, pairs[i]);
      if (ctx.done()) break;
      if (!t) {
        if (onError(t.error(), false, nullptr)) break;
        continue;
      }
      // A count appears when it is first counted.
      update([&](RoundState& s) {
        if (t->Merged > 0) s.Counts["merged"] += t->Merged;
        if (t->Asked > 0) s.Counts["asked"] += t->Asked;
        if (t->Apart > 0) s.Counts["apart"] += t->Apart;
      });
    }
  }
  // Only a round that was still going well becomes "stopped"; a limit or error found earlier keeps
  // its own outcome and note.
  if (ctx.done() && outcome == "done") {
    outcome = "stopped";
    note = "Stopped by you";
  }
  update([&](RoundState& s) {
    s.Step = "tune";
    s.Now = "Re-tuning the local recognisers";
  });
  // Runs after a stop or a limit too, so pairs judged before the end still count, and comes before
  // the second snapshot so that After includes its effect.
  if (peopleOn && svc_.retune) svc_.retune();
  const RoundFigures after = svc_.snapshot ? svc_.snapshot() : RoundFigures{};
  std::map<std::string, int> counts = State().Counts;
  // Counts holds only keys that were counted at least once, so a missing one reads as 0.
  auto c = [&](const char* k) { auto it = counts.find(k); return it == counts.end() ? 0 : it->second; };
  const char* word = outcome == "done" ? "finished" : outcome == "stopped" ? "stopped"
                   : outcome == "limit" ? "paused at the plan limit" : "stopped by a problem";
  line("ai", "round", "finished",
       fmt::format("Training round {}: {} events taught ({} it wasn’t sure about), {} duplicates merged, {} "
                   "questions for you. Before: {}. After: {}.",
                   word, c("taught"), c("unsure"), c("merged"), c("asked"), snapText(before), snapText(after)),
       {}, {}, note);
  const int64_t fin = svc_.now();
  // This must stay the last step. While the status is "running" Start refuses, so no second round
  // can replace the state that the lines and updates above still use.
  update([&](RoundState& s) {
    s.Status = outcome;
    s.Note = note;
    s.After = after;
    s.Finished = fin;
    s.Now.clear();
    if (outcome == "done") s.Done = s.Total;
  });
}

Status TrainRounds::teachEvent(const Ctx& ctx, const RoundAccount& acc, const std::string& runID, const Event& ev) {
  auto snap = svc_.readMedia(ev.Snapshot);
  if (!snap) return {};  // passed over: no error, no count
  std::vector<std::string> frames;
  if (!ev.Gif.empty()) {
    // The clip is an extra: if it can't be read, frames stays empty and the AI judges from the
    // snapshot alone.
    if (auto gif = svc_.readMedia(ev.Gif); gif && svc_.gifFrames) frames = svc_.gifFrames(*gif, 3, 480);
  }
  auto verdict = svc_.verify(ctx, acc, ev, *snap, frames);
  // The only failure passed to run, where it counts against the round; problems in later steps
  // don't come back as errors.
  if (!verdict) return fail(verdict.error());
  AIVerdict v = *verdict;
  std::string by = acc.ShortName;
  if (svc_.second) {
    // A second plan that gives no answer or fails is ignored, and the first verdict stands alone.
    if (auto two = svc_.second(ctx, ev, *snap, frames); two && two->Verdict) {
      v = combineVerdict(v, *two->Verdict, two->ShortName);
      by = svc_.trainName ? svc_.trainName() : acc.ShortName + " + " + two->ShortName;
    }
  }
  // Two thresholds apply: from 0.6 the answer is recorded for graduation, from 0.75 it teaches. At
  // 0.7 it is recorded but still left for a person.
  if (v.Confidence >= 0.6 && svc_.gradRecord) svc_.gradRecord(ev, v.Real);
  const int64_t now = svc_.now();
  const bool unsure = v.Confidence < 0.75;
  RoundTeachData teach{.Real = v.Real, .What = v.Label, .Reason = v.Reason,
                       .Sure = std::round(v.Confidence * 100) / 100, .By = by, .At = now, .Run = runID,
                       .Unsure = unsure};
  const json::Raw raw{json::encode(teach)};
  const std::string cam = svc_.cameraName ? svc_.cameraName(ev.Camera) : ev.Camera;
  const std::string camText = cam.empty() ? ev.Camera : cam;
  const std::string when = svc_.clockText ? svc_.clockText(ev.Start) : std::string();
  // Cut rather than rounded: 0.876 shows as 87%, while Sure above stores 0.88.
  const int pct = static_cast<int>(v.Confidence * 100);
  const std::string ref = "event:" + std::to_string(ev.ID);
  if (unsure) {
    // The unsure answer is attached without touching the verdict, and no sample is added.
    if (svc_.setEventData) svc_.setEventData(ev, raw);
    count("unsure");
    line("ai", "events", "decision", fmt::format("{} {}: not sure ({}%), left for you", camText, when, pct),
         ev.Camera, ref, v.Description);
    return {};
  }
  std::string verdictNew = ev.Verdict;
  // Only an empty or automatic verdict is replaced, so an answer given by a person is passed on
  // unchanged.
  if (!v.Real && (ev.Verdict.empty() || ev.Verdict == "auto-false")) verdictNew = "auto-false";
  // Starts as the old event, so the sample and the live message still have one to use when
  // annotate fails.
  Event updated = ev;
  if (svc_.annotate) {
    if (auto a = svc_.annotate(ev, raw, verdictNew)) updated = *a;
  }
  if (svc_.addSample) {
    // Counted only when the sample was accepted, so "taught" can be lower than the number of sure
    // answers.
    if (svc_.addSample(updated, v)) count("taught");
  }
  std::string text = v.Real ? "real (" + (v.Label.empty() ? std::string("something") : v.Label) + ")" : "not useful";
  if (svc_.normalizeReason) {
    // A reason that normalizes to nothing is left out; one without a word service appears in its
    // normalized form.
    if (const std::string r = svc_.normalizeReason(v.Reason); !r.empty())
      text += " — " + (svc_.reasonWord ? svc_.reasonWord(r) : r);
  }
  line("ai", "events", "decision",
       fmt::format("{} {}: {} ({}% sure), taught the camera", camText, when, text, pct), ev.Camera, ref,
       v.Description);
  if (svc_.eventUpdate) svc_.eventUpdate(updated);
  return {};
}

void TrainRounds::loop(const Ctx& ctx) {
  if (!svc_.wired()) {
    if (svc_.pruneLog) svc_.pruneLog(ctx);
    return;
  }
  if (!svc_.sleep(ctx, std::chrono::minutes(2))) return;
  int64_t lastPrune = 0;
  bool pruned = false;
  while (!ctx.done()) {
    const int64_t now = svc_.now();
    if (!pruned || now - lastPrune >= kRoundDayMs) {
      pruned = true;
      // Set before pruning, so a failed attempt is also repeated only after a day.
      lastPrune = now;
      if (svc_.prune) {
        if (auto n = svc_.prune(now); n && *n > 0 && svc_.activity)
          svc_.activity("info", "learning", fmt::format("Training log: {} lines older than {} days removed", *n, 90));
      }
    }
    const std::string sched = svc_.schedule ? svc_.schedule() : std::string();
    const int64_t next = nextRunAt(sched, lastRun(), now, svc_.zone ? svc_.zone() : nullptr);
    // A time missed by two hours or more is skipped, so a server that was off at night doesn't
    // start a nightly round in the daytime.
    if (next > 0 && now >= next && now - next < 2 * kRoundHourMs) {
      if (auto st = Start("schedule"); !st) {
        if (svc_.log) {
          // Built directly instead of through line, which would tag it with the run id of an
          // earlier round.
          RoundLogLine e;
          e.Source = "system";
          e.Area = "round";
          e.Kind = "info";
          e.Msg = "The automatic training round didn’t start: " + st.error().message();
          svc_.log(std::move(e));
        }
        // Start stores this time only on success. Without it here, a refused round would be tried
        // and logged again every minute while the window is open.
        if (svc_.saveDoc) svc_.saveDoc("last", json::encode(RoundLast{now}));
      }
    }
    if (!svc_.sleep(ctx, std::chrono::seconds(60))) return;
  }
}

}  // namespace wv
