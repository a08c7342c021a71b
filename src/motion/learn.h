// The example learner and the owner's teaching: learning samples per camera, the camera's learning
// figures, and the answers ("real" or not) that teach the judge.
//
// Until they are built, these are their seams: nothing is learned and the figures are all zero.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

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

// The example learner. Not available yet: it records no samples.
class Learner {
 public:
  Learner() = default;
  explicit Learner(App& app) { (void)app; }
  virtual ~Learner() = default;

  // The cache lock: it also guards the junk-spot documents. Taken after the teaching lock, never
  // before it.
  std::mutex mu;

  // Records a learning sample of the event's picture under label (source "owner", "ai", ...).
  virtual Status AddSample(const Event& ev, std::string_view label, std::string_view source) {
    (void)ev, (void)label, (void)source;
    return fail("the example learner is not available yet");
  }
  // The nearest examples' label for the picture (a JPEG) within box, or the whole picture.
  virtual Result<Prediction> Predict(std::string_view cameraID, std::string_view jpeg, std::optional<normBox> box) {
    (void)cameraID, (void)jpeg, (void)box;
    return fail("the example learner is not available yet");
  }
  // Whether an event with this picture (or none), box (or none) and motion vector looks real. Never
  // fails; without examples both weights are 0.
  virtual MotionGuess Guess(std::string_view cameraID, const decodedJPEG* picture, std::optional<normBox> box,
                            std::span<const float> motion) {
    (void)cameraID, (void)picture, (void)box, (void)motion;
    return {};
  }
  // The owner's answer on an event: real or not, with the label or the reason given.
  virtual Status TeachVerdict(const Event& ev, bool real, std::string_view text) {
    (void)ev, (void)real, (void)text;
    return fail("the example learner is not available yet");
  }
  // Camera id -> label -> number of learning samples.
  virtual std::map<std::string, std::map<std::string, int>> Stats() { return {}; }
  // Forgets the camera's samples of label (all of them when label is empty).
  virtual void Reset(std::string_view cameraID, std::string_view label) { (void)cameraID, (void)label; }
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
