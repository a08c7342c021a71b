// The JSON binding: encoding.
#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "json_records.h"

namespace wv {
namespace {

// ---- Strings ------------------------------------------------------------------------------------

// Go's string encoder, byte by byte, as a reference for the fast path.
std::string referenceQuote(std::string_view s) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\b') {
        out += "\\b";
      } else if (c == '\f') {
        out += "\\f";
      } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // Decode one code point strictly (shortest form, no surrogates, at most U+10FFFF).
    int n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 0;
    std::uint32_t cp = n == 4 ? c & 7 : n == 3 ? c & 15 : c & 31;
    // n is 0 for a byte from 0x80 to 0xBF, which cannot start a sequence. The length test comes
    // before the loop, so a sequence cut off by the end of s is never read past it.
    bool ok = n > 0 && i + n <= s.size();
    // Each continuation byte must have the form 10xxxxxx and adds six bits. For C3 A9 the lead
    // gives 3, and 3 << 6 | 0x29 is 0xE9.
    for (int k = 1; ok && k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = cp << 6 | (cc & 0x3F);
    }
    if (ok) {
      // A value below the minimum for its length is an overlong form: C0 AF decodes to 0x2F, under
      // 0x80, and is refused. ED A0 80 decodes to 0xD800 and fails as a surrogate.
      std::uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
      ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += "\\ufffd";
      // Only one byte is skipped, so the bytes after it are judged afresh. E2 82 z therefore gives
      // two replacements and then a plain z.
      ++i;
    } else if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += n;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out + "\"";
}

TEST(JsonEncode, StringEscaping) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {R"(<a href="x">&</a>)", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"\u2028 and \u2029", R"("\u2028 and \u2029")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
      {"back\\slash \"quoted\"", R"("back\\slash \"quoted\"")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      {"\xff", R"("\ufffd")"},
      {"a\xc3", R"("a\ufffd")"},          // truncated 2-byte sequence
      {"\xe2\x82", R"("\ufffd\ufffd")"},  // truncated 3-byte sequence: each byte
      {"\xe2\x82z", R"("\ufffd\ufffdz")"},
      {"\xf0\x9f\x98", R"("\ufffd\ufffd\ufffd")"},            // truncated 4-byte sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong "/"
      {"\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},            // overlong, 3 bytes
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\x80 lone continuation", R"("\ufffd lone continuation")"},
      {"0123456789abcdef<0123456789", R"("0123456789abcdef\u003c0123456789")"},
      {"0123456\xe2\x80\xa8"
       "89abcdef",
       R"("0123456\u202889abcdef")"},
  };
  // The reference is held to the same expected texts as the encoder, because the random test below
  // has nothing else to compare with.
  for (const auto& c : cases) {
    EXPECT_EQ(json::encode(c.in), c.want) << c.want;
    EXPECT_EQ(referenceQuote(c.in), c.want) << "reference disagrees: " << c.want;
  }
  EXPECT_EQ(json::encode(std::string_view("view")), R"("view")");
  EXPECT_EQ(json::encode("literal"), R"("literal")");
}

TEST(JsonEncode, StringFastPathMatchesReference) {
  // Random strings mixing plain runs with every kind of byte that needs care, at every alignment.
  std::mt19937 rng(7);
  // The pieces include valid sequences, cut-off ones and a surrogate. Joined at random, a cut-off
  // piece can be followed by any other byte.
  const std::string pieces[] = {"abcdefghij",
                                "<",
                                ">",
                                "&",
                                "\"",
                                "\\",
                                "\n",
                                "\x01",
                                "\x7f",
                                "\xc3\xa9",
                                "\xe2\x80\xa8",
                                "\xe2\x80\xa9",
                                "\xf0\x9f\x98\x80",
                                "\xff",
                                "\xc3",
                                "\xe2\x82",
                                "\xed\xa0\x80",
                                "        "};
  for (int n = 0; n < 2000; ++n) {
    std::string s;
    int parts = static_cast<int>(rng() % 12);
    for (int k = 0; k < parts; ++k) s += pieces[rng() % std::size(pieces)];
    // The operators run left to right, so the remainder is divided by 3 and at most a third of the
    // string is cut. With 10 bytes the remainder is 0 to 10 and the cut 0 to 3. This can split a
    // multi-byte character at the end, and an empty string gives a cut of 0.
    s = s.substr(0, s.size() - rng() % (s.size() + 1) / 3);
    // The seed is fixed, so a failing string comes up again on the next run.
    ASSERT_EQ(json::encode(s), referenceQuote(s)) << testing::PrintToString(s);
  }
}

// ---- Numbers ------------------------------------------------------------------------------------

TEST(JsonEncode, Floats) {
  struct Case {
    double in;
    std::string want;
  };
  // The digits are the fewest that read back as the same double. Plain notation covers magnitudes
  // from 1e-6 up to but not including 1e21, and beyond that an exponent is used without zero
  // padding: 1e-7, not 1e-07. JSON has no form for NaN or infinity, so they become null.
  const Case doubles[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {1.5, "1.5"},
      {-2.25, "-2.25"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-10, "-1.5e-10"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789.0, "123456789"},
      {1e100, "1e+100"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : doubles) EXPECT_EQ(json::encode(c.in), c.want) << c.want;

  struct FCase {
    float in;
    std::string want;
  };
  // The switch to an exponent comes at the same magnitudes as for doubles, but the digits are
  // chosen for float precision, so a third ends after eight of them.
  const FCase floats[] = {
      {0.1f, "0.1"},  // float precision: not 0.10000000149011612
      {1.0f / 3, "0.33333334"},
      {16777216.0f, "16777216"},
      {1e21f, "1e+21"},
      {1e-7f, "1e-7"},
      {std::numeric_limits<float>::max(), "3.4028235e+38"},
      {-0.0f, "-0"},
      {std::nanf(""), "null"},
  };
  for (const auto& c : floats) EXPECT_EQ(json::encode(c.in), c.want) << c.want;

  EXPECT_EQ(json::encode(std::vector<std::int64_t>{std::numeric_limits<std::int64_t>::min(), 0}),
            "[-9223372036854775808,0]");
  EXPECT_EQ(json::encode(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  // The 8-bit integers are character types in C++, and they must come out as numbers, not as
  // characters.
  EXPECT_EQ(json::encode(std::int8_t{-5}), "-5");
  EXPECT_EQ(json::encode(std::uint8_t{200}), "200");
}

// ---- Records ------------------------------------------------------------------------------------

TEST(JsonEncode, RecordInDeclaredOrder) {
  Camera c;
  // sub is empty by default, so it is filled here to show a nested record inside an optional.
  c.sub = Stream{"rtsp://sub", 5, 0.25};
  EXPECT_EQ(json::encode(c),
            R"({"id":"cam","enabled":true,"order":3,"small":0,"count":0,"ratio":0.5,)"
            R"("stream":{"url":"rtsp://default","fps":10,"gain":1.5},"tags":["a","b"],)"
            R"("limits":{"x":1},"sub":{"url":"rtsp://sub","fps":5,"gain":0.25}})");

  Derived d;
  d.id = "x";
  d.updated = 7;
  d.extra = "e";
  EXPECT_EQ(json::encode(d), R"({"id":"x","updated":7,"extra":"e"})");
}

TEST(JsonEncode, FieldListsMatchTuples) {
  Derived t;
  ListedDerived l;
  t.id = l.id = "x";
  t.updated = l.updated = 7;
  t.extra = l.extra = "e";
  // The points list is still empty and therefore left out, which is why the two types can match
  // although only one of them has it.
  EXPECT_EQ(json::encode(l), json::encode(t));
  EXPECT_EQ(json::encode(l), R"({"id":"x","updated":7,"extra":"e"})");
  l.points = {Point{1, 2}, Point{3, 4}};
  EXPECT_EQ(json::encode(l), R"({"id":"x","updated":7,"extra":"e","points":[{"x":1,"y":2},{"x":3,"y":4}]})");

  // Every field decodes into its own member, the base's through the joined list, keys in any order.
  ListedDerived back;
  // The keys come in reverse order and two differ in case, so a field that was bound to the wrong
  // member by position would show up.
  ASSERT_EQ(errOf(json::decode(R"({"points":[{"y":5}],"EXTRA":"E","updated":9,"Id":"i"})", back)), "");
  EXPECT_EQ(back.id, "i");
  EXPECT_EQ(back.updated, 9);
  EXPECT_EQ(back.extra, "E");
  ASSERT_EQ(back.points.size(), 1u);
  // x is missing from the input and keeps the 0 of a new Point.
  EXPECT_EQ(back.points[0].x, 0);
  EXPECT_EQ(back.points[0].y, 5);
  EXPECT_EQ(errOf(json::decode(R"({"updated":"soon"})", back)),
            "json: cannot unmarshal string into field updated of type int64");
}

TEST(JsonEncode, OmitEmpty) {
  Empties e;
  // p stays even though both of its members are zero, because a record does not count as empty.
  EXPECT_EQ(json::encode(e), R"({"p":{"x":0,"y":0}})");
  // The test for empty is by value, so negative zero is left out too, although by itself it is
  // written as "-0".
  e.d = -0.0;  // zero all the same
  EXPECT_EQ(json::encode(e), R"({"p":{"x":0,"y":0}})");

  e.b = true;
  e.i = -1;
  e.u = 2;
  e.d = 0.5;
  e.s = "s";
  e.v = {1};
  e.m = {{"k", 1}};
  e.h = {{"k", 2}};
  e.o = 0;  // present, even though zero
  // Raw counts as present as soon as it has text, even when that text is an empty list.
  e.r.text = "[]";
  e.j = nlohmann::ordered_json::object();  // present, even though empty
  EXPECT_EQ(json::encode(e),
            R"({"b":true,"i":-1,"u":2,"d":0.5,"s":"s","v":[1],"m":{"k":1},"h":{"k":2},"o":0,)"
            R"("r":[],"j":{},"p":{"x":0,"y":0}})");
}

TEST(JsonEncode, ListsMapsAndNull) {
  Zone z;
  z.id = "z1";
  EXPECT_EQ(json::encode(z), R"({"id":"z1","name":"","labels":null})");
  // This engages the optional with an empty list, which turns null into [].
  z.labels.emplace();
  EXPECT_EQ(json::encode(z), R"({"id":"z1","name":"","labels":[]})");
  z.labels = std::vector<std::string>{"car"};
  z.points = {{1, 2}};
  EXPECT_EQ(json::encode(z), R"({"id":"z1","name":"","points":[{"x":1,"y":2}],"labels":["car"]})");

  EXPECT_EQ(json::encode(std::vector<int>{}), "[]");
  EXPECT_EQ(json::encode(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(json::encode(std::optional<int>{}), "null");
  // Elements of vector<bool> are read through proxies or as plain values, not as references to
  // bool, so this type needs its own check.
  EXPECT_EQ(json::encode(std::vector<bool>{true, false}), "[true,false]");

  // Keys in byte order, whatever the map.
  std::unordered_map<std::string, int> h;
  // Bytes compare as unsigned: B (0x42) comes before a (0x61), a before aa, and the \xc3 key last.
  // The hash map has no order of its own, so the encoder has to sort.
  for (const char* k : {"b", "a", "B", "\xc3\xa9", "aa", ""}) h[k] = 1;
  EXPECT_EQ(json::encode(h), "{\"\":1,\"B\":1,\"a\":1,\"aa\":1,\"b\":1,\"\xc3\xa9\":1}");
  std::map<std::string, std::string> m{{"\xc3\xa9", "x"}, {"z", "<"}};
  EXPECT_EQ(json::encode(m), "{\"z\":\"\\u003c\",\"\xc3\xa9\":\"x\"}");
}

TEST(JsonEncode, RawAndDynamic) {
  EXPECT_EQ(json::encode(json::Raw{}), "null");
  EXPECT_EQ(json::encode(json::Raw{" { \"b\" : [1, 2.50, \"<\u2028>\"], \"a\": null } "}),
            R"({"b":[1,2.50,"\u003c\u2028\u003e"],"a":null})");  // order and number text kept
  EXPECT_EQ(json::encode(json::Raw{"{\"s\":\"\xff\"}"}), "{\"s\":\"\xef\xbf\xbd\"}");  // repaired
  // Raw text that is not exactly one valid value, whether cut off or followed by more, is replaced
  // by null, so the surrounding list stays valid JSON.
  EXPECT_EQ(json::encode(std::vector<json::Raw>{{"{"}, {"1"}, {"[1] x"}}), "[null,1,null]");

  auto j =
      nlohmann::ordered_json::parse(R"({"z":1,"a":[1.5,"&",null,true],"m":{"y":-2,"b":1e300}})");
  j["f"] = std::nan("");
  // Unlike Raw, the tree loses the original spelling: keys are sorted at both levels and 1e300
  // becomes 1e+300. The NaN set by hand turns into null.
  EXPECT_EQ(json::encode(j),
            R"({"a":[1.5,"\u0026",null,true],"f":null,"m":{"b":1e+300,"y":-2},"z":1})");
}

TEST(JsonEncode, WriterByHand) {
  std::string out;
  // The writer appends to out and places the commas and colons itself, so the calls below only
  // name keys, values and nesting. Each begin needs its matching end.
  json::Writer w(out);
  w.beginObject();
  w.key("ok");
  w.value(true);
  w.key("list");
  w.beginArray();
  w.value(1);
  w.beginObject();
  w.endObject();
  w.value("x");
  w.null();
  w.raw("{\"k\" : [ ]}");
  // Invalid raw text still fills its place in the list, as null.
  w.raw("not json");
  w.endArray();
  w.key("zone");
  // A whole record can follow a key in place of a simple value, so records and handwritten output
  // mix in one document.
  json::encodeValue(w, Point{1, 2});
  w.endObject();
  EXPECT_EQ(out, R"({"ok":true,"list":[1,{},"x",null,{"k":[]},null],"zone":{"x":1,"y":2}})");
}

}  // namespace
}  // namespace wv
