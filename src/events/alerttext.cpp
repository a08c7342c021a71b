/*
 * Turns an event into the words an alert shows: a one-line title and, in eventNotification, a body
 * with the time, zones, sublabel and description. eventTitle asks the services for a subject first
 * and falls back on eventWhat, which tries the sublabel as a plate or a name, then the stored AI
 * label, then the event's own label. Values in an event's Data are raw JSON, so one that is
 * missing or of the wrong type is passed over and the next source is used. Nothing is kept between
 * calls.
 */
#include "events/alerttext.h"

#include <algorithm>
#include <chrono>
#include <locale>

#include "base/text.h"
#include "base/utf8.h"
#include "core/camera.h"
#include "core/settings.h"
#include "core/timeloc.h"
#include "events/events.h"
#include "events/notify.h"
#include "events/services.h"

namespace wv {

namespace {

struct LabelName {
  std::string_view label, name;
};
constexpr LabelName kLabelNames[] = {{"person", "Person"}, {"vehicle", "Vehicle"}, {"car", "Car"},
                                     {"animal", "Animal"}, {"motion", "Motion"},   {"package", "Package"},
                                     {"face", "Face"},     {"visitor", "Visitor"}, {"manual", "Recording"}};

// Words that describe a kind of subject rather than name one.
constexpr std::string_view kGeneric[] = {"person", "people", "human", "vehicle", "animal", "motion",
                                         "object", "real",   "false alarm", "unknown", "other", "none"};

bool generic(std::string_view lowered) {
  return std::find(std::begin(kGeneric), std::end(kGeneric), lowered) != std::end(kGeneric);
}

// Kept as raw JSON so that a value of the wrong type does not fail the decoding of the other two.
struct AIStored {
  json::Raw Label;
  json::Raw Real;
  json::Raw Description;
  static constexpr auto jsonFields() {
    return json::fields(json::field("label", &AIStored::Label), json::field("real", &AIStored::Real),
                        json::field("description", &AIStored::Description));
  }
};

std::optional<AIStored> aiOf(const Event& ev) {
  auto it = ev.Data.find("ai");
  if (it == ev.Data.end()) return std::nullopt;
  AIStored ai;
  if (!json::decode(it->second.text, ai)) return std::nullopt;
  return ai;
}

// A JSON value that is a text, or nothing.
std::optional<std::string> textOf(const json::Raw& v) {
  std::string s;
  if (v.text.empty() || v.text.front() != '"' || !json::decode(v.text, s)) return std::nullopt;
  return s;
}

}  // namespace

std::string aiLabel(const json::Raw& stored) {
  AIStored ai;
  if (!json::decode(stored.text, ai)) return {};
  // A label is given only when this ends up true; a missing or unreadable value counts as false.
  bool real = false;
  if (!ai.Real.text.empty() && !json::decode(ai.Real.text, real)) real = false;
  auto label = textOf(ai.Label);
  if (!real || !label) return {};
  std::string l = lowerASCII(trimSpaceASCII(*label));
  // A label over 24 bytes is dropped, not cut; " Red Fox " comes out as "red fox".
  return l.size() <= 24 ? l : std::string();
}

bool isPlate(const Event& ev, std::string_view text) {
  if (auto it = ev.Data.find("plate"); it != ev.Data.end()) {
    if (auto plate = textOf(it->second); plate && equalFoldASCII(trimSpaceASCII(*plate), trimSpaceASCII(text)))
      return true;
  }
  // Without a matching stored plate only a vehicle's text can count: "ab-123" passes, "van" has no
  // digit and "red 2" has a space.
  if (ev.Label != "vehicle" || text.size() < 2 || text.size() > 10) return false;
  bool digit = false;
  for (char c : text) {
    if (!isAlnumASCII(c) && c != '-') return false;
    digit = digit || isDigitASCII(c);
  }
  return digit;
}

std::string eventWhat(const Event& ev) {
  const std::string_view sub = trimUnicodeSpace(ev.SubLabel);
  if (!sub.empty() && isPlate(ev, sub)) return "Car " + upperASCII(sub);
  // A general word such as "person" names nobody, so the search goes on to the next source.
  if (!sub.empty() && !generic(lowerASCII(sub))) return capitalised(sub);
  if (auto it = ev.Data.find("ai"); it != ev.Data.end()) {
    std::string a = aiLabel(it->second);
    // For other labels, "person" among them, the AI label is not used. An animal with the AI label
    // "fox" becomes "Fox".
    if (!a.empty() && !generic(a) && (ev.Label == "animal" || ev.Label == "vehicle" || ev.Label == "motion"))
      return capitalised(a);
  }
  for (const auto& [label, name] : kLabelNames)
    if (ev.Label == label) return std::string(name);
  if (ev.Label.empty()) return "Motion";
  return capitalised(trimUnicodeSpace(ev.Label));
}

std::string eventTitle(const EventServices& app, const Event& ev) {
  std::string camName = ev.Camera;
  if (auto cam = app.Camera(ev.Camera)) camName = cam->Name;
  // Comes before the visit, subject and zone steps, so a ring has the same title whatever else is
  // known.
  if (ev.Label == "doorbell") return "Someone rang the doorbell";
  if (ev.Kind == "visit") {
    if (auto it = ev.Data.find("title"); it != ev.Data.end()) {
      if (auto t = textOf(it->second); t && !t->empty()) return *t + " (" + camName + ")";
    }
  }
  std::string subject = app.whoTitle(ev);
  if (subject.empty()) subject = eventWhat(ev);
  std::vector<std::string_view> zones;
  for (const std::string& z : ev.Zones) {
    std::string_view t = trimUnicodeSpace(z);
    if (!t.empty()) zones.push_back(t);
    // Blank zones do not count: " ", "Drive", "Porch" and "Gate" give "Person on Drive → Porch
    // (Front)" for a person at a camera named Front.
    if (zones.size() == 2) break;
  }
  if (zones.empty()) return subject + " at " + camName;
  std::string out = subject + " on " + std::string(zones[0]);
  if (zones.size() > 1) out += " → " + std::string(zones[1]);
  return out + " (" + camName + ")";
}

Notification eventNotification(const EventServices& app, const Event& ev) {
  Notification n;
  n.Title = eventTitle(app, ev);
  n.autoTitle = n.Title;
  const auto start = std::chrono::system_clock::time_point(std::chrono::milliseconds(ev.Start));
  n.Body = clockText(*app.Settings(), start, true);
  if (!ev.Zones.empty()) {
    n.Body += " · ";
    // The body lists each zone as stored, while the title stops at two.
    for (std::size_t i = 0; i < ev.Zones.size(); ++i) n.Body += (i ? ", " : "") + ev.Zones[i];
  }
  // Lower-cased as ASCII on both sides: a name already in the title is not repeated.
  if (!ev.SubLabel.empty() && lowerASCII(n.Title).find(lowerASCII(ev.SubLabel)) == std::string::npos)
    n.Body += " · " + ev.SubLabel;
  if (std::string regular = app.regularText(ev); !regular.empty()) n.Body += "\n" + regular;
  if (auto ai = aiOf(ev)) {
    // The description is added whatever the stored "real" value is; only aiLabel looks at that.
    if (auto d = textOf(ai->Description); d && !d->empty()) n.Body += "\n" + *d;
  }
  n.Priority = ev.Label == "doorbell" ? "high" : "normal";
  n.Camera = ev.Camera;
  n.EventID = ev.ID;
  return n;
}

}  // namespace wv
