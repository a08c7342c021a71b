/*
 * Turns the record of what was seen in an event into JSON and back. seenOf reads it from the
 * event's data through small helpers that turn a missing or mistyped member into zero or an empty
 * string, so one bad value does not lose the record. seenJSON writes the same layout, handing each
 * object to writeSeenObj.
 */
#include "recognition/detect.h"

#include <cmath>
#include <span>
#include <vector>

#include "base/json.h"
#include "events/event.h"

namespace wv {

namespace {

// The member of an object node, or none.
std::optional<json::Node> seenMember(json::Node obj, std::string_view key) {
  // When a key is repeated, the first one counts.
  for (std::size_t i = 0; i < obj.size(); ++i)
    if (obj.keyAt(i) == key) return obj.at(i);
  return std::nullopt;
}

double seenNumber(const std::optional<json::Node>& n) {
  double d = 0;
  return n && n->kind() == json::Node::Kind::number && n->toDouble(d) && std::isfinite(d) ? d : 0;
}

int seenCount(const std::optional<json::Node>& n) {
  const double d = seenNumber(n);
  // The range is checked before the cast because converting a double that does not fit an int is
  // undefined. 2.9 gives 2; -1 and 1e9 give 0.
  return d >= 0 && d < 1e9 ? static_cast<int>(d) : 0;
}

std::string seenText(const std::optional<json::Node>& n) {
  return n && n->kind() == json::Node::Kind::string ? std::string(n->str()) : std::string();
}

}  // namespace

std::optional<eventSeen> seenOf(const Event& ev) {
  auto it = ev.Data.find("seen");
  if (it == ev.Data.end()) return std::nullopt;
  json::Document doc;
  if (!doc.parse(it->second.text) || doc.root().kind() != json::Node::Kind::object) return std::nullopt;
  const json::Node root = doc.root();
  eventSeen out;
  out.By = seenText(seenMember(root, "by"));
  if (out.By.empty()) return std::nullopt;
  out.Frames = seenCount(seenMember(root, "frames"));
  const auto objects = seenMember(root, "objects");
  // A record without a list of objects still counts: who looked and the number of frames are kept.
  if (!objects || objects->kind() != json::Node::Kind::array) return out;
  out.Objects.reserve(objects->size());
  for (std::size_t i = 0; i < objects->size(); ++i) {
    const json::Node o = objects->at(i);
    if (o.kind() != json::Node::Kind::object) continue;
    seenObj f;
    f.Label = seenText(seenMember(o, "label"));
    f.Sub = seenText(seenMember(o, "sub"));
    f.Score = seenNumber(seenMember(o, "score"));
    f.Moved = seenNumber(seenMember(o, "moved"));
    f.Frames = seenCount(seenMember(o, "frames"));
    if (auto b = seenMember(o, "box"); b && b->kind() == json::Node::Kind::array) {
      std::vector<double> v;
      bool numbers = true;
      for (std::size_t k = 0; k < b->size() && numbers; ++k) {
        double d = 0;
        // One entry that is not a number ends the loop and drops the whole box; the object itself
        // is kept, with Box left at zeros.
        numbers = b->at(k).kind() == json::Node::Kind::number && b->at(k).toDouble(d);
        v.push_back(d);
      }
      if (auto box = numbers ? boxFromAny(std::span<const double>(v)) : std::nullopt) {
        f.box = *box;
        f.Box = box->slice();
      }
    }
    out.Objects.push_back(std::move(f));
  }
  return out;
}

void writeSeenObj(json::Writer& w, const seenObj& o) {
  w.beginObject();
  w.key("label");
  w.value(o.Label);
  // Leaving it out loses nothing, since seenText reads an absent member as empty.
  if (!o.Sub.empty()) {
    w.key("sub");
    w.value(o.Sub);
  }
  w.key("score");
  w.value(o.Score);
  w.key("box");
  w.beginArray();
  for (double v : o.Box) w.value(v);
  w.endArray();
  w.key("frames");
  w.value(o.Frames);
  w.key("moved");
  w.value(o.Moved);
  w.endObject();
}

std::string seenJSON(const eventSeen& seen) {
  std::string out;
  json::Writer w(out);
  w.beginObject();
  w.key("by");
  w.value(seen.By);
  w.key("frames");
  w.value(seen.Frames);
  w.key("ms");
  w.value(static_cast<long long>(seen.Ms));
  w.key("objects");
  w.beginArray();
  for (const seenObj& o : seen.Objects) writeSeenObj(w, o);
  w.endArray();
  w.endObject();
  return out;
}

}  // namespace wv
