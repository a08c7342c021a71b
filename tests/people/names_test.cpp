// Names for new identities: the walk through the three word lists from the hash of kind and seed, the
// numbered names once a list is used up, the colour word of a car and the name of a flock of birds.
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include <gtest/gtest.h>

#include "base/text.h"
#include "core/camera.h"
#include "people/names.h"

namespace wv {
namespace {

constexpr int64_t kSeed = 1700000000000;

// FNV-1a of 32 bits, written out here so the worked examples' numbers are checked independently.
uint32_t fnv32a(std::string_view text) {
  uint32_t h = 2166136261u;
  for (unsigned char c : text) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

TEST(Names, TheWorkedExamplesHashes) {
  struct Case {
    std::string_view text;
    uint32_t hash;
    uint32_t start;  // over the 322 first names, for every kind
  } cases[] = {
      {"person|1700000000000", 3041837528u, 128},
      {"vehicle|1700000000000", 1649440575u, 83},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fnv32a(c.text), c.hash) << c.text;
    EXPECT_EQ(fnv32a(c.text) % 322, c.start) << c.text;
  }
}

TEST(Names, PickNameFollowsTheWorkedExamples) {
  struct Case {
    std::string_view kind, colour;
    int64_t seed;
    std::unordered_set<std::string> inUse;
    std::string want;
  } cases[] = {
      {"person", "", kSeed, {}, "Colby"},
      {"person", "", kSeed, {"colby"}, "Collins"},
      {"person", "", kSeed, {"colby", "collins"}, "Dallas"},
      {"person", "", kSeed, {"riley", "Colby"}, "Colby"},  // the set holds lower-cased names
      {"person", "red", kSeed, {}, "Colby"},               // a colour plays no part for a person
      {"vehicle", "red", kSeed, {}, "Red Captain"},
      {"vehicle", "red", kSeed, {"red captain"}, "Red Champ"},
      {"vehicle", "blue", kSeed, {"red captain"}, "Blue Captain"},
      {"vehicle", "", kSeed, {}, "Mystery Captain"},
      {"vehicle", "gray", kSeed, {}, "Grey Captain"},
      {"vehicle", "grey", kSeed, {}, "Grey Captain"},
      // The start is over 322 for every kind, then the kind's own list: 275 is Basil, at 74 of 201.
      {"animal", "", kSeed, {}, "Basil"},
      {"animal", "", kSeed, {"basil"}, "Beetle"},
      {"", "", kSeed, {}, "Scooter"},          // any other kind draws pet names too
      {"dog", "", kSeed, {}, "Pip"},
      {"Person", "", kSeed, {}, "Saffron"},    // kinds are compared exactly
      {"person", "", 35, {}, "Riley"},         // 35 starts at the first word
      {"person", "", 35, {"riley"}, "Jordan"},
      {"person", "", -5, {}, "Billie"},        // a negative seed is hashed with its sign
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pickName(c.kind, "", c.colour, c.seed, c.inUse), c.want)
        << "kind " << c.kind << ", colour " << c.colour << ", seed " << c.seed;
  }
}

TEST(Names, PickNameIgnoresTheSubKindAndIsTheSameEachTime) {
  const std::unordered_set<std::string> inUse{"colby"};
  const std::string first = pickName("person", "", "", kSeed, inUse);
  for (std::string_view sub : {"", "adult", "child", "truck"}) {
    EXPECT_EQ(pickName("person", sub, "", kSeed, inUse), first) << sub;
  }
  EXPECT_EQ(pickName("vehicle", "truck", "red", kSeed, {}), "Red Captain");
  EXPECT_EQ(pickName("vehicle", "car", "red", kSeed, {}), "Red Captain");
}

// Takes names one after the other, each new one in use from then on, and gives them in order.
std::vector<std::string> takeNames(std::string_view kind, std::string_view colour, std::size_t count,
                                   std::unordered_set<std::string>& inUse) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < count; ++i) {
    names.push_back(pickName(kind, "", colour, kSeed, inUse));
    inUse.insert(lowerASCII(names.back()));
  }
  return names;
}

TEST(Names, EveryListIsWalkedRoundThenNumbered) {
  struct Case {
    std::string_view kind, colour;
    std::size_t size;             // words in the kind's list
    std::string first, second;    // from the start on
    std::size_t wrapAt;           // where the walk passes from the last word to the first
    std::string last, afterLast;  // the list's last and first words
  } cases[] = {
      {"person", "", 322, "Colby", "Collins", 194, "Zeph", "Riley"},
      {"animal", "", 201, "Basil", "Beetle", 127, "Ziggs", "Biscuit"},
      {"vehicle", "silver", 127, "Silver Captain", "Silver Champ", 44, "Silver Vortex", "Silver Comet"},
  };
  for (const auto& c : cases) {
    std::unordered_set<std::string> inUse;
    std::vector<std::string> round1 = takeNames(c.kind, c.colour, c.size, inUse);
    EXPECT_EQ(inUse.size(), c.size) << c.kind << ": a word repeats";
    EXPECT_EQ(round1[0], c.first) << c.kind;
    EXPECT_EQ(round1[1], c.second) << c.kind;
    EXPECT_EQ(round1[c.wrapAt - 1], c.last) << c.kind;
    EXPECT_EQ(round1[c.wrapAt], c.afterLast) << c.kind;
    for (const std::string& name : round1) EXPECT_EQ(name.find_first_of("0123456789"), std::string::npos) << name;

    // All words in use: the same walk again with " 2", and " 3" only once every " 2" is taken.
    std::vector<std::string> round2 = takeNames(c.kind, c.colour, c.size, inUse);
    for (std::size_t i = 0; i < c.size; ++i) EXPECT_EQ(round2[i], round1[i] + " 2") << c.kind;
    EXPECT_EQ(pickName(c.kind, "", c.colour, kSeed, inUse), c.first + " 3") << c.kind;
  }
}

TEST(Names, NumberedNamesSkipThoseInUse) {
  std::unordered_set<std::string> inUse;
  takeNames("person", "", 322, inUse);
  EXPECT_EQ(pickName("person", "", "", kSeed, inUse), "Colby 2");
  inUse.insert("colby 2");
  EXPECT_EQ(pickName("person", "", "", kSeed, inUse), "Collins 2");
  inUse.insert("collins 3");  // a later number taken early changes nothing
  EXPECT_EQ(pickName("person", "", "", kSeed, inUse), "Collins 2");
}

TEST(Names, CarColourWord) {
  struct Case {
    std::string_view colour;
    std::string want;
  } cases[] = {
      {"", ""},
      {"gray", "Grey"},
      {"grey", "Grey"},
      {"red", "Red"},
      {"silver", "Silver"},
      {"Blue", "Blue"},
      {"dark green", "Dark green"},  // only the first letter
      {"émeraude", "Émeraude"},
      {"жёлтый", "Жёлтый"},
  };
  for (const auto& c : cases) EXPECT_EQ(carColourWord(c.colour), c.want) << c.colour;
}

TEST(Names, FlockName) {
  struct Case {
    const char* what;
    bool hasCamera;
    std::string name;  // of the camera, when there is one
    std::string_view cameraId;
    std::string want;
  } cases[] = {
      {"named camera", true, "garden", "cam1", "Garden birds"},
      {"name trimmed", true, "  back yard\t", "cam1", "Back yard birds"},
      {"name of blanks", true, "   ", "cam1", "Cam1 birds"},
      {"no name", true, "", "porch", "Porch birds"},
      {"no name, no id", true, "", "", "Birds"},
      {"blank name, no id", true, " ", "", "Birds"},
      {"no camera", false, "", "drive", "Drive birds"},
      {"no camera, no id", false, "", "", "Birds"},
      {"Latin", true, "élan", "cam1", "Élan birds"},
      {"Greek", true, "αυλή", "cam1", "Αυλή birds"},
      {"Cyrillic", true, "двор", "cam1", "Двор birds"},
      {"no upper case", true, "1st floor", "cam1", "1st floor birds"},
      {"not UTF-8", true, "\xff" "arn", "cam1", "\xff" "arn birds"},
  };
  for (const auto& c : cases) {
    Camera cam;
    cam.ID = "ignored";  // the identifier given counts, not the record's
    cam.Name = c.name;
    EXPECT_EQ(flockName(c.hasCamera ? &cam : nullptr, c.cameraId), c.want) << c.what;
  }
}

}  // namespace
}  // namespace wv
