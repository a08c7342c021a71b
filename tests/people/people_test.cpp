// The identity store on a real database and media folder: settings and the first-start decision,
// identities and sightings with their pictures, the recount, deletion, failed reads, and a restart.
#include "people/people.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/timeloc.h"
#include "core/util.h"
#include "people/people_rig.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

namespace fs = std::filesystem;
using namespace peopletest;

// ---- Settings ----

TEST(PeopleSettings, DefaultsBoundsAndTheFirstStartDecision) {
  // Nothing has been saved yet, so these are the values used when there is no settings document.
  // AICheckPerDay is a number, so the joined test also requires it to be 0.
  PeopleRig r;
  PeopleCfg c = r.people->Cfg();
  EXPECT_FALSE(c.On);
  EXPECT_EQ(c.ForgetDays, 30);
  EXPECT_FALSE(c.Decided || c.RoutineAlerts || c.AICheck || c.AICheckPerDay);

  struct Case {
    int forget, perDay;
    std::string error;
  };
  // The limits are tried on both sides: 3650 days is accepted, 3651 and -1 are not, and neither is
  // 1001 or -1 checks a day. The first row also shows that 0 checks a day can be saved, even
  // though the message speaks of 1 to 1000.
  for (const Case& k : std::vector<Case>{{3650, 0, ""},
                                         {3651, 0, "forget after between 0 (never) and 3650 days"},
                                         {-1, 0, "forget after between 0 (never) and 3650 days"},
                                         {30, 1001, "let the AI check between 1 and 1000 a day"},
                                         {30, -1, "let the AI check between 1 and 1000 a day"}}) {
    // A fresh rig for each case, so that Decided being false after a refusal can't be blurred by
    // an earlier save that worked.
    PeopleRig rig;
    auto st = rig.people->SaveCfg(PeopleCfg{.ForgetDays = k.forget, .AICheckPerDay = k.perDay});
    if (k.error.empty()) {
      ASSERT_TRUE(st);
      // The document passed in doesn't set Decided. Saving settings counts as the decision, so
      // decideDefault will not override the choice later.
      EXPECT_TRUE(rig.people->Cfg().Decided);
      EXPECT_EQ(rig.people->Cfg().ForgetDays, k.forget);
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), k.error);
      EXPECT_FALSE(rig.people->Cfg().Decided) << "nothing is stored";
    }
  }

  // A stored document is used as stored: a forgetDays of 0 means never.
  PeopleRig never;
  // Compare the undecided document at the end of the next test, where the same 0 becomes 30. What
  // tells them apart is Decided, which SaveCfg sets.
  ASSERT_TRUE(never.people->SaveCfg(PeopleCfg{.ForgetDays = 0}));
  EXPECT_EQ(never.people->Cfg().ForgetDays, 0);

  // The settings read last are kept, yet any write to the document shows at once, even one that
  // doesn't come through SaveCfg.
  ASSERT_TRUE(never.db->exec(
      "UPDATE docs SET data=json_set(data,'$.on',json('true'),'$.forgetDays',7) WHERE kind='people' AND id='settings'"));
  // Cfg was read just before the UPDATE, so a copy kept without checking for writes would still
  // say off and 0 here.
  EXPECT_TRUE(never.people->Cfg().On);
  EXPECT_EQ(never.people->Cfg().ForgetDays, 7);
  // The other direction: a save through the store must replace what the direct write left behind.
  ASSERT_TRUE(never.people->SaveCfg(PeopleCfg{.On = false, .ForgetDays = 9}));
  EXPECT_FALSE(never.people->Cfg().On);
  EXPECT_EQ(never.people->Cfg().ForgetDays, 9);
}

// Recognition turns on only with exactly one administrator and at least one event. The first three
// cases each miss one condition: two administrators, no event, no administrator.
TEST(PeopleSettings, RecognitionStartsOnOnlyWithOneAdministratorAndAnEvent) {
  struct Case {
    int admins, events;
    bool on;
  };
  for (const Case& k : std::vector<Case>{{2, 1, false}, {1, 0, false}, {0, 1, false}, {1, 3, true}}) {
    PeopleRig r;
    for (int i = 0; i < k.admins; ++i) ASSERT_TRUE(r.db->PutDoc("user", "u" + std::to_string(i), roleDoc{"admin"}));
    // Present in each case to show that only administrators count: the last case has two users,
    // yet one administrator, and still turns on.
    ASSERT_TRUE(r.db->PutDoc("user", "viewer", roleDoc{"viewer"}));
    for (int i = 0; i < k.events; ++i)
      ASSERT_TRUE(r.db->exec("INSERT INTO events(camera,kind,start) VALUES('front','motion',?)", kT0 + i));
    r.people->decideDefault();
    PeopleCfg c = r.people->Cfg();
    EXPECT_EQ(c.On, k.on) << k.admins << " admins, " << k.events << " events";
    EXPECT_TRUE(c.Decided);
    auto lines = r.db->queryOne<int64_t>("SELECT COUNT(*) FROM activity WHERE area='people'");
    // Turning recognition on is written to the activity log once; deciding to leave it off is
    // silent.
    ASSERT_TRUE(lines && *lines);
    EXPECT_EQ(**lines, k.on ? 1 : 0);

    // Decided once: a second call leaves even a changed household alone.
    ASSERT_TRUE(r.db->PutDoc("user", "late", roleDoc{"admin"}));
    r.people->decideDefault();
    EXPECT_EQ(r.people->Cfg().On, k.on);
  }

  // An undecided document with forgetDays 0 is given the usual 30 days when the decision is made.
  PeopleRig r;
  // Written with PutDoc because SaveCfg would mark the document as decided, and decideDefault
  // would then leave it alone.
  ASSERT_TRUE(r.db->PutDoc("people", "settings", PeopleCfg{.ForgetDays = 0, .Decided = false}));
  r.people->decideDefault();
  EXPECT_EQ(r.people->Cfg().ForgetDays, 30);
}

// ---- Identities and sightings ----

TEST(PeopleStore, ASightingIsStoredWithItsPictureAndCloseUpAndReadsBackWhole) {
  PeopleRig r;
  // Set before the insert, since the store asks for the zone when it works out the day folder.
  // With the zone left unset the folder would be named for the 29th.
  r.tz = loadZone("America/New_York");
  ASSERT_NE(r.tz, nullptr);
  const int64_t id = r.newIdentity();
  ASSERT_GT(id, 0);

  Sighting s;
  s.Identity = id;
  s.Kind = "person";
  s.Sub = "adult";
  s.Camera = "front";
  s.EventID = 7;
  s.VisitID = 8;
  s.MomentID = 9;
  s.TS = kT0 + 5 * 3'600'000;  // 01:26 UTC on the 29th, still the 28th in New York
  s.Zones = {"Driveway", "Gate"};
  s.Box = {0.25, 0.25, 0.5, 0.5};
  s.What = "walked past";
  s.Attrs = attrs({{"upper", "\"blue\""}, {"count", "2"}});
  s.Quality = 0.75;
  s.Score = 0.6123;
  s.How = "face";
  s.Unusual = true;
  // The measurement is checked apart from the rest, through loadFeat at the end.
  s.feat.Reid = {1, 0.5f};
  s.feat.Px = 120;
  ObsIn in;
  in.Img = picture();
  in.ImgBox = {0.25, 0.25, 0.5, 0.5};
  // Asks for a later refinement while already bringing a close-up, so the stored row has nothing
  // left to ask for: the record says 1, the row 0.
  in.Refine = true;
  in.Big = "close-up bytes";
  {
    // insertSightingLocked needs the lock and fills in the record it is given: ID, file paths, the
    // two picture flags and refine. The checks below read them from s.
    auto l = r.people->lock();
    ASSERT_TRUE(r.people->insertSightingLocked(s, in));
  }
  ASSERT_GT(s.ID, 0);
  const std::string day = "2026-05-28";
  // The path is made of the kind, the local day and the row's ID, so the name can't be known
  // before the row has its number. The close-up sits beside it with its own ending.
  EXPECT_EQ(s.pic, "people/person/" + day + "/s" + std::to_string(s.ID) + ".jpg");
  EXPECT_EQ(s.big, "people/person/" + day + "/s" + std::to_string(s.ID) + "-8k.jpg");
  EXPECT_TRUE(s.Picture && s.Closeup);
  EXPECT_EQ(s.refine, 1) << "the record keeps the flag; the row is cleared by the close-up";

  // The picture: the box widened by 12 % on each side, at least 240 pixels high.
  std::string jpeg = readFile(r.media + "/" + s.pic);
  auto size = jpegConfig(jpeg);
  ASSERT_TRUE(size);
  // The box covers half of 240 rows, 120. With 12 % added on each side that is about 149, still
  // below the minimum, so the crop is scaled up to 240.
  EXPECT_EQ(size->height, 240);
  EXPECT_EQ(readFile(r.media + "/" + s.big), "close-up bytes");
  struct stat st {};
  ASSERT_EQ(::stat((r.media + "/" + s.pic).c_str(), &st), 0);
  // The mask drops the file type bits that stat also puts in st_mode. Files must be readable and
  // folders enterable by other users too, not only by the owner.
  EXPECT_EQ(st.st_mode & 0777, 0644);
  ASSERT_EQ(::stat((r.media + "/people/person/" + day).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755);

  // scanSighting reads the columns by their place, so the SELECT must use kSightingColumns and the
  // two have to change together.
  auto rows = r.db->rows(std::string("SELECT ") + kSightingColumns + " FROM sightings WHERE id=?", s.ID);
  ASSERT_TRUE(rows && rows->next());
  auto back = scanSighting(*rows);
  ASSERT_TRUE(back) << back.error().message();
  // Comparing the encoded forms covers the public fields in one go. The name is cleared because
  // the row read back doesn't carry it. Fields left out of the encoding are compared one by one
  // below: refine is 1 in s and 0 in the row, yet the texts are equal.
  EXPECT_EQ(json::encode(*back), json::encode([&] {
              Sighting want = s;
              want.Name.clear();
              return want;
            }()));
  EXPECT_EQ(back->pic, s.pic);
  EXPECT_EQ(back->big, s.big);
  EXPECT_EQ(back->refine, 0);
  // The time of creation comes from the clock, which stands at kT0, and not from the sighting's
  // own time five hours later.
  EXPECT_EQ(back->createdAt, kT0);
  rows->close();
  subjectFeat f = r.people->loadFeat(s.ID);
  EXPECT_EQ(f.Reid, s.feat.Reid);
  EXPECT_EQ(f.Px, 120);
  // An ID with no row gives an empty measurement and not an error, so a caller has to test for an
  // empty look vector.
  EXPECT_TRUE(r.people->loadFeat(s.ID + 100).Reid.empty());
}

// A sighting is worth keeping without its picture: the insert must succeed at both heights, and
// only the picture depends on the size.
TEST(PeopleStore, ACropTooSmallGivesNoPictureAndASmallOneIsScaledUp) {
  // The whole of a picture so low: the widened box is clamped back to it.
  for (int height : {3, 10}) {
    PeopleRig r;
    const int64_t id = r.newIdentity();
    Sighting s{.Identity = id, .Kind = "person", .Camera = "front", .TS = kT0};
    ObsIn in{.Img = picture(320, height), .ImgBox = kWholePicture};
    auto l = r.people->lock();
    ASSERT_TRUE(r.people->insertSightingLocked(s, in));
    // Three rows are too few for a picture, while ten are enough and are scaled up 24 times to the
    // minimum height of 240.
    EXPECT_EQ(s.Picture, height > 3) << height;
    auto stored = r.db->queryOne<std::string>("SELECT picture FROM sightings WHERE id=?", s.ID);
    ASSERT_TRUE(stored && *stored);
    // Checked at both heights, so the column must agree with the record when no picture was made
    // as well.
    EXPECT_EQ(**stored, s.pic);
    if (s.Picture) {
      auto size = jpegConfig(readFile(r.media + "/" + s.pic));
      ASSERT_TRUE(size);
      EXPECT_EQ(size->height, 240);
    }
  }
}

// A name made up by the store must be free, and Named stays false because nobody chose it. A flock
// takes its group's name only while that name is free.
TEST(PeopleStore, NewIdentitiesTakeAFreeNameAndAFlockItsGroupName) {
  PeopleRig r;
  const int64_t a = r.newIdentity();
  const int64_t b = r.newIdentity();
  auto ea = r.people->entry(a), eb = r.people->entry(b);
  ASSERT_TRUE(ea && eb);
  EXPECT_FALSE(ea->Name.empty());
  EXPECT_NE(ea->Name, eb->Name);
  EXPECT_FALSE(ea->Named);

  const int64_t birds = r.newIdentity("animal", "Bird", "Garden birds");
  EXPECT_EQ(r.people->entry(birds)->Name, "Garden birds");
  // The group is kept in the identity's data apart from the name, so the flock can still be told
  // by its group if the name differs.
  auto data = r.db->queryOne<std::string>("SELECT data FROM identities WHERE id=?", birds);
  EXPECT_EQ(**data, R"({"group":"Garden birds"})");
  // The name is taken now: a second flock there gets a pet name of its own.
  const int64_t more = r.newIdentity("animal", "Bird", "garden BIRDS");
  // "garden BIRDS" differs from the taken name only in case, and that is enough for it to count as
  // taken. Both spellings are therefore ruled out.
  EXPECT_NE(r.people->entry(more)->Name, "Garden birds");
  EXPECT_NE(r.people->entry(more)->Name, "garden BIRDS");
}

// ---- The recount ----

TEST(PeopleRecount, CountsDaysPicksTheBestSightingAndDescribes) {
  PeopleRig r;
  const int64_t id = r.newIdentity("vehicle", "");
  // Three on one day, one with a close-up of low quality.
  r.sight(id, kT0, attrs({{"colour", "\"white\""}, {"vtype", "\"van\""}, {"plate", "\"AB12CDF\""}}), 0.9, "vehicle");
  // The two plates have one sighting each, which makes the tie checked below. Quality doesn't
  // break it: AB12CDF has 0.9 and still loses to AB12CDE with 0.3.
  r.sight(id, kT0 + 1000, attrs({{"colour", "\"white\""}, {"plate", "\"AB12CDE\""}}), 0.3, "vehicle");
  Sighting withCloseup;
  {
    // Built by hand because sight() can't pass a close-up. The recount has to be called too, as
    // the insert alone doesn't bring the identity's totals up to date.
    withCloseup = Sighting{.Identity = id, .Kind = "vehicle", .Camera = "back", .TS = kT0 + 2000, .Quality = 0.1};
    ObsIn in{.Big = "jpeg"};
    auto l = r.people->lock();
    ASSERT_TRUE(r.people->insertSightingLocked(withCloseup, in));
    r.people->afterChangeLocked(id);
  }
  auto row = r.row<int64_t, int64_t, int64_t, int64_t, int64_t, std::string, std::string>(
      "SELECT sightings,days,first_seen,last_seen,best,descriptor,plate FROM identities WHERE id=?", id);
  ASSERT_TRUE(row);
  auto [count, days, first, last, best, descriptor, plate] = *row;
  EXPECT_EQ(count, 3);
  // The sightings are at 0, 1 and 2 seconds, so they make up a single day.
  EXPECT_EQ(days, 1);
  EXPECT_EQ(first, kT0);
  EXPECT_EQ(last, kT0 + 2000);
  EXPECT_EQ(best, withCloseup.ID) << "a close-up wins over quality";
  // Put together from the sightings' attributes: the colour that two of them agree on, then the
  // vehicle type that only the first one gives.
  EXPECT_EQ(descriptor, "white van");
  EXPECT_EQ(plate, "AB12CDE") << "a tie goes to the plate that sorts first";
  auto l = r.people->lock();
  const idEntry& e = r.people->idsLocked().at(id);
  EXPECT_EQ(e.count, 3);
  ASSERT_EQ(e.ex.size(), 3u);
  // Exemplars go by quality alone. The sighting with the close-up is the identity's best, yet with
  // 0.1 it doesn't come first here.
  EXPECT_EQ(e.ex[0].Quality, 0.9) << "exemplars best first";
  EXPECT_EQ(e.ex[0].Plate, "AB12CDF");
  EXPECT_EQ(e.ex[0].PlateC, 0.9) << "a plate without its confidence counts as 0.9";
  EXPECT_EQ(e.ex[0].Colour, "white");
  EXPECT_EQ(e.ex[0].VType, "van");
  // Day and hour are in the rig's zone, which is unset and so UTC: kT0 is 20:26 on the 28th.
  EXPECT_EQ(e.ex[0].Day, "2026-05-28");
  EXPECT_EQ(e.ex[0].Hour, 20);
}

TEST(PeopleRecount, DaysAmongTheNewest400AndTheAIsWordsWhereTheSightingsHaveNone) {
  PeopleRig r;
  const int64_t id = r.newIdentity("vehicle", "truck");
  // One sighting a day, with no recount in between, as a single one after the loop gives the same
  // totals and saves 499 of them.
  for (int d = 0; d < 500; ++d) {
    Sighting s{.Identity = id, .Kind = "vehicle", .Camera = "front", .TS = kT0 + d * kDay};
    ObsIn in;
    auto l = r.people->lock();
    ASSERT_TRUE(r.people->insertSightingLocked(s, in));
  }
  // Written straight to the table, so it takes the recount below for these words to reach the
  // descriptor and plate columns.
  ASSERT_TRUE(r.db->exec(R"(UPDATE identities SET data='{"aiDesc":"rusty pickup","aiPlate":"XY99ZZZ"}' WHERE id=?)", id));
  {
    auto l = r.people->lock();
    r.people->afterChangeLocked(id);
  }
  auto row = r.row<int64_t, int64_t, std::string, std::string>(
      "SELECT sightings,days,descriptor,plate FROM identities WHERE id=?", id);
  // All 500 sightings are counted, but days are counted among the newest 400 only. With one
  // sighting a day that gives exactly 400.
  EXPECT_EQ(*row, std::make_tuple(int64_t{500}, int64_t{400}, std::string("rusty pickup"), std::string("XY99ZZZ")));

  // A plate among the newest 30 wins over the AI's; the AI's description always wins.
  r.sight(id, kT0 + 600 * kDay, attrs({{"plate", "\"AB12CDE\""}, {"colour", "\"red\""}}), 0.5, "vehicle");
  row = r.row<int64_t, int64_t, std::string, std::string>(
      "SELECT sightings,days,descriptor,plate FROM identities WHERE id=?", id);
  // The new sighting is red, but the AI's description stays. The plate goes the other way: one
  // read from a recent sighting replaces the AI's XY99ZZZ.
  EXPECT_EQ(std::get<2>(*row), "rusty pickup");
  EXPECT_EQ(std::get<3>(*row), "AB12CDE");
}

// An identity must not outlive its sightings: a recount that finds none removes its row, its cache
// entry and the suggestions that name it.
TEST(PeopleRecount, TheLastSightingGoneTakesTheIdentityAndItsSuggestions) {
  PeopleRig r;
  const int64_t id = r.newIdentity();
  const int64_t other = r.newIdentity();
  const int64_t third = r.newIdentity();
  Sighting s = r.sight(id, kT0);
  r.sight(other, kT0);
  r.sight(third, kT0);
  // The identity stands first in one pair and second in another, so both columns have to be
  // cleaned. The third pair doesn't name it and must stay.
  ASSERT_TRUE(r.db->exec("INSERT INTO identity_suggestions(a,b,score,created) VALUES(?,?,0.5,0),(?,?,0.5,0),(?,?,0.5,0)",
                         id, other, other, id, other, third));
  // Deleting the row directly doesn't touch the identity. Only the recount below notices that
  // nothing is left.
  ASSERT_TRUE(r.db->exec("DELETE FROM sightings WHERE id=?", s.ID));
  {
    auto l = r.people->lock();
    r.people->afterChangeLocked(id);
  }
  EXPECT_FALSE(r.people->entry(id));
  EXPECT_EQ(**r.db->queryOne<int64_t>("SELECT COUNT(*) FROM identities WHERE id=?", id), 0);
  EXPECT_EQ(**r.db->queryOne<int64_t>("SELECT COUNT(*) FROM identity_suggestions"), 1) << "only other-third is left";
  EXPECT_TRUE(r.people->entry(other));
}

// Reading zero sightings deletes an identity, as the test above shows, so a query that fails must
// never be taken for zero: a passing database error would wipe out known people.
TEST(PeopleRecount, ACountThatCannotBeReadChangesNothing) {
  PeopleRig r;
  const int64_t id = r.newIdentity();
  r.sight(id, kT0);
  ASSERT_TRUE(r.db->exec("ALTER TABLE sightings RENAME TO sightings_away"));
  {
    auto l = r.people->lock();
    r.people->afterChangeLocked(id);
  }
  // Put back before the checks, so they look at the tables as they normally are.
  ASSERT_TRUE(r.db->exec("ALTER TABLE sightings_away RENAME TO sightings"));
  EXPECT_TRUE(r.people->entry(id)) << "a failed count is not zero";
  EXPECT_EQ(**r.db->queryOne<int64_t>("SELECT sightings FROM identities WHERE id=?", id), 1);
}

// ---- Deleting ----

TEST(PeopleStore, DeletingAnIdentityTakesItsSightingsAndTheirFiles) {
  PeopleRig r;
  const int64_t id = r.newIdentity();
  const int64_t keep = r.newIdentity();
  std::vector<Sighting> list;
  for (int i = 0; i < 2; ++i) {
    Sighting s{.Identity = id, .Kind = "person", .Camera = "front", .TS = kT0 + i};
    // Each sighting gets both a picture and a close-up, which makes four files to be removed.
    ObsIn in{.Img = picture(), .ImgBox = {0.2, 0.2, 0.5, 0.5}, .Big = "jpeg"};
    auto l = r.people->lock();
    ASSERT_TRUE(r.people->insertSightingLocked(s, in));
    // Copied after the insert, because only then does the record hold the paths that are checked
    // once the rows are gone.
    list.push_back(s);
  }
  Sighting kept = r.sight(keep, kT0);
  {
    auto l = r.people->lock();
    ASSERT_TRUE(r.people->deleteLocked(id));
    // The second call runs under the same lock, so the first must already have removed everything
    // that makes the identity known.
    auto st = r.people->deleteLocked(id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "not found");
  }
  for (const Sighting& s : list) {
    EXPECT_FALSE(fs::exists(r.media + "/" + s.pic)) << s.pic;
    EXPECT_FALSE(fs::exists(r.media + "/" + s.big)) << s.big;
  }
  EXPECT_EQ(**r.db->queryOne<int64_t>("SELECT COUNT(*) FROM sightings WHERE identity=?", id), 0);
  // The one left belongs to the other identity, so the deletion did not reach beyond its own
  // sightings.
  EXPECT_EQ(**r.db->queryOne<int64_t>("SELECT COUNT(*) FROM sightings"), 1);
  EXPECT_FALSE(r.people->entry(id));
  EXPECT_TRUE(r.people->entry(keep));
  // Files already gone are no error.
  r.people->removeFiles(list[0]);
}

// ---- The cache over restarts and failures ----

TEST(PeopleCache, ANewStoreLoadsWhatTheLastOneWrote) {
  PeopleRig r;
  const int64_t a = r.newIdentity("person");
  const int64_t b = r.newIdentity("vehicle", "car");
  // 25 sightings a minute apart with quality from 0 to 0.24, more than the 20 exemplars kept, so
  // the two stores have a real choice to agree on.
  for (int i = 0; i < 25; ++i) r.sight(a, kT0 + i * 60'000, {}, i / 100.0);
  Sighting car;
  {
    car = Sighting{.Identity = b, .Kind = "vehicle", .Camera = "street", .EventID = 4, .TS = kT0,
                   .Attrs = attrs({{"plate", "\"AB12CDE\""}, {"plateConf", "0.7"}, {"colour", "\"red\""}}),
                   .Quality = 0.4};
    // These fractions are exact in binary, so the vectors can be compared for equality after being
    // stored and read back.
    car.feat.Reid = {0.25f, -1.5f};
    car.feat.Hist = {0.125f};
    car.feat.Aspect = 1.5;
    ObsIn in;
    auto l = r.people->lock();
    ASSERT_TRUE(r.people->insertSightingLocked(car, in));
    r.people->afterChangeLocked(b);
  }
  // A direct write, which the first store's cache isn't told about. Whatever the new store says of
  // the name and the flags must therefore come from the table.
  ASSERT_TRUE(r.db->exec("UPDATE identities SET named=1, family=1, alert='always', name='Ada' WHERE id=?", a));
  ASSERT_TRUE(r.db->PutDoc("people", "tuned", TunedParams{.Signals = {{"face", TunedSignal{.Sure = 0.5, .Maybe = 0.35}}}}));

  // A second store on the same database and media folder stands in for a restart, while the first
  // stays alive to be compared with.
  auto again = r.make();
  again->load();
  EXPECT_EQ(again->params().FaceSure, 0.5);
  EXPECT_EQ(again->params().FaceMaybe, 0.35);
  EXPECT_EQ(r.people->params().FaceSure, 0.40) << "the first store loaded before the tuning was stored";
  // Each store has its own lock for its own cache, so both are held while the two are compared.
  auto l1 = r.people->lock();
  auto l2 = again->lock();
  const auto& before = r.people->idsLocked();
  const auto& after = again->idsLocked();
  ASSERT_EQ(after.size(), 2u);
  const idEntry& ea = after.at(a);
  EXPECT_EQ(ea.name, "Ada");
  EXPECT_TRUE(ea.named && ea.family);
  EXPECT_EQ(ea.alert, "always");
  EXPECT_EQ(ea.count, 25);
  ASSERT_EQ(ea.ex.size(), 20u) << "at most MaxExemplars";
  ASSERT_EQ(before.at(a).ex.size(), 20u);
  // Compared place by place: filling the cache from the database must choose the same exemplars,
  // in the same order, as the recounts after each sighting did.
  for (std::size_t i = 0; i < 20; ++i) EXPECT_EQ(ea.ex[i].SID, before.at(a).ex[i].SID) << i;
  const exemplar& e = after.at(b).ex.at(0);
  EXPECT_EQ(e.SID, car.ID);
  EXPECT_EQ(e.Camera, "street");
  EXPECT_EQ(e.Event, 4);
  EXPECT_EQ(e.Plate, "AB12CDE");
  // The sighting's own confidence is used; the usual 0.9 is only for a plate that comes without
  // one.
  EXPECT_EQ(e.PlateC, 0.7);
  EXPECT_EQ(e.Colour, "red");
  EXPECT_EQ(e.Feat.Reid, car.feat.Reid);
  EXPECT_EQ(e.Feat.Hist, car.feat.Hist);
  EXPECT_EQ(e.Feat.Aspect, 1.5);
}

// A fill that fails must not leave the cache marked as loaded. If it did, the store would go on as
// if it knew nobody, and people already known would be given new identities.
TEST(PeopleCache, AFailedFillIsTriedAgain) {
  PeopleRig r;
  const int64_t id = r.newIdentity();
  r.sight(id, kT0);
  ASSERT_TRUE(r.db->exec("ALTER TABLE identities RENAME TO identities_away"));
  // Set up before the new store is made, so that it catches what the failed fill logs.
  LogCapture log;
  auto fresh = r.make();
  // The first use tries to fill the cache and fails, so a known identity is reported as missing,
  // with one line in the log.
  EXPECT_FALSE(fresh->entry(id));
  EXPECT_EQ(log.count("people: reading identities"), 1u);
  ASSERT_TRUE(r.db->exec("ALTER TABLE identities_away RENAME TO identities"));
  EXPECT_TRUE(fresh->entry(id)) << "the next use fills the cache";
}

}  // namespace
}  // namespace wv
