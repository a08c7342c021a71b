// Refinement of sightings: which sightings are due, the cut and its box, the merge of measurements,
// the re-match of a fresh identity, re-kinding, pending sightings, visit close-ups and forgetting. The
// recording cut and the recogniser's verdict are stand-ins here; the real ones run in
// refine_footage_test.cpp.
#include <cmath>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "base/ctx.h"
#include "base/tasks.h"
#include "corrections_rig.h"
#include "media/picture.h"
#include "recognition/deeplook.h"
#include "recognition/wear.h"

namespace wv::peopletest {
namespace {

// Gives a unit vector whose dot product with lookAt(1) is c, so a test picks likeness by number: 1
// is the same look, 0.9 a close one, 0 an unrelated one. c must lie within -1 to 1, or the square
// root is not a number.
std::vector<float> lookAt(double c) {
  std::vector<float> v(8, 0.0f);
  v[0] = static_cast<float>(c);
  v[1] = static_cast<float>(std::sqrt(1 - c * c));
  return v;
}

std::string greyJPEG(int w, int h) {
  std::vector<uint8_t> pix(static_cast<std::size_t>(w) * h * 3, 120);
  return *encodeJPEG(pix.data(), w, h, w * 3, pixelLayout::rgb, 80);
}

// A people store whose cut, close-up check, plate reader and measuring are answered from this
// rig's fields. A test sets the answers (cutJPEG, dims, verdict, fresh, plate) before it calls the
// refinement, then reads what the store asked for in cuts, checks and measured.
struct RefineRig : CorrRig {
  struct cut {
    std::string camera, path;
    double offset;
    normBox box;
  };
  // Guards cuts while a pass is running. The tests read cuts without it, once refineDue has
  // returned.
  std::mutex cutMu;
  std::vector<cut> cuts;
  std::string cutJPEG = greyJPEG(64, 48);
  bool cutFails = false;
  // The size of the recording's frame as the store is told it; {0, 0} stands for a size that could
  // not be found.
  std::pair<int, int> dims{1920, 1080};
  // The answer to each close-up check, whatever picture or kind was asked about. Found = false
  // means nothing was there, and Switched = true that another kind was seen.
  closeupFind verdict{.Kind = "person", .Box = {0.2, 0.2, 0.5, 0.6}, .Found = true};
  struct check {
    std::string kind;
    bool hasBox, hint;
    normBox box;
    int w, h;
    bool ended;  // whether the context handed over had already ended
  };
  std::vector<check> checks;
  subjectFeat fresh;  // what measuring the close-up gives
  std::vector<std::pair<int, int>> measured;  // the sizes of the pictures measured
  std::string plate;  // what the plate reader finds on a vehicle
  bool hint = false;
  std::function<void()> whileMeasuring;  // what happens elsewhere while a close-up is measured

  RefineRig() {
    rebuild([this](PeopleServices& s) {
      // The request is noted before the failure is decided, so a failing cut still shows in cuts.
      s.pictureFromRecording = [this](const Ctx&, const std::string& camera, const std::string& path, double offset,
                                      normBox box) -> Result<std::string> {
        std::lock_guard l(cutMu);  // the cuts of a pass run side by side
        cuts.push_back({camera, path, offset, box});
        if (cutFails) return fail("ffmpeg failed");
        return cutJPEG;
      };
      s.frameDims = [this](const Ctx&, const std::string&, const std::string&) { return dims; };
      // This one is the real function, so the tests can work out the same region themselves and
      // check the box the store maps into it.
      s.cutBox = [](int w, int h, int minHeight, normBox b) { return cutBox(w, h, minHeight, b); };
      s.animalHint = [this](int64_t) { return hint; };
      s.checkCloseup = [this](const Ctx& ctx, const bgrImg& pic, const std::string& kind, const std::string&,
                              bool hasBox, bool animalHint, normBox box) {
        // Whether the context has ended is sampled during the call, since only its state at that
        // moment tells if a cancellation reached the check.
        checks.push_back({kind, hasBox, animalHint, box, pic.width, pic.height, ctx.done()});
        return verdict;
      };
      s.plateForSighting = [this](const Ctx&, Sighting& sg, const bgrImg&, normBox) {
        // Attrs hold raw JSON, so the plate is encoded with its quotes. An empty plate leaves the
        // sighting's attributes untouched, as when nothing was read.
        if (!plate.empty()) sg.Attrs["plate"] = json::Raw{json::encode(plate)};
      };
      s.measure = [this](const Ctx&, const bgrImg& img, const std::string&, normBox, double score) {
        // A refinement measures with a fixed detection score of 0.8; any other value fails
        // whichever test caused the measurement.
        EXPECT_EQ(score, 0.8);
        measured.emplace_back(img.width, img.height);
        // Runs before the result is handed back, so a change made here falls after the refinement
        // has begun and before it stores what was measured.
        if (whileMeasuring) whileMeasuring();
        return fresh;
      };
    });
    PeopleCfg c;
    c.On = true;
    EXPECT_TRUE(people->SaveCfg(c));
  }

  void recording(const std::string& camera, const std::string& stream, int64_t start, int64_t end,
                 const std::string& path) {
    ASSERT_TRUE(db->exec("INSERT INTO recordings(camera,stream,start,end,path) VALUES(?,?,?,?,?)", camera, stream,
                         start, end, path));
  }

  // An observed sighting (measured as f) of a new or sure-matched identity.
  ObsOut observe(int64_t ts, const subjectFeat& f, int64_t event = 0, const std::string& kind = "person") {
    ObsIn in;
    in.Kind = kind;
    in.Camera = "front";
    in.EventID = event;
    in.TS = ts;
    in.Img = picture();
    in.ImgBox = {0.25, 0.25, 0.5, 0.5};
    in.Box = {0.4, 0.3, 0.1, 0.4};
    // Leaves the stored sighting marked as due, which is what the tests of the mark start from.
    in.Refine = true;
    // The features are passed in ready-made, so nothing is added to checks or measured here; what
    // a test finds in them comes from the refinement alone.
    auto out = people->observeFeat(0, in, f);
    EXPECT_TRUE(out) << out.error().message();
    return out ? *out : ObsOut{};
  }

  // 1 means the sighting still waits for its close-up, 0 that it was refined or given up.
  int refineMark(int64_t sid) { return static_cast<int>(count("SELECT refine FROM sightings WHERE id=?", sid)); }
};

// A person with the look lookAt(c) and no face or clothes. The default of 120 pixels is large
// enough to be observed, while 5 is refused as too small.
subjectFeat personFeat(double c = 1, int px = 120) {
  subjectFeat f;
  f.Reid = lookAt(c);
  f.Px = px;
  f.Quality = 0.4;
  return f;
}

// The wait before a sighting is due lies between the two ages used here: at 70 s it is left alone,
// at 76 s it is taken.
TEST(Refine, DueSightingsAndTheCut) {
  RefineRig rig;
  const int64_t now = rig.time.wallMs();
  const int64_t id = rig.newIdentity();
  const Sighting young = rig.sightIn(id, 0, now - 70'000);
  const Sighting due = rig.sightIn(id, 0, now - 76'000);
  for (int64_t sid : {young.ID, due.ID}) ASSERT_TRUE(rig.db->exec("UPDATE sightings SET refine=1 WHERE id=?", sid));
  // All three recordings cover the due moment. The sub stream is added first and starts earlier,
  // and the last row belongs to another camera, so neither the order of rows nor the earliest
  // start can explain why the main stream is picked.
  rig.recording("front", "sub", now - 200'000, now, "/rec/sub.mp4");
  rig.recording("front", "main", now - 100'000, now, "/rec/main.mp4");
  rig.recording("back", "main", now - 200'000, now, "/rec/back.mp4");

  rig.people->refineDue(Ctx{}, 6);

  ASSERT_EQ(rig.cuts.size(), 1u);
  EXPECT_EQ(rig.cuts[0].path, "/rec/main.mp4");  // the main stream preferred
  // The sighting is 76 s old and the main recording began 100 s ago, so the moment lies 100 - 76 =
  // 24 s into the file.
  EXPECT_DOUBLE_EQ(rig.cuts[0].offset, 24.0);
  // The cut is asked for with the box keepBox makes from the subject's box, not with the subject's
  // box itself.
  const normBox crop = keepBox(false, normBox{0.4, 0.3, 0.1, 0.4});
  EXPECT_EQ(rig.cuts[0].box, crop);
  EXPECT_EQ(rig.refineMark(due.ID), 0);
  EXPECT_EQ(rig.refineMark(young.ID), 1);
  // The subject's box mapped into the cut picture.
  ASSERT_EQ(rig.checks.size(), 1u);
  // The region really cut from a 1920 × 1080 frame. The subject's box is a fraction of the whole
  // frame and must become a fraction of this region: if r began at 0.3 and were 0.2 wide, X would
  // be (0.4 - 0.3) / 0.2 = 0.5.
  const normBox r = cutBox(1920, 1080, 400, crop);
  EXPECT_TRUE(rig.checks[0].hasBox);
  EXPECT_NEAR(rig.checks[0].box.X, (0.4 - r.X) / r.W, 1e-9);
  EXPECT_NEAR(rig.checks[0].box.H, 0.4 / r.H, 1e-9);
  EXPECT_NE(rig.people->GetSighting(due.ID)->big, "");  // the close-up is kept

  // The frame size unknown: no box is passed.
  rig.dims = {0, 0};
  // The younger sighting is now 80 s old and becomes due. The first one lost its mark, so it is
  // not cut again and only one new check appears.
  rig.time.advance(10'000);
  rig.people->refineDue(Ctx{}, 6);
  ASSERT_EQ(rig.checks.size(), 2u);
  EXPECT_FALSE(rig.checks[1].hasBox);
}

// With no recording at all, a sighting stays marked for ten minutes in case the footage still
// arrives. After that an observed one merely loses its mark, while a pending one (identity 0) is
// deleted.
TEST(Refine, WaitsForFootageThenGivesUp) {
  RefineRig rig;
  const int64_t now = rig.time.wallMs();
  const int64_t id = rig.newIdentity();
  const Sighting kept = rig.sightIn(id, 0, now - 300'000);
  const Sighting pending = rig.sightIn(0, 0, now - 300'000);
  for (int64_t sid : {kept.ID, pending.ID}) ASSERT_TRUE(rig.db->exec("UPDATE sightings SET refine=1 WHERE id=?", sid));
  rig.people->refineDue(Ctx{}, 6);
  EXPECT_EQ(rig.refineMark(kept.ID), 1);
  EXPECT_EQ(rig.refineMark(pending.ID), 1);
  // 300 s + 301 s = 601 s, one second past the limit of 600 s.
  rig.time.advance(301'000);  // now more than 10 minutes old
  rig.people->refineDue(Ctx{}, 6);
  EXPECT_EQ(rig.refineMark(kept.ID), 0);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM sightings WHERE id=?", pending.ID), 0);
  EXPECT_TRUE(rig.cuts.empty());

  // A cut that fails gives up at once.
  const Sighting cutFails = rig.sightIn(id, 0, rig.time.wallMs() - 80'000);
  ASSERT_TRUE(rig.db->exec("UPDATE sightings SET refine=1 WHERE id=?", cutFails.ID));
  // The footage covers the sighting one second to each side, so this time the cut is really tried.
  rig.recording("front", "main", cutFails.TS - 1000, cutFails.TS + 1000, "/rec/a.mp4");
  rig.cutFails = true;
  rig.people->refineDue(Ctx{}, 6);
  // The sighting is only about 80 s old, so the mark was cleared by the failed cut and not by the
  // ten-minute limit.
  EXPECT_EQ(rig.refineMark(cutFails.ID), 0);
}

TEST(Refine, UnreadableCloseupStillClearsTheMark) {
  RefineRig rig;
  const ObsOut o = rig.observe(kT0, personFeat());
  ASSERT_EQ(rig.refineMark(o.Sighting.ID), 1);
  // The picture cannot be decoded, so the recogniser is never asked. The mark must still go, or
  // the same useless close-up would be due again on each pass.
  rig.people->refineWith(Ctx{}, o.Sighting.ID, "not a jpeg", std::nullopt);
  EXPECT_EQ(rig.refineMark(o.Sighting.ID), 0);
  EXPECT_TRUE(rig.checks.empty());
}

TEST(Refine, CloseupsAreMeasuredAtMost1600Wide) {
  struct Case {
    int w, h, mw, mh;
  } cases[] = {{3200, 1800, 1600, 900}, {1000, 800, 1000, 800}, {900, 2000, 720, 1600}};
  for (const Case& c : cases) {
    // A new rig for each case, so that measured holds just this case's picture.
    RefineRig rig;
    rig.fresh = personFeat();
    const ObsOut o = rig.observe(kT0, personFeat());
    rig.people->refineWith(Ctx{}, o.Sighting.ID, greyJPEG(c.w, c.h), normBox{0.1, 0.1, 0.5, 0.5});
    ASSERT_EQ(rig.measured.size(), 1u);
    EXPECT_EQ(rig.measured[0], std::make_pair(c.mw, c.mh));
  }
}

// The longer side becomes max and the other follows in proportion, with the fraction dropped but
// never below 1. For 5000 × 2 the height is 2 × 1600 / 5000 = 0.64, kept at 1; for 3 × 3000 the
// width is 1.6, cut to 1.
TEST(Refine, DownscaleMaxSizes) {
  struct Case {
    int w, h, max, ow, oh;
  } cases[] = {{3200, 1800, 1600, 1600, 900}, {1600, 1600, 1600, 1600, 1600}, {5000, 2, 1600, 1600, 1},
               {3, 3000, 1600, 1, 1600}, {10, 10, 1600, 10, 10}};
  for (const Case& c : cases) {
    rgbaPicture p{c.w, c.h, std::vector<uint8_t>(static_cast<std::size_t>(c.w) * c.h * 4, 200)};
    const rgbaPicture out = downscaleMax(p, c.max);
    EXPECT_EQ(std::make_pair(out.width, out.height), std::make_pair(c.ow, c.oh)) << c.w << "x" << c.h;
    EXPECT_EQ(out.pix.size(), static_cast<std::size_t>(out.width) * out.height * 4);
    // Averaging equal values must give the same value, so an edge or a weight counted wrongly
    // would show here.
    EXPECT_EQ(out.pix[0], 200);
  }
}

// Refining merges field by field: what the close-up lacks (face, histogram) stays from the first
// look, while the look vector and clothes are taken from the close-up.
TEST(Refine, MergesOldAndNewMeasurements) {
  RefineRig rig;
  subjectFeat first = personFeat();
  first.Face = {1, 0, 0, 0};
  first.FacePx = 44;
  first.Hist = {0.5f, 0.5f};
  first.Size = 0.3;
  first.Quality = 0.6;
  const ObsOut o = rig.observe(kT0, first);
  rig.fresh = personFeat(0.9);
  rig.fresh.Quality = 0.5;
  rig.fresh.Size = 0.9;
  rig.fresh.Upper = "red";
  rig.fresh.Lower = "blue";
  // Only the values that reach 0.5 are named: 0.49 is left out, and the second and third become
  // backpack and hat.
  rig.fresh.Wear = {0.49f, 0.5f, 0.5f, 0, 0, 0};
  rig.people->refineWith(Ctx{}, o.Sighting.ID, greyJPEG(200, 300), normBox{0.1, 0.1, 0.5, 0.5});

  const subjectFeat stored = rig.people->loadFeat(o.Sighting.ID);
  EXPECT_EQ(stored.Face, first.Face);  // no face in the close-up: the old one stays
  EXPECT_EQ(stored.FacePx, 44);
  EXPECT_EQ(stored.Hist, first.Hist);
  EXPECT_EQ(stored.Reid, rig.fresh.Reid);
  // The size stays that of the first look, although the close-up gave 0.9.
  EXPECT_DOUBLE_EQ(stored.Size, 0.3);
  auto s = rig.people->GetSighting(o.Sighting.ID);
  ASSERT_TRUE(s);
  // The lower quality of the close-up, 0.5, does not pull down the 0.6 already stored.
  EXPECT_DOUBLE_EQ(s->Quality, 0.6);
  EXPECT_EQ(s->Attrs.at("wear").text, R"(["backpack","hat"])");
  // The face's pixel size is written from the merged features, so it is the old face's 44 and not
  // the close-up's missing one.
  EXPECT_EQ(s->Attrs.at("facePx").text, "44");
  EXPECT_EQ(s->Attrs.at("upper").text, "\"red\"");
  EXPECT_EQ(s->Attrs.at("clothes").text, json::encode(clothesText("red", "blue", rig.fresh.Wear)));
}

TEST(Refine, ReadsAVehiclesPlate) {
  RefineRig rig;
  subjectFeat car;
  car.Px = 80;
  car.Hist = {1};
  car.Colour = "red";
  const ObsOut o = rig.observe(kT0, car, 0, "vehicle");
  // The verdict must name the sighting's own kind; the rig's default is a person.
  rig.verdict.Kind = "vehicle";
  rig.fresh = car;
  rig.fresh.Colour = "blue";
  rig.fresh.VType = "van";
  rig.plate = "AB12CDE";
  // Without a box the check is told that there is none, and the plate, colour and type are still
  // taken from the close-up.
  rig.people->refineWith(Ctx{}, o.Sighting.ID, greyJPEG(200, 100), std::nullopt);
  auto s = rig.people->GetSighting(o.Sighting.ID);
  EXPECT_EQ(s->Attrs.at("plate").text, "\"AB12CDE\"");
  EXPECT_EQ(s->Attrs.at("colour").text, "\"blue\"");
  EXPECT_EQ(s->Attrs.at("vtype").text, "\"van\"");
  EXPECT_FALSE(rig.checks.at(0).hasBox);
}

TEST(Refine, RematchesAFreshIdentity) {
  RefineRig rig;
  // B is known from two sightings that look one way; A was made from a poor first look.
  const ObsOut b1 = rig.observe(kT0 - 3'600'000, personFeat(1));
  const ObsOut b2 = rig.observe(kT0 - 3'500'000, personFeat(1));
  ASSERT_EQ(b1.Identity, b2.Identity);
  // This look is at right angles to B's (dot product 0), so the sighting cannot match B and founds
  // an identity of its own.
  const ObsOut a = rig.observe(kT0, personFeat(0), 21);
  ASSERT_NE(a.Identity, b1.Identity);
  rig.putWho(21, {whoRef{.ID = a.Identity, .Name = a.Name, .Kind = "person", .New = true, .SID = a.Sighting.ID}});

  // The close-up now looks just like B. A has only this one sighting, so the sighting moves to B,
  // the emptied identity A is removed and the event names B, no longer as new.
  rig.fresh = personFeat(1);
  rig.people->refineWith(Ctx{}, a.Sighting.ID, greyJPEG(200, 300), normBox{0.1, 0.1, 0.5, 0.5});
  EXPECT_EQ(rig.count("SELECT identity FROM sightings WHERE id=?", a.Sighting.ID), b1.Identity);
  EXPECT_FALSE(rig.people->entry(a.Identity));
  auto who = rig.who(21);
  ASSERT_EQ(who.size(), 1u);
  EXPECT_EQ(who[0].ID, b1.Identity);
  EXPECT_FALSE(who[0].New);

  // An identity of two sightings is never re-matched here.
  const ObsOut c1 = rig.observe(kT0 + 10'000'000, personFeat(0));
  const ObsOut c2 = rig.observe(kT0 + 10'100'000, personFeat(0));
  ASSERT_EQ(c1.Identity, c2.Identity);
  // The close-up still looks like B (dot product 1), but the identity has two sightings, so it
  // keeps them.
  rig.people->refineWith(Ctx{}, c2.Sighting.ID, greyJPEG(200, 300), normBox{0.1, 0.1, 0.5, 0.5});
  EXPECT_EQ(rig.count("SELECT identity FROM sightings WHERE id=?", c2.Sighting.ID), c1.Identity);

  // The owner splits it off while it is measured, and another key is written meanwhile: the split stands
  // (the sighting is not re-matched from its old identity, now of one sighting) and the key stays
  // beside the new measurements.
  int64_t splitTo = 0;
  rig.whileMeasuring = [&] {
    // Splits once only, should the hook be called again.
    if (splitTo != 0) return;
    auto r = rig.people->Split(c2.Sighting.ID);
    ASSERT_TRUE(r) << r.error().message();
    splitTo = *r;
    // Replaces all the attributes behind the refinement's back. Both this note and the new clothes
    // must be there afterwards, so the refinement has to add to the attributes as they are when it
    // writes, not to those it read at its start.
    ASSERT_TRUE(rig.db->exec("UPDATE sightings SET attrs=? WHERE id=?", R"({"note":"x"})", c2.Sighting.ID));
  };
  rig.fresh.Upper = "red";
  rig.fresh.Lower = "blue";
  // The sighting was refined just before and is no longer waiting; refineWith works on the id it
  // is given, whatever the mark says.
  rig.people->refineWith(Ctx{}, c2.Sighting.ID, greyJPEG(200, 300), normBox{0.1, 0.1, 0.5, 0.5});
  ASSERT_NE(splitTo, 0);
  EXPECT_EQ(rig.count("SELECT identity FROM sightings WHERE id=?", c2.Sighting.ID), splitTo);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM sightings WHERE id=? AND how='owner'", c2.Sighting.ID), 1);
  auto split = rig.people->GetSighting(c2.Sighting.ID);
  ASSERT_TRUE(split);
  EXPECT_EQ(split->Attrs.at("note").text, "\"x\"");
  EXPECT_EQ(split->Attrs.at("upper").text, "\"red\"");
  // Both identities now hold one sighting, the number at which a re-match is allowed. Only the
  // owner's decision keeps the sighting where it was put.
  EXPECT_EQ(rig.people->Get(splitTo)->Sightings, 1);
  EXPECT_EQ(rig.people->Get(c1.Identity)->Sightings, 1);
}

TEST(Refine, RekindsAnUntouchedIdentity) {
  RefineRig rig;
  const ObsOut o = rig.observe(kT0, personFeat(), 31);
  rig.putWho(31, {whoRef{.ID = o.Identity, .Name = o.Name, .Kind = "person", .New = true, .SID = o.Sighting.ID}});
  // The close-up shows a dog where a person was recorded. The identity is unnamed and has no other
  // sighting, so the person's rows go and an animal is observed for the same event.
  rig.verdict = {.Kind = "animal", .Sub = "Dog", .Box = {0.1, 0.1, 0.6, 0.6}, .Found = true, .Switched = true};
  rig.fresh = personFeat();
  rig.fresh.Px = 60;
  rig.people->refineWith(Ctx{}, o.Sighting.ID, greyJPEG(300, 200), std::nullopt);

  // (Row ids may be taken again once the person's rows are gone.)
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM sightings WHERE kind='person'"), 0);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM identities WHERE kind='person'"), 0);
  // Looked up by kind and event, as the animal's sighting is a new row whose id the test does not
  // know.
  auto row = rig.db->queryOne<int64_t, std::string, std::string>(
      "SELECT identity, what, closeup FROM sightings WHERE kind='animal' AND event_id=31");
  ASSERT_TRUE(row && *row);
  const auto& [animal, what, closeup] = **row;
  EXPECT_EQ(what, "seen");
  EXPECT_NE(closeup, "");
  auto who = rig.who(31);
  ASSERT_EQ(who.size(), 1u);
  EXPECT_EQ(who[0].ID, animal);
  EXPECT_EQ(who[0].Kind, "animal");

  // A named identity stays a person; only its close-up is stored.
  const ObsOut named = rig.observe(kT0 + 5'000'000, personFeat(0), 32);
  // A name given by the owner outweighs the recogniser: the verdict still says dog, yet the kind
  // must not change.
  ASSERT_TRUE(rig.people->Rename(named.Identity, "Pat"));
  rig.people->refineWith(Ctx{}, named.Sighting.ID, greyJPEG(300, 200), std::nullopt);
  auto s = rig.people->GetSighting(named.Sighting.ID);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Kind, "person");
  EXPECT_TRUE(s->Closeup);
}

TEST(Refine, PendingSightingsAreObservedOrDropped) {
  RefineRig rig;
  rig.putWho(41, {});
  const Sighting p =
      rig.sightIn(0, 41, kT0, "person", attrs({{"with", R"(["dog",3])"}}));
  rig.fresh = personFeat();
  rig.people->refineWith(Ctx{}, p.ID, greyJPEG(200, 300), normBox{0.1, 0.1, 0.5, 0.5});
  // The pending row is replaced by an observed one rather than kept beside it, and the event,
  // which named nobody, now names the new identity.
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM sightings WHERE identity=0"), 0);
  auto row = rig.db->queryOne<int64_t, std::string, std::string>(
      "SELECT identity, attrs, closeup FROM sightings WHERE event_id=41");
  ASSERT_TRUE(row && *row);
  EXPECT_GT(std::get<0>(**row), 0);
  EXPECT_NE(std::get<1>(**row).find(R"("with":["dog"])"), std::string::npos);
  EXPECT_NE(std::get<2>(**row), "");
  ASSERT_EQ(rig.who(41).size(), 1u);
  EXPECT_EQ(rig.who(41)[0].ID, std::get<0>(**row));

  // Nothing found in the close-up: the pending sighting is simply gone.
  const Sighting q = rig.sightIn(0, 42, kT0);
  rig.verdict.Found = false;
  rig.people->refineWith(Ctx{}, q.ID, greyJPEG(200, 300), std::nullopt);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM sightings WHERE event_id=42"), 0);

  // Observing fails (too small): nothing is left behind.
  const Sighting t = rig.sightIn(0, 43, kT0);
  rig.verdict.Found = true;
  // The verdict finds a person, but 5 pixels are too few to observe. The pending row goes all the
  // same, so it is not tried again.
  rig.fresh.Px = 5;
  rig.people->refineWith(Ctx{}, t.ID, greyJPEG(200, 300), std::nullopt);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM sightings WHERE event_id=43"), 0);
}

TEST(Refine, VisitCloseup) {
  RefineRig rig;
  const ObsOut o = rig.observe(kT0, personFeat());
  // Ties the sighting to moment 2 of visit 5, the pair by which peopleCloseup finds whom the
  // picture belongs to.
  ASSERT_TRUE(rig.db->exec("UPDATE sightings SET visit_id=5, moment_id=2 WHERE id=?", o.Sighting.ID));
  rig.fresh = personFeat();
  rig.people->peopleCloseup(Ctx{}, 5, 2, greyJPEG(200, 300));
  EXPECT_TRUE(rig.people->GetSighting(o.Sighting.ID)->Closeup);
  ASSERT_EQ(rig.checks.size(), 1u);
  EXPECT_FALSE(rig.checks[0].hasBox);
  rig.people->peopleCloseup(Ctx{}, 5, 0, greyJPEG(200, 300));  // no car in this visit
  // An empty picture is passed over before any check, so the count below stays at 1.
  rig.people->peopleCloseup(Ctx{}, 5, 2, "");
  EXPECT_EQ(rig.checks.size(), 1u);
  EXPECT_FALSE(rig.checks[0].ended);

  // At shutdown the close-up's time ends with the server's.
  const Ctx run = withCancel(Ctx{});
  // Cancelled before the call. The check is still reached, but with a context that has already
  // ended, which shows that the close-up's own time limit hangs on the caller's context.
  run.cancel();
  rig.people->peopleCloseup(run, 5, 2, greyJPEG(200, 300));
  ASSERT_EQ(rig.checks.size(), 2u);
  EXPECT_TRUE(rig.checks[1].ended);
}

// An identity is forgotten only if it is unnamed, has at most two sightings and was last seen
// longer ago than the limit. Each of old3, named and recent fails exactly one of these conditions.
TEST(Refine, Forget) {
  RefineRig rig;
  const int64_t day = 86'400'000;
  const int64_t old2 = rig.newIdentity(), old3 = rig.newIdentity(), named = rig.newIdentity(),
                recent = rig.newIdentity();
  for (int i = 0; i < 2; ++i) rig.sightIn(old2, 0, kT0 - 31 * day + i);
  for (int i = 0; i < 3; ++i) rig.sightIn(old3, 0, kT0 - 31 * day + i);
  rig.sightIn(named, 0, kT0 - 31 * day);
  ASSERT_TRUE(rig.people->Rename(named, "Quinn"));
  rig.sightIn(recent, 0, kT0 - 29 * day);

  PeopleCfg off;
  // Zero days turns forgetting off; it does not mean that everything is old.
  off.ForgetDays = 0;
  ASSERT_TRUE(rig.people->SaveCfg(off));
  EXPECT_EQ(rig.people->Forget(), 0);

  // The default settings, whose limit is the 30 days named in the message below: 31 days is too
  // old, 29 is not.
  PeopleCfg c;
  ASSERT_TRUE(rig.people->SaveCfg(c));
  EXPECT_EQ(rig.people->Forget(), 1);
  EXPECT_FALSE(rig.people->entry(old2));
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM sightings WHERE identity=?", old2), 0);
  for (int64_t id : {old3, named, recent}) EXPECT_TRUE(rig.people->entry(id)) << id;
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM activity WHERE msg='Forgot 1 people, cars or animals seen only once or "
                      "twice more than 30 days ago'"),
            1);

  // Many more than one batch: all of them go, with their sightings and suggestions, but for one seen
  // again after the list was read (a trigger on the first batch's delete stands in for that sighting).
  auto manyOld = [&](int n) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; ++i) {
      ids.push_back(rig.newIdentity());
      // All share one time, so the sightings left over can be counted by it.
      rig.sightIn(ids.back(), 0, kT0 - 40 * day);
    }
    return ids;
  };
  const std::vector<int64_t> many = manyOld(40);
  const int64_t seenAgain = many[20];
  // The suggestion pairs a forgotten identity with one that stays; it must go as soon as either
  // side is gone.
  ASSERT_TRUE(rig.db->exec("INSERT INTO identity_suggestions(a,b,score,state,created) VALUES(?,?,0.5,'open',0)",
                           many[0], old3));
  ASSERT_TRUE(rig.db->exec("CREATE TRIGGER seen_again AFTER DELETE ON identities WHEN OLD.id=" +
                           std::to_string(many[0]) + " BEGIN UPDATE identities SET last_seen=" + std::to_string(kT0) +
                           " WHERE id=" + std::to_string(seenAgain) + "; END"));
  // 40 less the one seen again. The trigger changes only the database, so each batch has to look
  // at last_seen again there rather than trust the list read at the start.
  EXPECT_EQ(rig.people->Forget(), 39);
  for (int64_t id : many) {
    if (id == seenAgain) continue;
    EXPECT_FALSE(rig.people->entry(id)) << id;
  }
  EXPECT_TRUE(rig.people->entry(seenAgain));
  // The one sighting left is that of the identity seen again.
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM sightings WHERE ts=?", kT0 - 40 * day), 1);
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM identity_suggestions"), 0);
  EXPECT_TRUE(rig.people->entry(old3));
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM activity WHERE msg LIKE 'Forgot 39 %'"), 1);
  ASSERT_TRUE(rig.db->exec("DROP TRIGGER seen_again"));

  // A batch that fails stops the pass; what the batches before it forgot is still told.
  const std::vector<int64_t> more = manyOld(40);
  ASSERT_TRUE(rig.db->exec("CREATE TRIGGER refuse BEFORE DELETE ON identities WHEN OLD.id=" +
                           std::to_string(more[20]) + " BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  // The failing identity has index 20 and sits in the batch that begins at 16. That batch is
  // undone as a whole, so 16 to 19 stay too, and the 16 before them remain forgotten.
  EXPECT_EQ(rig.people->Forget(), 16);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(rig.people->entry(more[i]).has_value(), i >= 16) << i;
  EXPECT_EQ(rig.count("SELECT COUNT(*) FROM activity WHERE msg LIKE 'Forgot 16 %'"), 1);
}

// The loop forgets on its first pass and then at most every 6 hours, and ends with its context.
TEST(Refine, LoopForgetsFirstThenEverySixHours) {
  RefineRig rig;
  const int64_t day = 86'400'000;
  const int64_t gone = rig.newIdentity();
  rig.sightIn(gone, 0, kT0 - 40 * day);
  const Ctx run = withCancel(Ctx{});
  std::thread t([&] { rig.people->refineLoop(run); });
  EXPECT_TRUE(eventually([&] { return rig.seam->purges == 1; }, std::chrono::seconds(20)));
  EXPECT_FALSE(rig.people->entry(gone));

  const int64_t later = rig.newIdentity();
  // Old enough to be forgotten at once, so if it is still there, only the six-hour interval has
  // kept it.
  rig.sightIn(later, 0, kT0 - 40 * day);
  rig.time.advance(3'600'000);
  rig.people->wake();
  // Waiting for further passes rather than for a stretch of time proves that the loop did run and
  // chose not to forget.
  ASSERT_TRUE(eventually([&] { return rig.seam->ticks >= 2; }, std::chrono::seconds(20)));
  rig.people->wake();
  ASSERT_TRUE(eventually([&] { return rig.seam->ticks >= 3; }, std::chrono::seconds(20)));
  EXPECT_EQ(rig.seam->purges, 1);
  EXPECT_TRUE(rig.people->entry(later));

  // One hour and six more make seven since the last forgetting, past the interval of six.
  rig.time.advance(6 * 3'600'000);
  rig.people->wake();
  EXPECT_TRUE(eventually([&] { return rig.seam->purges == 2; }, std::chrono::seconds(20)));
  EXPECT_FALSE(rig.people->entry(later));
  // Must come before the join: the loop returns only once its context has ended.
  run.cancel();
  t.join();
}

}  // namespace
}  // namespace wv::peopletest
