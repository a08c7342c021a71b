// People: the people, cars and animals that the cameras see, grouped into identities, and the trainer
// that lets an AI sort them.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ai/answers.h"
#include "base/clock.h"
#include "base/ctx.h"
#include "base/json.h"
#include "base/sync.h"
#include "collections/collection.h"
#include "net/notbuilt.h"
#include "base/root.h"
#include "core/camera.h"
#include "media/picture.h"
#include "people/feat.h"
#include "people/identity.h"
#include "people/routines.h"
#include "people/store.h"
#include "people/subjects.h"
#include "recognition/detect.h"

namespace wv {

class DB;
class People;
class SqlArgs;
struct labelled;  // people/tune.h

// A copy of one cached identity, for comparing outside People's lock. Ex shares the cache's list as it
// was when copied (the cache replaces lists whole).
struct idSnap {
  int64_t ID = 0;
  std::string Kind;  // "person", "vehicle" or "animal"
  std::string Sub;   // for animals, the species
  std::string Name;
  bool Named = false;  // the owner gave the name
  int Count = 0;       // sightings
  exList Ex;
};

// A set of identity pairs. A pair is kept with the lower id first and looked up the same way, so the
// order in which a pair is named does not matter.
class pairSet {
 public:
  void add(int64_t a, int64_t b) { set_.insert(key(a, b)); }
  bool has(int64_t a, int64_t b) const { return set_.contains(key(a, b)); }
  std::size_t size() const { return set_.size(); }
  auto begin() const { return set_.begin(); }
  auto end() const { return set_.end(); }

 private:
  static std::pair<int64_t, int64_t> key(int64_t a, int64_t b) { return a < b ? std::pair(a, b) : std::pair(b, a); }
  std::set<std::pair<int64_t, int64_t>> set_;
};
struct AIProvider;  // core/settings.h
struct Event;  // events/event.h
struct Visit;  // visits/visit.h

// One AI decision about people, handed to the training log before its ai_decisions row is written.
struct AIDecision {
  std::string Run;   // the run id; "assistant" for the owner's assistant
  std::string Step;  // "dupes", "junk", "describe", "collections"
  int64_t A = 0;     // identity ids
  int64_t B = 0;
  int64_t SID = 0;   // sighting id
  int64_t Item = 0;  // collection item id
  json::Raw Answer;  // any value
  double Confidence = 0;  // 0 to 1
  std::string Reason;
  std::string Action;  // "none", "kept", "merged", "flagged", "removed", "described", "different", "suggested"
  json::Raw Undo;      // any value, or none: a merge undo {from, into, ...} or a junk undo {sid, identity}
  std::string Provider;  // the AI account's name

  static constexpr auto jsonFields() {
    using R = AIDecision;
    return json::fields(json::field("run", &R::Run),
                        json::field("step", &R::Step),
                        json::field("a", &R::A),
                        json::field("b", &R::B),
                        json::field("sid", &R::SID),
                        json::field("item", &R::Item),
                        json::field("answer", &R::Answer),
                        json::field("confidence", &R::Confidence),
                        json::field("reason", &R::Reason),
                        json::field("action", &R::Action),
                        json::field("undo", &R::Undo),
                        json::field("provider", &R::Provider));
  }
};

// ---- What takes an AI decision back (the undo column of ai_decisions, as JSON) ----

// A copy of one identities row, enough to put the identity back once it is gone.
struct identSnap {
  int64_t ID = 0;
  std::string Kind;
  std::string Sub;
  std::string Name;
  bool Named = false;
  std::string Alert;
  bool Family = false;
  std::string Data;     // the row's data JSON, as one text
  int64_t Created = 0;  // Unix ms: with the kind, what tells this identity from a later one under its id
  int64_t FirstSeen = 0;

  static constexpr auto jsonFields() {
    using R = identSnap;
    return json::fields(json::field("id", &R::ID), json::field("kind", &R::Kind), json::field("sub", &R::Sub),
                        json::field("name", &R::Name), json::field("named", &R::Named),
                        json::field("alert", &R::Alert), json::field("family", &R::Family),
                        json::field("data", &R::Data), json::field("created", &R::Created),
                        json::field("firstSeen", &R::FirstSeen));
  }
};

// One sighting an AI merge moved, as it was before.
struct movedSighting {
  int64_t ID = 0;
  std::string How;  // its match method
  double Score = 0;
  int64_t Event = 0;  // 0 for none

  static constexpr auto jsonFields() {
    using R = movedSighting;
    return json::fields(json::field("id", &R::ID), json::field("how", &R::How), json::field("score", &R::Score),
                        json::field("event", &R::Event));
  }
};

// An AI merge of From into Into, with the sightings it moved in the order they were read.
struct mergeUndo {
  identSnap From;
  identSnap Into;
  std::vector<movedSighting> Sightings;

  static constexpr auto jsonFields() {
    using R = mergeUndo;
    return json::fields(json::field("from", &R::From), json::field("into", &R::Into),
                        json::field("sightings", &R::Sightings));
  }
};

// A picture (sighting) the AI took out of its identity as junk, with the identity as it was before.
struct junkUndo {
  int64_t SID = 0;
  identSnap Identity;

  static constexpr auto jsonFields() {
    using R = junkUndo;
    return json::fields(json::field("sid", &R::SID), json::field("identity", &R::Identity));
  }
};

// The AI facts an identity held before the AI described it: only the keys that existed.
struct describeUndo {
  jsonMap Before;

  static constexpr auto jsonFields() { return json::fields(json::field("before", &describeUndo::Before)); }
};

class PeopleTrainer;  // people/trainer.h

// The result of one observation.
struct ObsOut {
  wv::Sighting Sighting;  // the sighting stored; when folded, the earlier one as updated
  int64_t Identity = 0;  // the identity joined or made
  std::string Name;
  bool New = false;      // the identity was made by this observation
  bool Merged = false;   // folded into an earlier sighting
  bool Unusual = false;  // outside the identity's routine
  double Ms = 0;         // the whole observation, to the microsecond
};

// A subject too small for its kind to be told apart from others (code Errc::tooSmall); callers keep
// it as pending.
Error tooSmallError();

// What comparing two groups of exemplars gives: the value of each signal (none when it could not be
// compared), the score and the signal that decided.
struct pairSignals {
  std::optional<double> Face, Look, Car, Pet;  // empty when that signal could not be compared
  double Score = 0;
  std::string How;
  bool OK = false;  // an exemplar of the first group gave a usable match score
};

// Compares two exemplar groups of one kind ("person", "vehicle" or "animal") signal by signal. Not
// symmetric: at most the first six exemplars of a are used, each against the whole of b. Each signal is
// the best, over those exemplars, of the top-two blend of its similarities to b; Score and How are the
// best match score and the signal that gave it. Values are rounded half away from zero to 4 decimals.
// Pure: takes no lock and may run on any thread. bPacks and aPacks, entries whose exemplars are b and a
// packed for matching (packExemplars), spare a caller that compares groups with many others the
// normalising of their vectors each time; the result is the same up to float rounding.
pairSignals compareGroups(const matchParams& p, std::string_view kind, std::span<const exemplar> a,
                          std::span<const exemplar> b, const idEntry* bPacks = nullptr,
                          const idEntry* aPacks = nullptr);

// One likely duplicate: A would be merged into B.
struct dupPair {
  int64_t A = 0;  // the unnamed one; between two unnamed, the one seen less often, else the newer
  int64_t B = 0;
  std::string Kind;
  pairSignals Sims;  // A's exemplars (the first group) compared with B's
  bool Sure = false;   // the score reaches the sure level of its signal
  bool Maybe = false;  // the score reaches the maybe level of its signal
  bool Near = false;   // seen by one camera within three minutes outside one shared event
};

// The likely duplicates among the snapshot: every two identities of one kind (animals of one species,
// or either without one) that are not both named, both have exemplars and are not in `never`, whose
// comparison reaches the maybe level of its signal less the slack (a pair seen near each other may fall
// 0.08 further short when slack is above 0). Ranked by how far the score passes the maybe level, plus
// 0.05 when near, equal ranks lower A first; at most limit of them when limit is above 0. Pure.
std::vector<dupPair> duplicateCandidates(const matchParams& p, const std::vector<idSnap>& snap, const pairSet& never,
                                         int limit, double slack);

// A labelled pair of identities for the learning of thresholds: the owner (or an AI) said they are the
// same or different.
struct labelledPair {
  std::string Kind;
  int64_t A = 0;
  int64_t B = 0;
  int64_t SID = 0;     // the sighting the answer was about; 0 when none
  std::string Label;   // "same" or "different"
  double Weight = 1;
  std::string Source;  // "merge", "yes", "no", "split", ...
  pairSignals Signals;
};

// What a close-up cut from the recording shows: the subject of the expected kind near where it was
// expected, or a supposed person that is really an animal (switched).
struct closeupFind {
  std::string Kind;
  std::string Sub;
  normBox Box;
  bool Found = false;
  bool Switched = false;
};

// An AI account's vendor: its name ("Anthropic", "OpenAI", ...) and whether the account is on the owner's
// own network.
struct aiVendorName {
  std::string name;
  bool home = false;
};

// One unit of AI work about identities: one question.
struct trainUnit {
  int64_t A = 0;             // dupes: the identity that would be merged away; describe: the one described
  int64_t B = 0;             // dupes: the identity it would be merged into
  std::vector<int64_t> IDs;  // junk: up to 8 sighting ids; collections: up to 6 item ids
  std::string Col;           // collections: the collection id
  std::string Kind;          // junk, dupes and describe: "person", "vehicle" or "animal"

  static constexpr auto jsonFields() {
    using R = trainUnit;
    return json::fields(json::field("a", &R::A, json::omitEmpty), json::field("b", &R::B, json::omitEmpty),
                        json::field("ids", &R::IDs, json::omitEmpty), json::field("col", &R::Col, json::omitEmpty),
                        json::field("kind", &R::Kind, json::omitEmpty));
  }
};

// What every unit of AI work gives besides its error; calls counts the questions it asked.
struct trainTally {
  int calls = 0, merged = 0, suggested = 0, different = 0, junk = 0, described = 0, flagged = 0;

  trainTally& operator+=(const trainTally& o) {
    calls += o.calls, merged += o.merged, suggested += o.suggested, different += o.different;
    junk += o.junk, described += o.described, flagged += o.flagged;
    return *this;
  }
};

// A collection picture as the AI's collection step sees it.
struct collectionPic {
  int64_t ID = 0;
  std::string Collection;  // the collection's id
  std::string State;       // "": kept; "removed", "ai", ...
  bool Starred = false;
  bool Manual = false;      // added by hand
  std::string Path;         // the picture, below the media folder
  std::string Thumb;        // its thumbnail (thumbRel of Path)
};

// What a unit of AI work gives: its counts, and its error (counts may stand beside an error).
using unitResult = std::pair<trainTally, Status>;

// The estimate of a training run before it starts.
struct TrainEstimate {
  std::map<std::string, int> Steps;  // units planned per chosen step
  int Calls = 0;
  double PerCall = 0;
  double Cost = 0;
  std::string Model;
  bool Free = false;
  bool Plan = false;
  int DailyLimit = 0;
  int LeftToday = -1;
  int Days = 1;

  static constexpr auto jsonFields() {
    using R = TrainEstimate;
    return json::fields(json::field("steps", &R::Steps), json::field("calls", &R::Calls),
                        json::field("perCall", &R::PerCall), json::field("cost", &R::Cost),
                        json::field("model", &R::Model), json::field("free", &R::Free), json::field("plan", &R::Plan),
                        json::field("dailyLimit", &R::DailyLimit), json::field("leftToday", &R::LeftToday),
                        json::field("days", &R::Days));
  }
};

// The steps of a training run, in the order they are taken.
inline constexpr std::string_view trainSteps[] = {"junk", "dupes", "describe", "collections"};

// The entries of trainSteps that names holds (without regard to case), in the table's order, each once.
std::vector<std::string> cleanSteps(const std::vector<std::string>& names);
// The estimate of a run of those units per step (without its Plan flag), at perCall dollars a question
// (the price of the account's kind and the model).
TrainEstimate estimateTrain(std::string_view model, const std::map<std::string, int>& steps, double perCall,
                            int dailyLimit, int usedToday);

// What the identity store needs of the rest of the server.
struct PeopleServices {
  DB* db = nullptr;  // none: recognition is off and nothing is stored
  TimeSource* time = nullptr;  // the machine's clocks when null
  std::function<Root()> media;  // the media folder, read at each use
  std::function<const date::time_zone*()> zone;  // the site's time zone (UTC when it gives null)
  // The camera of that id, for a flock's name; none when it is gone.
  std::function<std::optional<Camera>(const std::string& id)> camera;
  // Measures the subject in the box of the picture (bounded by ctx); never fails: what can't be
  // measured stays empty.
  std::function<subjectFeat(const Ctx& ctx, const bgrImg& img, const std::string& kind, normBox box, double score)>
      measure;
  // Tells the rules that an identity was seen (after the store's lock is released).
  std::function<void(const ObsOut& out, const ObsIn& in)> seen;
  // What the subjects of events and visits use of events, alerts, motion and visits.
  SubjectServices subjects;
  // Asks an AI account (by id; an empty model: the account's own) within the daily AI limit; none: no
  // AI can be asked.
  std::function<Result<std::string>(const Ctx& ctx, std::string_view accountID, std::string_view model,
                                    std::string_view system, std::string_view prompt,
                                    const std::vector<std::string>& pictures)>
      askModel;

  // ---- Refinement from the recordings and the owner's corrections ----
  // Cuts the box out of the camera's recording at offset seconds (JPEG); unset: nothing is refined.
  std::function<Result<std::string>(const Ctx& ctx, const std::string& camera, const std::string& path,
                                    double offset, normBox box)>
      pictureFromRecording;
  // A recording's frame size, (0, 0) when unknown.
  std::function<std::pair<int, int>(const Ctx& ctx, const std::string& key, const std::string& file)> frameDims;
  // The crop cut around the box from a width × height frame, at least minHeight high.
  std::function<normBox(int width, int height, int minHeight, normBox box)> cutBox;
  // Whether the event points to an animal; false when it cannot be read.
  std::function<bool(int64_t eventID)> animalHint;
  // Runs the recogniser over the close-up and decides what it shows of the expected subject.
  std::function<closeupFind(const Ctx& ctx, const bgrImg& picture, const std::string& kind, const std::string& sub,
                            bool hasBox, bool animalHint, normBox box)>
      checkCloseup;
  // Reads the plate of a vehicle sighting from the picture, setting its plate attributes.
  std::function<void(const Ctx& ctx, Sighting& s, const bgrImg& img, normBox box)> plateForSighting;
  // A line of the training log: source "owner", area "people", kind "feedback".
  std::function<void(const std::string& camera, const std::string& msg, const std::string& ref)> trainLog;
  // A line of the training log about a learned matching level: source "local", area "people", kind
  // "change", with the reason under it.
  std::function<void(const std::string& msg, const std::string& reason)> changeLog;
  // The data folder ("" when none is configured), where the daily database copies are kept.
  std::function<std::string()> dataDir;

  // ---- The AI accounts that questions about people go to ----
  // The account of that id (an empty id asks for the default), or the lookup's own error.
  std::function<Result<AIProvider>(std::string_view accountID)> provider;
  // The account id set for a job ("train"), possibly empty.
  std::function<std::string(std::string_view job)> forJob;
  // The account's vendor as consent names it, and whether it is on the owner's own network.
  std::function<aiVendorName(const AIProvider& account)> vendor;
  // The plan that checks the account's answers while both plans train; none otherwise.
  std::function<std::optional<AIProvider>(const AIProvider& account)> secondOpinion;
  // The training AI's display name: the two plans' short names joined by " + " while both train.
  std::function<std::string(const AIProvider& account)> trainName;

  // ---- The AI decision log ----
  // Writes the training-log line of an AI decision (none for "kept"); unset: no line is written. Called
  // with and without People's lock held, so it must never take it.
  std::function<void(const AIDecision& d)> decisionLog;
  // Gives the collection item back when training took it out (state "ai"): visible again, its removal
  // time cleared; an item in another state, or none, is left as it is. The database's error; unset: the
  // collections are not available and nothing can be given back.
  std::function<Status(int64_t item)> restoreAIItem;

  // ---- AI work on the identity database and training runs ----
  // Publishes a live message of that type with its data (a JSON object; empty: none).
  std::function<void(std::string_view type, std::string_view data)> publish;
  // The AI check's waits; false when ctx ended first. Unset: the machine's clock.
  std::function<bool(const Ctx& ctx, Duration d)> sleep;
  // Estimated US dollars per question for an account kind and model (0 for plans and local servers).
  std::function<double(std::string_view kind, std::string_view model)> pricePerCall;
  // The AI questions asked today.
  std::function<int()> usageToday;
  // The settings' daily AI limit; 0 or below: none.
  std::function<int()> dailyLimit;

  // ---- Collections, for the AI's collection step (unset: no collections) ----
  // Every collection, in the order listed.
  std::function<std::vector<Collection>()> collections;
  // The collection with this id; none when it doesn't exist.
  std::function<std::optional<Collection>(std::string_view id)> getCollection;
  // The item with this id, whatever its state; none when it can't be read.
  std::function<std::optional<collectionPic>(int64_t item)> collectionItem;
  // Up to limit ids of the collection's kept items (state '') not yet checked by the AI, not starred and
  // not added by hand, newest first.
  std::function<std::vector<int64_t>(std::string_view collection, int limit)> uncheckedItems;
  // Marks the items as shown to the AI, so they are never planned again.
  std::function<void(const std::vector<int64_t>& items)> markChecked;
  // Takes the item out for the AI (state 'ai', removed at nowMs) only while it is kept (state ''), not
  // starred and not added by hand; whether it was taken out.
  std::function<bool(int64_t item, int64_t nowMs)> aiRemoveItem;
};

// A pair of identities put to an AI: are they the same?
struct pairQuestion {
  int64_t A = 0;  // identity ids: A in the top row of the grid, B in the bottom row
  int64_t B = 0;
  std::string Kind;  // "person", "vehicle" or "animal"
  std::string Grid;  // one JPEG: A's photos, a red bar, B's photos
  pairSignals Sims;    // A's exemplars compared with B's when the question was made
  bool Sure = false;   // the score reaches the sure level of its signal
  bool Maybe = false;  // the score reaches the maybe level of its signal
  // A's and B's creation times (Unix ms; 0: not checked): an id handed out again while the AI thinks
  // names another identity, which the answer is not about.
  int64_t CreatedA = 0, CreatedB = 0;
};

// What a second AI made of a pair that the training account already judged.
struct sameOpinion {
  bool Same = false;
  std::string Reason;
  bool Asked = false;  // the second AI answered and its answer is combined in
  double Confidence = 0;
};

// The system text of every question that shows an AI the owner's camera photos to sort.
inline constexpr std::string_view kSortingInstruction =
    "You help a home owner sort photos from their own security cameras. Reply with one JSON object only, no "
    "other text. Never guess anyone's age, ethnicity, gender, name or identity.";

// The kind as the pair question names it: "person", "vehicle" or "animal", else empty.
std::string_view kindNoun(std::string_view kind);
// The question whether the two rows of a pair's grid show the same subject, for the pair's kind.
std::string samePrompt(std::string_view kind);

// The questions of the junk, description and collection steps.
std::string junkPrompt(std::string_view kind, int n);
std::string describePrompt(std::string_view kind, int n);
std::string collectionPrompt(const Collection& c, int n);

// The picture scaled down (bilinear) so that neither side exceeds maxSide; unchanged when it fits.
rgbaPicture downscaleMax(const rgbaPicture& p, int maxSide);
// Draws the whole source scaled (bilinear) into the whole destination, replacing its pixels.
void xdrawScale(rgbaPicture& dst, const rgbaPicture& src);

// The people, vehicles and animals the cameras see: identities and their sightings in the database,
// their pictures below the media folder, and a cache of every identity with the measurements of its best
// sightings, on which matching runs.
//
// `lock()` guards the cache and every write of the identities, sightings and identity_suggestions
// tables; operations named ...Locked expect it held. It is taken before the settings lock. Cfg, entry and
// peopleFromEvent are virtual so that tests of other subsystems can stand in for recognition.
//
// Operations on events, alerts and visits (people/subjects.cpp) work only while recognition is on
// (Cfg().On); otherwise they do nothing and give an empty result.
class People {
 public:
  People() : People(PeopleServices{}) {}
  explicit People(PeopleServices s);
  virtual ~People();

  [[nodiscard]] std::unique_lock<std::mutex> lock() { return std::unique_lock(mu_); }

  // ---- Settings (no lock) ----
  // The people settings; the defaults when there is no document (or no database).
  virtual PeopleCfg Cfg();
  // Checks and stores the settings, marking the first-start decision as made.
  Status SaveCfg(PeopleCfg c);
  // Once per installation decides whether recognition starts switched on: on when the server has one
  // administrator and at least one event.
  void decideDefault();

  // ---- The cache ----
  // Fills the cache (once: later calls return at once; a fill that failed is tried again). Takes the lock.
  void load();
  // The thresholds of matching in force.
  matchParams params();
  // A copy of the identity's cached entry (its names, alert choice and family mark), or none when it is
  // not cached. Takes the lock.
  virtual std::optional<PeopleEntry> entry(int64_t id);
  // The identity's cached name; "" when it is not cached.
  std::string NameOf(int64_t id);
  // Rebuilds the identity's exemplars from its best sightings.
  void reloadExemplarsLocked(int64_t id);
  // The cache (load() first).
  const std::map<int64_t, idEntry>& idsLocked() const { return ids_; }

  // ---- Rows and pictures ----
  // A new identity named for its kind (a flock keeps its group name while that is free); its id.
  Result<int64_t> newIdentityLocked(const std::string& kind, const std::string& sub, const std::string& colour,
                                    const std::string& group, int64_t tsMs);
  // Stores the sighting (Identity set) with its picture cut from the observation and its close-up;
  // sets ID, pic, Picture, big and Closeup. A picture that cannot be written is left out.
  Status insertSightingLocked(Sighting& s, const ObsIn& in);
  // The measurement stored with a sighting; empty when there is none.
  subjectFeat loadFeat(int64_t sid);
  // The subject's box (widened by 12 %) cut from the picture as a JPEG at least 240 pixels high and
  // written for the sighting; its path below the media folder, or "" when none was written.
  std::string savePicture(const Sighting& s, const bgrImg* img, std::string_view tag, normBox box);
  // The bytes written as the sighting's picture with that tag; its path, or "" when the write failed.
  std::string saveBytes(const Sighting& s, std::string_view tag, std::string_view jpeg);
  // Recounts the identity after a change of its sightings, or removes it when it has none left.
  void afterChangeLocked(int64_t id);
  // Deletes the identity's row, its suggestions and its cache entry (not its sightings).
  void removeIdentityLocked(int64_t id);
  // Deletes the sighting's picture and close-up files.
  void removeFiles(const Sighting& s);
  // Deletes the identity with all its sightings and their files.
  Status deleteLocked(int64_t id);

  // ---- Observing ----
  // Measures the subject (outside the lock), then records it: joined to a sure match (folded into that
  // identity's sighting on the same camera within 90 s outside its own event), else a new identity,
  // with a suggestion when the best match was a maybe. The rules are told afterwards.
  Result<ObsOut> Observe(const Ctx& ctx, const ObsIn& in);
  // The decision for a subject already measured; startMs is when the observation began (steady ms).
  Result<ObsOut> observeFeat(int64_t startMs, const ObsIn& in, const subjectFeat& f);
  // The identity's sighting on that camera within 90 s of tsMs, closest first, never one of event
  // `event` (when not 0); none when there is none or it cannot be read.
  std::optional<Sighting> recentSightingLocked(int64_t identity, const std::string& camera, int64_t tsMs,
                                               int64_t event);
  // Folds the new observation into the earlier sighting x.
  void mergeIntoLocked(Sighting& x, const Sighting& s, const ObsIn& in, const subjectFeat& f);

  // The pairs of identities waiting for an AI check, read by the AI-check loop; observing offers a pair
  // without waiting and drops it when the queue is full.
  BoundedQueue<std::pair<int64_t, int64_t>>& aiCheckQueue() { return aiChecks_; }

  // ---- Plates ----
  // The plate stored on a vehicle identity; empty when there is none (or no such vehicle).
  std::string PlateOf(int64_t id);

  // ---- Routines ----
  // The identity's sightings as routine points, newest first.
  std::vector<routinePoint> routinePoints(int64_t id, const CameraFilter& cameraOk, int limit);
  // Whether a sighting at tsMs falls well outside the identity's usual window.
  bool outOfRoutineLocked(int64_t id, int64_t tsMs);

  // ---- Subjects of events and visits (people/subjects.cpp) ----
  // Recognises the subjects of the event (camera cam) seen among all its objects (`seen`) in the
  // frames taken at timesMs (Unix ms; 0 or missing: the event's start): each is observed, or kept as a
  // pending sighting when doubtful (never with `trust`) or too small. No two subjects of one event get
  // the same identity. The who list of those recognised, in order; ends with ctx.
  std::vector<whoRef> recordSubjects(const Ctx& ctx, const Camera& cam, const Event& ev,
                                     const std::vector<seenObj>& seen, bool trust,
                                     const std::vector<seenObj>& subjects, const std::vector<bgrImg>& frames,
                                     const std::vector<int64_t>& timesMs);
  // The identities recognised among what was seen in event `id`'s pictures (times in Unix ms): stored
  // on the event under "who", and the alerts they call for raised (afterEvent). Empty when recognition
  // is off, nothing was seen, there are no pictures, the event cannot be read or nobody was recognised;
  // then nothing is written. Ends with ctx.
  virtual std::vector<whoRef> peopleFromEvent(const Ctx& ctx, const Camera& cam, int64_t id, const eventSeen& seen,
                                              const std::vector<bgrImg>& pictures,
                                              const std::vector<int64_t>& timesMs);
  // The alerts the subjects recognised in the event call for, when its camera exists and alerts: the
  // event's own alert for the first identity set to alert always (once per event: the rules engine's
  // mark), else, with routine alerts on, one "out of routine" alert for the first subject seen outside
  // its routine that is not set to never alert. Each is sent in a task of its own; no waiting.
  void afterEvent(const std::string& camera, const Event& ev, const std::vector<whoRef>& who);
  // Who the event's alert title names: the current names of its subjects of the event's kind ("car"
  // reads as "vehicle"; a named vehicle with its plate), "A", "A and B" or "A, B and others"; "New
  // person" (vehicle, animal) when only someone new was seen; "" when nobody was.
  std::string whoTitle(const Event& ev);
  // What the event's subjects ask of its alert: (a new person is among them, "always" when any subject
  // always alerts, else "never" when each is set to never alert or is family, else "").
  std::pair<bool, std::string> notifyWho(const Event& ev);
  // How often the event's first known subject of its kind was seen before (regularWords), from its
  // sightings until a minute before the event; "" when there is none.
  std::string regularText(const Event& ev);
  // Observes a person or car of a visit (visit code's `what`: "got out", "parked", ...) in the box of the
  // picture, within 8 s of its own. Failures are logged, not returned.
  void peopleFromVisit(const Camera& cam, const Visit& v, int64_t momentID, const std::string& kind,
                       const std::string& what, const bgrImg& picture, normBox box, int64_t tsMs);
  // The named car of the visit, where it stood and the named people who got out and back in; all
  // empty when recognition is off or the sightings cannot be read.
  VisitNames visitNames(const Visit& v);
  // The visit's arrival and departure titles with the names known ("Ann's Golf parked on Driveway —
  // Ann got out"); the visit's plain titles when no name is known.
  std::pair<std::string, std::string> visitTitles(const Visit& v);
  // Stores the observation as a pending sighting (identity 0, to be refined) without a picture. A
  // failed write is logged.
  void queuePending(const ObsIn& in);

  // ---- AI accounts and the owner's consent (people/consent.cpp) ----
  // The account that answers questions about people: an empty id or "plan-both" stands for the account
  // set for training; the lookup's own error otherwise.
  Result<AIProvider> pickProvider(std::string_view accountID);
  // Whether photos may go to the account's vendor: always for an account on the owner's network, else
  // when the owner agreed (the document people/aiconsent maps vendors onto the Unix ms of the consent).
  bool consented(const AIProvider& account);
  // consented, for the second-opinion plan too when there is one.
  bool consentedAll(const AIProvider& account);
  // Records the owner's consent for the second-opinion plan (when there is one), then for the account.
  void giveConsent(const AIProvider& account);
  void giveConsent1(const AIProvider& account);
  // The sentence that tells the owner where photos will go.
  std::string privacyNotice(const AIProvider& account);

  // ---- A second opinion on pairs (second.cpp) ----
  // The account that may give a second opinion on the first account's answers: the other plan while
  // both plans train and the owner agreed to send pictures to its vendor; else none.
  virtual std::optional<AIProvider> second(const AIProvider* first);
  // Puts the pair question to the second account (when there is one) and combines its answer with the
  // first account's; the first answer as it stands (Asked false) without a second account, and, when the
  // second question fails, with a sure confidence (0.9 or more) lowered to 0.6. It waits on an AI: callers
  // never hold lock() across it.
  sameOpinion secondSame(const Ctx& ctx, const AIProvider* first, const sameAnswer& firstAnswer,
                         const wv::pairQuestion& q);

  // ---- Refinement from the recordings (people/refine.cpp) ----
  // Refines due sightings, runs the learning tick and (at most every 6 hours) forgets and purges junk,
  // every 30 s or when woken, until ctx ends.
  void refineLoop(const Ctx& ctx);
  // Refines up to `limit` due sightings (marked for refinement, older than 75 s), the newest first.
  void refineDue(const Ctx& ctx, int limit);
  // Ends refinement of the sighting; a pending one is deleted.
  void giveUp(int64_t sid);
  // Refines one sighting with a close-up JPEG (and the subject's box within it, when known).
  void refineWith(const Ctx& ctx, int64_t sid, const std::string& jpeg, std::optional<normBox> box);
  // Observes a pending sighting with its close-up; the pending row is gone afterwards in every case.
  void observePending(const Ctx& ctx, const Sighting& s, const std::string& jpeg, std::optional<normBox> box);
  // What the close-up shows of the sighting's subject.
  closeupFind closeupKind(const Ctx& ctx, const Sighting& s, const bgrImg& picture, std::optional<normBox> box);
  // Whether the identity may change kind: cached and untouched by the owner. Takes the lock.
  bool mayRekind(int64_t id);
  // Observes the sighting again as another kind, replacing it.
  void rekind(const Ctx& ctx, const Sighting& s, const bgrImg& picture, const std::string& jpeg,
              const std::string& kind, const std::string& sub, normBox box);
  // The identities of the event's other sightings.
  std::set<int64_t> sameEventIdentitiesLocked(const Sighting& s);
  // Moves the sighting to the identity, rewriting the event's who list and recounting both.
  void moveSightingLocked(const Sighting& s, int64_t identity, const std::string& how, double score);
  // Rewrites the event's who list from the old identity to the new one.
  void updateEventWho(int64_t eventID, int64_t oldID, int64_t newID);
  // Appends the observed subject to the event's who list (once).
  void addEventWho(int64_t eventID, const ObsOut& out, const std::string& kind);
  // Removes the sighting's files and its row.
  void dropSighting(const Sighting& s);
  // Refines the visit's first sighting of the moment (a person; the car when momentID is 0) with the
  // close-up, within 20 s and never past the end of run.
  void peopleCloseup(const Ctx& run, int64_t visitID, int64_t momentID, const std::string& jpeg);
  // Forgets the unnamed, untouched identities seen only once or twice more than forgetDays ago; the
  // number forgotten. Deletes in small batches, taking the lock per batch.
  int Forget();

  // ---- Snapshots and duplicates (people/dups.cpp) ----
  // Every cached identity, by id.
  std::vector<idSnap> snapshotLocked() const;
  // The snapshot ordered by each identity's newest exemplar, newest first, with at most perKind
  // identities of each kind.
  std::vector<idSnap> recentSnap(int perKind) const;
  // The pairs of identities of one kind seen in the same event (at most 5,000). Reads the database only;
  // empty when it cannot be read.
  pairSet togetherPairs();
  // The pairs never to propose as one: answered no, labelled different by the owner (and by the AI when
  // withAI), or seen together. Reads the database only.
  pairSet neverPairs(bool withAI);
  // Turns the best duplicate candidates among the 400 identities of each kind seen most recently into
  // open "Is this …?" suggestions, at most 30, stopping early when ctx ends; the number added. Takes
  // the lock only to copy the snapshot and the thresholds.
  int Rematch(const Ctx& ctx);

  // ---- Learning from labelled pairs (people/learn.cpp) ----
  // Stores a labelled pair for the learning of thresholds (a failed insert loses it). A verdict of the
  // owner or the AI marks learning due and wakes the refinement loop; the owner's answers also write a
  // line to the training log. Virtual so that tests of the corrections can watch what they record.
  virtual void recordPairLocked(const labelledPair& p);
  // The pairs to learn from: the newest 5,000 stored ones, then up to 300 pairs of identities seen in one
  // event and up to 300 pairs of named identities (both taken as different), compared on the snapshot.
  // Takes the lock only to copy the thresholds.
  std::vector<labelled> learnPairs(const std::vector<idSnap>& snap);
  // Turns the owner's answers given before labelled pairs were kept into pairs, once in the life of the
  // database (the document people/historyImported marks it done); the number recorded.
  int importHistoryLocked();
  // Switches learning from answers on or off and puts the levels that follow in force at once. Fails, and
  // changes nothing, when the stored levels cannot be read or the switch cannot be stored.
  Status SetLearning(bool on);
  // The learning status for the owner: counts, the levels in force against the defaults and one sentence.
  jsonMap LearnInfo();
  // Compares two groups of exemplars under the thresholds (wv::compareGroups); virtual so that tests
  // can watch what the owner's answers compare.
  virtual pairSignals compareGroups(const std::string& kind, const std::vector<exemplar>& a,
                                    const std::vector<exemplar>& b, const matchParams& p);
  // The sighting as a labelled pair sees it: its stored measurement, day and hour in the site's zone,
  // and its attributes. Reads one row; takes no lock.
  virtual exemplar exemplarOf(const Sighting& s);
  // The sighting as matching sees it, with the measurement f (its stored one may be older).
  exemplar exemplarWith(const Sighting& s, subjectFeat f) const;
  // Learns the thresholds again, and looks for duplicates again, when new labelled pairs wait. Virtual
  // so that tests of the refinement loop can count its passes.
  virtual void learnTick(const Ctx& ctx);
  // Relearns the sure and maybe levels from the labelled pairs (always from the defaults), stores them
  // and puts them in force; whether the levels in force changed. Never called with the lock held.
  bool retune();
  // Deletes, with their files, the pictures the AI took out as junk more than 30 days ago (people/aijunk.cpp).
  virtual void purgeJunk(const Ctx& ctx);
  // Wakes the refinement loop without waiting.
  void wake() { wake_.notify(); }
  // Marks learning due and wakes the refinement loop (a training run labelled pairs). Virtual so that
  // tests of the trainer can see it.
  virtual void markLearnDue() {
    learnDirty_ = true;
    wake();
  }

  // ---- The owner's corrections (people/corrections.cpp) ----
  Status Rename(int64_t id, const std::string& name);
  // The identity that bears the name afterwards: the identity itself, or the one it was merged into.
  Result<int64_t> NameAs(int64_t id, const std::string& name);
  Status SetFlags(int64_t id, std::optional<std::string> alert, std::optional<bool> family);
  // how: "merge", "yes" or "ai". A write that fails stops the merge with nothing changed: the merged
  // identity keeps its row and sightings, the kept one its name and flags.
  Status mergeBy(int64_t from, int64_t into, const std::string& how);
  Status mergeLocked(int64_t from, int64_t into, const std::string& how);
  // The new identity's id.
  Result<int64_t> Split(int64_t sid);
  Status DeleteSighting(int64_t sid);
  Status Delete(int64_t id);
  Status Answer(int64_t suggestion, bool yes);
  Status AnswerNames(int64_t suggestion, const std::string& nameA, const std::string& nameB);
  // The identity the sighting ends with (0 when none).
  Result<int64_t> AnswerAsk(int64_t sid, const std::string& answer, int64_t chosen, const std::string& name);
  Status renameLocked(int64_t id, const std::string& name);
  void DeleteAll();
  Result<Identity> Get(int64_t id);
  Result<Sighting> GetSighting(int64_t sid);

  // ---- The AI decision log and its undo (people/decisions.cpp) ----
  // Writes the decision's training-log line, then its ai_decisions row; the new row id, or 0 when the
  // row could not be written (logged; the change it records stays). Takes no lock of its own.
  int64_t logDecision(AIDecision d);
  // A copy of the identity's row; none when it can't be read.
  std::optional<identSnap> snapIdentity(int64_t id);
  // Puts the identity back when it is gone: under its old id when that is free, else under a new one,
  // with a fresh provisional name when another identity bears its name. The id it exists under, or 0
  // when it could not be written. Sightings, counts and pictures are the caller's to give back.
  int64_t restoreIdentityLocked(const identSnap& snap);
  // Merges a into b for the AI (mergeLocked with "ai"); what takes the merge back.
  Result<mergeUndo> aiMergeLocked(int64_t a, int64_t b);
  // Takes an AI merge back: the merged-away identity restored with the sightings that still belong to
  // the one it went into, the kept identity's name and flags as they were, and the two kept apart from
  // then on (a "different" pair and an answered suggestion). When it can't be finished nothing changes
  // and the error is returned; when none of the moved sightings is left in the kept identity, nothing
  // changes and the merge counts as taken back.
  Status undoMergeLocked(const mergeUndo& u);
  // Undoes one AI decision; the error's text is for the owner as it stands ("not found" when there is
  // no such decision). A failed undo leaves the decision open to another try.
  Status UndoDecision(int64_t id);

  // ---- Duplicate judging by an AI (people/aidupes.cpp) ----
  // The question whether a and b are one; none (and no error) when no question can be asked.
  Result<std::optional<wv::pairQuestion>> pairQuestion(int64_t a, int64_t b);
  // Asks the account (an empty model: its own) whether a and b are one and applies the answer.
  unitResult judgePair(const Ctx& ctx, const AIProvider& account, std::string_view model, std::string_view run,
                       int64_t a, int64_t b);
  // Applies an answer to a pair question and logs the decision; takes the lock.
  unitResult applyPairAnswer(const wv::pairQuestion& q, const sameAnswer& answer, std::string_view run,
                             std::string_view provider);
  // The id of today's counter document of the automatic check.
  std::string aiCheckKey();
  // Lets the AI check queued pairs of identities, at most one per 100 s, until ctx ends.
  void aiCheckLoop(const Ctx& ctx);

  // ---- The junk step (people/aijunk.cpp) ----
  unitResult junkUnit(const Ctx& ctx, const AIProvider& account, std::string_view model, std::string_view run,
                      const trainUnit& unit);

  // ---- The description step (people/aidescribe.cpp) ----
  unitResult describeUnit(const Ctx& ctx, const AIProvider& account, std::string_view model, std::string_view run,
                          int64_t id);
  // Stores the AI's description of the identity (its sighting count as read by the caller) and logs it;
  // 1 when stored, 0 when the identity is gone.
  int applyDescription(const Identity& who, std::string_view run, std::string_view provider,
                       const descAnswer& answer);

  // ---- The collection step (people/aicollections.cpp) ----
  unitResult collectionUnit(const Ctx& ctx, const AIProvider& account, std::string_view model, std::string_view run,
                            const trainUnit& unit);

  // ---- Training plans (people/trainplan.cpp) ----
  TrainEstimate Plan(const std::vector<std::string>& steps, const AIProvider& account, std::string_view model);
  std::vector<trainUnit> planStep(std::string_view step);
  std::vector<trainUnit> planJunk();
  std::vector<trainUnit> planDupes();
  std::vector<trainUnit> planDescribe();
  std::vector<trainUnit> planCollections();
  // The integers of the first column of the query's rows; empty when the query fails.
  std::set<int64_t> decidedSet(std::string_view query, const SqlArgs& args);

  // ---- Training runs (people/trainer.cpp) ----
  // Hands one unit to its step's worker. Virtual so that tests of the runner can script the units.
  virtual unitResult doUnit(const Ctx& ctx, const AIProvider& account, std::string_view model, std::string_view run,
                            std::string_view step, const trainUnit& unit);

 private:
  int64_t now() const;
  // Sends the alert about the event in a task of its own.
  void sendInBackground(const Event& ev, PeopleAlert alert);
  int64_t steadyMicros() const;
  const date::time_zone* zone() const;
  std::string localDate(int64_t ms) const;
  // Correction helpers (people/corrections.cpp).
  const std::string* nameTakenLocked(int64_t id, const std::string& kind, const std::string& name) const;
  void pairLocked(const std::string& kind, int64_t a, int64_t b, int64_t sid, const std::string& label,
                  const std::string& source, const std::vector<exemplar>& ga, const std::vector<exemplar>& gb);
  std::vector<exemplar> othersLocked(int64_t id, int64_t sid) const;
  Result<Sighting> readSighting(int64_t sid);
  void ownerLog(const std::string& camera, const std::string& msg, const std::string& ref);
  Result<int64_t> splitOffLocked(const Sighting& s, bool suggestNo);
  void confirmLocked(const Sighting& s, int64_t id);
  // Whether the identity of the snapshot is still there: cached under its id, and the row of that id
  // has the snapshot's kind and creation time (a later identity may have been given the same id).
  bool sameIdentityLocked(const identSnap& snap);

  PeopleServices a_;
  // The settings as last read, with the docs table's change count read before them: event titles and
  // alerts ask for them once per event.
  struct cfgMemo {
    std::mutex mu;
    bool valid = false;     // guarded by mu
    uint64_t docs = 0;      // guarded by mu
    PeopleCfg cfg;          // guarded by mu
  } cfgMemo_;
  // Lock order: the "people" documents' write lock (retune, SetLearning) before mu_; never the other way.
  std::mutex mu_;
  matchParams params_;                // guarded by mu_
  std::map<int64_t, idEntry> ids_;    // guarded by mu_
  bool loaded_ = false;               // guarded by mu_
  WakeSignal wake_;                   // wakes the refinement loop
  std::atomic<bool> learnDirty_{false};  // new labelled pairs wait for learning
  BoundedQueue<std::pair<int64_t, int64_t>> aiChecks_{64};  // identity pairs awaiting an AI check

 public:
  std::unique_ptr<PeopleTrainer> trainer;
};

class Router;
struct PeopleWeb;

// Registers the people-training routes, all for administrators: learning, the training run with its
// estimate and decision log, and the collection pictures training took out (people/web_train.cpp).
// routesPeople calls it.
void routesPeopleTrain(Router& r, std::shared_ptr<const PeopleWeb> w);

}  // namespace wv
