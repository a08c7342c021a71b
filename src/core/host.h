// CoreHost: what the areas of this folder (users, sessions, sign-in, the account link, the hub's
// streams, export quotas) need from the application that hosts them, and what they ask of the later
// subsystems (device alerts, people, the account service's check-in). The composition root implements
// it over the application object and hands it to these areas (their functions and route modules take a
// CoreHost&), so they never include the application object's header nor any later subsystem's.
//
// Every call reads the application's current state: tests that put a fake manager in place are seen
// at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace wv {

class DB;
class Hub;
class Registry;
class Root;
class TaskGroup;
struct AuthState;
struct QuotaState;
struct Route;
struct SessionCache;
struct Settings;

// The installation's identity with the account linked to it (all empty: none).
struct InstallRecord {
  std::string ID;
  std::string Account;
  std::string Plan;
  std::string Email;
};

class CoreHost {
 public:
  virtual ~CoreHost() = default;

  // ---- What the application owns ----
  virtual DB& db() = 0;
  // The settings and camera records (core/registry.h).
  virtual Registry& registry() = 0;
  // The current settings record (the registry's Settings()).
  virtual std::shared_ptr<const Settings> settings() = 0;
  virtual AuthState& auth() = 0;
  virtual SessionCache& sessionCache() = 0;
  virtual QuotaState& quotaState() = 0;
  // The media folder and the data folder, as the registry gives them.
  virtual Root media() = 0;
  virtual Root data() = 0;
  virtual TaskGroup& tasks() = 0;
  // The run's context once Run has recorded it.
  virtual std::optional<Ctx> runCtx() = 0;
  // The live-message hub; nullptr when there is none (tests without one).
  virtual Hub* hub() = 0;

  // ---- What core asks of later subsystems ----
  // Drops the alert devices whose sessions are gone (after sessions or users were removed).
  virtual void pruneAlertDevices() = 0;
  // Carries a browser's alert-device choices from its old session's device to its new one.
  virtual void linkAlertDevice(std::string_view newDevice, std::string_view oldDevice, std::string_view userID) = 0;
  // The alert-device id of the caller of a guarded route.
  virtual std::string deviceFor(const Route& r) = 0;
  // Whether people recognition is switched on.
  virtual bool peopleOn() = 0;
  // The account service named by the latest release ("" when none is known).
  virtual std::string releaseHub() = 0;
  // The account service's base address for a call, or "" when none is known.
  virtual std::string hubURL(const Ctx& ctx) = 0;
  // One check-in with the account service.
  virtual Status checkin(const Ctx& ctx) = 0;
  // The install record, its id made and stored when it has none.
  virtual Result<InstallRecord> installInfo() = 0;
  // Sets the linked account's fields of the install record (all empty: unlinked).
  virtual Status setInstallAccount(std::string account, std::string plan, std::string email) = 0;
};

// A route handler of these areas, given the host it serves: what their route modules register.
template <class Handler>
auto withHost(CoreHost& host, Handler handler) {
  return [&host, handler](Route& r) { handler(host, r); };
}

}  // namespace wv
