// The lenient readers of AI answers. AIs asked for JSON still write yes as "Yes" or 1 and confidences as
// "85%", "85" or "high"; these read what they plainly mean and refuse the rest rather than guess.
#include "ai/answers.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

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

// The object of the JSON text cut out of an AI's answer, parsed into doc.
Result<json::Node> answerRoot(std::string_view answer, json::Document& doc) {
  auto object = answerObject(answer);
  if (!object) return fail(std::move(object.error()));
  if (auto st = doc.parse(*object); !st) return fail(std::move(st.error()));
  const json::Node root = doc.root();
  if (root.kind() != json::Node::Kind::object) return fail("the AI didn't return the expected format");
  return root;
}

// The member's text, or nothing when it is absent or not text.
std::optional<std::string_view> textOf(const std::optional<json::Node>& v) {
  if (!v || v->kind() != json::Node::Kind::string) return std::nullopt;
  return v->str();
}

// Runs of white space made one space, the ends trimmed.
std::string oneSpaced(std::string_view text) {
  std::string out;
  bool space = false;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    auto c = nextCodePoint(text, i);
    if (!c) ++i;
    if (c && isUnicodeSpace(*c)) {
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out.append(text.substr(start, i - start));
  }
  return out;
}

// The first max characters of text (a byte that is not UTF-8 counts as one), never cut inside one.
std::string_view firstChars(std::string_view text, std::size_t max) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max && i < text.size(); ++n)
    if (!nextCodePoint(text, i)) ++i;
  return text.substr(0, i);
}

// A text field of a description: one-spaced, the AI's words for "no idea" as nothing, cut to max
// characters.
std::string descText(const std::optional<json::Node>& v, std::size_t max) {
  auto text = textOf(v);
  if (!text) return {};
  std::string s = oneSpaced(*text);
  const std::string word = lowerASCII(s);
  if (word == "unknown" || word == "n/a" || word == "none") return {};
  if (std::string_view cut = firstChars(s, max); cut.size() < s.size()) s = std::string(trimUnicodeSpace(cut));
  return s;
}

// Words that guess at age, gender or origin: a description holding one is not kept. Each is matched
// with the spaces around it in " <description> " (lower case), so "woman" is not taken for "man".
constexpr std::string_view kRefusedPhrases[] = {
    " man ",     " woman ",     " boy ",         " girl ",     " male ",    " female ",    " old ",
    " elderly ", " young ",     " teen",         " asian ",    " african ", " caucasian ", " white man",
    " black man", " white woman", " black woman", " hispanic ", " indian ",  " lady ",      " guy ",
};

// The photo number that an element's "n" gives: a number truncated to a whole one, or a trimmed text
// that is a whole number; nothing when absent or unreadable.
std::optional<int64_t> photoNumber(const std::optional<json::Node>& v) {
  if (!v) return std::nullopt;
  if (v->kind() == json::Node::Kind::number) {
    double d = 0;
    if (!v->toDouble(d) || !std::isfinite(d)) return std::nullopt;
    d = std::trunc(d);
    // Far outside any grid either way; kept within int64 before converting.
    return static_cast<int64_t>(std::clamp(d, -1e15, 1e15));
  }
  if (auto text = textOf(v)) {
    std::string_view t = trimUnicodeSpace(*text);
    if (t.size() > 1 && t.front() == '+' && isDigitASCII(t[1])) t.remove_prefix(1);
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return std::nullopt;
    return n;
  }
  return std::nullopt;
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
  json::Document doc;
  auto parsed = answerRoot(answer, doc);
  if (!parsed) return fail(std::move(parsed.error()));
  const json::Node root = *parsed;
  auto same = anyBool(member(root, "same"));
  if (!same) return fail("the AI didn't say same or different");
  sameAnswer out{.Same = *same, .Confidence = anyConf(member(root, "confidence"))};
  if (auto reason = member(root, "reason"); reason && reason->kind() == json::Node::Kind::string)
    out.Reason = cleanReason(reason->str());
  return out;
}

Result<std::vector<photoAnswer>> parsePhotos(std::string_view answer, std::string_view key, int count) {
  json::Document doc;
  auto parsed = answerRoot(answer, doc);
  if (!parsed) return fail(std::move(parsed.error()));
  auto photos = member(*parsed, "photos");
  if (!photos || photos->kind() != json::Node::Kind::array) return fail("the AI didn't answer per photo");
  std::vector<photoAnswer> out;
  std::set<int64_t> answered;
  for (std::size_t i = 0; i < photos->size(); ++i) {
    const json::Node el = photos->at(i);
    if (el.kind() != json::Node::Kind::object) continue;
    const int64_t n = photoNumber(member(el, "n")).value_or(static_cast<int64_t>(i) + 1);
    if (n < 1 || n > count || answered.contains(n)) continue;
    auto yes = anyBool(member(el, key));
    if (!yes) continue;  // the number stays free for a later answer
    photoAnswer a{.N = static_cast<int>(n), .Yes = *yes, .Confidence = anyConf(member(el, "confidence"))};
    if (auto what = textOf(member(el, "what")))
      a.What = cleanReason(*what);
    else if (auto reason = textOf(member(el, "reason")))
      a.What = cleanReason(*reason);
    answered.insert(n);
    out.push_back(std::move(a));
  }
  std::sort(out.begin(), out.end(), [](const photoAnswer& x, const photoAnswer& y) { return x.N < y.N; });
  return out;
}

std::pair<descAnswer, Status> parseDesc(std::string_view answer) {
  json::Document doc;
  auto parsed = answerRoot(answer, doc);
  if (!parsed) return {descAnswer{}, fail(std::move(parsed.error()))};
  const json::Node root = *parsed;
  descAnswer d;
  d.Description = descText(member(root, "description"), 80);
  d.Colour = descText(member(root, "colour"), 20);
  if (d.Colour.empty()) d.Colour = descText(member(root, "color"), 20);
  d.Body = descText(member(root, "body"), 20);
  d.Make = descText(member(root, "make"), 24);
  d.Model = descText(member(root, "model"), 24);
  d.Species = descText(member(root, "species"), 24);
  d.Confidence = anyConf(member(root, "confidence"));
  d.Plate = normPlate(descText(member(root, "plate"), 16));
  if (d.Plate.size() < 2 || d.Plate.size() > 10) d.Plate.clear();
  const std::string spaced = " " + lowerASCII(d.Description) + " ";
  for (std::string_view phrase : kRefusedPhrases)
    if (spaced.find(phrase) != std::string::npos) {
      d.Description.clear();
      break;
    }
  if (d.Description.empty()) return {std::move(d), fail("the AI didn't give a usable description")};
  return {std::move(d), Status{}};
}

}  // namespace wv
