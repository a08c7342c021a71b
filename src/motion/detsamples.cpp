/*
 * Turns the recogniser's finds on stored events into labelled rows of ten numbers, and asks the
 * shared model whether a find deserves trust. detPending walks the events in id order and hands
 * each to detSamples, which joins three readings of the event's data: the finds under "seen", the
 * truth from "owner" or "ai", and the night flag of the motion features. detFeatures serves both
 * detSamples and detDoubtful, so a change to its order or scaling alters the samples and the
 * questions put to the model alike. Event JSON that does not parse gives empty or default values,
 * not an error.
 */
#include "motion/detsamples.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "base/clock.h"
#include "base/json.h"
#include "base/text.h"
#include "core/camera.h"
#include "events/event.h"
#include "motion/features.h"
#include "motion/services.h"
#include "motion/share.h"
#include "recognition/detect.h"
#include "store/db.h"

namespace wv {

namespace {

constexpr int64_t kSettleMs = 900'000;  // an event is examined 15 minutes after its start at the earliest
constexpr std::size_t kPerEvent = 3;
constexpr double kDoubtful = 0.3;
constexpr std::size_t kLogEntries = 5;

constexpr std::string_view kPerson[] = {"person", "people", "man", "woman", "human", "kid", "child", "face", "visitor"};
constexpr std::string_view kVehicle[] = {"vehicle", "car", "bus", "van", "ute", "truck", "bike", "bicycle",
                                         "motorbike", "motorcycle"};
constexpr std::string_view kAnimal[] = {"animal", "dog", "cat", "cow", "fox", "bird", "horse", "rabbit",
                                        "possum", "chicken", "kangaroo"};

bool isClassWord(std::string_view label) { return label == "person" || label == "vehicle" || label == "animal"; }

// 0..1, three decimals rounded half away from zero, as a 32-bit float.
float detNumber(double v) {
  // NaN does not order, so clamp could not bring it into range, and infinity would become 1; both
  // count as 0 instead.
  if (!std::isfinite(v)) v = 0;
  return static_cast<float>(std::round(std::clamp(v, 0.0, 1.0) * 1000) / 1000);
}

// A value counts only if it is a JSON number and finite; the string "0.9" gives the default.
double numberOr(json::Node n, double def) {
  double d = 0;
  return n.kind() == json::Node::Kind::number && n.toDouble(d) && std::isfinite(d) ? d : def;
}

// The member of an object node, or none.
std::optional<json::Node> member(json::Node obj, std::string_view key) {
  // The scan stops at the first match, so the first of repeated keys counts.
  for (std::size_t i = 0; i < obj.size(); ++i)
    if (obj.keyAt(i) == key) return obj.at(i);
  return std::nullopt;
}

// The class word of the label in the stored AI verdict when that verdict judged the event real;
// empty otherwise.
std::string realAILabelClass(const json::Raw& stored) {
  json::Document doc;
  if (!doc.parse(stored.text) || doc.root().kind() != json::Node::Kind::object) return {};
  const auto real = member(doc.root(), "real");
  const auto label = member(doc.root(), "label");
  // A missing or non-boolean "real" is treated like false, and no class is taken from the verdict.
  if (!real || real->kind() != json::Node::Kind::boolean || !real->boolean()) return {};
  if (!label || label->kind() != json::Node::Kind::string) return {};
  return detClass(label->str());
}

}  // namespace

std::string detClass(std::string_view label) {
  // Matching is on the whole trimmed, lower-cased text: " Van " gives "vehicle", "white van" gives
  // empty.
  const std::string l = lowerASCII(trimSpaceASCII(label));
  for (auto w : kPerson)
    if (l == w) return "person";
  for (auto w : kVehicle)
    if (l == w) return "vehicle";
  for (auto w : kAnimal)
    if (l == w) return "animal";
  return {};
}

std::array<float, 10> detFeatures(const detFind& f, bool night) {
  double x = 0, y = 0, w = 0, h = 0;
  // A positive Box.W selects the in-memory box, otherwise a list of exactly four numbers is used.
  // With neither, size, shape and centre all come out 0.
  if (f.Box.W > 0) {
    x = f.Box.X, y = f.Box.Y, w = f.Box.W, h = f.Box.H;
  } else if (f.List.size() == 4) {
    x = f.List[0], y = f.List[1], w = f.List[2], h = f.List[3];
  }
  // Standing still takes at least two frames; a find seen in one frame counts as moving even when
  // Moved is 0.
  const bool still = f.Frames >= 2 && f.Moved < 0.15;
  // A box at 0.2, 0.4 sized 0.3 by 0.5 gives shape 0.25 × 0.3 / 0.5 = 0.15 and centre 0.35, 0.65.
  // Five frames or a movement of 3 already reach 1.
  return {detNumber(f.Score),
          detNumber(w),
          detNumber(h),
          detNumber(h > 0 ? 0.25 * w / h : 0),
          detNumber(x + w / 2),
          detNumber(y + h / 2),
          detNumber(night ? 1 : 0),
          detNumber(still ? 0 : 1),
          detNumber(static_cast<double>(f.Frames) / 5),
          detNumber(f.Moved / 3)};
}

eventTruthOf eventTruth(const Event& ev) {
  eventTruthOf t;
  auto owner = ev.Data.find("owner");
  std::string answer;
  // Only these two answers count as the owner's; anything else falls through to the AI verdict.
  if (owner != ev.Data.end() && json::decode(owner->second.text, answer) && (answer == "real" || answer == "false")) {
    t.known = true;
    t.real = answer == "real";
    // The confidence limit further down does not apply here. If the verdict did not say real, or
    // its label has no class, the event's own label decides.
    if (auto v = ev.Data.find("ai"); v != ev.Data.end()) t.cls = realAILabelClass(v->second);
    if (t.cls.empty()) t.cls = detClass(ev.Label);
    return t;
  }
  auto ai = ev.Data.find("ai");
  if (ai == ev.Data.end()) return t;
  json::Document doc;
  if (!doc.parse(ai->second.text) || doc.root().kind() != json::Node::Kind::object) return t;
  const json::Node root = doc.root();
  const auto conf = member(root, "confidence");
  // A missing or non-numeric confidence is treated like a low one: the event stays unknown and
  // yields no samples.
  if (!conf || numberOr(*conf, 0) < 0.75) return t;
  const auto real = member(root, "real");
  const auto label = member(root, "label");
  t.known = true;
  t.real = real && real->kind() == json::Node::Kind::boolean && real->boolean();
  // A real event may end with an empty class; detSamples then matches no find to it and makes no
  // samples.
  t.cls = label && label->kind() == json::Node::Kind::string ? detClass(label->str()) : std::string();
  return t;
}

std::vector<detFind> eventFinds(const Event& ev) {
  std::vector<detFind> out;
  auto seen = ev.Data.find("seen");
  if (seen == ev.Data.end()) return out;
  json::Document doc;
  if (!doc.parse(seen->second.text) || doc.root().kind() != json::Node::Kind::object) return out;
  const auto objects = member(doc.root(), "objects");
  if (!objects || objects->kind() != json::Node::Kind::array) return out;
  for (std::size_t i = 0; i < objects->size(); ++i) {
    const json::Node o = objects->at(i);
    // Only non-objects are dropped. An object with missing or mistyped members still gives a find,
    // with defaults in their place.
    if (o.kind() != json::Node::Kind::object) continue;
    detFind f;
    if (auto v = member(o, "label"); v && v->kind() == json::Node::Kind::string) f.Label = std::string(v->str());
    if (auto v = member(o, "sub"); v && v->kind() == json::Node::Kind::string) f.Sub = std::string(v->str());
    if (auto v = member(o, "score")) f.Score = numberOr(*v, 0);
    // Clamped before the cast, because converting a double outside the int64_t range is undefined.
    if (auto v = member(o, "frames")) f.Frames = static_cast<int64_t>(std::clamp(numberOr(*v, 0), 0.0, 1e9));
    // How far it moved; an older record kept only whether it moved.
    if (auto v = member(o, "moved")) f.Moved = v->kind() == json::Node::Kind::boolean ? (v->boolean() ? 1 : 0) : numberOr(*v, 0);
    if (auto v = member(o, "box"); v && v->kind() == json::Node::Kind::array) {
      bool numbers = true;
      for (std::size_t k = 0; k < v->size(); ++k) {
        double d = 0;
        if (v->at(k).kind() != json::Node::Kind::number || !v->at(k).toDouble(d)) numbers = false;
        f.List.push_back(d);
      }
      // One bad element discards the whole list, since the remaining numbers could no longer be
      // trusted as a box. The length is left to detFeatures, which takes only lists of four.
      if (!numbers) f.List.clear();
    }
    out.push_back(std::move(f));
  }
  return out;
}

detFind detFindOf(const seenObj& o) {
  return detFind{.Label = o.Label,
                 .Sub = o.Sub,
                 .Score = o.Score,
                 .List = {o.Box.begin(), o.Box.end()},
                 .Box = o.box,
                 .Frames = o.Frames,
                 .Moved = o.Moved};
}

std::vector<ShareDet> detSamples(const Event& ev, std::string_view cameraModel) {
  std::vector<ShareDet> out;
  std::vector<detFind> finds = eventFinds(ev);
  if (finds.empty()) return out;
  const eventTruthOf truth = eventTruth(ev);
  if (!truth.known) return out;
  const auto feat = motionFeatOf(ev);
  // An event without readable motion features counts as day.
  const bool night = feat && feat->Night;
  // Sorted before the loop because that stops at kPerEvent; stable, so equal scores keep their
  // stored order and repeat runs pick the same finds.
  std::stable_sort(finds.begin(), finds.end(), [](const detFind& a, const detFind& b) { return a.Score > b.Score; });
  for (const auto& f : finds) {
    if (out.size() >= kPerEvent) break;
    // The label is tested as it stands: "car" is passed over, although detClass would map it to
    // "vehicle".
    if (!isClassWord(f.Label)) continue;
    // A real event confirms only finds of its own class, while a false one refutes them all. With
    // finds "person" and "animal", a real person event gives "yes:person" alone; a false one gives
    // "no:person" and "no:animal".
    if (truth.real && f.Label != truth.cls) continue;
    const auto nums = detFeatures(f, night);
    out.push_back(ShareDet{.F = {nums.begin(), nums.end()},
                           .Label = (truth.real ? "yes:" : "no:") + f.Label,
                           .Model = std::string(cameraModel)});
  }
  return out;
}

std::pair<std::vector<ShareDet>, int64_t> detPending(const MotionServices& app, int64_t after, int limit) {
  std::pair<std::vector<ShareDet>, int64_t> out{{}, after};
  std::map<std::string, std::string, std::less<>> models;
  for (const auto& c : app.Cameras()) models.emplace(c.ID, cameraModelText(c));
  auto rows = app.db().rows(
      "SELECT id,camera,kind,label,sublabel,score,start,end,zones,source,snapshot,gif,data,reviewed,starred,verdict "
      "FROM events WHERE id > ? AND start < ? AND instr(data, '\"seen\"') > 0 ORDER BY id LIMIT ?",
      after, nowMs() - kSettleMs, limit);
  if (!rows) return out;
  std::vector<Event> events;
  while (rows->next()) {
    if (auto ev = app.scanEvent(rows->row())) events.push_back(std::move(*ev));
  }
  // Samples are built only after the rows were read without error. On a failure the old position
  // goes back with no samples, so the same events can be asked for again.
  if (rows->err()) return {{}, after};
  for (const auto& ev : events) {
    // The position advances even when an event yields nothing; otherwise a full batch of such
    // events would be fetched again and again.
    out.second = ev.ID;
    auto it = models.find(ev.Camera);
    auto dets = detSamples(ev, it == models.end() ? std::string_view() : std::string_view(it->second));
    std::move(dets.begin(), dets.end(), std::back_inserter(out.first));
  }
  return out;
}

bool detDoubtful(const MotionServices& app, const Camera* cam, const detFind& find) {
  // Without a camera, a model or a trust value the find is not doubted; a trust of exactly 0.3
  // also passes.
  if (!cam) return false;
  auto model = sharedModelNow(app);
  if (!model) return false;
  const auto nums = detFeatures(find, false);
  auto p = model->detTrust(cameraModelText(*cam), find.Label, nums);
  return p && *p < kDoubtful;
}

void recordSent(const MotionServices& app, std::string_view body, int64_t samples, int64_t dets) {
  std::vector<shareSent> log;
  // A log that cannot be read starts again empty, so the new entry is still recorded.
  if (auto got = app.db().GetDoc("share", "sent", log); !got) log.clear();
  log.insert(log.begin(), shareSent{.At = nowMs(), .Samples = samples, .Dets = dets, .Body = json::Raw{std::string(body)}});
  // The newest entry is at the front, so cutting the tail drops the oldest: a sixth entry pushes
  // out the first one made.
  if (log.size() > kLogEntries) log.resize(kLogEntries);
  (void)app.db().PutDoc("share", "sent", log);  // a failed write of the log is not reported
}

}  // namespace wv
