// The MQTT link: one client of the household's broker (MQTTLink), the topics of the server's own, and
// what the server publishes over it: event phases, camera motion and labels, event pictures, and the
// Home Assistant discovery records.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"

struct mosquitto;  // libmosquitto's client
struct mosquitto_message;

namespace wv {

class Registry;  // core/registry.h
struct Event;
struct MQTTCfg;  // core/settings.h

// A topic of the server's own, from a fresh copy of the settings: the topic prefix ("wardvale" when
// empty), "/" and the rest.
std::string mqttTopic(const Registry& reg, std::string_view rest);

// Whether an event label may have a topic of its own below a camera's: one topic level (no "/", "+"
// or "#") and none of the camera's topics the server owns ("motion", "snapshot", "trigger").
bool labelTopicOK(std::string_view label);
// Whether a subscription filter is one the broker takes ("a/+/b", "a/#"; not "#/a" or "a#").
bool validFilter(const std::string& filter);

// The Home Assistant discovery records of the server and its cameras: (topic, JSON text) pairs, the
// mode selector first, then six per camera in the order given.
struct CameraName {
  std::string id, name;
};
std::vector<std::pair<std::string, std::string>> discoveryRecords(std::string_view prefix, std::string_view siteName,
                                                                  const std::vector<CameraName>& cameras);

// One client of the broker named by the mqtt settings (plain TCP), kept connected by run().
//
// The broker's address passes the outbound policy before every connection attempt: the host is
// resolved here, every address it gives is checked, and the client dials the first one as a number, so
// the library never looks a name up itself. The session is clean (subscriptions are made again after
// every connection), the last will is "offline" on <prefix>/available (QoS 1, retained), and on every
// connection "online" and the house mode are published there and on <prefix>/mode, retained. A clean
// disconnect discards the will, so before one "offline" is published retained (waiting at most a
// second for the broker), and the topic never says "online" of a server that stopped. A first
// connection is tried every 10 seconds until one works; a lost one is tried again after 1 second,
// doubling up to 10 minutes.
//
// run() owns the client's network loop, so callbacks (onConnect, message handlers) run on its thread,
// one at a time and in arrival order. publish() and subscribeOnce() may be called from any thread.
class MQTTLink {
 public:
  struct Hooks {
    // After each connection's own publications; runs on the loop thread, so it must not wait for the
    // broker (hand such work to a task).
    std::function<void()> onConnect;
    // Each message received on a subscribed topic, and whether the broker kept it (a retained one).
    std::function<void(const std::string& topic, std::string_view payload, bool retained)> onMessage;
    // The house mode to publish on each connection.
    std::function<std::string()> mode;
  };

  MQTTLink(const MQTTCfg& cfg, Hooks hooks);
  ~MQTTLink();
  MQTTLink(const MQTTLink&) = delete;
  MQTTLink& operator=(const MQTTLink&) = delete;

  // Connects, keeps the connection and reconnects until ctx ends; then says "offline" and disconnects.
  void run(const Ctx& ctx);
  // Publishes with QoS 1. While the link is down nothing is sent and there is no error. With wait, the
  // call then waits up to 5 s for the broker's acknowledgement; an error known by then is returned,
  // none when the acknowledgement is still outstanding.
  Status publish(std::string_view topic, std::string_view payload, bool retain, bool wait = true);
  // Publishes bytes with QoS 0 while the link is up, without waiting.
  void publishBytes(std::string_view topic, std::string_view bytes, bool retain);
  // Subscribes the filter with QoS 1 on this connection once; false when the link is down or the
  // filter was already subscribed on it.
  bool subscribeOnce(const std::string& filter);
  // The filters subscribed through subscribeOnce on the current connection.
  std::vector<std::string> subscribed();

  bool connected();
  // The text of the last connection error; empty while connected.
  std::string lastError();
  const std::string& prefix() const { return prefix_; }

 private:
  static void onConnectCB(mosquitto*, void* self, int rc);
  static void onDisconnectCB(mosquitto*, void* self, int rc);
  static void onPublishCB(mosquitto*, void* self, int mid);
  static void onMessageCB(mosquitto*, void* self, const mosquitto_message* msg);
  // Resolves and checks the host and starts a connection attempt.
  Status dial();
  // Marks the link down. why (when not empty) becomes the error, unless replace is false and this
  // connection attempt noted an error already.
  void lost(std::string why, bool replace = true);

  std::string host_;
  int port_ = 1883;
  std::string prefix_;
  Hooks hooks_;
  mosquitto* m_ = nullptr;

  std::mutex mu_;
  std::condition_variable acked_;
  bool ok_ = false;
  std::string err_;
  bool noted_ = false;  // err_ was set during the current connection attempt
  std::unordered_set<std::string> subs_;  // this connection's subscriptions through subscribeOnce
  std::deque<int> acks_;                  // message ids the broker acknowledged lately, newest last
  std::size_t connections_ = 0;           // counts connections, so a wait notices a reconnection
  std::thread::id loopThread_;
};

}  // namespace wv
