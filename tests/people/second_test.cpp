// The second plan's opinion on a pair of identities, asked through the real AI gateway of a loopback
// stand-in service.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "base/log.h"
#include "core/settings.h"
#include "fake_time.h"
#include "fakes/fake_ai/fake_ai.h"
#include "people/people.h"
#include "store/db.h"
#include "testkit.h"

namespace wv::secondtest {

// Start of the fake clock that the AI manager and the people store share, so no result hangs on
// the machine's own time.
constexpr int64_t kNow = 1'780'000'000'000;

// A people store whose second opinion comes from the account the test names, as it will once the owner
// can agree to send pictures to the second vendor.
class ConsentingPeople : public People {
 public:
  using People::People;
  // Empty until a test sets it, and empty means there is nobody else to ask. Tests that want a
  // second answer copy other_ into it.
  std::optional<AIProvider> other;
  std::vector<std::string> askedFor;  // the first accounts' ids that second() was asked about

  // Notes the question before answering, so askedFor grows even when no other account is set. A
  // null first account is noted as an empty id.
  std::optional<AIProvider> second(const AIProvider* first) override {
    askedFor.push_back(first ? first->ID : "");
    return other;
  }
};

// The arguments of one askModel call, copied into owned strings because the call itself only
// passes views.
struct Question {
  std::string account, model, system, prompt;
  std::vector<std::string> pictures;
};

// Joins a people store to a real AIManager whose one account points at the loopback service. A
// question passes through askModel, where it is recorded, then through the manager with its limit
// and usage count, and last to service_. Log lines are caught on the side, so a test can check
// what was asked, what was sent and what was logged.
class SecondOpinion : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("wv-second-");
    auto opened = OpenDB(dir_);
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    settings_ = std::make_shared<Settings>(defaultSettings());
    AIProvider chatgpt;
    chatgpt.ID = "gpt";
    chatgpt.Kind = "openai";
    chatgpt.Name = "My OpenAI key";
    chatgpt.Enabled = true;
    chatgpt.APIKey = "sk-test";
    // Sends this account's requests to the loopback service.
    chatgpt.BaseURL = service_.url() + "/v1";
    settings_->AI.Providers = {chatgpt};
    // A copy of the configured account, so the id "gpt" that second() hands out is one the manager
    // finds in its settings.
    other_ = chatgpt;
    AIServices svc;
    // Reads the member at each call instead of capturing the pointer, so a test can swap in new
    // settings and the manager sees them with its next question.
    svc.settings = [this] { return std::shared_ptr<const Settings>(settings_); };
    svc.db = db_.get();
    svc.time = &time_;
    ai_ = std::make_unique<AIManager>(std::move(svc));
    PeopleServices ps;
    ps.time = &time_;
    ps.askModel = [this](const Ctx& ctx, std::string_view account, std::string_view model, std::string_view system,
                         std::string_view prompt, const std::vector<std::string>& pictures) {
      {
        // The inner block frees the mutex before AskModel runs. The log sink takes the same
        // non-recursive mutex, so a line logged during the call would deadlock if it were still
        // held.
        std::lock_guard l(mu_);
        asked_.push_back({std::string(account), std::string(model), std::string(system), std::string(prompt),
                          pictures});
      }
      return ai_->AskModel(ctx, account, model, system, prompt, pictures);
    };
    people_ = std::make_unique<ConsentingPeople>(std::move(ps));
    // The sink captures this fixture, so TearDown must take it out again before the members go.
    setLogSink([this](std::string_view line) {
      std::lock_guard l(mu_);
      logs_.emplace_back(line);
    });
  }
  // Order matters: the sink goes first because it writes to logs_, then the people store that
  // calls the manager, then the manager that holds a raw pointer to the database, and the database
  // closes before its directory is deleted.
  void TearDown() override {
    setLogSink({});
    people_.reset();
    ai_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Returns a copy made under the lock, so the caller can look through it while more questions are
  // being recorded.
  std::vector<Question> asked() {
    std::lock_guard l(mu_);
    return asked_;
  }
  std::vector<std::string> logs() {
    std::lock_guard l(mu_);
    return logs_;
  }

  FakeAIService service_;
  FakeTime time_{kNow};
  std::string dir_;
  std::unique_ptr<DB> db_;
  std::shared_ptr<Settings> settings_;
  std::unique_ptr<AIManager> ai_;
  std::unique_ptr<ConsentingPeople> people_;
  AIProvider other_;
  // The account that gave the first answer. It is not among the settings' providers, since no test
  // sends it a question; it supplies the id passed to second() and the "Claude" in the combined
  // reasons.
  AIProvider claude_ = [] {
    AIProvider p;
    p.ID = "plan-claude";
    p.Kind = "claude-plan";
    p.Name = "Claude plan";
    return p;
  }();
  // The grid holds bytes that are not valid UTF-8, so a picture treated as text on its way to
  // askModel would not compare equal later.
  const pairQuestion pair_{.A = 3, .B = 7, .Kind = "person", .Grid = "\xff\xd8 grid \xff\xd9"};
  std::mutex mu_;
  std::vector<Question> asked_;
  std::vector<std::string> logs_;
};

TEST_F(SecondOpinion, WithoutASecondAccountTheFirstAnswerStands) {
  const sameAnswer first{true, 0.95, "same face"};
  const sameOpinion got = people_->secondSame(Ctx(), &claude_, first, pair_);
  EXPECT_TRUE(got.Same);
  EXPECT_EQ(got.Reason, "same face");
  EXPECT_FALSE(got.Asked);
  EXPECT_DOUBLE_EQ(got.Confidence, 0.95);  // nobody failed: a sure answer stays sure
  EXPECT_EQ(people_->askedFor, std::vector<std::string>{"plan-claude"});
  EXPECT_TRUE(asked().empty());
  EXPECT_TRUE(service_.received().empty());

  // The store as it is built today has no second account for anyone.
  People plain;
  // The base class returns no account, so secondSame falls back to the first answer without
  // needing any services.
  EXPECT_FALSE(plain.second(&claude_));
  EXPECT_FALSE(plain.secondSame(Ctx(), &claude_, first, pair_).Asked);
}

TEST_F(SecondOpinion, TheSecondAnswerIsAskedAndCombined) {
  people_->other = other_;
  struct Case {
    std::string name;
    sameAnswer first;
    std::string says;  // the second AI's answer text
    sameOpinion want;
  };
  // Agreement keeps the first reason and the lower confidence: 0.9 and 0.7 give 0.7. Disagreement
  // keeps the first verdict but drops to 0.6, below both 0.95 and 80%, and quotes both reasons.
  // The second reply also shows what the parser accepts: a code fence, "different" for false, a
  // percentage as text, and runs of blanks folded into one.
  const std::vector<Case> cases = {
      {"both say the same",
       {true, 0.9, "same red coat"},
       R"({"same": true, "confidence": 0.7, "reason": "same bag"})",
       {true, "same red coat (ChatGPT agrees)", true, 0.7}},
      {"they disagree",
       {true, 0.95, "same face"},
       "```json\n{\"same\": \"different\", \"confidence\": \"80%\", \"reason\": \"other   shoes\"}\n```",
       {true, "Claude says the same (same face), ChatGPT says different (other shoes)", true, 0.6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.say(c.says);
    // Questions pile up over the cases, so each case checks for exactly one more.
    const std::size_t before = asked().size();
    const sameOpinion got = people_->secondSame(Ctx(), &claude_, c.first, pair_);
    EXPECT_EQ(got.Same, c.want.Same);
    EXPECT_EQ(got.Reason, c.want.Reason);
    EXPECT_EQ(got.Asked, c.want.Asked);
    EXPECT_DOUBLE_EQ(got.Confidence, c.want.Confidence);
    ASSERT_EQ(asked().size(), before + 1);
    const Question q = asked().back();
    EXPECT_EQ(q.account, "gpt");
    // No model is named in the question; only the account is.
    EXPECT_EQ(q.model, "");
    EXPECT_EQ(q.system, kSortingInstruction);
    EXPECT_EQ(q.prompt, samePrompt("person"));
    EXPECT_EQ(q.pictures, std::vector<std::string>{pair_.Grid});
  }
  EXPECT_EQ(service_.received().size(), 2u);  // both went to the stand-in service
  EXPECT_EQ(ai_->UsageToday(), 2);            // and both counted against the day's limit
  EXPECT_TRUE(logs().empty());
}

// When the second question fails, the first verdict and reason stay, but a confidence of 0.9 or
// more is cut to 0.6. An answer that was already unsure keeps its value.
TEST_F(SecondOpinion, AFailedSecondQuestionIsLoggedAndLowersASureAnswer) {
  people_->other = other_;
  struct Case {
    std::string name;
    std::function<void()> arrange;
    double firstConf;
    double wantConf;
    std::string wantLog;
  };
  // The order counts: the first three cases each use up one check, the failed request included,
  // and the last case's message names that 3.
  const std::vector<Case> cases = {
      {"the service fails, a sure first answer",
       [&] { service_.script({.status = 500, .body = "down"}); }, 0.92, 0.6,
       "people training: second opinion from ChatGPT: 500 Internal Server Error: down"},
      {"an answer without same, an unsure first answer",
       [&] { service_.say(R"({"confidence": 0.9, "reason": "hard to say"})"); }, 0.85, 0.85,
       "people training: second opinion from ChatGPT: the AI didn't say same or different"},
      {"exactly 0.9 counts as sure", [&] { service_.say("no idea"); }, 0.9, 0.6,
       "people training: second opinion from ChatGPT: the AI didn't return the expected format"},
      {"the daily limit is used up",
       [&] {
         // Puts a changed copy in place of the old settings, so a pointer handed out earlier still
         // sees the old values. The limit then equals today's usage, which makes the very next
         // question one too many.
         settings_ = std::make_shared<Settings>(*settings_);
         settings_->AI.DailyLimit = ai_->UsageToday();
       },
       0.99, 0.6, "people training: second opinion from ChatGPT: today's AI limit (3 checks) is used up"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const std::size_t logsBefore = logs().size();
    const sameOpinion got = people_->secondSame(Ctx(), &claude_, sameAnswer{false, c.firstConf, "other coat"}, pair_);
    EXPECT_FALSE(got.Same);
    EXPECT_EQ(got.Reason, "other coat");
    // False even where the question was sent: Asked means that a usable second answer came back.
    EXPECT_FALSE(got.Asked);
    EXPECT_DOUBLE_EQ(got.Confidence, c.wantConf);
    ASSERT_EQ(logs().size(), logsBefore + 1);
    EXPECT_EQ(logs().back(), c.wantLog);
  }
  EXPECT_EQ(service_.received().size(), 3u);  // the refused question was never sent
}

TEST(SamePrompt, ByKind) {
  // Ends just before the noun, so the same text serves each kind.
  const std::string head =
      "The picture is a grid of photos cut from home security cameras. The TOP row, above the red bar, shows one ";
  const std::string reply =
      "\nReply {\"same\": true or false, \"confidence\": 0 to 1, \"reason\": \"one short sentence on what matches or "
      "differs\"}";
  struct Case {
    std::string kind, noun, question;
  };
  // An unknown or empty kind has no noun but gets the person's question. The expected row then
  // reads "shows one  (A)" with two blanks, one from each side of the missing noun.
  const std::vector<Case> cases = {
      {"person", "person", "Are A and B the same individual? Compare the face when visible"},
      {"vehicle", "vehicle", "Are A and B the very same vehicle (not just the same model)? Compare colour, body type"},
      {"animal", "animal",
       "Are A and B the same individual animal? Compare species, colours and markings, size, collar.\n"},
      {"bicycle", "", "Are A and B the same individual? Compare the face when visible"},
      {"", "", "Are A and B the same individual? Compare the face when visible"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(kindNoun(c.kind), c.noun);
    const std::string p = samePrompt(c.kind);
    const std::string rows = head + c.noun + " (A). The BOTTOM row, below the red bar, shows one " + c.noun +
                             " (B). Photos may be small, blurry, or black-and-white at night.\n";
    // Pins the start and the end of the prompt only, so the wording between them can change
    // without breaking this test.
    EXPECT_TRUE(p.starts_with(rows + c.question)) << p;
    EXPECT_TRUE(p.ends_with(reply)) << p;
  }
  EXPECT_NE(samePrompt("person").find("look-alike clothes alone don't make two people the same"), std::string::npos);
}

}  // namespace wv::secondtest
