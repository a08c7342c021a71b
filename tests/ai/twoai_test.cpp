// Two plans training together, and the lenient readers of AI answers: same or different, one answer
// per photo, and descriptions.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ai/ai.h"
#include "base/json.h"
#include "core/settings.h"

namespace wv::twoaitest {

// The name is set to the ID on purpose of contrast with the results: the tests expect "Claude" for
// an account named "plan-claude", so the displayed name comes from the kind and not from this
// field.
AIProvider account(std::string id, std::string kind) {
  AIProvider p;
  p.ID = std::move(id);
  p.Kind = std::move(kind);
  p.Name = p.ID;
  p.Enabled = true;
  return p;
}

const AIProvider kClaude = account("plan-claude", "claude-plan");
const AIProvider kChatGPT = account("plan-chatgpt", "chatgpt-plan");
const AIProvider kGemini = account("g1", "gemini");

// A gateway whose training choice and connected plans each case sets.
struct TwoPlans {
  // Holds the ID of the chosen plan, or "plan-both" for the two together. An empty string means
  // nothing was chosen.
  std::string trainWith;
  std::vector<AIProvider> plans;
  bool planManager = true;  // false: no plan manager, so no plans at all

  // Gemini is the one account in the settings, and the plans arrive only through the callback.
  // Both callbacks own what they return, a shared pointer and a copy of the list, because callers
  // may build TwoPlans as a temporary that is gone before the manager is used.
  AIManager gateway() {
    auto s = std::make_shared<Settings>(defaultSettings());
    s->AI.TrainWith = trainWith;
    s->AI.Providers = {kGemini};
    AIServices svc;
    svc.settings = [s] { return std::shared_ptr<const Settings>(s); };
    // Left unset, the callback stays empty, which is different from a callback that returns an
    // empty list. Both situations have their own cases below.
    if (planManager) svc.planAccounts = [p = plans] { return p; };
    return AIManager(std::move(svc));
  }
};

// Training with both needs the "plan-both" choice and both plans connected; either one alone gives
// false. The second opinion then comes from a plan other than the training account: ChatGPT for
// Claude, Claude for ChatGPT, and Claude for an outside account such as Gemini. With no training
// account trainBoth is still true, since it does not look at the account, but there is no second
// opinion.
TEST(TwoPlans, WhoTrainsAndWhoGivesTheSecondOpinion) {
  struct Case {
    std::string name;
    std::string trainWith;
    std::vector<AIProvider> plans;
    std::optional<AIProvider> account;  // the training account asked about
    bool both;
    std::string second;  // the second opinion's id; empty: none
    std::string trainName;
  };
  const std::vector<Case> cases = {
      {"both connected, Claude trains", "plan-both", {kClaude, kChatGPT}, kClaude, true, "plan-chatgpt",
       "Claude + ChatGPT"},
      {"both connected, ChatGPT trains", "plan-both", {kClaude, kChatGPT}, kChatGPT, true, "plan-claude",
       "ChatGPT + Claude"},
      {"both connected, an API account trains", "plan-both", {kClaude, kChatGPT}, kGemini, true, "plan-claude",
       "Gemini + Claude"},
      {"both connected, no training account", "plan-both", {kClaude, kChatGPT}, std::nullopt, true, "", "AI"},
      {"plan-both with one plan connected", "plan-both", {kClaude}, kClaude, false, "", "Claude"},
      {"plan-both with no plan connected", "plan-both", {}, kGemini, false, "", "Gemini"},
      {"both connected, one plan chosen", "plan-claude", {kClaude, kChatGPT}, kClaude, false, "", "Claude"},
      {"both connected, nothing chosen", "", {kClaude, kChatGPT}, kClaude, false, "", "Claude"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AIManager ai = TwoPlans{c.trainWith, c.plans}.gateway();
    // A null pointer stands for having no training account. Otherwise it points into the case
    // itself, which lives as long as the table.
    const AIProvider* acct = c.account ? &*c.account : nullptr;
    EXPECT_EQ(ai.trainBoth(), c.both);
    auto second = ai.secondOpinion(acct);
    EXPECT_EQ(second ? second->ID : "", c.second);
    // Checks that the ID belongs to the matching kind of plan, so an account with the right ID but
    // the wrong kind would be caught.
    if (second) {
      EXPECT_EQ(second->Kind, c.second == "plan-claude" ? "claude-plan" : "chatgpt-plan");
    }
    // The name joins the training account and its second opinion in that order, so swapping the
    // trainer turns "Claude + ChatGPT" into "ChatGPT + Claude". Without a second opinion just the
    // trainer is named, and without an account it is "AI".
    EXPECT_EQ(ai.trainName(acct), c.trainName);
  }
}

TEST(TwoPlans, NothingWithoutSettingsOrPlanManager) {
  // A default-built manager has no settings callback to call, so these methods have to cope with
  // its absence. The name still works because it needs nothing but the account passed in.
  AIManager bare;  // no services at all
  EXPECT_FALSE(bare.trainBoth());
  EXPECT_FALSE(bare.secondOpinion(&kClaude));
  EXPECT_EQ(bare.trainName(&kClaude), "Claude");
  EXPECT_EQ(bare.trainName(nullptr), "AI");

  // The choice and both plans are given, but the false flag keeps the callback unset. The plans in
  // the list therefore never reach the manager.
  TwoPlans noManager{"plan-both", {kClaude, kChatGPT}, false};
  AIManager ai = noManager.gateway();
  EXPECT_FALSE(ai.trainBoth());
  EXPECT_FALSE(ai.secondOpinion(&kClaude));
}

// The argument is the number of connected plans. Below two there is no choice to offer and the
// result is empty.
TEST(TwoPlans, TheBothPlansChoiceNeedsTwoConnectedPlans) {
  EXPECT_FALSE(bothPlansChoice(0));
  EXPECT_FALSE(bothPlansChoice(1));
  auto choice = bothPlansChoice(2);
  ASSERT_TRUE(choice);
  // Compared as exact text, so the order of the keys counts as well as their values.
  EXPECT_EQ(json::encode(*choice),
            R"j({"id":"plan-both","name":"Claude and ChatGPT together (smartest)",)j"
            R"j("label":"Claude and ChatGPT together","plan":true,"both":true})j");
}

// When the two answers agree, the verdict stands with the lower confidence and the first answer's
// reason. When they disagree the result is "same" at a fixed 0.6, whichever of them said so and
// however sure they were: 0.95 against 0.8 gives 0.6, and so does 0.3 against 1. Both reasons are
// then quoted, each under its speaker's name.
TEST(TwoPlans, CombineSame) {
  struct Case {
    std::string name;
    sameAnswer first, second;
    sameAnswer want;
  };
  const std::vector<Case> cases = {
      {"both same: the lower confidence",
       {true, 0.9, "same red coat"},
       {true, 0.7, "same bag"},
       {true, 0.7, "same red coat (ChatGPT agrees)"}},
      {"both different: the lower confidence",
       {false, 0.4, "other car"},
       {false, 0.8, "other plate"},
       {false, 0.4, "other car (ChatGPT agrees)"}},
      {"first same, second different",
       {true, 0.95, "same face"},
       {false, 0.8, "other shoes"},
       {true, 0.6, "Claude says the same (same face), ChatGPT says different (other shoes)"}},
      {"first different, second same",
       {false, 0.3, "hair differs"},
       {true, 1, "same gait"},
       {true, 0.6, "Claude says different (hair differs), ChatGPT says the same (same gait)"}},
      {"empty reasons", {true, 0.5, ""}, {true, 0.5, ""}, {true, 0.5, " (ChatGPT agrees)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The names are passed in for the wording alone. Exact comparison works because the confidence
    // is either one of the two inputs or the fixed value, not the result of arithmetic.
    EXPECT_EQ(combineSame(c.first, "Claude", c.second, "ChatGPT"), c.want);
  }
}

TEST(AnswerReaders, ParseSame) {
  struct Case {
    std::string name;
    std::string answer;
    std::optional<sameAnswer> want;  // none: the error below
    std::string err;
  };
  // Longer than the 200 characters a reason may have, so the case that uses it expects 200 letters
  // and an ellipsis.
  const std::string longWord(250, 'x');
  // A readable "same" is the one thing an answer must have; the confidence falls back to 0.5 and
  // the reason to empty text. In the fenced case the doubled backslashes reach the parser as JSON
  // escapes, so the reason really holds a newline and a tab, and the whole run of blanks shrinks
  // to one space. There "85%" reads as 0.85 and "Different" as false.
  const std::vector<Case> cases = {
      {"plain", R"({"same": true, "confidence": 0.8, "reason": "same coat"})", sameAnswer{true, 0.8, "same coat"}, ""},
      {"in a code fence with words around",
       "Sure!\n```json\n{\"same\": \"Different\", \"confidence\": \"85%\", \"reason\": \" other\\n\\t car \"}\n```",
       sameAnswer{false, 0.85, "other car"}, ""},
      {"a number for same, no reason, no confidence", R"({"same": 1})", sameAnswer{true, 0.5, ""}, ""},
      {"reason of the wrong type counts as absent", R"({"same": " same ", "reason": 5, "confidence": "high"})",
       sameAnswer{true, 0.9, ""}, ""},
      {"a long reason is cut", R"({"same": false, "reason": ")" + longWord + R"("})",
       sameAnswer{false, 0.5, std::string(200, 'x') + "…"}, ""},
      {"the last of a doubled key", R"({"same": true, "same": "no"})", sameAnswer{false, 0.5, ""}, ""},
      {"same missing", R"({"confidence": 0.9, "reason": "looks alike"})", std::nullopt,
       "the AI didn't say same or different"},
      {"same not understood", R"({"same": "maybe"})", std::nullopt, "the AI didn't say same or different"},
      {"same null", R"({"same": null})", std::nullopt, "the AI didn't say same or different"},
      {"no object", "I can't tell.", std::nullopt, "the AI didn't return the expected format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parseSame(c.answer);
    if (c.want) {
      // Stops this test before the dereference below when parsing failed, and prints the parser's
      // message.
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  // Broken JSON between the braces is refused, not guessed at.
  EXPECT_FALSE(parseSame(R"({"same": tru})"));
}

// The value of "v" in the JSON object text, or none when it has no "v".
template <class F>
auto readV(std::string_view object, F&& read) {
  // The parsed document is local to this helper, so the reader runs while it is alive. What the
  // reader returns should be a plain value such as a bool or a number, not a node of this
  // document.
  json::Document doc;
  EXPECT_TRUE(doc.parse(object));
  std::optional<json::Node> v;
  // The loop does not stop at the first match, so with a doubled key the last one is used.
  for (std::size_t i = 0; i < doc.root().size(); ++i)
    if (doc.root().keyAt(i) == "v") v = doc.root().at(i);
  return read(v);
}

// Numbers count as true unless they are zero, so 2.5 and -1 are both true. Texts are trimmed and
// compared without regard to case against a few known words, with "1" and "0" among them. An
// unknown word, empty text, null, a list, an object or a missing value gives no answer at all
// rather than false, so callers can tell "no" from "not understood".
TEST(AnswerReaders, AnyBool) {
  struct Case {
    std::string object;
    std::optional<bool> want;
  };
  const std::vector<Case> cases = {
      {R"({"v": true})", true},       {R"({"v": false})", false},        {R"({"v": 2.5})", true},
      {R"({"v": 0})", false},         {R"({"v": -1})", true},            {R"({"v": " same "})", true},
      {R"({"v": "Different"})", false}, {R"({"v": "YES"})", true},       {R"({"v": "y"})", true},
      {R"({"v": "n"})", false},       {R"({"v": "1"})", true},           {R"({"v": "0"})", false},
      {R"({"v": "False"})", false},   {R"({"v": "maybe"})", std::nullopt}, {R"({"v": ""})", std::nullopt},
      {R"({"v": null})", std::nullopt}, {R"({"v": [true]})", std::nullopt}, {R"({"v": {}})", std::nullopt},
      {R"({})", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(readV(c.object, [](auto v) { return anyBool(v); }), c.want) << c.object;
}

// A number above 1 is taken as a percentage and the result is held between 0 and 1. So 1.5 becomes
// 0.015, 150 becomes 1.5 and is cut to 1, and -0.3 becomes 0, while exactly 1 stays 1. Texts
// follow the same path once a percent sign and blanks are removed. The words high, medium and low
// give 0.9, 0.6 and 0.3, and whatever cannot be read gives 0.5, including hexadecimal and
// non-finite numbers.
TEST(AnswerReaders, AnyConf) {
  struct Case {
    std::string object;
    double want;
  };
  const std::vector<Case> cases = {
      {R"({"v": "85%"})", 0.85},   {R"({"v": " 85 % "})", 0.85}, {R"({"v": "85"})", 0.85},
      {R"({"v": 0.85})", 0.85},    {R"({"v": "0.85"})", 0.85},   {R"({"v": 150})", 1},
      {R"({"v": 1.5})", 0.015},    {R"({"v": 100})", 1},         {R"({"v": 1})", 1},
      {R"({"v": 0})", 0},          {R"({"v": -0.3})", 0},        {R"({"v": "HIGH"})", 0.9},
      {R"({"v": "Medium"})", 0.6}, {R"({"v": "low"})", 0.3},     {R"({"v": "very"})", 0.5},
      {R"({"v": "nan"})", 0.5},    {R"({"v": "inf"})", 0.5},     {R"({"v": "0x1p-1"})", 0.5},
      {R"({"v": "1e999"})", 0.5},  {R"({"v": "+0.4"})", 0.4},    {R"({"v": "%"})", 0.5},
      {R"({"v": true})", 0.5},     {R"({"v": null})", 0.5},      {R"({})", 0.5},
      // Texts the C library reads as non-finite numbers are words, and unknown ones.
      {R"({"v": "NaN"})", 0.5},    {R"({"v": "-Infinity"})", 0.5}, {R"({"v": "inf%"})", 0.5},
      {R"({"v": "-1e999"})", 0.5}, {R"({"v": "1e999%"})", 0.5},  {R"({"v": " High % "})", 0.9},
      {R"({"v": [0.9]})", 0.5},    {R"({"v": {"c": 0.9}})", 0.5},
  };
  // Values such as 85 / 100 go through a division, so the comparison allows for tiny rounding
  // differences.
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(readV(c.object, [](auto v) { return anyConf(v); }), c.want) << c.object;
}

TEST(AnswerReaders, CleanReason) {
  struct Case {
    std::string text, want;
  };
  const std::string a199(199, 'a');
  const std::string a200(200, 'a');
  // Two hundred characters that take two bytes each in UTF-8. A limit counted in bytes would cut
  // this text in half, though it is exactly as long as allowed.
  const std::string e200 = [] {
    std::string s;
    for (int i = 0; i < 200; ++i) s += "é";
    return s;
  }();
  // Blanks are collapsed and trimmed before the length is measured, so 200 letters followed by
  // spaces get no ellipsis. The cut itself is not trimmed again: 199 letters, two spaces and a "b"
  // shrink to 201 characters, and the first 200 of them end in the space that stays before the
  // ellipsis. A no-break space counts as a blank too.
  const std::vector<Case> cases = {
      {"", ""},
      {"  \t\n ", ""},
      {"  same\u00a0 red\n\ncoat  ", "same red coat"},
      {a200, a200},
      {a200 + "   ", a200},
      {a200 + "b", a200 + "…"},
      {a199 + "  b", a199 + " …"},  // the space is the 200th character
      {e200 + "é", e200 + "…"},     // counted in characters, never cut inside one
  };
  for (const Case& c : cases) EXPECT_EQ(cleanReason(c.text), c.want) << c.text;
}

TEST(AnswerReaders, ParsePhotos) {
  struct Case {
    std::string name;
    std::string answer;
    // The name of the field that carries the yes or no for each photo, since different questions
    // use different names.
    std::string key;
    // How many photos were asked about. Answers are numbered from 1, and a number outside 1 to
    // this count is dropped.
    int count;
    std::vector<photoAnswer> want;
    std::string err;  // set: the error expected instead
  };
  // A readable number decides which photo an entry is about; otherwise its place in the list does,
  // counted from 1. The number 2.9 is cut to 2, but the text "1.5" is not a whole number, so as
  // fourth entry it counts as photo 4. An out-of-range number such as 9 of 4 is dropped and does
  // not fall back to the place. The first understood answer for a photo wins, and an entry whose
  // answer is unclear does not use up its number. Results come back in number order.
  const std::vector<Case> cases = {
      {"plain",
       R"({"photos": [{"n": 1, "junk": true, "confidence": 0.9, "what": " a  tree\n"},
                      {"n": 2, "junk": "No", "confidence": "80%", "reason": "a person"}]})",
       "junk", 2, {{1, true, 0.9, "a tree"}, {2, false, 0.8, "a person"}}, ""},
      {"a repeated number keeps its first answer, one past the count is dropped",
       R"({"photos": [{"n": 2, "junk": true}, {"n": 2, "junk": false}, {"n": 9, "junk": true}]})", "junk", 4,
       {{2, true, 0.5, ""}}, ""},
      {"numbers out of range", R"({"photos": [{"n": 0, "x": 1}, {"n": -1, "x": 1}, {"n": 5, "x": 1}, {"n": 1e300, "x": 1}]})",
       "x", 4, {}, ""},
      {"without numbers the place in the list counts, non-objects included",
       R"({"photos": [{"same": "yes"}, "two", {"same": 0}]})", "same", 3, {{1, true, 0.5, ""}, {3, false, 0.5, ""}}, ""},
      {"numbers as text and as fractions",
       R"({"photos": [{"n": " 3 ", "k": true}, {"n": 2.9, "k": true}, {"n": "+4", "k": true}]})", "k", 4,
       {{2, true, 0.5, ""}, {3, true, 0.5, ""}, {4, true, 0.5, ""}}, ""},
      {"an unreadable number falls back to the place",
       R"({"photos": [{"n": "two", "k": true}, {"n": null, "k": false}, {"n": "99999999999999999999", "k": true}, {"n": "1.5", "k": true}]})",
       "k", 4, {{1, true, 0.5, ""}, {2, false, 0.5, ""}, {3, true, 0.5, ""}, {4, true, 0.5, ""}}, ""},
      {"an answer not understood leaves its number free",
       R"({"photos": [{"n": 1, "k": "maybe"}, {"n": 1}, {"n": 1, "k": null}, {"n": 1, "k": "y", "what": "x"}]})", "k", 1,
       {{1, true, 0.5, "x"}}, ""},
      {"sorted by number", R"({"photos": [{"n": 3, "k": 1}, {"n": 1, "k": 0}]})", "k", 3,
       {{1, false, 0.5, ""}, {3, true, 0.5, ""}}, ""},
      {"what of the wrong type gives way to reason; non-finite confidence texts",
       R"({"photos": [{"n": 1, "k": true, "what": 5, "reason": "r", "confidence": "nan"},
                      {"n": 2, "k": true, "what": "w", "reason": "r", "confidence": "inf"}]})",
       "k", 2, {{1, true, 0.5, "r"}, {2, true, 0.5, "w"}}, ""},
      {"the key asked for, not another", R"({"photos": [{"n": 1, "junk": true, "keep": false}]})", "keep", 1,
       {{1, false, 0.5, ""}}, ""},
      {"an empty list", R"({"photos": []})", "k", 3, {}, ""},
      {"photos not a list", R"({"photos": {"n": 1, "k": true}})", "k", 1, {}, "the AI didn't answer per photo"},
      {"photos missing", R"({"answers": [{"n": 1, "k": true}]})", "k", 1, {}, "the AI didn't answer per photo"},
      {"photos null", R"({"photos": null})", "k", 1, {}, "the AI didn't answer per photo"},
      {"no object", "No junk here.", "k", 1, {}, "the AI didn't return the expected format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = parsePhotos(c.answer, c.key, c.count);
    // Error cases end here, because there is no list to compare. An empty "photos" list is not one
    // of them: it succeeds with no answers, unlike a missing or null one.
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(AnswerReaders, ParseDesc) {
  struct Case {
    std::string name;
    std::string answer;
    descAnswer want;
    std::string err;  // set: the error expected beside the record
  };
  // One character over the 80 a description may have. Each takes two bytes, so the expected text
  // is the first 160 bytes.
  const std::string e81 = [] {
    std::string s;
    for (int i = 0; i < 81; ++i) s += "é";
    return s;
  }();
  // Fields are read independently, so a rejected description leaves the others filled in. Texts
  // that are too long are cut without an ellipsis: the make keeps 24 of its 26 letters, and the
  // colour its first 19 letters with no blank left at the end. A plate is put in capitals and
  // stripped to plain letters and digits before its length is judged, so "ab-12 cd" becomes
  // AB12CD. The plate "unknown" would fit by length but is dropped as a word for nothing.
  const std::vector<Case> cases = {
      {"every field",
       R"({"description": "a tall person in a red coat", "colour": "red", "body": "coat", "make": "Ford",
           "model": "Focus", "plate": "ab-12 cd", "species": "", "confidence": "high"})",
       {"a tall person in a red coat", "red", "coat", "Ford", "Focus", "AB12CD", "", 0.9}, ""},
      {"a description that guesses age and gender is dropped, the rest still read",
       R"({"description": "a young man in a red coat", "colour": "red", "body": "hatchback", "make": "Ford",
           "confidence": 0.8})",
       {"", "red", "hatchback", "Ford", "", "", "", 0.8}, "the AI didn't give a usable description"},
      {"words for nothing in any case",
       R"({"description": "grey car", "colour": "Unknown", "body": "N/A", "make": "NONE", "model": " none ",
           "species": "unknown", "plate": "unknown"})",
       {"grey car", "", "", "", "", "", "", 0.5}, ""},
      {"color when colour gives nothing",
       R"({"description": "a car", "colour": "unknown", "color": " light  blue "})",
       {"a car", "light blue", "", "", "", "", "", 0.5}, ""},
      {"colour before color", R"({"description": "a car", "colour": "green", "color": "blue"})",
       {"a car", "green", "", "", "", "", "", 0.5}, ""},
      {"cut to the limit in characters and trimmed again",
       R"({"description": ")" + e81 + R"(", "colour": "abcdefghijklmnopqrs tuv", "make": "abcdefghijklmnopqrstuvwxyz",
           "species": "  short-haired\n\t  cat  "})",
       {e81.substr(0, 160), "abcdefghijklmnopqrs", "", "abcdefghijklmnopqrstuvwx", "", "", "short-haired cat", 0.5},
       ""},
      {"a plate of ten is kept", R"({"description": "a van", "plate": "AB12345678"})",
       {"a van", "", "", "", "", "AB12345678", "", 0.5}, ""},
      {"a plate of one is dropped", R"({"description": "a van", "plate": "a"})", {"a van", "", "", "", "", "", "", 0.5}, ""},
      {"a plate of eleven is dropped", R"({"description": "a van", "plate": "ABC12345678"})",
       {"a van", "", "", "", "", "", "", 0.5}, ""},
      {"a plate's other characters go", R"({"description": "a van", "plate": "ÅB·12 é"})",
       {"a van", "", "", "", "", "B12", "", 0.5}, ""},
      {"wrong types count as absent",
       R"({"description": 5, "colour": ["red"], "body": {"x": 1}, "plate": 1234, "confidence": "inf"})",
       {"", "", "", "", "", "", "", 0.5}, "the AI didn't give a usable description"},
      {"description missing", R"({"colour": "red", "confidence": 1})", {"", "red", "", "", "", "", "", 1},
       "the AI didn't give a usable description"},
      {"no object", "I can't see anything.", {}, "the AI didn't return the expected format"},
      {"broken JSON", R"({"description": "a car",})", {}, "?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The record and the error come back side by side, and both are checked in every case. A
    // caller can use the colour or plate even when the description was refused.
    auto [got, err] = parseDesc(c.answer);
    EXPECT_EQ(got, c.want);
    if (c.err.empty()) {
      EXPECT_TRUE(err) << err.error().message();
    } else {
      ASSERT_FALSE(err);
      // A question mark stands for an error whose wording is not fixed here; that there is one is
      // enough.
      if (c.err != "?") {
        EXPECT_EQ(err.error().message(), c.err);
      }
    }
  }

  // The words that guess at age, gender or origin, each matched as a word (a phrase at either end
  // counts, "teen" also starts a word); a tall person is described, not guessed at.
  const std::vector<std::pair<std::string, bool>> descriptions = {
      {"man in a red coat", false},         {"A WOMAN with a dog", false},   {"a boy on a bike", false},
      {"girl", false},                      {"a male jogger", false},       {"female runner", false},
      {"an old car", false},                {"elderly walker", false},      {"young cyclist", false},
      {"a teenager", false},                {"an Asian cyclist", false},    {"african grey parrot", false},
      {"caucasian runner", false},          {"a white man", false},         {"black man walking", false},
      {"a white woman", false},             {"black woman walking", false}, {"hispanic runner", false},
      {"indian runner", false},             {"a lady", false},              {"a guy with a cap", false},
      {"a tall person in a red coat", true}, {"a German shepherd", true},   {"a mandolin player", true},
      {"a manbag", true},                   {"a white van", true},          {"a black car", true},
      {"canteen worker", true},
  };
  // Matching whole words is what keeps "mandolin", "manbag", "German" and "canteen", although they
  // contain "man" or "teen". Colours are refused only as part of a phrase about a person: "a white
  // man" goes, "a white van" stays.
  for (const auto& [text, kept] : descriptions) {
    // The text is pasted into the JSON unescaped, so entries in the table must not contain quotes
    // or backslashes.
    auto [got, err] = parseDesc(R"({"description": ")" + text + R"("})");
    // An empty description and an error must go together, so the same flag is checked against
    // both.
    EXPECT_EQ(!got.Description.empty(), kept) << text;
    EXPECT_EQ(static_cast<bool>(err), kept) << text;
  }
}

// Pins the exact text, including key order. The photo and description records use capitalised keys
// while the same-or-different answer uses lower-case ones, matching the fields the AI is asked
// for. An empty species is still written out, not skipped.
TEST(AnswerReaders, AnswersAsTheDecisionLogWritesThem) {
  EXPECT_EQ(json::encode(photoAnswer{3, true, 0.75, "a branch"}),
            R"({"N":3,"Yes":true,"Confidence":0.75,"What":"a branch"})");
  EXPECT_EQ(json::encode(descAnswer{"a red car", "red", "hatchback", "Ford", "Fiesta", "AB12CD", "", 0.9}),
            R"({"Description":"a red car","Colour":"red","Body":"hatchback","Make":"Ford","Model":"Fiesta",)"
            R"("Plate":"AB12CD","Species":"","Confidence":0.9})");
  EXPECT_EQ(json::encode(sameAnswer{false, 0.6, "different wheels"}),
            R"({"same":false,"confidence":0.6,"reason":"different wheels"})");
}

}  // namespace wv::twoaitest
