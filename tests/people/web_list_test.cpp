// The people gate, the shared operations and the people list, over the real router.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "people/web.h"
#include "store/db.h"
#include "web_rig.h"

namespace wv::peopleweb {
namespace {

using nlohmann::json;

// A piece is trimmed before it is compared, and the first spelling stays. "a,,b, A ,B,c" gives a,
// an empty piece, b, A, B and c; the empty one is dropped, A and B repeat a and b, so a, b, c is
// left. Percent signs and underscores pass through unchanged.
TEST(PeopleShared, SplitSetTrimsDropsEmptiesAndRepeatsIgnoringCase) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {}},
      {" , ,", {}},
      {"Drive, drive ,Lawn", {"Drive", "Lawn"}},
      {"a,,b, A ,B,c", {"a", "b", "c"}},
      {"  50%_off  ", {"50%_off"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(splitSet(in), want) << in;
}

// No list and an empty list mean opposite things: nullopt is a caller without a camera limit and
// gives a condition that is true for every row, while an empty vector is a caller with no camera
// at all and gives one that is false for every row. Neither adds an argument.
TEST(PeopleShared, CamWhereAddsOnePlaceholderPerCameraInOrder) {
  SqlArgs none;
  EXPECT_EQ(camWhere(std::nullopt, none), "1=1");
  EXPECT_EQ(none.size(), 0u);
  SqlArgs empty;
  EXPECT_EQ(camWhere(std::vector<std::string>{}, empty), "1=0");
  EXPECT_EQ(empty.size(), 0u);
  SqlArgs two;
  // The argument list starts with one value in it, which shows that camWhere appends: 1 + 2
  // cameras = 3. Placeholders are bound by position, so the condition has to stand in the
  // statement after whatever used the earlier arguments.
  two.add(int64_t{7});
  EXPECT_EQ(camWhere(std::vector<std::string>{"front", "back"}, two, "s.camera"), "s.camera IN (?,?)");
  EXPECT_EQ(two.size(), 3u);
}

class PeopleGateTest : public PeopleWebRig {};

TEST_F(PeopleGateTest, FourCallers) {
  // One identity per camera, so the names in a reply tell which cameras the caller was allowed to
  // see.
  person("Ann", {now - kHourMs}, "front");
  person("Gus", {now - kHourMs}, "garage");
  struct Case {
    std::string name;
    Auth caller;
    int status;
    std::vector<std::string> names;  // on success
  };
  // The flag is asked for whatever the role, so an admin without it gets 403 just as a user does.
  // For a user with the flag, an empty camera list means no limit, and camera names are compared
  // without regard to case.
  const std::vector<Case> cases = {
      {"admin", admin(), 200, {"Ann", "Gus"}},
      {"restricted user", restricted(), 200, {"Ann"}},
      {"restricted user, camera in other case", restricted({"FRONT"}), 200, {"Ann"}},
      {"user with the flag and no cameras sees all", restricted({}), 200, {"Ann", "Gus"}},
      {"admin with the flag false", adminNoFlag(), 403, {}},
      {"user without the flag", userNoFlag(), 403, {}},
  };
  for (const Case& c : cases) {
    auto got = call("GET", "/api/people?sort=name", "", c.caller);
    // A wrong status ends the test here, because the checks below read fields that only the
    // expected kind of reply has.
    ASSERT_EQ(got.status, c.status) << c.name << ": " << got.body;
    auto j = json::parse(got.body);
    if (c.status != 200) {
      EXPECT_EQ(j["error"], "Your account can't see People, Cars & Animals. Ask an admin to allow it.") << c.name;
      continue;
    }
    std::vector<std::string> names;
    for (const auto& card : j["identities"]) names.push_back(card["name"]);
    EXPECT_EQ(names, c.names) << c.name;
  }

  // The switch goes off last, since the table above needs it on. Both callers got 200 before, so
  // the 404 now comes from the switch alone, and the "off" field tells it apart from a plain "not
  // found".
  setFeature(false);
  for (const Auth& caller : {admin(), restricted()}) {
    auto got = call("GET", "/api/people", "", caller);
    EXPECT_EQ(got.status, 404);
    auto j = json::parse(got.body);
    EXPECT_EQ(j["off"], true);
    EXPECT_EQ(j["error"], "People, Cars & Animals is turned off (Settings › People, Cars & Animals).");
  }
}

class PeopleListTest : public PeopleWebRig {
 protected:
  // The cards' names in reply order.
  static std::vector<std::string> names(const json& j) {
    std::vector<std::string> out;
    for (const auto& c : j["identities"]) out.push_back(c["name"]);
    return out;
  }
  // Returns a pointer into j, so j must outlive it and must not be a temporary. The result is null
  // when no card has that name.
  static const json* cardOf(const json& j, const std::string& name) {
    for (const auto& c : j["identities"]) {
      if (c["name"] == name) return &c;
    }
    return nullptr;
  }
};

TEST_F(PeopleListTest, RestrictedCountsFollowTheFiltersAdminsKeepTotals) {
  // Ann is on front at t1 and t3 and on garage at t2, so a caller limited to front loses the
  // middle sighting but keeps the same first and last times.
  const int64_t t1 = now - 3 * kDayMs, t2 = now - 2 * kDayMs, t3 = now - kDayMs;
  const int64_t ann = person("Ann", {t1, t3}, "front", {}, {.zones = {"Drive"}});
  addSighting({.identity = ann, .camera = "garage", .ts = t2, .zones = {kZoneUnderscore}, .unusual = true});
  // Must follow the added sighting: the admin rows expect totals that take in this third one.
  recount(ann);

  struct Case {
    std::string name;
    Auth caller;
    std::string query;
    int sightings;
    int64_t first, last;
    std::vector<std::string> cameras;
  };
  // The totals of a caller who sees every camera ignore the filters, while a restricted caller's
  // are counted from the sightings that pass. Of front's t1 and t3, from=t2 leaves t3 alone. With
  // to=t3 only t1 is left, because the upper bound itself is excluded.
  const std::vector<Case> cases = {
      {"admin, no filter", admin(), "", 3, t1, t3, {"front", "garage"}},
      {"admin, camera filter keeps the totals", admin(), "camera=front", 3, t1, t3, {"front"}},
      {"admin, time filter keeps the totals", admin(), "from=" + std::to_string(t2), 3, t1, t3, {"front", "garage"}},
      {"restricted, no filter", restricted(), "", 2, t1, t3, {"front"}},
      {"restricted, from", restricted(), "from=" + std::to_string(t2), 1, t3, t3, {"front"}},
      {"restricted, to", restricted(), "to=" + std::to_string(t3), 1, t1, t1, {"front"}},
      {"user with every camera keeps the totals", restricted({}), "camera=garage", 3, t1, t3, {"garage"}},
  };
  for (const Case& c : cases) {
    auto j = getJSON("/api/people?" + c.query, c.caller);
    ASSERT_EQ(j["identities"].size(), 1u) << c.name;
    const auto& card = j["identities"][0];
    EXPECT_EQ(card["sightings"], c.sightings) << c.name;
    EXPECT_EQ(card["firstSeen"], c.first) << c.name;
    EXPECT_EQ(card["lastSeen"], c.last) << c.name;
    auto cams = card["cameras"].get<std::vector<std::string>>();
    // Sorted so that the check doesn't depend on the order in which the reply lists cameras.
    std::sort(cams.begin(), cams.end());
    EXPECT_EQ(cams, c.cameras) << c.name;
  }
  // The card's own fields.
  auto j = getJSON("/api/people", admin());
  const auto& card = j["identities"][0];
  EXPECT_EQ(card["photo"], true);
  // First seen three days ago, which is within the week.
  EXPECT_EQ(card["newWeek"], true);
  EXPECT_EQ(card["regular"], false);
  EXPECT_EQ(card["unusual"], 1);
  // The field is left out when nothing is parked, not sent as false.
  EXPECT_FALSE(card.contains("parkedNow"));
  auto zones = card["zones"].get<std::vector<std::string>>();
  std::sort(zones.begin(), zones.end());
  EXPECT_EQ(zones, (std::vector<std::string>{"Drive", kZoneUnderscore}));
  // The underscore zone was seen on garage only, so it disappears from the card together with that
  // sighting.
  EXPECT_EQ(getJSON("/api/people", restricted())["identities"][0]["zones"], json::array({"Drive"}));
}

TEST_F(PeopleListTest, InvisibleIdentitiesAreLeftOutEverywhere) {
  // Times are taken from the start of the site's day and not from now, so all three count as today
  // even when the test runs shortly after midnight. The steps of one millisecond fix the order
  // Gus, Bea, Ann.
  const int64_t today = startOfDay();
  const int64_t ann = person("Ann", {today + 1}, "front");
  const int64_t bea = person("Bea", {today + 2}, "front");
  const int64_t gus = person("Gus", {today + 3}, "garage");
  const int64_t both = addSuggestion(bea, ann, 0.7, "face", now - 1);
  // Ann is visible to the restricted user but Gus is not, so this question must be hidden from
  // them: both sides have to be visible.
  addSuggestion(gus, ann, 0.8, "look", now);

  auto mine = getJSON("/api/people", restricted());
  EXPECT_EQ(names(mine), (std::vector<std::string>{"Bea", "Ann"}));
  EXPECT_EQ(mine["total"], 2);
  ASSERT_EQ(mine["suggestions"].size(), 1u);
  EXPECT_EQ(mine["suggestions"][0]["id"], both);
  EXPECT_EQ(mine["suggestions"][0]["new"]["name"], "Bea");
  EXPECT_EQ(mine["suggestions"][0]["known"]["name"], "Ann");
  EXPECT_EQ(mine["suggestions"][0]["reason"], "face");
  EXPECT_EQ(mine["today"]["people"], 2);
  EXPECT_EQ(mine["today"]["newPeople"], 2);
  // Array comparison takes order into account, so this fixes the order of the zones as well as
  // which ones are offered. The admin's list further down starts with the same three and goes on
  // with those of the other cameras.
  EXPECT_EQ(mine["zones"], json::array({"Drive", kZonePercent, kZoneQuote}));

  auto all = getJSON("/api/people", admin());
  EXPECT_EQ(names(all), (std::vector<std::string>{"Gus", "Bea", "Ann"}));
  EXPECT_EQ(all["suggestions"].size(), 2u);
  EXPECT_EQ(all["suggestions"][0]["new"]["name"], "Gus");  // newest first
  EXPECT_EQ(all["today"]["people"], 3);
  EXPECT_EQ(all["today"]["newPeople"], 3);
  // "drive" on garage repeats "Drive" but for case; masks and blank names are no filter.
  EXPECT_EQ(all["zones"], json::array({"Drive", kZonePercent, kZoneQuote, kZoneUnderscore, "Lawn", "Gate11"}));
  EXPECT_TRUE(all["coverage"].is_object());
  // The server reads its clock after the test took its own time, so the reply can be equal or
  // later but not earlier.
  EXPECT_GE(all["now"].get<int64_t>(), now);
}

TEST_F(PeopleListTest, LimitTable) {
  // 1001 identities with one sighting each, written in one transaction.
  auto st = db().tx([&](Tx& tx) -> Status {
    // There is one identity more than the largest limit accepted, 1000, so even the biggest page
    // is shorter than the total. Each is a millisecond older than the one before.
    for (int i = 0; i < 1001; ++i) {
      auto id = tx.execResult("INSERT INTO identities(kind,name,first_seen,last_seen,sightings,created) "
                              "VALUES('person',?,?,?,1,?)",
                              "p" + std::to_string(i), now - i, now - i, now - i);
      if (!id) return fail(id.error());
      auto s = tx.exec("INSERT INTO sightings(identity,kind,camera,ts,created) VALUES(?,'person','front',?,?)",
                       id->lastInsertId, now - i, now - i);
      if (!s) return s;
    }
    return {};
  });
  ASSERT_TRUE(st) << st.error().message();
  // A limit outside 1 to 1000, or one that is no number, falls back to 500 and is not cut to the
  // nearest bound: 1001 gives 500, not 1000. The total counts all matches whatever the page size.
  const std::vector<std::pair<std::string, std::size_t>> cases = {
      {"", 500}, {"0", 500}, {"-5", 500}, {"x", 500}, {"5000", 500}, {"1001", 500}, {"3", 3}, {"1000", 1000},
  };
  for (const auto& [limit, want] : cases) {
    auto j = getJSON("/api/people?limit=" + limit, admin());
    EXPECT_EQ(j["identities"].size(), want) << limit;
    EXPECT_EQ(j["total"], 1001) << limit;
  }
}

TEST_F(PeopleListTest, FallbacksOfWhatToFilterAndSort) {
  const int64_t d = kDayMs;
  // Read order (last seen, newest first): Cy, Bo, Al.
  const int64_t al = person("Al", {now - 30 * d, now - 3 * d}, "front", {.days = 3}, {.what = "walked past"});
  person("Bo", {now - 2 * d}, "front", {.family = true}, {.what = "at the door"});
  vehicle("Cy", {now - 3 * d + 10, now - d}, "front", {.what = "drove past"});
  // A person with a sighting of kind vehicle. That is why kind=vehicle returns Al next to Cy: the
  // filter also looks at the kind of the sightings, not just at that of the identity.
  addSighting({.identity = al, .ts = now - 40 * d, .kind = "vehicle", .what = "parked"});
  recount(al);

  struct Case {
    std::string query;
    std::vector<std::string> want;
  };
  // Words that what, filter or sort don't know act as if they were not given, and so does a bound
  // of 0. "walked" also takes in "at the door", which brings Bo. Bo's only sighting lies exactly
  // on now - 2 days: from includes that moment, to excludes it. Sorting by most gives Al 3, Cy 2,
  // Bo 1.
  const std::vector<Case> cases = {
      {"", {"Cy", "Bo", "Al"}},
      {"what=walked", {"Bo", "Al"}},
      {"what=drove", {"Cy"}},
      {"what=parked", {"Al"}},
      {"what=swam", {"Cy", "Bo", "Al"}},
      {"to=0", {"Cy", "Bo", "Al"}},
      {"to=" + std::to_string(now - 2 * d), {"Cy", "Al"}},
      {"from=0", {"Cy", "Bo", "Al"}},
      {"from=" + std::to_string(now - 2 * d), {"Cy", "Bo"}},
      {"kind=vehicle", {"Cy", "Al"}},
      {"filter=new", {"Cy", "Bo"}},
      {"filter=regulars", {"Al"}},
      {"filter=family", {"Bo"}},
      {"filter=whatever", {"Cy", "Bo", "Al"}},
      {"sort=most", {"Al", "Cy", "Bo"}},
      {"sort=first", {"Bo", "Cy", "Al"}},
      {"sort=name", {"Al", "Bo", "Cy"}},
      {"sort=last", {"Cy", "Bo", "Al"}},
      {"sort=whatever", {"Cy", "Bo", "Al"}},
  };
  for (const Case& c : cases) {
    auto j = getJSON("/api/people?" + c.query, admin());
    EXPECT_EQ(names(j), c.want) << c.query;
    // The total follows the filter too; it is not the number of identities stored.
    EXPECT_EQ(j["total"], c.want.size()) << c.query;
  }
}

// Names equal but for case must stay in read order, so the sort has to be stable. Alice was seen
// after alice and bob after Bob, which gives Alice, alice, bob, Bob; a comparison by bytes would
// put both capitals first.
TEST_F(PeopleListTest, NameSortIgnoresCaseAndKeepsReadOrder) {
  // Read order is newest last seen first: bob(4), Alice(3), Bob(2), alice(1).
  person("alice", {now - 4 * kHourMs});
  person("Bob", {now - 3 * kHourMs});
  person("Alice", {now - 2 * kHourMs});
  person("bob", {now - kHourMs});
  EXPECT_EQ(names(getJSON("/api/people?sort=name", admin())),
            (std::vector<std::string>{"Alice", "alice", "bob", "Bob"}));
}

TEST_F(PeopleListTest, UsualFromThreeSightingsOnly) {
  const int64_t d = kDayMs;
  person("Two", {now - 2 * d, now - d}, "back");
  person("Three", {now - 3 * d, now - 2 * d, now - d}, "back");
  auto j = getJSON("/api/people", admin());
  const json* two = cardOf(j, "Two");
  const json* three = cardOf(j, "Three");
  // Both pointers are dereferenced below, so a missing card must end the test here.
  ASSERT_TRUE(two && three);
  EXPECT_FALSE(two->contains("usual"));
  ASSERT_TRUE(three->contains("usual"));
  // Only the camera's name is looked for, written with a capital; the rest of the sentence is left
  // open.
  EXPECT_NE((*three)["usual"].get<std::string>().find("Back"), std::string::npos) << (*three)["usual"];
  // A restricted user who sees none of those sightings sees neither.
  EXPECT_EQ(getJSON("/api/people", restricted())["identities"], json::array());
}

TEST_F(PeopleListTest, NoCards) {
  // With nothing stored, lists must come back as empty arrays and not as null, whether or not a
  // filter is given.
  for (const std::string q : {"", "?kind=animal", "?q=nobody", "?zone=nowhere"}) {
    auto j = getJSON("/api/people" + q, admin());
    EXPECT_EQ(j["identities"], json::array()) << q;
    EXPECT_EQ(j["total"], 0) << q;
    EXPECT_EQ(j["suggestions"], json::array()) << q;
    EXPECT_EQ(j["today"]["parked"], json::array()) << q;
  }
  person("Ann", {now - kHourMs});
  // Now that one identity exists, a search without a match still gives 0, and "ann" finds "Ann" in
  // spite of the case.
  EXPECT_EQ(getJSON("/api/people?q=nobody", admin())["total"], 0);
  EXPECT_EQ(getJSON("/api/people?q=ann", admin())["total"], 1);
}

TEST_F(PeopleListTest, ZoneValuesMatchOnlyWhatTheyName) {
  person("Percent", {now - 1}, "front", {}, {.zones = {"Drive", kZonePercent}});
  person("Wide", {now - 2}, "front", {}, {.zones = {"50 big off"}});  // what "50%_off" would match unescaped
  person("Under", {now - 3}, "garage", {}, {.zones = {kZoneUnderscore}});
  person("Eleven", {now - 4}, "back", {}, {.zones = {"Gate11"}});  // what "Gate_1" would match unescaped
  person("Quote", {now - 5}, "front", {}, {.zones = {kZoneQuote}});
  person("Driveway", {now - 6}, "front", {}, {.zones = {"Driveway"}});
  // The C++ literal holds three characters: a, one backslash, b. The query below sends the
  // backslash as %5C.
  person("Slash", {now - 7}, "front", {}, {.zones = {"a\\b"}});
  struct Case {
    std::string zone;  // escaped for the query
    std::vector<std::string> want;
  };
  // A value has to equal a whole zone name apart from case, so "Drive" doesn't find Driveway and
  // "Bob" doesn't find Bob's porch. The query is decoded first: %25 becomes a percent sign and + a
  // space. A lone % or _ would match nearly everything as a wildcard, but here it is only a name
  // that no zone has, as is the quoted text in the last row.
  const std::vector<Case> cases = {
      {"50%25_off", {"Percent"}},
      {"Gate_1", {"Under"}},
      {"gate_1", {"Under"}},
      {"Bob's+porch", {"Quote"}},
      {"BOB'S+PORCH", {"Quote"}},
      {"Bob%27s+porch", {"Quote"}},
      {"Bob", {}},
      {"Drive", {"Percent"}},
      {"%25", {}},
      {"_", {}},
      {"a%5Cb", {"Slash"}},
      {"'+OR+1=1+--", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(names(getJSON("/api/people?zone=" + c.zone, admin())), c.want) << c.zone;
}

TEST_F(PeopleListTest, SuggestionOfAMissingIdentityIsClosed) {
  const int64_t ann = person("Ann", {now - 2});
  const int64_t bea = person("Bea", {now - 1});
  // The missing identity is on the known side here and on the new side in the next line, since
  // either one makes the question impossible to answer.
  const int64_t gone = addSuggestion(ann, 9999, 0.9, "face", now);
  const int64_t goneA = addSuggestion(9998, bea, 0.9, "face", now);
  const int64_t kept = addSuggestion(bea, ann, 0.6, "look", now - 10);
  // Reading the list is what closes the broken questions, so their states can only be checked
  // after this request.
  auto j = getJSON("/api/people", admin());
  ASSERT_EQ(j["suggestions"].size(), 1u);
  EXPECT_EQ(j["suggestions"][0]["id"], kept);
  EXPECT_EQ(suggestionState(gone), "done");
  EXPECT_EQ(suggestionState(goneA), "done");
  EXPECT_EQ(suggestionState(kept), "open");
}

TEST_F(PeopleListTest, TodayCountsFromTheStartOfTheSiteDay) {
  const int64_t from = startOfDay();
  ASSERT_LE(from, now);
  // Yesterday's last moment and today's first, on each kind.
  person("Yesterday", {from - 1}, "front", {}, {.what = "walked past"});
  // Exactly the first millisecond of the day, which counts as today, while the one before it
  // belongs to yesterday.
  person("Walker", {from}, "front", {}, {.what = "walked past"});
  person("Door", {from + 5}, "garage", {}, {.what = "at the door"});
  person("Stander", {from + 10}, "front");
  const int64_t old = person("Old", {from - 5 * kDayMs}, "front");
  addSighting({.identity = old, .camera = "front", .ts = from + 20});  // seen today, first seen before
  recount(old);
  vehicle("Van", {from + 30}, "front", {.what = "drove past"});
  vehicle("Late van", {from - 1}, "front", {.what = "drove past"});
  identityRow cat{.kind = "animal", .sub = "cat"};
  person("Cat", {from + 40}, "back", cat);
  // Counted nowhere: if sightings without an identity were included, the admin would get 5 people
  // and not 4.
  addSighting({.identity = 0, .camera = "front", .ts = from + 50, .kind = "person"});  // pending: no identity

  struct Case {
    Auth caller;
    int people, walked, drove, animals, newPeople;
  };
  // The admin's 4 people are Walker, Door, Stander and Old; Old was first seen five days ago, so 3
  // are new. Walker and Door make the 2 who walked. The restricted user loses Door, on garage, and
  // the cat, on back: 3 people, 1 walked, no animals, 2 new.
  for (const auto& c : {Case{admin(), 4, 2, 1, 1, 3}, Case{restricted(), 3, 1, 1, 0, 2}}) {
    auto t = getJSON("/api/people", c.caller)["today"];
    EXPECT_EQ(t["from"], from);
    EXPECT_EQ(t["people"], c.people) << t;
    EXPECT_EQ(t["walked"], c.walked) << t;
    EXPECT_EQ(t["drove"], c.drove) << t;
    EXPECT_EQ(t["animals"], c.animals) << t;
    EXPECT_EQ(t["newPeople"], c.newPeople) << t;
  }
}

TEST_F(PeopleListTest, ParkedCarsTodayAndOnCards) {
  const int64_t here = addVisit({.camera = "front", .color = "silver", .sub = "car", .stopped = now - 2 * kHourMs,
                                 .area = "in the driveway"});
  const int64_t unnamed = addVisit({.camera = "front", .color = "blue", .sub = "van", .stopped = now - kHourMs});
  addVisit({.camera = "garage", .stopped = now - 3 * kHourMs});
  addVisit({.camera = "front", .stopped = now - 4 * kHourMs, .state = "ended"});
  const int64_t van = vehicle("Dad's car", {now - 2 * kHourMs}, "front", {.visit = here});
  app->people->load();

  // Four visits are stored, but the garage one is hidden from this user and the ended one is no
  // longer parked, so two remain. The admin gets three.
  auto j = getJSON("/api/people", restricted());
  const auto& parked = j["today"]["parked"];
  ASSERT_EQ(parked.size(), 2u) << parked;
  EXPECT_EQ(parked[0]["visit"], here);
  EXPECT_EQ(parked[0]["identity"], van);
  EXPECT_EQ(parked[0]["name"], "Dad's car");
  EXPECT_EQ(parked[0]["place"], "in the driveway");
  EXPECT_EQ(parked[0]["since"], now - 2 * kHourMs);
  EXPECT_EQ(parked[1]["visit"], unnamed);
  EXPECT_EQ(parked[1]["identity"], 0);
  // Without an identity the name is put together from the visit's colour and type, with a capital
  // first letter.
  EXPECT_EQ(parked[1]["name"], "Blue van");
  EXPECT_EQ(cardOf(j, "Dad's car")->value("parkedNow", false), true);
  EXPECT_EQ(getJSON("/api/people", admin())["today"]["parked"].size(), 3u);
}

}  // namespace
}  // namespace wv::peopleweb
