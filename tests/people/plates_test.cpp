// Number plates kept, on a real database with the stand-in recogniser's plate models: the read and its
// picture, the vote's scopes, how a confident vote spreads and what stops it, the event's plate, the
// suggestion to join two vehicles, and the plates seen per identity.
#include "people/plates.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/tasks.h"
#include "core/timeloc.h"
#include "events/event.h"
#include "fakes/fake_recogniser/recogniser.h"
#include "fakes/fake_registry.h"
#include "fakes/threaded_server.h"
#include "media/picture.h"
#include "people_rig.h"
#include "recognition/localdet.h"

namespace wv {
namespace {

using peopletest::kT0;
using peopletest::PeopleRig;

// A street of 640 × 360: a dark car (200..440 × 100..300) with a white plate (280..360 × 250..270).
constexpr normBox kStreetCar{200.0 / 640, 100.0 / 360, 240.0 / 640, 200.0 / 360};

// Pixels are three bytes each, row by row, so the plate's first pixel at x 280, y 250 starts at
// byte (250 * 640 + 280) * 3 = 480840. The three channels of a pixel get the same value, and the
// right and bottom edges are exclusive.
bgrImg carStreet() {
  constexpr int W = 640, H = 360;
  bgrImg img{W, H, std::vector<uint8_t>(static_cast<std::size_t>(W) * H * 3, 90)};
  auto paint = [&](int x0, int y0, int x1, int y1, uint8_t v) {
    for (int y = y0; y < y1; ++y) std::fill_n(&img.pix[(static_cast<std::size_t>(y) * W + x0) * 3], (x1 - x0) * 3, v);
  };
  paint(200, 100, 440, 300, 40);
  // Painted after the car, because it lies inside the car's rectangle and would otherwise be
  // covered.
  paint(280, 250, 360, 270, 250);
  return img;
}

// Attributes are compared as raw JSON, so an expected string needs its quotes: AB123C is compared
// as "AB123C" with the quotes included.
std::string jsonText(const std::string& s) { return json::encode(s); }

// A people store, the stand-in recogniser and the event operations over the events table, as the
// plate work sees them.
struct PlateWorld {
  // The order of declaration is also the order of life: the server's handler uses rec, and the
  // detector holds references to reg, rig.time and tasks. Members are destroyed in reverse, so
  // users go before what they use.
  PeopleRig rig;
  fake::Recogniser rec;
  ThreadedServer server{[this](Request& q, Response& s) { rec.handle(q, s); }, 64u << 20, 4};
  FakeRegistry reg;
  TaskGroup tasks;
  std::unique_ptr<LocalDetector> det;
  RecogCfg cfg;
  std::set<int64_t> open;                                   // events still open
  std::vector<std::pair<int64_t, std::string>> subLabels;   // sub-labels set on open events
  std::vector<Event> published;                             // closed events announced
  PlateServices svc;
  const bgrImg street = carStreet();

  // The recogniser's address must be in the settings, and its answers set, before the detector is
  // built and refreshed. The world can't be copied or moved, which matters because the callbacks
  // below capture this.
  explicit PlateWorld(std::string text = "AB123C", float conf = 0.9F) {
    Settings s = *reg.Settings();
    s.Local.URL = server.url();
    reg.set(std::move(s));
    read(std::move(text), conf);
    det = std::make_unique<LocalDetector>(LocalDetector::Services{reg, rig.time, tasks}, "companion.invalid");
    EXPECT_TRUE(det->Refresh(Ctx()));
    // Drops the requests made by the refresh, so a test that inspects the list sees only what it
    // caused itself.
    rec.clearRequests();
    rig.tz = loadZone("Asia/Tokyo");  // the sighting's day there is 2026-05-29
    // The callbacks look at the world's fields when they are called, so a test may change cfg,
    // open or the zone after construction. The plain pointers are copied here; to take the
    // recogniser or people store away, a test has to clear them in svc itself.
    svc = PlateServices{
        .db = rig.db.get(),
        .people = rig.people.get(),
        .time = &rig.time,
        .media = [this] { return Root(rig.media); },
        .zone = [this] { return rig.tz; },
        .local = det.get(),
        .recogCfg = [this] { return cfg; },
        .getEvent = [this](int64_t id) { return getEvent(id); },
        .setEventData =
            [this](int64_t id, const std::map<std::string, json::Raw>& data) {
              // Merges the given keys into the stored data and keeps the others. An unknown event
              // is skipped without an error.
              auto ev = getEvent(id);
              if (!ev) return;
              for (const auto& [k, v] : data) ev->Data[k] = v;
              (void)rig.db->exec("UPDATE events SET data=? WHERE id=?", json::encode(ev->Data), id);
            },
        .eventOpen = [this](int64_t id) { return open.contains(id); },
        .setSubLabel =
            [this](int64_t id, const std::string& sub) {
              // Records the call and also stores the value, so getEvent() sees the new sub-label
              // just as it would for a closed event.
              subLabels.emplace_back(id, sub);
              (void)rig.db->exec("UPDATE events SET sublabel=? WHERE id=?", sub, id);
            },
        .publishUpdate = [this](const Event& ev) { published.push_back(ev); },
    };
  }
  // Runs before the members are destroyed, so the tasks are stopped while the detector and the
  // registry still exist.
  ~PlateWorld() { tasks.stop(); }

  // What the text recogniser reads from now on.
  void read(std::string text, float conf) {
    // Starts from a fresh set of faults, so calling this also clears faults a test had set before.
    // A test that wants to keep the plate has to start from rec.faults().
    fake::RecogniserFaults f;
    f.plate = {std::move(text), conf};
    rec.set(f);
  }

  Result<Event> getEvent(int64_t id) {
    auto row = rig.db->queryOne<std::string, std::string, std::string, std::string>(
        "SELECT camera, label, sublabel, data FROM events WHERE id=?", id);
    // Two levels of failure: the outer result is a failed query, the inner one a query that found
    // no row. Both reach the caller as an error.
    if (!row) return fail(std::move(row.error()));
    if (!*row) return fail("sql: no rows in result set");
    Event ev;
    ev.ID = id;
    std::tie(ev.Camera, ev.Label, ev.SubLabel, std::ignore) = **row;
    ev.Data = jsonOf(std::get<3>(**row));
    return ev;
  }
  // Events are stored with an end time and are not put into open, so the code under test treats
  // them as closed unless a test adds the id there. Returns 0 when the insert fails.
  int64_t event(const std::string& sub, const std::string& data = "{}", const std::string& label = "vehicle") {
    auto r = rig.db->execResult(
        "INSERT INTO events(camera,kind,label,sublabel,score,start,end,data) VALUES('front','object',?,?,0.8,?,?,?)",
        label, sub, kT0, kT0 + 5000, data);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  int64_t visit(const std::string& plate = "") {
    auto r = rig.db->execResult(
        "INSERT INTO visits(camera,arrived_at,stopped_at,plate,created) VALUES('front',?,?,?,?)", kT0, kT0, plate, kT0);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  int64_t vehicleIdentity() { return rig.newIdentity("vehicle", "car"); }
  // An identity of 0 makes a pending sighting. The returned copy has the stored ID, but later
  // changes to the database row don't reach its Attrs; use attrsOf() to see those.
  Sighting sighting(int64_t identity, int64_t visitID, int64_t eventID, jsonMap attrs = {},
                    const std::string& kind = "vehicle") {
    Sighting s;
    s.Identity = identity;
    s.Kind = kind;
    s.Camera = "front";
    s.VisitID = visitID;
    s.EventID = eventID;
    s.TS = kT0;
    s.Quality = 0.5;
    s.Attrs = std::move(attrs);
    // Both calls below need the store's lock, which is held until the function returns.
    auto l = rig.people->lock();
    EXPECT_TRUE(rig.people->insertSightingLocked(s, ObsIn{}));
    // Lets the identity take over what its sightings say, including a plate in their attributes. A
    // pending sighting has no identity to bring up to date.
    if (identity > 0) rig.people->afterChangeLocked(identity);
    return s;
  }
  // Reads the stored attributes, not those of a Sighting in memory. A failed query or a missing
  // row looks the same as having no attributes.
  jsonMap attrsOf(int64_t sid) {
    auto text = rig.db->queryOne<std::string>("SELECT attrs FROM sightings WHERE id=?", sid);
    return text && *text ? jsonOf(**text) : jsonMap{};
  }
  std::string identityPlate(int64_t id) {
    auto p = rig.db->queryOne<std::string>("SELECT plate FROM identities WHERE id=?", id);
    return p && *p ? **p : "";
  }
  std::string visitPlate(int64_t id) {
    auto p = rig.db->queryOne<std::string>("SELECT plate FROM visits WHERE id=?", id);
    // A missing visit gives "?" and not an empty string, so a check for an empty plate can't pass
    // merely because the row isn't there.
    return p && *p ? **p : "?";
  }
  int64_t count(const char* sql) {
    auto n = rig.db->queryOne<int64_t>(sql);
    // A failed query gives -1, so a check for zero rows fails too and doesn't pass by accident.
    return n && *n ? **n : -1;
  }
  // Writes a read straight into the table, past the recogniser and the vote. The sighting number
  // needn't belong to a stored sighting.
  void plateRow(int64_t sighting, int64_t visitID, int64_t eventID, const std::string& text, double conf) {
    EXPECT_TRUE(rig.db->exec("INSERT INTO plate_reads(sighting,visit,event,camera,ts,text,conf,crop,created) "
                             "VALUES(?,?,?,'front',?,?,?,'',?)",
                             sighting, visitID, eventID, kT0, text, conf, kT0));
  }
  // A read as the refinement makes it: the sighting's attributes are stored afterwards.
  void readPlate(Sighting& s) {
    // The call changes s.Attrs in memory only, while siblings are changed in the database. Without
    // the update below, the sighting's own row would lack the plate that its siblings have.
    plateForSighting(svc, Ctx(), s, &street, kStreetCar);
    EXPECT_TRUE(rig.db->exec("UPDATE sightings SET attrs=? WHERE id=?", json::encode(s.Attrs), s.ID));
  }
};

std::string attrJSON(const jsonMap& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? "<none>" : it->second.text;
}

TEST(PlateForSighting, StoresTheReadWithItsPictureAndVotes) {
  PlateWorld w("AB123C", 0.9F);
  Sighting s = w.sighting(w.vehicleIdentity(), 0, 0);
  w.readPlate(s);

  auto row = w.rig.db->queryOne<int64_t, int64_t, int64_t, int64_t, std::string, int64_t, std::string, double,
                                std::string, int64_t>(
      "SELECT id, sighting, visit, event, camera, ts, text, conf, crop, created FROM plate_reads");
  ASSERT_TRUE(row && *row);
  const auto& [id, sid, visitID, eventID, camera, ts, text, conf, crop, created] = **row;
  EXPECT_EQ(sid, s.ID);
  EXPECT_EQ(visitID, 0);
  EXPECT_EQ(eventID, 0);
  EXPECT_EQ(camera, "front");
  EXPECT_EQ(ts, kT0);
  EXPECT_EQ(text, "AB123C");
  // The float 0.9F widened to double is about 0.89999998, so this equality also demands that the
  // confidence reaches the row as the decimal 0.9.
  EXPECT_EQ(conf, 0.9);
  EXPECT_EQ(created, kT0);
  // The sighting's day in the site's zone (Tokyo: already the 29th), the row's id.
  EXPECT_EQ(crop, "people/plates/2026-05-29/r" + std::to_string(id) + ".jpg");
  auto picture = decodeJPEG(readFile(w.rig.media + "/" + crop));
  ASSERT_TRUE(picture) << crop;
  // The painted plate is only 80 by 20 pixels, so a bare cut-out at its own size would fail here.
  EXPECT_GE(picture->height, 60);
  EXPECT_GT(picture->width, picture->height);  // a plate's proportions, margins and all

  EXPECT_EQ(attrJSON(s.Attrs, "plateRead"), jsonText("AB123C"));
  EXPECT_EQ(attrJSON(s.Attrs, "plateReadConf"), "0.9");
  EXPECT_EQ(attrJSON(s.Attrs, "plate"), jsonText("AB123C"));
  EXPECT_EQ(attrJSON(s.Attrs, "plateConf"), "0.9");
  EXPECT_EQ(attrJSON(s.Attrs, "plateReads"), "1");
  EXPECT_EQ(attrJSON(s.Attrs, "plateCrop"), std::to_string(id));

  // A second, weaker read of the sighting: two reads behind the plate, the picture still the first's.
  w.read("AB123C", 0.8F);
  w.readPlate(s);
  EXPECT_EQ(w.count("SELECT COUNT(*) FROM plate_reads"), 2);
  EXPECT_EQ(attrJSON(s.Attrs, "plateReadConf"), "0.8");
  // The reads agree and strengthen each other: 1 - (1 - 0.9) * (1 - 0.8) = 0.98. By contrast
  // plateReadConf tells only the latest read, 0.8.
  EXPECT_EQ(attrJSON(s.Attrs, "plateConf"), "0.98");
  EXPECT_EQ(attrJSON(s.Attrs, "plateReads"), "2");
  EXPECT_EQ(attrJSON(s.Attrs, "plateCrop"), std::to_string(id));
}

TEST(PlateForSighting, VotesOverTheVisitElseTheEventElseTheSighting) {
  struct Case {
    const char* name;
    bool inVisit, inEvent;
    std::string want;
  };
  const Case cases[] = {
      {"a visit's reads, even with an event", true, true, "VV111V"},
      {"an event's reads without a visit", false, true, "EE222E"},
      {"the sighting's own reads", false, false, "SS333S"},
  };
  for (const Case& c : cases) {
    // A new world for each case, so reads planted for one scope can't be counted in the next. The
    // weak 0.5 read can't outvote the three at 0.95.
    PlateWorld w("AB123C", 0.5F);
    const int64_t v = w.visit(), e = w.event("car");
    Sighting s = w.sighting(w.vehicleIdentity(), c.inVisit ? v : 0, c.inEvent ? e : 0);
    // Three confident reads in each scope, none of them this sighting's but the last three.
    for (int i = 0; i < 3; ++i) {
      // Each row carries just one of the three numbers and 0 for the others, so it is found in one
      // scope only.
      w.plateRow(900, v, 0, "VV111V", 0.95);
      w.plateRow(901, 0, e, "EE222E", 0.95);
      w.plateRow(s.ID, 0, 0, "SS333S", 0.95);
    }
    w.readPlate(s);
    EXPECT_EQ(attrJSON(s.Attrs, "plate"), jsonText(c.want)) << c.name;
    // The count covers the scope's reads whatever their text: the new AB123C is included although
    // another plate won.
    EXPECT_EQ(attrJSON(s.Attrs, "plateReads"), "4") << c.name;  // the three and the new one
  }
}

TEST(PlateReadsWhere, MostConfidentFirstAtMostFiftyAndTheBestRowPerKey) {
  PlateWorld w;
  // Gives XY100 to XY159 with confidences from 0.30 to 0.89, in rows 1 to 60. The limit of fifty
  // has to drop the weakest of them, not the latest.
  for (int i = 0; i < 60; ++i) w.plateRow(1, 5, 0, "XY" + std::to_string(100 + i), 0.3 + i / 100.0);
  w.plateRow(1, 5, 0, "AB1O3C", 0.95);  // the same key as the next, less sure
  w.plateRow(1, 5, 0, "AB103C", 0.99);
  w.plateRow(1, 6, 0, "ZZ999Z", 1.0);   // another visit
  const plateReadSet got = plateReadsWhere(w.svc, PlateScope::visit, 5);
  ASSERT_EQ(got.reads.size(), 50u);
  EXPECT_EQ(got.reads[0].Text, "AB103C");
  EXPECT_EQ(got.reads[1].Text, "AB1O3C");
  EXPECT_EQ(got.reads[2].Text, "XY159");
  EXPECT_TRUE(std::is_sorted(got.reads.begin(), got.reads.end(),
                             [](const plateRead& a, const plateRead& b) { return a.Conf > b.Conf; }));
  // AB1O3C and AB103C share a key because the letter O and the digit 0 are treated alike. They are
  // rows 61 and 62, and the key keeps 62 because that read is surer.
  EXPECT_EQ(got.rowOfKey.at("AB103C"), 62);
  EXPECT_EQ(got.rowOfKey.at("XY159"), 60);
  EXPECT_FALSE(got.rowOfKey.contains("ZZ999Z"));
  // The number 5 is a visit here, and these rows have event 0. This would fail if the scope chose
  // the wrong column.
  EXPECT_EQ(plateReadsWhere(w.svc, PlateScope::event, 5).reads.size(), 0u);
  EXPECT_EQ(plateReadsWhere(w.svc, PlateScope::sighting, 1).reads.size(), 50u);

  // A failed query gives nothing.
  ASSERT_TRUE(w.rig.db->exec("DROP TABLE plate_reads"));
  const plateReadSet failed = plateReadsWhere(w.svc, PlateScope::visit, 5);
  EXPECT_TRUE(failed.reads.empty());
  EXPECT_TRUE(failed.rowOfKey.empty());
}

TEST(PlateForSighting, AConfidentVoteReachesSiblingsTheVisitTheEventAndASuggestion) {
  PlateWorld w("AB123C", 0.9F);
  const int64_t v = w.visit(), e = w.event("car");
  const int64_t other = w.visit(), otherEvent = w.event("car");
  // The first vehicle with a similar plate is the one suggested: the car known before, not the
  // sightings that this vote gives the plate.
  const int64_t known = w.vehicleIdentity();
  // Created after known, so their ids are higher; three of them end up with or start from a plate
  // that takes part in the vote, yet known must stay the one suggested.
  const int64_t main = w.vehicleIdentity(), blank = w.vehicleIdentity(), voted = w.vehicleIdentity(),
                owned = w.vehicleIdentity(), elsewhere = w.vehicleIdentity();
  const int64_t person = w.rig.newIdentity("person");
  Sighting s = w.sighting(main, v, e);
  const Sighting sBlank = w.sighting(blank, v, e);
  // The plateConf beside the plate marks it as the result of an earlier vote, which a new vote may
  // replace even though OLD111 is nothing like AB123C. The next sighting has no plateConf, so its
  // plate counts as given otherwise.
  const Sighting sVoted =
      w.sighting(voted, v, e, {{"plate", json::Raw{jsonText("OLD111")}}, {"plateConf", json::Raw{"0.7"}}});
  const Sighting sOwned = w.sighting(owned, v, e, {{"plate", json::Raw{jsonText("OWNER1")}}});
  const Sighting sElsewhere = w.sighting(elsewhere, other, otherEvent);
  const Sighting sPerson = w.sighting(person, v, e, {}, "person");
  const Sighting sPending = w.sighting(0, v, e);
  // Another car already known by this plate (read in another visit).
  w.sighting(known, other, otherEvent, {{"plate", json::Raw{jsonText("AB123C")}}});
  // Checks the starting point: the identities already have their plates from the sightings
  // inserted above, so a later change must come from the vote.
  ASSERT_EQ(w.identityPlate(known), "AB123C");
  ASSERT_EQ(w.identityPlate(voted), "OLD111");

  w.readPlate(s);

  // Just one read has been made, so the table's only row is the one whose picture the siblings
  // must point to.
  const std::string rowID = std::to_string(*w.rig.db->queryOne<int64_t>("SELECT id FROM plate_reads").value());
  // Siblings get the vote's figures and the row of its picture, although no read was made of them.
  // A pending sighting without an identity is included.
  for (const Sighting* sib : {&sBlank, &sVoted, &sPending}) {
    const jsonMap a = w.attrsOf(sib->ID);
    EXPECT_EQ(attrJSON(a, "plate"), jsonText("AB123C")) << sib->ID;
    EXPECT_EQ(attrJSON(a, "plateConf"), "0.9") << sib->ID;
    EXPECT_EQ(attrJSON(a, "plateReads"), "1") << sib->ID;
    EXPECT_EQ(attrJSON(a, "plateCrop"), rowID) << sib->ID;
  }
  // Recounted: the identities take their sightings' plate.
  EXPECT_EQ(w.identityPlate(blank), "AB123C");
  EXPECT_EQ(w.identityPlate(voted), "AB123C");
  // A plate given otherwise, another visit's car and a person are left alone.
  EXPECT_EQ(attrJSON(w.attrsOf(sOwned.ID), "plate"), jsonText("OWNER1"));
  EXPECT_EQ(w.identityPlate(owned), "OWNER1");
  EXPECT_EQ(w.attrsOf(sElsewhere.ID).size(), 0u);
  EXPECT_EQ(w.attrsOf(sPerson.ID).size(), 0u);

  EXPECT_EQ(w.visitPlate(v), "AB123C");
  EXPECT_EQ(w.visitPlate(other), "");
  auto ev = w.getEvent(e);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->SubLabel, "AB123C");
  // An event's data also says who read the plate; "local" is what later allows this code to
  // replace its own plate.
  EXPECT_EQ(attrJSON(ev->Data, "plate"), jsonText("AB123C"));
  EXPECT_EQ(attrJSON(ev->Data, "plateConf"), "0.9");
  EXPECT_EQ(attrJSON(ev->Data, "plateBy"), jsonText("local"));
  ASSERT_EQ(w.published.size(), 1u);  // closed: announced as stored
  EXPECT_EQ(w.published[0].SubLabel, "AB123C");
  EXPECT_EQ(w.getEvent(otherEvent)->SubLabel, "car");

  auto sugg = w.rig.db->query<int64_t, int64_t, double, std::string, int64_t, std::string>(
      "SELECT a, b, score, state, created, reason FROM identity_suggestions");
  ASSERT_TRUE(sugg);
  ASSERT_EQ(sugg->size(), 1u);
  // The score is a fixed 0.95, not the read's 0.9. There is a single row although blank and voted
  // now have the same plate.
  EXPECT_EQ((*sugg)[0],
            std::make_tuple(main, known, 0.95, std::string("open"), kT0, std::string("Same number plate AB123C")));

  // A visit keeps its first plate; a sibling whose plate came from a vote follows the next vote.
  const int64_t kept = w.visit("FIRST1");
  Sighting first = w.sighting(w.vehicleIdentity(), kept, 0);
  // When first is read, only second's database row changes; the object here keeps its empty Attrs
  // until readPlate() is called for it.
  Sighting second = w.sighting(w.vehicleIdentity(), kept, 0);
  w.read("CD456E", 0.9F);
  w.readPlate(first);
  EXPECT_EQ(w.visitPlate(kept), "FIRST1");
  EXPECT_EQ(attrJSON(w.attrsOf(second.ID), "plate"), jsonText("CD456E"));
  w.read("CD456E", 0.95F);
  w.readPlate(second);
  EXPECT_EQ(attrJSON(second.Attrs, "plateReads"), "2");
  // The second read makes the visit's vote surer, and first must follow although it was not read
  // again. Its stored row is checked because the object in memory is out of date.
  EXPECT_EQ(attrJSON(w.attrsOf(first.ID), "plateConf"), attrJSON(second.Attrs, "plateConf"));
}

TEST(PlateForSighting, AnEventsSiblingsWithoutAVisit) {
  PlateWorld w("AB123C", 0.9F);
  const int64_t e = w.event(""), unrelated = w.event("");
  Sighting s = w.sighting(w.vehicleIdentity(), 0, e);
  const Sighting sib = w.sighting(w.vehicleIdentity(), 0, e);
  const Sighting notSib = w.sighting(w.vehicleIdentity(), 0, unrelated);
  // Marks the event as open, which sends the sub-label through setSubLabel; a closed event is
  // updated and published instead.
  w.open.insert(e);
  w.readPlate(s);
  EXPECT_EQ(attrJSON(w.attrsOf(sib.ID), "plate"), jsonText("AB123C"));
  EXPECT_EQ(w.attrsOf(notSib.ID).size(), 0u);
  // An open event takes its sub-label through the event manager, which announces it.
  EXPECT_EQ(w.subLabels, (std::vector<std::pair<int64_t, std::string>>{{e, "AB123C"}}));
  EXPECT_TRUE(w.published.empty());
}

TEST(PlateForSighting, GuardsKeepPlatesThatTheVoteMayNotChange) {
  struct Case {
    const char* name;
    float conf;
    jsonMap attrs;
    std::string wantPlate;  // the sighting's plate after the read, as JSON; "<none>" when it has none
  };
  // The first case lies just under the limit. In the second the vote is strong enough, but XY999Z
  // has no plateConf and is too far from AB123C to count as a misreading of it.
  const Case cases[] = {
      {"a vote below 0.6", 0.55F, {}, "<none>"},
      {"a plate given otherwise that differs", 0.9F, {{"plate", json::Raw{jsonText("XY999Z")}}}, jsonText("XY999Z")},
  };
  for (const Case& c : cases) {
    PlateWorld w("AB123C", c.conf);
    const int64_t v = w.visit(), e = w.event("car");
    const int64_t known = w.vehicleIdentity();
    // Gives another vehicle the very plate that is read, so a vote that was acted on would leave a
    // suggestion. Without it the check for zero suggestions would prove nothing.
    w.sighting(known, 0, 0, {{"plate", json::Raw{jsonText("AB123C")}}});
    Sighting s = w.sighting(w.vehicleIdentity(), v, e, c.attrs);
    const Sighting sib = w.sighting(w.vehicleIdentity(), v, e);
    w.readPlate(s);

    // The read is kept and told on the sighting...
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM plate_reads"), 1) << c.name;
    EXPECT_EQ(attrJSON(s.Attrs, "plateRead"), jsonText("AB123C")) << c.name;
    // ...and changes nothing else.
    EXPECT_EQ(attrJSON(s.Attrs, "plate"), c.wantPlate) << c.name;
    // No plateConf may appear either: it would mark the owner's plate as a vote's and let the next
    // vote overwrite it.
    EXPECT_EQ(attrJSON(s.Attrs, "plateConf"), "<none>") << c.name;
    EXPECT_EQ(w.attrsOf(sib.ID).size(), 0u) << c.name;
    EXPECT_EQ(w.visitPlate(v), "") << c.name;
    auto ev = w.getEvent(e);
    ASSERT_TRUE(ev);
    EXPECT_EQ(ev->SubLabel, "car") << c.name;
    EXPECT_FALSE(ev->Data.contains("plate")) << c.name;
    EXPECT_TRUE(w.published.empty()) << c.name;
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM identity_suggestions"), 0) << c.name;
  }

  // A plate given otherwise that the vote nearly matches is the vote's to correct.
  PlateWorld w("AB123C", 0.9F);
  // AB1230 and AB123C differ in one character, which is near enough for the vote to take over and
  // add its confidence.
  Sighting s = w.sighting(w.vehicleIdentity(), 0, 0, {{"plate", json::Raw{jsonText("AB1230")}}});
  w.readPlate(s);
  EXPECT_EQ(attrJSON(s.Attrs, "plate"), jsonText("AB123C"));
  EXPECT_EQ(attrJSON(s.Attrs, "plateConf"), "0.9");
}

TEST(PlateForSighting, DoesNothingWhenItShouldNot) {
  struct Case {
    const char* name;
    std::function<void(PlateWorld&)> arrange;
    std::string kind;
  };
  // Only svc loses its pointers, so the rig's own people store can still insert the sighting that
  // the test needs.
  const Case cases[] = {
      {"plates switched off", [](PlateWorld& w) { w.cfg.PlatesOff = true; }, "vehicle"},
      {"not a vehicle", [](PlateWorld&) {}, "person"},
      {"no recogniser", [](PlateWorld& w) { w.svc.local = nullptr; }, "vehicle"},
      {"no people store", [](PlateWorld& w) { w.svc.people = nullptr; }, "vehicle"},
      {"the text model is missing", [](PlateWorld& w) {
         // Starts from the present faults, so the plate text stays set and the missing model is
         // the only difference.
         fake::RecogniserFaults f = w.rec.faults();
         f.missing.insert("plate-ocr");
         w.rec.set(f);
       }, "vehicle"},
  };
  for (const Case& c : cases) {
    PlateWorld w;
    c.arrange(w);
    Sighting s = w.sighting(w.rig.newIdentity(c.kind), 0, 0, {}, c.kind);
    w.readPlate(s);
    EXPECT_EQ(w.count("SELECT COUNT(*) FROM plate_reads"), 0) << c.name;
    EXPECT_TRUE(s.Attrs.empty()) << c.name;
    // Nothing may be sent for inference at all. With only the text model missing, this means that
    // the plate isn't searched for first and then found unreadable.
    for (const std::string& r : w.rec.requests()) EXPECT_EQ(r.find("/infer"), std::string::npos) << c.name << ": " << r;
  }
}

TEST(SetEventPlate, ReplacesOnlyWhatSaysLessThanThePlate) {
  struct Case {
    const char* name;
    std::string sub;
    std::string data;
    std::string label;
    bool changed;
  };
  // Three things decide: the sub-label, the event's label and who stored an earlier plate. XY999Z
  // gives way when plateBy is "local" and stays without it, even under a plain vehicle word such
  // as "car". The comparison with the new plate ignores case, so ab123c isn't rewritten.
  const Case cases[] = {
      {"no sub-label", "", "{}", "vehicle", true},
      {"a vehicle word", "Van", "{}", "vehicle", true},
      {"a vehicle word with blanks", " car ", "{}", "vehicle", true},
      {"a person's name", "Alice", "{}", "vehicle", false},
      {"a word of the label", "Parcel", "{}", "person", false},
      {"an earlier plate-like word of a vehicle", "XY12", "{}", "vehicle", true},
      {"our own earlier plate", "XY999Z", R"({"plate":"XY999Z","plateConf":0.7,"plateBy":"local"})", "vehicle", true},
      {"the same plate already", "ab123c", "{}", "vehicle", false},
      {"another reader's plate", "XY999Z", R"({"plate":"XY999Z"})", "vehicle", false},
      {"another reader's plate under a vehicle word", "car", R"({"plate":"XY999Z"})", "vehicle", false},
  };
  for (const Case& c : cases) {
    PlateWorld w;
    const int64_t e = w.event(c.sub, c.data, c.label);
    setEventPlate(w.svc, e, "AB123C", 0.91);
    auto ev = w.getEvent(e);
    ASSERT_TRUE(ev) << c.name;
    if (!c.changed) {
      EXPECT_EQ(ev->SubLabel, c.sub) << c.name;
      // Both sides go through the same encoder, so spacing and key order in the table's text don't
      // matter.
      EXPECT_EQ(json::encode(ev->Data), json::encode(jsonOf(c.data))) << c.name;
      EXPECT_TRUE(w.published.empty()) << c.name;
      continue;
    }
    EXPECT_EQ(ev->SubLabel, "AB123C") << c.name;
    EXPECT_EQ(attrJSON(ev->Data, "plate"), jsonText("AB123C")) << c.name;
    EXPECT_EQ(attrJSON(ev->Data, "plateConf"), "0.91") << c.name;
    EXPECT_EQ(attrJSON(ev->Data, "plateBy"), jsonText("local")) << c.name;
    ASSERT_EQ(w.published.size(), 1u) << c.name;
    EXPECT_EQ(w.published[0].ID, e) << c.name;
    EXPECT_EQ(w.published[0].SubLabel, "AB123C") << c.name;
    // A closed event must not go through setSubLabel, which is meant for open ones; it is
    // announced once through publishUpdate.
    EXPECT_TRUE(w.subLabels.empty()) << c.name;
  }

  PlateWorld w;
  setEventPlate(w.svc, 12345, "AB123C", 0.9);  // no such event
  EXPECT_TRUE(w.published.empty());
}

TEST(SuggestByPlate, JoinsTheFirstOtherVehicleWithASimilarPlate) {
  PlateWorld w;
  const int64_t mine = w.vehicleIdentity(), known = w.vehicleIdentity(), unlike = w.vehicleIdentity(),
                dismissed = w.vehicleIdentity();
  const int64_t person = w.rig.newIdentity("person");
  // The person has exactly the plate asked for below, AB1230, while known is one character off.
  // The suggestion must still name known, because only vehicles are compared.
  for (auto [id, plate] : {std::pair{known, "AB123C"}, std::pair{unlike, "ZZ999Z"}, std::pair{person, "AB1230"}})
    ASSERT_TRUE(w.rig.db->exec("UPDATE identities SET plate=? WHERE id=?", plate, id));

  suggestByPlate(w.svc, mine, "AB1230");  // one change from AB123C
  suggestByPlate(w.svc, 0, "AB123C");     // a pending sighting
  suggestByPlate(w.svc, known, "AB123C"); // never itself
  auto rows = w.rig.db->query<int64_t, int64_t, double, std::string, std::string>(
      "SELECT a, b, score, state, reason FROM identity_suggestions ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0],
            std::make_tuple(mine, known, 0.95, std::string("open"), std::string("Same number plate AB1230")));

  // A pair the owner has answered stays as it is.
  ASSERT_TRUE(w.rig.db->exec("UPDATE identities SET plate='CD456E' WHERE id=?", known));
  ASSERT_TRUE(w.rig.db->exec(
      "INSERT INTO identity_suggestions(a,b,score,state,created,reason) VALUES(?,?,0.5,'dismissed',1,'owner')",
      dismissed, known));
  suggestByPlate(w.svc, dismissed, "CD456E");
  // Score, state and reason are compared together, since reopening the pair or merely refreshing
  // its score would both override the owner's answer.
  auto kept = w.rig.db->queryOne<double, std::string, std::string>(
      "SELECT score, state, reason FROM identity_suggestions WHERE a=?", dismissed);
  ASSERT_TRUE(kept && *kept);
  EXPECT_EQ(**kept, std::make_tuple(0.5, std::string("dismissed"), std::string("owner")));
}

TEST(PlatesOfIdentities, DistinctPlatesPerIdentitySorted) {
  PlateWorld w;
  const int64_t a = w.vehicleIdentity(), b = w.vehicleIdentity(), none = w.vehicleIdentity();
  const int64_t person = w.rig.newIdentity("person");
  auto plate = [](const char* p) { return jsonMap{{"plate", json::Raw{jsonText(p)}}}; };
  // XY1 goes in first but is expected second, so the result's order comes from sorting and not
  // from insertion.
  w.sighting(a, 0, 0, plate("XY1"));
  w.sighting(a, 0, 0, plate("AB123C"));
  w.sighting(a, 0, 0, plate("ab123c"));  // the same but for case: the first spelling stays
  w.sighting(b, 0, 0, plate("cd456e"));
  // The other way round from the pair above: here the small letters came first, so they are kept.
  // The code picks the earlier spelling, not the capitals.
  w.sighting(b, 0, 0, plate("CD456E"));
  w.sighting(none, 0, 0, plate(""));
  w.sighting(none, 0, 0);
  w.sighting(person, 0, 0, plate("PP111P"), "person");
  // Unreadable attributes of one sighting don't hide the others' plates.
  const Sighting broken = w.sighting(none, 0, 0);
  // Damaged directly in the database, since a Sighting's attributes are encoded when they are
  // stored and couldn't produce this text.
  ASSERT_TRUE(w.rig.db->exec("UPDATE sightings SET attrs='{not json' WHERE id=?", broken.ID));

  const auto got = platesOfIdentities(w.svc);
  // An identity without a readable, non-empty plate has no entry at all, not an empty list, and
  // the person's plate is left out.
  const std::map<int64_t, std::vector<std::string>> want{{a, {"AB123C", "XY1"}}, {b, {"cd456e"}}};
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace wv
