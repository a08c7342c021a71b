// The rules every comparison of number plates goes through: readers, the owner and the plate models
// write a plate with blanks, dashes, lower case and letters that look like digits, so plates are
// cleaned, folded into a key, compared with one change allowed, and two reads judged against each
// other with their confidences. Pure functions.
#pragma once

#include <string>
#include <string_view>

namespace wv {

// The text upper-cased (each character by its simple Unicode upper-case mapping, so "ı" becomes "I"
// and "ſ" becomes "S", while "ß", having no single upper-case letter, stays and is dropped), keeping
// only A-Z and 0-9 in order. Bytes that are not UTF-8 are dropped.
std::string cleanPlate(std::string_view text);

// The cleaned plate with "I" as "1" and "O" and "Q" as "0": what plates are compared by.
std::string plateKey(std::string_view text);

// Whether two plates are the same or nearly so: equal keys, or keys of at least 5 characters within one
// single-character change of each other. An empty key is never similar.
bool plateSimilar(std::string_view a, std::string_view b);

// Whether a cleaned plate of this text is usable: 3 to 8 characters.
bool plateUsable(std::string_view text);

// Two reads judged: 1 the same plate, -1 different, 0 cannot tell. 0 when either is not usable; 1 when
// similar; else -1 when both confidences are at least 0.75 (a confidence of exactly 0, meaning none was
// given, counts as 0.9), else 0.
int plateVerdict(std::string_view a, std::string_view b, double confA, double confB);

}  // namespace wv
