// Records the JSON binding's tests encode and decode: every kind of member the binding supports.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>  // a free-form member

#include "base/json.h"

namespace wv {
namespace {

// Success gives an empty string, so a test that compares the result with "" prints the error
// message itself when it fails.
inline std::string errOf(const Status& st) { return st ? "" : st.error().message(); }

// An aggregate that tests fill by position: Point{1, 2} sets x and then y, so the member order
// matters. It serves as a list element and as a nested record.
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

// The two lists behave differently when empty: points has omitEmpty and disappears from the
// output, while labels has no such flag and is written.
struct Zone {
  std::string id;
  std::string name;
  std::vector<Point> points;
  // This has three states in JSON: null when disengaged, [] when engaged but empty, and otherwise
  // the list.
  std::optional<std::vector<std::string>> labels;
  static constexpr auto jsonFields() {
    return std::tuple{json::field("id", &Zone::id), json::field("name", &Zone::name),
                      json::field("points", &Zone::points, json::omitEmpty),
                      json::field("labels", &Zone::labels)};
  }
};

// Many tests spell out these defaults in their expected values, so changing one here changes
// results in both the decoding and the encoding tests.
struct Camera {
  std::string id = "cam";
  bool enabled = true;
  int order = 3;
  // The narrow range, -128 to 127, lets small inputs such as 300 exercise the overflow check.
  std::int8_t small = 0;
  std::uint32_t count = 0;
  float ratio = 0.5f;
  Stream stream;
  std::vector<std::string> tags{"a", "b"};
  std::map<std::string, int> limits{{"x", 1}};
  std::optional<Stream> sub;
  // The order of this list is the order of the encoded output, and the names given here are the
  // ones that appear in error messages.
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
// This jsonFields hides the one in Base, so the base's fields must be joined in explicitly or id
// and updated would drop out of the JSON. Base comes first, which puts its fields first in the
// output.
struct Derived : Base {
  std::string extra;
  static constexpr auto jsonFields() {
    return std::tuple_cat(Base::jsonFields(), std::tuple{json::field("extra", &Derived::extra)});
  }
};

// The same pair declared as field lists (json::fields, json::cat), the form the server's records use;
// the records above keep std::tuple, which the binding reads as well.
struct ListedBase {
  std::string id;
  std::int64_t updated = 0;
  static constexpr auto jsonFields() {
    return json::fields(json::field("id", &ListedBase::id), json::field("updated", &ListedBase::updated));
  }
};
// points is the one member that Derived lacks. With omitEmpty it leaves no trace while empty, so
// both types then encode to the same text.
struct ListedDerived : ListedBase {
  std::string extra;
  std::vector<Point> points;
  static constexpr auto jsonFields() {
    return json::cat(ListedBase::jsonFields(),
                     json::fields(json::field("extra", &ListedDerived::extra),
                                  json::field("points", &ListedDerived::points, json::omitEmpty)));
  }
};

// Every field has omitEmpty and every member starts out empty, so a default Empties shows what the
// flag leaves out for each kind of type.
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
  // With no text this counts as empty and is left out here, although an empty Raw encoded by
  // itself gives null.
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

}  // namespace
}  // namespace wv
