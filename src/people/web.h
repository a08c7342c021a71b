// The people web API: the gate in front of every people page read, the list with today's comings and
// goings, one identity's detail and pages of sightings, their pictures, the owner's changes, the people
// settings, the ZIP exports, and the administrator's side of AI training over the identity database.
//
// The handlers read the identities, sightings, identity_suggestions, visits and plate_reads tables with
// queries of their own, outside the people store's lock (a list read during a merge may show either
// side of it), and make every change through the people store. Every query value is a bound parameter.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"
#include "core/camera.h"
#include "core/settings.h"
#include "core/router.h"
#include "people/identity.h"
#include "people/store.h"

namespace date {
class time_zone;
}

namespace wv {

class DB;
class MediaStore;
class People;
class SqlArgs;
struct Visit;

// The cameras a people reader may see: none for every camera (an admin, or a user whose own list is
// empty), else registry ids. An empty list sees nothing.
using camList = std::optional<std::vector<std::string>>;

// A collection picture as the collection routes show it: its id and its JSON object.
struct collectionPicOut {
  int64_t id = 0;
  json::Raw item;
};

// What the people web API uses of the rest of the server.
struct PeopleWeb {
  People* people = nullptr;  // none: the feature is off
  DB* db = nullptr;
  const MediaStore* media = nullptr;  // where pictures are read (relative paths, links never followed)
  std::function<CameraList()> cameras;             // the registry, in its order
  std::function<const date::time_zone*()> zone;   // the site's time zone (UTC when it gives null)
  std::function<int64_t()> nowMs;                  // Unix ms
  std::function<std::string()> publicUrl;          // the settings' public address ("" when none)
  // The last 24 hours' coverage counts by kind for the cameras, as the JSON object the list sends.
  std::function<json::Raw(const camList& cams)> coverage;
  // The car name of a visit from its colour and kind ("Silver car").
  std::function<std::string(const Visit& v)> visitCarName;
  // Publishes a live message of that type without data.
  std::function<void(std::string_view type)> publish;
  // Whether the recogniser is usable, and whether it answers for a model (bounded by ctx).
  std::function<bool()> recogniserAvailable;
  std::function<bool(const Ctx& ctx, const std::string& model)> modelReady;
  // The server's run context; none before it runs or after it ends.
  std::function<std::optional<Ctx>()> runCtx;

  // ---- The AI accounts, for training (each unset: none) ----
  // The settings' AI accounts, in their order.
  std::function<std::vector<AIProvider>()> accounts;
  // The connected subscription plans, Claude's before ChatGPT's.
  std::function<std::vector<AIProvider>()> plans;
  // The choice of both plans training together ({"id": "plan-both", ...}), when two plans are connected.
  std::function<std::optional<json::Raw>()> bothPlans;
  // The display name of an account kind in the table of AI kinds; empty for an unknown kind.
  std::function<std::string(std::string_view kind)> kindName;
  // The plan that checks the account's answers while both plans train.
  std::function<std::optional<AIProvider>(const AIProvider& account)> secondOpinion;
  // AI questions left today, -1 without a limit; and the settings' daily limit.
  std::function<int()> leftToday;
  std::function<int()> dailyLimit;

  // ---- Collection pictures that training took out (each unset: no collections) ----
  // The pictures of the path's collection {id} in state "ai", newest first, at most 2000, when the
  // signed-in user may see the collection; none: the 404 is written; an error: the query failed.
  std::function<std::optional<Result<std::vector<collectionPicOut>>>(Route& r)> aiRemovedItems;
  // The id of the path's picture {item} of the collection {id} when the user may see both; none: the 404
  // is written.
  std::function<std::optional<int64_t>(Route& r)> itemFor;
  // Gives the picture back when training took it out (state "ai"); other pictures stay as they are.
  std::function<Status(int64_t item)> restoreAIItem;
};

// ---- The gate and shared operations (people/web_list.cpp) ----

// What the gate lets through.
struct peopleGate {
  const User* user = nullptr;
  camList cams;
};

// The gate in front of every people read: 404 {"error", "off": true} when the feature is off, 403 when
// the user may not see people (the "people" flag, else being an admin), else the user with the cameras
// they may see, their own list mapped onto registry ids once (ignoring case). none: the reply is written.
std::optional<peopleGate> peopleUser(const PeopleWeb& w, Route& r);

// The gate's answer to a user who may not: 403 with its sentence.
void writePeopleRefused(Route& r);
// The gate's answer while the feature is off: 404 {"error": "... turned off ...", "off": true}.
void writePeopleOff(Route& r);

// The path value as a base-10 int64; 0 when it is not a number.
int64_t pathID(const Route& r, std::string_view name);

// The reply of a people change: the store's not-found as 404 {"error": "not found"}, another error as
// 400 with its text, else 200 with the value (json text), or {"ok": true} without one.
void peopleDone(Route& r, const Status& err, std::optional<json::Raw> value = std::nullopt);

// The condition on the sighting's camera column (col, e.g. "s.camera") for the list: always true
// without a list, never true for an empty one, else "col IN (?,...)" with the cameras added to args.
std::string camWhere(const camList& cams, SqlArgs& args, std::string_view col = "camera");

// The pieces of a comma list, trimmed, without empty ones or repeats (ignoring case).
std::vector<std::string> splitSet(std::string_view text);

// Every identity row, latest lastSeen first; rows that fail to read are skipped.
Result<std::vector<Identity>> listIdentities(const PeopleWeb& w);

// Identity id onto the stop time of the active visit on a visible camera one of whose vehicle
// sightings it is; empty on a database error.
std::map<int64_t, int64_t> parkedNowIdentities(const PeopleWeb& w, const camList& cams);

// One open "Is this …?" question: its ids, and the item as the list sends it
// ({id, score, new, known, reason}).
struct suggestionItem {
  int64_t id = 0;
  int64_t a = 0;  // the new identity
  int64_t b = 0;  // the known one
  json::Raw item;
};
// The open questions (the 20 newest), in their order; those of a missing identity are closed on the
// way, and with a list only those whose both identities are visible are kept. Empty on a database error.
std::vector<suggestionItem> peopleSuggestions(const PeopleWeb& w, const camList& cams);

// Whether the identity has a sighting on a listed camera (always without a list).
bool identityVisible(const PeopleWeb& w, int64_t id, const camList& cams);

// The zone names the list offers as a filter.
std::vector<std::string> allZones(const PeopleWeb& w, const camList& cams);

// A camera's name for people: its name, else its id.
std::string cameraLabel(const PeopleWeb& w, const std::string& id);

// ---- One identity (people/web_one.cpp) ----

// The gate, then the identity of the path's {id} when it is visible; none: 404 "not found" (or the
// gate's refusal) is written.
struct identityAccess {
  Identity identity;
  peopleGate gate;
};
std::optional<identityAccess> identityFor(const PeopleWeb& w, Route& r);

// The identity's sightings on visible cameras, newest first, before beforeMs when it is above 0, at most
// limit; none on a database error (a row that fails to read is skipped).
std::optional<std::vector<Sighting>> sightingsOf(const PeopleWeb& w, int64_t id, const camList& cams, int64_t beforeMs,
                                                 int limit);

// ---- Handlers ----

// people/web_list.cpp
void hPeopleList(const PeopleWeb& w, Route& r);
// people/web_settings.cpp
void hPeopleSettings(const PeopleWeb& w, Route& r);
void hPeopleSettingsPut(const PeopleWeb& w, Route& r);
void hPeopleDeleteAll(const PeopleWeb& w, Route& r);
// people/web_one.cpp
void hPeopleOne(const PeopleWeb& w, Route& r);
void hPeopleSightings(const PeopleWeb& w, Route& r);
void hPeoplePhoto(const PeopleWeb& w, Route& r);
void hSightingPic(const PeopleWeb& w, Route& r);
void hSightingPlate(const PeopleWeb& w, Route& r);
void hPeoplePatch(const PeopleWeb& w, Route& r);
void hPeopleMerge(const PeopleWeb& w, Route& r);
void hPeopleDelete(const PeopleWeb& w, Route& r);
void hSightingSplit(const PeopleWeb& w, Route& r);
void hSightingDelete(const PeopleWeb& w, Route& r);
void hSuggestionAnswer(const PeopleWeb& w, Route& r);
// people/web_zip.cpp
void hPeopleZip(const PeopleWeb& w, Route& r);
// people/web_decisions.cpp: undoes one AI decision; on success the live message "peopletrain".
void hDecisionUndo(const PeopleWeb& w, Route& r);

// ---- AI training (people/web_train.cpp) ----

// One AI decision as the training routes show it.
struct AIDecisionOut {
  int64_t ID = 0;
  std::string Run;
  int64_t TS = 0;  // Unix ms
  std::string Step;
  int64_t A = 0;
  int64_t B = 0;  // for a merge, the identity merged into
  int64_t SID = 0;
  int64_t Item = 0;
  std::string Collection;  // of a picture taken out of a collection
  std::string AName;
  std::string BName;
  std::string Kind;  // of a merged-away or cleaned identity
  double Confidence = 0;
  std::string Reason;
  std::string Action;
  bool Undone = false;
  bool CanUndo = false;
  std::string Provider;

  static constexpr auto jsonFields() {
    using R = AIDecisionOut;
    constexpr auto o = json::omitEmpty;
    return json::fields(json::field("id", &R::ID), json::field("run", &R::Run), json::field("ts", &R::TS),
                        json::field("step", &R::Step), json::field("a", &R::A, o), json::field("b", &R::B, o),
                        json::field("sid", &R::SID, o), json::field("item", &R::Item, o),
                        json::field("collection", &R::Collection, o), json::field("aName", &R::AName, o),
                        json::field("bName", &R::BName, o), json::field("kind", &R::Kind, o),
                        json::field("confidence", &R::Confidence), json::field("reason", &R::Reason),
                        json::field("action", &R::Action), json::field("undone", &R::Undone),
                        json::field("canUndo", &R::CanUndo), json::field("provider", &R::Provider));
  }
};

// The AI decisions, newest first: of the run when it is not empty, with the action when it is not empty,
// and with an identity above 0 only the merges into it that were not undone. A limit outside 1 to 500
// means 100. Names are the identities' current ones, or for a merged-away or cleaned identity the name
// its undo record kept. Empty on a database error.
std::vector<AIDecisionOut> Decisions(const PeopleWeb& w, std::string_view run, std::string_view action,
                                     int64_t identity, int limit);

void hPeopleLearn(const PeopleWeb& w, Route& r);
void hPeopleLearnPut(const PeopleWeb& w, Route& r);
void hPeopleRematch(const PeopleWeb& w, Route& r);
void hTrainInfo(const PeopleWeb& w, Route& r);
void hTrainPlan(const PeopleWeb& w, Route& r);
void hTrainStart(const PeopleWeb& w, Route& r);
void hTrainAction(const PeopleWeb& w, Route& r);
void hTrainLog(const PeopleWeb& w, Route& r);
void hCollectionAIRemoved(const PeopleWeb& w, Route& r);
void hCollectionItemRestore(const PeopleWeb& w, Route& r);

// Registers every people route, the training routes among them (routesPeopleTrain).
void routesPeople(Router& r, std::shared_ptr<const PeopleWeb> w);

}  // namespace wv
