// The JSON binding: decoding.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "json_records.h"

namespace wv {
namespace {

// ---- Decoding -----------------------------------------------------------------------------------

TEST(JsonDecode, OverlayKeepsDefaultsAndReplacesLists) {
  // Three old tags meet a single new one, so a decoder that overwrote by index would leave "old2"
  // and "old3" behind.
  Camera c;
  c.tags = {"old1", "old2", "old3"};
  c.sub = Stream{"rtsp://sub", 5, 0.25};
  ASSERT_EQ(
      errOf(json::decode(
          R"({"order":7,"stream":{"fps":25},"tags":["new"],"limits":{"y":2,"x":5},"sub":{"gain":2}})",
          c)),
      "");
  EXPECT_EQ(c.id, "cam");  // absent: kept
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.order, 7);
  EXPECT_EQ(c.stream.url, "rtsp://default");  // nested record overlaid in place
  EXPECT_EQ(c.stream.fps, 25);
  EXPECT_EQ(c.tags, std::vector<std::string>{"new"});                     // replaced whole
  // x held 1 from Camera's initializer and becomes 5, so a key already there is overwritten while
  // y is inserted beside it.
  EXPECT_EQ(c.limits, (std::map<std::string, int>{{"x", 5}, {"y", 2}}));  // entries added
  ASSERT_TRUE(c.sub);
  EXPECT_EQ(c.sub->url, "rtsp://sub");
  // The url set above survives because an engaged optional is overlaid in place. The 2 written
  // without a decimal point is accepted for a double.
  EXPECT_EQ(c.sub->gain, 2);

  // An empty optional gets the type's defaults, then the overlay.
  Camera d;
  ASSERT_EQ(errOf(json::decode(R"({"sub":{"fps":1}})", d)), "");
  ASSERT_TRUE(d.sub);
  EXPECT_EQ(d.sub->url, "rtsp://default");
  EXPECT_EQ(d.sub->fps, 1);

  // List elements start fresh, not from what stood at their index.
  std::vector<Stream> list{{"a", 1, 1}, {"b", 2, 2}};
  // Two elements shrink to one, and its url is Stream's default rather than the "a" that stood at
  // index 0.
  ASSERT_EQ(errOf(json::decode(R"([{"fps":9}])", list)), "");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].url, "rtsp://default");
  EXPECT_EQ(list[0].fps, 9);

  // So do map values.
  std::map<std::string, Stream> streams{{"a", {"x", 1, 1}}};
  ASSERT_EQ(errOf(json::decode(R"({"a":{"fps":3}})", streams)), "");
  EXPECT_EQ(streams["a"].url, "rtsp://default");
}

// What null does depends on the type of the target. Camera's scalars start at values other than
// zero ("cam", 3, true, 10), so a decoder that reset them on null would be caught here.
TEST(JsonDecode, NullEmptiesListsMapsOptionalsOnly) {
  Camera c;
  // The optional is engaged first, so that null has something to clear.
  c.sub = Stream{};
  ASSERT_EQ(
      errOf(json::decode(
          R"({"id":null,"order":null,"enabled":null,"stream":null,"tags":null,"limits":null,"sub":null})",
          c)),
      "");
  EXPECT_EQ(c.id, "cam");
  EXPECT_EQ(c.order, 3);
  EXPECT_TRUE(c.enabled);
  EXPECT_EQ(c.stream.fps, 10);
  EXPECT_TRUE(c.tags.empty());
  EXPECT_TRUE(c.limits.empty());
  EXPECT_FALSE(c.sub);

  Zone z;
  // An optional list has two empty states that must stay apart: null disengages it, while []
  // leaves it engaged with no elements. The encoder relies on the same difference to write null or
  // [].
  z.labels = std::vector<std::string>{"x"};
  ASSERT_EQ(errOf(json::decode(R"({"labels":null})", z)), "");
  EXPECT_FALSE(z.labels);
  ASSERT_EQ(errOf(json::decode(R"({"labels":[]})", z)), "");
  ASSERT_TRUE(z.labels);
  EXPECT_TRUE(z.labels->empty());
}

TEST(JsonDecode, KeysCaseDuplicatesUnknown) {
  // Two of the names differ by case alone, so the lookup has to choose between them.
  struct Twin {
    std::string lower, upper, other;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("name", &Twin::lower), json::field("NAME", &Twin::upper),
                        json::field("camId", &Twin::other)};
    }
  };
  Twin t;
  // "NAME" goes to upper although "name" is declared first and would match without case. "Name"
  // equals neither, so it falls to lower. The unknown key is skipped together with its nested
  // value.
  ASSERT_EQ(errOf(json::decode(R"({"NAME":"u","Name":"l","CAMID":"c","nope":{"deep":[1]}})", t)),
            "");
  EXPECT_EQ(t.upper, "u");  // exact match wins
  EXPECT_EQ(t.lower, "l");  // otherwise the first field that matches without case
  EXPECT_EQ(t.other, "c");

  Camera c;
  // The second "stream" object holds no fps. The 2 from the first one must therefore survive,
  // where a decoder that reset the record for each duplicate would give 10.
  ASSERT_EQ(
      errOf(json::decode(R"({"order":1,"stream":{"fps":2},"order":5,"stream":{"url":"u"}})", c)),
      "");
  EXPECT_EQ(c.order, 5);       // last wins
  EXPECT_EQ(c.stream.fps, 2);  // both overlays applied in order
  EXPECT_EQ(c.stream.url, "u");

  Derived d;
  // "Id" reaches the member inherited from Base, so matching without case covers the joined base
  // fields as well.
  ASSERT_EQ(errOf(json::decode(R"({"Id":"i","updated":9,"extra":"e"})", d)), "");
  EXPECT_EQ(d.id, "i");
  EXPECT_EQ(d.updated, 9);
  EXPECT_EQ(d.extra, "e");
}

TEST(JsonDecode, TypeErrorsKeepDecodingAndGiveTheFirst) {
  // Each input is decoded into a default Camera, and err is the whole message expected.
  struct Case {
    std::string in, err;
  };
  // The message carries the number's text when the target is numeric (300 for an int8, whose top
  // is 127) but only the word "number" for a bool, string or record. An integer target refuses 1.5
  // and also 1e3, although that equals 1000. The path joins nested names and map keys with dots,
  // as in limits.k. A bad list element is reported under the list's name with the element's type
  // and no index.
  const Case cases[] = {
      {R"({"order":"x"})", "json: cannot unmarshal string into field order of type int"},
      {R"({"order":1.5})", "json: cannot unmarshal number 1.5 into field order of type int"},
      {R"({"order":1e3})", "json: cannot unmarshal number 1e3 into field order of type int"},
      {R"({"order":3000000000})",
       "json: cannot unmarshal number 3000000000 into field order of type int"},
      {R"({"small":300})", "json: cannot unmarshal number 300 into field small of type int8"},
      {R"({"count":-1})", "json: cannot unmarshal number -1 into field count of type uint32"},
      {R"({"ratio":1e39})", "json: cannot unmarshal number 1e39 into field ratio of type float32"},
      {R"({"enabled":1})", "json: cannot unmarshal number into field enabled of type bool"},
      {R"({"id":false})", "json: cannot unmarshal bool into field id of type string"},
      {R"({"tags":{}})", "json: cannot unmarshal object into field tags of type []string"},
      {R"({"tags":["a",2]})", "json: cannot unmarshal number into field tags of type string"},
      {R"({"limits":[]})", "json: cannot unmarshal array into field limits of type map[string]int"},
      {R"({"limits":{"k":"v"}})", "json: cannot unmarshal string into field limits.k of type int"},
      {R"({"stream":5})", "json: cannot unmarshal number into field stream of type Stream"},
      {R"({"stream":{"gain":"loud"}})",
       "json: cannot unmarshal string into field stream.gain of type float64"},
      {R"({"sub":{"fps":true}})", "json: cannot unmarshal bool into field sub.fps of type int"},
      {R"([])", "json: cannot unmarshal array into value of type Camera"},
  };
  // A fresh Camera for each case keeps one failed decode from influencing the next.
  for (const auto& c : cases) {
    Camera cam;
    EXPECT_EQ(errOf(json::decode(c.in, cam)), c.err) << c.in;
  }

  // The bad fields stay as they were; the others are decoded; the first error is the one given.
  Camera cam;
  // Three values are bad here: order, small (999 is over 127) and the second tag. Only the first
  // is reported, and id and count, which come after it, are still stored.
  EXPECT_EQ(errOf(json::decode(
                R"({"order":"x","id":"new","small":999,"tags":["a",2,"c"],"count":4})", cam)),
            "json: cannot unmarshal string into field order of type int");
  EXPECT_EQ(cam.order, 3);
  EXPECT_EQ(cam.id, "new");
  EXPECT_EQ(cam.small, 0);
  // The bad element keeps its place as an empty string, so the elements after it do not shift and
  // the list still has three entries.
  EXPECT_EQ(cam.tags, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(cam.count, 4u);

  int i = 0;
  // This is 2^63, one more than a signed 64-bit integer can hold, so checking the range only while
  // narrowing a parsed 64-bit value would be too late.
  EXPECT_EQ(errOf(json::decode("9223372036854775808", i)),
            "json: cannot unmarshal number 9223372036854775808 into value of type int");
  std::int64_t big = 0;
  // The same digits with a minus sign are valid: -2^63 is the lowest int64. Its magnitude has no
  // positive int64 counterpart, so parsing the digits first and negating afterwards would
  // overflow.
  ASSERT_EQ(errOf(json::decode("-9223372036854775808", big)), "");
  EXPECT_EQ(big, std::numeric_limits<std::int64_t>::min());
  std::uint64_t ubig = 0;
  ASSERT_EQ(errOf(json::decode("18446744073709551615", ubig)), "");
  EXPECT_EQ(ubig, std::numeric_limits<std::uint64_t>::max());
  // 2^64 is one past the largest uint64 and must be refused, not wrapped to 0.
  EXPECT_EQ(errOf(json::decode("18446744073709551616", ubig)),
            "json: cannot unmarshal number 18446744073709551616 into value of type uint64");
  double d = 0;
  ASSERT_EQ(errOf(json::decode("-0.0", d)), "");
  // -0.0 compares equal to 0, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(d));
  ASSERT_EQ(errOf(json::decode("1e-400", d)), "");  // below range: zero, as Go reads it
  EXPECT_EQ(d, 0);
  float f = 0;
  // 16777217 is 2^24 + 1, which a float's 24-bit significand cannot hold. It rounds to 16777216,
  // since a float target accepts a loss of precision where an integer target would report an
  // error.
  ASSERT_EQ(errOf(json::decode("16777217", f)), "");
  EXPECT_EQ(f, 16777216.0f);
  ASSERT_EQ(errOf(json::decode("0.1", f)), "");
  EXPECT_EQ(f, 0.1f);
}

TEST(JsonDecode, NumbersBeyondDoubleRange) {
  // Valid JSON all the same: only a target that must hold such a number fails.
  Stream s;
  // The failed gain keeps its default of 1.5, and fps, which follows it, is still read.
  EXPECT_EQ(errOf(json::decode(R"({"gain":1e400,"fps":2})", s)),
            "json: cannot unmarshal number 1e400 into field gain of type float64");
  EXPECT_EQ(s.gain, 1.5);
  EXPECT_EQ(s.fps, 2);
  // Numbers under an unknown key are skipped without a range check, so they cannot fail the
  // decode.
  EXPECT_EQ(errOf(json::decode(R"({"unknown":[-1e999, 2e999],"fps":4})", s)), "");
  EXPECT_EQ(s.fps, 4);
  json::Raw r;
  // Raw keeps the number as text, so its size does not matter in either direction.
  ASSERT_EQ(errOf(json::decode("[1e400,1]", r)), "");
  EXPECT_EQ(r.text, "[1e400,1]");
  EXPECT_EQ(json::encode(r), "[1e400,1]");
}

TEST(JsonDecode, RawAndDynamic) {
  // One member keeps its value as JSON text and the other as a parsed tree, so the same document
  // shows how the two differ.
  struct Doc {
    json::Raw raw;
    nlohmann::ordered_json any;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("raw", &Doc::raw), json::field("any", &Doc::any)};
    }
  };
  Doc d;
  ASSERT_EQ(
      errOf(json::decode(
          R"({"raw": { "b" : [1, 2.50, "<\u0041>"], "a":{} }, "any": {"z":1,"a":[1.5,-2,"s"],"z":2}})",
          d)),
      "");
  EXPECT_EQ(d.raw.text, R"({"b":[1,2.50,"\u003cA\u003e"],"a":{}})");
  EXPECT_EQ(d.any["z"], 2);  // last duplicate wins
  EXPECT_EQ(d.any["a"][0], 1.5);
  EXPECT_EQ(d.any["a"][1], -2);
  // The tree is written with its keys sorted, a before z, although z came first in the input. The
  // raw member keeps its own order.
  EXPECT_EQ(json::encode(d),
            R"({"raw":{"b":[1,2.50,"\u003cA\u003e"],"a":{}},"any":{"a":[1.5,-2,"s"],"z":2}})");

  // Unlike a string or number member, which null leaves alone, both of these take the null as
  // their value.
  ASSERT_EQ(errOf(json::decode(R"({"raw":null,"any":null})", d)), "");
  EXPECT_EQ(d.raw.text, "null");
  EXPECT_TRUE(d.any.is_null());

  // Large objects keep first-seen order and last-wins values.
  std::string big = "{";
  // i % 50 gives each key twice, first with the value k and then with k + 50. So "k0" receives 0
  // and later 50.
  for (int i = 0; i < 100; ++i)
    big += "\"k" + std::to_string(i % 50) + "\":" + std::to_string(i) + ",";
  // The comma after the last pair is replaced by the closing brace.
  big.back() = '}';
  nlohmann::ordered_json j;
  ASSERT_EQ(errOf(json::decode(big, j)), "");
  ASSERT_EQ(j.size(), 50u);
  EXPECT_EQ(j.begin().key(), "k0");
  EXPECT_EQ(j["k0"], 50);
}

TEST(JsonDecode, RepairsInputLikeGo) {
  std::string s;
  // The literals are split because a hex escape takes in as many hex digits as follow, and b is
  // one. The lone \xff becomes one U+FFFD. The cut-off pair \xe2\x82 becomes two, one for each
  // byte.
  ASSERT_EQ(errOf(json::decode("\"a\xff"
                               "b\xe2\x82\"",
                               s)),
            "");
  EXPECT_EQ(s,
            "a\xef\xbf\xbd"
            "b\xef\xbf\xbd\xef\xbf\xbd");
  ASSERT_EQ(errOf(json::decode(R"("\ud83d\ude00 \ud800 \udc00x \ud800\u0041 \\ud800")", s)), "");
  EXPECT_EQ(s,
            "\xf0\x9f\x98\x80 \xef\xbf\xbd \xef\xbf\xbdx \xef\xbf\xbd"
            "A \\ud800");
  std::map<std::string, int> m;
  // Keys are repaired like values, so the entry must be looked up under its repaired name.
  ASSERT_EQ(errOf(json::decode("{\"k\xc0\":1}", m)), "");
  EXPECT_EQ(m.count("k\xef\xbf\xbd"), 1u);
}

TEST(JsonDecode, FirstValueOnly) {
  // whole is the error expected from decode and first the one from decodeFirst, where an empty
  // string means success.
  struct Case {
    std::string in, whole, first;
  };
  // decodeFirst tells input with no value at all (EOF) from a value that is cut off (unexpected
  // EOF), while decode gives one text for both. A syntax error inside the first value reads the
  // same from either.
  const Case cases[] = {
      {R"({"fps":5} trailing)", "invalid character 't' after top-level value", ""},
      {R"({"fps":5}{"fps":6})", "invalid character '{' after top-level value", ""},
      {"", "unexpected end of JSON input", "EOF"},
      {" \n\t", "unexpected end of JSON input", "EOF"},
      {R"({"fps":)", "unexpected end of JSON input", "unexpected EOF"},
      {R"({"fps":5 x)", "invalid character 'x' after object key:value pair",
       "invalid character 'x' after object key:value pair"},
  };
  for (const auto& c : cases) {
    Stream s;
    EXPECT_EQ(errOf(json::decode(c.in, s)), c.whole) << c.in;
    Stream f;
    EXPECT_EQ(errOf(json::decodeFirst(c.in, f)), c.first) << c.in;
    // 5 can only come from the first object: the default is 10 and the second object holds 6.
    if (c.first.empty()) {
      EXPECT_EQ(f.fps, 5);
    }
  }
  int n = 0;
  // The number ends at the x, and what follows it is not examined.
  ASSERT_EQ(errOf(json::decodeFirst("12x", n)), "");
  EXPECT_EQ(n, 12);
}

TEST(JsonDecode, SyntaxErrorsReadLikeGo) {
  struct Case {
    std::string in, err;
  };
  // A literal or number cut off by the end of input is reported as if a space followed it, while
  // an open string, list or object gives "unexpected end". 0 is a complete number, so in "01" the
  // 1 counts as trailing. Bytes above 0x7F are shown as the code point of the same value: 0xEF
  // prints as U+00EF. Inputs starting with or holding control bytes are given with explicit
  // lengths, since a plain literal would stop at a NUL.
  const Case cases[] = {
      {"{", "unexpected end of JSON input"},
      {"[1,2", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {R"({"a":1,})", "invalid character '}' looking for beginning of object key string"},
      {R"({1:2})", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"tru", "invalid character ' ' in literal true (expecting 'e')"},
      {"nul", "invalid character ' ' in literal null (expecting 'l')"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"-", "invalid character ' ' in numeric literal"},
      {"1.", "invalid character ' ' after decimal point in numeric literal"},
      {"1e+", "invalid character ' ' in exponent of numeric literal"},
      {R"("\x")", "invalid character 'x' in string escape code"},
      {R"("\u12g4")", "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"abc", "unexpected end of JSON input"},
      {std::string("\x01", 1), "invalid character '\\x01' looking for beginning of value"},
      {std::string("{}\0\x80@", 5), "invalid character '\\x00' after top-level value"},  // a binary tail
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {std::string(10001, '[') + std::string(10001, ']'),
       "invalid character '[' exceeded max depth"},
  };
  // Several inputs, such as "[1,]", would also be the wrong type for a Camera, yet the syntax
  // error is the one reported.
  for (const auto& c : cases) {
    Camera cam;
    cam.tags = {"kept"};
    // The input is cut to 20 characters in the failure output because the depth case is 20002
    // long.
    EXPECT_EQ(errOf(json::decode(c.in, cam)), c.err) << c.in.substr(0, 20);
    EXPECT_EQ(cam.tags, std::vector<std::string>{"kept"});  // a syntax error decodes nothing
  }

  // Deep but within the limit.
  nlohmann::ordered_json j;
  ASSERT_EQ(errOf(json::decode(std::string(10000, '[') + std::string(10000, ']'), j)), "");
  // Each of the 10000 levels contributes one opening and one closing bracket.
  EXPECT_EQ(json::encode(j).size(), 20000u);
  json::Raw r;
  ASSERT_EQ(errOf(json::decode(std::string(10000, '[') + std::string(10000, ']'), r)), "");
  EXPECT_EQ(r.text.size(), 20000u);
}

TEST(JsonDecode, RoundTrip) {
  Camera c;
  // Markup characters and U+2028 are escaped on output, so the comparison at the end also proves
  // that decoding undoes the escapes.
  c.id = "<cam>\u2028";
  c.ratio = 0.1f;
  // The sum needs 17 significant digits (0.30000000000000004), so a shorter form would not read
  // back as the same double.
  c.stream.gain = 0.1 + 0.2;
  c.limits = {{"b", 2}, {"a", -1}};
  c.sub = Stream{"u", 1, 1e-7};
  std::string text = json::encode(c);
  Camera back;
  back.tags = {"x", "y", "z"};  // replaced whole
  back.limits.clear();          // maps gain entries, so start empty
  ASSERT_EQ(errOf(json::decode(text, back)), "");
  // Camera has no operator==, so equal text stands for equal members. The exact comparisons below
  // then check the floating-point values themselves.
  EXPECT_EQ(json::encode(back), text);
  EXPECT_EQ(back.ratio, 0.1f);
  EXPECT_EQ(back.stream.gain, 0.1 + 0.2);
}

}  // namespace
}  // namespace wv
