// The live proxy in front of the stand-in engine, from a real loopback socket with real sign-in
// sessions: origin and camera checks, rewritten headers, WebSocket relays, HLS sessions, paths that
// try to leave the proxied tree, streamed answers and an engine that is down.
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine_e2e_fixture.h"
#include "streams/liveproxy.h"

namespace wv {
namespace {

// ---- The live proxy in front of the engine ----

TEST_F(EngineE2E, ProxyOriginAndCameraChecks) {
  const std::string own = "Origin: http://127.0.0.1:" + std::to_string(w->livePort) + "\r\n";
  const std::string foreign = "Origin: http://evil.example\r\n";
  const std::string admin = w->adminToken, viewer = w->viewerToken;
  // An empty error means that only the status is checked, which is the case for the 200 rows and
  // the 401 row. The origin rows differ only in how the token travels: the same foreign page is
  // refused with a cookie but let in with a bearer or query token.
  struct Case {
    std::string name, target, extra;
    int status;
    std::string error;  // the JSON error text of a refusal
  } cases[] = {
      {"cookie, no origin", "frame.jpeg?src=front", cookie(admin), 200, ""},
      {"cookie, own origin", "frame.jpeg?src=front", cookie(admin) + own, 200, ""},
      {"cookie, foreign origin", "frame.jpeg?src=front", cookie(admin) + foreign, 403,
       "this page may not open the live video"},
      {"bearer, foreign origin", "frame.jpeg?src=front", bearer(admin) + foreign, 200, ""},
      {"query token, foreign origin", "frame.jpeg?src=front&t=" + admin, foreign, 200, ""},
      {"nobody signed in", "frame.jpeg?src=front", "", 401, ""},
      {"viewer, own camera", "frame.jpeg?src=front", bearer(viewer), 200, ""},
      {"viewer, sub name", "frame.jpeg?src=front_sub", bearer(viewer), 200, ""},
      {"viewer, h264 name", "frame.jpeg?src=front_h264", bearer(viewer), 200, ""},
      {"viewer, another camera", "frame.jpeg?src=back", bearer(viewer), 403, "no access to that camera"},
      {"viewer, another camera's sub name", "stream.mp4?src=back_sub", bearer(viewer), 403,
       "no access to that camera"},
      {"unknown camera", "frame.jpeg?src=nobody", bearer(admin), 403, "no access to that camera"},
      {"no src", "frame.jpeg", bearer(admin), 403, "no access to that camera"},
      {"not a live path", "streams?src=front", bearer(admin), 404, "not found"},
  };
  for (const auto& c : cases) {
    // The record is emptied per case, so the count of one below and the emptiness check for
    // refusals speak of this request alone.
    w->clearRequests();
    Answer a = live(c.target, c.extra);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (c.status == 200) {
      // Every row that expects 200 asks for frame.jpeg. A row for another path that succeeds would
      // need its own type and body checks. FF D8 are the two bytes a JPEG starts with.
      EXPECT_EQ(a.header("Content-Type"), "image/jpeg") << c.name;
      EXPECT_EQ(a.body.substr(0, 2), "\xFF\xD8") << c.name;
      EXPECT_EQ(w->proxiedTargets().size(), 1u) << c.name;
    } else {
      if (!c.error.empty()) {
        EXPECT_EQ(Json::parse(a.body)["error"], c.error) << c.name;
      }
      // The status alone would not show this: a refusal has to be decided before the engine is
      // contacted, not after its answer is in.
      EXPECT_TRUE(w->proxiedTargets().empty()) << c.name << ": a refused request reached the engine";
    }
  }
}

TEST_F(EngineE2E, ProxyRewritesHeadersAndQuery) {
  w->clearRequests();
  // The token travels three ways at once, as query value, cookie and bearer header, so each has to
  // be removed on its own. The query is deliberately out of name order and repeats alpha.
  Answer a = live("frame.jpeg?zeta=1&t=" + w->adminToken + "&src=front_sub&alpha=b&alpha=a",
                  cookie(w->adminToken) + bearer(w->adminToken) +
                      "Origin: http://127.0.0.1:" + std::to_string(w->livePort) + "\r\n" +
                      "Accept-Encoding: gzip\r\nX-Forwarded-For: 10.9.9.9\r\nX-Custom: kept\r\n");
  EXPECT_EQ(a.status, 200) << a.body;
  auto reqs = w->proxied();
  // Fatal, because the lines below index the first request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  // Names come out sorted, while the values of a repeated name keep their order of arrival:
  // alpha=b stays ahead of alpha=a. The t parameter is gone.
  EXPECT_EQ(reqs[0]["target"], "/api/frame.jpeg?alpha=b&alpha=a&src=front_sub&zeta=1");
  std::map<std::string, std::string> h;
  for (const Json& kv : reqs[0]["headers"].items()) {
    std::string k = kv[0].str();
    // Header names have no fixed case on the wire, so they are lowered here to make the lookups
    // below independent of how the proxy spells them.
    std::transform(k.begin(), k.end(), k.begin(), ::tolower);
    h[k] = kv[1].str();
  }
  EXPECT_EQ(h["host"], w->cfg.Go2RTCAPI);
  EXPECT_EQ(h["x-custom"], "kept");
  for (const char* gone : {"cookie", "authorization", "origin", "accept-encoding", "x-forwarded-for"})
    EXPECT_FALSE(h.contains(gone)) << gone;
  // Searches the whole recorded request, so a token left in the target or under a header name not
  // listed above is found too.
  EXPECT_EQ(reqs[0].dump().find(w->adminToken), std::string::npos) << "the token reached the engine";
}

TEST_F(EngineE2E, ProxyRelaysAWebSocketBothWays) {
  int fd = dialLoopback(w->livePort);
  ASSERT_GE(fd, 0);
  // A foreign Origin with a bearer token: the proxy lets it through and leaves the Origin behind, so
  // the engine's own origin check (no origin "*" in its file) does not refuse the upgrade.
  ASSERT_TRUE(sendAll(fd, "GET /api/live/ws?src=front HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer(w->adminToken) +
                              "Origin: http://evil.example\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                              "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  std::string in;
  auto until = Clock::now() + 60s;
  // A read may end in the middle of the head, so reading goes on until the blank line, the
  // deadline or a failed read.
  while (in.find("\r\n\r\n") == std::string::npos && recvSome(fd, in, until)) {
  }
  ASSERT_NE(in.find("\r\n\r\n"), std::string::npos) << in;
  EXPECT_TRUE(in.starts_with("HTTP/1.1 101")) << in;
  // This value is derived from the Sec-WebSocket-Key sent above; changing one means changing the
  // other.
  EXPECT_NE(in.find("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="), std::string::npos) << in;
  // Only the head is cut off. Frame bytes that arrived in the same read stay at the front of the
  // buffer, where the first call of next looks for them.
  in.erase(0, in.find("\r\n\r\n") + 4);

  // Looks in the buffer before reading, since one read can bring several frames: with both replies
  // already in, waiting on the socket first could block until the deadline. Each call gets its own
  // 60 seconds, and no value means that time ran out or reading failed.
  auto next = [&]() -> std::optional<WsMessage> {
    auto until = Clock::now() + 60s;
    for (;;) {
      if (auto m = takeFrame(in)) return m;
      if (!recvSome(fd, in, until)) return std::nullopt;
    }
  };
  std::string big(70000, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // Both frames go out in one write, so the relay must not rely on one message per read. The
  // explicit length 3 is needed because the payload begins with a zero byte, at which a plain
  // literal would end.
  ASSERT_TRUE(sendAll(fd, wsFrame(1, "hello") + wsFrame(2, std::string("\0\1\2", 3))));
  auto m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, 1);
  EXPECT_EQ(m->payload, "echo: hello");
  m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, 2);
  EXPECT_EQ(m->payload, std::string("\0\1\2", 3));

  // A session named over the WebSocket is bound to the camera of the connection. The stand-in answers
  // its first playlist once it has segments, which on a busy machine may take longer than the proxy
  // waits for an answer's head by default: here it waits as long as the stand-in does.
  setLiveHeadTimeout(90s);
  // A failed ASSERT leaves the test at once, so the reset sits in a destructor; otherwise the 90
  // seconds would stay in force for later tests in this process.
  struct Restore {
    ~Restore() { setLiveHeadTimeout(Duration::zero()); }
  } restore;
  ASSERT_TRUE(sendAll(fd, wsFrame(1, R"({"type":"hls","value":"avc1.640029"})")));
  m = next();
  ASSERT_TRUE(m);
  const std::string sid = hlsSessionID(m->payload, "playlist.m3u8?id=");
  ASSERT_FALSE(sid.empty()) << m->payload;
  // The admin opened the socket, yet the viewer uses the id: the binding is to the camera, front,
  // and not to the user who caused it.
  Answer seg = live("hls/playlist.m3u8?id=" + sid, bearer(w->viewerToken));
  EXPECT_EQ(seg.status, 200) << seg.body;

  // The payload is the close code 1000 in network byte order, 0x03E8, the code for a normal end.
  ASSERT_TRUE(sendAll(fd, wsFrame(8, std::string("\x03\xe8", 2))));
  m = next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->opcode, 8);
  ::close(fd);
}

TEST_F(EngineE2E, ProxyBindsHLSSessions) {
  // The playlist comes in two writes split inside the marker, or inside the id.
  for (std::string split : {"", "&split=id", "&split=none"}) {
    Answer pl = live("stream.m3u8?src=front_sub" + split, bearer(w->viewerToken));
    ASSERT_EQ(pl.status, 200) << split;
    const std::string sid = hlsSessionID(pl.body, "hls/playlist.m3u8?id=");
    ASSERT_FALSE(sid.empty()) << pl.body;
    // Drops the playlist request itself, so the exact list below holds just the three follow-ups,
    // in the order they were sent.
    w->clearRequests();
    for (std::string path : {"hls/playlist.m3u8", "hls/init.mp4", "hls/segment.m4s"}) {
      Answer a = live(path + "?id=" + sid, bearer(w->viewerToken));
      EXPECT_EQ(a.status, 200) << split << " " << path << ": " << a.body;
    }
    EXPECT_EQ(w->proxiedTargets(), (std::vector<std::string>{"GET /api/hls/playlist.m3u8?id=" + sid,
                                                      "GET /api/hls/init.mp4?id=" + sid,
                                                      "GET /api/hls/segment.m4s?id=" + sid}));
  }

  // A session of a camera the viewer may not see, and ids no answer named, go nowhere.
  Answer other = live("stream.m3u8?src=back", bearer(w->adminToken));
  // This id is real and already bound to back through the admin's request, so the viewer's refusal
  // below comes from the camera and not from an unknown id.
  const std::string otherID = hlsSessionID(other.body, "id=");
  ASSERT_FALSE(otherID.empty()) << other.body;
  w->clearRequests();
  // In order: a bound id with the wrong caller, an id that was never handed out, no id at all, and
  // a src offered in place of the id, which does not count even for an admin.
  struct Case {
    std::string target, token;
  } refused[] = {
      {"hls/playlist.m3u8?id=" + otherID, w->viewerToken},
      {"hls/playlist.m3u8?id=AAAAAAAAAAAAAAAA", w->adminToken},
      {"hls/segment.ts", w->adminToken},
      {"hls/segment.ts?src=front", w->adminToken},
  };
  for (const auto& c : refused) {
    Answer a = live(c.target, bearer(c.token));
    EXPECT_EQ(a.status, 403) << c.target;
    EXPECT_EQ(Json::parse(a.body)["error"], "no access to that camera") << c.target;
  }
  EXPECT_TRUE(w->proxiedTargets().empty());
  // The counterpart of the first refused row: the same id works for a caller who may see back, and
  // the viewer's failed try did not undo the binding.
  EXPECT_EQ(live("hls/playlist.m3u8?id=" + otherID, bearer(w->adminToken)).status, 200);
}

TEST_F(EngineE2E, ProxyTraversalNeverReachesOtherEnginePaths) {
  Answer pl = live("stream.m3u8?src=front", bearer(w->adminToken));
  const std::string sid = hlsSessionID(pl.body, "id=");
  ASSERT_FALSE(sid.empty()) << pl.body;
  // A bound id and a visible camera are both supplied, so the camera check has no reason to refuse
  // and only the handling of the path is tested.
  const std::string q = "?id=" + sid + "&src=front";
  w->clearRequests();
  for (std::string path : {"hls/../streams", "hls/%2e%2e/streams", "hls/%2E%2E/streams", "hls/..%2fstreams",
                           "hls%2f..%2fstreams", "hls/%2e%2e%2fstreams", "hls/x/../../streams", "..",
                           "../streams", "%2e%2e/streams", "hls/..", "hls/%2e%2e", "hls/.%2e/streams",
                           "hls/..\\streams", "hls/%5c..%5cstreams", "hls//../streams", "hls/%00/../streams",
                           "ws/../streams", "frame.jpeg/../../streams"}) {
    Answer a = live(path + q, bearer(w->adminToken));
    // The status is left open, since a spelling may be refused or resolved to a harmless name.
    // What counts is that the stream list does not come back.
    EXPECT_EQ(a.body.find("producers"), std::string::npos) << path << ": the engine's stream list came back";
  }
  auto reached = w->proxiedTargets();
  // An empty list passes as well. Whatever did arrive must lie under hls/ and hold neither dot
  // pairs nor an encoded dot or slash, which the engine might decode itself; "%2" covers both %2e
  // and %2f in either case.
  for (const std::string& t : reached) {
    EXPECT_TRUE(t.starts_with("GET /api/hls/")) << "reached the engine: " << t;
    EXPECT_EQ(t.find(".."), std::string::npos) << t;
    EXPECT_EQ(t.find("%2"), std::string::npos) << t;
  }
}

TEST_F(EngineE2E, ProxyRelaysAStreamAsItComes) {
  int fd = dialLoopback(w->livePort);
  ASSERT_GE(fd, 0);
  // Connection: close makes the end of the answer visible as the end of the connection, which is
  // what stops the second read loop before its deadline.
  ASSERT_TRUE(sendAll(fd, "GET /api/live/stream.mp4?src=front&chunks=3&every=300&size=64 HTTP/1.1\r\n"
                          "Host: 127.0.0.1\r\nConnection: close\r\n" +
                              bearer(w->adminToken) + "\r\n"));
  // The first chunk is there long before the last one is sent.
  std::string in;
  auto until = Clock::now() + 10s;
  while (in.find("chunk 0 ") == std::string::npos && recvSome(fd, in, until)) {
  }
  EXPECT_NE(in.find("chunk 0 "), std::string::npos) << in;
  // Chunks count from 0, so with chunks=3 this is the last one. Finding it together with chunk 0
  // would mean that the proxy collected the answer before passing it on.
  EXPECT_EQ(in.find("chunk 2 "), std::string::npos) << "the answer was held back";
  while (recvSome(fd, in, until)) {
  }
  EXPECT_NE(in.find("chunk 2 "), std::string::npos);
  ::close(fd);
}

// Last: the engine is kept down for a while.
TEST_F(EngineE2E, ProxyAnswers502WhileTheEngineIsDown) {
  // The hold comes before the exit, so the engine is not brought back while the requests below
  // expect it to be gone.
  w->hold(true);
  pid_t before = w->app->streams->pid();
  ASSERT_EQ(request(w->control(), "POST", "/exit?code=0").status, 200);
  // Both conditions matter: the process must be gone and nothing may answer in its place before a
  // 502 can be expected.
  ASSERT_TRUE(eventually([&] { return w->app->streams->pid() == 0 && !w->app->streams->ping(); }, 15s));
  for (std::string target : {"frame.jpeg?src=front", "stream.mp4?src=front", "stream.m3u8?src=front_sub"}) {
    Answer a = live(target, bearer(w->adminToken));
    EXPECT_EQ(a.status, 502) << target;
    EXPECT_EQ(a.body, "") << target;
  }
  int fd = dialLoopback(w->livePort);
  // A failed upgrade has to end as an ordinary HTTP answer; a 101 sent before the engine is
  // reached would leave no way to report the failure.
  ASSERT_TRUE(sendAll(fd, "GET /api/live/ws?src=front HTTP/1.1\r\nHost: 127.0.0.1\r\n" + bearer(w->adminToken) +
                              "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                              "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n"));
  std::string in;
  auto until = Clock::now() + 10s;
  while (in.find("\r\n\r\n") == std::string::npos && recvSome(fd, in, until)) {
  }
  EXPECT_TRUE(in.starts_with("HTTP/1.1 502")) << in;
  ::close(fd);
  // Asks the stream manager directly, without the proxy, which must also report a failure instead
  // of a picture.
  auto frame = w->app->streams->Frame(Ctx(), "front");
  EXPECT_FALSE(frame);

  w->hold(false);
  EXPECT_TRUE(eventually([&] {
    pid_t now = w->app->streams->pid();
    // A pid different from the old one proves a new process, and the ping that it already answers;
    // a process can exist before it serves requests.
    return now != 0 && now != before && w->app->streams->ping();
  }, 15s));
  // The front was not restarted, so the proxy has to find the new engine without help.
  EXPECT_EQ(live("frame.jpeg?src=front", bearer(w->adminToken)).status, 200);
}

}  // namespace
}  // namespace wv
