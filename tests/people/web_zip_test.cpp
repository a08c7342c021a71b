// The people downloads over the real router, read back by Python's zipfile: one identity and every
// identity (names, CRCs, the spreadsheet with and without a public address), what a user limited to
// some cameras gets, an archive past 65,535 entries (ZIP64), and a client that stops reading.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "loopback.h"
#include "media/picture.h"
#include "net/http.h"
#include "people/people.h"
#include "route_fixture.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"
#include "zipcheck.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kWebZipTs = 1'714'564'989'000;  // 2024-05-01 12:03:09 UTC, 14:03:09 in Berlin

// An 8 × 8 grey JPEG: a real picture as small as they come.
std::string tinyJPEG() {
  std::vector<uint8_t> px(8 * 8 * 3, 120);
  auto jpeg = encodeJPEG(px.data(), 8, 8, 8 * 3, pixelLayout::rgb, 80);
  return jpeg ? *jpeg : std::string();
}

class PeopleWebZip : public RouteFixture {
 protected:
  void SetUp() override {
    RouteFixture::SetUp();
    ASSERT_TRUE(editSettings(*app, R"({"timezone":"Europe/Berlin"})"));
    ASSERT_TRUE(app->SaveCamera(Camera{.ID = "front", .Name = "Front door", .MainURL = "rtsp://127.0.0.1:1/f"}));
    ASSERT_TRUE(app->SaveCamera(Camera{.ID = "garage", .Name = "Garage", .MainURL = "rtsp://127.0.0.1:1/g"}));
    ASSERT_TRUE(app->SaveCamera(Camera{.ID = "back", .MainURL = "rtsp://127.0.0.1:1/b"}));
    ASSERT_TRUE(app->people->SaveCfg(PeopleCfg{.On = true}));
    jpeg = tinyJPEG();
    ASSERT_FALSE(jpeg.empty());
  }

  void put(const std::string& rel, const std::string& data) {
    const std::string path = cfg.MediaDir + "/" + rel;
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << data;
  }

  void identity(int64_t id, const std::string& name, const std::string& kind, int64_t lastSeen,
                const std::string& plate = "", const std::string& descriptor = "") {
    ASSERT_TRUE(app->db().exec(
        "INSERT INTO identities(id,kind,name,named,descriptor,plate,first_seen,last_seen,created) "
        "VALUES(?,?,?,1,?,?,?,?,0)",
        id, kind, name, descriptor, plate, lastSeen - kDay, lastSeen));
  }

  struct sightingRow {
    int64_t identity = 0;
    std::string camera;
    int64_t ts = 0;
    std::string pic, big, zones, what;
    int64_t event = 0, visit = 0;
  };
  void sighting(const sightingRow& s) {
    ASSERT_TRUE(app->db().exec(
        "INSERT INTO sightings(identity,kind,camera,event_id,visit_id,ts,zones,what,picture,closeup,created) "
        "VALUES(?,'person',?,?,?,?,?,?,?,?,0)",
        s.identity, s.camera, s.event, s.visit, s.ts, s.zones, s.what, s.pic, s.big));
  }

  // Mrs. O'Brien (17, a person) on the front door, the garage and the back; Зоя (18, a car) only in
  // the garage.
  void smallSet() {
    put("people/a.jpg", jpeg);
    put("people/a-big.jpg", jpeg + "close-up");
    put("people/b.jpg", jpeg + "b");
    put("people/c.jpg", jpeg + "c");
    put("people/d.jpg", jpeg + "d");
    identity(17, "Mrs. O'Brien & co", "person", kWebZipTs, "", "red coat, \"tall\"");
    identity(18, "Зоя", "vehicle", kWebZipTs - kDay, "AB 12C");
    sighting({.identity = 17, .camera = "front", .ts = kWebZipTs, .pic = "people/a.jpg", .big = "people/a-big.jpg",
              .zones = "Drive,Porch", .what = "walk", .event = 55});
    sighting({.identity = 17, .camera = "garage", .ts = kWebZipTs - 1000, .pic = "people/missing.jpg", .visit = 9});
    sighting({.identity = 17, .camera = "back", .ts = kWebZipTs - 2000, .pic = "people/b.jpg"});
    sighting({.identity = 18, .camera = "garage", .ts = kWebZipTs - kDay, .pic = "people/c.jpg", .event = 56,
              .visit = 10});
  }

  // The archive of a reply, written to a file and read by zipfile.
  Json readBack(const std::string& body, bool brief = false) {
    const std::string path = dir + "/got.zip";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << body;
    return zipCheck(path, brief ? "" : "sightings.csv", brief);
  }

  static std::vector<std::string> names(const Json& j) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < j["entries"].size(); ++i) out.push_back(j["entries"][i]["name"].str());
    return out;
  }

  static Auth restricted() {
    Auth a = as("user", {"FRONT"});  // the user's own list ignores letter case
    a.user.People = true;
    return a;
  }

  std::string jpeg;
};

TEST_F(PeopleWebZip, OneIdentityReadsBackWithHeadersNamesAndLinks) {
  smallSet();
  const std::string csvHead =
      "name,kind,description,plate,time,camera,zones,what,photo,full-quality photo,event,visit,play\n";
  const std::string who = "Mrs. O'Brien & co,person,\"red coat, \"\"tall\"\"\",,";
  for (const std::string base : {"", "https://cams.example/home/"}) {
    ASSERT_TRUE(editSettings(*app, R"({"publicUrl":")" + base + R"("})"));
    const auto got = call("GET", "/api/people/17/export.zip");
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(got.headers.get("Content-Type"), "application/zip");
    EXPECT_EQ(got.headers.get("Content-Disposition"), "attachment; filename=\"Mrs-OBrien--co.zip\"");
    const Json j = readBack(got.body);
    ASSERT_TRUE(j.valid()) << "python3 could not read the archive";
    ASSERT_FALSE(j.contains("error")) << j.dump();
    EXPECT_TRUE(j["bad"].isNull()) << "a CRC does not hold";
    const std::vector<std::string> want = {
        "Mrs-OBrien--co-17/2024-05-01_14-03-09-front.jpg",
        "Mrs-OBrien--co-17/2024-05-01_14-03-09-front-full-quality.jpg",
        "Mrs-OBrien--co-17/2024-05-01_14-03-07-back.jpg",
        "sightings.csv",
    };
    EXPECT_EQ(names(j), want);
    EXPECT_EQ(j["entries"][0]["size"].integer(), static_cast<int64_t>(jpeg.size()));

    const std::string b = base.empty() ? "" : "https://cams.example/home";
    const std::string csv =
        csvHead + who + "2024-05-01 14:03:09,Front door,Drive / Porch,walk," +
        "Mrs-OBrien--co-17/2024-05-01_14-03-09-front.jpg,"
        "Mrs-OBrien--co-17/2024-05-01_14-03-09-front-full-quality.jpg," +
        b + "/#/events/55,," + b + "/#/playback?camera=front&at=1714564986000\n" +
        who + "2024-05-01 14:03:08,Garage,,,,,," + b + "/#/visits/9," + b +
        "/#/playback?camera=garage&at=1714564985000\n" +  // the picture is gone: no photo
        who + "2024-05-01 14:03:07,back,,,Mrs-OBrien--co-17/2024-05-01_14-03-07-back.jpg,,,," + b +
        "/#/playback?camera=back&at=1714564984000\n";
    EXPECT_EQ(j["text"].str(), csv) << base;
  }
}

TEST_F(PeopleWebZip, EveryIdentityByKindAndByWhatTheUserMaySee) {
  smallSet();
  identity(19, "Nobody here", "person", kWebZipTs - 2 * kDay);  // never seen: no sighting on any camera
  const std::string mrs = "Mrs-OBrien--co-17/";
  struct Case {
    std::string what;
    std::string target;
    Auth caller;
    std::vector<std::string> entries;
    int csvRows;
  };
  const std::vector<Case> cases = {
      {"admin, every kind", "/api/people-export.zip", as("admin"),
       {mrs + "2024-05-01_14-03-09-front.jpg", mrs + "2024-05-01_14-03-09-front-full-quality.jpg",
        mrs + "2024-05-01_14-03-07-back.jpg", "identity-18/2024-04-30_14-03-09-garage.jpg", "sightings.csv"},
       4},
      {"admin, cars", "/api/people-export.zip?kind=vehicle", as("admin"),
       {"identity-18/2024-04-30_14-03-09-garage.jpg", "sightings.csv"}, 1},
      {"a kind no identity has", "/api/people-export.zip?kind=Vehicle", as("admin"), {"sightings.csv"}, 0},
      {"restricted to the front door", "/api/people-export.zip", restricted(),
       {mrs + "2024-05-01_14-03-09-front.jpg", mrs + "2024-05-01_14-03-09-front-full-quality.jpg", "sightings.csv"},
       1},
  };
  for (const Case& c : cases) {
    const auto got = call("GET", c.target, "", c.caller);
    ASSERT_EQ(got.status, 200) << c.what << ": " << got.body;
    EXPECT_EQ(got.headers.get("Content-Disposition"), "attachment; filename=\"people-cars-animals.zip\"") << c.what;
    const Json j = readBack(got.body);
    ASSERT_TRUE(j.valid() && !j.contains("error")) << c.what << ": " << j.dump();
    EXPECT_TRUE(j["bad"].isNull()) << c.what;
    EXPECT_EQ(names(j), c.entries) << c.what;
    const std::string csv = j["text"].str();
    EXPECT_EQ(std::count(csv.begin(), csv.end(), '\n'), c.csvRows + 1) << c.what << "\n" << csv;
    if (c.what.starts_with("restricted")) {
      EXPECT_EQ(csv.find("camera=garage"), std::string::npos) << csv;
      EXPECT_EQ(csv.find("camera=back"), std::string::npos) << csv;
    }
  }

  // One identity: the restricted user gets the one they may see, and not the car of the garage.
  const auto mine = call("GET", "/api/people/17/export.zip", "", restricted());
  ASSERT_EQ(mine.status, 200);
  EXPECT_EQ(names(readBack(mine.body)), (std::vector<std::string>{mrs + "2024-05-01_14-03-09-front.jpg",
                                                                   mrs + "2024-05-01_14-03-09-front-full-quality.jpg",
                                                                   "sightings.csv"}));
  EXPECT_EQ(call("GET", "/api/people/18/export.zip", "", restricted()).status, 404);
  EXPECT_EQ(call("GET", "/api/people/999/export.zip").status, 404);

  // The gate comes first, before any header of the archive.
  Auth flagOff = as("admin");
  flagOff.user.People = false;
  for (const std::string target : {"/api/people-export.zip", "/api/people/17/export.zip"}) {
    const auto refused = call("GET", target, "", flagOff);
    EXPECT_EQ(refused.status, 403) << target;
    EXPECT_NE(refused.headers.get("Content-Type"), "application/zip") << target;
  }
  ASSERT_TRUE(app->people->SaveCfg(PeopleCfg{.On = false}));
  EXPECT_EQ(call("GET", "/api/people-export.zip").status, 404);
}

// 15 identities of 5,000 sightings each: 75,000 pictures, more than the 65,535 entries a plain ZIP
// counts. Every sighting names the same small file, which keeps the test quick.
TEST_F(PeopleWebZip, SeventyFiveThousandPicturesOpenAsZip64) {
  put("people/tiny.jpg", jpeg);
  constexpr int kPeople = 15, kEach = 5000;
  for (int i = 1; i <= kPeople; ++i) identity(i, "P" + std::to_string(i), "person", kWebZipTs + i);
  ASSERT_TRUE(app->db().exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM n WHERE i+1<?1) "
      "INSERT INTO sightings(identity,kind,camera,ts,picture,created) "
      "SELECT 1 + i % ?2, 'person', 'front', ?3 - i * 1000, 'people/tiny.jpg', 0 FROM n",
      kPeople * kEach, kPeople, kWebZipTs));
  const auto got = call("GET", "/api/people-export.zip");
  ASSERT_EQ(got.status, 200) << got.body.substr(0, 200);
  const Json j = readBack(got.body, true);
  ASSERT_TRUE(j.valid() && !j.contains("error")) << j.dump();
  EXPECT_EQ(j["count"].integer(), kPeople * kEach + 1);
  EXPECT_TRUE(j["zip64"].boolean());
  EXPECT_TRUE(j["bad"].isNull());
}

// A client that stops reading: the server's write deadline drops it and the export ends, cut short.
TEST_F(PeopleWebZip, ClientThatStopsReadingIsDropped) {
  // Incompressible pictures, far more than the sockets' buffers hold between them.
  std::string big(512 << 10, '\0');
  std::mt19937 random(3);
  for (char& c : big) c = static_cast<char>(random());
  put("people/big.jpg", big);
  identity(17, "Big", "person", kWebZipTs);
  for (int i = 0; i < 40; ++i)
    sighting({.identity = 17, .camera = "front", .ts = kWebZipTs - i * 1000, .pic = "people/big.jpg"});
  who = as("admin");

  HttpLimits limits;
  limits.streamWriteTimeout = std::chrono::milliseconds(300);
  std::mutex mu;
  std::condition_variable cv;
  bool handled = false;
  Handler inner = router->handler();
  HttpServer server("127.0.0.1:0", [&](Request& q, Response& s) {
    inner(q, s);
    std::lock_guard lock(mu);
    handled = true;
    cv.notify_all();
  }, limits, router->admitter());
  ASSERT_TRUE(server.start());
  std::thread serving([&] { (void)server.serve(); });

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // before connecting: the window stays small
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(server.port()));
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_TRUE(sendAll(fd, "GET /api/people-export.zip HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer x\r\n\r\n"));

  // Nothing is read until the handler has ended: only the server giving up on the client ends it.
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(120), [&] { return handled; }))
        << "the export still waits for a client that stopped reading";
  }
  // What the client gets then is a head and part of the archive, then the end of the connection without
  // the last chunk of a whole body.
  std::string got;
  char buf[65536];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 60'000), 0) << "the connection was left open";
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;  // closed (or reset)
    got.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got.substr(0, 100);
  EXPECT_FALSE(got.ends_with("0\r\n\r\n"));
  EXPECT_LT(got.size(), 40 * big.size());
  server.shutdown(std::chrono::seconds(5));
  serving.join();
}

}  // namespace
}  // namespace wv
