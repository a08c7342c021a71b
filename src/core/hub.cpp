#include "core/hub.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <ctime>
#include <stop_token>
#include <unordered_map>
#include <utility>

#include "core/host.h"
#include "core/sessions.h"
#include "net/http.h"
#include "core/router.h"

namespace wv {

namespace {

constexpr std::string_view kPingType = "_ping";
constexpr std::string_view kPingFrame = ": ping\n\n";

using FramePtr = std::shared_ptr<const std::string>;

// "event: <type>\ndata: <data>\n\n". A line break in the type would end the event line early, so none
// is written; the data is re-written as compact JSON (so it holds no line break either).
std::string frameOf(std::string_view type, std::string_view data) {
  std::string out;
  out.reserve(16 + type.size() + data.size());
  out += "event: ";
  for (char c : type)
    if (c != '\n' && c != '\r') out += c;
  out += "\ndata: ";
  json::Writer w(out);
  w.raw(data);
  out += "\n\n";
  return out;
}

FramePtr share(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

bool notificationTypes(const hubMsg& m) {
  return m.Type == "notification" || m.Type == kPingType || m.Type == "mode";
}

// Sleeps while *word holds `seen`, until woken or until `until` (none: no limit). Gives nothing back:
// callers look again at what they wait for.
void futexWait(std::atomic<std::uint32_t>& word, std::uint32_t seen, TimePoint until) {
  static_assert(std::atomic<std::uint32_t>::is_always_lock_free && sizeof(word) == sizeof(std::uint32_t));
  timespec rel{};
  timespec* timeout = nullptr;
  if (until != TimePoint::max()) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    rel.tv_sec = static_cast<time_t>(left / 1000000000);
    rel.tv_nsec = static_cast<long>(left % 1000000000);
    timeout = &rel;
  }
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, seen, timeout, nullptr, 0);
}

void futexWake(std::atomic<std::uint32_t>& word, int n) {
  ::syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
}

// Whether the stream may go on: its session still exists and has not expired, its user still exists,
// and the user's rights are those the stream was opened with (otherwise the browser reconnects and
// gets the new ones).
bool stillSignedIn(CoreHost& host, Route& r, const hubSub& sub) {
  if (!r.session) return true;  // nothing to check against
  auto now = sessionFor(host, r.session->raw);
  if (!now || now->session.tokenHash != r.session->tokenHash) return false;
  if (!sub.user) return true;
  User u = now->session.kind == "kiosk" ? asViewer(now->user) : now->user;
  return u.Role == sub.user->Role && u.Cameras == sub.user->Cameras;
}

}  // namespace

// ---- hubQueue ----

bool hubQueue::tryPush(hubFrame f) {
  std::lock_guard lock(mu_);
  if (count_ == kCapacity) return false;
  ring_[(head_ + count_) % kCapacity] = std::move(f);
  ++count_;
  return true;
}

std::optional<hubFrame> hubQueue::tryPop() {
  std::lock_guard lock(mu_);
  if (count_ == 0) return std::nullopt;
  std::optional<hubFrame> f(std::move(ring_[head_]));
  head_ = (head_ + 1) % kCapacity;
  --count_;
  return f;
}

std::size_t hubQueue::size() const {
  std::lock_guard lock(mu_);
  return count_;
}

// ---- Hub ----

std::shared_ptr<hubSub> Hub::SubscribeDev(std::optional<User> user, std::string dev, hubFilter filter) {
  auto sub = std::make_shared<hubSub>(std::move(user), std::move(dev), std::move(filter));
  std::lock_guard lock(mu_);
  subs_.push_back(sub);
  return sub;
}

void Hub::Unsubscribe(const std::shared_ptr<hubSub>& sub) {
  std::lock_guard lock(mu_);
  auto it = std::find(subs_.begin(), subs_.end(), sub);
  if (it == subs_.end()) return;
  *it = std::move(subs_.back());
  subs_.pop_back();
}

void Hub::send(std::string type, json::Raw data, std::string cam, hubPer per) {
  send(hubMsg{std::move(type), std::move(data), std::move(cam), std::move(per)});
}

void Hub::send(const hubMsg& m) {
  // Without a per-recipient function every subscriber gets the same bytes: encode them once, before
  // taking the lock.
  FramePtr common;
  if (!m.Per) common = share(encodeSSE(m));
  bool queued = false;
  {
    std::lock_guard lock(mu_);
    queued = deliver(m, common);
  }
  if (queued) wakeAll();
}

bool Hub::deliver(const hubMsg& m, const std::shared_ptr<const std::string>& common) {
  const bool ping = m.Type == kPingType;
  // With a per-recipient function, each distinct answer is encoded once and shared by the subscribers
  // that got it.
  std::unordered_map<std::string, FramePtr> shapes;
  bool queued = false;
  for (const auto& s : subs_) {
    const User* user = s->user ? &*s->user : nullptr;
    if (!m.Cam.empty() && user && !userCanSee(user, m.Cam)) continue;
    if (s->filter && !s->filter(m)) continue;
    FramePtr frame = common;
    if (m.Per) {
      std::optional<json::Raw> data = m.Per(s->dev, user);
      if (!data) continue;
      auto [it, fresh] = shapes.try_emplace(std::move(data->text));
      if (fresh) it->second = share(frameOf(m.Type, it->first));
      frame = it->second;
    }
    // A full queue drops the message for this subscriber only.
    queued |= s->queue.tryPush(hubFrame{std::move(frame), ping});
  }
  return queued;
}

// The sender wakes one sleeper only, and that one wakes the others (relay): waking a thread costs the
// waker a few microseconds, and the sender must not pay that for every open stream.
void Hub::wakeAll() {
  epoch_.fetch_add(1);
  if (sleepers_.load() > 0) futexWake(epoch_, 1);
}

void Hub::relay() {
  // One relay per value of the word is enough: every sleeper that went to sleep before it is woken by
  // it, and every later one finds the new value. Whoever wakes first relays, whatever woke it: the
  // single wake-up of a send may reach a sleeper that has nothing new of its own.
  const std::uint32_t now = epoch_.load();
  std::uint32_t done = relayed_.load();
  while (done != now)
    if (relayed_.compare_exchange_weak(done, now)) {
      if (sleepers_.load() > 0) futexWake(epoch_, INT_MAX);
      return;
    }
}

std::optional<hubFrame> Hub::next(hubSub& sub, const Ctx& ctx) {
  for (;;) {
    const std::uint32_t seen = epoch_.load();
    if (auto f = sub.queue.tryPop()) return f;
    if (ctx.done()) return std::nullopt;
    // The end of the context wakes the sleepers too.
    auto onEnd = [this] { wakeAll(); };
    std::stop_callback<decltype(onEnd)> wake(ctx.stopToken(), onEnd);
    // Counted before sleeping, and the word read again by the sleep itself: a send in between either
    // sees the sleeper or has changed the word, so no wake-up is lost.
    sleepers_.fetch_add(1);
    futexWait(epoch_, seen, ctx.deadline());
    sleepers_.fetch_sub(1);
    relay();
  }
}

std::map<std::string, int> Hub::Devices() const {
  std::map<std::string, int> out;
  std::lock_guard lock(mu_);
  for (const auto& s : subs_)
    if (!s->dev.empty()) ++out[s->dev];
  return out;
}

int Hub::Count() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(subs_.size());
}

void Hub::keepAlive(const Ctx& ctx) {
  while (sleepCtx(ctx, kKeepAlive)) send(std::string(kPingType));
}

std::string encodeSSE(const hubMsg& m) {
  if (m.Type == kPingType) return std::string(kPingFrame);
  return frameOf(m.Type, m.Data.text);
}

// ---- Streams ----

std::string callerDevice(CoreHost& host, const Route& r) { return host.deviceFor(r); }

void sse(CoreHost& host, Route& r, hubFilter filter) {
  Response& res = r.res;
  res.headers().set("Content-Type", "text/event-stream");
  res.headers().set("Cache-Control", "no-store");
  res.headers().set("X-Accel-Buffering", "no");
  // A HEAD request gets the head only: there is no body to wait for.
  if (r.req.method() == "HEAD") return;

  // The stream ends with the request (the client went away, the server's own shutdown) and, earlier,
  // with the run of the application, so an ordinary stop does not wait for open streams.
  Ctx ctx = withCancel(r.req.ctx());
  auto stop = [ctx] { ctx.cancel(); };
  std::optional<std::stop_callback<decltype(stop)>> onRunEnd;
  if (auto run = host.runCtx()) onRunEnd.emplace(run->stopToken(), stop);

  std::optional<User> user;
  if (r.user) user = *r.user;
  Hub& hub = *host.hub();
  std::shared_ptr<hubSub> sub = hub.SubscribeDev(std::move(user), callerDevice(host, r), std::move(filter));
  struct Unsubscribe {
    Hub& hub;
    const std::shared_ptr<hubSub>& sub;
    ~Unsubscribe() { hub.Unsubscribe(sub); }
  } unsubscribe{hub, sub};

  if (!res.write(kSSEHello) || !res.flush()) return;
  std::string batch;
  for (;;) {
    std::optional<hubFrame> f = hub.next(*sub, ctx);
    if (!f) return;
    // Everything queued meanwhile goes out in one write.
    batch.clear();
    for (; f; f = sub->queue.tryPop()) {
      if (f->ping && !stillSignedIn(host, r, *sub)) return;
      batch += *f->bytes;
    }
    if (!res.write(batch)) return;
  }
}

void hStream(CoreHost& host, Route& r) { sse(host, r, {}); }

void hNotifyStream(CoreHost& host, Route& r) { sse(host, r, notificationTypes); }

void routesHub(Router& r, CoreHost& host) {
  r.route("GET /api/stream", "user", withHost(host, hStream), {.longLived = true});
  r.route("GET /api/notifications/stream", "user", withHost(host, hNotifyStream), {.longLived = true});
}

}  // namespace wv
