// The stand-in recogniser answers the protocol's requests as the service does: the object detector in
// both forms, its description, unknown models, and each fault as the client will meet it; the measuring
// models as their cards declare them, answering from the picture they are sent.
#include <algorithm>
#include <array>
#include <cmath>
#include <map>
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

// Puts the fake recogniser behind an HTTP server and talks to it with the recognition code's own
// request builders and answer readers. ask serves the object detector: it paints a picture,
// letterboxes it, posts the tensor and returns the parsed floats. askMeasuring instead fetches a
// model's description first and builds the request from it. Tests change the fake's behaviour
// through rec.set before they call. rec is declared ahead of server because the handler uses it:
// members are destroyed in reverse order, so the server goes first.
struct Service {
  fake::Recogniser rec;
  ThreadedServer server{[this](Request& q, Response& s) { rec.handle(q, s); }, 64u << 20, 4};

  // One object inference of a picture with a red rectangle (a person), in either form.
  Result<std::vector<float>> ask(bool binary) {
    bgrImg img{640, 360, std::vector<uint8_t>(640 * 360 * 3, 128)};
    // Pixels are interleaved blue, green, red, so 0, 0, 255 is red. The bounds are half-open,
    // which makes the rectangle 60 wide and 200 high; the expected box is worked out from these
    // numbers.
    for (int y = 100; y < 300; ++y)
      for (int x = 200; x < 260; ++x) img.pix[(y * 640 + x) * 3] = 0, img.pix[(y * 640 + x) * 3 + 1] = 0, img.pix[(y * 640 + x) * 3 + 2] = 255;
    std::vector<float> tensor(kDetTensor);
    // The picture shrinks by 416/640 = 0.65 to 416 × 234, so the rectangle's 200 to 260 across
    // becomes 130 to 169. Whoever decodes the answer has to undo the same scale.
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
    // An error status is still a completed exchange for the client, so it is turned into a failure
    // here, with the text that the fault cases compare.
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
    // 416.0 / 640 is the scale of the letterbox in ask; with another value the box would not come
    // back to fractions of the 640 × 360 picture.
    auto found = toObjectsRelaxed(decodeYOLOX(*rows, kDetSide, 0.3), {0, 0, 640, 360}, 640, 360, 416.0 / 640, 0);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Label, "person");
    // 200 / 640 = 0.3125. One tensor pixel is about 1.5 picture pixels, or 0.0024 of the width, so
    // 0.01 leaves room for the rounding of the edges.
    EXPECT_NEAR(found[0].Box.X, 200.0 / 640, 0.01);
    EXPECT_NEAR(found[0].Box.H, 200.0 / 360, 0.01);
  }
  // The whole log is compared, in order: binary first, as the loop has it, and one request per
  // call, so a silent retry in the other form would show.
  EXPECT_EQ(s.rec.requests(), (std::vector<std::string>{"POST /v2/models/yolox/infer binary", "POST /v2/models/yolox/infer json"}));

  auto desc = HttpClient().Get(Ctx(), s.server.url() + "/v2/models/yolox");
  ASSERT_TRUE(desc);
  EXPECT_EQ(checkObjectModel(desc->body), "");
  auto unknown = HttpClient().Get(Ctx(), s.server.url() + "/v2/models/no-such-model");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 404);
}

TEST(FakeRecogniser, FaultsReachTheClientAsTheServiceWouldSendThem) {
  // The three bad header lengths end alike: the reader then takes the whole body as JSON and trips
  // over the binary part. The last two cases fail later, once the JSON is read and the floats are
  // to be taken.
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
    // A new service for each case keeps one case's faults out of the next.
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
  // Rows of 84 values are whole floats, so the reader accepts them: 298116 instead of 3549 × 85 =
  // 301665. Parsing does not vouch for the row width; a caller has to compare the count itself.
  EXPECT_EQ(rows->size(), 3549u * 84);
}

// One call of a measuring model through the protocol's binary form: its outputs, or the status.
Result<std::map<std::string, std::vector<float>>> askMeasuring(Service& s, const std::string& model,
                                                               const std::vector<float>& tensor) {
  // The description comes first because the request takes its input name, shape and output names
  // from it. A model the fake does not have therefore fails here with "status 404", before any
  // inference.
  HttpClient client;
  client.maxBody = 32u << 20;
  auto desc = client.Get(Ctx(), s.server.url() + "/v2/models/" + model);
  if (!desc) return fail(std::move(desc.error()));
  if (desc->status != 200) return fail("status {}", desc->status);
  auto meta = readModelMeta(desc->body, model);
  if (!meta) return fail(std::move(meta.error()));
  // The tensor's length is not compared with the shape on this side, which lets a test send a
  // wrong one and see the service refuse it.
  inferRequest r = modelRequest(*meta, tensor);
  HttpRequest req{.method = "POST", .url = s.server.url() + "/v2/models/" + model + "/infer"};
  req.headers = {{"Content-Type", "application/octet-stream"}, {"Inference-Header-Content-Length", std::to_string(r.headerLength)}};
  req.body = std::move(r.body);
  auto res = client.Do(Ctx(), req);
  if (!res) return fail(std::move(res.error()));
  if (res->status != 200) return fail("status {}", res->status);
  return parseInferOutputs(res->body, res->header("Inference-Header-Content-Length"));
}

// A planar picture tensor of w × h in one colour (blue, green, red), with an optional rectangle of
// another.
std::vector<float> planarTensor(int w, int h, std::array<float, 3> bgr, std::array<int, 4> rect = {},
                                std::array<float, 3> inner = {}) {
  // One colour plane holds w × h values and the planes follow each other. At 128 × 256 a plane is
  // 32768 long, so green at x = 1, y = 2 is element 32768 + 2 × 128 + 1 = 33025.
  const std::size_t plane = static_cast<std::size_t>(w) * h;
  std::vector<float> t(3 * plane);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Right and bottom edges are exclusive. The default rectangle is all zeros, so x < 0 fails
      // for every pixel and the picture stays one colour.
      const bool in = x >= rect[0] && x < rect[2] && y >= rect[1] && y < rect[3];
      for (std::size_t ch = 0; ch < 3; ++ch) t[ch * plane + static_cast<std::size_t>(y) * w + x] = in ? inner[ch] : bgr[ch];
    }
  return t;
}

// Cosine of the angle between two vectors, over the shorter length. An empty or all-zero vector
// gives 0 / 0, which is NaN; comparisons with NaN are false, so the expectations below fail
// instead of passing by chance.
double cosOf(const std::vector<float>& a, const std::vector<float>& b) {
  double ab = 0, aa = 0, bb = 0;
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) ab += a[i] * b[i], aa += a[i] * a[i], bb += b[i] * b[i];
  return ab / std::sqrt(aa * bb);
}

TEST(FakeRecogniser, MeasuringModelsAsTheirCardsDeclareThem) {
  Service s;
  HttpClient client;
  struct Case {
    std::string model;
    std::vector<int64_t> input;
    std::vector<std::string> outputs;
  };
  const Case cases[] = {
      {"person-reidentification-retail-0288", {1, 3, 256, 128}, {"reid_embedding"}},
      {"face-detection-retail-0005", {1, 3, 300, 300}, {"527"}},
      {"landmarks-regression-retail-0009", {1, 3, 48, 48}, {"95"}},
      {"face-reidentification-retail-0095", {1, 3, 128, 128}, {"658"}},
      {"person-attributes-recognition-crossroad-0230", {1, 3, 160, 80}, {"453", "456", "459"}},
      {"vehicle-attributes-recognition-barrier-0042", {1, 3, 72, 72}, {"color", "type"}},
  };
  for (const Case& c : cases) {
    auto desc = client.Get(Ctx(), s.server.url() + "/v2/models/" + c.model);
    ASSERT_TRUE(desc) << c.model;
    auto meta = readModelMeta(desc->body, c.model);
    ASSERT_TRUE(meta) << c.model << ": " << desc->body;
    // Shapes are batch, channels, height, width: 256, 128 is an upright picture, which
    // planarTensor takes the other way round, width first.
    EXPECT_EQ(meta->Shape, c.input) << c.model;
    EXPECT_EQ(meta->Outputs, c.outputs) << c.model;
  }
  // Set only after the loop, which needs the face detector present and the attributes model in its
  // planar form with numbered outputs.
  s.rec.set({.missing = {"face-detection-retail-0005"}, .wear = {.interleaved = true, .named = true}});
  auto gone = client.Get(Ctx(), s.server.url() + "/v2/models/face-detection-retail-0005");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->status, 404);
  auto wear = client.Get(Ctx(), s.server.url() + "/v2/models/person-attributes-recognition-crossroad-0230");
  ASSERT_TRUE(wear);
  // The second argument only names the model in an error text, so it need not match the address.
  auto meta = readModelMeta(wear->body, "wear");
  ASSERT_TRUE(meta);
  EXPECT_EQ(meta->Shape, (std::vector<int64_t>{1, 160, 80, 3}));
  EXPECT_EQ(meta->Outputs, (std::vector<std::string>{"attributes", "bottom", "top_point"}));
  // A tensor of the wrong length is refused.
  auto wrong = askMeasuring(s, "face-reidentification-retail-0095", std::vector<float>(10));
  // 10 floats were sent where the declared shape needs 3 × 128 × 128 = 49152.
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "status 400");
}

TEST(FakeRecogniser, MeasuringAnswersFollowThePicture) {
  Service s;
  const std::string reid = "person-reidentification-retail-0288";
  // Dark red on grey, with more or less of it: the same shade; a lighter red is another shade.
  auto body = [&](float red, int rows) {
    // The rectangle spans the full width, so rows alone sets how much red there is. A failed call
    // yields an empty vector, and so does a missing output name, since operator[] inserts an empty
    // entry.
    auto out = askMeasuring(s, reid, planarTensor(128, 256, {128, 128, 128}, {0, 0, 128, rows}, {0, 0, red}));
    return out ? (*out)["reid_embedding"] : std::vector<float>{};
  };
  const std::vector<float> a = body(200, 200), b = body(210, 180), other = body(100, 200);
  ASSERT_EQ(a.size(), 256u);
  // Red 200 and 210 must count as one shade although the areas differ, 200 rows against 180; red
  // 100 must give a nearly unrelated vector.
  EXPECT_GT(cosOf(a, b), 0.99);
  EXPECT_LT(std::abs(cosOf(a, other)), 0.3);

  // The face: the box of the face-marker pixels, then the end of the records.
  auto face = askMeasuring(s, "face-detection-retail-0005",
                           planarTensor(300, 300, {128, 128, 128}, {60, 30, 120, 90}, {100, 180, 240}));
  ASSERT_TRUE(face) << face.error().message();
  const std::vector<float>& rows = (*face)["527"];
  // 200 records of 7 values. In the first, element 2 is the confidence and 3 to 6 are left, top,
  // right and bottom as fractions: 60, 30, 120 and 90 over 300 give 0.2, 0.1, 0.4 and 0.3. Element
  // 7 opens the second record, where -1 ends the list.
  ASSERT_EQ(rows.size(), 1400u);
  EXPECT_FLOAT_EQ(rows[2], 0.99F);
  EXPECT_FLOAT_EQ(rows[3], 0.2F);
  EXPECT_FLOAT_EQ(rows[4], 0.1F);
  EXPECT_FLOAT_EQ(rows[5], 0.4F);
  EXPECT_FLOAT_EQ(rows[6], 0.3F);
  EXPECT_EQ(rows[7], -1);
  auto none = askMeasuring(s, "face-detection-retail-0005", planarTensor(300, 300, {128, 128, 128}));
  ASSERT_TRUE(none);
  // With no marker pixels the end mark stands in the very first record.
  EXPECT_EQ((*none)["527"][0], -1);

  // Vehicles: the colour shares and the type in the model's order (car, van, truck, bus).
  struct Case {
    std::array<float, 3> bgr;
    std::size_t colour, type;
  };
  for (const Case& c : {Case{{255, 255, 255}, 0, 1}, Case{{0, 255, 255}, 2, 2}, Case{{0, 0, 255}, 3, 3},
                        Case{{255, 0, 0}, 5, 0}, Case{{20, 20, 20}, 6, 0}}) {
    auto v = askMeasuring(s, "vehicle-attributes-recognition-barrier-0042", planarTensor(72, 72, c.bgr));
    ASSERT_TRUE(v);
    const std::vector<float>& colours = (*v)["color"];
    const std::vector<float>& types = (*v)["type"];
    ASSERT_EQ(colours.size(), 7u);
    ASSERT_EQ(types.size(), 4u);
    // The picture has a single colour, so its share is the whole. For the type only the position
    // of the largest value matters.
    EXPECT_NEAR(colours[c.colour], 1, 1e-4) << fake::kFakeVehicleColours[c.colour];
    EXPECT_EQ(std::max_element(types.begin(), types.end()) - types.begin(), static_cast<long>(c.type))
        << fake::kFakeVehicleTypes[c.type];
  }
  EXPECT_EQ(fake::kFakeVehicleTypes, (std::array<std::string_view, 4>{"car", "van", "truck", "bus"}));

  // A fixed answer replaces the computed one.
  s.rec.set({.answers = {{"vehicle-attributes-recognition-barrier-0042", {{"type", {0.1F, 0.79F, 0.05F, 0.06F}}}}}});
  // Near-black gave type 0 above, while the fixed answer peaks at position 1, so this result
  // cannot have come from the picture.
  auto fixed = askMeasuring(s, "vehicle-attributes-recognition-barrier-0042", planarTensor(72, 72, {0, 0, 0}));
  ASSERT_TRUE(fixed);
  EXPECT_EQ((*fixed)["type"], (std::vector<float>{0.1F, 0.79F, 0.05F, 0.06F}));
}

}  // namespace
}  // namespace wv
