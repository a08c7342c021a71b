#include "streams/engine_config.h"

#include <algorithm>
#include <exception>
#include <iterator>

#include <yaml-cpp/yaml.h>

#include "base/text.h"

namespace wv {

// ---- YAML scalars -----------------------------------------------------------------------------------
//
// The plain texts a YAML 1.1 reader resolves to something other than a string, letter case ignored:
//   words     "", ~, y, yes, n, no, true, false, on, off, null
//   integers  [-+]? ( 0b[01_]+ | 0o?[0-7_]+ | 0x[0-9a-f_]+ | [0-9][0-9_]* | [1-9][0-9_]*(:[0-5]?[0-9])+ )
//   decimals  [-+]? ([0-9][0-9_]*)? . [0-9_]* (e[-+]?[0-9]+)?  |  [-+]? [0-9][0-9_]* e[-+]?[0-9]+
//   base 60   [-+]? [0-9][0-9_]* (:[0-5]?[0-9])+ . [0-9_]*  |  [-+]? .inf  |  .nan
//   dates     [0-9]{4}-[0-9]{1,2}-[0-9]{1,2}, alone or followed by T, t or a blank and any rest of the line
// Each form is read by one pass over the text, so a text of any length costs its length and nothing
// more (a regular expression engine that backtracks by recursion runs out of stack on long input).

namespace {

class Scan {
 public:
  explicit Scan(std::string_view s) : s_(s) {}
  bool end() const { return i_ == s_.size(); }
  // Takes one character of the set (letters compared without case).
  template <class Pred>
  bool one(Pred p) {
    if (end() || !p(lowerASCII(s_[i_]))) return false;
    ++i_;
    return true;
  }
  bool one(char c) {
    return one([c](char x) { return x == c; });
  }
  // Takes every following character of the set; gives how many.
  template <class Pred>
  std::size_t many(Pred p) {
    std::size_t from = i_;
    while (one(p)) {
    }
    return i_ - from;
  }
  std::string_view rest() const { return s_.substr(i_); }

 private:
  std::string_view s_;
  std::size_t i_ = 0;
};

constexpr bool digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool digitU(char c) { return digit(c) || c == '_'; }

// (:[0-5]?[0-9])+ : one or more groups of a colon and one digit, or two whose first is 0 to 5.
bool sexagesimal(Scan& sc) {
  std::size_t groups = 0;
  while (sc.one(':')) {
    std::string_view r = sc.rest();
    std::size_t n = 0;
    while (n < r.size() && digit(r[n])) ++n;
    if (n == 0 || n > 2 || (n == 2 && r[0] > '5')) return false;
    for (std::size_t k = 0; k < n; ++k) sc.one(digit);
    ++groups;
  }
  return groups > 0;
}

// [eE][-+]?[0-9]+
bool exponent(Scan& sc) {
  if (!sc.one('e')) return false;
  sc.one([](char c) { return c == '-' || c == '+'; });
  return sc.many(digit) > 0;
}

bool word(std::string_view s) {
  static constexpr std::string_view kWords[] = {"", "~", "y", "yes", "n", "no", "true", "false", "on", "off", "null"};
  return std::any_of(std::begin(kWords), std::end(kWords), [&](std::string_view w) { return equalFoldASCII(s, w); });
}

bool date(std::string_view s) {
  Scan sc(s);
  if (sc.many(digit) != 4 || !sc.one('-')) return false;
  std::size_t month = sc.many(digit);
  if (month < 1 || month > 2 || !sc.one('-')) return false;
  std::size_t day = sc.many(digit);
  if (day < 1 || day > 2) return false;
  if (sc.end()) return true;
  if (!sc.one([](char c) { return c == 't' || c == ' '; })) return false;
  return sc.rest().find_first_of("\r\n") == std::string_view::npos;
}

// The numeric forms after their optional sign.
bool number(std::string_view t) {
  auto whole = [&](auto form) {
    Scan sc(t);
    return form(sc) && sc.end();
  };
  auto inSet = [](std::string_view set) { return [set](char c) { return set.find(c) != std::string_view::npos; }; };
  return whole([&](Scan& sc) { return sc.one('0') && sc.one('b') && sc.many(inSet("01_")) > 0; }) ||
         whole([&](Scan& sc) { return sc.one('0') && (sc.one('o'), sc.many(inSet("01234567_")) > 0); }) ||
         whole([&](Scan& sc) { return sc.one('0') && sc.one('x') && sc.many(inSet("0123456789abcdef_")) > 0; }) ||
         whole([&](Scan& sc) { return sc.one(digit) && (sc.many(digitU), true); }) ||
         whole([&](Scan& sc) { return sc.one(inSet("123456789")) && (sc.many(digitU), sexagesimal(sc)); }) ||
         whole([&](Scan& sc) {
           if (sc.one(digit)) sc.many(digitU);
           if (!sc.one('.')) return false;
           sc.many(digitU);
           Scan ahead = sc;
           if (exponent(ahead)) sc = ahead;
           return true;
         }) ||
         whole([&](Scan& sc) { return sc.one(digit) && (sc.many(digitU), exponent(sc)); }) ||
         whole([&](Scan& sc) { return sc.one(digit) && (sc.many(digitU), sexagesimal(sc)) && sc.one('.') && (sc.many(digitU), true); }) ||
         equalFoldASCII(t, ".inf");
}

}  // namespace

bool yamlNeedsQuotes(std::string_view s) {
  if (word(s) || date(s) || equalFoldASCII(s, ".nan")) return true;
  std::string_view t = s;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) t.remove_prefix(1);
  return number(t);
}

// ---- The file -------------------------------------------------------------------------------------

namespace {

// Texts a YAML reader would take for something else are written in double quotes; the emitter itself
// quotes what YAML's syntax requires. The rest is plain.
void emitText(YAML::Emitter& e, const std::string& s) {
  if (yamlNeedsQuotes(s)) e << YAML::DoubleQuoted;
  e << s;
}

}  // namespace

// The API has no "origin": browsers reach the engine only through the server's proxy, and a
// cross-origin API would let any page open on this machine read the stream list with its passwords.
Result<std::string> renderEngineConfig(const StreamMap& streams, const EngineConfig& in) {
  try {
    YAML::Emitter e;
    e.SetIndent(4);
    auto pair = [&](const std::string& k, const std::string& v) {
      emitText(e, k);
      e << YAML::Value;
      emitText(e, v);
    };
    e << YAML::BeginMap;
    e << YAML::Key << "api" << YAML::Value << YAML::BeginMap << YAML::Key;
    pair("listen", in.api);
    e << YAML::EndMap;
    e << YAML::Key << "ffmpeg" << YAML::Value << YAML::BeginMap << YAML::Key;
    pair("bin", in.ffmpeg);
    e << YAML::EndMap;
    e << YAML::Key << "log" << YAML::Value << YAML::BeginMap << YAML::Key;
    pair("format", "text");
    e << YAML::Key;
    pair("level", "warn");
    e << YAML::EndMap;
    e << YAML::Key << "rtsp" << YAML::Value << YAML::BeginMap << YAML::Key;
    pair("default_query", "video&audio");
    e << YAML::Key;
    pair("listen", in.rtspListen);
    e << YAML::EndMap;
    e << YAML::Key << "srtp" << YAML::Value << YAML::BeginMap << YAML::Key;
    pair("listen", "");
    e << YAML::EndMap;
    e << YAML::Key << "streams" << YAML::Value << YAML::BeginMap;
    for (const auto& [name, sources] : streams) {
      e << YAML::Key;
      emitText(e, name);
      e << YAML::Value << YAML::BeginSeq;
      for (const auto& s : sources) emitText(e, s);
      e << YAML::EndSeq;
    }
    e << YAML::EndMap;
    e << YAML::Key << "webrtc" << YAML::Value << YAML::BeginMap;
    e << YAML::Key << "candidates" << YAML::Value << YAML::BeginSeq;
    for (const auto& c : in.candidates) emitText(e, c);
    e << YAML::EndSeq;
    e << YAML::Key;
    pair("listen", in.webrtcListen);
    e << YAML::EndMap;
    e << YAML::EndMap;
    if (!e.good()) return fail("go2rtc.yaml: {}", e.GetLastError());
    std::string out = e.c_str();
    out += '\n';
    return out;
  } catch (const std::exception& ex) {
    return fail("go2rtc.yaml: {}", ex.what());
  }
}

}  // namespace wv
