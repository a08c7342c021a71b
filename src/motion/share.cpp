/*
 * Trades motion and detection examples with a hub: uploads this install's pending examples,
 * downloads a signed starter model, and weighs that model against a camera's own examples. An
 * upload run reads rows past the stored positions, posts them in batches, saves the positions and
 * then fetches the model. The fetch checks the signature before parsing and stores the body, from
 * which later lookups read. Runs share one process-wide permit, and the state document carries
 * positions, totals and last errors between them. Whoever calls fetchStarterLocked must already
 * hold that permit, because it rewrites the whole state.
 */
#include "motion/share.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <map>

#include "base/base64.h"
#include "base/clock.h"
#include "base/hash.h"
#include "base/httpclient.h"
#include "base/log.h"
#include "base/random.h"
#include "base/sync.h"
#include "base/text.h"
#include "core/account.h"
#include "core/camera.h"
#include "core/config.h"
#include "core/settings.h"
#include "events/event.h"
#include "motion/detsamples.h"
#include "motion/features.h"
#include "motion/services.h"
#include "net/api.h"
#include "ops/release.h"
#include "store/db.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

// Document kind of the three records kept here: "state", "model" and "sent".
constexpr std::string_view kShareKind = "share";
constexpr auto kHubTimeout = 30s;
constexpr std::size_t kMaxModel = 1u << 20;  // a longer body is cut here and then fails its signature
constexpr std::size_t kMaxUploadAnswer = 4096;
constexpr int kBatches = 4;
constexpr int kBatchSamples = 500;
constexpr int kBatchEvents = 300;
constexpr int64_t kStatsWindowMs = 7'776'000'000;  // 90 days
constexpr int kStatsEvents = 5000;
// Junk score thresholds the statistics are counted at; shareStatsOf makes one bar for each, in
// this order.
constexpr std::array<double, 4> kLevels{0.5, 0.6, 0.75, 0.9};
constexpr int64_t kCountLifeMs = 600'000;
constexpr auto kRunLimit = 120s;
constexpr auto kForgetLimit = 60s;
constexpr auto kShareFirstWait = 30min;
constexpr auto kDay = 24h;
constexpr std::string_view kUserAgent = "Wardvale/" WV_VERSION;

// Steady rather than wall time, so setting the system clock neither expires cached counts early
// nor keeps them too long.
int64_t steadyMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The server-local date of a Unix ms time as "YYYY-MM-DD".
std::string localDay(int64_t ms) {
  std::time_t t = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

// A JSON list of exactly n numbers, as 32-bit floats.
std::optional<std::vector<float>> numbersOf(std::string_view text, std::size_t n) {
  // One element that is not a number, such as null or a string, rejects the whole list, so a
  // caller never gets a partly filled vector.
  json::Document doc;
  if (!doc.parse(text)) return std::nullopt;
  json::Node root = doc.root();
  if (root.kind() != json::Node::Kind::array || root.size() != n) return std::nullopt;
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i) {
    json::Node v = root.at(i);
    double d = 0;
    if (v.kind() != json::Node::Kind::number || !v.toDouble(d)) return std::nullopt;
    out[i] = static_cast<float>(d);
  }
  return out;
}

// Replaces the whole document, so a caller must hold a recent copy: fields another writer changed
// since it was read are lost.
Status putState(const MotionServices& app, const shareState& s) { return app.db().PutDoc(kShareKind, "state", s); }

std::string errText(const Status& st) { return st ? std::string() : st.error().message(); }

HttpClient hubClient(std::size_t maxBody, bool truncate) {
  HttpClient c;
  c.timeout = kHubTimeout;
  c.maxBody = maxBody;
  c.truncateBody = truncate;
  return c;
}

// An error here means no reply was obtained. A reply with a failing status still comes back as its
// number, so callers compare it with 300 themselves.
Result<int> postJSON(const Ctx& ctx, std::string url, std::string_view body) {
  HttpRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = {{"Content-Type", "application/json"}, {"User-Agent", std::string(kUserAgent)}};
  req.body = std::string(body);
  // The reply says nothing we use: a little of it is read and dropped.
  auto got = hubClient(kMaxUploadAnswer, true).Do(ctx, req);
  if (!got) return fail(std::move(got.error()));
  return got->status;
}

// The upload body.
struct shareUpload {
  // The install's share number from shareState, which ForgetShared sends again to name what should
  // be forgotten.
  std::string Install;
  std::string Version;
  std::vector<ShareSample> Samples;
  std::vector<ShareDet> Dets;
  std::optional<ShareStats> Stats;

  static constexpr auto jsonFields() {
    using R = shareUpload;
    return json::fields(json::field("install", &R::Install), json::field("version", &R::Version),
                        json::field("samples", &R::Samples), json::field("dets", &R::Dets),
                        json::field("stats", &R::Stats, json::omitEmpty));
  }
};

struct forgetBody {
  std::string Install;
  static constexpr auto jsonFields() { return json::fields(json::field("install", &forgetBody::Install)); }
};

// The exchange's own state. One server runs one exchange, so it lives as long as the process.
class Exchange {
 public:
  // The exchange's turn: one upload run, download or forgetting at a time. A turn lasts whole requests
  // to the hub, so it is a permit a caller waits for no longer than its own context, not a lock.
  Semaphore turn{1};

  // The camera's number of motion examples behind a model's weight, counted at most once every 10
  // minutes per camera, and again after a new model was accepted. Kept per data folder, since what it
  // counts lives there.
  int64_t exampleCount(const MotionServices& app, const std::string& camera);
  // Entries stay in the map but stop matching the generation, so the next exampleCount for each
  // camera queries again and overwrites its entry.
  void markCountsStale() {
    std::lock_guard lock(countMu_);
    ++gen_;
  }

 private:
  struct count {
    int64_t n = 0;
    int64_t at = 0;    // steady ms of the count
    uint64_t gen = 0;  // the model generation it was counted under
  };
  std::mutex countMu_;  // held only while reading or writing the cache, never across the query
  // Keyed by data folder, then camera id.
  std::map<std::pair<std::string, std::string>, count> counts_;
  uint64_t gen_ = 0;
};

Exchange& exchange() {
  static Exchange ex;
  return ex;
}

}  // namespace

// ---- The model ----

std::optional<double> sharedModel::detTrust(std::string_view cameraModel, std::string_view label,
                                            std::span<const float> numbers) const {
  // A model trained for this camera model and label wins over the general one for the label; with
  // neither there is no opinion.
  const detTrustModel* m = nullptr;
  if (auto byModel = DetsByModel.find(std::string(cameraModel)); byModel != DetsByModel.end()) {
    if (auto it = byModel->second.find(std::string(label)); it != byModel->second.end()) m = &it->second;
  }
  if (!m) {
    if (auto it = Dets.find(std::string(label)); it != Dets.end()) m = &it->second;
  }
  // The size is checked after the choice, so a camera-specific model of the wrong length gives
  // none instead of falling back to the general one.
  if (!m || m->W.size() != numbers.size() || numbers.size() != 10) return std::nullopt;
  double z = m->B;
  for (std::size_t i = 0; i < numbers.size(); ++i) z += double(numbers[i]) * m->W[i];
  // The logistic function turns the weighted sum into a value between 0 and 1: z = 0 gives 0.5, z
  // = 2 about 0.88.
  return 1 / (1 + std::exp(-z));
}

// Answers from the cache when the entry is of the current generation and under 10 minutes old,
// else queries without the lock, so a slow count does not hold up other cameras. Two callers may
// then count the same camera at once; the later one's entry stays.
int64_t Exchange::exampleCount(const MotionServices& app, const std::string& camera) {
  const int64_t now = steadyMs();
  const std::pair<std::string, std::string> key{app.cfg().DataDir, camera};
  uint64_t gen = 0;
  {
    std::lock_guard lock(countMu_);
    // Copied before the query: if a new model is accepted while the count runs, the result is
    // stored under the old generation and counts as stale at once.
    gen = gen_;
    if (auto it = counts_.find(key);
        it != counts_.end() && it->second.gen == gen_ && now - it->second.at < kCountLifeMs)
      return it->second.n;
  }
  auto n = app.db().queryOne<int64_t>("SELECT COUNT(*) FROM samples WHERE camera=? AND motion != ''", camera);
  // A failed query counts as 0 for this call, which gives the shared model its highest weight in
  // sharedModelFor.
  const int64_t count = n && *n ? **n : 0;
  if (n) {  // a failed count is not kept: the next event asks again
    std::lock_guard lock(countMu_);
    counts_[key] = {count, now, gen};
  }
  return count;
}

// ---- Addresses and keys ----

std::string shareHub(const MotionServices& app) {
  // Trailing slashes go because the callers append paths that begin with "/v1/". A setting without
  // an http or https prefix is ignored in favour of the account service's address, which may be
  // empty; callers treat empty as no hub.
  const std::string hub(trimSlashesRight(trimSpaceASCII(app.Settings()->AI.Share.Hub)));
  if (hub.starts_with("https://") || hub.starts_with("http://")) return hub;
  return app.knownHub();
}

// Collects keys from the settings, the environment and the latest release. A text that does not
// decode to 32 bytes, the length of an Ed25519 public key, is skipped without an error, so the
// list may be empty.
std::vector<std::string> starterKeys(const MotionServices& app) {
  std::vector<std::string> texts{app.Settings()->AI.Share.HubKey};
  if (const char* env = std::getenv("WV_HUB_KEY"); env) texts.emplace_back(env);
  if (auto rel = latestRelease()) texts.push_back(rel->HubKey);
  std::vector<std::string> keys;
  for (const auto& t : texts) {
    auto raw = base64Decode(trimSpaceASCII(t));
    if (raw && raw->size() == 32) keys.push_back(std::move(*raw));
  }
  return keys;
}

// One matching key is enough, so keys from different sources can stand side by side. The body must
// be the exact bytes received, since re-encoded JSON would no longer match. Having no key gets its
// own message, apart from a missing or wrong signature.
Status verifyStarter(std::string_view body, std::string_view signature, std::span<const std::string> keys) {
  if (keys.empty()) return fail("this install doesn’t know the hub’s signing key yet (it comes with the next update)");
  auto sig = base64Decode(signature);
  if (!sig || sig->size() != 64) return fail("the starter model isn’t signed");
  for (const auto& key : keys)
    if (verifyEd25519(key, *sig, body)) return {};
  return fail("the starter model’s signature doesn’t match — not using it");
}

// ---- State ----

Result<shareState> shareInfo(const MotionServices& app) {
  // Held from the read to the write: two first callers would otherwise each make a number, and one
  // of them would go on using a number that was overwritten.
  const auto lock = app.db().lockDocs(kShareKind);  // one new share number at a time
  shareState s;
  // A failed read is returned as an error and never taken for an empty state, which would replace
  // the install's number and reset its positions.
  if (auto got = app.db().GetDoc(kShareKind, "state", s); !got) return fail(got.error());
  if (s.ID.empty()) {
    s.ID = randID(16);
    if (auto st = putState(app, s); !st) return fail(st.error());
  }
  return s;
}

// ---- Using the model ----

std::optional<sharedModel> sharedModelNow(const MotionServices& app) {
  // Every reason for not using the stored model ends in none: switched off, not stored or
  // unreadable, nothing learned in it, or expired. Expiry is checked again here because a model
  // can run out after it was downloaded.
  if (app.Settings()->AI.Share.NoStarter) return std::nullopt;
  sharedModel m;
  auto got = app.db().GetDoc(kShareKind, "model", m);
  if (!got || !*got) return std::nullopt;
  if (m.Samples == 0 && m.Dets.empty()) return std::nullopt;
  // An Expires of 0 or less means no end date.
  if (m.Expires > 0 && m.Expires <= nowMs()) return std::nullopt;
  // Overrides any weight in the stored document; sharedModelFor sets the real one.
  m.weight = 0;
  return m;
}

// The shared model counts for less as the camera gathers its own examples: weight 10 / (20 + n) is
// 0.5 with none, 0.25 with 20 and 0.05 with 180.
std::optional<sharedModel> sharedModelFor(const MotionServices& app, const std::string& camera) {
  auto m = sharedModelNow(app);
  if (!m) return m;
  const int64_t n = exchange().exampleCount(app, camera);
  m->weight = 10.0 / (20.0 + static_cast<double>(n));
  return m;
}

// ---- What is sent ----

std::string shareLabel(std::string_view label) {
  // Reduces a local label to a fixed vocabulary, so free text does not leave the install. A
  // "junk:" label with a listed reason stays as it is and one with an unknown reason becomes
  // "junk:other"; "person" becomes "real:person", and a label outside the four classes just
  // "real".
  if (label.starts_with("junk:")) {
    const std::string_view key = label.substr(5);
    for (const auto& r : junkReasons)
      if (r.Key == key) return std::string(label);
    return "junk:other";
  }
  if (label == "false alarm") return "junk:other";
  for (std::string_view c : {"person", "vehicle", "animal", "package"})
    if (label == c) return "real:" + std::string(c);
  return "real";
}

// The brand stands in for a missing model name. The limit of 40 is in bytes, and a longer text
// gets an ellipsis after the cut.
std::string cameraModelText(const Camera& c) {
  std::string_view t = trimSpaceASCII(c.Model);
  if (t.empty()) t = trimSpaceASCII(c.Brand);
  if (t.size() > 40) return std::string(t.substr(0, 40)) + "…";
  return std::string(t);
}

std::string cameraModelText(const MotionServices& app, std::string_view camera) {
  auto cam = app.Camera(camera);
  return cam ? cameraModelText(*cam) : std::string();
}

// Gives the samples after the position together with the id of the last row read. When the query
// fails the position comes back unchanged, so nothing is passed over.
std::pair<std::vector<ShareSample>, int64_t> sharePending(const MotionServices& app, int64_t after, int limit) {
  std::pair<std::vector<ShareSample>, int64_t> out{{}, after};
  auto rows = app.db().query<int64_t, std::string, std::string, std::string, std::string>(
      "SELECT id, camera, label, source, motion FROM samples WHERE id > ? AND motion != '' ORDER BY id LIMIT ?", after,
      limit);
  if (!rows) return out;
  std::map<std::string, std::string, std::less<>> models;
  for (const auto& c : app.Cameras()) models.emplace(c.ID, cameraModelText(c));
  for (auto& [id, camera, label, source, motion] : *rows) {
    // Advanced before the row is parsed, so an unreadable row is passed for good: rows 7, 8 and 9
    // with a broken 8 give two samples and position 9.
    out.second = id;
    // The same 11 that shareGetModel demands as Dims of a model with samples.
    auto m = numbersOf(motion, 11);
    if (!m) continue;
    // The camera may have been removed since the sample was taken; the sample then goes out with
    // an empty model.
    auto it = models.find(camera);
    out.first.push_back(ShareSample{.M = std::move(*m),
                                    .Label = shareLabel(label),
                                    .Src = source == "ai" ? "ai" : "owner",
                                    .Model = it == models.end() ? std::string() : it->second});
  }
  return out;
}

ShareStats shareStatsOf(std::span<const std::string> dataTexts) {
  ShareStats st;
  for (double level : kLevels) st.Bars.push_back(ShareBar{.Bar = level});
  for (const auto& text : dataTexts) {
    Event ev;
    if (!json::decode(text, ev.Data)) continue;
    auto owner = ev.Data.find("owner");
    if (owner == ev.Data.end()) continue;
    std::string answer;
    if (!json::decode(owner->second.text, answer) || (answer != "real" && answer != "false")) continue;
    auto feat = motionFeatOf(ev);
    if (!feat) continue;
    const double score = junkScore(feat, nullptr, 0).score;
    const bool real = answer == "real";
    ++(real ? st.Real : st.Junk);
    for (auto& b : st.Bars) {
      if (score >= b.Bar) ++(real ? b.RealLost : b.JunkCaught);
    }
  }
  return st;
}

ShareStats shareStats(const MotionServices& app) {
  auto rows = app.db().query<std::string>(
      "SELECT data FROM events WHERE start > ? AND kind IN ('motion','object') AND verdict IN ('real','false') "
      "ORDER BY start DESC LIMIT ?",
      nowMs() - kStatsWindowMs, kStatsEvents);
  // A failed query still gives the four bars, with zero counts.
  if (!rows) return shareStatsOf({});
  return shareStatsOf(*rows);
}

// ---- Talking to the hub ----

Result<int> sharePost(const Ctx& ctx, std::string_view address, std::string_view body) {
  return postJSON(ctx, std::string(address) + "/v1/learn/samples", body);
}

Result<int> sharePostForget(const Ctx& ctx, std::string_view address, std::string_view body) {
  return postJSON(ctx, std::string(address) + "/v1/learn/forget", body);
}

// Returns the decoded model along with the raw body, which is what gets stored, so fields this
// version does not decode survive.
Result<std::pair<sharedModel, std::string>> shareGetModel(const Ctx& ctx, std::string_view address,
                                                          std::span<const std::string> keys) {
  HttpRequest req;
  req.url = std::string(address) + "/v1/learn/model";
  req.headers = {{"User-Agent", std::string(kUserAgent)}};
  auto got = hubClient(kMaxModel, true).Do(ctx, req);
  if (!got) return fail(std::move(got.error()));
  if (got->status != 200) return fail("the hub said {}", got->status);
  // Checked before any parsing, so JSON without a valid signature never reaches the decoder.
  if (auto st = verifyStarter(got->body, got->header("X-WV-Signature"), keys); !st) return fail(st.error());
  json::Document doc;
  if (auto st = doc.parse(got->body); !st) return fail(wrap(st.error(), "the hub's model"));
  if (doc.root().kind() != json::Node::Kind::object) return fail("the hub's model is not a JSON object");
  sharedModel m;
  if (auto st = json::decode(got->body, m); !st) return fail(wrap(st.error(), "the hub's model"));
  // A model holding only detection entries has no motion weights to fit, so its Dims are not
  // compared.
  if (m.Samples > 0 && m.Dims != 11) return fail("the hub's model does not fit this version");
  if (m.Expires > 0 && m.Expires <= nowMs()) return fail("the hub's model is out of date");
  return std::pair{std::move(m), std::move(got->body)};
}

// The caller holds the exchange's turn. A failed download leaves the stored model in use and
// records the reason in ModelErr, while ModelAt keeps the time of the last success. Being switched
// off or having no hub returns early and records nothing.
Status fetchStarterLocked(const MotionServices& app, const Ctx& ctx) {
  if (app.Settings()->AI.Share.NoStarter) return fail("the starter model is switched off");
  const std::string hub = shareHub(app);
  if (hub.empty()) return fail(std::string(kNoHub));
  auto state = shareInfo(app);
  if (!state) return fail(state.error());
  const auto keys = starterKeys(app);
  auto got = shareGetModel(ctx, hub, keys);
  Status result;
  if (!got) {
    result = fail(got.error());
    state->ModelErr = got.error().message();
  } else if (auto put = app.db().PutDoc(kShareKind, "model", json::Raw{got->second}); !put) {
    result = fail(wrap(put.error(), "storing the hub's model"));
    state->ModelErr = result.error().message();
  } else {
    state->ModelAt = nowMs();
    state->ModelVer = got->first.Version;
    state->ModelErr.clear();
    // Makes the next sharedModelFor weigh the new model with a fresh count.
    exchange().markCountsStale();
  }
  // A failed save is reported only when nothing failed earlier, so the first cause is kept.
  if (auto st = putState(app, *state); !st && result) result = fail(st.error());
  return result;
}

namespace {

// Where a request that speaks for this install goes, and the install's state: never while sharing is off.
struct shareTarget {
  std::string hub;
  shareState state;
};
// The switch is tested before shareInfo, so a refused request does not create a share number.
Result<shareTarget> sharingTo(const MotionServices& app) {
  if (!app.Settings()->AI.Share.On) return fail("sharing is off");
  std::string hub = shareHub(app);
  if (hub.empty()) return fail(std::string(kNoHub));
  auto got = shareInfo(app);
  if (!got) return fail(got.error());
  return shareTarget{std::move(hub), std::move(*got)};
}

}  // namespace

// Takes the turn and holds it until the return. ShareNow calls fetchStarterLocked instead, since
// waiting here for the single permit it already holds would last until its context ends.
Status FetchStarter(const MotionServices& app, const Ctx& ctx) {
  auto turn = exchange().turn.take(ctx);
  if (!turn) return fail(turn.error());
  return fetchStarterLocked(app, ctx);
}

// Positions move in memory after each accepted batch and are saved once at the end, also after a
// failure, so the next run resumes at the first batch that was not accepted.
Status ShareNow(const MotionServices& app, const Ctx& ctx) {
  auto turn = exchange().turn.take(ctx);
  if (!turn) return fail(turn.error());
  auto target = sharingTo(app);
  if (!target) return fail(target.error());
  const std::string& hub = target->hub;
  shareState& s = target->state;
  // Taken once, so a run that crosses midnight does not send the statistics twice.
  const std::string today = localDay(nowMs());

  Status result;
  // At most 4 batches of 500, so 2,000 motion samples in a run; what is left waits for the next
  // one.
  for (int batch = 0; batch < kBatches; ++batch) {
    auto [samples, last] = sharePending(app, s.Last, kBatchSamples);
    auto [dets, lastDet] = detPending(app, s.LastDet, kBatchEvents);
    const bool statsDue = s.StatsDay != today;
    const bool carries = !samples.empty() || !dets.empty();
    // Nothing to send can still mean rows were read and found unusable. The positions move past
    // them here, or every run would read them again.
    if (!carries) {
      s.Last = last;
      s.LastDet = lastDet;
      if (!statsDue) break;
    }
    shareUpload up{.Install = s.ID, .Version = WV_VERSION, .Samples = std::move(samples), .Dets = std::move(dets),
                   .Stats = std::nullopt};
    // Statistics travel with the first accepted upload of a day, even one without examples.
    // StatsDay is set after acceptance, so a refused upload leaves them due.
    if (statsDue) up.Stats = shareStats(app);
    const std::string body = json::encode(up);
    auto status = sharePost(ctx, hub, body);
    if (!status) {
      result = fail(status.error());
      break;
    }
    // Redirects count as refusals too. The positions still point before this batch, so it is sent
    // again next time.
    if (*status >= 300) {
      result = fail("the hub said {}", *status);
      break;
    }
    // Logged only once the hub has accepted, with the very text that was posted.
    recordSent(app, body, static_cast<int64_t>(up.Samples.size()), static_cast<int64_t>(up.Dets.size()));
    if (statsDue) s.StatsDay = today;
    s.Last = last;
    s.LastDet = lastDet;
    s.Sent += static_cast<int64_t>(up.Samples.size());
    s.SentDets += static_cast<int64_t>(up.Dets.size());
    s.LastAt = nowMs();
    // A statistics-only upload means both queues were empty, so another round would find nothing.
    if (!carries) break;
  }
  // Cleared by a successful run. The state must be saved before the fetch below, which reads it
  // afresh and writes its own model fields; saving s afterwards would put the old ones back.
  s.LastErr = errText(result);
  // Unsaved positions would send the same examples again next time: that is a failure too.
  if (auto st = putState(app, s); !st && result) result = fail(st.error());
  (void)fetchStarterLocked(app, ctx);
  // The outcome of the upload alone; a failed model fetch shows up in ModelErr.
  return result;
}

// The hub has to accept first. If it refuses or cannot be reached, the share number stays
// unchanged, so the request can be repeated for the same install.
Status ForgetShared(const MotionServices& app, const Ctx& ctx) {
  auto turn = exchange().turn.take(ctx);
  if (!turn) return fail(turn.error());
  // Even the request to forget tells the hub about this install.
  auto target = sharingTo(app);
  if (!target) return fail(target.error());
  const std::string& hub = target->hub;
  shareState& s = target->state;
  auto status = sharePostForget(ctx, hub, json::encode(forgetBody{s.ID}));
  if (!status) return fail(status.error());
  if (*status >= 300) return fail("the hub said {}", *status);
  // The old number is gone for good: the new one is written in the same step. Positions and the count
  // of finds sent stay, so examples sent before are not sent again.
  s.ID = randID(16);
  s.Sent = 0;
  if (auto st = putState(app, s); !st) return fail(st.error());
  // Cleared last: if this fails, the new number is already in force and only the local list of
  // uploads remains.
  return app.db().PutDoc(kShareKind, "sent", std::vector<shareSent>{});
}

// ---- The daily task ----

void shareLoop(const MotionServices& app, const Ctx& ctx, const std::function<bool(const Ctx&, Duration)>& sleep) {
  // A sleep that returns false means the context ended, and the loop leaves without another run.
  if (!sleep(ctx, kShareFirstWait)) return;
  while (!ctx.done()) {
    // Address and switches are read anew each day, so a changed setting takes effect without a
    // restart.
    if (!shareHub(app).empty()) {
      const ShareCfg cfg = app.Settings()->AI.Share;
      Status st;
      // ShareNow fetches the model as well, so the separate fetch is for installs that do not
      // share.
      if (cfg.On) st = ShareNow(app, ctx);
      else if (!cfg.NoStarter) st = FetchStarter(app, ctx);
      // An error caused by the context ending is not logged. Other failures are logged and wait
      // for the next day's run.
      if (!st && !ctx.done()) logf("share: {}", st.error());
    }
    if (!sleep(ctx, kDay)) return;
  }
}

// ---- Routes ----

namespace {

struct shareStatus {
  bool Available = false;
  bool On = false;
  std::string Hub;
  int64_t Sent = 0;
  int64_t LastAt = 0;
  std::string LastError;
  int64_t ModelSamples = 0;
  int64_t ModelInstalls = 0;
  int64_t ModelAt = 0;
  std::string ModelError;
  bool StarterOn = false;
  bool KeyKnown = false;
  std::string_view What = kShareWhat;
  std::string_view Never = kShareNever;
  std::vector<ShareSample> Preview;
  ShareStats Stats;
  int64_t SentDets = 0;
  std::vector<ShareDet> PreviewDets;
  std::optional<double> SuggestedBar;

  static constexpr auto jsonFields() {
    using R = shareStatus;
    return json::fields(json::field("available", &R::Available),
                        json::field("on", &R::On),
                        json::field("hub", &R::Hub),
                        json::field("sent", &R::Sent),
                        json::field("lastAt", &R::LastAt),
                        json::field("lastError", &R::LastError),
                        json::field("modelSamples", &R::ModelSamples),
                        json::field("modelInstalls", &R::ModelInstalls),
                        json::field("modelAt", &R::ModelAt),
                        json::field("modelError", &R::ModelError),
                        json::field("starterOn", &R::StarterOn),
                        json::field("keyKnown", &R::KeyKnown),
                        json::field("what", &R::What),
                        json::field("never", &R::Never),
                        json::field("preview", &R::Preview),
                        json::field("stats", &R::Stats),
                        json::field("sentDets", &R::SentDets),
                        json::field("previewDets", &R::PreviewDets, json::omitEmpty),
                        json::field("suggestedBar", &R::SuggestedBar, json::omitEmpty));
  }
};

struct sentList {
  std::vector<shareSent> Uploads;
  static constexpr auto jsonFields() { return json::fields(json::field("uploads", &sentList::Uploads)); }
};

}  // namespace

void hShareStatus(const MotionServices& app, Route& r) {
  // May create the share number, even while sharing is off.
  auto state = shareInfo(app);
  if (!state) return writeErr(r.res, 500, state.error());
  const ShareCfg cfg = app.Settings()->AI.Share;
  shareStatus out;
  out.Hub = shareHub(app);
  out.Available = !out.Hub.empty();
  out.On = cfg.On;
  out.Sent = state->Sent;
  out.LastAt = state->LastAt;
  out.LastError = state->LastErr;
  out.ModelAt = state->ModelAt;
  out.ModelError = state->ModelErr;
  out.SentDets = state->SentDets;
  out.StarterOn = !cfg.NoStarter;
  out.KeyKnown = !starterKeys(app).empty();
  sharedModel stored;
  // Reads the document directly instead of through sharedModelNow, so an expired or switched-off
  // model is still described.
  if (auto got = app.db().GetDoc(kShareKind, "model", stored); got && *got) {
    out.ModelSamples = stored.Samples;
    out.ModelInstalls = stored.Installs;
    if (stored.SuggestedBar > 0) out.SuggestedBar = stored.SuggestedBar;
  }
  // Starts from position 0, so the preview shows the oldest stored examples whether or not they
  // were already sent.
  out.Preview = sharePending(app, 0, 3).first;
  out.Stats = shareStats(app);
  auto dets = detPending(app, 0, 20).first;
  if (dets.size() > 3) dets.resize(3);
  out.PreviewDets = std::move(dets);
  writeJSON(r.res, 200, out);
}

// With sharing on, the answer reflects the upload and not the model fetch after it; with sharing
// off, the fetch itself decides. The 120 seconds include the wait for another run's turn.
void hShareNow(const MotionServices& app, Route& r) {
  const Ctx ctx = withTimeout(r.req.ctx(), kRunLimit);
  Status st = app.Settings()->AI.Share.On ? ShareNow(app, ctx) : FetchStarter(app, ctx);
  if (!st) return writeErr(r.res, 400, st.error());
  writeOK(r.res);
}

void hShareSent(const MotionServices& app, Route& r) {
  sentList out;
  // A failed read answers 200 with an empty list, dropping anything partly decoded.
  if (auto got = app.db().GetDoc(kShareKind, "sent", out.Uploads); !got) out.Uploads.clear();
  writeJSON(r.res, 200, out);
}

// With sharing off this answers 400, because ForgetShared contacts the hub only while sharing is
// on.
void hShareForget(const MotionServices& app, Route& r) {
  const Ctx ctx = withTimeout(r.req.ctx(), kForgetLimit);
  if (auto st = ForgetShared(app, ctx); !st) return writeErr(r.res, 400, st.error());
  writeOK(r.res);
}

}  // namespace wv
