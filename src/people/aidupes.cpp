// Duplicate judging by an AI: two identities that may be one are shown side by side in one grid, and
// the AI's answer merges them, asks the owner "Is this …?", tells them apart or leaves them. Every sure
// enough answer is also a labelled pair for the learning of thresholds, and every answer a decision row.
//
// The AI is asked with no lock held: the identities may change or go while it thinks, so the answer is
// applied under the lock only after checking again that both are still there and not known apart.
#include <chrono>
#include <optional>
#include <tuple>
#include <string>
#include <utility>
#include <vector>

#include "base/log.h"
#include "core/settings.h"
#include "people/grid.h"
#include "people/people.h"
#include "store/db.h"

namespace wv {

namespace {

// The day's count of pairs the automatic check took.
struct aiCheckCounter {
  int N = 0;
  static constexpr auto jsonFields() { return json::fields(json::field("N", &aiCheckCounter::N)); }
};

// Up to this many photos of each side go into the grid.
constexpr int kPairPhotos = 3;
// Answers at least this sure become labelled pairs and may turn into questions for the owner.
constexpr double kPairLabelled = 0.6;
// A merge needs this much, a rejection of open questions that much.
constexpr double kPairMerge = 0.9;
constexpr double kPairReject = 0.85;
// The automatic check waits this long after a pair arrives, and takes this many pairs a day unless the
// settings say otherwise.
constexpr auto kAICheckWait = std::chrono::seconds(100);
constexpr int kAICheckPerDay = 20;

// The identity row's creation time (Unix ms); 0 when it can't be read.
int64_t pairCreatedAt(DB* db, int64_t id) {
  if (!db) return 0;
  auto r = db->queryOne<int64_t>("SELECT created FROM identities WHERE id=?", id);
  return r && *r ? **r : 0;
}

// The sure and maybe flags of a pair's comparison, under the levels of its deciding signal. A plate or a
// group decides alone: only a full score counts, and there is no maybe.
std::pair<bool, bool> pairJudgeFlags(const matchParams& p, std::string_view kind, const pairSignals& s) {
  if (s.How == "plate" || s.How == "group") return {s.Score >= 1, false};
  double sure = p.PetSure, maybe = p.PetMaybe;
  if (s.How == "face") {
    sure = p.FaceSure, maybe = p.FaceMaybe;
  } else if (kind == "person") {
    sure = p.ReidSure, maybe = p.ReidMaybe;
  } else if (kind == "vehicle") {
    sure = p.CarSure, maybe = p.CarMaybe;
  }
  return {s.Score >= sure, s.Score >= maybe};
}

}  // namespace

Result<std::optional<wv::pairQuestion>> People::pairQuestion(int64_t a, int64_t b) {
  using none = std::optional<wv::pairQuestion>;
  load();
  wv::pairQuestion q;
  {
    auto l = lock();
    auto ia = ids_.find(a), ib = ids_.find(b);
    // An identity is never asked about against itself: nothing could come of it but a wasted question.
    if (a == b || ia == ids_.end() || ib == ids_.end()) return none{};
    if (ia->second.kind != ib->second.kind || (ia->second.named && ib->second.named)) return none{};
    // The unnamed one of a named and an unnamed identity is the one merged away; of two unnamed ones,
    // the one seen less often (on a tie, a).
    if (ia->second.named || (!ib->second.named && ib->second.count < ia->second.count)) std::swap(ia, ib);
    q.A = ia->first;
    q.B = ib->first;
    q.Kind = ia->second.kind;
    q.Sims = compareGroups(q.Kind, ia->second.ex, ib->second.ex, params_);
    std::tie(q.Sure, q.Maybe) = pairJudgeFlags(params_, q.Kind, q.Sims);
    q.CreatedA = pairCreatedAt(a_.db, q.A);
    q.CreatedB = pairCreatedAt(a_.db, q.B);
  }
  if (!q.Sims.OK || neverPairs(false).has(q.A, q.B)) return none{};

  const Root media = a_.media ? a_.media() : Root();
  std::vector<std::vector<rgbaPicture>> rows;
  for (int64_t id : {q.A, q.B}) {
    rows.push_back(decodeAll(bestPictures(a_.db, media, id, kPairPhotos), kGridCell));
    if (rows.back().empty()) return none{};
  }
  auto grid = gridJPEG(rows, kGridCell, true, false);
  if (!grid) return fail(std::move(grid.error()));
  q.Grid = std::move(*grid);
  return std::optional(std::move(q));
}

unitResult People::judgePair(const Ctx& ctx, const AIProvider& account, std::string_view model, std::string_view run,
                             int64_t a, int64_t b) {
  auto q = pairQuestion(a, b);
  if (!q) return {trainTally{}, fail(std::move(q.error()))};
  if (!*q) return {trainTally{}, Status{}};
  const wv::pairQuestion& pq = **q;

  if (!a_.askModel) return {trainTally{}, fail("no AI account is connected (Settings › AI)")};
  auto reply = a_.askModel(ctx, account.ID, model, kSortingInstruction, samePrompt(pq.Kind), {pq.Grid});
  if (!reply) return {trainTally{}, fail(std::move(reply.error()))};

  auto answer = parseSame(*reply);
  if (!answer) {
    logDecision(AIDecision{.Run = std::string(run),
                           .Step = "dupes",
                           .A = pq.A,
                           .B = pq.B,
                           .Answer = json::Raw{json::encode(*reply)},  // kept as text, cut when stored
                           .Confidence = 0,
                           .Reason = "The answer couldn't be read",
                           .Action = "none",
                           .Provider = account.Name});
    return {trainTally{.calls = 1}, fail(std::move(answer.error()))};
  }

  const sameOpinion both = secondSame(ctx, &account, *answer, pq);
  const sameAnswer judged{.Same = both.Same, .Confidence = both.Confidence, .Reason = both.Reason};
  // Who trains, as the training log and the decision rows name it: both plans while a second one checks
  // the answers.
  const std::string provider = a_.trainName ? a_.trainName(account) : aiShortName(&account);

  auto [tally, st] = applyPairAnswer(pq, judged, run, provider);
  tally.calls = both.Asked ? 2 : 1;
  return {tally, std::move(st)};
}

unitResult People::applyPairAnswer(const wv::pairQuestion& q, const sameAnswer& answer, std::string_view run,
                                   std::string_view provider) {
  load();
  auto l = lock();
  // The identities may have gone while the AI was asked, and their ids may even have been handed out
  // again: then the answer is about nobody.
  auto here = [&](int64_t id, int64_t created) {
    return ids_.contains(id) && (created == 0 || pairCreatedAt(a_.db, id) == created);
  };
  if (!here(q.A, q.CreatedA) || !here(q.B, q.CreatedB)) return {trainTally{}, Status{}};

  const double conf = answer.Confidence;
  if (conf >= kPairLabelled)
    recordPairLocked(labelledPair{.Kind = q.Kind,
                                  .A = q.A,
                                  .B = q.B,
                                  .SID = 0,
                                  .Label = answer.Same ? "same" : "different",
                                  .Weight = conf * 0.5,
                                  .Source = "ai",
                                  .Signals = q.Sims});

  trainTally tally;
  std::string action = "none";
  json::Raw undo;
  const std::string reason = "AI: " + (answer.Reason.empty() && answer.Same ? "looks like the same one" : answer.Reason);
  if (answer.Same && conf >= kPairMerge && (q.Sure || q.Maybe) && !neverPairs(false).has(q.A, q.B)) {
    auto merged = aiMergeLocked(q.A, q.B);
    if (!merged) return {trainTally{}, fail(std::move(merged.error()))};
    action = "merged";
    undo = json::Raw{json::encode(*merged)};
    tally.merged = 1;
  } else if (answer.Same && conf >= kPairLabelled) {
    if (a_.db) {
      auto changed = a_.db->execResult(
          "UPDATE identity_suggestions SET reason=? WHERE state='open' AND ((a=? AND b=?) OR (a=? AND b=?))", reason,
          q.A, q.B, q.B, q.A);
      if (!changed) logf("people: {}", changed.error().message());
      // A row of the pair in either order stands: one the owner answered while the AI was thinking is
      // never asked again.
      if (changed && changed->rowsAffected == 0)
        if (auto st = a_.db->exec(
                "INSERT OR IGNORE INTO identity_suggestions(a,b,score,state,created,reason) SELECT ?,?,?,'open',?,? "
                "WHERE NOT EXISTS (SELECT 1 FROM identity_suggestions WHERE (a=? AND b=?) OR (a=? AND b=?))",
                q.A, q.B, q.Sims.Score, now(), reason, q.A, q.B, q.B, q.A);
            !st)
          logf("people: {}", st.error().message());
    }
    action = "suggested";
    tally.suggested = 1;
  } else if (!answer.Same && conf >= kPairReject) {
    std::vector<int64_t> ids;
    if (a_.db) {
      auto rows = a_.db->rows(
          "SELECT id FROM identity_suggestions WHERE state='open' AND ((a=? AND b=?) OR (a=? AND b=?)) ORDER BY id",
          q.A, q.B, q.B, q.A);
      if (rows) {
        while (rows->next()) {
          int64_t id = 0;
          if (rows->scan(id)) ids.push_back(id);
        }
        rows->close();
      }
      // Only the questions actually closed go into the record, so an undo reopens nothing else.
      std::vector<int64_t> closed;
      for (int64_t id : ids) {
        auto st = a_.db->execResult(
            "UPDATE identity_suggestions SET state='ai-no', reason=? WHERE id=? AND state='open'", reason, id);
        if (!st) logf("people: {}", st.error().message());
        else if (st->rowsAffected > 0) closed.push_back(id);
      }
      ids = std::move(closed);
    }
    action = "different";
    undo = json::Raw{"{\"suggestions\":" + json::encode(ids) + "}"};
    tally.different = 1;
  }

  logDecision(AIDecision{.Run = std::string(run),
                         .Step = "dupes",
                         .A = q.A,
                         .B = q.B,
                         .Answer = json::Raw{json::encode(answer)},
                         .Confidence = conf,
                         .Reason = answer.Reason,
                         .Action = action,
                         .Undo = std::move(undo),
                         .Provider = std::string(provider)});
  return {tally, Status{}};
}

std::string People::aiCheckKey() { return "aicheck|" + localDate(now()); }

void People::aiCheckLoop(const Ctx& ctx) {
  auto wait = [&](Duration d) { return a_.sleep ? a_.sleep(ctx, d) : sleepCtx(ctx, d); };
  while (!ctx.done()) {
    auto pair = aiChecks_.pop(ctx);
    if (!pair) return;
    if (!wait(std::chrono::duration_cast<Duration>(kAICheckWait))) return;
    const auto [a, b] = *pair;

    const PeopleCfg cfg = Cfg();
    if (!cfg.On || !cfg.AICheck || !a_.db) continue;
    const int cap = cfg.AICheckPerDay > 0 ? cfg.AICheckPerDay : kAICheckPerDay;
    const std::string key = aiCheckKey();
    aiCheckCounter count;
    if (auto read = a_.db->GetDoc("people", key, count); !read) {
      // A count that can't be read can't keep the cap either.
      logf("people: AI check: {}", read.error().message());
      continue;
    }
    if (count.N >= cap) continue;

    auto account = pickProvider("");
    if (!account || !consented(*account)) continue;

    // The owner may have answered the question meanwhile.
    auto state = a_.db->queryOne<std::string>("SELECT state FROM identity_suggestions WHERE a=? AND b=?", a, b);
    if (!state || !*state || **state != "open") continue;

    // Counted before asking: a question that fails, or turns out not to be askable, still counts.
    ++count.N;
    if (auto st = a_.db->PutDoc("people", key, count); !st) {
      logf("people: AI check: {}", st.error().message());
      continue;
    }
    auto [tally, st] = judgePair(ctx, *account, "", "auto", a, b);
    if (!st) logf("people: AI check: {}", st.error().message());
    if (tally.merged > 0 && a_.publish) a_.publish("state", "");
  }
}

}  // namespace wv
