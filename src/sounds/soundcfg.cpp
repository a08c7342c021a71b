// The sound vocabulary and settings, the loudness arithmetic and the mapping of model scores to kinds.
#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "core/camera.h"
#include "events/event.h"
#include "sounds/sounds.h"
#include "store/db.h"

namespace wv {

// ---- Kinds and settings ----

const std::vector<soundKind>& soundKinds() {
  // The columns run id, name, default alert, confirming hits, counted only, needed model. The two
  // rule tables and soundAlertWanted spell the ids out again, so a renamed one must change there
  // too.
  static const std::vector<soundKind> kinds = {
      {"glass breaking", "Glass breaking", true, 1, false, ""},
      {"smoke alarm", "Smoke or CO alarm", true, 2, false, ""},
      {"shouting", "Shouting or screaming", true, 2, false, "yamnet"},
      {"gunshot", "Gunshot or fireworks", true, 1, false, ""},
      {"baby crying", "Baby crying", true, 2, false, ""},
      {"dog barking", "Dog barking", false, 2, false, ""},
      {"knock", "Doorbell or knock", false, 1, false, ""},
      {"car horn", "Car horn", false, 1, false, ""},
      {"speech", "Speech (counted only)", false, 2, true, ""},
  };
  return kinds;
}

const soundKind* soundKindOf(std::string_view id) {
  for (const auto& k : soundKinds())
    if (k.ID == id) return &k;
  return nullptr;
}

// The default 0 lies outside the range and so means no choice; NaN fails both comparisons and
// gives -50 too.
double SoundCfg::quietLevel() const { return QuietDb >= -90 && QuietDb <= -10 ? QuietDb : -50; }

bool SoundCfg::listening(const Camera& cam) const {
  // A stored false counts as well: it silences a doorbell camera that the rule below would pick.
  if (auto it = Listen.find(cam.ID); it != Listen.end()) return it->second;
  return cam.Features.Doorbell || isDoorCamera(cam);
}

bool SoundCfg::noticed(std::string_view kind) const {
  auto it = Kinds.find(std::string(kind));
  return it == Kinds.end() || it->second;
}

SoundCfg readSoundCfg(DB& db) {
  SoundCfg c;
  if (auto got = db.GetDoc("sounds", "settings", c); !got || !*got) return SoundCfg{};
  return c;
}

bool soundAlertWanted(const SoundCfg& cfg, const Camera& cam, const Event& ev, std::string_view mode) {
  bool alert = false;
  // The owner's choice wins even when it is false; a label that is neither chosen nor a known kind
  // stays without an alert.
  if (auto it = cfg.Alerts.find(ev.Label); it != cfg.Alerts.end()) {
    alert = it->second;
  } else if (const soundKind* k = soundKindOf(ev.Label)) {
    alert = k->Alert;
  }
  if (!alert) return false;
  // This comes before the mode checks, so a smoke alarm alerts even when disarmed, but after the
  // alert choice, which can still turn it off.
  if (ev.Label == "smoke alarm") return true;
  if (cam.Notify.Modes.empty()) return mode != "disarmed";
  return std::any_of(cam.Notify.Modes.begin(), cam.Notify.Modes.end(),
                     [&](const std::string& m) { return equalFoldASCII(m, mode); });
}

// ---- Audio ----

double rmsDB(std::span<const int16_t> samples) {
  if (samples.empty()) return -120;
  double sum = 0;
  for (int16_t v : samples) sum += static_cast<double>(v) * v;
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  // Also keeps zero out of the logarithm. A root mean square of exactly 1 gives about -90.3 dB, so
  // results jump from there to -120; 3276.8 would give -20.
  if (rms < 1) return -120;
  return std::max(-120.0, 20 * std::log10(rms / 32768));
}

std::string wavBytes(std::span<const int16_t> samples, int rate) {
  std::string out;
  const uint32_t data = static_cast<uint32_t>(samples.size() * 2);
  out.reserve(44 + data);
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  auto u16 = [&](uint16_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>(v >> 8));
  };
  out += "RIFF";
  // The size counts what follows this field: 36 more header bytes and the samples. A five-second
  // clip at 16 kHz has 160000 sample bytes, so 160036 here and a file of 160044.
  u32(36 + data);
  out += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(static_cast<uint32_t>(rate));
  u32(static_cast<uint32_t>(rate) * 2);
  u16(2);
  u16(16);
  out += "data";
  u32(data);
  for (int16_t v : samples) u16(static_cast<uint16_t>(v));
  return out;
}

bool soundGate::step(double db, double quiet) {
  if (!init) {
    Floor = db;
    init = true;
    return false;
  }
  // Tested before the floor takes this level in, against both limits: with a floor of -60 and a
  // quiet level of -50, -45 is loud, and the floor then moves only to -59.85.
  const bool loud = db >= quiet && db >= Floor + 10;
  // The background follows a falling level within seconds and a rising one only slowly.
  Floor += (db - Floor) * (db < Floor ? 0.3 : 0.01);
  return loud;
}

// ---- Classification ----

namespace {

soundRules rulesOf(std::initializer_list<std::tuple<std::initializer_list<int>, const char*, double>> rows) {
  soundRules t;
  for (const auto& [classes, kind, min] : rows)
    for (int c : classes) t[c] = soundRule{kind, min};
  return t;
}

}  // namespace

const soundRules& yamnetRules() {
  static const soundRules t = rulesOf({
      {{0, 1, 2, 3}, "speech", 0.5},
      {{6, 7, 9, 10}, "shouting", 0.35},
      {{11}, "shouting", 0.3},
      {{20}, "baby crying", 0.35},
      {{69, 74}, "dog barking", 0.4},
      {{70, 71, 72, 73}, "dog barking", 0.35},
      {{302, 312}, "car horn", 0.35},
      {{303}, "car horn", 0.4},
      {{349, 350, 353}, "knock", 0.35},
      {{393, 394}, "smoke alarm", 0.3},
      {{420, 425}, "gunshot", 0.4},
      {{421, 422}, "gunshot", 0.3},
      {{423, 426, 427}, "gunshot", 0.35},
      {{435}, "glass breaking", 0.5},
      {{437}, "glass breaking", 0.3},
  });
  return t;
}

const soundRules& aclnetRules() {
  // No row gives "shouting", in line with the "yamnet" that soundKinds names as that kind's need.
  static const soundRules t = rulesOf({
      {{0}, "dog barking", 0.55},
      {{20}, "baby crying", 0.55},
      {{30}, "knock", 0.6},
      {{37}, "smoke alarm", 0.6},
      {{39}, "glass breaking", 0.5},
      {{43}, "car horn", 0.55},
      {{48}, "gunshot", 0.6},
      {{50}, "gunshot", 0.5},
      {{52}, "speech", 0.6},
  });
  return t;
}

std::vector<soundHit> mapSound(const soundRules& table, std::span<const float> scores,
                               const std::map<std::string, double>& extra) {
  std::map<std::string, std::pair<float, int>> best;  // kind -> raw score, class
  for (const auto& [cls, rule] : table) {
    if (cls < 0 || static_cast<std::size_t>(cls) >= scores.size()) continue;
    const float v = scores[static_cast<std::size_t>(cls)];
    // NaN compares false, so it would slip past the minimum below.
    if (std::isnan(v)) continue;
    auto ex = extra.find(rule.Kind);
    // With a minimum of 0.35 and an extra of 0.1, a score of 0.4 is dropped.
    if (v < rule.Min + (ex == extra.end() ? 0.0 : ex->second)) continue;
    auto it = best.find(rule.Kind);
    // Classes come in rising order, so of equal scores the lowest class stays.
    if (it == best.end() || v > it->second.first) best[rule.Kind] = {v, cls};
  }
  std::vector<soundHit> hits;
  // Rounding comes after the minimum test: 0.3496 has already failed 0.35 and can't round up into
  // a hit.
  for (const auto& [kind, b] : best)
    hits.push_back(soundHit{kind, std::round(static_cast<double>(b.first) * 1000) / 1000, b.second});
  std::stable_sort(hits.begin(), hits.end(), [](const soundHit& a, const soundHit& b) {
    return a.Score != b.Score ? a.Score > b.Score : a.Kind < b.Kind;
  });
  return hits;
}

std::vector<float> soundInput(std::string_view model, std::span<const int16_t> samples, int64_t wanted) {
  if (wanted >= 1 && static_cast<std::size_t>(wanted) <= samples.size())
    samples = samples.subspan(samples.size() - static_cast<std::size_t>(wanted));
  std::vector<float> in(samples.size());
  if (model == "yamnet") {
    for (std::size_t i = 0; i < samples.size(); ++i) in[i] = static_cast<float>(samples[i] / 32768.0);
    return in;
  }
  double mean = 0;
  for (int16_t v : samples) mean += v;
  mean /= samples.empty() ? 1 : static_cast<double>(samples.size());
  double var = 0;
  for (int16_t v : samples) var += (v - mean) * (v - mean);
  const double dev = std::sqrt(var / (samples.empty() ? 1 : static_cast<double>(samples.size())));
  // The tiny term keeps constant input, whose deviation is 0, from dividing by zero: it gives all
  // zeros. Samples 1 and 3 have mean 2 and deviation 1 and become -1 and 1.
  for (std::size_t i = 0; i < samples.size(); ++i) in[i] = static_cast<float>((samples[i] - mean) / (1e-15 + dev));
  return in;
}

std::vector<float> yamnetClassMaxima(std::vector<float> scores) {
  constexpr std::size_t kClasses = 521;
  if (scores.size() < kClasses + 1 || scores.size() % kClasses != 0) return scores;
  std::vector<float> out(kClasses, 0.0f);
  // Frames lie end to end, so index 1053 is class 11 of the third frame (1053 - 2 × 521). Starting
  // from 0 lifts negative scores to 0, and a NaN never replaces a maximum.
  for (std::size_t i = 0; i < scores.size(); ++i) out[i % kClasses] = std::max(out[i % kClasses], scores[i]);
  return out;
}

}  // namespace wv
