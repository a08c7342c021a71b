// The recogniser client against the stand-in service: finding it, the binary form and the JSON
// fallback with its latch, when the address is forgotten and when it is kept, the look a minute later,
// model descriptions with their kept failures, and object detection through the client.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/camera.h"
#include "json_value.h"
#include "recognition/localdet.h"
#include "recogniser_rig.h"
#include "testkit.h"

namespace wv {
namespace {

struct Rig : RecogniserRig {
  Rig() : RecogniserRig("/") {}
  Json status() { return Json::parse(det.statusJSON()); }
  // A picture with a red rectangle (a person), detected through the client.
  Result<timedDetections> detect() {
    bgrImg img{640, 360, std::vector<uint8_t>(640 * 360 * 3, 128)};
    // Pixels are stored blue, green, red, so 0, 0, 255 is pure red. The rectangle covers x 200 to
    // 259 and y 100 to 299 on mid grey.
    for (int y = 100; y < 300; ++y)
      for (int x = 200; x < 260; ++x) img.pix[(y * 640 + x) * 3 + 0] = 0, img.pix[(y * 640 + x) * 3 + 1] = 0, img.pix[(y * 640 + x) * 3 + 2] = 255;
    return det.DetectTimed(Ctx(), &img, {}, 0);
  }
  // The whole line has to match, so "infer binary" and "infer json" are counted apart.
  std::size_t requests(const std::string& line) {
    std::size_t n = 0;
    for (const auto& r : rec.requests()) n += r == line;
    return n;
  }
};

TEST(LocalDetector, WithAnAddressSetRefreshAsksThatAddressAlone) {
  Rig rig;
  EXPECT_EQ(rig.det.candidates(), std::vector<std::string>{rig.server.url()});
  ASSERT_TRUE(rig.det.Refresh(Ctx()));
  EXPECT_EQ(rig.det.address(), rig.server.url());
  EXPECT_EQ(rig.status()["auto"].boolean(), false);
  EXPECT_EQ(rig.rec.requests(), std::vector<std::string>{"GET /v2/models/yolox"});

  // A service with another detector is not taken.
  rig.rec.set({.inputShape = "[1,3,640,640]"});
  auto st = rig.det.Refresh(Ctx());
  // The failed look also drops the address that the first Refresh had found.
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "the model there is not the expected YOLOX (416×416, 80 kinds)");
  EXPECT_EQ(rig.det.address(), "");
  EXPECT_EQ(rig.status()["error"].str(), st.error().message());
}

TEST(LocalDetector, BinaryFormThenTheJsonFallbackForTheRestOfTheProcess) {
  Rig rig;
  ASSERT_TRUE(rig.det.Refresh(Ctx()));
  auto got = rig.detect();
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_EQ(got->objects.size(), 1u);
  EXPECT_EQ(got->objects[0].Label, "person");
  Json stats = rig.status()["stats"];
  // The request made by Refresh is not booked as a call; the one detection is.
  EXPECT_EQ(stats["calls"].integer(), 1);
  EXPECT_TRUE(stats["binary"].boolean());
  EXPECT_EQ(stats["decoded"].str(), "model");

  // Refused: the same call is sent again as JSON, and every later call goes straight to JSON.
  rig.rec.set({.refuseBinary = 415, .markers = {.decoded = false}});
  got = rig.detect();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->objects.size(), 1u);
  EXPECT_FALSE(rig.status()["stats"]["binary"].boolean());
  EXPECT_EQ(rig.status()["stats"]["decoded"].str(), "here");
  // Binary would be accepted again from here on, so a JSON request now can come only from the
  // latch.
  rig.rec.set({});
  ASSERT_TRUE(rig.detect());
  // Binary: the first detection and the refused one. JSON: the refused one sent again and the
  // third detection.
  EXPECT_EQ(rig.requests("POST /v2/models/yolox/infer binary"), 2u);
  EXPECT_EQ(rig.requests("POST /v2/models/yolox/infer json"), 2u);
}

TEST(LocalDetector, WhenTheAddressIsForgottenAndWhenItIsKept) {
  Rig rig;
  ASSERT_TRUE(rig.det.Refresh(Ctx()));
  const std::string url = rig.det.address();

  // A wrong number of numbers: failed, kept.
  rig.rec.set({.shortRows = true});
  auto got = rig.detect();
  ASSERT_FALSE(got);
  // 298116 is 3549 × 84: the rows are all there, one number short in each.
  EXPECT_EQ(got.error().message(), "the recogniser gave 298116 numbers, not the expected 3549×85");
  EXPECT_EQ(rig.det.address(), url);

  // A cancelled caller: kept.
  rig.rec.set({.delayMs = 30'000});
  Ctx ctx = withCancel(Ctx());
  std::thread cancel([&] {
    // The detection with short rows was the first binary request, so a count of 2 means the slow
    // one has arrived. Cancelling earlier could end the call before it was sent, which is another
    // case.
    eventually([&] { return rig.requests("POST /v2/models/yolox/infer binary") == 2; });
    ctx.cancel();
  });
  bgrImg img{416, 234, std::vector<uint8_t>(416 * 234 * 3, 128)};
  EXPECT_FALSE(rig.det.DetectTimed(ctx, &img, {}, 1));
  cancel.join();
  EXPECT_EQ(rig.det.address(), url);

  // The service failing: forgotten, and looked for again only a minute later.
  rig.rec.set({.status = 500});
  got = rig.detect();
  ASSERT_FALSE(got);
  // rfind with position 0 matches at the very start or not at all, so this is a prefix test.
  EXPECT_EQ(got.error().message().rfind("recogniser: 500 Internal Server Error model crashed: xxx", 0), 0u)
      << got.error().message();
  // At most 200 characters of the service's answer go into the message, however long the body is.
  EXPECT_LE(got.error().message().size(), std::string("recogniser: 500 Internal Server Error ").size() + 200);
  EXPECT_EQ(rig.det.address(), "");
  Json s = rig.status();
  EXPECT_FALSE(s["ready"].boolean());
  // The short rows, the cancelled call and the 500 each count as an error, though only the last
  // one loses the address.
  EXPECT_EQ(s["stats"]["errors"].integer(), 3);
  EXPECT_EQ(s["error"].str(), got.error().message());

  // The service is healthy again before the first question, so the refusals below come from the
  // client's own wait.
  rig.rec.set({});
  rig.rec.clearRequests();
  EXPECT_FALSE(rig.det.Available());
  rig.time.advance(59'000);
  EXPECT_FALSE(rig.det.Available());
  EXPECT_TRUE(rig.rec.requests().empty()) << "no look within the minute";
  // 59,000 + 1,000 ms is exactly the minute, which is enough. The look then runs in the
  // background, hence the polling two lines down.
  rig.time.advance(1'000);
  EXPECT_FALSE(rig.det.Available()) << "the look started now does not change this answer";
  ASSERT_TRUE(eventually([&] { return rig.det.Available(); }));
  EXPECT_EQ(rig.det.address(), url);
}

TEST(LocalDetector, ModelDescriptionsAreKeptWithTheirFailures) {
  Rig rig;
  auto none = rig.det.modelInfo(Ctx(), "yolox");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "the object recogniser isn't answering");
  ASSERT_TRUE(rig.det.Refresh(Ctx()));

  const std::string missing = "face-detection-retail-0005";
  rig.rec.set({.missing = {missing}});
  for (int i = 0; i < 2; ++i) {
    auto m = rig.det.modelInfo(Ctx(), missing);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), "the model face-detection-retail-0005 isn't on the recogniser service");
  }
  EXPECT_EQ(rig.requests("GET /v2/models/" + missing), 1u) << "the failure is kept";
  // Exactly 10 minutes later the kept failure no longer counts.
  rig.time.advance(10 * 60'000);
  EXPECT_FALSE(rig.det.modelInfo(Ctx(), missing));
  EXPECT_EQ(rig.requests("GET /v2/models/" + missing), 2u) << "asked again after 10 minutes";

  auto yolox = rig.det.modelInfo(Ctx(), "yolox");
  ASSERT_TRUE(yolox) << yolox.error().message();
  EXPECT_EQ((*yolox)->Input, "images");
  EXPECT_EQ((*yolox)->Outputs, std::vector<std::string>{"output"});
  std::vector<float> few(100);
  auto out = rig.det.inferModel(Ctx(), "yolox", few);
  ASSERT_FALSE(out);
  // 519168 is 3 × 416 × 416. The length is checked before the request is built up to sending, so a
  // wrong tensor costs no round trip.
  EXPECT_EQ(out.error().message(), "yolox wants 519168 numbers, got 100");
  EXPECT_EQ(rig.requests("POST /v2/models/yolox/infer binary"), 0u) << "nothing sent";

  std::vector<float> grey(kDetTensor, 128.0F);
  out = rig.det.inferModel(Ctx(), "yolox", grey);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->at("output").size(), kObjectAnswer);
  // The call turned down for its length is not booked; only the one that reached the service is.
  EXPECT_EQ(rig.status()["extraStats"]["calls"].integer(), 1);
  EXPECT_EQ(rig.status()["stats"]["calls"].integer(), 0) << "other models are booked apart";
}

TEST(LocalDetector, SwitchedOff) {
  Rig rig;
  ASSERT_TRUE(rig.det.Refresh(Ctx()));
  // A changed copy is put back whole; the settings held by the registry are not edited in place.
  Settings s = *rig.reg.Settings();
  s.Local.Off = true;
  rig.reg.set(s);
  // The switch outweighs an address already found. The status still shows the configured address,
  // but no longer calls it ready.
  EXPECT_FALSE(rig.det.Available());
  Json st = rig.status();
  EXPECT_TRUE(st["off"].boolean());
  EXPECT_FALSE(st["ready"].boolean());
  EXPECT_EQ(st["url"].str(), rig.server.url());
  EXPECT_EQ(st["default"].str(), "http://172.17.0.1:8621");
}

}  // namespace
}  // namespace wv
