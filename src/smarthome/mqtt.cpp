/*
 * Keeps the server's connection to an MQTT broker, turns what arrives into mode changes, triggers,
 * device states and rule calls, and publishes events and discovery records. MQTTLink::run drives
 * the library's loop on one thread and the hooks are called from inside it, while other threads
 * publish and subscribe, sharing the link's state under mu_. DeviceManager::Run builds a fresh
 * link from the settings for a run with MQTT enabled, and Restart cancels that run so that new
 * settings are read. Event and discovery texts go through a bounded queue to a publisher thread,
 * so their callers don't wait for acknowledgements. A new connection starts without subscriptions,
 * so onConnected must make them again.
 */
#include "smarthome/mqtt.h"

#include <mosquitto.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <unordered_set>
#include <utility>

#include <fmt/core.h>

#include "base/json.h"
#include "base/log.h"
#include "base/outbound.h"
#include "base/random.h"
#include "base/tasks.h"
#include "base/text.h"
#include "base/utf8.h"
#include "core/camera.h"
#include "core/registry.h"
#include "core/settings.h"
#include "core/settings_values.h"
#include "events/event.h"
#include "events/topicmatch.h"
#include "smarthome/devices.h"

namespace wv {

namespace {

using namespace std::chrono_literals;

constexpr int kKeepAliveSec = 30;
constexpr Duration kFirstRetry = 10s;  // until a first connection works
constexpr Duration kRetryMin = 1s;     // after a lost one, doubling up to kRetryMax
constexpr Duration kRetryMax = 10min;
// Counted from a dial that was started until the broker accepts the session; past it, run() gives
// the attempt up and dials again.
constexpr Duration kConnectLimit = 30s;
constexpr Duration kAckWait = 5s;
constexpr Duration kGoodbyeWait = 1s;  // for the broker to take "offline" before a clean disconnect
constexpr std::size_t kOutgoingMax = 4096;  // texts queued for the publisher; more are dropped
constexpr std::size_t kAcksKept = 256;  // far more than can be waited for at once

// Shared by mqttTopic and the link, so both fall back to the same prefix when the setting is
// empty.
std::string ownPrefix(std::string_view prefix) { return prefix.empty() ? std::string("wardvale") : std::string(prefix); }

// "wardvale-<host name>-<6 hex digits>", new for every client.
std::string clientID() {
  // One byte less than the buffer is offered to gethostname, so the last byte stays zero and the
  // name is terminated even when it is cut.
  char host[256] = "";
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  return "wardvale-" + std::string(host) + "-" + randID(3);
}

// The library's start-up must happen once and before the first client is made; links built later
// pass straight through.
void initLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { mosquitto_lib_init(); });
}

// Lets a unique_ptr release the whole look-up list on the early returns of dial().
struct AddrInfoFree {
  void operator()(addrinfo* a) const { freeaddrinfo(a); }
};

}  // namespace

// With no prefix set, a rest of "mode" gives "wardvale/mode".
std::string mqttTopic(const Registry& reg, std::string_view rest) {
  return ownPrefix(mqttTopicPrefix(*reg.Settings())) + "/" + std::string(rest);
}

// ---- MQTTLink ----

MQTTLink::MQTTLink(const MQTTCfg& cfg, Hooks hooks)
    : host_(trimSpaceASCII(cfg.Host)),
      port_(cfg.Port > 0 ? cfg.Port : 1883),
      prefix_(ownPrefix(cfg.TopicPrefix)),
      hooks_(std::move(hooks)) {
  initLibrary();
  // True asks for a clean session, which is why onConnectCB forgets the earlier subscriptions. The
  // last argument is handed back to the callbacks as their self pointer.
  m_ = mosquitto_new(clientID().c_str(), true, this);
  // The object stays usable without a client: run() just waits, and publishing and subscribing do
  // nothing because ok_ is never set.
  if (!m_) {
    err_ = "mqtt: out of memory";
    return;
  }
  mosquitto_threaded_set(m_, true);  // run() drives the loop; other threads publish and subscribe
  if (!cfg.Username.empty()) {
    mosquitto_username_pw_set(m_, cfg.Username.c_str(), cfg.Password.empty() ? nullptr : cfg.Password.c_str());
  }
  const std::string will = prefix_ + "/available";
  // The will has to be set before connecting, since it travels in the connect request. The broker
  // publishes it, retained, when the connection breaks without a clean disconnect; 7 is the length
  // of "offline".
  mosquitto_will_set(m_, will.c_str(), 7, "offline", 1, true);
  mosquitto_connect_callback_set(m_, onConnectCB);
  mosquitto_disconnect_callback_set(m_, onDisconnectCB);
  mosquitto_publish_callback_set(m_, onPublishCB);
  mosquitto_message_callback_set(m_, onMessageCB);
}

MQTTLink::~MQTTLink() {
  if (m_) mosquitto_destroy(m_);
}

// Starts a connection but doesn't finish it: success means only that the attempt is under way. The
// broker's answer arrives later in onConnectCB, once run() drives the loop.
Status MQTTLink::dial() {
  const std::string address = fmt::format("{}:{}", host_, port_);
  // Zero and negative ports became 1883 in the constructor, so only the upper bound is left to
  // check.
  if (port_ > 65535) return fail("mqtt: can't connect to {}: no such port", address);
  // The policy is asked twice: here about the host as configured, and below about the address it
  // resolves to.
  if (auto st = checkOutbound(host_); !st) return fail(wrap(st.error(), "mqtt: can't connect to {}", address));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host_.c_str(), nullptr, &hints, &found) != 0 || !found) {
    return fail("mqtt: can't connect to {}: no such host", address);
  }
  std::unique_ptr<addrinfo, AddrInfoFree> addrs(found);
  std::string ip;
  // Stops at the first address that can be written as a number, and that one is dialled. A refused
  // address met on the way ends the attempt instead of being skipped.
  for (addrinfo* a = found; a && ip.empty(); a = a->ai_next) {
    if (auto st = checkOutboundAddr(a->ai_addr); !st) return fail(wrap(st.error(), "mqtt: can't connect to {}", address));
    char text[NI_MAXHOST] = "";
    if (getnameinfo(a->ai_addr, a->ai_addrlen, text, sizeof text, nullptr, 0, NI_NUMERICHOST) == 0) ip = text;
  }
  if (ip.empty()) return fail("mqtt: can't connect to {}: no such host", address);
  // The address as a number: the library looks nothing up and dials what the policy allowed.
  const int rc = mosquitto_connect_async(m_, ip.c_str(), port_, kKeepAliveSec);
  if (rc != MOSQ_ERR_SUCCESS) return fail("mqtt: can't connect to {}: {}", address, mosquitto_strerror(rc));
  return {};
}

// Dials, drives the loop and redials after a pause until the context ends, then says goodbye. The
// callbacks run inside mosquitto_loop on this thread, so mu_ must not be held around that call:
// they lock it themselves.
void MQTTLink::run(const Ctx& ctx) {
  // Returning at once would make DeviceManager::Run start the next run immediately, over and over.
  if (!m_) return ctx.wait();
  {
    std::lock_guard lock(mu_);
    // publish() compares against this to see that it was called from a callback.
    loopThread_ = std::this_thread::get_id();
  }
  std::size_t seen = 0;  // connections_ as last read
  Duration backoff = kRetryMin;
  // Waits 10 s while no connection has ever worked. After that the pauses are 1, 2, 4 and so on up
  // to 512 s, then 600 s, until a new connection sets them back to 1 s.
  auto retryDelay = [&] {
    if (seen == 0) return kFirstRetry;
    const Duration d = backoff;
    backoff = std::min(backoff * 2, kRetryMax);
    return d;
  };
  bool open = false;
  TimePoint started{};
  while (!ctx.done()) {
    if (!open) {
      {
        std::lock_guard lock(mu_);
        // A new attempt may record its own reason; the error text of the previous one stays
        // readable until then.
        noted_ = false;
      }
      if (Status st = dial(); !st) {
        lost(st.error().message());
        if (!sleepCtx(ctx, retryDelay())) break;
        continue;
      }
      open = true;
      started = Clock::now();
    }
    // Waits at most 250 ms for traffic, which bounds how long an ended context goes unnoticed
    // while the link is idle.
    const int rc = mosquitto_loop(m_, 250, 1);
    bool up = false;
    {
      std::lock_guard lock(mu_);
      up = ok_;
      // A counter is compared rather than ok_, so a connection that came and went within one loop
      // call still resets the pause.
      if (connections_ != seen) {
        seen = connections_;
        backoff = kRetryMin;
      }
    }
    // The loop can keep succeeding while the broker stays silent, so the time limit is what ends
    // such an attempt.
    if (rc == MOSQ_ERR_SUCCESS && !up && Clock::now() - started > kConnectLimit) {
      mosquitto_disconnect(m_);
      lost(fmt::format("mqtt: {}:{} did not answer", host_, port_));
      open = false;
    } else if (rc != MOSQ_ERR_SUCCESS) {
      // The callbacks may have said why already (a refusal, a lost connection); that stays.
      lost(fmt::format("mqtt: {}:{}: {}", host_, port_, mosquitto_strerror(rc)), false);
      open = false;
    }
    if (!open && !sleepCtx(ctx, retryDelay())) break;
  }
  // A clean goodbye: the broker keeps the will to itself, so say "offline" first, waiting at most a
  // second for the broker to take it.
  bool up = false;
  {
    std::lock_guard lock(mu_);
    up = ok_;
  }
  int mid = 0;
  const std::string avail = prefix_ + "/available";
  // A clean disconnect makes the broker discard the will, so without this message the retained
  // "online" would remain.
  if (up && mosquitto_publish(m_, &mid, avail.c_str(), 7, "offline", 1, true) == MOSQ_ERR_SUCCESS) {
    const TimePoint until = Clock::now() + kGoodbyeWait;
    // The main loop has ended, so it is driven by hand here to let onPublishCB record the
    // acknowledgement. The lock is taken after the loop call has returned and dropped before the
    // next one.
    while (Clock::now() < until && mosquitto_loop(m_, 50, 1) == MOSQ_ERR_SUCCESS) {
      std::lock_guard lock(mu_);
      if (std::find(acks_.begin(), acks_.end(), mid) != acks_.end()) break;
    }
  }
  if (mosquitto_disconnect(m_) == MOSQ_ERR_SUCCESS) {
    // Gives the disconnect request up to eight rounds of 50 ms to leave; the loop reports an error
    // once the connection is closed, which ends this early.
    for (int i = 0; i < 8 && mosquitto_loop(m_, 50, 1) == MOSQ_ERR_SUCCESS; ++i) {
    }
  }
  {
    std::lock_guard lock(mu_);
    ok_ = false;
  }
  // Threads still waiting in publish() see ok_ false and return without waiting out their 5 s.
  acked_.notify_all();
}

// Marks the link down and wakes waiting publishers. With replace false, a reason already noted
// during this attempt is kept, since the first one is usually more exact than the loop's general
// error; an empty reason changes no text.
void MQTTLink::lost(std::string why, bool replace) {
  {
    std::lock_guard lock(mu_);
    ok_ = false;
    if (!why.empty() && (replace || !noted_)) {
      err_ = std::move(why);
      noted_ = true;
    }
  }
  acked_.notify_all();
}

void MQTTLink::onConnectCB(mosquitto*, void* self, int rc) {
  auto& l = *static_cast<MQTTLink*>(self);
  if (rc != 0) {
    l.lost(fmt::format("mqtt: {}:{}: {}", l.host_, l.port_, mosquitto_connack_string(rc)));
    return;
  }
  {
    // This must come before the publishes below, because publish() sends nothing while ok_ is
    // false.
    std::lock_guard lock(l.mu_);
    l.ok_ = true;
    l.err_.clear();
    l.subs_.clear();  // a clean session: nothing is subscribed yet
    l.acks_.clear();
    // A publisher still waiting on the previous connection sees the number change and stops
    // waiting.
    ++l.connections_;
  }
  logf("mqtt connected to {}", l.host_);
  (void)l.publish(l.prefix_ + "/available", "online", true, false);
  if (l.hooks_.mode) (void)l.publish(l.prefix_ + "/mode", l.hooks_.mode(), true, false);
  // Called without mu_, since the hook subscribes through this link and subscribeOnce takes the
  // lock.
  if (l.hooks_.onConnect) l.hooks_.onConnect();
}

// Also called for a disconnect the server asked for, with rc 0: the link is marked down but the
// error text is left alone.
void MQTTLink::onDisconnectCB(mosquitto*, void* self, int rc) {
  auto& l = *static_cast<MQTTLink*>(self);
  bool wasUp = false;
  {
    std::lock_guard lock(l.mu_);
    // Read before lost() clears it: a connection that had been up replaces the error text, while a
    // refused one keeps the refusal.
    wasUp = l.ok_;
  }
  // After a refusal the broker's reason stays the error.
  l.lost(rc == 0 ? std::string() : fmt::format("mqtt: connection to {}:{} lost: {}", l.host_, l.port_,
                                                 mosquitto_strerror(rc)),
         wasUp);
}

void MQTTLink::onPublishCB(mosquitto*, void* self, int mid) {
  auto& l = *static_cast<MQTTLink*>(self);
  {
    std::lock_guard lock(l.mu_);
    // Kept in a list because the acknowledgement can arrive before publish() has begun to wait for
    // it. Ids that nobody waits for land here too, hence the cap, which drops the oldest.
    l.acks_.push_back(mid);
    if (l.acks_.size() > kAcksKept) l.acks_.pop_front();
  }
  l.acked_.notify_all();
}

void MQTTLink::onMessageCB(mosquitto*, void* self, const mosquitto_message* msg) {
  auto& l = *static_cast<MQTTLink*>(self);
  if (!msg || !msg->topic || !l.hooks_.onMessage) return;
  // An empty message may come with a null payload, so its length is then taken as 0. The view
  // points into the library's message and is valid only during the callback, so a hook that keeps
  // the text must copy it.
  const std::string_view payload(static_cast<const char*>(msg->payload), msg->payload ? msg->payloadlen : 0);
  l.hooks_.onMessage(msg->topic, payload, msg->retain);
}

// Sends with QoS 1. A link that is down counts as success with nothing sent, so errors are left
// for bad topics and failures of the library itself.
Status MQTTLink::publish(std::string_view topic, std::string_view payload, bool retain, bool wait) {
  std::size_t conn = 0;
  {
    std::lock_guard lock(mu_);
    if (!ok_ || !m_) return {};
    // Remembered so that the wait below can tell a reconnection from the connection the message
    // was sent on.
    conn = connections_;
    wait = wait && std::this_thread::get_id() != loopThread_;  // the loop thread would wait for itself
  }
  // A string_view need not end in a zero byte, and the library takes a C string.
  const std::string t(topic);
  // A NUL would cut the topic short in the library: the message would land on another topic.
  if (t.empty() || t.find_first_of(std::string_view("+#\0", 3)) != std::string::npos) {
    return fail("mqtt: can't publish to the topic {}", quoteText(t));
  }
  int mid = 0;
  const int rc = mosquitto_publish(m_, &mid, t.c_str(), static_cast<int>(payload.size()), payload.data(), 1, retain);
  if (rc == MOSQ_ERR_NO_CONN || rc == MOSQ_ERR_CONN_LOST) return {};  // the link went down meanwhile
  if (rc != MOSQ_ERR_SUCCESS) return fail("mqtt: publishing to {}: {}", quoteText(t), mosquitto_strerror(rc));
  if (!wait) return {};
  std::unique_lock lock(mu_);
  // Past the wait, or with the connection gone, the acknowledgement is outstanding: no error.
  acked_.wait_for(lock, kAckWait, [&] {
    return !ok_ || connections_ != conn || std::find(acks_.begin(), acks_.end(), mid) != acks_.end();
  });
  // Taken out once seen: message ids are 16-bit numbers that come round again, and an old entry
  // would answer for a later message.
  if (auto it = std::find(acks_.begin(), acks_.end(), mid); it != acks_.end()) acks_.erase(it);
  return {};
}

// Sends with QoS 0 and reports nothing, neither a bad topic nor a failed send; it suits picture
// bytes, for which nobody waits.
void MQTTLink::publishBytes(std::string_view topic, std::string_view bytes, bool retain) {
  {
    std::lock_guard lock(mu_);
    if (!ok_ || !m_) return;
  }
  const std::string t(topic);
  if (t.empty() || t.find_first_of(std::string_view("+#\0", 3)) != std::string::npos) return;
  (void)mosquitto_publish(m_, nullptr, t.c_str(), static_cast<int>(bytes.size()), bytes.data(), 0, retain);
}

// Returns true only when this call sent a subscription; false covers a link that is down, a filter
// already held and a failure.
bool MQTTLink::subscribeOnce(const std::string& filter) {
  {
    std::lock_guard lock(mu_);
    // The filter is claimed under the lock before the request is sent, so two threads asking for
    // the same one send a single request. While the link is down nothing is claimed.
    if (!ok_ || !subs_.insert(filter).second) return false;
  }
  if (mosquitto_subscribe(m_, nullptr, filter.c_str(), 1) == MOSQ_ERR_SUCCESS) return true;
  std::lock_guard lock(mu_);
  // Gives the claim back so that a later call can try again.
  subs_.erase(filter);
  return false;
}

std::vector<std::string> MQTTLink::subscribed() {
  std::lock_guard lock(mu_);
  return {subs_.begin(), subs_.end()};
}

bool MQTTLink::connected() {
  std::lock_guard lock(mu_);
  return ok_;
}

std::string MQTTLink::lastError() {
  std::lock_guard lock(mu_);
  // Once connected, an earlier failure is no longer reported.
  return ok_ ? std::string() : err_;
}

// ---- What the server publishes ----

bool validFilter(const std::string& filter) {
  // The NUL test is needed because the library's check stops at the first zero byte and would
  // approve just the part before it.
  return filter.find('\0') == std::string::npos && mosquitto_sub_topic_check(filter.c_str()) == MOSQ_ERR_SUCCESS;
}

// Decides whether an event's label may become the last level of a camera's topic. A slash would
// add levels, and "+" and "#" are wildcards that can't be published to.
bool labelTopicOK(std::string_view label) {
  if (label.empty() || label.find_first_of("/+#") != std::string_view::npos) return false;
  // Control bytes (a NUL above all, which would cut the topic to one the server owns) make no topic level.
  for (char c : label)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  // These levels already have a meaning under a camera. A label "trigger", for instance, would
  // publish to a topic the server itself subscribes to in order to start events.
  return label != "motion" && label != "snapshot" && label != "trigger";
}

// Builds the retained configuration texts from which Home Assistant creates its entities, as pairs
// of topic and JSON. The state topics named here must match those publishEvent writes, or the
// entities never change.
std::vector<std::pair<std::string, std::string>> discoveryRecords(std::string_view prefix, std::string_view siteName,
                                                                  const std::vector<CameraName>& cameras) {
  using Record = std::map<std::string, json::Raw>;
  auto text = [](std::string_view v) { return json::Raw{json::encode(std::string(v))}; };
  const std::string own(prefix);
  Record device;
  // The same identifier in every record makes Home Assistant group the entities under one device.
  device["identifiers"] = json::Raw{json::encode(std::vector<std::string>{"wardvale"})};
  device["name"] = text(siteName);
  device["manufacturer"] = text("Wardvale");
  device["sw_version"] = text(WV_VERSION);
  const json::Raw deviceBlock{json::encode(device)};

  std::vector<std::pair<std::string, std::string>> out;
  // Adds the parts common to the records. An object "front_motion" as a binary_sensor gives the
  // topic "homeassistant/binary_sensor/wardvale_front_motion/config" and the unique id
  // "wardvale_front_motion".
  auto add = [&](std::string_view component, const std::string& object, Record r) {
    r["device"] = deviceBlock;
    r["availability_topic"] = text(own + "/available");
    r["unique_id"] = text("wardvale_" + object);
    out.emplace_back(fmt::format("homeassistant/{}/wardvale_{}/config", component, object), json::encode(r));
  };
  add("select", "mode",
      {{"name", text("Security mode")},
       {"state_topic", text(own + "/mode")},
       {"command_topic", text(own + "/mode/set")},
       {"options", json::Raw{json::encode(std::vector<std::string>{"home", "away", "night", "disarmed", "vacation"})}},
       {"icon", text("mdi:shield-home")}});
  for (const CameraName& cam : cameras) {
    const std::string base = own + "/" + cam.id;
    add("binary_sensor", cam.id + "_motion",
        {{"name", text(cam.name + " motion")},
         {"state_topic", text(base + "/motion")},
         {"device_class", text("motion")}});
    // These sensors rely on the default payloads "ON" and "OFF", the words publishEvent sends
    // under the label's topic.
    for (const char* what : {"person", "vehicle", "animal"}) {
      add("binary_sensor", cam.id + "_" + what,
          {{"name", text(cam.name + " " + what)},
           {"state_topic", text(base + "/" + what)},
           {"device_class", text("occupancy")}});
    }
    add("camera", cam.id + "_snapshot",
        {{"name", text(cam.name + " last event")}, {"topic", text(base + "/snapshot")}});
    // The payload "manual" comes back through onMessage, where it becomes the label of the event.
    add("button", cam.id + "_trigger",
        {{"name", text(cam.name + " start recording")},
         {"command_topic", text(base + "/trigger")},
         {"payload_press", text("manual")}});
  }
  return out;
}

// ---- The device manager's MQTT side ----

namespace {
// A live event is expected to end within hours; the label topics of events that never end (the
// server stopped meanwhile) are forgotten past this many.
constexpr std::size_t kOpenEventsKept = 1024;
}  // namespace

// Hands out a shared pointer so that callers use the link without holding mqMu_, and it stays
// alive even if a new run replaces it meanwhile.
std::shared_ptr<MQTTLink> DeviceManager::mqttLink() {
  std::lock_guard lock(mqMu_);
  return mq_;
}

// Each pass is one run with the settings as they are at its start. It ends when Restart cancels
// its context or the outer one ends, and the loop then reads the settings afresh.
void DeviceManager::Run(const Ctx& ctx) {
  if (!svc_) return ctx.wait();
  while (!ctx.done()) {
    const Ctx run = withCancel(ctx);
    {
      std::lock_guard lock(mqMu_);
      // Stored so that Restart can reach this run without ending the outer context.
      run_ = run;
    }
    {
      // The relays are asked whatever the settings say; the poll ends with the run.
      std::jthread poll([this, run] { pollLoop(run); });
      const auto settings = svc_->reg.Settings();
      const MQTTCfg cfg = settings->MQTT;
      std::jthread ha;
      if (const HACfg hcfg = settings->HomeAssistant; hcfg.Enabled && !trimSpaceASCII(hcfg.URL).empty())
        ha = std::jthread([this, run, hcfg] { runHA(run, hcfg); });
      if (cfg.Enabled && !trimSpaceASCII(cfg.Host).empty()) {
        runMQTT(run, cfg);
      } else {
        run.wait();
      }
      // Comes before the closing brace, where the polling and Home Assistant threads are joined:
      // they end with this context.
      run.cancel();
    }
    // Done after the Home Assistant thread has been joined, so that it can't report the link up
    // again afterwards.
    setHALink(false, std::nullopt);
  }
}

// Returns without waiting for the old run to wind down; Run does the rebuilding on its own thread.
void DeviceManager::Restart() {
  std::lock_guard lock(mqMu_);
  run_.cancel();
}

DeviceLinks DeviceManager::LinkState() {
  DeviceLinks out;
  if (auto link = mqttLink()) {
    out.MQTTOK = link->connected();
    out.MQTTErr = link->lastError();
  }
  std::lock_guard lock(haMu_);
  out.HAOK = haOK_;
  out.HAErr = haErr_;
  return out;
}

void DeviceManager::runMQTT(const Ctx& ctx, const MQTTCfg& cfg) {
  MQTTLink::Hooks hooks;
  // Read from the settings at the time of each connection, so a reconnection publishes the current
  // mode and not the one at the start of the run.
  hooks.mode = [this] { return modeSetting(*svc_->reg.Settings()); };
  hooks.onConnect = [this] { onConnected(); };
  hooks.onMessage = [this](const std::string& topic, std::string_view payload, bool retained) {
    onMessage(topic, payload, retained);
  };
  auto link = std::make_shared<MQTTLink>(cfg, std::move(hooks));
  {
    std::lock_guard lock(mqMu_);
    // Must be set before the link runs, because the hooks find the link through mqttLink().
    mq_ = link;  // kept after the run, disconnected, until the next one
    out_.clear();
    // The labels open events turned on stay known: their ends turn them off on the next link too.
  }
  // Has its own thread because a publish may wait 5 s for an acknowledgement. It ends with the
  // same context as the link and is joined when this method returns.
  std::jthread publisher([this, &ctx, link] { publishLoop(ctx, link); });
  link->run(ctx);
}

// Runs on the link's loop thread, so the longer work is handed to tasks and the loop can go on.
void DeviceManager::onConnected() {
  auto link = mqttLink();
  if (!link) return;
  {
    std::lock_guard lock(mqMu_);
    // The new session has no subscriptions, so both tables are rebuilt from the current devices
    // and rules.
    devSubs_.clear();
    ruleSubs_.clear();
  }
  for (const Device& d : List()) {
    if (d.Source == "mqtt" && d.MQTT) subscribeDevice(d);
  }
  link->subscribeOnce(link->prefix() + "/mode/set");
  link->subscribeOnce(link->prefix() + "/+/trigger");
  svc_->tasks.spawn([this](const Ctx&) { publishDiscovery(); });
  svc_->tasks.spawn([this](const Ctx&) { syncRuleTopics(); });
}

void DeviceManager::subscribeDevice(const Device& dev) {
  if (!dev.MQTT || dev.MQTT->StateTopic.empty()) return;
  auto link = mqttLink();
  if (!link || !link->connected()) return;
  const std::string& topic = dev.MQTT->StateTopic;
  if (!validFilter(topic)) return;  // refused by the broker's rules: the topic stays silent
  {
    std::lock_guard lock(mqMu_);
    // Noted before subscribing, since the broker may send a retained message at once and onMessage
    // looks the device up here. Several devices may share a topic; subscribeOnce then asks the
    // broker just once.
    devSubs_[topic].insert(dev.ID);
  }
  link->subscribeOnce(topic);
}

// One message can serve several receivers: after the mode and trigger topics, matching devices and
// rules are still looked up.
void DeviceManager::onMessage(const std::string& topic, std::string_view payload, bool retained) {
  auto link = mqttLink();
  if (!link) return;
  const std::string& prefix = link->prefix();
  if (topic == prefix + "/mode/set") {
    if (svc_->setMode) (void)svc_->setMode(lowerASCII(trimSpaceASCII(payload)), "mqtt");
  } else if (mqttTopicMatch(prefix + "/+/trigger", topic)) {
    // A retained trigger would start an event now and after every reconnection: only live presses.
    if (!retained && svc_->trigger) {
      // For "wardvale/front/trigger" the slashes are at 14 and 8, so the camera is the 5
      // characters from position 9: "front".
      const std::size_t last = topic.rfind('/');
      const std::size_t before = topic.rfind('/', last - 1);
      EventIn in;
      in.Camera = topic.substr(before + 1, last - before - 1);
      in.Kind = "manual";
      in.Label = std::string(trimSpaceASCII(payload));
      if (in.Label.empty()) in.Label = "manual";
      in.Score = 1.0;
      in.Source = "mqtt";
      in.Gap = std::chrono::seconds(20);
      svc_->trigger(std::move(in));
    }
  }
  std::vector<std::string> ids;
  bool forRules = false;
  {
    // Only the matching is done under the lock; the devices and rules are called after it is
    // released.
    std::lock_guard lock(mqMu_);
    for (const auto& [filter, devs] : devSubs_) {
      if (mqttTopicMatch(filter, topic)) ids.insert(ids.end(), devs.begin(), devs.end());
    }
    for (const std::string& filter : ruleSubs_) forRules = forRules || mqttTopicMatch(filter, topic);
  }
  std::sort(ids.begin(), ids.end());
  // A device listed under two matching filters, such as "home/+" and "home/door", is updated once.
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  for (const std::string& id : ids) {
    std::optional<Device> dev = Get(id);
    if (!dev || !dev->MQTT) continue;  // deleted since it was subscribed
    DeviceReport r = readDeviceMessage(*dev, payload);
    // A message that yields no state leaves the device as it was, attributes included.
    if (r.state) SetState(id, *r.state, std::move(r.attributes));
  }
  if (forRules && svc_->fireRules) svc_->fireRules(topic, std::string(trimSpaceASCII(payload)));
}

Status DeviceManager::Publish(std::string_view topic, std::string_view payload, bool retain) {
  auto link = mqttLink();
  return link ? link->publish(topic, payload, retain) : Status{};
}

void DeviceManager::PublishBytes(std::string_view topic, std::string_view bytes, bool retain) {
  if (auto link = mqttLink()) link->publishBytes(topic, bytes, retain);
}

void DeviceManager::rulesChanged() {
  // Handed to a task so that whoever changed the rules doesn't wait for it. Without a connection
  // nothing is needed: onConnected starts the same work later.
  if (auto link = mqttLink(); link && link->connected() && svc_)
    svc_->tasks.spawn([this](const Ctx&) { syncRuleTopics(); });
}

// Only adds topics: one that no rule uses any more stays in ruleSubs_ until the next connection
// clears the table.
void DeviceManager::syncRuleTopics() {
  auto link = mqttLink();
  if (!link || !link->connected() || !svc_ || !svc_->ruleTopics) return;
  // A device's state topic stays the device's: a rule listening there hears it through the device.
  std::unordered_set<std::string> taken;
  for (const Device& d : List()) {
    if (d.Source == "mqtt" && d.MQTT && !d.MQTT->StateTopic.empty()) taken.insert(d.MQTT->StateTopic);
  }
  for (const std::string& topic : svc_->ruleTopics()) {
    // The insert fails for a device's topic as well as for one that an earlier rule has already
    // brought.
    if (topic.empty() || !validFilter(topic) || !taken.insert(topic).second) continue;
    if (!link->connected()) return;
    {
      std::lock_guard lock(mqMu_);
      ruleSubs_.insert(topic);
    }
    link->subscribeOnce(topic);
  }
}

// Takes the whole batch or none of it, so an event's messages are not split: with 4,090 waiting, a
// batch of 7 is refused.
bool DeviceManager::queue(std::vector<Outgoing> items) {
  {
    std::lock_guard lock(mqMu_);
    if (out_.size() + items.size() > kOutgoingMax) return false;
    for (Outgoing& o : items) out_.push_back(std::move(o));
  }
  outCv_.notify_all();
  return true;
}

void DeviceManager::publishLoop(const Ctx& ctx, const std::shared_ptr<MQTTLink>& link) {
  for (;;) {
    Outgoing o;
    {
      std::unique_lock lock(mqMu_);
      if (!ctx.waitUntil(outCv_, lock, TimePoint::max(), [&] { return !out_.empty(); })) return;
      o = std::move(out_.front());
      // The item is moved out and the lock released before sending, so events can be queued while
      // a publish waits.
      out_.pop_front();
    }
    if (!o.file) {
      (void)link->publish(o.topic, o.payload, o.retain);
    } else if (svc_->readMedia) {
      // For a file item the payload names the media to read. It is loaded just before sending, so
      // the queue holds names rather than whole pictures; one that can't be read is skipped.
      auto bytes = svc_->readMedia(o.payload);
      if (bytes) link->publishBytes(o.topic, *bytes, o.retain);
    }
  }
}

// Queues the messages for one phase of an event. The full record on "/events" is not retained,
// while the motion and label states are, so a later subscriber learns the current state.
void DeviceManager::publishEvent(std::string_view phase, const Event& ev) {
  if (!svc_) return;
  auto link = mqttLink();
  if (!link || !link->connected()) return;
  const std::string& prefix = link->prefix();
  const bool end = phase == "end";
  const std::string value = end ? "OFF" : "ON";
  std::vector<Outgoing> items;
  items.push_back({prefix + "/events",
                   "{\"phase\":" + json::encode(std::string(phase)) + ",\"event\":" + json::encode(ev) + "}", false});
  const std::string base = prefix + "/" + ev.Camera;
  items.push_back({base + "/motion", value, true});
  const bool ownLabel = labelTopicOK(ev.Label);
  {
    std::lock_guard lock(mqMu_);
    if (!end) {
      if (ownLabel) {
        // An event's label can change while it runs. One seen as "person" and then "vehicle" turns
        // both topics on, and its end turns both off.
        onTopics_[ev.ID].insert(ev.Label);
        if (onTopics_.size() > kOpenEventsKept) onTopics_.erase(onTopics_.begin());
        items.push_back({base + "/" + ev.Label, value, true});
      }
    } else {
      // Every label the event turned on goes off, not only its last one.
      std::set<std::string> labels;
      if (auto it = onTopics_.find(ev.ID); it != onTopics_.end()) {
        labels = std::move(it->second);
        onTopics_.erase(it);
      }
      if (ownLabel) labels.insert(ev.Label);
      if (ownLabel) items.push_back({base + "/" + ev.Label, value, true});
      for (const std::string& l : labels) {
        if (l != ev.Label) items.push_back({base + "/" + l, value, true});
      }
    }
  }
  // The last flag marks the payload as a media name, which publishLoop exchanges for the picture's
  // bytes.
  if (end && !ev.Snapshot.empty()) items.push_back({base + "/snapshot", ev.Snapshot, true, true});
  (void)queue(std::move(items));
}

void DeviceManager::publishDiscovery() {
  if (!svc_) return;
  const auto settings = svc_->reg.Settings();
  // Checked again here because this runs as a task, by which time the settings may have changed.
  if (!settings->MQTT.Enabled || !settings->MQTT.HADiscovery) return;
  auto link = mqttLink();
  if (!link || !link->connected()) return;
  std::vector<CameraName> cams;
  for (const Camera& c : svc_->reg.Cameras()) cams.push_back({c.ID, c.Name});
  std::vector<Outgoing> items;
  for (auto& [topic, record] : discoveryRecords(link->prefix(), siteName(*settings), cams))
    items.push_back({std::move(topic), std::move(record), true});
  (void)queue(std::move(items));
}

}  // namespace wv
