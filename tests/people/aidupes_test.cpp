// Duplicate judging by an AI on a fresh database: the question made of two identities, the answers
// applied at and around their thresholds, the questions put through the real AI gateway to a loopback
// stand-in service (with and without a second plan), no lock held while the AI thinks, and the automatic
// check on an injected wait and clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai.h"
#include "base/log.h"
#include "core/settings.h"
#include "fakes/fake_ai/fake_ai.h"
#include "media/picture.h"
#include "people/grid.h"
#include "people/people.h"
#include "people_rig.h"
#include "store/db.h"

namespace wv::peopletest {
namespace {

// A people store whose comparisons of two identities give what the test sets.
class AIDupPeople : public People {
 public:
  using People::People;
  pairSignals sims{.Face = 0.35, .Score = 0.35, .How = "face", .OK = true};  // a maybe, not a sure
  pairSignals compareGroups(const std::string&, const std::vector<exemplar>&, const std::vector<exemplar>&,
                            const matchParams&) override {
    return sims;
  }
};

struct AIDupAsked {
  std::string account, model, system, prompt;
  std::size_t pictures = 0;
};

// The store with its AI questions going through the real gateway to the stand-in service: the training
// account "claude" (Anthropic), and "gpt" (OpenAI) as the second plan when `both` is set.
struct AIDupRig : PeopleRig {
  FakeAIService service;
  std::shared_ptr<Settings> settings = std::make_shared<Settings>(defaultSettings());
  std::unique_ptr<AIManager> ai;
  AIProvider claude, gpt;
  AIDupPeople* pp = nullptr;

  // What the test switches.
  std::atomic<bool> both{false}, noAccount{false}, home{true};
  std::mutex mu;
  std::vector<AIDupAsked> asked;             // guarded by mu
  std::vector<std::string> published;  // guarded by mu
  std::vector<Duration> waits;          // the AI check's waits, guarded by mu
  std::condition_variable_any cv;

  AIDupRig() {
    claude.ID = "claude";
    claude.Kind = "anthropic";
    claude.Name = "My Claude key";
    claude.APIKey = "sk-ant-test";
    claude.BaseURL = service.url();
    claude.Enabled = true;
    gpt.ID = "gpt";
    gpt.Kind = "openai";
    gpt.Name = "My OpenAI key";
    gpt.APIKey = "sk-test";
    gpt.BaseURL = service.url() + "/v1";
    gpt.Enabled = true;
    settings->AI.Providers = {claude, gpt};
    AIServices as;
    as.settings = [this] { return std::shared_ptr<const Settings>(settings); };
    as.db = db.get();
    as.time = &time;
    ai = std::make_unique<AIManager>(std::move(as));

    PeopleServices s = services();
    keepEventsInMemory(s);
    s.askModel = [this](const Ctx& ctx, std::string_view account, std::string_view model, std::string_view system,
                        std::string_view prompt, const std::vector<std::string>& pictures) {
      {
        std::lock_guard l(mu);
        asked.push_back({std::string(account), std::string(model), std::string(system), std::string(prompt),
                         pictures.size()});
      }
      return ai->AskModel(ctx, account, model, system, prompt, pictures);
    };
    s.provider = [this](std::string_view id) -> Result<AIProvider> {
      if (noAccount) return fail("no AI account is connected (Settings › AI)");
      return ai->provider(id);
    };
    s.forJob = [](std::string_view) { return std::string("claude"); };
    s.vendor = [this](const AIProvider& a) {
      return aiVendorName{.name = a.Kind == "anthropic" ? "Anthropic" : "OpenAI", .home = home.load()};
    };
    s.secondOpinion = [this](const AIProvider& a) -> std::optional<AIProvider> {
      if (!both || a.ID == gpt.ID) return std::nullopt;
      return gpt;
    };
    s.trainName = [this](const AIProvider& a) {
      return both && a.ID != gpt.ID ? aiShortName(&a) + " + " + aiShortName(&gpt) : aiShortName(&a);
    };
    s.publish = [this](std::string_view type, std::string_view data) {
      std::lock_guard l(mu);
      published.push_back(std::string(type) + "|" + std::string(data));
    };
    s.sleep = [this](const Ctx& ctx, Duration d) {
      {
        std::lock_guard l(mu);
        waits.push_back(d);
      }
      cv.notify_all();
      return !ctx.done();
    };
    auto p = std::make_unique<AIDupPeople>(std::move(s));
    pp = p.get();
    people = std::move(p);
    people->load();
  }
  ~AIDupRig() { people.reset(); }

  // An identity of the kind with n sightings, each with a small JPEG picture; named when a name is given.
  int64_t withPhotos(int n, const std::string& kind = "person", const std::string& name = "") {
    const int64_t id = newIdentity(kind);
    for (int i = 0; i < n; ++i) {
      Sighting s = sight(id, kT0 + i * 1000, {}, 0.5, kind);
      rgbaPicture pic{40 + 8 * i, 60, {}};
      pic.pix.assign(static_cast<std::size_t>(pic.width) * pic.height * 4, static_cast<uint8_t>(60 + 20 * i));
      auto jpeg = encodeJPEG(pic, 80);
      EXPECT_TRUE(jpeg);
      const std::string rel = "people/t/s" + std::to_string(s.ID) + ".jpg";
      std::filesystem::create_directories(media + "/people/t");
      std::ofstream(media + "/" + rel, std::ios::binary) << *jpeg;
      EXPECT_TRUE(db->exec("UPDATE sightings SET picture=? WHERE id=?", rel, s.ID));
    }
    if (!name.empty()) {
      EXPECT_TRUE(people->Rename(id, name));
    }
    return id;
  }

  int64_t suggest(int64_t a, int64_t b, const std::string& state = "open") {
    auto r = db->execResult("INSERT INTO identity_suggestions(a,b,score,state,created) VALUES(?,?,0.3,?,?)", a, b,
                            state, kT0);
    EXPECT_TRUE(r);
    return r ? r->lastInsertId : 0;
  }

  template <class... A>
  int64_t count(const std::string& sql, const A&... args) {
    auto r = db->queryOne<int64_t>(sql, args...);
    return r && *r ? **r : -1;
  }
  template <class... A>
  std::string text(const std::string& sql, const A&... args) {
    auto r = db->queryOne<std::string>(sql, args...);
    return r && *r ? **r : "<none>";
  }
  bool exists(int64_t id) { return count("SELECT COUNT(*) FROM identities WHERE id=?", id) == 1; }

  static std::string reply(bool same, double conf, const std::string& reason) {
    return json::encode(sameAnswer{.Same = same, .Confidence = conf, .Reason = reason});
  }
  std::vector<AIDupAsked> questions() {
    std::lock_guard l(mu);
    return asked;
  }
};

// ---- The question ----

TEST(PairQuestion, OrderFlagsAndGrid) {
  AIDupRig r;
  const int64_t few = r.withPhotos(2), many = r.withPhotos(4), named = r.withPhotos(1, "person", "Ann");
  const int64_t same1 = r.withPhotos(2), same2 = r.withPhotos(2);
  struct Case {
    const char* name;
    int64_t a, b, wantA, wantB;
  };
  const Case cases[] = {
      {"the one seen less often is merged away", many, few, few, many},
      {"already in order", few, many, few, many},
      {"the named one is kept, whichever side it was on", named, many, many, named},
      {"the named one as b", many, named, many, named},
      {"a tie keeps the order given", same2, same1, same2, same1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = r.people->pairQuestion(c.a, c.b);
    ASSERT_TRUE(q) << q.error().message();
    ASSERT_TRUE(*q);
    EXPECT_EQ((*q)->A, c.wantA);
    EXPECT_EQ((*q)->B, c.wantB);
    EXPECT_EQ((*q)->Kind, "person");
  }

  // Up to 3 photos on top, a red bar, up to 3 below: at most 3 cells wide, two rows.
  auto q = r.people->pairQuestion(many, few);
  ASSERT_TRUE(q && *q);
  auto grid = decodeJPEG((*q)->Grid);
  ASSERT_TRUE(grid) << grid.error().message();
  EXPECT_EQ(grid->width, 3 * (kGridCell + 4) - 4);
  EXPECT_EQ(grid->height, 2 * kGridCell + 12);
  EXPECT_EQ((*q)->Sims.Score, 0.35);

  // The flags follow the levels of the deciding signal (defaults: face 0.40/0.30, look 0.52/0.42, car
  // 0.88/0.80, pet 0.75/0.62; a plate or a group only at 1, never a maybe).
  const int64_t car1 = r.withPhotos(1, "vehicle"), car2 = r.withPhotos(1, "vehicle");
  const int64_t pet1 = r.withPhotos(1, "animal"), pet2 = r.withPhotos(1, "animal");
  struct Flags {
    const char* name;
    int64_t a, b;
    pairSignals sims;
    bool sure, maybe;
  };
  const Flags flags[] = {
      {"face, sure", few, many, {.Score = 0.40, .How = "face", .OK = true}, true, true},
      {"face, maybe", few, many, {.Score = 0.30, .How = "face", .OK = true}, false, true},
      {"face, neither", few, many, {.Score = 0.29, .How = "face", .OK = true}, false, false},
      {"a person's look", few, many, {.Score = 0.45, .How = "look", .OK = true}, false, true},
      {"a car by its look", car1, car2, {.Score = 0.85, .How = "car", .OK = true}, false, true},
      {"a pet", pet1, pet2, {.Score = 0.76, .How = "pet", .OK = true}, true, true},
      {"a face on a car still counts as a face", car1, car2, {.Score = 0.41, .How = "face", .OK = true}, true, true},
      {"a plate at 1", car1, car2, {.Score = 1, .How = "plate", .OK = true}, true, false},
      {"a plate below 1", car1, car2, {.Score = 0.99, .How = "plate", .OK = true}, false, false},
      {"a group below 1", pet1, pet2, {.Score = 0.9, .How = "group", .OK = true}, false, false},
  };
  for (const Flags& c : flags) {
    SCOPED_TRACE(c.name);
    r.pp->sims = c.sims;
    auto fq = r.people->pairQuestion(c.a, c.b);
    ASSERT_TRUE(fq && *fq);
    EXPECT_EQ((*fq)->Sure, c.sure);
    EXPECT_EQ((*fq)->Maybe, c.maybe);
  }
}

TEST(PairQuestion, NoQuestionWhenItCantBeAsked) {
  AIDupRig r;
  const int64_t a = r.withPhotos(2), b = r.withPhotos(2);
  const int64_t ann = r.withPhotos(1, "person", "Ann"), bob = r.withPhotos(1, "person", "Bob");
  const int64_t car = r.withPhotos(1, "vehicle"), bare = r.newIdentity();
  r.sight(bare, kT0);  // a sighting without a picture
  const int64_t told = r.withPhotos(1), apart = r.withPhotos(1);
  r.suggest(apart, told, "no");  // the owner said no, in the other order
  const int64_t aiNo1 = r.withPhotos(1), aiNo2 = r.withPhotos(1);
  ASSERT_TRUE(r.db->exec("INSERT INTO match_pairs(kind,a,b,sid,label,source,weight,score,how,created) "
                         "VALUES('person',?,?,0,'different','ai',0.45,0.3,'face',?)",
                         aiNo1, aiNo2, kT0));

  struct Case {
    const char* name;
    int64_t a, b;
    pairSignals sims;
  };
  const pairSignals ok{.Score = 0.35, .How = "face", .OK = true};
  const Case cases[] = {
      {"an unknown identity", a, 999, ok},
      {"the same identity twice", a, a, ok},
      {"different kinds", a, car, ok},
      {"both named by the owner", ann, bob, ok},
      {"the comparison did not work", a, b, {.Score = 0.9, .How = "face", .OK = false}},
      {"known to be different", told, apart, ok},
      {"one side without a picture", a, bare, ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r.pp->sims = c.sims;
    auto q = r.people->pairQuestion(c.a, c.b);
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_FALSE(*q);
  }
  // The AI's own "different" does not keep a pair from being asked again.
  r.pp->sims = ok;
  auto q = r.people->pairQuestion(aiNo1, aiNo2);
  ASSERT_TRUE(q);
  EXPECT_TRUE(*q);
}

// ---- Applying an answer ----

TEST(ApplyPairAnswer, ThresholdsActionsAndLabelledPairs) {
  struct Case {
    const char* name;
    bool sure, maybe;
    sameAnswer answer;
    bool openQuestion;      // an open "Is this …?" question of the pair (in the order b, a) beforehand
    bool knownDifferent;    // the owner said they are different
    std::string wantAction;
    std::string wantLabel;  // the labelled pair recorded ("" for none)
    double wantWeight;
    std::string wantState;  // the question's state afterwards ("" when there is none)
    std::string wantReason;  // its reason afterwards
  };
  const Case cases[] = {
      {"same at 0.9 with the maybe flag merges", false, true, {true, 0.9, "same coat"}, true, false, "merged", "same",
       0.45, "", ""},
      {"same at 0.9 with the sure flag merges", true, true, {true, 0.97, "same face"}, false, false, "merged", "same",
       0.485, "", ""},
      {"same at 0.89 asks the owner", false, true, {true, 0.89, "same coat"}, true, false, "suggested", "same", 0.445,
       "open", "AI: same coat"},
      {"same at 0.95 without a flag asks the owner", false, false, {true, 0.95, "same hat"}, false, false, "suggested",
       "same", 0.475, "open", "AI: same hat"},
      {"a sure same on a pair known apart only asks", true, true, {true, 0.95, "same hat"}, false, true, "suggested",
       "same", 0.475, "open", "AI: same hat"},
      {"a same without a reason", false, false, {true, 0.7, ""}, true, false, "suggested", "same", 0.35, "open",
       "AI: looks like the same one"},
      {"different at 0.85 closes the question", true, true, {false, 0.85, "other shoes"}, true, false, "different",
       "different", 0.425, "ai-no", "AI: other shoes"},
      {"different at 0.84 changes no question", true, true, {false, 0.84, "other shoes"}, true, false, "none",
       "different", 0.42, "open", ""},
      {"same at 0.5 records nothing", true, true, {true, 0.5, "maybe"}, true, false, "none", "", 0, "open", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AIDupRig r;
    const int64_t a = r.withPhotos(1), b = r.withPhotos(2);
    int64_t sugg = c.openQuestion ? r.suggest(b, a) : 0;
    if (c.knownDifferent)
      ASSERT_TRUE(r.db->exec("INSERT INTO match_pairs(kind,a,b,sid,label,source,weight,score,how,created) "
                             "VALUES('person',?,?,0,'different','split',1,0.3,'face',?)",
                             b, a, kT0));
    const pairQuestion q{.A = a, .B = b, .Kind = "person", .Grid = "jpeg",
                         .Sims = {.Face = 0.35, .Score = 0.35, .How = "face", .OK = true},
                         .Sure = c.sure, .Maybe = c.maybe};
    auto [tally, st] = r.people->applyPairAnswer(q, c.answer, "run1", "Claude");
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(tally.calls, 0);
    EXPECT_EQ(tally.merged, c.wantAction == "merged");
    EXPECT_EQ(tally.suggested, c.wantAction == "suggested");
    EXPECT_EQ(tally.different, c.wantAction == "different");

    // The labelled pair, A first, with the question's similarity.
    const int64_t pairs = r.count("SELECT COUNT(*) FROM match_pairs WHERE source='ai'");
    EXPECT_EQ(pairs, c.wantLabel.empty() ? 0 : 1);
    if (!c.wantLabel.empty()) {
      EXPECT_EQ(r.text("SELECT label FROM match_pairs WHERE source='ai' AND a=? AND b=?", a, b), c.wantLabel);
      auto w = r.db->queryOne<double, double, std::string>(
          "SELECT weight,face,how FROM match_pairs WHERE source='ai'");
      ASSERT_TRUE(w && *w);
      EXPECT_NEAR(std::get<0>(**w), c.wantWeight, 1e-9);
      EXPECT_DOUBLE_EQ(std::get<1>(**w), 0.35);
      EXPECT_EQ(std::get<2>(**w), "face");
    }

    // The merge took A into B; otherwise both are there.
    EXPECT_EQ(r.exists(a), c.wantAction != "merged");
    EXPECT_TRUE(r.exists(b));

    // The question of the pair.
    if (c.wantAction == "merged") {
      // The question went with the identity merged away.
      EXPECT_EQ(r.count("SELECT COUNT(*) FROM identity_suggestions"), 0);
    } else if (c.openQuestion) {
      EXPECT_EQ(r.text("SELECT state FROM identity_suggestions WHERE id=?", sugg), c.wantState);
      EXPECT_EQ(r.text("SELECT reason FROM identity_suggestions WHERE id=?", sugg), c.wantReason);
      EXPECT_EQ(r.count("SELECT COUNT(*) FROM identity_suggestions"), 1);  // nothing added beside it
    } else if (c.wantState.empty()) {
      EXPECT_EQ(r.count("SELECT COUNT(*) FROM identity_suggestions"), 0);
    } else {
      // A new question (A, B) with the pair's score.
      auto row = r.db->queryOne<int64_t, int64_t, double, std::string, int64_t, std::string>(
          "SELECT a,b,score,state,created,reason FROM identity_suggestions");
      ASSERT_TRUE(row && *row);
      EXPECT_EQ(**row, std::make_tuple(a, b, 0.35, c.wantState, kT0, c.wantReason));
    }

    // One decision row with the answer as given.
    auto d = r.db->queryOne<std::string, std::string, int64_t, int64_t, std::string, double, std::string,
                            std::string, std::string>(
        "SELECT run,step,a,b,answer,confidence,reason,action,provider FROM ai_decisions");
    ASSERT_TRUE(d && *d);
    EXPECT_EQ(**d, std::make_tuple(std::string("run1"), std::string("dupes"), a, b, json::encode(c.answer),
                                   c.answer.Confidence, c.answer.Reason, c.wantAction, std::string("Claude")));
    const std::string undo = r.text("SELECT undo FROM ai_decisions");
    if (c.wantAction == "different") {
      EXPECT_EQ(undo, "{\"suggestions\":[" + std::to_string(sugg) + "]}");
    } else if (c.wantAction == "merged") {
      EXPECT_NE(undo.find("\"from\":{\"id\":" + std::to_string(a)), std::string::npos) << undo;
    } else {
      EXPECT_EQ(undo, "null");
    }
  }
}

TEST(ApplyPairAnswer, AQuestionTheOwnerAnsweredMeanwhileIsNotAskedAgain) {
  AIDupRig r;
  const int64_t a = r.withPhotos(1), b = r.withPhotos(2);
  // The question stood the other way round, and the owner said no while the AI was thinking.
  const int64_t sugg = r.suggest(b, a);
  ASSERT_TRUE(r.db->exec("UPDATE identity_suggestions SET state='no' WHERE id=?", sugg));
  const pairQuestion q{.A = a, .B = b, .Kind = "person", .Grid = "jpeg",
                       .Sims = {.Face = 0.35, .Score = 0.35, .How = "face", .OK = true}};
  auto [tally, st] = r.people->applyPairAnswer(q, sameAnswer{true, 0.8, "same coat"}, "run1", "Claude");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM identity_suggestions"), 1);
  EXPECT_EQ(r.text("SELECT state FROM identity_suggestions WHERE id=?", sugg), "no");
}

TEST(ApplyPairAnswer, AMergeKeepsTheNamedOneAndCanBeUndone) {
  AIDupRig r;
  const int64_t a = r.withPhotos(3), b = r.withPhotos(1, "person", "Ann");
  r.suggest(a, b);
  auto q = r.people->pairQuestion(a, b);
  ASSERT_TRUE(q && *q);
  EXPECT_EQ((*q)->A, a);  // the unnamed one goes, though seen more often
  EXPECT_EQ((*q)->B, b);
  auto [tally, st] = r.people->applyPairAnswer(**q, {true, 0.93, "same coat"}, "run1", "Claude");
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tally.merged, 1);
  EXPECT_FALSE(r.exists(a));
  EXPECT_EQ(r.people->NameOf(b), "Ann");
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM sightings WHERE identity=?", b), 4);

  // The decision takes the merge back.
  const int64_t dec = r.count("SELECT id FROM ai_decisions WHERE action='merged'");
  ASSERT_TRUE(r.people->UndoDecision(dec));
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM sightings WHERE identity=?", b), 1);
}

// ---- Asking the AI ----

TEST(JudgePair, AsksWithTheGridAndAppliesTheAnswer) {
  AIDupRig r;
  const int64_t a = r.withPhotos(1), b = r.withPhotos(2);
  r.suggest(a, b);
  r.service.say(r.reply(true, 0.8, "same   red coat"));
  auto [tally, st] = r.people->judgePair(Ctx(), r.claude, "", "run1", a, b);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(tally.calls, 1);
  EXPECT_EQ(tally.suggested, 1);
  const auto qs = r.questions();
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_EQ(qs[0].account, "claude");
  EXPECT_EQ(qs[0].model, "");
  EXPECT_EQ(qs[0].system, kSortingInstruction);
  EXPECT_EQ(qs[0].prompt, samePrompt("person"));
  EXPECT_EQ(qs[0].pictures, 1u);
  ASSERT_EQ(r.service.received().size(), 1u);
  EXPECT_NE(r.service.received()[0].body.find("image/jpeg"), std::string::npos);
  EXPECT_EQ(r.text("SELECT reason FROM identity_suggestions WHERE a=?", a), "AI: same red coat");
  EXPECT_EQ(r.text("SELECT provider FROM ai_decisions"), "Claude");

  // The model asked for goes with the question.
  r.service.say(r.reply(false, 0.3, "unsure"));
  auto [t2, st2] = r.people->judgePair(Ctx(), r.claude, "claude-x", "run1", a, b);
  ASSERT_TRUE(st2);
  EXPECT_EQ(r.questions().back().model, "claude-x");
}

TEST(JudgePair, NothingAskedFailuresAndUnreadableReplies) {
  AIDupRig r;
  const int64_t a = r.withPhotos(1), b = r.withPhotos(1);
  const int64_t ann = r.withPhotos(1, "person", "Ann"), bob = r.withPhotos(1, "person", "Bob");

  // No question: nothing asked, nothing counted.
  auto [t0, s0] = r.people->judgePair(Ctx(), r.claude, "", "run1", ann, bob);
  EXPECT_TRUE(s0);
  EXPECT_EQ(t0.calls, 0);
  EXPECT_TRUE(r.service.received().empty());

  // The AI fails: its error, an empty tally, no decision.
  r.service.script({.status = 500, .body = "down"});
  auto [t1, s1] = r.people->judgePair(Ctx(), r.claude, "", "run1", a, b);
  ASSERT_FALSE(s1);
  EXPECT_EQ(t1.calls, 0);
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM ai_decisions"), 0);

  // A reply that holds no JSON object: a decision "none" with the reply as its answer.
  const std::string longReply = "I think they might be the same. " + std::string(400, 'x');
  r.service.say(longReply);
  auto [t2, s2] = r.people->judgePair(Ctx(), r.claude, "", "run1", a, b);
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().message(), "the AI didn't return the expected format");
  EXPECT_EQ(t2.calls, 1);
  EXPECT_EQ(t2.merged + t2.suggested + t2.different, 0);
  auto d = r.db->queryOne<std::string, int64_t, int64_t, std::string, double, std::string, std::string, std::string>(
      "SELECT step,a,b,answer,confidence,reason,action,provider FROM ai_decisions");
  ASSERT_TRUE(d && *d);
  EXPECT_EQ(**d, std::make_tuple(std::string("dupes"), a, b, json::encode(longReply.substr(0, 300) + "\u2026"), 0.0,
                                 std::string("The answer couldn't be read"), std::string("none"),
                                 std::string("My Claude key")));
  EXPECT_TRUE(r.exists(a));
}

TEST(JudgePair, TheSecondPlan) {
  struct Case {
    const char* name;
    FakeAIReply second;      // the second plan's answer (the first says same at 0.95)
    std::string wantAction;
    int wantCalls;
    double wantConfidence;
    std::string wantReason;
  };
  const Case cases[] = {
      {"it agrees: the lower confidence", {.body = FakeAIService::chatAnswer(AIDupRig::reply(true, 0.92, "same bag"))},
       "merged", 2, 0.92, "same face (ChatGPT agrees)"},
      {"it disagrees: the owner is asked", {.body = FakeAIService::chatAnswer(AIDupRig::reply(false, 0.9, "other shoes"))},
       "suggested", 2, 0.6, "Claude says the same (same face), ChatGPT says different (other shoes)"},
      {"it fails: a sure answer loses its sureness", {.status = 500, .body = "down"}, "suggested", 1, 0.6,
       "same face"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AIDupRig r;
    r.both = true;
    const int64_t a = r.withPhotos(1), b = r.withPhotos(1);
    r.service.script({.body = FakeAIService::messagesAnswer(r.reply(true, 0.95, "same face"))});
    r.service.script(c.second);
    auto [tally, st] = r.people->judgePair(Ctx(), r.claude, "", "run1", a, b);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(tally.calls, c.wantCalls);
    EXPECT_EQ(tally.merged, c.wantAction == "merged");
    EXPECT_EQ(tally.suggested, c.wantAction == "suggested");
    const auto qs = r.questions();
    ASSERT_EQ(qs.size(), 2u);
    EXPECT_EQ(qs[1].account, "gpt");
    EXPECT_EQ(qs[1].prompt, qs[0].prompt);
    auto d = r.db->queryOne<double, std::string, std::string, std::string>(
        "SELECT confidence,reason,action,provider FROM ai_decisions");
    ASSERT_TRUE(d && *d);
    EXPECT_EQ(**d, std::make_tuple(c.wantConfidence, c.wantReason, c.wantAction, std::string("Claude + ChatGPT")));
  }
}

// ---- No lock while the AI thinks ----

TEST(JudgePair, NoLockWhileTheAIThinks) {
  AIDupRig r;
  const int64_t b = r.withPhotos(2);
  const int64_t a = r.withPhotos(1);  // the newest: its id is handed out again once it is deleted
  r.suggest(a, b);
  r.service.script({.body = FakeAIService::messagesAnswer(r.reply(true, 0.97, "same face")), .hold = true});
  unitResult got;
  std::thread judge([&] { got = r.people->judgePair(Ctx(), r.claude, "", "run1", a, b); });
  ASSERT_TRUE(r.service.waitHolding(1));

  // While the question is open, the owner renames one and deletes the other through the store.
  auto owner = std::async(std::launch::async, [&] {
    Status st = r.people->Rename(b, "Bea");
    if (st) st = r.people->Delete(a);
    return st;
  });
  const bool finished = owner.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  int64_t newcomer = 0;
  if (finished) {
    // Someone new is seen meanwhile and gets the deleted one's id.
    r.time.advance(5000);
    newcomer = r.withPhotos(1);
  }
  r.service.release();
  judge.join();
  ASSERT_TRUE(finished) << "the store's lock was held across the question";
  ASSERT_TRUE(owner.get());
  EXPECT_EQ(newcomer, a);

  // The answer came for an identity that is gone: nothing is written.
  ASSERT_TRUE(got.second) << got.second.error().message();
  EXPECT_EQ(got.first.calls, 1);
  EXPECT_EQ(got.first.merged + got.first.suggested + got.first.different, 0);
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM ai_decisions"), 0);
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM match_pairs"), 0);
  EXPECT_TRUE(r.exists(b));
  EXPECT_EQ(r.people->NameOf(b), "Bea");
  EXPECT_TRUE(r.exists(newcomer));
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM sightings WHERE identity=?", newcomer), 1);
}

// ---- The automatic check ----

struct AICheckRig : AIDupRig {
  int64_t probeA = 0, probeB = 0;  // a pair without a question: always let go unasked

  AICheckRig() {
    PeopleCfg c;
    c.On = true;
    c.AICheck = true;
    c.AICheckPerDay = 2;
    EXPECT_TRUE(people->SaveCfg(c));
    probeA = withPhotos(1);
    probeB = withPhotos(1);
    service.say(reply(false, 0.3, "can't tell"));
  }

  void cfg(const std::function<void(PeopleCfg&)>& change) {
    PeopleCfg c = people->Cfg();
    change(c);
    EXPECT_TRUE(people->SaveCfg(c));
  }

  // Runs the loop over the pairs, then over the probe; the pairs are done once the probe's wait began.
  void run(const std::vector<std::pair<int64_t, int64_t>>& pairs) {
    Ctx ctx = withCancel(Ctx());
    std::size_t before;
    {
      std::lock_guard l(mu);
      before = waits.size();
    }
    for (const auto& p : pairs) ASSERT_TRUE(people->aiCheckQueue().tryPush(p));
    ASSERT_TRUE(people->aiCheckQueue().tryPush({probeA, probeB}));
    std::thread loop([&] { people->aiCheckLoop(ctx); });
    {
      std::unique_lock l(mu);
      EXPECT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return waits.size() >= before + pairs.size() + 1; }));
    }
    ctx.cancel();
    loop.join();
  }

  // The day's count of pairs taken; 0 without a document.
  int64_t counter(const std::string& day) {
    return count("SELECT COALESCE((SELECT json_extract(data,'$.N') FROM docs WHERE kind='people' AND id=?),0)",
                 "aicheck|" + day);
  }
};

TEST(AICheckLoop, TheDailyCapAndANewCounterAtMidnight) {
  AICheckRig r;
  const int64_t a1 = r.withPhotos(1), b1 = r.withPhotos(1), a2 = r.withPhotos(1), b2 = r.withPhotos(1);
  const int64_t ann = r.withPhotos(1, "person", "Ann"), bob = r.withPhotos(1, "person", "Bob");
  r.suggest(a1, b1);
  r.suggest(a2, b2);
  r.suggest(ann, bob);
  EXPECT_EQ(r.people->aiCheckKey(), "aicheck|2026-05-28");

  // Day one: a pair asked, a pair that can't be asked (both named) still counted, then the cap.
  r.run({{a1, b1}, {ann, bob}, {a2, b2}});
  EXPECT_EQ(r.service.received().size(), 1u);
  EXPECT_EQ(r.questions().at(0).account, "claude");
  EXPECT_EQ(r.counter("2026-05-28"), 2);
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM ai_decisions WHERE run='auto' AND a=? AND b=?", a1, b1), 1);
  {
    std::lock_guard l(r.mu);
    for (Duration d : r.waits) EXPECT_EQ(d, std::chrono::seconds(100));
  }

  // Just before midnight (UTC here) the cap still holds; just after, a new day's counter starts.
  r.time.advanceTo(kT0 + (3 * 3600 + 33 * 60 + 19) * 1000LL);  // 23:59:59
  r.run({{a2, b2}});
  EXPECT_EQ(r.service.received().size(), 1u);
  r.time.advance(1000);
  EXPECT_EQ(r.people->aiCheckKey(), "aicheck|2026-05-29");
  r.run({{a2, b2}});
  EXPECT_EQ(r.service.received().size(), 2u);
  EXPECT_EQ(r.counter("2026-05-29"), 1);
  EXPECT_EQ(r.counter("2026-05-28"), 2);  // the old day's document stays

  // Without a setting the cap is 20.
  r.cfg([](PeopleCfg& c) { c.AICheckPerDay = 0; });
  ASSERT_TRUE(r.db->PutDoc("people", "aicheck|2026-05-29", json::Raw{R"({"N":19})"}));
  r.run({{a1, b1}, {a1, b1}});
  EXPECT_EQ(r.service.received().size(), 3u);
  EXPECT_EQ(r.counter("2026-05-29"), 20);
}

TEST(AICheckLoop, PairsDroppedUnasked) {
  struct Case {
    const char* name;
    std::function<void(AICheckRig&, int64_t a, int64_t b)> arrange;
    bool counted;
  };
  const Case cases[] = {
      {"the AI check is off", [](AICheckRig& r, int64_t, int64_t) { r.cfg([](PeopleCfg& c) { c.AICheck = false; }); },
       false},
      {"recognition is off", [](AICheckRig& r, int64_t, int64_t) { r.cfg([](PeopleCfg& c) { c.On = false; }); }, false},
      {"no AI account", [](AICheckRig& r, int64_t, int64_t) { r.noAccount = true; }, false},
      {"no consent for the vendor", [](AICheckRig& r, int64_t, int64_t) { r.home = false; }, false},
      {"the owner answered meanwhile",
       [](AICheckRig& r, int64_t a, int64_t b) {
         ASSERT_TRUE(r.db->exec("UPDATE identity_suggestions SET state='no' WHERE a=? AND b=?", a, b));
       },
       false},
      {"the question is in the other order only",
       [](AICheckRig& r, int64_t a, int64_t b) {
         ASSERT_TRUE(r.db->exec("UPDATE identity_suggestions SET a=?, b=? WHERE a=? AND b=?", b, a, a, b));
       },
       false},
      {"no picture of one side: counted, not asked",
       [](AICheckRig& r, int64_t a, int64_t) {
         ASSERT_TRUE(r.db->exec("UPDATE sightings SET picture='' WHERE identity=?", a));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AICheckRig r;
    const int64_t a = r.withPhotos(1), b = r.withPhotos(1);
    r.suggest(a, b);
    c.arrange(r, a, b);
    r.run({{a, b}});
    EXPECT_TRUE(r.service.received().empty());
    EXPECT_EQ(r.counter("2026-05-28"), c.counted ? 1 : 0);
  }
}

TEST(AICheckLoop, AMergeIsAnnouncedAndErrorsAreLogged) {
  AICheckRig r;
  std::vector<std::string> logs;
  std::mutex logMu;
  setLogSink([&](std::string_view line) {
    std::lock_guard l(logMu);
    logs.emplace_back(line);
  });
  const int64_t a = r.withPhotos(1), b = r.withPhotos(2), c = r.withPhotos(1), d = r.withPhotos(1);
  r.suggest(a, b);
  r.suggest(c, d);
  r.service.script({.body = FakeAIService::messagesAnswer(r.reply(true, 0.95, "same face"))});
  r.service.script({.status = 500, .body = "down"});
  r.run({{a, b}, {c, d}});
  setLogSink({});
  EXPECT_FALSE(r.exists(a));
  EXPECT_EQ(r.count("SELECT COUNT(*) FROM ai_decisions WHERE run='auto' AND action='merged'"), 1);
  {
    std::lock_guard l(r.mu);
    EXPECT_EQ(r.published, std::vector<std::string>{"state|"});
  }
  EXPECT_EQ(r.counter("2026-05-28"), 2);
  std::lock_guard l(logMu);
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const std::string& s) { return s.starts_with("people: AI check: 500"); }),
            1);
}

}  // namespace
}  // namespace wv::peopletest
