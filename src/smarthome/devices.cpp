/*
 * Keeps the registry of home devices, turns their messages into states and announces each change
 * of state. A report goes through readDeviceMessage to a state word; SetState records it in memory
 * under mu_, then, with that lock released, stores it and tells the hub, MQTT, the activity log,
 * the device callback and the event trigger. Database writes of one device take turns through
 * StoreTurn, which is taken before mu_. The list's JSON is cached per device and as a whole, and
 * gen_ tells when the whole is stale.
 */
#include "smarthome/devices.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include <fmt/core.h>

#include "base/clock.h"
#include "base/random.h"
#include "base/tasks.h"
#include "base/text.h"
#include "core/hub.h"
#include "core/users.h"
#include "events/event.h"
#include "smarthome/mqtt.h"
#include "store/db.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

constexpr Duration kButtonReset = 5s;   // a pressed button or doorbell goes back to "idle"
constexpr Duration kDeviceEventGap = 15s;

// The state an inverted sensor means: on and off, open and closed swap; anything else stays as given.
std::string invertState(std::string state) {
  // The lower-cased copy is only for comparing, so a state that is not swapped keeps its own
  // letter case.
  const std::string low = lowerASCII(state);
  if (low == "on") return "off";
  if (low == "off") return "on";
  if (low == "open") return "closed";
  if (low == "closed") return "open";
  return state;
}

// A value as plain text: booleans as words, numbers in their shortest form, strings as they are, and
// anything else as its JSON text.
std::string plainText(const json::Node& n) {
  switch (n.kind()) {
    case json::Node::Kind::string:
      return std::string(n.str());
    case json::Node::Kind::boolean:
      return n.boolean() ? "true" : "false";
    case json::Node::Kind::number: {
      int64_t i = 0;
      // Trying the integer first keeps large whole numbers exact, which a double can't do beyond
      // 53 bits.
      if (n.toInt(i, INT64_MIN, INT64_MAX)) return std::to_string(i);
      double d = 0;
      if (n.toDouble(d)) return fmt::format("{}", d);
      return n.numberText();
    }
    default: {
      std::string out;
      json::Writer w(out);
      n.write(w);
      return out;
    }
  }
}

// The member of an object with that key (the last one, as a decoder would keep it), or none.
std::optional<json::Node> member(const json::Node& obj, std::string_view key) {
  if (obj.kind() != json::Node::Kind::object) return std::nullopt;
  for (std::size_t i = obj.size(); i-- > 0;) {
    if (obj.keyAt(i) == key) return obj.at(i);
  }
  return std::nullopt;
}

}  // namespace

// Takes its own copy, so the caller's device keeps the webhook with its token and the on and off
// links that are dropped here.
Device publicDevice(Device d) {
  d.Webhook.reset();
  d.HTTP.reset();
  return d;
}

std::vector<Device> devicesFor(HomeDevices* devices, bool admin) {
  std::vector<Device> devs;
  if (devices) devs = devices->List();
  // Sorted by ID so the answer doesn't depend on the registry's order; listJSON sorts its parts
  // the same way.
  std::sort(devs.begin(), devs.end(), [](const Device& a, const Device& b) { return a.ID < b.ID; });
  if (!admin)
    for (Device& d : devs) d = publicDevice(std::move(d));
  return devs;
}

// One list serves all kinds of device, and a word outside it, the empty state included, counts as
// not on. For a lock, "unlocked" is therefore on and "locked" is not.
bool isOnState(std::string_view state) {
  static constexpr std::array<std::string_view, 12> kOn = {
      "1", "on", "wet", "home", "open", "true", "smoke", "active", "pressed", "detected", "unlocked", "triggered"};
  return std::any_of(kOn.begin(), kOn.end(), [&](std::string_view w) { return equalFoldASCII(state, w); });
}

namespace {
struct KindWords {
  std::string_view kind, on, off;
};
// Each on word here must also stand in isOnState's list, and no off word may. Otherwise a value
// mapped by readDeviceMessage would be recorded but wrongly judged in SetState, which starts
// camera events only for on states.
constexpr std::array<KindWords, 8> kKindWords = {{{"leak", "wet", "clear"},
                                                  {"lock", "unlocked", "locked"},
                                                  {"smoke", "smoke", "clear"},
                                                  {"button", "pressed", "idle"},
                                                  {"doorbell", "pressed", "idle"},
                                                  {"garage", "open", "closed"},
                                                  {"motion", "detected", "clear"},
                                                  {"contact", "open", "closed"}}};
// Points into the constant table, so the result stays valid; null for a kind without words of its
// own, for which onWord and offWord fall back to "on" and "off".
const KindWords* wordsOf(std::string_view kind) {
  for (const KindWords& w : kKindWords)
    if (w.kind == kind) return &w;
  return nullptr;
}
}  // namespace

std::string_view onWord(std::string_view kind) {
  const KindWords* w = wordsOf(kind);
  return w ? w->on : "on";
}

std::string_view offWord(std::string_view kind) {
  const KindWords* w = wordsOf(kind);
  return w ? w->off : "off";
}

// Walks one object level per dotted part. For "alarm.state" the first part ends at the dot at 5
// and the second starts at 6. A missing member or a non-object midway gives none, and a key that
// itself contains a dot can't be reached.
std::optional<json::Node> jsonPath(const json::Node& obj, std::string_view path) {
  std::optional<json::Node> cur = obj;
  for (std::size_t from = 0;;) {
    const std::size_t dot = path.find('.', from);
    const std::string_view part = path.substr(from, dot == std::string_view::npos ? path.size() - from : dot - from);
    if (!cur || cur->kind() != json::Node::Kind::object) return std::nullopt;
    cur = member(*cur, part);
    if (dot == std::string_view::npos) return cur;
    from = dot + 1;
  }
}

// Picks the raw value first, then maps it to the kind's word, then lower-cases it. For a leak
// sensor whose OnValue is "true", {"water_leak":true} gives "true" and then "wet". Inversion is
// not applied here but in SetState.
DeviceReport readDeviceMessage(const Device& dev, std::string_view payload) {
  DeviceReport out;
  const std::string text(trimSpaceASCII(payload));
  std::string value = text;
  // Only text that begins with a brace is tried as JSON; a bare word such as "ON" is the value
  // itself and sets no attributes.
  if (!text.empty() && text.front() == '{') {
    json::Document doc;
    const bool isObject = doc.parse(text) && doc.root().kind() == json::Node::Kind::object;
    // Text that begins like an object but doesn't parse reports empty attributes, and without a
    // value path the whole text stays the value.
    std::string attrs = "{}";
    if (isObject) {
      attrs.clear();
      json::Writer w(attrs);
      doc.root().write(w);
    }
    out.attributes = json::Raw{std::move(attrs)};
    const std::string valuePath = dev.MQTT ? dev.MQTT->ValuePath : std::string();
    if (!valuePath.empty()) {
      std::optional<json::Node> found = isObject ? jsonPath(doc.root(), valuePath) : std::nullopt;
      // A path that finds nothing reports no state: recording an empty one would wipe a good state
      // with a word that means nothing.
      if (!found) return out;
      value = plainText(*found);
    } else if (isObject) {
      static constexpr std::array<std::string_view, 8> kKeys = {"contact", "occupancy", "state", "action",
                                                                "water_leak", "smoke", "POWER", "alarm"};
      // The order of the keys decides when a message holds several: {"state":"on","contact":false}
      // gives "open". If none is present, the value remains the whole message.
      for (std::string_view key : kKeys) {
        std::optional<json::Node> v = member(doc.root(), key);
        if (!v) continue;
        if (key == "contact") {
          // A contact reports whether it is closed.
          value = v->kind() == json::Node::Kind::boolean && v->boolean() ? "closed" : "open";
        } else {
          value = plainText(*v);
        }
        break;
      }
    }
  }
  if (dev.MQTT) {
    const DevMQTT& m = *dev.MQTT;
    // The on value is tested first, so it wins if both settings hold the same text.
    if (!m.OnValue.empty() && equalFoldASCII(m.OnValue, value)) {
      value = std::string(onWord(dev.Kind));
    } else if (!m.OffValue.empty() && equalFoldASCII(m.OffValue, value)) {
      value = std::string(offWord(dev.Kind));
    }
  }
  out.state = lowerASCII(value);
  return out;
}

// ---- The registry ----

class DeviceManager::StoreTurn {
 public:
  // Blocks until no other turn for this ID is held; turns for different IDs run side by side. It
  // is not recursive: taking a second turn for the same ID on one thread would wait forever. Take
  // it before mu_, as Save, Delete and storeLatest do, because the holder locks mu_ during its
  // turn.
  StoreTurn(DeviceManager& m, std::string id) : m_(m), id_(std::move(id)) {
    std::unique_lock lock(m_.turnMu_);
    m_.turnCv_.wait(lock, [&] { return !m_.writing_.contains(id_); });
    m_.writing_.insert(id_);
  }
  ~StoreTurn() {
    {
      std::lock_guard lock(m_.turnMu_);
      m_.writing_.erase(id_);
    }
    // Wakes all waiters because they may wait for different IDs; waking just one could pick a
    // thread whose device is still busy.
    m_.turnCv_.notify_all();
  }
  StoreTurn(const StoreTurn&) = delete;
  StoreTurn& operator=(const StoreTurn&) = delete;

 private:
  DeviceManager& m_;
  std::string id_;
};

DeviceManager::DeviceManager(DeviceServices s) : svc_(std::move(s)) {
  if (!svc_->db) return;
  auto list = svc_->db->ListDocs<Device>("device");
  for (Device& d : list.docs) {
    if (d.ID.empty()) continue;
    std::string id = d.ID;
    // Both counters start equal, which means nothing is waiting to be written.
    devices_[id] = Entry{std::move(d), 0, 0};
  }
}

DeviceManager::~DeviceManager() = default;

int64_t DeviceManager::nowMs() const {
  const TimeSource& t = svc_ && svc_->time ? *svc_->time : systemTime();
  return t.wallMs();
}

std::vector<Device> DeviceManager::List() {
  std::shared_lock lock(mu_);
  std::vector<Device> out;
  out.reserve(devices_.size());
  for (const auto& [id, e] : devices_) out.push_back(e.dev);
  return out;
}

std::optional<Device> DeviceManager::Get(std::string_view id) {
  std::shared_lock lock(mu_);
  auto it = devices_.find(std::string(id));
  if (it == devices_.end()) return std::nullopt;
  return it->second.dev;
}

Status DeviceManager::Save(Device dev) {
  // Filled in before the write, so the row and the memory hold the same token.
  if (dev.Webhook && dev.Webhook->Token.empty()) dev.Webhook->Token = randID(16);
  {
    StoreTurn turn(*this, dev.ID);
    {
      // The state is the device's own, never the form's: a change reported since the form was read
      // (already sent, published and fired) must not be undone by the save.
      std::shared_lock lock(mu_);
      if (auto it = devices_.find(dev.ID); it != devices_.end()) {
        dev.State = it->second.dev.State;
        dev.LastChange = it->second.dev.LastChange;
      }
    }
    if (svc_ && svc_->db) {
      // The row is written before the memory changes, so a failed save leaves the registry with
      // the old device.
      if (auto st = svc_->db->PutDoc("device", dev.ID, dev); !st) return st;
    }
    std::unique_lock lock(mu_);
    Entry& e = devices_[dev.ID];
    e.dev = dev;
    // Marks this version as already written, so a storeLatest waiting for its turn finds nothing
    // left to do.
    e.stored = ++e.ver;
    // Both cached forms, public at 0 and admin at 1, are dropped, and the new generation makes the
    // joined list stale.
    e.text[0].reset(), e.text[1].reset();
    ++gen_;
  }
  // Subscribing comes after the device is in the registry, because SetState ignores reports for an
  // unknown ID.
  if (dev.Source == "mqtt" && dev.MQTT) subscribeDevice(dev);
  return {};
}

void DeviceManager::Delete(std::string_view id) {
  const std::string key(id);
  // After any write of the device that began earlier, a save included, and before any later one: a save
  // racing the delete can't put the device back, and no later change finds it to write.
  StoreTurn turn(*this, key);
  {
    std::unique_lock lock(mu_);
    if (devices_.erase(key)) ++gen_;
  }
  if (svc_ && svc_->db) (void)svc_->db->DelDoc("device", key);
}

// Writes the newest state rather than the caller's, so quick changes share a write. If two changes
// raise ver from 4 to 6 before the first turn, that turn writes version 6 and the second caller
// finds stored at 6 and returns.
void DeviceManager::storeLatest(const std::string& id) {
  if (!svc_ || !svc_->db) return;
  StoreTurn turn(*this, id);
  Device copy;
  uint64_t ver = 0;
  {
    std::shared_lock lock(mu_);
    auto it = devices_.find(id);
    if (it == devices_.end() || it->second.stored >= it->second.ver) return;  // deleted, or written
    copy = it->second.dev;
    ver = it->second.ver;
  }
  (void)svc_->db->PutDoc("device", id, copy);  // a failure leaves the change in memory
  std::unique_lock lock(mu_);
  // Records the version that was copied, not the current one: a change made during the write stays
  // marked as unwritten for its own storeLatest.
  if (auto it = devices_.find(id); it != devices_.end()) it->second.stored = std::max(it->second.stored, ver);
}

void DeviceManager::SetState(std::string_view id, std::string_view state, std::optional<json::Raw> attributes) {
  // A snapshot taken under the lock, so everything announced below describes this one change even
  // if another follows at once.
  std::shared_ptr<const Device> dev;
  {
    std::unique_lock lock(mu_);
    auto it = devices_.find(std::string(id));
    if (it == devices_.end()) return;
    Entry& e = it->second;
    std::string word(state);
    if (e.dev.Invert) word = invertState(std::move(word));
    if (attributes) {
      e.dev.Attributes = std::move(*attributes);
      e.text[0].reset(), e.text[1].reset();
      ++gen_;
    }
    // A repeated state ends here, without a new change time, write or announcement. The relay poll
    // can thus report "on" every round and only the first one counts.
    if (word == e.dev.State) return;  // only the attributes, in memory until the next change
    e.dev.State = std::move(word);
    e.dev.LastChange = nowMs();
    // Only a change of state raises ver; new attributes alone therefore cause no database write.
    ++e.ver;
    e.text[0].reset(), e.text[1].reset();
    ++gen_;
    dev = std::make_shared<const Device>(e.dev);
  }
  const std::string& now = dev->State;
  // Must run after mu_ is released, since storeLatest locks it again.
  storeLatest(dev->ID);
  if (!svc_) return;

  if (svc_->hub) {
    // Both forms are encoded once, and the callback only chooses between them for each recipient;
    // one without a user gets the public form.
    json::Raw full{json::encode(*dev)};
    json::Raw pub{json::encode(publicDevice(*dev))};
    svc_->hub->send("device", full, {}, [full, pub](std::string_view, const User* user) -> std::optional<json::Raw> {
      return user && user->Role == "admin" ? full : pub;
    });
  }
  (void)Publish(mqttTopic(svc_->reg, "devices/" + dev->ID + "/state"), now, true);
  if (svc_->db) svc_->db->Activity("info", "device", fmt::format("{}: {}", dev->Name, now));
  if (svc_->fireDevice) svc_->fireDevice(dev, now);

  // Only turning on starts events, one per linked camera; lights and switches start none.
  if (!isOnState(now) || dev->Cameras.empty() || dev->Kind == "light" || dev->Kind == "switch") return;
  if (!svc_->trigger) return;
  for (const std::string& cam : dev->Cameras) {
    EventIn in;
    in.Camera = cam;
    in.Kind = "device";
    in.Label = lowerASCII(dev->Name);
    in.Score = 1.0;
    in.Source = "device";
    in.Data["device"] = json::Raw{json::encode(dev->ID)};
    in.Data["state"] = json::Raw{json::encode(now)};
    in.Gap = kDeviceEventGap;
    svc_->trigger(std::move(in));
  }
}

// Returns the joined text at once while its generation is current. Otherwise it joins the devices'
// cached texts, encoding only those that lack one.
std::shared_ptr<const std::string> DeviceManager::listJSON(bool admin) {
  // A stand-in of tests has its own List.
  if (!svc_) return std::make_shared<const std::string>(json::encode(devicesFor(this, admin)));
  ListText& slot = lists_[admin ? 1 : 0];
  uint64_t gen = 0;
  {
    std::shared_lock lock(mu_);
    gen = gen_;
  }
  {
    std::lock_guard lock(listMu_);
    if (slot.gen == gen && slot.text) return slot.text;
  }
  // Each device's text is kept until it changes, so one change costs one encoding and a join.
  const int form = admin ? 1 : 0;
  std::vector<std::pair<std::string, std::shared_ptr<const std::string>>> parts;
  std::vector<std::pair<std::string, Device>> missing;
  {
    std::shared_lock lock(mu_);
    // Read again under the same lock as the entries, so the number matches exactly the devices
    // copied here; the earlier reading may already be behind.
    gen = gen_;
    parts.reserve(devices_.size());
    for (const auto& [id, e] : devices_) {
      if (e.text[form]) {
        parts.emplace_back(id, e.text[form]);
      } else {
        missing.emplace_back(id, e.dev);
      }
    }
  }
  for (auto& [id, dev] : missing) {
    // Encoding works on copies outside mu_, so it holds up no state change.
    auto text = std::make_shared<const std::string>(json::encode(admin ? dev : publicDevice(dev)));
    parts.emplace_back(id, text);
  }
  if (!missing.empty()) {
    std::unique_lock lock(mu_);
    // If anything changed meanwhile, a fresh text may describe an outdated device, and keeping it
    // would serve old data until that device's next change. It is then used for this answer only.
    if (gen_ == gen) {
      // The newly encoded texts are the last ones in parts, so this must run before the sort. With
      // five devices and two missing, they are at 3 and 4.
      for (std::size_t i = parts.size() - missing.size(); i < parts.size(); ++i)
        if (auto it = devices_.find(parts[i].first); it != devices_.end()) it->second.text[form] = parts[i].second;
    }
  }
  std::sort(parts.begin(), parts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // Two brackets plus a comma per text: lengths 10 and 20 reserve 34 bytes for a result of 33.
  std::size_t size = 2;
  for (const auto& p : parts) size += p.second->size() + 1;
  std::string joined;
  joined.reserve(size);
  joined += '[';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += ',';
    joined += *parts[i].second;
  }
  joined += ']';
  auto text = std::make_shared<const std::string>(std::move(joined));
  std::lock_guard lock(listMu_);
  // A slower caller with an older generation must not replace a newer list. UINT64_MAX is tested
  // apart because no real generation would pass the comparison with it.
  if (slot.gen == UINT64_MAX || gen >= slot.gen) slot = ListText{gen, text};
  return text;
}

void DeviceManager::CameraButton(std::string_view cameraID, std::string_view feature) {
  // The IDs are gathered first because SetState takes mu_ exclusively and can't be called under
  // the shared lock.
  std::vector<std::string> ids;
  {
    std::shared_lock lock(mu_);
    for (const auto& [id, e] : devices_) {
      const Device& d = e.dev;
      if (d.Source == "camera" && d.Camera && d.Camera->Camera == cameraID && d.Camera->Feature == feature)
        ids.push_back(id);
    }
  }
  std::sort(ids.begin(), ids.end());
  for (const std::string& id : ids) {
    SetState(id, "pressed", std::nullopt);
    // A task of the application, so the shutdown ends the wait.
    if (svc_) {
      svc_->tasks.spawn([this, id](const Ctx& ctx) {
        // When the wait is cut short, the device is not set back to "idle".
        if (resetWait_(ctx, kButtonReset)) SetState(id, "idle", std::nullopt);
      });
    }
  }
}

}  // namespace wv
