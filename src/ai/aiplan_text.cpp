// Reading the agents' terminal output: plain text out of escape sequences, the meaningful tail of a
// screen, the device sign-in's link and code, and a Claude token.
#include <algorithm>
#include <array>
#include <string>

#include "ai/aiplan.h"
#include "base/text.h"
#include "base/utf8.h"

namespace wv {
namespace {

constexpr char kEsc = '\x1b';

// The prefixes of the vendor's sign-in tokens and of its API keys.
constexpr std::string_view kClaudeTokenPrefix = "sk-ant-oat";

bool isWordChar(char c) { return isAlnumASCII(c) || c == '_'; }
bool isTokenChar(char c) { return isAlnumASCII(c) || c == '_' || c == '-'; }
bool isCodeChar(char c) { return isDigitASCII(c) || (c >= 'A' && c <= 'Z'); }

// Each pass rewrites the whole text, in order, so one kind of sequence never hides another.
template <class Match>
std::string rewrite(std::string_view s, Match match) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == kEsc) {
      std::size_t used = match(s, i, out);
      if (used > 0) {
        i += used;
        continue;
      }
    }
    out += s[i++];
  }
  return out;
}

// ESC [ digits C: the cursor moves right, which a screen shows as spaces.
std::size_t cursorForward(std::string_view s, std::size_t i, std::string& out) {
  std::size_t k = i + 1;
  if (k >= s.size() || s[k] != '[') return 0;
  ++k;
  std::size_t digits = k;
  while (k < s.size() && isDigitASCII(s[k])) ++k;
  if (k >= s.size() || s[k] != 'C') return 0;
  long n = 1;
  if (k > digits) n = intOrZero<long>(s.substr(digits, std::min<std::size_t>(k - digits, 6)));
  out.append(static_cast<std::size_t>(std::clamp<long>(n, 1, 200)), ' ');
  return k + 1 - i;
}

// ESC ] ... BEL or ESC \ : an operating-system command (a title, a link target).
std::size_t osCommand(std::string_view s, std::size_t i, std::string&) {
  if (i + 1 >= s.size() || s[i + 1] != ']') return 0;
  for (std::size_t k = i + 2; k < s.size(); ++k) {
    if (s[k] == '\a') return k + 1 - i;
    if (s[k] == kEsc && k + 1 < s.size() && s[k + 1] == '\\') return k + 2 - i;
  }
  return 0;
}

// ESC [ parameters intermediates final: colours, cursor moves, clearing.
std::size_t controlSequence(std::string_view s, std::size_t i, std::string&) {
  std::size_t k = i + 1;
  if (k >= s.size() || s[k] != '[') return 0;
  ++k;
  while (k < s.size() && (isDigitASCII(s[k]) || std::string_view(";?<>=").find(s[k]) != std::string_view::npos)) ++k;
  while (k < s.size() && s[k] >= ' ' && s[k] <= '/') ++k;
  if (k >= s.size() || s[k] < '@' || s[k] > '~') return 0;
  return k + 1 - i;
}

// ESC ( x, ESC ) x: character sets; ESC = > 7 8: keypad modes and cursor saves.
std::size_t shortEscape(std::string_view s, std::size_t i, std::string&) {
  if (i + 1 >= s.size()) return 0;
  char c = s[i + 1];
  if ((c == '(' || c == ')') && i + 2 < s.size() && isAlnumASCII(s[i + 2])) return 3;
  if (c == '=' || c == '>' || c == '7' || c == '8') return 2;
  return 0;
}

bool hasBlockDrawing(std::string_view line) {
  for (std::string_view block : {"░", "▒", "▓", "█", "▄", "▀"})
    if (line.find(block) != std::string_view::npos) return true;
  return false;
}

// Whether the link's host is one of the two the ChatGPT sign-in uses (or below them).
bool onSignInDomain(std::string_view link) {
  std::string_view rest = link.substr(link.find("://") + 3);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  host = host.substr(0, host.find(':'));
  std::string h = lowerASCII(host);
  for (std::string_view d : {"openai.com", "chatgpt.com"})
    if (h == d || (h.size() > d.size() && h.ends_with(d) && h[h.size() - d.size() - 1] == '.')) return true;
  return false;
}

}  // namespace

namespace term {

std::string plainText(std::string_view s) {
  std::string t = rewrite(s, cursorForward);
  t = rewrite(t, osCommand);
  t = rewrite(t, controlSequence);
  t = rewrite(t, shortEscape);
  std::string out;
  out.reserve(t.size());
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] != '\r') {
      out += t[i];
    } else if (i + 1 >= t.size() || t[i + 1] != '\n') {
      out += '\n';
    }
  }
  return out;
}

std::string screenTail(std::string_view s, int n) {
  const std::string text = plainText(s);
  std::vector<std::string_view> kept;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = trimUnicodeSpace(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // Links, keys and tokens ("sk-…", both vendors' form) and sign-in codes drawn as blocks never reach
    // a message.
    if (line.empty() || line.find("http") != std::string_view::npos || line.find("sk-") != std::string_view::npos ||
        hasBlockDrawing(line) || lowerASCII(line).find("paste code") != std::string::npos)
      continue;
    kept.push_back(line);
  }
  std::string out;
  std::size_t from = kept.size() > static_cast<std::size_t>(std::max(n, 0)) ? kept.size() - n : 0;
  for (std::size_t i = from; i < kept.size(); ++i) {
    if (!out.empty()) out += ' ';
    out += kept[i];
  }
  if (out.size() > 300) out = std::string(cutUTF8(out, 300)) + "…";
  return out;
}

std::pair<std::string, std::string> codexDevice(std::string_view screen) {
  const std::string text = plainText(screen);
  std::string link;
  for (std::size_t at = 0; link.empty();) {
    std::size_t a = text.find("http://", at), b = text.find("https://", at);
    std::size_t start = std::min(a, b);
    if (start == std::string::npos) break;
    std::size_t end = text.find_first_of(" \t\n\v\f\r\"'`<>", start);
    std::string_view candidate = std::string_view(text).substr(start, end == std::string::npos ? end : end - start);
    at = start + 1;
    while (!candidate.empty() && (candidate.back() == '.' || candidate.back() == ',' || candidate.back() == ')'))
      candidate.remove_suffix(1);
    if (onSignInDomain(candidate)) link = candidate;
  }
  std::string code;
  for (std::size_t i = 0; i + 9 <= text.size() && code.empty(); ++i) {
    if (i > 0 && isWordChar(text[i - 1])) continue;
    std::size_t k = i;
    while (k < text.size() && k - i < 4 && isCodeChar(text[k])) ++k;
    if (k - i != 4 || k >= text.size() || text[k] != '-') continue;
    std::size_t j = k + 1;
    while (j < text.size() && j - k - 1 < 5 && isCodeChar(text[j])) ++j;
    std::size_t run = j - k - 1;
    if (run < 4 || (j < text.size() && isWordChar(text[j]))) continue;
    code = text.substr(i, j - i);
  }
  return {std::move(link), std::move(code)};
}

std::string claudeTokenIn(std::string_view screen) {
  const std::string text = plainText(screen);
  for (std::size_t at = text.find(kClaudeTokenPrefix); at != std::string::npos;
       at = text.find(kClaudeTokenPrefix, at + 1)) {
    std::size_t k = at + kClaudeTokenPrefix.size();
    while (k < text.size() && isDigitASCII(text[k])) ++k;
    if (k >= text.size() || text[k] != '-') continue;
    std::size_t end = k + 1;
    while (end < text.size() && isTokenChar(text[end])) ++end;
    if (end - k - 1 >= 20) return text.substr(at, end - at);
  }
  return {};
}

}  // namespace term
}  // namespace wv
