#include "streams/frigate.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <streambuf>
#include <istream>
#include <utility>

#include <fmt/core.h>
#include <yaml-cpp/anchor.h>
#include <yaml-cpp/emitterstyle.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include "base/httpclient.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/text.h"
#include "core/brands.h"
#include "core/camera_id.h"
#include "core/registry.h"
#include "net/api.h"
#include "core/router.h"
#include "net/url.h"
#include "store/db.h"
#include "streams/services.h"

namespace wv {

using namespace std::chrono_literals;

namespace frigate {

// One node of the document. Aliases are pointers to the node they name, so the tree is a graph that
// may reach one node many times: whoever walks it pays for every visit (Reader::spend).
struct Node {
  enum Kind : unsigned char { null, scalar, seq, map };
  Kind kind = null;
  bool plain = false;  // a scalar written without quotes or tag: its type follows from its text
  bool open = false;   // a collection whose end has not been read yet
  int line = 0;        // counted from 1
  std::string text;    // of a scalar
  std::vector<const Node*> kids;  // a sequence's items; a mapping's keys and values, alternating
};

}  // namespace frigate

namespace {

using frigate::Node;

constexpr int kMaxDepth = 64;
constexpr int kMaxAliases = 10'000;
constexpr auto kFetchLimit = 15s;
constexpr std::string_view kNotFrigate = "that doesn't look like a Frigate config: ";

// Thrown inside the reading and turned into the error text at its edge.
struct Refused {
  std::string why;
};

[[noreturn]] void refuse(std::string why) { throw Refused{std::move(why)}; }
[[noreturn]] void refuseAt(const Node* n, std::string_view what) {
  refuse(fmt::format("line {}: {}", n->line, what));
}

// ---- The YAML document -----------------------------------------------------------------------------

// The text as a stream without copying it.
struct ViewBuf : std::streambuf {
  explicit ViewBuf(std::string_view s) {
    char* p = const_cast<char*>(s.data());
    setg(p, p, p + s.size());
  }
};

// Builds the first document of the text from the parser's events, refusing nesting beyond kMaxDepth
// levels and more than kMaxAliases aliases. The parser itself descends only as deep as the events we
// take, so the depth bound also bounds its recursion.
class Builder : public YAML::EventHandler {
 public:
  std::deque<Node> nodes;
  const Node* root = nullptr;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& m, YAML::anchor_t anchor) override { add(Node::null, m, anchor); }
  void OnAlias(const YAML::Mark& m, YAML::anchor_t anchor) override {
    if (++aliases_ > kMaxAliases) refuse(fmt::format("it uses more than {} aliases", kMaxAliases));
    if (anchor >= anchors_.size() || !anchors_[anchor]) refuse(fmt::format("line {}: unknown alias", m.line + 1));
    const Node* n = anchors_[anchor];
    if (n->open) refuse(fmt::format("line {}: an alias inside the node it names", m.line + 1));
    attach(n);
  }
  void OnScalar(const YAML::Mark& m, const std::string& tag, YAML::anchor_t anchor,
                const std::string& value) override {
    Node* n = add(Node::scalar, m, anchor);
    n->plain = tag == "?";
    n->text = value;
  }
  void OnSequenceStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(add(Node::seq, m, anchor));
  }
  void OnSequenceEnd() override { close(); }
  void OnMapStart(const YAML::Mark& m, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(add(Node::map, m, anchor));
  }
  void OnMapEnd() override { close(); }

 private:
  Node* add(Node::Kind kind, const YAML::Mark& m, YAML::anchor_t anchor) {
    Node& n = nodes.emplace_back();
    n.kind = kind;
    n.line = m.line + 1;
    if (anchor != YAML::NullAnchor) {
      if (anchor >= anchors_.size()) anchors_.resize(anchor + 1, nullptr);
      anchors_[anchor] = &n;
    }
    attach(&n);
    return &n;
  }
  void attach(const Node* n) {
    if (!stack_.empty()) stack_.back()->kids.push_back(n);
    else if (!root) root = n;
  }
  void open(Node* n) {
    if (stack_.size() >= kMaxDepth) refuse(fmt::format("line {}: nested deeper than {} levels", n->line, kMaxDepth));
    n->open = true;
    stack_.push_back(n);
  }
  void close() {
    if (stack_.empty()) return;
    stack_.back()->open = false;
    stack_.pop_back();
  }

  std::vector<Node*> stack_;
  std::vector<const Node*> anchors_;
  int aliases_ = 0;
};

// The YAML reader looks ahead over a whole flow collection ("[...]", "{...}") before it reports its
// first event, and that look-ahead grows faster than the text with the nesting, so the events come too
// late to bound it. This linear look at the text refuses flow nesting beyond kMaxDepth first. It errs
// on the side of counting: every "[" or "{" where a node may begin opens a level, and only quotes
// where a node begins and comments are skipped.
void checkFlowDepth(std::string_view s) {
  int depth = 0;
  int line = 1;
  bool nodeStart = true;  // a node may begin here: a line's start, after "- ", ": ", "? ", "[", "{", ","
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool spaceAfter = i + 1 == s.size() || isSpaceASCII(s[i + 1]);
    if (c == '\n') {
      ++line;
      nodeStart = true;
    } else if (c == ' ' || c == '\t' || c == '\r') {
      continue;
    } else if (c == '#' && (i == 0 || isSpaceASCII(s[i - 1]))) {
      std::size_t end = s.find('\n', i);
      i = (end == std::string_view::npos ? s.size() : end) - 1;
    } else if (nodeStart && (c == '"' || c == '\'')) {
      std::size_t j = i + 1;
      for (; j < s.size(); ++j) {
        if (s[j] == '\n') ++line;
        if (c == '"' && s[j] == '\\') ++j;
        else if (c == '\'' && s[j] == '\'' && j + 1 < s.size() && s[j + 1] == '\'') ++j;
        else if (s[j] == c) break;
      }
      i = j;
      nodeStart = false;
    } else if ((c == '[' || c == '{') && (nodeStart || depth > 0)) {
      if (++depth > kMaxDepth) refuse(fmt::format("line {}: nested deeper than {} levels", line, kMaxDepth));
      nodeStart = true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
      nodeStart = false;
    } else {
      nodeStart = (depth > 0 && (c == ',' || c == ':')) || ((c == '-' || c == ':' || c == '?') && spaceAfter);
    }
  }
}

// ---- Scalars ---------------------------------------------------------------------------------------

// What a scalar stands for, by YAML's core rules for plain scalars; quoted ones are always text.
enum class Type { null, boolean, integer, number, text };

bool allDigits(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = base == 16 ? isHexASCII(c) : base == 8 ? (c >= '0' && c <= '7') : isDigitASCII(c);
    if (!ok) return false;
  }
  return true;
}

std::optional<int64_t> plainInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.starts_with("0x")) base = 16, s.remove_prefix(2);
  else if (s.starts_with("0o")) base = 8, s.remove_prefix(2);
  if (!allDigits(s, base)) return std::nullopt;
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0)) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// A decimal number as Go's ParseFloat reads it: optional sign, digits with an optional point and
// exponent, or "inf", "infinity", "nan" in any letter case.
std::optional<double> parseNumber(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (equalFoldASCII(body, "inf") || equalFoldASCII(body, "infinity"))
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equalFoldASCII(body, "nan") && body.size() == s.size()) return std::numeric_limits<double>::quiet_NaN();
  if (body.empty() || !(isDigitASCII(body[0]) || body[0] == '.')) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(body.data(), body.data() + body.size(), v, std::chars_format::general);
  if (ec != std::errc() || p != body.data() + body.size()) return std::nullopt;
  return neg ? -v : v;
}

// YAML's float forms: digits with a point or an exponent, and .inf / .nan.
std::optional<double> plainFloat(std::string_view s) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    neg = body[0] == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF")
    return neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if ((s == ".nan" || s == ".NaN" || s == ".NAN")) return std::numeric_limits<double>::quiet_NaN();
  bool digit = false;
  for (char c : body) {
    if (isDigitASCII(c)) digit = true;
    else if (c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') return std::nullopt;
  }
  if (!digit) return std::nullopt;
  return parseNumber(s);
}

Type typeOf(const Node* n) {
  if (n->kind == Node::null) return Type::null;
  if (n->kind != Node::scalar) return Type::text;  // not asked of collections
  if (!n->plain) return Type::text;
  const std::string& s = n->text;
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Type::null;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") return Type::boolean;
  if (plainInt(s)) return Type::integer;
  if (plainFloat(s)) return Type::number;
  return Type::text;
}

bool isText(const Node* n) { return n && n->kind == Node::scalar && typeOf(n) == Type::text; }

// ---- Reading with a budget ---------------------------------------------------------------------------

using Entries = std::vector<std::pair<std::string_view, const Node*>>;

// Reads the document into the shapes below, paying for every node it reaches (one unit and the length
// of its text) from a budget of a few times the text's size, so aliases cannot make it expensive.
class Reader {
 public:
  explicit Reader(std::size_t textSize) : budget_(4 * textSize + (64 << 10)) {}

  void spend(const Node* n) {
    std::size_t cost = 1 + n->text.size();
    if (cost > budget_) refuse("its aliases repeat too much of it");
    budget_ -= cost;
  }

  // A mapping's entries, the entries merged in through "<<" after its own (own keys win; of several
  // merged mappings the earlier wins). Null gives none; anything but a mapping is refused.
  Entries entries(const Node* n, std::string_view what) {
    Entries out;
    std::set<std::string_view> seen;
    collect(n, what, out, seen, 0, true);
    return out;
  }

  std::string text(const Node* n, std::string_view what) {
    if (!n) return {};
    spend(n);
    if (n->kind == Node::seq || n->kind == Node::map) refuseAt(n, fmt::format("{} must be a text", what));
    return typeOf(n) == Type::null ? std::string() : n->text;
  }

  double number(const Node* n, std::string_view what) {
    if (!n) return 0;
    spend(n);
    if (n->kind == Node::scalar) {
      switch (typeOf(n)) {
        case Type::null: return 0;
        case Type::integer: return static_cast<double>(*plainInt(n->text));
        case Type::number: return *plainFloat(n->text);
        default: break;
      }
    } else if (n->kind == Node::null) {
      return 0;
    }
    refuseAt(n, fmt::format("{} must be a number", what));
  }

  int whole(const Node* n, std::string_view what) {
    if (!n) return 0;
    spend(n);
    if (n->kind == Node::null || (n->kind == Node::scalar && typeOf(n) == Type::null)) return 0;
    if (n->kind == Node::scalar) {
      std::optional<double> v;
      if (auto i = plainInt(n->text); i && typeOf(n) == Type::integer) v = static_cast<double>(*i);
      else if (typeOf(n) == Type::number) v = plainFloat(n->text);
      if (v && std::trunc(*v) == *v && std::abs(*v) <= std::numeric_limits<int>::max()) return static_cast<int>(*v);
    }
    refuseAt(n, fmt::format("{} must be a whole number", what));
  }

  // Absent or null: nothing. Besides true and false, the YAML 1.1 words Frigate also reads.
  std::optional<bool> flag(const Node* n, std::string_view what) {
    if (!n) return std::nullopt;
    spend(n);
    if (n->kind == Node::scalar) {
      const std::string& s = n->text;
      if (typeOf(n) == Type::null) return std::nullopt;
      for (std::string_view t : {"true", "True", "TRUE", "y", "Y", "yes", "Yes", "YES", "on", "On", "ON"})
        if (s == t) return true;
      for (std::string_view f : {"false", "False", "FALSE", "n", "N", "no", "No", "NO", "off", "Off", "OFF"})
        if (s == f) return false;
    } else if (n->kind == Node::null) {
      return std::nullopt;
    }
    refuseAt(n, fmt::format("{} must be true or false", what));
  }

  // A list's items; null gives none, anything else is refused.
  const std::vector<const Node*>& items(const Node* n, std::string_view what) {
    static const std::vector<const Node*> none;
    if (!n) return none;
    spend(n);
    if (n->kind == Node::null || (n->kind == Node::scalar && typeOf(n) == Type::null)) return none;
    if (n->kind != Node::seq) refuseAt(n, fmt::format("{} must be a list", what));
    return n->kids;
  }

  std::vector<std::string> texts(const Node* n, std::string_view what) {
    std::vector<std::string> out;
    for (const Node* item : items(n, what)) out.push_back(text(item, what));
    return out;
  }

 private:
  void collect(const Node* n, std::string_view what, Entries& out, std::set<std::string_view>& seen, int depth,
               bool own) {
    if (!n) return;
    spend(n);
    if (n->kind == Node::null || (n->kind == Node::scalar && typeOf(n) == Type::null)) return;
    if (n->kind != Node::map) refuseAt(n, fmt::format("{} must be a mapping", what));
    if (depth > kMaxDepth) refuseAt(n, fmt::format("merges nested deeper than {} levels", kMaxDepth));
    std::vector<const Node*> merges;
    std::set<std::string_view> mine;
    for (std::size_t i = 0; i + 1 < n->kids.size(); i += 2) {
      const Node* k = n->kids[i];
      spend(k);
      if (k->kind == Node::seq || k->kind == Node::map) refuseAt(k, fmt::format("a key of {} is not a text", what));
      std::string_view key = typeOf(k) == Type::null ? std::string_view() : std::string_view(k->text);
      if (k->plain && key == "<<") {
        merges.push_back(n->kids[i + 1]);
        continue;
      }
      if (own && !mine.insert(key).second) refuseAt(k, fmt::format("the key \"{}\" appears twice in {}", key, what));
      if (seen.insert(key).second) out.emplace_back(key, n->kids[i + 1]);
    }
    for (const Node* m : merges) {
      spend(m);
      if (m->kind == Node::seq) {
        for (const Node* each : m->kids) collect(each, what, out, seen, depth + 1, false);
      } else {
        collect(m, what, out, seen, depth + 1, false);
      }
    }
  }

  std::size_t budget_;
};

const Node* find(const Entries& e, std::string_view key) {
  for (const auto& [k, v] : e)
    if (k == key) return v;
  return nullptr;
}

// ---- Frigate's configuration -----------------------------------------------------------------------

struct Record {
  std::optional<bool> enabled;
  double retainDays = 0, continuousDays = 0, alertsDays = 0, eventsDefault = 0;
};

// The value under a path of keys ("retain", "days"), or nothing.
const Node* dig(Reader& rd, const Node* n, std::initializer_list<std::string_view> keys, const std::string& what) {
  std::string at = what;
  for (std::string_view k : keys) {
    if (!n) return nullptr;
    n = find(rd.entries(n, at), k);
    at += ".";
    at += k;
  }
  return n;
}

Record readRecord(Reader& rd, const Node* n, const std::string& what) {
  Record r;
  Entries e = rd.entries(n, what);
  r.enabled = rd.flag(find(e, "enabled"), what + ".enabled");
  r.retainDays = rd.number(dig(rd, find(e, "retain"), {"days"}, what + ".retain"), what + ".retain.days");
  r.continuousDays =
      rd.number(dig(rd, find(e, "continuous"), {"days"}, what + ".continuous"), what + ".continuous.days");
  rd.number(dig(rd, find(e, "motion"), {"days"}, what + ".motion"), what + ".motion.days");  // read, not used
  r.alertsDays =
      rd.number(dig(rd, find(e, "alerts"), {"retain", "days"}, what + ".alerts"), what + ".alerts.retain.days");
  r.eventsDefault = rd.number(dig(rd, find(e, "events"), {"retain", "default"}, what + ".events"),
                              what + ".events.retain.default");
  return r;
}

struct Input {
  std::string path;
  std::vector<std::string> roles;
};

struct CameraBlock {
  std::string key;
  std::optional<bool> enabled;
  std::vector<Input> inputs;
  int width = 0, height = 0;
  Record record;
  const Node* mask = nullptr;
  std::vector<std::pair<std::string, const Node*>> zones;  // name, coordinates
  std::vector<std::string> track;
};

CameraBlock readCamera(Reader& rd, std::string_view key, const Node* n) {
  CameraBlock c;
  c.key = key;
  const std::string at = "cameras." + std::string(key);
  Entries e = rd.entries(n, at);
  c.enabled = rd.flag(find(e, "enabled"), at + ".enabled");
  const Node* inputs = dig(rd, find(e, "ffmpeg"), {"inputs"}, at + ".ffmpeg");
  for (const Node* in : rd.items(inputs, at + ".ffmpeg.inputs")) {
    Entries ie = rd.entries(in, at + ".ffmpeg.inputs");
    c.inputs.push_back({rd.text(find(ie, "path"), at + ".ffmpeg.inputs.path"),
                        rd.texts(find(ie, "roles"), at + ".ffmpeg.inputs.roles")});
  }
  if (const Node* d = find(e, "detect")) {
    Entries de = rd.entries(d, at + ".detect");
    c.width = rd.whole(find(de, "width"), at + ".detect.width");
    c.height = rd.whole(find(de, "height"), at + ".detect.height");
  }
  c.record = readRecord(rd, find(e, "record"), at + ".record");
  c.mask = dig(rd, find(e, "motion"), {"mask"}, at + ".motion");
  if (const Node* z = find(e, "zones")) {
    for (const auto& [name, block] : rd.entries(z, at + ".zones"))
      c.zones.emplace_back(std::string(name), find(rd.entries(block, at + ".zones." + std::string(name)), "coordinates"));
  }
  c.track = rd.texts(dig(rd, find(e, "objects"), {"track"}, at + ".objects"), at + ".objects.track");
  return c;
}

// ---- From Frigate's cameras to ours ------------------------------------------------------------------

// "ffmpeg:rtsp://...#video=copy" -> "rtsp://..."; a reference to another stream ("ffmpeg:name#...")
// and every other link stay as they are.
std::string stripLink(std::string_view link) {
  if (!link.starts_with("ffmpeg:")) return std::string(link);
  std::string_view rest = link.substr(7);
  if (rest.find("://") == std::string_view::npos) return std::string(link);
  return std::string(rest.substr(0, rest.find('#')));
}

// An input's link; one on Frigate's own restream (port 8554 of this machine) is replaced by what the
// restream serves, from go2rtc.streams.
std::string resolveLink(Reader& rd, const std::string& path, const Entries& streams) {
  auto u = parseURL(path);
  if (!u || (u->hostname() != "127.0.0.1" && u->hostname() != "localhost") || u->port() != "8554")
    return stripLink(path);
  std::string_view name = u->path;
  while (name.starts_with('/')) name.remove_prefix(1);
  while (name.ends_with('/')) name.remove_suffix(1);
  const Node* v = find(streams, name);
  if (!v) return stripLink(path);
  rd.spend(v);
  if (v->kind == Node::seq) {
    const Node* firstText = nullptr;
    for (const Node* item : v->kids) {
      rd.spend(item);
      if (!isText(item)) continue;
      if (!item->text.starts_with("ffmpeg:")) return item->text;
      if (!firstText) firstText = item;
    }
    return stripLink(firstText ? firstText->text : path);
  }
  if (isText(v)) return stripLink(v->text);
  return stripLink(path);
}

// "front_door" -> "Front Door".
std::string displayName(std::string_view key) {
  std::string out(key);
  bool start = true;
  for (char& c : out) {
    if (c == '_') c = ' ';
    if (c == ' ') {
      start = true;
    } else {
      if (start) c = upperASCII(c);
      start = false;
    }
  }
  return out;
}

std::string guessFrigateBrand(const std::string& main, const std::string& sub) {
  const std::string s = lowerASCII(main + sub);
  auto has = [&](std::string_view p) { return s.find(p) != std::string::npos; };
  if (has("h264preview_") || has("bcs") || has("flv?port=1935")) return "reolink";
  if (has("preview_")) return "reolink-h265";
  if (has("streaming/channels")) return "hikvision";
  if (has("cam/realmonitor")) return "dahua";
  return "generic";
}

// The whole days of the first value above 0, or 0.
int firstDays(std::initializer_list<double> values) {
  for (double v : values)
    if (v > 0) return v >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(v);
  return 0;
}

std::vector<std::vector<double>> coords(Reader& rd, const Node* value, double width, double height);

Camera toCamera(Reader& rd, const CameraBlock& fc, const Record& global, const Entries& streams,
                std::vector<std::string>& notes, std::set<std::string>& ids) {
  Camera cam;
  // Made as the camera API makes ids: always a valid one, and a camera whose key gives the id of one
  // before it gets the next free "_2", "_3", ...
  cam.ID = newCameraID(fc.key, [&](const CameraID& id) { return ids.contains(id.str()); }).str();
  ids.insert(cam.ID);
  cam.Name = displayName(fc.key);
  cam.Enabled = true;

  std::string record, detect;
  for (const Input& in : fc.inputs) {
    std::string link = resolveLink(rd, in.path, streams);
    for (const std::string& role : in.roles) {
      if (role == "detect") detect = link;
      if (role == "record") record = link;
    }
    if (record.empty() && detect.empty()) record = link;
  }
  cam.MainURL = record.empty() ? detect : record;
  cam.SubURL = detect == cam.MainURL ? std::string() : detect;
  if (cam.MainURL.find("{FRIGATE_") != std::string::npos)
    notes.push_back(cam.Name + ": the stream link uses a Frigate variable ({FRIGATE_...}); enter the password after import");
  if (auto u = parseURL(cam.MainURL)) {
    cam.Host = u->hostname();
    if (u->hasUser) {
      cam.Username = u->user;
      cam.Password = u->password;
    }
    if (auto port = parsePort(u->port()); port && *port > 0) cam.RTSPPort = *port;
  }

  cam.Brand = guessFrigateBrand(cam.MainURL, cam.SubURL);
  cam.Record.ContinuousDays =
      firstDays({fc.record.continuousDays, fc.record.retainDays, global.continuousDays, global.retainDays});
  cam.Record.EventDays = firstDays({fc.record.alertsDays, fc.record.eventsDefault, global.alertsDays, global.eventsDefault});
  const bool off = fc.record.enabled ? !*fc.record.enabled : global.enabled == false;
  cam.Record.Mode = off ? "off" : "events";

  const Brand* b = brandByID(cam.Brand);
  cam.Detect.Source = b && !b->Events.empty() && b->Events != "none" ? "camera" : "server";
  cam.Detect.Objects = fc.track;
  cam.Features.SubWidth = fc.width;
  cam.Features.SubHeight = fc.height;

  for (const auto& [name, value] : fc.zones) {
    auto points = coords(rd, value, fc.width, fc.height);
    if (points.size() >= 3) cam.Zones.push_back({randID(4), name, "zone", std::move(points), {}, {}});
  }
  std::vector<const Node*> masks;
  if (fc.mask) {
    rd.spend(fc.mask);
    if (fc.mask->kind == Node::seq) masks = fc.mask->kids;
    else if (isText(fc.mask)) masks = {fc.mask};
  }
  for (std::size_t i = 0; i < masks.size(); ++i) {
    auto points = coords(rd, masks[i], fc.width, fc.height);
    if (points.size() >= 3)
      cam.Zones.push_back({randID(4), "Mask " + std::to_string(i + 1), "mask", std::move(points), {}, {}});
  }

  cam.Notify.Enabled = true;
  cam.Notify.Kinds = std::vector<std::string>{"object", "doorbell", "motion", "visit"};
  cam.Notify.Objects = {};
  cam.Notify.Cooldown = 10;
  applyCameraDefaults(cam);
  return cam;
}

std::vector<std::vector<double>> coords(Reader& rd, const Node* value, double width, double height) {
  if (!value) return {};
  rd.spend(value);
  // The numbers of the value: a text is split on ","; a list's items are joined with "," first, so a
  // list of numbers and a list of "x,y" texts both read. An item that is no number or text (a nested
  // list, a mapping, true, null) would print as something no number parses from: no points.
  std::vector<double> nums;
  auto addText = [&](std::string_view s) {
    for (std::size_t pos = 0;;) {
      std::size_t comma = s.find(',', pos);
      auto n = parseNumber(trimSpaceASCII(s.substr(pos, comma == std::string_view::npos ? comma : comma - pos)));
      if (!n) return false;
      nums.push_back(*n);
      if (comma == std::string_view::npos) return true;
      pos = comma + 1;
    }
  };
  if (value->kind == Node::seq) {
    for (const Node* item : value->kids) {
      rd.spend(item);
      if (item->kind != Node::scalar) return {};
      switch (typeOf(item)) {
        case Type::integer: nums.push_back(static_cast<double>(*plainInt(item->text))); break;
        case Type::number: nums.push_back(*plainFloat(item->text)); break;
        case Type::text:
          if (!addText(item->text)) return {};
          break;
        default: return {};
      }
    }
  } else if (isText(value)) {
    if (!addText(value->text)) return {};
  } else {
    return {};
  }

  const bool fractions = std::all_of(nums.begin(), nums.end(), [](double v) { return v <= 1.0001; });
  if (!fractions && (width == 0 || height == 0)) return {};
  std::vector<std::vector<double>> points;
  for (std::size_t i = 0; i + 1 < nums.size(); i += 2) {
    double x = nums[i], y = nums[i + 1];
    if (!fractions) x /= width, y /= height;
    points.push_back({x, y});
  }
  return points;
}

Result<FrigateImport> parse(std::string_view text) {
  if (text.size() > kFrigateMaxConfig) refuse("it is larger than 4 MiB");
  checkFlowDepth(text);
  Builder b;
  {
    ViewBuf buf(text);
    std::istream in(&buf);
    YAML::Parser p(in);
    try {
      p.HandleNextDocument(b);
    } catch (const YAML::Exception& e) {
      refuse(fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg));
    }
  }

  Reader rd(text.size());
  if (!b.root) return fail("no cameras found in the config");
  Entries top = rd.entries(b.root, "the config");

  FrigateImport out;
  const Node* mqtt = find(top, "mqtt");
  Entries me = rd.entries(mqtt, "mqtt");
  const auto mqttOn = rd.flag(find(me, "enabled"), "mqtt.enabled");
  std::string host = rd.text(find(me, "host"), "mqtt.host");
  const int port = rd.whole(find(me, "port"), "mqtt.port");
  std::string user = rd.text(find(me, "user"), "mqtt.user");
  std::string password = rd.text(find(me, "password"), "mqtt.password");

  const Entries streams = rd.entries(dig(rd, find(top, "go2rtc"), {"streams"}, "go2rtc"), "go2rtc.streams");
  const Record global = readRecord(rd, find(top, "record"), "record");
  std::vector<CameraBlock> blocks;
  for (const auto& [key, block] : rd.entries(find(top, "cameras"), "cameras")) blocks.push_back(readCamera(rd, key, block));
  if (blocks.empty()) return fail("no cameras found in the config");

  if (!host.empty() && mqttOn != false) {
    out.mqtt.Enabled = true;
    out.mqtt.Host = std::move(host);
    out.mqtt.Port = port == 0 ? 1883 : port;
    out.mqtt.Username = std::move(user);
    out.mqtt.Password = std::move(password);
    out.mqtt.TopicPrefix = "wardvale";
    out.mqtt.HADiscovery = true;
  }
  std::set<std::string> ids;
  for (const CameraBlock& fc : blocks)
    if (fc.enabled != false) out.cameras.push_back(toCamera(rd, fc, global, streams, out.notes, ids));
  out.continuousDays = firstDays({global.continuousDays, global.retainDays});
  out.eventDays = firstDays({global.alertsDays, global.eventsDefault});
  return out;
}

// ---- The route ---------------------------------------------------------------------------------------

struct ImportRequest {
  std::string URL;
  std::string Config;
  bool Apply = false;

  static constexpr auto jsonFields() {
    return json::fields(json::field("url", &ImportRequest::URL), json::field("config", &ImportRequest::Config),
                        json::field("apply", &ImportRequest::Apply));
  }
};

struct ImportedCamera {
  std::string ID, Name, Brand, Host, Main, Sub;
  int Zones = 0;
  int ContinuousDays = 0;
  int EventDays = 0;

  static constexpr auto jsonFields() {
    using R = ImportedCamera;
    return json::fields(json::field("id", &R::ID),         json::field("name", &R::Name),
                        json::field("brand", &R::Brand),   json::field("host", &R::Host),
                        json::field("main", &R::Main),     json::field("sub", &R::Sub),
                        json::field("zones", &R::Zones),   json::field("continuousDays", &R::ContinuousDays),
                        json::field("eventDays", &R::EventDays));
  }
};

struct ImportReply {
  std::vector<ImportedCamera> Cameras;
  std::vector<std::string> Notes;
  bool Applied = false;
  bool MQTT = false;

  static constexpr auto jsonFields() {
    return json::fields(json::field("cameras", &ImportReply::Cameras), json::field("notes", &ImportReply::Notes),
                        json::field("applied", &ImportReply::Applied), json::field("mqtt", &ImportReply::MQTT));
  }
};

// Stores the cameras not yet known and the settings the configuration gives; what cannot be stored
// becomes a note.
void applyImport(StreamsServices& svc, const FrigateImport& im, std::vector<std::string>& notes) {
  for (const Camera& c : im.cameras) {
    if (svc.reg.Camera(c.ID)) {
      notes.push_back("Skipped " + c.Name + ": a camera with that id already exists");
      continue;
    }
    Camera cam = c;
    cam.Order = static_cast<int>(svc.reg.Cameras().size());
    if (auto st = svc.reg.SaveCamera(std::move(cam)); !st)
      notes.push_back("Skipped " + c.Name + ": " + st.error().message());
  }
  Settings s = *svc.reg.Settings();
  if (im.mqtt.Enabled && !s.MQTT.Enabled) s.MQTT = im.mqtt;
  if (im.continuousDays > 0) s.Storage.ContinuousDays = im.continuousDays;
  if (im.eventDays > 0) s.Storage.EventDays = im.eventDays;
  if (auto st = svc.reg.SaveSettings(std::move(s)); !st) {
    logf("frigate import: settings not saved: {}", st.error().message());
    notes.push_back("Settings not saved: " + st.error().message());
  }
  svc.db.Activity("info", "import", fmt::format("Imported {} cameras from Frigate", im.cameras.size()));
}

}  // namespace

std::vector<std::vector<double>> parseCoords(const frigate::Node* value, double width, double height) {
  Reader rd(0);
  try {
    return coords(rd, value, width, height);
  } catch (const Refused&) {
    return {};
  }
}

Result<FrigateImport> ParseFrigate(std::string_view text) {
  try {
    return parse(text);
  } catch (const Refused& r) {
    return fail(std::string(kNotFrigate) + r.why);
  }
}

Result<std::string> fetchFrigate(const Ctx& ctx, std::string_view address, TimePoint start) {
  std::string url(address);
  while (url.ends_with('/')) url.pop_back();
  if (!url.starts_with("http")) url = "http://" + url;
  url += "/api/config/raw";
  // Only web addresses are fetched; the client refuses the rest too, but its words would show the text.
  auto u = parseURL(url);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->hostname().empty())
    return fail("couldn't reach Frigate: the address must be an http or https address");

  HttpClient client;
  client.timeout = 0ms;  // the deadline below is the only limit
  client.maxBody = kFrigateMaxConfig + 1;
  client.truncateBody = true;
  auto res = client.Get(withDeadline(ctx, start + kFetchLimit), url);
  if (!res) return fail(wrap(res.error(), "couldn't reach Frigate"));
  if (res->status != 200) {
    std::string line = std::to_string(res->status);
    if (!res->reason.empty()) line += " " + res->reason;
    return fail("Frigate answered " + line + " — paste the config instead");
  }
  if (res->body.size() > kFrigateMaxConfig) return fail(std::string(kNotFrigate) + "it is larger than 4 MiB");
  // Frigate answers its raw configuration as a JSON string; a plain YAML answer is used as it is.
  std::string_view trimmed = trimSpaceASCII(res->body);
  if (trimmed.starts_with('"')) {
    std::string decoded;
    if (json::decode(trimmed, decoded)) return decoded;
  }
  return std::move(res->body);
}

void hImportFrigate(StreamsServices& svc, Route& r) {
  ImportRequest req;
  if (!readJSON(r.req, req)) req = {};  // an undecodable body counts as an empty one

  std::string fetched;
  std::string_view text = req.Config;
  if (req.Config.empty() && !req.URL.empty()) {
    auto got = fetchFrigate(r.req.ctx(), req.URL);
    if (!got) return writeErr(r.res, 400, got.error());
    fetched = std::move(*got);
    text = fetched;
  }
  auto im = ParseFrigate(text);
  if (!im) return writeErr(r.res, 400, im.error());

  ImportReply reply;
  reply.Notes = std::move(im->notes);
  reply.Applied = req.Apply;
  reply.MQTT = im->mqtt.Enabled;
  if (req.Apply) applyImport(svc, *im, reply.Notes);
  for (const Camera& c : im->cameras) {
    int zones = static_cast<int>(c.Zones.size());
    reply.Cameras.push_back({c.ID, c.Name, c.Brand, c.Host, redactURL(c.MainURL), redactURL(c.SubURL), zones,
                             c.Record.ContinuousDays, c.Record.EventDays});
  }
  writeJSON(r.res, 200, reply);
}

void routesImport(Router& r, StreamsServices& svc) {
  // A pasted configuration of up to 4 MiB, written as a JSON string; a fetch may take its whole 15 s,
  // so it holds no handler slot meanwhile.
  r.route("POST /api/import/frigate", "admin", [&svc](Route& rt) { hImportFrigate(svc, rt); },
          {.bodyLimit = kMaxJSONBody, .longLived = true});
}

}  // namespace wv
