// The installation's identity and its daily check-in with the account service.
//
// The identity is the document of kind "meta" and id "install": a random install id made once on
// first use and kept for the life of the data folder, beside the account that the owner may have
// linked (written by account linking).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "base/json.h"

namespace wv {

class DB;

struct InstallMeta {
  std::string ID;       // 32 lower-case hexadecimal digits; made once, never changed
  std::string Account;  // the linked account's token from the account service
  std::string Plan;     // that account's plan as last reported
  std::string Email;    // the linked account's e-mail, lower case

  static constexpr auto jsonFields() {
    using R = InstallMeta;
    return json::fields(json::field("id", &R::ID), json::field("account", &R::Account, json::omitEmpty),
                        json::field("plan", &R::Plan, json::omitEmpty),
                        json::field("email", &R::Email, json::omitEmpty));
  }
};

// The install record, with its id made (16 random bytes) and stored when it has none. Fails when the
// record cannot be read, or when a new id cannot be stored: an id that was never stored would change
// with the next call.
Result<InstallMeta> installInfo(DB& db);

// Sets the linked account's fields of the install record (all empty: unlinked), keeping its id.
Status setInstallAccount(DB& db, std::string account, std::string plan, std::string email);

// Whether the host is an Unraid server: HOST_OS or WV_PLATFORM is "unraid" in any letter case.
bool onUnraid();

struct Release;   // ops/release.h
struct Settings;  // core/settings.h

// What the check-in takes from the rest of the server.
struct CheckinServices {
  DB* db = nullptr;
  std::function<std::shared_ptr<const Settings>()> settings;
  // The configured cameras' brands as they stand (untrimmed, possibly empty, one per camera).
  std::function<std::vector<std::string>()> brands;
  // The account service's address known without a fetch (WV_HUB_URL, else the held list's https hub).
  std::function<std::string()> knownHub;
  // The release list the updater holds, if any.
  std::function<std::optional<Release>()> heldList;
  // Fetches and checks the release list now (from the settings' feed or the built-in address).
  std::function<Result<Release>(const Ctx&)> fetchList;
  std::string version;
  bool docker = false;
  Duration firstWait = std::chrono::minutes(5);
  Duration period = std::chrono::hours(24);
};

// The account service's base address, or "" when none is known: the known address, else the hub of
// the held list or, with none held, of a list fetched now; only an https address counts.
std::string hubURL(const Ctx& ctx, const CheckinServices& s);

// One check-in with the account service: the install's identity, version, platform, cameras and
// brands, and the linked account; a changed plan in the answer is stored. Nothing is sent (and it
// succeeds) while no account service is known.
Status checkin(const Ctx& ctx, const CheckinServices& s);

// Five minutes after start, then every 24 hours: a check-in unless the owner turned them off.
void checkinLoop(const Ctx& ctx, const CheckinServices& s);

}  // namespace wv
