// A scripted camera for the parked-car tracker: frames every 3 s from a fixed start, named cars and
// people that appear, move, stop being detected and go, places whose look the test chooses, and the
// remembered look of the place before a car came. Notes come back as short lines so a test can compare
// the whole sequence at once:
//
//   "<frame s>: v<visit> <kind or moment> <T s> #<track>"   e.g. "63: v1 arrived 63 #1", "63: v1 stopped 42 #1"
//
// with times in seconds after the start (milliseconds as decimals when there are any).
#pragma once

#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "recognition/detect.h"
#include "visits/tracker.h"

namespace wv::visittest {

inline constexpr int64_t kStart = 1'800'000'000'000;

// A look with all of its colour in one cell.
inline visitLook hist(int cell) {
  visitLook h(64, 0.0);
  h[static_cast<std::size_t>(cell)] = 1;
  return h;
}

// share of a's cell and the rest in b's (both one-cell looks).
inline visitLook mix(int a, double share, int b) {
  visitLook h(64, 0.0);
  h[static_cast<std::size_t>(a)] += share;
  h[static_cast<std::size_t>(b)] += 1 - share;
  return h;
}

inline const visitLook kGround = hist(0);   // the empty place
inline const visitLook kCarLook = hist(5);  // the cars of the tests

inline std::string secs(int64_t ms) {
  const int64_t rel = ms - kStart;
  return rel % 1000 == 0 ? std::to_string(rel / 1000) : fmt::format("{:.3f}", static_cast<double>(rel) / 1000);
}

inline std::string noteLine(int64_t frame, const visitNote& n) {
  return fmt::format("{}: v{} {} {} #{}", secs(frame), n.Visit, n.Kind == "moment" ? n.Moment : n.Kind, secs(n.T),
                     n.Track);
}

class VisitScript {
 public:
  struct Actor {
    std::string name;
    std::string kind;  // "vehicle" or "person"
    normBox box;
    visitLook look;         // how its box looks while it is there; empty: it does not change the look
    bool detected = true;   // handed to the tracker in the next frames
  };

  visitScene scene;
  int64_t now = kStart - 3000;  // the last frame's time
  bool useLook = true;          // hand a look function to update
  bool usePast = true;          // set LookPast
  // The remembered frames' looks by time: LookPast answers with the one nearest the time asked (the
  // earlier of two as near), nothing when there is none. By default the place looked empty.
  std::map<int64_t, visitLook> past{{kStart, kGround}};
  std::vector<int64_t> pastAsked;                    // the times LookPast was asked for, in ms after the start
  std::vector<Actor> actors;                         // in the order their detections are handed in
  std::vector<std::pair<normBox, visitLook>> paint;  // places that look so, later entries first
  std::vector<std::string> lines;                    // every note so far
  std::vector<visitNote> last;                       // the last frame's notes as they came
  std::vector<int64_t> spotChanges;                  // frames after which Spots had changed

  VisitScript() { scene.Aspect = 16.0 / 9.0; }

  // Puts a car or a person in the picture, or moves it, from the next frame on.
  VisitScript& car(const std::string& name, normBox box, visitLook look = kCarLook) {
    return put(name, "vehicle", box, std::move(look));
  }
  VisitScript& person(const std::string& name, normBox box) { return put(name, "person", box, {}); }
  // Still there (its look stays) but no longer detected.
  VisitScript& hide(const std::string& name) {
    if (Actor* a = find(name)) a->detected = false;
    return *this;
  }
  VisitScript& show(const std::string& name) {
    if (Actor* a = find(name)) a->detected = true;
    return *this;
  }
  // Gone from the picture.
  VisitScript& remove(const std::string& name) {
    std::erase_if(actors, [&](const Actor& a) { return a.name == name; });
    return *this;
  }

  Actor* find(const std::string& name) {
    for (Actor& a : actors)
      if (a.name == name) return &a;
    return nullptr;
  }

  // The look of a box: an actor there, else a painted place, else the ground.
  visitLook lookOf(const normBox& b) const {
    for (const Actor& a : actors)
      if (!a.look.empty() && iou(a.box, b) > 0.5) return a.look;
    for (auto it = paint.rbegin(); it != paint.rend(); ++it)
      if (iou(it->first, b) > 0.5) return it->second;
    return kGround;
  }

  // One frame `gap` after the last one; gives its notes as lines.
  std::vector<std::string> frame(int64_t gap = 3000) { return frameAt(now + gap); }

  std::vector<std::string> frameAt(int64_t t) {
    now = t;
    if (usePast)
      scene.LookPast = [this](const normBox&, int64_t t) {
        pastAsked.push_back(t - kStart);
        if (past.empty()) return visitLook();
        auto after = past.lower_bound(t);
        if (after == past.end()) return std::prev(after)->second;
        if (after == past.begin() || after->first - t < t - std::prev(after)->first) return after->second;
        return std::prev(after)->second;
      };
    else
      scene.LookPast = nullptr;
    std::vector<vObs> dets;
    for (const Actor& a : actors)
      if (a.detected)
        dets.push_back({.Kind = a.kind, .Sub = a.kind == "vehicle" ? "car" : "", .Score = 0.9, .Box = a.box});
    visitScene::LookFn look;
    if (useLook) look = [this](const normBox& b) { return lookOf(b); };
    std::vector<std::string> out;
    last = scene.update(now, dets, look);
    for (const visitNote& n : last) out.push_back(noteLine(now, n));
    if (scene.spotsCh) {
      scene.spotsCh = false;
      spotChanges.push_back(now);
    }
    lines.insert(lines.end(), out.begin(), out.end());
    return out;
  }

  // Frames every 3 s until the frame at `rel` ms after the start (inclusive); all their notes.
  std::vector<std::string> until(int64_t rel) {
    std::vector<std::string> out;
    while (now + 3000 <= kStart + rel) {
      auto f = frame();
      out.insert(out.end(), f.begin(), f.end());
    }
    return out;
  }

  const vTrack* track(int id) const {
    for (const auto& t : scene.tracks)
      if (t->ID == id) return t.get();
    return nullptr;
  }

 private:
  VisitScript& put(const std::string& name, const std::string& kind, normBox box, visitLook look) {
    if (Actor* a = find(name)) {
      a->box = box;
      a->detected = true;
      return *this;
    }
    actors.push_back({name, kind, box, std::move(look), true});
    return *this;
  }
};

}  // namespace wv::visittest
