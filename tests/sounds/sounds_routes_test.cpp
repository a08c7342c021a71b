// The sound and recogniser routes through the real router and guard of a real App: the sounds reply and
// its settings, resets, the owner's "Not useful", a sound event's clip, the plate picture of a sighting
// and the recogniser settings, with the stand-in recogniser where models matter.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/timeloc.h"
#include "fake_time.h"
#include "fakes/fake_recogniser/recogniser.h"
#include "fakes/threaded_server.h"
#include "people/web_rig.h"
#include "recognition/localdet.h"
#include "recognition/recogcfg.h"
#include "settings_edit.h"
#include "sounds/sounds.h"

namespace wv {
namespace {

using njson = nlohmann::json;
using peopleweb::PeopleWebRig;

// Compared with the reply character for character, so the camera must appear under its display
// name ("Garage", not the id "garage") and the kind in lower case.
constexpr const char* kMutedDogOnGarage =
    "Got it: dog barking is no longer noticed on Garage (turn it back on in Settings › Sounds)";
// The answer to the first and second "Not useful" for one kind on one camera; the third brings the
// muted message.
constexpr const char* kFewer = "Got it: fewer sounds like this here";

// Tests seed rows and documents straight into the App's database, send requests through the
// router, then check both the reply and what was stored. The clock never moves by itself, so a
// row's place in time comes entirely from the start a test gives it.
class SoundRoutes : public PeopleWebRig {
 protected:
  // The server runs on the test's clock, stopped at the site's noon: the test's "today" and the server's
  // are one day however long the run takes and whenever it starts.
  void SetUp() override {
    // Set before the rig's SetUp runs, so that everything built there can already take this clock.
    timeSource = &clock;
    PeopleWebRig::SetUp();
    // Taken again after the rig's SetUp, so that rows stamped from now and the server's own time
    // agree to the millisecond.
    now = clock.wallMs();
  }
  // Writes the event row directly, with no listener involved. The kind of sound goes into the
  // label column and eventKind into the kind column. A start of 0 means a minute before now, and
  // each event lasts 5 seconds. The source is 'sound' even for a "motion" event, so such a row
  // differs from a real sound event in its kind column alone.
  int64_t soundEvent(const std::string& camera, const std::string& kind, const std::string& data = "{}",
                     int64_t start = 0, const std::string& eventKind = "sound") {
    // A kind that isn't in the table still gets a row, with its raw text as the sublabel.
    const soundKind* k = soundKindOf(kind);
    auto r = db().execResult(
        "INSERT INTO events(camera,kind,label,sublabel,start,end,source,data) VALUES(?,?,?,?,?,?,'sound',?)", camera,
        eventKind, kind, k ? k->Name : kind, start ? start : now - 60'000, (start ? start : now - 60'000) + 5000, data);
    // An ASSERT can't be used in a function that returns a value, so a failed insert is recorded
    // here and the caller gets id 0.
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }
  // Gives the lowest sighting id of the identity, which is the only one when the vehicle was made
  // with a single time. A failed query or no row gives 0.
  int64_t sightingOf(int64_t identity) {
    auto s = db().queryOne<int64_t>("SELECT MIN(id) FROM sightings WHERE identity=?", identity);
    return s && *s ? **s : 0;
  }
  // Reads the database rather than a reply, so a test sees what was really kept.
  SoundCfg stored() { return readSoundCfg(db()); }
  njson sounds() { return getJSON("/api/sounds", admin()); }
  // A request with a header of its own beside the caller's credentials.
  Got withHeader(const std::string& target, const std::string& name, const std::string& value, const Auth& caller) {
    // The bearer token is the same for all callers, so it is this assignment that decides whose
    // rights the request has.
    who = caller;
    Headers h;
    h.set("Authorization", "Bearer x");
    h.set(name, value);
    Request req("GET", target, std::move(h));
    Response res;
    router->serve(req, res);
    return {res.status(), res.body(), res.headers()};
  }
  // A reply object without an "error" field gives an empty string, so comparing it with an
  // expected message fails instead of passing unnoticed.
  static std::string err(const Got& g) { return njson::parse(g.body, nullptr, false).value("error", ""); }

  FakeTime clock{1'796'900'400'000};  // 2026-12-10 12:00 in the site's zone
};

TEST_F(SoundRoutes, TheSoundsReply) {
  // The stored choices leave "front" out on purpose and turn glass breaking's alert off, so the
  // reply has to show both chosen and default values.
  ASSERT_TRUE(db().PutDoc("sounds", "settings",
                          SoundCfg{.Listen = {{"garage", true}, {"back", false}},
                                   .Alerts = {{"dog barking", true}, {"glass breaking", false}},
                                   .Kinds = {{"knock", false}}}));
  const std::string today = localTime(date::locate_zone(peopleweb::kSiteZone), now).date();
  // Speech is kept as one document per local day, mapping camera id to count. The key must use the
  // site's zone, or near midnight the test would fill another day than the one the route reads.
  ASSERT_TRUE(db().PutDoc("sounds", "speech-" + today, std::map<std::string, int64_t>{{"garage", 4}}));
  soundEvent("front", "knock", "{}", now);
  soundEvent("front", "knock", "{}", startOfDay());
  soundEvent("front", "knock", "{}", startOfDay() - 1);
  soundEvent("front", "knock", "{}", now, "motion");

  const njson got = sounds();
  // With no reset points stored the reply still holds an empty object, not null.
  EXPECT_EQ(got["settings"]["resets"], njson::object());
  // "default" says that no choice is stored for the camera: "back" is off by choice, so it is
  // false there, while "front" has no entry and gets true. A camera missing from the speech
  // document counts 0.
  EXPECT_EQ(got["cameras"], njson::parse(R"([
    {"id":"front","name":"","listening":false,"default":true,"speechToday":0},
    {"id":"garage","name":"Garage","listening":true,"default":false,"speechToday":4},
    {"id":"back","name":"Back","listening":false,"default":false,"speechToday":0}])"));
  // The checks below go by position in soundKinds(), and indexing a const JSON array past its end
  // is undefined, so the length is asserted first.
  ASSERT_EQ(got["kinds"].size(), soundKinds().size());
  // Glass breaking alerts unless told otherwise, so "alert" being false shows that the stored
  // choice wins. It has no entry under Kinds and is therefore on.
  EXPECT_EQ(got["kinds"][0], njson::parse(R"({"id":"glass breaking","name":"Glass breaking","on":true,"alert":false,
                                             "count":false,"needs":""})"));
  EXPECT_EQ(got["kinds"][2]["needs"], "yamnet");
  EXPECT_EQ(got["kinds"][5]["alert"], true);   // dog barking, chosen
  EXPECT_EQ(got["kinds"][6]["on"], false);     // knock
  EXPECT_EQ(got["kinds"][8]["count"], true);   // speech
  // No recogniser is set up in this test, so no model is named; TheRecognisers checks the reply
  // with one.
  EXPECT_EQ(got["status"]["model"], "");
  EXPECT_EQ(got["status"]["cameras"], njson::object());
  // The level in effect, not the stored one: nothing was stored, and that 0 becomes -50.
  EXPECT_EQ(got["quietDb"], -50);
  // Of the four events, the one at now and the one exactly at the start of the day count. The one
  // a millisecond earlier belongs to yesterday, and the motion event is no sound event.
  EXPECT_EQ(got["eventsToday"], 2);
  // Administrators only.
  EXPECT_EQ(call("GET", "/api/sounds", "", restricted()).status, 403);
}

TEST_F(SoundRoutes, SavingTheSettings) {
  // Seeds one reset point, so that each save below can be seen to leave it alone.
  ASSERT_TRUE(db().PutDoc("sounds", "settings", SoundCfg{.Resets = {{"garage|knock", 1234}}}));
  struct saveCase {
    std::string body;
    int status;
    std::string error;    // when refused
    double quietInEffect;  // when saved
  };
  // Both ends of the range are allowed: -90 and -10 pass, -95 and -9.5 don't. 0 lies outside it
  // but is accepted as "use the default". The order matters, since each case starts from what the
  // ones before it stored.
  const std::vector<saveCase> cases = {
      {R"({"quietDb":-95})", 400, "the quiet level is between -90 and -10 dB", 0},
      {R"({"quietDb":-9.5})", 400, "the quiet level is between -90 and -10 dB", 0},
      {R"({"quietDb":-90})", 200, "", -90},
      {R"({"quietDb":-10})", 200, "", -10},
      {R"({"quietDb":0})", 200, "", -50},
      {R"({"quietDb":"loud"})", 400, "", 0},
      {R"({"listen":{"front":true},"resets":{}})", 200, "", -50},
      {R"({"resets":{"garage|knock":1,"front|knock":2}})", 200, "", -50},
  };
  for (const auto& c : cases) {
    // Read afresh for each case, because a refused save must leave the value of the last accepted
    // one, not the initial one.
    const double before = stored().QuietDb;
    auto got = call("PUT", "/api/sounds-settings", c.body);
    ASSERT_EQ(got.status, c.status) << c.body << ": " << got.body;
    if (c.status != 200) {
      // An empty error in a refused case means that only the status is checked: the wording for a
      // value of the wrong type isn't pinned down.
      if (!c.error.empty()) {
        EXPECT_EQ(err(got), c.error) << c.body;
      }
      EXPECT_EQ(stored().QuietDb, before) << c.body;
      continue;
    }
    const njson reply = njson::parse(got.body);
    EXPECT_EQ(reply["quietDb"], c.quietInEffect) << c.body;
    // The reset points change only through the reset route.
    EXPECT_EQ(stored().Resets, (std::map<std::string, int64_t>{{"garage|knock", 1234}})) << c.body;
    EXPECT_EQ(reply["settings"]["resets"], njson::parse(R"({"garage|knock":1234})")) << c.body;
  }
  EXPECT_EQ(stored().QuietDb, 0);  // 0 is stored as it is: the default
  // An earlier case stored front as listening and the last body had no "listen", so a save
  // replaces the choices as a whole and doesn't merge them.
  EXPECT_EQ(stored().Listen, (std::map<std::string, bool>{}));

  // A store that fails is said.
  ASSERT_TRUE(db().exec("CREATE TRIGGER ro BEFORE UPDATE ON docs BEGIN SELECT RAISE(ABORT, "
                        "'attempt to write a readonly database'); END"));
  // The settings row already exists, so this save is an update and hits the trigger. The body
  // itself is valid, which leaves the store as the only cause of the 500.
  auto failed = call("PUT", "/api/sounds-settings", R"({"quietDb":-40})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(err(failed).find("readonly"), std::string::npos) << failed.body;
}

TEST_F(SoundRoutes, NotUsefulTeachesAndResetListensAgain) {
  // Three of the four barks get an answer; the last is kept for the refusals, where it must be an
  // ordinary event that only the caller's rights can refuse.
  std::vector<int64_t> barks;
  for (int i = 0; i < 4; ++i) barks.push_back(soundEvent("garage", "dog barking"));
  const std::string answers[] = {kFewer, kFewer, kMutedDogOnGarage};
  for (int i = 0; i < 3; ++i) {
    // The user's camera list says "GARAGE" while the event says "garage": the rights check ignores
    // case.
    auto got = call("POST", "/api/sounds/" + std::to_string(barks[i]) + "/not-useful", "", restricted({"GARAGE"}));
    ASSERT_EQ(got.status, 200) << got.body;
    EXPECT_EQ(njson::parse(got.body), (njson{{"ok", true}, {"message", answers[i]}})) << i;
  }
  // The answer is written on the event itself, as its verdict and as a reason inside its data.
  auto row = db().queryOne<std::string, std::string>("SELECT verdict, data FROM events WHERE id=?", barks[0]);
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(std::get<0>(**row), "false");
  EXPECT_EQ(njson::parse(std::get<1>(**row))["reason"], "sound");
  // Each false verdict adds 0.1 to the score the kind needs on this camera: three give 0.3, and
  // the third also mutes it.
  EXPECT_EQ(sounds()["status"]["learned"]["garage|dog barking"], njson::parse(R"({"extra":0.3,"muted":true})"));
  // Asks the listener directly, since it must act on the lesson at once and not merely report it.
  EXPECT_TRUE(app->sounds->learned("garage").muted.at("dog barking"));

  // The camera without a name is named by its id.
  for (int i = 0; i < 3; ++i) {
    auto got = call("POST", "/api/sounds/" + std::to_string(soundEvent("front", "car horn")) + "/not-useful");
    EXPECT_EQ(njson::parse(got.body)["message"],
              i < 2 ? std::string(kFewer)
                    : "Got it: car horn is no longer noticed on front (turn it back on in Settings › Sounds)");
  }

  // Refusals: the camera hidden from the user, a motion event, no such event, an id that is no number.
  struct refusal {
    std::string target;
    Auth caller;
  };
  // Same camera and label as the barks, so only its kind can be why it is refused.
  const int64_t motion = soundEvent("garage", "dog barking", "{}", 0, "motion");
  const std::vector<refusal> refusals = {
      {"/api/sounds/" + std::to_string(barks[3]) + "/not-useful", restricted({"front"})},
      {"/api/sounds/" + std::to_string(motion) + "/not-useful", admin()},
      {"/api/sounds/999999/not-useful", admin()},
      {"/api/sounds/abc/not-useful", admin()},
  };
  for (const auto& r : refusals) {
    auto got = call("POST", r.target, "", r.caller);
    // A hidden camera's event gets the same reply as one that doesn't exist, so the user can't
    // tell the two apart.
    EXPECT_EQ(got.status, 404) << r.target;
    EXPECT_EQ(err(got), "not found") << r.target;
  }
  // The refused request must not have left a verdict behind.
  EXPECT_EQ(**db().queryOne<std::string>("SELECT verdict FROM events WHERE id=?", motion), "");

  // Resets: refused for what is unknown, else the learning starts again at once.
  const std::string bad[] = {R"({"camera":"garage","kind":"whistle"})", R"({"camera":"attic","kind":"dog barking"})",
                             R"({"camera":"GARAGE","kind":"dog barking"})", "", "not json"};
  for (const auto& body : bad) {
    auto got = call("POST", "/api/sounds-reset", body);
    EXPECT_EQ(got.status, 400) << body;
    EXPECT_EQ(err(got), "unknown camera or sound") << body;
  }
  EXPECT_TRUE(stored().Resets.empty());
  auto reset = call("POST", "/api/sounds-reset", R"({"camera":"garage","kind":"dog barking"})");
  ASSERT_EQ(reset.status, 200) << reset.body;
  const njson after = njson::parse(reset.body);
  EXPECT_FALSE(after["status"]["learned"].contains("garage|dog barking"));
  // A reset covers one pair of camera and kind; what was learned on another camera stays.
  EXPECT_TRUE(after["status"]["learned"].contains("front|car horn"));
  EXPECT_GE(after["settings"]["resets"]["garage|dog barking"].get<int64_t>(), now);
  // The listener keeps an entry for the kind, now false, although the reply leaves it out. Without
  // an entry, at() would throw.
  EXPECT_FALSE(app->sounds->learned("garage").muted.at("dog barking"));
  // The next answer counts from the reset: one false verdict, not four.
  auto next = call("POST", "/api/sounds/" + std::to_string(soundEvent("garage", "dog barking", "{}", now + 1000)) +
                               "/not-useful");
  // The bark was placed a second after now because the default start, a minute earlier, lies
  // before the reset point and wouldn't count.
  EXPECT_EQ(njson::parse(next.body)["message"], kFewer);
  EXPECT_EQ(sounds()["status"]["learned"]["garage|dog barking"], njson::parse(R"({"extra":0.1,"muted":false})"));
}

TEST_F(SoundRoutes, AStoredDocumentThatCantBeReadIsNeverWrittenOver) {
  // Stored choices and reset points that no longer decode (a wrong type): neither a settings save nor a
  // reset may store over them as if there were none.
  const std::string unreadable = R"({"quietDb":"loud","listen":{"garage":true},"resets":{"garage|knock":1234}})";
  // Raw puts the text in without going through SoundCfg. Only quietDb is of the wrong type; the
  // listening choice and the reset point beside it are what a careless save would lose.
  ASSERT_TRUE(db().PutDoc("sounds", "settings", json::Raw{unreadable}));
  // Fetches the document's text, because reading it as SoundCfg is just what fails here.
  const auto storedText = [this] {
    return **db().queryOne<std::string>("SELECT data FROM docs WHERE kind='sounds' AND id='settings'");
  };
  const std::string before = storedText();
  const std::pair<std::string, std::string> writes[] = {
      {"/api/sounds-settings", R"({"quietDb":-40})"},
      {"/api/sounds-reset", R"({"camera":"garage","kind":"dog barking"})"},
  };
  for (const auto& [target, body] : writes) {
    auto got = call(target == "/api/sounds-reset" ? "POST" : "PUT", target, body);
    // The requests are valid and the stored document is at fault, hence 500 and not 400.
    EXPECT_EQ(got.status, 500) << target << ": " << got.body;
    EXPECT_EQ(storedText(), before) << target;
  }
}

TEST_F(SoundRoutes, TheClip) {
  // 16,000 samples of two bytes each after a 44-byte header make a file of 32,044 bytes.
  std::string wav = wavBytes(std::vector<int16_t>(16000, 1000), kSoundRate);
  ASSERT_TRUE(app->mediaStore->writeFile("sounds/garage/2026-12-01/5.wav", wav));
  // This file really exists, so the refusals that point at it below are due to its path and not to
  // a missing file.
  ASSERT_TRUE(app->mediaStore->writeFile("events/garage/2026-12-01/5.jpg", "JPEG"));
  // The path is pasted into the JSON unescaped, so it must hold no quote or backslash.
  auto clip = [&](const std::string& path) {
    return soundEvent("garage", "knock", R"({"sound":{"kind":"knock","clip":")" + path + R"("}})");
  };
  const int64_t ok = clip("sounds/garage/2026-12-01/5.wav");
  const std::string target = "/api/events/" + std::to_string(ok) + "/sound.wav";

  auto whole = call("GET", target, "", restricted({"garage"}));
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(whole.body, wav);
  EXPECT_EQ(whole.headers.get("Content-Type"), "audio/wav");
  EXPECT_EQ(whole.headers.get("Cache-Control"), "private, max-age=86400");

  // Both ends of a byte range are included, so 0-43 is 44 bytes: exactly the WAV header, out of a
  // total of 32,044.
  auto part = withHeader(target, "Range", "bytes=0-43", admin());
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, wav.substr(0, 44));
  EXPECT_EQ(part.headers.get("Content-Range"), "bytes 0-43/" + std::to_string(wav.size()));

  struct refusal {
    std::string name;
    int64_t id;
    Auth caller;
    std::string error;
  };
  // An event that names no clip answers "no sound kept". A clip that is named but absent, or whose
  // path isn't a relative one staying under sounds/, answers "not found". The absolute path names
  // the real WAV file and is refused all the same.
  const std::vector<refusal> refusals = {
      {"hidden camera", ok, restricted({"front"}), "not found"},
      {"no such event", 999999, admin(), "not found"},
      {"no clip kept", soundEvent("garage", "knock", R"({"sound":{"kind":"knock"}})"), admin(), "no sound kept"},
      {"no sound data", soundEvent("garage", "knock"), admin(), "no sound kept"},
      {"missing file", clip("sounds/garage/2026-12-01/6.wav"), admin(), "not found"},
      {"outside sounds", clip("events/garage/2026-12-01/5.jpg"), admin(), "not found"},
      {"climbs out", clip("sounds/../events/garage/2026-12-01/5.jpg"), admin(), "not found"},
      {"absolute", clip(cfg.MediaDir + "/sounds/garage/2026-12-01/5.wav"), admin(), "not found"},
  };
  for (const auto& r : refusals) {
    auto got = call("GET", "/api/events/" + std::to_string(r.id) + "/sound.wav", "", r.caller);
    EXPECT_EQ(got.status, 404) << r.name;
    EXPECT_EQ(err(got), r.error) << r.name;
  }
}

TEST_F(SoundRoutes, ThePlatePicture) {
  const int64_t sid = sightingOf(vehicle("Car", {now}, "garage"));
  // Two readings of one sighting, each with its own picture; the differing contents show which one
  // a reply chose.
  const int64_t sure = addPlateRead(sid, "AB13", "garage", 0, 0.95);
  const int64_t named = addPlateRead(sid, "AB12", "garage", 0, 0.5);
  ASSERT_TRUE(app->mediaStore->writeFile("people/plates/sure.jpg", "SURE"));
  ASSERT_TRUE(app->mediaStore->writeFile("people/plates/named.jpg", "NAMED"));
  ASSERT_TRUE(db().exec("UPDATE plate_reads SET crop=? WHERE id=?", "people/plates/sure.jpg", sure));
  ASSERT_TRUE(db().exec("UPDATE plate_reads SET crop=? WHERE id=?", "people/plates/named.jpg", named));
  const std::string target = "/api/people-sightings/" + std::to_string(sid) + "/plate.jpg";

  // The sighting names no reading yet, and the picture of the 0.95 reading is served rather than
  // that of the 0.5 one.
  EXPECT_EQ(call("GET", target, "", admin()).body, "SURE");
  // plateCrop holds the id of a plate_reads row, not a path. It decides even against a reading
  // with higher confidence.
  ASSERT_TRUE(db().exec("UPDATE sightings SET attrs=? WHERE id=?", R"({"plateCrop":)" + std::to_string(named) + "}", sid));
  auto got = call("GET", target, "", restricted({"Garage"}));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body, "NAMED");
  EXPECT_EQ(got.headers.get("Cache-Control"), "private, max-age=86400");
  // Only the named reading's picture is served: named without one, there is none to show.
  const int64_t bareRead = addPlateRead(sid, "AB14", "garage", 0, 0.3);
  ASSERT_TRUE(
      db().exec("UPDATE sightings SET attrs=? WHERE id=?", R"({"plateCrop":)" + std::to_string(bareRead) + "}", sid));
  // The other two readings still have their pictures, so falling back on one of them would give
  // 200 here.
  auto unnamed = call("GET", target, "", admin());
  EXPECT_EQ(unnamed.status, 404);
  EXPECT_EQ(err(unnamed), "no plate picture");

  // Without any crop: no plate picture; a camera the user can't see: not found.
  const int64_t bare = sightingOf(vehicle("Bare", {now}, "garage"));
  addPlateRead(bare, "X1", "garage");
  auto none = call("GET", "/api/people-sightings/" + std::to_string(bare) + "/plate.jpg", "", admin());
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(err(none), "no plate picture");
  // The sighting still names the reading without a picture, so an allowed user would get "no plate
  // picture". "not found" therefore shows that the camera is checked before the picture is looked
  // for.
  auto hidden = call("GET", target, "", restricted({"front"}));
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(err(hidden), "not found");

  // The people gate answers first: a user without people, then the feature off.
  EXPECT_EQ(call("GET", target, "", userNoFlag()).status, 403);
  // Left to the end, as the requests above need the feature on.
  setFeature(false);
  auto off = call("GET", target, "", admin());
  EXPECT_EQ(off.status, 404);
  EXPECT_NE(err(off).find("turned off"), std::string::npos) << off.body;
}

TEST_F(SoundRoutes, TheRecognisers) {
  fake::Recogniser rec;
  // Declared after rec, whose reference its handler holds, so the server is destroyed first and no
  // request can reach a recogniser that is gone.
  ThreadedServer server{[&rec](Request& q, Response& s) { rec.handle(q, s); }, 64u << 20, 4};
  rec.set({.missing = {"plate-ocr"}, .sounds = {"aclnet"}});

  // Without a usable recogniser every model is missing; the counts come from the database.
  const int64_t car = sightingOf(vehicle("Car", {now}, "garage"));
  addPlateRead(car, "AB1", "garage");
  addPlateRead(car, "AB1", "garage");
  // The plate in the sighting's attrs is what makes it known; the readings alone don't. So two
  // readings of one car give plateReads 2 and platesKnown 1, and the van adds to neither.
  ASSERT_TRUE(db().exec("UPDATE sightings SET attrs='{\"plate\":\"AB1\",\"plateConf\":0.8}' WHERE id=?", car));
  sightingOf(vehicle("Van", {now}, "garage"));
  njson got = getJSON("/api/recognisers", admin());
  EXPECT_EQ(got, njson::parse(R"({"settings":{},"recogniser":false,"plates":false,"clothing":false,"pets":false,
                                 "sounds":false,"soundModel":"","plateReads":2,"platesKnown":1})"));

  ASSERT_TRUE(editSettings(*app, R"({"local":{"url":")" + server.url() + R"("}})"));
  ASSERT_TRUE(app->local->Refresh(Ctx()));
  got = getJSON("/api/recognisers", admin());
  EXPECT_EQ(got["recogniser"], true);
  EXPECT_EQ(got["plates"], false);  // the text reader is missing
  EXPECT_EQ(got["clothing"], true);
  EXPECT_EQ(got["pets"], true);
  EXPECT_EQ(got["sounds"], true);
  EXPECT_EQ(got["soundModel"], "aclnet");
  EXPECT_EQ(sounds()["status"]["model"], "aclnet");

  auto saved = call("PUT", "/api/recognisers", R"({"platesOff":true,"clothingOff":false})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  // Only switches that are on are kept: "clothingOff":false disappears from the stored settings.
  EXPECT_EQ(njson::parse(saved.body)["settings"], njson::parse(R"({"platesOff":true})"));
  EXPECT_TRUE(readRecogCfg(db()).PlatesOff);
  EXPECT_EQ(call("PUT", "/api/recognisers", R"({"platesOff":"yes"})").status, 400);
  EXPECT_EQ(call("PUT", "/api/recognisers", R"({"clothingOff":true})", restricted()).status, 403);

  // A store that fails is said, and nothing changes.
  for (const char* op : {"INSERT", "UPDATE"})
    ASSERT_TRUE(db().exec(std::string("CREATE TRIGGER ro_") + op + " BEFORE " + op +
                          " ON docs BEGIN SELECT RAISE(ABORT, 'attempt to write a readonly database'); END"));
  // Flips both switches, so a change that got through in part would show in one of the two reads
  // below. The triggers stop inserts as well as updates, whichever way the document is written.
  auto failed = call("PUT", "/api/recognisers", R"({"platesOff":false,"clothingOff":true})");
  EXPECT_EQ(failed.status, 500);
  EXPECT_NE(err(failed).find("readonly"), std::string::npos) << failed.body;
  // Still true from the earlier save: neither the refused requests nor the failed one changed it.
  EXPECT_TRUE(readRecogCfg(db()).PlatesOff);
  EXPECT_FALSE(readRecogCfg(db()).ClothingOff);
}

}  // namespace
}  // namespace wv
