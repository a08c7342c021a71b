// The people store's shared pieces: thresholds from learned levels, free-form maps, stored vectors and
// measurements, and an identity's summary text.
#include "people/feat.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "recognition/measure.h"

namespace wv {
namespace {

// Parses each text with jsonOf and keeps the order given. A text such as {} still yields a map,
// empty but present, so it counts in the total that the shares in describe are taken from.
std::vector<jsonMap> mapsOf(std::initializer_list<std::string_view> texts) {
  std::vector<jsonMap> out;
  for (auto t : texts) out.push_back(jsonOf(t));
  return out;
}

// Each row passes a kind, a sub and one map per sighting to describe, which returns the summary
// and the plate together. A vehicle or an unrecognised kind gives its plate back, while a person
// or an animal with a plate in its maps gets an empty one.
TEST(Describe, SummaryAndPlate) {
  struct Case {
    std::string name, kind, sub;
    std::vector<jsonMap> attrs;
    std::string desc, plate;
  };
  // The two companion rows bracket the share a companion needs: a dog in 1 of 3 maps is mentioned,
  // in 1 of 4 it is not. Being more frequent does not decide between pets: a cat in 2 of 3 maps
  // still gives way to a dog in 1 of 3. In the plate tie both plates occur three times, and
  // AB12CDE wins because E sorts before F, although AB12CDF comes first in the list.
  const std::vector<Case> cases = {
      // Equally frequent plates: the byte-wise first wins, not the newest.
      {"plate tie", "vehicle", "",
       mapsOf({R"({"plate":"AB12CDF"})", R"({"plate":"AB12CDF"})", R"({"plate":"AB12CDE"})", R"({"plate":"AB12CDF"})",
               R"({"plate":"AB12CDE"})", R"({"plate":"AB12CDE"})", R"({})"}),
       "car", "AB12CDE"},
      {"companion in a third", "person", "",
       mapsOf({R"({"clothes":"Blue hoodie"})", R"({"clothes":"Blue hoodie","with":["dog"]})", R"({"upper":"red"})"}),
       "blue hoodie, with a dog", ""},
      {"companion in a quarter", "person", "",
       mapsOf({R"({"clothes":"Blue hoodie"})", R"({"clothes":"Blue hoodie","with":["dog"]})", R"({})", R"({})"}),
       "blue hoodie", ""},
      {"upper colour, dog before cat, bike", "person", "",
       mapsOf({R"({"upper":"red","with":["cat","bike"]})", R"({"upper":"red","with":["dog"]})",
               R"({"with":["cat"],"plate":"X1"})"}),
       "red top, with a dog, on a bike", ""},
      {"with that is not a list", "person", "", mapsOf({R"({"with":"dog"})", R"({"with":{"dog":1}})"}), "", ""},
      {"van", "vehicle", "", mapsOf({R"({"colour":"white","vtype":"van","plate":"V1"})"}), "white van", "V1"},
      {"motorbike stays", "vehicle", "Motorbike", mapsOf({R"({"colour":"white","vtype":"van"})"}), "white motorbike",
       ""},
      {"type from sub", "vehicle", "Truck", mapsOf({R"({"vtype":"car"})"}), "truck", ""},
      {"two colours", "animal", "Dog", mapsOf({R"({"colour":"brown","colour2":"white","plate":"P"})"}),
       "brown and white dog", ""},
      {"same second colour", "animal", "Dog", mapsOf({R"({"colour":"brown","colour2":"brown"})"}), "brown dog", ""},
      {"second colour alone", "animal", "Cat", mapsOf({R"({"colour2":"ginger"})"}), "ginger cat", ""},
      {"flock", "animal", "bird", mapsOf({R"({"group":"Garden Birds","colour":"black"})"}), "garden birds", ""},
      {"nothing known", "animal", "", mapsOf({R"({})"}), "animal", ""},
      // Numbers, lists, null and empty strings are no values: grey wins with one map of three.
      {"non-strings ignored", "vehicle", "",
       mapsOf({R"({"colour":5,"plate":["AB"]})", R"({"colour":"","plate":null})", R"({"colour":"grey"})"}), "grey car",
       ""},
      {"escaped string", "vehicle", "", mapsOf({R"({"colour":"dark\u0020blue"})"}), "dark blue car", ""},
      {"other kind keeps the plate", "thing", "x", mapsOf({R"({"plate":"ZZ9","colour":"red"})"}), "", "ZZ9"},
      {"no sightings", "person", "", {}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [desc, plate] = describe(c.kind, c.sub, c.attrs);
    EXPECT_EQ(desc, c.desc);
    EXPECT_EQ(plate, c.plate);
  }
}

TEST(StoredVec, BytesAndRoundTrip) {
  // Needs a name because the call below passes its address with a length of 1.
  const float one = 1.0f;
  EXPECT_EQ(vecBase64({&one, 1}), "AACAPw==");  // 00 00 80 3F
  EXPECT_EQ(vecBase64({}), "");

  // Values that a detour through decimal text or a flush to zero would spoil: the sign of a zero,
  // the largest float and the smallest subnormal.
  const std::vector<float> v = {
      0.0f, -0.0f, 1.5f, -2.25e-30f, std::numeric_limits<float>::max(), std::numeric_limits<float>::denorm_min(), 0.1f};
  // vecFromJSON takes JSON text, so the bare base64 has to be wrapped in quotes first.
  auto back = vecFromJSON("\"" + vecBase64(v) + "\"");
  ASSERT_TRUE(back) << back.error().message();
  // Must stop the test on a mismatch, since the loop below indexes back by the size of v.
  ASSERT_EQ(back->size(), v.size());
  // Compares bit patterns rather than values, because 0.0f == -0.0f holds and a lost sign would go
  // unnoticed.
  for (std::size_t i = 0; i < v.size(); ++i)
    EXPECT_EQ(std::bit_cast<uint32_t>((*back)[i]), std::bit_cast<uint32_t>(v[i])) << i;
}

// A vector may be stored as base64 of its float bytes or as a plain number list. Null, an empty
// string and an empty list all read as an empty vector without an error.
TEST(StoredVec, Reading) {
  struct Case {
    std::string json;
    std::vector<float> want;
    // Empty means the reading must succeed and give want; otherwise this is the exact error
    // message and want is not looked at.
    std::string err;
  };
  // The second row decodes to eight bytes, 00 00 80 3F 00 00 00 40, which are 1.0 and 2.0. A list
  // with one unusable element fails as a whole, and the message then names the array, not the
  // element. 1e39 is unusable because it lies beyond the largest float, about 3.4e38.
  const std::vector<Case> cases = {
      {R"("AACAPw==")", {1.0f}, ""},
      {R"("AACAPwAAAEA=")", {1.0f, 2.0f}, ""},
      {R"("")", {}, ""},
      {"null", {}, ""},
      {"[1, 2.5]", {1.0f, 2.5f}, ""},
      {"[]", {}, ""},
      {R"("AACA")", {}, "bad vector"},   // 3 bytes
      {R"("AACAP")", {}, "bad vector"},  // not padded
      {R"("not base64!")", {}, "bad vector"},
      {R"("AACA Pw==")", {}, "bad vector"},
      {R"({"a":1})", {}, "json: cannot unmarshal object into value of type string"},
      {R"([1,"a"])", {}, "json: cannot unmarshal array into value of type string"},
      {"[1e39]", {}, "json: cannot unmarshal array into value of type string"},
      {"true", {}, "json: cannot unmarshal bool into value of type string"},
      {"not json", {}, "invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto got = vecFromJSON(c.json);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
}

// Uses EXPECT throughout, so one run reports every field that differs. A field added to
// subjectFeat goes unchecked in the tests below until it gets a line here.
void expectStoredEqual(const subjectFeat& got, const subjectFeat& want) {
  EXPECT_EQ(got.Face, want.Face);
  EXPECT_EQ(got.Reid, want.Reid);
  EXPECT_EQ(got.Hist, want.Hist);
  EXPECT_EQ(got.Attr, want.Attr);
  EXPECT_EQ(got.Shape, want.Shape);
  EXPECT_EQ(got.Aspect, want.Aspect);
  EXPECT_EQ(got.Size, want.Size);
  EXPECT_EQ(got.Px, want.Px);
  EXPECT_EQ(got.FacePx, want.FacePx);
  EXPECT_EQ(got.FaceBox, want.FaceBox);
  EXPECT_EQ(got.Wear, want.Wear);
  // The fields from here on, up to ModelsMs, are not part of the stored text. They are compared so
  // that a reader that starts filling them is noticed.
  EXPECT_EQ(got.Colour, want.Colour);
  EXPECT_EQ(got.Colour2, want.Colour2);
  EXPECT_EQ(got.Upper, want.Upper);
  EXPECT_EQ(got.Lower, want.Lower);
  EXPECT_EQ(got.VType, want.VType);
  EXPECT_EQ(got.Quality, want.Quality);
  EXPECT_EQ(got.ModelsMs, want.ModelsMs);
}

TEST(StoredFeat, RoundTripKeepsOnlyStoredFields) {
  subjectFeat f;
  f.Face = {1.0f};
  f.Reid = {2.0f, -0.5f};
  f.Hist = {0.25f};
  f.Attr = {0.1f, 0.9f};
  f.Shape = {-1.0f};
  f.Aspect = 0.625;
  f.Size = 0.3;
  f.Px = 212;
  f.FacePx = 48;
  f.FaceBox = {0.25, 0.1, 0.5, 0.375};
  f.Wear = {0.5f};
  // Set from here on only to show that these values do not reach the text.
  f.Colour = "red";
  f.Colour2 = "blue";
  f.Upper = "red";
  f.Lower = "black";
  f.VType = "van";
  f.Quality = 0.8123;
  f.ModelsMs = 12.5;

  // Comparing the whole text fixes the key names, their order and the number format. For instance
  // reid is 00 00 00 40 00 00 00 BF, the bytes of 2.0 and -0.5, in base64.
  std::string text = storedFeatJSON(f);
  EXPECT_EQ(text,
            R"({"face":"AACAPw==","reid":"AAAAQAAAAL8=","hist":"AACAPg==","attr":"zczMPWZmZj8=","shape":"AACAvw==",)"
            R"("aspect":0.625,"size":0.3,"px":212,"facePx":48,"faceBox":[0.25,0.1,0.5,0.375],"wear":"AAAAPw=="})");

  // Built field by field instead of copied from f, so that everything the text leaves out keeps
  // its default value.
  subjectFeat want;
  want.Face = f.Face;
  want.Reid = f.Reid;
  want.Hist = f.Hist;
  want.Attr = f.Attr;
  want.Shape = f.Shape;
  want.Aspect = f.Aspect;
  want.Size = f.Size;
  want.Px = f.Px;
  want.FacePx = f.FacePx;
  want.FaceBox = f.FaceBox;
  want.Wear = f.Wear;
  expectStoredEqual(storedFeatFrom(text), want);

  // Empty lists and zeros are left out of the text altogether.
  subjectFeat sparse;
  // Only this field may show up in the text; the colour and quality set next are not stored at
  // all. As zeros are left out too, a measured zero and a missing value look the same after
  // reading.
  sparse.Reid = {1.0f};
  sparse.Colour = "red";
  sparse.Quality = 0.5;
  EXPECT_EQ(storedFeatJSON(sparse), R"({"reid":"AACAPw=="})");
  EXPECT_EQ(storedFeatJSON(subjectFeat{}), "{}");
}

// The stored form is read by a quick scan when it looks as storedFeatJSON writes it, else by the full
// parser. Every case is read both ways: a leading nested member, which only the parser takes, sends the
// second reading there.
TEST(StoredFeat, ReadingBack) {
  // Lets a case name just the fields it expects to be set, with the others at their defaults.
  auto feat = [](auto fill) {
    subjectFeat f;
    fill(f);
    return f;
  };
  struct Case {
    std::string name, text;
    subjectFeat want;
  };
  // Two kinds of failure are kept apart. An unusable value, such as 40.5 or 3000000000 for a
  // whole-number field, empties that field alone, whereas broken syntax anywhere discards even the
  // fields read before it.
  const std::vector<Case> cases = {
      {"every field",
       R"({"face":"AACAPw==","reid":"AAAAQAAAAL8=","hist":"AACAPg==","attr":"zczMPWZmZj8=","shape":"AACAvw==",)"
       R"("aspect":0.625,"size":0.3,"px":212,"facePx":48,"faceBox":[0.25,0.1,0.5,0.375],"wear":"AAAAPw=="})",
       feat([](subjectFeat& f) {
         f.Face = {1.0f};
         f.Reid = {2.0f, -0.5f};
         f.Hist = {0.25f};
         f.Attr = {0.1f, 0.9f};
         f.Shape = {-1.0f};
         f.Aspect = 0.625;
         f.Size = 0.3;
         f.Px = 212;
         f.FacePx = 48;
         f.FaceBox = {0.25, 0.1, 0.5, 0.375};
         f.Wear = {0.5f};
       })},
      // A bad field stays empty while the fields around it are read; plain number lists are read as
      // vectors too; keys match without regard to letter case; unstored keys are ignored.
      {"bad fields",
       R"({"face":"AACA","reid":[1,2.5],"hist":{},"attr":"A?==","shape":[1,"x"],"px":"tall","facePx":40.5,)"
       R"("faceBox":[0.1,"x"],"Aspect":1.5,"SIZE":0.25,"wear":"AACAPw==","colour":"red","quality":0.9})",
       feat([](subjectFeat& f) {
         f.Reid = {1.0f, 2.5f};
         f.Aspect = 1.5;
         f.Size = 0.25;
         f.Wear = {1.0f};
       })},
      {"spaced", " {\n \"px\" : 12 ,\t\"face\" : \"AACAPw==\" , \"faceBox\" : [ 0.5 , 1 ] } \n",
       feat([](subjectFeat& f) {
         f.Px = 12;
         f.Face = {1.0f};
         f.FaceBox = {0.5, 1};
       })},
      {"last of a repeated key", R"({"px":1,"px":2})", feat([](subjectFeat& f) { f.Px = 2; })},
      {"nulls", R"({"face":null,"px":null,"faceBox":null})", {}},
      {"escaped", R"({"fac\u0065":"AACAPw\u003d\u003d"})", feat([](subjectFeat& f) { f.Face = {1.0f}; })},
      {"too large for px", R"({"px":3000000000,"facePx":-4})", feat([](subjectFeat& f) { f.FacePx = -4; })},
      // Text that is not one JSON object leaves everything empty.
      {"empty", "", {}},
      {"not json", "not json", {}},
      {"array", "[1]", {}},
      {"string", R"("face")", {}},
      {"cut short", R"({"face":"AACAPw==")", {}},
      {"trailing comma", R"({"face":"AACAPw==",})", {}},
      {"bad literal", R"({"face":"AACAPw==","px":tru})", {}},
      {"stray bracket", R"({"face":"AACAPw==","px":1]})", {}},
      {"missing comma", R"({"face":"AACAPw==" "px":1})", {}},
      {"text after", R"({"face":"AACAPw=="} x)", {}},
      {"control character", "{\"face\":\"AACA\nPw==\"}", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectStoredEqual(storedFeatFrom(c.text), c.want);
    auto open = c.text.find('{');
    // Text without a brace has no place for the extra member, so it is read just once.
    if (open == std::string::npos) continue;
    // Puts the nested member right after the opening brace. It ends in a comma, so a case with a
    // brace needs at least one member of its own; a bare {} would become malformed. Broken texts
    // stay broken, so the same result is expected.
    std::string viaParser = c.text.substr(0, open + 1) + R"("z":{"n":[1]},)" + c.text.substr(open + 1);
    SCOPED_TRACE(viaParser);
    expectStoredEqual(storedFeatFrom(viaParser), c.want);
  }
}

// A pair is taken over only if both levels are above zero and sure is strictly above maybe. It is
// accepted or refused as a whole: car keeps its old CarSure although 0.9 alone would do.
TEST(ApplyTuned, ReplacesOnlySoundPairs) {
  const matchParams def;
  auto sig = [](double sure, double maybe) {
    TunedSignal s;
    s.Sure = sure;
    s.Maybe = maybe;
    // These two would pass as a sound pair themselves, so using them by mistake would change the
    // results checked below.
    s.DefSure = 0.9;  // never used for the levels
    s.DefMaybe = 0.8;
    return s;
  };

  TunedParams t;
  t.Signals["face"] = sig(0.45, 0.33);
  t.Signals["look"] = sig(0.5, 0.5);  // sure not above maybe
  t.Signals["car"] = sig(0.9, 0);     // a zero level
  t.Signals["pet"] = sig(0.7, 0.6);
  t.Signals["veto"] = sig(0.9, 0.1);  // no such signal
  t.Signals["sameDay"] = sig(0.9, 0.1);
  matchParams got = applyTuned(def, t);
  EXPECT_EQ(got.FaceSure, 0.45);
  EXPECT_EQ(got.FaceMaybe, 0.33);
  EXPECT_EQ(got.ReidSure, def.ReidSure);
  EXPECT_EQ(got.ReidMaybe, def.ReidMaybe);
  EXPECT_EQ(got.CarSure, def.CarSure);
  EXPECT_EQ(got.CarMaybe, def.CarMaybe);
  EXPECT_EQ(got.PetSure, 0.7);
  EXPECT_EQ(got.PetMaybe, 0.6);
  EXPECT_EQ(got.FaceVeto, def.FaceVeto);
  EXPECT_EQ(got.SameDay, def.SameDay);
  EXPECT_EQ(got.MaxExemplars, def.MaxExemplars);

  // A missing signal keeps the given levels, which need not be the defaults.
  matchParams given;
  // Differs from the defaults on purpose, so that falling back to them instead of to the given
  // levels would show.
  given.ReidSure = 0.6;
  given.ReidMaybe = 0.5;
  given.MaxExemplars = 7;
  TunedParams onlyCar;
  onlyCar.Signals["car"] = sig(0.85, 0.75);
  got = applyTuned(given, onlyCar);
  EXPECT_EQ(got.ReidSure, 0.6);
  EXPECT_EQ(got.ReidMaybe, 0.5);
  EXPECT_EQ(got.CarSure, 0.85);
  EXPECT_EQ(got.CarMaybe, 0.75);
  EXPECT_EQ(got.MaxExemplars, 7);

  // Learning off: nothing changes, however sound the stored levels.
  t.Off = true;
  got = applyTuned(def, t);
  EXPECT_EQ(got.FaceSure, def.FaceSure);
  EXPECT_EQ(got.PetMaybe, def.PetMaybe);

  // Negative levels are unsound too.
  TunedParams negative;
  // Sure is above maybe here, so the order alone would let the pair through; it is refused for not
  // being positive.
  negative.Signals["face"] = sig(-0.1, -0.2);
  EXPECT_EQ(applyTuned(def, negative).FaceSure, def.FaceSure);
}

// Anything but a single complete object gives an empty map, so a caller cannot tell broken text
// from {}. rawString then turns a member's raw JSON into plain text, or gives nullopt if it is not
// a string.
TEST(JsonOf, ObjectsOnly) {
  for (std::string_view none : {"", "  \n\t", "not json", "[1]", "\"text\"", "null", "{\"a\":1", "{} {}"}) {
    SCOPED_TRACE(none);
    EXPECT_TRUE(jsonOf(none).empty());
  }
  // Five members but four keys, since n occurs twice.
  jsonMap m = jsonOf(R"( {"group":"Garden birds","n":2,"with":["dog"],"x":null,"n":3} )");
  ASSERT_EQ(m.size(), 4u);
  // The map holds each value as raw JSON, so a string still has its quotes until rawString removes
  // them.
  EXPECT_EQ(m["group"].text, R"("Garden birds")");
  EXPECT_EQ(m["n"].text, "3");  // the last of a repeated key
  EXPECT_EQ(m["with"].text, R"(["dog"])");
  EXPECT_EQ(m["x"].text, "null");

  EXPECT_EQ(rawString(m["group"]), "Garden birds");
  EXPECT_EQ(rawString(m["n"]), std::nullopt);
  EXPECT_EQ(rawString(m["with"]), std::nullopt);
  EXPECT_EQ(rawString(m["x"]), std::nullopt);
  EXPECT_EQ(rawString(json::Raw{R"("a\"b \u00e9 \u003c")"}), "a\"b \xc3\xa9 <");
  EXPECT_EQ(rawString(json::Raw{R"( "spaced" )"}), "spaced");
  EXPECT_EQ(rawString(json::Raw{""}), std::nullopt);
  // Starting and ending with a quote is not enough: the unescaped one in the middle makes it
  // invalid.
  EXPECT_EQ(rawString(json::Raw{R"("a"b")"}), std::nullopt);
}

}  // namespace
}  // namespace wv
