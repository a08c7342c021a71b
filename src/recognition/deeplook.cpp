/*
 * Takes a slower second look at finished events in which nobody was named, using full-quality
 * frames. deepLoop picks the newest candidate, deepLook fetches up to three frames through ffmpeg
 * and ppmStream, runs the detector over overlapping tiles, filters the grouped objects and hands
 * the subjects on for recording. The result is written under the event's "deep" key, and that key
 * is what stops the event from being picked again. A tally gathers the looks into log lines, and a
 * confirmed subject brings a hidden event back. Coverage counts and frame sizes are separate
 * queries, each with a cache behind its own mutex.
 */
#include "recognition/deeplook.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>

#include "base/log.h"
#include "base/text.h"
#include "core/camera.h"
#include "core/timeloc.h"
#include "events/event.h"
#include "people/subjects.h"
#include "recognition/localdet.h"
#include "recognition/localevents.h"
#include "recognition/measure.h"
#include "store/db.h"
#include "streams/ffmpeg.h"

namespace wv {

namespace {

constexpr int kGridSide = 600;
constexpr double kDeepRelax = 0.15;
constexpr double kCloseupRelax = 0.6;
// Seven days in milliseconds, 7 × 86,400,000. Events that started earlier are neither picked for a
// look nor checked by unhideStored.
constexpr int64_t kWeekMs = 604'800'000;
// An event becomes a candidate only once its start is more than 90 seconds back.
constexpr int64_t kCandidateAfterMs = 90'000;
constexpr int64_t kOldLookMs = 900'000;
constexpr int64_t kCoverageMs = 86'400'000;
constexpr int64_t kCoverageKeepMs = 60'000;
constexpr int kCoverageRows = 20'000;
constexpr int64_t kAnimalsKeepMs = 600'000;
// Fourteen days in milliseconds, the span in which recentAnimals counts sightings.
constexpr int64_t kAnimalsSpanMs = 1'209'600'000;
constexpr int kMaxObjects = 12;
constexpr int kTallyFlush = 50;
// The time between two frames has to agree with deepFrameArgs: 5 frames a second with every third
// kept gives 3 / 5 s = 600 ms. deepFrames computes the picture times from it.
constexpr int64_t kFrameGapMs = 600;
constexpr int kDeepFrames = 3;
constexpr int kDeepWidth = 3840;
// Limits width, height and their product. As both sides are checked first, the product is at most
// 1.6e15 and cannot overflow 64 bits.
constexpr int64_t kMaxPixels = 40'000'000;
constexpr std::size_t kMaxHeaderToken = 32;
constexpr int64_t kDimsKeepSec = 60;

double deepCentreX(const normBox& b) { return b.X + b.W / 2; }
double deepCentreY(const normBox& b) { return b.Y + b.H / 2; }

// The positions of a tile of side s along an axis of length len: evenly from 0 to len - s.
std::vector<int> gridPositions(int len, int s, int step) {
  // A tile at least as long as the axis needs one position. Returning here also guarantees that e
  // below is 1 or more, so the division by e is defined.
  if (s >= len) return {0};
  // The number of steps, rounded up so that neighbours are never further apart than step. With len
  // 1920, s 600 and step 510, e is 3 and the positions are 0, 440, 880 and 1320; the last tile
  // ends exactly at the edge.
  const int e = (len - s + step - 1) / step;
  std::vector<int> out;
  out.reserve(static_cast<std::size_t>(e) + 1);
  for (int i = 0; i <= e; ++i) out.push_back(static_cast<int>(static_cast<int64_t>(len - s) * i / e));
  return out;
}

bool stillVehicle(const seenObj& o) {
  // Standing still can only be judged across frames, so an object found in a single frame never
  // counts as still.
  return o.Label == "vehicle" && o.Frames >= 2 && o.Moved < 0.15 && o.Score >= 0.3;
}

bool keepAnimal(const seenObj& o) {
  double bar = minScoreFor("animal", o.Sub);
  // A bird found in two or more frames gets a bar 0.15 lower, but not below 0.45: 0.7 becomes
  // 0.55, and 0.5 becomes 0.45.
  if (equalFoldASCII(o.Sub, "Bird") && o.Frames >= 2) bar = std::max(bar - 0.15, 0.45);
  return o.Score >= bar;
}

bool keepPerson(const seenObj& o) {
  double bar = 0.5;
  // One frame alone asks for 0.6. A figure found in several frames that hardly moved must reach
  // 0.7, and one that did move passes with 0.5.
  if (o.Frames < 2) {
    bar = 0.6;
  } else if (o.Moved < 0.05) {
    bar = 0.7;
  }
  return o.Score >= bar;
}

bool keepVehicle(const seenObj& o, const std::vector<normBox>& still, const std::vector<seenObj>& all) {
  // Stricter than stillVehicle: a vehicle that moved 0.2 is not listed as still, yet it is dropped
  // here too. With a single frame movement is unknown, so the score bar at the end is raised
  // instead.
  if (o.Frames >= 2 && o.Moved < 0.3) return false;
  if (equalFoldASCII(o.Sub, "Bicycle")) return false;
  // Rejects detections lying on a vehicle that stands still or on a known parked box, including
  // those from a single frame that the movement test cannot judge.
  for (const normBox& b : still)
    if (iou(o.box, b) > 0.3 || coverage(o.box, b) > 0.6) return false;
  if (equalFoldASCII(o.Sub, "Motorbike")) {
    // A motorbike counts only with a person on or against it. All detections are searched, so a
    // rider of 0.45 is enough here even where keepPerson would reject that person.
    const bool rider = std::any_of(all.begin(), all.end(), [&](const seenObj& p) {
      return p.Label == "person" && p.Score >= 0.45 && (iou(p.box, o.box) > 0.1 || coverage(p.box, o.box) > 0.3);
    });
    if (!rider) return false;
  }
  return o.Score >= (o.Frames < 2 ? 0.6 : 0.5);
}

// The minimum score of a close-up detection of the expected kind.
double closeupMin(std::string_view kind) {
  if (kind == "person") return 0.45;
  if (kind == "vehicle") return 0.35;
  if (kind == "animal") return 0.2;
  return 0;
}

// A member of an object node, or none.
std::optional<json::Node> deepMember(json::Node obj, std::string_view key) {
  if (obj.kind() != json::Node::Kind::object) return std::nullopt;
  // Returns the first member with this key, should the object hold it twice.
  for (std::size_t i = 0; i < obj.size(); ++i)
    if (obj.keyAt(i) == key) return obj.at(i);
  return std::nullopt;
}

// A decimal integer that is the whole text; 0 for anything else.
int64_t wholeNumber(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed: "640" gives 640, while "640x", an empty text and a number too
  // large for 64 bits give 0. A minus sign is accepted, so callers still check for positive
  // values.
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

constexpr std::array<std::string_view, 7> kWeekdays{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// "Mon 2 Jan 15:04" in the zone.
std::string shortDate(const date::time_zone* zone, int64_t ms) {
  const LocalTime t = localTime(zone, ms);
  // The remainder and the clamp keep both table indexes in range whatever the fields hold.
  return fmt::format("{} {} {} {:02}:{:02}", kWeekdays[static_cast<std::size_t>(t.Weekday % 7)], t.Day,
                     kMonths[static_cast<std::size_t>(std::clamp(t.Month, 1, 12) - 1)], t.Hour, t.Minute);
}

// A full-resolution frame is written once from end to end: in large pages it takes a few hundred page
// faults rather than thousands. Only a hint; where the system declines it, nothing changes.
void askHugePages(char* p, std::size_t n) {
  constexpr std::uintptr_t kHuge = 2u << 20;
  // The start is rounded up and the end down to 2 MiB, so the hint covers only whole large pages
  // inside the buffer. A 3 MiB buffer starting 1 MiB past a boundary gets one; a small buffer may
  // get none, and then the call is skipped.
  const auto from = (reinterpret_cast<std::uintptr_t>(p) + kHuge - 1) & ~(kHuge - 1);
  const auto to = (reinterpret_cast<std::uintptr_t>(p) + n) & ~(kHuge - 1);
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
}

bool fileHasBytes(const std::string& path) {
  // lstat does not follow links, so a symbolic link counts as no file, as do a directory and an
  // empty file.
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

// ---- Subjects in full-quality frames ----

std::vector<pixelRect> gridTiles(int width, int height, int side) {
  if (width <= 0 || height <= 0) return {};
  // The tile is square and never larger than the picture's shorter side. For 1920x1080 and side
  // 600 this gives four columns and two rows (y 0 and 480), eight tiles that overlap so a subject
  // on one tile's edge can lie inside another.
  const int s = std::min({side, width, height});
  if (s <= 0) return {};
  // A side under 2 pixels would step by 0: one pixel keeps the walk moving.
  const int step = std::max(1, s * 85 / 100);
  const std::vector<int> xs = gridPositions(width, s, step), ys = gridPositions(height, s, step);
  std::vector<pixelRect> out;
  out.reserve(xs.size() * ys.size());
  for (int y : ys)
    for (int x : xs) out.push_back({x, y, x + s, y + s});
  return out;
}

std::vector<pixelRect> deepParts(int width, int height) {
  int n = 1;
  // Wide pictures are cut into more parts before the grid is added: 1920x1080 (1.78) gives 1,
  // 3840x1080 (3.56) gives 2, 5120x1080 (4.74) gives 3. The height test avoids dividing by zero.
  if (height > 0) {
    const double aspect = static_cast<double>(width) / height;
    if (aspect > 4.2) {
      n = 3;
    } else if (aspect > 2.3) {
      n = 2;
    }
  }
  std::vector<pixelRect> out = tilesFor(width, height, n);
  std::vector<pixelRect> grid = gridTiles(width, height, kGridSide);
  out.insert(out.end(), grid.begin(), grid.end());
  return out;
}

double minScoreFor(std::string_view label, std::string_view sub) {
  // Finds the lowest minimum among the detector classes with this label; an empty sub accepts
  // every class of it. If none lowers the starting value of 1, the answer is 0.5.
  double best = 1;
  for (std::string_view coco : cocoNames) {
    const detClassRule* c = detClassOf(coco);
    if (!c || c->Label != label) continue;
    if (!sub.empty() && !equalFoldASCII(c->Sub, sub)) continue;
    best = std::min(best, c->Min);
  }
  return best >= 1 ? 0.5 : best;
}

std::vector<seenObj> deepSubjects(const std::vector<seenObj>& objects, const std::vector<normBox>& parked) {
  // Still vehicles are collected from all objects before any filtering, because a vehicle that is
  // itself rejected must still block detections on top of it. The known parked boxes join the same
  // list.
  std::vector<normBox> still;
  for (const seenObj& o : objects)
    if (stillVehicle(o)) still.push_back(o.box);
  still.insert(still.end(), parked.begin(), parked.end());

  std::vector<seenObj> kept;
  for (const seenObj& o : objects) {
    bool keep = false;
    if (o.Label == "animal") {
      keep = keepAnimal(o);
    } else if (o.Label == "person") {
      keep = keepPerson(o);
    } else if (o.Label == "vehicle") {
      keep = keepVehicle(o, still, objects);
    }
    if (keep) kept.push_back(o);
  }
  // Best score first, so that of two overlapping detections the loop below keeps the stronger. The
  // stable sort leaves equal scores in their incoming order.
  std::stable_sort(kept.begin(), kept.end(), [](const seenObj& a, const seenObj& b) { return a.Score > b.Score; });

  std::vector<seenObj> out;
  for (seenObj& o : kept) {
    const bool dup = std::any_of(out.begin(), out.end(), [&](const seenObj& k) {
      // Only the same label counts as a duplicate, so a person on a motorbike and the motorbike
      // are both kept.
      return k.Label == o.Label && (iou(k.box, o.box) > 0.3 || coverage(k.box, o.box) > 0.5);
    });
    if (!dup) out.push_back(std::move(o));
  }
  return out;
}

std::vector<seenObj> withChange(const std::vector<seenObj>& subjects, const std::vector<bgrImg>& frames) {
  std::vector<seenObj> out;
  for (const seenObj& o : subjects) {
    // Drops a vehicle whose box looks nearly the same in the other frames, even if its detected
    // position shifted. The 15 is on a brightness scale of 0 to 255; people and animals are not
    // tested.
    if (o.Label == "vehicle" && frames.size() >= 2 && framesChange(frames, o) < 15) continue;
    out.push_back(o);
  }
  return out;
}

double framesChange(const std::vector<bgrImg>& frames, const seenObj& object) {
  if (frames.size() < 2) return 255;
  // The frame in which the object was found is the reference, clamped so that an out-of-range
  // index cannot read past the list. The largest difference to any other frame counts.
  const std::size_t ref = static_cast<std::size_t>(std::clamp(object.frame, 0, static_cast<int>(frames.size()) - 1));
  double most = 0;
  for (std::size_t i = 0; i < frames.size(); ++i)
    if (i != ref) most = std::max(most, boxChange(&frames[ref], &frames[i], object.box));
  return most;
}

double boxChange(const bgrImg* a, const bgrImg* b, const normBox& box) {
  // Whatever cannot be compared returns 255, the greatest change. withChange then keeps the
  // vehicle, as missing evidence is not a reason to drop it.
  if (!a || !b || !a->whole() || !b->whole() || a->width != b->width || a->height != b->height) return 255;
  const pixelRect r = pxRect(*a, box.X, box.Y, box.W, box.H);
  if (r.dx() < 2 || r.dy() < 2) return 255;
  // Samples a grid with roughly 40 points along the box's shorter side: a box of 400x200 pixels is
  // read every 5 pixels, about 80 by 40 samples.
  const int step = std::max(1, std::min(r.dx(), r.dy()) / 40);
  const uint8_t* pa = a->pix.data();
  const uint8_t* pb = b->pix.data();
  const std::size_t stride = static_cast<std::size_t>(a->width) * 3;
  double sum = 0;
  int64_t n = 0;
  for (int y = r.Y0; y < r.Y1; y += step) {
    for (int x = r.X0; x < r.X1; x += step) {
      const std::size_t at = static_cast<std::size_t>(y) * stride + static_cast<std::size_t>(x) * 3;
      // Green counts double, so the weighted sum runs to 4 × 255 = 1020. The factor 0.25 on the
      // return line brings the mean back to 0 to 255.
      const int ba = pa[at] + 2 * pa[at + 1] + pa[at + 2];
      const int bb = pb[at] + 2 * pb[at + 1] + pb[at + 2];
      sum += std::abs(ba - bb);
      ++n;
    }
  }
  return n == 0 ? 255 : sum / static_cast<double>(n) * 0.25;
}

bool closeupAnimal(std::string_view sub) {
  // The comparison is exact, including case, unlike the sub checks in the keep functions above.
  static constexpr std::array<std::string_view, 6> kAnimals{"Bird", "Cat", "Dog", "Horse", "Sheep", "Cow"};
  return std::find(kAnimals.begin(), kAnimals.end(), sub) != kAnimals.end();
}

closeupMatch checkCloseup(const std::vector<objDet>& dets, std::string_view kind, std::string_view sub, bool hasBox,
                          bool animalHint, const normBox& box) {
  const double minScore = closeupMin(kind);
  // The area in which a detection's centre is accepted reaches 0.6 of the box beyond each side. X
  // 0.4 and W 0.1 give 0.34 to 0.56.
  const double ax0 = box.X - 0.6 * box.W, ax1 = box.X + 1.6 * box.W;
  const double ay0 = box.Y - 0.6 * box.H, ay1 = box.Y + 1.6 * box.H;
  const objDet* match = nullptr;
  double matchRank = 0;
  const objDet* person = nullptr;
  const objDet* animal = nullptr;
  for (const objDet& d : dets) {
    const double cx = deepCentreX(d.Box), cy = deepCentreY(d.Box);
    double closeness = 0;
    if (hasBox) {
      const double overlap = iou(d.Box, box);
      const bool inside = cx >= ax0 && cx <= ax1 && cy >= ay0 && cy <= ay1;
      // A centre outside the area is still accepted when the boxes overlap by at least 0.1, as
      // with a detection much larger than the expected box.
      if (!inside && overlap < 0.1) continue;
      const double dist = std::hypot(cx - deepCentreX(box), cy - deepCentreY(box));
      // Overlap counts most; nearness adds at most 0.3. The distance is measured against the box's
      // longer side, with a floor of 0.05 so a tiny box does not make every offset look large.
      closeness = overlap + 0.3 * (1 - std::min(1.0, dist / std::max({0.05, box.W, box.H})));
    } else {
      const double dist = std::hypot(cx - 0.5, cy - 0.5);
      // Without an expected box the subject should be near the middle of the picture, and nearness
      // to it is the whole measure.
      if (dist > 0.35) continue;
      closeness = 1 - dist;
    }
    if (d.Label == kind && d.Score >= minScore && (kind != "animal" || closeupAnimal(d.Sub))) {
      // The score adds at most 0.2, so place outweighs confidence: a weaker detection on the spot
      // can beat a stronger one beside it.
      const double rank = closeness + 0.2 * d.Score;
      if (!match || rank > matchRank) match = &d, matchRank = rank;
    }
    // Kept whatever its score, unlike a match. The switch to an animal further down needs to know
    // about weak signs of a person too.
    if (d.Label == "person" && (!person || d.Score > person->Score)) person = &d;
    if (d.Label == "animal" && closeupAnimal(d.Sub) && (!animal || d.Score > animal->Score)) animal = &d;
  }
  if (match) {
    // Only an animal takes its sub from the detection, correcting a dog to a cat for instance;
    // other kinds keep the sub they came with.
    const bool ownSub = kind == "animal" && !match->Sub.empty() && closeupAnimal(match->Sub);
    return {.label = std::string(kind),
            .sub = ownSub ? match->Sub : std::string(sub),
            .box = match->Box,
            .found = true,
            .switched = false};
  }
  // An expected person may turn out to be an animal, but only if no person matched and the best
  // person nearby is under 0.3. One between 0.3 and the match minimum of 0.45 is not a match, yet
  // still blocks the switch.
  if (kind == "person" && animal && (!person || person->Score < 0.3)) {
    // With an earlier hint of an animal 0.2 is enough; otherwise the animal must reach the usual
    // minimum for its sub.
    const double bar = animalHint ? 0.2 : minScoreFor("animal", animal->Sub);
    if (animal->Score >= bar)
      return {.label = "animal", .sub = animal->Sub, .box = animal->Box, .found = true, .switched = true};
  }
  return {.label = std::string(kind), .sub = std::string(sub), .box = {}, .found = false, .switched = false};
}

std::vector<objDet> closeupDets(const Ctx& ctx, LocalDetector& local, const bgrImg& picture) {
  // The detector works on its own copy of the pixels, so it shares no buffer with the caller's
  // picture.
  bgrImg copy{picture.width, picture.height,
              pixBuf(std::vector<uint8_t>(picture.pix.data(), picture.pix.data() + picture.pix.size()))};
  auto found = local.detectParts(ctx, copy, {pixelRect{0, 0, copy.width, copy.height}}, kCloseupRelax);
  if (!found) {
    // A failure is only logged, and the caller gets the same empty list as for a picture with
    // nothing in it.
    logf("people: close-up: {}", found.error());
    return {};
  }
  std::vector<objDet> out = std::move(found->objects);
  std::stable_sort(out.begin(), out.end(), [](const objDet& a, const objDet& b) { return a.Score > b.Score; });
  return out;
}

bool animalHintOf(const Event* ev) {
  if (!ev) return false;
  if (ev->Label == "animal") return true;
  // The stored verdict is the second source after the label. If it is unreadable or names
  // something else, the search goes on with the objects the quick look saw.
  if (auto it = ev->Data.find("judge"); it != ev->Data.end()) {
    json::Document doc;
    if (doc.parse(it->second.text)) {
      auto what = deepMember(doc.root(), "what");
      if (what && what->kind() == json::Node::Kind::string && what->str() == "animal") return true;
    }
  }
  if (auto seen = seenOf(*ev))
    for (const seenObj& o : seen->Objects)
      if (o.Label == "animal") return true;
  return false;
}

normBox cutBox(int width, int height, int minHeight, const normBox& box) {
  // Written as a negated comparison so that a height that is not a number is turned away as well;
  // hpx is a divisor below.
  if (width <= 0 || height <= 0 || !(box.H > 0)) return box;
  const double W = width, H = height;
  const double wpx = box.W * W, hpx = box.H * H;
  // Height and width grow in the same proportion and are rounded down to even pixels. A 96x108 box
  // in a 1920x1080 picture with minHeight 216 becomes 192x216, or 0.1 by 0.2 as fractions.
  const double ch = 2 * std::floor(std::min(H, std::max(hpx, static_cast<double>(minHeight))) / 2);
  const double cw = 2 * std::floor(std::min(W, std::max(wpx, minHeight * wpx / hpx)) / 2);
  // The cut is centred on the box and slid back inside at an edge instead of being made smaller.
  // The size was limited to the picture, so the upper bound is never negative.
  const double left = std::clamp((box.X + box.W / 2) * W - cw / 2, 0.0, W - cw);
  const double top = std::clamp((box.Y + box.H / 2) * H - ch / 2, 0.0, H - ch);
  return {left / W, top / H, cw / W, ch / H};
}

std::pair<int, int> parseDims(std::string_view out) {
  const std::size_t nl = out.find('\n');
  // Only the first line counts, and anything after a second comma is ignored. "1920,1080" gives
  // {1920, 1080}; a field that is not a positive int becomes 0.
  const std::string_view line = trimSpaceASCII(out.substr(0, nl));
  const std::size_t comma = line.find(',');
  if (comma == std::string_view::npos) return {0, 0};
  const std::string_view rest = line.substr(comma + 1);
  const std::string_view second = rest.substr(0, rest.find(','));
  const int64_t w = wholeNumber(line.substr(0, comma)), h = wholeNumber(second);
  auto fit = [](int64_t v) { return v > 0 && v <= std::numeric_limits<int>::max() ? static_cast<int>(v) : 0; };
  return {fit(w), fit(h)};
}

// ---- Frames ----

void ppmStream::headerByte(char c) {
  // Stays set until the picture is complete, which lets finish tell an end between pictures from
  // one inside a picture.
  begun_ = true;
  const bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\v' || c == '\f';
  if (!space) {
    // Bounds what is held of a stream that is no picture at all; without it text without
    // whitespace would gather in token_ endlessly.
    if (token_.size() >= kMaxHeaderToken) {
      err_ = Error("unexpected picture header");
      ended_ = true;
      return;
    }
    token_ += c;
    return;
  }
  if (token_.empty()) return;  // whitespace between fields
  fields_.push_back(std::move(token_));
  token_.clear();
  // The four fields are magic, width, height and maximum sample value. Nothing is checked until
  // all are there.
  if (fields_.size() < 4) return;
  // The whitespace after the fourth field ends the header; the samples follow.
  const std::string magic = fields_[0];
  const int64_t w = wholeNumber(fields_[1]), h = wholeNumber(fields_[2]), maxv = wholeNumber(fields_[3]);
  fields_.clear();
  if (magic != "P6" || w <= 0 || h <= 0 || maxv != 255 || w > kMaxPixels || h > kMaxPixels || w * h > kMaxPixels) {
    err_ = Error(fmt::format("unexpected picture ({} {}x{})", magic, w, h));
    ended_ = true;
    return;
  }
  // The samples are all written before the picture is used: its bytes are not cleared first (at full
  // resolution that alone costs as much as reading them).
  const auto size = static_cast<std::size_t>(w * h * 3);
  auto buf = std::make_shared<std::string>();
  buf->resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  askHugePages(buf->data(), size);
  cur_ = bgrImg{static_cast<int>(w), static_cast<int>(h), pixBuf::shared(std::move(buf), 0, size)};
  filled_ = 0;
  inPixels_ = true;
}

void ppmStream::copySamples(const uint8_t* src, std::size_t n) {
  // Samples come red, green, blue; pictures here hold blue, green, red. They are turned while they are
  // copied, so each frame is walked once.
  uint8_t* dst = cur_.pix.data();
  // p is the position in the whole picture, not in this piece, because a piece can end in the
  // middle of a pixel. The first loop completes such a pixel, the middle one takes whole pixels,
  // and the last one takes the rest.
  std::size_t p = filled_, k = 0;
  auto one = [&] {
    const std::size_t c = p % 3;
    // Mirrors the position within its pixel: for the pixel at 6 to 8, sample 6 goes to 8, 7 stays
    // and 8 goes to 6.
    dst[p - c + (2 - c)] = src[k];
    ++p, ++k;
  };
  while (k < n && p % 3 != 0) one();
  const std::size_t whole = (n - k) / 3;
  uint8_t* d = dst + p;
  const uint8_t* s = src + k;
  for (std::size_t i = 0; i < whole; ++i, d += 3, s += 3) {
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
  }
  p += whole * 3, k += whole * 3;
  while (k < n) one();
  filled_ = p;
}

void ppmStream::feed(std::string_view bytes) {
  while (!bytes.empty() && !ended_) {
    // Header bytes are taken one at a time, as the first sample follows directly after the single
    // whitespace that ends the header.
    if (!inPixels_) {
      headerByte(bytes.front());
      bytes.remove_prefix(1);
      continue;
    }
    // Never takes more than the current picture lacks; what remains of the piece is the next
    // picture's header.
    const std::size_t n = std::min(bytes.size(), cur_.pix.size() - filled_);
    copySamples(reinterpret_cast<const uint8_t*>(bytes.data()), n);
    bytes.remove_prefix(n);
    if (filled_ < cur_.pix.size()) continue;
    pictures_.push_back(std::move(cur_));
    cur_ = {};
    inPixels_ = false;
    begun_ = false;
    if (pictures_.size() >= max_) ended_ = true;
  }
}

std::size_t ppmStream::want() const {
  if (ended_) return 0;
  // Asking for one byte during the header lets readPPM stop exactly where the samples begin, and
  // later where the picture ends, without taking bytes that follow it.
  return inPixels_ ? cur_.pix.size() - filled_ : 1;
}

void ppmStream::finish() {
  if (ended_) return;
  ended_ = true;
  // Ending between two pictures is normal. Ending inside one sets the error, while the pictures
  // completed before it stay available.
  if (begun_ || !token_.empty() || !fields_.empty()) err_ = Error("unexpected end of picture");
}

Result<bgrImg> readPPM(std::istream& in) {
  ppmStream s(1);
  std::string chunk;
  while (std::size_t n = s.want()) {
    chunk.resize(std::min<std::size_t>(n, 1 << 16));
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    const auto got = static_cast<std::size_t>(in.gcount());
    s.feed(std::string_view(chunk.data(), got));
    // A short read means the input has ended, so the stream is closed and the loop left; want
    // would otherwise keep asking.
    if (got < chunk.size()) {
      s.finish();
      break;
    }
  }
  if (!s.pictures().empty()) return std::move(s.pictures().front());
  if (s.error()) return fail(*s.error());
  return fail("unexpected end of picture");
}

std::vector<std::string> deepFrameArgs(const std::string& file, double offset) {
  // Seeks before opening the input, then keeps every third of 5 frames a second: 0, 0.6 and 1.2 s,
  // which fit into the 1.5 s limit. Width is capped at 3840 without enlarging smaller pictures,
  // and the height is kept even. The count and spacing must stay in step with kDeepFrames and
  // kFrameGapMs.
  return {"-hide_banner",
          "-loglevel",
          "error",
          "-nostdin",
          "-threads",
          "2",
          "-ss",
          fmt::format("{:.3f}", offset),
          "-i",
          inputFile(file),
          "-t",
          fmt::format("{:.2f}", 1.5),
          "-an",
          "-vf",
          fmt::format("fps=5,select='not(mod(n\\,{}))',scale='min({},iw)':-2:flags=area", 3, kDeepWidth),
          "-fps_mode",
          "passthrough",
          "-frames:v",
          "3",
          "-f",
          "image2pipe",
          "-vcodec",
          "ppm",
          "pipe:1"};
}

// ---- The result and the tally ----

std::string deepJSON(const deepResult& r) {
  std::string out;
  json::Writer w(out);
  auto counts = [&](std::string_view key, const std::map<std::string, int>& m) {
    // Empty maps are left out, as are an empty By, Objects and Err. deepFound therefore has to
    // accept a result without "found".
    if (m.empty()) return;
    w.key(key);
    w.beginObject();
    for (const auto& [k, v] : m) {
      w.key(k);
      w.value(v);
    }
    w.endObject();
  };
  w.beginObject();
  w.key("at");
  w.value(static_cast<long long>(r.At));
  if (!r.By.empty()) {
    w.key("by");
    w.value(r.By);
  }
  w.key("frames");
  w.value(r.Frames);
  w.key("ms");
  w.value(static_cast<long long>(r.Ms));
  counts("found", r.Found);
  counts("named", r.Named);
  if (!r.Objects.empty()) {
    w.key("objects");
    w.beginArray();
    for (const seenObj& o : r.Objects) writeSeenObj(w, o);
    w.endArray();
  }
  if (!r.Err.empty()) {
    w.key("err");
    w.value(r.Err);
  }
  w.endObject();
  return out;
}

std::optional<std::map<std::string, int>> deepFound(const json::Raw& deep) {
  json::Document doc;
  // No object at all means no look is recorded, while an object without "found" returns an empty
  // map. coverageOf relies on the difference: the second counts as looked at with nothing found.
  if (!doc.parse(deep.text) || doc.root().kind() != json::Node::Kind::object) return std::nullopt;
  std::map<std::string, int> out;
  auto found = deepMember(doc.root(), "found");
  if (!found || found->kind() != json::Node::Kind::object) return out;
  for (std::size_t i = 0; i < found->size(); ++i) {
    double d = 0;
    const json::Node v = found->at(i);
    if (v.kind() != json::Node::Kind::number || !v.toDouble(d) || !std::isfinite(d)) continue;
    // Fractions are cut off, so 2.9 counts as 2. The range check has to come before the cast,
    // which is undefined for values an int cannot hold.
    d = std::trunc(d);
    if (d > std::numeric_limits<int>::max() || d < std::numeric_limits<int>::min()) continue;
    out[std::string(found->keyAt(i))] = static_cast<int>(d);
  }
  return out;
}

std::string kindNoun(std::string_view kind, int count) {
  const bool one = count == 1;
  if (kind == "person") return one ? "person" : "people";
  if (kind == "vehicle") return one ? "vehicle" : "vehicles";
  return one ? "animal" : "animals";
}

void deepTally::add(const Event& ev, const deepResult& r, int64_t nowMs) {
  ++n;
  if (nowMs - ev.Start > kOldLookMs) {
    ++old;
    // 0 stands for "not set yet", so the first old event sets the mark and later ones only move it
    // back.
    if (oldest == 0 || ev.Start < oldest) oldest = ev.Start;
  }
  int total = 0;
  for (const auto& [label, c] : r.Found) total += c;
  // A failed look counts as an error only, not also as one that found nothing.
  if (!r.Err.empty()) {
    ++errs;
  } else if (total == 0) {
    ++none;
  }
  if (!found) found.emplace();
  if (!named) named.emplace();
  for (const auto& [label, c] : r.Found) (*found)[label] += c;
  for (const auto& [kind, c] : r.Named) (*named)[kind] += c;
}

std::optional<deepLogLine> deepTally::flush(const date::time_zone* zone, bool caughtUp) {
  if (n == 0) return std::nullopt;
  std::vector<std::string> parts;
  for (std::string_view kind : subjectKinds) {
    const std::string k(kind);
    const int f = found && found->contains(k) ? found->at(k) : 0;
    // Kinds without a find are left out. Two people, one of them named, and one vehicle read "2
    // people (1 named), 1 vehicle (0 named)".
    if (f <= 0) continue;
    const int nm = named && named->contains(k) ? named->at(k) : 0;
    parts.push_back(fmt::format("{} {} ({} named)", f, kindNoun(kind, f), nm));
  }
  std::string summary =
      parts.empty() ? "nothing the recogniser could confirm" : fmt::format("{}", fmt::join(parts, ", "));
  deepLogLine line{.Source = "local", .Area = "people", .Kind = "info"};
  line.Msg = fmt::format("Looked closely at {} {} the quick look named nobody in: {}", n, n == 1 ? "event" : "events",
                         summary);
  std::vector<std::string> why;
  if (none > 0)
    why.push_back(fmt::format(
        "{} had no person, moving vehicle or animal in the full-quality picture (a parked car, shadow, web or rain)",
        none));
  if (errs > 0) why.push_back(fmt::format("{} could not be looked at (no footage left)", errs));
  if (old > 0)
    why.push_back(fmt::format("{} from the last 7 days (catching up, back to {})", old, shortDate(zone, oldest)));
  if (caughtUp) why.emplace_back("all caught up for now");
  line.Reason = fmt::format("{}", fmt::join(why, "; "));
  *this = deepTally{};
  return line;
}

// ---- Coverage ----

void coverageOf(const Event& ev, std::map<std::string, coverageKind>& counts) {
  if (ev.Source == "visits" || ev.Source == "sound") return;
  std::set<std::string, std::less<>> named, seen;
  for (const whoRef& w : whoOf(ev)) named.insert(w.Kind);
  // Whoever is named is also seen, so Named cannot exceed Seen even when no detection was stored.
  seen = named;
  if (auto s = seenOf(ev))
    for (const seenObj& o : eventSubjects(s->Objects)) seen.insert(o.Label);
  bool hasDeep = false;
  if (auto it = ev.Data.find("deep"); it != ev.Data.end()) {
    if (auto found = deepFound(it->second)) {
      hasDeep = true;
      for (const auto& [label, c] : *found)
        if (c > 0) seen.insert(label);
    }
  }
  for (std::string_view kind : subjectKinds) {
    coverageKind& c = counts[std::string(kind)];
    // An event adds to at most one of three counts per kind: Seen if there is any evidence, Alarms
    // if its label was looked at closely and not found, Waiting if it has ended without a look. An
    // event still running without evidence is not counted.
    if (seen.contains(kind)) {
      ++c.Seen;
      if (named.contains(kind)) ++c.Named;
    } else if (ev.Label == kind && hasDeep) {
      ++c.Alarms;
    } else if (ev.Label == kind && ev.End > 0) {
      ++c.Waiting;
    }
  }
}

bool deepWanted(const Event* ev) {
  if (!ev || ev->End == 0) return false;
  if (ev->Source == "visits" || ev->Source == "sound") return false;
  if (std::none_of(subjectKinds.begin(), subjectKinds.end(),
                   [&](std::string_view k) { return equalFoldASCII(ev->Label, k); }))
    return false;
  // Any stored result rules the event out, including one with an error, so a failed look is not
  // repeated.
  if (ev->Data.contains("deep")) return false;
  return whoOf(*ev).empty();
}

bool animalsCache::recentAnimals(DB& db, std::string_view camera, int64_t nowMs) {
  // The lock is held during the query too, so callers asking at the same moment share one count
  // instead of each running it.
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(camera); it != cache_.end() && nowMs - it->second.at < kAnimalsKeepMs)
    return it->second.yes;
  auto n = db.queryOne<int64_t>("SELECT COUNT(*) FROM sightings WHERE camera=? AND kind='animal' AND ts >= ?", camera,
                                nowMs - kAnimalsSpanMs);
  const int64_t count = n && *n ? **n : 0;
  // Three sightings within the 14 days make a yes. The answer, yes or no, is kept for ten minutes
  // per camera.
  animalsSeen a{.yes = count >= 3, .at = nowMs};
  cache_.insert_or_assign(std::string(camera), a);
  return a.yes;
}

// ---- The loop ----

bool DeepLook::wait(const Ctx& ctx, Duration d) { return s_.sleep ? s_.sleep(ctx, d) : sleepCtx(ctx, d); }

bool DeepLook::canRun() {
  // Without the people switch or a detector there is no run, whereas a missing busy hook simply
  // counts as not busy.
  if (!s_.peopleOn || !s_.peopleOn()) return false;
  LocalDetector* local = s_.local ? s_.local() : nullptr;
  if (!local || !local->Available()) return false;
  return !(s_.busy && s_.busy());
}

void DeepLook::flush(deepTally& tally, bool caughtUp) {
  auto line = tally.flush(s_.zone ? s_.zone() : nullptr, caughtUp);
  if (line && s_.trainLog) s_.trainLog(*line);
}

void DeepLook::writeDeep(int64_t id, const deepResult& r, const std::vector<whoRef>* who) {
  if (!s_.setEventData) return;
  std::map<std::string, json::Raw> data{{"deep", json::Raw{deepJSON(r)}}};
  // "who" is written only when someone was named, so its absence keeps meaning that nobody was.
  if (who && !who->empty()) data["who"] = json::Raw{json::encode(*who)};
  s_.setEventData(id, data);
}

void DeepLook::deepLoop(const Ctx& ctx) {
  if (!wait(ctx, std::chrono::seconds(120))) return;
  // Done once, before the first look, for results stored earlier whose event is still hidden.
  unhideStored();
  deepTally tally;
  std::set<int64_t> skip;  // looks cut short before any frame was read; kept until a restart
  while (!ctx.err()) {
    if (!canRun()) {
      // Whatever has been tallied is logged before pausing; an empty tally gives no line, so idle
      // rounds stay silent.
      flush(tally, true);
      if (!wait(ctx, std::chrono::seconds(60))) return;
      continue;
    }
    const int64_t id = nextDeepEvent(s_.time.wallMs() - kCandidateAfterMs, skip);
    if (id == 0) {
      flush(tally, true);
      if (!wait(ctx, std::chrono::seconds(30))) return;
      continue;
    }
    auto ev = s_.getEvent ? s_.getEvent(id) : Result<Event>(fail("no events"));
    if (!ev || !deepWanted(&*ev)) {
      // Writing a result takes the event out of the query for good. An event that could not be
      // loaded ends here as well.
      writeDeep(id, deepResult{.At = s_.time.wallMs(), .Err = "not wanted"}, nullptr);
      // Should that write not land, the event must not come back at once, turn after turn.
      skip.insert(id);
      continue;
    }
    const Ctx look = withTimeout(ctx, s_.lookLimit);
    const deepResult r = deepLook(look, *ev);
    // This combination comes from a look that ran out of time while fetching frames. Nothing was
    // written for it, so the query would return the same event again at once.
    if (r.Err.empty() && r.Frames == 0) skip.insert(id);
    tally.add(*ev, r, s_.time.wallMs());
    if (tally.n >= kTallyFlush) flush(tally, false);
    if (!wait(ctx, std::chrono::seconds(2))) return;
  }
}

int64_t DeepLook::nextDeepEvent(int64_t before, const std::set<int64_t>& skip) {
  // Repeats most of deepWanted's conditions in SQL and also requires that no sighting refers to
  // the event. Data that is not valid JSON passes, leaving the decision to deepWanted. The newest
  // event comes first, so fresh ones go ahead of the backlog.
  std::string sql =
      "SELECT id FROM events WHERE start > ? AND start < ? AND end > 0 AND source NOT IN ('visits','sound') "
      "AND label IN ('person','vehicle','animal') "
      "AND CASE WHEN json_valid(data) THEN json_type(data,'$.who') IS NULL AND json_type(data,'$.deep') IS NULL "
      "ELSE 1 END "
      "AND NOT EXISTS (SELECT 1 FROM sightings WHERE sightings.event_id = events.id)";
  SqlArgs args;
  // Arguments are bound in the order of the placeholders: the lower bound, the upper bound, then
  // the optional skip list.
  args.add(s_.time.wallMs() - kWeekMs).add(before);
  if (!skip.empty()) {
    // One parameter however many are skipped: the set only grows while the server runs.
    std::string ids = "[";
    for (auto it = skip.begin(); it != skip.end(); ++it) ids += (it == skip.begin() ? "" : ",") + std::to_string(*it);
    sql += " AND id NOT IN (SELECT value FROM json_each(?))";
    args.add(ids + "]");
  }
  sql += " ORDER BY start DESC, id DESC LIMIT 1";
  auto rows = s_.db.rows(sql, args);
  // A failed query returns 0 like an empty one; the loop then waits 30 seconds before asking
  // again.
  if (!rows || !rows->next()) return 0;
  int64_t id = 0;
  if (!rows->scan(id)) return 0;
  return id;
}

deepResult DeepLook::deepLook(const Ctx& ctx, const Event& ev) {
  const TimePoint t0 = s_.time.steady();
  deepResult r{.At = s_.time.wallMs()};
  // Stores the error as the event's result, which also keeps it from being picked again. Paths
  // where the context has ended return without this, so that an interrupted look is not recorded
  // as a failure.
  auto failWith = [&](std::string err) {
    r.Err = std::move(err);
    r.Ms = 0;
    writeDeep(ev.ID, r, nullptr);
    return r;
  };
  const std::shared_ptr<const Camera> cam = s_.camera ? s_.camera(ev.Camera) : nullptr;
  if (!cam) return failWith("no camera");

  int64_t moment = ev.Start + 500;
  if (auto it = ev.Data.find("stillAt"); it != ev.Data.end()) {
    double still = 0;
    // The upper bound keeps the conversion to a 64-bit integer defined; the checks before it
    // reject missing, negative and non-finite values.
    if (json::decode(it->second.text, still) && std::isfinite(still) && still > 0 && still < 9e18) {
      const auto at = static_cast<int64_t>(std::trunc(still));
      const int64_t end = ev.End != 0 ? ev.End : ev.Start + 30'000;
      // The still's time is believed only within 3 seconds of the event, taking 30 seconds as the
      // length of one without an end. Otherwise the moment stays half a second after the start.
      if (at >= ev.Start - 3'000 && at <= end + 3'000) moment = at;
    }
  }

  // Starts one gap early so that the middle one of three frames falls on the moment itself.
  frames fr = deepFrames(ctx, *cam, ev, moment - kFrameGapMs);
  r.By = fr.by;
  r.Frames = static_cast<int>(fr.pictures.size());
  if (fr.err) {
    if (ctx.err()) {
      // Zero frames and no error are the sign by which deepLoop recognises a look that was cut
      // short.
      r.Frames = 0;
      return r;
    }
    return failWith(fr.err->message());
  }

  LocalDetector* local = s_.local ? s_.local() : nullptr;
  if (!local) return failWith("the object recogniser is not available");
  std::vector<std::vector<objDet>> dets;
  dets.reserve(fr.pictures.size());
  for (const bgrImg& img : fr.pictures) {
    auto found = local->detectParts(ctx, img, deepParts(img.width, img.height), kDeepRelax);
    if (!found) {
      if (ctx.err()) return r;
      return failWith(found.error().message());
    }
    dets.push_back(std::move(found->objects));
  }

  std::vector<seenObj> objects = groupFrames(dets);
  const std::vector<normBox> parked = s_.parkedBoxes ? s_.parkedBoxes(cam->ID) : std::vector<normBox>{};
  // Filters by score and movement first and then compares pixels, which is needed only for the
  // vehicles left over.
  const std::vector<seenObj> subjects = withChange(deepSubjects(objects, parked), fr.pictures);
  for (const seenObj& o : subjects) ++r.Found[o.Label];

  std::vector<whoRef> who;
  // The switch is asked again because it may have been turned off while the frames were being
  // read.
  if (!subjects.empty() && s_.peopleOn && s_.peopleOn() && s_.recordSubjects)
    who = s_.recordSubjects(ctx, *cam, ev, objects, true, subjects, fr.pictures, fr.times);
  for (const whoRef& w : who) ++r.Named[w.Kind];
  // Shortened only after recordSubjects has had the full list; the limit concerns what is stored
  // with the event.
  if (objects.size() > kMaxObjects) objects.resize(kMaxObjects);
  r.Objects = std::move(objects);
  r.Ms = std::chrono::duration_cast<std::chrono::milliseconds>(s_.time.steady() - t0).count();
  writeDeep(ev.ID, r, &who);

  // unhideConfirmed clears the verdict on the event it is given, so it gets a copy of the constant
  // one.
  Event held = ev;
  unhideConfirmed(held, r.Found);
  return r;
}

DeepLook::frames DeepLook::deepFrames(const Ctx& ctx, const Camera& cam, const Event& ev, int64_t from) {
  frames out;
  std::string file;
  int64_t fileStart = 0;
  // Looks for a recording that covers the wanted time, the main stream before any other. The
  // event's own video is the fallback.
  auto seg = s_.db.queryOne<std::string, int64_t>(
      "SELECT path,start FROM recordings WHERE camera=? AND start<=? AND end>? ORDER BY stream='main' DESC, "
      "start DESC LIMIT 1",
      cam.ID, from, from);
  if (seg && *seg) {
    std::tie(file, fileStart) = **seg;
    out.by = "recording";
  } else {
    const std::string video = s_.videoPath ? s_.videoPath(ev) : std::string();
    if (!fileHasBytes(video)) {
      out.err = Error("no footage");
      return out;
    }
    file = video;
    fileStart = s_.windowStart ? s_.windowStart(ev) : ev.Start;
    out.by = "video";
  }

  // Held only while ffmpeg runs and released right after it, so masking the pictures does not keep
  // others waiting for the slot.
  std::optional<Semaphore::Permit> permit;
  if (s_.slot) {
    auto p = s_.slot(ctx);
    if (!p) {
      out.err = p.error();
      return out;
    }
    permit.emplace(std::move(*p));
  }

  // Footage that begins after the wanted time is read from its start, and the picture times then
  // count from there. Otherwise 2,400 ms into the file becomes an offset of 2.4 s.
  const bool before = from < fileStart;
  const double offset = before ? 0 : static_cast<double>(from - fileStart) / 1000;
  ChildSpec spec = s_.ffmpeg ? s_.ffmpeg(deepFrameArgs(file, offset))
                             : ChildSpec{.program = "ffmpeg", .args = deepFrameArgs(file, offset)};
  spec.errLimit = 1024;
  spec.captureOutput = false;
  // The frames are read as they come, straight into their pictures.
  ppmStream ppm(kDeepFrames);
  std::size_t got = 0;
  spec.onOutput = [&](std::string_view bytes) {
    got += bytes.size();
    ppm.feed(bytes);
  };
  const Ctx limited = withTimeout(ctx, std::chrono::seconds(60));
  auto run = runChild(limited, spec);
  permit.reset();
  std::optional<Error> how;
  std::string errTail;
  if (!run) {
    how = run.error();
  } else {
    how = run->err();
    errTail = run->errTail;
  }
  // A failed run is fatal only if it delivered no bytes. After partial output the complete
  // pictures are still used, and an unfinished one never reaches the list.
  if (how && got == 0) {
    out.err = Error(std::string(trimSpaceASCII(fmt::format("frames: {} {}", how->message(), lastLines(errTail, 1)))));
    return out;
  }
  ppm.finish();

  std::vector<Zone> privacy;
  for (const Zone& z : cam.Zones)
    if (z.Kind == "privacy" && z.Points.size() >= 3) privacy.push_back(z);
  const int64_t base = before ? fileStart : from;
  for (bgrImg& img : ppm.pictures()) {
    // Privacy zones are blacked out before a picture leaves this function, so neither the detector
    // nor recordSubjects sees what lies under them.
    if (!privacy.empty()) blackOut(img, privacy);
    // Must come before the push, because the number of pictures so far is this one's index: base,
    // base + 600, base + 1200.
    out.times.push_back(base + static_cast<int64_t>(out.pictures.size()) * kFrameGapMs);
    out.pictures.push_back(std::move(img));
  }
  if (out.pictures.empty()) out.err = Error("frames: nothing decoded");
  return out;
}

void DeepLook::unhideConfirmed(Event& ev, const std::map<std::string, int>& found) {
  if (ev.Verdict != "auto-false") return;
  auto it = found.find(ev.Label);
  if (it == found.end() || it->second == 0) return;
  // The condition on the verdict is repeated in the statement, so a verdict changed since the
  // event was loaded is not overwritten. With no row changed, nothing is learned or logged.
  auto res = s_.db.execResult("UPDATE events SET verdict='' WHERE id=? AND verdict='auto-false'", ev.ID);
  if (!res || res->rowsAffected == 0) return;
  ev.Verdict.clear();
  if (s_.addSample) {
    // A failure to learn is logged only; the event has already been shown again and stays so.
    if (auto st = s_.addSample(ev, ev.Label, "deep"); !st) logf("deep look: learning event {}: {}", ev.ID, st.error());
  }
  if (s_.trainLog)
    s_.trainLog({.Source = "local",
                 .Area = "events",
                 .Kind = "change",
                 .Camera = ev.Camera,
                 .Ref = fmt::format("event:{}", ev.ID),
                 .Msg = fmt::format(
                     "Close look found {} in an event the junk check had hidden: shown again and learned as real",
                     kindNoun(ev.Label, it->second)),
                 .Reason = ""});
}

void DeepLook::unhideStored() {
  // The label becomes part of the JSON path, which works because the list before it allows only
  // three plain words. The type check keeps missing or non-numeric counts out of the comparison.
  auto ids = s_.db.query<int64_t>(
      "SELECT id FROM events WHERE verdict='auto-false' AND start > ? AND label IN ('person','vehicle','animal') "
      "AND CASE WHEN json_valid(data) AND json_type(data,'$.deep.found.' || label) IN ('integer','real') "
      "THEN json_extract(data,'$.deep.found.' || label) >= 1 ELSE 0 END",
      s_.time.wallMs() - kWeekMs);
  if (!ids || !s_.getEvent) return;
  for (int64_t id : *ids) {
    auto ev = s_.getEvent(id);
    if (!ev) continue;
    auto it = ev->Data.find("deep");
    if (it == ev->Data.end()) continue;
    auto found = deepFound(it->second);
    if (!found) continue;
    unhideConfirmed(*ev, *found);
  }
}

std::map<std::string, coverageKind> DeepLook::peopleCoverage(const std::vector<std::string>& cameras) {
  // The key follows the order of the cameras, so the same set in another order is computed anew.
  // Only the latest answer is kept.
  const std::string key = cameras.empty() ? "*" : fmt::format("{}", fmt::join(cameras, ","));
  std::lock_guard lock(coverMu_);
  const int64_t now = s_.time.wallMs();
  if (cover_ && cover_->key == key && now - cover_->at < kCoverageKeepMs) return cover_->counts;
  std::map<std::string, coverageKind> counts;
  // Every kind gets an entry up front, so the reply holds all of them even when the count is zero.
  for (std::string_view k : subjectKinds) counts[std::string(k)] = {};
  auto rows =
      s_.db.rows("SELECT id,camera,label,source,start,end,data FROM events WHERE start > ? ORDER BY start DESC LIMIT ?",
                 now - kCoverageMs, kCoverageRows);
  if (!rows) return counts;
  Event ev;
  std::string data;
  while (rows->next()) {
    // The event object is reused for each row, so the previous row's data has to go first.
    ev.Data.clear();
    if (!rows->scan(ev.ID, ev.Camera, ev.Label, ev.Source, ev.Start, ev.End, data)) continue;
    if (!cameras.empty() && std::none_of(cameras.begin(), cameras.end(),
                                         [&](const std::string& c) { return equalFoldASCII(c, ev.Camera); }))
      continue;
    if (!json::decode(data, ev.Data)) ev.Data.clear();
    coverageOf(ev, counts);
  }
  if (rows->err()) {
    // A read that broke off returns zeros rather than partial counts, and returns before the cache
    // is set, so the next call tries again.
    for (auto& [k, c] : counts) c = {};
    return counts;
  }
  cover_ = coverAnswer{.key = key, .at = now, .counts = counts};
  return counts;
}

std::pair<int, int> DeepLook::frameDims(const Ctx& ctx, const std::string& key, const std::string& file) {
  const int64_t nowSec = s_.time.wallMs() / 1000;
  {
    // Locked only around the map, not while ffprobe runs. Two calls for the same key may therefore
    // both probe, and the later one's result stays.
    std::lock_guard lock(dimsMu_);
    if (auto it = dims_.find(key); it != dims_.end() && nowSec - it->second.at < kDimsKeepSec)
      return {it->second.w, it->second.h};
  }
  const std::string input = inputFile(file);
  ChildSpec spec{.program = s_.ffprobe ? s_.ffprobe() : std::string("ffprobe"),
                 .args = {"-v", "error", "-select_streams", "v:0", "-show_entries", "stream=width,height", "-of",
                          "csv=p=0", input}};
  spec.captureOutput = true;
  spec.outputLimit = 4096;
  spec.errLimit = 1024;
  auto run = runChild(withTimeout(ctx, std::chrono::seconds(10)), spec);
  if (!run || !run->ok()) return {0, 0};
  const auto [w, h] = parseDims(run->out);
  // Only a usable size is remembered; after a failure the next call probes again instead of
  // repeating {0, 0} for a minute.
  if (w > 0 && h > 0) {
    std::lock_guard lock(dimsMu_);
    dims_[key] = dimsEntry{.w = w, .h = h, .at = nowSec};
  }
  return {w, h};
}

}  // namespace wv
