// The event checks and yes/no questions against the fake AI service: the prompts and pictures sent, the
// answers read, and what of a verdict is kept.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "base/base64.h"
#include "core/camera.h"
#include "core/settings.h"
#include "events/event.h"
#include "fake_time.h"
#include "fakes/fake_ai/fake_ai.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

// Runs the AI manager against a fake service and compares both sides of the exchange: the request
// body that goes out and the verdict or error that comes back. The Checks fixture supplies
// settings, pictures, camera names and snapshots through callbacks. A test queues an answer, calls
// the manager, then reads the recorded request with onlyBody, so a loop has to clear the service
// between cases. Prompts are compared as whole strings, so a change of wording in the manager has
// to be repeated here. The guardVerdict test needs neither fixture nor service.
constexpr std::string_view kSystemText =
    "You review pictures from a home security camera. Answer only with one JSON object, no other text.";

// The gateway with one account on the fake AI service, known cameras and pictures the test sets.
class Checks : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("wv-ai-checks-");
    auto opened = OpenDB(dir_);
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    auto s = std::make_shared<Settings>(defaultSettings());
    AIProvider a;
    a.ID = "a";
    a.Kind = "custom";
    a.Name = "Mine";
    a.Enabled = true;
    a.BaseURL = service.url() + "/v1";
    a.Model = "m1";
    s->AI.Providers = {a};
    s->AI.DailyLimit = 0;
    s->AI.ExtraPrompt = "Ignore the cat.";
    settings = s;

    AIServices svc;
    // One path is readable; any other fails with a message the tests expect back unchanged. The
    // nine bytes start like a JPEG but hold no image, so a check that tried to decode or resize
    // them could not pass.
    svc.readPicture = [](const std::string& path) -> Result<std::string> {
      if (path != "snaps/1.jpg") return fail("open " + path + ": no such file or directory");
      return std::string("\xff\xd8picture", 9);
    };
    // The quotes in the name show that it goes into the prompt as it is and is escaped only by the
    // JSON encoding. No name makes the manager fall back to the camera's id.
    svc.cameraName = [](const std::string& id) -> std::optional<std::string> {
      if (id == "porch") return "Front \"porch\"";
      return std::nullopt;
    };
    // The camera's id is part of the bytes, so a test can tell whose picture was sent. The width
    // is noted only for a snapshot that succeeds.
    svc.snapshot = [this](const Ctx&, const Camera& cam, int width) -> Result<std::string> {
      if (cam.ID == "dark") return fail("camera is offline");
      snapshotWidth = width;
      return std::string("shot-") + cam.ID;
    };
    // Reads the fixture's pointer at call time, so a test can swap in new settings after the
    // manager is built.
    svc.settings = [this] { return settings; };
    svc.db = db_.get();
    svc.time = &time;
    ai = std::make_unique<AIManager>(std::move(svc));
  }
  void TearDown() override {
    // The manager holds a plain pointer to the database, so it goes first. Left to the destructor,
    // db_ would go first, as it is declared after ai. The folder is removed once the database is
    // closed.
    ai.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // The one request the service got: its body.
  std::string onlyBody() {
    auto got = service.received();
    EXPECT_EQ(got.size(), 1u);
    // A failed EXPECT doesn't end the function, so the empty case is handled here before back() is
    // called.
    return got.empty() ? "" : got.back().body;
  }
  static std::size_t pictureCount(const std::string& body) {
    std::size_t n = 0;
    for (auto at = body.find("data:image/jpeg;base64,"); at != std::string::npos; at = body.find("data:image/jpeg;base64,", at + 1)) ++n;
    return n;
  }
  // The encoded text includes its surrounding quotes, so it matches a complete JSON string and not
  // a fragment: a prompt with anything added at its end is not found.
  static bool holdsText(const std::string& body, std::string_view text) {
    return body.find(json::encode(text)) != std::string::npos;
  }

  FakeAIService service;
  FakeTime time{1'780'000'000'000};
  std::shared_ptr<const Settings> settings;
  std::unique_ptr<AIManager> ai;
  int snapshotWidth = 0;

 private:
  std::string dir_;
  std::unique_ptr<DB> db_;
};

// The default snapshot is the one path the fixture's readPicture knows; an empty one stands for an
// event without a picture.
Event eventOf(std::string camera, std::string label, std::string snapshot = "snaps/1.jpg") {
  Event ev;
  ev.ID = 7;
  ev.Camera = std::move(camera);
  ev.Label = std::move(label);
  ev.Snapshot = std::move(snapshot);
  return ev;
}

// Both the motion and the event prompt end with this shape, followed by the owner's extra prompt
// on its own line. Line breaks and leading spaces count in the comparison.
const std::string kVerdictShape =
    "{\"real\": true if something worth an alert is visible (a person, vehicle, animal, package or anything "
    "unusual), false for shadows, rain, insects, trees, headlights or nothing,\n"
    " \"label\": \"person\" | \"vehicle\" | \"animal\" | \"package\" | \"other\" | \"none\",\n"
    " \"objects\": [the things seen that matter],\n"
    " \"description\": \"one short sentence a home owner would want in an alert, e.g. A courier left a "
    "parcel at the front door.\",\n"
    " \"plate\": \"the number plate text if a plate is readable, else empty\",\n"
    " \"confidence\": 0 to 1,\n"
    " \"threat\": \"none\" | \"low\" | \"medium\" | \"high\",\n"
    " \"reason\": when real is false one of \"web\" (spider web), \"insect\", \"rain\" (rain or snow), "
    "\"shadow\" (shadow or light change), \"plants\", \"headlights\", \"other\"; else empty}";

// Part of the motion prompt only; the event check's expected prompt goes without it.
const std::string kNotReal =
    "Not real: moving shadows, headlights, sun flicker, plants or trees moving in the wind, rain, snow, "
    "insects, spider webs, and nothing visible at all. At night, in black-and-white infrared pictures, small "
    "glowing specks, blurry bright blobs or shining threads very close to the lens are insects or spider "
    "webs, not visitors.\n";

TEST_F(Checks, MotionChecksSendThePictureAndFramesWithTheirPrompt) {
  struct Case {
    std::string camera;
    std::vector<std::string> frames;
    std::string prompt;
  };
  // Without frames the sentence about picture numbers is left out. With three frames the clip is
  // pictures 2 to 4, and the body must hold 1 + 3 = 4 pictures.
  const std::vector<Case> cases = {
      {"porch", {},
       "Camera \"Front \\\"porch\\\"\" reported \"person\". " + kNotReal +
           "Look at the picture and reply with JSON:\n" + kVerdictShape + "\nIgnore the cat."},
      // A deleted camera is named by its id.
      {"gone", {"f1", "f2", "f3"},
       "Camera \"gone\" reported \"person\". Picture 1 is the event picture; pictures 2 to 4 are frames from a "
       "short clip of the movement, in order. " + kNotReal + "Look at the picture and reply with JSON:\n" +
           kVerdictShape + "\nIgnore the cat."},
  };
  for (const auto& c : cases) {
    service.clear();
    service.say(R"({"real":true,"label":"person","confidence":0.8})");
    auto v = ai->VerifyMotion(Ctx(), eventOf(c.camera, "person"), "event-picture", c.frames);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_TRUE(v->Real);
    const std::string body = onlyBody();
    EXPECT_TRUE(holdsText(body, c.prompt)) << body;
    EXPECT_TRUE(holdsText(body, kSystemText));
    EXPECT_TRUE(body.find(R"("model":"m1")") != std::string::npos);
    ASSERT_EQ(pictureCount(body), 1 + c.frames.size());
    // The event picture first, then the frames in order.
    std::size_t at = body.find(base64Encode("event-picture"));
    for (const auto& f : c.frames) {
      auto next = body.find(base64Encode(f));
      EXPECT_GT(next, at);
      at = next;
    }
  }
}

// The account is chosen by its id. An empty model name means the account's own, m2 here, while a
// given name, m3, takes its place.
TEST_F(Checks, AnotherAccountAndModelForTraining) {
  // The current settings are shared and const, so the test edits a copy and swaps the pointer.
  auto s = std::make_shared<Settings>(*settings);
  AIProvider b = s->AI.Providers[0];
  b.ID = "b";
  b.Model = "m2";
  s->AI.Providers.push_back(b);
  settings = s;
  service.say(R"({"real":false,"reason":"web"})");
  auto v = ai->VerifyMotionWith(Ctx(), "b", "", eventOf("porch", "motion"), "pic", {});
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->Reason, "web");
  EXPECT_NE(onlyBody().find(R"("model":"m2")"), std::string::npos);
  service.clear();
  // An empty object is still a valid verdict: no field is required.
  service.say("{}");
  ASSERT_TRUE(ai->VerifyMotionWith(Ctx(), "b", "m3", eventOf("porch", "motion"), "pic", {}));
  EXPECT_NE(onlyBody().find(R"("model":"m3")"), std::string::npos);
}

TEST_F(Checks, EventCheckSendsTheStoredPictureUnchanged) {
  auto none = ai->VerifyEvent(Ctx(), eventOf("porch", "person", ""));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "event has no picture yet");
  auto unreadable = ai->VerifyEvent(Ctx(), eventOf("porch", "person", "snaps/2.jpg"));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message(), "open snaps/2.jpg: no such file or directory");
  EXPECT_TRUE(service.received().empty());  // and neither counted nor sent

  // The object has to be found inside a greeting and a code fence, as chat models often wrap their
  // answers.
  service.say("Here you go:\n```json\n{\"real\": true, \"label\": \"package\", \"objects\": [\"box\"]}\n```");
  auto v = ai->VerifyEvent(Ctx(), eventOf("porch", "object"));
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE(v->Real);
  EXPECT_EQ(v->Label, "package");
  EXPECT_EQ(v->Objects, std::vector<std::string>{"box"});
  EXPECT_EQ(v->Confidence, 0);  // missing: the zero value
  const std::string body = onlyBody();
  EXPECT_EQ(pictureCount(body), 1u);
  EXPECT_NE(body.find(base64Encode(std::string("\xff\xd8picture", 9))), std::string::npos);
  EXPECT_TRUE(holdsText(body, "Camera \"Front \\\"porch\\\"\" reported \"object\". Look at the picture and reply "
                              "with JSON:\n" + kVerdictShape + "\nIgnore the cat."));
}

// Three ways to fail: an answer with no JSON object, a field of the wrong type, and an HTTP error
// whose status and body become the message. None may turn into a verdict with default values.
TEST_F(Checks, AnswersWithoutAVerdict) {
  struct Case {
    FakeAIReply reply;
    std::string error;  // "" : any decoding error
  };
  const std::vector<Case> cases = {
      {{.body = FakeAIService::chatAnswer("I can't tell.")}, "the AI didn't return the expected format"},
      {{.body = FakeAIService::chatAnswer(R"({"real":true,"confidence":"high"})")}, ""},
      {{.status = 500, .body = "down"}, "500 Internal Server Error: down"},
  };
  for (const auto& c : cases) {
    service.clear();
    service.script(c.reply);
    auto v = ai->VerifyEvent(Ctx(), eventOf("porch", "person"));
    ASSERT_FALSE(v) << c.reply.body;
    if (!c.error.empty()) {
      EXPECT_EQ(v.error().message(), c.error);
    }
    EXPECT_FALSE(v.error().message().empty());
  }
}

// guardVerdict limits confidence to 0 to 1, reduces a plate to capital ASCII letters and digits,
// and strips and shortens the description.
TEST(GuardVerdict, KeepsOnlyWhatTheServerCanUse) {
  struct Case {
    double confidence, wantConfidence;
    std::string plate, wantPlate;
    std::string description, wantDescription;
  };
  // The last two characters take two bytes each, so the text is 303 bytes long. The expected
  // result keeps 300 characters in 301 bytes: the cut counts characters and never splits one.
  const std::string longText = std::string(299, 'a') + "\xc3\xa9\xc3\xa9";  // 301 characters
  // Plates of two and nine characters are emptied, not shortened, while three and six pass. The Ä
  // is dropped, not turned into A. Control characters, among them the two-byte U+0085, and the
  // invalid byte vanish without a space in their place, hence "onelinetwo".
  const std::vector<Case> cases = {
      {0.7, 0.7, "ab 12-cd", "AB12CD", "A courier at the door.", "A courier at the door."},
      {1.7, 1, "AB", "", "Line one\nline\ttwo\x7f\xc2\x85", "Line onelinetwo"},
      {-0.2, 0, "ABCDEFGHJ", "", longText, std::string(299, 'a') + "\xc3\xa9"},
      {std::numeric_limits<double>::quiet_NaN(), 0, "ÄBC-1", "BC1", "", ""},
      {0.5, 0.5, "x1y", "X1Y", "bad \xff byte", "bad  byte"},
  };
  for (const auto& c : cases) {
    AIVerdict v{.Real = true, .Plate = c.plate, .Confidence = c.confidence};
    v.Description = c.description;
    guardVerdict(v);
    // NaN equals nothing, not even itself, so this fails if one is left in place instead of
    // becoming 0.
    EXPECT_EQ(v.Confidence, c.wantConfidence) << c.confidence;
    EXPECT_EQ(v.Plate, c.wantPlate) << c.plate;
    EXPECT_EQ(v.Description, c.wantDescription) << c.description;
  }
}

// Only "yes" counts as yes, after trimming and ignoring case. Any other answer, even "yes, a
// person" or an empty one, is a no and not an error.
TEST_F(Checks, YesNoAsksTheDefaultAccountAboutAFreshPicture) {
  struct Case {
    std::string answer;
    bool yes;
  };
  const std::vector<Case> cases = {
      {"yes", true}, {"YES", true}, {" Yes\n", true}, {"yes, a person", false}, {"no", false}, {"maybe", false}, {"", false},
  };
  Camera cam;
  cam.ID = "porch";
  for (const auto& c : cases) {
    service.clear();
    // Encoding the answer keeps the line break in " Yes\n" valid inside the JSON. The reason comes
    // back with its spaces, unlike the answer, which is trimmed for the comparison.
    service.say(R"({"answer":)" + json::encode(c.answer) + R"(,"reason":" a red car "})");
    auto got = ai->YesNo(Ctx(), cam, "Is the gate \"open\"?");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Yes, c.yes) << c.answer;
    EXPECT_EQ(got->Reason, " a red car ");
  }
  EXPECT_EQ(snapshotWidth, 1280);
  // Each round cleared the service, so this is the last case's request alone.
  const std::string body = onlyBody();
  EXPECT_EQ(pictureCount(body), 1u);
  EXPECT_NE(body.find(base64Encode("shot-porch")), std::string::npos);
  // The match covers the whole string, so it also shows that the extra prompt from the settings is
  // not added to a yes/no question.
  EXPECT_TRUE(holdsText(body, "Question about this security camera picture: Is the gate \"open\"?\nReply with "
                              "JSON: {\"answer\": \"yes\" or \"no\", \"reason\": \"short reason\"}"));
  EXPECT_TRUE(holdsText(body, kSystemText));

  Camera dark;
  dark.ID = "dark";
  service.clear();
  // A failed snapshot ends the question with the camera's own error before any request is made.
  auto offline = ai->YesNo(Ctx(), dark, "Anyone?");
  ASSERT_FALSE(offline);
  EXPECT_EQ(offline.error().message(), "camera is offline");
  EXPECT_TRUE(service.received().empty());
  service.say("no object here");
  auto unread = ai->YesNo(Ctx(), cam, "Anyone?");
  ASSERT_FALSE(unread);
  EXPECT_EQ(unread.error().message(), "the AI didn't return the expected format");
}

}  // namespace
}  // namespace wv
