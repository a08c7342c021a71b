// Events end to end: the real binary with the stand-in engine opens an event on a manual trigger,
// publishes it, gives it its picture and animation, closes it after its gap, and closes at the next
// start an event that a killed server left open, keeping its footage.
#include <signal.h>

#include <string>

#include <gtest/gtest.h>

#include "app/app.h"
#include "core/camera.h"
#include "base/base64.h"
#include "e2e/server.h"
#include "fakes/fake_ai/fake_ai.h"
#include "json_value.h"
#include "media/snapkit.h"
#include "sse_client.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv::e2e {
namespace {

class EventsE2E : public ::testing::Test {
 protected:
  EventsE2E() : server_(engineEnv()) {}
  ~EventsE2E() override { kill(SIGTERM); }

  void SetUp() override {
    auto app = openDataFolder(server_, 2);
    ASSERT_TRUE(app);
    Camera front = continuousCamera("front", "rtsp://fake.invalid/front?size=320x180&fps=10&gop=10");
    // Only the events these tests make: the test picture's noise corner would give motion events.
    front.Detect.Source = "off";
    ASSERT_TRUE(app->SaveCamera(front));
    token_ = ownerToken(*app);
    ASSERT_FALSE(token_.empty());
  }

  void start() {
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(eventually([&] { return server_.port() != 0; }, 30s)) << "the server did not start";
  }
  void kill(int sig) {
    if (server_.pid() != 0) server_.kill(sig);
  }

  std::optional<HttpAnswer> call(const std::string& method, const std::string& target, const std::string& body = "") {
    return tokenCall(server_.port(), token_, method, target, body);
  }

  // The next "event" message of the stream with this phase, as {"phase", "event"}.
  Json nextPhase(StreamClient& s, const std::string& phase, std::chrono::milliseconds within) {
    for (TimePoint until = after(within); Clock::now() < until;) {
      auto f = s.frame(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()));
      if (!f) break;
      if (!f->starts_with("event: event\n")) continue;
      Json m = Json::parse(f->substr(f->find("data: ") + 6));
      if (m["phase"].str() == phase) return m;
    }
    return {};
  }

  std::unique_ptr<DB> db() {
    auto d = OpenDB(server_.dataDir());
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : nullptr;
  }

  Server server_;
  std::string token_;
};

TEST_F(EventsE2E, ATriggerOpensAnEventThatClosesAfterItsGapAndAKilledServerClosesItAtStart) {
  start();
  StreamClient stream(server_.port(), "/api/stream", token_);
  ASSERT_EQ(stream.frame(), std::string(": hello\n\n"));

  auto answer = call("POST", "/api/cameras/front/trigger");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  Json started = nextPhase(stream, "start", 10s);
  ASSERT_TRUE(started.valid());
  EXPECT_EQ(started["event"]["camera"], "front");
  EXPECT_EQ(started["event"]["kind"], "manual");
  EXPECT_EQ(started["event"]["end"], 0);
  const int64_t first = static_cast<int64_t>(started["event"]["id"].number());

  // A manual trigger waits 30 s of quiet.
  Json ended = nextPhase(stream, "end", 120s);
  ASSERT_TRUE(ended.valid());
  EXPECT_EQ(ended["event"]["id"], first);
  EXPECT_GT(ended["event"]["end"].number(), started["event"]["start"].number() + 30'000);
  auto list = call("GET", "/api/events?cameras=front");
  ASSERT_TRUE(list);
  Json events = Json::parse(list->body);
  ASSERT_EQ(events.size(), 1u) << list->body;
  EXPECT_EQ(events[0]["id"], first);
  EXPECT_EQ(events[0]["end"], ended["event"]["end"]);

  // Open a second event, then pull the plug.
  ASSERT_EQ(call("POST", "/api/cameras/front/trigger")->status, 200);
  Json second = nextPhase(stream, "start", 10s);
  ASSERT_TRUE(second.valid());
  const int64_t id = static_cast<int64_t>(second["event"]["id"].number());
  const int64_t from = static_cast<int64_t>(second["event"]["start"].number());
  // Footage around it is in the table before the kill.
  ASSERT_TRUE(eventually(
      [&] {
        auto n = db()->queryOne<int64_t>("SELECT COUNT(*) FROM recordings WHERE camera='front' AND end > ?", from);
        return n && *n && **n > 0;
      },
      30s));
  kill(SIGKILL);
  {
    auto d = db();
    EXPECT_EQ(d->queryOne<int64_t>("SELECT end FROM events WHERE id=?", id)->value_or(-1), 0);
  }

  start();
  int64_t end = 0;
  ASSERT_TRUE(eventually([&] {
    auto e = db()->queryOne<int64_t>("SELECT end FROM events WHERE id=?", id);
    end = e && *e ? **e : 0;
    return end != 0;
  }, 30s));
  EXPECT_GE(end, from);
  // Every segment that overlaps the event is kept for the event retention, none for good.
  auto rows = db()->query<int64_t, int64_t, int64_t>(
      "SELECT start,end,keep_until FROM recordings WHERE camera='front' AND start < ? AND end > ?", end, from);
  ASSERT_TRUE(rows);
  ASSERT_FALSE(rows->empty());
  for (const auto& [s, e, keep] : *rows) {
    EXPECT_GT(keep, end) << s << ".." << e;
    EXPECT_LT(keep, int64_t{1} << 61) << s << ".." << e;
  }
}

TEST_F(EventsE2E, ANewEventGetsItsPictureAndAnimation) {
  start();
  StreamClient stream(server_.port(), "/api/stream", token_);
  ASSERT_EQ(stream.frame(), std::string(": hello\n\n"));
  ASSERT_EQ(call("POST", "/api/cameras/front/trigger")->status, 200);
  Json started = nextPhase(stream, "start", 10s);
  ASSERT_TRUE(started.valid());
  const int64_t id = static_cast<int64_t>(started["event"]["id"].number());

  // The picture first, then the animation of the next seconds from the live stream.
  std::string snapshot, gif;
  ASSERT_TRUE(eventually([&] {
    auto row = db()->queryOne<std::string, std::string>("SELECT snapshot,gif FROM events WHERE id=?", id);
    if (row && *row) std::tie(snapshot, gif) = **row;
    return !snapshot.empty() && !gif.empty();
  }, 120s)) << "picture " << snapshot << ", animation " << gif;
  EXPECT_TRUE(snapshot.starts_with("events/front/") && snapshot.ends_with("/" + std::to_string(id) + ".jpg")) << snapshot;
  EXPECT_TRUE(gif.starts_with("events/front/") && gif.ends_with("/" + std::to_string(id) + ".gif")) << gif;

  RGB pic = readJPEG(readFile(server_.mediaDir() + "/" + snapshot));
  EXPECT_EQ(pic.width, 320);  // the camera's own size: narrower than the picture width asked
  EXPECT_EQ(pic.height, 180);
  std::vector<RGB> frames = decodeFrames(server_.mediaDir() + "/" + gif);
  ASSERT_GE(frames.size(), 10u);  // 5 s at 6 frames a second, give or take the stream's start
  EXPECT_EQ(frames[0].width, 480);  // the animation width setting
}

// The owner asks the AI to look at an event: the stored picture is sent as it is, and the verdict is
// answered and kept on the event, its plate as the event's.
TEST_F(EventsE2E, AnAICheckOfAnEventIsKeptOnIt) {
  FakeAIService ai;
  ai.say("```json\n{\"real\":true,\"label\":\"vehicle\",\"description\":\"A van\\nat the gate.\",\"plate\":\"ab-12 cd\","
         "\"confidence\":0.9,\"threat\":\"low\"}\n```");
  start();
  ASSERT_EQ(call("POST", "/api/cameras/front/trigger")->status, 200);
  int64_t id = 0;
  std::string snapshot;
  ASSERT_TRUE(eventually([&] {
    auto row = db()->queryOne<int64_t, std::string>("SELECT id, snapshot FROM events WHERE camera='front'");
    if (row && *row) std::tie(id, snapshot) = **row;
    return !snapshot.empty();
  }, 120s)) << "no event picture";

  auto none = call("POST", "/api/events/" + std::to_string(id) + "/ai");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 400);
  EXPECT_EQ(Json::parse(none->body)["error"], "no AI account is connected (Settings › AI)");

  auto saved = call("PUT", "/api/settings",
                    R"({"ai":{"providers":[{"id":"box","kind":"custom","name":"Box","model":"m1","baseUrl":")" +
                        ai.url() + R"(/v1","enabled":true,"apiKey":"sk-1"}]}})");
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
  auto checked = call("POST", "/api/events/" + std::to_string(id) + "/ai");
  ASSERT_TRUE(checked);
  ASSERT_EQ(checked->status, 200) << checked->body;
  Json verdict = Json::parse(checked->body);
  EXPECT_EQ(verdict["real"], true);
  EXPECT_EQ(verdict["label"], "vehicle");
  EXPECT_EQ(verdict["plate"], "AB12CD");
  EXPECT_EQ(verdict["description"], "A vanat the gate.");

  auto asked = ai.received();
  ASSERT_FALSE(asked.empty());
  EXPECT_NE(asked.back().body.find(base64Encode(readFile(server_.mediaDir() + "/" + snapshot))), std::string::npos);
  auto row = db()->queryOne<std::string, std::string, std::string>(
      "SELECT json_extract(data,'$.ai.label'), verdict, sublabel FROM events WHERE id=?", id);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(**row, std::make_tuple(std::string("vehicle"), std::string("real"), std::string("AB12CD")));
}

// A rule's yes-or-no step asks the default AI account about a fresh picture of the camera, and the rule
// goes on only on yes. The house mode can change only once, so a rule that went on after a no would
// show its mode line before the yes.
TEST_F(EventsE2E, ARulesAICheckGoesOnOnlyOnYes) {
  FakeAIService ai;
  start();
  auto saved = call("PUT", "/api/settings",
                    R"({"ai":{"providers":[{"id":"box","kind":"custom","name":"Box","model":"m1","baseUrl":")" +
                        ai.url() + R"(/v1","enabled":true,"apiKey":"sk-1"}]}})");
  ASSERT_TRUE(saved && saved->status == 200) << (saved ? saved->body : "no answer");
  auto rule = call("POST", "/api/automations",
                   R"({"name":"Gate","enabled":true,"triggers":[{"type":"mode","mode":"night"}],"actions":[)"
                   R"({"type":"ai_check","camera":"front","prompt":"Is the gate open?"},{"type":"mode","mode":"away"}]})");
  ASSERT_TRUE(rule && rule->status == 200) << (rule ? rule->body : "no answer");
  const std::string id = Json::parse(rule->body)["id"].str();
  ASSERT_FALSE(id.empty()) << rule->body;

  // The activity rows of this rule's check and of the mode, oldest first.
  auto rows = [&] {
    auto got = db()->query<int64_t, std::string>(
        "SELECT id, msg FROM activity WHERE msg LIKE 'Gate › %' OR msg LIKE 'Mode set to away%' ORDER BY id");
    return got ? *got : std::vector<std::tuple<int64_t, std::string>>{};
  };
  // The engine gives the camera's pictures once it is up.
  ASSERT_TRUE(eventually([&] {
    auto shot = call("GET", "/api/cameras/front/snapshot.jpg");
    return shot && shot->status == 200;
  }, 120s));

  ai.say(R"({"answer":"no","reason":"it is shut"})");
  ASSERT_EQ(call("POST", "/api/automations/" + id + "/run")->status, 200);
  ASSERT_TRUE(eventually([&] { return rows().size() >= 1; }, 120s));
  ASSERT_EQ(rows().size(), 1u) << ::testing::PrintToString(rows());
  EXPECT_EQ(std::get<1>(rows()[0]), "Gate › check \"Is the gate open?\": false (it is shut)");

  ai.say(R"({"answer":" Yes ","reason":"wide open"})");
  ASSERT_EQ(call("POST", "/api/automations/" + id + "/run")->status, 200);
  ASSERT_TRUE(eventually([&] { return rows().size() == 3; }, 120s)) << ::testing::PrintToString(rows());
  const auto seen = rows();
  EXPECT_EQ(std::get<1>(seen[1]), "Gate › check \"Is the gate open?\": true (wide open)");
  EXPECT_TRUE(std::get<1>(seen[2]).starts_with("Mode set to away"));

  // Each question carried one picture: the camera's current one, at its own size (below 1280 wide).
  auto asked = ai.received();
  ASSERT_EQ(asked.size(), 2u);
  const std::string& body = asked[1].body;
  const std::string mark = "data:image/jpeg;base64,";
  const auto from = body.find(mark);
  ASSERT_NE(from, std::string::npos);
  const auto to = body.find('"', from);
  auto jpeg = base64Decode(std::string_view(body).substr(from + mark.size(), to - from - mark.size()));
  ASSERT_TRUE(jpeg);
  RGB pic = readJPEG(*jpeg);
  EXPECT_EQ(pic.width, 320);
  EXPECT_EQ(pic.height, 180);
  EXPECT_EQ(body.find(mark, to), std::string::npos);
}

}  // namespace
}  // namespace wv::e2e
