/*
 * Turns the happening that set off a rule into a table of named values and writes them into the
 * rule's words. A text passes through templateText: vars collects the settings, event and device
 * values, moreVars lays date, person, entity, topic and weather over them, and fillPlaceholders
 * copies the text in one pass. vars must store its camera before moreVars runs, since moreVars
 * looks for it before falling back to the happening's own. sampleVars sends a made-up happening
 * down the same path, while namedIdentities is a separate database read.
 */
#include "events/ruletext.h"

#include <chrono>
#include <cmath>
#include <optional>

#include <date/tz.h>
#include <fmt/format.h>

#include "base/text.h"
#include "base/utf8.h"
#include "core/camera.h"
#include "core/settings.h"
#include "core/timeloc.h"
#include "events/automations.h"
#include "events/services.h"
#include "people/identity.h"
#include "smarthome/homedevices.h"
#include "store/db.h"

namespace wv {

namespace {

using std::chrono::system_clock;

// Indexed by weekday::c_encoding(), which counts from Sunday as 0, so the order must stay.
constexpr std::string_view kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};

// The wall-clock time of `now` in the site's zone (UTC when no zone can be had).
std::chrono::local_seconds siteLocal(const Settings& s, system_clock::time_point now) {
  const auto utc = std::chrono::floor<std::chrono::seconds>(now);
  if (const date::time_zone* z = Loc(s)) {
    try {
      // The date library has a local time type of its own, so the bare count of seconds is carried
      // over into the std::chrono one. If the conversion throws, the UTC count below is used.
      return std::chrono::local_seconds(z->to_local(utc).time_since_epoch());
    } catch (...) {
    }
  }
  return std::chrono::local_seconds(utc.time_since_epoch());
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// The camera's name, or the id when no camera has it.
std::string cameraName(const EventServices& app, const std::string& id) {
  auto cam = app.Camera(id);
  return cam ? cam->Name : id;
}

// The last member `key` of a JSON object (the one a map decoding would keep), when it is text.
std::optional<std::string_view> textMember(json::Node obj, std::string_view key) {
  if (obj.kind() != json::Node::Kind::object) return std::nullopt;
  std::optional<std::string_view> found;
  for (std::size_t i = 0; i < obj.size(); ++i) {
    if (obj.keyAt(i) != key) continue;
    json::Node v = obj.at(i);
    // A later duplicate that isn't text clears an earlier match: {"name":"a","name":3} gives
    // nothing, not "a".
    found = v.kind() == json::Node::Kind::string ? std::optional(v.str()) : std::optional<std::string_view>();
  }
  return found;
}

// Like textMember the last duplicate wins, but a value of whatever kind is returned, JSON null
// too, so the caller has to check the kind.
std::optional<json::Node> member(json::Node obj, std::string_view key) {
  if (obj.kind() != json::Node::Kind::object) return std::nullopt;
  std::optional<json::Node> found;
  for (std::size_t i = 0; i < obj.size(); ++i)
    if (obj.keyAt(i) == key) found = obj.at(i);
  return found;
}

// Appends the text as the inside of a JSON string: the JSON encoder's escaping (quotes, backslashes,
// control characters; bytes that are not UTF-8 become U+FFFD) without the quotes around it.
void appendJSONInside(std::string& out, std::string_view s) {
  const std::string quoted = json::encode(s);
  // Drops the first and last character, the encoder's quotes: a"b is encoded as "a\"b", six
  // characters, of which the middle four are appended.
  out.append(quoted, 1, quoted.size() - 2);
}

// A payload template is JSON when it parses as JSON (a bare string "{state}" too), or when it begins
// with "{" or "[": placeholders outside strings keep such a template from parsing, and the values in
// its strings must be escaped all the same.
bool looksJSON(std::string_view text) {
  text = trimSpaceASCII(text);
  if (text.empty()) return false;
  if (text.front() == '{' || text.front() == '[') return true;
  json::Document doc;
  return static_cast<bool>(doc.parse(text));
}

}  // namespace

std::string_view greetingAt(std::chrono::local_seconds t) {
  const int64_t secs = t.time_since_epoch().count();
  // The remainder of a negative count is negative, hence the added day: -3600 becomes 82800, which
  // is hour 23.
  const int64_t hour = (secs % 86400 + 86400) % 86400 / 3600;  // times before 1970 count down
  if (hour >= 5 && hour < 12) return "Good morning";
  if (hour >= 12 && hour < 17) return "Good afternoon";
  return "Good evening";
}

std::string weatherWords(const std::vector<HAEntity>& entities) {
  for (const HAEntity& e : entities) {
    if (e.Domain != "weather" || e.State == "unavailable") continue;
    std::string words = e.State;
    // This state is a single word without a hyphen, so the hyphen step below wouldn't split it as
    // it does "clear-night".
    replaceAll(words, "partlycloudy", "partly cloudy");
    std::replace(words.begin(), words.end(), '-', ' ');
    json::Document doc;
    // Attributes that don't parse, or a temperature that isn't a JSON number, leave the state
    // words to stand alone.
    if (doc.parse(e.Attributes.text)) {
      double temp = 0;
      auto t = member(doc.root(), "temperature");
      if (t && t->kind() == json::Node::Kind::number && t->toDouble(temp)) {
        auto unit = textMember(doc.root(), "temperature_unit");
        double whole = std::round(temp);
        // -0.4 rounds to negative zero, which compares equal to 0; assigning a plain 0 drops the
        // sign.
        if (whole == 0) whole = 0;  // no "-0"
        words += fmt::format(", {:.0f} {}", whole, unit && !unit->empty() ? *unit : "°C");
      }
    }
    return words;
  }
  return {};
}

std::string weatherWords(const EventServices& app) { return app.devices ? weatherWords(app.devices->haEntityList()) : std::string(); }

PlaceholderVars vars(const EventServices& app, const TriggerCtx& t) { return vars(app, t, system_clock::now()); }

// One `now` serves the clock, the greeting and the date, so a text filled around midnight can't
// mix two moments.
PlaceholderVars vars(const EventServices& app, const TriggerCtx& t, system_clock::time_point now) {
  const auto s = app.Settings();
  PlaceholderVars v;
  v["time"] = clockText(*s, now, false);
  v["mode"] = s->Mode;
  // Without an event these names get no entry here and their placeholders may stay as written;
  // with one, an empty plate is an entry and {plate} is replaced by nothing.
  if (t.Event) {
    v["label"] = t.Event->Label;
    v["plate"] = t.Event->SubLabel;
    v["zone"] = join(t.Event->Zones, ", ");
    v["camera"] = cameraName(app, t.Event->Camera);
  }
  if (t.Device) {
    v["device"] = t.Device->Name;
    v["state"] = t.State;
  }
  v["greeting"] = greetingAt(siteLocal(*s, now));
  moreVars(app, v, t, now);
  return v;
}

void moreVars(const EventServices& app, PlaceholderVars& v, const TriggerCtx& t, system_clock::time_point now) {
  const auto local = siteLocal(*app.Settings(), now);
  // The floor is taken on local time, so the day changes at the site's midnight: 23:30 UTC on 1
  // March is already 2 March in a zone one hour ahead.
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  v["day"] = kWeekdays[std::chrono::weekday{day}.c_encoding()];
  v["date"] = fmt::format("{} {}", static_cast<unsigned>(ymd.day()), kMonths[static_cast<unsigned>(ymd.month()) - 1]);

  // The event's camera, stored by vars, wins; the happening's own camera steps in when that entry
  // is absent or empty.
  if (auto it = v.find("camera"); (it == v.end() || it->second.empty()) && !t.Camera.empty())
    v["camera"] = cameraName(app, t.Camera);

  // Set before the cases below, so {name} has a value even when nobody is recognised.
  v["name"] = "visitor";
  if (t.Who) {
    const SeenWho& w = *t.Who;
    std::string who;
    if (w.Kind == "person") who = "person";
    else if (w.Kind == "vehicle") who = "car";
    else if (w.Kind == "animal") who = w.Sub.empty() ? "animal" : lowerASCII(w.Sub);
    v["who"] = who;
    // A name on an identity not marked as named is ignored, and "visitor" stays.
    if (w.Named && !w.Name.empty()) v["name"] = w.Name;
    // The sighting's zones replace the event's; a sighting without zones leaves those of the event
    // in place.
    if (!w.Zones.empty()) v["zone"] = join(w.Zones, ", ");
  } else if (t.Event) {
    // Asked when there is no sighting. A title beginning with "New " is not taken as a name, so
    // "visitor" stays.
    std::string title = app.whoTitle(*t.Event);
    if (!title.empty() && !title.starts_with("New ")) v["name"] = std::move(title);
  }

  if (!t.Entity.empty()) {
    v["entity"] = t.Entity;
    v["state"] = t.State;
    json::Document doc;
    // The payload may refine what was just stored: with state "on" and "readable":"Open", {state}
    // becomes "Open". A payload that doesn't parse leaves the raw state.
    if (doc.parse(t.Payload.text)) {
      if (auto r = textMember(doc.root(), "readable"); r && !r->empty()) v["state"] = *r;
      if (auto n = textMember(doc.root(), "name"); n && !n->empty()) v["device"] = *n;
    }
  }
  if (!t.Topic.empty()) {
    v["topic"] = t.Topic;
    v["message"] = t.State;
  }
  // With no weather the entry is left out, not set empty, so {weather} stays as written.
  if (std::string w = weatherWords(app); !w.empty()) v["weather"] = std::move(w);
}

std::string fillPlaceholders(std::string_view text, const PlaceholderVars& v, FillTarget target) {
  if (text.find('{') == std::string_view::npos) return std::string(text);
  // Decided once on the unfilled template, so the values can't change whether escaping applies.
  const bool escape = target == FillTarget::Payload && looksJSON(text);
  auto lookup = [&](std::string_view name) -> const std::string* {
    // "{ Camera }" finds "camera". The keys of v must be lower case, as they are not folded here.
    auto it = v.find(lowerASCII(trimUnicodeSpace(name)));
    return it == v.end() ? nullptr : &it->second;
  };
  auto put = [&](std::string& out, const std::string& value) {
    if (escape) appendJSONInside(out, value);
    else out += value;
  };

  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t open = text.find('{', pos);
    if (open == std::string_view::npos) break;
    // A "{" that is never closed ends the loop, and the copy after it brings out the rest
    // unchanged.
    const std::size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) break;
    out.append(text.substr(pos, open - pos));
    const std::string_view name = text.substr(open + 1, close - open - 1);
    if (const std::string* value = lookup(name)) {
      put(out, *value);
    } else if (const std::size_t inner = name.rfind('{');
               inner != std::string_view::npos && (value = lookup(name.substr(inner + 1)))) {
      // A brace of the text itself (a JSON object around the placeholder) came first.
      out.append(text.substr(open, inner + 1));
      // For {"text":"{label}"} the first "{" is at 0 and name is "text":"{label with its inner "{"
      // at 8. The nine characters before that inner brace are copied, then the value goes in place
      // of {label}.
      put(out, *value);
    } else {
      // Neither lookup found a value, so the whole span goes out with its braces.
      out.append(text.substr(open, close - open + 1));
    }
    // Scanning goes on in the template behind the "}", never in the output, so braces inside a
    // value are not looked up.
    pos = close + 1;
  }
  out.append(text.substr(pos));
  return out;
}

std::string templateText(const EventServices& app, std::string_view text, const TriggerCtx& t, FillTarget target) {
  // Returns before the values are made, which would read settings and weather for nothing.
  if (text.empty()) return {};
  return fillPlaceholders(text, vars(app, t), target);
}

PlaceholderVars sampleVars(const EventServices& app, std::string_view name, std::string_view cameraID) {
  TriggerCtx t;
  t.Type = "seen";
  t.Camera = std::string(cameraID);
  if (t.Camera.empty()) {
    const CameraList cams = app.Cameras();
    for (const Camera& c : cams) {
      // The first camera fills the empty id, then each door camera replaces it: of yard, door A
      // and door B, door B is left.
      if (t.Camera.empty() || isDoorCamera(c)) t.Camera = c.ID;
    }
  }
  // Without a name there is no sighting at all: {name} becomes "visitor" and {who} has no value.
  if (!name.empty()) {
    t.Who = SeenWho{};
    t.Who->Kind = "person";
    t.Who->Name = std::string(name);
    t.Who->Named = true;
  }
  PlaceholderVars v = vars(app, t);
  if (auto it = v.find("camera"); it == v.end() || it->second.empty()) v["camera"] = "front door";
  return v;
}

std::vector<namedIdentity> namedIdentities(const EventServices& app) {
  if (!app.peopleOn()) return {};
  // The limit applies after sorting, so beyond 300 identities the ones late in the alphabet are
  // left out. NOCASE ignores case for ASCII letters.
  auto rows = app.db().rows("SELECT id,name,kind FROM identities WHERE named=1 ORDER BY name COLLATE NOCASE LIMIT 300");
  if (!rows) return {};
  std::vector<namedIdentity> out;
  while (rows->next()) {
    const Row r = rows->row();
    if (r.columns() != 3 || !r.isInteger(0) || r.isNull(1) || r.isNull(2)) continue;  // a row that can't be read
    out.push_back({r.int64(0), r.text(1), r.text(2)});
  }
  // An error partway through discards the rows already read, so callers don't get a partial list.
  if (rows->err()) return {};
  return out;
}

}  // namespace wv
