// The junk step and the purge of the pictures it took out, through the real AI gateway asking two loopback
// stand-in services (one account each), on a fresh database and media folder with real picture files.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ai/ai.h"
#include "ai/ai_models.h"
#include "base/log.h"
#include "core/settings.h"
#include "fake_time.h"
#include "fakes/fake_ai/fake_ai.h"
#include "people/grid.h"
#include "people/people.h"
#include "store/db.h"
#include "testkit.h"

namespace wv::junktest {

constexpr int64_t kT0 = 1'780'000'000'000;
constexpr int64_t kDay = 86'400'000;
// A sighting taken out: no identity, no refinement.
const std::pair<int64_t, int64_t> kOut{-1, 0};

struct Question {
  std::string account, model, system, prompt;
  std::vector<std::string> pictures;
};

// One ai_decisions row as the tests read it.
struct Row {
  int64_t id = 0, a = 0;
  std::string answer;
  double confidence = 0;
  std::string reason, action, undo, provider;
};

class JunkStep : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("wv-junk-");
    auto opened = OpenDB(dir_);
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);

    claude_.ID = "claude";
    claude_.Kind = "anthropic";
    claude_.Name = "My Claude key";
    claude_.Enabled = true;
    claude_.APIKey = "sk-ant-test";
    claude_.BaseURL = claudeAI_.url();
    gpt_.ID = "gpt";
    gpt_.Kind = "openai";
    gpt_.Name = "My OpenAI key";
    gpt_.Enabled = true;
    gpt_.APIKey = "sk-test";
    gpt_.BaseURL = gptAI_.url() + "/v1";
    settings_ = std::make_shared<Settings>(defaultSettings());
    settings_->AI.Providers = {claude_, gpt_};
    settings_->AI.TrainWith = "plan-both";

    AIServices svc;
    svc.settings = [this] { return std::shared_ptr<const Settings>(settings_); };
    svc.planAccounts = [this] {
      std::lock_guard l(mu_);
      return plans_;
    };
    svc.db = db_.get();
    svc.time = &time_;
    ai_ = std::make_unique<AIManager>(std::move(svc));

    // Wired as the application wires them.
    PeopleServices ps;
    ps.db = db_.get();
    ps.time = &time_;
    ps.media = [this] { return Root(dir_ + "/media"); };
    ps.askModel = [this](const Ctx& ctx, std::string_view account, std::string_view model, std::string_view system,
                         std::string_view prompt, const std::vector<std::string>& pictures) {
      std::function<void()> hook;
      {
        std::lock_guard l(mu_);
        asked_.push_back(
            {std::string(account), std::string(model), std::string(system), std::string(prompt), pictures});
        hook = std::exchange(whileAsking_, nullptr);
      }
      if (hook) hook();
      return ai_->AskModel(ctx, account, model, system, prompt, pictures);
    };
    ps.vendor = [](const AIProvider& account) {
      AIVendorInfo v = aiVendor(&account);
      return aiVendorName{.name = std::move(v.name), .home = v.home};
    };
    ps.secondOpinion = [this](const AIProvider& account) { return ai_->secondOpinion(&account); };
    people_ = std::make_unique<People>(std::move(ps));
    people_->load();
    setLogSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      logs_.emplace_back(line);
    });
  }
  void TearDown() override {
    setLogSink({});
    people_.reset();
    ai_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Both accounts train together, and the owner agreed to send pictures to the second one's vendor.
  void bothPlans(bool consent = true) {
    {
      std::lock_guard l(mu_);
      plans_ = {claude_, gpt_};
    }
    if (consent) people_->giveConsent1(gpt_);
  }

  // A one-colour JPEG of w × h written below the media folder; its path there.
  std::string writePicture(const std::string& name, uint8_t r, uint8_t g, uint8_t b, int w = 320, int h = 240) {
    rgbaPicture p{w, h, {}};
    p.pix.resize(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < p.pix.size(); i += 4) {
      p.pix[i] = r;
      p.pix[i + 1] = g;
      p.pix[i + 2] = b;
      p.pix[i + 3] = 255;
    }
    auto jpeg = encodeJPEG(p, 90);
    EXPECT_TRUE(jpeg);
    return writeBytes(name, jpeg ? *jpeg : "");
  }
  std::string writeBytes(const std::string& name, const std::string& bytes) {
    const std::string rel = "people/person/2026-05-28/" + name;
    std::filesystem::create_directories(dir_ + "/media/people/person/2026-05-28");
    std::ofstream(dir_ + "/media/" + rel, std::ios::binary) << bytes;
    return rel;
  }
  bool fileThere(const std::string& rel) { return std::filesystem::exists(dir_ + "/media/" + rel); }

  int64_t identity(const std::string& kind = "person") {
    auto l = people_->lock();
    auto id = people_->newIdentityLocked(kind, "", "", "", kT0);
    EXPECT_TRUE(id) << id.error().message();
    return id ? *id : 0;
  }
  // A sighting of the identity with these files (paths below the media folder, "" for none), waiting
  // for refinement.
  int64_t sighting(int64_t identity, const std::string& picture, const std::string& closeup = "") {
    auto l = people_->lock();
    auto r = db_->execResult(
        "INSERT INTO sightings(identity, kind, camera, ts, picture, closeup, quality, refine, created) "
        "VALUES(?, 'person', 'door', ?, ?, ?, 0.5, 1, ?)",
        identity, kT0 + (++seq_), picture, closeup, kT0);
    EXPECT_TRUE(r);
    if (identity > 0) people_->afterChangeLocked(identity);
    return r ? r->lastInsertId : 0;
  }
  // A new identity whose only sighting has a picture of that grey; the sighting.
  int64_t lone(uint8_t grey) {
    const int64_t id = identity();
    return sighting(id, writePicture("lone" + std::to_string(seq_ + 1) + ".jpg", grey, grey, grey));
  }

  unitResult junk(const std::vector<int64_t>& ids, std::string_view model = "") {
    return people_->junkUnit(Ctx(), claude_, model, "run1", trainUnit{.IDs = ids, .Kind = "person"});
  }

  std::map<int64_t, Row> rows() {  // by sighting
    std::map<int64_t, Row> out;
    auto r = db_->rows(
        "SELECT sid,id,a,answer,confidence,reason,action,undo,provider FROM ai_decisions WHERE step='junk' "
        "AND run='run1' ORDER BY id");
    EXPECT_TRUE(r);
    while (r && r->next()) {
      int64_t sid = 0;
      Row x;
      EXPECT_TRUE(r->scan(sid, x.id, x.a, x.answer, x.confidence, x.reason, x.action, x.undo, x.provider));
      out[sid] = x;
    }
    return out;
  }
  int64_t count(const std::string& sql) {
    auto r = db_->queryOne<int64_t>(sql);
    return r && *r ? **r : -1;
  }
  // The sighting's identity and refinement mark; (-2, -2) when it is gone.
  std::pair<int64_t, int64_t> where(int64_t sid) {
    auto r = db_->queryOne<int64_t, int64_t>("SELECT identity, refine FROM sightings WHERE id=?", sid);
    return r && *r ? std::pair(std::get<0>(**r), std::get<1>(**r)) : std::pair<int64_t, int64_t>(-2, -2);
  }
  int64_t identityOf(int64_t sid) { return where(sid).first; }

  std::vector<Question> asked() {
    std::lock_guard l(mu_);
    return asked_;
  }
  std::vector<std::string> logs() {
    std::lock_guard l(mu_);
    return logs_;
  }
  void whileAsking(std::function<void()> f) {
    std::lock_guard l(mu_);
    whileAsking_ = std::move(f);
  }

  FakeAIService claudeAI_, gptAI_;
  FakeTime time_{kT0};
  std::string dir_;
  std::unique_ptr<DB> db_;
  std::shared_ptr<Settings> settings_;
  AIProvider claude_, gpt_;
  std::unique_ptr<AIManager> ai_;
  std::unique_ptr<People> people_;
  int64_t seq_ = 0;
  std::mutex mu_;
  std::vector<AIProvider> plans_;
  std::vector<Question> asked_;
  std::vector<std::string> logs_;
  std::function<void()> whileAsking_;
};

TEST(JunkPrompt, KeepsItsSentencesForTheKindAndCount) {
  const std::string q = junkPrompt("vehicle", 3);
  for (const char* want : {
           "3 photos, numbered 1 to 3 in the top-left corner of each",
           "because it thought it showed a vehicle.",
           "For each photo: does it really show a vehicle, even small, partly hidden, blurry or at night?",
           "Trees, plants, shadows, bins, signs, poles, reflections, lights and empty ground are not.",
           R"(Reply {"photos": [{"n": the photo's number, "subject": true or false, "confidence": 0 to 1, )"
           R"("what": "what the photo shows, a few words"}]})",
       })
    EXPECT_NE(q.find(want), std::string::npos) << want << "\nin: " << q;
  EXPECT_NE(junkPrompt("animal", 8).find("show a animal,"), std::string::npos);  // the kind word as it stands
}

TEST_F(JunkStep, AUnitWhosePicturesAllFailToReadAsksNothing) {
  const int64_t id = identity();
  std::vector<int64_t> unit;
  for (int i = 0; i < 4; ++i) unit.push_back(sighting(id, "people/person/2026-05-28/missing" + std::to_string(i) + ".jpg"));
  unit.push_back(sighting(id, writeBytes("garbage.jpg", "not a picture at all")));
  unit.push_back(sighting(id, writeBytes("empty.jpg", "")));
  unit.push_back(sighting(id, ""));
  // Readable, but already taken out.
  unit.push_back(sighting(-1, writePicture("out.jpg", 200, 200, 200)));
  ASSERT_EQ(unit.size(), 8u);

  auto [tally, st] = junk(unit);
  EXPECT_TRUE(st) << st.error().message();
  EXPECT_EQ(tally.calls, 0);
  EXPECT_TRUE(asked().empty());
  EXPECT_TRUE(claudeAI_.received().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM ai_decisions"), 0);
}

TEST_F(JunkStep, ReadablePicturesAreNumberedInRowsOfFourAndTheSureOnesTakenOut) {
  // Eight ids; the third has no file and the seventh no row, so six pictures are numbered 1 to 6.
  const int64_t idA = identity();
  const int64_t s1 = sighting(idA, writePicture("p1.jpg", 250, 0, 0), writePicture("p1big.jpg", 20, 20, 20));
  const int64_t s2 = lone(50);
  const int64_t s3 = sighting(identity(), "people/person/2026-05-28/gone.jpg");
  const int64_t s4 = lone(80);
  const int64_t s5 = lone(110);
  const int64_t s6 = lone(140);
  const int64_t s8 = lone(170);
  const std::vector<int64_t> unit = {s1, s2, s3, s4, s5, s6, 987654, s8};
  const int64_t idOf5 = identityOf(s5), idOf8 = identityOf(s8);

  claudeAI_.say(R"(Sure! {"photos": [
    {"n": 1, "subject": "maybe", "confidence": 0.9, "what": "hard to tell"},
    {"n": 2, "subject": true, "confidence": 0.95, "what": "a person walking"},
    {"n": 4, "subject": false, "confidence": "80%", "what": "a  wheelie   bin"},
    {"n": 5, "subject": false, "confidence": 0.79, "what": "a shadow"},
    {"n": 6, "subject": "no", "confidence": 0.8, "what": "a tree"}]})");
  auto [tally, st] = junk(unit, "claude-test");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tally.calls, 1);
  EXPECT_EQ(tally.junk, 2);

  // The question: one grid of two rows (4 and 2) of 256-pixel cells, in the unit's order.
  const std::vector<Question> qs = asked();
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_EQ(qs[0].account, "claude");
  EXPECT_EQ(qs[0].model, "claude-test");
  EXPECT_EQ(qs[0].system, kSortingInstruction);
  EXPECT_EQ(qs[0].prompt, junkPrompt("person", 6));
  ASSERT_EQ(qs[0].pictures.size(), 1u);
  auto grid = decodeJPEG(qs[0].pictures[0]);
  ASSERT_TRUE(grid);
  const rgbaPicture g = toRGBA(*grid);
  EXPECT_EQ(g.width, 4 * 260 - 4);
  EXPECT_EQ(g.height, 2 * 256 + 4);
  const uint8_t greys[] = {20, 50, 80, 110, 140, 170};  // the close-up, not the picture, of the first
  for (int k = 0; k < 6; ++k) {
    const int x = (k % 4) * 260 + 128, y = (k / 4) * 260 + 128;
    const uint8_t* px = &g.pix[(static_cast<std::size_t>(y) * g.width + x) * 4];
    EXPECT_NEAR(px[0], greys[k], 4) << "photo " << k + 1;
    EXPECT_NEAR(px[1], greys[k], 4) << "photo " << k + 1;
  }
  // Every cell is numbered: the black box of photo 5 right of its digit, at the start of the second row.
  EXPECT_LT(g.pix[(static_cast<std::size_t>(260 + 20) * g.width + 30) * 4], 30);

  // One row per understood answer; 80 % takes a picture out, 0.79 does not.
  std::map<int64_t, Row> got = rows();
  EXPECT_EQ(got.size(), 4u);
  EXPECT_FALSE(got.contains(s1));  // not understood: no answer
  struct Want {
    int64_t sid;
    std::string action;
    double confidence;
    std::string reason;
  };
  for (const Want& w : std::vector<Want>{{s2, "kept", 0.95, "a person walking"},
                                         {s5, "removed", 0.8, "a wheelie bin"},
                                         {s6, "kept", 0.79, "a shadow"},
                                         {s8, "removed", 0.8, "a tree"}}) {
    SCOPED_TRACE(w.sid);
    ASSERT_TRUE(got.contains(w.sid));
    const Row& r = got[w.sid];
    EXPECT_EQ(r.action, w.action);
    EXPECT_DOUBLE_EQ(r.confidence, w.confidence);
    EXPECT_EQ(r.reason, w.reason);
    EXPECT_EQ(r.provider, "Claude");
  }
  EXPECT_EQ(got[s5].answer, R"({"N":4,"Yes":false,"Confidence":0.8,"What":"a wheelie bin"})");
  EXPECT_EQ(got[s5].a, idOf5);
  EXPECT_EQ(got[s2].a, identityOf(s2));
  EXPECT_EQ(got[s2].undo, "null");
  junkUndo u;
  ASSERT_TRUE(json::decode(got[s8].undo, u));
  EXPECT_EQ(u.SID, s8);
  EXPECT_EQ(u.Identity.ID, idOf8);
  EXPECT_EQ(u.Identity.Kind, "person");

  // Taken out: no identity, never refined again; their identities, which had nothing else, are gone.
  EXPECT_EQ(where(s5), kOut);
  EXPECT_EQ(where(s8), kOut);
  EXPECT_FALSE(people_->entry(idOf5));
  EXPECT_FALSE(people_->entry(idOf8));
  EXPECT_EQ(count("SELECT COUNT(*) FROM identities WHERE id IN (" + std::to_string(idOf5) + "," +
                  std::to_string(idOf8) + ")"),
            0);
  for (int64_t s : {s1, s2, s4, s6}) EXPECT_EQ(where(s).second, 1) << s;  // the others as they were
  EXPECT_GT(identityOf(s3), 0);
}

TEST_F(JunkStep, TheOnlyPictureOfAnIdentityTakenOutAndGivenBack) {
  const int64_t x = identity();
  const std::string file = writePicture("rex.jpg", 90, 90, 90);
  const int64_t only = sighting(x, file);
  ASSERT_TRUE(people_->Rename(x, "Postbox Pete"));
  const int64_t y = identity();
  const int64_t out = sighting(y, writePicture("y1.jpg", 60, 60, 60));
  const int64_t stays = sighting(y, writePicture("y2.jpg", 30, 30, 30));

  claudeAI_.say(R"({"photos": [{"n": 1, "subject": false, "confidence": 0.9, "what": "a postbox"},
                                {"n": 2, "subject": false, "confidence": 0.95, "what": "a hedge"}]})");
  auto [tally, st] = junk({only, out});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tally.junk, 2);
  EXPECT_FALSE(people_->entry(x));  // its last picture went, and it with it
  auto left = db_->queryOne<int64_t, int64_t>("SELECT sightings, best FROM identities WHERE id=?", y);
  ASSERT_TRUE(left && *left);
  EXPECT_EQ(**left, std::tuple(int64_t{1}, stays));

  std::map<int64_t, Row> got = rows();
  ASSERT_TRUE(people_->UndoDecision(got[only].id));
  auto e = people_->entry(x);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::tie(e->Name, e->Named), std::tuple("Postbox Pete", true));
  EXPECT_EQ(identityOf(only), x);
  EXPECT_TRUE(fileThere(file));
  EXPECT_EQ(count("SELECT sightings FROM identities WHERE id=" + std::to_string(x)), 1);
}

TEST_F(JunkStep, TheSecondPlanMustAgreeBeforeAPictureLeaves) {
  bothPlans();
  std::vector<int64_t> unit;
  for (uint8_t g : {40, 80, 120, 160, 200}) unit.push_back(lone(g));
  claudeAI_.say(R"({"photos": [
    {"n": 1, "subject": false, "confidence": 0.9, "what": "a bin"},
    {"n": 2, "subject": false, "confidence": 0.95, "what": "a tree"},
    {"n": 3, "subject": false, "confidence": 0.85, "what": "a pole"},
    {"n": 4, "subject": false, "confidence": 0.5, "what": "a dark shape"},
    {"n": 5, "subject": true, "confidence": 0.9, "what": "a person"}]})");
  gptAI_.say(R"({"photos": [
    {"n": 1, "subject": false, "confidence": 0.8, "what": "bin"},
    {"n": 2, "subject": true, "confidence": 0.7, "what": "someone behind a tree"},
    {"n": 3, "subject": false, "confidence": 0.6, "what": "pole"},
    {"n": 5, "subject": false, "confidence": 0.9, "what": "a coat on a hook"}]})");
  auto [tally, st] = junk(unit, "claude-test");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tally.calls, 2);
  EXPECT_EQ(tally.junk, 1);

  const std::vector<Question> qs = asked();
  ASSERT_EQ(qs.size(), 2u);
  EXPECT_EQ(qs[1].account, "gpt");
  EXPECT_EQ(qs[1].model, "");  // its own
  EXPECT_EQ(qs[1].system, kSortingInstruction);
  EXPECT_EQ(qs[1].prompt, qs[0].prompt);
  EXPECT_EQ(qs[1].pictures, qs[0].pictures);

  std::map<int64_t, Row> got = rows();
  ASSERT_EQ(got.size(), 5u);
  ASSERT_EQ(ai_->trainName(&claude_), "Claude + ChatGPT");  // the training display name, as the run shows it
  for (const auto& [sid, r] : got) EXPECT_EQ(r.provider, "Claude + ChatGPT") << sid;
  EXPECT_EQ(got[unit[0]].action, "removed");
  EXPECT_DOUBLE_EQ(got[unit[0]].confidence, 0.9);
  EXPECT_EQ(identityOf(unit[0]), -1);
  for (int k : {1, 2, 3}) {
    SCOPED_TRACE(k + 1);
    const Row& r = got[unit[k]];
    EXPECT_EQ(r.action, "kept");
    EXPECT_DOUBLE_EQ(r.confidence, 0);
    EXPECT_TRUE(r.reason.ends_with(" (ChatGPT didn't agree: kept)")) << r.reason;
    EXPECT_GT(identityOf(unit[k]), 0);
  }
  EXPECT_EQ(got[unit[1]].reason, "a tree (ChatGPT didn't agree: kept)");
  EXPECT_EQ(got[unit[1]].answer,
            R"js({"N":2,"Yes":false,"Confidence":0,"What":"a tree (ChatGPT didn't agree: kept)"})js");
  // The first plan's yes stands: the second can keep a picture, never take one out.
  EXPECT_EQ(got[unit[4]].action, "kept");
  EXPECT_EQ(got[unit[4]].reason, "a person");
  EXPECT_DOUBLE_EQ(got[unit[4]].confidence, 0.9);
}

TEST_F(JunkStep, WithoutAUsableSecondOpinionNothingLeaves) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string firstSays;
    int calls, junk;
    std::string provider;
    bool vetoed;  // the first's sure "no" was kept with the veto's words
    std::string log;
  };
  const std::string sure = R"({"photos": [{"n": 1, "subject": false, "confidence": 0.9, "what": "a bin"},
                                           {"n": 2, "subject": false, "confidence": 0.3, "what": "a cat?"}]})";
  const std::vector<Case> cases = {
      {"the second plan fails", [&] { bothPlans(); gptAI_.script({.status = 500, .body = "down"}); }, sure, 1, 0,
       "Claude + ChatGPT", true, "people training: second opinion from ChatGPT: 500 Internal Server Error: down"},
      {"the second plan's reply can't be read", [&] { bothPlans(); gptAI_.say("no idea"); }, sure, 2, 0,
       "Claude + ChatGPT", true, ""},
      {"nothing sure to check", [&] { bothPlans(); },
       R"({"photos": [{"n": 1, "subject": false, "confidence": 0.79, "what": "a bin"}]})", 1, 0, "Claude", false, ""},
      {"no consent for the second vendor", [&] { bothPlans(false); }, sure, 1, 1, "Claude", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(db_->exec("DELETE FROM docs WHERE kind='people' AND id='aiconsent'"));
    {
      std::lock_guard l(mu_);
      plans_.clear();
      logs_.clear();
    }
    claudeAI_.clear();
    gptAI_.clear();
    c.arrange();
    claudeAI_.say(c.firstSays);
    const std::vector<int64_t> unit = {lone(70), lone(140)};
    auto [tally, st] = junk(unit);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(tally.calls, c.calls);
    EXPECT_EQ(tally.junk, c.junk);
    std::map<int64_t, Row> got = rows();
    ASSERT_TRUE(got.contains(unit[0]));
    const Row& r = got[unit[0]];
    EXPECT_EQ(r.provider, c.provider);
    if (c.vetoed) {
      EXPECT_EQ(r.action, "kept");
      EXPECT_DOUBLE_EQ(r.confidence, 0);
      EXPECT_EQ(r.reason, "a bin (ChatGPT didn't agree: kept)");
      EXPECT_EQ(got[unit[1]].reason, "a cat? (ChatGPT didn't agree: kept)");
      EXPECT_GT(identityOf(unit[0]), 0);
    }
    const std::vector<std::string> l = logs();
    if (c.log.empty()) {
      EXPECT_TRUE(l.empty()) << l.front();
    } else {
      ASSERT_EQ(l.size(), 1u);
      EXPECT_NE(l[0].find(c.log), std::string::npos) << l[0];
    }
  }
}

TEST_F(JunkStep, FailedQuestionsAndUnreadableRepliesLogNothing) {
  struct Case {
    std::string name;
    FakeAIReply reply;
    int calls;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"the service fails", {.status = 500, .body = "overloaded"}, 0, "500 Internal Server Error: overloaded"},
      {"no JSON", {.body = FakeAIService::messagesAnswer("I can't see any photos.")}, 1,
       "the AI didn't return the expected format"},
      {"no photos list", {.body = FakeAIService::messagesAnswer(R"({"photo": 1})")}, 1,
       "the AI didn't answer per photo"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<int64_t> unit = {lone(100)};
    claudeAI_.script(c.reply);
    auto [tally, st] = junk(unit);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_EQ(tally.calls, c.calls);
    EXPECT_EQ(tally.junk, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM ai_decisions"), 0);
    EXPECT_GT(identityOf(unit[0]), 0);
  }
}

TEST_F(JunkStep, ARemovalThatCantBeMadeIsLoggedAsKept) {
  // One picture whose identity row can't be read any more, one whose sighting can't be written.
  const int64_t orphan = lone(60), stuck = lone(120);
  ASSERT_TRUE(db_->exec("DELETE FROM identities WHERE id=?", identityOf(orphan)));
  ASSERT_TRUE(db_->exec("CREATE TRIGGER junk_stuck BEFORE UPDATE OF identity ON sightings WHEN OLD.id=" +
                        std::to_string(stuck) + " BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END"));
  const int64_t stuckID = identityOf(stuck);
  claudeAI_.say(R"({"photos": [{"n": 1, "subject": false, "confidence": 0.9, "what": "a bin"},
                                {"n": 2, "subject": false, "confidence": 0.9, "what": "a gnome"}]})");
  auto [tally, st] = junk({orphan, stuck});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tally.junk, 0);
  std::map<int64_t, Row> got = rows();
  for (int64_t sid : {orphan, stuck}) {
    SCOPED_TRACE(sid);
    ASSERT_TRUE(got.contains(sid));
    EXPECT_EQ(got[sid].action, "kept");
    EXPECT_EQ(got[sid].undo, "null");
    EXPECT_GT(identityOf(sid), 0);
  }
  EXPECT_EQ(count("SELECT sightings FROM identities WHERE id=" + std::to_string(stuckID)), 1);
  const std::vector<std::string> l = logs();
  ASSERT_EQ(l.size(), 1u);
  EXPECT_NE(l[0].find("people training: taking out picture " + std::to_string(stuck) + ": disk I/O error"),
            std::string::npos)
      << l[0];
}

TEST_F(JunkStep, NoLockWhileAskingAndAPictureGoneMeanwhileIsDropped) {
  const int64_t gone = lone(60), renamed = lone(120);
  const int64_t id = identityOf(renamed);
  // While the question is out, the owner renames one identity and deletes the other picture through the
  // people manager: both would wait for ever if the step held People's lock.
  whileAsking([&] {
    auto owner = std::async(std::launch::async, [&] {
      EXPECT_TRUE(people_->DeleteSighting(gone));
      EXPECT_TRUE(people_->Rename(id, "Garden gnome"));
    });
    if (owner.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      // The owner's calls wait for the lock the step holds: say so and end, rather than hang for ever.
      ADD_FAILURE() << "the junk step held People's lock while it asked the AI";
      std::fflush(nullptr);
      std::_Exit(1);
    }
  });
  claudeAI_.say(R"({"photos": [{"n": 1, "subject": false, "confidence": 0.9, "what": "a bin"},
                                {"n": 2, "subject": false, "confidence": 0.9, "what": "a gnome"}]})");
  auto [tally, st] = junk({gone, renamed});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tally.calls, 1);
  EXPECT_EQ(tally.junk, 1);
  std::map<int64_t, Row> got = rows();
  EXPECT_FALSE(got.contains(gone));
  ASSERT_TRUE(got.contains(renamed));
  EXPECT_EQ(got[renamed].action, "removed");
  junkUndo u;
  ASSERT_TRUE(json::decode(got[renamed].undo, u));
  EXPECT_EQ(u.Identity.Name, "Garden gnome");  // the identity as it was when the answer was applied
}

TEST_F(JunkStep, PurgeDeletesPicturesThirtyDaysAfterTheirRemoval) {
  const std::string fileOld = writePicture("old.jpg", 40, 40, 40), fileNew = writePicture("new.jpg", 80, 80, 80),
                    fileBack = writePicture("back.jpg", 120, 120, 120);
  const int64_t old = sighting(identity(), fileOld);
  const int64_t recent = sighting(identity(), fileNew);
  const int64_t back = sighting(identity(), fileBack);
  claudeAI_.say(R"({"photos": [{"n": 1, "subject": false, "confidence": 0.9, "what": "a bin"},
                                {"n": 2, "subject": false, "confidence": 0.9, "what": "a bush"}]})");
  ASSERT_TRUE(junk({old}).second);
  time_.advance(2 * kDay);
  ASSERT_TRUE(junk({recent, back}).second);
  std::map<int64_t, Row> got = rows();
  ASSERT_TRUE(people_->UndoDecision(got[back].id));
  ASSERT_GT(identityOf(back), 0);

  time_.advanceTo(kT0 + 31 * kDay);  // the first removal is 31 days old, the second 29
  people_->purgeJunk(Ctx());
  EXPECT_EQ(identityOf(old), -2);
  EXPECT_FALSE(fileThere(fileOld));
  EXPECT_EQ(identityOf(recent), -1);
  EXPECT_TRUE(fileThere(fileNew));
  EXPECT_GT(identityOf(back), 0);
  Status undoOld = people_->UndoDecision(got[old].id);
  ASSERT_FALSE(undoOld);
  EXPECT_EQ(undoOld.error().message(), "the photo is gone");

  time_.advanceTo(kT0 + 40 * kDay);
  people_->purgeJunk(Ctx());
  EXPECT_EQ(identityOf(recent), -2);
  EXPECT_FALSE(fileThere(fileNew));
  EXPECT_GT(identityOf(back), 0);  // given back: never purged
  EXPECT_TRUE(fileThere(fileBack));
}

}  // namespace wv::junktest
