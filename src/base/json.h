// JSON binding: records <-> JSON text, with the rules browsers and stored files rely on.
//
// A record is any class with a static constexpr jsonFields() giving a list of fields:
//
//   struct Zone {
//     std::string id;
//     std::vector<Point> points;
//     std::optional<std::vector<std::string>> labels;   // null told from []
//     static constexpr auto jsonFields() {
//       return json::fields(json::field("id", &Zone::id),
//                           json::field("points", &Zone::points, json::omitEmpty),
//                           json::field("labels", &Zone::labels));
//     }
//   };
//
// A record extends another by json::cat(Base::jsonFields(), json::fields(...)); member pointers
// of a base class work on the derived record. A std::tuple of fields (and std::tuple_cat) works too,
// but costs far more to compile: every unit that sees the record builds std::tuple's constructors for
// all its fields, about a second for a large record, where json::fields costs a few milliseconds.
//
// Supported members: bool, every integer type, float, double, std::string (and, for encoding only,
// std::string_view and const char*), std::vector<T>, std::map / std::unordered_map with std::string
// keys, std::optional<T>, records, json::Raw (a value kept as JSON text) and nlohmann::ordered_json
// (free-form data).
//
// Encoding: fields in declared order, map keys in byte order, no whitespace, shortest round-trip
// floats (plain between 1e-6 and 1e21, exponent form outside), NaN and infinities as null;
// "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8 replaced by U+FFFD. It never fails.
//
// Decoding overlays a value that already holds defaults: keys present replace, keys absent keep
// what was there, nested records are overlaid in place, lists are replaced whole, objects add
// entries to maps, null empties a list, map or optional and leaves anything else alone. Keys match
// fields without regard to ASCII letter case (an exact match wins), unknown keys are ignored. A
// value of the wrong type is an error, but the other fields are still decoded and the first error
// is returned.
//
// Only json.cpp includes nlohmann/json.hpp: the templates below walk fields and call the small
// non-template pieces (Writer, Node, DecodeState) defined there.
#pragma once

#include <algorithm>
#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace wv::json {

// ---- Declaring fields ---------------------------------------------------------------------------

enum class Opt : unsigned char {
  none = 0,
  omitEmpty = 1,  // left out when false, 0, "", an empty list or map, nullopt or empty Raw
};
inline constexpr Opt omitEmpty = Opt::omitEmpty;

template <class C, class M>
struct Field {
  std::string_view key;
  M C::*member;
  Opt opts;
};

template <class C, class M>
constexpr Field<C, M> field(std::string_view key, M C::*member, Opt opts = Opt::none) {
  return Field<C, M>{key, member, opts};
}

// A record's fields: a flat aggregate with one slot per field, read by index (detail::fieldAt).
namespace detail {
template <std::size_t I, class F>
struct FieldSlot {
  F field;
};
template <class Seq, class... F>
struct FieldSlots;
template <std::size_t... I, class... F>
struct FieldSlots<std::index_sequence<I...>, F...> : FieldSlot<I, F>... {};
}  // namespace detail

template <class... F>
struct Fields : detail::FieldSlots<std::index_sequence_for<F...>, F...> {};

template <class... F>
constexpr Fields<F...> fields(F... f) {
  return Fields<F...>{{{f}...}};
}

namespace detail {

template <std::size_t I, class F>
constexpr const F& slotAt(const FieldSlot<I, F>& s) {
  return s.field;
}

template <std::size_t I, class... F>
constexpr const auto& fieldAt(const Fields<F...>& fs) {
  return slotAt<I>(fs);
}
template <std::size_t I, class... F>
constexpr const auto& fieldAt(const std::tuple<F...>& t) {
  return std::get<I>(t);
}

template <class T>
struct FieldCount;
template <class... F>
struct FieldCount<Fields<F...>> : std::integral_constant<std::size_t, sizeof...(F)> {};
template <class... F>
struct FieldCount<std::tuple<F...>> : std::integral_constant<std::size_t, sizeof...(F)> {};

template <class... A, class... B, std::size_t... I, std::size_t... J>
constexpr Fields<A..., B...> catFields(const Fields<A...>& a, const Fields<B...>& b, std::index_sequence<I...>,
                                       std::index_sequence<J...>) {
  return fields(fieldAt<I>(a)..., fieldAt<J>(b)...);
}

}  // namespace detail

// The fields of a base record followed by a derived record's own.
template <class... A, class... B>
constexpr Fields<A..., B...> cat(const Fields<A...>& a, const Fields<B...>& b) {
  return detail::catFields(a, b, std::index_sequence_for<A...>{}, std::index_sequence_for<B...>{});
}

// The JSON text of one value, kept as it is (like a raw message). Encoded as that value, re-written
// with the rules above; an empty text encodes as null and text that is not JSON as null too.
// Decoding stores the value's compact text.
struct Raw {
  std::string text;
  friend bool operator==(const Raw&, const Raw&) = default;
};

// ---- Writing ------------------------------------------------------------------------------------

// Appends JSON to a string. The writer places the commas; callers open, close, name and write.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void beginObject() {
    sep();
    out_ += '{';
    comma_ = false;
  }
  void endObject() {
    out_ += '}';
    comma_ = true;
  }
  void beginArray() {
    sep();
    out_ += '[';
    comma_ = false;
  }
  void endArray() {
    out_ += ']';
    comma_ = true;
  }
  void key(std::string_view k);  // the next value is this member's

  void null();
  void value(bool b);
  void value(int v);
  void value(long v);
  void value(long long v);
  void value(unsigned v);
  void value(unsigned long v);
  void value(unsigned long long v);
  void value(double v);  // NaN and infinities: null
  void value(float v);   // formatted with float precision
  void value(std::string_view s);
  void value(const char* s);            // nullptr: null
  void raw(std::string_view jsonText);  // one JSON value, re-written; "" or invalid text: null

  std::string& out() { return out_; }

 private:
  void sep() {
    if (comma_) out_ += ',';
  }
  void number(std::string_view literal);
  friend class Node;
  friend struct RawWriter;

  std::string& out_;
  bool comma_ = false;
};

// ---- Reading ------------------------------------------------------------------------------------

namespace detail {
struct Tree;
}

// A view of one value of a parsed document; valid while its Document lives.
class Node {
 public:
  enum class Kind : unsigned char { null, boolean, number, string, array, object };

  Kind kind() const;
  bool isNull() const { return kind() == Kind::null; }
  bool boolean() const;          // for Kind::boolean
  std::string_view str() const;  // for Kind::string (unescaped)

  // Numbers: each gives false when the number is not an integer in [lo, hi] or does not fit.
  bool toInt(std::int64_t& out, std::int64_t lo, std::int64_t hi) const;
  bool toUint(std::uint64_t& out, std::uint64_t hi) const;
  bool toDouble(double& out) const;
  bool toFloat(float& out) const;
  std::string numberText() const;

  // Arrays: elements; objects: members in input order (duplicates kept).
  std::size_t size() const;
  Node at(std::size_t i) const;
  std::string_view keyAt(std::size_t i) const;  // objects only

  void write(Writer& w) const;  // the value, compact

 private:
  friend class Document;
  Node(const detail::Tree* t, std::uint32_t i) : t_(t), i_(i) {}
  const detail::Tree* t_;
  std::uint32_t i_;
};

// A parsed JSON text.
class Document {
 public:
  Document();
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;

  // The whole text must be one value (surrounding white space allowed).
  Status parse(std::string_view text);
  // Only the first value is read; anything after it is ignored. Empty input gives "EOF", a value
  // cut short "unexpected EOF".
  Status parseFirst(std::string_view text);

  Node root() const;

 private:
  Status parseImpl(std::string_view text, bool first);
  std::unique_ptr<detail::Tree> tree_;
};

// The type of a target as error messages name it ("int", "[]string", "Zone").
using TypeNameFn = std::string (*)();

// Collects the first error of a decode and where it happened.
class DecodeState {
 public:
  void push(std::string_view key) { path_.push_back(key); }
  void pop() { path_.pop_back(); }

  // "json: cannot unmarshal <what n is> into field <path> of type <type>"
  void mismatch(Node n, TypeNameFn type);
  // the same with "number <text>": a number that does not fit the target
  void badNumber(Node n, TypeNameFn type);

  bool failed() const { return err_.has_value(); }
  Status status() const;

 private:
  void record(std::string what, TypeNameFn type);
  std::vector<std::string_view> path_;
  std::optional<Error> err_;
};

// ---- Type traits --------------------------------------------------------------------------------

template <class T>
concept Record = requires {
  T::jsonFields();
};

namespace detail {

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// Maps whose iteration order is byte order of the keys.
template <class T>
struct IsSortedMap : std::false_type {};
template <class V, class A>
struct IsSortedMap<std::map<std::string, V, std::less<std::string>, A>> : std::true_type {};
template <class V, class A>
struct IsSortedMap<std::map<std::string, V, std::less<>, A>> : std::true_type {};

template <class T>
struct IsHashMap : std::false_type {};
template <class V, class H, class E, class A>
struct IsHashMap<std::unordered_map<std::string, V, H, E, A>> : std::true_type {};

template <class T>
inline constexpr bool kIsMap = IsSortedMap<T>::value || IsHashMap<T>::value;

template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

// "wv::Zone" -> "Zone", from the compiler's own spelling of the type.
template <class T>
constexpr std::string_view shortTypeName() {
  std::string_view p = __PRETTY_FUNCTION__;
  auto b = p.find("T = ");
  if (b == std::string_view::npos) return "value";
  p.remove_prefix(b + 4);
  auto e = p.find_first_of(";]");
  if (e != std::string_view::npos) p = p.substr(0, e);
  auto lt = p.find('<');
  auto c = p.substr(0, lt).rfind("::");
  if (c != std::string_view::npos) p.remove_prefix(c + 2);
  return p;
}

std::string intTypeName(bool isSigned, std::size_t bytes);

}  // namespace detail

template <class T>
std::string typeName() {
  if constexpr (std::is_same_v<T, bool>) {
    return "bool";
  } else if constexpr (detail::kIsInteger<T>) {
    return detail::intTypeName(std::is_signed_v<T>, sizeof(T));
  } else if constexpr (std::is_same_v<T, float>) {
    return "float32";
  } else if constexpr (std::is_floating_point_v<T>) {
    return "float64";
  } else if constexpr (std::is_same_v<T, std::string>) {
    return "string";
  } else if constexpr (std::is_same_v<T, Raw>) {
    return "json.RawMessage";
  } else if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return "interface {}";
  } else if constexpr (detail::IsVector<T>::value) {
    return "[]" + typeName<typename T::value_type>();
  } else if constexpr (detail::kIsMap<T>) {
    return "map[string]" + typeName<typename T::mapped_type>();
  } else if constexpr (detail::IsOptional<T>::value) {
    return "*" + typeName<typename T::value_type>();
  } else {
    return std::string(detail::shortTypeName<T>());
  }
}

// ---- Non-template pieces the templates call -----------------------------------------------------

void encodeDynamic(Writer& w, const nlohmann::ordered_json& v);
bool isEmptyDynamic(const nlohmann::ordered_json& v);

void decodeBool(Node n, bool& v, DecodeState& ds);
bool decodeSigned(Node n, std::int64_t& v, std::int64_t lo, std::int64_t hi, DecodeState& ds,
                  TypeNameFn type);
bool decodeUnsigned(Node n, std::uint64_t& v, std::uint64_t hi, DecodeState& ds, TypeNameFn type);
void decodeDouble(Node n, double& v, DecodeState& ds);
void decodeFloat(Node n, float& v, DecodeState& ds);
void decodeString(Node n, std::string& v, DecodeState& ds);
void decodeRaw(Node n, Raw& v, DecodeState& ds);
void decodeDynamic(Node n, nlohmann::ordered_json& v, DecodeState& ds);
// True for a value of kind k; false for null (no error) or another kind (a mismatch is recorded).
bool expectKind(Node n, Node::Kind k, DecodeState& ds, TypeNameFn type);
// The index of the field named key (exact match first, then ASCII case-insensitive), or n.
// Tries hint first, since documents usually list keys in declared order.
std::size_t findField(const std::string_view* keys, std::size_t n, std::string_view key,
                      std::size_t hint);

// ---- Encoding -----------------------------------------------------------------------------------

template <class T>
void encodeValue(Writer& w, const T& v);

namespace detail {

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    return isEmptyDynamic(v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, const char*>) {
    return v == nullptr || *v == '\0';
  } else if constexpr (std::is_same_v<T, Raw>) {
    return v.text.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || kIsMap<T>) {
    return v.empty();
  } else {
    return false;  // records are never left out
  }
}

template <class R, class C, class M>
void encodeField(Writer& w, const R& r, const Field<C, M>& f) {
  const M& v = r.*(f.member);
  if ((static_cast<unsigned>(f.opts) & static_cast<unsigned>(Opt::omitEmpty)) && isEmpty(v)) return;
  w.key(f.key);
  encodeValue(w, v);
}

template <class R>
inline constexpr auto kFields = R::jsonFields();

template <class R>
inline constexpr std::size_t kFieldCount = FieldCount<std::remove_cvref_t<decltype(kFields<R>)>>::value;

template <class R, std::size_t... I>
constexpr bool uniqueKeys(std::index_sequence<I...>) {
  std::array<std::string_view, sizeof...(I)> keys{fieldAt<I>(kFields<R>).key...};
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = i + 1; j < keys.size(); ++j) {
      if (keys[i] == keys[j]) return false;
    }
  }
  return true;
}

// A key declared twice (say by a base record and again by the derived one) would be written twice.
template <class R>
inline constexpr bool kUniqueKeys = uniqueKeys<R>(std::make_index_sequence<kFieldCount<R>>{});

template <class R, std::size_t... I>
void encodeFields(Writer& w, const R& r, std::index_sequence<I...>) {
  (encodeField(w, r, fieldAt<I>(kFields<R>)), ...);
}

}  // namespace detail

template <class T>
void encodeValue(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    encodeDynamic(w, v);
  } else if constexpr (std::is_same_v<T, bool> || detail::kIsInteger<T> ||
                       std::is_floating_point_v<T>) {
    if constexpr (std::is_same_v<T, long double>) {
      w.value(static_cast<double>(v));
    } else {
      w.value(v);
    }
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, std::string_view>) {
    w.value(std::string_view(v));
  } else if constexpr (std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                       (std::is_array_v<T> && std::is_same_v<std::remove_extent_t<T>, char>)) {
    w.value(static_cast<const char*>(v));
  } else if constexpr (std::is_same_v<T, Raw>) {
    w.raw(v.text);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (v) {
      encodeValue(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (detail::IsVector<T>::value) {
    w.beginArray();
    for (const auto& e : v) encodeValue(w, static_cast<const typename T::value_type&>(e));
    w.endArray();
  } else if constexpr (detail::IsSortedMap<T>::value) {
    w.beginObject();
    for (const auto& [k, e] : v) {
      w.key(k);
      encodeValue(w, e);
    }
    w.endObject();
  } else if constexpr (detail::IsHashMap<T>::value) {
    std::vector<const typename T::value_type*> items;
    items.reserve(v.size());
    for (const auto& kv : v) items.push_back(&kv);
    std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->first < b->first; });
    w.beginObject();
    for (auto* kv : items) {
      w.key(kv->first);
      encodeValue(w, kv->second);
    }
    w.endObject();
  } else if constexpr (Record<T>) {
    static_assert(detail::kUniqueKeys<T>, "json: two fields of this record have the same key");
    w.beginObject();
    detail::encodeFields(w, v, std::make_index_sequence<detail::kFieldCount<T>>{});
    w.endObject();
  } else {
    static_assert(detail::kAlwaysFalse<T>, "json: this type cannot be encoded");
  }
}

template <class T>
void encodeTo(std::string& out, const T& v) {
  Writer w(out);
  encodeValue(w, v);
}

template <class T>
std::string encode(const T& v) {
  std::string out;
  encodeTo(out, v);
  return out;
}

// ---- Decoding -----------------------------------------------------------------------------------

template <class T>
void decodeValue(Node n, T& v, DecodeState& ds);

namespace detail {

template <class R>
using FieldDecodeFn = void (*)(Node, R&, DecodeState&);

template <class R, std::size_t I>
void decodeField(Node n, R& r, DecodeState& ds) {
  decodeValue(n, r.*(fieldAt<I>(kFields<R>).member), ds);
}

template <class R, std::size_t N>
struct FieldTable {
  std::array<std::string_view, N> keys;
  std::array<FieldDecodeFn<R>, N> decode;
};

template <class R, std::size_t... I>
constexpr auto makeFieldTable(std::index_sequence<I...>) {
  return FieldTable<R, sizeof...(I)>{{fieldAt<I>(kFields<R>).key...}, {&decodeField<R, I>...}};
}

template <class R>
inline constexpr auto kFieldTable = makeFieldTable<R>(std::make_index_sequence<kFieldCount<R>>{});

}  // namespace detail

template <class T>
void decodeValue(Node n, T& v, DecodeState& ds) {
  using Kind = Node::Kind;
  if constexpr (std::is_same_v<T, nlohmann::ordered_json>) {
    decodeDynamic(n, v, ds);
  } else if constexpr (std::is_same_v<T, bool>) {
    decodeBool(n, v, ds);
  } else if constexpr (detail::kIsInteger<T> && std::is_signed_v<T>) {
    std::int64_t x;
    if (decodeSigned(n, x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), ds,
                     &typeName<T>)) {
      v = static_cast<T>(x);
    }
  } else if constexpr (detail::kIsInteger<T>) {
    std::uint64_t x;
    if (decodeUnsigned(n, x, std::numeric_limits<T>::max(), ds, &typeName<T>)) {
      v = static_cast<T>(x);
    }
  } else if constexpr (std::is_same_v<T, float>) {
    decodeFloat(n, v, ds);
  } else if constexpr (std::is_same_v<T, double>) {
    decodeDouble(n, v, ds);
  } else if constexpr (std::is_same_v<T, std::string>) {
    decodeString(n, v, ds);
  } else if constexpr (std::is_same_v<T, Raw>) {
    decodeRaw(n, v, ds);
  } else if constexpr (detail::IsOptional<T>::value) {
    if (n.isNull()) {
      v.reset();
      return;
    }
    if (!v) v.emplace();
    decodeValue(n, *v, ds);
  } else if constexpr (detail::IsVector<T>::value) {
    using E = typename T::value_type;
    if (n.isNull()) {
      v.clear();
      return;
    }
    if (!expectKind(n, Kind::array, ds, &typeName<T>)) return;
    std::size_t size = n.size();
    v.clear();
    v.resize(size);  // fresh elements: a stored list replaces the list whole
    for (std::size_t i = 0; i < size; ++i) {
      if constexpr (std::is_same_v<E, bool>) {
        bool b = false;
        decodeBool(n.at(i), b, ds);
        v[i] = b;
      } else {
        decodeValue(n.at(i), v[i], ds);
      }
    }
  } else if constexpr (detail::kIsMap<T>) {
    if (n.isNull()) {
      v.clear();
      return;
    }
    if (!expectKind(n, Kind::object, ds, &typeName<T>)) return;
    for (std::size_t i = 0, size = n.size(); i < size; ++i) {
      std::string_view k = n.keyAt(i);
      typename T::mapped_type e{};
      ds.push(k);
      decodeValue(n.at(i), e, ds);
      ds.pop();
      v.insert_or_assign(std::string(k), std::move(e));
    }
  } else if constexpr (Record<T>) {
    static_assert(detail::kUniqueKeys<T>, "json: two fields of this record have the same key");
    if (!expectKind(n, Kind::object, ds, &typeName<T>)) return;
    const auto& table = detail::kFieldTable<T>;
    std::size_t hint = 0;
    for (std::size_t i = 0, size = n.size(); i < size; ++i) {
      std::size_t f = findField(table.keys.data(), table.keys.size(), n.keyAt(i), hint);
      if (f == table.keys.size()) continue;
      hint = f + 1;
      ds.push(table.keys[f]);
      table.decode[f](n.at(i), v, ds);
      ds.pop();
    }
  } else {
    static_assert(detail::kAlwaysFalse<T>, "json: this type cannot be decoded");
  }
}

// Decodes text, which must be exactly one JSON value, over `into` (overlay). Syntax errors leave
// `into` untouched; type errors leave the offending values untouched and give the first error.
template <class T>
Status decode(std::string_view text, T& into) {
  Document doc;
  if (auto st = doc.parse(text); !st) return st;
  DecodeState ds;
  decodeValue(doc.root(), into, ds);
  return ds.status();
}

// The same for the first JSON value of text; anything after it is ignored (request bodies).
template <class T>
Status decodeFirst(std::string_view text, T& into) {
  Document doc;
  if (auto st = doc.parseFirst(text); !st) return st;
  DecodeState ds;
  decodeValue(doc.root(), into, ds);
  return ds.status();
}

}  // namespace wv::json

// A record's codec compiled once. The record's header says WV_JSON_EXTERN(Record) after the record (in
// namespace wv), its .cpp says WV_JSON_CODEC(Record): every other unit that encodes or decodes the record,
// or a list, map or optional of it, calls that one copy instead of instantiating the field walk again.
#define WV_JSON_EXTERN(T)                                                                   \
  extern template void ::wv::json::encodeValue<T>(::wv::json::Writer&, const T&);           \
  extern template void ::wv::json::decodeValue<T>(::wv::json::Node, T&, ::wv::json::DecodeState&)
#define WV_JSON_CODEC(T)                                                             \
  template void ::wv::json::encodeValue<T>(::wv::json::Writer&, const T&);           \
  template void ::wv::json::decodeValue<T>(::wv::json::Node, T&, ::wv::json::DecodeState&)
