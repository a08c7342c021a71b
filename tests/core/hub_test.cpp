#include "core/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/wire_events.h"
#include "app_fixture.h"
#include "events/automations.h"
#include "events/events.h"

namespace wv {
namespace {

User user(std::string role, std::vector<std::string> cams = {}) {
  User u;
  u.ID = role + "1";
  u.Role = std::move(role);
  u.Cameras = std::move(cams);
  return u;
}

// Everything queued for a subscriber, as text, emptying its queue.
std::vector<std::string> drain(hubSub& s) {
  std::vector<std::string> out;
  while (auto f = s.queue.tryPop()) out.push_back(*f->bytes);
  return out;
}

std::string frame(const std::string& type, const std::string& data) {
  return "event: " + type + "\ndata: " + data + "\n\n";
}

TEST(HubEncode, Frames) {
  struct Case {
    const char* name;
    hubMsg msg;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ping", {"_ping", {}, "", {}}, ": ping\n\n"},
      {"ping ignores data", {"_ping", {"{\"a\":1}"}, "", {}}, ": ping\n\n"},
      {"no data", {"peopletrain", {}, "", {}}, "event: peopletrain\ndata: null\n\n"},
      {"object", {"mode", {R"({"mode":"away","by":"Ann"})"}, "", {}},
       "event: mode\ndata: {\"mode\":\"away\",\"by\":\"Ann\"}\n\n"},
      {"pretty JSON on one line", {"x", {"{\n  \"a\": [1,\n 2]\n}"}, "", {}}, "event: x\ndata: {\"a\":[1,2]}\n\n"},
      {"html escaped", {"x", {R"("<b>&")"}, "", {}}, "event: x\ndata: \"\\u003cb\\u003e\\u0026\"\n\n"},
      {"not JSON", {"x", {"{oops"}, "", {}}, "event: x\ndata: null\n\n"},
      {"line break in type", {"a\nb\r", {"1"}, "", {}}, "event: ab\ndata: 1\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeSSE(c.msg), c.want) << c.name;
  EXPECT_EQ(kSSEHello, ": hello\n\n");
}

TEST(Hub, CameraScopeAndFilter) {
  Hub hub;
  auto viewer = hub.SubscribeDev(user("viewer", {"FRONT"}), "", {});
  auto admin = hub.SubscribeDev(user("admin", {"front"}), "", {});
  auto anyCam = hub.SubscribeDev(user("viewer"), "", {});
  auto notify = hub.SubscribeDev(user("viewer"), "", [](const hubMsg& m) {
    return m.Type == "notification" || m.Type == "_ping" || m.Type == "mode";
  });

  for (const char* type : {"event", "event_media", "camera"}) {
    hub.send(type, {"1"}, "front");
    hub.send(type, {"2"}, "garage");
  }
  hub.send("mode", {"3"});
  hub.send("_ping");
  hub.send("notification", {"4"}, "garage");
  hub.send("problem", {"5"});

  const std::vector<std::string> front = {frame("event", "1"), frame("event_media", "1"), frame("camera", "1"),
                                          frame("mode", "3"), ": ping\n\n", frame("problem", "5")};
  EXPECT_EQ(drain(*viewer), front);  // ids compared without regard to case
  EXPECT_EQ(drain(*admin).size(), 10u);
  EXPECT_EQ(drain(*anyCam).size(), 10u);
  EXPECT_EQ(drain(*notify),
            (std::vector<std::string>{frame("mode", "3"), ": ping\n\n", frame("notification", "4")}));

  // After Unsubscribe nothing more arrives.
  hub.Unsubscribe(viewer);
  hub.send("mode", {"6"});
  EXPECT_TRUE(drain(*viewer).empty());
  EXPECT_EQ(drain(*admin).size(), 1u);
}

TEST(Hub, FullQueueDropsForThatSubscriberOnly) {
  Hub hub;
  auto stalled = hub.SubscribeDev(user("admin"), "", {});
  auto reader = hub.SubscribeDev(user("admin"), "", {});
  std::vector<std::string> got;
  for (int i = 0; i < 100; ++i) {
    hub.send("n", {std::to_string(i)});
    for (auto& f : drain(*reader)) got.push_back(f);
  }
  ASSERT_EQ(got.size(), 100u);
  EXPECT_EQ(got.back(), frame("n", "99"));
  auto kept = drain(*stalled);
  ASSERT_EQ(kept.size(), hubSub::kQueue);
  EXPECT_EQ(kept.front(), frame("n", "0"));  // the oldest stay; later ones were dropped
  EXPECT_EQ(kept.back(), frame("n", "63"));
  // Once it reads again, it gets new messages.
  hub.send("n", {"100"});
  EXPECT_EQ(drain(*stalled), std::vector<std::string>{frame("n", "100")});
}

TEST(Hub, DevicesAndCount) {
  Hub hub;
  auto a = hub.SubscribeDev(user("viewer"), "s-00112233aabbccdd", {});
  auto b = hub.SubscribeDev(user("viewer"), "s-00112233aabbccdd", {});
  auto c = hub.SubscribeDev(user("admin"), "s-ffffffffffffffff", {});
  auto none = hub.SubscribeDev(std::nullopt, "", {});
  EXPECT_EQ(hub.Count(), 4);
  EXPECT_EQ(hub.Devices(), (std::map<std::string, int>{{"s-00112233aabbccdd", 2}, {"s-ffffffffffffffff", 1}}));
  hub.Unsubscribe(a);
  hub.Unsubscribe(a);  // twice is harmless
  EXPECT_EQ(hub.Count(), 3);
  EXPECT_EQ(hub.Devices().at("s-00112233aabbccdd"), 1);
}

// "device" goes whole to administrators and without its secret records to everyone else; an
// administrator-only message reaches administrators alone; each distinct answer is encoded once and
// its bytes shared.
TEST(Hub, PerRecipientShaping) {
  Hub hub;
  auto admin1 = hub.SubscribeDev(user("admin"), "s-a1", {});
  auto admin2 = hub.SubscribeDev(user("admin"), "s-a2", {});
  auto viewer1 = hub.SubscribeDev(user("viewer"), "s-v1", {});
  auto viewer2 = hub.SubscribeDev(user("viewer"), "s-v2", {});
  auto nobody = hub.SubscribeDev(std::nullopt, "", {});

  const json::Raw whole{R"({"id":"d1","webhook":{"token":"secret"},"http":{"onUrl":"http://u:p@x"}})"};
  const json::Raw copy{R"({"id":"d1"})"};
  std::vector<std::string> asked;
  hub.send("device", whole, "", [&](std::string_view dev, const User* u) -> std::optional<json::Raw> {
    asked.emplace_back(dev);
    return u && u->Role == "admin" ? whole : copy;
  });
  hub.send("trainlog", {R"({"line":1})"}, "", [](std::string_view, const User* u) -> std::optional<json::Raw> {
    if (!u || u->Role != "admin") return std::nullopt;
    return json::Raw{R"({"line":1})"};
  });
  hub.send("mode", {R"({"mode":"home"})"});

  EXPECT_EQ(std::multiset<std::string>(asked.begin(), asked.end()),
            (std::multiset<std::string>{"s-a1", "s-a2", "s-v1", "s-v2", ""}));
  auto a1 = admin1->queue.tryPop(), a2 = admin2->queue.tryPop();
  auto v1 = viewer1->queue.tryPop(), v2 = viewer2->queue.tryPop();
  ASSERT_TRUE(a1 && a2 && v1 && v2);
  EXPECT_EQ(*a1->bytes, frame("device", whole.text));
  EXPECT_EQ(*v1->bytes, frame("device", copy.text));
  EXPECT_EQ(a1->bytes.get(), a2->bytes.get());
  EXPECT_EQ(v1->bytes.get(), v2->bytes.get());

  EXPECT_EQ(drain(*admin1), (std::vector<std::string>{frame("trainlog", R"({"line":1})"), frame("mode", R"({"mode":"home"})")}));
  EXPECT_EQ(drain(*viewer1), std::vector<std::string>{frame("mode", R"({"mode":"home"})")});
  // A message without a per-recipient function is one buffer for everyone.
  (void)drain(*admin2), (void)drain(*nobody);
  hub.send("state");
  auto x = admin2->queue.tryPop(), y = nobody->queue.tryPop();
  ASSERT_TRUE(x && y);
  EXPECT_EQ(x->bytes.get(), y->bytes.get());
}

// Waiting streams: every sleeper wakes for a message (a lost wake-up would leave a reader behind and
// fail the deadline), and a wait ends with its context, cancelled or past its deadline.
TEST(Hub, NextWakesEveryReaderAndEndsWithItsContext) {
  Hub hub;
  constexpr int kReaders = 20, kMessages = 300;
  Ctx all = withCancel(Ctx());
  std::atomic<int> got{0};
  std::vector<std::jthread> readers;
  for (int i = 0; i < kReaders; ++i) {
    // Half the readers are not given the messages (camera scope): they are woken for nothing.
    auto sub = hub.SubscribeDev(user("viewer", {i % 2 ? "front" : "garage"}), "", {});
    readers.emplace_back([&, sub, ctx = withCancel(all)] {
      while (auto f = hub.next(*sub, ctx)) got.fetch_add(1);
    });
  }
  for (int m = 1; m <= kMessages; ++m) {
    hub.send("camera", {"1"}, "front");
    TimePoint until = after(std::chrono::seconds(10));
    while (got.load() < m * kReaders / 2 && Clock::now() < until) std::this_thread::yield();
    ASSERT_EQ(got.load(), m * kReaders / 2) << "message " << m;
  }
  all.cancel();
  readers.clear();  // every reader returned

  auto sub = hub.SubscribeDev(std::nullopt, "", {});
  EXPECT_FALSE(hub.next(*sub, withTimeout(Ctx(), std::chrono::milliseconds(20))));
}

// publishEvent tells the browsers first, then the rules, with the phase, the event and its camera.
class RecordingRules : public AutomationEngine {
 public:
  void Fire(TriggerCtx t) override {
    fired.push_back(t);
    browsersFirst = queued->queue.size() == 1;
  }
  std::vector<TriggerCtx> fired;
  std::shared_ptr<hubSub> queued;
  bool browsersFirst = false;
};

class PublishEventTest : public AppFixture {};

TEST_F(PublishEventTest, HubThenRules) {
  auto rules = std::make_unique<RecordingRules>();
  RecordingRules& r = *rules;
  app->automation = std::move(rules);
  r.queued = app->hub->SubscribeDev(user("viewer", {"front"}), "", {});
  Event ev{.ID = 7, .Camera = "front", .Kind = "motion", .Label = "motion"};
  publishEvent(eventServices(*app), "start", ev);
  ASSERT_EQ(r.fired.size(), 1u);
  EXPECT_TRUE(r.browsersFirst);
  EXPECT_EQ(r.fired[0].Type, "event");
  EXPECT_EQ(r.fired[0].Phase, "start");
  EXPECT_EQ(r.fired[0].Camera, "front");
  ASSERT_TRUE(r.fired[0].Event);
  EXPECT_EQ(r.fired[0].Event->ID, 7);
  EXPECT_EQ(drain(*r.queued), std::vector<std::string>{frame("event", R"({"phase":"start","event":)" + json::encode(ev) + "}")});

  ev.Camera = "garage";  // not for this viewer
  publishEvent(eventServices(*app), "end", ev);
  EXPECT_EQ(r.fired.size(), 2u);
  EXPECT_TRUE(drain(*r.queued).empty());
}

}  // namespace
}  // namespace wv
