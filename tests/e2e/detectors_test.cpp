// The detectors of event pictures on the real binary with the stand-in engine: a camera that checks
// its pictures with an HTTP object-detection service gets an object event from the service's answer,
// and a camera that reads plates gets the reader's plate as its event's sub-label and "plate" data.
// Both services are HTTP recorders in this process.
#include <string>

#include <gtest/gtest.h>

#include "app/app.h"
#include "core/camera.h"
#include "e2e/server.h"
#include "fakes/http_recorder/recorder.h"
#include "json_value.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

using namespace std::chrono_literals;

namespace wv::e2e {
namespace {

struct PictureRow {
  std::string kind, label, sublabel, snapshot;
  Json data;
};

class DetectorsE2E : public ::testing::Test {
 protected:
  DetectorsE2E() : server_(engineEnv()) {}

  std::optional<HttpAnswer> trigger(const std::string& camera) {
    return tokenCall(server_.port(), token_, "POST", "/api/cameras/" + camera + "/trigger");
  }

  // The camera's newest event row, once `done` holds for it.
  std::optional<PictureRow> eventOf(const std::string& camera, const std::function<bool(const PictureRow&)>& done) {
    std::optional<PictureRow> got;
    eventually(
        [&] {
          auto db = OpenDB(server_.dataDir());
          if (!db) return false;
          auto row = (*db)->queryOne<std::string, std::string, std::string, std::string, std::string>(
              "SELECT kind,label,sublabel,snapshot,data FROM events WHERE camera=? ORDER BY id DESC LIMIT 1", camera);
          if (!row || !*row) return false;
          auto [kind, label, sub, snap, data] = **row;
          PictureRow r{kind, label, sub, snap, Json::parse(data)};
          if (!done(r)) return false;
          got = std::move(r);
          return true;
        },
        60s);
    return got;
  }

  Server server_;
  std::string token_;
};

TEST_F(DetectorsE2E, TheServiceOpensAnObjectEventAndThePlateNamesTheEvent) {
  HttpRecorder detector, plates;
  detector.answer({.body = R"({"success":true,"predictions":[)"
                           R"({"label":"person","confidence":0.92,"x_min":32,"y_min":18,"x_max":160,"y_max":180},)"
                           R"({"label":"dog","confidence":0.4,"x_min":0,"y_min":0,"x_max":10,"y_max":10}]})"});
  plates.answer({.body = R"({"predictions":[{"plate":"","label":"Plate: wv42ab","confidence":0.87}]})"});
  {
    auto app = openDataFolder(server_, 2);
    ASSERT_TRUE(app);
    // Only the events these tests make: the test picture's noise corner would give motion events.
    Camera gate = continuousCamera("gate", "rtsp://fake.invalid/gate?size=320x180&fps=10&gop=10");
    gate.Detect.Source = "off";
    gate.Detect.Detector = "http";
    Camera drive = continuousCamera("drive", "rtsp://fake.invalid/drive?size=320x180&fps=10&gop=10");
    drive.Detect.Source = "off";
    drive.Detect.Detector = "off";
    drive.Detect.ALPR = true;
    ASSERT_TRUE(app->SaveCamera(gate));
    ASSERT_TRUE(app->SaveCamera(drive));
    ASSERT_TRUE(editSettings(*app, R"({"detector":{"kind":"codeproject","url":")" + detector.url() +
                                       R"(/","minScore":0.6},"alpr":{"kind":"codeproject","url":")" + plates.url() +
                                       R"("}})"));
    token_ = ownerToken(*app);
    ASSERT_FALSE(token_.empty());
  }
  ASSERT_TRUE(server_.start());
  ASSERT_TRUE(eventually([&] { return server_.port() != 0; }, 30s)) << "the server did not start";

  auto a = trigger("gate");
  ASSERT_TRUE(a && a->status == 200) << (a ? a->body : "no answer");
  auto gateEvent = eventOf("gate", [](const PictureRow& r) { return r.kind == "object" && !r.snapshot.empty(); });
  ASSERT_TRUE(gateEvent) << "no object event";
  EXPECT_EQ(gateEvent->label, "person");
  ASSERT_EQ(gateEvent->data["box"].size(), 4u);
  EXPECT_NEAR(gateEvent->data["box"][0].number(), 0.1, 1e-9);
  EXPECT_NEAR(gateEvent->data["box"][3].number(), 0.9, 1e-9);
  auto asked = detector.received();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].path, "/v1/vision/detection");
  ASSERT_TRUE(asked[0].part("image"));
  // The picture sent is the event's own.
  EXPECT_EQ(asked[0].part("image")->body, readFile(server_.mediaDir() + "/" + gateEvent->snapshot));
  EXPECT_EQ(asked[0].part("min_confidence")->body, "0.6");
  EXPECT_TRUE(plates.received().empty()) << "the gate camera reads no plates";

  auto b = trigger("drive");
  ASSERT_TRUE(b && b->status == 200) << (b ? b->body : "no answer");
  auto driveEvent = eventOf("drive", [](const PictureRow& r) { return !r.sublabel.empty(); });
  ASSERT_TRUE(driveEvent) << "no plate on the event";
  EXPECT_EQ(driveEvent->sublabel, "WV42AB");
  EXPECT_EQ(driveEvent->label, "vehicle");
  EXPECT_EQ(driveEvent->data["plate"], "WV42AB");
  auto read = plates.received();
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].path, "/v1/vision/alpr");
  EXPECT_TRUE(read[0].part("image"));
  EXPECT_EQ(detector.received().size(), 1u) << "the drive camera checks nothing else";
}

}  // namespace
}  // namespace wv::e2e
