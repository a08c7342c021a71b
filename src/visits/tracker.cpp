#include "visits/tracker.h"

#include <algorithm>
#include <cmath>

#include "media/snapshot.h"
#include "recognition/detect.h"

namespace wv {

// Named rather than anonymous: the files of this folder are compiled together.
namespace vtrack {

// The fixed numbers of the rules below. They count on frames coming about every 3 s.
constexpr int64_t kLookAfterMs = 6'000;      // a still vehicle's look is taken once it stood this long; a
                                             // vehicle settled this recently may pass over a stay; people
                                             // last seen this long before a departure may have got in
constexpr int64_t kFrameMs = 3'000;          // assumed frame spacing; slack for getting out and getting in
constexpr int64_t kLookBackMs = 15'000;      // look-back before a car was first seen (the empty place)
constexpr int64_t kSpotRenewMs = 600'000;    // a learned spot's confirmation is renewed at most this often
constexpr double kStillHitShare = 0.7;       // share of frames seen standing for a hidden arrival
constexpr int64_t kGoneSentinel = -(int64_t{1} << 40);  // a departed car's Last: dropped in the same frame

constexpr double kMatchIoU = 0.1;            // least score of a pair; under it a vehicle is matched by distance
constexpr double kMatchBase = 0.1;           // a distance score runs from kMatchBase to kMatchBase + kMatchSpan
constexpr double kMatchSpan = 0.3;
constexpr double kPersonRadius = 3.5;        // in box heights
constexpr double kMovingRadius = 12;         // young or moving vehicles
constexpr double kParkedRadius = 1.5;
constexpr double kMatchHeightRatio = 2.2;
constexpr double kMinHeight = 0.001;

constexpr double kSpotIoU = 0.45, kSpotCover = 0.8, kSpotArea = 0.5;
constexpr double kStillShift = 0.15, kStillMinW = 0.7, kStillMaxW = 1.4;
constexpr double kPassIoU = 0.15, kPassCover = 0.3;
constexpr double kPersonMinH = 0.6, kPersonMaxH = 3;
constexpr double kEdgeLo = 0.01, kEdgeHi = 0.99;

double boxArea(const normBox& b) { return b.W * b.H; }
double centreX(const normBox& b) { return b.X + b.W * 0.5; }
double centreY(const normBox& b) { return b.Y + b.H * 0.5; }

bool touchesEdge(const normBox& b) { return b.X < kEdgeLo || b.X + b.W > kEdgeHi || b.Y + b.H > kEdgeHi; }

visitNote momentNote(int visit, int64_t t, const char* moment, const normBox& box, const normBox& carBox,
                     int track) {
  return {.Kind = "moment", .Visit = visit, .T = t, .Moment = moment, .Box = box, .Track = track, .CarBox = carBox};
}

}  // namespace vtrack

double lookSame(const visitLook& a, const visitLook& b) {
  if (a.empty() || a.size() != b.size()) return -1;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::min(a[i], b[i]);
  return sum;
}

// ---- Geometry and looks ----

bool visitScene::inArea(const normBox& b) const {
  if (Area.size() < 3) return true;
  return pointInPoly(Area, b.X + b.W * 0.5, b.Y + b.H * 0.75);
}

bool visitScene::near(const normBox& p, const normBox& c, double k) const {
  // Gaps across are turned into the units of gaps down, so k car widths mean the same length both ways.
  const double limit = k * c.W * Aspect;
  const double across = std::max({0.0, p.X - (c.X + c.W), c.X - (p.X + p.W)});
  const double down = std::max({0.0, p.Y - (c.Y + c.H), c.Y - (p.Y + p.H)});
  return limit >= across * Aspect && limit >= down;
}

bool visitScene::atCar(const normBox& p, const normBox& c, double k) const {
  using namespace vtrack;
  return p.H >= kPersonMinH * c.H && p.H <= kPersonMaxH * c.H && near(p, c, k);
}

bool visitScene::stillAt(const normBox& a, const normBox& b) const {
  using namespace vtrack;
  if (iou(a, b) >= P.StillIoU) return true;
  return std::abs(centreX(a) - centreX(b)) < kStillShift * b.W &&
         std::abs(centreY(a) - centreY(b)) < kStillShift * b.H && a.W > kStillMinW * b.W && a.W < kStillMaxW * b.W;
}

std::pair<int, bool> visitScene::inSpot(const normBox& b) const {
  using namespace vtrack;
  for (std::size_t i = 0; i < Spots.size(); ++i) {
    const normBox& s = Spots[i].Box;
    if (iou(b, s) > kSpotIoU || (coverage(b, s) > kSpotCover && boxArea(b) > kSpotArea * boxArea(s)))
      return {static_cast<int>(i), true};
  }
  return {-1, false};
}

bool visitScene::looksParked(const sceneVisit& v, const visitLook& current) const {
  if (current.empty() || v.Look.empty()) return false;
  const double same = lookSame(current, v.Look);
  // With the empty place known, the question is which of the two the place resembles more.
  if (current.size() == v.Empty.size()) return same > lookSame(current, v.Empty);
  return same >= P.SameLook;
}

// ---- Matching ----

std::vector<vTrack*> visitScene::match(int64_t now, const std::vector<vObs>& detections) const {
  using namespace vtrack;
  std::vector<pair> pairs;
  for (std::size_t d = 0; d < detections.size(); ++d) {
    const normBox& db = detections[d].Box;
    const bool person = detections[d].Kind == "person";
    for (const auto& tp : tracks) {
      vTrack& t = *tp;
      if (t.Kind != detections[d].Kind) continue;
      double score = iou(db, t.Box);
      if (person || score < kMatchIoU) {
        const double across = (centreX(db) - centreX(t.Box)) * Aspect;
        const double down = centreY(db) - centreY(t.Box);
        const double dist = std::hypot(across, down) / std::max({t.Box.H, db.H, kMinHeight});
        double radius = kPersonRadius;
        if (!person) {
          const bool young = now - t.StillSince < P.ArriveAfterMs && t.Visit == 0 && !t.Baseline;
          radius = young || t.moveRuns > 0 ? kMovingRadius : kParkedRadius;
        }
        if (dist < radius && db.H < kMatchHeightRatio * t.Box.H && t.Box.H < kMatchHeightRatio * db.H)
          score = std::max(score, kMatchBase + kMatchSpan * (1 - dist / radius));
      }
      if (score >= kMatchIoU) pairs.push_back({static_cast<int>(d), &t, score});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(), [](const pair& a, const pair& b) { return a.score > b.score; });
  std::vector<vTrack*> out(detections.size(), nullptr);
  std::vector<const vTrack*> taken;
  taken.reserve(detections.size());
  for (const pair& p : pairs) {
    if (out[p.d] != nullptr || std::find(taken.begin(), taken.end(), p.t) != taken.end()) continue;
    out[p.d] = p.t;
    taken.push_back(p.t);
  }
  return out;
}

// ---- Helpers of a frame ----

std::vector<int> visitScene::sortedVisits() const {
  std::vector<int> ids;
  ids.reserve(visits.size());
  for (const auto& [id, v] : visits) ids.push_back(id);
  return ids;
}

vTrack* visitScene::trackByID(int id) const {
  // Tracks are kept in order of creation, which is the order of their numbers.
  auto it = std::lower_bound(tracks.begin(), tracks.end(), id,
                             [](const std::unique_ptr<vTrack>& t, int want) { return t->ID < want; });
  return it != tracks.end() && (*it)->ID == id ? it->get() : nullptr;
}

vTrack* visitScene::standingOn(const std::vector<vTrack*>& seen, const normBox& box) const {
  // Of several vehicles standing there, the oldest track is taken, so the choice does not depend on the
  // order of the detections.
  vTrack* best = nullptr;
  for (vTrack* t : seen) {
    if (t->Kind != "vehicle" || t->Visit != 0 || t->moveRuns != 0) continue;
    if (!stillAt(t->Box, box) || !stillAt(t->Anchor, box)) continue;
    if (best == nullptr || t->ID < best->ID) best = t;
  }
  return best;
}

bool visitScene::passingOver(int64_t now, const std::vector<vTrack*>& seen, const normBox& box) const {
  using namespace vtrack;
  for (const vTrack* t : seen) {
    if (t->Kind != "vehicle" || t->Visit != 0) continue;
    if (!(iou(t->Box, box) > kPassIoU || coverage(t->Box, box) > kPassCover)) continue;
    if (stillAt(t->Box, box)) continue;
    if (t->moveRuns > 0 || now - t->StillSince <= kLookAfterMs) return true;
  }
  return false;
}

bool visitScene::arrivedHidden(vTrack& t, int64_t now) {
  using namespace vtrack;
  // A vehicle never seen moving arrives only when it must have come while it was not detected: seen
  // standing in most frames since it appeared, and its place looked different before it appeared.
  if (P.WarmupMs >= t.First - started || t.StillSince != t.First) return false;
  if (kStillHitShare * (static_cast<double>(now - t.First) / static_cast<double>(kFrameMs) + 1) >
      static_cast<double>(t.StillHits))
    return false;
  if (!LookPast) return true;
  if (t.Look.empty()) return false;
  if (t.pastSeen == 0) {
    t.pastSeen = -1;
    const visitLook before = LookPast(t.Anchor, t.First - kLookBackMs);
    if (!before.empty() && lookSame(before, t.Look) < P.SameLook) t.pastSeen = 1;
  }
  return t.pastSeen == 1;
}

void visitScene::arrive(vTrack& t, int64_t now, std::vector<visitNote>& notes) {
  using namespace vtrack;
  ++nextV;
  sceneVisit v{.ID = nextV,
               .Car = t.ID,
               .Box = t.Anchor,
               .Sub = t.Sub,
               .Look = t.Look,
               .First = t.First,
               .Stopped = t.StillSince};
  if (LookPast) v.Empty = LookPast(t.Anchor, t.First - kLookBackMs);
  visits.insert_or_assign(v.ID, std::move(v));
  t.Visit = nextV;
  notes.push_back({.Kind = "arrived",
                   .Visit = nextV,
                   .T = now,
                   .Box = t.Anchor,
                   .Track = t.ID,
                   .CarBox = t.Anchor,
                   .Sub = t.Sub,
                   .First = t.First,
                   .Stopped = t.StillSince});
  notes.push_back(momentNote(nextV, t.StillSince, "stopped", t.Anchor, t.Anchor, t.ID));
  // People already around may have come out of it.
  for (const auto& p : tracks)
    if (p->Kind == "person" && !p->Counted && p->First >= t.StillSince - kFrameMs) personNear(*p, now, notes);
}

void visitScene::personNear(vTrack& p, int64_t now, std::vector<visitNote>& notes) {
  using namespace vtrack;
  (void)now;
  if (p.Counted) return;
  for (const auto& [id, v] : visits) {
    if (!atCar(p.Box, v.Box, P.NearOut)) continue;
    const bool gotOut = p.First >= v.Stopped - kFrameMs && atCar(p.FirstBox, v.Box, P.NearOut) && !p.EdgeIn;
    p.Counted = true;
    notes.push_back(momentNote(id, p.First, gotOut ? "got_out" : "seen", p.FirstBox, v.Box, p.ID));
    return;
  }
}

void visitScene::depart(int visit, int64_t t, const std::string& reason, std::vector<visitNote>& notes) {
  using namespace vtrack;
  auto it = visits.find(visit);
  if (it == visits.end()) return;
  sceneVisit v = std::move(it->second);
  visits.erase(it);
  for (const auto& p : tracks)
    if (p->Kind == "person" && t - p->Last >= 0 && t - p->Last <= kLookAfterMs &&
        atCar(p->Box, v.Box, P.NearIn))
      v.ended.push_back({p->ID, p->Last, p->Box});
  // Stable, so people last seen at the same time come out in the order they were noted.
  std::stable_sort(v.ended.begin(), v.ended.end(), [](const personEnd& a, const personEnd& b) { return a.T < b.T; });
  for (const personEnd& e : v.ended) {
    if (v.gotIn.contains(e.Track)) continue;
    if (t - e.T <= P.GotInWindowMs && e.T <= t + kFrameMs) {
      v.gotIn.insert(e.Track);
      notes.push_back(momentNote(v.ID, e.T, "got_in", e.Box, v.Box, e.Track));
    }
  }
  // A track that has since become another stay's car is that stay's now: ending this one must not drop it.
  if (vTrack* car = trackByID(v.Car); car && (car->Visit == 0 || car->Visit == v.ID)) {
    car->Visit = 0;
    if (reason == "gone") car->Last = kGoneSentinel;
  }
  notes.push_back(momentNote(v.ID, t, "left", v.Box, v.Box, v.Car));
  notes.push_back({.Kind = "departed", .Visit = v.ID, .T = t, .Box = v.Box, .Track = v.Car, .CarBox = v.Box});
}

void visitScene::learnSpot(vTrack& t, int64_t now) {
  using namespace vtrack;
  if (auto [i, found] = inSpot(t.Anchor); found) {
    parkSpot& s = Spots[static_cast<std::size_t>(i)];
    if (now - s.Last > kSpotRenewMs) {
      s.Last = now;
      spotsCh = true;
    }
  } else {
    Spots.push_back({.Box = t.Anchor, .Mine = false, .Last = now});
    spotsCh = true;
  }
  t.Baseline = true;
}

// ---- One frame ----

std::vector<visitNote> visitScene::update(int64_t now, const std::vector<vObs>& detections, const LookFn& look) {
  using namespace vtrack;
  std::vector<visitNote> notes;
  if (started == 0) started = now;
  const std::vector<vTrack*> matched = match(now, detections);

  // Tracks seen in this frame, in detection order.
  std::vector<vTrack*> seen;
  seen.reserve(detections.size());
  for (std::size_t d = 0; d < detections.size(); ++d) {
    const vObs& o = detections[d];
    vTrack* t = matched[d];
    if (t != nullptr) {
      t->Box = o.Box;
      if (t->Sub.empty() && !o.Sub.empty()) t->Sub = o.Sub;
    } else {
      auto fresh = std::make_unique<vTrack>();
      t = fresh.get();
      t->ID = ++next;
      t->Kind = o.Kind;
      t->Sub = o.Sub;
      t->Box = t->FirstBox = t->Anchor = t->BestBox = o.Box;
      t->First = t->StillSince = t->BestAt = now;
      t->EdgeIn = touchesEdge(o.Box);
      if (t->Kind == "vehicle") t->Baseline = now - started <= P.WarmupMs || inSpot(o.Box).second;
      tracks.push_back(std::move(fresh));
      if (t->Kind == "person") personNear(*t, now, notes);
    }
    seen.push_back(t);
    t->Last = now;
    ++t->Hits;
    if (boxArea(o.Box) > boxArea(t->BestBox)) {
      t->BestBox = o.Box;
      t->BestAt = now;
    }
    if (t->Kind != "vehicle") continue;
    if (stillAt(o.Box, t->Anchor)) {
      t->moveRuns = 0;
      ++t->StillHits;
    } else {
      if (t->moveRuns++ == 0) t->moveAt = now;
      // A stay's car lets go of its stay only after two moving frames in a row: one odd box does not
      // make it drive off.
      if (t->Visit == 0 || t->moveRuns >= 2) {
        if (t->Hits > 1) t->Moved = true;
        t->Anchor = o.Box;
        t->StillSince = now;
        t->Look.clear();
        t->StillHits = 1;
        if (t->Visit != 0) {
          if (auto v = visits.find(t->Visit); v != visits.end()) {
            v->second.drove = true;
            v->second.moveAt = t->moveAt;
          }
          t->Visit = 0;
        }
      }
    }
    t->InArea = inArea(t->Anchor);
  }
  auto isSeen = [&seen](const vTrack* t) { return std::find(seen.begin(), seen.end(), t) != seen.end(); };

  for (const auto& p : tracks)
    if (p->Kind == "person" && !p->Counted && p->Last == now && isSeen(p.get())) personNear(*p, now, notes);

  for (const auto& tp : tracks) {
    vTrack& t = *tp;
    if (t.Kind != "vehicle" || t.Last != now || !isSeen(&t)) continue;
    if (t.Look.empty() && look && now - t.StillSince >= kLookAfterMs) t.Look = look(t.Anchor);
    if (!t.Baseline && t.Visit == 0 && t.InArea && now - t.StillSince >= P.ArriveAfterMs &&
        (t.Moved || arrivedHidden(t, now))) {
      if (inSpot(t.Anchor).second)
        t.Baseline = true;
      else
        arrive(t, now, notes);
    }
    if (now - t.StillSince >= P.BaselineAfterMs) learnSpot(t, now);
  }

  for (int id : sortedVisits()) {
    auto it = visits.find(id);
    if (it == visits.end()) continue;
    sceneVisit& v = it->second;
    vTrack* car = trackByID(v.Car);
    if (car != nullptr && car->Visit == id && isSeen(car)) {
      v.GoneSince = 0;
      v.drove = false;
    } else if (vTrack* other = standingOn(seen, v.Box)) {
      if (car != nullptr && car != other) car->Visit = 0;
      other->Visit = id;
      other->Anchor = v.Box;
      other->moveRuns = 0;
      other->Moved = true;
      other->StillSince = std::min(other->StillSince, v.Stopped);
      v.Car = other->ID;
      v.GoneSince = 0;
      v.drove = false;
    } else if (!v.drove && passingOver(now, seen, v.Box)) {
      v.GoneSince = 0;
    } else if (look && looksParked(v, look(v.Box))) {
      v.GoneSince = 0;
      v.drove = false;
    } else {
      if (v.GoneSince == 0) {
        if (v.drove)
          v.GoneSince = v.moveAt;
        else if (car != nullptr)
          v.GoneSince = std::min(car->Last + 1, now);
        else
          v.GoneSince = now;
      }
      if (now - v.GoneSince >= P.DepartGoneMs) {
        const int64_t t = !v.drove && car != nullptr && car->Last > 0 ? car->Last : v.GoneSince;
        depart(id, t, "gone", notes);
      }
    }
  }

  std::erase_if(tracks, [&](const std::unique_ptr<vTrack>& tp) {
    const vTrack& t = *tp;
    int64_t lostAfter;
    if (t.Kind == "person")
      lostAfter = P.PersonLostMs;
    else if (t.Visit != 0 || t.Baseline || now - t.StillSince > 2 * P.ArriveAfterMs)
      lostAfter = P.ParkedLostMs;
    else
      lostAfter = P.MovingLostMs;
    if (now - t.Last <= lostAfter) return false;
    if (t.Kind == "person")
      for (auto& [id, v] : visits)
        if (atCar(t.Box, v.Box, P.NearIn)) v.ended.push_back({t.ID, t.Last, t.Box});
    return true;
  });
  return notes;
}

int visitScene::adopt(const std::string& sub, const visitLook& look, const visitLook& empty, const normBox& box,
                      int64_t arrived, int64_t stopped, int64_t now) {
  ++next;
  ++nextV;
  auto t = std::make_unique<vTrack>();
  t->ID = next;
  t->Kind = "vehicle";
  t->Sub = sub;
  t->Box = t->FirstBox = t->Anchor = t->BestBox = box;
  t->First = arrived;
  t->Last = now;
  t->Hits = 1;
  t->Moved = true;
  t->StillSince = stopped;
  t->Look = look;
  t->InArea = true;
  t->Visit = nextV;
  t->BestAt = now;
  tracks.push_back(std::move(t));
  visits.insert_or_assign(nextV, sceneVisit{.ID = nextV,
                                            .Car = next,
                                            .Box = box,
                                            .Sub = sub,
                                            .Look = look,
                                            .Empty = empty,
                                            .First = arrived,
                                            .Stopped = stopped});
  // An adopted stay comes from a scene that was already past its warm-up.
  if (started == 0) started = now - P.WarmupMs - 1;
  return nextV;
}

}  // namespace wv
