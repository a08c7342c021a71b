/*
 * Decodes, trims, cuts, quotes and capitalises UTF-8 text. Trimming, quoting and capitalising all
 * read through nextCodePoint, which leaves the index alone on malformed input, so each caller
 * decides what a bad byte means: trimming stops there, quoting escapes it, capitalising returns
 * the text as it was. Cutting does not decode; it only looks at the bits that mark continuation
 * bytes.
 */
#include "base/utf8.h"

#include <locale>

#include <fmt/core.h>

#include "base/text.h"

namespace wv {

// Decodes the UTF-8 sequence at s[i]; gives the code point and advances i, or nullopt (i unchanged)
// for a malformed, overlong or surrogate sequence.
std::optional<char32_t> nextCodePoint(std::string_view s, std::size_t& i) {
  // The caller must pass i < s.size(); an empty rest is not checked for here.
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t n;
  char32_t cp;
  char32_t min;
  // The lead byte gives the length, its own payload bits and the smallest value that length may
  // carry. For C3 A9: n = 2, cp = 3, then (3 << 6) | 0x29 = 0xE9, which is at least 0x80 and so
  // accepted.
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (i + n > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < n; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // A value below min was written longer than needed: C0 AF decodes to 0x2F, which fits in one
  // byte, and is refused. Four bytes can also carry values past 0x10FFFF.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += n;
  return cp;
}

// White space as Unicode counts it (the ASCII blanks, U+0085, U+00A0 and the space separators).
bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimCodePoints(std::string_view s, bool (*strip)(char32_t)) {
  while (!s.empty()) {
    std::size_t i = 0;
    auto c = nextCodePoint(s, i);
    if (!c || !strip(*c)) break;
    s.remove_prefix(i);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last code point.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    auto c = nextCodePoint(s, i);
    // The decoded character must reach exactly to the end. For a space followed by a stray 0x80,
    // the step back lands on the space and i ends one short of the size, so the bad byte is not
    // stripped along with it.
    if (!c || i != s.size() || !strip(*c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view cutUTF8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  std::size_t n = max;
  // s[n] is the first byte left out, and n stays below s.size(). A character has at most 3
  // continuation bytes, so 3 steps reach its lead byte: 61 C3 A9 cut at 2 steps from A9 back to C3
  // and keeps only 61.
  for (int i = 0; i < 3 && n > 0 && continuation(n); ++i) --n;
  if (continuation(n)) n = max;
  return s.substr(0, n);
}

namespace {

// Code points above ASCII that are shown escaped: controls, separators and spaces other than the
// ASCII one, format characters, private use and non-characters.
bool unprintable(char32_t r) {
  return (r >= 0x80 && r <= 0xA0) || r == 0xAD || (r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD ||
         r == 0x70F || r == 0x1680 || r == 0x180E || (r >= 0x2000 && r <= 0x200F) ||
         (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 ||
         (r >= 0xE000 && r <= 0xF8FF) || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE ||
         r == 0xFFFF || (r >= 0xE0000 && r <= 0xE007F) || r >= 0xF0000;
}

}  // namespace

std::string quoteText(std::string_view text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    std::optional<char32_t> c = nextCodePoint(text, i);
    if (!c) {
      // Only one byte is escaped and decoding resumes at the next, so valid text after a bad byte
      // still shows as itself.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[at]));
      i = at + 1;
      continue;
    }
    const char32_t r = *c;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < 0x20 || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r >= 0x80 && unprintable(r)) {
          out += r < 0x10000 ? fmt::format("\\u{:04x}", static_cast<unsigned>(r))
                             : fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        } else {
          out.append(text.substr(at, i - at));
        }
    }
  }
  out += '"';
  return out;
}

// Expects a valid code point, as nextCodePoint gives; it does no check of its own. U+20AC takes
// the three-byte branch: E0 | 2, 80 | 2, 80 | 2C, which is E2 82 AC.
void appendUTF8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// Unicode simple upper-casing through the C library's UTF-8 locale (the process's own locale may be
// plain "C", which knows only ASCII).
char32_t upperChar(char32_t c) {
  // Built once, on the first call, and never freed. The constructor throws where the system lacks
  // this locale; the null pointer then leaves ASCII-only upper-casing.
  static const std::locale* utf8 = []() -> const std::locale* {
    try {
      return new std::locale("C.UTF-8");
    } catch (...) {
      return nullptr;
    }
  }();
  if (!utf8) return c < 0x80 ? static_cast<char32_t>(upperASCII(static_cast<char>(c))) : c;
  return static_cast<char32_t>(std::use_facet<std::ctype<wchar_t>>(*utf8).toupper(static_cast<wchar_t>(c)));
}

std::string capitalised(std::string_view text) {
  if (text.empty()) return {};
  std::size_t i = 0;
  auto c = nextCodePoint(text, i);
  if (!c) return std::string(text);
  std::string out;
  // The upper-case form can take more bytes than the original, such as U+0250 (two bytes) becoming
  // U+2C6F (three).
  out.reserve(text.size() + 2);
  appendUTF8(out, upperChar(*c));
  out.append(text.substr(i));
  return out;
}

}  // namespace wv
