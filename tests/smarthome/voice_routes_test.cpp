// The voice routes through the real router on a real App: refused settings leave the store as it was,
// a bare test request speaks the default line on the apps, downloads refuse where there are no speech
// programs, and the rule editor's list of named identities.
#include "smarthome/voice_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/json.h"
#include "core/router.h"
#include "fakes/fake_wyoming/fake_wyoming.h"
#include "json_value.h"
#include "route_fixture.h"
#include "smarthome/voice.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

// Builds one Wyoming message: a JSON header line, then the data bytes, then the payload bytes with
// nothing between them. The lengths in the header are all that tells a reader where data ends and
// payload begins, so they count bytes, and an empty part has no length field at all. The end event
// is just {"type":"audio-stop"} and a newline. The type goes in unescaped, so it must be plain
// text.
std::string speechEvent(std::string_view type, std::string_view data, std::string_view payload = {}) {
  std::string h = "{\"type\":\"" + std::string(type) + "\"";
  if (!data.empty()) h += ",\"data_length\":" + std::to_string(data.size());
  if (!payload.empty()) h += ",\"payload_length\":" + std::to_string(payload.size());
  return h + "}\n" + std::string(data) + std::string(payload);
}

// A Wyoming synthesis answer: a tenth of a second of silence.
std::string testSpeech() {
  const std::string fmt = R"({"channels":1,"rate":16000,"width":2})";
  // At 16000 samples a second, 2 bytes each, on 1 channel, a second takes 32000 bytes, so 3200
  // bytes last 0.1 s. The format is repeated as the chunk's data, and the samples follow as its
  // payload.
  return speechEvent("audio-start", fmt) + speechEvent("audio-chunk", fmt, std::string(3200, '\0')) +
         speechEvent("audio-stop", "");
}

// Adds to the route fixture two direct reads of the database, so a test can compare what a request
// left behind with what it answered, and a way to swap in a router that holds only the voice
// routes.
class VoiceRoutes : public RouteFixture {
 protected:
  // Oldest first, so whole lists can be compared. A failed query and an area with no entries both
  // give an empty list.
  std::vector<std::string> activity(std::string_view area) {
    auto rows = app->db().query<std::string>("SELECT msg FROM activity WHERE area=? ORDER BY id", area);
    return rows ? *rows : std::vector<std::string>{};
  }
  // The voice routes on their own, on a computer whose speech programs are missing for the reason why
  // (none: there are programs to download).
  void routesOn(std::string why) {
    // The reason is captured by value because handlers ask for it long after this call has
    // returned.
    VoiceWeb web{.voice = *app->voice, .db = app->db(), .tasks = app->tasks(), .localWhy = [why] { return why; }};
    GuardHooks hooks;
    // Reads the fixture's current user at each request instead of fixing one when the router is
    // built.
    hooks.authenticate = [this](CoreHost&, Request&) { return who; };
    router = std::make_unique<Router>(app->host(), hooks);
    // The routes are registered through a function, not on the router itself, so this adapter
    // passes each one on. The settings are copied into shared ownership because the local web ends
    // with this call while the handlers live on.
    routesVoice([this](std::string_view p, std::string_view role, RouteHandler h,
                       RouteOptions o = {}) { router->route(p, role, std::move(h), std::move(o)); },
                *app->voice, std::make_shared<const VoiceWeb>(web));
  }
  // The stored JSON as text, with no defaults filled in, so a plain string comparison shows any
  // rewrite. No row and a failed query both give an empty string.
  std::string storedSettings() {
    auto rows = app->db().query<std::string>("SELECT data FROM docs WHERE kind='voice' AND id='settings'");
    return rows && !rows->empty() ? rows->front() : std::string();
  }
};

TEST_F(VoiceRoutes, RefusedSettingsLeaveTheStoreUnchanged) {
  Got saved = call("PUT", "/api/voice", R"({"engine":"wyoming","wyomingTts":"127.0.0.1:10200","aiWait":9})");
  ASSERT_EQ(saved.status, 200) << saved.body;
  Json j = Json::parse(saved.body);
  EXPECT_EQ(j["settings"]["engine"], "wyoming");
  EXPECT_EQ(j["settings"]["voice"], std::string(kDefaultPiperVoice));  // read with defaults
  EXPECT_EQ(j["defaultSystem"], std::string(kDefaultVoiceSystem));
  EXPECT_FALSE(j["status"].isNull());
  EXPECT_EQ(activity("settings"), std::vector<std::string>{"Voice and speakers saved by admin-user"});
  // The baseline must not be empty, or the comparison after the refusals would also hold for a
  // store that never had settings.
  const std::string before = storedSettings();
  ASSERT_FALSE(before.empty());

  VoiceCfg probe;
  // The expected text comes from the decoder itself, so the test requires the route to pass the
  // parser's message on without fixing its wording here.
  const std::string notJSON = json::decodeFirst("{", probe).error().message();
  const struct {
    const char* body;
    std::string error;
  } rows[] = {
      {R"({"engine":"espeak"})", "unknown speech engine \"espeak\""},
      {R"({"stt":"vosk"})", "unknown listening engine \"vosk\""},
      {R"({"aiWait":500})", "wait between 1 and 120 seconds for the AI"},
      {"{", notJSON},
  };
  for (const auto& row : rows) {
    const Got got = call("PUT", "/api/voice", row.body);
    EXPECT_EQ(got.status, 400) << row.body;
    EXPECT_EQ(Json::parse(got.body)["error"], row.error) << row.body;
  }
  // Checked once after the loop: a write by one of the refused bodies would still show here, and
  // the single log entry is the one from the first save.
  EXPECT_EQ(storedSettings(), before);
  EXPECT_EQ(activity("settings").size(), 1u);
  // An empty object holds no value to refuse, so the 403 comes from the viewer's role and not from
  // the settings.
  EXPECT_EQ(call("PUT", "/api/voice", "{}", as("viewer")).status, 403);
}

TEST_F(VoiceRoutes, BareTestSpeaksTheDefaultLineOnTheApps) {
  // Started before the save, because the settings need its address.
  FakeWyoming wy("synthesize", testSpeech());
  ASSERT_EQ(call("PUT", "/api/voice", R"({"engine":"wyoming","wyomingTts":")" + wy.address() + "\"}").status, 200);

  const Got got = call("POST", "/api/voice/test", "{}");
  ASSERT_EQ(got.status, 200) << got.body;
  Json j = Json::parse(got.body);
  const std::string said = j["said"].str();
  // Searching backwards from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(said.rfind("Hello", 0), 0u) << said;
  EXPECT_EQ(said.find('{'), std::string::npos) << said;  // the placeholder was filled
  EXPECT_EQ(j["how"], "text");
  EXPECT_EQ(j["results"], Json::parse(R"([{"speaker":"app","ok":true}])"));
  bool synthesized = false;
  // The server may have recorded other frames too, so one synthesize frame carrying the greeting
  // is enough.
  for (const auto& f : wy.frames()) synthesized |= f.type == "synthesize" && f.data.find("Hello") != std::string::npos;
  EXPECT_TRUE(synthesized);
  EXPECT_EQ(activity("voice"), std::vector<std::string>{"Test: said \u201c" + said + "\u201d"});

  // An empty body is not a request with no fields.
  VoiceCfg probe;
  const Got empty = call("POST", "/api/voice/test", "");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Json::parse(empty.body)["error"], json::decodeFirst("", probe).error().message());
  // Still the one entry from the spoken test: the refused request logs nothing.
  EXPECT_EQ(activity("voice").size(), 1u);
}

TEST_F(VoiceRoutes, PreviewWithoutTextHasNothingToSay) {
  // The text is absent, empty, or " * " once decoded, where dropping the star and trimming the
  // spaces leaves nothing. No speech engine is set up, as none is needed to refuse.
  for (const char* target : {"/api/voice/preview", "/api/voice/preview?text=", "/api/voice/preview?text=%20*%20"}) {
    const Got got = call("GET", target);
    EXPECT_EQ(got.status, 400) << target;
    EXPECT_EQ(Json::parse(got.body)["error"], "nothing to say") << target;
  }
}

TEST_F(VoiceRoutes, PreviewGivesAnMP3LinkToTheClip) {
  FakeWyoming wy("synthesize", testSpeech());
  ASSERT_EQ(call("PUT", "/api/voice", R"({"engine":"wyoming","wyomingTts":")" + wy.address() + "\"}").status, 200);
  const Got got = call("GET", "/api/voice/preview?text=Parcel%20at%20the%20*door*");
  ASSERT_EQ(got.status, 200) << got.body;
  Json j = Json::parse(got.body);
  // The stars around "door" are dropped from the text that is reported back.
  EXPECT_EQ(j["text"], "Parcel at the door");
  EXPECT_EQ(j["engine"], "wyoming");
  EXPECT_EQ(j["url"].str().rfind("/api/voice/clip/", 0), 0u) << j["url"].str();
  // The clip's name and the expiry value are left open; only the path, the suffix and the presence
  // of an expiry are fixed.
  EXPECT_NE(j["url"].str().find(".mp3?exp="), std::string::npos) << j["url"].str();
}

TEST_F(VoiceRoutes, DownloadOnAPlatformWithoutProgramsStartsNothing) {
  routesOn("The speech programs aren't available for this kind of computer (plan9/mips).");
  // The empty and malformed bodies get the platform's reason and not a parse error, so the reason
  // is checked before the body is read.
  for (const char* body : {R"({"what":"listen"})", R"({"what":"speak"})", "", "not json"}) {
    const Got got = call("POST", "/api/voice/download", body);
    EXPECT_EQ(got.status, 400) << body;
    EXPECT_EQ(Json::parse(got.body)["error"],
              "The speech programs aren't available for this kind of computer (plan9/mips).")
        << body;
  }
  // A name whose state was never set reads as missing, so neither download got as far as reporting
  // progress or an error.
  EXPECT_EQ(app->voice->dl.get("whisper").state, "missing");
  EXPECT_EQ(app->voice->dl.get("piper").state, "missing");
}

TEST_F(VoiceRoutes, AFailedDownloadReachesTheActivityLog) {
  // The listening program can't be had here (no program for this computer, or only loopback to fetch
  // it from), so the job fails at once.
  routesOn("");
  const Got got = call("POST", "/api/voice/download", R"({"what":"listen"})");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(Json::parse(got.body), Json::parse(R"({"ok":true})"));
  // The request is answered with ok before the job's outcome is known, so the failure has to be
  // waited for in the log. Stopping here on a timeout also keeps front() below from reading an
  // empty list.
  ASSERT_TRUE(eventually([&] { return !activity("voice").empty(); }));
  const std::string line = activity("voice").front();
  EXPECT_EQ(line.rfind("Voice download failed: ", 0), 0u) << line;
  // The reason depends on the computer, so the test only asks that some text follows the prefix.
  EXPECT_GT(line.size(), std::string_view("Voice download failed: ").size()) << line;
}

TEST_F(VoiceRoutes, NamedIdentitiesByKindThenNameWithPeopleOff) {
  DB& db = app->db();
  // Ids run against the expected order, so sorting by id would fail. Id 4 has a name but is not
  // marked as named, so it must be left out.
  const std::vector<std::tuple<int, std::string, std::string, std::string, int>> ids = {
      {1, "person", "", "zoe", 1},       {2, "car", "van", "Post van", 1}, {3, "person", "", "Adam", 1},
      {4, "person", "", "stranger", 0},  {5, "animal", "cat", "Milo", 1}, {6, "person", "", "ben", 1},
  };
  for (const auto& [id, kind, sub, name, named] : ids) {
    ASSERT_TRUE(db.exec("INSERT INTO identities(id,kind,sub,name,named,created) VALUES(?,?,?,?,?,0)", id, kind, sub,
                        name, named));
  }
  const Got got = call("GET", "/api/rules/who");
  ASSERT_EQ(got.status, 200) << got.body;
  // Kinds sort as animal, car, person, and names within a kind as Adam, ben, zoe. An empty sub is
  // omitted, and the list is filled even though "on" is false. Comparing parsed values ignores
  // spacing but not the order of the array.
  EXPECT_EQ(Json::parse(got.body), Json::parse(R"({"on":false,"who":[
      {"id":5,"name":"Milo","kind":"animal","sub":"cat"},
      {"id":2,"name":"Post van","kind":"car","sub":"van"},
      {"id":3,"name":"Adam","kind":"person"},
      {"id":6,"name":"ben","kind":"person"},
      {"id":1,"name":"zoe","kind":"person"}]})"));
  EXPECT_EQ(call("GET", "/api/rules/who", "", as("viewer")).status, 403);
}

}  // namespace
}  // namespace wv
