// Hub: the live message hub. Every change an open browser or companion app should see at once is sent
// here as a typed message and written to each open stream (GET /api/stream, GET
// /api/notifications/stream) in the server-sent events format.
//
// Publishing never waits for a receiver: each subscriber has a queue of 64 frames, and a message that
// does not fit is dropped for that subscriber only. A message that concerns one camera reaches only
// subscribers whose user may see it; a message with a per-recipient function is shaped (or withheld)
// per subscriber.
//
// A frame is encoded once per distinct data, not once per subscriber: subscribers given the same bytes
// share one immutable buffer. Waiting streams are woken together, with one call per message.
//
// Lock order: the hub's lock, then whatever a per-recipient function takes (the notification's takes
// the alert plan's lock, then the alert store's). Per-recipient functions run under the hub lock and
// must never send to the hub themselves.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/json.h"
#include "core/users.h"

namespace wv {

class Router;
struct Route;
class CoreHost;  // core/host.h

// Given the subscriber's device id and user (null when the subscriber has none), the data (JSON text)
// for that subscriber, or nothing to deliver nothing.
using hubPer = std::function<std::optional<json::Raw>(std::string_view dev, const User* user)>;

// One message as a sender hands it over.
struct hubMsg {
  std::string Type;
  json::Raw Data;   // JSON text; empty: none, written as null
  std::string Cam;  // the camera it concerns; empty: none
  hubPer Per;       // optional
};

// A subscriber's test on a message: only messages that pass it are queued.
using hubFilter = std::function<bool(const hubMsg&)>;

// What a subscriber's queue holds: the bytes of one frame (shared with every subscriber given the same
// bytes) and whether it is the keep-alive comment.
struct hubFrame {
  std::shared_ptr<const std::string> bytes;
  bool ping = false;
};

// A subscriber's queue: at most 64 frames; a push to a full queue is dropped. It never waits: a stream
// waits for its next frame through Hub::next.
class hubQueue {
 public:
  static constexpr std::size_t kCapacity = 64;

  bool tryPush(hubFrame f);  // false (and dropped) when full
  std::optional<hubFrame> tryPop();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::array<hubFrame, kCapacity> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
};

// One subscriber: an open stream.
class hubSub {
 public:
  static constexpr std::size_t kQueue = hubQueue::kCapacity;

  hubSub(std::optional<User> user, std::string dev, hubFilter filter)
      : user(std::move(user)), dev(std::move(dev)), filter(std::move(filter)) {}

  const std::optional<User> user;  // as the request was authenticated (a wall screen's viewer copy)
  const std::string dev;           // device id ("s-" + 16 hex digits), may be empty
  const hubFilter filter;          // may be empty: every message
  hubQueue queue;
};

class Hub {
 public:
  static constexpr Duration kKeepAlive = std::chrono::seconds(25);

  Hub() = default;
  virtual ~Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // A new subscriber with an empty queue, added to the set.
  std::shared_ptr<hubSub> SubscribeDev(std::optional<User> user, std::string dev, hubFilter filter = {});
  // Removes the subscriber from the set; its queue is simply no longer fed.
  void Unsubscribe(const std::shared_ptr<hubSub>& sub);

  // Queues the message for every subscriber that should get it: not for a subscriber whose user may
  // not see `cam` (when cam is not empty), not for one whose filter refuses it, not for one that the
  // per-recipient function withholds it from, and not for one whose queue is full. Never waits on a
  // subscriber. Data that is not JSON is written as null.
  void send(std::string type, json::Raw data = {}, std::string cam = {}, hubPer per = {});
  void send(const hubMsg& m);

  // Device id -> number of subscribers with that id (subscribers without one are not counted).
  std::map<std::string, int> Devices() const;
  // The number of subscribers.
  int Count() const;

  // Sends "_ping" every 25 seconds until ctx ends.
  virtual void keepAlive(const Ctx& ctx);

  // The subscriber's next frame, waiting for one; nothing once ctx has ended.
  std::optional<hubFrame> next(hubSub& sub, const Ctx& ctx);

 private:
  // Queues m for the subscribers (under mu_); true when any queue took it.
  bool deliver(const hubMsg& m, const std::shared_ptr<const std::string>& common);
  void wakeAll();
  void relay();

  mutable std::mutex mu_;
  std::vector<std::shared_ptr<hubSub>> subs_;
  // Waiting streams all sleep on this one word. A send that queued anything bumps it and wakes one
  // sleeper, which wakes the rest: a wake-up per subscriber would cost the publisher a system call
  // (and, on a virtual machine, an interrupt between processors) for each open stream.
  std::atomic<std::uint32_t> epoch_{0};
  std::atomic<std::uint32_t> relayed_{0};  // the last value of epoch_ whose sleepers were all woken
  std::atomic<int> sleepers_{0};
};

// The first bytes of every stream.
inline constexpr std::string_view kSSEHello = ": hello\n\n";

// The frame of a message: ": ping\n\n" for "_ping"; otherwise "event: <type>\ndata: <data>\n\n" with
// the data as compact one-line JSON (none, or text that is not JSON: null).
std::string encodeSSE(const hubMsg& m);

// The alert-device id of the caller of a guarded route (deviceFor, events/devicealerts.h).
std::string callerDevice(CoreHost& host, const Route& r);

// Serves one event stream until the client goes away, the server stops, or (checked at every
// keep-alive) the session ends, the user is deleted or the user's rights change.
void sse(CoreHost& host, Route& r, hubFilter filter);
// GET /api/stream: every message.
void hStream(CoreHost& host, Route& r);
// GET /api/notifications/stream: only "notification", "_ping" and "mode".
void hNotifyStream(CoreHost& host, Route& r);

// Registers the two streams (role user).
void routesHub(Router& r, CoreHost& host);

}  // namespace wv
