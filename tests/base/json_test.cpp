#include <cmath>
#include <limits>
#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"

namespace wv {
namespace {

std::string errOf(const Status& st) { return st ? "" : st.error().message(); }

// ---- Records used below -------------------------------------------------------------------------

struct Point {
  int x = 0;
  int y = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("x", &Point::x), json::field("y", &Point::y)};
  }
};

struct Stream {
  std::string url = "rtsp://default";
  int fps = 10;
  double gain = 1.5;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("url", &Stream::url), json::field("fps", &Stream::fps),
                      json::field("gain", &Stream::gain)};
  }
};

struct Zone {
  std::string id;
  std::string name;
  std::vector<Point> points;
  std::optional<std::vector<std::string>> labels;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &Zone::id), json::field("name", &Zone::name),
                      json::field("points", &Zone::points, json::omitEmpty),
                      json::field("labels", &Zone::labels)};
  }
};

struct Camera {
  std::string id = "cam";
  bool enabled = true;
  int order = 3;
  std::int8_t small = 0;
  std::uint32_t count = 0;
  float ratio = 0.5f;
  Stream stream;
  std::vector<std::string> tags{"a", "b"};
  std::map<std::string, int> limits{{"x", 1}};
  std::optional<Stream> sub;
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("id", &Camera::id),         json::field("enabled", &Camera::enabled),
        json::field("order", &Camera::order),   json::field("small", &Camera::small),
        json::field("count", &Camera::count),   json::field("ratio", &Camera::ratio),
        json::field("stream", &Camera::stream), json::field("tags", &Camera::tags),
        json::field("limits", &Camera::limits), json::field("sub", &Camera::sub)};
  }
};

// Extending a record, like an embedded struct.
struct Base {
  std::string id;
  std::int64_t updated = 0;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &Base::id), json::field("updated", &Base::updated)};
  }
};
struct Derived : Base {
  std::string extra;
  static constexpr auto jsonFields() {
    return std::tuple_cat(Base::jsonFields(), std::tuple{json::field("extra", &Derived::extra)});
  }
};

struct Empties {
  bool b = false;
  int i = 0;
  std::uint64_t u = 0;
  double d = 0;
  std::string s;
  std::vector<int> v;
  std::map<std::string, int> m;
  std::unordered_map<std::string, int> h;
  std::optional<int> o;
  json::Raw r;
  nlohmann::ordered_json j;
  Point p;  // a nested record is never left out
  static constexpr auto jsonFields() {
    return std::tuple{json::field("b", &Empties::b, json::omitEmpty),
                      json::field("i", &Empties::i, json::omitEmpty),
                      json::field("u", &Empties::u, json::omitEmpty),
                      json::field("d", &Empties::d, json::omitEmpty),
                      json::field("s", &Empties::s, json::omitEmpty),
                      json::field("v", &Empties::v, json::omitEmpty),
                      json::field("m", &Empties::m, json::omitEmpty),
                      json::field("h", &Empties::h, json::omitEmpty),
                      json::field("o", &Empties::o, json::omitEmpty),
                      json::field("r", &Empties::r, json::omitEmpty),
                      json::field("j", &Empties::j, json::omitEmpty),
                      json::field("p", &Empties::p, json::omitEmpty)};
  }
};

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
    bool ok = n > 0 && i + n <= s.size();
    for (int k = 1; ok && k < n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      ok = (cc & 0xC0) == 0x80;
      cp = cp << 6 | (cc & 0x3F);
    }
    if (ok) {
      std::uint32_t min = n == 2 ? 0x80 : n == 3 ? 0x800 : 0x10000;
      ok = cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!ok) {
      out += "\\ufffd";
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
    s = s.substr(0, s.size() - rng() % (s.size() + 1) / 3);
    ASSERT_EQ(json::encode(s), referenceQuote(s)) << testing::PrintToString(s);
  }
}

// ---- Numbers ------------------------------------------------------------------------------------

TEST(JsonEncode, Floats) {
  struct Case {
    double in;
    std::string want;
  };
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
  EXPECT_EQ(json::encode(std::int8_t{-5}), "-5");
  EXPECT_EQ(json::encode(std::uint8_t{200}), "200");
}

// ---- Records ------------------------------------------------------------------------------------

TEST(JsonEncode, RecordInDeclaredOrder) {
  Camera c;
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

TEST(JsonEncode, OmitEmpty) {
  Empties e;
  EXPECT_EQ(json::encode(e), R"({"p":{"x":0,"y":0}})");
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
  z.labels.emplace();
  EXPECT_EQ(json::encode(z), R"({"id":"z1","name":"","labels":[]})");
  z.labels = std::vector<std::string>{"car"};
  z.points = {{1, 2}};
  EXPECT_EQ(json::encode(z), R"({"id":"z1","name":"","points":[{"x":1,"y":2}],"labels":["car"]})");

  EXPECT_EQ(json::encode(std::vector<int>{}), "[]");
  EXPECT_EQ(json::encode(std::map<std::string, int>{}), "{}");
  EXPECT_EQ(json::encode(std::optional<int>{}), "null");
  EXPECT_EQ(json::encode(std::vector<bool>{true, false}), "[true,false]");

  // Keys in byte order, whatever the map.
  std::unordered_map<std::string, int> h;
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
  EXPECT_EQ(json::encode(std::vector<json::Raw>{{"{"}, {"1"}, {"[1] x"}}), "[null,1,null]");

  auto j =
      nlohmann::ordered_json::parse(R"({"z":1,"a":[1.5,"&",null,true],"m":{"y":-2,"b":1e300}})");
  j["f"] = std::nan("");
  EXPECT_EQ(json::encode(j),
            R"({"a":[1.5,"\u0026",null,true],"f":null,"m":{"b":1e+300,"y":-2},"z":1})");
}

TEST(JsonEncode, WriterByHand) {
  std::string out;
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
  w.raw("not json");
  w.endArray();
  w.key("zone");
  json::encodeValue(w, Point{1, 2});
  w.endObject();
  EXPECT_EQ(out, R"({"ok":true,"list":[1,{},"x",null,{"k":[]},null],"zone":{"x":1,"y":2}})");
}

// ---- Decoding -----------------------------------------------------------------------------------

TEST(JsonDecode, OverlayKeepsDefaultsAndReplacesLists) {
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
  EXPECT_EQ(c.limits, (std::map<std::string, int>{{"x", 5}, {"y", 2}}));  // entries added
  ASSERT_TRUE(c.sub);
  EXPECT_EQ(c.sub->url, "rtsp://sub");
  EXPECT_EQ(c.sub->gain, 2);

  // An empty optional gets the type's defaults, then the overlay.
  Camera d;
  ASSERT_EQ(errOf(json::decode(R"({"sub":{"fps":1}})", d)), "");
  ASSERT_TRUE(d.sub);
  EXPECT_EQ(d.sub->url, "rtsp://default");
  EXPECT_EQ(d.sub->fps, 1);

  // List elements start fresh, not from what stood at their index.
  std::vector<Stream> list{{"a", 1, 1}, {"b", 2, 2}};
  ASSERT_EQ(errOf(json::decode(R"([{"fps":9}])", list)), "");
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].url, "rtsp://default");
  EXPECT_EQ(list[0].fps, 9);

  // So do map values.
  std::map<std::string, Stream> streams{{"a", {"x", 1, 1}}};
  ASSERT_EQ(errOf(json::decode(R"({"a":{"fps":3}})", streams)), "");
  EXPECT_EQ(streams["a"].url, "rtsp://default");
}

TEST(JsonDecode, NullEmptiesListsMapsOptionalsOnly) {
  Camera c;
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
  z.labels = std::vector<std::string>{"x"};
  ASSERT_EQ(errOf(json::decode(R"({"labels":null})", z)), "");
  EXPECT_FALSE(z.labels);
  ASSERT_EQ(errOf(json::decode(R"({"labels":[]})", z)), "");
  ASSERT_TRUE(z.labels);
  EXPECT_TRUE(z.labels->empty());
}

TEST(JsonDecode, KeysCaseDuplicatesUnknown) {
  struct Twin {
    std::string lower, upper, other;
    static constexpr auto jsonFields() {
      return std::tuple{json::field("name", &Twin::lower), json::field("NAME", &Twin::upper),
                        json::field("camId", &Twin::other)};
    }
  };
  Twin t;
  ASSERT_EQ(errOf(json::decode(R"({"NAME":"u","Name":"l","CAMID":"c","nope":{"deep":[1]}})", t)),
            "");
  EXPECT_EQ(t.upper, "u");  // exact match wins
  EXPECT_EQ(t.lower, "l");  // otherwise the first field that matches without case
  EXPECT_EQ(t.other, "c");

  Camera c;
  ASSERT_EQ(
      errOf(json::decode(R"({"order":1,"stream":{"fps":2},"order":5,"stream":{"url":"u"}})", c)),
      "");
  EXPECT_EQ(c.order, 5);       // last wins
  EXPECT_EQ(c.stream.fps, 2);  // both overlays applied in order
  EXPECT_EQ(c.stream.url, "u");

  Derived d;
  ASSERT_EQ(errOf(json::decode(R"({"Id":"i","updated":9,"extra":"e"})", d)), "");
  EXPECT_EQ(d.id, "i");
  EXPECT_EQ(d.updated, 9);
  EXPECT_EQ(d.extra, "e");
}

TEST(JsonDecode, TypeErrorsKeepDecodingAndGiveTheFirst) {
  struct Case {
    std::string in, err;
  };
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
  for (const auto& c : cases) {
    Camera cam;
    EXPECT_EQ(errOf(json::decode(c.in, cam)), c.err) << c.in;
  }

  // The bad fields stay as they were; the others are decoded; the first error is the one given.
  Camera cam;
  EXPECT_EQ(errOf(json::decode(
                R"({"order":"x","id":"new","small":999,"tags":["a",2,"c"],"count":4})", cam)),
            "json: cannot unmarshal string into field order of type int");
  EXPECT_EQ(cam.order, 3);
  EXPECT_EQ(cam.id, "new");
  EXPECT_EQ(cam.small, 0);
  EXPECT_EQ(cam.tags, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(cam.count, 4u);

  int i = 0;
  EXPECT_EQ(errOf(json::decode("9223372036854775808", i)),
            "json: cannot unmarshal number 9223372036854775808 into value of type int");
  std::int64_t big = 0;
  ASSERT_EQ(errOf(json::decode("-9223372036854775808", big)), "");
  EXPECT_EQ(big, std::numeric_limits<std::int64_t>::min());
  std::uint64_t ubig = 0;
  ASSERT_EQ(errOf(json::decode("18446744073709551615", ubig)), "");
  EXPECT_EQ(ubig, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(errOf(json::decode("18446744073709551616", ubig)),
            "json: cannot unmarshal number 18446744073709551616 into value of type uint64");
  double d = 0;
  ASSERT_EQ(errOf(json::decode("-0.0", d)), "");
  EXPECT_TRUE(std::signbit(d));
  ASSERT_EQ(errOf(json::decode("1e-400", d)), "");  // below range: zero, as Go reads it
  EXPECT_EQ(d, 0);
  float f = 0;
  ASSERT_EQ(errOf(json::decode("16777217", f)), "");
  EXPECT_EQ(f, 16777216.0f);
  ASSERT_EQ(errOf(json::decode("0.1", f)), "");
  EXPECT_EQ(f, 0.1f);
}

TEST(JsonDecode, NumbersBeyondDoubleRange) {
  // Valid JSON all the same: only a target that must hold such a number fails.
  Stream s;
  EXPECT_EQ(errOf(json::decode(R"({"gain":1e400,"fps":2})", s)),
            "json: cannot unmarshal number 1e400 into field gain of type float64");
  EXPECT_EQ(s.gain, 1.5);
  EXPECT_EQ(s.fps, 2);
  EXPECT_EQ(errOf(json::decode(R"({"unknown":[-1e999, 2e999],"fps":4})", s)), "");
  EXPECT_EQ(s.fps, 4);
  json::Raw r;
  ASSERT_EQ(errOf(json::decode("[1e400,1]", r)), "");
  EXPECT_EQ(r.text, "[1e400,1]");
  EXPECT_EQ(json::encode(r), "[1e400,1]");
}

TEST(JsonDecode, RawAndDynamic) {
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
  EXPECT_EQ(json::encode(d),
            R"({"raw":{"b":[1,2.50,"\u003cA\u003e"],"a":{}},"any":{"a":[1.5,-2,"s"],"z":2}})");

  ASSERT_EQ(errOf(json::decode(R"({"raw":null,"any":null})", d)), "");
  EXPECT_EQ(d.raw.text, "null");
  EXPECT_TRUE(d.any.is_null());

  // Large objects keep first-seen order and last-wins values.
  std::string big = "{";
  for (int i = 0; i < 100; ++i)
    big += "\"k" + std::to_string(i % 50) + "\":" + std::to_string(i) + ",";
  big.back() = '}';
  nlohmann::ordered_json j;
  ASSERT_EQ(errOf(json::decode(big, j)), "");
  ASSERT_EQ(j.size(), 50u);
  EXPECT_EQ(j.begin().key(), "k0");
  EXPECT_EQ(j["k0"], 50);
}

TEST(JsonDecode, RepairsInputLikeGo) {
  std::string s;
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
  ASSERT_EQ(errOf(json::decode("{\"k\xc0\":1}", m)), "");
  EXPECT_EQ(m.count("k\xef\xbf\xbd"), 1u);
}

TEST(JsonDecode, FirstValueOnly) {
  struct Case {
    std::string in, whole, first;
  };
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
    if (c.first.empty()) {
      EXPECT_EQ(f.fps, 5);
    }
  }
  int n = 0;
  ASSERT_EQ(errOf(json::decodeFirst("12x", n)), "");
  EXPECT_EQ(n, 12);
}

TEST(JsonDecode, SyntaxErrorsReadLikeGo) {
  struct Case {
    std::string in, err;
  };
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
      {"'a'", "invalid character '\\'' looking for beginning of value"},
      {"\xef\xbb\xbf{}", "invalid character '\xc3\xaf' looking for beginning of value"},
      {"\xff", "invalid character '\xc3\xbf' looking for beginning of value"},
      {std::string(10001, '[') + std::string(10001, ']'),
       "invalid character '[' exceeded max depth"},
  };
  for (const auto& c : cases) {
    Camera cam;
    cam.tags = {"kept"};
    EXPECT_EQ(errOf(json::decode(c.in, cam)), c.err) << c.in.substr(0, 20);
    EXPECT_EQ(cam.tags, std::vector<std::string>{"kept"});  // a syntax error decodes nothing
  }

  // Deep but within the limit.
  nlohmann::ordered_json j;
  ASSERT_EQ(errOf(json::decode(std::string(10000, '[') + std::string(10000, ']'), j)), "");
  EXPECT_EQ(json::encode(j).size(), 20000u);
  json::Raw r;
  ASSERT_EQ(errOf(json::decode(std::string(10000, '[') + std::string(10000, ']'), r)), "");
  EXPECT_EQ(r.text.size(), 20000u);
}

TEST(JsonDecode, RoundTrip) {
  Camera c;
  c.id = "<cam>\u2028";
  c.ratio = 0.1f;
  c.stream.gain = 0.1 + 0.2;
  c.limits = {{"b", 2}, {"a", -1}};
  c.sub = Stream{"u", 1, 1e-7};
  std::string text = json::encode(c);
  Camera back;
  back.tags = {"x", "y", "z"};  // replaced whole
  back.limits.clear();          // maps gain entries, so start empty
  ASSERT_EQ(errOf(json::decode(text, back)), "");
  EXPECT_EQ(json::encode(back), text);
  EXPECT_EQ(back.ratio, 0.1f);
  EXPECT_EQ(back.stream.gain, 0.1 + 0.2);
}

}  // namespace
}  // namespace wv
