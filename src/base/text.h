// ASCII text helpers: letter case is only ever folded for ASCII, so a comparison can never match more
// than it should (keys, schemes, parameter names, camera ids are all ASCII).
#pragma once

#include <algorithm>
#include <charconv>
#include <string>
#include <string_view>

namespace wv {

constexpr bool isDigitASCII(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlnumASCII(char c) { return isDigitASCII(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr bool isHexASCII(char c) { return isDigitASCII(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

constexpr bool isSpaceASCII(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// s without its trailing slashes ("https://hub.example/" -> "https://hub.example").
constexpr std::string_view trimSlashesRight(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Without leading and trailing ASCII white space.
constexpr std::string_view trimSpaceASCII(std::string_view s) {
  while (!s.empty() && isSpaceASCII(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpaceASCII(s.back())) s.remove_suffix(1);
  return s;
}

// Without leading and trailing blanks and tabs (HTTP's optional white space, entries of a list).
constexpr std::string_view trimBlanksASCII(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

constexpr char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char upperASCII(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

inline std::string upperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = upperASCII(c);
  return out;
}

constexpr bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerASCII(x) == lowerASCII(y); });
}

constexpr bool startsWithFoldASCII(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && equalFoldASCII(s.substr(0, prefix.size()), prefix);
}

// The whole text as a decimal integer with an optional sign; 0 for anything else (empty, other
// characters, out of range), as a form or query value that is not a number counts.
template <class T = int>
T intOrZero(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  T v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() ? v : 0;
}

// The text upper-cased, keeping only A-Z and 0-9: a number plate as plates compare.
inline std::string normPlate(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    c = upperASCII(c);
    if ((c >= 'A' && c <= 'Z') || isDigitASCII(c)) out += c;
  }
  return out;
}

// Every occurrence of what in s replaced by with, left to right; the replacement is not searched again.
inline void replaceAll(std::string& s, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

}  // namespace wv
