// Detection samples and detector trust: the recogniser's finds on events whose truth is known (the
// owner's answer, or a confident AI check) made into checked examples of ten numbers for the learning
// exchange (share.h); the starter model's trust models asked whether a find is doubtful; the upload
// log; and deleting everything that was shared.
//
// Checked examples are made from stored events at upload time and never stored on their own: an event
// is examined once, when the upload position passes it, at least 15 minutes after its start.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "media/boxes.h"

namespace wv {

struct MotionServices;
struct Camera;
struct Event;
struct ShareDet;
struct seenObj;

// One find of the event data's "seen" record. Box is the normalised box while the find is in memory
// (width 0 when there is none); List is the stored "box" list.
struct detFind {
  std::string Label;
  std::string Sub;
  double Score = 0;
  std::vector<double> List;
  normBox Box;
  int64_t Frames = 0;
  double Moved = 0;  // how far it moved
};

// The class of a label ("person", "vehicle", "animal"), or empty.
std::string detClass(std::string_view label);

// The 10 find numbers, each clamped to 0..1 and rounded to three decimals: score, w, h, shape,
// centre x, centre y, night, moving, frames / 5, moved / 3.
std::array<float, 10> detFeatures(const detFind& f, bool night);

// What is known about an event: whether it was real, its class, and whether it is known at all.
struct eventTruthOf {
  bool real = false;
  std::string cls;
  bool known = false;
};
eventTruthOf eventTruth(const Event& ev);

// The finds of an event's "seen" data; empty when it has none or they do not read.
std::vector<detFind> eventFinds(const Event& ev);
// A find as the recogniser's record holds it in memory.
detFind detFindOf(const seenObj& o);

// The checked examples of one event: at most 3, highest scores first, of finds labelled with a class
// word itself.
std::vector<ShareDet> detSamples(const Event& ev, std::string_view cameraModel);

// The checked examples of the events after the id that started more than 15 minutes ago and carry
// finds, at most limit events; gives them and the id of the last event examined.
std::pair<std::vector<ShareDet>, int64_t> detPending(const MotionServices& app, int64_t after, int limit);

// Whether the starter model distrusts the find on that camera (its trust below 0.3).
bool detDoubtful(const MotionServices& app, const Camera* cam, const detFind& find);

// Puts an accepted upload first in the upload log, keeping 5 entries.
void recordSent(const MotionServices& app, std::string_view body, int64_t samples, int64_t dets);

// Asks the hub to forget what this install shared, then starts a new share number.
Status ForgetShared(const MotionServices& app, const Ctx& ctx);

}  // namespace wv
