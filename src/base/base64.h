// Base64 in its four usual forms: the standard and the URL-safe alphabet, each with "=" padding
// or without it (RFC 4648). Web push keys and signatures use the unpadded URL-safe form.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace wv {

enum class Base64 : unsigned char {
  standard,     // A-Z a-z 0-9 + /, padded with "="
  rawStandard,  // the same without padding
  url,          // A-Z a-z 0-9 - _, padded with "="
  rawURL,       // the same without padding
};

std::string base64Encode(std::string_view data, Base64 form = Base64::standard);
// The same appended to out, written in place (a large picture's text is made once, with no copy).
void base64Append(std::string& out, std::string_view data, Base64 form = Base64::standard);

// Decodes text of exactly that form: padding must be there (padded forms) or absent (raw forms),
// and anything outside the form's alphabet, white space included, is refused with
// "illegal base64 data at input byte N". Unused low bits of the last character are ignored.
Result<std::string> base64Decode(std::string_view text, Base64 form = Base64::standard);
// The same written straight into a buffer of the caller's (a long list of numbers lands in its own
// storage with no copy): `size` is what the text decodes to, and the buffer must hold that many bytes.
struct Base64Span {
  std::string_view body;  // the text without its padding
  std::size_t size = 0;   // bytes it decodes to
};
Result<Base64Span> base64Measure(std::string_view text, Base64 form = Base64::standard);
Status base64DecodeInto(const Base64Span& text, char* out, Base64 form = Base64::standard);

}  // namespace wv
