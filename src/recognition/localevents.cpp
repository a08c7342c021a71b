/*
 * Finds out what was in an event from a few of its pictures and judges the event by it.
 * eventObjects goes from positions to frame numbers, runs ffmpeg, reads the number of frames off
 * the size of the output, runs the detector on each and joins the results with groupFrames. It
 * only returns the record; applySeen stores it and may name the event, and the snapshot road calls
 * applySeen itself. The functions outside the class keep no state, while the methods bring in the
 * services held in s_.
 */
#include "recognition/localevents.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>

#include "base/log.h"
#include "base/text.h"
#include "core/camera.h"
#include "events/event.h"
#include "media/picture.h"
#include "motion/features.h"
#include "recognition/localdet.h"
#include "recognition/zonetag.h"
#include "streams/ffmpeg.h"

namespace wv {

namespace {

constexpr double kParkedMoved = 0.15;
constexpr double kJunkSure = 0.9;
constexpr int kFramesPerSecond = 5;
constexpr int kNarrowWidth = 832;
constexpr int kWideWidth = 1536;
constexpr double kWideAspect = 2.3;
constexpr int kMinFrameHeight = 16;
// A decoded frame is at most four times as high as it is wide; more output than that is not read.
constexpr std::size_t kMaxFrameShape = 4;

// One sighting says nothing about movement: movedOf gives 0 for it, which without the frame check
// would read as parked.
bool isParked(const seenObj& o) { return o.Frames >= 2 && o.Moved < kParkedMoved; }

double centreX(const normBox& b) { return b.X + b.W / 2; }
double centreY(const normBox& b) { return b.Y + b.H / 2; }

// The area grown by a quarter of its width on the left and on the right and a quarter of its height at
// the top and at the bottom.
normBox grownArea(const normBox& a) { return {a.X - a.W / 4, a.Y - a.H / 4, a.W * 1.5, a.H * 1.5}; }

// Strict overlap on every side.
bool overlaps(const normBox& a, const normBox& b) {
  return a.X < b.X + b.W && a.X + a.W > b.X && a.Y < b.Y + b.H && a.Y + a.H > b.Y;
}

// How well a detection continues a group whose last box is `last`: their IoU, or for boxes that barely
// touch a small score falling with the distance of their centres (in box sides), up to three sides.
double matchScore(const normBox& last, const normBox& box) {
  // The distance score never exceeds 0.05, so nearness cannot beat an IoU above that. With no
  // overlap and centres 1.5 sides apart it is 0.05 * (1 - 1.5 / 3) = 0.025; from three sides on it
  // stays 0 and groupFrames opens a new group.
  double s = iou(last, box);
  if (s >= 0.05) return s;
  const double side = std::max({last.W, last.H, box.W, box.H, 0.001});
  const double d = std::hypot(centreX(last) - centreX(box), centreY(last) - centreY(box)) / side;
  if (d < 3) s = 0.05 * (1 - d / 3);
  return s;
}

// Takes the farthest a later centre got from the first one, not the distance from first to last,
// so something that walks off and comes back still counts as moved. A first box of 0.2 by 0.1 and
// a farthest shift of 0.05 give 0.05 / 0.2 = 0.25.
double movedOf(const std::vector<normBox>& boxes) {
  if (boxes.size() < 2) return 0;
  const normBox& first = boxes.front();
  const double side = std::max({first.W, first.H, 0.001});
  double far = 0;
  for (std::size_t i = 1; i < boxes.size(); ++i)
    far = std::max(far, std::hypot(centreX(boxes[i]) - centreX(first), centreY(boxes[i]) - centreY(first)) / side);
  return roundPlaces(far, 2);
}

// The height ffmpeg scales the camera's picture to at this width (even, nearest); 0 when its size is
// not known.
std::size_t expectedHeight(const Camera& cam, int width) {
  // Rounding half the height and then doubling it keeps the result even, like the scale filter's
  // -2. A 1920 by 1080 camera at width 832 gives 234 * 2 = 468.
  if (cam.Features.Width <= 0 || cam.Features.Height <= 0) return 0;
  return static_cast<std::size_t>(
             std::llround(static_cast<double>(width) * cam.Features.Height / (2.0 * cam.Features.Width))) *
         2;
}

}  // namespace

std::pair<std::size_t, std::size_t> frameCount(std::size_t length, std::size_t wanted, int width,
                                               std::size_t expected) {
  // The frame count comes from the output's length alone, which may fit more than one count: k frames
  // of an even height H also read as 2k frames of H / 2. The camera's known shape settles that; without
  // it, the most frames that fit.
  std::pair<std::size_t, std::size_t> first{0, 0};
  // One frame of 832 by 468 is 1168128 bytes, which also divides into three frames of height 156
  // or two of 234. With 468 expected the loop goes on to k = 1 and returns (1, 468); with nothing
  // expected the answer is (3, 156).
  for (std::size_t k = wanted; k >= 1 && width > 0; --k) {
    const std::size_t unit = static_cast<std::size_t>(width) * k * 3;
    if (length == 0 || length % unit != 0) continue;
    const std::size_t h = length / unit;
    if (expected == 0 || h == expected) return {k, h};
    if (first.first == 0) first = {k, h};
  }
  return first;
}

// Greedy: each detection, in the order given, goes to the best-scoring group of its label that has
// not yet taken one from this frame. It is compared with the group's latest box, not its best one,
// so a moving thing can be followed across the picture.
std::vector<seenObj> groupFrames(const std::vector<std::vector<objDet>>& frames) {
  struct grp {
    seenObj o;
    std::vector<normBox> boxes;
  };
  std::vector<grp> groups;
  std::vector<char> joined;  // per group: joined in the frame at hand
  for (std::size_t fi = 0; fi < frames.size(); ++fi) {
    joined.assign(groups.size(), 0);
    for (const objDet& d : frames[fi]) {
      std::size_t best = groups.size();
      double bestScore = 0;
      for (std::size_t g = 0; g < groups.size(); ++g) {
        if (joined[g] || groups[g].o.Label != d.Label) continue;
        const double s = matchScore(groups[g].boxes.back(), d.Box);
        if (best == groups.size() || s > bestScore) best = g, bestScore = s;
      }
      if (best == groups.size() || bestScore <= 0) {
        best = groups.size();
        groups.push_back({.o = {.Label = d.Label, .Sub = d.Sub}, .boxes = {}});
        // joined must grow with groups, as both are indexed by the same g for the rest of the
        // frame.
        joined.push_back(0);
      }
      grp& g = groups[best];
      joined[best] = 1;
      g.boxes.push_back(d.Box);
      ++g.o.Frames;
      // Score, box and frame number change together. A better detection without a sub-label leaves
      // the earlier sub-label in place.
      if (d.Score > g.o.Score) {
        g.o.Score = d.Score;
        g.o.box = d.Box;
        g.o.frame = static_cast<int>(fi);
        if (!d.Sub.empty()) g.o.Sub = d.Sub;
      }
    }
  }
  std::vector<seenObj> out;
  out.reserve(groups.size());
  for (grp& g : groups) {
    g.o.Moved = movedOf(g.boxes);
    g.o.Box = roundBox(g.o.box);
    out.push_back(std::move(g.o));
  }
  std::stable_sort(out.begin(), out.end(), [](const seenObj& a, const seenObj& b) {
    const int ra = labelRank(a.Label), rb = labelRank(b.Label);
    if (ra != rb) return ra > rb;
    return a.Score > b.Score;
  });
  return out;
}

std::optional<seenObj> mainSubject(const std::vector<seenObj>& objects) {
  if (objects.empty()) return std::nullopt;
  // The order of the list is not enough, since groupFrames sorts without regard to parked objects.
  // Between objects of equal rank a moving one at 0.6 beats a parked one at 0.9; full ties keep
  // the earlier object.
  const seenObj* choice = &objects.front();
  for (std::size_t i = 1; i < objects.size(); ++i) {
    const seenObj& o = objects[i];
    const int ro = labelRank(o.Label), rc = labelRank(choice->Label);
    if (ro > rc) {
      choice = &o;
    } else if (ro == rc) {
      const bool parkedChoice = isParked(*choice), parkedNew = isParked(o);
      if (parkedChoice && !parkedNew) {
        choice = &o;
      } else if (parkedChoice == parkedNew && o.Score > choice->Score) {
        choice = &o;
      }
    }
  }
  return *choice;
}

// Judges place only and ignores Moved: a parked object near the area stays in, which the parked
// verdict of localJunk depends on.
std::vector<seenObj> movers(const std::vector<seenObj>& objects, std::optional<normBox> area) {
  if (!area) return objects;
  const normBox near = grownArea(*area);
  std::vector<seenObj> out;
  for (const seenObj& o : objects)
    if (overlaps(o.box, near)) out.push_back(o);
  return out;
}

seenJunk localJunk(const eventSeen* seen, const MotionFeat* f, std::optional<normBox> area,
                   const std::vector<normBox>& parked, bool labelled) {
  if (!seen || seen->Frames < 2 || !f) return {};
  // A person walking anywhere outside the motion is real whatever the motion looks like.
  if (area) {
    const normBox near = grownArea(*area);
    for (const seenObj& o : seen->Objects)
      if (o.Label == "person" && o.Frames >= 2 && !isParked(o) && !overlaps(o.box, near)) return {};
  }
  const std::vector<seenObj> considered = movers(seen->Objects, area);
  if (!considered.empty()) {
    for (const seenObj& o : considered)
      if (o.Label != "vehicle" || o.Frames < 2 || o.Moved >= 0.1) return {};
    if (f->Travel >= 0.06) return {};
    // The objects were chosen with the grown area, so at least one vehicle must also overlap the
    // area itself; a parked car merely beside the motion does not explain it.
    bool underMotion = !area;
    for (const seenObj& o : considered) {
      if (std::none_of(parked.begin(), parked.end(), [&](const normBox& p) { return iou(o.box, p) > 0.4; })) return {};
      if (area && overlaps(o.box, *area)) underMotion = true;
    }
    if (!underMotion) return {};
    return {.junk = true, .reason = "parked", .sure = kJunkSure};
  }
  // Reached when nothing was found near the motion; with an area given, the record may still hold
  // objects farther off.
  if (f->Travel >= 0.05 || f->Area >= 0.1) return {};
  const JunkVerdict jv = junkScore(*f, nullptr, 0);
  if (labelled && !(jv.score >= 0.75 && (f->Bright > 0.3 || f->Blown > 0.4))) return {};
  return {.junk = true, .reason = jv.reason, .sure = kJunkSure};
}

eventFramePick pickEventFrames(double length, const std::array<double, 3>& positions) {
  eventFramePick pick;
  // At 4 seconds n is 20 and last is 19, so position 0.5 gives frame 10 at 2.0 seconds and
  // position 1 gives frame 19 at 3.8. A clip too short for two frames gives frame 0 for every
  // position.
  const long n = std::lround(length * kFramesPerSecond);
  const long last = n < 2 ? 0 : n - 1;
  for (double p : positions) {
    const long i = std::clamp(std::lround(static_cast<double>(last) * p), 0L, last);
    // A repeated number would raise the count of wanted frames above what ffmpeg delivers, as
    // select passes a frame once.
    if (std::find(pick.frames.begin(), pick.frames.end(), i) != pick.frames.end()) continue;
    pick.frames.push_back(static_cast<int>(i));
    pick.times.push_back(static_cast<double>(i) / kFramesPerSecond);
    pick.terms.push_back(fmt::format("eq(n\\,{})", i));
  }
  return pick;
}

int eventFrameWidth(const Camera& cam) {
  const double aspect = cam.Features.Width > 0 && cam.Features.Height > 0
                            ? static_cast<double>(cam.Features.Width) / cam.Features.Height
                            : 16.0 / 9;
  return aspect > kWideAspect ? kWideWidth : kNarrowWidth;
}

std::vector<std::string> eventFrameArgs(const std::string& clip, double start, double length,
                                        const std::vector<std::string>& terms, int width) {
  std::vector<std::string> args{"-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "2"};
  // -ss and -t stand before -i and so act on the input: select counts from the seek point, which
  // the numbers of pickEventFrames refer to.
  if (start > 0) args.insert(args.end(), {"-ss", fmt::format("{:.2f}", start)});
  std::string select;
  for (const std::string& t : terms) select += (select.empty() ? "" : "+") + t;
  // fps must come before select, since the numbers count frames at five a second, not the clip's
  // own. passthrough keeps ffmpeg from repeating frames to fill the gaps select leaves.
  args.insert(args.end(), {"-t", fmt::format("{:.2f}", length), "-i", clip, "-an", "-vf",
                           fmt::format("fps=5,select='{}',scale={}:-2:flags=area", select, width), "-fps_mode",
                           "passthrough"});
  // ffmpeg would otherwise decode the clip to its end after the last frame picked.
  args.insert(args.end(), {"-frames:v", std::to_string(terms.size()), "-f", "rawvideo", "-pix_fmt", "bgr24", "pipe:1"});
  return args;
}

Result<clipObjects> LocalEvents::eventObjects(const Ctx& ctx, const Camera& cam, const std::string& clip,
                                              const std::array<double, 3>& positions, double seek, double duration) {
  const TimePoint t0 = s_.time.steady();
  eventFramePick pick = pickEventFrames(duration, positions);
  const int W = eventFrameWidth(cam);
  const std::size_t wanted = pick.frames.size();

  ChildSpec spec = s_.ffmpeg(eventFrameArgs(clip, seek, duration, pick.terms, W));
  spec.errLimit = 1024;
  spec.captureOutput = true;
  // Three frames at width 832 allow 3 * 832 * 832 * 4 * 3 = 24920064 bytes. wanted comes first so
  // that the product is formed in std::size_t, not int.
  spec.outputLimit = wanted * W * W * kMaxFrameShape * 3;
  auto run = runChild(ctx, spec);
  if (!run) return fail(fmt::format("frames: {}", run.error().message()));
  if (auto how = run->err(); how && run->out.empty())
    return fail(std::string(trimSpaceASCII(fmt::format("frames: {} {}", how->message(), lastLines(run->errTail, 1)))));

  const auto [k, H] = frameCount(run->out.size(), wanted, W, expectedHeight(cam, W));
  if (k == 0 || H < kMinFrameHeight) return fail("frames: nothing decoded");

  std::vector<Zone> privacy;
  for (const Zone& z : cam.Zones)
    if (z.Kind == "privacy" && z.Points.size() > 2) privacy.push_back(z);

  LocalDetector* local = s_.local ? s_.local() : nullptr;
  if (!local) return fail("the object recogniser is not available");

  // The frames are read where ffmpeg's output lies: each picture is its stretch of the one buffer.
  auto buf = std::make_shared<std::string>(std::move(run->out));
  const std::size_t frameBytes = static_cast<std::size_t>(W) * H * 3;
  clipObjects out;
  out.pictures.reserve(k);
  std::vector<std::vector<objDet>> dets;
  dets.reserve(k);
  for (std::size_t j = 0; j < k; ++j) {
    // The picture is given a share in buf, which therefore outlives this method. It is kept only
    // after the detector has had it, so whatever is painted into it also shows in the returned
    // picture.
    bgrImg img{W, static_cast<int>(H), pixBuf::shared(buf, j * frameBytes, frameBytes)};
    auto found = local->DetectTimed(ctx, &img, privacy, 0);
    if (!found) return fail(std::move(found.error()));
    dets.push_back(std::move(found->objects));
    out.pictures.push_back(std::move(img));
  }

  // ffmpeg writes frames in clip order, while the positions may come in any order; unsorted times
  // would sit beside the wrong pictures. k is at most wanted, so resize only cuts off the last
  // times when fewer frames arrived.
  std::sort(pick.times.begin(), pick.times.end());
  pick.times.resize(k);
  out.times = std::move(pick.times);
  out.seen = {.By = "local",
              .Frames = static_cast<int>(k),
              .Ms = std::chrono::duration_cast<std::chrono::milliseconds>(s_.time.steady() - t0).count(),
              .Objects = groupFrames(dets)};
  return out;
}

std::optional<normBox> LocalEvents::applySeen(const Camera& cam, int64_t id, const eventSeen& seen,
                                              std::optional<normBox> reference) {
  if (id <= 0) return std::nullopt;
  if (s_.setEventData) s_.setEventData(id, {{"seen", json::Raw{seenJSON(seen)}}});
  const auto subject = mainSubject(movers(seen.Objects, reference));
  if (!subject || subject->Score < 0.5) return std::nullopt;
  const auto& wanted = cam.Detect.Objects;
  // A subject the camera does not ask for does not name the event, yet its box is still returned
  // when there is a reference.
  const bool allowed = wanted.empty() || std::any_of(wanted.begin(), wanted.end(), [&](const std::string& o) {
                         return equalFoldASCII(o, subject->Label);
                       });
  if (allowed && s_.nameEvent) s_.nameEvent(id, subject->Label, subject->Sub, reference.has_value(), subject->Score);
  if (!reference) return std::nullopt;
  return subject->box;
}

void LocalEvents::tagEventZones(const Camera& cam, int64_t id, const std::vector<std::pair<double, double>>& points) {
  // The qualified name is needed: plain tagEventZones would find this method.
  wv::tagEventZones(s_.db, s_.addZones, cam, id, points);
}

void LocalEvents::detectLocalSnapshot(const Ctx& ctx, int64_t id, const Camera& cam, std::string_view jpeg) {
  auto img = bgrFromJPEG(jpeg);
  if (!img) return;
  LocalDetector* local = s_.local ? s_.local() : nullptr;
  if (!local) return;
  auto found = local->DetectTimed(ctx, &*img, {}, 0);
  if (!found) {
    logf("object recogniser: {}", found.error());
    return;
  }
  const eventSeen seen{.By = "local", .Frames = 1, .Ms = 0, .Objects = groupFrames({found->objects})};
  applySeen(cam, id, seen, std::nullopt);
}

seenJunk LocalEvents::localJunk(const eventSeen& seen, const MotionFeat* features, std::optional<normBox> motionBox,
                                const std::vector<normBox>& parked, bool labelled) {
  return wv::localJunk(&seen, features, motionBox, parked, labelled);
}

bool LocalEvents::recentAnimals(std::string_view camera) {
  return animals_.recentAnimals(s_.db, camera, s_.time.wallMs());
}

}  // namespace wv
