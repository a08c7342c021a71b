// Which AI account answers questions about people, and the owner's consent to send it photos: accounts
// from a stand-in lookup, vendors as the AI gateway names them.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "ai/ai_models.h"
#include "core/settings.h"
#include "people/people.h"
#include "people_rig.h"

namespace wv::consenttest {

using peopletest::kT0;

// Checks how People decides whether photos may go to an AI account, what the owner is told, and
// which account is picked. The fixture replaces four PeopleServices callbacks with lambdas that
// read its own fields, so a test changes an account, the training choice or the second plan by
// assigning a field, without rebuilding People. Consent is kept as one stored document that maps
// vendor names to the time of agreement; tests write it directly or through giveConsent, then read
// it back along with the activity log.
AIProvider account(std::string id, std::string kind, std::string baseURL = "") {
  AIProvider p;
  p.ID = std::move(id);
  p.Kind = std::move(kind);
  p.BaseURL = std::move(baseURL);
  p.Enabled = true;
  return p;
}

// The kind decides the vendor: the notices below name Anthropic for the first and OpenAI for the
// second. The custom account is named by the host in its base URL, without scheme, port or path.
const AIProvider kClaude = account("claude", "claude-plan");
const AIProvider kGPT = account("gpt", "chatgpt-plan");
const AIProvider kLocal = account("lan", "custom", "http://192.168.1.20:8080/v1");

class Consent : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order, so people, declared last, goes before the rig and the
  // fields its callbacks read.
  peopletest::PeopleRig rig;
  std::map<std::string, AIProvider> accounts;  // what the lookup finds
  std::string train;                           // the account set for training
  std::optional<AIProvider> secondPlan;        // the other plan while both train
  std::vector<std::string> looked;             // the ids the lookup was asked for
  std::unique_ptr<People> people;

  void SetUp() override {
    PeopleServices s = rig.services();
    s.provider = [this](std::string_view id) -> Result<AIProvider> {
      // Recorded before the search, so a lookup that fails still shows which id was asked for.
      looked.emplace_back(id);
      auto it = accounts.find(std::string(id));
      if (it == accounts.end()) return fail("no AI account is connected (Settings › AI)");
      return it->second;
    };
    s.forJob = [this](std::string_view job) { return job == "train" ? train : std::string(); };
    // The real aiVendor is used here, so the vendor names in the consent document and the notices
    // are the gateway's own.
    s.vendor = [](const AIProvider& a) {
      AIVendorInfo v = aiVendor(&a);
      return aiVendorName{.name = v.name, .home = v.home};
    };
    s.secondOpinion = [this](const AIProvider& a) -> std::optional<AIProvider> {
      // An account is never offered as its own second opinion: with secondPlan set to kGPT, asking
      // for kClaude gives kGPT, and asking for kGPT gives nothing.
      if (secondPlan && secondPlan->ID != a.ID) return secondPlan;
      return std::nullopt;
    };
    people = std::make_unique<People>(std::move(s));
  }

  // Returns the whole document, so a comparison also catches a vendor that should not have been
  // added.
  std::map<std::string, int64_t> consents() {
    std::map<std::string, int64_t> m;
    EXPECT_TRUE(rig.db->GetDoc("people", "aiconsent", m));
    return m;
  }
  std::vector<std::tuple<std::string, std::string, std::string>> activity() {
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    // Row order is the order of writing, which lets a test check which consent was logged first.
    auto rows = rig.db->query<std::string, std::string, std::string>(
        "SELECT level, area, msg FROM activity ORDER BY rowid");
    EXPECT_TRUE(rows);
    if (rows) out = *rows;
    return out;
  }
};

// consented looks at the account's own vendor, consentedAll at both vendors when two plans work
// together, and second gives the other plan only once that plan's vendor has agreed, whatever the
// first one said. The notice depends on the accounts alone, not on what was agreed.
TEST_F(Consent, WhoMustHaveAgreed) {
  struct Case {
    std::string name;
    AIProvider account;
    std::optional<AIProvider> second;
    std::map<std::string, int64_t> stored;  // the consent document; none when empty
    bool consented, all;
    std::optional<std::string> secondGiven;  // the id second() gives
    std::string notice;
  };
  const std::vector<Case> cases = {
      {"a home-network account needs none", kLocal, std::nullopt, {}, true, true, std::nullopt,
       "Photos of people and cars are sent to 192.168.1.20 on your own network to compare them."},
      {"a cloud account without consent", kGPT, std::nullopt, {}, false, false, std::nullopt,
       "Photos of people and cars will be sent to OpenAI to compare them."},
      {"a cloud account with consent", kGPT, std::nullopt, {{"OpenAI", kT0}}, true, true, std::nullopt,
       "Photos of people and cars will be sent to OpenAI to compare them."},
      {"a stored time of 0 is no consent", kGPT, std::nullopt, {{"OpenAI", 0}}, false, false, std::nullopt,
       "Photos of people and cars will be sent to OpenAI to compare them."},
      {"another vendor's consent does not count", kGPT, std::nullopt, {{"Anthropic", kT0}}, false, false,
       std::nullopt, "Photos of people and cars will be sent to OpenAI to compare them."},
      {"both plans, only the first agreed", kClaude, kGPT, {{"Anthropic", kT0}}, true, false, std::nullopt,
       "Photos of people and cars will be sent to Anthropic and OpenAI to compare them (both check each answer)."},
      {"both plans, only the second agreed", kClaude, kGPT, {{"OpenAI", kT0}}, false, false, "gpt",
       "Photos of people and cars will be sent to Anthropic and OpenAI to compare them (both check each answer)."},
      {"both plans, both agreed", kClaude, kGPT, {{"Anthropic", kT0}, {"OpenAI", kT0}}, true, true, "gpt",
       "Photos of people and cars will be sent to Anthropic and OpenAI to compare them (both check each answer)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    secondPlan = c.second;
    // The database outlives the case, so the previous consent must go first. An empty map is then
    // not written at all, which tests a missing document rather than an empty one.
    ASSERT_TRUE(rig.db->exec("DELETE FROM docs WHERE kind='people' AND id='aiconsent'"));
    if (!c.stored.empty()) ASSERT_TRUE(rig.db->PutDoc("people", "aiconsent", c.stored));
    EXPECT_EQ(people->consented(c.account), c.consented);
    EXPECT_EQ(people->consentedAll(c.account), c.all);
    std::optional<AIProvider> got = people->second(&c.account);
    EXPECT_EQ(got ? std::optional<std::string>(got->ID) : std::nullopt, c.secondGiven);
    EXPECT_EQ(people->privacyNotice(c.account), c.notice);
  }
  // The last case leaves a second plan set and both vendors agreed, so the empty answer here comes
  // from the null account alone.
  EXPECT_FALSE(people->second(nullptr));
}

TEST_F(Consent, GivenForBothPlansSecondFirst) {
  secondPlan = kGPT;
  // Moving the clock off kT0 shows that the stored time is read when consent is given, not when
  // the store is built.
  rig.time.advanceTo(kT0 + 5'000);
  EXPECT_FALSE(people->consentedAll(kClaude));
  people->giveConsent(kClaude);
  EXPECT_EQ(consents(), (std::map<std::string, int64_t>{{"Anthropic", kT0 + 5'000}, {"OpenAI", kT0 + 5'000}}));
  using Line = std::tuple<std::string, std::string, std::string>;
  // One call writes a line for each vendor, the second plan's before the account's own.
  EXPECT_EQ(activity(),
            (std::vector<Line>{
                {"info", "people",
                 "The owner agreed that photos of people and cars may be sent to OpenAI to compare them"},
                {"info", "people",
                 "The owner agreed that photos of people and cars may be sent to Anthropic to compare them"}}));
  EXPECT_TRUE(people->consentedAll(kClaude));
  ASSERT_TRUE(people->second(&kClaude));

  // A later consent keeps the vendors already agreed to and takes the later time.
  secondPlan.reset();
  rig.time.advanceTo(kT0 + 9'000);
  people->giveConsent1(kGPT);
  EXPECT_EQ(consents(), (std::map<std::string, int64_t>{{"Anthropic", kT0 + 5'000}, {"OpenAI", kT0 + 9'000}}));
}

// An empty choice and "plan-both" both resolve to the account set for the "train" job, while a
// plain id goes to the lookup unchanged.
TEST_F(Consent, PickProviderResolvesTheTrainingAccount) {
  struct Case {
    std::string asked;
    bool connected;
    std::string looked;                     // the id given to the lookup
    std::optional<std::string> got;         // the account found
  };
  const std::vector<Case> cases = {
      {"", true, "gpt", "gpt"},
      {"plan-both", true, "gpt", "gpt"},
      {"claude", true, "claude", "claude"},
      {"", false, "gpt", std::nullopt},
      {"plan-both", false, "gpt", std::nullopt},
  };
  train = "gpt";
  for (const Case& c : cases) {
    SCOPED_TRACE("asked '" + c.asked + "'" + (c.connected ? "" : " with none connected"));
    accounts.clear();
    // Both accounts are connected, so "gpt" is found because the training choice named it, not
    // because it was the only one there.
    if (c.connected) accounts = {{"claude", kClaude}, {"gpt", kGPT}};
    looked.clear();
    auto got = people->pickProvider(c.asked);
    // Comparing the whole list also proves that there was exactly one lookup, with no second try
    // under another id after a failure.
    EXPECT_EQ(looked, std::vector<std::string>{c.looked});
    if (c.got) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->ID, *c.got);
    } else {
      ASSERT_FALSE(got);
      // The lookup's own message reaches the caller unchanged.
      EXPECT_EQ(got.error().message(), "no AI account is connected (Settings › AI)");
    }
  }
}

}  // namespace wv::consenttest
