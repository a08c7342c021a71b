// The learning exchange: what this server learned, shared as plain numbers with the maker's learning
// service (the hub) when the owner turns sharing on, and the starter model the hub learned from
// everyone who shares, downloaded unless the owner turns it off and used only when its Ed25519
// signature checks out against a known hub key.
//
// Stored as documents of kind "share":
//   "state": shareState below: the random share number, the upload positions and counts, the times
//            and errors of the last upload and download;
//   "model": the starter model exactly as accepted (sharedModel's keys);
//   "sent":  the upload log, a list of at most 5 shareSent entries, newest first (detsamples.h).
//
// The exchange's one turn serialises upload runs, downloads and forgetting (a permit waited for until
// the caller's context ends: a turn spans requests to the hub, so it is not a lock). Upload positions
// only move forward, and only past batches the hub accepted, so a failed batch goes again next run.
// Nothing is ever sent while sharing is off; the starter-model download sends only its request.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "motion/services.h"
#include "core/router.h"

namespace wv {

struct Camera;

// ---- Stored and sent records ----

struct shareState {
  std::string ID;      // the share number: 32 lower-case hex digits, made on first use
  int64_t Last = 0;    // samples row last examined by an upload
  int64_t Sent = 0;    // motion examples sent
  int64_t LastAt = 0;  // Unix ms of the last accepted upload
  std::string LastErr;
  int64_t ModelAt = 0;  // Unix ms of the last accepted starter model
  int64_t ModelVer = 0;
  std::string ModelErr;
  std::string StatsDay;  // server-local "YYYY-MM-DD" on which the daily counts were last sent
  int64_t LastDet = 0;   // event last examined for recogniser finds
  int64_t SentDets = 0;

  static constexpr auto jsonFields() {
    using R = shareState;
    return json::fields(json::field("id", &R::ID),           json::field("last", &R::Last),
                        json::field("sent", &R::Sent),       json::field("lastAt", &R::LastAt),
                        json::field("lastErr", &R::LastErr), json::field("modelAt", &R::ModelAt),
                        json::field("modelVer", &R::ModelVer),
                        json::field("modelErr", &R::ModelErr, json::omitEmpty),
                        json::field("statsDay", &R::StatsDay, json::omitEmpty),
                        json::field("lastDet", &R::LastDet, json::omitEmpty),
                        json::field("sentDets", &R::SentDets, json::omitEmpty));
  }
};

// One motion example as sent.
struct ShareSample {
  std::vector<float> M;  // the 11 numbers of the motion vector
  std::string Label;     // the one-word answer (shareLabel)
  std::string Src;       // "ai" or "owner"
  std::string Model;     // the camera's model text

  static constexpr auto jsonFields() {
    using R = ShareSample;
    return json::fields(json::field("m", &R::M), json::field("label", &R::Label), json::field("src", &R::Src),
                        json::field("model", &R::Model, json::omitEmpty));
  }
};

// One checked find of the recogniser as sent (made in detsamples.cpp).
struct ShareDet {
  std::vector<float> F;  // the 10 find numbers
  std::string Label;     // "yes:" or "no:" and the class
  std::string Model;

  static constexpr auto jsonFields() {
    using R = ShareDet;
    return json::fields(json::field("f", &R::F), json::field("label", &R::Label),
                        json::field("model", &R::Model, json::omitEmpty));
  }
};

struct ShareBar {
  double Bar = 0;
  int64_t JunkCaught = 0;  // false alarms whose fixed-rule junk score reaches the level
  int64_t RealLost = 0;    // real events whose score reaches it

  static constexpr auto jsonFields() {
    using R = ShareBar;
    return json::fields(json::field("bar", &R::Bar), json::field("junkCaught", &R::JunkCaught),
                        json::field("realLost", &R::RealLost));
  }
};

// How the fixed junk rules would have fared on the owner's answers.
struct ShareStats {
  int64_t Junk = 0;
  int64_t Real = 0;
  std::vector<ShareBar> Bars;  // one per level: 0.5, 0.6, 0.75, 0.9

  static constexpr auto jsonFields() {
    using R = ShareStats;
    return json::fields(json::field("junk", &R::Junk), json::field("real", &R::Real), json::field("bars", &R::Bars));
  }
};

// A detector trust model: logistic weights over the 10 find numbers. Only W and B are used.
struct detTrustModel {
  int64_t N = 0;
  int64_t Installs = 0;
  std::vector<double> W;
  double B = 0;

  static constexpr auto jsonFields() {
    using R = detTrustModel;
    return json::fields(json::field("n", &R::N), json::field("installs", &R::Installs), json::field("w", &R::W),
                        json::field("b", &R::B));
  }
};

// The starter model as the hub sends it and as it is stored. "labels" and "bars" are kept, not used.
struct sharedModel {
  struct labelStat {
    int64_t N = 0;
    std::vector<double> Centroid;
    static constexpr auto jsonFields() {
      return json::fields(json::field("n", &labelStat::N), json::field("centroid", &labelStat::Centroid));
    }
  };
  struct logistic {
    std::vector<double> W;  // one weight per motion number
    double B = 0;
    static constexpr auto jsonFields() {
      return json::fields(json::field("w", &logistic::W), json::field("b", &logistic::B));
    }
  };
  struct bar {
    double Bar = 0;
    double JunkCaught = 0;
    double RealLost = 0;
    static constexpr auto jsonFields() {
      return json::fields(json::field("bar", &bar::Bar), json::field("junkCaught", &bar::JunkCaught),
                          json::field("realLost", &bar::RealLost));
    }
  };

  int64_t Version = 0;
  int64_t Expires = 0;  // Unix ms; 0 for no end
  int64_t Dims = 0;     // length of the motion vector it was trained for
  int64_t Samples = 0;  // examples it was learned from
  int64_t Installs = 0;
  std::map<std::string, labelStat> Labels;
  std::optional<logistic> Logistic;
  std::vector<bar> Bars;
  double SuggestedBar = 0;
  std::map<std::string, detTrustModel> Dets;                                  // by class
  std::map<std::string, std::map<std::string, detTrustModel>> DetsByModel;  // camera model, then class
  double weight = 0;  // in memory only: the weight of its junk probability for one camera

  static constexpr auto jsonFields() {
    using R = sharedModel;
    return json::fields(json::field("version", &R::Version),
                        json::field("expires", &R::Expires, json::omitEmpty),
                        json::field("dims", &R::Dims),
                        json::field("samples", &R::Samples),
                        json::field("installs", &R::Installs),
                        json::field("labels", &R::Labels, json::omitEmpty),
                        json::field("logistic", &R::Logistic, json::omitEmpty),
                        json::field("bars", &R::Bars, json::omitEmpty),
                        json::field("suggestedBar", &R::SuggestedBar, json::omitEmpty),
                        json::field("dets", &R::Dets, json::omitEmpty),
                        json::field("detsByModel", &R::DetsByModel, json::omitEmpty));
  }

  // The probability that a motion vector is junk: usable only with a logistic part as long as the
  // vector and at least 50 examples behind it.
  std::optional<double> junkProb(std::span<const float> v) const {
    if (!Logistic || Logistic->W.size() != v.size() || Samples < 50) return std::nullopt;
    double z = Logistic->B;
    for (size_t i = 0; i < v.size(); ++i) z += double(v[i]) * Logistic->W[i];
    return 1 / (1 + std::exp(-z));
  }

  // The probability that a find of this label on a camera of this model is right: the trust model
  // for the camera model and label, else the one for the label; usable only with one weight per number.
  std::optional<double> detTrust(std::string_view cameraModel, std::string_view label,
                                 std::span<const float> numbers) const;
};

// The upload log's entry: one accepted upload.
struct shareSent {
  int64_t At = 0;
  int64_t Samples = 0;
  int64_t Dets = 0;
  json::Raw Body;  // the upload body exactly as sent

  static constexpr auto jsonFields() {
    using R = shareSent;
    return json::fields(json::field("at", &R::At), json::field("samples", &R::Samples), json::field("dets", &R::Dets),
                        json::field("body", &R::Body));
  }
};

// ---- Texts ----

inline constexpr std::string_view kShareWhat =
    "Shared, per example: 11 numbers about how the movement looked (size, distance from the edge, brightness, "
    "glare, how far and how straight it moved, how often it flickered, light flashes, darkness, night mode), "
    "the answer as one word (real, real:person/vehicle/animal/package, or junk: and the reason), whether you "
    "or an AI answered, and the camera's model (e.g. RLC-811A). Per checked find of the recogniser: 10 numbers "
    "(its score, the box's size, shape and place in the picture, night, moving or still, how many frames, how "
    "far it moved) and yes/no with person, vehicle or animal. Once a day also a few counts: how many of your "
    "Real and Not useful answers the junk rules would have got right at a few levels. A random share number "
    "is used, not your account.";
inline constexpr std::string_view kShareNever =
    "Never shared: pictures, video, faces or the fingerprints used to recognise anyone, people and the names "
    "you gave them, number plates, car descriptions, camera names, places, times, addresses, your account or "
    "email, or anything you typed. The hub keeps nothing that points back to your home, and publishes nothing "
    "until at least 3 homes have shared.";
inline constexpr std::string_view kNoHub = "no Wardvale hub yet";

// ---- Operations ----

// The share state, with its share number made and stored when missing. Fails when the state cannot be
// read, or a new number cannot be stored (a number never stored would change with every call).
Result<shareState> shareInfo(const MotionServices& app);
// The hub address: the "hub" setting (trimmed, trailing "/" removed) when it is an http(s) address,
// else the known address of the maker's service; empty when neither gives one.
std::string shareHub(const MotionServices& app);
// The signing keys (32 raw bytes each): the "hubKey" setting, WV_HUB_KEY, then the release list's key;
// values that are not standard base64 of exactly 32 bytes are skipped.
std::vector<std::string> starterKeys(const MotionServices& app);
// Checks the signature header (standard base64 of a 64-byte Ed25519 signature) over the exact body
// bytes against the keys, in order.
Status verifyStarter(std::string_view body, std::string_view signature, std::span<const std::string> keys);

// The stored starter model when it may be used: not switched off, stored, carrying samples or
// detector trust, and not expired. Read afresh on every call.
std::optional<sharedModel> sharedModelNow(const MotionServices& app);
// The same with its weight set for the camera: 10 / (20 + the camera's motion examples).
std::optional<sharedModel> sharedModelFor(const MotionServices& app, const std::string& camera);

// The one-word answer of a sample's label.
std::string shareLabel(std::string_view label);
// The camera's model text: its model, else its brand, trimmed and cut to 40 bytes followed by "…";
// empty for an unknown camera.
std::string cameraModelText(const Camera& cam);
std::string cameraModelText(const MotionServices& app, std::string_view camera);
// Motion examples of the samples table after the row id, at most limit rows examined; gives them and
// the id of the last row examined.
std::pair<std::vector<ShareSample>, int64_t> sharePending(const MotionServices& app, int64_t after, int limit);
// The daily counts over the owner's answers of the last 90 days.
ShareStats shareStats(const MotionServices& app);
// The counts of the events' data texts (for tests and shareStats).
ShareStats shareStatsOf(std::span<const std::string> dataTexts);

// One upload run, then a starter-model download (whose outcome is not reported).
Status ShareNow(const MotionServices& app, const Ctx& ctx);
// A starter-model download in the exchange's turn; fetchStarterLocked expects the turn held. Waiting
// for the turn ends with ctx.
Status FetchStarter(const MotionServices& app, const Ctx& ctx);
Status fetchStarterLocked(const MotionServices& app, const Ctx& ctx);

// POSTs the body to the hub's upload address; gives the status.
Result<int> sharePost(const Ctx& ctx, std::string_view address, std::string_view body);
// POSTs {"install": id} to the hub's forget address; gives the status.
Result<int> sharePostForget(const Ctx& ctx, std::string_view address, std::string_view body);
// Fetches and checks the starter model; also gives the exact body accepted.
Result<std::pair<sharedModel, std::string>> shareGetModel(const Ctx& ctx, std::string_view address,
                                                          std::span<const std::string> keys);

// The background task: after 30 minutes and then every 24 hours, an upload run when sharing is on,
// else a download unless the starter model is switched off; nothing without a hub address. Waits go
// through `sleep`, which gives false when the task should end.
void shareLoop(const MotionServices& app, const Ctx& ctx, const std::function<bool(const Ctx&, Duration)>& sleep);
inline void shareLoop(const MotionServices& app, const Ctx& ctx) { shareLoop(app, ctx, sleepCtx); }

// GET /api/ai/share, POST /api/ai/share/now, GET /api/ai/share/sent, POST /api/ai/share/forget.
void hShareStatus(const MotionServices& app, Route& r);
void hShareNow(const MotionServices& app, Route& r);
void hShareSent(const MotionServices& app, Route& r);
void hShareForget(const MotionServices& app, Route& r);

template <class Route>
void routesShare(const MotionServices& app, Route&& route) {
  auto sv = std::make_shared<const MotionServices>(app);
  route("GET /api/ai/share/sent", "admin", [sv](auto& r) { hShareSent(*sv, r); }, RouteOptions{.bodyLimit = kSmallBody});
  route("POST /api/ai/share/forget", "admin", [sv](auto& r) { hShareForget(*sv, r); },
        RouteOptions{.bodyLimit = kSmallBody, .longLived = true});
  route("GET /api/ai/share", "admin", [sv](auto& r) { hShareStatus(*sv, r); }, RouteOptions{.bodyLimit = kSmallBody});
  route("POST /api/ai/share/now", "admin", [sv](auto& r) { hShareNow(*sv, r); },
        RouteOptions{.bodyLimit = kSmallBody, .longLived = true});
}

}  // namespace wv
