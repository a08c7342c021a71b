// The administrator's side of AI training over the identity database: learning from the owner's answers,
// the training run (its estimate, start, pause, resume, stop and the owner's consent), the log of what
// the AI decided, and the collection pictures that training took out.
//
// Every route but the collection ones stands behind the people gate. The run itself belongs to the
// people trainer; these handlers only read its state and pass the owner's commands on.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "core/router.h"
#include "core/settings.h"
#include "net/api.h"
#include "people/people.h"
#include "people/trainer.h"
#include "people/web.h"
#include "store/db.h"

namespace wv {

namespace {

// The fallback for a limit outside 1 to kDecisionsMax. Such a limit is replaced, not clamped: 500
// is kept, while 0 and 501 both become 100.
constexpr int kDecisionsDefault = 100;
constexpr int kDecisionsMax = 500;
// trainAccountOf reports this id when a second plan gives its opinion too. It then stands in place
// of the account's own id.
constexpr std::string_view kBothPlansID = "plan-both";
constexpr std::string_view kBothPlansName = "Claude and ChatGPT together";

// ---- Replies ----

struct learnSwitchBody {
  // The default decides what an unreadable body means in hPeopleLearnPut, which falls back to an
  // empty struct and so to "off".
  bool On = false;
  static constexpr auto jsonFields() { return json::fields(json::field("on", &learnSwitchBody::On)); }
};

struct rematchReply {
  int Asked = 0;
  static constexpr auto jsonFields() { return json::fields(json::field("asked", &rematchReply::Asked)); }
};

// One account choice of the training dialog. Only plans carry "plan".
struct trainAccountChoice {
  // Filled by trainChoices for plans and settings accounts alike. Plan stays false for the latter,
  // and omitEmpty then keeps the key out of the JSON.
  std::string ID, Name, Label, Kind, Model;
  bool Plan = false;

  static constexpr auto jsonFields() {
    using R = trainAccountChoice;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name), json::field("label", &R::Label),
                        json::field("kind", &R::Kind), json::field("model", &R::Model),
                        json::field("plan", &R::Plan, json::omitEmpty));
  }
};

// The account that trains.
struct trainAccountOut {
  // Unlike trainAccountChoice this writes "plan" even when it is false, so a reader of the reply
  // finds the key in both cases.
  std::string ID, Name, Label, Kind, Model;
  bool Plan = false;

  static constexpr auto jsonFields() {
    using R = trainAccountOut;
    return json::fields(json::field("id", &R::ID), json::field("name", &R::Name), json::field("label", &R::Label),
                        json::field("kind", &R::Kind), json::field("model", &R::Model), json::field("plan", &R::Plan));
  }
};

struct trainInfoReply {
  TrainState State;
  // Already encoded JSON, put into the reply as it stands. Providers is held the same way, because
  // the entry for both plans reaches trainChoices as finished JSON.
  json::Raw Learned;
  std::vector<std::string> Steps;
  std::map<std::string, std::string> StepNames;
  std::vector<json::Raw> Providers;
  // Provider, Consent and Notice are set together, once an account could be picked. Without one
  // all three stay unset and their keys are left out of the reply.
  std::optional<trainAccountOut> Provider;
  std::optional<bool> Consent;
  std::optional<std::string> Notice;
  int64_t OpenQuestions = 0;
  // Stays at -1 when no daily counter is connected, which keeps "not known" apart from 0, nothing
  // left today.
  int LeftToday = -1;
  int DailyLimit = 0;

  static constexpr auto jsonFields() {
    using R = trainInfoReply;
    constexpr auto o = json::omitEmpty;
    return json::fields(json::field("state", &R::State), json::field("learned", &R::Learned),
                        json::field("steps", &R::Steps), json::field("stepNames", &R::StepNames),
                        json::field("providers", &R::Providers), json::field("provider", &R::Provider, o),
                        json::field("consent", &R::Consent, o), json::field("notice", &R::Notice, o),
                        json::field("openQuestions", &R::OpenQuestions), json::field("leftToday", &R::LeftToday),
                        json::field("dailyLimit", &R::DailyLimit));
  }
};

struct trainPlanReply {
  TrainEstimate Estimate;
  bool Consent = false;
  std::string Notice;

  static constexpr auto jsonFields() {
    using R = trainPlanReply;
    return json::fields(json::field("estimate", &R::Estimate), json::field("consent", &R::Consent),
                        json::field("notice", &R::Notice));
  }
};

// The body of the 409 that hTrainStart sends when the trainer asks for consent. Error and
// NeedConsent keep their defaults; only Notice is filled in, and it stays empty when the account
// cannot be picked.
struct trainNeedConsentReply {
  std::string Error = "Confirm first that photos may be sent";
  bool NeedConsent = true;
  std::string Notice;

  static constexpr auto jsonFields() {
    using R = trainNeedConsentReply;
    return json::fields(json::field("error", &R::Error), json::field("needConsent", &R::NeedConsent),
                        json::field("notice", &R::Notice));
  }
};

struct decisionsReply {
  std::vector<AIDecisionOut> Decisions;
  static constexpr auto jsonFields() { return json::fields(json::field("decisions", &decisionsReply::Decisions)); }
};

// ---- Accounts ----

bool trainPlanKind(std::string_view kind) { return kind == "claude-plan" || kind == "chatgpt-plan"; }

// What a subscription plan is called in the dialog; empty for any other kind.
std::string trainPlanLabel(std::string_view kind) {
  if (kind == "claude-plan") return "your Claude plan";
  if (kind == "chatgpt-plan") return "your ChatGPT plan";
  return {};
}

// The account choices: both plans together, each connected plan, each enabled account of the settings.
std::vector<json::Raw> trainChoices(const PeopleWeb& w) {
  // The order of the pushes is the order of the reply: both plans, then single plans, then
  // settings accounts. Each source is an optional hook, so it is tested before the call; a missing
  // one just adds nothing.
  std::vector<json::Raw> out;
  if (w.bothPlans)
    if (std::optional<json::Raw> both = w.bothPlans()) out.push_back(std::move(*both));
  if (w.plans)
    for (const AIProvider& p : w.plans())
      out.push_back(json::Raw{json::encode(trainAccountChoice{.ID = p.ID,
                                                              .Name = p.Name + " (recommended)",
                                                              .Label = trainPlanLabel(p.Kind),
                                                              .Kind = p.Kind,
                                                              .Model = p.Model,
                                                              .Plan = true})});
  if (w.accounts)
    for (const AIProvider& p : w.accounts()) {
      // An account that is switched off, or has no id a request could name it by, is not offered.
      if (!p.Enabled || p.ID.empty()) continue;
      std::string name = p.Name;
      // An account without a name of its own is shown under the name of its kind, provided the
      // hook for that is set; otherwise the name stays empty.
      if (name.empty() && w.kindName) name = w.kindName(p.Kind);
      out.push_back(json::Raw{json::encode(trainAccountChoice{
          .ID = p.ID, .Name = std::move(name), .Label = aiShortName(&p), .Kind = p.Kind, .Model = p.Model})});
    }
  return out;
}

// The account that trains as the panel names it; both plans as one when the second gives its opinion.
trainAccountOut trainAccountOf(const PeopleWeb& w, const AIProvider& account) {
  // The pair is reported only when the hook exists and returns a second account. Kind still comes
  // from the first one, and the models are joined: an empty first model and a second model "m"
  // give "Claude + m".
  if (w.secondOpinion) {
    if (std::optional<AIProvider> second = w.secondOpinion(account)) {
      return {.ID = std::string(kBothPlansID),
              .Name = std::string(kBothPlansName),
              .Label = std::string(kBothPlansName),
              .Kind = account.Kind,
              .Model = (account.Model.empty() ? "Claude" : account.Model) + " + " +
                       (second->Model.empty() ? "ChatGPT" : second->Model),
              .Plan = true};
    }
  }
  // The kind decides the label here: plans get the fixed wording of trainPlanLabel, other accounts
  // their short name.
  const bool plan = trainPlanKind(account.Kind);
  return {.ID = account.ID,
          .Name = account.Name,
          .Label = plan ? trainPlanLabel(account.Kind) : aiShortName(&account),
          .Kind = account.Kind,
          .Model = account.Model,
          .Plan = plan};
}

TrainState stateWithoutUnits(People& people) {
  // Units is cleared on this local value before it is encoded, so neither the info reply nor the
  // reply to an action carries it.
  TrainState st = people.trainer->state();
  st.Units.reset();
  return st;
}

// The request's body; an unreadable body leaves every field empty.
TrainRequest trainRequestOf(Route& r) {
  TrainRequest req;
  // Assigning a fresh request drops whatever may have been filled in before reading failed, so the
  // handlers never act on half a body.
  if (!readJSON(r.req, req)) req = TrainRequest{};
  return req;
}

// ---- Decisions ----

bool decisionUndoable(std::string_view action) {
  // The actions whose decisions can be offered for undo. Decisions combines this with the undone
  // flag, so a "merged" row that was already undone gets CanUndo false.
  return action == "merged" || action == "removed" || action == "different" || action == "described" ||
         action == "flagged";
}

// A picture's newest "flagged" decision and its reason; none: 0 and empty.
struct flaggedReason {
  // These defaults reach the client: a picture without a logged decision is sent with decision 0
  // and an empty reason.
  int64_t decision = 0;
  std::string reason;
};

}  // namespace

// Works in two passes. The first reads the rows, newest first, and keeps the names from the undo
// records in a parallel list; the second looks up current identity names and lets the recorded
// ones override them. An empty run or action, or an identity of 0, means no filter on it.
std::vector<AIDecisionOut> Decisions(const PeopleWeb& w, std::string_view run, std::string_view action,
                                     int64_t identity, int limit) {
  std::vector<AIDecisionOut> out;
  if (!w.db || !w.people) return out;
  if (limit < 1 || limit > kDecisionsMax) limit = kDecisionsDefault;
  // The names and kinds an undo record kept are read by the database: only the actions that need them
  // pay for it, and a record that is not JSON reads as none.
  std::string sql =
      "SELECT id,run,ts,step,a,b,sid,item,confidence,reason,action,undone,provider,"
      "CASE WHEN action IN ('merged','removed','flagged') AND json_valid(undo) THEN "
      "CASE action WHEN 'merged' THEN json_extract(undo,'$.from.name') "
      "WHEN 'removed' THEN json_extract(undo,'$.identity.name') "
      "ELSE json_extract(undo,'$.collection') END END,"
      "CASE WHEN action IN ('merged','removed') AND json_valid(undo) THEN "
      "CASE action WHEN 'merged' THEN json_extract(undo,'$.from.kind') "
      "ELSE json_extract(undo,'$.identity.kind') END END "
      "FROM ai_decisions WHERE 1";
  SqlArgs args;
  // Each filter adds its placeholder and its argument together. Keep the pairs in step when adding
  // one, since arguments are bound by position and the limit has to come last.
  if (!run.empty()) {
    sql += " AND run=?";
    args.add(std::string(run));
  }
  if (!action.empty()) {
    sql += " AND action=?";
    args.add(std::string(action));
  }
  // Restricts the list to merges into this identity that still stand. The conditions are joined
  // with AND, so combining an identity with an action other than "merged" finds nothing.
  if (identity > 0) {
    sql += " AND action='merged' AND b=? AND undone=0";
    args.add(identity);
  }
  sql += " ORDER BY id DESC LIMIT ?";
  args.add(limit);
  auto rows = w.db->rows(sql, args);
  // A query that fails gives the same empty list as a log without matches; callers cannot tell the
  // two apart.
  if (!rows) return out;
  std::vector<std::pair<std::string, std::string>> kept;  // the undo record's name (or collection) and kind
  while (rows->next()) {
    AIDecisionOut d;
    int64_t undone = 0;
    // Columns that may be NULL are read into optionals and become empty strings below. The two
    // CASE columns are NULL for every action that needs no recorded name or kind.
    std::optional<std::string> recName, recKind;
    std::optional<std::string> runID, step, reason, act, provider;
    if (!rows->scan(d.ID, runID, d.TS, step, d.A, d.B, d.SID, d.Item, d.Confidence, reason, act, undone, provider,
                    recName, recKind))
      continue;
    d.Run = runID.value_or("");
    d.Step = step.value_or("");
    d.Reason = reason.value_or("");
    d.Action = act.value_or("");
    d.Provider = provider.value_or("");
    d.Undone = undone != 0;
    d.CanUndo = !d.Undone && decisionUndoable(d.Action);
    // Pushed together with the row below, so kept[i] belongs to out[i]. A row that fails to scan
    // is skipped before either push, which keeps the two lists aligned.
    kept.emplace_back(recName.value_or(""), recKind.value_or(""));
    out.push_back(std::move(d));
  }
  // An error halfway through drops the rows already read, so a shortened log is not passed off as
  // the whole one.
  if (rows->err()) return {};
  if (out.empty()) return out;
  // Needed before the NameOf calls below, and done once for the whole list. An empty list has
  // returned by now and does not pay for it.
  w.people->load();
  for (std::size_t i = 0; i < out.size(); ++i) {
    AIDecisionOut& d = out[i];
    const auto& [recorded, kind] = kept[i];
    if (d.A > 0) d.AName = w.people->NameOf(d.A);
    if (d.B > 0) d.BName = w.people->NameOf(d.B);
    if (d.Action == "merged" || d.Action == "removed") {
      // The identity no longer exists (or not as it was): the record keeps what it was called.
      if (!recorded.empty()) d.AName = recorded;
      d.Kind = kind;
    } else if (d.Action == "flagged") {
      // For a flagged picture the first undo column holds the collection rather than an identity's
      // name.
      d.Collection = recorded;
    }
  }
  return out;
}

void hPeopleLearn(const PeopleWeb& w, Route& r) {
  if (!peopleUser(w, r)) return;
  writeJSON(r.res, 200, w.people->LearnInfo());
}

void hPeopleLearnPut(const PeopleWeb& w, Route& r) {
  if (!peopleUser(w, r)) return;
  learnSwitchBody body;
  if (!readJSON(r.req, body)) body = {};
  Status st = w.people->SetLearning(body.On);
  // retune follows only when the switch was stored and learning is now on. The reply below encodes
  // LearnInfo afterwards, so it shows the state after both.
  if (st && body.On) w.people->retune();
  peopleDone(r, st, json::Raw{json::encode(w.people->LearnInfo())});
}

void hPeopleRematch(const PeopleWeb& w, Route& r) {
  if (!peopleUser(w, r)) return;
  w.people->retune();
  // Asked is the return value of Rematch, which runs after retune and under this request's
  // context.
  writeJSON(r.res, 200, rematchReply{.Asked = w.people->Rematch(r.req.ctx())});
}

void hTrainInfo(const PeopleWeb& w, Route& r) {
  if (!peopleUser(w, r)) return;
  People& p = *w.people;
  trainInfoReply out;
  out.State = stateWithoutUnits(p);
  out.Learned = json::Raw{json::encode(p.LearnInfo())};
  // Steps carries the order of the training steps. StepNames is a sorted map and would lose it, so
  // the client needs both.
  for (std::string_view step : trainSteps) {
    out.Steps.emplace_back(step);
    out.StepNames[std::string(step)] = std::string(trainStepName(step));
  }
  out.Providers = trainChoices(w);
  // An empty id leaves the choice of account to pickProvider. Finding none is no error here: the
  // rest of the reply still goes out with status 200.
  if (auto account = p.pickProvider("")) {
    out.Provider = trainAccountOf(w, *account);
    out.Consent = p.consentedAll(*account);
    out.Notice = p.privacyNotice(*account);
  }
  if (w.db) {
    auto n = w.db->queryOne<int64_t>("SELECT COUNT(*) FROM identity_suggestions WHERE state='open'");
    // Two layers are unwrapped, the query's result and its possibly missing row. If either is
    // absent the count is 0.
    out.OpenQuestions = n && *n ? **n : 0;
  }
  out.LeftToday = w.leftToday ? w.leftToday() : -1;
  out.DailyLimit = w.dailyLimit ? w.dailyLimit() : 0;
  writeJSON(r.res, 200, out);
}

void hTrainPlan(const PeopleWeb& w, Route& r) {
  if (!peopleUser(w, r)) return;
  const TrainRequest req = trainRequestOf(r);
  // Estimate, consent and notice all refer to this one account, so the dialog does not show the
  // price of one and the consent of another. Nothing is started here.
  auto account = w.people->pickProvider(req.Provider);
  if (!account) return writeErr(r.res, 400, account.error());
  trainPlanReply out{.Estimate = w.people->Plan(req.Steps, *account, req.Model),
                     .Consent = w.people->consentedAll(*account),
                     .Notice = w.people->privacyNotice(*account)};
  writeJSON(r.res, 200, out);
}

void hTrainStart(const PeopleWeb& w, Route& r) {
  if (!peopleUser(w, r)) return;
  const TrainRequest req = trainRequestOf(r);
  // The trainer decides whether consent is missing; the handler only passes on what the request
  // said and sorts the errors.
  auto started = w.people->trainer->Start(req.Steps, req.Provider, req.Model, req.Consent);
  if (started) return writeJSON(r.res, 200, *started);
  // Tested before the general error, because this refusal can be answered by the user: 409 brings
  // the privacy notice to show, while other failures end as a plain 400.
  if (isNeedConsent(started.error())) {
    trainNeedConsentReply out;
    if (auto account = w.people->pickProvider(req.Provider)) out.Notice = w.people->privacyNotice(*account);
    return writeJSON(r.res, 409, out);
  }
  writeErr(r.res, 400, started.error());
}

void hTrainAction(const PeopleWeb& w, Route& r) {
  if (!peopleUser(w, r)) return;
  People& p = *w.people;
  const std::string_view action = r.param("action");
  if (action == "stop") {
    p.trainer->Stop();
  } else if (action == "pause") {
    p.trainer->Pause();
  } else if (action == "resume") {
    // Of the three run commands only resume reports failure. Its error must return here, or the
    // state below would go out as a success.
    if (Status st = p.trainer->Resume(); !st) return writeErr(r.res, 400, st.error());
  } else if (action == "consent") {
    // Records consent for the picked account without starting a run. The body is read in this
    // branch alone; stop, pause and resume ignore it.
    const TrainRequest req = trainRequestOf(r);
    auto account = p.pickProvider(req.Provider);
    if (!account) return writeErr(r.res, 400, account.error());
    p.giveConsent(*account);
  } else {
    return writeErr(r.res, 404, "not found");
  }
  writeJSON(r.res, 200, stateWithoutUnits(p));
}

void hTrainLog(const PeopleWeb& w, Route& r) {
  if (!peopleUser(w, r)) return;
  // A missing or unreadable limit becomes 0, which Decisions turns into its default of 100. The 0
  // passed as identity below leaves the merge filter off.
  const int limit = intOrZero<int>(r.req.queryValue("limit"));
  writeJSON(r.res, 200,
            decisionsReply{.Decisions = Decisions(w, r.req.queryValue("run"), r.req.queryValue("action"), 0, limit)});
}

void hCollectionAIRemoved(const PeopleWeb& w, Route& r) {
  if (!w.aiRemovedItems) return writeErr(r.res, 404, "collection not found");
  auto listed = w.aiRemovedItems(r);
  // The hook's answer has two layers. An empty optional ends the request without a reply from
  // here, so the hook must have sent one; an error inside it is answered with 500 below.
  if (!listed) return;
  if (!*listed) return writeErr(r.res, 500, listed->error());
  const std::vector<collectionPicOut>& pics = **listed;
  // The newest "flagged" decision of each picture, read in one pass over the log.
  std::map<int64_t, flaggedReason> why;
  if (w.db && !pics.empty()) {
    // The ids are joined into one JSON array, for example [4,9], and bound as a single parameter,
    // so the statement stays the same for any number of pictures.
    std::string ids = "[";
    for (const collectionPicOut& pic : pics) ids += (ids.size() > 1 ? "," : "") + std::to_string(pic.id);
    ids += ']';
    auto rows = w.db->rows(
        "SELECT item,id,reason FROM ai_decisions WHERE id IN (SELECT MAX(id) FROM ai_decisions "
        "WHERE action='flagged' AND item IN (SELECT value FROM json_each(?)) GROUP BY item)",
        ids);
    if (!rows) return writeErr(r.res, 500, rows.error());
    while (rows->next()) {
      int64_t item = 0;
      flaggedReason f;
      if (rows->scan(item, f.decision, f.reason)) why[item] = std::move(f);
    }
    if (rows->err()) return writeErr(r.res, 500, *rows->err());
  }
  std::string out = "[";
  for (const collectionPicOut& pic : pics) {
    // The picture's own keys stay at the top level, followed by its decision's.
    std::string_view item = pic.item.text;
    // The new keys are spliced into the picture's JSON text, which works only on an object. An
    // entry with any other text is left out of the reply.
    if (item.size() < 2 || item.front() != '{' || item.back() != '}') continue;
    item.remove_suffix(1);
    // The lookup inserts a default entry when the picture has no decision, which gives the empty
    // reason and decision 0.
    const flaggedReason& f = why[pic.id];
    if (out.size() > 1) out += ',';
    out += item;
    // A separating comma is needed only if the object had keys. {"id":4} becomes
    // {"id":4,"reason":"","decision":0}, while {} has just its opening brace left and takes none.
    if (item.size() > 1) out += ',';
    out += "\"reason\":" + json::encode(f.reason) + ",\"decision\":" + std::to_string(f.decision) + "}";
  }
  out += ']';
  writeJSONText(r.res, 200, out);
}

void hCollectionItemRestore(const PeopleWeb& w, Route& r) {
  if (!w.itemFor) return writeErr(r.res, 404, "collection not found");
  std::optional<int64_t> item = w.itemFor(r);
  if (!item) return;
  if (!w.restoreAIItem) return writeErr(r.res, 400, "collections are not available");
  // The picture is restored before the log is touched, so a failed restore leaves its decision
  // standing and still open to undo.
  if (Status st = w.restoreAIItem(*item); !st) return writeErr(r.res, 500, st.error());
  if (w.db) {
    // Marks each flagged decision of this picture that still stands, not just the newest, so none
    // of them is offered for undo afterwards.
    if (Status st = w.db->exec("UPDATE ai_decisions SET undone=1 WHERE item=? AND action='flagged' AND undone=0",
                               *item);
        !st)
      return writeErr(r.res, 500, st.error());
  }
  writeOK(r.res);
}

void routesPeopleTrain(Router& r, std::shared_ptr<const PeopleWeb> w) {
  const RouteOptions small{.bodyLimit = kSmallBody};
  // Each route holds its own copy of the shared pointer, which keeps the PeopleWeb alive as long
  // as the router has the route. The handlers can therefore take it by plain reference.
  auto on = [&](std::string_view pattern, void (*h)(const PeopleWeb&, Route&)) {
    r.route(pattern, "admin", [w, h](Route& rt) { h(*w, rt); }, small);
  };
  on("GET /api/people-learn", hPeopleLearn);
  on("PUT /api/people-learn", hPeopleLearnPut);
  on("POST /api/people-learn/rematch", hPeopleRematch);
  on("GET /api/people-train", hTrainInfo);
  on("POST /api/people-train/plan", hTrainPlan);
  on("POST /api/people-train/start", hTrainStart);
  // hTrainAction accepts only stop, pause, resume and consent and answers 404 to other words; plan
  // and start have patterns of their own above.
  on("POST /api/people-train/{action}", hTrainAction);
  on("GET /api/people-train/log", hTrainLog);
  on("POST /api/people-train/log/{id}/undo", hDecisionUndo);
  on("GET /api/collections/{id}/ai-removed", hCollectionAIRemoved);
  on("POST /api/collections/{id}/items/{item}/restore", hCollectionItemRestore);
  // POST /api/ai/models, which the dialog's model list asks, is the AI accounts' own route.
}

}  // namespace wv
