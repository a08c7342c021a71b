// Digests as text.
#pragma once

#include <string>
#include <string_view>

namespace wv {

// The SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// Whether two secrets are the same, in time that depends on neither: both are hashed first, so not even
// their lengths show. An empty secret matches nothing.
bool sameSecret(std::string_view a, std::string_view b);

}  // namespace wv
