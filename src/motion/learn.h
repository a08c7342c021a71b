// The example learner and the owner's teaching: labelled examples of past events per camera, asked by
// nearest neighbours whether a new event looks real (Guess) and what a picture shows (Predict); the
// owner's answers that teach it and the learned motion mask; the camera's learning figures.
//
// The learning figures and the teaching entry points below are still seams: they record nothing yet.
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

namespace wv {

class App;
struct Camera;
struct Event;
struct AIVerdict;

// What Predict answers: the best label among the camera's examples and how sure it is.
struct Prediction {
  std::string Label;  // empty when no neighbour counted
  double Confidence = 0;
  int Samples = 0;

  static constexpr auto jsonFields() {
    using R = Prediction;
    return std::tuple{json::field("label", &R::Label), json::field("confidence", &R::Confidence),
                      json::field("samples", &R::Samples)};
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
    return std::tuple{json::field("notReal", &R::NotReal), json::field("real", &R::Real),
                      json::field("label", &R::Label),     json::field("examples", &R::Examples),
                      json::field("nReal", &R::NReal),     json::field("nFalse", &R::NFalse)};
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
Result<std::string> readMediaFile(App& app, const std::string& path);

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

// The example learner: one per App. A learner made without an App (a stand-in in tests) learns nothing.
class Learner {
 public:
  Learner() = default;
  explicit Learner(App& app) : a(&app) {}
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

 private:
  App* a = nullptr;
  std::map<std::string, sampleList, std::less<>> cache;  // guarded by mu
};

// A camera's learning figures: the ones the server core reads (the learning code adds the others).
struct LearnStats {
  std::string Camera;
  int Examples = 0;
  int Answered = 0;   // events with an owner answer and a judgement guess
  int Agreed = 0;     // of those, the guess matched the answer
  int ToReview = 0;   // events waiting in the teach queue
  int JunkSpots = 0;

  static constexpr auto jsonFields() {
    using R = LearnStats;
    return std::tuple{json::field("camera", &R::Camera),       json::field("examples", &R::Examples),
                      json::field("answered", &R::Answered),   json::field("agreed", &R::Agreed),
                      json::field("toReview", &R::ToReview),   json::field("junkSpots", &R::JunkSpots)};
  }
};

// The camera's learning figures. Not available yet: all zero.
inline LearnStats LearningStats(App& app, const Camera& cam) {
  (void)app, (void)cam;
  return {};
}

// The owner's (or the assistant's) answer on an event: real or not, the thing seen or the reason
// given, and who answered ("owner", "assistant"). Not available yet: the answer is not recorded.
inline void TeachEventBy(App& app, const Event& ev, bool real, std::string_view text, std::string_view who) {
  (void)app, (void)ev, (void)real, (void)text, (void)who;
}

// Stores an AI verdict on the event and learns from it. Not available yet: does nothing.
inline void applyAIVerdict(App& app, const Event& ev, const AIVerdict& verdict) {
  (void)app, (void)ev, (void)verdict;
}

}  // namespace wv
