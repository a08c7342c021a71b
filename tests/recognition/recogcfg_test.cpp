// The recogniser settings document: what it switches off, and that a missing or unreadable one
// switches nothing off.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "recognition/recogcfg.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

// A document whose "clothingOff" is a text: not readable as the settings.
struct cfgWithText {
  std::string clothingOff = "yes";
  bool platesOff = true;
  static constexpr auto jsonFields() {
    return json::fields(json::field("clothingOff", &cfgWithText::clothingOff),
                        json::field("platesOff", &cfgWithText::platesOff));
  }
};

TEST(RecogCfg, ReadFromTheDocument) {
  const std::string dir = makeTempDir("wv-recogcfg-");
  {
    auto db = OpenDB(dir);
    ASSERT_TRUE(db) << db.error().message();
    RecogCfg got = readRecogCfg(**db);
    EXPECT_FALSE(got.ClothingOff);
    EXPECT_FALSE(got.PlatesOff);

    ASSERT_TRUE((*db)->PutDoc(kRecogCfgKind, kRecogCfgID, RecogCfg{.ClothingOff = true}));
    got = readRecogCfg(**db);
    EXPECT_TRUE(got.ClothingOff);
    EXPECT_FALSE(got.PlatesOff);

    ASSERT_TRUE((*db)->PutDoc(kRecogCfgKind, kRecogCfgID, cfgWithText{}));
    got = readRecogCfg(**db);
    EXPECT_FALSE(got.ClothingOff);
    EXPECT_FALSE(got.PlatesOff) << "a half-read document switches nothing off";
  }
  std::filesystem::remove_all(dir);
  // Switches that are not on are left out of the stored form.
  EXPECT_EQ(json::encode(RecogCfg{}), "{}");
  EXPECT_EQ(json::encode(RecogCfg{.PlatesOff = true}), R"({"platesOff":true})");
}

}  // namespace
}  // namespace wv
