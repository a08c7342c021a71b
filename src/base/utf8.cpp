#include "base/utf8.h"

namespace wv {

// Decodes the UTF-8 sequence at s[i]; gives the code point and advances i, or nullopt (i unchanged)
// for a malformed, overlong or surrogate sequence.
std::optional<char32_t> nextCodePoint(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t n;
  char32_t cp;
  char32_t min;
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

std::string_view trimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t i = 0;
    auto c = nextCodePoint(s, i);
    if (!c || !isUnicodeSpace(*c)) break;
    s.remove_prefix(i);
  }
  while (!s.empty()) {
    // Step back over continuation bytes to the start of the last code point.
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t i = start;
    auto c = nextCodePoint(s, i);
    if (!c || i != s.size() || !isUnicodeSpace(*c)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

std::string_view cutUTF8(std::string_view s, std::size_t max) {
  if (s.size() <= max) return s;
  auto continuation = [&](std::size_t i) { return (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; };
  std::size_t n = max;
  for (int i = 0; i < 3 && n > 0 && continuation(n); ++i) --n;
  if (continuation(n)) n = max;
  return s.substr(0, n);
}

}  // namespace wv
