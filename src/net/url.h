// Links, queries, request paths, hosts and ports: the one place that takes them apart and puts them
// together. Every check that reads an address (which camera a live request names, whether a page comes
// from this site, which path a request reaches, whom a forwarded address names) reads it through these
// functions, so the check and the code that later acts on the text can never disagree about it.
//
// The rules are those of Go's net/url and net.SplitHostPort, which the stream engine (a Go program)
// applies to the same links and queries:
//   - a "%" must be followed by two hexadecimal digits, anywhere; otherwise the text does not decode;
//   - "+" is a space only in the query form (keys and values), never in a path;
//   - a query pair holding ";" is dropped, as is a pair whose key or value does not decode;
//   - a host may hold escapes only for bytes beyond ASCII, and "%25" before an IPv6 zone;
//   - "[...]" hosts are IPv6 literals, "host:port" needs the brackets around an IPv6 host.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace wv {

// ---- Percent-escapes ----------------------------------------------------------------------------

// The part of a link a text stands in: what may stay unescaped differs between them.
enum class UrlPart : unsigned char {
  path,            // a whole path: "/" stays
  pathSegment,     // one segment: "/", ";", ",", "?" are escaped
  host,            // a host name or address
  zone,            // the zone of an IPv6 address, after "%25"
  userinfo,        // a user name or password: "@", "/", "?", ":" are escaped
  queryComponent,  // a query key or value: all but letters, digits and "-_.~"; " " is "+"
  fragment,        // after "#"
};

// s with every byte that may not stand as it is in that part written as "%" and two upper-case hex
// digits (in a query component a space is "+").
std::string urlEscape(std::string_view s, UrlPart part);
// Undoes the escapes of that part; nothing for a "%" without two hex digits after it or, in a host
// or zone, a byte no host may hold. "+" becomes a space only in a query component.
std::optional<std::string> urlUnescape(std::string_view s, UrlPart part);

// A query key or value, escaped and unescaped ("a b&c" <-> "a+b%26c").
inline std::string escapeQuery(std::string_view s) { return urlEscape(s, UrlPart::queryComponent); }
inline std::optional<std::string> unescapeQuery(std::string_view s) {
  return urlUnescape(s, UrlPart::queryComponent);
}
// One path segment ("a/b c" -> "a%2Fb%20c"); "$&+:=@" stay.
inline std::string escapePathSegment(std::string_view s) { return urlEscape(s, UrlPart::pathSegment); }
// A path with its escapes undone; "+" stays "+".
inline std::optional<std::string> unescapePath(std::string_view s) { return urlUnescape(s, UrlPart::path); }
// Only letters, digits and "-_.~" stay; every other byte is escaped. For text put into the authority
// of a link, where ":" or "@" would end the user part early.
std::string escapeStrict(std::string_view s);

// ---- Request targets and paths ------------------------------------------------------------------

// A request target split at its "?": the path (for a target in absolute form, "http://host/p", the
// part from the path on, "/" when it has none) and the query, both as sent.
struct RequestTarget {
  std::string_view path;
  std::string_view query;
};
RequestTarget splitTarget(std::string_view target);

// A request path made fit for matching: percent-decoded, "." and ".." segments resolved (never above
// the root), doubled slashes collapsed, a leading "/" ensured, a trailing "/" kept. Nothing when the
// path holds an encoded slash, an encoded or raw NUL, or a broken escape: such a path reaches nothing.
std::optional<std::string> cleanPath(std::string_view rawPath);

// ---- Queries ------------------------------------------------------------------------------------

// Decoded key/value pairs in the order given. Empty pairs, pairs holding ";" and pairs that do not
// decode are left out, so nobody acts on a value in a form other than the one that was checked.
using QueryParams = std::vector<std::pair<std::string, std::string>>;
QueryParams parseQuery(std::string_view rawQuery);
// The first value of key; null when there is none.
const std::string* queryFirst(const QueryParams& params, std::string_view key);
// The pairs written as a query, sorted by key (the values of one key keep their order).
std::string encodeQuery(QueryParams params);

// ---- Hosts and ports ----------------------------------------------------------------------------

// "host:port", "[v6]:port", "[v6%zone]:port" split into host (without brackets) and port text. Fails
// with "address X: missing port in address", "too many colons", "missing ']'", "unexpected '['" or
// "unexpected ']'" as the text is wrong. The port is not checked; an empty host is allowed.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> splitHostPort(std::string_view hostport);
// The reverse: a host holding ":" (IPv6) goes into brackets, unless it is in them already.
std::string joinHostPort(std::string_view host, std::string_view port);
// A host as it goes into a link: an IPv6 address in brackets (once), anything else as it is.
std::string bracketHost(std::string_view host);

// A port number: one or more decimal digits, 0 to 65535.
std::optional<uint16_t> parsePort(std::string_view text);

// An address to listen on or connect to: splitHostPort and a checked port ("address X: invalid port").
// An empty host stays empty: every interface for a listener, this machine for a connection.
struct Endpoint {
  std::string host;
  uint16_t port = 0;

  // The host to connect to: an empty one is this machine.
  std::string dialHost() const { return host.empty() ? std::string("127.0.0.1") : host; }
};
Result<Endpoint> parseEndpoint(std::string_view hostport);

// An IP address as 16 bytes (IPv4 as IPv4-mapped IPv6) and whether it was written as IPv4. Only
// literal addresses in their standard forms: no zones, no brackets, no leading zeros in IPv4.
struct IPAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;
};
std::optional<IPAddress> parseIP(std::string_view text);
inline bool isIP(std::string_view text) { return parseIP(text).has_value(); }

// ---- Links --------------------------------------------------------------------------------------

// A link taken apart: scheme:[//[user[:password]@]host[:port]]path[?query][#fragment], or
// scheme:opaque for a link whose rest does not begin with "/" ("ring:?id=1", "ffmpeg:cam#video=h264").
struct URL {
  std::string scheme;  // lower case
  std::string opaque;  // the rest of an opaque link, as written (then path and host stay empty)
  bool hasUser = false;
  bool hasPassword = false;
  std::string user;      // decoded
  std::string password;  // decoded
  std::string host;      // decoded, with ":port" when given; an IPv6 host keeps its brackets
  std::string path;      // decoded
  std::string rawPath;   // as written
  bool omitHost = false;    // "scheme:/path": no "//" at all
  bool forceQuery = false;  // a lone "?" at the end
  std::string rawQuery;     // as written, without the "?"
  std::string fragment;     // decoded
  std::string rawFragment;  // as written, without the "#"

  // The host without the port and without brackets.
  std::string hostname() const;
  // The port text after the host, empty when there is none.
  std::string port() const;
  // The link put together again, escaping each part by its rules; text that was written in a valid
  // escaped form keeps that form.
  std::string string() const;
};

// Nothing when the text is not a link: control bytes, a bad escape, a host with bytes no host may
// hold, a port that is not digits, "[" without "]", a user part with characters it may not hold, a
// first path segment with ":" in a link without a scheme.
std::optional<URL> parseURL(std::string_view raw);

// Where the authority of "scheme://authority/..." lies in the text, as bytes [start, end): from after
// the first "://" to the first "/", "?" or "#" after it, or the end. Nothing without "://". For code
// that edits a link in place and must not change a byte it does not mean to.
struct TextSpan {
  std::size_t start = 0;
  std::size_t end = 0;
};
std::optional<TextSpan> authoritySpan(std::string_view link);

}  // namespace wv
