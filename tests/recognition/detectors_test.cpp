// The detectors of event pictures against the HTTP recorder standing in for the services: the
// detection service's request, address rule and boxes; both plate answer forms, the prefix rule and the
// 1 MiB read; and which detector detectObjects asks, and what it reports, for each camera choice.
#include <array>
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "base/httpclient.h"
#include "core/camera.h"
#include "core/settings.h"
#include "fakes/http_recorder/recorder.h"
#include "media/snapkit.h"
#include "motion/learn.h"
#include "recognition/detectors.h"
#include "testkit.h"

namespace wv {
namespace {

// Returned by value, so the caller owns the client and must keep it alive as long as something
// holds a pointer to it, as DetectRig::run does.
HttpClient untimed() {
  HttpClient c;
  c.timeout = std::chrono::milliseconds(0);
  return c;
}

// A 640 × 480 picture.
const std::string& picture() {
  // The picture is encoded once and shared by reference, so comparing an uploaded part with
  // picture() compares the very same bytes.
  static const std::string jpeg = greyJPEG(640, 480);
  return jpeg;
}

// A port on 127.0.0.1 that nobody listens on.
std::string deadURL() {
  std::string url;
  {
    // The recorder takes a port and gives it up when this block ends, before the address is
    // returned. The address is copied to the outer string because it must outlive the recorder.
    HttpRecorder gone;
    url = gone.url();
  }
  return url;
}

TEST(DetectHTTP, SendsThePictureAndScoreToTheDetectionPath) {
  HttpRecorder rec;
  // Slashes at the end are dropped, and the detection path is added after whatever path the base
  // already has, such as "/ai". An address that already names a path under /v1/vision/ is used
  // without adding another.
  struct Case {
    std::string base, path;
  } cases[] = {
      {rec.url(), "/v1/vision/detection"},
      {rec.url() + "///", "/v1/vision/detection"},
      {rec.url() + "/ai/", "/ai/v1/vision/detection"},
      {rec.url() + "/v1/vision/custom/ipcam-general//", "/v1/vision/custom/ipcam-general"},
  };
  for (const Case& c : cases) {
    // Forgets the previous request, so the count of one below holds for this case alone.
    rec.clear();
    auto got = detectHTTP(Ctx(), untimed(), "codeproject", c.base, picture(), 0.6);
    ASSERT_TRUE(got) << c.base << ": " << got.error().message();
    auto reqs = rec.received();
    ASSERT_EQ(reqs.size(), 1u) << c.base;
    const Recorded& r = reqs[0];
    EXPECT_EQ(r.method, "POST") << c.base;
    EXPECT_EQ(r.path, c.path) << c.base;
    EXPECT_TRUE(r.header("Content-Type").value_or("").starts_with("multipart/form-data; boundary=")) << c.base;
    // Exactly two parts in a fixed order: the picture first, then the score.
    ASSERT_EQ(r.parts.size(), 2u) << c.base;
    EXPECT_EQ(r.parts[0].name, "image");
    EXPECT_EQ(r.parts[0].filename, "frame.jpg");
    EXPECT_EQ(r.parts[0].body, picture());
    EXPECT_EQ(r.parts[1].name, "min_confidence");
    // The score travels as text in its shortest form, "0.6" and not "0.600000".
    EXPECT_EQ(r.parts[1].body, "0.6");
  }
  // The score in its shortest form.
  rec.clear();
  ASSERT_TRUE(detectHTTP(Ctx(), untimed(), "deepstack", rec.url(), picture(), 0.45));
  EXPECT_EQ(rec.received().at(0).part("min_confidence")->body, "0.45");
}

TEST(DetectHTTP, TurnsPixelCornersIntoFractionsAndLeavesFilteringToTheCaller) {
  // The person's corners become left and top 64 / 640 = 0.1 and 48 / 480 = 0.1, then width (320 -
  // 64) / 640 = 0.4 and height (240 - 48) / 480 = 0.4. Its score of 0.59 lies below the 0.6 sent
  // along, yet it is returned: dropping it is the caller's task.
  HttpRecorder rec;
  const std::string answer =
      R"({"success":true,"predictions":[)"
      R"({"label":"person","confidence":0.59,"x_min":64,"y_min":48,"x_max":320,"y_max":240},)"
      R"({"label":"dog","confidence":0.9,"x_min":0,"y_min":240,"x_max":640,"y_max":480}]})";
  // Without a readable picture size, the detections are kept and only their boxes stay empty. The
  // HTTP status is not looked at, so a 500 with a usable body counts as an answer.
  struct Case {
    const char* name;
    int status;
    std::string jpeg;
    std::vector<std::vector<double>> boxes;
  } cases[] = {
      {"a JPEG", 200, picture(), {{0.1, 0.1, 0.4, 0.4}, {0, 0.5, 1, 0.5}}},
      {"a picture whose header can't be read", 200, "not a jpeg", {{}, {}}},
      {"an error status with the same body", 500, picture(), {{0.1, 0.1, 0.4, 0.4}, {0, 0.5, 1, 0.5}}},
  };
  for (const Case& c : cases) {
    rec.answer({.status = c.status, .body = answer});
    auto got = detectHTTP(Ctx(), untimed(), "codeproject", rec.url(), c.jpeg, 0.6);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    ASSERT_EQ(got->size(), 2u) << c.name;
    EXPECT_EQ((*got)[0].Label, "person") << c.name;
    EXPECT_DOUBLE_EQ((*got)[0].Score, 0.59) << c.name;
    EXPECT_EQ((*got)[1].Label, "dog") << c.name;
    for (std::size_t i = 0; i < 2; ++i) {
      // The sizes must agree before the loop indexes both lists, so a missing box ends the test
      // here.
      ASSERT_EQ((*got)[i].Box.size(), c.boxes[i].size()) << c.name << " " << i;
      for (std::size_t k = 0; k < c.boxes[i].size(); ++k)
        EXPECT_NEAR((*got)[i].Box[k], c.boxes[i][k], 1e-9) << c.name << " " << i << "." << k;
    }
  }
}

TEST(DetectHTTP, FailsOnAReplyThatIsNotJSONAndOnAServiceThatIsDown) {
  HttpRecorder rec;
  rec.answer({.status = 200, .body = "<html>busy</html>"});
  EXPECT_FALSE(detectHTTP(Ctx(), untimed(), "codeproject", rec.url(), picture(), 0.6));
  // One field of the wrong type fails the whole reply. It doesn't yield a person with a score of
  // zero.
  rec.answer({.status = 200, .body = R"({"predictions":[{"label":"person","confidence":"high"}]})"});
  EXPECT_FALSE(detectHTTP(Ctx(), untimed(), "codeproject", rec.url(), picture(), 0.6));
  EXPECT_FALSE(detectHTTP(Ctx(), untimed(), "codeproject", deadURL(), picture(), 0.6));
}

TEST(ImageSize, ReadsTheHeaderAlone) {
  EXPECT_EQ(imageSize(picture()), (std::pair<double, double>{640, 480}));
  // The header is enough: the rest of the picture may be cut off.
  EXPECT_EQ(imageSize(picture().substr(0, 700)), (std::pair<double, double>{640, 480}));
  // An unreadable header gives 0 × 0 and not an error, so callers must check the size before
  // dividing by it.
  EXPECT_EQ(imageSize("GIF89a"), (std::pair<double, double>{0, 0}));
  EXPECT_EQ(imageSize(""), (std::pair<double, double>{0, 0}));
}

TEST(ReadPlate, SendsEachKindItsRequestAndReadsBothAnswerForms) {
  HttpRecorder rec;
  // The first prediction wins, and its "plate" goes before its "label". The second entry is there
  // to show that it is ignored.
  const std::string cp = R"({"predictions":[{"plate":"ab12cd","label":"Plate: zz","confidence":0.91},{"plate":"no"}]})";
  // The kind decides the path, the part's name and the answer form. Only the codeproject base
  // address gets a path added; a full one stays as given, down to its last slash. A region is sent
  // to platerecognizer and not to the others, but a token is sent whatever the kind. The first
  // result is taken even if a later one scores higher. The prefix "Plate: " is removed with its
  // exact case, so "plate: q1" stays whole and is put in capitals.
  struct Case {
    const char* name;
    std::string kind, address, token, region, answer;
    std::string path, part, regions, auth, text;
    double score;
  } cases[] = {
      {"codeproject at a base address", "codeproject", rec.url() + "//", "", "au", cp,
       "/v1/vision/alpr", "image", "", "", "AB12CD", 0.91},
      {"codeproject at a full address", "codeproject", rec.url() + "/v1/vision/alpr/", "tk", "", cp,
       "/v1/vision/alpr/", "image", "", "Token tk", "AB12CD", 0.91},
      {"no kind: as given, the upload part", "", rec.url() + "/read", "", "au", cp,
       "/read", "upload", "", "", "AB12CD", 0.91},
      {"the cloud form with a region", "platerecognizer", rec.url() + "/v1/plate-reader/", "s3cret", "au",
       R"({"results":[{"plate":"xyz789","score":0.88},{"plate":"other","score":0.99}]})",
       "/v1/plate-reader/", "upload", "au", "Token s3cret", "XYZ789", 0.88},
      {"the cloud form without a region", "platerecognizer", rec.url() + "/pr", "", "",
       R"({"results":[{"plate":"k1","score":0.5}]})", "/pr", "upload", "", "", "K1", 0.5},
      {"the cloud, nothing found", "platerecognizer", rec.url(), "", "", R"({"results":[]})", "/", "upload", "", "", "", 0},
      {"label with the prefix", "codeproject", rec.url(), "", "",
       R"({"predictions":[{"plate":"","label":"Plate: ab 123","confidence":0.7}]})", "/v1/vision/alpr", "image", "", "",
       "AB 123", 0.7},
      {"label that is only the prefix", "codeproject", rec.url(), "", "",
       R"({"predictions":[{"label":"Plate: ","confidence":0.7}]})", "/v1/vision/alpr", "image", "", "", "", 0.7},
      {"label without the prefix", "codeproject", rec.url(), "", "",
       R"({"predictions":[{"label":"plate: q1","confidence":0.6}]})", "/v1/vision/alpr", "image", "", "", "PLATE: Q1",
       0.6},
      {"the other form's answer", "codeproject", rec.url(), "", "", R"({"results":[{"plate":"k1","score":0.5}]})",
       "/v1/vision/alpr", "image", "", "", "", 0},
      {"no predictions", "codeproject", rec.url(), "", "", R"({"success":false,"predictions":[]})", "/v1/vision/alpr",
       "image", "", "", "", 0},
      {"not JSON", "codeproject", rec.url(), "", "", "<html>oops</html>", "/v1/vision/alpr", "image", "", "", "", 0},
      {"mistyped", "codeproject", rec.url(), "", "", R"({"predictions":[{"plate":7}]})", "/v1/vision/alpr", "image", "",
       "", "", 0},
  };
  for (const Case& c : cases) {
    rec.clear();
    rec.answer({.status = 200, .body = c.answer});
    auto got = readPlate(Ctx(), untimed(), picture(), c.kind, c.address, c.token, c.region);
    // An answer that is not JSON, is mistyped or has the other form is still a success, with no
    // text and a score of 0. This differs from detectHTTP, which fails on such replies.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(got->Text, c.text) << c.name;
    EXPECT_DOUBLE_EQ(got->Score, c.score) << c.name;
    auto reqs = rec.received();
    ASSERT_EQ(reqs.size(), 1u) << c.name;
    const Recorded& r = reqs[0];
    EXPECT_EQ(r.method, "POST") << c.name;
    EXPECT_EQ(r.path, c.path) << c.name;
    ASSERT_FALSE(r.parts.empty()) << c.name;
    EXPECT_EQ(r.parts[0].name, c.part) << c.name;
    EXPECT_EQ(r.parts[0].filename, "frame.jpg") << c.name;
    EXPECT_EQ(r.parts[0].body, picture()) << c.name;
    // A missing part comes back as a null pointer, which is read here as no region sent.
    const RecordedPart* regions = r.part("regions");
    EXPECT_EQ(regions ? regions->body : "", c.regions) << c.name;
    EXPECT_EQ(r.parts.size(), c.regions.empty() ? 1u : 2u) << c.name;
    EXPECT_EQ(r.header("Authorization").value_or(""), c.auth) << c.name;
  }
}

TEST(ReadPlate, ReadsAtMostOneMebibyteAndReportsOnlyTransportErrors) {
  HttpRecorder rec;
  // Padded with spaces behind it, this answer fills the limit of 1,048,576 bytes exactly, so the
  // first case checks the last length that is read whole.
  const std::string head = R"({"predictions":[{"plate":"ab1","confidence":0.8}]})";
  // The answer within the limit is read; one whose end lies beyond it is cut there and reads nothing.
  rec.answer({.body = head + std::string((1u << 20) - head.size(), ' ')});
  auto whole = readPlate(Ctx(), untimed(), picture(), "codeproject", rec.url(), "", "");
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->Text, "AB1");
  // The spaces now come first and use up the whole limit, so the part that is read holds no JSON.
  // That counts as nothing read, not as an error.
  rec.answer({.body = std::string(1u << 20, ' ') + head});
  auto cut = readPlate(Ctx(), untimed(), picture(), "codeproject", rec.url(), "", "");
  ASSERT_TRUE(cut) << cut.error().message();
  EXPECT_EQ(cut->Text, "");

  // An error status with a plate in its body is still read: the status is not judged.
  rec.answer({.status = 503, .body = head});
  EXPECT_EQ(readPlate(Ctx(), untimed(), picture(), "codeproject", rec.url(), "", "")->Text, "AB1");

  // A service that can't be reached is the one failure here that comes back as an error.
  auto down = readPlate(Ctx(), untimed(), picture(), "codeproject", deadURL(), "", "");
  ASSERT_FALSE(down);
}

// ---- detectObjects ----

// detectObjects over stand-in services: each call it makes is written down in order.
struct DetectRig {
  HttpRecorder detector, plates;
  // Tests change these fields before calling run. The callbacks read them when they are called, so
  // a later change would not reach a run that is over.
  Settings settings = defaultSettings();
  Camera cam;
  bool available = true, cropped = false;
  std::optional<Result<learnedGuess>> prediction;  // none: the camera has no trained recogniser
  // One list for all callbacks, so the order between different calls can be checked, not just
  // their number.
  std::vector<std::string> calls;
  std::vector<EventIn> reports;
  // Taken from the context handed to the local recogniser, to check the time limit it gets.
  TimePoint localDeadline{};

  DetectRig() {
    cam.ID = "yard";
    settings.Detector = {.Kind = "codeproject", .URL = detector.url(), .MinScore = 0.6};
    settings.ALPR = {.Kind = "codeproject", .URL = plates.url()};
    // Both services begin with a valid but empty answer, so a report in a test comes from an
    // answer that the test itself has set.
    detector.answer({.body = R"({"predictions":[]})"});
    plates.answer({.body = R"({"predictions":[]})"});
  }

  void run() {
    // The services hold a pointer to this client, which ends with run. That works because
    // detectObjects does its work before it returns, and the tests read the calls straight
    // afterwards.
    const HttpClient client = untimed();
    DetectorServices svc{
        .settings = [this] { return std::make_shared<const Settings>(settings); },
        .camera = [this](std::string_view id) { return id == cam.ID ? std::make_shared<const Camera>(cam) : nullptr; },
        .localAvailable = [this] { return available; },
        .gifCropOn = [this](const Settings&) { return cropped; },
        .detectLocalSnapshot =
            [this](const Ctx& ctx, int64_t id, const Camera& c, const std::string& jpeg) {
              localDeadline = ctx.deadline();
              calls.push_back(fmt::format("local {} {} {}", id, c.ID, jpeg == picture()));
            },
        .trigger =
            [this](EventIn in) {
              // The line is written before the event is moved into reports, as its fields may be
              // empty after the move.
              calls.push_back(fmt::format("trigger {} {} {} {}", in.Kind, in.Label, in.Source, in.Score));
              reports.push_back(std::move(in));
            },
        .storeSubLabel = [this](int64_t id, const std::string& t) { calls.push_back(fmt::format("row {} {}", id, t)); },
        .setSubLabel = [this](int64_t id, const std::string& t) { calls.push_back(fmt::format("open {} {}", id, t)); },
        .http = &client,
    };
    // The callback stays unset without a prediction, which is how a camera without a trained
    // recogniser looks to detectObjects.
    if (prediction)
      svc.predict = [this](std::string_view camera, std::string_view jpeg) {
        calls.push_back(fmt::format("predict {} {}", camera, jpeg == picture()));
        return *prediction;
      };
    // The event is 7 and the camera "yard" whatever cam.ID says, so a test can make the camera
    // unknown by changing the ID.
    detectObjects(svc, Ctx(), 7, "yard", picture());
  }
};

TEST(DetectObjects, AsksTheRecogniserOnlyWhenItIsTheChoiceAndAnimationsAreNotCropped) {
  // An empty choice and "none" both mean the local recogniser; "off" is what turns detection off.
  // An unavailable recogniser or cropped animations also stop it, and an unknown word asks nobody.
  struct Case {
    const char* detector;
    bool available, cropped, asked;
  } cases[] = {
      {"", true, false, true},       {"none", true, false, true},  {"local", true, false, true},
      {"none", false, false, false}, {"none", true, true, false},  {"http", true, false, false},
      {"learned", true, false, false}, {"off", true, false, false}, {"something", true, false, false},
  };
  for (const Case& c : cases) {
    DetectRig rig;
    rig.cam.Detect.Detector = c.detector;
    rig.available = c.available;
    rig.cropped = c.cropped;
    // Taken before the run, so the deadline must lie between this moment and sixty seconds after
    // the run's end.
    const TimePoint before = Clock::now();
    rig.run();
    EXPECT_EQ(rig.calls, c.asked ? std::vector<std::string>{"local 7 yard true"} : std::vector<std::string>{})
        << c.detector << " " << c.available << " " << c.cropped;
    if (c.asked) {  // within the minute the whole job has
      EXPECT_GT(rig.localDeadline, before);
      EXPECT_LE(rig.localDeadline, Clock::now() + std::chrono::seconds(60));
    }
    // The detection service gets its one request with "http" alone. No other choice falls back to
    // it.
    EXPECT_EQ(rig.detector.received().size(), std::string_view(c.detector) == "http" ? 1u : 0u) << c.detector;
  }
}

TEST(DetectObjects, ReportsTheServiceDetectionsAtOrAboveTheMinimumScore) {
  DetectRig rig;
  rig.cam.Detect.Detector = "http";
  // Three scores around the minimum of 0.6: 0.59 is dropped, 0.6 itself passes and 0.95 passes.
  // The minimum is applied here although it was also sent to the service, as the service may
  // answer with lower scores all the same.
  rig.detector.answer({.body = R"({"predictions":[)"
                               R"({"label":"person","confidence":0.59,"x_min":0,"y_min":0,"x_max":64,"y_max":48},)"
                               R"({"label":"car","confidence":0.6,"x_min":64,"y_min":48,"x_max":320,"y_max":240},)"
                               R"({"label":"dog","confidence":0.95,"x_min":0,"y_min":0,"x_max":640,"y_max":480}]})"});
  rig.run();
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"trigger object car detector 0.6", "trigger object dog detector 0.95"}));
  ASSERT_EQ(rig.reports.size(), 2u);
  EXPECT_EQ(rig.reports[0].Camera, "yard");
  ASSERT_TRUE(rig.reports[0].Box);
  // The car's left edge is 64 / 640 = 0.1 and its width (320 - 64) / 640 = 0.4.
  EXPECT_NEAR((*rig.reports[0].Box)[0], 0.1, 1e-9);
  EXPECT_NEAR((*rig.reports[0].Box)[2], 0.4, 1e-9);
  EXPECT_TRUE(rig.reports[0].Data.empty());
  EXPECT_EQ(rig.detector.received().at(0).part("min_confidence")->body, "0.6");
}

TEST(DetectObjects, AsksNoServiceThatIsNotSetUp) {
  // Each row takes away one of the two things needed. The text "URL" is a mere marker for keeping
  // the rig's working address; an empty one clears it.
  struct Case {
    const char* name;
    std::string kind, url;
  } cases[] = {{"kind none", "none", "URL"}, {"no address", "codeproject", ""}};
  for (const Case& c : cases) {
    DetectRig rig;
    rig.cam.Detect.Detector = "http";
    rig.settings.Detector.Kind = c.kind;
    if (c.url.empty()) rig.settings.Detector.URL.clear();
    rig.run();
    EXPECT_TRUE(rig.detector.received().empty()) << c.name;
    // The local recogniser is available in the rig but isn't asked in place of the missing
    // service.
    EXPECT_TRUE(rig.calls.empty()) << c.name;
  }
}

// The trained recogniser's answer as the application hands it on: its record whole.
learnedGuess guess(const std::string& label, double confidence) {
  // The sample count of 12 is there to be found again in the reported data, which shows that the
  // whole record is passed on and not just label and score.
  Prediction p{label, confidence, 12};
  return {p.Label, p.Confidence, json::Raw{json::encode(p)}};
}

TEST(DetectObjects, ReportsATrainedPredictionOnlyWhenItIsSureAndNamesAThing) {
  // A confidence of 0.6 is enough and 0.59 is not. "real", "false alarm" and "junk:rain" are
  // verdicts and not things, so they are dropped even at 0.9 and above. A failed prediction
  // reports nothing.
  struct Case {
    Result<learnedGuess> answer;
    bool reported;
  } cases[] = {
      {guess("person", 0.6), true},  {guess("person", 0.59), false},   {guess("real", 0.99), false},
      {guess("false alarm", 0.9), false}, {guess("junk:rain", 0.9), false}, {fail("no examples"), false},
  };
  for (const Case& c : cases) {
    DetectRig rig;
    rig.cam.Detect.Detector = "learned";
    rig.prediction = c.answer;
    rig.run();
    const std::string name = c.answer ? c.answer->Label + " " + std::to_string(c.answer->Confidence) : "error";
    // Must hold before calls[0] is read. The recogniser is asked in every row, and only the report
    // depends on its answer.
    ASSERT_FALSE(rig.calls.empty()) << name;
    EXPECT_EQ(rig.calls[0], "predict yard true") << name;
    EXPECT_EQ(rig.reports.size(), c.reported ? 1u : 0u) << name;
    if (c.reported) {
      EXPECT_EQ(rig.calls[1], "trigger object person learned 0.6");
      EXPECT_EQ(rig.reports[0].Data.at("learned").text, R"({"label":"person","confidence":0.6,"samples":12})");
      // The prediction has a label and a confidence but no place in the picture, so the report
      // carries no box.
      EXPECT_FALSE(rig.reports[0].Box);
    }
  }
}

TEST(DetectObjects, ReadsPlatesWhateverTheDetectorAndWritesTheRowThenReportsThenNamesTheOpenEvent) {
  DetectRig rig;
  // With detection off, a call seen here can come from plate reading alone, which has its own
  // switch on the camera.
  rig.cam.Detect.Detector = "off";
  rig.cam.Detect.ALPR = true;
  rig.settings.ALPR.Token = "tk";
  rig.plates.answer({.body = R"({"predictions":[{"plate":"ab12cd","confidence":0.83}]})"});
  rig.run();
  // The order is part of the contract: the stored row first, then the report, then the name of the
  // open event. Event 7 gets the plate in both places.
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"row 7 AB12CD", "trigger object vehicle alpr 0.83", "open 7 AB12CD"}));
  ASSERT_EQ(rig.reports.size(), 1u);
  // The plate is stored as JSON, hence the quotes inside the expected text.
  EXPECT_EQ(rig.reports[0].Data.at("plate").text, R"("AB12CD")");
  EXPECT_EQ(rig.plates.received().at(0).header("Authorization"), "Token tk");

  // Each row breaks one condition and leaves the others in place. The label "Plate: " leaves an
  // empty text once its prefix is gone, and an empty text must not be written or reported.
  struct Case {
    const char* name;
    bool cameraReads;
    std::string kind, answer;
  } quiet[] = {
      {"the camera doesn't read plates", false, "codeproject", R"({"predictions":[{"plate":"x1"}]})"},
      {"no plate reader", true, "none", R"({"predictions":[{"plate":"x1"}]})"},
      {"nothing read", true, "codeproject", R"({"predictions":[{"label":"Plate: "}]})"},
      {"an unreadable answer", true, "codeproject", "busy"},
  };
  for (const Case& c : quiet) {
    DetectRig r;
    r.cam.Detect.Detector = "off";
    r.cam.Detect.ALPR = c.cameraReads;
    r.settings.ALPR.Kind = c.kind;
    r.plates.answer({.body = c.answer});
    r.run();
    EXPECT_TRUE(r.calls.empty()) << c.name;
  }
}

TEST(DetectObjects, ADetectionServiceThatIsDownIsLoggedAndThePlateIsStillRead) {
  // Set up before the run, so the message logged during it is caught.
  LogCapture log;
  DetectRig rig;
  rig.cam.Detect.Detector = "http";
  rig.cam.Detect.ALPR = true;
  rig.settings.Detector.URL = deadURL();
  rig.plates.answer({.body = R"({"predictions":[{"plate":"q9","confidence":0.7}]})"});
  rig.run();
  EXPECT_EQ(rig.calls, (std::vector<std::string>{"row 7 Q9", "trigger object vehicle alpr 0.7", "open 7 Q9"}));
  // The failure is logged once and goes no further: the plate calls above show that the job went
  // on.
  EXPECT_EQ(log.count("detector: "), 1u);
}

TEST(DetectObjects, AnUnknownCameraIsLeftAlone) {
  DetectRig rig;
  // The rig still asks for "yard", so the camera lookup returns null.
  rig.cam.ID = "other";
  rig.cam.Detect.ALPR = true;
  // Plate reading is on and a plate is ready, so the silence below can only come from the missing
  // camera.
  rig.plates.answer({.body = R"({"predictions":[{"plate":"q9"}]})"});
  rig.run();
  EXPECT_TRUE(rig.calls.empty());
  EXPECT_TRUE(rig.plates.received().empty());
}

}  // namespace
}  // namespace wv
