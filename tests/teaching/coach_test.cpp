// The AI coach: the checks of each knob, where cells lie, which labels alert, the alert lists an
// alertLabel change writes and takes back; the week's figures, examples, pictures and prompt; runs
// against the fake AI service; the weekly loop on a driven clock; and the coach routes on a real App.
#include "teaching/coach.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/wire_rest.h"
#include "core/camera.h"
#include "core/registry.h"
#include "core/settings.h"
#include "core/util.h"
#include "fake_time.h"
#include "fakes/fake_ai/fake_ai.h"
#include "json_value.h"
#include "media/picture.h"
#include "route_fixture.h"
#include "settings_edit.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

// Times here are milliseconds, the unit the driven clock's wallMs is compared with. The 64-bit
// type matters for the long steps: 30 * kDayMs is 2,592,000,000, more than a 32-bit int can hold.
constexpr int64_t kMinuteMs = 60'000;
constexpr int64_t kHourMs = 60 * kMinuteMs;
constexpr int64_t kDayMs = 24 * kHourMs;

// The numbers set here reappear in the expected sentences and refusals: "50 → 100", "now 2.0%",
// "now 20", and the values refused because they are already set. Change one and those cases must
// change with it. Alert kinds and objects stay at their defaults, which alert for every label; the
// cases that expect "already so" lean on that.
Camera baseCamera() {
  Camera c;
  c.ID = "porch";
  c.Name = "Porch";
  c.Detect.Source = "server";
  c.Detect.Server.Sensitivity = 50;
  c.Detect.Server.MinArea = 2;
  c.Detect.Server.GapSec = 20;
  return c;
}

// Written as JSON so that a test feeds the same field names the AI would use. A value is returned,
// so a failed decode can only be noted with EXPECT; the test then goes on with whatever was filled
// in.
CoachSuggestion suggestion(std::string_view jsonText) {
  CoachSuggestion s;
  EXPECT_TRUE(json::decode(jsonText, s)) << jsonText;
  return s;
}

// A plain picture of that size.
std::string pictureOf(int w, int h) {
  // Three bytes to a pixel, all of the same grey. The cast comes first so that the whole product
  // is worked out in size_t rather than int.
  std::vector<uint8_t> pix(static_cast<std::size_t>(w) * h * 3, 90);
  auto jpeg = encodeJPEG(pix.data(), w, h, w * 3, pixelLayout::rgb, 80);
  EXPECT_TRUE(jpeg);
  // An empty string after a failed encoding lets the caller continue; the failure itself is
  // already recorded by the line above.
  return jpeg ? *jpeg : "";
}

TEST(CoachChecks, WhereCellsLieAndWhichLabelsAlert) {
  // Cells number a grid of 16 columns and 9 rows as row * 16 + column. So 143 is row 8, column 15;
  // 64 is row 4, column 0; 8 is row 0, column 8; 136 is row 8, column 8. Groups are placed as a
  // whole: 71 and 72 are columns 7 and 8 of row 4, on either side of the centre line.
  const std::vector<std::pair<std::vector<int>, std::string>> where = {
      {{0}, "top left"},   {{143}, "bottom right"}, {{71, 72}, "the middle"}, {{64}, "middle left"},
      {{8}, "top centre"}, {{15, 31}, "top right"}, {{136}, "bottom centre"}};
  for (const auto& [cells, want] : where) EXPECT_EQ(cellWhere(cells), want) << cells.front();

  struct Case {
    std::optional<std::vector<std::string>> kinds;
    std::vector<std::string> objects;
    std::string label;
    bool want;
  };
  // Unset kinds and an empty kinds list both mean every kind, and an empty object list means every
  // object. Motion depends on the kinds alone. Animal and vehicle need "object" among the kinds
  // and, where the object list is filled, their own name in it: with only "person" listed, vehicle
  // is silent although every kind is on. Letter case is ignored in both lists.
  const std::vector<Case> cases = {
      {std::nullopt, {}, "motion", true},
      {std::vector<std::string>{}, {}, "vehicle", true},
      {std::vector<std::string>{"object"}, {}, "motion", false},
      {std::vector<std::string>{"Motion"}, {}, "motion", true},
      {std::vector<std::string>{"motion"}, {}, "animal", false},
      {std::vector<std::string>{"OBJECT"}, {"person", "Animal"}, "animal", true},
      {std::nullopt, {"person"}, "vehicle", false},
  };
  for (const Case& c : cases) {
    Camera cam = baseCamera();
    cam.Notify.Kinds = c.kinds;
    cam.Notify.Objects = c.objects;
    // The kinds are printed as JSON so that a failure tells an unset list from an empty one.
    EXPECT_EQ(labelAlerts(cam, c.label), c.want) << c.label << " " << json::encode(c.kinds);
  }
}

TEST(CoachChecks, EachKnobIsRoundedBoundedAndWorded) {
  // Two leading spaces and 200 letters of two bytes each in UTF-8. Trimming leaves 400 bytes, and
  // the cut at 300 keeps 150 letters, so this one text checks both the trimming and the cut.
  const std::string longWhy = "  " + [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "é";
    return s;
  }();
  struct Case {
    std::string name;
    // Left null where the base camera will do; the loop tests it before calling.
    std::function<void(Camera&)> camera;
    std::string suggestion;
    std::string error;  // empty: accepted
    // Refused cases leave this and the next field empty, as the loop moves on before reading them.
    std::string say;
    std::string stored;  // the normalised suggestion's knob fields as JSON, when accepted
  };
  // A third of the 144 cells is 48. With 40 cells already ignored, 8 more just fit and a ninth is
  // refused, so the limit counts old and new cells together, not only those proposed.
  std::vector<int> forty;
  for (int i = 0; i < 40; ++i) forty.push_back(i);
  // Rounding comes before the range check. Halves go up: 30.5 becomes 31, and 120.5 becomes 121
  // and is refused. Sizes keep one decimal: 0.05 becomes 0.1, 0.04 becomes 0 and is refused, and
  // 2.04 becomes 2.0, which is already set. Cells off the grid, repeated or already ignored are
  // dropped, so [4,3,142,143] over {3,4} leaves [142,143]. A quiet schedule's keep list gains
  // "person" and loses the unknown "cat" and the second vehicle.
  const std::vector<Case> cases = {
      {"sensitivity rounded down", nullptr, R"({"knob":"sensitivity","value":100.4})", "",
       "Make motion detection more sensitive (50 → 100).", R"("value":100)"},
      {"sensitivity half away from zero", nullptr, R"({"knob":"sensitivity","value":30.5})", "",
       "Make motion detection less sensitive (50 → 31).", R"("value":31)"},
      {"sensitivity rounds to 0", nullptr, R"({"knob":"sensitivity","value":0.4})",
       "sensitivity must be 1–100 and different"},
      {"sensitivity as it is", nullptr, R"({"knob":"sensitivity","value":50})",
       "sensitivity must be 1–100 and different"},
      {"minArea up to 0.1", nullptr, R"({"knob":"minArea","value":0.05})", "",
       "Only count movement bigger than 0.1% of the picture (now 2.0%).", R"("value":0.1)"},
      {"minArea to 0", nullptr, R"({"knob":"minArea","value":0.04})", "minimum size must be 0.1–20%"},
      {"minArea 20.04", nullptr, R"({"knob":"minArea","value":20.04})", "",
       "Only count movement bigger than 20.0% of the picture (now 2.0%).", R"("value":20)"},
      {"minArea as it is", nullptr, R"({"knob":"minArea","value":2.04})", "minimum size must be 0.1–20%"},
      {"gap 2.5 to 3", nullptr, R"({"knob":"gapSec","value":2.5})", "", "End an event after 3 quiet seconds (now 20).",
       R"("value":3)"},
      {"gap 120.5 to 121", nullptr, R"({"knob":"gapSec","value":120.5})", "gap must be 3–120 seconds"},
      {"cells cleaned", nullptr, R"({"knob":"ignoreCells","cells":[150,3,3,-1]})", "",
       "Ignore movement in 1 small area of the picture (top left).", R"("cells":[3])"},
      {"cells only new ones",
       [](Camera& c) {
         c.Detect.Server.Ignore = {3, 4};
       },
       R"({"knob":"ignoreCells","cells":[4,3,142,143]})", "",
       "Ignore movement in 2 small areas of the picture (bottom right).", R"("cells":[142,143])"},
      {"cells all ignored", [](Camera& c) { c.Detect.Server.Ignore = {3}; }, R"({"knob":"ignoreCells","cells":[3]})",
       "ignore areas: 1 to a third of the picture"},
      {"cells 40 plus 8", [&](Camera& c) { c.Detect.Server.Ignore = forty; },
       R"({"knob":"ignoreCells","cells":[40,41,42,43,44,45,46,47]})", "",
       "Ignore movement in 8 small areas of the picture (top right).", R"("cells":[40,41,42,43,44,45,46,47])"},
      {"cells 40 plus 9", [&](Camera& c) { c.Detect.Server.Ignore = forty; },
       R"({"knob":"ignoreCells","cells":[40,41,42,43,44,45,46,47,48]})", "ignore areas: 1 to a third of the picture"},
      {"label trimmed and lowered", nullptr, R"({"knob":"alertLabel","label":" Vehicle ","on":false})", "",
       "Stop vehicle alerts from this camera (events are still recorded).", R"("label":"vehicle","on":false)"},
      {"label on", [](Camera& c) { c.Notify.Kinds = std::vector<std::string>{"object"}; },
       R"({"knob":"alertLabel","label":"motion","on":true})", "", "Turn motion alerts on for this camera.",
       R"("label":"motion","on":true)"},
      {"label already so", nullptr, R"({"knob":"alertLabel","label":"vehicle","on":true})", "already so"},
      {"label not switchable", nullptr, R"({"knob":"alertLabel","label":"person","on":false})",
       "only motion, animal or vehicle alerts can be switched"},
      {"label without on", nullptr, R"({"knob":"alertLabel","label":"motion"})",
       "only motion, animal or vehicle alerts can be switched"},
      {"level", nullptr, R"({"knob":"alertSensitivity","text":" Fewer "})", "",
       "Set alert sensitivity to “Fewer alerts”.", R"("text":"fewer")"},
      {"level all", [](Camera& c) { c.Detect.Learn.Alerts = "fewer"; }, R"({"knob":"alertSensitivity","text":"all"})",
       "", "Set alert sensitivity to “Everything”.", R"("text":"all")"},
      {"level balanced already", nullptr, R"({"knob":"alertSensitivity","text":"balanced"})", "already so"},
      {"level empty", nullptr, R"({"knob":"alertSensitivity","text":" "})",
       "alert sensitivity must be fewer, balanced or all"},
      {"level unknown", nullptr, R"({"knob":"alertSensitivity","text":"loud"})",
       "alert sensitivity must be fewer, balanced or all"},
      {"quiet keep rebuilt", nullptr,
       R"({"knob":"quietSchedule","from":"22:00","to":"07:00","keep":["Vehicle","cat","person"," vehicle"]})", "",
       "No alerts from this camera from 22:00 to 07:00, except for person, vehicle (doorbell presses always alert).",
       R"("from":"22:00","to":"07:00","keep":["person","vehicle"])"},
      {"quiet one digit", nullptr, R"({"knob":"quietSchedule","from":"7:00","to":"22:00"})", "times must be HH:MM"},
      {"quiet equal", nullptr, R"({"knob":"quietSchedule","from":"07:00","to":"07:00"})", "times must be HH:MM"},
      {"quiet 24:00", nullptr, R"({"knob":"quietSchedule","from":"24:00","to":"07:00"})", "times must be HH:MM"},
      {"knob case counts", nullptr, R"({"knob":"Sensitivity","value":70})", "unknown setting \"Sensitivity\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera cam = baseCamera();
    if (c.camera) c.camera(cam);
    CoachSuggestion s = suggestion(c.suggestion);
    // Given to every case, so the cut of the reason is checked for each knob that is accepted, not
    // for one alone.
    s.Why = longWhy;
    auto got = validateSuggestion(cam, s);
    // A refusal must carry the exact sentence, since it is shown to people as it stands. There is
    // no normalised suggestion to look at afterwards, hence the continue.
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Say, c.say);
    EXPECT_EQ(got->Status, "new");
    // The reason is cut at 300 bytes on a character boundary.
    EXPECT_EQ(got->Why, longWhy.substr(2, 300) + "…");
    // Only a fragment is searched for, because the encoded suggestion also carries the fields
    // checked above. The fragment still fixes the cleaned values and the order of the knob's own
    // fields.
    EXPECT_NE(json::encode(*got).find(c.stored), std::string::npos) << json::encode(*got);
  }
}

// Each case goes through applyKnob and then restoreKnob on the same camera, with the value the
// first returned handed to the second. That is the path an apply followed by an undo takes.
TEST(CoachChecks, AlertListsAreSwitchedAndPutBack) {
  using Kinds = std::optional<std::vector<std::string>>;
  using List = std::vector<std::string>;
  struct Case {
    std::string name;
    Kinds kinds;
    List objects;
    std::string suggestion;
    Kinds wantKinds;
    List wantObjects;
    Kinds undoneKinds;  // the kinds after undoing
  };
  // An unset or empty list means everything, so taking one label out requires writing the others
  // down: motion off gives object and doorbell, vehicle off gives the four other objects. Turning
  // a label on adds it only if it is missing in any letter case, and animal also needs the object
  // kind. Undo brings back a filled list exactly, repeats included, but an unset kinds list
  // returns as an empty one, which alerts for the same labels.
  const std::vector<Case> cases = {
      {"motion off, every kind",
       std::nullopt,
       {},
       R"({"knob":"alertLabel","label":"motion","on":false})",
       List{"object", "doorbell"},
       {},
       List{}},
      {"motion off",
       List{"motion", "object", "motion"},
       {},
       R"({"knob":"alertLabel","label":"motion","on":false})",
       List{"object"},
       {},
       List{"motion", "object", "motion"}},
      {"motion on",
       List{"object"},
       {},
       R"({"knob":"alertLabel","label":"motion","on":true})",
       List{"object", "motion"},
       {},
       List{"object"}},
      {"vehicle off, every object",
       std::nullopt,
       {},
       R"({"knob":"alertLabel","label":"vehicle","on":false})",
       std::nullopt,
       List{"person", "animal", "package", "face"},
       List{}},
      {"animal on", List{"motion"}, List{"person"}, R"({"knob":"alertLabel","label":"animal","on":true})",
       List{"motion", "object"}, List{"person", "animal"}, List{"motion"}},
      {"animal on, kinds hold object", List{"Object"}, List{"Animal"},
       R"({"knob":"alertLabel","label":"animal","on":true})", List{"Object"}, List{"Animal"}, List{"Object"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Camera cam = baseCamera();
    cam.Notify.Kinds = c.kinds;
    cam.Notify.Objects = c.objects;
    // The camera is changed in place and the returned JSON is the only record of the earlier
    // value, so it must be kept until the restore.
    const json::Raw before = applyKnob(cam, suggestion(c.suggestion));
    EXPECT_EQ(cam.Notify.Kinds, c.wantKinds);
    EXPECT_EQ(cam.Notify.Objects, c.wantObjects);
    // The value does not have to be understood by the caller; the knob's name tells restoreKnob
    // how to read it.
    ASSERT_TRUE(restoreKnob(cam, "alertLabel", before));
    EXPECT_EQ(cam.Notify.Kinds, c.undoneKinds);
    EXPECT_EQ(cam.Notify.Objects, c.objects);
  }

  // The other knobs, and what restoring refuses.
  Camera cam = baseCamera();
  // Out of order on purpose. Applying {5,1} gives the sorted union {1,3,5,9}, and restoring gives
  // {3,9}: the same cells as before, though sorted rather than in their first order.
  cam.Detect.Server.Ignore = {9, 3};
  cam.Detect.Learn.Alerts = "fewer";
  json::Raw cells = applyKnob(cam, suggestion(R"({"knob":"ignoreCells","cells":[5,1]})"));
  EXPECT_EQ(cam.Detect.Server.Ignore, (std::vector<int>{1, 3, 5, 9}));
  // Balanced is the default level and is stored as an empty string, not as the word. The earlier
  // level comes back as JSON text, which is why the expected value includes its quotes.
  json::Raw level = applyKnob(cam, suggestion(R"({"knob":"alertSensitivity","text":"balanced"})"));
  EXPECT_EQ(cam.Detect.Learn.Alerts, "");
  EXPECT_EQ(level.text, R"("fewer")");
  // An unknown knob yields JSON null instead of an error, so refusing unknown names is left to
  // validateSuggestion before and restoreKnob after.
  EXPECT_EQ(applyKnob(cam, suggestion(R"({"knob":"bogus"})")).text, "null");
  ASSERT_TRUE(restoreKnob(cam, "ignoreCells", cells));
  EXPECT_EQ(cam.Detect.Server.Ignore, (std::vector<int>{3, 9}));
  ASSERT_TRUE(restoreKnob(cam, "alertSensitivity", level));
  EXPECT_EQ(cam.Detect.Learn.Alerts, "fewer");
  auto unknown = restoreKnob(cam, "bogus", json::Raw{"1"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unknown setting");
  // Valid JSON of the wrong type: text where the gap needs a number. The restore must report it
  // and leave the gap at 20, not at zero or half written.
  auto misfit = restoreKnob(cam, "gapSec", json::Raw{R"("ten")"});
  ASSERT_FALSE(misfit);
  EXPECT_NE(misfit.error().message().find("cannot unmarshal"), std::string::npos) << misfit.error().message();
  EXPECT_EQ(cam.Detect.Server.GapSec, 20);
}

TEST(CoachPictures, ShrinkKeepsNarrowPicturesAndScalesWideOnes) {
  // 300 is below the limit of 384, so the very same bytes must come back. Encoding again would
  // cost quality and gain nothing.
  const std::string narrow = pictureOf(300, 200);
  auto same = shrinkJPEG(narrow, 384);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, narrow);
  auto exact = shrinkJPEG(pictureOf(384, 100), 384);
  ASSERT_TRUE(exact);

  // 1920 / 384 is 5, so the height becomes 1080 / 5 = 216 and the shape of the picture is kept.
  auto small = shrinkJPEG(pictureOf(1920, 1080), 384);
  ASSERT_TRUE(small) << small.error().message();
  auto head = jpegConfig(*small);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->width, 384);
  EXPECT_EQ(head->height, 216);
  // 3 * 384 / 2000 is about 0.58 of a line, which would be a picture without height if it were
  // simply cut to a whole number.
  auto thin = shrinkJPEG(pictureOf(2000, 3), 384);
  ASSERT_TRUE(thin);
  EXPECT_EQ(jpegConfig(*thin)->height, 1);  // never below one line

  // Bytes that are no picture, and no bytes at all, give an error. Neither is passed through as if
  // it were narrow enough.
  EXPECT_FALSE(shrinkJPEG("not a picture", 384));
  EXPECT_FALSE(shrinkJPEG("", 384));
}

// ---- On a real App ----

class Coach : public RouteFixture {
 protected:
  // The clock is put in place before the base SetUp so that the app starts on driven time. The
  // services can only be taken once the app exists, so they come last. UTC fixes the hours and
  // weekdays that the figures and the prompt are written in.
  void SetUp() override {
    timeSource = &clock;
    RouteFixture::SetUp();
    ASSERT_TRUE(editSettings(*app, R"({"timezone":"UTC"})"));
    Camera c = baseCamera();
    c.MainURL = "rtsp://127.0.0.1:8554/porch";
    ASSERT_TRUE(app->SaveCamera(c));
    svc = coachServices(*app);
  }
  // Background tasks stop first, while the app and the fake service they may be using are still
  // there.
  void TearDown() override {
    app->tasks().stop();
    RouteFixture::TearDown();
  }

  // Doubled braces are fmt's way of writing single ones in the JSON; only the address of the fake
  // service is filled in. An ASSERT in a helper leaves the helper, not the test that called it.
  void linkAI() {
    ASSERT_TRUE(editSettings(*app, fmt::format(R"({{"ai":{{"providers":[{{"id":"a","kind":"custom","name":"A",)"
                                               R"("model":"m","baseUrl":"{}/v1","enabled":true}}]}}}})",
                                               ai.url())));
  }
  // An empty provider list takes the place of the stored one, which leaves the coach without an
  // account.
  void unlinkAI() { ASSERT_TRUE(editSettings(*app, R"({"ai":{"providers":[]}})")); }

  // Returns a copy, so changing it does nothing until it is saved. The id must belong to a camera
  // that is already stored.
  Camera cam(const std::string& id = "porch") { return *app->Camera(id); }
  // Reads the camera afresh, changes it and saves it whole. Taking a fresh copy each time is what
  // keeps earlier edits, such as a new name, from being written over.
  void editCam(const std::function<void(Camera&)>& fn, const std::string& id = "porch") {
    Camera c = cam(id);
    fn(c);
    ASSERT_TRUE(app->SaveCamera(c));
  }

  // The defaults describe an unanswered motion event on the porch a minute ago, so that a test
  // names only what differs. Calls use designated initialisers, which C++ requires in the order of
  // declaration: moving a field here breaks them.
  struct Ev {
    std::string label = "motion";
    int64_t agoMs = kMinuteMs;
    std::string data = "{}";
    std::string verdict;
    std::string snapshot;
    std::string kind = "motion";
    std::string camera = "porch";
  };
  // Rows are written straight into the table, so a test can hold data the app would not produce,
  // such as text that is no JSON. The start is counted back from the driven clock and the end lies
  // 5 seconds later. Returns the row's id, or 0 if the insert failed.
  int64_t addEvent(const Ev& e) {
    const int64_t start = clock.wallMs() - e.agoMs;
    auto res = app->db().execResult(
        "INSERT INTO events(camera,kind,label,start,end,snapshot,verdict,data) VALUES(?,?,?,?,?,?,?,?)", e.camera,
        e.kind, e.label, start, start + 5000, e.snapshot, e.verdict, e.data);
    EXPECT_TRUE(res) << res.error().message();
    return res ? res->lastInsertId : 0;
  }
  // The path is relative to the media folder, just as an event's snapshot column holds it. Folders
  // are made first because a stream does not create them, and the temporary stream closes at the
  // end of its statement, so the file is complete when the helper returns.
  void writeMedia(const std::string& rel, const std::string& bytes) {
    const std::filesystem::path p = std::filesystem::path(cfg.MediaDir) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
  }

  // The query must select exactly one text column. A failed query is noted and gives an empty
  // list.
  std::vector<std::string> lines(const std::string& sql) {
    auto rows = app->db().query<std::string>(sql);
    EXPECT_TRUE(rows);
    return rows ? *rows : std::vector<std::string>{};
  }
  // Filtered to the learning area, so that lines other parts of the app may log do not upset the
  // exact comparisons.
  std::vector<std::string> activity() { return lines("SELECT msg FROM activity WHERE area='learning' ORDER BY id"); }
  std::vector<std::string> trainLines() { return lines("SELECT msg FROM train_log ORDER BY id"); }
  // Runs are stored one to a camera, under the camera's id. A missing run and one that cannot be
  // read both come back as nullopt.
  std::optional<CoachRun> storedRun(const std::string& id = "porch") {
    CoachRun run;
    auto found = app->db().GetDoc("coachrun", id, run);
    if (!found || !*found) return std::nullopt;
    return run;
  }
  // The AI's reply, as the chat answer's text.
  void reply(const std::string& text) { ai.script({.body = FakeAIService::chatAnswer(text)}); }

  // Hides the base fixture's Got of the same name and holds the body already parsed. Where the raw
  // text or another method is needed, the tests name RouteFixture::Got in full.
  struct Got {
    int status = 0;
    Json body;
  };
  // For routes that answer with JSON, in success and in refusal alike, since the body is parsed
  // whatever the status.
  Got post(const std::string& path) {
    RouteFixture::Got g = call("POST", path);
    return {g.status, Json::parse(g.body)};
  }

  FakeTime clock;
  FakeAIService ai;
  // Tests copy this and replace one member, the sleep or the registry, to steer a single part
  // while the rest stays the app's.
  CoachServices svc;
};

TEST_F(Coach, TheWeekGivesFiguresExamplesPicturesAndPrompt) {
  // Newest first: three events the owner called false and that were not caught, a fourth (no room),
  // then events called real that were hidden; the first of those is the fourth example.
  addEvent({.label = "person",
            .agoMs = 10 * kMinuteMs,
            .data = R"({"owner":"false","reason":"shadow"})",
            .snapshot = "events/porch/1.jpg"});
  // No reason here and an empty reason in the next event count alike, which makes the two under
  // "not said".
  addEvent({.agoMs = 20 * kMinuteMs, .data = R"({"owner":"false"})", .snapshot = "events/porch/2.jpg"});
  addEvent({.agoMs = 30 * kMinuteMs, .data = R"({"owner":"false","reason":""})", .snapshot = "events/porch/3.jpg"});
  // Left out of the examples, yet its "rain" still counts in the figures: the limit on examples
  // does not limit the statistics.
  addEvent({.agoMs = 40 * kMinuteMs, .data = R"({"owner":"false","reason":"rain"})"});
  // Hidden through the judge's data, whereas the next event is hidden through its verdict column;
  // either one is enough. The crop holds fractions of the picture: start at half its width and
  // height, and take half of each.
  addEvent({.agoMs = 50 * kMinuteMs,
            .data = R"({"owner":"real","judge":{"hidden":true},"crop":[0.5,0.5,0.5,0.5]})",
            .snapshot = "events/porch/5.jpg"});
  addEvent({.agoMs = 60 * kMinuteMs, .data = R"({"owner":"real"})", .verdict = "auto-false"});
  addEvent({.label = "person", .agoMs = 2 * kHourMs, .data = R"({"ai":{"real":true},"owner":"real"})"});
  // Data that cannot be read must not lose the event. It counts as unanswered, and as hidden too,
  // because the verdict lies in its own column.
  addEvent({.agoMs = 3 * kHourMs, .data = "not json", .verdict = "auto-false"});
  // Present but empty marks: a null ai is not a check by the AI, and hidden set to false is not
  // hidden.
  addEvent({.agoMs = 4 * kHourMs, .data = R"({"ai":null,"judge":{"hidden":false}})"});
  addEvent({.agoMs = 7 * kDayMs - kMinuteMs});  // the oldest still in the week
  addEvent({.agoMs = 7 * kDayMs + kMinuteMs});  // too old
  addEvent({.kind = "doorbell"});               // not motion or object
  addEvent({.camera = "yard"});                 // another camera

  // Thirteen events were added and ten count; the one past seven days, the doorbell and the other
  // camera's fall out.
  auto [stats, examples] = coachSummary(svc, cam());
  // Compared as JSON because that is the form in which the figures enter the prompt.
  const Json s = Json::parse(json::encode(stats));
  EXPECT_EQ(s["days"], 7);
  EXPECT_EQ(s["events"], 10);
  EXPECT_EQ(s["byLabel"], Json::parse(R"({"motion":8,"person":2})"));
  // Eight motion events: three called false, two called real, and three unanswered, namely the
  // unreadable one, the one with the null ai and the oldest. A label without unanswered events has
  // no such entry, as person shows.
  EXPECT_EQ(s["answers"],
            Json::parse(R"({"motion":{"false":3,"real":2,"unanswered":3},"person":{"false":1,"real":1}})"));
  EXPECT_EQ(s["notUsefulReasons"], Json::parse(R"({"not said":2,"rain":1,"shadow":1})"));
  // One by the judge's data and two by verdict. Only the two of these that the owner called real
  // count in the next figure.
  EXPECT_EQ(s["hiddenAsJunk"], 3);
  EXPECT_EQ(s["hiddenButOwnerSaidReal"], 2);
  EXPECT_EQ(s["alertedButOwnerSaidNotUseful"], 4);
  EXPECT_EQ(s["aiChecked"], 1);
  // There is one entry for each hour of the day, with zeros for quiet hours, so the position in
  // the list is the hour.
  EXPECT_EQ(s["byHour"].size(), 24u);
  EXPECT_EQ(s["notUsefulByHour"].size(), 24u);
  ASSERT_EQ(examples.size(), 4u);
  EXPECT_EQ(examples[0].Text, "not useful (shadow) but it was not caught");
  EXPECT_EQ(examples[1].Text, "not useful (no reason given) but it was not caught");
  EXPECT_EQ(examples[2].Snapshot, "events/porch/3.jpg");
  EXPECT_EQ(examples[3].Text, "real, but it was hidden as junk");

  // Pictures: the first is shrunk, the second is missing, the third is no JPEG, the fourth is cropped
  // to its box first. Picture N of the prompt is the Nth picture sent.
  writeMedia("events/porch/1.jpg", pictureOf(1920, 1080));
  writeMedia("events/porch/3.jpg", "broken");
  writeMedia("events/porch/5.jpg", pictureOf(600, 400));
  // The examples are passed in and shortened: the two without a usable picture are removed, taking
  // four down to two. The prompt must therefore be built after this call, or its picture numbers
  // would not match the pictures sent.
  const std::vector<std::string> pictures = coachPictures(svc, examples);
  ASSERT_EQ(pictures.size(), 2u);
  ASSERT_EQ(examples.size(), 2u);
  EXPECT_EQ(jpegConfig(pictures[0])->width, 384);
  // Half of 600 by 400 is 300 by 200, below the limit of 384. Shrinking before cropping would have
  // given a smaller picture.
  EXPECT_EQ(jpegConfig(pictures[1])->width, 300);  // the crop, already narrow enough
  EXPECT_EQ(jpegConfig(pictures[1])->height, 200);

  // Values picked to show in the prompt: 1920 / 1080 is written as 1.78, the ignored cells come
  // out sorted, and of the three zones one counts as a zone, one as a mask and the privacy one as
  // neither.
  editCam([](Camera& c) {
    c.Features.Width = 1920;
    c.Features.Height = 1080;
    c.Model = "RLC-810A";
    c.Detect.Server.Ignore = {7, 3};
    c.Zones = {Zone{.ID = "a", .Kind = ""}, Zone{.ID = "b", .Kind = "mask"}, Zone{.ID = "c", .Kind = "privacy"}};
  });
  const std::string prompt = coachPrompt(svc, cam(), examples, stats);
  EXPECT_TRUE(prompt.starts_with(R"(Camera settings: {"detectedBy":"server","sensitivity":50,"minAreaPercent":2,)"
                                 R"("gapSec":20,"analysis":{"mode":)"))
      << prompt;
  // Fragments rather than the whole prompt, which leaves out parts that depend on other defaults
  // and the clock time after the weekday. Where a line break is wanted, a plain literal is joined
  // to the raw one, since a raw literal would keep the backslash and the n as they are.
  for (const std::string& want : std::vector<std::string>{
           R"("ignoredCells":[3,7],"learnedIgnoredCells":0,"knownWebOrInsectSpots":null,"zones":1,"masks":1,)"
           R"("alerts":{"on":)",
           R"("hush":null,"sensitivity":"balanced"},"pictureAspect":1.78,"model":"RLC-810A"})",
           R"("model":"RLC-810A"})" "\nLast 7 days (motion and object events, the owner's answers \"real\" and \"false\"",
           "): " + json::encode(stats) + "\n", "Picture 1: person at Thu ",
           " — not useful (shadow) but it was not caught.\n", "Picture 2: motion at Thu ",
           " — real, but it was hidden as junk.\n",
           "\nThe picture is divided into a grid of 16 columns x 9 rows; cell number = row*16 + column, from 0 at "
           "the top left to 143 at the bottom right.\nSuggest at most 6 concrete changes, only from these knobs:\n",
           " {\"knob\":\"sensitivity\",\"value\":1-100}", " {\"knob\":\"quietSchedule\",",
           "If the settings look fine, return no suggestions.", "\nReply: {\"summary\":"}) {
    EXPECT_NE(prompt.find(want), std::string::npos) << want << "\n" << prompt;
  }
  // Two examples lost their pictures, so a third number would point at a picture that was never
  // sent.
  EXPECT_EQ(prompt.find("Picture 3"), std::string::npos);
}

TEST_F(Coach, AnEmptyWeekStillGetsARun) {
  linkAI();
  // Words around the JSON are tolerated, and a missing summary becomes an empty one.
  reply(R"(Here you go: {"suggestions":[]})");
  auto run = RunCoach(svc, Ctx(), cam(), "you");
  ASSERT_TRUE(run) << run.error().message();
  EXPECT_EQ(run->Summary, "");
  EXPECT_TRUE(run->Suggestions.empty());
  // No suggestions must be written as an empty list and not as null, so that a reader can walk the
  // list without a special case.
  EXPECT_EQ(json::encode(*run).find("\"suggestions\":[]") != std::string::npos, true);
  const auto got = ai.received();
  ASSERT_EQ(got.size(), 1u);
  const Json body = Json::parse(got[0].body);
  const std::string sent = body.dump();
  EXPECT_NE(sent.find("Be careful: missing a real person is much worse than one extra alert."), std::string::npos);
  // The prompt is a string within the JSON of the request, so its quotes appear escaped in the
  // dumped body; the backslashes in this raw literal are meant.
  EXPECT_NE(sent.find(R"(\"byHour\":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0])"), std::string::npos) << sent;
  EXPECT_EQ(sent.find("Picture 1"), std::string::npos);
  EXPECT_EQ(activity(), std::vector<std::string>{"Porch: the AI coach suggested 0 changes"});
}

TEST_F(Coach, RunsKeepTheFirstEightCheckedProposals) {
  // Refused without an account, before anything is asked.
  auto none = RunCoach(svc, Ctx(), cam(), "you");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "link an AI account first (Settings › AI)");
  // The refusal leaves no trace: an empty run stored here would also start the wait before the
  // next one.
  EXPECT_FALSE(storedRun());

  linkAI();
  const std::string summary(700, 's');
  // Ten proposals, of which the first eight are looked at. Sensitivity 50 is already set and
  // minArea 0.04 rounds to 0, so two are dropped and six stay. The ninth and tenth are not checked
  // at all and do not count as dropped. The id "zz" and the status "applied" must be ignored, as
  // otherwise a reply could mark its own proposal as done.
  reply(R"({"summary":"  )" + summary +
        R"(  ","suggestions":[)"
        R"({"id":"zz","knob":"sensitivity","value":70,"why":" Catches the postman. ","status":"applied"},)"
        R"({"knob":"sensitivity","value":50},)"
        R"({"knob":"gapSec","value":30},)"
        R"({"knob":"minArea","value":0.04},)"
        R"({"knob":"ignoreCells","cells":[5]},)"
        R"({"knob":"alertLabel","label":"motion","on":false},)"
        R"({"knob":"alertSensitivity","text":"all"},)"
        R"({"knob":"quietSchedule","from":"23:00","to":"06:00","keep":["vehicle"]},)"
        R"({"knob":"gapSec","value":40},{"knob":"bogus"}]})");
  auto run = RunCoach(svc, Ctx(), cam(), "you");
  ASSERT_TRUE(run) << run.error().message();
  // The summary is trimmed and then cut from 700 letters to 600, with the ellipsis added on top.
  EXPECT_EQ(run->Summary, std::string(600, 's') + "…");
  EXPECT_EQ(run->By, "you");
  EXPECT_EQ(run->At, clock.wallMs());
  EXPECT_EQ(run->ID.size(), 12u);
  EXPECT_EQ(run->Dropped, 2);
  ASSERT_EQ(run->Suggestions.size(), 6u);
  std::vector<std::string> knobs;
  for (const CoachSuggestion& s : run->Suggestions) {
    knobs.push_back(s.Knob);
    EXPECT_EQ(s.ID.size(), 8u);
    EXPECT_EQ(s.Status, "new");
  }
  EXPECT_EQ(knobs, (std::vector<std::string>{"sensitivity", "gapSec", "ignoreCells", "alertLabel", "alertSensitivity",
                                             "quietSchedule"}));
  EXPECT_NE(run->Suggestions[0].ID, "zz");
  EXPECT_EQ(run->Suggestions[0].Why, "Catches the postman.");
  ASSERT_TRUE(storedRun());
  // What the caller gets and what is stored must be the same, since later applies look up the
  // suggestion ids in the stored run.
  EXPECT_EQ(json::encode(*storedRun()), json::encode(*run));
  EXPECT_EQ(activity(), std::vector<std::string>{"Porch: the AI coach suggested 6 changes"});

  // Within 30 s of the last answer, for either caller; then again.
  clock.advance(29'999);
  auto soon = RunCoach(svc, Ctx(), cam(), "weekly");
  ASSERT_FALSE(soon);
  EXPECT_EQ(soon.error().message(), "the coach just answered; try again in a minute");
  // The second call was turned away before anything was sent, so the wait also saves requests to
  // the account.
  EXPECT_EQ(ai.received().size(), 1u);
  // This makes exactly 30,000 ms, and the wait is over at that moment, not one later.
  clock.advance(1);

  // A value of the wrong type fails the run and the previous run stays; so does an answer without JSON.
  reply(R"({"summary":"ok","suggestions":[{"knob":"gapSec","value":"30"}]})");
  auto wrong = RunCoach(svc, Ctx(), cam(), "you");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().message().find("cannot unmarshal string into"), std::string::npos) << wrong.error().message();
  reply("I looked and everything is fine.");
  auto prose = RunCoach(svc, Ctx(), cam(), "you");
  ASSERT_FALSE(prose);
  EXPECT_EQ(prose.error().message(), "the AI didn't return the expected format");
  ai.script({.status = 500, .body = "down"});
  auto down = RunCoach(svc, Ctx(), cam(), "you");
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "500 Internal Server Error: down");
  // The first run is still the stored one and no failure added an activity line: both are written
  // only once a reply has been accepted.
  EXPECT_EQ(storedRun()->ID, run->ID);
  EXPECT_EQ(activity().size(), 1u);
}

// Three cameras cover the choices: yard has weekly runs on but no run yet and is due at once,
// porch has a run almost a week old, and shed has weekly runs off and must never get one.
TEST_F(Coach, TheWeeklyLoopRunsCamerasWhoseRunIsAWeekOld) {
  Camera yard = baseCamera();
  yard.ID = "yard";
  yard.Name = "Yard";
  yard.MainURL = "rtsp://127.0.0.1:8554/yard";
  yard.Detect.Learn.CoachWeekly = true;
  ASSERT_TRUE(app->SaveCamera(yard));
  Camera shed = yard;
  shed.ID = "shed";
  shed.Detect.Learn.CoachWeekly = false;
  ASSERT_TRUE(app->SaveCamera(shed));
  editCam([](Camera& c) { c.Detect.Learn.CoachWeekly = true; });
  linkAI();
  // One answer serves each request here, as the loop asks for two cameras.
  ai.say(R"({"summary":"fine","suggestions":[]})");
  // An age of 7 days less one hour: too young in the first pass, and due once the clock has moved
  // a full hour. That the run was asked for by hand makes no difference to when the next one is
  // due.
  CoachRun old{.ID = "r0", .Camera = "porch", .At = clock.wallMs() - (7 * kDayMs - kHourMs), .By = "you"};
  ASSERT_TRUE(app->db().PutDoc("coachrun", "porch", old));

  std::vector<Duration> sleeps;
  CoachServices loop = svc;
  // Takes the place of the real wait. It notes the time asked for, moves the clock by a step of
  // its own choosing, checks what the last pass did, and returns false to end the loop. The length
  // is added before the switch, so case 1 is the wait ahead of the first pass.
  loop.sleep = [&](const Ctx&, Duration d) {
    sleeps.push_back(d);
    switch (sleeps.size()) {
      case 1:  // 20 minutes on, the porch's run is 6 days 23 hours 20 minutes old
        clock.advance(20 * kMinuteMs);
        return true;
      // One pass has run. Yard got its first run and porch was passed over.
      case 2:
        EXPECT_EQ(storedRun("yard")->By, "weekly");
        EXPECT_EQ(storedRun("porch")->ID, "r0");
        EXPECT_FALSE(storedRun("shed"));
        clock.advance(40 * kMinuteMs);  // now exactly 7 days
        return true;
      case 3:
        EXPECT_EQ(storedRun("porch")->By, "weekly");
        // One request for yard and one for porch. Yard's own run is only 40 minutes old in the
        // second pass, so it is not asked for again.
        EXPECT_EQ(ai.received().size(), 2u);
        // Without an account nothing runs, however old the runs.
        unlinkAI();
        clock.advance(30 * kDayMs);
        return true;
      // The one way out: without a false here coachLoop would not return and the test would hang.
      default:
        return false;
    }
  };
  coachLoop(loop, Ctx());
  ASSERT_EQ(sleeps.size(), 4u);
  // A short wait after the start, then six hours between passes. The loop asks for these lengths
  // no matter how far the fake moved the clock.
  EXPECT_EQ(sleeps[0], std::chrono::minutes(20));
  EXPECT_EQ(sleeps[1], std::chrono::hours(6));
  EXPECT_EQ(sleeps[3], std::chrono::hours(6));
  // Still two requests after 30 more days, as the account was unlinked before the last pass.
  EXPECT_EQ(ai.received().size(), 2u);
  EXPECT_FALSE(storedRun("shed"));
}

TEST_F(Coach, RoutesApplySkipAndUndo) {
  // Nothing has been run yet. Applying and skipping need a run and say so, while undoing looks in
  // the history and so fails with a message of its own.
  Got g = post("/api/cameras/porch/coach/abc/apply");
  EXPECT_EQ(g.status, 400);
  EXPECT_EQ(g.body["error"], "no suggestions");
  EXPECT_EQ(post("/api/cameras/porch/coach/abc/skip").body["error"], "no suggestions");
  EXPECT_EQ(post("/api/cameras/porch/coach-undo/abc").body["error"], "change not found");
  g = post("/api/cameras/porch/coach");
  EXPECT_EQ(g.status, 400);
  EXPECT_EQ(g.body["error"], "link an AI account first (Settings › AI)");
  // An unknown camera is a 404 and is found out before the run or the account is looked at; the
  // faults above are 400s.
  for (const std::string path : {"/api/cameras/nope/coach", "/api/cameras/nope/coach/a/apply"}) {
    RouteFixture::Got missing = call(path.ends_with("coach") ? "GET" : "POST", path);
    EXPECT_EQ(missing.status, 404);
    EXPECT_EQ(Json::parse(missing.body)["error"], "camera not found");
  }
  // A signed-in account with the plain user role may not even read the coach's page.
  EXPECT_EQ(call("GET", "/api/cameras/porch/coach", "", as("user")).status, 403);
  RouteFixture::Got empty = call("GET", "/api/cameras/porch/coach");
  EXPECT_EQ(Json::parse(empty.body), Json::parse(R"({"run":null,"history":[],"ready":false,"weekly":false})"));

  // Set to an empty list rather than left unset, so that the undo near the end can be checked to
  // give back exactly this.
  editCam([](Camera& c) { c.Notify.Kinds = std::vector<std::string>{}; });
  linkAI();
  reply(R"({"summary":"Two things.","suggestions":[{"knob":"gapSec","value":50},{"knob":"sensitivity","value":70},)"
        R"({"knob":"alertLabel","label":"motion","on":false}]})");
  g = post("/api/cameras/porch/coach");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.body["ready"], true);
  EXPECT_EQ(g.body["run"]["summary"], "Two things.");
  // Ids are given out when the run is stored, so they must be read from the answer. The order is
  // that of the reply: gap, sensitivity, motion.
  const std::string gap = g.body["run"]["suggestions"][0]["id"].str();
  const std::string sens = g.body["run"]["suggestions"][1]["id"].str();
  const std::string motion = g.body["run"]["suggestions"][2]["id"].str();

  // The owner set 50 s by hand meanwhile: the gap no longer fits.
  editCam([](Camera& c) { c.Detect.Server.GapSec = 50; });
  g = post("/api/cameras/porch/coach/" + gap + "/apply");
  EXPECT_EQ(g.status, 400);
  // 50 lies within 3–120, yet the message is the same, because a value equal to the present one is
  // refused with the same words. The check from the run is repeated at apply time against the
  // camera as it is now.
  EXPECT_EQ(g.body["error"], "this no longer fits the camera's settings: gap must be 3–120 seconds");
  EXPECT_EQ(post("/api/cameras/porch/coach/nope/apply").body["error"], "suggestion not found");

  // A skipped suggestion may still be applied; an applied one can be neither skipped nor applied again.
  g = post("/api/cameras/porch/coach/" + sens + "/skip");
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.body["run"]["suggestions"][1]["status"], "skipped");
  // Only a suggestion that is still new can be skipped, so a second skip finds nothing.
  EXPECT_EQ(post("/api/cameras/porch/coach/" + sens + "/skip").body["error"], "suggestion not found");
  editCam([](Camera& c) { c.Name = "Front porch"; });  // an edit of another part, kept by the apply
  g = post("/api/cameras/porch/coach/" + sens + "/apply");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.body["run"]["suggestions"][1]["status"], "applied");
  EXPECT_EQ(cam().Detect.Server.Sensitivity, 70);
  EXPECT_EQ(cam().Name, "Front porch");
  EXPECT_EQ(cam().Detect.Server.GapSec, 50);
  EXPECT_EQ(post("/api/cameras/porch/coach/" + sens + "/apply").body["error"], "already applied");
  EXPECT_EQ(post("/api/cameras/porch/coach/" + sens + "/skip").body["error"], "suggestion not found");
  // One entry: the gap that was refused and the skip left nothing in the history.
  ASSERT_EQ(g.body["history"].size(), 1u);
  // Copied out, because g is given new answers below while this change's id is still needed.
  const Json change = g.body["history"][0];
  EXPECT_EQ(change["knob"], "sensitivity");
  // The value to go back to is recorded as the apply replaced it: 50, not the 70 that was written.
  EXPECT_EQ(change["before"], 50);
  EXPECT_EQ(change["say"], "Make motion detection more sensitive (50 → 70).");
  EXPECT_EQ(change["run"], g.body["run"]["id"]);
  // The field is absent until the change is undone, rather than present and false.
  EXPECT_FALSE(change.contains("undone"));

  // The empty list meant every kind, so switching motion off has to write out the remaining two.
  g = post("/api/cameras/porch/coach/" + motion + "/apply");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(cam().Notify.Kinds, (std::vector<std::string>{"object", "doorbell"}));
  const std::string motionChange = g.body["history"][0]["id"].str();

  // Undo puts the stored value back, whatever the setting became since; only once.
  editCam([](Camera& c) { c.Detect.Server.Sensitivity = 10; });
  g = post("/api/cameras/porch/coach-undo/" + change["id"].str());
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(cam().Detect.Server.Sensitivity, 50);
  // Index 1, since the history is newest first and the motion change now stands in front.
  EXPECT_EQ(g.body["history"][1]["undone"], true);
  EXPECT_EQ(g.body["history"][1]["undoneAt"], clock.wallMs());
  // Undoing marks the change in the history; the suggestion keeps its status, so it cannot be
  // applied a second time.
  EXPECT_EQ(g.body["run"]["suggestions"][1]["status"], "applied");
  EXPECT_EQ(post("/api/cameras/porch/coach-undo/" + change["id"].str()).body["error"], "already undone");
  ASSERT_EQ(post("/api/cameras/porch/coach-undo/" + motionChange).status, 200);
  // An empty list that is set, not an unset one: the stored JSON keeps the two apart.
  EXPECT_EQ(cam().Notify.Kinds, std::vector<std::string>{});

  // Each line carries the camera's name at the moment of writing, hence Porch first and Front
  // porch after the edit. Refusals and the skip add no line.
  EXPECT_EQ(activity(), (std::vector<std::string>{
                            "Porch: the AI coach suggested 3 changes",
                            "Front porch: applied by AI coach — Make motion detection more sensitive (50 → 70).",
                            "Front porch: applied by AI coach — Stop motion alerts from this camera (events are "
                            "still recorded).",
                            "Front porch: undid an AI coach change — Make motion detection more sensitive (50 → 70).",
                            "Front porch: undid an AI coach change — Stop motion alerts from this camera (events are "
                            "still recorded).",
                        }));
  const std::vector<std::string> log = trainLines();
  // Only the two applied changes are here. Undoing writes to the activity list but adds nothing to
  // this log.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(
      log[0],
      "Front porch: Make motion detection more sensitive (50 → 70). (AI coach, applied by you; Undo in Detection)");
  auto kinds = app->db().query<std::string, std::string, std::string, std::string>(
      "SELECT source,area,kind,camera FROM train_log ORDER BY id LIMIT 1");
  ASSERT_TRUE(kinds);
  // The last column holds the camera's id, so the row still belongs to the porch after the
  // renaming.
  EXPECT_EQ((*kinds)[0], std::make_tuple("ai", "motion", "change", "porch"));

  // A knob the history names that no longer exists.
  std::vector<CoachChange> odd{{.ID = "h1", .Knob = "bogus", .Before = json::Raw{"1"}}};
  ASSERT_TRUE(app->db().PutDoc("coachhist", "porch", odd));
  EXPECT_EQ(post("/api/cameras/porch/coach-undo/h1").body["error"], "unknown setting");
}

TEST_F(Coach, QuietSchedulesStackAndUndoInTurnAndTheHistoryKeepsFifty) {
  linkAI();
  // One full round: ask, apply, and move the clock 31 seconds so that the next call is past the
  // 30-second wait. Returns the id of the new change, which is at the front of the history. It
  // returns a value, so it can use EXPECT but not ASSERT.
  auto applyQuiet = [&](const std::string& from) {
    reply(R"({"suggestions":[{"knob":"quietSchedule","from":")" + from + R"(","to":"06:00"}]})");
    Got g = post("/api/cameras/porch/coach");
    EXPECT_EQ(g.status, 200) << g.body;
    g = post("/api/cameras/porch/coach/" + g.body["run"]["suggestions"][0]["id"].str() + "/apply");
    EXPECT_EQ(g.status, 200) << g.body;
    clock.advance(31'000);
    return g.body["history"][0]["id"].str();
  };
  const std::string first = applyQuiet("22:00");
  const std::string second = applyQuiet("23:30");
  ASSERT_TRUE(cam().Notify.Hush);
  EXPECT_EQ(cam().Notify.Hush->From, "23:30");
  // The suggestion named no labels to keep, yet person is there: a quiet schedule from the coach
  // does not silence people.
  EXPECT_EQ(cam().Notify.Hush->Keep, std::vector<std::string>{"person"});
  // Undone newest first. Each change remembers the schedule it replaced, so the second brings back
  // 22:00 and the first brings back having none.
  ASSERT_EQ(post("/api/cameras/porch/coach-undo/" + second).status, 200);
  ASSERT_TRUE(cam().Notify.Hush);
  EXPECT_EQ(cam().Notify.Hush->From, "22:00");
  ASSERT_EQ(post("/api/cameras/porch/coach-undo/" + first).status, 200);
  EXPECT_FALSE(cam().Notify.Hush);

  // Fifty changes are kept: the 51st drops the oldest, which can then no longer be undone.
  std::vector<CoachChange> full;
  // The list is newest first, so old0 is the latest and old49 the oldest. Putting one more in
  // front pushes out old49 and leaves old48 at the end.
  for (int i = 0; i < 50; ++i)
    full.push_back({.ID = fmt::format("old{}", i), .Knob = "gapSec", .Before = json::Raw{"20"}});
  ASSERT_TRUE(app->db().PutDoc("coachhist", "porch", full));
  applyQuiet("21:00");
  auto history = coachHistory(svc, "porch");
  ASSERT_EQ(history.size(), 50u);
  EXPECT_EQ(history[0].Knob, "quietSchedule");
  EXPECT_EQ(history[49].ID, "old48");
  EXPECT_EQ(post("/api/cameras/porch/coach-undo/old49").body["error"], "change not found");
}

// Undoing a quiet schedule brings back the earlier one as it was, a keep list it did not have included.
TEST(CoachKnobs, UndoingAQuietScheduleRestoresTheEarlierOneWhole) {
  Camera c;
  // No keep list, unlike the schedule about to replace it; the difference is what the last check
  // rests on.
  c.Notify.Hush = AlertHush{.From = "21:00", .To = "05:00"};
  const json::Raw before = applyKnob(c, CoachSuggestion{.Knob = "quietSchedule", .From = "22:00", .To = "06:00",
                                                        .Keep = {"person", "vehicle"}});
  ASSERT_TRUE(c.Notify.Hush);
  EXPECT_EQ(c.Notify.Hush->Keep.size(), 2u);
  ASSERT_TRUE(restoreKnob(c, "quietSchedule", before));
  ASSERT_TRUE(c.Notify.Hush);
  EXPECT_EQ(c.Notify.Hush->From, "21:00");
  // If restoring merely filled in the present schedule, person and vehicle could remain from the
  // later one, and alerts would come through hours that used to be silent.
  EXPECT_TRUE(c.Notify.Hush->Keep.empty());
}

// A history that can't be read refuses the change before anything is changed, rather than storing a
// list of one over the changes that could still be undone.
TEST_F(Coach, AnUnreadableHistoryRefusesTheChange) {
  linkAI();
  reply(R"({"suggestions":[{"knob":"gapSec","value":40}]})");
  auto run = RunCoach(svc, Ctx(), cam(), "you");
  ASSERT_TRUE(run);
  // An object where a list of changes is expected: the document exists and is sound JSON, but
  // cannot be read as a history. That differs from a missing history, which counts as empty.
  ASSERT_TRUE(app->db().PutDoc("coachhist", "porch", std::map<std::string, int>{{"not", 1}}));
  auto applied = ApplyCoach(svc, "porch", run->Suggestions[0].ID);
  ASSERT_FALSE(applied);
  // Neither the camera nor the suggestion has moved, so the same suggestion can be applied once
  // the history is readable.
  EXPECT_EQ(cam().Detect.Server.GapSec, 20);
  EXPECT_EQ(storedRun()->Suggestions[0].Status, "new");
}

// A registry whose camera saves fail; everything else is the App's.
class FailingSaves : public Registry {
 public:
  // Keeps a reference only, so the wrapped registry must outlive this object.
  explicit FailingSaves(Registry& r) : r_(r) {}
  // Within this class Settings and Camera are the names of methods, so the types have to be
  // written as wv::Settings and wv::Camera.
  std::shared_ptr<const wv::Settings> Settings() const override { return r_.Settings(); }
  SettingsWrite writeSettings() override { return r_.writeSettings(); }
  Status SaveSettings(wv::Settings s) override { return r_.SaveSettings(std::move(s)); }
  Status SaveSettings(const SettingsWrite& h, wv::Settings s) override { return r_.SaveSettings(h, std::move(s)); }
  CameraList Cameras() const override { return r_.Cameras(); }
  std::shared_ptr<const wv::Camera> Camera(std::string_view id) const override { return r_.Camera(id); }
  // The write grant comes from this object's own mutex and not from the wrapped registry. Callers
  // can take it as usual, and since both camera saves below fail without passing anything on, the
  // real registry never sees it.
  CameraWrite writeCamera() override { return grant<wv::Camera>(mu_); }
  // Both forms fail with the same words, so the test does not depend on which of them the coach
  // calls.
  Status SaveCamera(wv::Camera) override { return fail("disk full"); }
  Status SaveCamera(const CameraWrite&, wv::Camera) override { return fail("disk full"); }
  Status DeleteCamera(std::string_view id) override { return r_.DeleteCamera(id); }
  Status OrderCameras(const std::vector<std::string>& ids) override { return r_.OrderCameras(ids); }
  Root media() const override { return r_.media(); }
  Root data() const override { return r_.data(); }

 private:
  Registry& r_;
  std::mutex mu_;
};

TEST_F(Coach, AFailedSaveLeavesRunHistoryAndLogsAsTheyWere) {
  linkAI();
  reply(R"({"suggestions":[{"knob":"gapSec","value":40}]})");
  auto run = RunCoach(svc, Ctx(), cam(), "you");
  ASSERT_TRUE(run);
  const std::string sid = run->Suggestions[0].ID;
  FailingSaves failing(*app);
  // Only the registry is exchanged. The database is still the app's, so a run, history or log
  // entry written too early would show up in the checks below.
  CoachServices broken = svc;
  broken.reg = &failing;
  auto applied = ApplyCoach(broken, "porch", sid);
  ASSERT_FALSE(applied);
  EXPECT_EQ(applied.error().message(), "disk full");
  EXPECT_EQ(storedRun()->Suggestions[0].Status, "new");
  EXPECT_TRUE(coachHistory(svc, "porch").empty());
  // The one line is from the run itself; the failed apply must add none.
  EXPECT_EQ(activity().size(), 1u);
  EXPECT_TRUE(trainLines().empty());
  EXPECT_EQ(cam().Detect.Server.GapSec, 20);

  // Works with the same id through the intact services, which shows that the failure did not use
  // up the suggestion.
  auto change = ApplyCoach(svc, "porch", sid);
  ASSERT_TRUE(change) << change.error().message();
  auto undone = UndoCoach(broken, "porch", change->ID);
  ASSERT_FALSE(undone);
  EXPECT_EQ(undone.error().message(), "disk full");
  // The change must not be marked as undone while the camera still has its value, or it could not
  // be undone later.
  EXPECT_FALSE(coachHistory(svc, "porch")[0].Undone);
  // The run and the successful apply; the failed undo is not logged, and the gap stays at the
  // applied 40.
  EXPECT_EQ(activity().size(), 2u);
  EXPECT_EQ(cam().Detect.Server.GapSec, 40);
}

}  // namespace
}  // namespace wv
