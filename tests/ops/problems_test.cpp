// Problem reports through the real App on a temporary data folder: one document per key, quiet
// repeats, the ignored and fixed rules, the live message, the recent-times window and the stored detail.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app_fixture.h"
#include "core/hub.h"
#include "ops/problems.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

class Problems : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // An administrator's open page, and one of a viewer who may see none of the problems' cameras.
    User admin;
    admin.ID = "a1";
    admin.Role = "admin";
    page = app->hub->SubscribeDev(admin, "");
    User viewer;
    viewer.ID = "v1";
    viewer.Role = "viewer";
    viewer.Cameras = {"elsewhere"};
    other = app->hub->SubscribeDev(viewer, "");
  }
  // The "problem" messages a page got since the last call, as the records they carry.
  std::vector<Problem> sent() { return sentTo(page); }
  std::vector<Problem> sentTo(const std::shared_ptr<hubSub>& to) {
    std::vector<Problem> out;
    while (auto f = to->queue.tryPop()) {
      const std::string& frame = *f->bytes;
      const std::string head = "event: problem\ndata: ";
      EXPECT_TRUE(frame.starts_with(head) && frame.ends_with("\n\n")) << frame;
      Problem p;
      EXPECT_TRUE(json::decode(frame.substr(head.size(), frame.size() - head.size() - 2), p)) << frame;
      out.push_back(p);
    }
    return out;
  }
  Problem get(const std::string& key) {
    Problem p;
    auto found = app->db().GetDoc("problem", key, p);
    EXPECT_TRUE(found && *found) << key;
    return p;
  }
  std::shared_ptr<hubSub> page, other;
  std::string raw(const std::string& key) {
    auto data = app->db().queryOne<std::string>("SELECT data FROM docs WHERE kind='problem' AND id=?", key);
    return data && *data ? **data : "";
  }
  using Line = std::tuple<std::string, std::string, std::string>;
  std::vector<Line> activity() {
    auto rows =
        app->db().query<std::string, std::string, std::string>("SELECT level, area, msg FROM activity ORDER BY id");
    return rows ? *rows : std::vector<Line>{};
  }

};

TEST_F(Problems, RepeatsBumpOneDocumentQuietly) {
  for (int i = 0; i < 10; ++i) {
    problem(*app, "live", "cam1", "freeze", "Live view froze", "report " + std::to_string(i));
  }

  Problem p = get("live|cam1|freeze");
  EXPECT_EQ(p.Key, "live|cam1|freeze");
  EXPECT_EQ(p.Area, "live");
  EXPECT_EQ(p.Camera, "cam1");
  EXPECT_EQ(p.Count, 10);
  EXPECT_EQ(p.Recent.size(), 10u);
  EXPECT_EQ(p.Status, "open");
  EXPECT_EQ(p.Detail, "report 9");  // the latest report's
  EXPECT_GT(p.First, 0);
  EXPECT_LE(p.First, p.Last);
  EXPECT_EQ(p.Recent.back(), p.Last);
  // Only the first report is logged and sent, with the first report's text.
  EXPECT_EQ(activity(), (std::vector<Line>{{"warn", "live", "Live view froze: report 0"}}));
  auto live = sent();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].Key, "live|cam1|freeze");
  EXPECT_EQ(live[0].Camera, "cam1");
  EXPECT_EQ(live[0].Detail, "report 0");
  EXPECT_EQ(live[0].Count, 1);
  EXPECT_EQ(live[0].Status, "open");
  // A camera's problem reaches only those who may see the camera; the whole server's reaches everyone.
  EXPECT_TRUE(sentTo(other).empty());
  problem(*app, "system", "", "go2rtc", "Stream engine not answering", "refused");
  ASSERT_EQ(sentTo(other).size(), 1u);
  EXPECT_EQ(sent().size(), 1u);
}

TEST_F(Problems, KeyAndJSONOfAWholeServerProblem) {
  problem(*app, "system", "", "go2rtc", "Stream engine not answering", "connection refused");
  std::string data = raw("system||go2rtc");
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.find("\"camera\""), std::string::npos) << data;
  EXPECT_EQ(data.find("\"ai\""), std::string::npos) << data;
  EXPECT_EQ(data.rfind("{\"key\":\"system||go2rtc\",\"area\":\"system\",\"title\":", 0), 0u) << data;
  EXPECT_NE(data.find("\"fixes\":[]"), std::string::npos) << data;
}

TEST_F(Problems, RecentKeepsTheNewest30) {
  for (int i = 0; i < 31; ++i) problem(*app, "footage", "cam1", "gap", "gap", "d");
  Problem p = get("footage|cam1|gap");
  EXPECT_EQ(p.Count, 31);
  ASSERT_EQ(p.Recent.size(), 30u);
  EXPECT_TRUE(std::is_sorted(p.Recent.begin(), p.Recent.end()));
  EXPECT_EQ(p.Recent.back(), p.Last);
}

TEST_F(Problems, IgnoredOnlyCounts) {
  Problem stored;
  stored.Key = "storage||full";
  stored.Area = "storage";
  stored.Title = "Disk almost full";
  stored.Detail = "2.0% free";
  stored.Count = 5;
  stored.Recent = {1000};
  stored.First = 1000;
  stored.Last = 1000;
  stored.Status = "ignored";
  ASSERT_TRUE(app->db().PutDoc("problem", stored.Key, stored));

  problem(*app, "storage", "", "full", "New title", "1.0% free");

  Problem p = get("storage||full");
  EXPECT_EQ(p.Status, "ignored");
  EXPECT_EQ(p.Count, 6);
  EXPECT_GT(p.Last, 1000);
  EXPECT_EQ(p.Title, "Disk almost full");
  EXPECT_EQ(p.Detail, "2.0% free");
  EXPECT_EQ(p.Recent, std::vector<int64_t>{1000});
  EXPECT_TRUE(activity().empty());
  EXPECT_TRUE(sent().empty());
}

TEST_F(Problems, FixedReopensAndLogsAgainKeepingItsRepairs) {
  problem(*app, "recording", "cam2", "recorder-main", "Recording keeps failing", "exit status 1");
  ASSERT_EQ(sent().size(), 1u);
  Problem p = get("recording|cam2|recorder-main");
  p.Status = "fixed";
  p.Fixes = {{5, "auto", "reconnected the camera", ""}};
  p.AI = json::Raw{R"({"summary":"x"})"};
  p.AIAt = 7;
  ASSERT_TRUE(app->db().PutDoc("problem", p.Key, p));

  problem(*app, "recording", "cam2", "recorder-main", "Recording keeps failing", "exit status 2");

  p = get("recording|cam2|recorder-main");
  EXPECT_EQ(p.Status, "open");
  EXPECT_EQ(p.Count, 2);
  ASSERT_EQ(p.Fixes.size(), 1u);
  EXPECT_EQ(p.Fixes[0].Action, "reconnected the camera");
  EXPECT_EQ(p.AI.text, R"({"summary":"x"})");
  EXPECT_EQ(p.AIAt, 7);
  auto lines = activity();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], (Line{"warn", "recording", "Recording keeps failing: exit status 2"}));
  // The re-opened record goes to open pages whole, repairs and diagnosis included.
  auto live = sent();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].Status, "open");
  EXPECT_EQ(live[0].Count, 2);
  EXPECT_EQ(live[0].Detail, "exit status 2");
  ASSERT_EQ(live[0].Fixes.size(), 1u);
  EXPECT_EQ(live[0].AI.text, R"({"summary":"x"})");
}

TEST_F(Problems, StoredDetail) {
  const std::string e = "\xC3\xA9";  // é, two bytes
  struct Case {
    std::string name, detail, want;
  } cases[] = {
      {"short", "as it is", "as it is"},
      {"exactly 500 bytes", std::string(500, 'a'), std::string(500, 'a')},
      {"600 bytes", std::string(600, 'a'), std::string(500, 'a') + "…"},
      // Byte 500 falls inside an é: the cut keeps only whole characters.
      {"cut before a character", std::string(499, 'a') + e + "tail", std::string(499, 'a') + "…"},
      {"cut after a character", std::string(498, 'a') + e + "tail", std::string(498, 'a') + e + "…"},
      {"password masked", "open rtsp://admin:hunter2@10.0.0.5/live failed",
       "open rtsp://admin:xxxxx@10.0.0.5/live failed"},
  };
  for (const auto& c : cases) {
    problem(*app, "live", c.name, "error", "t", c.detail);
    EXPECT_EQ(get("live|" + c.name + "|error").Detail, c.want) << c.name;
  }
  // The activity line carries the stored detail, never the secret.
  for (const auto& [level, area, msg] : activity()) EXPECT_EQ(msg.find("hunter2"), std::string::npos) << msg;
}

TEST_F(Problems, ConcurrentReportsLoseNoCount) {
  std::vector<std::jthread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) problem(*app, "alerts", "", "push", "Alerts to push failed", "x");
    });
  }
  threads.clear();
  EXPECT_EQ(get("alerts||push").Count, 80);
  EXPECT_EQ(activity().size(), 1u);
}

// The problems take only a database and a hub, read at each report: none at first (nothing is told),
// then one that a page listens to.
TEST(ProblemServicesAlone, StoreAndTellThroughTheHubOfTheMoment) {
  const std::string dir = makeTempDir("problems");
  ASSERT_FALSE(dir.empty());
  auto db = OpenDB(dir);
  ASSERT_TRUE(db) << db.error().message();
  Hub* current = nullptr;
  const ProblemServices s{.db = **db, .hub = [&] { return current; }};

  problem(s, "system", "", "go2rtc", "Stream engine not answering", "connection refused");
  Hub hub;
  current = &hub;
  User admin;
  admin.ID = "a1";
  admin.Role = "admin";
  auto page = hub.SubscribeDev(admin, "");
  problemEnded(s, "system", "", "go2rtc", "the stream engine answers again");

  const std::vector<Problem> all = wv::Problems(**db);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].Key, "system||go2rtc");
  EXPECT_EQ(all[0].Status, "fixed");
  auto frame = page->queue.tryPop();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->bytes->starts_with("event: problem\ndata: ")) << *frame->bytes;
  EXPECT_NE(frame->bytes->find("\"status\":\"fixed\""), std::string::npos) << *frame->bytes;
  EXPECT_FALSE(page->queue.tryPop());
  (*db)->close();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace wv
