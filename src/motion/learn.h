// The example learner and the owner's teaching: labelled examples of past events per camera, asked by
// nearest neighbours whether a new event looks real (Guess) and what a picture shows (Predict); the
// owner's answers that teach it and the learned motion mask; the camera's learning figures.
//
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "media/boxes.h"
#include "media/picture.h"
#include "motion/features.h"  // junkReasons
#include "motion/services.h"

namespace wv {

struct MotionServices;
struct Camera;
struct Event;
struct AIAnswer;

// What Predict answers: the best label among the camera's examples and how sure it is.
struct Prediction {
  std::string Label;  // empty when no neighbour counted
  double Confidence = 0;
  int Samples = 0;

  static constexpr auto jsonFields() {
    using R = Prediction;
    return json::fields(json::field("label", &R::Label), json::field("confidence", &R::Confidence),
                        json::field("samples", &R::Samples));
  }
};

// What Guess answers: the weights of "not real" and "real", the best-fitting label and the counts.
struct MotionGuess {
  double NotReal = 0;
  double Real = 0;
  std::string Label;
  int Examples = 0;
  int NReal = 0;
  int NFalse = 0;

  static constexpr auto jsonFields() {
    using R = MotionGuess;
    return json::fields(json::field("notReal", &R::NotReal), json::field("real", &R::Real),
                        json::field("label", &R::Label),     json::field("examples", &R::Examples),
                        json::field("nReal", &R::NReal),     json::field("nFalse", &R::NFalse));
  }
};

// ---- Descriptors -----------------------------------------------------------------------------------
//
// A picture descriptor has 504 numbers, all of the picture (or of an event's box widened by 0.05 of the
// picture on every side) scaled to 24 × 24: 432 for the colour layout (the mean red, green and blue of
// each 2 × 2 cell, row by row, less the mean of all 432), 64 for the colour histogram (4 levels a
// channel, bin r·16 + g·4 + b, each share of the 576 pixels × 2) and 8 for the edge directions (the
// strength of the gradients by direction, summing to 1, or all 0 on a flat picture).
constexpr int kDescriptorSize = 504;

// The pixels a descriptor is drawn from in a W × H picture: all of it, unless the box has w and h
// above 0.02; then the box widened by 0.05 of the picture on every side, clipped to the picture.
pixelRect featureArea(int W, int H, std::optional<normBox> box);

// The descriptor of a decoded picture within the box (or all of it). Never fails.
std::vector<float> featuresImg(const decodedJPEG& picture, std::optional<normBox> box);
// The descriptor of a JPEG, decoded at a reduced scale where the area allows; decoding errors as they are.
Result<std::vector<float>> features(std::string_view jpeg, std::optional<normBox> box);
// Decodes a JPEG for descriptors: scaled down as far as the area of the box still keeps 48 pixels a side.
Result<decodedJPEG> decodeForFeatures(std::string_view jpeg, std::optional<normBox> box);

// How alike two examples are: the cosine of the descriptors over their common length, blended 0.55 to
// 0.45 with the closeness of the motion vectors when both have all 11 numbers.
double similarity(std::span<const float> fa, std::span<const float> ma, std::span<const float> fb,
                  std::span<const float> mb);

// The event's box for learning: its data's "box", else "mbox", when that is a list of exactly four
// entries (entries that are not numbers count as 0); else none.
std::optional<normBox> eventBox(const Event& ev);

// The whole of an event's picture or animation (a path relative to the media folder, or absolute below
// it), opened without following links; refused for any path leading elsewhere or a file over 64 MB.
Result<std::string> readMediaFile(const MotionServices& app, const std::string& path);

// Whether a label is "not real": "false alarm", or "junk:" and a junk reason.
bool notRealLabel(std::string_view label);

// ---- The learner --------------------------------------------------------------------------------------
//
// Examples live in the samples table, one row per event and label: the descriptor as a JSON list of 504
// numbers, each in the shortest form that reads back to the same 32-bit float, and the event's motion
// vector (the 11 numbers of its motion features) likewise, or empty text when it has none. Each camera's
// examples are cached in memory on first use; every write here drops that camera's list, and the next
// use reads it again. A cached list is never changed in place, so readers share it without a lock.

// One example in memory.
struct sample {
  int64_t id = 0;
  std::string label;
  std::vector<float> f;  // the descriptor
  std::vector<float> m;  // the motion vector; empty when the example has none
  double n2 = 0;         // f · f, kept so that a guess takes one dot product per example
};
using sampleList = std::shared_ptr<const std::vector<sample>>;

// The learned motion mask: teaching moves the scores of the grid cells under the event's box (+1 for a
// false alarm, +2 for a spider web or insect, −3 for a real event), kept in the document
// "maskscore"/<camera id> as cell number -> score; cells at 5 or more (the first 48) become the camera's
// learned cells, which server motion detection leaves out.
using maskScores = std::map<std::string, int>;
constexpr int kMaskScoreLearned = 5;
constexpr std::size_t kMaxLearnedCells = 48;

// The cells a box covers for the learned mask, row by row (cells cut by the box's far edges are out).
std::vector<int> maskCells(const normBox& box);
// The learned cells of a camera's mask scores: ascending, at most kMaxLearnedCells.
std::vector<int> learnedCells(const maskScores& scores);

// The example learner: one per application. A learner made without services (a stand-in in tests) learns nothing.
class Learner {
 public:
  Learner() = default;
  explicit Learner(const MotionServices& app);
  virtual ~Learner() = default;

  // The cache lock: it also guards the junk-spot documents. Taken after the teaching lock, never
  // before it.
  std::mutex mu;
  // One owner's answer at a time.
  std::mutex teachMu;

  // Records an example of the event's picture under label (source "owner", "ai", "deep", "agent"),
  // replacing the event's example of that label. Fails with "event has no picture", or with the error
  // of reading the picture or of storing the row.
  virtual Status AddSample(const Event& ev, std::string_view label, std::string_view source);
  // The nearest examples' label for the picture (a JPEG) within box, or the whole picture. Fails with
  // "needs %d examples (has %d)" below the settings' minimum, or with the decoding error.
  virtual Result<Prediction> Predict(std::string_view cameraID, std::string_view jpeg, std::optional<normBox> box);
  // Whether an event with this picture (or none), box (or none) and motion vector looks real. Never
  // fails; without examples of both kinds both weights are 0.
  virtual MotionGuess Guess(std::string_view cameraID, const decodedJPEG* picture, std::optional<normBox> box,
                            std::span<const float> motion);
  // The owner's answer on an event: real or not, with the label or the reason given. Its result is
  // that of storing the example; the learned mask and the junk spots change whatever it was.
  virtual Status TeachVerdict(const Event& ev, bool real, std::string_view text);
  // Camera id -> label -> number of examples; empty when the table cannot be read.
  virtual std::map<std::string, std::map<std::string, int>> Stats();
  // Forgets the camera's examples of label (all of them when label is empty).
  virtual Status Reset(std::string_view cameraID, std::string_view label);

  // The camera's examples, from the cache or else the table (an unreadable table gives an empty list,
  // not cached).
  sampleList load(std::string_view cameraID);
  // Drops the camera's cached list.
  void invalidate(std::string_view cameraID);
  // Moves the learned mask under the event's box: step +1 for a real event, −1 for a false alarm, −2 for
  // a spider web or insect. Only events of server motion detection on an existing camera teach it.
  void learnMask(const Event& ev, int step);
  // Forgets the mask scores of the given cells (when the camera has a mask document) and gives the
  // camera's learned list without them, in its order; the camera itself is not stored here
  // (motiontrain.cpp).
  std::vector<int> unlearnCells(const Camera& cam, const std::vector<int>& cells);

 private:
  std::unique_ptr<const MotionServices> a;
  std::map<std::string, sampleList, std::less<>> cache;  // guarded by mu
};

// A camera's learning figures and settings, as the motion training routes answer them.
struct LearnStats {
  std::string Camera;
  int Examples = 0;     // Real + NotReal
  int Real = 0;         // examples with a real label
  int NotReal = 0;      // examples labelled "false alarm" or "junk:..."
  int TaughtToday = 0;  // events the owner taught since today's midnight
  int HiddenToday = 0;  // events started today that the judge hid
  int AIToday = 0;      // today's AI motion checks
  int AIBudget = 0;     // the daily AI budget (200 when unset)
  int Answered = 0;     // events with an owner answer and a judgement guess
  int Agreed = 0;       // of those, the guess matched the answer
  int HiddenWrong = 0;  // of those, hidden ones the owner called real
  int ToReview = 0;     // events waiting in the teach queue
  std::string Hide;
  bool HideOn = false;
  double Sure = 0;
  int Need = 0;  // examples after which an unset Hide starts hiding
  bool AIOn = false;
  bool AIReady = false;
  int Sensitivity = 0;
  std::string Source;
  int Ignored = 0;  // ignored cells
  int Learned = 0;  // learned cells
  std::string Alerts;
  int JunkSpots = 0;
  std::map<std::string, int> Reasons;  // junk reason key -> examples
  int AIChecked = 0;   // events of the last 14 days with an AI verdict
  int AIAnswered = 0;  // of those, answered by the owner
  int AIAgreed = 0;    // of those, the AI and the owner agree
  bool CoachWeekly = false;
  bool CoachReady = false;

  static constexpr auto jsonFields() {
    using R = LearnStats;
    return json::fields(json::field("camera", &R::Camera),           json::field("examples", &R::Examples),
                        json::field("real", &R::Real),               json::field("notReal", &R::NotReal),
                        json::field("taughtToday", &R::TaughtToday), json::field("hiddenToday", &R::HiddenToday),
                        json::field("aiToday", &R::AIToday),         json::field("aiBudget", &R::AIBudget),
                        json::field("answered", &R::Answered),       json::field("agreed", &R::Agreed),
                        json::field("hiddenWrong", &R::HiddenWrong), json::field("toReview", &R::ToReview),
                        json::field("hide", &R::Hide),               json::field("hideOn", &R::HideOn),
                        json::field("sure", &R::Sure),               json::field("need", &R::Need),
                        json::field("aiOn", &R::AIOn),               json::field("aiReady", &R::AIReady),
                        json::field("sensitivity", &R::Sensitivity), json::field("source", &R::Source),
                        json::field("ignored", &R::Ignored),         json::field("learned", &R::Learned),
                        json::field("alerts", &R::Alerts),           json::field("junkSpots", &R::JunkSpots),
                        json::field("reasons", &R::Reasons),         json::field("aiChecked", &R::AIChecked),
                        json::field("aiAnswered", &R::AIAnswered),   json::field("aiAgreed", &R::AIAgreed),
                        json::field("coachWeekly", &R::CoachWeekly), json::field("coachReady", &R::CoachReady));
  }
};

// The camera's learning figures (motiontrain.cpp). A query that fails leaves its figures at 0.
LearnStats LearningStats(const MotionServices& app, const Camera& cam);

// The owner's (or the assistant's) answer on an event: real or not, the thing seen or the reason
// given, and who answered ("owner", "assistant"). Stores it on the row and the open event, tells the
// collections, logs it, records it for graduation and teaches the learner in a task of its own; the
// event in hand takes the verdict, the reviewed mark and the "owner" and "reason" data
// (motiontrain.cpp). When the row cannot be written, that error comes back and nothing else is done.
Status TeachEventBy(const MotionServices& app, Event& ev, bool real, std::string_view text, std::string_view who);

// Stores an AI verdict on the event: its data keys "ai" (and "plate"), merged into the stored data
// like every other writer's keys, the verdict and, with a plate, the sub-label, on the row, the open
// event and the event in hand; then learns from a sure verdict and announces the change
// (postprocess.cpp).
void applyAIVerdict(const MotionServices& app, Event& ev, const AIAnswer& verdict);

}  // namespace wv
