// The lenient readers of AI answers. AIs asked for JSON still write yes as "Yes" or 1 and confidences as
// "85%", "85" or "high"; these read what they plainly mean and refuse the rest rather than guess.
#include "ai/answers.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "ai/requests.h"
#include "base/text.h"
#include "base/utf8.h"

namespace wv {
namespace {

constexpr std::size_t kReasonMax = 200;  // characters

// A plain decimal number ("85", "-0.5", "1e-2"). Words that the C library would also read as numbers
// ("inf", "nan", hexadecimal) are not numbers to an AI's reader.
std::optional<double> decimalNumber(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s)
    if (!isDigitASCII(c) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') return std::nullopt;
  if (s.front() == '+') s.remove_prefix(1);
  double v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

// The member of the object with that name; a name given twice counts by its last value, as a map would
// keep it.
std::optional<json::Node> member(json::Node object, std::string_view name) {
  std::optional<json::Node> found;
  for (std::size_t i = 0; i < object.size(); ++i)
    if (object.keyAt(i) == name) found = object.at(i);
  return found;
}

}  // namespace

std::optional<bool> anyBool(std::optional<json::Node> v) {
  if (!v) return std::nullopt;
  switch (v->kind()) {
    case json::Node::Kind::boolean:
      return v->boolean();
    case json::Node::Kind::number: {
      double d = 0;
      if (!v->toDouble(d)) return std::nullopt;
      return d != 0;
    }
    case json::Node::Kind::string: {
      const std::string word = lowerASCII(trimUnicodeSpace(v->str()));
      if (word == "1" || word == "y" || word == "yes" || word == "same" || word == "true") return true;
      if (word == "0" || word == "n" || word == "no" || word == "false" || word == "different") return false;
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

double anyConf(std::optional<json::Node> v) {
  if (!v) return 0.5;
  double c = 0;
  if (v->kind() == json::Node::Kind::number) {
    if (!v->toDouble(c) || !std::isfinite(c)) return 0.5;
  } else if (v->kind() == json::Node::Kind::string) {
    std::string_view text = trimUnicodeSpace(v->str());
    const bool percent = text.ends_with('%');
    if (percent) text = trimUnicodeSpace(text.substr(0, text.size() - 1));
    auto number = decimalNumber(text);
    if (!number) {
      const std::string word = lowerASCII(text);
      if (word == "high") return 0.9;
      if (word == "medium") return 0.6;
      if (word == "low") return 0.3;
      return 0.5;
    }
    c = percent ? *number / 100 : *number;
  } else {
    return 0.5;
  }
  if (c > 1 && c <= 100) c /= 100;  // a percentage without its sign
  return std::clamp(c, 0.0, 1.0);
}

std::string cleanReason(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool space = false;  // a run of white space waits to be written as one space
  bool cut = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    auto c = nextCodePoint(text, i);
    if (!c) ++i;  // a byte that is not UTF-8 is kept as it stands (the JSON writer replaces it)
    if (c && isUnicodeSpace(*c)) {
      space = !out.empty();
      continue;
    }
    const std::size_t need = space ? 2 : 1;
    if (chars + need > kReasonMax) {
      cut = true;
      break;
    }
    if (space) {
      out += ' ';
      ++chars;
      space = false;
    }
    out.append(text.substr(start, i - start));
    ++chars;
  }
  if (cut) {
    // The first 200 characters of the cleaned text: a space that fell on the 200th is one of them.
    if (chars < kReasonMax && space) out += ' ';
    out += "…";
  }
  return out;
}

Result<sameAnswer> parseSame(std::string_view answer) {
  auto object = answerObject(answer);
  if (!object) return fail(std::move(object.error()));
  json::Document doc;
  if (auto st = doc.parse(*object); !st) return fail(std::move(st.error()));
  const json::Node root = doc.root();
  if (root.kind() != json::Node::Kind::object) return fail("the AI didn't return the expected format");
  auto same = anyBool(member(root, "same"));
  if (!same) return fail("the AI didn't say same or different");
  sameAnswer out{.Same = *same, .Confidence = anyConf(member(root, "confidence"))};
  if (auto reason = member(root, "reason"); reason && reason->kind() == json::Node::Kind::string)
    out.Reason = cleanReason(reason->str());
  return out;
}

}  // namespace wv
