// Base64 in its four usual forms: the standard and the URL-safe alphabet, each with "=" padding
// or without it (RFC 4648). Web push keys and signatures use the unpadded URL-safe form.
#pragma once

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

}  // namespace wv
