// Learning from the owner's verdicts on sound events, and the listener's status for the sounds page.
#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "sounds/sounds.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr int64_t kVerdictWindowMs = 60 * kDayMs;
constexpr int64_t kLearnKeepMs = 3 * 60'000;
constexpr int64_t kHearingMs = 10'000;

struct verdictCount {
  int falses = 0;
  int reals = 0;
};

}  // namespace

soundPenaltyOut soundPenalty(int falseCount, int realCount) {
  const int over = falseCount - realCount;
  if (over <= 0) return {};
  // Tenths are added as whole steps so that two false verdicts give exactly 0.2, not 0.2000000001.
  return {.extra = std::min(3, over) / 10.0, .muted = falseCount >= 3 && realCount == 0};
}

void SoundListener::relearn() {
  uint64_t gen;
  {
    std::lock_guard lock(mu_);
    gen = ++learnStarted_;
  }
  std::map<std::string, double> learn;
  std::map<std::string, bool> muted;
  const int64_t at = now();
  if (s_.db) {
    const SoundCfg cfg = readSoundCfg(*s_.db);
    std::map<std::string, verdictCount> counts;
    // Thousands of rows, read from the index that covers them; the key is built in one reused buffer.
    if (auto rows = s_.db->rows(
            "SELECT camera, label, verdict, start FROM events INDEXED BY ev_kind_start "
            "WHERE kind='sound' AND start>? AND verdict IN ('false','real')",
            at - kVerdictWindowMs)) {
      std::string key;
      while (rows->next()) {
        Row r = rows->row();
        key.assign(r.textView(0)).append("|").append(r.textView(1));
        if (!cfg.Resets.empty())
          if (auto reset = cfg.Resets.find(key); reset != cfg.Resets.end() && r.int64(3) <= reset->second) continue;
        auto c = counts.find(key);
        if (c == counts.end()) c = counts.emplace(key, verdictCount{}).first;
        (r.textView(2) == "false" ? c->second.falses : c->second.reals)++;
      }
      if (rows->err()) counts.clear();  // a query that broke off counts nothing, as one that failed
    }
    for (const auto& [key, c] : counts) {
      const soundPenaltyOut p = soundPenalty(c.falses, c.reals);
      learn[key] = p.extra;
      if (p.muted) muted[key] = true;
    }
  }
  // The age counts from here on the steady clock: a wall clock set back must not keep old maps for good.
  const int64_t builtAt = steadyNow();
  std::lock_guard lock(mu_);
  // A rebuild that started later and finished first took its numbers after this one's: its maps count
  // every verdict these do, so these (possibly older) ones never replace them.
  if (learnGen_ > gen) return;
  learn_ = std::move(learn);
  muted_ = std::move(muted);
  learnGen_ = gen;
  learnT_ = builtAt;
}

SoundListener::Learned SoundListener::learned(const std::string& camID) {
  bool stale;
  {
    std::lock_guard lock(mu_);
    stale = learnGen_ == 0 || steadyNow() - learnT_ > kLearnKeepMs;
  }
  if (stale) relearn();
  Learned out;
  std::lock_guard lock(mu_);
  for (const soundKind& k : soundKinds()) {
    const std::string key = camID + "|" + k.ID;
    auto e = learn_.find(key);
    out.extra[k.ID] = e == learn_.end() ? 0 : e->second;
    out.muted[k.ID] = muted_.contains(key);
  }
  return out;
}

std::map<std::string, double> SoundListener::extraScores(const std::string& camID) {
  std::map<std::string, double> out = learned(camID).extra;
  std::erase_if(out, [](const auto& kv) { return kv.second <= 0; });
  return out;
}

bool SoundListener::muted(const std::string& camID, std::string_view kind) {
  const Learned l = learned(camID);
  auto it = l.muted.find(std::string(kind));
  return it != l.muted.end() && it->second;
}

json::Raw SoundListener::Status(const Ctx& ctx) {
  const std::string model = soundModel(ctx);
  relearn();
  const int64_t at = now();
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("model");
  w.value(model);
  // The listener's lock, then each camera's in turn: the order the readers and the worker keep too.
  std::lock_guard lock(mu_);
  w.key("modelNote");
  w.value(modErr_);
  w.key("cameras");
  w.beginObject();
  for (const auto& [id, c] : cams_) {
    std::lock_guard camLock(c->mu);
    w.key(id);
    w.beginObject();
    w.key("level");
    w.value(std::round(c->level * 10) / 10);
    w.key("floor");
    w.value(c->gate.init ? std::round(c->gate.Floor * 10) / 10 : 0.0);
    w.key("error");
    w.value(c->err);
    w.key("hearing");
    w.value(c->lastAt != 0 && at - c->lastAt <= kHearingMs);
    if (c->lastHit) {
      w.key("lastHeard");
      w.beginObject();
      w.key("kind");
      w.value(c->lastHit->Kind);
      w.key("score");
      w.value(c->lastHit->Score);
      w.key("at");
      w.value(c->lastHitT);
      w.endObject();
    }
    w.endObject();
  }
  w.endObject();
  w.key("learned");
  w.beginObject();
  for (const auto& [key, extra] : learn_) {
    w.key(key);
    w.beginObject();
    w.key("extra");
    w.value(extra);
    w.key("muted");
    w.value(muted_.contains(key));
    w.endObject();
  }
  w.endObject();
  w.endObject();
  return json::Raw{std::move(out)};
}

}  // namespace wv
