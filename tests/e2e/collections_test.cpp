// Collections end to end: the real binary keeps a picture of each closed event in every collection whose
// rules take it, with its thumbnail beside it, a row and a live message, and nothing in collections of
// another camera, of other labels or paused. A rule's keep-in-collection step adds an event to a
// collection whatever its rules and pause say: one that is still open once it has closed, and one
// without a label under the name "event". The collections and rules are stored in the data folder
// before the server starts.
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <date/date.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "collections/collection.h"
#include "core/camera.h"
#include "e2e/server.h"
#include "e2e/stream_frames.h"
#include "events/automations.h"
#include "events/event.h"
#include "events/events.h"
#include "json_value.h"
#include "media/snapkit.h"
#include "settings_edit.h"
#include "sse_client.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv::e2e {
namespace {

constexpr char kFront[] = "c00000000a1";   // front's events
constexpr char kBack[] = "c00000000b2";    // another camera's
constexpr char kCars[] = "c00000000c3";    // cars at the front, paused
constexpr char kAll[] = "c00000000d4";     // everything, paused
constexpr char kPeople[] = "c00000000e5";  // people at the front, paused

// One item row: label, camera, path, w, h, size, manual, source.
using Item = std::tuple<std::string, std::string, std::string, int64_t, int64_t, int64_t, int64_t, std::string>;

std::string utcDay(int64_t ms) {
  return date::format("%F", date::sys_time<std::chrono::milliseconds>(std::chrono::milliseconds(ms)));
}


class CollectionsE2E : public ::testing::Test {
 protected:
  void putCollection(App& app, const std::string& id, const std::string& name, CollectionRules rules, bool paused) {
    Collection c{.ID = id, .Name = name, .Rules = std::move(rules), .Picture = "best", .Paused = paused};
    c.Created = ++created_;
    ASSERT_TRUE(app.db().PutDoc("collection", id, c));
  }
  // A rule that keeps the events of a camera in a collection, at their start or at their end.
  void putKeepRule(App& app, const std::string& id, const std::string& name, const std::string& camera,
                   const std::string& phase, const std::string& collection) {
    Automation rule{.ID = id, .Name = name, .Enabled = true};
    rule.Triggers = {Trigger{.Type = "event", .Cameras = {camera}, .State = phase}};
    rule.Actions = {Action{.Type = "collection", .Collection = collection}};
    ASSERT_TRUE(app.db().PutDoc("automation", id, rule));
  }
  void start() {
    ASSERT_TRUE(server_.start());
    ASSERT_TRUE(eventually([&] { return server_.port() != 0; }, 30s)) << "the server did not start";
  }
  std::unique_ptr<DB> db() {
    auto d = OpenDB(server_.dataDir());
    EXPECT_TRUE(d) << d.error().message();
    return d ? std::move(*d) : nullptr;
  }
  std::optional<Item> item(const std::string& collection, int64_t event) {
    auto d = db();
    if (!d) return std::nullopt;
    auto row = d->queryOne<std::string, std::string, std::string, int64_t, int64_t, int64_t, int64_t, std::string>(
        "SELECT label,camera,path,w,h,size,manual,source FROM collection_items WHERE collection=? AND event_id=?",
        collection, event);
    return row && *row ? std::optional<Item>(**row) : std::nullopt;
  }
  std::set<std::string> holders(int64_t event) {
    std::set<std::string> out;
    auto d = db();
    if (!d) return out;
    auto rows = d->query<std::string>("SELECT collection FROM collection_items WHERE event_id=?", event);
    if (rows) out.insert(rows->begin(), rows->end());
    return out;
  }
  // What the server holds about the event, for a failure's message.
  std::string stored(int64_t id) {
    std::string out;
    auto d = db();
    if (!d) return out;
    auto ev = d->queryOne<int64_t, int64_t, std::string>("SELECT start,end,snapshot FROM events WHERE id=?", id);
    if (ev && *ev) out += fmt::format("event {}: {}\n", id, ::testing::PrintToString(**ev));
    auto rec =
        d->query<int64_t, int64_t>("SELECT start,end FROM recordings WHERE camera='front' ORDER BY start LIMIT 5");
    if (rec) out += "first recordings: " + ::testing::PrintToString(*rec) + "\n";
    return out;
  }
  std::string logTail() {
    std::string out;
    for (const std::string& l : server_.log()) out += l + "\n";
    return out;
  }

  Server server_{engineEnv()};
  std::string token_;
  int64_t created_ = 1'700'000'000'000;
};

TEST_F(CollectionsE2E, AClosedEventIsKeptWhereItsRulesTakeItAndAnOpenOneAddedByARuleOnceItCloses) {
  {
    auto app = openDataFolder(server_, 2);
    ASSERT_TRUE(app);
    ASSERT_TRUE(editSettings(*app, R"({"timezone":"UTC"})"));
    Camera front = continuousCamera("front", "rtsp://fake.invalid/front?size=320x180&fps=10&gop=10");
    front.Detect.Source = "off";  // only the event this test makes
    ASSERT_TRUE(app->SaveCamera(front));
    putCollection(*app, kFront, "Front", {.Cameras = {"front"}}, false);
    putCollection(*app, kBack, "Back", {.Cameras = {"back"}}, false);
    putCollection(*app, kCars, "Cars", {.Cameras = {"front"}, .Labels = {"car"}}, false);
    putCollection(*app, kAll, "All", {}, true);
    putCollection(*app, kPeople, "People", {.Cameras = {"front"}, .Labels = {"person"}}, true);
    // At the event's start: the job is queued while the event is still open.
    putKeepRule(*app, "r0000000001", "Keep front", "front", "", kPeople);
    token_ = ownerToken(*app);
    ASSERT_FALSE(token_.empty());
  }
  start();
  Frames stream(server_.port(), token_);
  ASSERT_TRUE(eventually([&] { return stream.seen(": hello\n\n"); }, 10s));

  // The picture is cut from the recording of the event's first second: the recorder runs before it.
  ASSERT_TRUE(eventually([&] {
    auto n = db()->queryOne<int64_t>("SELECT COUNT(*) FROM recordings WHERE camera='front'");
    return n && *n && **n > 0;
  }, 60s)) << logTail();
  auto answer = tokenCall(server_.port(), token_, "POST", "/api/cameras/front/trigger");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  int64_t id = 0, from = 0;
  ASSERT_TRUE(eventually([&] {
    auto row = db()->queryOne<int64_t, int64_t>("SELECT id,start FROM events WHERE camera='front'");
    if (row && *row) std::tie(id, from) = **row;
    return id != 0;
  }, 10s));
  ASSERT_TRUE(eventually([&] {
    auto n = db()->queryOne<int64_t>("SELECT COUNT(*) FROM activity WHERE msg='Ran: Keep front'");
    return n && *n && **n == 1;
  }, 10s)) << logTail();

  // While it is open, no collection holds it: read the items first, then the event, so an event still
  // open at the second read was open at the first.
  int64_t end = 0;
  ASSERT_TRUE(eventually([&] {
    const std::set<std::string> held = holders(id);
    auto e = db()->queryOne<int64_t>("SELECT end FROM events WHERE id=?", id);
    end = e && *e ? **e : 0;
    if (end == 0) {
      EXPECT_TRUE(held.empty()) << ::testing::PrintToString(held);
    }
    return end != 0;
  }, 60s)) << "the event did not close";

  // Once closed, the collection of front's events gets the picture cut from the recording.
  std::optional<Item> front;
  ASSERT_TRUE(eventually([&] { return (front = item(kFront, id)).has_value(); }, 60s)) << logTail() << stored(id);
  const std::string name = std::to_string(id) + "-manual";
  const std::string folder = std::string("collections/") + kFront + "/" + utcDay(from) + "/";
  const auto& [label, camera, path, w, h, size, manual, source] = *front;
  EXPECT_EQ(label, "manual");
  EXPECT_EQ(camera, "front");
  EXPECT_EQ(path, folder + name + ".jpg");
  EXPECT_EQ(manual, 0);
  EXPECT_EQ(source, "recording");
  const std::string pic = readFile(server_.mediaDir() + "/" + path);
  const std::string thumb = readFile(server_.mediaDir() + "/" + folder + name + "-thumb.jpg");
  ASSERT_FALSE(pic.empty()) << path;
  ASSERT_FALSE(thumb.empty());
  // The whole frame (no box on a manual event), smaller than a thumbnail: it is its own thumbnail.
  RGB decoded = readJPEG(pic);
  EXPECT_EQ(decoded.width, 320);
  EXPECT_EQ(decoded.height, 180);
  EXPECT_EQ(w, 320);
  EXPECT_EQ(h, 180);
  EXPECT_EQ(thumb, pic);
  EXPECT_EQ(size, static_cast<int64_t>(pic.size() + thumb.size()));
  EXPECT_TRUE(eventually([&] {
    for (const Json& m : stream.messages("collection"))
      if (m == Json::object({{"collection", kFront}, {"event", id}})) return true;
    return false;
  }, 10s)) << "no live message of the new item";

  // The rule's job came while the event was open; it is kept once the event has closed, whatever the
  // collection's labels and pause say.
  std::optional<Item> people;
  ASSERT_TRUE(eventually([&] { return (people = item(kPeople, id)).has_value(); }, 80s)) << logTail() << stored(id);
  EXPECT_EQ(std::get<0>(*people), "manual");
  EXPECT_EQ(std::get<2>(*people), std::string("collections/") + kPeople + "/" + utcDay(from) + "/" + name + ".jpg");
  EXPECT_EQ(std::get<6>(*people), 1);
  EXPECT_FALSE(readFile(server_.mediaDir() + "/" + std::get<2>(*people)).empty());
  EXPECT_TRUE(eventually([&] {
    for (const Json& m : stream.messages("collection"))
      if (m == Json::object({{"collection", kPeople}, {"event", id}})) return true;
    return false;
  }, 10s));

  // The automatic job served every collection that wanted the event at once: no other holds it, nor
  // got a folder.
  EXPECT_EQ(holders(id), (std::set<std::string>{kFront, kPeople}));
  for (const char* none : {kBack, kCars, kAll}) {
    EXPECT_FALSE(std::filesystem::exists(server_.mediaDir() + "/collections/" + none)) << none;
    for (const Json& m : stream.messages("collection")) EXPECT_NE(m["collection"], none) << m.dump();
  }
  auto warned = db()->queryOne<int64_t>("SELECT COUNT(*) FROM activity WHERE msg LIKE 'Keep front › %'");
  ASSERT_TRUE(warned && *warned);
  EXPECT_EQ(**warned, 0);
  server_.stop();
}

// An event without a label, left open by an earlier run, is closed at the start; the rule that keeps
// ended events of its camera adds it to a paused collection whose rules take only cars: it is kept
// under the name "event", from the event's own picture (no recording covers it).
TEST_F(CollectionsE2E, AnUnlabelledEventAddedByARuleIsKeptAsEventDespitePauseAndRules) {
  const int64_t hourAgo = nowMs() - 3'600'000;
  const std::string shot = makeJPEG(200, 120, [](int x, int) {
    return std::array<uint8_t, 3>{static_cast<uint8_t>(x), 90, 160};
  });
  int64_t id = 0;
  {
    auto app = openDataFolder(server_, 2);
    ASSERT_TRUE(app);
    ASSERT_TRUE(editSettings(*app, R"({"timezone":"UTC"})"));
    putCollection(*app, kCars, "Cars", {.Cameras = {"front"}, .Labels = {"car"}}, true);
    putKeepRule(*app, "r0000000002", "Keep side", "side", "end", kCars);
    const std::string rel = "events/side/" + utcDay(hourAgo) + "/left.jpg";
    std::filesystem::create_directories(std::filesystem::path(server_.mediaDir() + "/" + rel).parent_path());
    std::ofstream(server_.mediaDir() + "/" + rel, std::ios::binary) << shot;
    auto inserted =
        app->events->insert(Event{.Camera = "side", .Kind = "doorbell", .Start = hourAgo, .Source = "test"});
    ASSERT_TRUE(inserted) << inserted.error().message();
    id = *inserted;
    ASSERT_TRUE(app->db().exec("UPDATE events SET snapshot=? WHERE id=?", rel, id));
    token_ = ownerToken(*app);
  }
  start();

  std::optional<Item> kept;
  ASSERT_TRUE(eventually([&] { return (kept = item(kCars, id)).has_value(); }, 30s)) << logTail();
  const std::string folder = std::string("collections/") + kCars + "/" + utcDay(hourAgo) + "/";
  const auto& [label, camera, path, w, h, size, manual, source] = *kept;
  EXPECT_EQ(label, "event");
  EXPECT_EQ(camera, "side");
  EXPECT_EQ(path, folder + std::to_string(id) + "-event.jpg");
  EXPECT_EQ(manual, 1);
  EXPECT_EQ(source, "snapshot");
  EXPECT_EQ(w, 200);
  EXPECT_EQ(h, 120);
  const std::string pic = readFile(server_.mediaDir() + "/" + path);
  RGB decoded = readJPEG(pic);
  EXPECT_EQ(decoded.width, 200);
  EXPECT_EQ(decoded.height, 120);
  EXPECT_EQ(readFile(server_.mediaDir() + "/" + folder + std::to_string(id) + "-event-thumb.jpg"), pic);
  EXPECT_EQ(size, static_cast<int64_t>(2 * pic.size()));
  EXPECT_EQ(holders(id), std::set<std::string>{kCars});
  server_.stop();
}

}  // namespace
}  // namespace wv::e2e
