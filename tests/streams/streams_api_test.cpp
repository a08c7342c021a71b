// The stream manager's requests to the engine's API, against a stub.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>  // Info and Probe give the engine's JSON

#include "base/sync.h"
#include "engine_fixture.h"
#include "fake_time.h"
#include "streams/engine_client.h"

using namespace std::chrono_literals;

namespace wv {
namespace {

// ---- API calls -----------------------------------------------------------------------------------

TEST_F(Engine, StreamStats) {
  setAnswer([](Request&, Response& res) {
    res.write(R"({
      "front": {"producers": [
                  {"url": "rtsp://10.0.0.2/main", "remote_addr": "10.0.0.2:554", "bytes_recv": 1000,
                   "receivers": [{"codec": {"codec_name": "h264"}}, {"codec": {"codec_name": "pcma"}}]},
                  {"url": "ffmpeg:front#audio=opus", "bytes_recv": 24.5,
                   "receivers": [{"codec": {"codec_name": "h264"}}, {"codec": "x"}, 3]}],
                "consumers": [{}, {}]},
      "idle": {"producers": [{"url": "rtsp://10.0.0.3/main"}], "consumers": null},
      "starting": {"producers": [{"state": "connecting"}]},
      "odd": {"producers": [{"state": 5, "remote_addr": null, "receivers": "x", "bytes_recv": "12"}, 7],
              "consumers": {}},
      "junk": 5
    })");
  });
  mgr->checkEngine(Ctx());  // one poll, as the watch task makes every second
  EXPECT_EQ(takeRequests(), std::vector<std::string>{"GET /api/streams"});
  auto stats = mgr->StreamStats();
  ASSERT_EQ(stats.size(), 5u);
  EXPECT_TRUE(stats["front"].online);
  EXPECT_EQ(stats["front"].consumers, 2);
  EXPECT_EQ(stats["front"].codecs, (std::vector<std::string>{"h264", "pcma", "h264"}));
  EXPECT_EQ(stats["front"].bytes, 1024.5);
  EXPECT_FALSE(stats["idle"].online);
  EXPECT_TRUE(stats["starting"].online);
  for (const char* name : {"idle", "odd", "junk"}) {
    EXPECT_FALSE(stats[name].online) << name;
    EXPECT_EQ(stats[name].consumers, 0) << name;
    EXPECT_TRUE(stats[name].codecs.empty()) << name;
    EXPECT_EQ(stats[name].bytes, 0) << name;
  }

  // Reading the figures never asks the engine: every open page reads them.
  setAnswer([](Request&, Response& res) { res.write("[1, 2]"); });
  EXPECT_EQ(mgr->StreamStats().size(), 5u);
  EXPECT_TRUE(takeRequests().empty());

  // A poll answered with something else than the stream list: the engine does not count as answering
  // and its figures are not shown.
  mgr->checkEngine(Ctx());
  EXPECT_FALSE(mgr->answering());
  EXPECT_TRUE(mgr->StreamStats().empty());
  EXPECT_FALSE(mgr->Info());
}

// ---- The engine client ---------------------------------------------------------------------------

// An engine that takes requests and never answers costs each question one bounded wait: a question it
// did not answer fails at once for a few seconds (other questions are still asked), and once a poll got
// no answer every question does.
TEST_F(Engine, AHungEngineIsAskedOnceAndThenNotWaitedFor) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  setAnswer([release](Request& req, Response& res) {
    if (req.path() == "/api") return;  // the API itself answers; pictures and the stream list hang
    while (!*release && !req.ctx().done()) std::this_thread::sleep_for(5ms);
    res.write(R"({"front": {}})");
  });
  FakeTime time;
  EngineClient client(cfg.Go2RTCAPI, time);
  const std::string frame = "/api/frame.jpeg?src=front";
  // The stub records a request when it takes it, which on a busy machine may be after the client gave up.
  auto asked = [&](const std::vector<std::string>& want) {
    std::vector<std::string> got;
    bool ok = eventually([&] {
      for (auto& r : takeRequests()) got.push_back(std::move(r));
      return got.size() >= want.size();
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(got, want);
  };

  auto first = client.call(Ctx(), "GET", frame, 1 << 20, 1s);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "go2rtc GET /api/frame.jpeg: context deadline exceeded");
  asked({"GET " + frame});

  // Remembered: the same question fails at once, without asking; another question is asked.
  auto again = client.call(Ctx(), "GET", frame, 1 << 20, 10s);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), first.error());
  auto other = client.call(Ctx(), "GET", "/api", 1 << 20, 10s);
  ASSERT_TRUE(other) << other.error().message();
  asked({"GET /api"});

  // A few seconds on, it is asked again.
  time.advance(3000);
  EXPECT_FALSE(client.call(Ctx(), "GET", frame, 1 << 20, 1s));
  asked({"GET " + frame});

  // A poll that got no answer: every question fails at once with its reason, the API's too.
  EXPECT_FALSE(client.poll(withTimeout(Ctx(), 1s)));
  EXPECT_FALSE(client.answering());
  asked({"GET /api/streams"});
  auto refused = client.call(Ctx(), "PUT", "/api/streams?name=x&src=rtsp%3A%2F%2Fh%2F", 1 << 20, 10s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "go2rtc PUT /api/streams: context deadline exceeded");
  EXPECT_FALSE(client.call(Ctx(), "GET", "/api", 1 << 20, 10s));
  EXPECT_TRUE(takeRequests().empty());

  // The engine answers again: the next poll sees it and questions go through.
  *release = true;
  EXPECT_TRUE(client.poll(Ctx()));
  auto put = client.call(Ctx(), "PUT", "/api/streams?name=x&src=rtsp%3A%2F%2Fh%2F", 1 << 20, 10s);
  ASSERT_TRUE(put) << put.error().message();
  EXPECT_EQ(put->status, 200);
  EXPECT_EQ(client.snapshot().age, Duration::zero());

  // The figures carry their age: too old for a reader, they are not given.
  time.advance(2000);
  EXPECT_EQ(client.snapshot().age, 2000ms);
  EXPECT_EQ(client.stats(2s).size(), 1u);
  EXPECT_TRUE(client.stats(1s).empty());
}

TEST_F(Engine, FrameAnswers) {
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "rest of the picture";
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string wantErr;  // empty: the body comes back
  } cases[] = {
      {"picture", 200, jpeg, ""},
      {"engine error, masked and trimmed", 500, "  streams: can't open rtsp://admin:secret@10.0.0.2/x \n",
       "snapshot failed: streams: can't open rtsp://admin:xxxxx@10.0.0.2/x"},
      {"long error", 404, std::string(400, 'a'), "snapshot failed: " + std::string(300, 'a')},
      {"empty 200", 200, "", "snapshot failed: empty picture"},
      {"not a JPEG", 200, "<html>busy</html>", "snapshot failed: not a JPEG picture"},
  };
  for (const auto& c : cases) {
    setAnswer([&](Request&, Response& res) {
      res.setStatus(c.status);
      res.write(c.body);
    });
    auto got = mgr->Frame(Ctx(), "front sub");
    if (c.wantErr.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, c.body);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.wantErr) << c.name;
    }
  }
  EXPECT_EQ(takeRequests().front(), "GET /api/frame.jpeg?src=front+sub");
}

TEST_F(Engine, FrameEndsWithItsContext) {
  // Shared with the stub's handlers, which may still be running when the test body ends.
  auto arrived = std::make_shared<WakeSignal>();
  setAnswer([arrived](Request& req, Response&) {
    arrived->notify();
    req.ctx().wait();  // until the client goes away
  });
  Ctx ctx = withCancel(Ctx());
  std::thread canceller([&] {
    if (arrived->waitFor(Ctx(), 10s)) ctx.cancel();
  });
  auto got = mgr->Frame(ctx, "front");
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(Errc::canceled));
  EXPECT_EQ(got.error().message(), "go2rtc GET /api/frame.jpeg: context canceled");

  // A deadline ends it the same way.
  auto late = mgr->Frame(withTimeout(Ctx(), 50ms), "front");
  ASSERT_FALSE(late);
  EXPECT_TRUE(late.error().is(Errc::deadlineExceeded)) << late.error().message();
}

TEST_F(Engine, ProbeAndApiDo) {
  setAnswer([](Request& req, Response& res) {
    if (req.method() == "PUT") {
      res.setStatus(404);
    } else if (req.queryValue("src") == "rtsp://10.0.0.9/x") {
      res.setStatus(500);
      res.write("streams: dial tcp 10.0.0.9:554: i/o timeout\n");
    } else if (req.queryValue("src") == "list") {
      res.write("[]");
    } else {
      res.write(R"({"producers": [{"medias": ["video, recvonly, H264"]}]})");
    }
  });
  auto probe = mgr->Probe(Ctx(), "rtsp://admin:p w@10.0.0.2/main");
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ((*probe)["producers"][0]["medias"][0], "video, recvonly, H264");
  EXPECT_EQ(takeRequests(), std::vector<std::string>{"GET /api/streams?src=rtsp%3A%2F%2Fadmin%3Ap+w%4010.0.0.2%2Fmain"
                                                     "&video=all&audio=all&microphone"});
  auto refused = mgr->Probe(Ctx(), "rtsp://10.0.0.9/x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "streams: dial tcp 10.0.0.9:554: i/o timeout");
  auto notObject = mgr->Probe(Ctx(), "list");
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().message(), "decode go2rtc answer: not a JSON object");

  EXPECT_TRUE(mgr->apiDo("DELETE", "/api/streams?src=_test_abc123"));
  auto put = mgr->apiDo("PUT", "/api/streams?name=x&src=rtsp%3A%2F%2Fadmin%3Asecret%40h%2F");
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().message(), "go2rtc PUT /api/streams: 404");
  EXPECT_TRUE(mgr->ping());

  // Engine gone: the transport error.
  stub->shutdown(1s);
  serving.join();
  serving = std::thread([] {});
  EXPECT_FALSE(mgr->ping());
  auto down = mgr->Frame(Ctx(), "front");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "go2rtc GET /api/frame.jpeg: connection refused");
  EXPECT_FALSE(mgr->Info());
}

}  // namespace
}  // namespace wv
