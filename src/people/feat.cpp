#include "people/feat.h"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstring>
#include <type_traits>

#include "base/base64.h"
#include "base/text.h"
#include "recognition/measure.h"

namespace wv {

namespace {

// ---- Thresholds ---------------------------------------------------------------------------------

// A learned pair is used only when it can be: both levels above 0 and "sure" above "maybe". A stored
// document that says otherwise (hand-edited, or from a broken run) must not disturb matching.
void applySignal(const TunedParams& t, std::string_view name, double& sure, double& maybe) {
  auto it = t.Signals.find(std::string(name));
  if (it == t.Signals.end()) return;
  const TunedSignal& s = it->second;
  if (s.Sure > 0 && s.Maybe > 0 && s.Sure > s.Maybe) {
    sure = s.Sure;
    maybe = s.Maybe;
  }
}

// ---- Vectors ------------------------------------------------------------------------------------

// A list from its base64 text, decoded straight into the list's storage.
Result<std::vector<float>> vecFromBase64(std::string_view text) {
  auto span = base64Measure(text);
  if (!span || span->size % 4 != 0) return fail("bad vector");
  std::vector<float> v(span->size / 4);
  if (!base64DecodeInto(*span, reinterpret_cast<char*>(v.data()))) return fail("bad vector");
  if constexpr (std::endian::native == std::endian::big) {
    for (float& f : v) f = std::bit_cast<float>(std::byteswap(std::bit_cast<uint32_t>(f)));
  }
  return v;
}

// One stored list read from its parsed value: the base64 string, or failing that a plain array of
// numbers. null reads as an empty list, like an empty string.
Result<std::vector<float>> vecFromNode(json::Node n) {
  if (n.kind() == json::Node::Kind::string) return vecFromBase64(n.str());
  if (n.isNull()) return std::vector<float>{};
  // Not a string: the failure to report, should the array fail too, is the string's.
  json::DecodeState asString;
  std::string ignored;
  json::decodeString(n, ignored, asString);
  json::DecodeState asArray;
  std::vector<float> v;
  json::decodeValue(n, v, asArray);
  if (asArray.failed()) return fail(asString.status().error());
  return v;
}

void writeVec(json::Writer& w, std::string_view key, const std::vector<float>& v) {
  if (v.empty()) return;
  w.key(key);
  w.value(vecBase64(v));
}

// ---- Stored measurements ------------------------------------------------------------------------

// The keys of the stored form, in the order they are written.
enum storedKey : std::size_t { kFace, kReid, kHist, kAttr, kShape, kAspect, kSize, kPx, kFacePx, kFaceBox, kWear };
constexpr std::array<std::string_view, 11> kStoredKeys = {"face", "reid", "hist",   "attr",    "shape", "aspect",
                                                          "size", "px",   "facePx", "faceBox", "wear"};

// Decodes one plain value; a value of the wrong type leaves the field as it was.
template <class T>
void readField(json::Node n, T& field) {
  T v{};
  json::DecodeState ds;
  json::decodeValue(n, v, ds);
  if (!ds.failed()) field = std::move(v);
}

std::vector<float>* vecField(subjectFeat& f, std::size_t key) {
  switch (key) {
    case kFace:
      return &f.Face;
    case kReid:
      return &f.Reid;
    case kHist:
      return &f.Hist;
    case kAttr:
      return &f.Attr;
    case kShape:
      return &f.Shape;
    case kWear:
      return &f.Wear;
    default:
      return nullptr;
  }
}

// One member of the stored form, by its index in kStoredKeys; a bad value leaves its field empty.
void readStored(std::size_t key, json::Node n, subjectFeat& f) {
  if (auto* v = vecField(f, key)) {
    if (auto got = vecFromNode(n)) *v = std::move(*got);
    return;
  }
  switch (key) {
    case kAspect:
      readField(n, f.Aspect);
      break;
    case kSize:
      readField(n, f.Size);
      break;
    case kPx:
      readField(n, f.Px);
      break;
    case kFacePx:
      readField(n, f.FacePx);
      break;
    case kFaceBox:
      readField(n, f.FaceBox);
      break;
    default:
      break;
  }
}

constexpr bool isJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A reader of the stored form as storedFeatJSON writes it, which goes through the long base64 texts once
// instead of copying them into a parsed tree first (the parse costs more than the decoding; every
// exemplar is read this way when the identity cache fills). It takes only the plain shape: strings of
// printable ASCII without escapes, and other values that are a scalar or an array of scalars, each
// checked by the parser on its own. Anything else gives false and is read by the full parse, so both
// ways give the same result.
// Whether the text is one JSON number, and whether it is written as a whole number (no fraction or
// exponent).
bool plainNumber(std::string_view t, bool& whole) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && isDigitASCII(t[i])) ++i;
    return i - from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  const std::size_t intStart = i;
  const std::size_t n = digits();
  if (n == 0 || (n > 1 && t[intStart] == '0')) return false;
  whole = true;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (digits() == 0) return false;
    whole = false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (digits() == 0) return false;
    whole = false;
  }
  return i == t.size();
}

template <class T>
bool plainNumberAs(std::string_view t, T& out) {
  bool whole = false;
  if (!plainNumber(t, whole) || (std::is_integral_v<T> && !whole)) return false;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && end == t.data() + t.size();
}

// The numbers of the stored form read straight from their text, as the parser would read them; false
// for anything the parser must decide (a value of another shape, a number that does not fit).
bool readPlainNumbers(std::size_t key, std::string_view text, subjectFeat& f) {
  switch (key) {
    case kAspect:
      return plainNumberAs(text, f.Aspect);
    case kSize:
      return plainNumberAs(text, f.Size);
    case kPx:
      return plainNumberAs(text, f.Px);
    case kFacePx:
      return plainNumberAs(text, f.FacePx);
    case kFaceBox: {
      if (text.size() < 2 || text.front() != '[' || text.back() != ']') return false;
      std::vector<double> box;
      std::string_view rest = text.substr(1, text.size() - 2);
      if (!trimSpaceASCII(rest).empty()) {
        while (true) {
          const std::size_t comma = rest.find(',');
          double v = 0;
          if (!plainNumberAs(trimSpaceASCII(rest.substr(0, comma)), v)) return false;
          box.push_back(v);
          if (comma == std::string_view::npos) break;
          rest.remove_prefix(comma + 1);
        }
      }
      f.FaceBox = std::move(box);
      return true;
    }
    default:
      return false;
  }
}

class storedScan {
 public:
  explicit storedScan(std::string_view s) : s_(s) {}

  bool read(subjectFeat& f) {
    if (!eat('{')) return false;
    if (!eat('}')) {
      std::size_t hint = 0;
      do {
        std::string_view key;
        if (!plainString(key) || !eat(':')) return false;
        std::size_t k = json::findField(kStoredKeys.data(), kStoredKeys.size(), key, hint);
        if (k != kStoredKeys.size()) hint = k + 1;
        skipSpace();
        if (i_ < s_.size() && s_[i_] == '"') {
          std::string_view text;
          if (auto* v = vecField(f, k)) {
            // Text that decodes as base64 holds no escape, so it is the string itself; anything else
            // (escapes, a bad list) is left to the parser.
            if (!quoted(text)) return false;
            auto got = vecFromBase64(text);
            if (!got) return false;
            *v = std::move(*got);
          } else if (!plainString(text)) {
            return false;  // a string in a number's place leaves the number alone
          }
        } else {
          std::string_view text;
          if (!otherValue(text)) return false;
          if (readPlainNumbers(k, text, f)) continue;
          json::Document doc;
          if (!doc.parse(text)) return false;
          readStored(k, doc.root(), f);
        }
      } while (eat(','));
      if (!eat('}')) return false;
    }
    skipSpace();
    return i_ == s_.size();
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() && isJSONSpace(s_[i_])) ++i_;
  }
  bool eat(char c) {
    skipSpace();
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  // The text up to the next double quote, unchecked.
  bool quoted(std::string_view& out) {
    if (!eat('"')) return false;
    const std::size_t end = s_.find('"', i_);
    if (end == std::string_view::npos) return false;
    out = s_.substr(i_, end - i_);
    i_ = end + 1;
    return true;
  }
  bool plainString(std::string_view& out) {
    if (!eat('"')) return false;
    std::size_t end = s_.find('"', i_);
    if (end == std::string_view::npos) return false;
    std::string_view body = s_.substr(i_, end - i_);
    for (char c : body)
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
    out = body;
    i_ = end + 1;
    return true;
  }
  // A number, true, false or null up to the next separator, or an array with no string, array or
  // object inside.
  bool otherValue(std::string_view& out) {
    std::size_t from = i_;
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '[') {
      std::size_t end = s_.find(']', i_);
      if (end == std::string_view::npos ||
          s_.substr(i_ + 1, end - i_ - 1).find_first_of("[{\"") != std::string_view::npos)
        return false;
      i_ = end + 1;
    } else {
      while (i_ < s_.size() && s_[i_] != ',' && s_[i_] != '}' && !isJSONSpace(s_[i_])) ++i_;
    }
    out = s_.substr(from, i_ - from);
    return !out.empty();
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// ---- Descriptions -------------------------------------------------------------------------------

// The string held by a map's key, or nothing.
std::optional<std::string> stringAt(const jsonMap& m, std::string_view key) {
  auto it = m.find(std::string(key));
  if (it == m.end()) return std::nullopt;
  return rawString(it->second);
}

// The non-empty string value of key found in the most maps; among equally frequent values the one
// first in byte order. Empty when no map has one.
std::string mostFrequent(std::span<const jsonMap> maps, std::string_view key) {
  std::map<std::string, int> counts;
  for (const jsonMap& m : maps) {
    auto s = stringAt(m, key);
    if (s && !s->empty()) ++counts[std::move(*s)];
  }
  const std::string* best = nullptr;
  int bestCount = 0;
  for (const auto& [value, count] : counts) {
    if (count > bestCount) best = &value, bestCount = count;  // strictly more: ties keep the first
  }
  return best ? *best : std::string();
}

// The number of maps whose "with" list holds the word.
int withCount(std::span<const jsonMap> maps, std::string_view word) {
  int n = 0;
  for (const jsonMap& m : maps) {
    auto it = m.find("with");
    if (it == m.end()) continue;
    json::Document doc;
    if (!doc.parse(it->second.text)) continue;
    json::Node list = doc.root();
    if (list.kind() != json::Node::Kind::array) continue;
    for (std::size_t i = 0, size = list.size(); i < size; ++i) {
      json::Node e = list.at(i);
      if (e.kind() == json::Node::Kind::string && e.str() == word) {
        ++n;
        break;
      }
    }
  }
  return n;
}

// A companion seen in at least one map and in at least a third of them: a dog met once in three
// sightings belongs to the description, one met once in four does not.
bool oftenWith(std::span<const jsonMap> maps, std::string_view word) {
  int n = withCount(maps, word);
  return n >= 1 && static_cast<std::size_t>(n) * 3 >= maps.size();
}

std::string describeAnimal(std::string_view sub, std::span<const jsonMap> maps) {
  if (std::string group = mostFrequent(maps, "group"); !group.empty()) return lowerASCII(group);
  std::string colour = mostFrequent(maps, "colour");
  std::string colour2 = mostFrequent(maps, "colour2");
  // Without a main colour the second stands alone: joining would read "and white dog".
  if (!colour2.empty() && colour2 != colour) colour = colour.empty() ? colour2 : colour + " and " + colour2;
  std::string text = colour + " " + (sub.empty() ? std::string("animal") : lowerASCII(sub));
  return std::string(trimSpaceASCII(text));
}

std::string describePerson(std::span<const jsonMap> maps) {
  std::vector<std::string> parts;
  if (std::string clothes = mostFrequent(maps, "clothes"); !clothes.empty()) {
    clothes[0] = lowerASCII(clothes[0]);
    parts.push_back(std::move(clothes));
  } else if (std::string upper = mostFrequent(maps, "upper"); !upper.empty()) {
    parts.push_back(upper + " top");
  }
  for (std::string_view pet : {"dog", "cat"}) {
    if (oftenWith(maps, pet)) {
      parts.push_back("with a " + std::string(pet));
      break;
    }
  }
  if (oftenWith(maps, "bike")) parts.push_back("on a bike");
  std::string text;
  for (const std::string& p : parts) {
    if (!text.empty()) text += ", ";
    text += p;
  }
  return text;
}

std::string describeVehicle(std::string_view sub, std::span<const jsonMap> maps) {
  std::string type = sub.empty() ? std::string("car") : lowerASCII(sub);
  if (type != "motorbike" && mostFrequent(maps, "vtype") == "van") type = "van";
  std::string text = mostFrequent(maps, "colour") + " " + type;
  return std::string(trimSpaceASCII(text));
}

}  // namespace

matchParams applyTuned(matchParams p, const TunedParams& t) {
  if (t.Off) return p;
  applySignal(t, "face", p.FaceSure, p.FaceMaybe);
  applySignal(t, "look", p.ReidSure, p.ReidMaybe);
  applySignal(t, "car", p.CarSure, p.CarMaybe);
  applySignal(t, "pet", p.PetSure, p.PetMaybe);
  return p;
}

jsonMap jsonOf(std::string_view text) {
  jsonMap m;
  if (trimSpaceASCII(text).empty()) return m;
  if (!json::decode(text, m)) return {};
  return m;
}

std::optional<std::string> rawString(const json::Raw& v) {
  std::string_view t = v.text;
  // Most values are short plain strings, read without a parse: printable ASCII with no escapes.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    std::string_view inner = t.substr(1, t.size() - 2);
    bool plain =
        std::all_of(inner.begin(), inner.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (plain) return std::string(inner);
  }
  json::Document doc;
  if (!doc.parse(t) || doc.root().kind() != json::Node::Kind::string) return std::nullopt;
  return std::string(doc.root().str());
}

std::string vecBase64(std::span<const float> v) {
  std::string_view bytes(reinterpret_cast<const char*>(v.data()), v.size() * 4);
  if constexpr (std::endian::native == std::endian::little) {
    return base64Encode(bytes);
  } else {
    std::string swapped(bytes);
    for (std::size_t i = 0; i < swapped.size(); i += 4) {
      std::swap(swapped[i], swapped[i + 3]);
      std::swap(swapped[i + 1], swapped[i + 2]);
    }
    return base64Encode(swapped);
  }
}

Result<std::vector<float>> vecFromJSON(std::string_view jsonValue) {
  json::Document doc;
  if (auto st = doc.parse(jsonValue); !st) return fail(st.error());
  return vecFromNode(doc.root());
}

std::string storedFeatJSON(const subjectFeat& f) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  writeVec(w, "face", f.Face);
  writeVec(w, "reid", f.Reid);
  writeVec(w, "hist", f.Hist);
  writeVec(w, "attr", f.Attr);
  writeVec(w, "shape", f.Shape);
  if (f.Aspect != 0) w.key("aspect"), w.value(f.Aspect);
  if (f.Size != 0) w.key("size"), w.value(f.Size);
  if (f.Px != 0) w.key("px"), w.value(f.Px);
  if (f.FacePx != 0) w.key("facePx"), w.value(f.FacePx);
  if (!f.FaceBox.empty()) {
    w.key("faceBox");
    w.beginArray();
    for (double x : f.FaceBox) w.value(x);
    w.endArray();
  }
  writeVec(w, "wear", f.Wear);
  w.endObject();
  return out;
}

subjectFeat storedFeatFrom(std::string_view text) {
  subjectFeat f;
  if (storedScan(text).read(f)) return f;
  f = subjectFeat{};
  json::Document doc;
  if (!doc.parse(text)) return f;
  json::Node root = doc.root();
  if (root.kind() != json::Node::Kind::object) return f;
  std::size_t hint = 0;
  for (std::size_t i = 0, size = root.size(); i < size; ++i) {
    std::size_t k = json::findField(kStoredKeys.data(), kStoredKeys.size(), root.keyAt(i), hint);
    if (k == kStoredKeys.size()) continue;
    hint = k + 1;
    readStored(k, root.at(i), f);
  }
  return f;
}

std::pair<std::string, std::string> describe(std::string_view kind, std::string_view sub,
                                             std::span<const jsonMap> attrs) {
  if (kind == "animal") return {describeAnimal(sub, attrs), {}};
  if (kind == "person") return {describePerson(attrs), {}};
  std::string plate = mostFrequent(attrs, "plate");
  if (kind == "vehicle") return {describeVehicle(sub, attrs), std::move(plate)};
  return {{}, std::move(plate)};
}

}  // namespace wv
