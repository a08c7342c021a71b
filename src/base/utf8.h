// UTF-8 helpers: decoding and writing one character, Unicode white space, upper-casing a first letter,
// and cutting text at a character boundary.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wv {

// Decodes the UTF-8 sequence at s[i]; gives the code point and advances i, or nothing (i unchanged)
// for a malformed, overlong or surrogate sequence.
std::optional<char32_t> nextCodePoint(std::string_view s, std::size_t& i);

// White space as Unicode counts it (the ASCII blanks, U+0085, U+00A0 and the space separators).
bool isUnicodeSpace(char32_t c);

// Without the characters `strip` accepts at either end; bytes that are not UTF-8 are never stripped.
std::string_view trimCodePoints(std::string_view s, bool (*strip)(char32_t));

// Without Unicode white space at either end; bytes that are not UTF-8 are not white space.
inline std::string_view trimUnicodeSpace(std::string_view s) { return trimCodePoints(s, isUnicodeSpace); }

// The text in double quotes with backslash escapes, as Go's %q prints it: \" and \\, the short escapes
// of control characters, \xNN for other control bytes and bytes that are not UTF-8, \uNNNN or
// \UNNNNNNNN for code points that do not print.
std::string quoteText(std::string_view text);

// At most max bytes of s, cut before a character, never inside one (a stored half character would
// show as garbage). A run of more than 3 continuation bytes is not UTF-8 and is cut where it stands.
std::string_view cutUTF8(std::string_view s, std::size_t max);

// Appends the code point as UTF-8.
void appendUTF8(std::string& out, char32_t c);

// The code point upper-cased as Unicode's simple mapping has it (any alphabet the C library knows).
char32_t upperChar(char32_t c);

// The text with its first character upper-cased (a whole character, not only ASCII), the rest
// unchanged; a first byte that is not UTF-8 stays as it is.
std::string capitalised(std::string_view text);

}  // namespace wv
