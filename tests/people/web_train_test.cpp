// The people-training routes on a real App through its real router: the gate, the training information
// with no account, one account and two connected plans, the run's commands and the owner's consent, the
// decision log with its limits, names and undo, and the collection pictures that training took out.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "ai/ai.h"
#include "ai/aiplan.h"
#include "collections/collection.h"
#include "base/log.h"
#include "core/hub.h"
#include "core/secrets.h"
#include "people/trainer.h"
#include "loopback.h"
#include "people/web_rig.h"

namespace wv::peopleweb {
namespace {

using nlohmann::json;

constexpr const char* kAlbum = "c0123456789";

class TrainRoutes : public PeopleWebRig {
 protected:
  void SetUp() override {
    PeopleWebRig::SetUp();
    trains = app->hub->SubscribeDev(std::nullopt, "", [](const hubMsg& m) { return m.Type == "peopletrain"; });
  }
  void TearDown() override {
    app->hub->Unsubscribe(trains);
    PeopleWebRig::TearDown();
  }

  Got post(const std::string& target, const std::string& body = "{}", const Auth& caller = admin()) {
    return call("POST", target, body, caller);
  }
  static json body(const Got& g) { return json::parse(g.body, nullptr, false); }

  // Makes these the only AI accounts of the settings (and the training account when given).
  void setAccounts(std::vector<AIProvider> accounts, std::string trainWith = "") {
    auto held = app->writeSettings();
    Settings s = copySettings(*app->Settings());
    s.AI.Providers = std::move(accounts);
    s.AI.TrainWith = std::move(trainWith);
    ASSERT_TRUE(app->SaveSettings(held, std::move(s)));
  }
  static AIProvider account(std::string id, std::string kind, std::string name = "", bool enabled = true) {
    AIProvider p;
    p.ID = std::move(id);
    p.Kind = std::move(kind);
    p.Name = std::move(name);
    p.APIKey = "sk-test";
    p.Model = "gpt-test";
    p.Enabled = enabled;
    return p;
  }

  // Signs both subscription plans in: their tools in the data folder, a Claude token, a Codex login.
  void connectBothPlans() {
    for (const char* tool : {"/tools/claude/claude", "/tools/codex/codex"}) {
      const std::string path = cfg.DataDir + tool;
      std::filesystem::create_directories(std::filesystem::path(path).parent_path());
      std::ofstream(path) << "#!/bin/sh\n";
      ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    ASSERT_TRUE(app->plans->SaveClaudeToken("sk-ant-oat01-AbCdEfGhIjKlMnOpQrStUvWxYz_0123456789-xyz"));
    ASSERT_TRUE(app->plans->SaveCodexAuth(R"({"tokens":{"access_token":"x"}})"));
    ASSERT_EQ(app->plans->Providers().size(), 2u);
  }

  struct decisionRow {
    std::string run = "r1";
    std::string step = "dupes";
    int64_t a = 0, b = 0, sid = 0, item = 0;
    std::string action = "none";
    std::string undo = "null";
    std::string reason;
    bool undone = false;
    double confidence = 0.9;
  };
  int64_t decide(const decisionRow& d) {
    auto r = db().execResult(
        "INSERT INTO ai_decisions(run,ts,step,a,b,sid,item,confidence,reason,action,undo,undone,provider) "
        "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,'Claude')",
        d.run, now, d.step, d.a, d.b, d.sid, d.item, d.confidence, d.reason, d.action, d.undo, d.undone ? 1 : 0);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  bool undone(int64_t decision) {
    return db().queryOne<int64_t>("SELECT undone FROM ai_decisions WHERE id=?", decision)->value_or(0) == 1;
  }
  // The decision of that id as the log shows it (null when it is not listed).
  json logged(int64_t decision, const std::string& query = "limit=500") {
    json out = getJSON("/api/people-train/log?" + query, admin());
    for (const json& d : out["decisions"])
      if (d["id"] == decision) return d;
    return nullptr;
  }

  void putAlbum() {
    Collection c{.ID = kAlbum, .Name = "Birds", .Picture = "best", .Created = 1};
    ASSERT_TRUE(db().PutDoc("collection", kAlbum, c));
  }
  int64_t addItem(const std::string& state, int64_t ts, const std::string& camera = "front") {
    auto r = db().execResult(
        "INSERT INTO collection_items(collection,event_id,camera,label,ts,path,state,removed,created) "
        "VALUES(?,?,?,'bird',?,'collections/x.jpg',?,?,?)",
        kAlbum, ++events, camera, ts, state, state.empty() ? 0 : ts, ts);
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  int64_t flag(int64_t item, const std::string& reason) {
    return decide({.step = "collections",
                   .item = item,
                   .action = "flagged",
                   .undo = fmt::format(R"({{"item":{},"collection":"{}"}})", item, kAlbum),
                   .reason = reason});
  }
  std::string itemState(int64_t item) {
    auto s = db().queryOne<std::string>("SELECT state FROM collection_items WHERE id=?", item);
    return s && *s ? **s : "<none>";
  }
  int trainsSent() {
    int n = 0;
    while (trains->queue.tryPop()) ++n;
    return n;
  }

  std::shared_ptr<hubSub> trains;
  int64_t events = 0;
};

// ---- The gate ----

TEST_F(TrainRoutes, EveryPeopleRouteStandsBehindTheGate) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"GET", "/api/people-learn"},           {"PUT", "/api/people-learn"},
      {"POST", "/api/people-learn/rematch"},  {"GET", "/api/people-train"},
      {"POST", "/api/people-train/plan"},     {"POST", "/api/people-train/start"},
      {"POST", "/api/people-train/stop"},     {"POST", "/api/people-train/consent"},
      {"POST", "/api/people-train/jump"},     {"GET", "/api/people-train/log"},
      {"POST", "/api/people-train/log/1/undo"}};
  for (const auto& [method, target] : routes) {
    Got refused = call(method, target, "{}", adminNoFlag());
    EXPECT_EQ(refused.status, 403) << method << " " << target << ": " << refused.body;
    Got user = call(method, target, "{}", restricted());
    EXPECT_EQ(user.status, 403) << method << " " << target << ": administrators only";
  }
  setFeature(false);
  for (const auto& [method, target] : routes) {
    Got off = call(method, target, "{}", admin());
    EXPECT_EQ(off.status, 404) << method << " " << target;
    EXPECT_EQ(body(off)["off"], true) << method << " " << target << ": " << off.body;
  }
  // The collection routes answer for the collection, whatever the people feature says.
  putAlbum();
  const int64_t item = addItem("ai", now);
  EXPECT_EQ(call("GET", std::string("/api/collections/") + kAlbum + "/ai-removed").status, 200);
  EXPECT_EQ(post(fmt::format("/api/collections/{}/items/{}/restore", kAlbum, item)).status, 200);
  EXPECT_EQ(call("GET", "/api/collections/c9999999999/ai-removed").status, 404);
}

// ---- Learning from the owner's answers ----

TEST_F(TrainRoutes, LearningSwitchAndRematch) {
  EXPECT_EQ(getJSON("/api/people-learn", admin())["on"], true);
  Got off = call("PUT", "/api/people-learn", R"({"on":false})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(body(off)["on"], false);
  EXPECT_EQ(body(off)["text"], "Standard matching (learning from your merges is off)");
  EXPECT_EQ(getJSON("/api/people-learn", admin()), body(off));
  // An unreadable body switches nothing on.
  EXPECT_EQ(body(call("PUT", "/api/people-learn", "{"))["on"], false);
  Got on = call("PUT", "/api/people-learn", R"({"on":true})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(body(on)["on"], true);

  Got rematch = post("/api/people-learn/rematch");
  ASSERT_EQ(rematch.status, 200) << rematch.body;
  EXPECT_EQ(body(rematch), json::parse(R"({"asked":0})"));
}

// ---- The training information ----

TEST_F(TrainRoutes, InfoWithoutAnyAccount) {
  const int64_t a = person("A", {now}), b = person("B", {now}), c = person("C", {now});
  addSuggestion(a, b);
  addSuggestion(a, c, 0.8, "face", 0, "no");
  json out = getJSON("/api/people-train", admin());
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(call("GET", "/api/people-train").body);
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "learned", "steps", "stepNames", "providers", "openQuestions",
                                             "leftToday", "dailyLimit"}));
  EXPECT_EQ(out["state"]["status"], "");
  EXPECT_TRUE(out["state"]["units"].is_null());
  EXPECT_EQ(out["learned"], json::parse(wv::json::encode(app->people->LearnInfo())));
  EXPECT_EQ(out["steps"], json::parse(R"(["junk","dupes","describe","collections"])"));
  EXPECT_EQ(out["stepNames"]["dupes"], "Looking for duplicates");
  EXPECT_EQ(out["providers"], json::array());
  EXPECT_EQ(out["openQuestions"], 1);
  EXPECT_EQ(out["dailyLimit"], 200);
  EXPECT_EQ(out["leftToday"], 200);
}

TEST_F(TrainRoutes, InfoWithOneAccount) {
  std::string openaiName, customName;
  const auto kinds = aiKinds();
  ASSERT_TRUE(kinds);
  for (const AIKind& k : *kinds) {
    if (k.Kind == "openai") openaiName = k.Name;
    if (k.Kind == "custom") customName = k.Name;
  }
  ASSERT_FALSE(openaiName.empty());
  setAccounts({account("acc1", "openai"), account("off", "anthropic", "Off", false), account("", "gemini", "No id"),
               account("acc2", "custom", "")});
  json out = getJSON("/api/people-train", admin());
  EXPECT_EQ(out["providers"], json::parse(fmt::format(
                                  R"([{{"id":"acc1","name":"{}","label":"ChatGPT","kind":"openai","model":"gpt-test"}},
                                      {{"id":"acc2","name":"{}","label":"AI","kind":"custom","model":"gpt-test"}}])",
                                  openaiName, customName)));
  EXPECT_EQ(out["provider"], json::parse(
                                 R"({"id":"acc1","name":"","label":"ChatGPT","kind":"openai","model":"gpt-test",
                                     "plan":false})"));
  EXPECT_EQ(out["consent"], false);
  EXPECT_EQ(out["notice"], "Photos of people and cars will be sent to OpenAI to compare them.");
}

TEST_F(TrainRoutes, InfoWithTwoPlansTrainingTogether) {
  connectBothPlans();
  setAccounts({account("acc1", "openai", "Work")}, "plan-both");
  const std::string claudeModel = app->plans->Model("claude");
  json out = getJSON("/api/people-train", admin());
  ASSERT_EQ(out["providers"].size(), 4u) << out["providers"];
  EXPECT_EQ(out["providers"][0], json::parse(R"j({"id":"plan-both","name":"Claude and ChatGPT together (smartest)",
                                                 "label":"Claude and ChatGPT together","plan":true,"both":true})j"));
  EXPECT_EQ(out["providers"][1],
            json::parse(fmt::format(R"j({{"id":"plan-claude","name":"My Claude plan (recommended)",
                                       "label":"your Claude plan","kind":"claude-plan","model":"{}","plan":true}})j",
                                    claudeModel)));
  EXPECT_EQ(out["providers"][2]["id"], "plan-chatgpt");
  EXPECT_EQ(out["providers"][2]["label"], "your ChatGPT plan");
  EXPECT_EQ(out["providers"][3]["name"], "Work");
  EXPECT_EQ(out["provider"],
            json::parse(fmt::format(R"({{"id":"plan-both","name":"Claude and ChatGPT together",
                                       "label":"Claude and ChatGPT together","kind":"claude-plan",
                                       "model":"{} + ChatGPT","plan":true}})",
                                    claudeModel)));
  EXPECT_EQ(out["consent"], false);
  EXPECT_NE(out["notice"].get<std::string>().find(" and "), std::string::npos) << out["notice"];

  // Consent for the account set for training covers both plans.
  Got given = post("/api/people-train/consent", R"({"provider":""})");
  ASSERT_EQ(given.status, 200) << given.body;
  EXPECT_EQ(getJSON("/api/people-train", admin())["consent"], true);
}

// ---- The run's commands, its estimate and the owner's consent ----

TEST_F(TrainRoutes, CommandsConsentAndStartWithoutConsent) {
  // No account at all: nothing to plan for or agree to.
  for (const char* target : {"/api/people-train/plan", "/api/people-train/consent"}) {
    Got none = post(target, R"({"steps":["junk"]})");
    EXPECT_EQ(none.status, 400) << target;
    EXPECT_EQ(body(none)["error"], "no AI account is connected (Settings › AI)") << target;
  }

  setAccounts({account("acc1", "openai")});
  person("A", {now});
  person("B", {now});

  // The estimate of the chosen steps (an unknown one left out), with the account's consent and notice.
  Got plan = post("/api/people-train/plan", R"({"steps":["describe","dupes","bogus"],"provider":"acc1"})");
  ASSERT_EQ(plan.status, 200) << plan.body;
  json est = body(plan);
  std::vector<std::string> planned;
  int units = 0;
  for (const auto& [step, n] : est["estimate"]["steps"].items()) {
    planned.push_back(step);
    units += n.get<int>();
  }
  EXPECT_EQ(planned, (std::vector<std::string>{"describe", "dupes"}));
  EXPECT_EQ(est["estimate"]["calls"], units);
  EXPECT_EQ(est["estimate"]["model"], "gpt-test");
  EXPECT_EQ(est["estimate"]["plan"], false);
  EXPECT_EQ(est["estimate"]["dailyLimit"], 200);
  EXPECT_EQ(est["consent"], false);
  EXPECT_EQ(est["notice"], "Photos of people and cars will be sent to OpenAI to compare them.");
  EXPECT_EQ(body(post("/api/people-train/plan", R"({"steps":["junk"],"model":"gpt-other"})"))["estimate"]["model"],
            "gpt-other");

  const json before = getJSON("/api/people-train", admin())["state"];
  for (const char* action : {"stop", "pause"}) {
    Got got = post(std::string("/api/people-train/") + action);
    ASSERT_EQ(got.status, 200) << action << ": " << got.body;
    EXPECT_EQ(body(got), before) << action << ": nothing runs, nothing changes";
  }
  Got resume = post("/api/people-train/resume");
  EXPECT_EQ(resume.status, 400) << resume.body;
  EXPECT_FALSE(body(resume)["error"].get<std::string>().empty());
  // The dialog's model list is the AI accounts' own route, and every route is registered once.
  std::vector<std::string> lines;
  std::mutex linesMu;
  setLogSink([&](std::string_view line) {
    std::lock_guard lock(linesMu);
    lines.emplace_back(line);
  });
  {
    Router again(app->host(), GuardHooks{});
    app->routes(again);
  }
  setLogSink({});
  for (const std::string& line : lines) EXPECT_EQ(line.find("registered twice"), std::string::npos) << line;
  Got models = post("/api/ai/models", R"({"kind":"openai"})");
  EXPECT_NE(models.status, 404) << models.body;
  EXPECT_NE(models.status, 501) << models.body;
  Got unknown = post("/api/people-train/jump");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(body(unknown)["error"], "not found");

  // An unreadable body is an empty request: the account set for training.
  EXPECT_EQ(getJSON("/api/people-train", admin())["consent"], false);
  Got consent = post("/api/people-train/consent", "not json");
  ASSERT_EQ(consent.status, 200) << consent.body;
  EXPECT_EQ(body(consent), before);
  EXPECT_EQ(getJSON("/api/people-train", admin())["consent"], true);
}

TEST_F(TrainRoutes, StartNeedsConsentAndOneRunAtATime) {
  SilentPeer ai;  // an AI on the owner's own network that never answers: the run stays on its first question
  AIProvider home = account("home", "ollama", "Home AI");
  home.BaseURL = fmt::format("http://127.0.0.1:{}", ai.port());
  setAccounts({account("acc1", "openai"), home});
  person("Anna", {now}, "front", {}, {.picture = true});

  Got refused = post("/api/people-train/start", R"({"steps":["describe"],"provider":"acc1"})");
  ASSERT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(body(refused), json::parse(R"({"error":"Confirm first that photos may be sent","needConsent":true,
                                           "notice":"Photos of people and cars will be sent to OpenAI to compare them."})"));

  // Photos that stay at home need no consent.
  Got started = post("/api/people-train/start", R"({"steps":["describe","bogus"],"provider":"home"})");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(body(started)["status"], "running");
  EXPECT_EQ(body(started)["provider"], "home");
  EXPECT_EQ(body(started)["steps"], json::parse(R"(["describe"])"));
  for (int i = 0; i < 600 && ai.taken() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_GT(ai.taken(), 0) << "the run never asked its AI";

  Got again = post("/api/people-train/start", R"({"steps":["describe"],"provider":"home"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(body(again)["error"], "a training run is already going");
  EXPECT_EQ(getJSON("/api/people-train", admin())["state"]["status"], "running");

  Got stopped = post("/api/people-train/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(body(stopped)["status"], "stopped");
  EXPECT_TRUE(body(stopped)["units"].is_null());
}

// ---- The decision log ----

TEST_F(TrainRoutes, LogLimitsFiltersAndOrder) {
  ASSERT_TRUE(db().exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600) "
      "INSERT INTO ai_decisions(run,ts,step,action,undo) "
      "SELECT CASE WHEN i%2 THEN 'odd' ELSE 'even' END,i,'junk',CASE WHEN i%3 THEN 'kept' ELSE 'removed' END,'null' "
      "FROM n"));
  const struct {
    std::string query;
    std::size_t want;
  } cases[] = {{"", 100},           {"limit=0", 100},   {"limit=-1", 100}, {"limit=1000", 100}, {"limit=x", 100},
               {"limit=1", 1},      {"limit=300", 300}, {"limit=500", 500}, {"limit=501", 100},
               {"limit=500&run=odd", 300}, {"limit=500&action=removed", 200},
               {"limit=500&run=even&action=removed", 100}};
  for (const auto& c : cases) {
    json out = getJSON("/api/people-train/log?" + c.query, admin());
    const json& list = out["decisions"];
    EXPECT_EQ(list.size(), c.want) << c.query;
    for (std::size_t i = 1; i < list.size(); ++i)
      ASSERT_GT(list[i - 1]["id"].get<int64_t>(), list[i]["id"].get<int64_t>()) << c.query << ": newest first";
  }
  json newest = getJSON("/api/people-train/log?limit=1", admin())["decisions"][0];
  EXPECT_EQ(newest, json::parse(R"({"id":600,"run":"even","ts":600,"step":"junk","confidence":0,"reason":"",
                                    "action":"removed","undone":false,"canUndo":true,"provider":""})"));
}

TEST_F(TrainRoutes, DecisionsNameWhatIsGoneAndTellWhatCanBeUndone) {
  const int64_t anna = person("Anna", {now}), ben = person("Ben", {now});
  const int64_t gone = anna + ben + 100;  // merged away: no such identity any more
  const int64_t merged = decide({.a = gone,
                                 .b = anna,
                                 .action = "merged",
                                 .undo = fmt::format(R"({{"from":{{"id":{},"kind":"vehicle","name":"Old van"}},
                                                        "into":{{"id":{},"name":"Anna"}},"sightings":[]}})",
                                                     gone, anna),
                                 .reason = "same <b>coat</b>"});
  const int64_t undoneMerge = decide({.a = ben, .b = anna, .action = "merged", .undo = "{}", .undone = true});
  const int64_t intoBen = decide({.a = gone, .b = ben, .action = "merged", .undo = "{}"});
  const int64_t removed = decide({.step = "junk",
                                  .a = gone,
                                  .sid = 7,
                                  .action = "removed",
                                  .undo = R"({"sid":7,"identity":{"id":1,"kind":"animal","name":"Rex"}})"});
  const int64_t suggested = decide({.a = anna, .b = ben, .action = "suggested"});
  const int64_t described = decide({.step = "describe", .a = ben, .action = "described", .undo = R"({"before":{}})"});
  const int64_t flagged = decide({.step = "collections", .item = 3, .action = "flagged",
                                  .undo = R"({"item":3,"collection":"c0000000001"})"});
  const int64_t broken = decide({.a = anna, .b = ben, .action = "merged", .undo = "not json"});

  json d = logged(merged);
  EXPECT_EQ(d["aName"], "Old van");
  EXPECT_EQ(d["bName"], "Anna");
  EXPECT_EQ(d["kind"], "vehicle");
  EXPECT_EQ(d["reason"], "same <b>coat</b>");
  EXPECT_EQ(d["canUndo"], true);
  d = logged(undoneMerge);
  EXPECT_EQ(d["undone"], true);
  EXPECT_EQ(d["canUndo"], false);
  d = logged(removed);
  EXPECT_EQ(d["aName"], "Rex");
  EXPECT_EQ(d["kind"], "animal");
  EXPECT_EQ(d["sid"], 7);
  d = logged(suggested);
  EXPECT_EQ(d["aName"], "Anna");
  EXPECT_EQ(d["bName"], "Ben");
  EXPECT_EQ(d["canUndo"], false);
  EXPECT_FALSE(d.contains("kind"));
  EXPECT_EQ(logged(described)["canUndo"], true);
  d = logged(flagged);
  EXPECT_EQ(d["collection"], "c0000000001");
  EXPECT_EQ(d["item"], 3);
  EXPECT_FALSE(d.contains("a"));
  d = logged(broken);  // a record that is not JSON keeps the current names
  EXPECT_EQ(d["aName"], "Anna");
  EXPECT_FALSE(d.contains("kind"));

  // The identity page lists the merges into it that still stand, for administrators only.
  json page = getJSON(fmt::format("/api/people/{}", anna), admin());
  std::vector<int64_t> ids;
  for (const json& m : page["ai"]["merges"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<int64_t>{merged}));
  EXPECT_EQ(page["ai"]["merges"][0]["aName"], "Old van");
  ids.clear();
  const json benPage = getJSON(fmt::format("/api/people/{}", ben), admin());
  for (const json& m : benPage["ai"]["merges"]) ids.push_back(m["id"]);
  EXPECT_EQ(ids, (std::vector<int64_t>{broken, intoBen}));
  EXPECT_EQ(getJSON(fmt::format("/api/people/{}", anna), restricted())["ai"], json::object());
}

TEST_F(TrainRoutes, UndoThroughTheLog) {
  putAlbum();
  const int64_t item = addItem("ai", now);
  const int64_t flagged = flag(item, "not a bird");
  const int64_t suggested = decide({.action = "suggested"});

  Got nothing = post(fmt::format("/api/people-train/log/{}/undo", suggested));
  EXPECT_EQ(nothing.status, 400);
  EXPECT_EQ(body(nothing)["error"], "there is nothing to undo");
  Got missing = post("/api/people-train/log/99999/undo");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(body(missing)["error"], "not found");
  EXPECT_EQ(trainsSent(), 0);

  Got ok = post(fmt::format("/api/people-train/log/{}/undo", flagged));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body(ok), json::parse(R"({"ok":true})"));
  EXPECT_EQ(trainsSent(), 1);
  EXPECT_EQ(itemState(item), "");
  json d = logged(flagged);
  EXPECT_EQ(d["undone"], true);
  EXPECT_EQ(d["canUndo"], false);
}

// ---- Collection pictures that training took out ----

TEST_F(TrainRoutes, TakenOutPicturesAndTheirRestore) {
  putAlbum();
  const int64_t older = addItem("ai", now - 2 * kHourMs, "back");
  const int64_t newer = addItem("ai", now - kHourMs);
  const int64_t kept = addItem("", now);
  const int64_t hidden = addItem("removed", now);
  const int64_t unexplained = addItem("ai", now - 3 * kHourMs);
  flag(newer, "first look");
  const int64_t latest = flag(newer, "a leaf, not a bird");
  const int64_t olderWhy = flag(older, "blurred");
  (void)kept;
  (void)hidden;

  const std::string list = std::string("/api/collections/") + kAlbum + "/ai-removed";
  json out = getJSON(list, admin());
  ASSERT_EQ(out.size(), 3u) << out;
  EXPECT_EQ(out[0]["id"], newer);
  EXPECT_EQ(out[0]["reason"], "a leaf, not a bird");
  EXPECT_EQ(out[0]["decision"], latest);
  EXPECT_EQ(out[0]["collection"], kAlbum);
  EXPECT_EQ(out[0]["state"], "ai");
  EXPECT_EQ(out[0]["label"], "bird");
  EXPECT_EQ(out[1]["id"], older);
  EXPECT_EQ(out[1]["camera"], "back");
  EXPECT_EQ(out[1]["decision"], olderWhy);
  EXPECT_EQ(out[2]["id"], unexplained);
  EXPECT_EQ(out[2]["reason"], "");
  EXPECT_EQ(out[2]["decision"], 0);

  // Restoring gives the picture back and takes back every "flagged" decision on it, without a message.
  Got ok = post(fmt::format("/api/collections/{}/items/{}/restore", kAlbum, newer));
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(body(ok), json::parse(R"({"ok":true})"));
  EXPECT_EQ(itemState(newer), "");
  EXPECT_EQ(db().queryOne<int64_t>("SELECT removed FROM collection_items WHERE id=?", newer)->value_or(-1), 0);
  EXPECT_EQ(db().queryOne<int64_t>(
                    "SELECT COUNT(*) FROM ai_decisions WHERE item=? AND action='flagged' AND undone=0", newer)
                ->value_or(-1),
            0);
  EXPECT_FALSE(undone(olderWhy));
  EXPECT_EQ(trainsSent(), 0);
  json d = logged(latest);
  EXPECT_EQ(d["undone"], true);
  EXPECT_EQ(d["canUndo"], false);
  out = getJSON(list, admin());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]["id"], older);

  // A picture that was not taken out is answered ok and left as it is; unknown ones are not found.
  EXPECT_EQ(post(fmt::format("/api/collections/{}/items/{}/restore", kAlbum, hidden)).status, 200);
  EXPECT_EQ(itemState(hidden), "removed");
  Got wrong = post(fmt::format("/api/collections/{}/items/99999/restore", kAlbum));
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(body(wrong)["error"], "picture not found");
  Got noAlbum = post(fmt::format("/api/collections/c9999999999/items/{}/restore", older));
  EXPECT_EQ(noAlbum.status, 404);
  EXPECT_EQ(body(noAlbum)["error"], "collection not found");
}

}  // namespace
}  // namespace wv::peopleweb
