// The subjects of events and visits: which seen objects become subjects, their companions, door
// cameras, flocks, the who list and the words made from it (titles, alert choices, seen-before texts,
// visit titles) over a real identity store.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "events/event.h"
#include "people/people_rig.h"
#include "people/subjects.h"
#include "visits/visit.h"

namespace wv::subjects_test {

using namespace peopletest;

// Puts a list on one line so that a single comparison covers order, labels and scores. A person of
// score 0.7 without a sub-label reads "person/@0.7", and an empty list gives an empty text.
std::string describe(const std::vector<seenObj>& list) {
  std::string out;
  for (const seenObj& o : list)
    out += (out.empty() ? "" : " ") + o.Label + "/" + o.Sub + "@" + fmt::format("{}", o.Score);
  return out;
}

// Builds an event whose who list is stored as raw JSON, the form whoOf reads back. An empty list
// is still stored, as "[]", which differs from having no key at all.
Event eventWith(const std::string& label, const std::vector<whoRef>& who, int64_t start = kT0) {
  Event ev{.ID = 1, .Camera = "front", .Kind = "object", .Label = label, .Start = start};
  ev.Data["who"] = json::Raw{json::encode(who)};
  return ev;
}

// A subject needs a score of at least 0.5 and must be a person, an animal or a vehicle other than
// a bicycle. A vehicle seen in more than one frame must also have moved: 0.1 over two frames
// counts as parked, 0.15 over three does not. With a single frame there is no movement to judge,
// so the vehicle is kept.
TEST(Subjects, WhichSeenObjectsAreSubjects) {
  struct Case {
    const char* name;
    seenObj o;
    bool kept;
  } cases[] = {
      {"a person at exactly the lowest score", seenThing("person", "", 0.5), true},
      {"a person just below it", seenThing("person", "", 0.4999), false},
      {"an animal", seenThing("animal", "Dog", 0.6), true},
      {"a vehicle seen once, never moved", seenThing("vehicle", "Car", 0.9, {}, 1, 0), true},
      {"a vehicle parked over two frames", seenThing("vehicle", "Car", 0.9, {}, 2, 0.1), false},
      {"a vehicle that moved 0.15", seenThing("vehicle", "Car", 0.9, {}, 3, 0.15), true},
      {"a bicycle, whatever its case", seenThing("vehicle", "bICYCLE", 0.9), false},
      {"a motorbike", seenThing("vehicle", "Motorbike", 0.9), true},
      {"a low-scored vehicle", seenThing("vehicle", "Car", 0.3), false},
      {"a package", seenThing("package", "", 0.9), false},
      {"a face", seenThing("face", "", 0.9), false},
  };
  // Each object goes in alone, so a size of 1 or 0 says whether that object was kept.
  for (const Case& c : cases) EXPECT_EQ(eventSubjects({c.o}).size(), c.kept ? 1u : 0u) << c.name;

  // The order is kept.
  const auto kept = eventSubjects({seenThing("vehicle", "Van", 0.8), seenThing("package", "", 0.9), seenThing("person", "", 0.7),
                                   seenThing("animal", "Cat", 0.6)});
  // The package falls out and the others close up in their old order, not sorted by score.
  EXPECT_EQ(describe(kept), "vehicle/Van@0.8 person/@0.7 animal/Cat@0.6");
}

// Dogs and cats count wherever they are in the picture, while a bike must overlap the person's
// box. Each word comes once: two cats give one "cat", and a bicycle with a motorbike give one
// "bike".
TEST(Subjects, Companions) {
  // Left, top, width and height, so the person spans 0.4 to 0.5 across and 0.3 to 0.7 down. The
  // bicycle at 0.46, 0.62 shares 0.04 x 0.08 with it, about 53% of its own area but only 7% of the
  // union, so coverage must decide. The grazing one has just 20% of its area inside. The motorbike
  // shares about 61% of the union.
  const normBox person{0.4, 0.3, 0.1, 0.4};
  struct Case {
    const char* name;
    std::vector<seenObj> seen;
    std::vector<std::string> want;
  } cases[] = {
      {"a dog and two cats, anywhere",
       {seenThing("animal", "Dog", 0.9, {0.9, 0.9, 0.05, 0.05}), seenThing("animal", "Cat", 0.8), seenThing("animal", "Cat", 0.7),
        seenThing("person", "", 0.9, person)},
       {"dog", "cat"}},
      {"a bicycle far away adds nothing", {seenThing("vehicle", "Bicycle", 0.9, {0.0, 0.0, 0.1, 0.1})}, {}},
      {"a bicycle mostly under the rider (coverage)", {seenThing("vehicle", "Bicycle", 0.9, {0.46, 0.62, 0.06, 0.1})},
       {"bike"}},
      {"a bicycle grazing the rider", {seenThing("vehicle", "Bicycle", 0.9, {0.48, 0.6, 0.1, 0.1})}, {}},
      {"a motorbike overlapping by union", {seenThing("vehicle", "Motorbike", 0.9, {0.42, 0.32, 0.1, 0.4})}, {"bike"}},
      {"a bicycle and a motorbike make one word",
       {seenThing("vehicle", "Motorbike", 0.9, person), seenThing("vehicle", "Bicycle", 0.9, person)},
       {"bike"}},
      {"names other than exactly Dog, Cat, Bicycle, Motorbike",
       {seenThing("animal", "dog", 0.9), seenThing("animal", "Bird", 0.9), seenThing("vehicle", "bicycle", 0.9, person),
        seenThing("vehicle", "Car", 0.9, person)},
       {}},
      {"a dog labelled as something else", {seenThing("vehicle", "Dog", 0.9)}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(companions(c.seen, person), c.want) << c.name;
}

// The word "door" in the id or the name makes a door camera, in either case of letters, but not as
// the tail of "indoor" or "outdoor". "Outdoor door" passes on its second word. The last row keeps
// the two texts apart: "do" and "or" must not join into "door".
TEST(Subjects, DoorCameras) {
  struct Case {
    std::string id, name;
    bool door;
  } cases[] = {
      {"front", "Front door", true},   {"frontdoor", "", true},        {"cam1", "Doorbell", true},
      {"back", "BACK DOOR", true},     {"maindoor", "Main", true},     {"yard", "Outdoor door", true},
      {"hall", "Indoor hall", false},  {"yard", "Outdoor", false},     {"garden", "Outdoors", false},
      {"indoor_cam", "Kitchen", false}, {"cam2indoor", "Hall", false}, {"porch", "Porch", false},
      {"do", "or", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(isDoorCamera(Camera{.ID = c.id, .Name = c.name}), c.door) << c.id << " / " << c.name;
}

// The flag says whether the camera is at a door, and it changes the words for a person only. A
// kind without words gives an empty text.
TEST(Subjects, WhatTheSubjectDid) {
  EXPECT_EQ(whatOf("person", false), "walked past");
  EXPECT_EQ(whatOf("person", true), "at the door");
  EXPECT_EQ(whatOf("vehicle", true), "drove past");
  EXPECT_EQ(whatOf("animal", true), "seen");
  EXPECT_EQ(whatOf("package", false), "");
}

// Birds are animals whose sub-label is "bird" in any case. They fold into one entry that stands
// where the first bird stood but is the best-scored of them: 0.6, 0.9 and 0.7 leave the 0.9 bird
// ahead of the person. The count still covers the whole flock, and a vehicle called Bird is left
// alone.
TEST(Subjects, FlocksFoldIntoTheirFirstBird) {
  struct Case {
    const char* name;
    std::vector<seenObj> subjects;
    std::string want;
    int birds;
  } cases[] = {
      {"three birds around a person",
       {seenThing("animal", "Bird", 0.6), seenThing("person", "", 0.8), seenThing("animal", "bird", 0.9),
        seenThing("animal", "BIRD", 0.7)},
       "animal/bird@0.9 person/@0.8",
       3},
      {"one bird", {seenThing("person", "", 0.8), seenThing("animal", "Bird", 0.6)}, "person/@0.8 animal/Bird@0.6", 1},
      {"an equal score keeps the first bird; a sub-label with a blank is no bird",
       {seenThing("animal", "Bird", 0.7), seenThing("animal", "Bird ", 0.7), seenThing("animal", "bird", 0.7)},
       "animal/Bird@0.7 animal/Bird @0.7",
       2},
      {"no birds", {seenThing("animal", "Cat", 0.6), seenThing("vehicle", "Bird", 0.9)}, "animal/Cat@0.6 vehicle/Bird@0.9", 0},
  };
  for (const Case& c : cases) {
    // The second value is the number of birds before folding, so 1 means a bird was seen but
    // nothing was folded.
    auto [list, birds] = flockSubjects(c.subjects);
    EXPECT_EQ(describe(list), c.want) << c.name;
    EXPECT_EQ(birds, c.birds) << c.name;
  }
}

TEST(Subjects, TheWhoListAsStoredAndReadBack) {
  std::vector<whoRef> who{{.ID = 3, .Name = "Ann", .Kind = "person", .SID = 9},
                          {.ID = 4, .Name = "Van", .Kind = "vehicle", .New = true, .SID = 10, .Alert = "always",
                           .Family = true, .Unus = true}};
  // Pins the stored form: flags that are false and an empty alert are left out, and Unus is
  // written as "unusual". Events already stored hold these keys, so a renamed one would no longer
  // be read from them.
  EXPECT_EQ(json::encode(who),
            R"([{"id":3,"name":"Ann","kind":"person","sid":9},)"
            R"({"id":4,"name":"Van","kind":"vehicle","new":true,"sid":10,"alert":"always","family":true,)"
            R"("unusual":true}])");
  const Event ev = eventWith("person", who);
  const auto back = whoOf(ev);
  ASSERT_EQ(back.size(), 2u);
  // Comparing the encoded texts checks every stored field of both entries at once.
  EXPECT_EQ(json::encode(back), json::encode(who));

  // Whatever is not a list of objects reads as an empty list, so callers need no separate path for
  // missing or malformed data.
  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: no "who" key
  } empty[] = {{"no key", std::nullopt}, {"null", "null"}, {"an object", R"({"id":3})"}, {"a text", R"("Ann")"},
               {"an empty list", "[]"}, {"a list of texts", R"(["Ann"])"}};
  for (const Case& c : empty) {
    Event e;
    // The key is added only when there is a value, which keeps "no key" distinct from a stored
    // null.
    if (c.stored) e.Data["who"] = json::Raw{*c.stored};
    EXPECT_TRUE(whoOf(e).empty()) << c.name;
  }
}

// The count alone decides the words until the routine is regular. Zero earlier sightings give no
// words, even for a regular routine.
TEST(Subjects, SeenBeforeWordsAndJoinedNames) {
  routine plain, regular, regularNoWindow;
  regular.Regular = true;
  // Minutes after midnight: 450 is 7 x 60 + 30, the 7:30 am of the summary. Without a time window,
  // as in regularNoWindow, the text falls back to the count.
  regular.From = 450;
  // Starts with a capital because it also has to stand alone; behind "A regular" its first letter
  // is lowered.
  regular.Summary = "Usually walks past on Drive weekdays around 7:30 am";
  regularNoWindow.Regular = true;
  struct Case {
    int count;
    const routine* r;
    std::string want;
  } cases[] = {
      {0, &regular, ""},
      {1, &plain, "Seen once before"},
      {2, &plain, "Seen 2 times before"},
      {7, &regular, "A regular \u00b7 usually walks past on Drive weekdays around 7:30 am"},
      {7, &regularNoWindow, "A regular \u00b7 seen 7 times before"},
  };
  for (const Case& c : cases) EXPECT_EQ(regularWords(c.count, *c.r), c.want) << c.count;

  struct Names {
    std::vector<std::string> names;
    std::string want;
  } names[] = {{{}, ""},
               {{"Ann"}, "Ann"},
               {{"Ann", "Bob"}, "Ann and Bob"},
               {{"Ann", "Bob", "Cy"}, "Ann, Bob and Cy"},
               {{"Ann", "Bob", "Cy", "Di"}, "Ann, Bob, Cy and Di"}};
  // Commas separate the names up to the last pair, which is joined by "and" with no comma before
  // it.
  for (const Names& n : names) EXPECT_EQ(joinNames(n.names), n.want);
}

// ---- Words from the identity store ----

struct WordsRig : PeopleRig {
  // Fills in the camera name that the routine words use and turns recognition on, since the titles
  // come out empty or plain without it.
  WordsRig() {
    cameras["front"] = Camera{.ID = "front", .Name = "Front"};
    EXPECT_TRUE(people->SaveCfg(PeopleCfg{.On = true}));
  }
  // An identity stored before the cache is filled.
  int64_t add(const std::string& kind, const std::string& name, const std::string& alert = "", bool family = false,
              const std::string& plate = "") {
    // Named is fixed at 1, so these identities all count as named by the user and their names may
    // appear in titles.
    auto r = db->execResult("INSERT INTO identities(kind,name,named,alert,family,plate,created) VALUES(?,?,1,?,?,?,0)",
                            kind, name, alert, family ? 1 : 0, plate);
    // EXPECT, because ASSERT can't be used in a function that returns a value. After a failed
    // insert the caller gets id 0.
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
};

// The title is built from who entries of the event's kind, where a "car" event takes vehicles too.
// Names come from the store first, then from the list, and repeats are dropped without regard to
// case. Someone new is mentioned only when no known name is left, and from three names on the
// title shows two "and others".
TEST(SubjectWords, AlertTitles) {
  WordsRig r;
  const int64_t ann = r.add("person", "Ann"), bob = r.add("person", "Bob"), cy = r.add("person", "Cy");
  const int64_t golf = r.add("vehicle", "Red Golf", "", false, "AB12CDE"), van = r.add("vehicle", "Van");
  const int64_t rex = r.add("animal", "Rex");
  // The listed name is empty unless given, so an expected name such as "Ann" can only have come
  // from the store.
  auto p = [](int64_t id, std::string name = "") {
    return whoRef{.ID = id, .Name = std::move(name), .Kind = "person"};
  };
  // Id 900 is not in the store. The name "Someone" must never show up, because New decides the
  // words.
  auto fresh = [](const std::string& kind) { return whoRef{.ID = 900, .Name = "Someone", .Kind = kind, .New = true}; };
  struct Case {
    const char* name;
    std::string label;
    std::vector<whoRef> who;
    std::string want;
  } cases[] = {
      {"a known car with its plate", "car", {{.ID = golf, .Name = "Golf", .Kind = "vehicle"}}, "Red Golf AB12CDE"},
      {"a vehicle without a plate", "vehicle", {{.ID = van, .Kind = "vehicle"}}, "Van"},
      {"one name", "person", {p(ann)}, "Ann"},
      {"two names", "person", {p(ann), p(bob)}, "Ann and Bob"},
      {"three names", "person", {p(ann), p(bob), p(cy)}, "Ann, Bob and others"},
      {"only someone new", "person", {fresh("person")}, "New person"},
      {"someone new beside a known one", "person", {fresh("person"), p(ann)}, "Ann"},
      {"a new animal", "animal", {fresh("animal")}, "New animal"},
      {"a new vehicle for a car event", "car", {fresh("vehicle")}, "New vehicle"},
      {"new, of a kind without words", "package", {fresh("package")}, ""},
      {"the current name over the listed one", "person", {p(ann, "Person 4")}, "Ann"},
      {"an identity no longer cached keeps its listed name", "person", {p(777, "Zoe")}, "Zoe"},
      {"a name once, whatever its case", "person", {p(ann), p(778, "ANN"), p(bob)}, "Ann and Bob"},
      {"without a name", "person", {p(779)}, ""},
      {"only other kinds", "person", {{.ID = golf, .Kind = "vehicle"}, {.ID = rex, .Kind = "animal"}}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(r.people->whoTitle(eventWith(c.label, c.who)), c.want) << c.name;

  // An event with no who list at all has no title of its own.
  Event none{.ID = 2, .Camera = "front", .Kind = "object", .Label = "person", .Start = kT0};
  EXPECT_EQ(r.people->whoTitle(none), "");
  // Same store and same list as in a case that gave "Ann", so only the switch can have emptied the
  // title.
  ASSERT_TRUE(r.people->SaveCfg(PeopleCfg{.On = false}));
  EXPECT_EQ(r.people->whoTitle(eventWith("person", {p(ann)})), "") << "recognition off";
}

// The pair holds whether a new person is present and the alert choice for the whole group. One
// "always" wins over everything else. A "never" survives beside family, but not beside a new
// person, who must not be silenced by someone else's choice.
TEST(SubjectWords, AlertChoices) {
  WordsRig r;
  // Ann is family without a choice of her own, so a "never" in her group has to come from somebody
  // else.
  const int64_t fam = r.add("person", "Ann", "", true), quiet = r.add("person", "Bob", "never");
  const int64_t loud = r.add("person", "Cy", "always"), plain = r.add("person", "Di");
  auto p = [](int64_t id, std::string alert = "", bool family = false) {
    return whoRef{.ID = id, .Kind = "person", .Alert = std::move(alert), .Family = family};
  };
  using Want = std::pair<bool, std::string>;
  // The stored choice replaces the listed one completely: Di is listed as "always" and family, but
  // her row has neither, so the result is empty. For ids 901 and 902, which have no row, the
  // listed values are used.
  struct Case {
    const char* name;
    std::vector<whoRef> who;
    Want want;
  } cases[] = {
      {"family and never", {p(fam), p(quiet)}, {false, "never"}},
      {"family and a stranger", {p(fam), p(plain)}, {false, ""}},
      {"any always", {p(fam), p(quiet), p(loud)}, {false, "always"}},
      {"a new person", {{.ID = 900, .Kind = "person", .New = true}, p(quiet)}, {true, ""}},
      {"a new vehicle is no new person", {{.ID = 900, .Kind = "vehicle", .New = true}}, {false, ""}},
      {"the cached choice over the listed one", {p(plain, "always", true)}, {false, ""}},
      {"the listed choice of an identity no longer cached", {p(901, "never"), p(902, "", true)}, {false, "never"}},
      {"an empty list", {}, {false, ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(r.people->notifyWho(eventWith("person", c.who)), c.want) << c.name;
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(r.people->notifyWho(Event{.Label = "person"}), (Want{false, ""})) << "no who list";
}

// Counts only sightings more than a minute before the event's start, because later ones belong to
// the event itself. Each step adds sightings and asks again, so the steps build on one another.
TEST(SubjectWords, SeenBefore) {
  WordsRig r;
  const int64_t ann = r.add("person", "Ann"), golf = r.add("vehicle", "Golf");
  // The new person comes first in the list and must be passed over; the words are about Ann.
  const Event ev = eventWith("person", {{.ID = 900, .Kind = "person", .New = true}, {.ID = ann, .Kind = "person"}});
  EXPECT_EQ(r.people->regularText(ev), "") << "no earlier sightings";

  // The only one of these three that counts. The next lies 30 seconds before the start and the
  // last one after it, hence "once".
  r.sight(ann, kT0 - 2 * kDay);
  r.sight(ann, kT0 - 30'000);  // the event's own
  r.sight(ann, kT0 + 5'000);
  EXPECT_EQ(r.people->regularText(ev), "Seen once before");
  r.sight(ann, kT0 - 60'000);
  EXPECT_EQ(r.people->regularText(ev), "Seen once before") << "a minute before is still the event's own";
  // One millisecond past the limit: 60,000 is still the event's own, 60,001 is an earlier
  // sighting, and the count goes from 1 to 2.
  r.sight(ann, kT0 - 60'001);
  EXPECT_EQ(r.people->regularText(ev), "Seen 2 times before");

  // Seen on three more days at the same time: a regular, worded with the camera's name.
  for (int d = 3; d <= 5; ++d) r.sight(ann, kT0 - d * kDay);
  // Ann now has sightings at the same hour on four earlier days, two to five days back, which is
  // enough for a regular. The exact window isn't pinned here, only the opening, the camera's name
  // and the lowered first letter.
  const std::string regular = r.people->regularText(ev);
  EXPECT_TRUE(regular.starts_with("A regular \u00b7 ")) << regular;
  EXPECT_NE(regular.find(" at Front"), std::string::npos) << regular;
  const std::string rest = regular.substr(std::string("A regular \u00b7 ").size());
  // Must stop the test when empty, since the next line reads the first character.
  ASSERT_FALSE(rest.empty());
  // The cast matters because islower is undefined for negative values, which a plain char can
  // hold.
  EXPECT_TRUE(std::islower(static_cast<unsigned char>(rest[0]))) << regular;

  // Only a known subject of the event's kind counts.
  EXPECT_EQ(r.people->regularText(eventWith("car", {{.ID = ann, .Kind = "person"}})), "");
  // With one old sighting of the Golf, the car event skips Ann, although she stands first and is a
  // regular, and uses the vehicle.
  r.sight(golf, kT0 - 2 * kDay, {}, 0.5, "vehicle");
  EXPECT_EQ(r.people->regularText(eventWith("car", {{.ID = ann, .Kind = "person"}, {.ID = golf, .Kind = "vehicle"}})),
            "Seen once before");
}

// Follows names from sightings into visit titles. The car's name, its zone and the people come
// from rows that carry the visit's id; what they don't supply comes from the visit's own fields
// and the three callbacks.
TEST(SubjectWords, VisitTitles) {
  WordsRig r;
  const int64_t golf = r.add("vehicle", "Ann's Golf"), van = r.add("vehicle", "Van");
  const int64_t ann = r.add("person", "Ann"), bob = r.add("person", "Bob");
  // Replaces the rig's store with one that has the visit callbacks. Their fixed texts make it
  // plain in a title which part fell back to the visit.
  r.people = std::make_unique<People>(PeopleServices{
      .db = r.db.get(),
      .time = &r.time,
      .subjects = {.visitArrivalTitle = [](const Visit& v) { return "Car parked " + v.Place; },
                   .visitDepartTitle = [](const Visit&) { return std::string("Car left"); },
                   .visitCarName = [](const Visit&) { return std::string("White car"); }},
  });
  // Moves on by one for each row, so the sightings have distinct times and their order is the
  // order of the calls below.
  int64_t ts = kT0;
  auto sighting = [&](int64_t visit, const std::string& kind, int64_t identity, const std::string& what,
                      const std::string& zones = "") {
    ASSERT_TRUE(r.db->exec("INSERT INTO sightings(identity,kind,camera,visit_id,ts,zones,what,created) "
                           "VALUES(?,?,'front',?,?,?,?,0)",
                           identity, kind, visit, ts++, zones, what));
  };
  // Visit 1: the Golf on the driveway, Ann got out (seen twice), a later van ignored.
  sighting(1, "vehicle", 0, "parked", "Street");  // pending: no name
  // The first zone is used, with its blanks trimmed: " Driveway ,Gate" gives "Driveway". It takes
  // the place of "in the drive" in the title.
  sighting(1, "vehicle", golf, "parked", " Driveway ,Gate");
  sighting(1, "person", ann, "got out");
  sighting(1, "person", ann, "got out");
  sighting(1, "vehicle", van, "parked", "Street");
  // Visit 2: an unnamed car; Ann and Bob got back in.
  sighting(2, "person", 0, "got out");
  // Nobody who got out of this car is named, so that title can only give a number, while both
  // people who got in have names.
  sighting(2, "person", ann, "got in");
  sighting(2, "person", bob, "got in");
  // Neither getting in nor getting out, so this row must not add Ann to a title.
  sighting(2, "person", ann, "walked past");

  // 42 x 60,000 milliseconds between stopping and leaving make the "42 min" of the title.
  const Visit one{.ID = 1, .Place = "in the drive", .GotOut = 1, .GotIn = 0, .StoppedAt = kT0,
                  .DepartedAt = kT0 + 42 * 60'000};
  // Gone after 20 seconds, which is worded as less than a minute instead of "0 min".
  const Visit two{.ID = 2, .Place = "in the drive", .GotOut = 3, .GotIn = 2, .StoppedAt = kT0,
                  .DepartedAt = kT0 + 20'000};
  // Has no sightings, so no name is found and both titles are the callbacks' own, without a
  // "someone got out" despite the count of 1.
  const Visit quiet{.ID = 3, .Place = "in the drive", .GotOut = 1};
  struct Case {
    const char* name;
    Visit v;
    std::string arrive, depart;
  } cases[] = {
      {"a named car and who got out", one, "Ann's Golf parked on Driveway \u2014 Ann got out",
       "Ann's Golf left after 42 min"},
      {"names of people only", two, "White car parked in the drive \u2014 3 people got out",
       "White car left after less than a minute \u2014 Ann and Bob got back in"},
      {"no names: the visit's own titles", quiet, "Car parked in the drive", "Car left"},
  };
  for (const Case& c : cases) {
    auto [arrive, depart] = r.people->visitTitles(c.v);
    EXPECT_EQ(arrive, c.arrive) << c.name;
    EXPECT_EQ(depart, c.depart) << c.name;
  }
  // Same visit with a count of one: a single unnamed person becomes "someone" in place of "1
  // people".
  Visit counted = two;
  counted.GotOut = 1;
  counted.GotIn = 1;
  EXPECT_EQ(r.people->visitTitles(counted).first, "White car parked in the drive \u2014 someone got out");
  EXPECT_EQ(r.people->visitNames(one).Zone, "Driveway");

  // Sightings that cannot be read, or recognition off: the plain titles.
  ASSERT_TRUE(r.db->exec("ALTER TABLE sightings RENAME COLUMN what TO what_away"));
  EXPECT_EQ(r.people->visitTitles(one),
            std::make_pair(std::string("Car parked in the drive"), std::string("Car left")));
  // Puts the column back first, so that the plain title below is due to the switch and not to the
  // failed read.
  ASSERT_TRUE(r.db->exec("ALTER TABLE sightings RENAME COLUMN what_away TO what"));
  ASSERT_TRUE(r.people->SaveCfg(PeopleCfg{.On = false}));
  EXPECT_EQ(r.people->visitTitles(one).first, "Car parked in the drive");
}

}  // namespace wv::subjects_test
