/*
 * Calls the JSON helpers directly on in-memory Request and Response objects, without a server. The
 * writing tests compare status, headers and exact body bytes, closing newline included. The
 * reading tests decode into an Item, whose jsonFields() table ties keys to members in both
 * directions.
 */
#include "net/api.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace wv {
namespace {

struct Item {
  std::string name;
  int count = 0;
  std::vector<std::string> tags;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &Item::name), json::field("count", &Item::count),
                      json::field("tags", &Item::tags, json::omitEmpty)};
  }
};

TEST(ApiWriteJSON, EncodingHeadersAndNewline) {
  Response res;
  // The map iterates in key order, so "a" is written before "b" although it is listed second.
  std::map<std::string, std::string> v{{"b", "<a&b>\u2028"}, {"a", "x"}};
  writeJSON(res, 201, v);
  EXPECT_EQ(res.status(), 201);
  EXPECT_EQ(res.headers().get("Content-Type"), "application/json");
  EXPECT_EQ(res.headers().get("Cache-Control"), "no-store");
  EXPECT_EQ(res.body(), "{\"a\":\"x\",\"b\":\"\\u003ca\\u0026b\\u003e\\u2028\"}\n");

  Response rec;
  writeJSON(rec, 200, Item{"door", 2, {}});
  EXPECT_EQ(rec.body(), "{\"name\":\"door\",\"count\":2}\n");
}

TEST(ApiWriteErr, TextAndError) {
  Response a;
  writeErr(a, 400, "bad \"thing\"");
  EXPECT_EQ(a.status(), 400);
  EXPECT_EQ(a.body(), "{\"error\":\"bad \\\"thing\\\"\"}\n");
  EXPECT_EQ(a.headers().get("Cache-Control"), "no-store");

  Response b;
  writeErr(b, 500, wrap(Error("disk full"), "save {}", "x"));
  EXPECT_EQ(b.status(), 500);
  EXPECT_EQ(b.body(), "{\"error\":\"save x: disk full\"}\n");
}

TEST(ApiReadJSON, FirstValueKeysWithoutCase) {
  Request req("POST", "/api/x", {}, R"({"NAME":"gate","Count":3,"other":1} trailing garbage)");
  Item it;
  // Set beforehand because the body has no "tags" key: decoding must leave such a member as it
  // was.
  it.tags = {"kept"};
  ASSERT_TRUE(readJSON(req, it));
  EXPECT_EQ(it.name, "gate");
  EXPECT_EQ(it.count, 3);
  EXPECT_EQ(it.tags, std::vector<std::string>{"kept"});
}

TEST(ApiReadJSON, Failures) {
  struct Case {
    const char* name;
    std::string body;
  };
  // The text around the letters takes 11 bytes, 9 before and 2 after, so this well-formed JSON is
  // 11 bytes over the limit and fails for its size alone.
  std::string big = R"({"name":")" + std::string(kMaxJSONBody, 'a') + R"("})";
  const std::vector<Case> cases = {
      {"empty", ""},
      {"cut short", R"({"name":"x")"},
      {"wrong type", R"({"count":"three"})"},
      {"not JSON", "name=x"},
      {"over 8 MiB", big},
  };
  for (const auto& c : cases) {
    Request req("POST", "/api/x", {}, c.body);
    Item it;
    auto st = readJSON(req, it);
    // Must stop the test on success, since error() is read next.
    ASSERT_FALSE(st) << c.name;
    EXPECT_FALSE(st.error().message().empty()) << c.name;
  }
  // A body of exactly the limit still decodes.
  std::string fits = R"({"name":")" + std::string(kMaxJSONBody - 11, 'a') + R"("})";
  ASSERT_EQ(fits.size(), kMaxJSONBody);
  Request req("POST", "/api/x", {}, fits);
  Item it;
  EXPECT_TRUE(readJSON(req, it));
  EXPECT_EQ(it.name.size(), kMaxJSONBody - 11);
}

}  // namespace
}  // namespace wv
