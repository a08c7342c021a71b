// The plate rules: cleaning (with the upper-casing of letters outside ASCII), keys, similarity and the
// verdict on two reads.
#include <string>

#include <gtest/gtest.h>

#include "recognition/platetext.h"

namespace wv {
namespace {

TEST(PlateText, CleaningAndKeys) {
  struct Case {
    std::string text, clean, key;
  };
  const Case cases[] = {
      {"ab-12 cd", "AB12CD", "AB12CD"},
      {"AB10", "AB10", "AB10"},
      {"abio", "ABIO", "AB10"},
      {"q0-oq", "Q0OQ", "0000"},
      // Simple upper-case mappings: dotless i and long s become I and S; sharp s has no single
      // upper-case letter and is dropped, as are accented letters and other scripts.
      {"\u0131\u017F\u00DF1", "IS1", "1S1"},
      {"\u00C4B\u00E9 7", "B7", "B7"},
      {"\u212A9", "9", "9"},  // the Kelvin sign is no K
      {"\xff" "AB\xc3", "AB", "AB"},  // bytes that are not UTF-8
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cleanPlate(c.text), c.clean) << c.text;
    EXPECT_EQ(plateKey(c.text), c.key) << c.text;
  }
}

TEST(PlateText, SimilarPlates) {
  struct Case {
    std::string a, b;
    bool want;
  };
  const Case cases[] = {
      {"AB10", "ABIO", true},       // same key
      {"AB1234", "AB1284", true},   // one change in 6
      {"AB1234", "ab 12345", true}, // one insertion
      {"AB1234", "AB1243", false},  // a swap is two changes
      {"AB12", "AB13", false},      // keys under 5 must be equal
      {"ABC12", "ABD12", true},     // 5 characters: one change allowed
      {"AB12", "AB12", true},
      {"", "", false},
      {"--", "AB12", false},
  };
  for (const Case& c : cases) EXPECT_EQ(plateSimilar(c.a, c.b), c.want) << c.a << " / " << c.b;
}

TEST(PlateText, VerdictOnTwoReads) {
  struct Case {
    std::string a, b;
    double confA, confB;
    int want;
  };
  const Case cases[] = {
      {"AB1234", "XY9876", 0.8, 0.8, -1},
      {"AB1234", "XY9876", 0.5, 0.8, 0},
      {"AB1234", "XY9876", 0, 0.8, -1},  // no confidence counts as 0.9
      {"AB1234", "XY9876", 0.75, 0.75, -1},
      {"AB1234", "AB1284", 0.1, 0.1, 1},
      {"AB", "AB", 0.9, 0.9, 0},          // 2 characters: not usable
      {"ABC", "XYZ", 0.9, 0.9, -1},       // 3 is usable
      {"ABCDEFGHI", "ABCDEFGHI", 0.9, 0.9, 0},  // 9 is not
  };
  for (const Case& c : cases)
    EXPECT_EQ(plateVerdict(c.a, c.b, c.confA, c.confB), c.want) << c.a << " / " << c.b << " " << c.confA;
}

}  // namespace
}  // namespace wv
