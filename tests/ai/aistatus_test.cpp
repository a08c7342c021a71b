// The AI status: the state of an account from its usage, the short clock, the status composed from
// plans, accounts, the recogniser and assistant keys, the recogniser's model list, the loop's push
// rules and the route on a real App.
#include "ai/aistatus.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ai/usage.h"
#include "core/hub.h"
#include "core/sessions.h"
#include "core/settings.h"
#include "fake_time.h"
#include "fakes/fake_recogniser/recogniser.h"
#include "fakes/threaded_server.h"
#include "recognition/localdet.h"
#include "route_fixture.h"
#include "store/db.h"
#include "testkit.h"

namespace wv {
namespace {

constexpr int64_t kT = 1'797'516'330'000;  // 2026-12-17 14:05:30 UTC
constexpr int64_t kMin = 60'000;
constexpr int64_t kHour = 3'600'000;

// Pins the edges of each state. A success shows as live for just under 60 s. A limit shows for
// just under an hour, then as a plain error until six hours have passed, then not at all.
TEST(AIStateOf, Timing) {
  // The error and the limit start at the same moment, so the rows below show two windows of
  // different length running out one after the other.
  const aiUse credit{.lastErr = "Your credit balance is too low", .errAt = kT, .limitAt = kT};
  const aiUse limited{.lastErr = "429 rate limited", .errAt = kT, .limitAt = kT};
  // Has no limitAt, so it is an error from the start and never passes through the limit state.
  const aiUse failed{.lastErr = "the AI didn't answer", .errAt = kT};
  // The times of the old failure are still set, one second before the success. The later success
  // has to win, and a minute after it the state is idle, not the error again.
  const aiUse recovered{.last = kT + 1000, .lastErr = "", .errAt = kT, .limitAt = kT};
  struct Case {
    const char* what;
    aiUse use;
    int64_t now;
    aiState want;
  } cases[] = {
      {"never used", {}, kT, {"idle", ""}},
      {"a call under way", {.busy = 1}, kT, {"live", ""}},
      {"a call under way beats an error", {.busy = 2, .lastErr = "x", .errAt = kT}, kT, {"live", ""}},
      {"success 59 s ago", {.last = kT}, kT + 59'999, {"live", ""}},
      {"success 60 s ago", {.last = kT}, kT + kMin, {"idle", ""}},
      {"no credit, at once", credit, kT + 1, {"limit", "The account has no credit left"}},
      {"no credit, just under an hour", credit, kT + kHour - 1, {"limit", "The account has no credit left"}},
      {"no credit, an hour on", credit, kT + kHour, {"error", "Your credit balance is too low"}},
      {"no credit, just under six hours", credit, kT + 6 * kHour - 1, {"error", "Your credit balance is too low"}},
      {"no credit, six hours on", credit, kT + 6 * kHour, {"idle", ""}},
      {"a limit", limited, kT + kMin, {"limit", "Its limit was reached"}},
      {"a failure", failed, kT + kMin, {"error", "the AI didn't answer"}},
      {"a failure and a success at one moment", {.last = kT, .lastErr = "x", .errAt = kT}, kT, {"error", "x"}},
      {"a success after the failure", recovered, kT + 2000, {"live", ""}},
      {"then a minute later", recovered, kT + 1000 + kMin, {"idle", ""}},
  };
  // The text of the case is printed on a mismatch, as the rows share this one line.
  for (const Case& c : cases) EXPECT_EQ(aiStateOf(c.use, c.now), c.want) << c.what;
}

// An empty clock setting reads like "12". 1,797,465,900,000 is five minutes after midnight UTC,
// which must come out as 12:05 am and not 0:05 am. In December Berlin is one hour ahead of UTC and
// New York five behind, so 14:05 becomes 15:05 and 9:05 am.
TEST(ClockShort, OwnersStyle) {
  struct Case {
    const char* zone;
    const char* clock;
    int64_t ms;
    const char* want;
  } cases[] = {
      {"UTC", "24", kT, "14:05"},
      {"UTC", "", kT, "2:05 pm"},
      {"UTC", "12", 1'797'465'900'000, "12:05 am"},
      {"UTC", "24", 1'797'465'900'000, "00:05"},
      {"Europe/Berlin", "24", kT, "15:05"},
      {"America/New_York", "", kT, "9:05 am"},
  };
  for (const Case& c : cases) {
    Settings s;
    s.Timezone = c.zone;
    s.Clock = c.clock;
    EXPECT_EQ(clockShort(s, c.ms), c.want) << c.zone << " " << c.clock;
  }
}

// A world of sources the test sets by hand.
struct World {
  // The time stands still at kT until a test advances it, so the ages in the cases are exact to
  // the millisecond.
  FakeTime time{kT};
  Settings settings;
  bool plans = true;
  std::map<std::string, bool> connected;
  std::map<std::string, std::string> model;
  std::map<std::string, planBrokerStatus> brokers;
  std::map<std::string, aiUse> uses;
  // Stays at -1 in the tests that are not about the daily limit: there an enabled account that was
  // never used is idle, while 0 turns it to limit.
  int left = -1;
  std::optional<localView> local;
  std::string localAddress;
  // A Result, so that a test can also stand in a failed query.
  Result<std::vector<mcpKeyRow>> keys = std::vector<mcpKeyRow>{};
  std::optional<trainView> rounds, trainer;
  int browsers = 0;
  std::vector<std::string> sent;
  localModelCache cache;

  // The callbacks capture `this` and read the fields when they are called, so the World must
  // outlive the services, and most changes show without building them again. Whether there are
  // plans or a recogniser at all is decided here, so a change to `plans`, or to whether `local` is
  // set, needs a new call.
  AIStatusServices services() {
    AIStatusServices s;
    s.settings = [this] { return std::make_shared<const Settings>(settings); };
    s.time = &time;
    if (plans) {
      // A plan the test did not mention is added by operator[] as false, which reads as not signed
      // in.
      s.planConnected = [this](std::string_view p) { return connected[std::string(p)]; };
      s.planModel = [this](std::string_view p) { return model[std::string(p)]; };
      s.planStatus = [this](std::string_view p) -> std::optional<planBrokerStatus> {
        auto it = brokers.find(std::string(p));
        if (it == brokers.end()) return std::nullopt;
        return it->second;
      };
    }
    s.leftToday = [this] { return left; };
    s.useOf = [this](std::string_view id) { return uses[std::string(id)]; };
    if (local) {
      s.local = [this] { return *local; };
      s.localAddress = [this] { return localAddress; };
    }
    // Leaves the time argument unused: the rows come back just as the test set them, without the
    // expiry check that the database test covers.
    s.mcpKeys = [this](int64_t) { return keys; };
    s.rounds = [this] { return rounds; };
    s.trainer = [this] { return trainer; };
    s.browsers = [this] { return browsers; };
    s.send = [this](std::string data) { sent.push_back(std::move(data)); };
    s.models = &cache;
    return s;
  }
  AIStatus now() { return AIStatusNow(services()); }
};

// The pointer leads into the status passed in, so that status has to live as long as the pointer
// is used.
const AIStatusItem* find(const AIStatus& st, std::string_view id) {
  for (const AIStatusItem& it : st.Items)
    if (it.ID == id) return &it;
  return nullptr;
}

AIProvider account(std::string id, std::string kind, std::string name, bool on, std::string model = "") {
  AIProvider p;
  p.ID = std::move(id);
  p.Kind = std::move(kind);
  p.Name = std::move(name);
  p.Enabled = on;
  p.Model = std::move(model);
  return p;
}

// One item of nearly each kind, compared as a whole, so the order of the groups and the two counts
// are pinned along with the texts.
TEST(AIStatusNow, Composition) {
  World w;
  w.settings.Timezone = "UTC";
  w.settings.Clock = "24";
  w.connected["claude"] = true;
  w.model["claude"] = "claude-sonnet-5";
  w.brokers["claude"] = {.busy = "Answering a question"};
  // The first two accounts must give no api item: one belongs to the plan lines, the other has no
  // id. Of the rest, a1 and a2 have no name and get one from their kind.
  w.settings.AI.Providers = {
      account("plan-claude", "claude-plan", "Mine", true),  // plan accounts are the plan lines
      account("", "openai", "no id", true),
      account("a1", "openai", "", true, "gpt-5-mini"),
      account("a2", "ollama", "", true),
      account("a3", "gemini", "Work Gemini", false, "gemini-2.5-flash"),
      account("a4", "anthropic", "Failing", true),
  };
  // Ten seconds ago is within the minute, so a1 is live. The error of a4 is an hour old and still
  // shows, with the time of the failure as its last time.
  w.uses["a1"] = {.last = kT - 10'000};
  w.uses["a4"] = {.lastErr = "invalid x-api-key", .errAt = kT - kHour};
  // Used 5 s ago, hence live, and 41.6 ms is rounded to 42 in the detail.
  w.local = localView{.ready = true, .lastAt = kT - 5'000, .avgMs = 41.6};
  w.cache.models = {"face-detection-retail-0005", "yolox"};
  // Used 90 s ago an assistant is still live, though an account would be idle by then; after three
  // minutes it is idle. A hash of more than eight characters is cut to eight with "…", while
  // shorter ones stay whole. The key that was never used gets no last time.
  w.keys = std::vector<mcpKeyRow>{
      {.tokenHash = "0123456789abcdef", .name = "Claude Desktop", .lastUsed = kT - 90'000, .perm = "write"},
      {.tokenHash = "fedcba98", .name = "", .lastUsed = kT - 3 * kMin, .perm = "read"},
      {.tokenHash = "abc", .name = "Never", .lastUsed = 0, .perm = "read"},
  };

  AIStatus st = w.now();
  // Compared as parsed JSON, so the order of keys does not matter, but a field that should be left
  // out when empty and is not makes the test fail.
  nlohmann::json got = nlohmann::json::parse(json::encode(st));
  nlohmann::json want = nlohmann::json::parse(R"js({
    "items": [
      {"id":"plan-claude","group":"plan","name":"Your Claude plan","state":"live","doing":"Answering a question",
       "models":["claude-sonnet-5"]},
      {"id":"plan-chatgpt","group":"plan","name":"Your ChatGPT plan","state":"off","detail":"Not signed in"},
      {"id":"api-a1","group":"api","name":"ChatGPT (API key)","state":"live","last":1797516320000,
       "models":["gpt-5-mini"]},
      {"id":"api-a2","group":"api","name":"Local AI (on your network)","state":"idle"},
      {"id":"api-a3","group":"api","name":"Work Gemini (API key)","state":"off","detail":"Switched off",
       "models":["gemini-2.5-flash"]},
      {"id":"api-a4","group":"api","name":"Failing (API key)","state":"error","last":1797512730000,
       "detail":"invalid x-api-key"},
      {"id":"local","group":"local","name":"Recogniser on this server","state":"live","last":1797516325000,
       "doing":"Recognising what the cameras see","detail":"About 42 ms a look",
       "models":["face-detection-retail-0005","yolox"]},
      {"id":"mcp-01234567…","group":"mcp","name":"Claude Desktop","state":"live","last":1797516240000,
       "doing":"Using Wardvale for you","detail":"Can look and change things"},
      {"id":"mcp-fedcba98","group":"mcp","name":"AI assistant","state":"idle","last":1797516150000,
       "detail":"Can look"},
      {"id":"mcp-abc","group":"mcp","name":"Never","state":"idle","detail":"Can look"}
    ],
    "doing": "Your Claude plan: Answering a question",
    "live": 4,
    "problems": 1
  })js");
  // The four live items are the plan, a1, the recogniser and the first assistant; the one problem
  // is a4. The top "doing" is that of the plan, the first live item in the list that has one.
  EXPECT_EQ(got, want) << got.dump(2);
}

// How sign-in, a running session, a limit, the last session and the account's usage are weighed
// for a plan line. Not being signed in beats all of them, even a busy session.
TEST(AIStatusNow, Plans) {
  // Ended four minutes before now. The cases set the last success at ten and at three minutes
  // before now, on either side of it, so the same failure counts once and is outdated once.
  const planUsage crashed{.Started = kT - 5 * kMin, .Finished = kT - 4 * kMin, .Error = "the agent stopped"};
  struct Case {
    const char* what;
    bool connected;
    aiUse use;
    std::optional<planBrokerStatus> broker;
    const char* state;
    const char* detail;
    int64_t last;
  } cases[] = {
      {"not signed in", false, {.busy = 1}, planBrokerStatus{.busy = "x"}, "off", "Not signed in", 0},
      {"signed in, never used", true, {}, std::nullopt, "idle", "", 0},
      {"limited until 14:35", true, {}, planBrokerStatus{.limitUntil = kT + 30 * kMin}, "limit",
       "Its limit was reached. It carries on after 14:35", 0},
      {"busy beats the limit", true, {}, planBrokerStatus{.busy = "Answering", .limitUntil = kT + kMin}, "live", "",
       0},
      {"a session that failed", true, {.last = kT - 10 * kMin}, planBrokerStatus{.last = crashed}, "error",
       "the agent stopped", kT - 4 * kMin},
      {"the failure before the last success", true, {.last = kT - 3 * kMin}, planBrokerStatus{.last = crashed},
       "idle", "", kT - 3 * kMin},
      {"the failure six hours ago", true, {}, planBrokerStatus{.last = planUsage{.Finished = kT - 6 * kHour,
                                                                                  .Error = "old"}},
       "idle", "", kT - 6 * kHour},
      {"a usage error stays", true, {.lastErr = "bad", .errAt = kT - kMin}, planBrokerStatus{.last = crashed},
       "error", "bad", kT - kMin},
  };
  // A new World for each case, so no sign-in or broker state carries over. The limit runs until
  // 14:35:30 and is shown in the set clock style as 14:35. A failure that is exactly six hours old
  // no longer makes an error, but its end is still the last time shown.
  for (const Case& c : cases) {
    World w;
    w.settings.Timezone = "UTC";
    w.settings.Clock = "24";
    w.connected["claude"] = c.connected;
    w.uses["plan-claude"] = c.use;
    if (c.broker) w.brokers["claude"] = *c.broker;
    AIStatus st = w.now();
    const AIStatusItem* it = find(st, "plan-claude");
    ASSERT_NE(it, nullptr) << c.what;
    EXPECT_EQ(it->State, c.state) << c.what;
    EXPECT_EQ(it->Detail, c.detail) << c.what;
    EXPECT_EQ(it->Last, c.last) << c.what;
  }

  // A long session error is cut to 200 bytes and "…", never inside a character.
  World w;
  w.connected["chatgpt"] = true;
  std::string err = "a";
  for (int i = 0; i < 100; ++i) err += "é";  // 201 bytes: the cut falls inside the last but one
  w.brokers["chatgpt"] = {.last = planUsage{.Finished = kT, .Error = err}};
  const AIStatus st = w.now();
  const AIStatusItem* it = find(st, "plan-chatgpt");
  ASSERT_NE(it, nullptr);
  // The "a" and 99 two-byte letters come to 199 bytes. The hundredth letter would fill bytes 200
  // and 201, so it is left out whole before the "…".
  EXPECT_EQ(it->Detail, "a" + [] {
    std::string s;
    for (int i = 0; i < 99; ++i) s += "é";
    return s;
  }() + "…");

  // Without a plan manager there are no plan lines.
  World none;
  // The other tests use this switch to keep plan lines out of their counts.
  none.plans = false;
  EXPECT_EQ(find(none.now(), "plan-claude"), nullptr);
}

// With nothing left for today, an enabled account that has no news of its own shows the limit.
// Being switched off, a call under way and a fresh error each come before it.
TEST(AIStatusNow, DailyLimitUsedUp) {
  World w;
  w.plans = false;
  w.left = 0;
  w.settings.AI.Providers = {account("a1", "openai", "", true), account("a2", "gemini", "", false),
                             account("a3", "anthropic", "", true), account("a4", "xai", "", true)};
  w.uses["a3"] = {.busy = 1};
  w.uses["a4"] = {.lastErr = "boom", .errAt = kT - kMin};
  AIStatus st = w.now();
  struct Want {
    const char* id;
    const char* state;
    const char* detail;
  } wants[] = {{"api-a1", "limit", "Today’s AI limit is used up (Settings › AI)"},
               {"api-a2", "off", "Switched off"},
               {"api-a3", "live", ""},
               {"api-a4", "error", "boom"}};
  for (const Want& x : wants) {
    const AIStatusItem* it = find(st, x.id);
    ASSERT_NE(it, nullptr) << x.id;
    EXPECT_EQ(it->State, x.state) << x.id;
    EXPECT_EQ(it->Detail, x.detail) << x.id;
  }
  // The used-up limit counts as a problem just as the error does; the switched-off account does
  // not.
  EXPECT_EQ(st.Problems, 2);
  EXPECT_EQ(st.Live, 1);
}

// The recogniser stays live for just under 15 s after its last use, where accounts have a minute.
// Either of its two last-use times is enough, as the row with only extraLastAt shows.
TEST(AIStatusNow, Recogniser) {
  struct Case {
    const char* what;
    localView v;
    const char* state;
    const char* detail;
    const char* doing;
  } cases[] = {
      {"switched off", {.off = true}, "off", "Switched off in Settings › Detection", ""},
      {"switched off with an average", {.off = true, .avgMs = 87.5}, "off", "About 88 ms a look", ""},
      {"ready, never used", {.ready = true}, "idle", "", ""},
      {"ready, used 14.999 s ago", {.ready = true, .extraLastAt = kT - 14'999}, "live", "",
       "Recognising what the cameras see"},
      {"ready, used 15 s ago", {.ready = true, .lastAt = kT - 15'000, .avgMs = 12}, "idle", "About 12 ms a look", ""},
      {"not answering", {.lastAt = kT - 1000, .avgMs = 30}, "error",
       "Not answering. Check that the recogniser container is running (Settings › Detection › Test).", ""},
  };
  // When switched off, a known average takes the place of the "Switched off" text, and 87.5 rounds
  // up to 88. When not ready it is an error even if it was used a second ago.
  for (const Case& c : cases) {
    World w;
    w.plans = false;
    w.local = c.v;
    AIStatus st = w.now();
    const AIStatusItem* it = find(st, "local");
    ASSERT_NE(it, nullptr) << c.what;
    EXPECT_EQ(it->State, c.state) << c.what;
    EXPECT_EQ(it->Detail, c.detail) << c.what;
    EXPECT_EQ(it->Doing, c.doing) << c.what;
    EXPECT_EQ(st.Problems, it->State == "error" ? 1 : 0) << c.what;
  }
  // With no plans, accounts, recogniser or keys the list is empty, not filled with lines that are
  // off.
  World none;
  none.plans = false;
  EXPECT_TRUE(none.now().Items.empty());
}

TEST(AIStatusNow, AssistantsAndDoing) {
  World w;
  w.plans = false;
  w.keys = fail(Error("database is locked"));
  EXPECT_TRUE(w.now().Items.empty());  // a failed query adds no assistants

  std::vector<mcpKeyRow> many;
  // The oldest of the 25 was used 24 s before now, so each would be live: the 20 items below come
  // from the cap on the list, not from age.
  for (int i = 0; i < 25; ++i) many.push_back({.tokenHash = fmt::format("{:016}", i), .lastUsed = kT - i * 1000});
  w.keys = many;
  AIStatus st = w.now();
  ASSERT_EQ(st.Items.size(), 20u);
  EXPECT_EQ(st.Live, 20);
  EXPECT_EQ(st.Problems, 0);
  // A key without a name is shown as "AI assistant".
  EXPECT_EQ(st.Doing, "AI assistant: Using Wardvale for you");

  // Training comes before whatever the live items are doing, and a running round before a trainer.
  // A trainer that is waiting still counts as at work, but a stopped round or a finished trainer
  // does not, and the line falls back to the assistant.
  struct Case {
    const char* what;
    std::optional<trainView> rounds, trainer;
    const char* doing;
  } cases[] = {
      {"a round with its item", trainView{"running", "Evening check", "camera porch"}, std::nullopt,
       "Training with Evening check: camera porch"},
      {"a round before its first item", trainView{"running", "Evening check", ""},
       trainView{"running", "Claude", ""}, "Training with Evening check"},
      {"a stopped round, a waiting trainer", trainView{"stopped", "x", ""}, trainView{"waiting", "Claude", ""},
       "Training People, Cars & Animals with Claude"},
      {"a finished trainer", std::nullopt, trainView{"done", "Claude", ""}, "AI assistant: Using Wardvale for you"},
  };
  for (const Case& c : cases) {
    // The services are built inside now(), so each case takes effect at once; the 20 keys stay in
    // place behind it.
    w.rounds = c.rounds;
    w.trainer = c.trainer;
    EXPECT_EQ(w.now().Doing, c.doing) << c.what;
  }
}

// Runs the real query on a database in a temporary directory. The inner block closes the database
// before the directory is removed.
TEST(MCPKeys, FromTheSessionsTable) {
  const std::string dir = makeTempDir("wv-aistatus");
  {
    auto db = OpenDB(dir);
    ASSERT_TRUE(db) << db.error().message();
    auto add = [&](const std::string& token, const std::string& kind, int64_t lastUsed, int64_t expires,
                   const std::string& perm) {
      ASSERT_TRUE((*db)->exec("INSERT INTO sessions(token,user_id,kind,name,created,last_used,expires,perm) "
                              "VALUES(?,?,?,?,?,?,?,?)",
                              token, "u1", kind, "key " + token, int64_t{1}, lastUsed, expires, perm));
    };
    // Used as recently as the newest assistant key, so it would take one of the first places if
    // browser sessions were not left out.
    add("web1", "web", kT, kT + kHour, "");
    add("gone", "mcp", kT, kT, "write");  // expired at now
    // k00 is the newest and k21 the oldest, each a second apart. With a cap of 20 and the newest
    // first, the list has to run from k00 to k19.
    for (int i = 0; i < 22; ++i) add(fmt::format("k{:02}", i), "mcp", kT - i * 1000, kT + kHour, "read");
    auto keys = mcpKeysOf(**db, kT);
    ASSERT_TRUE(keys) << keys.error().message();
    ASSERT_EQ(keys->size(), 20u);
    EXPECT_EQ(keys->front().tokenHash, "k00");
    EXPECT_EQ(keys->front().name, "key k00");
    EXPECT_EQ(keys->front().perm, "read");
    EXPECT_EQ(keys->back().tokenHash, "k19");
  }
  std::filesystem::remove_all(dir);
}

// The stand-in recogniser, and a plain service that answers /v1/config as a test says.
struct ConfigAnswer {
  int status = 200;
  // The server's handler reads these fields on its own threads, so the test changes them under the
  // mutex it shares with the handler.
  std::string body;
  int asked = 0;
};

TEST(RefreshLocalModels, FromTheRecogniser) {
  fake::Recogniser rec;
  ThreadedServer server{[&rec](Request& q, Response& s) { rec.handle(q, s); }, 1 << 20, 2};
  World w;
  w.local = localView{.ready = true};
  w.localAddress = server.url();
  // Two of the nine models are reported missing, which leaves the seven in `want`.
  rec.set({.missing = {"plate-ocr", "face-detection-retail-0005"}});
  AIStatusServices s = w.services();
  refreshLocalModels(s, Ctx());
  std::vector<std::string> want = {"landmarks-regression-retail-0009",
                                   "person-attributes-recognition-crossroad-0230",
                                   "person-reidentification-retail-0288",
                                   "face-reidentification-retail-0095",
                                   "vehicle-attributes-recognition-barrier-0042",
                                   "vehicle-license-plate-detection-barrier-0106",
                                   "yolox"};
  // The cached list is in order of name, so the expected one is sorted the same way.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(w.cache.models, want);
  EXPECT_EQ(find(w.now(), "local")->Models, want);
  // One request must be enough to learn all the models.
  EXPECT_EQ(rec.requests(), std::vector<std::string>{"GET /v1/config"});

  // Within the minute nothing is asked; after it, the service is asked again.
  rec.set({});
  // The services hold a pointer to this clock, so `s` sees the time move without being built
  // again. At 59,999 ms the cached list still stands; one millisecond more and the service is
  // asked.
  w.time.advance(59'999);
  refreshLocalModels(s, Ctx());
  EXPECT_EQ(rec.requests().size(), 1u);
  w.time.advance(1);
  refreshLocalModels(s, Ctx());
  EXPECT_EQ(rec.requests().size(), 2u);
  // Nothing is missing now, so the two models left out before are added: 7 + 2 = 9.
  EXPECT_EQ(w.cache.models.size(), want.size() + 2);
}

// Each kind of failure has to empty the list and still count as a refresh, so that old names do
// not stay on show.
TEST(RefreshLocalModels, FailuresLeaveAnEmptyList) {
  ConfigAnswer cfg;
  std::mutex mu;
  ThreadedServer server{[&](Request&, Response& res) {
                          std::lock_guard lock(mu);
                          ++cfg.asked;
                          res.setStatus(cfg.status);
                          res.headers().set("Content-Type", "application/json");
                          res.write(cfg.body);
                        },
                        1 << 20, 2};
  // One available version is enough for a model, in any letter case: "a" has one loading and one
  // ready. "c" has none that is ready and "d" has no versions, so neither is listed. "b" comes
  // first in the text but second in the result.
  const std::string ok = R"({"b":{"model_version_status":[{"state":"available"}]},)"
                         R"("a":{"model_version_status":[{"state":"LOADING"},{"state":"Available"}]},)"
                         R"("c":{"model_version_status":[{"state":"UNAVAILABLE"}]},"d":{"model_version_status":[]}})";
  struct Case {
    const char* what;
    int status;
    std::string body;
    std::string address;  // "server": the service above
    std::vector<std::string> want;
  } cases[] = {
      {"states without regard to case", 200, ok, "server", {"a", "b"}},
      {"another status", 503, ok, "server", {}},
      {"not JSON", 200, "<html>", "server", {}},
      {"over 256 KiB", 200, ok.substr(0, ok.size() - 1) + R"(,"pad":")" + std::string(300 << 10, 'x') + "\"}",
       "server", {}},
      {"nothing listening", 200, ok, "http://127.0.0.1:1", {}},
      {"no address", 200, ok, "", {}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      cfg.status = c.status;
      cfg.body = c.body;
    }
    // A new World has a cache that was never refreshed, so the one-minute wait from the case
    // before cannot keep the service from being asked.
    World w;
    w.local = localView{.ready = true};
    w.localAddress = c.address == "server" ? server.url() : c.address;
    // Put there so that a failure which merely left the list alone would be noticed.
    w.cache.models = {"stale"};
    refreshLocalModels(w.services(), Ctx());
    EXPECT_EQ(w.cache.models, c.want) << c.what;
    EXPECT_TRUE(w.cache.refreshed) << c.what;
  }

  // Without a recogniser client nothing is asked and the list stays unrefreshed.
  World w;
  const int before = cfg.asked;
  refreshLocalModels(w.services(), Ctx());
  EXPECT_FALSE(w.cache.refreshed);
  EXPECT_EQ(cfg.asked, before);
}

// A status is sent only when it differs from the last one sent, and the last-used time of a live
// item does not count as a difference. Otherwise an assistant at work would cause a message on
// nearly each pass.
TEST(AIStatusLoop, PushRules) {
  World w;
  w.plans = false;
  w.keys = std::vector<mcpKeyRow>{{.tokenHash = "aaaaaaaa", .name = "Busy", .lastUsed = kT - 1000},
                                  {.tokenHash = "bbbbbbbb", .name = "Quiet", .lastUsed = kT - kHour}};
  AIStatusServices s = w.services();
  // Carries what was last sent from one pass to the next, so the same string goes into each call
  // of this test.
  std::string last;

  EXPECT_FALSE(aiStatusPass(s, Ctx(), last));  // no browser: nothing built or sent
  EXPECT_TRUE(w.sent.empty());

  w.browsers = 1;
  EXPECT_TRUE(aiStatusPass(s, Ctx(), last));
  ASSERT_EQ(w.sent.size(), 1u);
  // What is sent carries the live item's real last time.
  EXPECT_EQ(nlohmann::json::parse(w.sent[0])["items"][0]["last"], kT - 1000);
  // Nothing has changed since the pass before, so nothing is sent.
  EXPECT_FALSE(aiStatusPass(s, Ctx(), last));

  // The steps build on each other: each starts from the state the one before left. An idle item's
  // last time does count, so the third step sends. In the fourth the clock stands 121 s after the
  // busy key's last use, which makes it idle.
  struct Step {
    const char* what;
    std::function<void()> change;
    bool sends;
  } steps[] = {
      {"the working assistant used again", [&] { (*w.keys)[0].lastUsed = kT; }, false},
      {"time passes while it stays live", [&] { w.time.advance(1000); }, false},
      {"the quiet one used long ago again", [&] { (*w.keys)[1].lastUsed = kT - kHour / 2; }, true},
      {"the working one falls idle", [&] { w.time.advance(2 * kMin); }, true},
      {"training starts", [&] { w.rounds = trainView{"running", "Night", ""}; }, true},
      {"a browser connects more", [&] { w.browsers = 3; }, false},
  };
  for (const Step& st : steps) {
    const std::size_t before = w.sent.size();
    st.change();
    // Built again after each change, as the loop's callers would see the new state; `last` is
    // kept.
    s = w.services();
    EXPECT_EQ(aiStatusPass(s, Ctx(), last), st.sends) << st.what;
    EXPECT_EQ(w.sent.size(), before + (st.sends ? 1 : 0)) << st.what;
  }

  // While no browser is connected nothing goes out; on reconnect only a changed status does.
  w.browsers = 0;
  w.rounds.reset();
  s = w.services();
  // The status changed here, but with no browser the pass must also leave `last` alone. The next
  // pass shows that: with training back, the status equals the last one sent and is not repeated.
  EXPECT_FALSE(aiStatusPass(s, Ctx(), last));
  w.rounds = trainView{"running", "Night", ""};
  w.browsers = 1;
  s = w.services();
  EXPECT_FALSE(aiStatusPass(s, Ctx(), last));
  w.rounds.reset();
  s = w.services();
  EXPECT_TRUE(aiStatusPass(s, Ctx(), last));
}

TEST(AIStatusLoop, RunsAPassBetweenWaitsUntilTheContextEnds) {
  World w;
  w.plans = false;
  w.browsers = 1;
  AIStatusServices s = w.services();
  std::vector<Duration> waits;
  // Replaces the real wait, so the test takes no time. It changes the status during each wait to
  // give the next pass something to send, and ends the loop by returning false on the third call.
  s.sleep = [&](const Ctx&, Duration d) {
    waits.push_back(d);
    w.rounds = trainView{"running", fmt::format("round {}", waits.size()), ""};
    return waits.size() < 3;
  };
  aiStatusLoop(s, Ctx());
  EXPECT_EQ(waits, std::vector<Duration>(3, std::chrono::seconds(3)));
  // The first pass comes before any wait and sends the plain status; the second sends "round 1"
  // and the third "round 2". "round 3" is set in the last wait and never sent, because the loop
  // ends there.
  ASSERT_EQ(w.sent.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(w.sent[2])["doing"], "Training with round 2");

  // A context that has ended before the start allows not even one pass, although a browser is
  // connected.
  Ctx ctx = withCancel(Ctx());
  ctx.cancel();
  w.sent.clear();
  aiStatusLoop(s, ctx);
  EXPECT_TRUE(w.sent.empty());
}

// The route on a real App: stored accounts, an assistant key and the stand-in recogniser.
class AIStatusRoute : public RouteFixture {};

TEST_F(AIStatusRoute, ComposedFromTheApp) {
  fake::Recogniser rec;
  ThreadedServer server{[&rec](Request& q, Response& s) { rec.handle(q, s); }, 64u << 20, 2};
  {
    // SaveSettings is given the held write access, and the change is made on a copy because the
    // current settings are shared with their readers.
    auto held = app->writeSettings();
    Settings s = copySettings(*app->Settings());
    s.AI.Providers = {account("acc1", "openai", "Home", true, "gpt-5-mini"), account("acc2", "xai", "", false)};
    ASSERT_TRUE(app->SaveSettings(held, std::move(s)));
  }
  app->local->useAddress(server.url());
  const int64_t now = app->time().wallMs();
  // The table holds the hash of the token, not the token. The key is valid for another hour, so it
  // is listed.
  ASSERT_TRUE(app->db().exec("INSERT INTO sessions(token,user_id,kind,name,created,last_used,expires,perm) "
                             "VALUES(?,?,?,?,?,?,?,?)",
                             hashToken("assistant"), "u1", "mcp", "Desk", now, now - kHour, now + kHour, "read"));

  auto got = call("GET", "/api/ai/status");
  ASSERT_EQ(got.status, 200) << got.body;
  auto j = nlohmann::json::parse(got.body);
  std::vector<std::string> ids;
  for (const auto& it : j["items"]) ids.push_back(it["id"]);
  // Pins the order of the groups, and that the assistant's id shows only the first eight
  // characters of its hash.
  EXPECT_EQ(ids, (std::vector<std::string>{"plan-claude", "plan-chatgpt", "api-acc1", "api-acc2", "local",
                                           "mcp-" + hashToken("assistant").substr(0, 8) + "…"}));
  EXPECT_EQ(j["items"][2]["name"], "Home (API key)");
  // Saved without a name, so the name comes from the account's kind.
  EXPECT_EQ(j["items"][3]["name"], "Grok (API key)");
  EXPECT_EQ(j["items"][4]["models"].size(), 9u);  // the detector, six measuring models, two for plates
  EXPECT_EQ(j["items"][5]["detail"], "Can look");
  EXPECT_EQ(got.body.find(hashToken("assistant")), std::string::npos);  // never the whole hash

  // The status names accounts and assistants, so a viewer is refused.
  EXPECT_EQ(call("GET", "/api/ai/status", "", as("viewer")).status, 403);
}

}  // namespace
}  // namespace wv
