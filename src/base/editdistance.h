// The edit distance of two byte strings, for comparisons that allow a misread character (plates).
#pragma once

#include <cstddef>
#include <string_view>

namespace wv {

// The number of single-byte insertions, deletions and substitutions that turn a into b.
std::size_t levenshtein(std::string_view a, std::string_view b);

}  // namespace wv
