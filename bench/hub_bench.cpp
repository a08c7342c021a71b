// What publishing a live message costs with 100 open streams, and that one stream that never reads
// changes nothing for the others.
//
//   HubSend/stalled:N           the hub alone: 100 subscribers whose queues are emptied between
//                               batches, plus N subscribers that never read (their queues stay full).
//   HubSendToReaders/stalled:N  100 subscribers each read by a thread of its own, as the streams are;
//                               "delivered" is the share of the messages each reader received.
//   HubSendPerRecipient         a "device" message shaped per recipient (50 administrators, 50 others):
//                               two encodings, shared by all.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "core/hub.h"
#include "events/events.h"

namespace {

constexpr int kSubscribers = 100;

wv::User user(const char* role) {
  wv::User u;
  u.ID = role;
  u.Role = role;
  return u;
}

// An "event" message as publishEvent makes it (about 400 bytes of data).
wv::json::Raw eventData() {
  wv::Event ev{.ID = 123456, .Camera = "front", .Kind = "object", .Label = "person", .Score = 0.87,
               .Start = 1767225600000, .Zones = {"drive", "path"}, .Source = "server",
               .Snapshot = "events/front/2026-01-01/123456.jpg"};
  ev.Data["ai"] = wv::json::Raw{R"({"real":true,"label":"person","description":"A person walks to the door."})"};
  return wv::json::Raw{R"({"phase":"update","event":)" + wv::json::encode(ev) + "}"};
}

void HubSend(benchmark::State& state) {
  wv::Hub hub;
  std::vector<std::shared_ptr<wv::hubSub>> subs;
  for (int i = 0; i < kSubscribers; ++i) subs.push_back(hub.SubscribeDev(user("viewer"), "s-" + std::to_string(i)));
  for (int i = 0; i < state.range(0); ++i) hub.SubscribeDev(user("viewer"), "s-stalled");
  const wv::json::Raw data = eventData();
  int64_t sent = 0;
  for (auto _ : state) {
    hub.send("event", data, "front");
    if (++sent % 32 == 0) {
      state.PauseTiming();
      for (auto& s : subs)
        while (s->queue.tryPop()) {
        }
      state.ResumeTiming();
    }
  }
}
BENCHMARK(HubSend)->ArgName("stalled")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void HubSendToReaders(benchmark::State& state) {
  wv::Hub hub;
  wv::Ctx ctx = wv::withCancel(wv::Ctx());
  std::vector<std::atomic<int64_t>> got(kSubscribers);
  std::vector<std::jthread> readers;
  for (int i = 0; i < kSubscribers; ++i) {
    auto sub = hub.SubscribeDev(user("viewer"), "s-" + std::to_string(i));
    // Each stream waits on its own request's context, as in the server.
    readers.emplace_back([&hub, sub, ctx = wv::withCancel(ctx), &n = got[i]] {
      std::string out;  // stands in for the socket
      while (auto f = hub.next(*sub, ctx)) {
        out.assign(*f->bytes);
        n.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (int i = 0; i < state.range(0); ++i) hub.SubscribeDev(user("viewer"), "s-stalled");
  const wv::json::Raw data = eventData();
  int64_t sent = 0;
  for (auto _ : state) {
    hub.send("event", data, "front");
    ++sent;
  }
  // Let the readers empty their queues before counting: wait until the counts stop moving.
  auto delivered = [&] {
    int64_t total = 0;
    for (auto& n : got) total += n.load();
    return total;
  };
  for (int64_t last = -1, now = delivered(); now != last; last = now, now = delivered())
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ctx.cancel();
  readers.clear();
  state.counters["delivered"] = static_cast<double>(delivered()) / (static_cast<double>(sent) * kSubscribers);
}
BENCHMARK(HubSendToReaders)->ArgName("stalled")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void HubSendPerRecipient(benchmark::State& state) {
  wv::Hub hub;
  std::vector<std::shared_ptr<wv::hubSub>> subs;
  for (int i = 0; i < kSubscribers; ++i)
    subs.push_back(hub.SubscribeDev(user(i % 2 ? "admin" : "viewer"), "s-" + std::to_string(i)));
  const wv::json::Raw whole{R"({"id":"gate","name":"Gate","kind":"switch","source":"webhook","webhook":{"token":"0123456789abcdef0123456789abcdef"},"state":"on","lastChange":1767225600000})"};
  const wv::json::Raw copy{R"({"id":"gate","name":"Gate","kind":"switch","source":"webhook","state":"on","lastChange":1767225600000})"};
  int64_t sent = 0;
  for (auto _ : state) {
    hub.send("device", whole, "", [&](std::string_view, const wv::User* u) -> std::optional<wv::json::Raw> {
      return u && u->Role == "admin" ? whole : copy;
    });
    if (++sent % 32 == 0) {
      state.PauseTiming();
      for (auto& s : subs)
        while (s->queue.tryPop()) {
        }
      state.ResumeTiming();
    }
  }
}
BENCHMARK(HubSendPerRecipient)->Unit(benchmark::kMicrosecond);

}  // namespace
