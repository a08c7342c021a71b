// The non-template half of the JSON binding: the writer (escaping, number format), the parser front
// (nlohmann's SAX parser filling a compact tree of our own), Go-style syntax error texts, and the
// scalar, raw and free-form conversions.
#include "base/json.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace wv::json {

namespace {

constexpr std::size_t kMaxDepth = 10000;                // nesting deeper than this is refused
constexpr std::size_t kMaxText = std::size_t{1} << 30;  // the tree indexes with 32 bits
constexpr int kMaxHugeNumbers = 16;                     // see parseText

constexpr char kHex[] = "0123456789abcdef";
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHigh = 0x8080808080808080ULL;

inline std::uint64_t hasZeroByte(std::uint64_t v) { return (v - kOnes) & ~v & kHigh; }

inline std::uint64_t load8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return w;
}

// True when any of the 8 bytes needs more than copying inside a JSON string.
inline bool needsEscape8(std::uint64_t w) {
  return ((w & kHigh) | ((w - kOnes * 0x20) & ~w & kHigh) | hasZeroByte(w ^ (kOnes * '"')) |
          hasZeroByte(w ^ (kOnes * '\\')) | hasZeroByte(w ^ (kOnes * '<')) |
          hasZeroByte(w ^ (kOnes * '>')) | hasZeroByte(w ^ (kOnes * '&'))) != 0;
}

// For each ASCII byte: 0 when it is copied, else the letter after the backslash ('u': \u00XX).
constexpr std::array<char, 128> kEscape = [] {
  std::array<char, 128> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\f'] = 'f';
  t['\n'] = 'n';
  t['\r'] = 'r';
  t['\t'] = 't';
  t['"'] = '"';
  t['\\'] = '\\';
  t['<'] = 'u';
  t['>'] = 'u';
  t['&'] = 'u';
  return t;
}();

// The length of the valid UTF-8 sequence at p, or 0 when the byte at p starts none (then only that
// byte is bad, as in Go's decoder: the following bytes are looked at afresh).
inline int utf8Len(const unsigned char* p, const unsigned char* end) {
  unsigned c = p[0];
  if (c < 0x80) return 1;
  std::ptrdiff_t avail = end - p;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return (avail >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c < 0xF0) {
    if (avail < 3) return 0;
    unsigned lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80) ? 3 : 0;
  }
  if (c < 0xF5) {
    if (avail < 4) return 0;
    unsigned lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return (p[1] >= lo && p[1] <= hi && (p[2] & 0xC0) == 0x80 && (p[3] & 0xC0) == 0x80) ? 4 : 0;
  }
  return 0;
}

// Grows out by up to n bytes that fill writes at the given place; fill gives how many it wrote.
template <class Fill>
inline void appendWith(std::string& out, std::size_t n, Fill fill) {
  std::size_t old = out.size();
  out.resize_and_overwrite(old + n, [&](char* p, std::size_t) { return old + fill(p + old); });
}

// The length of the prefix of s that goes into a JSON string as it stands.
inline std::size_t plainPrefix(std::string_view s) {
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const auto* p = b;
  const auto* end = b + s.size();
  while (end - p >= 8 && !needsEscape8(load8(p))) p += 8;
  while (p < end && *p < 0x80 && kEscape[*p] == 0) ++p;
  return static_cast<std::size_t>(p - b);
}

// Appends lead (if not 0), s as a JSON string, and trail (if not 0).
void appendQuoted(std::string& out, std::string_view s, char lead = 0, char trail = 0) {
  std::size_t plain = plainPrefix(s);
  std::size_t extra = (lead != 0) + (trail != 0);
  appendWith(out, plain + 2 + extra, [&](char* d) {
    char* o = d;
    if (lead) *o++ = lead;
    *o++ = '"';
    std::memcpy(o, s.data(), plain);
    o += plain;
    if (plain == s.size()) {
      *o++ = '"';
      if (trail) *o++ = trail;
    }
    return static_cast<std::size_t>(o - d);
  });
  if (plain == s.size()) return;

  // The rest, byte by byte where needed.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + plain;
  const auto* end = reinterpret_cast<const unsigned char*>(s.data()) + s.size();
  const auto* start = p;
  auto flush = [&] { out.append(reinterpret_cast<const char*>(start), p - start); };
  while (p < end) {
    while (end - p >= 8 && !needsEscape8(load8(p))) p += 8;
    if (p == end) break;
    unsigned c = *p;
    if (c < 0x80) {
      char e = kEscape[c];
      if (e == 0) {
        ++p;
        continue;
      }
      flush();
      if (e == 'u') {
        const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
        out.append(esc, 6);
      } else {
        const char esc[2] = {'\\', e};
        out.append(esc, 2);
      }
      start = ++p;
      continue;
    }
    int n = utf8Len(p, end);
    if (n == 0) {
      flush();
      out.append("\\ufffd", 6);
      start = ++p;
    } else if (n == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      flush();
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029", 6);
      p += 3;
      start = p;
    } else {
      p += n;
    }
  }
  flush();
  const char tail[2] = {'"', trail};
  out.append(tail, trail ? 2 : 1);
}

// Go's float format: shortest digits that read back to the same value, plain notation for
// 1e-6 <= |v| < 1e21, else exponent form with at least one exponent digit ("1e-7", "1e+21").
template <class F>
void appendFloat(std::string& out, F v, bool comma) {
  char buf[64];
  char* b = buf;
  if (comma) *b++ = ',';
  if (!std::isfinite(v)) {
    std::memcpy(b, "null", 4);
    out.append(buf, b + 4 - buf);
    return;
  }
  F a = std::fabs(v);
  bool exp = a != 0 && (a < F(1e-6) || a >= F(1e21));
  auto r = std::to_chars(b, buf + sizeof buf, v,
                         exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::size_t n = r.ptr - buf;
  if (exp && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

template <class I>
void appendInt(std::string& out, I v, bool comma = false) {
  appendWith(out, 24, [&](char* d) {
    char* b = d;
    if (comma) *b++ = ',';
    return static_cast<std::size_t>(std::to_chars(b, d + 24, v).ptr - d);
  });
}

int hex4(const unsigned char* p) {
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    unsigned c = p[i];
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
      d = (c | 0x20) - 'a' + 10;
    } else {
      return -1;
    }
    v = v * 16 + d;
  }
  return v;
}

// Go reads what a strict parser refuses: invalid UTF-8 (each bad byte becomes U+FFFD) and \u
// escapes of unpaired surrogates (each becomes U+FFFD). Repairs both in a copy; gives text itself
// when nothing needs repair, which is the common case and costs one quick pass.
std::string_view repairInput(std::string_view text, std::string& buf) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  const auto* start = p;
  bool copying = false;
  auto flush = [&] {
    if (!copying) {
      buf.clear();
      buf.reserve(text.size() + 16);
      copying = true;
    }
    buf.append(reinterpret_cast<const char*>(start), p - start);
  };
  while (p < end) {
    while (end - p >= 8) {
      std::uint64_t w = load8(p);
      if (((w & kHigh) | hasZeroByte(w ^ (kOnes * '\\'))) != 0) break;
      p += 8;
    }
    if (p == end) break;
    unsigned c = *p;
    if (c == '\\') {
      // Outside strings a backslash is a syntax error anyway, so escapes need no string tracking.
      int u = (end - p >= 6 && p[1] == 'u') ? hex4(p + 2) : -1;
      if (u < 0xD800 || u > 0xDFFF) {
        p += (end - p >= 2) ? 2 : 1;
        continue;
      }
      if (u <= 0xDBFF && end - p >= 12 && p[6] == '\\' && p[7] == 'u') {
        int lo = hex4(p + 8);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          p += 12;
          continue;
        }
      }
      flush();
      buf += "\\ufffd";
      p += 6;
      start = p;
      continue;
    }
    if (c < 0x80) {
      ++p;
      continue;
    }
    if (int n = utf8Len(p, end)) {
      p += n;
      continue;
    }
    flush();
    buf += "\xEF\xBF\xBD";
    start = ++p;
  }
  if (!copying) return text;
  flush();
  return buf;
}

// ---- Go's syntax error texts --------------------------------------------------------------------
//
// nlohmann reports where it stopped in its own words; the messages people see are Go's. So when a
// parse fails, this small copy of Go's scanner runs over the original text and names the first
// fault the way Go does. It runs only on failures.

class Scanner {
 public:
  // The message for the first fault of text, or "" when there is none. first: only the first value
  // counts (then empty input is "EOF" and a value cut short "unexpected EOF").
  static std::string check(std::string_view text, bool first) {
    Scanner s;
    for (char ch : text) {
      (s.*s.step_)(static_cast<unsigned char>(ch));
      if (first && s.endTop_) return "";
      if (!s.err_.empty()) return s.err_;
    }
    if (first) {
      (s.*s.step_)(' ');
      if (s.endTop_) return "";
      bool nonSpace = text.find_first_not_of(" \t\r\n") != std::string_view::npos;
      return nonSpace ? "unexpected EOF" : "EOF";
    }
    if (s.endTop_) return "";
    (s.*s.step_)(' ');
    if (s.endTop_ && s.err_.empty()) return "";
    if (s.err_.empty()) s.err_ = "unexpected end of JSON input";
    return s.err_;
  }

 private:
  enum Parse : unsigned char { kObjectKey, kObjectValue, kArrayValue };
  using Step = void (Scanner::*)(unsigned char);

  static bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
  static bool isHex(unsigned char c) {
    return isDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f');
  }

  // The byte as Go quotes it: the byte read as a code point, in single quotes.
  static std::string quoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    std::string q = "'";
    static constexpr char kShort[] = "abtnvfr";  // \a \b \t \n \v \f \r (7 to 13)
    if (c >= 7 && c <= 13) {
      q += '\\';
      q += kShort[c - 7];
    } else if (c < 0x20 || c == 0x7F) {
      q += "\\x";
      q += kHex[c >> 4];
      q += kHex[c & 0xF];
    } else if (c == '\\') {
      q += "\\\\";
    } else if (c < 0x80) {
      q += static_cast<char>(c);
    } else if (c < 0xA0 || c == 0xA0 || c == 0xAD) {  // not printable
      q += "\\u00";
      q += kHex[c >> 4];
      q += kHex[c & 0xF];
    } else {
      q += static_cast<char>(0xC0 | (c >> 6));
      q += static_cast<char>(0x80 | (c & 0x3F));
    }
    return q + "'";
  }

  void error(unsigned char c, std::string_view context) {
    step_ = &Scanner::stateError;
    err_ = "invalid character " + quoteChar(c) + " " + std::string(context);
  }
  void push(unsigned char c, Parse p) {
    stack_.push_back(p);
    if (stack_.size() > kMaxDepth) error(c, "exceeded max depth");
  }
  void pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      step_ = &Scanner::endTopState;
      endTop_ = true;
    } else {
      step_ = &Scanner::endValue;
    }
  }

  void stateError(unsigned char) {}
  void beginValueOrEmpty(unsigned char c) {
    if (isSpace(c)) return;
    if (c == ']') return endValue(c);
    beginValue(c);
  }
  void beginValue(unsigned char c) {
    if (isSpace(c)) return;
    switch (c) {
      case '{':
        step_ = &Scanner::beginStringOrEmpty;
        return push(c, kObjectKey);
      case '[':
        step_ = &Scanner::beginValueOrEmpty;
        return push(c, kArrayValue);
      case '"':
        step_ = &Scanner::inString;
        return;
      case '-':
        step_ = &Scanner::neg;
        return;
      case '0':
        step_ = &Scanner::zero;
        return;
      case 't':
        step_ = &Scanner::t;
        return;
      case 'f':
        step_ = &Scanner::f;
        return;
      case 'n':
        step_ = &Scanner::n;
        return;
    }
    if (c >= '1' && c <= '9') {
      step_ = &Scanner::one;
      return;
    }
    error(c, "looking for beginning of value");
  }
  void beginStringOrEmpty(unsigned char c) {
    if (isSpace(c)) return;
    if (c == '}') {
      stack_.back() = kObjectValue;
      return endValue(c);
    }
    beginString(c);
  }
  void beginString(unsigned char c) {
    if (isSpace(c)) return;
    if (c == '"') {
      step_ = &Scanner::inString;
      return;
    }
    error(c, "looking for beginning of object key string");
  }
  void endValue(unsigned char c) {
    if (stack_.empty()) {
      step_ = &Scanner::endTopState;
      endTop_ = true;
      return endTopState(c);
    }
    if (isSpace(c)) {
      step_ = &Scanner::endValue;
      return;
    }
    switch (stack_.back()) {
      case kObjectKey:
        if (c == ':') {
          stack_.back() = kObjectValue;
          step_ = &Scanner::beginValue;
          return;
        }
        return error(c, "after object key");
      case kObjectValue:
        if (c == ',') {
          stack_.back() = kObjectKey;
          step_ = &Scanner::beginString;
          return;
        }
        if (c == '}') return pop();
        return error(c, "after object key:value pair");
      case kArrayValue:
        if (c == ',') {
          step_ = &Scanner::beginValue;
          return;
        }
        if (c == ']') return pop();
        return error(c, "after array element");
    }
  }
  void endTopState(unsigned char c) {
    if (!isSpace(c)) error(c, "after top-level value");
  }
  void inString(unsigned char c) {
    if (c == '"') {
      step_ = &Scanner::endValue;
    } else if (c == '\\') {
      step_ = &Scanner::inStringEsc;
    } else if (c < 0x20) {
      error(c, "in string literal");
    }
  }
  void inStringEsc(unsigned char c) {
    switch (c) {
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case '\\':
      case '/':
      case '"':
        step_ = &Scanner::inString;
        return;
      case 'u':
        step_ = &Scanner::escU1;
        return;
    }
    error(c, "in string escape code");
  }
  void escHex(unsigned char c, Step next) {
    if (isHex(c)) {
      step_ = next;
      return;
    }
    error(c, "in \\u hexadecimal character escape");
  }
  void escU1(unsigned char c) { escHex(c, &Scanner::escU2); }
  void escU2(unsigned char c) { escHex(c, &Scanner::escU3); }
  void escU3(unsigned char c) { escHex(c, &Scanner::escU4); }
  void escU4(unsigned char c) { escHex(c, &Scanner::inString); }
  void neg(unsigned char c) {
    if (c == '0') {
      step_ = &Scanner::zero;
    } else if (c >= '1' && c <= '9') {
      step_ = &Scanner::one;
    } else {
      error(c, "in numeric literal");
    }
  }
  void one(unsigned char c) {
    if (isDigit(c)) return;
    zero(c);
  }
  void zero(unsigned char c) {
    if (c == '.') {
      step_ = &Scanner::dot;
    } else if (c == 'e' || c == 'E') {
      step_ = &Scanner::e;
    } else {
      endValue(c);
    }
  }
  void dot(unsigned char c) {
    if (isDigit(c)) {
      step_ = &Scanner::dot0;
      return;
    }
    error(c, "after decimal point in numeric literal");
  }
  void dot0(unsigned char c) {
    if (isDigit(c)) return;
    if (c == 'e' || c == 'E') {
      step_ = &Scanner::e;
      return;
    }
    endValue(c);
  }
  void e(unsigned char c) {
    if (c == '+' || c == '-') {
      step_ = &Scanner::eSign;
      return;
    }
    eSign(c);
  }
  void eSign(unsigned char c) {
    if (isDigit(c)) {
      step_ = &Scanner::e0;
      return;
    }
    error(c, "in exponent of numeric literal");
  }
  void e0(unsigned char c) {
    if (isDigit(c)) return;
    endValue(c);
  }
  void literal(unsigned char c, char want, std::string_view word, Step next) {
    if (c == static_cast<unsigned char>(want)) {
      step_ = next;
      return;
    }
    error(c, "in literal " + std::string(word) + " (expecting '" + want + "')");
  }
  void t(unsigned char c) { literal(c, 'r', "true", &Scanner::tr); }
  void tr(unsigned char c) { literal(c, 'u', "true", &Scanner::tru); }
  void tru(unsigned char c) { literal(c, 'e', "true", &Scanner::endValue); }
  void f(unsigned char c) { literal(c, 'a', "false", &Scanner::fa); }
  void fa(unsigned char c) { literal(c, 'l', "false", &Scanner::fal); }
  void fal(unsigned char c) { literal(c, 's', "false", &Scanner::fals); }
  void fals(unsigned char c) { literal(c, 'e', "false", &Scanner::endValue); }
  void n(unsigned char c) { literal(c, 'u', "null", &Scanner::nu); }
  void nu(unsigned char c) { literal(c, 'l', "null", &Scanner::nul); }
  void nul(unsigned char c) { literal(c, 'l', "null", &Scanner::endValue); }

  Step step_ = &Scanner::beginValue;
  std::vector<unsigned char> stack_;
  bool endTop_ = false;
  std::string err_;
};

// ---- Driving nlohmann's SAX parser --------------------------------------------------------------

using Sax = nlohmann::json;  // its SAX callback types

// What every handler shares: error details, the nesting limit, and numbers beyond double range.
struct SaxBase {
  // Numbers too large for a double, by their position among all numbers, with their text.
  const std::vector<std::pair<std::size_t, std::string>>* huge = nullptr;
  std::size_t nextHuge = 0;
  std::size_t numbers = 0;
  std::size_t depth = 0;
  int errId = 0;
  std::size_t errPos = 0;
  std::string errToken;
  std::string errWhat;

  void resetBase(const std::vector<std::pair<std::size_t, std::string>>* h) {
    huge = h;
    nextHuge = numbers = depth = 0;
    errId = 0;
  }
  // The text of a huge number standing at this place, or nullptr; counts the number.
  const std::string* hugeHere() {
    const std::string* r = nullptr;
    if (huge && nextHuge < huge->size() && (*huge)[nextHuge].first == numbers) {
      r = &(*huge)[nextHuge++].second;
    }
    ++numbers;
    return r;
  }
  bool enter() {
    if (depth >= kMaxDepth) return false;
    ++depth;
    return true;
  }
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    errId = ex.id;
    errPos = pos;
    errToken = token;
    std::string_view what = ex.what();
    if (auto b = what.find("] "); b != std::string_view::npos) what.remove_prefix(b + 2);
    errWhat = std::string(what);
    return false;
  }
};

// nlohmann writes the locale's decimal point into float texts; ours is always '.'.
std::string_view cleanNumber(const std::string& s, std::string& tmp) {
  if (s.find_first_not_of("0123456789+-eE.") == std::string::npos) return s;
  tmp = s;
  for (char& c : tmp) {
    if (!((c >= '0' && c <= '9') || c == '+' || c == '-' || c == 'e' || c == 'E')) c = '.';
  }
  return tmp;
}

// Parses text with handler h (which has reset(huge)). A number beyond double range makes nlohmann
// stop, while Go accepts it and only a target that must hold it fails; such a number is swapped
// for a stand-in 0 of the same length and the parse is run again, the handler being told where it
// stands and what it said. A few such numbers are handled; more fail the parse.
template <class H>
bool parseText(std::string_view text, bool strict, H& h) {
  if (text.starts_with("\xEF\xBB\xBF")) return false;  // nlohmann would skip a byte order mark
  std::string buf;
  std::string_view in = repairInput(text, buf);
  std::vector<std::pair<std::size_t, std::string>> huge;
  for (;;) {
    h.reset(&huge);
    bool ok = false;
    try {
      ok = Sax::sax_parse(in.begin(), in.end(), &h, Sax::input_format_t::json, strict);
    } catch (const std::exception& e) {
      h.errId = -1;
      h.errWhat = e.what();
    }
    if (ok) return true;
    if (h.errId != 406 || huge.size() >= kMaxHugeNumbers || h.errToken.empty()) return false;
    const std::string& tok = h.errToken;
    std::size_t at = h.errPos >= tok.size() ? h.errPos - tok.size() : std::string_view::npos;
    if (at == std::string_view::npos || in.substr(at, tok.size()) != tok) {
      at = in.rfind(tok, h.errPos);
      if (at == std::string_view::npos) return false;
    }
    if (in.data() != buf.data()) buf.assign(in);
    buf[at] = '0';
    std::fill(buf.begin() + at + 1, buf.begin() + at + tok.size(), ' ');
    in = buf;
    huge.emplace_back(h.numbers, tok);
  }
}

}  // namespace

// ---- The parsed tree ----------------------------------------------------------------------------

namespace detail {

enum NumKind : unsigned char { kInt, kUint, kFloat };

struct Item {
  std::uint32_t keyOff = 0, keyLen = 0;  // the member's key, when in an object
  std::uint32_t off = 0, len = 0;  // string or number text in the arena; children of a container
  Node::Kind kind = Node::Kind::null;
  NumKind num = kInt;
  bool b = false;
  union {
    std::int64_t i;
    std::uint64_t u;
    double d;
  };
  Item() : i(0) {}
};

struct Tree {
  std::vector<Item> items;          // in document order; items[0] is the root
  std::vector<std::uint32_t> kids;  // the children of each container, one run per container
  std::string arena;                // keys, strings and float texts
};

}  // namespace detail

namespace {

using detail::Item;
using detail::Tree;

const Tree& nullTree() {
  static const Tree t = [] {
    Tree x;
    x.items.emplace_back();
    return x;
  }();
  return t;
}

class TreeBuilder : public SaxBase {
 public:
  explicit TreeBuilder(Tree& t) : t_(t) {}

  void reset(const std::vector<std::pair<std::size_t, std::string>>* h) {
    resetBase(h);
    t_.items.clear();
    t_.kids.clear();
    t_.arena.clear();
    open_.clear();
    pending_.clear();
  }

  bool null() {
    add(Node::Kind::null);
    return true;
  }
  bool boolean(bool v) {
    add(Node::Kind::boolean).b = v;
    return true;
  }
  bool number_integer(Sax::number_integer_t v) {
    if (const std::string* h = hugeHere()) return addHuge(*h);
    Item& it = add(Node::Kind::number);
    it.num = detail::kInt;
    it.i = v;
    return true;
  }
  bool number_unsigned(Sax::number_unsigned_t v) {
    if (const std::string* h = hugeHere()) return addHuge(*h);
    Item& it = add(Node::Kind::number);
    it.num = detail::kUint;
    it.u = v;
    return true;
  }
  bool number_float(Sax::number_float_t v, const Sax::string_t& s) {
    ++numbers;
    std::string tmp;
    std::string_view text = cleanNumber(s, tmp);
    Item& it = add(Node::Kind::number);
    it.num = detail::kFloat;
    it.d = v;
    store(it, text);
    return true;
  }
  bool string(Sax::string_t& s) {
    Item& it = add(Node::Kind::string);
    store(it, s);
    return true;
  }
  bool binary(Sax::binary_t&) { return false; }
  bool start_object(std::size_t) { return open(Node::Kind::object); }
  bool start_array(std::size_t) { return open(Node::Kind::array); }
  bool key(Sax::string_t& k) {
    keyOff_ = static_cast<std::uint32_t>(t_.arena.size());
    keyLen_ = static_cast<std::uint32_t>(k.size());
    t_.arena += k;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

 private:
  Item& add(Node::Kind k) {
    auto idx = static_cast<std::uint32_t>(t_.items.size());
    Item& it = t_.items.emplace_back();
    it.kind = k;
    if (!open_.empty()) {
      pending_.push_back(idx);
      it.keyOff = keyOff_;
      it.keyLen = keyLen_;
    }
    return it;
  }
  bool addHuge(const std::string& text) {
    Item& it = add(Node::Kind::number);
    it.num = detail::kFloat;
    it.d = text.starts_with('-') ? -HUGE_VAL : HUGE_VAL;
    store(it, text);
    return true;
  }
  void store(Item& it, std::string_view s) {
    it.off = static_cast<std::uint32_t>(t_.arena.size());
    it.len = static_cast<std::uint32_t>(s.size());
    t_.arena += s;
  }
  bool open(Node::Kind k) {
    if (!enter()) return false;
    auto idx = static_cast<std::uint32_t>(t_.items.size());
    add(k);
    open_.push_back({idx, static_cast<std::uint32_t>(pending_.size())});
    return true;
  }
  bool close() {
    auto [idx, mark] = open_.back();
    open_.pop_back();
    --depth;
    Item& it = t_.items[idx];
    it.off = static_cast<std::uint32_t>(t_.kids.size());
    it.len = static_cast<std::uint32_t>(pending_.size() - mark);
    t_.kids.insert(t_.kids.end(), pending_.begin() + mark, pending_.end());
    pending_.resize(mark);
    return true;
  }

  Tree& t_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>>
      open_;                            // container item, first pending child
  std::vector<std::uint32_t> pending_;  // children of the open containers, innermost last
  std::uint32_t keyOff_ = 0, keyLen_ = 0;
};

}  // namespace

// Reaches into the Writer for the raw re-writer below.
struct RawWriter {
  static void number(Writer& w, std::string_view literal) { w.number(literal); }
  static bool& comma(Writer& w) { return w.comma_; }
};

namespace {

// Writes what it parses straight to a Writer: how Raw text is re-written on output. A failed
// attempt is undone by reset.
class RawWriterSax : public SaxBase {
 public:
  explicit RawWriterSax(Writer& w) : w_(w), mark_(w.out().size()), comma_(RawWriter::comma(w)) {}
  void reset(const std::vector<std::pair<std::size_t, std::string>>* h) {
    resetBase(h);
    w_.out().resize(mark_);
    RawWriter::comma(w_) = comma_;
  }
  bool null() {
    w_.null();
    return true;
  }
  bool boolean(bool v) {
    w_.value(v);
    return true;
  }
  bool number_integer(Sax::number_integer_t v) {
    if (const std::string* h = hugeHere()) {
      RawWriter::number(w_, *h);
    } else {
      w_.value(static_cast<long long>(v));
    }
    return true;
  }
  bool number_unsigned(Sax::number_unsigned_t v) {
    if (const std::string* h = hugeHere()) {
      RawWriter::number(w_, *h);
    } else {
      w_.value(static_cast<unsigned long long>(v));
    }
    return true;
  }
  bool number_float(Sax::number_float_t, const Sax::string_t& s) {
    ++numbers;
    std::string tmp;
    RawWriter::number(w_, cleanNumber(s, tmp));
    return true;
  }
  bool string(Sax::string_t& s) {
    w_.value(std::string_view(s));
    return true;
  }
  bool binary(Sax::binary_t&) { return false; }
  bool start_object(std::size_t) {
    if (!enter()) return false;
    w_.beginObject();
    return true;
  }
  bool start_array(std::size_t) {
    if (!enter()) return false;
    w_.beginArray();
    return true;
  }
  bool key(Sax::string_t& k) {
    w_.key(k);
    return true;
  }
  bool end_object() {
    --depth;
    w_.endObject();
    return true;
  }
  bool end_array() {
    --depth;
    w_.endArray();
    return true;
  }

 private:
  Writer& w_;
  std::size_t mark_;
  bool comma_;
};

}  // namespace

// ---- Writer -------------------------------------------------------------------------------------

void Writer::key(std::string_view k) {
  appendQuoted(out_, k, comma_ ? ',' : 0, ':');
  comma_ = false;
}

void Writer::null() {
  sep();
  out_ += "null";
  comma_ = true;
}

void Writer::value(bool b) {
  sep();
  out_ += b ? "true" : "false";
  comma_ = true;
}

#define WV_JSON_INT_VALUE(T)    \
  void Writer::value(T v) {     \
    appendInt(out_, v, comma_); \
    comma_ = true;              \
  }
WV_JSON_INT_VALUE(int)
WV_JSON_INT_VALUE(long)
WV_JSON_INT_VALUE(long long)
WV_JSON_INT_VALUE(unsigned)
WV_JSON_INT_VALUE(unsigned long)
WV_JSON_INT_VALUE(unsigned long long)
#undef WV_JSON_INT_VALUE

void Writer::value(double v) {
  appendFloat(out_, v, comma_);
  comma_ = true;
}

void Writer::value(float v) {
  appendFloat(out_, v, comma_);
  comma_ = true;
}

void Writer::value(std::string_view s) {
  appendQuoted(out_, s, comma_ ? ',' : 0);
  comma_ = true;
}

void Writer::value(const char* s) {
  if (s == nullptr) return null();
  value(std::string_view(s));
}

void Writer::number(std::string_view literal) {
  sep();
  out_ += literal;
  comma_ = true;
}

void Writer::raw(std::string_view jsonText) {
  if (jsonText.empty()) return null();
  RawWriterSax h(*this);
  if (!parseText(jsonText, true, h)) {
    h.reset(nullptr);
    null();
  }
}

// ---- Document and Node --------------------------------------------------------------------------

Document::Document() = default;
Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Status Document::parse(std::string_view text) { return parseImpl(text, false); }
Status Document::parseFirst(std::string_view text) { return parseImpl(text, true); }

Status Document::parseImpl(std::string_view text, bool first) {
  tree_.reset();
  if (text.size() >= kMaxText) return fail("json: text too large");
  auto tree = std::make_unique<Tree>();
  TreeBuilder b(*tree);
  // nlohmann's reader takes a NUL byte for the end of the text, so a whole text with one after its
  // value (a binary tail) would pass; no JSON text holds a NUL byte, and the scanner names it.
  const bool nul = !first && text.find('\0') != std::string_view::npos;
  if (parseText(text, !first, b) && !tree->items.empty() && !nul) {
    tree_ = std::move(tree);
    return {};
  }
  std::string msg = Scanner::check(text, first);
  if (msg.empty())
    msg = b.errId == 406 ? "json: too many numbers out of range" : "json: " + b.errWhat;
  return fail(std::move(msg));
}

Node Document::root() const { return Node(tree_ ? tree_.get() : &nullTree(), 0); }

namespace {

inline const Item& itemOf(const Tree* t, std::uint32_t i) { return t->items[i]; }

}  // namespace

Node::Kind Node::kind() const { return itemOf(t_, i_).kind; }

bool Node::boolean() const { return itemOf(t_, i_).b; }

std::string_view Node::str() const {
  const Item& it = itemOf(t_, i_);
  if (it.kind != Kind::string) return {};
  return std::string_view(t_->arena).substr(it.off, it.len);
}

bool Node::toInt(std::int64_t& out, std::int64_t lo, std::int64_t hi) const {
  const Item& it = itemOf(t_, i_);
  if (it.kind != Kind::number) return false;
  if (it.num == detail::kInt) {
    if (it.i < lo || it.i > hi) return false;
    out = it.i;
    return true;
  }
  if (it.num == detail::kUint) {
    if (hi < 0 || it.u > static_cast<std::uint64_t>(hi)) return false;
    out = static_cast<std::int64_t>(it.u);
    return lo <= out;
  }
  return false;  // "1.5", "1e3": not an integer literal
}

bool Node::toUint(std::uint64_t& out, std::uint64_t hi) const {
  const Item& it = itemOf(t_, i_);
  if (it.kind != Kind::number) return false;
  if (it.num == detail::kInt) {
    if (it.i < 0 || static_cast<std::uint64_t>(it.i) > hi) return false;
    out = static_cast<std::uint64_t>(it.i);
    return true;
  }
  if (it.num == detail::kUint) {
    if (it.u > hi) return false;
    out = it.u;
    return true;
  }
  return false;
}

namespace {

// Reads a number text as a float the way Go does: rounded once, straight from the digits (not
// through a double); beyond the type's range is a failure, below it gives 0 (or a subnormal).
bool parseFloatText(std::string_view s, float& out) {
  float v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc() && r.ptr == s.data() + s.size()) {
    out = v;
    return true;
  }
  if (r.ec != std::errc::result_out_of_range) return false;
  std::string z(s);
  float w = std::strtof(z.c_str(), nullptr);
  if (std::isinf(w)) return false;
  out = w;
  return true;
}

template <class F>
bool numberAs(const Tree* t, const Item& it, F& out) {
  if (it.kind != Node::Kind::number) return false;
  switch (it.num) {
    case detail::kInt:
      out = static_cast<F>(it.i);
      return true;
    case detail::kUint:
      out = static_cast<F>(it.u);
      return true;
    case detail::kFloat:
      if constexpr (std::is_same_v<F, double>) {
        if (!std::isfinite(it.d)) return false;  // beyond range
        out = it.d;  // read by the parser, correctly rounded
        return true;
      } else {
        return parseFloatText(std::string_view(t->arena).substr(it.off, it.len), out);
      }
  }
  return false;
}

}  // namespace

bool Node::toDouble(double& out) const { return numberAs(t_, itemOf(t_, i_), out); }
bool Node::toFloat(float& out) const { return numberAs(t_, itemOf(t_, i_), out); }

std::string Node::numberText() const {
  const Item& it = itemOf(t_, i_);
  std::string s;
  if (it.kind != Kind::number) return s;
  switch (it.num) {
    case detail::kInt:
      appendInt(s, it.i);
      break;
    case detail::kUint:
      appendInt(s, it.u);
      break;
    case detail::kFloat:
      s = t_->arena.substr(it.off, it.len);
      break;
  }
  return s;
}

std::size_t Node::size() const {
  const Item& it = itemOf(t_, i_);
  return (it.kind == Kind::array || it.kind == Kind::object) ? it.len : 0;
}

Node Node::at(std::size_t i) const { return Node(t_, t_->kids[itemOf(t_, i_).off + i]); }

std::string_view Node::keyAt(std::size_t i) const {
  const Item& c = itemOf(t_, t_->kids[itemOf(t_, i_).off + i]);
  return std::string_view(t_->arena).substr(c.keyOff, c.keyLen);
}

// Walks with a stack of its own rather than recursion: documents may nest 10000 deep, and the
// walk may run on a thread with a small stack. So do the free-form conversions below.
void Node::write(Writer& w) const {
  std::vector<std::pair<Node, std::size_t>> open;  // containers being written, next child
  auto emit = [&](Node n) {
    const Item& it = itemOf(n.t_, n.i_);
    switch (it.kind) {
      case Kind::null:
        w.null();
        return;
      case Kind::boolean:
        w.value(it.b);
        return;
      case Kind::number:
        switch (it.num) {
          case detail::kInt:
            w.value(static_cast<long long>(it.i));
            return;
          case detail::kUint:
            w.value(static_cast<unsigned long long>(it.u));
            return;
          case detail::kFloat:
            w.number(std::string_view(t_->arena).substr(it.off, it.len));
            return;
        }
        return;
      case Kind::string:
        w.value(n.str());
        return;
      case Kind::array:
        w.beginArray();
        break;
      case Kind::object:
        w.beginObject();
        break;
    }
    open.emplace_back(n, 0);
  };
  emit(*this);
  while (!open.empty()) {
    auto [n, i] = open.back();
    bool object = n.kind() == Kind::object;
    if (i == n.size()) {
      if (object) {
        w.endObject();
      } else {
        w.endArray();
      }
      open.pop_back();
      continue;
    }
    ++open.back().second;
    if (object) w.key(n.keyAt(i));
    emit(n.at(i));
  }
}

// ---- Decoding errors ----------------------------------------------------------------------------

namespace detail {

std::string intTypeName(bool isSigned, std::size_t bytes) {
  if (isSigned && bytes == sizeof(int)) return "int";
  return (isSigned ? "int" : "uint") + std::to_string(bytes * 8);
}

}  // namespace detail

namespace {

std::string boolName() { return "bool"; }
std::string float32Name() { return "float32"; }
std::string float64Name() { return "float64"; }
std::string stringName() { return "string"; }

const char* kindName(Node::Kind k) {
  switch (k) {
    case Node::Kind::null:
      return "null";
    case Node::Kind::boolean:
      return "bool";
    case Node::Kind::number:
      return "number";
    case Node::Kind::string:
      return "string";
    case Node::Kind::array:
      return "array";
    case Node::Kind::object:
      return "object";
  }
  return "value";
}

}  // namespace

void DecodeState::mismatch(Node n, TypeNameFn type) {
  if (!err_) record(kindName(n.kind()), type);
}

void DecodeState::badNumber(Node n, TypeNameFn type) {
  if (!err_) record("number " + n.numberText(), type);
}

void DecodeState::record(std::string what, TypeNameFn type) {
  std::string msg = "json: cannot unmarshal " + what + " into ";
  if (path_.empty()) {
    msg += "value";
  } else {
    msg += "field ";
    for (std::size_t i = 0; i < path_.size(); ++i) {
      if (i) msg += '.';
      msg += path_[i];
    }
  }
  msg += " of type ";
  msg += type();
  err_ = Error(std::move(msg));
}

Status DecodeState::status() const {
  if (err_) return std::unexpected(*err_);
  return {};
}

// ---- Scalars ------------------------------------------------------------------------------------

bool expectKind(Node n, Node::Kind k, DecodeState& ds, TypeNameFn type) {
  Node::Kind got = n.kind();
  if (got == k) return true;
  if (got != Node::Kind::null) ds.mismatch(n, type);
  return false;
}

void decodeBool(Node n, bool& v, DecodeState& ds) {
  if (expectKind(n, Node::Kind::boolean, ds, &boolName)) v = n.boolean();
}

bool decodeSigned(Node n, std::int64_t& v, std::int64_t lo, std::int64_t hi, DecodeState& ds,
                  TypeNameFn type) {
  if (!expectKind(n, Node::Kind::number, ds, type)) return false;
  if (n.toInt(v, lo, hi)) return true;
  ds.badNumber(n, type);
  return false;
}

bool decodeUnsigned(Node n, std::uint64_t& v, std::uint64_t hi, DecodeState& ds, TypeNameFn type) {
  if (!expectKind(n, Node::Kind::number, ds, type)) return false;
  if (n.toUint(v, hi)) return true;
  ds.badNumber(n, type);
  return false;
}

void decodeDouble(Node n, double& v, DecodeState& ds) {
  if (!expectKind(n, Node::Kind::number, ds, &float64Name)) return;
  if (!n.toDouble(v)) ds.badNumber(n, &float64Name);
}

void decodeFloat(Node n, float& v, DecodeState& ds) {
  if (!expectKind(n, Node::Kind::number, ds, &float32Name)) return;
  if (!n.toFloat(v)) ds.badNumber(n, &float32Name);
}

void decodeString(Node n, std::string& v, DecodeState& ds) {
  if (expectKind(n, Node::Kind::string, ds, &stringName)) v.assign(n.str());
}

void decodeRaw(Node n, Raw& v, DecodeState&) {
  v.text.clear();
  Writer w(v.text);
  n.write(w);
}

std::size_t findField(const std::string_view* keys, std::size_t n, std::string_view key,
                      std::size_t hint) {
  if (hint < n && keys[hint] == key) return hint;
  for (std::size_t i = 0; i < n; ++i) {
    if (keys[i] == key) return i;
  }
  auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c | 0x20 : c; };
  for (std::size_t i = 0; i < n; ++i) {
    std::string_view k = keys[i];
    if (k.size() != key.size()) continue;
    std::size_t j = 0;
    while (j < k.size() && lower(k[j]) == lower(key[j])) ++j;
    if (j == k.size()) return i;
  }
  return n;
}

// ---- Free-form values ---------------------------------------------------------------------------

namespace {

using Dyn = nlohmann::ordered_json;

Dyn numberToDynamic(Node n, DecodeState& ds) {
  std::int64_t i;
  std::uint64_t u;
  double d;
  if (n.toInt(i, std::numeric_limits<std::int64_t>::min(), -1)) return i;
  if (n.toUint(u, std::numeric_limits<std::uint64_t>::max())) return u;
  if (n.toDouble(d)) return d;
  ds.badNumber(n, &float64Name);
  return nullptr;
}

// Later duplicate keys replace earlier ones and keep the first one's place, as a map would.
// ordered_map finds keys by a linear search, so big objects get an index to stay linear overall.
Dyn toDynamic(Node root, DecodeState& ds) {
  using Index = std::unordered_map<std::string_view, std::size_t>;
  struct Frame {
    Node n;
    std::size_t next;
    Dyn* target;  // inside its parent's storage, which was reserved in full: it does not move
    bool keyed;   // a key was pushed on ds for it
    std::unique_ptr<Index> index;
  };
  std::vector<Frame> open;
  auto fill = [&](Node n, Dyn& slot, bool keyed) {
    switch (n.kind()) {
      case Node::Kind::null:
        slot = nullptr;
        break;
      case Node::Kind::boolean:
        slot = n.boolean();
        break;
      case Node::Kind::number:
        slot = numberToDynamic(n, ds);
        break;
      case Node::Kind::string:
        slot = std::string(n.str());
        break;
      case Node::Kind::array:
        slot = Dyn::array();
        slot.get_ref<Dyn::array_t&>().reserve(n.size());
        open.push_back({n, 0, &slot, keyed, nullptr});
        return;
      case Node::Kind::object:
        slot = Dyn::object();
        slot.get_ref<Dyn::object_t&>().reserve(n.size());
        open.push_back({n, 0, &slot, keyed, n.size() > 16 ? std::make_unique<Index>() : nullptr});
        return;
    }
    if (keyed) ds.pop();
  };
  Dyn result;
  fill(root, result, false);
  while (!open.empty()) {
    Frame& f = open.back();
    if (f.next == f.n.size()) {
      if (f.keyed) ds.pop();
      open.pop_back();
      continue;
    }
    std::size_t i = f.next++;
    Node child = f.n.at(i);
    if (f.target->is_array()) {
      auto& arr = f.target->get_ref<Dyn::array_t&>();
      fill(child, arr.emplace_back(), false);  // f is not used after fill: it may move
      continue;
    }
    auto& obj = f.target->get_ref<Dyn::object_t&>();
    std::string_view k = f.n.keyAt(i);
    std::size_t at = obj.size();
    if (f.index) {
      at = f.index->try_emplace(k, obj.size()).first->second;
    } else {
      for (std::size_t j = 0; j < obj.size(); ++j) {
        if ((obj.begin() + static_cast<std::ptrdiff_t>(j))->first == k) {
          at = j;
          break;
        }
      }
    }
    if (at == obj.size()) obj.emplace_back(std::string(k), nullptr);
    ds.push(k);
    fill(child, (obj.begin() + static_cast<std::ptrdiff_t>(at))->second, true);
  }
  return result;
}

}  // namespace

void decodeDynamic(Node n, nlohmann::ordered_json& v, DecodeState& ds) { v = toDynamic(n, ds); }

bool isEmptyDynamic(const nlohmann::ordered_json& v) { return v.is_null() || v.is_discarded(); }

void encodeDynamic(Writer& w, const nlohmann::ordered_json& root) {
  struct Frame {
    const Dyn* v;
    std::size_t next;
    std::vector<const Dyn::object_t::value_type*> members;  // objects: in key order
  };
  std::vector<Frame> open;
  auto emit = [&](const Dyn& v) {
    switch (v.type()) {
      case Dyn::value_t::boolean:
        w.value(v.get<bool>());
        return;
      case Dyn::value_t::number_integer:
        w.value(static_cast<long long>(v.get<Dyn::number_integer_t>()));
        return;
      case Dyn::value_t::number_unsigned:
        w.value(static_cast<unsigned long long>(v.get<Dyn::number_unsigned_t>()));
        return;
      case Dyn::value_t::number_float:
        w.value(v.get<double>());
        return;
      case Dyn::value_t::string:
        w.value(std::string_view(v.get_ref<const std::string&>()));
        return;
      case Dyn::value_t::array:
        w.beginArray();
        open.push_back({&v, 0, {}});
        return;
      case Dyn::value_t::object: {
        // Written like a map: keys in byte order.
        Frame f{&v, 0, {}};
        const auto& obj = v.get_ref<const Dyn::object_t&>();
        f.members.reserve(obj.size());
        for (const auto& kv : obj) f.members.push_back(&kv);
        std::sort(f.members.begin(), f.members.end(),
                  [](auto* a, auto* b) { return a->first < b->first; });
        w.beginObject();
        open.push_back(std::move(f));
        return;
      }
      default:
        w.null();
        return;  // null, discarded, binary
    }
  };
  emit(root);
  while (!open.empty()) {
    Frame& f = open.back();
    if (f.v->is_array()) {
      const auto& arr = f.v->get_ref<const Dyn::array_t&>();
      if (f.next == arr.size()) {
        w.endArray();
        open.pop_back();
        continue;
      }
      emit(arr[f.next++]);  // f is not used after emit: it may move
      continue;
    }
    if (f.next == f.members.size()) {
      w.endObject();
      open.pop_back();
      continue;
    }
    const auto* kv = f.members[f.next++];
    w.key(kv->first);
    emit(kv->second);
  }
}

}  // namespace wv::json
