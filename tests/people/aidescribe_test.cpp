// The description step: an identity's best photos asked of a loopback stand-in AI service through the
// real AI gateway, the answer stored as AI facts, logged, and taken back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "core/settings.h"
#include "fakes/fake_ai/fake_ai.h"
#include "media/picture.h"
#include "media/picturekit.h"
#include "people/people.h"
#include "people_rig.h"

namespace wv::aidescribetest {

using peopletest::kT0;
using peopletest::PeopleRig;

struct Asked {
  std::string account, model, system, prompt;
  std::vector<std::string> pictures;
};

// One ai_decisions row as the owner's list reads it.
struct Decision {
  std::string step, action, reason, provider, answer, undo, run;
  int64_t a = 0;
  double confidence = 0;
};

class DescribeStep : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_ = std::make_shared<Settings>(defaultSettings());
    account_.ID = "gpt";
    account_.Kind = "openai";
    account_.Name = "My OpenAI key";
    account_.Enabled = true;
    account_.APIKey = "sk-test";
    account_.BaseURL = service_.url() + "/v1";
    settings_->AI.Providers = {account_};
    AIServices svc;
    svc.settings = [this] { return std::shared_ptr<const Settings>(settings_); };
    svc.db = rig_.db.get();
    svc.time = &rig_.time;
    ai_ = std::make_unique<AIManager>(std::move(svc));

    PeopleServices ps = rig_.services();
    ps.askModel = [this](const Ctx& ctx, std::string_view account, std::string_view model, std::string_view system,
                         std::string_view prompt, const std::vector<std::string>& pictures) {
      {
        std::lock_guard l(mu_);
        asked_.push_back(
            {std::string(account), std::string(model), std::string(system), std::string(prompt), pictures});
      }
      return ai_->AskModel(ctx, account, model, system, prompt, pictures);
    };
    rig_.people = std::make_unique<People>(std::move(ps));
    std::filesystem::create_directories(rig_.media + "/people/t");
  }
  void TearDown() override { rig_.people.reset(); }

  People& people() { return *rig_.people; }
  std::vector<Asked> asked() {
    std::lock_guard l(mu_);
    return asked_;
  }

  // A sighting of the identity with a picture file of one colour (none when colour is empty).
  void sighting(int64_t identity, int64_t ts, std::optional<std::array<uint8_t, 3>> colour,
                const std::string& kind = "person") {
    Sighting s = rig_.sight(identity, ts, {}, 0.5, kind);
    if (!colour) return;
    const std::string rel = "people/t/" + std::to_string(s.ID) + ".jpg";
    std::ofstream(rig_.media + "/" + rel, std::ios::binary) << *encodeJPEG(testpics::filled(120, 160, *colour), 90);
    ASSERT_TRUE(rig_.db->exec("UPDATE sightings SET picture=? WHERE id=?", rel, s.ID));
  }
  int64_t identityWithPictures(const std::string& kind, int pictures, int plain = 0) {
    const int64_t id = rig_.newIdentity(kind);
    for (int i = 0; i < pictures; ++i) sighting(id, kT0 + i, std::array<uint8_t, 3>{40, 90, 200}, kind);
    for (int i = 0; i < plain; ++i) sighting(id, kT0 + 100 + i, std::nullopt, kind);
    return id;
  }

  jsonMap data(int64_t id) {
    auto r = rig_.db->queryOne<std::string>("SELECT data FROM identities WHERE id=?", id);
    EXPECT_TRUE(r && *r);
    return r && *r ? jsonOf(**r) : jsonMap{};
  }
  std::string fact(int64_t id, const std::string& key) {
    jsonMap d = data(id);
    auto it = d.find(key);
    return it == d.end() ? "<none>" : it->second.text;
  }
  std::vector<Decision> decisions() {
    std::vector<Decision> out;
    auto rows = rig_.db->rows(
        "SELECT step,action,reason,provider,answer,undo,run,a,confidence FROM ai_decisions ORDER BY id");
    EXPECT_TRUE(rows);
    while (rows && rows->next()) {
      Decision d;
      EXPECT_TRUE(rows->scan(d.step, d.action, d.reason, d.provider, d.answer, d.undo, d.run, d.a, d.confidence));
      out.push_back(d);
    }
    return out;
  }
  unitResult describe(int64_t id) { return people().describeUnit(Ctx(), account_, "gpt-test", "run1", id); }

  PeopleRig rig_;
  FakeAIService service_;
  std::shared_ptr<Settings> settings_;
  std::unique_ptr<AIManager> ai_;
  AIProvider account_;
  std::mutex mu_;
  std::vector<Asked> asked_;
};

TEST_F(DescribeStep, NothingToShowAsksNothing) {
  const int64_t flock = rig_.newIdentity("animal", "bird", "Sparrows");
  for (int i = 0; i < 3; ++i) sighting(flock, kT0 + i, std::array<uint8_t, 3>{90, 90, 90}, "animal");
  ASSERT_TRUE(people().Get(flock)->Group);
  const int64_t blind = identityWithPictures("person", 0, 2);  // sightings without pictures
  const int64_t broken = rig_.newIdentity("person");
  sighting(broken, kT0, std::nullopt);
  const std::string rel = "people/t/broken.jpg";
  std::ofstream(rig_.media + "/" + rel) << "not a picture";
  ASSERT_TRUE(rig_.db->exec("UPDATE sightings SET picture=? WHERE identity=?", rel, broken));

  for (int64_t id : {flock, blind, broken, int64_t{999}}) {
    SCOPED_TRACE(id);
    auto [tally, st] = describe(id);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(tally.calls, 0);
    EXPECT_EQ(tally.described, 0);
  }
  EXPECT_TRUE(asked().empty());
  EXPECT_TRUE(service_.received().empty());
  EXPECT_TRUE(decisions().empty());
  EXPECT_EQ(fact(flock, "aiDesc"), "<none>");
}

TEST_F(DescribeStep, ThreePhotosInOneRowDescribedStoredAndLogged) {
  const int64_t id = identityWithPictures("person", 3, 9);  // 12 sightings, 3 with pictures
  service_.say(R"({"description": "dark   hoodie, grey backpack", "confidence": 0.8})");

  auto [tally, st] = describe(id);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tally.calls, 1);
  EXPECT_EQ(tally.described, 1);

  const auto q = asked();
  ASSERT_EQ(q.size(), 1u);
  EXPECT_EQ(q[0].account, "gpt");
  EXPECT_EQ(q[0].model, "gpt-test");
  EXPECT_EQ(q[0].system, kSortingInstruction);
  EXPECT_EQ(q[0].prompt, describePrompt("person", 3));
  EXPECT_TRUE(q[0].prompt.starts_with("These 3 photos from home security cameras show the same person.")) << q[0].prompt;
  ASSERT_EQ(q[0].pictures.size(), 1u);
  auto grid = decodeJPEG(q[0].pictures[0]);
  ASSERT_TRUE(grid);
  EXPECT_EQ(grid->width, 3 * 256 + 2 * 4);  // one row of three cells
  EXPECT_EQ(grid->height, 256);
  EXPECT_EQ(service_.received().size(), 1u);

  EXPECT_EQ(fact(id, "aiDesc"), R"("dark hoodie, grey backpack")");
  EXPECT_EQ(fact(id, "aiN"), "12");
  EXPECT_EQ(fact(id, "aiAt"), std::to_string(kT0));
  for (const char* key : {"aiMake", "aiModel", "aiBody", "aiSpecies", "aiPlate"}) EXPECT_EQ(fact(id, key), "<none>");
  EXPECT_EQ(people().Get(id)->Descriptor, "dark hoodie, grey backpack");  // the recount shows it

  const auto d = decisions();
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].run, "run1");
  EXPECT_EQ(d[0].step, "describe");
  EXPECT_EQ(d[0].action, "described");
  EXPECT_EQ(d[0].a, id);
  EXPECT_EQ(d[0].reason, "dark hoodie, grey backpack");
  EXPECT_EQ(d[0].provider, "ChatGPT");
  EXPECT_DOUBLE_EQ(d[0].confidence, 0.8);
  EXPECT_EQ(d[0].answer,
            R"({"Description":"dark hoodie, grey backpack","Colour":"","Body":"","Make":"","Model":"","Plate":"",)"
            R"("Species":"","Confidence":0.8})");
  EXPECT_EQ(d[0].undo, R"({"before":{}})");
}

TEST_F(DescribeStep, APlateIsTakenFromSevenTenthsOn) {
  const int64_t id = identityWithPictures("vehicle", 1);
  const std::string saysPlate = R"({"description": "white ute", "body": "ute", "plate": "abc 123", "confidence": )";
  struct Case {
    std::string conf;
    std::string wantAIPlate, wantPlate;
  };
  const std::vector<Case> cases = {
      {"0.69", "<none>", ""},
      {"0.7", R"("ABC123")", "ABC123"},
      {"0.69", R"("ABC123")", "ABC123"},  // an unsure reading later leaves the sure one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conf);
    service_.say(saysPlate + c.conf + "}");
    auto [tally, st] = describe(id);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(tally.described, 1);
    EXPECT_EQ(fact(id, "aiPlate"), c.wantAIPlate);
    EXPECT_EQ(people().Get(id)->Plate, c.wantPlate);
    EXPECT_EQ(fact(id, "aiBody"), R"("ute")");
  }

  // A person's plate reading is never stored.
  const int64_t person = identityWithPictures("person", 1);
  Identity who = *people().Get(person);
  EXPECT_EQ(people().applyDescription(who, "run1", "Claude", descAnswer{.Description = "red coat", .Plate = "XY12",
                                                                        .Confidence = 0.95}),
            1);
  EXPECT_EQ(fact(person, "aiPlate"), "<none>");
}

TEST_F(DescribeStep, ASecondDescriptionReplacesTheFactsAndItsUndoPutsThemBack) {
  const int64_t id = identityWithPictures("vehicle", 2);
  service_.say(R"({"description": "white Toyota HiLux ute", "colour": "white", "body": "ute", "make": "Toyota",)"
               R"( "model": "HiLux", "confidence": 0.9})");
  ASSERT_EQ(describe(id).first.described, 1);
  const jsonMap first = data(id);
  ASSERT_EQ(fact(id, "aiMake"), R"("Toyota")");

  rig_.time.advance(60'000);
  sighting(id, kT0 + 50, std::nullopt, "vehicle");
  service_.say(R"({"description": "white ute", "body": "ute", "make": "unknown", "confidence": 0.6})");
  ASSERT_EQ(describe(id).first.described, 1);
  EXPECT_EQ(fact(id, "aiDesc"), R"("white ute")");
  EXPECT_EQ(fact(id, "aiMake"), "<none>");
  EXPECT_EQ(fact(id, "aiModel"), "<none>");
  EXPECT_EQ(fact(id, "aiBody"), R"("ute")");
  EXPECT_EQ(fact(id, "aiN"), "3");
  EXPECT_EQ(fact(id, "aiAt"), std::to_string(kT0 + 60'000));

  auto ids = rig_.db->query<int64_t>("SELECT id FROM ai_decisions ORDER BY id");
  ASSERT_TRUE(ids);
  ASSERT_EQ(ids->size(), 2u);
  ASSERT_TRUE(people().UndoDecision(ids->back()));
  EXPECT_EQ(data(id), first);  // description, make, model, count and time as they were
  EXPECT_EQ(people().Get(id)->Descriptor, "white Toyota HiLux ute");
  auto again = people().UndoDecision(ids->back());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "that was already undone");
}

TEST_F(DescribeStep, AnUnusableAnswerIsLoggedAsNone) {
  const int64_t id = identityWithPictures("person", 2);
  struct Case {
    std::string says, reason;
  };
  const std::vector<Case> cases = {
      {R"({"description": "young man in a red coat", "confidence": 0.9})", "the AI didn't give a usable description"},
      {"I can't help with that.", "the AI didn't return the expected format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.says);
    service_.say(c.says);
    auto [tally, st] = describe(id);
    EXPECT_TRUE(st) << st.error().message();
    EXPECT_EQ(tally.calls, 1);
    EXPECT_EQ(tally.described, 0);
    const auto d = decisions();
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d.back().action, "none");
    EXPECT_EQ(d.back().step, "describe");
    EXPECT_EQ(d.back().a, id);
    EXPECT_EQ(d.back().reason, c.reason);
    EXPECT_EQ(d.back().answer, json::encode(c.says));
    EXPECT_EQ(d.back().confidence, 0);
    EXPECT_EQ(d.back().undo, "null");
    EXPECT_EQ(d.back().provider, "ChatGPT");
    EXPECT_EQ(fact(id, "aiDesc"), "<none>");
  }
}

TEST_F(DescribeStep, AnAIFailureIsReturnedAndNothingLogged) {
  const int64_t id = identityWithPictures("animal", 1);
  service_.script({.status = 500, .body = "down"});
  auto [tally, st] = describe(id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "500 Internal Server Error: down");
  EXPECT_EQ(tally.calls, 0);
  EXPECT_TRUE(decisions().empty());
  EXPECT_EQ(asked().at(0).prompt, describePrompt("animal", 1));
}

TEST_F(DescribeStep, AnIdentityGoneBeforeTheAnswerIsLeftAlone) {
  const int64_t id = identityWithPictures("person", 1);
  const Identity who = *people().Get(id);
  ASSERT_TRUE(people().Delete(id));
  EXPECT_EQ(people().applyDescription(who, "run1", "Claude", descAnswer{.Description = "red coat", .Confidence = 1}), 0);
  EXPECT_TRUE(decisions().empty());
  EXPECT_FALSE(rig_.db->queryOne<int64_t>("SELECT 1 FROM identities WHERE id=?", id).value());
}

TEST(DescribePrompt, ByKind) {
  struct Case {
    std::string kind, head;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"animal", "These 2 photos from home security cameras show the same animal. Describe it.\nReply {",
       {R"("description")", R"("species": "")", R"("confidence": 0 to 1)"}},
      {"vehicle", "These 2 photos from home security cameras show the same vehicle. Describe it.\nReply {",
       {R"("description")", R"("colour": "")", R"("body": "car, SUV, van, ute, truck, motorbike, bus or other")",
        R"("make": "only if clearly visible, else empty")", R"("model": "only if clearly visible, else empty")",
        R"("plate": "the number plate exactly as written only if clearly legible, else empty")",
        R"("confidence": 0 to 1)"}},
      {"person", "These 2 photos from home security cameras show the same person. ", {R"("description")", R"("confidence": 0 to 1)"}},
      {"", "These 2 photos from home security cameras show the same person. ", {R"("description")"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const std::string p = describePrompt(c.kind, 2);
    EXPECT_TRUE(p.starts_with(c.head)) << p;
    for (const std::string& k : c.keys) EXPECT_NE(p.find(k), std::string::npos) << k;
    EXPECT_TRUE(p.ends_with("}")) << p;
  }
  const std::string person = describePrompt("person", 4);
  EXPECT_NE(person.find("Don't describe the face or body, and never guess age, ethnicity, gender, name or identity."),
            std::string::npos);
  EXPECT_NE(person.find("hi-vis vest"), std::string::npos);
  // The examples themselves stay neutral: the description reader would refuse them.
  for (const std::string& kind : {"person", "vehicle", "animal"})
    for (const char* word : {" man ", " woman ", " young ", " old ", " male "})
      EXPECT_EQ(describePrompt(kind, 1).find(word), std::string::npos) << kind << word;
}

}  // namespace wv::aidescribetest
