// The AI status: which AIs the system can use and what they are doing, built on demand from the live
// sources (the usage table, the plans' brokers, the recogniser client, the assistant keys in the
// sessions table) and pushed to administrators' browsers while one is connected.
//
// Nothing is stored. The recogniser's model list is cached for a minute under its own lock, held only
// to read the time and to store a result; no lock is held while a source is asked.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ai/requests.h"
#include "ai/usage.h"
#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace wv {

class TimeSource;
struct Settings;  // core/settings.h
struct Route;     // core/router.h

// One AI as the status shows it.
struct AIStatusItem {
  std::string ID;     // "plan-<plan>", "api-<account id>", "local" or "mcp-<start of the key's hash>"
  std::string Group;  // "plan", "api", "local" or "mcp"
  std::string Name;
  std::string State;  // "live", "idle", "error", "limit" or "off"
  int64_t Last = 0;   // Unix ms of the last activity
  std::string Doing;
  std::string Detail;
  std::vector<std::string> Models;

  static constexpr auto jsonFields() {
    using R = AIStatusItem;
    return json::fields(json::field("id", &R::ID), json::field("group", &R::Group), json::field("name", &R::Name),
                        json::field("state", &R::State), json::field("last", &R::Last, json::omitEmpty),
                        json::field("doing", &R::Doing, json::omitEmpty),
                        json::field("detail", &R::Detail, json::omitEmpty),
                        json::field("models", &R::Models, json::omitEmpty));
  }
};

// What GET /api/ai/status answers and the "aistatus" live message carries.
struct AIStatus {
  std::vector<AIStatusItem> Items;  // plans, API accounts, the recogniser, the assistants
  std::string Doing;                // what runs now, one line
  int Live = 0;                     // items in state "live"
  int Problems = 0;                 // items in state "error" or "limit", assistants not counted

  static constexpr auto jsonFields() {
    using R = AIStatus;
    return json::fields(json::field("items", &R::Items), json::field("doing", &R::Doing, json::omitEmpty),
                        json::field("live", &R::Live), json::field("problems", &R::Problems));
  }
};

// A state and its detail (empty where none is named).
struct aiState {
  std::string state;
  std::string detail;
  bool operator==(const aiState&) const = default;
};

// The state of an account from its usage record at now (Unix ms): live while a call runs or within a
// minute of a success; limit for an hour after a limit failure; error for six hours after a failure;
// else idle. A failure older than the last success no longer counts.
aiState aiStateOf(const aiUse& u, int64_t now);

// The time of day of ms (Unix ms) in the system's zone without seconds, in the owner's clock style.
std::string clockShort(const Settings& s, int64_t ms);

// The recogniser as the status reads it.
struct localView {
  bool off = false;         // switched off in the settings
  bool ready = false;       // an address is in use and recognition is on
  int64_t lastAt = 0;       // Unix ms of the last successful object call
  int64_t extraLastAt = 0;  // Unix ms of the last successful call of another model
  double avgMs = 0;         // the object calls' average duration
};

// One assistant key (a session of kind "mcp") that has not expired.
struct mcpKeyRow {
  std::string tokenHash;  // the stored hash, never the key
  std::string name;
  int64_t lastUsed = 0;  // Unix ms
  std::string perm;      // "read" or "write"
};

// The state of a training run (the rounds' or the people trainer's).
struct trainView {
  std::string status;  // "running", "waiting", ...
  std::string name;
  std::string now;  // the rounds' current item
};

// The recogniser's available models and the time of their last refresh. One per process; tests make
// their own.
struct localModelCache {
  std::mutex mu;
  std::vector<std::string> models;  // sorted
  int64_t at = 0;                   // steady ms of the last refresh
  bool refreshed = false;           // false until the first refresh
};
localModelCache& processModelCache();

// What the status reads. Unset sources are missing: no plans, no AI manager, no recogniser client,
// no assistants, no training.
struct AIStatusServices {
  std::function<std::shared_ptr<const Settings>()> settings;
  TimeSource* time = nullptr;  // the machine's clocks when null
  // The plans exist when planConnected is set.
  std::function<bool(std::string_view plan)> planConnected;
  std::function<std::string(std::string_view plan)> planModel;
  std::function<std::optional<planBrokerStatus>(std::string_view plan)> planStatus;  // none: no broker
  std::function<int()> leftToday;                   // -1 without a limit; unset: no AI manager
  std::function<aiUse(std::string_view id)> useOf;  // the usage table's aiUseOf when unset
  // The recogniser client exists when local is set.
  std::function<localView()> local;
  std::function<std::string()> localAddress;  // the address in use, taken under the client's lock
  std::function<Result<std::vector<mcpKeyRow>>(int64_t now)> mcpKeys;  // at most 20, most recent first
  std::function<std::optional<trainView>()> rounds;                    // none while the rounds don't exist
  std::function<std::optional<trainView>()> trainer;                   // none while the people trainer doesn't exist
  std::function<int()> browsers;                                       // browser streams connected to the hub
  std::function<void(std::string dataJSON)> send;                      // "aistatus" to administrators
  localModelCache* models = nullptr;                                   // processModelCache() when null
  // How the loop waits between passes; sleepCtx when unset.
  std::function<bool(const Ctx&, Duration)> sleep;
};

// The assistant keys of the sessions table: kind "mcp", expiry after now, most recently used first,
// at most 20.
class DB;
Result<std::vector<mcpKeyRow>> mcpKeysOf(DB& db, int64_t now);

// Asks the recogniser for its available models (GET /v1/config, 3 s, at most 256 KiB) when the cached
// list is a minute old or was never made; any failure caches an empty list.
void refreshLocalModels(const AIStatusServices& s, const Ctx& ctx);

// The status now.
AIStatus AIStatusNow(const AIStatusServices& s);

// One pass of the loop: when a browser is connected, builds the status and sends it when it differs
// from the last one sent (lastSent) other than in live items' last times. Gives whether it sent.
bool aiStatusPass(const AIStatusServices& s, const Ctx& ctx, std::string& lastSent);

// Runs a pass every 3 seconds until ctx ends.
void aiStatusLoop(const AIStatusServices& s, const Ctx& ctx);

// GET /api/ai/status (administrators only): the status after a model refresh.
void hAIStatus(const AIStatusServices& s, Route& r);

// Registers the AI status route.
template <class RouteFn>
void routesAIStatus(RouteFn&& route, AIStatusServices s) {
  route("GET /api/ai/status", "admin", [s = std::move(s)](Route& r) { hAIStatus(s, r); });
}

}  // namespace wv
