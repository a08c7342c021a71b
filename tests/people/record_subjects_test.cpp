// Recording the subjects of an event on a real database, measured by the stand-in recogniser: what is
// observed and what is kept pending (doubtful, distrusted, too small), the zones, times, companions and
// plate each observation carries, and the exclusion that keeps two subjects of one event apart.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/tasks.h"
#include "events/event.h"
#include "fakes/fake_recogniser/recogniser.h"
#include "fakes/fake_registry.h"
#include "fakes/threaded_server.h"
#include "people/people_rig.h"
#include "people/subjects.h"
#include "recognition/localdet.h"

namespace wv::record_subjects_test {

using namespace peopletest;

constexpr int kW = 640, kH = 480;

// A grey frame with each box painted in its colour (blue, green, red).
struct paint {
  normBox box;
  uint8_t b, g, r;
};
bgrImg frameWith(const std::vector<paint>& boxes) {
  bgrImg img = picture(kW, kH);
  for (const paint& p : boxes) {
    const int x0 = static_cast<int>(p.box.X * kW), y0 = static_cast<int>(p.box.Y * kH);
    const int x1 = static_cast<int>((p.box.X + p.box.W) * kW), y1 = static_cast<int>((p.box.Y + p.box.H) * kH);
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) {
        uint8_t* px = &img.pix[(static_cast<std::size_t>(y) * kW + x) * 3];
        px[0] = p.b, px[1] = p.g, px[2] = p.r;
      }
  }
  return img;
}

normBox pixels(int x, int y, int w, int h) {
  return {static_cast<double>(x) / kW, static_cast<double>(y) / kH, static_cast<double>(w) / kW,
          static_cast<double>(h) / kH};
}

seenObj found(const std::string& label, const std::string& sub, double score, normBox box, int frame = 0) {
  return seenThing(label, sub, score, box, 1, 0, frame);
}

// The people store measured by the stand-in recogniser, at a door camera with a path zone at the
// bottom of the picture.
struct RecogniserRig {
  fake::Recogniser rec;
  ThreadedServer server{[this](Request& q, Response& s) { rec.handle(q, s); }, 64u << 20, 4};
  FakeRegistry reg;
  TaskGroup tasks;
  PeopleRig r;
  LocalDetector det{{reg, r.time, tasks, r.db.get()}, "companion.invalid"};
  Camera cam{.ID = "front", .Name = "Front door"};
  std::vector<std::string> doubted;  // the finds the shared model was asked about

  RecogniserRig() {
    Settings settings = *reg.Settings();
    settings.Local.URL = server.url();
    reg.set(std::move(settings));
    EXPECT_TRUE(det.Refresh(Ctx()));
    cam.Zones = {Zone{.Name = "Path", .Kind = "zone", .Points = {{0, 0.7}, {1, 0.7}, {1, 1}, {0, 1}}},
                 Zone{.Name = "Sky", .Kind = "zone", .Points = {{0, 0}, {1, 0}, {1, 0.2}, {0, 0.2}}}};
    r.people = std::make_unique<People>(PeopleServices{
        .db = r.db.get(),
        .time = &r.time,
        .media = [this] { return Root(r.media); },
        .camera = [this](const std::string&) -> std::optional<Camera> { return cam; },
        .measure = [this](const Ctx& ctx, const bgrImg& img, const std::string& kind, normBox b,
                          double score) { return det.measureSubject(ctx, img, kind, b.X, b.Y, b.W, b.H, score); },
        .subjects = {.detDoubtful =
                         [this](const Camera&, const seenObj& o) {
                           doubted.push_back(o.Label + "/" + o.Sub);
                           return o.Sub == "Van";
                         }},
    });
    EXPECT_TRUE(r.people->SaveCfg(PeopleCfg{.On = true}));
  }
  ~RecogniserRig() { tasks.stop(); }

  struct row {
    int64_t identity = 0;
    std::string kind, zones, box, what, attrs, picture;
    int64_t ts = 0, refine = 0, event = 0;
  };
  std::vector<row> rows(const std::string& where) {
    std::vector<row> out;
    auto q = r.db->rows("SELECT identity,kind,zones,box,what,attrs,picture,ts,refine,event_id FROM sightings WHERE " +
                        where + " ORDER BY id");
    EXPECT_TRUE(q);
    if (!q) return out;
    while (q->next()) {
      row x;
      EXPECT_TRUE(q->scan(x.identity, x.kind, x.zones, x.box, x.what, x.attrs, x.picture, x.ts, x.refine, x.event));
      out.push_back(std::move(x));
    }
    return out;
  }
};

TEST(RecordSubjects, ObservedPendingAndKeptApart) {
  RecogniserRig k;
  // Two people dressed alike, a small person, a dog, a van the shared model distrusts, a car too small
  // to measure and a bicycle under the first person.
  const normBox ann = pixels(100, 100, 60, 300), bea = pixels(300, 100, 60, 300), kid = pixels(500, 320, 20, 59);
  const normBox dog = pixels(200, 380, 40, 40), van = pixels(400, 20, 100, 50), speck = pixels(600, 20, 20, 10);
  const normBox bike = pixels(105, 300, 50, 90);
  const bgrImg frame = frameWith({{ann, 255, 0, 0}, {bea, 255, 0, 0}, {kid, 0, 255, 0}, {dog, 0, 0, 200},
                                  {van, 250, 250, 250}, {speck, 20, 20, 20}, {bike, 0, 200, 200}});
  const std::vector<seenObj> seen{found("person", "", 0.95, ann),          found("person", "", 0.9, bea, 5),
                                  found("person", "", 0.8, kid),           found("animal", "Dog", 0.6, dog),
                                  found("vehicle", "Van", 0.9, van),       found("vehicle", "Car", 0.9, speck),
                                  found("vehicle", "Bicycle", 0.9, bike)};
  Event ev{.ID = 5, .Camera = "front", .Kind = "object", .Label = "person", .Start = kT0, .Zones = {"Porch", "path"}};

  const auto who = k.r.people->recordSubjects(Ctx(), k.cam, ev, seen, false, eventSubjects(seen), {frame, frame},
                                              {kT0 + 100, 0});
  ASSERT_EQ(who.size(), 2u);
  EXPECT_EQ(who[0].Kind, "person");
  EXPECT_EQ(who[1].Kind, "person");
  EXPECT_TRUE(who[0].New);
  EXPECT_TRUE(who[1].New) << "the second is kept from the first one's identity";
  EXPECT_NE(who[0].ID, who[1].ID);
  EXPECT_EQ(k.doubted, (std::vector<std::string>{"person/", "person/", "vehicle/Van", "vehicle/Car"}))
      << "the shared model is asked only about what passed the other doubts";

  const auto observed = k.rows("identity>0");
  ASSERT_EQ(observed.size(), 2u);
  // The main subject stands on the path and takes the event's own zones; its time is its frame's.
  EXPECT_EQ(observed[0].identity, who[0].ID);
  EXPECT_EQ(observed[0].zones, "Path,Porch");
  EXPECT_EQ(observed[0].ts, kT0 + 100);
  EXPECT_EQ(observed[0].what, "at the door");
  EXPECT_EQ(observed[0].refine, 1);
  EXPECT_EQ(observed[0].event, 5);
  EXPECT_NE(observed[0].attrs.find(R"("with":["dog","bike"])"), std::string::npos) << observed[0].attrs;
  EXPECT_TRUE(std::filesystem::exists(k.r.media + "/" + observed[0].picture)) << observed[0].picture;
  // The second: its frame index past the last frame is the last, whose time is missing: the start.
  EXPECT_EQ(observed[1].zones, "Path");
  EXPECT_EQ(observed[1].ts, kT0);
  EXPECT_EQ(observed[1].attrs.find("bike"), std::string::npos) << observed[1].attrs;

  // Pending: the small person, the low-scored dog, the distrusted van and the car too small to measure.
  const auto pending = k.rows("identity=0");
  ASSERT_EQ(pending.size(), 4u);
  struct Want {
    std::string kind, attrs, zones;
  } want[] = {{"person", R"({"firstScore":0.8,"with":["dog"]})", "Path"},
              {"animal", R"({"firstScore":0.6})", "Path"},
              {"vehicle", R"({"firstScore":0.9})", "Sky"},
              {"vehicle", R"({"firstScore":0.9})", "Sky"}};
  for (std::size_t i = 0; i < pending.size(); ++i) {
    EXPECT_EQ(pending[i].kind, want[i].kind) << i;
    EXPECT_EQ(pending[i].attrs, want[i].attrs) << i;
    EXPECT_EQ(pending[i].zones, want[i].zones) << i;
    EXPECT_EQ(pending[i].refine, 1) << i;
    EXPECT_EQ(pending[i].picture, "") << i;
    EXPECT_EQ(pending[i].ts, kT0 + 100) << i;
  }
  EXPECT_EQ(pending[0].box, json::encode(std::vector<double>{0.7813, 0.6667, 0.0313, 0.1229}));
  EXPECT_EQ(pending[0].what, "at the door");

  // A day later both are seen again and trusted (the deep look's way): each takes one of the two
  // identities, never both the same; the doubtful ones are observed too, and the speck stays pending.
  ev.ID = 6;
  ev.Start = kT0 + kDay;
  ev.Label = "vehicle";
  ev.SubLabel = " AB12CDE ";
  k.doubted.clear();
  const auto again = k.r.people->recordSubjects(Ctx(), k.cam, ev, seen, true, eventSubjects(seen), {frame},
                                                {kT0 + kDay});
  ASSERT_EQ(again.size(), 5u);
  EXPECT_FALSE(again[0].New);
  EXPECT_FALSE(again[1].New);
  EXPECT_NE(again[0].ID, again[1].ID);
  EXPECT_TRUE((again[0].ID == who[0].ID || again[0].ID == who[1].ID) &&
              (again[1].ID == who[0].ID || again[1].ID == who[1].ID));
  EXPECT_EQ(again[2].Kind, "person");
  EXPECT_EQ(again[3].Kind, "animal");
  EXPECT_EQ(again[4].Kind, "vehicle");
  EXPECT_TRUE(k.doubted.empty()) << "trusted finds are not doubted";
  EXPECT_EQ(k.rows("identity=0").size(), 5u);
  const auto van6 = k.rows("event_id=6 AND kind='vehicle'");
  ASSERT_EQ(van6.size(), 2u);
  EXPECT_NE(van6[0].attrs.find(R"("plate":"AB12CDE")"), std::string::npos) << van6[0].attrs;
  EXPECT_EQ(van6[0].what, "drove past");
}

TEST(RecordSubjects, NothingWithoutFramesAndFlocksAsOne) {
  RecogniserRig k;
  const normBox b1 = pixels(100, 100, 40, 40), b2 = pixels(300, 100, 40, 40), b3 = pixels(500, 100, 40, 40);
  const std::vector<seenObj> birds{found("animal", "Bird", 0.75, b1), found("animal", "Bird", 0.9, b2),
                                   found("animal", "Bird", 0.8, b3)};
  Event ev{.ID = 9, .Camera = "front", .Kind = "object", .Label = "animal", .Start = kT0};
  EXPECT_TRUE(k.r.people->recordSubjects(Ctx(), k.cam, ev, birds, false, birds, {}, {}).empty());
  EXPECT_EQ(k.rows("1").size(), 0u);

  const bgrImg frame = frameWith({{b1, 0, 0, 200}, {b2, 0, 0, 200}, {b3, 0, 0, 200}});
  const auto who = k.r.people->recordSubjects(Ctx(), k.cam, ev, birds, false, birds, {frame}, {kT0});
  ASSERT_EQ(who.size(), 1u);
  EXPECT_EQ(who[0].Name, "Front door birds");
  const auto rows = k.rows("1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].box, json::encode(std::vector<double>{0.4688, 0.2083, 0.0625, 0.0833})) << "the best bird";
  EXPECT_NE(rows[0].attrs.find(R"("count":3)"), std::string::npos) << rows[0].attrs;
}

}  // namespace wv::record_subjects_test
