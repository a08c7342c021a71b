// The stand-in recogniser answers the protocol's requests as the service does: the object detector in
// both forms, its description, unknown models, and each fault as the client will meet it.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/httpclient.h"
#include "fakes/fake_recogniser/recogniser.h"
#include "fakes/threaded_server.h"
#include "recognition/kserve.h"
#include "recognition/objdet.h"

namespace wv {
namespace {

struct Service {
  fake::Recogniser rec;
  ThreadedServer server{[this](Request& q, Response& s) { rec.handle(q, s); }, 64u << 20, 4};

  // One object inference of a picture with a red rectangle (a person), in either form.
  Result<std::vector<float>> ask(bool binary) {
    bgrImg img{640, 360, std::vector<uint8_t>(640 * 360 * 3, 128)};
    for (int y = 100; y < 300; ++y)
      for (int x = 200; x < 260; ++x) img.pix[(y * 640 + x) * 3] = 0, img.pix[(y * 640 + x) * 3 + 1] = 0, img.pix[(y * 640 + x) * 3 + 2] = 255;
    std::vector<float> tensor(kDetTensor);
    letterbox(img, {0, 0, 640, 360}, kDetSide, tensor);
    HttpRequest req{.method = "POST", .url = server.url() + "/v2/models/yolox/infer"};
    std::string len;
    if (binary) {
      inferRequest r = objectRequest(tensor);
      req.headers = {{"Content-Type", "application/octet-stream"}, {"Inference-Header-Content-Length", std::to_string(r.headerLength)}};
      req.body = std::move(r.body);
    } else {
      req.headers = {{"Content-Type", "application/json"}};
      req.body = objectRequestJSON(tensor);
    }
    HttpClient client;
    client.maxBody = 32u << 20;
    auto res = client.Do(Ctx(), req);
    if (!res) return fail(std::move(res.error()));
    if (res->status != 200) return fail("status {}", res->status);
    return parseInferResponse(res->body, res->header("Inference-Header-Content-Length"));
  }
};

TEST(FakeRecogniser, AnswersBothFormsWithTheMarkers) {
  Service s;
  for (bool binary : {true, false}) {
    auto rows = s.ask(binary);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), kObjectAnswer);
    auto found = toObjectsRelaxed(decodeYOLOX(*rows, kDetSide, 0.3), {0, 0, 640, 360}, 640, 360, 416.0 / 640, 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Label, "person");
    EXPECT_NEAR(found[0].Box.X, 200.0 / 640, 0.01);
    EXPECT_NEAR(found[0].Box.H, 200.0 / 360, 0.01);
  }
  EXPECT_EQ(s.rec.requests(), (std::vector<std::string>{"POST /v2/models/yolox/infer binary", "POST /v2/models/yolox/infer json"}));

  auto desc = HttpClient().Get(Ctx(), s.server.url() + "/v2/models/yolox");
  ASSERT_TRUE(desc);
  EXPECT_EQ(checkObjectModel(desc->body), "");
  auto unknown = HttpClient().Get(Ctx(), s.server.url() + "/v2/models/face-detection-retail-0005");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST(FakeRecogniser, FaultsReachTheClientAsTheServiceWouldSendThem) {
  struct Case {
    const char* name;
    fake::RecogniserFaults faults;
    std::string error;  // the start of the failure's text
  } cases[] = {
      {"binary refused", {.refuseBinary = 415}, "status 415"},
      {"crashed", {.status = 500}, "status 500"},
      {"header length not a number", {.headerLength = "junk"}, "recogniser answer: "},
      {"header length 0", {.headerLength = "0"}, "recogniser answer: "},
      {"header length too large", {.headerLength = "99999999"}, "recogniser answer: "},
      {"binary part cut short", {.cutBinary = 8}, "recogniser answer is cut short"},
      {"not whole floats", {.notWhole = true}, "recogniser answer is cut short"},
  };
  for (const Case& c : cases) {
    Service s;
    s.rec.set(c.faults);
    auto rows = s.ask(true);
    ASSERT_FALSE(rows) << c.name;
    EXPECT_EQ(rows.error().message().rfind(c.error, 0), 0u) << c.name << ": " << rows.error().message();
  }
  Service s;
  s.rec.set({.shortRows = true});
  auto rows = s.ask(true);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3549u * 84);
}

}  // namespace
}  // namespace wv
