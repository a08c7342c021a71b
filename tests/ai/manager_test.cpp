/*
 * Drives AIManager from account choice to stored usage, with nothing real behind it but the
 * database. A question picks an account, is counted against the day's limit, and then goes either
 * to an HTTP server, played by FakeAIService, or to a plan's broker; its outcome is noted under
 * the account's id. The Gateway fixture supplies settings, plans, database and clock, and tests
 * change these while a manager is running. Usage notes and plan brokers are reached through free
 * functions rather than the manager, so tests use ids of their own and uninstall their brokers at
 * the end. The last tests check the notes, the error wording and the table of kinds directly.
 */
#include "ai/ai.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ai/usage.h"
#include "core/settings.h"
#include "fake_time.h"
#include "fakes/fake_ai/fake_ai.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

namespace fs = std::filesystem;

AIProvider acct(std::string id, std::string kind, bool on = true, std::string url = "") {
  AIProvider p;
  p.ID = std::move(id);
  p.Kind = std::move(kind);
  // Copied from p.ID and not from id, which was moved from two lines above.
  p.Name = p.ID;
  p.Enabled = on;
  p.BaseURL = std::move(url);
  return p;
}

// The id and the kind put the plan's name at opposite ends: "claude" gives the id "plan-claude"
// and the kind "claude-plan".
AIProvider planAcct(std::string plan) {
  AIProvider p = acct("plan-" + plan, plan + "-plan");
  p.Name = plan == "claude" ? "My Claude plan" : "My ChatGPT plan";
  return p;
}

// The gateway over a real database, a fake clock, settings the test edits and plans it connects.
class Gateway : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir("wv-ai-gateway-");
    auto opened = OpenDB(dir_);
    ASSERT_TRUE(opened) << opened.error().message();
    db_ = std::move(*opened);
    settings_ = std::make_shared<Settings>(defaultSettings());
  }
  void TearDown() override {
    // The database is closed before its directory is deleted.
    db_.reset();
    fs::remove_all(dir_);
  }

  // The callbacks read the fixture when they are called, so a manager built once sees later edits
  // to settings and plans. They hold this and a raw database pointer, so the manager must not be
  // used after TearDown.
  AIServices services() {
    AIServices s;
    s.settings = [this] {
      std::lock_guard lock(mu_);
      return std::shared_ptr<const Settings>(settings_);
    };
    s.planAccounts = [this] {
      std::lock_guard lock(mu_);
      return plans;
    };
    s.db = db_.get();
    s.time = &time;
    return s;
  }
  void editAI(const std::function<void(AICfg&)>& f) {
    std::lock_guard lock(mu_);
    // Edits go into a copy that then replaces the old settings, so a snapshot already handed out
    // stays as it was.
    auto next = std::make_shared<Settings>(*settings_);
    f(next->AI);
    settings_ = next;
  }
  // The stored usage document of that day, as its text ("" when none).
  std::string usageDoc(const std::string& day) {
    json::Raw raw;
    auto got = db_->GetDoc("aiusage", day, raw);
    // Two checks: the read must succeed and a document must have been found; either one missing
    // gives "".
    return got && *got ? raw.text : "";
  }

  FakeTime time{1'780'000'000'000};
  std::vector<AIProvider> plans;
  std::unique_ptr<DB> db_;

 private:
  std::string dir_;
  std::mutex mu_;
  std::shared_ptr<Settings> settings_;
};

// The order the rows pin down: the asked account if it is on, the default if it is on, the first
// enabled saved account, then the first connected plan. For "a disabled account falls back to the
// default", b is asked but off, so the default c is taken although a comes first in the list.
TEST_F(Gateway, AccountChoiceFallsBackToTheDefaultThenTheFirstUsable) {
  struct Case {
    std::string name;
    std::vector<AIProvider> accounts;
    std::string def;
    std::vector<AIProvider> plans;
    std::string ask;
    std::string want;  // "" : no account
  };
  const std::vector<Case> cases = {
      {"the asked account", {acct("a", "openai"), acct("b", "gemini")}, "a", {}, "b", "b"},
      {"empty asks for the default", {acct("a", "openai"), acct("b", "gemini")}, "b", {}, "", "b"},
      {"a disabled account falls back to the default",
       {acct("a", "openai"), acct("b", "gemini", false), acct("c", "xai")}, "c", {}, "b", "c"},
      {"then to the first enabled one",
       {acct("a", "openai", false), acct("b", "gemini", false), acct("c", "xai")}, "b", {}, "b", "c"},
      {"an unknown id falls back", {acct("a", "openai", false), acct("b", "gemini")}, "", {}, "zz", "b"},
      {"a connected plan by id", {acct("a", "openai")}, "a", {planAcct("claude"), planAcct("chatgpt")},
       "plan-chatgpt", "plan-chatgpt"},
      {"the default may be a plan", {acct("a", "openai")}, "plan-claude", {planAcct("claude")}, "", "plan-claude"},
      {"a saved account wins over the plans", {acct("a", "openai")}, "", {planAcct("claude")}, "", "a"},
      {"with no account on, the first plan", {acct("a", "openai", false)}, "a", {planAcct("chatgpt")}, "", "plan-chatgpt"},
      {"nothing at all", {acct("a", "openai", false)}, "a", {}, "a", ""},
      {"no accounts", {}, "", {}, "", ""},
  };
  AIManager ai(services());
  for (const auto& c : cases) {
    editAI([&](AICfg& cfg) {
      cfg.Providers = c.accounts;
      cfg.Default = c.def;
    });
    // Set anew for each row, as a plan left over from the row before would turn "nothing at all"
    // into a match.
    plans = c.plans;
    auto got = ai.provider(c.ask);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), "no AI account is connected (Settings › AI)") << c.name;
      EXPECT_FALSE(ai.Available()) << c.name;
      // Ask has to fail with the same words as provider(), so the user reads one message whichever
      // way the lack of an account is found.
      auto asked = ai.Ask(Ctx(), c.ask, "", "hi", {});
      ASSERT_FALSE(asked) << c.name;
      EXPECT_EQ(asked.error().message(), "no AI account is connected (Settings › AI)") << c.name;
    } else {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->ID, c.want) << c.name;
      EXPECT_TRUE(ai.Available()) << c.name;
    }
  }
  EXPECT_EQ(ai.UsageToday(), 0);  // refused for want of an account: nothing counted

  // Without services (the stand-ins of tests) no account is known.
  AIManager bare;
  // A manager built without services must cope with absent callbacks and database and report
  // nothing, not crash.
  EXPECT_FALSE(bare.Available());
  EXPECT_EQ(bare.UsageToday(), 0);
}

TEST_F(Gateway, JobAccounts) {
  struct Case {
    std::string job, checkWith, coachWith, trainWith;
    std::vector<AIProvider> plans;
    std::string want;
  };
  // Only "train" has a fallback: left empty, it takes a connected plan, while an empty "check"
  // stays empty. "plan-both" turns into "plan-claude" when both plans are connected and is passed
  // on as it is when none are. An unknown job such as "cook" gets no account.
  const std::vector<Case> cases = {
      {"check", "a", "b", "c", {planAcct("claude")}, "a"},
      {"check", "", "b", "c", {planAcct("claude")}, ""},
      {"coach", "a", "b", "c", {planAcct("claude")}, "b"},
      {"train", "", "", "c", {planAcct("claude")}, "c"},
      {"train", "", "", "", {planAcct("chatgpt")}, "plan-chatgpt"},
      {"train", "", "", "plan-both", {planAcct("claude"), planAcct("chatgpt")}, "plan-claude"},
      {"train", "", "", "plan-both", {}, "plan-both"},
      {"train", "", "", "", {}, ""},
      {"cook", "a", "b", "c", {planAcct("claude")}, ""},
  };
  AIManager ai(services());
  for (const auto& c : cases) {
    editAI([&](AICfg& cfg) {
      cfg.CheckWith = c.checkWith;
      cfg.CoachWith = c.coachWith;
      cfg.TrainWith = c.trainWith;
    });
    plans = c.plans;
    EXPECT_EQ(ai.forJob(c.job), c.want) << c.job << " trainWith=" << c.trainWith << " plans=" << c.plans.size();
  }
  // "plan-both" without plans reaches provider(), which falls back to the default.
  editAI([&](AICfg& cfg) {
    cfg.Providers = {acct("a", "openai"), acct("b", "gemini")};
    cfg.Default = "b";
    cfg.TrainWith = "plan-both";
  });
  plans.clear();
  // "plan-both" matches no account id here, so it is treated like an unknown id and the enabled
  // default b is chosen over a, the first in the list.
  auto got = ai.provider(ai.forJob("train"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ID, "b");
}

// The count goes up before the request leaves, so failures use up the limit as well. With a limit
// of 2, the failed "one" and the answered "two" leave nothing, and "three" is refused without
// reaching the server.
TEST_F(Gateway, TheDailyLimitIsCountedBeforeAnythingIsSent) {
  FakeAIService service;
  service.say("fine");
  editAI([&](AICfg& cfg) {
    cfg.Providers = {acct("a", "custom", true, service.url() + "/v1")};
    cfg.DailyLimit = 2;
  });
  AIManager ai(services());
  const std::string today = aiUsageDate(time.wallMs());
  EXPECT_EQ(usageDoc(today), "");  // a day without questions has no document
  EXPECT_EQ(ai.UsageToday(), 0);
  EXPECT_EQ(ai.LeftToday(), 2);

  // A failed question counts too.
  service.script({.status = 500, .body = "down"});
  auto first = ai.Ask(Ctx(), "", "", "one", {});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "500 Internal Server Error: down");
  auto second = ai.Ask(Ctx(), "", "", "two", {});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(*second, "fine");
  EXPECT_EQ(usageDoc(today), R"({"Count":2})");
  EXPECT_EQ(ai.LeftToday(), 0);

  auto third = ai.Ask(Ctx(), "", "", "three", {});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(), "today's AI limit (2 checks) is used up");
  EXPECT_TRUE(isAILimitError(third.error()));
  // The server's own failure must not pass for the daily limit, since callers tell the two apart
  // with this function.
  EXPECT_FALSE(isAILimitError(first.error()));
  EXPECT_EQ(service.received().size(), 2u);  // the third was never sent
  EXPECT_EQ(ai.UsageToday(), 2);

  // The next local day starts from nothing; yesterday's document stays.
  time.advance(kDayMs);
  EXPECT_EQ(ai.UsageToday(), 0);
  EXPECT_TRUE(ai.Ask(Ctx(), "", "", "four", {}));
  EXPECT_EQ(usageDoc(aiUsageDate(time.wallMs())), R"({"Count":1})");
  EXPECT_EQ(usageDoc(today), R"({"Count":2})");

  // No limit: every question passes and still counts.
  editAI([](AICfg& cfg) { cfg.DailyLimit = 0; });
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(ai.Ask(Ctx(), "", "", "more", {}));
  // One question, "four", was asked under the limit and three more without one.
  EXPECT_EQ(ai.UsageToday(), 4);
  // -1 stands for "no limit" and keeps it distinct from 0, which means used up; a negative setting
  // is read the same way.
  EXPECT_EQ(ai.LeftToday(), -1);
  editAI([](AICfg& cfg) { cfg.DailyLimit = -5; });
  EXPECT_EQ(ai.LeftToday(), -1);
  EXPECT_TRUE(ai.Ask(Ctx(), "", "", "more", {}));

  // A limit below today's count leaves nothing, never less.
  editAI([](AICfg& cfg) { cfg.DailyLimit = 3; });
  // Five questions have been counted by now, so 3 - 5 would give -2; the result is held at 0,
  // which also keeps it from being mistaken for the -1 of no limit.
  EXPECT_EQ(ai.LeftToday(), 0);
}

TEST_F(Gateway, TheDayIsTheServersLocalDate) {
  const char* old = std::getenv("TZ");
  // Copied into a string because the setenv below may invalidate the pointer getenv returned. The
  // old pointer is still needed afterwards, but just to tell an unset TZ from one that was set.
  const std::string saved = old ? old : "";
  // Fourteen hours ahead of UTC: 20:00 UTC on 1 March is already 2 March here.
  ::setenv("TZ", "WVT-14", 1);
  ::tzset();
  // jumpWall takes a distance and not a time, hence the subtraction of the current wall time.
  time.jumpWall(int64_t{1'772'395'200'000} - time.wallMs());  // 2026-03-01 20:00:00 UTC
  EXPECT_EQ(aiUsageDate(time.wallMs()), "2026-03-02");
  editAI([](AICfg& cfg) { cfg.Providers = {acct("a", "custom", true, "http://127.0.0.1:1")}; });
  AIManager ai(services());
  // allow() does the counting without sending anything, so the account's address is never
  // contacted.
  ASSERT_TRUE(ai.allow());
  EXPECT_EQ(usageDoc("2026-03-02"), R"({"Count":1})");
  EXPECT_EQ(usageDoc("2026-03-01"), "");
  if (old) ::setenv("TZ", saved.c_str(), 1);
  else ::unsetenv("TZ");
  ::tzset();
}

TEST_F(Gateway, AnUnreadableUsageDocumentCountsAsNone) {
  AIManager ai(services());
  const std::string today = aiUsageDate(time.wallMs());
  ASSERT_TRUE(db_->PutDoc("aiusage", today, json::Raw{R"({"Count":"many"})"}));
  EXPECT_EQ(ai.UsageToday(), 0);
  // The bad text is replaced by a fresh count of 1, so a damaged document costs the day's earlier
  // count but doesn't block questions.
  ASSERT_TRUE(ai.allow());
  EXPECT_EQ(usageDoc(today), R"({"Count":1})");
}

TEST_F(Gateway, QuestionsEndAtTheirTimeLimit) {
  FakeAIService service;
  // The answer is held back for an hour against a limit of 150 ms, so the question can only end by
  // its deadline.
  service.always({.body = FakeAIService::chatAnswer("late"), .delay = std::chrono::hours(1)});
  editAI([&](AICfg& cfg) { cfg.Providers = {acct("slow-api", "custom", true, service.url())}; });
  AIServices s = services();
  s.askLimit = std::chrono::milliseconds(150);
  AIManager ai(s);
  auto got = ai.Ask(Ctx(), "", "", "are you there?", {});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find("context deadline exceeded"), std::string::npos) << got.error().message();
  EXPECT_EQ(ai.UsageToday(), 1);
  // The notes aren't tied to a manager, so the id "slow-api" is used by this test alone; a shared
  // id would upset the exact count of calls.
  auto uses = aiUses();
  ASSERT_TRUE(uses.count("slow-api"));
  // A question that timed out must still be marked as finished, or the account would look busy
  // from then on.
  EXPECT_EQ(uses["slow-api"].busy, 0);
  EXPECT_EQ(uses["slow-api"].calls, 1);
  // The limit runs on real time while the fake clock stands still, so the error's time equals the
  // current fake time exactly.
  EXPECT_EQ(uses["slow-api"].errAt, time.wallMs());
}

// A plan's broker that keeps the deadline and model it was handed.
class DeadlineBroker : public planBroker {
 public:
  Result<std::string> ask(const Ctx& ctx, std::string_view model, std::string_view system, std::string_view prompt,
                          const std::vector<std::string>& pictures) override {
    // The arguments are recorded before the failure check, so they can be inspected after a
    // failing call too.
    deadline = ctx.deadline();
    this->model = std::string(model);
    this->system = std::string(system);
    this->prompt = std::string(prompt);
    // Only the number of pictures is kept; their bytes aren't compared.
    this->pictures = pictures.size();
    if (!failWith.empty()) return fail(failWith);
    return std::string("from the plan");
  }
  TimePoint deadline;
  std::string model, system, prompt, failWith;
  std::size_t pictures = 0;
};

TEST_F(Gateway, PlanQuestionsGoToTheBrokerWithTheLongerLimit) {
  plans = {planAcct("claude"), planAcct("chatgpt")};
  AIServices s = services();
  // The two limits are set far apart so that the deadline seen by the broker shows which of them
  // was applied.
  s.askLimit = std::chrono::seconds(7);
  s.planAskLimit = std::chrono::seconds(50);
  AIManager ai(s);

  // With no broker source installed a plan question fails, yet it has already been counted; the
  // total at the end of the test includes it.
  installPlanBrokers({});
  auto early = ai.AskModel(Ctx(), "plan-claude", "", "sys", "q", {});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "plans aren't ready");

  auto claude = std::make_shared<DeadlineBroker>();
  auto chatgpt = std::make_shared<DeadlineBroker>();
  chatgpt->failWith = "You've hit your limit · resets 5pm";
  // The lambda holds the two brokers by reference, so it must be uninstalled before this test's
  // locals go away; the last line does that.
  installPlanBrokers([&](std::string_view plan) -> std::shared_ptr<planBroker> {
    if (plan == "claude") return claude;
    if (plan == "chatgpt") return chatgpt;
    return nullptr;
  });
  editAI([](AICfg& cfg) { cfg.DailyLimit = 0; });

  // The exact start of the call isn't known, so it is bracketed: the deadline must lie between 50
  // seconds after this moment and 50 seconds after the call returned.
  const TimePoint before = Clock::now();
  auto got = ai.AskModel(Ctx(), "plan-claude", "opus", "sys", "q", {"jpeg"});
  const TimePoint after = Clock::now();
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, "from the plan");
  EXPECT_GE(claude->deadline, before + std::chrono::seconds(50));
  EXPECT_LE(claude->deadline, after + std::chrono::seconds(50));
  EXPECT_EQ(claude->model, "opus");
  EXPECT_EQ(claude->system, "sys");
  EXPECT_EQ(claude->prompt, "q");
  EXPECT_EQ(claude->pictures, 1u);

  // An earlier deadline of the caller still holds.
  Ctx caller = withTimeout(Ctx(), std::chrono::seconds(2));
  ASSERT_TRUE(ai.AskModel(caller, "plan-claude", "", "", "q", {}));
  // The caller's 2 seconds end before the plan limit of 50, so the deadline must arrive unchanged,
  // not restarted or extended.
  EXPECT_EQ(claude->deadline, caller.deadline());

  // The broker's error reaches the caller unchanged and is noted as a limit.
  auto limited = ai.AskModel(Ctx(), "plan-chatgpt", "", "", "q", {});
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "You've hit your limit · resets 5pm");
  // The words "hit your limit" are what set limitAt, as a broker's error carries no status code to
  // go by.
  EXPECT_EQ(aiUses()["plan-chatgpt"].limitAt, time.wallMs());
  EXPECT_EQ(ai.UsageToday(), 4);  // plan questions count like any other, the one asked too early too
  installPlanBrokers({});
}

TEST_F(Gateway, ErrorsNeverCarryTheKey) {
  FakeAIService service;
  const std::string key = "sk-live-0123456789abcdef";
  // A server that echoes the request's headers in its error.
  service.always({.status = 401,
                  .body = "invalid key " + key + "; headers: Authorization: Bearer " + key +
                          ", x-goog-api-key: " + key + ", proxy Bearer abc.DEF-123_x~=="});
  AIProvider openai = acct("masked-openai", "openai", true, service.url() + "/v1");
  openai.APIKey = key;
  AIProvider gemini = acct("masked-gemini", "gemini", true, service.url() + "/v1beta");
  gemini.APIKey = key;
  AIProvider claude = acct("masked-claude", "anthropic", true, service.url());
  claude.APIKey = key;
  editAI([&](AICfg& cfg) { cfg.Providers = {openai, gemini, claude}; });
  AIManager ai(services());
  // The kinds send the key in different headers, so one account of each checks that masking
  // doesn't depend on the request's form.
  for (const char* id : {"masked-openai", "masked-gemini", "masked-claude"}) {
    auto got = ai.Ask(Ctx(), id, "", "q", {});
    ASSERT_FALSE(got) << id;
    const std::string& m = got.error().message();
    EXPECT_EQ(m.find(key), std::string::npos) << m;
    EXPECT_EQ(m.find("abc.DEF"), std::string::npos) << m;
    EXPECT_EQ(m,
              "401 Unauthorized: invalid key ••••••; headers: Authorization: Bearer ••••••, x-goog-api-key: ••••••, "
              "proxy Bearer ••••••")
        << id;
    // The stored note is shown apart from the returned error, so it has to be masked as well.
    EXPECT_EQ(aiUses()[id].lastErr, m) << id;
  }
  // Every request did carry it.
  auto seen = service.received();
  // Without this the test would also pass if the key had never been sent; the requests arrive in
  // the order of the ids in the loop above.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer " + key);
  EXPECT_EQ(seen[1].header("x-goog-api-key"), key);
  EXPECT_EQ(seen[2].header("x-api-key"), key);
}

TEST(AIUsageNotes, CallsAreNotedAsTheyStartAndEnd) {
  FakeTime clock{1'000'000};
  // Starting a call returns the function that ends it. Two calls overlap on one id here, so busy
  // must be a count and not a flag.
  auto finishA = noteAIStart("notes-a", &clock);
  auto finishB = noteAIStart("notes-a", &clock);
  EXPECT_EQ(aiUses()["notes-a"].busy, 2);

  clock.advance(1000);
  finishA(Error("429 Too Many Requests: slow down"));
  aiUse u = aiUses()["notes-a"];
  EXPECT_EQ(u.busy, 1);
  // calls goes up when a call ends, not when it starts: one of the two is still running.
  EXPECT_EQ(u.calls, 1);
  EXPECT_EQ(u.lastErr, "429 Too Many Requests: slow down");
  EXPECT_EQ(u.errAt, 1'001'000);
  EXPECT_EQ(u.limitAt, 1'001'000);
  // last is the time of the last success, so a failure leaves it at 0.
  EXPECT_EQ(u.last, 0);

  clock.advance(1000);
  finishB(std::nullopt);
  u = aiUses()["notes-a"];
  EXPECT_EQ(u.busy, 0);
  EXPECT_EQ(u.calls, 2);
  EXPECT_EQ(u.last, 1'002'000);
  EXPECT_EQ(u.lastErr, "");
  // A success clears the error's text but keeps the times of the last error and the last limit.
  EXPECT_EQ(u.errAt, 1'001'000);
  EXPECT_EQ(u.limitAt, 1'001'000);

  // A long failure is cut to 200 bytes and "…"; one that is no limit leaves limitAt.
  clock.advance(1000);
  // Started and ended in one statement; the 250 bytes are one more than enough to see the cut
  // after 200.
  noteAIStart("notes-a", &clock)(Error(std::string(250, 'x')));
  u = aiUses()["notes-a"];
  EXPECT_EQ(u.lastErr, std::string(200, 'x') + "…");
  EXPECT_EQ(u.errAt, 1'003'000);
  EXPECT_EQ(u.limitAt, 1'001'000);

  // Finishing twice never takes busy below zero; an empty id notes nothing.
  auto once = noteAIStart("notes-b", &clock);
  once(std::nullopt);
  // The second call of the same function must be harmless: busy went from 1 to 0 and may not reach
  // -1.
  once(std::nullopt);
  EXPECT_EQ(aiUses()["notes-b"].busy, 0);
  noteAIStart("", &clock)(Error("x"));
  EXPECT_EQ(aiUses().count(""), 0u);
}

TEST(AIUsageNotes, LimitAndCreditWords) {
  struct Case {
    std::string text;
    bool limit, credit;
  };
  // Matching ignores case and takes 429 and 402 only as whole numbers, so "code 429." counts and
  // "error 4290" doesn't. A text can be both: "insufficient_quota" speaks of a limit and of
  // credit. Near misses such as "out of other usage" keep the patterns from growing too loose.
  const std::vector<Case> cases = {
      {"Usage Limit reached for today", true, false},
      {"rate-limit exceeded", true, false},
      {"RATELIMIT", true, false},
      {"rate  limit (two spaces)", false, false},
      {"You've hit your limit", true, false},
      {"quota exceeded", true, false},
      {"429 Too Many Requests", true, false},
      {"error 4290", false, false},
      {"code 429.", true, false},
      {"RESOURCE_EXHAUSTED", true, false},
      {"your limit will reset at 5pm", true, false},
      {"you are out of extra usage", true, false},
      {"out of usage", true, false},
      {"out of other usage", false, false},
      {"insufficient_quota", true, true},
      {"Your credit balance is too low", false, true},
      {"check your Billing details", false, true},
      {"You exceeded your current quota", true, true},
      {"402 Payment Required", false, true},
      {"error 4021", false, false},
      {"401 Unauthorized: invalid key", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isLimitText(c.text), c.limit) << c.text;
    EXPECT_EQ(isCreditText(c.text), c.credit) << c.text;
  }
}

TEST(AIKinds, SmallOperationsAndTheKindsTable) {
  EXPECT_TRUE(isPlanKind("claude-plan"));
  EXPECT_TRUE(isPlanKind("chatgpt-plan"));
  EXPECT_FALSE(isPlanKind("anthropic"));
  EXPECT_FALSE(isPlanKind(""));
  EXPECT_EQ(planOfKind("chatgpt-plan"), "chatgpt");
  EXPECT_EQ(planOfKind("claude-plan"), "claude");
  // A kind that is no plan still yields "claude", so callers have to ask isPlanKind first.
  EXPECT_EQ(planOfKind("other"), "claude");

  const std::vector<std::pair<AIProvider, std::string>> names = {
      {acct("1", "anthropic"), "Claude"},   {acct("2", "claude-plan"), "Claude"}, {acct("3", "openai"), "ChatGPT"},
      {acct("4", "chatgpt-plan"), "ChatGPT"}, {acct("5", "gemini"), "Gemini"},   {acct("6", "xai"), "Grok"},
      {acct("7", "openrouter"), "OpenRouter"}, {acct("8", "ollama"), "Ollama"}, {acct("My box", "custom"), "My box"},
  };
  for (const auto& [p, want] : names) EXPECT_EQ(aiShortName(&p), want) << p.Kind;
  // A custom account is shown by its own name; with that empty, the general "AI" is used, as for a
  // null pointer.
  AIProvider unnamed = acct("", "custom");
  EXPECT_EQ(aiShortName(&unnamed), "AI");
  EXPECT_EQ(aiShortName(nullptr), "AI");

  auto kinds = aiKinds();
  ASSERT_TRUE(kinds);
  std::vector<std::string> order;
  for (const auto& k : *kinds) order.push_back(k.Kind);
  // The order is checked first because the lines at the end of this test pick kinds by position: 0
  // is anthropic, 1 openai and 5 ollama.
  EXPECT_EQ(order, (std::vector<std::string>{"anthropic", "openai", "gemini", "xai", "openrouter", "ollama", "custom"}));
  const std::string text = json::encode(*kinds);
  // Optional keys are left out where empty: custom has no model list, key page, note or noKey.
  const std::string custom =
      R"j({"kind":"custom","name":"Other (OpenAI-compatible)","model":"","help":"Any OpenAI-compatible server address.","needUrl":true})j";
  // Searching for the whole object fixes its key order and shows that no empty optional key was
  // written between the others.
  EXPECT_NE(text.find(custom), std::string::npos) << text;
  for (const auto& k : *kinds) {
    EXPECT_FALSE(k.Help.empty()) << k.Kind;
    if (!k.KeyURL.empty()) {
      EXPECT_TRUE(k.KeyURL.starts_with("https://")) << k.Kind;
    }
  }
  EXPECT_NE((*kinds)[1].Help.find("(it starts with sk-)"), std::string::npos);
  EXPECT_TRUE((*kinds)[5].NoKey);
  EXPECT_TRUE((*kinds)[5].NeedURL);
  EXPECT_EQ((*kinds)[0].Coach, "claude-sonnet-5-5");
}

}  // namespace
}  // namespace wv
