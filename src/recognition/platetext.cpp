/*
 * Turns plate texts into A-Z and 0-9, folds look-alike characters and judges pairs of reads. Each
 * function cleans its own input, so raw text may be passed anywhere and cleaning twice changes
 * nothing.
 */
#include "recognition/platetext.h"

#include "base/editdistance.h"
#include "base/utf8.h"

namespace wv {

std::string cleanPlate(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = nextCodePoint(text, i);
    if (!c) {
      ++i;  // not UTF-8: dropped
      continue;
    }
    char32_t u = *c;
    if (u >= U'a' && u <= U'z') u = u - U'a' + U'A';
    else if (u == U'\u0131') u = U'I';  // dotless i
    else if (u == U'\u017F') u = U'S';  // long s
    if ((u >= U'A' && u <= U'Z') || (u >= U'0' && u <= U'9')) out += static_cast<char>(u);
  }
  return out;
}

std::string plateKey(std::string_view text) {
  std::string k = cleanPlate(text);
  // Folding replaces characters one for one, so key and cleaned text have equal lengths; votePlate
  // indexes both by the same position.
  for (char& c : k) {
    if (c == 'I') c = '1';
    else if (c == 'O' || c == 'Q') c = '0';
  }
  return k;
}

bool plateSimilar(std::string_view a, std::string_view b) {
  const std::string ka = plateKey(a), kb = plateKey(b);
  if (ka.empty() || kb.empty()) return false;
  if (ka == kb) return true;
  // Short keys must match exactly: "AB12" and "AB13" differ, while "AB123" and "AB124" are one
  // edit apart and count as similar.
  return ka.size() >= 5 && kb.size() >= 5 && levenshtein(ka, kb) <= 1;
}

bool plateUsable(std::string_view text) {
  const std::size_t n = cleanPlate(text).size();
  return n >= 3 && n <= 8;
}

int plateVerdict(std::string_view a, std::string_view b, double confA, double confB) {
  if (!plateUsable(a) || !plateUsable(b)) return 0;
  if (plateSimilar(a, b)) return 1;
  if (confA == 0) confA = 0.9;
  if (confB == 0) confB = 0.9;
  return confA >= 0.75 && confB >= 0.75 ? -1 : 0;
}

}  // namespace wv
