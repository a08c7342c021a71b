// JSON for test assertions: parse an answer, walk to a value, compare it with a literal or with other
// JSON. Compiled once (json_value.cpp), so that test files need no JSON library of their own; YAML files
// are read into the same values, so they need no YAML library either.
//
//   Json j = Json::parse(reply.body);
//   EXPECT_EQ(j["cameras"][0]["id"], "front");
//   EXPECT_EQ(j["user"], Json::parse(R"({"id":"u1","role":"admin"})"));
//
// Reading never fails: a missing member, an index past the end or a step into a value that is not an
// object or array gives null, so a chain of steps reports the mismatch at the comparison.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wv {

class Json {
 public:
  Json();  // null
  Json(std::nullptr_t) : Json() {}
  Json(bool b);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  Json(I v) : Json(std::signed_integral<I> ? fromInt(static_cast<int64_t>(v)) : fromUint(static_cast<uint64_t>(v))) {}
  Json(double v);
  Json(const char* s) : Json(std::string_view(s)) {}
  Json(const std::string& s) : Json(std::string_view(s)) {}
  Json(std::string_view s);

  // One JSON value, white space around it allowed. Text that is not JSON gives null with valid() false.
  static Json parse(std::string_view text);
  // One YAML document as the same kind of value: mappings become objects (keys in the document's
  // order), sequences arrays, every scalar a string of its text (quoted or not), an empty value null.
  // Text that is not YAML gives null with valid() false.
  static Json parseYAML(std::string_view text);
  static Json array(std::initializer_list<Json> items = {});
  static Json object(std::initializer_list<std::pair<std::string_view, Json>> members = {});

  bool valid() const { return node_ != nullptr; }  // false only for text parse refused
  bool isNull() const;
  bool isBool() const;
  bool isNumber() const;
  bool isString() const;
  bool isArray() const;
  bool isObject() const;

  // Elements of an array, members of an object; 0 for anything else.
  std::size_t size() const;
  bool contains(std::string_view key) const;
  Json operator[](std::string_view key) const;
  Json operator[](const char* key) const { return (*this)[std::string_view(key)]; }
  template <std::integral I>
  Json operator[](I index) const {
    if constexpr (std::signed_integral<I>) {
      if (index < 0) return Json();
    }
    return at(static_cast<std::size_t>(index));
  }

  // The value as a C++ value; the zero value ("", 0, false) when it is of another kind. Numbers convert
  // between whole and fractional (fractions are cut off).
  std::string str() const;
  int64_t integer() const;
  double number() const;
  bool boolean() const;

  // The elements of an array (the values of an object), in order.
  std::vector<Json> items() const;
  // The same as texts, each as str() gives it.
  std::vector<std::string> strings() const;
  // The member names of an object, in order.
  std::vector<std::string> keys() const;
  // Compact JSON text.
  std::string dump() const;

  // Equal as JSON: same kind; numbers by value (1 equals 1.0); arrays element by element; objects with
  // the same members in the same order (the server writes keys in a fixed order, and tests pin it).
  friend bool operator==(const Json& a, const Json& b);
  friend std::ostream& operator<<(std::ostream& os, const Json& j);  // the compact text

  struct Doc;  // the tree, defined where it is parsed

 private:
  Json(std::shared_ptr<const Doc> doc, const void* node) : doc_(std::move(doc)), node_(node) {}
  static Json fromInt(int64_t v);
  static Json fromUint(uint64_t v);
  static Json root(std::shared_ptr<const Doc> doc);
  Json at(std::size_t index) const;

  std::shared_ptr<const Doc> doc_;  // keeps the tree node_ points into alive
  const void* node_;                // a value inside doc_, or nullptr for refused text
};

}  // namespace wv
