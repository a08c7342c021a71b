/*
 * Turns Home Assistant's state records into typed entities, readable text and the cached form the
 * session stores. makeHARecord builds the cached form and calls parseHAEntity, which splits the
 * entity id, looks its domain up in the tables below and ends with haReadable. The lookups and the
 * time parser report bad input as an empty result instead of an error. Only haEntityList touches
 * shared state: it reads haStates_ under mu_, then sorts and copies after letting go.
 */
#include "smarthome/haentity.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "base/text.h"
#include "smarthome/devices.h"

namespace wv {

namespace {

using Kind = json::Node::Kind;

struct GroupRow {
  std::string_view domain, group;
};
// A domain without a row here stays in group "other"; "valve" is one, although it counts as risky.
constexpr std::array<GroupRow, 21> kGroups{{{"media_player", "speaker"},
                                            {"binary_sensor", "sensor"},
                                            {"sensor", "sensor"},
                                            {"event", "sensor"},
                                            {"person", "sensor"},
                                            {"device_tracker", "sensor"},
                                            {"sun", "sensor"},
                                            {"light", "light"},
                                            {"switch", "switch"},
                                            {"input_boolean", "switch"},
                                            {"fan", "switch"},
                                            {"button", "switch"},
                                            {"scene", "switch"},
                                            {"script", "switch"},
                                            {"siren", "siren"},
                                            {"lock", "lock"},
                                            {"alarm_control_panel", "lock"},
                                            {"cover", "cover"},
                                            {"climate", "climate"},
                                            {"weather", "weather"},
                                            {"tts", "tts"}}};

// Separate from kRisky: "lock" and "cover" are in both lists, while "valve" and
// "alarm_control_panel" are risky without being controllable.
constexpr std::array<std::string_view, 11> kControl{"light", "switch", "input_boolean", "fan",  "button",      "scene",
                                                    "script", "siren", "lock",          "cover", "media_player"};
// The same four domains that hacall.h gives for riskyHADomain; change them together so the Risky
// flag and that guard agree.
constexpr std::array<std::string_view, 4> kRisky{"lock", "cover", "valve", "alarm_control_panel"};

struct ClassWords {
  std::string_view cls, on, off;
};
// The array size must equal the number of rows. A spare, empty row would match a binary sensor
// without a class and give it empty text instead of "On" or "Off".
constexpr std::array<ClassWords, 14> kBinaryWords{{{"door", "Open", "Closed"},
                                                   {"window", "Open", "Closed"},
                                                   {"garage_door", "Open", "Closed"},
                                                   {"opening", "Open", "Closed"},
                                                   {"motion", "Motion", "Clear"},
                                                   {"occupancy", "Someone there", "Clear"},
                                                   {"presence", "Home", "Away"},
                                                   {"moisture", "Wet", "Dry"},
                                                   {"smoke", "Smoke!", "Clear"},
                                                   {"gas", "Gas!", "Clear"},
                                                   {"sound", "Sound", "Quiet"},
                                                   {"vibration", "Shaking", "Still"},
                                                   {"lock", "Unlocked", "Locked"},
                                                   {"battery", "Low battery", "Battery OK"}}};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Reads exactly n digits at pos.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  // Callers may use out only after a true result: a failure here leaves it unset, and a bad digit
  // leaves it half built.
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// Days from 1970-01-01 to a civil date (proleptic Gregorian).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // The year is counted from March, so January and February belong to the year before and a leap
  // day falls at its end.
  y -= m <= 2;
  // Division truncates toward zero, so a negative year is shifted first to round down: January of
  // year 0 becomes year -1, which must land in era -1, not 0.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  // Day of the March-based year, from 0: 1 March gives 0, and 1 April gives (153 + 2) / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Rebases the count to 1970-01-01. That date has era 4 and doe 135080, so 584388 + 135080 -
  // 719468 = 0.
  return era * 146097 + doe - 719468;
}

bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

std::string writeNode(const json::Node& n) {
  std::string out;
  json::Writer w(out);
  n.write(w);
  return out;
}

}  // namespace

std::optional<json::Node> jsonMember(const json::Node& obj, std::string_view key) {
  if (obj.kind() != Kind::object) return std::nullopt;
  std::optional<json::Node> found;
  // Runs to the end on purpose: stopping at the first match would break the rule that the last
  // duplicate wins.
  for (std::size_t i = 0; i < obj.size(); ++i)
    if (obj.keyAt(i) == key) found = obj.at(i);
  return found;
}

// Missing, wrongly typed and empty text look the same here; makeHARecord uses jsonMember for
// "state" because it has to tell them apart.
std::string jsonText(const json::Node& obj, std::string_view key) {
  auto n = jsonMember(obj, key);
  return n && n->kind() == Kind::string ? std::string(n->str()) : std::string();
}

std::optional<int64_t> parseRFC3339Ms(std::string_view s) {
  int y, mo, d, h, mi, sec;
  // The shortest valid text is 19 bytes of date and time plus a zone letter. Testing the size
  // first keeps the fixed indexes below in range.
  if (s.size() < 20 || !digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) ||
      s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, sec))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. Second 60 is accepted as a leap second and
  // counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] + (mo == 2 && leap(y)) || h > 23 || mi > 59 || sec > 60)
    return std::nullopt;
  std::size_t pos = 19;
  int64_t ms = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    std::size_t start = pos;
    // Digits weigh 100, 10, 1 and then 0, so anything finer than a millisecond is cut, not
    // rounded: ".5" gives 500 and ".123456" gives 123.
    int64_t scale = 100;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      ms += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int64_t offsetMin = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
        oh > 23 || om > 59)
      return std::nullopt;
    offsetMin = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Local time is ahead of UTC by the offset, so the offset is subtracted: 10:00 at "+01:00" is
  // 36000 - 3600 = 32400 seconds into the UTC day.
  const int64_t secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + sec - offsetMin * 60;
  return secs * 1000 + ms;
}

std::optional<HAEntity> parseHAEntity(const json::Node& rec) {
  HAEntity e;
  e.ID = jsonText(rec, "entity_id");
  // The first dot separates the domain; later dots stay in the rest of the id.
  const std::size_t dot = e.ID.find('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == e.ID.size()) return std::nullopt;
  e.Domain = e.ID.substr(0, dot);
  e.State = jsonText(rec, "state");
  std::optional<json::Node> attrs = jsonMember(rec, "attributes");
  if (attrs && attrs->kind() != Kind::object) attrs.reset();
  if (attrs) {
    e.Name = jsonText(*attrs, "friendly_name");
    e.Class = jsonText(*attrs, "device_class");
    e.Unit = jsonText(*attrs, "unit_of_measurement");
    e.Attributes.text = writeNode(*attrs);
  } else {
    // An entity gets an empty object here, whereas HARecord::attributes stays empty text, which
    // haApply reads as no attributes.
    e.Attributes.text = "{}";
  }
  // Without a friendly name the id supplies one: "light.living_room" becomes "living room".
  if (e.Name.empty()) {
    e.Name = e.ID.substr(dot + 1);
    std::replace(e.Name.begin(), e.Name.end(), '_', ' ');
  }
  e.Group = "other";
  for (const GroupRow& g : kGroups)
    if (g.domain == e.Domain) e.Group = g.group;
  e.Control = listed(kControl, e.Domain);
  e.Risky = listed(kRisky, e.Domain);
  // A missing or malformed time leaves Changed at its default and does not refuse the record.
  if (auto ms = parseRFC3339Ms(jsonText(rec, "last_changed"))) e.Changed = *ms;
  // Must come after State, Domain, Class and Unit are set, since haReadable reads them.
  e.Readable = haReadable(e);
  return e;
}

std::optional<HAEntity> parseHAEntity(std::string_view recordJSON) {
  json::Document doc;
  if (!doc.parse(recordJSON)) return std::nullopt;
  return parseHAEntity(doc.root());
}

std::string haReadable(const HAEntity& e) {
  // Also guarantees a non-empty state for the code below, which accesses its first byte.
  if (e.State.empty() || e.State == "unknown" || e.State == "unavailable") return "Not available";
  if (e.Domain == "binary_sensor") {
    // Any state other than "on" reads as off.
    const bool on = e.State == "on";
    for (const ClassWords& w : kBinaryWords)
      if (w.cls == e.Class) return std::string(on ? w.on : w.off);
    return on ? "On" : "Off";
  }
  if (!e.Unit.empty()) return e.State + " " + e.Unit;
  std::string out = e.State;
  // Only the rest of the state has its "_" turned into spaces: a leading one is kept as it stands.
  std::replace(out.begin() + 1, out.end(), '_', ' ');
  // Changes ASCII letters only, so the first byte of a multi-byte UTF-8 character is left intact:
  // "not_home" becomes "Not home", "über" stays.
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

HARecord makeHARecord(std::string_view entityID, const json::Node& rec) {
  HARecord r;
  r.record.text = writeNode(rec);
  // Kept as a node because the row repeats the state in its own JSON type, or null when missing,
  // while r.state takes text only.
  auto state = jsonMember(rec, "state");
  if (state && state->kind() == Kind::string) {
    r.state = state->str();
    r.hasState = true;
  }
  auto attrs = jsonMember(rec, "attributes");
  if (attrs && attrs->kind() == Kind::object) r.attributes.text = writeNode(*attrs);
  // May be none for an unusable id; the record, state and row are still filled, but haEntityList
  // leaves it out.
  r.entity = parseHAEntity(rec);
  std::string& row = r.row.text;
  json::Writer w(row);
  w.beginObject();
  w.key("entityId");
  w.value(entityID);
  w.key("name");
  // Empty when there is no friendly name: the row does not use the name made from the id.
  w.value(attrs ? jsonText(*attrs, "friendly_name") : std::string());
  w.key("state");
  if (state) state->write(w);
  else w.null();
  w.key("deviceClass");
  auto cls = attrs ? jsonMember(*attrs, "device_class") : std::nullopt;
  if (cls) cls->write(w);
  else w.null();
  w.endObject();
  return r;
}

std::vector<HAEntity> DeviceManager::haEntityList() {
  // Shared ownership keeps these records alive if the session replaces them meanwhile, so the
  // pointers in keyed stay valid after the lock is released.
  std::vector<std::shared_ptr<const HARecord>> recs;
  {
    std::shared_lock lock(mu_);
    recs.reserve(haStates_.size());
    for (const auto& [id, r] : haStates_)
      if (r->entity) recs.push_back(r);
  }
  // Keys of the order, made once: group, then the name in lower case.
  std::vector<std::pair<std::string, const HAEntity*>> keyed;
  keyed.reserve(recs.size());
  for (const auto& r : recs) keyed.emplace_back(lowerASCII(r->entity->Name), &*r->entity);
  // Groups compare by their bytes, so "climate" precedes "cover". Entities equal in both group and
  // lower-cased name come in no fixed order.
  std::sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) {
    if (int c = a.second->Group.compare(b.second->Group); c != 0) return c < 0;
    return a.first < b.first;
  });
  std::vector<HAEntity> out;
  out.reserve(keyed.size());
  for (const auto& [k, e] : keyed) out.push_back(*e);
  return out;
}

}  // namespace wv
