// The people search: how the search text is parsed, which identities a query matches, the plate
// rules, and what the search data reads from the database.
#include "people/search.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

TEST(PeopleSearch, Parse) {
  struct Case {
    std::string text;
    std::string raw, plateAsked, plateGuess;
    std::vector<queryPair> pairs;
    std::vector<std::string> wearing, words;
  };
  const std::vector<Case> cases = {
      {"red shirt", "red shirt", "", "", {{"upper", "red"}}, {}, {}},
      {"  Pink HOODIE\t", "pink hoodie", "", "", {{"upper", "red"}}, {}, {}},
      {"shirt", "shirt", "", "", {}, {}, {}},  // a garment alone is dropped
      {"blue car", "blue car", "", "", {}, {}, {"blue", "car"}},
      {"red", "red", "", "", {}, {}, {"red"}},  // a colour without a garment is a free word
      {"jacket grey", "jacket grey", "", "", {}, {}, {"grey"}},
      {"backpack red pants", "backpack red pants", "", "", {{"lower", "red"}}, {"backpack"}, {}},
      {"Riley, with a cap; and rucksack", "riley, with a cap; and rucksack", "", "", {}, {"hat", "backpack"}, {"riley"}},
      {"navy jeans gray tee", "navy jeans gray tee", "", "", {{"lower", "blue"}, {"upper", "grey"}}, {}, {}},
      {"plate abc 123", "plate abc 123", "ABC123", "", {}, {}, {}},
      {"red van rego ab-12 cd", "red van rego ab-12 cd", "AB12CD", "", {}, {}, {"red", "van"}},
      {"plate", "plate", "", "", {}, {}, {"plate"}},  // nothing after the keyword: a free word
      {"abc12", "abc12", "", "ABC12", {}, {}, {"abc12"}},
      {"xy12ab zz99zz", "xy12ab zz99zz", "", "XY12AB", {}, {}, {"xy12ab", "zz99zz"}},  // the first guess only
      {"abcd ab-123", "abcd ab-123", "", "", {}, {}, {"abcd", "ab-123"}},
      {"red/blue", "red/blue", "", "", {}, {}, {"red/blue"}},  // only blanks, commas, semicolons split
      {",, ;", ",, ;", "", "", {}, {}, {}},
      {"", "", "", "", {}, {}, {}},
  };
  for (const Case& c : cases) {
    const peopleQuery q = parsePeopleQuery(c.text);
    EXPECT_EQ(q.raw, c.raw) << c.text;
    EXPECT_EQ(q.plateAsked, c.plateAsked) << c.text;
    EXPECT_EQ(q.plateGuess, c.plateGuess) << c.text;
    EXPECT_EQ(q.pairs, c.pairs) << c.text;
    EXPECT_EQ(q.wearing, c.wearing) << c.text;
    EXPECT_EQ(q.words, c.words) << c.text;
  }
}

TEST(PeopleSearch, PlateRules) {
  const std::vector<std::pair<std::string, bool>> plates = {
      {"abc12", true}, {"ABC123", true}, {"abcd", false},  {"1234", false},
      {"ab-123", false}, {"abc", false},  {"abcd12345", false}, {"ab1 2", false}};
  for (const auto& [word, want] : plates) EXPECT_EQ(looksLikePlate(word), want) << word;

  struct Hit {
    std::string query;
    std::vector<std::string> plates;
    bool want;
  };
  const std::vector<Hit> hits = {
      {"ab1234", {"AB1Z34"}, true},        // one substitution
      {"ab1234", {"XYAB1234"}, true},      // the key inside the plate's
      {"ab1234", {"AB12"}, false},         // never the plate's key inside the query's
      {"ab1234", {"", "zz9999", "ab1234"}, true},
      {"o1", {"01"}, true},                // keys fold O to 0 and I to 1
      {"ab", {"xab9"}, false},             // a key of 1 or 2 only by similarity
      {"ab", {"AB"}, true},
      {"abc", {"xabcy"}, true},
      {"--", {"AB"}, false},               // an empty key matches nothing
      {"ab1234", {"-"}, false},
  };
  for (const Hit& h : hits) EXPECT_EQ(plateHit(h.query, h.plates), h.want) << h.query << " " << h.plates.size();
}

Identity ident(std::string kind, std::string name, std::string descriptor = "", std::string plate = "") {
  Identity x;
  x.ID = 7;
  x.Kind = std::move(kind);
  x.Name = std::move(name);
  x.Descriptor = std::move(descriptor);
  x.Plate = std::move(plate);
  return x;
}

look lk(std::string upper, std::string lower = "", std::vector<std::string> wear = {}) {
  return look{std::move(upper), std::move(lower), std::move(wear), ""};
}

TEST(PeopleSearch, Match) {
  struct Case {
    std::string query;
    Identity x;
    std::vector<std::string> plates;
    std::vector<look> looks;
    bool want;
  };
  const Identity riley = ident("person", "Riley", "tall, dark coat");
  const Identity car = ident("vehicle", "Red shirt car", "blue hatchback", "AB 12C");
  const std::vector<Case> cases = {
      {"", riley, {}, {}, true},
      {"red shirt", riley, {}, {lk("blue"), lk("red")}, true},
      {"red shirt", riley, {}, {lk("blue")}, false},
      {"red shirt", car, {}, {}, false},  // cars have no looks, whatever their name says
      {"pink hoodie", riley, {}, {lk("red")}, true},
      {"grey jacket", riley, {}, {lk("silver")}, true},
      {"silver jacket", riley, {}, {lk("grey")}, false},
      {"red pants", riley, {}, {lk("red", "blue")}, false},  // the lower colour, not the upper
      {"shirt", ident("person", "Shirt guy"), {}, {}, true},
      {"shirt", riley, {}, {lk("red")}, false},
      {"blue car", ident("vehicle", "Car", "blue hatchback"), {}, {}, true},
      {"blue car", ident("vehicle", "Blue car"), {}, {}, true},
      {"blue car", ident("vehicle", "blue van"), {}, {}, false},
      {"backpack red pants", riley, {}, {lk("", "red"), lk("", "blue", {"backpack"})}, false},  // one look
      {"backpack red pants", riley, {}, {lk("", "red", {"bag", "Backpack"})}, true},
      {"riley red shirt", riley, {}, {lk("red")}, true},
      {"sam red shirt", riley, {}, {lk("red")}, false},
      {"hat", riley, {}, {lk("red", "", {"hat"})}, true},
      {"plate abc 123", ident("vehicle", ""), {"abc-123"}, {}, true},
      {"plate abc 123", ident("vehicle", "plate abc 123"), {}, {}, false},  // only the plate decides
      {"plate", ident("vehicle", "Plate reader van"), {}, {}, true},
      {"rego ab1234", ident("vehicle", ""), {"AB1Z34"}, {}, true},
      {"rego ab1234", ident("vehicle", "", "", "XYAB1234"), {}, {}, true},  // its own plate counts
      {"rego ab1234", ident("vehicle", ""), {"AB12"}, {}, false},
      {"abc12", ident("vehicle", "Van"), {"ABC 12"}, {}, true},  // a plate guess over the plates read
      {"ab12c", car, {}, {}, true},                               // the plate cleaned is in the haystack
      {"hatchback ab 12c", car, {}, {}, true},                    // the whole text
      {"van xy99zz", car, {"XY99ZZ"}, {}, true},                  // the guess alone is enough
      {"dark tall", riley, {}, {}, true},                         // every free word, any order
      {"dark short", riley, {}, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parsePeopleQuery(c.query).match(c.x, c.plates, c.looks), c.want) << c.query << " / " << c.x.Name;
  }
}

class SearchData : public ::testing::Test {
 protected:
  std::string dir = makeTempDir("wv-search-");
  std::unique_ptr<DB> db = std::move(*OpenDB(dir));
  int64_t ts = 1'780'000'000'000;

  void TearDown() override {
    db.reset();
    std::filesystem::remove_all(dir);
  }

  void sighting(int64_t identity, const std::string& kind, const std::string& camera, const std::string& attrs) {
    ++ts;
    ASSERT_TRUE(db->exec("INSERT INTO sightings(identity,kind,camera,ts,attrs,created) VALUES(?,?,?,?,?,?)", identity,
                         kind, camera, ts, attrs, ts));
  }
};

TEST_F(SearchData, ReadsOnlyWhatTheQueryNeeds) {
  sighting(1, "person", "front", R"({"upper":"red","wear":["bag"]})");
  sighting(2, "person", "back", R"({"upper":"blue"})");
  sighting(0, "person", "front", R"({"upper":"red"})");   // pending: no identity yet
  sighting(-1, "person", "front", R"({"upper":"red"})");  // junk
  sighting(3, "person", "front", R"({"upper":7})");       // does not decode as a look
  sighting(3, "person", "front", "{not json");
  sighting(5, "vehicle", "back", R"({"plate":"AB123C","colour":"red"})");
  for (int i = 0; i < 70; ++i) sighting(4, "person", "front", fmt::format(R"({{"clothes":"outfit {}"}})", i));

  const std::optional<std::vector<std::string>> all;
  const peopleQuery clothes = parsePeopleQuery("red shirt");
  searchMaps m = searchData(*db, all, clothes);
  EXPECT_TRUE(m.plates.empty());
  EXPECT_EQ(m.looks[1].size(), 1u);
  EXPECT_EQ(m.looks[1][0].Wear, std::vector<std::string>{"bag"});
  EXPECT_EQ(m.looks[2].size(), 1u);
  EXPECT_FALSE(m.looks.contains(0));
  EXPECT_FALSE(m.looks.contains(-1));
  EXPECT_TRUE(m.looks[3].empty());
  EXPECT_FALSE(m.looks.contains(5));
  ASSERT_EQ(m.looks[4].size(), 60u);  // the 60 newest
  EXPECT_EQ(m.looks[4].front().Clothes, "outfit 69");
  EXPECT_EQ(m.looks[4].back().Clothes, "outfit 10");

  Identity one;
  one.ID = 1;
  one.Kind = "person";
  EXPECT_TRUE(clothes.match(one, m));
  one.ID = 2;
  EXPECT_FALSE(clothes.match(one, m));

  // Cameras compared exactly; an empty list sees nothing.
  m = searchData(*db, std::vector<std::string>{"front"}, clothes);
  EXPECT_TRUE(m.looks.contains(1));
  EXPECT_FALSE(m.looks.contains(2));
  EXPECT_TRUE(searchData(*db, std::vector<std::string>{"Front"}, clothes).looks.empty());
  EXPECT_TRUE(searchData(*db, std::vector<std::string>{}, clothes).looks.empty());

  // Plates on any camera, and only for a plate asked or guessed.
  m = searchData(*db, std::vector<std::string>{"front"}, parsePeopleQuery("rego ab123c"));
  EXPECT_TRUE(m.looks.empty());
  EXPECT_EQ(m.plates[5], std::vector<std::string>{"AB123C"});
  EXPECT_FALSE(searchData(*db, all, parsePeopleQuery("van ab123c")).plates.empty());
  m = searchData(*db, all, parsePeopleQuery("riley"));
  EXPECT_TRUE(m.plates.empty());
  EXPECT_TRUE(m.looks.empty());
}

}  // namespace
}  // namespace wv
