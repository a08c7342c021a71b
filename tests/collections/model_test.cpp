// The collection document's checks and defaults, storing it, the names and junk marks of an event, the
// matching of rules against events, and the names the owner taught.
#include "collections/model.h"

#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "ai/answers.h"
#include "base/json.h"
#include "events/event.h"
#include "fake_time.h"
#include "motion/judge.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

// n counts copies, not bytes, so a two-byte character such as é lets a case tell a limit in
// characters from one in bytes. Zero or a negative n gives an empty string.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Leaves the id empty and every other field at its default, so a test sets just what it is about;
// the empty id is what makes SaveCollection give out a new one.
Collection named(std::string name) {
  Collection c;
  c.Name = std::move(name);
  return c;
}

// The camera is fixed to "front"; tests about cameras replace it through their own helper. Label
// and sub-label are stored exactly as given, so trimming and case are left to the code under test.
Event ev(std::string kind, std::string label, std::string sub = "") {
  Event e;
  e.Camera = "front";
  e.Kind = std::move(kind);
  e.Label = std::move(label);
  e.SubLabel = std::move(sub);
  return e;
}

// Takes and returns the event by value, so calls can be nested and a shared constant event stays
// unchanged. jsonText must already be JSON: a string value needs its own quotes inside the text,
// as in the stored plate case.
Event withData(Event e, std::string key, std::string jsonText) {
  e.Data[std::move(key)] = json::Raw{std::move(jsonText)};
  return e;
}

// The judge's own record, as the judge stores it.
std::string judged(std::string guess, std::string what, bool hidden) {
  Judgement j;
  j.Guess = std::move(guess);
  j.What = std::move(what);
  j.Hidden = hidden;
  j.By = "local";
  // Encoding the real struct keeps these cases in step with the keys the readers look up. The
  // "map" cases write the JSON by hand instead, to cover records that lack some fields.
  return json::encode(j);
}

// The label goes in untouched, so " Truck" reaches eventNames with its space and capital and has
// to come out as "truck".
std::string aiSaid(bool real, std::string label) {
  AIVerdict v;
  v.Real = real;
  v.Label = std::move(label);
  return json::encode(v);
}

TEST(NormalizeCollection, RefusesWithTheFirstFailure) {
  struct Case {
    std::string name;
    int keepDays;
    std::string want;  // "" when accepted
  };
  // The order of the checks matters where two things are wrong: an empty or overlong name wins
  // over a bad number of days. A non-breaking space counts as blank, so a name of nothing but
  // spaces, tabs and that character is empty after trimming. Both ends of 0 to 36500 are accepted,
  // and the first values past them, -1 and 36501, are refused.
  const Case cases[] = {
      {"", 0, "give the collection a name"},
      {" \t\u00a0", 0, "give the collection a name"},
      {"", -1, "give the collection a name"},  // the name is checked first
      {repeat("é", 60), 0, ""},                // 120 bytes, but 60 characters
      {" " + repeat("é", 60) + " ", 0, ""},    // counted after trimming
      {repeat("é", 61), 0, "that name is too long"},
      {repeat("a", 61), -1, "that name is too long"},
      {"Birds", -1, "keep pictures for 0 (forever) to 36500 days"},
      {"Birds", 36501, "keep pictures for 0 (forever) to 36500 days"},
      {"Birds", INT_MAX, "keep pictures for 0 (forever) to 36500 days"},
      {"Birds", INT_MIN, "keep pictures for 0 (forever) to 36500 days"},
      {"Birds", 0, ""},
      {"Birds", 36500, ""},
  };
  for (const Case& tc : cases) {
    Collection c = named(tc.name);
    c.KeepDays = tc.keepDays;
    auto st = normalizeCollection(c);
    if (tc.want.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not read from a
      // result that succeeded.
      EXPECT_TRUE(st) << tc.name << " " << tc.keepDays << ": " << st.error().message();
    } else {
      // This has to be fatal: the next line reads the error, which exists only when the call was
      // refused.
      ASSERT_FALSE(st) << tc.name << " " << tc.keepDays;
      EXPECT_EQ(st.error().message(), tc.want) << tc.name << " " << tc.keepDays;
    }
  }
}

TEST(NormalizeCollection, CleansListsAndFillsDefaults) {
  Collection c = named("  Garden birds ");
  c.ID = "visits";
  // Six entries leave two: " Person" and "person" become the same label, "CAT" is lowered, the
  // empty and blank ones go, and the one of 41 characters is dropped rather than shortened.
  c.Rules.Labels = {" Person", "person", "CAT", "", "   ", repeat("x", 41)};
  // "FRONT" repeats "front" when case is ignored, and the first spelling stays. The name of 40
  // characters is kept, which together with the dropped label of 41 marks the length limit from
  // both sides.
  c.Rules.Cameras = {" front ", "FRONT", "back", repeat("c", 40)};
  c.Rules.Zones = {"Drive", "drive", "Lawn"};
  c.Rules.MinScore = 1.5;
  c.Icon = repeat("i", 25);
  // Bad list entries, scores and icons are repaired in place and do not refuse the collection; the
  // checks below read the changed c.
  ASSERT_TRUE(normalizeCollection(c));
  EXPECT_EQ(c.ID, "visits");
  EXPECT_EQ(c.Name, "Garden birds");
  EXPECT_EQ(c.Rules.Labels, (std::vector<std::string>{"person", "cat"}));
  EXPECT_EQ(c.Rules.Cameras, (std::vector<std::string>{"front", "back", repeat("c", 40)}));
  EXPECT_EQ(c.Rules.Zones, (std::vector<std::string>{"Drive", "Lawn"}));  // only labels change case
  // A score outside 0 to 1 goes back to 0, which is no minimum, and is not pulled to the nearer
  // end: 1.5 does not become 1.
  EXPECT_EQ(c.Rules.MinScore, 0);
  EXPECT_EQ(c.Icon, "");
  EXPECT_EQ(c.Picture, "best");

  struct Case {
    double minScore, want;
  };
  // Both ends are kept as they are, while -0.1 and 1.0001 fall back to 0. The icon of 24
  // characters in the loop survives, against the one of 25 that was emptied above.
  for (const Case& tc : {Case{-0.1, 0}, Case{0, 0}, Case{0.6, 0.6}, Case{1, 1}, Case{1.0001, 0}}) {
    Collection d = named("x");
    d.Rules.MinScore = tc.minScore;
    d.Icon = repeat("i", 24);
    d.Picture = "best";
    ASSERT_TRUE(normalizeCollection(d));
    EXPECT_EQ(d.Rules.MinScore, tc.want) << tc.minScore;
    EXPECT_EQ(d.Icon, repeat("i", 24));
  }
}

// A collection sent with null lists (or none) is stored with empty lists, never null.
TEST(NormalizeCollection, ListsAreNeverNullInJSON) {
  Collection c;
  // The two lists given are null and zones is missing altogether, so both ways of having no list
  // are covered.
  ASSERT_TRUE(json::decode(R"({"name":"All","rules":{"cameras":null,"labels":null}})", c));
  ASSERT_TRUE(normalizeCollection(c));
  const std::string out = json::encode(c);
  // The expected text also pins the order of the three lists in the stored JSON, so reordering the
  // fields of the rules breaks this check.
  EXPECT_NE(out.find(R"("rules":{"cameras":[],"labels":[],"zones":[],)"), std::string::npos) << out;
  // An empty icon is left out of the JSON altogether instead of being written as an empty string.
  EXPECT_EQ(out.find("icon"), std::string::npos) << out;
}

// Gives each test a new database in a temporary folder of its own, so the counts of stored
// collections start from zero, and a fake clock that the test can move.
class CollectionStore : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("collections");
    ASSERT_FALSE(dir_.empty());
    auto db = OpenDB(dir_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
  }
  void TearDown() override {
    // db_ is still null when SetUp stopped early, because TearDown runs even after a fatal failure
    // there. Closing comes before the folder is deleted, and is a second close for the test that
    // already closed the database itself.
    if (db_) db_->close();
    std::filesystem::remove_all(dir_);
  }

  // Inserts one row per use of a label, which is what taughtNames counts. Event ids start from 1
  // again for each call. A failed insert ends this helper but not the calling test.
  void sample(const std::string& label, const std::string& source, int times) {
    for (int i = 0; i < times; ++i)
      ASSERT_TRUE(
          db_->exec("INSERT INTO samples(camera,event_id,label,features,source,created) "
                    "VALUES(?,?,?,?,?,?)",
                    "front", i + 1, label, "[]", source, 1));
  }

  std::string dir_;
  std::unique_ptr<DB> db_;
  FakeTime time_;
};

TEST_F(CollectionStore, SaveGivesANewCollectionItsIdAndCreationTime) {
  Collection c = named(" Parcels ");
  c.Rules.Labels = {"Package"};
  ASSERT_TRUE(SaveCollection(*db_, time_, c));
  EXPECT_TRUE(std::regex_match(c.ID, std::regex("c[0-9a-f]{10}"))) << c.ID;
  // Exact equality is possible because SaveCollection takes its time from the fake clock passed to
  // it.
  EXPECT_EQ(c.Created, time_.wallMs());

  auto stored = getCollection(*db_, c.ID);
  ASSERT_TRUE(stored);
  // SaveCollection cleans c in place and fills in its id and time, so the caller's copy and the
  // stored one must encode to the same text; this compares all encoded fields at once.
  EXPECT_EQ(json::encode(*stored), json::encode(c));
  EXPECT_EQ(stored->Name, "Parcels");
  EXPECT_EQ(stored->Rules.Labels, std::vector<std::string>{"package"});

  // Saving again replaces it, keeping its id and the time it was first saved.
  const std::string id = c.ID;
  const int64_t created = c.Created;
  // The clock must move before the second save; otherwise a creation time stamped again would
  // equal the first one and go unnoticed.
  time_.advance(kHour);
  c.KeepDays = 30;
  ASSERT_TRUE(SaveCollection(*db_, time_, c));
  EXPECT_EQ(c.ID, id);
  EXPECT_EQ(c.Created, created);
  auto all = Collections(*db_);
  // One row, not two: a collection that already has an id replaces the row with that id.
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].KeepDays, 30);
}

TEST_F(CollectionStore, RefusedCollectionIsNotStoredAndVisitsKeepTheirId) {
  Collection bad = named("  ");
  auto st = SaveCollection(*db_, time_, bad);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "give the collection a name");
  // A refusal leaves the caller's object without an id, so it can be corrected and saved again as
  // a new collection.
  EXPECT_TRUE(bad.ID.empty());
  EXPECT_TRUE(Collections(*db_).empty());

  Collection visits = named("Visits");
  visits.ID = "visits";
  visits.Icon = "car";
  visits.Rules.Labels = {"visit"};
  // A creation time that is already set is kept, so 5 must come back instead of the clock's time.
  // The id "visits" likewise stays although it does not have the form of a generated one.
  visits.Created = 5;
  ASSERT_TRUE(SaveCollection(*db_, time_, visits));
  Collection other = named("Birds");
  ASSERT_TRUE(SaveCollection(*db_, time_, other));

  auto all = Collections(*db_);
  ASSERT_EQ(all.size(), 2u);
  auto stored = getCollection(*db_, "visits");
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Created, 5);
  EXPECT_EQ(stored->Icon, "car");
  EXPECT_EQ(stored->Picture, "best");
}

// The labels that must be left out are given 20 uses, more than the 12 of "Rex", so one that
// slipped through would take the first place and fail the test.
TEST_F(CollectionStore, TaughtNamesMostUsedFirstWithoutBuiltInsAndJunk) {
  sample("Rex", "owner", 12);
  sample("milkman", "owner", 3);
  sample("person", "owner", 20);
  sample("Person", "owner", 20);
  sample("car", "owner", 20);
  sample("false alarm", "owner", 20);
  sample("junk:web", "owner", 20);
  sample("real", "owner", 20);
  sample("postie", "ai", 20);  // not the owner's
  sample(repeat("x", 41), "owner", 20);
  // Forty more names of one use each make 42 that qualify, which forces the cut to 30.
  for (int i = 0; i < 40; ++i) sample("name" + std::to_string(100 + i), "owner", 1);

  const std::vector<std::string> names = taughtNames(*db_);
  ASSERT_EQ(names.size(), 30u);
  EXPECT_EQ(names[0], "Rex");
  EXPECT_EQ(names[1], "milkman");
  // The names used once are tied, so the test does not fix which 28 of the 40 are returned, just
  // that nothing else is among them.
  for (const std::string& n : names) EXPECT_TRUE(n == "Rex" || n == "milkman" || n.starts_with("name")) << n;

  db_->close();
  // A query that fails gives an empty list, not an error, so callers cannot tell it from an owner
  // who taught nothing.
  EXPECT_TRUE(taughtNames(*db_).empty());
}

TEST(LabelSynonyms, ReadOneWayOnly) {
  struct Case {
    std::string rule, label;
    bool want;
  };
  // A broad rule word takes the narrower labels, but a narrow one does not take the broad:
  // "animal" matches a dog, "dog" does not match an animal. A word without synonyms, such as
  // "people" or "pet", matches just itself, and a blank rule matches nothing, not even an empty
  // label.
  const Case cases[] = {
      {"person", "face", true},
      {"person", "person", true},
      {"people", "person", false},
      {"people", "people", true},
      {"animal", "dog", true},
      {"dog", "animal", false},
      {"vehicle", "bicycle", true},
      {"car", "vehicle", false},
      {"package", "parcel", true},
      {"doorbell", "visitor", true},
      {" Person ", "face", true},
      {"", "person", false},
      {"  ", "", false},
      {"pet", "dog", false},
  };
  for (const Case& tc : cases) {
    // The kind is "object" so that the special handling of motion and doorbell kinds plays no
    // part.
    const Event e = ev("object", tc.label);
    EXPECT_EQ(ruleLabelMatch(tc.rule, e, eventNames(e, {})), tc.want) << tc.rule << " / " << tc.label;
  }
  EXPECT_TRUE(labelSynonyms("dog").empty());
  // Pins the size of the list, so adding or removing a synonym of "person" means changing this
  // number too.
  EXPECT_EQ(labelSynonyms("person").size(), 5u);
}

TEST(EventNames, WhatCountsAsAName) {
  struct Case {
    const char* what;
    Event e;
    std::vector<std::string> extra;
    NameSet want;
  };
  // The kind itself is no name: a motion event with an empty label has just the names its data
  // gives. A sub-label that is a plate is left out, also when it differs from the stored plate in
  // case and outer spaces. Verdict words and "junk:" marks are dropped from the judge's answer and
  // from the extra names, and a value of the wrong type, such as the number 7, is ignored without
  // failing.
  const Case cases[] = {
      {"identity sub-label", ev("object", "dog", " Rex "), {}, {"dog", "rex"}},
      {"plate reading", ev("object", "vehicle", "AB12CD"), {}, {"vehicle"}},
      {"stored plate", withData(ev("object", "person", "xy 99"), "plate", R"(" XY 99")"), {}, {"person"}},
      {"AI real", withData(ev("motion", "motion"), "ai", aiSaid(true, " Truck")), {}, {"motion", "truck"}},
      {"AI not real", withData(ev("motion", "motion"), "ai", aiSaid(false, "truck")), {}, {"motion"}},
      {"judge real", withData(ev("motion", ""), "judge", judged("real", "Fox", false)), {}, {"fox"}},
      {"judge not real", withData(ev("motion", ""), "judge", judged("not real", "fox", false)), {}, {}},
      {"judge as a map",
       withData(ev("motion", ""), "judge", R"({"guess":"real","what":"cat","hidden":false})"),
       {},
       {"cat"}},
      {"judge junk", withData(ev("motion", ""), "judge", judged("real", "junk:web", false)), {}, {}},
      {"judge odd types", withData(ev("motion", ""), "judge", R"({"guess":"real","what":7})"), {}, {}},
      {"extra", ev("motion", "Motion"), {" Postie", "false alarm", "real", "junk:rain", ""}, {"motion", "postie"}},
  };
  for (const Case& tc : cases) EXPECT_EQ(eventNames(tc.e, tc.extra), tc.want) << tc.what;
}

TEST(EventIsJunk, VerdictsJudgeAndAI) {
  struct Case {
    const char* what;
    Event e;
    bool want;
  };
  auto verdict = [](Event e, std::string v) {
    e.Verdict = std::move(v);
    return e;
  };
  // The guess is "real" while the hidden flag is set, so the flag alone must make the event junk.
  const Event hidden = withData(ev("motion", ""), "judge", judged("real", "", true));
  // The owner's "real" wins over a judge that hid the event. From the AI, just a boolean false
  // under "real" counts: a missing key, the text "false" or a bare false in place of the object
  // leaves the event as not junk.
  const Case cases[] = {
      {"nothing known", ev("motion", ""), false},
      {"owner false", verdict(ev("motion", ""), "false"), true},
      {"hidden automatically", verdict(ev("motion", ""), "auto-false"), true},
      {"judge hid it", hidden, true},
      {"owner overrules the judge", verdict(hidden, "real"), false},
      {"judge not real", withData(ev("motion", ""), "judge", judged("not real", "", false)), true},
      {"judge map hidden", withData(ev("motion", ""), "judge", R"({"hidden":true})"), true},
      {"judge real", withData(ev("motion", ""), "judge", judged("real", "cat", false)), false},
      {"AI not real", withData(ev("motion", ""), "ai", aiSaid(false, "")), true},
      {"AI real", withData(ev("motion", ""), "ai", aiSaid(true, "cat")), false},
      {"AI map without real", withData(ev("motion", ""), "ai", R"({"label":"cat"})"), false},
      {"AI real as text", withData(ev("motion", ""), "ai", R"({"real":"false"})"), false},
      {"AI not an object", withData(ev("motion", ""), "ai", "false"), false},
  };
  for (const Case& tc : cases) EXPECT_EQ(eventIsJunk(tc.e), tc.want) << tc.what;
}

TEST(CollectionMatch, RulesInOrder) {
  // Cases name one rule and leave the others at their defaults, so a result can be traced to that
  // rule.
  auto rules = [](CollectionRules r) {
    Collection c = named("c");
    c.Rules = std::move(r);
    return c;
  };
  // The default score 0 stands for an event without a score, which a minimum score lets through.
  auto at = [](Event e, std::string camera, std::vector<std::string> zones, double score = 0) {
    e.Camera = std::move(camera);
    e.Zones = std::move(zones);
    e.Score = score;
    return e;
  };
  const Event hidden = withData(ev("motion", "motion"), "judge", judged("not real", "", true));
  // A copy that differs from the hidden event just in the owner's verdict, so the pair shows the
  // verdict deciding under OnlyReal.
  Event hiddenReal = hidden;
  hiddenReal.Verdict = "real";

  struct Case {
    const char* what;
    Collection c;
    Event e;
    std::vector<std::string> extra;
    CollectionHit want;
  };
  // A hit carries the rule's word, not the event's: a truck taken by "vehicle" is reported as
  // "vehicle". Rule labels are tried in their own order, so with "cat" then "animal" a cat gives
  // "cat" and a dog gives "animal". Without rule labels the hit is named after the event's label,
  // or "motion" for an unlabelled motion event. The minimum score applies to objects and includes
  // the limit: 0.6 passes, 0.5 does not, and a motion event at 0.5 still matches.
  const Case cases[] = {
      {"camera, any case",
       rules({.Cameras = {"Front"}}),
       at(ev("object", "person"), "front", {}),
       {},
       {"person", true}},
      {"other camera", rules({.Cameras = {"front"}}), at(ev("object", "person"), "back", {}), {}, {}},
      {"zone, any case",
       rules({.Zones = {"Drive"}}),
       at(ev("object", "cat"), "x", {"lawn", "drive"}),
       {},
       {"cat", true}},
      {"outside the zones", rules({.Zones = {"drive"}}), at(ev("object", "cat"), "x", {"lawn"}), {}, {}},
      {"no zones on the event", rules({.Zones = {"drive"}}), at(ev("object", "cat"), "x", {}), {}, {}},
      {"only real, hidden", rules({.OnlyReal = true}), hidden, {}, {}},
      {"only real, owner said real", rules({.OnlyReal = true}), hiddenReal, {}, {"motion", true}},
      {"hidden, junk allowed", rules({}), hidden, {}, {"motion", true}},
      {"object under min score", rules({.MinScore = 0.6}), at(ev("object", "person"), "x", {}, 0.5), {}, {}},
      {"object at min score", rules({.MinScore = 0.6}), at(ev("object", "person"), "x", {}, 0.6), {}, {"person", true}},
      {"unscored object", rules({.MinScore = 0.6}), at(ev("object", "person"), "x", {}, 0), {}, {"person", true}},
      {"motion under min score",
       rules({.MinScore = 0.6}),
       at(ev("motion", "motion"), "x", {}, 0.5),
       {},
       {"motion", true}},
      {"no labels, unlabelled", rules({}), ev("motion", ""), {}, {"motion", true}},
      {"motion takes any motion event", rules({.Labels = {"motion"}}), ev("motion", "person"), {}, {"motion", true}},
      {"motion leaves other kinds", rules({.Labels = {"motion"}}), ev("object", "person"), {}, {}},
      {"doorbell kind", rules({.Labels = {"doorbell"}}), ev("doorbell", ""), {}, {"doorbell", true}},
      {"AI's truck is a vehicle",
       rules({.Labels = {"vehicle"}}),
       withData(ev("motion", "motion"), "ai", aiSaid(true, "Truck")),
       {},
       {"vehicle", true}},
      {"identity name", rules({.Labels = {"rex"}}), ev("object", "dog", "Rex"), {}, {"rex", true}},
      {"plate is no name", rules({.Labels = {"ab12cd"}}), ev("object", "vehicle", "AB12CD"), {}, {}},
      {"first rule label wins", rules({.Labels = {"cat", "animal"}}), ev("object", "dog"), {}, {"animal", true}},
      {"first rule label wins 2", rules({.Labels = {"cat", "animal"}}), ev("object", "cat"), {}, {"cat", true}},
      {"taught name", rules({.Labels = {"fox"}}), ev("object", "animal"), {"Fox"}, {"fox", true}},
      {"no label matches", rules({.Labels = {"person"}}), ev("object", "cat"), {}, {}},
  };
  for (const Case& tc : cases) {
    const CollectionHit got = collectionMatch(tc.c, tc.e, tc.extra);
    EXPECT_EQ(got.matched, tc.want.matched) << tc.what;
    // A miss is written {} in the table, so this also requires the label to stay empty when
    // nothing matched.
    EXPECT_EQ(got.label, tc.want.label) << tc.what;
  }
}

}  // namespace
}  // namespace wv
