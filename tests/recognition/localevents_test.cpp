// What the local recogniser sees in an event: frames picked from the clip, detections followed across
// frames, the main subject and the objects near the motion, the rule-based junk verdict, the stored
// record read back, the naming of the event, and the clip road on real ffmpeg runs against the
// stand-in recogniser.
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "app/wire_events.h"
#include "app_fixture.h"
#include "base/process.h"
#include "base/tasks.h"
#include "core/camera.h"
#include "events/event.h"
#include "fake_time.h"
#include "fakes/fake_recogniser/recogniser.h"
#include "fakes/fake_registry.h"
#include "fakes/threaded_server.h"
#include "motion/features.h"
#include "recognition/localdet.h"
#include "recognition/localevents.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// Follows detections from single frames to a named event, first function by function on hand-made
// values and then as a whole. groupFrames joins the detections of several frames into followed
// objects, movers and mainSubject narrow those down, localJunk gives the junk verdict, and
// applySeen stores the record and names the event. SeenRig writes down the calls LocalEvents
// makes, so their order and arguments can be compared as text. ClipRoad adds a real detector
// client and real ffmpeg runs, and needs its Refresh to succeed before a clip can be looked at.
objDet seenDet(std::string label, double score, normBox box, std::string sub = "") {
  return objDet{.Label = std::move(label), .Sub = std::move(sub), .Class = "", .Score = score, .Box = box};
}

// Fills both forms of the box: Box, which goes into the stored record, and box, which the geometry
// works on. A test that set only one of them would have the two disagree.
seenObj followed(std::string label, double score, int frames, double moved, normBox box = {0.4, 0.4, 0.1, 0.1}) {
  return seenObj{.Label = std::move(label), .Score = score, .Box = box.slice(), .Frames = frames, .Moved = moved,
                 .box = box};
}

// label/frames/moved/score@frame of each object, in order.
std::string followedText(const std::vector<seenObj>& objs) {
  std::vector<std::string> out;
  // The sub-label is joined to the label by a colon and left out when empty, so an object without
  // one reads "person/3/0.25/0.9@1".
  for (const seenObj& o : objs)
    out.push_back(fmt::format("{}{}/{}/{}/{}@{}", o.Label, o.Sub.empty() ? "" : ":" + o.Sub, o.Frames, o.Moved,
                              o.Score, o.frame));
  return fmt::format("{}", fmt::join(out, " "));
}

TEST(GroupFrames, JoinsDetectionsAcrossFrames) {
  struct Case {
    const char* name;
    std::vector<std::vector<objDet>> frames;
    std::string want;
  };
  const normBox a{0.1, 0.1, 0.2, 0.4};
  // Moved is the way travelled divided by a side of the first box. In the first case x goes from
  // 0.1 to 0.2 and the 0.4 side gives 0.25. Joining by distance ends short of three sides: 0.25 /
  // 0.1 = 2.5 joins, 0.375 / 0.125 = 3 does not. Those eighths are exact in binary, so the limit
  // itself is tested. With two people, the box at 0.17 is nearer to 0.15 than to 0.1 and joins the
  // second: 0.02 / 0.4 = 0.05.
  const std::vector<Case> cases{
      {"overlapping boxes are one object; moved in first-box sides",
       {{seenDet("person", 0.8, a)}, {seenDet("person", 0.9, {0.15, 0.1, 0.2, 0.4})}, {seenDet("person", 0.7, {0.2, 0.1, 0.2, 0.4})}},
       "person/3/0.25/0.9@1"},
      {"boxes apart but within three sides join by distance",
       {{seenDet("vehicle", 0.6, {0, 0, 0.1, 0.1})}, {seenDet("vehicle", 0.6, {0.25, 0, 0.1, 0.1})}},
       "vehicle/2/2.5/0.6@0"},
      {"three sides away starts a new object",
       {{seenDet("vehicle", 0.6, {0, 0, 0.125, 0.125})}, {seenDet("vehicle", 0.5, {0.375, 0, 0.125, 0.125})}},
       "vehicle/1/0/0.6@0 vehicle/1/0/0.5@1"},
      {"two people in one frame are two objects even overlapping; the next frame joins the closer",
       {{seenDet("person", 0.8, a), seenDet("person", 0.7, {0.15, 0.1, 0.2, 0.4})},
        {seenDet("person", 0.75, {0.17, 0.1, 0.2, 0.4})}},
       "person/1/0/0.8@0 person/2/0.05/0.75@1"},
      {"labels never join; the higher label rank comes first",
       {{seenDet("vehicle", 0.9, a), seenDet("animal", 0.95, a), seenDet("person", 0.5, a)}},
       "person/1/0/0.5@0 vehicle/1/0/0.9@0 animal/1/0/0.95@0"},
      {"the sub-label follows each raise of the best score that has one",
       {{seenDet("vehicle", 0.6, a, "Car")}, {seenDet("vehicle", 0.8, a)}, {seenDet("vehicle", 0.7, a, "Truck")}},
       "vehicle:Car/3/0/0.8@1"},
      {"a later raise with a sub-label replaces it",
       {{seenDet("vehicle", 0.6, a, "Car")}, {seenDet("vehicle", 0.9, a, "Truck")}}, "vehicle:Truck/2/0/0.9@1"},
      {"nothing seen", {{}, {}, {}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(followedText(groupFrames(c.frames)), c.want) << c.name;
}

TEST(GroupFrames, KeepsTheBestBoxUnroundedAndItsRoundedForm) {
  // Two of the numbers change when rounded to four places, 0.123456 to 0.1235 and 0.30006 to
  // 0.3001, so mixing up the two forms would show. The better score is in the second frame, so the
  // first frame's box must be replaced.
  const normBox best{0.123456, 0.2, 0.30006, 0.4};
  auto objs = groupFrames({{seenDet("person", 0.5, {0.1, 0.2, 0.3, 0.4})}, {seenDet("person", 0.9, best)}});
  ASSERT_EQ(objs.size(), 1u);
  EXPECT_EQ(objs[0].box, best);
  EXPECT_EQ(objs[0].Box, (std::array<double, 4>{0.1235, 0.2, 0.3001, 0.4}));
}

TEST(MainSubject, ChoosesByRankThenMovingThenScore) {
  struct Case {
    const char* name;
    std::vector<seenObj> objs;
    int want;  // index, -1: none
  };
  // A higher rank settles it whatever the score. Within one rank, an object that is not parked
  // beats a parked one, and the score decides between equals. A move of 0.1 still counts as parked
  // here: with it a score of 0.9 loses to 0.4 from a single frame, and one frame can't show that
  // something stood still. On a full tie the earlier object stays, so the order of the list
  // matters.
  const std::vector<Case> cases{
      {"empty", {}, -1},
      {"higher rank wins over score", {followed("vehicle", 0.9, 3, 1), followed("person", 0.5, 1, 0)}, 1},
      {"lower rank never replaces", {followed("person", 0.3, 1, 0), followed("vehicle", 0.99, 3, 1)}, 0},
      {"moving beats parked", {followed("vehicle", 0.9, 3, 0.05), followed("vehicle", 0.6, 3, 0.5)}, 1},
      {"single frame beats parked", {followed("vehicle", 0.9, 2, 0.1), followed("vehicle", 0.4, 1, 0)}, 1},
      {"parked never beats moving", {followed("vehicle", 0.5, 3, 0.5), followed("vehicle", 0.9, 3, 0.05)}, 0},
      {"both moving: higher score", {followed("person", 0.6, 2, 1), followed("person", 0.8, 2, 1)}, 1},
      {"both parked: higher score", {followed("vehicle", 0.6, 2, 0), followed("vehicle", 0.8, 3, 0.1)}, 1},
      {"equal score keeps the first", {followed("person", 0.8, 2, 1), followed("person", 0.8, 2, 1)}, 0},
  };
  for (const Case& c : cases) {
    auto got = mainSubject(c.objs);
    // Presence is asserted first, because a want of -1 must never be used as an index below.
    ASSERT_EQ(got.has_value(), c.want >= 0) << c.name;
    if (got) {
      EXPECT_EQ(followedText({*got}), followedText({c.objs[c.want]})) << c.name;
    }
  }
}

TEST(Movers, KeepsObjectsOverlappingTheGrownArea) {
  // The area (0.25, 0.25, 0.5, 0.5) grows to 0.125..0.875 both ways; the sides are strict.
  const std::vector<seenObj> objs{followed("person", 0.9, 1, 0, {0.8, 0.4, 0.1, 0.1}),
                                  followed("person", 0.8, 1, 0, {0.875, 0.4, 0.1, 0.1}),
                                  followed("person", 0.7, 1, 0, {0, 0.4, 0.125, 0.1}),
                                  followed("person", 0.6, 1, 0, {0.4, 0.05, 0.1, 0.1}),
                                  followed("person", 0.5, 1, 0, {0.4, 0, 0.1, 0.125})};
  // The scores serve as names for the objects. 0.9 starts at x 0.8, inside the edge at 0.875, and
  // 0.6 reaches down to y 0.15, past the edge at 0.125. The other three just touch an edge and are
  // dropped.
  std::vector<double> kept;
  for (const seenObj& o : movers(objs, normBox{0.25, 0.25, 0.5, 0.5})) kept.push_back(o.Score);
  EXPECT_EQ(kept, (std::vector<double>{0.9, 0.6}));
  // Without a motion area there is nothing to measure against, so all objects are kept.
  EXPECT_EQ(movers(objs, std::nullopt).size(), objs.size());
}

TEST(LocalJunk, TheRuleLadder) {
  const normBox motion{0.4, 0.4, 0.2, 0.2};
  const normBox car{0.42, 0.42, 0.1, 0.1};
  // The boxes share 0.1 × 0.07 = 0.007 of a union of 0.013. The case with the box at y 0.5 shares
  // only 0.002 of 0.018, about 0.11, and no longer counts as the same car.
  const std::vector<normBox> parkedCars{{0.42, 0.45, 0.1, 0.1}};  // IoU with car 0.54
  MotionFeat still;
  still.Travel = 0.02;
  still.Area = 0.04;
  still.Frames = 3;
  still.Active = 0;  // the junk score: "other" at 0.5
  // Each variant is a copy with little changed, so a different verdict can be put down to that
  // change. Here it is the travel, 0.06 in place of 0.02.
  MotionFeat moving = still;
  moving.Travel = 0.06;
  MotionFeat headlights = still;
  headlights.Flash = 0.6;
  headlights.Active = 0.1;
  headlights.Bright = 0.5;  // the junk score: "headlights" at 0.97
  MotionFeat darkHeadlights = headlights;
  darkHeadlights.Bright = 0.1;
  MotionFeat large = still;
  large.Area = 0.1;

  // Three frames unless told otherwise. The snapshot case passes 1, since one picture can't show
  // that a car stayed where it was.
  auto rec = [](std::vector<seenObj> objs, int frames = 3) {
    return eventSeen{.By = "local", .Frames = frames, .Ms = 0, .Objects = std::move(objs)};
  };
  // Moved 0.05 counts as parked. The case with 0.1 does not, although mainSubject still treats 0.1
  // as parked: the two limits differ at that value.
  const seenObj parkedCar = followed("vehicle", 0.8, 3, 0.05, car);
  struct Case {
    const char* name;
    std::optional<eventSeen> seen;
    const MotionFeat* feat;
    std::optional<normBox> area;
    std::vector<normBox> parked;
    // An event that already has a label needs more evidence: with nothing seen, a junk score of
    // 0.5 is not enough, and 0.97 is enough only when the picture is bright.
    bool labelled;
    std::string want;  // "reason sure" or "" for not junk
  };
  // Two roads lead to junk: a parked car under still motion, or nothing seen in a small, still
  // motion. A person who walks blocks the first even far from the motion; one who stands far off
  // does not. The car at x 0.61 begins just past the motion's right edge at 0.6, so it is near but
  // not under it. The verdict is 0.9 sure on both roads, whether the junk score was 0.5 or 0.97.
  const std::vector<Case> cases{
      {"a parked car under still motion", rec({parkedCar}), &still, motion, parkedCars, false, "parked 0.9"},
      {"the same without a motion area", rec({parkedCar}), &still, std::nullopt, parkedCars, false, "parked 0.9"},
      {"the same car with travel 0.06", rec({parkedCar}), &moving, motion, parkedCars, false, ""},
      {"the car moved 0.1", rec({followed("vehicle", 0.8, 3, 0.1, car)}), &still, motion, parkedCars, false, ""},
      {"the car in one frame only", rec({followed("vehicle", 0.8, 1, 0, car)}), &still, motion, parkedCars, false, ""},
      {"no parked-car box under it", rec({parkedCar}), &still, motion, {{0.42, 0.5, 0.1, 0.1}}, false, ""},
      {"the car only near the motion, not under it", rec({followed("vehicle", 0.8, 3, 0.05, {0.61, 0.42, 0.1, 0.1})}),
       &still, motion, {{0.61, 0.42, 0.1, 0.1}}, false, ""},
      {"a walking person anywhere", rec({parkedCar, followed("person", 0.7, 2, 0.5, {0, 0, 0.05, 0.1})}), &still,
       motion, parkedCars, false, ""},
      {"a walking person without an area", rec({followed("person", 0.7, 2, 0.5)}), &still, std::nullopt, {}, false, ""},
      {"a standing person far away does not count", rec({parkedCar, followed("person", 0.7, 2, 0.05, {0, 0, 0.05, 0.1})}),
       &still, motion, parkedCars, false, "parked 0.9"},
      {"a snapshot record", rec({parkedCar}, 1), &still, motion, parkedCars, false, ""},
      {"no motion features", rec({parkedCar}), nullptr, motion, parkedCars, false, ""},
      {"nothing seen, still and small: the junk score's reason", rec({}), &still, motion, {}, false, "other 0.9"},
      {"nothing seen but travelling", rec({}), &moving, motion, {}, false, ""},
      {"nothing seen but large", rec({}), &large, motion, {}, false, ""},
      {"nothing seen, labelled, a weak junk score", rec({}), &still, motion, {}, true, ""},
      {"nothing seen, labelled, sure and bright", rec({}), &headlights, motion, {}, true, "headlights 0.9"},
      {"nothing seen, labelled, sure but dark", rec({}), &darkHeadlights, motion, {}, true, ""},
      {"no record", std::nullopt, &still, motion, {}, false, ""},
  };
  for (const Case& c : cases) {
    // A missing record is passed as a null pointer, which is a different input from a record
    // without objects: the first is not junk, the second can be.
    const seenJunk j = localJunk(c.seen ? &*c.seen : nullptr, c.feat, c.area, c.parked, c.labelled);
    EXPECT_EQ(j.junk ? fmt::format("{} {}", j.reason, j.sure) : "", c.want) << c.name;
  }
}

TEST(EventFrames, PositionsAndFrameNumbers) {
  struct PosCase {
    bool still;
    double at;
    std::array<double, 3> want;
  };
  // Without a still moment the three positions are fixed. With one, it is cut to 0..1 and takes
  // the place of the nearest position: 1.7 becomes 1 and replaces 0.8, and 0.6 replaces 0.5. 0.35
  // lies midway between 0.2 and 0.5 and takes the earlier place.
  for (const PosCase& c : std::vector<PosCase>{{false, 0.9, {0.2, 0.5, 0.8}},
                                               {true, 1.7, {0.2, 0.5, 1}},
                                               {true, -0.3, {0, 0.5, 0.8}},
                                               {true, 0.6, {0.2, 0.6, 0.8}},
                                               {true, 0.35, {0.35, 0.5, 0.8}}})
    EXPECT_EQ(eventFramePositions(c.still, c.at), c.want) << c.still << " " << c.at;

  struct PickCase {
    double length;
    std::array<double, 3> positions;
    std::vector<int> frames;
    std::vector<double> times;
  };
  // At five frames a second, 10 s has 50 frames, numbered to 49. Position 0.2 gives 9.8, so frame
  // 10, and its time is 10 / 5 = 2 s. A length of 0.4 s has two frames: 0.5 and 0.8 both land on
  // frame 1, which is listed once.
  for (const PickCase& c : std::vector<PickCase>{
           {10, {0.2, 0.5, 0.8}, {10, 25, 39}, {2, 5, 7.8}},  // 24.5 rounds away from zero
           {0.1, {0.2, 0.5, 0.8}, {0}, {0}},                   // one frame: every position is frame 0
           {0.4, {0.2, 0.5, 0.8}, {0, 1}, {0, 0.2}},            // two positions on one frame
           {4, {0.8, 0, 1}, {15, 0, 19}, {3, 0, 3.8}},          // the given order; times sorted later
       }) {
    const eventFramePick p = pickEventFrames(c.length, c.positions);
    EXPECT_EQ(p.frames, c.frames) << c.length;
    EXPECT_EQ(p.times, c.times) << c.length;
    ASSERT_EQ(p.terms.size(), p.frames.size());
    // The string holds one backslash before the comma. It is meant for ffmpeg, where a bare comma
    // separates one filter from the next.
    EXPECT_EQ(p.terms[0], fmt::format("eq(n\\,{})", c.frames[0]));
  }
}

TEST(EventFrames, TheFfmpegArgumentsAndTheWidth) {
  // Seek and length are written with two decimals, so 1.234 becomes 1.23. The frame limit is the
  // number of select terms, here 2. A height of -2 lets ffmpeg work out an even height that keeps
  // the shape, and passthrough stops it from repeating or dropping frames to even out the gaps
  // between the chosen ones.
  EXPECT_EQ(eventFrameArgs("/m/clip.mp4", 1.234, 6, {"eq(n\\,6)", "eq(n\\,15)"}, 832),
            (std::vector<std::string>{"-hide_banner", "-loglevel", "error", "-nostdin", "-threads", "2", "-ss", "1.23",
                                      "-t", "6.00", "-i", "/m/clip.mp4", "-an", "-vf",
                                      "fps=5,select='eq(n\\,6)+eq(n\\,15)',scale=832:-2:flags=area", "-fps_mode",
                                      "passthrough", "-frames:v", "2", "-f", "rawvideo", "-pix_fmt", "bgr24", "pipe:1"}));
  // Index 6 is where -ss stands in the list above; with a seek of 0 the length option moves up
  // into its place.
  EXPECT_EQ(eventFrameArgs("c.mkv", 0, 0.1, {"eq(n\\,0)"}, 1536)[6], "-t") << "no seek at the start";

  Camera cam;
  EXPECT_EQ(eventFrameWidth(cam), 832);  // size not known: 16:9
  // The ratio has to be above 2.3: 2300 × 1000 is exactly that and stays at 832, 2310 × 1000 goes
  // to 1536. A height of 0 means the size is not known, so 3840 × 0 is treated as 16:9 and not
  // divided.
  for (auto [w, h, want] : std::vector<std::tuple<int, int, int>>{{1920, 1080, 832}, {2300, 1000, 832},
                                                                   {2310, 1000, 1536}, {3840, 0, 832}}) {
    cam.Features.Width = w, cam.Features.Height = h;
    EXPECT_EQ(eventFrameWidth(cam), want) << w << "x" << h;
  }
}

TEST(EventFrames, TheFrameCountFromTheOutputLength) {
  // Raw video carries no sizes, so the number of frames and their height have to be worked out
  // from the length. A row is 832 × 3 = 2496 bytes and a 16:9 frame has 468 rows.
  const std::size_t frame = 832 * 468 * 3;
  struct Case {
    std::size_t length, wanted, expected;
    std::pair<std::size_t, std::size_t> want;
  };
  // One frame of 468 rows is as long as three of 156, so without the expected height a clip that
  // ended early would be read as three flat pictures. Two frames are 936 rows; 500 doesn't divide
  // that, so the three wanted frames get 312 each. A length that is not made of whole rows gives
  // no frames at all.
  for (const Case& c : std::vector<Case>{
           {3 * frame, 3, 468, {3, 468}},
           {3 * frame, 3, 0, {3, 468}},
           {1 * frame, 3, 468, {1, 468}},  // the known shape tells one frame from three of a third
           {1 * frame, 3, 0, {3, 156}},    // unknown: the most frames that fit
           {2 * frame, 3, 468, {2, 468}},
           {2 * frame, 3, 500, {3, 312}},  // no fit of the known shape: the most frames that fit
           {frame - 1, 3, 468, {0, 0}},
           {0, 3, 468, {0, 0}},
       })
    EXPECT_EQ(frameCount(c.length, c.wanted, 832, c.expected), c.want) << c.length << " " << c.expected;
}

TEST(SeenRecord, StoredAndReadBack) {
  eventSeen s{.By = "local", .Frames = 3, .Ms = 41, .Objects = {}};
  s.Objects.push_back(followed("person", 0.9, 3, 0.25, {0.123456, 0.2, 0.3, 0.4}));
  s.Objects.push_back(followed("vehicle", 0.5, 1, 0, {0.5, 0.5, 0.2, 0.1}));
  s.Objects[1].Sub = "Car";
  const std::string text = seenJSON(s);
  // The text is compared byte for byte, so key order counts as well. An empty sub-label is left
  // out, while a move of 0 is written.
  EXPECT_EQ(text, R"({"by":"local","frames":3,"ms":41,"objects":[)"
                  R"({"label":"person","score":0.9,"box":[0.1235,0.2,0.3,0.4],"frames":3,"moved":0.25},)"
                  R"({"label":"vehicle","sub":"Car","score":0.5,"box":[0.5,0.5,0.2,0.1],"frames":1,"moved":0}]})");

  Event ev;
  ev.Data["seen"] = json::Raw{text};
  auto back = seenOf(ev);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->By, "local");
  EXPECT_EQ(back->Frames, 3);
  EXPECT_EQ(back->Ms, 0) << "not read back";
  ASSERT_EQ(back->Objects.size(), 2u);
  EXPECT_EQ(followedText(back->Objects), "person/3/0.25/0.9@0 vehicle:Car/1/0/0.5@0");
  // The record holds the rounded box, so after reading back the unrounded form is gone and both
  // boxes carry 0.1235.
  EXPECT_EQ(back->Objects[0].box, (normBox{0.1235, 0.2, 0.3, 0.4}));
  EXPECT_EQ(back->Objects[0].Box, (std::array<double, 4>{0.1235, 0.2, 0.3, 0.4}));

  // Mistyped values read as zero or empty; elements that are not objects are skipped.
  ev.Data["seen"] = json::Raw{R"({"by":"local","frames":"3","objects":[{"label":5,"score":"x","box":[1,2],"moved":true,"frames":2},7]})"};
  back = seenOf(ev);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Frames, 0);
  ASSERT_EQ(back->Objects.size(), 1u);
  // The label 5 reads as empty, the score "x" and the move true as 0, and the frame count 2
  // survives because it is a number. The 7 after the object is skipped. A box of two numbers gives
  // one that can't be used, not a failed record.
  EXPECT_EQ(followedText(back->Objects), "/2/0/0@0");
  EXPECT_FALSE(back->Objects[0].box.usable());

  // A record needs a "by" that is not empty. Without it, or when the text is another JSON type or
  // doesn't parse, the event counts as having no record.
  for (const char* none : {R"({"frames":3})", R"({"by":""})", "null", "[]", "\"local\"", "{"}) {
    ev.Data["seen"] = json::Raw{none};
    EXPECT_FALSE(seenOf(ev)) << none;
  }
  ev.Data.erase("seen");
  EXPECT_FALSE(seenOf(ev));
}

TEST(PixBuf, FramesShareOneBufferUntilOneIsResized) {
  // Twelve bytes are two frames of 2 × 1 pixels, three bytes a pixel: a takes bytes 0 to 5, b
  // takes 6 to 11.
  auto buf = std::make_shared<std::string>("abcdefghijkl");
  bgrImg a{2, 1, pixBuf::shared(buf, 0, 6)};
  bgrImg b{2, 1, pixBuf::shared(buf, 6, 6)};
  bgrImg past{1, 1, pixBuf::shared(buf, 9, 6)};  // cut to what the buffer holds
  EXPECT_EQ(past.pix.size(), 3u);
  // A start past the end gives an empty view, not a read outside the buffer.
  EXPECT_EQ(pixBuf::shared(buf, 13, 1).size(), 0u);

  b.pix[0] = 'X';  // painting a frame paints the buffer, and every copy of that frame
  bgrImg copy = b;
  EXPECT_EQ(*buf, "abcdefXhijkl");
  EXPECT_EQ(copy.pix.data(), b.pix.data());

  // Resizing keeps the first bytes, here "Xhi", but moves them to memory of their own. The 'Y'
  // written next therefore shows in the copy and not in the buffer.
  copy.pix.resize(3);  // its own bytes from now on
  copy.pix[1] = 'Y';
  EXPECT_FALSE(copy.pix.isShared());
  EXPECT_EQ(std::string(copy.pix.data(), copy.pix.data() + 3), "XYi");
  EXPECT_EQ(*buf, "abcdefXhijkl");
  // Byte 5 lies right before the painted byte 6, so this shows that painting b stayed within b.
  EXPECT_EQ(a.pix[5], 'f');
}

// LocalEvents with every call it makes recorded; the recogniser and ffmpeg as the test gives them.
struct SeenRig {
  std::string dir = makeTempDir("wv-seen");
  // The lambda returns a value, so it can use EXPECT but not ASSERT. When the database can't be
  // opened the pointer is null, and the failure has been reported by then.
  std::unique_ptr<DB> db = [this] {
    auto d = OpenDB(dir);
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : nullptr;
  }();
  FakeTime time;
  CallLog calls;
  // Null until a test sets it. The service looks it up at the time of each call, so ClipRoad can
  // put its detector here after objects has been built.
  LocalDetector* local = nullptr;
  // Declared last because it refers to the clock, the database and the call log. Members are built
  // in order and destroyed in reverse, so these outlive it.
  LocalEvents objects{LocalEvents::Services{
      .time = time,
      .db = *db,
      .local = [this] { return local; },
      .ffmpeg =
          [this](std::vector<std::string> args) {
            time.advance(40);  // the run takes its time
            return ChildSpec{.program = "ffmpeg", .args = std::move(args)};
          },
      .setEventData =
          [this](int64_t id, const std::map<std::string, json::Raw>& data) {
            for (const auto& [k, v] : data) calls.add(fmt::format("data {} {} {}", id, k, v.text));
          },
      .nameEvent =
          [this](int64_t id, const std::string& label, const std::string& sub, bool raise, double score) {
            calls.add(fmt::format("name {} {} {} {} {}", id, label, sub, raise, score));
          },
      .addZones = {},
  }};
  // The database is closed before its directory is removed, so no open file is left in a folder
  // being deleted.
  ~SeenRig() {
    db->close();
    std::filesystem::remove_all(dir);
  }
};

TEST(ApplySeen, StoresTheRecordAndNamesTheEventByItsMainSubject) {
  const normBox near{0.4, 0.4, 0.2, 0.2};
  const normBox carBox{0.45, 0.45, 0.1, 0.1};
  auto rec = [](std::vector<seenObj> objs) { return eventSeen{.By = "local", .Frames = 3, .Ms = 9, .Objects = std::move(objs)}; };
  seenObj car = followed("vehicle", 0.6, 3, 0.5, carBox);
  car.Sub = "Car";
  struct Case {
    const char* name;
    std::vector<std::string> objectList;
    eventSeen seen;
    std::optional<normBox> area;
    std::string naming;  // "" for none
    bool found;
  };
  // Naming asks for more than recording. The main subject has to be near the motion and score
  // enough: 0.6 does, 0.49 does not. Without an area the raise flag is false and no box comes
  // back. An object list that leaves the label out stops the naming, yet the box is still
  // returned, so the result can't be read as "was named".
  const std::vector<Case> cases{
      {"a moving vehicle near the motion raises the label", {}, rec({car}), near, "name 7 vehicle Car true 0.6", true},
      {"without an area only a sub-label may be filled", {}, rec({car}), std::nullopt, "name 7 vehicle Car false 0.6", false},
      {"the object list names it in any case", {"VEHICLE"}, rec({car}), near, "name 7 vehicle Car true 0.6", true},
      {"an object list without it leaves the event", {"person"}, rec({car}), near, "", true},
      {"a weak subject is only recorded", {}, rec({followed("vehicle", 0.49, 3, 0.5, carBox)}), near, "", false},
      {"nothing near the motion", {}, rec({followed("person", 0.9, 3, 0.5, {0, 0, 0.05, 0.1})}), near, "", false},
      {"nothing seen", {}, rec({}), near, "", false},
  };
  for (const Case& c : cases) {
    SeenRig rig;
    Camera cam;
    cam.Detect.Objects = c.objectList;
    auto got = rig.objects.applySeen(cam, 7, c.seen, c.area);
    // The record is written first and in every case, even with nothing seen; a naming call, if
    // there is one, follows it.
    std::vector<std::string> want{"data 7 seen " + seenJSON(c.seen)};
    if (!c.naming.empty()) want.push_back(c.naming);
    EXPECT_EQ(rig.calls.take(), want) << c.name;
    EXPECT_EQ(got.has_value(), c.found) << c.name;
    if (got) {
      EXPECT_EQ(*got, carBox) << c.name;
    }
  }

  SeenRig rig;
  // An id of 0 stands for no event: nothing is stored and no box comes back, although the same car
  // near the same motion gives one above.
  EXPECT_FALSE(rig.objects.applySeen(Camera{}, 0, rec({car}), near));
  EXPECT_EQ(rig.calls.size(), 0u) << "no event, nothing stored";
}

// The application's objects on stored events: the naming goes through the event manager to the row.
class SeenOnEvents : public AppFixture {
 protected:
  int64_t stored(const std::string& kind, const std::string& label) {
    auto r = app->db().execResult(
        "INSERT INTO events(camera,kind,label,score,start,end) VALUES('porch',?,?,0.3,1,2)", kind, label);
    EXPECT_TRUE(r) << r.error().message();
    // If the insert fails the id is 0, which applySeen takes as no event, so the checks that
    // follow fail too.
    return r ? r->lastInsertId : 0;
  }
  std::string row(int64_t id) {
    auto r = app->db().query<std::string, std::string, std::string, double>(
        "SELECT kind, label, sublabel, score FROM events WHERE id=?", id);
    if (!r || r->empty()) return "(none)";
    auto [kind, label, sub, score] = r->front();
    // An empty sub-label leaves two spaces in a row, which is why the expected texts below read
    // "person  0.3".
    return fmt::format("{} {} {} {}", kind, label, sub, score);
  }
};

TEST_F(SeenOnEvents, AMovingVehicleNearTheMotionNamesAMotionEvent) {
  seenObj car = followed("vehicle", 0.7, 3, 0.6, {0.45, 0.45, 0.1, 0.1});
  car.Sub = "Car";
  const eventSeen seen{.By = "local", .Frames = 3, .Ms = 12, .Objects = {car}};
  const normBox motion{0.4, 0.4, 0.2, 0.2};
  Camera cam;
  cam.ID = "porch";

  const int64_t plain = stored("motion", "motion");
  const int64_t person = stored("motion", "person");
  // The box comes back for both events, although only the first may be renamed: what is found and
  // what is named are decided apart.
  EXPECT_TRUE(app->objects->applySeen(cam, plain, seen, motion));
  EXPECT_TRUE(app->objects->applySeen(cam, person, seen, motion));
  // Kind, label, sub-label and score change together: the stored 0.3 gives way to the subject's
  // 0.7.
  EXPECT_EQ(row(plain), "object vehicle Car 0.7");
  EXPECT_EQ(row(person), "motion person  0.3") << "a person is never relabelled";
  // Loading the event afresh from the database shows that the record was saved with it, not just
  // handed on.
  auto ev = GetEvent(eventServices(*app), plain);
  ASSERT_TRUE(ev);
  auto back = seenOf(*ev);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Objects.size(), 1u);

  cam.Detect.Objects = {"person", "animal"};
  const int64_t left = stored("motion", "motion");
  EXPECT_TRUE(app->objects->applySeen(cam, left, seen, motion)) << "the subject's box all the same";
  EXPECT_EQ(row(left), "motion motion  0.3") << "the object list leaves vehicles out";
}

// ---- The clip road, on real ffmpeg runs against the stand-in recogniser ----

// Debian's ffmpeg runs these jobs at lowered priority: on a busy machine they take as long as they
// take, and this limit only ends a job that hangs.
constexpr auto kClipLimit = 240s;

// A clip of the size and length: a red 60 × 120 marker (a person to the stand-in) crossing the grey
// picture left to right at a sixth of its width a second, from x = 1/32 of it.
std::string makeMarkerClip(const std::string& dir, const std::string& name, int w, int h, double secs) {
  const std::string clip = dir + "/" + name;
  // The marker grows with the picture: 60 × 120 at 640 × 360, 120 × 133 at 1280 × 400. Both are
  // whole-number divisions, as are the start and the speed below, so at 640 wide it starts at 20
  // and moves 106 pixels a second, not 106.7.
  const int mw = w * 60 / 640, mh = h * 120 / 360;
  ChildSpec spec{.program = "ffmpeg",
                 .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                          fmt::format("color=c=0x808080:s={}x{}:r=25:d={}[bg];color=c=0xFF0000:s={}x{}:r=25:d={}[sq];"
                                      "[bg][sq]overlay=x='{}+t*{}':y={}[out0]",
                                      w, h, secs, mw, mh, secs, w / 32, w / 6, h / 3),
                          "-c:v", "libx264", "-g", "25", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "matroska", "-y", clip}};
  auto run = runChild(withTimeout(Ctx(), kClipLimit), spec);
  // gtest's ASSERT only works in functions that return nothing, so a failed run is reported here
  // and the path is returned all the same.
  EXPECT_TRUE(run && run->ok()) << (run ? run->errTail : run.error().message());
  return clip;
}

// Sets up the whole chain for each test: fake service, server, detector client and LocalEvents.
// The detector has its own fake clock, apart from the one in SeenRig that the ffmpeg hook moves
// on.
class ClipRoad : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s = *reg.Settings();
    s.Local.URL = server.url() + "/";
    reg.set(std::move(s));
    // Without a found address the detector has nowhere to send frames, so a failure here ends the
    // test before its body runs.
    ASSERT_TRUE(det.Refresh(Ctx()));
    rig.local = &det;
    cam.ID = "yard";
    cam.Features.Width = 640, cam.Features.Height = 360;
  }
  // Stops background work while the detector and the server it may be using still exist; the
  // members are destroyed only after this.
  void TearDown() override { tasks.stop(); }

  // The prefix leaves out the request made by Refresh and counts binary and JSON calls alike. It
  // counts from the start of the test, not from the last look.
  std::size_t inferences() {
    std::size_t n = 0;
    for (const auto& r : rec.requests()) n += r.starts_with("POST /v2/models/yolox/infer");
    return n;
  }
  Result<clipObjects> look(const std::string& clip, double seek, double length) {
    return rig.objects.eventObjects(withTimeout(Ctx(), kClipLimit), cam, clip, {0.2, 0.5, 0.8}, seek, length);
  }

  // Order matters from here on: the server's handler calls rec, and det refers to reg, detTime and
  // tasks. Each is declared after what it uses, and so destroyed before it.
  fake::Recogniser rec;
  ThreadedServer server{[this](Request& q, Response& s) { rec.handle(q, s); }, 64u << 20, 4};
  FakeRegistry reg;
  FakeTime detTime;
  TaskGroup tasks;
  LocalDetector det{{reg, detTime, tasks}, "companion.invalid"};
  SeenRig rig;
  Camera cam;
};

TEST_F(ClipRoad, AMarkerCrossingThePictureIsOnePersonFollowedOverThreeFrames) {
  const std::string clip = makeMarkerClip(rig.dir, "cross.mkv", 640, 360, 4);
  auto got = look(clip, 0, 4);
  ASSERT_TRUE(got) << got.error().message();

  // 20 frames at five a second: frames 4, 10 and 15.
  EXPECT_EQ(got->times, (std::vector<double>{0.8, 2, 3}));
  EXPECT_EQ(got->seen.By, "local");
  EXPECT_EQ(got->seen.Frames, 3);
  // The 40 is the step the ffmpeg hook puts on the fake clock; nothing else moves that clock
  // during the look.
  EXPECT_EQ(got->seen.Ms, 40) << "from the start until the last frame was checked";
  ASSERT_EQ(got->pictures.size(), 3u);
  for (const bgrImg& p : got->pictures) {
    EXPECT_EQ(p.width, 832);
    EXPECT_EQ(p.height, 468);
    EXPECT_TRUE(p.pix.isShared()) << "read where ffmpeg's output lies";
  }
  // The second picture starts exactly one frame after the first, so both lie in one buffer and no
  // pixels were copied.
  EXPECT_EQ(got->pictures[1].pix.data(), got->pictures[0].pix.data() + 832 * 468 * 3);
  EXPECT_EQ(inferences(), 3u);

  ASSERT_EQ(got->seen.Objects.size(), 1u) << followedText(got->seen.Objects);
  const seenObj& p = got->seen.Objects[0];
  EXPECT_EQ(p.Label, "person");
  EXPECT_EQ(p.Frames, 3);
  // From x = 20 + 0.8 × 106 px to 20 + 3 × 106 px, over a box 120 of 360 high.
  EXPECT_NEAR(p.Moved, (2.2 * 106 / 640) / (120.0 / 360), 0.05);
  EXPECT_EQ(p.frame, 0) << "equal scores keep the first frame's box";
  // Where the marker was at 0.8 s, give or take half its way between two frames at five a second.
  constexpr double kHalfStep = 0.5 * 106 / 5 / 640;
  EXPECT_NEAR(p.box.X, (20 + 0.8 * 106) / 640, kHalfStep);
  EXPECT_NEAR(p.box.Y, 120.0 / 360, 0.01);

  // From a seek point: the times count from it.
  got = look(clip, 1, 2);
  ASSERT_TRUE(got) << got.error().message();
  // Two seconds are 10 frames: positions 1.8, 4.5 and 7.2 round to frames 2, 5 and 7, at 0.4, 1
  // and 1.4 s after the seek.
  EXPECT_EQ(got->times, (std::vector<double>{0.4, 1, 1.4}));
  ASSERT_EQ(got->seen.Objects.size(), 1u);
  // 0.4 s after a seek to 1 s is 1.4 s into the clip, and that is where the marker must be.
  EXPECT_NEAR(got->seen.Objects[0].box.X, (20 + 1.4 * 106) / 640, kHalfStep);
}

TEST_F(ClipRoad, PrivacyAreasAreBlackBeforeTheRecogniserSeesTheFrames) {
  const std::string clip = makeMarkerClip(rig.dir, "cross.mkv", 640, 360, 4);
  // The left half: the marker is under it in the first two frames (x from 0.16 and 0.36), past it in
  // the third (x from 0.53).
  cam.Zones = {Zone{.Name = "neighbours", .Kind = "privacy", .Points = {{0, 0}, {0.5, 0}, {0.5, 1}, {0, 1}}},
               Zone{.Name = "two points", .Kind = "privacy", .Points = {{0.5, 0}, {1, 1}}},
               Zone{.Name = "drive", .Kind = "zone", .Points = {{0.5, 0}, {1, 0}, {1, 1}, {0.5, 1}}}};
  auto got = look(clip, 0, 4);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->seen.Objects.size(), 1u) << followedText(got->seen.Objects);
  // Two frames had their marker painted over, so the person is found in the third alone, which has
  // index 2.
  EXPECT_EQ(got->seen.Objects[0].Frames, 1);
  EXPECT_EQ(got->seen.Objects[0].frame, 2);
  // Painted frames are still sent; the areas change what the recogniser sees, not how often it is
  // asked.
  EXPECT_EQ(inferences(), 3u);

  // Turns fractions of the picture into a byte position: whole row times width, plus column, times
  // three bytes a pixel.
  auto pixel = [&](int frame, double x, double y) {
    const bgrImg& p = got->pictures[frame];
    const uint8_t* px = p.pix.data() + (static_cast<std::size_t>(y * p.height) * p.width + static_cast<std::size_t>(x * p.width)) * 3;
    return fmt::format("{},{},{}", px[0], px[1], px[2]);
  };
  EXPECT_EQ(pixel(0, 0.2, 0.5), "0,0,0") << "the marker, painted over";
  EXPECT_EQ(pixel(1, 0.05, 0.05), "0,0,0");
  // This point lies in "drive" too, which is not a privacy zone, so that kind is shown to paint
  // nothing either.
  EXPECT_NE(pixel(2, 0.7, 0.05), "0,0,0") << "outside the area; a zone of two points paints nothing";
}

TEST_F(ClipRoad, WideShortAndCutClips) {
  // A camera wider than 2.3:1 is decoded 1536 across (and looked at in two tiles).
  cam.Features.Width = 2560, cam.Features.Height = 800;
  auto got = look(makeMarkerClip(rig.dir, "wide.mkv", 1280, 400, 1), 0, 1);
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->pictures.size(), 3u);
  EXPECT_EQ(got->pictures[0].width, 1536);
  EXPECT_EQ(got->pictures[0].height, 480);
  EXPECT_EQ(got->times, (std::vector<double>{0.2, 0.4, 0.6}));
  // Three frames of two tiles each make six requests.
  EXPECT_EQ(inferences(), 6u);

  // A tenth of a second: one frame, frame 0.
  cam.Features.Width = 640, cam.Features.Height = 360;
  got = look(makeMarkerClip(rig.dir, "tenth.mkv", 640, 360, 0.1), 0, 0.1);
  ASSERT_TRUE(got) << got.error().message();
  // 0.1 s is half a frame at five a second, yet a clip always has frame 0 to look at.
  EXPECT_EQ(got->seen.Frames, 1);
  EXPECT_EQ(got->times, std::vector<double>{0});
  ASSERT_EQ(got->pictures.size(), 1u);
  EXPECT_EQ(got->pictures[0].height, 468);

  // A clip shorter than said: only the first of frames 4, 10 and 15 exists; its time alone is kept.
  got = look(makeMarkerClip(rig.dir, "short.mkv", 640, 360, 1), 0, 4);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->seen.Frames, 1);
  EXPECT_EQ(got->times, std::vector<double>{0.8});
  ASSERT_EQ(got->pictures.size(), 1u);
  // One frame came where three were asked for. The camera's 640 × 360 gives the expected 468 rows,
  // which keeps this from being read as three frames of 156.
  EXPECT_EQ(got->pictures[0].height, 468);
}

TEST_F(ClipRoad, FailuresEndTheLook) {
  auto got = look(rig.dir + "/missing.mkv", 0, 4);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("frames: exit status 1 ")) << got.error().message();
  EXPECT_NE(got.error().message().find("No such file or directory"), std::string::npos) << got.error().message();
  EXPECT_EQ(inferences(), 0u);

  const std::string clip = makeMarkerClip(rig.dir, "cross.mkv", 640, 360, 1);
  got = look(clip, 5, 1);  // past its end: nothing decoded
  ASSERT_FALSE(got);
  // Here ffmpeg ends without an error but writes nothing, so the empty output has to be treated as
  // a failure of its own.
  EXPECT_EQ(got.error().message(), "frames: nothing decoded");

  rec.set({.status = 500});
  got = look(clip, 0, 1);
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("recogniser: 500")) << got.error().message();
  // The two looks before this one sent nothing, so the single request is the first frame of this
  // one; the other frames were not tried.
  EXPECT_EQ(inferences(), 1u) << "the first failing frame ends the look";
}

TEST_F(ClipRoad, TheSnapshotRoadOnlyFillsASubLabel) {
  // A JPEG of a grey picture with a blue marker (a car to the stand-in).
  const std::string jpegPath = rig.dir + "/car.jpg";
  auto run = runChild(withTimeout(Ctx(), kClipLimit),
                      ChildSpec{.program = "ffmpeg",
                                .args = {"-hide_banner", "-loglevel", "error", "-nostdin", "-f", "lavfi", "-i",
                                         "color=c=0x808080:s=640x360:d=1[bg];color=c=0x0000FF:s=160x80:d=1[sq];"
                                         "[bg][sq]overlay=x=200:y=200[out0]",
                                         "-frames:v", "1", "-q:v", "2", "-y", jpegPath}});
  ASSERT_TRUE(run && run->ok()) << (run ? run->errTail : run.error().message());
  // The picture is handed over as JPEG bytes, not as a path.
  const std::string jpeg = readFile(jpegPath);

  rig.objects.detectLocalSnapshot(Ctx(), 5, cam, jpeg);
  auto calls = rig.calls.take();
  ASSERT_EQ(calls.size(), 2u) << fmt::format("{}", fmt::join(calls, "\n"));
  EXPECT_TRUE(calls[0].starts_with(R"(data 5 seen {"by":"local","frames":1,"ms":0,"objects":[{"label":"vehicle","sub":"Car")"))
      << calls[0];
  // The vehicle scores 0.81, well above what raises a label on the clip road, and the raise flag
  // is still false.
  EXPECT_EQ(calls[1], "name 5 vehicle Car false 0.81") << "never raised on this road";

  rig.objects.detectLocalSnapshot(Ctx(), 5, cam, "not a picture");
  rec.set({.status = 500});
  rig.objects.detectLocalSnapshot(Ctx(), 5, cam, jpeg);
  // take() emptied the log above, so this covers both the bytes that are no picture and the
  // failing service: not even a record without objects is written.
  EXPECT_EQ(rig.calls.size(), 0u) << "nothing stored";
}

}  // namespace
}  // namespace wv
