// The JSON that assertions compare must never make a wrong answer look right.
#include "json_value.h"

#include <gtest/gtest.h>

namespace wv {
namespace {

TEST(TestJson, ReadsPathsAndComparesAsJson) {
  Json j = Json::parse(R"( {"a": {"list": [1, 2.5, "x", true, null]}, "n": 18446744073709551615} )");
  ASSERT_TRUE(j.valid());
  EXPECT_EQ(j["a"]["list"].size(), 5u);
  EXPECT_EQ(j["a"]["list"][0], 1.0);  // numbers by value
  EXPECT_EQ(j["a"]["list"][1].number(), 2.5);
  EXPECT_EQ(j["a"]["list"][2], "x");
  EXPECT_EQ(j["a"]["list"][3], true);
  EXPECT_TRUE(j["a"]["list"][4].isNull());
  EXPECT_EQ(j["n"], 18446744073709551615u);
  EXPECT_EQ(j.keys(), (std::vector<std::string>{"a", "n"}));

  // Steps that lead nowhere give null, never a value that compares equal to something else.
  for (const Json& gone : {j["b"], j["a"]["list"][5], j["a"]["list"][-1], j["a"]["list"]["k"], j["n"]["k"]}) {
    EXPECT_TRUE(gone.isNull());
    EXPECT_NE(gone, "");
    EXPECT_NE(gone, 0);
    EXPECT_NE(gone, false);
  }

  EXPECT_EQ(j["a"], Json::object({{"list", Json::array({1, 2.5, "x", true, nullptr})}}));
  EXPECT_NE(Json::parse(R"({"a":1,"b":2})"), Json::parse(R"({"b":2,"a":1})")) << "member order counts";
  EXPECT_NE(Json::parse("[1,2]"), Json::parse("[2,1]"));
  EXPECT_NE(Json::parse("1"), Json::parse("\"1\""));
}

TEST(TestJson, RefusedTextEqualsNothing) {
  for (const char* text : {"", "{", "nul", "[1,]", "1 2", "{\"a\":1}x"}) {
    Json bad = Json::parse(text);
    EXPECT_FALSE(bad.valid()) << text;
    EXPECT_NE(bad, Json()) << text;
    EXPECT_NE(bad, bad) << text;
    EXPECT_EQ(bad.size(), 0u) << text;
  }
}

// YAML reads as texts in the document's order, whatever a YAML reader would resolve them to.
TEST(TestJson, ReadsYAMLAsTexts) {
  Json y = Json::parseYAML("b:\n    - 1\n    - \"yes\"\n    - plain text\na: ''\nc:\n");
  ASSERT_TRUE(y.valid());
  EXPECT_EQ(y.keys(), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(y["b"], Json::array({"1", "yes", "plain text"}));
  EXPECT_EQ(y["b"].strings(), (std::vector<std::string>{"1", "yes", "plain text"}));
  EXPECT_EQ(y["a"], "");
  EXPECT_TRUE(y["c"].isNull());
  EXPECT_FALSE(y.contains("d"));
  EXPECT_FALSE(Json::parseYAML("a: [1").valid());
}

}  // namespace
}  // namespace wv
