/*
 * Plays an ONVIF camera for tests: it parses a SOAP request, records it, checks the login digest,
 * applies scripted failures and writes the answer in the chosen prefix style. A second, plain HTTP
 * handler changes the state those answers come from, such as the clock, profiles, faults and
 * queued events. Both handlers hold one mutex while they run, and a pull for events gives it up
 * while waiting, so that the control handler can queue a message and wake it. The camera's clock
 * is the system clock plus an offset, while subscriptions run out by the steady clock, so moving
 * the camera's time does not end them.
 */
#include "camera.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include <fmt/core.h>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "base/base64.h"
#include "net/url.h"

namespace wv::fake {

namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// ---- Namespaces and the answer writer ----

enum Ns { ENV, TDS, TRT, TPTZ, TEV, WSNT, WSA, TT, kNsCount };
// Indexed by Ns, like the two prefix tables below, so their order must follow the enum.
constexpr const char* kUri[kNsCount] = {
    "http://www.w3.org/2003/05/soap-envelope",  "http://www.onvif.org/ver10/device/wsdl",
    "http://www.onvif.org/ver10/media/wsdl",    "http://www.onvif.org/ver20/ptz/wsdl",
    "http://www.onvif.org/ver10/events/wsdl",   "http://docs.oasis-open.org/wsn/b-2",
    "http://www.w3.org/2005/08/addressing",     "http://www.onvif.org/ver10/schema"};
constexpr const char* kStandard[kNsCount] = {"env", "tds", "trt", "tptz", "tev", "wsnt", "wsa5", "tt"};
// Legal but unusual prefixes, with digits, a dot, a dash and an underscore: a client that looks
// for "tds:" instead of resolving the namespace finds nothing.
constexpr const char* kOdd[kNsCount] = {"SOAP-ENV", "d2", "m_1", "P", "ev.3", "b2", "addr", "sch"};
constexpr const char* kTopicsNS = "http://www.onvif.org/ver10/topics";

// Fits both element text and double-quoted attribute values. The apostrophe is left alone, so
// attributes must be written in double quotes.
std::string esc(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// Writes elements with the prefixes of the camera's current style; in the unprefixed style each
// element whose namespace differs from its parent's declares it as the default.
class Xml {
 public:
  explicit Xml(Prefixes p) : p_(p) {}

  // The attributes are written as given, so the caller escapes their values. decl has to run
  // before the push, while the top of the stack is still the parent whose namespace it compares.
  Xml& open(Ns ns, std::string_view name, std::string_view attrs = {}) {
    std::string t = tag(ns, name);
    out_ += '<' + t + decl(ns);
    if (!attrs.empty()) out_ += ' ' + std::string(attrs);
    out_ += '>';
    stack_.push_back({t, ns});
    return *this;
  }
  // Takes the name from the stack, so each close needs an open still pending; back() on an empty
  // stack is undefined.
  Xml& close() {
    out_ += "</" + stack_.back().first + '>';
    stack_.pop_back();
    return *this;
  }
  Xml& leaf(Ns ns, std::string_view name, std::string_view text, std::string_view attrs = {}) {
    open(ns, name, attrs);
    out_ += esc(text);
    return close();
  }
  // Never goes on the stack, so it must not be followed by a close of its own.
  Xml& empty(Ns ns, std::string_view name, std::string_view attrs = {}) {
    out_ += '<' + tag(ns, name) + decl(ns);
    if (!attrs.empty()) out_ += ' ' + std::string(attrs);
    out_ += "/>";
    return *this;
  }
  Xml& raw(std::string_view s) {
    out_ += s;
    return *this;
  }
  // The prefix of a namespace, for QName texts ("env:Sender").
  std::string qname(Ns ns, std::string_view name) const { return tag(ns, name); }
  // Moves the text out, so it comes last, after the caller has closed what it opened.
  std::string take() { return std::move(out_); }

  // The envelope's opening: in the prefixed styles every prefix is declared here.
  Xml& envelope() {
    std::string decls;
    if (p_ != Prefixes::none) {
      const char* const* names = p_ == Prefixes::odd ? kOdd : kStandard;
      for (int i = 0; i < kNsCount; ++i) decls += fmt::format(" xmlns:{}=\"{}\"", names[i], kUri[i]);
      // Bound under the same prefix in both prefixed styles, so a topic text such as
      // "tns1:VideoSource" resolves in either.
      decls += fmt::format(" xmlns:tns1=\"{}\"", kTopicsNS);
      // Each declaration starts with a space and open adds one before the attributes, so the first
      // is dropped.
      decls.erase(0, 1);
    }
    return open(ENV, "Envelope", decls);
  }

 private:
  std::string tag(Ns ns, std::string_view name) const {
    if (p_ == Prefixes::none) return std::string(name);
    return std::string(p_ == Prefixes::odd ? kOdd[ns] : kStandard[ns]) + ':' + std::string(name);
  }
  std::string decl(Ns ns) const {
    if (p_ != Prefixes::none) return {};
    // Body inside Envelope declares nothing, but a TDS element inside Body gets its own xmlns.
    // With an empty stack the root always declares.
    if (!stack_.empty() && stack_.back().second == ns) return {};
    return fmt::format(" xmlns=\"{}\"", kUri[ns]);
  }

  Prefixes p_;
  std::string out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  std::vector<std::pair<std::string, Ns>> stack_;
};

// ---- Reading requests ----

std::string_view localOf(std::string_view qname) {
  auto colon = qname.find(':');
  return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// The namespace a node's name is in, from the declarations on it and its ancestors.
std::string nsOf(pugi::xml_node n) {
  std::string_view name = n.name();
  auto colon = name.find(':');
  std::string attr = colon == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(name.substr(0, colon));
  // Starts at the node itself and stops at the first hit, so the nearest declaration wins as XML
  // scoping requires. An undeclared prefix gives an empty string, which equals none of kUri.
  for (pugi::xml_node a = n; a; a = a.parent())
    if (auto decl = a.attribute(attr.c_str())) return decl.value();
  return {};
}

// Compares local names only, whatever the prefix. A null node gives a null node back, so lookups
// can be nested without checking each step.
pugi::xml_node child(pugi::xml_node n, std::string_view local) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element && localOf(c.name()) == local) return c;
  return {};
}

// Skips comments and whitespace that may stand before the wanted element.
pugi::xml_node firstElement(pugi::xml_node n) {
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling())
    if (c.type() == pugi::node_element) return c;
  return {};
}

// Every leaf's text under its local name, and every attribute as "element.attribute".
void collect(pugi::xml_node n, nlohmann::ordered_json& values) {
  // <PanTilt x="0.5" y="0"/> gives "PanTilt.x", "PanTilt.y" and an empty "PanTilt". A repeated
  // name overwrites the earlier value. Attributes of the node first passed in are not recorded,
  // since only those of children are read.
  bool hasElements = false;
  for (pugi::xml_node c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() != pugi::node_element) continue;
    hasElements = true;
    std::string local(localOf(c.name()));
    for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
      std::string_view an = a.name();
      if (an == "xmlns" || an.starts_with("xmlns:")) continue;
      values[local + "." + std::string(localOf(an))] = a.value();
    }
    collect(c, values);
  }
  // An operation without child elements lands here too and is recorded under its own name.
  if (!hasElements && n.type() == pugi::node_element && n.parent()) values[std::string(localOf(n.name()))] = n.text().get();
}

// Returns the 20 raw bytes, not hex, because the login digest is the base64 of those bytes.
std::string sha1(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// "2026-03-14T09:26:53.589Z" (fraction optional).
std::optional<SysTime> parseCreated(const std::string& s) {
  int y, mo, d, h, mi;
  double sec;
  char z = 0;
  // The seventh conversion must catch the 'Z', so a time with no zone, or with an offset such as
  // +01:00, is refused.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%lf%c", &y, &mo, &d, &h, &mi, &sec, &z) != 7 || z != 'Z')
    return std::nullopt;
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  // timegm reads the fields as UTC, where mktime would apply the host's zone. The seconds stay out
  // of the tm, which holds whole numbers, and are added afterwards to keep the fraction.
  auto base = std::chrono::system_clock::from_time_t(::timegm(&t));
  return base + std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(sec));
}

std::tm utcTm(SysTime t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return tm;
}

std::string isoTime(SysTime t) {
  std::tm tm = utcTm(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

// An xs:duration of hours, minutes and seconds ("PT10S", "PT1M30S", "PT0.5S") in milliseconds.
std::optional<long> parseDuration(std::string_view s) {
  // "PT1M30S" adds 60 and 30 and returns 90000. "PT" alone returns 0. Forms with days, such as
  // "P1D", and absolute times give nullopt, and callers then use their default.
  if (!s.starts_with("PT")) return std::nullopt;
  s.remove_prefix(2);
  double total = 0;
  while (!s.empty()) {
    std::size_t n = 0;
    while (n < s.size() && (std::isdigit(static_cast<unsigned char>(s[n])) || s[n] == '.')) ++n;
    // Either a unit with no number before it or a number with no unit after it.
    if (n == 0 || n == s.size()) return std::nullopt;
    double v = std::stod(std::string(s.substr(0, n)));
    char unit = s[n];
    // An unknown unit adds NAN, which stays in the sum whatever follows, so one test after the
    // loop is enough.
    total += v * (unit == 'H' ? 3600 : unit == 'M' ? 60 : unit == 'S' ? 1 : NAN);
    s.remove_prefix(n + 1);
  }
  if (std::isnan(total)) return std::nullopt;
  return static_cast<long>(total * 1000);
}

// The whole text must be a number that fits an int: "12px", " 12", an empty text and an overflow
// all give def.
int intOr(std::string_view s, int def) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty() ? v : def;
}

// Writes the UTC fields of t as they are. For a local time the caller adds the offset beforehand.
void dateTime(Xml& x, Ns ns, std::string_view name, SysTime t) {
  std::tm tm = utcTm(t);
  x.open(ns, name).open(TT, "Time");
  x.leaf(TT, "Hour", std::to_string(tm.tm_hour)).leaf(TT, "Minute", std::to_string(tm.tm_min));
  x.leaf(TT, "Second", std::to_string(tm.tm_sec)).close();
  x.open(TT, "Date").leaf(TT, "Year", std::to_string(tm.tm_year + 1900));
  x.leaf(TT, "Month", std::to_string(tm.tm_mon + 1)).leaf(TT, "Day", std::to_string(tm.tm_mday));
  x.close().close();
}

// The operations this camera knows, with the namespace each body element must be in.
const std::map<std::string, Ns, std::less<>>& operations() {
  // An operation added here also needs its own branch in serveSoap; without one it reaches the
  // last else and is treated as a call on a subscription.
  static const std::map<std::string, Ns, std::less<>> ops = {
      {"GetSystemDateAndTime", TDS}, {"SetSystemDateAndTime", TDS}, {"GetCapabilities", TDS},
      {"GetDeviceInformation", TDS}, {"GetProfiles", TRT},          {"GetStreamUri", TRT},
      {"ContinuousMove", TPTZ},      {"Stop", TPTZ},                {"GotoPreset", TPTZ},
      {"GetPresets", TPTZ},          {"CreatePullPointSubscription", TEV}, {"PullMessages", TEV},
      {"Renew", WSNT},               {"Unsubscribe", WSNT}};
  return ops;
}

}  // namespace

Camera::Camera(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {
  profiles_ = {{"Profile_1", "MainStream", 1920, 1080, "H264"}, {"Profile_2", "SubStream", 640, 360, "H264"}};
  // The ampersand in the second name makes clients undo XML escaping to get it right.
  presets_ = {{"1", "Door"}, {"2", "Gate & Drive"}};
}

// Call it with the mutex held, since both handlers change the offset.
std::chrono::system_clock::time_point Camera::cameraNow() const {
  return std::chrono::system_clock::now() + clockOffset_;
}

// The handler keeps a plain pointer to this camera, so the camera must outlive the server that
// runs it; the same goes for controlHandler.
Handler Camera::soapHandler() {
  return [this](Request& req, Response& res) { serveSoap(req, res); };
}

Handler Camera::controlHandler() {
  return [this](Request& req, Response& res) { serveControl(req, res); };
}

// Refusals come in a fixed order: text that is not XML, a bad envelope or operation, a scripted
// failure, then the login. A scripted failure therefore also hits a request with a wrong password,
// but not one with a wrong namespace. Requests are recorded before they are refused, so tests can
// see those too.
void Camera::serveSoap(Request& req, Response& res) {
  std::unique_lock lock(mu_);
  const Prefixes style = prefixes_;
  auto answer = [&](int status, std::string body) {
    res.setStatus(status);
    if (!body.empty()) {
      if (pad_ > 0) {
        std::string comment = "<!--" + std::string(pad_, 'p') + "-->";
        if (padAtStart_) {
          // Nothing may stand before the XML declaration, so the padding goes after its line,
          // which ends at the first newline. A pad of 5 adds 12 characters: five letters and the
          // comment marks.
          body.insert(body.find('\n') + 1, comment);
        } else {
          body += comment;
        }
      }
      res.headers().set("Content-Type", "application/soap+xml; charset=utf-8");
      res.write(body);
    }
  };
  auto fault = [&](int status, std::string_view text) {
    // With no text the answer is the bare status without a SOAP fault, as from a failing rule that
    // sets no text.
    if (text.empty()) return answer(status, "");
    Xml x(style);
    // The value is a QName, so its prefix must follow the style. Unprefixed, it is plain "Sender"
    // and resolves through the default namespace declared on Envelope.
    x.envelope().open(ENV, "Body").open(ENV, "Fault").open(ENV, "Code").leaf(ENV, "Value", x.qname(ENV, "Sender"));
    x.close().open(ENV, "Reason").leaf(ENV, "Text", text, "xml:lang=\"en\"").close().close().close().close();
    answer(status, x.take());
  };

  nlohmann::ordered_json rec;
  rec["path"] = std::string(req.path());
  auto record = [&] { requests_.push_back(rec.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)); };

  auto body = req.readBody(1 << 20);
  pugi::xml_document doc;
  if (!body || !doc.load_buffer(body->data(), body->size())) {
    rec["op"] = "";
    rec["error"] = "not XML";
    record();
    return fault(400, "Malformed request");
  }
  // Missing parts come out as null nodes with an empty name, so the lines below run unchecked and
  // the envelope test further down refuses them.
  pugi::xml_node env = firstElement(doc);
  pugi::xml_node header = child(env, "Header"), soapBody = child(env, "Body");
  pugi::xml_node opNode = firstElement(soapBody);
  std::string op(localOf(opNode.name()));
  rec["op"] = op;
  nlohmann::ordered_json values = nlohmann::ordered_json::object();
  // Header elements are stored first, so a body value of the same name replaces them. Security is
  // left out of the values; only its presence is recorded.
  for (pugi::xml_node h = header.first_child(); h; h = h.next_sibling())
    if (h.type() == pugi::node_element && localOf(h.name()) != "Security") values[std::string(localOf(h.name()))] = h.text().get();
  collect(opNode, values);
  rec["values"] = values;
  rec["security"] = static_cast<bool>(child(header, "Security"));

  // Kept in a string instead of answered at once, because the record is written only after the
  // login has been judged as well.
  std::string problem;
  if (localOf(env.name()) != "Envelope" || nsOf(env) != kUri[ENV] || !soapBody || nsOf(soapBody) != kUri[ENV]) {
    problem = "not a SOAP 1.2 envelope";
  } else if (auto it = operations().find(op); it == operations().end()) {
    problem = "unknown operation";
  } else if (nsOf(opNode) != kUri[it->second]) {
    problem = "wrong namespace " + nsOf(opNode);
  }

  // The camera login: every operation but reading the clock needs a fresh UsernameToken digest.
  std::string auth = "none needed";
  // An empty user name turns the login off. Reading the clock is exempt because a client needs the
  // camera's time to make a Created value that is not stale.
  if (!user_.empty() && op != "GetSystemDateAndTime") {
    pugi::xml_node token = child(child(header, "Security"), "UsernameToken");
    pugi::xml_node pw = child(token, "Password");
    // The digest covers the decoded nonce bytes, then the Created text exactly as sent, then the
    // password. Hashing the nonce's base64 form, or a reformatted time, would give another value.
    auto nonce = base64Decode(child(token, "Nonce").text().get());
    std::string created = child(token, "Created").text().get();
    // Used only for freshness, measured against the camera's clock in both directions: with a skew
    // of 5 seconds, a time 6 seconds ahead is as stale as one 6 seconds behind.
    auto when = parseCreated(created);
    if (!token) {
      auth = "missing";
    } else if (child(token, "Username").text().get() != user_) {
      auth = "wrong user";
    } else if (!std::string_view(pw.attribute("Type").value()).ends_with("#PasswordDigest") || !nonce || !when) {
      auth = "malformed";
    } else if (std::chrono::abs(*when - cameraNow()) > std::chrono::seconds(skewSec_)) {
      auth = "stale";
    } else if (base64Encode(sha1(*nonce + created + password_)) != pw.text().get()) {
      auth = "wrong password";
    } else {
      auth = "ok";
    }
  }
  rec["auth"] = auth;
  record();

  if (!problem.empty()) return fault(400, problem);
  // The first matching rule answers, and an empty op matches any operation. With a count of 2 the
  // rule goes from 2 to 1, then from 1 to 0 and is removed. A count of 0 or less is never lowered,
  // so that rule stays until it is cleared.
  for (auto it = fails_.begin(); it != fails_.end(); ++it) {
    if (!it->op.empty() && it->op != op) continue;
    // Copied because the erase below destroys the rule before its status and text are used.
    FailRule r = *it;
    if (it->remaining > 0 && --it->remaining == 0) fails_.erase(it);
    return fault(r.status, r.text);
  }
  if (auth != "ok" && auth != "none needed") return fault(401, "Sender not Authorized");

  // Names under .invalid never resolve, so a client that connects to these addresses as written
  // fails; it has to put in the host it already knows.
  const std::string base = fmt::format("http://camera.invalid:{}/onvif/", port_);
  Xml x(style);
  // Body and Envelope are closed once after the branches, so each branch must close exactly what
  // it opens. A branch that returns a fault drops this writer, as fault builds its own.
  x.envelope().open(ENV, "Body");
  // Looks only at direct children of the operation element; nested fields need child calls.
  auto text = [&](std::string_view local) { return std::string(child(opNode, local).text().get()); };

  if (op == "GetSystemDateAndTime") {
    // Read once, so that the UTC and local times differ by exactly the configured offset.
    SysTime now = cameraNow();
    x.open(TDS, "GetSystemDateAndTimeResponse").open(TDS, "SystemDateAndTime");
    x.leaf(TT, "DateTimeType", "Manual").leaf(TT, "DaylightSavings", dst_ ? "true" : "false");
    x.open(TT, "TimeZone").leaf(TT, "TZ", tz_).close();
    dateTime(x, TT, "UTCDateTime", now);
    if (sendLocal_) dateTime(x, TT, "LocalDateTime", now + std::chrono::seconds(localOffsetSec_));
    x.close().close();
  } else if (op == "SetSystemDateAndTime") {
    pugi::xml_node utc = child(opNode, "UTCDateTime");
    pugi::xml_node date = child(utc, "Date"), time = child(utc, "Time");
    // Missing or unreadable fields fall back to 1970-01-01 00:00:00.
    std::tm t{};
    t.tm_year = intOr(child(date, "Year").text().get(), 1970) - 1900;
    t.tm_mon = intOr(child(date, "Month").text().get(), 1) - 1;
    t.tm_mday = intOr(child(date, "Day").text().get(), 1);
    t.tm_hour = intOr(child(time, "Hour").text().get(), 0);
    t.tm_min = intOr(child(time, "Minute").text().get(), 0);
    t.tm_sec = intOr(child(time, "Second").text().get(), 0);
    // Only the difference is stored, so the camera's clock keeps running. Set to 12:00:00 when the
    // host reads 12:00:03.2, it gets an offset of -3200 ms.
    clockOffset_ = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::from_time_t(::timegm(&t)) - std::chrono::system_clock::now());
    // The zone and the daylight flag are only reported back; neither shifts the times the camera
    // gives.
    tz_ = child(child(opNode, "TimeZone"), "TZ").text().get();
    dst_ = text("DaylightSavings") == "true";
    x.empty(TDS, "SetSystemDateAndTimeResponse");
  } else if (op == "GetCapabilities") {
    x.open(TDS, "GetCapabilitiesResponse").open(TDS, "Capabilities");
    x.open(TT, "Device").leaf(TT, "XAddr", base + "device_service").close();
    // These switches only hide a service from the list. Its operations still answer a client that
    // calls them anyway.
    if (events_) {
      x.open(TT, "Events").leaf(TT, "XAddr", base + "Events").leaf(TT, "WSSubscriptionPolicySupport", "true");
      x.leaf(TT, "WSPullPointSupport", "true").close();
    }
    if (media_) {
      x.open(TT, "Media").leaf(TT, "XAddr", base + "Media").open(TT, "StreamingCapabilities");
      x.leaf(TT, "RTP_RTSP_TCP", "true").close().close();
    }
    if (ptz_) x.open(TT, "PTZ").leaf(TT, "XAddr", base + "PTZ").close();
    x.close().close();
  } else if (op == "GetDeviceInformation") {
    x.open(TDS, "GetDeviceInformationResponse").leaf(TDS, "Manufacturer", "Wardvale Test");
    // The model holds markup characters, which leaf escapes, so a client must decode them.
    x.leaf(TDS, "Model", "Cam <One> & Co").leaf(TDS, "FirmwareVersion", "1.2.3").leaf(TDS, "SerialNumber", "SN0001");
    x.leaf(TDS, "HardwareId", "HW1").close();
  } else if (op == "GetProfiles") {
    x.open(TRT, "GetProfilesResponse");
    for (const auto& p : profiles_) {
      // The token is escaped here because open writes attributes as given; the name is not,
      // because leaf escapes its text.
      x.open(TRT, "Profiles", fmt::format("token=\"{}\" fixed=\"true\"", esc(p.token))).leaf(TT, "Name", p.name);
      x.open(TT, "VideoSourceConfiguration", "token=\"VideoSource_1\"").leaf(TT, "Name", "VideoSourceConfig");
      x.leaf(TT, "SourceToken", "VideoSource_1").empty(TT, "Bounds", "x=\"0\" y=\"0\" width=\"1920\" height=\"1080\"");
      x.close();
      // A width of 0, as from a profile line without sizes, gives a profile with no encoder
      // configuration.
      if (p.width > 0) {
        x.open(TT, "VideoEncoderConfiguration", "token=\"enc_" + esc(p.token) + "\"").leaf(TT, "Name", p.name + " encoder");
        x.leaf(TT, "Encoding", p.encoding).open(TT, "Resolution").leaf(TT, "Width", std::to_string(p.width));
        x.leaf(TT, "Height", std::to_string(p.height)).close().leaf(TT, "Quality", "4").close();
      }
      x.close();
    }
    x.close();
  } else if (op == "GetStreamUri" || op == "ContinuousMove" || op == "Stop" || op == "GotoPreset" ||
             op == "GetPresets") {
    // These operations share one check: the profile token must be in the current list, or the
    // request gets a 400 fault.
    std::string token = text("ProfileToken");
    if (std::none_of(profiles_.begin(), profiles_.end(), [&](const Profile& p) { return p.token == token; }))
      return fault(400, "No such profile");
    if (op == "GetStreamUri") {
      std::string uri = streamUri_;
      // The 7 is the length of "{token}". Only the first one is replaced, and an address without
      // it is the same for each profile.
      if (auto at = uri.find("{token}"); at != std::string::npos) uri.replace(at, 7, escapeQuery(token));
      x.open(TRT, "GetStreamUriResponse").open(TRT, "MediaUri").leaf(TT, "Uri", uri);
      x.leaf(TT, "InvalidAfterConnect", "false").leaf(TT, "Timeout", "PT0S").close().close();
    } else if (op == "GotoPreset") {
      std::string preset = text("PresetToken");
      if (std::none_of(presets_.begin(), presets_.end(), [&](const auto& p) { return p.first == preset; }))
        return fault(400, "No such preset");
      x.empty(TPTZ, op + "Response");
    } else if (op == "GetPresets") {
      x.open(TPTZ, "GetPresetsResponse");
      for (const auto& [token, name] : presets_)
        x.open(TPTZ, "Preset", fmt::format("token=\"{}\"", esc(token))).leaf(TT, "Name", name).close();
      x.close();
    } else {
      // ContinuousMove and Stop change nothing in the camera; what they asked for can be seen in
      // the recorded values.
      x.empty(TPTZ, op + "Response");
    }
  } else if (op == "CreatePullPointSubscription") {
    Sub s;
    s.id = nextSub_++;
    // Derived from the id, so id 2 has k15838. Later calls must carry both Idx and key, so a
    // client has to keep the query part of the address.
    s.key = fmt::format("k{}", s.id * 7919);
    // A missing time, or one not in the PT form, gives 60 seconds.
    auto ttl = parseDuration(text("InitialTerminationTime")).value_or(60'000);
    // Lifetimes count on the steady clock, while the times told to the client below are in the
    // camera's own time.
    s.expires = std::chrono::steady_clock::now() + std::chrono::milliseconds(ttl);
    subs_[s.id] = s;
    SysTime now = cameraNow();
    x.open(TEV, "CreatePullPointSubscriptionResponse").open(TEV, "SubscriptionReference");
    x.leaf(WSA, "Address", fmt::format("{}Subscription?Idx={}&key={}", base, s.id, s.key)).close();
    x.leaf(WSNT, "CurrentTime", isoTime(now)).leaf(WSNT, "TerminationTime", isoTime(now + std::chrono::milliseconds(ttl)));
    x.close();
  } else {  // PullMessages, Renew, Unsubscribe: to a live subscription's own address
    auto q = parseQuery(req.query());
    const std::string* idx = queryFirst(q, "Idx");
    const std::string* key = queryFirst(q, "key");
    int id = idx ? intOr(*idx, 0) : 0;
    // A lambda because it is asked again after the wait, when the subscription may have run out or
    // been removed. A missing Idx becomes 0, and a missing key always fails.
    auto live = [&] {
      auto it = subs_.find(id);
      return it != subs_.end() && key && it->second.key == *key &&
             it->second.expires > std::chrono::steady_clock::now() && req.path() == "/onvif/Subscription";
    };
    if (!live()) return fault(400, "Unknown subscription");
    if (op == "PullMessages") {
      // Holds for the time asked, up to the configured limit; without a readable Timeout the pull
      // answers at once.
      long hold = std::min(parseDuration(text("Timeout")).value_or(0), maxHoldMs_);
      std::size_t limit = static_cast<std::size_t>(std::max(1, intOr(text("MessageLimit"), 1)));
      // The wait gives up the mutex, which lets the control handler queue a message. It ends on a
      // message, on the loss of the subscription or at the deadline.
      req.ctx().waitUntil(queued_, lock, Clock::now() + std::chrono::milliseconds(hold),
                          [&] { return !queue_.empty() || !live(); });
      if (!live()) return fault(400, "Unknown subscription");
      SysTime now = cameraNow();
      x.open(TEV, "PullMessagesResponse").leaf(TEV, "CurrentTime", isoTime(now));
      x.leaf(TEV, "TerminationTime", isoTime(now + 60s));
      // One queue serves all subscriptions, so a message goes to whichever pull takes it first.
      // After a quiet wait the response simply has no messages.
      for (std::size_t n = 0; n < limit && !queue_.empty(); ++n) {
        Notification m = std::move(queue_.front());
        queue_.pop_front();
        x.open(WSNT, "NotificationMessage");
        x.leaf(WSNT, "Topic", m.topic, "Dialect=\"http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet\"");
        x.open(WSNT, "Message").open(TT, "Message", fmt::format("UtcTime=\"{}\" PropertyOperation=\"Changed\"", isoTime(now)));
        // Points at the message's own lists to avoid copying them. Both groups are written even
        // when empty.
        for (auto [group, items] : {std::pair{"Source", &m.source}, std::pair{"Data", &m.data}}) {
          x.open(TT, group);
          for (const auto& [k, v] : *items) x.empty(TT, "SimpleItem", fmt::format("Name=\"{}\" Value=\"{}\"", esc(k), esc(v)));
          x.close();
        }
        x.close().close().close();
      }
      x.close();
    } else if (op == "Renew") {
      auto ttl = parseDuration(text("TerminationTime")).value_or(60'000);
      // Counts from now, not from the old end: renewed for 60 seconds after 45, a subscription
      // ends at 105. live() has just found the id, so the index does not create an entry.
      subs_[id].expires = std::chrono::steady_clock::now() + std::chrono::milliseconds(ttl);
      SysTime now = cameraNow();
      x.open(WSNT, "RenewResponse").leaf(WSNT, "TerminationTime", isoTime(now + std::chrono::milliseconds(ttl)));
      x.leaf(WSNT, "CurrentTime", isoTime(now)).close();
    } else {
      subs_.erase(id);
      // Wakes a pull still waiting on this subscription, which then fails its live() check and
      // answers with a fault.
      queued_.notify_all();
      x.empty(WSNT, "UnsubscribeResponse");
    }
  }
  x.close().close();
  answer(200, x.take());
}

// Reads settings from the query, whatever the method. In /clock and /config a setting that is not
// named keeps its value.
void Camera::serveControl(Request& req, Response& res) {
  std::unique_lock lock(mu_);
  auto q = parseQuery(req.query());
  auto has = [&](std::string_view k) { return queryFirst(q, k) != nullptr; };
  auto get = [&](std::string_view k) {
    const std::string* v = queryFirst(q, k);
    return v ? *v : std::string();
  };
  auto bad = [&](std::string_view why) {
    res.setStatus(400);
    res.write(std::string(why) + "\n");
  };
  std::string_view path = req.path();
  res.headers().set("Content-Type", "text/plain");

  if (path == "/requests") {
    for (const auto& r : requests_) res.write(r + "\n");
  } else if (path == "/clear") {
    requests_.clear();
  } else if (path == "/notify") {
    Notification n;
    n.topic = get("topic");
    // The cut lengths are those of "source." and "data.", so source.Token=1 becomes the pair Token
    // and 1. Other parameters are ignored.
    for (const auto& [k, v] : q) {
      if (k.starts_with("source.")) n.source.emplace_back(k.substr(7), v);
      if (k.starts_with("data.")) n.data.emplace_back(k.substr(5), v);
    }
    queue_.push_back(std::move(n));
    // Wakes all waiting pulls: the first to get the mutex takes the message, and the others find
    // the queue empty and wait on.
    queued_.notify_all();
  } else if (path == "/clock") {
    // Seconds with an optional fraction: -1.5 sets the clock 1500 ms behind. If utc is given as
    // well, it is applied afterwards and wins.
    if (has("offset")) clockOffset_ = std::chrono::milliseconds(static_cast<long>(std::stod(get("offset")) * 1000));
    if (has("utc")) {
      // The caller leaves out the zone; the 'Z' is added because parseCreated insists on it.
      auto t = parseCreated(get("utc") + "Z");
      if (!t) return bad("utc: want YYYY-MM-DDTHH:MM:SS");
      clockOffset_ = std::chrono::duration_cast<std::chrono::milliseconds>(*t - std::chrono::system_clock::now());
    }
    if (has("localOffset")) localOffsetSec_ = intOr(get("localOffset"), 0);
    if (has("local")) sendLocal_ = get("local") != "0";
    if (has("tz")) tz_ = get("tz");
  } else if (path == "/fail") {
    if (has("clear")) {
      fails_.clear();
    } else {
      FailRule r;
      r.op = get("op");
      r.status = intOr(get("status"), 500);
      r.text = get("text");
      // Without a count the rule gets -1 and never runs out; an unreadable count means once.
      r.remaining = has("count") ? intOr(get("count"), 1) : -1;
      fails_.push_back(r);
    }
  } else if (path == "/config") {
    if (has("prefixes")) {
      std::string p = get("prefixes");
      if (p != "standard" && p != "odd" && p != "none") return bad("prefixes: standard, odd or none");
      prefixes_ = p == "odd" ? Prefixes::odd : p == "none" ? Prefixes::none : Prefixes::standard;
    }
    // An empty user switches the login check off.
    if (has("user")) user_ = get("user");
    if (has("password")) password_ = get("password");
    if (has("skewSec")) skewSec_ = intOr(get("skewSec"), 5);
    // For these switches only the text "0" means off; "false" or an empty value turns them on.
    if (has("media")) media_ = get("media") != "0";
    if (has("events")) events_ = get("events") != "0";
    if (has("ptz")) ptz_ = get("ptz") != "0";
    if (has("streamUri")) streamUri_ = get("streamUri");
    if (has("pad")) pad_ = static_cast<std::size_t>(intOr(get("pad"), 0));
    if (has("padAt")) padAtStart_ = get("padAt") == "start";
    if (has("maxHoldMs")) maxHoldMs_ = intOr(get("maxHoldMs"), 60'000);
  } else if (path == "/profiles" || path == "/presets") {
    auto body = req.readBody(1 << 20);
    // The body has one entry per line with tab-separated fields, and it replaces the whole list;
    // an empty body leaves the list empty.
    std::vector<Profile> profiles;
    std::vector<std::pair<std::string, std::string>> presets;
    std::string_view rest = body ? std::string_view(*body) : std::string_view();
    while (!rest.empty()) {
      auto nl = rest.find('\n');
      std::string_view line = rest.substr(0, nl);
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      if (line.empty()) continue;
      std::vector<std::string> f;
      for (std::size_t tab; (tab = line.find('\t')) != std::string_view::npos; line.remove_prefix(tab + 1))
        f.emplace_back(line.substr(0, tab));
      // What remains after the last tab is the final field.
      f.emplace_back(line);
      // Fills missing fields with empty text and drops extra ones, so the indexes below always
      // exist. A line with only token and name gets a width of 0.
      f.resize(5);
      if (path == "/presets") {
        presets.emplace_back(f[0], f[1]);
      } else {
        profiles.push_back({f[0], f[1], intOr(f[2], 0), intOr(f[3], 0), f[4]});
      }
    }
    if (path == "/presets") {
      presets_ = std::move(presets);
    } else {
      profiles_ = std::move(profiles);
    }
  } else if (path == "/expire") {
    // Queued messages stay and go to the next subscription that pulls. Ids go on counting, so an
    // old address does not become valid again.
    subs_.clear();
    queued_.notify_all();
  } else if (path == "/state") {
    res.headers().set("Content-Type", "application/json");
    // A subscription that ran out still counts here until /expire, because Unsubscribe refuses one
    // that is no longer live.
    nlohmann::ordered_json st = {{"subscriptions", subs_.size()}, {"queued", queue_.size()},
                                 {"utc", isoTime(cameraNow())}, {"tz", tz_}, {"dst", dst_}};
    res.write(st.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  } else {
    res.setStatus(404);
    res.write("not found\n");
  }
}

}  // namespace wv::fake
