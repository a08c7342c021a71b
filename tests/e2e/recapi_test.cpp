// The looking-back routes on the real binary: a segment file larger than the server's write buffer
// streamed from disk whole and by range, a signed picture link without a session, and the event list.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "app/app.h"
#include "app/wire_events.h"
#include "e2e/server.h"
#include "events/notify.h"
#include "json_value.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv::e2e {
namespace {

std::optional<HttpAnswer> fetch(int port, const std::string& target, const std::string& token,
                                const std::string& extra = "") {
  std::string req = "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra;
  if (!token.empty()) req += "Authorization: Bearer " + token + "\r\n";
  auto raw = httpRaw(port, req + "\r\n");
  if (!raw) return std::nullopt;
  return parseAnswer(*raw);
}

TEST(RecApiE2E, FilesStreamFromDiskAndSignedLinksOpenWithoutASession) {
  Server server;
  std::string big(3 << 20, '\0');
  std::mt19937 rnd(7);
  for (char& c : big) c = static_cast<char>(rnd());
  const std::string jpeg = "\xff\xd8\xff\xe0 a picture";
  std::string token, signedLink;
  int64_t rec = 0;
  {
    auto app = openDataFolder(server, 60);
    ASSERT_TRUE(app);
    token = ownerToken(*app);
    ASSERT_FALSE(token.empty());

    const std::string dir = app->mediaPath({"recordings"}) + "/front/2026-12-15/10";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/main-100000.mp4", std::ios::binary) << big;
    std::filesystem::create_directories(app->mediaPath({"events"}));
    std::ofstream(app->mediaPath({"events"}) + "/1.jpg", std::ios::binary) << jpeg;
    auto r = app->db().execResult("INSERT INTO recordings(camera,stream,start,end,path,size) VALUES(?,?,?,?,?,?)",
                                  "front", "main", 1000, 61000, dir + "/main-100000.mp4",
                                  static_cast<int64_t>(big.size()));
    ASSERT_TRUE(r);
    rec = r->lastInsertId;
    auto ev = app->db().execResult(
        "INSERT INTO events(camera,kind,label,start,end,snapshot) VALUES('front','motion','motion',1000,5000,?)",
        "events/1.jpg");
    ASSERT_TRUE(ev);
    signedLink = signURL(eventServices(*app), "/api/events/" + std::to_string(ev->lastInsertId) + "/snapshot.jpg",
                         kSignedLinkSeconds);
  }
  ASSERT_TRUE(server.start());
  ASSERT_TRUE(eventually([&] { return server.port() != 0; }, 30s)) << "the server did not start";
  const int port = server.port();

  auto whole = fetch(port, "/api/recordings/" + std::to_string(rec), token);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->header("Content-Length"), std::to_string(big.size()));
  EXPECT_EQ(whole->header("Content-Type"), "video/mp4");
  EXPECT_TRUE(whole->body == big) << whole->body.size();

  auto part = fetch(port, "/api/recordings/" + std::to_string(rec) + ".mp4", token, "Range: bytes=1000000-2999999\r\n");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(part->body == big.substr(1000000, 2000000)) << part->body.size();

  auto pic = fetch(port, signedLink, "");
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->status, 200) << pic->body;
  EXPECT_EQ(pic->body, jpeg);
  auto unsignedPic = fetch(port, signedLink.substr(0, signedLink.find('?')), "");
  ASSERT_TRUE(unsignedPic);
  EXPECT_EQ(unsignedPic->status, 401);

  auto list = fetch(port, "/api/events", token);
  ASSERT_TRUE(list);
  EXPECT_EQ(list->status, 200);
  Json j = Json::parse(list->body);
  ASSERT_EQ(j.size(), 1u) << list->body;
  EXPECT_EQ(j[0]["camera"], "front");
}

}  // namespace
}  // namespace wv::e2e
