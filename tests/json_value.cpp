/*
 * Keeps JSON in shared, unchanging nlohmann trees: building or parsing a value makes a tree, and
 * each step into it gives a handle that shares the tree and points at a node inside. The readers
 * go through node(), which turns the null pointer of refused text into a JSON null, so a chain of
 * steps needs no checks on the way. dump() and the comparison look at the pointer itself, because
 * there refused text must differ from a real null. Values combined from other handles are copied
 * into a new tree.
 */
#include "json_value.h"

#include <ostream>

#include <exception>
#include <string>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

namespace wv {

using ojson = nlohmann::ordered_json;

// A parsed or built tree; every Json read from it points into it and keeps it alive.
struct Json::Doc {
  ojson root;
};

namespace {

// A default or missing value points here, so it reads as null yet stays valid(); refused text
// holds nullptr instead.
const ojson kNull;

// The value n points at; null for refused text.
const ojson& node(const void* n) { return n ? *static_cast<const ojson*>(n) : kNull; }

// The tree is const from here on: an insertion could move its nodes and leave the handles'
// pointers dangling.
std::shared_ptr<const Json::Doc> hold(ojson v) { return std::make_shared<const Json::Doc>(Json::Doc{std::move(v)}); }

}  // namespace

Json Json::root(std::shared_ptr<const Doc> doc) {
  // Taken before doc is moved away; the Doc itself stays put on the heap, so the address remains
  // good.
  const void* n = &doc->root;
  return Json(std::move(doc), n);
}

Json::Json() : node_(&kNull) {}
Json::Json(bool b) : Json(root(hold(ojson(b)))) {}
Json::Json(double v) : Json(root(hold(ojson(v)))) {}
Json::Json(std::string_view s) : Json(root(hold(ojson(std::string(s))))) {}
Json Json::fromInt(int64_t v) { return root(hold(ojson(v))); }
Json Json::fromUint(uint64_t v) { return root(hold(ojson(v))); }

Json Json::parse(std::string_view text) {
  // The last argument turns exceptions off: bad text, the empty text included, comes back as a
  // discarded value.
  ojson v = ojson::parse(text.begin(), text.end(), nullptr, false);
  if (v.is_discarded()) return Json(nullptr, nullptr);
  return root(hold(std::move(v)));
}

namespace {

ojson fromYAML(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Scalar:
      return n.Scalar();
    case YAML::NodeType::Sequence: {
      ojson v = ojson::array();
      for (const auto& e : n) v.push_back(fromYAML(e));
      return v;
    }
    case YAML::NodeType::Map: {
      ojson v = ojson::object();
      // A key met again keeps its first place and takes the later value.
      for (const auto& kv : n) v[kv.first.Scalar()] = fromYAML(kv.second);
      return v;
    }
    default:
      return nullptr;
  }
}

}  // namespace

// Empty text is a valid null here, whereas parse() refuses it.
Json Json::parseYAML(std::string_view text) {
  try {
    return root(hold(fromYAML(YAML::Load(std::string(text)))));
  } catch (const std::exception&) {
    return Json(nullptr, nullptr);
  }
}

Json Json::array(std::initializer_list<Json> items) {
  ojson v = ojson::array();
  // Copies the item's subtree; an item made from refused text goes in as a plain null, so the
  // result is valid.
  for (const Json& j : items) v.push_back(node(j.node_));
  return root(hold(std::move(v)));
}

Json Json::object(std::initializer_list<std::pair<std::string_view, Json>> members) {
  ojson v = ojson::object();
  for (const auto& [k, j] : members) v[std::string(k)] = node(j.node_);
  return root(hold(std::move(v)));
}

bool Json::isNull() const { return node(node_).is_null(); }
bool Json::isBool() const { return node(node_).is_boolean(); }
bool Json::isNumber() const { return node(node_).is_number(); }
bool Json::isString() const { return node(node_).is_string(); }
bool Json::isArray() const { return node(node_).is_array(); }
bool Json::isObject() const { return node(node_).is_object(); }

std::size_t Json::size() const {
  const ojson& v = node(node_);
  // nlohmann gives a scalar the size 1, hence the check of the kind.
  return v.is_array() || v.is_object() ? v.size() : 0;
}

bool Json::contains(std::string_view key) const {
  const ojson& v = node(node_);
  return v.is_object() && v.find(key) != v.end();
}

Json Json::operator[](std::string_view key) const {
  const ojson& v = node(node_);
  if (!v.is_object()) return Json();
  auto it = v.find(key);
  // A missing member and a member that is null read alike; contains() tells them apart.
  return it == v.end() ? Json() : Json(doc_, &*it);
}

Json Json::at(std::size_t index) const {
  const ojson& v = node(node_);
  if (!v.is_array() || index >= v.size()) return Json();
  return Json(doc_, &v[index]);
}

std::string Json::str() const {
  const ojson& v = node(node_);
  return v.is_string() ? v.get<std::string>() : std::string();
}

int64_t Json::integer() const {
  const ojson& v = node(node_);
  // is_number_integer() is true for unsigned values too, so these are taken out first. Below, a
  // float is cut towards zero: 2.9 gives 2, -2.9 gives -2.
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) return static_cast<int64_t>(v.get<double>());
  return 0;
}

double Json::number() const {
  const ojson& v = node(node_);
  return v.is_number() ? v.get<double>() : 0;
}

bool Json::boolean() const {
  const ojson& v = node(node_);
  return v.is_boolean() && v.get<bool>();
}

std::vector<Json> Json::items() const {
  const ojson& v = node(node_);
  std::vector<Json> out;
  if (v.is_array() || v.is_object()) {
    // Each element shares doc_, so it may outlive the handle it was read from.
    for (const ojson& e : v) out.push_back(Json(doc_, &e));
  }
  return out;
}

std::vector<std::string> Json::strings() const {
  std::vector<std::string> out;
  // An element that is not a string gives "", so positions still match those of items().
  for (const Json& j : items()) out.push_back(j.str());
  return out;
}

std::vector<std::string> Json::keys() const {
  const ojson& v = node(node_);
  std::vector<std::string> out;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) out.push_back(it.key());
  }
  return out;
}

std::string Json::dump() const { return node_ ? node(node_).dump() : "<not JSON>"; }

bool operator==(const Json& a, const Json& b) {
  if (!a.node_ || !b.node_) return false;  // refused text equals nothing, itself included
  return node(a.node_) == node(b.node_);
}

std::ostream& operator<<(std::ostream& os, const Json& j) { return os << j.dump(); }

}  // namespace wv
