/*
 * Drives the gateway's Teach call from a plain-English instruction to a draft rule, with a fake AI
 * service at the far end. The fixture owns the service, settings, system contents, clock and
 * database, and the gateway reaches them through callbacks and raw pointers. Settings and contents
 * are therefore read afresh, so a test can swap them after building the gateway and the next call
 * sees the change. A test sets the reply, calls Teach, then checks either the prompt the service
 * received or the draft or error that came back.
 */
#include "ai/teach.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "ai/ai.h"
#include "core/settings.h"
#include "fake_time.h"
#include "fakes/fake_ai/fake_ai.h"
#include "json_value.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

// Zone IDs are built from the zone names, so names must differ within one camera: "Porch" becomes
// "z-Porch". The kind is passed through untouched, which lets a caller make a zone with an empty
// kind.
Camera teachCamera(std::string id, std::string brand, std::vector<std::pair<std::string, std::string>> zones) {
  Camera c;
  c.ID = id;
  c.Name = "Cam " + id;
  c.Brand = std::move(brand);
  for (auto& [name, kind] : zones) c.Zones.push_back(Zone{.ID = "z-" + name, .Name = name, .Kind = kind});
  return c;
}

// The gateway asking the stand-in AI service through one chat-completions account, over a real
// database (the day's count) and the contents the test sets.
class TeachDraft : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so tests can rely on an open
  // database and one enabled account.
  void SetUp() override {
    dir_ = makeTempDir("wv-ai-teach-");
    auto opened = OpenDB(dir_);
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    auto s = std::make_shared<Settings>(defaultSettings());
    AIProvider p;
    p.ID = "box";
    p.Kind = "custom";
    p.Name = "Box";
    p.Model = "m1";
    p.Enabled = true;
    // The fake service is a fixture member and so already exists when SetUp runs, which is why its
    // address can be read here.
    p.BaseURL = service.url() + "/v1";
    s->AI.Providers = {p};
    // From here on the settings are const. A test that wants other settings copies them, edits the
    // copy and replaces the pointer.
    settings = s;
  }
  void TearDown() override {
    // The database is closed before its directory is deleted, so no open handle is left on the
    // files being removed. Gateways made in a test body are locals and are gone by now, along with
    // their raw pointer to it.
    db_.reset();
    fs::remove_all(dir_);
  }

  // The returned manager holds this fixture's address and raw pointers to its database and clock,
  // so it must not outlive the test.
  AIManager gateway() {
    AIServices s;
    // Returns whatever the member points to at the time of the call. Capturing the pointer's value
    // instead would freeze the settings at the moment the gateway was built.
    s.settings = [this] { return settings; };
    s.db = db_.get();
    s.time = &time;
    // An error text, when set, wins over the contents, so a test can make the gathering fail
    // without clearing anything.
    s.teachContents = [this]() -> Result<TeachContents> {
      if (contentsError) return fail(*contentsError);
      return contents;
    };
    return AIManager(std::move(s));
  }

  // The one question the service got: its system text and its prompt.
  std::pair<std::string, std::string> asked() {
    // The size is checked with EXPECT because ASSERT cannot be used in a function that returns a
    // value. The empty check then keeps back() from running on an empty list.
    auto got = service.received();
    EXPECT_EQ(got.size(), 1u);
    if (got.empty()) return {};
    Json body = Json::parse(got.back().body);
    // The system message's content is a plain string, while the user message's content is a list
    // of parts with the text in the first one.
    return {body["messages"][0]["content"].str(), body["messages"][1]["content"][0]["text"].str()};
  }
  // The system contents inside a prompt.
  static Json systemContents(const std::string& prompt) {
    // Cuts out the JSON between two fixed phrases of the prompt. If either is missing the result
    // is a default Json, so the caller's comparison fails and no bad range is cut.
    const std::string open = "System contents: ";
    auto from = prompt.find(open);
    auto to = prompt.find("\n\nRule JSON shape:");
    if (from == std::string::npos || to == std::string::npos || to < from) return Json();
    from += open.size();
    return Json::parse(std::string_view(prompt).substr(from, to - from));
  }

  FakeAIService service;
  std::shared_ptr<const Settings> settings;
  TeachContents contents;
  std::optional<std::string> contentsError;
  FakeTime time{1'780'000'000'000};

 private:
  std::string dir_;
  std::unique_ptr<DB> db_;
};

TEST_F(TeachDraft, ShowsTheAIWhatTheSystemHolds) {
  // "front" has four zones, of which the kinds "zone" and "" are listed and "mask" and "privacy"
  // are left out, giving Porch and Drive. "side" has zones but no listed ones, so it ends up null
  // just like "yard", which has none. The brands show that the siren test ignores letter case
  // ("Reolink") and looks at the start only ("my-reolink" gets no siren).
  contents.cameras = {
      teachCamera("front", "reolink", {{"Porch", "zone"}, {"Tree", "mask"}, {"Drive", ""}, {"Window", "privacy"}}),
      teachCamera("side", "reolink-nvr", {{"Tree", "mask"}, {"Neighbour", "privacy"}}),
      teachCamera("yard", "Reolink", {}),
      teachCamera("gate", "amcrest", {{"Gate", "zone"}}),
      teachCamera("shed", "", {}),
      teachCamera("lane", "my-reolink", {}),
  };
  contents.devices = {{"d1", "Porch light", "light", "off"}, {"d2", "Back door", "contact", ""}};
  contents.channels = {{"c1", "Phones", "push"}};
  contents.screens = {{"l1", "Kitchen tablet"}};
  contents.people = {{7, "Ann", "person"}, {9, "Red car", "vehicle"}};
  // The last two flags come out as "ok" and "mic". An empty note and a false mic are left out of
  // the JSON, whereas a false "ok" is still written, as is a device's empty state.
  contents.speakers = {{"app", "The apps", "app", "", true, false},
                       {"camera:front", "Cam front", "camera", "Switch on two-way talk", false, false},
                       {"camera:gate", "Cam gate", "camera", "", true, true}};
  service.say(R"({"name":"x"})");
  AIManager ai = gateway();
  ASSERT_TRUE(ai.Teach(Ctx(), "Light the porch when Ann comes home"));

  auto [system, prompt] = asked();
  EXPECT_EQ(system, "You turn plain-English home security instructions into JSON rules. Reply with JSON only.");
  // Zones are the ordinary ones only (null when none); a siren goes with every brand that begins with
  // "reolink"; devices, channels, screens, people and speakers as gathered; the house modes fixed.
  EXPECT_EQ(systemContents(prompt), Json::parse(R"({
    "cameras":[
      {"ID":"front","Name":"Cam front","Zones":["Porch","Drive"],"Brand":"reolink","Siren":true},
      {"ID":"side","Name":"Cam side","Zones":null,"Brand":"reolink-nvr","Siren":true},
      {"ID":"yard","Name":"Cam yard","Zones":null,"Brand":"Reolink","Siren":true},
      {"ID":"gate","Name":"Cam gate","Zones":["Gate"],"Brand":"amcrest","Siren":false},
      {"ID":"shed","Name":"Cam shed","Zones":null,"Brand":"","Siren":false},
      {"ID":"lane","Name":"Cam lane","Zones":null,"Brand":"my-reolink","Siren":false}],
    "devices":[{"id":"d1","name":"Porch light","kind":"light","state":"off"},
               {"id":"d2","name":"Back door","kind":"contact","state":""}],
    "channels":[{"id":"c1","name":"Phones","kind":"push"}],
    "screens":[{"id":"l1","name":"Kitchen tablet"}],
    "modes":["home","away","night","disarmed","vacation"],
    "people":[{"id":7,"name":"Ann","kind":"person"},{"id":9,"name":"Red car","kind":"vehicle"}],
    "speakers":[{"id":"app","name":"The apps","kind":"app","ok":true},
                {"id":"camera:front","name":"Cam front","kind":"camera","note":"Switch on two-way talk","ok":false},
                {"id":"camera:gate","name":"Cam gate","kind":"camera","ok":true,"mic":true}]})"))
      << prompt;

  // The pieces in their order: the opening naming the system, the rule's shape, the triggers, the
  // conditions, the actions, what to do about things not detectable yet, and the instruction last.
  const std::vector<std::string> pieces = {
      "a home camera system called \"Wardvale\"",
      "ONE automation rule as JSON",
      "runs locally, forever, without any AI",
      "System contents: {",
      "Rule JSON shape:",
      "\"triggers\", one or more of:",
      "- \"event\": ", "- \"plate\": ", "- \"device\": ", "- \"mode\": ", "- \"schedule\": ", "- \"camera_offline\": ",
      "- \"seen\": ", "- \"sound\": ", "- \"ha\": ", "- \"mqtt\": ",
      "\"conditions\", optional",
      "- \"time\": ", "- \"mode\": ", "- \"days\": ", "- \"device\": ", "- \"dark\": ",
      "\"actions\", run in order",
      "- \"notify\": ", "- \"record\": ", "- \"screen\": ", "- \"siren\": ", "- \"spotlight\": ", "- \"ptz\": ",
      "- \"device\": ", "- \"mode\": ", "- \"delay\": ", "- \"ai_check\": ", "- \"webhook\": ", "- \"mqtt\": ",
      "- \"say\": ", "- \"ai_say\": ", "- \"ai_talk\": ", "- \"ha_entity\": ", "- \"collection\": ",
      "top-level \"learn\" list of {\"label\", \"camera\", \"hint\"}",
      "Reply with only the JSON. Owner's instruction: Light the porch when Ann comes home",
  };
  // Each search starts where the last match ended, so a piece listed several times needs as many
  // separate places in the prompt. "mode", for example, must turn up under triggers, again under
  // conditions and again under actions.
  std::size_t at = 0;
  for (const auto& p : pieces) {
    auto found = prompt.find(p, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p << "\n" << prompt;
    at = found + p.size();
  }
  EXPECT_EQ(at, prompt.size());  // the instruction ends the prompt
  EXPECT_EQ(prompt.find("Vistrel"), std::string::npos);
}

TEST_F(TeachDraft, AnEmptySystemSendsEmptyLists) {
  service.say(R"({"name":"x"})");
  AIManager ai = gateway();
  ASSERT_TRUE(ai.Teach(Ctx(), "anything"));
  // Lists with nothing in them are sent as [], unlike a camera's missing zones, which are null.
  // The modes do not depend on the contents and stay complete.
  EXPECT_EQ(systemContents(asked().second),
            Json::parse(R"({"cameras":[],"devices":[],"channels":[],"screens":[],)"
                        R"("modes":["home","away","night","disarmed","vacation"],"people":[],"speakers":[]})"));
}

TEST_F(TeachDraft, TheAnswersObjectIsHandedOnAsWritten) {
  const std::string format = "the AI didn't return the expected format";
  struct Case {
    std::string answer;
    std::string want;  // the draft's text, or the error
    bool ok;
  };
  // The object is lifted out of any fence or chatter around it, and spacing between its tokens is
  // dropped, while names, values and letter case stay. The last answer has both braces, but the
  // closing one comes first, so it holds no object.
  const std::vector<Case> cases = {
      {R"({"name":"Porch","enabled":true,"triggers":[{"type":"event","labels":["person"]}],"learn":[{"label":"postman"}]})",
       R"({"name":"Porch","enabled":true,"triggers":[{"type":"event","labels":["person"]}],"learn":[{"label":"postman"}]})",
       true},
      // Unknown types and missing fields are not this side's to judge.
      {"```json\n{\"Zname\": \"x\", \"triggers\": [{\"type\": \"teleport\"}]}\n```",
       R"({"Zname":"x","triggers":[{"type":"teleport"}]})", true},
      {"Sure! Here is your rule: {\"name\":\"A\"} Let me know.", R"({"name":"A"})", true},
      {"I can't help with that.", format, false},
      {"} oops {", format, false},
  };
  AIManager ai = gateway();
  for (const auto& c : cases) {
    // One gateway serves all the cases, so the service is cleared to let each case meet only its
    // own reply.
    service.clear();
    service.say(c.answer);
    auto got = ai.Teach(Ctx(), "a rule");
    if (c.ok) {
      ASSERT_TRUE(got) << c.answer << ": " << got.error().message();
      EXPECT_EQ(got->text, c.want) << c.answer;
    } else {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_EQ(got.error().message(), c.want) << c.answer;
    }
  }
}

TEST_F(TeachDraft, ErrorsReachTheCallerUnchanged) {
  AIManager ai = gateway();
  // A failed request: the same error as any question's.
  service.always({.status = 500, .body = R"({"error":{"message":"the model is overloaded"}})"});
  // This ordinary question provides the reference error. Comparing the two messages, rather than a
  // fixed text, lets the wording change without touching this test.
  auto plain = ai.Ask(Ctx(), "", "s", "p", {});
  ASSERT_FALSE(plain);
  auto draft = ai.Teach(Ctx(), "a rule");
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error().message(), plain.error().message());
  // Clearing also empties the list of received requests, which the check for no requests below
  // depends on.
  service.clear();

  // What the system holds can't be read: nothing is asked.
  contentsError = "the layouts can't be read";
  draft = ai.Teach(Ctx(), "a rule");
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error().message(), "the layouts can't be read");
  EXPECT_TRUE(service.received().empty());
  contentsError.reset();

  // The day's limit, counted before anything is sent.
  auto limited = std::make_shared<Settings>(*settings);
  // Earlier calls in this test may already have been counted, so the limit is set relative to
  // today's usage and leaves room for one more. With a usage of 2 the limit would be 3: the next
  // Teach passes and the one after it is refused.
  limited->AI.DailyLimit = ai.UsageToday() + 1;
  settings = limited;
  service.say(R"({"name":"x"})");
  ASSERT_TRUE(ai.Teach(Ctx(), "a rule"));
  draft = ai.Teach(Ctx(), "a rule");
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error().message(), fmt::format("today's AI limit ({} checks) is used up", limited->AI.DailyLimit));
  // Two calls were made but one request arrived, so the refused one stopped before reaching the
  // service.
  EXPECT_EQ(service.received().size(), 1u);

  // No account at all.
  auto none = std::make_shared<Settings>(*settings);
  // These settings are copied from the limited ones, whose allowance is already spent. The error
  // expected below shows that a missing account is reported ahead of the used-up limit.
  none->AI.Providers.clear();
  settings = none;
  draft = ai.Teach(Ctx(), "a rule");
  ASSERT_FALSE(draft);
  EXPECT_EQ(draft.error().message(), "no AI account is connected (Settings › AI)");
}

}  // namespace
}  // namespace wv
