/*
 * Speaks SOAP over HTTP to a camera. Each operation formats a request body as text; exchange wraps
 * it in an envelope, adds the login header, posts it and turns error answers into messages.
 * Replies are not parsed as XML but scanned for tags by local name, and the values found are
 * copied out. The object keeps three things between calls: service addresses, profiles and the
 * clock offset that the login depends on. Connect fills in the addresses and must come before
 * Profiles or StreamURI, while the PTZ calls and Subscribe run it themselves when their address is
 * missing.
 */
#include "streams/onvif.h"

#include <openssl/evp.h>

#include <charconv>
#include <ctime>
#include <optional>

#include "base/base64.h"
#include "base/ctx.h"
#include "base/random.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/camera.h"
#include "net/url.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

// 2 MiB. A longer reply is cut here, and elements whose closing tag lies before the cut can still
// be read.
constexpr std::size_t kMaxReply = 2u << 20;

// These namespaces go into requests only. Replies are matched by local name, whatever prefix or
// namespace the camera uses.
constexpr std::string_view kDeviceNS = "http://www.onvif.org/ver10/device/wsdl";
constexpr std::string_view kMediaNS = "http://www.onvif.org/ver10/media/wsdl";
constexpr std::string_view kPtzNS = "http://www.onvif.org/ver20/ptz/wsdl";
constexpr std::string_view kEventsNS = "http://www.onvif.org/ver10/events/wsdl";
constexpr std::string_view kNotifyNS = "http://docs.oasis-open.org/wsn/b-2";
constexpr std::string_view kSchemaNS = "http://www.onvif.org/ver10/schema";

// Action values for wsaHeader, used by the three requests that go to a subscription's own address:
// Pull, Renew and Unsubscribe.
constexpr std::string_view kPullAction = "http://www.onvif.org/ver10/events/wsdl/PullPointSubscription/PullMessagesRequest";
constexpr std::string_view kRenewAction = "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/RenewRequest";
constexpr std::string_view kUnsubscribeAction =
    "http://docs.oasis-open.org/wsn/bw-2/SubscriptionManager/UnsubscribeRequest";

// ---- Pattern reading ----

// The characters that may begin and continue an XML name (XML 1.0, fifth edition), less ":": a
// namespace prefix is such a name, so "SOAP-ENV", "s.1" and "ns_2" are prefixes and "1a" is not.
bool isNameStart(char32_t c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}
bool isNameChar(char32_t c) {
  return isNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 ||
         (c >= 0x300 && c <= 0x36F) || (c >= 0x203F && c <= 0x2040);
}

// From doc[start]: an optional "prefix:" (an XML name without ":"), then `name`. Gives the position
// after the name when it is there.
std::optional<std::size_t> localName(std::string_view doc, std::size_t start, std::string_view name) {
  // j is where the name must begin, k the end of a possible prefix; k moves only past accepted
  // characters. In "tds:Model" k stops at 3, on the colon, so j becomes 4 and "Model" is compared
  // from there. In plain "Model" no colon follows and j stays at the start. A start beyond the end
  // of doc would make substr throw.
  std::size_t j = start, k = j;
  for (std::size_t at = k; at < doc.size();) {
    auto c = nextCodePoint(doc, at);
    if (!c || !(k == j ? isNameStart(*c) : isNameChar(*c))) break;
    k = at;
  }
  if (k > j && k < doc.size() && doc[k] == ':') j = k + 1;
  if (doc.substr(j, name.size()) != name) return std::nullopt;
  // Only the beginning is compared, so "Name" also matches in "NameList". Each caller has to check
  // the character that follows.
  return j + name.size();
}

// An opening tag "<p:name attrs>" or "<p:name attrs/>" at doc[i]: its attribute text and where it ends.
struct Tag {
  // A view into the scanned document, which must outlive it.
  std::string_view attrs;
  std::size_t end = 0;  // after the '>'
  bool selfClosing = false;
};
// Two kinds of failure: nothing means this tag is another one and the scan may go on at the next
// '<', while an end of npos means no '>' is left and the scan should stop.
std::optional<Tag> openTag(std::string_view doc, std::size_t i, std::string_view name) {
  auto p = localName(doc, i + 1, name);
  if (!p || *p >= doc.size()) return std::nullopt;
  std::size_t pos = *p;
  Tag t;
  if (doc[pos] == '/' && pos + 1 < doc.size() && doc[pos + 1] == '>') {
    t.selfClosing = true;
    t.end = pos + 2;
    return t;
  }
  if (doc[pos] == '>') {
    t.end = pos + 1;
    return t;
  }
  // Without a space after it, the name was only the beginning of a longer one, as "Profiles" is of
  // "ProfilesExtension".
  if (!isSpaceASCII(doc[pos])) return std::nullopt;
  std::size_t gt = doc.find('>', pos);
  if (gt == std::string_view::npos) return Tag{.end = std::string_view::npos};  // no tag can end any more
  t.attrs = doc.substr(pos + 1, gt - pos - 1);
  // The slash before '>' belongs to the tag and not to its attributes, so it is cut off after
  // being noted.
  if (!t.attrs.empty() && t.attrs.back() == '/') {
    t.selfClosing = true;
    t.attrs.remove_suffix(1);
  }
  t.end = gt + 1;
  return t;
}

// The first closing tag "</p:name>" at or after from: where it starts and where it ends.
std::optional<std::pair<std::size_t, std::size_t>> closeTag(std::string_view doc, std::size_t from,
                                                            std::string_view name) {
  // A longer name with the same beginning fails the check for '>' below and the search goes on.
  // Spaces between name and '>' are allowed, as XML permits them in a closing tag.
  for (std::size_t i = doc.find("</", from); i != std::string_view::npos; i = doc.find("</", i + 2)) {
    auto p = localName(doc, i + 2, name);
    if (!p) continue;
    std::size_t pos = *p;
    while (pos < doc.size() && isSpaceASCII(doc[pos])) ++pos;
    if (pos < doc.size() && doc[pos] == '>') return std::pair{i, pos + 1};
  }
  return std::nullopt;
}

// Both fields are views into the document given to elements, so the reply string has to stay alive
// as long as they are used.
struct Element {
  std::string_view attrs;
  std::string_view content;  // trimmed
};

// Every element with that local name and a separate closing tag, in document order.
std::vector<Element> elements(std::string_view doc, std::string_view name) {
  std::vector<Element> out;
  std::size_t i = doc.find('<');
  while (i != std::string_view::npos) {
    auto tag = openTag(doc, i, name);
    if (tag && tag->end == std::string_view::npos) break;
    // A self-closing tag has no content and is passed over; tagAttrs is the function that reports
    // those as well.
    if (tag && !tag->selfClosing) {
      auto close = closeTag(doc, tag->end, name);
      // Without a closing tag after this one, no later opening tag has one either: stopping here keeps
      // a hostile answer from costing quadratic time.
      if (!close) break;
      out.push_back({tag->attrs, trimSpaceASCII(doc.substr(tag->end, close->first - tag->end))});
      // The scan resumes behind the closing tag, so what lies inside a found element is not
      // searched for more of the same name.
      i = doc.find('<', close->second);
      continue;
    }
    // Any other tag is stepped into rather than skipped, which is how elements are found at every
    // depth.
    i = doc.find('<', i + 1);
  }
  return out;
}

// The attribute text of every tag with that local name, opening or self-closing.
std::vector<std::string_view> tagAttrs(std::string_view doc, std::string_view name) {
  // Unlike elements, this goes on at the very next '<' after a match and needs no closing tag.
  std::vector<std::string_view> out;
  for (std::size_t i = doc.find('<'); i != std::string_view::npos; i = doc.find('<', i + 1)) {
    auto tag = openTag(doc, i, name);
    if (tag && tag->end == std::string_view::npos) break;
    if (tag) out.push_back(tag->attrs);
  }
  return out;
}

// A decimal integer as the whole text, with an optional sign.
std::optional<int> parseInt(std::string_view s) {
  // from_chars takes a minus sign but no plus, so the plus goes first: "+7" gives 7. "12px", an
  // empty text and a number too large for int give nothing.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The characters XML 1.0 permits in a document. xmlEsc replaces others, and xmlUnescape refuses
// number references to them.
bool xmlChar(char32_t c) {
  return c == 0x09 || c == 0x0A || c == 0x0D || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

// ---- Times ----

struct DateTime {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;

  // Go's rule: out-of-range fields carry over (month 13 is January of the next year).
  std::chrono::seconds sinceEpoch() const {
    // tm counts years from 1900 and months from 0, so March 2026 is stored as 126 and 2. timegm
    // reads the fields as UTC whatever the time zone of the process.
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    return std::chrono::seconds(::timegm(&t));
  }
};

// The six fields of a date-and-time block; those that do not read as integers are 0 (or nothing at
// all when strict).
std::optional<DateTime> readDateTime(std::string_view block, bool strict) {
  DateTime d;
  const std::pair<const char*, int*> fields[] = {{"Year", &d.year}, {"Month", &d.month},   {"Day", &d.day},
                                                 {"Hour", &d.hour}, {"Minute", &d.minute}, {"Second", &d.second}};
  for (auto [name, slot] : fields) {
    auto v = parseInt(xmlText(block, name));
    // Strict reading keeps a half-readable time from being used as a clock. Without strict a
    // result is always returned, which LocalClock relies on when it dereferences it unchecked.
    if (!v && strict) return std::nullopt;
    *slot = v.value_or(0);
  }
  return d;
}

// The camera's clock minus ours, positive when the camera is ahead: if it says 10:05:00 at our
// 10:00:00, the result is 300 s, which security adds to our time.
std::chrono::nanoseconds offsetTo(const DateTime& utc) {
  return std::chrono::system_clock::time_point(utc.sinceEpoch()) - std::chrono::system_clock::now();
}

// "2026-03-14T09:26:53.589Z"
std::string createdText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  long milli = static_cast<long>(ms % 1000);
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One second
  // is borrowed: -1 ms becomes second -1 and 999 ms.
  if (milli < 0) {
    milli += 1000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
}

// The digest comes back as 20 raw bytes, not as hex text; security encodes it in base64 itself.
std::string sha1(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// The link's host replaced by the configured one (bracketed when it holds a colon), its port kept or
// defaultPort given.
void pointAt(URL& u, std::string_view host, std::string_view defaultPort) {
  // The port has to be read before the host is overwritten, since u.host takes host and port
  // together. A link with port 8899 keeps it; one without gets defaultPort.
  std::string p = u.port();
  u.host = joinHostPort(host, p.empty() ? defaultPort : std::string_view(p));
}

// The prefix "a" is declared on the envelope that exchange builds, so this fragment is valid only
// inside it. The address comes from a camera's reply and is escaped; the actions are constants
// that need none.
std::string wsaHeader(std::string_view action, std::string_view to) {
  return fmt::format("<a:Action>{}</a:Action><a:To>{}</a:To>", action, xmlEsc(to));
}

}  // namespace

// ---- Text functions ----

std::string xmlEsc(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char c = s[i];
    switch (c) {
      case '"': out += "&#34;"; ++i; continue;
      case '\'': out += "&#39;"; ++i; continue;
      case '&': out += "&amp;"; ++i; continue;
      case '<': out += "&lt;"; ++i; continue;
      case '>': out += "&gt;"; ++i; continue;
      // Tab, newline and carriage return are written as references because an XML reader turns raw
      // ones in attribute values into spaces and a raw carriage return in text into a newline.
      case '\t': out += "&#x9;"; ++i; continue;
      case '\n': out += "&#xA;"; ++i; continue;
      case '\r': out += "&#xD;"; ++i; continue;
      default: break;
    }
    // nextCodePoint moves i past the character, so its beginning is kept to copy the bytes
    // unchanged. Bytes that do not decode and characters XML forbids become U+FFFD, which keeps
    // the request well-formed.
    std::size_t start = i;
    auto cp = nextCodePoint(s, i);
    if (!cp) {
      out += "\uFFFD";
      ++i;
    } else if (!xmlChar(*cp)) {
      out += "\uFFFD";
    } else {
      out += s.substr(start, i - start);
    }
  }
  return out;
}

std::string xmlUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // The semicolon is looked for in the next 12 characters only. That is room enough for the
    // longest useful reference, and a text full of bare ampersands does not cause a long search
    // for each.
    std::size_t semi = s[i] == '&' ? s.substr(i + 1, 12).find(';') : std::string_view::npos;
    if (semi == std::string_view::npos) {
      out += s[i++];
      continue;
    }
    // Turns the offset within the substring into a position in s. For "&#x41;" at 0 the search
    // gives 4, semi becomes 5, ref is "#x41", the digits "41" read as 65, and "A" is written.
    semi += i + 1;
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    std::optional<char32_t> c;
    if (ref == "amp") c = '&';
    else if (ref == "lt") c = '<';
    else if (ref == "gt") c = '>';
    else if (ref == "quot") c = '"';
    else if (ref == "apos") c = '\'';
    else if (ref.size() > 1 && ref[0] == '#') {
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      uint32_t v = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, hex ? 16 : 10);
      // The digits must be read to the last one and name a permitted character, so "#12z", "#x"
      // and "#0" are not decoded.
      if (!digits.empty() && ec == std::errc() && p == digits.data() + digits.size() && xmlChar(v)) c = v;
    }
    // An unknown reference such as "&nbsp;" stays as it is: the ampersand is copied and reading
    // goes on right after it.
    if (!c) {
      out += s[i++];
      continue;
    }
    appendUTF8(out, *c);
    // Reading resumes behind the semicolon, so decoded text is not decoded again: "&amp;lt;" gives
    // "&lt;".
    i = semi + 1;
  }
  return out;
}

// The contents are returned raw, with inner tags and entities still in them, where xmlText would
// remove and decode them.
std::vector<std::string> xmlAll(std::string_view doc, std::string_view name) {
  std::vector<std::string> out;
  for (const auto& e : elements(doc, name)) out.emplace_back(e.content);
  return out;
}

// Drops everything from each '<' to the next '>' and joins the text between with nothing in its
// place. Trimming comes last, since removing tags can leave spaces at the ends.
std::string stripTags(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    if (s[i] == '<') {
      std::size_t gt = s.find('>', i);
      if (gt == std::string_view::npos) {  // no tag ends any more: the rest is text
        out += s.substr(i);
        break;
      }
      i = gt + 1;
      continue;
    }
    out += s[i++];
  }
  return std::string(trimSpaceASCII(out));
}

std::string xmlText(std::string_view doc, std::string_view name) {
  auto all = elements(doc, name);
  if (all.empty()) return {};
  // Tags are removed before entities are decoded. The other way round, an escaped "&lt;" in a name
  // would turn into '<' and be taken for a tag. A missing element and an empty one both give an
  // empty text.
  return xmlUnescape(stripTags(all.front().content));
}

std::string xmlAttr(std::string_view attrs, std::string_view name) {
  for (std::size_t i = 0; i < attrs.size(); ++i) {
    // An attribute name begins only at the start or after a space, so "token" is not found inside
    // "mytoken". The check for '=' further down rejects longer names such as "tokens".
    if (i > 0 && !isSpaceASCII(attrs[i - 1])) continue;
    auto p = localName(attrs, i, name);
    if (!p) continue;
    std::size_t pos = *p;
    while (pos < attrs.size() && isSpaceASCII(attrs[pos])) ++pos;
    if (pos >= attrs.size() || attrs[pos] != '=') continue;
    ++pos;
    while (pos < attrs.size() && isSpaceASCII(attrs[pos])) ++pos;
    if (pos >= attrs.size() || (attrs[pos] != '"' && attrs[pos] != '\'')) continue;
    // The value ends at the same kind of quote that opened it, so the other kind may stand inside.
    std::size_t close = attrs.find(attrs[pos], pos + 1);
    if (close == std::string_view::npos) return {};  // the value never ends
    return xmlUnescape(attrs.substr(pos + 1, close - pos - 1));
  }
  return {};
}

// ---- The client ----

std::string Onvif::deviceURL() const {
  return "http://" + joinHostPort(host, std::to_string(port)) + "/onvif/device_service";
}

std::string Onvif::security() const {
  // Without a user name the request goes out with no login, and exchange builds a header only if
  // it has something else to put there.
  if (username.empty()) return {};
  // Fresh for each request, so two requests with the same time and password still have different
  // digests.
  unsigned char nonce[16];
  randomBytes(nonce, sizeof nonce);
  std::string_view nonceBytes(reinterpret_cast<const char*>(nonce), sizeof nonce);
  // Our time moved onto the camera's clock: with the camera 300 s ahead, a request at our 10:00:00
  // says 10:05:00. Without this a camera whose clock is off may refuse the login as stale.
  std::string created =
      createdText(std::chrono::system_clock::now() +
                  std::chrono::duration_cast<std::chrono::system_clock::duration>(clockOffset));
  // The digest covers the 16 raw nonce bytes, not their base64 form, and exactly the Created text
  // sent below. Formatting the time a second time could give another millisecond and a digest that
  // does not match.
  std::string digest = base64Encode(sha1(std::string(nonceBytes) + created + password));
  return fmt::format(
      "<s:Header><Security s:mustUnderstand=\"1\" "
      "xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\">"
      "<UsernameToken><Username>{}</Username>"
      "<Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">{}</Password>"
      "<Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/"
      "oasis-200401-wss-soap-message-security-1.0#Base64Binary\">{}</Nonce>"
      "<Created xmlns=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">{}"
      "</Created></UsernameToken></Security></s:Header>",
      xmlEsc(username), digest, base64Encode(nonceBytes), created);
}

Result<std::string> Onvif::call(const Ctx& ctx, const std::string& addr, std::string_view body,
                                std::string_view extraHeader) const {
  return exchange(ctx, client, addr, body, extraHeader);
}

Result<std::string> Onvif::exchange(const Ctx& ctx, const HttpClient& via, const std::string& addr,
                                    std::string_view body, std::string_view extraHeader) const {
  std::string header = security();
  if (!header.empty()) {
    // The extra header goes in just before the closing tag, so the text from security must end
    // with exactly that tag.
    header.insert(header.size() - std::string_view("</s:Header>").size(), extraHeader);
  } else if (!extraHeader.empty()) {
    header = fmt::format("<s:Header>{}</s:Header>", extraHeader);
  }
  std::string doc = fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" "
      "xmlns:a=\"http://www.w3.org/2005/08/addressing\">{}"
      "<s:Body xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">{}</s:Body></s:Envelope>",
      header, body);

  // The limits are set on a copy; the caller's client keeps its own.
  HttpClient c = via;
  c.maxBody = kMaxReply;
  c.truncateBody = true;  // the rest of a longer reply is dropped
  auto res = c.Post(ctx, addr, "application/soap+xml; charset=utf-8", std::move(doc));
  if (!res) return fail(res.error());
  if (res->status < 400) return std::move(res->body);
  // A SOAP fault carries its reason in "Text". Without one the status line serves as the message,
  // for example "404 Not Found"; the trim removes the space left by an empty reason.
  std::string msg = xmlText(res->body, "Text");
  if (msg.empty()) msg = std::string(trimSpaceASCII(fmt::format("{} {}", res->status, res->reason)));
  // Cameras may refuse a login under another status than 401, such as 400 with "Sender not
  // Authorized", so the text is checked too, in lower case.
  if (res->status == 401 || lowerASCII(msg).find("not authorized") != std::string::npos)
    return fail("wrong username or password");
  return fail("camera said: " + msg);
}

// A camera may report an address that cannot be reached from here, as when it sits behind a
// router. Path and port are kept, the host is the configured one. An address that does not parse
// is returned unchanged.
std::string Onvif::fixHost(std::string_view addr) const {
  auto u = parseURL(addr);
  if (!u) return std::string(addr);
  pointAt(*u, host, std::to_string(port));
  return u->string();
}

// Keys are in lower case. An empty text means that the camera did not name the service or that
// Connect has not run yet.
std::string Onvif::service(const char* name) const {
  auto it = services.find(name);
  return it == services.end() ? std::string() : it->second;
}

std::string Onvif::profileToken() const { return profiles.empty() ? std::string() : profiles.front().Token; }

Status Onvif::Connect(const Ctx& ctx) {
  const std::string device = deviceURL();
  // The time is asked first because the login of the calls after it depends on clockOffset. A
  // failure here is not fatal: the offset stays as it was.
  if (auto clock = call(ctx, device, fmt::format("<GetSystemDateAndTime xmlns=\"{}\"/>", kDeviceNS))) {
    auto utc = elements(*clock, "UTCDateTime");
    if (!utc.empty()) {
      // A camera that has lost its time often starts at 1970 or 2000; such a clock does not change
      // the offset.
      auto d = readDateTime(utc.front().content, true);
      if (d && d->year > 2000) clockOffset = offsetTo(*d);
    }
  }
  auto caps = call(ctx, device,
                   fmt::format("<GetCapabilities xmlns=\"{}\"><Category>All</Category></GetCapabilities>", kDeviceNS));
  if (!caps) return fail(caps.error());
  for (const char* name : {"Media", "Events", "PTZ", "Device"}) {
    auto section = elements(*caps, name);
    if (section.empty()) continue;
    // XAddr is read inside its own section, since each service has an element of that name.
    std::string addr = xmlText(section.front().content, "XAddr");
    if (!addr.empty()) services[lowerASCII(name)] = fixHost(addr);
  }
  // Profiles and StreamURI need a media address, so the device address stands in when none was
  // given.
  if (service("media").empty()) services["media"] = device;
  return {};
}

// Uses the device address directly and so works without Connect. A value missing from the answer
// is an empty text in the map.
Result<std::map<std::string, std::string>> Onvif::DeviceInfo(const Ctx& ctx) {
  auto r = call(ctx, deviceURL(), fmt::format("<GetDeviceInformation xmlns=\"{}\"/>", kDeviceNS));
  if (!r) return fail(r.error());
  return std::map<std::string, std::string>{{"manufacturer", xmlText(*r, "Manufacturer")},
                                            {"model", xmlText(*r, "Model")},
                                            {"firmware", xmlText(*r, "FirmwareVersion")},
                                            {"serial", xmlText(*r, "SerialNumber")}};
}

Result<std::vector<onvifProfile>> Onvif::Profiles(const Ctx& ctx) {
  auto r = call(ctx, service("media"), fmt::format("<GetProfiles xmlns=\"{}\"/>", kMediaNS));
  if (!r) return fail(r.error());
  std::vector<onvifProfile> out;
  for (const auto& e : elements(*r, "Profiles")) {
    if (trimSpaceASCII(e.attrs).empty()) continue;
    onvifProfile p;
    p.Token = xmlAttr(e.attrs, "token");
    // The token is what later requests name the profile by, so an entry without one is left out.
    if (p.Token.empty()) continue;
    p.Name = xmlText(e.content, "Name");
    auto enc = elements(e.content, "VideoEncoderConfiguration");
    if (!enc.empty()) {
      p.Encoding = xmlText(enc.front().content, "Encoding");
      // 0 stands for an unknown size, which AutoStreams takes into account when it chooses.
      p.Width = parseInt(xmlText(enc.front().content, "Width")).value_or(0);
      p.Height = parseInt(xmlText(enc.front().content, "Height")).value_or(0);
    }
    out.push_back(std::move(p));
  }
  // Kept for profileToken, which the PTZ requests use. After a failed request the earlier list
  // remains.
  profiles = out;
  return out;
}

Result<std::string> Onvif::StreamURI(const Ctx& ctx, std::string_view profileToken) {
  auto r = call(ctx, service("media"),
                fmt::format("<GetStreamUri xmlns=\"{0}\"><StreamSetup><Stream xmlns=\"{1}\">RTP-Unicast</Stream>"
                            "<Transport xmlns=\"{1}\"><Protocol>RTSP</Protocol></Transport></StreamSetup>"
                            "<ProfileToken>{2}</ProfileToken></GetStreamUri>",
                            kMediaNS, kSchemaNS, xmlEsc(profileToken)));
  if (!r) return fail(r.error());
  std::string link = xmlText(*r, "Uri");  // entities decoded: "&amp;" is "&"
  if (link.empty()) return fail("camera gave no stream link");
  auto u = parseURL(link);
  if (!u) return link;
  // The default here is the RTSP port, not the camera's HTTP port that fixHost uses.
  pointAt(*u, host, "554");
  // The login is put into the link itself, so a player needs nothing else to open it. A link that
  // did not parse was returned above without it.
  if (!username.empty()) {
    u->hasUser = u->hasPassword = true;
    u->user = username;
    u->password = password;
  }
  return u->string();
}

Result<OnvifStreams> Onvif::AutoStreams(const Ctx& ctx) {
  if (auto st = Connect(ctx); !st) return fail(st.error());
  auto list = Profiles(ctx);
  if (!list) return fail(list.error());
  if (list->empty()) return fail("camera has no video profiles");
  // Computed as long long because the sizes come from the camera: 65536 x 65536 would overflow an
  // int.
  auto pixels = [](const onvifProfile& p) { return static_cast<long long>(p.Width) * p.Height; };
  const onvifProfile* main = &list->front();
  const onvifProfile* sub = &list->front();
  for (const auto& p : *list) {
    // Main is the largest picture and the first one wins a tie. With 1920x1080, 640x360 and 0x0,
    // main stays at the first (2,073,600 pixels) and sub moves to the second (230,400); the third
    // has no width and is passed over.
    if (pixels(p) > pixels(*main)) main = &p;
    if (p.Width > 0 && (sub->Width == 0 || pixels(p) < pixels(*sub))) sub = &p;
  }
  OnvifStreams out;
  auto mainLink = StreamURI(ctx, main->Token);
  if (!mainLink) return fail(mainLink.error());
  out.main = std::move(*mainLink);
  // With a single usable size there is no sub stream and out.sub stays empty. It also stays empty
  // when the camera refuses the second link, since the main stream alone is enough.
  if (sub->Token != main->Token) {
    if (auto subLink = StreamURI(ctx, sub->Token)) out.sub = std::move(*subLink);
  }
  // main and sub point into this list, so it is moved out only after their last use.
  out.profiles = std::move(*list);
  return out;
}

Status Onvif::PTZMove(const Ctx& ctx, double pan, double tilt, double zoom) {
  if (service("ptz").empty()) {
    if (auto st = Connect(ctx); !st) return st;
  }
  std::string ptz = service("ptz");
  if (ptz.empty()) return fail("camera has no PTZ");
  // Must follow Connect, which supplies the media address. A failure is ignored, and the token is
  // then empty.
  if (profiles.empty()) (void)Profiles(ctx);
  std::string token = xmlEsc(profileToken());
  std::string body;
  // Only three exact zeros mean stop. The move request carries no duration, so the caller ends a
  // movement with a second call of zeros.
  if (pan != 0 || tilt != 0 || zoom != 0) {
    body = fmt::format(
        "<ContinuousMove xmlns=\"{0}\"><ProfileToken>{1}</ProfileToken><Velocity>"
        "<PanTilt xmlns=\"{2}\" x=\"{3:.2f}\" y=\"{4:.2f}\"/><Zoom xmlns=\"{2}\" x=\"{5:.2f}\"/>"
        "</Velocity></ContinuousMove>",
        kPtzNS, token, kSchemaNS, pan, tilt, zoom);
  } else {
    body = fmt::format(
        "<Stop xmlns=\"{}\"><ProfileToken>{}</ProfileToken><PanTilt>true</PanTilt><Zoom>true</Zoom></Stop>", kPtzNS,
        token);
  }
  auto r = call(ctx, ptz, body);
  if (!r) return fail(r.error());
  return {};
}

Status Onvif::PTZPreset(const Ctx& ctx, std::string_view presetToken) {
  // The result of Connect is dropped here: if it fails, no PTZ address is known and the check
  // below reports the error.
  if (service("ptz").empty()) (void)Connect(ctx);
  if (profiles.empty()) (void)Profiles(ctx);
  std::string ptz = service("ptz");
  if (ptz.empty()) return fail("camera has no PTZ");
  auto r = call(ctx, ptz,
                fmt::format("<GotoPreset xmlns=\"{}\"><ProfileToken>{}</ProfileToken><PresetToken>{}</PresetToken>"
                            "</GotoPreset>",
                            kPtzNS, xmlEsc(profileToken()), xmlEsc(presetToken)));
  if (!r) return fail(r.error());
  return {};
}

Result<std::vector<std::map<std::string, std::string>>> Onvif::PTZPresets(const Ctx& ctx) {
  if (service("ptz").empty()) {
    if (auto st = Connect(ctx); !st) return fail(st.error());
  }
  if (profiles.empty()) (void)Profiles(ctx);
  std::string ptz = service("ptz");
  if (ptz.empty()) return fail("camera has no PTZ");
  auto r = call(ctx, ptz,
                fmt::format("<GetPresets xmlns=\"{}\"><ProfileToken>{}</ProfileToken></GetPresets>", kPtzNS,
                            xmlEsc(profileToken())));
  if (!r) return fail(r.error());
  std::vector<std::map<std::string, std::string>> out;
  for (const auto& e : elements(*r, "Preset")) {
    if (trimSpaceASCII(e.attrs).empty()) continue;
    out.push_back({{"id", xmlAttr(e.attrs, "token")}, {"name", xmlText(e.content, "Name")}});
  }
  return out;
}

Result<onvifSub> Onvif::Subscribe(const Ctx& ctx) {
  if (service("events").empty()) {
    if (auto st = Connect(ctx); !st) return fail(st.error());
  }
  std::string events = service("events");
  if (events.empty()) return fail("camera has no event service");
  auto r = call(ctx, events,
                fmt::format("<CreatePullPointSubscription xmlns=\"{}\"><InitialTerminationTime>PT600S"
                            "</InitialTerminationTime></CreatePullPointSubscription>",
                            kEventsNS));
  if (!r) return fail(r.error());
  // Address is read only inside the reference, as an answer may hold other addresses, for instance
  // in its header.
  auto ref = elements(*r, "SubscriptionReference");
  std::string addr = ref.empty() ? std::string() : xmlText(ref.front().content, "Address");
  if (addr.empty()) return fail("camera gave no subscription");
  return onvifSub{fixHost(addr)};
}

Result<std::vector<onvifMsg>> Onvif::Pull(const Ctx& ctx, const onvifSub& sub) {
  HttpClient longer = client;  // the camera holds the request up to its 10 s
  // Has to exceed the 10 s for which the camera may hold the request, with time left for the
  // answer. A quiet camera then gives an empty list instead of a timeout.
  longer.timeout = 25s;
  auto r = exchange(ctx, longer, sub.addr,
                    fmt::format("<PullMessages xmlns=\"{}\"><Timeout>PT10S</Timeout><MessageLimit>20</MessageLimit>"
                                "</PullMessages>",
                                kEventsNS),
                    wsaHeader(kPullAction, sub.addr));
  if (!r) return fail(r.error());
  std::vector<onvifMsg> out;
  for (const auto& e : elements(*r, "NotificationMessage")) {
    onvifMsg m;
    m.Topic = xmlText(e.content, "Topic");
    // tagAttrs is used because these items are usually self-closing. All items of a message share
    // one map, so a later one replaces an earlier one of the same name.
    for (std::string_view attrs : tagAttrs(e.content, "SimpleItem"))
      m.Items[xmlAttr(attrs, "Name")] = xmlAttr(attrs, "Value");
    out.push_back(std::move(m));
  }
  return out;
}

Status Onvif::Renew(const Ctx& ctx, const onvifSub& sub) {
  auto r = call(ctx, sub.addr,
                fmt::format("<Renew xmlns=\"{}\"><TerminationTime>PT600S</TerminationTime></Renew>", kNotifyNS),
                wsaHeader(kRenewAction, sub.addr));
  if (!r) return fail(r.error());
  return {};
}

// Runs on a fresh context of its own, so it still goes out when the caller's work has been
// cancelled, and holds the caller up for 3 s at most. The result is dropped, since an unrenewed
// subscription lapses by itself.
void Onvif::Unsubscribe(const onvifSub& sub) {
  (void)call(withTimeout(Ctx(), 3s), sub.addr, fmt::format("<Unsubscribe xmlns=\"{}\"/>", kNotifyNS),
             wsaHeader(kUnsubscribeAction, sub.addr));
}

Result<std::chrono::local_seconds> Onvif::LocalClock(const Ctx& ctx) {
  auto r = call(ctx, deviceURL(), fmt::format("<GetSystemDateAndTime xmlns=\"{}\"/>", kDeviceNS));
  if (!r) return fail(r.error());
  auto local = elements(*r, "LocalDateTime");
  auto utc = elements(*r, "UTCDateTime");
  if (local.empty() && utc.empty()) return fail("no time in answer");
  // The local time is preferred, with UTC in its place if the camera gives no other. At least one
  // of them exists after the check above.
  DateTime d = *readDateTime((local.empty() ? utc : local).front().content, false);
  if (d.year < 2000) return fail("camera has no clock");
  if (!utc.empty()) {
    DateTime u = *readDateTime(utc.front().content, false);
    if (u.year > 2000) clockOffset = offsetTo(u);
  }
  // The fields are counted as if they were UTC, so the value is the camera's wall clock without a
  // zone: 14:00 on the camera is 14:00 here.
  return std::chrono::local_seconds(d.sinceEpoch());
}

Status Onvif::SetClock(const Ctx& ctx, std::string_view posixTZ) {
  // The request holds whole seconds, so half a second is added to round to the nearest:
  // 12:00:00.600 is sent as 12:00:01, not 12:00:00.
  auto now = std::chrono::system_clock::now() + 500ms;
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm t{};
  ::gmtime_r(&secs, &t);
  // In a POSIX zone text a comma introduces the rules for changing the clocks:
  // "CET-1CEST,M3.5.0,M10.5.0/3" has daylight saving, "UTC0" does not.
  bool dst = posixTZ.find(',') != std::string_view::npos;
  // The login of this very request still needs the camera's old clock (a camera minutes off refuses
  // a Created time it thinks stale); from its success on the camera runs with ours.
  auto r = call(ctx, deviceURL(),
                fmt::format("<SetSystemDateAndTime xmlns=\"{0}\"><DateTimeType>Manual</DateTimeType>"
                            "<DaylightSavings>{2}</DaylightSavings><TimeZone><TZ xmlns=\"{1}\">{3}</TZ></TimeZone>"
                            "<UTCDateTime><Date xmlns=\"{1}\"><Year>{4}</Year><Month>{5}</Month><Day>{6}</Day></Date>"
                            "<Time xmlns=\"{1}\"><Hour>{7}</Hour><Minute>{8}</Minute><Second>{9}</Second></Time>"
                            "</UTCDateTime></SetSystemDateAndTime>",
                            kDeviceNS, kSchemaNS, dst ? "true" : "false", xmlEsc(posixTZ), t.tm_year + 1900,
                            t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec));
  // On failure the offset is kept, since the camera still runs on its old clock.
  if (!r) return fail(r.error());
  clockOffset = {};
  return {};
}

// Only copies the settings and contacts nothing; the service addresses are still to be fetched. An
// HTTP port of 0 means 80.
Onvif onvifFor(const Camera& cam) {
  Onvif o;
  o.host = cam.Host;
  o.port = cam.HTTPPort != 0 ? cam.HTTPPort : 80;
  o.username = cam.Username;
  o.password = cam.Password;
  // Applies to each request sent through call; Pull sets a longer one on its own copy.
  o.client.timeout = std::chrono::seconds(12);
  return o;
}

}  // namespace wv
