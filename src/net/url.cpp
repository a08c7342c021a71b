/*
 * Splits links, queries, request paths and addresses apart and writes them back. Escaping is the
 * base layer: shouldEscape decides which bytes may stand bare, and the escaping, host-decoding and
 * raw-form checks ask it. parseURL cuts the text from the outside in (fragment, scheme, query,
 * authority, path) and decodes a piece after it is cut, so an escaped delimiter cannot move a
 * boundary. URL::string runs the other way and prefers the raw text where it still matches the
 * decoded field. Nothing here keeps state between calls, and the views splitTarget returns point
 * into the caller's text, which must outlive them.
 */
#include "net/url.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "base/text.h"

namespace wv {

namespace {

constexpr char kUpperHex[] = "0123456789ABCDEF";

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The two hex digits after s[i] == '%' as a byte; -1 when they are missing or not hex.
int escapedByte(std::string_view s, std::size_t i) {
  // Both digits must lie inside the text: "%4" has size 2, so 0 + 2 >= 2 gives -1, while "%41"
  // passes and gives 4 * 16 + 1 = 65.
  if (i + 2 >= s.size()) return -1;
  int hi = unhex(s[i + 1]), lo = unhex(s[i + 2]);
  return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

// The parameter is unsigned so that both table indexes stay within 0 to 15. Byte 0xE9 gives
// indexes 14 and 9, hence "%E9"; as a negative char it would index before the table.
void appendEscape(std::string& out, unsigned char c) {
  out += '%';
  out += kUpperHex[c >> 4];
  out += kUpperHex[c & 15];
}

// Works by exception: a byte that no rule below lets through is escaped. That covers "%", controls
// and bytes beyond ASCII in every part.
bool shouldEscape(unsigned char c, UrlPart part) {
  if (isAlnumASCII(static_cast<char>(c))) return false;
  // The host field carries brackets and port in one string, so "[", "]" and ":" must stay bare or
  // "[::1]:80" would not survive being written out.
  if (part == UrlPart::host || part == UrlPart::zone) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (part) {
        case UrlPart::path: return c == '?';
        case UrlPart::pathSegment: return c == '/' || c == ';' || c == ',' || c == '?';
        case UrlPart::userinfo: return c == '@' || c == '/' || c == '?' || c == ':';
        case UrlPart::queryComponent: return true;
        case UrlPart::fragment: return false;
        // Host and zone get here with "/", "?" or "@", the ones not let through above, and leave
        // the switch to be escaped.
        default: break;
      }
      break;
    default:
      break;
  }
  if (part == UrlPart::fragment && (c == '!' || c == '(' || c == ')' || c == '*')) return false;
  return true;
}

// True when s may stand as it is in an escaped path or fragment.
bool validEncoded(std::string_view s, UrlPart part) {
  // More lenient than shouldEscape: a "[" in a path may have been written bare, though urlEscape
  // would give "%5B". A "%" passes without a look at its digits, so callers must still run
  // urlUnescape on the text.
  for (char ch : s) {
    switch (ch) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        break;
      default:
        if (shouldEscape(static_cast<unsigned char>(ch), part)) return false;
    }
  }
  return true;
}

}  // namespace

// ---- Percent-escapes ----

std::string urlEscape(std::string_view s, UrlPart part) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // No ambiguity arises from this, because a real "+" in a query component is escaped to "%2B".
    if (c == ' ' && part == UrlPart::queryComponent) {
      out += '+';
    } else if (shouldEscape(c, part)) {
      appendEscape(out, c);
    } else {
      out += ch;
    }
  }
  return out;
}

std::optional<std::string> urlUnescape(std::string_view s, UrlPart part) {
  const bool hostLike = part == UrlPart::host || part == UrlPart::zone;
  std::string out;
  out.reserve(s.size());
  // The loop header does not advance i; each branch moves it by what it consumed, three bytes for
  // an escape and one otherwise.
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    if (c == '%') {
      int v = escapedByte(s, i);
      if (v < 0) return std::nullopt;
      const bool percent = s.substr(i, 3) == "%25";
      // A host may escape only bytes beyond ASCII (and "%25" before a zone); a zone also a space.
      if (part == UrlPart::host && v < 0x80 && !percent) return std::nullopt;
      // The decoded byte is judged by the host rules: "%41" gives "A" and passes, "%2F" gives "/"
      // and fails the whole text.
      if (part == UrlPart::zone && !percent && v != ' ' && shouldEscape(static_cast<unsigned char>(v), UrlPart::host))
        return std::nullopt;
      out += static_cast<char>(v);
      i += 3;
    } else if (c == '+') {
      out += part == UrlPart::queryComponent ? ' ' : '+';
      ++i;
    } else {
      auto u = static_cast<unsigned char>(c);
      // Bare bytes beyond ASCII are let through in a host; a bare space or "/" is not.
      if (hostLike && u < 0x80 && shouldEscape(u, part)) return std::nullopt;
      out += c;
      ++i;
    }
  }
  return out;
}

// Keeps the same bytes bare as a query component does, but writes a space as "%20", since "+"
// would stay a plus outside a query.
std::string escapeStrict(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (isAlnumASCII(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      appendEscape(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// ---- Request targets and paths ----

RequestTarget splitTarget(std::string_view target) {
  RequestTarget out;
  auto q = target.find('?');
  out.path = target.substr(0, q);
  if (q != std::string_view::npos) out.query = target.substr(q + 1);
  if (!out.path.empty() && out.path.front() != '/') {
    // Absolute form ("http://host/path"): the path starts at the first "/" after the authority.
    if (auto span = authoritySpan(out.path)) {
      out.path = span->end < out.path.size() ? out.path.substr(span->end) : std::string_view("/");
    }
  }
  return out;
}

// Decodes once, then resolves segments with a stack. "/a/%2e%2e/b//c/" decodes to "/a/../b//c/";
// "a" is pushed and popped, "b" and "c" stay, and the result is "/b/c/". A doubly encoded "%252e"
// becomes the plain text "%2e" and is not decoded again.
std::optional<std::string> cleanPath(std::string_view raw) {
  // Decode first, so an encoded dot cannot hide a ".." from the resolution below.
  std::string dec;
  dec.reserve(raw.size() + 1);
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\0') return std::nullopt;
    if (c != '%') {
      dec += c;
      continue;
    }
    int v = escapedByte(raw, i);
    // An encoded "/" would make two segments of one after decoding; NUL ends a path in the system.
    if (v < 0 || v == '/' || v == 0) return std::nullopt;
    dec += static_cast<char>(v);
    // Skips the two digits; the loop's own ++i passes the third byte of the escape.
    i += 2;
  }

  const bool trailing = !dec.empty() && dec.back() == '/';
  // The segments are views into dec, so dec must not change until out has been built.
  std::vector<std::string_view> segs;
  std::string_view rest = dec;
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // With nothing left to pop, ".." is dropped, so "/../x" ends as "/x".
      if (!segs.empty()) segs.pop_back();
      continue;
    }
    segs.push_back(seg);
  }
  std::string out;
  out.reserve(dec.size() + 1);
  for (auto seg : segs) {
    out += '/';
    out += seg;
  }
  if (out.empty()) return std::string("/");
  // A trailing slash stays only when the path itself ended with one (a subtree, "/api/live/").
  if (trailing) out += '/';
  return out;
}

// ---- Queries ----

QueryParams parseQuery(std::string_view q) {
  QueryParams out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    // The check is on the raw text, so an escaped "%3B" in a value does not drop the pair.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = unescapeQuery(pair.substr(0, eq));
    // Splitting at the first "=" keeps later ones in the value: "a=b=c" gives "a" and "b=c". A
    // pair without "=" gets an empty value.
    auto value = unescapeQuery(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (key && value) out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

// The pointer leads into params, so it is valid only while that list lives and is not changed. Do
// not pass a temporary and keep the result.
const std::string* queryFirst(const QueryParams& params, std::string_view key) {
  for (const auto& [k, v] : params)
    if (k == key) return &v;
  return nullptr;
}

// The list is taken by value, so sorting leaves the caller's order alone.
std::string encodeQuery(QueryParams ps) {
  std::stable_sort(ps.begin(), ps.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : ps) {
    // An empty out reliably marks the first pair, since even an empty key and value add "=".
    if (!out.empty()) out += '&';
    out += escapeQuery(k);
    out += '=';
    out += escapeQuery(v);
  }
  return out;
}

// ---- Hosts and ports ----

Result<HostPort> splitHostPort(std::string_view hp) {
  auto bad = [&](std::string_view why) { return fail("address {}: {}", hp, why); };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  // The port starts after the last colon.
  const auto colon = hp.rfind(':');
  if (colon == std::string_view::npos) return bad(kMissingPort);
  HostPort out;
  std::size_t noOpen = 0, noClose = 0;  // no "[" from here on, no "]" from there on
  // Reading the front is defined here because a colon was found, so the text is not empty.
  if (hp.front() == '[') {
    // The first "]" must come just before the last ":".
    const auto end = hp.find(']');
    if (end == std::string_view::npos) return bad("missing ']' in address");
    if (end + 1 == hp.size()) return bad(kMissingPort);
    // "[::1]:80:90" has a colon after the bracket that is not the last one, so too many colons;
    // "[::1]x:80" has no colon there, so the port is missing.
    if (end + 1 != colon) return bad(hp[end + 1] == ':' ? kTooManyColons : kMissingPort);
    out.host = std::string(hp.substr(1, end - 1));
    noOpen = 1;
    noClose = end + 1;
  } else {
    out.host = std::string(hp.substr(0, colon));
    // An IPv6 address without brackets ends here: "::1:80" leaves the host "::1", which still
    // holds colons.
    if (out.host.find(':') != std::string::npos) return bad(kTooManyColons);
  }
  if (hp.find('[', noOpen) != std::string_view::npos) return bad("unexpected '[' in address");
  if (hp.find(']', noClose) != std::string_view::npos) return bad("unexpected ']' in address");
  out.port = std::string(hp.substr(colon + 1));
  return out;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out = bracketHost(host);
  out += ':';
  out += port;
  return out;
}

std::string bracketHost(std::string_view host) {
  if (host.find(':') == std::string_view::npos || host.starts_with('[')) return std::string(host);
  std::string out;
  out.reserve(host.size() + 2);
  out += '[';
  out += host;
  out += ']';
  return out;
}

std::optional<uint16_t> parsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (!isDigitASCII(c)) return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit also prevents overflow: v is at most 65535 before a step, so it
    // reaches at most 655359, however long the text is.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

Result<Endpoint> parseEndpoint(std::string_view hostport) {
  auto hp = splitHostPort(hostport);
  if (!hp) return fail(hp.error());
  auto port = parsePort(hp->port);
  if (!port) return fail("address {}: invalid port", hostport);
  return Endpoint{std::move(hp->host), *port};
}

std::optional<IPAddress> parseIP(std::string_view text) {
  // inet_pton reads a C string: a NUL inside the text would cut it short unseen.
  if (text.empty() || text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos)
    return std::nullopt;
  // One byte more than the longest accepted text, to leave room for the terminator.
  char buf[INET6_ADDRSTRLEN + 1];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  IPAddress out;
  in_addr a4;
  if (::inet_pton(AF_INET, buf, &a4) == 1) {
    out.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    std::memcpy(out.bytes.data() + 12, &a4, 4);
    out.v4 = true;
    return out;
  }
  in6_addr a6;
  if (::inet_pton(AF_INET6, buf, &a6) == 1) {
    std::memcpy(out.bytes.data(), &a6, 16);
    return out;
  }
  return std::nullopt;
}

// ---- Links ----

namespace {

bool hasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Without the cast, a signed char would make bytes beyond ASCII negative and count them as
    // controls.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// Splits "scheme:rest"; false for a link that starts with ":". Without a valid scheme the whole
// text is the rest.
bool splitScheme(std::string_view raw, std::string& scheme, std::string_view& rest) {
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (isDigitASCII(c) || c == '+' || c == '-' || c == '.') {
      // A scheme must begin with a letter, so such a text is treated as having none.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return false;
      scheme = lowerASCII(raw.substr(0, i));
      rest = raw.substr(i + 1);
      return true;
    }
    // Any other byte before a colon ends the search: "a/b:c" has no scheme.
    break;
  }
  rest = raw;
  return true;
}

// "" or ":" followed by digits only.
bool validOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), isDigitASCII);
}

bool isIPv6(std::string_view s) {
  auto ip = parseIP(s);
  return ip && !ip->v4;
}

std::optional<std::string> parseHost(std::string_view host) {
  if (host.starts_with('[')) {
    auto close = host.rfind(']');
    if (close == std::string_view::npos) return std::nullopt;
    if (!validOptionalPort(host.substr(close + 1))) return std::nullopt;
    std::string_view inside = host.substr(1, close - 1);
    auto zone = inside.find("%25");
    // Brackets hold an IPv6 address and nothing else, so "[evil.example]" is never a host.
    if (!isIPv6(inside.substr(0, zone))) return std::nullopt;
    if (zone != std::string_view::npos) {
      // Each piece follows its own rules. "[fe80::1%25en0]:80" splits into "[fe80::1", "%25en0"
      // and "]:80", and the zone's escape is undone, giving "[fe80::1%en0]:80".
      auto a = urlUnescape(host.substr(0, 1 + zone), UrlPart::host);
      auto b = urlUnescape(host.substr(1 + zone, close - 1 - zone), UrlPart::zone);
      auto c = urlUnescape(host.substr(close), UrlPart::host);
      if (!a || !b || !c) return std::nullopt;
      return *a + *b + *c;
    }
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos) {
    if (!validOptionalPort(host.substr(colon))) return std::nullopt;
  }
  return urlUnescape(host, UrlPart::host);
}

bool validUserinfo(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    // "@" is allowed because parseAuthority splits at the last one, and "%" because urlUnescape
    // checks the escapes afterwards.
    return isAlnumASCII(c) || std::string_view("-._:~!$&'()*+,;=%@").find(c) != std::string_view::npos;
  });
}

bool parseAuthority(std::string_view authority, URL& u) {
  auto at = authority.rfind('@');
  auto host = parseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return false;
  u.host = std::move(*host);
  if (at == std::string_view::npos) return true;
  std::string_view info = authority.substr(0, at);
  if (!validUserinfo(info)) return false;
  u.hasUser = true;
  // The split comes before decoding, so "%3A" can stand in a user name. The first colon counts:
  // "u:p:q" has the password "p:q".
  auto colon = info.find(':');
  auto user = urlUnescape(info.substr(0, colon), UrlPart::userinfo);
  if (!user) return false;
  u.user = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = urlUnescape(info.substr(colon + 1), UrlPart::userinfo);
    if (!pass) return false;
    // Kept apart from the text so that "u:@h" and "u@h" stay different when written out again.
    u.hasPassword = true;
    u.password = std::move(*pass);
  }
  return true;
}

// Splits "host:port" the lenient way of a parsed link's host: a port only when it is digits.
std::pair<std::string_view, std::string_view> hostAndPort(std::string_view h) {
  std::string_view port;
  if (auto colon = h.rfind(':'); colon != std::string_view::npos && validOptionalPort(h.substr(colon))) {
    port = h.substr(colon + 1);
    h = h.substr(0, colon);
  }
  // For "[::1]" the text after the last colon is "1]", not digits, so no port is cut and the
  // brackets come off here to give "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return {h, port};
}

}  // namespace

std::optional<URL> parseURL(std::string_view raw) {
  if (hasControlByte(raw)) return std::nullopt;
  std::string_view frag;
  // The fragment goes first because it may itself hold "?", "/" or ":", which must not steer the
  // cuts below.
  if (auto hash = raw.find('#'); hash != std::string_view::npos) {
    frag = raw.substr(hash + 1);
    raw = raw.substr(0, hash);
  }
  URL u;
  if (raw == "*") {
    u.path = u.rawPath = "*";
  } else {
    std::string_view rest;
    if (!splitScheme(raw, u.scheme, rest)) return std::nullopt;
    // Only a single "?" at the very end counts as an empty query; "a?b?" takes the next branch
    // with the query "b?".
    if (rest.ends_with('?') && std::count(rest.begin(), rest.end(), '?') == 1) {
      u.forceQuery = true;
      rest.remove_suffix(1);
    } else if (auto q = rest.find('?'); q != std::string_view::npos) {
      u.rawQuery = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    bool opaque = false;
    if (!rest.starts_with('/')) {
      if (!u.scheme.empty()) {
        u.opaque = std::string(rest);
        opaque = true;
      } else if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
        return std::nullopt;  // a colon in the first segment looks like a broken scheme
      }
    }
    if (!opaque) {
      if ((!u.scheme.empty() || !rest.starts_with("///")) && rest.starts_with("//")) {
        std::string_view authority = rest.substr(2);
        rest = {};
        if (auto slash = authority.find('/'); slash != std::string_view::npos) {
          rest = authority.substr(slash);
          authority = authority.substr(0, slash);
        }
        if (!parseAuthority(authority, u)) return std::nullopt;
      } else if (!u.scheme.empty() && rest.starts_with('/')) {
        u.omitHost = true;
      }
      auto path = urlUnescape(rest, UrlPart::path);
      if (!path) return std::nullopt;
      u.path = std::move(*path);
      // Kept because decoding loses detail: "/a%2Fb" and "/a/b" have the same decoded path.
      u.rawPath = std::string(rest);
    }
  }
  if (!frag.empty()) {
    auto f = urlUnescape(frag, UrlPart::fragment);
    if (!f) return std::nullopt;
    u.fragment = std::move(*f);
    u.rawFragment = std::string(frag);
  }
  return u;
}

std::string URL::hostname() const { return std::string(hostAndPort(host).first); }

std::string URL::port() const { return std::string(hostAndPort(host).second); }

std::string URL::string() const {
  auto escapedPath = [&] {
    if (validEncoded(rawPath, UrlPart::path)) {
      // The raw form counts only while it decodes to the current path, so code that changes path
      // alone gets the new path escaped, not the old text.
      if (auto p = urlUnescape(rawPath, UrlPart::path); p && *p == path) return rawPath;
    }
    if (path == "*") return std::string("*");
    return urlEscape(path, UrlPart::path);
  };
  auto escapedFragment = [&] {
    if (validEncoded(rawFragment, UrlPart::fragment)) {
      if (auto f = urlUnescape(rawFragment, UrlPart::fragment); f && *f == fragment) return rawFragment;
    }
    return urlEscape(fragment, UrlPart::fragment);
  };

  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    std::string p = escapedPath();
    if ((!scheme.empty() || !host.empty() || hasUser) && !(omitHost && host.empty() && !hasUser)) {
      if (!host.empty() || !p.empty() || hasUser) out += "//";
      if (hasUser) {
        out += urlEscape(user, UrlPart::userinfo);
        if (hasPassword) out += ":" + urlEscape(password, UrlPart::userinfo);
        out += '@';
      }
      // Escaping turns the "%" before a zone back into "%25", while brackets and the port colon
      // stay.
      if (!host.empty()) out += urlEscape(host, UrlPart::host);
    }
    // Without this slash a relative path would run into the host name.
    if (!p.empty() && p[0] != '/' && !host.empty()) out += '/';
    // A relative path whose first segment holds ":" would read as a scheme.
    if (out.empty() && p.substr(0, p.find('/')).find(':') != std::string::npos) out += "./";
    out += p;
  }
  if (forceQuery || !rawQuery.empty()) out += "?" + rawQuery;
  if (!fragment.empty()) out += "#" + escapedFragment();
  return out;
}

std::optional<TextSpan> authoritySpan(std::string_view link) {
  auto sep = link.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  TextSpan s;
  s.start = sep + 3;
  s.end = link.find_first_of("/?#", s.start);
  if (s.end == std::string_view::npos) s.end = link.size();
  return s;
}

}  // namespace wv
