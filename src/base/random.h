// Secure random identifiers: document ids, tokens, zone ids and the like.
#pragma once

#include <cstddef>
#include <string>

namespace wv {

// Fills buf with bytes from the system's secure random source. It cannot fail short of a broken kernel,
// in which case the process stops rather than hand out predictable tokens.
void randomBytes(void* buf, std::size_t n);

// n random bytes as 2n lower-case hexadecimal digits.
std::string randID(std::size_t n);

}  // namespace wv
