// Sounds: the audio of chosen cameras, gated by loudness, classified on the recogniser service and
// turned into sound events with a five-second clip.
//
// One ffmpeg child pulls the audio of every listening camera from the streaming server's local
// re-stream as 16 kHz mono samples, one pipe per camera. A reader per camera keeps the last eight
// seconds in a ring, measures the last second every half second against the camera's learned
// background, and queues a clearly loud second for the one classification worker. A kind heard often
// enough within four seconds is confirmed: it makes a sound event (or extends the one made less than a
// minute before); speech is only counted.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "base/root.h"
#include "base/sync.h"

namespace date {
class time_zone;
}

namespace wv {

struct Camera;  // core/camera.h
struct ChildSpec;
class CameraList;
class DB;
class LocalDetector;  // recognition/localdet.h
struct Event;         // events/event.h

// ---- Kinds and settings ----

// A sound the system can notice.
struct soundKind {
  std::string ID;    // also the event's label
  std::string Name;  // display name and the event's sub-label
  bool Alert = false;  // alerts when the owner has not chosen
  int Hits = 1;        // hits within 4 seconds that confirm it
  bool Count = false;  // only counted, never an event
  std::string Needs;   // the sound model without which it can't be heard

  static constexpr auto jsonFields() {
    using R = soundKind;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name), json::field("alert", &R::Alert),
                        json::field("count", &R::Count), json::field("needs", &R::Needs, json::omitEmpty));
  }
};

// The nine kinds, in their fixed order.
const std::vector<soundKind>& soundKinds();
// The kind of this id, or none.
const soundKind* soundKindOf(std::string_view id);

// The owner's sound settings (document sounds/settings).
struct SoundCfg {
  std::map<std::string, bool> Listen;   // camera id -> listens
  std::map<std::string, bool> Alerts;   // kind -> alerts
  std::map<std::string, bool> Kinds;    // kind -> noticed
  double QuietDb = 0;                   // see quietLevel
  std::map<std::string, int64_t> Resets;  // "<camera>|<kind>" -> Unix ms

  static constexpr auto jsonFields() {
    using R = SoundCfg;
    return json::fields(json::field("listen", &R::Listen), json::field("alerts", &R::Alerts),
                        json::field("kinds", &R::Kinds), json::field("quietDb", &R::QuietDb),
                        json::field("resets", &R::Resets));
  }

  // Seconds quieter than this are never checked: QuietDb between -90 and -10 dB, else -50.
  double quietLevel() const;
  // An explicit choice, else doorbell cameras and cameras whose id or name says "door".
  bool listening(const Camera& cam) const;
  // Whether a kind is noticed at all (a kind missing from Kinds is).
  bool noticed(std::string_view kind) const;
};

// The stored settings; a missing or unreadable document gives empty maps and a quiet level of 0.
SoundCfg readSoundCfg(DB& db);

// Whether a sound event of the camera may alert in the house mode.
bool soundAlertWanted(const SoundCfg& cfg, const Camera& cam, const Event& ev, std::string_view mode);

// ---- Audio ----

inline constexpr int kSoundRate = 16000;
inline constexpr std::size_t kRingSamples = 8 * kSoundRate;     // 8 seconds
inline constexpr std::size_t kBlockSamples = kSoundRate / 2;    // what a reader takes at a time
inline constexpr std::size_t kSecondSamples = kSoundRate;       // what a job holds
inline constexpr std::size_t kClipSamples = 5 * kSoundRate;     // a sound event's clip

// Loudness in dB relative to full scale: -120 for nothing or a root mean square below 1.
double rmsDB(std::span<const int16_t> samples);
// A WAV file (PCM, mono, 16-bit) of the samples.
std::string wavBytes(std::span<const int16_t> samples, int rate);

// A camera's learned background level.
struct soundGate {
  double Floor = 0;
  bool init = false;
  // Feeds one second's level; whether it is loud (never the first).
  bool step(double db, double quiet);
};

// ---- Classification ----

struct soundRule {
  std::string Kind;
  double Min = 0;
};
using soundRules = std::map<int, soundRule>;  // by class index
const soundRules& yamnetRules();
const soundRules& aclnetRules();

struct soundHit {
  std::string Kind;
  double Score = 0;
  int Class = 0;

  static constexpr auto jsonFields() {
    return json::fields(json::field("kind", &soundHit::Kind), json::field("score", &soundHit::Score),
                        json::field("class", &soundHit::Class));
  }
};

// The hits of a model's class scores (extra raises a kind's minimum), best first; equal scores by kind.
std::vector<soundHit> mapSound(const soundRules& table, std::span<const float> scores,
                               const std::map<std::string, double>& extra);
// The model input: the last `wanted` samples (all when wanted is below 1 or more than there are);
// scaled to -1..1 for YAMNet, standardised for any other model.
std::vector<float> soundInput(std::string_view model, std::span<const int16_t> samples, int64_t wanted);
// YAMNet frames of 521 classes reduced to each class's highest score; other counts as they are.
std::vector<float> yamnetClassMaxima(std::vector<float> scores);

// ---- Learning and upkeep ----

// What a camera and kind's verdicts ask for: each false verdict more than real ones raises the kind's
// minimum score by 0.1, up to 0.3; three false and none real mute the kind there.
struct soundPenaltyOut {
  double extra = 0;
  bool muted = false;
};
soundPenaltyOut soundPenalty(int falseCount, int realCount);

// Deletes every "<id>.wav" below the media folder's "sounds" whose event id (a name that is no number
// reads as 0) has no event; folders stay. Errors are passed over.
void sweepSoundClips(DB& db, const Root& media);
// Deletes the plate readings whose sighting is gone, and their crop pictures below the media folder.
void prunePlateReads(DB& db, const Root& media);

// ---- The listener ----

// What the listener takes from the rest of the server.
struct SoundServices {
  DB* db = nullptr;
  TimeSource* time = nullptr;  // the machine's clocks when null
  std::function<CameraList()> cameras;
  std::function<std::shared_ptr<const Camera>(const std::string& id)> camera;
  // The re-stream address of a camera's main stream on the streaming server ("rtsp://127.0.0.1:…").
  std::function<std::string(const Camera& cam)> restream;
  LocalDetector* local = nullptr;
  std::function<bool()> serverBusy;
  // An ffmpeg run with these arguments at lowered priority, not started.
  std::function<ChildSpec(std::vector<std::string> args)> ffmpeg;
  // Events: inserted (giving the id), their clip and picture written once made, the end raised in the
  // table alone, published. saveMedia writes the event's "sound" data and its snapshot only: the owner or
  // the judge may have given a verdict while the clip was waited for, and it must stand.
  std::function<Result<int64_t>(const Event& ev)> insertEvent;
  std::function<void(const Event& ev)> saveMedia;
  std::function<void(int64_t id, int64_t end)> raiseEnd;
  std::function<void(std::string_view phase, const Event& ev)> publish;
  std::function<void(const Event& ev)> markFootage;
  std::function<Result<std::string>(const Ctx& ctx, const Camera& cam)> snapshot;  // JPEG at snapWidth
  std::function<Root()> media;
  std::function<const date::time_zone*()> zone;
  // Runs fn as a background task; false when shutting down.
  std::function<bool(std::function<void(const Ctx&)> fn)> spawn;
  Duration syncEvery = std::chrono::seconds(15);
  Duration clipCheck = std::chrono::milliseconds(150);
  Duration backoffUnit = std::chrono::seconds(5);
};

// One job: a loud second of a camera.
struct soundJob {
  std::string cam;
  std::vector<int16_t> samples;  // the last second
  int64_t total = 0;             // the camera's running sample count at its end
  int64_t at = 0;                // Unix ms when it was made
};

// One listening camera's state; every field under mu.
struct soundCam {
  std::mutex mu;
  std::vector<int16_t> ring = std::vector<int16_t>(kRingSamples);
  int64_t total = 0;
  soundGate gate;
  double level = -120;
  int64_t lastAt = 0;   // Unix ms
  int64_t lastJob = 0;  // steady ms; 0 none
  std::string err;
  std::map<std::string, std::vector<int64_t>> heard;  // kind -> hit times
  std::map<std::string, int64_t> lastEv;              // kind -> last confirmation that made or extended
  std::map<std::string, int64_t> lastEvID;            // kind -> the event being extended
  std::map<std::string, int64_t> raisedEnd;           // kind -> the end its latest extension asked for
  std::optional<soundHit> lastHit;
  int64_t lastHitT = 0;
  int64_t speechAt = 0;  // 0: never
};

class SoundListener {
 public:
  explicit SoundListener(SoundServices s = {});
  virtual ~SoundListener();

  // Syncs at once and every 15 s, runs the upkeep at its first pass and then every 6 hours, classifies
  // in a task of its own, until ctx ends.
  virtual void Run(const Ctx& ctx);
  // Makes the running capture match the listening cameras.
  void sync(const Ctx& ctx);
  // The cameras to listen to, sorted by id: none while there is no sound model.
  std::vector<Camera> wanted(const Ctx& ctx);
  // "yamnet", "aclnet" or "" with the note; the choice is kept for a minute.
  std::string soundModel(const Ctx& ctx);
  std::string modelNote();
  // The camera's state, or none.
  std::shared_ptr<soundCam> cam(const std::string& id);

  // One capture's loop and run (all its cameras in one ffmpeg).
  void runLoop(const Ctx& ctx, std::vector<Camera> cams);
  wv::Status runOnce(const Ctx& ctx, const std::vector<Camera>& cams);
  // Reads one camera's samples from fd (half a second at a time) until the end of the stream.
  void read(const Ctx& ctx, const std::string& camID, int fd);
  // Takes one block of samples into the camera's ring, measures and gates; the job when it is loud.
  std::optional<soundJob> take(soundCam& c, const std::string& camID, std::span<const int16_t> block, double quiet);
  // Offers a job to the queue of 4 without waiting; false when it was dropped.
  bool offer(soundJob job);
  std::optional<soundJob> nextJob(const Ctx& ctx);

  // Classification.
  void worker(const Ctx& ctx);
  void classify(const Ctx& ctx, const soundJob& job);
  void heard(const soundHit& hit, const soundJob& job);
  void countSpeech(const std::string& camID, int64_t at);
  void makeEvent(const Ctx& ctx, const soundHit& hit, const soundJob& job);
  // The camera's extra score per kind and whether the kind is muted there (from learned()).
  std::map<std::string, double> extraScores(const std::string& camID);
  bool muted(const std::string& camID, std::string_view kind);

  // ---- Learning from verdicts ----

  // Rebuilds the learned maps from the sound events of the last 60 days that carry the owner's verdict,
  // each counted only after its camera and kind's reset point; swapped in whole under the lock unless a
  // rebuild that started later has already swapped in its own (which saw every verdict this one saw).
  // Once it returns, the maps are this rebuild's or a later one's.
  void relearn();
  // For every kind: the extra score on the camera (0 when none) and whether it is muted there. Rebuilt
  // first when older than 3 minutes.
  struct Learned {
    std::map<std::string, double> extra;
    std::map<std::string, bool> muted;
  };
  Learned learned(const std::string& camID);
  // The status of the sounds page: the model, every listened camera's state and the learned entries
  // (see soundStatus). Rebuilds the learned maps first.
  json::Raw Status(const Ctx& ctx);

  // The six-hourly upkeep: clips whose event is gone, plate readings whose sighting is gone.
  void upkeep(const Ctx& ctx);

  // The capture's signature ("" while none runs).
  std::string signature();
  std::size_t queued();

 private:
  int64_t now() const;
  int64_t steadyNow() const;

  SoundServices s_;
  std::mutex mu_;  // guards the fields below; taken before a camera's own lock, never after
  std::map<std::string, std::shared_ptr<soundCam>> cams_;
  std::string sig_;
  std::optional<Ctx> capture_;  // the running capture's context, cancelled to stop it
  std::string model_, modErr_;
  int64_t modAt_ = 0;  // steady ms; 0 never chosen
  bool modChosen_ = false;

  // Learned from verdicts: "<camera>|<kind>" -> extra score (every key with a counted verdict) and
  // -> muted (only muted keys). Rebuilds are numbered as they start (learnStarted_); learnGen_ is the
  // number of the one whose maps are in place (0 before the first) and learnT_ the steady time it was
  // built at.
  std::map<std::string, double> learn_;
  std::map<std::string, bool> muted_;
  uint64_t learnStarted_ = 0;
  uint64_t learnGen_ = 0;
  int64_t learnT_ = 0;

  std::mutex qmu_;
  std::deque<soundJob> jobs_;
  WakeSignal jobWake_;
};

}  // namespace wv
